// CPU-time clocks and timers: the clocks of a thread or process, POSIX
// timers and sleeps on them, the CPU interval timers and the CPU limit.
// The tick compares cached next-expiry values; the expiry itself runs as
// task work on the way back to user space.
#include <ovrel/posix-cpu-timers.h>
#include <ovrel/posix-timers.h>
#include <ovrel/errno.h>
#include <asm/barrier.h>
#include <ovrel/init.h>
#include <ovrel/jiffies.h>
#include <ovrel/pid.h>
#include <ovrel/printk.h>
#include <ovrel/rcupdate.h>
#include <ovrel/sched.h>
#include <ovrel/sched/rt.h>
#include <ovrel/sched/signal.h>
#include <ovrel/sched/task.h>
#include <ovrel/signal.h>
#include <ovrel/string.h>
#include <ovrel/task_work.h>
#include <uapi/ovrel/resource.h>
#include <uapi/ovrel/signal.h>

#define TIMER_RETRY 1
// At most this many timers of one clock kind fire per expiry run; the
// rest are left for the next tick.
#define MAX_COLLECTED 20

static void posix_cpu_timers_work(callback_head *work);

static inline bool expiry_cache_is_inactive(const posix_cputimers *pct)
{
    return (pct->bases[0].nextevt & pct->bases[1].nextevt & pct->bases[2].nextevt) == ~0ULL;
}

void posix_cputimers_init(posix_cputimers *pct)
{
    for (posix_cputimer_base &b : pct->bases) {
        b.nextevt = ~0ULL;
        timerqueue_init_head(&b.tqhead);
    }
    pct->timers_active = 0;
    pct->expiry_active = 0;
}

void posix_cputimers_group_init(posix_cputimers *pct, unsigned long cpu_limit)
{
    posix_cputimers_init(pct);
    if (cpu_limit != RLIM_INFINITY) {
        pct->bases[CPUCLOCK_PROF].nextevt = cpu_secs_to_ns(cpu_limit);
        pct->timers_active = 1;
    }
}

void clear_posix_cputimers_work(task_struct *p)
{
    memset(&p->posix_cputimers_work.work, 0, sizeof(p->posix_cputimers_work.work));
    init_task_work(&p->posix_cputimers_work.work, posix_cpu_timers_work);
    mutex_init(&p->posix_cputimers_work.mutex);
    p->posix_cputimers_work.scheduled = 0;
}

// The first task and process are set up statically with zeroes, which
// would read as "due at 0".
static int __init posix_cpu_timers_init(void)
{
    posix_cputimers_init(&init_task.posix_cputimers);
    clear_posix_cputimers_work(&init_task);
    posix_cputimers_group_init(&init_signals.posix_cputimers, RLIM_INFINITY);
    return 0;
}
early_initcall(posix_cpu_timers_init);

// ---- clock ids and sampling ------------------------------------------------------------

static inline enum pid_type clock_pid_type(clockid_t clock)
{
    return CPUCLOCK_PERTHREAD(clock) ? PIDTYPE_PID : PIDTYPE_TGID;
}

// The pid a CPU clock id names (under RCU), or null. clock_gettime also
// accepts the caller's own thread id for its process.
static pid *pid_for_clock(clockid_t clock, bool gettime)
{
    bool thread = CPUCLOCK_PERTHREAD(clock);
    pid_t upid = CPUCLOCK_PID(clock);
    if (CPUCLOCK_WHICH(clock) >= CPUCLOCK_MAX)
        return nullptr;
    if (upid == 0)
        return thread ? task_pid(current) : task_tgid(current);
    pid *p = find_vpid(upid);
    if (!p)
        return nullptr;
    if (thread) {
        task_struct *t = pid_task(p, PIDTYPE_PID);
        return t && same_thread_group(t, current) ? p : nullptr;
    }
    if (gettime && p == task_pid(current))
        return task_tgid(current);
    return pid_task(p, PIDTYPE_TGID) ? p : nullptr;
}

static int validate_clock_permissions(clockid_t clock)
{
    rcu_read_lock();
    int ret = pid_for_clock(clock, false) ? 0 : -EINVAL;
    rcu_read_unlock();
    return ret;
}

