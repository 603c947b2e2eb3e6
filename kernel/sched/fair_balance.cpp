// Balancing of fair tasks across CPUs: one balancing pass at one
// scheduling domain, and when and where balancing passes run (periodic,
// new-idle and tickless idle balancing). The arithmetic on group
// statistics lives in fair_lb.cpp, wake-up placement in fair_wake.cpp.
#include "fair_domains.h"
#include <ovrel/bug.h>
#include <ovrel/interrupt.h>
#include <ovrel/jiffies.h>
#include <ovrel/kthread.h>
#include <ovrel/preempt.h>
#include <ovrel/random.h>
#include <ovrel/rcupdate.h>
#include <ovrel/sched/clock.h>
#include <ovrel/sched/loadavg.h>
#include <ovrel/stop_machine.h>

// ---- tunables and shared state ------------------------------------------------------

unsigned int sysctl_sched_nr_migrate = 32;     // most tasks examined per balance
// ns a task stays cache hot after it ran; 0: never hot, all ones (-1): always hot
unsigned int sysctl_sched_migration_cost = 500000U;
// Caps both the time between two passes at a domain and the lifetime of cached group capacities.
// The initial value holds until update_max_interval recomputes it.
static unsigned long max_balance_interval = 25; // jiffies

// Grows with the machine, since a pass over more CPUs costs more: 4 online CPUs give 250 * 4 / 10
// = 100 jiffies, 400 ms at 4 ms a jiffy.
void update_max_interval(void) { max_balance_interval = 250UL * num_online_cpus() / 10; }

// Scratch mask of candidate CPUs for load_balance. It belongs to the CPU that executes the pass,
// which in tickless balancing is not the CPU being balanced for, so a pass must stay on one CPU
// and must not nest.
static DEFINE_PER_CPU(cpumask, load_balance_mask);
// The stopper work of the active push away from each CPU.
static DEFINE_PER_CPU(cpu_stop_work, active_balance_work);
int active_load_balance_cpu_stop(void *data);

// ---- capacities -------------------------------------------------------------------

static unsigned long scale_rt_capacity(int cpu)
{
    // What real-time, deadline and thermal pressure leave for fair tasks: an original capacity of
    // 1024 with averages of 200, 100 and 50 leaves 674.
    rq *rq = cpu_rq(cpu);
    unsigned long max = capacity_orig_of(cpu);
    unsigned long used = READ_ONCE(rq->avg_rt.util_avg) + READ_ONCE(rq->avg_dl.util_avg) +
                         READ_ONCE(rq->avg_thermal.load_avg);
    // The averages can add up to more than max, and the unsigned subtraction below would then wrap
    // to a huge capacity. The floor is 1 because group capacities built from this value serve as
    // divisors.
    if (used >= max)
        return 1;
    return max - used;
}

// Bottom case of update_group_capacity. In a domain without a child the first group stands for
// this one CPU, so its sum, minimum and maximum are all the same number.
static void update_cpu_capacity(sched_domain *sd, int cpu)
{
    rq *rq = cpu_rq(cpu);
    unsigned long capacity = scale_rt_capacity(cpu);
    rq->maximum_capacity = capacity_orig_of(cpu);
    if (!capacity)
        capacity = 1;
    rq->cpu_capacity = capacity;
    sched_group *sdg = sd->groups;
    sdg->sgc->capacity = capacity;
    sdg->sgc->min_capacity = capacity;
    sdg->sgc->max_capacity = capacity;
}

// Jiffies to wait between passes at sd, from 1 to max_balance_interval. With interval_ms 8 and
// busy_factor 16, an idle CPU waits (8 + 3) / 4 = 2 jiffies; a busy one gets 128 ms, so 32, then
// 31, which the initial cap cuts to 25.
static unsigned long get_sd_balance_interval(sched_domain *sd, int cpu_busy)
{
    unsigned long interval = sd->interval_ms;
    if (cpu_busy)
        interval *= sd->busy_factor;
    interval = (interval + 3) / 4; // ms to jiffies at 4 ms a jiffy, rounding up
    // One jiffy less keeps the busy intervals of nested domains from being exact multiples of each
    // other, so their passes fall due together less often.
    if (cpu_busy && interval)
        interval -= 1;
    if (interval < 1)
        interval = 1;
    if (interval > max_balance_interval)
        interval = max_balance_interval;
    return interval;
}

// Refreshes the capacity of the group of sd that holds cpu. Above the bottom it sums what the
// child level has stored, so lower domains have to be refreshed first for the result to be
// current; balancing walks the domains upwards, which gives that order.
void update_group_capacity(sched_domain *sd, int cpu)
{
    sched_domain *child = sd->child;
    sched_group *group, *sdg = sd->groups;
    unsigned long interval = (sd->interval_ms + 3) / 4;
    if (interval < 1)
        interval = 1;
    if (interval > max_balance_interval)
        interval = max_balance_interval;
    // New-idle passes leave the cached capacity alone until this time has come (see
    // update_sd_lb_stats).
    sdg->sgc->next_update = jiffies + interval;

    if (!child) {
        update_cpu_capacity(sd, cpu);
        return;
    }
    unsigned long capacity = 0, min_capacity = ULONG_MAX, max_capacity = 0;
    // Groups of an overlapping child may share CPUs or reach outside this group, so adding them up
    // could count a CPU twice. The CPUs of the span are added one by one instead.
    if (child->flags & SD_OVERLAP) {
        int i;
        for_each_cpu(i, sched_group_span(sdg)) {
            unsigned long c = capacity_of(i);
            capacity += c;
            if (c < min_capacity)
                min_capacity = c;
            if (c > max_capacity)
                max_capacity = c;
        }
    } else {
        // The child's groups form a ring that together covers this group, so one trip round it
        // gives the sum and the extremes.
        group = child->groups;
        do {
            sched_group_capacity *sgc = group->sgc;
            capacity += sgc->capacity;
            if (sgc->min_capacity < min_capacity)
                min_capacity = sgc->min_capacity;
            if (sgc->max_capacity > max_capacity)
                max_capacity = sgc->max_capacity;
            group = group->next;
        } while (group != child->groups);
    }
    sdg->sgc->capacity = capacity;
    sdg->sgc->min_capacity = min_capacity;
    sdg->sgc->max_capacity = max_capacity;
}

// ---- the balancing pass -------------------------------------------------------------

// The fair tasks of a run queue from the tail (the least recently queued).
#define list_for_each_entry_reverse_fair(pos, head)                                        \
    for (pos = list_last_entry(head, task_struct, se.group_link); &pos->se.group_link != (head); \
         pos = list_entry(pos->se.group_link.prev, task_struct, se.group_link))

// Set before the source is scanned and cleared by the first task that may run on the destination.
// Still set afterwards, it means affinity alone stopped the pass, and load_balance tries another
// source.
#define LBF_ALL_PINNED 0x01
// The scan stopped to let the source lock go and will resume; it is not a result.
#define LBF_NEED_BREAK 0x02
// A task barred from the destination may run on another CPU of its group, stored in new_dst_cpu.
#define LBF_DST_PINNED 0x04
#define LBF_SOME_PINNED 0x08
// The move is made by the source's stopper, which overrides cache warmth and does not look for
// another destination.
#define LBF_ACTIVE_LB 0x10

// State of one pass, handed from the choice of a source to detach_tasks and attach_tasks. The
// source fields are valid once a busiest queue has been found, and the destination can change
// during the pass.
struct balance_env {
    sched_domain *sd;
    rq *src_rq;
    int src_cpu;
    int dst_cpu;
    rq *dst_rq;
    // CPUs of the destination's own group, among which a replacement destination is sought.
    const cpumask *dst_grpmask;
    int new_dst_cpu;
    lb_idle_kind idle;
    // What is still to be moved, in the unit that type selects: load, utilization, a number of
    // tasks, or for a misfit just a non-zero wish. Detaching counts it down, and it may go below
    // zero.
    long imbalance;
    // CPUs still in play. Pinned sources and used-up destinations are removed, which is what
    // bounds the retries. Null during an active push.
    cpumask *cpus;
    unsigned int flags;
    unsigned int loop;
    unsigned int loop_break;
    unsigned int loop_max;
    migration_type type;
    // Detached tasks in transit. They are on no run queue's list, so whatever lands here must be
    // attached before the pass ends.
    list_head tasks;
};

