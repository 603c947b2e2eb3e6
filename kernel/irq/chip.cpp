// Chip configuration: attaching chip, flow handler and data to a line; the
// start, stop, enable, disable, mask and unmask logic every path uses; the
// flow handlers; and the helpers that pass an operation to the parent level
// of a stacked interrupt.
#define pr_fmt(fmt) fmt
#include "internals.h"
#include <ovrel/percpu.h>

// --- placeholder chips ---------------------------------------------------------

static unsigned int noop_ret(irq_data *data) { return 0; }
static void noop(irq_data *data) {}
// Reaching this means an interrupt arrived on a line that still has the placeholder chip, so the
// descriptor is printed and the error counter raised.
static void ack_bad(irq_data *data)
{
    irq_desc *desc = irq_data_to_desc(data);
    print_irq_desc(data->irq, desc);
    atomic_inc(&irq_err_count);
}

// irq_set_chip installs this in place of a null chip, so callbacks and flags can be read without a
// null test. It has no irq_mask or irq_unmask, and mask_irq and unmask_irq therefore leave the
// masked state as it was.
irq_chip no_irq_chip = {
    .name = "none",
    .irq_startup = noop_ret,
    .irq_shutdown = noop,
    .irq_enable = noop,
    .irq_disable = noop,
    .irq_ack = ack_bad,
    .flags = CHIPF_SKIP_SET_WAKE,
};

// For lines with no hardware to program: acknowledging is silent, and because mask and unmask
// exist, IDS_MASKED still follows the calls.
irq_chip dummy_irq_chip = {
    .name = "dummy",
    .irq_startup = noop_ret,
    .irq_shutdown = noop,
    .irq_enable = noop,
    .irq_disable = noop,
    .irq_ack = noop,
    .irq_mask = noop,
    .irq_unmask = noop,
    .flags = CHIPF_SKIP_SET_WAKE,
};

static irqreturn_t bad_chained_irq(int irq, void *dev_id)
{
    WARN_ONCE(1, "Chained irq %d should not call an action\n", irq);
    return IRQ_NONE;
}

// Gives a chained line a non-null action, so that no_work and the autoprobe loops treat it as in
// use. Its handler only warns, since the chained flow handler does the work itself.
irqaction chained_action = {.handler = bad_chained_irq};

// --- setters -----------------------------------------------------------------------

int irq_set_chip(unsigned int irq, const irq_chip *chip)
{
    unsigned long flags;
    irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc)
        return -EINVAL;
    desc->irq_data.chip = (irq_chip *)(chip ?: &no_irq_chip);
    irq_put_desc_unlock(desc, flags);
    return 0;
}

int irq_set_irq_type(unsigned int irq, unsigned int type)
{
    unsigned long flags;
    // Takes the bus lock as well as the descriptor lock, because changing the trigger calls into
    // the chip.
    irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return -EINVAL;
    int ret = __irq_set_trigger(desc, type);
    irq_put_desc_busunlock(desc, flags);
    return ret;
}

int irq_set_handler_data(unsigned int irq, void *data)
{
    unsigned long flags;
    irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc)
        return -EINVAL;
    desc->irq_common_data.handler_data = data;
    irq_put_desc_unlock(desc, flags);
    return 0;
}

int irq_set_chip_data(unsigned int irq, void *data)
{
    unsigned long flags;
    irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc)
        return -EINVAL;
    desc->irq_data.chip_data = data;
    irq_put_desc_unlock(desc, flags);
    return 0;
}

irq_data *irq_get_irq_data(unsigned int irq)
{
    irq_desc *desc = irq_to_desc(irq);
    return desc ? &desc->irq_data : nullptr;
}

void *irq_get_chip_data(unsigned int irq)
{
    irq_data *d = irq_get_irq_data(irq);
    return d ? d->chip_data : nullptr;
}

irq_chip *irq_get_chip(unsigned int irq)
{
    irq_data *d = irq_get_irq_data(irq);
    return d ? d->chip : nullptr;
}

