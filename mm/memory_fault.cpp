// The page-fault path: from a faulting address inside an area to a valid
// page-table entry, or to a result that tells the caller to signal, retry
// or give up. Walks (and fills) the four levels, dispatches on the entry
// found, and resolves anonymous faults and faults of areas with a fault
// operation (read, private copy, shared), with fault-around.
//
// Locking: the caller holds the mmap lock for reading. Every step that
// drops the PTE lock re-reads the entry under it and compares it with
// orig_pte; a changed entry means another thread won, and the fault
// returns quietly (0 or VM_FAULT_NOPAGE).
#include <ovrel/pgtable.h>
#include <ovrel/kernel.h>
#include <ovrel/mm.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/vmstat.h>
#include <ovrel/extable.h>
#include <asm/cacheflush.h>
#include <asm/cpufeature.h>
#include <asm/ptrace.h>
#include "memory_internal.h"
#include <ovrel/pagemap.h>

// Bits that end a fault step at once.
#define FAULT_STOP_MASK (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY)

// ---- page locks (the page cache's sleeping folio locks) ----
static void mem_folio_lock(folio *f) { folio_lock(f); }
static void mem_folio_unlock(folio *f) { folio_unlock(f); }

// ---- fault-around ----
// FIXME: the debug file "fault_around_bytes" (0644, "%llu\n") comes with
// debugfs; fault_around_bytes_set (mm/pgtable_range.cpp) is its write side.

static void fault_around_range(const vm_fault *vmf, unsigned long *start_addr,
                               unsigned long *first, unsigned long *last)
{
    const vm_area_struct *vma = vmf->vma;
    fault_around_window(vmf->address, vmf->pgoff, vma->vm_start, vma->vm_pgoff, vma_pages(vma),
                        READ_ONCE(fault_around_bytes) >> PAGE_SHIFT, start_addr, first, last);
}

static vm_fault_t do_fault_around(vm_fault *vmf)
{
    unsigned long start_addr, first, last;
    fault_around_range(vmf, &start_addr, &first, &last);
    if (pmd_none(READ_ONCE(*vmf->pmd))) {
        vmf->prealloc_pte = pte_alloc_one(vmf->vma->vm_mm);
        if (!vmf->prealloc_pte)
            return VM_FAULT_OOM;
    }
    return vmf->vma->vm_ops->map_pages(vmf, first, last);
}

static bool should_fault_around(const vm_fault *vmf)
{
    const vm_area_struct *vma = vmf->vma;
    if (!vma->vm_ops->map_pages)
        return false;
    if (vma->vm_flags & (VM_UFFD_WP | VM_UFFD_MINOR))
        return false;
    return READ_ONCE(fault_around_bytes) >> PAGE_SHIFT > 1;
}

// ---- installing the final entry ----
// vmf->pte is the (locked) slot of addr, which fault-around's map_pages
// moves along the neighbours it maps.
void do_set_pte(vm_fault *vmf, page *pg, unsigned long addr)
{
    vm_area_struct *vma = vmf->vma;
    bool write = vmf->flags & FAULT_WRITE;
    bool prefault = addr != vmf->address;
    pte_t entry = pfn_pte(page_to_pfn(pg), vma->vm_page_prot);

    // neighbours are mapped old only where the hardware sets the access
    // flag itself; this kernel leaves that to software (an old entry would
    // fault on its first touch)
    const bool hw_access_flag = false;
    if (prefault && hw_access_flag)
        entry = pte_mkold(entry);
    else
        entry = pte_mkyoung(entry);
    if (write) {
        entry = pte_mkdirty(entry);
        if (vma->vm_flags & VM_WRITE)
            entry = pte_mkwrite(entry);
    }
    if (write && !(vma->vm_flags & VM_SHARED)) {
        add_mm_counter_fast(vma->vm_mm, MM_ANONPAGES, 1);
        folio_add_new_anon_rmap(page_folio(pg), vma, addr);
        mem_lru_add(page_folio(pg), vma);
    } else {
        add_mm_counter_fast(vma->vm_mm, mm_counter_file(pg), 1);
        folio_add_file_rmap_pte(page_folio(pg), pg, vma);
    }
    set_pte_at(vma->vm_mm, addr, vmf->pte, entry);
}

