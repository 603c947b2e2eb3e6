// The DMA mapping interface: coherent allocations. Every device takes the
// direct road so far (no IOMMU or other translation tables exist).
#include "direct.h"
#include <ovrel/device.h>
#include <ovrel/bug.h>
#include <ovrel/irqflags.h>

void *dma_alloc_attrs(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t flag, unsigned long attrs)
{
    WARN_ON_ONCE(!dev->coherent_dma_mask);
    // The road chooses the zone itself.
    flag &= ~(__GFP_DMA | __GFP_DMA32 | __GFP_HIGHMEM);
    return dma_direct_alloc(dev, size, dma_handle, flag, attrs);
}

void dma_free_attrs(device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle, unsigned long attrs)
{
    // Freeing may have to unmap, which must not happen with interrupts off.
    WARN_ON(irqs_disabled());
    if (!cpu_addr)
        return;
    dma_direct_free(dev, size, cpu_addr, dma_handle, attrs);
}
