// Moving pages through pipes: the buffer kinds splice puts into pipes,
// filling a pipe with pages, draining it through an actor, and the generic
// splice_read and splice_write methods of file systems.
#include <ovrel/splice.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/fasync.h>
#include <ovrel/pagemap.h>
#include <ovrel/mm.h>
#include <ovrel/slab.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/signal.h>
#include <ovrel/uio.h>
#include <ovrel/bvec.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/atomic.h>
#include <ovrel/bug.h>

// ---- buffer kinds ----

// A page-cache page that is not up to date was being read when it went into
// the pipe: wait for that read and report what became of the page.
static int page_cache_pipe_buf_confirm(pipe_info *pipe, pipe_buf *buf)
{
    page *pg = buf->page;
    if (PageUptodate(pg))
        return 0;
    // The reader of the page holds this lock until its read ends, so taking the lock is the wait.
    // Holding it also keeps truncation away while the two tests below are made.
    lock_page(pg);
    int err = 0;
    // Tested first because a truncated page may also be not up to date. The draining code turns
    // -ENODATA into a plain end of transfer, while -EIO is reported as an error.
    if (!pg->mapping)
        err = -ENODATA; // truncated meanwhile
    else if (!PageUptodate(pg))
        err = -EIO; // the read failed
    unlock_page(pg);
    return err;
}

static void page_cache_pipe_buf_release(pipe_info *pipe, pipe_buf *buf)
{
    put_page(buf->page);
    buf->flags &= ~PIPE_BUF_FLAG_LRU;
}

// Takes the page out of the page cache so that the consumer owns it; the
// folio stays locked on success.
static bool page_cache_pipe_buf_try_steal(pipe_info *pipe, pipe_buf *buf)
{
    folio *f = page_folio(buf->page);
    folio_lock(f);
    address_space *mapping = folio_mapping_raw(f);
    if (mapping) {
        WARN_ON(!folio_test_uptodate(f));
        // A page still being written to disk must not change hands, or the new owner could alter
        // it during the write.
        folio_wait_writeback(f);
        // File system private data has to be detached before the folio can leave the cache; if it
        // cannot be, the steal fails.
        if (folio_test_private(f) && !filemap_release_folio(f, GFP_KERNEL))
            goto fail;
        if (mapping_evict_folio(mapping, f)) {
            buf->flags |= PIPE_BUF_FLAG_LRU;
            return true;
        }
    }
// Also reached when the folio has no mapping any more or the eviction is refused. The consumer
// then does not own the page and must copy from it.
fail:
    folio_unlock(f);
    return false;
}

// The only table here with a confirm method, because these pages may enter the pipe while their
// read is still running.
const pipe_buf_operations page_cache_pipe_buf_ops = {
    .confirm = page_cache_pipe_buf_confirm,
    .release = page_cache_pipe_buf_release,
    .try_steal = page_cache_pipe_buf_try_steal,
    .get = generic_pipe_buf_get,
};

// Only pages the user gave away may be taken.
static bool user_page_pipe_buf_try_steal(pipe_info *pipe, pipe_buf *buf)
{
    if (!(buf->flags & PIPE_BUF_FLAG_GIFT))
        return false;
    // Set before the generic steal is tried; page_cache_pipe_buf_release, which this kind shares,
    // clears it again.
    buf->flags |= PIPE_BUF_FLAG_LRU;
    return generic_pipe_buf_try_steal(pipe, buf);
}

const pipe_buf_operations user_page_pipe_buf_ops = {
    .confirm = nullptr,
    .release = page_cache_pipe_buf_release,
    .try_steal = user_page_pipe_buf_try_steal,
    .get = generic_pipe_buf_get,
};

// With no try_steal method a consumer can never take the page over, only read or copy it.
const pipe_buf_operations nosteal_pipe_buf_ops = {
    .confirm = nullptr,
    .release = generic_pipe_buf_release,
    .try_steal = nullptr,
    .get = generic_pipe_buf_get,
};