vm_fault_t do_set_pmd(vm_fault *vmf, page *pg)
{
    // FIXME: 2 MB file pages come with transparent huge pages of the page
    // cache; no folio of that order reaches a fault before then
    return VM_FAULT_FALLBACK;
}

vm_fault_t finish_fault(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    bool private_write = (vmf->flags & FAULT_WRITE) && !(vma->vm_flags & VM_SHARED);
    page *pg = private_write ? vmf->cow_page : vmf->page;

    // FIXME: an address space being reaped by the out-of-memory killer
    // answers VM_FAULT_SIGBUS here once the reaper exists

    if (pmd_none(READ_ONCE(*vmf->pmd))) {
        if (PageCompound(pg)) {
            vm_fault_t ret = do_set_pmd(vmf, pg);
            if (ret != VM_FAULT_FALLBACK)
                return ret;
        }
        if (vmf->prealloc_pte)
            pmd_install(vma->vm_mm, vmf->pmd, &vmf->prealloc_pte);
        else if (__pte_alloc(vma->vm_mm, vmf->pmd))
            return VM_FAULT_OOM;
    }
    // a huge, device-memory or swap-format entry took the place meanwhile
    // (on this architecture every present middle entry is a table or a block)
    pmd_t pmd = READ_ONCE(*vmf->pmd);
    if (pmd_devmap(pmd) || !pmd_table(pmd))
        return VM_FAULT_NOPAGE;

    vmf->pte = pte_offset_map_lock(vma->vm_mm, vmf->pmd, vmf->address, &vmf->ptl);
    if (!vmf->pte)
        return VM_FAULT_NOPAGE;
    pte_t cur = ptep_get(vmf->pte);
    bool changed = (vmf->flags & FAULT_ORIG_PTE_VALID) ? cur != vmf->orig_pte : !pte_none(cur);
    vm_fault_t ret = 0;
    if (changed)
        ret = VM_FAULT_NOPAGE;
    else
        do_set_pte(vmf, pg, vmf->address);
    pte_unmap_unlock(vmf->pte, vmf->ptl);
    return ret;
}

vm_fault_t __do_fault(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    // the table comes first: no table is allocated while a page is locked
    if (pmd_none(READ_ONCE(*vmf->pmd)) && !vmf->prealloc_pte) {
        vmf->prealloc_pte = pte_alloc_one(vma->vm_mm);
        if (!vmf->prealloc_pte)
            return VM_FAULT_OOM;
    }
    vm_fault_t ret = vma->vm_ops->fault(vmf);
    if (unlikely(ret & (FAULT_STOP_MASK | VM_FAULT_COW_DONE)))
        return ret;

    folio *f = page_folio(vmf->page);
    if (unlikely(PageHWPoison(vmf->page))) {
        vm_fault_t poison = VM_FAULT_POISON;
        if (ret & VM_FAULT_LOCKED) {
            // FIXME: dropping a poisoned page from the page cache (and
            // unmapping it from the file's areas) comes with the page cache
            mem_folio_unlock(f);
        }
        put_page(vmf->page);
        vmf->page = nullptr;
        return poison;
    }
    if (unlikely(!(ret & VM_FAULT_LOCKED)))
        mem_folio_lock(f);
    return ret;
}

static void release_prealloc_pte(vm_fault *vmf)
{
    if (vmf->prealloc_pte) {
        pte_free(vmf->vma->vm_mm, vmf->prealloc_pte);
        vmf->prealloc_pte = nullptr;
    }
}

static vm_fault_t do_read_fault(vm_fault *vmf)
{
    if (should_fault_around(vmf)) {
        vm_fault_t ret = do_fault_around(vmf);
        if (ret)
            return ret;
    }
    vm_fault_t ret = __do_fault(vmf);
    if (unlikely(ret & FAULT_STOP_MASK))
        return ret;
    ret |= finish_fault(vmf);
    mem_folio_unlock(page_folio(vmf->page));
    if (unlikely(ret & FAULT_STOP_MASK))
        put_page(vmf->page);
    return ret;
}

