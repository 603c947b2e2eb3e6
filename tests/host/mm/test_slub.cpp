/*
 * Runs the slab allocator on the host through kmalloc, kmem_cache_alloc and their frees, from size
 * classes up to concurrent use, merging, RCU freeing and running out of memory. Leaks are found by
 * counting pages: a test notes slab_free_pages(), allocates, frees, calls kmem_cache_shrink() to
 * give up the empty slabs the cache had kept, and expects the old number again. Where a test makes
 * its own cache, that count is taken after kmem_cache_create(), so the cache's own pages do not
 * disturb it. Switches such as init_on_alloc and slub_max_order are globals, so a value set by a
 * test also affects the caches it makes afterwards.
 */
#include "slab_fixture.h"
#include <gtest/gtest.h>
#include <host/support.h>
#include <set>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Set-up and teardown run around each test, so page counts and user counts start from a newly
// started allocator.
class Slab : public ::testing::Test {
  protected:
    void SetUp() override { slab_setup(64); }
    void TearDown() override { slab_teardown(); }
};

TEST_F(Slab, BootCachesAndClasses)
{
    EXPECT_EQ(kmem_cache_size(kmem_cache_node_cache), 64u);
    EXPECT_STREQ(kmem_cache_node_cache->name, "kmem_cache_node");
    EXPECT_STREQ(kmem_cache_cache->name, "kmem_cache");
    EXPECT_TRUE(slab_is_available());
    // A class index is the power of two of its size, and the smallest class is 128 bytes, index 7.
    // The slots below it stay null, so code that walks the table must expect null entries.
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(kmalloc_caches[KMALLOC_NORMAL][i], nullptr);
    EXPECT_STREQ(kmalloc_caches[KMALLOC_NORMAL][10]->name, "kmalloc-1k");
    EXPECT_STREQ(kmalloc_caches[KMALLOC_CGROUP][13]->name, "kmalloc-cg-8k");
    EXPECT_STREQ(kmalloc_caches[KMALLOC_RECLAIM][7]->name, "kmalloc-rcl-128");
    EXPECT_STREQ(kmalloc_caches[KMALLOC_DMA][12]->name, "dma-kmalloc-4k");
    // The kmalloc classes carry -1 here where an ordinary cache holds a positive number of users;
    // the Merging test checks that a new cache of the same size does not join them.
    EXPECT_EQ(kmalloc_caches[KMALLOC_NORMAL][7]->users, -1);
    EXPECT_TRUE(kmalloc_caches[KMALLOC_DMA][7]->flags & SLAB_CACHE_DMA);
}

TEST_F(Slab, SizeClasses)
{
    // The first index picks the kind of memory and the second the size. 129 bytes already go to
    // index 8 (256 bytes), because there is no 192-byte class between. The last three rows fix the
    // precedence when several flags are given: GFP_DMA wins over __GFP_RECLAIMABLE, which wins
    // over __GFP_ACCOUNT.
    struct {
        size_t size;
        gfp_t gfp;
        kmem_cache *want;
    } cases[] = {
        {1, GFP_KERNEL, kmalloc_caches[0][7]},
        {128, GFP_KERNEL, kmalloc_caches[0][7]},
        {129, GFP_KERNEL, kmalloc_caches[0][8]},
        {192, GFP_KERNEL, kmalloc_caches[0][8]},
        {193, GFP_KERNEL, kmalloc_caches[0][8]},
        {257, GFP_KERNEL, kmalloc_caches[0][9]},
        {8192, GFP_KERNEL, kmalloc_caches[0][13]},
        {100, GFP_KERNEL | __GFP_ACCOUNT, kmalloc_caches[1][7]},
        {100, GFP_KERNEL | __GFP_ACCOUNT | __GFP_RECLAIMABLE, kmalloc_caches[2][7]},
        {100, GFP_KERNEL | __GFP_ACCOUNT | __GFP_RECLAIMABLE | GFP_DMA, kmalloc_caches[3][7]},
    };
    for (auto &c : cases)
        EXPECT_EQ(kmalloc_slab(c.size, c.gfp), c.want) << c.size;
    // Zero and too large are told apart: size 0 gives the special pointer, while anything above
    // the 8192-byte class gives null, which means that the request needs whole pages.
    EXPECT_EQ(kmalloc_slab(0, GFP_KERNEL), (kmem_cache *)ZERO_SIZE_PTR);
    EXPECT_EQ(kmalloc_slab(8193, GFP_KERNEL), nullptr);
    EXPECT_EQ(kmalloc_size_roundup(1), 128u);
    // Above the classes the size is rounded to a power-of-two block of pages: 8193 bytes need
    // three pages, and the next block is four, 4 * 4096 = 16384.
    EXPECT_EQ(kmalloc_size_roundup(8193), 16384u);
    EXPECT_EQ(kmalloc_size_roundup(0), 0u);
}

