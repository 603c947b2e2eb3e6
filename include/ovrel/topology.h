#pragma once
// CPU topology and NUMA nodes as the architecture and the driver core
// describe them: each CPU's hardware-thread and package siblings and its
// home node.
#include <ovrel/cpumask.h>
#include <ovrel/mmzone.h>

// Nodes that exist or may come (at most MAX_NUMNODES).
extern nodemask_t node_possible_map;
#define node_possible(nid) node_isset(nid, node_possible_map)
#define for_each_node(nid) \
    for ((nid) = 0; (nid) < MAX_NUMNODES; (nid)++) if (node_possible(nid))

#define node_set(node, mask) ((mask).bits |= 1ULL << (node))

// NUMA set-up: nodes the firmware named, the memory ranges of each node
// and the distances between nodes.
extern nodemask_t numa_nodes_parsed;
[[nodiscard]] int numa_add_memblk(int nid, u64 start, u64 end);
void numa_set_distance(int from, int to, int distance);

int cpu_to_node(int cpu);
// Relative cost of node b's memory seen from node a (10: local).
int node_distance(int a, int b);
const cpumask *cpumask_of_node(int node);
// CPUs sharing the core of `cpu` (hardware threads), itself included.
const cpumask *topology_sibling_cpumask(unsigned int cpu);
// CPUs in the same package as `cpu`, itself included.
const cpumask *topology_core_cpumask(unsigned int cpu);