const pipe_buf_operations default_pipe_buf_ops = {
    .confirm = nullptr,
    .release = generic_pipe_buf_release,
    .try_steal = generic_pipe_buf_try_steal,
    .get = generic_pipe_buf_get,
};

// ---- wake-ups ----

void wakeup_pipe_readers(pipe_info *pipe)
{
    // Makes the caller's change to the pipe visible before the wait queue is looked at. Without it
    // a task just going to sleep could miss the change while this side sees an empty queue, and
    // the wake-up would be lost.
    smp_mb();
    if (waitqueue_active(&pipe->rd_wait))
        wake_up_interruptible(&pipe->rd_wait);
    kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
}

void wakeup_pipe_writers(pipe_info *pipe)
{
    smp_mb();
    if (waitqueue_active(&pipe->wr_wait))
        wake_up_interruptible(&pipe->wr_wait);
    kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
}

// ---- filling ----

ssize_t splice_to_pipe(pipe_info *pipe, splice_pages *spd)
{
    // Saved because nr_pages is counted down below and ends as the number of pages not placed.
    // Whatever the result, the caller gives up all its pages: they go into the pipe or to
    // release_page.
    unsigned int spd_pages = (unsigned int)spd->nr_pages;
    unsigned int page_nr = 0;
    ssize_t ret = 0;

    if (!spd_pages)
        return 0;
    if (unlikely(!pipe->readers)) {
        (void)send_sig(SIGPIPE, current, 0);
        ret = -EPIPE;
        goto out;
    }
    {
        u32 mask = pipe->ring_size - 1;
        while (!pipe_full(pipe->head, pipe->tail, pipe->usage_limit)) {
            // head and tail count up freely and are masked only to pick a slot, so ring_size must
            // be a power of two. With 8 slots, a head of 9 means slot 1.
            pipe_buf *buf = &pipe->bufs[pipe->head & mask];
            buf->page = spd->pages[page_nr];
            buf->offset = spd->partial[page_nr].offset;
            buf->len = spd->partial[page_nr].len;
            buf->private_data = spd->partial[page_nr].private_data;
            buf->ops = spd->buf_ops;
            buf->flags = 0;
            pipe->head++;
            page_nr++;
            ret += buf->len;
            if (!--spd->nr_pages)
                break;
        }
    }
    if (!ret)
        ret = -EAGAIN;
out:
    // With 5 pages and room for 3, pages 3 and 4 are released here and the byte count of the first
    // three is returned. After -EPIPE all 5 are released.
    while (page_nr < spd_pages)
        spd->release_page(spd, page_nr++);
    return ret;
}

ssize_t add_to_pipe(pipe_info *pipe, pipe_buf *buf)
{
    // Takes over the caller's reference in every case: on success the record is copied into a
    // slot, otherwise it is released before the error returns. The caller must not release buf
    // itself.
    int ret;
    if (unlikely(!pipe->readers)) {
        (void)send_sig(SIGPIPE, current, 0);
        ret = -EPIPE;
    } else if (pipe_full(pipe->head, pipe->tail, pipe->usage_limit)) {
        ret = -EAGAIN;
    } else {
        pipe->bufs[pipe->head & (pipe->ring_size - 1)] = *buf;
        pipe->head++;
        return buf->len;
    }
    buf->ops->release(pipe, buf);
    return ret;
}

int splice_grow_spd(const pipe_info *pipe, splice_pages *spd)
{
    // Read once, as the limit may change meanwhile. Both arrays and nr_pages_max come from the
    // same value, and splice_shrink_spd relies on nr_pages_max to tell whether the arrays were
    // allocated.
    unsigned int buffers = READ_ONCE(pipe->usage_limit);
    spd->nr_pages_max = buffers;
    // The arrays already set in spd are large enough, so they stay in use and are not freed later.
    if (buffers <= SPLICE_PAGES_STACK)
        return 0;
    spd->pages = (page **)kmalloc_array(buffers, sizeof(page *), GFP_KERNEL);
    spd->partial = (splice_partial *)kmalloc_array(buffers, sizeof(splice_partial), GFP_KERNEL);
    if (spd->pages && spd->partial)
        return 0;
    kfree(spd->pages);
    kfree(spd->partial);
    // nr_pages_max still holds the large count after a failure, so a later splice_shrink_spd would
    // free these pointers; null makes that harmless.
    spd->pages = nullptr;
    spd->partial = nullptr;
    return -ENOMEM;
}

