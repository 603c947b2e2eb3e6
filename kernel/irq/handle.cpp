// Delivery of one interrupt to its handlers: the action walk, waking of
// handler threads, and the handler of lines nobody set up.
#define pr_fmt(fmt) fmt
#include "internals.h"
#include <ovrel/ratelimit.h>
#include <ovrel/jiffies.h>
#include <ovrel/random.h>
#include <ovrel/bitops.h>
#include <ovrel/sched.h>

// Runs the handlers registered on a descriptor and merges their results. handle_irq_event is
// entered with desc->lock held, drops it around the action walk and takes it again before
// returning; the walk itself runs with interrupts disabled. A handler answering IRQ_WAKE_THREAD
// gets its thread marked and woken through __irq_wake_thread, and the merged result goes to
// note_interrupt unless the line opted out. Lines that reach handle_bad_irq run no handler: they
// are counted, and printed at a limited rate.
irqreturn_t no_action(int irq, void *dev_id) { return IRQ_NONE; }
irqreturn_t irq_default_primary_handler(int irq, void *dev_id) { return IRQ_WAKE_THREAD; }

static void warn_no_thread(unsigned int irq, irqaction *action)
{
    if (test_and_set_bit(IRQTF_WARNED, &action->thread_flags))
        return;
    pr_warn("IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.", irq, action->name);
}

// An exiting thread is not woken again: the primary handler has quietened
// the device, so the interrupt still counts as handled.
void __irq_wake_thread(irq_desc *desc, irqaction *action)
{
    if (action->thread && (action->thread->flags & PF_EXITING))
        return;
    // A flag already set means a run is still owed to the thread; going on would raise
    // threads_active twice for one run.
    if (test_and_set_bit(IRQTF_RUNTHREAD, &action->thread_flags))
        return;
    // The mask bit and the count are updated before the wake-up, so the thread finds both in place
    // when it runs.
    desc->threads_oneshot |= action->thread_mask;
    atomic_inc(&desc->threads_active);
    if (action->thread)
        wake_up_process(action->thread);
}

irqreturn_t __handle_irq_event_percpu(irq_desc *desc)
{
    irqreturn_t retval = IRQ_NONE;
    unsigned int irq = desc->irq_data.irq;
    irqaction *action;
    for_each_action_of_desc(desc, action) {
        irqreturn_t res = action->handler(irq, action->dev_id);
        // Later handlers in the walk rely on interrupts being off, so one that enabled them is
        // reported and the state put back.
        if (WARN_ONCE(!irqs_disabled(), "irq %u handler %pS enabled interrupts\n", irq, (void *)action->handler))
            local_irq_disable();
        if (res == IRQ_WAKE_THREAD) {
            if (unlikely(!action->thread_fn))
                warn_no_thread(irq, action);
            else
                __irq_wake_thread(desc, action);
        }
        // ORing lets one handler's IRQ_HANDLED survive an IRQ_NONE from another on a shared line.
        retval = (irqreturn_t)(retval | res);
    }
    return retval;
}

irqreturn_t handle_irq_event_percpu(irq_desc *desc)
{
    irqreturn_t retval = __handle_irq_event_percpu(desc);
    unsigned int irq = desc->irq_data.irq;
    add_interrupt_randomness((int)irq);
    if (!irq_settings_has(desc, IRQ_NODEBUG))
        note_interrupt(desc, retval);
    return retval;
}

irqreturn_t handle_irq_event(irq_desc *desc)
{
    // Cleared before the handlers run, so a pending mark set while the lock is dropped is still
    // there afterwards. The in-progress flag shows others meanwhile that handlers are running.
    desc->internal_state &= ~IRQS_PENDING;
    desc_set(desc, IDS_INPROGRESS);
    spin_unlock(&desc->lock);
    irqreturn_t ret = handle_irq_event_percpu(desc);
    spin_lock(&desc->lock);
    desc_clear(desc, IDS_INPROGRESS);
    return ret;
}

void print_irq_desc(unsigned int irq, irq_desc *desc)
{
    static rate_limit_state ratelimit = RATELIMIT_STATE_INIT(ratelimit, 1250, 5);
    if (!__ratelimit(&ratelimit))
        return;
    printk(KERN_WARNING "irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, desc, desc->depth,
           desc->count, desc->unhandled);
    printk(KERN_WARNING "->handle_irq():  %p, %pS\n", (void *)desc->handle_irq, (void *)desc->handle_irq);
    printk(KERN_WARNING "->irq_data.chip(): %p, %pS\n", desc->irq_data.chip, desc->irq_data.chip);
    printk(KERN_WARNING "->action(): %p\n", desc->action);
    if (desc->action)
        printk(KERN_WARNING "->action->handler(): %p, %pS\n", (void *)desc->action->handler,
               (void *)desc->action->handler);
    // internal picks the word a bit is tested in: internal_state when true, settings when false.
    static const struct {
        bool internal;
        u32 bit;
        const char *name;
    } bits[] = {
        {false, IRQ_LEVEL, "IRQ_LEVEL"},         {false, IRQ_PER_CPU, "IRQ_PER_CPU"},
        {false, IRQ_NOPROBE, "IRQ_NOPROBE"},     {false, IRQ_NOREQUEST, "IRQ_NOREQUEST"},
        {false, IRQ_NOTHREAD, "IRQ_NOTHREAD"},   {false, IRQ_NOAUTOEN, "IRQ_NOAUTOEN"},
        {true, IRQS_AUTODETECT, "IRQS_AUTODETECT"}, {true, IRQS_REPLAY, "IRQS_REPLAY"},
        {true, IRQS_WAITING, "IRQS_WAITING"},    {true, IRQS_PENDING, "IRQS_PENDING"},
    };
    for (const auto &b : bits)
        if ((b.internal ? desc->internal_state : desc->settings) & b.bit)
            printk(KERN_WARNING "%14s set\n", b.name);
}

void handle_bad_irq(irq_desc *desc)
{
    unsigned int irq = desc->irq_data.irq;
    print_irq_desc(irq, desc);
    kstat_incr_irqs_this_cpu(desc);
    atomic_inc(&irq_err_count);
}
