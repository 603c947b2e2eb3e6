// Allocations that may fall back to virtually contiguous memory: the slab
// allocator first, vmalloc when it cannot provide the size.
#include <ovrel/vmalloc.h>
#include <ovrel/slab.h>
#include <ovrel/kernel.h>
#include <ovrel/bug.h>
#include <ovrel/string.h>
#include <limits.h>
#include <asm/pgtable.h>

void *kvmalloc_node(size_t size, gfp_t flags, int node)
{
    gfp_t kmalloc_flags = flags;

    // Large requests try the slab allocator quietly and without retrying
    // hard: vmalloc is the fallback.
    if (size > PAGE_SIZE) {
        kmalloc_flags |= __GFP_NOWARN;
        if (!(kmalloc_flags & __GFP_RETRY_MAYFAIL))
            kmalloc_flags |= __GFP_NORETRY;
        kmalloc_flags &= ~__GFP_NOFAIL;
    }
    void *ret = kmalloc(size, kmalloc_flags);
    if (ret || size <= PAGE_SIZE)
        return ret;

    // vmalloc may sleep
    if (!gfpflags_allow_blocking(flags))
        return nullptr;
    if (unlikely(size > INT_MAX)) {
        WARN_ON_ONCE(!(flags & __GFP_NOWARN));
        return nullptr;
    }
    return __vmalloc_node_range(size, 1, VMALLOC_START, VMALLOC_END, flags, PAGE_KERNEL,
                                VM_ALLOW_HUGE_VMAP, node, __builtin_return_address(0));
}

void *kvmalloc(size_t size, gfp_t flags) { return kvmalloc_node(size, flags, NUMA_NO_NODE); }
void *kvzalloc(size_t size, gfp_t flags) { return kvmalloc_node(size, flags | __GFP_ZERO, NUMA_NO_NODE); }

void *kvmalloc_array(size_t n, size_t size, gfp_t flags)
{
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes))
        return nullptr;
    return kvmalloc_node(bytes, flags, NUMA_NO_NODE);
}

void *kvcalloc(size_t n, size_t size, gfp_t flags) { return kvmalloc_array(n, size, flags | __GFP_ZERO); }

void kvfree(const void *addr)
{
    if (is_vmalloc_addr(addr))
        vfree(addr);
    else
        kfree(addr);
}

void kvfree_sensitive(const void *addr, size_t len)
{
    // null and the zero-size pointer have nothing to clear
    if ((unsigned long)addr <= 16)
        return;
    memset((void *)addr, 0, len);
    __asm__ volatile("" ::"r"(addr) : "memory");
    kvfree(addr);
}

void *kvrealloc(const void *p, size_t oldsize, size_t newsize, gfp_t flags)
{
    if (oldsize >= newsize)
        return (void *)p;
    void *newp = kvmalloc(newsize, flags);
    if (!newp)
        return nullptr;
    memcpy(newp, p, oldsize);
    kvfree(p);
    return newp;
}
