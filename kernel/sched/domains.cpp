// Scheduling-domain chains: for every active CPU a chain of nested domains
// built from the topology levels, each with its ring of groups and their
// capacity records, pruned of levels that add nothing and published on the
// CPU's run queue under RCU. Rebuilt whenever a CPU becomes active or
// inactive; the old chains are freed once no reader can still see them.
// FIXME: exclusive partitions (control groups) and their own root domains,
// NUMA levels in the chain, energy-aware scheduling and the relax level are
// not built; every CPU stays in the default root domain.
#include "sched.h"
#include "fair_domains.h"
#include <ovrel/sched/topology.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/jiffies.h>
#include <ovrel/mutex.h>
#include <ovrel/printk.h>
#include <ovrel/rcupdate.h>
#include <ovrel/slab.h>

void update_group_capacity(sched_domain *sd, int cpu); // fair balancing

// One topology level: the CPUs sharing it with a CPU, and its flags.
struct sd_topology_level {
    const cpumask *(*mask)(int cpu);
    int (*sd_flags)(void);
    const char *name;
};

// FIXME: the architecture topology code does not report hardware threads,
// clusters or nodes yet: every CPU is its own thread group and all CPUs
// share one cluster and one package.
static const cpumask *sd_smt_mask(int cpu) { return cpumask_of((unsigned int)cpu); }
static const cpumask *sd_coregroup_mask(int cpu) { return cpu_possible_mask; }
static const cpumask *sd_die_mask(int cpu) { return cpu_possible_mask; }
static int sd_smt_flags(void) { return SD_SHARE_CPUCAPACITY | SD_SHARE_PKG_RESOURCES; }
static int sd_mc_flags(void) { return SD_SHARE_PKG_RESOURCES; }

static const sd_topology_level default_topology[] = {
    {.mask = sd_smt_mask, .sd_flags = sd_smt_flags, .name = "SMT"},
    {.mask = sd_coregroup_mask, .sd_flags = sd_mc_flags, .name = "MC"},
    {.mask = sd_die_mask, .sd_flags = nullptr, .name = "DIE"},
};
constexpr int SD_NR_LEVELS = sizeof(default_topology) / sizeof(default_topology[0]);

// Everything one CPU owns at one level; groups and shared records are used
// by all CPUs whose child span starts with this CPU.
struct sd_slot {
    sched_domain sd;
    sched_group sg;
    sched_group_capacity sgc;
    sched_domain_shared sds;
};

// One build: the slots of every CPU of its map, freed together.
struct sd_build {
    cpumask span;
    sd_slot *slot[SD_NR_LEVELS][NR_CPUS];
};

static DEFINE_MUTEX(sched_domains_mutex);
static sd_build *current_build; // under sched_domains_mutex
static bool sched_domains_ready; // the first build has been made

// The last-level-cache shortcuts of each CPU, written when a chain is attached.
DEFINE_PER_CPU(sched_domain *, sd_llc);
DEFINE_PER_CPU(int, sd_llc_size);
DECLARE_PER_CPU(int, sd_llc_id); // the core's, read by cpus_share_cache
DEFINE_PER_CPU(sched_domain_shared *, sd_llc_shared);

static void sd_build_free(sd_build *b)
{
    if (!b)
        return;
    for (int l = 0; l < SD_NR_LEVELS; l++)
        for (int i = 0; i < NR_CPUS; i++)
            kfree(b->slot[l][i]);
    kfree(b);
}

