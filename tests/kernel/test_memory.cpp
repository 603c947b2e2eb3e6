// Page tables and faults of user address spaces on the real CPU: a kernel
// thread adopts a hand-built address space and touches it through the
// user-copy functions, so every access takes the real abort path (first
// touch, zero page, write upgrade, copy-on-write after a page-table copy);
// then zapping, table freeing, page insertion and raw-frame remapping.
#include <ovrel/ktest.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/maple_tree.h>
#include <ovrel/mm.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/pgtable.h>
#include <ovrel/preempt.h>
#include <ovrel/rmap.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/tlb.h>
#include <ovrel/uaccess.h>
#include <ovrel/vmalloc.h>
#include <ovrel/vmstat.h>
#include <asm/mmu_context.h>
#include <asm/pgprot.h>
#include <asm/sysreg.h>

extern "C" u64 reserved_pg_dir[];

// ---- fixture: an address space with hand-placed areas ----
static mm_struct *ft_mm_new(void)
{
    auto *mm = (mm_struct *)kzalloc(sizeof(mm_struct), GFP_KERNEL);
    if (!mm)
        return nullptr;
    mt_init_flags(&mm->mm_mt, MT_FLAGS_ALLOC_RANGE);
    mm->pgd = pgd_alloc(mm);
    if (!mm->pgd) {
        kfree(mm);
        return nullptr;
    }
    spin_lock_init(&mm->page_table_lock);
    mmap_init_lock(mm);
    atomic_set(&mm->mm_users, 1);
    atomic_set(&mm->mm_count, 1);
    mm->task_size = 1UL << 48;
    return mm;
}

static vm_area_struct *ft_area(mm_struct *mm, unsigned long start, unsigned long pages,
                               unsigned long flags)
{
    auto *vma = (vm_area_struct *)kzalloc(sizeof(vm_area_struct), GFP_KERNEL);
    if (!vma)
        return nullptr;
    vma->vm_mm = mm;
    vma->vm_start = start;
    vma->vm_end = start + pages * PAGE_SIZE;
    vma->vm_flags = flags;
    vma->vm_page_prot = vm_get_page_prot(flags);
    vma->vm_pgoff = start >> PAGE_SHIFT;
    INIT_LIST_HEAD(&vma->anon_vma_chain);
    if (mtree_store_range(&mm->mm_mt, vma->vm_start, vma->vm_end - 1, vma, GFP_KERNEL)) {
        kfree(vma);
        return nullptr;
    }
    return vma;
}

#define FT_ANON (VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE)

// The running kernel thread takes the address space as its own.
static mm_struct *ft_saved_active;
static void ft_use(mm_struct *mm)
{
    ft_saved_active = current->active_mm;
    current->mm = mm;
    current->active_mm = mm;
    check_and_switch_context(mm);
}
static void ft_unuse(mm_struct *mm)
{
    sync_mm_rss(mm);
    current->mm = nullptr;
    current->active_mm = ft_saved_active;
    write_sysreg(__pa_symbol(reserved_pg_dir), ttbr0_el1);
    isb();
}

// Unmaps every area and frees every table, as exit does; answers the page
// table bytes left (0 when all went).
static long ft_teardown(mm_struct *mm) __no_thread_safety_analysis // the test owns the lock
{
    mmap_write_lock(mm);
    mmu_gather tlb;
    tlb_gather_mmu_fullmm(&tlb, mm);
    MA_STATE(mas, &mm->mm_mt, 0, 0);
    auto *vma = (vm_area_struct *)mas_find(&mas, ~0UL);
    if (vma) {
        unmap_vmas(&tlb, &mas, vma, 0, ~0UL);
        mas_set(&mas, vma->vm_end);
        free_pgtables(&tlb, &mas, vma, 0, 0);
    }
    tlb_finish_mmu(&tlb);
    mmap_write_unlock(mm);
    return atomic_long_read(&mm->pgtables_bytes);
}

static void ft_mm_free(mm_struct *mm)
{
    flush_tlb_mm(mm);
    unsigned long index = 0;
    void *entry;
    mt_for_each(&mm->mm_mt, entry, index, ~0UL)
        kfree(entry);
    mtree_destroy(&mm->mm_mt);
    pgd_free(mm, mm->pgd);
    kfree(mm);
}

