// Interrupt descriptors: number allocation, lookup and per-CPU counts.
//
// A descriptor exists only for allocated numbers. Lookups run lock-free in
// any context through a table of published pointers; allocation and free
// are serialized by sparse_irq_lock, and a freed descriptor is released
// only after an RCU grace period so that readers that found it may finish.
#define pr_fmt(fmt) fmt
#include "internals.h"
#include <ovrel/slab.h>
#include <ovrel/percpu.h>
#include <ovrel/bitmap.h>
#include <ovrel/string.h>
#include <ovrel/kernel.h>
#include <ovrel/rcupdate.h>

// One past the highest number in use for scans. It grows under sparse_irq_lock when an allocation
// reaches beyond it, up to IRQ_BITMAP_BITS.
int nr_irqs = NR_IRQS;
// Copied into descriptors allocated without a mask of their own. early_irq_init() fills it with
// all CPUs if it is still empty.
cpumask irq_default_affinity;
atomic_t irq_err_count;

static DEFINE_MUTEX(sparse_irq_lock);
// A set bit means the number is taken. Allocation and free change it under sparse_irq_lock,
// together with the descriptor table.
static DECLARE_BITMAP(allocated_irqs, IRQ_BITMAP_BITS);
// Number to descriptor. Any map with lock-free readers will do; the number
// space is small enough for a flat table.
static irq_desc *irq_desc_table[IRQ_BITMAP_BITS];
// Deliveries per CPU summed over all lines, kept so that a CPU's total needs no walk over the
// descriptors.
static DEFINE_PER_CPU(u64, irq_cpu_total);

// The lock is private to this file; its users outside pair the two calls.
void irq_lock_sparse(void) __no_thread_safety_analysis { mutex_lock(&sparse_irq_lock); }
void irq_unlock_sparse(void) __no_thread_safety_analysis { mutex_unlock(&sparse_irq_lock); }

// Null for a number out of range or not allocated. The acquire load pairs with the release store
// in irq_insert_desc(), so a reader that sees the pointer also sees the initialized descriptor.
irq_desc *irq_to_desc(unsigned int irq)
{
    if (irq >= IRQ_BITMAP_BITS)
        return nullptr;
    return __atomic_load_n(&irq_desc_table[irq], __ATOMIC_ACQUIRE);
}

// Publishes a descriptor, or withdraws it with null. A descriptor must be fully set up before it
// is passed here.
static void irq_insert_desc(unsigned int irq, irq_desc *desc)
{
    __atomic_store_n(&irq_desc_table[irq], desc, __ATOMIC_RELEASE);
}

// First allocated number at or after offset, or nr_irqs if there is none, so a loop ends once the
// result reaches nr_irqs.
unsigned int irq_get_next_irq(unsigned int offset)
{
    if (offset >= (unsigned int)nr_irqs)
        return nr_irqs;
    return find_next_bit(allocated_irqs, nr_irqs, offset);
}

void __kstat_incr_irqs_this_cpu(irq_desc *desc)
{
    (*this_cpu_ptr(desc->kstat_irqs))++;
    (*this_cpu_ptr(&irq_cpu_total))++;
}

void kstat_incr_irq_this_cpu(unsigned int irq)
{
    irq_desc *desc = irq_to_desc(irq);
    if (desc)
        kstat_incr_irqs_this_cpu(desc);
}

u64 kstat_cpu_irqs_sum(unsigned int cpu) { return per_cpu(irq_cpu_total, cpu); }

// Reads 0 for an unallocated number. It takes no RCU lock itself, unlike kstat_irqs_usr(), so the
// caller must keep the descriptor alive.
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu)
{
    irq_desc *desc = irq_to_desc(irq);
    return desc && desc->kstat_irqs ? *per_cpu_ptr(desc->kstat_irqs, cpu) : 0;
}

