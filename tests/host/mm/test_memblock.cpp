// Boot memory blocks over a simulated physical arena.
#include <gtest/gtest.h>
#include <host/physmem.h>
#include <asm/memory.h>
#include <ovrel/kernel.h>
#include <host/support.h>
#include <ovrel/memblock.h>
#include <ovrel/mmzone.h>
#include <vector>

// Drives the boot memory lists with made-up ranges, and backs 16 MB of them with host memory for
// the tests in which the allocator writes to what it finds. Every call works on the one global
// memblock: the memory list says what exists, the reserved list what is taken, and an allocation
// searches the first minus the second and adds its result to the second. Since lists, direction
// and ceiling live in that global, the fixture puts back a saved copy around each test. Preference
// for mirrored memory outlives that copy, so the order of the last test matters.
extern bool mirrored_kernelcore;

namespace {

// Copied before any test runs. It holds the pointers to the static arrays but not their contents,
// which is why reset() also rewrites the first entry of each list.
const memblock_state pristine = memblock;

// Flags and node are left out, so equal ranges may still differ in those. The frame tests store
// frame numbers here, and the resume test stores an end in place of the size.
struct range {
    phys_addr_t base, size;
    bool operator==(const range &o) const { return base == o.base && size == o.size; }
};
std::ostream &operator<<(std::ostream &os, const range &r)
{
    return os << std::hex << "[0x" << r.base << "+0x" << r.size << "]";
}

std::vector<range> entries(const memblock_list &t)
{
    std::vector<range> v;
    // An empty list still has one entry of size 0, which is a placeholder and not a range.
    for (unsigned long i = 0; i < t.used_entries; i++)
        if (t.regions[i].size)
            v.push_back({t.regions[i].base, t.regions[i].size});
    return v;
}

phys_addr_t sum(const memblock_list &t)
{
    // Adds up the entries afresh, to be compared with the bytes_total that the code under test
    // keeps as it goes.
    phys_addr_t s = 0;
    for (unsigned long i = 0; i < t.used_entries; i++)
        s += t.regions[i].size;
    return s;
}

// 16 MB of host memory standing for [0x40000000, 0x41000000).
constexpr phys_addr_t ARENA = 0x40000000;
constexpr size_t ARENA_SIZE = 16 << 20;

class MemblockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Page alignment on the host matches that of ARENA, so an aligned physical address is also
        // an aligned pointer, up to 4096.
        arena = (char *)aligned_alloc(4096, ARENA_SIZE);
        host_physmem_map(ARENA, arena, ARENA_SIZE);
        reset();
    }
    // Empty lists in the static arrays, default direction and ceiling.
    static void reset()
    {
        memblock = pristine;
        // Earlier tests wrote to this static array, so its first entry is made the empty
        // placeholder again. Stale entries behind it do no harm, because the restored used_entries
        // does not reach them.
        memblock.memory.regions[0] = {0, 0, 0, MAX_NUMNODES};
        memblock.reserved.regions[0] = {0, 0, 0, MAX_NUMNODES};
        host_log_take();
    }
    void TearDown() override
    {
        // arrays grown during the test live in the arena
        memblock = pristine;
        // The mapping goes after memblock has let go of arrays in the arena and before the memory
        // is freed, so nothing is left pointing at freed memory.
        host_physmem_map(0, nullptr, 0);
        free(arena);
    }
    char *arena = nullptr;
};

TEST_F(MemblockTest, AddMergesNeighboursOnlyWithEqualFlags)
{
    ASSERT_EQ(memblock_add(0x1000, 0x1000), 0);
    ASSERT_EQ(memblock_add(0x2000, 0x1000), 0);
    EXPECT_EQ(entries(memblock.memory), (std::vector<range>{{0x1000, 0x2000}}));

    ASSERT_EQ(memblock_add_node(0x3000, 0x1000, MAX_NUMNODES, MEMBLOCK_HOTPLUG), 0);
    // The ranges touch at 0x3000, but merging them would lose the flag of the second.
    EXPECT_EQ(entries(memblock.memory), (std::vector<range>{{0x1000, 0x2000}, {0x3000, 0x1000}}));
    EXPECT_EQ(memblock.memory.regions[1].flags, (u32)MEMBLOCK_HOTPLUG);
    // clearing the flag makes them mergeable again
    ASSERT_EQ(memblock_clear_hotplug(0x3000, 0x1000), 0);
    EXPECT_EQ(entries(memblock.memory), (std::vector<range>{{0x1000, 0x3000}}));
}

