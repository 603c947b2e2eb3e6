#pragma once
// A spinlock and a reference count in one 64-bit word: gets and puts change
// the count with one compare-and-exchange of the whole word while nobody
// holds the lock, and fall back to taking the lock otherwise. The lock also
// protects the rest of the owner's object; its holder changes `count` with
// plain stores.
#include <ovrel/spinlock.h>

struct lockref {
    union {
        __aligned(8) u64 lock_count;
        struct {
            spinlock_t lock;
            int count;
        };
    };
};
static_assert(sizeof(lockref) == 8);

// The count of an object that is going away; dead counts are negative.
#define LOCKREF_DEAD (-128)

void lockref_get(lockref *lockref);
int lockref_put_return(lockref *lockref);
int lockref_get_not_zero(lockref *lockref);
int lockref_put_not_zero(lockref *lockref);
int lockref_put_or_lock(lockref *lockref) __try_acquires(0, lockref->lock);
// The caller holds lockref->lock.
void lockref_mark_dead(lockref *lockref) __requires(lockref->lock);
int lockref_get_not_dead(lockref *lockref);

static inline bool __lockref_is_dead(const lockref *l) { return (int)l->count < 0; }
