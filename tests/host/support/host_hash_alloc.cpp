// Host memory-size services: a settable free-buffer-page count, and the
// start-up hash table allocator over kmalloc (so failures can be injected).
#include <ovrel/log2.h>
#include <ovrel/mm.h>
#include <ovrel/slab.h>
#include <host/stacktrace.h>
#include <atomic>

namespace {
std::atomic<unsigned long> free_buffer_pages{1UL << 18}; // 1 GB
}

void host_set_free_buffer_pages(unsigned long pages) { free_buffer_pages = pages; }
unsigned long nr_free_buffer_pages(void) { return free_buffer_pages; }

void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize, unsigned long numentries,
                              int scale, int flags, unsigned int *hash_shift, unsigned int *hash_mask,
                              unsigned long low_limit, unsigned long high_limit)
{
    (void)tablename;
    // Zero entries means the size follows from memory: with the default 1 GB and a scale of 14,
    // the table gets 65536 buckets.
    if (!numentries) {
        unsigned long bytes = nr_free_buffer_pages() * PAGE_SIZE;
        numentries = scale > PAGE_SHIFT ? bytes >> scale : bytes << -scale;
        if (!numentries)
            numentries = 1;
    }
    // Rounding up to a power of two lets numentries - 1 serve as a mask: 1000 becomes 1024, with
    // shift 10 and mask 1023. The limits are applied afterwards, so a limit that takes effect has
    // to be a power of two itself.
    numentries = roundup_pow_of_two(numentries);
    if (numentries < low_limit)
        numentries = low_limit;
    if (high_limit && numentries > high_limit)
        numentries = high_limit;
    void *table = kmalloc(numentries * bucketsize, (flags & HASH_ZERO) ? GFP_KERNEL | __GFP_ZERO : GFP_KERNEL);
    // On failure the shift and mask outputs are left untouched.
    if (!table)
        return nullptr;
    if (hash_shift)
        *hash_shift = ilog2(numentries);
    if (hash_mask)
        *hash_mask = (unsigned int)(numentries - 1);
    return table;
}
