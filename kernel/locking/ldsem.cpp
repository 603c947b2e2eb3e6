// The line-discipline semaphore: reader and writer waits with a timeout,
// writers first, readers granted all at once by the waker.
#include <ovrel/ldsem.h>
#include <ovrel/sched.h>
#include <ovrel/wait.h>

// The waits and wakes move the lock between tasks by hand; callers are
// checked against the annotations in <ovrel/ldsem.h>.
#define LDSEM_PRIMITIVE __no_thread_safety_analysis

struct ldsem_waiter {
    list_head list;
    task_struct *task; // cleared by the waker when the lock is granted
};

void __init_ldsem(ld_semaphore *sem, const char *name, void *key)
{
    atomic_long_set(&sem->count, LDSEM_UNLOCKED);
    sem->wait_readers = 0;
    spin_lock_init(&sem->wait_lock);
    INIT_LIST_HEAD(&sem->read_wait);
    INIT_LIST_HEAD(&sem->write_wait);
}

static void __ldsem_wake_readers(ld_semaphore *sem) __requires(&sem->wait_lock)
{
    ldsem_waiter *waiter, *next;
    long adjust = sem->wait_readers * (LDSEM_ACTIVE_BIAS - LDSEM_WAIT_BIAS);
    long count = atomic_long_add_return(adjust, &sem->count);
    // a writer got in meanwhile: undo, unless the count moved on
    do {
        if (count > 0)
            break;
        if (atomic_long_try_cmpxchg(&sem->count, &count, count - adjust))
            return;
    } while (1);

    list_for_each_entry_safe(waiter, next, &sem->read_wait, list) {
        task_struct *tsk = waiter->task;
        smp_store_release(&waiter->task, (task_struct *)nullptr);
        (void)wake_up_process(tsk); // it may be running already
        put_task_struct(tsk);
    }
    INIT_LIST_HEAD(&sem->read_wait);
    sem->wait_readers = 0;
}

// The first writer is woken; it claims the lock itself.
static void __ldsem_wake_writer(ld_semaphore *sem) __requires(&sem->wait_lock)
{
    ldsem_waiter *waiter = list_entry(sem->write_wait.next, ldsem_waiter, list);
    (void)wake_up_process(waiter->task); // it may be running already
}

static void __ldsem_wake(ld_semaphore *sem) __requires(&sem->wait_lock)
{
    if (!list_empty(&sem->write_wait))
        __ldsem_wake_writer(sem);
    else if (!list_empty(&sem->read_wait))
        __ldsem_wake_readers(sem);
}

static void ldsem_wake(ld_semaphore *sem)
{
    unsigned long flags;
    spin_lock_irqsave(&sem->wait_lock, flags);
    __ldsem_wake(sem);
    spin_unlock_irqrestore(&sem->wait_lock, flags);
}

static int down_read_failed(ld_semaphore *sem, long count, long timeout) LDSEM_PRIMITIVE
{
    ldsem_waiter waiter;
    long adjust = -LDSEM_ACTIVE_BIAS + LDSEM_WAIT_BIAS;

    spin_lock_irq(&sem->wait_lock);
    // turn the attempt into a waiting reader, unless it was granted meanwhile
    do {
        if (atomic_long_try_cmpxchg(&sem->count, &count, count + adjust)) {
            count += adjust;
            break;
        }
        if (count > 0) {
            spin_unlock_irq(&sem->wait_lock);
            return 1;
        }
    } while (1);

    list_add_tail(&waiter.list, &sem->read_wait);
    sem->wait_readers++;
    waiter.task = current;
    get_task_struct(current);

    if ((count & LDSEM_ACTIVE_MASK) == 0)
        __ldsem_wake(sem);
    spin_unlock_irq(&sem->wait_lock);

    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!smp_load_acquire(&waiter.task))
            break;
        if (!timeout)
            break;
        timeout = schedule_timeout(timeout);
    }
    __set_current_state(TASK_RUNNING);

    if (!timeout) {
        spin_lock_irq(&sem->wait_lock);
        if (waiter.task) {
            atomic_long_add(-LDSEM_WAIT_BIAS, &sem->count);
            sem->wait_readers--;
            list_del(&waiter.list);
            spin_unlock_irq(&sem->wait_lock);
            put_task_struct(waiter.task);
            return 0;
        }
        spin_unlock_irq(&sem->wait_lock);
    }
    return 1;
}

