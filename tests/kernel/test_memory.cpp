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

#include <ovrel/completion.h>
#include <ovrel/err.h>
#include <ovrel/jiffies.h>
#include <ovrel/kthread.h>
#include "ktest_mm.h"
#include "ktest_user.h"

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

// Threads sharing one address space fault the same empty 2 MB range at
// once: one table of each level is installed, every page once, and no
// thread's write is lost.
#define FT_RACERS 4
#define FT_RACE_PAGES 64UL
struct ft_race {
    mm_struct *mm;
    atomic_t next_id;
    atomic_t errors;
    completion *done;
};

static int ft_race_fn(void *data)
{
    auto *r = (ft_race *)data;
    int id = atomic_inc_return(&r->next_id) - 1;
    mm_struct *saved = current->active_mm;
    current->mm = r->mm;
    current->active_mm = r->mm;
    check_and_switch_context(r->mm);
    // each thread walks the pages from a different start
    for (unsigned long n = 0; n < FT_RACE_PAGES; n++) {
        unsigned long i = (n + (unsigned long)id * 16) % FT_RACE_PAGES;
        unsigned long addr = FT_BASE + i * PAGE_SIZE + (unsigned long)id * sizeof(long);
        if (ft_write(addr, 100 + (unsigned long)id))
            atomic_inc(&r->errors);
    }
    sync_mm_rss(r->mm);
    current->mm = nullptr;
    current->active_mm = saved;
    write_sysreg(__pa_symbol(reserved_pg_dir), ttbr0_el1);
    isb();
    complete(r->done);
    return 0;
}

KTEST(fault_pt_concurrent_first_touch)
{
    mm_struct *mm = ft_mm_new();
    KASSERT(mm);
    KASSERT(ft_area(mm, FT_BASE, FT_RACE_PAGES, FT_ANON));
    DECLARE_COMPLETION_ONSTACK(done);
    static ft_race r;
    r.mm = mm;
    atomic_set(&r.next_id, 0);
    atomic_set(&r.errors, 0);
    r.done = &done;
    for (int i = 0; i < FT_RACERS; i++)
        KASSERT(!IS_ERR(kthread_run(ft_race_fn, &r, "ktest-fault/%d", i)));
    for (int i = 0; i < FT_RACERS; i++)
        KEXPECT(wait_for_completion_timeout(&done, 30 * HZ) != 0);
    KEXPECT(atomic_read(&r.errors) == 0);
    KEXPECT(atomic_long_read(&mm->pgtables_bytes) == 3 * (long)PAGE_SIZE);
    KEXPECT(get_mm_counter(mm, MM_ANONPAGES) == (long)FT_RACE_PAGES);

    ft_use(mm);
    for (unsigned long i = 0; i < FT_RACE_PAGES; i++) {
        for (unsigned long id = 0; id < FT_RACERS; id++) {
            unsigned long v = 0;
            KEXPECT(ft_read(FT_BASE + i * PAGE_SIZE + id * sizeof(long), &v) == 0 && v == 100 + id);
        }
    }
    ft_unuse(mm);
    KEXPECT(ft_teardown(mm) == 0);
    KEXPECT(get_mm_counter(mm, MM_ANONPAGES) == 0);
    ft_mm_free(mm);
}

