// Scheduling domains in the running kernel: NUMA levels built from a node
// distance table (installed in place of the firmware's), their overlapping
// groups, partitions with root domains of their own, the relax level and
// the verbose printout.
#include <ovrel/ktest.h>
#include <ovrel/cpu.h>
#include <ovrel/cpuhotplug.h>
#include <ovrel/rcupdate.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include "ktest_log.h"
#include "../../kernel/sched/domains.h"
#include "../../kernel/sched/fair_domains.h"

namespace {

numa_distance_table numa_table(int nodes, const int (*dist)[4])
{
    numa_distance_table t{};
    t.nr_nodes = NUMA_MAX_NODES;
    for (int a = 0; a < nodes; a++) {
        t.has_cpus[a] = true;
        for (int b = 0; b < nodes; b++)
            t.dist[a][b] = dist[a][b];
    }
    return t;
}

int ring_count(sched_group *first)
{
    int n = 0;
    sched_group *sg = first;
    do {
        n++;
        sg = sg->next;
    } while (sg != first && n <= NR_CPUS);
    return n;
}

template <typename... Cpus> cpumask mask_of(Cpus... cpus)
{
    cpumask m;
    cpumask_clear(&m);
    (cpumask_set_cpu(cpus, &m), ...);
    return m;
}

void repartition(int n, const cpumask *masks, const int *relax)
{
    cpumask *doms = alloc_sched_domains(n);
    auto *attr = relax ? (sched_domain_attr *)kcalloc(n, sizeof(sched_domain_attr), GFP_KERNEL) : nullptr;
    for (int i = 0; i < n; i++) {
        cpumask_copy(&doms[i], &masks[i]);
        if (attr)
            attr[i].relax_domain_level = relax[i];
    }
    cpus_read_lock();
    partition_sched_domains(n, doms, attr);
    cpus_read_unlock();
}

void default_partition()
{
    cpus_read_lock();
    partition_sched_domains(1, nullptr, nullptr);
    cpus_read_unlock();
}

} // namespace

// Two nodes of two CPUs at distance 20: the node level, then one NUMA
// level over both nodes whose groups are the two nodes.
KTEST(sched_dom_numa_two_nodes)
{
    if (num_active_cpus() < 4)
        KSKIP("needs four CPUs");
    static const int dist[4][4] = {{10, 20}, {20, 10}};
    static numa_distance_table t = numa_table(2, dist);
    static int cpu_node[NR_CPUS];
    for (int c = 0; c < NR_CPUS; c++)
        cpu_node[c] = c < 2 ? 0 : 1;
    u64 mark = ktest_log_mark();
    sched_debug_verbose = true;
    sched_numa_override(&t, cpu_node);
    sched_debug_verbose = false;
    KEXPECT(sched_domains_numa_levels == 2);
    KEXPECT(sched_max_numa_distance == 20);
    KEXPECT(sched_numa_topology_type == NUMA_DIRECT);
    KEXPECT(find_numa_distance(10) && find_numa_distance(20) && !find_numa_distance(30));
    cpumask far = mask_of(2, 3), mixed = mask_of(1, 2);
    unsigned int closest = sched_numa_find_closest(&far, 0);
    KEXPECT(closest == 2 || closest == 3);
    KEXPECT(sched_numa_find_closest(&mixed, 0) == 1);
    KEXPECT(sched_numa_find_closest(&mixed, 3) == 2);

    rcu_read_lock();
    sched_domain *sd = rcu_dereference(cpu_rq(0)->sd);
    KASSERT(sd);
    // the node's own level: CPUs 0 and 1
    KEXPECT(sd->span_weight == 2);
    KEXPECT(cpumask_test_cpu(0, &sd->span) && cpumask_test_cpu(1, &sd->span));
    sched_domain *numa = sd->parent;
    KASSERT(numa);
    KEXPECT(strcmp(numa->name, "NUMA") == 0);
    KEXPECT((numa->flags & (SD_NUMA | SD_OVERLAP | SD_SERIALIZE)) == (SD_NUMA | SD_OVERLAP | SD_SERIALIZE));
    KEXPECT(!(numa->flags & SD_PREFER_SIBLING));
    KEXPECT(numa->span_weight == num_active_cpus());
    KEXPECT(ring_count(numa->groups) == 2);
    KEXPECT(cpumask_equal(&numa->groups->span, &sd->span));
    KEXPECT(per_cpu(sd_numa, 0) == numa);
    rcu_read_unlock();
    KEXPECT(ktest_log_has(mark, "CPU0 attaching sched-domain(s):"));
    KEXPECT(ktest_log_has(mark, "level=NUMA"));
    KEXPECT(ktest_log_has(mark, "root domain span:"));

    sched_numa_override(nullptr, nullptr);
    // back to the firmware's single node: no NUMA level left
    KEXPECT(sched_domains_numa_levels == 1);
    rcu_read_lock();
    for (sd = rcu_dereference(cpu_rq(0)->sd); sd; sd = sd->parent)
        KEXPECT(!(sd->flags & SD_NUMA));
    rcu_read_unlock();
}