void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set)
{
    unsigned long flags;
    irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc)
        return;
    // A depth of 0 means the line is already enabled, too late to ask that it not be enabled
    // automatically.
    WARN_ON_ONCE(!desc->depth && (set & IRQ_NOAUTOEN));
    // Clearing comes before setting, so a bit named in both arguments ends up set. Bits outside
    // IRQF_MODIFY_MASK are ignored in either one.
    desc->settings = (desc->settings & ~(clr & IRQF_MODIFY_MASK)) | (set & IRQF_MODIFY_MASK);
    // The state bits below are wiped and rebuilt from the settings. The old trigger is saved first
    // and put back when the settings name none, so a caller changing only IRQ_NOBALANCE, say, does
    // not lose it.
    u32 trigger = desc->irq_common_data.state & IDS_TRIGGER_MASK;
    desc_clear(desc, IDS_TRIGGER_MASK | IDS_NO_BALANCING | IDS_PER_CPU | IDS_LEVEL | IDS_MOVE_IN_PROCESS);
    if (desc->settings & IRQ_NOBALANCE)
        desc_set(desc, IDS_NO_BALANCING);
    if (desc->settings & IRQ_PER_CPU)
        desc_set(desc, IDS_PER_CPU);
    if (desc->settings & IRQ_MOVE_IN_PROCESS)
        desc_set(desc, IDS_MOVE_IN_PROCESS);
    if (desc->settings & IRQ_LEVEL)
        desc_set(desc, IDS_LEVEL);
    u32 tmp = desc->settings & IDS_TRIGGER_MASK;
    desc_set(desc, tmp ? tmp : trigger);
    irq_put_desc_unlock(desc, flags);
}

// --- start, stop, enable, disable ---------------------------------------------------

int irq_activate(irq_desc *desc)
{
    // Managed lines are activated in irq_startup instead, after it has checked that one of their
    // CPUs is online.
    if (!irqd_has(desc, IDS_MANAGED))
        return irq_domain_activate_irq(&desc->irq_data, false);
    return 0;
}

static void irq_state_set_disabled(irq_desc *desc) { desc_set(desc, IDS_DISABLED); }

static int __irq_startup(irq_desc *desc)
{
    irq_data *d = &desc->irq_data;
    int ret = 0;
    WARN_ON_ONCE(!irqd_is_activated(d));
    if (d->chip->irq_startup) {
        // The chip's own startup is taken to enable and unmask the line, so both flags are cleared
        // here. The other branch leaves the flags to irq_enable.
        ret = d->chip->irq_startup(d);
        desc_clear(desc, IDS_DISABLED | IDS_MASKED);
    } else {
        irq_enable(desc);
    }
    desc_set(desc, IDS_STARTED);
    return ret;
}

// Brings a line up by one of three routes: a started line is only enabled, a managed one is
// activated and started if one of its CPUs is online, and any other must have been activated by
// the caller. The return value comes from the chip's irq_startup; probe_irq_on takes a non-zero
// one as an interrupt already pending.
int irq_startup(irq_desc *desc, bool resend, bool force)
{
    irq_data *d = &desc->irq_data;
    int ret = 0;
    desc->depth = 0;
    if (irqd_is_started(d)) {
        irq_enable(desc);
    } else if (irqd_has(desc, IDS_MANAGED)) {
        desc_clear(desc, IDS_MANAGED_SHUTDOWN);
        // With none of its CPUs online a managed line stays shut down, marked by
        // IDS_MANAGED_SHUTDOWN, and 0 is returned because this is not an error.
        if (!cpumask_intersects(&desc->irq_common_data.affinity, cpu_online_mask)) {
            WARN_ON_ONCE(force);
            desc_set(desc, IDS_MANAGED_SHUTDOWN);
            return 0;
        }
        if (WARN_ON(irq_domain_activate_irq(d, false))) {
            desc_set(desc, IDS_MANAGED_SHUTDOWN);
            return 0;
        }
        // The target is programmed before the start, so the first interrupt already goes to the
        // line's own CPUs.
        irq_do_set_affinity(d, &desc->irq_common_data.affinity, false);
        ret = __irq_startup(desc);
    } else {
        // The chip flag picks the order: with it the target is set before the line starts, without
        // it straight afterwards.
        if (d->chip->flags & CHIPF_AFFINITY_PRE_STARTUP)
            irq_setup_affinity(desc);
        ret = __irq_startup(desc);
        if (!(d->chip->flags & CHIPF_AFFINITY_PRE_STARTUP))
            irq_setup_affinity(desc);
    }
    if (resend)
        check_irq_resend(desc, false);
    return ret;
}

