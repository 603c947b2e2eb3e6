// Spurious-interrupt detection: a line that fires while nobody claims it is
// disabled after a window of almost only unhandled deliveries, and polled
// from then on; optionally the owner of an unclaimed interrupt is searched
// among the other shared lines.
#define MODULE_PARAM_PREFIX "spurious."
#define pr_fmt(fmt) fmt
#include "internals.h"
#include <ovrel/jiffies.h>
#include <ovrel/moduleparam.h>
#include <ovrel/init.h>
#include <ovrel/percpu.h>
#include <asm/barrier.h>

int irqfixup;
// Shared by misrouted_irq and poll_spurious_irqs so that one pass at a time walks the lines; a
// caller that finds it taken gives up.
static atomic_t irq_poll_active;
static int irq_poll_cpu = -1;
// Budget spent on bogus return values only; the report made when a line is switched off bypasses
// it.
static int bad_reports = 100;

#define POLL_SPURIOUS_IRQ_INTERVAL (HZ / 10)
#define SPURIOUS_WINDOW 100000
// Kept in the top bit of threads_handled_last, whose other 31 bits hold the last seen
// threads_handled.
#define SPURIOUS_DEFERRED 0x80000000u

bool noirqdebug;

// Call with desc->lock held: it is dropped while waiting and held again on return. True means the
// line is still enabled and still has an action.
bool irq_wait_for_poll(irq_desc *desc)
{
    // A CPU waiting here for its own poll would spin for ever, as the poll could not go on until
    // the wait ended.
    if (WARN_ONCE((int)smp_processor_id() == irq_poll_cpu, "irq poll in progress on cpu %d for irq %d\n",
                  smp_processor_id(), desc->irq_data.irq))
        return false;
    do {
        // try_one_irq works under this lock, so spinning with it held would keep the poller from
        // finishing. The state is tested again after relocking because a new run may have begun in
        // between.
        spin_unlock(&desc->lock);
        while (irqd_has(desc, IDS_INPROGRESS))
            cpu_relax();
        spin_lock(&desc->lock);
    } while (irqd_has(desc, IDS_INPROGRESS));
    return !irqd_irq_disabled(&desc->irq_data) && desc->action;
}

// Runs the handlers of one other line (under its lock) to see whether the
// interrupt was its.
static bool try_one_irq(irq_desc *desc, bool force)
{
    irqreturn_t ret = IRQ_NONE;
    spin_lock(&desc->lock);
    irqaction *action;
    if (irq_settings_has(desc, IRQ_PER_CPU | IRQ_NESTED | IRQ_POLLED))
        goto out;
    // Only poll_spurious_irqs forces, because the lines it visits were disabled by note_interrupt.
    if (irqd_irq_disabled(&desc->irq_data) && !force)
        goto out;
    action = desc->action;
    if (!action || !(action->flags & REQ_SHARED) || (action->flags & REQ_TIMER))
        goto out;
    if (irqd_has(desc, IDS_INPROGRESS)) {
        desc->internal_state |= IRQS_PENDING;
        goto out;
    }
    // note_interrupt returns at once while this is set, so polled runs do not count towards the
    // spurious window.
    desc->internal_state |= IRQS_POLLING;
    do {
        if (handle_irq_event(desc) == IRQ_HANDLED)
            ret = IRQ_HANDLED;
        action = desc->action;
    } while ((desc->internal_state & IRQS_PENDING) && action);
    desc->internal_state &= ~IRQS_POLLING;
out:
    spin_unlock(&desc->lock);
    return ret == IRQ_HANDLED;
}

static bool misrouted_irq(unsigned int irq)
{
    bool ok = false;
    // The count goes up even for a caller that is turned away, so both ways out must lower it.
    if (atomic_inc_return(&irq_poll_active) != 1)
        goto out;
    irq_poll_cpu = smp_processor_id();
    for (unsigned int i = irq_get_next_irq(1); i < (unsigned int)nr_irqs; i = irq_get_next_irq(i + 1)) {
        if (i == irq)
            continue;
        irq_desc *desc = irq_to_desc(i);
        if (desc && try_one_irq(desc, false))
            ok = true;
    }
out:
    atomic_dec(&irq_poll_active);
    return ok;
}

