#pragma once
// Wait queues: tasks sleep on a queue head until a condition holds; wakers
// walk the queue and call each entry's wake function, which normally wakes
// the entry's task through the scheduler (default_wake_function).
#include <ovrel/list.h>
#include <ovrel/spinlock.h>
#include <ovrel/sched.h>

struct task_struct;
struct wait_queue_entry;
typedef int (*wait_queue_func_t)(wait_queue_entry *wq_entry, unsigned mode, int flags, void *key);

// Entry flags.
#define WAIT_EXCLUSIVE 0x01
#define WAIT_WOKEN 0x02
#define WAIT_BOOKMARK 0x04
#define WAIT_PRIORITY 0x20
#define WQ_FLAG_EXCLUSIVE WAIT_EXCLUSIVE
#define WQ_FLAG_WOKEN WAIT_WOKEN
#define WQ_FLAG_BOOKMARK WAIT_BOOKMARK
#define WQ_FLAG_PRIORITY WAIT_PRIORITY

// Wake flag: the waker is about to sleep.
#define WAKE_SYNC 0x10
// A wake walk handles at most this many entries per hold of the queue lock.
#define WAITQUEUE_WALK_BREAK_CNT 64

struct wait_queue_entry {
    unsigned int flags;
    void *private_; // usually the sleeping task
    wait_queue_func_t func;
    list_head entry; // self-linked while on no queue
};
typedef wait_queue_entry wait_queue_entry_t;

struct wait_queue_head {
    spinlock lock;
    list_head head; // priority entries, then non-exclusive, then exclusive
};
typedef wait_queue_head wait_queue_head_t;

// Task states (task_struct.__state) and wake modes.
#ifndef TASK_RUNNING
#define TASK_RUNNING 0x0000
#define TASK_INTERRUPTIBLE 0x0001
#define TASK_UNINTERRUPTIBLE 0x0002
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)
#endif
#ifndef TASK_WAKEKILL
#define TASK_WAKEKILL 0x0100
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#endif
#ifndef TASK_NOLOAD
#define TASK_NOLOAD 0x0400
#define TASK_IDLE (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)
#endif
#ifndef TASK_FREEZABLE
#define TASK_FREEZABLE 0x2000
#endif

// The restart code a sleep interrupted by a signal answers with.
#ifndef ERESTARTSYS
#define ERESTARTSYS 512
#endif

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) { { { 0 } }, LIST_HEAD_INIT((name).head) }
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