int irq_activate_and_startup(irq_desc *desc, bool resend)
{
    if (WARN_ON(irq_activate(desc)))
        return 0;
    return irq_startup(desc, resend, IRQ_START_FORCE);
}

void irq_shutdown(irq_desc *desc)
{
    if (!irqd_is_started(&desc->irq_data))
        return;
    // Leaves the line counted as disabled once. A line that is not started returned above with its
    // depth unchanged.
    desc->depth = 1;
    if (desc->irq_data.chip->irq_shutdown) {
        desc->irq_data.chip->irq_shutdown(&desc->irq_data);
        desc_set(desc, IDS_DISABLED | IDS_MASKED);
    } else {
        // disable with masking
        if (irqd_irq_disabled(&desc->irq_data)) {
            mask_irq(desc);
        } else {
            irq_state_set_disabled(desc);
            if (desc->irq_data.chip->irq_disable) {
                desc->irq_data.chip->irq_disable(&desc->irq_data);
                desc_set(desc, IDS_MASKED);
            } else {
                mask_irq(desc);
            }
        }
    }
    desc_clear(desc, IDS_STARTED);
}

void irq_shutdown_and_deactivate(irq_desc *desc)
{
    irq_shutdown(desc);
    // Deactivation follows the shutdown so the line is quiet first. It also runs when irq_shutdown
    // returned early, which covers a line that was activated but not started.
    irq_domain_deactivate_irq(&desc->irq_data);
}

void irq_enable(irq_desc *desc)
{
    // An enabled line can still be masked, for instance by a flow handler, so only the mask is
    // lifted.
    if (!irqd_irq_disabled(&desc->irq_data)) {
        unmask_irq(desc);
        return;
    }
    desc_clear(desc, IDS_DISABLED);
    if (desc->irq_data.chip->irq_enable) {
        desc->irq_data.chip->irq_enable(&desc->irq_data);
        // The chip's irq_enable is taken to unmask as well, so the flag is cleared without calling
        // irq_unmask.
        desc_clear(desc, IDS_MASKED);
    } else {
        unmask_irq(desc);
    }
}

// The lazy rule: a line is masked at once only when asked (IRQ_UNLAZY) or
// when the chip has its own disable; otherwise it stays unmasked until it
// fires, when the flow handler masks it and marks it pending.
static void __irq_disable(irq_desc *desc, bool mask)
{
    if (irqd_irq_disabled(&desc->irq_data)) {
        // A second disable can still ask for the mask that a lazy first one left out.
        if (mask)
            mask_irq(desc);
        return;
    }
    irq_state_set_disabled(desc);
    if (desc->irq_data.chip->irq_disable) {
        desc->irq_data.chip->irq_disable(&desc->irq_data);
        desc_set(desc, IDS_MASKED);
    } else if (mask) {
        mask_irq(desc);
    }
}

void irq_disable(irq_desc *desc) { __irq_disable(desc, irq_settings_has(desc, IRQ_UNLAZY)); }

// Leaves depth and the shared state flags alone, because each CPU turns the line on for itself;
// percpu_enabled records which have. The chip call carries no CPU number, so cpu should be the
// running one. Without irq_enable the chip must provide irq_unmask, which is called untested.
void irq_percpu_enable(irq_desc *desc, unsigned int cpu)
{
    if (desc->irq_data.chip->irq_enable)
        desc->irq_data.chip->irq_enable(&desc->irq_data);
    else
        desc->irq_data.chip->irq_unmask(&desc->irq_data);
    cpumask_set_cpu(cpu, desc->percpu_enabled);
}

