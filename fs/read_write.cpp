// Reading and writing: the checks every read or write passes, the choice
// between plain and iterator methods, vectored and positional forms, the
// kernel-internal calls and the write limits file systems apply.
#include <ovrel/file.h>
#include <ovrel/fdtable.h>
#include <ovrel/fs.h>
#include <ovrel/fs_super.h>
#include <ovrel/uio.h>
#include <ovrel/uaccess.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/signal.h>
#include <ovrel/syscalls.h>
#include <ovrel/printk.h>
#include <ovrel/ratelimit.h>
#include <ovrel/bug.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/slab.h>
#include <ovrel/pagemap.h>
#include <uapi/ovrel/resource.h>
#include "file_internal.h"

// FIXME: the per-task I/O counters (rchar, wchar, syscr, syscw) are kept
// here once tasks carry an I/O accounting record; the access and
// modification notifications once the file notification service exists.
static inline void add_rchar(ssize_t) {}
static inline void add_wchar(ssize_t) {}
static inline void inc_syscr(void) {}
static inline void inc_syscw(void) {}
static inline void fsnotify_access(struct file *) {}
static inline void fsnotify_modify(struct file *) {}

// Prepares a request that completes before the call returns. Clearing the structure leaves no
// completion callback, which is what marks it as synchronous.
void init_sync_kiocb(kiocb *iocb, struct file *filp)
{
    *iocb = kiocb{};
    iocb->ki_filp = filp;
    // The flags that follow from how the file was opened, such as append or direct I/O, are the
    // starting point; kiocb_set_rw_flags can add to them.
    iocb->ki_flags = (int)filp->f_iocb_flags;
    // FIXME: the task's effective I/O priority once the block layer keeps one.
    iocb->ki_ioprio = 0;
}

// Carries flags, position and priority over to a request on another file. The completion callback
// and private data are not copied and start out empty.
void kiocb_clone(kiocb *iocb, kiocb *iocb_src, struct file *filp)
{
    *iocb = kiocb{};
    iocb->ki_filp = filp;
    iocb->ki_flags = iocb_src->ki_flags;
    iocb->ki_pos = iocb_src->ki_pos;
    iocb->ki_ioprio = iocb_src->ki_ioprio;
}

int kiocb_set_rw_flags(kiocb *ki, rwf_t flags)
{
    // The new bits are collected here first, so a refused call leaves ki_flags as they were.
    int kiocb_flags = 0;
    if (!flags)
        return 0;
    // An unknown flag is refused rather than ignored, so that a caller can find out whether it is
    // supported.
    if (unlikely(flags & ~RWF_SUPPORTED))
        return -EOPNOTSUPP;
    if (flags & RWF_NOWAIT) {
        // Not blocking is a promise the file itself must be able to keep, which it declares in its
        // mode.
        if (!(ki->ki_filp->f_mode & FMODE_NOWAIT))
            return -EOPNOTSUPP;
        kiocb_flags |= IOCB_NOIO;
    }
    // These per-call flags have the same bit values as their IOCB counterparts and can be copied
    // without translation.
    kiocb_flags |= flags & (RWF_HIPRI | RWF_DSYNC | RWF_SYNC | RWF_NOWAIT | RWF_APPEND);
    // Full synchronisation includes the data, so RWF_SYNC sets both the SYNC and the DSYNC bit.
    if (flags & RWF_SYNC)
        kiocb_flags |= IOCB_DSYNC;
    // Flags are only added: a call cannot switch off what the file was opened with.
    ki->ki_flags |= kiocb_flags;
    return 0;
}

static inline bool unsigned_offsets(struct file *file) { return file->f_mode & FMODE_UNSIGNED_OFFSET; }

int rw_verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count)
{
    // The transferred length is returned as a signed value, so a count above its positive range
    // could not be reported.
    if (unlikely((ssize_t)count < 0))
        return -EINVAL;
    // A null position means a stream, for which the count is all there is to check.
    if (ppos) {
        loff_t pos = *ppos;
        if (unlikely(pos < 0)) {
            if (!unsigned_offsets(file))
                return -EINVAL;
            // For a file with unsigned offsets a negative pos is a large address. With pos -4096
            // there are 4096 bytes up to the top: a count of 4095 passes and 4096 is refused.
            if (count >= -(u64)pos) // the range would wrap past the top
                return -EOVERFLOW;
        } else if (unlikely((loff_t)((u64)pos + count) < 0)) {
            // The start is positive but the end passes the largest signed offset, for example 20
            // bytes starting 10 below it. Only files with unsigned offsets may cross that line.
            if (!unsigned_offsets(file))
                return -EINVAL;
        }
    }
    // FIXME: the security module's file-permission decision.
    return 0;
}

