// Load-balancing arithmetic on group statistics (see fair_lb.h).
#include "fair_lb.h"

// The tests run from the highest class down and the first match wins, so an overloaded group stays
// overloaded even when stuck is set. With pct 125 and capacity 1024, utilization from 820 or
// runnable from 1281 counts as used up.
group_class group_classify(unsigned int pct, const sg_lb_stats *sgs, bool stuck)
{
    unsigned long cap = sgs->group_capacity;
    // More tasks than CPUs and the capacity used up (or queues building).
    if (sgs->sum_nr_running > sgs->group_weight &&
        (cap * 100 < sgs->group_util * pct || cap * pct < sgs->group_runnable * 100))
        return class_overload;
    if (stuck)
        return class_stuck;
    if (sgs->group_asym_packing)
        return class_packing;
    if (sgs->group_misfit_task_load)
        return class_misfit;
    // Unlike the overload test, exactly one task per CPU is enough here, so a fully used group
    // with nothing waiting is busy rather than overloaded.
    if (sgs->sum_nr_running >= sgs->group_weight &&
        (cap * pct < sgs->group_runnable * 100 || cap * 100 <= sgs->group_util * pct))
        return class_busy;
    return class_spare;
}

static unsigned long domain_avg_load(const sd_lb_stats *sds)
{
    // A domain without capacity averages 0, which avoids the division and makes the callers'
    // comparisons find nothing to move.
    return sds->total_capacity ? sds->total_load * SCHED_CAPACITY_SCALE / sds->total_capacity : 0;
}

// The busiest group's class is settled first, then the local group's. Each path must set type and
// imbalance to match, because the imbalance is a task count, a utilization or a load depending on
// type; with imbalance 0 the type does not matter.
void calculate_imbalance(lb_arith_env *env, sd_lb_stats *sds)
{
    sg_lb_stats *local = &sds->local_stat;
    sg_lb_stats *busiest = &sds->busiest_stat;

    if (busiest->group_type == class_misfit) {
        if (env->sd_flags & SD_ASYM_CPUCAPACITY) {
            env->type = move_misfit;
            env->imbalance = 1;
        } else {
            env->type = move_load;
            env->imbalance = (long)busiest->group_misfit_task_load;
        }
        return;
    }
    if (busiest->group_type == class_packing) {
        env->type = move_tasks;
        env->imbalance = busiest->sum_h_nr_running;
        return;
    }
    if (busiest->group_type == class_stuck) {
        env->type = move_tasks;
        env->imbalance = 1;
        return;
    }

    if (local->group_type == class_spare) {
        // Misfit, packing and stuck have returned above, so a class above busy can only be
        // overload here.
        if (busiest->group_type > class_busy && !(env->sd_flags & SD_SHARE_PKG_RESOURCES)) {
            // The local group can take utilization without leaving its
            // cache: fill its spare capacity.
            env->type = move_util;
            // Taking the larger of the two keeps the unsigned subtraction from wrapping: capacity
            // 2048 with utilization 1500 leaves 548, with 2100 it leaves 0.
            unsigned long cap = local->group_capacity > local->group_util ? local->group_capacity
                                                                           : local->group_util;
            env->imbalance = (long)(cap - local->group_util);
            if (env->imbalance == 0 && env->idle != LB_BUSY) {
                // At least pull one task to an idle CPU.
                env->type = move_tasks;
                env->imbalance = 1;
            }
            return;
        }
        env->type = move_tasks;
        long imb;
        // Running tasks are compared when the busiest has a single CPU or tasks should spread over
        // siblings; otherwise the idle CPUs are evened out.
        if (busiest->group_weight == 1 || sds->prefer_sibling)
            imb = (long)busiest->sum_nr_running - (long)local->sum_nr_running;
        else
            imb = (long)local->idle_cpus - (long)busiest->idle_cpus;
        if (imb < 0)
            imb = 0;
        // A NUMA domain tolerates a small imbalance while the local node
        // is lightly used, to keep tasks near their memory.
        if ((env->sd_flags & SD_NUMA) && imb <= 2 &&
            local->sum_nr_running + 1 <= env->numa_imbalance_allowance)
            imb = 0;
        // Each moved task narrows the gap by two, so half is enough: 4 tasks against 1 moves one,
        // and a gap of 1 moves none.
        env->imbalance = imb >> 1;
        return;
    }

    // The average is computed here for a local group below overload, since busiest_group_decision
    // compares averages only for an overloaded one.
    if (local->group_type < class_overload) {
        local->avg_load = local->group_capacity
                              ? local->group_load * SCHED_CAPACITY_SCALE / local->group_capacity
                              : 0;
        if (local->avg_load >= busiest->avg_load) {
            env->imbalance = 0;
            return;
        }
        sds->avg_load = domain_avg_load(sds);
        if (local->avg_load >= sds->avg_load) {
            env->imbalance = 0;
            return;
        }
    } else if (!sds->avg_load) {
        // Zero means not computed yet; busiest_group_decision has already filled it in when it
        // compared two overloaded groups.
        sds->avg_load = domain_avg_load(sds);
    }

    env->type = move_load;
    // Move what brings the busiest down to the domain average, but no more
    // than lifts the local group to it. Either side at or past the average
    // means nothing to move (the subtraction would wrap).
    if (busiest->avg_load <= sds->avg_load || local->avg_load >= sds->avg_load) {
        env->imbalance = 0;
        return;
    }
    // The averages are per unit of capacity, so each gap is scaled by its own group's capacity.
    // With averages 1500, 1024 and 800 for busiest, domain and local, and capacities 1024 and
    // 2048, the gaps are 476 and 448, and 448 is moved.
    unsigned long from = (busiest->avg_load - sds->avg_load) * busiest->group_capacity;
    unsigned long to = (sds->avg_load - local->avg_load) * local->group_capacity;
    env->imbalance = (long)((from < to ? from : to) / SCHED_CAPACITY_SCALE);
}

