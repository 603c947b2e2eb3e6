// Memory pools: a reserve of pre-allocated elements behind an element
// allocator. The reserve is a stack of element pointers; it is used only
// when the allocator fails and is refilled by frees before anything goes
// back to the allocator.
//
// Locking: pool->lock (interrupts off) protects reserve_count, reserve_size
// and the reserve array; the element callbacks are always called without it.
// mempool_free may run in interrupt context.
#include <ovrel/mempool.h>
#include <ovrel/bug.h>
#include <ovrel/device.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/mm.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>

// How long an allocator waits for a freed element before trying the
// element allocator again (5 seconds).
#define MEMPOOL_RETRY_JIFFIES 1250

static void reserve_push(mempool *pool, void *element) __requires(pool->lock)
{
    BUG_ON(pool->reserve_count >= pool->reserve_size);
    pool->reserve[pool->reserve_count++] = element;
}

static void *reserve_pop(mempool *pool) __requires(pool->lock)
{
    BUG_ON(pool->reserve_count <= 0);
    return pool->reserve[--pool->reserve_count];
}

// The pool is no longer shared: its reserve is emptied without the lock.
void mempool_exit(mempool *pool) __no_thread_safety_analysis
{
    while (pool->reserve_count) {
        void *element = reserve_pop(pool);
        pool->free_fn(element, pool->alloc_data);
    }
    kfree(pool->reserve);
    pool->reserve = nullptr;
}

void mempool_destroy(mempool *pool)
{
    if (unlikely(!pool))
        return;
    mempool_exit(pool);
    kfree(pool);
}

// The pool is not shared yet: its reserve is filled without the lock.
int mempool_init_node(mempool *pool, int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
                      void *pool_data, gfp_t gfp, int node_id) __no_thread_safety_analysis
{
    spin_lock_init(&pool->lock);
    pool->reserve_size = min_nr;
    pool->reserve_count = 0;
    pool->alloc_data = pool_data;
    pool->alloc_fn = alloc_fn;
    pool->free_fn = free_fn;
    init_waitqueue_head(&pool->wait);

    pool->reserve = nullptr;
    if (min_nr < 0)
        return -ENOMEM;
    size_t bytes = (size_t)min_nr * sizeof(void *);
    // A pool without a reserve still needs an array to tell an initialised
    // pool from an exited one.
    pool->reserve = (void **)__kmalloc_node(bytes ? bytes : sizeof(void *), gfp, node_id);
    if (!pool->reserve)
        return -ENOMEM;

    while (pool->reserve_count < pool->reserve_size) {
        void *element = pool->alloc_fn(gfp, pool->alloc_data);
        if (unlikely(!element)) {
            mempool_exit(pool);
            return -ENOMEM;
        }
        reserve_push(pool, element);
    }
    return 0;
}

int mempool_init(mempool *pool, int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
                 void *pool_data)
{
    return mempool_init_node(pool, min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, NUMA_NO_NODE);
}

mempool *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
                             void *pool_data, gfp_t gfp, int node_id)
{
    mempool *pool = (mempool *)__kmalloc_node(sizeof(*pool), gfp | __GFP_ZERO, node_id);
    if (!pool)
        return nullptr;
    if (mempool_init_node(pool, min_nr, alloc_fn, free_fn, pool_data, gfp, node_id)) {
        kfree(pool);
        return nullptr;
    }
    return pool;
}

mempool *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
                        void *pool_data)
{
    return mempool_create_node(min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, NUMA_NO_NODE);
}

// The element callbacks run with the lock dropped (g.unlock()); every return
// leaves it released, whichever state the guard is in.
int mempool_resize(mempool *pool, int new_min_nr)
{
    BUG_ON(new_min_nr <= 0);
    __cond_resched();

    {
        guard<spinlock_irqsave> g(&pool->lock);
        if (new_min_nr <= pool->reserve_size) {
            while (new_min_nr < pool->reserve_count) {
                void *element = reserve_pop(pool);
                g.unlock();
                pool->free_fn(element, pool->alloc_data);
                g.lock();
            }
            pool->reserve_size = new_min_nr;
            return 0;
        }
    }

    void **new_reserve = (void **)kmalloc_array(new_min_nr, sizeof(void *), GFP_KERNEL);
    if (!new_reserve)
        return -ENOMEM;

    guard<spinlock_irqsave> g(&pool->lock);
    if (unlikely(new_min_nr <= pool->reserve_size)) {
        // A concurrent resize got there first.
        g.unlock();
        kfree(new_reserve);
        return 0;
    }
    memcpy(new_reserve, pool->reserve, pool->reserve_count * sizeof(void *));
    kfree(pool->reserve);
    pool->reserve = new_reserve;
    pool->reserve_size = new_min_nr;

    while (pool->reserve_count < pool->reserve_size) {
        g.unlock();
        void *element = pool->alloc_fn(GFP_KERNEL, pool->alloc_data);
        if (!element)
            return 0; // frees fill the rest later
        g.lock();
        if (pool->reserve_count >= pool->reserve_size) {
            g.unlock();
            pool->free_fn(element, pool->alloc_data);
            return 0;
        }
        reserve_push(pool, element);
    }
    return 0;
}

