// Buddy free lists: allocation of every order, freeing and merging back,
// fallback between migrate types, and failure reported cleanly.
#include "pagealloc_fixture.h"
#include <gtest/gtest.h>
#include <host/support.h>
#include <thread>
#include <ovrel/panic.h>
#include <vector>

namespace {

// Runs the buddy allocator on a simulated one-node machine of 64 MB, which SetUp builds anew for
// each test and TearDown drops. The tests take pages through the allocation calls, or push blocks
// straight onto the free lists under the zone lock, and compare the result with the starting state
// of 16384 free frames in 16 order-10 blocks. Freed pages may rest on per-CPU lists, where they
// neither merge nor count as free in the zone, so a drain comes before most checks of the free
// lists. Blocks that a test removes by hand need a matching change of the free counter.
struct Buddy : ::testing::Test {
    void SetUp() override { pa_setup(pa_one_node(64)); }
    void TearDown() override { pa_teardown(); }
    zone *normal() { return pa_zone(0, ZONE_NORMAL); }
    // Hands the pages on the per-CPU lists back to the buddy lists, where they can merge. The null
    // argument means no particular zone is singled out.
    void drain() { __drain_all_pages(nullptr, true); }
};

TEST_F(Buddy, BootLayout)
{
    zone *z = normal();
    // 64 MB = 16384 frames, all handed over as order-10 blocks
    EXPECT_EQ(z->spanned_pages, 16384UL);
    EXPECT_EQ(z->present_pages, 16384UL);
    EXPECT_EQ(zone_managed_pages(z), 16384UL);
    EXPECT_EQ(pa_nr_free(z, MAX_ORDER), 16UL);
    EXPECT_EQ(pa_free_pages(z), 16384UL);
    EXPECT_EQ(totalram_pages(), 16384UL);
    // With 16 * 1024 = 16384 frames in order-10 blocks, any smaller block here would mean that the
    // hand-over left a range split.
    for (unsigned o = 0; o < MAX_ORDER; o++)
        EXPECT_EQ(pa_nr_free(z, o), 0UL) << o;
    // every pageblock starts Movable
    EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(0x40000)), MIGRATE_MOVABLE);
}

// Holds three blocks of each order at once, then frees them all and expects the exact starting
// layout. A lost page, a missed merge or a block filed under a wrong order would show in the last
// four checks.
TEST_F(Buddy, EveryOrderAllocatesAlignedAndMergesBack)
{
    zone *z = normal();
    unsigned long free_before = pa_free_pages(z);
    std::vector<std::pair<page *, unsigned>> got;
    // Orders 0 to 10 add up to 2047 pages, so three rounds hold 6141 of the 16384 frames and no
    // request should run short.
    for (unsigned order = 0; order <= MAX_ORDER; order++) {
        for (int i = 0; i < 3; i++) {
            page *p = alloc_pages(GFP_KERNEL, order);
            ASSERT_NE(p, nullptr) << order;
            // A block of order n starts at a multiple of 2^n frames: for order 3 the mask is 7, so
            // the low three bits of the frame number must be 0.
            EXPECT_EQ(page_to_pfn(p) & ((1UL << order) - 1), 0UL) << "order " << order;
            EXPECT_EQ(page_ref_count(p), 1);
            // The buddy mark belongs to blocks on a free list; one left set on a block in use
            // could let a neighbour merge with it.
            EXPECT_FALSE(PageBuddy(p));
            memset(page_address(p), 0x5a, PAGE_SIZE << order); // the memory is usable
            got.push_back({p, order});
        }
    }
    for (auto &[p, order] : got)
        __free_pages(p, order);
    drain();
    EXPECT_EQ(pa_free_pages(z), free_before);
    // Pages still on per-CPU lists are missing from the zone's free count, so this must be 0 for
    // the comparison above to mean anything.
    EXPECT_EQ(pa_pcp_pages(z), 0UL);
    EXPECT_EQ(pa_nr_free(z, MAX_ORDER), 16UL);
    for (unsigned o = 0; o < MAX_ORDER; o++)
        EXPECT_EQ(pa_nr_free(z, o), 0UL) << o;
}

