// Scheduling-domain chains: for every CPU of a partition a chain of nested
// domains built from the topology levels (NUMA levels included), each with
// its ring of groups and their capacity records, pruned of levels that add
// nothing and published on the CPU's run queue under RCU, together with the
// partition's own root domain. Rebuilt when the partitions change (CPU
// hotplug, the cpusets, the energy-aware switch); the old chains are freed
// once no reader can still see them.
#include "domains.h"
#include "fair_domains.h"
#include <ovrel/bug.h>
#include <ovrel/capability.h>
#include <ovrel/cpu.h>
#include <ovrel/cpuhotplug.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/jiffies.h>
#include <ovrel/kstrtox.h>
#include <ovrel/mutex.h>
#include <ovrel/printk.h>
#include <ovrel/rcupdate.h>
#include <ovrel/sched/isolation.h>
#include <ovrel/slab.h>
#include <ovrel/sysctl.h>

void update_group_capacity(sched_domain *sd, int cpu); // fair balancing

// Node distance beyond which exec and fork placement and affine wake-ups
// stop crossing nodes.
#define NODE_RECLAIM_DISTANCE 30

// ---- topology ------------------------------------------------------------------------

// The CPUs of each node (of the possible CPUs), refreshed before each build.
static cpumask sd_node_cpus[NUMA_MAX_NODES];

// FIXME: the architecture topology code does not report hardware threads
// or clusters yet: every CPU is its own thread group and a node's CPUs
// share one cluster and one package.
static const cpumask *sd_smt_mask(int cpu) { return cpumask_of((unsigned int)cpu); }
static const cpumask *sd_coregroup_mask(int cpu) { return &sd_node_cpus[sched_cpu_node(cpu)]; }
static const cpumask *sd_die_mask(int cpu) { return &sd_node_cpus[sched_cpu_node(cpu)]; }
static int sd_smt_flags(void) { return SD_SHARE_CPUCAPACITY | SD_SHARE_PKG_RESOURCES; }
static int sd_mc_flags(void) { return SD_SHARE_PKG_RESOURCES; }

static topology_level default_topology[] = {
    {.mask = sd_smt_mask, .sd_flags = sd_smt_flags, .flags = 0, .numa_level = 0, .name = "SMT"},
    {.mask = sd_coregroup_mask, .sd_flags = sd_mc_flags, .flags = 0, .numa_level = 0, .name = "MC"},
    {.mask = sd_die_mask, .sd_flags = nullptr, .flags = 0, .numa_level = 0, .name = "DIE"},
    {},
};
topology_level *sched_domain_topology = default_topology;

static DEFINE_MUTEX(sched_domains_mutex);
// for the NUMA levels, which the mask functions read while building
void sched_domains_mutex_lock(void) __no_thread_safety_analysis { mutex_lock(&sched_domains_mutex); }
void sched_domains_mutex_unlock(void) __no_thread_safety_analysis { mutex_unlock(&sched_domains_mutex); }

bool sched_smp_initialized; // the first build has been made
bool sched_debug_verbose;
int default_relax_domain_level = -1;
static int sched_domain_level_max;

void set_sched_topology(topology_level *tl)
{
    if (WARN_ON_ONCE(sched_smp_initialized))
        return;
    sched_domain_topology = tl;
}

// Recomputes the node masks; answers whether the topology changed since
// the last build.
static bool sched_topology_refresh(void)
{
    cpumask fresh[NUMA_MAX_NODES];
    for (int n = 0; n < NUMA_MAX_NODES; n++)
        cpumask_clear(&fresh[n]);
    int cpu;
    for_each_possible_cpu(cpu)
        cpumask_set_cpu(cpu, &fresh[sched_cpu_node(cpu)]);
    bool changed = sched_numa_changed;
    sched_numa_changed = false;
    for (int n = 0; n < NUMA_MAX_NODES; n++) {
        if (!cpumask_equal(&fresh[n], &sd_node_cpus[n]))
            changed = true;
        cpumask_copy(&sd_node_cpus[n], &fresh[n]);
    }
    return changed;
}

// ---- CPU capacities ----------------------------------------------------------------

// One entry per distinct full CPU capacity, with the CPUs that have it.
struct asym_cap_data {
    asym_cap_data *next;
    unsigned long capacity;
    cpumask cpus;
};
static asym_cap_data *asym_cap_list; // under sched_domains_mutex

