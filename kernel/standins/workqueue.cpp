// Stand-ins of workqueues.
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// --- workqueues (workqueues) ---------------------------------------------------------
// No worker threads yet: a queued item stays pending and never runs (the
// vmalloc drain and deferred frees then wait for the next purge / forever,
// the per-CPU balance work for good: chunks are populated on demand only).

STANDIN workqueue_struct *system_wq;
STANDIN workqueue_struct *system_unbound_wq;
STANDIN bool queue_work_on(int cpu, workqueue_struct *wq, work_struct *work)
{
    return !(atomic_long_fetch_or(WORK_STRUCT_PENDING, &work->data) & WORK_STRUCT_PENDING);
}
// Delayed work waits like any other (there is no timer to start it either);
// a new workqueue is a name only.
STANDIN bool queue_delayed_work_on(int cpu, workqueue_struct *wq, delayed_work *dwork,
                                   unsigned long delay)
{
    if (!queue_work_on(cpu, wq, &dwork->work))
        return false;
    dwork->cpu = cpu;
    dwork->delay = delay;
    return true;
}
STANDIN bool cancel_delayed_work_sync(delayed_work *dwork)
{
    return atomic_long_fetch_and(~(long)WORK_STRUCT_PENDING, &dwork->work.data) & WORK_STRUCT_PENDING;
}
static char standin_workqueue_names[1];
STANDIN workqueue_struct *alloc_workqueue(const char *name, unsigned int flags, int max_active)
{
    return (workqueue_struct *)standin_workqueue_names;
}
// The function runs here, on the calling CPU, only: other CPUs are reached
// once they have workers.
STANDIN int schedule_on_each_cpu(work_func_t func)
{
    work_struct work;
    INIT_WORK(&work, func);
    func(&work);
    return 0;
}
STANDIN bool queue_work_node(int node, workqueue_struct *wq, work_struct *work)
{
    return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}
// No worker threads: nothing ever runs as a work item.
STANDIN work_struct *current_work(void) { return nullptr; }
STANDIN bool flush_delayed_work(delayed_work *dwork) { return false; }
// Nothing runs a queued item, so there is never a run to wait for.
STANDIN bool flush_work(work_struct *work) { return false; }

// --- worker hooks of the scheduler (workqueues): no workers yet --------------------------
STANDIN void wq_worker_sleeping(task_struct *task) {}
STANDIN void wq_worker_running(task_struct *task) {}
