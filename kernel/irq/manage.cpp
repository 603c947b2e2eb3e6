// Requesting, enabling and freeing interrupts, per-CPU interrupts and NMIs,
// trigger types and the affinity chosen when a line starts.
#define pr_fmt(fmt) fmt
#include "internals.h"
#include <ovrel/slab.h>
#include <ovrel/percpu.h>
#include <ovrel/bitops.h>
#include <ovrel/init.h>
#include <asm/barrier.h>



// --- trigger type ---------------------------------------------------------------

int __irq_set_trigger(irq_desc *desc, unsigned long flags)
{
    // Callers in this document hold desc->lock here, because the trigger bits, the settings and
    // the mask state must change together. A chip without irq_set_type makes this a successful
    // no-op, so a return of 0 does not prove that the hardware took the requested type.
    irq_chip *chip = desc->irq_data.chip;
    if (!chip || !chip->irq_set_type)
        return 0;
    unsigned int unmask = 0;
    // Some chips can only change type while the line is masked. The line is masked if it wasn't
    // already, and unmask is set only when the line is not disabled, so a disabled line stays
    // masked on return.
    if (chip->flags & CHIPF_SET_TYPE_MASKED) {
        if (!irqd_irq_masked(&desc->irq_data))
            mask_irq(desc);
        if (!irqd_irq_disabled(&desc->irq_data))
            unmask = 1;
    }
    flags &= IRQ_TYPE_SENSE_MASK;
    int ret = chip->irq_set_type(&desc->irq_data, flags);
    switch (ret) {
    case IRQ_SET_MASK_OK:
    case IRQ_SET_MASK_OK_DONE:
        // These two results mean the chip left the descriptor update to this code, so the old type
        // bits go before the new ones are stored. With the NOCOPY result the chip has updated
        // irq_data itself, and the type is read back from there instead.
        desc_clear(desc, IDS_TRIGGER_MASK);
        desc_set(desc, flags);
        fallthrough;
    case IRQ_SET_MASK_OK_NOCOPY:
        flags = irqd_get_trigger_type(&desc->irq_data);
        // The type is held twice, in irq_data and in settings, and the level marker is also held
        // in both. All the copies are rewritten from the value read back, so that switching a line
        // from level to edge leaves no stale level bit.
        desc->settings = (desc->settings & ~(u32)IDS_TRIGGER_MASK) | (u32)flags;
        desc->settings &= ~IRQ_LEVEL;
        desc_clear(desc, IDS_LEVEL);
        if (flags & IRQ_TYPE_LEVEL_MASK) {
            desc->settings |= IRQ_LEVEL;
            desc_set(desc, IDS_LEVEL);
        }
        ret = 0;
        break;
    default:
        pr_err("genirq: Setting trigger mode %lu for irq %u failed (%pS)\n", flags, desc->irq_data.irq,
               (void *)chip->irq_set_type);
    }
    // This also runs after a failed type change, because a line that was masked only for the
    // attempt has to come back in either case.
    if (unmask)
        unmask_irq(desc);
    return ret;
}

// --- enable and disable -------------------------------------------------------------

void __disable_irq(irq_desc *desc)
{
    // Disables nest. The first call takes depth from 0 to 1 and turns the line off; a second only
    // makes it 2, so it then takes two enables before the line runs again. The caller holds the
    // descriptor lock that guards depth.
    if (!desc->depth++)
        irq_disable(desc);
}

static int __disable_irq_nosync(unsigned int irq)
{
    unsigned long flags;
    // The bus-lock variant is used because some interrupt chips sit behind a slow bus and finish
    // their register writes when that lock is released.
    irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return -EINVAL;
    __disable_irq(desc);
    irq_put_desc_busunlock(desc, flags);
    return 0;
}

// This returns without waiting, so a handler already running on another CPU may still be going
// afterwards.
void disable_irq_nosync(unsigned int irq) { __disable_irq_nosync(irq); }

void disable_irq(unsigned int irq)
{
    // The wait happens only if the disable worked. It covers the hard handler and the threads, so
    // a call from the line's own handler would wait for itself forever, and the caller must not
    // hold a lock that the handler needs.
    if (!__disable_irq_nosync(irq))
        synchronize_irq(irq);
}

bool disable_hardirq(unsigned int irq)
{
    // The result is true only when the hard handler has finished and no threaded handler is
    // active. An invalid irq gives false. Threads are checked but not waited for.
    if (!__disable_irq_nosync(irq))
        return synchronize_hardirq(irq);
    return false;
}

void disable_nmi_nosync(unsigned int irq) { disable_irq_nosync(irq); }

void __enable_irq(irq_desc *desc)
{
    // Depth 0 means there is no disable left to undo, so the call only warns. Depth 1 is the last
    // disable and really starts the line; higher depths just count down, so 3 becomes 2 with no
    // access to the chip.
    switch (desc->depth) {
    case 0:
    err_out:
        WARN(1, KERN_WARNING "Unbalanced enable for IRQ %d\n", desc->irq_data.irq);
        break;
    case 1:
        // Suspend holds one disable of its own. If that is the only one left, this enable matches
        // no earlier disable by the caller and is reported as unbalanced instead of waking the
        // line during suspend.
        if (desc->internal_state & IRQS_SUSPENDED)
            goto err_out;
        // Depth is not changed in this branch; the restart is left to irq_startup, which is asked
        // to resend an interrupt that arrived while the line was off and to start it
        // unconditionally.
        desc->settings |= IRQ_NOPROBE;
        irq_startup(desc, IRQ_RESEND, IRQ_START_FORCE);
        break;
    default:
        desc->depth--;
    }
}