static inline bool capacity_reduced_at(int cpu, sched_domain *sd)
{
    return capacity_reduced(capacity_of(cpu), capacity_orig_of(cpu), sd->imbalance_pct);
}

// Whether p is likely to still have its cache warm on the source.
static int task_hot(task_struct *p, balance_env *env)
{
    if (p->sched_class != &fair_sched_class)
        return 0;
    if (task_has_idle_policy(p))
        return 0;
    // CPUs that share a core's capacity also share its caches, so a move between them loses no
    // warmth.
    if (env->sd->flags & SD_SHARE_CPUCAPACITY)
        return 0;
    // A buddy is what the source is likely to pick next. It counts as hot if the destination has
    // something else to run.
    if (sched_feat(CACHE_HOT_BUDDY) && env->dst_rq->nr_running &&
        (&p->se == env->src_rq->cfs.next_buddy || &p->se == env->src_rq->cfs.last_buddy))
        return 1;
    if (sysctl_sched_migration_cost == ~0U)
        return 1;
    if (sysctl_sched_migration_cost == 0)
        return 0;
    // Time since the task last ran, on the source's clock, which the caller has updated under the
    // source lock. With the default cost, a task that ran 0.3 ms ago is hot and one that ran 0.6
    // ms ago is not.
    s64 delta = (s64)(rq_clock_task(env->src_rq) - p->se.exec_start);
    return delta < (s64)sysctl_sched_migration_cost;
}

// Called with the source lock held. The order of the tests matters: affinity comes first so that
// the pinned flags describe what was seen, then the running task is excluded, and cache warmth
// decides last because repeated failures may override it.
static bool can_migrate_task(task_struct *p, balance_env *env)
{
    // FIXME: throttled group queues (bandwidth control) also keep a task.
    if (kthread_is_per_cpu(p))
        return false;
    if (!task_allows(p, env->dst_cpu)) {
        env->flags |= LBF_SOME_PINNED;
        // New-idle passes want work for this very CPU, one replacement is enough for a scan, and
        // an active push has a fixed target and a null cpus mask, so none of them may enter the
        // search below.
        if (env->idle == LB_NEWIDLE || (env->flags & (LBF_DST_PINNED | LBF_ACTIVE_LB)))
            return false;
        int cpu;
        for_each_cpu(cpu, env->dst_grpmask) {
            if (cpumask_test_cpu(cpu, env->cpus) && task_allows(p, cpu)) {
                env->flags |= LBF_DST_PINNED;
                env->new_dst_cpu = cpu;
                break;
            }
        }
        return false;
    }
    // Cleared before the tests that can still refuse the task: a running or hot task is a passing
    // obstacle, not a reason to give up on this source.
    env->flags &= ~LBF_ALL_PINNED;
    // A running task cannot be taken off its CPU from here. Moving it takes the stopper, see
    // need_active_balance.
    if (task_on_cpu(env->src_rq, p))
        return false;
    if (env->flags & LBF_ACTIVE_LB)
        return true;
    // FIXME: NUMA balancing gives a locality verdict first.
    if (!task_hot(p, env))
        return true;
    // A hot task moves once the domain has failed often enough: with cache_nice_tries 1, two
    // failed passes are needed.
    return env->sd->failed_balances > env->sd->cache_nice_tries;
}

// Afterwards p belongs to the caller until attach_task queues it. The source lock is held and its
// clock already updated, hence DEQUEUE_NOCLOCK; the new CPU is set here because attach_task checks
// it.
static void detach_task(task_struct *p, balance_env *env)
{
    deactivate_task(env->src_rq, p, DEQUEUE_NOCLOCK);
    set_task_cpu(p, (unsigned int)env->dst_cpu);
}

// Moves tasks from the source's list to env->tasks until the imbalance is used up or a limit is
// hit, and returns how many. Needs the source lock. The loop counters live in env, so a scan cut
// short by LBF_NEED_BREAK resumes with its limits intact.
static int detach_tasks(balance_env *env)
{
    list_head *tasks = &env->src_rq->cfs_tasks;
    int detached = 0;
    // The queue was longer when it was chosen without the lock. Nothing is known to be pinned, so
    // the flag must not send load_balance looking for another source.
    if (env->src_rq->nr_running <= 1) {
        env->flags &= ~LBF_ALL_PINNED;
        return 0;
    }
    if (env->imbalance <= 0)
        return 0;
    // Kept tasks go back onto the same list, so an empty list cannot end the walk by itself; total
    // stops it from going round again.
    unsigned int examined = 0, total = env->src_rq->cfs.h_nr_running;
    while (!list_empty(tasks) && examined++ < total) {
        // An idle destination must not take the source's last task, as that would merely swap
        // which CPU is idle.
        if (env->idle != LB_BUSY && env->src_rq->nr_running <= 1)
            break;
        env->loop++;
        if (env->loop > env->loop_max)
            break;
        // After 32 tasks the scan pauses so that the source lock and interrupts are not held up
        // for long. This matters once sysctl_sched_nr_migrate is raised above 32.
        if (env->loop > env->loop_break) {
            env->loop_break += 32;
            env->flags |= LBF_NEED_BREAK;
            break;
        }
        task_struct *p = list_last_entry(tasks, task_struct, se.group_link);
        if (!can_migrate_task(p, env))
            goto next;
        switch (env->type) {
        case move_load: {
            // A weightless task counts as 1, otherwise the imbalance would never shrink and the
            // loop could strip the queue.
            unsigned long load = task_h_load(p);
            if (!load)
                load = 1;
            if (sched_feat(LB_MIN) && load < 16 && !env->sd->failed_balances)
                goto next;
            // Failed passes loosen the size limit, each halving the apparent load; the cap of 63
            // keeps the shift defined. With load 1024 and imbalance 200 the task is refused at
            // first, but after three failures 1024 >> 3 = 128 passes. The full 1024 is then
            // subtracted, which ends the scan.
            unsigned int shift = env->sd->failed_balances < 63 ? env->sd->failed_balances : 63;
            if ((long)(load >> shift) > env->imbalance)
                goto next;
            env->imbalance -= (long)load;
            break;
        }
        case move_util: {
            unsigned long util = task_util_est(p);
            unsigned int shift = env->sd->failed_balances < 63 ? env->sd->failed_balances : 63;
            if ((long)(util >> shift) > env->imbalance)
                goto next;
            env->imbalance -= (long)util;
            break;
        }
        case move_tasks:
            env->imbalance--;
            break;
        case move_misfit:
            // A task that fits its CPU gains nothing from a larger one. The first that does not
            // fit ends the scan, since one misfit is the whole aim.
            if (task_fits_cpu(p, env->src_cpu))
                goto next;
            env->imbalance = 0;
            break;
        }
        detach_task(p, env);
        list_add(&p->se.group_link, &env->tasks);
        detached++;
        if (env->imbalance <= 0)
            break;
        continue;
next:
        // Examined and kept: to the head, so the walk from the tail moves on.
        list_move(&p->se.group_link, tasks);
    }
    return detached;
}

// Second half of a move: rq's lock is held, its clock is current, and detach_task has already
// pointed p at this CPU.
static void attach_task(rq *rq, task_struct *p)
{
    WARN_ON_ONCE((int)task_rq(p)->cpu != rq->cpu);
    activate_task(rq, p, ENQUEUE_NOCLOCK);
    check_preempt_curr(rq, p, 0);
}

// Queues everything detach_tasks collected, under a single hold of the destination lock. That lock
// is taken without touching interrupts, so the caller must have them off. The source lock is
// already released, so the two are never held together here.
static void attach_tasks(balance_env *env)
{
    rq_flags rf;
    rq_lock(env->dst_rq, &rf);
    update_rq_clock(env->dst_rq);
    while (!list_empty(&env->tasks)) {
        task_struct *p = list_first_entry(&env->tasks, task_struct, se.group_link);
        list_del_init(&p->se.group_link);
        attach_task(env->dst_rq, p);
    }
    rq_unlock(env->dst_rq, &rf);
}