// The PTE of addr, or 0 where a level is missing.
static u64 ft_pte(mm_struct *mm, unsigned long addr)
{
    pgd_t *pgd = pgd_offset(mm, addr);
    if (!pmd_table(*pgd))
        return 0;
    pud_t *pud = pud_offset(pgd, addr);
    if (!pmd_table(*pud))
        return 0;
    pmd_t *pmd = pmd_offset(pud, addr);
    if (!pmd_table(*pmd))
        return 0;
    return *pte_offset_kernel(pmd, addr);
}

static int ft_read(unsigned long addr, unsigned long *val)
{
    return get_user(*val, (unsigned long __user *)addr);
}
static int ft_write(unsigned long addr, unsigned long val)
{
    return put_user(val, (unsigned long __user *)addr);
}

#define FT_BASE 0x10000000UL

// ---- first touch ----
KTEST(fault_pt_anon_first_touch)
{
    mm_struct *mm = ft_mm_new();
    KASSERT(mm);
    vm_area_struct *vma = ft_area(mm, FT_BASE, 16, FT_ANON);
    KASSERT(vma);
    ft_use(mm);

    // a read maps the shared zero page, read-only
    unsigned long v = 1;
    KEXPECT(ft_read(FT_BASE, &v) == 0 && v == 0);
    u64 pte = ft_pte(mm, FT_BASE);
    KEXPECT(pte_present(pte) && pte_pfn(pte) == zero_pfn() && !pte_write(pte) && pte_special(pte));
    KEXPECT(vm_normal_page(vma, FT_BASE, pte) == nullptr);

    // the write after it gets a private zeroed page, writable and dirty
    KEXPECT(ft_write(FT_BASE + 8, 0x1234) == 0);
    pte = ft_pte(mm, FT_BASE);
    KEXPECT(pte_present(pte) && pte_pfn(pte) != zero_pfn() && pte_write(pte) && pte_dirty(pte));
    KEXPECT(ft_read(FT_BASE, &v) == 0 && v == 0);
    KEXPECT(ft_read(FT_BASE + 8, &v) == 0 && v == 0x1234);
    page *pg = vm_normal_page(vma, FT_BASE, pte);
    KEXPECT(pg && page_count(pg) == 1 && atomic_read(&pg->_mapcount) == 0);

    // a first write maps a page at once
    KEXPECT(ft_write(FT_BASE + 5 * PAGE_SIZE, 7) == 0);
    pte = ft_pte(mm, FT_BASE + 5 * PAGE_SIZE);
    KEXPECT(pte_write(pte) && pte_pfn(pte) != zero_pfn());

    // outside the area: the access fails, nothing is mapped
    KEXPECT(ft_read(FT_BASE + 16 * PAGE_SIZE, &v) == -EFAULT);
    KEXPECT(ft_pte(mm, FT_BASE + 16 * PAGE_SIZE) == 0);

    ft_unuse(mm);
    KEXPECT(get_mm_counter(mm, MM_ANONPAGES) == 2);
    // one upper, one middle and one PTE table
    KEXPECT(atomic_long_read(&mm->pgtables_bytes) == 3 * (long)PAGE_SIZE);

    get_page(pg);
    KEXPECT(ft_teardown(mm) == 0);
    // the gather dropped the mapping's reference and map count
    KEXPECT(page_count(pg) == 1 && atomic_read(&pg->_mapcount) == -1);
    put_page(pg);
    KEXPECT(get_mm_counter(mm, MM_ANONPAGES) == 0);
    ft_mm_free(mm);
}

// A read-only area refuses the write; the kernel-mode access is fixed up.
KTEST(fault_pt_access_refused)
{
    mm_struct *mm = ft_mm_new();
    KASSERT(mm);
    KASSERT(ft_area(mm, FT_BASE, 4, VM_READ | VM_MAYREAD));
    ft_use(mm);
    unsigned long v = 1;
    KEXPECT(ft_read(FT_BASE, &v) == 0 && v == 0);
    KEXPECT(ft_write(FT_BASE, 1) == -EFAULT);
    KEXPECT(!pte_write(ft_pte(mm, FT_BASE)));
    ft_unuse(mm);
    KEXPECT(ft_teardown(mm) == 0);
    ft_mm_free(mm);
}

