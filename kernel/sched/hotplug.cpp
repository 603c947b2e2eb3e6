// The scheduler's side of CPU hot-plug: taking a run queue in and out of
// its root domain and the callbacks of the "sched:*" hot-plug states.
// FIXME: the remote tick, NUMA bookkeeping and cpusets come with their
// subsystems.
#include "sched.h"
#include "domains.h"
#include <ovrel/bug.h>
#include <ovrel/kthread.h>
#include <ovrel/printk.h>
#include <ovrel/rcupdate.h>
#include <ovrel/rcuwait.h>
#include <ovrel/sched/loadavg.h>
#include <ovrel/sched/signal.h>
#include <ovrel/stop_machine.h>

int select_fallback_rq(int cpu, task_struct *p); // the policy code's (affinity)

// The stopper work record each CPU uses to push its current task away.
static DEFINE_PER_CPU(cpu_stop_work, push_work);

// Run by the outgoing CPU's stopper: p, no longer running, goes to a
// fallback CPU.
static int __balance_push_cpu_stop(void *arg)
    __no_thread_safety_analysis // the run-queue lock may change hands in the move
{
    task_struct *p = (task_struct *)arg;
    rq *rq = this_rq();
    rq_flags rf;
    local_irq_disable();
    spin_lock(&p->pi_lock);
    rq_lock(rq, &rf);
    update_rq_clock(rq);
    if (task_rq(p) == rq && task_on_rq_queued(p)) {
        int cpu = select_fallback_rq(rq->cpu, p);
        if (is_cpu_allowed(p, cpu)) {
            deactivate_task(rq, p, DEQUEUE_NOCLOCK);
            set_task_cpu(p, (unsigned int)cpu);
            rq_unlock(rq, &rf);
            rq = cpu_rq(cpu);
            rq_lock(rq, &rf);
            activate_task(rq, p, 0);
            check_preempt_curr(rq, p, 0);
        }
    }
    rq_unlock(rq, &rf);
    spin_unlock(&p->pi_lock);
    local_irq_enable();
    put_task_struct(p);
    return 0;
}

// Push mode: while a CPU goes down, every switch on it sends the task
// that would run away, except per-CPU kernel threads and pinned tasks.
void balance_push(rq *rq) __no_thread_safety_analysis // drops and retakes rq's lock
{
    // push mode stays until balance_push_set removes it
    rq->balance_callback = &balance_push_callback;
    if (!cpu_dying(rq->cpu) || rq != this_rq())
        return;
    task_struct *push_task = rq->curr;
    if (kthread_is_per_cpu(push_task) || push_task->migration_disabled) {
        // Once only such tasks are left the CPU is empty: the hot-plug
        // thread waiting for that may go on.
        if (!rq->nr_running && !rq->nr_pinned && READ_ONCE(rq->hotplug_wait.task)) {
            raw_spin_rq_unlock(rq);
            (void)rcuwait_wake_up(&rq->hotplug_wait);
            raw_spin_rq_lock(rq);
        }
        return;
    }
    get_task_struct(push_task);
    raw_spin_rq_unlock(rq);
    (void)stop_one_cpu_nowait(rq->cpu, __balance_push_cpu_stop, push_task, this_cpu_ptr(&push_work));
    raw_spin_rq_lock(rq);
}

static void balance_push_set(int cpu, bool on)
{
    rq *rq = cpu_rq(cpu);
    rq_flags rf;
    rq_lock_irqsave(rq, &rf);
    if (on) {
        WARN_ON_ONCE(rq->balance_callback);
        rq->balance_callback = &balance_push_callback;
    } else if (rq->balance_callback == &balance_push_callback) {
        rq->balance_callback = nullptr;
    }
    rq_unlock_irqrestore(rq, &rf);
}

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
    balance_push_set((int)cpu, false);
    set_cpu_active(cpu, true);
    rq_flags rf;
    rq_lock_irqsave(rq, &rf);
    if (rq->rd) {
        BUG_ON(!cpumask_test_cpu(cpu, &rq->rd->span));
        set_rq_online(rq);
    }
    rq_unlock_irqrestore(rq, &rf);
    if (sched_smp_initialized) {
        sched_update_numa((int)cpu, true);
        sched_domains_numa_masks_set(cpu);
        cpuset_update_active_cpus();
    }
    return 0;
}

int sched_cpu_deactivate(unsigned int cpu)
{
    rq *rq = cpu_rq(cpu);
    set_cpu_active(cpu, false);
    balance_push_set((int)cpu, true);
    // every wake-up that still saw the CPU active has finished after this
    synchronize_rcu();
    // balancing stops looking at the CPU before its run queue goes offline
    if (sched_smp_initialized) {
        sched_update_numa((int)cpu, false);
        cpuset_update_active_cpus();
    }
    rq_flags rf;
    rq_lock_irqsave(rq, &rf);
    if (rq->rd) {
        update_rq_clock(rq);
        BUG_ON(!cpumask_test_cpu(cpu, &rq->rd->span));
        set_rq_offline(rq);
    }
    rq_unlock_irqrestore(rq, &rf);
    if (sched_smp_initialized)
        sched_domains_numa_masks_clear(cpu);
    return 0;
}

// FIXME: the remote tick comes with its code.
int sched_cpu_starting(unsigned int cpu)
{
    cpu_rq(cpu)->calc_load_update = calc_load_due();
    update_max_interval();
    return 0;
}

// Push mode empties the CPU meanwhile; the idle task wakes us when only
// this thread is left.
int sched_cpu_wait_empty(unsigned int cpu)
{
    rq *rq = this_rq();
    rcuwait_wait_event(&rq->hotplug_wait, rq->nr_running == 1 && !rq->nr_pinned, TASK_UNINTERRUPTIBLE);
    return 0;
}

int sched_cpu_dying(unsigned int cpu)
{
    rq *rq = cpu_rq(cpu);
    rq_flags rf;
    rq_lock_irqsave(rq, &rf);
    if (rq->nr_running != 1 || rq->nr_pinned) {
        WARN(true, "Dying CPU not properly vacated!");
        pr_warn("CPU%d enqueued tasks (%u total):\n", cpu, rq->nr_running);
        task_struct *g, *p;
        rcu_read_lock();
        for_each_process_thread(g, p) {
            if (task_cpu(p) != cpu || !task_on_rq_queued(p))
                continue;
            pr_warn("\tpid: %d, name: %s\n", p->pid, p->comm);
        }
        rcu_read_unlock();
    }
    rq_unlock_irqrestore(rq, &rf);
    // the tasks counted here now run elsewhere
    calc_load_add_active(calc_load_fold_active(rq, 1));
    update_max_interval();
    hrtick_clear(rq);
    return 0;
}
