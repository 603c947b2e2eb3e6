// select and poll: the waiting engine that registers the caller on the
// wait queues of the polled files and sleeps until one fires, a signal
// arrives or the time runs out; the descriptor-bitmap and pollfd-array
// system calls with their timeouts, temporary signal masks and restarts.
//
// Locking: none of its own. The engine lives on the caller's stack; wake-ups
// reach it through pollwake from any context, ordered by the triggered flag
// (written after a write barrier, cleared with a full barrier).
#include <ovrel/poll.h>
#include <ovrel/file.h>
#include <ovrel/fdtable.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/signal.h>
#include <ovrel/restart_block.h>
#include <ovrel/hrtimer.h>
#include <ovrel/timekeeping.h>
#include <ovrel/slab.h>
#include <ovrel/vmalloc.h>
#include <ovrel/mm.h>
#include <ovrel/syscalls.h>
#include <ovrel/uaccess.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <uapi/ovrel/resource.h>

// A personality flag: timeouts are never written back.
#define STICKY_TIMEOUTS 0x4000000

// A file without a poll method counts as ready with DEFAULT_POLLMASK and registers no wait.
// Otherwise the method returns the current events and may register the caller through pt.
__poll_t vfs_poll(struct file *file, poll_table *pt)
{
    if (!file->f_op->poll)
        return DEFAULT_POLLMASK;
    return file->f_op->poll(file, pt);
}

// One page of registrations beyond the inline ones.
struct poll_table_page {
    // Pages are linked newest first, so just the head page can have free slots.
    struct poll_table_page *next;
    struct poll_table_entry *entry; // the next free one
    struct poll_table_entry entries[];
};

static bool poll_table_full(const struct poll_table_page *table)
{
    // The page is full when the slot at entry would end past the page. The table starts on a page
    // boundary, so its address plus PAGE_SIZE is that end.
    return (unsigned long)(table->entry + 1) > PAGE_SIZE + (unsigned long)table;
}

static void __pollwait(struct file *filp, wait_queue_head *wait_address, poll_table *p);

// Prepares an engine on the caller's stack. poll_freewait must run before that stack frame goes
// away, because wait queues point into it once __pollwait has registered entries.
void poll_initwait(struct poll_wqueues *pwq)
{
    init_poll_funcptr(&pwq->pt, __pollwait);
    pwq->polling_task = current;
    pwq->triggered = 0;
    pwq->error = 0;
    pwq->table = nullptr;
    // The inline entries stay uninitialized; this index tells how many are valid.
    pwq->inline_index = 0;
}

static void free_poll_entry(struct poll_table_entry *entry)
{
    // The entry leaves the queue before the file reference is dropped, since the queue head may
    // live in an object that goes away with the file.
    remove_wait_queue(entry->wait_address, &entry->wait);
    fput(entry->filp);
}

// Undoes the registrations, first the inline ones, then page by page. It relies on inline_index
// and the entry pointers covering exactly the slots handed out by poll_get_entry.
void poll_freewait(struct poll_wqueues *pwq)
{
    for (int i = 0; i < pwq->inline_index; i++)
        free_poll_entry(pwq->inline_entries + i);
    struct poll_table_page *p = pwq->table;
    while (p) {
        // entry points one past the last used slot, so the walk goes backwards and stops at the
        // start of the array.
        struct poll_table_entry *entry = p->entry;
        while (entry > p->entries) {
            entry--;
            free_poll_entry(entry);
        }
        struct poll_table_page *old = p;
        // The link is read before the page that holds it is freed.
        p = p->next;
        free_page((unsigned long)old);
    }
}

static struct poll_table_entry *poll_get_entry(struct poll_wqueues *p)
{
    // Inline slots are used up first, so a call on few files needs no allocation.
    if (p->inline_index < N_INLINE_POLL_ENTRIES)
        return p->inline_entries + p->inline_index++;
    struct poll_table_page *table = p->table;
    if (!table || poll_table_full(table)) {
        auto *new_table = (struct poll_table_page *)__get_free_page(GFP_KERNEL);
        if (!new_table) {
            // The poll method that asked for the slot gets no error back. It is kept here, and
            // do_select and do_poll look at it after the pass, before they would sleep on an
            // incomplete set of registrations.
            p->error = -ENOMEM;
            return nullptr;
        }
        new_table->entry = new_table->entries;
        new_table->next = table;
        p->table = new_table;
        table = new_table;
    }
    return table->entry++;
}

