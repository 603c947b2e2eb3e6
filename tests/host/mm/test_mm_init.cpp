// Boot-time memory map: the Movable zone carved out by "kernelcore=" and
// "movablecore=", deferred initialisation of the top zone (late and on
// demand), and shuffling of the free lists.
#include "pagealloc_fixture.h"
#include <gtest/gtest.h>
#include <host/random.h>
#include <host/support.h>
#include <algorithm>
#include <string>
#include <vector>

void reserve_bootmem_region(phys_addr_t start, phys_addr_t end, int nid);
int setup_early_page_ext(char *str);

namespace {

constexpr unsigned long BASE = 0x40000;

pa_layout two_zone_layout(unsigned long mb, unsigned long dma32_mb)
{
    pa_layout l = pa_one_node(mb);
    l.dma32_end_pfn = BASE + (dma32_mb << 8);
    return l;
}

// ---- the Movable zone ------------------------------------------------------------------
struct movable_case {
    const char *name;
    pa_layout layout;
    const char *kernelcore, *movablecore;
    unsigned long want_start[2]; // per node, 0: no Movable zone there
};

TEST(MovableZone, SizingTable)
{
    pa_layout two_nodes;
    two_nodes.ranges.push_back({BASE, BASE + 0x8000, 0, 0});
    two_nodes.ranges.push_back({BASE + 0x8000, BASE + 0x10000, 1, 0});
    const movable_case cases[] = {
        {"kernelcore absolute", pa_one_node(256), "64M", nullptr, {0x44000, 0}},
        {"kernelcore percent", pa_one_node(256), "25%", nullptr, {0x44000, 0}},
        // the kernel part ends within a 1024-frame block: rounded up
        {"kernelcore unaligned", pa_one_node(256), "10M", nullptr, {0x40c00, 0}},
        // one frame of Movable memory is a whole 1024-frame block
        {"movablecore one page", pa_one_node(256), nullptr, "4K", {0x4fc00, 0}},
        {"movablecore percent", pa_one_node(256), nullptr, "50%", {0x48000, 0}},
        // both: the kernel gets the larger of the two demands
        {"both", pa_one_node(256), "64M", "64M", {0x4c000, 0}},
        {"kernelcore all", pa_one_node(256), "100%", nullptr, {0, 0}},
        {"kernelcore beyond memory", pa_one_node(256), "1G", nullptr, {0, 0}},
        {"none asked", pa_one_node(256), nullptr, nullptr, {0, 0}},
        // spread evenly over the nodes with memory
        {"two nodes", two_nodes, "64M", nullptr, {0x42000, 0x4a000}},
        // memory below the zone the Movable zone comes from is the kernel's
        {"below source zone", two_zone_layout(256, 64), "32M", nullptr, {0x44000, 0}},
    };
    for (const movable_case &c : cases) {
        SCOPED_TRACE(c.name);
        pa_layout l = c.layout;
        l.kernelcore = c.kernelcore;
        l.movablecore = c.movablecore;
        pa_setup(l);
        int nodes = (int)std::count_if(l.ranges.begin(), l.ranges.end(), [](const pa_range &r) { return r.nid == 1; })
                        ? 2
                        : 1;
        for (int nid = 0; nid < nodes; nid++) {
            SCOPED_TRACE(nid);
            EXPECT_EQ(zone_movable_start(nid), c.want_start[nid]);
            pglist_data *pgdat = NODE_DATA(nid);
            unsigned long node_end = pgdat_end_pfn(pgdat);
            zone *normal = pa_zone(nid, ZONE_NORMAL), *movable = pa_zone(nid, ZONE_MOVABLE);
            if (c.want_start[nid]) {
                EXPECT_EQ(movable->zone_start_pfn, c.want_start[nid]);
                EXPECT_EQ(movable->spanned_pages, node_end - c.want_start[nid]);
                EXPECT_EQ(movable->present_pages, movable->spanned_pages);
                // zones still lie end to end and add up to the node
                unsigned long below = 0;
                for (int z = 0; z < ZONE_MOVABLE; z++)
                    below += pa_zone(nid, z)->spanned_pages;
                EXPECT_EQ(below + movable->spanned_pages, pgdat->node_spanned_pages);
                if (normal->spanned_pages)
                    EXPECT_EQ(zone_end_pfn(normal), c.want_start[nid]);
            } else {
                EXPECT_EQ(movable->spanned_pages, 0UL);
                EXPECT_EQ(movable->zone_start_pfn, 0UL);
            }
        }
    }
    pa_teardown();
}

TEST(MovableZone, ReportAndOptionErrors)
{
    pa_layout l = pa_one_node(256);
    l.kernelcore = "64M";
    pa_setup(l);
    EXPECT_NE(pa_setup_log.find("Movable zone start for each node\n  Node 0: 0x0000000044000000\n"),
              std::string::npos)
        << pa_setup_log;

    EXPECT_EQ(cmdline_parse_kernelcore(nullptr), -EINVAL);
    EXPECT_EQ(cmdline_parse_movablecore(nullptr), -EINVAL);
    // over 100% warns but is kept: more than all memory leaves no Movable zone
    int warnings = host_warnings();
    l.kernelcore = "150%";
    pa_setup(l);
    EXPECT_EQ(host_warnings(), warnings + 1);
    EXPECT_EQ(zone_movable_start(0), 0UL);
    // "mirror" asks for mirrored kernel memory instead of a size
    char mirror[] = "mirror";
    EXPECT_EQ(cmdline_parse_kernelcore(mirror), 0);
    EXPECT_TRUE(mirrored_kernelcore);
    reset_zone_movable_options();
    pa_teardown();
}

// ---- deferred initialisation ----------------------------------------------------------------
struct Deferred : ::testing::Test {
    void TearDown() override { pa_teardown(); }
    zone *normal() { return pa_zone(0, ZONE_NORMAL); }
};

TEST_F(Deferred, TopZoneBeyondFirstSectionWaitsForLateInit)
{
    pa_setup(pa_one_node(256)); // 65536 frames, two sections
    zone *z = normal();
    pglist_data *pgdat = NODE_DATA(0);
    EXPECT_EQ(pgdat->first_deferred_pfn, BASE + PAGES_PER_SECTION);
    EXPECT_FALSE(early_page_uninitialised(BASE + PAGES_PER_SECTION - 1));
    EXPECT_TRUE(early_page_uninitialised(BASE + PAGES_PER_SECTION));
    EXPECT_EQ(pa_free_pages(z), PAGES_PER_SECTION);
    EXPECT_EQ(zone_managed_pages(z), PAGES_PER_SECTION);
    EXPECT_EQ(totalram_pages(), 65536UL); // counted when boot memory was handed over

    host_log_take();
    page_alloc_init_late();
    EXPECT_NE(host_log_take().find("node 0 deferred pages initialised in "), std::string::npos);
    EXPECT_EQ(pgdat->first_deferred_pfn, ~0UL);
    EXPECT_FALSE(deferred_pages_enabled);
    EXPECT_EQ(pa_calls.late_limits, 1);
    // everything is free now, in whole order-10 blocks, with sound descriptors
    EXPECT_EQ(pa_free_pages(z), 65536UL);
    EXPECT_EQ(zone_managed_pages(z), 65536UL);
    EXPECT_EQ(pa_nr_free(z, MAX_ORDER), 64UL);
    page *last = pfn_to_page(BASE + 65535);
    EXPECT_EQ(page_zone(last), z);
    EXPECT_EQ(page_to_nid(last), 0);
    EXPECT_EQ(get_pageblock_migratetype(last), MIGRATE_MOVABLE);
    EXPECT_TRUE(z->contiguous);
}

// Early page extensions need the whole memory map at once: nothing waits.
TEST_F(Deferred, EarlyPageExtDefersNothing)
{
    pa_layout l = pa_one_node(256);
    l.early_page_ext = true;
    pa_setup(l);
    EXPECT_EQ(NODE_DATA(0)->first_deferred_pfn, ~0UL);
    EXPECT_EQ(pa_free_pages(normal()), 256UL << 8);
}

TEST_F(Deferred, SmallNodeHasNothingDeferred)
{
    pa_setup(pa_one_node(64));
    EXPECT_EQ(NODE_DATA(0)->first_deferred_pfn, ~0UL);
    unsigned long before = pa_free_pages(normal());
    host_log_take();
    page_alloc_init_late();
    // the node reports done at once, without a line
    EXPECT_EQ(host_log_take().find("deferred pages initialised"), std::string::npos);
    EXPECT_EQ(pa_free_pages(normal()), before);
}

TEST_F(Deferred, GrowsOnDemandBySections)
{
    // DMA32 below, so the deferral point must be found in the Normal zone
    // and aligned to a section: 0x44000 + 32768 frames is not, 0x50000 is
    pa_setup(two_zone_layout(512, 64)); // deferred: [0x50000, 0x60000)
    pglist_data *pgdat = NODE_DATA(0);
    zone *z = normal();
    ASSERT_EQ(pgdat->first_deferred_pfn, 0x50000UL);
    unsigned long before = pa_free_pages(z);
    // only the node's last zone can grow
    EXPECT_FALSE(_deferred_grow_zone(pa_zone(0, ZONE_DMA32), MAX_ORDER));
    EXPECT_TRUE(_deferred_grow_zone(z, MAX_ORDER));
    EXPECT_EQ(pgdat->first_deferred_pfn, 0x50000UL + PAGES_PER_SECTION);
    EXPECT_EQ(pa_free_pages(z), before + PAGES_PER_SECTION);
    // the last section: growth ends the deferral (true once, then false)
    EXPECT_TRUE(_deferred_grow_zone(z, 0));
    EXPECT_EQ(pgdat->first_deferred_pfn, ~0UL);
    EXPECT_FALSE(_deferred_grow_zone(z, 0));
    EXPECT_EQ(pa_free_pages(z), 0x60000UL - 0x44000UL);
    // the late pass finds nothing left to do
    page_alloc_init_late();
    EXPECT_EQ(pa_free_pages(z), 0x60000UL - 0x44000UL);
}

TEST_F(Deferred, AllocationsGrowTheZone)
{
    pa_setup(pa_one_node(384));
    zone *z = normal();
    std::vector<page *> blocks;
    // more order-10 blocks than the first section holds
    for (int i = 0; i < 48; i++) {
        page *p = alloc_pages(GFP_KERNEL, MAX_ORDER);
        ASSERT_NE(p, nullptr) << i;
        blocks.push_back(p);
    }
    EXPECT_GT(NODE_DATA(0)->first_deferred_pfn, BASE + PAGES_PER_SECTION);
    for (page *p : blocks)
        __free_pages(p, MAX_ORDER);
    page_alloc_init_late();
    __drain_all_pages(nullptr, true);
    EXPECT_EQ(pa_free_pages(z), 384UL << 8);
}

TEST_F(Deferred, RangeStartingMidPageblock)
{
    pa_layout l;
    l.ranges.push_back({BASE, BASE + 0x10000, 0, 0});
    l.ranges.push_back({BASE + 0x10100, BASE + 0x18000, 0, 0}); // a 256-frame hole before it
    pa_setup(l);
    zone *z = normal();
    page_alloc_init_late();
    EXPECT_EQ(pa_free_pages(z), 0x10000UL + 0x7f00UL);
    // page by page up to the pageblock boundary (merged to order 8), then
    // whole pageblocks
    page *head = pfn_to_page(BASE + 0x10100);
    EXPECT_TRUE(PageBuddy(head));
    EXPECT_EQ(buddy_order(head), 8U);
    page *next = pfn_to_page(BASE + 0x10200);
    EXPECT_TRUE(PageBuddy(next));
    EXPECT_EQ(buddy_order(next), 9U);
    EXPECT_TRUE(PageReserved(pfn_to_page(BASE + 0x100ff))); // the hole
    EXPECT_EQ(get_pageblock_migratetype(next), MIGRATE_MOVABLE);
}

// Descriptors of a section that memory only partly fills are all written:
// the frames before the first range and after the last are reserved.
TEST_F(Deferred, SectionEdgesOutsideMemoryAreReserved)
{
    pa_layout l;
    l.ranges.push_back({BASE + 0x200, BASE + 0x7c00, 0, 0});
    pa_setup(l);
    for (unsigned long pfn : {BASE, BASE + 0x1ff, BASE + 0x7c00, BASE + PAGES_PER_SECTION - 1}) {
        SCOPED_TRACE(pfn);
        page *p = pfn_to_page(pfn);
        EXPECT_TRUE(PageReserved(p));
        EXPECT_EQ(page_zonenum(p), ZONE_NORMAL);
        EXPECT_EQ(page_ref_count(p), 1);
    }
    EXPECT_EQ(pa_free_pages(normal()), 0x7a00UL);
}

// A reserved range may reach into a hole whose sections have no memory map:
// only frames with descriptors are marked, the rest are not touched.
TEST_F(Deferred, ReservedRangeSkipsFramesWithoutMemoryMap)
{
    pa_layout l;
    l.ranges.push_back({BASE, BASE + 0x8000, 0, 0});
    l.ranges.push_back({BASE + 0x10000, BASE + 0x14000, 0, 0});
    l.no_map_start = BASE + 0x8000; // the section between the two ranges
    l.no_map_end = BASE + 0x10000;
    pa_setup(l);
    page *hole = pfn_to_page(BASE + 0x8000);
    memset((void *)hole, 0x5a, 16 * sizeof(page));
    page untouched;
    memset((void *)&untouched, 0x5a, sizeof(untouched));
    reserve_bootmem_region(PFN_PHYS(BASE + 0x7ff0), PFN_PHYS(BASE + 0x8010), 0);
    EXPECT_TRUE(PageReserved(pfn_to_page(BASE + 0x7fff)));
    for (int i = 0; i < 16; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(memcmp((void *)&hole[i], (void *)&untouched, sizeof(page)), 0);
    }
}

TEST(CmaHandOver, ReservedPageblockBecomesFreeCmaMemory)
{
    pa_setup(pa_one_node(64));
    zone *z = pa_zone(0, ZONE_NORMAL);
    // a block that boot memory kept back: reserved, not managed
    page *block = alloc_pages(GFP_KERNEL, pageblock_order);
    ASSERT_NE(block, nullptr);
    for (unsigned long i = 0; i < pageblock_nr_pages; i++)
        __SetPageReserved(block + i);
    adjust_managed_page_count(block, -(long)pageblock_nr_pages);
    __drain_all_pages(nullptr, true);
    unsigned long free_before = pa_free_pages(z), managed = zone_managed_pages(z), total = totalram_pages();

    init_cma_reserved_pageblock(block);
    __drain_all_pages(nullptr, true);
    EXPECT_EQ(get_pageblock_migratetype(block), MIGRATE_CMA);
    EXPECT_FALSE(PageReserved(block + 511));
    EXPECT_EQ(pa_free_pages(z), free_before + 512);
    EXPECT_EQ(zone_page_state_snapshot(z, NR_FREE_CMA_PAGES), 512UL);
    EXPECT_EQ(zone_managed_pages(z), managed + 512);
    EXPECT_EQ(totalram_pages(), total + 512);
    EXPECT_EQ(z->cma_present_pages, 512UL);
    pa_teardown();
}

TEST(MemAutoInit, PoisoningTakesPrecedence)
{
    pa_setup(pa_one_node(64));
    host_log_take();
    init_mem_debugging_and_hardening();
    EXPECT_TRUE(init_on_alloc);
    EXPECT_FALSE(init_on_free);
    EXPECT_EQ(host_log_take(), "");

    _page_poisoning_enabled_early = true;
    init_mem_debugging_and_hardening();
    EXPECT_TRUE(page_poisoning_enabled);
    EXPECT_FALSE(init_on_alloc);
    EXPECT_FALSE(init_on_free);
    EXPECT_EQ(host_log_take(), "mem auto-init: CONFIG_PAGE_POISONING is on, will take precedence over "
                               "init_on_alloc and init_on_free\n");
    reset_mem_init_options();
    pa_teardown();
}

// ---- shuffling -------------------------------------------------------------------------------
struct Shuffle : ::testing::Test {
    void SetUp() override { pa_setup(pa_one_node(64)); }
    void TearDown() override { pa_teardown(); }
    zone *normal() { return pa_zone(0, ZONE_NORMAL); }
    std::vector<unsigned long> list_pfns(unsigned int order, int mt = MIGRATE_MOVABLE)
    {
        std::vector<unsigned long> pfns;
        list_head *pos;
        list_for_each(pos, &normal()->free_area[order].free_list[mt])
            pfns.push_back(page_to_pfn(container_of(pos, page, lru)));
        return pfns;
    }
};

TEST_F(Shuffle, PermutesOrder10BlocksRepeatably)
{
    std::vector<unsigned long> before = list_pfns(MAX_ORDER);
    ASSERT_EQ(before.size(), 16U);
    unsigned long free_before = pa_free_pages(normal());
    host_seed_random(42);
    __shuffle_zone(normal());
    std::vector<unsigned long> after = list_pfns(MAX_ORDER);
    EXPECT_NE(after, before);
    EXPECT_EQ(pa_nr_free(normal(), MAX_ORDER), 16UL);
    EXPECT_EQ(pa_free_pages(normal()), free_before);
    std::vector<unsigned long> sorted = after;
    std::stable_sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, before); // boot freed them in address order