// Polls the lines spurious detection switched off.
void poll_spurious_irqs(void)
{
    if (atomic_inc_return(&irq_poll_active) != 1)
        goto out;
    irq_poll_cpu = smp_processor_id();
    for (unsigned int i = irq_get_next_irq(1); i < (unsigned int)nr_irqs; i = irq_get_next_irq(i + 1)) {
        irq_desc *desc = irq_to_desc(i);
        if (!desc || !(READ_ONCE(desc->internal_state) & IRQS_SPURIOUS_OFF))
            continue;
        unsigned long flags;
        // try_one_irq takes desc->lock without masking interrupts; with them on, an interrupt on
        // this CPU could spin on a lock the CPU already holds.
        local_irq_save(flags);
        // The result is dropped: a claimed interrupt does not switch the line back on.
        try_one_irq(desc, true);
        local_irq_restore(flags);
    }
out:
    atomic_dec(&irq_poll_active);
}

#ifndef VMOVREL_HOST
#include <ovrel/timer.h>

// A tenth of a second between polls of the lines switched off.
#define POLL_SPURIOUS_IRQ_INTERVAL (HZ / 10)

// Once armed the poll keeps running: lines may be switched off again later.
static void poll_spurious_irq_timer_fn(timer_list *t)
{
    poll_spurious_irqs();
    mod_timer(t, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
}

static timer_list poll_spurious_irq_timer = {
    .bucket_link = {nullptr, nullptr},
    .expires = 0,
    .function = poll_spurious_irq_timer_fn,
    .flags = 0,
};

static void arm_spurious_poll(void) { mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL); }
#else
// The host tests call the poll themselves.
static void arm_spurious_poll(void) {}
#endif

