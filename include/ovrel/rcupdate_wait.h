#pragma once
// Synchronous waits for grace periods: an on-stack record whose callback
// completes its completion.
#include <ovrel/completion.h>
#include <ovrel/rcupdate.h>

// An on-stack synchronous wait: the callback completes the completion.
struct rcu_synchronize {
    rcu_head head;
    completion completion;
};
void wakeme_after_rcu(rcu_head *head);
// Waits for a grace period of each of n flavours at once (one wait per
// distinct queueing function); with checktiny, call_rcu is skipped.
void __wait_rcu_gp(bool checktiny, int n, call_rcu_func_t *crcu_array, rcu_synchronize *rs_array);
