// Memory pools: the reserve, the fallback to it, refilling, resizing and
// the wait for a freed element.
#include <ovrel/mempool.h>
#include <ovrel/slab.h>
#include <host/support.h>
#include <gtest/gtest.h>
#include <atomic>
#include <set>
#include <thread>

namespace {

// An element allocator that can be switched off, counting live elements
// and remembering the flags of each call.
struct test_allocator {
    std::atomic<bool> failing{false};
    std::atomic<int> live{0};
    std::atomic<int> calls{0};
    std::atomic<int> frees{0};
    std::atomic<gfp_t> last_gfp{0};
};

void *test_alloc(gfp_t gfp, void *data)
{
    test_allocator *a = (test_allocator *)data;
    a->calls++;
    a->last_gfp = gfp;
    if (a->failing)
        return nullptr;
    a->live++;
    return kmalloc(32, GFP_KERNEL);
}

void test_free(void *element, void *data)
{
    test_allocator *a = (test_allocator *)data;
    a->live--;
    a->frees++;
    kfree(element);
}

} // namespace

TEST(Mempool, CreateFillsReserveAndDestroyEmptiesIt)
{
    test_allocator a;
    mempool *pool = mempool_create(4, test_alloc, test_free, &a);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->reserve_count, 4);
    EXPECT_EQ(pool->reserve_size, 4);
    EXPECT_EQ(a.live, 4);
    mempool_destroy(pool);
    EXPECT_EQ(a.live, 0);
    mempool_destroy(nullptr);
}

TEST(Mempool, CreateFailsCleanly)
{
    // The element allocator fails part-way: the elements made so far go back.
    test_allocator a;
    std::atomic<int> budget{2};
    struct ctx {
        test_allocator *a;
        std::atomic<int> *budget;
    } c{&a, &budget};
    auto alloc = [](gfp_t gfp, void *data) -> void * {
        ctx *c = (ctx *)data;
        if ((*c->budget)-- <= 0)
            return nullptr;
        return test_alloc(gfp, c->a);
    };
    auto free_fn = [](void *e, void *data) { test_free(e, ((ctx *)data)->a); };
    EXPECT_EQ(mempool_create(4, alloc, free_fn, &c), nullptr);
    EXPECT_EQ(a.live, 0);

    // The record or the reserve array cannot be allocated.
    for (long n : {0L, 1L}) {
        host_fail_allocations_after(n);
        EXPECT_EQ(mempool_create(4, test_alloc, test_free, &a), nullptr) << n;
        host_stop_failing_allocations();
        EXPECT_EQ(a.live, 0);
    }

    mempool embedded;
    EXPECT_EQ(mempool_init(&embedded, -1, test_alloc, test_free, &a), -ENOMEM);
    EXPECT_FALSE(mempool_initialized(&embedded));
}

TEST(Mempool, ReserveUsedOnlyWhenAllocatorFails)
{
    test_allocator a;
    mempool *pool = mempool_create(4, test_alloc, test_free, &a);
    ASSERT_NE(pool, nullptr);

    // While the allocator works the reserve is untouched, and the first try
    // is made without direct reclaim or I/O, quietly and without the
    // emergency reserves.
    void *e = mempool_alloc(pool, GFP_KERNEL);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(pool->reserve_count, 4);
    gfp_t g = a.last_gfp;
    EXPECT_FALSE(g & __GFP_DIRECT_RECLAIM);
    EXPECT_FALSE(g & __GFP_IO);
    EXPECT_TRUE(g & __GFP_NOWARN);
    EXPECT_TRUE(g & __GFP_NORETRY);
    EXPECT_TRUE(g & __GFP_NOMEMALLOC);
    // The reserve is full: the element goes straight back to the allocator.
    mempool_free(e, pool);
    EXPECT_EQ(a.frees, 1);
    EXPECT_EQ(pool->reserve_count, 4);

    // The allocator fails: exactly the four reserve elements, then null.
    a.failing = true;
    std::set<void *> got;
    for (int i = 0; i < 4; i++) {
        void *p = mempool_alloc(pool, GFP_ATOMIC);
        ASSERT_NE(p, nullptr);
        got.insert(p);
    }
    EXPECT_EQ(got.size(), 4u);
    EXPECT_EQ(pool->reserve_count, 0);
    EXPECT_EQ(mempool_alloc(pool, GFP_ATOMIC), nullptr);
    EXPECT_EQ(mempool_alloc(pool, GFP_NOWAIT), nullptr);

    // Frees refill the reserve before anything goes to the allocator.
    int frees = a.frees;
    for (void *p : got)
        mempool_free(p, pool);
    EXPECT_EQ(pool->reserve_count, 4);
    EXPECT_EQ(a.frees, frees);
    mempool_free(nullptr, pool);

    a.failing = false;
    mempool_destroy(pool);
    EXPECT_EQ(a.live, 0);
}

TEST(Mempool, RetriesWithFullFlagsBeforeGivingUp)
{
    // An allocator that only succeeds when it may reclaim.
    test_allocator a;
    auto alloc = [](gfp_t gfp, void *data) -> void * {
        test_allocator *a = (test_allocator *)data;
        a->calls++;
        if (!(gfp & __GFP_DIRECT_RECLAIM) && a->live > 0)
            return nullptr;
        a->live++;
        return kmalloc(16, GFP_KERNEL);
    };
    mempool *pool = mempool_create(1, alloc, test_free, &a);
    ASSERT_NE(pool, nullptr);
    // Take the reserve element, so the reduced try must fall through.
    a.failing = false;
    void *first = mempool_alloc(pool, GFP_KERNEL); // reserve element
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(pool->reserve_count, 0);
    a.calls = 0;
    void *second = mempool_alloc(pool, GFP_KERNEL);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(a.calls, 2); // reduced flags, then the caller's
    mempool_free(first, pool);
    mempool_free(second, pool);
    mempool_destroy(pool);
    EXPECT_EQ(a.live, 0);
}