// Runs in the context of whoever signals the event, possibly while the polling task is still in
// its pass. It sets triggered and then wakes the task, so an event that comes before the sleep is
// not lost.
static int pollwake(wait_queue_entry *wait, unsigned mode, int sync, void *key)
{
    struct poll_table_entry *entry = container_of(wait, struct poll_table_entry, wait);
    // a wake-up for events this waiter did not ask for
    if (key && !((unsigned long)key & entry->key))
        return 0;
    auto *pwq = (struct poll_wqueues *)wait->private_;
    // The registered entry's private_ holds the poll_wqueues, not a task, so default_wake_function
    // cannot use it. A temporary entry naming the polling task is passed instead.
    wait_queue_entry dummy_wait;
    init_waitqueue_entry(&dummy_wait, pwq->polling_task);
    // the flag is seen before the task can run and test it
    __atomic_thread_fence(__ATOMIC_RELEASE);
    WRITE_ONCE(pwq->triggered, 1);
    return default_wake_function(&dummy_wait, mode, sync, key);
}

static void __pollwait(struct file *filp, wait_queue_head *wait_address, poll_table *p)
{
    struct poll_wqueues *pwq = container_of(p, struct poll_wqueues, pt);
    // With no slot left the file stays unregistered, and the pass goes on to look for files that
    // are ready.
    struct poll_table_entry *entry = poll_get_entry(pwq);
    if (!entry)
        return;
    // The entry needs its own reference, because the loops drop theirs right after vfs_poll while
    // the registration lasts until poll_freewait.
    entry->filp = get_file(filp);
    entry->wait_address = wait_address;
    // The events wanted for this descriptor, stored in the table just before vfs_poll; pollwake
    // filters wake-ups against them.
    entry->key = p->_key;
    init_waitqueue_func_entry(&entry->wait, pollwake);
    entry->wait.private_ = pwq;
    // The entry must be filled in completely before this, as pollwake can run on it as soon as it
    // is queued.
    add_wait_queue(wait_address, &entry->wait);
}

// Returns 0 when the time ran out and -EINTR when the task was woken or did not need to sleep.
// expires is an absolute time, and null waits without limit.
int poll_schedule_timeout(struct poll_wqueues *pwq, int state, ktime_t *expires, u64 slack)
{
    int rc = -EINTR;
    // The state is set before triggered is read. In the other order a wake-up between the two
    // would find the task still running, and the task would then sleep through the event.
    set_current_state(state);
    // an event between the pass and here has set triggered: do not sleep
    if (!READ_ONCE(pwq->triggered))
        rc = schedule_hrtimeout_range(expires, slack, HRTIMER_MODE_ABS);
    __set_current_state(TASK_RUNNING);
    // Cleared before the caller's next pass, with a full barrier in between. An event that comes
    // after the clear sets the flag again, and an earlier one is visible to the poll methods of
    // that pass.
    WRITE_ONCE(pwq->triggered, 0);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return rc;
}

u64 select_estimate_accuracy(const struct timespec64 *end)
{
    struct timespec64 now;
    ktime_get_ts64(&now);
    // end is an absolute time, so the time left has to be worked out before a slack can be derived
    // from it.
    struct timespec64 remaining = timespec64_sub(*end, now);
    return poll_slack_for(&remaining, current->timer_slack_ns, task_nice(current) > 0);
}

