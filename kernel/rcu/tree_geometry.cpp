// Shape of the rcu_node tree for the CPU ids present and the leaf fan-out
// asked for at boot. Pure arithmetic, shared by tree RCU and sleepable RCU.
#include <ovrel/rcutree.h>
#include <ovrel/kernel.h>

// The compiled-in tree: 256 CPU ids, leaves of 16, one root.
static void rcu_geometry_default(rcu_geometry *g)
{
    // The default counts come to one root plus 256 / 16 = 16 leaves, 17 nodes in all.
    g->fanout_leaf = RCU_FANOUT_LEAF;
    g->num_lvls = 2;
    g->levelcnt[0] = 1;
    g->levelcnt[1] = RCU_NR_CPUS / RCU_FANOUT_LEAF;
    g->num_nodes = 1 + RCU_NR_CPUS / RCU_FANOUT_LEAF;
}

// Fills in how many children each level's nodes cover, from the leaves up. In exact mode the
// fan-outs are used as they stand; otherwise children are divided evenly, so 20 CPUs on 2 leaves
// give 10 per leaf and 2 leaves under the root.
static void rcu_geometry_spread(rcu_geometry *g, unsigned nr_cpu_ids, bool exact)
{
    if (exact) {
        for (int i = 0; i < g->num_lvls - 1; i++)
            g->levelspread[i] = RCU_FANOUT;
        g->levelspread[g->num_lvls - 1] = g->fanout_leaf;
        return;
    }
    int ccur = (int)nr_cpu_ids;
    for (int i = g->num_lvls - 1; i >= 0; i--) {
        g->levelspread[i] = (int)DIV_ROUND_UP(ccur, g->levelcnt[i]);
        ccur = g->levelcnt[i];
    }
}

void rcu_geometry_compute(rcu_geometry *g, int fanout_leaf, unsigned nr_cpu_ids, bool exact)
{
    *g = {};
    rcu_geometry_default(g);
    if (fanout_leaf == RCU_FANOUT_LEAF && nr_cpu_ids == RCU_NR_CPUS) {
        rcu_geometry_spread(g, nr_cpu_ids, exact);
        return;
    }
    g->adjusted = true;
    // A refused fan-out leaves the default tree in place; the flag and adjusted tell the caller
    // why.
    if (fanout_leaf < 2 || fanout_leaf > 64) {
        g->bad_fanout = true;
        rcu_geometry_spread(g, nr_cpu_ids, exact);
        return;
    }
    // Entry 0 is what one leaf covers, entry 1 what a root over RCU_FANOUT leaves covers.
    long capacity[RCU_MAX_LVLS] = {fanout_leaf, (long)fanout_leaf * RCU_FANOUT};
    if ((long)nr_cpu_ids > capacity[RCU_MAX_LVLS - 1]) {
        g->too_many_cpus = true;
        rcu_geometry_spread(g, nr_cpu_ids, exact);
        return;
    }
    g->fanout_leaf = fanout_leaf;
    g->num_lvls = (long)nr_cpu_ids <= capacity[0] ? 1 : 2;
    g->num_nodes = 0;
    for (int i = 0; i < g->num_lvls; i++) {
        // Levels count from the root but capacity from the leaves, hence the reversed index.
        long cap = capacity[(g->num_lvls - 1) - i];
        g->levelcnt[i] = (int)DIV_ROUND_UP((long)nr_cpu_ids, cap);
        g->num_nodes += g->levelcnt[i];
    }
    rcu_geometry_spread(g, nr_cpu_ids, exact);
}

rcu_geometry_node rcu_geometry_node_at(const rcu_geometry *g, unsigned nr_cpu_ids, int lvl, int j)
{
    // A node spans the product of the spreads from its level down. With 20 CPUs and spreads 2 and
    // 10, leaf 1 covers CPUs 10 to 19.
    int stride = 1;
    for (int i = g->num_lvls - 1; i >= lvl; i--)
        stride *= g->levelspread[i];
    rcu_geometry_node n;
    n.cpu_lo = j * stride;
    n.cpu_hi = n.cpu_lo + stride - 1;
    // Rounding up can push the last node past the existing ids, so its end is cut back.
    if (n.cpu_hi >= (int)nr_cpu_ids)
        n.cpu_hi = (int)nr_cpu_ids - 1;
    if (lvl == 0) {
        n.grp_num = 0;
        n.parent_index = -1;
    } else {
        n.grp_num = j % g->levelspread[lvl - 1];
        n.parent_index = j / g->levelspread[lvl - 1];
    }
    return n;
}