TEST(Mempool, Resize)
{
    test_allocator a;
    mempool *pool = mempool_create(4, test_alloc, test_free, &a);
    ASSERT_NE(pool, nullptr);

    // Down: the surplus elements are freed.
    EXPECT_EQ(mempool_resize(pool, 2), 0);
    EXPECT_EQ(pool->reserve_size, 2);
    EXPECT_EQ(pool->reserve_count, 2);
    EXPECT_EQ(a.live, 2);

    // Up: the reserve is filled as far as the allocator allows.
    EXPECT_EQ(mempool_resize(pool, 6), 0);
    EXPECT_EQ(pool->reserve_size, 6);
    EXPECT_EQ(pool->reserve_count, 6);
    EXPECT_EQ(a.live, 6);

    // Up with a failing allocator: a larger, partly filled reserve that
    // frees complete later.
    void *e = mempool_alloc(pool, GFP_KERNEL);
    a.failing = true;
    EXPECT_EQ(mempool_resize(pool, 8), 0);
    EXPECT_EQ(pool->reserve_size, 8);
    EXPECT_EQ(pool->reserve_count, 6);
    mempool_free(e, pool);
    EXPECT_EQ(pool->reserve_count, 7);

    // Up when the new array cannot be had: nothing changes.
    host_fail_allocations_after(0);
    EXPECT_EQ(mempool_resize(pool, 16), -ENOMEM);
    host_stop_failing_allocations();
    EXPECT_EQ(pool->reserve_size, 8);
    EXPECT_EQ(pool->reserve_count, 7);

    a.failing = false;
    mempool_destroy(pool);
    EXPECT_EQ(a.live, 0);
}

TEST(Mempool, SleepingAllocatorWaitsForAFree)
{
    test_allocator a;
    mempool *pool = mempool_create(1, test_alloc, test_free, &a);
    ASSERT_NE(pool, nullptr);
    a.failing = true;
    void *held = mempool_alloc(pool, GFP_KERNEL);
    ASSERT_NE(held, nullptr);

    // Two sleeping allocators: neither may return null; each gets the
    // element freed to the reserve in turn.
    std::atomic<int> done{0};
    void *results[2] = {};
    std::thread waiters[2];
    for (int i = 0; i < 2; i++) {
        waiters[i] = std::thread([&, i] {
            host_set_cpu(i + 1);
            results[i] = mempool_alloc(pool, GFP_NOIO);
            done++;
        });
    }
    // Give them time to find the reserve empty and wait.
    for (int i = 0; i < 50 && a.calls < 4; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(done, 0);

    mempool_free(held, pool);
    while (done < 1)
        std::this_thread::yield();
    // The winner hands its element back; the other waiter then gets it.
    void *first = results[0] ? results[0] : results[1];
    ASSERT_NE(first, nullptr);
    mempool_free(first, pool);
    for (auto &t : waiters)
        t.join();
    EXPECT_NE(results[0], nullptr);
    EXPECT_NE(results[1], nullptr);
    // A waiter also retries the allocator while it waits.
    EXPECT_GT(a.calls, 2);

    mempool_free(results[0] == first ? results[1] : results[0], pool);
    a.failing = false;
    mempool_destroy(pool);
    EXPECT_EQ(a.live, 0);
}

TEST(Mempool, ConcurrentAllocAndFreeKeepTheReserveFull)
{
    test_allocator a;
    mempool *pool = mempool_create(8, test_alloc, test_free, &a);
    ASSERT_NE(pool, nullptr);
    std::atomic<bool> stop{false};
    // The allocator fails now and then, so the reserve is drawn on and
    // refilled concurrently.
    std::thread flipper([&] {
        host_set_cpu(1);
        while (!stop) {
            a.failing = !a.failing;
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; t++) {
        workers.emplace_back([&, t] {
            host_set_cpu(t + 2);
            for (int i = 0; i < 2000; i++) {
                void *e = mempool_alloc(pool, GFP_KERNEL);
                ASSERT_NE(e, nullptr);
                mempool_free(e, pool);
            }
        });
    }
    for (auto &w : workers)
        w.join();
    stop = true;
    flipper.join();
    EXPECT_EQ(pool->reserve_count, 8);
    a.failing = false;
    mempool_destroy(pool);
    EXPECT_EQ(a.live, 0);
}

TEST(Mempool, StandardAllocators)
{
    kmem_cache *cache = kmem_cache_create("test_mempool", 48, 0, 0, nullptr);
    ASSERT_NE(cache, nullptr);
    mempool *slab_pool = mempool_create_slab_pool(2, cache);
    ASSERT_NE(slab_pool, nullptr);
    void *obj = mempool_alloc(slab_pool, GFP_KERNEL);
    ASSERT_NE(obj, nullptr);
    memset(obj, 0, 48);
    mempool_free(obj, slab_pool);
    mempool_destroy(slab_pool);
    kmem_cache_destroy(cache);

    mempool *km = mempool_create_kmalloc_pool(2, 100);
    ASSERT_NE(km, nullptr);
    char *p = (char *)mempool_alloc(km, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    memset(p, 1, 100);
    mempool_free(p, km);
    mempool_destroy(km);
}