static vm_fault_t do_cow_fault(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    if (anon_vma_prepare(vma))
        return VM_FAULT_OOM;
    vmf->cow_page = mem_alloc_user_page(vma, vmf->address);
    if (!vmf->cow_page)
        return VM_FAULT_OOM;
    if (mem_charge(page_folio(vmf->cow_page), vma->vm_mm, GFP_KERNEL)) {
        put_page(vmf->cow_page);
        return VM_FAULT_OOM;
    }

    vm_fault_t ret = __do_fault(vmf);
    if (unlikely(ret & FAULT_STOP_MASK))
        goto uncharge_out;
    if (ret & VM_FAULT_COW_DONE)
        return ret;

    copy_user_highpage(vmf->cow_page, vmf->page, vmf->address, vma);
    mem_folio_mark_uptodate(page_folio(vmf->cow_page));
    ret |= finish_fault(vmf);
    mem_folio_unlock(page_folio(vmf->page));
    put_page(vmf->page);
    if (unlikely(ret & FAULT_STOP_MASK))
        goto uncharge_out;
    return ret;
uncharge_out:
    put_page(vmf->cow_page);
    return ret;
}

vm_fault_t do_page_mkwrite(vm_fault *vmf);
vm_fault_t fault_dirty_shared_page(vm_fault *vmf);

static vm_fault_t do_shared_fault(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    vm_fault_t ret = __do_fault(vmf);
    if (unlikely(ret & FAULT_STOP_MASK))
        return ret;

    if (vma->vm_ops->page_mkwrite) {
        mem_folio_unlock(page_folio(vmf->page));
        vm_fault_t tmp = do_page_mkwrite(vmf);
        if (unlikely(!tmp || (tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE)))) {
            put_page(vmf->page);
            return tmp;
        }
    }
    ret |= finish_fault(vmf);
    if (unlikely(ret & FAULT_STOP_MASK)) {
        mem_folio_unlock(page_folio(vmf->page));
        put_page(vmf->page);
        return ret;
    }
    ret |= fault_dirty_shared_page(vmf);
    return ret;
}

vm_fault_t do_fault(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    vm_fault_t ret;

    if (!vma->vm_ops->fault) {
        pmd_t pmd = READ_ONCE(*vmf->pmd);
        if (!pmd_present(pmd) || !pmd_table(pmd)) {
            ret = VM_FAULT_SIGBUS;
        } else {
            vmf->pte = pte_offset_map_lock(vma->vm_mm, vmf->pmd, vmf->address, &vmf->ptl);
            if (!vmf->pte) {
                ret = VM_FAULT_SIGBUS;
            } else {
                ret = pte_none(ptep_get(vmf->pte)) ? VM_FAULT_SIGBUS : VM_FAULT_NOPAGE;
                pte_unmap_unlock(vmf->pte, vmf->ptl);
            }
        }
    } else if (!(vmf->flags & FAULT_WRITE)) {
        ret = do_read_fault(vmf);
    } else if (!(vma->vm_flags & VM_SHARED)) {
        ret = do_cow_fault(vmf);
    } else {
        ret = do_shared_fault(vmf);
    }
    release_prealloc_pte(vmf);
    return ret;
}

// ---- anonymous memory ----
vm_fault_t do_anonymous_page(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    mm_struct *mm = vma->vm_mm;

    // shared anonymous memory is backed by a file of its own
    if (vma->vm_flags & VM_SHARED)
        return VM_FAULT_SIGBUS;
    if (pte_alloc(mm, vmf->pmd))
        return VM_FAULT_OOM;
    if (!pmd_table(READ_ONCE(*vmf->pmd)))
        return 0;

    if (!(vmf->flags & FAULT_WRITE)) {
        pte_t entry = pte_mkspecial(pfn_pte(zero_pfn(), vma->vm_page_prot));
        // the zero page is never writable, whatever the area allows
        entry = pte_wrprotect(pte_mkclean(entry));
        vmf->pte = pte_offset_map_lock(mm, vmf->pmd, vmf->address, &vmf->ptl);
        if (!vmf->pte)
            return 0;
        if (!pte_none(ptep_get(vmf->pte))) {
            pte_unmap_unlock(vmf->pte, vmf->ptl);
            return 0;
        }
        // FIXME: VM_UFFD_MISSING areas hand the fault to userfaultfd once it exists
        set_pte_at(mm, vmf->address, vmf->pte, pte_mkyoung(entry));
        pte_unmap_unlock(vmf->pte, vmf->ptl);
        return 0;
    }

    if (anon_vma_prepare(vma))
        return VM_FAULT_OOM;
    page *pg = alloc_zeroed_user_highpage_movable(vma, vmf->address);
    if (!pg)
        return VM_FAULT_OOM;
    folio *f = page_folio(pg);
    if (mem_charge(f, mm, GFP_KERNEL)) {
        put_page(pg);
        return VM_FAULT_OOM;
    }
    mem_folio_mark_uptodate(f);

    pte_t entry = pte_mkyoung(pfn_pte(page_to_pfn(pg), vma->vm_page_prot));
    if (vma->vm_flags & VM_WRITE)
        entry = pte_mkwrite(pte_mkdirty(entry));

    vmf->pte = pte_offset_map_lock(mm, vmf->pmd, vmf->address, &vmf->ptl);
    if (!vmf->pte) {
        put_page(pg);
        return 0;
    }
    if (!pte_none(ptep_get(vmf->pte))) {
        pte_unmap_unlock(vmf->pte, vmf->ptl);
        put_page(pg);
        return 0;
    }
    add_mm_counter_fast(mm, MM_ANONPAGES, 1);
    folio_add_new_anon_rmap(f, vma, vmf->address);
    mem_lru_add(f, vma);
    set_pte_at(mm, vmf->address, vmf->pte, entry);
    pte_unmap_unlock(vmf->pte, vmf->ptl);
    return 0;
}

