#pragma once
// The line-discipline semaphore of the terminal layer: a reader-writer lock
// whose acquisitions take a timeout and in which a waiting writer has the
// right of way over new readers.
#include <ovrel/atomic.h>
#include <ovrel/list.h>
#include <ovrel/spinlock.h>

// The count: low 32 bits the active count (holders and would-be holders),
// high 32 bits minus the number of waiting parties.
#define LDSEM_UNLOCKED 0L
#define LDSEM_ACTIVE_BIAS 1L
#define LDSEM_WAIT_BIAS (-0x100000000L)
#define LDSEM_ACTIVE_MASK 0xffffffffL
#define LDSEM_READ_BIAS LDSEM_ACTIVE_BIAS
#define LDSEM_WRITE_BIAS (LDSEM_WAIT_BIAS + LDSEM_ACTIVE_BIAS)

struct __capability("ld_semaphore") ld_semaphore {
    atomic_long_t count;
    spinlock wait_lock;
    unsigned int wait_readers; // entries on read_wait
    list_head read_wait;
    list_head write_wait;
};

// The name and key label the lock for lock validation only.
void __init_ldsem(ld_semaphore *sem, const char *name, void *key) __no_thread_safety_analysis;
#define init_ldsem(sem) __init_ldsem(sem, #sem, nullptr)
// 1 when the lock is held, 0 when `timeout` jiffies (MAX_SCHEDULE_TIMEOUT:
// no limit) ran out.
[[nodiscard]] int ldsem_down_read(ld_semaphore *sem, long timeout) __try_acquires_shared(1, sem)
    __no_thread_safety_analysis;
[[nodiscard]] int ldsem_down_read_trylock(ld_semaphore *sem) __try_acquires_shared(1, sem) __no_thread_safety_analysis;
void ldsem_up_read(ld_semaphore *sem) __releases_shared(sem) __no_thread_safety_analysis;
[[nodiscard]] int ldsem_down_write(ld_semaphore *sem, long timeout) __try_acquires(1, sem) __no_thread_safety_analysis;
[[nodiscard]] int ldsem_down_write_trylock(ld_semaphore *sem) __try_acquires(1, sem) __no_thread_safety_analysis;
void ldsem_up_write(ld_semaphore *sem) __releases(sem) __no_thread_safety_analysis;