// The file-system write protection of regular files.
static inline void file_start_write(struct file *file)
{
    // sb_start_write waits while the file system is frozen and keeps a new freeze from completing
    // until the matching end. Both helpers test the same type bits, so the pair stays balanced.
    if (S_ISREG(file_inode(file)->i_mode))
        sb_start_write(file_inode(file)->i_sb);
}
static inline void file_end_write(struct file *file)
{
    if (S_ISREG(file_inode(file)->i_mode))
        sb_end_write(file_inode(file)->i_sb);
}

static ssize_t new_sync_read(struct file *filp, char __user *buf, size_t len, loff_t *ppos)
{
    kiocb kiocb;
    iov_iter iter;
    init_sync_kiocb(&kiocb, filp);
    kiocb.ki_pos = ppos ? *ppos : 0;
    iov_iter_ubuf(&iter, ITER_DEST, buf, len);
    ssize_t ret = filp->f_op->read_iter(&kiocb, &iter);
    // The request lives on this stack frame, so a method that queued it for later would go on
    // using it after the return.
    BUG_ON(ret == -EIOCBQUEUED);
    // Copied back whatever the result was, whereas new_sync_write does so only after writing
    // something.
    if (ppos)
        *ppos = kiocb.ki_pos;
    return ret;
}

static ssize_t new_sync_write(struct file *filp, const char __user *buf, size_t len, loff_t *ppos)
{
    kiocb kiocb;
    iov_iter iter;
    init_sync_kiocb(&kiocb, filp);
    kiocb.ki_pos = ppos ? *ppos : 0;
    iov_iter_ubuf(&iter, ITER_SOURCE, (void __user *)buf, len);
    ssize_t ret = filp->f_op->write_iter(&kiocb, &iter);
    BUG_ON(ret == -EIOCBQUEUED);
    // An error or an empty write leaves the caller's position alone, even if the method changed
    // ki_pos.
    if (ret > 0 && ppos)
        *ppos = kiocb.ki_pos;
    return ret;
}

ssize_t vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
    ssize_t ret;
    // A file not opened for reading gives -EBADF; one opened for reading but without a read method
    // gives -EINVAL.
    if (!(file->f_mode & FMODE_READ))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_READ))
        return -EINVAL;
    if (unlikely(!access_ok(buf, count)))
        return -EFAULT;
    // The checks see the full count. It is cut only afterwards, so an impossible length is an
    // error while a merely large one becomes a short read.
    ret = rw_verify_area(READ, file, pos, count);
    if (ret)
        return ret;
    if (count > MAX_RW_COUNT)
        count = MAX_RW_COUNT;
    // The plain method takes precedence when a file has both. The iterator method is reached
    // through new_sync_read, which wraps the buffer in a request.
    if (file->f_op->read)
        ret = file->f_op->read(file, buf, count, pos);
    else if (file->f_op->read_iter)
        ret = new_sync_read(file, buf, count, pos);
    else
        ret = -EINVAL;
    if (ret > 0) {
        fsnotify_access(file);
        add_rchar(ret);
    }
    // Calls that reached the file are counted whether they succeeded or not; those refused by the
    // checks above are not.
    inc_syscr();
    return ret;
}

ssize_t vfs_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
    ssize_t ret;
    if (!(file->f_mode & FMODE_WRITE))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_WRITE))
        return -EINVAL;
    if (unlikely(!access_ok(buf, count)))
        return -EFAULT;
    ret = rw_verify_area(WRITE, file, pos, count);
    if (ret)
        return ret;
    if (count > MAX_RW_COUNT)
        count = MAX_RW_COUNT;
    // Taken after all the checks, so that their early returns have nothing to release. It covers
    // the whole method call.
    file_start_write(file);
    if (file->f_op->write)
        ret = file->f_op->write(file, buf, count, pos);
    else if (file->f_op->write_iter)
        ret = new_sync_write(file, buf, count, pos);
    else
        ret = -EINVAL;
    if (ret > 0) {
        fsnotify_modify(file);
        add_wchar(ret);
    }
    inc_syscw();
    // Reached on success and failure alike, as no return lies between the start and this line.
    file_end_write(file);
    return ret;
}

