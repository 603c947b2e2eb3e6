// System suspend and resume of device interrupts; wake-up interrupts stay
// armed and abort the suspend when they fire.
#include "internals.h"

void irq_pm_install_action(irq_desc *desc, irqaction *action)
{
    desc->nr_actions++;
    if (action->flags & REQ_FORCE_RESUME)
        desc->force_resume_depth++;
    WARN_ON_ONCE(desc->force_resume_depth && desc->force_resume_depth != desc->nr_actions);
    if (action->flags & REQ_NO_SUSPEND)
        desc->no_suspend_depth++;
    else if (action->flags & REQ_COND_SUSPEND)
        desc->cond_suspend_depth++;
    WARN_ON_ONCE(desc->no_suspend_depth && (desc->no_suspend_depth + desc->cond_suspend_depth) != desc->nr_actions);
}

void irq_pm_remove_action(irq_desc *desc, irqaction *action)
{
    desc->nr_actions--;
    if (action->flags & REQ_FORCE_RESUME)
        desc->force_resume_depth--;
    if (action->flags & REQ_NO_SUSPEND)
        desc->no_suspend_depth--;
    else if (action->flags & REQ_COND_SUSPEND)
        desc->cond_suspend_depth--;
}

// FIXME: the power-management core's wake-up report comes with system
// suspend; the interrupt is remembered here until then.
unsigned int pm_wakeup_irq;
static void pm_system_irq_wakeup(unsigned int irq)
{
    if (!pm_wakeup_irq)
        pm_wakeup_irq = irq;
}

bool irq_pm_check_wakeup(irq_desc *desc)
{
    if (!irqd_has(desc, IDS_WAKEUP_ARMED))
        return false;
    desc_clear(desc, IDS_WAKEUP_ARMED);
    desc->internal_state |= IRQS_SUSPENDED | IRQS_PENDING;
    desc->depth++;
    irq_disable(desc);
    pm_system_irq_wakeup(desc->irq_data.irq);
    return true;
}

static bool suspend_device_irq(irq_desc *desc)
{
    irq_data *d = &desc->irq_data;
    if (!desc->action || desc->action == &chained_action || desc->no_suspend_depth)
        return false;
    if (irqd_has(desc, IDS_WAKEUP)) {
        desc_set(desc, IDS_WAKEUP_ARMED);
        if ((d->chip->flags & CHIPF_ENABLE_WAKEUP_ON_SUSPEND) && irqd_irq_disabled(d)) {
            desc_set(desc, IDS_ENABLED_ON_SUSPEND);
            __enable_irq(desc);
        }
        return true;
    }
    desc->internal_state |= IRQS_SUSPENDED;
    __disable_irq(desc);
    if (d->chip->flags & CHIPF_MASK_ON_SUSPEND)
        mask_irq(desc);
    return true;
}

void suspend_device_irqs(void)
{
    for (unsigned int irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs; irq = irq_get_next_irq(irq + 1)) {
        irq_desc *desc = irq_to_desc(irq);
        if (!desc || irq_settings_has(desc, IRQ_NESTED))
            continue;
        unsigned long flags;
        spin_lock_irqsave(&desc->lock, flags);
        bool sync = suspend_device_irq(desc);
        spin_unlock_irqrestore(&desc->lock, flags);
        if (sync)
            synchronize_irq(irq);
    }
}

static void resume_irq(irq_desc *desc)
{
    desc_clear(desc, IDS_WAKEUP_ARMED);
    if (irqd_has(desc, IDS_ENABLED_ON_SUSPEND)) {
        __disable_irq(desc);
        desc_clear(desc, IDS_ENABLED_ON_SUSPEND);
    }
    if (desc->internal_state & IRQS_SUSPENDED)
        goto resume;
    if (!desc->force_resume_depth)
        return;
    // force the line on: balance the enable below
    desc->depth++;
    desc_set(desc, IDS_DISABLED | IDS_MASKED);
resume:
    desc->internal_state &= ~IRQS_SUSPENDED;
    __enable_irq(desc);
}

static void resume_irqs(bool want_early)
{
    for (unsigned int irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs; irq = irq_get_next_irq(irq + 1)) {
        irq_desc *desc = irq_to_desc(irq);
        if (!desc || irq_settings_has(desc, IRQ_NESTED))
            continue;
        bool is_early = desc->action && (desc->action->flags & REQ_EARLY_RESUME);
        if (!is_early && want_early)
            continue;
        unsigned long flags;
        spin_lock_irqsave(&desc->lock, flags);
        resume_irq(desc);
        spin_unlock_irqrestore(&desc->lock, flags);
    }
}

void irq_pm_syscore_resume(void) { resume_irqs(true); }
void resume_device_irqs(void) { resume_irqs(false); }

void rearm_wake_irq(unsigned int irq)
{
    unsigned long flags;
    irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return;
    if ((desc->internal_state & IRQS_SUSPENDED) && irqd_has(desc, IDS_WAKEUP)) {
        desc->internal_state &= ~IRQS_SUSPENDED;
        desc_set(desc, IDS_WAKEUP_ARMED);
        __enable_irq(desc);
    }
    irq_put_desc_busunlock(desc, flags);
}
