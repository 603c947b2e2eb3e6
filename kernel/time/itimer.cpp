// Interval timers: the real one on an hrtimer, the virtual and profiling
// ones against the process's CPU time, and setitimer / getitimer.
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/jiffies.h>
#include <ovrel/posix-cpu-timers.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>
#include <asm/barrier.h>

// The state lives in the process's signal record, under its siglock.

static void get_cpu_itimer(task_struct *tsk, unsigned int clock_id, itimerspec64 *value)
    __no_thread_safety_analysis // the process's siglock
{
    // An expires of zero means the timer is disarmed, and it then goes out as zero with no
    // sampling. Both fields are read under one siglock hold, so the value and the interval belong
    // to the same setting.
    signal_struct *sig = tsk->signal;
    spin_lock_irq(&tsk->sighand->siglock);
    u64 val = sig->it[clock_id].expires;
    u64 interval = sig->it[clock_id].incr;
    if (val) {
        u64 samples[CPUCLOCK_MAX];
        WRITE_ONCE(sig->posix_cputimers.timers_active, 1);
        thread_group_sample_cputime(tsk, samples);
        u64 now = samples[clock_id];
        // The stored expiry is an absolute CPU time, so the remainder is the difference from the
        // sampled clock. With expires at 50 ms and 30 ms used, 20 ms is reported; at 50 ms used or
        // more, one tick is reported, since 0 would read as disarmed.
        val = val <= now ? (u64)TICK_NSEC : val - now;
    }
    spin_unlock_irq(&tsk->sighand->siglock);
    value->it_value = ns_to_timespec64((s64)val);
    value->it_interval = ns_to_timespec64((s64)interval);
}

// Swaps in a new setting and hands back the old one under a single siglock hold, so no other
// holder of the lock sees half of each. A null ovalue means the caller does not want the old
// setting.
static void set_cpu_itimer(task_struct *tsk, unsigned int clock_id, const itimerspec64 *value,
                           itimerspec64 *ovalue) __no_thread_safety_analysis // the process's siglock
{
    cpu_itimer *it = &tsk->signal->it[clock_id];
    u64 nval = (u64)timespec64_to_ns(&value->it_value);
    u64 ninterval = (u64)timespec64_to_ns(&value->it_interval);
    spin_lock_irq(&tsk->sighand->siglock);
    u64 oval = it->expires;
    u64 ointerval = it->incr;
    // With no old expiry and no new one there is nothing to arm or disarm. A zero nval also skips
    // the extra tick, which would otherwise turn a disarm request into a short timer.
    if (oval || nval) {
        // The current tick's time is accounted after the check: one tick
        // more keeps the timer from firing early.
        if (nval > 0)
            nval += TICK_NSEC;
        // Both values go by address because the call may rewrite them. nval goes in as a relative
        // span, and what it holds afterwards is stored as expires, which get_cpu_itimer compares
        // with absolute CPU time.
        set_process_cpu_timer(tsk, clock_id, &nval, &oval);
    }
    it->expires = nval;
    it->incr = ninterval;
    spin_unlock_irq(&tsk->sighand->siglock);
    if (ovalue) {
        ovalue->it_value = ns_to_timespec64((s64)oval);
        ovalue->it_interval = ns_to_timespec64((s64)ointerval);
    }
}

// Remaining time of the real timer; an active timer whose time has come
// reports 1 us, since 0 would read as disarmed.
static ktime_t itimer_get_remtime(hrtimer *timer)
{
    ktime_t rem = __hrtimer_get_remaining(timer, true);
    // An hrtimer counts as active while queued and also while its callback runs, so the remainder
    // can be zero or negative here.
    if (hrtimer_active(timer)) {
        if (rem <= 0)
            rem = NSEC_PER_USEC;
    } else {
        rem = 0;
    }
    return rem;
}

