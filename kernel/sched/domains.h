#pragma once
// What the domain builder, the NUMA levels and the root domains share:
// the topology table in force, the node of each CPU as the levels see it,
// the partition interface and the verbose switch.
#include "sched.h"
#include <ovrel/sched/topology.h>
#include <ovrel/workqueue.h>

#ifndef NUMA_NO_NODE
#define NUMA_NO_NODE (-1)
#endif

// The topology table the next build uses (ends with a null mask).
extern topology_level *sched_domain_topology;
// The NUMA level the builder is working on (read by sd_numa_mask).
extern int sched_domains_curr_level;
// Installs another topology table; ignored once SMP scheduling runs.
void set_sched_topology(topology_level *tl);

// Set once SMP start-up built the first domains: from then on CPU
// hotplug rebuilds them.
extern bool sched_smp_initialized;
// Print the domains as they are built, and the energy-aware decisions.
extern bool sched_debug_verbose;

// The default relax level (-1: none), from "relax_domain_level=".
extern int default_relax_domain_level;

// The node of a CPU and the distance of two nodes as the levels are built
// from them (the firmware's, unless a test installed its own).
int sched_cpu_node(int cpu);
int sched_node_distance(int a, int b);
// Installs (or with null removes) a node map and distance table in place
// of the firmware's, and rebuilds the NUMA levels; for tests.
void sched_numa_override(const numa_distance_table *t, const int *cpu_node);

// NUMA levels: state and hotplug bookkeeping.
extern int sched_domains_numa_levels;
extern int sched_max_numa_distance;
extern numa_topology_type sched_numa_topology_type;
void sched_init_numa(int offline_node);
void sched_update_numa(int cpu, bool online);
void sched_domains_numa_masks_set(unsigned int cpu);
void sched_domains_numa_masks_clear(unsigned int cpu);
unsigned int sched_numa_find_closest(const cpumask *cpus, int cpu);
bool find_numa_distance(int distance);
// The distance of a NUMA level (0 when the levels are not set up).
int sched_numa_level_distance(int level);
// Set when the levels changed since the last build.
extern bool sched_numa_changed;
const cpumask *sd_numa_mask(int cpu);
int cpu_numa_flags(void);

// Partitions.
cpumask *alloc_sched_domains(unsigned int ndoms);
void free_sched_domains(cpumask *doms, unsigned int ndoms);
void partition_sched_domains(int ndoms_new, cpumask *doms_new, sched_domain_attr *dattr_new);
void partition_sched_domains_locked(int ndoms_new, cpumask *doms_new, sched_domain_attr *dattr_new);
int build_sched_domains(const cpumask *cpu_map, sched_domain_attr *attr);
void cpu_attach_domain(sched_domain *sd, root_domain *rd, int cpu);
void asym_cpu_capacity_scan(void);
// Runs while the scheduling-domains mutex is held.
void sched_domains_mutex_lock(void);
void sched_domains_mutex_unlock(void);

// Energy-aware placement.
extern unsigned int sysctl_sched_energy_aware;
bool sched_energy_enabled(void);
void rebuild_sched_domains_energy(void);
extern work_struct rebuild_sd_work;
// Shortcuts of each CPU to interesting levels of its chain.
DECLARE_PER_CPU(sched_domain *, sd_numa);
DECLARE_PER_CPU(sched_domain *, sd_asym_packing);
DECLARE_PER_CPU(sched_domain *, sd_asym_cpucapacity);
// The asymmetric-capacity switch: on while some domain spans CPUs of
// different capacities.
extern atomic_t sched_asym_cpucapacity;

// Root domains.
[[nodiscard]] int init_rootdomain(root_domain *rd);

// Services of the control-group cpusets the builder calls: recompute the
// partitions (the cpuset-less form makes one of all active CPUs).
void rebuild_sched_domains(void);
void cpuset_update_active_cpus(void);
