// First-chunk layout: unit sizes, groups, the embed and page variants.
#include "percpu_fixture.h"
#include <host/support.h>
#include <ovrel/printk.h>
#include <ovrel/err.h>

namespace {

// CPUs 0 and 1 belong to node 0, every higher number to node 1. The same split serves as the
// cpu-to-node callback and as the basis of distance_by_half, so grouping and placement agree.
int node_of_half(int cpu) { return cpu < 2 ? 0 : 1; }
// 10 within a half and 20 across it, so with four CPUs the layout code forms the groups {0, 1} and
// {2, 3}.
int distance_by_half(unsigned int a, unsigned int b) { return node_of_half(a) == node_of_half(b) ? 10 : 20; }
int node_zero(int cpu) { return 0; }

class FirstChunk : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Refused setups and tests that only build a layout leave this pointer null, so there is
        // nothing to release. Where chunks exist they must go before the teardown.
        if (pcpu_first_chunk)
            pcpu_test_release_chunks();
        pcpu_test_teardown();
    }
};

// The sizes add up to whole pages: 87208 static + 8192 reserved + 31576 dynamic = 126976 bytes,
// which is 31 pages of 4096. No padding is needed, so the unit size equals the sum.
TEST_F(FirstChunk, EmbedLaysOutOneUnitPerCpuWithTheStaticCopy)
{
    pcpu_test_boot_reset(4);
    phys_addr_t before = pcpu_test_boot_reserved();
    ASSERT_EQ(pcpu_embed_first_chunk(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, PAGE_SIZE, nullptr,
                                     node_zero),
              0);
    EXPECT_NE(host_log_take().find("percpu: Embedded 31 pages/cpu s87208 r8192 d31576 u126976\n"),
              std::string::npos);
    EXPECT_EQ(pcpu_unit_size, 126976);
    EXPECT_EQ(pcpu_unit_pages, 31);
    EXPECT_EQ(pcpu_nr_units, 4);
    EXPECT_EQ(pcpu_nr_groups, 1);
    for (unsigned cpu = 0; cpu < 4; cpu++) {
        // With a single group the units lie back to back, so CPU 3 starts at 3 * 126976 = 380928.
        EXPECT_EQ(pcpu_unit_offsets[cpu], cpu * 126976UL);
        EXPECT_EQ(pcpu_unit_map[cpu], cpu);
        EXPECT_EQ(memcmp((char *)pcpu_base_addr + pcpu_unit_offsets[cpu], pcpu_test_static, 87208), 0);
    }
    EXPECT_EQ(pcpu_low_unit_cpu, 0u);
    EXPECT_EQ(pcpu_high_unit_cpu, 3u);
    // slots: fls(126976) - 3 = 14 active, then sidelined, free, to-depopulate
    EXPECT_EQ(pcpu_free_slot, 16);
    // Slots count from 0: sidelined is 15, free 16 and to-depopulate 17, which makes 18 lists.
    EXPECT_EQ(pcpu_nr_slots, 18);

    // reserved region after the static copy, dynamic region after that;
    // both widened to whole pages with hidden heads
    ASSERT_NE(pcpu_reserved_chunk, nullptr);
    // 87208 is 21 pages and 1192 bytes, so the chunk begins at the page boundary below and hides
    // 1192 bytes that belong to the static copy.
    EXPECT_EQ(pcpu_reserved_chunk->start_offset, 87208 % 4096);
    EXPECT_EQ(pcpu_reserved_chunk->free_bytes, 8192);
    // The hidden head is again 1192 bytes, since the reserved region is exactly two pages: 1192 +
    // 31576 = 32768, or 8 pages with no hidden tail.
    EXPECT_EQ(pcpu_first_chunk->nr_pages, 8);
    EXPECT_EQ(pcpu_first_chunk->start_offset, (87208 + 8192) % 4096);
    EXPECT_EQ(pcpu_first_chunk->end_offset, 0);
    EXPECT_EQ(pcpu_first_chunk->free_bytes, 31576);
    // Hints count 4-byte granules, not bytes: 7894 free ones in a single run, starting at granule
    // 1192 / 4 = 298.
    EXPECT_EQ(pcpu_first_chunk->chunk_md.contig_hint, 31576 / 4);
    EXPECT_EQ(pcpu_first_chunk->chunk_md.first_free, (87208 + 8192) % 4096 / 4);
    EXPECT_TRUE(pcpu_first_chunk->immutable);
    EXPECT_EQ(pcpu_nr_populated, 31UL);
    // The populated count above takes a page once for all units, while this total multiplies it by
    // the units: 31 * 4 = 124.
    EXPECT_EQ(pcpu_nr_pages(), 124UL);
    pcpu_test_check_all();

    // the units and the records stay; the layout block is given back
    phys_addr_t kept = pcpu_test_boot_reserved() - before;
    EXPECT_GE(kept, 4 * 126976UL);
    // An upper bound rather than an exact figure, leaving less than 8 pages for the bookkeeping
    // records that outlive setup.
    EXPECT_LT(kept, 4 * 126976UL + 8 * PAGE_SIZE);
}