TEST_F(MemblockTest, OverlappingAddFillsOnlyTheGaps)
{
    memblock_add(0x10000, 0x1000);
    memblock_add(0x30000, 0x1000);
    memblock_add(0x50000, 0x1000);
    ASSERT_EQ(memblock.memory.bytes_total, 0x3000u);
    // The new range [0x8000, 0x58000) swallows all three entries. Only the uncovered part may be
    // added to the total, 0x50000 - 0x3000 = 0x4d000 bytes, or the 0x3000 would count twice.
    ASSERT_EQ(memblock_add(0x8000, 0x50000), 0);
    EXPECT_EQ(entries(memblock.memory), (std::vector<range>{{0x8000, 0x50000}}));
    EXPECT_EQ(memblock.memory.bytes_total, 0x50000u);
    EXPECT_EQ(sum(memblock.memory), memblock.memory.bytes_total);
}

TEST_F(MemblockTest, RemoveSplitsAndEmptiesToThePlaceholder)
{
    memblock_add(0x100000, 0x100000);
    // Cutting the middle leaves 0x40000 bytes below and 0xb0000 from 0x150000 up, so one entry
    // becomes two and the total drops by 0x10000.
    ASSERT_EQ(memblock_remove(0x140000, 0x10000), 0);
    EXPECT_EQ(entries(memblock.memory),
              (std::vector<range>{{0x100000, 0x40000}, {0x150000, 0xb0000}}));
    EXPECT_EQ(memblock.memory.bytes_total, 0xf0000u);

    ASSERT_EQ(memblock_remove(0, PHYS_ADDR_MAX), 0);
    // The count does not fall to 0: the last entry is turned into the placeholder that the next
    // add can overwrite.
    EXPECT_EQ(memblock.memory.used_entries, 1u);
    EXPECT_EQ(memblock.memory.regions[0].size, 0u);
    EXPECT_EQ(memblock.memory.regions[0].nid, MAX_NUMNODES);
    EXPECT_EQ(memblock.memory.bytes_total, 0u);
}

TEST_F(MemblockTest, RangePastTheTopIsClipped)
{
    // The base is 0x1000 below the top of the address space, so adding 0x10000 would wrap. The
    // size is cut to PHYS_ADDR_MAX - base = 0xfff.
    ASSERT_EQ(memblock_add(PHYS_ADDR_MAX - 0xfff, 0x10000), 0);
    EXPECT_EQ(memblock.memory.regions[0].size, 0xfffu);
    // An empty range counts as success and makes no entry.
    EXPECT_EQ(memblock_add(0x5000, 0), 0);
    EXPECT_EQ(memblock.memory.used_entries, 1u);
}

TEST_F(MemblockTest, QueriesByAddress)
{
    memblock_add(0x1000, 0x3000);
    memblock_add(0x10000, 0x4000);
    // A flag applies to a whole entry, so marking one page in the middle splits [0x10000, 0x14000)
    // into three.
    memblock_mark_nomap(0x12000, 0x1000);
    memblock_reserve(0x2000, 0x100);

    EXPECT_TRUE(memblock_is_memory(0x1000));
    EXPECT_FALSE(memblock_is_memory(0x4000));
    EXPECT_TRUE(memblock_is_map_memory(0x11000));
    EXPECT_FALSE(memblock_is_map_memory(0x12800));
    EXPECT_TRUE(memblock_is_memory(0x12800));
    EXPECT_TRUE(memblock_is_region_memory(0x1000, 0x3000));
    // The whole range must lie inside memory, and this one runs a single byte over.
    EXPECT_FALSE(memblock_is_region_memory(0x1000, 0x3001));
    EXPECT_FALSE(memblock_is_region_memory(0x8000, 0x10));
    // For reserved ranges an overlap is enough: [0x1f00, 0x2100) starts outside but reaches into
    // [0x2000, 0x2100).
    EXPECT_TRUE(memblock_is_region_reserved(0x1f00, 0x200));
    // Ends are exclusive, so a range starting at 0x2100 only touches the reservation.
    EXPECT_FALSE(memblock_is_region_reserved(0x2100, 0x100));
    EXPECT_TRUE(memblock_is_reserved(0x20ff));
    EXPECT_FALSE(memblock_is_reserved(0x2100));
    EXPECT_EQ(memblock_start_of_DRAM(), 0x1000u);
    EXPECT_EQ(memblock_end_of_DRAM(), 0x14000u);

    memblock_set_node(0x10000, 0x4000, &memblock.memory, 3);
    unsigned long s, e;
    EXPECT_EQ(memblock_search_pfn_nid(0x13, &s, &e), 3);
    EXPECT_EQ(s, 0x13u); // the no-map entry is its own region
    EXPECT_EQ(e, 0x14u);
    // Frame 0x9 is address 0x9000, in the hole between the two ranges.
    EXPECT_EQ(memblock_search_pfn_nid(0x9, &s, &e), -1);
}

