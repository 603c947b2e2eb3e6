// Host service: tick accounting. The host has no run queues or per-CPU
// usage counters, so a tick is charged to the task's own user or system
// time only.
#include <ovrel/sched.h>

void account_process_tick(task_struct *p, int user_tick)
{
    if (!p)
        return;
    if (user_tick)
        p->utime += TICK_NSEC_ACCT;
    else
        p->stime += TICK_NSEC_ACCT;
}