// ---- dispatch ----
static vm_fault_t handle_pte_fault(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    pmd_t pmd = READ_ONCE(*vmf->pmd);

    if (pmd_none(pmd)) {
        vmf->pte = nullptr;
        vmf->flags &= ~FAULT_ORIG_PTE_VALID;
    } else {
        if (pmd_devmap(pmd) || !pmd_table(pmd))
            return 0;
        vmf->pte = pte_offset_kernel(vmf->pmd, vmf->address);
        vmf->orig_pte = ptep_get(vmf->pte);
        vmf->flags |= FAULT_ORIG_PTE_VALID;
        if (pte_none(vmf->orig_pte))
            vmf->pte = nullptr;
    }

    if (!vmf->pte)
        return vma_is_anonymous(vma) ? do_anonymous_page(vmf) : do_fault(vmf);
    if (!pte_present(vmf->orig_pte))
        return do_swap_page(vmf);
    if (pte_protnone(vmf->orig_pte) && (vma->vm_flags & VM_ACCESS_FLAGS))
        return do_numa_page(vmf);

    vmf->ptl = pte_lockptr(vma->vm_mm, pmd);
    ptl_lock(vmf->ptl);
    pte_t entry = ptep_get(vmf->pte);
    if (unlikely(entry != vmf->orig_pte)) {
        ptl_unlock(vmf->ptl);
        return 0;
    }
    if (vmf->flags & (FAULT_WRITE | FAULT_UNSHARE)) {
        if (!pte_write(entry))
            return do_wp_page(vmf);
        if (vmf->flags & FAULT_WRITE)
            entry = pte_mkdirty(entry);
    }
    entry = pte_mkyoung(entry);
    (void)ptep_set_access_flags(vma, vmf->address, vmf->pte, entry, vmf->flags & FAULT_WRITE);
    ptl_unlock(vmf->ptl);
    return 0;
}

static vm_fault_t __handle_mm_fault(vm_area_struct *vma, unsigned long address, unsigned int flags)
{
    vm_fault vmf = {};
    vmf.vma = vma;
    vmf.address = address & PAGE_MASK;
    vmf.real_address = address;
    vmf.flags = flags;
    vmf.pgoff = vma->vm_pgoff + ((address - vma->vm_start) >> PAGE_SHIFT);
    // FIXME: file areas add their mapping's allocation mask with I/O and
    // file-system calls allowed once files exist
    vmf.gfp_mask = GFP_KERNEL;

    mm_struct *mm = vma->vm_mm;
    pgd_t *pgd = pgd_offset(mm, address);
    pud_t *pud = pud_alloc(mm, pgd, address);
    if (!pud)
        return VM_FAULT_OOM;
    vmf.pud = pud;
    // FIXME: huge-page eligibility of the upper and middle entries comes
    // with transparent huge pages; this path always maps 4 KB pages
    vmf.pmd = pmd_alloc(mm, pud, address);
    if (!vmf.pmd)
        return VM_FAULT_OOM;

    pmd_t pmd = READ_ONCE(*vmf.pmd);
    if (!pmd_none(pmd) && !pmd_table(pmd)) {
        vmf.orig_pmd = pmd;
        // a swap-format entry (migration) or a huge mapping: nothing this
        // path can change; the access is retried
        if (!pmd_present(pmd))
            return 0;
        if (pmd_trans_huge(pmd) || pmd_devmap(pmd))
            return 0;
    }
    return handle_pte_fault(&vmf);
}

