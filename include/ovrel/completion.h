#pragma once
// Completions: a one-shot or counted "done" event. complete() hands out one
// unit and wakes one waiter; complete_all() opens the gate for everybody
// until the completion is re-initialised.
#include <ovrel/swait.h>

struct completion {
    unsigned int done; // units available; all ones: completed for all
    swait_queue_head wait; // its lock also guards `done`
};

#define COMPLETION_INITIALIZER(work) { 0, __SWAIT_QUEUE_HEAD_INITIALIZER((work).wait) }
#define COMPLETION_INITIALIZER_ONSTACK(work) (*({ init_completion(&work); &work; }))
#define DECLARE_COMPLETION(work) completion work = COMPLETION_INITIALIZER(work)
#define DECLARE_COMPLETION_ONSTACK(work) completion work = COMPLETION_INITIALIZER_ONSTACK(work)

static inline void init_completion(completion *x)
{
    x->done = 0;
    init_swait_queue_head(&x->wait);
}
static inline void reinit_completion(completion *x) { x->done = 0; }

void complete(completion *x);
void complete_all(completion *x);
// Takes a unit without sleeping; false when none is available.
[[nodiscard]] bool try_wait_for_completion(completion *x);
bool completion_done(completion *x);

void wait_for_completion(completion *x);
void wait_for_completion_io(completion *x);
// 0 on timeout, else the ticks left (at least 1).
unsigned long wait_for_completion_timeout(completion *x, unsigned long timeout);
unsigned long wait_for_completion_io_timeout(completion *x, unsigned long timeout);
// -ERESTARTSYS when a signal ended the wait.
[[nodiscard]] int wait_for_completion_interruptible(completion *x);
[[nodiscard]] long wait_for_completion_interruptible_timeout(completion *x, unsigned long timeout);
[[nodiscard]] int wait_for_completion_killable(completion *x);
[[nodiscard]] long wait_for_completion_killable_timeout(completion *x, unsigned long timeout);
[[nodiscard]] int wait_for_completion_state(completion *x, unsigned int state);