void enable_irq(unsigned int irq)
{
    unsigned long flags;
    irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return;
    // A descriptor may exist before a chip is attached to it, and starting such a line would have
    // nothing to operate on.
    if (WARN(!desc->irq_data.chip, KERN_ERR "enable_irq before setup/request_irq: irq %u\n", irq))
        goto out;
    __enable_irq(desc);
out:
    irq_put_desc_busunlock(desc, flags);
}

void enable_nmi(unsigned int irq) { enable_irq(irq); }

// --- waiting for handlers -------------------------------------------------------------

static bool __synchronize_hardirq(irq_desc *desc, bool sync_chip)
{
    bool inprogress;
    do {
        // The first wait spins without the lock, because the CPU running the handler needs
        // desc->lock to clear the in-progress bit. The bit is then read again under the lock,
        // which settles the order against that CPU; if it is set again, the loop restarts.
        while (irqd_has(desc, IDS_INPROGRESS))
            cpu_relax();
        unsigned long flags;
        spin_lock_irqsave(&desc->lock, flags);
        inprogress = irqd_has(desc, IDS_INPROGRESS);
        // An interrupt can be active in the hardware before the flow handler has set the
        // in-progress bit. With sync_chip the chip is asked too, and an active answer repeats the
        // loop. If the query fails, only the software bit counts.
        if (!inprogress && sync_chip) {
            bool active = false;
            irq_data *d = &desc->irq_data;
            // ask the innermost level that knows the active state
            for (irq_data *p = d; p; p = p->parent_data) {
                if (p->chip && p->chip->irq_get_irqchip_state) {
                    if (!p->chip->irq_get_irqchip_state(p, IRQCHIP_STATE_ACTIVE, &active))
                        inprogress = active;
                    break;
                }
            }
        }
        spin_unlock_irqrestore(&desc->lock, flags);
    } while (inprogress);
    // Threads are only reported here. A caller that must outlast them has to wait on
    // wait_for_threads as well.
    return !atomic_read(&desc->threads_active);
}

bool synchronize_hardirq(unsigned int irq)
{
    irq_desc *desc = irq_to_desc(irq);
    return desc ? __synchronize_hardirq(desc, false) : true;
}

void synchronize_irq(unsigned int irq)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return;
    __synchronize_hardirq(desc, true);
    // The hard handler is waited for first since it is what wakes the threads. Once it is done,
    // the thread count can drain to zero. This sleeps, so it needs process context.
    wait_event(desc->wait_for_threads, !atomic_read(&desc->threads_active));
}

// --- queries ------------------------------------------------------------------------------

void irq_set_parent(int irq, int parent_irq)
{
    unsigned long flags;
    irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc)
        return;
    desc->parent_irq = parent_irq;
    irq_put_desc_unlock(desc, flags);
}

int can_request_irq(unsigned int irq, unsigned long irqflags)
{
    unsigned long flags;
    irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
    int canrequest = 0;
    if (!desc)
        return 0;
    if (!irq_settings_has(desc, IRQ_NOREQUEST)) {
        // A line in use can be requested only if both the first installed action and the new flags
        // carry REQ_SHARED. Looking at the first action is enough, because __setup_irq refuses to
        // mix shared and unshared actions. The answer may be out of date once the lock is dropped.
        if (!desc->action || (irqflags & desc->action->flags & REQ_SHARED))
            canrequest = 1;
    }
    irq_put_desc_unlock(desc, flags);
    return canrequest;
}

bool irq_has_action(unsigned int irq)
{
    // The read lock keeps the descriptor from being freed between lookup and use. It does not stop
    // the action from changing, so the result is only a snapshot.
    rcu_read_lock();
    irq_desc *desc = irq_to_desc(irq);
    bool res = desc && desc->action;
    rcu_read_unlock();
    return res;
}

bool irq_check_status_bit(unsigned int irq, unsigned int bitmask)
{
    rcu_read_lock();
    irq_desc *desc = irq_to_desc(irq);
    bool res = desc && (desc->settings & bitmask);
    rcu_read_unlock();
    return res;
}

// --- installing an action -------------------------------------------------------------------

static irqreturn_t irq_nested_primary_handler(int irq, void *dev_id)
{
    // A nested line is served from its parent's thread, which calls thread_fn directly. This
    // handler only fills the primary slot, so reaching it means the interrupt was delivered the
    // wrong way.
    WARN(1, "Primary handler called for nested irq %d\n", irq);
    return IRQ_NONE;
}