// The mirror of irq_percpu_enable, with irq_mask as the required fallback.
void irq_percpu_disable(irq_desc *desc, unsigned int cpu)
{
    if (desc->irq_data.chip->irq_disable)
        desc->irq_data.chip->irq_disable(&desc->irq_data);
    else
        desc->irq_data.chip->irq_mask(&desc->irq_data);
    cpumask_clear_cpu(cpu, desc->percpu_enabled);
}

// The flag saves repeated chip accesses, and it is set only when the chip has a mask callback to
// call.
void mask_irq(irq_desc *desc)
{
    if (irqd_irq_masked(&desc->irq_data))
        return;
    if (desc->irq_data.chip->irq_mask) {
        desc->irq_data.chip->irq_mask(&desc->irq_data);
        desc_set(desc, IDS_MASKED);
    }
}

void unmask_irq(irq_desc *desc)
{
    if (!irqd_irq_masked(&desc->irq_data))
        return;
    if (desc->irq_data.chip->irq_unmask) {
        desc->irq_data.chip->irq_unmask(&desc->irq_data);
        desc_clear(desc, IDS_MASKED);
    }
}

void unmask_threaded_irq(irq_desc *desc)
{
    irq_chip *chip = desc->irq_data.chip;
    // For these chips cond_unmask_eoi_irq held the end of interrupt back while a oneshot thread
    // ran; it is sent here, before the unmask.
    if (chip->flags & CHIPF_EOI_THREADED)
        chip->irq_eoi(&desc->irq_data);
    unmask_irq(desc);
}

// --- flow handlers -----------------------------------------------------------------

static bool irq_may_run(irq_desc *desc)
{
    // A line already being handled, or armed as a wakeup source, needs a closer look. A wakeup
    // taken by irq_pm_check_wakeup is not handled now; otherwise irq_wait_for_poll decides whether
    // the handler may go on.
    if (!irqd_has(desc, IDS_INPROGRESS | IDS_WAKEUP_ARMED))
        return true;
    if (irq_pm_check_wakeup(desc))
        return false;
    return irq_wait_for_poll(desc);
}

static void mask_ack_irq(irq_desc *desc)
{
    irq_chip *chip = desc->irq_data.chip;
    if (chip->irq_mask_ack) {
        chip->irq_mask_ack(&desc->irq_data);
        desc_set(desc, IDS_MASKED);
    } else {
        // Masking comes first so that a line still asserted cannot raise a new interrupt right
        // after the acknowledge.
        mask_irq(desc);
        if (chip->irq_ack)
            chip->irq_ack(&desc->irq_data);
    }
}

static void cond_unmask_irq(irq_desc *desc)
{
    // The line stays masked if it was disabled while the handlers ran, or while threads_oneshot
    // shows oneshot threads still at work.
    if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data) && !desc->threads_oneshot)
        unmask_irq(desc);
}

// Clearing IRQS_WAITING is also how autoprobe learns that a line has fired: its later scans look
// for lines with IRQS_AUTODETECT set and IRQS_WAITING gone.
static inline void clear_replay(irq_desc *desc) { desc->internal_state &= ~(IRQS_REPLAY | IRQS_WAITING); }
static inline bool no_work(irq_desc *desc) { return !desc->action || irqd_irq_disabled(&desc->irq_data); }

void handle_simple_irq(irq_desc *desc)
{
    spin_lock(&desc->lock);
    if (!irq_may_run(desc))
        goto out;
    clear_replay(desc);
    if (no_work(desc)) {
        // Nobody can take the interrupt now, so it is remembered for a later resend.
        desc->internal_state |= IRQS_PENDING;
        goto out;
    }
    kstat_incr_irqs_this_cpu(desc);
    handle_irq_event(desc);
out:
    spin_unlock(&desc->lock);
}

void handle_untracked_irq(irq_desc *desc)
{
    spin_lock(&desc->lock);
    if (!irq_may_run(desc))
        goto out;
    clear_replay(desc);
    if (no_work(desc)) {
        desc->internal_state |= IRQS_PENDING;
        goto out;
    }
    desc->internal_state &= ~IRQS_PENDING;
    // The lock is dropped while the actions run, and IDS_INPROGRESS makes irq_may_run on another
    // CPU notice it. No per-line statistics are counted on this path.
    desc_set(desc, IDS_INPROGRESS);
    spin_unlock(&desc->lock);
    __handle_irq_event_percpu(desc);
    spin_lock(&desc->lock);
    desc_clear(desc, IDS_INPROGRESS);
out:
    spin_unlock(&desc->lock);
}