void asym_cpu_capacity_scan(void)
{
    for (asym_cap_data *e = asym_cap_list; e; e = e->next)
        cpumask_clear(&e->cpus);
    int cpu;
    for_each_possible_cpu(cpu) {
        if (!cpumask_test_cpu(cpu, housekeeping_cpumask(HK_TYPE_DOMAIN)))
            continue;
        unsigned long cap = arch_scale_cpu_capacity(cpu);
        asym_cap_data *e = asym_cap_list;
        while (e && e->capacity != cap)
            e = e->next;
        if (!e) {
            e = (asym_cap_data *)kzalloc(sizeof(*e), GFP_KERNEL);
            if (!e) {
                WARN_ONCE(true, "Failed to allocate memory for asymmetry data\n");
                continue;
            }
            e->capacity = cap;
            e->next = asym_cap_list;
            asym_cap_list = e;
        }
        cpumask_set_cpu(cpu, &e->cpus);
    }
    for (asym_cap_data **pp = &asym_cap_list; *pp;) {
        asym_cap_data *e = *pp;
        if (cpumask_empty(&e->cpus)) {
            *pp = e->next;
            kfree(e);
        } else {
            pp = &e->next;
        }
    }
    // one capacity for all: nothing is asymmetric
    if (asym_cap_list && !asym_cap_list->next) {
        kfree(asym_cap_list);
        asym_cap_list = nullptr;
    }
}

static int asym_cpu_capacity_classify(const cpumask *span, const cpumask *map)
{
    int met = 0;
    bool missing = false;
    for (asym_cap_data *e = asym_cap_list; e; e = e->next) {
        if (cpumask_intersects(span, &e->cpus))
            met++;
        else if (cpumask_intersects(map, &e->cpus))
            missing = true;
    }
    WARN_ON_ONCE(!met && asym_cap_list);
    return sd_asym_capacity_flags(met, missing);
}

atomic_t sched_asym_cpucapacity;

// ---- building ------------------------------------------------------------------------

// Everything one CPU owns at one level; groups, capacity records and shared
// records are used by all CPUs whose child span starts with this CPU.
struct sd_slot {
    sched_domain sd;
    sched_group sg;
    sched_group_capacity sgc;
    sched_domain_shared sds;
};

// A group of an overlapping (NUMA) level: private to its domain.
struct sd_overlap_group {
    sd_overlap_group *next;
    sched_group sg;
};

// One build: the slots of every CPU of its map, freed together once no CPU
// has its chain attached any more.
struct sd_build {
    int nr_levels;
    int users; // CPUs whose attached chain lives here
    sd_overlap_group *overlap;
    sd_slot **slot; // [level * NR_CPUS + cpu]
};

static sd_build *cpu_build[NR_CPUS]; // under sched_domains_mutex

static sd_slot *sd_at(sd_build *b, int l, int cpu) { return b->slot[l * NR_CPUS + cpu]; }

static void sd_build_free(sd_build *b)
{
    if (!b)
        return;
    for (int i = 0; b->slot && i < b->nr_levels * NR_CPUS; i++)
        kfree(b->slot[i]);
    kfree(b->slot);
    while (b->overlap) {
        sd_overlap_group *g = b->overlap;
        b->overlap = g->next;
        kfree(g);
    }
    kfree(b);
}

// The group of `cpu` at level l of a non-overlapping level: the child
// domain's span (the CPU alone at the bottom), kept in the slot of the
// span's first CPU.
static sched_group *sd_get_group(sd_build *b, int l, int cpu, sched_domain *sd)
{
    sched_domain *child = sd->child ? &sd_at(b, l - 1, cpu)->sd : nullptr;
    if (child)
        cpu = (int)cpumask_first(&child->span);
    sd_slot *s = sd_at(b, l, cpu);
    sched_group *sg = &s->sg;
    sg->sgc = &s->sgc;
    bool first = atomic_read(&sg->ref) == 0;
    atomic_inc(&sg->ref);
    // the group and its capacity record are first used together
    WARN_ON_ONCE(first != (atomic_read(&s->sgc.ref) == 0));
    atomic_inc(&s->sgc.ref);
    if (!first)
        return sg;
    if (child) {
        cpumask_copy(&sg->span, &child->span);
        sg->flags = child->flags;
    } else {
        cpumask_copy(&sg->span, cpumask_of((unsigned int)cpu));
    }
    cpumask_copy(&s->sgc.balance_mask, &sg->span);
    sg->group_weight = cpumask_weight(&sg->span);
    sg->asym_prefer_cpu = (int)cpumask_first(&sg->span);
    s->sgc.capacity = sd_group_initial_capacity(sg->group_weight);
    s->sgc.min_capacity = SCHED_CAPACITY_SCALE;
    s->sgc.max_capacity = SCHED_CAPACITY_SCALE;
    return sg;
}

static void sd_link_group(sched_domain *sd, sched_group **last, sched_group *sg)
{
    if (*last)
        (*last)->next = sg;
    else
        sd->groups = sg;
    *last = sg;
}

// Links the ring of groups of cpu's domain at a non-overlapping level l,
// starting with the group that holds cpu.
static void sd_build_groups(sd_build *b, int l, int cpu)
{
    sched_domain *sd = &sd_at(b, l, cpu)->sd;
    cpumask covered;
    cpumask_clear(&covered);
    sched_group *last = nullptr;
    int j = cpu;
    do {
        if (!cpumask_test_cpu(j, &covered)) {
            sched_group *sg = sd_get_group(b, l, j, sd);
            cpumask_or(&covered, &covered, &sg->span);
            sd_link_group(sd, &last, sg);
        }
        j = (int)next_cpu_wrap(j, &sd->span);
    } while (j != cpu && j < NR_CPUS);
    last->next = sd->groups;
}

