#pragma once
// Sleeping locks with one owner. The owner word holds the owning task and
// three flag bits; the uncontended lock and unlock are one compare-exchange
// each. Contended lockers spin while the owner runs, then sleep on a FIFO
// wait list under wait_lock; the first waiter may ask for a direct hand-over.
#include <ovrel/atomic.h>
#include <ovrel/list.h>
#include <ovrel/spinlock.h>
#include <ovrel/osq_lock.h>

struct task_struct;
struct ww_acquire_ctx;

#define MUTEX_FLAG_WAITERS 0x01 // the wait list is not empty
#define MUTEX_FLAG_HANDOFF 0x02 // the first waiter asks for a hand-over
#define MUTEX_FLAG_PICKUP 0x04  // handed to the owner task, not yet picked up
#define MUTEX_FLAGS 0x07

struct __capability("mutex") mutex {
    atomic_long_t owner;
    spinlock wait_lock;
    optimistic_spin_queue osq;
    list_head wait_list;
};
#define __MUTEX_INITIALIZER(name) \
    { ATOMIC_INIT(0), { { 0 } }, OSQ_LOCK_UNLOCKED, LIST_HEAD_INIT((name).wait_list) }
#define DEFINE_MUTEX(name) mutex name = __MUTEX_INITIALIZER(name)

// A sleeping locker, on its own stack.
struct mutex_waiter {
    list_head list;
    task_struct *task;
    ww_acquire_ctx *ww_ctx;
};

// The lock operations are the primitives the lock analysis trusts: their
// bodies are exempt from it, callers are checked against these annotations.
// The name and key label the lock for lock validation only.
void __mutex_init(mutex *lock, const char *name, void *key) __no_thread_safety_analysis;
static inline void mutex_init(mutex *lock) __no_thread_safety_analysis { __mutex_init(lock, nullptr, nullptr); }
static inline void mutex_destroy(mutex *lock) {}
void mutex_lock(mutex *lock) __acquires(lock) __no_thread_safety_analysis;
// 0, or -EINTR (not taken) when a signal ended the wait.
[[nodiscard]] int mutex_lock_interruptible(mutex *lock) __try_acquires(0, lock) __no_thread_safety_analysis;
[[nodiscard]] int mutex_lock_killable(mutex *lock) __try_acquires(0, lock) __no_thread_safety_analysis;
void mutex_lock_io(mutex *lock) __acquires(lock) __no_thread_safety_analysis;
#define mutex_lock_nested(lock, subclass) mutex_lock(lock)
[[nodiscard]] int mutex_trylock(mutex *lock) __try_acquires(1, lock) __no_thread_safety_analysis;
void mutex_unlock(mutex *lock) __releases(lock) __no_thread_safety_analysis;
bool mutex_is_locked(mutex *lock);
// Decrements cnt; when that reaches 0 answers 1 holding the lock.
[[nodiscard]] int atomic_dec_and_mutex_lock(atomic_t *cnt, mutex *lock) __try_acquires(1, lock)
    __no_thread_safety_analysis;

// `guard<mutex> g(&lock);` holds the mutex for the guard's scope.
template <> struct lock_policy<mutex> {
    using lock_type = mutex;
    struct state {};
    static void lock(mutex *l, state &) __acquires(l) { mutex_lock(l); }
    static void unlock(mutex *l, state &) __releases(l) { mutex_unlock(l); }
};
