// The per-CPU tick device: choosing the best clock-event device for each
// CPU, the periodic tick (emulated on one-shot devices), the jiffies duty,
// and switching a device to one-shot mode.
#include <asm/irq.h>
#include <asm/ptrace.h>
#include <ovrel/bug.h>
#include <ovrel/clockchips.h>
#include <ovrel/errno.h>
#include <ovrel/hrtimer.h>
#include <ovrel/init.h>
#include <ovrel/interrupt.h>
#include <ovrel/jiffies.h>
#include <ovrel/module.h>
#include <ovrel/printk.h>
#include <ovrel/tick.h>
#include <ovrel/tick.h>
#include <ovrel/timekeeping.h>
#include <ovrel/timer.h>
#include <ovrel/sched_clock.h>
#include <ovrel/cpumask.h>
#include "tick-internal.h"

DEFINE_PER_CPU(tick_device, tick_cpu_device);
int jiffies_cpu = TICK_DO_TIMER_BOOT;
int jiffies_boot_cpu = -1;
ktime_t next_period;
DEFINE_SPINLOCK(jiffies_lock);

tick_device *tick_get_device(int cpu) { return &per_cpu(tick_cpu_device, cpu); }

bool tick_is_oneshot_available(void)
{
    clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->device;
    if (!dev || !(dev->features & FEAT_ONESHOT))
        return false;
    // a device that stops in idle needs a one-shot broadcast device
    if (!(dev->features & FEAT_STOPS_IN_IDLE))
        return true;
    return tick_broadcast_oneshot_available();
}

static bool interrupted_user_mode(void)
{
    pt_regs *regs = get_irq_regs();
    return regs && user_mode(regs);
}

static void tick_periodic(int cpu)
{
    if (jiffies_cpu == cpu) {
        spin_lock(&jiffies_lock);
        next_period += TICK_NSEC;
        do_timer(1);
        spin_unlock(&jiffies_lock);
        update_wall_time();
    }
    update_process_times(interrupted_user_mode());
}

void tick_handle_periodic(clock_event_device *dev)
{
    int cpu = smp_processor_id();
    ktime_t next = dev->next_event;
    tick_periodic(cpu);
    // emulated periodic mode on a one-shot device: program the next period,
    // catching up missed ones when the clock source can be trusted
    if (dev->event_handler != tick_handle_periodic || !clockevent_state_oneshot(dev))
        return;
    for (;;) {
        next += TICK_NSEC;
        if (!clockevents_program_event(dev, next, false))
            return;
        if (timekeeping_valid_for_hres())
            tick_periodic(cpu);
    }
}

void tick_setup_periodic(clock_event_device *dev, int broadcast)
{
    dev->event_handler = broadcast ? tick_handle_periodic_broadcast : tick_handle_periodic;
    if (dev->features & FEAT_DUMMY)
        return;
    if ((dev->features & FEAT_PERIODIC) && !tick_broadcast_oneshot_active()) {
        clockevents_switch_state(dev, STATE_PERIODIC);
        return;
    }
    spin_lock(&jiffies_lock);
    ktime_t next = next_period;
    spin_unlock(&jiffies_lock);
    clockevents_switch_state(dev, STATE_ONESHOT);
    for (;;) {
        if (!clockevents_program_event(dev, next, false))
            return;
        next += TICK_NSEC;
    }
}

void tick_setup_oneshot(clock_event_device *newdev, void (*handler)(clock_event_device *), ktime_t nextevt)
{
    newdev->event_handler = handler;
    clockevents_switch_state(newdev, STATE_ONESHOT);
    clockevents_program_event(newdev, nextevt, true);
}

