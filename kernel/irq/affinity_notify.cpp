// Registration of affinity-change notifiers (may sleep: it waits for a
// queued notification of the record it replaces).
#include "internals.h"
#include <ovrel/workqueue.h>
#include <ovrel/kref.h>

void irq_affinity_notify_init(irq_affinity_notify *notify, unsigned int irq);

int irq_set_affinity_notifier(unsigned int irq, irq_affinity_notify *notify)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || irq_is_nmi(desc))
        return -EINVAL;
    if (notify)
        irq_affinity_notify_init(notify, irq);
    unsigned long flags;
    spin_lock_irqsave(&desc->lock, flags);
    irq_affinity_notify *old = desc->affinity_notify;
    desc->affinity_notify = notify;
    spin_unlock_irqrestore(&desc->lock, flags);
    if (old) {
        if (cancel_work_sync(&old->work))
            kref_put(&old->kref, old->release);
        kref_put(&old->kref, old->release);
    }
    return 0;
}
