// Stand-ins of sleeping locks (synchronization).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// --- sleeping locks (synchronization) ------------------------------------------
// With one CPU and no scheduler a contended sleeping lock cannot be released
// by anyone else: that would be a deadlock, reported as a bug.
STANDIN void sema_init(semaphore *sem, int val)
{
    // The spinlock and wait list are set up although none of the semaphore calls here touch them:
    // count alone decides each result.
    spin_lock_init(&sem->lock);
    sem->count = val;
    INIT_LIST_HEAD(&sem->wait_list);
}
STANDIN void down(semaphore *sem)
{
    BUG_ON(sem->count == 0);
    sem->count--;
}
// Goes through down(), so it either takes the semaphore at once or stops at the BUG_ON. Callers
// see only 0.
STANDIN int down_interruptible(semaphore *sem)
{
    down(sem);
    return 0;
}
// Result is inverted compared with mutex_trylock: 0 means taken, 1 means the count was already
// zero and nothing changed.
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
    // Owner doubles as the lock state: zero is free, otherwise it holds the task pointer. A task
    // locking a mutex it already holds stops here too.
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

// --- completions (wait queues) ----------------------------------------------------------
STANDIN void init_completion(completion *x)
{
    x->done = 0;
    init_waitqueue_head(&x->wait);
}
// Resets only the count. The wait queue stays as it is, so init_completion must have run before.
STANDIN void reinit_completion(completion *x) { x->done = 0; }
STANDIN void complete(completion *x)
{
    unsigned long flags;
    spin_lock_irqsave(&x->wait.lock, flags);
    // UINT_MAX marks "done for good" and must not wrap to 0. Otherwise each call adds one pass:
    // two calls before any wait let two waits through.
    if (x->done != UINT_MAX)
        x->done++;
    spin_unlock_irqrestore(&x->wait.lock, flags);
    __wake_up(&x->wait, TASK_NORMAL, 1, nullptr);
}
STANDIN void complete_all(completion *x)
{
    unsigned long flags;
    spin_lock_irqsave(&x->wait.lock, flags);
    // The sticky value is set before the wake, so woken waiters find it. try_wait_for_completion
    // does not count it down, so later waits pass too until reinit_completion.
    x->done = UINT_MAX;
    spin_unlock_irqrestore(&x->wait.lock, flags);
    __wake_up(&x->wait, TASK_NORMAL, 0, nullptr);
}
STANDIN bool try_wait_for_completion(completion *x)
{
    unsigned long flags;
    bool ret = false;
    spin_lock_irqsave(&x->wait.lock, flags);
    if (x->done) {
        if (x->done != UINT_MAX)
            x->done--;
        ret = true;
    }
    spin_unlock_irqrestore(&x->wait.lock, flags);
    return ret;
}
STANDIN bool completion_done(completion *x) { return READ_ONCE(x->done) != 0; }
// Returns 0 on timeout, otherwise the time left, raised to at least 1 so that success in the last
// tick is not mistaken for a timeout.
static long standin_wait_for_common(completion *x, long timeout, int state)
{
    DEFINE_WAIT(wait);
    for (;;) {
        if (try_wait_for_completion(x))
            break;
        prepare_to_wait_exclusive(&x->wait, &wait, state);
        // Checked again once queued: a complete() between the failed try and the queueing would
        // otherwise be slept through. The pass itself is still taken by try_wait_for_completion at
        // the top of the loop.
        if (READ_ONCE(x->done)) {
            finish_wait(&x->wait, &wait);
            continue;
        }
        // Reached only after another failed try, so a completion arriving just as the time runs
        // out still counts.
        if (!timeout) {
            finish_wait(&x->wait, &wait);
            return 0;
        }
        timeout = schedule_timeout(timeout);
        finish_wait(&x->wait, &wait);
    }
    return timeout ? timeout : 1;
}
STANDIN void wait_for_completion(completion *x)
{
    (void)standin_wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}
STANDIN int wait_for_completion_killable(completion *x)
{
    (void)standin_wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE);
    return 0;
}
STANDIN unsigned long wait_for_completion_timeout(completion *x, unsigned long timeout)
{
    return standin_wait_for_common(x, (long)timeout, TASK_UNINTERRUPTIBLE);
}

// --- waits by task state and reader-writer semaphores (synchronization) ----------
#include <ovrel/rwsem.h>
STANDIN int wait_for_completion_state(completion *x, unsigned int state)
{
    (void)standin_wait_for_common(x, MAX_SCHEDULE_TIMEOUT, state);
    return 0;
}
// Without a second task that could hold it, a semaphore is never contended.
STANDIN void down_read(rw_semaphore *sem)
{
    // The count is the number of readers, -1 for a writer, 0 when free. Two readers make it 2, and
    // down_write accepts only 0.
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
