#pragma once
// Simple wait queues: plain task waiters woken in arrival order, no wake
// functions or keys; a wake-all drops the lock between waiters.
#include <ovrel/list.h>
#include <ovrel/spinlock.h>
#include <ovrel/sched.h>

struct swait_queue_head {
    spinlock lock;
    list_head task_list; // waiters in arrival order
};

// One waiter, normally on the sleeper's stack.
struct swait_queue {
    task_struct *task;
    list_head task_list; // self-linked while on no queue
};

#define __SWAIT_QUEUE_HEAD_INITIALIZER(name) { { { 0 } }, LIST_HEAD_INIT((name).task_list) }
#define DECLARE_SWAIT_QUEUE_HEAD(name) swait_queue_head name = __SWAIT_QUEUE_HEAD_INITIALIZER(name)
#define DECLARE_SWAITQUEUE(name) swait_queue name = {current, LIST_HEAD_INIT((name).task_list)}

// The name and key label the lock for lock validation only.
void __init_swait_queue_head(swait_queue_head *q, const char *name, void *key);
static inline void init_swait_queue_head(swait_queue_head *q) { __init_swait_queue_head(q, nullptr, nullptr); }
static inline bool swait_active(swait_queue_head *q) { return !list_empty(&q->task_list); }
static inline bool swq_has_sleeper(swait_queue_head *q)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return swait_active(q);
}

void swake_up_locked(swait_queue_head *q) __requires(&q->lock);
void swake_up_all_locked(swait_queue_head *q) __requires(&q->lock);
void swake_up_one(swait_queue_head *q);
// Must be called with interrupts enabled.
void swake_up_all(swait_queue_head *q);
void __prepare_to_swait(swait_queue_head *q, swait_queue *wait) __requires(&q->lock);
void prepare_to_swait_exclusive(swait_queue_head *q, swait_queue *wait, int state);
// 0, or -ERESTARTSYS (waiter unlinked) when a signal counts for `state`.
[[nodiscard]] long prepare_to_swait_event(swait_queue_head *q, swait_queue *wait, int state);
void __finish_swait(swait_queue_head *q, swait_queue *wait) __requires(&q->lock);
void finish_swait(swait_queue_head *q, swait_queue *wait);