// ---- copy-on-write after a page-table copy ----
KTEST(fault_pt_cow)
{
    mm_struct *parent = ft_mm_new();
    mm_struct *child = ft_mm_new();
    KASSERT(parent && child);
    vm_area_struct *pv = ft_area(parent, FT_BASE, 4, FT_ANON);
    vm_area_struct *cv = ft_area(child, FT_BASE, 4, FT_ANON);
    KASSERT(pv && cv);
    const unsigned long a = FT_BASE, b = FT_BASE + PAGE_SIZE;

    ft_use(parent);
    KEXPECT(ft_write(a, 11) == 0 && ft_write(b, 22) == 0);
    ft_unuse(parent);
    KASSERT(pv->anon_vma);
    KASSERT(anon_vma_fork(cv, pv) == 0);

    mmap_write_lock(parent);
    mmap_write_lock_nested(child, 1);
    KEXPECT(copy_page_range(cv, pv) == 0);
    // as fork does: the parent's writable entries may still be cached
    flush_tlb_mm(parent);
    mmap_write_unlock(child);
    mmap_write_unlock(parent);

    // both map the same pages, read-only, each counted twice
    u64 pa = ft_pte(parent, a), ca = ft_pte(child, a);
    KEXPECT(pte_pfn(pa) == pte_pfn(ca) && !pte_write(pa) && !pte_write(ca));
    page *pga = vm_normal_page(pv, a, pa);
    KASSERT(pga);
    KEXPECT(page_count(pga) == 2 && atomic_read(&pga->_mapcount) == 1);
    KEXPECT(get_mm_counter(child, MM_ANONPAGES) == 2);

    // page a: the parent writes first and gets a copy; the child, now the
    // only mapper, reuses the old page in place
    ft_use(parent);
    KEXPECT(ft_write(a, 12) == 0);
    ft_unuse(parent);
    KEXPECT(pte_pfn(ft_pte(parent, a)) != pte_pfn(ca) && pte_write(ft_pte(parent, a)));
    ft_use(child);
    unsigned long v = 0;
    KEXPECT(ft_read(a, &v) == 0 && v == 11);
    KEXPECT(ft_write(a, 13) == 0);
    ft_unuse(child);
    KEXPECT(pte_pfn(ft_pte(child, a)) == pte_pfn(ca) && pte_write(ft_pte(child, a)));

    // page b: the other way round
    u64 pb = ft_pte(parent, b);
    ft_use(child);
    KEXPECT(ft_write(b, 23) == 0);
    ft_unuse(child);
    KEXPECT(pte_pfn(ft_pte(child, b)) != pte_pfn(pb));
    ft_use(parent);
    KEXPECT(ft_read(b, &v) == 0 && v == 22);
    KEXPECT(ft_write(b, 24) == 0);
    KEXPECT(ft_read(a, &v) == 0 && v == 12);
    ft_unuse(parent);
    KEXPECT(pte_pfn(ft_pte(parent, b)) == pte_pfn(pb));
    ft_use(child);
    KEXPECT(ft_read(b, &v) == 0 && v == 23);
    KEXPECT(ft_read(a, &v) == 0 && v == 13);
    ft_unuse(child);

    KEXPECT(ft_teardown(child) == 0);
    KEXPECT(ft_teardown(parent) == 0);
    KEXPECT(get_mm_counter(parent, MM_ANONPAGES) == 0 && get_mm_counter(child, MM_ANONPAGES) == 0);
    ft_mm_free(child);
    ft_mm_free(parent);
}

