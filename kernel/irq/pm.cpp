// Suspend bookkeeping of installed actions.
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

// FIXME: system suspend comes with power management; no line is armed as a
// wake-up source before that.
bool irq_pm_check_wakeup(irq_desc *desc) { return false; }
