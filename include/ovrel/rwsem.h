#pragma once
// Reader-writer semaphores: any number of readers or one writer, sleeping.
// The count word holds the writer bit, the waiters and hand-over flags and
// the reader count; waiters sleep on one FIFO list, readers are woken in
// batches, and a waiter that waited past a tick may forbid lock stealing.
#include <ovrel/atomic.h>
#include <ovrel/list.h>
#include <ovrel/spinlock.h>
#include <ovrel/osq_lock.h>

#define RWSEM_WRITER_LOCKED (1UL << 0)
#define RWSEM_FLAG_WAITERS (1UL << 1)
#define RWSEM_FLAG_HANDOFF (1UL << 2)
#define RWSEM_FLAG_READFAIL (1UL << 63)
#define RWSEM_READER_SHIFT 8
#define RWSEM_READER_BIAS (1UL << RWSEM_READER_SHIFT)
#define RWSEM_READER_MASK (~(RWSEM_READER_BIAS - 1))
#define RWSEM_WRITER_MASK RWSEM_WRITER_LOCKED
#define RWSEM_LOCK_MASK (RWSEM_WRITER_MASK | RWSEM_READER_MASK)
#define RWSEM_READ_FAILED_MASK (RWSEM_WRITER_MASK | RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF | RWSEM_FLAG_READFAIL)

// Bits of the owner word.
#define RWSEM_READER_OWNED (1UL << 0)
#define RWSEM_NONSPINNABLE (1UL << 1)
#define RWSEM_OWNER_FLAGS_MASK (RWSEM_READER_OWNED | RWSEM_NONSPINNABLE)

struct __capability("rwsem") rw_semaphore {
    atomic_long_t count;
    atomic_long_t owner;
    optimistic_spin_queue osq;
    spinlock wait_lock;
    list_head wait_list;
};
typedef rw_semaphore rwsem;

#define __RWSEM_INITIALIZER(name) \
    { ATOMIC_INIT(0), ATOMIC_INIT(0), OSQ_LOCK_UNLOCKED, { { 0 } }, LIST_HEAD_INIT((name).wait_list) }
#define DECLARE_RWSEM(name) rw_semaphore name = __RWSEM_INITIALIZER(name)

// The name and key label the lock for lock validation only.
void __init_rwsem(rw_semaphore *sem, const char *name, void *key) __no_thread_safety_analysis;
static inline void init_rwsem(rw_semaphore *sem) __no_thread_safety_analysis { __init_rwsem(sem, nullptr, nullptr); }
static inline bool rwsem_is_locked(rw_semaphore *sem) { return atomic_long_read(&sem->count) != 0; }
static inline bool rwsem_is_contended(rw_semaphore *sem) { return !list_empty(&sem->wait_list); }

// The operations are the primitives the lock analysis trusts.
void down_read(rw_semaphore *sem) __acquires_shared(sem) __no_thread_safety_analysis;
[[nodiscard]] int down_read_interruptible(rw_semaphore *sem) __try_acquires_shared(0, sem) __no_thread_safety_analysis;
[[nodiscard]] int down_read_killable(rw_semaphore *sem) __try_acquires_shared(0, sem) __no_thread_safety_analysis;
[[nodiscard]] int down_read_trylock(rw_semaphore *sem) __try_acquires_shared(1, sem) __no_thread_safety_analysis;
void up_read(rw_semaphore *sem) __releases_shared(sem) __no_thread_safety_analysis;
void down_write(rw_semaphore *sem) __acquires(sem) __no_thread_safety_analysis;
[[nodiscard]] int down_write_killable(rw_semaphore *sem) __try_acquires(0, sem) __no_thread_safety_analysis;
[[nodiscard]] int down_write_trylock(rw_semaphore *sem) __try_acquires(1, sem) __no_thread_safety_analysis;
void up_write(rw_semaphore *sem) __releases(sem) __no_thread_safety_analysis;
// Turns the caller's write hold into a read hold, waking queued readers.
void downgrade_write(rw_semaphore *sem) __releases(sem) __acquires_shared(sem) __no_thread_safety_analysis;
#define down_read_nested(sem, subclass) down_read(sem)
#define down_write_nested(sem, subclass) down_write(sem)