// Sums up one group over the CPUs still in env->cpus and classifies it. Run queues are read
// without their locks, so the numbers are a snapshot that detach_tasks must cope with. Overload is
// only ever raised here, which lets the caller collect it over all groups.
static void update_sg_lb_stats(balance_env *env, sd_lb_stats *sds, sched_group *group, sg_lb_stats *sgs,
                               bool local, bool *overload)
{
    *sgs = sg_lb_stats{};
    int i;
    for_each_cpu(i, sched_group_span(group)) {
        if (!cpumask_test_cpu(i, env->cpus))
            continue;
        rq *rq = cpu_rq(i);
        sgs->group_load += cpu_load(rq);
        sgs->group_util += cpu_util_cfs(i);
        sgs->group_runnable += cpu_runnable(rq);
        sgs->sum_h_nr_running += rq->cfs.h_nr_running;
        unsigned int nr = rq->nr_running;
        sgs->sum_nr_running += nr;
        if (nr > 1)
            *overload = true;
        // The cheap test of the count comes first. A CPU without tasks has no misfit to report, so
        // the rest is skipped.
        if (!nr && idle_cpu(i)) {
            sgs->idle_cpus++;
            continue;
        }
        // Misfits are things to pull, and nothing is pulled from the destination's own group.
        if (local)
            continue;
        if (env->sd->flags & SD_ASYM_CPUCAPACITY) {
            // The group reports its largest misfit. It also marks the root domain overloaded,
            // because a lone task on too small a CPU is worth a new-idle pass even if no queue
            // holds two.
            if (sgs->group_misfit_task_load < rq->misfit_task_load) {
                sgs->group_misfit_task_load = rq->misfit_task_load;
                *overload = true;
            }
        } else if (env->idle != LB_BUSY && rq->cfs.h_nr_running == 1 && capacity_reduced_at(i, env->sd) &&
                   sgs->group_misfit_task_load < cpu_load(rq)) {
            // Without asymmetric capacities, a lone task whose CPU has lost much capacity to other
            // work is reported the same way, provided the destination is idle.
            sgs->group_misfit_task_load = cpu_load(rq);
        }
    }
    sgs->group_capacity = group->sgc->capacity;
    sgs->group_weight = group->group_weight;
    sgs->min_capacity = group->sgc->min_capacity;
    sgs->max_capacity = group->sgc->max_capacity;
    sgs->asym_prefer_prio = arch_asym_cpu_priority(group->asym_prefer_cpu);
    // Asymmetric packing without SMT: the destination ranks above the
    // group's preferred CPU.
    if (!local && (env->sd->flags & SD_ASYM_PACKING) && env->idle != LB_BUSY && sgs->sum_h_nr_running &&
        sched_asym_prefer(env->dst_cpu, group->asym_prefer_cpu))
        sgs->group_asym_packing = true;
    // Has to come after all the sums, capacities and the packing flag, which it reads. The group's
    // imbalance mark is left by a lower domain that affinity kept from balancing.
    sgs->group_type = group_classify(env->sd->imbalance_pct, sgs, group->sgc->imbalance != 0);
    // Load per capacity, so that unequal groups compare: a load of 3000 on capacity 2048 gives
    // 3000 * 1024 / 2048 = 1500.
    if (sgs->group_type == class_overload)
        sgs->avg_load = sgs->group_capacity ? sgs->group_load * SCHED_CAPACITY_SCALE / sgs->group_capacity : 0;
    (void)sds;
}

// Decides whether this group replaces the busiest found so far. It reads local_stat, which is
// filled by then because the ring starts at the destination's group.
static bool update_sd_pick_busiest(balance_env *env, sd_lb_stats *sds, sched_group *sg, sg_lb_stats *sgs)
{
    if (!sgs->sum_h_nr_running)
        return false;
    // On asymmetric machines a misfit is worth pulling only if the destination is clearly larger
    // than the group's largest CPU and the local group has room. A group that is not overcommitted
    // is left alone when even its smallest CPU beats the destination, as its tasks would run
    // slower here.
    if ((env->sd->flags & SD_ASYM_CPUCAPACITY)) {
        if (sgs->group_type == class_misfit &&
            (!capacity_greater(capacity_of(env->dst_cpu), sg->sgc->max_capacity) ||
             sds->local_stat.group_type != class_spare))
            return false;
        if (sgs->group_type <= class_busy && capacity_greater(sg->sgc->min_capacity, capacity_of(env->dst_cpu)))
            return false;
    }
    return pick_busiest_by_class(sds, sgs);
}

// Passes the utilization just summed on to wake-up placement as a limit on its idle search. It
// applies to the domain that spans exactly the shared cache, because sum_util then covers the CPUs
// that search visits.
static void update_idle_scan_budget(balance_env *env, sd_lb_stats *sds, unsigned long sum_util)
{
    sched_domain *sd = env->sd;
    sched_domain *llc = llc_domain(env->dst_cpu);
    if (!sched_feat(SIS_UTIL) || env->idle == LB_NEWIDLE || !llc || llc->span_weight != sd->span_weight ||
        !sd->shared)
        return;
    int budget = (int)idle_scan_budget_for(sum_util, sd->span_weight, sd->imbalance_pct);
    // Writing only on change keeps the shared cache line from bouncing between CPUs.
    if (READ_ONCE(sd->shared->idle_scan_budget) != budget)
        WRITE_ONCE(sd->shared->idle_scan_budget, budget);
    (void)sds;
}

// Walks the ring of groups once, filling sds with the local and the busiest group's statistics and
// the domain totals. Returns the busiest group, or null if none has anything worth pulling.
static sched_group *update_sd_lb_stats(balance_env *env, sd_lb_stats *sds)
{
    sched_group *sg = env->sd->groups, *busiest = nullptr;
    bool overload = false;
    unsigned long sum_util = 0;
    do {
        bool local = cpumask_test_cpu(env->dst_cpu, sched_group_span(sg));
        sg_lb_stats tmp, *sgs = local ? &sds->local_stat : &tmp;
        // Periodic passes refresh the local capacity every time. New-idle passes must be quick and
        // do so only when it has expired. It happens before the statistics are taken, which use
        // the capacity.
        if (local && (env->idle != LB_NEWIDLE || time_after_eq(jiffies, sg->sgc->next_update)))
            update_group_capacity(env->sd, env->dst_cpu);
        update_sg_lb_stats(env, sds, sg, sgs, local, &overload);
        if (!local && update_sd_pick_busiest(env, sds, sg, sgs)) {
            sds->has_busiest = true;
            sds->busiest_stat = *sgs;
            busiest = sg;
        }
        sds->total_load += sgs->group_load;
        sds->total_capacity += sgs->group_capacity;
        sum_util += sgs->group_util;
        sg = sg->next;
    } while (sg != env->sd->groups);

    sds->prefer_sibling = env->sd->child && (env->sd->child->flags & SD_PREFER_SIBLING);
    // Only the top domain sees the whole root domain, so only there may the verdict be published.
    // sched_balance_newidle gives up early while it is false.
    if (!env->sd->parent)
        WRITE_ONCE(env->dst_rq->rd->overload, overload);
    update_idle_scan_budget(env, sds, sum_util);
    return busiest;
}

