// The tick broadcast: a system-wide device (or a per-CPU wake-up device)
// delivers ticks and timer events to CPUs whose own tick device stops in
// deep idle states or cannot fire at all. Periodic broadcast serves CPUs
// whose tick device is a dummy; one-shot broadcast wakes CPUs that entered
// a deep state (BROADCAST_ENTER) at their next event.
//
// Locking: broadcast_lock (taken with interrupts off, or from the
// broadcast interrupt) covers every mask and the broadcast device. Event
// handlers that may switch modes and take the lock again run after it is
// dropped.
#include <asm/smp.h>
#include <ovrel/bug.h>
#include <ovrel/clockchips.h>
#include <ovrel/cpumask.h>
#include <ovrel/errno.h>
#include <ovrel/hrtimer.h>
#include <ovrel/init.h>
#include <ovrel/interrupt.h>
#include <ovrel/jiffies.h>
#include <ovrel/irqflags.h>
#include <ovrel/module.h>
#include <ovrel/printk.h>
#include <ovrel/smp.h>
#include <ovrel/tick.h>
#include <ovrel/timekeeping.h>
#include "tick-internal.h"

static tick_device broadcast_tick_device;
static cpumask tick_broadcast_mask;
static cpumask broadcast_on_mask;
static cpumask tick_broadcast_oneshot_mask;
static cpumask broadcast_pending_mask;
static cpumask broadcast_force_mask;
static cpumask broadcast_tmpmask;
static int broadcast_forced;
static DEFINE_SPINLOCK(broadcast_lock);
static DEFINE_PER_CPU(clock_event_device *, tick_oneshot_wakeup_device);

static void tick_broadcast_setup_oneshot(clock_event_device *bc, bool from_periodic) __requires(broadcast_lock);
static void tick_handle_oneshot_broadcast(clock_event_device *dev);
static void tick_broadcast_switch_to_oneshot_locked(void) __requires(broadcast_lock);

tick_device *tick_get_broadcast_device(void) { return &broadcast_tick_device; }
const cpumask *tick_get_broadcast_mask(void) { return &tick_broadcast_mask; }
const cpumask *tick_get_broadcast_oneshot_mask(void) { return &tick_broadcast_oneshot_mask; }
clock_event_device *tick_get_wakeup_device(int cpu) { return per_cpu(tick_oneshot_wakeup_device, cpu); }
bool tick_is_broadcast_device(clock_event_device *dev) { return dev && broadcast_tick_device.device == dev; }
bool tick_broadcast_oneshot_active(void) { return broadcast_tick_device.mode == MODE_ONESHOT; }

bool tick_broadcast_oneshot_available(void)
{
    clock_event_device *bc = broadcast_tick_device.device;
    return bc && (bc->features & FEAT_ONESHOT);
}

static void tick_broadcast_start_periodic(clock_event_device *bc)
{
    if (bc)
        tick_setup_periodic(bc, 1);
}

// ---- the device choice ---------------------------------------------------------------

static bool tick_check_broadcast_device(clock_event_device *curdev, clock_event_device *newdev)
{
    if ((newdev->features & FEAT_DUMMY) || (newdev->features & FEAT_PERCPU) ||
        (newdev->features & FEAT_STOPS_IN_IDLE))
        return false;
    if (tick_broadcast_oneshot_active() && !(newdev->features & FEAT_ONESHOT))
        return false;
    return !curdev || newdev->rating > curdev->rating;
}

static void tick_oneshot_wakeup_handler(clock_event_device *wd)
{
    // the CPU's own tick device is stopped: run its handler as a broadcast
    wd->next_event = KTIME_MAX;
    (void)tick_receive_broadcast();
}

static bool tick_set_oneshot_wakeup_device(clock_event_device *newdev, int cpu)
{
    clock_event_device *curdev = per_cpu(tick_oneshot_wakeup_device, cpu);
    if (!newdev)
        goto set_device;
    if ((newdev->features & FEAT_DUMMY) || (newdev->features & FEAT_STOPS_IN_IDLE))
        return false;
    if (!(newdev->features & FEAT_PERCPU) || !(newdev->features & FEAT_ONESHOT))
        return false;
    if (!cpumask_equal(newdev->cpumask, cpumask_of((unsigned int)cpu)))
        return false;
    if (curdev && newdev->rating <= curdev->rating)
        return false;
    if (newdev->owner_module && !try_module_get(newdev->owner_module))
        return false;
    newdev->event_handler = tick_oneshot_wakeup_handler;
set_device:
    clockevents_exchange_device(curdev, newdev);
    per_cpu(tick_oneshot_wakeup_device, cpu) = newdev;
    return true;
}

