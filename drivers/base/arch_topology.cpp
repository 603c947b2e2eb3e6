// CPU topology and capacity: package, cluster, core and thread ids from the
// device tree's "cpu-map", sibling masks kept as CPUs come and go,
// capacities from "capacity-dmips-mhz" scaled by each CPU's clock, and the
// frequency and thermal scale factors the scheduler reads.
#define pr_fmt(fmt) fmt
#include <ovrel/arch_topology.h>
#include <ovrel/cacheinfo.h>
#include <ovrel/cpu_device.h>
#include <ovrel/clk.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/kernel.h>
#include <ovrel/of.h>
#include <ovrel/printk.h>
#include <ovrel/rcupdate.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/sysfs.h>
#include <ovrel/topology.h>

// Records where each CPU sits and derives sibling masks and capacities from that. At boot
// init_cpu_topology clears the table, then parse_dt_topology descends from sockets through
// clusters to cores, filling in ids and collecting raw capacities on the way, which are normalized
// once the walk has succeeded. As a CPU comes up, store_cpu_topology fills any gap and links it
// with the online CPUs; remove_cpu_topology undoes the links but leaves the ids. The scale factors
// are separate per-CPU values, written by the clock, frequency and thermal paths.
struct cpu_topology cpu_topology[NR_CPUS];

// 1024 stands for full capacity. CPUs keep it unless topology_normalize_cpu_scale finds a complete
// set of raw values.
DEFINE_PER_CPU(unsigned long, cpu_scale) = 1024;
// Multiplies the raw capacity. At 1 the raw values are compared as they stand, which is the case
// when no CPU node names a clock.
static DEFINE_PER_CPU(unsigned long, freq_factor) = 1;
// Capacity lost to a frequency cap, in the units of cpu_scale; 0 while nothing is capped.
DEFINE_PER_CPU(unsigned long, thermal_pressure);
DEFINE_PER_CPU(unsigned long, arch_freq_scale) = 1024;

// What the scheduler reads.
unsigned long arch_scale_cpu_capacity(int cpu) { return per_cpu(cpu_scale, cpu); }
unsigned long arch_scale_freq_capacity(int cpu) { return per_cpu(arch_freq_scale, cpu); }

// ---- capacity ---------------------------------------------------------------------------------

// Raw capacities of the boot-time parse, one per possible CPU.
static u32 *raw_capacity;
// Never cleared once set: a single CPU without the property, or a failed allocation, turns
// capacity parsing off for good.
static bool cap_parsing_failed;

static void free_raw_capacity(void)
{
    kfree(raw_capacity);
    // The null pointer tells topology_normalize_cpu_scale that there is nothing to scale, so the
    // 1024 defaults stay.
    raw_capacity = nullptr;
}

void topology_set_cpu_scale(unsigned int cpu, unsigned long capacity) { per_cpu(cpu_scale, cpu) = capacity; }

// Two passes: the first finds the largest raw x factor, the second scales each CPU against it so
// that the strongest gets 1024. With raw 1024 at factor 2000 and raw 512 at factor 1000 the
// products are 2048000 and 512000, which become 1024 and 256.
void topology_normalize_cpu_scale(void)
{
    if (!raw_capacity)
        return;
    // Starting at 1 keeps the divisor above zero even if every raw value is 0.
    unsigned long capacity_scale = 1;
    int cpu;
    for_each_possible_cpu(cpu) {
        unsigned long capacity = raw_capacity[cpu] * per_cpu(freq_factor, cpu);
        capacity_scale = max(capacity, capacity_scale);
    }
    for_each_possible_cpu(cpu) {
        unsigned long capacity = topology_scaled_capacity(raw_capacity[cpu], per_cpu(freq_factor, cpu), capacity_scale);
        topology_set_cpu_scale(cpu, capacity);
        pr_debug("cpu_capacity: CPU%d cpu_capacity=%lu\n", cpu, per_cpu(cpu_scale, cpu));
    }
}