// Turns a relative timeout into an absolute end time, so that repeated sleeps don't lengthen the
// wait: 1.5 s asked for at 100.2 gives 101.7. A negative or unnormalized time gives -EINVAL, and a
// sum that would overflow is capped.
int poll_select_set_timeout(struct timespec64 *to, time64_t sec, long nsec)
{
    struct timespec64 ts = {.tv_sec = sec, .tv_nsec = nsec};
    if (!timespec64_valid(&ts))
        return -EINVAL;
    // (0, 0) means: do not wait
    if (!sec && !nsec) {
        // Zero is kept as it is and not turned into the current time, because do_select, do_poll
        // and poll_select_finish recognize a non-waiting call by it.
        to->tv_sec = 0;
        to->tv_nsec = 0;
    } else {
        ktime_get_ts64(to);
        *to = timespec64_add_safe(*to, ts);
    }
    return 0;
}

// Restores a mask saved by pselect6 or ppoll, unless the call was
// interrupted: signal delivery restores it after the handler then.
static void restore_saved_sigmask_unless(bool interrupted)
{
    if (interrupted)
        WARN_ON(!signal_pending(current));
    else
        restore_saved_sigmask();
}

// Last step of select, pselect6 and ppoll: restores the signal mask and writes the time left to p
// in the layout given by pt_type. A failed write leaves the result alone, except that a restart
// becomes -EINTR. With p null, end_time is not read and may be uninitialized.
int poll_select_finish(struct timespec64 *end_time, void __user *p, enum poll_time_type pt_type,
                       int ret)
{
    restore_saved_sigmask_unless(ret == -ERESTARTNOHAND);
    if (!p)
        return ret;
    if (!(current->personality & STICKY_TIMEOUTS)) {
        // a zero timeout is not written back
        if (!end_time->tv_sec && !end_time->tv_nsec)
            return ret;
        struct timespec64 rts;
        ktime_get_ts64(&rts);
        // With an end of 105.0 and a current time of 103.25, 1.75 s are left, written as 1 s and
        // 750000 us in the timeval forms. The subtraction keeps tv_nsec non-negative, so the sign
        // of tv_sec is enough to detect a passed end.
        rts = timespec64_sub(*end_time, rts);
        if (rts.tv_sec < 0)
            rts.tv_sec = rts.tv_nsec = 0;
        switch (pt_type) {
        case PT_TIMEVAL: {
            struct __kernel_old_timeval rtv = {};
            rtv.tv_sec = rts.tv_sec;
            rtv.tv_usec = rts.tv_nsec / NSEC_PER_USEC;
            if (!copy_to_user(p, &rtv, sizeof(rtv)))
                return ret;
            break;
        }
        case PT_OLD_TIMEVAL: {
            struct old_timeval32 rtv = {};
            rtv.tv_sec = (s32)rts.tv_sec;
            rtv.tv_usec = (s32)(rts.tv_nsec / NSEC_PER_USEC);
            if (!copy_to_user(p, &rtv, sizeof(rtv)))
                return ret;
            break;
        }
        case PT_TIMESPEC:
            if (!put_timespec64(&rts, (__kernel_timespec __user *)p))
                return ret;
            break;
        case PT_OLD_TIMESPEC: {
            struct old_timespec32 rtv = {};
            rtv.tv_sec = (s32)rts.tv_sec;
            rtv.tv_nsec = (s32)rts.tv_nsec;
            if (!copy_to_user(p, &rtv, sizeof(rtv)))
                return ret;
            break;
        }
        }
    }
    // an interruption cannot be restarted with a timeout left unwritten
    if (ret == -ERESTARTNOHAND)
        ret = -EINTR;
    return ret;
}

// ---- select ----

// The six bitmaps of one select call.
struct fd_set_bits {
    // The caller's sets. They are not changed during the wait, since each pass reads them again.
    unsigned long *in, *out, *ex;
    unsigned long *res_in, *res_out, *res_ex;
};

