// The memory report: the free-area report of the zones asked for, then page
// totals over every zone of every node.
#include "pagealloc_fixture.h"
#include <gtest/gtest.h>
#include <host/support.h>
#include <string>

namespace {

constexpr unsigned long BASE = 0x40000;

TEST(ShowMem, TotalsCoverAllZonesOfAllNodes)
{
    // node 0: 16 MB of DMA32 and 16 MB of Normal, 100 frames kept back at
    // boot; node 1: 32 MB of Normal
    pa_layout l;
    l.ranges.push_back({BASE, BASE + 0x2000, 0, 100});
    l.ranges.push_back({BASE + 0x2000, BASE + 0x4000, 1, 0});
    l.dma32_end_pfn = BASE + 0x1000;
    pa_setup(l);

    // a pageblock handed over to the contiguous allocator counts as CMA
    page *block = alloc_pages(GFP_KERNEL, pageblock_order);
    ASSERT_NE(block, nullptr);
    for (unsigned long i = 0; i < pageblock_nr_pages; i++)
        __SetPageReserved(block + i);
    adjust_managed_page_count(block, -(long)pageblock_nr_pages);
    init_cma_reserved_pageblock(block);

    host_log_take();
    show_mem();
    std::string log = host_log_take();
    EXPECT_EQ(log.rfind("Mem-Info:\n", 0), 0U) << log;
    EXPECT_NE(log.find("Node 0 DMA32: "), std::string::npos) << log;
    EXPECT_NE(log.find("Node 1 Normal: "), std::string::npos) << log;
    const std::string totals = "16384 pages RAM\n"
                               "0 pages HighMem/MovableOnly\n"
                               "100 pages reserved\n"
                               "512 pages cma reserved\n"
                               "0 pages hwpoisoned\n";
    ASSERT_GE(log.size(), totals.size());
    EXPECT_EQ(log.substr(log.size() - totals.size()), totals) << log;
    // the free-area report sits between the heading and the totals
    EXPECT_LT(log.find("total pagecache pages"), log.find("pages RAM"));

    // the zone limit narrows the free-area report, not the totals
    __show_mem(0, nullptr, ZONE_DMA32);
    log = host_log_take();
    EXPECT_NE(log.find("Node 0 DMA32: "), std::string::npos) << log;
    EXPECT_EQ(log.find("Normal: "), std::string::npos) << log;
    EXPECT_NE(log.find("16384 pages RAM\n"), std::string::npos) << log;
    pa_teardown();
}

} // namespace
