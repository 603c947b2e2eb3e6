// Copies between open files: sendfile and copy_file_range, checked and
// bounded like reads and writes and carried out by the splice engine or
// the target file system's copy and clone methods.
#include <ovrel/file.h>
#include <ovrel/fdtable.h>
#include <ovrel/fs.h>
#include <ovrel/fs_super.h>
#include <ovrel/splice.h>
#include <ovrel/uaccess.h>
#include <ovrel/syscalls.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>

// FIXME: the per-task I/O counters and the access and modification
// notifications, as in read_write.cpp.
static inline void copy_account(struct file *, struct file *, ssize_t) {}

// Moves bytes from one open file to another inside the kernel, for two system calls and for kernel
// callers. Both paths look up the descriptors, check the range, shorten the length to the limits
// that apply, then hand the transfer to a file system method or to splicing. File positions, or
// the caller's offsets, advance only after a positive result. Writes to a regular file are
// bracketed by the start and end helpers on its superblock, so each exit after the start must pass
// the matching end.
static inline void file_start_write(struct file *file)
{
    if (S_ISREG(file_inode(file)->i_mode))
        sb_start_write(file_inode(file)->i_sb);
}
static inline void file_end_write(struct file *file)
{
    if (S_ISREG(file_inode(file)->i_mode))
        sb_end_write(file_inode(file)->i_sb);
}

// Returns the bytes moved or a negative error. With ppos the input is read from that offset and
// its own position stays put; without it the input's position is used and advanced.
ssize_t do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max)
{
    struct inode *in_inode, *out_inode;
    loff_t pos, out_pos;
    ssize_t retval;
    pipe_info *opipe;

    struct fd in = fdget((unsigned int)in_fd);
    if (fd_empty(in))
        return -EBADF;
    retval = -EBADF;
    if (!(fd_file(in)->f_mode & FMODE_READ))
        goto fput_in;
    retval = -ESPIPE;
    if (!ppos) {
        pos = fd_file(in)->f_pos;
    } else {
        pos = *ppos;
        // An explicit offset needs an input that can be read at any position, otherwise the call
        // ends with -ESPIPE.
        if (!(fd_file(in)->f_mode & FMODE_PREAD))
            goto fput_in;
    }
    retval = rw_verify_area(READ, fd_file(in), &pos, count);
    if (retval < 0)
        goto fput_in;
    // The cap comes after the input check, so the output check and the transfer see the reduced
    // count.
    if (count > MAX_RW_COUNT)
        count = MAX_RW_COUNT;

    {
        struct fd out = fdget((unsigned int)out_fd);
        retval = -EBADF;
        if (fd_empty(out))
            goto fput_in;
        if (!(fd_file(out)->f_mode & FMODE_WRITE))
            goto fput_out;
        in_inode = file_inode(fd_file(in));
        out_inode = file_inode(fd_file(out));
        out_pos = fd_file(out)->f_pos;

        // Zero means the caller sets no limit; the smaller of the two file systems' maximum sizes
        // then applies to the input position.
        if (!max)
            max = min(in_inode->i_sb->s_maxbytes, out_inode->i_sb->s_maxbytes);
        // With max 1000, pos 900 and count 200, the sum 1100 passes the limit and count becomes
        // 100. At pos 1000 no byte fits and the call fails with -EOVERFLOW. After a shortening,
        // the error in retval is overwritten by the steps below.
        if (unlikely((u64)pos + count > (u64)max)) {
            retval = -EOVERFLOW;
            if (pos >= max)
                goto fput_out;
            count = (size_t)(max - pos);
        }
        // an output pipe is filled straight from the input; the internal
        // pipe serves every other output
        opipe = get_pipe_info(fd_file(out), true);
        if (!opipe) {
            retval = rw_verify_area(WRITE, fd_file(out), &out_pos, count);
            if (retval < 0)
                goto fput_out;
            // The write bracket opens only after the output range has passed its check, so that
            // error exit has nothing to release.
            file_start_write(fd_file(out));
            retval = do_splice_direct(fd_file(in), &pos, fd_file(out), &out_pos, count, 0);
            file_end_write(fd_file(out));
        } else {
            unsigned int fl = (fd_file(in)->f_flags & O_NONBLOCK) ? SPLICE_F_NONBLOCK : 0;
            retval = splice_file_to_pipe(fd_file(in), opipe, &pos, count, fl);
        }

        if (retval > 0) {
            copy_account(fd_file(in), fd_file(out), retval);
            // For a pipe out_pos was never advanced, so this stores back the value read earlier.
            fd_file(out)->f_pos = out_pos;
            if (ppos)
                *ppos = pos;
            else
                fd_file(in)->f_pos = pos;
        }
        if (pos > max)
            retval = -EOVERFLOW;
fput_out:
        fdput(out);
    }
fput_in:
    fdput(in);
    return retval;
}

