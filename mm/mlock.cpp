// Locking memory: mlock, mlock2, munlock, mlockall and munlockall mark areas
// VM_LOCKED (optionally VM_LOCKONFAULT), account the locked pages in
// locked_vm against RLIMIT_MEMLOCK and fault the locked range in.
//
// Areas change under the mmap lock held for writing; faulting in happens
// after it is dropped (__mm_populate takes it for reading).
// FIXME: the per-page side (the mlocked page flag, the unevictable LRU list
// and its per-CPU batches) comes with reclaim's LRU lists; until then a page
// of a locked area is kept simply because nothing reclaims anonymous or
// page-cache memory.
#include "vma_internal.h"
#include <ovrel/capability.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/syscalls.h>
#include "gup_internal.h"

#define MLOCK_ONFAULT 0x1
#define MCL_CURRENT 0x1
#define MCL_FUTURE 0x2
#define MCL_ONFAULT 0x4

bool can_do_mlock(void)
{
    if (vma_rlimit(RLIMIT_MEMLOCK) != 0)
        return true;
    return capable(CAP_IPC_LOCK);
}

// Gives [start, end) of vma the lock flags of newflags, splitting or merging
// areas; *prev ends as the area holding the range.
static int mlock_fixup(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end,
                       unsigned long newflags) __no_thread_safety_analysis // mmap lock held for writing
{
    mm_struct *mm = vma->vm_mm;
    unsigned long oldflags = vma->vm_flags;
    // special and huge-page areas are never counted or marked
    if (newflags == oldflags || (oldflags & VM_SPECIAL) || (oldflags & VM_HUGETLB)) {
        *prev = vma;
        return 0;
    }
    unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
    vm_area_struct *merged = vma_merge(mm, *prev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff,
                                       vma->vm_policy, vma->vm_userfaultfd_ctx);
    if (merged) {
        vma = merged;
    } else {
        int ret;
        if (start != vma->vm_start) {
            ret = split_vma(mm, vma, start, 1);
            if (ret)
                return ret;
        }
        if (end != vma->vm_end) {
            ret = split_vma(mm, vma, end, 0);
            if (ret)
                return ret;
        }
    }
    long nr_pages = (long)((end - start) >> PAGE_SHIFT);
    if (newflags & VM_LOCKED) {
        // locking an already locked piece again must not count it twice
        if (!(oldflags & VM_LOCKED))
            mm->locked_vm += (unsigned long)nr_pages;
    } else {
        mm->locked_vm -= (unsigned long)nr_pages;
    }
    WRITE_ONCE(vma->vm_flags, newflags);
    *prev = vma;
    return 0;
}

// Applies the lock flags to every area of [start, start + len): -ENOMEM at a hole.
static int apply_vma_lock_flags(unsigned long start, size_t len, unsigned long flags)
    __no_thread_safety_analysis // mmap lock held for writing
{
    mm_struct *mm = current->mm;
    unsigned long end = start + len;
    if (end < start)
        return -EINVAL;
    if (end == start)
        return 0;
    vm_area_struct *prev = nullptr;
    vm_area_struct *vma = find_vma_prev(mm, start, &prev);
    if (!vma || vma->vm_start > start)
        return -ENOMEM;
    if (start > vma->vm_start)
        prev = vma;
    unsigned long nstart = start;
    for (;;) {
        unsigned long newflags = (vma->vm_flags & ~VM_LOCKED_MASK) | flags;
        unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
        int error = mlock_fixup(vma, &prev, nstart, tmp, newflags);
        if (error)
            return error;
        nstart = prev->vm_end > tmp ? prev->vm_end : tmp;
        if (nstart >= end)
            return 0;
        vma = find_vma(mm, prev->vm_end);
        if (!vma || vma->vm_start != nstart)
            return -ENOMEM;
    }
}

// Pages of [start, start + len) that lie in areas already locked.
static unsigned long count_mm_mlocked_page_nr(mm_struct *mm, unsigned long start, size_t len)
    __no_thread_safety_analysis // mmap lock held
{
    unsigned long end = start + len < start ? ~0UL : start + len;
    unsigned long count = 0;
    VMA_ITERATOR(vmi, mm, start);
    vm_area_struct *vma;
    for_each_vma_range(vmi, vma, end) {
        if (vma->vm_flags & VM_LOCKED) {
            unsigned long s = vma->vm_start > start ? vma->vm_start : start;
            unsigned long e = vma->vm_end < end ? vma->vm_end : end;
            count += (e - s) >> PAGE_SHIFT;
        }
    }
    return count;
}