struct layout_case {
    unsigned cpus;
    size_t atom;
    pcpu_fc_cpu_distance_fn_t *distance;
    size_t unit_size;
    // Here upa is units per allocation, compared with alloc_size / unit_size: 2 MB / 512 KB = 4,
    // but 1 when each unit is allocated by itself.
    int nr_groups, units_per_group, upa;
    const char *dump; // the unit lines of the layout dump
};

TEST_F(FirstChunk, UnitsPerAllocationAndGroupsFollowTopology)
{
    const layout_case cases[] = {
        {4, PAGE_SIZE, nullptr, 126976, 1, 4, 1, "[0] 0 [0] 1 [0] 2 [0] 3 \n"},
        // 2 MB atoms: four 512 KB units share one allocation
        {4, 2 << 20, nullptr, 512 << 10, 1, 4, 4, "[0] 0 1 2 3 \n"},
        // three CPUs pad the allocation with an unused unit
        {3, 2 << 20, nullptr, 512 << 10, 1, 4, 4, "[0] 0 1 2 - \n"},
        // two nodes, two groups
        {4, PAGE_SIZE, distance_by_half, 126976, 2, 2, 1, "[0] 0 [0] 1 [1] 2 [1] 3 \n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.cpus) + " cpus, atom " + std::to_string(c.atom));
        pcpu_test_boot_reset(c.cpus);
        pcpu_alloc_info *ai = pcpu_build_alloc_info(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, c.atom,
                                                    c.distance);
        ASSERT_FALSE(IS_ERR_OR_NULL(ai));
        EXPECT_EQ(ai->static_size, 87208u);
        EXPECT_EQ(ai->reserved_size, 8192u);
        EXPECT_EQ(ai->dyn_size, 31576u);
        EXPECT_EQ(ai->unit_size, c.unit_size);
        EXPECT_EQ((int)(ai->alloc_size / ai->unit_size), c.upa);
        ASSERT_EQ(ai->nr_groups, c.nr_groups);
        for (int g = 0; g < ai->nr_groups; g++) {
            EXPECT_EQ(ai->groups[g].nr_units, c.units_per_group);
            // Groups are laid end to end at this stage, unused units included. In the two-node
            // case group 1 starts at 1 * 2 * 126976 = 253952.
            EXPECT_EQ(ai->groups[g].base_offset, (unsigned long)g * c.units_per_group * c.unit_size);
        }
        pcpu_dump_alloc_info(KERN_INFO, ai);
        std::string log = host_log_take();
        EXPECT_EQ(log.substr(0, 12), "pcpu-alloc: ");
        EXPECT_NE(log.find("pcpu-alloc: " + std::string(c.dump)), std::string::npos) << log;
        pcpu_free_alloc_info(ai);
        // Each case needs a fresh boot state, so the teardown runs inside the loop. The fixture
        // calls it once more after the last case, so it has to bear being repeated.
        pcpu_test_teardown();
    }
}

TEST_F(FirstChunk, EmbedOnTwoNodesPlacesGroupsWhereTheyLanded)
{
    pcpu_test_boot_reset(4);
    ASSERT_EQ(pcpu_embed_first_chunk(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, PAGE_SIZE,
                                     distance_by_half, node_of_half),
              0);
    // node 1 has no memory here: its CPUs say so and get memory anyway
    std::string log = host_log_take();
    EXPECT_NE(log.find("percpu: cpu 2 has no node 1 or node-local memory\n"), std::string::npos);
    EXPECT_EQ(pcpu_nr_groups, 2);
    for (unsigned cpu = 0; cpu < 4; cpu++)
        EXPECT_EQ(memcmp((char *)pcpu_base_addr + pcpu_unit_offsets[cpu], pcpu_test_static, 87208), 0);
    // Only distances inside a group are fixed. The gap between the groups depends on where boot
    // memory placed them, so it is not compared.
    EXPECT_EQ(pcpu_unit_offsets[1] - pcpu_unit_offsets[0], 126976UL);
    EXPECT_EQ(pcpu_unit_offsets[3] - pcpu_unit_offsets[2], 126976UL);
    // Group offsets are relative to the base address, which is the start of one of the groups, and
    // either may be the one.
    EXPECT_EQ(pcpu_group_offsets[0] == 0 || pcpu_group_offsets[1] == 0, true);
}

TEST_F(FirstChunk, EmbedRefusesGroupsSpreadBeyondTheVmallocSpace)
{
    pcpu_test_boot_reset(4);
    phys_addr_t before = pcpu_test_boot_reserved();
    // The four units span 4 * 126976 = 0x7c000 bytes, which is less than this 0x80000. The refusal
    // therefore shows that the limit lies below the full vmalloc size.
    pcpu_test_vmalloc_total = 512 << 10;
    EXPECT_EQ(pcpu_embed_first_chunk(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, PAGE_SIZE, nullptr,
                                     node_zero),
              -EINVAL);
    EXPECT_NE(host_log_take().find("percpu: max_distance=0x7c000 too large for vmalloc space 0x80000\n"),
              std::string::npos);
    // A refused setup must hand back both the units and the layout block, leaving the reserved
    // total as it was.
    EXPECT_EQ(pcpu_test_boot_reserved(), before);
    EXPECT_EQ(pcpu_first_chunk, nullptr);
}

TEST_F(FirstChunk, PageVariantMapsEveryUnitPageByPage)
{
    pcpu_test_boot_reset(2);
    // 87208 + 8192 + 15192 = 110592 bytes, exactly 27 pages, and each page of each of the two
    // units gets its own page table entry.
    ASSERT_EQ(pcpu_page_first_chunk(PERCPU_MODULE_RESERVE, node_zero), 0);
    // no dynamic size asked: the early minimum, rounded up to pages
    EXPECT_NE(host_log_take().find("percpu: 27 4K pages/cpu s87208 r8192 d15192\n"), std::string::npos);
    EXPECT_EQ(pcpu_vm_stats.ptes, 2 * 27);
    for (unsigned cpu = 0; cpu < 2; cpu++) {
        char *unit = (char *)pcpu_base_addr + pcpu_unit_offsets[cpu];
        EXPECT_TRUE(pcpu_test_is_mapped(unit));
        EXPECT_EQ(memcmp(unit, pcpu_test_static, 87208), 0);
    }
    // and it serves allocations
    int *p = (int *)__alloc_percpu(64, 8);
    ASSERT_NE(p, nullptr);
    *(int *)pcpu_test_cpu_ptr(p, 1) = 5;
    // CPU 0 still reads zero after the write to CPU 1, so the area was handed out zeroed and the
    // copies do not share memory.
    EXPECT_EQ(*(int *)pcpu_test_cpu_ptr(p, 0), 0);
    free_percpu(p);
}

// Inconsistent layouts stop the kernel, naming the failed condition and
// dumping the layout.
TEST_F(FirstChunk, InconsistentLayoutsStopTheKernel)
{
    // The threadsafe style runs the test binary anew for each expected death instead of continuing
    // in a forked copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct {
        // Part of a regular expression, hence the escaped brackets and parentheses.
        const char *what;
        // Breaks one property of an otherwise valid layout. Setting cpu_map[1] to 0 maps CPU 0
        // twice, while PCPU_UNIT_NONE leaves CPU 1 without a unit; these trip opposite checks on
        // unit_map.
        void (*spoil)(pcpu_alloc_info *ai, char **base);
    } cases[] = {
        {"offset_in_page\\(base_addr\\)", [](pcpu_alloc_info *, char **base) { *base += 8; }},
        {"offset_in_page\\(ai->unit_size\\)", [](pcpu_alloc_info *ai, char **) { ai->unit_size += 4; }},
        {"ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE", [](pcpu_alloc_info *ai, char **) { ai->dyn_size = 4096; }},
        {"unit_map\\[cpu\\] != UINT_MAX", [](pcpu_alloc_info *ai, char **) { ai->groups[0].cpu_map[1] = 0; }},
        {"unit_map\\[cpu\\] == UINT_MAX",
         [](pcpu_alloc_info *ai, char **) { ai->groups[0].cpu_map[1] = PCPU_UNIT_NONE; }},
    };
    for (auto &c : cases) {
        pcpu_test_boot_reset(2);
        pcpu_alloc_info *ai = pcpu_build_alloc_info(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, PAGE_SIZE, nullptr);
        // Two page-aligned units for the two CPUs, allocated before spoiling so that the size is
        // still the valid one.
        char *base = (char *)memblock_alloc_try_nid(2 * ai->unit_size, PAGE_SIZE, 0, MEMBLOCK_ALLOC_ACCESSIBLE,
                                                    NUMA_NO_NODE);
        c.spoil(ai, &base);
        // The block runs only in the child process, so the environment change and the half-done
        // setup never reach the parent, whose first chunk stays null.
        EXPECT_DEATH(
            {
                setenv("VMOVREL_HOST_LOG", "1", 1);
                pcpu_setup_first_chunk(ai, base);
            },
            std::string("percpu: failed to initialize, ") + c.what + "\n(.|\n)*cpu_possible_mask=(.|\n)*pcpu-alloc: ")
            << c.what;
        pcpu_test_teardown();
    }
}