void tick_install_broadcast_device(clock_event_device *dev, int cpu)
{
    clock_event_device *cur = broadcast_tick_device.device;
    unsigned long flags;
    spin_lock_irqsave(&broadcast_lock, flags);
    if (tick_set_oneshot_wakeup_device(dev, cpu))
        goto out;
    if (!tick_check_broadcast_device(cur, dev))
        goto out;
    if (dev->owner_module && !try_module_get(dev->owner_module))
        goto out;
    // the exchange releases the old device's module
    clockevents_exchange_device(cur, dev);
    if (cur)
        cur->event_handler = clockevents_handle_noop;
    broadcast_tick_device.device = dev;
    if (!cpumask_empty(&tick_broadcast_mask))
        tick_broadcast_start_periodic(dev);
    if (!(dev->features & FEAT_ONESHOT))
        goto out;
    if (tick_broadcast_oneshot_active()) {
        tick_broadcast_switch_to_oneshot_locked();
        goto out;
    }
    // CPUs may have stayed periodic for lack of a one-shot broadcast device
    spin_unlock_irqrestore(&broadcast_lock, flags);
    tick_clock_notify();
    return;
out:
    spin_unlock_irqrestore(&broadcast_lock, flags);
}

// The sender of a device that needs broadcast but has none.
static void err_broadcast(const cpumask *)
{
    static bool printed;
    if (!printed) {
        printed = true;
        pr_crit("Failed to broadcast timer tick. Some CPUs may be unresponsive.\n");
    }
}

static void tick_device_setup_broadcast_func(clock_event_device *dev)
{
    if (!dev->broadcast_fn)
        dev->broadcast_fn = tick_broadcast;
    if (!dev->broadcast_fn) {
        pr_warn_once("%s depends on broadcast, but no broadcast function available\n", dev->name);
        dev->broadcast_fn = err_broadcast;
    }
}

int tick_device_uses_broadcast(clock_event_device *dev, int cpu)
{
    clock_event_device *bc = broadcast_tick_device.device;
    unsigned long flags;
    int ret = 0;
    spin_lock_irqsave(&broadcast_lock, flags);
    if (dev->features & FEAT_DUMMY) {
        // a dummy tick device: the broadcast device ticks for this CPU
        dev->event_handler = tick_handle_periodic;
        tick_device_setup_broadcast_func(dev);
        cpumask_set_cpu((unsigned int)cpu, &tick_broadcast_mask);
        if (tick_broadcast_oneshot_active()) {
            if (bc)
                tick_broadcast_setup_oneshot(bc, false);
        } else {
            tick_broadcast_start_periodic(bc);
        }
        ret = 1;
    } else {
        if (!(dev->features & FEAT_STOPS_IN_IDLE))
            cpumask_clear_cpu((unsigned int)cpu, &tick_broadcast_mask);
        else
            tick_device_setup_broadcast_func(dev);
        if (!cpumask_test_cpu((unsigned int)cpu, &broadcast_on_mask))
            cpumask_clear_cpu((unsigned int)cpu, &tick_broadcast_mask);
        if (tick_broadcast_oneshot_active()) {
            cpumask_clear_cpu((unsigned int)cpu, &tick_broadcast_oneshot_mask);
            cpumask_clear_cpu((unsigned int)cpu, &broadcast_pending_mask);
            ret = 0;
        } else {
            if (bc && cpumask_empty(&tick_broadcast_mask))
                clockevents_shutdown(bc);
            ret = bc && !(bc->features & FEAT_HRTIMER) && cpumask_test_cpu((unsigned int)cpu, &tick_broadcast_mask);
        }
    }
    spin_unlock_irqrestore(&broadcast_lock, flags);
    return ret;
}

int tick_receive_broadcast(void)
{
    tick_device *td = this_cpu_ptr(&tick_cpu_device);
    clock_event_device *evt = td->device;
    if (!evt)
        return -ENODEV;
    if (!evt->event_handler)
        return -EINVAL;
    evt->event_handler(evt);
    return 0;
}

