// Interrupt autoprobe for drivers that do not know their line: unused
// lines are started, the device is made to interrupt, and the line that
// fired is read back.
#include "internals.h"
#include <ovrel/delay.h>
#include <ovrel/async.h>

static DEFINE_MUTEX(probing_active);

// The trigger type asked of a chip while probing.
#define IRQ_TYPE_PROBE 0x10

unsigned long probe_irq_on(void) __acquires(probing_active)
{
    unsigned long mask = 0;
    async_synchronize_full();
    mutex_lock(&probing_active);
    // lines that have been pending for long fire now and are dropped below
    for (int i = nr_irqs - 1; i > 0; i--) {
        irq_desc *desc = irq_to_desc(i);
        if (!desc)
            continue;
        spin_lock_irq(&desc->lock);
        if (!desc->action && !irq_settings_has(desc, IRQ_NOPROBE)) {
            if (desc->irq_data.chip->irq_set_type)
                desc->irq_data.chip->irq_set_type(&desc->irq_data, IRQ_TYPE_PROBE);
            irq_activate_and_startup(desc, IRQ_NORESEND);
        }
        spin_unlock_irq(&desc->lock);
    }
    msleep(20);
    for (int i = nr_irqs - 1; i > 0; i--) {
        irq_desc *desc = irq_to_desc(i);
        if (!desc)
            continue;
        spin_lock_irq(&desc->lock);
        if (!desc->action && !irq_settings_has(desc, IRQ_NOPROBE)) {
            desc->internal_state |= IRQS_AUTODETECT | IRQS_WAITING;
            if (irq_activate_and_startup(desc, IRQ_NORESEND))
                desc->internal_state |= IRQS_PENDING;
        }
        spin_unlock_irq(&desc->lock);
    }
    msleep(100);
    for (int i = 0; i < nr_irqs; i++) {
        irq_desc *desc = irq_to_desc(i);
        if (!desc)
            continue;
        spin_lock_irq(&desc->lock);
        if (desc->internal_state & IRQS_AUTODETECT) {
            if (!(desc->internal_state & IRQS_WAITING)) {
                desc->internal_state &= ~IRQS_AUTODETECT;
                irq_shutdown_and_deactivate(desc);
            } else if (i < 32) {
                mask |= 1UL << i;
            }
        }
        spin_unlock_irq(&desc->lock);
    }
    return mask;
}

// Ends a probe: every probed line is shut down again.
static unsigned int probe_end(unsigned long *fired_mask, int *first, int *count) __releases(probing_active)
{
    for (int i = 0; i < nr_irqs; i++) {
        irq_desc *desc = irq_to_desc(i);
        if (!desc)
            continue;
        spin_lock_irq(&desc->lock);
        if (desc->internal_state & IRQS_AUTODETECT) {
            if (!(desc->internal_state & IRQS_WAITING)) {
                if (i < 16)
                    *fired_mask |= 1UL << i;
                if (!(*count)++)
                    *first = i;
            }
            desc->internal_state &= ~IRQS_AUTODETECT;
            irq_shutdown_and_deactivate(desc);
        }
        spin_unlock_irq(&desc->lock);
    }
    mutex_unlock(&probing_active);
    return 0;
}

unsigned int probe_irq_mask(unsigned long val) __releases(probing_active)
{
    unsigned long mask = 0;
    int first = 0, count = 0;
    probe_end(&mask, &first, &count);
    return mask & val;
}

int probe_irq_off(unsigned long val) __releases(probing_active)
{
    unsigned long mask = 0;
    int first = 0, count = 0;
    probe_end(&mask, &first, &count);
    return count > 1 ? -first : first;
}
