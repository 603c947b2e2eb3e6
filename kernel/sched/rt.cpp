// Real-time scheduling class: SCHED_FIFO and SCHED_RR tasks at fixed
// priorities, one FIFO list per priority with a bitmap of the non-empty
// ones, round-robin slices, and the global bandwidth limit (throttling).
// FIXME: pushing and pulling real-time tasks between CPUs (the overload
// mark, balance, wake-up placement, find_lock_rq) is not built yet; tasks
// stay on the CPU they were queued on.
#include "sched.h"
#include <ovrel/sched/rt.h>
#include <ovrel/sched/deadline.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/jiffies.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/timekeeping.h>
#include <ovrel/init.h>
#include <ovrel/mutex.h>
#include <ovrel/sysctl.h>
#include <ovrel/posix-cpu-timers.h>
#include <ovrel/sched/signal.h>
#include <uapi/ovrel/resource.h>

// Deferred printing is not separate yet; a once-per-boot plain message.
#define printk_deferred_once(fmt, ...) \
    do { static bool __done __data_once; if (!__done) { __done = true; printk(fmt, ##__VA_ARGS__); } } while (0)

int sched_rr_timeslice = RR_TIMESLICE;
int sysctl_sched_rr_timeslice = (MSEC_PER_SEC / HZ) * RR_TIMESLICE;
// Microseconds: 950 ms of every second.
unsigned int sysctl_sched_rt_period = 1000000;
int sysctl_sched_rt_runtime = 950000;

rt_bandwidth def_rt_bandwidth;

static inline u64 global_rt_period(void) { return (u64)sysctl_sched_rt_period * NSEC_PER_USEC; }
static inline u64 global_rt_runtime(void)
{
    if (sysctl_sched_rt_runtime < 0)
        return RUNTIME_INF;
    return (u64)sysctl_sched_rt_runtime * NSEC_PER_USEC;
}
static inline bool rt_bandwidth_enabled(void) { return sysctl_sched_rt_runtime >= 0; }

static inline task_struct *rt_task_of(sched_rt_entity *rt_se) { return container_of(rt_se, task_struct, rt); }
static inline rq *rq_of_rt_rq(rt_rq *rt_rq) { return container_of(rt_rq, rq, rt); }

static enum hrtimer_restart sched_rt_period_timer(hrtimer *timer);

void init_rt_bandwidth(rt_bandwidth *rt_b, u64 period, u64 runtime)
{
    spin_lock_init(&rt_b->runtime_lock);
    rt_b->rt_period = period;
    rt_b->rt_runtime = runtime;
    hrtimer_init(&rt_b->period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
    rt_b->period_timer.function = sched_rt_period_timer;
    rt_b->period_active = 0;
}

void init_rt_bandwidth_defaults(void)
{
    init_rt_bandwidth(&def_rt_bandwidth, global_rt_period(), global_rt_runtime());
}

void init_rt_rq(rt_rq *rt_rq)
{
    for (int i = 0; i < MAX_RT_PRIO; i++) {
        INIT_LIST_HEAD(&rt_rq->queues[i]);
        __clear_bit(i, rt_rq->queue_bitmap);
    }
    // the sentinel: a search of an empty bitmap stops at MAX_RT_PRIO
    __set_bit(MAX_RT_PRIO, rt_rq->queue_bitmap);
    rt_rq->highest_prio = MAX_RT_PRIO - 1;
    rt_rq->highest_pushable_prio = MAX_RT_PRIO - 1;
    rt_rq->rt_nr_running = 0;
    rt_rq->rr_nr_running = 0;
    rt_rq->rt_nr_migratory = 0;
    rt_rq->rt_nr_total = 0;
    rt_rq->overloaded = 0;
    plist_head_init(&rt_rq->pushable_tasks);
    rt_rq->rt_queued = 0;
    rt_rq->rt_time = 0;
    rt_rq->rt_throttled = 0;
    spin_lock_init(&rt_rq->runtime_lock);
    rt_rq->rt_runtime = def_rt_bandwidth.rt_runtime;
}

// ---- bandwidth ---------------------------------------------------------------------

static void start_rt_bandwidth(rt_bandwidth *rt_b)
{
    if (!rt_bandwidth_enabled() || rt_b->rt_runtime == RUNTIME_INF)
        return;
    unsigned long flags;
    spin_lock_irqsave(&rt_b->runtime_lock, flags);
    if (!rt_b->period_active) {
        rt_b->period_active = 1;
        // an interval of 0 moves the expiry to now: the first pass comes at once
        hrtimer_forward(&rt_b->period_timer, hrtimer_cb_get_time(&rt_b->period_timer), 0);
        hrtimer_start(&rt_b->period_timer, hrtimer_get_expires(&rt_b->period_timer), HRTIMER_MODE_ABS_HARD);
    }
    spin_unlock_irqrestore(&rt_b->runtime_lock, flags);
}

bool sched_rt_bandwidth_account(rt_rq *rt_rq)
{
    return hrtimer_active(&def_rt_bandwidth.period_timer) || rt_rq->rt_time < def_rt_bandwidth.rt_runtime;
}

static void dequeue_top_rt_rq(rt_rq *rt_rq, unsigned int count);
static void enqueue_top_rt_rq(rt_rq *rt_rq);

// Whether the queue ran out of its runtime; called with runtime_lock held.
static bool sched_rt_runtime_exceeded(rt_rq *rt_rq) __requires(&rt_rq->runtime_lock)
{
    if (rt_rq->rt_throttled)
        return true;
    if (rt_rq->rt_runtime >= def_rt_bandwidth.rt_period)
        return false;
    // FIXME: borrowing runtime from other CPUs ("RT_RUNTIME_SHARE", off by
    // default) needs the root domain's CPU walk of the push code.
    if (rt_rq->rt_runtime == RUNTIME_INF)
        return false;
    if (rt_rq->rt_time > rt_rq->rt_runtime) {
        if (def_rt_bandwidth.rt_runtime) {
            rt_rq->rt_throttled = 1;
            printk_deferred_once("sched: RT throttling activated\n");
        } else {
            // a zero budget cannot be paid back: forget the debt
            rt_rq->rt_time = 0;
        }
        if (rt_rq->rt_throttled) {
            dequeue_top_rt_rq(rt_rq, rt_rq->rt_nr_running);
            return true;
        }
    }
    return false;
}

// One period-timer pass over every online CPU; answers whether all were idle.
static bool do_sched_rt_period_timer(rt_bandwidth *rt_b, u64 overrun)
{
    bool idle = true, throttled = false;
    unsigned int i;
    for_each_online_cpu(i) {
        rq *rq = cpu_rq(i);
        rt_rq *rt_rq = &rq->rt;
        bool enqueue = false;
        spin_lock(&rt_rq->runtime_lock);
        if (!sched_feat(RT_RUNTIME_SHARE) && rt_rq->rt_runtime != RUNTIME_INF)
            rt_rq->rt_runtime = rt_b->rt_runtime;
        bool skip = !rt_rq->rt_time && !rt_rq->rt_nr_running;
        spin_unlock(&rt_rq->runtime_lock);
        if (skip)
            continue;

        rq_flags rf;
        rq_lock(rq, &rf);
        update_rq_clock(rq);
        if (rt_rq->rt_time) {
            spin_lock(&rt_rq->runtime_lock);
            u64 runtime = rt_rq->rt_runtime;
            rt_rq->rt_time -= min<u64>(rt_rq->rt_time, overrun * runtime);
            if (rt_rq->rt_throttled && rt_rq->rt_time < runtime) {
                rt_rq->rt_throttled = 0;
                enqueue = true;
                // the idle task would otherwise keep the old clock skip
                if (rt_rq->rt_nr_running && rq->curr == rq->idle)
                    rq_clock_cancel_skipupdate(rq);
            }
            if (rt_rq->rt_time || rt_rq->rt_nr_running)
                idle = false;
            spin_unlock(&rt_rq->runtime_lock);
        } else if (rt_rq->rt_nr_running) {
            idle = false;
            if (!rt_rq->rt_throttled)
                enqueue = true;
        }
        if (rt_rq->rt_throttled)
            throttled = true;
        if (enqueue && rt_rq->rt_nr_running) {
            enqueue_top_rt_rq(rt_rq);
            resched_curr(rq);
        }
        rq_unlock(rq, &rf);
    }
    if (!throttled && (!rt_bandwidth_enabled() || rt_b->rt_runtime == RUNTIME_INF))
        return true;
    return idle;
}

static enum hrtimer_restart sched_rt_period_timer(hrtimer *timer)
{
    rt_bandwidth *rt_b = container_of(timer, rt_bandwidth, period_timer);
    bool idle = false;
    spin_lock(&rt_b->runtime_lock);
    for (;;) {
        u64 overrun = hrtimer_forward(timer, hrtimer_cb_get_time(timer), rt_b->rt_period);
        if (!overrun)
            break;
        spin_unlock(&rt_b->runtime_lock);
        idle = do_sched_rt_period_timer(rt_b, overrun);
        spin_lock(&rt_b->runtime_lock);
    }
    if (idle)
        rt_b->period_active = 0;
    spin_unlock(&rt_b->runtime_lock);
    return idle ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

// Charges the running real-time task for the time since it was last charged.
static void update_curr_rt(rq *rq)
{
    task_struct *curr = rq->curr;
    if (curr->sched_class != &rt_sched_class)
        return;
    u64 now = rq_clock_task(rq);
    s64 delta_exec = (s64)(now - curr->se.exec_start);
    if (delta_exec <= 0)
        return;
    curr->se.sum_exec_runtime += delta_exec;
    curr->se.exec_start = now;
    // FIXME: the process CPU-time total, CPU accounting and control-group
    // charging need the process and control-group subsystems.

    if (!rt_bandwidth_enabled())
        return;
    rt_rq *rt_rq = &rq->rt;
    if (rt_rq->rt_runtime == RUNTIME_INF)
        return;
    spin_lock(&rt_rq->runtime_lock);
    rt_rq->rt_time += delta_exec;
    bool exceeded = sched_rt_runtime_exceeded(rt_rq);
    if (exceeded)
        resched_curr(rq);
    spin_unlock(&rt_rq->runtime_lock);
    if (exceeded)
        start_rt_bandwidth(&def_rt_bandwidth);
}

// ---- the queue and its place in the run queue's total -------------------------------

static void dequeue_top_rt_rq(rt_rq *rt_rq, unsigned int count)
{
    rq *rq = rq_of_rt_rq(rt_rq);
    if (!rt_rq->rt_queued)
        return;
    BUG_ON(!rq->nr_running);
    sub_nr_running(rq, count);
    rt_rq->rt_queued = 0;
}

static void enqueue_top_rt_rq(rt_rq *rt_rq)
{
    rq *rq = rq_of_rt_rq(rt_rq);
    if (rt_rq->rt_queued || rt_rq->rt_throttled)
        return;
    if (rt_rq->rt_nr_running) {
        add_nr_running(rq, rt_rq->rt_nr_running);
        rt_rq->rt_queued = 1;
    }
    // FIXME: tell the frequency governor (cpufreq_update_util) once it exists.
}

static void rt_publish_prio(rq *rq, int prio)
{
    if (rq->online && rq->rd)
        cpupri_set(&rq->rd->cpupri, rq->cpu, prio);
}

static void inc_rt_tasks(sched_rt_entity *rt_se, rt_rq *rt_rq)
{
    task_struct *p = rt_task_of(rt_se);
    int prio = p->prio;
    WARN_ON(!rt_prio(prio));
    rt_rq->rt_nr_running++;
    if (p->policy == SCHED_RR)
        rt_rq->rr_nr_running++;
    if (prio < rt_rq->highest_prio) {
        rt_rq->highest_prio = prio;
        rt_publish_prio(rq_of_rt_rq(rt_rq), prio);
    }
    rt_rq->rt_nr_total++;
    if (p->nr_cpus_allowed > 1)
        rt_rq->rt_nr_migratory++;
    start_rt_bandwidth(&def_rt_bandwidth);
}

static void dec_rt_tasks(sched_rt_entity *rt_se, rt_rq *rt_rq)
{
    task_struct *p = rt_task_of(rt_se);
    int prio = p->prio;
    WARN_ON(!rt_prio(prio));
    WARN_ON(!rt_rq->rt_nr_running);
    rt_rq->rt_nr_running--;
    if (p->policy == SCHED_RR)
        rt_rq->rr_nr_running--;
    int prev = rt_rq->highest_prio;
    if (rt_rq->rt_nr_running) {
        WARN_ON(prio < prev);
        if (prio == prev)
            rt_rq->highest_prio = (int)find_first_bit(rt_rq->queue_bitmap, RT_QUEUE_BITS);
    } else {
        rt_rq->highest_prio = MAX_RT_PRIO - 1;
    }
    if (rt_rq->highest_prio != prev)
        rt_publish_prio(rq_of_rt_rq(rt_rq), rt_rq->highest_prio);
    rt_rq->rt_nr_total--;
    if (p->nr_cpus_allowed > 1)
        rt_rq->rt_nr_migratory--;
}

// Whether the flags ask to keep the entity's place (save without move).
static inline bool move_entity(unsigned int flags)
{
    return (flags & (DEQUEUE_SAVE | DEQUEUE_MOVE)) != DEQUEUE_SAVE;
}

static void __enqueue_rt_entity(sched_rt_entity *rt_se, rt_rq *rt_rq, unsigned int flags)
{
    task_struct *p = rt_task_of(rt_se);
    list_head *queue = &rt_rq->queues[p->prio];
    if (move_entity(flags)) {
        WARN_ON_ONCE(rt_se->on_list);
        if (flags & ENQUEUE_HEAD)
            list_add(&rt_se->run_node, queue);
        else
            list_add_tail(&rt_se->run_node, queue);
        __set_bit(p->prio, rt_rq->queue_bitmap);
        rt_se->on_list = 1;
    }
    rt_se->on_rq = 1;
    inc_rt_tasks(rt_se, rt_rq);
}

static void __dequeue_rt_entity(sched_rt_entity *rt_se, rt_rq *rt_rq, unsigned int flags)
{
    task_struct *p = rt_task_of(rt_se);
    if (move_entity(flags)) {
        WARN_ON_ONCE(!rt_se->on_list);
        list_del_init(&rt_se->run_node);
        if (list_empty(&rt_rq->queues[p->prio]))
            __clear_bit(p->prio, rt_rq->queue_bitmap);
        rt_se->on_list = 0;
    }
    rt_se->on_rq = 0;
    dec_rt_tasks(rt_se, rt_rq);
}

static void enqueue_pushable_task(rq *rq, task_struct *p)
{
    plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
    plist_node_init(&p->pushable_tasks, p->prio);
    plist_add(&p->pushable_tasks, &rq->rt.pushable_tasks);
    if (p->prio < rq->rt.highest_pushable_prio)
        rq->rt.highest_pushable_prio = p->prio;
}

static void dequeue_pushable_task(rq *rq, task_struct *p)
{
    plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
    if (!plist_head_empty(&rq->rt.pushable_tasks))
        rq->rt.highest_pushable_prio =
            plist_first_entry(&rq->rt.pushable_tasks, task_struct, pushable_tasks)->prio;
    else
        rq->rt.highest_pushable_prio = MAX_RT_PRIO - 1;
}

static void enqueue_task_rt(rq *rq, task_struct *p, int flags)
{
    sched_rt_entity *rt_se = &p->rt;
    rt_rq *rt_rq = &rq->rt;
    if (flags & ENQUEUE_WAKEUP)
        rt_se->timeout = 0;
    // take the queue out of the total first, re-add it once linked
    unsigned int count = rt_rq->rt_nr_running;
    if (rt_se->on_rq)
        __dequeue_rt_entity(rt_se, rt_rq, flags);
    dequeue_top_rt_rq(rt_rq, count);
    __enqueue_rt_entity(rt_se, rt_rq, flags);
    enqueue_top_rt_rq(rt_rq);
    if (!task_current(rq, p) && p->nr_cpus_allowed > 1)
        enqueue_pushable_task(rq, p);
}

static void dequeue_task_rt(rq *rq, task_struct *p, int flags)
{
    sched_rt_entity *rt_se = &p->rt;
    rt_rq *rt_rq = &rq->rt;
    update_curr_rt(rq);
    unsigned int count = rt_rq->rt_nr_running;
    if (rt_se->on_rq)
        __dequeue_rt_entity(rt_se, rt_rq, flags);
    dequeue_top_rt_rq(rt_rq, count);
    enqueue_top_rt_rq(rt_rq);
    dequeue_pushable_task(rq, p);
}

// Moves the entity to the head or the tail of its priority list.
static void requeue_task_rt(rq *rq, task_struct *p, int head)
{
    sched_rt_entity *rt_se = &p->rt;
    if (!rt_se->on_rq)
        return;
    list_head *queue = &rq->rt.queues[p->prio];
    if (head)
        list_move(&rt_se->run_node, queue);
    else
        list_move_tail(&rt_se->run_node, queue);
}

static void yield_task_rt(rq *rq) { requeue_task_rt(rq, rq->curr, 0); }

static void check_preempt_curr_rt(rq *rq, task_struct *p, int flags)
{
    task_struct *curr = rq->curr;
    if (p->prio < curr->prio) {
        resched_curr(rq);
        return;
    }
    // Equal priority: if the current task could run elsewhere and p could
    // not, put p first so that the current task can be pushed away.
    if (p->prio != curr->prio || test_tsk_need_resched(curr) || !rq->rd)
        return;
    if (curr->nr_cpus_allowed == 1 ||
        !cpupri_find_prio(&rq->rd->cpupri, curr->prio, curr->cpus_ptr, nullptr, nullptr, nullptr))
        return;
    if (p->nr_cpus_allowed != 1 &&
        cpupri_find_prio(&rq->rd->cpupri, p->prio, p->cpus_ptr, nullptr, nullptr, nullptr))
        return;
    requeue_task_rt(rq, p, 1);
    resched_curr(rq);
}

static void set_next_task_rt(rq *rq, task_struct *p, bool first)
{
    p->se.exec_start = rq_clock_task(rq);
    dequeue_pushable_task(rq, p);
    // FIXME: the real-time load average and the push callback come with
    // load tracking of other classes and the push code.
}

static task_struct *pick_task_rt(rq *rq)
{
    rt_rq *rt_rq = &rq->rt;
    if (!rt_rq->rt_queued)
        return nullptr;
    int idx = (int)find_first_bit(rt_rq->queue_bitmap, RT_QUEUE_BITS);
    BUG_ON(idx >= MAX_RT_PRIO);
    list_head *queue = &rt_rq->queues[idx];
    if (WARN_ONCE(list_empty(queue), "list_empty(queue)"))
        return nullptr;
    return rt_task_of(list_first_entry(queue, sched_rt_entity, run_node));
}

static task_struct *pick_next_task_rt(rq *rq)
{
    task_struct *p = pick_task_rt(rq);
    if (p)
        set_next_task_rt(rq, p, true);
    return p;
}

static void put_prev_task_rt(rq *rq, task_struct *p)
{
    update_curr_rt(rq);
    if (p->rt.on_rq && p->nr_cpus_allowed > 1)
        enqueue_pushable_task(rq, p);
}

static int select_task_rq_rt(task_struct *p, int cpu, int flags)
{
    // FIXME: wake-up placement on a CPU running less important work needs
    // the push code; stay on the previous CPU.
    return cpu;
}

static void rq_online_rt(rq *rq)
{
    if (rq->rd)
        cpupri_set(&rq->rd->cpupri, rq->cpu, rq->rt.highest_prio);
}

static void rq_offline_rt(rq *rq)
{
    if (rq->rd)
        cpupri_set(&rq->rd->cpupri, rq->cpu, CPUPRI_INVALID);
}

// Counts the ticks a task with a real-time limit has run since it last
// slept; once past the limit the CPU-timer code is made to look at once.
static void watchdog(rq *rq, task_struct *p)
{
    if (!p->signal)
        return;
    unsigned long soft = task_rlimit(p, RLIMIT_RTTIME);
    if (soft == RLIM_INFINITY)
        return;
    if (p->rt.watchdog_stamp != jiffies) {
        p->rt.timeout++;
        p->rt.watchdog_stamp = jiffies;
    }
    unsigned long hard = READ_ONCE(p->signal->rlim[RLIMIT_RTTIME].rlim_max);
    unsigned long limit = DIV_ROUND_UP(min(soft, hard), USEC_PER_SEC / HZ);
    if (p->rt.timeout > limit)
        posix_cputimers_rt_watchdog(&p->posix_cputimers, p->se.sum_exec_runtime);
}

static void task_tick_rt(rq *rq, task_struct *p, int queued)
{
    update_curr_rt(rq);
    watchdog(rq, p);
    if (p->policy != SCHED_RR)
        return;
    if (--p->rt.time_slice)
        return;
    p->rt.time_slice = sched_rr_timeslice;
    // alone in its list it simply keeps the CPU
    if (p->rt.run_node.prev != p->rt.run_node.next) {
        requeue_task_rt(rq, p, 0);
        resched_curr(rq);
    }
}

static void switched_to_rt(rq *rq, task_struct *p)
{
    if (task_current(rq, p))
        return;
    if (task_on_rq_queued(p) && p->prio < rq->curr->prio && cpu_online(cpu_of(rq)))
        resched_curr(rq);
}

static void switched_from_rt(rq *rq, task_struct *p)
{
    // FIXME: pull real-time tasks from other CPUs when none is left here.
}

static void prio_changed_rt(rq *rq, task_struct *p, int oldprio)
{
    if (!task_on_rq_queued(p))
        return;
    if (task_current(rq, p)) {
        if (rq->rt.highest_prio < p->prio)
            resched_curr(rq);
    } else if (p->prio < rq->curr->prio) {
        resched_curr(rq);
    }
}

static unsigned int get_rr_interval_rt(rq *rq, task_struct *task)
{
    return task->policy == SCHED_RR ? (unsigned int)sched_rr_timeslice : 0;
}

const sched_class rt_sched_class = {
    .enqueue_task = enqueue_task_rt,
    .dequeue_task = dequeue_task_rt,
    .yield_task = yield_task_rt,
    .check_preempt_curr = check_preempt_curr_rt,
    .pick_next_task = pick_next_task_rt,
    .put_prev_task = put_prev_task_rt,
    .set_next_task = set_next_task_rt,
    .select_task_rq = select_task_rq_rt,
    .pick_task = pick_task_rt,
    .set_cpus_allowed = set_cpus_allowed_common,
    .rq_online = rq_online_rt,
    .rq_offline = rq_offline_rt,
    .task_tick = task_tick_rt,
    .switched_from = switched_from_rt,
    .switched_to = switched_to_rt,
    .prio_changed = prio_changed_rt,
    .get_rr_interval = get_rr_interval_rt,
    .update_curr = update_curr_rt,
};

void init_sched_rt_class(void) {}

// ---- system controls -----------------------------------------------------------------

int sched_rt_set_bandwidth(int period_us, int runtime_us)
{
    if (period_us <= 0 || runtime_us < -1)
        return -EINVAL;
    if (runtime_us != -1 && runtime_us > period_us)
        return -EINVAL;
    if (runtime_us != -1 && (u64)runtime_us * NSEC_PER_USEC > (1ULL << 44) - 1)
        return -EINVAL;
    // FIXME: the deadline admission's validation of the new limit
    // (sched_dl_global_validate) comes with deadline bandwidth control.
    sysctl_sched_rt_period = (unsigned int)period_us;
    sysctl_sched_rt_runtime = runtime_us;
    unsigned long flags;
    spin_lock_irqsave(&def_rt_bandwidth.runtime_lock, flags);
    def_rt_bandwidth.rt_runtime = global_rt_runtime();
    def_rt_bandwidth.rt_period = global_rt_period();
    for (unsigned int i = 0; i < nr_cpu_ids; i++) {
        rt_rq *rt_rq = &cpu_rq(i)->rt;
        spin_lock(&rt_rq->runtime_lock);
        rt_rq->rt_runtime = global_rt_runtime();
        spin_unlock(&rt_rq->runtime_lock);
    }
    spin_unlock_irqrestore(&def_rt_bandwidth.runtime_lock, flags);
    return 0;
}

void sched_rr_set_timeslice(int ms)
{
    if (ms <= 0) {
        sched_rr_timeslice = RR_TIMESLICE;
        sysctl_sched_rr_timeslice = (MSEC_PER_SEC / HZ) * RR_TIMESLICE;
    } else {
        sched_rr_timeslice = (int)msecs_to_jiffies((unsigned int)ms);
        sysctl_sched_rr_timeslice = ms;
    }
}

// ---- sysctl: kernel.sched_rt_period_us, sched_rt_runtime_us, sched_rr_timeslice_ms ----

// Both entries share the handler: the new pair is parsed into copies and
// applied (and validated) together, so nobody sees a half-made change.
static int sched_rt_handler(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    static DEFINE_MUTEX(rt_sysctl_mutex);
    mutex_lock(&rt_sysctl_mutex);
    int period = (int)sysctl_sched_rt_period;
    int runtime = sysctl_sched_rt_runtime;
    ctl_table t = *table;
    t.data = table->data == &sysctl_sched_rt_runtime ? &runtime : &period;
    int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        ret = sched_rt_set_bandwidth(period, runtime);
    mutex_unlock(&rt_sysctl_mutex);
    return ret;
}

// 0 or less restores the default slice (and the file shows 100 again).
static int sched_rr_handler(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    static DEFINE_MUTEX(rr_sysctl_mutex);
    mutex_lock(&rr_sysctl_mutex);
    int ms = sysctl_sched_rr_timeslice;
    ctl_table t = *table;
    t.data = &ms;
    int ret = proc_dointvec(&t, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        sched_rr_set_timeslice(ms);
    mutex_unlock(&rr_sysctl_mutex);
    return ret;
}

static ctl_table sched_rt_sysctls[] = {
    {.procname = "sched_rt_period_us", .data = &sysctl_sched_rt_period, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = sched_rt_handler, .extra1 = SYSCTL_ONE, .extra2 = SYSCTL_INT_MAX},
    {.procname = "sched_rt_runtime_us", .data = &sysctl_sched_rt_runtime, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = sched_rt_handler, .extra1 = SYSCTL_NEG_ONE, .extra2 = SYSCTL_INT_MAX},
    {.procname = "sched_rr_timeslice_ms", .data = &sysctl_sched_rr_timeslice, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = sched_rr_handler},
    {},
};

static int __init sched_rt_sysctl_init(void)
{
    register_sysctl_init("kernel", sched_rt_sysctls);
    return 0;
}
late_initcall(sched_rt_sysctl_init);
// ---- end sysctl ----
