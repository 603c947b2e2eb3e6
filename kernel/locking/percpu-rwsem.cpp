// Per-CPU reader-writer semaphores: per-CPU reader counts, rcu_sync to move
// readers to the slow path, and a FIFO of blocked readers and writers whose
// wake function hands the lock over.
#include <ovrel/percpu-rwsem.h>
#include <ovrel/sched.h>
#include <ovrel/cpumask.h>
#include <ovrel/errno.h>
#include <ovrel/rcupdate.h>

// The primitives move the lock between readers and writers by hand; the
// analysis checks their callers against <ovrel/percpu-rwsem.h>.
#define PCPU_RWSEM_PRIMITIVE __no_thread_safety_analysis

// Entry flags of this lock's waiters: exclusive (FIFO) and reader.
#define PERCPU_RWSEM_READER 0x08

int rcuwait_wake_up(rcuwait *w)
{
    int ret = 0;
    // pairs with the barrier the waiter issues after publishing itself
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    rcu_read_lock();
    task_struct *task = READ_ONCE(w->task);
    if (task)
        ret = wake_up_process(task);
    rcu_read_unlock();
    return ret;
}

int __percpu_init_rwsem(percpu_rw_semaphore *sem, const char *name, void *key)
{
    sem->read_count = alloc_percpu(unsigned int);
    if (unlikely(!sem->read_count))
        return -ENOMEM;
    rcu_sync_init(&sem->rss);
    sem->writer.task = nullptr;
    init_waitqueue_head(&sem->waiters);
    atomic_set(&sem->block, 0);
    return 0;
}

void percpu_free_rwsem(percpu_rw_semaphore *sem)
{
    if (!sem->read_count)
        return; // already freed
    rcu_sync_dtor(&sem->rss);
    free_percpu(sem->read_count);
    sem->read_count = nullptr;
}

static bool __percpu_down_read_trylock(percpu_rw_semaphore *sem)
{
    this_cpu_write(*sem->read_count, this_cpu_read(*sem->read_count) + 1);
    // either the writer sees this increment or we see its block
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (likely(!atomic_read_acquire(&sem->block)))
        return true;
    this_cpu_write(*sem->read_count, this_cpu_read(*sem->read_count) - 1);
    (void)rcuwait_wake_up(&sem->writer); // let the writer re-check the sum
    return false;
}

static inline bool __percpu_down_write_trylock(percpu_rw_semaphore *sem)
{
    if (atomic_read(&sem->block))
        return false;
    return atomic_xchg(&sem->block, 1) == 0;
}

static bool __percpu_rwsem_trylock(percpu_rw_semaphore *sem, bool reader)
{
    return reader ? __percpu_down_read_trylock(sem) : __percpu_down_write_trylock(sem);
}

// Called by the wake walk of percpu_up_write with the semaphore as key.
static int percpu_rwsem_wake_function(wait_queue_entry *wq_entry, unsigned int mode, int wake_flags, void *key)
{
    bool reader = wq_entry->flags & PERCPU_RWSEM_READER;
    auto *sem = (percpu_rw_semaphore *)key;
    // a failed try counts as a woken exclusive entry: the walk stops
    if (!__percpu_rwsem_trylock(sem, reader))
        return 1;
    task_struct *p = get_task_struct((task_struct *)wq_entry->private_);
    list_del_init(&wq_entry->entry);
    smp_store_release(&wq_entry->private_, (void *)nullptr);
    (void)wake_up_process(p); // it may be running already
    put_task_struct(p);
    return !reader; // readers: go on to the next entry
}

static void percpu_rwsem_wait(percpu_rw_semaphore *sem, bool reader)
{
    wait_queue_entry wq_entry;
    init_waitqueue_func_entry(&wq_entry, percpu_rwsem_wake_function);
    wq_entry.private_ = current;
    wq_entry.flags = WAIT_EXCLUSIVE | (reader ? PERCPU_RWSEM_READER : 0);

    spin_lock_irq(&sem->waiters.lock);
    bool wait = !__percpu_rwsem_trylock(sem, reader);
    if (wait)
        __add_wait_queue_entry_tail(&sem->waiters, &wq_entry);
    spin_unlock_irq(&sem->waiters.lock);

    while (wait) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!smp_load_acquire(&wq_entry.private_))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
}

bool __percpu_down_read(percpu_rw_semaphore *sem, bool try_only) PCPU_RWSEM_PRIMITIVE
{
    if (__percpu_down_read_trylock(sem))
        return true;
    if (try_only)
        return false;
    // FIXME: the contention trace events come with the trace core.
    percpu_rwsem_wait(sem, true);
    return true;
}

static unsigned int percpu_read_sum(percpu_rw_semaphore *sem)
{
    unsigned int sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += *per_cpu_ptr(sem->read_count, cpu);
    return sum;
}

void percpu_down_write(percpu_rw_semaphore *sem)
{
    (void)__cond_resched(); // whether it rescheduled does not matter
    rcu_sync_enter(&sem->rss); // readers take the slow path from here on
    if (!__percpu_down_write_trylock(sem))
        percpu_rwsem_wait(sem, false); // writers exclude each other
    // block is set: wait for the readers already inside to leave
    WRITE_ONCE(sem->writer.task, current);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (percpu_read_sum(sem) == 0)
            break;
        schedule();
    }
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    WRITE_ONCE(sem->writer.task, nullptr);
    __set_current_state(TASK_RUNNING);
}

void percpu_up_write(percpu_rw_semaphore *sem)
{
    atomic_set_release(&sem->block, 0);
    (void)__wake_up(&sem->waiters, TASK_NORMAL, 1, sem); // the count is of no use here
    rcu_sync_exit(&sem->rss);
}

bool percpu_is_read_locked(percpu_rw_semaphore *sem)
{
    return percpu_read_sum(sem) && !atomic_read(&sem->block);
}