TEST_F(MemblockTest, FreeRangesForwardAndBackward)
{
    memblock_add(0x1000, 0xf000);
    memblock_reserve(0x2000, 0x1000);
    memblock_reserve(0x5000, 0x1000);
    std::vector<range> fwd, rev;
    phys_addr_t s, e;
    u64 i;
    for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, nullptr)
        fwd.push_back({s, e - s});
    for_each_free_mem_range_reverse(i, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, nullptr)
        rev.push_back({s, e - s});
    // Memory [0x1000, 0x10000) less the two reserved pages leaves three pieces, and both
    // directions must find the same ones.
    std::vector<range> want = {{0x1000, 0x1000}, {0x3000, 0x2000}, {0x6000, 0xa000}};
    EXPECT_EQ(fwd, want);
    std::reverse(want.begin(), want.end());
    EXPECT_EQ(rev, want);

    // a no-map region is skipped unless asked for
    memblock_mark_nomap(0x6000, 0x1000);
    fwd.clear();
    for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, nullptr)
        fwd.push_back({s, e - s});
    EXPECT_EQ(fwd, (std::vector<range>{{0x1000, 0x1000}, {0x3000, 0x2000}, {0x7000, 0x9000}}));
}

TEST_F(MemblockTest, PfnRangesSkipRegionsWithoutAWholePage)
{
    memblock_add(0x1800, 0x1000);  // no whole page
    memblock_add(0x10800, 0x3000); // frames 0x11 and 0x12
    std::vector<range> got;
    unsigned long s, e;
    int i;
    // Starts round up and ends round down: [0x1800, 0x2800) becomes frames 2 to 2, which is empty,
    // and [0x10800, 0x13800) becomes 0x11 to 0x13.
    for_each_mem_pfn_range(i, MAX_NUMNODES, &s, &e, nullptr)
        got.push_back({s, e - s});
    EXPECT_EQ(got, (std::vector<range>{{0x11, 2}}));
}

TEST_F(MemblockTest, FreeFrameRangesOfAZone)
{
    memblock_add(0x10000, 0x20000);  // frames 0x10-0x30, node 0
    memblock_add(0x40000, 0x10000);  // frames 0x40-0x50, node 1
    memblock_add(0x60000, 0x10000);  // frames 0x60-0x70, node 0
    // Everything goes to node 0 first, and the next call moves the middle range to node 1. In the
    // other order this call would undo it.
    memblock_set_node(0, PHYS_ADDR_MAX, &memblock.memory, 0);
    memblock_set_node(0x40000, 0x10000, &memblock.memory, 1);
    memblock_reserve(0x14000, 0x1000);
    memblock_reserve(0x2f800, 0x800); // leaves no whole frame at 0x2f

    zone z{};
    z.node = 0;
    // Sets the zone to frames [start, end) and collects its free ranges as start and count. For
    // 0x12 to 0x65, the free frames 0x10 to 0x14 are clipped to 0x12 with count 2, and 0x60 to
    // 0x70 to 0x60 with count 5.
    auto walk = [&](unsigned long start, unsigned long end) {
        z.zone_start_pfn = start;
        z.spanned_pages = end - start;
        std::vector<range> got;
        unsigned long s = 1, e = 1;
        u64 i;
        for_each_free_mem_pfn_range_in_zone(i, &z, &s, &e)
            got.push_back({s, e - s});
        // A finished walk leaves ULONG_MAX and 0, which is how the loop knows to stop. Starting
        // both at 1 shows that the walk sets them even when it finds nothing.
        EXPECT_EQ(s, ULONG_MAX);
        EXPECT_EQ(e, 0UL);
        return got;
    };
    // clipped to the zone on both sides, the other node's memory skipped
    EXPECT_EQ(walk(0x12, 0x65), (std::vector<range>{{0x12, 2}, {0x15, 0x1a}, {0x60, 5}}));
    EXPECT_EQ(walk(0x16, 0x18), (std::vector<range>{{0x16, 2}}));
    // a zone in a hole, or past all memory, has none
    EXPECT_EQ(walk(0x30, 0x40), std::vector<range>{});
    EXPECT_EQ(walk(0x80, 0x90), std::vector<range>{});

    // the _from form resumes where a walk stopped
    z.zone_start_pfn = 0;
    z.spanned_pages = 0x100;
    unsigned long s, e;
    // Zero starts a walk from the beginning; the call then moves i on to the next range.
    u64 i = 0;
    __next_mem_pfn_range_in_zone(&i, &z, &s, &e);
    EXPECT_EQ(range({s, e}), range({0x10, 0x14}));
    std::vector<range> rest;
    for_each_free_mem_pfn_range_in_zone_from(i, &z, &s, &e)
        rest.push_back({s, e});
    // The loop body first runs on the s and e already held, so 0x10 to 0x14 comes up again before
    // the walk moves on.
    EXPECT_EQ(rest, (std::vector<range>{{0x10, 0x14}, {0x15, 0x2f}, {0x60, 0x70}}));
}