// A thread's CPU time of one kind.
static u64 cpu_clock_sample(clockid_t clkid, task_struct *p)
{
    switch (clkid) {
    case CPUCLOCK_PROF:
        return READ_ONCE(p->utime) + READ_ONCE(p->stime);
    case CPUCLOCK_VIRT:
        return READ_ONCE(p->utime);
    default:
        return task_sched_runtime(p);
    }
}

static void task_sample_cputime(task_struct *p, u64 *samples)
{
    u64 ut = READ_ONCE(p->utime), st = READ_ONCE(p->stime);
    samples[CPUCLOCK_PROF] = ut + st;
    samples[CPUCLOCK_VIRT] = ut;
    samples[CPUCLOCK_SCHED] = READ_ONCE(p->se.sum_exec_runtime);
}

// The process's CPU time: its dead threads' plus every live thread's.
// The stats lock keeps an exiting thread from being counted twice (its
// times move to the process record and it leaves the list under it).
static void group_sum(task_struct *tsk, u64 *samples)
{
    signal_struct *sig = tsk->signal;
    unsigned long flags;
    spin_lock_irqsave(&sig->stats_lock, flags);
    u64 ut = sig->utime, st = sig->stime, rt = sig->sum_sched_runtime;
    rcu_read_lock();
    task_struct *t;
    for_each_thread(tsk, t) {
        ut += READ_ONCE(t->utime);
        st += READ_ONCE(t->stime);
        rt += READ_ONCE(t->se.sum_exec_runtime);
    }
    rcu_read_unlock();
    spin_unlock_irqrestore(&sig->stats_lock, flags);
    samples[CPUCLOCK_PROF] = ut + st;
    samples[CPUCLOCK_VIRT] = ut;
    samples[CPUCLOCK_SCHED] = rt;
}

// One kind of the process's CPU time; `start` begins group accounting
// (the caller holds the siglock then).
static u64 cpu_clock_sample_group(clockid_t clkid, task_struct *p, bool start)
{
    u64 samples[CPUCLOCK_MAX];
    if (start)
        WRITE_ONCE(p->signal->posix_cputimers.timers_active, 1);
    group_sum(p, samples);
    return samples[clkid];
}

void thread_group_sample_cputime(task_struct *tsk, u64 *samples)
{
    WARN_ON_ONCE(!READ_ONCE(tsk->signal->posix_cputimers.timers_active));
    group_sum(tsk, samples);
}

// ---- the clocks ------------------------------------------------------------------------

static int posix_cpu_clock_getres(clockid_t which_clock, timespec64 *tp)
{
    int error = validate_clock_permissions(which_clock);
    if (!error) {
        tp->tv_sec = 0;
        tp->tv_nsec = CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED ? 1 : TICK_NSEC;
    }
    return error;
}

static int posix_cpu_clock_set(clockid_t clock, const timespec64 *tp)
{
    int error = validate_clock_permissions(clock);
    // CPU clocks measure; they cannot be set.
    return error ? error : -EPERM;
}

static int posix_cpu_clock_get(clockid_t clock, timespec64 *tp)
{
    clockid_t clkid = CPUCLOCK_WHICH(clock);
    rcu_read_lock();
    pid *p = pid_for_clock(clock, true);
    task_struct *tsk = p ? pid_task(p, clock_pid_type(clock)) : nullptr;
    if (!tsk) {
        rcu_read_unlock();
        return -EINVAL;
    }
    u64 t = CPUCLOCK_PERTHREAD(clock) ? cpu_clock_sample(clkid, tsk) : cpu_clock_sample_group(clkid, tsk, false);
    rcu_read_unlock();
    *tp = ns_to_timespec64((s64)t);
    return 0;
}

// ---- timers ----------------------------------------------------------------------------

static inline u64 cpu_timer_getexpires(const cpu_timer *ctmr) { return (u64)ctmr->node.expires; }
static inline void cpu_timer_setexpires(cpu_timer *ctmr, u64 exp) { ctmr->node.expires = (s64)exp; }

static bool cpu_timer_dequeue(cpu_timer *ctmr)
{
    if (!ctmr->head)
        return false;
    (void)timerqueue_del(ctmr->head, &ctmr->node);
    ctmr->head = nullptr;
    return true;
}

static task_struct *cpu_timer_task_rcu(k_itimer *timr)
{
    return pid_task(timr->clock_timer.cpu.pid, clock_pid_type(timr->clock_id));
}

