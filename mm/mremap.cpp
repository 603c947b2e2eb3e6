// mremap: resizing a mapping in place or moving it elsewhere, carrying its
// pages along by moving page-table entries rather than copying memory. Exec
// uses the same page-table move to slide the argument stack from the top of
// user space down to its final place.
// FIXME: whole 1 GiB and 2 MiB table entries are moved once huge mappings
// exist; entries are moved one by one until then.
#include <ovrel/mmu_notifier.h>
#include <ovrel/bug.h>
#include <ovrel/err.h>
#include <ovrel/file.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/printk.h>
#include <ovrel/syscalls.h>
#include "gup_internal.h"
#include "vma_internal.h"
#include <ovrel/mm.h>
#include <ovrel/mm_types.h>
#include <ovrel/pgtable.h>
#include <ovrel/rmap.h>
#include <ovrel/sched.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

// The middle-level entry covering addr, or null when no table exists there
// (or a huge entry maps it: this configuration makes none).
static pmd_t *get_old_pmd(mm_struct *mm, unsigned long addr)
{
    pgd_t *pgd = pgd_offset(mm, addr);
    if (pgd_none_or_clear_bad(pgd))
        return nullptr;
    pud_t *pud = pud_offset(pgd, addr);
    if (pud_none_or_clear_bad(pud))
        return nullptr;
    pmd_t *pmd = pmd_offset(pud, addr);
    if (pmd_none(pmdp_get(pmd)) || !pmd_table(pmdp_get(pmd)))
        return nullptr;
    return pmd;
}

// The middle-level slot for addr, allocating the upper tables: null
// without memory.
static pmd_t *alloc_new_pmd(mm_struct *mm, unsigned long addr)
{
    pud_t *pud = pud_alloc(mm, pgd_offset(mm, addr), addr);
    if (!pud)
        return nullptr;
    return pmd_alloc(mm, pud, addr);
}

// Moves the entries of [old_addr, old_end) (inside one last-level table) to
// new_addr under both tables' locks; the old range leaves the TLB before
// the locks are dropped.
static void move_ptes(vm_area_struct *vma, pmd_t *old_pmd, unsigned long old_addr, unsigned long old_end,
                      pmd_t *new_pmd, unsigned long new_addr, bool need_rmap_locks)
{
    mm_struct *mm = vma->vm_mm;
    anon_vma *av = need_rmap_locks ? vma->anon_vma : nullptr;
    if (av)
        anon_vma_lock_write(av);

    spinlock_t *old_ptl;
    pte_t *old_pte = pte_offset_map_lock(mm, old_pmd, old_addr, &old_ptl);
    if (!old_pte) {
        if (av)
            anon_vma_unlock_write(av);
        return;
    }
    spinlock_t *new_ptl = pte_lockptr(mm, pmdp_get(new_pmd));
    if (new_ptl != old_ptl)
        ptl_lock_nested(new_ptl);
    pte_t *new_pte = pte_offset_kernel(new_pmd, new_addr);

    unsigned long start = old_addr;
    bool present = false;
    for (; old_addr < old_end; old_pte++, new_pte++, old_addr += PAGE_SIZE, new_addr += PAGE_SIZE) {
        if (pte_none(ptep_get(old_pte)))
            continue;
        pte_t pte = ptep_get_and_clear(mm, old_addr, old_pte);
        present |= pte_present(pte);
        set_pte_at(mm, new_addr, new_pte, pte);
    }
    if (present)
        flush_tlb_range(vma, start, old_end);

    if (new_ptl != old_ptl)
        ptl_unlock(new_ptl);
    pte_unmap_unlock(old_pte, old_ptl);
    if (av)
        anon_vma_unlock_write(av);
}

// Distance from addr to the next boundary of a power-of-two size.
static unsigned long to_boundary(unsigned long addr, unsigned long size)
{
    return ((addr + size) & ~(size - 1)) - addr;
}

