// madvise: how a process will use a range of its memory. Flag advices (read
// order, fork and dump exclusion, merging and huge-page wishes) change the
// area flags under the mmap lock held for writing; page advices (discard,
// prefault, read-ahead, hole punching) work under the read lock, and a
// handler that must drop it re-validates the area before going on.
#include <ovrel/capability.h>
#include <ovrel/err.h>
#include <ovrel/fadvise.h>
#include <ovrel/file.h>
#include <ovrel/file_attr.h>
#include <ovrel/fs.h>
#include <ovrel/mm.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/mount.h>
#include <ovrel/pidfd.h>
#include <ovrel/printk.h>
#include <ovrel/ptrace.h>
#include <ovrel/slab.h>
#include <ovrel/uio.h>
#include <ovrel/sched.h>
#include <ovrel/sched/task.h>
#include <ovrel/syscalls.h>
#include "gup_internal.h"
#include "vma_internal.h"

#define MADV_NORMAL 0
#define MADV_RANDOM 1
#define MADV_SEQUENTIAL 2
#define MADV_WILLNEED 3
#define MADV_DONTNEED 4
#define MADV_FREE 8
#define MADV_REMOVE 9
#define MADV_DONTFORK 10
#define MADV_DOFORK 11
#define MADV_MERGEABLE 12
#define MADV_UNMERGEABLE 13
#define MADV_HUGEPAGE 14
#define MADV_NOHUGEPAGE 15
#define MADV_DONTDUMP 16
#define MADV_DODUMP 17
#define MADV_WIPEONFORK 18
#define MADV_KEEPONFORK 19
#define MADV_COLD 20
#define MADV_PAGEOUT 21
#define MADV_POPULATE_READ 22
#define MADV_POPULATE_WRITE 23
#define MADV_DONTNEED_LOCKED 24
#define MADV_COLLAPSE 25
#define MADV_HWPOISON 100
#define MADV_SOFT_OFFLINE 101

static bool madvise_behavior_valid(int behavior)
{
    switch (behavior) {
    case MADV_NORMAL ... MADV_DONTNEED:
    case MADV_FREE ... MADV_DONTNEED_LOCKED:
    case MADV_HWPOISON:
    case MADV_SOFT_OFFLINE:
        return true;
    // FIXME: MADV_COLLAPSE is valid once transparent huge pages exist
    default:
        return false;
    }
}

// Advices that change area flags take the mmap lock for writing.
static bool madvise_need_mmap_write(int behavior)
{
    switch (behavior) {
    case MADV_WILLNEED:
    case MADV_DONTNEED:
    case MADV_DONTNEED_LOCKED:
    case MADV_FREE:
    case MADV_REMOVE:
    case MADV_COLD:
    case MADV_PAGEOUT:
    case MADV_POPULATE_READ:
    case MADV_POPULATE_WRITE:
    case MADV_COLLAPSE:
        return false;
    default:
        return true;
    }
}

// Gives [start, end) of vma the flags new_flags, merging or splitting.
static int madvise_update_vma(vm_area_struct *vma, vm_area_struct **prev, unsigned long start,
                              unsigned long end, unsigned long new_flags)
    __no_thread_safety_analysis // mmap lock held for writing
{
    if (new_flags == vma->vm_flags) {
        *prev = vma;
        return 0;
    }
    vma = vma_modify_flags(*prev, vma, start, end, new_flags);
    if (IS_ERR(vma))
        return (int)PTR_ERR(vma);
    *prev = vma;
    WRITE_ONCE(vma->vm_flags, new_flags);
    return 0;
}

// Whether the don't-need advices may discard the pages of vma.
static bool madvise_dontneed_free_valid_vma(vm_area_struct *vma, int behavior)
{
    if (vma->vm_flags & VM_HUGETLB)
        return behavior == MADV_DONTNEED || behavior == MADV_DONTNEED_LOCKED; // FIXME: huge-page alignment
    if (vma->vm_flags & VM_PFNMAP)
        return false;
    if ((vma->vm_flags & VM_LOCKED) && behavior != MADV_DONTNEED_LOCKED)
        return false;
    return true;
}

static int madvise_dontneed_free(vm_area_struct *vma, vm_area_struct **prev, unsigned long start,
                                 unsigned long end, int behavior)
{
    *prev = vma;
    if (!madvise_dontneed_free_valid_vma(vma, behavior))
        return -EINVAL;
    if (start == end)
        return 0;
    // FIXME: userfaultfd hears of the removal once it exists
    if (behavior == MADV_FREE) {
        // lazily freeable pages stay mapped until reclaim takes them; a write
        // before that keeps them
        if (!vma_is_anonymous(vma))
            return -EINVAL;
        // FIXME: mark the pages lazily freeable once reclaim's LRU lists
        // exist; until then nothing reclaims them and they simply stay
        return 0;
    }
    zap_page_range_single(vma, start, end - start, nullptr);
    return 0;
}

