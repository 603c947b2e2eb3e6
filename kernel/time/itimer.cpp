// Interval timers: the real one on an hrtimer, the virtual and profiling
// ones against the group's CPU time, the CPU-time limit, and setitimer /
// getitimer.
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/jiffies.h>
#include <ovrel/posix-cpu-timers.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>
#include <asm/barrier.h>
#ifndef VMOVREL_HOST
#include <uapi/ovrel/signal.h>
#endif

itimer_group itimer_init_group;
itimer_group *itimer_current = &itimer_init_group;

itimer_group *itimer_current_group(void) { return READ_ONCE(itimer_current); }

static enum hrtimer_restart it_real_fn(hrtimer *)
{
    // FIXME: send SIGALRM to the thread-group leader once signals exist;
    // the periodic re-arm happens when it is dequeued.
    return HRTIMER_NORESTART;
}

void itimer_group_init(itimer_group *g, unsigned long rlim_cpu_cur, unsigned long rlim_cpu_max)
{
    memset(g, 0, sizeof(*g));
    spin_lock_init(&g->siglock);
    hrtimer_init(&g->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    g->real_timer.function = it_real_fn;
    for (u64 &n : g->nextevt)
        n = ~0ULL;
    g->rlim_cpu_cur = rlim_cpu_cur;
    g->rlim_cpu_max = rlim_cpu_max;
    if (rlim_cpu_cur != RLIM_INFINITY) {
        g->nextevt[CPUCLOCK_PROF] = rlim_cpu_cur * (u64)NSEC_PER_SEC;
        g->timers_active = true;
    }
}

static int itimer_init(void)
{
    itimer_group_init(&itimer_init_group, RLIM_INFINITY, RLIM_INFINITY);
    return 0;
}
core_initcall(itimer_init);

// Seconds to ns, saturating.
static u64 secs_to_ns_sat(unsigned long secs)
{
    u64 ns;
    return __builtin_mul_overflow((u64)secs, (u64)NSEC_PER_SEC, &ns) ? ~0ULL : ns;
}

u64 bump_cpu_timer(u64 expires, u64 interval, u64 now, s64 *overrun)
{
    if (!interval || expires > now)
        return expires;
    u64 delta = now + interval - expires;
    u64 incr = interval;
    int i = 0;
    // Doubling towards delta, written so that it cannot overflow.
    while (incr < delta - incr) {
        incr <<= 1;
        i++;
    }
    for (; i >= 0; incr >>= 1, i--) {
        if (delta < incr)
            continue;
        expires += incr;
        *overrun += 1LL << i;
        delta -= incr;
    }
    return expires;
}

// The group's CPU time of one kind; starts group accounting.
static u64 sample_group(itimer_group *g, int clock_id)
{
    g->timers_active = true;
    return g->cputime[clock_id];
}

static void set_process_cpu_timer(itimer_group *g, int clock_id, u64 *newval, u64 *oldval)
{
    u64 now = sample_group(g, clock_id);
    if (oldval) {
        // Old value relative to now; one already due reports a tick, not
        // zero, since zero means disarmed.
        if (*oldval) {
            if (*oldval <= now)
                *oldval = TICK_NSEC;
            else
                *oldval -= now;
        }
        if (!*newval)
            return;
        *newval += now;
    }
    if (*newval < g->nextevt[clock_id])
        g->nextevt[clock_id] = *newval;
    // FIXME: with full tickless operation the group's POSIX_TIMER tick
    // dependency is set here.
}

static void get_cpu_itimer(itimer_group *g, int clock_id, itimerspec64 *value)
{
    u64 val, interval;
    spin_lock_irq(&g->siglock);
    val = g->it[clock_id].expires;
    interval = g->it[clock_id].incr;
    if (val) {
        u64 now = sample_group(g, clock_id);
        val = val <= now ? (u64)TICK_NSEC : val - now;
    }
    spin_unlock_irq(&g->siglock);
    value->it_value = ns_to_timespec64((s64)val);
    value->it_interval = ns_to_timespec64((s64)interval);
}

static void set_cpu_itimer(itimer_group *g, int clock_id, const itimerspec64 *value, itimerspec64 *ovalue)
{
    cpu_itimer *it = &g->it[clock_id];
    u64 nval = (u64)timespec64_to_ns(&value->it_value);
    u64 ninterval = (u64)timespec64_to_ns(&value->it_interval);
    spin_lock_irq(&g->siglock);
    u64 oval = it->expires;
    u64 ointerval = it->incr;
    if (oval || nval) {
        // The current tick's time is accounted after the check: one tick
        // more keeps the timer from firing early.
        if (nval > 0)
            nval += TICK_NSEC;
        set_process_cpu_timer(g, clock_id, &nval, &oval);
    }
    it->expires = nval;
    it->incr = ninterval;
    spin_unlock_irq(&g->siglock);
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
    if (hrtimer_active(timer)) {
        if (rem <= 0)
            rem = NSEC_PER_USEC;
    } else {
        rem = 0;
    }
    return rem;
}

int do_getitimer(int which, itimerspec64 *value)
{
    itimer_group *g = itimer_current_group();
    switch (which) {
    case ITIMER_REAL:
        spin_lock_irq(&g->siglock);
        value->it_value = ktime_to_timespec64(itimer_get_remtime(&g->real_timer));
        value->it_interval = ktime_to_timespec64(g->it_real_incr);
        spin_unlock_irq(&g->siglock);
        return 0;
    case ITIMER_VIRTUAL:
        get_cpu_itimer(g, CPUCLOCK_VIRT, value);
        return 0;
    case ITIMER_PROF:
        get_cpu_itimer(g, CPUCLOCK_PROF, value);
        return 0;
    default:
        return -EINVAL;
    }
}

int do_setitimer(int which, itimerspec64 *value, itimerspec64 *ovalue)
{
    itimer_group *g = itimer_current_group();
    switch (which) {
    case ITIMER_REAL:
        for (;;) {
            spin_lock_irq(&g->siglock);
            hrtimer *timer = &g->real_timer;
            if (ovalue) {
                ovalue->it_value = ktime_to_timespec64(itimer_get_remtime(timer));
                ovalue->it_interval = ktime_to_timespec64(g->it_real_incr);
            }
            // The callback is running elsewhere: let it finish.
            if (hrtimer_try_to_cancel(timer) < 0) {
                spin_unlock_irq(&g->siglock);
                cpu_relax();
                continue;
            }
            ktime_t expires = timespec64_to_ktime(value->it_value);
            if (expires != 0) {
                g->it_real_incr = timespec64_to_ktime(value->it_interval);
                hrtimer_start(timer, expires, HRTIMER_MODE_REL);
            } else {
                g->it_real_incr = 0;
            }
            spin_unlock_irq(&g->siglock);
            return 0;
        }
    case ITIMER_VIRTUAL:
        set_cpu_itimer(g, CPUCLOCK_VIRT, value, ovalue);
        return 0;
    case ITIMER_PROF:
        set_cpu_itimer(g, CPUCLOCK_PROF, value, ovalue);
        return 0;
    default:
        return -EINVAL;
    }
}

void clear_itimer(void)
{
    itimerspec64 v = {};
    for (int i = 0; i < 3; i++)
        (void)do_setitimer(i, &v, nullptr);
}

int update_rlimit_cpu(itimer_group *g, unsigned long rlim_new)
{
    if (!g)
        return -ESRCH;
    u64 nsecs = secs_to_ns_sat(rlim_new);
    spin_lock_irq(&g->siglock);
    set_process_cpu_timer(g, CPUCLOCK_PROF, &nsecs, nullptr);
    spin_unlock_irq(&g->siglock);
    return 0;
}

static void check_cpu_itimer(cpu_itimer *it, u64 *expires, u64 cur_time, int signo, u32 *sigs)
{
    if (!it->expires)
        return;
    if (cur_time >= it->expires) {
        it->expires = it->incr ? it->expires + it->incr : 0;
        *sigs |= ITIMER_SENT(signo);
    }
    if (it->expires && it->expires < *expires)
        *expires = it->expires;
}

u32 check_process_itimers(itimer_group *g)
{
    u32 sigs = 0;
    spin_lock_irq(&g->siglock);
    if (!g->timers_active) {
        spin_unlock_irq(&g->siglock);
        return 0;
    }
    // FIXME: the earliest expiry of the group's CPU-time POSIX timers
    // seeds these once those timers exist; none are queued until then.
    for (u64 &n : g->nextevt)
        n = ~0ULL;
    const u64 *samples = g->cputime;
    check_cpu_itimer(&g->it[CPUCLOCK_PROF], &g->nextevt[CPUCLOCK_PROF], samples[CPUCLOCK_PROF], SIGPROF, &sigs);
    check_cpu_itimer(&g->it[CPUCLOCK_VIRT], &g->nextevt[CPUCLOCK_VIRT], samples[CPUCLOCK_VIRT], SIGVTALRM, &sigs);

    unsigned long soft = g->rlim_cpu_cur;
    if (soft != RLIM_INFINITY) {
        unsigned long hard = g->rlim_cpu_max;
        u64 psample = samples[CPUCLOCK_PROF];
        if (hard != RLIM_INFINITY && psample >= secs_to_ns_sat(hard)) {
            sigs |= ITIMER_SENT(SIGKILL);
            spin_unlock_irq(&g->siglock);
            return sigs;
        }
        if (psample >= secs_to_ns_sat(soft)) {
            // The next warning follows one CPU-second later.
            sigs |= ITIMER_SENT(SIGXCPU);
            soft++;
            g->rlim_cpu_cur = soft;
        }
        u64 softns = secs_to_ns_sat(soft);
        if (softns < g->nextevt[CPUCLOCK_PROF])
            g->nextevt[CPUCLOCK_PROF] = softns;
    }
    bool inactive = true;
    for (u64 n : g->nextevt)
        inactive &= n == ~0ULL;
    if (inactive)
        g->timers_active = false;
    spin_unlock_irq(&g->siglock);
    // FIXME: the caller sends these to the group once signals exist.
    return sigs;
}

// --- System calls -------------------------------------------------------

static bool itimer_valid(const __kernel_old_timeval *tv)
{
    return tv->tv_sec >= 0 && tv->tv_usec >= 0 && tv->tv_usec < USEC_PER_SEC;
}

static int get_itimerval(itimerspec64 *o, const __kernel_old_itimerval __user *i)
{
    __kernel_old_itimerval v;
    if (copy_from_user(&v, i, sizeof(v)))
        return -EFAULT;
    if (!itimer_valid(&v.it_value) || !itimer_valid(&v.it_interval))
        return -EINVAL;
    o->it_interval = {v.it_interval.tv_sec, (long)(v.it_interval.tv_usec * NSEC_PER_USEC)};
    o->it_value = {v.it_value.tv_sec, (long)(v.it_value.tv_usec * NSEC_PER_USEC)};
    return 0;
}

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

static void warn_null_setitimer(void)
{
    pr_warn_once("%s calls setitimer() with new_value NULL pointer. Misfeature support will be removed\n",
                 current ? current->comm : "?");
}

long sys_setitimer(int which, const __kernel_old_itimerval __user *value, __kernel_old_itimerval __user *ovalue)
{
    itimerspec64 set = {}, oset;
    if (value) {
        int error = get_itimerval(&set, value);
        if (error)
            return error;
    } else {
        warn_null_setitimer();
    }
    int error = do_setitimer(which, &set, ovalue ? &oset : nullptr);
    if (!error && ovalue && put_itimerval(ovalue, &oset))
        return -EFAULT;
    return error;
}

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