// Frees one order-10 block as two order-9 halves, the upper one first. The second free finds its
// buddy already free and joins it, so the order-9 count is unchanged and all 16 large blocks are
// back.
TEST_F(Buddy, HalvesOfOrder10MergeBack)
{
    zone *z = normal();
    page *p = alloc_pages(GFP_KERNEL, MAX_ORDER);
    ASSERT_NE(p, nullptr);
    // Read while the block is out, so that the later comparison sees only what the two halves add.
    unsigned long nr9 = pa_nr_free(z, 9);
    // Splitting gives each of the 1024 pages its own reference. The loop below then leaves one on
    // pages 0 and 512 only, the first pages of the halves, because a freed block must carry no
    // references on its other pages.
    split_page(p, MAX_ORDER);
    // free as two order-9 halves of one migrate type
    for (unsigned long i = 0; i < MAX_ORDER_NR_PAGES; i++)
        set_page_count(p + i, i % 512 == 0 ? 1 : 0);
    __free_pages(p + 512, 9);
    __free_pages(p, 9);
    drain();
    EXPECT_EQ(pa_nr_free(z, 9), nr9);
    EXPECT_EQ(pa_nr_free(z, MAX_ORDER), 16UL);
}

// A pageblock is 512 pages, so a merge from order 9 to order 10 joins two pageblocks that may
// differ in type. Each case gives the halves their types, frees both by hand and looks at the
// order recorded on the first page.
TEST_F(Buddy, PageblockTypesLimitMergingAtOrder9)
{
    zone *z = normal();
    page *p = alloc_pages(GFP_KERNEL, MAX_ORDER);
    ASSERT_NE(p, nullptr);
    struct Case {
        int first, second;
        bool merges;
    } cases[] = {
        {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE, true}, // both per-CPU types
        {MIGRATE_UNMOVABLE, MIGRATE_CMA, false},
    };
    for (auto &c : cases) {
        set_pageblock_migratetype(p, c.first);
        set_pageblock_migratetype(p + 512, c.second);
        // The direct call below skips the step that drops the last reference, so the counts are
        // set to 0 here first.
        set_page_count(p, 0);
        set_page_count(p + 512, 0);
        unsigned long flags;
        spin_lock_irqsave(&z->lock, flags);
        // The upper half goes in first; the merge decision is therefore made when the lower half
        // arrives and looks at its buddy.
        __free_one_page(p + 512, page_to_pfn(p + 512), z, 9, c.second, FPI_NONE);
        __free_one_page(p, page_to_pfn(p), z, 9, c.first, FPI_NONE);
        spin_unlock_irqrestore(&z->lock, flags);
        if (c.merges) {
            EXPECT_TRUE(PageBuddy(p));
            // The merged block is recorded on its lowest page, p, and not on the half that was
            // freed first.
            EXPECT_EQ(buddy_order(p), (unsigned)MAX_ORDER);
        } else {
            EXPECT_EQ(buddy_order(p), 9U);
            EXPECT_EQ(buddy_order(p + 512), 9U);
        }
        // take the block(s) back out for the next case
        spin_lock_irqsave(&z->lock, flags);
        // Removing a block from its list leaves the free counter alone, so the pages are
        // subtracted separately: 1024 at once for a merged block, or 512 for each half under its
        // own type, since CMA pages are counted apart as well.
        if (c.merges) {
            pa_take_free(p, z, MAX_ORDER);
            __mod_zone_freepage_state(z, -1024, MIGRATE_UNMOVABLE);
        } else {
            pa_take_free(p, z, 9);
            pa_take_free(p + 512, z, 9);
            __mod_zone_freepage_state(z, -512, c.first);
            __mod_zone_freepage_state(z, -512, c.second);
        }
        spin_unlock_irqrestore(&z->lock, flags);
    }
}

// Pages freed as isolated go onto a free list but cannot be allocated, so they must not raise the
// free count. The 16 pages freed here would show up as a difference of 16.
TEST_F(Buddy, IsolateFreesAreNotCounted)
{
    zone *z = normal();
    page *p = alloc_pages(GFP_KERNEL, 4);
    ASSERT_NE(p, nullptr);
    unsigned long before = pa_free_pages(z);
    set_page_count(p, 0);
    unsigned long flags;
    spin_lock_irqsave(&z->lock, flags);
    __free_one_page(p, page_to_pfn(p), z, 4, MIGRATE_ISOLATE, FPI_NONE);
    spin_unlock_irqrestore(&z->lock, flags);
    EXPECT_EQ(pa_free_pages(z), before);
}

