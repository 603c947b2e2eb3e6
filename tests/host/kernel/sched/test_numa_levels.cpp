// Host tests of the NUMA distance levels: distinct distances and the
// classification of the node topology.
#include <ovrel/sched/topology.h>
#include <ovrel/errno.h>
#include <ovrel/percpu.h>
#include <gtest/gtest.h>
#include <vector>

namespace {
numa_distance_table table(std::vector<std::vector<int>> d)
{
    numa_distance_table t{};
    t.nr_nodes = (int)d.size();
    for (int i = 0; i < t.nr_nodes; i++) {
        t.has_cpus[i] = true;
        for (int j = 0; j < t.nr_nodes; j++)
            t.dist[i][j] = d[i][j];
    }
    return t;
}
std::vector<int> levels(const numa_distance_table &t, int offline = -1)
{
    int list[256];
    int n = sched_numa_distance_list(&t, offline, list);
    if (n < 0)
        return {n};
    return std::vector<int>(list, list + n);
}
numa_topology_type kind(const numa_distance_table &t, bool *found)
{
    int list[256];
    int n = sched_numa_distance_list(&t, -1, list);
    return sched_numa_topology_kind(&t, -1, list, n, found);
}
} // namespace

TEST(SchedNumaLevels, Distances)
{
    bool found;
    auto one = table({{10}});
    EXPECT_EQ(levels(one), std::vector<int>({10}));
    EXPECT_EQ(kind(one, &found), NUMA_DIRECT);

    auto two = table({{10, 20}, {20, 10}});
    EXPECT_EQ(levels(two), std::vector<int>({10, 20}));
    EXPECT_EQ(kind(two, &found), NUMA_DIRECT);
    // leaving a node out, or a node without CPUs, drops its distances
    EXPECT_EQ(levels(two, 1), std::vector<int>({10}));
    two.has_cpus[0] = false;
    EXPECT_EQ(levels(two), std::vector<int>({10}));

    auto bad = table({{10, 5}, {5, 10}});
    EXPECT_EQ(levels(bad), std::vector<int>({-EINVAL}));
}

TEST(SchedNumaLevels, TopologyKind)
{
    bool found;
    // a ring of four: opposite nodes at 30 share a neighbour at 20
    auto ring = table({{10, 20, 30, 20}, {20, 10, 20, 30}, {30, 20, 10, 20}, {20, 30, 20, 10}});
    EXPECT_EQ(levels(ring), std::vector<int>({10, 20, 30}));
    EXPECT_EQ(kind(ring, &found), NUMA_GLUELESS_MESH);
    EXPECT_TRUE(found);
    // two boards joined by a backplane: no node is near both far ends
    auto board = table({{10, 20, 40, 40}, {20, 10, 40, 40}, {40, 40, 10, 20}, {40, 40, 20, 10}});
    EXPECT_EQ(kind(board, &found), NUMA_BACKPLANE);
    EXPECT_TRUE(found);
}

TEST(SchedNumaLevels, MasksAndClosest)
{
    // a ring of four nodes, CPU n on node n
    auto ring = table({{10, 20, 30, 20}, {20, 10, 20, 30}, {30, 20, 10, 20}, {20, 30, 20, 10}});
    ASSERT_GE(nr_cpu_ids, 4U);
    cpumask node_cpus[4];
    for (int n = 0; n < 4; n++) {
        cpumask_clear(&node_cpus[n]);
        cpumask_set_cpu(n, &node_cpus[n]);
    }
    int list[256];
    int count = sched_numa_distance_list(&ring, -1, list);
    ASSERT_EQ(count, 3);
    cpumask masks[3 * 4];
    sched_numa_build_masks(&ring, -1, list, count, node_cpus, masks);
    // node 0: itself, then its neighbours 1 and 3, then everything
    EXPECT_EQ(cpumask_weight(&masks[0 * 4 + 0]), 1U);
    EXPECT_EQ(cpumask_weight(&masks[1 * 4 + 0]), 3U);
    EXPECT_FALSE(cpumask_test_cpu(2, &masks[1 * 4 + 0]));
    EXPECT_EQ(cpumask_weight(&masks[2 * 4 + 0]), 4U);

    cpumask want;
    cpumask_clear(&want);
    cpumask_set_cpu(2, &want);
    cpumask_set_cpu(3, &want);
    EXPECT_EQ(sched_numa_find_closest_in(masks, 4, count, &want, 0), 3U); // a neighbour before the far node
    EXPECT_EQ(sched_numa_find_closest_in(masks, 4, count, &want, 2), 2U); // its own node
    cpumask none;
    cpumask_clear(&none);
    EXPECT_EQ(sched_numa_find_closest_in(masks, 4, count, &none, 0), nr_cpu_ids);

    // leaving node 1 out empties its masks and drops it from the others
    sched_numa_build_masks(&ring, 1, list, count, node_cpus, masks);
    EXPECT_TRUE(cpumask_empty(&masks[1 * 4 + 1]));
    EXPECT_FALSE(cpumask_test_cpu(1, &masks[2 * 4 + 0]));
}