// ---- kernel-internal calls ----

static bool warn_unsupported(struct file *file, const char *op)
{
    // At most 10 messages in 5 seconds, shared by reads and writes of all files, so that a
    // repeated call cannot flood the log.
    static DEFINE_RATELIMIT_STATE(warn_unsupported_rs, 5 * HZ, 10);
    if (__ratelimit(&warn_unsupported_rs))
        pr_warn("kernel %s not supported for file %pD4 (pid: %d comm: %.20s)\n", op, file,
                current->pid, current->comm);
    return false;
}

// Reads into kernel memory without the range checks of rw_verify_area; kernel_read adds them. A
// caller coming here directly must have a valid position and count.
ssize_t __kernel_read(struct file *file, void *buf, size_t count, loff_t *pos)
{
    // The length is cut to MAX_RW_COUNT, so a larger request ends as a short read.
    kvec iov = {.iov_base = buf, .iov_len = min_t(size_t, count, MAX_RW_COUNT)};
    kiocb kiocb;
    iov_iter iter;
    // Kernel code is expected to pass a file it opened for reading, so a mistake here leaves a
    // warning with a stack trace.
    if (WARN_ON_ONCE(!(file->f_mode & FMODE_READ)))
        return -EINVAL;
    if (!(file->f_mode & FMODE_CAN_READ))
        return -EINVAL;
    // the plain read method takes a user pointer: kernel memory cannot go there
    if (unlikely(!file->f_op->read_iter || file->f_op->read)) {
        warn_unsupported(file, "read");
        return -EINVAL;
    }
    init_sync_kiocb(&kiocb, file);
    kiocb.ki_pos = pos ? *pos : 0;
    iov_iter_kvec(&iter, ITER_DEST, &iov, 1, iov.iov_len);
    ssize_t ret = file->f_op->read_iter(&kiocb, &iter);
    // The caller's position moves only when bytes were read; at end of file or on an error it
    // keeps its value.
    if (ret > 0) {
        if (pos)
            *pos = kiocb.ki_pos;
        fsnotify_access(file);
        add_rchar(ret);
    }
    inc_syscr();
    return ret;
}

ssize_t kernel_read(struct file *file, void *buf, size_t count, loff_t *pos)
{
    // Checked with the uncut count, before __kernel_read reduces it.
    ssize_t ret = rw_verify_area(READ, file, pos, count);
    if (ret)
        return ret;
    return __kernel_read(file, buf, count, pos);
}

// Takes no file-system write protection itself. The caller must hold it, as kernel_write does
// around __kernel_write.
ssize_t __kernel_write_iter(struct file *file, iov_iter *from, loff_t *pos)
{
    kiocb kiocb;
    if (WARN_ON_ONCE(!(file->f_mode & FMODE_WRITE)))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_WRITE))
        return -EINVAL;
    // A plain write method expects a user pointer. A file that has one is refused even if it has
    // an iterator method too, which keeps the behaviour in line with vfs_write's choice of the
    // plain method.
    if (unlikely(!file->f_op->write_iter || file->f_op->write)) {
        warn_unsupported(file, "write");
        return -EINVAL;
    }
    init_sync_kiocb(&kiocb, file);
    kiocb.ki_pos = pos ? *pos : 0;
    ssize_t ret = file->f_op->write_iter(&kiocb, from);
    if (ret > 0) {
        if (pos)
            *pos = kiocb.ki_pos;
        fsnotify_modify(file);
        add_wchar(ret);
    }
    inc_syscw();
    return ret;
}

ssize_t __kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos)
{
    // The cast drops const to fit kvec; as an ITER_SOURCE the buffer is only read from.
    kvec iov = {.iov_base = (void *)buf, .iov_len = min_t(size_t, count, MAX_RW_COUNT)};
    iov_iter iter;
    iov_iter_kvec(&iter, ITER_SOURCE, &iov, 1, iov.iov_len);
    return __kernel_write_iter(file, &iter, pos);
}