// The offset is copied in, advanced in a local variable and copied back. When nothing was moved
// the local is unchanged, so the caller gets its own value again.
SYSCALL_DEFINE4(sendfile64, int, out_fd, int, in_fd, loff_t __user *, offset, size_t, count)
{
    loff_t pos;
    ssize_t ret;
    if (offset) {
        if (unlikely(copy_from_user(&pos, offset, sizeof(loff_t))))
            return -EFAULT;
        ret = do_sendfile(out_fd, in_fd, &pos, count, 0);
        if (unlikely(copy_to_user(offset, &pos, sizeof(loff_t))))
            return -EFAULT;
        return ret;
    }
    return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}

// The positions are passed by value, so the advance made by splicing is lost here; callers must
// add the returned count themselves.
ssize_t generic_copy_file_range(struct file *file_in, loff_t pos_in, struct file *file_out,
                                loff_t pos_out, size_t len, unsigned int flags)
{
    return do_splice_direct(file_in, &pos_in, file_out, &pos_out, min(len, (size_t)MAX_RW_COUNT), 0);
}

// The checks of a range copy before anything moves: 0, or an error; the
// length may be shortened to the input's end or the output's limits.
static int generic_copy_file_checks(struct file *file_in, loff_t pos_in, struct file *file_out,
                                    loff_t pos_out, size_t *req_count, unsigned int flags)
{
    struct inode *inode_in = file_inode(file_in);
    struct inode *inode_out = file_inode(file_out);
    u64 count = *req_count;
    loff_t size_in;

    int ret = generic_file_rw_checks(file_in, file_out);
    if (ret)
        return ret;
    // unless a kernel caller asks for the splice copy, the file systems
    // must be able to copy between each other
    if (!(flags & COPY_FILE_SPLICE)) {
        if (file_out->f_op->copy_file_range) {
            if (file_in->f_op->copy_file_range != file_out->f_op->copy_file_range)
                return -EXDEV;
        } else if (inode_in->i_sb != inode_out->i_sb) {
            return -EXDEV;
        }
    }
    if (IS_IMMUTABLE(inode_out))
        return -EPERM;
    if (IS_SWAPFILE(inode_in) || IS_SWAPFILE(inode_out))
        return -ETXTBSY;
    // The unsigned sums catch wraparound: position 1 with the largest 64-bit length adds up to 0,
    // which is below 1. The overlap test further down relies on sums that do not wrap.
    if ((u64)pos_in + count < (u64)pos_in || (u64)pos_out + count < (u64)pos_out)
        return -EOVERFLOW;
    // For a 1000-byte input, position 900 and length 300 leave 100 bytes. A position at or past
    // the end leaves 0, which is not an error.
    size_in = i_size_read(inode_in);
    if (pos_in >= size_in)
        count = 0;
    else
        count = min(count, (u64)(size_in - pos_in));
    loff_t lcount = (loff_t)count;
    ret = generic_write_check_limits(file_out, pos_out, &lcount);
    if (ret)
        return ret;
    // The overlap test must see the shortened count. Copying 8192 bytes from 0 to 4096 within a
    // 4096-byte file is first cut to 4096, so the ranges only touch and the copy is allowed.
    count = (u64)lcount;
    // overlapping ranges of one file would read what the copy wrote
    if (inode_in == inode_out && (u64)pos_out + count > (u64)pos_in &&
        (u64)pos_out < (u64)pos_in + count)
        return -EINVAL;
    *req_count = (size_t)count;
    return 0;
}