// CPU hotplug on two nodes: the last CPU of a node going down drops the
// NUMA level, the first coming back brings it back; the other CPUs of a
// node only enter and leave the level masks.
KTEST(sched_dom_numa_hotplug)
{
    if (num_active_cpus() != 4)
        KSKIP("needs exactly four CPUs");
    static const int dist[4][4] = {{10, 20}, {20, 10}};
    static numa_distance_table t = numa_table(2, dist);
    static int cpu_node[NR_CPUS];
    for (int c = 0; c < NR_CPUS; c++)
        cpu_node[c] = c < 2 ? 0 : 1;
    sched_numa_override(&t, cpu_node);
    KEXPECT(sched_domains_numa_levels == 2);
    cpumask three = mask_of(3), two_three = mask_of(2, 3);
    KASSERT(remove_cpu(3) == 0);
    KEXPECT(sched_domains_numa_levels == 2);
    KEXPECT(sched_numa_find_closest(&three, 0) == nr_cpu_ids);
    KASSERT(remove_cpu(2) == 0);
    KEXPECT(sched_domains_numa_levels == 1);
    KEXPECT(sched_numa_find_closest(&two_three, 0) == nr_cpu_ids);
    rcu_read_lock();
    for (sched_domain *sd = rcu_dereference(cpu_rq(0)->sd); sd; sd = sd->parent)
        KEXPECT(!(sd->flags & SD_NUMA));
    rcu_read_unlock();
    KASSERT(add_cpu(2) == 0);
    KEXPECT(sched_domains_numa_levels == 2);
    KASSERT(add_cpu(3) == 0);
    KEXPECT(sched_numa_find_closest(&three, 0) == 3);
    rcu_read_lock();
    sched_domain *sd = rcu_dereference(cpu_rq(0)->sd);
    KEXPECT(sd && sd->parent && (sd->parent->flags & SD_NUMA) && sd->parent->span_weight == 4);
    rcu_read_unlock();
    sched_numa_override(nullptr, nullptr);
}

// Four nodes in a ring, one CPU each: three distances, a glueless mesh,
// and at the widest level two overlapping groups (the neighbourhoods of
// two nodes) that together cover all CPUs.
KTEST(sched_dom_numa_ring)
{
    if (num_active_cpus() != 4)
        KSKIP("needs exactly four CPUs");
    static const int dist[4][4] = {{10, 20, 30, 20}, {20, 10, 20, 30}, {30, 20, 10, 20}, {20, 30, 20, 10}};
    static numa_distance_table t = numa_table(4, dist);
    static int cpu_node[NR_CPUS];
    for (int c = 0; c < NR_CPUS; c++)
        cpu_node[c] = c < 4 ? c : 0;
    sched_numa_override(&t, cpu_node);
    KEXPECT(sched_domains_numa_levels == 3);
    KEXPECT(sched_numa_topology_type == NUMA_GLUELESS_MESH);
    rcu_read_lock();
    sched_domain *sd = rcu_dereference(cpu_rq(0)->sd);
    KASSERT(sd && sd->parent);
    // single-CPU levels are gone: the chain starts at the neighbours
    KEXPECT(sd->span_weight == 3 && !cpumask_test_cpu(2, &sd->span));
    KEXPECT(ring_count(sd->groups) == 3);
    sched_domain *top = sd->parent;
    KEXPECT(top->span_weight == 4 && !top->parent);
    KEXPECT(ring_count(top->groups) == 2);
    KEXPECT(cpumask_intersects(&top->groups->span, &top->groups->next->span));
    cpumask all;
    cpumask_or(&all, &top->groups->span, &top->groups->next->span);
    KEXPECT(cpumask_weight(&all) == 4);
    // the balance mask of an overlapping group: the CPUs whose own child is it
    KEXPECT(cpumask_equal(&top->groups->sgc->balance_mask, cpumask_of(0)));
    rcu_read_unlock();
    sched_numa_override(nullptr, nullptr);
    KEXPECT(sched_domains_numa_levels == 1);
}

