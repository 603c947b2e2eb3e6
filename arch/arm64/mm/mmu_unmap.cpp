// Tearing down kernel mappings of memory that goes away: the linear map of
// removed memory and the memory map of its page descriptors. Leaves are
// cleared first (and their memory released for the memory map), then the
// tables that became empty are freed bottom-up, within a floor and ceiling
// that keep tables shared with neighbouring mappings.
//
// Locking: callers hold the memory-hotplug lock; top-level entries are
// written through set_swapper_pgd.
#define pr_fmt(fmt) fmt
#include <asm/barrier.h>
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <ovrel/bitops.h>
#include <ovrel/bug.h>
#include <ovrel/kernel.h>
#include <ovrel/mm.h>
#include <ovrel/mm_types.h>
#include <ovrel/memory_hotplug.h>
#include <ovrel/sparse.h>
#include <ovrel/vmalloc.h>
#include <asm/tlbflush.h>

static u64 *table_of(u64 entry) { return (u64 *)__va(pte_phys_val(entry)); }
static bool entry_present(u64 v) { return pte_present_val(v); }
static unsigned long level_end(unsigned long addr, unsigned long end, unsigned long size)
{
    unsigned long next = (addr + size) & ~(size - 1);
    return next - 1 < end - 1 ? next : end;
}

// FIXME: alternative maps (memory maps kept in device memory) come with
// memory hot-add; until then none is ever given.
static void free_hotplug_page_range(page *pg, size_t size, vmem_altmap *altmap)
{
    if (WARN_ON(altmap))
        return;
    WARN_ON(test_bit(PG_reserved, &pg->flags));
    unsigned int order = 0;
    while ((PAGE_SIZE << order) < size)
        order++;
    __free_pages(pg, order);
}

static void free_hotplug_pgtable_page(page *pg) { free_hotplug_page_range(pg, PAGE_SIZE, nullptr); }

static page *entry_page(u64 v) { return pfn_to_page(pte_phys_val(v) >> PAGE_SHIFT); }

static void unmap_pte_range(u64 *pmdp, unsigned long addr, unsigned long end, bool free_mapped,
                            vmem_altmap *altmap)
{
    u64 *pte = table_of(READ_ONCE(*pmdp));
    for (; addr < end; addr += PAGE_SIZE) {
        u64 *ptep = pte + pte_index(addr);
        u64 v = READ_ONCE(*ptep);
        if (!v)
            continue;
        WARN_ON(!entry_present(v));
        WRITE_ONCE(*ptep, 0UL);
        if (free_mapped) {
            WARN_ON(v & PTE_CONT);
            flush_tlb_kernel_range(addr, addr + PAGE_SIZE);
            free_hotplug_page_range(entry_page(v), PAGE_SIZE, altmap);
        }
    }
}

static void unmap_pmd_range(u64 *pudp, unsigned long addr, unsigned long end, bool free_mapped,
                            vmem_altmap *altmap)
{
    u64 *pmd = table_of(READ_ONCE(*pudp));
    for (unsigned long next; addr < end; addr = next) {
        next = level_end(addr, end, PMD_SIZE);
        u64 *pmdp = pmd + pmd_index(addr);
        u64 v = READ_ONCE(*pmdp);
        if (!v)
            continue;
        WARN_ON(!entry_present(v));
        if (pmd_sect_val(v)) {
            WRITE_ONCE(*pmdp, 0UL);
            if (free_mapped) {
                WARN_ON(v & PTE_CONT);
                flush_tlb_kernel_range(addr, addr + PAGE_SIZE);
                free_hotplug_page_range(entry_page(v), PMD_SIZE, altmap);
            }
            continue;
        }
        WARN_ON(!pmd_table_val(v));
        unmap_pte_range(pmdp, addr, next, free_mapped, altmap);
    }
}

static void unmap_pud_range(u64 *pgdp, unsigned long addr, unsigned long end, bool free_mapped,
                            vmem_altmap *altmap)
{
    u64 *pud = table_of(READ_ONCE(*pgdp));
    for (unsigned long next; addr < end; addr = next) {
        next = level_end(addr, end, PUD_SIZE);
        u64 *pudp = pud + pud_index(addr);
        u64 v = READ_ONCE(*pudp);
        if (!v)
            continue;
        WARN_ON(!entry_present(v));
        if (pmd_sect_val(v)) {
            WRITE_ONCE(*pudp, 0UL);
            if (free_mapped) {
                flush_tlb_kernel_range(addr, addr + PAGE_SIZE);
                free_hotplug_page_range(entry_page(v), PUD_SIZE, altmap);
            }
            continue;
        }
        WARN_ON(!pmd_table_val(v));
        unmap_pmd_range(pudp, addr, next, free_mapped, altmap);
    }
}

void unmap_hotplug_range(unsigned long addr, unsigned long end, bool free_mapped,
                         vmem_altmap *altmap)
{
    // memory of an alternative map is only ever released with its mapping
    WARN_ON(!free_mapped && altmap);
    const unsigned long start = addr;
    for (unsigned long next; addr < end; addr = next) {
        next = level_end(addr, end, PGDIR_SIZE);
        u64 v = READ_ONCE(swapper_pg_dir[pgd_index(addr)]);
        if (!v)
            continue;
        WARN_ON(!entry_present(v));
        unmap_pud_range(&swapper_pg_dir[pgd_index(addr)], addr, next, free_mapped, altmap);
    }
    if (!free_mapped)
        flush_tlb_kernel_range(start, end);
}

