// Kernel page tables of the vmalloc range: mapping page arrays (4 KB or
// 2 MB granules) and physical ranges (largest blocks the alignment allows),
// clearing ranges, and finding the page behind an address.
//
// No TLB maintenance happens when mapping: a range is flushed by the lazy
// purge before it is handed out again. Every written entry is made visible
// to the table walker (store barrier) before the mapping is used.
//
// Locking: the last-level entries of a range belong to the owner of that
// range; missing tables are installed under kernel_pgtable_lock.
#include <asm/tlbflush.h>
#include "vmalloc_internal.h"
#include <ovrel/kernel.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/printk.h>
#include <ovrel/mm.h>
#include <ovrel/sparse.h>
#include <asm/pgtable.h>
#include <asm/memory.h>
#include <asm/sections.h>
#include <asm/barrier.h>

// Builds, clears and reads the kernel's four-level translation tables for a span of virtual
// addresses. Mapping and clearing share one pattern: level_end cuts the span at a level's
// boundary, and the loops move addr from cut to cut until it meets the end. Mapping creates
// missing tables through table_alloc, while clearing empties entries and leaves the tables in
// place. A mapping call that fails keeps what it has already written, so its caller has to clear
// the range. Of the clearing calls only vunmap_range also flushes the TLB.
int __cond_resched(void);

// A special entry: no page descriptor lies behind it.
#define PTE_SPECIAL (1UL << 56)

// 63 lies above the shift of every block size, so by default only alignment and length limit the
// blocks used.
unsigned int ioremap_max_page_shift = 63;
static DEFINE_SPINLOCK(kernel_pgtable_lock);

static inline u64 read_entry(const u64 *p) { return READ_ONCE(*p); }

static inline u64 *entry_table(u64 v) { return (u64 *)__va(pte_phys_val(v)); }

// The end of the part of [addr, end) that one entry of the given size covers. With size 0x200000,
// addr 0x201000 and end 0x900000 the answer is 0x400000; with end 0x300000 it is end. Subtracting
// one on both sides keeps this right at the top of the address space, where the boundary wraps to
// 0 and must count as the largest value.
static inline unsigned long level_end(unsigned long addr, unsigned long end, unsigned long size)
{
    unsigned long boundary = (addr + size) & ~(size - 1);
    return boundary - 1 < end - 1 ? boundary : end;
}

void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
    // The cleared entries must be visible to the table walker before the invalidation, or it could
    // load an old one again right after.
    dsb(ishst);
    // Above 2 MB one invalidation of the whole TLB replaces the loop, which keeps the loop to
    // about 512 pages of 4 KB.
    if (end - start > SZ_2M) {
        __asm__ volatile("tlbi vmalle1is" ::: "memory");
    } else {
        for (unsigned long a = start & PAGE_MASK; a < end; a += PAGE_SIZE)
            __asm__ volatile("tlbi vaale1is, %0" ::"r"(tlbi_kernel_page_arg(a)) : "memory");
    }
    dsb(ish);
    isb();
}

// The table below *entryp, allocated (zeroed) and installed when the entry
// is empty; none when no page is left or a block entry is there.
static u64 *table_alloc(u64 *entryp, bool top)
{
    u64 v = read_entry(entryp);
    if (!v) {
        // Allocated before the lock is taken, since GFP_KERNEL may sleep.
        page *pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
        if (!pg)
            return nullptr;
        // the zeroed table must be visible before the entry that leads to it
        dsb(ishst);
        u64 desc = page_to_phys(pg) | PMD_TYPE_TABLE | PMD_TABLE_UXN;
        spin_lock(&kernel_pgtable_lock);
        // Another CPU may have installed a table in the meantime: then its entry is used and the
        // page allocated here is freed below. A null pg marks the page as handed over to the
        // tables.
        v = read_entry(entryp);
        if (!v) {
            if (top) {
                pgtable_write_top(entryp, desc);
            } else {
                WRITE_ONCE(*entryp, desc);
                pgtable_sync_kernel_entry();
            }
            v = desc;
            pg = nullptr;
        }
        spin_unlock(&kernel_pgtable_lock);
        if (pg)
            __free_page(pg);
    }
    if (!pmd_table_val(v))
        return nullptr;
    return entry_table(v);
}

