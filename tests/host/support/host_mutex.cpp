// Host service: sleeping locks. Host threads yield while the lock is taken.
#include <ovrel/mutex.h>
#include <sched.h>

void __mutex_init(mutex *lock, const char *, void *)
{
    atomic_long_set(&lock->owner, 0);
    osq_lock_init(&lock->osq);
    spin_lock_init(&lock->wait_lock);
    INIT_LIST_HEAD(&lock->wait_list);
}

int mutex_trylock(mutex *lock)
{
    long free = 0;
    return __atomic_compare_exchange_n(&lock->owner.counter, &free, 1L, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

void mutex_lock(mutex *lock)
{
    while (!mutex_trylock(lock))
        sched_yield();
}

void mutex_unlock(mutex *lock) { __atomic_store_n(&lock->owner.counter, 0L, __ATOMIC_RELEASE); }

bool mutex_is_locked(mutex *lock) { return atomic_long_read(&lock->owner) != 0; }

// Host threads get no signals: the wait is never interrupted.
int mutex_lock_interruptible(mutex *lock)
{
    mutex_lock(lock);
    return 0;
}