unsigned long move_page_tables(vm_area_struct *vma, unsigned long old_addr, vm_area_struct *new_vma,
                               unsigned long new_addr, unsigned long len, bool need_rmap_locks)
{
    (void)new_vma; // the same address space: one set of tables
    if (!len)
        return 0;
    mm_struct *mm = vma->vm_mm;
    unsigned long old_end = old_addr + len;
    mmu_notifier_range range;
    mmu_notifier_range_init(&range, EVENT_UNMAP, 0, vma, mm, old_addr, old_end);
    mmu_notifier_invalidate_range_start(&range);
    unsigned long moved = 0;
    while (old_addr < old_end) {
        cond_resched();
        unsigned long extent = to_boundary(old_addr, PMD_SIZE);
        if (extent > old_end - old_addr)
            extent = old_end - old_addr;
        if (extent > to_boundary(new_addr, PMD_SIZE))
            extent = to_boundary(new_addr, PMD_SIZE);

        pmd_t *old_pmd = get_old_pmd(mm, old_addr);
        if (old_pmd) {
            pmd_t *new_pmd = alloc_new_pmd(mm, new_addr);
            if (!new_pmd || pte_alloc(mm, new_pmd))
                break;
            move_ptes(vma, old_pmd, old_addr, old_addr + extent, new_pmd, new_addr, need_rmap_locks);
        }
        old_addr += extent;
        new_addr += extent;
        moved += extent;
    }
    mmu_notifier_invalidate_range_end(&range);
    return moved;
}

// ---- the mremap system call -------------------------------------------------------------

// The area [addr, addr + old_len) lies in, checked for a resize to new_len:
// the area or an error value.
static vm_area_struct *vma_to_resize(unsigned long addr, unsigned long old_len, unsigned long new_len,
                                     unsigned long flags) __no_thread_safety_analysis // mmap lock held for writing
{
    mm_struct *mm = current->mm;
    vm_area_struct *vma = vma_lookup(mm, addr);
    if (!vma)
        return (vm_area_struct *)ERR_PTR(-EFAULT);
    // a zero old length asks for a second mapping of the same pages, which
    // only a shared area has
    if (!old_len && !(vma->vm_flags & (VM_SHARED | VM_MAYSHARE))) {
        pr_warn_once("%s (%d): attempted to duplicate a private mapping with mremap.  This is not supported.\n",
                     current->comm, current->pid);
        return (vm_area_struct *)ERR_PTR(-EINVAL);
    }
    if ((flags & MREMAP_DONTUNMAP) && (vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP)))
        return (vm_area_struct *)ERR_PTR(-EINVAL);
    if (old_len > vma->vm_end - addr)
        return (vm_area_struct *)ERR_PTR(-EFAULT);
    if (new_len == old_len)
        return vma;
    unsigned long pgoff = vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT);
    if (pgoff + (new_len >> PAGE_SHIFT) < pgoff)
        return (vm_area_struct *)ERR_PTR(-EINVAL);
    if (vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP))
        return (vm_area_struct *)ERR_PTR(-EFAULT);
    if (mlock_future_check(mm, vma->vm_flags, new_len - old_len))
        return (vm_area_struct *)ERR_PTR(-EAGAIN);
    if (!may_expand_vm(mm, vma->vm_flags, (new_len - old_len) >> PAGE_SHIFT))
        return (vm_area_struct *)ERR_PTR(-ENOMEM);
    return vma;
}

vm_area_struct *copy_vma(vm_area_struct **vmap, unsigned long addr, unsigned long len, unsigned long pgoff,
                         bool *need_rmap_locks) __no_thread_safety_analysis // the caller holds the mmap lock for writing
{
    vm_area_struct *vma = *vmap;
    unsigned long vma_start = vma->vm_start;
    mm_struct *mm = vma->vm_mm;
    bool faulted_in_anon_vma = true;

    // an anonymous area without pages yet can take any offset: one that
    // matches the new place merges best
    if (vma_is_anonymous(vma) && !vma->anon_vma) {
        pgoff = addr >> PAGE_SHIFT;
        faulted_in_anon_vma = false;
    }
    vm_area_struct *prev = nullptr;
    vm_area_struct *next = find_vma_prev(mm, addr, &prev);
    if (next && next->vm_start < addr + len)
        return nullptr;
    vm_area_struct *new_vma = vma_merge(mm, prev, addr, addr + len, vma->vm_flags, vma->anon_vma, vma->vm_file,
                                        pgoff, vma->vm_policy, vma->vm_userfaultfd_ctx);
    if (new_vma) {
        // the source itself was absorbed: only possible for an area that
        // had no pages (a faulted-in one keeps its own offsets)
        if (vma_start >= new_vma->vm_start && vma_start < new_vma->vm_end) {
            WARN_ON_ONCE(faulted_in_anon_vma);
            *vmap = vma = new_vma;
        }
        *need_rmap_locks = new_vma->vm_pgoff <= vma->vm_pgoff;
        return new_vma;
    }

    new_vma = vm_area_dup(vma);
    if (!new_vma)
        return nullptr;
    new_vma->vm_start = addr;
    new_vma->vm_end = addr + len;
    new_vma->vm_pgoff = pgoff;
    // FIXME: duplicate the NUMA policy once policies exist
    if (anon_vma_clone(new_vma, vma))
        goto out_free;
    if (new_vma->vm_file)
        get_file(new_vma->vm_file);
    if (new_vma->vm_ops && new_vma->vm_ops->open)
        new_vma->vm_ops->open(new_vma);
    if (vma_link(mm, new_vma))
        goto out_unlink;
    *need_rmap_locks = false;
    return new_vma;

out_unlink:
    if (new_vma->vm_ops && new_vma->vm_ops->close)
        new_vma->vm_ops->close(new_vma);
    if (new_vma->vm_file)
        fput(new_vma->vm_file);
    unlink_anon_vmas(new_vma);
out_free:
    vm_area_free(new_vma);
    return nullptr;
}

