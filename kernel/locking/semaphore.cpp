// Counting semaphores: a count and a FIFO of sleepers under one spinlock;
// up() hands a unit straight to the first sleeper, so the semaphore is fair.
#include <ovrel/semaphore.h>
#include <ovrel/sched.h>
#include <ovrel/wait.h>
#include <ovrel/errno.h>

// The primitives take and give the semaphore's units; the analysis checks
// their callers against the annotations in <ovrel/semaphore.h>.
#define SEMA_PRIMITIVE __no_thread_safety_analysis

struct semaphore_waiter {
    list_head list;
    task_struct *task;
    bool up;
};

void sema_init(semaphore *sem, int val)
{
    spin_lock_init(&sem->lock);
    sem->count = val;
    INIT_LIST_HEAD(&sem->wait_list);
}

// Entered and left holding sem->lock with interrupts masked.
static int ___down_common(semaphore *sem, unsigned int state, long timeout) SEMA_PRIMITIVE
{
    semaphore_waiter waiter;
    // FIXME: the contention trace events come with the trace core.
    list_add_tail(&waiter.list, &sem->wait_list);
    waiter.task = current;
    waiter.up = false;
    for (;;) {
        if (signal_pending_state(state, current))
            goto interrupted;
        if (timeout <= 0)
            goto timed_out;
        __set_current_state(state);
        spin_unlock_irq(&sem->lock);
        timeout = schedule_timeout(timeout);
        spin_lock_irq(&sem->lock);
        if (waiter.up)
            return 0;
    }
timed_out:
    list_del(&waiter.list);
    return -ETIME;
interrupted:
    list_del(&waiter.list);
    return -EINTR;
}

static inline int __down_common(semaphore *sem, unsigned int state, long timeout)
{
    return ___down_common(sem, state, timeout);
}

void down(semaphore *sem)
{
    unsigned long flags;
    (void)__cond_resched(); // whether it rescheduled does not matter
    spin_lock_irqsave(&sem->lock, flags);
    if (likely(sem->count > 0))
        sem->count--;
    else
        (void)__down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); // cannot fail
    spin_unlock_irqrestore(&sem->lock, flags);
}

static int down_state(semaphore *sem, unsigned int state, long timeout)
{
    unsigned long flags;
    int result = 0;
    (void)__cond_resched(); // whether it rescheduled does not matter
    spin_lock_irqsave(&sem->lock, flags);
    if (likely(sem->count > 0))
        sem->count--;
    else
        result = __down_common(sem, state, timeout);
    spin_unlock_irqrestore(&sem->lock, flags);
    return result;
}

int down_interruptible(semaphore *sem) { return down_state(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }

int down_killable(semaphore *sem) { return down_state(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT); }

int down_timeout(semaphore *sem, long timeout) { return down_state(sem, TASK_UNINTERRUPTIBLE, timeout); }

int down_trylock(semaphore *sem)
{
    unsigned long flags;
    int count;
    spin_lock_irqsave(&sem->lock, flags);
    count = (int)sem->count - 1;
    if (likely(count >= 0))
        sem->count = count;
    spin_unlock_irqrestore(&sem->lock, flags);
    return count < 0;
}

void up(semaphore *sem)
{
    unsigned long flags;
    DEFINE_WAKE_Q(wake_q);
    spin_lock_irqsave(&sem->lock, flags);
    if (likely(list_empty(&sem->wait_list))) {
        sem->count++;
    } else {
        semaphore_waiter *waiter = list_first_entry(&sem->wait_list, semaphore_waiter, list);
        list_del(&waiter->list);
        waiter->up = true;
        wake_q_add(&wake_q, waiter->task);
    }
    spin_unlock_irqrestore(&sem->lock, flags);
    wake_up_q(&wake_q);
}