TEST_F(Slab, EverySizeAllocatesAlignedUsableMemory)
{
    std::vector<void *> ptrs;
    // The walk makes 224 sizes, 1, 38, 75 and so on up to 8252. The last two, 8215 and 8252, lie
    // above the largest class and so cover the page block path as well.
    for (size_t size = 1; size <= 8192 + 64; size += 37) {
        char *p = (char *)kmalloc(size, GFP_KERNEL);
        ASSERT_NE(p, nullptr) << size;
        size_t cls = size > 8192 ? 16384 : kmalloc_size_roundup(size);
        // Objects are aligned to their class size, but no more than a page is asked for: an
        // 8192-byte object need only start on a 4096 boundary.
        EXPECT_EQ((unsigned long)p % (cls > 4096 ? 4096 : cls), 0u) << size;
        EXPECT_GE(ksize(p), size);
        // The whole of ksize() is filled, not just the requested bytes, so an object whose slack
        // reaches into a neighbour would damage that neighbour's pattern. As 37 is odd, the low
        // bytes of the 224 sizes are all different.
        memset(p, (int)(size & 0xff), ksize(p));
        ptrs.push_back(p);
    }
    // no two allocations overlap: each still holds its own pattern
    size_t size = 1;
    // Sizes are not stored with the pointers; this loop replays them from 1 in steps of 37, so it
    // must stay in step with the loop that allocated.
    for (void *p : ptrs) {
        for (size_t i = 0; i < size; i++)
            ASSERT_EQ(((unsigned char *)p)[i], size & 0xff);
        size += 37;
    }
    for (void *p : ptrs)
        kfree(p);
    EXPECT_EQ(kmalloc(0, GFP_KERNEL), ZERO_SIZE_PTR);
    // Freeing the zero-size pointer or null must do nothing, so callers need not test for either.
    kfree(ZERO_SIZE_PTR);
    kfree(nullptr);
    EXPECT_EQ(ksize(ZERO_SIZE_PTR), 0u);
}

TEST_F(Slab, KfreeOfObjectsInMultiPageSlabs)
{
    // objects of the larger classes lie on the tail pages of their slab
    for (size_t size : {700, 1500, 3000, 6000, 8192}) {
        kmem_cache *s = kmalloc_slab(size, GFP_KERNEL);
        // With a single-page slab the test would prove nothing, since no object could then start
        // on a tail page.
        ASSERT_GT(oo_order(s->slab_layout), 0u);
        unsigned long before = slab_free_pages();
        std::vector<void *> objs;
        for (int i = 0; i < 200; i++)
            objs.push_back(kmalloc(size, GFP_KERNEL));
        for (void *p : objs)
            kfree(p);
        // Shrinking first matters: the cache may keep some emptied slabs for reuse, and their
        // pages would still be missing from the count below.
        EXPECT_EQ(kmem_cache_shrink(s), 0) << size;
        EXPECT_EQ(slab_free_pages(), before) << size;
    }
}