// -EBADF when a descriptor set in any bitmap below n is not open; else the
// highest set descriptor + 1.
static int max_select_fd(unsigned long n, struct fd_set_bits *fds)
{
    // The read lock keeps the descriptor table from being freed under the scan if another thread
    // enlarges it.
    rcu_read_lock();
    struct fdtable *fdt = files_fdtable(current->files);
    unsigned long *open_fds = fdt->open_fds;
    unsigned long max = 0;
    unsigned long words = FDS_LONGS(n);
    for (unsigned long i = 0; i < words; i++) {
        unsigned long set = fds->in[i] | fds->out[i] | fds->ex[i];
        // Bits at n and above in the last word don't count. For n = 70 there are two 64-bit words,
        // and the mask for the second is (1 << 6) - 1 = 0x3f.
        if (i == words - 1 && (n % FDS_BITPERLONG))
            set &= (1UL << (n % FDS_BITPERLONG)) - 1;
        if (!set)
            continue;
        // The size test comes first, because open_fds has no word for descriptors beyond the
        // table.
        if (i * FDS_BITPERLONG >= fdt->max_fds || (set & ~open_fds[i])) {
            rcu_read_unlock();
            return -EBADF;
        }
        // Words go upwards, so the last non-empty one decides. Highest bit 5 in word 1 gives 64 +
        // (64 - 58) = 70, one more than descriptor 69.
        max = i * FDS_BITPERLONG + (FDS_BITPERLONG - (unsigned long)__builtin_clzl(set));
    }
    rcu_read_unlock();
    return (int)max;
}

// Returns the number of bits set in the result bitmaps, 0 on timeout or signal, or an error. A
// descriptor ready for both reading and writing counts twice. The result bitmaps must be zero on
// entry, since only non-zero words are stored.
static int do_select(int n, struct fd_set_bits *fds, struct timespec64 *end_time)
{
    int retval = max_select_fd((unsigned long)n, fds);
    if (retval < 0)
        return retval;
    // Shrinking n to the highest set descriptor + 1 spares the passes the empty tail.
    n = retval;

    struct poll_wqueues table;
    poll_initwait(&table);
    poll_table *wait = &table.pt;
    bool timed_out = false;
    u64 slack = 0;
    ktime_t expire, *to = nullptr;
    if (end_time && !end_time->tv_sec && !end_time->tv_nsec) {
        // Without a queue function the poll methods register nothing, so a zero timeout makes a
        // single pass and does not sleep.
        wait->_qproc = nullptr;
        timed_out = true;
    }
    if (end_time && !timed_out)
        slack = select_estimate_accuracy(end_time);
    // FIXME: busy polling of sockets comes with the network stack.

    retval = 0;
    for (;;) {
        unsigned long *rinp = fds->res_in, *routp = fds->res_out, *rexp = fds->res_ex;
        unsigned long *inp = fds->in, *outp = fds->out, *exp = fds->ex;
        // i is advanced in the body, by a whole word when no bit is wanted and otherwise bit by
        // bit in the inner loop.
        for (int i = 0; i < n; ++rinp, ++routp, ++rexp) {
            unsigned long in = *inp++, out = *outp++, ex = *exp++;
            unsigned long all_bits = in | out | ex;
            if (!all_bits) {
                i += (int)FDS_BITPERLONG;
                continue;
            }
            unsigned long res_in = 0, res_out = 0, res_ex = 0;
            for (unsigned long bit = 1, j = 0; j < FDS_BITPERLONG; ++j, ++i, bit <<= 1) {
                if (i >= n)
                    break;
                if (!(bit & all_bits))
                    continue;
                // Stays in place when another thread has closed the descriptor since max_select_fd
                // checked it.
                __poll_t mask = EPOLLNVAL;
                struct fd f = fdget((unsigned int)i);
                if (!fd_empty(f)) {
                    // Exceptional events are in the key whether or not they were asked for; the
                    // read and write events are added just for the sets that contain this
                    // descriptor.
                    wait->_key = POLLEX_SET | (in & bit ? POLLIN_SET : 0) | (out & bit ? POLLOUT_SET : 0);
                    mask = vfs_poll(fd_file(f), wait);
                    fdput(f);
                }
                if ((mask & POLLIN_SET) && (in & bit)) {
                    res_in |= bit;
                    retval++;
                    // Once something is ready the call will not sleep, so the remaining files are
                    // polled without being registered.
                    wait->_qproc = nullptr;
                }
                if ((mask & POLLOUT_SET) && (out & bit)) {
                    res_out |= bit;
                    retval++;
                    wait->_qproc = nullptr;
                }
                if ((mask & POLLEX_SET) && (ex & bit)) {
                    res_ex |= bit;
                    retval++;
                    wait->_qproc = nullptr;
                }
            }
            if (res_in)
                *rinp = res_in;
            if (res_out)
                *routp = res_out;
            if (res_ex)
                *rexp = res_ex;
            cond_resched();
        }
        // waits are registered in the first pass only
        wait->_qproc = nullptr;
        // Results come before a failed registration, so descriptors found ready are still reported
        // when memory ran out. A signal leaves retval at 0, which core_sys_select turns into a
        // restart.
        if (retval || timed_out || signal_pending(current))
            break;
        if (table.error) {
            retval = table.error;
            break;
        }
        // Converted once, before the first sleep. The end time is absolute, so later sleeps use
        // the same value.
        if (end_time && !to) {
            expire = timespec64_to_ktime(*end_time);
            to = &expire;
        }
        // A timeout does not end the loop at once: one more pass runs, so an event that arrived at
        // the last moment is still reported.
        if (!poll_schedule_timeout(&table, TASK_INTERRUPTIBLE, to, slack))
            timed_out = true;
    }
    poll_freewait(&table);
    return retval;
}