    // the same seed on the same memory gives the same order
    pa_setup(pa_one_node(64));
    host_seed_random(42);
    __shuffle_zone(normal());
    EXPECT_EQ(list_pfns(MAX_ORDER), after);
}

TEST_F(Shuffle, SkipsBlocksThatAreNotFreeOrder10)
{
    page *taken = alloc_pages(GFP_KERNEL, MAX_ORDER);
    page *split = alloc_pages(GFP_KERNEL, 0); // breaks one block into smaller ones
    ASSERT_TRUE(taken && split);
    std::vector<unsigned long> small = list_pfns(9);
    std::vector<unsigned long> before = list_pfns(MAX_ORDER);
    host_seed_random(7);
    __shuffle_zone(normal());
    std::vector<unsigned long> after = list_pfns(MAX_ORDER);
    std::stable_sort(before.begin(), before.end());
    std::stable_sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
    EXPECT_EQ(std::count(after.begin(), after.end(), page_to_pfn(taken)), 0);
    EXPECT_EQ(list_pfns(9), small);
    __free_pages(split, 0);
    __free_pages(taken, MAX_ORDER);
}

TEST_F(Shuffle, ParameterOnlyTurnsOn)
{
    EXPECT_FALSE(shuffle_enabled);
    EXPECT_EQ(page_alloc_shuffle_param_set("bogus"), -EINVAL);
    EXPECT_EQ(page_alloc_shuffle_param_set("0"), 0);
    EXPECT_FALSE(shuffle_enabled);
    EXPECT_EQ(page_alloc_shuffle_param_set("1"), 0);
    EXPECT_TRUE(shuffle_enabled);
    EXPECT_EQ(page_alloc_shuffle_param_set("n"), 0);
    EXPECT_TRUE(shuffle_enabled);

    // the late start-up shuffles when it is on
    std::vector<unsigned long> before = list_pfns(MAX_ORDER);
    host_seed_random(3);
    page_alloc_init_late();
    EXPECT_NE(list_pfns(MAX_ORDER), before);
}

} // namespace