// The level index of a domain of the build: its position above the bottom.
static int sd_level_of(const sched_domain *sd)
{
    int l = 0;
    for (const sched_domain *c = sd->child; c; c = c->child)
        l++;
    return l;
}

// Where a sibling's child does not fit into sd's span, the deepest domain
// of the sibling's chain whose child does (and that is not merely a copy
// of its child).
static sched_domain *find_descended_sibling(const sched_domain *sd, sched_domain *sibling)
{
    while (sibling->child && !cpumask_subset(&sibling->child->span, &sd->span))
        sibling = sibling->child;
    while (sibling->child && cpumask_equal(&sibling->child->span, &sibling->span))
        sibling = sibling->child;
    return sibling;
}

// Groups of an overlapping level: one private group per sibling's child
// span, covering the domain from cpu onwards. 0 or -12.
static int sd_build_overlap_groups(sd_build *b, int l, int cpu)
{
    sched_domain *sd = &sd_at(b, l, cpu)->sd;
    cpumask covered;
    cpumask_clear(&covered);
    sched_group *last = nullptr;
    int j = cpu;
    do {
        sched_domain *sibling = &sd_at(b, l, j)->sd;
        if (cpumask_test_cpu(j, &covered) || !cpumask_test_cpu(j, &sibling->span))
            goto next;
        if (sibling->child && !cpumask_subset(&sibling->child->span, &sd->span))
            sibling = find_descended_sibling(sd, sibling);
        {
            auto *og = (sd_overlap_group *)kzalloc(sizeof(sd_overlap_group), GFP_KERNEL);
            if (!og)
                return -ENOMEM;
            og->next = b->overlap;
            b->overlap = og;
            sched_group *sg = &og->sg;
            atomic_set(&sg->ref, 1);
            if (sibling->child) {
                cpumask_copy(&sg->span, &sibling->child->span);
                sg->flags = sibling->child->flags;
            } else {
                cpumask_copy(&sg->span, &sibling->span);
            }
            // the CPUs that balance for this group see it as their child
            cpumask balance;
            cpumask_clear(&balance);
            int k;
            for_each_cpu(k, &sg->span) {
                sched_domain *ks = &sd_at(b, l, k)->sd;
                if (ks->child && cpumask_equal(&ks->child->span, &sg->span))
                    cpumask_set_cpu(k, &balance);
            }
            WARN_ON_ONCE(cpumask_empty(&balance));
            int owner = cpumask_empty(&balance) ? (int)cpumask_first(&sg->span) : (int)cpumask_first(&balance);
            sched_group_capacity *sgc = &sd_at(b, l, owner)->sgc;
            sg->sgc = sgc;
            if (atomic_add_return(1, &sgc->ref) == 1)
                cpumask_copy(&sgc->balance_mask, &balance);
            else
                WARN_ON_ONCE(!cpumask_equal(&sgc->balance_mask, &balance));
            sg->group_weight = cpumask_weight(&sg->span);
            sg->asym_prefer_cpu = (int)cpumask_first(&sg->span);
            sgc->capacity = sd_group_initial_capacity(sg->group_weight);
            sgc->min_capacity = SCHED_CAPACITY_SCALE;
            sgc->max_capacity = SCHED_CAPACITY_SCALE;
            sgc->id = owner;
            cpumask_or(&covered, &covered, &sg->span);
            sd_link_group(sd, &last, sg);
        }
    next:
        j = (int)next_cpu_wrap(j, &sd->span);
    } while (j != cpu && j < NR_CPUS);
    last->next = sd->groups;
    return 0;
}

