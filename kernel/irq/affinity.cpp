// Interrupt affinity: the requested and effective masks of a line, the
// default target when it starts, changes through the chip with only online
// CPUs, drivers' hints and the notifiers told about changes.
#define pr_fmt(fmt) "genirq: " fmt
#include "internals.h"
#include <ovrel/workqueue.h>
#include <ovrel/kref.h>
#include <ovrel/bitops.h>
#include <ovrel/bitmap.h>
#include <ovrel/init.h>
#include <ovrel/percpu.h>

// Scratch masks, each with its own lock taken inside the descriptor lock.
static cpumask prog_mask, choice_mask;
static spinlock prog_lock, choice_lock;

static int __init irq_affinity_setup(char *str)
{
    cpumask m;
    cpumask_clear(&m);
    // a malformed list keeps what was parsed of it; the boot CPU is added
    // below whatever it says
    (void)bitmap_parselist(str, cpumask_bits(&m), nr_cpumask_bits);
    cpumask_copy(&irq_default_affinity, &m);
    // the boot CPU always takes interrupts
    cpumask_set_cpu(smp_processor_id(), &irq_default_affinity);
    // Returning 1 marks the boot option as consumed.
    return 1;
}
__setup("irqaffinity=", irq_affinity_setup);

bool irq_can_set_affinity(unsigned int irq)
{
    irq_desc *desc = irq_to_desc(irq);
    return desc && !irqd_has(desc, IDS_PER_CPU | IDS_NO_BALANCING) && desc->irq_data.chip &&
           desc->irq_data.chip->irq_set_affinity;
}

bool irq_can_set_affinity_usr(unsigned int irq)
{
    irq_desc *desc = irq_to_desc(irq);
    // A missing descriptor already fails in irq_can_set_affinity, so desc is not read when it is
    // null.
    return irq_can_set_affinity(irq) && !irqd_has(desc, IDS_MANAGED);
}

// Runs under spinlocks, so it only leaves a flag on each handler thread, including the thread of a
// secondary action, and moves nothing here.
static void irq_set_thread_affinity(irq_desc *desc)
{
    irqaction *action;
    for_each_action_of_desc(desc, action) {
        if (action->thread)
            set_bit(IRQTF_AFFINITY, &action->thread_flags);
        if (action->secondary && action->secondary->thread)
            set_bit(IRQTF_AFFINITY, &action->secondary->thread_flags);
    }
}

int irq_do_set_affinity(irq_data *data, const cpumask *mask, bool force)
{
    irq_desc *desc = irq_data_to_desc(data);
    irq_chip *chip = data->chip;
    if (!chip || !chip->irq_set_affinity)
        return -EINVAL;
    // FIXME: managed lines keep to the housekeeping CPUs once CPU isolation exists
    spin_lock(&prog_lock);
    int ret;
    // A forced request reaches the chip unfiltered and may name CPUs that are not online yet.
    // Otherwise the chip sees only the online part, and a mask of CPUs 4-5 with both offline gives
    // -EINVAL without calling the chip.
    if (force) {
        ret = chip->irq_set_affinity(data, mask, true);
    } else {
        cpumask_and(&prog_mask, mask, cpu_online_mask);
        ret = cpumask_empty(&prog_mask) ? -EINVAL : chip->irq_set_affinity(data, &prog_mask, false);
    }
    switch (ret) {
    case IRQ_SET_MASK_OK:
    case IRQ_SET_MASK_OK_DONE:
        // Stores the whole requested mask, not the online part: a request for CPUs 2-3 is recorded
        // in full even when only CPU 2 was online.
        cpumask_copy(&desc->irq_common_data.affinity, mask);
        fallthrough;
    case IRQ_SET_MASK_OK_NOCOPY:
        if (cpumask_empty(&desc->irq_common_data.effective_affinity)) {
            static bool warned;
            if (!warned) {
                warned = true;
                pr_warn("irq_chip %s did not update eff. affinity mask of irq %u\n", chip->name, data->irq);
            }
        }
        irq_set_thread_affinity(desc);
        ret = 0;
        break;
    default:
        break;
    }
    spin_unlock(&prog_lock);
    return ret;
}

int irq_setup_affinity(irq_desc *desc)
{
    if (irqd_has(desc, IDS_PER_CPU | IDS_NO_BALANCING) || !desc->irq_data.chip->irq_set_affinity)
        return 0;
    // choice_mask is shared by all lines, so choice_lock stays held until irq_do_set_affinity has
    // used it. That call takes prog_lock, which makes the order descriptor lock, choice_lock,
    // prog_lock.
    spin_lock(&choice_lock);
    const cpumask *set = &irq_default_affinity;
    // An earlier or managed mask wins over the default while at least one of its CPUs is online.
    // Once none is, the default is used and IDS_AFFINITY_SET is dropped, so the line no longer
    // counts as explicitly placed.
    if (irqd_has(desc, IDS_MANAGED | IDS_AFFINITY_SET)) {
        if (cpumask_intersects(&desc->irq_common_data.affinity, cpu_online_mask))
            set = &desc->irq_common_data.affinity;
        else
            desc_clear(desc, IDS_AFFINITY_SET);
    }
    // With CPUs 0-3 online and a set of 2-5 the choice is 2-3. A set with no online CPU widens to
    // all online ones, because irq_do_set_affinity rejects an empty result.
    cpumask_and(&choice_mask, cpu_online_mask, set);
    if (cpumask_empty(&choice_mask))
        cpumask_copy(&choice_mask, cpu_online_mask);
    // FIXME: restricting the choice to the line's NUMA node comes with the
    // node-to-CPU map of NUMA support; this machine has one node.
    int ret = irq_do_set_affinity(&desc->irq_data, &choice_mask, false);
    spin_unlock(&choice_lock);
    return ret;
}