// Punches a hole in the backing file of a shared writable area.
static int madvise_remove(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end)
    __no_thread_safety_analysis // drops and retakes the caller's read lock
{
    *prev = nullptr; // the lock is dropped: the caller looks the area up again
    if (vma->vm_flags & VM_LOCKED)
        return -EINVAL;
    file *f = vma->vm_file;
    if (!f || !f->f_mapping || !f->f_mapping->host)
        return -EINVAL;
    if ((vma->vm_flags & (VM_SHARED | VM_WRITE)) != (VM_SHARED | VM_WRITE))
        return -EACCES;
    loff_t offset = (loff_t)((start - vma->vm_start) + (vma->vm_pgoff << PAGE_SHIFT));
    mm_struct *mm = vma->vm_mm;
    get_file(f);
    mmap_read_unlock(mm);
    int error = vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, (loff_t)(end - start));
    fput(f);
    mmap_read_lock(mm);
    return error;
}

// Faults [start, end) in for reading or writing; the lock may be dropped.
static long madvise_populate(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end,
                             int behavior) __no_thread_safety_analysis // may drop and retake the read lock
{
    const bool write = behavior == MADV_POPULATE_WRITE;
    mm_struct *mm = vma->vm_mm;
    int locked = 1;
    *prev = vma;
    while (start < end) {
        if (!vma || start >= vma->vm_end) {
            vma = vma_lookup(mm, start);
            if (!vma)
                return -ENOMEM;
        }
        unsigned long tmp_end = end < vma->vm_end ? end : vma->vm_end;
        long pages = faultin_vma_page_range(vma, start, tmp_end, write, &locked);
        if (!locked) {
            mmap_read_lock(mm);
            locked = 1;
            *prev = nullptr;
            vma = nullptr;
        }
        if (pages < 0) {
            switch (pages) {
            case -EINTR:
            case -EINVAL:
            case -EFAULT:
            case -EHWPOISON:
                return pages;
            case -ENOMEM:
                return -ENOMEM;
            default:
                pr_warn_once("%s: unhandled return value: %ld\n", "madvise_populate", pages);
                return -ENOMEM;
            }
        }
        start += (unsigned long)pages * PAGE_SIZE;
    }
    return 0;
}

static int madvise_vma_behavior(vm_area_struct *vma, vm_area_struct **prev, unsigned long start,
                                unsigned long end, int behavior)
{
    unsigned long new_flags = vma->vm_flags;
    switch (behavior) {
    case MADV_REMOVE:
        return madvise_remove(vma, prev, start, end);
    case MADV_WILLNEED:
        *prev = vma;
        // FIXME: swap-in of anonymous pages once swap exists
        if (vma->vm_file) {
            // the file's pages of the range are read ahead; errors are not reported
            loff_t offset = (loff_t)(start - vma->vm_start) + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
            (void)vfs_fadvise(vma->vm_file, offset, (loff_t)(end - start), POSIX_FADV_WILLNEED);
        }
        return 0;
    case MADV_COLD:
    case MADV_PAGEOUT:
        *prev = vma;
        if (vma->vm_flags & (VM_LOCKED | VM_HUGETLB | VM_PFNMAP))
            return -EINVAL;
        // FIXME: aging and paging out come with reclaim's LRU lists
        return 0;
    case MADV_FREE:
    case MADV_DONTNEED:
    case MADV_DONTNEED_LOCKED:
        return madvise_dontneed_free(vma, prev, start, end, behavior);
    case MADV_POPULATE_READ:
    case MADV_POPULATE_WRITE:
        return (int)madvise_populate(vma, prev, start, end, behavior);
    case MADV_NORMAL:
        new_flags &= ~(VM_RAND_READ | VM_SEQ_READ);
        break;
    case MADV_SEQUENTIAL:
        new_flags = (new_flags & ~VM_RAND_READ) | VM_SEQ_READ;
        break;
    case MADV_RANDOM:
        new_flags = (new_flags & ~VM_SEQ_READ) | VM_RAND_READ;
        break;
    case MADV_DONTFORK:
        new_flags |= VM_DONTCOPY;
        break;
    case MADV_DOFORK:
        if (vma->vm_flags & VM_IO)
            return -EINVAL;
        new_flags &= ~VM_DONTCOPY;
        break;
    case MADV_WIPEONFORK:
        // only private anonymous memory can be wiped
        if (vma->vm_file || (vma->vm_flags & VM_SHARED))
            return -EINVAL;
        new_flags |= VM_WIPEONFORK;
        break;
    case MADV_KEEPONFORK:
        new_flags &= ~VM_WIPEONFORK;
        break;
    case MADV_DONTDUMP:
        new_flags |= VM_DONTDUMP;
        break;
    case MADV_DODUMP:
        if (!(vma->vm_flags & VM_HUGETLB) && (new_flags & VM_SPECIAL))
            return -EINVAL;
        new_flags &= ~VM_DONTDUMP;
        break;
    // FIXME: same-page merging and transparent huge pages decide these
    // flags once they exist; the wish is recorded in the area until then
    case MADV_MERGEABLE:
        new_flags |= VM_MERGEABLE;
        break;
    case MADV_UNMERGEABLE:
        new_flags &= ~VM_MERGEABLE;
        break;
    case MADV_HUGEPAGE:
        new_flags = (new_flags & ~VM_NOHUGEPAGE) | VM_HUGEPAGE;
        break;
    case MADV_NOHUGEPAGE:
        new_flags = (new_flags & ~VM_HUGEPAGE) | VM_NOHUGEPAGE;
        break;
    }
    int error = madvise_update_vma(vma, prev, start, end, new_flags);
    // running out of memory while changing flags is a resource shortage
    return error == -ENOMEM ? -EAGAIN : error;
}

