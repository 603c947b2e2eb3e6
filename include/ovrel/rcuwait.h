#pragma once
// rcuwait: a slot for one sleeping task that a waker finds under RCU.
#include <ovrel/rcupdate.h>
#include <ovrel/sched.h>

struct rcuwait {
    task_struct *task;
};
static inline void rcuwait_init(rcuwait *w) { w->task = nullptr; }
// declared ahead of its implementation (processes)
// Wakes the task in the slot, if any; answers whether one was there.
int rcuwait_wake_up(rcuwait *w);
// Clears the slot and sets the current task running.
void finish_rcuwait(rcuwait *w);

// Sleeps in `state` until `condition` holds (the task is in the slot meanwhile).
#define rcuwait_wait_event(w, condition, state)                                   \
    ({                                                                            \
        rcu_assign_pointer((w)->task, current);                                   \
        for (;;) {                                                                \
            set_current_state(state);                                             \
            if (condition)                                                        \
                break;                                                            \
            schedule();                                                           \
        }                                                                         \
        finish_rcuwait(w);                                                        \
    })
