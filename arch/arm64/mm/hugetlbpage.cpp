// Huge pages in user address spaces: finding and allocating their entries,
// and reading and rewriting block entries and contiguous runs.
//
// A contiguous run (16 level-3 pages for 64 KB, 16 level-2 blocks for 32 MB)
// is one huge page to its users: the hardware may set the access flag or the
// dirty state in any one entry of it, so reads fold the state of all 16, and
// a rewrite first empties the whole run and invalidates its TLB entries
// (break before make) because the architecture forbids live runs whose
// entries disagree.
#include <asm/hugetlb.h>
#include <asm/barrier.h>
#include <asm/cacheflush.h>
#include <asm/fault.h>
#include <asm/memory.h>
#include <ovrel/bug.h>
#include <ovrel/compiler.h>
#include <ovrel/kernel.h>
#include <ovrel/mm_types.h>
#include <ovrel/printk.h>

// The huge-page pools' registration (huge-page subsystem).
void hugetlb_add_hstate(unsigned int order);
void hugetlb_cma_reserve(int order);

#define PUD_ORDER (PUD_SHIFT - PAGE_SHIFT)
#define PMD_ORDER (PMD_SHIFT - PAGE_SHIFT)
#define CONT_PMD_ORDER (PMD_ORDER + 4)
#define CONT_PTE_ORDER 4

void hugetlbpage_init(void)
{
    hugetlb_add_hstate(PUD_ORDER);
    hugetlb_add_hstate(CONT_PMD_ORDER);
    hugetlb_add_hstate(PMD_ORDER);
    hugetlb_add_hstate(CONT_PTE_ORDER);
}

void arm64_hugetlb_cma_reserve(void) { hugetlb_cma_reserve(PUD_ORDER); }

bool arch_hugetlb_migration_supported_size(unsigned long pagesize)
{
    if (arch_hugetlb_valid_size(pagesize))
        return true;
    pr_warn("%s: unrecognized huge page size 0x%lx\n", "arch_hugetlb_migration_supported", pagesize);
    return false;
}

u64 pte_wrprotect_val(u64 v)
{
    // the hardware-dirty state lives in "writable and not read-only": keep
    // it in the software bit before the entry becomes read-only
    if ((v & PTE_WRITE) && !(v & PTE_RDONLY))
        v |= PTE_DIRTY;
    return (v & ~PTE_WRITE) | PTE_RDONLY;
}

// ---- walking a user table ------------------------------------------------------------

static u64 *table_of(u64 entry) { return (u64 *)phys_to_virt(pte_phys_val(entry)); }

// Next-level table entries of a user address space: the kernel never
// executes from what they map.
static u64 user_table_entry(phys_addr_t table) { return table | PMD_TYPE_TABLE | PMD_TABLE_PXN; }

// The table below *entryp, allocating it when the entry is empty; null when
// no table can be had. A block entry is not a table: null as well.
static u64 *table_alloc(mm_struct *mm, u64 *entryp, int shift)
{
    u64 v = READ_ONCE(*entryp);
    if (!v) {
        phys_addr_t t = huge_pgtable_alloc(mm, shift);
        if (!t)
            return nullptr;
        // the zeroed table must be visible before it is linked in
        dsb(ishst);
        v = user_table_entry(t);
        WRITE_ONCE(*entryp, v);
    }
    if (!pmd_table_val(v))
        return nullptr;
    return table_of(v);
}

static u64 *pgd_entry(mm_struct *mm, unsigned long addr) { return &mm->pgd[pgd_index(addr)]; }

u64 *huge_pte_alloc(mm_struct *mm, vm_area_struct *vma, unsigned long addr, unsigned long sz)
{
    if (!arch_hugetlb_valid_size(sz))
        return nullptr;
    u64 *pud_table = table_alloc(mm, pgd_entry(mm, addr), PUD_SHIFT);
    if (!pud_table)
        return nullptr;
    u64 *pudp = &pud_table[pud_index(addr)];
    if (sz == PUD_SIZE)
        return pudp;
    // FIXME: 2 MB pages of a shared file mapping share the level-2 table with
    // the file's other mappings once the huge-page subsystem offers it; until
    // then every address space gets its own table.
    u64 *pmd_table = table_alloc(mm, pudp, PMD_SHIFT);
    if (!pmd_table)
        return nullptr;
    u64 *pmdp = &pmd_table[pmd_index(addr)];
    if (sz == PMD_SIZE)
        return pmdp;
    WARN_ON(addr & (sz - 1));
    if (sz == CONT_PMD_SIZE)
        return pmdp;
    u64 *pte_table = table_alloc(mm, pmdp, PAGE_SHIFT);
    if (!pte_table)
        return nullptr;
    return &pte_table[pte_index(addr)];
}

