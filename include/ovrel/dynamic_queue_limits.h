#pragma once
// Dynamic queue limits: from completion feedback, how many objects (bytes)
// may be queued to hardware so that the device never starves while the
// queue stays short. Queuing and completion are serialised by the caller
// (the transmit queue's lock or its single completion context).
#include <ovrel/compiler.h>

struct dql_state {
    // Enqueue side.
    unsigned int queued_total;       // total objects ever queued
    unsigned int adjusted_limit;     // current_limit + completed_total
    unsigned int last_enqueue_count; // objects in the last enqueue

    // Completion side, on its own cache line.
    unsigned int current_limit __aligned(64);
    unsigned int completed_total;
    unsigned int prev_over_limit; // over-limit amount of the previous interval
    unsigned int prev_queued_total;
    unsigned int prev_last_enqueue;
    unsigned int min_slack;              // smallest slack seen in the window
    unsigned long slack_window_start;    // jiffies

    unsigned int limit_ceiling; // default DQL_MAX_LIMIT
    unsigned int limit_floor;   // default 0
    unsigned int slack_window;  // jiffies
};

#define DQL_MAX_OBJECT (UINT_MAX / 16)
#define DQL_MAX_LIMIT ((UINT_MAX / 2) - DQL_MAX_OBJECT) // 0x70000000

// Records `count` objects queued to the hardware.
static inline void dql_queued(dql_state *dql, unsigned int count)
{
    dql->last_enqueue_count = count;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    dql->queued_total += count;
}
// How many more objects may be queued (negative: over the limit).
static inline int dql_avail(const dql_state *dql)
{
    return (int)(READ_ONCE(dql->adjusted_limit) - READ_ONCE(dql->queued_total));
}

// Feedback: `count` objects were completed (at most those in flight).
void dql_completed(dql_state *dql, unsigned int count);
void dql_reset(dql_state *dql);
void dql_init(dql_state *dql, unsigned int hold_time);