static int do_mlock(unsigned long start, size_t len, unsigned long flags)
{
    mm_struct *mm = current->mm;
    start = gup_untag(start);
    if (!can_do_mlock())
        return -EPERM;
    len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
    start &= PAGE_MASK;
    unsigned long lock_limit = vma_rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    unsigned long locked = (len >> PAGE_SHIFT) + mm->locked_vm;
    if (locked > lock_limit && !capable(CAP_IPC_LOCK))
        locked -= count_mm_mlocked_page_nr(mm, start, len);
    int error = -ENOMEM;
    if (locked <= lock_limit || capable(CAP_IPC_LOCK))
        error = apply_vma_lock_flags(start, len, flags);
    mmap_write_unlock(mm);
    if (error)
        return error;
    error = __mm_populate(start, len, 0);
    if (error == -EFAULT)
        return -ENOMEM;
    if (error == -ENOMEM)
        return -EAGAIN;
    return error;
}

SYSCALL_DEFINE2(mlock, unsigned long, start, size_t, len) { return do_mlock(start, len, VM_LOCKED); }

SYSCALL_DEFINE3(mlock2, unsigned long, start, size_t, len, int, flags)
{
    if (flags & ~MLOCK_ONFAULT)
        return -EINVAL;
    return do_mlock(start, len, VM_LOCKED | ((flags & MLOCK_ONFAULT) ? VM_LOCKONFAULT : 0));
}

SYSCALL_DEFINE2(munlock, unsigned long, start, size_t, len)
{
    mm_struct *mm = current->mm;
    start = gup_untag(start);
    len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
    start &= PAGE_MASK;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    int ret = apply_vma_lock_flags(start, len, 0);
    mmap_write_unlock(mm);
    return ret;
}

// Locks (to_add set) or unlocks every area and sets the flags new areas get.
static int apply_mlockall_flags(int flags) __no_thread_safety_analysis // mmap lock held for writing
{
    mm_struct *mm = current->mm;
    unsigned long to_add = 0;
    mm->def_flags &= VM_LOCKED_CLEAR_MASK;
    if (flags & MCL_FUTURE) {
        mm->def_flags |= VM_LOCKED;
        if (flags & MCL_ONFAULT)
            mm->def_flags |= VM_LOCKONFAULT;
        if (!(flags & MCL_CURRENT))
            return 0;
    }
    if (flags & MCL_CURRENT) {
        to_add |= VM_LOCKED;
        if (flags & MCL_ONFAULT)
            to_add |= VM_LOCKONFAULT;
    }
    VMA_ITERATOR(vmi, mm, 0);
    vm_area_struct *vma, *prev = nullptr;
    for_each_vma(vmi, vma) {
        unsigned long newflags = (vma->vm_flags & VM_LOCKED_CLEAR_MASK) | to_add;
        unsigned long start = vma->vm_start, end = vma->vm_end;
        (void)mlock_fixup(vma, &prev, start, end, newflags); // errors are ignored: lock what can be locked
        // the tree may have changed under the iterator
        vma_iter_init(&vmi, mm, end);
        cond_resched();
    }
    return 0;
}

SYSCALL_DEFINE1(mlockall, int, flags)
{
    mm_struct *mm = current->mm;
    if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT)) || flags == MCL_ONFAULT)
        return -EINVAL;
    if (!can_do_mlock())
        return -EPERM;
    unsigned long lock_limit = vma_rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    int ret = -ENOMEM;
    if (!(flags & MCL_CURRENT) || mm->total_vm <= lock_limit || capable(CAP_IPC_LOCK))
        ret = apply_mlockall_flags(flags);
    mmap_write_unlock(mm);
    if (!ret && (flags & MCL_CURRENT))
        (void)__mm_populate(0, mm_task_size(mm), 1); // errors are ignored by design
    return ret;
}

SYSCALL_DEFINE0(munlockall)
{
    mm_struct *mm = current->mm;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    int ret = apply_mlockall_flags(0);
    mmap_write_unlock(mm);
    return ret;
}
