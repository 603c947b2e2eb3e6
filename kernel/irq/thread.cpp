// Threaded interrupt handlers: the step a handler thread runs per wake-up,
// the oneshot completion that unmasks the line, forced threading and the
// wake-up of a thread by cookie.
// FIXME: the threads themselves ("irq/%d-%s" at FIFO priority 50) are
// created, woken and stopped by the scheduler; until it exists a request
// with a thread function installs its action, its wake-ups are recorded,
// and irq_thread_step is what the thread's loop will call.
#define pr_fmt(fmt) fmt
#include "internals.h"
#include <ovrel/bitops.h>
#include <ovrel/slab.h>
#include <ovrel/init.h>
#include <asm/barrier.h>

bool force_irqthreads;

static int __init setup_forced_irqthreads(char *arg)
{
    force_irqthreads = true;
    return 0;
}
early_param("threadirqs", setup_forced_irqthreads);

static irqreturn_t irq_forced_secondary_handler(int irq, void *dev_id)
{
    WARN(1, "Secondary action handler called for irq %d\n", irq);
    return IRQ_NONE;
}

void irq_finalize_oneshot(irq_desc *desc, irqaction *action)
{
    if (!(desc->internal_state & IRQS_ONESHOT) || action->handler == irq_forced_secondary_handler)
        return;
again:
    chip_bus_lock(desc);
    spin_lock_irq(&desc->lock);
    // a hard handler still runs elsewhere: its wake-up may be on the way
    if (unlikely(irqd_has(desc, IDS_INPROGRESS))) {
        spin_unlock_irq(&desc->lock);
        chip_bus_sync_unlock(desc);
        cpu_relax();
        goto again;
    }
    // woken again meanwhile: the line stays masked for the next run
    if (!test_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
        desc->threads_oneshot &= ~action->thread_mask;
        if (!desc->threads_oneshot && !irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data))
            unmask_threaded_irq(desc);
    }
    spin_unlock_irq(&desc->lock);
    chip_bus_sync_unlock(desc);
}

static irqreturn_t irq_thread_fn(irq_desc *desc, irqaction *action)
{
    irqreturn_t ret = action->thread_fn(action->irq, action->dev_id);
    if (ret == IRQ_HANDLED)
        atomic_inc(&desc->threads_handled);
    irq_finalize_oneshot(desc, action);
    return ret;
}

static irqreturn_t irq_forced_thread_fn(irq_desc *desc, irqaction *action)
{
    local_bh_disable();
    local_irq_disable();
    irqreturn_t ret = irq_thread_fn(desc, action);
    local_irq_enable();
    local_bh_enable();
    return ret;
}

static void wake_threads_waitq(irq_desc *desc)
{
    if (atomic_dec_and_test(&desc->threads_active))
        wake_up(&desc->wait_for_threads);
}

// One run of a handler thread after its wake-up was taken (RUNTHREAD cleared).
void irq_thread_step(irq_desc *desc, irqaction *action)
{
    irqreturn_t ret = (force_irqthreads && test_bit(IRQTF_FORCED_THREAD, &action->thread_flags))
                          ? irq_forced_thread_fn(desc, action)
                          : irq_thread_fn(desc, action);
    if (ret == IRQ_WAKE_THREAD) {
        if (WARN_ON_ONCE(!action->secondary)) {
        } else {
            spin_lock_irq(&desc->lock);
            __irq_wake_thread(desc, action->secondary);
            spin_unlock_irq(&desc->lock);
        }
    }
    wake_threads_waitq(desc);
}

// What a stopped (or dead) thread leaves behind: its pending wake-up is
// dropped and the line is not left masked.
void irq_thread_dtor(irq_desc *desc, irqaction *action)
{
    if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags))
        wake_threads_waitq(desc);
    irq_finalize_oneshot(desc, action);
}

int irq_setup_forced_threading(irqaction *action)
{
    if (!force_irqthreads)
        return 0;
    if (action->flags & (REQ_NO_THREAD | REQ_PERCPU | REQ_ONESHOT))
        return 0;
    if (action->handler == irq_default_primary_handler)
        return 0;
    action->flags |= REQ_ONESHOT;
    if (action->handler && action->thread_fn) {
        irqaction *s = (irqaction *)kzalloc(sizeof(*s), GFP_KERNEL);
        if (!s)
            return -ENOMEM;
        s->handler = irq_forced_secondary_handler;
        s->thread_fn = action->thread_fn;
        s->dev_id = action->dev_id;
        s->irq = action->irq;
        s->name = action->name;
        action->secondary = s;
    }
    set_bit(IRQTF_FORCED_THREAD, &action->thread_flags);
    action->thread_fn = action->handler;
    action->handler = irq_default_primary_handler;
    return 0;
}

void irq_wake_thread(unsigned int irq, void *dev_id)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
        return;
    unsigned long flags;
    spin_lock_irqsave(&desc->lock, flags);
    for (irqaction *action = desc->action; action; action = action->next) {
        if (action->dev_id == dev_id) {
            if (action->thread_fn)
                __irq_wake_thread(desc, action);
            break;
        }
    }
    spin_unlock_irqrestore(&desc->lock, flags);
}
