#pragma once
// What the fair class's wake-up placement and balancing share: walking a
// CPU's scheduling domains, the cache domain, CPU state read without locks,
// and the balancing tunables.
#include "sched.h"
#include "pelt.h"
#include "fair_lb.h"
#include <ovrel/rcupdate.h>

extern unsigned int sysctl_sched_nr_migrate;
extern unsigned int sysctl_sched_migration_cost;
// Per-CPU scratch mask of the wake-up idle scan (used with interrupts off).
DECLARE_PER_CPU(cpumask, select_rq_mask);

// ---- domains ------------------------------------------------------------------------

#define for_each_domain(cpu, __sd)                                                     \
    for (__sd = rcu_dereference(cpu_rq(cpu)->sd); __sd; __sd = __sd->parent)

static inline const cpumask *sched_domain_span(const sched_domain *sd) { return &sd->span; }
static inline const cpumask *sched_group_span(const sched_group *sg) { return &sg->span; }

// The largest domain of cpu in an unbroken run of domains with flag.
static inline sched_domain *highest_flag_domain(int cpu, int flag)
{
    sched_domain *sd, *hsd = nullptr;
    for_each_domain(cpu, sd) {
        if (!(sd->flags & flag))
            break;
        hsd = sd;
    }
    return hsd;
}

static inline sched_domain *lowest_flag_domain(int cpu, int flag)
{
    sched_domain *sd;
    for_each_domain(cpu, sd) {
        if (sd->flags & flag)
            return sd;
    }
    return nullptr;
}

// The last-level-cache domain of a CPU, and the CPUs it spans.
static inline sched_domain *llc_domain(int cpu) { return highest_flag_domain(cpu, SD_SHARE_PKG_RESOURCES); }

static inline bool cpus_share_cache_fair(int a, int b)
{
    if (a == b)
        return true;
    sched_domain *sd = llc_domain(a);
    return sd && cpumask_test_cpu(b, sched_domain_span(sd));
}

static inline int group_balance_cpu(sched_group *sg)
{
    unsigned int c = cpumask_first(&sg->sgc->balance_mask);
    if (c >= NR_CPUS)
        c = cpumask_first(sched_group_span(sg));
    return (int)c;
}

static inline int arch_asym_cpu_priority(int cpu) { return -cpu; }
static inline bool sched_asym_prefer(int a, int b) { return arch_asym_cpu_priority(a) > arch_asym_cpu_priority(b); }

// On while some domain spans CPUs of different capacities (domain builder).
extern atomic_t sched_asym_cpucapacity;
static inline bool sched_asym_cpucap_active(void) { return atomic_read(&sched_asym_cpucapacity) > 0; }
// FIXME: no SMT sibling masks until the topology code reports them.
static inline bool sched_smt_active(void) { return false; }

static inline bool cpumask_subset_of(const cpumask *a, const cpumask *b)
{
    int cpu;
    for_each_cpu(cpu, a) {
        if (!cpumask_test_cpu(cpu, b))
            return false;
    }
    return true;
}

// The next CPU of mask after `after`, wrapping; NR_CPUS when empty.
static inline unsigned int next_cpu_wrap(int after, const cpumask *m)
{
    unsigned int c = cpumask_next(after, m);
    if (c >= NR_CPUS)
        c = cpumask_first(m);
    return c;
}

// ---- CPU state ------------------------------------------------------------------------

static inline unsigned long cpu_load(rq *rq) { return rq->cfs.avg.load_avg; }
static inline unsigned long cpu_runnable(rq *rq) { return rq->cfs.avg.runnable_avg; }

static inline bool sched_idle_cpu(int cpu)
{
    rq *rq = cpu_rq(cpu);
    return rq->nr_running && rq->nr_running == rq->cfs.idle_h_nr_running;
}

static inline bool idle_like(int cpu) { return available_idle_cpu(cpu) || sched_idle_cpu(cpu); }

static inline bool task_fits_cpu(task_struct *p, int cpu) { return fits_capacity(task_util_est(p), capacity_of(cpu)); }

static inline bool task_allows(task_struct *p, int cpu) { return cpumask_test_cpu(cpu, p->cpus_ptr); }

