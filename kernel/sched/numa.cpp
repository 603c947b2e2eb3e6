// NUMA levels of the scheduling domains: one level per distinct distance
// between nodes with CPUs, so that balancing widens from near nodes to far
// ones. Built from the firmware's node distances at SMP start-up and again
// when the first CPU of a node comes up or the last one goes.
#include "domains.h"
#include <ovrel/bug.h>
#include <ovrel/cpu.h>
#include <ovrel/printk.h>
#include <ovrel/rcupdate.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/topology.h>

int node_distance(int a, int b); // firmware distance table, memory management

// One set-up of the levels, replaced as a whole and freed after a grace
// period; readers follow `sched_numa` under RCU.
struct sched_numa_state {
    rcu_head rcu;
    int nr_levels;
    int distances[NUMA_MAX_DISTANCE + 1];
    bool node_has_cpus[NUMA_MAX_NODES];
    // masks[level * NUMA_MAX_NODES + node]: CPUs within the level's distance
    cpumask masks[];
};

static sched_numa_state *sched_numa;
int sched_domains_numa_levels;
int sched_max_numa_distance;
numa_topology_type sched_numa_topology_type;
int sched_domains_curr_level;
static topology_level *sched_domain_topology_saved;
static bool sched_numa_warned;
// Set whenever the levels change: the next partitioning rebuilds every chain.
bool sched_numa_changed;

// A test's replacement for the firmware's nodes and distances.
static const numa_distance_table *numa_override_table;
static const int *numa_override_cpu_node;

int sched_cpu_node(int cpu)
{
    int node = numa_override_cpu_node ? numa_override_cpu_node[cpu] : cpu_to_node(cpu);
    return node >= 0 && node < NUMA_MAX_NODES ? node : 0;
}

int sched_node_distance(int a, int b)
{
    if (numa_override_table)
        return numa_override_table->dist[a][b];
    return node_distance(a, b);
}

// The online CPUs of each node, and which nodes have any.
static void numa_node_cpus(cpumask *node_cpus, numa_distance_table *t)
{
    for (int n = 0; n < NUMA_MAX_NODES; n++)
        cpumask_clear(&node_cpus[n]);
    unsigned int cpu;
    for_each_online_cpu(cpu)
        cpumask_set_cpu(cpu, &node_cpus[sched_cpu_node((int)cpu)]);
    t->nr_nodes = NUMA_MAX_NODES;
    for (int a = 0; a < NUMA_MAX_NODES; a++) {
        t->has_cpus[a] = !cpumask_empty(&node_cpus[a]);
        for (int b = 0; b < NUMA_MAX_NODES; b++)
            t->dist[a][b] = t->has_cpus[a] && !cpumask_empty(&node_cpus[b]) ? sched_node_distance(a, b) : 0;
    }
}

// Prints the distance table once, with the reason it cannot be used.
static void sched_numa_warn(const numa_distance_table *t, const char *str)
{
    if (sched_numa_warned)
        return;
    sched_numa_warned = true;
    // the nodes up to the last one with CPUs
    int nodes = 0;
    for (int i = 0; i < t->nr_nodes; i++)
        if (t->has_cpus[i])
            nodes = i + 1;
    pr_warn("ERROR: %s\n\n", str);
    for (int i = 0; i < nodes; i++) {
        pr_warn("  ");
        for (int j = 0; j < nodes; j++) {
            int d = sched_node_distance(i, j);
            if (!t->has_cpus[i] || !t->has_cpus[j])
                pr_cont("(%02d) ", d);
            else
                pr_cont(" %02d  ", d);
        }
        pr_cont("\n");
    }
    pr_warn("\n");
}

const cpumask *sd_numa_mask(int cpu)
{
    sched_numa_state *st = rcu_dereference_raw(sched_numa);
    return &st->masks[sched_domains_curr_level * NUMA_MAX_NODES + sched_cpu_node(cpu)];
}

int cpu_numa_flags(void) { return SD_NUMA; }

int sched_numa_level_distance(int level)
{
    sched_numa_state *st = rcu_dereference_raw(sched_numa);
    return st && level < st->nr_levels ? st->distances[level] : 0;
}