// The force path skips the comparisons but not the arithmetic: if calculate_imbalance arrives at
// 0, the domain still counts as balanced.
bool busiest_group_decision(lb_arith_env *env, sd_lb_stats *sds)
{
    sg_lb_stats *local = &sds->local_stat;
    sg_lb_stats *busiest = &sds->busiest_stat;

    if (!sds->has_busiest)
        goto balanced;
    if (busiest->group_type == class_misfit || busiest->group_type == class_packing ||
        busiest->group_type == class_stuck)
        goto force;

    if (local->group_type > busiest->group_type)
        goto balanced;
    // The class check above leaves only an overloaded busiest here, so both averages are
    // comparable. With imbalance_pct 117 and a local average of 1000, the busiest must exceed
    // 1170.
    if (local->group_type == class_overload) {
        if (local->avg_load >= busiest->avg_load)
            goto balanced;
        sds->avg_load = domain_avg_load(sds);
        if (local->avg_load >= sds->avg_load)
            goto balanced;
        if (100 * busiest->avg_load <= (unsigned long)env->imbalance_pct * local->avg_load)
            goto balanced;
    }
    if (sds->prefer_sibling && local->group_type == class_spare &&
        busiest->sum_nr_running > local->sum_nr_running + 1)
        goto force;
    if (busiest->group_type != class_overload) {
        if (env->idle == LB_BUSY)
            goto balanced;
        // A lead of one idle CPU would be halved to 0 in calculate_imbalance, so at least two are
        // required.
        if (busiest->group_weight > 1 && local->idle_cpus <= busiest->idle_cpus + 1)
            goto balanced;
        // Pulling the only fair task would merely change which CPU is busy.
        if (busiest->sum_h_nr_running == 1)
            goto balanced;
    }
force:
    calculate_imbalance(env, sds);
    if (env->imbalance)
        return true;
balanced:
    env->imbalance = 0;
    return false;
}

bool pick_busiest_by_class(const sd_lb_stats *sds, const sg_lb_stats *sgs)
{
    if (!sds->has_busiest)
        return true;
    const sg_lb_stats *busiest = &sds->busiest_stat;
    if (sgs->group_type > busiest->group_type)
        return true;
    if (sgs->group_type < busiest->group_type)
        return false;
    switch (sgs->group_type) {
    case class_overload:
    case class_busy:
        return sgs->avg_load > busiest->avg_load;
    // Between equals the earlier group stays, whereas the misfit case below lets a later equal one
    // replace it.
    case class_stuck:
        return false;
    case class_packing:
        // The group whose preferred CPU ranks lowest gives its tasks away.
        return sgs->asym_prefer_prio < busiest->asym_prefer_prio;
    case class_misfit:
        return sgs->group_misfit_task_load >= busiest->group_misfit_task_load;
    case class_spare:
        if (sgs->idle_cpus != busiest->idle_cpus)
            return sgs->idle_cpus < busiest->idle_cpus;
        return sgs->sum_nr_running > busiest->sum_nr_running;
    }
    return false;
}

