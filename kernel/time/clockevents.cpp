// Clock-event devices: the registry, ns/cycle conversion, state changes and
// programming with the minimum-delta retry rule. The tick layer decides
// which device serves which CPU.
#define pr_fmt(fmt) "clockevents: " fmt
#include <ovrel/bug.h>
#include <ovrel/clockchips.h>
#include <ovrel/clocksource.h>
#include <ovrel/errno.h>
#include <ovrel/module.h>
#include <ovrel/percpu.h>
#include <ovrel/printk.h>
#include <ovrel/spinlock.h>
#include <ovrel/timekeeping.h>
#include "tick-internal.h"
#include <ovrel/tick.h>

// Keeps clock-event devices on two lists guarded by clockevents_lock and turns expiry times in
// nanoseconds into device cycles. Registration puts a device on clockevent_devices and offers it
// through tick_check_new_device; clockevents_exchange_device parks a replaced device on
// clockevents_released, which registration then drains by offering those devices again.
// Configuration has to come before one-shot programming, because mult, shift and the delta limits
// computed there bound the programmed distance. State changes go through clockevents_switch_state,
// which records the new state only when the device callback succeeded.
static LIST_HEAD(clockevent_devices);
static LIST_HEAD(clockevents_released);
DEFINE_SPINLOCK(clockevents_lock);

// Computes latch * 2^shift / mult, the inverse of the conversion used when programming. Rounding
// up keeps a minimum from shrinking on the way back: with shift 10 and mult 100, latch 1001 gives
// 1025024 / 100, rounded up to 10251 ns, and 10251 * 100 >> 10 is 1001 again, while 10250 would
// give 1000.
static u64 cev_delta2ns(unsigned long latch, clock_event_device *evt, bool ismax)
{
    u64 clc = (u64)latch << evt->shift;
    if (WARN_ON(!evt->mult))
        evt->mult = 1;
    u64 rnd = (u64)evt->mult - 1;
    // overflow of the shift: the largest value
    if ((clc >> evt->shift) != (u64)latch)
        clc = ~0ULL;
    // round up, unless that overflows or, for the maximum of a device
    // faster than 1 GHz, would pass the device's limit
    if ((~0ULL - clc > rnd) && (!ismax || evt->mult <= (1ULL << evt->shift)))
        clc += rnd;
    clc /= evt->mult;
    // The floor of 1000 ns also keeps min_delta_ns nonzero, so the growing delta in
    // clockevents_program_min_delta really grows.
    return clc > 1000 ? clc : 1000;
}

u64 clockevent_delta2ns(unsigned long latch, clock_event_device *evt) { return cev_delta2ns(latch, evt, false); }

