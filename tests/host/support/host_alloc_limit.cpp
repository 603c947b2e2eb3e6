// A size limit for allocations that may not sleep, standing in for memory
// too fragmented to give a large block at once without reclaim.
#include <ovrel/gfp.h>
#include <host/support.h>
#include <atomic>

static std::atomic<size_t> atomic_limit{0};

void host_limit_atomic_allocations(size_t max_bytes) { atomic_limit = max_bytes; }

bool host_alloc_over_limit(size_t size, gfp_t flags)
{
    size_t limit = atomic_limit.load();
    return limit && !(flags & __GFP_DIRECT_RECLAIM) && size > limit;
}