// A distance below the local one abandons the NUMA levels with a warning.
KTEST(sched_dom_numa_bad_distance)
{
    if (num_active_cpus() < 2)
        KSKIP("needs two CPUs");
    static const int dist[4][4] = {{10, 5}, {5, 10}};
    static numa_distance_table t = numa_table(2, dist);
    static int cpu_node[NR_CPUS];
    for (int c = 0; c < NR_CPUS; c++)
        cpu_node[c] = c & 1;
    u64 mark = ktest_log_mark();
    sched_numa_override(&t, cpu_node);
    KEXPECT(sched_domains_numa_levels == 0);
    KEXPECT(ktest_log_has(mark, "ERROR: Invalid distance value range"));
    sched_numa_override(nullptr, nullptr);
    KEXPECT(sched_domains_numa_levels == 1);
}

// Partitions: a single-CPU partition attaches no domain, each partition
// has a root domain of its own, an identical repartition rebuilds nothing,
// and a relax level turns off wake-up and newly-idle balancing.
KTEST(sched_dom_partitions)
{
    unsigned int n = num_active_cpus();
    if (n < 3)
        KSKIP("needs three CPUs");
    cpumask rest;
    cpumask_copy(&rest, cpu_active_mask);
    cpumask_clear_cpu(0, &rest);
    cpumask parts[2] = {mask_of(0), rest};
    u64 mark = ktest_log_mark();
    sched_debug_verbose = true;
    repartition(2, parts, nullptr);
    sched_debug_verbose = false;
    KEXPECT(ktest_log_has(mark, "CPU0 attaching NULL sched-domain."));
    rcu_read_lock();
    KEXPECT(!rcu_dereference(cpu_rq(0)->sd));
    root_domain *rd0 = cpu_rq(0)->rd, *rd1 = cpu_rq(1)->rd;
    KEXPECT(rd0 != rd1 && rd0 != &def_root_domain && rd1 != &def_root_domain);
    KEXPECT(cpumask_equal(&rd0->span, cpumask_of(0)));
    KEXPECT(cpumask_equal(&rd1->span, &rest));
    sched_domain *sd1 = rcu_dereference(cpu_rq(1)->sd);
    KEXPECT(sd1 && !cpumask_test_cpu(0, &sd1->span));
    rcu_read_unlock();

    // the same partitions again: nothing is rebuilt
    repartition(2, parts, nullptr);
    KEXPECT(rcu_access_pointer(cpu_rq(1)->sd) == sd1);
    KEXPECT(cpu_rq(1)->rd == rd1);

    // relax level 0: no wake-up or newly-idle balancing anywhere
    static const int relax[2] = {-1, 0};
    repartition(2, parts, relax);
    rcu_read_lock();
    sched_domain *sd = rcu_dereference(cpu_rq(1)->sd);
    KEXPECT(sd && sd != sd1);
    for (; sd; sd = sd->parent)
        KEXPECT(!(sd->flags & (SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE)));
    rcu_read_unlock();

    default_partition();
    rcu_read_lock();
    KEXPECT(rcu_dereference(cpu_rq(0)->sd) != nullptr);
    KEXPECT(cpu_rq(0)->rd == cpu_rq(1)->rd);
    KEXPECT(cpumask_equal(&cpu_rq(0)->rd->span, cpu_active_mask));
    sd = rcu_dereference(cpu_rq(0)->sd);
    KEXPECT(sd && (sd->flags & SD_BALANCE_NEWIDLE));
    rcu_read_unlock();
}

// Equal CPU capacities: energy-aware placement does not start, and the
// rebuild the energy switch asks for says why.
KTEST(sched_dom_energy_needs_asymmetry)
{
    if (num_active_cpus() < 2)
        KSKIP("needs two CPUs");
    u64 mark = ktest_log_mark();
    sched_debug_verbose = true;
    rebuild_sched_domains_energy();
    sched_debug_verbose = false;
    KEXPECT(!sched_energy_enabled());
    KEXPECT(!sched_asym_cpucap_active());
    KEXPECT(ktest_log_has(mark, "CPUs do not have asymmetric capacities"));
}