static int __setup_irq(unsigned int irq, irq_desc *desc, irqaction *act)
{
    // The steps that may sleep, such as creating threads and requesting resources, come first; the
    // checks and the linking then run under desc->lock. On success the descriptor links to act, so
    // act must stay allocated until it is freed through the free path. On failure act is not
    // linked and still belongs to the caller.
    if (!desc)
        return -EINVAL;
    if (desc->irq_data.chip == &no_irq_chip)
        return -ENOSYS;
    act->irq = irq;
    // A request that names no trigger inherits the line's current one, so that it can pass the
    // type comparison made below for shared lines.
    if (!(act->flags & REQ_TRIGGER_MASK))
        act->flags |= irqd_get_trigger_type(&desc->irq_data);

    bool nested = irq_settings_has(desc, IRQ_NESTED);
    if (nested) {
        if (!act->thread_fn)
            return -EINVAL;
        act->handler = irq_nested_primary_handler;
    }
    if (!nested && !irq_settings_has(desc, IRQ_NOTHREAD)) {
        int ret = irq_setup_forced_threading(act);
        if (ret)
            return ret;
    }
    // Threads are created before any lock is taken, and each failure from here on must stop them
    // again. A nested line gets none, as its parent's thread does the work.
    if (act->thread_fn && !nested) {
        int ret = irq_thread_create(act, irq, false);
        if (ret)
            return ret;
        if (act->secondary) {
            ret = irq_thread_create(act->secondary, irq, true);
            if (ret) {
                irq_thread_stop(desc, act);
                return ret;
            }
        }
    }
    // Such a chip needs no masking between the hard handler and the thread, so the flag is
    // dropped. The action then takes no thread_mask bit and also passes the check on default
    // handlers below.
    if (desc->irq_data.chip->flags & CHIPF_ONESHOT_SAFE)
        act->flags &= ~REQ_ONESHOT;

    // The lock order is request_mutex, then the bus lock, then desc->lock, and __free_irq uses the
    // same order. The mutex also keeps desc->action from being filled or emptied by another
    // request or free while the resources are requested outside the spinlock.
    mutex_lock(&desc->request_mutex);
    chip_bus_lock(desc);
    int ret = 0;
    if (!desc->action && desc->irq_data.chip->irq_request_resources) {
        ret = desc->irq_data.chip->irq_request_resources(&desc->irq_data);
        if (ret) {
            pr_err("genirq: Failed to request resources for %s (irq %d) on irqchip %s\n", act->name, irq,
                   desc->irq_data.chip->name);
            chip_bus_sync_unlock(desc);
            mutex_unlock(&desc->request_mutex);
            irq_thread_stop(desc, act);
            irq_thread_stop(desc, act->secondary);
            return ret;
        }
    }

    unsigned long flags;
    spin_lock_irqsave(&desc->lock, flags);
    irqaction *old, **old_ptr = &desc->action;
    old = *old_ptr;
    unsigned long thread_mask = 0;
    bool shared = false;
    if (old) {
        unsigned int oldtype;
        if (irq_is_nmi(desc)) {
            pr_err("genirq: Invalid attempt to share NMI for %s (irq %d) on irqchip %s.\n", act->name, irq,
                   desc->irq_data.chip->name);
            ret = -EINVAL;
            goto out_unlock;
        }
        // If no type has been recorded for the line yet, the newcomer's type is adopted, and the
        // type comparison below then cannot fail.
        if (irqd_has(desc, IDS_TRIGGER_SET)) {
            oldtype = irqd_get_trigger_type(&desc->irq_data);
        } else {
            oldtype = act->flags & REQ_TRIGGER_MASK;
            desc_clear(desc, IDS_TRIGGER_MASK);
            desc_set(desc, oldtype | IDS_TRIGGER_SET);
        }
        // Sharing needs REQ_SHARED on both sides, the same trigger type, and agreement on
        // REQ_ONESHOT and REQ_PERCPU, since these describe how the whole line is handled.
        // REQ_PROBE_SHARED only silences the message; the request still fails.
        if (!((old->flags & act->flags) & REQ_SHARED) || (oldtype != (act->flags & REQ_TRIGGER_MASK)) ||
            ((old->flags ^ act->flags) & REQ_ONESHOT) || ((old->flags ^ act->flags) & REQ_PERCPU)) {
            if (!(act->flags & REQ_PROBE_SHARED))
                pr_err("genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", irq, act->flags, act->name,
                       old->flags, old->name);
            ret = -EBUSY;
            goto out_unlock;
        }
        // The walk gathers the thread bits already in use and leaves old_ptr at the last next
        // field, where the new action is linked. On an unused line old_ptr still points at
        // desc->action.
        do {
            thread_mask |= old->thread_mask;
            old_ptr = &old->next;
            old = *old_ptr;
        } while (old);
        shared = true;
    }

    // Each oneshot action on a line owns one bit, which lets the core tell when the last thread is
    // done and the line may be unmasked. With masks 1 and 2 in use, thread_mask is 3, ffz gives 2
    // and the new mask is 4. When all bits are taken, ffz has no valid answer, so the request is
    // refused first.
    if (act->flags & REQ_ONESHOT) {
        if (thread_mask == ~0UL) {
            ret = -EBUSY;
            goto out_unlock;
        }
        act->thread_mask = 1UL << ffz(thread_mask);
    } else if (act->handler == irq_default_primary_handler &&
               !(desc->irq_data.chip->flags & CHIPF_ONESHOT_SAFE)) {
        // The default primary handler does nothing to quiet the device. Without oneshot a level
        // line would be unmasked while still asserted and fire again before its thread could run,
        // so the request is refused.
        pr_err("genirq: Threaded irq requested with handler=NULL and !ONESHOT for %s (irq %d)\n", act->name, irq);
        ret = -EINVAL;
        goto out_unlock;
    }

    // Only the first action configures the line. The trigger is set before activation, and both
    // come before start-up, so the line cannot fire with the wrong type. A failure here leaves
    // desc->action null, which makes the exit path release the chip resources.
    if (!shared) {
        if (act->flags & REQ_TRIGGER_MASK) {
            ret = __irq_set_trigger(desc, act->flags & REQ_TRIGGER_MASK);
            if (ret)
                goto out_unlock;
        }
        ret = irq_activate(desc);
        if (ret)
            goto out_unlock;
        // State left by probing, spurious detection or an earlier user is cleared, so the new
        // owner does not inherit it.
        desc->internal_state &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_OFF | IRQS_ONESHOT | IRQS_WAITING);
        desc_clear(desc, IDS_INPROGRESS);
        if (act->flags & REQ_PERCPU) {
            desc_set(desc, IDS_PER_CPU);
            desc->settings |= IRQ_PER_CPU;
            if (act->flags & REQ_NO_DEBUG)
                desc->settings |= IRQ_NODEBUG;
        }
        if (noirqdebug)
            desc->settings |= IRQ_NODEBUG;
        if (act->flags & REQ_ONESHOT)
            desc->internal_state |= IRQS_ONESHOT;
        if (act->flags & REQ_NOBALANCING) {
            desc->settings |= IRQ_NOBALANCE;
            desc_set(desc, IDS_NO_BALANCING);
        }
        if (!(act->flags & REQ_NO_AUTOEN) && !irq_settings_has(desc, IRQ_NOAUTOEN)) {
            irq_startup(desc, IRQ_RESEND, IRQ_START_COND);
        } else {
            // Depth 1 leaves the line off until the first enable_irq, which then takes the
            // start-up branch of __enable_irq. This clashes with sharing, because another driver
            // on the line would not expect it to be off.
            WARN_ON_ONCE(act->flags & REQ_SHARED);
            desc->depth = 1;
        }
    } else if (act->flags & REQ_TRIGGER_MASK) {
        unsigned int nmsk = act->flags & REQ_TRIGGER_MASK;
        unsigned int omsk = irqd_get_trigger_type(&desc->irq_data);
        if (nmsk != omsk)
            pr_warn("genirq: irq %d uses trigger mode %u; requested %u\n", irq, omsk, nmsk);
    }

    *old_ptr = act;
    irq_pm_install_action(desc, act);
    desc->count = 0;
    desc->unhandled = 0;
    // The line had been shut off because nobody handled its interrupts. The new action may be the
    // one that does, so the counters restart and one level of disable is undone.
    if (shared && (desc->internal_state & IRQS_SPURIOUS_OFF)) {
        desc->internal_state &= ~IRQS_SPURIOUS_OFF;
        __enable_irq(desc);
    }
    spin_unlock_irqrestore(&desc->lock, flags);
    chip_bus_sync_unlock(desc);
    mutex_unlock(&desc->request_mutex);
    // The threads start only after the action is linked and the locks are dropped.
    irq_thread_start(desc, act);
    irq_thread_start(desc, act->secondary);
    register_irq_proc(irq, desc);
    register_handler_proc(irq, act);
    return 0;

