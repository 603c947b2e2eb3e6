// Stand-ins of the scheduler areas built alongside the core (policies and
// affinity, the real-time and deadline classes, domains, load tracking and
// balancing, CPU-time accounting), of timed sleeps and wait queues, and of
// the signal checks the scheduler makes.
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"
#include "../sched/sched.h"
#include "../sched/fair.h"

// --- policies, priorities and affinity -----------------------------------------------

STANDIN const int sched_prio_to_weight[40] = {
    88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916,
    9548,  7620,  6100,  4904,  3906,  3121,  2501,  1991,  1586,  1277,
    1024,  820,   655,   526,   423,   335,   272,   215,   172,   137,
    110,   87,    70,    56,    45,    36,    29,    23,    18,    15,
};
STANDIN const u32 sched_prio_to_wmult[40] = {
    48388,     59856,     76040,     92818,     118348,    147320,    184698,    229616,
    287308,    360437,    449829,    563644,    704093,    875809,    1099582,   1376151,
    1717300,   2157191,   2708050,   3363326,   4194304,   5237765,   6557202,   8165337,
    10153587,  12820798,  15790321,  19976592,  24970740,  31350126,  39045157,  49367440,
    61356676,  76695844,  95443717,  119304647, 148102320, 186737708, 238609294, 286331153,
};
STANDIN void set_load_weight(task_struct *p, bool update_load)
{
    int prio = p->static_prio - MAX_RT_PRIO;
    if (task_has_idle_policy(p)) {
        p->se.load.weight = scale_load(WEIGHT_IDLEPRIO);
        p->se.load.inverse_weight = WMULT_IDLEPRIO;
        return;
    }
    p->se.load.weight = scale_load(sched_prio_to_weight[prio]);
    p->se.load.inverse_weight = sched_prio_to_wmult[prio];
}
// A fair task's nice value: requeued with its new weight.
STANDIN void set_user_nice(task_struct *p, long nice)
{
    if (task_nice(p) == nice || nice < MIN_NICE || nice > MAX_NICE)
        return;
    rq_flags rf;
    rq *rq = task_rq_lock(p, &rf);
    update_rq_clock(rq);
    bool queued = task_on_rq_queued(p), running = task_current(rq, p);
    if (queued)
        dequeue_task(rq, p, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
    if (running)
        put_prev_task(rq, p);
    p->static_prio = NICE_TO_PRIO(nice);
    set_load_weight(p, true);
    int old = p->prio;
    p->prio = p->normal_prio = p->static_prio;
    if (queued)
        enqueue_task(rq, p, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
    if (running)
        set_next_task(rq, p);
    p->sched_class->prio_changed(rq, p, old);
    task_rq_unlock(rq, p, &rf);
}
STANDIN int sched_setscheduler_nocheck(task_struct *p, int policy, const sched_param *param)
{
    return 0;
}
STANDIN void sched_set_fifo(task_struct *p) {}
STANDIN void sched_set_fifo_low(task_struct *p) {}
STANDIN void sched_set_normal(task_struct *p, int nice) { set_user_nice(p, nice); }
STANDIN void set_cpus_allowed_common(task_struct *p, const cpumask *new_mask, u32 flags)
{
    cpumask_copy(&p->cpus_mask, new_mask);
    p->nr_cpus_allowed = cpumask_weight(new_mask);
}
STANDIN void do_set_cpus_allowed(task_struct *p, const cpumask *new_mask)
{
    set_cpus_allowed_common(p, new_mask, 0);
}
STANDIN int set_cpus_allowed_ptr(task_struct *p, const cpumask *new_mask)
{
    if (!cpumask_intersects(new_mask, cpu_online_mask))
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&p->pi_lock, flags);
    do_set_cpus_allowed(p, new_mask);
    spin_unlock_irqrestore(&p->pi_lock, flags);
    return 0;
}

// --- real-time and deadline classes: empty until they land ----------------------------

static task_struct *standin_pick_none(rq *rq) { return nullptr; }
static int standin_balance_none(rq *rq, task_struct *prev, rq_flags *rf) { return 0; }
STANDIN const sched_class rt_sched_class = {
    .pick_next_task = standin_pick_none,
    .balance = standin_balance_none,
    .pick_task = standin_pick_none,
};
STANDIN const sched_class dl_sched_class = {
    .pick_next_task = standin_pick_none,
    .balance = standin_balance_none,
    .pick_task = standin_pick_none,
};
STANDIN void init_rt_rq(rt_rq *rt_rq)
{
    for (int i = 0; i < MAX_RT_PRIO; i++)
        INIT_LIST_HEAD(&rt_rq->queues[i]);
    rt_rq->highest_prio = MAX_RT_PRIO - 1;
}
STANDIN void init_dl_rq(dl_rq *dl_rq) { dl_rq->tasks_tree = RB_ROOT_CACHED; }
STANDIN void init_sched_rt_class(void) {}
STANDIN void init_sched_dl_class(void) {}

// --- domains and hotplug: one root domain, nothing to push ----------------------------

STANDIN root_domain def_root_domain;
STANDIN void init_defrootdomain(void) { atomic_set(&def_root_domain.refcount, 1); }
STANDIN void rq_attach_root(rq *rq, root_domain *rd) { rq->rd = rd; }
STANDIN int sched_init_domains(const cpumask *cpu_map) { return 0; }
STANDIN void balance_push(rq *rq) {}
STANDIN unsigned long arch_scale_cpu_capacity(int cpu) { return SCHED_CAPACITY_SCALE; }
STANDIN unsigned long arch_scale_freq_capacity(int cpu) { return SCHED_CAPACITY_SCALE; }
STANDIN unsigned int sysctl_sched_migration_cost = 500000U;

// --- fair load tracking, wake-up placement and balancing: none ------------------------

STANDIN void update_load_avg(cfs_rq *cfs_rq, fair_entity *se, int flags) {}
STANDIN void attach_entity_cfs_rq(fair_entity *se) {}
STANDIN void detach_entity_cfs_rq(fair_entity *se) {}
STANDIN void remove_entity_load_avg(fair_entity *se) {}
STANDIN void init_entity_runnable_average(fair_entity *se) {}
STANDIN void post_init_entity_util_avg(task_struct *p) {}
STANDIN void util_est_enqueue(cfs_rq *cfs_rq, task_struct *p) {}
STANDIN void util_est_dequeue(cfs_rq *cfs_rq, task_struct *p) {}
STANDIN void util_est_update(cfs_rq *cfs_rq, task_struct *p, bool task_sleep) {}
STANDIN void update_idle_rq_clock_pelt(rq *rq) {}
STANDIN void pelt_mark_rq_idle(rq *rq) {}
STANDIN void nohz_run_idle_balance(int cpu) {}
// the previous CPU, as long as it is allowed
STANDIN int select_task_rq_fair(task_struct *p, int prev_cpu, int wake_flags) { return prev_cpu; }
STANDIN int newidle_balance(rq *this_rq, rq_flags *rf) { return 0; }
STANDIN void update_misfit_status(task_struct *p, rq *rq) {}
STANDIN void update_overutilized_status(rq *rq) {}
STANDIN void trigger_load_balance(rq *rq) {}
STANDIN void init_sched_fair_class(void) {}
STANDIN void calc_global_load_tick(rq *this_rq) {}
STANDIN void cpuacct_charge(task_struct *tsk, u64 cputime) {}

// --- signals (processes): no signals yet ----------------------------------------------

STANDIN bool tsk_is_oom_victim(task_struct *tsk) { return false; }
STANDIN bool fatal_signal_pending(task_struct *tsk) { return false; }
STANDIN bool __fatal_signal_pending(task_struct *p) { return false; }

// --- timed sleeps (wait queues and timers) --------------------------------------------

struct standin_timeout {
    timer_list timer;
    task_struct *task;
};
static void standin_process_timeout(timer_list *t)
{
    standin_timeout *timeout = from_timer(timeout, t, timer);
    wake_up_process(timeout->task);
}
STANDIN long schedule_timeout(long timeout)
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
    unsigned long expire = timeout + jiffies;
    standin_timeout t;
    t.task = current;
    timer_setup(&t.timer, standin_process_timeout, 0);
    (void)mod_timer(&t.timer, expire);
    schedule();
    (void)timer_delete_sync(&t.timer);
    timeout = (long)(expire - jiffies);
    return timeout < 0 ? 0 : timeout;
}
STANDIN long schedule_timeout_interruptible(long timeout)
{
    __set_current_state(TASK_INTERRUPTIBLE);
    return schedule_timeout(timeout);
}
STANDIN long schedule_timeout_killable(long timeout)
{
    __set_current_state(TASK_KILLABLE);
    return schedule_timeout(timeout);
}
STANDIN long schedule_timeout_uninterruptible(long timeout)
{
    __set_current_state(TASK_UNINTERRUPTIBLE);
    return schedule_timeout(timeout);
}
STANDIN long schedule_timeout_idle(long timeout)
{
    __set_current_state(TASK_IDLE);
    return schedule_timeout(timeout);
}