void idlest_group_init(sg_lb_stats *idlest)
{
    *idlest = sg_lb_stats{};
    // The worst class with a huge load loses to any candidate of a lower class, and to an
    // overloaded one with a smaller average.
    idlest->group_type = class_overload;
    idlest->avg_load = 0xffffffffUL;
}

bool idlest_group_better(const sg_lb_stats *idlest, const sg_lb_stats *sgs)
{
    if (sgs->group_type < idlest->group_type)
        return true;
    if (sgs->group_type > idlest->group_type)
        return false;
    switch (sgs->group_type) {
    case class_overload:
    case class_busy:
        return sgs->avg_load < idlest->avg_load;
    // These classes offer no measure of idleness, so the first group found is kept.
    case class_stuck:
    case class_packing:
        return false;
    case class_misfit:
        return sgs->max_capacity > idlest->max_capacity;
    case class_spare:
        if (sgs->idle_cpus != idlest->idle_cpus)
            return sgs->idle_cpus > idlest->idle_cpus;
        return sgs->group_util < idlest->group_util;
    }
    return false;
}

// Ties and small differences favour the local group, so a task leaves it only for a clear gain.
bool idlest_group_wins(const sg_lb_stats *local, const sg_lb_stats *idlest, unsigned int sd_flags,
                       unsigned int pct, unsigned int allowance)
{
    if (local->group_type < idlest->group_type)
        return false;
    if (local->group_type > idlest->group_type)
        return true;
    switch (local->group_type) {
    case class_overload:
    case class_busy: {
        // pct must be at least 100, as the subtraction is unsigned; 117 gives a margin of 174. On
        // NUMA domains this absolute margin matters at low load: local 200 against idlest 100
        // passes the ratio test below, yet the task stays local.
        unsigned long imbalance = SCHED_CAPACITY_SCALE * (pct - 100) / 100;
        if ((sd_flags & SD_NUMA) && idlest->avg_load + imbalance >= local->avg_load)
            return false;
        if (idlest->avg_load >= local->avg_load + imbalance)
            return false;
        if (100 * local->avg_load <= (unsigned long)pct * idlest->avg_load)
            return false;
        return true;
    }
    case class_stuck:
    case class_packing:
        return false;
    case class_misfit:
        return idlest->max_capacity > local->max_capacity;
    case class_spare:
        if (sd_flags & SD_NUMA) {
            unsigned int d = local->idle_cpus > idlest->idle_cpus ? local->idle_cpus - idlest->idle_cpus
                                                                  : idlest->idle_cpus - local->idle_cpus;
            // The local node keeps the task while its task count, including this one, is within
            // the allowance and the idle counts differ by at most 2.
            if (local->sum_nr_running + 1 <= allowance && d <= 2)
                return false;
        }
        return local->idle_cpus < idlest->idle_cpus;
    }
    return false;
}

unsigned int idle_scan_budget_for(unsigned long sum_util, unsigned int llc_weight, unsigned int pct)
{
    if (!llc_weight)
        return 0;
    // x is the average utilization per CPU; the budget falls with its
    // square, reaching 0 when the cache domain is about pct % busy.
    unsigned long x = sum_util / llc_weight;
    // With pct 117, 16 CPUs and an average of 512, t is 350 and the budget is 16 * 674 / 1024, or
    // 10 CPUs.
    unsigned long t = x * x * pct * pct / 10240000UL;
    // Without this cap the subtraction below would wrap on a very busy cache domain and yield a
    // huge budget.
    if (t > SCHED_CAPACITY_SCALE)
        t = SCHED_CAPACITY_SCALE;
    return (unsigned int)(llc_weight * (SCHED_CAPACITY_SCALE - t) / SCHED_CAPACITY_SCALE);
}