unsigned int kstat_irqs_usr(unsigned int irq)
{
    unsigned int sum = 0;
    // Holds off free_desc_rcu(), so the descriptor and its counters stay valid while they are
    // summed.
    rcu_read_lock();
    irq_desc *desc = irq_to_desc(irq);
    if (desc && desc->kstat_irqs) {
        // Serialized lines keep a running total. Per-CPU lines and NMIs can be delivered without
        // updating it, so their counts are added up CPU by CPU.
        if (!irq_settings_has(desc, IRQ_PER_CPU | IRQ_PERCPU_DEVID) && !irq_is_nmi(desc)) {
            sum = desc->tot_count;
        } else {
            int cpu;
            for_each_possible_cpu(cpu)
                sum += *per_cpu_ptr(desc->kstat_irqs, cpu);
        }
    }
    rcu_read_unlock();
    return sum;
}

// Brings a descriptor to the idle state. kstat_irqs must already be allocated, since its counters
// are cleared here.
static void desc_set_defaults(unsigned int irq, irq_desc *desc, int node, const cpumask *affinity, module *owner)
{
    desc->irq_common_data.handler_data = nullptr;
    desc->irq_common_data.msi_desc = nullptr;
    desc->irq_data.irq = irq;
    desc->irq_data.common = &desc->irq_common_data;
    desc->irq_data.chip = &no_irq_chip;
    desc->irq_data.chip_data = nullptr;
    desc->settings &= ~IRQF_MODIFY_MASK;
    // The line starts disabled and masked, and the depth of 1 below is the matching disable count.
    // handle_bad_irq stands in because handle_irq_desc() calls the flow handler without a null
    // test.
    desc_set(desc, IDS_DISABLED | IDS_MASKED);
    desc->handle_irq = handle_bad_irq;
    desc->depth = 1;
    desc->tot_count = 0;
    desc->count = 0;
    desc->unhandled = 0;
    desc->name = nullptr;
    desc->owner = owner;
    int cpu;
    for_each_possible_cpu(cpu)
        *per_cpu_ptr(desc->kstat_irqs, cpu) = 0;
    cpumask_copy(&desc->irq_common_data.affinity, affinity ? affinity : &irq_default_affinity);
    // Callers pass -1 for no preference, which becomes node 0.
    desc->irq_common_data.node = node < 0 ? 0 : node;
}

// Builds a descriptor without publishing it, so no lock on it is needed yet. Returns null on
// failure with nothing left allocated.
static irq_desc *alloc_desc(unsigned int irq, int node, u32 flags, const cpumask *affinity, module *owner)
{
    irq_desc *desc = (irq_desc *)kzalloc(sizeof(*desc), GFP_KERNEL);
    if (!desc)
        return nullptr;
    desc->kstat_irqs = alloc_percpu(u32);
    if (!desc->kstat_irqs) {
        kfree(desc);
        return nullptr;
    }
    spin_lock_init(&desc->lock);
    mutex_init(&desc->request_mutex);
    init_waitqueue_head(&desc->wait_for_threads);
    desc_set_defaults(irq, desc, node, affinity, owner);
    // Must follow the defaults: it adds the affinity bits to the state they set up.
    desc_set(desc, flags);
    return desc;
}

// Runs once the grace period is over. percpu_enabled may be null, which kfree() accepts;
// percpu_affinity is left alone because the descriptor merely borrows that mask.
static void free_desc_rcu(rcu_head *rhp)
{
    irq_desc *desc = container_of(rhp, irq_desc, rcu);
    kfree(desc->percpu_enabled);
    free_percpu(desc->kstat_irqs);
    kfree(desc);
}

// Needs sparse_irq_lock. The proc entries go first, then the table entry, and the memory last
// through RCU, since readers may still hold the pointer. The caller clears the bitmap bit.
static void free_desc(unsigned int irq)
{
    irq_desc *desc = irq_to_desc(irq);
    if (desc)
        unregister_irq_proc(irq, desc);
    irq_insert_desc(irq, nullptr);
    if (desc)
        call_rcu(&desc->rcu, free_desc_rcu);
}

