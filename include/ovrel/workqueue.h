#pragma once
// Deferred work: a work item runs its function later in process context on
// a worker thread of the workqueue it was queued on.
#include <ovrel/atomic.h>
#include <ovrel/list.h>

struct work_struct;
typedef void (*work_func_t)(work_struct *work);

struct work_struct {
    atomic_long_t data; // bit 0: pending
    list_head entry;
    work_func_t func;
};

#define WORK_STRUCT_PENDING 1UL
#define WORK_CPU_UNBOUND 256

static inline void INIT_WORK(work_struct *work, work_func_t func)
{
    atomic_long_set(&work->data, 0);
    INIT_LIST_HEAD(&work->entry);
    work->func = func;
}

struct workqueue_struct;
extern workqueue_struct *system_wq;
// Work that need not run on the CPU that queued it.
extern workqueue_struct *system_unbound_wq;

// Answers false when the work was already pending.
bool queue_work_on(int cpu, workqueue_struct *wq, work_struct *work);
static inline bool queue_work(workqueue_struct *wq, work_struct *work)
{
    return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}
static inline bool schedule_work(work_struct *work) { return queue_work(system_wq, work); }
// Cancels a pending run and waits for a running one; answers whether it was pending.
bool cancel_work_sync(work_struct *work);
bool flush_work(work_struct *work);
static inline bool work_pending(const work_struct *work)
{
    return atomic_long_read(&work->data) & WORK_STRUCT_PENDING;
}

// Work that runs after a delay (in jiffies). Deferrable work does not wake
// an idle CPU: it waits for the next time that CPU is busy anyway.
struct delayed_work {
    work_struct work;
    unsigned long delay; // of the last queuing
    int cpu;             // where it was queued
    bool deferrable;
};
static inline void INIT_DELAYED_WORK(delayed_work *dwork, work_func_t func)
{
    INIT_WORK(&dwork->work, func);
    dwork->delay = 0;
    dwork->cpu = WORK_CPU_UNBOUND;
    dwork->deferrable = false;
}
static inline void INIT_DEFERRABLE_WORK(delayed_work *dwork, work_func_t func)
{
    INIT_DELAYED_WORK(dwork, func);
    dwork->deferrable = true;
}
static inline delayed_work *to_delayed_work(work_struct *work)
{
    return (delayed_work *)((char *)work - __builtin_offsetof(delayed_work, work));
}
// Answers false when the work was already pending.
bool queue_delayed_work_on(int cpu, workqueue_struct *wq, delayed_work *dwork, unsigned long delay);
static inline bool queue_delayed_work(workqueue_struct *wq, delayed_work *dwork, unsigned long delay)
{
    return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
bool cancel_delayed_work_sync(delayed_work *dwork);
static inline bool delayed_work_pending(const delayed_work *dwork) { return work_pending(&dwork->work); }

// A workqueue of its own; WQ_MEM_RECLAIM keeps a rescuer so that work
// needed to free memory runs even when no worker can be created.
#define WQ_MEM_RECLAIM (1U << 3)
workqueue_struct *alloc_workqueue(const char *name, unsigned int flags, int max_active);
// Runs func on every online CPU and waits for all; 0 or a negative error.
int schedule_on_each_cpu(work_func_t func);

// declared ahead of its implementation
// Queues on an unbound workqueue preferring a CPU of the node (any CPU for
// NUMA_NO_NODE); answers false when the work was already pending.
bool queue_work_node(int node, workqueue_struct *wq, work_struct *work);
// The item the current task runs as a workqueue worker in task context, else null.
work_struct *current_work(void);
// Runs a pending delayed work at once and waits for it; answers whether it waited.
bool flush_delayed_work(delayed_work *dwork);