TEST(SchedDomainLevels, LevelSettings)
{
    struct {
        int level_flags;
        bool far;
        int relax, level;
        int flags;
        unsigned int pct, tries;
        bool bad;
    } cases[] = {
        // SMT, MC, DIE
        {SD_SHARE_CPUCAPACITY | SD_SHARE_PKG_RESOURCES, false, -1, 0, 0x817 | 0x180, 110, 0, false},
        {SD_SHARE_PKG_RESOURCES, false, -1, 1, 0x817 | 0x100, 117, 1, false},
        {0, false, -1, 2, 0x817, 117, 1, false},
        // NUMA near and far
        {SD_NUMA, false, -1, 3, (0x817 & ~SD_PREFER_SIBLING) | SD_NUMA | SD_SERIALIZE, 117, 2, false},
        {SD_NUMA, true, -1, 3, SD_BALANCE_NEWIDLE | SD_NUMA | SD_SERIALIZE, 117, 2, false},
        // a level asking for a flag it may not have
        {SD_PREFER_SIBLING | SD_SERIALIZE, false, -1, 2, 0x817, 117, 1, true},
        // relax level 1: no wake or newly-idle balancing from level 1 up
        {0, false, 1, 0, 0x817, 117, 1, false},
        {0, false, 1, 1, 0x817 & ~SD_BALANCE_NEWIDLE, 117, 1, false},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        auto &c = cases[i];
        sd_level_settings s = sd_level_init(c.level_flags, c.far, c.relax, c.level);
        EXPECT_EQ(s.flags, c.flags) << "case " << i;
        EXPECT_EQ(s.imbalance_pct, c.pct) << "case " << i;
        EXPECT_EQ(s.cache_nice_tries, c.tries) << "case " << i;
        EXPECT_EQ(s.bad_flags, c.bad) << "case " << i;
    }
    // single-CPU and single-group domains add nothing
    EXPECT_TRUE(sd_flags_degenerate(1, 0x817, true));
    EXPECT_FALSE(sd_flags_degenerate(4, 0x817, true));
    EXPECT_FALSE(sd_flags_degenerate(4, SD_WAKE_AFFINE, false));
    EXPECT_TRUE(sd_flags_degenerate(4, SD_BALANCE_NEWIDLE, false));
}

// A parent level is pruned when it spans the same CPUs and brings no flag
// that counts; flags needing two groups do not count over a single group.
TEST(SchedDomains, ParentPruning)
{
    struct {
        int child, parent;
        bool same_span, several_groups, adds_nothing;
    } cases[] = {
        // one cluster: the package level over the cache level adds nothing
        {0x817 | SD_SHARE_PKG_RESOURCES, 0x817, true, true, true},
        // a package wider than the cluster stays
        {0x817 | SD_SHARE_PKG_RESOURCES, 0x817, false, true, false},
        // a NUMA flag of its own counts only with two groups
        {0x817, 0x817 | SD_NUMA, true, true, false},
        {0x817, 0x817 | SD_NUMA, true, false, true},
        // wake-affine needs no groups: it always counts
        {SD_BALANCE_NEWIDLE, SD_BALANCE_NEWIDLE | SD_WAKE_AFFINE, true, false, false},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        auto &c = cases[i];
        EXPECT_EQ(sd_parent_adds_nothing(c.child, c.parent, c.same_span, c.several_groups), c.adds_nothing)
            << "case " << i;
    }
    EXPECT_EQ(sd_group_initial_capacity(1), 1024UL);
    EXPECT_EQ(sd_group_initial_capacity(4), 4096UL);
}