out_unlock:
    spin_unlock_irqrestore(&desc->lock, flags);
    // Resources are given back only if no action is installed. If others share the line, they were
    // requested for the first of them and must stay.
    if (!desc->action && desc->irq_data.chip->irq_release_resources)
        desc->irq_data.chip->irq_release_resources(&desc->irq_data);
    chip_bus_sync_unlock(desc);
    mutex_unlock(&desc->request_mutex);
    irq_thread_stop(desc, act);
    irq_thread_stop(desc, act->secondary);
    return ret;
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long irqflags,
                         const char *devname, void *dev_id)
{
    if (irq == IRQ_NOTCONNECTED)
        return -ENOTCONN;
    // A shared request needs a dev_id, because __free_irq finds the action by it. It cannot ask
    // for the line to stay off, since other users may need it on. REQ_COND_SUSPEND makes sense
    // only on a shared line and contradicts REQ_NO_SUSPEND.
    if (((irqflags & REQ_SHARED) && !dev_id) || ((irqflags & REQ_SHARED) && (irqflags & REQ_NO_AUTOEN)) ||
        (!(irqflags & REQ_SHARED) && (irqflags & REQ_COND_SUSPEND)) ||
        ((irqflags & REQ_NO_SUSPEND) && (irqflags & REQ_COND_SUSPEND)))
        return -EINVAL;
    irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    if (irq_settings_has(desc, IRQ_NOREQUEST) || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
        return -EINVAL;
    // With only a thread_fn, the default primary handler stands in. Such a request also needs
    // REQ_ONESHOT unless the chip is marked oneshot-safe or the line is nested; __setup_irq checks
    // this.
    if (!handler) {
        if (!thread_fn)
            return -EINVAL;
        handler = irq_default_primary_handler;
    }
    irqaction *action = (irqaction *)kzalloc(sizeof(*action), GFP_KERNEL);
    if (!action)
        return -ENOMEM;
    action->handler = handler;
    action->thread_fn = thread_fn;
    action->flags = irqflags;
    action->name = devname;
    action->dev_id = dev_id;
    // The chip has to be powered before __setup_irq touches it. The reference is kept for as long
    // as the action is installed and dropped in __free_irq.
    int ret = irq_chip_pm_get(&desc->irq_data);
    if (ret < 0) {
        kfree(action);
        return ret;
    }
    ret = __setup_irq(irq, desc, action);
    if (ret) {
        irq_chip_pm_put(&desc->irq_data);
        // Setting up forced threading may have attached a secondary action, which is a separate
        // allocation.
        kfree(action->secondary);
        kfree(action);
    }
    return ret;
}

int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                            void *dev_id)
{
    if (irq == IRQ_NOTCONNECTED)
        return -ENOTCONN;
    irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    // A nested line can run handlers only in thread context, so the handler is passed as
    // thread_fn. The caller learns which context it got: 1 means threaded, 0 means hard interrupt,
    // and a negative value is an error.
    if (irq_settings_has(desc, IRQ_NESTED)) {
        int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
        return !ret ? 1 : ret;
    }
    int ret = request_threaded_irq(irq, handler, nullptr, flags, name, dev_id);
    return !ret ? 0 : ret;
}

