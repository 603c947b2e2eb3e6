// Replaying an interrupt that arrived while its line could not be handled.
#include "internals.h"

// Asks the chip (or a parent level) to raise the interrupt again. Lines
// that must be handled in interrupt context have no software fallback.
int check_irq_resend(irq_desc *desc, bool inject)
{
    if (irq_settings_has(desc, IRQ_LEVEL)) {
        desc->internal_state &= ~IRQS_PENDING;
        return -EINVAL;
    }
    if (desc->internal_state & IRQS_REPLAY)
        return -EBUSY;
    if (!(desc->internal_state & IRQS_PENDING) && !inject)
        return 0;
    desc->internal_state &= ~IRQS_PENDING;
    irq_data *d = &desc->irq_data;
    int ret = 0;
    if (d->chip->irq_retrigger)
        ret = d->chip->irq_retrigger(d);
    if (!ret)
        ret = irq_chip_retrigger_hierarchy(d);
    if (!ret)
        return -EINVAL;
    desc->internal_state |= IRQS_REPLAY;
    return 0;
}
