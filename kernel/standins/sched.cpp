// Stand-ins of the scheduler areas built alongside the core (domain
// chains, load tracking and balancing, CPU-time accounting), of timed sleeps and wait queues, and of the signal checks
// the scheduler makes.
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"
#include <ovrel/kthread.h>
#include <ovrel/smp.h>
#include <ovrel/vmalloc.h>
#include <ovrel/err.h>
#include <asm/smp.h>
#include "../sched/sched.h"
#include "../sched/fair.h"

// --- domains: no domain chains ---------------------------------------------------------

STANDIN int sched_init_domains(const cpumask *cpu_map) { return 0; }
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