ssize_t kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos)
{
    ssize_t ret = rw_verify_area(WRITE, file, pos, count);
    if (ret)
        return ret;
    // Protection starts after the check and surrounds just the write, the same order as in
    // vfs_write.
    file_start_write(file);
    ret = __kernel_write(file, buf, count, pos);
    file_end_write(file);
    return ret;
}

// ---- write limits ----

int generic_write_check_limits(struct file *file, loff_t pos, loff_t *count)
{
    // The inode that owns the page cache, which for a block device is not the one the file was
    // opened through.
    struct inode *inode = file->f_mapping->host;
    loff_t max_size = inode->i_sb->s_maxbytes;
    loff_t limit = (loff_t)rlimit(RLIMIT_FSIZE);

    // "No limit" has to be tested first: converted to a signed offset it is negative, and every
    // position would appear to lie beyond it. With a limit of 1000, a write of 300 bytes at 900 is
    // cut to 100, and one at 1000 is refused.
    if (limit != (loff_t)RLIM_INFINITY) {
        if (pos >= limit) {
            (void)send_sig(SIGXFSZ, current, 0); // the error below reports the refusal
            return -EFBIG;
        }
        *count = min(*count, limit - pos);
    }
    // A program that did not ask for large files must not create data beyond the 2 GiB its offsets
    // can express.
    if (!(file->f_flags & O_LARGEFILE))
        max_size = MAX_NON_LFS;
    // A position at the maximum is an error, not an empty write. Past this check at least one byte
    // fits.
    if (unlikely(pos >= max_size))
        return -EFBIG;
    *count = min(*count, max_size - pos);
    return 0;
}

// Returns 0 with *count cut to what may be written, or an error. For an appending request it also
// moves ki_pos.
int generic_write_checks_count(kiocb *iocb, loff_t *count)
{
    struct file *file = iocb->ki_filp;
    struct inode *inode = file->f_mapping->host;
    if (IS_SWAPFILE(inode))
        return -ETXTBSY;
    // An empty write succeeds here, before append mode could move the position.
    if (!*count)
        return 0;
    // The end of the file replaces the caller's position before the limits are applied. The caller
    // must keep other writers out until its data is in place, or two appends could choose the same
    // offset.
    if (iocb->ki_flags & IOCB_APPEND)
        iocb->ki_pos = i_size_read(inode);
    // A buffered write may have to wait, so a no-wait request is accepted only for direct I/O or
    // for a file that declares non-blocking buffered writes.
    if ((iocb->ki_flags & IOCB_NOWAIT) && !((iocb->ki_flags & IOCB_DIRECT) ||
                                             (file->f_mode & FMODE_BUF_WASYNC)))
        return -EINVAL;
    return generic_write_check_limits(file, iocb->ki_pos, count);
}

// Returns the number of bytes left to write, 0 for nothing to do, or a negative error. Callers
// should go on only with a positive result.
ssize_t generic_write_checks(kiocb *iocb, iov_iter *from)
{
    loff_t count = (loff_t)iov_iter_count(from);
    int ret = generic_write_checks_count(iocb, &count);
    if (ret)
        return ret;
    // Shortening the iterator itself makes the file system write only the permitted part, and the
    // caller sees a short write.
    iov_iter_truncate(from, (u64)count);
    return (ssize_t)iov_iter_count(from);
}

int generic_file_rw_checks(struct file *file_in, struct file *file_out)
{
    struct inode *inode_in = file_inode(file_in);
    struct inode *inode_out = file_inode(file_out);
    // Directories are tested first to get their own error; other special files fall to the -EINVAL
    // below.
    if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode))
        return -EISDIR;
    if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode))
        return -EINVAL;
    // An appending destination is refused because these operations write at an offset the caller
    // gives, which append mode would override.
    if (!(file_in->f_mode & FMODE_READ) || !(file_out->f_mode & FMODE_WRITE) ||
        (file_out->f_flags & O_APPEND))
        return -EBADF;
    return 0;
}

// ---- descriptor-level calls ----

// The position a read or write works on: null for streams, else a copy.
static inline loff_t *file_ppos(struct file *file) { return file->f_mode & FMODE_STREAM ? nullptr : &file->f_pos; }