void sched_init_numa(int offline_node)
{
    static numa_distance_table t; // under the hotplug and domain serialisation
    static cpumask node_cpus[NUMA_MAX_NODES];
    static int list[NUMA_MAX_DISTANCE + 1];
    numa_node_cpus(node_cpus, &t);
    int nr = sched_numa_distance_list(&t, offline_node, list);
    if (nr < 0) {
        sched_numa_warn(&t, "Invalid distance value range");
        return;
    }
    if (nr == 0)
        return;
    sched_domains_numa_levels = 0;
    size_t size = sizeof(sched_numa_state) + sizeof(cpumask) * (size_t)nr * NUMA_MAX_NODES;
    sched_numa_state *st = (sched_numa_state *)kzalloc(size, GFP_KERNEL);
    if (!st)
        return;
    st->nr_levels = nr;
    memcpy(st->distances, list, sizeof(int) * (size_t)nr);
    for (int n = 0; n < NUMA_MAX_NODES; n++)
        st->node_has_cpus[n] = t.has_cpus[n] && n != offline_node;
    sched_numa_build_masks(&t, offline_node, list, nr, node_cpus, st->masks);
    if (sched_debug_verbose) {
        for (int a = 0; a < NUMA_MAX_NODES; a++)
            for (int b = 0; b < NUMA_MAX_NODES; b++)
                if (st->node_has_cpus[a] && st->node_has_cpus[b] && t.dist[a][b] != t.dist[b][a])
                    sched_numa_warn(&t, "Node-distance not symmetric");
    }

    // the table in force, then "NODE" and one "NUMA" level per further distance
    int base = 0;
    while (sched_domain_topology[base].mask)
        base++;
    auto *tl = (topology_level *)kcalloc((size_t)(base + nr + 1), sizeof(topology_level),
                                                      GFP_KERNEL);
    if (!tl) {
        kfree(st);
        return;
    }
    for (int i = 0; i < base; i++)
        tl[i] = sched_domain_topology[i];
    tl[base] = {.mask = sd_numa_mask, .sd_flags = nullptr, .flags = 0, .numa_level = 0, .name = "NODE"};
    for (int j = 1; j < nr; j++)
        tl[base + j] = {.mask = sd_numa_mask, .sd_flags = cpu_numa_flags, .flags = SDTL_OVERLAP, .numa_level = j,
                        .name = "NUMA"};
    rcu_assign_pointer(sched_numa, st);
    sched_domain_topology_saved = sched_domain_topology;
    sched_domain_topology = tl;
    sched_domains_numa_levels = nr;
    sched_max_numa_distance = list[nr - 1];
    sched_numa_changed = true;

    bool found;
    sched_numa_topology_type = sched_numa_topology_kind(&t, offline_node, list, nr, &found);
    if (!found)
        pr_err("Failed to find a NUMA topology type, defaulting to DIRECT\n");
}

// Forgets the levels: readers stop seeing them at once, the memory goes
// after a grace period.
static void sched_reset_numa(void)
{
    sched_numa_state *st = sched_numa;
    sched_domains_numa_levels = 0;
    sched_max_numa_distance = 0;
    sched_numa_topology_type = NUMA_DIRECT;
    sched_numa_changed = true;
    if (sched_domain_topology_saved) {
        topology_level *tl = sched_domain_topology;
        sched_domain_topology = sched_domain_topology_saved;
        sched_domain_topology_saved = nullptr;
        kfree(tl);
    }
    if (st) {
        rcu_assign_pointer(sched_numa, (sched_numa_state *)nullptr);
        kfree_rcu(st, rcu);
    }
}

void sched_update_numa(int cpu, bool online)
{
    int node = sched_cpu_node(cpu);
    // only the first CPU of a node to come up or the last to go changes
    // which nodes count
    unsigned int other;
    for_each_online_cpu(other) {
        if ((int)other != cpu && sched_cpu_node((int)other) == node)
            return;
    }
    sched_domains_mutex_lock();
    sched_reset_numa();
    sched_init_numa(online ? NUMA_NO_NODE : node);
    sched_domains_mutex_unlock();
}

void sched_domains_numa_masks_set(unsigned int cpu)
{
    sched_numa_state *st = rcu_dereference_raw(sched_numa);
    if (!st)
        return;
    int node = sched_cpu_node((int)cpu);
    for (int i = 0; i < st->nr_levels; i++) {
        for (int j = 0; j < NUMA_MAX_NODES; j++) {
            if (st->node_has_cpus[j] && sched_node_distance(j, node) <= st->distances[i])
                cpumask_set_cpu(cpu, &st->masks[i * NUMA_MAX_NODES + j]);
        }
    }
}

void sched_domains_numa_masks_clear(unsigned int cpu)
{
    sched_numa_state *st = rcu_dereference_raw(sched_numa);
    if (!st)
        return;
    for (int i = 0; i < st->nr_levels * NUMA_MAX_NODES; i++)
        cpumask_clear_cpu(cpu, &st->masks[i]);
}

unsigned int sched_numa_find_closest(const cpumask *cpus, int cpu)
{
    rcu_read_lock();
    sched_numa_state *st = rcu_dereference(sched_numa);
    unsigned int found = nr_cpu_ids;
    if (st)
        found = sched_numa_find_closest_in(st->masks, NUMA_MAX_NODES, st->nr_levels, cpus, sched_cpu_node(cpu));
    rcu_read_unlock();
    return found;
}

bool find_numa_distance(int distance)
{
    if (distance == sched_node_distance(0, 0))
        return true;
    bool found = false;
    rcu_read_lock();
    sched_numa_state *st = rcu_dereference(sched_numa);
    for (int i = 0; st && i < st->nr_levels && !found; i++)
        found = st->distances[i] == distance;
    rcu_read_unlock();
    return found;
}

void sched_numa_override(const numa_distance_table *t, const int *cpu_node)
{
    cpus_read_lock();
    sched_domains_mutex_lock();
    numa_override_table = t;
    numa_override_cpu_node = t ? cpu_node : nullptr;
    sched_reset_numa();
    sched_init_numa(NUMA_NO_NODE);
    sched_domains_mutex_unlock();
    // the chains follow the new levels
    partition_sched_domains(1, nullptr, nullptr);
    cpus_read_unlock();
}
