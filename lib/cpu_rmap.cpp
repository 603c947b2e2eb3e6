// CPU affinity reverse map. Distances: 0 the CPU is in the object's
// affinity mask, 1 a hardware-thread sibling is, 2 a package sibling is,
// 3 a CPU of the same NUMA node is. Farther NUMA distances are ignored.
#include <ovrel/cpu_rmap.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/interrupt.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/topology.h>

cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags)
{
    // Indices are 16 bits wide.
    if (size > 0xffff)
        return nullptr;

    // The object array follows the per-CPU entries, pointer aligned.
    size_t obj_offset = ALIGN(sizeof(cpu_rmap) + nr_cpu_ids * sizeof(((cpu_rmap *)nullptr)->near[0]),
                              sizeof(void *));
    cpu_rmap *rmap = (cpu_rmap *)kzalloc(obj_offset + size * sizeof(rmap->obj[0]), flags);
    if (!rmap)
        return nullptr;

    kref_init(&rmap->refcount);
    rmap->obj = (void **)((char *)rmap + obj_offset);

    // Initially assign CPUs to objects on a rota, since we have no idea
    // where the objects are; the infinite distance lets any update win.
    int cpu;
    for_each_possible_cpu(cpu) {
        rmap->near[cpu].nearest = (u16)(size ? cpu % size : cpu);
        rmap->near[cpu].distance = CPU_RMAP_DIST_INF;
    }
    rmap->slot_count = (u16)size;
    return rmap;
}

static void cpu_rmap_release(kref *ref)
{
    cpu_rmap *rmap = container_of(ref, cpu_rmap, refcount);
    kfree(rmap);
}

static void cpu_rmap_get(cpu_rmap *rmap) { kref_get(&rmap->refcount); }

int cpu_rmap_put(cpu_rmap *rmap) { return kref_put(&rmap->refcount, cpu_rmap_release); }

// Takes the nearest object of the first neighbour within `dist`, when that
// is closer than what the CPU has.
static bool cpu_rmap_copy_neigh(cpu_rmap *rmap, unsigned int cpu, const cpumask *mask, u16 dist)
{
    int neigh;

    for_each_cpu(neigh, mask) {
        if (rmap->near[cpu].distance > dist && rmap->near[neigh].distance <= dist) {
            rmap->near[cpu].nearest = rmap->near[neigh].nearest;
            rmap->near[cpu].distance = dist;
            return true;
        }
    }
    return false;
}

int cpu_rmap_add(cpu_rmap *rmap, void *obj)
{
    // Adding more objects than slots would write past the array.
    BUG_ON(rmap->slots_used >= rmap->slot_count);
    u16 index = rmap->slots_used++;
    rmap->obj[index] = obj;
    return index;
}

int cpu_rmap_update(cpu_rmap *rmap, u16 index, const cpumask *affinity)
{
    cpumask *update_mask = (cpumask *)kzalloc(sizeof(*update_mask), GFP_KERNEL);
    int cpu;

    if (!update_mask)
        return -ENOMEM;

    // Invalidate the distance of every CPU for which this was the nearest.
    for_each_online_cpu(cpu) {
        if (rmap->near[cpu].nearest == index) {
            rmap->near[cpu].distance = CPU_RMAP_DIST_INF;
            cpumask_set_cpu(cpu, update_mask);
        }
    }

    // Set distance to 0 for all CPUs in the new affinity mask and mark
    // every CPU of their nodes for an update.
    for_each_cpu(cpu, affinity) {
        rmap->near[cpu].nearest = index;
        rmap->near[cpu].distance = 0;
        cpumask_or(update_mask, update_mask, cpumask_of_node(cpu_to_node(cpu)));
    }

    // Update the distances of the marked CPUs from their neighbours.
    for_each_cpu(cpu, update_mask) {
        if (cpu_rmap_copy_neigh(rmap, cpu, topology_sibling_cpumask(cpu), 1))
            continue;
        if (cpu_rmap_copy_neigh(rmap, cpu, topology_core_cpumask(cpu), 2))
            continue;
        if (cpu_rmap_copy_neigh(rmap, cpu, cpumask_of_node(cpu_to_node(cpu)), 3))
            continue;
    }

    kfree(update_mask);
    return 0;
}

// ---- interrupt glue -------------------------------------------------------

struct irq_rmap_link {
    irq_affinity_notify notify;
    cpu_rmap *rmap;
    u16 index;
};

static void irq_cpu_rmap_notify(irq_affinity_notify *notify, const cpumask *mask)
{
    irq_rmap_link *glue = container_of(notify, irq_rmap_link, notify);
    int rc = cpu_rmap_update(glue->rmap, glue->index, mask);
    if (rc)
        pr_warn("irq_cpu_rmap_notify: update failed: %d\n", rc);
}

static void irq_cpu_rmap_release(kref *ref)
{
    irq_rmap_link *glue = container_of(ref, irq_rmap_link, notify.kref);

    glue->rmap->obj[glue->index] = nullptr;
    cpu_rmap_put(glue->rmap);
    kfree(glue);
}

void free_irq_cpu_rmap(cpu_rmap *rmap)
{
    if (!rmap)
        return;

    for (u16 index = 0; index < rmap->slots_used; index++) {
        irq_rmap_link *glue = (irq_rmap_link *)rmap->obj[index];
        if (glue)
            irq_set_affinity_notifier(glue->notify.irq, nullptr);
    }
    cpu_rmap_put(rmap);
}

int irq_cpu_rmap_add(cpu_rmap *rmap, int irq)
{
    irq_rmap_link *glue = (irq_rmap_link *)kzalloc(sizeof(*glue), GFP_KERNEL);
    int rc;

    if (!glue)
        return -ENOMEM;
    glue->notify.notify = irq_cpu_rmap_notify;
    glue->notify.release = irq_cpu_rmap_release;
    glue->rmap = rmap;
    cpu_rmap_get(rmap);
    rc = cpu_rmap_add(rmap, glue);
    glue->index = (u16)rc;
    rc = irq_set_affinity_notifier(irq, &glue->notify);
    if (rc) {
        cpu_rmap_put(glue->rmap);
        rmap->obj[glue->index] = nullptr;
        kfree(glue);
    }
    return rc;
}