ssize_t ksys_read(unsigned int fd, char __user *buf, size_t count)
{
    // Locks the position if the file may be shared with other users, so that two reads at once
    // take successive parts instead of the same one.
    struct fd f = fdget_pos(fd);
    // Remains the result when the descriptor is not open.
    ssize_t ret = -EBADF;
    if (!fd_empty(f)) {
        struct file *file = fd_file(f);
        loff_t pos, *ppos = file_ppos(file);
        // vfs_read works on the local copy. The file's own position is stored back only if the
        // call succeeded, so an error cannot leave it half moved.
        if (ppos) {
            pos = *ppos;
            ppos = &pos;
        }
        ret = vfs_read(file, buf, count, ppos);
        if (ret >= 0 && ppos)
            file->f_pos = pos;
        fdput_pos(f);
    }
    return ret;
}

ssize_t ksys_write(unsigned int fd, const char __user *buf, size_t count)
{
    // The same locking as in ksys_read: without it, two threads writing through one file could
    // overwrite each other's data.
    struct fd f = fdget_pos(fd);
    ssize_t ret = -EBADF;
    if (!fd_empty(f)) {
        struct file *file = fd_file(f);
        loff_t pos, *ppos = file_ppos(file);
        if (ppos) {
            pos = *ppos;
            ppos = &pos;
        }
        ret = vfs_write(file, buf, count, ppos);
        // A stream has a null ppos and keeps no position, so nothing is stored for it.
        if (ret >= 0 && ppos)
            file->f_pos = pos;
        fdput_pos(f);
    }
    return ret;
}

SYSCALL_DEFINE3(read, unsigned int, fd, char __user *, buf, size_t, count)
{
    return ksys_read(fd, buf, count);
}

SYSCALL_DEFINE3(write, unsigned int, fd, const char __user *, buf, size_t, count)
{
    return ksys_write(fd, buf, count);
}

ssize_t ksys_pread64(unsigned int fd, char __user *buf, size_t count, loff_t pos)
{
    // Tested before the descriptor is looked up, so a negative offset gives -EINVAL even for a
    // closed descriptor and for files with unsigned offsets.
    if (pos < 0)
        return -EINVAL;
    // The file's position is neither read nor changed, so its lock is not needed.
    struct fd f = fdget(fd);
    ssize_t ret = -EBADF;
    if (!fd_empty(f)) {
        // The answer for pipes, sockets and other files that cannot be read at a chosen offset.
        ret = -ESPIPE;
        if (fd_file(f)->f_mode & FMODE_PREAD)
            ret = vfs_read(fd_file(f), buf, count, &pos);
        fdput(f);
    }
    return ret;
}

ssize_t ksys_pwrite64(unsigned int fd, const char __user *buf, size_t count, loff_t pos)
{
    if (pos < 0)
        return -EINVAL;
    struct fd f = fdget(fd);
    ssize_t ret = -EBADF;
    // pos is this function's own copy; vfs_write advances it and the result is dropped, which
    // leaves the shared position untouched.
    if (!fd_empty(f)) {
        ret = -ESPIPE;
        if (fd_file(f)->f_mode & FMODE_PWRITE)
            ret = vfs_write(fd_file(f), buf, count, &pos);
        fdput(f);
    }
    return ret;
}

SYSCALL_DEFINE4(pread64, unsigned int, fd, char __user *, buf, size_t, count, loff_t, pos)
{
    return ksys_pread64(fd, buf, count, pos);
}

SYSCALL_DEFINE4(pwrite64, unsigned int, fd, const char __user *, buf, size_t, count, loff_t, pos)
{
    return ksys_pwrite64(fd, buf, count, pos);
}

// ---- vectored I/O ----

static ssize_t do_iter_readv_writev(struct file *filp, iov_iter *iter, loff_t *ppos, int type,
                                    rwf_t flags)
{
    kiocb kiocb;
    init_sync_kiocb(&kiocb, filp);
    // Adds the per-call flags to those of the open file. On a refusal the method is not called and
    // neither the position nor the iterator moves.
    ssize_t ret = kiocb_set_rw_flags(&kiocb, flags);
    if (ret)
        return ret;
    kiocb.ki_pos = ppos ? *ppos : 0;
    if (type == READ)
        ret = filp->f_op->read_iter(&kiocb, iter);
    else
        ret = filp->f_op->write_iter(&kiocb, iter);
    // As in new_sync_read, the request is on the stack and must be finished when the method
    // returns.
    BUG_ON(ret == -EIOCBQUEUED);
    if (ppos)
        *ppos = kiocb.ki_pos;
    return ret;
}

