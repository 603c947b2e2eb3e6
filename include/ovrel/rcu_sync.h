#pragma once
// rcu_sync: lets a rarely active writer switch readers from a fast path to
// a slow path and back, paying one normal grace period each way. Readers
// take the fast path while rcu_sync_is_idle() answers true (under an RCU
// read-side section).
#include <ovrel/rcupdate.h>
#include <ovrel/wait.h>

enum { GP_IDLE = 0, GP_ENTER, GP_PASSED, GP_EXIT, GP_REPLAY };

struct rcu_sync {
    int gp_state;           // guarded by gp_wait.lock
    int gp_count;           // writers inside; guarded by gp_wait.lock
    wait_queue_head gp_wait;
    rcu_head cb_head;
};

static inline bool rcu_sync_is_idle(rcu_sync *rsp) { return !READ_ONCE(rsp->gp_state); }

void rcu_sync_init(rcu_sync *rsp);
// Boot-time shortcut: readers are on the slow path from the start.
void rcu_sync_enter_start(rcu_sync *rsp);
// Switches readers to the slow path; returns once they all are there. May sleep.
void rcu_sync_enter(rcu_sync *rsp);
// Lets readers back to the fast path one grace period after the last exit.
void rcu_sync_exit(rcu_sync *rsp);
void rcu_sync_dtor(rcu_sync *rsp);