// Sends the broadcast to the CPUs of mask; answers whether the current
// CPU was among them (its handler then runs locally).
static bool tick_do_broadcast(cpumask *mask) __requires(broadcast_lock)
{
    unsigned int cpu = smp_processor_id();
    bool local = false;
    if (cpumask_test_cpu(cpu, mask)) {
        clock_event_device *bc = broadcast_tick_device.device;
        cpumask_clear_cpu(cpu, mask);
        // the hrtimer device's handler runs from hrtimer context: running
        // the tick handler from there would recurse into the hrtimer code
        local = !(bc->features & FEAT_HRTIMER);
    }
    if (!cpumask_empty(mask)) {
        tick_device *td = tick_get_device((int)cpumask_first(mask));
        td->device->broadcast_fn(mask);
    }
    return local;
}

static bool tick_do_periodic_broadcast(void) __requires(broadcast_lock)
{
    cpumask_and(&broadcast_tmpmask, cpu_online_mask, &tick_broadcast_mask);
    return tick_do_broadcast(&broadcast_tmpmask);
}

void tick_handle_periodic_broadcast(clock_event_device *dev)
{
    tick_device *td = this_cpu_ptr(&tick_cpu_device);
    spin_lock(&broadcast_lock);
    if (clockevent_state_shutdown(broadcast_tick_device.device)) {
        spin_unlock(&broadcast_lock);
        return;
    }
    bool bc_local = tick_do_periodic_broadcast();
    if (clockevent_state_oneshot(dev)) {
        ktime_t next = dev->next_event + TICK_NSEC;
        clockevents_program_event(dev, next, true);
    }
    spin_unlock(&broadcast_lock);
    // outside the lock: the handler may switch to one-shot and take it
    if (bc_local)
        td->device->event_handler(td->device);
}

void tick_broadcast_control(enum tick_broadcast_mode mode)
{
    clock_event_device *bc, *dev;
    unsigned int cpu;
    unsigned long flags;
    local_irq_save(flags);
    tick_device *td = this_cpu_ptr(&tick_cpu_device);
    dev = td->device;
    // only a device that stops in idle needs broadcast
    if (!dev || !(dev->features & FEAT_STOPS_IN_IDLE) || (dev->features & FEAT_DUMMY)) {
        local_irq_restore(flags);
        return;
    }
    spin_lock(&broadcast_lock);
    cpu = smp_processor_id();
    bc = broadcast_tick_device.device;
    bool bc_stopped = cpumask_empty(&tick_broadcast_mask);
    switch (mode) {
    case TICK_BROADCAST_FORCE:
        broadcast_forced = 1;
        fallthrough;
    case TICK_BROADCAST_ON:
        cpumask_set_cpu(cpu, &broadcast_on_mask);
        if (!cpumask_test_cpu(cpu, &tick_broadcast_mask)) {
            cpumask_set_cpu(cpu, &tick_broadcast_mask);
            // the broadcast device ticks for this CPU now
            if (bc && !(bc->features & FEAT_HRTIMER) && broadcast_tick_device.mode == MODE_PERIODIC)
                clockevents_shutdown(dev);
        }
        break;
    case TICK_BROADCAST_OFF:
        if (broadcast_forced)
            break;
        cpumask_clear_cpu(cpu, &broadcast_on_mask);
        if (cpumask_test_cpu(cpu, &tick_broadcast_mask)) {
            cpumask_clear_cpu(cpu, &tick_broadcast_mask);
            if (broadcast_tick_device.mode == MODE_PERIODIC)
                tick_setup_periodic(dev, 0);
        }
        break;
    }
    if (bc) {
        if (cpumask_empty(&tick_broadcast_mask)) {
            if (!bc_stopped)
                clockevents_shutdown(bc);
        } else if (bc_stopped) {
            if (broadcast_tick_device.mode == MODE_PERIODIC)
                tick_broadcast_start_periodic(bc);
            else
                tick_broadcast_setup_oneshot(bc, false);
        }
    }
    spin_unlock(&broadcast_lock);
    local_irq_restore(flags);
}

// ---- one-shot broadcast --------------------------------------------------------------

static void tick_broadcast_set_affinity(clock_event_device *bc, const cpumask *mask)
{
    if (!(bc->features & FEAT_DYNIRQ))
        return;
    if (cpumask_equal(bc->cpumask, mask))
        return;
    bc->cpumask = mask;
    // its interrupt goes to the CPU whose event comes next
    (void)irq_set_affinity((unsigned int)bc->irq, bc->cpumask);
}

static void tick_broadcast_set_event(clock_event_device *bc, int cpu, ktime_t expires)
{
    if (!clockevent_state_oneshot(bc))
        clockevents_switch_state(bc, STATE_ONESHOT);
    clockevents_program_event(bc, expires, true);
    tick_broadcast_set_affinity(bc, cpumask_of((unsigned int)cpu));
}

