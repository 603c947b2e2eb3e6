// Stand-ins of sleeping locks (synchronization).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// --- sleeping locks (synchronization) ------------------------------------------
// With one CPU and no scheduler a contended sleeping lock cannot be released
// by anyone else: that would be a deadlock, reported as a bug.
STANDIN void sema_init(semaphore *sem, int val)
{
    spin_lock_init(&sem->lock);
    sem->count = val;
    INIT_LIST_HEAD(&sem->wait_list);
}
STANDIN void down(semaphore *sem)
{
    BUG_ON(sem->count == 0);
    sem->count--;
}
STANDIN int down_interruptible(semaphore *sem)
{
    down(sem);
    return 0;
}
STANDIN int down_trylock(semaphore *sem)
{
    if (sem->count == 0)
        return 1;
    sem->count--;
    return 0;
}
STANDIN void up(semaphore *sem) { sem->count++; }
STANDIN void mutex_init(mutex *lock)
{
    atomic_long_set(&lock->owner, 0);
    spin_lock_init(&lock->wait_lock);
    INIT_LIST_HEAD(&lock->wait_list);
}
STANDIN int mutex_trylock(mutex *lock)
{
    long free = 0;
    return __atomic_compare_exchange_n(&lock->owner.counter, &free, (long)current, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}
// Kernel threads run now (workers among them), so a contended mutex can be
// released by another task: wait a tick at a time until it is.
STANDIN void mutex_lock(mutex *lock)
{
    while (!mutex_trylock(lock)) {
        BUG_ON(atomic_long_read(&lock->owner) == (long)current);
        (void)schedule_timeout_uninterruptible(1);
    }
}
STANDIN void mutex_unlock(mutex *lock) { __atomic_store_n(&lock->owner.counter, 0L, __ATOMIC_RELEASE); }
STANDIN bool mutex_is_locked(mutex *lock) { return atomic_long_read(&lock->owner) != 0; }