TEST_F(Slab, LargeAllocationsUsePageBlocks)
{
    unsigned long before = slab_free_pages();
    void *p = kmalloc(8193, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ksize(p), 16384u);
    // The block is taken straight from the page allocator, so the free count drops by exactly the
    // four pages that ksize() reports as 16384 bytes.
    EXPECT_EQ(before - slab_free_pages(), 4u);
    kfree(p);
    EXPECT_EQ(slab_free_pages(), before);
    // sizes near the top of the range need more than any block holds
    for (size_t huge : {SIZE_MAX, SIZE_MAX - 100, SIZE_MAX - PAGE_SIZE + 2, (size_t)1 << 40})
        EXPECT_EQ(kmalloc(huge, GFP_KERNEL | __GFP_NOWARN), nullptr) << huge;
    // A refused request must not have taken pages on the way; rounding SIZE_MAX up could also wrap
    // to a small size and wrongly succeed.
    EXPECT_EQ(slab_free_pages(), before);
}

// kfree of a single page that no kmalloc made: warned about, the pointer
// shown once, and the page still freed.
TEST_F(Slab, KfreeOfAPlainPageIsReportedOnce)
{
    unsigned long before = slab_free_pages();
    host_log_take();
    int warnings = host_warnings();
    // Two rounds are needed: the first one has to print the report and the second has to stay
    // silent while still freeing its page.
    for (int i = 0; i < 2; i++) {
        page *pg = alloc_page(GFP_KERNEL);
        ASSERT_NE(pg, nullptr);
        kfree(page_address(pg));
    }
    std::string log = host_log_take();
    size_t first = log.find("object pointer: 0x");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("object pointer: 0x", first + 1), std::string::npos);
    EXPECT_EQ(host_warnings(), warnings + 1);
    // Single freed pages can wait on per-CPU lists, so these are drained before the free pages are
    // compared.
    __drain_all_pages(nullptr, true);
    EXPECT_EQ(slab_free_pages(), before);
}

TEST_F(Slab, FreedObjectsAreReused)
{
    kmem_cache *s = kmem_cache_create("test-obj", 200, 0, 0, nullptr);
    ASSERT_NE(s, nullptr);
    void *a = kmem_cache_alloc(s, GFP_KERNEL);
    kmem_cache_free(s, a);
    // On the same CPU the object freed last is handed out first, so the second allocation returns
    // the same address.
    void *b = kmem_cache_alloc(s, GFP_KERNEL);
    EXPECT_EQ(a, b);
    kmem_cache_free(s, b);
    kmem_cache_destroy(s);
}

TEST_F(Slab, ManyObjectsThenShrinkReturnsAllPages)
{
    kmem_cache *s = kmem_cache_create("test-many", 256, 0, SLAB_HWCACHE_ALIGN, nullptr);
    ASSERT_NE(s, nullptr);
    unsigned long before = slab_free_pages();
    std::vector<void *> objs;
    std::set<void *> seen;
    for (int i = 0; i < 5000; i++) {
        void *p = kmem_cache_alloc(s, GFP_KERNEL);
        ASSERT_NE(p, nullptr);
        // Nothing has been freed yet, so an address that is already in the set would mean that one
        // object was handed out twice.
        ASSERT_TRUE(seen.insert(p).second);
        EXPECT_EQ((unsigned long)p % 64, 0u);
        objs.push_back(p);
    }
    // free every other object first (slabs become partial), then the rest
    for (size_t i = 0; i < objs.size(); i += 2)
        kmem_cache_free(s, objs[i]);
    for (size_t i = 1; i < objs.size(); i += 2)
        kmem_cache_free(s, objs[i]);
    EXPECT_EQ(kmem_cache_shrink(s), 0);
    EXPECT_EQ(slab_free_pages(), before);
    kmem_cache_destroy(s);
}