// Copies the sets in, runs do_select and copies the results over them. end_time is absolute, null
// to wait without limit, or zero to not wait at all.
int core_sys_select(int n, unsigned long __user *inp, unsigned long __user *outp,
                    unsigned long __user *exp, struct timespec64 *end_time)
{
    // six bitmaps of up to 320 descriptors stay on the stack
    long stack_fds[SELECT_STACK_ALLOC / sizeof(long)];
    if (n < 0)
        return -EINVAL;
    // the table size, read once
    rcu_read_lock();
    unsigned int max_fds = files_fdtable(current->files)->max_fds;
    rcu_read_unlock();
    // Descriptors beyond the table cannot be open, so n is cut without an error; this also bounds
    // the allocation below.
    if ((unsigned int)n > max_fds)
        n = (int)max_fds;

    // The size is rounded up to whole longs: n = 70 gives 16 bytes per bitmap, hence 2 words, and
    // the six bitmaps start at words 0, 2, 4, 6, 8 and 10.
    size_t size = FDS_BYTES((unsigned long)n);
    void *bits = stack_fds;
    if (size > sizeof(stack_fds) / 6) {
        bits = kvmalloc(6 * size, GFP_KERNEL);
        if (!bits)
            return -ENOMEM;
    }
    struct fd_set_bits fds;
    size_t words = size / sizeof(long);
    fds.in = (unsigned long *)bits;
    fds.out = fds.in + words;
    fds.ex = fds.out + words;
    fds.res_in = fds.ex + words;
    fds.res_out = fds.res_in + words;
    fds.res_ex = fds.res_out + words;

    int ret = -EFAULT;
    // a null set is empty
    if ((inp && copy_from_user(fds.in, inp, size)) || (outp && copy_from_user(fds.out, outp, size)) ||
        (exp && copy_from_user(fds.ex, exp, size)))
        goto out;
    if (!inp)
        memset(fds.in, 0, size);
    if (!outp)
        memset(fds.out, 0, size);
    if (!exp)
        memset(fds.ex, 0, size);
    // The three result bitmaps lie next to each other, so one call clears them.
    memset(fds.res_in, 0, 3 * size);

    ret = do_select(n, &fds, end_time);
    if (ret < 0)
        goto out;
    if (!ret) {
        // Nothing has been copied back at this point, so the user's sets are intact and a
        // restarted call can read them again.
        ret = -ERESTARTNOHAND;
        if (signal_pending(current))
            goto out;
        ret = 0;
    }
    // Whole words are written, so bits from n up to the end of the last word come back as zero.
    if ((inp && copy_to_user(inp, fds.res_in, size)) || (outp && copy_to_user(outp, fds.res_out, size)) ||
        (exp && copy_to_user(exp, fds.res_ex, size)))
        ret = -EFAULT;
out:
    if (bits != stack_fds)
        kvfree(bits);
    return ret;
}