// The task's fault counts (minor, or major after I/O or a retry).
static void mm_account_fault(vm_fault_t ret, unsigned int flags)
{
    if (ret & (VM_FAULT_ERROR | VM_FAULT_RETRY))
        return;
    bool major = (ret & VM_FAULT_MAJOR) || (flags & FAULT_TRIED);
    if (major)
        current->maj_flt++;
    else
        current->min_flt++;
    // FIXME: the major/minor software performance events come with perf
}

vm_fault_t handle_mm_fault(vm_area_struct *vma, unsigned long address, unsigned int flags,
                           pt_regs *regs)
{
    task_struct *task = current;
    __set_current_state(TASK_RUNNING);
    count_vm_event(PGFAULT);
    // FIXME: the memory cgroup's fault event comes with memory cgroups

    // fold the cached counters every 64 faults; the cache holds the task's
    // own address space's deltas, so that is the one they go to (a fault in
    // another address space, as exec's argument copy makes, must not claim
    // the cache for it and drop them)
    if (task->rss_events++ > 64 && task->mm)
        sync_mm_rss(task->mm);

    if (flags & FAULT_USER) {
        WARN_ON_ONCE(task->in_user_fault);
        task->in_user_fault = 1;
    }
    if (!(vma->vm_flags & (VM_SEQ_READ | VM_RAND_READ)))
        task->in_lru_fault = 1;

    vm_fault_t ret;
    if (unlikely(vma->vm_flags & VM_HUGETLB))
        ret = VM_FAULT_SIGBUS; // FIXME: hugetlb areas fault through the huge-page code once it exists
    else
        ret = __handle_mm_fault(vma, address, flags);

    task->in_lru_fault = 0;
    if (flags & FAULT_USER) {
        WARN_ON_ONCE(!task->in_user_fault);
        task->in_user_fault = 0;
        // FIXME: a pending memory-cgroup out-of-memory state is settled
        // here once memory cgroups exist
    }
    mm_account_fault(ret, flags);
    return ret;
}

// ---- finding the area ----
// A kernel-mode fault that may not sleep for the lock: no fix-up means the
// access cannot be resolved by waiting.
static bool get_mmap_lock_carefully(mm_struct *mm, pt_regs *regs)
    __no_thread_safety_analysis // returns with the lock held exactly when true
{
    if (likely(mmap_read_trylock(mm)))
        return true;
    if (regs && !user_mode(regs) && !search_exception_tables(instruction_pointer(regs)))
        return false;
    return mmap_read_lock_killable(mm) == 0;
}

static bool upgrade_mmap_lock_carefully(mm_struct *mm, pt_regs *regs)
    __no_thread_safety_analysis // drops the read lock; returns with the write lock exactly when true
{
    mmap_read_unlock(mm);
    if (regs && !user_mode(regs) && !search_exception_tables(instruction_pointer(regs)))
        return false;
    return mmap_write_lock_killable(mm) == 0;
}

vm_area_struct *lock_mm_and_find_vma(mm_struct *mm, unsigned long addr, pt_regs *regs)
    __no_thread_safety_analysis // returns with the read lock held exactly when it finds an area
{
    if (!get_mmap_lock_carefully(mm, regs))
        return nullptr;
    vm_area_struct *vma = find_vma(mm, addr);
    if (likely(vma && vma->vm_start <= addr))
        return vma;
    if (!vma || !(vma->vm_flags & VM_GROWSDOWN)) {
        mmap_read_unlock(mm);
        return nullptr;
    }

    // growing the stack needs the lock for writing
    if (!upgrade_mmap_lock_carefully(mm, regs))
        return nullptr;
    vma = find_vma(mm, addr);
    if (!vma)
        goto fail;
    if (vma->vm_start <= addr)
        goto success;
    if (!(vma->vm_flags & VM_GROWSDOWN))
        goto fail;
    if (expand_stack_locked(vma, addr))
        goto fail;
success:
    mmap_write_downgrade(mm);
    return vma;
fail:
    mmap_write_unlock(mm);
    return nullptr;
}
