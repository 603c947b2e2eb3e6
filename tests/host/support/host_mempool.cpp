// Host memory pools: a reserve of min_nr elements filled at creation and
// refilled first on free; allocation tries the element allocator, then the
// reserve.
#include <ovrel/mempool.h>
#include <ovrel/slab.h>
#include <mutex>
#include <vector>

// Couples a caller's allocate and free callbacks, both handed the same data pointer, with a stack
// of spare elements that backs them up when allocation fails. The lock guards only that stack, so
// the callbacks run outside it. Elements handed out are not tracked; whoever holds one must return
// it before the pool is destroyed.
struct mempool {
    std::mutex lock;
    int min_nr;
    std::vector<void *> reserve;
    mempool_alloc_t *alloc;
    mempool_free_t *free;
    void *data;
};

mempool *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data)
{
    mempool *p = new mempool;
    p->min_nr = min_nr;
    p->alloc = alloc_fn;
    p->free = free_fn;
    p->data = pool_data;
    for (int i = 0; i < min_nr; i++) {
        void *e = alloc_fn(GFP_KERNEL, pool_data);
        // Destroying the half-filled pool gives back the elements gathered so far: with min_nr 4
        // and a failure at i = 2, two are freed.
        if (!e) {
            mempool_destroy(p);
            return nullptr;
        }
        p->reserve.push_back(e);
    }
    return p;
}

void mempool_destroy(mempool *pool)
{
    if (!pool)
        return;
    for (void *e : pool->reserve)
        pool->free(e, pool->data);
    delete pool;
}

void *mempool_alloc(mempool *pool, gfp_t gfp)
{
    void *e = pool->alloc(gfp, pool->data);
    if (e)
        return e;
    std::lock_guard<std::mutex> g(pool->lock);
    if (pool->reserve.empty())
        return nullptr;
    e = pool->reserve.back();
    pool->reserve.pop_back();
    return e;
}

void mempool_free(void *element, mempool *pool)
{
    if (!element)
        return;
    {
        std::lock_guard<std::mutex> g(pool->lock);
        // With min_nr 2 and one spare left, this element is kept; the next one goes to the free
        // callback.
        if ((int)pool->reserve.size() < pool->min_nr) {
            pool->reserve.push_back(element);
            return;
        }
    }
    pool->free(element, pool->data);
}

void *mempool_alloc_slab(gfp_t gfp, void *pool_data) { return kmem_cache_alloc((kmem_cache *)pool_data, gfp); }
void mempool_free_slab(void *element, void *pool_data) { kmem_cache_free((kmem_cache *)pool_data, element); }
