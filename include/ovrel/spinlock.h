#pragma once
// The busy-waiting locks: the queued `spinlock` and the reader-writer
// `rwlock`. Fast paths are inline; the contended paths live in the lock text
// range (kernel/locking/qspinlock.cpp). Taking a lock changes no preemption
// count: kernel code is not preempted involuntarily.
//
// Both records are capabilities of the lock analysis: the functions below
// say which lock they take or drop, so callers' fields can name their lock
// (`__guarded_by`). The primitives' own bodies touch the lock word with
// atomics the analysis cannot see, hence `__lock_primitive` on each.
#include <ovrel/atomic.h>
#include <ovrel/bug.h>
#include <ovrel/guard.h>
#include <ovrel/irqflags.h>
#include <ovrel/thread_safety.h>

// The lock operations themselves: their effect on the lock word is not
// something the analysis can follow, only their annotation is.
#define __lock_primitive __always_inline __no_thread_safety_analysis

struct __capability("spinlock") spinlock {
    union {
        u32 val;
        struct {
            u8 locked;
            u8 pending;
            u16 tail;
        };
        u16 locked_pending;
    };
};
static_assert(sizeof(spinlock) == 4);
typedef spinlock spinlock_t;

#define _Q_LOCKED_VAL 1U
#define _Q_PENDING_VAL 0x100U
#define _Q_LOCKED_PENDING_MASK 0xffffU
#define _Q_TAIL_IDX_OFFSET 16
#define _Q_TAIL_CPU_OFFSET 18
#define _Q_TAIL_MASK 0xffff0000U

#define __SPIN_LOCK_UNLOCKED(name) spinlock{ { 0 } }
#define DEFINE_SPINLOCK(name) spinlock name = { { 0 } }

// Waits for and takes a contended lock; spin_lock's fast path failed with `val`.
void queued_spin_lock_slowpath(spinlock *lock, u32 val) __acquires(lock);
bool in_lock_functions(unsigned long addr);