// Allocates cnt consecutive numbers and returns the first. With irq >= 0 exactly that number is
// wanted, and a taken one gives -EEXIST; otherwise the search starts at from.
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, module *owner,
                      const irq_affinity_desc *affinity)
{
    if (!cnt)
        return -EINVAL;
    if (irq >= 0) {
        if (from > (unsigned int)irq)
            return -EINVAL;
        from = irq;
    }
    mutex_lock(&sparse_irq_lock);
    int ret;
    unsigned long start = bitmap_find_next_zero_area(allocated_irqs, IRQ_BITMAP_BITS, from, cnt, 0);
    // The search slides past taken numbers. If 40 is asked for but already used, start comes back
    // higher and the request fails instead of moving silently.
    if (irq >= 0 && start != (unsigned long)irq) {
        ret = -EEXIST;
        goto unlock;
    }
    // Going past nr_irqs is allowed while the table has room. With nr_irqs at 64, a start of 60
    // and a cnt of 8, the run ends at 68 and nr_irqs is raised to 68 below.
    if (start + cnt > (unsigned long)nr_irqs) {
        if (start + cnt > IRQ_BITMAP_BITS) {
            ret = -ENOMEM;
            goto unlock;
        }
    }
    if (affinity) {
        // Checked before the first allocation, so an empty mask needs no undo. It also makes the
        // cpumask_first() below return a real CPU.
        for (unsigned int i = 0; i < cnt; i++) {
            if (cpumask_empty(&affinity[i].mask)) {
                ret = -EINVAL;
                goto unlock;
            }
        }
    }
    for (unsigned int i = 0; i < cnt; i++) {
        const cpumask *mask = nullptr;
        u32 flags = 0;
        if (affinity) {
            flags = IDS_AFFINITY_SET;
            if (affinity[i].is_managed)
                flags |= IDS_MANAGED | IDS_MANAGED_SHUTDOWN;
            mask = &affinity[i].mask;
            // Places the descriptor on the node of the first CPU in its mask, overriding the node
            // argument.
            node = cpu_to_node(cpumask_first(mask));
        }
        irq_desc *desc = alloc_desc(start + i, node, flags, mask, owner);
        if (!desc) {
            // Undoes the numbers before i, which are already published. The bitmap has not been
            // touched yet and needs no repair.
            while (i--)
                free_desc(start + i);
            ret = -ENOMEM;
            goto unlock;
        }
        irq_insert_desc(start + i, desc);
    }
    if (start + cnt > (unsigned long)nr_irqs)
        nr_irqs = start + cnt;
    // Marked last, so irq_get_next_irq() does not report a number before its descriptor is in the
    // table.
    bitmap_set(allocated_irqs, start, cnt);
    ret = start;
unlock:
    mutex_unlock(&sparse_irq_lock);
    return ret;
}

void irq_free_descs(unsigned int from, unsigned int cnt)
{
    // A range not wholly below nr_irqs is ignored without an error.
    if (from >= (unsigned int)nr_irqs || from + cnt > (unsigned int)nr_irqs)
        return;
    mutex_lock(&sparse_irq_lock);
    for (unsigned int i = 0; i < cnt; i++)
        free_desc(from + i);
    bitmap_clear(allocated_irqs, from, cnt);
    mutex_unlock(&sparse_irq_lock);
}

// The lock taken is that of the descriptor found, which only the caller
// knows once this returns: the analysis cannot name it.
irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus, unsigned int check)
    __no_thread_safety_analysis
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return nullptr;
    // Bit 0 asks for a check of the line's kind and bit 1 says which is wanted. A check of 1
    // rejects per-CPU devid lines, 3 accepts those alone, and 0 skips the test.
    if (check & 1) {
        bool want_percpu = check & 2;
        if (want_percpu != irq_settings_is_per_cpu_devid(desc))
            return nullptr;
    }
    if (bus)
        chip_bus_lock(desc);
    spin_lock_irqsave(&desc->lock, *flags);
    return desc;
}

void __irq_put_desc_unlock(irq_desc *desc, unsigned long flags, bool bus) __no_thread_safety_analysis
{
    // Reverse order of locking: the bus callback runs after the spinlock is dropped and the
    // interrupt state restored.
    spin_unlock_irqrestore(&desc->lock, flags);
    if (bus)
        chip_bus_sync_unlock(desc);
}