static inline u64 *kernel_pgd_entry(unsigned long addr) { return &swapper_pg_dir[pgd_index(addr)]; }

// ---- mapping page arrays ---------------------------------------------------------

static int vmap_small_pages_range_noflush(unsigned long addr, unsigned long end, u64 prot,
                                          page **pages)
{
    unsigned long nr = 0;
    BUG_ON(addr >= end);
    while (addr != end) {
        u64 *pud = table_alloc(kernel_pgd_entry(addr), true);
        u64 *pmd = pud ? table_alloc(&pud[pud_index(addr)], false) : nullptr;
        u64 *pte = pmd ? table_alloc(&pmd[pmd_index(addr)], false) : nullptr;
        if (!pte)
            return -ENOMEM;
        unsigned long next = level_end(addr, end, PMD_SIZE);
        int err = 0;
        for (; addr != next; addr += PAGE_SIZE) {
            u64 *ptep = &pte[pte_index(addr)];
            page *pg = pages[nr];
            if (WARN_ON(read_entry(ptep)) || WARN_ON(!pg) || WARN_ON(!pfn_valid(page_to_pfn(pg)))) {
                err = -ENOMEM;
                break;
            }
            WRITE_ONCE(*ptep, (page_to_phys(pg) & PTE_ADDR_MASK) | prot);
            nr++;
        }
        // Runs before the error check, so entries written ahead of a failure are published as
        // well.
        pgtable_sync_kernel_entry();
        if (err)
            return err;
    }
    return 0;
}

int __vmap_pages_range_noflush(unsigned long addr, unsigned long end, u64 prot, page **pages,
                               unsigned int page_shift)
{
    WARN_ON(page_shift < PAGE_SHIFT);
    if (page_shift <= PAGE_SHIFT)
        return vmap_small_pages_range_noflush(addr, end, prot, pages);

    unsigned long nr = (end - addr) >> PAGE_SHIFT;
    // Only the first page of each granule is read: with page_shift 21 that is pages[0], pages[512]
    // and so on, so the pages of a granule must be physically contiguous. The length has to be a
    // multiple of the granule, because each step maps a whole one.
    for (unsigned long i = 0; i < nr; i += 1UL << (page_shift - PAGE_SHIFT)) {
        int err = vmap_range_noflush(addr, addr + (1UL << page_shift), page_to_phys(pages[i]), prot,
                                     page_shift);
        if (err)
            return err;
        addr += 1UL << page_shift;
    }
    return 0;
}

int vmap_pages_range_noflush(unsigned long addr, unsigned long end, u64 prot, page **pages,
                             unsigned int page_shift)
{
    return __vmap_pages_range_noflush(addr, end, prot, pages, page_shift);
}

// ---- mapping physical ranges ------------------------------------------------------