// The group of `cpu` at level l: the child domain's span (the CPU alone
// at the bottom), kept in the slot of the span's first CPU.
static sched_group *sd_get_group(sd_build *b, int l, int cpu)
{
    sched_domain *child = l > 0 ? &b->slot[l - 1][cpu]->sd : nullptr;
    if (child)
        cpu = (int)cpumask_first(&child->span);
    sd_slot *s = b->slot[l][cpu];
    sched_group *sg = &s->sg;
    sg->sgc = &s->sgc;
    if (atomic_read(&sg->ref)) {
        atomic_inc(&sg->ref);
        return sg;
    }
    atomic_set(&sg->ref, 1);
    atomic_set(&s->sgc.ref, 1);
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

// Links the ring of groups of cpu's domain at level l, starting with the
// group that holds cpu.
static void sd_build_groups(sd_build *b, int l, int cpu)
{
    sched_domain *sd = &b->slot[l][cpu]->sd;
    cpumask covered;
    cpumask_clear(&covered);
    sched_group *first = nullptr, *last = nullptr;
    int start = cpu;
    int j = start;
    do {
        if (!cpumask_test_cpu(j, &covered)) {
            sched_group *sg = sd_get_group(b, l, j);
            cpumask_or(&covered, &covered, &sg->span);
            if (!first)
                first = sg;
            if (last)
                last->next = sg;
            last = sg;
        }
        j = (int)next_cpu_wrap(j, &sd->span);
    } while (j != start && j < NR_CPUS);
    last->next = first;
    sd->groups = first;
}

static void sd_init_domain(sd_build *b, const cpumask *map, int l, int cpu, sched_domain *child)
{
    const sd_topology_level *tl = &default_topology[l];
    sched_domain *sd = &b->slot[l][cpu]->sd;
    int level = child ? child->level + 1 : 0;
    sd_level_settings s = sd_level_init(tl->sd_flags ? tl->sd_flags() : 0, false, -1, level);
    WARN_ONCE(s.bad_flags, "wrong sd_flags in topology description\n");
    cpumask_and(&sd->span, tl->mask(cpu), map);
    // a level never spans fewer CPUs than the one below it
    if (child && !cpumask_subset(&child->span, &sd->span))
        cpumask_or(&sd->span, &sd->span, &child->span);
    unsigned int weight = cpumask_weight(&sd->span);
    sd->span_weight = weight;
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
    sd->child = child;
    if (child)
        child->parent = sd;
    if (sd->flags & SD_SHARE_PKG_RESOURCES) {
        sched_domain_shared *sds = &b->slot[l][cpumask_first(&sd->span)]->sds;
        if (atomic_read(&sds->ref) == 0)
            atomic_set(&sds->busy_cpu_count, (int)weight);
        atomic_inc(&sds->ref);
        sd->shared = sds;
    }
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
            for (sched_domain *d = sd; d; d = d->parent)
                d->level--;
            // groups of one CPU each keep the removed level's flags out
            sched_group *sg = sd->groups;
            do {
                sg->flags = 0;
                sg = sg->next;
            } while (sg != sd->groups);
        }
    }
    rq *rq = cpu_rq(cpu);
    if (rq->rd != rd)
        rq_attach_root(rq, rd);
    rcu_assign_pointer(rq->sd, sd);
    update_top_cache_domain(cpu);
}

// Builds and attaches the chains of every CPU of map. 0 or -12.
static int build_sched_domains(const cpumask *map) __requires(&sched_domains_mutex)
{
    if (WARN_ON(cpumask_empty(map)))
        return -ENOMEM;
    sd_build *b = (sd_build *)kzalloc(sizeof(*b), GFP_KERNEL);
    if (!b)
        return -ENOMEM;
    cpumask_copy(&b->span, map);
    int i;
    for_each_cpu(i, map) {
        for (int l = 0; l < SD_NR_LEVELS; l++) {
            b->slot[l][i] = (sd_slot *)kzalloc(sizeof(sd_slot), GFP_KERNEL);
            if (!b->slot[l][i]) {
                sd_build_free(b);
                return -ENOMEM;
            }
            b->slot[l][i]->sgc.id = i;
        }
    }
    for_each_cpu(i, map) {
        sched_domain *child = nullptr;
        for (int l = 0; l < SD_NR_LEVELS; l++) {
            sd_init_domain(b, map, l, i, child);
            child = &b->slot[l][i]->sd;
        }
    }
    for_each_cpu(i, map) {
        for (int l = 0; l < SD_NR_LEVELS; l++)
            sd_build_groups(b, l, i);
    }
    // capacities bottom up: a level sums the groups of the one below
    for_each_cpu(i, map) {
        for (int l = 0; l < SD_NR_LEVELS; l++) {
            sched_domain *sd = &b->slot[l][i]->sd;
            if (i == group_balance_cpu(sd->groups))
                update_group_capacity(sd, i);
        }
    }
    rcu_read_lock();
    unsigned long max_cap = 0;
    for_each_cpu(i, map) {
        cpu_attach_domain(&b->slot[0][i]->sd, &def_root_domain, i);
        if (capacity_orig_of(i) > max_cap)
            max_cap = capacity_orig_of(i);
    }
    rcu_read_unlock();
    WRITE_ONCE(def_root_domain.max_cpu_capacity, max_cap);

    sd_build *old = current_build;
    current_build = b;
    if (old) {
        for_each_cpu(i, &old->span) {
            if (!cpumask_test_cpu(i, map))
                cpu_attach_domain(nullptr, &def_root_domain, i);
        }
        // no balancing pass can still walk the old chains after this
        synchronize_rcu();
        sd_build_free(old);
    }
    return 0;
}

int sched_init_domains(const cpumask *cpu_map)
{
    mutex_lock(&sched_domains_mutex);
    int err = build_sched_domains(cpu_map);
    sched_domains_ready = true;
    mutex_unlock(&sched_domains_mutex);
    return err;
}

void sched_rebuild_domains(void)
{
    mutex_lock(&sched_domains_mutex);
    if (sched_domains_ready) {
        cpumask map;
        cpumask_copy(&map, cpu_active_mask);
        int err = build_sched_domains(&map);
        if (err)
            pr_warn("sched: rebuilding the scheduling domains failed (%d)\n", err);
    }
    mutex_unlock(&sched_domains_mutex);
}
