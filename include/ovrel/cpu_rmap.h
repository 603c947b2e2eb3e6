#pragma once
// CPU affinity reverse map: for each CPU, which of N objects (typically
// interrupt-driven queues) is nearest to it, kept up to date from the
// interrupts' affinity changes. No internal locking: updates come from the
// affinity notifier work and readers tolerate a stale answer.
#include <ovrel/cpumask.h>
#include <ovrel/gfp.h>
#include <ovrel/kref.h>

#define CPU_RMAP_DIST_INF 0xffff

struct cpu_rmap {
    kref refcount;
    u16 slot_count; // object slots
    u16 slots_used; // slots filled
    void **obj;     // slot_count pointers, after the per-CPU array
    struct {
        u16 nearest;  // index of the nearest object
        u16 distance; // 0 affinity, 1 thread sibling, 2 core sibling, 3 node
    } near[];
};

[[nodiscard]] cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags);
int cpu_rmap_put(cpu_rmap *rmap);
[[nodiscard]] int cpu_rmap_add(cpu_rmap *rmap, void *obj);
int cpu_rmap_update(cpu_rmap *rmap, u16 index, const cpumask *affinity);

static inline u16 cpu_rmap_lookup_index(cpu_rmap *rmap, unsigned int cpu) { return rmap->near[cpu].nearest; }
static inline void *cpu_rmap_lookup_obj(cpu_rmap *rmap, unsigned int cpu)
{
    return rmap->obj[rmap->near[cpu].nearest];
}

// Interrupt glue: one object per interrupt, updated by its notifier.
struct irq_rmap_link;
[[nodiscard]] int irq_cpu_rmap_add(cpu_rmap *rmap, int irq);
void free_irq_cpu_rmap(cpu_rmap *rmap);
[[nodiscard]] static inline cpu_rmap *alloc_irq_cpu_rmap(unsigned int size)
{
    return alloc_cpu_rmap(size, GFP_KERNEL);
}