// The name and key label the lock for lock validation only.
void __init_waitqueue_head(wait_queue_head *wq_head, const char *name, void *key);
static inline void init_waitqueue_head(wait_queue_head *wq_head) { __init_waitqueue_head(wq_head, nullptr, nullptr); }
void init_wait_entry(wait_queue_entry *wq_entry, int flags);
static inline void init_waitqueue_entry(wait_queue_entry *wq_entry, task_struct *p);
void add_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
void add_wait_queue_exclusive(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
void add_wait_queue_priority(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
void remove_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
void prepare_to_wait(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state);
// True only when the entry was added to an empty queue.
bool prepare_to_wait_exclusive(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state);
// 0, or -ERESTARTSYS (entry dequeued) when a signal counts for `state`.
[[nodiscard]] long prepare_to_wait_event(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state);
void finish_wait(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
int autoremove_wake_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);
int woken_wake_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);
// Wakes the entry's task (private_) through the scheduler.
int default_wake_function(wait_queue_entry *wq_entry, unsigned mode, int wake_flags, void *key);
long wait_woken(wait_queue_entry *wq_entry, unsigned mode, long timeout);
// Called with the queue lock held; -ERESTARTSYS (lock still held) on a signal.
int do_wait_intr(wait_queue_head *wq_head, wait_queue_entry *wq_entry) __requires(&wq_head->lock);
int do_wait_intr_irq(wait_queue_head *wq_head, wait_queue_entry *wq_entry) __requires(&wq_head->lock);

// Wakes every non-exclusive waiter and up to nr_exclusive exclusive ones
// (0: all); answers how many exclusive waiters were woken.
int __wake_up(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key);
void __wake_up_sync_key(wait_queue_head *wq_head, unsigned int mode, void *key);
void __wake_up_sync(wait_queue_head *wq_head, unsigned int mode);
void __wake_up_locked(wait_queue_head *wq_head, unsigned int mode, int nr) __requires(&wq_head->lock);
void __wake_up_locked_key(wait_queue_head *wq_head, unsigned int mode, void *key) __requires(&wq_head->lock);
void __wake_up_locked_sync_key(wait_queue_head *wq_head, unsigned int mode, void *key)
    __requires(&wq_head->lock);
void __wake_up_locked_key_bookmark(wait_queue_head *wq_head, unsigned int mode, void *key,
                                   wait_queue_entry *bookmark) __requires(&wq_head->lock);
void __wake_up_pollfree(wait_queue_head *wq_head);
void schedule(void);

#define wake_up(x) __wake_up(x, TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr) __wake_up(x, TASK_NORMAL, nr, nullptr)
#define wake_up_all(x) __wake_up(x, TASK_NORMAL, 0, nullptr)
#define wake_up_interruptible(x) __wake_up(x, TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_all(x) __wake_up(x, TASK_INTERRUPTIBLE, 0, nullptr)
#define wake_up_locked(x) __wake_up_locked((x), TASK_NORMAL, 1)
#define wake_up_all_locked(x) __wake_up_locked((x), TASK_NORMAL, 0)
#define wake_up_poll(x, m) __wake_up(x, TASK_NORMAL, 1, (void *)(unsigned long)(m))
#define wake_up_interruptible_poll(x, m) __wake_up(x, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)(m))
#define wake_up_interruptible_sync_poll(x, m) __wake_up_sync_key((x), TASK_INTERRUPTIBLE, (void *)(unsigned long)(m))

static inline void init_waitqueue_entry(wait_queue_entry *wq_entry, task_struct *p)
{
    wq_entry->flags = 0;
    wq_entry->private_ = p;
    wq_entry->func = default_wake_function;
    INIT_LIST_HEAD(&wq_entry->entry);
}
static inline void init_waitqueue_func_entry(wait_queue_entry *wq_entry, wait_queue_func_t func)
{
    wq_entry->flags = 0;
    wq_entry->private_ = nullptr;
    wq_entry->func = func;
    INIT_LIST_HEAD(&wq_entry->entry);
}

static inline bool waitqueue_active(wait_queue_head *wq_head) { return !list_empty(&wq_head->head); }
static inline bool wq_has_single_sleeper(wait_queue_head *wq_head)
{
    return !list_empty(&wq_head->head) && wq_head->head.next == wq_head->head.prev;
}
static inline bool wq_has_sleeper(wait_queue_head *wq_head)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return waitqueue_active(wq_head);
}
// Queue manipulation for callers that hold the lock.
static inline void __add_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
    list_head *head = &wq_head->head;
    wait_queue_entry *wq;
    list_for_each_entry(wq, &wq_head->head, entry) {
        if (!(wq->flags & WAIT_PRIORITY))
            break;
        head = &wq->entry;
    }
    list_add(&wq_entry->entry, head);
}
static inline void __add_wait_queue_entry_tail(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
    list_add_tail(&wq_entry->entry, &wq_head->head);
}
static inline void __remove_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
    list_del(&wq_entry->entry);
}

#define DEFINE_WAIT_FUNC(name, function)                                          \
    wait_queue_entry name = {0, current, function, LIST_HEAD_INIT((name).entry)}
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, autoremove_wake_function)
#define DECLARE_WAITQUEUE(name, tsk)                                              \
    wait_queue_entry name = {0, tsk, default_wake_function, {nullptr, nullptr}}

// Timed sleeps (in the state the caller set, or the one the name says);
// they answer the ticks left, 0 when the time ran out.
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_idle(long timeout);
long io_schedule_timeout(long timeout);

