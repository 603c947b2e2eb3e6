#pragma once
// RT mutexes: sleeping locks with priority inheritance. Waiters are ordered
// by priority (then deadline, then arrival); while a task waits, the owner
// runs at least at the waiter's priority, carried down a chain of owners
// that are blocked on further RT mutexes.
#include <ovrel/atomic.h>
#include <ovrel/rbtree.h>
#include <ovrel/spinlock.h>

struct task_struct;

// Bit 0 of the owner word: the lock has (or may have) waiters; every fast
// path fails while it is set.
#define RT_MUTEX_HAS_WAITERS 1UL

struct rt_mutex_base {
    spinlock wait_lock;
    rb_root_cached waiters; // leftmost: the top waiter
    task_struct *owner;     // with RT_MUTEX_HAS_WAITERS in bit 0
};

struct __capability("rt_mutex") rt_mutex {
    rt_mutex_base rtmutex;
};

// One ordering key: lower prio is more important; deadline-class tasks
// (negative prio) by earlier deadline.
struct rt_waiter_node {
    rb_node entry;
    int prio;
    u64 deadline;
};

// A blocked task's record, on its stack.
struct rt_mutex_waiter {
    rt_waiter_node tree;    // in the lock's waiters
    rt_waiter_node pi_tree; // in the owner's pi_waiters while top waiter
    task_struct *task;
    rt_mutex_base *lock;
    unsigned int wake_state;
};

#define RT_MUTEX_MIN_CHAINWALK 0
#define RT_MUTEX_FULL_CHAINWALK 1

#define __RT_MUTEX_BASE_INITIALIZER(name) { { { 0 } }, RB_ROOT_CACHED, nullptr }
#define __RT_MUTEX_INITIALIZER(name) { __RT_MUTEX_BASE_INITIALIZER(name.rtmutex) }
#define DEFINE_RT_MUTEX(name) rt_mutex name = __RT_MUTEX_INITIALIZER(name)

// The limit of steps of one chain walk (the "max_lock_depth" setting).
extern int max_lock_depth;

void rt_mutex_base_init(rt_mutex_base *rtb);
// The name and key label the lock for lock validation only.
void __rt_mutex_init(rt_mutex *lock, const char *name, void *key) __no_thread_safety_analysis;
static inline void rt_mutex_init(rt_mutex *lock) __no_thread_safety_analysis { __rt_mutex_init(lock, nullptr, nullptr); }
static inline bool rt_mutex_base_is_locked(rt_mutex_base *lock) { return READ_ONCE(lock->owner) != nullptr; }
static inline bool rt_mutex_is_locked(rt_mutex *lock) { return rt_mutex_base_is_locked(&lock->rtmutex); }

void rt_mutex_lock(rt_mutex *lock) __acquires(lock) __no_thread_safety_analysis;
// 0, or -EINTR (not taken) when a signal ended the wait.
[[nodiscard]] int rt_mutex_lock_interruptible(rt_mutex *lock) __try_acquires(0, lock) __no_thread_safety_analysis;
[[nodiscard]] int rt_mutex_lock_killable(rt_mutex *lock) __try_acquires(0, lock) __no_thread_safety_analysis;
[[nodiscard]] int rt_mutex_trylock(rt_mutex *lock) __try_acquires(1, lock) __no_thread_safety_analysis;
void rt_mutex_unlock(rt_mutex *lock) __releases(lock) __no_thread_safety_analysis;

// Called after a task's scheduling priority changed: re-walks its chain.
void rt_mutex_adjust_pi(task_struct *task);

// ---- proxy locking for priority-inheritance futexes (kernel/futex) ----
struct hrtimer_sleeper;
struct wake_q_head;
void rt_mutex_init_waiter(rt_mutex_waiter *waiter);
// The owner without the waiters bit.
task_struct *rt_mutex_base_owner(rt_mutex_base *lock);
// Makes `proxy_owner` the owner of a fresh lock / drops the proxy ownership
// of a lock without waiters.
void rt_mutex_init_proxy_locked(rt_mutex_base *lock, task_struct *proxy_owner) __no_thread_safety_analysis;
void rt_mutex_proxy_unlock(rt_mutex_base *lock) __no_thread_safety_analysis;
// Enqueues `waiter` for `task`: 1 taken at once, 0 queued, or -EDEADLK. The
// __ form runs with wait_lock held and leaves a failed waiter queued.
[[nodiscard]] int __rt_mutex_start_proxy_lock(rt_mutex_base *lock, rt_mutex_waiter *waiter, task_struct *task)
    __no_thread_safety_analysis;
[[nodiscard]] int rt_mutex_start_proxy_lock(rt_mutex_base *lock, rt_mutex_waiter *waiter, task_struct *task)
    __no_thread_safety_analysis;
// Blocks the current task on its queued waiter: 0 acquired, -EINTR,
// -ETIMEDOUT (the waiter stays queued: see the cleanup).
[[nodiscard]] int rt_mutex_wait_proxy_lock(rt_mutex_base *lock, hrtimer_sleeper *to, rt_mutex_waiter *waiter)
    __no_thread_safety_analysis;
// After a failed wait: true when the waiter was removed, false when the
// current task owns the lock after all.
[[nodiscard]] bool rt_mutex_cleanup_proxy_lock(rt_mutex_base *lock, rt_mutex_waiter *waiter)
    __no_thread_safety_analysis;
[[nodiscard]] int __rt_mutex_futex_trylock(rt_mutex_base *lock) __no_thread_safety_analysis;
[[nodiscard]] int rt_mutex_futex_trylock(rt_mutex_base *lock) __no_thread_safety_analysis;
// Releases the lock held by the current task to its top waiter (wait_lock
// held); true when a wake-up was queued on wqh.
[[nodiscard]] bool __rt_mutex_futex_unlock(rt_mutex_base *lock, wake_q_head *wqh) __no_thread_safety_analysis;
void rt_mutex_futex_unlock(rt_mutex_base *lock) __no_thread_safety_analysis;
// The task of the top waiter, or null.
task_struct *rt_mutex_next_owner(rt_mutex_base *lock) __no_thread_safety_analysis;