// Returns true only when a raw value was stored for the CPU. The values are all or nothing:
// capacities are relative to each other, so one missing value makes the others useless.
bool topology_parse_cpu_capacity(device_node *cpu_node, int cpu)
{
    if (cap_parsing_failed)
        return false;
    u32 cpu_capacity;
    // A return of 0 means the property was read.
    if (!of_property_read_u32(cpu_node, "capacity-dmips-mhz", &cpu_capacity)) {
        if (!raw_capacity) {
            // Allocated when the first capacity turns up, with a slot for each CPU id below
            // nr_cpu_ids, so the id indexes it directly.
            raw_capacity = (u32 *)kcalloc(nr_cpu_ids, sizeof(*raw_capacity), GFP_KERNEL);
            if (!raw_capacity) {
                cap_parsing_failed = true;
                return false;
            }
        }
        raw_capacity[cpu] = cpu_capacity;
        pr_debug("cpu_capacity: %pOF cpu_capacity=%u (raw)\n", cpu_node, raw_capacity[cpu]);
        // the clock, when the node names one, sets the frequency factor
        clk *cpu_clk = of_clk_get(cpu_node, 0);
        if (!IS_ERR_OR_NULL(cpu_clk)) {
            per_cpu(freq_factor, cpu) = clk_get_rate(cpu_clk) / 1000;
            clk_put(cpu_clk);
        }
        return true;
    }
    // Complain only when an earlier CPU did give a capacity; a tree that never uses the property
    // falls back to 1024 without a message.
    if (raw_capacity) {
        pr_err("cpu_capacity: missing %pOF raw capacity\n", cpu_node);
        pr_err("cpu_capacity: partial information: fallback to 1024 for all CPUs\n");
    }
    cap_parsing_failed = true;
    free_raw_capacity();
    return false;
}

// ---- frequency-scale sources ---------------------------------------------------------

static DEFINE_PER_CPU(scale_freq_data *, sft_data);
// CPUs whose scale comes from a source (not from cpufreq's notifications).
static cpumask scale_freq_counters_mask;
// The last known answer, kept so that update_scale_freq_invariant can tell a change from a repeat.
static bool scale_freq_invariant;

// True when every CPU in cpus has a source; one CPU without a source makes it false.
static bool supports_scale_freq_counters(const cpumask *cpus) { return cpumask_subset(cpus, &scale_freq_counters_mask); }

bool topology_scale_freq_invariant(void)
{
    // no cpufreq driver here reports invariance itself
    return supports_scale_freq_counters(cpu_online_mask);
}

static void update_scale_freq_invariant(bool status)
{
    if (scale_freq_invariant == status)
        return;
    // FIXME: the energy-aware scheduling domains are rebuilt here once the
    // scheduler offers the rebuild
    scale_freq_invariant = status;
}

// Installs data as the source of each CPU in cpus that is not already held by the architecture's
// counters. The pointer is stored as it is, so data must stay alive until
// topology_clear_scale_freq_source has returned for those CPUs.
void topology_set_scale_freq_source(scale_freq_data *data, const cpumask *cpus)
{
    // counters may take over from cpufreq: note whether invariance was
    // already there before the first source arrives
    if (cpumask_empty(&scale_freq_counters_mask))
        scale_freq_invariant = topology_scale_freq_invariant();
    rcu_read_lock();
    int cpu;
    for_each_cpu(cpu, cpus) {
        scale_freq_data *sfd = rcu_dereference(per_cpu(sft_data, cpu));
        // the architecture's counters are never replaced
        if (!sfd || sfd->source != SCALE_FREQ_SOURCE_ARCH) {
            // Publishes the pointer so that a tick which sees it also sees the contents written
            // before it.
            rcu_assign_pointer(per_cpu(sft_data, cpu), data);
            cpumask_set_cpu(cpu, &scale_freq_counters_mask);
        }
    }
    rcu_read_unlock();
    update_scale_freq_invariant(true);
}

// Only CPUs whose current source is of the given kind are cleared; a source of another kind
// installed on one of them stays.
void topology_clear_scale_freq_source(enum scale_freq_source source, const cpumask *cpus)
{
    rcu_read_lock();
    int cpu;
    for_each_cpu(cpu, cpus) {
        scale_freq_data *sfd = rcu_dereference(per_cpu(sft_data, cpu));
        if (sfd && sfd->source == source) {
            rcu_assign_pointer(per_cpu(sft_data, cpu), (scale_freq_data *)nullptr);
            // With its bit gone, topology_set_freq_scale may write this CPU's scale again.
            cpumask_clear_cpu(cpu, &scale_freq_counters_mask);
        }
    }
    // The read section has to end before the wait below: synchronize_rcu waits for all running
    // readers and would otherwise wait for this one.
    rcu_read_unlock();
    // the tick may still be inside a source's update: wait for it
    synchronize_rcu();
    update_scale_freq_invariant(false);
}

