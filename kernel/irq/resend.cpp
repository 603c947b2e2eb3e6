// Replaying an interrupt that arrived while its line could not be handled,
// and injecting one on request.
#include "internals.h"
#include <ovrel/bitmap.h>
#include <ovrel/bitops.h>

static DECLARE_BITMAP(irqs_resend, IRQ_BITMAP_BITS);

static void resend_irqs(tasklet_struct *unused)
{
    while (!bitmap_empty(irqs_resend, nr_irqs)) {
        unsigned int irq = find_first_bit(irqs_resend, nr_irqs);
        clear_bit(irq, irqs_resend);
        irq_desc *desc = irq_to_desc(irq);
        if (!desc)
            continue;
        local_irq_disable();
        desc->handle_irq(desc);
        local_irq_enable();
    }
}

static tasklet_struct resend_tasklet = {.use_callback = true, .callback = resend_irqs};

static int irq_sw_resend(irq_desc *desc)
{
    unsigned int irq = desc->irq_data.irq;
    // lines handled only in hard-interrupt context cannot be replayed from
    // the tasklet
    if (irqd_has(desc, IDS_ENFORCE_IRQCTX))
        return -EINVAL;
    if (irq_settings_has(desc, IRQ_NESTED)) {
        if (!desc->parent_irq)
            return -EINVAL;
        irq = desc->parent_irq;
    }
    set_bit(irq, irqs_resend);
    tasklet_schedule(&resend_tasklet);
    return 0;
}

static int try_retrigger(irq_desc *desc)
{
    if (desc->irq_data.chip->irq_retrigger)
        return desc->irq_data.chip->irq_retrigger(&desc->irq_data);
    return irq_chip_retrigger_hierarchy(&desc->irq_data);
}

int check_irq_resend(irq_desc *desc, bool inject)
{
    // the hardware keeps a level asserted: nothing to replay
    if (irq_settings_has(desc, IRQ_LEVEL)) {
        desc->internal_state &= ~IRQS_PENDING;
        return -EINVAL;
    }
    if (desc->internal_state & IRQS_REPLAY)
        return -EBUSY;
    if (!(desc->internal_state & IRQS_PENDING) && !inject)
        return 0;
    desc->internal_state &= ~IRQS_PENDING;
    int err = 0;
    if (!try_retrigger(desc))
        err = irq_sw_resend(desc);
    if (!err)
        desc->internal_state |= IRQS_REPLAY;
    return err;
}

int irq_inject_interrupt(unsigned int irq)
{
    if (!irq_set_irqchip_state(irq, IRQCHIP_STATE_PENDING, true))
        return 0;
    unsigned long flags;
    irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
    if (!desc)
        return -EINVAL;
    int err;
    if (irq_is_nmi(desc) || !irqd_is_activated(&desc->irq_data))
        err = -EINVAL;
    else
        err = check_irq_resend(desc, true);
    irq_put_desc_busunlock(desc, flags);
    return err;
}
