#pragma once
// Sleeping locks. The owner word holds the owning task (0 when free); the
// waiters queue on wait_list under wait_lock.
#include <ovrel/atomic.h>
#include <ovrel/list.h>
#include <ovrel/spinlock.h>

struct mutex {
    atomic_long_t owner;
    spinlock wait_lock;
    list_head wait_list;
};
#define __MUTEX_INITIALIZER(name) { ATOMIC_INIT(0), { { 0 } }, LIST_HEAD_INIT((name).wait_list) }
#define DEFINE_MUTEX(name) mutex name = __MUTEX_INITIALIZER(name)

void mutex_init(mutex *lock);
void mutex_lock(mutex *lock);
[[nodiscard]] int mutex_trylock(mutex *lock);
void mutex_unlock(mutex *lock);
bool mutex_is_locked(mutex *lock);
