// Per-CPU page lists, watermarks, reserves, zone lists and the statistics
// counters, with the figures the edge cases pin.
#include "pagealloc_fixture.h"
#include <gtest/gtest.h>
#include <host/support.h>
#include <ovrel/preempt.h>
#include <vector>

namespace {

// Checks the figures the page allocator derives from the size of its zones, such as batches,
// watermarks, reserves and counter thresholds, along with the rules that turn request flags into
// zones and access rights. The layouts differ, so each test of this fixture first builds its
// machine with pa_setup and only the teardown is shared; the plain tests work on records and flags
// made in place. Some tests overwrite global settings, the managed page count or the task state,
// and put them back in an order that matters. Pages on per-CPU lists are missing from the zone's
// free count, so they are drained before exact comparisons.
struct Alloc : ::testing::Test {
    void TearDown() override { pa_teardown(); }
};

// A zone record with only the fields the computations read.
struct FakeZone {
    pglist_data pgdat{};
    // The zone points back to the node record inside this same object, so a copy would still refer
    // to the original. Use it in place.
    FakeZone(unsigned long managed)
    {
        zone *z = &pgdat.node_zones[ZONE_NORMAL];
        z->zone_pgdat = &pgdat;
        atomic_long_set(&z->managed_pages, (long)managed);
    }
    zone *z() { return &pgdat.node_zones[ZONE_NORMAL]; }
};

// The figures fit this rule: take a quarter of managed / 1024, at most 64 and at least 1, add half
// of it, round down to a power of two and subtract 1. For 12288 pages that is 12 / 4 = 3, 3 + 1 =
// 4, and 4 - 1 = 3. The pairs 8191 / 8192 and 12287 / 12288 sit on either side of a step.
TEST(PcpSizing, BatchSizes)
{
    struct {
        unsigned long managed;
        int batch;
    } cases[] = {{1000000, 63}, {3000, 0}, {8191, 0}, {8192, 1}, {12287, 1}, {12288, 3}, {176128, 63}};
    for (auto &c : cases) {
        FakeZone f(c.managed);
        EXPECT_EQ(zone_batchsize(f.z()), c.batch) << c.managed;
    }
}

TEST_F(Alloc, PcpHighFollowsLowWatermarkAndFraction)
{
    pa_setup(pa_one_node(64));
    zone *z = pa_zone(0, ZONE_NORMAL);
    // 16384 managed pages: batch 3; 8 host CPUs share the low watermark
    EXPECT_EQ(z->pcp_batch, 3);
    // The share of the low watermark has a floor of four batches, 4 * 3 = 12, so that a small zone
    // can still hold a few refills.
    EXPECT_EQ(z->pcp_high, (int)max(low_wmark_pages(z) / 8, 12UL));
    EXPECT_EQ(this_cpu_ptr(z->pagesets)->high, z->pcp_high);
    // A refused fraction must leave the old setting in place, which the next line checks.
    EXPECT_EQ(percpu_pagelist_high_fraction_set(5), -EINVAL);
    EXPECT_EQ(percpu_pagelist_high_fraction, 0);
    EXPECT_EQ(percpu_pagelist_high_fraction_set(8), 0);
    // With a fraction set, the limit comes from the zone size and not the watermark: 16384 / 8 =
    // 2048 pages, shared by 8 CPUs, gives 256 each.
    EXPECT_EQ(z->pcp_high, (int)(16384 / 8 / 8));
    // Zero is accepted as the way back to the limit based on the watermark.
    EXPECT_EQ(percpu_pagelist_high_fraction_set(0), 0);
}

// Follows the fill of one CPU's lists through a refill, a free, a free that empties them and a
// spell with the lists disabled.
TEST_F(Alloc, PcpListsServeAndReturnInBatches)
{
    pa_setup(pa_one_node(64));
    zone *z = pa_zone(0, ZONE_NORMAL);
    pcp_set *pcp = this_cpu_ptr(z->pagesets);
    page *p = alloc_page(GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    // the refill took a batch; one page went out
    EXPECT_EQ(pcp->count, pcp->batch - 1);
    __free_page(p);
    EXPECT_EQ(pcp->count, pcp->batch);
    // a free of order 2 while a run of frees is going returns the whole record
    page *q = alloc_pages(GFP_KERNEL, 2);
    ASSERT_NE(q, nullptr);
    __free_page(alloc_page(GFP_KERNEL)); // frees raise free_factor only past high
    // Set by hand to look like a run of frees; the order-2 free that follows then empties the
    // lists instead of adding to them.
    pcp->free_factor = 1;
    __free_pages(q, 2);
    EXPECT_EQ(pcp->count, 0);
    // lists disabled: each order-0 free returns exactly one page
    zone_pcp_disable(z);
    // Read after the lists are disabled, since disabling them may itself return pages to the zone.
    unsigned long before = pa_free_pages(z);
    page *r = alloc_page(GFP_KERNEL);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(pcp->count, 0);
    __free_page(r);
    EXPECT_EQ(pcp->count, 0);
    EXPECT_EQ(pa_free_pages(z), before);
    zone_pcp_enable(z);
    EXPECT_EQ(pcp->high, z->pcp_high);
}

// Counts the entries of a circular list without its head; an empty list points to itself and gives
// 0. Entries are blocks, not pages.
static size_t pcp_list_len(list_head *l)
{
    size_t n = 0;
    for (list_head *e = l->next; e != l; e = e->next)
        n++;
    return n;
}

// A bulk return starts with the list it is given, not the one after it.
TEST_F(Alloc, PcpBulkReturnStartsWithTheGivenList)
{
    pa_setup(pa_one_node(64));
    zone *z = pa_zone(0, ZONE_NORMAL);
    pcp_set *pcp = this_cpu_ptr(z->pagesets);
    page *p0 = alloc_page(GFP_KERNEL);
    page *p1 = alloc_pages(GFP_KERNEL, 1);
    ASSERT_NE(p0, nullptr);
    ASSERT_NE(p1, nullptr);
    // The lists are laid out by order first and by migrate type within an order, so index 1 *
    // MIGRATE_PCPTYPES is the first type of order 1.
    list_head *order0 = &pcp->lists[0], *order1 = &pcp->lists[1 * MIGRATE_PCPTYPES];
    ASSERT_FALSE(list_empty(order0));
    ASSERT_FALSE(list_empty(order1));
    size_t order0_len = pcp_list_len(order0);
    spin_lock(&pcp->lock);
    // Two pages make one order-1 block, which is all this list holds here. A return that starts at
    // the given list is done after that block; one that starts elsewhere would shorten another
    // list and leave this one filled. The per-CPU lock is held around the call.
    free_pcppages_bulk(z, 2, pcp, 1 * MIGRATE_PCPTYPES);
    spin_unlock(&pcp->lock);
    EXPECT_TRUE(list_empty(order1));
    EXPECT_EQ(pcp_list_len(order0), order0_len);
    __free_page(p0);
    __free_pages(p1, 1);
}

TEST_F(Alloc, BootPagesetsPassFreesStraightThrough)
{
    pa_layout l = pa_one_node(64);
    // Leaves the zone on its boot-time per-CPU records, which keep nothing: the freed page goes on
    // to the buddy lists at once, so the free count matches without a drain.
    l.own_pagesets = false;
    pa_setup(l);
    zone *z = pa_zone(0, ZONE_NORMAL);
    unsigned long before = pa_free_pages(z);
    page *p = alloc_page(GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    __free_page(p);
    EXPECT_EQ(this_cpu_ptr(z->pagesets)->count, 0);
    EXPECT_EQ(pa_free_pages(z), before);
}

// Leaves pages on the lists of CPU 3, then drains from CPU 0. Pages parked on another CPU must be
// reachable, or they would stay out of use for everyone else.
TEST_F(Alloc, PerCpuListsAreDrainedFromAnotherCpu)
{
    pa_setup(pa_one_node(64));
    zone *z = pa_zone(0, ZONE_NORMAL);
    host_set_cpu(3);
    __free_page(alloc_page(GFP_KERNEL));
    EXPECT_GT(per_cpu_ptr(z->pagesets, 3)->count, 0);
    host_set_cpu(0);
    drain_all_pages(nullptr);
    EXPECT_EQ(per_cpu_ptr(z->pagesets, 3)->count, 0);
    EXPECT_EQ(pa_pcp_pages(z), 0UL);
}

// The watermark and minimum-reserve figures for zones of a given size: the
// zone of a small simulated machine is made to report that many managed
// pages (all the computations read) and the real set-up runs over it.
TEST_F(Alloc, PinnedWatermarkFigures)
{
    pa_setup(pa_one_node(64));
    zone *z = pa_zone(0, ZONE_NORMAL);
    // The real count and settings are kept so that the end of the test can undo the pretence.
    long real_managed = atomic_long_read(&z->managed_pages);
    int saved_min = min_free_kbytes, saved_user = user_min_free_kbytes;

    // one 4 GB zone, min_free_kbytes 8192: min 2048, gap max(512, 1048)
    atomic_long_set(&z->managed_pages, 1048576);
    ASSERT_EQ(min_free_kbytes_set(8192), 0);
    // 8192 KB are 2048 pages of 4 KB. Each further mark adds the gap of 1048 pages, so the series
    // runs 2048, 3096, 4144, 5192.
    EXPECT_EQ(z->watermark[WMARK_MIN], 2048UL);
    EXPECT_EQ(z->watermark[WMARK_LOW], 3096UL);
    EXPECT_EQ(z->watermark[WMARK_HIGH], 4144UL);
    EXPECT_EQ(z->watermark[WMARK_PROMO], 5192UL);
    EXPECT_EQ(z->watermark_boost, 0UL);

    // the boot-time minimum: sqrt(16 x free KB) over the free buffer pages
    // (managed less the high mark), within [128, 262144] KB
    user_min_free_kbytes = -1;
    // For 16 GB the free memory is 16777216 KB; times 16 that is 2^28, whose root is 16384. Roots
    // are cut to whole numbers, so 252.98 gives 252.
    struct {
        unsigned long free_buffer_pages;
        int want;
    } cases[] = {
        {4194304, 16384}, // 16 GB
        {1000, 252},      // sqrt(64000)
        {100, 128},       // sqrt(6400) = 80: the floor
        {1UL << 32, 262144}, // sqrt(2^38) = 2^19: the ceiling
    };
    for (auto &c : cases) {
        // The free buffer pages are the managed pages less the high mark. Adding the mark first
        // cancels that out, and the check below makes sure the computation starts from exactly the
        // figure of the case.
        atomic_long_set(&z->managed_pages, (long)(c.free_buffer_pages + high_wmark_pages(z)));
        ASSERT_EQ(nr_free_buffer_pages(), c.free_buffer_pages);
        calculate_min_free_kbytes();
        EXPECT_EQ(min_free_kbytes, c.want) << c.free_buffer_pages;
    }
    // a value the user set wins over a smaller computed one
    user_min_free_kbytes = 20000;
    // 16 GB again, which computes to 16384 KB. That is below the 20000 set by the user, so the
    // value stays and a message says so.
    atomic_long_set(&z->managed_pages, (long)(4194304 + high_wmark_pages(z)));
    min_free_kbytes = 20000;
    host_log_take();
    calculate_min_free_kbytes();
    EXPECT_EQ(min_free_kbytes, 20000);
    EXPECT_NE(host_log_take().find("min_free_kbytes is not updated to 16384 because user defined value 20000 is preferred"),
              std::string::npos);

    // The managed count and the minimum go back first, because the set-up call at the end computes
    // the watermarks from them.
    atomic_long_set(&z->managed_pages, real_managed);
    min_free_kbytes = saved_min;
    user_min_free_kbytes = saved_user;
    setup_per_zone_wmarks();
}

TEST_F(Alloc, WatermarksOfOneZone)
{
    pa_setup(pa_one_node(64));
    zone *z = pa_zone(0, ZONE_NORMAL);
    // sqrt(16 x free KB) with 16384 pages: min_free_kbytes from the free buffer pages
    EXPECT_GE(min_free_kbytes, 128);
    EXPECT_EQ(min_free_kbytes_set(8192), 0);
    EXPECT_EQ(user_min_free_kbytes, 8192);
    EXPECT_EQ(z->watermark[WMARK_MIN], 2048UL);
    // The gap is the larger of a quarter of the minimum, 2048 / 4 = 512, and the zone's share by
    // scale factor, which is only about 16 pages for a zone this small.
    EXPECT_EQ(z->watermark[WMARK_LOW], 2048UL + 512);
    EXPECT_EQ(z->watermark[WMARK_HIGH], 2048UL + 1024);
    EXPECT_EQ(z->watermark[WMARK_PROMO], 2048UL + 1536);
    // A factor of 0 is refused. At 3000 the share of the zone outgrows the quarter of the minimum
    // and sets the gap.
    EXPECT_EQ(watermark_scale_factor_set(0), -EINVAL);
    EXPECT_EQ(watermark_scale_factor_set(3000), 0);
    // gap = 16384 * 3000 / 10000 = 4915
    EXPECT_EQ(z->watermark[WMARK_LOW] - z->watermark[WMARK_MIN], 4915UL);
    host_log_take();
    // Even all 16384 pages would give only sqrt(16 * 65536) = 1024 KB, less than the 8192 set
    // above, so the user's value is kept and the message appears.
    calculate_min_free_kbytes();
    EXPECT_NE(host_log_take().find("min_free_kbytes is not updated to"), std::string::npos);
}

// The last argument is the number of free pages to judge, so the checks do not depend on the
// zone's real fill. The count must be above the mark; being equal fails.
TEST_F(Alloc, WatermarkCheckReserves)
{
    pa_setup(pa_one_node(64));
    zone *z = pa_zone(0, ZONE_NORMAL);
    // AF_MIN_RESERVE + AF_NON_BLOCK against mark 1000 tests against 375
    EXPECT_TRUE(__zone_watermark_ok(z, 0, 1000, ZONE_NORMAL, AF_MIN_RESERVE | AF_NON_BLOCK, 376));
    EXPECT_FALSE(__zone_watermark_ok(z, 0, 1000, ZONE_NORMAL, AF_MIN_RESERVE | AF_NON_BLOCK, 375));
    // A task being killed for memory may use half of the mark, so 501 free pages pass against 500.
    EXPECT_TRUE(__zone_watermark_ok(z, 0, 1000, ZONE_NORMAL, AF_OOM, 501));
    EXPECT_FALSE(__zone_watermark_ok(z, 0, 1000, ZONE_NORMAL, 0, 1000));
    // an order-3 check needs a block of order 3 or more on an allowed list
    EXPECT_TRUE(__zone_watermark_ok(z, 3, 10, ZONE_NORMAL, 0, 100));
}

// A zone whose only free block of order 3 or more is on the CMA list passes
// an order-3 check only for callers that may use CMA memory.
TEST_F(Alloc, WatermarkCheckCmaOnlyBlock)
{
    pa_setup(pa_one_node(64));
    zone *z = pa_zone(0, ZONE_NORMAL);
    std::vector<page *> blocks;
    // Requests that ignore the watermarks take every order-10 block, so the block freed below is
    // the only free one in the zone.
    while (page *p = alloc_pages(GFP_ATOMIC | __GFP_MEMALLOC | __GFP_NOWARN, MAX_ORDER))
        blocks.push_back(p);
    __drain_all_pages(nullptr, true);
    ASSERT_EQ(pa_free_pages(z), 0UL);
    page *b = blocks.back();
    unsigned long flags;
    spin_lock_irqsave(&z->lock, flags);
    set_page_count(b, 0);
    // Only the first 8 pages of the held block are freed. Their buddy, pages 8 to 15, is still in
    // use, so the block stays at order 3.
    __free_one_page(b, page_to_pfn(b), z, 3, MIGRATE_CMA, FPI_NONE);
    spin_unlock_irqrestore(&z->lock, flags);
    ASSERT_EQ(pa_nr_free(z, 3), 1UL);
    // 5000 free pages are claimed against a mark of 10, so the count passes easily and the result
    // depends only on which list holds a large enough block.
    EXPECT_FALSE(__zone_watermark_ok(z, 3, 10, ZONE_NORMAL, 0, 5000));
    EXPECT_TRUE(__zone_watermark_ok(z, 3, 10, ZONE_NORMAL, AF_CMA, 5000));
    // the same block on the movable list serves everyone
    spin_lock_irqsave(&z->lock, flags);
    spin_unlock_irqrestore(&z->lock, flags);
    // The block must leave the CMA list before it is freed again as Movable, as one page record
    // cannot be linked into two lists.
    pa_take_free(b, z, 3);
    spin_lock_irqsave(&z->lock, flags);
    __free_one_page(b, page_to_pfn(b), z, 3, MIGRATE_MOVABLE, FPI_NONE);
    spin_unlock_irqrestore(&z->lock, flags);
    EXPECT_TRUE(__zone_watermark_ok(z, 3, 10, ZONE_NORMAL, 0, 5000));
}

TEST_F(Alloc, LowmemReserveAcrossZones)
{
    pa_layout l;
    // Shifting by 8 turns megabytes into frames: 1 MB is 256 frames of 4 KB.
    l.ranges.push_back({l.base_pfn, l.base_pfn + (64UL << 8), 0, 0});
    l.dma_end_pfn = l.base_pfn + (16UL << 8);   // 16 MB DMA
    l.dma32_end_pfn = l.base_pfn + (32UL << 8); // 16 MB DMA32, 32 MB Normal
    pa_setup(l);
    zone *dma = pa_zone(0, ZONE_DMA), *normal = pa_zone(0, ZONE_NORMAL);
    EXPECT_EQ(dma->spanned_pages, 4096UL);
    EXPECT_EQ(normal->spanned_pages, 8192UL);
    long above = (long)(zone_managed_pages(pa_zone(0, ZONE_DMA32)) + zone_managed_pages(normal));
    // The DMA zone holds back pages from requests that could have used higher zones, one for every
    // 256 managed pages above it. If all 12288 frames there are managed, that is 48 pages.
    EXPECT_EQ(dma->lowmem_reserve[ZONE_NORMAL], above / 256);
    // A ratio below 1 is stored as 0, which turns the reserve off; the -5 in the DMA32 place
    // therefore leaves that zone with no reserve against Normal requests.
    int ratios[] = {256, -5, 32, 0};
    lowmem_reserve_ratio_set(ratios);
    EXPECT_EQ(sysctl_lowmem_reserve_ratio[1], 0);
    EXPECT_EQ(pa_zone(0, ZONE_DMA32)->lowmem_reserve[ZONE_NORMAL], 0);
    // a DMA request is served from the DMA zone, a DMA32 one from DMA32 or below
    page *p = alloc_pages(GFP_KERNEL | GFP_DMA, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(page_zonenum(p), ZONE_DMA);
    page *q = alloc_pages(GFP_KERNEL | GFP_DMA32, 0);
    ASSERT_NE(q, nullptr);
    // A DMA32 request may fall back to a lower zone but never go higher, so the check is an upper
    // bound and not an exact zone.
    EXPECT_LE(page_zonenum(q), ZONE_DMA32);
    page *r = alloc_pages(GFP_KERNEL, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(page_zonenum(r), ZONE_NORMAL);
    __free_page(p);
    __free_page(q);
    __free_page(r);
}

TEST(GfpRules, ZoneAndMigrateType)
{
    EXPECT_EQ(gfp_zone(0), ZONE_NORMAL);
    EXPECT_EQ(gfp_zone(__GFP_DMA), ZONE_DMA);
    EXPECT_EQ(gfp_zone(__GFP_DMA32), ZONE_DMA32);
    // Movable alone stays in the Normal zone; it takes the highmem flag as well to reach the
    // Movable zone. When two zone flags clash, as in the DMA pair below, the lower zone wins.
    EXPECT_EQ(gfp_zone(__GFP_MOVABLE), ZONE_NORMAL);
    EXPECT_EQ(gfp_zone(__GFP_MOVABLE | __GFP_HIGHMEM), ZONE_MOVABLE);
    EXPECT_EQ(gfp_zone(__GFP_DMA | __GFP_DMA32), ZONE_DMA);
    EXPECT_EQ(gfp_migratetype(__GFP_MOVABLE), MIGRATE_MOVABLE);
    EXPECT_EQ(gfp_migratetype(__GFP_RECLAIMABLE), MIGRATE_RECLAIMABLE);
    EXPECT_EQ(GFP_ATOMIC, 0xa20U);
    EXPECT_EQ(GFP_TRANSHUGE, 0x1c24caU);
    // node 15, zone 3: the top six bits of flags
    page p = {};
    set_page_links(&p, ZONE_MOVABLE, 15);
    // Four node bits sit above two zone bits: 15 * 4 + 3 = 63, so all six are set.
    EXPECT_EQ(p.flags >> 58, 63UL);
    // page-type word
    atomic_set(&p._mapcount, -1);
    EXPECT_FALSE(PageBuddy(&p));
    __SetPageBuddy(&p);
    // The type word shares its storage with the mapcount, and a type is marked by clearing a bit:
    // 0xffffffff without 0x80 is 0xffffff7f. A page with a type thus never looks like an unmapped
    // ordinary page.
    EXPECT_EQ(p.page_type, 0xffffff7fU);
    EXPECT_TRUE(PageBuddy(&p));
}

// An atomic request gets the reserves and is not bound by the cpuset. A no-wait request cannot
// block either, but it keeps the cpuset limit and gets no reserve, so failing to block does not
// earn extra memory by itself.
TEST(SlowPathFlags, AtomicAndNowait)
{
    EXPECT_EQ(slow_alloc_flags(GFP_ATOMIC, 2),
              AF_WMARK_MIN | AF_MIN_RESERVE | AF_NON_BLOCK | AF_HIGHATOMIC | AF_KSWAPD);
    EXPECT_EQ(slow_alloc_flags(GFP_NOWAIT, 2), AF_WMARK_MIN | AF_CPUSET | AF_NON_BLOCK | AF_KSWAPD);
    EXPECT_EQ(slow_alloc_flags(GFP_KERNEL, 0), AF_WMARK_MIN | AF_CPUSET | AF_KSWAPD);
}

// The emergency reserves follow a memory-freeing task into the softirq work
// it serves, but not into a hard interrupt or a bottom-half-disabled section.
TEST(SlowPathFlags, ReserveAccessByContext)
{
    // The preempt column imitates the context: one SOFTIRQ_OFFSET is a softirq being served, two
    // are a section with bottom halves disabled, and HARDIRQ_OFFSET is a hard interrupt.
    // __GFP_NOMEMALLOC overrides the task flag, while __GFP_MEMALLOC grants access without it.
    struct {
        unsigned int task_flags;
        int preempt;
        gfp_t gfp;
        unsigned int want;
    } cases[] = {
        {PF_MEMALLOC, 0, GFP_KERNEL, AF_NO_WATERMARKS},
        {PF_MEMALLOC, 0, GFP_KERNEL | __GFP_NOMEMALLOC, 0},
        {0, 0, GFP_ATOMIC | __GFP_MEMALLOC, AF_NO_WATERMARKS},
        {0, 0, GFP_KERNEL, 0},
        {PF_MEMALLOC, (int)SOFTIRQ_OFFSET, GFP_ATOMIC, AF_NO_WATERMARKS},
        {PF_MEMALLOC, (int)(2 * SOFTIRQ_OFFSET), GFP_ATOMIC, 0},
        {PF_MEMALLOC, (int)HARDIRQ_OFFSET, GFP_ATOMIC, 0},
        {0, (int)SOFTIRQ_OFFSET, GFP_ATOMIC, 0},
    };
    unsigned int flags = current->flags;
    int count = current->thread_info.preempt_count;
    for (auto &c : cases) {
        // Replaces only the PF_MEMALLOC bit, so the other flags of the running task stay as they
        // were.
        current->flags = (flags & ~PF_MEMALLOC) | c.task_flags;
        current->thread_info.preempt_count = c.preempt;
        EXPECT_EQ(reserve_access_flags(c.gfp), c.want) << c.task_flags << " " << c.preempt << " " << c.gfp;
        // The yes-or-no form must agree with the flags in each context.
        EXPECT_EQ(gfp_pfmemalloc_allowed(c.gfp), c.want != 0);
    }
    // The test altered the live task record, so both fields must be restored or later tests would
    // run in a made-up context.
    current->flags = flags;
    current->thread_info.preempt_count = count;
}

TEST_F(Alloc, PageblockBitsSharedWordKeepUpdates)
{
    pa_setup(pa_one_node(64));
    page *a = pfn_to_page(0x40000), *b = pfn_to_page(0x40000 + 512);
    // The two blocks are neighbours, 512 frames apart, and their type bits share a word. Writing
    // the second must leave the first as it was, so both are read back only after both writes.
    set_pfnblock_flags_mask(a, MIGRATE_CMA, 0x40000, MIGRATETYPE_MASK);
    set_pfnblock_flags_mask(b, MIGRATE_RECLAIMABLE, 0x40000 + 512, MIGRATETYPE_MASK);
    EXPECT_EQ(get_pageblock_migratetype(a), MIGRATE_CMA);
    EXPECT_EQ(get_pageblock_migratetype(b), MIGRATE_RECLAIMABLE);
    // With grouping by mobility off, an ordinary type such as Movable is stored as Unmovable.
    // Isolation must still be recorded, because it is what keeps a block from being allocated.
    page_group_by_mobility_disabled = 1;
    set_pageblock_migratetype(a, MIGRATE_MOVABLE);
    EXPECT_EQ(get_pageblock_migratetype(a), MIGRATE_UNMOVABLE);
    set_pageblock_migratetype(a, MIGRATE_ISOLATE);
    EXPECT_EQ(get_pageblock_migratetype(a), MIGRATE_ISOLATE);
    // The switch is global. It is cleared before the last write, which would otherwise store
    // Unmovable.
    page_group_by_mobility_disabled = 0;
    set_pageblock_migratetype(a, MIGRATE_MOVABLE);
}

// Two nodes of 32 MB, each with one populated zone. A fallback list names the node's own zone
// first and then the other node's, and ends with a null zone; the no-fallback list ends after its
// own zone.
TEST_F(Alloc, ZonelistsOfTwoNodes)
{
    pa_layout l;
    l.ranges.push_back({l.base_pfn, l.base_pfn + (32UL << 8), 0, 0});
    l.ranges.push_back({l.base_pfn + (32UL << 8), l.base_pfn + (64UL << 8), 1, 0});
    pa_setup(l);
    EXPECT_EQ(nr_online_nodes, 2U);
    zonelist *zl0 = &NODE_DATA(0)->node_zonelists[ZONELIST_FALLBACK];
    EXPECT_EQ(zone_to_nid(zl0->_zonerefs[0].zone), 0);
    EXPECT_EQ(zone_to_nid(zl0->_zonerefs[1].zone), 1);
    EXPECT_EQ(zl0->_zonerefs[2].zone, nullptr);
    zonelist *zl1 = &NODE_DATA(1)->node_zonelists[ZONELIST_FALLBACK];
    EXPECT_EQ(zone_to_nid(zl1->_zonerefs[0].zone), 1);
    EXPECT_EQ(NODE_DATA(1)->node_zonelists[ZONELIST_NOFALLBACK]._zonerefs[1].zone, nullptr);
    // Drops the messages of the set-up, so that the log read below comes from this rebuild alone.
    host_log_take();
    build_all_zonelists(nullptr);
    std::string log = host_log_take();
    EXPECT_NE(log.find("Fallback order for Node 0: 0 1 \n"), std::string::npos) << log;
    // an allocation on node 1 with __GFP_THISNODE stays there
    page *p = alloc_pages_node(1, GFP_KERNEL | __GFP_THISNODE, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(page_to_nid(p), 1);
    __free_page(p);
    EXPECT_EQ(numa_zonelist_order_set("zone"), -EINVAL);
    EXPECT_EQ(numa_zonelist_order_set("node"), 0);
}

TEST_F(Alloc, ExactFolioAndFragments)
{
    pa_setup(pa_one_node(64));
    zone *z = pa_zone(0, ZONE_NORMAL);
    __drain_all_pages(nullptr, true);
    unsigned long before = pa_free_pages(z);
    // Five pages are cut from a block of eight and the three left over are returned at once, so
    // after a drain the zone is short of exactly 5.
    void *p = alloc_pages_exact(5 * PAGE_SIZE, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    __drain_all_pages(nullptr, true);
    EXPECT_EQ(pa_free_pages(z), before - 5);
    free_pages_exact(p, 5 * PAGE_SIZE);
    __drain_all_pages(nullptr, true);
    EXPECT_EQ(pa_free_pages(z), before);
    int warnings = host_warnings();
    // Pages handed out exactly must be free to go back one by one, which a compound page does not
    // allow. The flag draws one warning, but the request still succeeds.
    p = alloc_pages_exact(PAGE_SIZE, GFP_KERNEL | __GFP_COMP);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(host_warnings(), warnings + 1);
    free_pages_exact(p, PAGE_SIZE);

    folio *f = __folio_alloc(GFP_KERNEL, 2, 0, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(folio_nr_pages(f), 4UL);
    EXPECT_EQ(f->page.index, 0UL);
    folio_put(f);

    page_frag_cache nc = {};
    std::vector<void *> pieces;
    // Sixteen pieces of 2048 bytes use up the block of 32768 exactly. They are cut from the end
    // downwards: the first starts at 32768 - 2048 = 30720 and the last at 0.
    for (int i = 0; i < 16; i++) {
        void *piece = page_frag_alloc(&nc, 2048, GFP_KERNEL);
        ASSERT_NE(piece, nullptr);
        pieces.push_back(piece);
    }
    // Must be read before the next piece is requested, because that request makes the cache move
    // on to another block.
    char *block = (char *)nc.va;
    EXPECT_EQ(nc.size, 32768);
    EXPECT_EQ((char *)pieces[0], block + 30720);
    EXPECT_EQ((char *)pieces[15], block);
    // the block is in use by pieces: the next piece comes from a fresh block
    void *next = page_frag_alloc(&nc, 2048, GFP_KERNEL);
    ASSERT_NE(next, nullptr);
    EXPECT_NE((char *)nc.va, block);
    // Each piece holds one reference on its block, so the first block is freed only when the last
    // of its 16 pieces is returned.
    for (void *piece : pieces)
        page_frag_free(piece);
    page_frag_free(next);
    // The cache takes many references in advance and counts the unused ones in pagecnt_bias. These
    // must be given back too, or its current block would never be freed.
    __page_frag_cache_drain(virt_to_page(nc.va), nc.pagecnt_bias);
    __drain_all_pages(nullptr, true);
    EXPECT_EQ(pa_free_pages(z), before);
}

TEST_F(Alloc, FreeAreaReport)
{
    pa_setup(pa_one_node(64));
    zone *z = pa_zone(0, ZONE_NORMAL);
    // take everything, then free 3 Unmovable order-0 pages and one order-2
    // block each of Movable and Reclaimable
    std::vector<page *> blocks;
    while (page *p = alloc_pages(GFP_ATOMIC | __GFP_MEMALLOC | __GFP_NOWARN, MAX_ORDER))
        blocks.push_back(p);
    __drain_all_pages(nullptr, true);
    ASSERT_EQ(pa_nr_free(z, MAX_ORDER), 0UL);
    page *b = blocks.back();
    unsigned long flags;
    spin_lock_irqsave(&z->lock, flags);
    // Pages 0, 2 and 4 have their buddies 1, 3 and 5 still in use, so they stay three single
    // pages. The order-2 blocks at 8 and 16 cannot merge for the same reason.
    for (int i : {0, 2, 4}) {
        set_page_count(b + i, 0);
        __free_one_page(b + i, page_to_pfn(b + i), z, 0, MIGRATE_UNMOVABLE, FPI_NONE);
    }
    set_page_count(b + 8, 0);
    __free_one_page(b + 8, page_to_pfn(b + 8), z, 2, MIGRATE_MOVABLE, FPI_NONE);
    set_page_count(b + 16, 0);
    __free_one_page(b + 16, page_to_pfn(b + 16), z, 2, MIGRATE_RECLAIMABLE, FPI_NONE);
    spin_unlock_irqrestore(&z->lock, flags);
    host_log_take();
    show_free_areas(0, nullptr, ZONE_NORMAL);
    std::string log = host_log_take();
    // The letters name the migrate types that have blocks at that order, here two types for order
    // 2. The total is 3 * 4 + 2 * 16 = 44 KB.
    EXPECT_NE(log.find("Node 0 Normal: 3*4kB (U) 0*8kB 2*16kB (ME) 0*32kB"), std::string::npos) << log;
    EXPECT_NE(log.find("= 44kB\n"), std::string::npos) << log;
    EXPECT_NE(log.find("lowmem_reserve[]: 0 0 0 0\n"), std::string::npos) << log;
    EXPECT_GE(si_mem_available(), 0);
}

TEST_F(Alloc, SuspendMaskAndReservedArea)
{
    pa_setup(pa_one_node(64));
    pm_restrict_gfp_mask();
    EXPECT_TRUE(pm_suspended_storage());
    int warnings = host_warnings();
    // A second restriction without a restore in between draws a warning, since it would otherwise
    // replace the saved mask with one that is already restricted.
    pm_restrict_gfp_mask();
    EXPECT_EQ(host_warnings(), warnings + 1);
    pm_restore_gfp_mask();
    EXPECT_FALSE(pm_suspended_storage());

    page *p = alloc_pages(GFP_KERNEL, 3);
    ASSERT_NE(p, nullptr);
    // The area is freed page by page, so each page needs its own reference first; the loop then
    // marks all eight as reserved, the state this call expects.
    split_page(p, 3);
    for (int i = 0; i < 8; i++)
        __SetPageReserved(p + i);
    char *base = (char *)page_address(p);
    long total = (long)totalram_pages();
    host_log_take();
    // The start is rounded up to a whole page, 0x1800 to 0x2000, so only pages 2, 3 and 4 are
    // freed: 12 KB, which also join the total of RAM.
    EXPECT_EQ(free_reserved_area(base + 0x1800, base + 0x5000, 0, "init"), 3UL);
    EXPECT_NE(host_log_take().find("Freeing init memory: 12K"), std::string::npos);
    EXPECT_EQ((long)totalram_pages(), total + 3);
}

TEST_F(Alloc, StatCountersFoldAtThreshold)
{
    pa_setup(pa_one_node(64));
    zone *z = pa_zone(0, ZONE_NORMAL);
    // 8 CPUs, 64 MB: t = 2 * fls(8) * (1 + fls(0)) = 8
    EXPECT_EQ(calculate_normal_threshold(z), 8);
    EXPECT_EQ(this_cpu_ptr(z->cpu_stats)->stat_threshold, 8);
    long before = atomic_long_read(&z->vm_stat[NR_ZONE_ACTIVE_ANON]);
    // Eight steps only reach the threshold and stay in this CPU's differential; the ninth goes
    // past it and moves the sum to the zone counter.
    for (int i = 0; i < 8; i++)
        inc_zone_page_state(pfn_to_page(0x40000), NR_ZONE_ACTIVE_ANON);
    EXPECT_EQ(atomic_long_read(&z->vm_stat[NR_ZONE_ACTIVE_ANON]), before);
    inc_zone_page_state(pfn_to_page(0x40000), NR_ZONE_ACTIVE_ANON);
    // 9 plus the half-threshold overstep of 4; the differential is left at -4
    EXPECT_EQ(atomic_long_read(&z->vm_stat[NR_ZONE_ACTIVE_ANON]), before + 13);
    // The overstep is balanced here: 13 in the zone and -4 on this CPU make the true 9. It gives
    // the next increments more room before the shared counter is touched again.
    EXPECT_EQ(this_cpu_ptr(z->cpu_stats)->diff[NR_ZONE_ACTIVE_ANON], -4);
    refresh_cpu_vm_stats(false);
    EXPECT_EQ(atomic_long_read(&z->vm_stat[NR_ZONE_ACTIVE_ANON]), before + 9);
    // slab counters are updated in bytes
    mod_node_page_state(NODE_DATA(0), NR_SLAB_RECLAIMABLE_B, 100 * 4096);
    refresh_cpu_vm_stats(false);
    EXPECT_EQ(node_page_state(NODE_DATA(0), NR_SLAB_RECLAIMABLE_B), 100UL);
    // fragmentation index: everything free in order-10 blocks
    EXPECT_EQ(fragmentation_index(z, 3), -1000);
    EXPECT_EQ(extfrag_for_order(z, 3), 0);
    unsigned long events[NR_VM_EVENT_ITEMS];
    __free_page(alloc_page(GFP_KERNEL));
    all_vm_events(events);
    EXPECT_GE(events[PGALLOC_NORMAL], 1UL);
    EXPECT_GE(events[PGFREE], 1UL);
}

// Reserves one pageblock of 512 pages for high-priority requests, then tries to release it both
// ways.
TEST_F(Alloc, HighAtomicReserve)
{
    pa_setup(pa_one_node(64));
    zone *z = pa_zone(0, ZONE_NORMAL);
    page *p = pfn_to_page(0x40000 + 2048);
    reserve_highatomic_pageblock(p, z);
    EXPECT_EQ(z->reserved_highatomic, 512UL);
    EXPECT_EQ(get_pageblock_migratetype(p), MIGRATE_HIGHATOMIC);
    // Filled in by hand with what the release needs to walk the zones; normally the allocation
    // path prepares it.
    alloc_context ac = {};
    ac.zonelist = node_zonelist(0, GFP_KERNEL);
    ac.highest_zoneidx = ZONE_NORMAL;
    ac.migratetype = MIGRATE_MOVABLE;
    // exactly one pageblock reserved: only a forced release takes it
    EXPECT_FALSE(unreserve_highatomic_pageblock(&ac, false));
    EXPECT_TRUE(unreserve_highatomic_pageblock(&ac, true));
    EXPECT_EQ(z->reserved_highatomic, 0UL);
}

TEST_F(Alloc, CostlyNoretryFailsWithoutReclaim)
{
    pa_setup(pa_one_node(64));
    std::vector<page *> blocks;
    while (page *p = alloc_pages(GFP_ATOMIC | __GFP_MEMALLOC | __GFP_NOWARN, MAX_ORDER))
        blocks.push_back(p);
    // Filling the zone has already raised the counters, so they are cleared first. The compaction
    // result is set after that, as clearing would wipe it.
    pa_calls = {};
    pa_calls.compact_result = COMPACT_DEFERRED;
    // No block is free, so the order-4 request tries compaction once. As that is deferred and the
    // caller wants no retries, it gives up without starting reclaim.
    EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN, 4), nullptr);
    EXPECT_EQ(pa_calls.compactions, 1);
    EXPECT_EQ(pa_calls.direct_reclaims, 0);
    // GFP_NOIO never compacts
    pa_calls = {};
    // Compaction may need I/O, so a request that forbids it must fail without trying.
    EXPECT_EQ(alloc_pages(GFP_NOIO | __GFP_NOWARN, 9), nullptr);
    EXPECT_EQ(pa_calls.compactions, 0);
    EXPECT_EQ(pa_calls.oom_calls, 0); // costly orders never reach the OOM killer
    for (page *p : blocks)
        __free_pages(p, MAX_ORDER);
}

} // namespace