void splice_shrink_spd(splice_pages *spd)
{
    if (spd->nr_pages_max <= SPLICE_PAGES_STACK)
        return;
    kfree(spd->pages);
    kfree(spd->partial);
}

// ---- draining ----

// Releases zero-length buffers at the tail (a read into the pipe may leave one).
static void eat_empty_buffers(pipe_info *pipe)
{
    u32 mask = pipe->ring_size - 1;
    while (!pipe_empty(pipe->head, pipe->tail)) {
        pipe_buf *buf = &pipe->bufs[pipe->tail & mask];
        // Stops at the first buffer with data. Empty ones behind it are met only once they reach
        // the tail.
        if (buf->len)
            return;
        pipe_buf_release(pipe, buf);
        pipe->tail++;
    }
}

// Waits for data: 1 when a buffer is at the tail, 0 at the end of data or
// when bytes were already moved, or an error.
static int splice_from_pipe_next(pipe_info *pipe, splice_state *sd)
{
    // Checked even if data is ready, so a long transfer can be interrupted between rounds. Bytes
    // already moved still win over this error in the callers' return value.
    if (signal_pending(current))
        return -ERESTARTSYS;
    for (;;) {
        eat_empty_buffers(pipe);
        if (!pipe_empty(pipe->head, pipe->tail))
            return 1;
        // Comes after the test for data, so what the last writer left behind is delivered before
        // the end is reported.
        if (!pipe->writers)
            return 0;
        // Once something has moved, a short count is returned rather than sleeping for more.
        if (sd->done > 0)
            return 0;
        if (sd->flags & SPLICE_F_NONBLOCK)
            return -EAGAIN;
        if (signal_pending(current))
            return -ERESTARTSYS;
        // Writers may be asleep waiting for the slots this task has freed. They must be woken
        // before it sleeps itself, or both sides could wait for each other.
        if (sd->wake_writers) {
            wakeup_pipe_writers(pipe);
            sd->wake_writers = false;
        }
        pipe_wait_readable(pipe);
    }
}

// Offers the buffers to the actor: 1 to go on waiting for more, 0 when the
// transfer is complete, or the actor's error.
static int splice_from_pipe_feed(pipe_info *pipe, splice_state *sd, splice_actor actor)
{
    u32 mask = pipe->ring_size - 1;
    while (!pipe_empty(pipe->head, pipe->tail)) {
        pipe_buf *buf = &pipe->bufs[pipe->tail & mask];
        sd->cur_len = buf->len;
        if (sd->cur_len > sd->remaining)
            sd->cur_len = (u32)sd->remaining;
        if (buf->ops->confirm) {
            int err = buf->ops->confirm(pipe, buf);
            if (unlikely(err))
                return err == -ENODATA ? 0 : err; // truncated: nothing more to give
        }
        int ret = actor(pipe, buf, sd);
        // Zero or an error from the actor ends the transfer and leaves this buffer at the tail
        // with its offset and length unchanged.
        if (ret <= 0)
            return ret;
        // A partly used buffer stays at the tail with its start moved on: if the actor takes 1000
        // of 4096 bytes, 3096 are left for the next call.
        buf->offset += (u32)ret;
        buf->len -= (u32)ret;
        sd->done += (u64)ret;
        sd->pos += ret;
        sd->remaining -= (u64)ret;
        sd->cur_len -= (u32)ret;
        if (!buf->len) {
            pipe_buf_release(pipe, buf);
            pipe->tail++;
            // Only noted here; the wake-up is put off until the task is about to sleep or the
            // transfer ends, so one covers many freed slots.
            if (pipe->files)
                sd->wake_writers = true;
        }
        if (!sd->remaining)
            return 0;
    }
    return 1;
}