// Turns a line into a per-CPU devid line. This works once per descriptor, because an existing
// percpu_enabled mask gives -EINVAL.
static int irq_set_percpu_devid_partition_impl(unsigned int irq, const cpumask *affinity)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || desc->percpu_enabled)
        return -EINVAL;
    desc->percpu_enabled = (cpumask *)kzalloc(sizeof(cpumask), GFP_KERNEL);
    if (!desc->percpu_enabled)
        return -ENOMEM;
    // Stores the pointer and makes no copy, so the mask must outlive the descriptor. Null means
    // all possible CPUs.
    desc->percpu_affinity = affinity ? affinity : cpu_possible_mask;
    irq_modify_status(irq, 0, IRQ_PER_CPU | IRQ_NOPROBE | IRQ_NOAUTOEN | IRQ_NOTHREAD | IRQ_PERCPU_DEVID);
    return 0;
}

int irq_set_percpu_devid_partition(unsigned int irq, const cpumask *affinity)
{
    return irq_set_percpu_devid_partition_impl(irq, affinity);
}

int irq_set_percpu_devid(unsigned int irq) { return irq_set_percpu_devid_partition_impl(irq, nullptr); }

// Succeeds just for lines set up by the functions above. A null affinity merely asks whether the
// line is of that kind.
int irq_get_percpu_devid_partition(unsigned int irq, cpumask *affinity)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || !desc->percpu_enabled)
        return -EINVAL;
    if (affinity)
        cpumask_copy(affinity, desc->percpu_affinity);
    return 0;
}

int early_irq_init(void)
{
    if (cpumask_empty(&irq_default_affinity))
        cpumask_setall(&irq_default_affinity);
    // This architecture preallocates no descriptors.
    const int count = 0;
    pr_info("NR_IRQS: %d, nr_irqs: %d, preallocated irqs: %d\n", NR_IRQS, nr_irqs, count);
    if (WARN_ON(nr_irqs > IRQ_BITMAP_BITS))
        nr_irqs = IRQ_BITMAP_BITS;
    return 0;
}

// Common end of the delivery entry points below: it runs the line's flow handler. A null
// descriptor, as from a failed lookup, gives -EINVAL.
int handle_irq_desc(irq_desc *desc)
{
    if (!desc)
        return -EINVAL;
    // Some lines insist on hard interrupt context; for them a call from elsewhere is refused with
    // -EPERM.
    if (WARN_ON_ONCE(!in_hardirq() && irqd_has(desc, IDS_ENFORCE_IRQCTX)))
        return -EPERM;
    desc->handle_irq(desc);
    return 0;
}

int generic_handle_irq(unsigned int irq) { return handle_irq_desc(irq_to_desc(irq)); }

// For callers that may have interrupts enabled: they are turned off around the flow handler and
// then put back as they were.
int generic_handle_irq_safe(unsigned int irq)
{
    unsigned long flags;
    local_irq_save(flags);
    int ret = handle_irq_desc(irq_to_desc(irq));
    local_irq_restore(flags);
    return ret;
}

int generic_handle_domain_irq(irq_domain *domain, unsigned long hwirq)
{
    return handle_irq_desc(__irq_resolve_mapping(domain, hwirq, nullptr));
}

// Both the domain lookup and the handler run with interrupts off, whatever the caller's state was.
int generic_handle_domain_irq_safe(irq_domain *domain, unsigned long hwirq)
{
    unsigned long flags;
    local_irq_save(flags);
    int ret = handle_irq_desc(__irq_resolve_mapping(domain, hwirq, nullptr));
    local_irq_restore(flags);
    return ret;
}

int generic_handle_domain_nmi(irq_domain *domain, unsigned long hwirq)
{
    // Warns about a call outside NMI context but still delivers.
    WARN_ON_ONCE(!in_nmi());
    return handle_irq_desc(__irq_resolve_mapping(domain, hwirq, nullptr));
}