// Moves [old_addr, old_addr + old_len) of vma to new_addr as a range of
// new_len; the new address or an error. On a failed move the entries go
// back and the new range is what gets unmapped.
static unsigned long move_vma(vm_area_struct *vma, unsigned long old_addr, unsigned long old_len,
                              unsigned long new_len, unsigned long new_addr, bool *locked, unsigned long flags)
    __no_thread_safety_analysis // mmap lock held for writing by the caller
{
    mm_struct *mm = vma->vm_mm;
    unsigned long vm_flags = vma->vm_flags;
    unsigned long to_account = (flags & MREMAP_DONTUNMAP) ? new_len : new_len - old_len;
    int err = 0;

    // both the old and the new range may split areas in three
    if (mm->map_count >= sysctl_max_map_count - 3)
        return (unsigned long)-ENOMEM;
    if (vma->vm_ops && vma->vm_ops->may_split) {
        if (vma->vm_start != old_addr)
            err = vma->vm_ops->may_split(vma, old_addr);
        if (!err && vma->vm_end != old_addr + old_len)
            err = vma->vm_ops->may_split(vma, old_addr + old_len);
        if (err)
            return (unsigned long)(long)err;
    }
    // FIXME: break same-page-merged pages of the old range once page
    // merging exists
    if ((vm_flags & VM_ACCOUNT) && security_vm_enough_memory_mm(mm, (long)(to_account >> PAGE_SHIFT)))
        return (unsigned long)-ENOMEM;

    unsigned long new_pgoff = vma->vm_pgoff + ((old_addr - vma->vm_start) >> PAGE_SHIFT);
    bool need_rmap_locks = false;
    vm_area_struct *new_vma = copy_vma(&vma, new_addr, new_len, new_pgoff, &need_rmap_locks);
    if (!new_vma) {
        if (vm_flags & VM_ACCOUNT)
            vm_unacct_memory((long)(to_account >> PAGE_SHIFT));
        return (unsigned long)-ENOMEM;
    }

    unsigned long moved_len = move_page_tables(vma, old_addr, new_vma, new_addr, old_len, need_rmap_locks);
    if (moved_len < old_len)
        err = -ENOMEM;
    else if (vma->vm_ops && vma->vm_ops->mremap)
        err = vma->vm_ops->mremap(new_vma);
    unsigned long result = new_addr;
    if (err) {
        // put the entries back and unmap the new range instead
        (void)move_page_tables(new_vma, new_addr, vma, old_addr, moved_len, true);
        vma = new_vma;
        old_len = new_len;
        old_addr = new_addr;
        result = (unsigned long)(long)err;
    }
    // FIXME: userfaultfd hears of the move once it exists; huge-page areas
    // (none exist yet) clear their reservation map here

    // the unmap below must not return the charge made when the area was
    // created: the pages live on in the new area
    unsigned long excess = 0;
    bool split = false;
    if ((vm_flags & VM_ACCOUNT) && !(flags & MREMAP_DONTUNMAP)) {
        vma->vm_flags &= ~VM_ACCOUNT;
        excess = vma->vm_end - vma->vm_start - old_len;
        if (old_addr > vma->vm_start && old_addr + old_len < vma->vm_end)
            split = true;
    }
    unsigned long hiwater_vm = mm->hiwater_vm;
    vm_stat_account(mm, vma->vm_flags, (long)(new_len >> PAGE_SHIFT));

    if (!err && (flags & MREMAP_DONTUNMAP)) {
        // the old range stays mapped and empty, and no longer locked
        vma->vm_flags &= ~VM_LOCKED_MASK;
        if (new_vma != vma && vma->vm_start == old_addr && vma->vm_end == old_addr + old_len)
            unlink_anon_vmas(vma);
        return new_addr;
    }

    if (do_munmap(mm, old_addr, old_len, nullptr) < 0) {
        // no memory to split: both ranges stay; give back the concealed charge
        if (vm_flags & VM_ACCOUNT)
            vm_acct_memory((long)(old_len >> PAGE_SHIFT));
        excess = 0;
    }
    if (vm_flags & VM_LOCKED) {
        mm->locked_vm += new_len >> PAGE_SHIFT;
        *locked = true;
    }
    mm->hiwater_vm = hiwater_vm;
    // what remains of the old area keeps its charge
    if (excess) {
        vma->vm_flags |= VM_ACCOUNT;
        if (split) {
            vm_area_struct *next = vma_next_area(vma);
            if (next)
                next->vm_flags |= VM_ACCOUNT;
        }
    }
    return result;
}