// --- freeing ------------------------------------------------------------------------------------

static irqaction *__free_irq(irq_desc *desc, void *dev_id)
{
    // Unlinks the action that matches dev_id, waits until nothing can still be using it, and
    // returns it. The caller frees the action itself; its secondary is freed here. Null means no
    // action matched.
    unsigned int irq = desc->irq_data.irq;
    WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
    // The mutex is held to the end, although the spinlock is dropped on the way. A new request
    // therefore cannot set the line up while the old handler is drained and the chip resources are
    // released.
    mutex_lock(&desc->request_mutex);
    chip_bus_lock(desc);
    unsigned long flags;
    spin_lock_irqsave(&desc->lock, flags);
    // Keeping a pointer to the link lets the head and later entries be unlinked by the same
    // assignment.
    irqaction *action, **action_ptr = &desc->action;
    for (;;) {
        action = *action_ptr;
        if (!action) {
            WARN(1, "Trying to free already-free IRQ %d\n", irq);
            spin_unlock_irqrestore(&desc->lock, flags);
            chip_bus_sync_unlock(desc);
            mutex_unlock(&desc->request_mutex);
            return nullptr;
        }
        if (action->dev_id == dev_id)
            break;
        action_ptr = &action->next;
    }
    *action_ptr = action->next;
    irq_pm_remove_action(desc, action);
    if (!desc->action) {
        desc->settings &= ~IRQ_UNLAZY;
        irq_shutdown(desc);
    }
    if (WARN_ON_ONCE(desc->affinity_hint))
        desc->affinity_hint = nullptr;
    spin_unlock_irqrestore(&desc->lock, flags);
    chip_bus_sync_unlock(desc);
    unregister_handler_proc(irq, action);
    // Unlinking stops new runs, but another CPU may still be inside the handler. Both it and the
    // hardware's active state must clear before the action's memory can go.
    __synchronize_hardirq(desc, true);
    // the threads finish a run they were woken for, then exit
    irq_thread_stop(desc, action);
    irq_thread_stop(desc, action->secondary);
    // Deactivation waits until the handlers are drained, because it may tear down the routing that
    // an interrupt in flight still depends on. It is skipped while other users share the line.
    if (!desc->action) {
        chip_bus_lock(desc);
        spin_lock_irqsave(&desc->lock, flags);
        irq_domain_deactivate_irq(&desc->irq_data);
        spin_unlock_irqrestore(&desc->lock, flags);
        if (desc->irq_data.chip->irq_release_resources)
            desc->irq_data.chip->irq_release_resources(&desc->irq_data);
        chip_bus_sync_unlock(desc);
    }
    mutex_unlock(&desc->request_mutex);
    irq_chip_pm_put(&desc->irq_data);
    kfree(action->secondary);
    return action;
}

const void *free_irq(unsigned int irq, void *dev_id)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
        return nullptr;
    if (WARN_ON(desc->affinity_notify))
        desc->affinity_notify = nullptr;
    irqaction *action = __free_irq(desc, dev_id);
    if (!action)
        return nullptr;
    // The action stores only the caller's name pointer, so the name remains usable after the
    // action is freed. It must be read out first, though.
    const char *devname = action->name;
    kfree(action);
    return devname;
}

// --- per-CPU interrupts ---------------------------------------------------------------------------