// Initialises cpu's domain at level l. False when the level's masks
// overlap partially (the build stops).
static bool sd_init_domain(sd_build *b, const cpumask *map, const sched_domain_attr *attr, int l, int cpu,
                           sched_domain *child, bool *asym)
{
    const topology_level *tl = &sched_domain_topology[l];
    sched_domains_curr_level = tl->numa_level;
    if (!(tl->flags & SDTL_OVERLAP)) {
        // every CPU of a plain level sees the same mask or a disjoint one
        const cpumask *mine = tl->mask(cpu);
        int j;
        for_each_cpu(j, map) {
            if (j == cpu)
                continue;
            const cpumask *theirs = tl->mask(j);
            if (!cpumask_equal(mine, theirs) && cpumask_intersects(mine, theirs)) {
                WARN(true, "Overlapping masks in the %s level of CPU%d and CPU%d\n", tl->name, cpu, j);
                return false;
            }
        }
    }
    sched_domain *sd = &sd_at(b, l, cpu)->sd;
    int level = child ? child->level + 1 : 0;
    bool far = (tl->flags & SDTL_OVERLAP) && sched_numa_level_distance(tl->numa_level) > NODE_RECLAIM_DISTANCE;
    sd_level_settings s =
        sd_level_init(tl->sd_flags ? tl->sd_flags() : 0, far, sd_relax_request(attr, default_relax_domain_level), level);
    WARN_ONCE(s.bad_flags, "wrong sd_flags in topology description\n");
    sched_domains_curr_level = tl->numa_level;
    cpumask_and(&sd->span, tl->mask(cpu), map);
    s.flags |= asym_cpu_capacity_classify(&sd->span, map);
    if (s.flags & SD_ASYM_CPUCAPACITY) {
        WARN_ONCE(s.flags & SD_SHARE_CPUCAPACITY, "CPU capacity asymmetry not supported on SMT\n");
        if (child)
            child->flags &= ~SD_PREFER_SIBLING;
        *asym = true;
    }
    unsigned int weight = cpumask_weight(&sd->span);
    sd->min_interval = weight;
    sd->max_interval = 2 * weight;
    sd->busy_factor = 16;
    sd->imbalance_pct = s.imbalance_pct;
    sd->cache_nice_tries = s.cache_nice_tries;
    sd->flags = s.flags;
    sd->level = level;
    sd->last_balance_time = jiffies;
    sd->interval_ms = weight;
    sd->newidle_tries = 512;
    sd->newidle_hits = 256;
    sd->newidle_hit_ratio = 512;
    sd->newidle_cost_decay_stamp = jiffies;
    sd->name = tl->name;
    sd->child = child;
    if (child) {
        if (level > sched_domain_level_max)
            sched_domain_level_max = level;
        child->parent = sd;
        // a level never spans fewer CPUs than the one below it
        if (!cpumask_subset(&child->span, &sd->span)) {
            pr_err("BUG: arch topology borken\n");
            pr_err("     the %s domain not a subset of the %s domain\n", sched_domain_topology[l - 1].name,
                   tl->name);
            cpumask_or(&sd->span, &sd->span, &child->span);
        }
    }
    sd->span_weight = cpumask_weight(&sd->span);
    if (sd->flags & SD_SHARE_PKG_RESOURCES) {
        sched_domain_shared *sds = &sd_at(b, l, (int)cpumask_first(&sd->span))->sds;
        atomic_inc(&sds->ref);
        atomic_set(&sds->busy_cpu_count, (int)sd->span_weight);
        sd->shared = sds;
    }
    if (tl->flags & SDTL_OVERLAP)
        sd->flags |= SD_OVERLAP;
    return true;
}

static bool sd_degenerate(const sched_domain *sd)
{
    return sd_flags_degenerate(sd->span_weight, sd->flags, sd->groups != sd->groups->next);
}

static bool sd_parent_degenerate(const sched_domain *sd, const sched_domain *parent)
{
    if (sd_degenerate(parent))
        return true;
    return sd_parent_adds_nothing(sd->flags, parent->flags, cpumask_equal(&sd->span, &parent->span),
                                  parent->groups != parent->groups->next);
}

// ---- verbose printout ------------------------------------------------------------------

static const char *const sd_flag_names[] = {
    "SD_BALANCE_NEWIDLE", "SD_BALANCE_EXEC",          "SD_BALANCE_FORK",    "SD_BALANCE_WAKE",
    "SD_WAKE_AFFINE",     "SD_ASYM_CPUCAPACITY",      "SD_ASYM_CPUCAPACITY_FULL", "SD_SHARE_CPUCAPACITY",
    "SD_SHARE_PKG_RESOURCES", "SD_SERIALIZE",         "SD_ASYM_PACKING",    "SD_PREFER_SIBLING",
    "SD_OVERLAP",         "SD_NUMA",
};
static_assert(sizeof(sd_flag_names) / sizeof(sd_flag_names[0]) == 14);
// Flags a child shares with its parent, and flags a parent shares with its child.
#define SD_SHARED_CHILD_MASK 0x059F
#define SD_SHARED_PARENT_MASK 0x3260