static posix_cputimer_base *timer_base(k_itimer *timr, task_struct *tsk)
{
    int clkidx = CPUCLOCK_WHICH(timr->clock_id);
    if (CPUCLOCK_PERTHREAD(timr->clock_id))
        return tsk->posix_cputimers.bases + clkidx;
    return tsk->signal->posix_cputimers.bases + clkidx;
}

static int posix_cpu_timer_create(k_itimer *new_timer)
{
    rcu_read_lock();
    pid *p = pid_for_clock(new_timer->clock_id, false);
    if (!p) {
        rcu_read_unlock();
        return -EINVAL;
    }
    new_timer->clock_ops = &clock_posix_cpu;
    cpu_timer *ctmr = &new_timer->clock_timer.cpu;
    memset(ctmr, 0, sizeof(*ctmr));
    timerqueue_init(&ctmr->node);
    INIT_LIST_HEAD(&ctmr->elist);
    ctmr->pid = get_pid(p);
    rcu_read_unlock();
    return 0;
}

// Queues the timer on its clock's base and lowers the cached expiry
// (target's siglock held).
static void arm_timer(k_itimer *timr, task_struct *p)
{
    posix_cputimer_base *base = timer_base(timr, p);
    cpu_timer *ctmr = &timr->clock_timer.cpu;
    u64 newexp = cpu_timer_getexpires(ctmr);
    ctmr->head = &base->tqhead;
    if (!timerqueue_add(&base->tqhead, &ctmr->node))
        return;
    if (newexp < base->nextevt)
        base->nextevt = newexp;
    // FIXME: with full tickless operation the POSIX_TIMER tick dependency
    // of the task or process is set here.
}

static void posix_cpu_timer_rearm(k_itimer *timr);

