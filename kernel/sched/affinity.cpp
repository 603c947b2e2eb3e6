// CPU affinity: changing the set of CPUs a task may run on and moving it
// into that set, pinning the running task to its CPU (migrate_disable),
// and the fallback CPU when nothing in a task's set is usable.
// FIXME: a running task is moved by its CPU's stopper with a waiting call;
// the shared pending-request record that lets concurrent changes and
// migrate_enable queue the stopper without waiting needs the stopper's
// no-wait interface. User affinity (sched_setaffinity/getaffinity), the
// 32-bit compatibility masks and NUMA swaps come with their callers.
#include "sched.h"
#include <ovrel/sched/rt.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/irqflags.h>
#include <ovrel/printk.h>
#include <ovrel/stop_machine.h>

struct migration_arg {
    task_struct *task;
    int dest_cpu;
};

static bool is_migration_disabled(const task_struct *p) { return p->migration_disabled; }

void set_cpus_allowed_common(task_struct *p, const cpumask *new_mask, u32 flags)
{
    if (flags & (SCA_MIGRATE_ENABLE | SCA_MIGRATE_DISABLE)) {
        p->cpus_ptr = new_mask;
        return;
    }
    cpumask_copy(&p->cpus_mask, new_mask);
    p->nr_cpus_allowed = (int)cpumask_weight(new_mask);
}

