#pragma once
// A reference count with a release callback called on the last put.
#include <ovrel/refcount.h>

struct kref {
    refcount_t refcount;
};
#define KREF_INIT(n) { REFCOUNT_INIT(n) }

static inline void kref_init(kref *k) { refcount_set(&k->refcount, 1); }
static inline unsigned int kref_read(const kref *k) { return refcount_read(&k->refcount); }
static inline void kref_get(kref *k) { refcount_inc(&k->refcount); }
// 1 after release(k) ran for the last reference, else 0.
static inline int kref_put(kref *k, void (*release)(kref *k))
{
    if (refcount_dec_and_test(&k->refcount)) {
        release(k);
        return 1;
    }
    return 0;
}
// For lookups that may find an object whose last reference is going away.
[[nodiscard]] static inline int kref_get_unless_zero(kref *k) { return refcount_inc_not_zero(&k->refcount); }
