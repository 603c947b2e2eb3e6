// DMA pools: block layout against the boundary, alignment, reuse, the
// "pools" file, managed pools and the error reports.
#include <ovrel/dmapool.h>
#include <ovrel/device.h>
#include <ovrel/dma-mapping.h>
#include <host/device.h>
#include <host/dma.h>
#include <host/support.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

struct block {
    void *cpu;
    dma_addr_t bus;
};

struct DmaPool : ::testing::Test {
    device dev{};
    void SetUp() override
    {
        device_initialize(&dev);
        dev.init_name = "dmatest";
        host_dma_fail_after(-1);
        host_log_take();
    }
    void TearDown() override
    {
        devres_release_all(&dev);
        EXPECT_EQ(host_dma_live(), 0);
    }
    std::string pools_file()
    {
        const device_attribute *attr = host_device_file(&dev, "pools");
        if (!attr)
            return "";
        std::vector<char> buf(4096);
        ssize_t n = attr->show(&dev, const_cast<device_attribute *>(attr), buf.data());
        return std::string(buf.data(), n);
    }
};

// Allocates until a second buffer is needed: the blocks of the first buffer.
std::vector<block> first_buffer_blocks(dma_pool *pool)
{
    std::vector<block> blocks;
    for (;;) {
        block b;
        b.cpu = dma_pool_alloc(pool, GFP_KERNEL, &b.bus);
        EXPECT_NE(b.cpu, nullptr);
        if (!blocks.empty() && (b.bus < blocks[0].bus || b.bus >= blocks[0].bus + pool->buffer_size)) {
            dma_pool_free(pool, b.cpu, b.bus);
            return blocks;
        }
        blocks.push_back(b);
    }
}

} // namespace

TEST_F(DmaPool, CreateChecksItsArguments)
{
    struct {
        size_t size, align, boundary;
        bool ok;
        size_t block_size, buffer_size;
    } cases[] = {
        {64, 0, 0, true, 64, 4096},
        {1, 0, 0, true, 4, 4096},         // below the free-list link size
        {100, 64, 0, true, 128, 4096},    // rounded up to the alignment
        {8192, 8, 0, true, 8192, 8192},   // one block per buffer
        {5000, 0, 0, true, 5000, 5000},   // a boundary of the buffer size need not be a power of two
        {0, 0, 0, false, 0, 0},
        {64, 3, 0, false, 0, 0},          // alignment not a power of two
        {64, 0, 32, false, 0, 0},         // boundary smaller than a block
        {64, 0, 1000, false, 0, 0},       // boundary not a power of two
    };
    for (auto &c : cases) {
        dma_pool *pool = dma_pool_create("t", &dev, c.size, c.align, c.boundary);
        EXPECT_EQ(pool != nullptr, c.ok) << c.size << "/" << c.align << "/" << c.boundary;
        if (!pool)
            continue;
        EXPECT_EQ(pool->block_size, c.block_size);
        EXPECT_EQ(pool->buffer_size, c.buffer_size);
        dma_pool_destroy(pool);
    }
    EXPECT_EQ(dma_pool_create("t", nullptr, 64, 0, 0), nullptr);
    host_fail_allocations_after(0);
    EXPECT_EQ(dma_pool_create("t", &dev, 64, 0, 0), nullptr);
    host_stop_failing_allocations();
    EXPECT_TRUE(list_empty(&dev.dma_pools));
    EXPECT_EQ(host_device_file(&dev, "pools"), nullptr);
}

