// Lock and reference count in one word.
#include <ovrel/lockref.h>
#include <ovrel/bug.h>

// Tries the lockless update up to 100 times while the lock half reads
// unlocked. CODE sees `old` and `newv` (copies of the word) and may
// `return` (done) or `break` (give up, fall back to the lock).
#define CMPXCHG_LOOP(CODE, SUCCESS)                                                    \
    do {                                                                               \
        int retry = 100;                                                               \
        struct lockref old;                                                                 \
        old.lock_count = __atomic_load_n(&lockref->lock_count, __ATOMIC_RELAXED);      \
        while (old.lock.val == 0) {                                                    \
            struct lockref newv = old;                                                      \
            CODE                                                                       \
            if (__atomic_compare_exchange_n(&lockref->lock_count, &old.lock_count,     \
                                            newv.lock_count, false, __ATOMIC_RELAXED,  \
                                            __ATOMIC_RELAXED)) {                       \
                SUCCESS;                                                               \
            }                                                                          \
            if (!--retry)                                                              \
                break;                                                                 \
        }                                                                              \
    } while (0)

// The swap covers the whole word, so taking the lock between the load and the swap makes the swap
// fail. A held lock or 100 lost races leads to the spinlock, where a plain increment is enough.
// The count is not tested, so the caller must know that the object is live.
void lockref_get(lockref *lockref)
{
    CMPXCHG_LOOP(newv.count++;, return);
    spin_lock(&lockref->lock);
    lockref->count++;
    spin_unlock(&lockref->lock);
}

// Takes a reference only if the count is positive: 1 becomes 2, while 0 or a negative count is
// left alone and answers 0.
int lockref_get_not_zero(lockref *lockref)
{
    int retval;
    // The increment changes only the local copy, so returning before the swap leaves the shared
    // word untouched.
    CMPXCHG_LOOP(
        newv.count++;
        if (old.count <= 0) return 0;,
        return 1);
    // The count may have moved since the lockless read, so the test is repeated under the lock.
    spin_lock(&lockref->lock);
    retval = 0;
    if (lockref->count > 0) {
        lockref->count++;
        retval = 1;
    }
    spin_unlock(&lockref->lock);
    return retval;
}

// Drops a reference unless it is the last: 2 becomes 1 and answers 1, but 1 stays 1 and answers 0.
int lockref_put_not_zero(lockref *lockref)
{
    int retval;
    CMPXCHG_LOOP(
        newv.count--;
        if (old.count <= 1) return 0;,
        return 1);
    spin_lock(&lockref->lock);
    retval = 0;
    if (lockref->count > 1) {
        lockref->count--;
        retval = 1;
    }
    spin_unlock(&lockref->lock);
    return retval;
}

// Has no lock fallback. The answer -1 means that nothing changed, because the count was not
// positive, the lock was held or the retries ran out.
int lockref_put_return(lockref *lockref)
{
    CMPXCHG_LOOP(
        newv.count--;
        if (old.count <= 0) return -1;,
        return newv.count);
    return -1;
}

// Answers 1 with the count lowered and the lock free, or 0 with the count unchanged and the lock
// held, which the caller must then release.
int lockref_put_or_lock(lockref *lockref)
{
    // A last reference breaks out instead of returning, because 0 may be answered only with the
    // lock held.
    CMPXCHG_LOOP(
        newv.count--;
        if (old.count <= 1) break;,
        return 1);
    spin_lock(&lockref->lock);
    if (lockref->count <= 1)
        return 0; // the lock stays held
    lockref->count--;
    spin_unlock(&lockref->lock);
    return 1;
}

void lockref_mark_dead(lockref *lockref)
{
    // Holding the lock makes lockless updates fail, so none can overwrite the plain store below.
    assert_spin_locked(&lockref->lock);
    lockref->count = LOCKREF_DEAD;
}

// Unlike lockref_get_not_zero, this accepts a count of 0 and makes it 1; only negative counts are
// refused.
int lockref_get_not_dead(lockref *lockref)
{
    int retval;
    CMPXCHG_LOOP(
        newv.count++;
        if (old.count < 0) return 0;,
        return 1);
    spin_lock(&lockref->lock);
    retval = 0;
    if (lockref->count >= 0) {
        lockref->count++;
        retval = 1;
    }
    spin_unlock(&lockref->lock);
    return retval;
}