static void tick_setup_device(tick_device *td, clock_event_device *newdev, int cpu)
{
    void (*handler)(clock_event_device *) = nullptr;
    ktime_t next_event = 0;
    if (!td->device) {
        // the first CPU with a tick device advances jiffies
        if (jiffies_cpu == TICK_DO_TIMER_BOOT) {
            jiffies_cpu = cpu;
            next_period = ktime_get();
            // a full-tickless boot CPU hands the duty to the first
            // housekeeping CPU
            if (tick_nohz_full_cpu(cpu))
                jiffies_boot_cpu = cpu;
        } else if (jiffies_boot_cpu != -1 && !tick_nohz_full_cpu(cpu)) {
            jiffies_cpu = cpu;
            jiffies_boot_cpu = -1;
        }
        td->mode = MODE_PERIODIC;
    } else {
        handler = td->device->event_handler;
        next_event = td->device->next_event;
        td->device->event_handler = clockevents_handle_noop;
    }
    td->device = newdev;
    // A device shared by several CPUs interrupts the one it now ticks for.
    if (newdev->irq >= 0 && !cpumask_equal(newdev->cpumask, cpumask_of(cpu)))
        (void)irq_set_affinity((unsigned int)newdev->irq, cpumask_of(cpu));
    // the broadcast device ticks for this CPU
    if (tick_device_uses_broadcast(newdev, cpu))
        return;
    if (td->mode == MODE_PERIODIC)
        tick_setup_periodic(newdev, 0);
    else
        tick_setup_oneshot(newdev, handler, next_event);
}

static bool tick_check_percpu(clock_event_device *curdev, clock_event_device *newdev, int cpu)
{
    if (!cpumask_test_cpu(cpu, newdev->cpumask))
        return false;
    if (cpumask_equal(newdev->cpumask, cpumask_of(cpu)))
        return true;
    // a shared device serves this CPU only if its interrupt can follow
    if (newdev->irq >= 0 && !irq_can_set_affinity((unsigned int)newdev->irq))
        return false;
    if (curdev && cpumask_equal(curdev->cpumask, cpumask_of(cpu)))
        return false;
    return true;
}

static bool tick_check_preferred(clock_event_device *curdev, clock_event_device *newdev)
{
    if (!(newdev->features & FEAT_ONESHOT)) {
        if (curdev && (curdev->features & FEAT_ONESHOT))
            return false;
        if (tick_oneshot_mode_active())
            return false;
    }
    // a CPU-local device replaces a shared one even with a lower rating
    return !curdev || newdev->rating > curdev->rating || !cpumask_equal(curdev->cpumask, newdev->cpumask);
}

void tick_check_new_device(clock_event_device *newdev)
{
    int cpu = smp_processor_id();
    tick_device *td = this_cpu_ptr(&tick_cpu_device);
    clock_event_device *curdev = td->device;
    if (!tick_check_percpu(curdev, newdev, cpu) || !tick_check_preferred(curdev, newdev)) {
        // it may still serve as broadcast or wake-up device
        tick_install_broadcast_device(newdev, cpu);
        return;
    }
    if (newdev->owner_module && !try_module_get(newdev->owner_module))
        return;
    // the broadcast device is only shut down, never released
    if (tick_is_broadcast_device(curdev)) {
        clockevents_shutdown(curdev);
        curdev = nullptr;
    }
    clockevents_exchange_device(curdev, newdev);
    tick_setup_device(td, newdev, cpu);
    if (newdev->features & FEAT_ONESHOT)
        tick_oneshot_notify();
}

int tick_program_event(s64 expires, int force)
{
    clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->device;
    if (unlikely(expires == KTIME_MAX)) {
        // nothing pending: park the device
        clockevents_switch_state(dev, STATE_ONESHOT_STOPPED);
        dev->next_event = KTIME_MAX;
        return 0;
    }
    if (unlikely(clockevent_state_oneshot_stopped(dev)))
        clockevents_switch_state(dev, STATE_ONESHOT);
    return clockevents_program_event(dev, expires, force);
}

int tick_switch_to_oneshot(void (*handler)(clock_event_device *))
{
    tick_device *td = this_cpu_ptr(&tick_cpu_device);
    clock_event_device *dev = td->device;
    if (!dev || !(dev->features & FEAT_ONESHOT) || (dev->features & FEAT_DUMMY)) {
        pr_info("Clockevents: could not switch to one-shot mode:");
        if (!dev)
            pr_cont(" no tick device\n");
        else if (dev->features & FEAT_DUMMY)
            pr_cont(" %s is not functional.\n", dev->name);
        else
            pr_cont(" %s does not support one-shot mode.\n", dev->name);
        return -EINVAL;
    }
    td->mode = MODE_ONESHOT;
    dev->event_handler = handler;
    clockevents_switch_state(dev, STATE_ONESHOT);
    tick_broadcast_switch_to_oneshot();
    return 0;
}

