// Special-memory pools.
#include <ovrel/genalloc.h>
#include <host/support.h>

namespace {

// The buffer is static, so the tests share it, and each test destroys its own pool before it ends.
// Page alignment fixes the low bits of every address, which the alignment checks rely on. The two
// halves serve as separate chunks.
struct Pool : ::testing::Test {
    alignas(4096) static inline char mem[2][8192];
};

TEST_F(Pool, UnitsChunksAndCounters)
{
    gen_pool *pool = gen_pool_create(5, -1); // 32-byte units
    ASSERT_NE(pool, nullptr);
    unsigned long base = (unsigned long)mem[0];
    ASSERT_EQ(gen_pool_add_virt(pool, base, 0x80000000, 4096, -1), 0);
    // One byte still costs a whole 32-byte unit, hence 4096 - 32 available afterwards.
    unsigned long a = gen_pool_alloc(pool, 1);
    EXPECT_EQ(a, base);
    EXPECT_EQ(gen_pool_avail(pool), 4096u - 32);
    // 40 bytes round up to two units, so b covers offsets 32 to 95 and c covers 96 to 159.
    unsigned long b = gen_pool_alloc(pool, 40), c = gen_pool_alloc(pool, 40);
    EXPECT_EQ(b, base + 32);
    EXPECT_EQ(c, base + 96); // 64 bytes each, adjacent
    // Translation works on the byte offset within the chunk, not on units: c + 3 is offset 96 + 3
    // = 99.
    EXPECT_EQ(gen_pool_virt_to_phys(pool, c + 3), 0x80000000UL + 99);
    // mem[0] is 8192 bytes long but only its first 4096 were added, so this address is valid
    // memory outside the pool and translates to all ones.
    EXPECT_EQ(gen_pool_virt_to_phys(pool, base + 4096), (phys_addr_t)-1);
    EXPECT_TRUE(gen_pool_has_addr(pool, base + 100, 10));
    // The whole range must lie in the chunk: it starts inside at 4090 but would end at 4100, past
    // 4096.
    EXPECT_FALSE(gen_pool_has_addr(pool, base + 4090, 10));
    EXPECT_EQ(gen_pool_alloc(pool, 0), 0UL);
    EXPECT_EQ(gen_pool_alloc(pool, 8192), 0UL);
    // Each free passes the size that was requested, which rounds up to the same units again.
    // Freeing out of order must still bring the counter back to 4096.
    gen_pool_free(pool, b, 40);
    gen_pool_free(pool, a, 1);
    gen_pool_free(pool, c, 40);
    EXPECT_EQ(gen_pool_avail(pool), 4096u);

    // the newest chunk is used first
    ASSERT_EQ(gen_pool_add_owner(pool, (unsigned long)mem[1], 0, 4096, -1, (void *)0x1234), 0);
    void *owner = nullptr;
    // Passing the pool's own algo and data keeps the default policy; the call differs from a plain
    // allocation only in reporting the owner of the chunk used.
    unsigned long d = gen_pool_alloc_algo_owner(pool, 100, pool->algo, pool->data, &owner);
    // The first chunk is completely free again at this point, so landing in mem[1] shows the
    // search order and not a lack of space.
    EXPECT_EQ(d, (unsigned long)mem[1]);
    EXPECT_EQ(owner, (void *)0x1234);
    EXPECT_EQ(gen_pool_size(pool), 8192u);
    gen_pool_free_owner(pool, d, 100, &owner);
    EXPECT_EQ(owner, (void *)0x1234);
    gen_pool_destroy(pool);
}

TEST_F(Pool, FitPolicies)
{
    // Order 0 means one-byte units, so nothing is rounded up and 100 bytes lower the counter by
    // exactly 100.
    gen_pool *pool = gen_pool_create(0, -1);
    unsigned long base = (unsigned long)mem[0] + 32; // start = 32 mod 256
    ASSERT_EQ(gen_pool_add(pool, base, 4096, -1), 0);
    unsigned long x = gen_pool_alloc(pool, 100);
    EXPECT_EQ(gen_pool_avail(pool), 3996u);
    genpool_data_align al = {256};
    // The alignment applies to the address, not to the chunk offset. As base is 32 mod 256, the
    // first aligned address is base + 224, which lies beyond x.
    unsigned long y = gen_pool_alloc_algo(pool, 10, gen_pool_first_fit_align, &al);
    EXPECT_EQ(y % 256, 0UL);
    // The fixed policy takes an offset from the chunk start. x holds offsets 0 to 99, so a request
    // at 50 fails instead of moving elsewhere.
    genpool_data_fixed fx = {50}; // inside x
    EXPECT_EQ(gen_pool_alloc_algo(pool, 8, gen_pool_fixed_alloc, &fx), 0UL);
    fx.offset = 3000;
    EXPECT_EQ(gen_pool_alloc_algo(pool, 8, gen_pool_fixed_alloc, &fx), base + 3000);
    // Emptying the pool lets the layout below start at offset 0 again.
    gen_pool_free(pool, x, 100);
    gen_pool_free(pool, y, 10);
    gen_pool_free(pool, base + 3000, 8);

    // holes of 40, 20 and 60 bytes: best fit takes the 20-byte one
    unsigned long p1 = gen_pool_alloc(pool, 40), s1 = gen_pool_alloc(pool, 10);
    // The 10-byte allocations stay in place as walls, so the holes cannot merge once p1, p2 and p3
    // are freed. The holes will start at offsets 0, 50 and 80.
    unsigned long p2 = gen_pool_alloc(pool, 20), s2 = gen_pool_alloc(pool, 10);
    unsigned long p3 = gen_pool_alloc(pool, 60), s3 = gen_pool_alloc(pool, 10);
    size_t rest_size = gen_pool_avail(pool);
    // Takes the remaining 4096 - 150 = 3946 bytes, leaving no free tail that could satisfy the
    // later requests.
    unsigned long rest = gen_pool_alloc(pool, rest_size);
    gen_pool_free(pool, p1, 40);
    gen_pool_free(pool, p2, 20);
    gen_pool_free(pool, p3, 60);
    // First fit would return the 40-byte hole at p1, so p2 proves that sizes are compared.
    unsigned long best = gen_pool_alloc_algo(pool, 15, gen_pool_best_fit, nullptr);
    EXPECT_EQ(best, p2);
    unsigned long ord = gen_pool_alloc_algo(pool, 16, gen_pool_first_fit_order_align, nullptr);
    EXPECT_EQ((ord - base) % 16, 0UL); // aligned to its own size within the chunk
    dma_addr_t dma = 0;
    EXPECT_EQ(gen_pool_dma_alloc(nullptr, 8, &dma), nullptr);
    gen_pool_set_algo(pool, nullptr, nullptr);
    EXPECT_EQ(pool->algo, gen_pool_first_fit);
    // Sizes are paired with addresses because each free needs its length. p1, p2 and p3 are
    // absent, being freed already; best reuses the hole of p2.
    for (auto [a, n] : std::vector<std::pair<unsigned long, size_t>>{
             {s1, 10}, {s2, 10}, {s3, 10}, {best, 15}, {ord, 16}})
        gen_pool_free(pool, a, n);
    gen_pool_free(pool, rest, rest_size);
    EXPECT_EQ(gen_pool_avail(pool), 4096u);
    gen_pool_destroy(pool);
}

TEST_F(Pool, ConcurrentAllocFreeKeepsCounters)
{
    // 16-byte units split the 8192 bytes into 512 units, one for each slot of owner.
    gen_pool *pool = gen_pool_create(4, -1);
    ASSERT_EQ(gen_pool_add(pool, (unsigned long)mem[0], 8192, -1), 0);
    std::vector<std::thread> ts;
    std::atomic<int> overlaps{0};
    // A slot holds 0 while its unit is free, otherwise the number of the holding thread plus one,
    // so that thread 0 differs from free.
    static std::atomic<int> owner[512];
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&, t] {
            std::mt19937 rng(t);
            for (int i = 0; i < 3000; i++) {
                // Sizes run from 16 to 128 in whole units, so sz / 16 is the exact unit count.
                size_t sz = 16 * (1 + rng() % 8);
                unsigned long a = gen_pool_alloc(pool, sz);
                if (!a)
                    continue;
                size_t u0 = (a - (unsigned long)mem[0]) / 16;
                // The exchange marks the unit and reads the old mark in one step, so two threads
                // given the same unit cannot both see it as free.
                for (size_t u = u0; u < u0 + sz / 16; u++)
                    if (owner[u].exchange(t + 1))
                        overlaps++;
                // Marks must be cleared before the free. Afterwards another thread may receive the
                // same units, and a leftover mark would count as a false overlap.
                for (size_t u = u0; u < u0 + sz / 16; u++)
                    owner[u] = 0;
                gen_pool_free(pool, a, sz);
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(gen_pool_avail(pool), 8192u);
    gen_pool_destroy(pool);
}

TEST_F(Pool, AllocationFailure)
{
    host_fail_allocations_after(0);
    EXPECT_EQ(gen_pool_create(0, -1), nullptr);
    host_stop_failing_allocations();
    gen_pool *pool = gen_pool_create(0, -1);
    // The pool itself was created normally, so the failure hits the bookkeeping for the new chunk.
    // The size check below shows that the failed add leaves nothing behind.
    host_fail_allocations_after(0);
    EXPECT_EQ(gen_pool_add(pool, (unsigned long)mem[0], 4096, -1), -ENOMEM);
    host_stop_failing_allocations();
    EXPECT_EQ(gen_pool_size(pool), 0u);
    gen_pool_destroy(pool);
}

} // namespace
