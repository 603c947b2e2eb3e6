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