// Picks the queue in the group to pull from, by the measure that suits env->type. Returns null if
// none qualifies, for instance if each has one task that is better left where it is.
static rq *find_busiest_queue(balance_env *env, sched_group *group)
{
    rq *busiest = nullptr;
    unsigned long busiest_load = 0, busiest_capacity = 1, busiest_util = 0;
    unsigned int busiest_nr = 0;
    int i;
    for_each_cpu(i, sched_group_span(group)) {
        if (!cpumask_test_cpu(i, env->cpus))
            continue;
        rq *rq = cpu_rq(i);
        unsigned int nr = rq->cfs.h_nr_running;
        if (!nr)
            continue;
        unsigned long capacity = capacity_of(i);
        // A lone task is not moved to a CPU that is no larger, nor, below, away from one that
        // packing prefers.
        if ((env->sd->flags & SD_ASYM_CPUCAPACITY) && nr == 1 &&
            !capacity_greater(capacity_of(env->dst_cpu), capacity))
            continue;
        if ((env->sd->flags & SD_ASYM_PACKING) && nr == 1 && sched_asym_prefer(i, env->dst_cpu))
            continue;
        switch (env->type) {
        case move_load: {
            unsigned long load = cpu_load(rq);
            // A lone task heavier than the imbalance would only carry the problem along, unless
            // its CPU has lost much of its capacity.
            if (nr == 1 && (long)load > env->imbalance && !capacity_reduced_at(i, env->sd))
                break;
            // Compares load / capacity by cross-multiplying, without division. Load 600 on
            // capacity 512 beats 800 on 1024, since 600 * 1024 = 614400 exceeds 800 * 512 =
            // 409600.
            if (load * busiest_capacity > busiest_load * capacity) {
                busiest_load = load;
                busiest_capacity = capacity;
                busiest = rq;
            }
            break;
        }
        case move_util: {
            // Moving the only task would move the whole utilization and relieve nobody.
            if (nr <= 1)
                break;
            unsigned long util = cpu_util_cfs(i);
            if (busiest_util < util) {
                busiest_util = util;
                busiest = rq;
            }
            break;
        }
        case move_tasks:
            if (busiest_nr < nr) {
                busiest_nr = nr;
                busiest = rq;
            }
            break;
        case move_misfit:
            if (rq->misfit_task_load > busiest_load) {
                busiest_load = rq->misfit_task_load;
                busiest = rq;
            }
            break;
        }
    }
    return busiest;
}

// Whether to have the source's stopper push its running task, for cases detach_tasks cannot solve
// because that task is the one to move. Asked after a pass that moved nothing.
static bool need_active_balance(balance_env *env)
{
    sched_domain *sd = env->sd;
    if (env->idle != LB_BUSY && (sd->flags & SD_ASYM_PACKING) && sched_asym_prefer(env->dst_cpu, env->src_cpu))
        return true;
    // Two failures beyond the point where can_migrate_task stops respecting cache warmth, so the
    // gentler way has had its chance.
    if (env->type == move_tasks && sd->failed_balances > sd->cache_nice_tries + 2)
        return true;
    // The lone task must gain clearly from the move. With imbalance_pct 117, capacity 600 against
    // 1024 passes (70200 < 102400), while 900 does not (105300).
    if (env->idle != LB_BUSY && env->src_rq->cfs.h_nr_running == 1 && capacity_reduced_at(env->src_cpu, sd) &&
        capacity_of(env->src_cpu) * sd->imbalance_pct < capacity_of(env->dst_cpu) * 100)
        return true;
    return env->type == move_misfit;
}

// Whether this CPU is the one to balance the domain.
static bool should_we_balance(balance_env *env)
{
    // New-idle balancing serves this CPU alone, so no CPU is elected. It stops being needed once a
    // task is queued or a wake-up is on its way.
    if (env->idle == LB_NEWIDLE) {
        if (env->dst_rq->nr_running > 0 || env->dst_rq->ttwu_pending)
            return false;
        return true;
    }
    sched_group *sg = env->sd->groups;
    int cpu;
    // For periodic passes one CPU acts for the whole group: the first idle one in the balance
    // mask, or the group's designated CPU if none is idle. The others stop here, which avoids
    // several CPUs pulling for the same group at once.
    for_each_cpu(cpu, &sg->sgc->balance_mask) {
        if (!cpumask_test_cpu(cpu, env->cpus) || !idle_cpu(cpu))
            continue;
        return cpu == env->dst_cpu;
    }
    return group_balance_cpu(sg) == env->dst_cpu;
}

// Tells the next level up that affinity kept this domain from balancing, so that its
// group_classify can treat the group as imbalanced even if its averages look fine. The top domain
// has nobody to tell.
static void set_parent_pinned(sched_domain *sd, int value)
{
    if (sd->parent)
        WRITE_ONCE(sd->parent->groups->sgc->imbalance, value);
}

// One pass at sd on behalf of this_cpu, which may be another CPU than the one executing. Returns
// the number of tasks moved; a push merely handed to a stopper counts as 0. Clears
// *continue_balancing if another CPU is in charge, which lets the caller leave out the wider
// domains.
int load_balance(int this_cpu, rq *this_rq, sched_domain *sd, lb_idle_kind idle, int *continue_balancing)
{
    cpumask *cpus = this_cpu_ptr(&load_balance_mask);
    balance_env env = {
        .sd = sd,
        .src_rq = nullptr,
        .src_cpu = -1,
        .dst_cpu = this_cpu,
        .dst_rq = this_rq,
        .dst_grpmask = sched_group_span(sd->groups),
        .new_dst_cpu = -1,
        .idle = idle,
        .imbalance = 0,
        .cpus = cpus,
        .flags = 0,
        .loop = 0,
        .loop_break = 32,
        .loop_max = 0,
        .type = move_load,
        .tasks = LIST_HEAD_INIT(env.tasks),
    };
    int ld_moved = 0, cur_ld_moved;
    bool active_started = false;
    // Rebuilt for each call, as the retries below remove CPUs from it.
    cpumask_and(cpus, sched_domain_span(sd), cpu_active_mask);

redo:
    if (!should_we_balance(&env)) {
        *continue_balancing = 0;
        goto out_balanced;
    }
    {
        sd_lb_stats sds{};
        sched_group *group = update_sd_lb_stats(&env, &sds);
        lb_arith_env ae = {.idle = idle, .sd_flags = (unsigned int)sd->flags, .imbalance_pct = sd->imbalance_pct,
                           .numa_imbalance_allowance = sd->numa_imbalance_allowance, .type = move_load,
                           .imbalance = 0};
        if (!group || !busiest_group_decision(&ae, &sds))
            goto out_balanced;
        env.imbalance = ae.imbalance;
        env.type = ae.type;
        rq *busiest = find_busiest_queue(&env, group);
        if (!busiest)
            goto out_balanced;
        WARN_ON_ONCE(busiest == env.dst_rq);
        env.src_cpu = busiest->cpu;
        env.src_rq = busiest;
    }
    // Assumed until a task proves otherwise. It is set even if the source has a single task and is
    // not scanned, in which case the push below clears it.
    env.flags |= LBF_ALL_PINNED;
    if (env.src_rq->nr_running > 1) {
        env.loop_max = env.src_rq->nr_running < sysctl_sched_nr_migrate ? env.src_rq->nr_running
                                                                       : sysctl_sched_nr_migrate;
more_balance: {
        rq_flags rf;
        // Interrupts stay off from here until local_irq_restore, across both the source and the
        // destination lock. rq_unlock therefore does not restore them, and the saved state is used
        // at the end.
        rq_lock_irqsave(env.src_rq, &rf);
        update_rq_clock(env.src_rq);
        cur_ld_moved = detach_tasks(&env);
        rq_unlock(env.src_rq, &rf);
        if (cur_ld_moved) {
            attach_tasks(&env);
            ld_moved += cur_ld_moved;
        }
        local_irq_restore(rf.flags);
    }
        if (env.flags & LBF_NEED_BREAK) {
            env.flags &= ~LBF_NEED_BREAK;
            goto more_balance;
        }
        // Imbalance is left, and some task could run only on a sibling of the destination. The
        // scan starts afresh for that sibling. The old destination leaves the mask and cannot be
        // chosen again, so this ends after at most one round per CPU of the group.
        if ((env.flags & LBF_DST_PINNED) && env.imbalance > 0) {
            cpumask_clear_cpu(env.dst_cpu, env.cpus);
            env.dst_rq = cpu_rq(env.new_dst_cpu);
            env.dst_cpu = env.new_dst_cpu;
            env.flags &= ~LBF_DST_PINNED;
            env.loop = 0;
            env.loop_break = 32;
            goto more_balance;
        }
        // Affinity left part of the imbalance standing, so the parent domain gets a chance to
        // solve it with other CPUs.
        if ((env.flags & LBF_SOME_PINNED) && env.imbalance > 0)
            set_parent_pinned(sd, 1);
        if (env.flags & LBF_ALL_PINNED) {
            // This source has nothing that may move. Without it the pass looks for another, as
            // long as a candidate remains outside the destination's own group.
            cpumask_clear_cpu(env.src_cpu, cpus);
            if (!cpumask_subset_of(cpus, env.dst_grpmask)) {
                env.loop = 0;
                env.loop_break = 32;
                env.flags = 0;
                goto redo;
            }
            goto out_all_pinned;
        }
    }

    if (!ld_moved) {
        // New-idle passes are frequent and expected to come up empty. Counting them would soon
        // wear down the protection of cache-hot tasks and trigger pushes.
        if (idle != LB_NEWIDLE)
            sd->failed_balances++;
        if (need_active_balance(&env)) {
            rq_flags rf;
            rq_lock_irqsave(env.src_rq, &rf);
            // The stopper can push only what may run on this_cpu. The running task is checked
            // under the source lock, which keeps it from changing meanwhile.
            if (!task_allows(env.src_rq->curr, this_cpu)) {
                rq_unlock_irqrestore(env.src_rq, &rf);
                goto out_one_pinned;
            }
            env.flags &= ~LBF_ALL_PINNED;
            // Both fields are set under the source lock; active_load_balance_cpu_stop clears the
            // flag again. If it is already set, another CPU's push is under way and push_cpu must
            // not be overwritten.
            if (!env.src_rq->active_balance) {
                env.src_rq->active_balance = 1;
                env.src_rq->push_cpu = this_cpu;
                active_started = true;
            }
            rq_unlock_irqrestore(env.src_rq, &rf);
            if (active_started) {
                int src = cpu_of(env.src_rq);
                // the source's running task is pushed by its own stopper;
                // one push at a time per source (active_balance guards the buffer)
                if (!stop_one_cpu_nowait((unsigned int)src, active_load_balance_cpu_stop, env.src_rq,
                                         &per_cpu(active_balance_work, src))) {
                    // The stopper did not take the work, so nobody else will clear the flag. Left
                    // set, it would block pushes from this source for good.
                    rq_lock_irqsave(env.src_rq, &rf);
                    env.src_rq->active_balance = 0;
                    rq_unlock_irqrestore(env.src_rq, &rf);
                    active_started = false;
                }
            }
        }
    } else {
        sd->failed_balances = 0;
    }
    if (!active_started || !need_active_balance(&env))
        sd->interval_ms = (unsigned int)sd->min_interval;
    return ld_moved;

out_balanced:
    if (!(env.flags & LBF_ALL_PINNED))
        set_parent_pinned(sd, 0);
out_all_pinned:
    sd->failed_balances = 0;
out_one_pinned:
    ld_moved = 0;
    // Nothing to gain here, so the domain is looked at less often: 8, 16, 32 ms and so on up to
    // max_interval, or up to 512 if everything was pinned. A new-idle pass says nothing about the
    // periodic rate and leaves it alone.
    if (env.idle != LB_NEWIDLE &&
        (((env.flags & LBF_ALL_PINNED) && sd->interval_ms < 512) || sd->interval_ms < sd->max_interval))
        sd->interval_ms *= 2;
    return ld_moved;
}