ssize_t __splice_from_pipe(pipe_info *pipe, splice_state *sd, splice_actor actor)
{
    int ret;
    // Both fields are reset here, while remaining, flags, pos and target must be set by the
    // caller. The pipe lock is the caller's job too, as splice_from_pipe shows.
    sd->done = 0;
    sd->wake_writers = false;
    do {
        cond_resched();
        ret = splice_from_pipe_next(pipe, sd);
        if (ret > 0)
            ret = splice_from_pipe_feed(pipe, sd, actor);
    } while (ret > 0);
    if (sd->wake_writers)
        wakeup_pipe_writers(pipe);
    // Progress hides a later error: if 8192 bytes moved before -EIO, the result is 8192.
    return sd->done ? (ssize_t)sd->done : ret;
}

ssize_t splice_from_pipe(pipe_info *pipe, file *out, loff_t *ppos, size_t len, unsigned int flags,
                         splice_actor actor)
{
    splice_state sd = {};
    sd.remaining = len;
    sd.flags = flags;
    // Only this copy advances during the transfer; *ppos is read but not updated here.
    sd.pos = *ppos;
    sd.target.file = out;
    pipe_lock(pipe);
    ssize_t ret = __splice_from_pipe(pipe, &sd, actor);
    pipe_unlock(pipe);
    return ret;
}

int pipe_to_user(pipe_info *pipe, pipe_buf *buf, splice_state *sd)
{
    size_t n = copy_page_to_iter(buf->page, buf->offset, sd->cur_len, sd->target.iter);
    // A short copy counts as a failure, so the buffer is not consumed even in part.
    return n == sd->cur_len ? (int)n : -EFAULT;
}

// Hands one buffer to a socket, telling it whether more follows.
static int pipe_to_sendpage(pipe_info *pipe, pipe_buf *buf, splice_state *sd)
{
    file *out = sd->target.file;
    if (!out->f_op->sendpage)
        return -EINVAL;
    int more = (sd->flags & SPLICE_F_MORE) ? SPLICE_MSG_MORE : 0;
    // Set only if this buffer does not complete the request and another one is already queued
    // behind it. A last buffer must go without it, or the socket would go on holding data back for
    // a page that is not coming.
    if (sd->cur_len < sd->remaining && pipe_occupancy(pipe->head, pipe->tail) > 1)
        more |= SPLICE_MSG_SENDPAGE_NOTLAST;
    // A local copy, because splice_from_pipe_feed advances sd->pos itself by the returned count.
    loff_t pos = sd->pos;
    return (int)out->f_op->sendpage(out, buf->page, (int)buf->offset, sd->cur_len, &pos, more);
}

ssize_t generic_splice_sendpage(pipe_info *pipe, file *out, loff_t *ppos, size_t len,
                                unsigned int flags)
{
    return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_sendpage);
}

// ---- file methods ----

ssize_t generic_file_splice_read(file *in, loff_t *ppos, pipe_info *pipe, size_t len,
                                 unsigned int flags)
{
    iov_iter to;
    kiocb kiocb;
    // The iterator's destination is the pipe, so read_iter fills pipe slots directly and no
    // intermediate buffer is needed.
    iov_iter_pipe(&to, ITER_DEST, pipe, len);
    init_sync_kiocb(&kiocb, in);
    kiocb.ki_pos = *ppos;
    ssize_t ret = in->f_op->read_iter(&kiocb, &to);
    if (ret > 0) {
        *ppos = kiocb.ki_pos;
        if (!(in->f_flags & O_NOATIME))
            touch_atime(&in->f_path);
    } else if (ret < 0) {
        // give back what the read placed before it failed
        u32 mask = pipe->ring_size - 1;
        // start_head is where the head stood before the read. Stepping back to it releases only
        // the buffers this read added, newest first, and leaves earlier ones in place.
        while (pipe->head != to.start_head) {
            pipe->head--;
            pipe_buf_release(pipe, &pipe->bufs[pipe->head & mask]);
        }
        // nothing fitted: callers treat -EAGAIN as such
        if (ret == -EFAULT)
            ret = -EAGAIN;
    }
    return ret;
}