// Takes single pages until an ordinary request fails, then checks that the failure is orderly and
// that everything merges back after the frees.
TEST_F(Buddy, FillUntilFailureThenFreeEverything)
{
    zone *z = normal();
    unsigned long free_before = pa_free_pages(z);
    std::vector<page *> pages;
    for (;;) {
        page *p = alloc_pages(GFP_KERNEL | __GFP_NOWARN, 0);
        if (!p)
            break;
        pages.push_back(p);
        // More pages than the 16384 frames would mean that a page was handed out twice; the bound
        // also ends a loop that would otherwise never see a null.
        ASSERT_LT(pages.size(), 20000UL);
    }
    // allocation stops at the min watermark reserve: the failure is a clean null
    EXPECT_GT(pages.size(), 15000UL);
    // The failing request must have tried the out-of-memory path before giving up.
    EXPECT_GE(pa_calls.oom_calls, 1);
    // This call returns an address and not a page, so its failure value is 0.
    EXPECT_EQ(__get_free_pages(GFP_KERNEL | __GFP_NOWARN, 3), 0UL);
    // an atomic request may still dig into the reserve
    page *atomic = alloc_pages(GFP_ATOMIC | __GFP_NOWARN, 0);
    EXPECT_NE(atomic, nullptr);
    // The check above does not stop the test, so a null must be kept out of the list that is freed
    // below.
    if (atomic)
        pages.push_back(atomic);
    for (page *p : pages)
        __free_page(p);
    drain();
    EXPECT_EQ(pa_free_pages(z), free_before);
    EXPECT_EQ(pa_nr_free(z, MAX_ORDER), 16UL);
}

// A no-fail request that may reclaim never comes back empty, not even from a
// task that is itself freeing memory: it keeps retrying until memory returns.
static std::vector<page *> *nofail_held;
// The scheduling hook is a lambda without captures, so its counter and the list of pages it gives
// back reach it through these statics.
static int nofail_rescheds;
TEST_F(Buddy, NofailFromMemallocTaskWaitsForMemory)
{
    zone *z = normal();
    unsigned long free_before = pa_free_pages(z);
    std::vector<page *> pages;
    // The refills of the first pass may leave pages on per-CPU lists. The drain returns them to
    // the zone and the second pass takes them, so that really nothing is free afterwards.
    for (int pass = 0; pass < 2; pass++) {
        // __GFP_MEMALLOC ignores the watermarks, so this loop can empty the zone; a plain
        // GFP_KERNEL loop would stop at the reserve.
        while (page *p = alloc_pages(GFP_ATOMIC | __GFP_MEMALLOC | __GFP_NOWARN, 0))
            pages.push_back(p);
        drain();
    }
    ASSERT_EQ(pa_free_pages(z), 0UL);
    // the first scheduling point comes before the first attempt; from the
    // second on, someone else gives all memory back
    nofail_held = &pages;
    nofail_rescheds = 0;
    pa_calls.on_resched = [] {
        if (++nofail_rescheds < 2)
            return;
        for (page *p : *nofail_held)
            __free_page(p);
        // The list is emptied so that later scheduling points free nothing twice, and so that the
        // clean-up loop at the end finds only pages the hook never returned.
        nofail_held->clear();
        __drain_all_pages(nullptr, true);
    };
    unsigned int flags = current->flags;
    current->flags |= PF_MEMALLOC;
    page *p = alloc_pages(GFP_KERNEL | __GFP_NOFAIL | __GFP_NOWARN, 0);
    // The task flags are shared with later code, so they are put back before any check. The hook
    // goes too, because it reaches the local vector through nofail_held.
    current->flags = flags;
    pa_calls.on_resched = nullptr;
    EXPECT_NE(p, nullptr);
    // A count of 2 shows that the request went on past its first failed attempt and did not
    // succeed by luck.
    EXPECT_GE(nofail_rescheds, 2);
    if (p)
        __free_page(p);
    for (page *q : pages)
        __free_page(q);
    drain();
    EXPECT_EQ(pa_free_pages(z), free_before);
}

