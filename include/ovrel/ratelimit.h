#pragma once
// Rate limits: at most `burst` events per `interval` jiffies get through;
// refused ones are counted and reported when a later window opens. Checking
// never sleeps and never waits for the lock.
#include <ovrel/spinlock.h>
#include <ovrel/jiffies.h>

#define DEFAULT_RATELIMIT_INTERVAL (5 * HZ)
#define DEFAULT_RATELIMIT_BURST 10
// The owner reports suppressed events itself (for example on release).
#define RATELIMIT_MSG_ON_RELEASE (1UL << 0)

struct rate_limit_state {
    spinlock lock;
    int interval; // jiffies; 0 lets everything through
    int burst;    // events per window; 0 lets nothing through
    int printed;  // let through in this window
    int missed;   // refused since the last report
    unsigned long begin; // jiffies at the window's start; 0 before the first event
    unsigned long flags;
};

#define RATELIMIT_STATE_INIT_FLAGS(name, interval_init, burst_init, flags_init) \
    { .lock = { { 0 } }, .interval = (interval_init), .burst = (burst_init),   \
      .printed = 0, .missed = 0, .begin = 0, .flags = (flags_init) }
#define RATELIMIT_STATE_INIT(name, interval_init, burst_init) \
    RATELIMIT_STATE_INIT_FLAGS(name, interval_init, burst_init, 0)
#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init) \
    rate_limit_state name = RATELIMIT_STATE_INIT(name, interval_init, burst_init)

static inline void ratelimit_state_init(rate_limit_state *rs, int interval, int burst)
{
    *rs = (rate_limit_state)RATELIMIT_STATE_INIT(*rs, interval, burst);
}
static inline void ratelimit_set_flags(rate_limit_state *rs, unsigned long flags) { rs->flags = flags; }

// 1 when the event may proceed, 0 when it is suppressed.
int ___ratelimit(rate_limit_state *rs, const char *func);
#define __ratelimit(state) ___ratelimit(state, __func__)