static void __do_set_cpus_allowed(task_struct *p, const cpumask *new_mask, u32 flags)
{
    rq *rq = task_rq(p);
    if (flags & SCA_MIGRATE_DISABLE)
        WARN_ONCE(!p->on_cpu, "!p->on_cpu");
    bool queued = task_on_rq_queued(p), running = task_current(rq, p);
    if (queued)
        dequeue_task(rq, p, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
    if (running)
        put_prev_task(rq, p);
    p->sched_class->set_cpus_allowed(p, new_mask, flags);
    if (queued)
        enqueue_task(rq, p, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
    if (running)
        set_next_task(rq, p);
}

void do_set_cpus_allowed(task_struct *p, const cpumask *new_mask) { __do_set_cpus_allowed(p, new_mask, 0); }

// Moves a queued task to new_cpu; answers the new run queue, locked in
// place of rq.
static rq *move_queued_task(rq *rq, rq_flags *rf, task_struct *p, int new_cpu)
    __no_thread_safety_analysis // hands one run-queue lock over for another
{
    deactivate_task(rq, p, DEQUEUE_NOCLOCK);
    set_task_cpu(p, (unsigned int)new_cpu);
    rq_unlock(rq, rf);
    rq = cpu_rq(new_cpu);
    rq_lock(rq, rf);
    WARN_ON_ONCE(task_cpu(p) != (unsigned int)new_cpu);
    activate_task(rq, p, 0);
    check_preempt_curr(rq, p, 0);
    return rq;
}

// Run by the stopper of the task's CPU: the task cannot be running there
// now, so it can be moved as a queued task.
static int migration_cpu_stop(void *data)
    __no_thread_safety_analysis // the run-queue lock may change hands in move_queued_task
{
    migration_arg *arg = (migration_arg *)data;
    task_struct *p = arg->task;
    rq *rq = this_rq();
    rq_flags rf;
    local_irq_disable();
    spin_lock(&p->pi_lock);
    rq_lock(rq, &rf);
    if (task_rq(p) == rq && !is_migration_disabled(p)) {
        if (task_on_rq_queued(p)) {
            if (is_cpu_allowed(p, arg->dest_cpu)) {
                update_rq_clock(rq);
                rq = move_queued_task(rq, &rf, p, arg->dest_cpu);
            }
        } else {
            // asleep: its next wake-up starts there
            p->wake_cpu = arg->dest_cpu;
        }
    }
    rq_unlock(rq, &rf);
    spin_unlock(&p->pi_lock);
    local_irq_enable();
    return 0;
}

// Moves p to dest_cpu if its CPU left its mask; releases the locks.
static int affine_move_task(rq *rq, task_struct *p, rq_flags *rf, int dest_cpu, u32 flags)
    __no_thread_safety_analysis // releases the locks task_rq_lock took
{
    if (cpumask_test_cpu((int)task_cpu(p), &p->cpus_mask) || (flags & SCA_MIGRATE_ENABLE)) {
        task_rq_unlock(rq, p, rf);
        return 0;
    }
    if (task_on_cpu(rq, p) || READ_ONCE(p->__state) == TASK_WAKING) {
        migration_arg arg = {p, dest_cpu};
        int cpu = cpu_of(rq);
        task_rq_unlock(rq, p, rf);
        int ret = stop_one_cpu((unsigned int)cpu, migration_cpu_stop, &arg);
        // no stopper: the task moves at its next wake-up or migration
        (void)ret;
        return 0;
    }
    if (!is_migration_disabled(p) && task_on_rq_queued(p))
        rq = move_queued_task(rq, rf, p, dest_cpu);
    task_rq_unlock(rq, p, rf);
    return 0;
}

// Distributes successive choices over a mask: the first CPU of a ∩ b
// after the previous answer, wrapping.
static unsigned int cpumask_any_and_distribute(const cpumask *a, const cpumask *b)
{
    static unsigned int prev;
    cpumask both;
    if (!cpumask_and(&both, a, b))
        return nr_cpu_ids;
    unsigned int next = cpumask_next((int)READ_ONCE(prev), &both);
    if (next >= nr_cpu_ids)
        next = cpumask_first(&both);
    WRITE_ONCE(prev, next);
    return next;
}

static int __set_cpus_allowed_ptr_locked(task_struct *p, const cpumask *new_mask, u32 flags, rq *rq,
                                         rq_flags *rf) __no_thread_safety_analysis // releases task_rq_lock
{
    const cpumask *valid = cpu_active_mask;
    int ret = 0;
    update_rq_clock(rq);
    if ((p->flags & PF_KTHREAD) || is_migration_disabled(p))
        valid = cpu_online_mask;
    // FIXME: the CPUs able to run a 32-bit task narrow this for user tasks.
    if ((flags & SCA_CHECK) && (p->flags & PF_NO_SETAFFINITY)) {
        ret = -EINVAL;
        goto out;
    }
    if (!(flags & SCA_MIGRATE_ENABLE)) {
        if (cpumask_equal(&p->cpus_mask, new_mask))
            goto out;
        if (p == current && is_migration_disabled(p) &&
            !cpumask_test_cpu((int)task_cpu(p), new_mask)) {
            WARN_ON_ONCE(true);
            ret = -EBUSY;
            goto out;
        }
    }
    {
        unsigned int dest_cpu = cpumask_any_and_distribute(valid, new_mask);
        if (dest_cpu >= nr_cpu_ids) {
            ret = -EINVAL;
            goto out;
        }
        __do_set_cpus_allowed(p, new_mask, flags);
        if ((flags & SCA_USER) && p->user_cpus_ptr) {
            // FIXME: free the saved user mask (32-bit compatibility).
            p->user_cpus_ptr = nullptr;
        }
        return affine_move_task(rq, p, rf, (int)dest_cpu, flags);
    }
out:
    task_rq_unlock(rq, p, rf);
    return ret;
}

int __set_cpus_allowed_ptr(task_struct *p, const cpumask *new_mask, u32 flags)
{
    rq_flags rf;
    rq *rq = task_rq_lock(p, &rf);
    return __set_cpus_allowed_ptr_locked(p, new_mask, flags, rq, &rf);
}

int set_cpus_allowed_ptr(task_struct *p, const cpumask *new_mask) { return __set_cpus_allowed_ptr(p, new_mask, 0); }

int task_can_attach(task_struct *p) { return (p->flags & PF_NO_SETAFFINITY) ? -EINVAL : 0; }

int dl_task_check_affinity(task_struct *p, const cpumask *mask)
{
    // a reservation is admitted per root domain: it must cover all of it
    if (!task_has_dl_policy(p) || sysctl_sched_rt_runtime < 0)
        return 0;
    rq *rq = task_rq(p);
    cpumask outside;
    if (rq->rd && cpumask_andnot(&outside, &rq->rd->span, mask))
        return -EBUSY;
    return 0;
}

void migrate_disable(void)
{
    task_struct *p = current;
    if (p->migration_disabled) {
        p->migration_disabled++;
        return;
    }
    // the count belongs to the CPU we are on: no switch in between
    unsigned long flags;
    local_irq_save(flags);
    this_rq()->nr_pinned++;
    p->migration_disabled = 1;
    local_irq_restore(flags);
}

void migrate_enable(void)
{
    task_struct *p = current;
    if (p->migration_disabled > 1) {
        p->migration_disabled--;
        return;
    }
    if (WARN_ON_ONCE(!p->migration_disabled))
        return;
    unsigned long flags;
    local_irq_save(flags);
    if (p->cpus_ptr != &p->cpus_mask)
        (void)__set_cpus_allowed_ptr(p, &p->cpus_mask, SCA_MIGRATE_ENABLE); // never fails with this flag
    barrier();
    p->migration_disabled = 0;
    this_rq()->nr_pinned--;
    local_irq_restore(flags);
}

// A usable CPU for p when its chosen one is not: the CPU's node first,
// then p's mask, widened as a last resort.
int select_fallback_rq(int cpu, task_struct *p);
int select_fallback_rq(int cpu, task_struct *p)
{
    unsigned int dest_cpu;
    enum { cpuset, possible, fail } state = cpuset;

    // FIXME: a CPU of the same NUMA node first, once CPUs know their node
    // (the topology code).
    for (;;) {
        for_each_cpu(dest_cpu, p->cpus_ptr)
            if (is_cpu_allowed(p, (int)dest_cpu))
                goto found;
        switch (state) {
        case cpuset:
            // FIXME: widen to the task's cpuset first (control groups).
            state = possible;
            fallthrough;
        case possible:
            do_set_cpus_allowed(p, cpu_possible_mask);
            state = fail;
            break;
        case fail:
            BUG();
        }
    }
found:
    if (state != cpuset && p->mm && printk_ratelimit())
        printk_deferred("process %d (%s) no longer affine to cpu%d\n", p->pid, p->comm, cpu);
    return (int)dest_cpu;
}