TEST_F(Buddy, FailureIsReportedOncePerInterval)
{
    std::vector<page *> pages;
    // __GFP_NOWARN matters here: without it the failure that ends this loop would use up the one
    // report allowed per interval, and the next request would log nothing.
    while (page *p = alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_ORDER))
        pages.push_back(p);
    host_log_take();
    EXPECT_EQ(alloc_pages(GFP_KERNEL, MAX_ORDER), nullptr);
    std::string log = host_log_take();
    EXPECT_NE(log.find("page allocation failure: order:10"), std::string::npos) << log;
    EXPECT_NE(log.find("Normal: "), std::string::npos) << log;
    // The second failure follows at once, within the same interval, so it returns null without a
    // new report.
    EXPECT_EQ(alloc_pages(GFP_KERNEL, MAX_ORDER), nullptr);
    EXPECT_EQ(host_log_take().find("page allocation failure"), std::string::npos);
    for (page *p : pages)
        __free_pages(p, MAX_ORDER);
}

// An order past the maximum returns null at once; a warning is counted unless the caller asked for
// silence.
TEST_F(Buddy, OrderAboveMaxIsRefused)
{
    int warnings = host_warnings();
    EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_ORDER + 1), nullptr);
    EXPECT_EQ(host_warnings(), warnings);
    EXPECT_EQ(alloc_pages(GFP_KERNEL, MAX_ORDER + 1), nullptr);
    EXPECT_EQ(host_warnings(), warnings + 1);
}

TEST_F(Buddy, UnmovableRequestStealsWholeOrder10Block)
{
    zone *z = normal();
    // every block is Movable; an Unmovable order-0 request takes one whole
    page *p = alloc_pages(GFP_KERNEL, 0);
    ASSERT_NE(p, nullptr);
    // Clearing the low ten bits gives the first frame of the order-10 block around p. Both of its
    // 512-page pageblocks must have changed type, not just the one that holds p.
    unsigned long base = page_to_pfn(p) & ~(MAX_ORDER_NR_PAGES - 1);
    EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(base)), MIGRATE_UNMOVABLE);
    EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(base + 512)), MIGRATE_UNMOVABLE);
    EXPECT_EQ(pa_nr_free(z, MAX_ORDER), 15UL);
    __free_page(p);
}

TEST_F(Buddy, ZeroedAndCompoundPages)
{
    page *p = alloc_pages(GFP_KERNEL, 2);
    ASSERT_NE(p, nullptr);
    // Dirties memory and frees it, so that the zeroed page requested next may well be one that
    // held 0xff and not one that was zero from the start.
    memset(page_address(p), 0xff, 4 * PAGE_SIZE);
    __free_pages(p, 2);
    unsigned long addr = get_zeroed_page(GFP_KERNEL);
    ASSERT_NE(addr, 0UL);
    for (unsigned i = 0; i < PAGE_SIZE; i++)
        ASSERT_EQ(((unsigned char *)addr)[i], 0) << i;
    free_page(addr);

    page *c = alloc_pages(GFP_KERNEL | __GFP_COMP, 3);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(PageHead(c));
    EXPECT_EQ(compound_order(c), 3U);
    EXPECT_EQ(compound_nr(c), 8UL);
    EXPECT_EQ(compound_head(c + 5), c);
    EXPECT_EQ(c[5].mapping, TAIL_MAPPING);
    // References taken through a tail land on the head: this raises its count to 2, the put
    // through page 7 brings it back to 1, and the put on the head frees all eight pages.
    get_page(c + 3);
    put_page(c + 7); // drops the reference taken through a tail
    put_page(c);     // last reference: the whole folio goes back
    __drain_all_pages(nullptr, true);
    EXPECT_FALSE(PageHead(c));
    EXPECT_FALSE(PageTail(c + 5));
}