void *mempool_alloc(mempool *pool, gfp_t gfp)
{
    unsigned long flags;

    if (gfpflags_allow_blocking(gfp))
        __cond_resched();

    // Never dip into the emergency reserves, never loop in the page
    // allocator and keep quiet: the pool's own reserve is the fallback.
    gfp |= __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
    // The first try must not wait for reclaim or I/O.
    gfp_t gfp_try = gfp & ~(__GFP_DIRECT_RECLAIM | __GFP_IO);

    for (;;) {
        void *element = pool->alloc_fn(gfp_try, pool->alloc_data);
        if (likely(element))
            return element;

        spin_lock_irqsave(&pool->lock, flags);
        if (likely(pool->reserve_count)) {
            element = reserve_pop(pool);
            spin_unlock_irqrestore(&pool->lock, flags);
            // Pairs with the barrier in mempool_free: whoever frees this
            // element sees the reserve count from after this pop.
            smp_wmb();
            return element;
        }

        // The caller allows reclaim or I/O: try the allocator with them first.
        if (gfp_try != gfp) {
            spin_unlock_irqrestore(&pool->lock, flags);
            gfp_try = gfp;
            continue;
        }

        if (!gfpflags_allow_blocking(gfp)) {
            spin_unlock_irqrestore(&pool->lock, flags);
            return nullptr;
        }

        // Wait for a freed element; the timeout makes the waiter retry the
        // allocator even when nobody frees.
        DEFINE_WAIT(wait);
        prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
        spin_unlock_irqrestore(&pool->lock, flags);
        io_schedule_timeout(MEMPOOL_RETRY_JIFFIES);
        finish_wait(&pool->wait, &wait);
    }
}

// Whether the reserve looked short, read without the lock: a hint that
// mempool_free re-checks under it.
static bool mempool_reserve_peek_short(mempool *pool) __no_thread_safety_analysis
{
    return READ_ONCE(pool->reserve_count) < pool->reserve_size;
}

void mempool_free(void *element, mempool *pool)
{
    unsigned long flags;

    if (unlikely(!element))
        return;

    // Pairs with the barrier in mempool_alloc: an element that came from
    // the reserve is seen with the count from after it was taken, so a
    // free that has to refill the reserve cannot miss it.
    smp_rmb();
    if (unlikely(mempool_reserve_peek_short(pool))) {
        spin_lock_irqsave(&pool->lock, flags);
        if (likely(pool->reserve_count < pool->reserve_size)) {
            reserve_push(pool, element);
            spin_unlock_irqrestore(&pool->lock, flags);
            __wake_up(&pool->wait, TASK_NORMAL, 1, nullptr);
            return;
        }
        spin_unlock_irqrestore(&pool->lock, flags);
    }
    pool->free_fn(element, pool->alloc_data);
}

// --- standard element allocators -------------------------------------------------

void *mempool_alloc_slab(gfp_t gfp, void *pool_data)
{
    return kmem_cache_alloc((kmem_cache *)pool_data, gfp);
}

void mempool_free_slab(void *element, void *pool_data)
{
    kmem_cache_free((kmem_cache *)pool_data, element);
}

void *mempool_kmalloc(gfp_t gfp, void *pool_data)
{
    return kmalloc((size_t)pool_data, gfp);
}

void mempool_kfree(void *element, void *pool_data) { kfree(element); }

void *mempool_alloc_pages(gfp_t gfp, void *pool_data)
{
    return alloc_pages(gfp, (unsigned int)(long)pool_data);
}

void mempool_free_pages(void *element, void *pool_data)
{
    __free_pages((page *)element, (unsigned int)(long)pool_data);
}