// Tries the output's copy method, then a clone, then splicing. Returns the bytes copied, which may
// be fewer than len, or a negative error.
ssize_t vfs_copy_file_range(struct file *file_in, loff_t pos_in, struct file *file_out,
                            loff_t pos_out, size_t len, unsigned int flags)
{
    ssize_t ret;
    bool splice = flags & COPY_FILE_SPLICE;

    if (flags & ~COPY_FILE_SPLICE)
        return -EINVAL;
    // This may shorten len, so it runs before the two area checks, which then cover only the range
    // that will really be copied.
    ret = generic_copy_file_checks(file_in, pos_in, file_out, pos_out, &len, flags);
    if (unlikely(ret))
        return ret;
    ret = rw_verify_area(READ, file_in, &pos_in, len);
    if (unlikely(ret))
        return ret;
    ret = rw_verify_area(WRITE, file_out, &pos_out, len);
    if (unlikely(ret))
        return ret;
    // Leaves before the write bracket is opened, so no copy method sees an empty range.
    if (len == 0)
        return 0;

    file_start_write(file_out);
    // The result of this method is final, errors included; there is no fallback to cloning or
    // splicing after it.
    if (!splice && file_out->f_op->copy_file_range) {
        ret = file_out->f_op->copy_file_range(file_in, pos_in, file_out, pos_out, len, flags);
        goto done;
    }
    // Cloning is tried only within one superblock.
    if (!splice && file_in->f_op->remap_file_range &&
        file_inode(file_in)->i_sb == file_inode(file_out)->i_sb) {
        ret = file_in->f_op->remap_file_range(file_in, pos_in, file_out, pos_out,
                                              (loff_t)min(len, (size_t)MAX_RW_COUNT),
                                              REMAP_FILE_CAN_SHORTEN);
        // A clone that fails or yields 0 is not reported; ret is replaced by the outcome of the
        // splice copy.
        if (ret > 0)
            goto done;
    }
    ret = generic_copy_file_range(file_in, pos_in, file_out, pos_out, len, flags);
done:
    if (ret > 0)
        copy_account(file_in, file_out, ret);
    file_end_write(file_out);
    return ret;
}

// Each side works independently: a given offset pointer is read and updated, while a null one
// selects the file's own position.
SYSCALL_DEFINE6(copy_file_range, int, fd_in, loff_t __user *, off_in, int, fd_out, loff_t __user *,
                off_out, size_t, len, unsigned int, flags)
{
    loff_t pos_in, pos_out;
    ssize_t ret = -EBADF;

    struct fd f_in = fdget((unsigned int)fd_in);
    if (fd_empty(f_in))
        return -EBADF;
    struct fd f_out = fdget((unsigned int)fd_out);
    if (fd_empty(f_out))
        goto out_in;

    ret = -EFAULT;
    if (off_in) {
        if (copy_from_user(&pos_in, off_in, sizeof(loff_t)))
            goto out;
    } else {
        pos_in = fd_file(f_in)->f_pos;
    }
    if (off_out) {
        if (copy_from_user(&pos_out, off_out, sizeof(loff_t)))
            goto out;
    } else {
        pos_out = fd_file(f_out)->f_pos;
    }
    ret = -EINVAL;
    // User space may pass no flags at all, which keeps COPY_FILE_SPLICE for kernel callers.
    if (flags != 0)
        goto out;
    ret = vfs_copy_file_range(fd_file(f_in), pos_in, fd_file(f_out), pos_out, len, flags);
    // Both positions move by the bytes actually copied: from 100 and 0, a result of 50 gives 150
    // and 50. On 0 or an error neither offsets nor file positions are touched.
    if (ret > 0) {
        pos_in += ret;
        pos_out += ret;
        if (off_in) {
            if (copy_to_user(off_in, &pos_in, sizeof(loff_t)))
                ret = -EFAULT;
        } else {
            fd_file(f_in)->f_pos = pos_in;
        }
        if (off_out) {
            if (copy_to_user(off_out, &pos_out, sizeof(loff_t)))
                ret = -EFAULT;
        } else {
            fd_file(f_out)->f_pos = pos_out;
        }
    }
out:
    fdput(f_out);
out_in:
    fdput(f_in);
    return ret;
}
