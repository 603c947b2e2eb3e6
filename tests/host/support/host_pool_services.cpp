// Host service: scheduler and allocator calls that memory pools, DMA pools
// and managed resources make. Weak, so that a fuller host service of the
// same name replaces them.
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

__attribute__((weak)) int __cond_resched(void)
{
    sched_yield();
    return 0;
}

// A host "sleep" until woken or timed out: waking only unlinks the wait
// entry, so the sleeper naps briefly and lets its caller recheck.
__attribute__((weak)) long io_schedule_timeout(long timeout)
{
    usleep(1000);
    return timeout > 0 ? timeout - 1 : 0;
}

__attribute__((weak)) size_t ksize(const void *p)
{
    return ZERO_OR_NULL_PTR(p) ? 0 : malloc_usable_size(const_cast<void *>(p));
}

__attribute__((weak)) void *__kmalloc_node(size_t size, gfp_t flags, int node)
{
    return kmalloc(size, flags);
}

// Memory auto-initialisation is off on the host.
__attribute__((weak)) bool init_on_alloc;
__attribute__((weak)) bool init_on_free;

// There is no read-only data section to recognise on the host: an empty range.
extern "C" {
__attribute__((weak)) char __start_rodata[1];
extern char __end_rodata[1] __attribute__((weak, alias("__start_rodata")));
}
