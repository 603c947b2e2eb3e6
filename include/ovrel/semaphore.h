#pragma once
// Counting semaphores: a sleeping lock with a count (the console lock is one
// with a count of 1). down() may sleep; down_trylock() never does and answers
// 0 when it took the semaphore; up() may be called from any context.
#include <ovrel/list.h>
#include <ovrel/spinlock.h>

// A capability of the lock analysis: down() takes it, up() gives it back, so
// a semaphore used as a lock (count 1) can guard fields.
struct __capability("semaphore") semaphore {
    spinlock lock;
    unsigned int count;
    list_head wait_list;
};

#define __SEMAPHORE_INITIALIZER(name, n) \
    { {{0}}, (n), {&(name).wait_list, &(name).wait_list} }
#define DEFINE_SEMAPHORE(name, n) struct semaphore name = __SEMAPHORE_INITIALIZER(name, n)

// The operations are the primitives the lock analysis trusts: their bodies
// are exempt from it, callers are checked against these annotations.
void sema_init(struct semaphore *sem, int val) __no_thread_safety_analysis;
void down(struct semaphore *sem) __acquires(sem) __no_thread_safety_analysis;
[[nodiscard]] int down_interruptible(struct semaphore *sem) __try_acquires(0, sem)
    __no_thread_safety_analysis;
[[nodiscard]] int down_killable(struct semaphore *sem) __try_acquires(0, sem) __no_thread_safety_analysis;
// 0, or -ETIME when no unit came within `timeout` jiffies.
[[nodiscard]] int down_timeout(struct semaphore *sem, long timeout) __try_acquires(0, sem)
    __no_thread_safety_analysis;
[[nodiscard]] int down_trylock(struct semaphore *sem) __try_acquires(0, sem)
    __no_thread_safety_analysis;
void up(struct semaphore *sem) __releases(sem) __no_thread_safety_analysis;
