// Offloaded RCU callbacks in the running kernel (booted with
// "rcu_nocbs=..."): the callbacks of an offloaded CPU run on its "rcuo"
// thread, floods go through the bypass list, and a CPU can be switched
// back to its own softirq and offloaded again.
#include <ovrel/cpumask.h>
#include <ovrel/irqflags.h>
#include <ovrel/ktest.h>
#include <ovrel/rcupdate.h>
#include <ovrel/rcutree.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/sprintf.h>
#include <ovrel/preempt.h>
#include "../../kernel/rcu/tree.h"

namespace {
struct where_cb {
    rcu_head head;
    task_struct *ran_on;
    bool in_softirq;
    int *count;
};
void where_cb_fn(rcu_head *h)
{
    auto *w = container_of(h, where_cb, head);
    w->ran_on = current;
    w->in_softirq = in_serving_softirq();
    (*w->count)++;
}

// Pins the test thread to one CPU for the scope.
struct pin_cpu {
    cpumask saved;
    explicit pin_cpu(int c)
    {
        cpumask_copy(&saved, &current->cpus_mask);
        (void)set_cpus_allowed_ptr(current, cpumask_of((unsigned int)c));
    }
    ~pin_cpu() { (void)set_cpus_allowed_ptr(current, &saved); }
};

int first_offloaded_cpu(void)
{
    unsigned int cpu;
    for_each_cpu(cpu, &rcu_nocb_mask)
        if (cpu_online(cpu))
            return (int)cpu;
    return -1;
}

// Queues n callbacks on `cpu` in one go (interrupts off, so within one
// jiffy as far as the bypass accounting goes when n is large).
void queue_on(int cpu, where_cb *cbs, int n, int *count)
{
    pin_cpu pin(cpu);
    unsigned long flags;
    local_irq_save(flags);
    for (int i = 0; i < n; i++) {
        cbs[i] = {};
        cbs[i].count = count;
        call_rcu(&cbs[i].head, where_cb_fn);
    }
    local_irq_restore(flags);
}
} // namespace

KTEST(rcu_nocb_callbacks_run_on_rcuo_thread)
{
    int cpu = first_offloaded_cpu();
    if (cpu < 0)
        KSKIP("no offloaded CPU (boot without rcu_nocbs=)");
    rcu_data *rdp = rcu_data_of(cpu);
    KASSERT(rcu_rdp_is_offloaded(rdp));
    KASSERT(rdp->nocb_cb_kthread);
    KASSERT(rdp->nocb_gp_rdp && rdp->nocb_gp_rdp->nocb_gp_kthread);
    char name[16];
    snprintf(name, sizeof(name), "rcuo%c/%d", rcu_state.abbr, cpu);
    KEXPECT(!strcmp(rdp->nocb_cb_kthread->comm, name));
    snprintf(name, sizeof(name), "rcuog/%d", rdp->nocb_gp_rdp->cpu);
    KEXPECT(!strcmp(rdp->nocb_gp_rdp->nocb_gp_kthread->comm, name));

    static where_cb one;
    int count = 0;
    queue_on(cpu, &one, 1, &count);
    rcu_barrier();
    KASSERT(count == 1);
    KEXPECT(one.ran_on == rdp->nocb_cb_kthread);
    KEXPECT(!one.in_softirq);
}

// 200 callbacks within one jiffy: past the direct-enqueue limit the rest go
// to the bypass list; all of them still run, on the rcuo thread.
KTEST(rcu_nocb_flood_uses_bypass)
{
    int cpu = first_offloaded_cpu();
    if (cpu < 0)
        KSKIP("no offloaded CPU (boot without rcu_nocbs=)");
    rcu_data *rdp = rcu_data_of(cpu);
    const int n = 200;
    where_cb *cbs = (where_cb *)kcalloc(n, sizeof(where_cb), GFP_KERNEL);
    KASSERT(cbs);
    int count = 0;
    long bypassed;
    {
        pin_cpu pin(cpu);
        unsigned long flags;
        local_irq_save(flags);
        for (int i = 0; i < n; i++) {
            cbs[i].count = &count;
            call_rcu(&cbs[i].head, where_cb_fn);
        }
        bypassed = READ_ONCE(rdp->nocb_bypass.len);
        local_irq_restore(flags);
    }
    pr_info("rcu_nocb: %ld of %d callbacks bypassed\n", bypassed, n);
    KEXPECT(bypassed > 0);
    rcu_barrier();
    KEXPECT(count == n);
    bool all_on_rcuo = true;
    for (int i = 0; i < n; i++)
        all_on_rcuo &= cbs[i].ran_on == rdp->nocb_cb_kthread;
    KEXPECT(all_on_rcuo);
    KEXPECT(READ_ONCE(rdp->nocb_bypass.len) == 0);
    kfree(cbs);
}

// De-offloaded, the CPU runs its callbacks itself again; offloaded once
// more, they go back to the thread.
KTEST(rcu_nocb_deoffload_and_offload_again)
{
    int cpu = first_offloaded_cpu();
    if (cpu < 0)
        KSKIP("no offloaded CPU (boot without rcu_nocbs=)");
    rcu_data *rdp = rcu_data_of(cpu);
    static where_cb cb;
    int count = 0;
    KASSERT(rcu_nocb_cpu_deoffload(cpu) == 0);
    KEXPECT(!rcu_rdp_is_offloaded(rdp));
    KEXPECT(!cpumask_test_cpu((unsigned int)cpu, &rcu_nocb_mask));
    queue_on(cpu, &cb, 1, &count);
    rcu_barrier();
    KEXPECT(count == 1);
    KEXPECT(cb.ran_on != rdp->nocb_cb_kthread);

    KASSERT(rcu_nocb_cpu_offload(cpu) == 0);
    KEXPECT(rcu_rdp_is_offloaded(rdp));
    KEXPECT(cpumask_test_cpu((unsigned int)cpu, &rcu_nocb_mask));
    queue_on(cpu, &cb, 1, &count);
    rcu_barrier();
    KEXPECT(count == 2);
    KEXPECT(cb.ran_on == rdp->nocb_cb_kthread);
}
