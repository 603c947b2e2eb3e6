// Deadline scheduling class: earliest deadline first over per-task
// reservations (runtime every period, finishing within deadline), enforced
// by a constant-bandwidth server: a task that used up its runtime is
// throttled until its next period, one that wakes too late for its
// remaining runtime gets a fresh instance. Blocked tasks keep their
// bandwidth in running_bw until their zero-lag time (the inactive timer).
// FIXME: admission control per root domain, pushing and pulling deadline
// tasks between CPUs and the deadline CPU heap are not built yet: every
// reservation is admitted and tasks stay on their CPU.
#include "sched.h"
#include <ovrel/sched/deadline.h>
#include <ovrel/sched/prio.h>
#include <ovrel/sched/rt.h>
#include <ovrel/bug.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>

// Runs deadline tasks from a per-CPU tree ordered by absolute deadline, where the running task
// stays in the tree and is charged by update_curr_dl. Exhausting the runtime takes the entity out,
// and either the replenish timer or an immediate replenishing enqueue puts it back. Two sums per
// run queue follow the tasks: this_bw for those belonging to the CPU and running_bw for the part
// still contending, so this_bw is raised first and lowered last. Each armed timer holds a task
// reference, dropped by its callback or by whoever cancels it in time. The timer callbacks take
// the run-queue lock and test the state again, because it may have changed since the timer fired.
#define printk_deferred_once(fmt, ...) \
    do { static bool __done __data_once; if (!__done) { __done = true; printk(fmt, ##__VA_ARGS__); } } while (0)

static inline task_struct *dl_task_of(dl_entity *dl_se) { return container_of(dl_se, task_struct, dl); }
static inline rq *rq_of_dl_rq(dl_rq *dl_rq) { return container_of(dl_rq, rq, dl); }
// Without a boost pi_entity points back at the entity itself, so code can read the reservation in
// force through it without a null test.
static inline bool is_dl_boosted(const dl_entity *dl_se) { return dl_se->pi_entity != dl_se; }
static inline bool dl_entity_is_special(const dl_entity *dl_se) { return dl_se->dl_flags & SCHED_FLAG_SUGOV; }
// Depends on RB_CLEAR_NODE at initialisation and after each erase; a node erased without it would
// still look queued.
static inline bool on_dl_rq(const dl_entity *dl_se) { return !RB_EMPTY_NODE(&dl_se->tree_node); }

static inline dl_reserve reserve_of(const dl_entity *dl_se)
{
    return {dl_se->param_runtime, dl_se->param_deadline, dl_se->param_period};
}
static inline dl_instance instance_of(const dl_entity *dl_se) { return {dl_se->runtime, dl_se->deadline}; }
// Callers work on a copy from instance_of, and the entity sees the new runtime and deadline only
// once they are stored here.
static inline void store_instance(dl_entity *dl_se, const dl_instance &in)
{
    dl_se->runtime = in.runtime;
    dl_se->deadline = in.deadline;
}

// ---- bandwidth counters ---------------------------------------------------------------

static void add_running_bw(u64 dl_bw, dl_rq *dl_rq)
{
    u64 old = dl_rq->running_bw;
    dl_rq->running_bw += dl_bw;
    WARN_ONCE(dl_rq->running_bw < old, "dl_rq->running_bw < old");
    // Contending bandwidth is a part of the CPU's total, so callers that add to both must call
    // add_rq_bw before this.
    WARN_ONCE(dl_rq->running_bw > dl_rq->this_bw, "dl_rq->running_bw > dl_rq->this_bw");
    // FIXME: tell the frequency governor (cpufreq_update_util).
}

static void sub_running_bw(u64 dl_bw, dl_rq *dl_rq)
{
    u64 old = dl_rq->running_bw;
    dl_rq->running_bw -= dl_bw;
    // The counters are unsigned, so taking off too much wraps upwards: 5 minus 8 becomes a huge
    // value above the old 5. The sum is then reset to 0 rather than left enormous.
    if (WARN_ONCE(dl_rq->running_bw > old, "dl_rq->running_bw > old"))
        dl_rq->running_bw = 0;
}

static void add_rq_bw(u64 dl_bw, dl_rq *dl_rq)
{
    u64 old = dl_rq->this_bw;
    dl_rq->this_bw += dl_bw;
    WARN_ONCE(dl_rq->this_bw < old, "dl_rq->this_bw < old");
}

static void sub_rq_bw(u64 dl_bw, dl_rq *dl_rq)
{
    u64 old = dl_rq->this_bw;
    dl_rq->this_bw -= dl_bw;
    if (WARN_ONCE(dl_rq->this_bw > old, "dl_rq->this_bw > old"))
        dl_rq->this_bw = 0;
    // Catches a caller that removes a task's total bandwidth while its running part is still
    // counted; sub_running_bw has to come first.
    WARN_ONCE(dl_rq->running_bw > dl_rq->this_bw, "dl_rq->running_bw > dl_rq->this_bw");
}

// ---- parameters ------------------------------------------------------------------------

void __setparam_dl(task_struct *p, const sched_attr *attr)
{
    dl_entity *dl_se = &p->dl;
    dl_se->param_runtime = attr->sched_runtime;
    dl_se->param_deadline = attr->sched_deadline;
    // A period of 0 means the period equals the deadline. The bandwidth below is derived from the
    // stored period, so this default must be in place first.
    dl_se->param_period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
    dl_se->dl_flags = (unsigned int)(attr->sched_flags & SCHED_DL_FLAGS);
    dl_se->task_bw = to_ratio(dl_se->param_period, dl_se->param_runtime);
    // Density relates the runtime to the deadline, bandwidth to the period. With runtime 10,
    // deadline 50 and period 100, the density is a fifth and the bandwidth a tenth.
    dl_se->task_density = to_ratio(dl_se->param_deadline, dl_se->param_runtime);
}

void __getparam_dl(task_struct *p, sched_attr *attr)
{
    dl_entity *dl_se = &p->dl;
    attr->sched_priority = p->rt_priority;
    attr->sched_runtime = dl_se->param_runtime;
    attr->sched_deadline = dl_se->param_deadline;
    attr->sched_period = dl_se->param_period;
    // Only the deadline flags are replaced; other bits the caller already put in sched_flags
    // survive.
    attr->sched_flags &= ~(u64)SCHED_DL_FLAGS;
    attr->sched_flags |= dl_se->dl_flags;
}

bool dl_param_changed(task_struct *p, const sched_attr *attr)
{
    dl_entity *dl_se = &p->dl;
    return dl_se->param_runtime != attr->sched_runtime || dl_se->param_deadline != attr->sched_deadline ||
           dl_se->param_period != attr->sched_period ||
           dl_se->dl_flags != (attr->sched_flags & SCHED_DL_FLAGS);
}

// Zeroes task_bw too, so any bandwidth still counted for the task must be subtracted before this
// call. Timers, tree node and the current runtime and deadline are left alone.
void __dl_clear_params(task_struct *p)
{
    dl_entity *dl_se = &p->dl;
    dl_se->param_runtime = 0;
    dl_se->param_deadline = 0;
    dl_se->param_period = 0;
    dl_se->task_bw = 0;
    dl_se->task_density = 0;
    dl_se->dl_flags = 0;
    dl_se->throttled = 0;
    dl_se->yielded = 0;
    dl_se->non_contending = 0;
    dl_se->overrun = 0;
    dl_se->pi_entity = dl_se;
}

int sched_dl_overflow(task_struct *p, int policy, const sched_attr *attr)
{
    // FIXME: admission against the root domain's deadline bandwidth; until
    // it exists every reservation is admitted. A task entering the class
    // counts on its CPU at its next wake-up (switched_to_dl).
    return 0;
}

// ---- timers ------------------------------------------------------------------------------

static enum hrtimer_restart dl_task_timer(hrtimer *timer);
static enum hrtimer_restart inactive_task_timer(hrtimer *timer);

void init_dl_task_timer(dl_entity *dl_se)
{
    hrtimer_init(&dl_se->replenish_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
    dl_se->replenish_timer.function = dl_task_timer;
}

void init_dl_inactive_task_timer(dl_entity *dl_se)
{
    hrtimer_init(&dl_se->inactive_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
    dl_se->inactive_timer.function = inactive_task_timer;
}

void init_dl_entity(dl_entity *dl_se)
{
    RB_CLEAR_NODE(&dl_se->tree_node);
    init_dl_task_timer(dl_se);
    init_dl_inactive_task_timer(dl_se);
    dl_se->pi_entity = dl_se;
}

// Arms the replenish timer for the next period; 0 when that lies in the past.
static int start_dl_timer(task_struct *p)
{
    dl_entity *dl_se = &p->dl;
    hrtimer *timer = &dl_se->replenish_timer;
    rq *rq = task_rq(p);
    dl_reserve own = reserve_of(dl_se);
    dl_instance in = instance_of(dl_se);
    // from the run-queue clock to the timer's
    ktime_t now = hrtimer_cb_get_time(timer);
    // The next period is computed on the run-queue clock but the timer runs on its own. If the
    // timer reads 1000 and the run queue 900, delta is 100, and a period starting at 1200 is armed
    // for 1300.
    s64 delta = (s64)(ktime_to_ns(now) - (s64)rq_clock(rq));
    ktime_t act = (ktime_t)(dl_next_period(&own, &in) + (u64)delta);
    if (ktime_us_delta(act, now) < 0)
        return 0;
    // A timer already queued keeps its expiry and its single reference; taking another here would
    // leak one, as the callback drops just one.
    if (!hrtimer_is_queued(timer)) {
        get_task_struct(p);
        hrtimer_start(timer, act, HRTIMER_MODE_ABS_HARD);
    }
    return 1;
}

static void cancel_inactive_timer(task_struct *p)
{
    // A result of 1 means the timer was taken off before firing, so its reference is ours to drop.
    // If the callback is already running, it drops the reference itself.
    if (hrtimer_try_to_cancel(&p->dl.inactive_timer) == 1)
        put_task_struct(p);
}

static void replenish_dl_entity(dl_entity *dl_se)
{
    dl_entity *pi_se = dl_se->pi_entity;
    rq *rq = task_rq(dl_task_of(dl_se));
    // The budget is refilled from the reservation in force, the donor's under a boost, and a
    // runtime of zero could never refill it.
    BUG_ON(pi_se->param_runtime <= 0);
    dl_reserve pi = reserve_of(pi_se);
    dl_instance in = instance_of(dl_se);
    // a boosted task with no reservation of its own starts from the donor's
    if (dl_se->param_deadline == 0)
        dl_new_instance(&in, &pi, rq_clock(rq));
    // The yielded flag is an input here, which is why it is cleared only afterwards.
    if (dl_replenish(&in, &pi, dl_se->yielded, rq_clock(rq)))
        printk_deferred_once("sched: DL replenish lagged too much\n");
    store_instance(dl_se, in);
    dl_se->yielded = 0;
    dl_se->throttled = 0;
}

// ---- contending and non-contending -------------------------------------------------------

static void task_contending(dl_entity *dl_se, int flags)
{
    dl_rq *dl_rq = &task_rq(dl_task_of(dl_se))->dl;
    // A boosted task without a reservation of its own has no bandwidth to count.
    if (dl_se->param_runtime == 0)
        return;
    // migrate_task_rq_dl took this bandwidth off the old CPU during the wake-up. It joins this
    // CPU's total before running_bw grows below.
    if ((flags & ENQUEUE_MIGRATED) && !dl_entity_is_special(dl_se))
        add_rq_bw(dl_se->task_bw, dl_rq);
    if (dl_se->non_contending) {
        // still counted: only the timer goes
        dl_se->non_contending = 0;
        // The callback may already be waiting for the run-queue lock. It will then find
        // non_contending at 0 and subtract nothing, so the bandwidth stays counted exactly once.
        cancel_inactive_timer(dl_task_of(dl_se));
    } else if (!dl_entity_is_special(dl_se)) {
        add_running_bw(dl_se->task_bw, dl_rq);
    }
}

static void task_non_contending(task_struct *p)
{
    dl_entity *dl_se = &p->dl;
    rq *rq = task_rq(p);
    dl_rq *dl_rq = &rq->dl;
    if (dl_se->param_runtime == 0 || dl_entity_is_special(dl_se))
        return;
    WARN_ON(dl_se->non_contending);
    dl_reserve pi = reserve_of(dl_se->pi_entity);
    dl_instance in = instance_of(dl_se);
    // Time left until the zero-lag point. With that point at 160, a clock of 150 arms the timer
    // for 10, while a clock of 170 gives -10 and the bandwidth goes at once.
    s64 zerolag_time = (s64)(dl_zero_lag_time(&pi, &in) - rq_clock(rq));
    // The second test also covers a callback that is still running; the bandwidth is then settled
    // here instead of starting the timer again.
    if (zerolag_time < 0 || hrtimer_active(&dl_se->inactive_timer)) {
        // A task that has left the class skips this; a dequeue with DEQUEUE_SAVE takes both
        // counters down by itself.
        if (dl_task(p))
            sub_running_bw(dl_se->task_bw, dl_rq);
        // A dead task gives up its share of this_bw as well. This has to happen before the
        // parameters are cleared, since that zeroes task_bw.
        if (!dl_task(p) || READ_ONCE(p->__state) == TASK_DEAD) {
            if (READ_ONCE(p->__state) == TASK_DEAD)
                sub_rq_bw(dl_se->task_bw, dl_rq);
            // FIXME: release the bandwidth from the root domain's total.
            __dl_clear_params(p);
        }
        return;
    }
    dl_se->non_contending = 1;
    // The reference is taken before the start because the timer may fire immediately, and its
    // callback ends by dropping one.
    get_task_struct(p);
    hrtimer_start(&dl_se->inactive_timer, (ktime_t)zerolag_time, HRTIMER_MODE_REL_HARD);
}

static enum hrtimer_restart inactive_task_timer(hrtimer *timer)
{
    dl_entity *dl_se = container_of(timer, dl_entity, inactive_timer);
    task_struct *p = dl_task_of(dl_se);
    rq_flags rf;
    rq *rq = task_rq_lock(p, &rf);
    update_rq_clock(rq);
    if (!dl_task(p) || READ_ONCE(p->__state) == TASK_DEAD) {
        // A cleared non_contending flag means the running bandwidth was already settled elsewhere,
        // so a dead task is subtracted only while the flag is set.
        if (READ_ONCE(p->__state) == TASK_DEAD && dl_se->non_contending) {
            sub_running_bw(dl_se->task_bw, &rq->dl);
            sub_rq_bw(dl_se->task_bw, &rq->dl);
            dl_se->non_contending = 0;
        }
        // FIXME: release the bandwidth from the root domain's total.
        __dl_clear_params(p);
    } else if (dl_se->non_contending) {
        sub_running_bw(dl_se->task_bw, &rq->dl);
        dl_se->non_contending = 0;
    }
    task_rq_unlock(rq, p, &rf);
    // Dropped after the unlock, because this may be the last reference and the timer itself lives
    // inside the task.
    put_task_struct(p);
    return HRTIMER_NORESTART;
}

// ---- the tree ------------------------------------------------------------------------------

static bool dl_entity_less(rb_node *a, const rb_node *b)
{
    // The comparison is strict, so an entity with an equal deadline goes to the right of those
    // already queued, and equal deadlines run in order of insertion.
    return dl_time_before(rb_entry(a, dl_entity, tree_node)->deadline,
                          rb_entry(b, const dl_entity, tree_node)->deadline);
}

static void inc_dl_tasks(dl_entity *dl_se, dl_rq *dl_rq)
{
    task_struct *p = dl_task_of(dl_se);
    rq *rq = rq_of_dl_rq(dl_rq);
    WARN_ON(!dl_prio(p->prio));
    dl_rq->dl_nr_running++;
    add_nr_running(rq, 1);
    // An earliest_deadline of 0 stands for an empty queue, so the first entity sets it whatever
    // its deadline is.
    if (dl_rq->earliest_deadline == 0 || dl_time_before(dl_se->deadline, dl_rq->earliest_deadline)) {
        // a deadline task outranks every real-time task of this CPU
        if (dl_rq->earliest_deadline == 0 && rq->online && rq->rd)
            cpupri_set(&rq->rd->cpupri, rq->cpu, CPUPRI_HIGHER);
        dl_rq->earliest_deadline = dl_se->deadline;
    }
    // dec_dl_tasks repeats this test, so a task's allowed CPU count must not change between the
    // two calls or the counter drifts.
    if (p->nr_cpus_allowed > 1)
        dl_rq->dl_nr_migratory++;
}

static void dec_dl_tasks(dl_entity *dl_se, dl_rq *dl_rq)
{
    task_struct *p = dl_task_of(dl_se);
    rq *rq = rq_of_dl_rq(dl_rq);
    WARN_ON(!dl_prio(p->prio));
    WARN_ON(!dl_rq->dl_nr_running);
    dl_rq->dl_nr_running--;
    sub_nr_running(rq, 1);
    // The last deadline task is gone, so the CPU's entry in cpupri falls back to the highest
    // real-time priority queued here.
    if (!dl_rq->dl_nr_running) {
        dl_rq->earliest_deadline = 0;
        dl_rq->earliest_pushable_deadline = 0;
        if (rq->online && rq->rd)
            cpupri_set(&rq->rd->cpupri, rq->cpu, rq->rt.highest_prio);
    } else {
        // The caller has already erased the entity, so the leftmost node is the new earliest one,
        // and a nonzero count guarantees that it exists.
        rb_node *leftmost = rb_first_cached(&dl_rq->tasks_tree);
        dl_rq->earliest_deadline = rb_entry(leftmost, dl_entity, tree_node)->deadline;
    }
    if (p->nr_cpus_allowed > 1)
        dl_rq->dl_nr_migratory--;
}

static void __enqueue_dl_entity(dl_entity *dl_se)
{
    dl_rq *dl_rq = &task_rq(dl_task_of(dl_se))->dl;
    BUG_ON(on_dl_rq(dl_se));
    rb_add_cached(&dl_se->tree_node, &dl_rq->tasks_tree, dl_entity_less);
    inc_dl_tasks(dl_se, dl_rq);
}

static void __dequeue_dl_entity(dl_entity *dl_se)
{
    dl_rq *dl_rq = &task_rq(dl_task_of(dl_se))->dl;
    // A throttled entity has already left the tree, yet dequeue_task_dl still calls this.
    // Returning here keeps the counters from being lowered twice.
    if (!on_dl_rq(dl_se))
        return;
    rb_erase_cached(&dl_se->tree_node, &dl_rq->tasks_tree);
    RB_CLEAR_NODE(&dl_se->tree_node);
    dec_dl_tasks(dl_se, dl_rq);
}

static void update_dl_entity(dl_entity *dl_se)
{
    rq *rq = task_rq(dl_task_of(dl_se));
    dl_reserve own = reserve_of(dl_se), pi = reserve_of(dl_se->pi_entity);
    dl_instance in = instance_of(dl_se);
    // Gets both the task's own reservation and the one in force, which differ only under a boost.
    dl_wakeup_rule(&in, &own, dl_se->task_density, &pi, is_dl_boosted(dl_se), rq_clock(rq));
    store_instance(dl_se, in);
}

static void enqueue_dl_entity(dl_entity *dl_se, int flags)
{
    rq *rq = task_rq(dl_task_of(dl_se));
    BUG_ON(on_dl_rq(dl_se));
    // One case applies, tested in this order: a wake-up counts the bandwidth and checks the old
    // instance, a replenishment refills it, and a restore renews it only if its deadline has
    // passed. With other flags the entity is queued with the runtime and deadline it has.
    if (flags & ENQUEUE_WAKEUP) {
        task_contending(dl_se, flags);
        update_dl_entity(dl_se);
    } else if (flags & ENQUEUE_REPLENISH) {
        replenish_dl_entity(dl_se);
    } else if ((flags & ENQUEUE_RESTORE) && dl_time_before(dl_se->deadline, rq_clock(rq))) {
        WARN_ON_ONCE(is_dl_boosted(dl_se));
        if (!dl_se->throttled) {
            // A new instance starting now: at clock 1000 with a relative deadline of 50, the
            // entity is queued at 1050 with a full runtime.
            dl_se->deadline = rq_clock(rq) + dl_se->pi_entity->param_deadline;
            dl_se->runtime = (s64)dl_se->pi_entity->param_runtime;
        }
    }
    __enqueue_dl_entity(dl_se);
}

static void enqueue_task_dl(rq *rq, task_struct *p, int flags)
{
    dl_entity *dl_se = &p->dl;
    if (is_dl_boosted(dl_se)) {
        // the donor's reservation is in force: no throttling on our own
        if (dl_se->throttled) {
            // The pending replenishment is no longer needed, and its reference goes with it if the
            // timer was stopped in time.
            if (hrtimer_try_to_cancel(&dl_se->replenish_timer) == 1)
                put_task_struct(p);
            dl_se->throttled = 0;
        }
    } else if (!dl_prio(p->normal_prio)) {
        // a task losing its boost: it leaves the class right after this
        dl_se->throttled = 0;
        if (!(flags & ENQUEUE_REPLENISH))
            printk_deferred_once("sched: DL de-boosted task PID %d: REPLENISH flag missing\n", p->pid);
        return;
    }

    // a constrained task woken after its deadline but before its next
    // period waits for that period
    if (!dl_se->throttled && dl_se->param_deadline != dl_se->param_period && !is_dl_boosted(dl_se)) {
        dl_reserve own = reserve_of(dl_se);
        dl_instance in = instance_of(dl_se);
        u64 now = rq_clock(rq);
        // With deadline 50 and period 100, an instance begun at 0 and woken at 70 lies between its
        // deadline and the next period at 100, so it is throttled until 100. Woken at 120 it fails
        // the second test and goes on to the normal wake-up path.
        if (dl_time_before(dl_se->deadline, now) && dl_time_before(now, dl_next_period(&own, &in)) &&
            start_dl_timer(p)) {
            dl_se->throttled = 1;
            // Leftover runtime is discarded, but a negative value stays, so earlier overuse is
            // still counted at the next replenishment.
            if (dl_se->runtime > 0)
                dl_se->runtime = 0;
        }
    }

    // Counterpart of the subtraction in dequeue_task_dl; both conditions have to stay in step or
    // the sums drift.
    if (!dl_entity_is_special(dl_se) && (task_on_rq_migrating(p) || (flags & ENQUEUE_RESTORE))) {
        add_rq_bw(dl_se->task_bw, &rq->dl);
        add_running_bw(dl_se->task_bw, &rq->dl);
    }

    if (dl_se->throttled && !(flags & ENQUEUE_REPLENISH)) {
        // The task stays out of the tree until its replenish timer fires, but it is awake, so its
        // bandwidth must count as contending from now on.
        if (flags & ENQUEUE_WAKEUP)
            task_contending(dl_se, flags);
        return;
    }
    enqueue_dl_entity(dl_se, flags);
    // FIXME: the pushable tree comes with deadline push and pull.
}

static void update_curr_dl(rq *rq);

static void dequeue_task_dl(rq *rq, task_struct *p, int flags)
{
    // Charging comes first because update_curr_dl ignores a task that is not in the tree. It may
    // throttle the task itself, which the dequeue below tolerates.
    update_curr_dl(rq);
    __dequeue_dl_entity(&p->dl);
    if (!dl_entity_is_special(&p->dl) && (task_on_rq_migrating(p) || (flags & DEQUEUE_SAVE))) {
        sub_running_bw(p->dl.task_bw, &rq->dl);
        sub_rq_bw(p->dl.task_bw, &rq->dl);
    }
    if (flags & DEQUEUE_SLEEP)
        task_non_contending(p);
}

static inline bool is_leftmost(task_struct *p, dl_rq *dl_rq)
{
    return rb_first_cached(&dl_rq->tasks_tree) == &p->dl.tree_node;
}

static void update_curr_dl(rq *rq)
{
    task_struct *curr = rq->curr;
    dl_entity *dl_se = &curr->dl;
    if (!dl_task(curr) || !on_dl_rq(dl_se))
        return;
    u64 now = rq_clock_task(rq);
    s64 delta_exec = (s64)(now - curr->se.exec_start);
    if (delta_exec <= 0) {
        // With no time passed there is nothing to charge, but a yield must still reach the
        // throttling below.
        if (!dl_se->yielded)
            return;
        delta_exec = 0;
    } else {
        curr->se.sum_exec_runtime += delta_exec;
        curr->se.exec_start = now;
        // FIXME: process CPU-time total, CPU accounting and control groups.
        if (dl_entity_is_special(dl_se))
            return;
        u64 scaled;
        if (dl_se->dl_flags & SCHED_FLAG_RECLAIM)
            scaled = dl_reclaim_delta((u64)delta_exec, dl_se->task_bw, rq->dl.this_bw, rq->dl.running_bw,
                                      rq->dl.spare_bw, rq->dl.inverse_max_bw);
        else
            // FIXME: frequency and capacity scales come with CPU topology; full speed
            scaled = dl_scaled_delta((u64)delta_exec, 1024, 1024);
        // The runtime may drop below zero: 3 left and 5 consumed leaves -2, which is kept for the
        // replenishment.
        dl_se->runtime -= (s64)scaled;
    }

    if (dl_se->runtime <= 0 || dl_se->yielded) {
        dl_se->throttled = 1;
        // A yield with runtime left also throttles the task but is not an overrun.
        if (dl_se->runtime <= 0 && (dl_se->dl_flags & SCHED_FLAG_DL_OVERRUN))
            dl_se->overrun = 1;
        __dequeue_dl_entity(dl_se);
        // A boosted task is not throttled, and a period that has already begun needs no timer. In
        // both cases the task is replenished and queued again right away.
        if (is_dl_boosted(dl_se) || !start_dl_timer(curr))
            enqueue_task_dl(rq, curr, ENQUEUE_REPLENISH);
        // A task that stayed out of the tree is not leftmost either, so this covers both a real
        // throttle and a replenished task whose new deadline is no longer the earliest.
        if (!is_leftmost(curr, &rq->dl))
            resched_curr(rq);
    }

    // deadline time counts against the real-time budget too
    if (sysctl_sched_rt_runtime >= 0) {
        rt_rq *rt_rq = &rq->rt;
        spin_lock(&rt_rq->runtime_lock);
        if (sched_rt_bandwidth_account(rt_rq))
            rt_rq->rt_time += (u64)delta_exec;
        spin_unlock(&rt_rq->runtime_lock);
    }
}

static enum hrtimer_restart dl_task_timer(hrtimer *timer)
{
    dl_entity *dl_se = container_of(timer, dl_entity, replenish_timer);
    task_struct *p = dl_task_of(dl_se);
    rq_flags rf;
    rq *rq = task_rq_lock(p, &rf);
    // Between expiry and taking the lock the task may have changed class, been boosted or been
    // replenished another way; then only the reference is left to drop.
    if (!dl_task(p) || is_dl_boosted(dl_se) || !dl_se->throttled)
        goto unlock;
    update_rq_clock(rq);
    if (!task_on_rq_queued(p)) {
        // throttled while going to sleep: its wake-up enqueues it
        replenish_dl_entity(dl_se);
        goto unlock;
    }
    // FIXME: a throttled task of an offline CPU is moved by the push code.
    enqueue_task_dl(rq, p, ENQUEUE_REPLENISH);
    // Deadlines can be compared only if the running task is of this class too; a task of another
    // class simply gives way.
    if (dl_task(rq->curr))
        dl_sched_class.check_preempt_curr(rq, p, 0);
    else
        resched_curr(rq);
unlock:
    task_rq_unlock(rq, p, &rf);
    // Pairs with the reference taken in start_dl_timer, and comes after the unlock because the
    // task may be freed here.
    put_task_struct(p);
    return HRTIMER_NORESTART;
}

// ---- the other class operations -------------------------------------------------------------

static void yield_task_dl(rq *rq)
{
    // throttled until the next period, which starts with a full runtime
    rq->curr->dl.yielded = 1;
    // The clock is brought up to date first so the yielding task is charged up to this moment. The
    // skip afterwards spares the coming schedule a second update.
    update_rq_clock(rq);
    update_curr_dl(rq);
    rq_clock_skip_update(rq);
}

static void check_preempt_curr_dl(rq *rq, task_struct *p, int flags)
{
    // An equal deadline does not preempt; the running task goes on.
    if (dl_entity_is_special(&p->dl) || dl_time_before(p->dl.deadline, rq->curr->dl.deadline)) {
        resched_curr(rq);
        return;
    }
    // FIXME: on equal deadlines, moving one of them away needs the deadline CPU heap.
}

static void set_next_task_dl(rq *rq, task_struct *p, bool first)
{
    // Restarts the measurement, so time before the task was chosen is not charged to it.
    p->se.exec_start = rq_clock_task(rq);
    // The high-resolution tick is set for the remaining runtime, so the task is stopped close to
    // the moment it runs out rather than at the next regular tick.
    if (first && sched_feat(HRTICK_DL) && p->dl.runtime > 0)
        hrtick_start(rq, (u64)p->dl.runtime);
}

static task_struct *pick_task_dl(rq *rq)
{
    if (!rq->dl.dl_nr_running)
        return nullptr;
    rb_node *left = rb_first_cached(&rq->dl.tasks_tree);
    BUG_ON(!left);
    // The chosen task is not taken out of the tree; update_curr_dl relies on finding the running
    // one there.
    return dl_task_of(rb_entry(left, dl_entity, tree_node));
}

static task_struct *pick_next_task_dl(rq *rq)
{
    task_struct *p = pick_task_dl(rq);
    if (p)
        set_next_task_dl(rq, p, true);
    return p;
}

static void put_prev_task_dl(rq *rq, task_struct *p) { update_curr_dl(rq); }

static int select_task_rq_dl(task_struct *p, int cpu, int flags)
{
    // FIXME: placement on the CPU with the latest deadline needs the CPU heap.
    return cpu;
}

static void migrate_task_rq_dl(task_struct *p, int new_cpu)
{
    // Only a wake-up on another CPU is handled here. Tasks moved while queued have their bandwidth
    // transferred by dequeue_task_dl and enqueue_task_dl.
    if (READ_ONCE(p->__state) != TASK_WAKING)
        return;
    rq *rq = task_rq(p);
    rq_flags rf;
    rq_lock(rq, &rf);
    if (p->dl.non_contending) {
        update_rq_clock(rq);
        sub_running_bw(p->dl.task_bw, &rq->dl);
        // Cleared under the run-queue lock, so a callback already waiting for that lock does not
        // subtract the same bandwidth again.
        p->dl.non_contending = 0;
        cancel_inactive_timer(p);
    }
    sub_rq_bw(p->dl.task_bw, &rq->dl);
    rq_unlock(rq, &rf);
}

static void task_tick_dl(rq *rq, task_struct *p, int queued)
{
    update_curr_dl(rq);
    // If update_curr_dl has just throttled the task, it is no longer leftmost and no new tick is
    // armed for it.
    if (sched_feat(HRTICK_DL) && queued && p->dl.runtime > 0 && is_leftmost(p, &rq->dl) &&
        hrtick_enabled_dl(rq))
        hrtick_start(rq, (u64)p->dl.runtime);
}

static void task_fork_dl(task_struct *p)
{
    // children of deadline tasks never keep the policy
}

static void switched_from_dl(rq *rq, task_struct *p)
{
    if (task_on_rq_queued(p) && p->dl.param_runtime)
        task_non_contending(p);
    // FIXME: dec_dl_tasks_cs (control groups).
    if (!task_on_rq_queued(p)) {
        // A sleeping task before its zero-lag time is still part of running_bw, and that part goes
        // before its share of this_bw.
        if (p->dl.non_contending)
            sub_running_bw(p->dl.task_bw, &rq->dl);
        if (!dl_entity_is_special(&p->dl))
            sub_rq_bw(p->dl.task_bw, &rq->dl);
    }
    // An inactive timer may still be pending. With the flag cleared, its callback subtracts
    // nothing and, if the task is still outside the class, only clears the parameters.
    p->dl.non_contending = 0;
}

static void switched_to_dl(rq *rq, task_struct *p)
{
    // A timer from an earlier stay in the class may still be armed; left alone, it could fire
    // against the new reservation.
    cancel_inactive_timer(p);
    // FIXME: inc_dl_tasks_cs (control groups).
    if (!task_on_rq_queued(p)) {
        // its parameters are set at its next wake-up
        add_rq_bw(p->dl.task_bw, &rq->dl);
        return;
    }
    if (rq->curr != p) {
        if (dl_task(rq->curr))
            check_preempt_curr_dl(rq, p, 0);
        else
            resched_curr(rq);
    }
}

static void prio_changed_dl(rq *rq, task_struct *p, int oldprio)
{
    if (!task_on_rq_queued(p) && rq->curr != p)
        return;
    // If the earliest queued deadline is 200 and this task now has 300, another task should run
    // first.
    if (dl_time_before(rq->dl.earliest_deadline, p->dl.deadline))
        resched_curr(rq);
}

const sched_class dl_sched_class = {
    .enqueue_task = enqueue_task_dl,
    .dequeue_task = dequeue_task_dl,
    .yield_task = yield_task_dl,
    .check_preempt_curr = check_preempt_curr_dl,
    .pick_next_task = pick_next_task_dl,
    .put_prev_task = put_prev_task_dl,
    .set_next_task = set_next_task_dl,
    .select_task_rq = select_task_rq_dl,
    .pick_task = pick_task_dl,
    .migrate_task_rq = migrate_task_rq_dl,
    .set_cpus_allowed = set_cpus_allowed_common,
    .task_tick = task_tick_dl,
    .task_fork = task_fork_dl,
    .switched_from = switched_from_dl,
    .switched_to = switched_to_dl,
    .prio_changed = prio_changed_dl,
    .update_curr = update_curr_dl,
};

void init_dl_rq(dl_rq *dl_rq)
{
    dl_rq->tasks_tree = RB_ROOT_CACHED;
    dl_rq->pushable_tree = RB_ROOT_CACHED;
    dl_rq->dl_nr_running = 0;
    dl_rq->earliest_deadline = 0;
    dl_rq->earliest_pushable_deadline = 0;
    dl_rq->dl_nr_migratory = 0;
    dl_rq->overloaded = 0;
    dl_rq->running_bw = 0;
    dl_rq->this_bw = 0;
    // the ratios of the global real-time limit
    if (sysctl_sched_rt_runtime < 0) {
        dl_rq->inverse_max_bw = 1 << 8;
        dl_rq->spare_bw = BW_UNIT;
    } else {
        u64 period = (u64)sysctl_sched_rt_period * 1000, runtime = (u64)sysctl_sched_rt_runtime * 1000;
        // Period over runtime with 8 fractional bits: 1000000 over 950000 gives 269, a little
        // above the 256 that stands for 1. A runtime of 0 would divide by zero, so it uses 256.
        dl_rq->inverse_max_bw = runtime ? (period << 8) / runtime : 1 << 8;
        dl_rq->spare_bw = to_ratio(period, runtime);
    }
}

void init_sched_dl_class(void) {}
void init_dl_bw_defaults(void) {}
