// Timed sleeps: schedule_timeout on a timer of the wheel, high-resolution
// sleeps with a slack window, microsecond ranges and the nanosleep core.
// The caller picks the task state; these arm a timer, schedule and report
// what is left. Every timer lives on the sleeper's stack and is cancelled
// before the function returns.
#include <ovrel/wait.h>
#include <ovrel/sched.h>
#include <ovrel/timer.h>
#include <ovrel/hrtimer.h>
#include <ovrel/restart_block.h>
#include <ovrel/signal.h>
#include <ovrel/time.h>
#include <ovrel/bug.h>
#include <ovrel/jiffies.h>
#include <ovrel/timekeeping.h>
#include <ovrel/delay.h>
#include <ovrel/printk.h>
#include <ovrel/errno.h>
#include <ovrel/syscalls.h>
#include <ovrel/percpu.h>
#include <asm/barrier.h>

// The on-stack wheel timer of a sleeping task.
struct process_timer {
    timer_list timer;
    task_struct *task;
};

static void process_timeout(timer_list *t)
{
    process_timer *timeout = from_timer(timeout, t, timer);
    (void)wake_up_process(timeout->task); // a running task needs no wake-up
}

long schedule_timeout(long timeout)
{
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    if (timeout < 0) {
        pr_err("schedule_timeout: wrong timeout value %lx\n", (unsigned long)timeout);
        dump_stack();
        __set_current_state(TASK_RUNNING);
        return 0;
    }

    unsigned long expire = jiffies + timeout;
    process_timer timer;
    timer.task = current;
    timer_setup(&timer.timer, process_timeout, 0);
    timer.timer.expires = expire;
    // on this CPU's base, moving the timer there if needed
    add_timer_on(&timer.timer, smp_processor_id());
    schedule();
    (void)timer_delete_sync(&timer.timer); // whether it was pending does not matter

    long left = (long)(expire - jiffies);
    return left < 0 ? 0 : left;
}

long schedule_timeout_interruptible(long timeout)
{
    __set_current_state(TASK_INTERRUPTIBLE);
    return schedule_timeout(timeout);
}

long schedule_timeout_killable(long timeout)
{
    __set_current_state(TASK_KILLABLE);
    return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
    __set_current_state(TASK_UNINTERRUPTIBLE);
    return schedule_timeout(timeout);
}

long schedule_timeout_idle(long timeout)
{
    __set_current_state(TASK_IDLE);
    return schedule_timeout(timeout);
}

long io_schedule_timeout(long timeout)
{
    int token = io_schedule_prepare();
    long ret = schedule_timeout(timeout);
    io_schedule_finish(token);
    return ret;
}

// The high-resolution sleeper's timer function: clears the task (the sign
// that the timer fired) and wakes it.
static enum hrtimer_restart hrtimer_wakeup(hrtimer *timer)
{
    hrtimer_sleeper *t = container_of(timer, hrtimer_sleeper, timer);
    task_struct *task = t->task;
    WRITE_ONCE(t->task, nullptr);
    if (task)
        (void)wake_up_process(task); // a running task needs no wake-up
    return HRTIMER_NORESTART;
}

void hrtimer_init_sleeper(hrtimer_sleeper *sl, clockid_t clock_id, enum hrtimer_mode mode)
{
    hrtimer_init(&sl->timer, clock_id, mode);
    sl->timer.function = hrtimer_wakeup;
    sl->task = current;
}

void hrtimer_sleeper_start_expires(hrtimer_sleeper *sl, enum hrtimer_mode mode)
{
    hrtimer_start_range_ns(&sl->timer, hrtimer_get_softexpires(&sl->timer),
                           (u64)(hrtimer_get_expires(&sl->timer) - hrtimer_get_softexpires(&sl->timer)), mode);
}

// Cancels the sleeper's timer, retrying while its function runs elsewhere.
static void hrtimer_sleeper_cancel(hrtimer_sleeper *sl)
{
    while (hrtimer_try_to_cancel(&sl->timer) < 0)
        cpu_relax();
}

int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, enum hrtimer_mode mode, clockid_t clock_id)
{
    if (!expires) {
        schedule();
        return -EINTR;
    }
    if (!*expires) {
        __set_current_state(TASK_RUNNING);
        return 0;
    }

    hrtimer_sleeper t;
    hrtimer_init_sleeper(&t, clock_id, mode);
    hrtimer_set_expires_range_ns(&t.timer, *expires, delta);
    hrtimer_sleeper_start_expires(&t, mode);
    if (READ_ONCE(t.task))
        schedule();
    hrtimer_sleeper_cancel(&t);
    __set_current_state(TASK_RUNNING);
    return !READ_ONCE(t.task) ? 0 : -EINTR;
}

int schedule_hrtimeout_range(ktime_t *expires, u64 delta, enum hrtimer_mode mode)
{
    return schedule_hrtimeout_range_clock(expires, delta, mode, CLOCK_MONOTONIC);
}

int schedule_hrtimeout(ktime_t *expires, enum hrtimer_mode mode)
{
    return schedule_hrtimeout_range(expires, 0, mode);
}