// The sleep loop of the wait_event family: `cmd` sleeps (schedule() or a
// timed variant updating __ret); the statement expression answers __ret.
#define ___wait_is_interruptible(state) ((state) & (TASK_INTERRUPTIBLE | TASK_WAKEKILL))
#define ___wait_event(wq_head, condition, state, exclusive, ret, cmd)             \
    ({                                                                            \
        wait_queue_entry __wq_entry;                                              \
        long __ret = ret;                                                         \
        init_wait_entry(&__wq_entry, exclusive ? WAIT_EXCLUSIVE : 0);             \
        for (;;) {                                                                \
            long __int = prepare_to_wait_event(&(wq_head), &__wq_entry, state);   \
            if (condition)                                                        \
                break;                                                            \
            if (___wait_is_interruptible(state) && __int) {                       \
                __ret = __int; /* the entry is already dequeued */               \
                break;                                                            \
            }                                                                     \
            cmd;                                                                  \
        }                                                                         \
        finish_wait(&(wq_head), &__wq_entry);                                     \
        __ret;                                                                    \
    })

#define ___wait_cond_timeout(condition)                                           \
    ({                                                                            \
        bool __cond = (condition);                                                \
        if (__cond && !__ret)                                                     \
            __ret = 1;                                                            \
        __cond || !__ret;                                                         \
    })

// Sleeps uninterruptibly until condition is true.
#define wait_event(wq_head, condition)                                            \
    do {                                                                          \
        if (condition)                                                            \
            break;                                                                \
        (void)___wait_event(wq_head, condition, TASK_UNINTERRUPTIBLE, 0, 0, schedule()); \
    } while (0)
// 0 when woken by the condition, -ERESTARTSYS on a signal.
#define wait_event_interruptible(wq_head, condition)                              \
    ({                                                                            \
        int __r = 0;                                                              \
        if (!(condition))                                                         \
            __r = ___wait_event(wq_head, condition, TASK_INTERRUPTIBLE, 0, 0, schedule()); \
        __r;                                                                      \
    })
#define wait_event_killable(wq_head, condition)                                   \
    ({                                                                            \
        int __r = 0;                                                              \
        if (!(condition))                                                         \
            __r = ___wait_event(wq_head, condition, TASK_KILLABLE, 0, 0, schedule()); \
        __r;                                                                      \
    })
#define wait_event_idle(wq_head, condition)                                       \
    do {                                                                          \
        if (condition)                                                            \
            break;                                                                \
        (void)___wait_event(wq_head, condition, TASK_IDLE, 0, 0, schedule());     \
    } while (0)
// Ticks left (at least 1) when the condition became true, 0 on timeout.
#define wait_event_timeout(wq_head, condition, timeout)                           \
    ({                                                                            \
        long __ret = timeout;                                                     \
        if (!___wait_cond_timeout(condition))                                     \
            __ret = ___wait_event(wq_head, ___wait_cond_timeout(condition),       \
                                  TASK_UNINTERRUPTIBLE, 0, timeout,               \
                                  __ret = schedule_timeout(__ret));               \
        __ret;                                                                    \
    })
#define wait_event_interruptible_timeout(wq_head, condition, timeout)             \
    ({                                                                            \
        long __ret = timeout;                                                     \
        if (!___wait_cond_timeout(condition))                                     \
            __ret = ___wait_event(wq_head, ___wait_cond_timeout(condition),       \
                                  TASK_INTERRUPTIBLE, 0, timeout,                 \
                                  __ret = schedule_timeout(__ret));               \
        __ret;                                                                    \
    })
#define wait_event_idle_timeout(wq_head, condition, timeout)                      \
    ({                                                                            \
        long __ret = timeout;                                                     \
        if (!___wait_cond_timeout(condition))                                     \
            __ret = ___wait_event(wq_head, ___wait_cond_timeout(condition),       \
                                  TASK_IDLE, 0, timeout,                          \
                                  __ret = schedule_timeout(__ret));               \
        __ret;                                                                    \
    })
#define wait_event_exclusive_cmd(wq_head, condition, cmd1, cmd2)                  \
    do {                                                                          \
        if (condition)                                                            \
            break;                                                                \
        (void)___wait_event(wq_head, condition, TASK_UNINTERRUPTIBLE, 1, 0,       \
                            cmd1; schedule(); cmd2);                              \
    } while (0)
