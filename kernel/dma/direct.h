#pragma once
// The direct road of the DMA mapping interface: bus addresses are physical
// addresses, memory comes straight from the page allocator.
#include <ovrel/dma-mapping.h>

// Width in bits of the DMA zone (64: it covers all memory).
extern unsigned int zone_dma_bits;

void *dma_direct_alloc(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs);
void dma_direct_free(device *dev, size_t size, void *cpu_addr, dma_addr_t dma_addr, unsigned long attrs);
