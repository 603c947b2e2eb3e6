#pragma once
// Memory pools: a pool keeps at least `min_nr` elements in reserve so that
// allocations that must not fail can wait for a freed element.
#include <ovrel/gfp.h>

struct mempool;
typedef void *(mempool_alloc_t)(gfp_t gfp, void *pool_data);
typedef void(mempool_free_t)(void *element, void *pool_data);
mempool *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
                        void *pool_data);
void mempool_destroy(mempool *pool);
void *mempool_alloc(mempool *pool, gfp_t gfp);
void mempool_free(void *element, mempool *pool);
void *mempool_alloc_slab(gfp_t gfp, void *pool_data);
void mempool_free_slab(void *element, void *pool_data);
