// Host stand-in of physical memory for boot-memory and page-table tests: a
// test maps a host buffer at a simulated physical address; other physical
// addresses are host addresses themselves (as in the host page model, where
// page_to_phys is the identity).
#include <host/physmem.h>
#include <asm/memory.h>

static phys_addr_t arena_phys;
static char *arena_mem;
static size_t arena_size;

void host_physmem_map(phys_addr_t phys, void *mem, size_t size)
{
    arena_phys = phys;
    arena_mem = (char *)mem;
    arena_size = size;
}

void *phys_to_virt(phys_addr_t phys)
{
    if (arena_mem && phys >= arena_phys && phys - arena_phys < arena_size)
        return arena_mem + (phys - arena_phys);
    return (void *)(uintptr_t)phys;
}

phys_addr_t virt_to_phys(const void *virt)
{
    const char *p = (const char *)virt;
    if (arena_mem && p >= arena_mem && (size_t)(p - arena_mem) < arena_size)
        return arena_phys + (p - arena_mem);
    return (phys_addr_t)(uintptr_t)virt;
}

int host_stack_dumps;
void dump_stack(void) { host_stack_dumps++; }
