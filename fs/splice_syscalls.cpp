// The splice, tee and vmsplice system calls: file to pipe, pipe to file,
// pipe to pipe, duplicating a pipe's buffers, and user pages into a pipe
// (or a pipe's data out to user memory).
#include <ovrel/splice.h>
#include <ovrel/file.h>
#include <ovrel/fdtable.h>
#include <ovrel/fs.h>
#include <ovrel/fs_super.h>
#include <ovrel/mm.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/signal.h>
#include <ovrel/slab.h>
#include <ovrel/syscalls.h>
#include <ovrel/uaccess.h>
#include <ovrel/uio.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>

// A regular file's write runs under its file system's freeze protection.
static void splice_start_write(file *f)
{
    if (S_ISREG(file_inode(f)->i_mode))
        sb_start_write(file_inode(f)->i_sb);
}
// Tests the same mode as splice_start_write, so the two calls balance. do_splice runs it whether
// the file's method succeeded or failed, since a start without its end would leave a later freeze
// waiting for this writer.
static void splice_end_write(file *f)
{
    if (S_ISREG(file_inode(f)->i_mode))
        sb_end_write(file_inode(f)->i_sb);
}

// Waits for a free slot, pipe lock held: 0, or why not.
static int wait_for_space(pipe_info *pipe, unsigned int flags)
{
    // The pipe lock is given up while pipe_wait_writable sleeps, so readers and room are both
    // tested afresh on each pass.
    for (;;) {
        // Tested before the room: a pipe nobody reads gives -EPIPE even when it has free slots.
        if (unlikely(!pipe->readers)) {
            (void)send_sig(SIGPIPE, current, 0);
            return -EPIPE;
        }
        // Fullness is head minus tail against usage_limit, not ring_size: head 20, tail 4 and a
        // limit of 16 is full.
        if (!pipe_full(pipe->head, pipe->tail, pipe->usage_limit))
            return 0;
        if (flags & SPLICE_F_NONBLOCK)
            return -EAGAIN;
        if (signal_pending(current))
            return -ERESTARTSYS;
        pipe_wait_writable(pipe);
    }
}

// Waits for one free slot, then calls the read side with the pipe still locked, so no other writer
// can take that slot in between. The result may be less than len, and the file position moves
// through offset.
ssize_t splice_file_to_pipe(file *in, pipe_info *opipe, loff_t *offset, size_t len,
                            unsigned int flags)
{
    pipe_lock(opipe);
    ssize_t ret = wait_for_space(opipe, flags);
    if (!ret)
        ret = do_splice_to(in, offset, opipe, len, flags);
    pipe_unlock(opipe);
    // Readers are woken after the unlock, so they don't run straight into a held lock, and not at
    // all when nothing was added.
    if (ret > 0)
        wakeup_pipe_readers(opipe);
    return ret;
}

// ---- pipe to pipe ----

// Waits until the input has data or no writers; takes the lock only to wait.
static int ipipe_prep(pipe_info *pipe, unsigned int flags)
{
    // An unlocked peek, good enough as a hint: the callers test the pipe again under both locks
    // before they touch a buffer.
    if (!pipe_empty(READ_ONCE(pipe->head), READ_ONCE(pipe->tail)))
        return 0;
    int ret = 0;
    pipe_lock(pipe);
    while (pipe_empty(pipe->head, pipe->tail)) {
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        // Empty with no writers is end of input, reported as 0 and not as an error; the caller
        // then finds nothing to move and returns 0. This test stands before the non-blocking one
        // so that end of input doesn't turn into -EAGAIN.
        if (!pipe->writers)
            break;
        if (flags & SPLICE_F_NONBLOCK) {
            ret = -EAGAIN;
            break;
        }
        pipe_wait_readable(pipe);
    }
    pipe_unlock(pipe);
    return ret;
}

