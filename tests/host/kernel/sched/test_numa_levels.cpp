// Host tests of the NUMA distance levels: distinct distances and the
// classification of the node topology.
#include <ovrel/sched/topology.h>
#include <ovrel/errno.h>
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