TEST_F(DmaPool, BlocksPerBufferAndBoundaries)
{
    // A block that would end exactly at a boundary is skipped.
    struct {
        size_t size, align, boundary;
        size_t blocks, block_size;
    } cases[] = {
        {64, 0, 0, 63, 64},
        {100, 64, 0, 31, 128},
        {96, 32, 1024, 4 * 10, 96},
        {100, 0, 8192, 40, 100}, // a boundary past the buffer: blocks still end inside it
    };
    for (auto &c : cases) {
        dma_pool *pool = dma_pool_create("t", &dev, c.size, c.align, c.boundary);
        ASSERT_NE(pool, nullptr);
        std::vector<block> blocks = first_buffer_blocks(pool);
        EXPECT_EQ(blocks.size(), c.blocks) << c.size << "/" << c.boundary;
        size_t boundary = c.boundary ? std::min(c.boundary, pool->buffer_size) : pool->buffer_size;
        std::set<dma_addr_t> seen;
        for (block &b : blocks) {
            size_t off = b.bus - blocks[0].bus;
            EXPECT_EQ((char *)b.cpu - (char *)blocks[0].cpu, (ptrdiff_t)off);
            // Within the buffer, aligned, not crossing a boundary, distinct.
            EXPECT_LE(off + c.block_size, pool->buffer_size);
            EXPECT_EQ(off % (c.align ? c.align : 1), 0u);
            EXPECT_EQ(off / boundary, (off + c.block_size - 1) / boundary) << off;
            EXPECT_TRUE(seen.insert(b.bus).second);
            memset(b.cpu, 0xff, c.block_size);
        }
        for (block &b : blocks)
            dma_pool_free(pool, b.cpu, b.bus);
        dma_pool_destroy(pool);
    }
}

TEST_F(DmaPool, BoundaryLineSkipsTheTail)
{
    // 96-byte blocks, 1024-byte lines: the block at 864 links to 1024 and
    // 960..1023 is never handed out.
    dma_pool *pool = dma_pool_create("t", &dev, 96, 32, 1024);
    ASSERT_NE(pool, nullptr);
    std::vector<block> blocks = first_buffer_blocks(pool);
    std::set<size_t> offsets;
    for (block &b : blocks)
        offsets.insert(b.bus - blocks[0].bus);
    EXPECT_TRUE(offsets.count(864));
    EXPECT_FALSE(offsets.count(960));
    EXPECT_TRUE(offsets.count(1024));
    for (block &b : blocks)
        dma_pool_free(pool, b.cpu, b.bus);
    dma_pool_destroy(pool);
}

TEST_F(DmaPool, FreedBlocksAreReusedAndZeroingIsHonoured)
{
    dma_pool *pool = dma_pool_create("t", &dev, 64, 0, 0);
    ASSERT_NE(pool, nullptr);
    block a, b;
    a.cpu = dma_pool_alloc(pool, GFP_KERNEL, &a.bus);
    b.cpu = dma_pool_alloc(pool, GFP_KERNEL, &b.bus);
    ASSERT_NE(a.cpu, nullptr);
    ASSERT_NE(b.cpu, nullptr);
    EXPECT_NE(a.bus, b.bus);
    memset(a.cpu, 0x77, 64);
    dma_pool_free(pool, a.cpu, a.bus);
    // The most recently freed block comes back first.
    block c;
    c.cpu = dma_pool_zalloc(pool, GFP_ATOMIC, &c.bus);
    EXPECT_EQ(c.cpu, a.cpu);
    EXPECT_EQ(c.bus, a.bus);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(((unsigned char *)c.cpu)[i], 0) << i;
    dma_pool_free(pool, b.cpu, b.bus);
    dma_pool_free(pool, c.cpu, c.bus);
    // Empty buffers stay until the pool goes.
    EXPECT_EQ(host_dma_live(), 1);
    dma_pool_destroy(pool);
    EXPECT_EQ(host_dma_live(), 0);
    dma_pool_destroy(nullptr);
}

TEST_F(DmaPool, AllocationFailures)
{
    dma_pool *pool = dma_pool_create("t", &dev, 64, 0, 0);
    ASSERT_NE(pool, nullptr);
    dma_addr_t bus;
    host_dma_fail_after(0);
    EXPECT_EQ(dma_pool_alloc(pool, GFP_KERNEL | __GFP_NOWARN, &bus), nullptr);
    EXPECT_EQ(host_dma_last_attrs(), DMA_ATTR_NO_WARN);
    host_dma_fail_after(-1);
    host_fail_allocations_after(0);
    EXPECT_EQ(dma_pool_alloc(pool, GFP_KERNEL, &bus), nullptr);
    host_stop_failing_allocations();
    EXPECT_EQ(host_dma_live(), 0);
    EXPECT_TRUE(list_empty(&pool->buffers));
    dma_pool_destroy(pool);
}