TEST_F(MemblockTest, AllocationNeverReturnsTheFirstPage)
{
    memblock_add(0, 0x3000);
    // The search runs top-down by default, so page 0x2000 goes first and 0x1000 next. The third
    // request fails although page 0 is free, because address 0 is the value that reports failure.
    EXPECT_EQ(memblock_phys_alloc_range(0x1000, 0x1000, 0, MEMBLOCK_ALLOC_ANYWHERE), 0x2000u);
    EXPECT_EQ(memblock_phys_alloc_range(0x1000, 0x1000, 0, MEMBLOCK_ALLOC_ANYWHERE), 0x1000u);
    EXPECT_EQ(memblock_phys_alloc_range(0x1000, 0x1000, 0, MEMBLOCK_ALLOC_ANYWHERE), 0u);
    EXPECT_EQ(entries(memblock.reserved), (std::vector<range>{{0x1000, 0x2000}}));
}

TEST_F(MemblockTest, AllocationDirectionAlignmentAndCeiling)
{
    memblock_add(ARENA, ARENA_SIZE);
    memblock_reserve(ARENA, 0x1000);
    // The first case takes 0x1800 from the end 0x41000000, giving 0x40ffe800, which rounds down to
    // 0x40ffe000. Bottom-up, the first free byte 0x40001000 rounds up to 0x40010000 for an
    // alignment of 0x10000. In the last case the window is 0x4000 bytes and the request 0x5000, so
    // the result is 0.
    struct {
        bool low_first;
        phys_addr_t ceiling, size, align, start, end, want;
    } cases[] = {
        // top-down from the end of memory, aligned down
        {false, MEMBLOCK_ALLOC_ANYWHERE, 0x1800, 0x1000, 0, MEMBLOCK_ALLOC_ANYWHERE,
         ARENA + ARENA_SIZE - 0x2000},
        // the ceiling bounds "accessible" requests
        {false, ARENA + 0x100000, 0x1000, 0x1000, 0, MEMBLOCK_ALLOC_ACCESSIBLE, ARENA + 0xff000},
        {false, ARENA + 0x100000, 0x1000, 0x1000, 0, MEMBLOCK_ALLOC_NOLEAKTRACE, ARENA + 0xff000},
        // bottom-up from the first free byte, aligned up
        {true, MEMBLOCK_ALLOC_ANYWHERE, 0x1000, 0x10000, 0, MEMBLOCK_ALLOC_ANYWHERE,
         ARENA + 0x10000},
        {true, MEMBLOCK_ALLOC_ANYWHERE, 0x100, 0x100, ARENA + 0x4000, ARENA + 0x8000,
         ARENA + 0x4000},
        // too big for the window
        {false, MEMBLOCK_ALLOC_ANYWHERE, 0x5000, 0x1000, ARENA + 0x4000, ARENA + 0x8000, 0},
    };
    for (auto &c : cases) {
        // The range handed out by one case stays reserved and would shift the answer of the next.
        reset();
        memblock_add(ARENA, ARENA_SIZE);
        memblock_reserve(ARENA, 0x1000);
        memblock_set_bottom_up(c.low_first);
        memblock_set_current_limit(c.ceiling);
        EXPECT_EQ(memblock_phys_alloc_range(c.size, c.align, c.start, c.end), c.want)
            << std::hex << "size 0x" << c.size << " align 0x" << c.align;
    }
}