// The native select, built but bound to no number.
static int kern_select(int n, unsigned long __user *inp, unsigned long __user *outp,
                       unsigned long __user *exp, struct __kernel_old_timeval __user *tvp)
{
    struct timespec64 end_time, *to = nullptr;
    if (tvp) {
        struct __kernel_old_timeval tv;
        if (copy_from_user(&tv, tvp, sizeof(tv)))
            return -EFAULT;
        to = &end_time;
        // Whole seconds are moved out of tv_usec first, so 2500000 us is accepted as 2 s and
        // 500000000 ns.
        if (poll_select_set_timeout(to, tv.tv_sec + (tv.tv_usec / USEC_PER_SEC),
                                    (tv.tv_usec % USEC_PER_SEC) * NSEC_PER_USEC))
            return -EINVAL;
    }
    int ret = core_sys_select(n, inp, outp, exp, to);
    return poll_select_finish(&end_time, tvp, PT_TIMEVAL, ret);
}

SYSCALL_DEFINE5(select, int, n, unsigned long __user *, inp, unsigned long __user *, outp,
                unsigned long __user *, exp, struct __kernel_old_timeval __user *, tvp)
{
    return kern_select(n, inp, outp, exp, tvp);
}

// pselect6's sixth argument: a signal-mask pointer and its size.
struct sigset_argpack {
    sigset_t __user *p;
    size_t size;
};
// User space passes this pair as plain memory, so its size must not change.
static_assert(sizeof(sigset_argpack) == 16);

SYSCALL_DEFINE6(pselect6, int, n, unsigned long __user *, inp, unsigned long __user *, outp,
                unsigned long __user *, exp, struct __kernel_timespec __user *, tsp, void __user *,
                sig)
{
    struct sigset_argpack x = {nullptr, 0};
    // the argument pack is read before the timeout
    if (sig && copy_from_user(&x, sig, sizeof(x)))
        return -EFAULT;
    struct timespec64 ts, end_time, *to = nullptr;
    if (tsp) {
        if (get_timespec64(&ts, tsp))
            return -EFAULT;
        to = &end_time;
        if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec))
            return -EINVAL;
    }
    // The mask is changed after the other arguments have been checked, so the error returns above
    // have nothing to undo. From here on the way out goes through poll_select_finish, which
    // restores it.
    int ret = set_user_sigmask(x.p, x.size);
    if (ret)
        return ret;
    ret = core_sys_select(n, inp, outp, exp, to);
    return poll_select_finish(&end_time, tsp, PT_TIMESPEC, ret);
}

// FIXME: the 32-bit select, pselect6 and ppoll forms take their slots with
// the compatibility layer.

// ---- poll ----

// One chunk of the copied pollfd array.
struct poll_list {
    struct poll_list *next;
    // The number of entries in this chunk, not in the whole list.
    int len;
    struct pollfd entries[];
};
// The header takes 16 bytes and a pollfd 8, so a 4 KiB page holds (4096 - 16) / 8 = 510 entries.
// The 30 entries of the stack chunk take 16 + 240 = 256 bytes.
#define POLLFD_PER_PAGE ((PAGE_SIZE - sizeof(struct poll_list)) / sizeof(struct pollfd))
#define N_STACK_PPS ((POLL_STACK_ALLOC - sizeof(struct poll_list)) / sizeof(struct pollfd))
static_assert(N_STACK_PPS == 30);

// The events of one entry; *can_busy_poll is left alone (no busy polling yet).
static __poll_t do_pollfd(struct pollfd *pollfd, poll_table *pwait)
{
    int fd = pollfd->fd;
    // A negative descriptor switches the entry off: its revents become 0 and it does not count as
    // ready.
    if (fd < 0)
        return 0;
    struct fd f = fdget((unsigned int)fd);
    // A closed descriptor is reported in its entry and does not fail the call. As the mask is not
    // zero, it also ends the wait.
    if (fd_empty(f))
        return EPOLLNVAL;
    __poll_t filter = poll_filter(pollfd->events);
    pwait->_key = filter;
    __poll_t mask = vfs_poll(fd_file(f), pwait) & filter;
    fdput(f);
    return mask;
}