static int sched_domain_debug_one(sched_domain *sd, int cpu, int level, cpumask *groupmask)
{
    sched_group *group = sd->groups;
    cpumask_clear(groupmask);
    printk(KERN_DEBUG "%*s domain-%d: ", level, "", level);
    printk(KERN_CONT "span=%*pbl level=%s\n", cpumask_pr_args(&sd->span), sd->name);
    if (!cpumask_test_cpu(cpu, &sd->span))
        printk(KERN_ERR "ERROR: domain->span does not contain CPU%d\n", cpu);
    if (group && !cpumask_test_cpu(cpu, &group->span))
        printk(KERN_ERR "ERROR: domain->groups does not contain CPU%d\n", cpu);
    for (int bit = 0; bit < 14; bit++) {
        int flag = 1 << bit;
        if (!(sd->flags & flag))
            continue;
        if ((flag & SD_SHARED_CHILD_MASK) && sd->child && !(sd->child->flags & flag))
            printk(KERN_ERR "ERROR: flag %s set here but not in child\n", sd_flag_names[bit]);
        if ((flag & SD_SHARED_PARENT_MASK) && sd->parent && !(sd->parent->flags & flag))
            printk(KERN_ERR "ERROR: flag %s set here but not in parent\n", sd_flag_names[bit]);
    }
    printk(KERN_DEBUG "%*s groups:", level + 1, "");
    do {
        if (!group) {
            printk(KERN_CONT "\n");
            printk(KERN_ERR "ERROR: group is NULL\n");
            break;
        }
        if (cpumask_empty(&group->span)) {
            printk(KERN_CONT "\n");
            printk(KERN_ERR "ERROR: empty group\n");
            break;
        }
        if (!(sd->flags & SD_OVERLAP) && cpumask_intersects(groupmask, &group->span)) {
            printk(KERN_CONT "\n");
            printk(KERN_ERR "ERROR: repeated CPUs\n");
            break;
        }
        cpumask_or(groupmask, groupmask, &group->span);
        printk(KERN_CONT " %d:{ span=%*pbl", group->sgc->id, cpumask_pr_args(&group->span));
        if ((sd->flags & SD_OVERLAP) && !cpumask_equal(&group->sgc->balance_mask, &group->span))
            printk(KERN_CONT " mask=%*pbl", cpumask_pr_args(&group->sgc->balance_mask));
        if (group->sgc->capacity != SCHED_CAPACITY_SCALE)
            printk(KERN_CONT " cap=%lu", group->sgc->capacity);
        if (group == sd->groups && sd->child && !cpumask_equal(&sd->child->span, &group->span))
            printk(KERN_ERR "ERROR: domain->groups does not match domain->child\n");
        printk(KERN_CONT " }");
        group = group->next;
        if (group != sd->groups)
            printk(KERN_CONT ",");
    } while (group != sd->groups);
    printk(KERN_CONT "\n");
    if (!cpumask_equal(&sd->span, groupmask))
        printk(KERN_ERR "ERROR: groups don't span domain->span\n");
    if (sd->parent && !cpumask_subset(&sd->span, &sd->parent->span))
        printk(KERN_ERR "ERROR: parent span is not a superset of domain->span\n");
    return 0;
}

static void sched_domain_debug(sched_domain *sd, int cpu)
{
    if (!sched_debug_verbose)
        return;
    if (!sd) {
        printk(KERN_DEBUG "CPU%d attaching NULL sched-domain.\n", cpu);
        return;
    }
    printk(KERN_DEBUG "CPU%d attaching sched-domain(s):\n", cpu);
    static cpumask groupmask; // under sched_domains_mutex
    for (int level = 0; sd; sd = sd->parent, level++)
        sched_domain_debug_one(sd, cpu, level, &groupmask);
}

// ---- attaching -------------------------------------------------------------------------

// The per-CPU shortcuts to interesting levels of the attached chain.
DEFINE_PER_CPU(sched_domain *, sd_llc);
DEFINE_PER_CPU(int, sd_llc_size);
DECLARE_PER_CPU(int, sd_llc_id); // the core's, read by cpus_share_cache
DEFINE_PER_CPU(sched_domain_shared *, sd_llc_shared);
DEFINE_PER_CPU(sched_domain *, sd_numa);
DEFINE_PER_CPU(sched_domain *, sd_asym_packing);
DEFINE_PER_CPU(sched_domain *, sd_asym_cpucapacity);

static void update_top_cache_domain(int cpu)
{
    sched_domain *sd = llc_domain(cpu);
    int size = 1, id = cpu;
    sched_domain_shared *sds = nullptr;
    if (sd) {
        id = (int)cpumask_first(&sd->span);
        size = (int)sd->span_weight;
        sds = sd->shared;
    }
    rcu_assign_pointer(per_cpu(sd_llc, cpu), sd);
    per_cpu(sd_llc_size, cpu) = size;
    per_cpu(sd_llc_id, cpu) = id;
    rcu_assign_pointer(per_cpu(sd_llc_shared, cpu), sds);
    rcu_assign_pointer(per_cpu(sd_numa, cpu), lowest_flag_domain(cpu, SD_NUMA));
    rcu_assign_pointer(per_cpu(sd_asym_packing, cpu), highest_flag_domain(cpu, SD_ASYM_PACKING));
    rcu_assign_pointer(per_cpu(sd_asym_cpucapacity, cpu), lowest_flag_domain(cpu, SD_ASYM_CPUCAPACITY_FULL));
}

// Builds whose last user went away; freed after the next grace period.
static sd_build *dead_builds[NR_CPUS];
static int nr_dead_builds;

static void sd_free_dead_builds(void)
{
    if (!nr_dead_builds)
        return;
    // no balancing pass can still walk the old chains after this
    synchronize_rcu();
    for (int i = 0; i < nr_dead_builds; i++)
        sd_build_free(dead_builds[i]);
    nr_dead_builds = 0;
}

static void cpu_attach_build(int cpu, sd_build *b)
{
    sd_build *old = cpu_build[cpu];
    cpu_build[cpu] = b;
    if (b)
        b->users++;
    if (old && --old->users == 0)
        dead_builds[nr_dead_builds++] = old;
}