// Reads a timer of the calling process. For an unknown which it returns -EINVAL and leaves value
// unwritten, so callers must check the result before using it.
int do_getitimer(int which, itimerspec64 *value) __no_thread_safety_analysis // the process's siglock
{
    task_struct *tsk = current;
    switch (which) {
    case ITIMER_REAL:
        spin_lock_irq(&tsk->sighand->siglock);
        value->it_value = ktime_to_timespec64(itimer_get_remtime(&tsk->signal->real_timer));
        value->it_interval = ktime_to_timespec64(tsk->signal->it_real_incr);
        spin_unlock_irq(&tsk->sighand->siglock);
        return 0;
    case ITIMER_VIRTUAL:
        get_cpu_itimer(tsk, CPUCLOCK_VIRT, value);
        return 0;
    case ITIMER_PROF:
        get_cpu_itimer(tsk, CPUCLOCK_PROF, value);
        return 0;
    default:
        return -EINVAL;
    }
}

int do_setitimer(int which, itimerspec64 *value, itimerspec64 *ovalue) __no_thread_safety_analysis
// the process's siglock, dropped while the callback runs elsewhere
{
    task_struct *tsk = current;
    switch (which) {
    case ITIMER_REAL:
        for (;;) {
            spin_lock_irq(&tsk->sighand->siglock);
            signal_struct *sig = tsk->signal;
            hrtimer *timer = &sig->real_timer;
            if (ovalue) {
                // The old setting has to be read before the cancel, as a cancelled timer reports
                // 0. A retry reads it again, so the caller gets the state from the pass that
                // succeeded.
                ovalue->it_value = ktime_to_timespec64(itimer_get_remtime(timer));
                ovalue->it_interval = ktime_to_timespec64(sig->it_real_incr);
            }
            // The callback is running elsewhere: let it finish.
            if (hrtimer_try_to_cancel(timer) < 0) {
                // A callback that needs the siglock could not finish while this loop held it, so
                // the lock is dropped before the next try.
                spin_unlock_irq(&tsk->sighand->siglock);
                cpu_relax();
                continue;
            }
            ktime_t expires = timespec64_to_ktime(value->it_value);
            // The timer is already cancelled here, so a zero value needs no further call to disarm
            // it. The interval is then cleared whatever the caller passed, while the CPU timers
            // store the interval as given.
            if (expires != 0) {
                sig->it_real_incr = timespec64_to_ktime(value->it_interval);
                hrtimer_start(timer, expires, HRTIMER_MODE_REL);
            } else {
                sig->it_real_incr = 0;
            }
            spin_unlock_irq(&tsk->sighand->siglock);
            return 0;
        }
    case ITIMER_VIRTUAL:
        set_cpu_itimer(tsk, CPUCLOCK_VIRT, value, ovalue);
        return 0;
    case ITIMER_PROF:
        set_cpu_itimer(tsk, CPUCLOCK_PROF, value, ovalue);
        return 0;
    default:
        return -EINVAL;
    }
}

// Disarms the caller's three timers by setting each to zero. The loop relies on ITIMER_REAL,
// ITIMER_VIRTUAL and ITIMER_PROF being 0, 1 and 2.
void clear_itimer(void)
{
    itimerspec64 v = {};
    for (int i = 0; i < 3; i++)
        (void)do_setitimer(i, &v, nullptr);
}

// --- System calls -------------------------------------------------------

static bool itimer_valid(const __kernel_old_timeval *tv)
{
    // Microseconds must be a proper fraction of a second: 999999 passes, 1000000 is refused. This
    // keeps the later conversion to nanoseconds below one second.
    return tv->tv_sec >= 0 && tv->tv_usec >= 0 && tv->tv_usec < USEC_PER_SEC;
}

static int get_itimerval(itimerspec64 *o, const __kernel_old_itimerval __user *i)
{
    __kernel_old_itimerval v;
    if (copy_from_user(&v, i, sizeof(v)))
        return -EFAULT;
    // Both halves are checked on the kernel's copy, so a later change to user memory has no
    // effect. A bad interval is refused even when the value is zero.
    if (!itimer_valid(&v.it_value) || !itimer_valid(&v.it_interval))
        return -EINVAL;
    o->it_interval = {v.it_interval.tv_sec, (long)(v.it_interval.tv_usec * NSEC_PER_USEC)};
    o->it_value = {v.it_value.tv_sec, (long)(v.it_value.tv_usec * NSEC_PER_USEC)};
    return 0;
}

