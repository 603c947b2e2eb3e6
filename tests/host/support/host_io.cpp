// Host stand-ins for the I/O remapper and the port window: tests install a
// buffer as the port window; ioremap hands out fake addresses (never to be
// dereferenced) and records what it was asked.
#include <asm/io.h>
#include <host/io.h>

u8 *host_io_port_window;
host_ioremap_state host_ioremap;

void __iomem *ioremap_prot(phys_addr_t phys, size_t size, unsigned long prot)
{
    host_ioremap.calls++;
    host_ioremap.last_phys = phys;
    host_ioremap.last_size = size;
    host_ioremap.last_prot = prot;
    if (host_ioremap.fail)
        return nullptr;
    return (void __iomem *)(HOST_IOREMAP_BASE + phys);
}

void iounmap(volatile void __iomem *addr)
{
    host_ioremap.unmaps++;
    host_ioremap.last_unmapped = (unsigned long)addr;
}
