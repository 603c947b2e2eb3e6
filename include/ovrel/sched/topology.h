#pragma once
// Scheduling-domain flags and the NUMA distance levels the domain chain is
// built from.
#include <ovrel/types.h>
#include <ovrel/cpumask.h>

// Domain flags.
#define SD_BALANCE_NEWIDLE 0x0001
#define SD_BALANCE_EXEC 0x0002
#define SD_BALANCE_FORK 0x0004
#define SD_BALANCE_WAKE 0x0008
#define SD_WAKE_AFFINE 0x0010
#define SD_ASYM_CPUCAPACITY 0x0020
#define SD_ASYM_CPUCAPACITY_FULL 0x0040
#define SD_SHARE_CPUCAPACITY 0x0080
#define SD_SHARE_PKG_RESOURCES 0x0100
#define SD_SERIALIZE 0x0200
#define SD_ASYM_PACKING 0x0400
#define SD_PREFER_SIBLING 0x0800
#define SD_OVERLAP 0x1000
#define SD_NUMA 0x2000
// Flags that mean nothing in a domain with a single group.
#define SD_DEGENERATE_GROUPS_MASK 0x3FEF
// Flags a topology level may ask for.
#define TOPOLOGY_SD_FLAGS (SD_SHARE_CPUCAPACITY | SD_SHARE_PKG_RESOURCES | SD_ASYM_PACKING | SD_NUMA)
// Flags every domain starts with.
#define SD_INIT_FLAGS (SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK | SD_WAKE_AFFINE | SD_PREFER_SIBLING)

// Whether a domain adds nothing: one CPU, or no flag that needs two
// groups (when it has two or more) and no wake-affine flag.
static inline bool sd_flags_degenerate(unsigned int span_weight, int flags, bool several_groups)
{
    if (span_weight == 1)
        return true;
    if ((flags & SD_DEGENERATE_GROUPS_MASK) && several_groups)
        return false;
    return !(flags & SD_WAKE_AFFINE);
}

// Whether a parent domain adds nothing to its child: the same CPUs and no
// flag of its own that counts (flags needing two groups do not count when
// the parent has a single group).
static inline bool sd_parent_adds_nothing(int child_flags, int parent_flags, bool same_span, bool several_groups)
{
    if (!same_span)
        return false;
    if (!several_groups)
        parent_flags &= ~SD_DEGENERATE_GROUPS_MASK;
    return !(parent_flags & ~child_flags);
}

// A new group's capacity before the first measurement: full capacity
// (1024) for each of its CPUs.
static inline unsigned long sd_group_initial_capacity(unsigned int weight) { return 1024UL * weight; }

// NUMA topology kinds.
enum numa_topology_type { NUMA_DIRECT = 0, NUMA_GLUELESS_MESH = 1, NUMA_BACKPLANE = 2 };

#define NUMA_LOCAL_DISTANCE 10
#define NUMA_MAX_DISTANCE 255
#define NUMA_MAX_NODES 16

// The node-distance table as the level builder reads it: nodes 0..nr-1,
// of which only those with CPUs count.
struct numa_distance_table {
    int nr_nodes;
    bool has_cpus[NUMA_MAX_NODES];
    int dist[NUMA_MAX_NODES][NUMA_MAX_NODES];
};

// The distinct distances between CPU nodes (ignoring node `offline`, -1:
// none), ascending, into list (up to 256 entries). Answers their number, or
// -22 when some distance lies outside 10..255 (the set-up is abandoned).
int sched_numa_distance_list(const numa_distance_table *t, int offline, int *list);
// The kind of NUMA topology from the distance list (count entries).
numa_topology_type sched_numa_topology_kind(const numa_distance_table *t, int offline, const int *list,
                                            int count, bool *found);

// Fills masks[level * nr_nodes + node] with the CPUs of every node within
// list[level] of node (node_cpus: each node's CPUs; nodes without CPUs or
// equal to offline get an empty mask).
void sched_numa_build_masks(const numa_distance_table *t, int offline, const int *list, int count,
                            const cpumask *node_cpus, cpumask *masks);
// The nearest CPU of cpus to node: the first level whose mask meets cpus
// gives one of the intersection; nr_cpu_ids when none does.
unsigned int sched_numa_find_closest_in(const cpumask *masks, int nr_nodes, int count, const cpumask *cpus,
                                        int node);

// The starting settings of one domain of a level: its flags (the level's
// own, only those a topology may ask for, on top of SD_INIT_FLAGS, adjusted
// by the kind of level), balancing thresholds, and whether the level asked
// for flags it may not (warned once by the caller).
struct sd_level_settings {
    int flags;
    unsigned int imbalance_pct;
    unsigned int cache_nice_tries;
    bool bad_flags;
};
// numa_far: the level's node distance exceeds the node-reclaim distance;
// relax: the relax level in force (-1: none); level: the domain's level.
sd_level_settings sd_level_init(int level_flags, bool numa_far, int relax, int level);

// ---- topology levels and partitions ------------------------------------------------

// A level of the topology table: the CPUs sharing the level with a CPU,
// the level's flags, and for NUMA levels their index into the distance
// list. A table ends with an entry whose mask function is null.
#define SDTL_OVERLAP 0x01
struct topology_level {
    const cpumask *(*mask)(int cpu);
    int (*sd_flags)(void);
    int flags;
    int numa_level;
    const char *name;
};

// Attributes of one partition: the level from which wake-up and newly-idle
// balancing stop (-1: the default).
struct sched_domain_attr {
    int relax_domain_level;
};

// Whether partitions a and b carry the same attributes; a missing record
// stands for the default relax level.
static inline bool dattrs_equal(const sched_domain_attr *a, int ia, const sched_domain_attr *b, int ib)
{
    int ra = a ? a[ia].relax_domain_level : -1;
    int rb = b ? b[ib].relax_domain_level : -1;
    return ra == rb;
}

// The index of the partition of cur (ncur entries) equal to want[iw] in
// mask and attributes, or -1.
int sched_partition_match(const cpumask *cur, const sched_domain_attr *cur_attr, int ncur, const cpumask *want,
                          const sched_domain_attr *want_attr, int iw);

// The relax level a partition's domains follow: its own when given and
// not negative, else the default when not negative, else none (-1).
static inline int sd_relax_request(const sched_domain_attr *attr, int default_level)
{
    if (attr && attr->relax_domain_level >= 0)
        return attr->relax_domain_level;
    return default_level >= 0 ? default_level : -1;
}

// Capacity-asymmetry flags of a domain: `met` capacity classes have CPUs in
// its span, `missing` tells whether some class met by the whole map is
// missing from the span.
static inline int sd_asym_capacity_flags(int met, bool missing)
{
    if (met < 2)
        return 0;
    return missing ? SD_ASYM_CPUCAPACITY : SD_ASYM_CPUCAPACITY | SD_ASYM_CPUCAPACITY_FULL;
}

// The NUMA imbalance allowance of every domain of one CPU's chain, bottom
// first (n domains, their span weights and flags).
void sd_numa_imbalance_chain(int n, const unsigned int *weight, const int *flags, unsigned int *allowance);

// Largest energy-model complexity (performance domains x (states + CPUs))
// that energy-aware placement is allowed to evaluate.
#define EM_MAX_COMPLEXITY 2048
