// Memory pools over a slab cache, DMA pools over the direct DMA road, and
// managed resources of a static device, in the image.
#include <ovrel/ktest.h>
#include <ovrel/bitmap.h>
#include <ovrel/device.h>
#include <ovrel/dma-mapping.h>
#include <ovrel/dmapool.h>
#include <ovrel/err.h>
#include <ovrel/genalloc.h>
#include <ovrel/mempool.h>
#include <ovrel/mm.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>

// A slab allocator that can be switched off, to reach the reserve.
struct switchable_cache {
    kmem_cache *cache;
    bool failing;
};

static void *switchable_alloc(gfp_t gfp, void *data)
{
    switchable_cache *s = (switchable_cache *)data;
    return s->failing ? nullptr : kmem_cache_alloc(s->cache, gfp);
}

static void switchable_free(void *element, void *data)
{
    kmem_cache_free(((switchable_cache *)data)->cache, element);
}

// The reserve's fill, read under the pool's lock as any other reader must.
static int reserve_count_of(mempool *pool)
{
    guard<spinlock_irqsave> g(&pool->lock);
    return pool->reserve_count;
}

KTEST(pools_mempool_over_slab)
{
    kmem_cache *cache = kmem_cache_create("ktest_mempool", 200, 0, 0, nullptr);
    KASSERT(cache);
    mempool *plain = mempool_create_slab_pool(4, cache);
    KASSERT(plain);
    void *objs[16];
    for (auto &o : objs) {
        o = mempool_alloc(plain, GFP_KERNEL);
        KASSERT(o);
        memset(o, 0x3c, 200);
    }
    for (auto &o : objs)
        mempool_free(o, plain);
    KEXPECT(reserve_count_of(plain) == 4);
    KEXPECT(mempool_resize(plain, 2) == 0 && reserve_count_of(plain) == 2);
    KEXPECT(mempool_resize(plain, 8) == 0 && reserve_count_of(plain) == 8);
    mempool_destroy(plain);

    // With the allocator failing: the reserve, then null for callers that
    // cannot wait; frees refill the reserve.
    switchable_cache sc = {cache, false};
    mempool pool;
    KASSERT(mempool_init(&pool, 3, switchable_alloc, switchable_free, &sc) == 0);
    sc.failing = true;
    void *got[3];
    for (auto &g : got) {
        g = mempool_alloc(&pool, GFP_ATOMIC);
        KEXPECT(g);
    }
    KEXPECT(mempool_alloc(&pool, GFP_ATOMIC) == nullptr);
    for (auto &g : got)
        mempool_free(g, &pool);
    KEXPECT(reserve_count_of(&pool) == 3);
    void *waited = mempool_alloc(&pool, GFP_KERNEL); // from the reserve
    KEXPECT(waited);
    mempool_free(waited, &pool);
    sc.failing = false;
    mempool_exit(&pool);
    kmem_cache_destroy(cache);
}

static device dma_dev;