// Prunes cpu's chain of levels that add nothing and publishes it (or no
// chain) on the CPU's run queue, in root domain rd.
void cpu_attach_domain(sched_domain *sd, root_domain *rd, int cpu)
{
    for (sched_domain *tmp = sd; tmp;) {
        sched_domain *parent = tmp->parent;
        if (!parent)
            break;
        if (sd_parent_degenerate(tmp, parent)) {
            tmp->parent = parent->parent;
            if (parent->parent)
                parent->parent->child = tmp;
            // a removed level's preference for siblings stays with the one below
            if (parent->flags & SD_PREFER_SIBLING)
                tmp->flags |= SD_PREFER_SIBLING;
        } else {
            tmp = tmp->parent;
        }
    }
    if (sd && sd_degenerate(sd)) {
        sd = sd->parent;
        if (sd) {
            sd->child = nullptr;
            // groups of one CPU each keep the removed level's flags out
            sched_group *sg = sd->groups;
            do {
                sg->flags = 0;
                sg = sg->next;
            } while (sg != sd->groups);
        }
    }
    sched_domain_debug(sd, cpu);
    rq *rq = cpu_rq(cpu);
    if (rq->rd != rd)
        rq_attach_root(rq, rd);
    rcu_assign_pointer(rq->sd, sd);
    update_top_cache_domain(cpu);
}

// Builds and attaches the chains of every CPU of map with one new root
// domain. 0 or -12.
int build_sched_domains(const cpumask *map, sched_domain_attr *attr) __requires(&sched_domains_mutex)
{
    if (WARN_ON(cpumask_empty(map)))
        return -ENOMEM;
    int nr_levels = 0;
    while (sched_domain_topology[nr_levels].mask)
        nr_levels++;
    sd_build *b = (sd_build *)kzalloc(sizeof(*b), GFP_KERNEL);
    if (!b)
        return -ENOMEM;
    b->nr_levels = nr_levels;
    b->slot = (sd_slot **)kcalloc((size_t)nr_levels * NR_CPUS, sizeof(sd_slot *), GFP_KERNEL);
    root_domain *rd = (root_domain *)kzalloc(sizeof(*rd), GFP_KERNEL);
    if (!b->slot || !rd || init_rootdomain(rd)) {
        kfree(rd);
        sd_build_free(b);
        return -ENOMEM;
    }
    atomic_set(&rd->refcount, 1); // the builder's, until the run queues hold it
    int err = -ENOMEM;
    int i;
    for_each_cpu(i, map) {
        for (int l = 0; l < nr_levels; l++) {
            sd_slot *s = (sd_slot *)kzalloc(sizeof(sd_slot), GFP_KERNEL);
            if (!s)
                goto fail;
            s->sg.next = &s->sg;
            s->sgc.id = i;
            b->slot[l * NR_CPUS + i] = s;
        }
    }

    {
        bool has_asym = false;
        sched_domain *bottom[NR_CPUS] = {};
        for_each_cpu(i, map) {
            sched_domain *child = nullptr;
            for (int l = 0; l < nr_levels; l++) {
                if (!sd_init_domain(b, map, attr, l, i, child, &has_asym))
                    goto fail;
                child = &sd_at(b, l, i)->sd;
                if (!bottom[i])
                    bottom[i] = child;
                if (cpumask_equal(map, &child->span))
                    break;
            }
        }
        for_each_cpu(i, map) {
            for (sched_domain *sd = bottom[i]; sd; sd = sd->parent) {
                int l = sd_level_of(sd);
                if (sd->flags & SD_OVERLAP) {
                    if (sd_build_overlap_groups(b, l, i))
                        goto fail;
                } else {
                    sd_build_groups(b, l, i);
                }
            }
        }
        // NUMA imbalance allowance along each chain
        for_each_cpu(i, map) {
            unsigned int weight[32], allowance[32];
            int flags[32], n = 0;
            for (sched_domain *sd = bottom[i]; sd && n < 32; sd = sd->parent, n++) {
                weight[n] = sd->span_weight;
                flags[n] = sd->flags;
            }
            sd_numa_imbalance_chain(n, weight, flags, allowance);
            n = 0;
            for (sched_domain *sd = bottom[i]; sd && n < 32; sd = sd->parent, n++)
                sd->numa_imbalance_allowance = allowance[n];
        }
        // capacities bottom up: a level sums the groups of the one below
        for (i = NR_CPUS - 1; i >= 0; i--) {
            if (!cpumask_test_cpu(i, map))
                continue;
            for (sched_domain *sd = bottom[i]; sd; sd = sd->parent) {
                sched_group *sg = sd->groups;
                do {
                    sg->group_weight = cpumask_weight(&sg->span);
                    if (sd->flags & SD_ASYM_PACKING) {
                        int best = (int)cpumask_first(&sg->span), c;
                        for_each_cpu(c, &sg->span)
                            if (sched_asym_prefer(c, best))
                                best = c;
                        sg->asym_prefer_cpu = best;
                    }
                    sg = sg->next;
                } while (sg != sd->groups);
                if (i == group_balance_cpu(sd->groups))
                    update_group_capacity(sd, i);
            }
        }
        rcu_read_lock();
        for_each_cpu(i, map) {
            unsigned long cap = capacity_orig_of(i);
            if (cap > READ_ONCE(rd->max_cpu_capacity))
                WRITE_ONCE(rd->max_cpu_capacity, cap);
            cpu_attach_domain(bottom[i], rd, i);
            cpu_attach_build(i, b);
        }
        rcu_read_unlock();
        if (has_asym)
            atomic_inc(&sched_asym_cpucapacity);
        if (sched_debug_verbose)
            pr_info("root domain span: %*pbl (max cpu_capacity = %lu)\n", cpumask_pr_args(map),
                    rd->max_cpu_capacity);
        sched_put_rd(rd); // the run queues hold it now
        return 0;
    }
fail:
    sched_put_rd(rd);
    sd_build_free(b);
    return err;
}