bool tick_check_broadcast_expired(void)
{
    return cpumask_test_cpu(smp_processor_id(), &broadcast_force_mask);
}

void tick_check_oneshot_broadcast_this_cpu(void)
{
    if (cpumask_test_cpu(smp_processor_id(), &tick_broadcast_oneshot_mask)) {
        tick_device *td = this_cpu_ptr(&tick_cpu_device);
        // the CPU is awake: its own device takes its events again
        if (td->mode == MODE_ONESHOT)
            clockevents_switch_state(td->device, STATE_ONESHOT);
    }
}

static void tick_handle_oneshot_broadcast(clock_event_device *dev)
{
    ktime_t now, next_event = KTIME_MAX;
    int next_cpu = 0;
    unsigned int cpu;
    spin_lock(&broadcast_lock);
    dev->next_event = KTIME_MAX;
    cpumask_clear(&broadcast_tmpmask);
    now = ktime_get();
    for_each_cpu(cpu, &tick_broadcast_oneshot_mask) {
        // an offline CPU in the mask is kept out of delivery below
        tick_device *td = tick_get_device((int)cpu);
        if (!td->device)
            continue;
        if (td->device->next_event <= now) {
            cpumask_set_cpu(cpu, &broadcast_tmpmask);
            cpumask_set_cpu(cpu, &broadcast_pending_mask);
        } else if (td->device->next_event < next_event) {
            next_event = td->device->next_event;
            next_cpu = (int)cpu;
        }
    }
    // the current CPU is served now, whatever happens below
    cpumask_clear_cpu(smp_processor_id(), &broadcast_pending_mask);
    cpumask_or(&broadcast_tmpmask, &broadcast_tmpmask, &broadcast_force_mask);
    cpumask_clear(&broadcast_force_mask);
    cpumask tmp;
    cpumask_andnot(&tmp, &broadcast_tmpmask, cpu_online_mask);
    if (WARN_ON_ONCE(!cpumask_empty(&tmp)))
        cpumask_and(&broadcast_tmpmask, &broadcast_tmpmask, cpu_online_mask);
    bool bc_local = tick_do_broadcast(&broadcast_tmpmask);
    if (next_event != KTIME_MAX)
        tick_broadcast_set_event(dev, next_cpu, next_event);
    spin_unlock(&broadcast_lock);
    if (bc_local) {
        tick_device *td = this_cpu_ptr(&tick_cpu_device);
        td->device->event_handler(td->device);
    }
}

static int broadcast_needs_cpu(clock_event_device *bc, int cpu)
{
    if (!(bc->features & FEAT_HRTIMER))
        return 0;
    if (bc->next_event == KTIME_MAX)
        return 0;
    return bc->broadcast_cpu == cpu ? -EBUSY : 0;
}

static void broadcast_shutdown_local(clock_event_device *bc, clock_event_device *dev)
{
    // with the hrtimer device, this CPU stays awake when it runs the
    // broadcast hrtimer or its own event comes first
    if (bc->features & FEAT_HRTIMER) {
        if (broadcast_needs_cpu(bc, smp_processor_id()))
            return;
        if (dev->next_event < bc->next_event)
            return;
    }
    clockevents_switch_state(dev, STATE_SHUTDOWN);
}