// Acts on the current CPU only, and does nothing when it has no source.
void topology_scale_freq_tick(void)
{
    // called with interrupts off, which readers of the source rely on
    scale_freq_data *sfd = rcu_dereference(*this_cpu_ptr(&sft_data));
    if (sfd)
        sfd->set_freq_scale();
}

void topology_set_freq_scale(const cpumask *cpus, unsigned long cur_freq, unsigned long max_freq)
{
    // max_freq is the divisor below, and a current frequency of 0 would give a scale of 0.
    if (WARN_ON_ONCE(!cur_freq || !max_freq))
        return;
    // counters, where every CPU has them, take precedence
    if (supports_scale_freq_counters(cpus))
        return;
    // Shifting by 10 puts the ratio on the 1024 scale: 1500000 of 2000000 gives 768.
    unsigned long scale = (cur_freq << 10) / max_freq;
    int i;
    for_each_cpu(i, cpus)
        per_cpu(arch_freq_scale, i) = scale;
}

void topology_update_thermal_pressure(const cpumask *cpus, unsigned long capped_freq)
{
    // The first CPU's capacity and frequency factor stand for the whole mask, so the CPUs passed
    // in must be alike and the mask must not be empty.
    int cpu = cpumask_first(cpus);
    unsigned long max_capacity = arch_scale_cpu_capacity(cpu);
    unsigned long max_freq = per_cpu(freq_factor, cpu);
    // capped_freq is in kHz, the frequency factor in MHz
    unsigned long th_pressure = topology_pressure(max_capacity, max_freq, capped_freq / 1000);
    for_each_cpu(cpu, cpus)
        WRITE_ONCE(per_cpu(thermal_pressure, cpu), th_pressure);
}

static ssize_t cpu_capacity_show(device *dev, device_attribute *, char *buf)
{
    // The device's id is used as the CPU number.
    return sysfs_emit(buf, "%lu\n", per_cpu(cpu_scale, dev->id));
}
static DEVICE_ATTR_RO(cpu_capacity);

static int __init register_cpu_capacity_sysctl(void)
{
    int i;
    for_each_possible_cpu(i) {
        device *cpu = get_cpu_device(i);
        if (!cpu) {
            pr_err("%s: too early to get CPU%d device!\n", __func__, i);
            // A CPU without a device goes without the file; the remaining CPUs are still tried.
            continue;
        }
        (void)device_create_file(cpu, &dev_attr_cpu_capacity);
    }
    return 0;
}
// after the architecture has registered the CPU devices
device_initcall(register_cpu_capacity_sysctl);

// Set while a rebuild of the scheduling domains driven by the topology runs.
static int update_topology;
int topology_update_cpu_topology(void) { return update_topology; }

// ---- the device tree's cpu-map ----------------------------------------------------------------

// The CPU a "cpu" reference of node names (-1 without one, -19 for a node
// that is not a possible CPU), its capacity read on the way.
static int __init get_cpu_for_node(device_node *node)
{
    device_node *cpu_node = of_parse_phandle(node, "cpu", 0);
    if (!cpu_node)
        return -1;
    int cpu = of_cpu_node_to_id(cpu_node);
    if (cpu >= 0)
        (void)topology_parse_cpu_capacity(cpu_node, cpu);
    else
        pr_info("CPU node for %pOF exist but the possible cpu range is :%*pbl\n", cpu_node,
                cpumask_pr_args(cpu_possible_mask));
    // Gives back the reference taken by of_parse_phandle; the CPU number does not depend on it.
    of_node_put(cpu_node);
    return cpu;
}

// A core has either "threadN" children, each naming a CPU, or a "cpu" reference of its own. Both
// give the CPU the same three ids, but only the threads get a thread_id; a core without threads
// keeps the -1 from the reset.
static int __init parse_core(device_node *core, int package_id, int cluster_id, int core_id)
{
    char name[20];
    bool leaf = true;
    int i = 0, cpu;
    device_node *t;
    // Children are looked up by number until one is missing, so numbering must start at 0 without
    // gaps: after thread0, a thread2 without a thread1 is never reached.
    do {
        snprintf(name, sizeof(name), "thread%d", i);
        t = of_get_child_by_name(core, name);
        if (t) {
            leaf = false;
            cpu = get_cpu_for_node(t);
            // A thread naming a CPU that is not possible on this system (-ENODEV) is skipped, as
            // the tree may describe more CPUs than the kernel handles; a thread naming none is an
            // error.
            if (cpu >= 0) {
                cpu_topology[cpu].package_id = package_id;
                cpu_topology[cpu].cluster_id = cluster_id;
                cpu_topology[cpu].core_id = core_id;
                cpu_topology[cpu].thread_id = i;
            } else if (cpu != -ENODEV) {
                pr_err("%pOF: Can't get CPU for thread\n", t);
                of_node_put(t);
                return -EINVAL;
            }
            of_node_put(t);
        }
        i++;
    } while (t);
    // Looked up for threaded cores as well, so that a core with both forms is rejected.
    cpu = get_cpu_for_node(core);
    if (cpu >= 0) {
        if (!leaf) {
            pr_err("%pOF: Core has both threads and CPU\n", core);
            return -EINVAL;
        }
        cpu_topology[cpu].package_id = package_id;
        cpu_topology[cpu].cluster_id = cluster_id;
        cpu_topology[cpu].core_id = core_id;
    } else if (leaf && cpu != -ENODEV) {
        pr_err("%pOF: Can't get CPU for leaf core\n", core);
        return -EINVAL;
    }
    return 0;
}