// Runs in the source CPU's stopper, so the task that was running there has been preempted and can
// now be detached. It moves at most one task to push_cpu, and it clears active_balance on every
// path.
int active_load_balance_cpu_stop(void *data)
{
    rq *busiest = (rq *)data;
    int busiest_cpu = cpu_of(busiest);
    int target_cpu = busiest->push_cpu;
    rq *target = cpu_rq(target_cpu);
    task_struct *p = nullptr;
    rq_flags rf;
    rq_lock_irq(busiest, &rf);
    // Time has passed since the request: either CPU may have gone offline, or the tasks may have
    // left. All of it is checked again under the lock.
    if (!cpumask_test_cpu(busiest_cpu, cpu_active_mask) || !cpumask_test_cpu(target_cpu, cpu_active_mask) ||
        busiest_cpu != smp_processor_id() || !busiest->active_balance || busiest->nr_running <= 1)
        goto out_unlock;
    WARN_ON_ONCE(busiest == target);
    {
        rcu_read_lock();
        sched_domain *sd;
        // The smallest domain of the target that also holds the source; its flags and counters
        // apply to this move.
        for_each_domain(target_cpu, sd) {
            if (cpumask_test_cpu(busiest_cpu, sched_domain_span(sd)))
                break;
        }
        if (sd) {
            // A null cpus mask is fine here because LBF_ACTIVE_LB makes can_migrate_task return
            // before it would use one.
            balance_env env = {.sd = sd, .src_rq = busiest, .src_cpu = busiest_cpu, .dst_cpu = target_cpu,
                               .dst_rq = target, .dst_grpmask = sched_group_span(sd->groups),
                               .new_dst_cpu = -1, .idle = LB_IDLE, .imbalance = 0, .cpus = nullptr,
                               .flags = LBF_ACTIVE_LB, .loop = 0, .loop_break = 32, .loop_max = 0,
                               .type = move_load, .tasks = LIST_HEAD_INIT(env.tasks)};
            update_rq_clock(busiest);
            task_struct *pos;
            list_for_each_entry_reverse_fair(pos, &busiest->cfs_tasks)
            {
                if (can_migrate_task(pos, &env)) {
                    detach_task(pos, &env);
                    p = pos;
                    break;
                }
            }
            if (p)
                sd->failed_balances = 0;
        }
        rcu_read_unlock();
    }
out_unlock:
    // Cleared under the lock, after push_cpu has been used, so a new request can follow at once.
    busiest->active_balance = 0;
    rq_unlock(busiest, &rf);
    // The target is locked after the source has been released. Interrupts remain off from
    // rq_lock_irq above until the task is queued, so it is not left in transit by an interrupt.
    if (p) {
        rq_flags trf;
        rq_lock(target, &trf);
        update_rq_clock(target);
        attach_task(target, p);
        rq_unlock(target, &trf);
    }
    local_irq_enable();
    return 0;
}

// ---- when balancing runs -----------------------------------------------------------

#define NOHZ_BALANCE_KICK 0x1
#define NOHZ_BLOCKED_KICK 0x2
#define NOHZ_NEWIDLE_KICK 0x4
#define NOHZ_REFRESH_KICK 0x8
// NOHZ_NEWIDLE_KICK stays out of the mask: a CPU sets it for itself and handles it in
// nohz_run_idle_balance, without an interrupt from another CPU.
#define NOHZ_KICK_MASK (NOHZ_BALANCE_KICK | NOHZ_BLOCKED_KICK | NOHZ_REFRESH_KICK)

// The CPUs in tickless idle and what balancing owes them.
static struct {
    cpumask tickless_cpus;
    // Mirrors the number of CPUs in the mask, so the tick can see at the cost of one read that
    // there is nobody to help.
    atomic_t tickless_count;
    // Some tickless CPU may still hold load that has to decay.
    int blocked_pending;
    // Set when a CPU joins, as its own next_balance may be earlier than next_idle_balance.
    int stamps_stale;
    unsigned long next_idle_balance;
    unsigned long next_blocked_update;
} nohz_state;

// Domains that balance one CPU at a time.
static int balancing_serialised;

static inline bool cpu_is_active(int cpu) { return cpumask_test_cpu(cpu, cpu_active_mask); }

// Decays a domain's largest new-idle cost once a second; answers whether it did.
static bool update_newidle_cost(sched_domain *sd, u64 cost)
{
    // A dearer pass raises the estimate at once, while it sinks only slowly. Calling with cost 0
    // therefore never raises it and just lets it decay.
    if (cost > sd->max_newidle_lb_cost) {
        sd->max_newidle_lb_cost = cost;
        sd->newidle_cost_decay_stamp = jiffies;
    } else if (time_after(jiffies, sd->newidle_cost_decay_stamp + 250)) {
        // About 1.2 percent per step: 1000000 ns becomes 988281.
        sd->max_newidle_lb_cost = sd->max_newidle_lb_cost * 253 / 256;
        sd->newidle_cost_decay_stamp = jiffies;
        return true;
    }
    return false;
}