TEST_F(MemblockTest, ZeroAlignmentIsReportedAndCacheLineAligned)
{
    memblock_add(ARENA, ARENA_SIZE);
    int dumps = host_stack_dumps;
    phys_addr_t p = memblock_phys_alloc_range(0x10, 0, 0, MEMBLOCK_ALLOC_ANYWHERE);
    EXPECT_EQ(p % 64, 0u);
    EXPECT_EQ(host_stack_dumps, dumps + 1);
}

TEST_F(MemblockTest, PointerAllocationIsZeroedLinearMemory)
{
    memblock_add(ARENA, ARENA_SIZE);
    // A non-zero fill, so that zeros read back later must have been written by the allocator.
    memset(arena, 0xa5, ARENA_SIZE);
    char *p = (char *)memblock_alloc_try_nid(100, 8, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(p, arena);
    EXPECT_LT(p, arena + ARENA_SIZE);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(p[i], 0);
    EXPECT_TRUE(memblock_is_reserved(virt_to_phys(p)));
    memblock_phys_free(virt_to_phys(p), 100);
    EXPECT_FALSE(memblock_is_reserved(virt_to_phys(p)));

    // a minimum address that cannot be met falls back to 0
    void *q = memblock_alloc_try_nid(0x1000, 0x1000, ARENA + ARENA_SIZE, MEMBLOCK_ALLOC_ACCESSIBLE,
                                     NUMA_NO_NODE);
    EXPECT_NE(q, nullptr);
    // Twice the memory there is: the call returns null and does not stop the boot.
    EXPECT_EQ(memblock_alloc_try_nid(ARENA_SIZE * 2, 8, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE),
              nullptr);
}

TEST_F(MemblockTest, NodePreferenceAndExactNode)
{
    memblock_add_node(ARENA, 0x800000, 0, 0);
    memblock_add_node(ARENA + 0x800000, 0x800000, 1, 0);
    phys_addr_t p = memblock_phys_alloc_try_nid(0x1000, 0x1000, 0);
    // A top-down search that ignored the node would land in the upper half, so an address in the
    // lower half shows that node 0 was honoured.
    EXPECT_LT(p, ARENA + 0x800000);
    EXPECT_GE(p, ARENA);
    // node 2 has nothing: the plain allocator falls back, the exact one fails
    EXPECT_NE(memblock_phys_alloc_try_nid(0x1000, 0x1000, 2), 0u);
    EXPECT_EQ(memblock_alloc_exact_nid_raw(0x1000, 0x1000, 0, MEMBLOCK_ALLOC_ACCESSIBLE, 2),
              nullptr);
    // MAX_NUMNODES is taken as "any node", with a warning
    int warnings = host_warnings();
    EXPECT_NE(memblock_phys_alloc_try_nid(0x1000, 0x1000, MAX_NUMNODES), 0u);
    // An upper bound only, since a warning issued once per run may already have been used up.
    EXPECT_LE(host_warnings(), warnings + 1);
}

TEST_F(MemblockTest, CapKeepsNoMapRegionsOnBothSides)
{
    memblock_add(0x100000, 0x100000);
    memblock_add(0x300000, 0x100000);
    memblock_add(0x500000, 0x100000);
    memblock_add(0x700000, 0x100000);
    memblock_mark_nomap(0x100000, 0x100000);
    memblock_mark_nomap(0x700000, 0x100000);
    memblock_reserve(0x100000, 0x1000);
    memblock_reserve(0x340000, 0x1000);
    memblock_reserve(0x500000, 0x1000);

    // The window is [0x320000, 0x360000). The range at 0x300000 is trimmed on both sides and the
    // one at 0x500000 goes, while the no-map ranges stay whole outside the window.
    memblock_cap_memory_range(0x320000, 0x40000);
    EXPECT_EQ(entries(memblock.memory),
              (std::vector<range>{{0x100000, 0x100000}, {0x320000, 0x40000}, {0x700000, 0x100000}}));
    // Reservations get no such exception: the one at 0x100000 is dropped although the no-map
    // memory under it stays.
    EXPECT_EQ(entries(memblock.reserved), (std::vector<range>{{0x340000, 0x1000}}));
    EXPECT_EQ(sum(memblock.memory), memblock.memory.bytes_total);
}

TEST_F(MemblockTest, CapWithoutMemoryWarns)
{
    memblock_cap_memory_range(0, 0x1000);
    EXPECT_NE(host_log_take().find("memblock_cap_memory_range: No memory registered yet"),
              std::string::npos);
}

TEST_F(MemblockTest, MemoryLimits)
{
    // the limit counts memory, not addresses
    memblock_add(0x100000, 0x100000);
    memblock_add(0x400000, 0x100000);
    memblock_reserve(0x480000, 0x1000);
    // The first range uses up 0x100000 of the limit, and the other 0x80000 come from the second,
    // so the cut falls at 0x480000. The reservation starting right there goes too.
    memblock_mem_limit_remove_map(0x180000);
    EXPECT_EQ(entries(memblock.memory), (std::vector<range>{{0x100000, 0x100000}, {0x400000, 0x80000}}));
    EXPECT_TRUE(entries(memblock.reserved).empty());

    reset();
    memblock_add(0x100000, 0x100000);
    memblock_add(0x400000, 0x100000);
    memblock_reserve(0x480000, 0x1000);
    memblock_reserve(0x100000, 0x1000);
    memblock_enforce_memory_limit(0x180000);
    EXPECT_EQ(entries(memblock.memory), (std::vector<range>{{0x100000, 0x100000}, {0x400000, 0x80000}}));
    // The reserved list is cut at the same address, 0x480000, so only the lower reservation is
    // left.
    EXPECT_EQ(entries(memblock.reserved), (std::vector<range>{{0x100000, 0x1000}}));

    // more limit than memory, or no limit: nothing happens
    memblock_enforce_memory_limit(0x10000000);
    memblock_enforce_memory_limit(0);
    memblock_mem_limit_remove_map(0x10000000);
    EXPECT_EQ(memblock_phys_mem_size(), 0x180000u);
}

TEST_F(MemblockTest, TrimRoundsInwardAndKeepsTheTotal)
{
    memblock_add(0x1800, 0x3000);  // -> [0x2000, 0x4000)
    memblock_add(0x10100, 0x800);  // vanishes
    memblock_add(0x20000, 0x2000); // untouched
    // [0x1800, 0x4800) shrinks to whole pages. [0x10100, 0x10900) would start at 0x11000 and end
    // at 0x10000, so it is removed.
    memblock_trim_memory(0x1000);
    EXPECT_EQ(entries(memblock.memory), (std::vector<range>{{0x2000, 0x2000}, {0x20000, 0x2000}}));
    EXPECT_EQ(memblock.memory.bytes_total, 0x4000u);
}

TEST_F(MemblockTest, GrowingTheReservedArrayAvoidsTheRangeBeingReserved)
{
    memblock_add(ARENA, ARENA_SIZE);
    // growing is refused until the linear map exists
    memblock_allow_resize();
    memblock_entry *initial = memblock.reserved.regions;
    unsigned long initial_max = memblock.reserved.max;
    // fill the array with separate ranges, then reserve the top of the arena,
    // where a top-down search would otherwise put the new array
    unsigned long n = 0;
    // Ranges of 0x1000 bytes placed 0x2000 apart never touch, so none merge and each takes an
    // entry until the array is full.
    while (memblock.reserved.used_entries < initial_max) {
        ASSERT_EQ(memblock_reserve(ARENA + n * 0x2000, 0x1000), 0);
        n++;
    }
    phys_addr_t big = ARENA + ARENA_SIZE - 0x100000;
    // The full array must double before this range can be entered. The search for its new place
    // therefore runs while the range is not yet in the list, and has to be told to keep off it.
    ASSERT_EQ(memblock_reserve(big, 0x100000), 0);
    ASSERT_NE(memblock.reserved.regions, initial);
    EXPECT_EQ(memblock.reserved.max, initial_max * 2);
    phys_addr_t array = virt_to_phys(memblock.reserved.regions);
    phys_addr_t array_size = PAGE_ALIGN(memblock.reserved.max * sizeof(memblock_entry));
    // The array must lie wholly below the range or wholly above it.
    EXPECT_TRUE(array + array_size <= big || array >= big + 0x100000);
    // the new array is itself reserved, and nothing was lost
    EXPECT_TRUE(memblock_is_reserved(array));
    EXPECT_TRUE(memblock_is_reserved(big));
    // The last range entered before the move shows that the old entries were copied to the end.
    EXPECT_TRUE(memblock_is_reserved(ARENA + (n - 1) * 0x2000));
    EXPECT_EQ(sum(memblock.reserved), memblock.reserved.bytes_total);
}

TEST_F(MemblockTest, GrowingTheMemoryArrayWhenCountingFirst)
{
    memblock_add(ARENA, ARENA_SIZE);
    // The ranges added below lie above 4 GB and have no host memory behind them. Without this
    // ceiling a top-down search would put the grown array there, and writing to it would fail.
    memblock_set_current_limit(ARENA + ARENA_SIZE);
    memblock_allow_resize();
    // 1100 separate ranges above the arena; the array has 1024 entries
    for (unsigned i = 0; i < 1100; i++)
        ASSERT_EQ(memblock_add(0x100000000ULL + i * 0x2000ULL, 0x1000), 0) << i;
    EXPECT_EQ(memblock.memory.max, 2048u);
    // The arena plus 1100 ranges.
    EXPECT_EQ(memblock.memory.used_entries, 1101u);
    // one add that bridges all of them fills every gap at once
    ASSERT_EQ(memblock_add(0x100000000ULL, 1100 * 0x2000ULL), 0);
    // The 1100 gaps are filled and everything above 4 GB merges into one entry, which leaves that
    // and the arena.
    EXPECT_EQ(memblock.memory.used_entries, 2u);
    EXPECT_EQ(sum(memblock.memory), memblock.memory.bytes_total);
}

TEST_F(MemblockTest, DumpListsBothLists)
{
    memblock_add_node(0x1000, 0x1000, 2, 0);
    memblock_reserve(0x1000, 0x10);
    // The dump prints only while this is on. It is switched off straight after, so later tests do
    // not fill the log.
    memblock_log_on = true;
    memblock_dump_all();
    memblock_log_on = false;
    // Taking the log also empties it, so the text is kept for all the searches below.
    std::string log = host_log_take();
    EXPECT_NE(log.find("MEMBLOCK configuration:"), std::string::npos);
    EXPECT_NE(log.find(" memory.cnt  = 0x1"), std::string::npos);
    EXPECT_NE(log.find("[0x0000000000001000-0x0000000000001fff], 0x0000000000001000 bytes on node 2 flags: 0x0"),
              std::string::npos) << log;
    EXPECT_NE(log.find(" reserved[0x0]"), std::string::npos);
}

// Runs last: mirrored memory, once seen, stays preferred.
TEST_F(MemblockTest, ZzExhaustedMirrorFallsBackWithAWarning)
{
    memblock_add(ARENA, ARENA_SIZE);
    EXPECT_EQ(memblock_mark_mirror(ARENA, 0x2000), 0);
    EXPECT_EQ(memblock.memory.regions[0].flags, 0u); // not asked for: no effect
    mirrored_kernelcore = true;
    ASSERT_EQ(memblock_mark_mirror(ARENA, 0x2000), 0);
    EXPECT_EQ(memblock.memory.regions[0].flags, (u32)MEMBLOCK_MIRROR);
    host_log_take();
    // This uses up the whole mirrored range. It lies at the bottom of the arena, so a top-down
    // search finds it only by asking for mirrored memory.
    EXPECT_EQ(memblock_phys_alloc_range(0x2000, 0x1000, 0, MEMBLOCK_ALLOC_ANYWHERE), ARENA);
    phys_addr_t p = memblock_phys_alloc_range(0x1000, 0x1000, 0, MEMBLOCK_ALLOC_ANYWHERE);
    // With the mirror used up, the search is repeated over ordinary memory and, being top-down,
    // takes the last page.
    EXPECT_EQ(p, ARENA + ARENA_SIZE - 0x1000);
    EXPECT_NE(host_log_take().find("Could not allocate 0x0000000000001000 bytes of mirrored memory"),
              std::string::npos);
    mirrored_kernelcore = false;
}

} // namespace
