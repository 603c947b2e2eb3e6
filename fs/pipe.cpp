// Pipes and FIFOs: a bounded ring of page buffers between read and write
// ends. Anonymous pipes live on inodes of the internal pipefs; a FIFO is the
// same object attached to a FIFO inode of any file system when it is opened.
//
// Locking: pipe->mutex serialises readers, writers, resizing and fcntl;
// head and tail are also written under rd_wait's spin lock with interrupts
// off (poll reads them locklessly); pipe->files and inode->i_pipe are under
// the inode's i_lock. Waits are exclusive and each woken waiter passes the
// wake-up on while the pipe still allows its kind.
#include <ovrel/sysctl.h>
#include <ovrel/pipe_fs_i.h>
#include <ovrel/capability.h>
#include <ovrel/cred.h>
#include <ovrel/dcache.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/fasync.h>
#include <ovrel/fcntl.h>
#include <ovrel/fdtable.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/fs_context.h>
#include <ovrel/fs_super.h>
#include <ovrel/init.h>
#include <ovrel/libfs.h>
#include <ovrel/log2.h>
#include <ovrel/mm.h>
#include <ovrel/mount.h>
#include <ovrel/pagemap.h>
#include <ovrel/poll.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/signal.h>
#include <ovrel/slab.h>
#include <ovrel/splice.h>
#include <ovrel/syscalls.h>
#include <ovrel/uaccess.h>
#include <ovrel/uio.h>
#include <uapi/ovrel/fcntl_cmd.h>
#include <uapi/ovrel/fs_ioctl.h>

// Carries bytes from writers to readers in page-sized slots. The counters head and tail run freely
// and are masked with ring_size - 1, so a ring needs a power-of-two slot count. create_pipe_files
// builds both ends at once, while fifo_open finds or creates the object on an inode and may wait
// for the other side. pipe_write fills slots at head, pipe_read drains them at tail, and each
// sleeps on its own wait queue until the other makes progress. Each open file holds one count in
// pipe->files, and put_pipe_info frees the pipe with the last one.
#define PIPE_DEF_BUFFERS 16
#define PIPE_MIN_DEF_BUFFERS 2
#define PIPEFS_MAGIC 0x50495045
#define O_NOTIFICATION_PIPE 0x80 // the notification-pipe facility, not built

// In bytes. It caps the default size in alloc_pipe_info and growth in pipe_set_size, in both cases
// only for callers without CAP_SYS_RESOURCE.
unsigned int pipe_max_size = 1048576;
// In slots per user; zero switches the limit off, as it does for the soft limit below.
unsigned long pipe_user_pages_hard;
// 16 * 1024 = 16384 slots, so 1024 default pipes fit. The next one brings the total to 16400 and
// is cut to 2 slots unless the user is privileged.
unsigned long pipe_user_pages_soft = PIPE_DEF_BUFFERS * 1024;

static vfsmount *pipe_mnt;

// ---- locking ----

void pipe_lock(pipe_info *pipe) __no_thread_safety_analysis // taken only while files reference the pipe
{
    if (pipe->files)
        mutex_lock(&pipe->mutex);
}

void pipe_unlock(pipe_info *pipe) __no_thread_safety_analysis // see pipe_lock
{
    if (pipe->files)
        mutex_unlock(&pipe->mutex);
}

void pipe_double_lock(pipe_info *a, pipe_info *b)
{
    // Taking the mutex of the same pipe twice would deadlock the caller against itself.
    BUG_ON(a == b);
    // Locking in address order gives two tasks that name the same pair in opposite order the same
    // sequence, so neither can hold one lock while waiting for the other.
    if (a < b) {
        pipe_lock(a);
        pipe_lock(b);
    } else {
        pipe_lock(b);
        pipe_lock(a);
    }
}

static bool pipe_readable(const pipe_info *pipe)
{
    // Read without the mutex, so the answer is only a hint that the woken task checks again under
    // the lock. Having no writers counts as readable, because the reader must wake up to see end
    // of file.
    return !pipe_empty(READ_ONCE(pipe->head), READ_ONCE(pipe->tail)) || !READ_ONCE(pipe->writers);
}

static bool pipe_writable(const pipe_info *pipe)
{
    // Having no readers counts as writable, so that a sleeping writer wakes up and gets its
    // SIGPIPE.
    return !pipe_full(READ_ONCE(pipe->head), READ_ONCE(pipe->tail), READ_ONCE(pipe->usage_limit)) ||
           !READ_ONCE(pipe->readers);
}

// Sleeps until cond holds; exclusive when asked. -ERESTARTSYS on a signal.
static int pipe_wait_on(wait_queue_head *wq, bool (*cond)(const pipe_info *), const pipe_info *pipe,
                        bool exclusive)
{
    DEFINE_WAIT(w);
    int ret = 0;
    for (;;) {
        // Queue first, test afterwards: a wake-up that arrives between the test and schedule()
        // then makes the task runnable again instead of being lost.
        if (exclusive)
            (void)prepare_to_wait_exclusive(wq, &w, TASK_INTERRUPTIBLE);
        else
            prepare_to_wait(wq, &w, TASK_INTERRUPTIBLE);
        // Tested before the signal check, so a pipe that is ready wins over a pending signal and
        // the result is 0.
        if (cond(pipe))
            break;
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        schedule();
    }
    finish_wait(wq, &w);
    return ret;
}