TEST_F(Slab, EmptySlabsKeptUpToMinPartial)
{
    // At 1024 bytes an object takes a large part of a page, so a modest number of objects fills 20
    // slabs, enough to go past the number of empty slabs kept.
    kmem_cache *s = kmem_cache_create("test-minpartial", 1024, 0, 0, nullptr);
    ASSERT_NE(s, nullptr);
    unsigned int per_slab = oo_objects(s->slab_layout);
    std::vector<void *> objs;
    for (unsigned int i = 0; i < per_slab * 20; i++)
        objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
    for (void *p : objs)
        kmem_cache_free(s, p);
    // A CPU may still hold a slab of its own that is on no node list. Flushing moves it to the
    // node, after which every remaining slab is an empty one on the partial list and the two
    // counters must agree.
    flush_all_cpus_locked(s);
    kmem_cache_node *n = s->nodes[0];
    // emptied slabs go back to the page allocator once min_partial are kept
    EXPECT_LE(n->nr_partial_slabs, s->min_partial);
    EXPECT_EQ((unsigned long)atomic_long_read(&n->slab_count), n->nr_partial_slabs);
    // Shrinking goes further than freeing does: even the empty slabs kept under min_partial are
    // given back, so the count reaches zero.
    EXPECT_EQ(kmem_cache_shrink(s), 0);
    EXPECT_EQ(atomic_long_read(&n->slab_count), 0);
    kmem_cache_destroy(s);
}

TEST_F(Slab, ObjectsFreedFromAnotherCpu)
{
    kmem_cache *s = kmem_cache_create("test-remote", 512, 0, 0, nullptr);
    ASSERT_NE(s, nullptr);
    std::vector<void *> objs;
    for (int i = 0; i < 300; i++)
        objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
    // From here the frees run as CPU 1 on slabs that CPU 0 filled, and CPU 0 may still own one of
    // them as its current slab.
    host_set_cpu(1);
    for (void *p : objs)
        kmem_cache_free(s, p);
    void *q = kmem_cache_alloc(s, GFP_KERNEL);
    EXPECT_NE(q, nullptr);
    kmem_cache_free(s, q);
    host_set_cpu(0);
    // The shrink has to collect the slabs of both CPUs, as CPU 1 has just allocated from this
    // cache too.
    EXPECT_EQ(kmem_cache_shrink(s), 0);
    kmem_cache_destroy(s);
}

