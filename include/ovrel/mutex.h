#pragma once
// Sleeping locks. The owner word holds the owning task (0 when free); the
// waiters queue on wait_list under wait_lock.
#include <ovrel/atomic.h>
#include <ovrel/list.h>
#include <ovrel/spinlock.h>

struct __capability("mutex") mutex {
    atomic_long_t owner;
    spinlock wait_lock;
    list_head wait_list;
};
#define __MUTEX_INITIALIZER(name) { ATOMIC_INIT(0), { { 0 } }, LIST_HEAD_INIT((name).wait_list) }
#define DEFINE_MUTEX(name) mutex name = __MUTEX_INITIALIZER(name)

// The lock operations are the primitives the lock analysis trusts: their
// bodies are exempt from it, callers are checked against these annotations.
void mutex_init(mutex *lock) __no_thread_safety_analysis;
void mutex_lock(mutex *lock) __acquires(lock) __no_thread_safety_analysis;
[[nodiscard]] int mutex_trylock(mutex *lock) __try_acquires(1, lock) __no_thread_safety_analysis;
void mutex_unlock(mutex *lock) __releases(lock) __no_thread_safety_analysis;
bool mutex_is_locked(mutex *lock);

// `guard<mutex> g(&lock);` holds the mutex for the guard's scope.
template <> struct lock_policy<mutex> {
    using lock_type = mutex;
    struct state {};
    static void lock(mutex *l, state &) __acquires(l) { mutex_lock(l); }
    static void unlock(mutex *l, state &) __releases(l) { mutex_unlock(l); }
};