// Calls the device without touching dev->state. A missing shutdown, periodic or oneshot callback
// counts as success, a missing oneshot_stopped callback as -ENOSYS, and a dummy device accepts
// each state without a call.
static int __clockevents_switch_state(clock_event_device *dev, enum clock_event_state state)
{
    if (dev->features & FEAT_DUMMY)
        return 0;
    switch (state) {
    case STATE_DETACHED:
    case STATE_SHUTDOWN:
        return dev->shutdown ? dev->shutdown(dev) : 0;
    case STATE_PERIODIC:
        if (!(dev->features & FEAT_PERIODIC))
            return -ENOSYS;
        return dev->periodic ? dev->periodic(dev) : 0;
    case STATE_ONESHOT:
        if (!(dev->features & FEAT_ONESHOT))
            return -ENOSYS;
        return dev->oneshot ? dev->oneshot(dev) : 0;
    case STATE_ONESHOT_STOPPED:
        // dev->state still holds the previous state here, as the caller updates it afterwards; a
        // device can be stopped only out of one-shot state.
        if (WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", (int)dev->state))
            return -EINVAL;
        return dev->oneshot_stopped ? dev->oneshot_stopped(dev) : -ENOSYS;
    }
    return -ENOSYS;
}

// Failure is not returned: the old state simply stays, so a caller that must know has to look at
// dev->state.
void clockevents_switch_state(clock_event_device *dev, enum clock_event_state state)
{
    if (dev->state == state)
        return;
    if (__clockevents_switch_state(dev, state))
        return;
    dev->state = state;
    // With a zero mult each distance would convert to zero cycles.
    if (clockevent_state_oneshot(dev) && WARN_ON(!dev->mult))
        dev->mult = 1;
}

void clockevents_shutdown(clock_event_device *dev)
{
    clockevents_switch_state(dev, STATE_SHUTDOWN);
    // KTIME_MAX stands for no pending event. It is set even if the device was shut down already.
    dev->next_event = KTIME_MAX;
}

int clockevents_tick_resume(clock_event_device *dev) { return dev->resume ? dev->resume(dev) : 0; }

// Tries growing deltas of min_delta_ns: a device that refuses a close event
// gets a later one, at most ten times.
static int clockevents_program_min_delta(clock_event_device *dev)
{
    u64 delta = 0;
    for (int i = 0; i < 10; i++) {
        delta += dev->min_delta_ns;
        // The clock is read again on each try, so time lost in a refused attempt does not eat into
        // the distance. With min_delta_ns 1000 the tries aim at now + 1000, now + 2000 and so on
        // up to now + 10000.
        dev->next_event = ktime_add_ns(ktime_get(), delta);
        if (clockevent_state_shutdown(dev))
            return 0;
        dev->retries++;
        unsigned long clc = (unsigned long)((delta * dev->mult) >> dev->shift);
        if (dev->set_next_event(clc, dev) == 0)
            return 0;
    }
    return -ETIME;
}

// Without force, an expiry that has passed gives -ETIME and a refusal by the device is returned as
// is; with force, both fall back to the minimum-delta retries.
int clockevents_program_event(clock_event_device *dev, ktime_t expires, bool force)
{
    if (WARN_ON_ONCE(expires < 0))
        return -ETIME;
    // Stored before the shutdown check and before clamping, so it keeps the wanted expiry;
    // __clockevents_update_freq programs from it again.
    dev->next_event = expires;
    if (clockevent_state_shutdown(dev))
        return 0;
    WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", (int)dev->state);
    // These devices take the absolute time, so neither the delta limits nor force apply to them.
    if (dev->features & FEAT_KTIME)
        return dev->set_next_expiry(expires, dev);

    s64 delta = expires - ktime_get();
    if (delta <= 0)
        return force ? clockevents_program_min_delta(dev) : -ETIME;
    // An event beyond the device's range fires early: with a limit of 10 s, an expiry 60 s away
    // interrupts after 10 s, and the remaining wait has to be programmed then.
    if ((u64)delta > dev->max_delta_ns)
        delta = (s64)dev->max_delta_ns;
    if ((u64)delta < dev->min_delta_ns)
        delta = (s64)dev->min_delta_ns;
    unsigned long clc = (unsigned long)(((u64)delta * dev->mult) >> dev->shift);
    int rc = dev->set_next_event(clc, dev);
    return rc && force ? clockevents_program_min_delta(dev) : rc;
}

// Offers the released devices again once a new one arrived.
static void clockevents_notify_released(void)
{
    // The head is read afresh each round, so a device released during tick_check_new_device is
    // offered as well.
    while (!list_empty(&clockevents_released)) {
        clock_event_device *dev = list_first_entry(&clockevents_released, clock_event_device, list_link);
        list_del(&dev->list_link);
        list_add(&dev->list_link, &clockevent_devices);
        tick_check_new_device(dev);
    }
}

void clockevents_register_device(clock_event_device *dev)
{
    dev->state = STATE_DETACHED;
    if (!dev->cpumask) {
        WARN_ON(num_possible_cpus() > 1);
        dev->cpumask = cpumask_of(raw_smp_processor_id());
    }
    unsigned long flags;
    // Held across the offers too: tick_check_new_device runs with this lock taken and interrupts
    // off, and must not take it again.
    spin_lock_irqsave(&clockevents_lock, flags);
    list_add(&dev->list_link, &clockevent_devices);
    tick_check_new_device(dev);
    clockevents_notify_released();
    spin_unlock_irqrestore(&clockevents_lock, flags);
}

// Needs max_delta_cycles and min_delta_cycles set and freq nonzero. A device without one-shot
// support is left alone, since no distances are converted for it.
void clockevents_config(clock_event_device *dev, u32 freq)
{
    if (!(dev->features & FEAT_ONESHOT))
        return;
    // devices wider than 32 bits are limited to ten minutes for precision
    u64 sec = dev->max_delta_cycles;
    // Whole seconds the counter can span: 0xFFFFFFFF cycles at 1 MHz give 4294, which stays, while
    // a wider counter is cut to 600.
    sec /= freq;
    if (!sec)
        sec = 1;
    else if (sec > 600 && dev->max_delta_cycles > 0xFFFFFFFFULL)
        sec = 600;
    if (freq > dev->max_delta_cycles)
        sec = 1;
    // The factors convert nanoseconds to cycles, the opposite direction to a clock source. The two
    // limits below are computed with them and so come after.
    clocks_calc_mult_shift(&dev->mult, &dev->shift, NSEC_PER_SEC, freq, (u32)sec);
    dev->min_delta_ns = cev_delta2ns((unsigned long)dev->min_delta_cycles, dev, false);
    dev->max_delta_ns = cev_delta2ns((unsigned long)dev->max_delta_cycles, dev, true);
}

void clockevents_config_and_register(clock_event_device *dev, u32 freq, unsigned long min_delta,
                                     unsigned long max_delta)
{
    dev->min_delta_cycles = min_delta;
    dev->max_delta_cycles = max_delta;
    clockevents_config(dev, freq);
    clockevents_register_device(dev);
}

// A one-shot device is programmed again for its stored event, without force, so -ETIME is
// possible; a periodic one reloads its period through its callback. In other states the new
// factors take effect at the next programming.
int __clockevents_update_freq(clock_event_device *dev, u32 freq)
{
    clockevents_config(dev, freq);
    if (clockevent_state_oneshot(dev))
        return clockevents_program_event(dev, dev->next_event, false);
    if (clockevent_state_periodic(dev) && !(dev->features & FEAT_DUMMY))
        return (dev->features & FEAT_PERIODIC) ? (dev->periodic ? dev->periodic(dev) : 0) : -ENOSYS;
    return 0;
}

int clockevents_update_freq(clock_event_device *dev, u32 freq)
{
    unsigned long flags;
    local_irq_save(flags);
    // the broadcast device is updated under the broadcast lock
    int ret = tick_broadcast_update_freq(dev, freq);
    // -ENODEV means the broadcast layer did not handle this device, so it is updated directly.
    if (ret == -ENODEV)
        ret = __clockevents_update_freq(dev, freq);
    local_irq_restore(flags);
    return ret;
}

void clockevents_handle_noop(clock_event_device *dev) {}

// Either argument may be null. The lists are changed without locking here, so the caller holds
// clockevents_lock.
void clockevents_exchange_device(clock_event_device *old, clock_event_device *new_dev)
{
    if (old) {
        if (old->owner_module)
            module_put(old->owner_module);
        clockevents_switch_state(old, STATE_DETACHED);
        list_del(&old->list_link);
        list_add(&old->list_link, &clockevents_released);
    }
    if (new_dev) {
        WARN_ON(!clockevent_state_detached(new_dev));
        // The step from detached to shutdown is a real state change, so the device's shutdown
        // callback runs before its first use.
        clockevents_shutdown(new_dev);
    }
}

// Walks from the tail while clockevents_resume walks from the head, so devices resume in the
// reverse of the order they were suspended in.
void clockevents_suspend(void)
{
    for (list_head *pos = clockevent_devices.prev; pos != &clockevent_devices; pos = pos->prev) {
        clock_event_device *dev = list_entry(pos, clock_event_device, list_link);
        if (dev->on_suspend && !clockevent_state_detached(dev))
            dev->on_suspend(dev);
    }
}

void clockevents_resume(void)
{
    clock_event_device *dev;
    list_for_each_entry(dev, &clockevent_devices, list_link)
        if (dev->on_resume && !clockevent_state_detached(dev))
            dev->on_resume(dev);
}

void tick_cleanup_dead_cpu(int cpu)
{
    unsigned long flags;
    spin_lock_irqsave(&clockevents_lock, flags);
    // the tick device is detached without calling it: its registers belong
    // to the dead CPU, and a call here would program this CPU's
    tick_device *td = tick_get_device(cpu);
    clock_event_device *dev = td->device, *tmp;
    td->mode = MODE_PERIODIC;
    if (dev) {
        if (dev->owner_module)
            module_put(dev->owner_module);
        dev->state = STATE_DETACHED;
        dev->event_handler = clockevents_handle_noop;
        td->device = nullptr;
        list_del(&dev->list_link);
    }
    // the unused devices that serve it alone go as well
    list_for_each_entry_safe(dev, tmp, &clockevent_devices, list_link) {
        if (cpumask_test_cpu(cpu, dev->cpumask) && cpumask_weight(dev->cpumask) == 1) {
            // The CPU's tick device has left the list already, so what is found here must be an
            // unused spare; one still in use would mean a CPU depends on it.
            BUG_ON(!clockevent_state_detached(dev));
            list_del(&dev->list_link);
        }
    }
    spin_unlock_irqrestore(&clockevents_lock, flags);
}
