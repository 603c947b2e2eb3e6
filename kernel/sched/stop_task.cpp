// The stop class: at most one task per CPU, the CPU's stopper thread, which
// preempts everything else and is never preempted, moved or time-sliced.
//
// Locking: the class operations run under the run-queue lock.
#include "sched.h"
#include "fair.h"

// Lets a CPU's stopper thread be picked when it is queued: balance_stop and pick_task_stop make
// the same test on rq->stop, which sched_set_stop_task sets. That one pointer serves as the whole
// queue, so enqueue and dequeue only adjust the count of running tasks. set_next_task_stop stamps
// the start time and put_prev_task_stop charges the time since that stamp, so the two must bracket
// a run. Yielding, switching into the class and priority changes hit BUG().
static int select_task_rq_stop(task_struct *p, int cpu, int flags) { return task_cpu(p); }

static int balance_stop(rq *rq, task_struct *prev, rq_flags *rf)
{
    return rq->stop && task_on_rq_queued(rq->stop);
}

static void check_preempt_curr_stop(rq *rq, task_struct *p, int flags) {}

static void set_next_task_stop(rq *rq, task_struct *stop, bool first)
{
    stop->se.exec_start = rq_clock_task(rq);
}

static task_struct *pick_task_stop(rq *rq)
{
    if (!rq->stop || !task_on_rq_queued(rq->stop))
        return nullptr;
    return rq->stop;
}

static task_struct *pick_next_task_stop(rq *rq)
{
    task_struct *p = pick_task_stop(rq);
    // Only this path stamps exec_start; pick_task_stop alone changes nothing, so it can be called
    // without committing to the task.
    if (p)
        set_next_task_stop(rq, p, true);
    return p;
}

static void enqueue_task_stop(rq *rq, task_struct *p, int flags) { add_nr_running(rq, 1); }

static void dequeue_task_stop(rq *rq, task_struct *p, int flags) { sub_nr_running(rq, 1); }

static void yield_task_stop(rq *rq) { BUG(); }

static void put_prev_task_stop(rq *rq, task_struct *prev)
{
    task_struct *curr = rq->curr;
    s64 delta_exec = (s64)(rq_clock_task(rq) - curr->se.exec_start);
    // With exec_start at 1000 and the clock at 1500, 500 is charged and exec_start moves to 1500,
    // so a repeated call cannot charge the same span twice. A zero or negative delta leaves
    // everything as it was.
    if (unlikely(delta_exec <= 0))
        return;
    curr->se.sum_exec_runtime += delta_exec;
    cpuacct_charge(curr, delta_exec);
    curr->se.exec_start = rq_clock_task(rq);
}

static void task_tick_stop(rq *rq, task_struct *curr, int queued) {}

static void switched_to_stop(rq *rq, task_struct *p) { BUG(); }

static void prio_changed_stop(rq *rq, task_struct *p, int oldprio) { BUG(); }

static void update_curr_stop(rq *rq) {}

const sched_class stop_sched_class = {
    .enqueue_task = enqueue_task_stop,
    .dequeue_task = dequeue_task_stop,
    .yield_task = yield_task_stop,
    .yield_to_task = nullptr,
    .check_preempt_curr = check_preempt_curr_stop,
    .pick_next_task = pick_next_task_stop,
    .put_prev_task = put_prev_task_stop,
    .set_next_task = set_next_task_stop,
    .balance = balance_stop,
    .select_task_rq = select_task_rq_stop,
    .pick_task = pick_task_stop,
    .migrate_task_rq = nullptr,
    .task_woken = nullptr,
    .set_cpus_allowed = set_cpus_allowed_common,
    .rq_online = nullptr,
    .rq_offline = nullptr,
    .find_lock_rq = nullptr,
    .task_tick = task_tick_stop,
    .task_fork = nullptr,
    .task_dead = nullptr,
    .switched_from = nullptr,
    .switched_to = switched_to_stop,
    .prio_changed = prio_changed_stop,
    .get_rr_interval = nullptr,
    .update_curr = update_curr_stop,
    .task_change_group = nullptr,
};

// Installs `stop` as cpu's stop task (none: removes it); a previous stop
// task goes back to the real-time class.
void sched_set_stop_task(int cpu, task_struct *stop)
{
    task_struct *old_stop = cpu_rq(cpu)->stop;
    if (stop) {
        sched_param param = {.sched_priority = MAX_RT_PRIO - 1};
        (void)sched_setscheduler_nocheck(stop, SCHED_FIFO, &param);
        // Set directly and after the policy call, because that call derives the class from the
        // priority and would overwrite it. Going through policy_class_changed would also reach
        // switched_to_stop, which is a BUG().
        stop->sched_class = &stop_sched_class;
    }
    cpu_rq(cpu)->stop = stop;
    if (old_stop)
        old_stop->sched_class = &rt_sched_class;
}