// ---- zapping ----
KTEST(fault_pt_zap)
{
    mm_struct *mm = ft_mm_new();
    KASSERT(mm);
    vm_area_struct *vma = ft_area(mm, FT_BASE, 64, FT_ANON);
    KASSERT(vma);
    ft_use(mm);
    for (unsigned long i = 0; i < 64; i++)
        KEXPECT(ft_write(FT_BASE + i * PAGE_SIZE, i) == 0);
    ft_unuse(mm);
    page *first = vm_normal_page(vma, FT_BASE, ft_pte(mm, FT_BASE));
    KASSERT(first);
    get_page(first);
    KEXPECT(get_mm_counter(mm, MM_ANONPAGES) == 64);

    // part of the area: those entries go, the rest stay
    mmap_read_lock(mm);
    zap_page_range_single(vma, FT_BASE, 16 * PAGE_SIZE, nullptr);
    mmap_read_unlock(mm);
    KEXPECT(ft_pte(mm, FT_BASE) == 0 && ft_pte(mm, FT_BASE + 15 * PAGE_SIZE) == 0);
    KEXPECT(pte_present(ft_pte(mm, FT_BASE + 16 * PAGE_SIZE)));
    KEXPECT(get_mm_counter(mm, MM_ANONPAGES) == 48);
    KEXPECT(page_count(first) == 1);
    put_page(first);

    // touching a zapped page again faults in a fresh zero page
    ft_use(mm);
    unsigned long v = 5;
    KEXPECT(ft_read(FT_BASE, &v) == 0 && v == 0);
    KEXPECT(ft_read(FT_BASE + 20 * PAGE_SIZE, &v) == 0 && v == 20);
    ft_unuse(mm);

    KEXPECT(ft_teardown(mm) == 0);
    KEXPECT(get_mm_counter(mm, MM_ANONPAGES) == 0);
    KEXPECT(ft_pte(mm, FT_BASE + 20 * PAGE_SIZE) == 0);
    ft_mm_free(mm);
}

// Tables between two areas less than 2 MB apart stay for the neighbour.
KTEST(fault_pt_free_tables_neighbour)
{
    mm_struct *mm = ft_mm_new();
    KASSERT(mm);
    vm_area_struct *lo = ft_area(mm, FT_BASE, 1, FT_ANON);
    vm_area_struct *hi = ft_area(mm, FT_BASE + 4 * PAGE_SIZE, 1, FT_ANON);
    KASSERT(lo && hi);
    ft_use(mm);
    KEXPECT(ft_write(FT_BASE, 1) == 0 && ft_write(FT_BASE + 4 * PAGE_SIZE, 2) == 0);
    ft_unuse(mm);
    KEXPECT(atomic_long_read(&mm->pgtables_bytes) == 3 * (long)PAGE_SIZE);

    // unmap the lower area as munmap does: its PTE table is shared
    mmap_write_lock(mm);
    mmu_gather tlb;
    tlb_gather_mmu(&tlb, mm);
    MA_STATE(mas, &mm->mm_mt, FT_BASE, FT_BASE);
    vm_area_struct *vma = (vm_area_struct *)mas_find(&mas, FT_BASE + PAGE_SIZE - 1);
    KEXPECT(vma == lo);
    unmap_vmas(&tlb, &mas, lo, lo->vm_start, lo->vm_end);
    mtree_erase(&mm->mm_mt, lo->vm_start);
    free_pgd_range(&tlb, lo->vm_start, lo->vm_end, 0, hi->vm_start);
    tlb_finish_mmu(&tlb);
    mmap_write_unlock(mm);
    kfree(lo);
    KEXPECT(ft_pte(mm, FT_BASE) == 0);
    KEXPECT(atomic_long_read(&mm->pgtables_bytes) == 3 * (long)PAGE_SIZE);
    ft_use(mm);
    unsigned long v = 0;
    KEXPECT(ft_read(FT_BASE + 4 * PAGE_SIZE, &v) == 0 && v == 2);
    ft_unuse(mm);

    KEXPECT(ft_teardown(mm) == 0);
    ft_mm_free(mm);
}

// ---- inserting pages and frames ----
KTEST(fault_pt_insert_page)
{
    mm_struct *mm = ft_mm_new();
    KASSERT(mm);
    vm_area_struct *vma = ft_area(mm, FT_BASE, 4, VM_READ | VM_MAYREAD | VM_SHARED | VM_MAYSHARE);
    KASSERT(vma);
    page *pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
    KASSERT(pg);
    ((unsigned long *)page_address(pg))[1] = 0xfeed;

    mmap_write_lock(mm);
    KEXPECT(vm_insert_page(vma, FT_BASE + PAGE_SIZE, pg) == 0);
    KEXPECT(vm_insert_page(vma, FT_BASE + PAGE_SIZE, pg) == -EBUSY);
    KEXPECT(vm_insert_page(vma, FT_BASE + 4 * PAGE_SIZE, pg) == -EFAULT);
    mmap_write_unlock(mm);
    KEXPECT(vma->vm_flags & VM_MIXEDMAP);
    KEXPECT(page_count(pg) == 2 && atomic_read(&pg->_mapcount) == 0);
    KEXPECT(get_mm_counter(mm, MM_FILEPAGES) == 1);

    ft_use(mm);
    unsigned long v = 0;
    KEXPECT(ft_read(FT_BASE + PAGE_SIZE + 8, &v) == 0 && v == 0xfeed);
    ft_unuse(mm);

    KEXPECT(ft_teardown(mm) == 0);
    KEXPECT(page_count(pg) == 1 && atomic_read(&pg->_mapcount) == -1);
    KEXPECT(get_mm_counter(mm, MM_FILEPAGES) == 0);
    __free_page(pg);
    ft_mm_free(mm);
}