static int ___tick_broadcast_oneshot_control(enum tick_broadcast_state state, tick_device *td, int cpu)
{
    clock_event_device *bc, *dev = td->device;
    int ret = 0;
    ktime_t now;
    spin_lock(&broadcast_lock);
    bc = broadcast_tick_device.device;
    if (state == TICK_BROADCAST_ENTER) {
        // the hrtimer device runs on this CPU: it cannot go deep
        ret = broadcast_needs_cpu(bc, cpu);
        if (ret)
            goto out;
        if (broadcast_tick_device.mode == MODE_PERIODIC) {
            if (bc->features & FEAT_HRTIMER)
                ret = -EBUSY;
            goto out;
        }
        if (cpumask_test_cpu((unsigned int)cpu, &tick_broadcast_oneshot_mask))
            goto out;
        cpumask_set_cpu((unsigned int)cpu, &tick_broadcast_oneshot_mask);
        WARN_ON_ONCE(cpumask_test_cpu((unsigned int)cpu, &broadcast_pending_mask));
        broadcast_shutdown_local(bc, dev);
        // its wake-up is already due: the idle loop polls instead
        if (cpumask_test_cpu((unsigned int)cpu, &broadcast_force_mask)) {
            ret = -EBUSY;
        } else if (dev->next_event < bc->next_event) {
            tick_broadcast_set_event(bc, cpu, dev->next_event);
            // the hrtimer moved onto this CPU: it must stay awake
            ret = broadcast_needs_cpu(bc, cpu);
            if (ret)
                cpumask_clear_cpu((unsigned int)cpu, &tick_broadcast_oneshot_mask);
        }
    } else {
        if (cpumask_test_and_clear_cpu((unsigned int)cpu, &tick_broadcast_oneshot_mask)) {
            clockevents_switch_state(dev, STATE_ONESHOT);
            // the broadcast interrupt is on its way and runs the handler
            if (cpumask_test_and_clear_cpu((unsigned int)cpu, &broadcast_pending_mask))
                goto out;
            if (dev->next_event == KTIME_MAX)
                goto out;
            // reprogramming an expired event would ping-pong with the
            // broadcast handler, which has not run yet: it runs this one
            now = ktime_get();
            if (dev->next_event <= now) {
                cpumask_set_cpu((unsigned int)cpu, &broadcast_force_mask);
                goto out;
            }
            tick_program_event(dev->next_event, 1);
        }
    }
out:
    spin_unlock(&broadcast_lock);
    return ret;
}

static int tick_oneshot_wakeup_control(enum tick_broadcast_state state, tick_device *td, int cpu)
{
    clock_event_device *dev = td->device, *wd = per_cpu(tick_oneshot_wakeup_device, cpu);
    if (!wd || !dev || td->mode != MODE_ONESHOT)
        return -ENODEV;
    switch (state) {
    case TICK_BROADCAST_ENTER:
        clockevents_switch_state(dev, STATE_ONESHOT_STOPPED);
        clockevents_switch_state(wd, STATE_ONESHOT);
        clockevents_program_event(wd, dev->next_event, true);
        break;
    case TICK_BROADCAST_EXIT:
        // the wake-up device has not fired yet: nothing more to do
        if (clockevent_state_oneshot(wd))
            break;
        return -ENODEV;
    }
    return 0;
}

int tick_broadcast_oneshot_control(enum tick_broadcast_state state)
{
    tick_device *td = this_cpu_ptr(&tick_cpu_device);
    int cpu = smp_processor_id();
    if (!td->device || !(td->device->features & FEAT_STOPS_IN_IDLE))
        return 0;
    if (!tick_oneshot_wakeup_control(state, td, cpu))
        return 0;
    if (broadcast_tick_device.device)
        return ___tick_broadcast_oneshot_control(state, td, cpu);
    // no broadcast device: the CPU must not enter a state that stops its tick
    return state == TICK_BROADCAST_ENTER ? -EBUSY : 0;
}

int tick_broadcast_enter(void) { return tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER); }
void tick_broadcast_exit(void) { (void)tick_broadcast_oneshot_control(TICK_BROADCAST_EXIT); }

static void tick_broadcast_init_next_event(const cpumask *mask, ktime_t expires)
{
    unsigned int cpu;
    for_each_cpu(cpu, mask) {
        tick_device *td = tick_get_device((int)cpu);
        if (td->device)
            td->device->next_event = expires;
    }
}

static void tick_broadcast_setup_oneshot(clock_event_device *bc, bool from_periodic) __requires(broadcast_lock)
{
    int cpu = smp_processor_id();
    ktime_t nexttick = 0;
    if (!bc)
        return;
    if (bc->event_handler == tick_handle_oneshot_broadcast) {
        // already set up: only this CPU is served by its own device again
        cpumask_clear_cpu((unsigned int)cpu, &tick_broadcast_oneshot_mask);
        cpumask_clear_cpu((unsigned int)cpu, &broadcast_pending_mask);
        return;
    }
    bc->event_handler = tick_handle_oneshot_broadcast;
    bc->next_event = KTIME_MAX;
    if (from_periodic) {
        // the CPUs served periodically so far wait for the next period
        cpumask_copy(&broadcast_tmpmask, &tick_broadcast_mask);
        cpumask_clear_cpu((unsigned int)cpu, &broadcast_tmpmask);
        cpumask_or(&tick_broadcast_oneshot_mask, &tick_broadcast_oneshot_mask, &broadcast_tmpmask);
        spin_lock(&jiffies_lock);
        nexttick = next_period;
        spin_unlock(&jiffies_lock);
        tick_broadcast_init_next_event(&broadcast_tmpmask, nexttick);
        if (clockevent_state_oneshot(bc))
            return;
    }
    if (!cpumask_empty(&tick_broadcast_oneshot_mask))
        tick_broadcast_set_event(bc, cpu, nexttick);
}

