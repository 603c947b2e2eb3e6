// process_vm_readv and process_vm_writev: copy between the caller's memory
// and another process's, described by two vectors, pinning the target's
// pages in batches and copying through the caller's iterator. The target's
// mmap lock is held only while pinning, so it may change its mappings
// between batches.
#include <ovrel/mm.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/uio.h>
#include <ovrel/pid.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/syscalls.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/minmax.h>
#include <ovrel/uaccess.h>

// Access a debugger attaching with the real credentials would need.
static constexpr unsigned int pvm_attach_mode = 0x02 | 0x08;
// Pages pinned at once, and those whose pointers live on the stack.
static constexpr unsigned long PVM_MAX_PP_ARRAY_COUNT = 16;
// A size in bytes, despite the name: it caps the heap array of page pointers, and dividing it by
// the pointer size gives the batch limit, 8192 / 8 = 1024 pages.
static constexpr unsigned long PVM_MAX_KMALLOC_PAGES = 8192;

// Copies up to `len` bytes from `offset` in each pinned page.
static int process_vm_rw_pages(page **pages, unsigned long offset, size_t len, iov_iter *iter, int vm_write)
{
    // The iterator advances as it copies, so its remaining count is the only record of progress;
    // the loop also ends once the local side is used up.
    while (len && iov_iter_count(iter)) {
        page *pg = *pages++;
        size_t copy = min(PAGE_SIZE - offset, len);
        size_t copied = vm_write ? copy_page_from_iter(pg, offset, copy, iter)
                                 : copy_page_to_iter(pg, offset, copy, iter);
        len -= copied;
        // A short copy is a fault only while local space remains; with the iterator empty it is
        // simply the end of the transfer.
        if (copied < copy && iov_iter_count(iter))
            return -EFAULT;
        // Only the first page of the run starts part-way in.
        offset = 0;
    }
    return 0;
}

// One remote entry.
static int process_vm_rw_single_vec(unsigned long addr, unsigned long len, iov_iter *iter, page **process_pages,
                                    mm_struct *mm, task_struct *task, int vm_write)
    __no_thread_safety_analysis // the pinning may leave the lock released
{
    unsigned long pa = addr & PAGE_MASK;
    unsigned long start_offset = addr - pa;
    unsigned long nr_pages;
    long pinned_pages;
    // The target's pages are pinned for writing only when data goes into them.
    unsigned int flags = vm_write ? GUP_WRITE : 0;
    unsigned long max_pages_per_loop = PVM_MAX_KMALLOC_PAGES / sizeof(page *);
    int rc = 0;

    if (len == 0)
        return 0;
    // Counts pages from first byte to last. With 4 KB pages, addr 0x1ff0 and len 0x20 end at
    // 0x200f, giving 2 - 1 + 1 = 2. A zero len would underflow here, hence the return above.
    nr_pages = (addr + len - 1) / PAGE_SIZE - addr / PAGE_SIZE + 1;
    while (!rc && nr_pages && iov_iter_count(iter)) {
        int pages = (int)min(nr_pages, max_pages_per_loop);
        int locked = 1;
        size_t bytes;

        mmap_read_lock(mm);
        pinned_pages = pin_user_pages_remote(mm, pa, (unsigned long)pages, flags, process_pages, nullptr, &locked);
        // The pinning clears `locked` when it has already dropped the lock; unlocking again would
        // unbalance it.
        if (locked)
            mmap_read_unlock(mm);
        if (pinned_pages <= 0)
            return -EFAULT;

        // Fewer pages may be pinned than asked, so progress follows the actual count. In the
        // example above, 2 * 4096 - 0xff0 = 4112 bytes are reachable, cut to the 32 wanted.
        bytes = (size_t)pinned_pages * PAGE_SIZE - start_offset;
        if (bytes > len)
            bytes = len;
        rc = process_vm_rw_pages(process_pages, start_offset, bytes, iter, vm_write);
        len -= bytes;
        start_offset = 0;
        nr_pages -= (unsigned long)pinned_pages;
        pa += (unsigned long)pinned_pages * PAGE_SIZE;
        // Runs even when the copy failed, since `rc` is tested only at the loop head; pages
        // written to are marked dirty as they are released.
        unpin_user_pages_dirty_lock(process_pages, (unsigned long)pinned_pages, vm_write);
    }
    return rc;
}

