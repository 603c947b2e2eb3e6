#pragma once
// Arrays of spin locks sized by the number of CPUs, for hash tables that
// lock groups of buckets: bucket b is guarded by locks[b & mask].
#include <ovrel/gfp.h>
#include <ovrel/spinlock.h>

struct lock_class_key;

[[nodiscard]] int __alloc_bucket_spinlocks(spinlock_t **locks, unsigned int *lock_mask,
                                           size_t max_size, unsigned int cpu_mult, gfp_t gfp,
                                           const char *name, lock_class_key *key);
#define alloc_bucket_spinlocks(locks, lock_mask, max_size, cpu_mult, gfp) \
    __alloc_bucket_spinlocks(locks, lock_mask, max_size, cpu_mult, gfp, "bucket_lock", nullptr)
void free_bucket_spinlocks(spinlock_t *locks);
