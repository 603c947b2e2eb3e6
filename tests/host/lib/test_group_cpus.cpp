// Spreading CPUs evenly over groups, on host topologies of 8 CPUs.
#include <ovrel/group_cpus.h>
#include <ovrel/slab.h>
#include <ovrel/topology.h>
#include <host/libalgo.h>
#include <host/support.h>

namespace {

// Turns the masks into lists of CPU numbers in ascending order, so results compare directly with
// literals. The array must hold n masks and still belongs to the caller.
std::vector<std::vector<int>> groups_of(cpumask *masks, unsigned int n)
{
    std::vector<std::vector<int>> v(n);
    for (unsigned int g = 0; g < n; g++) {
        int cpu;
        for_each_cpu(cpu, &masks[g]) v[g].push_back(cpu);
    }
    return v;
}

using G = std::vector<std::vector<int>>;

struct GroupCpus : ::testing::Test {
    // Topology and the present mask are global, so both are reset here, even after a failed
    // assertion. Otherwise CPUs cleared by one test would stay absent in the next.
    void TearDown() override
    {
        host_set_topology(1, 1, {});
        for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
            cpumask_set_cpu(cpu, &__cpu_present_mask);
    }
};

TEST_F(GroupCpus, ThreadsOfOneCoreStayTogether)
{
    // One node, 4 cores of 2 threads.
    host_set_topology(2, 4, {});
    cpumask *m = group_cpus_evenly(4);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(groups_of(m, 4), (G{ { 0, 1 }, { 2, 3 }, { 4, 5 }, { 6, 7 } }));
    kfree(m);
}

TEST_F(GroupCpus, SmallNodeFirstProportionalShares)
{
    // Node 0 with 2 CPUs (6, 7), node 1 with 6.
    host_set_topology(1, 1, { 1, 1, 1, 1, 1, 1, 0, 0 });
    // With 3 groups, the small node's share rounds down to 0 and is raised to 1. The 6 CPUs of
    // node 1 then split into two groups of 3.
    cpumask *m = group_cpus_evenly(3);
    ASSERT_NE(m, nullptr);
    // The 2-CPU node gets 3*2/8 = 0 -> 1 group, the other 2*6/6 = 2 groups.
    EXPECT_EQ(groups_of(m, 3), (G{ { 6, 7 }, { 0, 1, 2 }, { 3, 4, 5 } }));
    kfree(m);
}

TEST_F(GroupCpus, WholeNodesWrapWhenFewGroups)
{
    // Four nodes for two groups: nodes are not split but dealt out in turn, so group 0 gets nodes
    // 0 and 2 and group 1 gets nodes 1 and 3.
    host_set_topology(1, 1, { 0, 0, 1, 1, 2, 2, 3, 3 });
    cpumask *m = group_cpus_evenly(2);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(groups_of(m, 2), (G{ { 0, 1, 4, 5 }, { 2, 3, 6, 7 } }));
    kfree(m);
}

TEST_F(GroupCpus, AbsentCpusSpreadAfterPresentOnes)
{
    // CPUs 4 to 7 become absent. With 8 groups the present CPUs fill groups 0 to 3, and the absent
    // ones continue from group 4.
    for (int cpu = 4; cpu < 8; cpu++)
        cpumask_clear_cpu(cpu, &__cpu_present_mask);
    cpumask *m = group_cpus_evenly(8);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(groups_of(m, 8), (G{ { 0 }, { 1 }, { 2 }, { 3 }, { 4 }, { 5 }, { 6 }, { 7 } }));
    kfree(m);
    // Fewer groups than present CPUs: the absent ones wrap from group 0.
    m = group_cpus_evenly(2);
    ASSERT_NE(m, nullptr);
    // Present CPUs 0 to 3 are spread first, two per group; then 4 and 5 join group 0, and 6 and 7
    // join group 1.
    EXPECT_EQ(groups_of(m, 2), (G{ { 0, 1, 4, 5 }, { 2, 3, 6, 7 } }));
    kfree(m);
}

TEST_F(GroupCpus, SurplusGroupsStayEmptyWithWarning)
{
    int w = host_warnings();
    // Ten groups for 8 CPUs: the result still has ten masks, the last two empty.
    cpumask *m = group_cpus_evenly(10);
    ASSERT_NE(m, nullptr);
    G g = groups_of(m, 10);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(g[i], std::vector<int>{ i });
    EXPECT_TRUE(g[8].empty() && g[9].empty());
    // One warning is expected for the call, not one for each empty group.
    EXPECT_EQ(host_warnings(), w + 1);
    kfree(m);
    EXPECT_EQ(group_cpus_evenly(0), nullptr);
}

TEST_F(GroupCpus, EveryCpuExactlyOnceOnRandomTopologies)
{
    // The fixed seed repeats the same topologies on each run, so the round number in a failure
    // message identifies the case.
    std::mt19937 rng(12);
    for (int round = 0; round < 300; round++) {
        std::vector<int> nodes(8);
        for (auto &n : nodes)
            n = rng() % 4;
        int tpc = 1 << (rng() % 2);
        host_set_topology(tpc, 2, nodes);
        // Each CPU is present with a chance of about two in three. Absent CPUs must be assigned
        // too, so the check below covers all 8.
        for (int cpu = 0; cpu < 8; cpu++) {
            if (rng() % 3)
                cpumask_set_cpu(cpu, &__cpu_present_mask);
            else
                cpumask_clear_cpu(cpu, &__cpu_present_mask);
        }
        // Between 1 and 8 groups, thus never more groups than CPUs.
        unsigned int n = 1 + rng() % 8;
        cpumask *m = group_cpus_evenly(n);
        ASSERT_NE(m, nullptr);
        // A final count of 0 means a CPU was lost, and 2 or more means that groups share it.
        std::vector<int> count(8);
        for (auto &grp : groups_of(m, n))
            for (int cpu : grp)
                count[cpu]++;
        for (int cpu = 0; cpu < 8; cpu++)
            ASSERT_EQ(count[cpu], 1) << "round " << round << " cpu " << cpu;
        kfree(m);
    }
}

TEST_F(GroupCpus, AllocationFailureGivesNull)
{
    // n is how many allocations succeed before failures begin, so the rounds break the first,
    // second, third and fourth allocation in turn. Each must end in null and not in a partial
    // result.
    for (long n = 0; n < 4; n++) {
        host_fail_allocations_after(n);
        cpumask *m = group_cpus_evenly(4);
        host_stop_failing_allocations();
        EXPECT_EQ(m, nullptr) << n;
    }
}

} // namespace