// Called at depth 0 for a socket, or for the whole map, with cluster_id -1, and deeper for real
// clusters. Child clusters are tried first because the core loop needs to know whether this node
// is a leaf: a node may hold clusters or cores, not both.
static int __init parse_cluster(device_node *cluster, int package_id, int cluster_id, int depth)
{
    char name[20];
    bool leaf = true, has_cores = false;
    // Core ids restart at 0 in each cluster, so they tell cores apart only together with package
    // and cluster; update_siblings_masks compares them in that order.
    int core_id = 0, i, ret;
    device_node *c;
    // clusters of clusters are flattened: only the innermost index counts
    i = 0;
    do {
        snprintf(name, sizeof(name), "cluster%d", i);
        c = of_get_child_by_name(cluster, name);
        if (c) {
            leaf = false;
            ret = parse_cluster(c, package_id, i, depth + 1);
            if (depth > 0)
                pr_warn("Topology for clusters of clusters not yet supported\n");
            // Released before ret is looked at, so the error path does not keep the reference.
            of_node_put(c);
            if (ret)
                return ret;
        }
        i++;
    } while (c);
    i = 0;
    do {
        snprintf(name, sizeof(name), "core%d", i);
        c = of_get_child_by_name(cluster, name);
        if (c) {
            has_cores = true;
            // Cores directly below a socket or the map are refused; they need a cluster around
            // them.
            if (depth == 0) {
                pr_err("%pOF: cpu-map children should be clusters\n", c);
                of_node_put(c);
                return -EINVAL;
            }
            if (leaf) {
                ret = parse_core(c, package_id, cluster_id, core_id++);
            } else {
                pr_err("%pOF: Non-leaf cluster with core %s\n", cluster, name);
                ret = -EINVAL;
            }
            of_node_put(c);
            if (ret)
                return ret;
        }
        i++;
    } while (c);
    // An empty cluster is no error here. If a possible CPU ends up without a place because of it,
    // the check in parse_dt_topology fails.
    if (leaf && !has_cores)
        pr_warn("%pOF: empty cluster\n", cluster);
    return 0;
}

// The N of "socketN" becomes the package id. A map without sockets is parsed as one package with
// id 0.
static int __init parse_socket(device_node *socket)
{
    char name[20];
    bool has_socket = false;
    int package_id = 0, ret;
    device_node *c;
    do {
        snprintf(name, sizeof(name), "socket%d", package_id);
        c = of_get_child_by_name(socket, name);
        if (c) {
            has_socket = true;
            ret = parse_cluster(c, package_id, -1, 0);
            of_node_put(c);
            if (ret)
                return ret;
        }
        package_id++;
    } while (c);
    if (!has_socket)
        return parse_cluster(socket, 0, -1, 0);
    return 0;
}

// A tree without "/cpus" or without a "cpu-map" counts as success: the ids stay at -1 and
// store_cpu_topology fills them in later. A negative result means the map was there but faulty or
// incomplete.
static int __init parse_dt_topology(void)
{
    device_node *cn = of_find_node_by_path("/cpus");
    if (!cn) {
        pr_err("No CPU information found in DT\n");
        return 0;
    }
    int ret = 0;
    device_node *map = of_get_child_by_name(cn, "cpu-map");
    if (!map)
        goto out;
    ret = parse_socket(map);
    if (ret)
        goto out_map;
    // Must follow parse_socket, which gathers the raw capacities as it visits the CPUs.
    topology_normalize_cpu_scale();
    // every possible CPU must have been described
    int cpu;
    for_each_possible_cpu(cpu) {
        if (cpu_topology[cpu].package_id < 0) {
            ret = -EINVAL;
            break;
        }
    }
// The labels release the nodes in reverse order of taking them; a missing map jumps past the first
// release.
out_map:
    of_node_put(map);
out:
    of_node_put(cn);
    return ret;
}