KTEST(fault_pt_remap_pfn_range)
{
    mm_struct *mm = ft_mm_new();
    KASSERT(mm);
    const unsigned long flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_SHARED | VM_MAYSHARE;
    vm_area_struct *vma = ft_area(mm, FT_BASE, 2, flags);
    vm_area_struct *priv = ft_area(mm, FT_BASE + 16 * PAGE_SIZE, 2, FT_ANON);
    KASSERT(vma && priv);
    page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 1);
    KASSERT(pg);
    ((unsigned long *)page_address(pg))[0] = 0xabc;
    ((unsigned long *)page_address(nth_page(pg, 1)))[0] = 0xdef;

    mmap_write_lock(mm);
    KEXPECT(remap_pfn_range(vma, FT_BASE, page_to_pfn(pg), 2 * PAGE_SIZE, vma->vm_page_prot) == 0);
    // a private writable area must be remapped whole
    KEXPECT(remap_pfn_range(priv, priv->vm_start, page_to_pfn(pg), PAGE_SIZE, priv->vm_page_prot) ==
            -EINVAL);
    mmap_write_unlock(mm);
    KEXPECT(ft_pte(mm, priv->vm_start) == 0);
    KEXPECT((vma->vm_flags & (VM_IO | VM_PFNMAP)) == (VM_IO | VM_PFNMAP));
    u64 pte = ft_pte(mm, FT_BASE + PAGE_SIZE);
    KEXPECT(pte_special(pte) && pte_pfn(pte) == page_to_pfn(pg) + 1);
    KEXPECT(vm_normal_page(vma, FT_BASE, ft_pte(mm, FT_BASE)) == nullptr);
    KEXPECT(page_count(pg) == 1); // raw frames hold no references

    ft_use(mm);
    unsigned long v = 0;
    KEXPECT(ft_read(FT_BASE, &v) == 0 && v == 0xabc);
    KEXPECT(ft_read(FT_BASE + PAGE_SIZE, &v) == 0 && v == 0xdef);
    KEXPECT(ft_write(FT_BASE + 8, 0x77) == 0);
    ft_unuse(mm);
    KEXPECT(((unsigned long *)page_address(pg))[1] == 0x77);

    KEXPECT(ft_teardown(mm) == 0);
    KEXPECT(page_count(pg) == 1);
    __free_pages(pg, 1);
    ft_mm_free(mm);
}

KTEST(fault_pt_remap_vmalloc_range)
{
    mm_struct *mm = ft_mm_new();
    KASSERT(mm);
    vm_area_struct *vma = ft_area(mm, FT_BASE, 2, VM_READ | VM_MAYREAD | VM_SHARED | VM_MAYSHARE);
    KASSERT(vma);
    auto *buf = (unsigned long *)vmalloc_user(2 * PAGE_SIZE);
    KASSERT(buf);
    buf[0] = 1;
    buf[PAGE_SIZE / sizeof(long)] = 2;

    mmap_write_lock(mm);
    KEXPECT(remap_vmalloc_range(vma, buf, 0) == 0);
    mmap_write_unlock(mm);
    KEXPECT(vma->vm_flags & VM_DONTEXPAND);
    ft_use(mm);
    unsigned long v = 0;
    KEXPECT(ft_read(FT_BASE, &v) == 0 && v == 1);
    KEXPECT(ft_read(FT_BASE + PAGE_SIZE, &v) == 0 && v == 2);
    ft_unuse(mm);

    KEXPECT(ft_teardown(mm) == 0);
    vfree(buf);
    ft_mm_free(mm);
}

