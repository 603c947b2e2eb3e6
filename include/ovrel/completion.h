#pragma once
// declared ahead of its implementation
// Completions: a one-shot or counted done-event that tasks wait for.
#include <ovrel/wait.h>

struct completion {
    unsigned int done;
    wait_queue_head wait;
};
#define COMPLETION_INITIALIZER(work) { 0, __WAIT_QUEUE_HEAD_INITIALIZER((work).wait) }
#define DECLARE_COMPLETION(work) completion work = COMPLETION_INITIALIZER(work)

static inline void init_completion(completion *x)
{
    x->done = 0;
    init_waitqueue_head(&x->wait);
}
static inline void reinit_completion(completion *x) { x->done = 0; }
void complete(completion *x);
void complete_all(completion *x);
void wait_for_completion(completion *x);
bool completion_done(completion *x);