// Memory-error injection is for administrators only.
static int madvise_inject_error(int behavior, unsigned long start, unsigned long end)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    // FIXME: memory-failure handling and soft offlining come with the
    // memory-error subsystem; nothing can be injected until then
    return -EINVAL;
}

int do_madvise(mm_struct *mm, unsigned long start, size_t len_in, int behavior)
    __no_thread_safety_analysis // read or write hold chosen at run time
{
    if (!madvise_behavior_valid(behavior))
        return -EINVAL;
    start = gup_untag(start);
    if (start & ~PAGE_MASK)
        return -EINVAL;
    size_t len = PAGE_ALIGN(len_in);
    if (len_in && !len)
        return -EINVAL;
    unsigned long end = start + len;
    if (end < start)
        return -EINVAL;
    if (end == start)
        return 0;
    if (behavior == MADV_HWPOISON || behavior == MADV_SOFT_OFFLINE)
        return madvise_inject_error(behavior, start, start + len_in);

    const bool write = madvise_need_mmap_write(behavior);
    if (write) {
        if (mmap_write_lock_killable(mm))
            return -EINTR;
    } else {
        mmap_read_lock(mm);
    }
    // FIXME: plug block I/O around the handlers once the block layer exists
    int unmapped_error = 0, error = 0;
    vm_area_struct *prev = nullptr;
    vm_area_struct *vma = find_vma_prev(mm, start, &prev);
    if (vma && start > vma->vm_start)
        prev = vma;
    for (;;) {
        if (!vma) {
            error = -ENOMEM;
            break;
        }
        // a hole: remember it, go on with the next area
        if (start < vma->vm_start) {
            unmapped_error = -ENOMEM;
            start = vma->vm_start;
            if (start >= end)
                break;
        }
        unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
        error = madvise_vma_behavior(vma, &prev, start, tmp, behavior);
        if (error)
            break;
        if (prev && start < prev->vm_end)
            start = prev->vm_end;
        if (start < tmp)
            start = tmp;
        if (start >= end)
            break;
        if (prev)
            vma = find_vma(mm, prev->vm_end);
        else // the handler dropped the lock
            vma = find_vma(mm, start);
    }
    if (write)
        mmap_write_unlock(mm);
    else
        mmap_read_unlock(mm);
    return error ? error : unmapped_error;
}

SYSCALL_DEFINE3(madvise, unsigned long, start, size_t, len_in, int, behavior)
{
    return do_madvise(current->mm, start, len_in, behavior);
}

// Advice another process may be given: only what changes no mapping.
static bool process_madvise_behavior_valid(int behavior)
{
    return behavior == MADV_COLD || behavior == MADV_PAGEOUT || behavior == MADV_WILLNEED ||
           behavior == MADV_COLLAPSE;
}

SYSCALL_DEFINE5(process_madvise, int, pidfd, const iovec __user *, vec, size_t, vlen, int, behavior,
                unsigned int, flags)
{
    if (flags != 0)
        return -EINVAL;
    iovec iovstack[UIO_FASTIOV];
    iovec *iov = iovec_from_user(vec, vlen, UIO_FASTIOV, iovstack, in_compat_syscall());
    if (IS_ERR(iov))
        return PTR_ERR(iov);
    long ret;
    unsigned int f_flags;
    task_struct *task = pidfd_get_task(pidfd, &f_flags);
    if (IS_ERR(task)) {
        ret = PTR_ERR(task);
        goto free_iov;
    }
    if (!process_madvise_behavior_valid(behavior)) {
        ret = -EINVAL;
        goto release_task;
    }
    {
        // the caller must be allowed to read the target's memory as a tracer
        mm_struct *mm = mm_access(task, PTRACE_MODE_READ_FSCREDS);
        if (IS_ERR_OR_NULL(mm)) {
            ret = IS_ERR(mm) ? PTR_ERR(mm) : -ESRCH;
            goto release_task;
        }
        // the advice changes how another process's memory is kept
        if (!capable(CAP_SYS_NICE)) {
            ret = -EPERM;
            mmput(mm);
            goto release_task;
        }
        size_t done = 0;
        ret = 0;
        for (size_t i = 0; i < vlen; i++) {
            int r = do_madvise(mm, (unsigned long)iov[i].iov_base, iov[i].iov_len, behavior);
            if (r) {
                ret = r;
                break;
            }
            done += iov[i].iov_len;
        }
        if (done)
            ret = (long)done;
        mmput(mm);
    }
release_task:
    put_task_struct(task);
free_iov:
    if (iov != iovstack)
        kfree(iov);
    return ret;
}
