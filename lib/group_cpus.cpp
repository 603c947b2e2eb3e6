// Spreading CPUs evenly over groups (see include/ovrel/group_cpus.h).
#include <ovrel/group_cpus.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/slab.h>
#include <ovrel/sort.h>
#include <ovrel/topology.h>

// Fills one group with cpus_per_grp CPUs of nmsk, keeping the hardware
// threads of a core together; taken CPUs leave nmsk.
static void grp_spread_init_one(cpumask *irqmsk, cpumask *nmsk, unsigned int cpus_per_grp)
{
    while (cpus_per_grp > 0) {
        unsigned int cpu = cpumask_first(nmsk);

        // The node mask ran out: the group stays short.
        if (cpu >= nr_cpu_ids)
            return;

        cpumask_clear_cpu(cpu, nmsk);
        cpumask_set_cpu(cpu, irqmsk);
        cpus_per_grp--;

        // Then the thread siblings of that CPU.
        const cpumask *siblmsk = topology_sibling_cpumask(cpu);
        for (int sibl = -1; cpus_per_grp > 0;) {
            sibl = (int)cpumask_next(sibl, siblmsk);
            if (sibl >= (int)nr_cpu_ids)
                break;
            if (!cpumask_test_and_clear_cpu(sibl, nmsk))
                continue;
            cpumask_set_cpu(sibl, irqmsk);
            cpus_per_grp--;
        }
    }
}

static unsigned int get_nodes_in_cpumask(cpumask *node_to_cpumask, const cpumask *mask,
                                         nodemask_t *nodemsk)
{
    unsigned int n, nodes = 0;

    for_each_node(n) {
        if (cpumask_intersects(mask, &node_to_cpumask[n])) {
            nodemsk->bits |= 1ULL << n;
            nodes++;
        }
    }
    return nodes;
}

// One entry of the node share list: first the node's CPUs in the mask,
// then the groups given to it. UINT_MAX marks a node without CPUs there.
struct node_groups {
    unsigned int id;
    union {
        unsigned int ngroups;
        unsigned int ncpus;
    };
};

int ncpus_cmp_func(const void *l, const void *r)
{
    const node_groups *ln = (const node_groups *)l, *rn = (const node_groups *)r;

    // Wrapped 32-bit difference: UINT_MAX entries compare like -1 and sort first.
    return (int)(ln->ncpus - rn->ncpus);
}

// Shares numgrps groups among the nodes in proportion to their CPUs in
// cpu_mask. Taking the smallest nodes first with the remaining totals makes
// the shares add up exactly and never gives a node more groups than CPUs.
static void alloc_groups_to_nodes(unsigned int numgrps, unsigned int numcpus,
                                  node_groups *node_groups_arr, unsigned int nr_nodes)
{
    unsigned int remaining_ncpus = numcpus;
    unsigned int n;

    numgrps = min(numgrps, numcpus);

    sort(node_groups_arr, nr_nodes, sizeof(node_groups_arr[0]), ncpus_cmp_func, nullptr);

    for (n = 0; n < nr_nodes; n++) {
        unsigned int ngroups, ncpus;

        if (node_groups_arr[n].ncpus == UINT_MAX)
            continue;

        WARN_ON_ONCE(numgrps == 0);

        ncpus = node_groups_arr[n].ncpus;
        ngroups = (unsigned int)((u64)numgrps * ncpus / remaining_ncpus);
        ngroups = max(ngroups, 1U);
        WARN_ON_ONCE(ngroups > ncpus);

        remaining_ncpus -= ncpus;
        numgrps -= ngroups;
        node_groups_arr[n].ngroups = ngroups;
    }
}