// A table covering [start & mask, +coverage) may go only when that span
// stays inside [floor, ceiling); a ceiling of 0 means the top of the space.
static bool pgtable_range_aligned(unsigned long start, unsigned long end, unsigned long floor,
                                  unsigned long ceiling, unsigned long mask)
{
    start &= mask;
    if (start < floor)
        return false;
    if (ceiling) {
        ceiling &= mask;
        if (!ceiling)
            return false;
    }
    return end - 1 <= ceiling - 1;
}

static bool table_empty(const u64 *table)
{
    for (int i = 0; i < PTRS_PER_TABLE; i++)
        if (READ_ONCE(table[i]))
            return false;
    return true;
}

// Frees `table`, which *entryp points to, once the walk of [start, end)
// below it left it empty and the span it covers (mask) is wholly inside
// [floor, ceiling). Top-level entries are written through pgtable_write_top.
static void free_table_if_empty(u64 *entryp, u64 *table, unsigned long start, unsigned long end,
                                unsigned long floor, unsigned long ceiling, unsigned long mask)
{
    if (!pgtable_range_aligned(start, end, floor, ceiling, mask) || !table_empty(table))
        return;
    if (mask == PGDIR_MASK)
        pgtable_write_top(entryp, 0);
    else
        WRITE_ONCE(*entryp, 0UL);
    flush_tlb_kernel_pgtable(start);
    free_hotplug_pgtable_page(virt_to_page(table));
}

static void free_empty_pte_table(u64 *pmdp, unsigned long addr, unsigned long end,
                                 unsigned long floor, unsigned long ceiling)
{
    u64 *pte = table_of(READ_ONCE(*pmdp));
    const unsigned long start = addr;
    for (; addr < end; addr += PAGE_SIZE)
        WARN_ON(READ_ONCE(pte[pte_index(addr)]));
    free_table_if_empty(pmdp, pte, start, end, floor, ceiling, PMD_MASK);
}

static void free_empty_pmd_table(u64 *pudp, unsigned long addr, unsigned long end,
                                 unsigned long floor, unsigned long ceiling)
{
    u64 *pmd = table_of(READ_ONCE(*pudp));
    const unsigned long start = addr;
    for (unsigned long next; addr < end; addr = next) {
        next = level_end(addr, end, PMD_SIZE);
        u64 v = READ_ONCE(pmd[pmd_index(addr)]);
        if (!v)
            continue;
        WARN_ON(!entry_present(v) || !pmd_table_val(v));
        free_empty_pte_table(&pmd[pmd_index(addr)], addr, next, floor, ceiling);
    }
    free_table_if_empty(pudp, pmd, start, end, floor, ceiling, PUD_MASK);
}

static void free_empty_pud_table(u64 *pgdp, unsigned long addr, unsigned long end,
                                 unsigned long floor, unsigned long ceiling)
{
    u64 *pud = table_of(READ_ONCE(*pgdp));
    const unsigned long start = addr;
    for (unsigned long next; addr < end; addr = next) {
        next = level_end(addr, end, PUD_SIZE);
        u64 v = READ_ONCE(pud[pud_index(addr)]);
        if (!v)
            continue;
        WARN_ON(!entry_present(v) || !pmd_table_val(v));
        free_empty_pmd_table(&pud[pud_index(addr)], addr, next, floor, ceiling);
    }
    free_table_if_empty(pgdp, pud, start, end, floor, ceiling, PGDIR_MASK);
}

void free_empty_tables(unsigned long addr, unsigned long end, unsigned long floor,
                       unsigned long ceiling)
{
    for (unsigned long next; addr < end; addr = next) {
        next = level_end(addr, end, PGDIR_SIZE);
        u64 v = READ_ONCE(swapper_pg_dir[pgd_index(addr)]);
        if (!v)
            continue;
        WARN_ON(!entry_present(v));
        free_empty_pud_table(&swapper_pg_dir[pgd_index(addr)], addr, next, floor, ceiling);
    }
}

// The linear map of removed memory; its pages are not freed here.
void __remove_pgd_mapping(u64 *pgdir, unsigned long start, u64 size)
{
    unsigned long end = start + size;
    WARN_ON(pgdir != swapper_pg_dir);
    WARN_ON(start < PAGE_OFFSET || end > PAGE_END);
    unmap_hotplug_range(start, end, false, nullptr);
    free_empty_tables(start, end, PAGE_OFFSET, PAGE_END);
}

void vmemmap_free(unsigned long start, unsigned long end, vmem_altmap *altmap)
{
    WARN_ON(start < VMEMMAP_START || end > VMEMMAP_END);
    unmap_hotplug_range(start, end, true, altmap);
    free_empty_tables(start, end, VMEMMAP_START, VMEMMAP_END);
}

// Physical addresses that hot-added memory may have: what the linear map
// can reach.
range arch_get_mappable_range(void)
{
    u64 start = (u64)memstart_addr;
    u64 end = start + LINEAR_MAP_SIZE - 1;
    // with a randomised linear map the start may lie "below 0": the map
    // then reaches every address from 0 to its end
    if (start > end)
        start = 0;
    return {start, end};
}