void pipe_wait_readable(pipe_info *pipe)
{
    // The mutex is dropped for the sleep, so the caller must read head, tail and the counts afresh
    // afterwards. The wait is not exclusive, so this sleeper does not use up the single wake-up
    // meant for a queued reader.
    pipe_unlock(pipe);
    (void)pipe_wait_on(&pipe->rd_wait, pipe_readable, pipe, false); // the caller checks for signals
    pipe_lock(pipe);
}

void pipe_wait_writable(pipe_info *pipe)
{
    pipe_unlock(pipe);
    (void)pipe_wait_on(&pipe->wr_wait, pipe_writable, pipe, false); // the caller checks for signals
    pipe_lock(pipe);
}

// ---- slots ----

void generic_pipe_buf_release(pipe_info *pipe, pipe_buf *buf) { put_page(buf->page); }

bool generic_pipe_buf_get(pipe_info *pipe, pipe_buf *buf)
{
    // Refuses to add a reference to a page whose count is zero or has gone negative; the caller
    // must then not use the buffer.
    if (WARN_ON_ONCE(page_count(buf->page) <= 0))
        return false;
    get_page(buf->page);
    return true;
}

bool generic_pipe_buf_try_steal(pipe_info *pipe, pipe_buf *buf)
{
    // A count of 1 means that only this slot holds the page. On success the page comes back
    // locked, and unlocking it falls to the caller.
    if (page_count(buf->page) != 1)
        return false;
    lock_page(buf->page);
    return true;
}

// A page written by write(2): kept as the spare page when nobody else holds it.
static void anon_pipe_buf_release(pipe_info *pipe, pipe_buf *buf)
{
    page *pg = buf->page;
    // At most one page is kept, and the slot's reference passes to spare_page unchanged, so the
    // count is not touched. pipe_write takes this page before it asks the allocator.
    if (page_count(pg) == 1 && !pipe->spare_page)
        pipe->spare_page = pg;
    else
        put_page(pg);
}

static bool anon_pipe_buf_try_steal(pipe_info *pipe, pipe_buf *buf)
{
    // FIXME: the page's memory-cgroup charge goes here once memory cgroups exist
    if (page_count(buf->page) != 1)
        return false;
    return trylock_page(buf->page); // nobody else holds it: never contended
}

const pipe_buf_operations anon_pipe_buf_ops = {
    .confirm = nullptr,
    .release = anon_pipe_buf_release,
    .try_steal = anon_pipe_buf_try_steal,
    .get = generic_pipe_buf_get,
};

// ---- per-user accounting ----

static unsigned long account_pipe_buffers(user_struct *user, unsigned long old, unsigned long nw)
{
    // The unsigned difference wraps and the cast makes it negative when shrinking: old 16 and nw 2
    // add -14. The new total is returned, so callers charge first and test afterwards, and two
    // parallel requests each see a total that covers what was charged before them.
    return (unsigned long)atomic_long_add_return((long)(nw - old), &user->pipe_bufs);
}

static bool too_many_pipe_buffers_soft(unsigned long total)
{
    unsigned long soft = READ_ONCE(pipe_user_pages_soft);
    return soft && total > soft;
}

static bool too_many_pipe_buffers_hard(unsigned long total)
{
    unsigned long hard = READ_ONCE(pipe_user_pages_hard);
    return hard && total > hard;
}

static bool pipe_is_unprivileged_user(void) { return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN); }

unsigned int round_pipe_size(unsigned long size)
{
    // A result above 2^31 would not fit the 32-bit return type, so 0 reports a size that cannot be
    // had.
    if (size > (1UL << 31))
        return 0;
    // Small sizes, 0 included, become one page. With 4096-byte pages, 5000 is rounded up to 8192,
    // which is two slots.
    if (size < PAGE_SIZE)
        return PAGE_SIZE;
    return (unsigned int)roundup_pow_of_two(size);
}

pipe_info *alloc_pipe_info(void)
{
    // This reference stays with the pipe until free_pipe_info, so the charge is returned to the
    // user who created the pipe, whoever closes it last.
    user_struct *user = get_uid(current_user());
    unsigned int max_size = READ_ONCE(pipe_max_size);
    auto *pipe = (pipe_info *)kzalloc(sizeof(pipe_info), GFP_KERNEL);
    if (!pipe) {
        free_uid(user);
        return nullptr;
    }
    unsigned long slots = PIPE_DEF_BUFFERS;
    // With 4096-byte pages the default is 65536 bytes; a pipe_max_size of 16384 leaves an ordinary
    // user 4 slots.
    if (slots * PAGE_SIZE > max_size && !capable(CAP_SYS_RESOURCE))
        slots = max_size / PAGE_SIZE;
    unsigned long total = account_pipe_buffers(user, 0, slots);
    if (too_many_pipe_buffers_soft(total) && pipe_is_unprivileged_user()) {
        // Swaps the earlier charge for the smaller one, and slots must follow it, because the undo
        // path gives back exactly that many.
        total = account_pipe_buffers(user, slots, PIPE_MIN_DEF_BUFFERS);
        slots = PIPE_MIN_DEF_BUFFERS;
    }
    // Over the soft limit a pipe only shrinks; over the hard limit creation fails. The capability
    // check comes last, so it is made only once a limit is exceeded.
    if (too_many_pipe_buffers_hard(total) && pipe_is_unprivileged_user())
        goto undo;
    pipe->bufs = (pipe_buf *)kcalloc(slots, sizeof(pipe_buf), GFP_KERNEL);
    if (!pipe->bufs)
        goto undo;
    init_waitqueue_head(&pipe->rd_wait);
    init_waitqueue_head(&pipe->wr_wait);
    // Starting at 1 keeps the counters different from the f_version of 0 that fifo_open gives a
    // file, which pipe_poll relies on when it reports a hang-up.
    pipe->reader_opens = pipe->writer_opens = 1;
    pipe->usage_limit = pipe->ring_size = pipe->accounted = (u32)slots;
    pipe->user = user;
    mutex_init(&pipe->mutex);
    return pipe;
undo:
    (void)account_pipe_buffers(user, slots, 0);
    kfree(pipe);
    free_uid(user);
    return nullptr;
}