int vmap_range_noflush(unsigned long addr, unsigned long end, phys_addr_t phys_addr, u64 prot,
                       unsigned int max_page_shift)
{
    // May sleep here and in the table allocations, so callers must not hold a spinlock.
    __cond_resched();
    BUG_ON(addr >= end);
    while (addr != end) {
        unsigned long pgd_next = level_end(addr, end, PGDIR_SIZE);
        u64 *pud = table_alloc(kernel_pgd_entry(addr), true);
        if (!pud)
            return -ENOMEM;
        while (addr != pgd_next) {
            unsigned long pud_next = level_end(addr, pgd_next, PUD_SIZE);
            u64 *pudp = &pud[pud_index(addr)];
            // A block needs a full entry's worth of addresses, an aligned physical address and a
            // large enough max_page_shift. Only then does the chain go on to remove an old lower
            // table and write the block; if a step refuses, the walk falls through to smaller
            // sizes. An aligned span of 2 MB + 4 KB with max_page_shift 21 thus becomes one PMD
            // block and one page.
            if (max_page_shift >= PUD_SHIFT && pud_next - addr == PUD_SIZE &&
                IS_ALIGNED(phys_addr, PUD_SIZE) && pud_free_pmd_page(pudp, addr) &&
                pud_set_huge(pudp, phys_addr, prot)) {
                phys_addr += PUD_SIZE;
                addr = pud_next;
                continue;
            }
            u64 *pmd = table_alloc(pudp, false);
            if (!pmd)
                return -ENOMEM;
            while (addr != pud_next) {
                unsigned long pmd_next = level_end(addr, pud_next, PMD_SIZE);
                u64 *pmdp = &pmd[pmd_index(addr)];
                if (max_page_shift >= PMD_SHIFT && pmd_next - addr == PMD_SIZE &&
                    IS_ALIGNED(phys_addr, PMD_SIZE) && pmd_free_pte_page(pmdp, addr) &&
                    pmd_set_huge(pmdp, phys_addr, prot)) {
                    phys_addr += PMD_SIZE;
                    addr = pmd_next;
                    continue;
                }
                u64 *pte = table_alloc(pmdp, false);
                if (!pte)
                    return -ENOMEM;
                for (; addr != pmd_next; addr += PAGE_SIZE, phys_addr += PAGE_SIZE) {
                    u64 *ptep = &pte[pte_index(addr)];
                    BUG_ON(read_entry(ptep));
                    WRITE_ONCE(*ptep, (phys_addr & PTE_ADDR_MASK) | prot);
                }
                pgtable_sync_kernel_entry();
            }
        }
    }
    return 0;
}

int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, u64 prot)
{
    return vmap_range_noflush(addr, end, phys_addr, prot | PTE_PXN, ioremap_max_page_shift);
}

int vmap_pfn_range(unsigned long addr, const unsigned long *pfns, unsigned int count, u64 prot)
{
    for (unsigned int i = 0; i < count; i++, addr += PAGE_SIZE) {
        // Only frames without a page descriptor are accepted, which is what PTE_SPECIAL below
        // records. Pages mapped before a refused frame stay mapped.
        if (WARN_ON_ONCE(pfn_valid(pfns[i])))
            return -EINVAL;
        int err = vmap_range_noflush(addr, addr + PAGE_SIZE, PFN_PHYS(pfns[i]),
                                     prot | PTE_PXN | PTE_SPECIAL, PAGE_SHIFT);
        if (err)
            return err;
    }
    return 0;
}

// ---- unmapping --------------------------------------------------------------------

void __vunmap_range_noflush(unsigned long addr, unsigned long end)
{
    BUG_ON(addr >= end);
    while (addr != end) {
        unsigned long pgd_next = level_end(addr, end, PGDIR_SIZE);
        u64 pgd = read_entry(kernel_pgd_entry(addr));
        if (!pgd || !pmd_table_val(pgd)) {
            addr = pgd_next;
            continue;
        }
        u64 *pud = entry_table(pgd);
        while (addr != pgd_next) {
            unsigned long pud_next = level_end(addr, pgd_next, PUD_SIZE);
            u64 *pudp = &pud[pud_index(addr)];
            u64 v = read_entry(pudp);
            // A block is cleared in one go, however much of it the range covers, so a range must
            // not begin or end inside a block.
            if (!v || pud_clear_huge(pudp)) {
                addr = pud_next;
                continue;
            }
            if (!pmd_table_val(v)) {
                pr_err("%s:%d: bad pud %016llx\n", __FILE__, __LINE__, (unsigned long long)v);
                WRITE_ONCE(*pudp, 0);
                addr = pud_next;
                continue;
            }
            u64 *pmd = entry_table(v);
            while (addr != pud_next) {
                unsigned long pmd_next = level_end(addr, pud_next, PMD_SIZE);
                u64 *pmdp = &pmd[pmd_index(addr)];
                v = read_entry(pmdp);
                if (!v || pmd_clear_huge(pmdp)) {
                    addr = pmd_next;
                    continue;
                }
                if (!pmd_table_val(v)) {
                    pr_err("%s:%d: bad pmd %016llx\n", __FILE__, __LINE__, (unsigned long long)v);
                    WRITE_ONCE(*pmdp, 0);
                    addr = pmd_next;
                    continue;
                }
                u64 *pte = entry_table(v);
                for (; addr != pmd_next; addr += PAGE_SIZE) {
                    // Read and cleared in one atomic step, so the check below sees exactly the
                    // value that was removed. Relaxed order is enough here because
                    // flush_tlb_kernel_range starts with a barrier.
                    u64 old = __atomic_exchange_n(&pte[pte_index(addr)], (u64)0, __ATOMIC_RELAXED);
                    WARN_ON(old && !pte_present_val(old));
                }
                __cond_resched();
            }
        }
    }
}

