// Root domains: the CPUs that balance real-time and deadline work among
// themselves, each with its CPU priority map. Every CPU starts in the
// default root domain; each partition built by the domain builder
// (domains.cpp) gets one of its own, freed after a grace period once no run
// queue or other holder references it.
#include "domains.h"
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/rcupdate.h>
#include <ovrel/slab.h>

root_domain def_root_domain;

void free_rootdomain_pd(root_domain *rd); // domains.cpp

// Initialises a root domain: no members, an empty priority map. 0 or -12.
int init_rootdomain(root_domain *rd)
{
    cpumask_clear(&rd->span);
    cpumask_clear(&rd->online);
    rd->overload = 0;
    rd->overutilized = 0;
    rd->max_cpu_capacity = 0;
    rd->pd = nullptr;
    return cpupri_init(&rd->cpupri);
}

void init_defrootdomain(void)
{
    // start-up memory: failing here leaves no scheduler to report to
    BUG_ON(init_rootdomain(&def_root_domain));
    atomic_set(&def_root_domain.refcount, 1);
}

static void free_rootdomain(rcu_head *rcu)
{
    root_domain *rd = container_of(rcu, root_domain, rcu);
    cpupri_cleanup(&rd->cpupri);
    free_rootdomain_pd(rd);
    kfree(rd);
}

void sched_get_rd(root_domain *rd) { atomic_inc(&rd->refcount); }

void sched_put_rd(root_domain *rd)
{
    if (!atomic_dec_and_test(&rd->refcount))
        return;
    // the default root domain holds a reference of its own from start-up
    if (WARN_ON_ONCE(rd == &def_root_domain))
        return;
    call_rcu(&rd->rcu, free_rootdomain);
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
        // dropped after unlocking: the last reference frees it
    }
    atomic_inc(&rd->refcount);
    rq->rd = rd;
    cpumask_set_cpu(rq->cpu, &rd->span);
    if (cpumask_test_cpu(rq->cpu, cpu_active_mask))
        set_rq_online(rq);
    rq_unlock_irqrestore(rq, &rf);
    if (old_rd)
        sched_put_rd(old_rd);
}
