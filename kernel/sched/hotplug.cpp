// The scheduler's side of CPU hot-plug: taking a run queue in and out of
// its root domain and the callbacks of the "sched:*" hot-plug states.
// FIXME: push mode (balance_push, pushing the remaining tasks off an
// outgoing CPU through its stopper) and the wait-empty sleep need the CPU
// stopper and wait slot of the hot-plug code; load-average folding, the
// remote tick, NUMA bookkeeping and cpusets come with their subsystems.
#include "sched.h"
#include <ovrel/bug.h>
#include <ovrel/printk.h>
#include <ovrel/rcupdate.h>

void set_rq_online(rq *rq)
{
    if (rq->online)
        return;
    cpumask_set_cpu(rq->cpu, &rq->rd->online);
    rq->online = 1;
    const sched_class *c;
    for_each_class(c)
        if (c->rq_online)
            c->rq_online(rq);
}

void set_rq_offline(rq *rq)
{
    if (!rq->online)
        return;
    const sched_class *c;
    for_each_class(c)
        if (c->rq_offline)
            c->rq_offline(rq);
    cpumask_clear_cpu(rq->cpu, &rq->rd->online);
    rq->online = 0;
}

int sched_cpu_activate(unsigned int cpu)
{
    rq *rq = cpu_rq(cpu);
    set_cpu_active(cpu, true);
    rq_flags rf;
    rq_lock_irqsave(rq, &rf);
    if (rq->rd) {
        BUG_ON(!cpumask_test_cpu(cpu, &rq->rd->span));
        set_rq_online(rq);
    }
    rq_unlock_irqrestore(rq, &rf);
    return 0;
}

int sched_cpu_deactivate(unsigned int cpu)
{
    rq *rq = cpu_rq(cpu);
    set_cpu_active(cpu, false);
    // every wake-up that still saw the CPU active has finished after this
    synchronize_rcu();
    rq_flags rf;
    rq_lock_irqsave(rq, &rf);
    if (rq->rd) {
        update_rq_clock(rq);
        BUG_ON(!cpumask_test_cpu(cpu, &rq->rd->span));
        set_rq_offline(rq);
    }
    rq_unlock_irqrestore(rq, &rf);
    return 0;
}

int sched_cpu_starting(unsigned int cpu) { return 0; }

int sched_cpu_wait_empty(unsigned int cpu) { return 0; }

int sched_cpu_dying(unsigned int cpu)
{
    rq *rq = cpu_rq(cpu);
    rq_flags rf;
    rq_lock_irqsave(rq, &rf);
    if (rq->nr_running != 1 || rq->nr_pinned) {
        WARN(true, "Dying CPU not properly vacated!");
        // FIXME: list the queued tasks ("\tpid: %d, name: %s") once the task list can be walked here.
        pr_warn("CPU%d enqueued tasks (%u total):\n", cpu, rq->nr_running);
    }
    rq_unlock_irqrestore(rq, &rf);
    return 0;
}
