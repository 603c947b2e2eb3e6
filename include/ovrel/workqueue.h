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