// Runs the due passes for rq's CPU from the smallest domain upwards and works out when the next
// one is due. Called for the local CPU from the softirq and for other CPUs by
// tickless_idle_balance.
void rebalance_domains(rq *rq, lb_idle_kind idle)
{
    int cpu = rq->cpu;
    // A CPU running nothing but idle-policy tasks is balanced as often as an idle one.
    int busy = idle != LB_IDLE && !sched_idle_cpu(cpu);
    int continue_balancing = 1;
    unsigned long next_balance = jiffies + 15000;
    bool need_decay = false, update_next = false;
    u64 max_cost = 0;

    rcu_read_lock();
    sched_domain *sd;
    for_each_domain(cpu, sd) {
        need_decay = update_newidle_cost(sd, 0);
        max_cost += sd->max_newidle_lb_cost;
        // Another CPU is in charge of the wider domains. The walk goes on only while the new-idle
        // costs are due to decay.
        if (!continue_balancing) {
            if (need_decay)
                continue;
            break;
        }
        unsigned long interval = get_sd_balance_interval(sd, busy);
        bool serialise = sd->flags & SD_SERIALIZE;
        int expected = 0;
        // Never waits: if another CPU holds the flag, the domain is skipped. Its last_balance_time
        // stays as it was, so an overdue domain is due again at the next tick.
        if (serialise && !__atomic_compare_exchange_n(&balancing_serialised, &expected, 1, false,
                                                      __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            goto out;
        if (time_after_eq(jiffies, sd->last_balance_time + interval)) {
            if (load_balance(cpu, rq, sd, idle, &continue_balancing)) {
                // Tasks may have arrived on this CPU, so the wider domains are balanced, and their
                // intervals chosen, by its new state.
                idle = idle_cpu(cpu) ? LB_IDLE : LB_BUSY;
                busy = idle != LB_IDLE && !sched_idle_cpu(cpu);
            }
            sd->last_balance_time = jiffies;
            interval = get_sd_balance_interval(sd, busy);
        }
        if (serialise)
            __atomic_store_n(&balancing_serialised, 0, __ATOMIC_RELEASE);
out:
        if (time_after(next_balance, sd->last_balance_time + interval)) {
            next_balance = sd->last_balance_time + interval;
        }
        update_next = true;
    }
    // The queue's limit follows the decayed sum of its domains, but never below the migration
    // cost.
    if (need_decay)
        rq->max_idle_balance_cost = max_cost > (u64)sysctl_sched_migration_cost ? max_cost
                                                                                : (u64)sysctl_sched_migration_cost;
    rcu_read_unlock();
    // Without a visited domain next_balance is just the far-off default of 15000 jiffies and must
    // not be stored.
    if (update_next)
        rq->next_balance = next_balance;
}

// ---- tickless idle balancing ------------------------------------------------------------

static void set_cpu_sd_state_busy(int cpu)
{
    sched_domain *sd = llc_domain(cpu);
    if (!sd || !sd->tickless_idle)
        return;
    sd->tickless_idle = 0;
    if (sd->shared)
        atomic_inc(&sd->shared->busy_cpu_count);
}

static void set_cpu_sd_state_idle(int cpu)
{
    sched_domain *sd = llc_domain(cpu);
    if (!sd || sd->tickless_idle)
        return;
    sd->tickless_idle = 1;
    if (sd->shared)
        atomic_dec(&sd->shared->busy_cpu_count);
}

// Takes the running CPU out of tickless idle. It is called on every tick through
// nohz_balancer_kick, so the flag test makes the usual case cheap and keeps tickless_count from
// being decremented twice.
void nohz_balance_exit_idle(rq *rq)
{
    WARN_ONCE(rq != this_rq(), "rq != this_rq()");
    if (!rq->tick_stopped_idle)
        return;
    rq->tick_stopped_idle = 0;
    cpumask_clear_cpu(rq->cpu, &nohz_state.tickless_cpus);
    atomic_dec(&nohz_state.tickless_count);
    rcu_read_lock();
    set_cpu_sd_state_busy(rq->cpu);
    rcu_read_unlock();
}

// Registers the running CPU as tickless, so that others balance and decay for it. It may be called
// repeatedly during one idle period; the mask and the counts change on the first call, whereas the
// blocked load is announced each time.
void nohz_balance_enter_idle(int cpu)
{
    rq *rq = cpu_rq(cpu);
    WARN_ONCE(cpu != smp_processor_id(), "cpu != smp_processor_id()");
    if (!cpu_is_active(cpu))
        return;
    // FIXME: with CPU isolation configured, only scheduler housekeeping
    // CPUs join; isolation does not exist yet.
    WRITE_ONCE(rq->blocked_load_pending, 1);
    if (!rq->tick_stopped_idle && rq->sd) {
        rq->tick_stopped_idle = 1;
        cpumask_set_cpu(cpu, &nohz_state.tickless_cpus);
        atomic_inc(&nohz_state.tickless_count);
        smp_mb(); // the mask and count before the stale stamps are seen
        rcu_read_lock();
        set_cpu_sd_state_idle(cpu);
        rcu_read_unlock();
        WRITE_ONCE(nohz_state.stamps_stale, 1);
    }
    WRITE_ONCE(nohz_state.blocked_pending, 1);
}

// Balances and decays on behalf of the tickless idle CPUs; answers whether
// it ran to the end.
static bool tickless_idle_balance(rq *this_rq, unsigned int flags)
{
    int this_cpu = this_rq->cpu;
    unsigned long now = jiffies;
    unsigned long next_balance = now + 15000;
    bool has_blocked = false, update_next = false;

    // Balancing relies on current averages, so a request to balance has to carry another flag such
    // as NOHZ_BLOCKED_KICK.
    WARN_ONCE((flags & NOHZ_KICK_MASK) == NOHZ_BALANCE_KICK, "(flags & NOHZ_KICK_MASK) == NOHZ_BALANCE_KICK");
    // Cleared before the walk, not after it: a CPU that goes idle meanwhile sets it again, and
    // that must not be lost.
    if (flags & NOHZ_BLOCKED_KICK)
        WRITE_ONCE(nohz_state.blocked_pending, 0);
    if (flags & NOHZ_REFRESH_KICK)
        WRITE_ONCE(nohz_state.stamps_stale, 0);
    smp_mb(); // the cleared flags before the mask is read

    unsigned int weight = cpumask_weight(&nohz_state.tickless_cpus);
    unsigned int balance_cpu = (unsigned int)this_cpu;
    // Starts after this CPU and goes round the mask. The count bounds the walk, because this CPU
    // need not be in the mask and the walk might then never come back to it.
    for (unsigned int n = 0; n < weight + 1; n++) {
        balance_cpu = next_cpu_wrap((int)balance_cpu, &nohz_state.tickless_cpus);
        if (balance_cpu >= NR_CPUS || (int)balance_cpu == this_cpu)
            break;
        if (!idle_cpu((int)balance_cpu))
            continue;
        // This CPU got work meanwhile: leave the rest for later.
        if (!idle_cpu(this_cpu) && test_tsk_need_resched(this_rq->curr)) {
            // The request is unfinished, so what was cleared above is put back for a later kick to
            // pick up.
            if (flags & NOHZ_BLOCKED_KICK)
                WRITE_ONCE(nohz_state.blocked_pending, 1);
            if (flags & NOHZ_REFRESH_KICK)
                WRITE_ONCE(nohz_state.stamps_stale, 1);
            return false;
        }
        rq *rq = cpu_rq((int)balance_cpu);
        if ((flags & NOHZ_BLOCKED_KICK) && READ_ONCE(rq->blocked_load_pending) &&
            cpumask_test_cpu((int)balance_cpu, &nohz_state.tickless_cpus)) {
            // Decays once jiffies has passed the CPU's stamp. Otherwise its load counts as still
            // pending, and blocked_pending is raised again at the end.
            if (time_after(jiffies, READ_ONCE(rq->blocked_load_stamp))) {
                update_blocked_averages((int)balance_cpu);
                if (READ_ONCE(rq->blocked_load_pending))
                    has_blocked = true;
            } else {
                has_blocked = true;
            }
        }
        // The clock of an idle tickless CPU has stood still, so it is brought forward under its
        // lock before its domains are balanced.
        if (time_after_eq(jiffies, rq->next_balance)) {
            rq_flags rf;
            rq_lock_irqsave(rq, &rf);
            update_rq_clock(rq);
            rq_unlock_irqrestore(rq, &rf);
            if (flags & NOHZ_BALANCE_KICK)
                rebalance_domains(rq, LB_IDLE);
        }
        if (time_after(next_balance, rq->next_balance))
            next_balance = rq->next_balance;
        update_next = true;
    }
    if (update_next)
        WRITE_ONCE(nohz_state.next_idle_balance, next_balance);
    // Eight jiffies, 32 ms at 4 ms a jiffy, before blocked load is looked at again.
    if (flags & NOHZ_BLOCKED_KICK)
        WRITE_ONCE(nohz_state.next_blocked_update, now + 8);
    if (has_blocked)
        WRITE_ONCE(nohz_state.blocked_pending, 1);
    return true;
}

void nohz_run_idle_balance(int cpu)
{
    rq *rq = cpu_rq(cpu);
    // Fetching and clearing in one step means a flag set concurrently is not lost.
    unsigned int flags = __atomic_fetch_and(&rq->nohz_kick_flags, ~(unsigned int)NOHZ_NEWIDLE_KICK,
                                            __ATOMIC_SEQ_CST);
    // Any other bit set means a kick from another CPU is pending, and its handler will do the
    // work. This path decays load but does not balance.
    if (flags == NOHZ_NEWIDLE_KICK && !test_tsk_need_resched(rq->curr))
        (void)tickless_idle_balance(rq, NOHZ_BLOCKED_KICK);
}

// Asks an idle tickless CPU to balance for the others.
static void kick_tickless_balancer(unsigned int flags)
{
    WRITE_ONCE(nohz_state.next_idle_balance, jiffies + 1);
    int ilb = -1, cpu;
    for_each_cpu(cpu, &nohz_state.tickless_cpus) {
        if (cpu == smp_processor_id())
            continue;
        if (idle_cpu(cpu)) {
            ilb = cpu;
            break;
        }
    }
    if (ilb < 0)
        return;
    // Whoever sets the first bit of the mask owns nohz_csd and sends the call; others just add
    // their flags. nohz_csd_func clears the bits, so the call data is not reused while in flight.
    unsigned int old = __atomic_fetch_or(&cpu_rq(ilb)->nohz_kick_flags, flags, __ATOMIC_SEQ_CST);
    if (old & NOHZ_KICK_MASK)
        return;
    // already pending: that call will see the flags just set
    (void)smp_call_function_single_async(ilb, &cpu_rq(ilb)->nohz_csd);
}

void nohz_csd_func(void *info)
{
    rq *rq = (struct rq *)info;
    // Clears the kick bits and thereby allows the next kick, while NOHZ_NEWIDLE_KICK is left for
    // nohz_run_idle_balance. The flags are then handed to the softirq through nohz_balance_flags.
    unsigned int flags = __atomic_fetch_and(&rq->nohz_kick_flags, ~(unsigned int)NOHZ_KICK_MASK, __ATOMIC_SEQ_CST);
    flags &= NOHZ_KICK_MASK;
    rq->nohz_balance_flags = flags;
    if (flags && !test_tsk_need_resched(rq->curr)) {
        rq->idle_balance = idle_cpu(rq->cpu);
        raise_softirq_irqoff(SCHED_SOFTIRQ);
    }
}

// Called from the tick of a CPU. Decides whether an idle tickless CPU should be woken, and for
// what: cheap tests come first, and the first reason found to balance is enough.
static void nohz_balancer_kick(rq *rq)
{
    int cpu = rq->cpu;
    unsigned int flags = 0;
    unsigned long now = jiffies;
    if (rq->idle_balance)
        return;
    nohz_balance_exit_idle(rq);
    if (likely(!atomic_read(&nohz_state.tickless_count)))
        return;
    if (READ_ONCE(nohz_state.blocked_pending) && time_after(now, READ_ONCE(nohz_state.next_blocked_update)))
        flags = NOHZ_BLOCKED_KICK;
    // Too early to balance, but a decay found due above is still passed on.
    if (time_before(now, READ_ONCE(nohz_state.next_idle_balance)))
        goto out;
    // Two tasks here while others idle is reason enough, with no need to look at domains.
    if (rq->nr_running >= 2) {
        flags = NOHZ_BALANCE_KICK | NOHZ_BLOCKED_KICK;
        goto out;
    }
    rcu_read_lock();
    {
        sched_domain *sd = rcu_dereference(rq->sd);
        if (sd && rq->cfs.h_nr_running && capacity_reduced_at(cpu, sd)) {
            flags = NOHZ_BALANCE_KICK | NOHZ_BLOCKED_KICK;
            goto unlock;
        }
        sd = lowest_flag_domain(cpu, SD_ASYM_PACKING);
        if (sd) {
            int i;
            for_each_cpu(i, &nohz_state.tickless_cpus) {
                // An idle CPU that packing prefers to this one should be running its work.
                if (cpumask_test_cpu(i, sched_domain_span(sd)) && sched_asym_prefer(i, cpu)) {
                    flags = NOHZ_BALANCE_KICK | NOHZ_BLOCKED_KICK;
                    goto unlock;
                }
            }
        }
        sd = lowest_flag_domain(cpu, SD_ASYM_CPUCAPACITY);
        if (sd) {
            // Kicks for a misfit if a larger CPU exists or this one has lost much of its capacity.
            if (rq->misfit_task_load &&
                (rq->maximum_capacity < rq->rd->max_cpu_capacity || capacity_reduced_at(cpu, sd)))
                flags = NOHZ_BALANCE_KICK | NOHZ_BLOCKED_KICK;
            // On such machines fitting tasks to capacity comes before spreading them over the
            // cache, so the test of busy CPUs below is skipped.
            goto unlock;
        }
        sd = llc_domain(cpu);
        // With more than one busy CPU sharing the cache, moving work to an idle one may relieve
        // it.
        if (sd && sd->shared && atomic_read(&sd->shared->busy_cpu_count) > 1)
            flags = NOHZ_BALANCE_KICK | NOHZ_BLOCKED_KICK;
    }
unlock:
    rcu_read_unlock();
out:
    if (READ_ONCE(nohz_state.stamps_stale))
        flags |= NOHZ_REFRESH_KICK;
    if (flags)
        kick_tickless_balancer(flags);
}

void trigger_load_balance(rq *rq)
{
    // A CPU without domains has nobody to balance with, and one that is going offline must not
    // pull tasks.
    if (!rq->sd || !cpu_is_active(rq->cpu))
        return;
    if (time_after_eq(jiffies, rq->next_balance))
        raise_softirq(SCHED_SOFTIRQ);
    nohz_balancer_kick(rq);
}

static void run_rebalance_domains(softirq_action *h)
{
    (void)h;
    rq *this_rq = this_rq();
    lb_idle_kind idle = this_rq->idle_balance ? LB_IDLE : LB_BUSY;
    unsigned int flags = this_rq->nohz_balance_flags;
    // Cleared even if the CPU has become busy since the kick; it then carries on with its own
    // periodic balancing instead.
    if (flags) {
        this_rq->nohz_balance_flags = 0;
        if (idle == LB_IDLE) {
            (void)tickless_idle_balance(this_rq, flags);
            return;
        }
    }
    update_blocked_averages(this_rq->cpu);
    rebalance_domains(this_rq, idle);
}

// ---- new-idle balancing ------------------------------------------------------------

static DEFINE_PER_CPU(u32, newidle_random_state);

static u32 newidle_random(void)
{
    u32 *s = this_cpu_ptr(&newidle_random_state);
    // Zero is a fixed point of xorshift, so a zero state means not yet seeded, and the low bit is
    // forced on. From a non-zero state the steps never reach zero.
    if (!*s)
        *s = get_random_u32() | 1;
    // xorshift: cheap and good enough for a sampling decision
    u32 x = *s;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *s = x;
    return x;
}

// Keeps a success rate in 1024ths. At 1024 tries the hits become the ratio and both counters are
// halved, so the next update follows after 512 tries and older results fade.
static void newidle_record_try(sched_domain *sd, unsigned int hits)
{
    sd->newidle_tries++;
    sd->newidle_hits += hits;
    if (sd->newidle_tries >= 1024) {
        sd->newidle_hit_ratio = sd->newidle_hits;
        sd->newidle_tries /= 2;
        sd->newidle_hits /= 2;
    }
}

int sched_balance_newidle(rq *this_rq, rq_flags *rf) __no_thread_safety_analysis;

// The fair pick's name for new-idle balancing.
int newidle_balance(rq *this_rq, rq_flags *rf) { return sched_balance_newidle(this_rq, rf); }

// ---- misfit and over-utilized signals (asymmetric machines) ------------------------

void update_misfit_status(task_struct *p, rq *rq)
{
    if (!sched_asym_cpucap_active())
        return;
    // No task, a task tied to this CPU, or one that fits: balancing could not improve on any of
    // these.
    if (!p || p->nr_cpus_allowed == 1 || task_fits_cpu(p, rq->cpu)) {
        rq->misfit_task_load = 0;
        return;
    }
    unsigned long load = task_h_load(p);
    // Zero means no misfit, so a weightless misfit is stored as 1.
    rq->misfit_task_load = load ? load : 1;
}

void update_overutilized_status(rq *rq)
{
    // FIXME: the over-utilized flag only matters to energy-aware placement,
    // which needs an energy model; none exists.
    (void)rq;
}

// Called with this_rq locked as its CPU runs out of fair work. Returns 1 or more if fair tasks are
// there now, 0 if there is still nothing, and -1 if another class has work and the pick must start
// over. Since the lock is dropped in between, the caller may not rely on anything it read from the
// queue before.
int sched_balance_newidle(rq *this_rq, rq_flags *rf) __no_thread_safety_analysis
// the caller's run-queue lock is dropped and retaken around the domain walk
{
    int this_cpu = this_rq->cpu;
    int pulled_task = 0;
    unsigned long next_balance = jiffies + 250;
    u64 curr_cost = 0;
    sched_domain *sd;

    if (sched_asym_cpucap_active())
        this_rq->misfit_task_load = 0;
    if (this_rq->ttwu_pending)
        return 0;
    // Taken before the search, so the time spent searching counts as idle time. It is cleared
    // below if work turns up.
    this_rq->idle_since = rq_clock(this_rq);
    if (!cpu_is_active(this_cpu))
        return 0;

    rq_unpin_lock(this_rq, rf);
    rcu_read_lock();
    sd = rcu_dereference(this_rq->sd);
    // Not worth trying if no CPU has tasks to spare, or if the CPU is on average idle for less
    // time than the smallest domain's pass costs. The next periodic balance may still be brought
    // forward.
    if (!READ_ONCE(this_rq->rd->overload) || (sd && this_rq->avg_idle < sd->max_newidle_lb_cost)) {
        if (sd) {
            unsigned long next = sd->last_balance_time + get_sd_balance_interval(sd, 0);
            if (time_after(next_balance, next))
                next_balance = next;
        }
        rcu_read_unlock();
        goto out;
    }
    rcu_read_unlock();

    // load_balance takes this lock itself to attach tasks, so holding it here would deadlock.
    raw_spin_rq_unlock(this_rq);
    {
        u64 t0 = sched_clock_cpu(this_cpu);
        update_blocked_averages(this_cpu);
        rcu_read_lock();
        for_each_domain(this_cpu, sd) {
            int continue_balancing = 1;
            unsigned long next = sd->last_balance_time + get_sd_balance_interval(sd, 0);
            if (time_after(next_balance, next))
                next_balance = next;
            // Stops before the time already spent plus the next domain's cost would exceed the
            // expected idle time: 300 us spent and a cost of 250 us do not fit into 500 us of
            // idling.
            if (this_rq->avg_idle < curr_cost + sd->max_newidle_lb_cost)
                break;
            if (sd->flags & SD_BALANCE_NEWIDLE) {
                unsigned int weight = 1;
                if (sched_feat(NI_RANDOM)) {
                    unsigned int d = newidle_random() & 1023;
                    // Draws from 0 to 1023 and runs the pass about as often as it used to succeed.
                    // A ratio of 255 gives w = 256, so roughly a quarter of the tries run. The
                    // added 1 keeps a ratio of 0 from shutting the domain out for good.
                    unsigned int w = sd->newidle_hit_ratio + 1;
                    if (d > w) {
                        newidle_record_try(sd, 0);
                        continue;
                    }
                    // A hit stands for the tries skipped as well, each of which was recorded as a
                    // miss: for w = 256 it counts (1024 + 128) / 256 = 4. Otherwise sampling would
                    // drive the ratio down by itself.
                    weight = (1024 + w / 2) / w;
                }
                pulled_task = load_balance(this_cpu, this_rq, sd, LB_NEWIDLE, &continue_balancing);
                u64 t1 = sched_clock_cpu(this_cpu);
                u64 cost = t1 - t0;
                curr_cost += cost;
                t0 = t1;
                if ((s64)cost > 0)
                    newidle_record_try(sd, pulled_task ? weight : 0);
                (void)update_newidle_cost(sd, cost);
            }
            // Any work is reason to stop, including a wake-up that arrived while the lock was
            // open.
            if (pulled_task || this_rq->nr_running > 0 || this_rq->ttwu_pending)
                break;
        }
        rcu_read_unlock();
    }
    raw_spin_rq_lock(this_rq);

    // A dearer search raises the limit here; rebalance_domains lets it sink again.
    if (curr_cost > this_rq->max_idle_balance_cost)
        this_rq->max_idle_balance_cost = curr_cost;
    // A fair task arrived meanwhile: as good as pulled.
    if (this_rq->cfs.h_nr_running && !pulled_task)
        pulled_task = 1;
    // A higher class has work: the caller restarts its pick.
    if (this_rq->nr_running != this_rq->cfs.h_nr_running)
        pulled_task = -1;

out:
    // A new-idle pass may bring the next periodic balance forward but never puts it off.
    if (time_after(this_rq->next_balance, next_balance))
        this_rq->next_balance = next_balance;
    // If the CPU stays idle long enough and blocked load is due, it flags itself. The decay is
    // then done in nohz_run_idle_balance, outside this run-queue lock.
    if (pulled_task)
        this_rq->idle_since = 0;
    else if (this_rq->avg_idle >= (u64)sysctl_sched_migration_cost && READ_ONCE(nohz_state.blocked_pending) &&
             time_after_eq(jiffies, READ_ONCE(nohz_state.next_blocked_update)))
        (void)__atomic_fetch_or(&this_rq->nohz_kick_flags, (unsigned int)NOHZ_NEWIDLE_KICK, __ATOMIC_SEQ_CST);
    rq_repin_lock(this_rq, rf);
    return pulled_task;
}

// ---- start-up ---------------------------------------------------------------------

void init_sched_fair_class(void)
{
    // Covers all possible CPUs, not just those online, so a CPU brought up later finds its masks
    // and capacities set.
    int i;
    for_each_cpu(i, cpu_possible_mask) {
        cpumask_clear(per_cpu_ptr(&load_balance_mask, i));
        cpumask_clear(per_cpu_ptr(&select_rq_mask, i));
        rq *rq = cpu_rq(i);
        // FIXME: CPU capacities come from the topology code; all CPUs are
        // of the largest capacity until it reports others.
        rq->maximum_capacity = SCHED_CAPACITY_SCALE;
        rq->cpu_capacity = SCHED_CAPACITY_SCALE;
        rq->calc_load_update = calc_load_due();
    }
    open_softirq(SCHED_SOFTIRQ, run_rebalance_domains);
    // Zero would not do for these stamps: they are compared relative to jiffies, whose starting
    // value need not be near zero.
    nohz_state.next_idle_balance = jiffies;
    nohz_state.next_blocked_update = jiffies;
    cpumask_clear(&nohz_state.tickless_cpus);
}
