// NUMA set-up as the boot left it: nodes, CPU placement and distances from
// the device tree of a two-node machine (CPUs 0-1 on node 0, 2-3 on node 1,
// distance 25), the same machine folded into one node by "numa=off", and
// the refusals of the distance table and the early CPU map.
#include <ovrel/ktest.h>
#include <ovrel/arch_topology.h>
#include <ovrel/topology.h>
#include <ovrel/cpumask.h>
#include <ovrel/mmzone.h>
#include <ovrel/rcupdate.h>
#include <ovrel/string.h>
#include "../../kernel/sched/domains.h"

namespace {

int node_count(nodemask_t mask)
{
    return __builtin_popcountll(mask.bits);
}

bool any_numa_domain(int cpu)
{
    bool found = false;
    rcu_read_lock();
    for (sched_domain *sd = rcu_dereference(cpu_rq(cpu)->sd); sd; sd = sd->parent)
        if (sd->flags & SD_NUMA)
            found = true;
    rcu_read_unlock();
    return found;
}

} // namespace

KTEST(numa_two_nodes_layout)
{
    if (num_online_cpus() != 4)
        KSKIP("needs the four CPUs of the two-node machine");
    KEXPECT(node_possible_map.bits == 0x3);
    KEXPECT(node_online_map.bits == 0x3);
    KEXPECT(nr_node_ids == 2);
    static const int expect_node[4] = {0, 0, 1, 1};
    for (int cpu = 0; cpu < 4; cpu++) {
        KEXPECT(cpu_to_node(cpu) == expect_node[cpu]);
        KEXPECT(early_cpu_to_node(cpu) == expect_node[cpu]);
    }
    KEXPECT(cpumask_weight(cpumask_of_node(0)) == 2 && cpumask_test_cpu(1, cpumask_of_node(0)));
    KEXPECT(cpumask_weight(cpumask_of_node(1)) == 2 && cpumask_test_cpu(3, cpumask_of_node(1)));
    KEXPECT(node_distance(0, 0) == 10 && node_distance(1, 1) == 10);
    KEXPECT(node_distance(0, 1) == 25 && node_distance(1, 0) == 25);
    // nodes outside the table keep the default distances
    KEXPECT(node_distance(5, 5) == 10 && node_distance(0, 5) == 20);

    // each node has its own half of memory and descriptor
    for (int nid = 0; nid < 2; nid++) {
        pglist_data *pgdat = NODE_DATA(nid);
        KASSERT(pgdat);
        KEXPECT(pgdat->node_id == nid);
        KEXPECT(pgdat->node_present_pages > 0);
    }
    KEXPECT(NODE_DATA(0)->node_start_pfn + NODE_DATA(0)->node_spanned_pages <= NODE_DATA(1)->node_start_pfn);

    // the scheduler sees the second distance as a NUMA level over all CPUs
    KEXPECT(sched_domains_numa_levels == 2);
    rcu_read_lock();
    sched_domain *top = rcu_dereference(cpu_rq(0)->sd);
    while (top && top->parent)
        top = top->parent;
    KASSERT(top);
    KEXPECT(strcmp(top->name, "NUMA") == 0);
    KEXPECT(top->span_weight == 4);
    rcu_read_unlock();
}

KTEST(numa_off_one_node)
{
    KEXPECT(node_possible_map.bits == 0x1);
    KEXPECT(node_online_map.bits == 0x1);
    int cpu;
    for_each_possible_cpu(cpu) {
        KEXPECT(cpu_to_node(cpu) == 0);
        KEXPECT(early_cpu_to_node(cpu) == 0);
    }
    KEXPECT(NODE_DATA(0)->node_present_pages > 0);
    KEXPECT(!any_numa_domain(0));
}

// Distances the table refuses leave it unchanged; the early CPU map takes
// node 0 for a node id it cannot hold.
KTEST(numa_two_nodes_refusals)
{
    const int nodes = node_count(node_possible_map);
    const int far = nodes > 1 ? 1 : 0;
    const int before = node_distance(0, far);
    static const struct {
        int from, to, distance;
    } refused[] = {
        {0, 0, 12},   // a node is at distance 10 from itself
        {0, 1, 300},  // more than a byte holds
        {0, 16, 20},  // no such node
        {-1, 0, 20},
    };
    for (const auto &r : refused) {
        numa_set_distance(r.from, r.to, r.distance);
        KEXPECT(node_distance(0, 0) == 10);
        KEXPECT(node_distance(0, far) == before);
    }

    const int cpu = (int)num_possible_cpus() - 1;
    const int home = early_cpu_to_node(cpu);
    early_map_cpu_to_node((unsigned int)cpu, 16);
    KEXPECT(early_cpu_to_node(cpu) == 0);
    early_map_cpu_to_node((unsigned int)cpu, -1);
    KEXPECT(early_cpu_to_node(cpu) == 0);
    early_map_cpu_to_node((unsigned int)cpu, home);
    KEXPECT(early_cpu_to_node(cpu) == home);
}
