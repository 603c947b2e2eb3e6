// Host stand-in of boot-memory allocation: zeroed heap memory, with the
// allocation failure injection of the host service layer.
#include <ovrel/memblock.h>
#include <ovrel/slab.h>
#include <cstdlib>
#include <cstring>

void *memblock_alloc(phys_addr_t size, phys_addr_t align)
{
    // kmalloc carries the failure injection; alignment of 16 covers what
    // boot-time callers ask for.
    (void)align;
    return kzalloc(size, GFP_KERNEL);
}

void memblock_free(void *ptr, size_t size) { kfree(ptr); }