// The move-to path: MREMAP_FIXED or MREMAP_DONTUNMAP.
static unsigned long mremap_to(unsigned long addr, unsigned long old_len, unsigned long new_addr,
                               unsigned long new_len, bool *locked, unsigned long flags)
    __no_thread_safety_analysis // mmap lock held for writing by the caller
{
    mm_struct *mm = current->mm;
    if (new_addr & ~PAGE_MASK)
        return (unsigned long)-EINVAL;
    unsigned long task_size = mm_task_size(mm);
    if (new_len > task_size || new_addr > task_size - new_len)
        return (unsigned long)-EINVAL;
    // overlapping old and new ranges
    if (addr + old_len > new_addr && new_addr + new_len > addr)
        return (unsigned long)-EINVAL;
    // both ranges may split areas in three before anything is unmapped
    if (mm->map_count + 2 >= sysctl_max_map_count - 3)
        return (unsigned long)-ENOMEM;
    int ret;
    if (flags & MREMAP_FIXED) {
        ret = do_munmap(mm, new_addr, new_len, nullptr);
        if (ret)
            return (unsigned long)(long)ret;
    }
    if (old_len > new_len) {
        ret = do_munmap(mm, addr + new_len, old_len - new_len, nullptr);
        if (ret)
            return (unsigned long)(long)ret;
        old_len = new_len;
    }
    vm_area_struct *vma = vma_to_resize(addr, old_len, new_len, flags);
    if (IS_ERR(vma))
        return (unsigned long)PTR_ERR(vma);
    if ((flags & MREMAP_DONTUNMAP) && !may_expand_vm(mm, vma->vm_flags, old_len >> PAGE_SHIFT))
        return (unsigned long)-ENOMEM;
    unsigned long map_flags = (flags & MREMAP_FIXED) ? MAP_FIXED : 0;
    if (vma->vm_flags & VM_MAYSHARE)
        map_flags |= MAP_SHARED;
    unsigned long r = get_unmapped_area(vma->vm_file, new_addr, new_len,
                                        vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT), map_flags);
    if (IS_ERR_VALUE(r))
        return r;
    if (!(flags & MREMAP_FIXED))
        new_addr = r;
    return move_vma(vma, addr, old_len, new_len, new_addr, locked, flags);
}

// Whether vma can grow by delta bytes where it is.
static bool vma_expandable(vm_area_struct *vma, unsigned long delta) __no_thread_safety_analysis
{
    unsigned long end = vma->vm_end + delta;
    if (end < vma->vm_end)
        return false;
    if (find_vma_intersection(vma->vm_mm, vma->vm_end, end))
        return false;
    if (get_unmapped_area(nullptr, vma->vm_start, end - vma->vm_start, 0, MAP_FIXED) & ~PAGE_MASK)
        return false;
    return true;
}

