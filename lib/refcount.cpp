// Out-of-line parts of the saturating reference counts: the misuse report
// and the decrements that combine the last drop with taking a lock.
#include <ovrel/refcount.h>
#include <ovrel/bug.h>
#include <ovrel/mutex.h>

// Pins misused counts at a saturated value and gives the drop from 1 to 0 special handling.
// refcount_dec_not_one does the drops that cannot be the last one, without a lock. The three lock
// variants build on it: when it declines, they take their lock and let refcount_dec_and_test
// decide, returning true with the lock still held if that was the last reference.
#define REFCOUNT_WARN(str) WARN_ONCE(1, "refcount_t: " str ".\n")

void refcount_warn_saturate(refcount_t *r, enum refcount_saturation_type t)
{
    // Saturating comes before the report, so the object leaks instead of being freed while
    // somebody may still use it.
    refcount_set(r, REFCOUNT_SATURATED);

    switch (t) {
    case REFCOUNT_ADD_NOT_ZERO_OVF:
        REFCOUNT_WARN("saturated; leaking memory");
        break;
    case REFCOUNT_ADD_OVF:
        REFCOUNT_WARN("saturated; leaking memory");
        break;
    case REFCOUNT_ADD_UAF:
        REFCOUNT_WARN("addition on 0; use-after-free");
        break;
    case REFCOUNT_SUB_UAF:
        REFCOUNT_WARN("underflow; use-after-free");
        break;
    case REFCOUNT_DEC_LEAK:
        REFCOUNT_WARN("decrement hit 0; leaking memory");
        break;
    default:
        REFCOUNT_WARN("unknown saturation event!?");
    }
}

bool refcount_dec_if_one(refcount_t *r)
{
    int val = 1;
    return __atomic_compare_exchange_n(&r->refs.counter, &val, 0, false, __ATOMIC_RELEASE,
                                       __ATOMIC_RELAXED);
}

bool refcount_dec_not_one(refcount_t *r)
{
    int val, next;

    // A failed exchange reloads val, so all the tests run again on the fresh count. A count of 3
    // becomes 2 and answers true; 1 is left untouched and answers false.
    val = atomic_read(&r->refs);
    do {
        if (unlikely(val == REFCOUNT_SATURATED))
            return true;
        if (val == 1)
            return false;
        next = __refcount_wrap_add(val, -1);
        if (unlikely(next < 0 && val >= 0)) {
            // val is 0: a decrement would underflow
            WARN_ONCE(1, "refcount_t: underflow; use-after-free.\n");
            return true;
        }
    } while (!__atomic_compare_exchange_n(&r->refs.counter, &val, next, true, __ATOMIC_RELEASE,
                                          __ATOMIC_RELAXED));
    return true;
}

bool refcount_dec_and_mutex_lock(refcount_t *r, mutex *lock)
{
    if (refcount_dec_not_one(r))
        return false;
    // The count may have risen since the refusal, so it is tested again under the lock: a 2 drops
    // to 1 and the lock is released.
    mutex_lock(lock);
    if (!refcount_dec_and_test(r)) {
        mutex_unlock(lock);
        return false;
    }
    return true;
}

bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock)
{
    if (refcount_dec_not_one(r))
        return false;
    spin_lock(lock);
    if (!refcount_dec_and_test(r)) {
        spin_unlock(lock);
        return false;
    }
    return true;
}

bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_t *lock, unsigned long *flags)
{
    if (refcount_dec_not_one(r))
        return false;
    // On true the caller must restore the interrupt state from *flags when it unlocks.
    spin_lock_irqsave(lock, *flags);
    if (!refcount_dec_and_test(r)) {
        spin_unlock_irqrestore(lock, *flags);
        return false;
    }
    return true;
}
