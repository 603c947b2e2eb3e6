// Text of /proc/buddyinfo, /proc/pagetypeinfo, /proc/zoneinfo and
// /proc/vmstat on a small simulated machine.
#include "pagealloc_fixture.h"
#include <gtest/gtest.h>
#include <host/support.h>
#include <ovrel/errno.h>
#include <ovrel/seq_buf.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Renders the /proc texts into a string and compares them with exact lines or fragments. Each test
// first builds its own machine and plants counter values, folding the differentials where a show
// function would otherwise miss them, then passes the show function to the fixture's text helper.
// Expected numbers follow from the layout: 64 MB of 4 KB pages is 16384 pages, or 16 free blocks
// of order 10. The fixture only tears the machine down, so a test must set one up before it
// prints.
constexpr unsigned long BASE = 0x40000;

struct ProcText : ::testing::Test {
    void TearDown() override { pa_teardown(); }
    char buf[1 << 16];
    seq_buf s;
    // Takes any callable that accepts a seq_buf pointer and drops its return value; tests that
    // need the value capture it in a lambda. The buffer is reset on each call, and the string is
    // cut by the used length, not by a terminator. Output too long for the buffer fails the test.
    template <typename F> std::string text(F show)
    {
        seq_buf_init(&s, buf, sizeof(buf));
        show(&s);
        EXPECT_FALSE(seq_buf_has_overflowed(&s));
        return std::string(buf, seq_buf_used(&s));
    }
    // 32 MB of DMA32 and 32 MB of Normal memory; DMA empty
    void two_zones()
    {
        pa_layout l = pa_one_node(64);
        // 32 << 8 is 8192 pages of 4 KB, so DMA32 takes the first 32 MB and Normal the rest. Each
        // zone starts with 8192 / 1024 = 8 free blocks of order 10.
        l.dma32_end_pfn = BASE + (32UL << 8);
        pa_setup(l);
    }
};

TEST_F(ProcText, BuddyinfoListsPopulatedZones)
{
    two_zones();
    EXPECT_EQ(text(buddyinfo_show),
              "Node 0, zone    DMA32      0      0      0      0      0      0      0      0      0      0      8 \n"
              "Node 0, zone   Normal      0      0      0      0      0      0      0      0      0      0      8 \n");
    page *p = alloc_pages(GFP_KERNEL, 4);
    ASSERT_NE(p, nullptr);
    // The 16 pages come out of one order-10 block of Normal. Splitting it leaves 1024 - 16 = 1008
    // pages, one block each of orders 4 to 9 (16 + 32 + ... + 512), and 7 whole blocks.
    EXPECT_EQ(text(buddyinfo_show),
              "Node 0, zone    DMA32      0      0      0      0      0      0      0      0      0      0      8 \n"
              "Node 0, zone   Normal      0      0      0      0      1      1      1      1      1      1      7 \n");
    __free_pages(p, 4);
}

TEST_F(ProcText, PagetypeinfoFreeListsAndBlockTypes)
{
    pa_setup(pa_one_node(64));
    // Changes only the type of the second pageblock; its free pages stay on the list they are on.
    // So all 16 free blocks still count as Movable, while the block totals read 1 Unmovable and 31
    // Movable, 16384 / 512 = 32 together.
    set_pageblock_migratetype(pfn_to_page(BASE + 512), MIGRATE_UNMOVABLE);
    EXPECT_EQ(text(pagetypeinfo_show),
              "Page block order: 9\n"
              "Pages per block:  512\n"
              "\n"
              "Free pages count per migrate type at order       0      1      2      3      4      5      6      7 "
              "     8      9     10 \n"
              "Node    0, zone   Normal, type    Unmovable      0      0      0      0      0      0      0      0 "
              "     0      0      0 \n"
              "Node    0, zone   Normal, type      Movable      0      0      0      0      0      0      0      0 "
              "     0      0     16 \n"
              "Node    0, zone   Normal, type  Reclaimable      0      0      0      0      0      0      0      0 "
              "     0      0      0 \n"
              "Node    0, zone   Normal, type   HighAtomic      0      0      0      0      0      0      0      0 "
              "     0      0      0 \n"
              "Node    0, zone   Normal, type          CMA      0      0      0      0      0      0      0      0 "
              "     0      0      0 \n"
              "Node    0, zone   Normal, type      Isolate      0      0      0      0      0      0      0      0 "
              "     0      0      0 \n"
              "\n"
              "Number of blocks type     Unmovable      Movable  Reclaimable   HighAtomic          CMA      Isolate \n"
              "Node 0, zone   Normal            1           31            0            0            0            0 \n");
}

