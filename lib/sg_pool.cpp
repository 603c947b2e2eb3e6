// Chained scatter-gather tables whose chunks come from five reserve-backed
// pools (8 to 128 entries), allocated without sleeping, optionally starting
// with a chunk the caller embeds in its own request.
#include <ovrel/scatterlist.h>
#include <ovrel/slab.h>
#include <ovrel/log2.h>
#include <ovrel/printk.h>
#include <ovrel/init.h>

#include <ovrel/mempool.h>

// Builds and frees chained scatterlist tables, taking each chunk from the smallest pool that can
// hold it. sg_alloc_table_chained() passes sg_pool_alloc() to the generic table code as its chunk
// source, and sg_free_table_chained() passes sg_pool_free() to give chunks back. Both derive the
// pool from the entry count, so the count at free time must lead to the same pool as at
// allocation. sg_pool_init() must have filled sg_pools before either is used.
#define SG_MEMPOOL_NR 5
// Chunks each mempool holds in reserve for when its slab cache cannot supply one.
#define SG_MEMPOOL_SIZE 2

struct sg_pool {
    unsigned int size;
    const char *name;
    kmem_cache *slab;
    mempool *pool;
};

// The order matters: sg_pool_index() relies on entry i holding 8 << i entries.
static sg_pool sg_pools[SG_MEMPOOL_NR] = {
    {8, "sgpool-8", nullptr, nullptr},
    {16, "sgpool-16", nullptr, nullptr},
    {32, "sgpool-32", nullptr, nullptr},
    {64, "sgpool-64", nullptr, nullptr},
    {128, "sgpool-128", nullptr, nullptr},
};
static_assert(SG_POOL_MAX_ENTRIES == 128);

// Pool 0 serves up to 8 entries, then one pool per power of two.
static unsigned int sg_pool_index(unsigned short nents)
{
    BUG_ON(nents > SG_POOL_MAX_ENTRIES);
    if (nents <= 8)
        return 0;
    // order_base_2() rounds up: 9 to 16 entries give 4 - 3 = 1, and 128 gives 7 - 3 = 4, the last
    // pool.
    return (unsigned int)(order_base_2(nents) - 3);
}

static void sg_pool_free(scatterlist *sgl, unsigned int nents)
{
    sg_pool *sgp = &sg_pools[sg_pool_index((unsigned short)nents)];
    mempool_free(sgl, sgp->pool);
}

static scatterlist *sg_pool_alloc(unsigned int nents, gfp_t gfp)
{
    sg_pool *sgp = &sg_pools[sg_pool_index((unsigned short)nents)];
    return (scatterlist *)mempool_alloc(sgp->pool, gfp);
}

void sg_free_table_chained(sg_table *table, unsigned nents_first_chunk)
{
    // The whole table sat in the caller's chunk, so no pool is owed anything.
    if (table->cpu_nents <= nents_first_chunk)
        return;
    // a one-entry first chunk could hold only the chain: it was not used
    if (nents_first_chunk == 1)
        nents_first_chunk = 0;
    __sg_free_table(table, SG_POOL_MAX_ENTRIES, nents_first_chunk, sg_pool_free,
                    table->cpu_nents);
}

int sg_alloc_table_chained(sg_table *table, int nents, scatterlist *first_chunk,
                           unsigned int nents_first_chunk)
{
    BUG_ON(!nents);
    if (first_chunk && nents_first_chunk) {
        if ((unsigned int)nents <= nents_first_chunk) {
            table->nents = table->cpu_nents = (u32)nents;
            // This path does not set table->sgl; the caller must already have pointed it at the
            // first chunk.
            sg_init_table(table->sgl, (unsigned int)nents);
            return 0;
        }
    }
    if (nents_first_chunk <= 1) {
        first_chunk = nullptr;
        nents_first_chunk = 0;
    }
    int ret = __sg_alloc_table(table, (unsigned int)nents, SG_POOL_MAX_ENTRIES, first_chunk,
                               nents_first_chunk, GFP_ATOMIC, sg_pool_alloc);
    // A failure can leave a partly built chain, so its chunks are returned using the count as
    // adjusted above.
    if (unlikely(ret))
        sg_free_table_chained(table, nents_first_chunk);
    return ret;
}

int __init sg_pool_init(void)
{
    int i;
    for (i = 0; i < SG_MEMPOOL_NR; i++) {
        sg_pool *sgp = &sg_pools[i];
        unsigned int size = sgp->size * (unsigned int)sizeof(scatterlist);
        sgp->slab = kmem_cache_create(sgp->name, size, 0, SLAB_HWCACHE_ALIGN, nullptr);
        if (!sgp->slab) {
            printk(KERN_ERR "SG_POOL: can't init sg slab %s\n", sgp->name);
            goto cleanup_sdb;
        }
        sgp->pool = mempool_create(SG_MEMPOOL_SIZE, mempool_alloc_slab, mempool_free_slab,
                                   sgp->slab);
        if (!sgp->pool) {
            printk(KERN_ERR "SG_POOL: can't init sg mempool %s\n", sgp->name);
            goto cleanup_sdb;
        }
    }
    return 0;

cleanup_sdb:
    // Starts at the entry that failed, whose slab or pool may still be null; both destroy calls
    // accept that. The mempool goes first because its reserve belongs to the slab cache.
    for (; i >= 0; i--) {
        sg_pool *sgp = &sg_pools[i];
        mempool_destroy(sgp->pool);
        kmem_cache_destroy(sgp->slab);
        sgp->pool = nullptr;
        sgp->slab = nullptr;
    }
    return -ENOMEM;
}
subsys_initcall(sg_pool_init);
