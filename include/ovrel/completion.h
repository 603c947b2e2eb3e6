#pragma once
// Completions: one side waits until the other says it is done.
// (declared ahead of its implementation: the wait-queue code owns this header)
#include <ovrel/wait.h>

struct completion {
    unsigned int done;
    wait_queue_head wait;
};

#define COMPLETION_INITIALIZER(work) {0, __WAIT_QUEUE_HEAD_INITIALIZER((work).wait)}
#define DECLARE_COMPLETION(work) completion work = COMPLETION_INITIALIZER(work)
#define DECLARE_COMPLETION_ONSTACK(work) DECLARE_COMPLETION(work)

void init_completion(completion *x);
void reinit_completion(completion *x);
void complete(completion *x);
void complete_all(completion *x);
void wait_for_completion(completion *x);
[[nodiscard]] int wait_for_completion_killable(completion *x);
[[nodiscard]] unsigned long wait_for_completion_timeout(completion *x, unsigned long timeout);
bool try_wait_for_completion(completion *x);
bool completion_done(completion *x);
// declared ahead of its implementation
// 0, or -ERESTARTSYS when a signal allowed by `state` ended the wait.
[[nodiscard]] int wait_for_completion_state(completion *x, unsigned int state);