static int __setup_percpu(unsigned int irq, irq_desc *desc, irqaction *act, bool nmi)
{
    mutex_lock(&desc->request_mutex);
    unsigned long flags;
    spin_lock_irqsave(&desc->lock, flags);
    int ret = 0;
    // A per-CPU line takes exactly one action, with no sharing and no threads. The existing one is
    // kept and the newcomer gets -EBUSY.
    if (desc->action) {
        pr_err("genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", irq, act->flags, act->name,
               desc->action->flags, desc->action->name);
        ret = -EBUSY;
    } else {
        act->irq = irq;
        ret = irq_activate(desc);
        if (!ret) {
            desc->internal_state &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_OFF | IRQS_ONESHOT | IRQS_WAITING);
            if (nmi)
                desc->internal_state |= IRQS_NMI;
            // The line is installed but not running. Each CPU that wants it must call
            // enable_percpu_irq for itself.
            desc->depth = 1;
            desc->action = act;
        }
    }
    spin_unlock_irqrestore(&desc->lock, flags);
    mutex_unlock(&desc->request_mutex);
    return ret;
}

int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *devname,
                         void *dev_id)
{
    // The dev_id is a per-CPU pointer giving each CPU its own instance, and __free_percpu_irq
    // compares it to identify the owner.
    if (!dev_id)
        return -EINVAL;
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || irq_settings_has(desc, IRQ_NOREQUEST) || !irq_settings_is_per_cpu_devid(desc))
        return -EINVAL;
    // REQ_TIMER is the only flag a caller may pass; the per-CPU and no-suspend flags are added
    // below.
    if (flags && flags != REQ_TIMER)
        return -EINVAL;
    irqaction *action = (irqaction *)kzalloc(sizeof(*action), GFP_KERNEL);
    if (!action)
        return -ENOMEM;
    action->handler = handler;
    action->flags = flags | REQ_PERCPU | REQ_NO_SUSPEND;
    action->name = devname;
    action->percpu_dev_id = dev_id;
    int ret = irq_chip_pm_get(&desc->irq_data);
    if (ret < 0) {
        kfree(action);
        return ret;
    }
    ret = __setup_percpu(irq, desc, action, false);
    if (ret) {
        irq_chip_pm_put(&desc->irq_data);
        kfree(action);
    }
    return ret;
}

// A caller-owned action on a per-CPU-devid line.
int setup_percpu_irq(unsigned int irq, irqaction *act)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || !irq_settings_is_per_cpu_devid(desc))
        return -EINVAL;
    int ret = irq_chip_pm_get(&desc->irq_data);
    if (ret < 0)
        return ret;
    ret = __setup_percpu(irq, desc, act, false);
    if (ret)
        irq_chip_pm_put(&desc->irq_data);
    return ret;
}

static irqaction *__free_percpu_irq(unsigned int irq, void *dev_id);

void remove_percpu_irq(unsigned int irq, irqaction *act)
{
    irq_desc *desc = irq_to_desc(irq);
    // The returned action is deliberately not freed, because the caller owns it.
    if (desc && irq_settings_is_per_cpu_devid(desc))
        __free_percpu_irq(irq, act->percpu_dev_id);
}

int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info)
{
    unsigned long flags;
    irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc)
        return -EINVAL;
    int ret = -ENOSYS;
    // The walk goes from the innermost level outwards and stops at the first chip with the
    // callback. If there is none, -ENOSYS remains.
    for (irq_data *d = &desc->irq_data; d; d = d->parent_data) {
        if (d->chip && d->chip->irq_set_vcpu_affinity) {
            ret = d->chip->irq_set_vcpu_affinity(d, vcpu_info);
            break;
        }
    }
    irq_put_desc_unlock(desc, flags);
    return ret;
}

void enable_percpu_irq(unsigned int irq, unsigned int type)
{
    // This acts on the calling CPU only. The number is read before the lock is taken, so the
    // caller must already be unable to move to another CPU.
    unsigned int cpu = smp_processor_id();
    unsigned long flags;
    irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return;
    type &= IRQ_TYPE_SENSE_MASK;
    // With no type given, the recorded one is applied again. If that is also unset, the chip's
    // configuration is left alone. If setting a type fails, the line stays disabled on this CPU.
    if (type == IRQ_TYPE_NONE)
        type = irqd_get_trigger_type(&desc->irq_data);
    if (type != IRQ_TYPE_NONE) {
        int ret = __irq_set_trigger(desc, type);
        if (ret) {
            WARN(1, "failed to set type for IRQ%d\n", irq);
            goto out;
        }
    }
    irq_percpu_enable(desc, cpu);
out:
    irq_put_desc_unlock(desc, flags);
}

void enable_percpu_nmi(unsigned int irq, unsigned int type) { enable_percpu_irq(irq, type); }

bool irq_percpu_is_enabled(unsigned int irq)
{
    unsigned int cpu = smp_processor_id();
    unsigned long flags;
    irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return false;
    bool is_enabled = cpumask_test_cpu(cpu, desc->percpu_enabled);
    irq_put_desc_unlock(desc, flags);
    return is_enabled;
}

void disable_percpu_irq(unsigned int irq)
{
    unsigned int cpu = smp_processor_id();
    unsigned long flags;
    irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return;
    irq_percpu_disable(desc, cpu);
    irq_put_desc_unlock(desc, flags);
}

void disable_percpu_nmi(unsigned int irq) { disable_percpu_irq(irq); }