void free_pipe_info(pipe_info *pipe)
{
    (void)account_pipe_buffers(pipe->user, pipe->accounted, 0);
    free_uid(pipe->user);
    for (u32 i = 0; i < pipe->ring_size; i++) {
        pipe_buf *buf = &pipe->bufs[i];
        // A slot without ops holds no page, so only slots still in use are released.
        if (buf->ops)
            pipe_buf_release(pipe, buf);
    }
    // Must come after the loop, since releasing an anonymous buffer may park its page here. Freed
    // earlier, that page would leak.
    if (pipe->spare_page)
        __free_page(pipe->spare_page);
    kfree(pipe->bufs);
    kfree(pipe);
}

static void put_pipe_info(inode *inode, pipe_info *pipe)
{
    bool kill = false;
    spin_lock(&inode->i_lock);
    // The count reaches zero and i_pipe is cleared under one hold of i_lock, so fifo_open either
    // adds its own count in time or finds no pipe and makes a new one.
    if (!--pipe->files) {
        inode->i_pipe = nullptr;
        kill = true;
    }
    spin_unlock(&inode->i_lock);
    // Freed after the spin lock is dropped; by now nobody can reach the pipe through the inode.
    if (kill)
        free_pipe_info(pipe);
}

// ---- read and write ----

static ssize_t pipe_read(kiocb *iocb, iov_iter *to)
{
    size_t total_len = iov_iter_count(to);
    file *filp = iocb->ki_filp;
    auto *pipe = (pipe_info *)filp->private_data;
    bool was_full, wake_next_reader = false;
    ssize_t ret = 0;

    if (!total_len)
        return 0;
    mutex_lock(&pipe->mutex);
    // Sampled before any slot is drained. Writers sleep only on a full pipe, so the wake-up after
    // unlocking is needed only if the pipe was full when the mutex was taken.
    was_full = pipe_full(pipe->head, pipe->tail, pipe->usage_limit);
    for (;;) {
        u32 head = smp_load_acquire(&pipe->head);
        u32 tail = pipe->tail;
        u32 mask = pipe->ring_size - 1;
        if (!pipe_empty(head, tail)) {
            pipe_buf *buf = &pipe->bufs[tail & mask];
            size_t chars = buf->len;
            if (chars > total_len) {
                // A whole-record buffer is never split: if it does not fit, it stays queued. The
                // caller gets -ENOBUFS, or the count of the bytes already read.
                if (buf->flags & PIPE_BUF_FLAG_WHOLE) {
                    if (!ret)
                        ret = -ENOBUFS;
                    break;
                }
                chars = total_len;
            }
            if (buf->ops->confirm) {
                int error = buf->ops->confirm(pipe, buf);
                if (error) {
                    if (!ret)
                        ret = error;
                    break;
                }
            }
            size_t written = copy_page_to_iter(buf->page, buf->offset, chars, to);
            // offset and len have not moved yet, so the data of this slot stays in the pipe for
            // the next read. Bytes copied from earlier slots are still reported.
            if (written < chars) {
                if (!ret)
                    ret = -EFAULT;
                break;
            }
            ret += (ssize_t)chars;
            buf->offset += (u32)chars;
            buf->len -= (u32)chars;
            // a packet ends the read; its remainder is dropped
            if (buf->flags & PIPE_BUF_FLAG_PACKET) {
                // Makes the subtraction below reach zero, which ends the loop. Reading a 100-byte
                // packet with a 40-byte buffer returns 40 and discards 60.
                total_len = chars;
                buf->len = 0;
            }
            if (!buf->len) {
                pipe_buf_release(pipe, buf);
                spin_lock_irq(&pipe->rd_wait.lock);
                tail++;
                pipe->tail = tail;
                spin_unlock_irq(&pipe->rd_wait.lock);
            }
            total_len -= chars;
            if (!total_len)
                break;
            if (!pipe_empty(head, tail))
                continue;
        }
        // Stops at end of file with 0, or with what has been gathered so far, since a read never
        // sleeps once it has data. This comes before the O_NONBLOCK test, so an empty pipe without
        // writers gives 0 and not -EAGAIN.
        if (!pipe->writers || ret)
            break;
        if (filp->f_flags & O_NONBLOCK) {
            ret = -EAGAIN;
            break;
        }
        mutex_unlock(&pipe->mutex);
        if (was_full)
            wake_up_interruptible_sync_poll(&pipe->wr_wait, EPOLLOUT | EPOLLWRNORM);
        kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
        // ret is still 0 here, so restarting the call after a signal loses no data.
        if (pipe_wait_on(&pipe->rd_wait, pipe_readable, pipe, true) < 0)
            return -ERESTARTSYS;
        mutex_lock(&pipe->mutex);
        was_full = pipe_full(pipe->head, pipe->tail, pipe->usage_limit);
        // The exclusive wake-up reached only this reader, which must therefore wake the next one
        // if data is left over when it finishes.
        wake_next_reader = true;
    }
    // Nothing is left for another reader, so waking one would only send it back to sleep.
    if (pipe_empty(pipe->head, pipe->tail))
        wake_next_reader = false;
    mutex_unlock(&pipe->mutex);
    if (was_full)
        wake_up_interruptible_sync_poll(&pipe->wr_wait, EPOLLOUT | EPOLLWRNORM);
    if (wake_next_reader)
        wake_up_interruptible_sync_poll(&pipe->rd_wait, EPOLLIN | EPOLLRDNORM);
    kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
    if (ret > 0)
        touch_atime(&filp->f_path);
    return ret;
}