// Freeing an order-2 block that someone else still references keeps its first page and returns the
// other three, as there is no compound head to hold them together.
TEST_F(Buddy, PartialFreeOfNonCompoundBlock)
{
    page *p = alloc_pages(GFP_KERNEL, 2);
    ASSERT_NE(p, nullptr);
    set_page_count(p, 2); // another holder keeps the first page
    // The returned pieces are small enough to stop on per-CPU lists, so both counts are added and
    // no drain is needed.
    unsigned long before = pa_free_pages(normal()) + pa_pcp_pages(normal());
    __free_pages(p, 2);
    // pages 2-3 (order 1) and page 1 (order 0) came back
    EXPECT_EQ(pa_free_pages(normal()) + pa_pcp_pages(normal()), before + 3);
    __free_pages(p, 0);
}

// One page with a stray mapping is enough to keep its whole order-4 block out of the free lists:
// the fault is logged, the kernel is tainted and the 16 pages are given up.
TEST_F(Buddy, BadPageIsReportedAndLeaked)
{
    zone *z = normal();
    page *p = alloc_pages(GFP_KERNEL, 4);
    ASSERT_NE(p, nullptr);
    unsigned long before = pa_free_pages(z);
    host_log_take();
    p[3].mapping = (address_space *)0x1000;
    __free_pages(p, 4);
    std::string log = host_log_take();
    EXPECT_NE(log.find("BUG: Bad page state in process"), std::string::npos) << log;
    EXPECT_NE(log.find("non-NULL mapping"), std::string::npos) << log;
    EXPECT_EQ(pa_free_pages(z), before); // leaked
    EXPECT_TRUE(test_taint(TAINT_BAD_PAGE));

    // Each entry spoils a blank page record and names the reason expected. The second sets both a
    // cgroup charge and a forbidden flag, and so pins that the charge is the one reported.
    struct {
        void (*spoil)(page *);
        const char *reason;
    } cases[] = {
        {[](page *q) { set_page_count(q, 1); }, "nonzero _refcount"},
        {[](page *q) { q->memcg_data = 1; q->flags |= 1UL << PG_lru; }, "page still charged to cgroup"},
        {[](page *q) { q->flags |= 1UL << PG_lru; }, "PAGE_FLAGS_CHECK_AT_FREE flag(s) set"},
        {[](page *q) { atomic_set(&q->_mapcount, 0); }, "nonzero mapcount"},
    };
    for (auto &c : cases) {
        page q = {};
        // A mapcount of -1 means unmapped. Left at 0, as the zeroed record has it, each case would
        // also carry the fault of the last one.
        atomic_set(&q._mapcount, -1);
        c.spoil(&q);
        EXPECT_STREQ(page_bad_reason(&q, PAGE_FLAGS_CHECK_AT_FREE), c.reason);
    }
}

// A small Movable request that finds only Reclaimable memory may borrow a block, but may not take
// over the pageblock around it.
TEST_F(Buddy, MovableFallbackTakesSmallestNonStealableBlock)
{
    zone *z = normal();
    // turn everything Reclaimable, then free one order-10 and one order-2 block
    std::vector<page *> blocks;
    while (page *p = alloc_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_RECLAIMABLE, MAX_ORDER))
        blocks.push_back(p);
    ASSERT_GE(blocks.size(), 2UL);
    page *small = blocks.back();
    blocks.pop_back();
    // Pages 0 to 3 stay in use. The other 1020 merge into one block of each order from 2 (pages 4
    // to 7) to 9 (pages 512 to 1023), which puts exactly the block wanted on the order-2 list.
    split_page(small, MAX_ORDER);
    for (unsigned long i = 4; i < MAX_ORDER_NR_PAGES; i++)
        __free_page(small + i);
    __drain_all_pages(nullptr, true);
    unsigned long flags;
    spin_lock_irqsave(&z->lock, flags);
    bool can_steal;
    int mt = find_suitable_fallback(&z->free_area[2], 2, MIGRATE_MOVABLE, false, &can_steal);
    spin_unlock_irqrestore(&z->lock, flags);
    EXPECT_EQ(mt, MIGRATE_RECLAIMABLE);
    EXPECT_FALSE(can_steal);
    for (unsigned i = 0; i < 4; i++)
        __free_page(small + i);
    for (page *p : blocks)
        __free_pages(p, MAX_ORDER);
}

