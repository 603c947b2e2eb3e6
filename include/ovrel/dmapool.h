#pragma once
// DMA pools: small, equally sized blocks of coherent DMA memory for one
// device, carved from page-sized coherent buffers. Blocks never cross the
// pool's boundary.
#include <ovrel/types.h>
#include <ovrel/gfp.h>
#include <ovrel/list.h>
#include <ovrel/spinlock.h>

struct device;

struct dma_pool {
    list_head buffers;      // the pool's buffers, newest first
    spinlock lock;          // protects the buffers and their free lists
    size_t block_size;
    device *owner_device;
    size_t buffer_size;     // bytes of one coherent buffer
    size_t boundary;        // blocks never cross a multiple of this
    char name[32];
    list_head device_link;  // in the device's list of pools
};

[[nodiscard]] dma_pool *dma_pool_create(const char *name, device *dev, size_t size, size_t align,
                                        size_t boundary);
void dma_pool_destroy(dma_pool *pool);
[[nodiscard]] void *dma_pool_alloc(dma_pool *pool, gfp_t gfp, dma_addr_t *handle);
[[nodiscard]] static inline void *dma_pool_zalloc(dma_pool *pool, gfp_t gfp, dma_addr_t *handle)
{
    return dma_pool_alloc(pool, gfp | __GFP_ZERO, handle);
}
void dma_pool_free(dma_pool *pool, void *vaddr, dma_addr_t dma);

// Pools released with the device's managed resources.
[[nodiscard]] dma_pool *dmam_pool_create(const char *name, device *dev, size_t size, size_t align,
                                         size_t allocation);
void dmam_pool_destroy(dma_pool *pool);
