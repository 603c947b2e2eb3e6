// Reading files into pipes, and copies between two files through the
// calling task's internal pipe (sendfile, copy_file_range and in-kernel
// users with their own consumer).
#include <ovrel/splice.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/printk.h>
#include <ovrel/dynamic_debug.h>
#include <ovrel/pid.h>
#include <ovrel/sched.h>
#include <ovrel/uio.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/bug.h>

// A file without the splice method in that direction.
static int warn_unsupported(file *f, const char *op)
{
    dynamic_pr_debug("splice %s not supported for file %pD4 (pid: %d comm: %.20s)\n", op, f,
                     task_pid_vnr(current), current->comm);
    return -EINVAL;
}

ssize_t do_splice_to(file *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags)
{
    if (unlikely(!(in->f_mode & FMODE_READ)))
        return -EBADF;
    // never ask for more than the free slots can take
    u32 used = pipe_occupancy(pipe->head, pipe->tail);
    // Occupancy may be at or above the limit, where a plain subtraction would wrap to a huge size.
    // With a limit of 16, 4 slots used and 4096-byte pages, at most 12 pages or 49152 bytes are
    // asked for.
    size_t p_space = used < pipe->usage_limit ? pipe->usage_limit - used : 0;
    len = min(len, p_space << PAGE_SHIFT);
    int ret = rw_verify_area(READ, in, ppos, len);
    if (unlikely(ret < 0))
        return ret;
    if (unlikely(len > MAX_RW_COUNT))
        len = MAX_RW_COUNT;
    if (unlikely(!in->f_op->splice_read))
        return warn_unsupported(in, "read");
    return in->f_op->splice_read(in, ppos, pipe, len, flags);
}

// Empties the internal pipe whatever it still holds.
static void drain_internal_pipe(pipe_info *pipe)
{
    // Goes by slot and not by head and tail, so it does not depend on where a failed or short
    // transfer left the indexes. A slot without ops holds nothing to release.
    for (u32 i = 0; i < pipe->ring_size; i++) {
        pipe_buf *buf = &pipe->bufs[i];
        if (buf->ops)
            pipe_buf_release(pipe, buf);
    }
}

ssize_t splice_direct_to_actor(file *in, splice_state *sd, splice_direct_actor actor)
{
    // The input must be seekable: data read but not consumed is thrown away with the pipe's
    // contents and has to be read again from an earlier position.
    if (unlikely(!(in->f_mode & FMODE_LSEEK)))
        return -EINVAL;
    pipe_info *pipe = current->splice_pipe;
    if (unlikely(!pipe)) {
        pipe = alloc_pipe_info();
        if (!pipe)
            return -ENOMEM;
        // the consumer is this task: the pipe is never without a reader
        pipe->readers = 1;
        // Kept with the task and reused by later calls, which saves setting up a pipe each time;
        // exit_splice_pipe frees it.
        current->splice_pipe = pipe;
    }

    ssize_t ret = 0, bytes = 0;
    size_t len = sd->remaining;
    // Taken before SPLICE_F_NONBLOCK is cleared below, so do_splice_to still sees the flag while
    // the actor does not.
    unsigned int flags = sd->flags;
    // non-blocking is about the input only
    sd->flags &= ~SPLICE_F_NONBLOCK;
    // Remembers the caller's own wish, because the loop sets and clears SPLICE_F_MORE in sd->flags
    // from round to round.
    bool more = sd->flags & SPLICE_F_MORE;
    WARN_ON_ONCE(!pipe_empty(pipe->head, pipe->tail));

    while (len) {
        loff_t pos = sd->pos, prev_pos = pos;
        ret = do_splice_to(in, &pos, pipe, len, flags);
        if (unlikely(ret <= 0)) {
            // The input ended before len was reached, so the last round was sent with
            // SPLICE_F_MORE set. The consumer is told that nothing follows, unless the caller
            // itself announced more.
            if (ret == 0 && !more && bytes && sd->on_eof)
                sd->on_eof(pipe, sd);
            break;
        }
        size_t read_len = (size_t)ret;
        sd->remaining = read_len;
        // a short read means the transfer goes on: tell a socket more follows
        if (read_len < len)
            sd->flags |= SPLICE_F_MORE;
        else if (!more)
            sd->flags &= ~SPLICE_F_MORE;
        ret = actor(pipe, sd);
        if (unlikely(ret <= 0)) {
            // Nothing of this round was consumed, so the position returns to where the read began.
            sd->pos = prev_pos;
            break;
        }
        bytes += ret;
        len -= (size_t)ret;
        sd->pos = pos;
        // If 65536 bytes were read and the actor took 40000, the position becomes prev_pos +
        // 40000. The other 25536 are drained below and can be read again by a later call.
        if ((size_t)ret < read_len) {
            sd->pos = prev_pos + ret;
            break;
        }
    }
    // Runs on every way out of the loop, as the next call expects to find the pipe empty with both
    // indexes equal.
    drain_internal_pipe(pipe);
    pipe->tail = pipe->head = 0;
    if (!(in->f_flags & O_NOATIME))
        touch_atime(&in->f_path);
    return bytes ? bytes : ret;
}

static int direct_splice_actor(pipe_info *pipe, splice_state *sd)
{
    file *out = sd->target.file;
    if (!out->f_op->splice_write)
        return warn_unsupported(out, "write");
    // out_pos is the caller's own output position, so splice_write can advance it directly; the
    // input position is kept apart in sd->pos.
    return (int)out->f_op->splice_write(pipe, out, sd->out_pos, (size_t)sd->remaining, sd->flags);
}

static void direct_file_splice_eof(pipe_info *pipe, splice_state *sd)
{
    file *out = sd->target.file;
    if (out->f_op->splice_eof)
        out->f_op->splice_eof(out);
}

ssize_t do_splice_direct(file *in, loff_t *ppos, file *out, loff_t *opos, size_t len,
                         unsigned int flags)
{
    if (unlikely(!(out->f_mode & FMODE_WRITE)))
        return -EBADF;
    // Appending writes go to the end of the file, which would contradict the explicit output
    // position.
    if (unlikely(out->f_flags & O_APPEND))
        return -EINVAL;
    int err = rw_verify_area(WRITE, out, opos, len);
    if (unlikely(err < 0))
        return err;
    splice_state sd = {};
    sd.remaining = len;
    sd.cur_len = (u32)min(len, (size_t)U32_MAX);
    sd.flags = flags;
    sd.pos = *ppos;
    sd.target.file = out;
    sd.out_pos = opos;
    sd.on_eof = direct_file_splice_eof;
    ssize_t ret = splice_direct_to_actor(in, &sd, direct_splice_actor);
    // sd.pos counts only consumed input, so the caller can go on from *ppos after a short
    // transfer. On zero or an error *ppos is left as it was.
    if (ret > 0)
        *ppos = sd.pos;
    return ret;
}

void exit_splice_pipe(task_struct *tsk)
{
    pipe_info *pipe = tsk->splice_pipe;
    if (!pipe)
        return;
    // Cleared first so that the task never points at a freed pipe.
    tsk->splice_pipe = nullptr;
    free_pipe_info(pipe);
}