// Waits until the output has room or no readers.
static int opipe_prep(pipe_info *pipe, unsigned int flags)
{
    // The shortcut ignores a missing reader when there is room; splice_pipe_to_pipe and link_pipe
    // test for readers themselves once they hold the locks.
    if (!pipe_full(READ_ONCE(pipe->head), READ_ONCE(pipe->tail), READ_ONCE(pipe->usage_limit)))
        return 0;
    int ret = 0;
    pipe_lock(pipe);
    while (pipe_full(pipe->head, pipe->tail, pipe->usage_limit)) {
        if (!pipe->readers) {
            (void)send_sig(SIGPIPE, current, 0);
            ret = -EPIPE;
            break;
        }
        if (flags & SPLICE_F_NONBLOCK) {
            ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        pipe_wait_writable(pipe);
    }
    pipe_unlock(pipe);
    return ret;
}

// Moves up to len bytes by handing over page references, without copying data. It sleeps on one
// pipe at a time in the two prep calls, then takes both locks and moves what it can. Once
// something has moved, it returns that count and doesn't wait for more.
static ssize_t splice_pipe_to_pipe(pipe_info *ipipe, pipe_info *opipe, size_t len,
                                   unsigned int flags)
{
    ssize_t ret = 0;
    bool input_wakeup = false;

retry:
    // A retry happens only while ret is 0, so overwriting it here loses no byte count.
    ret = ipipe_prep(ipipe, flags);
    if (ret)
        return ret;
    ret = opipe_prep(opipe, flags);
    if (ret)
        return ret;

    // address order: two callers moving data in opposite directions agree
    pipe_double_lock(ipipe, opipe);
    {
        // Head and tail run freely and are masked on use, which needs a power-of-two ring: with 16
        // slots the mask is 15, and index 18 lands in slot 2.
        u32 i_mask = ipipe->ring_size - 1, o_mask = opipe->ring_size - 1;
        do {
            if (!opipe->readers) {
                (void)send_sig(SIGPIPE, current, 0);
                // Bytes already moved take precedence over the error, though the signal has been
                // sent either way.
                if (!ret)
                    ret = -EPIPE;
                break;
            }
            u32 i_head = ipipe->head, i_tail = ipipe->tail;
            u32 o_head = opipe->head, o_tail = opipe->tail;
            // End of input: returns the bytes moved so far, or 0.
            if (pipe_empty(i_head, i_tail) && !ipipe->writers)
                break;
            if (pipe_empty(i_head, i_tail) || pipe_full(o_head, o_tail, opipe->usage_limit)) {
                if (ret)
                    break;
                if (flags & SPLICE_F_NONBLOCK) {
                    ret = -EAGAIN;
                    break;
                }
                // Both locks must go before the retry, because the prep calls take a pipe's lock
                // themselves and may sleep.
                pipe_unlock(ipipe);
                pipe_unlock(opipe);
                goto retry;
            }
            pipe_buf *ibuf = &ipipe->bufs[i_tail & i_mask];
            pipe_buf *obuf = &opipe->bufs[o_head & o_mask];
            size_t o_len;
            // With len 5000 and two input buffers of 4096 bytes, the first moves whole and leaves
            // len at 904. The second is split: the output gets 904 bytes, and the input keeps 3192
            // at an offset 904 further on.
            if (len >= ibuf->len) {
                // the whole buffer changes pipes with its reference
                *obuf = *ibuf;
                // The page reference now belongs to the output slot; clearing ops keeps the old
                // slot from being released as well.
                ibuf->ops = nullptr;
                ipipe->tail = i_tail + 1;
                input_wakeup = true;
                o_len = obuf->len;
            } else {
                // After a split both pipes point at the same page, so the output needs a reference
                // of its own. It is taken before the copy, and on failure neither pipe has
                // changed.
                if (!ibuf->ops->get(ipipe, ibuf)) {
                    if (!ret)
                        ret = -EFAULT;
                    break;
                }
                *obuf = *ibuf;
                // The page is now shared, so it can't be given away as a gift. Nor may a later
                // write be merged behind the output's bytes, because that is where the input's
                // remaining data begins.
                obuf->flags &= ~(PIPE_BUF_FLAG_GIFT | PIPE_BUF_FLAG_CAN_MERGE);
                obuf->len = (u32)len;
                ibuf->offset += (u32)len;
                ibuf->len -= (u32)len;
                o_len = len;
            }
            // The head moves after the slot is filled, so the new buffer becomes part of the pipe
            // complete.
            opipe->head = o_head + 1;
            ret += (ssize_t)o_len;
            len -= o_len;
        } while (len);
    }
    pipe_unlock(ipipe);
    pipe_unlock(opipe);
    if (ret > 0)
        wakeup_pipe_readers(opipe);
    // A split buffer still occupies its input slot, so writers are woken only if a whole buffer
    // left.
    if (input_wakeup)
        wakeup_pipe_writers(ipipe);
    return ret;
}

// ---- splice ----

// Drains a pipe into a file through the file's method.
static ssize_t do_splice_from(pipe_info *pipe, file *out, loff_t *ppos, size_t len,
                              unsigned int flags)
{
    if (unlikely(!out->f_op->splice_write))
        return -EINVAL; // no method: refused like a missing read method
    return out->f_op->splice_write(pipe, out, ppos, len, flags);
}

// Picks the path by which ends are pipes; at least one must be. The offsets are kernel pointers,
// and a null one means the file's own position is used and advanced. A pipe has no position, so an
// offset given for one is -ESPIPE.
ssize_t do_splice(file *in, loff_t *off_in, file *out, loff_t *off_out, size_t len,
                  unsigned int flags)
{
    if (unlikely(!(in->f_mode & FMODE_READ) || !(out->f_mode & FMODE_WRITE)))
        return -EBADF;
    pipe_info *ipipe = get_pipe_info(in, true);
    pipe_info *opipe = get_pipe_info(out, true);
    loff_t offset;
    ssize_t ret;

    if (ipipe && opipe) {
        if (off_in || off_out)
            return -ESPIPE;
        // The pipe-to-pipe path locks both pipes, so the two must be different.
        if (ipipe == opipe)
            return -EINVAL;
        // Either end may have to wait here, so O_NONBLOCK on either file makes the call
        // non-blocking. The two mixed cases below look at the pipe's file alone.
        if ((in->f_flags | out->f_flags) & O_NONBLOCK)
            flags |= SPLICE_F_NONBLOCK;
        return splice_pipe_to_pipe(ipipe, opipe, len, flags);
    }
    if (ipipe) {
        if (off_in)
            return -ESPIPE;
        if (off_out) {
            // An explicit offset is a positional write, which the file must permit separately from
            // plain writing.
            if (!(out->f_mode & FMODE_PWRITE))
                return -EINVAL;
            offset = *off_out;
        } else {
            offset = out->f_pos;
        }
        // Appending would ignore the offset worked out above, so the two are not combined.
        if (unlikely(out->f_flags & O_APPEND))
            return -EINVAL;
        // Done before splice_start_write, so a refusal here has no freeze protection to undo.
        int err = rw_verify_area(WRITE, out, &offset, len);
        if (unlikely(err < 0))
            return err;
        if (in->f_flags & O_NONBLOCK)
            flags |= SPLICE_F_NONBLOCK;
        splice_start_write(out);
        ret = do_splice_from(ipipe, out, &offset, len, flags);
        splice_end_write(out);
        // The method worked on a local copy, and one place receives the result: with an explicit
        // offset, f_pos stays as it was.
        if (off_out)
            *off_out = offset;
        else
            out->f_pos = offset;
        return ret;
    }
    if (opipe) {
        if (off_out)
            return -ESPIPE;
        if (off_in) {
            if (!(in->f_mode & FMODE_PREAD))
                return -EINVAL;
            offset = *off_in;
        } else {
            offset = in->f_pos;
        }
        if (out->f_flags & O_NONBLOCK)
            flags |= SPLICE_F_NONBLOCK;
        ret = splice_file_to_pipe(in, opipe, &offset, len, flags);
        if (off_in)
            *off_in = offset;
        else
            in->f_pos = offset;
        return ret;
    }
    return -EINVAL;
}

// Carries the offsets between user memory and do_splice. The pipe tests come first, so an offset
// passed for a pipe gives -ESPIPE even if its pointer is bad.
static ssize_t __do_splice(file *in, loff_t __user *off_in, file *out, loff_t __user *off_out,
                           size_t len, unsigned int flags)
{
    pipe_info *ipipe = get_pipe_info(in, true);
    pipe_info *opipe = get_pipe_info(out, true);
    loff_t kin, kout;
    loff_t *pin = nullptr, *pout = nullptr;

    if (ipipe && off_in)
        return -ESPIPE;
    if (opipe && off_out)
        return -ESPIPE;
    if (off_in) {
        if (copy_from_user(&kin, off_in, sizeof(loff_t)))
            return -EFAULT;
        pin = &kin;
    }
    if (off_out) {
        if (copy_from_user(&kout, off_out, sizeof(loff_t)))
            return -EFAULT;
        pout = &kout;
    }
    ssize_t ret = do_splice(in, pin, out, pout, len, flags);
    // On failure the user's offsets are left unwritten.
    if (ret < 0)
        return ret;
    // the data moved, but the caller cannot learn the new offset
    if (pin && copy_to_user(off_in, pin, sizeof(loff_t)))
        return -EFAULT;
    if (pout && copy_to_user(off_out, pout, sizeof(loff_t)))
        return -EFAULT;
    return ret;
}

SYSCALL_DEFINE6(splice, int, fd_in, loff_t __user *, off_in, int, fd_out, loff_t __user *, off_out,
                size_t, len, unsigned int, flags)
{
    // A zero length succeeds before the flags or descriptors are looked at; tee checks its flags
    // first.
    if (unlikely(!len))
        return 0;
    if (unlikely(flags & ~SPLICE_F_ALL))
        return -EINVAL;
    fd in = fdget((unsigned int)fd_in);
    if (fd_empty(in))
        return -EBADF;
    fd out = fdget((unsigned int)fd_out);
    ssize_t ret = -EBADF;
    if (!fd_empty(out)) {
        ret = __do_splice(fd_file(in), off_in, fd_file(out), off_out, len, flags);
        fdput(out);
    }
    fdput(in);
    return ret;
}

// ---- tee ----

// Links the input's buffers into the output without consuming them.
static ssize_t link_pipe(pipe_info *ipipe, pipe_info *opipe, size_t len, unsigned int flags)
{
    ssize_t ret = 0;
    pipe_double_lock(ipipe, opipe);
    u32 i_tail = ipipe->tail, i_mask = ipipe->ring_size - 1;
    u32 o_head = opipe->head, o_mask = opipe->ring_size - 1;
    do {
        if (!opipe->readers) {
            (void)send_sig(SIGPIPE, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        // Stops with the count so far and doesn't wait: do_tee did the waiting before the locks
        // were taken, and the pipes may have changed since.
        if (pipe_empty(ipipe->head, i_tail) || pipe_full(o_head, opipe->tail, opipe->usage_limit))
            break;
        pipe_buf *ibuf = &ipipe->bufs[i_tail & i_mask];
        pipe_buf *obuf = &opipe->bufs[o_head & o_mask];
        // The page will sit in both pipes, and each must be able to release it independently.
        if (!ibuf->ops->get(ipipe, ibuf)) {
            if (!ret)
                ret = -EFAULT;
            break;
        }
        *obuf = *ibuf;
        obuf->flags &= ~(PIPE_BUF_FLAG_GIFT | PIPE_BUF_FLAG_CAN_MERGE);
        // Shortens the copy alone; the input buffer keeps its full length.
        if (obuf->len > len)
            obuf->len = (u32)len;
        opipe->head = ++o_head;
        ret += obuf->len;
        len -= obuf->len;
        // Only this local cursor advances. ipipe->tail stays put, so a reader of the input still
        // gets the same data, and no input writer needs waking.
        i_tail++;
    } while (len);
    pipe_unlock(ipipe);
    pipe_unlock(opipe);
    if (ret > 0)
        wakeup_pipe_readers(opipe);
    return ret;
}

ssize_t do_tee(file *in, file *out, size_t len, unsigned int flags)
{
    if (unlikely(!(in->f_mode & FMODE_READ) || !(out->f_mode & FMODE_WRITE)))
        return -EBADF;
    pipe_info *ipipe = get_pipe_info(in, true);
    pipe_info *opipe = get_pipe_info(out, true);
    if (!ipipe || !opipe || ipipe == opipe)
        return -EINVAL;
    if ((in->f_flags | out->f_flags) & O_NONBLOCK)
        flags |= SPLICE_F_NONBLOCK;
    // Each prep call holds one pipe's lock at most, so neither sleeps while the other pipe is
    // locked.
    ssize_t ret = ipipe_prep(ipipe, flags);
    if (!ret) {
        ret = opipe_prep(opipe, flags);
        if (!ret)
            ret = link_pipe(ipipe, opipe, len, flags);
    }
    return ret;
}

SYSCALL_DEFINE4(tee, int, fdin, int, fdout, size_t, len, unsigned int, flags)
{
    if (unlikely(flags & ~SPLICE_F_ALL))
        return -EINVAL;
    if (unlikely(!len))
        return 0;
    fd in = fdget((unsigned int)fdin);
    if (fd_empty(in))
        return -EBADF;
    ssize_t ret = -EBADF;
    fd out = fdget((unsigned int)fdout);
    if (!fd_empty(out)) {
        ret = do_tee(fd_file(in), fd_file(out), len, flags);
        fdput(out);
    }
    fdput(in);
    return ret;
}

// ---- vmsplice ----

// The most user pages pinned per step.
#define VMSPLICE_BATCH 16

// Adds the user pages behind the iterator, one buffer per page, until the
// pipe is full: bytes added, or the error of the first failure.
static ssize_t iter_to_pipe(iov_iter *from, pipe_info *pipe, unsigned int buf_flags)
{
    pipe_buf buf = {};
    buf.ops = &user_page_pipe_buf_ops;
    buf.flags = buf_flags;
    size_t total = 0;
    ssize_t ret = 0;

    while (iov_iter_count(from)) {
        page *pages[VMSPLICE_BATCH];
        size_t start;
        // The byte limit is the largest signed value, so in effect the batch size bounds a step.
        // The call also advances the iterator past the bytes it returns, hence the revert below.
        ssize_t left = iov_iter_get_pages2(from, pages, ~0UL >> 1, VMSPLICE_BATCH, &start);
        if (left <= 0) {
            ret = left;
            break;
        }
        // With 4096-byte pages, start 100 and left 8192 make three pages, filled with 3996, 4096
        // and 100 bytes.
        int n = (int)DIV_ROUND_UP((size_t)left + start, PAGE_SIZE);
        for (int i = 0; i < n; i++) {
            size_t size = min((size_t)left, PAGE_SIZE - start);
            buf.page = pages[i];
            buf.offset = (u32)start;
            buf.len = (u32)size;
            ret = add_to_pipe(pipe, &buf);
            if (unlikely(ret < 0)) {
                // the pages not added go back to the user's iterator
                iov_iter_revert(from, (size_t)left);
                // Begins after page i, whose reference is left to add_to_pipe; the later ones were
                // never offered to the pipe and are dropped here.
                while (++i < n)
                    put_page(pages[i]);
                goto out;
            }
            total += (size_t)ret;
            left -= (ssize_t)size;
            // Only the first page of a batch can begin part-way in.
            start = 0;
        }
    }
out:
    // Bytes already in the pipe win over a later error, so the caller learns how far it got.
    return total ? (ssize_t)total : ret;
}

static ssize_t vmsplice_to_pipe(file *f, iov_iter *iter, unsigned int flags)
{
    pipe_info *pipe = get_pipe_info(f, true);
    if (!pipe)
        return -EBADF;
    unsigned int buf_flags = (flags & SPLICE_F_GIFT) ? PIPE_BUF_FLAG_GIFT : 0;
    pipe_lock(pipe);
    ssize_t ret = wait_for_space(pipe, flags);
    if (!ret)
        ret = iter_to_pipe(iter, pipe, buf_flags);
    pipe_unlock(pipe);
    if (ret > 0)
        wakeup_pipe_readers(pipe);
    return ret;
}

// Runs the pipe's buffers through pipe_to_user, which finds the destination iterator in sd.target.
// The iterator's length is the most that will be taken.
static ssize_t vmsplice_to_user(file *f, iov_iter *iter, unsigned int flags)
{
    pipe_info *pipe = get_pipe_info(f, true);
    if (!pipe)
        return -EBADF;
    splice_state sd = {};
    sd.remaining = iov_iter_count(iter);
    sd.flags = flags;
    sd.target.iter = iter;
    ssize_t ret = 0;
    if (sd.remaining) {
        pipe_lock(pipe);
        ret = __splice_from_pipe(pipe, &sd, pipe_to_user);
        pipe_unlock(pipe);
    }
    return ret;
}

SYSCALL_DEFINE4(vmsplice, int, fdnum, const iovec __user *, uiov, unsigned long, nr_segs,
                unsigned int, flags)
{
    if (unlikely(flags & ~SPLICE_F_ALL))
        return -EINVAL;
    fd f = fdget((unsigned int)fdnum);
    if (fd_empty(f))
        return -EBADF;
    ssize_t ret;
    int type;
    // The descriptor's mode sets the direction: a writable one takes user pages in, otherwise a
    // readable one gives data out. Writing is tested first, so it wins if both are set.
    if (fd_file(f)->f_mode & FMODE_WRITE) {
        type = ITER_SOURCE;
    } else if (fd_file(f)->f_mode & FMODE_READ) {
        type = ITER_DEST;
    } else {
        fdput(f);
        return -EBADF;
    }
    iovec iovstack[UIO_FASTIOV];
    iovec *iov = iovstack;
    iov_iter iter;
    // Clamped to one above the limit before the narrowing cast, so an oversized count stays
    // oversized. Without it, 4294967297 would be cut to 1 and pass.
    ret = import_iovec(type, uiov, (unsigned int)min(nr_segs, (unsigned long)UIO_MAXIOV + 1),
                       UIO_FASTIOV, &iov, &iter);
    if (ret >= 0) {
        if (!iov_iter_count(&iter))
            ret = 0;
        else if (type == ITER_SOURCE)
            ret = vmsplice_to_pipe(fd_file(f), &iter, flags);
        else
            ret = vmsplice_to_user(fd_file(f), &iter, flags);
        // iov began as the stack array, so this relies on import_iovec having replaced it with a
        // heap array or null.
        kfree(iov);
    }
    fdput(f);
    return ret;
}