void handle_level_irq(irq_desc *desc)
{
    spin_lock(&desc->lock);
    // A level line stays asserted until its device has been served, so it is masked before
    // anything else; otherwise it would fire again at once. On the early exits it stays masked.
    mask_ack_irq(desc);
    if (!irq_may_run(desc))
        goto out;
    clear_replay(desc);
    if (no_work(desc)) {
        desc->internal_state |= IRQS_PENDING;
        goto out;
    }
    kstat_incr_irqs_this_cpu(desc);
    handle_irq_event(desc);
    cond_unmask_irq(desc);
out:
    spin_unlock(&desc->lock);
}

static void cond_unmask_eoi_irq(irq_desc *desc, irq_chip *chip)
{
    // Only a oneshot line is masked on behalf of its thread, so any other just gets its end of
    // interrupt and keeps its mask state.
    if (!(desc->internal_state & IRQS_ONESHOT)) {
        chip->irq_eoi(&desc->irq_data);
        return;
    }
    if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data) && !desc->threads_oneshot) {
        chip->irq_eoi(&desc->irq_data);
        unmask_irq(desc);
    } else if (!(chip->flags & CHIPF_EOI_THREADED)) {
        chip->irq_eoi(&desc->irq_data);
    }
}

static void fasteoi_common(irq_desc *desc, bool ack)
{
    irq_chip *chip = desc->irq_data.chip;
    spin_lock(&desc->lock);
    if (!irq_may_run(desc))
        goto out;
    clear_replay(desc);
    if (no_work(desc)) {
        desc->internal_state |= IRQS_PENDING;
        // This is where a lazy disable takes effect: the disabled line fired while unmasked, so it
        // is marked pending and masked now.
        mask_irq(desc);
        goto out;
    }
    kstat_incr_irqs_this_cpu(desc);
    // A oneshot line must stay masked until its thread has finished, not just until the hard
    // handler returns.
    if (desc->internal_state & IRQS_ONESHOT)
        mask_irq(desc);
    if (ack && chip->irq_ack)
        chip->irq_ack(&desc->irq_data);
    handle_irq_event(desc);
    cond_unmask_eoi_irq(desc, chip);
    spin_unlock(&desc->lock);
    return;
out:
    // The interrupt was not handled; chips with CHIPF_EOI_IF_HANDLED want no end of interrupt in
    // that case.
    if (!(chip->flags & CHIPF_EOI_IF_HANDLED))
        chip->irq_eoi(&desc->irq_data);
    spin_unlock(&desc->lock);
}

void handle_fasteoi_irq(irq_desc *desc) { fasteoi_common(desc, false); }
void handle_fasteoi_ack_irq(irq_desc *desc) { fasteoi_common(desc, true); }

void handle_fasteoi_mask_irq(irq_desc *desc)
{
    spin_lock(&desc->lock);
    mask_ack_irq(desc);
    // fasteoi_common takes the same lock itself, so it has to be released here.
    spin_unlock(&desc->lock);
    fasteoi_common(desc, false);
}