u64 *huge_pte_offset(mm_struct *mm, unsigned long addr, unsigned long sz)
{
    u64 pgd = READ_ONCE(*pgd_entry(mm, addr));
    if (!pte_present_val(pgd))
        return nullptr;
    u64 *pudp = &table_of(pgd)[pud_index(addr)];
    u64 pud = READ_ONCE(*pudp);
    if (sz != PUD_SIZE && !pud)
        return nullptr;
    // a block, or a swap or migration entry, of the level-1 size
    if (pud_huge(pud) || !pte_present_val(pud))
        return pudp;

    // a run is reached at its first entry
    if (sz == CONT_PMD_SIZE)
        addr &= CONT_PMD_MASK;
    u64 *pmdp = &table_of(pud)[pmd_index(addr)];
    u64 pmd = READ_ONCE(*pmdp);
    if (!(sz == PMD_SIZE || sz == CONT_PMD_SIZE) && !pmd)
        return nullptr;
    if (pmd_huge(pmd) || !pte_present_val(pmd))
        return pmdp;
    if (sz == CONT_PTE_SIZE)
        return &table_of(pmd)[pte_index(addr & CONT_PTE_MASK)];
    return nullptr;
}

// The run's length and the span of each entry: a run met at the level-2
// entry of its address is of blocks, else of pages.
static int find_num_contig(mm_struct *mm, unsigned long addr, u64 *ptep, size_t *pgsize)
{
    *pgsize = PAGE_SIZE;
    u64 pgd = READ_ONCE(*pgd_entry(mm, addr));
    if (pmd_table_val(pgd)) {
        u64 pud = READ_ONCE(table_of(pgd)[pud_index(addr)]);
        if (pmd_table_val(pud) && ptep == &table_of(pud)[pmd_index(addr)]) {
            *pgsize = PMD_SIZE;
            return CONT_PMDS;
        }
    }
    return CONT_PTES;
}

// ---- reading and writing -------------------------------------------------------------------

// Both contiguous sizes are runs of 16 entries with 4 KB pages.
u64 huge_ptep_get(const u64 *ptep) { return contig_ptep_get(ptep, CONT_PTES); }

// A user-executable page: the one kind that must have coherent caches first.
static bool pte_user_exec_val(u64 v) { return pte_present_val(v) && (v & PTE_USER) && !(v & PTE_UXN); }
// A valid kernel entry: made visible to the walker at once.
static bool pte_valid_not_user_val(u64 v) { return (v & (PTE_VALID | PTE_USER)) == PTE_VALID; }

static void set_one_entry(u64 *ptep, u64 pte)
{
    if (pte_user_exec_val(pte))
        __sync_icache_dcache(pte);
    WRITE_ONCE(*ptep, pte);
    if (pte_valid_not_user_val(pte)) {
        dsb(ishst);
        isb();
    }
}

static void set_run(u64 *ptep, int ncontig, size_t pgsize, u64 pte)
{
    phys_addr_t pa = pte_phys_val(pte);
    u64 attrs = pte & ~PTE_ADDR_MASK;
    for (int i = 0; i < ncontig; i++, pa += pgsize)
        set_one_entry(&ptep[i], (pa & PTE_ADDR_MASK) | attrs);
}

// Empties a run and answers its old value with the state of every entry
// folded in, then invalidates the run's TLB entries.
static u64 get_clear_contig_flush(mm_struct *mm, unsigned long addr, u64 *ptep, size_t pgsize,
                                  int ncontig)
{
    u64 orig = contig_ptep_get_and_clear(ptep, ncontig);
    flush_tlb_user_range(mm, addr, addr + pgsize * ncontig);
    return orig;
}

// Empties a run without reading it back, then invalidates it.
static void clear_flush(mm_struct *mm, unsigned long addr, u64 *ptep, size_t pgsize, int ncontig)
{
    for (int i = 0; i < ncontig; i++)
        WRITE_ONCE(ptep[i], 0UL);
    flush_tlb_user_range(mm, addr, addr + pgsize * ncontig);
}

void set_huge_pte_at(mm_struct *mm, unsigned long addr, u64 *ptep, u64 pte, unsigned long sz)
{
    size_t pgsize;
    if (!pte_present_val(pte)) {
        // a swap or migration entry stands in every entry the page takes
        int ncontig = num_contig_ptes(sz, &pgsize);
        for (int i = 0; i < ncontig; i++)
            WRITE_ONCE(ptep[i], pte);
        return;
    }
    if (!pte_cont_val(pte)) {
        set_one_entry(ptep, pte);
        return;
    }
    int ncontig = find_num_contig(mm, addr, ptep, &pgsize);
    clear_flush(mm, addr, ptep, pgsize, ncontig);
    set_run(ptep, ncontig, pgsize, pte);
}

void huge_pte_clear(mm_struct *mm, unsigned long addr, u64 *ptep, unsigned long sz)
{
    size_t pgsize;
    int ncontig = num_contig_ptes(sz, &pgsize);
    for (int i = 0; i < ncontig; i++)
        WRITE_ONCE(ptep[i], 0UL);
}

