/*
 * Puts a sleeper's entry on a spinlocked list and lets wakers reach it through the entry's
 * callback. A sleeper queues itself and sets its task state before it tests the condition, and
 * calls schedule() only if the test fails. A waker works the other way round, changing the
 * condition before it looks at the list. With both orders kept, a wake-up that lands between the
 * test and the sleep is not lost.
 */
#pragma once
// Wait queues: tasks sleep on a queue head until a condition holds; wakers
// call the entries' wake functions. The scheduler implements sleeping and
// waking (schedule, default_wake_function).
#include <ovrel/list.h>
#include <ovrel/spinlock.h>
#include <ovrel/sched.h>

struct wait_queue_entry;
typedef int (*wait_queue_func_t)(wait_queue_entry *wq_entry, unsigned mode, int flags, void *key);

#define WQ_FLAG_EXCLUSIVE 0x01

struct wait_queue_entry {
    unsigned int flags;
    void *private_;
    wait_queue_func_t func;
    list_head entry;
};

struct wait_queue_head {
    spinlock lock;
    list_head head;
};
typedef wait_queue_head wait_queue_head_t;

#define TASK_RUNNING 0x0000
#define TASK_INTERRUPTIBLE 0x0001
#define TASK_UNINTERRUPTIBLE 0x0002
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

// The list head must point at itself to be empty, so name has to be the very variable being
// initialised.
#define __WAIT_QUEUE_HEAD_INITIALIZER(name) { { { 0 } }, LIST_HEAD_INIT((name).head) }
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

void init_waitqueue_head(wait_queue_head *wq_head);
void init_wait_entry(wait_queue_entry *wq_entry, int flags);
void add_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
void remove_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
// Has to be repeated before every test in a wait loop: a task comes back from schedule() running,
// and unless its state is set again the next schedule() would not put it to sleep.
void prepare_to_wait(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state);
bool prepare_to_wait_exclusive(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state);
// Needed even when the condition held at once after queueing, because the task state is then still
// a sleeping one and the entry, often on the caller's stack, may still be linked.
void finish_wait(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
// Wakes up to nr_exclusive exclusive waiters (0: all) and every
// non-exclusive one; answers the number of waiters woken.
int __wake_up(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key);
int autoremove_wake_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);
void schedule(void);

// With two plain and three exclusive waiters, this wakes at most three tasks, while wake_up_all()
// can wake all five.
#define wake_up(x) __wake_up(x, TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr) __wake_up(x, TASK_NORMAL, nr, nullptr)
#define wake_up_all(x) __wake_up(x, TASK_NORMAL, 0, nullptr)

static inline bool waitqueue_active(wait_queue_head *wq_head) { return !list_empty(&wq_head->head); }
static inline bool wq_has_sleeper(wait_queue_head *wq_head)
{
    // Keeps the list read from passing the caller's earlier store to the condition; otherwise the
    // waker could see an empty list while the sleeper still sees the old condition.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return waitqueue_active(wq_head);
}

#define DEFINE_WAIT(name)                                                         \
    wait_queue_entry name = {0, current, autoremove_wake_function,                \
                             LIST_HEAD_INIT((name).entry)}

// Sleeps uninterruptibly until condition is true.
#define wait_event(wq_head, condition)                                            \
    do {                                                                          \
        if (condition)                                                            \
            break;                                                                \
        DEFINE_WAIT(__wait);                                                      \
        for (;;) {                                                                \
            prepare_to_wait(&(wq_head), &__wait, TASK_UNINTERRUPTIBLE);           \
            if (condition)                                                        \
                break;                                                            \
            schedule();                                                           \
        }                                                                         \
        finish_wait(&(wq_head), &__wait);                                         \
    } while (0)