// The division drops any part of a microsecond: 2999 ns becomes 2 us. The 1 us reported for an
// active timer whose time has come is kept as 1.
static int put_itimerval(__kernel_old_itimerval __user *o, const itimerspec64 *i)
{
    __kernel_old_itimerval v = {
        .it_interval = {i->it_interval.tv_sec, i->it_interval.tv_nsec / NSEC_PER_USEC},
        .it_value = {i->it_value.tv_sec, i->it_value.tv_nsec / NSEC_PER_USEC},
    };
    return copy_to_user(o, &v, sizeof(v)) ? -EFAULT : 0;
}

static int get_old_itimerval32(itimerspec64 *o, const old_itimerval32 __user *i)
{
    old_itimerval32 v32;
    if (copy_from_user(&v32, i, sizeof(v32)))
        return -EFAULT;
    // Widening to the native layout lets itimer_valid serve both formats, and negative fields stay
    // negative so they are still refused.
    __kernel_old_itimerval v = {{v32.it_interval.tv_sec, v32.it_interval.tv_usec},
                                {v32.it_value.tv_sec, v32.it_value.tv_usec}};
    if (!itimer_valid(&v.it_value) || !itimer_valid(&v.it_interval))
        return -EINVAL;
    o->it_interval = {v.it_interval.tv_sec, (long)(v.it_interval.tv_usec * NSEC_PER_USEC)};
    o->it_value = {v.it_value.tv_sec, (long)(v.it_value.tv_usec * NSEC_PER_USEC)};
    return 0;
}

static int put_old_itimerval32(old_itimerval32 __user *o, const itimerspec64 *i)
{
    old_itimerval32 v = {
        .it_interval = {(s32)i->it_interval.tv_sec, (s32)(i->it_interval.tv_nsec / NSEC_PER_USEC)},
        .it_value = {(s32)i->it_value.tv_sec, (s32)(i->it_value.tv_nsec / NSEC_PER_USEC)},
    };
    return copy_to_user(o, &v, sizeof(v)) ? -EFAULT : 0;
}

long sys_getitimer(int which, __kernel_old_itimerval __user *value)
{
    itimerspec64 get;
    int error = do_getitimer(which, &get);
    // The copy out runs only after success, because get is uninitialised when do_getitimer fails.
    if (!error && put_itimerval(value, &get))
        error = -EFAULT;
    return error;
}

long compat_sys_getitimer(int which, old_itimerval32 __user *value)
{
    itimerspec64 get;
    int error = do_getitimer(which, &get);
    if (!error && put_old_itimerval32(value, &get))
        error = -EFAULT;
    return error;
}

// Shared by the native and compat calls, so the message appears once in total and names only the
// first task to get there.
static void warn_null_setitimer(void)
{
    pr_warn_once("%s calls setitimer() with new_value NULL pointer. Misfeature support will be removed\n",
                 current ? current->comm : "?");
}

long sys_setitimer(int which, const __kernel_old_itimerval __user *value, __kernel_old_itimerval __user *ovalue)
{
    // The zeroed set makes a null value act as a request to disarm the timer, after a warning.
    itimerspec64 set = {}, oset;
    if (value) {
        int error = get_itimerval(&set, value);
        if (error)
            return error;
    } else {
        warn_null_setitimer();
    }
    int error = do_setitimer(which, &set, ovalue ? &oset : nullptr);
    // The new setting is already in force here, so a failed copy of the old one returns -EFAULT
    // without undoing it.
    if (!error && ovalue && put_itimerval(ovalue, &oset))
        return -EFAULT;
    return error;
}

// Follows the same steps as sys_setitimer with the 32-bit layouts, including the disarm on a null
// value.
long compat_sys_setitimer(int which, const old_itimerval32 __user *value, old_itimerval32 __user *ovalue)
{
    itimerspec64 set = {}, oset;
    if (value) {
        int error = get_old_itimerval32(&set, value);
        if (error)
            return error;
    } else {
        warn_null_setitimer();
    }
    int error = do_setitimer(which, &set, ovalue ? &oset : nullptr);
    if (!error && ovalue && put_old_itimerval32(ovalue, &oset))
        return -EFAULT;
    return error;
}