void handle_edge_irq(irq_desc *desc)
{
    spin_lock(&desc->lock);
    clear_replay(desc);
    // An edge is not repeated by the hardware, so one that cannot be handled now is kept as
    // IRQS_PENDING, then masked and acknowledged. If another CPU is in the loop below, it picks
    // the edge up from there.
    if (!irq_may_run(desc) || no_work(desc)) {
        desc->internal_state |= IRQS_PENDING;
        mask_ack_irq(desc);
        goto out;
    }
    kstat_incr_irqs_this_cpu(desc);
    // The acknowledge comes before the handlers, so an edge arriving while they run is latched as
    // a new interrupt.
    if (desc->irq_data.chip->irq_ack)
        desc->irq_data.chip->irq_ack(&desc->irq_data);
    // Suppose CPU 0 runs the handlers when a second edge reaches CPU 1. CPU 1 sees the line in
    // progress, sets IRQS_PENDING, masks it and leaves; CPU 0 then finds the flag, unmasks and
    // goes round again. The loop relies on handle_irq_event clearing the flag.
    do {
        if (!desc->action) {
            mask_irq(desc);
            goto out;
        }
        // An edge that came in while the handlers ran on this CPU was masked
        // by the other CPU; unmask it before handling it here.
        if ((desc->internal_state & IRQS_PENDING) && !irqd_irq_disabled(&desc->irq_data) &&
            irqd_irq_masked(&desc->irq_data))
            unmask_irq(desc);
        handle_irq_event(desc);
    } while ((desc->internal_state & IRQS_PENDING) && !irqd_irq_disabled(&desc->irq_data));
out:
    spin_unlock(&desc->lock);
}

// Calls the thread functions directly in the caller's context, with the lock released and
// interrupts on. spin_unlock_irq enables interrupts unconditionally, so this must not be called
// with them disabled.
void handle_nested_irq(unsigned int irq)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return;
    irqreturn_t ret = IRQ_NONE;
    spin_lock_irq(&desc->lock);
    clear_replay(desc);
    if (no_work(desc)) {
        desc->internal_state |= IRQS_PENDING;
        spin_unlock_irq(&desc->lock);
        return;
    }
    kstat_incr_irqs_this_cpu(desc);
    desc_set(desc, IDS_INPROGRESS);
    spin_unlock_irq(&desc->lock);
    for (irqaction *a = desc->action; a; a = a->next)
        ret = (irqreturn_t)(ret | a->thread_fn(irq, a->dev_id));
    if (!irq_settings_has(desc, IRQ_NODEBUG))
        note_interrupt(desc, ret);
    spin_lock_irq(&desc->lock);
    desc_clear(desc, IDS_INPROGRESS);
    spin_unlock_irq(&desc->lock);
}

// Takes no descriptor lock and sets no progress flag, because each CPU handles its own instance of
// the line.
void handle_percpu_irq(irq_desc *desc)
{
    irq_chip *chip = desc->irq_data.chip;
    __kstat_incr_irqs_this_cpu(desc);
    if (chip->irq_ack)
        chip->irq_ack(&desc->irq_data);
    handle_irq_event_percpu(desc);
    if (chip->irq_eoi)
        chip->irq_eoi(&desc->irq_data);
}

static void *percpu_cookie(irqaction *action)
{
    // Turns the per-CPU base into the running CPU's copy, so the result holds only while the
    // caller stays on this CPU.
    return (char *)action->percpu_dev_id + __my_cpu_offset();
}

void handle_percpu_devid_irq(irq_desc *desc)
{
    irq_chip *chip = desc->irq_data.chip;
    irqaction *action = desc->action;
    unsigned int irq = desc->irq_data.irq;
    __kstat_incr_irqs_this_cpu(desc);
    if (chip->irq_ack)
        chip->irq_ack(&desc->irq_data);
    if (likely(action)) {
        action->handler(irq, percpu_cookie(action));
    } else {
        // Without an action nothing would quiet the source, so the line is disabled on this CPU
        // only. The message is printed once, not per line or CPU.
        unsigned int cpu = smp_processor_id();
        bool enabled = cpumask_test_cpu(cpu, desc->percpu_enabled);
        if (enabled)
            irq_percpu_disable(desc, cpu);
        pr_err_once("Spurious%s percpu IRQ%u on CPU%u\n", enabled ? " and unmasked" : "", irq, cpu);
    }
    if (chip->irq_eoi)
        chip->irq_eoi(&desc->irq_data);
}

// A non-maskable interrupt can hit a CPU that already holds desc->lock, and waiting for it would
// hang, so no lock is taken. Just the first action is called, without walking the list.
void handle_fasteoi_nmi(irq_desc *desc)
{
    irq_chip *chip = desc->irq_data.chip;
    irqaction *action = desc->action;
    __kstat_incr_irqs_this_cpu(desc);
    if (action)
        action->handler(desc->irq_data.irq, action->dev_id);
    if (chip->irq_eoi)
        chip->irq_eoi(&desc->irq_data);
}