TEST_F(FirstChunk, BootOptionChoosesTheAllocator)
{
    pcpu_test_boot_reset(1);
    // Writable arrays, because the setup function takes a plain char pointer, as for a boot
    // command line, and string literals do not convert to that in C++.
    char page[] = "page", embed[] = "embed", bogus[] = "bogus";
    EXPECT_EQ(percpu_alloc_setup(page), 0);
    EXPECT_EQ(pcpu_chosen_fc, PCPU_FC_PAGE);
    // An unknown name still returns 0 and leaves the earlier choice standing; only a missing
    // argument gives an error.
    EXPECT_EQ(percpu_alloc_setup(bogus), 0);
    EXPECT_EQ(pcpu_chosen_fc, PCPU_FC_PAGE);
    // Comparing the whole log also shows that the accepted name before it printed nothing.
    EXPECT_EQ(host_log_take(), "percpu: unknown allocator bogus specified\n");
    EXPECT_EQ(percpu_alloc_setup(embed), 0);
    EXPECT_EQ(pcpu_chosen_fc, PCPU_FC_EMBED);
    EXPECT_EQ(percpu_alloc_setup(nullptr), -EINVAL);
    EXPECT_STREQ(pcpu_fc_names[PCPU_FC_PAGE], "page");
}

} // namespace
