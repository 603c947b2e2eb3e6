#pragma once
// Wound-wait mutexes: several locks of one class taken in any order by
// transactions stamped with their age. On a conflict the younger
// transaction backs off (-EDEADLK), releases what it holds and starts again:
// in wait-die mode the younger waiter dies at once, in wound-wait mode the
// older waiter wounds the younger holder.
#include <ovrel/mutex.h>

struct ww_class {
    atomic_long_t stamp;
    const char *acquire_name;
    const char *mutex_name;
    unsigned int is_wait_die;
};

struct ww_acquire_ctx {
    task_struct *task;
    unsigned long stamp; // smaller is older
    unsigned int acquired; // locks held through this context
    unsigned short wounded;
    unsigned short is_wait_die;
};

struct ww_mutex {
    mutex base;
    ww_acquire_ctx *ctx; // the context that holds it, if any
};

#define __WW_CLASS_INITIALIZER(ww_class, _is_wait_die) \
    { ATOMIC_INIT(0), #ww_class "_acquire", #ww_class "_mutex", _is_wait_die }
#define DEFINE_WD_CLASS(classname) ww_class classname = __WW_CLASS_INITIALIZER(classname, 1)
#define DEFINE_WW_CLASS(classname) ww_class classname = __WW_CLASS_INITIALIZER(classname, 0)

static inline void ww_mutex_init(ww_mutex *lock, ww_class *ww_class)
{
    mutex_init(&lock->base);
    lock->ctx = nullptr;
}
void ww_acquire_init(ww_acquire_ctx *ctx, ww_class *ww_class);
static inline void ww_acquire_done(ww_acquire_ctx *ctx) {}
static inline void ww_acquire_fini(ww_acquire_ctx *ctx) {}
static inline bool ww_mutex_is_locked(ww_mutex *lock) { return mutex_is_locked(&lock->base); }

// 0; -EDEADLK (back off); -EALREADY (the context holds it already).
[[nodiscard]] int ww_mutex_lock(ww_mutex *lock, ww_acquire_ctx *ctx);
// As ww_mutex_lock, or -EINTR on a signal.
[[nodiscard]] int ww_mutex_lock_interruptible(ww_mutex *lock, ww_acquire_ctx *ctx);
// After a back-off: sleeps for the contended lock (cannot fail then).
static inline void ww_mutex_lock_slow(ww_mutex *lock, ww_acquire_ctx *ctx)
{
    (void)ww_mutex_lock(lock, ctx); // holding nothing, the context cannot be told to back off
}
[[nodiscard]] int ww_mutex_trylock(ww_mutex *lock, ww_acquire_ctx *ctx);
void ww_mutex_unlock(ww_mutex *lock);