static ssize_t process_vm_rw_core(pid_t pid, iov_iter *iter, const iovec *rvec, unsigned long riovcnt,
                                  unsigned long flags, int vm_write)
{
    page *pp_stack[PVM_MAX_PP_ARRAY_COUNT];
    page **process_pages = pp_stack;
    ssize_t rc = 0;
    unsigned long nr_pages = 0;
    // Kept so that the bytes done can be worked out at the end from what the iterator has left.
    size_t total_len = iov_iter_count(iter);

    // the largest number of pages any single entry touches
    for (unsigned long i = 0; i < riovcnt; i++) {
        unsigned long iov_len = rvec[i].iov_len;
        if (iov_len > 0) {
            unsigned long base = (unsigned long)rvec[i].iov_base;
            // An upper bound: an entry ending on a page boundary counts one page extra (0x1000
            // bytes at 0x1000 give 2), so the array is never too small for a batch.
            unsigned long nr = (base + iov_len) / PAGE_SIZE - base / PAGE_SIZE + 1;
            nr_pages = max(nr_pages, nr);
        }
    }
    // With every remote entry empty the result is 0, before the pid is even looked up.
    if (nr_pages == 0)
        return 0;
    if (nr_pages > PVM_MAX_PP_ARRAY_COUNT) {
        process_pages = (page **)kmalloc(min(PVM_MAX_KMALLOC_PAGES, sizeof(page *) * nr_pages), GFP_KERNEL);
        if (!process_pages)
            return -ENOMEM;
    }

    task_struct *task = find_get_task_by_vpid(pid);
    if (!task) {
        rc = -ESRCH;
        goto free_proc_pages;
    }
    {
        mm_struct *mm = mm_access(task, pvm_attach_mode);
        if (!mm || IS_ERR(mm)) {
            rc = IS_ERR(mm) ? PTR_ERR(mm) : -ESRCH;
            // the right to look at another process is reported as a plain refusal
            if (rc == -EACCES)
                rc = -EPERM;
            goto put_task_struct;
        }
        for (unsigned long i = 0; i < riovcnt && iov_iter_count(iter) && !rc; i++)
            rc = process_vm_rw_single_vec((unsigned long)rvec[i].iov_base, rvec[i].iov_len, iter, process_pages,
                                          mm, task, vm_write);
        // a partial transfer reports the bytes done
        ssize_t copied = (ssize_t)(total_len - iov_iter_count(iter));
        // Any progress hides a later error; `rc` survives only when nothing was copied.
        if (copied)
            rc = copied;
        mmput(mm);
    }
// The labels undo in reverse order, so each failure enters at the step matching what it already
// holds.
put_task_struct:
    put_task_struct(task);
free_proc_pages:
    if (process_pages != pp_stack)
        kfree(process_pages);
    return rc;
}

static ssize_t process_vm_rw(pid_t pid, const iovec __user *lvec, unsigned long liovcnt,
                             const iovec __user *rvec, unsigned long riovcnt, unsigned long flags, int vm_write)
{
    iovec iovstack_l[UIO_FASTIOV];
    iovec iovstack_r[UIO_FASTIOV];
    iovec *iov_l = iovstack_l;
    iovec *iov_r;
    iov_iter iter;
    ssize_t rc;
    // Named from the local side: a write to the target reads the caller's memory.
    int dir = vm_write ? ITER_SOURCE : ITER_DEST;

    if (flags != 0)
        return -EINVAL;
    rc = import_iovec(dir, lvec, (unsigned int)liovcnt, UIO_FASTIOV, &iov_l, &iter);
    if (rc < 0)
        return rc;
    if (!iov_iter_count(&iter))
        goto free_iov_l;
    iov_r = iovec_from_user(rvec, riovcnt, UIO_FASTIOV, iovstack_r, in_compat_syscall());
    if (IS_ERR(iov_r)) {
        rc = PTR_ERR(iov_r);
        goto free_iov_l;
    }
    rc = process_vm_rw_core(pid, &iter, iov_r, riovcnt, flags, vm_write);
    if (iov_r != iovstack_r)
        kfree(iov_r);
free_iov_l:
    // Freed without a stack check, unlike `iov_r`, so it relies on import_iovec having replaced
    // the stack pointer with null or an allocation.
    kfree(iov_l);
    return rc;
}

SYSCALL_DEFINE6(process_vm_readv, pid_t, pid, const iovec __user *, lvec, unsigned long, liovcnt,
                const iovec __user *, rvec, unsigned long, riovcnt, unsigned long, flags)
{
    return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, 0);
}

SYSCALL_DEFINE6(process_vm_writev, pid_t, pid, const iovec __user *, lvec, unsigned long, liovcnt,
                const iovec __user *, rvec, unsigned long, riovcnt, unsigned long, flags)
{
    return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, 1);
}
