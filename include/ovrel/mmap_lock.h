#pragma once
// The mmap lock: one read-write semaphore per address space guarding its
// tree of areas. Everything takes it through these wrappers, which report
// each acquisition and release to the "mmap_lock" trace events when enabled.
#include <ovrel/mm_types.h>
#include <ovrel/rwsem.h>
#include <ovrel/atomic.h>

// Number of enabled mmap_lock events; the wrappers call the event routines
// only while it is non-zero.
extern atomic_t mmap_lock_trace_enabled;
int trace_mmap_lock_reg(void);
void trace_mmap_lock_unreg(void);
void __mmap_lock_do_trace_start_locking(mm_struct *mm, bool write);
void __mmap_lock_do_trace_acquire_returned(mm_struct *mm, bool write, bool success);
void __mmap_lock_do_trace_released(mm_struct *mm, bool write);

static inline void __mmap_lock_trace_start_locking(mm_struct *mm, bool write)
{
    if (__builtin_expect(atomic_read(&mmap_lock_trace_enabled) != 0, 0))
        __mmap_lock_do_trace_start_locking(mm, write);
}
static inline void __mmap_lock_trace_acquire_returned(mm_struct *mm, bool write, bool success)
{
    if (__builtin_expect(atomic_read(&mmap_lock_trace_enabled) != 0, 0))
        __mmap_lock_do_trace_acquire_returned(mm, write, success);
}
static inline void __mmap_lock_trace_released(mm_struct *mm, bool write)
{
    if (__builtin_expect(atomic_read(&mmap_lock_trace_enabled) != 0, 0))
        __mmap_lock_do_trace_released(mm, write);
}

static inline void mmap_init_lock(mm_struct *mm) { __init_rwsem(&mm->mmap_lock, "&mm->mmap_lock", nullptr); }

static inline void mmap_write_lock(mm_struct *mm) __acquires(mm->mmap_lock)
{
    __mmap_lock_trace_start_locking(mm, true);
    down_write(&mm->mmap_lock);
    __mmap_lock_trace_acquire_returned(mm, true, true);
}
// The new address space of a fork, locked inside the old one's lock.
static inline void mmap_write_lock_nested(mm_struct *mm, int subclass) __acquires(mm->mmap_lock)
{
    __mmap_lock_trace_start_locking(mm, true);
    down_write_nested(&mm->mmap_lock, subclass);
    __mmap_lock_trace_acquire_returned(mm, true, true);
}
// 0, or -EINTR when a fatal signal ended the wait.
[[nodiscard]] static inline int mmap_write_lock_killable(mm_struct *mm) __try_acquires(0, mm->mmap_lock)
{
    __mmap_lock_trace_start_locking(mm, true);
    int ret = down_write_killable(&mm->mmap_lock);
    __mmap_lock_trace_acquire_returned(mm, true, ret == 0);
    return ret;
}
[[nodiscard]] static inline bool mmap_write_trylock(mm_struct *mm) __try_acquires(true, mm->mmap_lock)
{
    __mmap_lock_trace_start_locking(mm, true);
    bool ok = down_write_trylock(&mm->mmap_lock) != 0;
    __mmap_lock_trace_acquire_returned(mm, true, ok);
    return ok;
}
static inline void mmap_write_unlock(mm_struct *mm) __releases(mm->mmap_lock)
{
    __mmap_lock_trace_released(mm, true);
    up_write(&mm->mmap_lock);
}
static inline void mmap_write_downgrade(mm_struct *mm) __releases(mm->mmap_lock) __acquires_shared(mm->mmap_lock)
{
    __mmap_lock_trace_acquire_returned(mm, false, true);
    downgrade_write(&mm->mmap_lock);
}

static inline void mmap_read_lock(mm_struct *mm) __acquires_shared(mm->mmap_lock)
{
    __mmap_lock_trace_start_locking(mm, false);
    down_read(&mm->mmap_lock);
    __mmap_lock_trace_acquire_returned(mm, false, true);
}
[[nodiscard]] static inline int mmap_read_lock_killable(mm_struct *mm) __try_acquires_shared(0, mm->mmap_lock)
{
    __mmap_lock_trace_start_locking(mm, false);
    int ret = down_read_killable(&mm->mmap_lock);
    __mmap_lock_trace_acquire_returned(mm, false, ret == 0);
    return ret;
}
[[nodiscard]] static inline bool mmap_read_trylock(mm_struct *mm) __try_acquires_shared(true, mm->mmap_lock)
{
    __mmap_lock_trace_start_locking(mm, false);
    bool ok = down_read_trylock(&mm->mmap_lock) != 0;
    __mmap_lock_trace_acquire_returned(mm, false, ok);
    return ok;
}
static inline void mmap_read_unlock(mm_struct *mm) __releases_shared(mm->mmap_lock)
{
    __mmap_lock_trace_released(mm, false);
    up_read(&mm->mmap_lock);
}

// Checks only: the lock is held (in either mode / for writing).
static inline void mmap_assert_locked(mm_struct *mm) __asserts_shared_held(mm->mmap_lock)
{
    WARN_ON_ONCE(!rwsem_is_locked(&mm->mmap_lock));
}
static inline void mmap_assert_write_locked(mm_struct *mm) __asserts_held(mm->mmap_lock)
{
    WARN_ON_ONCE(!(atomic_long_read(&mm->mmap_lock.count) & RWSEM_WRITER_LOCKED));
}
static inline bool mmap_lock_is_contended(mm_struct *mm) { return rwsem_is_contended(&mm->mmap_lock); }
