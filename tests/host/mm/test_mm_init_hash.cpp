// Boot-time hash tables: sizing from memory (scale, growth above 64 GB, a
// sixteenth-of-memory cap, the one-page minimum, the small-table floor,
// limits), where the memory comes from, and the fallback to smaller tables.
#include "pagealloc_fixture.h"
#include <gtest/gtest.h>
#include <host/support.h>
#include <cstdlib>
#include <string>

namespace {

struct HashAlloc : ::testing::Test {
    void SetUp() override { pa_setup(pa_one_node(64)); }
    void TearDown() override { pa_teardown(); }
};

struct hash_case {
    const char *name;
    unsigned long bucketsize, numentries;
    int scale, flags;
    unsigned long low, high;
    unsigned long kernel_frames, all_frames;
    unsigned int shift_in; // the caller's minimum for small tables
    unsigned int want_shift;
    const char *want_line;
};

TEST_F(HashAlloc, SizingTable)
{
    const int E = HASH_EARLY;
    const hash_case cases[] = {
        // 1 GB, one bucket per 8 KB
        {"Dentry cache", 8, 0, 13, E | HASH_ZERO, 0, 0, 262144, 262144, 0, 17,
         "Dentry cache hash table entries: 131072 (order: 8, 1048576 bytes, linear)\n"},
        // exactly 64 GB: no growth of the scale
        {"at64g", 1, 0, 14, E, 0, 0, 1UL << 24, 1UL << 24, 0, 22,
         "at64g hash table entries: 4194304 (order: 10, 4194304 bytes, linear)\n"},
        // 256 GB: one step of growth halves the table
        {"grown", 1, 0, 14, E, 0, 0, 1UL << 26, 1UL << 26, 0, 23,
         "grown hash table entries: 8388608 (order: 11, 8388608 bytes, linear)\n"},
        // a high limit turns the growth off
        {"fixed", 1, 0, 14, E, 0, 1UL << 30, 1UL << 26, 1UL << 26, 0, 24,
         "fixed hash table entries: 16777216 (order: 12, 16777216 bytes, linear)\n"},
        // no high limit: a sixteenth of 64 MB in 8-byte buckets
        {"capped", 8, 1UL << 20, 0, E, 0, 0, 16384, 16384, 0, 19,
         "capped hash table entries: 524288 (order: 10, 4194304 bytes, linear)\n"},
        // 16 buckets of 16 bytes would be 256 bytes: raised to a page
        {"onepage", 16, 0, 20, E, 0, 0, 4096, 4096, 0, 8,
         "onepage hash table entries: 256 (order: 0, 4096 bytes, linear)\n"},
        // small tables: the caller's shift is the floor, below a page is fine
        {"small", 8, 0, 24, E | HASH_SMALL, 0, 0, 4096, 4096, 4, 4,
         "small hash table entries: 16 (order: 0, 128 bytes, linear)\n"},
        {"smallkept", 8, 0, 20, E | HASH_SMALL, 0, 0, 4096, 4096, 2, 4,
         "smallkept hash table entries: 16 (order: 0, 128 bytes, linear)\n"},
        // the stack depot's parameters on 16 MB: the low limit wins
        {"stackdepot", 8, 0, 14, E | HASH_ZERO, 4096, 1UL << 20, 4096, 4096, 0, 12,
         "stackdepot hash table entries: 4096 (order: 3, 32768 bytes, linear)\n"},
        // a given count is rounded up to a power of two
        {"given", 24, 1000, 0, E, 0, 0, 16384, 16384, 0, 10,
         "given hash table entries: 1024 (order: 3, 24576 bytes, linear)\n"},
    };
    for (const hash_case &c : cases) {
        SCOPED_TRACE(c.name);
        nr_kernel_pages = c.kernel_frames;
        nr_all_pages = c.all_frames;
        unsigned int shift = c.shift_in, mask = 0;
        host_log_take();
        void *table = alloc_large_system_hash(c.name, c.bucketsize, c.numentries, c.scale, c.flags, &shift,
                                              &mask, c.low, c.high);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(shift, c.want_shift);
        EXPECT_EQ(mask, (1U << c.want_shift) - 1);
        EXPECT_EQ(host_log_take(), std::string(c.want_line));
        if (c.flags & HASH_ZERO) {
            const unsigned char *p = (const unsigned char *)table;
            size_t size = c.bucketsize << shift;
            EXPECT_EQ(p[0] | p[size / 2] | p[size - 1], 0);
        }
        free(table);
    }
}

TEST_F(HashAlloc, LateTablesComeFromPagesOrVirtualMemory)
{
    // one node: spreading over nodes is off, small tables are linear pages
    EXPECT_EQ(hashdist, 0);
    nr_kernel_pages = nr_all_pages = 1UL << 20;
    unsigned int shift;
    host_log_take();
    void *t = alloc_large_system_hash("lin", 8, 1024, 0, HASH_ZERO, &shift, nullptr, 0, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(host_log_take(), "lin hash table entries: 1024 (order: 1, 8192 bytes, linear)\n");
    EXPECT_EQ(page_zone(virt_to_page(t)), pa_zone(0, ZONE_NORMAL)); // from the page allocator
    EXPECT_EQ(((unsigned long *)t)[1023], 0UL);
    free_pages_exact(t, 8192);

    // order 11 or more: virtually mapped
    t = alloc_large_system_hash("big", 8, 1UL << 20, 0, 0, &shift, nullptr, 0, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(host_log_take(), "big hash table entries: 1048576 (order: 11, 8388608 bytes, vmalloc)\n");
    free(t);

    // spreading over nodes asks for virtual memory even for small tables
    hashdist = 1;
    t = alloc_large_system_hash("spread", 8, 1024, 0, 0, &shift, nullptr, 0, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(host_log_take(), "spread hash table entries: 1024 (order: 1, 8192 bytes, vmalloc)\n");
    free(t);
}

TEST_F(HashAlloc, FailureHalvesUntilItFits)
{
    nr_kernel_pages = nr_all_pages = 1UL << 20;
    pa_vmalloc_limit = 1UL << 20;
    unsigned int shift, mask;
    host_log_take();
    // 8 MB needs virtual memory, which fails; at 4 MB linear pages do
    void *t = alloc_large_system_hash("halved", 8, 1UL << 20, 0, 0, &shift, &mask, 0, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(shift, 19U);
    EXPECT_EQ(mask, (1U << 19) - 1);
    EXPECT_EQ(host_log_take(), "halved hash table entries: 524288 (order: 10, 4194304 bytes, linear)\n");
    free_pages_exact(t, 4194304);

    // spread over nodes: virtual memory all the way down to what fits
    hashdist = 1;
    t = alloc_large_system_hash("spread", 8, 1UL << 20, 0, 0, &shift, &mask, 0, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(shift, 17U);
    EXPECT_EQ(host_log_take(), "spread hash table entries: 131072 (order: 8, 1048576 bytes, vmalloc)\n");
    free(t);
}

TEST_F(HashAlloc, NothingEvenAtOnePagePanics)
{
    nr_kernel_pages = nr_all_pages = 1UL << 20;
    pa_vmalloc_limit = 0;
    hashdist = 1;
    // the call panics, so there is never a table to look at
    EXPECT_DEATH((void)alloc_large_system_hash("none", 8, 1UL << 20, 0, 0, nullptr, nullptr, 0, 0),
                 "");
}

} // namespace