// Adds 1 to the active part; true when that made it exactly 1 (the lock is
// this writer's), else the addition is taken back.
static bool writer_trylock(ld_semaphore *sem)
{
    long count = atomic_long_add_return(LDSEM_ACTIVE_BIAS, &sem->count);
    do {
        if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS)
            return true;
        if (atomic_long_try_cmpxchg(&sem->count, &count, count - LDSEM_ACTIVE_BIAS))
            return false;
    } while (1);
}

static int down_write_failed(ld_semaphore *sem, long count, long timeout) LDSEM_PRIMITIVE
{
    ldsem_waiter waiter;
    long adjust = -LDSEM_ACTIVE_BIAS;
    bool locked = false;

    spin_lock_irq(&sem->wait_lock);
    // withdraw the active part, unless the lock became ours meanwhile
    do {
        if (atomic_long_try_cmpxchg(&sem->count, &count, count + adjust))
            break;
        if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS) {
            spin_unlock_irq(&sem->wait_lock);
            return 1;
        }
    } while (1);

    list_add_tail(&waiter.list, &sem->write_wait);
    waiter.task = current;
    set_current_state(TASK_UNINTERRUPTIBLE);
    for (;;) {
        if (!timeout)
            break;
        spin_unlock_irq(&sem->wait_lock);
        timeout = schedule_timeout(timeout);
        spin_lock_irq(&sem->wait_lock);
        set_current_state(TASK_UNINTERRUPTIBLE);
        locked = writer_trylock(sem);
        if (locked)
            break;
    }
    if (!locked)
        atomic_long_add(-LDSEM_WAIT_BIAS, &sem->count);
    list_del(&waiter.list);
    // a writer that gave up lets the readers in if no writer is left
    if (!locked && list_empty(&sem->write_wait))
        __ldsem_wake_readers(sem);
    spin_unlock_irq(&sem->wait_lock);
    __set_current_state(TASK_RUNNING);
    return locked ? 1 : 0;
}

int ldsem_down_read(ld_semaphore *sem, long timeout)
{
    (void)__cond_resched(); // whether it rescheduled does not matter
    long count = atomic_long_add_return(LDSEM_READ_BIAS, &sem->count);
    if (count <= 0)
        return down_read_failed(sem, count, timeout);
    return 1;
}

int ldsem_down_read_trylock(ld_semaphore *sem)
{
    long count = atomic_long_read(&sem->count);
    while (count >= 0) {
        if (atomic_long_try_cmpxchg(&sem->count, &count, count + LDSEM_READ_BIAS))
            return 1;
    }
    return 0;
}

int ldsem_down_write(ld_semaphore *sem, long timeout)
{
    (void)__cond_resched(); // whether it rescheduled does not matter
    long count = atomic_long_add_return(LDSEM_WRITE_BIAS, &sem->count);
    if ((count & LDSEM_ACTIVE_MASK) != LDSEM_ACTIVE_BIAS)
        return down_write_failed(sem, count, timeout);
    return 1;
}

int ldsem_down_write_trylock(ld_semaphore *sem)
{
    long count = atomic_long_read(&sem->count);
    while ((count & LDSEM_ACTIVE_MASK) == 0) {
        if (atomic_long_try_cmpxchg(&sem->count, &count, count + LDSEM_WRITE_BIAS))
            return 1;
    }
    return 0;
}

void ldsem_up_read(ld_semaphore *sem)
{
    long count = atomic_long_add_return(-LDSEM_READ_BIAS, &sem->count);
    if (count < 0 && (count & LDSEM_ACTIVE_MASK) == 0)
        ldsem_wake(sem);
}

void ldsem_up_write(ld_semaphore *sem)
{
    long count = atomic_long_add_return(-LDSEM_WRITE_BIAS, &sem->count);
    if (count < 0)
        ldsem_wake(sem);
}