int __group_cpus_evenly(unsigned int startgrp, unsigned int numgrps, cpumask *node_to_cpumask,
                        const cpumask *cpu_mask, cpumask *nmsk, cpumask *masks)
{
    unsigned int i, n, nodes, done = 0;
    unsigned int numcpus = 0, curgrp = startgrp;
    nodemask_t nodemsk = { 0 };

    if (cpumask_empty(cpu_mask))
        return 0;

    nodes = get_nodes_in_cpumask(node_to_cpumask, cpu_mask, &nodemsk);

    // Few groups: every group takes whole nodes.
    if (numgrps <= nodes) {
        for (n = 0; n < MAX_NUMNODES; n++) {
            if (!node_isset(n, nodemsk))
                continue;
            cpumask tmp;
            cpumask_and(&tmp, cpu_mask, &node_to_cpumask[n]);
            cpumask_or(&masks[curgrp], &masks[curgrp], &tmp);
            if (++curgrp == numgrps)
                curgrp = 0;
        }
        return (int)numgrps;
    }

    unsigned int nr_nodes = (unsigned int)nr_node_ids;
    node_groups *ngs = (node_groups *)kcalloc(nr_nodes, sizeof(node_groups), GFP_KERNEL);
    if (!ngs)
        return -ENOMEM;

    for (i = 0; i < nr_nodes; i++) {
        ngs[i].id = i;
        ngs[i].ncpus = UINT_MAX;
    }
    for (n = 0; n < nr_nodes; n++) {
        if (!node_isset(n, nodemsk))
            continue;
        cpumask_and(nmsk, cpu_mask, &node_to_cpumask[n]);
        unsigned int ncpus = cpumask_weight(nmsk);
        if (!ncpus)
            continue;
        ngs[n].ncpus = ncpus;
        numcpus += ncpus;
    }

    alloc_groups_to_nodes(numgrps, numcpus, ngs, nr_nodes);

    // Spread the CPUs of each node over its groups.
    for (i = 0; i < nr_nodes; i++) {
        node_groups *nv = &ngs[i];
        unsigned int ncpus, v, extra_grps;

        if (nv->ngroups == UINT_MAX)
            continue;

        cpumask_and(nmsk, cpu_mask, &node_to_cpumask[nv->id]);
        ncpus = cpumask_weight(nmsk);
        if (!ncpus)
            continue;

        WARN_ON_ONCE(nv->ngroups > ncpus);

        // The first (ncpus mod ngroups) groups get one CPU more.
        extra_grps = ncpus - nv->ngroups * (ncpus / nv->ngroups);

        for (v = 0; v < nv->ngroups; v++, curgrp++) {
            unsigned int cpus_per_grp = ncpus / nv->ngroups;

            if (extra_grps) {
                cpus_per_grp++;
                --extra_grps;
            }

            // Wrap around to the first group when the start was not 0.
            if (curgrp >= numgrps)
                curgrp = 0;
            grp_spread_init_one(&masks[curgrp], nmsk, cpus_per_grp);
        }
        done += nv->ngroups;
    }
    kfree(ngs);
    return (int)done;
}

cpumask *group_cpus_evenly(unsigned int numgrps)
{
    unsigned int curgrp, nr_present, nr_others;
    cpumask *node_to_cpumask, *masks = nullptr, *nmsk, *npresmsk;
    int ret = -ENOMEM;
    int cpu;

    // No groups: nothing to spread over (and nothing to wrap around to).
    if (!numgrps)
        return nullptr;

    nmsk = (cpumask *)kzalloc(sizeof(cpumask), GFP_KERNEL);
    npresmsk = (cpumask *)kzalloc(sizeof(cpumask), GFP_KERNEL);
    node_to_cpumask = (cpumask *)kcalloc((size_t)nr_node_ids, sizeof(cpumask), GFP_KERNEL);
    if (!nmsk || !npresmsk || !node_to_cpumask)
        goto fail;

    masks = (cpumask *)kcalloc(numgrps, sizeof(cpumask), GFP_KERNEL);
    if (!masks)
        goto fail;

    for_each_possible_cpu(cpu)
        cpumask_set_cpu(cpu, &node_to_cpumask[cpu_to_node(cpu)]);

    // Read the present CPUs once: both stages work from this copy, so they
    // agree even when a CPU is hot-added meanwhile.
    cpumask_copy(npresmsk, cpu_present_mask);

    // Spread on present CPUs starting from group 0.
    ret = __group_cpus_evenly(0, numgrps, node_to_cpumask, npresmsk, nmsk, masks);
    if (ret < 0)
        goto fail;
    nr_present = (unsigned int)ret;

    // Then the possible but absent CPUs, after the groups used so far.
    curgrp = nr_present >= numgrps ? 0 : nr_present;
    cpumask_andnot(npresmsk, cpu_possible_mask, npresmsk);
    ret = __group_cpus_evenly(curgrp, numgrps, node_to_cpumask, npresmsk, nmsk, masks);
    if (ret < 0)
        goto fail;
    nr_others = (unsigned int)ret;

    WARN_ON(nr_present + nr_others < numgrps);
    kfree(node_to_cpumask);
    kfree(npresmsk);
    kfree(nmsk);
    return masks;

fail:
    kfree(masks);
    kfree(node_to_cpumask);
    kfree(npresmsk);
    kfree(nmsk);
    return nullptr;
}
