// msync: flushing the dirty pages of shared file mappings in a range back to
// their files. Page-cache write-back keeps shared mappings coherent with
// their files, so only MS_SYNC does work (write the file range and wait);
// MS_ASYNC only validates the range and MS_INVALIDATE only checks that it is
// not locked.
//
// The mmap lock is held for reading except while a file range is flushed,
// which may sleep long; the areas are looked up again afterwards.
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/mm.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/sched.h>
#include <ovrel/syscalls.h>
#include "gup_internal.h"

#define MS_ASYNC 0x1
#define MS_INVALIDATE 0x2
#define MS_SYNC 0x4

SYSCALL_DEFINE3(msync, unsigned long, start, size_t, len, int, flags)
    __no_thread_safety_analysis // the lock is dropped around each flush
{
    mm_struct *mm = current->mm;
    start = gup_untag(start);
    if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC))
        return -EINVAL;
    if (start & ~PAGE_MASK)
        return -EINVAL;
    if ((flags & MS_ASYNC) && (flags & MS_SYNC))
        return -EINVAL;
    len = (len + ~PAGE_MASK) & PAGE_MASK;
    unsigned long end = start + len;
    if (end < start)
        return -ENOMEM;
    if (end == start)
        return 0;

    int error = 0, unmapped_error = 0;
    bool locked = true;
    mmap_read_lock(mm);
    vm_area_struct *vma = find_vma(mm, start);
    for (;;) {
        error = -ENOMEM;
        if (!vma)
            break;
        // a hole: MS_ASYNC alone stops, the others go on and report it
        if (start < vma->vm_start) {
            if (flags == MS_ASYNC)
                break;
            start = vma->vm_start;
            if (start >= end)
                break;
            unmapped_error = -ENOMEM;
        }
        error = -EBUSY;
        if ((flags & MS_INVALIDATE) && (vma->vm_flags & VM_LOCKED))
            break;
        file *filp = vma->vm_file;
        loff_t fstart = (loff_t)((start - vma->vm_start) + (vma->vm_pgoff << PAGE_SHIFT));
        loff_t fend = fstart + (loff_t)((end < vma->vm_end ? end : vma->vm_end) - start) - 1;
        start = vma->vm_end;
        if ((flags & MS_SYNC) && filp && (vma->vm_flags & VM_SHARED)) {
            get_file(filp);
            mmap_read_unlock(mm);
            locked = false;
            error = vfs_fsync_range(filp, fstart, fend, 1);
            fput(filp);
            if (error || start >= end)
                break;
            mmap_read_lock(mm);
            locked = true;
            vma = find_vma(mm, start);
        } else {
            error = 0;
            if (start >= end)
                break;
            vma = find_vma(mm, vma->vm_end);
        }
    }
    if (locked)
        mmap_read_unlock(mm);
    return error ? error : unmapped_error;
}