// Files with only plain methods: one call per segment.
static ssize_t do_loop_readv_writev(struct file *filp, iov_iter *iter, loff_t *ppos, int type,
                                    rwf_t flags)
{
    ssize_t ret = 0;
    // The plain methods have no parameter for flags, so promises such as synchronous or no-wait
    // cannot be passed on. RWF_HIPRI is only a hint and may be ignored.
    if (flags & ~RWF_HIPRI)
        return -EOPNOTSUPP;
    while (iov_iter_count(iter)) {
        ssize_t nr;
        size_t len;
        char __user *base;
        if (iter_is_ubuf(iter)) {
            base = (char __user *)iter->ubuf + iter->seg_offset;
            len = iov_iter_count(iter);
        } else {
            const iovec *iov = iter->iov;
            base = (char __user *)iov->iov_base + iter->seg_offset;
            // A segment may be partly used, and the iterator may end inside it. With a segment of
            // 100 bytes at offset 30, 500 bytes left give a length of 70, but 50 left give 50.
            len = min(iov_iter_count(iter), iov->iov_len - iter->seg_offset);
        }
        if (type == READ)
            nr = filp->f_op->read(filp, base, len, ppos);
        else
            nr = filp->f_op->write(filp, base, len, ppos);
        // An error is returned only if nothing was transferred. After 100 good bytes a failing
        // second segment still gives 100.
        if (nr < 0) {
            if (!ret)
                ret = nr;
            break;
        }
        ret += nr;
        // A short transfer ends the loop, because going on with the next segment would leave a gap
        // in the data.
        if ((size_t)nr != len)
            break;
        iov_iter_advance(iter, (size_t)nr);
    }
    return ret;
}

static ssize_t do_iter_read(struct file *file, iov_iter *iter, loff_t *pos, rwf_t flags)
{
    ssize_t ret = 0;
    if (!(file->f_mode & FMODE_READ))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_READ))
        return -EINVAL;
    size_t tot_len = iov_iter_count(iter);
    if (tot_len) {
        // Checks the total of all segments once, so the whole range from pos must be valid before
        // the first byte moves.
        ret = rw_verify_area(READ, file, pos, tot_len);
        if (ret < 0)
            return ret;
        if (file->f_op->read_iter)
            ret = do_iter_readv_writev(file, iter, pos, READ, flags);
        else
            ret = do_loop_readv_writev(file, iter, pos, READ, flags);
    }
    // a zero-length read is still an access
    if (ret >= 0)
        fsnotify_access(file);
    return ret;
}

static ssize_t do_iter_write(struct file *file, iov_iter *iter, loff_t *pos, rwf_t flags)
{
    ssize_t ret;
    if (!(file->f_mode & FMODE_WRITE))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_WRITE))
        return -EINVAL;
    size_t tot_len = iov_iter_count(iter);
    // An empty write returns here, before the range and the flags are looked at.
    if (!tot_len)
        return 0;
    ret = rw_verify_area(WRITE, file, pos, tot_len);
    if (ret < 0)
        return ret;
    if (file->f_op->write_iter)
        ret = do_iter_readv_writev(file, iter, pos, WRITE, flags);
    else
        ret = do_loop_readv_writev(file, iter, pos, WRITE, flags);
    if (ret > 0)
        fsnotify_modify(file);
    return ret;
}

// Uses the caller's own request, whose ki_pos is both the position checked and the one the method
// advances. The request may be asynchronous, so -EIOCBQUEUED can come back as an ordinary result
// and the caller must then keep it alive.
ssize_t vfs_iocb_iter_read(struct file *file, kiocb *iocb, iov_iter *iter)
{
    if (!file->f_op->read_iter)
        return -EINVAL;
    if (!(file->f_mode & FMODE_READ))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_READ))
        return -EINVAL;
    size_t tot_len = iov_iter_count(iter);
    ssize_t ret = 0;
    if (tot_len) {
        ret = rw_verify_area(READ, file, &iocb->ki_pos, tot_len);
        if (ret < 0)
            return ret;
        ret = file->f_op->read_iter(iocb, iter);
    }
    if (ret >= 0)
        fsnotify_access(file);
    return ret;
}