// Returns the number of entries with events, 0 on timeout, or an error. An entry counts once
// however many events it has, unlike in do_select.
static int do_poll(struct poll_list *list, struct poll_wqueues *wait, struct timespec64 *end_time)
{
    poll_table *pt = &wait->pt;
    ktime_t expire, *to = nullptr;
    bool timed_out = false;
    int count = 0;
    u64 slack = 0;
    // a zero timeout polls once without registering
    if (end_time && !end_time->tv_sec && !end_time->tv_nsec) {
        pt->_qproc = nullptr;
        timed_out = true;
    }
    if (end_time && !timed_out)
        slack = select_estimate_accuracy(end_time);
    // FIXME: busy polling of sockets comes with the network stack.
    for (;;) {
        for (struct poll_list *walk = list; walk; walk = walk->next) {
            for (int i = 0; i < walk->len; i++) {
                struct pollfd *pfd = &walk->entries[i];
                __poll_t mask = do_pollfd(pfd, pt);
                pfd->revents = (short)mask;
                if (mask) {
                    count++;
                    pt->_qproc = nullptr;
                }
            }
        }
        // waits are registered in the first pass only
        pt->_qproc = nullptr;
        // Ready entries win over a failed registration and over a signal; with none ready, a
        // signal replaces even -ENOMEM. This test comes before the one for timed_out, so a signal
        // pending at the timeout also asks for a restart.
        if (!count) {
            count = wait->error;
            if (signal_pending(current))
                count = -ERESTARTNOHAND;
        }
        if (count || timed_out)
            break;
        if (end_time && !to) {
            expire = timespec64_to_ktime(*end_time);
            to = &expire;
        }
        if (!poll_schedule_timeout(wait, TASK_INTERRUPTIBLE, to, slack))
            timed_out = true;
    }
    return count;
}

// Copies the array into a list of chunks, polls it and writes revents back. With nfds 0 the list
// is one empty chunk and the call just waits.
int do_sys_poll(struct pollfd __user *ufds, unsigned int nfds, struct timespec64 *end_time)
{
    long stack_pps[POLL_STACK_ALLOC / sizeof(long)];
    if (nfds > rlimit(RLIMIT_NOFILE))
        return -EINVAL;
    struct poll_list *const head = (struct poll_list *)stack_pps;
    struct poll_list *walk = head;
    unsigned int len = nfds < N_STACK_PPS ? nfds : (unsigned int)N_STACK_PPS;
    unsigned int todo = nfds;
    int err = -EFAULT;
    for (;;) {
        // Set before anything can fail, so the cleanup finds a terminated list.
        walk->next = nullptr;
        walk->len = (int)len;
        if (!len)
            break;
        if (copy_from_user(walk->entries, ufds + nfds - todo, sizeof(struct pollfd) * walk->len))
            goto out_fds;
        todo -= (unsigned int)walk->len;
        if (!todo)
            break;
        len = todo < POLLFD_PER_PAGE ? todo : (unsigned int)POLLFD_PER_PAGE;
        walk->next = (struct poll_list *)kmalloc(sizeof(struct poll_list) + sizeof(struct pollfd) * len,
                                                 GFP_KERNEL);
        // On failure the null has already been stored in the previous chunk's next, so the list is
        // still terminated for the cleanup.
        walk = walk->next;
        if (!walk) {
            err = -ENOMEM;
            goto out_fds;
        }
    }
    {
        struct poll_wqueues table;
        poll_initwait(&table);
        int fdcount = do_poll(head, &table, end_time);
        poll_freewait(&table);

        // revents go back also when the call failed (a restart, say)
        if (!access_ok(ufds, (unsigned long)nfds * sizeof(struct pollfd)))
            goto out_fds;
        struct pollfd __user *uout = ufds;
        for (walk = head; walk; walk = walk->next) {
            for (int j = 0; j < walk->len; j++, uout++) {
                if (put_user(walk->entries[j].revents, &uout->revents))
                    goto out_fds;
            }
        }
        // Taken over only now, so a fault while writing revents returns the -EFAULT set at the
        // start.
        err = fdcount;
    }
out_fds:
    // Starts behind the head, which lies on the stack and must not be passed to kfree.
    walk = head->next;
    while (walk) {
        struct poll_list *pos = walk;
        walk = walk->next;
        kfree(pos);
    }
    return err;
}