static bool is_packetized(const file *filp) { return (filp->f_flags & O_DIRECT) != 0; }

static ssize_t pipe_write(kiocb *iocb, iov_iter *from)
{
    file *filp = iocb->ki_filp;
    auto *pipe = (pipe_info *)filp->private_data;
    size_t total_len = iov_iter_count(from);
    ssize_t ret = 0;
    bool was_empty = false, wake_next_writer = false;

    if (!total_len)
        return 0;
    mutex_lock(&pipe->mutex);
    if (!pipe->readers) {
        (void)send_sig(SIGPIPE, current, 0);
        ret = -EPIPE;
        goto out;
    }
    {
        // a small write goes after the data of the last page when it fits
        u32 head = pipe->head;
        // Noted before anything is added. Readers sleep only on an empty pipe, so this decides
        // whether they must be woken.
        was_empty = pipe_empty(head, pipe->tail);
        // Only the part beyond whole pages is merged. With 4096-byte pages a write of 10000 bytes
        // gives chars = 1808; if that fits behind the last data, the remaining 8192 fill exactly
        // two new slots.
        size_t chars = total_len & (PAGE_SIZE - 1);
        if (chars && !was_empty) {
            pipe_buf *buf = &pipe->bufs[(head - 1) & (pipe->ring_size - 1)];
            size_t offset = buf->offset + buf->len;
            if ((buf->flags & PIPE_BUF_FLAG_CAN_MERGE) && offset + chars <= PAGE_SIZE) {
                if (buf->ops->confirm) {
                    ret = buf->ops->confirm(pipe, buf);
                    if (ret)
                        goto out;
                }
                size_t copied = copy_page_from_iter(buf->page, offset, chars, from);
                // len has not grown yet, so a partial copy stays invisible to readers.
                if (copied < chars) {
                    ret = -EFAULT;
                    goto out;
                }
                buf->len += (u32)copied;
                ret = (ssize_t)copied;
                if (!iov_iter_count(from))
                    goto out;
            }
        }
    }
    for (;;) {
        // Checked on every pass, because the last reader may have closed while this writer slept.
        // Bytes already queued are returned as the result, though SIGPIPE is sent all the same.
        if (!pipe->readers) {
            (void)send_sig(SIGPIPE, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        u32 head = pipe->head;
        if (!pipe_full(head, pipe->tail, pipe->usage_limit)) {
            page *pg = pipe->spare_page;
            if (!pg) {
                pg = alloc_page(GFP_HIGHUSER);
                if (!pg) {
                    ret = ret ? ret : -ENOMEM;
                    break;
                }
                // Parked on the pipe until a slot is reserved, so a retry of the loop finds the
                // page again instead of leaking it.
                pipe->spare_page = pg;
            }
            // reserve the slot before copying, under the lock lockless readers use
            spin_lock_irq(&pipe->rd_wait.lock);
            head = pipe->head;
            if (pipe_full(head, pipe->tail, pipe->usage_limit)) {
                spin_unlock_irq(&pipe->rd_wait.lock);
                continue;
            }
            pipe->head = head + 1;
            spin_unlock_irq(&pipe->rd_wait.lock);

            // head already covers this slot while it is being filled. Readers take slots only
            // under pipe->mutex, which is held here, and pipe_poll looks only at the counters.
            pipe_buf *buf = &pipe->bufs[head & (pipe->ring_size - 1)];
            buf->page = pg;
            buf->ops = &anon_pipe_buf_ops;
            buf->offset = 0;
            buf->len = 0;
            // In packet mode each slot is a packet of its own: with 4096-byte pages, 5000 bytes
            // become packets of 4096 and 904. Leaving out the merge flag keeps later writes from
            // being appended to it.
            buf->flags = is_packetized(filp) ? PIPE_BUF_FLAG_PACKET : PIPE_BUF_FLAG_CAN_MERGE;
            // The slot owns the page from here on; keeping the pointer would put the same page
            // into two slots.
            pipe->spare_page = nullptr;
            size_t copied = copy_page_from_iter(pg, 0, PAGE_SIZE, from);
            // A short copy is normal for the last piece, when the iterator is empty. With input
            // left over it means a fault, and the reserved slot stays queued with len 0, which
            // pipe_read releases without returning bytes.
            if (copied < PAGE_SIZE && iov_iter_count(from)) {
                if (!ret)
                    ret = -EFAULT;
                break;
            }
            ret += (ssize_t)copied;
            buf->len = (u32)copied;
            if (!iov_iter_count(from))
                break;
        }
        if (!pipe_full(pipe->head, pipe->tail, pipe->usage_limit))
            continue;
        if (filp->f_flags & O_NONBLOCK) {
            if (!ret)
                ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            if (!ret)
                ret = -ERESTARTSYS;
            break;
        }
        mutex_unlock(&pipe->mutex);
        // Readers must be woken before this writer sleeps. Otherwise they would wait for data
        // already in the full pipe while the writer waits for them to drain it.
        if (was_empty)
            wake_up_interruptible_sync_poll(&pipe->rd_wait, EPOLLIN | EPOLLRDNORM);
        kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
        (void)pipe_wait_on(&pipe->wr_wait, pipe_writable, pipe, true); // the loop checks for signals
        mutex_lock(&pipe->mutex);
        // Sampled again because readers may have emptied the pipe during the sleep and gone to
        // sleep themselves.
        was_empty = pipe_empty(pipe->head, pipe->tail);
        wake_next_writer = true;
    }
out:
    // Without room the next writer could do nothing; the reader that drains the full pipe will
    // wake one.
    if (pipe_full(pipe->head, pipe->tail, pipe->usage_limit))
        wake_next_writer = false;
    mutex_unlock(&pipe->mutex);
    // pipe_poll sets polled, and from then on readers are woken even if data was already waiting.
    // Edge-triggered pollers need an event for new data, not only for the step from empty to
    // non-empty.
    if (was_empty || pipe->polled)
        wake_up_interruptible_sync_poll(&pipe->rd_wait, EPOLLIN | EPOLLRDNORM);
    kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
    if (wake_next_writer)
        wake_up_interruptible_sync_poll(&pipe->wr_wait, EPOLLOUT | EPOLLWRNORM);
    if (ret > 0) {
        super_block *sb = file_inode(filp)->i_sb;
        // Only tries for write access, so a frozen file system skips the time update instead of
        // blocking a writer whose data is already queued.
        if (sb_start_write_trylock(sb)) {
            int err = file_update_time(filp);
            if (err)
                ret = err;
            sb_end_write(sb);
        }
    }
    return ret;
}

// ---- poll, ioctl, release, fasync ----

static __poll_t pipe_poll(file *filp, poll_table *wait)
{
    auto *pipe = (pipe_info *)filp->private_data;
    WRITE_ONCE(pipe->polled, true);
    if (filp->f_mode & FMODE_READ)
        poll_wait(filp, &pipe->rd_wait, wait);
    if (filp->f_mode & FMODE_WRITE)
        poll_wait(filp, &pipe->wr_wait, wait);
    // only after registering: a change from here on wakes the poller
    u32 head = READ_ONCE(pipe->head), tail = READ_ONCE(pipe->tail);
    __poll_t mask = 0;
    if (filp->f_mode & FMODE_READ) {
        if (!pipe_empty(head, tail))
            mask |= EPOLLIN | EPOLLRDNORM;
        // fifo_open stores writer_opens in f_version for a non-blocking reader that finds no
        // writer. On a new FIFO both are 1, so no hang-up is reported; once a writer has opened,
        // making it 2, and closed again, they differ and EPOLLHUP appears.
        if (!pipe->writers && filp->f_version != pipe->writer_opens)
            mask |= EPOLLHUP;
    }
    if (filp->f_mode & FMODE_WRITE) {
        if (!pipe_full(head, tail, pipe->usage_limit))
            mask |= EPOLLOUT | EPOLLWRNORM;
        if (!pipe->readers)
            mask |= EPOLLERR;
    }
    return mask;
}

static long pipe_ioctl(file *filp, unsigned int cmd, unsigned long arg)
{
    auto *pipe = (pipe_info *)filp->private_data;
    if (cmd != FIONREAD)
        return -ENOIOCTLCMD;
    mutex_lock(&pipe->mutex);
    int count = 0;
    // Compares for inequality, not order, because the counters may wrap past 2^32 while bytes are
    // queued.
    for (u32 t = pipe->tail; t != pipe->head; t++)
        count += (int)pipe->bufs[t & (pipe->ring_size - 1)].len;
    mutex_unlock(&pipe->mutex);
    return put_user(count, (int __user *)arg);
}

static int pipe_release(inode *inode, file *filp)
{
    auto *pipe = (pipe_info *)filp->private_data;
    mutex_lock(&pipe->mutex);
    if (filp->f_mode & FMODE_READ)
        pipe->readers--;
    if (filp->f_mode & FMODE_WRITE)
        pipe->writers--;
    // exactly one side gone: the other side must hear of it
    if (!pipe->readers != !pipe->writers) {
        // Everybody is woken, not just one waiter, because end of file or a broken pipe concerns
        // every sleeper. With both sides gone nobody is left to tell, and with both present no
        // side has ended.
        wake_up_interruptible_all(&pipe->rd_wait);
        wake_up_interruptible_all(&pipe->wr_wait);
        kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
        kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
    }
    mutex_unlock(&pipe->mutex);
    // Comes after the unlock, because this may free the pipe together with its mutex.
    put_pipe_info(inode, pipe);
    return 0;
}

static int pipe_fasync(int fd, file *filp, int on)
{
    auto *pipe = (pipe_info *)filp->private_data;
    int retval = 0;
    mutex_lock(&pipe->mutex);
    if (filp->f_mode & FMODE_READ)
        retval = fasync_helper(fd, filp, on, &pipe->fasync_readers);
    // A file open both ways needs both entries or neither, so if the second registration fails the
    // first is taken back.
    if (retval >= 0 && (filp->f_mode & FMODE_WRITE)) {
        retval = fasync_helper(fd, filp, on, &pipe->fasync_writers);
        if (retval < 0 && (filp->f_mode & FMODE_READ))
            (void)fasync_helper(-1, filp, 0, &pipe->fasync_readers); // undo the readers entry
    }
    mutex_unlock(&pipe->mutex);
    return retval;
}

// ---- FIFO open ----

// Sleeps until *cnt changes (a partner opened): 0 or -ERESTARTSYS.
static int wait_for_partner(pipe_info *pipe, unsigned int *cnt)
    __no_thread_safety_analysis // called and returns with pipe->mutex held; drops it only to sleep
{
    // Watches the count of opens rather than the current number of partners: one that opens and
    // closes again before this task runs has still changed it, and the open succeeds.
    unsigned int cur = *cnt;
    while (cur == *cnt) {
        DEFINE_WAIT(w);
        prepare_to_wait(&pipe->rd_wait, &w, TASK_INTERRUPTIBLE);
        mutex_unlock(&pipe->mutex);
        // The task is already queued, so a partner arriving after this test still wakes it. The
        // signal test avoids a sleep that would end at once.
        if (cur == READ_ONCE(*cnt) && !signal_pending(current))
            schedule();
        finish_wait(&pipe->rd_wait, &w);
        mutex_lock(&pipe->mutex);
        if (signal_pending(current))
            break;
    }
    // A partner that arrived together with a signal still counts as success.
    return cur == *cnt ? -ERESTARTSYS : 0;
}

// Readers and writers both wait for a partner on rd_wait, so this one queue serves both directions
// of opening.
static void wake_up_partner(pipe_info *pipe) { wake_up_interruptible_all(&pipe->rd_wait); }

static int fifo_open(inode *inode, file *filp)
{
    // An anonymous pipe can be opened again through its inode, and such an open never waits for a
    // partner.
    bool is_pipe = inode->i_sb->s_magic == PIPEFS_MAGIC;
    int ret;
    filp->f_version = 0;

    spin_lock(&inode->i_lock);
    pipe_info *pipe = inode->i_pipe;
    if (pipe) {
        // Counted under i_lock, so put_pipe_info cannot free the pipe between finding it and using
        // it.
        pipe->files++;
        spin_unlock(&inode->i_lock);
    } else {
        spin_unlock(&inode->i_lock);
        // The allocation may sleep, so it runs without the spin lock, and i_pipe has to be looked
        // at again afterwards.
        pipe = alloc_pipe_info();
        if (!pipe)
            return -ENOMEM;
        pipe->files = 1;
        spin_lock(&inode->i_lock);
        // Another opener attached its pipe first. Ours is thrown away, and the count taken on
        // theirs keeps it alive after the unlock.
        if (unlikely(inode->i_pipe)) {
            inode->i_pipe->files++;
            spin_unlock(&inode->i_lock);
            free_pipe_info(pipe);
            pipe = inode->i_pipe;
        } else {
            inode->i_pipe = pipe;
            spin_unlock(&inode->i_lock);
        }
    }
    filp->private_data = pipe;
    mutex_lock(&pipe->mutex);
    (void)stream_open(inode, filp); // pipes never seek

    switch (filp->f_mode & (FMODE_READ | FMODE_WRITE)) {
    case FMODE_READ:
        // Raised before this reader waits itself, so a writer sleeping in wait_for_partner sees
        // the change when woken.
        pipe->reader_opens++;
        if (pipe->readers++ == 0)
            wake_up_partner(pipe);
        if (!is_pipe && !pipe->writers) {
            if (filp->f_flags & O_NONBLOCK) {
                // no hang-up until a writer has come and gone
                filp->f_version = pipe->writer_opens;
            } else if (wait_for_partner(pipe, &pipe->writer_opens)) {
                goto err_rd;
            }
        }
        break;
    case FMODE_WRITE:
        ret = -ENXIO;
        // Refused before any count changes, so the error path has only the file's reference to
        // drop.
        if (!is_pipe && (filp->f_flags & O_NONBLOCK) && !pipe->readers)
            goto err;
        pipe->writer_opens++;
        if (!pipe->writers++)
            wake_up_partner(pipe);
        if (!is_pipe && !pipe->readers && wait_for_partner(pipe, &pipe->reader_opens))
            goto err_wr;
        break;
    case FMODE_READ | FMODE_WRITE:
        // never blocks: this end is its own partner
        pipe->readers++;
        pipe->writers++;
        pipe->reader_opens++;
        pipe->writer_opens++;
        if (pipe->readers == 1 || pipe->writers == 1)
            wake_up_partner(pipe);
        break;
    default:
        ret = -EINVAL;
        goto err;
    }
    mutex_unlock(&pipe->mutex);
    return 0;

err_rd:
    // An interrupted open never reaches pipe_release, so it takes back its own count here and
    // wakes writers that must now notice there is no reader.
    if (!--pipe->readers)
        wake_up_interruptible(&pipe->wr_wait);
    ret = -ERESTARTSYS;
    goto err;
err_wr:
    if (!--pipe->writers)
        wake_up_interruptible_all(&pipe->rd_wait);
    ret = -ERESTARTSYS;
err:
    mutex_unlock(&pipe->mutex);
    put_pipe_info(inode, pipe);
    return ret;
}

const file_operations pipefifo_fops = {
    .read_iter = pipe_read,
    .write_iter = pipe_write,
    .poll = pipe_poll,
    .ioctl = pipe_ioctl,
    .open = fifo_open,
    .release = pipe_release,
    .fasync = pipe_fasync,
    .splice_write = iter_file_splice_write, // splice: drained through the write path
};

pipe_info *get_pipe_info(file *filp, bool for_splice)
{
    auto *pipe = (pipe_info *)filp->private_data;
    // The operations table identifies a pipe; for other files private_data means something else
    // and must not be returned.
    if (filp->f_op != &pipefifo_fops || !pipe)
        return nullptr;
    return pipe;
}

// ---- resizing ----

static int pipe_resize_ring(pipe_info *pipe, unsigned int nr_slots)
{
    // Allocated before the spin lock, because GFP_KERNEL may sleep. The caller holds pipe->mutex,
    // so nothing is added or drained in the meantime.
    auto *bufs = (pipe_buf *)kcalloc(nr_slots, sizeof(pipe_buf), GFP_KERNEL | __GFP_NOWARN);
    if (unlikely(!bufs))
        return -ENOMEM;
    spin_lock_irq(&pipe->rd_wait.lock);
    u32 head = pipe->head, tail = pipe->tail, mask = pipe->ring_size - 1;
    u32 n = pipe_occupancy(head, tail);
    // Shrinking never drops data: with 5 slots in use, a request for 4 fails and the old ring
    // stays.
    if (nr_slots < n) {
        spin_unlock_irq(&pipe->rd_wait.lock);
        kfree(bufs);
        return -EBUSY;
    }
    // Unrolls the ring to start at 0. With 4 old slots, tail 6 and n = 3, the old slots 2, 3 and 0
    // become 0, 1 and 2, and head becomes 3. The page references move with the copies, so the old
    // array is freed without releasing any buffer.
    for (u32 i = 0; i < n; i++)
        bufs[i] = pipe->bufs[(tail + i) & mask];
    kfree(pipe->bufs);
    pipe->bufs = bufs;
    pipe->tail = 0;
    pipe->head = n;
    pipe->ring_size = pipe->usage_limit = pipe->accounted = nr_slots;
    spin_unlock_irq(&pipe->rd_wait.lock);
    // One writer is enough, since it wakes the next while there is still room.
    wake_up_interruptible(&pipe->wr_wait);
    return 0;
}

static long pipe_set_size(pipe_info *pipe, unsigned long arg)
{
    unsigned int size = round_pipe_size(arg);
    unsigned int nr_slots = size >> PAGE_SHIFT;
    if (!nr_slots)
        return -EINVAL;
    // The limits bind only growth, so a pipe already above them can still be made smaller.
    if (nr_slots > pipe->usage_limit && size > pipe_max_size && !capable(CAP_SYS_RESOURCE))
        return -EPERM;
    unsigned long user_bufs = account_pipe_buffers(pipe->user, pipe->accounted, nr_slots);
    if (nr_slots > pipe->usage_limit &&
        (too_many_pipe_buffers_hard(user_bufs) || too_many_pipe_buffers_soft(user_bufs)) &&
        pipe_is_unprivileged_user()) {
        (void)account_pipe_buffers(pipe->user, nr_slots, pipe->accounted);
        return -EPERM;
    }
    int ret = pipe_resize_ring(pipe, nr_slots);
    // A failed resize leaves pipe->accounted at its old value, so swapping the arguments restores
    // the former charge exactly.
    if (ret < 0) {
        (void)account_pipe_buffers(pipe->user, nr_slots, pipe->accounted);
        return ret;
    }
    return (long)pipe->usage_limit * PAGE_SIZE;
}

long pipe_fcntl(file *filp, unsigned int cmd, unsigned long arg)
{
    pipe_info *pipe = get_pipe_info(filp, false);
    if (!pipe)
        return -EBADF;
    long ret;
    mutex_lock(&pipe->mutex);
    switch (cmd) {
    case F_SETPIPE_SZ:
        ret = pipe_set_size(pipe, arg);
        break;
    case F_GETPIPE_SZ:
        ret = (long)pipe->usage_limit * PAGE_SIZE;
        break;
    default:
        ret = -EINVAL;
        break;
    }
    mutex_unlock(&pipe->mutex);
    return ret;
}

// ---- anonymous pipes ----

static inode *get_pipe_inode(void)
{
    inode *ino = new_inode_pseudo(pipe_mnt->mnt_sb);
    if (!ino)
        return nullptr;
    ino->i_ino = get_next_ino();
    pipe_info *pipe = alloc_pipe_info();
    if (!pipe) {
        iput(ino);
        return nullptr;
    }
    ino->i_pipe = pipe;
    // One count for each end. These numbers are set by hand because the two files are created
    // without going through fifo_open, while closing them does go through pipe_release.
    pipe->files = 2;
    pipe->readers = pipe->writers = 1;
    ino->i_fop = &pipefifo_fops;
    // marked dirty from the start: never put on a dirty list
    ino->i_state = I_DIRTY;
    ino->i_mode = S_IFIFO | 0600;
    ino->i_uid = current_fsuid();
    ino->i_gid = current_fsgid();
    ino->i_atime = ino->i_mtime = inode_set_ctime_current(ino);
    return ino;
}

int create_pipe_files(file **res, int flags)
{
    if (flags & O_NOTIFICATION_PIPE)
        return -ENOPKG; // notification pipes are not built
    inode *ino = get_pipe_inode();
    if (!ino)
        return -ENFILE;
    // O_DIRECT goes only to the write end, because packet mode is chosen by the writer and travels
    // in each buffer's flags.
    file *f = alloc_file_pseudo(ino, pipe_mnt, "", O_WRONLY | (flags & (O_NONBLOCK | O_DIRECT)), &pipefifo_fops);
    if (IS_ERR(f)) {
        // No file refers to the pipe yet, so it is freed directly, whatever its file count says.
        free_pipe_info(ino->i_pipe);
        iput(ino);
        return (int)PTR_ERR(f);
    }
    f->private_data = ino->i_pipe;
    res[0] = alloc_file_clone(f, O_RDONLY | (flags & O_NONBLOCK), &pipefifo_fops);
    if (IS_ERR(res[0])) {
        // Drops the count meant for the read end that was never made. fput then releases the write
        // end, which drops the second count and frees the pipe.
        put_pipe_info(ino, ino->i_pipe);
        fput(f);
        return (int)PTR_ERR(res[0]);
    }
    res[0]->private_data = ino->i_pipe;
    res[1] = f;
    (void)stream_open(ino, res[0]);
    (void)stream_open(ino, res[1]);
    return 0;
}

static int __do_pipe_flags(int *fd, file **files, int flags)
{
    if (flags & ~(O_CLOEXEC | O_NONBLOCK | O_DIRECT | O_NOTIFICATION_PIPE))
        return -EINVAL;
    int error = create_pipe_files(files, flags);
    if (error)
        return error;
    // Only reserves a number. The files become visible to other threads with fd_install, which is
    // left to the callers so that they can still back out.
    error = get_unused_fd_flags((unsigned int)flags);
    if (error < 0)
        goto err_read_pipe;
    fd[0] = error;
    error = get_unused_fd_flags((unsigned int)flags);
    if (error < 0)
        goto err_fdr;
    fd[1] = error;
    // FIXME: the pair is audited once the audit subsystem exists
    return 0;
err_fdr:
    put_unused_fd((unsigned int)fd[0]);
err_read_pipe:
    fput(files[0]);
    fput(files[1]);
    return error;
}

int do_pipe_flags(int *fd, int flags)
{
    file *files[2];
    int error = __do_pipe_flags(fd, files, flags);
    if (!error) {
        fd_install((unsigned int)fd[0], files[0]);
        fd_install((unsigned int)fd[1], files[1]);
    }
    return error;
}

static int do_pipe2(int __user *fildes, int flags)
{
    file *files[2];
    int fd[2];
    int error = __do_pipe_flags(fd, files, flags);
    if (error)
        return error;
    // The numbers are copied out before the files are installed. Once installed, another thread
    // could already use or close a descriptor, and the pair could no longer be taken back; until
    // then fput and put_unused_fd undo everything.
    if (unlikely(copy_to_user(fildes, fd, sizeof(fd)))) {
        fput(files[0]);
        fput(files[1]);
        put_unused_fd((unsigned int)fd[0]);
        put_unused_fd((unsigned int)fd[1]);
        return -EFAULT;
    }
    fd_install((unsigned int)fd[0], files[0]);
    fd_install((unsigned int)fd[1], files[1]);
    return 0;
}

SYSCALL_DEFINE2(pipe2, int __user *, fildes, int, flags) { return do_pipe2(fildes, flags); }

// ---- pipefs ----

// "pipe:[N]" for path texts.
static char *pipefs_dname(dentry *dentry, char *buffer, int buflen)
{
    return dynamic_dname(buffer, buflen, "pipe:[%lu]", d_inode(dentry)->i_ino);
}

static const dentry_operations pipefs_dentry_operations = {
    .d_dname = pipefs_dname,
};

static int pipefs_init_fs_context(fs_context *fc)
{
    pseudo_fs_params *ctx = init_pseudo(fc, PIPEFS_MAGIC);
    if (!ctx)
        return -ENOMEM;
    ctx->dops = &pipefs_dentry_operations;
    // FIXME: inodes go without an RCU delay once super-block operations
    // of pseudo file systems can say so
    return 0;
}

static file_system_type pipe_fs_type = {
    .name = "pipefs",
    .init_fs_context = pipefs_init_fs_context,
    .kill_sb = kill_anon_super,
};

// Has to run before the first anonymous pipe, because get_pipe_inode takes its super block from
// pipe_mnt.
static int __init init_pipe_fs(void)
{
    int err = register_filesystem(&pipe_fs_type);
    if (err)
        return err;
    pipe_mnt = kern_mount(&pipe_fs_type);
    if (IS_ERR(pipe_mnt)) {
        err = (int)PTR_ERR(pipe_mnt);
        (void)unregister_filesystem(&pipe_fs_type); // back to the state before
    }
    return err;
}
fs_initcall(init_pipe_fs);

// ---- sysctl: fs.pipe-max-size, fs.pipe-user-pages-{hard,soft} ----

// Written sizes are rounded the way F_SETPIPE_SZ rounds them; a size that
// rounds to 0 is refused.
static int do_proc_dopipe_max_size_conv(unsigned long *lvalp, unsigned int *valp, int write, void *data)
{
    if (write) {
        // Writing 5000 stores 8192 with 4096-byte pages. Keeping the value a power of two of at
        // least one page matters to alloc_pipe_info, which may divide it into the slot count of a
        // new ring.
        unsigned int val = round_pipe_size(*lvalp);
        if (val == 0)
            return -EINVAL;
        *valp = val;
    } else {
        *lvalp = *valp;
    }
    return 0;
}

static int proc_dopipe_max_size(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return do_proc_douintvec(table, write, buffer, lenp, ppos, do_proc_dopipe_max_size_conv, nullptr);
}

static ctl_table fs_pipe_sysctls[] = {
    {.procname = "pipe-max-size", .data = &pipe_max_size, .maxlen = sizeof(pipe_max_size), .mode = 0644,
     .proc_handler = proc_dopipe_max_size},
    {.procname = "pipe-user-pages-hard", .data = &pipe_user_pages_hard, .maxlen = sizeof(pipe_user_pages_hard),
     .mode = 0644, .proc_handler = proc_doulongvec_minmax},
    {.procname = "pipe-user-pages-soft", .data = &pipe_user_pages_soft, .maxlen = sizeof(pipe_user_pages_soft),
     .mode = 0644, .proc_handler = proc_doulongvec_minmax},
    {},
};

static int __init init_pipe_sysctls(void)
{
    register_sysctl_init("fs", fs_pipe_sysctls);
    return 0;
}
fs_initcall(init_pipe_sysctls);
// ---- end sysctl ----