// Insists on the iterator method, so the segment-by-segment fallback in do_iter_read is not used
// from here. That fallback hands user pointers to the plain method, while iter may describe kernel
// memory.
ssize_t vfs_iter_read(struct file *file, iov_iter *iter, loff_t *ppos, rwf_t flags)
{
    if (!file->f_op->read_iter)
        return -EINVAL;
    return do_iter_read(file, iter, ppos, flags);
}

// Does not take the file-system write protection; a caller writing to a regular file has to hold
// it until the request completes.
ssize_t vfs_iocb_iter_write(struct file *file, kiocb *iocb, iov_iter *iter)
{
    if (!file->f_op->write_iter)
        return -EINVAL;
    if (!(file->f_mode & FMODE_WRITE))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_WRITE))
        return -EINVAL;
    size_t tot_len = iov_iter_count(iter);
    if (!tot_len)
        return 0;
    ssize_t ret = rw_verify_area(WRITE, file, &iocb->ki_pos, tot_len);
    if (ret < 0)
        return ret;
    ret = file->f_op->write_iter(iocb, iter);
    if (ret > 0)
        fsnotify_modify(file);
    return ret;
}

// The write protection is left to the caller here too, unlike in vfs_writev. As with
// vfs_iter_read, a file without the iterator method is refused.
ssize_t vfs_iter_write(struct file *file, iov_iter *iter, loff_t *ppos, rwf_t flags)
{
    if (!file->f_op->write_iter)
        return -EINVAL;
    return do_iter_write(file, iter, ppos, flags);
}

static ssize_t vfs_readv(struct file *file, const iovec __user *vec, unsigned long vlen, loff_t *pos,
                         rwf_t flags)
{
    iovec iovstack[UIO_FASTIOV];
    iovec *iov = iovstack;
    iov_iter iter;
    // The count is limited before the cast, which would otherwise turn 2^32 + 1 into 1. One more
    // than the maximum is kept, so import_iovec still sees a count that is too large and refuses
    // it.
    ssize_t ret = import_iovec(ITER_DEST, vec, (unsigned int)min(vlen, (unsigned long)UIO_MAXIOV + 1),
                               UIO_FASTIOV, &iov, &iter);
    // After a failed import there is nothing to free.
    if (ret >= 0) {
        ret = do_iter_read(file, &iter, pos, flags);
        // import_iovec uses the stack array for short vectors and then sets iov to null, for which
        // kfree does nothing. Only a longer, allocated vector is really freed.
        kfree(iov);
    }
    return ret;
}

static ssize_t vfs_writev(struct file *file, const iovec __user *vec, unsigned long vlen, loff_t *pos,
                          rwf_t flags)
{
    iovec iovstack[UIO_FASTIOV];
    iovec *iov = iovstack;
    iov_iter iter;
    ssize_t ret = import_iovec(ITER_SOURCE, vec,
                               (unsigned int)min(vlen, (unsigned long)UIO_MAXIOV + 1), UIO_FASTIOV,
                               &iov, &iter);
    if (ret >= 0) {
        // Started after the vector has been copied in, so that a slow or faulting copy does not
        // hold up a freeze. do_iter_write expects its caller to do this.
        file_start_write(file);
        ret = do_iter_write(file, &iter, pos, flags);
        file_end_write(file);
        kfree(iov);
    }
    return ret;
}

// The per-task I/O accounting of one vector call in direction `write`.
static void account_rw(ssize_t ret, bool write)
{
    // Bytes are added only for a positive result, while the call itself is counted even if it
    // failed.
    if (ret > 0)
        write ? add_wchar(ret) : add_rchar(ret);
    write ? inc_syscw() : inc_syscr();
}

static ssize_t vfs_rwv(struct file *file, const iovec __user *vec, unsigned long vlen, loff_t *pos,
                       rwf_t flags, bool write)
{
    return write ? vfs_writev(file, vec, vlen, pos, flags) : vfs_readv(file, vec, vlen, pos, flags);
}

// readv/writev: at the file position, under the position lock.
static ssize_t do_rwv(unsigned long fd, const iovec __user *vec, unsigned long vlen, rwf_t flags, bool write)
{
    // The lock is held across all segments, so a vector is read or written as one run with respect
    // to other users of the position.
    struct fd f = fdget_pos((unsigned int)fd);
    ssize_t ret = -EBADF;
    if (!fd_empty(f)) {
        struct file *file = fd_file(f);
        loff_t pos, *ppos = file_ppos(file);
        if (ppos) {
            pos = *ppos;
            ppos = &pos;
        }
        ret = vfs_rwv(file, vec, vlen, ppos, flags, write);
        // Stored only on success; a partial transfer counts as success and moves the position by
        // what was done.
        if (ret >= 0 && ppos)
            file->f_pos = pos;
        fdput_pos(f);
    }
    account_rw(ret, write);
    return ret;
}

