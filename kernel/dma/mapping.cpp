// The DMA mapping interface: coherent allocations and single streaming
// mappings. Every device takes the direct road so far (no IOMMU or other
// translation tables exist).
#include "direct.h"
#include <ovrel/device.h>
#include <ovrel/bug.h>
#include <ovrel/irqflags.h>
#include <ovrel/kernel.h>
#include <ovrel/mm.h>
#include <asm/memory.h>
#include <asm/cacheflush.h>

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

dma_addr_t dma_map_single_attrs(device *dev, void *ptr, size_t size, enum dma_data_direction dir,
                                unsigned long attrs)
{
    if (WARN_ON_ONCE(!dev->dma_mask) || dir == DMA_NONE)
        return DMA_MAPPING_ERROR;
    phys_addr_t phys = virt_to_phys(ptr);
    // the direct road: the bus address is the physical one, if the device reaches it
    dma_addr_t addr = (dma_addr_t)phys;
    u64 limit = *dev->dma_mask;
    if (dev->bus_dma_limit && dev->bus_dma_limit < limit)
        limit = dev->bus_dma_limit;
    if (addr + size - 1 > limit)
        return DMA_MAPPING_ERROR;
    if (!dev->dma_coherent)
        arch_sync_dma_for_device(phys, size, dir);
    return addr;
}

void dma_unmap_single_attrs(device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir,
                            unsigned long attrs)
{
    // what the device wrote must not be hidden behind stale cache lines
    if (!dev->dma_coherent && dir != DMA_TO_DEVICE)
        arch_sync_dma_for_cpu((phys_addr_t)addr, size, dir);
}