void handle_percpu_devid_fasteoi_nmi(irq_desc *desc)
{
    irq_chip *chip = desc->irq_data.chip;
    irqaction *action = desc->action;
    __kstat_incr_irqs_this_cpu(desc);
    if (action)
        action->handler(desc->irq_data.irq, percpu_cookie(action));
    if (chip->irq_eoi)
        chip->irq_eoi(&desc->irq_data);
}

// --- installing a flow handler -----------------------------------------------------

static void __irq_do_set_handler(irq_desc *desc, irq_flow_handler_t handle, int is_chained, const char *name)
{
    // A null handler uninstalls: handle_bad_irq takes its place and the branch below quiets the
    // line.
    if (!handle) {
        handle = handle_bad_irq;
    } else {
        irq_data *d = &desc->irq_data;
        // a stacked line may have its outermost level still empty
        while (d && d->chip == &no_irq_chip)
            d = d->parent_data;
        // Some level must have a real chip, and a chained handler needs one at the outermost
        // level, since the line is started right here.
        if (WARN_ON(!d || (desc->irq_data.chip == &no_irq_chip && is_chained)))
            return;
    }
    if (handle == handle_bad_irq) {
        if (desc->irq_data.chip != &no_irq_chip)
            mask_ack_irq(desc);
        irq_state_set_disabled(desc);
        // Undoes a chained installation: the placeholder action goes and the power reference taken
        // when it was installed is given back.
        if (is_chained) {
            desc->action = nullptr;
            WARN_ON(irq_chip_pm_put(&desc->irq_data));
        }
        desc->depth = 1;
    }
    desc->handle_irq = handle;
    desc->name = name;
    if (handle != handle_bad_irq && is_chained) {
        unsigned int type = irqd_get_trigger_type(&desc->irq_data);
        if (type != IRQ_TYPE_NONE) {
            // Setting the trigger calls the chip, whose type callback may install a flow handler
            // of its own, so the chained one is stored again.
            __irq_set_trigger(desc, type);
            desc->handle_irq = handle;
        }
        // A chained line belongs to its flow handler, so probing, requesting and threading it are
        // all ruled out.
        desc->settings |= IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD;
        desc->action = &chained_action;
        WARN_ON(irq_chip_pm_get(&desc->irq_data));
        // No driver will request this line and so start it, hence the start here. Handler, data
        // and action must be in place by now, as an interrupt can follow at once.
        irq_activate_and_startup(desc, IRQ_RESEND);
    }
}

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name)
{
    unsigned long flags;
    irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
    if (!desc)
        return;
    __irq_do_set_handler(desc, handle, is_chained, name);
    irq_put_desc_busunlock(desc, flags);
}

void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data)
{
    unsigned long flags;
    irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
    if (!desc)
        return;
    // Stored before the handler and under the same lock, because installing a chained handler
    // starts the line and its first interrupt may need the data.
    desc->irq_common_data.handler_data = data;
    __irq_do_set_handler(desc, handle, 1, nullptr);
    irq_put_desc_busunlock(desc, flags);
}

void irq_set_chip_and_handler_name(unsigned int irq, const irq_chip *chip, irq_flow_handler_t handle,
                                   const char *name)
{
    // The chip has to come first: with no_irq_chip at every level, installing a handler only warns
    // and returns.
    irq_set_chip(irq, chip);
    __irq_set_handler(irq, handle, 0, name);
}

// --- hierarchy helpers ----------------------------------------------------------------

void irq_chip_enable_parent(irq_data *data)
{
    // Only for lines that have a parent level, since parent_data is not tested. The parent chip
    // needs irq_enable or, failing that, irq_unmask.
    data = data->parent_data;
    if (data->chip->irq_enable)
        data->chip->irq_enable(data);
    else
        data->chip->irq_unmask(data);
}

void irq_chip_disable_parent(irq_data *data)
{
    data = data->parent_data;
    if (data->chip->irq_disable)
        data->chip->irq_disable(data);
    else
        data->chip->irq_mask(data);
}