// preadv/pwritev: at an explicit position; the file must allow it.
static ssize_t do_prwv(unsigned long fd, const iovec __user *vec, unsigned long vlen, loff_t pos,
                       rwf_t flags, bool write)
{
    // Returns before the accounting, so a call with a negative offset is not counted.
    if (pos < 0)
        return -EINVAL;
    struct fd f = fdget((unsigned int)fd);
    ssize_t ret = -EBADF;
    if (!fd_empty(f)) {
        ret = -ESPIPE;
        // Reading and writing at an offset are separate rights of the file, so the bit follows the
        // direction. Without it the result stays -ESPIPE.
        if (fd_file(f)->f_mode & (write ? FMODE_PWRITE : FMODE_PREAD))
            ret = vfs_rwv(fd_file(f), vec, vlen, &pos, flags, write);
        fdput(f);
    }
    account_rw(ret, write);
    return ret;
}
static ssize_t do_readv(unsigned long fd, const iovec __user *vec, unsigned long vlen, rwf_t flags)
{
    return do_rwv(fd, vec, vlen, flags, false);
}
static ssize_t do_writev(unsigned long fd, const iovec __user *vec, unsigned long vlen, rwf_t flags)
{
    return do_rwv(fd, vec, vlen, flags, true);
}
static ssize_t do_preadv(unsigned long fd, const iovec __user *vec, unsigned long vlen, loff_t pos,
                         rwf_t flags)
{
    return do_prwv(fd, vec, vlen, pos, flags, false);
}
static ssize_t do_pwritev(unsigned long fd, const iovec __user *vec, unsigned long vlen, loff_t pos,
                          rwf_t flags)
{
    return do_prwv(fd, vec, vlen, pos, flags, true);
}

SYSCALL_DEFINE3(readv, unsigned long, fd, const iovec __user *, vec, unsigned long, vlen)
{
    return do_readv(fd, vec, vlen, 0);
}

SYSCALL_DEFINE3(writev, unsigned long, fd, const iovec __user *, vec, unsigned long, vlen)
{
    return do_writev(fd, vec, vlen, 0);
}

// The native calls take the whole offset from pos_l.
SYSCALL_DEFINE5(preadv, unsigned long, fd, const iovec __user *, vec, unsigned long, vlen,
                unsigned long, pos_l, unsigned long, pos_h)
{
    return do_preadv(fd, vec, vlen, (loff_t)pos_l, 0);
}

SYSCALL_DEFINE5(pwritev, unsigned long, fd, const iovec __user *, vec, unsigned long, vlen,
                unsigned long, pos_l, unsigned long, pos_h)
{
    // An offset of 2^63 or more becomes negative in the cast and is refused by do_prwv.
    return do_pwritev(fd, vec, vlen, (loff_t)pos_l, 0);
}

SYSCALL_DEFINE6(preadv2, unsigned long, fd, const iovec __user *, vec, unsigned long, vlen,
                unsigned long, pos_l, unsigned long, pos_h, rwf_t, flags)
{
    loff_t pos = (loff_t)pos_l;
    // Offset -1 asks for the file's current position, which makes this readv with flags: the
    // position is locked and advanced. Other negative offsets go on to do_preadv and give -EINVAL.
    if (pos == -1)
        return do_readv(fd, vec, vlen, flags);
    return do_preadv(fd, vec, vlen, pos, flags);
}

SYSCALL_DEFINE6(pwritev2, unsigned long, fd, const iovec __user *, vec, unsigned long, vlen,
                unsigned long, pos_l, unsigned long, pos_h, rwf_t, flags)
{
    loff_t pos = (loff_t)pos_l;
    // As in preadv2, -1 selects the file position, so the call also works on streams, which the
    // positional path would refuse without FMODE_PWRITE.
    if (pos == -1)
        return do_writev(fd, vec, vlen, flags);
    return do_pwritev(fd, vec, vlen, pos, flags);
}
