#pragma once
// Scoped locking: `guard<Kind> g(&lock);` takes the lock and drops it when g
// goes out of scope, so no return path can leave it held. Kind names the lock
// and how it is taken (`spinlock`, `spinlock_irqsave`, `rwlock_read`,
// `mutex`, ...); each kind's header supplies its lock_policy. The guard is a
// scoped capability: the lock analysis knows the lock is held for exactly
// the guard's lifetime.
#include <ovrel/thread_safety.h>

// Per lock kind: `lock_type`, a `state` kept between lock and unlock (saved
// interrupt flags), static `lock`/`unlock`, and `shared = true` for readers.
template <typename Kind> struct lock_policy;

template <typename Kind> concept shared_lock_kind = requires { requires lock_policy<Kind>::shared; };

template <typename Kind> class [[nodiscard]] __scoped_capability guard {
    using policy = lock_policy<Kind>;
    using lock_type = typename policy::lock_type;
    lock_type *l;
    typename policy::state st;
    bool held = true;

public:
    __acquires(lock) explicit guard(lock_type *lock) requires(!shared_lock_kind<Kind>) : l(lock)
    {
        policy::lock(lock, st);
    }
    __acquires_shared(lock) explicit guard(lock_type *lock) requires shared_lock_kind<Kind> : l(lock)
    {
        policy::lock(lock, st);
    }
    // The analysis tracks the lock through the guard, not through `l`.
    ~guard() __releases() __no_thread_safety_analysis
    {
        if (held)
            policy::unlock(l, st);
    }
    // Drops the lock early, for a stretch that must run without it (a call
    // that may sleep or take other locks); lock() takes it back. Returning
    // in between is safe: the destructor drops only what is held.
    void unlock() __releases() __no_thread_safety_analysis
    {
        policy::unlock(l, st);
        held = false;
    }
    void lock() __acquires() __no_thread_safety_analysis
    {
        policy::lock(l, st);
        held = true;
    }
    guard(const guard &) = delete;
    guard &operator=(const guard &) = delete;
};