void vunmap_range_noflush(unsigned long start, unsigned long end)
{
    __vunmap_range_noflush(start, end);
}

void vunmap_range(unsigned long addr, unsigned long end)
{
    // The entries go first: after a flush that came too early the CPU could cache them again.
    vunmap_range_noflush(addr, end);
    flush_tlb_kernel_range(addr, end);
}

// ---- lookups ----------------------------------------------------------------------

page *vmalloc_to_page(const void *vmalloc_addr)
{
    unsigned long addr = (unsigned long)vmalloc_addr;
    u64 v = read_entry(kernel_pgd_entry(addr));
    if (!v)
        return nullptr;
    if (WARN_ON_ONCE(!pmd_table_val(v)))
        return nullptr;
    v = entry_table(v)[pud_index(addr)];
    if (!v)
        return nullptr;
    // Within a block the page is the block's first frame plus the page offset: an address 0x5000
    // past the start of the block gives that frame + 5.
    if (pmd_sect_val(v))
        return pfn_to_page(PHYS_PFN(pte_phys_val(v) & PUD_MASK) + ((addr & ~PUD_MASK) >> PAGE_SHIFT));
    if (WARN_ON_ONCE(!pmd_table_val(v)))
        return nullptr;
    v = entry_table(v)[pmd_index(addr)];
    if (!v)
        return nullptr;
    if (pmd_sect_val(v))
        return pfn_to_page(PHYS_PFN(pte_phys_val(v) & PMD_MASK) + ((addr & ~PMD_MASK) >> PAGE_SHIFT));
    if (WARN_ON_ONCE(!pmd_table_val(v)))
        return nullptr;
    v = entry_table(v)[pte_index(addr)];
    if (!pte_present_val(v))
        return nullptr;
    return pfn_to_page(PHYS_PFN(pte_phys_val(v)));
}

unsigned long vmalloc_to_pfn(const void *vmalloc_addr)
{
    return page_to_pfn(vmalloc_to_page(vmalloc_addr));
}

// ---- ranges in use before vmalloc_init ----------------------------------------------

// The running kernel image lies in the vmalloc range: it is registered as
// an early area so that nothing is ever placed over it.
void vmap_reserve_boot_ranges(void)
{
    static bool reserved;
    // Static because the early list, and the busy record that vmalloc_init makes from it, keep
    // pointing to this area.
    static vm_struct kernel_image_vm;
    if (reserved)
        return;
    reserved = true;
    // Whole pages around the image: _text at 0x1080 and _end at 0x5010 would give start 0x1000 and
    // size 0x5000.
    unsigned long start = (unsigned long)_text & PAGE_MASK;
    kernel_image_vm.addr = (void *)start;
    kernel_image_vm.size = PAGE_ALIGN((unsigned long)_end) - start;
    kernel_image_vm.flags = VM_MAP | VM_NO_GUARD;
    kernel_image_vm.phys_addr = __pa_symbol(_text) & PAGE_MASK;
    kernel_image_vm.caller = (const void *)vmap_reserve_boot_ranges;
    vm_area_add_early(&kernel_image_vm);
}
