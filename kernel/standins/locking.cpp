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
STANDIN void mutex_lock(mutex *lock)
{
    BUG_ON(atomic_long_read(&lock->owner));
    atomic_long_set(&lock->owner, (long)current);
}
STANDIN int mutex_trylock(mutex *lock)
{
    if (atomic_long_read(&lock->owner))
        return 0;
    atomic_long_set(&lock->owner, (long)current);
    return 1;
}
STANDIN void mutex_unlock(mutex *lock) { atomic_long_set(&lock->owner, 0); }
STANDIN bool mutex_is_locked(mutex *lock) { return atomic_long_read(&lock->owner) != 0; }

// --- completions and reader-writer semaphores (synchronization) -----------------
// Waiting for a completion nobody has completed yet needs the scheduler
// (wait_event sleeps); until it exists that is a bug, as for the locks above.
#include <ovrel/completion.h>
#include <ovrel/rwsem.h>
STANDIN void complete(completion *x)
{
    unsigned long flags;
    spin_lock_irqsave(&x->wait.lock, flags);
    if (x->done != ~0U)
        x->done++;
    spin_unlock_irqrestore(&x->wait.lock, flags);
    wake_up(&x->wait);
}
STANDIN void complete_all(completion *x)
{
    unsigned long flags;
    spin_lock_irqsave(&x->wait.lock, flags);
    x->done = ~0U;
    spin_unlock_irqrestore(&x->wait.lock, flags);
    wake_up_all(&x->wait);
}
static bool standin_completion_take(completion *x)
{
    unsigned long flags;
    bool ok = false;
    spin_lock_irqsave(&x->wait.lock, flags);
    if (x->done) {
        if (x->done != ~0U)
            x->done--;
        ok = true;
    }
    spin_unlock_irqrestore(&x->wait.lock, flags);
    return ok;
}
STANDIN void wait_for_completion(completion *x) { wait_event(x->wait, standin_completion_take(x)); }
STANDIN int wait_for_completion_killable(completion *x)
{
    wait_for_completion(x);
    return 0;
}
STANDIN int wait_for_completion_state(completion *x, unsigned int state)
{
    wait_for_completion(x);
    return 0;
}
STANDIN void down_read(rw_semaphore *sem)
{
    BUG_ON(atomic_long_read(&sem->count) < 0);
    atomic_long_inc(&sem->count);
}
STANDIN void up_read(rw_semaphore *sem) { atomic_long_dec(&sem->count); }
STANDIN void down_write(rw_semaphore *sem)
{
    BUG_ON(atomic_long_read(&sem->count) != 0);
    atomic_long_set(&sem->count, -1);
}
STANDIN void up_write(rw_semaphore *sem) { atomic_long_set(&sem->count, 0); }