// This and the next four forward without any test, so the parent level and its callback must both
// exist.
void irq_chip_ack_parent(irq_data *data) { data = data->parent_data; data->chip->irq_ack(data); }
void irq_chip_mask_parent(irq_data *data) { data = data->parent_data; data->chip->irq_mask(data); }
void irq_chip_mask_ack_parent(irq_data *data) { data = data->parent_data; data->chip->irq_mask_ack(data); }
void irq_chip_unmask_parent(irq_data *data) { data = data->parent_data; data->chip->irq_unmask(data); }
void irq_chip_eoi_parent(irq_data *data) { data = data->parent_data; data->chip->irq_eoi(data); }

int irq_chip_set_affinity_parent(irq_data *data, const cpumask *dest, bool force)
{
    data = data->parent_data;
    // Returns -ENOSYS when the parent cannot do it, so the caller can tell this from a failure in
    // the chip.
    return data->chip->irq_set_affinity ? data->chip->irq_set_affinity(data, dest, force) : -ENOSYS;
}

int irq_chip_set_type_parent(irq_data *data, unsigned int type)
{
    data = data->parent_data;
    return data->chip->irq_set_type ? data->chip->irq_set_type(data, type) : -ENOSYS;
}

int irq_chip_set_vcpu_affinity_parent(irq_data *data, void *vcpu_info)
{
    data = data->parent_data;
    return data->chip->irq_set_vcpu_affinity ? data->chip->irq_set_vcpu_affinity(data, vcpu_info) : -ENOSYS;
}

int irq_chip_set_wake_parent(irq_data *data, unsigned int on)
{
    data = data->parent_data;
    // A chip with this flag needs no wake setup, so the request counts as done.
    if (data->chip->flags & CHIPF_SKIP_SET_WAKE)
        return 0;
    return data->chip->irq_set_wake ? data->chip->irq_set_wake(data, on) : -ENOSYS;
}

int irq_chip_request_resources_parent(irq_data *data)
{
    data = data->parent_data;
    // A parent without the callback has nothing to reserve, which is success rather than -ENOSYS.
    return data->chip->irq_request_resources ? data->chip->irq_request_resources(data) : 0;
}

void irq_chip_release_resources_parent(irq_data *data)
{
    data = data->parent_data;
    if (data->chip->irq_release_resources)
        data->chip->irq_release_resources(data);
}

int irq_chip_retrigger_hierarchy(irq_data *data)
{
    // Begins above the caller's level, so a chip can use this as its own irq_retrigger without
    // calling itself. The nearest ancestor able to resend is used, and 0 means none was found.
    for (data = data->parent_data; data; data = data->parent_data)
        if (data->chip && data->chip->irq_retrigger)
            return data->chip->irq_retrigger(data);
    return 0;
}

int irq_chip_set_parent_state(irq_data *data, irqchip_irq_state which, bool val)
{
    data = data->parent_data;
    if (!data || !data->chip->irq_set_irqchip_state)
        return 0;
    return data->chip->irq_set_irqchip_state(data, which, val);
}

int irq_chip_get_parent_state(irq_data *data, irqchip_irq_state which, bool *state)
{
    data = data->parent_data;
    // Returns 0 here with *state left unwritten, so the caller should give it a value first.
    if (!data || !data->chip->irq_get_irqchip_state)
        return 0;
    return data->chip->irq_get_irqchip_state(data, which, state);
}

int irq_chip_compose_msi_msg(irq_data *data, msi_msg *msg)
{
    // Starts at the given level rather than its parent, and the first level able to compose the
    // message supplies it.
    for (; data; data = data->parent_data) {
        if (data->chip && data->chip->irq_compose_msi_msg) {
            data->chip->irq_compose_msi_msg(data, msg);
            return 0;
        }
    }
    return -ENOSYS;
}

// FIXME: no domain carries a power-managed device until runtime power
// management exists; the references are then taken here.
int irq_chip_pm_get(irq_data *data) { return 0; }
int irq_chip_pm_put(irq_data *data) { return 0; }