static void tick_broadcast_switch_to_oneshot_locked(void) __requires(broadcast_lock)
{
    bool was_periodic = broadcast_tick_device.mode == MODE_PERIODIC;
    broadcast_tick_device.mode = MODE_ONESHOT;
    clock_event_device *bc = broadcast_tick_device.device;
    if (bc)
        tick_broadcast_setup_oneshot(bc, was_periodic);
}

void tick_broadcast_switch_to_oneshot(void)
{
    unsigned long flags;
    spin_lock_irqsave(&broadcast_lock, flags);
    tick_broadcast_switch_to_oneshot_locked();
    spin_unlock_irqrestore(&broadcast_lock, flags);
}

int tick_broadcast_update_freq(clock_event_device *dev, u32 freq)
{
    if (!tick_is_broadcast_device(dev))
        return -ENODEV;
    unsigned long flags;
    spin_lock_irqsave(&broadcast_lock, flags);
    int ret = __clockevents_update_freq(dev, freq);
    spin_unlock_irqrestore(&broadcast_lock, flags);
    return ret;
}

// ---- hot-plug, suspend ---------------------------------------------------------------

void tick_broadcast_offline(unsigned int cpu)
{
    spin_lock(&broadcast_lock);
    cpumask_clear_cpu(cpu, &broadcast_on_mask);
    cpumask_clear_cpu(cpu, &tick_broadcast_mask);
    (void)tick_set_oneshot_wakeup_device(nullptr, (int)cpu);
    cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
    cpumask_clear_cpu(cpu, &broadcast_pending_mask);
    cpumask_clear_cpu(cpu, &broadcast_force_mask);
    // in periodic mode nobody needs the device any more
    clock_event_device *bc = broadcast_tick_device.device;
    if (broadcast_tick_device.mode == MODE_PERIODIC && bc && cpumask_empty(&tick_broadcast_mask))
        clockevents_shutdown(bc);
    spin_unlock(&broadcast_lock);
}

void hotplug_cpu__broadcast_tick_pull(int deadcpu)
{
    clock_event_device *bc = broadcast_tick_device.device;
    unsigned long flags;
    spin_lock_irqsave(&broadcast_lock, flags);
    if (bc && broadcast_needs_cpu(bc, deadcpu)) {
        // this CPU's own wake-up may already be due
        if (cpumask_test_and_clear_cpu(smp_processor_id(), &broadcast_force_mask)) {
            clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->device;
            tick_program_event(dev->next_event, 1);
        }
        // reprogramming moves the broadcast hrtimer to this CPU
        clockevents_program_event(bc, bc->next_event, true);
    }
    spin_unlock_irqrestore(&broadcast_lock, flags);
}

void tick_suspend_broadcast(void)
{
    unsigned long flags;
    spin_lock_irqsave(&broadcast_lock, flags);
    clock_event_device *bc = broadcast_tick_device.device;
    if (bc)
        clockevents_shutdown(bc);
    spin_unlock_irqrestore(&broadcast_lock, flags);
}

bool tick_resume_check_broadcast(void)
{
    if (broadcast_tick_device.mode == MODE_ONESHOT)
        return false;
    return cpumask_test_cpu(smp_processor_id(), &tick_broadcast_mask);
}

void tick_resume_broadcast(void)
{
    unsigned long flags;
    spin_lock_irqsave(&broadcast_lock, flags);
    clock_event_device *bc = broadcast_tick_device.device;
    if (bc) {
        (void)clockevents_tick_resume(bc);
        if (!cpumask_empty(&tick_broadcast_mask)) {
            if (broadcast_tick_device.mode == MODE_PERIODIC)
                tick_broadcast_start_periodic(bc);
            else
                clockevents_switch_state(bc, STATE_ONESHOT);
        }
    }
    spin_unlock_irqrestore(&broadcast_lock, flags);
}

void __init tick_broadcast_init(void)
{
    cpumask_clear(&tick_broadcast_mask);
    cpumask_clear(&broadcast_on_mask);
    cpumask_clear(&broadcast_tmpmask);
    cpumask_clear(&tick_broadcast_oneshot_mask);
    cpumask_clear(&broadcast_pending_mask);
    cpumask_clear(&broadcast_force_mask);
}
