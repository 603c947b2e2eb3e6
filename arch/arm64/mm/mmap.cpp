// Which physical frames the memory character device may touch.
#include <ovrel/io.h>
#include <ovrel/ioport.h>
#include <ovrel/mm.h>

// Never a range a driver claimed for itself, and never RAM: the kernel's
// own memory is not for user space to read or write through it.
int devmem_is_allowed(unsigned long pfn)
{
    if (iomem_is_exclusive(PFN_PHYS(pfn)))
        return 0;
    if (!page_is_ram(pfn))
        return 1;
    return 0;
}