// ---- NUMA node masks ----------------------------------------------------------------------

// The online CPUs of each node.
static cpumask node_to_cpumask_map[MAX_NUMNODES];

const cpumask *cpumask_of_node(int node)
{
    // NUMA_NO_NODE is tested first so that it raises no warning. The unsigned cast turns any other
    // negative node into a huge number, so a single comparison catches both ends.
    if (node == NUMA_NO_NODE || WARN_ON((unsigned int)node >= MAX_NUMNODES))
        return cpu_possible_mask;
    return &node_to_cpumask_map[node];
}

void numa_add_cpu(unsigned int cpu)
{
    // The CPU's node must be set by now, as numa_store_cpu_info does; without one the CPU joins no
    // mask.
    int nid = cpu_to_node((int)cpu);
    if (nid == NUMA_NO_NODE)
        return;
    cpumask_set_cpu(cpu, &node_to_cpumask_map[nid]);
}

void numa_remove_cpu(unsigned int cpu)
{
    // Looks up the node the CPU has now, which is why numa_clear_node calls this before it
    // overwrites the node.
    int nid = cpu_to_node((int)cpu);
    if (nid == NUMA_NO_NODE)
        return;
    cpumask_clear_cpu(cpu, &node_to_cpumask_map[nid]);
}

// ---- sibling masks ----------------------------------------------------------------------------

const cpumask *cpu_coregroup_mask(int cpu)
{
    // Starts from the node and narrows: a candidate is taken only if it lies within the mask
    // chosen so far. With node and package both CPUs 0-7 and a last-level cache shared by 0-3, the
    // result for CPU 0 is 0-3.
    int node = cpu_to_node(cpu);
    const cpumask *core_mask = node == NUMA_NO_NODE ? cpu_possible_mask : cpumask_of_node(node);
    // the package, when it lies within the node
    if (cpumask_subset(&cpu_topology[cpu].core_sibling, core_mask))
        core_mask = &cpu_topology[cpu].core_sibling;
    // the last-level cache, when it is known and narrower still
    if (last_level_cache_is_valid(cpu) && cpumask_subset(&cpu_topology[cpu].llc_sibling, core_mask))
        core_mask = &cpu_topology[cpu].llc_sibling;
    return core_mask;
}

const cpumask *cpu_clustergroup_mask(int cpu)
{
    // a cluster no narrower than the core group adds no level of its own
    if (cpumask_subset(cpu_coregroup_mask(cpu), &cpu_topology[cpu].cluster_sibling))
        return &cpu_topology[cpu].thread_sibling;
    // Reached when the core group has a CPU outside the cluster, such as group 0-3 with cluster
    // 0-1.
    return &cpu_topology[cpu].cluster_sibling;
}

const cpumask *topology_sibling_cpumask(unsigned int cpu) { return &cpu_topology[cpu].thread_sibling; }
const cpumask *topology_core_cpumask(unsigned int cpu) { return &cpu_topology[cpu].core_sibling; }

// Compares the CPU with each online one, from the widest level to the narrowest, and sets bits on
// both sides so that the masks stay symmetric. A mismatch ends the comparison for that pair, since
// a narrower id means nothing outside its wider group.
void update_siblings_masks(unsigned int cpuid)
{
    struct cpu_topology *cpu_topo, *cpuid_topo = &cpu_topology[cpuid];
    // A failure here does not stop the grouping by ids, and -ENOENT is passed over without a
    // message.
    int ret = detect_cache_attributes(cpuid);
    if (ret && ret != -ENOENT)
        pr_info("Early cacheinfo allocation failed, ret = %d\n", ret);
    int cpu;
    for_each_online_cpu(cpu) {
        cpu_topo = &cpu_topology[cpu];
        // Checked ahead of the package ids, so cache sharing is recorded whatever those say.
        if (last_level_cache_is_shared(cpu, cpuid)) {
            cpumask_set_cpu(cpu, &cpuid_topo->llc_sibling);
            cpumask_set_cpu(cpuid, &cpu_topo->llc_sibling);
        }
        if (cpuid_topo->package_id != cpu_topo->package_id)
            continue;
        cpumask_set_cpu(cpuid, &cpu_topo->core_sibling);
        cpumask_set_cpu(cpu, &cpuid_topo->core_sibling);
        if (cpuid_topo->cluster_id != cpu_topo->cluster_id)
            continue;
        // Two CPUs with cluster -1 have no cluster to share, yet they go on to the core comparison
        // and can still be threads of one core.
        if (cpuid_topo->cluster_id >= 0) {
            cpumask_set_cpu(cpu, &cpuid_topo->cluster_sibling);
            cpumask_set_cpu(cpuid, &cpu_topo->cluster_sibling);
        }
        if (cpuid_topo->core_id != cpu_topo->core_id)
            continue;
        cpumask_set_cpu(cpuid, &cpu_topo->thread_sibling);
        cpumask_set_cpu(cpu, &cpuid_topo->thread_sibling);
    }
}