TEST_F(ProcText, ZoneinfoUnpopulatedAndPopulatedZones)
{
    pa_setup(pa_one_node(64));
    pglist_data *pgdat = NODE_DATA(0);
    zone *z = pa_zone(0, ZONE_NORMAL);
    // 1024 base pages make 1024 / 512 = 2 huge pages in the output.
    mod_node_page_state(pgdat, NR_ANON_THPS, 1024); // shown in huge pages
    mod_node_page_state(pgdat, NR_FILE_PAGES, 7);
    // Brings the small node changes above into the totals. It runs before the raw store below, so
    // that no zone differential is added to the -3.
    refresh_cpu_vm_stats(false);
    atomic_long_set(&z->vm_stat[NR_ZONE_ACTIVE_ANON], -3); // outstanding differentials: read as 0
    __count_numa_event(z, NUMA_LOCAL);                      // folded before printing
    // Enough failures for the node to be printed as unreclaimable, checked near the end of the
    // text.
    pgdat->kswapd_failures = 16;
    std::string t = text(zoneinfo_show);

    const char *unpopulated = "Node 0, zone      DMA\n"
                              "  pages free     0\n"
                              "        boost    0\n"
                              "        min      0\n"
                              "        low      0\n"
                              "        high     0\n"
                              "        spanned  0\n"
                              "        present  0\n"
                              "        managed  0\n"
                              "        cma      0\n"
                              "        protection: (0, 0, 0, 0)\n";
    // DMA must open the text and be followed at once by DMA32, which shows that an empty zone
    // prints nothing after its protection line.
    EXPECT_EQ(t.find(std::string(unpopulated) + "Node 0, zone    DMA32\n"), 0U) << t;
    // the node's items come once, with its first populated zone
    size_t normal = t.find("Node 0, zone   Normal\n  per-node stats\n      nr_inactive_anon 0\n");
    ASSERT_NE(normal, std::string::npos) << t;
    // First and last occurrence coincide, so the heading appears exactly once.
    EXPECT_EQ(t.find("per-node stats"), t.rfind("per-node stats"));
    EXPECT_NE(t.find("\n      nr_file_pages 7\n"), std::string::npos);
    EXPECT_NE(t.find("\n      nr_anon_transparent_hugepages 2\n"), std::string::npos);
    // The watermarks climb from min by a quarter of it: 256, 320, 384. The fragment starts at the
    // last node item to pin the step from node statistics to zone fields.
    EXPECT_NE(t.find("\n      pgpromote_candidate 0\n"
                     "  pages free     16384\n"
                     "        boost    0\n"
                     "        min      256\n"
                     "        low      320\n"
                     "        high     384\n"
                     "        spanned  16384\n"
                     "        present  16384\n"
                     "        managed  16384\n"
                     "        cma      0\n"
                     "        protection: (0, 0, 0, 0)\n"
                     "      nr_free_pages 16384\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("\n      nr_zone_active_anon 0\n"), std::string::npos);
    EXPECT_NE(t.find("\n      nr_mlock     0\n"), std::string::npos);
    EXPECT_NE(t.find("\n      numa_local   1\n"), std::string::npos);
    // Batch, high mark and threshold are read from the zone, so the expected text follows whatever
    // set-up computed.
    int batch = per_cpu_ptr(z->pagesets, 0)->batch, high = per_cpu_ptr(z->pagesets, 0)->high;
    std::ostringstream cpu0;
    cpu0 << "\n  pagesets\n    cpu: 0\n              count: 0\n              high:  " << high
         << "\n              batch: " << batch << "\n  vm stats threshold: "
         << (int)per_cpu_ptr(z->cpu_stats, 0)->stat_threshold << "\n    cpu: 1\n";
    EXPECT_NE(t.find(cpu0.str()), std::string::npos) << t;
    // 262144 is BASE, the first page frame of the node.
    size_t tail = t.find("\n  node_unreclaimable:  1\n  start_pfn:           262144\nNode 0, zone  Movable\n");
    ASSERT_NE(tail, std::string::npos) << t;
    // the empty Movable zone ends the file after its protection line
    std::string movable = t.substr(t.find("Node 0, zone  Movable\n"));
    // strchr yields the DMA text from its first newline on, so the same body is compared under
    // another zone name.
    EXPECT_EQ(movable, std::string("Node 0, zone  Movable") + (strchr(unpopulated, '\n')));
}

// The newline that ends the text adds no empty entry, so the size is the true number of lines.
std::vector<std::string> lines_of(const std::string &t)
{
    std::vector<std::string> lines;
    std::istringstream in(t);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

TEST_F(ProcText, VmstatNamesOrderAndConversions)
{
    pa_setup(pa_one_node(64));
    // Halving rounds down: 7 sectors show as 3 and 8 as 4.
    count_vm_events(PGPGIN, 7);  // 512-byte sectors, shown in KB
    count_vm_events(PGPGOUT, 8);
    count_vm_events(PGFAULT, 5);
    mod_node_page_state(NODE_DATA(0), NR_SHMEM_THPS, 1536);
    refresh_cpu_vm_stats(false);
    // Stored after the fold so nothing shifts it; a negative total must print as 0.
    atomic_long_set(&vm_node_stat[NR_FILE_DIRTY], -4);
    int ret = 0;
    std::string t = text([&](seq_buf *m) { ret = vmstat_show(m); });
    EXPECT_EQ(ret, 0);
    std::vector<std::string> lines = lines_of(t);
    // 168 lines are named by vmstat_text, and nr_unstable follows as a fixed last line.
    ASSERT_EQ(lines.size(), 169U);
    for (int i = 0; i < 168; i++)
        EXPECT_EQ(lines[i].substr(0, lines[i].find(' ')), vmstat_text[i]) << i;
    // The fixed indices follow the order of the groups: zone items from 0, NUMA events from 11,
    // node items from 17, the two dirty thresholds at 60 and 61, and events from 62. A counter
    // added to one group shifts all later ones.
    EXPECT_EQ(lines[0], "nr_free_pages 16384");
    EXPECT_EQ(lines[11], "numa_hit 0");
    EXPECT_EQ(lines[17], "nr_inactive_anon 0");
    EXPECT_EQ(lines[17 + NR_FILE_DIRTY], "nr_dirty 0");
    EXPECT_EQ(lines[17 + NR_SHMEM_THPS], "nr_shmem_hugepages 3");
    EXPECT_EQ(lines[60], "nr_dirty_threshold 2222");
    EXPECT_EQ(lines[61], "nr_dirty_background_threshold 1111");
    EXPECT_EQ(lines[62], "pgpgin 3");
    EXPECT_EQ(lines[63], "pgpgout 4");
    EXPECT_EQ(lines[62 + PGFAULT], "pgfault 5");
    EXPECT_EQ(lines[167], "zswpout 0");
    EXPECT_EQ(lines[168], "nr_unstable 0");
}

TEST_F(ProcText, VmstatWithoutMemoryForItsSnapshot)
{
    pa_setup(pa_one_node(64));
    // The very first allocation fails, so the show function must return the error before it has
    // written anything.
    host_fail_allocations_after(0);
    int ret = 0;
    std::string t = text([&](seq_buf *m) { ret = vmstat_show(m); });
    host_stop_failing_allocations();
    EXPECT_EQ(ret, -ENOMEM);
    EXPECT_EQ(t, "");
}

TEST_F(ProcText, FragmentationIndices)
{
    two_zones();
    const std::string all_free_unusable = "0.000 0.000 0.000 0.000 0.000 0.000 0.000 0.000 0.000 0.000 0.000 \n";
    const std::string all_free_extfrag = "-1.000 -1.000 -1.000 -1.000 -1.000 -1.000 -1.000 -1.000 -1.000 -1.000 -1.000 \n";
    // With only order-10 blocks free, no free memory is unusable at any order. The failure index
    // is -1.000 wherever a large enough block exists.
    EXPECT_EQ(text(unusable_show), "Node 0, zone    DMA32 " + all_free_unusable + "Node 0, zone   Normal " + all_free_unusable);
    EXPECT_EQ(text(extfrag_show), "Node 0, zone    DMA32 " + all_free_extfrag + "Node 0, zone   Normal " + all_free_extfrag);

    // Normal left with one free page of order 0 and one block of order 2:
    // 5 free pages in 2 blocks
    zone *z = pa_zone(0, ZONE_NORMAL);
    std::vector<page *> blocks;
    // Takes blocks until both zones are empty; the flags let the allocator go below the
    // watermarks, which would otherwise stop it early.
    while (page *p = alloc_pages(GFP_ATOMIC | __GFP_MEMALLOC | __GFP_NOWARN, MAX_ORDER))
        blocks.push_back(p);
    // Pages parked on per-CPU lists do not count as free in the zone and could return later, so
    // they are flushed before the zero check.
    __drain_all_pages(nullptr, true);
    ASSERT_EQ(pa_free_pages(z), 0UL);
    // Without any free page the unusable index is 1.000 at every order and the failure index
    // 0.000.
    EXPECT_EQ(text(unusable_show).substr(text(unusable_show).find("Normal")),
              "Normal 1.000 1.000 1.000 1.000 1.000 1.000 1.000 1.000 1.000 1.000 1.000 \n");
    EXPECT_NE(text(extfrag_show).find("Normal  0.000  0.000  0.000 "), std::string::npos);
    page *b = nullptr;
    for (page *p : blocks)
        if (page_zone(p) == z)
            b = p;
    ASSERT_NE(b, nullptr);
    unsigned long flags;
    spin_lock_irqsave(&z->lock, flags);
    // An allocated block holds a reference, while pages entering the free lists must have a count
    // of 0. The zone lock has to be held around both frees.
    set_page_count(b, 0);
    __free_one_page(b, page_to_pfn(b), z, 0, MIGRATE_MOVABLE, FPI_NONE);
    set_page_count(b + 4, 0);
    // Page b alone and the four pages from b + 4 cannot merge: the order-2 buddy of b + 4 starts
    // at b, where only a single page is free.
    __free_one_page(b + 4, page_to_pfn(b + 4), z, 2, MIGRATE_MOVABLE, FPI_NONE);
    spin_unlock_irqrestore(&z->lock, flags);
    // order 0: all usable; order 1 and 2: the lone page (1 of 5, 0.200); from
    // order 3 nothing (1.000). The failure index at order 3:
    // 1000 - (1000 + 5000 / 8) / 2 = 188
    EXPECT_EQ(text(unusable_show).substr(text(unusable_show).find("Normal")),
              "Normal 0.000 0.200 0.200 1.000 1.000 1.000 1.000 1.000 1.000 1.000 1.000 \n");
    std::string ext = text(extfrag_show);
    // Orders 0 to 2 stay at -1.000 because the order-2 block can serve them.
    EXPECT_NE(ext.find("Normal -1.000 -1.000 -1.000  0.188 "), std::string::npos) << ext;
}

} // namespace
