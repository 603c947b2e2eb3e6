// Direct DMA: coherent memory for devices without a translation table of
// their own. A bus address is the physical address (no address windows are
// installed on this machine), and the memory comes from the page allocator
// in a zone the device can reach.
//
// FIXME: every device is served as cache-coherent, which the virt machine's
// devices are. Non-coherent devices need the uncached remap and the atomic
// pools; contiguous areas and per-device coherent pools do not exist yet.
#include "direct.h"
#include <ovrel/device.h>
#include <ovrel/bug.h>
#include <ovrel/kernel.h>
#include <ovrel/log2.h>
#include <ovrel/mm.h>
#include <ovrel/string.h>
#include <asm/cacheflush.h>

// FIXME: the architecture's memory set-up should store the width it gave
// its DMA zone here; until then the narrowest zone any device may need.
unsigned int zone_dma_bits = 24;

static inline dma_addr_t phys_to_dma(device *dev, phys_addr_t paddr) { return paddr; }
static inline phys_addr_t dma_to_phys(device *dev, dma_addr_t addr) { return addr; }

static u64 min_not_zero(u64 a, u64 b)
{
    if (!a)
        return b;
    if (!b)
        return a;
    return min(a, b);
}

// The zone bits that keep an allocation below the device's limit; the
// physical limit is stored for the caller.
static gfp_t dma_direct_optimal_gfp_mask(device *dev, u64 mask, phys_addr_t *phys_limit)
{
    u64 limit = min_not_zero(mask, dev->bus_dma_limit);

    *phys_limit = dma_to_phys(dev, limit);
    if (zone_dma_bits >= 64 || *phys_limit <= DMA_BIT_MASK(zone_dma_bits))
        return GFP_DMA;
    if (*phys_limit <= DMA_BIT_MASK(32))
        return GFP_DMA32;
    return 0;
}

static bool dma_coherent_ok(device *dev, phys_addr_t phys, size_t size)
{
    dma_addr_t dma_addr = phys_to_dma(dev, phys);
    if (dma_addr == DMA_MAPPING_ERROR)
        return false;
    return dma_addr + size - 1 <= min_not_zero(dev->coherent_dma_mask, dev->bus_dma_limit);
}

static void free_coherent_pages(device *dev, page *page, size_t size)
{
    __free_pages(page, order_base_2(PAGE_ALIGN(size) >> PAGE_SHIFT));
}

static page *__dma_direct_alloc_pages(device *dev, size_t size, gfp_t gfp)
{
    int node = dev_to_node(dev);
    phys_addr_t phys_limit;

    WARN_ON_ONCE(!PAGE_ALIGNED(size));
    unsigned int order = order_base_2(size >> PAGE_SHIFT);
    gfp |= dma_direct_optimal_gfp_mask(dev, dev->coherent_dma_mask, &phys_limit);
    for (;;) {
        page *page = alloc_pages_node(node, gfp, order);
        if (!page)
            return nullptr;
        if (dma_coherent_ok(dev, page_to_phys(page), size))
            return page;
        free_coherent_pages(dev, page, size);
        // Retry from a narrower zone.
        if (phys_limit != ~(phys_addr_t)0 && !(gfp & (GFP_DMA32 | GFP_DMA)))
            gfp |= GFP_DMA32;
        else if (!(gfp & GFP_DMA))
            gfp = (gfp & ~GFP_DMA32) | GFP_DMA;
        else
            return nullptr;
    }
}

void *dma_direct_alloc(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs)
{
    size = PAGE_ALIGN(size);
    if (attrs & DMA_ATTR_QUIET)
        gfp |= __GFP_NOWARN;

    page *page = __dma_direct_alloc_pages(dev, size, gfp & ~__GFP_ZERO);
    if (!page)
        return nullptr;
    if (attrs & DMA_ATTR_NO_KERNEL_MAP) {
        // The caller never touches the memory through the kernel: make sure
        // no dirty line of it is written back over what the device writes.
        arch_dma_prep_coherent(page, size);
        *dma_handle = phys_to_dma(dev, page_to_phys(page));
        return page;
    }
    void *ret = page_address(page);
    memset(ret, 0, size);
    *dma_handle = phys_to_dma(dev, page_to_phys(page));
    return ret;
}

void dma_direct_free(device *dev, size_t size, void *cpu_addr, dma_addr_t dma_addr, unsigned long attrs)
{
    if (attrs & DMA_ATTR_NO_KERNEL_MAP) {
        free_coherent_pages(dev, (page *)cpu_addr, size);
        return;
    }
    free_coherent_pages(dev, pfn_to_page(dma_to_phys(dev, dma_addr) >> PAGE_SHIFT), size);
}
