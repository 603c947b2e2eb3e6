// DMA pools: equally sized blocks of coherent memory for one device. Each
// coherent buffer (at least a page) is threaded into a free list through the
// first four bytes of its free blocks, which hold the offset of the next
// free block; offsets are chosen so that no block crosses the pool's
// boundary. Buffers are kept until the pool is destroyed.
//
// Locking: pools_reg_lock (a mutex) serialises creating and removing the
// device's "pools" file with pool creation and destruction; it is taken
// before pools_lock (a mutex), which protects every device's list of pools.
// pool->lock (interrupts off) protects the pool's buffers and free lists, so
// blocks may be allocated and freed in interrupt context.
#include <ovrel/dmapool.h>
#include <ovrel/bug.h>
#include <ovrel/device.h>
#include <ovrel/dma-mapping.h>
#include <ovrel/kernel.h>
#include <ovrel/log2.h>
#include <ovrel/mm.h>
#include <ovrel/mutex.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>

struct dma_pool_buffer {
    list_head buffer_link;
    void *cpu_addr;
    dma_addr_t bus_addr;
    u32 blocks_in_use;
    u32 first_free; // offset of the first free block; >= buffer_size when full
};

#define DMA_POOL_MIN_BUFFER 4096
#define DMA_POOL_MIN_BLOCK 4 // a free block holds the next free offset

static DEFINE_MUTEX(pools_lock);
static DEFINE_MUTEX(pools_reg_lock);

// The "pools" file of a device: one line per pool.
static ssize_t pools_show(device *dev, device_attribute *attr, char *buf)
{
    const size_t size = PAGE_SIZE;
    size_t len = scnprintf(buf, size, "poolinfo - 0.1\n");
    dma_pool *pool;

    mutex_lock(&pools_lock);
    list_for_each_entry(pool, &dev->dma_pools, device_link) {
        unsigned int in_use = 0, buffers = 0;
        unsigned long flags;
        dma_pool_buffer *buffer;

        spin_lock_irqsave(&pool->lock, flags);
        list_for_each_entry(buffer, &pool->buffers, buffer_link) {
            in_use += buffer->blocks_in_use;
            buffers++;
        }
        spin_unlock_irqrestore(&pool->lock, flags);

        len += scnprintf(buf + len, size - len, "%-16s %4u %4zu %4zu %2u\n", pool->name, in_use,
                         buffers * (pool->buffer_size / pool->block_size), pool->block_size,
                         buffers);
    }
    mutex_unlock(&pools_lock);
    return len;
}

static const device_attribute dev_attr_pools = {
    .attr = {.name = "pools", .mode = 0444},
    .show = pools_show,
    .store = nullptr,
};

dma_pool *dma_pool_create(const char *name, device *dev, size_t size, size_t align, size_t boundary)
{
    if (!dev)
        return nullptr;
    if (align == 0)
        align = 1;
    else if (!is_power_of_2(align))
        return nullptr;
    if (size == 0)
        return nullptr;
    if (size < DMA_POOL_MIN_BLOCK)
        size = DMA_POOL_MIN_BLOCK;
    if (__builtin_add_overflow(size, align - 1, &size))
        return nullptr;
    size &= ~(align - 1);
    // Free-list offsets are 32 bits wide.
    if (size > (u32)-1 / 2)
        return nullptr;
    size_t buffer_size = max_t(size_t, size, DMA_POOL_MIN_BUFFER);

    if (boundary == 0)
        boundary = buffer_size;
    else if (boundary < size || !is_power_of_2(boundary))
        return nullptr;
    // A boundary beyond the buffer would let the last block run past its end.
    boundary = min(boundary, buffer_size);

    dma_pool *pool = (dma_pool *)kmalloc(sizeof(*pool), GFP_KERNEL);
    if (!pool)
        return nullptr;
    strscpy(pool->name, name, sizeof(pool->name));
    INIT_LIST_HEAD(&pool->buffers);
    spin_lock_init(&pool->lock);
    pool->block_size = size;
    pool->owner_device = dev;
    pool->buffer_size = buffer_size;
    pool->boundary = boundary;
    INIT_LIST_HEAD(&pool->device_link);

    mutex_lock(&pools_reg_lock);
    mutex_lock(&pools_lock);
    bool first = list_empty(&dev->dma_pools);
    list_add(&pool->device_link, &dev->dma_pools);
    mutex_unlock(&pools_lock);
    if (first && device_create_file(dev, &dev_attr_pools)) {
        mutex_lock(&pools_lock);
        list_del(&pool->device_link);
        mutex_unlock(&pools_lock);
        mutex_unlock(&pools_reg_lock);
        kfree(pool);
        return nullptr;
    }
    mutex_unlock(&pools_reg_lock);
    return pool;
}

// Threads a fresh buffer's free list, skipping to the next boundary
// wherever the following block would reach it.
static void pool_init_buffer(dma_pool *pool, dma_pool_buffer *buffer)
{
    size_t offset = 0;
    size_t next_boundary = pool->boundary;

    do {
        size_t next = offset + pool->block_size;
        if (unlikely(next + pool->block_size >= next_boundary)) {
            next = next_boundary;
            next_boundary += pool->boundary;
        }
        *(u32 *)((u8 *)buffer->cpu_addr + offset) = (u32)next;
        offset = next;
    } while (offset < pool->buffer_size);
    buffer->blocks_in_use = 0;
    buffer->first_free = 0;
}

