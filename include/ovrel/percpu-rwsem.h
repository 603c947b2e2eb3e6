#pragma once
// Per-CPU reader-writer semaphores: for data read very often and written
// rarely. Readers only count on their CPU while no writer is around; a
// writer switches readers to the slow path (one grace period), blocks new
// readers and waits for the per-CPU counts to sum to zero.
#include <ovrel/percpu.h>
#include <ovrel/rcu_sync.h>
#include <ovrel/wait.h>
#include <ovrel/atomic.h>
#include <ovrel/rcuwait.h> // the writer's single-sleeper slot

struct __capability("percpu_rwsem") percpu_rw_semaphore {
    rcu_sync rss;
    unsigned int *read_count; // per CPU; only the sum over CPUs means anything
    rcuwait writer;
    wait_queue_head waiters;
    atomic_t block; // 1 while a writer holds or is acquiring the lock
};

// 0, or -ENOMEM when the per-CPU counters cannot be had.
[[nodiscard]] int __percpu_init_rwsem(percpu_rw_semaphore *sem, const char *name, void *key);
#define percpu_init_rwsem(sem) __percpu_init_rwsem(sem, #sem, nullptr)
void percpu_free_rwsem(percpu_rw_semaphore *sem);
bool __percpu_down_read(percpu_rw_semaphore *sem, bool try_only);
void percpu_down_write(percpu_rw_semaphore *sem) __acquires(sem) __no_thread_safety_analysis;
void percpu_up_write(percpu_rw_semaphore *sem) __releases(sem) __no_thread_safety_analysis;
bool percpu_is_read_locked(percpu_rw_semaphore *sem);

static inline void percpu_down_read(percpu_rw_semaphore *sem) __acquires_shared(sem) __no_thread_safety_analysis
{
    (void)__cond_resched(); // whether it rescheduled does not matter
    // the kernel is not preempted: the count stays on this CPU's copy
    if (likely(rcu_sync_is_idle(&sem->rss)))
        this_cpu_write(*sem->read_count, this_cpu_read(*sem->read_count) + 1);
    else
        (void)__percpu_down_read(sem, false); // cannot fail when not trying
}

[[nodiscard]] static inline bool percpu_down_read_trylock(percpu_rw_semaphore *sem) __try_acquires_shared(true, sem)
    __no_thread_safety_analysis
{
    if (likely(rcu_sync_is_idle(&sem->rss))) {
        this_cpu_write(*sem->read_count, this_cpu_read(*sem->read_count) + 1);
        return true;
    }
    return __percpu_down_read(sem, true);
}

static inline void percpu_up_read(percpu_rw_semaphore *sem) __releases_shared(sem) __no_thread_safety_analysis
{
    if (likely(rcu_sync_is_idle(&sem->rss))) {
        this_cpu_write(*sem->read_count, this_cpu_read(*sem->read_count) - 1);
    } else {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        this_cpu_write(*sem->read_count, this_cpu_read(*sem->read_count) - 1);
        (void)rcuwait_wake_up(&sem->writer); // a writer re-checks the sum
    }
}
