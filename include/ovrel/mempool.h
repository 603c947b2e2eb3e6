#pragma once
// Memory pools: a pool keeps a reserve of pre-allocated elements so that
// code that must make progress under memory pressure (writing pages out,
// for one) can always get an element: the reserve is used only when the
// element allocator fails, and freed elements refill it first.
#include <ovrel/gfp.h>
#include <ovrel/spinlock.h>
#include <ovrel/wait.h>

typedef void *(mempool_alloc_t)(gfp_t gfp, void *pool_data);
typedef void(mempool_free_t)(void *element, void *pool_data);

struct mempool {
    spinlock lock;          // protects the reserve; taken with interrupts off
    int reserve_size __guarded_by(lock);  // elements the reserve holds when full
    int reserve_count __guarded_by(lock); // elements in it now
    void **reserve __guarded_by(lock);    // the reserve, used as a stack
    void *alloc_data;       // handed to both callbacks
    mempool_alloc_t *alloc_fn;
    mempool_free_t *free_fn;
    wait_queue_head wait;   // allocators waiting for a freed element
};
typedef mempool mempool_t;

// Pools embedded in another record: 0 or -ENOMEM.
[[nodiscard]] int mempool_init_node(mempool *pool, int min_nr, mempool_alloc_t *alloc_fn,
                                    mempool_free_t *free_fn, void *pool_data, gfp_t gfp,
                                    int node_id);
[[nodiscard]] int mempool_init(mempool *pool, int min_nr, mempool_alloc_t *alloc_fn,
                               mempool_free_t *free_fn, void *pool_data);
void mempool_exit(mempool *pool);
// Asked by the pool's owner around init and exit, when nobody else uses the
// pool, so without its lock.
static inline bool mempool_initialized(const mempool *pool) __no_thread_safety_analysis
{
    return pool->reserve != nullptr;
}

[[nodiscard]] mempool *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn,
                                           mempool_free_t *free_fn, void *pool_data, gfp_t gfp,
                                           int node_id);
[[nodiscard]] mempool *mempool_create(int min_nr, mempool_alloc_t *alloc_fn,
                                      mempool_free_t *free_fn, void *pool_data);
void mempool_destroy(mempool *pool);
[[nodiscard]] int mempool_resize(mempool *pool, int new_min_nr);
// With a gfp that allows direct reclaim this never fails: it waits for a
// freed element instead.
[[nodiscard]] void *mempool_alloc(mempool *pool, gfp_t gfp);
void mempool_free(void *element, mempool *pool);

// Standard element allocators: slab objects (pool_data: the cache),
// kmalloc memory (pool_data: the size) and pages (pool_data: the order).
void *mempool_alloc_slab(gfp_t gfp, void *pool_data);
void mempool_free_slab(void *element, void *pool_data);
void *mempool_kmalloc(gfp_t gfp, void *pool_data);
void mempool_kfree(void *element, void *pool_data);
void *mempool_alloc_pages(gfp_t gfp, void *pool_data);
void mempool_free_pages(void *element, void *pool_data);

struct kmem_cache;
[[nodiscard]] static inline mempool *mempool_create_slab_pool(int min_nr, kmem_cache *cache)
{
    return mempool_create(min_nr, mempool_alloc_slab, mempool_free_slab, (void *)cache);
}
[[nodiscard]] static inline mempool *mempool_create_kmalloc_pool(int min_nr, size_t size)
{
    return mempool_create(min_nr, mempool_kmalloc, mempool_kfree, (void *)size);
}
[[nodiscard]] static inline mempool *mempool_create_page_pool(int min_nr, int order)
{
    return mempool_create(min_nr, mempool_alloc_pages, mempool_free_pages, (void *)(long)order);
}