TEST_F(DmaPool, BadFreeAndBusyDestroyAreReported)
{
    dma_pool *pool = dma_pool_create("descs", &dev, 64, 0, 0);
    ASSERT_NE(pool, nullptr);
    block b;
    b.cpu = dma_pool_alloc(pool, GFP_KERNEL, &b.bus);
    ASSERT_NE(b.cpu, nullptr);
    host_log_take();

    // A bus address outside every buffer changes nothing.
    char stray[64];
    dma_pool_free(pool, stray, 0x1000);
    std::string log = host_log_take();
    EXPECT_NE(log.find("dmatest: dma_pool_free descs, "), std::string::npos) << log;
    EXPECT_NE(log.find(" (bad dma)\n"), std::string::npos) << log;
    block again;
    again.cpu = dma_pool_alloc(pool, GFP_KERNEL, &again.bus);
    EXPECT_NE(again.bus, b.bus);
    dma_pool_free(pool, again.cpu, again.bus);

    // Destroying with a block in use reports it and leaks that buffer's
    // coherent memory rather than freeing memory a device may still use.
    dma_pool_destroy(pool);
    log = host_log_take();
    EXPECT_NE(log.find("dmatest: dma_pool_destroy descs, "), std::string::npos) << log;
    EXPECT_NE(log.find(" busy\n"), std::string::npos) << log;
    EXPECT_EQ(host_dma_live(), 1);
    dma_free_attrs(&dev, 4096, (void *)((uintptr_t)b.cpu & ~(uintptr_t)4095), b.bus & ~(dma_addr_t)4095, 0);
}

TEST_F(DmaPool, PoolsFile)
{
    EXPECT_EQ(host_device_file(&dev, "pools"), nullptr);
    dma_pool *a = dma_pool_create("ring", &dev, 64, 0, 0);
    dma_pool *b = dma_pool_create("buffer-descriptors", &dev, 100, 64, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::vector<block> blocks;
    for (int i = 0; i < 65; i++) { // two buffers of a
        block x;
        x.cpu = dma_pool_alloc(a, GFP_KERNEL, &x.bus);
        blocks.push_back(x);
    }
    block y;
    y.cpu = dma_pool_alloc(b, GFP_KERNEL, &y.bus);

    // Newest pool first; total blocks counted as buffer_size / block_size.
    EXPECT_EQ(pools_file(), "poolinfo - 0.1\n"
                            "buffer-descriptors    1   32  128  1\n"
                            "ring               65  128   64  2\n");

    dma_pool_free(b, y.cpu, y.bus);
    dma_pool_destroy(b);
    EXPECT_NE(host_device_file(&dev, "pools"), nullptr);
    for (block &x : blocks)
        dma_pool_free(a, x.cpu, x.bus);
    dma_pool_destroy(a);
    // The last pool takes the file with it.
    EXPECT_EQ(host_device_file(&dev, "pools"), nullptr);
}

TEST_F(DmaPool, ManagedPools)
{
    dma_pool *a = dmam_pool_create("a", &dev, 32, 0, 0);
    dma_pool *b = dmam_pool_create("b", &dev, 32, 0, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    block x, y;
    x.cpu = dma_pool_alloc(a, GFP_KERNEL, &x.bus);
    dma_pool_free(a, x.cpu, x.bus);
    y.cpu = dma_pool_alloc(b, GFP_KERNEL, &y.bus);
    ASSERT_NE(y.cpu, nullptr);

    // Destroyed at once, and taken off the device.
    int warns = host_warnings();
    dmam_pool_destroy(a);
    EXPECT_EQ(host_warnings(), warns);
    EXPECT_EQ(host_dma_live(), 1);

    // A pool that is not managed: a warning, and the pool stays.
    dma_pool *plain = dma_pool_create("plain", &dev, 32, 0, 0);
    ASSERT_NE(plain, nullptr);
    dmam_pool_destroy(plain);
    EXPECT_EQ(host_warnings(), warns + 1);
    dma_pool_destroy(plain);

    // The rest goes with the device's resources (b still has a block out).
    host_log_take();
    EXPECT_EQ(devres_release_all(&dev), 1);
    EXPECT_NE(host_log_take().find("dma_pool_destroy b, "), std::string::npos);
    EXPECT_TRUE(list_empty(&dev.dma_pools));
    EXPECT_EQ(host_device_file(&dev, "pools"), nullptr);
    dma_free_attrs(&dev, 4096, (void *)((uintptr_t)y.cpu & ~(uintptr_t)4095), y.bus & ~(dma_addr_t)4095, 0);
}
