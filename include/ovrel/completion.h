#pragma once
// declared ahead of its implementation
// Completions: a one-shot or counted "done" event; complete() hands out one
// unit and wakes one waiter, complete_all() opens it for everybody until it
// is re-initialised.
#include <ovrel/wait.h>

struct completion {
    unsigned int done;
    wait_queue_head wait; // its lock also guards `done`
};

static inline void init_completion(completion *x)
{
    x->done = 0;
    init_waitqueue_head(&x->wait);
}
static inline void reinit_completion(completion *x) { x->done = 0; }

void complete(completion *x);
void complete_all(completion *x);
void wait_for_completion(completion *x);
[[nodiscard]] int wait_for_completion_killable(completion *x);
[[nodiscard]] int wait_for_completion_state(completion *x, unsigned int state);