static irqaction *__free_percpu_irq(unsigned int irq, void *dev_id)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return nullptr;
    unsigned long flags;
    spin_lock_irqsave(&desc->lock, flags);
    irqaction *action = desc->action;
    // There is at most one action, so only the head is checked, and a wrong dev_id is treated like
    // an empty line.
    if (!action || action->percpu_dev_id != dev_id) {
        WARN(1, "Trying to free already-free IRQ %d\n", irq);
        spin_unlock_irqrestore(&desc->lock, flags);
        return nullptr;
    }
    // Every CPU must have disabled the line first. If CPUs 1 and 3 still have it on, the warning
    // names CPU 1 and the action stays installed, so the caller gets null back and nothing is
    // freed.
    if (!cpumask_empty(desc->percpu_enabled)) {
        WARN(1, "percpu IRQ %d still enabled on CPU%d!\n", irq, cpumask_first(desc->percpu_enabled));
        spin_unlock_irqrestore(&desc->lock, flags);
        return nullptr;
    }
    desc->action = nullptr;
    desc->internal_state &= ~IRQS_NMI;
    spin_unlock_irqrestore(&desc->lock, flags);
    unregister_handler_proc(irq, action);
    irq_chip_pm_put(&desc->irq_data);
    return action;
}

void free_percpu_irq(unsigned int irq, void *dev_id)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || !irq_settings_is_per_cpu_devid(desc))
        return;
    chip_bus_lock(desc);
    // A refused free returns null, which kfree accepts, so the action is not released while it is
    // still installed.
    kfree(__free_percpu_irq(irq, dev_id));
    chip_bus_sync_unlock(desc);
}

void free_percpu_nmi(unsigned int irq, void *dev_id)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || !irq_settings_is_per_cpu_devid(desc))
        return;
    if (WARN_ON(!irq_is_nmi(desc)))
        return;
    kfree(__free_percpu_irq(irq, dev_id));
}

// --- NMIs: the chip must support them; this system's GICs do not, so every
// request is refused by the chip's set-up ----------------------------------------------------------

static bool irq_supports_nmi(irq_desc *desc)
{
    // NMI delivery is set up at the outermost level of the hierarchy, so the walk follows
    // parent_data to its end. That chip must have both the callback and the flag.
    irq_data *d = &desc->irq_data;
    while (d->parent_data)
        d = d->parent_data;
    return d->chip->irq_nmi_setup && (d->chip->flags & CHIPF_SUPPORTS_NMI);
}

static int irq_nmi_setup(irq_desc *desc)
{
    irq_data *d = &desc->irq_data;
    while (d->parent_data)
        d = d->parent_data;
    return d->chip->irq_nmi_setup ? d->chip->irq_nmi_setup(d) : -EINVAL;
}

int request_nmi(unsigned int irq, irq_handler_t handler, unsigned long irqflags, const char *name, void *dev_id)
{
    if (irq == IRQ_NOTCONNECTED)
        return -ENOTCONN;
    // An NMI handler runs outside normal locking and cannot share its line, so sharing,
    // conditional suspend and polling are refused.
    if (irqflags & (REQ_SHARED | REQ_COND_SUSPEND | REQ_IRQPOLL))
        return -EINVAL;
    if (!(irqflags & REQ_PERCPU))
        return -EINVAL;
    if (!handler)
        return -EINVAL;
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || (irq_settings_has(desc, IRQ_NOREQUEST) && !(irqflags & REQ_NO_AUTOEN)) ||
        irq_settings_is_per_cpu_devid(desc) ||
        !irq_supports_nmi(desc))
        return -EINVAL;
    irqaction *action = (irqaction *)kzalloc(sizeof(*action), GFP_KERNEL);
    if (!action)
        return -ENOMEM;
    action->handler = handler;
    // The handler must not move to a thread, and __setup_irq turns REQ_NOBALANCING into the
    // descriptor's no-balancing marks.
    action->flags = irqflags | REQ_NO_THREAD | REQ_NOBALANCING;
    action->name = name;
    action->dev_id = dev_id;
    int ret = __setup_irq(irq, desc, action);
    if (ret) {
        kfree(action);
        return ret;
    }
    unsigned long flags;
    spin_lock_irqsave(&desc->lock, flags);
    // The chip is switched to NMI delivery only once the action is installed, and IRQS_NMI is set
    // only if that works, since other paths rely on it through irq_is_nmi.
    ret = irq_nmi_setup(desc);
    if (!ret)
        desc->internal_state |= IRQS_NMI;
    spin_unlock_irqrestore(&desc->lock, flags);
    if (ret) {
        // __free_irq unlinks the action but leaves it allocated, so it is freed here once. The
        // chip's own error code is replaced by -EINVAL.
        __free_irq(desc, dev_id);
        kfree(action);
        return -EINVAL;
    }
    return 0;
}

void free_nmi(unsigned int irq, void *dev_id)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || WARN_ON(!irq_is_nmi(desc)))
        return;
    kfree(__free_irq(desc, dev_id));
}