// The timer is due: a sleeper is woken, a signal is sent, a periodic
// timer whose signal was ignored re-arms at once.
static void cpu_timer_fire(k_itimer *timr)
{
    cpu_timer *ctmr = &timr->clock_timer.cpu;
    if ((timr->sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
        cpu_timer_setexpires(ctmr, 0);
    } else if (!timr->sigq) {
        // a clock_nanosleep on this clock
        cpu_timer_setexpires(ctmr, 0);
        if (timr->cpu_sleeper)
            wake_up_process(timr->cpu_sleeper);
    } else if (!timr->interval) {
        (void)posix_timer_event(timr, 0);
        cpu_timer_setexpires(ctmr, 0);
    } else if (posix_timer_event(timr, ++timr->requeue_pending)) {
        // ignored: no dequeue will re-arm it, so do it now
        posix_cpu_timer_rearm(timr);
        ++timr->requeue_pending;
    }
}

static int posix_cpu_timer_set(k_itimer *timr, int timer_flags, itimerspec64 *new_setting,
                               itimerspec64 *old) __no_thread_safety_analysis // the target's siglock
{
    cpu_timer *ctmr = &timr->clock_timer.cpu;
    clockid_t clkid = CPUCLOCK_WHICH(timr->clock_id);
    int ret = 0;
    rcu_read_lock();
    task_struct *p = cpu_timer_task_rcu(timr);
    if (!p) {
        rcu_read_unlock();
        return -ESRCH;
    }
    u64 new_expires = (u64)ktime_to_ns(timespec64_to_ktime(new_setting->it_value));
    unsigned long flags;
    if (!lock_task_sighand(p, &flags)) {
        rcu_read_unlock();
        return -ESRCH;
    }
    u64 old_incr = (u64)timr->interval;
    u64 old_expires = cpu_timer_getexpires(ctmr);
    if (likely(!ctmr->firing)) {
        (void)cpu_timer_dequeue(ctmr);
    } else {
        // collected by an expiry run: that run must not deliver it
        ctmr->firing = -1;
        ret = TIMER_RETRY;
    }
    bool sigev_none = (timr->sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE;
    u64 now = CPUCLOCK_PERTHREAD(timr->clock_id) ? cpu_clock_sample(clkid, p) : cpu_clock_sample_group(clkid, p, true);
    if (old) {
        old->it_value = {0, 0};
        if (old_expires) {
            s64 ovr = 0;
            old_expires = bump_cpu_timer(old_expires, old_incr, now, &ovr);
            timr->overrun += ovr;
            u64 rem = old_expires > now ? old_expires - now : 1;
            old->it_value = ns_to_timespec64((s64)rem);
        }
    }
    if (unlikely(ret)) {
        unlock_task_sighand(p, &flags);
        goto out;
    }
    if (new_expires != 0 && !(timer_flags & TIMER_ABSTIME))
        new_expires = __builtin_add_overflow(new_expires, now, &new_expires) ? ~0ULL >> 1 : new_expires;
    cpu_timer_setexpires(ctmr, new_expires);
    if (new_expires != 0 && now < new_expires)
        arm_timer(timr, p);
    unlock_task_sighand(p, &flags);

    timr->interval = timespec64_to_ktime(new_setting->it_interval);
    timr->requeue_pending = (timr->requeue_pending + 2) & ~1;
    timr->overrun_last = 0;
    timr->overrun = -1;
    // Already due: fire now instead of waiting for a tick.
    if (new_expires != 0 && now >= new_expires) {
        if (sigev_none)
            cpu_timer_setexpires(ctmr, 0);
        else
            cpu_timer_fire(timr);
    }
out:
    rcu_read_unlock();
    if (old)
        old->it_interval = ns_to_timespec64((s64)old_incr);
    return ret;
}

static void posix_cpu_timer_get(k_itimer *timr, itimerspec64 *itp)
{
    cpu_timer *ctmr = &timr->clock_timer.cpu;
    clockid_t clkid = CPUCLOCK_WHICH(timr->clock_id);
    itp->it_interval = ktime_to_timespec64(timr->interval);
    u64 expires = cpu_timer_getexpires(ctmr);
    if (!expires)
        return;
    rcu_read_lock();
    task_struct *p = cpu_timer_task_rcu(timr);
    if (p) {
        u64 now = CPUCLOCK_PERTHREAD(timr->clock_id) ? cpu_clock_sample(clkid, p)
                                                     : cpu_clock_sample_group(clkid, p, false);
        itp->it_value = ns_to_timespec64((s64)(expires > now ? expires - now : 1));
    }
    rcu_read_unlock();
}

static int posix_cpu_timer_del(k_itimer *timer) __no_thread_safety_analysis // the target's siglock
{
    cpu_timer *ctmr = &timer->clock_timer.cpu;
    int ret = 0;
    rcu_read_lock();
    task_struct *p = cpu_timer_task_rcu(timer);
    unsigned long flags;
    if (!p || !lock_task_sighand(p, &flags)) {
        // the target is gone: its exit dequeued the timer
        WARN_ON_ONCE(ctmr->head);
    } else {
        if (timer->clock_timer.cpu.firing) {
            ret = TIMER_RETRY;
        } else {
            posix_cputimer_base *base = timer_base(timer, p);
            // a zero cache makes the next tick recompute it
            if (cpu_timer_dequeue(ctmr) && cpu_timer_getexpires(ctmr) == base->nextevt)
                base->nextevt = 0;
        }
        unlock_task_sighand(p, &flags);
    }
    rcu_read_unlock();
    if (!ret) {
        put_pid(ctmr->pid);
        ctmr->pid = nullptr;
    }
    return ret;
}

static void posix_cpu_timer_rearm(k_itimer *timr) __no_thread_safety_analysis // the target's siglock
{
    cpu_timer *ctmr = &timr->clock_timer.cpu;
    clockid_t clkid = CPUCLOCK_WHICH(timr->clock_id);
    rcu_read_lock();
    task_struct *p = cpu_timer_task_rcu(timr);
    unsigned long flags;
    if (p && lock_task_sighand(p, &flags)) {
        u64 now = CPUCLOCK_PERTHREAD(timr->clock_id) ? cpu_clock_sample(clkid, p)
                                                     : cpu_clock_sample_group(clkid, p, true);
        s64 ovr = 0;
        cpu_timer_setexpires(ctmr, bump_cpu_timer(cpu_timer_getexpires(ctmr), (u64)timr->interval, now, &ovr));
        timr->overrun += ovr;
        arm_timer(timr, p);
        unlock_task_sighand(p, &flags);
    }
    rcu_read_unlock();
}

// A set or delete found the timer being fired by an expiry run: wait until
// that run has let go of it. The run never sleeps while it holds a timer,
// so spinning is short.
static void posix_cpu_timer_wait_running(k_itimer *timr)
{
    task_struct *tsk = READ_ONCE(timr->clock_timer.cpu.handling);
    while (tsk && READ_ONCE(timr->clock_timer.cpu.handling) == tsk)
        cpu_relax();
}

// ---- sleeping on a CPU clock -----------------------------------------------------------

static int do_cpu_nanosleep(clockid_t which_clock, int flags, const timespec64 *rqtp) __no_thread_safety_analysis
// the on-stack timer's lock is dropped around the sleep
{
    k_itimer timer;
    memset(&timer, 0, sizeof(timer));
    spin_lock_init(&timer.lock);
    timer.clock_id = which_clock;
    timer.sigev_notify = SIGEV_SIGNAL;
    timer.cpu_sleeper = current;
    int error = posix_cpu_timer_create(&timer);
    if (error)
        return error;
    cpu_timer *ctmr = &timer.clock_timer.cpu;
    itimerspec64 it = {.it_interval = {0, 0}, .it_value = *rqtp};

    spin_lock_irq(&timer.lock);
    error = posix_cpu_timer_set(&timer, flags, &it, nullptr);
    if (error) {
        spin_unlock_irq(&timer.lock);
        put_pid(ctmr->pid);
        return error;
    }
    while (!signal_pending(current)) {
        if (cpu_timer_getexpires(ctmr) == 0) {
            // fired
            spin_unlock_irq(&timer.lock);
            put_pid(ctmr->pid);
            return 0;
        }
        __set_current_state(TASK_INTERRUPTIBLE);
        spin_unlock_irq(&timer.lock);
        schedule();
        spin_lock_irq(&timer.lock);
    }
    // A signal: disarm, keeping the time left.
    u64 expires = cpu_timer_getexpires(ctmr);
    itimerspec64 zero = {};
    error = posix_cpu_timer_set(&timer, 0, &zero, &it);
    if (!error)
        error = posix_cpu_timer_del(&timer);
    spin_unlock_irq(&timer.lock);
    while (error == TIMER_RETRY) {
        posix_cpu_timer_wait_running(&timer);
        spin_lock_irq(&timer.lock);
        error = posix_cpu_timer_del(&timer);
        spin_unlock_irq(&timer.lock);
    }
    if (ctmr->pid) {
        put_pid(ctmr->pid);
        ctmr->pid = nullptr;
    }
    if (it.it_value.tv_sec == 0 && it.it_value.tv_nsec == 0)
        return 0; // it fired while the signal came in
    restart_block *restart = &current->restart_block;
    if (flags & TIMER_ABSTIME)
        return -ERESTARTNOHAND;
    restart->nanosleep.clockid = which_clock;
    restart->nanosleep.expires = expires;
    if (restart->nanosleep.type != TT_NONE) {
        int ret = nanosleep_copyout(restart, &it.it_value);
        if (ret != -ERESTART_RESTARTBLOCK)
            return ret;
    }
    return -ERESTART_RESTARTBLOCK;
}

static long posix_cpu_nsleep_restart(restart_block *restart_block)
{
    clockid_t which_clock = restart_block->nanosleep.clockid;
    timespec64 t = ns_to_timespec64((s64)restart_block->nanosleep.expires);
    return do_cpu_nanosleep(which_clock, TIMER_ABSTIME, &t);
}

static int posix_cpu_nsleep(clockid_t which_clock, int flags, const timespec64 *rqtp)
{
    // A thread cannot wait for its own CPU time to pass.
    if (CPUCLOCK_PERTHREAD(which_clock) &&
        (CPUCLOCK_PID(which_clock) == 0 || CPUCLOCK_PID(which_clock) == task_pid_vnr(current)))
        return -EINVAL;
    int error = do_cpu_nanosleep(which_clock, flags, rqtp);
    if (error == -ERESTART_RESTARTBLOCK) {
        restart_block *restart = &current->restart_block;
        restart->fn = posix_cpu_nsleep_restart;
    }
    return error;
}

// ---- the process and thread clocks of the caller -----------------------------------------

#define PROCESS_CLOCK MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED)
#define THREAD_CLOCK MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED)

static int process_cpu_clock_getres(clockid_t, timespec64 *tp) { return posix_cpu_clock_getres(PROCESS_CLOCK, tp); }
static int process_cpu_clock_get(clockid_t, timespec64 *tp) { return posix_cpu_clock_get(PROCESS_CLOCK, tp); }
static int process_cpu_timer_create(k_itimer *timer)
{
    timer->clock_id = PROCESS_CLOCK;
    return posix_cpu_timer_create(timer);
}
static int process_cpu_nsleep(clockid_t, int flags, const timespec64 *rqtp)
{
    return posix_cpu_nsleep(PROCESS_CLOCK, flags, rqtp);
}
static int thread_cpu_clock_getres(clockid_t, timespec64 *tp) { return posix_cpu_clock_getres(THREAD_CLOCK, tp); }
static int thread_cpu_clock_get(clockid_t, timespec64 *tp) { return posix_cpu_clock_get(THREAD_CLOCK, tp); }
static int thread_cpu_timer_create(k_itimer *timer)
{
    timer->clock_id = THREAD_CLOCK;
    return posix_cpu_timer_create(timer);
}

const k_clock clock_posix_cpu = {
    .clock_getres = posix_cpu_clock_getres,
    .clock_set = posix_cpu_clock_set,
    .clock_get_timespec = posix_cpu_clock_get,
    .timer_create = posix_cpu_timer_create,
    .nsleep = posix_cpu_nsleep,
    .timer_set = posix_cpu_timer_set,
    .timer_del = posix_cpu_timer_del,
    .timer_get = posix_cpu_timer_get,
    .timer_rearm = posix_cpu_timer_rearm,
    .timer_wait_running = posix_cpu_timer_wait_running,
};

const k_clock clock_process = {
    .clock_getres = process_cpu_clock_getres,
    .clock_get_timespec = process_cpu_clock_get,
    .timer_create = process_cpu_timer_create,
    .nsleep = process_cpu_nsleep,
};

const k_clock clock_thread = {
    .clock_getres = thread_cpu_clock_getres,
    .clock_get_timespec = thread_cpu_clock_get,
    .timer_create = thread_cpu_timer_create,
};

// ---- expiry ----------------------------------------------------------------------------

static inline bool task_cputimers_expired(const u64 *samples, const posix_cputimers *pct)
{
    for (int i = 0; i < CPUCLOCK_MAX; i++)
        if (samples[i] >= READ_ONCE(pct->bases[i].nextevt))
            return true;
    return false;
}

// The tick's cheap test: is anything of the task or its process due?
static bool fastpath_timer_check(task_struct *tsk)
{
    u64 samples[CPUCLOCK_MAX];
    if (dl_task(tsk) && tsk->dl.overrun)
        return true;
    if (!expiry_cache_is_inactive(&tsk->posix_cputimers)) {
        task_sample_cputime(tsk, samples);
        if (task_cputimers_expired(samples, &tsk->posix_cputimers))
            return true;
    }
    posix_cputimers *pct = &tsk->signal->posix_cputimers;
    if (READ_ONCE(pct->timers_active) && !READ_ONCE(pct->expiry_active)) {
        group_sum(tsk, samples);
        if (task_cputimers_expired(samples, pct))
            return true;
    }
    return false;
}

void run_posix_cpu_timers(void)
{
    task_struct *tsk = current;
    // Kernel threads have no CPU timers and never return to user space.
    if (tsk->flags & (PF_KTHREAD | PF_IDLE | PF_EXITING) || tsk->exit_state || !tsk->signal)
        return;
    if (tsk->posix_cputimers_work.scheduled)
        return;
    if (!fastpath_timer_check(tsk))
        return;
    tsk->posix_cputimers_work.scheduled = 1;
    if (task_work_add(tsk, &tsk->posix_cputimers_work.work, TWA_RESUME))
        tsk->posix_cputimers_work.scheduled = 0;
}

// Moves due timers of one queue to the firing list; answers the next
// expiry left (all ones: none; 0: more were due than one run takes).
static u64 collect_timerqueue(timerqueue_head *head, list_head *firing, u64 now)
{
    for (int i = 0; i < MAX_COLLECTED; i++) {
        timerqueue_node *next = timerqueue_getnext(head);
        if (!next)
            return ~0ULL;
        cpu_timer *ctmr = container_of(next, cpu_timer, node);
        u64 expires = cpu_timer_getexpires(ctmr);
        if (now < expires)
            return expires;
        ctmr->firing = 1;
        WRITE_ONCE(ctmr->handling, current);
        (void)cpu_timer_dequeue(ctmr);
        list_add_tail(&ctmr->elist, firing);
    }
    return 0;
}

static void collect_posix_cputimers(posix_cputimers *pct, const u64 *samples, list_head *firing)
{
    for (int i = 0; i < CPUCLOCK_MAX; i++)
        pct->bases[i].nextevt = collect_timerqueue(&pct->bases[i].tqhead, firing, samples[i]);
}

static void watchdog_report(const char *kind, bool hard, task_struct *tsk)
{
    if (print_fatal_signals)
        pr_info("%s Watchdog Timeout (%s): %s[%d]\n", kind, hard ? "hard" : "soft", tsk->comm,
                tsk->pid);
}

static void check_thread_timers(task_struct *tsk, list_head *firing) __no_thread_safety_analysis // siglock held
{
    // A deadline task that asked to hear of its overruns gets SIGXCPU.
    if (dl_task(tsk) && tsk->dl.overrun) {
        tsk->dl.overrun = 0;
        (void)send_signal_locked(SIGXCPU, SEND_SIG_PRIV, tsk, PIDTYPE_TGID);
    }
    posix_cputimers *pct = &tsk->posix_cputimers;
    if (expiry_cache_is_inactive(pct))
        return;
    u64 samples[CPUCLOCK_MAX];
    task_sample_cputime(tsk, samples);
    collect_posix_cputimers(pct, samples, firing);

    // The real-time limit: the real-time class counts the ticks the task
    // ran since it last slept and brings us here once past the limit.
    unsigned long soft = READ_ONCE(tsk->signal->rlim[RLIMIT_RTTIME].rlim_cur);
    unsigned long hard = READ_ONCE(tsk->signal->rlim[RLIMIT_RTTIME].rlim_max);
    unsigned long new_soft = soft;
    unsigned long rttime = READ_ONCE(tsk->rt.timeout) * (USEC_PER_SEC / HZ);
    int limit_sig = rt_limit_expire(rttime, &new_soft, hard);
    if (limit_sig == SIGKILL) {
        watchdog_report("RT", true, tsk);
        (void)send_signal_locked(SIGKILL, SEND_SIG_PRIV, tsk, PIDTYPE_TGID);
        return;
    }
    if (limit_sig == SIGXCPU) {
        watchdog_report("RT", false, tsk);
        (void)send_signal_locked(SIGXCPU, SEND_SIG_PRIV, tsk, PIDTYPE_TGID);
        WRITE_ONCE(tsk->signal->rlim[RLIMIT_RTTIME].rlim_cur, new_soft);
    }
}

static void check_process_timers(task_struct *tsk, list_head *firing) __no_thread_safety_analysis // siglock held
{
    signal_struct *sig = tsk->signal;
    posix_cputimers *pct = &sig->posix_cputimers;
    if (!READ_ONCE(pct->timers_active) || pct->expiry_active)
        return;
    pct->expiry_active = 1;
    u64 samples[CPUCLOCK_MAX];
    group_sum(tsk, samples);
    collect_posix_cputimers(pct, samples, firing);

    if (cpu_itimer_expire(&sig->it[CPUCLOCK_PROF], samples[CPUCLOCK_PROF], &pct->bases[CPUCLOCK_PROF].nextevt))
        (void)send_signal_locked(SIGPROF, SEND_SIG_PRIV, tsk, PIDTYPE_TGID);
    if (cpu_itimer_expire(&sig->it[CPUCLOCK_VIRT], samples[CPUCLOCK_VIRT], &pct->bases[CPUCLOCK_VIRT].nextevt))
        (void)send_signal_locked(SIGVTALRM, SEND_SIG_PRIV, tsk, PIDTYPE_TGID);

    unsigned long soft = READ_ONCE(sig->rlim[RLIMIT_CPU].rlim_cur);
    unsigned long hard = READ_ONCE(sig->rlim[RLIMIT_CPU].rlim_max);
    unsigned long new_soft = soft;
    int limit_sig = cpu_limit_expire(samples[CPUCLOCK_PROF], &new_soft, hard, &pct->bases[CPUCLOCK_PROF].nextevt);
    if (limit_sig == SIGKILL) {
        watchdog_report("CPU", true, tsk);
        (void)send_signal_locked(SIGKILL, SEND_SIG_PRIV, tsk, PIDTYPE_TGID);
        pct->expiry_active = 0;
        return;
    }
    if (limit_sig == SIGXCPU) {
        watchdog_report("CPU", false, tsk);
        (void)send_signal_locked(SIGXCPU, SEND_SIG_PRIV, tsk, PIDTYPE_TGID);
        WRITE_ONCE(sig->rlim[RLIMIT_CPU].rlim_cur, new_soft);
    }
    if (expiry_cache_is_inactive(pct))
        WRITE_ONCE(pct->timers_active, 0);
    pct->expiry_active = 0;
}

static void handle_posix_cpu_timers(task_struct *tsk) __no_thread_safety_analysis // lock_task_sighand
{
    LIST_HEAD(firing);
    unsigned long flags;
    if (!lock_task_sighand(tsk, &flags)) {
        tsk->posix_cputimers_work.scheduled = 0;
        return;
    }
    check_thread_timers(tsk, &firing);
    check_process_timers(tsk, &firing);
    // From here the tick may queue the work again.
    tsk->posix_cputimers_work.scheduled = 0;
    unlock_task_sighand(tsk, &flags);

    // Fire outside the siglock, each under its own lock; a set that came
    // in meanwhile marked the timer -1 and owns its new expiry.
    cpu_timer *ctmr, *next;
    list_for_each_entry_safe(ctmr, next, &firing, elist) {
        k_itimer *timer = container_of(ctmr, k_itimer, clock_timer.cpu);
        unsigned long tflags;
        spin_lock_irqsave(&timer->lock, tflags);
        list_del_init(&ctmr->elist);
        int cpu_firing = ctmr->firing;
        ctmr->firing = 0;
        if (likely(cpu_firing >= 0))
            cpu_timer_fire(timer);
        WRITE_ONCE(ctmr->handling, nullptr);
        spin_unlock_irqrestore(&timer->lock, tflags);
    }
}

static void posix_cpu_timers_work(callback_head *work)
{
    task_struct *tsk = container_of(work, task_struct, posix_cputimers_work.work);
    mutex_lock(&tsk->posix_cputimers_work.mutex);
    handle_posix_cpu_timers(tsk);
    mutex_unlock(&tsk->posix_cputimers_work.mutex);
}

// ---- exit ------------------------------------------------------------------------------

static void cleanup_timers(posix_cputimers *pct)
{
    for (posix_cputimer_base &b : pct->bases) {
        while (timerqueue_node *node = timerqueue_getnext(&b.tqhead)) {
            cpu_timer *ctmr = container_of(node, cpu_timer, node);
            (void)cpu_timer_dequeue(ctmr);
        }
    }
}

void posix_cpu_timers_exit(task_struct *tsk) { cleanup_timers(&tsk->posix_cputimers); }
void posix_cpu_timers_exit_group(task_struct *tsk) { cleanup_timers(&tsk->signal->posix_cputimers); }

// ---- the interval timers' and the limit's side -----------------------------------------

void set_process_cpu_timer(task_struct *tsk, unsigned int clkid, u64 *newval, u64 *oldval)
{
    if (WARN_ON_ONCE(clkid >= CPUCLOCK_SCHED))
        return;
    u64 *nextevt = &tsk->signal->posix_cputimers.bases[clkid].nextevt;
    u64 now = cpu_clock_sample_group(clkid, tsk, true);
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
    if (*newval < *nextevt)
        *nextevt = *newval;
    // FIXME: with full tickless operation the process's POSIX_TIMER tick
    // dependency is set here.
}

int update_rlimit_cpu(task_struct *task, unsigned long rlim_new)
{
    u64 nsecs = cpu_secs_to_ns(rlim_new);
    unsigned long flags;
    if (!lock_task_sighand(task, &flags))
        return -ESRCH;
    set_process_cpu_timer(task, CPUCLOCK_PROF, &nsecs, nullptr);
    unlock_task_sighand(task, &flags);
    return 0;
}