KTEST(pools_dma_pool)
{
    device_initialize(&dma_dev);
    dma_dev.init_name = "ktest-dma";
    dma_dev.coherent_dma_mask = DMA_BIT_MASK(32);
    // added, so that its sysfs directory can hold the "pools" file
    KASSERT(device_add(&dma_dev) == 0);

    // Coherent memory straight from the direct road: zeroed pages whose bus
    // address is their physical address. The first block is dirtied and
    // handed back, so that the second (most likely the same pages) shows
    // the zeroing rather than fresh memory.
    dma_addr_t bus;
    u8 *mem = (u8 *)dma_alloc_attrs(&dma_dev, 3 * PAGE_SIZE, &bus, GFP_KERNEL, 0);
    KASSERT(mem);
    memset(mem, 0xa5, 3 * PAGE_SIZE);
    dma_free_attrs(&dma_dev, 3 * PAGE_SIZE, mem, bus, 0);
    mem = (u8 *)dma_alloc_attrs(&dma_dev, 3 * PAGE_SIZE, &bus, GFP_KERNEL, 0);
    KASSERT(mem);
    KEXPECT(bus == page_to_phys(virt_to_page(mem)));
    KEXPECT(bus + 3 * PAGE_SIZE - 1 <= DMA_BIT_MASK(32));
    bool zero = true;
    for (size_t i = 0; i < 3 * PAGE_SIZE; i++)
        zero &= mem[i] == 0;
    KEXPECT(zero);
    dma_free_attrs(&dma_dev, 3 * PAGE_SIZE, mem, bus, 0);

    // No memory lies below 16 MB on this machine: a device that reaches no
    // further gets nothing rather than memory it cannot address.
    static device narrow_dev;
    device_initialize(&narrow_dev);
    narrow_dev.init_name = "ktest-dma24";
    narrow_dev.coherent_dma_mask = DMA_BIT_MASK(24);
    KEXPECT(dma_alloc_attrs(&narrow_dev, PAGE_SIZE, &bus, GFP_KERNEL, DMA_ATTR_NO_WARN) == nullptr);

    dma_pool *pool = dma_pool_create("ktest", &dma_dev, 96, 32, 1024);
    KASSERT(pool);
    static void *blocks[100];
    static dma_addr_t handles[100];
    for (int i = 0; i < 100; i++) {
        blocks[i] = dma_pool_zalloc(pool, GFP_KERNEL, &handles[i]);
        KASSERT(blocks[i]);
        unsigned long off = (unsigned long)blocks[i] & (PAGE_SIZE - 1);
        KEXPECT(handles[i] == page_to_phys(virt_to_page(blocks[i])) + off);
        KEXPECT(off % 32 == 0);
        KEXPECT(off / 1024 == (off + 95) / 1024);
        KEXPECT(*(u32 *)blocks[i] == 0);
        memset(blocks[i], 0xee, 96);
    }
    for (int i = 0; i < 100; i++)
        dma_pool_free(pool, blocks[i], handles[i]);
    // Freed blocks come back before new buffers are made.
    void *again = dma_pool_alloc(pool, GFP_ATOMIC, &bus);
    KEXPECT(again == blocks[99]);
    dma_pool_free(pool, again, bus);
    dma_pool_destroy(pool);

    // A managed pool goes with the device's resources.
    pool = dmam_pool_create("ktest-managed", &dma_dev, 64, 0, 0);
    KASSERT(pool);
    KEXPECT(dma_pool_alloc(pool, GFP_KERNEL, &bus) != nullptr);
    KEXPECT(devres_release_all(&dma_dev) == 1); // reports the block still in use
    KEXPECT(list_empty(&dma_dev.dma_pools));
}

static device res_dev;
static char release_order[8];
static int release_count;

static void note_release(void *data) { release_order[release_count++] = *(const char *)data; }

KTEST(pools_devres_on_static_device)
{
    device_initialize(&res_dev);
    res_dev.init_name = "ktest-devres";
    release_count = 0;

    static const char a = 'a', b = 'b', c = 'c';
    KEXPECT(devm_add_action(&res_dev, note_release, (void *)&a) == 0);
    char *mem = (char *)devm_kzalloc(&res_dev, 300, GFP_KERNEL);
    KASSERT(mem);
    KEXPECT(mem[0] == 0 && mem[299] == 0);
    void *grp = devres_open_group(&res_dev, nullptr, GFP_KERNEL);
    KASSERT(grp);
    KEXPECT(devm_add_action(&res_dev, note_release, (void *)&b) == 0);
    devres_close_group(&res_dev, grp);
    KEXPECT(devm_add_action(&res_dev, note_release, (void *)&c) == 0);

    // Constant strings are not copied, and freeing them does nothing.
    const char *literal = "read-only text";
    KEXPECT(devm_kstrdup_const(&res_dev, literal, GFP_KERNEL) == literal);
    devm_kfree(&res_dev, literal);
    char *copy = devm_kasprintf(&res_dev, GFP_KERNEL, "%s-%d", "irq", 7);
    KEXPECT(copy && !strcmp(copy, "irq-7"));
    char *bigger = (char *)devm_krealloc(&res_dev, copy, 2000, GFP_KERNEL);
    KEXPECT(bigger && !strcmp(bigger, "irq-7"));

    unsigned long pages = devm_get_free_pages(&res_dev, GFP_KERNEL, 2);
    KEXPECT(pages != 0);
    unsigned long *map = devm_bitmap_zalloc(&res_dev, 1000, GFP_KERNEL);
    KEXPECT(map && bitmap_empty(map, 1000));
    gen_pool *gp = devm_gen_pool_create(&res_dev, 4, NUMA_NO_NODE, "ktest");
    KEXPECT(!IS_ERR(gp) && gen_pool_get(&res_dev, "ktest") == gp);

    KEXPECT(devres_release_group(&res_dev, grp) == 1);
    KEXPECT(release_count == 1 && release_order[0] == 'b');
    // mem, c, bigger, pages, bitmap, gen pool and a
    KEXPECT(devres_release_all(&res_dev) == 7);
    KEXPECT(release_count == 3 && release_order[1] == 'c' && release_order[2] == 'a');
    KEXPECT(list_empty(&res_dev.devres_list));
}