void usleep_range_state(unsigned long min, unsigned long max, unsigned int state)
{
    ktime_t exp = ktime_add_safe(ktime_get(), (ktime_t)min * NSEC_PER_USEC);
    u64 delta = (u64)(max - min) * NSEC_PER_USEC;
    // a stray wake-up never shortens the sleep below min
    for (;;) {
        __set_current_state(state);
        if (!schedule_hrtimeout_range(&exp, delta, HRTIMER_MODE_ABS))
            break;
    }
}

// Stores the time left of an interrupted sleep where its caller asked, in
// the caller's layout: -ERESTART_RESTARTBLOCK when stored, -EFAULT if not.
int nanosleep_copyout(restart_block *restart, timespec64 *ts)
{
    switch (restart->nanosleep.type) {
    case TT_NATIVE:
        if (put_timespec64(ts, restart->nanosleep.rmtp))
            return -EFAULT;
        break;
    case TT_COMPAT:
        if (put_old_timespec32(ts, restart->nanosleep.compat_rmtp))
            return -EFAULT;
        break;
    default:
        BUG();
    }
    return -ERESTART_RESTARTBLOCK;
}

int do_nanosleep(hrtimer_sleeper *t, enum hrtimer_mode mode)
{
    restart_block *restart;

    do {
        set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
        hrtimer_sleeper_start_expires(t, mode);
        if (likely(READ_ONCE(t->task)))
            schedule();
        hrtimer_sleeper_cancel(t);
        mode = HRTIMER_MODE_ABS;
    } while (READ_ONCE(t->task) && !signal_pending_state(TASK_INTERRUPTIBLE, current));

    __set_current_state(TASK_RUNNING);
    if (!READ_ONCE(t->task))
        return 0;

    restart = &current->restart_block;
    if (restart->nanosleep.type != TT_NONE) {
        ktime_t rem = hrtimer_get_expires(&t->timer) - hrtimer_cb_get_time(&t->timer);
        if (rem <= 0)
            return 0;
        timespec64 rmt = ktime_to_timespec64(rem);
        return nanosleep_copyout(restart, &rmt);
    }
    return -ERESTART_RESTARTBLOCK;
}

// Goes on with a relative sleep a signal interrupted, to the same absolute
// end on the same clock.
long hrtimer_nanosleep_restart(restart_block *restart)
{
    hrtimer_sleeper t;
    hrtimer_init_sleeper(&t, restart->nanosleep.clockid, HRTIMER_MODE_ABS);
    hrtimer_set_expires(&t.timer, (ktime_t)restart->nanosleep.expires);
    return do_nanosleep(&t, HRTIMER_MODE_ABS);
}

// The sleep may end anywhere within the task's timer slack after the asked
// time, so that nearby wake-ups share one interrupt.
long hrtimer_nanosleep(ktime_t rqtp, enum hrtimer_mode mode, clockid_t clockid)
{
    hrtimer_sleeper t;
    hrtimer_init_sleeper(&t, clockid, mode);
    u64 slack = current->timer_slack_ns;
    hrtimer_set_expires_range_ns(&t.timer, rqtp, slack > (u64)KTIME_MAX ? (u64)KTIME_MAX : slack);
    int ret = do_nanosleep(&t, mode);
    if (ret != -ERESTART_RESTARTBLOCK)
        return ret;
    // An absolute end needs no record: the call is simply issued again.
    if (mode == HRTIMER_MODE_ABS)
        return -ERESTARTNOHAND;
    restart_block *restart = &current->restart_block;
    restart->nanosleep.clockid = t.timer.base->clockid;
    restart->nanosleep.expires = (u64)hrtimer_get_expires(&t.timer);
    restart->fn = hrtimer_nanosleep_restart;
    return ret;
}

// Millisecond sleeps: at least the given time, in whole ticks plus one.
void msleep(unsigned int msecs)
{
    unsigned long timeout = msecs_to_jiffies(msecs) + 1;
    while (timeout)
        timeout = schedule_timeout_uninterruptible(timeout);
}

unsigned long msleep_interruptible(unsigned int msecs)
{
    unsigned long timeout = msecs_to_jiffies(msecs) + 1;
    while (timeout && !signal_pending_state(TASK_INTERRUPTIBLE, current))
        timeout = schedule_timeout_interruptible(timeout);
    return jiffies_to_msecs(timeout);
}

// nanosleep: a relative sleep on the monotonic clock; an interrupted sleep
// reports the time left through the restart record's remainder pointer.
SYSCALL_DEFINE2(nanosleep, const __kernel_timespec __user *, rqtp, __kernel_timespec __user *, rmtp)
{
    timespec64 tu;
    if (get_timespec64(&tu, rqtp))
        return -EFAULT;
    if (!timespec64_valid(&tu))
        return -EINVAL;
    restart_block *restart = &current->restart_block;
    restart->fn = do_no_restart_syscall;
    restart->nanosleep.type = rmtp ? TT_NATIVE : TT_NONE;
    restart->nanosleep.rmtp = rmtp;
    return hrtimer_nanosleep(timespec64_to_ktime(tu), HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}
