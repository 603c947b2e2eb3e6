/*
 * Allocates and initialises an array of spinlocks, hands it to the caller through the output
 * pointers, and frees it with the call that matches its allocator.
 */
#include <ovrel/bucket_locks.h>
#include <ovrel/cpumask.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/slab.h>

int __alloc_bucket_spinlocks(spinlock_t **locks, unsigned int *locks_mask, size_t max_size,
                             unsigned int cpu_mult, gfp_t gfp, const char *name,
                             lock_class_key *key)
{
    unsigned int size;

    if (cpu_mult) {
        // At most 64 CPUs count: 128 possible CPUs with cpu_mult 4 and max_size 1024 give 64 * 4 =
        // 256 locks.
        unsigned int nr_pcpus = min(num_possible_cpus(), 64U);
        size = (unsigned int)min<size_t>((size_t)nr_pcpus * cpu_mult, max_size);
    } else {
        size = (unsigned int)max_size;
    }

    spinlock_t *tlocks = (spinlock_t *)kvmalloc(size * sizeof(spinlock_t), gfp);
    if (!tlocks)
        return -ENOMEM;
    for (unsigned int i = 0; i < size; i++)
        spin_lock_init(&tlocks[i]);

    *locks = tlocks;
    *locks_mask = size - 1;
    return 0;
}

void free_bucket_spinlocks(spinlock_t *locks) { kvfree(locks); }
