#pragma once
// The busy-waiting locks: the queued `spinlock` and the reader-writer
// `rwlock`. Fast paths are inline; the contended paths live in the lock text
// range (kernel/locking/qspinlock.cpp). Taking a lock changes no preemption
// count: kernel code is not preempted involuntarily.
#include <ovrel/atomic.h>
#include <ovrel/irqflags.h>

struct spinlock {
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

void queued_spin_lock_slowpath(spinlock *lock, u32 val);
bool in_lock_functions(unsigned long addr);

static __always_inline void spin_lock_init(spinlock *lock) { WRITE_ONCE(lock->val, 0); }
static __always_inline void spin_lock(spinlock *lock)
{
    u32 val = 0;
    if (likely(__atomic_compare_exchange_n(&lock->val, &val, _Q_LOCKED_VAL, false, __ATOMIC_ACQUIRE,
                                           __ATOMIC_RELAXED)))
        return;
    queued_spin_lock_slowpath(lock, val);
}
[[nodiscard]] static __always_inline int spin_trylock(spinlock *lock)
{
    u32 val = READ_ONCE(lock->val);
    if (val)
        return 0;
    return __atomic_compare_exchange_n(&lock->val, &val, _Q_LOCKED_VAL, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}
static __always_inline void spin_unlock(spinlock *lock)
{
    __atomic_store_n(&lock->locked, 0, __ATOMIC_RELEASE);
}
static __always_inline bool spin_is_locked(spinlock *lock) { return READ_ONCE(lock->val) != 0; }
static __always_inline void spin_lock_irq(spinlock *lock)
{
    local_irq_disable();
    spin_lock(lock);
}
static __always_inline void spin_unlock_irq(spinlock *lock)
{
    spin_unlock(lock);
    local_irq_enable();
}
#define spin_lock_irqsave(lock, flags) do { local_irq_save(flags); spin_lock(lock); } while (0)
static __always_inline void spin_unlock_irqrestore(spinlock *lock, unsigned long flags)
{
    spin_unlock(lock);
    local_irq_restore(flags);
}
#define spin_trylock_irqsave(lock, flags) \
    ({ local_irq_save(flags); spin_trylock(lock) ? 1 : (local_irq_restore(flags), 0); })

// Softirq-disabling variants; the softirq count belongs to the interrupt
// subsystem, which supplies these two.
void local_bh_disable(void);
void local_bh_enable(void);
static __always_inline void spin_lock_bh(spinlock *lock)
{
    local_bh_disable();
    spin_lock(lock);
}
static __always_inline void spin_unlock_bh(spinlock *lock)
{
    spin_unlock(lock);
    local_bh_enable();
}

struct rwlock {
    u32 cnts;
    spinlock wait_lock;
};
typedef rwlock rwlock_t;
#define _QW_LOCKED 0xffU
#define _QW_WAITING 0x100U
#define _QW_WMASK 0x1ffU
#define _QR_BIAS 0x200U
#define DEFINE_RWLOCK(name) rwlock name = { 0, { { 0 } } }

void queued_read_lock_slowpath(rwlock *lock);
void queued_write_lock_slowpath(rwlock *lock);
[[nodiscard]] int _raw_read_trylock(rwlock *lock);
[[nodiscard]] int _raw_write_trylock(rwlock *lock);

static __always_inline void rwlock_init(rwlock *lock)
{
    lock->cnts = 0;
    spin_lock_init(&lock->wait_lock);
}
static __always_inline void read_lock(rwlock *lock)
{
    u32 cnts = __atomic_add_fetch(&lock->cnts, _QR_BIAS, __ATOMIC_ACQUIRE);
    if (likely(!(cnts & _QW_WMASK)))
        return;
    queued_read_lock_slowpath(lock);
}
static __always_inline void read_unlock(rwlock *lock)
{
    __atomic_fetch_sub(&lock->cnts, _QR_BIAS, __ATOMIC_RELEASE);
}
static __always_inline void write_lock(rwlock *lock)
{
    u32 cnts = 0;
    if (likely(__atomic_compare_exchange_n(&lock->cnts, &cnts, _QW_LOCKED, false, __ATOMIC_ACQUIRE,
                                           __ATOMIC_RELAXED)))
        return;
    queued_write_lock_slowpath(lock);
}
static __always_inline void write_unlock(rwlock *lock)
{
    __atomic_store_n((u8 *)&lock->cnts, 0, __ATOMIC_RELEASE);
}
#define read_trylock(lock) _raw_read_trylock(lock)
#define write_trylock(lock) _raw_write_trylock(lock)
#define read_lock_irqsave(lock, flags) do { local_irq_save(flags); read_lock(lock); } while (0)
#define write_lock_irqsave(lock, flags) do { local_irq_save(flags); write_lock(lock); } while (0)
static __always_inline void read_unlock_irqrestore(rwlock *l, unsigned long f) { read_unlock(l); local_irq_restore(f); }
static __always_inline void write_unlock_irqrestore(rwlock *l, unsigned long f) { write_unlock(l); local_irq_restore(f); }
static __always_inline void read_lock_irq(rwlock *l) { local_irq_disable(); read_lock(l); }
static __always_inline void read_unlock_irq(rwlock *l) { read_unlock(l); local_irq_enable(); }
static __always_inline void write_lock_irq(rwlock *l) { local_irq_disable(); write_lock(l); }
static __always_inline void write_unlock_irq(rwlock *l) { write_unlock(l); local_irq_enable(); }
static __always_inline void read_lock_bh(rwlock *l) { local_bh_disable(); read_lock(l); }
static __always_inline void read_unlock_bh(rwlock *l) { read_unlock(l); local_bh_enable(); }
static __always_inline void write_lock_bh(rwlock *l) { local_bh_disable(); write_lock(l); }
static __always_inline void write_unlock_bh(rwlock *l) { write_unlock(l); local_bh_enable(); }

// Scoped release: `guard<spinlock_irqsave> g(&lock);` releases on every return.
template <typename Tag> class guard;
struct spinlock_irqsave {};
template <> class guard<spinlock> {
    spinlock *l;
public:
    explicit guard(spinlock *lock) : l(lock) { spin_lock(l); }
    ~guard() { spin_unlock(l); }
    guard(const guard &) = delete;
    guard &operator=(const guard &) = delete;
};
template <> class guard<spinlock_irqsave> {
    spinlock *l;
    unsigned long flags;
public:
    explicit guard(spinlock *lock) : l(lock) { spin_lock_irqsave(l, flags); }
    ~guard() { spin_unlock_irqrestore(l, flags); }
    guard(const guard &) = delete;
    guard &operator=(const guard &) = delete;
};
