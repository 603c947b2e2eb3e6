// The object-free rules of select and poll: the slack of a sleep.
#include <ovrel/poll.h>

u64 poll_slack_for(const struct timespec64 *remaining, u64 task_slack, bool niced)
{
    // Real-time tasks run with no slack at all.
    if (task_slack == 0)
        return 0;
    if (remaining->tv_sec < 0)
        return task_slack;
    // 0.1 % of the remaining time, 0.5 % for niced tasks.
    long divfactor = niced ? 200 : 1000;
    long per_sec = NSEC_PER_SEC / divfactor;
    u64 slack;
    if (remaining->tv_sec > MAX_SLACK / per_sec)
        slack = MAX_SLACK;
    else {
        slack = (u64)(remaining->tv_nsec / divfactor) + (u64)remaining->tv_sec * (u64)per_sec;
        if (slack > (u64)MAX_SLACK)
            slack = MAX_SLACK;
    }
    return slack > task_slack ? slack : task_slack;
}