// ---- partitions --------------------------------------------------------------------------

static cpumask *current_partitions;
static int current_partition_count;
static sched_domain_attr *current_attributes;
static cpumask fallback_doms;

cpumask *alloc_sched_domains(unsigned int ndoms) { return (cpumask *)kcalloc(ndoms, sizeof(cpumask), GFP_KERNEL); }

void free_sched_domains(cpumask *doms, unsigned int ndoms) { kfree(doms); }

// Energy-aware placement.
unsigned int sysctl_sched_energy_aware = 1;
static bool sched_energy_update;
static bool sched_energy_present;
static DEFINE_MUTEX(sched_energy_mutex);

bool sched_energy_enabled(void) { return READ_ONCE(sched_energy_present); }

// A performance domain: the CPUs of one frequency policy and their energy
// model.
struct perf_domain {
    void *em_pd;
    perf_domain *next;
    rcu_head rcu;
};

static void free_pd(perf_domain *pd)
{
    while (pd) {
        perf_domain *next = pd->next;
        kfree(pd);
        pd = next;
    }
}

static void destroy_perf_domain_rcu(rcu_head *rp) { free_pd(container_of(rp, perf_domain, rcu)); }

void free_rootdomain_pd(root_domain *rd) { free_pd(rd->pd); }

static void rd_replace_pd(root_domain *rd, perf_domain *pd)
{
    perf_domain *old = rd->pd;
    rcu_assign_pointer(rd->pd, pd);
    if (old)
        call_rcu(&old->rcu, destroy_perf_domain_rcu);
}

// Decides whether the root domain of cpu_map can place tasks by energy,
// and lists its performance domains when it can. Answers whether it got any.
static bool build_perf_domains(const cpumask *cpu_map)
{
    int cpu = (int)cpumask_first(cpu_map);
    root_domain *rd = cpu_rq(cpu)->rd;
    if (!sysctl_sched_energy_aware)
        goto free;
    if (!per_cpu(sd_asym_cpucapacity, cpu)) {
        if (sched_debug_verbose)
            pr_info("rd %*pbl: CPUs do not have asymmetric capacities\n", cpumask_pr_args(cpu_map));
        goto free;
    }
    if (sched_smt_active()) {
        pr_warn("rd %*pbl: Disabling EAS, SMT is not supported\n", cpumask_pr_args(cpu_map));
        goto free;
    }
    // FIXME: frequency-invariant load tracking, frequency policies and their
    // governors, and energy models come with the CPU-frequency subsystem;
    // until then no CPU can be placed by energy.
    if (sched_debug_verbose)
        pr_info("rd %*pbl: Disabling EAS: frequency-invariant load tracking not yet supported",
                cpumask_pr_args(cpu_map));
free:
    rd_replace_pd(rd, nullptr);
    return false;
}

static void sched_energy_set(bool has_eas)
{
    if (!has_eas && sched_energy_enabled()) {
        if (sched_debug_verbose)
            pr_info("%s: stopping EAS\n", __func__);
        WRITE_ONCE(sched_energy_present, false);
    } else if (has_eas && !sched_energy_enabled()) {
        if (sched_debug_verbose)
            pr_info("%s: starting EAS\n", __func__);
        WRITE_ONCE(sched_energy_present, true);
    }
}