SYSCALL_DEFINE5(mremap, unsigned long, addr, unsigned long, old_len, unsigned long, new_len, unsigned long, flags,
                unsigned long, new_addr)
    __no_thread_safety_analysis // a shrinking unmap may downgrade the lock it releases
{
    mm_struct *mm = current->mm;
    bool locked = false;
    bool downgraded = false;
    unsigned long ret;
    vm_area_struct *vma;

    addr = gup_untag(addr);
    if (flags & ~(MREMAP_FIXED | MREMAP_MAYMOVE | MREMAP_DONTUNMAP))
        return -EINVAL;
    if ((flags & MREMAP_FIXED) && !(flags & MREMAP_MAYMOVE))
        return -EINVAL;
    // the lengths are compared before rounding
    if ((flags & MREMAP_DONTUNMAP) && (!(flags & MREMAP_MAYMOVE) || old_len != new_len))
        return -EINVAL;
    if (addr & ~PAGE_MASK)
        return -EINVAL;
    old_len = PAGE_ALIGN(old_len);
    new_len = PAGE_ALIGN(new_len);
    if (!new_len)
        return -EINVAL;

    if (mmap_write_lock_killable(mm))
        return -EINTR;
    vma = vma_lookup(mm, addr);
    if (!vma) {
        ret = (unsigned long)-EFAULT;
        goto out;
    }
    // FIXME: huge-page areas round both lengths to their page size once
    // huge-page files exist; none can be mapped yet

    if (flags & (MREMAP_FIXED | MREMAP_DONTUNMAP)) {
        ret = mremap_to(addr, old_len, new_addr, new_len, &locked, flags);
        goto out;
    }

    // shrinking (or the same size): unmap the tail, the lock may go to read
    if (old_len >= new_len) {
        MA_STATE(mas, &mm->mm_mt, addr + new_len, addr + new_len);
        int r = do_mas_munmap(&mas, mm, addr + new_len, old_len - new_len, nullptr, true);
        if (r == 1)
            downgraded = true;
        else if (r < 0 && old_len != new_len) {
            ret = (unsigned long)(long)r;
            goto out;
        }
        ret = addr;
        goto out;
    }

    vma = vma_to_resize(addr, old_len, new_len, flags);
    if (IS_ERR(vma)) {
        ret = (unsigned long)PTR_ERR(vma);
        goto out;
    }
    // growing in place: the range ends where the area ends and the space
    // after it is free
    if (old_len == vma->vm_end - addr && vma_expandable(vma, new_len - old_len)) {
        long pages = (long)((new_len - old_len) >> PAGE_SHIFT);
        if ((vma->vm_flags & VM_ACCOUNT) && security_vm_enough_memory_mm(mm, pages)) {
            ret = (unsigned long)-ENOMEM;
            goto out;
        }
        int err;
        if (!vma->vm_ops || !vma->vm_ops->close) {
            unsigned long ext_pgoff = vma->vm_pgoff + ((addr + old_len - vma->vm_start) >> PAGE_SHIFT);
            vm_area_struct *merged = vma_merge(mm, vma, addr + old_len, addr + new_len, vma->vm_flags,
                                               vma->anon_vma, vma->vm_file, ext_pgoff, vma->vm_policy,
                                               vma->vm_userfaultfd_ctx);
            if (merged)
                vma = merged;
            err = merged ? 0 : -ENOMEM;
        } else {
            err = __vma_adjust(vma, vma->vm_start, addr + new_len, vma->vm_pgoff, nullptr, nullptr);
        }
        if (err) {
            if (vma->vm_flags & VM_ACCOUNT)
                vm_unacct_memory(pages);
            ret = (unsigned long)-ENOMEM;
            goto out;
        }
        vm_stat_account(mm, vma->vm_flags, pages);
        if (vma->vm_flags & VM_LOCKED) {
            mm->locked_vm += (unsigned long)pages;
            locked = true;
        }
        ret = addr;
        goto out;
    }

    ret = (unsigned long)-ENOMEM;
    if (flags & MREMAP_MAYMOVE) {
        unsigned long map_flags = (vma->vm_flags & VM_MAYSHARE) ? MAP_SHARED : 0;
        new_addr = get_unmapped_area(vma->vm_file, 0, new_len,
                                     vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT), map_flags);
        if (IS_ERR_VALUE(new_addr)) {
            ret = new_addr;
            goto out;
        }
        ret = move_vma(vma, addr, old_len, new_len, new_addr, &locked, flags);
    }
out:
    if (ret & ~PAGE_MASK)
        locked = false;
    if (downgraded)
        mmap_read_unlock(mm);
    else
        mmap_write_unlock(mm);
    // a locked area that grew has its new part faulted in now
    if (locked && new_len > old_len)
        (void)__mm_populate(ret + old_len, new_len - old_len, 1); // errors ignored: the mapping stands
    // FIXME: complete the userfaultfd lists once userfaultfd exists
    return (long)ret;
}