// A CPU is its own sibling at every level, so the masks are reset to that one bit and are never
// left empty.
void clear_cpu_topology(int cpu)
{
    struct cpu_topology *cpu_topo = &cpu_topology[cpu];
    cpumask_clear(&cpu_topo->llc_sibling);
    cpumask_set_cpu(cpu, &cpu_topo->llc_sibling);
    cpumask_clear(&cpu_topo->cluster_sibling);
    cpumask_set_cpu(cpu, &cpu_topo->cluster_sibling);
    cpumask_clear(&cpu_topo->core_sibling);
    cpumask_set_cpu(cpu, &cpu_topo->core_sibling);
    cpumask_clear(&cpu_topo->thread_sibling);
    cpumask_set_cpu(cpu, &cpu_topo->thread_sibling);
}

void __init reset_cpu_topology(void)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        struct cpu_topology *cpu_topo = &cpu_topology[cpu];
        // -1 means not placed. parse_dt_topology and store_cpu_topology both test package_id for
        // it.
        cpu_topo->thread_id = -1;
        cpu_topo->core_id = -1;
        cpu_topo->cluster_id = -1;
        cpu_topo->package_id = -1;
        clear_cpu_topology(cpu);
    }
}

// Each walk uses the CPU's own mask to find the masks that hold its bit, so clear_cpu_topology has
// to come last. The ids are left alone and serve again when the CPU returns.
void remove_cpu_topology(unsigned int cpu)
{
    int sibling;
    for_each_cpu(sibling, topology_core_cpumask(cpu))
        cpumask_clear_cpu(cpu, (cpumask *)topology_core_cpumask(sibling));
    for_each_cpu(sibling, topology_sibling_cpumask(cpu))
        cpumask_clear_cpu(cpu, (cpumask *)topology_sibling_cpumask(sibling));
    for_each_cpu(sibling, topology_cluster_cpumask(cpu))
        cpumask_clear_cpu(cpu, topology_cluster_cpumask(sibling));
    for_each_cpu(sibling, topology_llc_cpumask(cpu))
        cpumask_clear_cpu(cpu, topology_llc_cpumask(sibling));
    clear_cpu_topology((int)cpu);
}

void store_cpu_topology(unsigned int cpuid)
{
    struct cpu_topology *cpuid_topo = &cpu_topology[cpuid];
    // a CPU the firmware did not place is a package of its own
    if (cpuid_topo->package_id == -1) {
        cpuid_topo->thread_id = -1;
        cpuid_topo->core_id = (int)cpuid;
        // The node number serves as package id, so unplaced CPUs of one node share a package and
        // differ by core: CPU 5 on node 0 gets package 0, core 5.
        cpuid_topo->package_id = cpu_to_node((int)cpuid);
    }
    pr_debug("CPU%u: package %d core %d thread %d\n", cpuid, cpuid_topo->package_id, cpuid_topo->core_id,
             cpuid_topo->thread_id);
    // Needs the ids settled, as it groups by comparing them.
    update_siblings_masks(cpuid);
}

void __init init_cpu_topology(void)
{
    // The parser writes only the CPUs it finds, so the others must already read -1.
    reset_cpu_topology();
    // a partial description is worse than none: every CPU its own package
    if (parse_dt_topology()) {
        reset_cpu_topology();
        return;
    }
    int cpu;
    for_each_possible_cpu(cpu) {
        // The first CPU that fails ends the loop for the rest; -ENOENT does so without an error
        // message.
        int ret = fetch_cache_info(cpu);
        if (!ret)
            continue;
        if (ret != -ENOENT)
            pr_err("Early cacheinfo failed, ret = %d\n", ret);
        return;
    }
}