u64 huge_ptep_get_and_clear(mm_struct *mm, unsigned long addr, u64 *ptep)
{
    u64 orig = READ_ONCE(*ptep);
    if (!pte_cont_val(orig))
        return __atomic_exchange_n(ptep, 0UL, __ATOMIC_RELAXED);
    size_t pgsize;
    int ncontig = find_num_contig(mm, addr, ptep, &pgsize);
    return contig_ptep_get_and_clear(ptep, ncontig);
}

// Whether writing `pte` over the run would change its write permission or
// the dirty or young state of any of its entries.
static bool cont_access_flags_changed(const u64 *ptep, u64 pte, int ncontig)
{
    if (pte_write_val(pte) != pte_write_val(huge_ptep_get(ptep)))
        return true;
    for (int i = 0; i < ncontig; i++) {
        u64 orig = READ_ONCE(ptep[i]);
        if (pte_dirty_val(pte) != pte_dirty_val(orig) || pte_young_val(pte) != pte_young_val(orig))
            return true;
    }
    return false;
}

bool huge_ptep_set_access_flags(vm_area_struct *vma, unsigned long addr, u64 *ptep, u64 pte,
                                int dirty)
{
    if (!pte_cont_val(pte))
        return ptep_set_access_flags(vma, addr, ptep, pte, dirty);
    size_t pgsize;
    int ncontig = find_num_contig(vma->vm_mm, addr, ptep, &pgsize);
    if (!cont_access_flags_changed(ptep, pte, ncontig))
        return false;
    u64 orig = get_clear_contig_flush(vma->vm_mm, addr, ptep, pgsize, ncontig);
    // what the hardware recorded on the old run stays recorded
    if (pte_dirty_val(orig))
        pte = pte_mkdirty_val(pte);
    if (pte_young_val(orig))
        pte |= PTE_AF;
    set_run(ptep, ncontig, pgsize, pte);
    return true;
}

void huge_ptep_set_wrprotect(mm_struct *mm, unsigned long addr, u64 *ptep)
{
    u64 old = READ_ONCE(*ptep);
    if (!pte_cont_val(old)) {
        // the hardware may set the dirty state meanwhile: retry until it holds
        while (!__atomic_compare_exchange_n(ptep, &old, pte_wrprotect_val(old), false,
                                            __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        }
        return;
    }
    size_t pgsize;
    int ncontig = find_num_contig(mm, addr, ptep, &pgsize);
    u64 pte = get_clear_contig_flush(mm, addr, ptep, pgsize, ncontig);
    set_run(ptep, ncontig, pgsize, pte_wrprotect_val(pte));
}

u64 huge_ptep_clear_flush(vm_area_struct *vma, unsigned long addr, u64 *ptep)
{
    mm_struct *mm = vma->vm_mm;
    u64 orig = READ_ONCE(*ptep);
    if (!pte_cont_val(orig)) {
        orig = __atomic_exchange_n(ptep, 0UL, __ATOMIC_RELAXED);
        flush_tlb_user_page(mm, addr);
        return orig;
    }
    size_t pgsize;
    int ncontig = find_num_contig(mm, addr, ptep, &pgsize);
    return get_clear_contig_flush(mm, addr, ptep, pgsize, ncontig);
}

// ---- range TLB invalidation ----------------------------------------------------------------

void flush_tlb_range_plan(u64 asid, unsigned long start, unsigned long end, bool has_range,
                          bool repeat, void (*emit)(tlbi_kind kind, u64 arg, void *ctx), void *ctx)
{
    const unsigned long stride = PAGE_SIZE;
    start = start & ~(stride - 1);
    end = (end + stride - 1) & ~(stride - 1);
    unsigned long pages = (end - start) / stride;
    auto op = [&](tlbi_kind kind, u64 arg) {
        emit(kind, arg, ctx);
        if (repeat) {
            // the first completion is not trusted: wait for it and issue again
            emit(TLBI_COMPLETE, 0, ctx);
            emit(kind, arg, ctx);
        }
    };

    emit(TLBI_STORE_BARRIER, 0, ctx);
    if ((!has_range && pages >= 512) || pages >= MAX_TLBI_RANGE_PAGES) {
        op(TLBI_ASID, asid << 48);
        emit(TLBI_COMPLETE, 0, ctx);
        return;
    }
    unsigned long addr = start;
    int scale = 0;
    while (pages > 0) {
        if (!has_range || (pages & 1)) {
            op(TLBI_VALE1, tlbi_page_arg(asid, addr));
            addr += stride;
            pages--;
            continue;
        }
        // the count field of this scale: chunks of (num + 1) << (5 * scale + 1)
        int num = (int)((pages >> (5 * scale + 1)) & 31) - 1;
        if (num >= 0) {
            op(TLBI_RVALE1, tlbi_range_arg(asid, addr, scale, num));
            unsigned long chunk = (unsigned long)(num + 1) << (5 * scale + 1);
            addr += chunk * stride;
            pages -= chunk;
        }
        scale++;
    }
    emit(TLBI_COMPLETE, 0, ctx);
}