// A fault just below a grows-down area grows it; one in a gap above an
// ordinary area finds nothing.
KTEST(fault_pt_stack_grows)
{
    mm_struct *mm = ft_mm_new();
    KASSERT(mm);
    // far enough above the other area to keep the stack guard gap
    const unsigned long stack = FT_BASE + 1024 * PAGE_SIZE;
    vm_area_struct *vma = ft_area(mm, stack, 4, FT_ANON | VM_GROWSDOWN);
    KASSERT(ft_area(mm, FT_BASE, 1, FT_ANON));
    KASSERT(vma);
    ft_use(mm);
    KEXPECT(ft_write(stack - PAGE_SIZE + 8, 3) == 0);
    unsigned long v = 0;
    KEXPECT(ft_read(stack - PAGE_SIZE + 8, &v) == 0 && v == 3);
    KEXPECT(ft_read(FT_BASE + 2 * PAGE_SIZE, &v) == -EFAULT);
    ft_unuse(mm);
    KEXPECT(vma->vm_start == stack - PAGE_SIZE);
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

// A page that may be pinned for device I/O is copied for the child at
// fork; the parent keeps its page, still writable.
KTEST(fault_pt_cow_pinned)
{
    mm_struct *parent = ft_mm_new();
    mm_struct *child = ft_mm_new();
    KASSERT(parent && child);
    vm_area_struct *pv = ft_area(parent, FT_BASE, 2, FT_ANON);
    vm_area_struct *cv = ft_area(child, FT_BASE, 2, FT_ANON);
    KASSERT(pv && cv);
    ft_use(parent);
    KEXPECT(ft_write(FT_BASE, 31) == 0 && ft_write(FT_BASE + PAGE_SIZE, 32) == 0);
    ft_unuse(parent);
    page *pinned = vm_normal_page(pv, FT_BASE, ft_pte(parent, FT_BASE));
    KASSERT(pinned);
    set_bit(MMF_HAS_PINNED, &parent->flags);
    page_ref_add(pinned, 1024); // as one pin does

    KASSERT(anon_vma_fork(cv, pv) == 0);
    mmap_write_lock(parent);
    mmap_write_lock_nested(child, 1);
    KEXPECT(copy_page_range(cv, pv) == 0);
    flush_tlb_mm(parent);
    mmap_write_unlock(child);
    mmap_write_unlock(parent);

    u64 pp = ft_pte(parent, FT_BASE), cp = ft_pte(child, FT_BASE);
    KEXPECT(pte_pfn(pp) == page_to_pfn(pinned) && pte_write(pp));
    KEXPECT(pte_pfn(cp) != pte_pfn(pp) && pte_present(cp));
    // the page that is not pinned is shared as usual
    KEXPECT(pte_pfn(ft_pte(child, FT_BASE + PAGE_SIZE)) == pte_pfn(ft_pte(parent, FT_BASE + PAGE_SIZE)));
    ft_use(child);
    unsigned long v = 0;
    KEXPECT(ft_read(FT_BASE, &v) == 0 && v == 31);
    ft_unuse(child);
    page_ref_add(pinned, -1024);

    KEXPECT(ft_teardown(child) == 0);
    KEXPECT(ft_teardown(parent) == 0);
    KEXPECT(get_mm_counter(child, MM_ANONPAGES) == 0);
    ft_mm_free(child);
    ft_mm_free(parent);
}

// ---- areas with a fault operation ----
// A stand-in for a file: every page offset of the area is backed by one of
// two kernel pages, which the fault operation hands out with a reference.
static page *ft_file_pages[2];
static atomic_t ft_file_faults;
static unsigned int ft_file_fault(vm_fault *vmf)
{
    atomic_inc(&ft_file_faults);
    page *pg = ft_file_pages[vmf->pgoff & 1];
    get_page(pg);
    vmf->page = pg;
    return 0;
}
static const vm_operations_struct ft_file_ops = {.fault = ft_file_fault};

KTEST(fault_pt_file_faults)
{
    for (auto &pg : ft_file_pages) {
        pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
        KASSERT(pg);
    }
    ((unsigned long *)page_address(ft_file_pages[0]))[0] = 100;
    ((unsigned long *)page_address(ft_file_pages[1]))[0] = 101;
    atomic_set(&ft_file_faults, 0);
    mm_struct *mm = ft_mm_new();
    KASSERT(mm);
    vm_area_struct *priv = ft_area(mm, FT_BASE, 4, FT_ANON);
    vm_area_struct *shared = ft_area(mm, FT_BASE + 16 * PAGE_SIZE, 4,
                                     FT_ANON | VM_SHARED | VM_MAYSHARE);
    KASSERT(priv && shared);
    priv->vm_ops = &ft_file_ops;
    shared->vm_ops = &ft_file_ops;
    priv->vm_pgoff = shared->vm_pgoff = 0;

    ft_use(mm);
    unsigned long v = 0;
    // a read maps the file's page itself, read-only in a private area
    KEXPECT(ft_read(FT_BASE, &v) == 0 && v == 100);
    u64 pte = ft_pte(mm, FT_BASE);
    KEXPECT(pte_pfn(pte) == page_to_pfn(ft_file_pages[0]) && !pte_write(pte));
    // a first write to a private area gets a private copy of the file page
    KEXPECT(ft_write(FT_BASE + PAGE_SIZE + 8, 7) == 0);
    KEXPECT(ft_read(FT_BASE + PAGE_SIZE, &v) == 0 && v == 101);
    KEXPECT(pte_pfn(ft_pte(mm, FT_BASE + PAGE_SIZE)) != page_to_pfn(ft_file_pages[1]));
    // writing the page that was read copies it too
    KEXPECT(ft_write(FT_BASE, 200) == 0);
    KEXPECT(pte_pfn(ft_pte(mm, FT_BASE)) != page_to_pfn(ft_file_pages[0]));
    // a shared area writes the file's page itself
    KEXPECT(ft_write(FT_BASE + 16 * PAGE_SIZE + 16, 55) == 0);
    ft_unuse(mm);

    KEXPECT(((unsigned long *)page_address(ft_file_pages[0]))[0] == 100);
    KEXPECT(((unsigned long *)page_address(ft_file_pages[1]))[1] == 0);
    KEXPECT(((unsigned long *)page_address(ft_file_pages[0]))[2] == 55);
    pte = ft_pte(mm, FT_BASE + 16 * PAGE_SIZE);
    KEXPECT(pte_pfn(pte) == page_to_pfn(ft_file_pages[0]) && pte_write(pte) && pte_dirty(pte));
    KEXPECT(atomic_read(&ft_file_faults) == 3);
    KEXPECT(get_mm_counter(mm, MM_ANONPAGES) == 2 && get_mm_counter(mm, MM_FILEPAGES) == 1);

    KEXPECT(ft_teardown(mm) == 0);
    KEXPECT(get_mm_counter(mm, MM_ANONPAGES) == 0 && get_mm_counter(mm, MM_FILEPAGES) == 0);
    for (auto *pg : ft_file_pages) {
        // every reference the fault operation gave went with its mapping
        KEXPECT(page_count(pg) == 1 && atomic_read(&pg->_mapcount) == -1);
        KEXPECT(!test_bit(PG_locked, &pg->flags));
        __free_page(pg);
    }
    ft_mm_free(mm);
}

// Fault-around: the neighbours the backing object has ready are mapped in
// the same fault, within the window and its PTE table; a window of one page
// turns it off.
static unsigned int ft_map_pages(vm_fault *vmf, unsigned long start_pgoff, unsigned long end_pgoff)
{
    vm_area_struct *vma = vmf->vma;
    if (pmd_none(READ_ONCE(*vmf->pmd)))
        pmd_install(vma->vm_mm, vmf->pmd, &vmf->prealloc_pte);
    unsigned long addr = vma->vm_start + ((start_pgoff - vma->vm_pgoff) << PAGE_SHIFT);
    vmf->pte = pte_offset_map_lock(vma->vm_mm, vmf->pmd, addr, &vmf->ptl);
    if (!vmf->pte)
        return 0;
    unsigned int ret = 0;
    for (unsigned long off = start_pgoff; off <= end_pgoff; off++, addr += PAGE_SIZE, vmf->pte++) {
        if (!pte_none(ptep_get(vmf->pte)))
            continue;
        page *pg = ft_file_pages[off & 1];
        get_page(pg);
        if (addr == vmf->address)
            ret = VM_FAULT_NOPAGE;
        do_set_pte(vmf, pg, addr);
    }
    ptl_unlock(vmf->ptl);
    return ret;
}
static const vm_operations_struct ft_file_around_ops = {.fault = ft_file_fault,
                                                        .map_pages = ft_map_pages};

KTEST(fault_pt_fault_around)
{
    for (auto &pg : ft_file_pages) {
        pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
        KASSERT(pg);
    }
    atomic_set(&ft_file_faults, 0);
    unsigned long saved = fault_around_bytes;
    mm_struct *mm = ft_mm_new();
    KASSERT(mm);
    vm_area_struct *vma = ft_area(mm, FT_BASE, 40, VM_READ | VM_MAYREAD);
    KASSERT(vma);
    vma->vm_ops = &ft_file_around_ops;
    vma->vm_pgoff = 0;

    ft_use(mm);
    unsigned long v;
    KEXPECT(fault_around_bytes_set(16 * PAGE_SIZE) == 0);
    KEXPECT(ft_read(FT_BASE + 5 * PAGE_SIZE, &v) == 0);
    // the 16-page window around it, the fault operation not needed
    KEXPECT(pte_present(ft_pte(mm, FT_BASE)) && pte_present(ft_pte(mm, FT_BASE + 15 * PAGE_SIZE)));
    KEXPECT(ft_pte(mm, FT_BASE + 16 * PAGE_SIZE) == 0);
    KEXPECT(atomic_read(&ft_file_faults) == 0);
    // one page: only the faulting page, through the fault operation
    KEXPECT(fault_around_bytes_set(0) == 0);
    KEXPECT(ft_read(FT_BASE + 20 * PAGE_SIZE, &v) == 0);
    KEXPECT(ft_pte(mm, FT_BASE + 21 * PAGE_SIZE) == 0);
    KEXPECT(atomic_read(&ft_file_faults) == 1);
    // near the area's end the window stops at its last page
    KEXPECT(fault_around_bytes_set(16 * PAGE_SIZE) == 0);
    KEXPECT(ft_read(FT_BASE + 33 * PAGE_SIZE, &v) == 0);
    KEXPECT(pte_present(ft_pte(mm, FT_BASE + 39 * PAGE_SIZE)) && ft_pte(mm, FT_BASE + 31 * PAGE_SIZE) == 0);
    ft_unuse(mm);
    fault_around_bytes = saved;
    KEXPECT(get_mm_counter(mm, MM_FILEPAGES) == 16 + 1 + 8);

    KEXPECT(ft_teardown(mm) == 0);
    for (auto *pg : ft_file_pages) {
        KEXPECT(page_count(pg) == 1);
        __free_page(pg);
    }
    ft_mm_free(mm);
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

// Batches of pages: a refused page stops the batch and says how many
// were left; an array too short for the area is refused whole.
KTEST(fault_pt_insert_pages)
{
    mm_struct *mm = ft_mm_new();
    KASSERT(mm);
    vm_area_struct *vma = ft_area(mm, FT_BASE, 32, VM_READ | VM_MAYREAD | VM_SHARED | VM_MAYSHARE);
    vm_area_struct *small = ft_area(mm, FT_BASE + 64 * PAGE_SIZE, 4, VM_READ | VM_MAYREAD | VM_SHARED);
    KASSERT(vma && small);
    static page *pages[20];
    for (int i = 0; i < 20; i++)
        KASSERT((pages[i] = alloc_page(GFP_KERNEL | __GFP_ZERO)));
    // the 12th is a slab page
    void *obj = kmalloc(PAGE_SIZE, GFP_KERNEL);
    KASSERT(obj);
    page *good = pages[11];
    pages[11] = virt_to_page(obj);

    mmap_write_lock(mm);
    unsigned long num = 20;
    KEXPECT(vm_insert_pages(vma, FT_BASE, pages, &num) == -EINVAL);
    KEXPECT(num == 9);
    // offset 2 of a 5-page array leaves 3 pages for a 4-page area
    small->vm_pgoff = 2;
    KEXPECT(vm_map_pages(small, pages, 5) == -ENXIO);
    KEXPECT(vm_map_pages_zero(small, pages, 5) == 0);
    mmap_write_unlock(mm);
    KEXPECT(pte_present(ft_pte(mm, FT_BASE + 10 * PAGE_SIZE)) && ft_pte(mm, FT_BASE + 11 * PAGE_SIZE) == 0);
    KEXPECT(get_mm_counter(mm, MM_FILEPAGES) == 11 + 4);

    KEXPECT(ft_teardown(mm) == 0);
    pages[11] = good;
    for (int i = 0; i < 20; i++) {
        KEXPECT(page_count(pages[i]) == 1);
        __free_page(pages[i]);
    }
    kfree(obj);
    ft_mm_free(mm);
}

// The callback over existing entries sees each one at its own address,
// holes skipped.
struct ft_seen {
    unsigned long addr[8];
    int n;
};
static int ft_note_pte(u64 *pte, unsigned long addr, void *data)
{
    auto *seen = (ft_seen *)data;
    if (seen->n < 8)
        seen->addr[seen->n++] = addr;
    return 0;
}

KTEST(fault_pt_apply_to_existing)
{
    mm_struct *mm = ft_mm_new();
    KASSERT(mm);
    KASSERT(ft_area(mm, FT_BASE, 8, FT_ANON));
    ft_use(mm);
    static const unsigned long touched[] = {0, 2, 5};
    for (unsigned long i : touched)
        KEXPECT(ft_write(FT_BASE + i * PAGE_SIZE, i) == 0);
    ft_unuse(mm);
    ft_seen seen = {};
    mmap_read_lock(mm);
    KEXPECT(apply_to_existing_page_range(mm, FT_BASE, 8 * PAGE_SIZE, ft_note_pte, &seen) == 0);
    mmap_read_unlock(mm);
    KEXPECT(seen.n == 3);
    KEXPECT(seen.addr[0] == FT_BASE && seen.addr[1] == FT_BASE + 2 * PAGE_SIZE &&
            seen.addr[2] == FT_BASE + 5 * PAGE_SIZE);
    KEXPECT(ft_teardown(mm) == 0);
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

// Clearing and copying a block of pages for a huge mapping.
KTEST(fault_pt_huge_clear_copy)
{
    page *src = alloc_pages(GFP_KERNEL, 2), *dst = alloc_pages(GFP_KERNEL, 2);
    KASSERT(src && dst);
    for (unsigned long i = 0; i < 4; i++) {
        memset(page_address(nth_page(src, i)), 0x10 + (int)i, PAGE_SIZE);
        memset(page_address(nth_page(dst, i)), 0xff, PAGE_SIZE);
    }
    copy_user_huge_page(dst, src, FT_BASE + 2 * PAGE_SIZE + 5, nullptr, 4);
    for (unsigned long i = 0; i < 4; i++) {
        const u8 *p = (const u8 *)page_address(nth_page(dst, i));
        KEXPECT(p[0] == 0x10 + i && p[PAGE_SIZE - 1] == 0x10 + i);
    }
    clear_huge_page(dst, FT_BASE + 3 * PAGE_SIZE, 4);
    for (unsigned long i = 0; i < 4; i++) {
        const u8 *p = (const u8 *)page_address(nth_page(dst, i));
        KEXPECT(p[0] == 0 && p[PAGE_SIZE / 2] == 0 && p[PAGE_SIZE - 1] == 0);
    }
    __free_pages(src, 2);
    __free_pages(dst, 2);
}

// Spare PTE tables under a middle entry come back last in, first out.
KTEST(fault_pt_deposit_withdraw)
{
    mm_struct *mm = ft_mm_new();
    KASSERT(mm);
    KASSERT(ft_area(mm, FT_BASE, 1, FT_ANON)); // so that teardown frees the tables
    pgd_t *pgd = pgd_offset(mm, FT_BASE);
    pud_t *pud = pud_alloc(mm, pgd, FT_BASE);
    KASSERT(pud);
    pmd_t *pmd = pmd_alloc(mm, pud, FT_BASE);
    KASSERT(pmd);
    page *a = pte_alloc_one(mm), *b = pte_alloc_one(mm);
    KASSERT(a && b);
    spinlock_t *ptl = pmd_lock(mm, pmd);
    pgtable_trans_huge_deposit(mm, pmd, a);
    pgtable_trans_huge_deposit(mm, pmd, b);
    KEXPECT(pgtable_trans_huge_withdraw(mm, pmd) == b);
    KEXPECT(pgtable_trans_huge_withdraw(mm, pmd) == a);
    KEXPECT(pmd_huge_pte_slot(virt_to_table_page(pmd)) == nullptr);
    ptl_unlock(ptl);
    // the tables were used as list nodes: make them tables again to free them
    a->lru.next = b->lru.next = nullptr;
    a->lru.prev = b->lru.prev = nullptr;
    pte_free(mm, a);
    pte_free(mm, b);
    KEXPECT(ft_teardown(mm) == 0);
    ft_mm_free(mm);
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

// ---- a real process ----
KTEST(fault_user_cow)
{
    int status = -1;
    int ret = ktest_user_run_named("fault_cow", &status);
    if (ret == -ECHILD)
        KSKIP("processes cannot be waited for yet");
    KASSERT(ret == 0);
    if (!ktest_wifexited(status) || ktest_wexitstatus(status) != 0)
        pr_err("ktest: user program fault_cow: exit code %d, signal %d\n",
               ktest_wexitstatus(status), ktest_wtermsig(status));
    KEXPECT(ktest_wifexited(status) && ktest_wexitstatus(status) == 0);
}

// Bad accesses of a process end in SIGSEGV with the code that says why.
#define FT_SIGSEGV 11
// The program's exit code when the signal calls are not there.
#define FT_NO_SIGNALS 98
KTEST(fault_user_segv)
{
    static const struct {
        unsigned long arg;
        bool handled;
    } rows[] = {
        {1, false}, {2, false},      // default action: the process ends
        {0x11, true}, {0x12, true},  // a handler sees the code and the address
    };
    for (const auto &r : rows) {
        int status = -1;
        int ret = ktest_user_run_named_arg("fault_segv", r.arg, &status);
        if (ret == -ECHILD)
            KSKIP("processes cannot be waited for yet");
        KASSERT(ret == 0);
        if (ktest_wifexited(status) && ktest_wexitstatus(status) == FT_NO_SIGNALS)
            KSKIP("signals cannot be delivered yet");
        if (r.handled) {
            if (!ktest_wifexited(status) || ktest_wexitstatus(status))
                pr_err("ktest: fault_segv %#lx: exit code %d, signal %d\n", r.arg,
                       ktest_wexitstatus(status), ktest_wtermsig(status));
            KEXPECT(ktest_wifexited(status) && ktest_wexitstatus(status) == 0);
        } else {
            KEXPECT(!ktest_wifexited(status) && ktest_wtermsig(status) == FT_SIGSEGV);
        }
    }
}