// Pages in use count as movable by their folio: every page of a folio on an
// LRU list counts, tails included, as does a movable non-LRU page.
TEST_F(Buddy, MovablePagesInUseCountedByFolio)
{
    zone *z = normal();
    page *folio = alloc_pages(GFP_HIGHUSER_MOVABLE | __GFP_COMP, 2);
    page *single = alloc_pages(GFP_HIGHUSER_MOVABLE, 0);
    ASSERT_NE(folio, nullptr);
    ASSERT_NE(single, nullptr);
    unsigned long block = page_to_pfn(folio) & ~(pageblock_nr_pages - 1);
    ASSERT_EQ(page_to_pfn(single) & ~(pageblock_nr_pages - 1), block);
    // The flag is set on the head alone, so the three tails count only if the scan looks up their
    // folio. Four folio pages and the single page make 5.
    SetPageLRU(folio);
    single->mapping = (address_space *)(0x1000UL | PAGE_MAPPING_MOVABLE);
    unsigned long flags;
    int movable = -1;
    spin_lock_irqsave(&z->lock, flags);
    move_freepages_block(z, pfn_to_page(block), MIGRATE_MOVABLE, &movable);
    spin_unlock_irqrestore(&z->lock, flags);
    EXPECT_EQ(movable, 5);
    // Both marks must go before the frees: a set LRU flag or a leftover mapping would be reported
    // as a bad page and the memory would be lost.
    ClearPageLRU(folio);
    single->mapping = nullptr;
    __free_pages(folio, 2);
    __free_page(single);
}

TEST_F(Buddy, BulkAllocation)
{
    page *array[16] = {};
    array[0] = alloc_page(GFP_KERNEL);
    // Slot 0 is already filled, so 15 pages are allocated, yet the result is 16: it counts the
    // filled slots and not the new pages.
    EXPECT_EQ(__alloc_pages_bulk(GFP_KERNEL, 0, nullptr, 16, nullptr, array), 16UL);
    for (page *p : array)
        ASSERT_NE(p, nullptr);
    // all slots filled: nothing allocated
    EXPECT_EQ(__alloc_pages_bulk(GFP_KERNEL, 0, nullptr, 16, nullptr, array), 16UL);
    for (page *p : array)
        __free_page(p);
    LIST_HEAD(list);
    EXPECT_EQ(__alloc_pages_bulk(GFP_KERNEL, 0, nullptr, 8, &list, nullptr), 8UL);
    free_unref_page_list(&list);
}

// Four threads, each posing as its own CPU, allocate and free mixed orders. Failed requests are
// tolerated; what counts is that no page is lost and all blocks merge again at the end.
TEST_F(Buddy, ConcurrentCpus)
{
    zone *z = normal();
    unsigned long free_before = pa_free_pages(z);
    std::vector<std::thread> threads;
    for (int cpu = 0; cpu < 4; cpu++) {
        threads.emplace_back([cpu] {
            host_set_cpu(cpu);
            std::vector<std::pair<page *, unsigned>> held;
            for (int round = 0; round < 2000; round++) {
                // Gives orders 0 to 3 in turn, with some of the 3s raised to 9. On CPU 0, round 1
                // gives 7 % 4 = 3 and stays 3, while round 9 gives 63 % 4 = 3 and becomes 9.
                unsigned order = (unsigned)(round * 7 + cpu) % 4;
                if (order == 3)
                    order = (round % 3 == 0) ? 9 : 3;
                page *p = alloc_pages(GFP_KERNEL | __GFP_NOWARN, order);
                if (p)
                    held.push_back({p, order});
                // Frees the oldest block once more than 20 are held, or when a request failed, so
                // a thread gives memory back instead of sitting on it.
                if (held.size() > 20 || (!p && !held.empty())) {
                    __free_pages(held.front().first, held.front().second);
                    held.erase(held.begin());
                }
            }
            for (auto &[p, o] : held)
                __free_pages(p, o);
        });
    }
    for (auto &t : threads)
        t.join();
    drain();
    // Each CPU keeps a part of the counters to itself. These must be folded into the zone total
    // before it can be compared exactly.
    for (int cpu = 0; cpu < 8; cpu++)
        cpu_vm_stats_fold(cpu);
    EXPECT_EQ(zone_page_state(z, NR_FREE_PAGES), free_before);
    EXPECT_EQ(pa_nr_free(z, MAX_ORDER), 16UL);
}

} // namespace