void partition_sched_domains_locked(int ndoms_new, cpumask *doms_new, sched_domain_attr *dattr_new)
    __requires(&sched_domains_mutex)
{
    bool new_topology = sched_topology_refresh();
    if (new_topology)
        asym_cpu_capacity_scan();
    if (!doms_new) {
        WARN_ON_ONCE(dattr_new);
        doms_new = alloc_sched_domains(1);
        ndoms_new = 0;
        if (doms_new) {
            ndoms_new = 1;
            cpumask_and(&doms_new[0], cpu_active_mask, housekeeping_cpumask(HK_TYPE_DOMAIN));
        }
    }
    int n = doms_new ? ndoms_new : 0;
    // the fallback mask is about to be reused: compare against a copy
    static cpumask fallback_old;
    cpumask *cur = current_partitions;
    if (cur == &fallback_doms) {
        cpumask_copy(&fallback_old, &fallback_doms);
        cur = &fallback_old;
    }

    // detach what does not stay
    for (int i = 0; i < current_partition_count; i++) {
        int keep = new_topology ? -1 : sched_partition_match(doms_new, dattr_new, n, cur, current_attributes, i);
        if (keep >= 0)
            continue;
        int first = (int)cpumask_first(&cur[i]);
        if (first < NR_CPUS && rcu_access_pointer(per_cpu(sd_asym_cpucapacity, first)))
            atomic_dec(&sched_asym_cpucapacity);
        int cpu;
        rcu_read_lock();
        for_each_cpu(cpu, &cur[i]) {
            cpu_attach_domain(nullptr, &def_root_domain, cpu);
            cpu_attach_build(cpu, nullptr);
        }
        rcu_read_unlock();
    }
    if (!doms_new) {
        n = 0;
        doms_new = &fallback_doms;
        cpumask_and(doms_new, cpu_active_mask, housekeeping_cpumask(HK_TYPE_DOMAIN));
        dattr_new = nullptr;
    }
    int nbuild = doms_new == &fallback_doms ? 1 : n;

    // build what is new
    for (int i = 0; i < nbuild; i++) {
        if (!new_topology &&
            sched_partition_match(cur, current_attributes, current_partition_count, doms_new, dattr_new, i) >= 0)
            continue;
        if (cpumask_empty(&doms_new[i]))
            continue;
        int err = build_sched_domains(&doms_new[i], dattr_new ? &dattr_new[i] : nullptr);
        if (err)
            pr_warn("sched: building the domains of %*pbl failed (%d)\n", cpumask_pr_args(&doms_new[i]), err);
    }

    // energy-aware placement, per partition
    bool has_eas = false;
    for (int i = 0; i < nbuild; i++) {
        int first = (int)cpumask_first(&doms_new[i]);
        if (first >= NR_CPUS)
            continue;
        int j = sched_partition_match(cur, current_attributes, current_partition_count, doms_new, dattr_new, i);
        if (j >= 0 && cpu_rq(first)->rd->pd && !sched_energy_update) {
            has_eas = true;
            continue;
        }
        has_eas |= build_perf_domains(&doms_new[i]);
    }
    sched_energy_set(has_eas);

    if (current_partitions != &fallback_doms)
        free_sched_domains(current_partitions, (unsigned int)current_partition_count);
    kfree(current_attributes);
    current_partitions = doms_new;
    current_attributes = dattr_new;
    current_partition_count = nbuild;
    sd_free_dead_builds();
}

void partition_sched_domains(int ndoms_new, cpumask *doms_new, sched_domain_attr *dattr_new)
{
    mutex_lock(&sched_domains_mutex);
    partition_sched_domains_locked(ndoms_new, doms_new, dattr_new);
    mutex_unlock(&sched_domains_mutex);
}

int sched_init_domains(const cpumask *cpu_map)
{
    mutex_lock(&sched_domains_mutex);
    sched_topology_refresh();
    asym_cpu_capacity_scan();
    current_partition_count = 1;
    current_partitions = alloc_sched_domains(1);
    if (!current_partitions)
        current_partitions = &fallback_doms;
    cpumask_and(&current_partitions[0], cpu_map, housekeeping_cpumask(HK_TYPE_DOMAIN));
    int err = build_sched_domains(&current_partitions[0], nullptr);
    sd_free_dead_builds();
    sched_smp_initialized = true;
    mutex_unlock(&sched_domains_mutex);
    return err;
}

// ---- the energy-aware switch -------------------------------------------------------------

void rebuild_sched_domains_energy(void)
{
    mutex_lock(&sched_energy_mutex);
    sched_energy_update = true;
    rebuild_sched_domains();
    sched_energy_update = false;
    mutex_unlock(&sched_energy_mutex);
}

static void rebuild_sd_workfn(work_struct *work) { rebuild_sched_domains_energy(); }
DECLARE_WORK(rebuild_sd_work, rebuild_sd_workfn);

static int sched_energy_aware_handler(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (!ret && write) {
        bool state = sched_energy_enabled();
        if (state != (bool)sysctl_sched_energy_aware)
            rebuild_sched_domains_energy();
    }
    return ret;
}

static ctl_table sched_energy_aware_sysctls[] = {
    {.procname = "sched_energy_aware", .data = &sysctl_sched_energy_aware, .maxlen = sizeof(unsigned int),
     .mode = 0644, .proc_handler = sched_energy_aware_handler, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
    {},
};

static int __init sched_energy_aware_sysctl_init(void)
{
    register_sysctl_init("kernel", sched_energy_aware_sysctls);
    return 0;
}
late_initcall(sched_energy_aware_sysctl_init);

static int __init setup_relax_domain_level(char *str)
{
    if (kstrtoint(str, 0, &default_relax_domain_level))
        pr_warn("Unable to set relax_domain_level\n");
    return 1;
}
__setup("relax_domain_level=", setup_relax_domain_level);