// Continues a poll interrupted by a signal, with the arguments saved in the task's restart block.
// The saved end time is absolute, so time spent in between counts towards the timeout.
static long do_restart_poll(struct restart_block *restart_block)
{
    auto *ufds = (struct pollfd __user *)restart_block->poll.ufds;
    int nfds = restart_block->poll.nfds;
    struct timespec64 *to = nullptr, end_time;
    if (restart_block->poll.has_timeout) {
        end_time.tv_sec = (time64_t)restart_block->poll.tv_sec;
        end_time.tv_nsec = (long)restart_block->poll.tv_nsec;
        to = &end_time;
    }
    int ret = do_sys_poll(ufds, (unsigned int)nfds, to);
    if (ret == -ERESTARTNOHAND) {
        // Set again for the case that this attempt is interrupted too; the saved arguments are
        // still valid.
        restart_block->fn = do_restart_poll;
        ret = -ERESTART_RESTARTBLOCK;
    }
    return ret;
}

// The 32-bit poll (milliseconds); it restarts with its first end time.
SYSCALL_DEFINE3(poll, struct pollfd __user *, ufds, unsigned int, nfds, int, timeout_msecs)
{
    struct timespec64 end_time, *to = nullptr;
    // A negative timeout leaves to null and waits without limit. 1500 ms becomes 1 s and 500000000
    // ns, and 0 polls once.
    if (timeout_msecs >= 0) {
        to = &end_time;
        if (poll_select_set_timeout(to, timeout_msecs / MSEC_PER_SEC,
                                    NSEC_PER_MSEC * (timeout_msecs % MSEC_PER_SEC)))
            return -EINVAL;
    }
    int ret = do_sys_poll(ufds, nfds, to);
    if (ret == -ERESTARTNOHAND) {
        struct restart_block *restart_block = &current->restart_block;
        restart_block->poll.ufds = (void __user *)ufds;
        restart_block->poll.nfds = (int)nfds;
        // end_time is filled in only when a timeout was given, so has_timeout keeps the restart
        // from using an unset value.
        if (timeout_msecs >= 0) {
            restart_block->poll.tv_sec = (unsigned long)end_time.tv_sec;
            restart_block->poll.tv_nsec = (unsigned long)end_time.tv_nsec;
            restart_block->poll.has_timeout = 1;
        } else {
            restart_block->poll.has_timeout = 0;
        }
        restart_block->fn = do_restart_poll;
        ret = -ERESTART_RESTARTBLOCK;
    }
    return ret;
}

SYSCALL_DEFINE5(ppoll, struct pollfd __user *, ufds, unsigned int, nfds,
                struct __kernel_timespec __user *, tsp, const sigset_t __user *, sigmask, size_t,
                sigsetsize)
{
    struct timespec64 ts, end_time, *to = nullptr;
    if (tsp) {
        if (get_timespec64(&ts, tsp))
            return -EFAULT;
        to = &end_time;
        if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec))
            return -EINVAL;
    }
    int ret = set_user_sigmask(sigmask, sigsetsize);
    if (ret)
        return ret;
    ret = do_sys_poll(ufds, nfds, to);
    // ppoll uses no restart block. The time left is written back to tsp, so a restarted call reads
    // the shortened timeout; if that write fails, the caller gets -EINTR.
    return poll_select_finish(&end_time, tsp, PT_TIMESPEC, ret);
}