// --- wait queues (wait queues) ---------------------------------------------------------

STANDIN void init_wait_entry(wait_queue_entry *wq_entry, int flags)
{
    wq_entry->flags = flags;
    wq_entry->private_ = current;
    wq_entry->func = autoremove_wake_function;
    INIT_LIST_HEAD(&wq_entry->entry);
}
STANDIN void init_waitqueue_head(wait_queue_head *wq)
{
    spin_lock_init(&wq->lock);
    INIT_LIST_HEAD(&wq->head);
}
STANDIN void prepare_to_wait(wait_queue_head *wq, wait_queue_entry *e, int state)
{
    unsigned long flags;
    e->flags &= ~WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave(&wq->lock, flags);
    if (list_empty(&e->entry))
        list_add(&e->entry, &wq->head);
    set_current_state(state);
    spin_unlock_irqrestore(&wq->lock, flags);
}
STANDIN bool prepare_to_wait_exclusive(wait_queue_head *wq, wait_queue_entry *e, int state)
{
    unsigned long flags;
    bool was_empty = false;
    e->flags |= WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave(&wq->lock, flags);
    if (list_empty(&e->entry)) {
        was_empty = list_empty(&wq->head);
        list_add_tail(&e->entry, &wq->head);
    }
    set_current_state(state);
    spin_unlock_irqrestore(&wq->lock, flags);
    return was_empty;
}
STANDIN void finish_wait(wait_queue_head *wq, wait_queue_entry *e)
{
    unsigned long flags;
    __set_current_state(TASK_RUNNING);
    if (list_empty(&e->entry))
        return;
    spin_lock_irqsave(&wq->lock, flags);
    list_del_init(&e->entry);
    spin_unlock_irqrestore(&wq->lock, flags);
}
STANDIN int autoremove_wake_function(wait_queue_entry *e, unsigned mode, int sync, void *key)
{
    int ret = default_wake_function(e, mode, sync, key);
    if (ret)
        list_del_init(&e->entry);
    return ret;
}
STANDIN int __wake_up(wait_queue_head *wq, unsigned int mode, int nr_exclusive, void *key)
{
    unsigned long flags;
    int woken = 0;
    list_head *pos, *n;
    spin_lock_irqsave(&wq->lock, flags);
    list_for_each_safe(pos, n, &wq->head) {
        wait_queue_entry *e = list_entry(pos, wait_queue_entry, entry);
        unsigned int eflags = e->flags;
        int ret = e->func(e, mode, 0, key);
        woken += ret != 0;
        if (ret && (eflags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
            break;
    }
    spin_unlock_irqrestore(&wq->lock, flags);
    return woken;
}

// --- waiting for children and rcuwait slots (processes) ------------------------------
#include <ovrel/rcuwait.h>
#include <ovrel/sched/task.h>
// No task is ever reaped through kernel_wait yet.
STANDIN int kernel_wait(pid_t pid, int *stat) { return -ECHILD; }
STANDIN int rcuwait_wake_up(rcuwait *w)
{
    int ret = 0;
    smp_mb(); // the waker's condition before the slot
    rcu_read_lock();
    task_struct *task = rcu_dereference(w->task);
    if (task)
        ret = wake_up_process(task);
    rcu_read_unlock();
    return ret;
}
