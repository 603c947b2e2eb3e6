#pragma once
// The arithmetic of load balancing and of the wake-up slow path on group
// statistics: classification, the choice of the busiest and the idlest
// group, and how much to move. Pure functions of their inputs, so that the
// balancing passes (which gather the statistics from the run queues) and
// the host tests share them.
#include <ovrel/types.h>

#include <ovrel/sched/topology.h> // the domain flags

#ifndef SCHED_CAPACITY_SHIFT
#define SCHED_CAPACITY_SHIFT 10
#define SCHED_CAPACITY_SCALE (1UL << SCHED_CAPACITY_SHIFT)
#endif

// How busy a group is, in increasing order.
enum group_class {
    class_spare = 0,
    class_busy = 1,
    class_misfit = 2,
    class_packing = 3,
    class_stuck = 4,
    class_overload = 5,
};

// What a balancing pass moves, and so the unit of its imbalance.
enum migration_type { move_load = 0, move_util = 1, move_tasks = 2, move_misfit = 3 };

// Who balances: an idle CPU, a busy one, or one about to go idle.
enum lb_idle_kind { LB_IDLE = 0, LB_BUSY = 1, LB_NEWIDLE = 2 };

// Statistics of one group of a domain.
struct sg_lb_stats {
    unsigned long avg_load;       // load × 1024 / capacity (overloaded and busy groups)
    unsigned long group_load;     // Σ root load_avg
    unsigned long group_capacity;
    unsigned long group_util;     // Σ min(max(util_avg, util_est), max capacity)
    unsigned long group_runnable; // Σ root runnable_avg
    unsigned int sum_nr_running;  // tasks of every class
    unsigned int sum_h_nr_running; // fair tasks
    unsigned int idle_cpus;
    unsigned int group_weight; // CPUs
    group_class group_type;
    bool group_asym_packing;
    bool group_smt_balance;
    unsigned long group_misfit_task_load;
    unsigned int nr_numa_running;
    unsigned int nr_preferred_running;
    // For the comparisons of asymmetric groups: the priority of the group's
    // preferred CPU, and its smallest and largest CPU capacities.
    int asym_prefer_prio;
    unsigned long min_capacity;
    unsigned long max_capacity;
};

// Statistics of a domain for one balancing attempt.
struct sd_lb_stats {
    bool has_busiest;
    sg_lb_stats busiest_stat;
    sg_lb_stats local_stat;
    unsigned long total_load;
    unsigned long total_capacity;
    unsigned long avg_load; // domain average, computed when needed
    bool prefer_sibling;
};

// The part of a balancing attempt the imbalance arithmetic reads and writes.
struct lb_arith_env {
    lb_idle_kind idle;
    unsigned int sd_flags;
    unsigned int imbalance_pct;
    unsigned int numa_imbalance_allowance;
    migration_type type;
    long imbalance;
};

// u fits capacity c with a 25 % margin.
static inline bool fits_capacity(unsigned long u, unsigned long c) { return u * 1280 < c * 1024; }
// a is clearly (about 5 %) greater than b.
static inline bool capacity_greater(unsigned long a, unsigned long b) { return a * 1024 > b * 1078; }
// A CPU whose current capacity lost more than the domain's margin.
static inline bool capacity_reduced(unsigned long cur, unsigned long max, unsigned int pct)
{
    return cur * pct < max * 100;
}

// Group classification; `stuck` is the pinned-imbalance flag of its
// capacity record.
group_class group_classify(unsigned int imbalance_pct, const sg_lb_stats *sgs, bool stuck);

// Sets env->type and env->imbalance from the domain statistics.
void calculate_imbalance(lb_arith_env *env, sd_lb_stats *sds);

// Steps of the busiest-group decision after the statistics are gathered:
// answers true (and an imbalance in env) when the busiest group should be
// balanced against, false (imbalance 0) when the domain is balanced.
bool busiest_group_decision(lb_arith_env *env, sd_lb_stats *sds);

// Whether candidate `sgs` replaces the current busiest of `sds` within the
// rules of its class (the asymmetric-capacity filters are the caller's).
bool pick_busiest_by_class(const sd_lb_stats *sds, const sg_lb_stats *sgs);

// Wake-up slow path: whether `sgs` is idler than the current idlest.
bool idlest_group_better(const sg_lb_stats *idlest, const sg_lb_stats *sgs);
// The statistics a first candidate is compared against.
void idlest_group_init(sg_lb_stats *idlest);
// Final choice between the local group and the idlest: true for the idlest.
// The NUMA preferred-node tests are the caller's; `allowance` is the
// domain's allowance already narrowed to the task's allowed local CPUs.
bool idlest_group_wins(const sg_lb_stats *local, const sg_lb_stats *idlest, unsigned int sd_flags,
                       unsigned int imbalance_pct, unsigned int allowance);

// The idle-scan budget of a cache domain from its summed utilization.
unsigned int idle_scan_budget_for(unsigned long sum_util, unsigned int llc_weight, unsigned int imbalance_pct);
