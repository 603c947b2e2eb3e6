// CPU priority map. Written by each CPU for itself under its run-queue
// lock, read locklessly by every CPU; the barrier order in cpupri_set makes
// a concurrent search see a moving CPU at its old or its new level.
#include "cpupri.h"
#include <ovrel/errno.h>
#include <ovrel/percpu.h>
#include <ovrel/slab.h>

int cpupri_convert_prio(int prio)
{
    switch (prio) {
    case CPUPRI_INVALID:
        return CPUPRI_INVALID;
    case 99: // MAX_RT_PRIO - 1: only normal tasks
        return CPUPRI_NORMAL;
    case 100: // MAX_RT_PRIO: above every real-time task
        return CPUPRI_HIGHER;
    default:
        return 99 - prio;
    }
}

int cpupri_init(cpupri *cp)
{
    for (auto &vec : cp->level_vectors) {
        atomic_set(&vec.count, 0);
        cpumask_clear(&vec.mask);
    }
    cp->cpu_level = (int *)kcalloc(nr_cpu_ids, sizeof(int), GFP_KERNEL);
    if (!cp->cpu_level)
        return -ENOMEM;
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
        cp->cpu_level[cpu] = CPUPRI_INVALID;
    return 0;
}

void cpupri_cleanup(cpupri *cp)
{
    kfree(cp->cpu_level);
    cp->cpu_level = nullptr;
}

void cpupri_set(cpupri *cp, int cpu, int prio)
{
    int newpri = cpupri_convert_prio(prio);
    int oldpri = cp->cpu_level[cpu];
    if (newpri == oldpri)
        return;
    // The new level becomes visible before the old one is left; on insert
    // the mask before the count, on removal the count before the mask.
    if (newpri != CPUPRI_INVALID) {
        cpupri_vec *vec = &cp->level_vectors[newpri];
        cpumask_set_cpu(cpu, &vec->mask);
        smp_mb__before_atomic();
        atomic_inc(&vec->count);
    }
    if (oldpri != CPUPRI_INVALID) {
        cpupri_vec *vec = &cp->level_vectors[oldpri];
        if (newpri != CPUPRI_INVALID)
            smp_mb__before_atomic();
        atomic_dec(&vec->count);
        smp_mb__after_atomic();
        cpumask_clear_cpu(cpu, &vec->mask);
    }
    cp->cpu_level[cpu] = newpri;
}

// Whether level idx offers a CPU for the task; fills lowest_mask if given.
static bool cpupri_level_fits(cpupri *cp, int idx, const cpumask *allowed, cpumask *lowest_mask)
{
    cpupri_vec *vec = &cp->level_vectors[idx];
    int count = atomic_read(&vec->count);
    // pairs with the barrier in cpupri_set: a counted CPU's bit is visible
    smp_rmb();
    if (!count)
        return false;
    if (!cpumask_intersects(allowed, &vec->mask))
        return false;
    if (lowest_mask) {
        cpumask_and(lowest_mask, allowed, &vec->mask);
        cpumask_and(lowest_mask, lowest_mask, cpu_active_mask);
        // the level may have emptied since the count was read
        if (cpumask_empty(lowest_mask))
            return false;
    }
    return true;
}

int cpupri_find_prio(cpupri *cp, int prio, const cpumask *allowed, cpumask *lowest_mask,
                     bool (*fitness)(void *arg, int cpu), void *arg)
{
    int task_level = cpupri_convert_prio(prio);
    for (int idx = 0; idx < task_level; idx++) {
        if (!cpupri_level_fits(cp, idx, allowed, lowest_mask))
            continue;
        if (!lowest_mask || !fitness)
            return 1;
        unsigned int cpu;
        for_each_cpu(cpu, lowest_mask)
            if (!fitness(arg, cpu))
                cpumask_clear_cpu(cpu, lowest_mask);
        if (!cpumask_empty(lowest_mask))
            return 1;
    }
    // priority wins over capacity fit: retry without the fitness filter
    if (fitness)
        return cpupri_find_prio(cp, prio, allowed, lowest_mask, nullptr, nullptr);
    return 0;
}