int request_percpu_nmi(unsigned int irq, irq_handler_t handler, const char *name, void *dev_id)
{
    if (!handler)
        return -EINVAL;
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || !irq_settings_is_per_cpu_devid(desc) || irq_settings_has(desc, IRQ_NOREQUEST) ||
        !irq_supports_nmi(desc))
        return -EINVAL;
    // __setup_percpu sets the NMI mark and __free_percpu_irq clears it, so a second request is
    // refused until the first is freed.
    if (irq_is_nmi(desc))
        return -EINVAL;
    irqaction *action = (irqaction *)kzalloc(sizeof(*action), GFP_KERNEL);
    if (!action)
        return -ENOMEM;
    action->handler = handler;
    action->flags = REQ_PERCPU | REQ_NO_SUSPEND | REQ_NO_THREAD | REQ_NOBALANCING;
    action->name = name;
    action->percpu_dev_id = dev_id;
    int ret = __setup_percpu(irq, desc, action, true);
    if (ret)
        kfree(action);
    return ret;
}

int prepare_percpu_nmi(unsigned int irq)
{
    unsigned long flags;
    irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return -EINVAL;
    int ret = -EINVAL;
    // The mark comes from request_percpu_nmi, so that call has to succeed before this one can.
    // Otherwise the call warns and returns -EINVAL without touching the chip.
    if (!WARN(!irq_is_nmi(desc), KERN_ERR "prepare_percpu_nmi called for a non-NMI interrupt: irq %u\n", irq)) {
        ret = irq_nmi_setup(desc);
        if (ret)
            pr_err("Failed to setup NMI delivery: irq %u\n", irq);
    }
    irq_put_desc_unlock(desc, flags);
    return ret;
}

void teardown_percpu_nmi(unsigned int irq)
{
    unsigned long flags;
    irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return;
    // Only the chip's delivery set-up is undone. The action and the NMI mark remain until
    // free_percpu_nmi.
    if (!WARN_ON(!irq_is_nmi(desc))) {
        irq_data *d = &desc->irq_data;
        while (d->parent_data)
            d = d->parent_data;
        if (d->chip->irq_nmi_teardown)
            d->chip->irq_nmi_teardown(d);
    }
    irq_put_desc_unlock(desc, flags);
}

// --- wake-up sources and chip state ------------------------------------------------------------

static int set_irq_wake_real(irq_desc *desc, unsigned int on)
{
    irq_chip *chip = desc->irq_data.chip;
    // A chip with this flag needs no programming for wake-up, which counts as success. Without the
    // flag, a missing callback is an error.
    if (chip->flags & CHIPF_SKIP_SET_WAKE)
        return 0;
    return chip->irq_set_wake ? chip->irq_set_wake(&desc->irq_data, on) : -ENXIO;
}

int irq_set_irq_wake(unsigned int irq, unsigned int on)
{
    unsigned long flags;
    irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc)
        return -EINVAL;
    int ret = 0;
    if (irq_is_nmi(desc)) {
        ret = -EINVAL;
        goto out;
    }
    // Wake requests nest like disables do. After two on calls and one off call wake_depth is 1 and
    // the chip was touched once; the second off call reaches it again.
    if (on) {
        if (desc->wake_depth++ == 0) {
            ret = set_irq_wake_real(desc, on);
            // On failure the count returns to its old value, 0 here and 1 in the disable path, so
            // that wake_depth and IDS_WAKEUP still match what the chip was last told.
            if (ret)
                desc->wake_depth = 0;
            else
                desc_set(desc, IDS_WAKEUP);
        }
    } else {
        if (desc->wake_depth == 0) {
            WARN(1, "Unbalanced IRQ %d wake disable\n", irq);
        } else if (--desc->wake_depth == 0) {
            ret = set_irq_wake_real(desc, on);
            if (ret)
                desc->wake_depth = 1;
            else
                desc_clear(desc, IDS_WAKEUP);
        }
    }
out:
    irq_put_desc_busunlock(desc, flags);
    return ret;
}

int irq_get_irqchip_state(unsigned int irq, int which, bool *state)
{
    unsigned long flags;
    irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
    if (!desc)
        return -EINVAL;
    // This value survives when no level of the hierarchy offers the callback. In that case *state
    // is not written, so the caller must check the result before using it.
    int err = -EINVAL;
    for (irq_data *d = &desc->irq_data; d; d = d->parent_data) {
        if (d->chip && d->chip->irq_get_irqchip_state) {
            err = d->chip->irq_get_irqchip_state(d, (irqchip_irq_state)which, state);
            break;
        }
    }
    irq_put_desc_busunlock(desc, flags);
    return err;
}

int irq_set_irqchip_state(unsigned int irq, int which, bool val)
{
    unsigned long flags;
    irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
    if (!desc)
        return -EINVAL;
    int err = -EINVAL;
    // As with reading, the innermost chip that has the callback handles the request, and its
    // result is returned unchanged.
    for (irq_data *d = &desc->irq_data; d; d = d->parent_data) {
        if (d->chip && d->chip->irq_set_irqchip_state) {
            err = d->chip->irq_set_irqchip_state(d, (irqchip_irq_state)which, val);
            break;
        }
    }
    irq_put_desc_busunlock(desc, flags);
    return err;
}
