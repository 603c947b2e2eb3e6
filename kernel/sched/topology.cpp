// Root domains: the CPUs that balance real-time and deadline work among
// themselves, each with its CPU priority map. Every CPU starts in the
// default root domain.
// The domain chains are built in domains.cpp.
// FIXME: partitions with root domains of their own come with control groups;
// every CPU stays in the default root domain.
#include "sched.h"
#include <ovrel/bug.h>
#include <ovrel/errno.h>

root_domain def_root_domain;

// Initialises a root domain: no members, an empty priority map. 0 or -12.
static int init_rootdomain(root_domain *rd)
{
    cpumask_clear(&rd->span);
    cpumask_clear(&rd->online);
    rd->overload = 0;
    rd->overutilized = 0;
    rd->max_cpu_capacity = 0;
    return cpupri_init(&rd->cpupri);
}

void init_defrootdomain(void)
{
    // start-up memory: failing here leaves no scheduler to report to
    BUG_ON(init_rootdomain(&def_root_domain));
    atomic_set(&def_root_domain.refcount, 1);
}

void sched_get_rd(root_domain *rd) { atomic_inc(&rd->refcount); }

void sched_put_rd(root_domain *rd)
{
    // only the default root domain exists so far, and it is never freed
    WARN_ON_ONCE(atomic_dec_and_test(&rd->refcount) && rd != &def_root_domain);
}

void rq_attach_root(rq *rq, root_domain *rd)
{
    rq_flags rf;
    rq_lock_irqsave(rq, &rf);
    root_domain *old_rd = rq->rd;
    if (old_rd) {
        if (cpumask_test_cpu(rq->cpu, &old_rd->online))
            set_rq_offline(rq);
        cpumask_clear_cpu(rq->cpu, &old_rd->span);
        if (atomic_dec_and_test(&old_rd->refcount))
            WARN_ON_ONCE(old_rd != &def_root_domain);
    }
    atomic_inc(&rd->refcount);
    rq->rd = rd;
    cpumask_set_cpu(rq->cpu, &rd->span);
    if (cpumask_test_cpu(rq->cpu, cpu_active_mask))
        set_rq_online(rq);
    rq_unlock_irqrestore(rq, &rf);
}
