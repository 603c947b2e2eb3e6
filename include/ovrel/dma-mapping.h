#pragma once
// The DMA mapping interface as its users see it: coherent memory that both
// the CPU and a device can address.
#include <ovrel/types.h>
#include <ovrel/gfp.h>
#include <ovrel/errno.h>

struct device;

// Attributes of an allocation or mapping.
#define DMA_ATTR_NO_KERNEL_MAP (1UL << 4) // no kernel mapping: the result is the first page
#define DMA_ATTR_NO_WARN (1UL << 8)       // no failure messages
#define DMA_ATTR_QUIET DMA_ATTR_NO_WARN

#define DMA_BIT_MASK(n) (((n) == 64) ? ~0ULL : ((1ULL << (n)) - 1))

#define DMA_MAPPING_ERROR (~(dma_addr_t)0)

// Coherent memory of `size` bytes for `dev`: its kernel address, with the
// device's address of it in *dma_handle; null on failure.
[[nodiscard]] void *dma_alloc_attrs(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp,
                                    unsigned long attrs);
void dma_free_attrs(device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle,
                    unsigned long attrs);
[[nodiscard]] static inline void *dma_alloc_coherent(device *dev, size_t size,
                                                     dma_addr_t *dma_handle, gfp_t gfp)
{
    return dma_alloc_attrs(dev, size, dma_handle, gfp, (gfp & __GFP_NOWARN) ? DMA_ATTR_NO_WARN : 0);
}
static inline void dma_free_coherent(device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle)
{
    dma_free_attrs(dev, size, cpu_addr, dma_handle, 0);
}

// Directions of a streaming mapping.
enum dma_data_direction {
    DMA_BIDIRECTIONAL = 0,
    DMA_TO_DEVICE = 1,
    DMA_FROM_DEVICE = 2,
    DMA_NONE = 3,
};

// Streaming mapping of `size` bytes of kernel memory at `ptr` for the device:
// its bus address, or DMA_MAPPING_ERROR. The CPU leaves the buffer alone
// until it is unmapped.
[[nodiscard]] dma_addr_t dma_map_single_attrs(device *dev, void *ptr, size_t size,
                                              enum dma_data_direction dir, unsigned long attrs);
void dma_unmap_single_attrs(device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir,
                            unsigned long attrs);
[[nodiscard]] static inline dma_addr_t dma_map_single(device *dev, void *ptr, size_t size,
                                                      enum dma_data_direction dir)
{
    return dma_map_single_attrs(dev, ptr, size, dir, 0);
}
static inline void dma_unmap_single(device *dev, dma_addr_t addr, size_t size,
                                    enum dma_data_direction dir)
{
    dma_unmap_single_attrs(dev, addr, size, dir, 0);
}
[[nodiscard]] static inline int dma_mapping_error(device *dev, dma_addr_t addr)
{
    return addr == DMA_MAPPING_ERROR ? -ENOMEM : 0;
}