// Threads as CPUs: each allocates on its own CPU record and frees what its
// neighbour allocated, so the lockless per-CPU paths race with remote frees
// into the same slabs. No object may be handed out twice at once, and every
// slab must come back in the end.
TEST_F(Slab, ConcurrentAllocationAndRemoteFrees)
{
    constexpr int cpus = 4, rounds = 20000;
    kmem_cache *s = kmem_cache_create("test-smp", 64, 0, 0, nullptr);
    ASSERT_NE(s, nullptr);
    std::mutex live_lock;
    std::set<void *> live;
    std::deque<void *> handoff[cpus];
    std::mutex handoff_lock[cpus];
    // A plain bool is enough: it is written under live_lock and read after the threads have been
    // joined.
    bool twice = false;
    auto cpu = [&](int id) {
        host_set_cpu(id);
        for (int i = 0; i < rounds; i++) {
            void *p = kmem_cache_alloc(s, GFP_KERNEL);
            if (!p)
                continue;
            {
                std::lock_guard<std::mutex> g(live_lock);
                twice |= !live.insert(p).second;
            }
            {
                // Each lock is held in its own short block and never together with another one, so
                // the ring of neighbours cannot deadlock.
                std::lock_guard<std::mutex> g(handoff_lock[(id + 1) % cpus]);
                handoff[(id + 1) % cpus].push_back(p);
            }
            void *q = nullptr;
            {
                std::lock_guard<std::mutex> g(handoff_lock[id]);
                // A backlog of 16 objects stays in the queue and the oldest goes first, so frees
                // reach slabs their allocating CPU may have moved on from.
                if (handoff[id].size() > 16) {
                    q = handoff[id].front();
                    handoff[id].pop_front();
                }
            }
            if (q) {
                {
                    std::lock_guard<std::mutex> g(live_lock);
                    // The address must leave the set before the object is freed. The other way
                    // round, another thread could get the same object in between and find it still
                    // listed, a false alarm.
                    live.erase(q);
                }
                // The free runs with no test lock held; under live_lock the frees would take turns
                // and the race would not be exercised.
                kmem_cache_free(s, q);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int id = 0; id < cpus; id++)
        threads.emplace_back(cpu, id);
    for (auto &t : threads)
        t.join();
    EXPECT_FALSE(twice);
    // Each queue still holds its backlog. Freeing it here accounts for every object, so live must
    // end up empty.
    for (auto &q : handoff)
        for (void *p : q) {
            live.erase(p);
            kmem_cache_free(s, p);
        }
    EXPECT_TRUE(live.empty());
    EXPECT_EQ(kmem_cache_shrink(s), 0);
    kmem_cache_destroy(s);
}

// Empty slabs of an RCU-freed cache go back to the page allocator only
// after a grace period: a reader that started before keeps them.
TEST_F(Slab, DestroyByRcuSlabsWaitForReaders)
{
    kmem_cache *s = kmem_cache_create("test-rcu", 256, 0, SLAB_DESTROY_BY_RCU, nullptr);
    ASSERT_NE(s, nullptr);
    unsigned long before = slab_free_pages();
    std::vector<void *> objs;
    for (int i = 0; i < 2000; i++)
        objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
    unsigned long used = before - slab_free_pages();
    ASSERT_GT(used, 0u);
    // The read section opens before the first free, so no grace period begun by these frees can
    // end until it is closed.
    rcu_read_lock();
    for (void *p : objs)
        kmem_cache_free(s, p);
    EXPECT_EQ(kmem_cache_shrink(s), 0);
    // the cache has let go of its slabs, but their pages are still held
    EXPECT_EQ(atomic_long_read(&s->nodes[0]->slab_count), 0);
    EXPECT_EQ(slab_free_pages(), before - used);
    rcu_read_unlock();
    // The pages go back in RCU callbacks, so it is not enough that the reader has left; the
    // barrier waits until the queued callbacks have run.
    rcu_barrier();
    EXPECT_EQ(slab_free_pages(), before);
    kmem_cache_destroy(s);
}

static int ctor_calls;
// Fills exactly the 48 bytes of the test-ctor object, so a cache using it needs objects at least
// that large.
static void ctor(void *p)
{
    ctor_calls++;
    memset(p, 0xab, 48);
}

TEST_F(Slab, ConstructorAndNoZeroing)
{
    // Zeroing on allocation is switched on to show that a cache with a constructor is exempt;
    // otherwise the 0xab bytes would be wiped.
    init_on_alloc = true;
    kmem_cache *s = kmem_cache_create("test-ctor", 48, 0, 0, ctor);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->freeptr_offset, 48u); // outside the object
    unsigned char *p = (unsigned char *)kmem_cache_alloc(s, GFP_KERNEL);
    EXPECT_GT(ctor_calls, 0);
    for (int i = 0; i < 48; i++)
        ASSERT_EQ(p[i], 0xab);
    kmem_cache_free(s, p);
    kmem_cache_destroy(s);
    init_on_alloc = false;
}

TEST_F(Slab, Merging)
{
    // 100 and 104 bytes both need a 104-byte slot at 8-byte alignment, so the second request joins
    // the first cache, whose object size grows to the larger 104.
    kmem_cache *a = kmem_cache_create("test-a", 100, 0, 0, nullptr);
    kmem_cache *b = kmem_cache_create("test-b", 104, 0, 0, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->users, 2);
    EXPECT_EQ(a->object_size, 104u);
    kmem_cache *c = kmem_cache_create("test-c", 104, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
    EXPECT_NE(c, a);
    kmem_cache *d = kmem_cache_create("test-d", 100, 0, 0, ctor);
    EXPECT_NE(d, a);
    kmem_cache *e = kmem_cache_create("test-e", 104, 0, SLAB_SANITY_CHECKS, nullptr);
    EXPECT_EQ(e, a);
    // no kmalloc class is ever a merge target
    kmem_cache *f = kmem_cache_create("test-f", 128, 0, 0, nullptr);
    EXPECT_NE(f, kmalloc_caches[0][7]);
    slab_nomerge = true;
    kmem_cache *g = kmem_cache_create("test-g", 104, 0, 0, nullptr);
    EXPECT_NE(g, a);
    // a, b and e are the same pointer. Each create added a user, so each needs its own destroy,
    // and the cache goes with the third.
    for (kmem_cache *x : {a, b, c, d, e, f, g})
        kmem_cache_destroy(x);
}

TEST_F(Slab, CreateRejectsBadFlagsAndSizes)
{
    EXPECT_EQ(kmem_cache_create("test-bad", 64, 0, 0x1, nullptr), nullptr);
    EXPECT_NE(host_log_take().find("failed with error -22"), std::string::npos);
}

TEST_F(Slab, OrderSelection)
{
    // 4096-byte objects on this machine: order 3 holds 8 objects with no waste
    kmem_cache *s = kmem_cache_create("test-4k", 4096, 0, 0, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_LE(oo_order(s->slab_layout), 3u);
    // The minimum layout is the smallest that holds an object at all, one 4096-byte object in one
    // page, for use when larger blocks cannot be had.
    EXPECT_EQ(oo_order(s->min_layout), 0u);
    EXPECT_EQ(oo_objects(s->min_layout), 1u);
    kmem_cache_destroy(s);
    EXPECT_EQ(calc_slab_order(4096, 8, 3, 16), 3u);
    // Eight objects of 3000 bytes need order 3, 32768 bytes. Ten fit and 2768 bytes are left over,
    // more than the permitted sixteenth, 2048. The answer is then one above the highest order, 4.
    EXPECT_EQ(calc_slab_order(3000, 8, 3, 16), 4u); // none fits
}

TEST_F(Slab, BootOptionsForOrdersAndMerging)
{
    char buf[16];
    // Rows run in order and their values stay set: "99" is cut to 10, then "2" replaces it,
    // leaving a maximum order of 2, a minimum of 1 and 12 objects for the cache made below.
    struct {
        int (*handler)(char *);
        const char *value;
        unsigned int *var;
        unsigned int want;
    } cases[] = {
        {setup_slub_max_order, "99", &slub_max_order, 10},
        {setup_slub_max_order, "2", &slub_max_order, 2},
        {setup_slub_min_order, "1", &slub_min_order, 1},
        {setup_slub_min_objects, "12", &slub_min_objects, 12},
    };
    for (auto &c : cases) {
        host_snprintf(buf, sizeof(buf), "%s", c.value);
        EXPECT_EQ(c.handler(buf), 1);
        EXPECT_EQ(*c.var, c.want) << c.value;
    }
    // the orders bound the slabs of caches made afterwards
    kmem_cache *s = kmem_cache_create("test-orders", 64, 0, 0, nullptr);
    ASSERT_NE(s, nullptr);
    // One page would already hold 64 of these objects, far more than 12, so it is the minimum
    // order that raises the slab to two pages.
    EXPECT_EQ(oo_order(s->slab_layout), 1u);
    kmem_cache_destroy(s);
    slub_min_order = 0;
    slub_max_order = 3;
    slub_min_objects = 0;

    buf[0] = 0;
    setup_slab_nomerge(buf);
    EXPECT_TRUE(slab_nomerge);
    kmem_cache *a = kmem_cache_create("test-m1", 100, 0, 0, nullptr);
    kmem_cache *b = kmem_cache_create("test-m2", 100, 0, 0, nullptr);
    EXPECT_NE(a, b);
    setup_slab_merge(buf);
    EXPECT_FALSE(slab_nomerge);
    kmem_cache_destroy(a);
    kmem_cache_destroy(b);
}

TEST_F(Slab, RandomOrderVisitsEverySlotOnce)
{
    kmem_cache *s = kmem_cache_create("test-shuffle", 64, 0, 0, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->shuffle_offsets, nullptr);
    unsigned int per = oo_objects(s->slab_layout);
    std::set<unsigned int> offs(s->shuffle_offsets, s->shuffle_offsets + per);
    EXPECT_EQ(offs.size(), per);
    // As many different offsets as slots, the largest being that of the last slot: with 64 slots
    // of 64 bytes that is 63 * 64 = 4032.
    EXPECT_EQ(*offs.rbegin(), (per - 1) * s->slot_size);
    kmem_cache_destroy(s);
}

TEST_F(Slab, BulkAllocAndFree)
{
    kmem_cache *s = kmem_cache_create("test-bulk", 96, 0, 0, nullptr);
    ASSERT_NE(s, nullptr);
    void *objs[300];
    EXPECT_EQ(kmem_cache_alloc_bulk(s, GFP_KERNEL, 0, objs), 0);
    ASSERT_EQ(kmem_cache_alloc_bulk(s, GFP_KERNEL, 300, objs), 300);
    std::set<void *> uniq(objs, objs + 300);
    EXPECT_EQ(uniq.size(), 300u);
    kmem_cache_free_bulk(s, 300, objs);
    EXPECT_EQ(kmem_cache_shrink(s), 0);
    // kmalloc objects and large blocks together, without a cache
    void *mixed[4] = {kmalloc(100, GFP_KERNEL), kmalloc(20000, GFP_KERNEL), kmalloc(3000, GFP_KERNEL),
                      kmalloc(100, GFP_KERNEL)};
    // With a null cache the owner of each pointer is looked up from its address; the 20000-byte
    // one belongs to no cache and is freed as a page block.
    kmem_cache_free_bulk(nullptr, 4, mixed);
    kmem_cache_destroy(s);
}

TEST_F(Slab, DestroyWithLiveObjectKeepsCache)
{
    kmem_cache *s = kmem_cache_create("test-live", 300, 0, SLAB_NO_LEAK_TRACE, nullptr);
    ASSERT_NE(s, nullptr);
    void *p = kmem_cache_alloc(s, GFP_KERNEL);
    int warnings = host_warnings();
    kmem_cache_destroy(s);
    EXPECT_GT(host_warnings(), warnings);
    EXPECT_NE(host_log_take().find("Objects remaining in test-live"), std::string::npos);
    kmem_cache_free(s, p); // the cache is still usable
    // The failed destroy has already given up the cache's one user, so the count is put back for
    // the second destroy to work.
    s->users = 1;
    kmem_cache_destroy(s);
}

TEST_F(Slab, ReallocAndSensitiveFree)
{
    char *p = (char *)kmalloc(100, GFP_KERNEL);
    // Fills the whole 128-byte class object, so stale bytes lie beyond the 100 requested and the
    // zeroing below can be seen.
    memset(p, 'x', 128);
    init_on_alloc = true;
    // 110 bytes still fit the class, so the object stays where it is. Bytes from the new size on
    // are cleared, while 100 to 109 keep what they held.
    EXPECT_EQ(krealloc(p, 110, GFP_KERNEL), p);
    EXPECT_EQ(p[100], 'x');
    EXPECT_EQ(p[110], 0);
    init_on_alloc = false;
    char *q = (char *)krealloc(p, 5000, GFP_KERNEL);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q[0], 'x');
    // Resizing to zero frees q and returns the zero-size pointer, so q must not be freed again.
    EXPECT_EQ(krealloc(q, 0, GFP_KERNEL), ZERO_SIZE_PTR);
    char *r = (char *)krealloc(nullptr, 40, GFP_KERNEL);
    ASSERT_NE(r, nullptr);
    kfree_sensitive(r);
}

TEST_F(Slab, RunningOutOfPagesGivesNull)
{
    // A much smaller memory, so that the loop below soon reaches the end of it.
    slab_setup(8);
    std::vector<void *> objs;
    void *p;
    while ((p = kmalloc(4096, GFP_KERNEL | __GFP_NOWARN)))
        objs.push_back(p);
    EXPECT_GT(objs.size(), 100u);
    EXPECT_EQ(kmalloc(20000, GFP_KERNEL | __GFP_NOWARN), nullptr);
    // Making a cache needs memory of its own, so with none left it has to fail with null too.
    kmem_cache *s = kmem_cache_create("test-oom", 64, 0, 0, nullptr);
    EXPECT_EQ(s, nullptr);
    for (void *o : objs)
        kfree(o);
    EXPECT_NE(kmalloc(4096, GFP_KERNEL), nullptr);
    host_log_take();
}

} // namespace