static void __report_bad_irq(irq_desc *desc, irqreturn_t action_ret)
{
    unsigned int irq = desc->irq_data.irq;
    if ((unsigned int)action_ret > (IRQ_HANDLED | IRQ_WAKE_THREAD))
        pr_err("irq event %d: bogus return value %x\n", irq, action_ret);
    else
        pr_err("irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
    dump_stack();
    pr_err("handlers:\n");
    unsigned long flags;
    // The lock keeps the action list stable while it is printed, so note_interrupt, which leads
    // here, must be entered without it.
    spin_lock_irqsave(&desc->lock, flags);
    irqaction *action;
    for_each_action_of_desc(desc, action) {
        printk(KERN_ERR "[<%p>] %ps", (void *)action->handler, (void *)action->handler);
        if (action->thread_fn)
            printk(KERN_CONT " threaded [<%p>] %ps", (void *)action->thread_fn, (void *)action->thread_fn);
        printk(KERN_CONT "\n");
    }
    spin_unlock_irqrestore(&desc->lock, flags);
}

static void report_bad_irq(irq_desc *desc, irqreturn_t action_ret)
{
    if (bad_reports > 0) {
        bad_reports--;
        __report_bad_irq(desc, action_ret);
    }
}

static bool try_misrouted_irq(unsigned int irq, irq_desc *desc, irqreturn_t action_ret)
{
    if (!irqfixup)
        return false;
    if (action_ret == IRQ_NONE)
        return true;
    if (irqfixup < 2)
        return false;
    if (!irq)
        return true;
    // Read once without the lock, so that the null test and the flag test see the same action.
    irqaction *action = READ_ONCE(desc->action);
    return action && (action->flags & REQ_IRQPOLL);
}

void note_interrupt(irq_desc *desc, irqreturn_t action_ret)
{
    unsigned int irq;
    if ((desc->internal_state & IRQS_POLLING) || irq_settings_has(desc, IRQ_POLLED))
        return;
    // The unsigned cast also catches negative results, which become huge values.
    if ((unsigned int)action_ret > (IRQ_HANDLED | IRQ_WAKE_THREAD)) {
        report_bad_irq(desc, action_ret);
        return;
    }
    if (action_ret & IRQ_WAKE_THREAD) {
        if (action_ret == IRQ_WAKE_THREAD) {
            // Nobody claimed it in hard context: the verdict waits for the
            // next interrupt, when the threads' handled count has moved or not.
            if (!(desc->threads_handled_last & SPURIOUS_DEFERRED)) {
                desc->threads_handled_last |= SPURIOUS_DEFERRED;
                return;
            }
            // With threads_handled at 5 and a last value of 0x80000000 the two differ, so the
            // result is handled and 0x80000005 is stored. If the count is still 5 next time, they
            // match and the result is unhandled.
            u32 handled = (u32)atomic_read(&desc->threads_handled) | SPURIOUS_DEFERRED;
            if (handled != desc->threads_handled_last) {
                action_ret = IRQ_HANDLED;
                desc->threads_handled_last = handled;
            } else {
                action_ret = IRQ_NONE;
            }
        } else {
            // A hard handler claimed this one, so the next delivery that only wakes threads starts
            // a new deferral.
            desc->threads_handled_last &= ~SPURIOUS_DEFERRED;
        }
    }
    if (action_ret == IRQ_NONE) {
        // More than a tenth of a second since the last unclaimed interrupt restarts the streak at
        // 1, so rare strays do not add up.
        if (time_after(jiffies, desc->last_unhandled + HZ / 10))
            desc->unhandled = 1;
        else
            desc->unhandled++;
        desc->last_unhandled = jiffies;
    }
    irq = desc->irq_data.irq;
    if (unlikely(try_misrouted_irq(irq, desc, action_ret))) {
        bool fixed = misrouted_irq(irq);
        // Only an unclaimed delivery raised the counter above, so only then does a successful
        // search take 1 off again.
        if (action_ret == IRQ_NONE)
            desc->unhandled -= fixed;
    }
    // Deliveries are counted only while unhandled is nonzero; a line without unclaimed interrupts
    // never fills a window.
    if (likely(!desc->unhandled))
        return;
    desc->count++;
    if (likely(desc->count < SPURIOUS_WINDOW))
        return;
    desc->count = 0;
    // Of 100000 counted deliveries, 99900 unhandled leave the line on and 99901 switch it off.
    if (unlikely(desc->unhandled > SPURIOUS_WINDOW - 100)) {
        __report_bad_irq(desc, action_ret);
        pr_emerg("Disabling IRQ #%d\n", irq);
        // poll_spurious_irqs picks its lines by this flag.
        desc->internal_state |= IRQS_SPURIOUS_OFF;
        desc->depth++;
        irq_disable(desc);
        arm_spurious_poll();
    }
    desc->unhandled = 0;
}

static int __init noirqdebug_setup(char *str)
{
    noirqdebug = true;
    pr_info("IRQ lockup detection disabled\n");
    return 1;
}
__setup("noirqdebug", noirqdebug_setup);
module_param(noirqdebug, bool, 0644);

static int __init irqfixup_setup(char *str)
{
    irqfixup = 1;
    printk(KERN_WARNING "Misrouted IRQ fixup support enabled.\n");
    printk(KERN_WARNING "This may impact system performance.\n");
    return 1;
}
__setup("irqfixup", irqfixup_setup);
module_param(irqfixup, int, 0644);

static int __init irqpoll_setup(char *str)
{
    // Each option just stores its level, so if both are given the one handled last decides.
    irqfixup = 2;
    printk(KERN_WARNING "Misrouted IRQ fixup and polling support enabled\n");
    printk(KERN_WARNING "This may significantly impact system performance\n");
    return 1;
}
__setup("irqpoll", irqpoll_setup);