static __lock_primitive void spin_lock_init(spinlock *lock) { WRITE_ONCE(lock->val, 0); }
static __lock_primitive void spin_lock(spinlock *lock) __acquires(lock)
{
    u32 val = 0;
    if (likely(__atomic_compare_exchange_n(&lock->val, &val, _Q_LOCKED_VAL, false, __ATOMIC_ACQUIRE,
                                           __ATOMIC_RELAXED)))
        return;
    queued_spin_lock_slowpath(lock, val);
}
[[nodiscard]] static __lock_primitive int spin_trylock(spinlock *lock) __try_acquires(1, lock)
{
    u32 val = READ_ONCE(lock->val);
    if (val)
        return 0;
    return __atomic_compare_exchange_n(&lock->val, &val, _Q_LOCKED_VAL, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}
static __lock_primitive void spin_unlock(spinlock *lock) __releases(lock)
{
    __atomic_store_n(&lock->locked, 0, __ATOMIC_RELEASE);
}
static __always_inline bool spin_is_locked(spinlock *lock) { return READ_ONCE(lock->val) != 0; }
// Stops the machine unless `lock` is held (by anyone: the word records no
// owner); from here on the lock analysis counts it as held by the caller.
static __always_inline void assert_spin_locked(spinlock *lock) __asserts_held(lock)
{
    BUG_ON(!spin_is_locked(lock));
}
static __always_inline void spin_lock_irq(spinlock *lock) __acquires(lock)
{
    local_irq_disable();
    spin_lock(lock);
}
static __always_inline void spin_unlock_irq(spinlock *lock) __releases(lock)
{
    spin_unlock(lock);
    local_irq_enable();
}
#define spin_lock_irqsave(lock, flags) do { local_irq_save(flags); spin_lock(lock); } while (0)
static __always_inline void spin_unlock_irqrestore(spinlock *lock, unsigned long flags)
    __releases(lock)
{
    spin_unlock(lock);
    local_irq_restore(flags);
}
// Saves and masks interrupts, then tries the lock; on failure the mask is
// put back. A function rather than an expression macro so that the analysis
// sees the lock taken exactly when it answers 1.
[[nodiscard]] static __always_inline int __spin_trylock_irqsave(spinlock *lock, unsigned long *flags)
    __try_acquires(1, lock)
{
    local_irq_save(*flags);
    if (spin_trylock(lock))
        return 1;
    local_irq_restore(*flags);
    return 0;
}
#define spin_trylock_irqsave(lock, flags) __spin_trylock_irqsave(lock, &(flags))

// Softirq-disabling variants; the softirq count belongs to the interrupt
// subsystem, which supplies these two.
void local_bh_disable(void);
void local_bh_enable(void);
static __always_inline void spin_lock_bh(spinlock *lock) __acquires(lock)
{
    local_bh_disable();
    spin_lock(lock);
}
static __always_inline void spin_unlock_bh(spinlock *lock) __releases(lock)
{
    spin_unlock(lock);
    local_bh_enable();
}

struct __capability("rwlock") rwlock {
    u32 cnts;
    spinlock wait_lock;
};
typedef rwlock rwlock_t;
#define _QW_LOCKED 0xffU
#define _QW_WAITING 0x100U
#define _QW_WMASK 0x1ffU
#define _QR_BIAS 0x200U
#define DEFINE_RWLOCK(name) rwlock name = { 0, { { 0 } } }

// Contended paths of read_lock/write_lock: each returns holding the lock.
// The reader's fast path has already added its bias, which the slow path
// keeps or backs out itself.
void queued_read_lock_slowpath(rwlock *lock) __acquires_shared(lock);
void queued_write_lock_slowpath(rwlock *lock) __acquires(lock);
[[nodiscard]] int _raw_read_trylock(rwlock *lock) __try_acquires_shared(1, lock);
[[nodiscard]] int _raw_write_trylock(rwlock *lock) __try_acquires(1, lock);

static __lock_primitive void rwlock_init(rwlock *lock)
{
    lock->cnts = 0;
    spin_lock_init(&lock->wait_lock);
}
static __lock_primitive void read_lock(rwlock *lock) __acquires_shared(lock)
{
    u32 cnts = __atomic_add_fetch(&lock->cnts, _QR_BIAS, __ATOMIC_ACQUIRE);
    if (likely(!(cnts & _QW_WMASK)))
        return;
    queued_read_lock_slowpath(lock);
}
static __lock_primitive void read_unlock(rwlock *lock) __releases_shared(lock)
{
    __atomic_fetch_sub(&lock->cnts, _QR_BIAS, __ATOMIC_RELEASE);
}
static __lock_primitive void write_lock(rwlock *lock) __acquires(lock)
{
    u32 cnts = 0;
    if (likely(__atomic_compare_exchange_n(&lock->cnts, &cnts, _QW_LOCKED, false, __ATOMIC_ACQUIRE,
                                           __ATOMIC_RELAXED)))
        return;
    queued_write_lock_slowpath(lock);
}
static __lock_primitive void write_unlock(rwlock *lock) __releases(lock)
{
    __atomic_store_n((u8 *)&lock->cnts, 0, __ATOMIC_RELEASE);
}
#define read_trylock(lock) _raw_read_trylock(lock)
#define write_trylock(lock) _raw_write_trylock(lock)
#define read_lock_irqsave(lock, flags) do { local_irq_save(flags); read_lock(lock); } while (0)
#define write_lock_irqsave(lock, flags) do { local_irq_save(flags); write_lock(lock); } while (0)
static __always_inline void read_unlock_irqrestore(rwlock *l, unsigned long f) __releases_shared(l) { read_unlock(l); local_irq_restore(f); }
static __always_inline void write_unlock_irqrestore(rwlock *l, unsigned long f) __releases(l) { write_unlock(l); local_irq_restore(f); }
static __always_inline void read_lock_irq(rwlock *l) __acquires_shared(l) { local_irq_disable(); read_lock(l); }
static __always_inline void read_unlock_irq(rwlock *l) __releases_shared(l) { read_unlock(l); local_irq_enable(); }
static __always_inline void write_lock_irq(rwlock *l) __acquires(l) { local_irq_disable(); write_lock(l); }
static __always_inline void write_unlock_irq(rwlock *l) __releases(l) { write_unlock(l); local_irq_enable(); }
static __always_inline void read_lock_bh(rwlock *l) __acquires_shared(l) { local_bh_disable(); read_lock(l); }
static __always_inline void read_unlock_bh(rwlock *l) __releases_shared(l) { read_unlock(l); local_bh_enable(); }
static __always_inline void write_lock_bh(rwlock *l) __acquires(l) { local_bh_disable(); write_lock(l); }
static __always_inline void write_unlock_bh(rwlock *l) __releases(l) { write_unlock(l); local_bh_enable(); }

// Lock kinds for `guard<Kind> g(&lock);` (include/ovrel/guard.h). Each says
// how to take and drop its lock and what it must remember in between.
struct spinlock_irq {};
struct spinlock_irqsave {};
struct spinlock_bh {};
struct rwlock_read {};
struct rwlock_read_irq {};
struct rwlock_read_irqsave {};
struct rwlock_read_bh {};
struct rwlock_write {};
struct rwlock_write_irq {};
struct rwlock_write_irqsave {};
struct rwlock_write_bh {};

template <> struct lock_policy<spinlock> {
    using lock_type = spinlock;
    struct state {};
    static void lock(spinlock *l, state &) __acquires(l) { spin_lock(l); }
    static void unlock(spinlock *l, state &) __releases(l) { spin_unlock(l); }
};
template <> struct lock_policy<spinlock_irq> {
    using lock_type = spinlock;
    struct state {};
    static void lock(spinlock *l, state &) __acquires(l) { spin_lock_irq(l); }
    static void unlock(spinlock *l, state &) __releases(l) { spin_unlock_irq(l); }
};
template <> struct lock_policy<spinlock_irqsave> {
    using lock_type = spinlock;
    struct state { unsigned long flags; };
    static void lock(spinlock *l, state &s) __acquires(l) { spin_lock_irqsave(l, s.flags); }
    static void unlock(spinlock *l, state &s) __releases(l) { spin_unlock_irqrestore(l, s.flags); }
};
template <> struct lock_policy<spinlock_bh> {
    using lock_type = spinlock;
    struct state {};
    static void lock(spinlock *l, state &) __acquires(l) { spin_lock_bh(l); }
    static void unlock(spinlock *l, state &) __releases(l) { spin_unlock_bh(l); }
};
template <> struct lock_policy<rwlock_read> {
    using lock_type = rwlock;
    static constexpr bool shared = true;
    struct state {};
    static void lock(rwlock *l, state &) __acquires_shared(l) { read_lock(l); }
    static void unlock(rwlock *l, state &) __releases_shared(l) { read_unlock(l); }
};
template <> struct lock_policy<rwlock_read_irq> {
    using lock_type = rwlock;
    static constexpr bool shared = true;
    struct state {};
    static void lock(rwlock *l, state &) __acquires_shared(l) { read_lock_irq(l); }
    static void unlock(rwlock *l, state &) __releases_shared(l) { read_unlock_irq(l); }
};
template <> struct lock_policy<rwlock_read_irqsave> {
    using lock_type = rwlock;
    static constexpr bool shared = true;
    struct state { unsigned long flags; };
    static void lock(rwlock *l, state &s) __acquires_shared(l) { read_lock_irqsave(l, s.flags); }
    static void unlock(rwlock *l, state &s) __releases_shared(l) { read_unlock_irqrestore(l, s.flags); }
};
template <> struct lock_policy<rwlock_read_bh> {
    using lock_type = rwlock;
    static constexpr bool shared = true;
    struct state {};
    static void lock(rwlock *l, state &) __acquires_shared(l) { read_lock_bh(l); }
    static void unlock(rwlock *l, state &) __releases_shared(l) { read_unlock_bh(l); }
};
template <> struct lock_policy<rwlock_write> {
    using lock_type = rwlock;
    struct state {};
    static void lock(rwlock *l, state &) __acquires(l) { write_lock(l); }
    static void unlock(rwlock *l, state &) __releases(l) { write_unlock(l); }
};
template <> struct lock_policy<rwlock_write_irq> {
    using lock_type = rwlock;
    struct state {};
    static void lock(rwlock *l, state &) __acquires(l) { write_lock_irq(l); }
    static void unlock(rwlock *l, state &) __releases(l) { write_unlock_irq(l); }
};
template <> struct lock_policy<rwlock_write_irqsave> {
    using lock_type = rwlock;
    struct state { unsigned long flags; };
    static void lock(rwlock *l, state &s) __acquires(l) { write_lock_irqsave(l, s.flags); }
    static void unlock(rwlock *l, state &s) __releases(l) { write_unlock_irqrestore(l, s.flags); }
};
template <> struct lock_policy<rwlock_write_bh> {
    using lock_type = rwlock;
    struct state {};
    static void lock(rwlock *l, state &) __acquires(l) { write_lock_bh(l); }
    static void unlock(rwlock *l, state &) __releases(l) { write_unlock_bh(l); }
};