static dma_pool_buffer *pool_alloc_buffer(dma_pool *pool, gfp_t gfp)
{
    dma_pool_buffer *buffer = (dma_pool_buffer *)kmalloc(sizeof(*buffer), gfp & ~__GFP_ZERO);
    if (!buffer)
        return nullptr;
    unsigned long attrs = (gfp & __GFP_NOWARN) ? DMA_ATTR_NO_WARN : 0;
    buffer->cpu_addr =
        dma_alloc_attrs(pool->owner_device, pool->buffer_size, &buffer->bus_addr, gfp, attrs);
    if (!buffer->cpu_addr) {
        kfree(buffer);
        return nullptr;
    }
    pool_init_buffer(pool, buffer);
    return buffer;
}

void *dma_pool_alloc(dma_pool *pool, gfp_t gfp, dma_addr_t *handle)
{
    dma_pool_buffer *buffer, *found = nullptr;
    unsigned long flags;

    if (gfpflags_allow_blocking(gfp))
        __cond_resched();

    spin_lock_irqsave(&pool->lock, flags);
    list_for_each_entry(buffer, &pool->buffers, buffer_link) {
        if (buffer->first_free < pool->buffer_size) {
            found = buffer;
            break;
        }
    }
    if (!found) {
        spin_unlock_irqrestore(&pool->lock, flags);
        found = pool_alloc_buffer(pool, gfp);
        if (!found)
            return nullptr;
        spin_lock_irqsave(&pool->lock, flags);
        list_add(&found->buffer_link, &pool->buffers);
    }

    found->blocks_in_use++;
    size_t offset = found->first_free;
    void *block = (u8 *)found->cpu_addr + offset;
    found->first_free = *(u32 *)block;
    *handle = found->bus_addr + offset;
    spin_unlock_irqrestore(&pool->lock, flags);

    if (init_on_alloc || (gfp & __GFP_ZERO))
        memset(block, 0, pool->block_size);
    return block;
}

void dma_pool_free(dma_pool *pool, void *vaddr, dma_addr_t dma)
{
    dma_pool_buffer *buffer, *found = nullptr;
    unsigned long flags;

    spin_lock_irqsave(&pool->lock, flags);
    list_for_each_entry(buffer, &pool->buffers, buffer_link) {
        if (dma >= buffer->bus_addr && dma < buffer->bus_addr + pool->buffer_size) {
            found = buffer;
            break;
        }
    }
    if (!found) {
        spin_unlock_irqrestore(&pool->lock, flags);
        dev_err(pool->owner_device, "%s %s, %p/%pad (bad dma)\n", __func__, pool->name, vaddr,
                &dma);
        return;
    }
    if (init_on_free)
        memset(vaddr, 0, pool->block_size);
    found->blocks_in_use--;
    *(u32 *)vaddr = found->first_free;
    found->first_free = (u32)((u8 *)vaddr - (u8 *)found->cpu_addr);
    spin_unlock_irqrestore(&pool->lock, flags);
}

void dma_pool_destroy(dma_pool *pool)
{
    if (unlikely(!pool))
        return;

    mutex_lock(&pools_reg_lock);
    mutex_lock(&pools_lock);
    list_del(&pool->device_link);
    bool empty = list_empty(&pool->owner_device->dma_pools);
    mutex_unlock(&pools_lock);
    if (empty)
        device_remove_file(pool->owner_device, &dev_attr_pools);
    mutex_unlock(&pools_reg_lock);

    while (!list_empty(&pool->buffers)) {
        dma_pool_buffer *buffer = list_first_entry(&pool->buffers, dma_pool_buffer, buffer_link);
        list_del(&buffer->buffer_link);
        if (unlikely(buffer->blocks_in_use)) {
            // A device may still be writing there: leak the memory rather
            // than hand it out again.
            dev_err(pool->owner_device, "%s %s, %p busy\n", __func__, pool->name,
                    buffer->cpu_addr);
        } else {
            dma_free_attrs(pool->owner_device, pool->buffer_size, buffer->cpu_addr,
                           buffer->bus_addr, 0);
        }
        kfree(buffer);
    }
    kfree(pool);
}

// --- managed pools ---------------------------------------------------------------

static void dmam_pool_release(device *dev, void *res) { dma_pool_destroy(*(dma_pool **)res); }

static int dmam_pool_match(device *dev, void *res, void *match_data)
{
    return *(dma_pool **)res == match_data;
}

dma_pool *dmam_pool_create(const char *name, device *dev, size_t size, size_t align,
                           size_t allocation)
{
    dma_pool **ptr = (dma_pool **)devres_alloc(dmam_pool_release, sizeof(*ptr), GFP_KERNEL);
    if (!ptr)
        return nullptr;
    dma_pool *pool = *ptr = dma_pool_create(name, dev, size, align, allocation);
    if (pool)
        devres_add(dev, ptr);
    else
        devres_free(ptr);
    return pool;
}

void dmam_pool_destroy(dma_pool *pool)
{
    device *dev = pool->owner_device;
    WARN_ON(devres_release(dev, dmam_pool_release, dmam_pool_match, pool));
}
