#pragma once
// Saturating reference counts. Misuse (an increment from 0, an overflow, a
// decrement below 0) pins the counter at REFCOUNT_SATURATED instead of
// wrapping: the object leaks rather than being freed while still in use, and
// each kind of misuse is reported once.
#include <ovrel/atomic.h>
#include <ovrel/spinlock.h>

// The counter's arithmetic wraps like the hardware's (no undefined overflow).
static inline int __refcount_wrap_add(int a, int b) { return (int)((unsigned int)a + (unsigned int)b); }

struct refcount_struct {
    atomic_t refs;
};
typedef refcount_struct refcount_t;

#define REFCOUNT_INIT(n) { ATOMIC_INIT(n) }
#define REFCOUNT_MAX INT_MAX
#define REFCOUNT_SATURATED (INT_MIN / 2)

enum refcount_saturation_type {
    REFCOUNT_ADD_NOT_ZERO_OVF,
    REFCOUNT_ADD_OVF,
    REFCOUNT_ADD_UAF,
    REFCOUNT_SUB_UAF,
    REFCOUNT_DEC_LEAK,
};

// Saturates r and reports the kind of misuse, once per kind.
void refcount_warn_saturate(refcount_t *r, enum refcount_saturation_type t);

static inline void refcount_set(refcount_t *r, int n) { atomic_set(&r->refs, n); }
static inline unsigned int refcount_read(const refcount_t *r) { return atomic_read(&r->refs); }

[[nodiscard]] static inline bool refcount_add_not_zero(int i, refcount_t *r)
{
    int old = refcount_read(r);
    do {
        if (!old)
            break;
    } while (!__atomic_compare_exchange_n(&r->refs.counter, &old, __refcount_wrap_add(old, i), true,
                                          __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    if (unlikely(old < 0 || __refcount_wrap_add(old, i) < 0))
        refcount_warn_saturate(r, REFCOUNT_ADD_NOT_ZERO_OVF);
    return old;
}
[[nodiscard]] static inline bool refcount_inc_not_zero(refcount_t *r) { return refcount_add_not_zero(1, r); }

static inline void refcount_add(int i, refcount_t *r)
{
    int old = __atomic_fetch_add(&r->refs.counter, i, __ATOMIC_RELAXED);
    if (unlikely(!old))
        refcount_warn_saturate(r, REFCOUNT_ADD_UAF);
    else if (unlikely(old < 0 || __refcount_wrap_add(old, i) < 0))
        refcount_warn_saturate(r, REFCOUNT_ADD_OVF);
}
static inline void refcount_inc(refcount_t *r) { refcount_add(1, r); }

// True when the count dropped to 0: the caller frees the object.
[[nodiscard]] static inline bool refcount_sub_and_test(int i, refcount_t *r)
{
    int old = __atomic_fetch_sub(&r->refs.counter, i, __ATOMIC_RELEASE);
    // only a live count can be the one that drops to zero: a dead (0) or
    // saturated one must never be freed again, whatever i is
    if (old > 0 && old == i) {
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        return true;
    }
    if (unlikely(old <= 0 || old < i))
        refcount_warn_saturate(r, REFCOUNT_SUB_UAF);
    return false;
}
[[nodiscard]] static inline bool refcount_dec_and_test(refcount_t *r) { return refcount_sub_and_test(1, r); }

// For callers that hold another reference: dropping the last one is a leak.
static inline void refcount_dec(refcount_t *r)
{
    if (unlikely(__atomic_fetch_sub(&r->refs.counter, 1, __ATOMIC_RELEASE) <= 1))
        refcount_warn_saturate(r, REFCOUNT_DEC_LEAK);
}

struct mutex;
[[nodiscard]] bool refcount_dec_if_one(refcount_t *r);
[[nodiscard]] bool refcount_dec_not_one(refcount_t *r);
// The 1 -> 0 transition happens with the lock held: true with the lock held.
[[nodiscard]] bool refcount_dec_and_mutex_lock(refcount_t *r, mutex *lock) __try_acquires(true, lock);
[[nodiscard]] bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock) __try_acquires(true, lock);
[[nodiscard]] bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_t *lock, unsigned long *flags)
    __try_acquires(true, lock);
