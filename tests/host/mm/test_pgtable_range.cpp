// Range arithmetic of page-table walks: the gather's flush plan (stride,
// level hint, leaf-only, whole-id fall-back), the bounds of the tables that
// freeing a range may release between its neighbours, and the fault-around
// window and its tunable.
#include <gtest/gtest.h>
#include <ovrel/errno.h>
#include <ovrel/tlb.h>

namespace {

constexpr unsigned long K4 = 4096, M2 = 2UL << 20, G1 = 1UL << 30;

mmu_gather gather(unsigned long start, unsigned long end, bool ptes, bool pmds, bool freed)
{
    mmu_gather g = {};
    g.start = start;
    g.end = end;
    g.cleared_ptes = ptes;
    g.cleared_pmds = pmds;
    g.freed_tables = freed;
    return g;
}

TEST(TlbPlan, StrideLevelAndLeafOnlyFollowWhatWasCleared)
{
    struct {
        bool ptes, pmds, freed;
        unsigned long stride;
        int level;
        bool last_level;
    } rows[] = {
        {true, false, false, K4, 3, true},   // PTEs only: leaf entries, level 3
        {false, true, false, M2, 2, true},   // a huge PMD
        {true, true, false, K4, 0, true},    // two levels: no hint
        {true, true, true, K4, 0, false},    // freed tables: walks too, no hint
        {false, false, true, K4, 0, false},  // tables only
    };
    for (const auto &r : rows) {
        mmu_gather g = gather(0x10000, 0x13000, r.ptes, r.pmds, r.freed);
        tlb_flush_plan p = tlb_plan_flush(&g, false);
        EXPECT_EQ(p.stride, r.stride);
        EXPECT_EQ(p.level, r.level);
        EXPECT_EQ(p.last_level, r.last_level);
        EXPECT_FALSE(p.whole_asid);
    }
}

TEST(TlbPlan, RangeIsRoundedToTheStride)
{
    mmu_gather g = gather(M2 + K4, 2 * M2 + 3 * K4, false, true, false);
    tlb_flush_plan p = tlb_plan_flush(&g, false);
    EXPECT_EQ(p.start, M2);
    EXPECT_EQ(p.end, 3 * M2);
}

TEST(TlbPlan, LongRangesFlushTheWholeId)
{
    // 511 pages are walked, 512 are not (without range invalidation)
    mmu_gather g = gather(0, 511 * K4, true, false, false);
    EXPECT_FALSE(tlb_plan_flush(&g, false).whole_asid);
    g.end = 512 * K4;
    EXPECT_TRUE(tlb_plan_flush(&g, false).whole_asid);
    EXPECT_FALSE(tlb_plan_flush(&g, true).whole_asid);
    // 2^21 pages are too many even for range operations
    g.end = (1UL << 21) * K4;
    EXPECT_TRUE(tlb_plan_flush(&g, true).whole_asid);
}

TEST(TlbPlan, TeardownFlushesTheIdOnlyForFreedTables)
{
    mmu_gather g = gather(~0UL, ~0UL, true, false, false);
    g.fullmm = 1;
    EXPECT_FALSE(tlb_plan_flush(&g, false).whole_asid);
    g.freed_tables = 1;
    EXPECT_TRUE(tlb_plan_flush(&g, false).whole_asid);
}

TEST(PgtableFreeBounds, NeighboursKeepTheirTables)
{
    struct {
        unsigned long addr, end, floor, ceiling;
        bool ok;
        unsigned long out_addr, out_end;
    } rows[] = {
        // alone in the space: whole 2 MB blocks around the range
        {M2 + K4, M2 + 2 * K4, 0, 0, true, M2, M2 + 2 * K4},
        // the lower neighbour ends in the same 2 MB: start moves up a block
        {M2 + 8 * K4, 3 * M2, M2 + 4 * K4, 0, true, 2 * M2, 3 * M2},
        // ... and a range inside that shared block frees nothing
        {M2 + 8 * K4, 2 * M2, M2 + 4 * K4, 0, false, 0, 0},
        // the upper neighbour starts in the last 2 MB: end moves down
        {M2, 2 * M2 + K4, 0, 2 * M2 + 8 * K4, true, M2, M2 + K4},
        // both neighbours within the one block: nothing may go
        {M2 + 8 * K4, M2 + 9 * K4, M2 + 4 * K4, M2 + 16 * K4, false, 0, 0},
        // a ceiling below 2 MB rounds to 0: nothing
        {0, K4, 0, K4 * 8, false, 0, 0},
        // a floor in the top block: moving up wraps to 0
        {~0UL - M2 + 1, ~0UL, ~0UL - K4, 0, false, 0, 0},
    };
    for (const auto &r : rows) {
        unsigned long a = r.addr, e = r.end;
        EXPECT_EQ(pgtable_free_bounds(&a, &e, r.floor, r.ceiling), r.ok) << std::hex << r.addr;
        if (r.ok) {
            EXPECT_EQ(a, r.out_addr);
            EXPECT_EQ(e, r.out_end);
        }
    }
}

TEST(PgtableFreeBounds, UpperTablesGoOnlyWhenTheirWholeSpanIsFree)
{
    // an area alone in its 1 GB span: the middle table may go
    EXPECT_TRUE(pgtable_span_is_free(G1 + M2, G1 + 2 * M2, ~(G1 - 1), 0, 0));
    // a neighbour below in the same 1 GB
    EXPECT_FALSE(pgtable_span_is_free(G1 + M2, G1 + 2 * M2, ~(G1 - 1), G1 + K4, 0));
    // a neighbour above in the same 1 GB
    EXPECT_FALSE(pgtable_span_is_free(G1 + M2, G1 + 2 * M2, ~(G1 - 1), 0, G1 + 4 * M2));
    // the neighbour above starts in the next 1 GB
    EXPECT_TRUE(pgtable_span_is_free(G1 + M2, 2 * G1, ~(G1 - 1), 0, 2 * G1 + M2));
}

TEST(FaultAround, WindowStopsAtTheAreaAndTheTable)
{
    unsigned long start, first, last;
    // 16 pages around a fault in the middle of a large area
    const unsigned long base = 0x400000, pgoff0 = 100;
    unsigned long addr = base + 20 * K4;
    fault_around_window(addr, pgoff0 + 20, base, pgoff0, 1000, 16, &start, &first, &last);
    EXPECT_EQ(start, base + 16 * K4);
    EXPECT_EQ(first, pgoff0 + 16);
    EXPECT_EQ(last, pgoff0 + 31);
    // the area starts inside the window: no earlier than its start
    fault_around_window(base + 3 * K4, pgoff0 + 3, base + 2 * K4, pgoff0 + 1, 100, 16, &start,
                        &first, &last);
    EXPECT_EQ(start, base + 2 * K4);
    EXPECT_EQ(first, pgoff0 + 2);
    // near the end of the area: its last page
    fault_around_window(base + 5 * K4, pgoff0 + 5, base, pgoff0, 8, 16, &start, &first, &last);
    EXPECT_EQ(last, pgoff0 + 7);
    // near the end of a PTE table (entry 510): that table's last entry
    unsigned long t = M2 - 2 * K4;
    fault_around_window(t, 510, 0, 0, 4096, 512, &start, &first, &last);
    EXPECT_EQ(start, 0UL);
    EXPECT_EQ(first, 0UL);
    EXPECT_EQ(last, 511UL);
}

TEST(FaultAround, TunableIsAPowerOfTwoWithinOneTable)
{
    struct {
        unsigned long in;
        int ret;
        unsigned long out;
    } rows[] = {
        {0, 0, 4096}, {4096, 0, 4096}, {8191, 0, 4096}, {8192, 0, 8192},
        {100000, 0, 65536}, {2097152, 0, 2097152}, {2101248, -EINVAL, 2097152},
    };
    unsigned long saved = fault_around_bytes;
    for (const auto &r : rows) {
        EXPECT_EQ(fault_around_bytes_set(r.in), r.ret) << r.in;
        EXPECT_EQ(fault_around_bytes, r.out) << r.in;
    }
    fault_around_bytes = saved;
}

} // namespace