int tick_oneshot_mode_active(void)
{
    unsigned long flags;
    local_irq_save(flags);
    int ret = this_cpu_ptr(&tick_cpu_device)->mode == MODE_ONESHOT;
    local_irq_restore(flags);
    return ret;
}

int tick_init_highres(void) { return tick_switch_to_oneshot(hrtimer_interrupt); }

void tick_resume_oneshot(void)
{
    clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->device;
    clockevents_switch_state(dev, STATE_ONESHOT);
    clockevents_program_event(dev, ktime_get(), true);
}

void tick_suspend_local(void)
{
    clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->device;
    if (dev)
        clockevents_shutdown(dev);
}

void tick_resume_local(void)
{
    tick_device *td = this_cpu_ptr(&tick_cpu_device);
    clock_event_device *dev = td->device;
    bool broadcast = tick_resume_check_broadcast();
    if (dev) {
        (void)clockevents_tick_resume(dev);
        // the broadcast device ticks for a CPU it serves
        if (!broadcast) {
            if (td->mode == MODE_PERIODIC)
                tick_setup_periodic(dev, 0);
            else
                tick_resume_oneshot();
        }
    }
    hrtimers_resume_local();
}

void tick_suspend(void)
{
    tick_suspend_local();
    tick_suspend_broadcast();
}

void tick_resume(void)
{
    tick_resume_broadcast();
    tick_resume_local();
}

// Suspend-to-idle: the last CPU to freeze suspends timekeeping and the
// scheduler clock, the others only their tick device; the first to thaw
// resumes them.
static DEFINE_SPINLOCK(tick_freeze_lock);
static unsigned int tick_freeze_depth __guarded_by(tick_freeze_lock);

void tick_freeze(void)
{
    spin_lock(&tick_freeze_lock);
    tick_freeze_depth++;
    if (tick_freeze_depth == num_online_cpus()) {
        // FIXME: the "timekeeping_freeze" trace event comes with tracing.
        system_state = SYSTEM_SUSPEND;
        (void)sched_clock_suspend();
        (void)timekeeping_suspend();
    } else {
        tick_suspend_local();
    }
    spin_unlock(&tick_freeze_lock);
}

void tick_unfreeze(void)
{
    spin_lock(&tick_freeze_lock);
    if (tick_freeze_depth == num_online_cpus()) {
        timekeeping_resume();
        sched_clock_resume();
        system_state = SYSTEM_RUNNING;
    } else {
        // FIXME: the soft-lockup detector is told that time jumped once it exists.
        tick_resume_local();
    }
    tick_freeze_depth--;
    spin_unlock(&tick_freeze_lock);
}

bool tick_check_replacement(clock_event_device *curdev, clock_event_device *newdev)
{
    if (!tick_check_percpu(curdev, newdev, (int)smp_processor_id()))
        return false;
    return tick_check_preferred(curdev, newdev);
}

void tick_install_replacement(clock_event_device *newdev)
{
    tick_device *td = this_cpu_ptr(&tick_cpu_device);
    int cpu = smp_processor_id();
    clockevents_exchange_device(td->device, newdev);
    tick_setup_device(td, newdev, cpu);
    if (newdev->features & FEAT_ONESHOT)
        tick_oneshot_notify();
}

void __init tick_init(void)
{
    tick_broadcast_init();
    tick_nohz_init();
}

void tick_handover_do_timer(void)
{
    if (jiffies_cpu != (int)smp_processor_id())
        return;
    unsigned int cpu = cpumask_first(cpu_online_mask);
    jiffies_cpu = cpu < nr_cpu_ids ? (int)cpu : TICK_DO_TIMER_NONE;
}