// Repartitioning keeps a partition only when both its CPUs and its relax
// level are unchanged; a missing attribute record means the default level.
TEST(SchedDomains, PartitionMatch)
{
    auto mask = [](std::initializer_list<int> cpus) {
        cpumask m;
        cpumask_clear(&m);
        for (int c : cpus)
            cpumask_set_cpu(c, &m);
        return m;
    };
    cpumask cur[2] = {mask({0, 1}), mask({2, 3})};
    sched_domain_attr cur_attr[2] = {{-1}, {1}};
    cpumask want[3] = {mask({2, 3}), mask({0, 1}), mask({0, 1, 2})};
    sched_domain_attr want_attr[3] = {{1}, {-1}, {-1}};
    EXPECT_EQ(sched_partition_match(cur, cur_attr, 2, want, want_attr, 0), 1);
    EXPECT_EQ(sched_partition_match(cur, cur_attr, 2, want, want_attr, 1), 0);
    EXPECT_EQ(sched_partition_match(cur, cur_attr, 2, want, want_attr, 2), -1);
    // same CPUs, other relax level: rebuilt
    sched_domain_attr relaxed[3] = {{2}, {-1}, {-1}};
    EXPECT_EQ(sched_partition_match(cur, cur_attr, 2, want, relaxed, 0), -1);
    // no records on either side count as the default level
    EXPECT_EQ(sched_partition_match(cur, nullptr, 2, want, nullptr, 0), 1);
    EXPECT_EQ(sched_partition_match(cur, cur_attr, 2, want, nullptr, 1), 0);
    EXPECT_EQ(sched_partition_match(cur, cur_attr, 2, want, nullptr, 0), -1);
    EXPECT_EQ(sched_partition_match(cur, cur_attr, 0, want, want_attr, 0), -1);

    // the relax request: the partition's own, else the boot default
    sched_domain_attr own{2}, none{-1};
    EXPECT_EQ(sd_relax_request(&own, 1), 2);
    EXPECT_EQ(sd_relax_request(&none, 1), 1);
    EXPECT_EQ(sd_relax_request(nullptr, -1), -1);
}

TEST(SchedDomains, CapacityAsymmetryFlags)
{
    EXPECT_EQ(sd_asym_capacity_flags(0, true), 0);
    EXPECT_EQ(sd_asym_capacity_flags(1, true), 0); // one kind only
    EXPECT_EQ(sd_asym_capacity_flags(2, false), SD_ASYM_CPUCAPACITY | SD_ASYM_CPUCAPACITY_FULL);
    EXPECT_EQ(sd_asym_capacity_flags(2, true), SD_ASYM_CPUCAPACITY); // a third kind lies outside
}

// The NUMA imbalance allowance along a chain: the first level above the
// cache levels sets it, the levels above scale it by how many times wider
// they are than the first NUMA level.
TEST(SchedDomains, NumaImbalanceChain)
{
    const int llc = SD_SHARE_PKG_RESOURCES, numa = SD_NUMA;
    struct {
        std::vector<unsigned int> weight;
        std::vector<int> flags;
        std::vector<unsigned int> want;
    } cases[] = {
        // MC of 4 in a node of 8, two nodes, then four nodes
        {{4, 8, 16, 32}, {llc, 0, numa, numa}, {0, 2, 2, 4}},
        // the node is one cache domain: an eighth of its CPUs, at least 1
        {{4, 4, 8}, {llc, 0, numa}, {0, 1, 1}},
        {{16, 16, 32}, {llc, 0, numa}, {0, 2, 2}},
        // no NUMA level above: the reference is the level itself
        {{2, 8}, {llc, 0}, {0, 4}},
        // no cache level at all: nothing is allowed
        {{4, 8}, {0, numa}, {0, 0}},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        auto &c = cases[i];
        std::vector<unsigned int> got(c.weight.size());
        sd_numa_imbalance_chain((int)c.weight.size(), c.weight.data(), c.flags.data(), got.data());
        EXPECT_EQ(got, c.want) << "case " << i;
    }
}