// ---- tunables and helpers ----
KTEST(fault_pt_fault_around_bytes)
{
    static const struct {
        unsigned long in;
        int ret;
        unsigned long out;
    } rows[] = {
        {0, 0, 4096},          {4096, 0, 4096},     {8191, 0, 4096},
        {65536, 0, 65536},     {100000, 0, 65536},  {2097152, 0, 2097152},
        {2101248, -EINVAL, 2097152},
    };
    unsigned long saved = fault_around_bytes;
    for (const auto &r : rows) {
        KEXPECT(fault_around_bytes_set(r.in) == r.ret);
        KEXPECT(fault_around_bytes == r.out);
    }
    fault_around_bytes = saved;
}

void huge_page_visit_order(unsigned int pages_per_huge_page, unsigned long target,
                           void (*visit)(unsigned long idx, void *arg), void *arg);
struct ft_order {
    unsigned long seen[512];
    unsigned int n;
};
static void ft_record(unsigned long idx, void *arg)
{
    auto *o = (ft_order *)arg;
    o->seen[o->n++] = idx;
}

KTEST(fault_pt_huge_page_order)
{
    static ft_order o;
    // target 3 of 512: 511 down to 6, then 0 5 1 4 2 3
    o.n = 0;
    huge_page_visit_order(512, 3, ft_record, &o);
    KEXPECT(o.n == 512 && o.seen[0] == 511 && o.seen[505] == 6);
    static const unsigned long tail3[] = {0, 5, 1, 4, 2, 3};
    for (unsigned i = 0; i < 6; i++)
        KEXPECT(o.seen[506 + i] == tail3[i]);
    // target 510 of 512: 0 to 507, then 508 511 509 510
    o.n = 0;
    huge_page_visit_order(512, 510, ft_record, &o);
    KEXPECT(o.n == 512 && o.seen[0] == 0 && o.seen[507] == 507);
    static const unsigned long tail510[] = {508, 511, 509, 510};
    for (unsigned i = 0; i < 4; i++)
        KEXPECT(o.seen[508 + i] == tail510[i]);
}

// The gather's batches: 8 local pages, then extra batches of 510.
KTEST(fault_pt_gather_batches)
{
    mm_struct *mm = ft_mm_new();
    KASSERT(mm);
    mmu_gather tlb;
    tlb_gather_mmu(&tlb, mm);
    KEXPECT(atomic_read(&mm->tlb_flush_pending) == 1);
    KEXPECT(tlb.start == tlb_task_size() && tlb.end == 0);
    page *pg = alloc_page(GFP_KERNEL);
    KASSERT(pg);
    bool full = false;
    for (unsigned int i = 0; i < TLB_LOCAL_BATCH + TLB_BATCH_MAX + 1; i++) {
        get_page(pg);
        full |= __tlb_remove_page_size(&tlb, pg, PAGE_SIZE);
    }
    KEXPECT(!full && tlb.batch_count == 2);
    KEXPECT(page_count(pg) == (int)(TLB_LOCAL_BATCH + TLB_BATCH_MAX + 2));
    // nothing was cleared: the flush is a no-op, the pages are freed
    tlb_finish_mmu(&tlb);
    KEXPECT(page_count(pg) == 1 && atomic_read(&mm->tlb_flush_pending) == 0);
    __free_page(pg);

    // the flush plan: stride and level from what was cleared
    mmu_gather g = {};
    g.start = 0x10000;
    g.end = 0x13000;
    g.cleared_ptes = 1;
    tlb_flush_plan p = tlb_plan_flush(&g, false);
    KEXPECT(p.stride == PAGE_SIZE && p.level == 3 && p.last_level && !p.whole_asid);
    g.freed_tables = 1;
    g.cleared_pmds = 1;
    p = tlb_plan_flush(&g, false);
    KEXPECT(p.stride == PAGE_SIZE && p.level == 0 && !p.last_level);
    g = {};
    g.start = 0;
    g.end = 512 * PAGE_SIZE;
    g.cleared_ptes = 1;
    KEXPECT(tlb_plan_flush(&g, false).whole_asid && !tlb_plan_flush(&g, true).whole_asid);
    ft_mm_free(mm);
}
