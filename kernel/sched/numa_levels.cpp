// The arithmetic of the domain levels: starting flags of a level, and
// the NUMA distance levels: which distinct distances
// exist between nodes with CPUs, and how the nodes are connected.
#include <ovrel/sched/topology.h>
#include <ovrel/errno.h>
#include <ovrel/percpu.h>

// Reduces a node-distance table to lists, masks and flags held in the caller's storage, changing
// no global state. One shared test keeps nodes without CPUs, and the node passed as offline, out
// of the table scans. The distance list comes first: the topology kind takes its last entry as the
// largest distance, and the masks use each entry as a level's radius, so levels nest and the
// closest-CPU search can stop at its first hit. The remaining functions settle a single level's
// flags, match partitions and walk a domain chain.
static bool numa_node_counts(const numa_distance_table *t, int node, int offline)
{
    return node != offline && t->has_cpus[node];
}

// Marks distances in an array indexed by distance and reads it back in order, so 20, 10, 20 gives
// the list 10, 20 and returns 2. The list needs room for NUMA_MAX_DISTANCE + 1 entries; it is
// untouched on -EINVAL, and the result is 0 when no node counts.
int sched_numa_distance_list(const numa_distance_table *t, int offline, int *list)
{
    bool seen[NUMA_MAX_DISTANCE + 1] = {};
    for (int i = 0; i < t->nr_nodes; i++) {
        if (!numa_node_counts(t, i, offline))
            continue;
        for (int j = 0; j < t->nr_nodes; j++) {
            if (!numa_node_counts(t, j, offline))
                continue;
            int d = t->dist[i][j];
            // Must come before d indexes seen.
            if (d < NUMA_LOCAL_DISTANCE || d > NUMA_MAX_DISTANCE)
                return -EINVAL;
            seen[d] = true;
        }
    }
    int n = 0;
    for (int d = 0; d <= NUMA_MAX_DISTANCE; d++)
        if (seen[d])
            list[n++] = d;
    return n;
}

numa_topology_type sched_numa_topology_kind(const numa_distance_table *t, int offline, const int *list,
                                            int count, bool *found)
{
    *found = true;
    if (count <= 2)
        return NUMA_DIRECT;
    int max_distance = list[count - 1];
    // Two nodes at the largest distance: a node nearer than that to both
    // means they are joined through it (glueless mesh); none means they
    // talk over a backplane.
    for (int a = 0; a < t->nr_nodes; a++) {
        if (!numa_node_counts(t, a, offline))
            continue;
        for (int b = 0; b < t->nr_nodes; b++) {
            if (!numa_node_counts(t, b, offline) || t->dist[a][b] < max_distance)
                continue;
            // The first pair at the largest distance decides the kind. In a symmetric table c
            // cannot be a or b, which lie the full distance apart.
            for (int c = 0; c < t->nr_nodes; c++) {
                if (!numa_node_counts(t, c, offline))
                    continue;
                if (t->dist[a][c] < max_distance && t->dist[b][c] < max_distance)
                    return NUMA_GLUELESS_MESH;
            }
            return NUMA_BACKPLANE;
        }
    }
    *found = false;
    return NUMA_DIRECT;
}

void sched_numa_build_masks(const numa_distance_table *t, int offline, const int *list, int count,
                            const cpumask *node_cpus, cpumask *masks)
{
    for (int i = 0; i < count; i++) {
        for (int j = 0; j < t->nr_nodes; j++) {
            cpumask *m = &masks[i * t->nr_nodes + j];
            cpumask_clear(m);
            // A node left out keeps an empty mask at each level.
            if (!numa_node_counts(t, j, offline))
                continue;
            for (int k = 0; k < t->nr_nodes; k++)
                if (numa_node_counts(t, k, offline) && t->dist[j][k] <= list[i])
                    cpumask_or(m, m, &node_cpus[k]);
        }
    }
}

unsigned int sched_numa_find_closest_in(const cpumask *masks, int nr_nodes, int count, const cpumask *cpus,
                                        int node)
{
    for (int i = 0; i < count; i++) {
        cpumask both;
        if (cpumask_and(&both, cpus, &masks[i * nr_nodes + node]))
            return cpumask_first(&both);
    }
    return nr_cpu_ids;
}

sd_level_settings sd_level_init(int level_flags, bool numa_far, int relax, int level)
{
    sd_level_settings s = {};
    if (level_flags & ~TOPOLOGY_SD_FLAGS) {
        s.bad_flags = true;
        level_flags &= TOPOLOGY_SD_FLAGS;
    }
    s.flags = SD_INIT_FLAGS | level_flags;
    s.imbalance_pct = 117;
    // The first match wins: a level sharing both capacity and cache gets 110 and keeps
    // cache_nice_tries at 0.
    if (s.flags & SD_SHARE_CPUCAPACITY) {
        s.imbalance_pct = 110;
    } else if (s.flags & SD_SHARE_PKG_RESOURCES) {
        s.cache_nice_tries = 1;
    } else if (s.flags & SD_NUMA) {
        s.cache_nice_tries = 2;
        s.flags &= ~SD_PREFER_SIBLING;
        s.flags |= SD_SERIALIZE;
        // far nodes: no balancing at exec and fork, no affine wake-ups
        if (numa_far)
            s.flags &= ~(SD_BALANCE_EXEC | SD_BALANCE_FORK | SD_WAKE_AFFINE);
    } else {
        s.cache_nice_tries = 1;
    }
    // A negative relax strips nothing; relax 1 strips these flags from level 1 upwards.
    if (relax >= 0 && level >= relax)
        s.flags &= ~(SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE);
    return s;
}

int sched_partition_match(const cpumask *cur, const sched_domain_attr *cur_attr, int ncur, const cpumask *want,
                          const sched_domain_attr *want_attr, int iw)
{
    for (int i = 0; i < ncur; i++) {
        if (cpumask_equal(&cur[i], &want[iw]) && dattrs_equal(cur_attr, i, want_attr, iw))
            return i;
    }
    return -1;
}

// Weights must be nonzero, as they are divisors. Weights 8 (cache), 16, 32 (NUMA), 64 (NUMA) give
// allowances 0, 2, 2, 4: 16 / 8 sets a to 2, s becomes 32, and the last level scales a by 64 / 32.
void sd_numa_imbalance_chain(int n, const unsigned int *weight, const int *flags, unsigned int *allowance)
{
    unsigned int a = 0, s = 1;
    for (int i = 0; i < n; i++) {
        bool child_llc = i > 0 && (flags[i - 1] & SD_SHARE_PKG_RESOURCES);
        if (!(flags[i] & SD_SHARE_PKG_RESOURCES) && child_llc && a == 0) {
            // the first level above the cache: how many cache domains it joins
            unsigned int nr = weight[i] / weight[i - 1];
            // With a single cache domain an eighth of the CPUs is allowed: 16 gives 2, while 4
            // gives 0 and is raised to 1.
            a = nr == 1 ? weight[i] / 8 : nr;
            if (a < 1)
                a = 1;
            allowance[i] = a;
            s = weight[i];
            for (int j = i + 1; j < n; j++) {
                if (flags[j] & SD_NUMA) {
                    s = weight[j];
                    break;
                }
            }
            continue;
        }
        unsigned int f = weight[i] / s;
        allowance[i] = a * (f > 1 ? f : 1);
    }
}
