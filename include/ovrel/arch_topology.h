#pragma once
// The machine description the scheduler reads: each CPU's package,
// cluster, core and thread ids with their sibling masks, its relative
// compute capacity (1024 for the fastest CPU), and the frequency and
// thermal scale factors applied to it.
#include <ovrel/types.h>
#include <ovrel/cpumask.h>
#include <ovrel/percpu.h>
#include <ovrel/arch_topology_calc.h>

struct cpu_topology {
    int thread_id;
    int core_id;
    int cluster_id;
    int package_id;
    cpumask thread_sibling;
    cpumask core_sibling;
    cpumask cluster_sibling;
    cpumask llc_sibling;
};
extern struct cpu_topology cpu_topology[NR_CPUS];

#define topology_physical_package_id(cpu) (cpu_topology[cpu].package_id)
#define topology_cluster_id(cpu) (cpu_topology[cpu].cluster_id)
#define topology_core_id(cpu) (cpu_topology[cpu].core_id)
#define topology_thread_id(cpu) (cpu_topology[cpu].thread_id)
#define topology_cluster_cpumask(cpu) (&cpu_topology[cpu].cluster_sibling)
#define topology_llc_cpumask(cpu) (&cpu_topology[cpu].llc_sibling)

void init_cpu_topology(void);
void store_cpu_topology(unsigned int cpuid);
void update_siblings_masks(unsigned int cpuid);
void remove_cpu_topology(unsigned int cpuid);
void clear_cpu_topology(int cpu);
void reset_cpu_topology(void);
const cpumask *cpu_coregroup_mask(int cpu);
const cpumask *cpu_clustergroup_mask(int cpu);
int topology_update_cpu_topology(void);
// The CPU joins or leaves its NUMA node's mask of online CPUs.
void numa_add_cpu(unsigned int cpu);
void numa_remove_cpu(unsigned int cpu);

// NUMA set-up at boot: the nodes, their memory and distances from the
// firmware (one node with everything when that fails or "numa=off"), and
// each CPU's node recorded early and applied when the CPU is prepared.
void arch_numa_init(void);
int __node_distance(int from, int to);
void numa_free_distance(void);
void early_map_cpu_to_node(unsigned int cpu, int nid);
int early_cpu_to_node(int cpu);
void numa_store_cpu_info(unsigned int cpu);
void numa_clear_node(unsigned int cpu);
// The node cpu_to_node() answers for the CPU from now on.
void set_cpu_numa_node(int cpu, int node);

// What the scheduler reads: the CPU's capacity and its current frequency
// scale (1024 each at full size and speed).
unsigned long arch_scale_cpu_capacity(int cpu);
unsigned long arch_scale_freq_capacity(int cpu);
DECLARE_PER_CPU(unsigned long, cpu_scale);
DECLARE_PER_CPU(unsigned long, thermal_pressure);
DECLARE_PER_CPU(unsigned long, arch_freq_scale);
struct device_node;
[[nodiscard]] bool topology_parse_cpu_capacity(device_node *cpu_node, int cpu);
void topology_normalize_cpu_scale(void);
void topology_set_cpu_scale(unsigned int cpu, unsigned long capacity);
void topology_set_freq_scale(const cpumask *cpus, unsigned long cur_freq, unsigned long max_freq);
void topology_update_thermal_pressure(const cpumask *cpus, unsigned long capped_freq);

// Where a CPU's frequency scale comes from: its update runs on every tick.
enum scale_freq_source {
    SCALE_FREQ_SOURCE_CPUFREQ = 0,
    SCALE_FREQ_SOURCE_ARCH,
    SCALE_FREQ_SOURCE_CPPC,
};
struct scale_freq_data {
    enum scale_freq_source source;
    void (*set_freq_scale)(void);
};
void topology_set_scale_freq_source(scale_freq_data *data, const cpumask *cpus);
void topology_clear_scale_freq_source(enum scale_freq_source source, const cpumask *cpus);
void topology_scale_freq_tick(void);
bool topology_scale_freq_invariant(void);