static void irq_affinity_notify_work(work_struct *work)
{
    irq_affinity_notify *notify = container_of(work, irq_affinity_notify, work);
    irq_desc *desc = irq_to_desc(notify->irq);
    if (desc) {
        // The callback gets a stable copy taken under the lock and runs with the lock released.
        cpumask copy;
        unsigned long flags;
        spin_lock_irqsave(&desc->lock, flags);
        cpumask_copy(&copy, &desc->irq_common_data.affinity);
        spin_unlock_irqrestore(&desc->lock, flags);
        notify->notify(notify, &copy);
    }
    // Drops the reference that irq_set_affinity_locked took when it queued this work.
    kref_put(&notify->kref, notify->release);
}

int irq_set_affinity_locked(irq_data *data, const cpumask *mask, bool force)
{
    irq_desc *desc = irq_data_to_desc(data);
    irq_chip *chip = data->chip;
    if (!chip || !chip->irq_set_affinity)
        return -EINVAL;
    // Before activation the masks are only recorded; the chip is not called and no notifier is
    // queued.
    if (!irqd_is_activated(data) && irqd_has(desc, IDS_AFFINITY_ON_ACTIVATE)) {
        cpumask_copy(&desc->irq_common_data.affinity, mask);
        cpumask_copy(&desc->irq_common_data.effective_affinity, mask);
        desc_set(desc, IDS_AFFINITY_SET);
        return 0;
    }
    int ret = 0;
    if (!irqd_has(desc, IDS_AFFINITY_PENDING))
        ret = irq_do_set_affinity(data, mask, force);
    if (desc->affinity_notify) {
        // Queued work owns a reference, so the record outlives a concurrent replacement of the
        // notifier. schedule_work returns false when the work is already pending; that earlier
        // queueing holds its own reference, and the extra one is dropped at once.
        kref_get(&desc->affinity_notify->kref);
        if (!schedule_work(&desc->affinity_notify->work))
            kref_put(&desc->affinity_notify->kref, desc->affinity_notify->release);
    }
    desc_set(desc, IDS_AFFINITY_SET);
    return ret;
}

static int __irq_set_affinity(unsigned int irq, const cpumask *mask, bool force)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&desc->lock, flags);
    int ret = irq_set_affinity_locked(&desc->irq_data, mask, force);
    spin_unlock_irqrestore(&desc->lock, flags);
    return ret;
}

int irq_set_affinity(unsigned int irq, const cpumask *mask) { return __irq_set_affinity(irq, mask, false); }
int irq_force_affinity(unsigned int irq, const cpumask *mask) { return __irq_set_affinity(irq, mask, true); }

int __irq_apply_affinity_hint(unsigned int irq, const cpumask *m, bool setaffinity)
{
    unsigned long flags;
    irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return -EINVAL;
    // Only the pointer is kept, so the caller's mask must stay valid until the hint is replaced or
    // set to null.
    desc->affinity_hint = m;
    irq_put_desc_unlock(desc, flags);
    // Comes after the unlock because __irq_set_affinity takes the descriptor lock itself. Its
    // result is ignored: the hint stays and 0 is returned even when the mask could not be applied.
    if (m && setaffinity)
        __irq_set_affinity(irq, m, false);
    return 0;
}

int irq_update_affinity_desc(unsigned int irq, const irq_affinity_desc *affinity)
{
    unsigned long flags;
    irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
    if (!desc)
        return -EINVAL;
    int ret = 0;
    // The mask and the managed state may change only while the line is stopped, and a line becomes
    // managed only once.
    if (irqd_is_started(&desc->irq_data) || irqd_has(desc, IDS_MANAGED)) {
        ret = -EBUSY;
        goto out;
    }
    {
        bool activated = irqd_is_activated(&desc->irq_data);
        // An activated line is deactivated around the change and activated again, so that
        // activation works from the new mask and managed state.
        if (activated)
            irq_domain_deactivate_irq(&desc->irq_data);
        if (affinity->is_managed)
            desc_set(desc, IDS_MANAGED | IDS_MANAGED_SHUTDOWN);
        cpumask_copy(&desc->irq_common_data.affinity, &affinity->mask);
        if (activated)
            irq_domain_activate_irq(&desc->irq_data, false);
    }
out:
    irq_put_desc_busunlock(desc, flags);
    return ret;
}

// Prepares a caller's notifier record for registration (the kernel-only
// registration takes it from here).
void irq_affinity_notify_init(irq_affinity_notify *notify, unsigned int irq)
{
    notify->irq = irq;
    // The initial count of one is the reference held by the descriptor's affinity_notify pointer;
    // replacing the notifier drops it.
    kref_init(&notify->kref);
    INIT_WORK(&notify->work, irq_affinity_notify_work);
}