ssize_t iter_file_splice_write(pipe_info *pipe, file *out, loff_t *ppos, size_t len,
                               unsigned int flags)
{
    splice_state sd = {};
    sd.remaining = len;
    sd.flags = flags;
    sd.pos = *ppos;
    sd.target.file = out;
    // Gathers many pipe buffers into one vector so that the file sees a single large write instead
    // of one call per page. This first reading is made without the pipe lock and only sizes the
    // array.
    unsigned int nbufs = pipe->usage_limit;
    auto *array = (bio_vec *)kcalloc(nbufs, sizeof(bio_vec), GFP_KERNEL);
    ssize_t ret = 0;

    if (unlikely(!array))
        return -ENOMEM;
    pipe_lock(pipe);
    while (sd.remaining) {
        ret = splice_from_pipe_next(pipe, &sd);
        if (ret <= 0)
            break;
        // The limit may have grown before the lock was taken or while splice_from_pipe_next slept,
        // so the array is checked again each round. If the new allocation fails, array is null and
        // the kfree at the end does nothing.
        if (unlikely(nbufs < pipe->usage_limit)) {
            kfree(array);
            nbufs = pipe->usage_limit;
            array = (bio_vec *)kcalloc(nbufs, sizeof(bio_vec), GFP_KERNEL);
            if (!array) {
                ret = -ENOMEM;
                break;
            }
        }
        // The walk uses copies of the indexes. Nothing is taken from the pipe until the write
        // reports how much it accepted.
        u32 head = pipe->head, tail = pipe->tail, mask = pipe->ring_size - 1;
        u64 left = sd.remaining;
        unsigned int n = 0;
        for (; !pipe_empty(head, tail) && left && n < nbufs; tail++) {
            pipe_buf *buf = &pipe->bufs[tail & mask];
            size_t this_len = buf->len;
            if (!this_len)
                continue;
            if (this_len > left)
                this_len = (size_t)left;
            if (buf->ops->confirm) {
                int err = buf->ops->confirm(pipe, buf);
                if (unlikely(err)) {
                    ret = err == -ENODATA ? 0 : err;
                    // Drops the vector gathered in this round without writing it. Its buffers are
                    // still in the pipe, since the tail has not moved, and bytes from earlier
                    // rounds still decide the return value.
                    goto done;
                }
            }
            array[n].bv_page = buf->page;
            array[n].bv_len = (u32)this_len;
            array[n].bv_offset = buf->offset;
            left -= this_len;
            n++;
        }
        iov_iter from;
        // remaining minus left is exactly the sum of the lengths gathered above.
        iov_iter_bvec(&from, ITER_SOURCE, array, n, (size_t)(sd.remaining - left));
        // Advances sd.pos by what it wrote, which is then copied to *ppos. A short write is
        // normal: the loop below trims the pipe, and the next round gathers the rest.
        ret = vfs_iter_write(out, &from, &sd.pos, 0);
        if (ret <= 0)
            break;
        sd.done += (u64)ret;
        sd.remaining -= (u64)ret;
        *ppos = sd.pos;
        // take the written bytes off the tail
        size_t written = (size_t)ret;
        while (written) {
            pipe_buf *buf = &pipe->bufs[pipe->tail & mask];
            // With two buffers of 4096 bytes and 5000 written, the first is released and 904 bytes
            // come off the second, leaving it 3192. Zero-length buffers that the walk skipped are
            // released here too when they are passed.
            if (written >= buf->len) {
                written -= buf->len;
                buf->len = 0;
                pipe_buf_release(pipe, buf);
                pipe->tail++;
                if (pipe->files)
                    sd.wake_writers = true;
            } else {
                buf->offset += (u32)written;
                buf->len -= (u32)written;
                written = 0;
            }
        }
    }
done:
    kfree(array);
    if (sd.wake_writers)
        wakeup_pipe_writers(pipe);
    pipe_unlock(pipe);
    return sd.done ? (ssize_t)sd.done : ret;
}
