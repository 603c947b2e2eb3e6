// Moving interrupts off a CPU that goes offline, and bringing managed
// interrupts back when a CPU comes online.
#include "internals.h"
#include <ovrel/ratelimit.h>

// Walks the interrupt descriptors on both sides of a CPU's hotplug. Going down, the outgoing CPU
// moves the lines that still target it and shuts down managed lines whose whole mask is offline;
// coming up, those are started again and multi-target managed lines get their requested mask
// reapplied. The down path takes plain spinlocks, so interrupts must already be disabled, and this
// CPU must already have left cpu_online_mask or a line could be aimed at it again.
static bool irq_needs_fixup(irq_data *d)
{
    const cpumask *m = irq_data_get_effective_affinity_mask(d);
    unsigned int cpu = smp_processor_id();
    if (cpumask_empty(m))
        m = irq_data_get_affinity_mask(d);
    // a mask with CPUs other than this one but none of them online
    cpumask others;
    cpumask_copy(&others, m);
    cpumask_clear_cpu(cpu, &others);
    // With CPU 3 going down and a mask of only {5}, also offline, the final test would answer no
    // although the line has no live target; this branch forces the move.
    if (!cpumask_empty(&others) && !cpumask_intersects(m, cpu_online_mask)) {
        pr_warn("Eff. affinity %*pbl of IRQ %u contains only offline CPUs after offlining CPU %u\n",
                nr_cpumask_bits, cpumask_bits(m), d->irq, cpu);
        return true;
    }
    return cpumask_test_cpu(cpu, m);
}

static bool migrate_one_irq(irq_desc *desc)
{
    irq_data *d = &desc->irq_data;
    irq_chip *chip = d->chip;
    if (!chip || !chip->irq_set_affinity) {
        pr_debug("IRQ %u: Unable to migrate away\n", d->irq);
        return false;
    }
    if (irqd_has(desc, IDS_PER_CPU) || !irqd_is_started(d) || !irq_needs_fixup(d))
        return false;
    bool brokeaff = false;
    const cpumask *affinity = irq_data_get_affinity_mask(d);
    cpumask all_online;
    if (!cpumask_intersects(affinity, cpu_online_mask)) {
        // Managed lines keep their requested mask and wait; the flag set here is what makes
        // irq_restore_affinity_of_irq start the line again.
        if (irqd_has(desc, IDS_MANAGED)) {
            desc_set(desc, IDS_MANAGED_SHUTDOWN);
            irq_shutdown_and_deactivate(desc);
            return false;
        }
        // An unmanaged line with affinity {3} while CPUs 0 to 2 are online is sent to {0,1,2}, so
        // its requested affinity is broken.
        cpumask_copy(&all_online, cpu_online_mask);
        affinity = &all_online;
        brokeaff = true;
    }
    int err = irq_do_set_affinity(d, affinity, false);
    if (err) {
        static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
        if (__ratelimit(&rs))
            pr_warn("IRQ%u: set affinity failed(%d).\n", d->irq, err);
        brokeaff = false;
    }
    return brokeaff;
}

void irq_migrate_all_off_this_cpu(void)
{
    for (unsigned int irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs; irq = irq_get_next_irq(irq + 1)) {
        irq_desc *desc = irq_to_desc(irq);
        if (!desc)
            continue;
        spin_lock(&desc->lock);
        bool affinity_broken = migrate_one_irq(desc);
        spin_unlock(&desc->lock);
        if (affinity_broken)
            pr_debug("IRQ %u: no longer affine to CPU%u\n", irq, smp_processor_id());
    }
}

static void irq_restore_affinity_of_irq(irq_desc *desc, unsigned int cpu)
{
    irq_data *d = &desc->irq_data;
    const cpumask *affinity = irq_data_get_affinity_mask(d);
    // Unmanaged lines stay where the down path put them, even when their affinity was broken.
    if (!irqd_has(desc, IDS_MANAGED) || !desc->action || !d->chip || !cpumask_test_cpu(cpu, affinity))
        return;
    if (irqd_has(desc, IDS_MANAGED_SHUTDOWN)) {
        irq_startup(desc, IRQ_RESEND, IRQ_START_COND);
        return;
    }
    // FIXME: single-target lines move to housekeeping CPUs once CPU isolation exists
    if (!irqd_has(desc, IDS_SINGLE_TARGET))
        irq_set_affinity_locked(d, affinity, false);
}

int irq_affinity_online_cpu(unsigned int cpu)
{
    irq_lock_sparse();
    for (unsigned int irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs; irq = irq_get_next_irq(irq + 1)) {
        irq_desc *desc = irq_to_desc(irq);
        if (!desc)
            continue;
        spin_lock_irq(&desc->lock);
        irq_restore_affinity_of_irq(desc, cpu);
        spin_unlock_irq(&desc->lock);
    }
    irq_unlock_sparse();
    return 0;
}
