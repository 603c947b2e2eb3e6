// Tickless idle in the real machine: a CPU that sleeps stops its tick (few
// timer interrupts over a stretch of guest time, the jiffies duty given
// away), yet its timers fire on time, jiffies stay right, and the idle time
// is accounted. Also the broadcast layer's set-up on a machine whose timers
// keep running in idle.
#include <asm/irq.h>
#include <ovrel/cpumask.h>
#include <ovrel/delay.h>
#include <ovrel/errno.h>
#include <ovrel/hrtimer.h>
#include <ovrel/irq.h>
#include <ovrel/irqflags.h>
#include <ovrel/jiffies.h>
#include <ovrel/ktest.h>
#include <ovrel/sched.h>
#include <ovrel/sched/cputime.h>
#include <ovrel/smp.h>
#include <ovrel/string.h>
#include <ovrel/tick.h>
#include <ovrel/timekeeping.h>
#include <ovrel/timer.h>
#include <ovrel/timer_list.h>
#include "../../kernel/time/tick-internal.h"

namespace {

// Pins the test thread to one CPU for the scope.
struct pin_cpu {
    cpumask saved;
    int cpu;
    explicit pin_cpu(int c) : cpu(c)
    {
        cpumask_copy(&saved, &current->cpus_mask);
        (void)set_cpus_allowed_ptr(current, cpumask_of((unsigned int)c));
    }
    ~pin_cpu() { (void)set_cpus_allowed_ptr(current, &saved); }
};

struct idle_probe {
    hrtimer t;
    timer_list wt;
    ktime_t expires;
    ktime_t fired_at;
    unsigned long jiffies_at;
    int cpu;
    int duty_at;
    bool stopped_at;
    bool fired;
    unsigned long wheel_fired_at;
    ktime_t wheel_fired_ktime;
    int wheel_cpu;
};
idle_probe probe;

enum hrtimer_restart probe_fn(hrtimer *t)
{
    idle_probe *p = container_of(t, idle_probe, t);
    p->fired_at = ktime_get();
    p->jiffies_at = jiffies;
    p->cpu = (int)smp_processor_id();
    // the interrupt that woke the CPU does not restart its tick
    p->stopped_at = tick_nohz_tick_stopped();
    p->duty_at = READ_ONCE(jiffies_cpu);
    WRITE_ONCE(p->fired, true);
    return HRTIMER_NORESTART;
}

void probe_wheel_fn(timer_list *t)
{
    idle_probe *p = from_timer(p, t, wt);
    p->wheel_fired_at = jiffies;
    p->wheel_fired_ktime = ktime_get();
    p->wheel_cpu = (int)smp_processor_id();
}

unsigned int timer_irqs(int cpu)
{
    clock_event_device *dev = tick_get_device(cpu)->device;
    return dev && dev->irq >= 0 ? kstat_irqs_cpu((unsigned int)dev->irq, cpu) : 0;
}

// The last online CPU: on the larger machines not the boot CPU, which
// holds the jiffies duty at first.
int test_cpu(void)
{
    int last = 0;
    unsigned int cpu;
    for_each_cpu(cpu, cpu_online_mask)
        last = (int)cpu;
    return last;
}

} // namespace

// The test thread sleeps 400 ms on its CPU, which has nothing else to do:
// the tick stops, an hrtimer and a wheel timer armed for the middle of the
// sleep fire on time on that CPU, jiffies follow the clock, and the CPU's
// idle time grows.
KTEST(nohz_idle_cpu_stops_its_tick)
{
    int cpu = test_cpu();
    pin_cpu pin(cpu);
    KASSERT((int)smp_processor_id() == cpu);
    tick_sched_report rep;
    tick_sched_get_report(cpu, &rep);
    KASSERT(rep.nohz_mode != NOHZ_INACTIVE);
    // let start-up work settle before measuring
    msleep(50);

    probe = {};
    hrtimer_init(&probe.t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
    probe.t.function = probe_fn;
    timer_setup(&probe.wt, probe_wheel_fn, TIMER_PINNED);

    kernel_cpustat st0;
    kcpustat_cpu_fetch(&st0, cpu);
    u64 idle0 = get_cpu_idle_time_us(cpu, nullptr);
    unsigned long sleeps0 = rep.idle_sleeps;
    unsigned int irqs0 = timer_irqs(cpu);
    unsigned long j0 = jiffies;
    ktime_t k0 = ktime_get();
    probe.expires = k0 + 150 * NSEC_PER_MSEC;
    hrtimer_start(&probe.t, probe.expires, HRTIMER_MODE_ABS_PINNED_HARD);
    unsigned long wheel_expires = jiffies + msecs_to_jiffies(250);
    mod_timer(&probe.wt, wheel_expires);

    msleep(400);

    ktime_t k1 = ktime_get();
    unsigned long j1 = jiffies;
    unsigned int irqs1 = timer_irqs(cpu);
    u64 idle1 = get_cpu_idle_time_us(cpu, nullptr);
    kernel_cpustat st1;
    kcpustat_cpu_fetch(&st1, cpu);
    tick_sched_get_report(cpu, &rep);
    hrtimer_cancel(&probe.t);
    timer_delete_sync(&probe.wt);

    s64 slept_ms = (k1 - k0) / NSEC_PER_MSEC;
    unsigned long ticks = (unsigned long)((k1 - k0) / TICK_NSEC);
    pr_info("nohz: cpu %d slept %lld ms: %u timer interrupts for %lu ticks, %lu idle sleeps, idle +%llu us\n", cpu,
            (long long)slept_ms, irqs1 - irqs0, ticks, rep.idle_sleeps - sleeps0,
            (unsigned long long)(idle1 - idle0));
    KEXPECT(slept_ms >= 400);
    // a running tick would have interrupted the CPU once per tick
    KEXPECT(irqs1 - irqs0 < ticks / 2);
    KEXPECT(rep.idle_sleeps > sleeps0);
    // jiffies kept pace with the clock over the sleep
    KEXPECT(j1 - j0 + 2 >= ticks && j1 - j0 <= ticks + 2);

    // the hrtimer woke the CPU from tickless idle, on time
    KASSERT(READ_ONCE(probe.fired));
    KEXPECT(probe.cpu == cpu);
    KEXPECT(probe.stopped_at);
    KEXPECT(probe.duty_at != cpu);
    KEXPECT(probe.fired_at >= probe.expires);
    // (a stalled host may delay it; a timer left to the end of the sleep
    // would be 250 ms late)
    KEXPECT(probe.fired_at - probe.expires < 100 * NSEC_PER_MSEC);
    // jiffies were brought up to date by the wake-up interrupt
    unsigned long expect_j = (unsigned long)((probe.fired_at - k0) / TICK_NSEC);
    KEXPECT(probe.jiffies_at - j0 + 2 >= expect_j && probe.jiffies_at - j0 <= expect_j + 2);

    // the wheel timer ran on its CPU, not early, and about on time
    KEXPECT(probe.wheel_cpu == cpu);
    KEXPECT(time_after_eq(probe.wheel_fired_at, wheel_expires));
    KEXPECT(probe.wheel_fired_ktime - k0 >= 240 * NSEC_PER_MSEC);
    KEXPECT(probe.wheel_fired_ktime - k0 < 350 * NSEC_PER_MSEC);

    // the idle statistics and the /proc/stat idle time grew with the sleep
    KEXPECT(idle1 != (u64)-1 && idle1 - idle0 >= 250 * 1000);
    u64 stat_idle = st1.cpustat[CPUTIME_IDLE] - st0.cpustat[CPUTIME_IDLE];
    KEXPECT(stat_idle >= 250 * NSEC_PER_MSEC);
    KEXPECT(stat_idle <= (u64)(k1 - k0) + 2 * TICK_NSEC);
}

// A CPU that stops its tick while holding the jiffies duty gives it away;
// the duty goes to whichever CPU ticks next, and jiffies never stall.
KTEST(nohz_jiffies_duty_moves)
{
    int cpu = test_cpu();
    pin_cpu pin(cpu);
    KASSERT((int)smp_processor_id() == cpu);
    // busy: this CPU ticks (and may take the duty), the others may sleep
    mdelay(50);
    pr_info("nohz: duty on cpu %d (test cpu %d)\n", READ_ONCE(jiffies_cpu), cpu);
    unsigned long j0 = jiffies;
    ktime_t k0 = ktime_get();
    probe = {};
    hrtimer_init(&probe.t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
    probe.t.function = probe_fn;
    probe.expires = k0 + 100 * NSEC_PER_MSEC;
    hrtimer_start(&probe.t, probe.expires, HRTIMER_MODE_ABS_PINNED_HARD);
    msleep(200);
    hrtimer_cancel(&probe.t);
    KASSERT(READ_ONCE(probe.fired));
    // while this CPU slept with its tick stopped it did not hold the duty
    if (probe.stopped_at)
        KEXPECT(probe.duty_at != cpu);
    else
        pr_info("nohz: the tick ran when the probe fired\n");
    unsigned long ticks = (unsigned long)((ktime_get() - k0) / TICK_NSEC);
    KEXPECT(jiffies - j0 + 2 >= ticks);
    // busy again: the duty is held by somebody once the CPUs tick
    mdelay(20);
    KEXPECT(READ_ONCE(jiffies_cpu) >= 0);
}

// The hrtimer pseudo device serves as the broadcast device (the arch timer
// is a per-CPU device that keeps running in idle, so no CPU uses it), and
// entering broadcast idle is a no-op for such a device.
KTEST(nohz_broadcast_setup)
{
    tick_device *bc = tick_get_broadcast_device();
    KASSERT(bc->device);
    KEXPECT(!strcmp(bc->device->name, "bc_hrtimer"));
    KEXPECT(bc->device->features == 0x86);
    KEXPECT(bc->device->rating == 0);
    // every CPU runs one-shot, so broadcast does too
    KEXPECT(tick_broadcast_oneshot_active());
    KEXPECT(tick_broadcast_oneshot_available());
    KEXPECT(cpumask_empty(tick_get_broadcast_mask()));
    KEXPECT(cpumask_empty(tick_get_broadcast_oneshot_mask()));
    unsigned long flags;
    local_irq_save(flags);
    KEXPECT(tick_broadcast_enter() == 0);
    KEXPECT(cpumask_empty(tick_get_broadcast_oneshot_mask()));
    tick_broadcast_exit();
    KEXPECT(!tick_check_broadcast_expired());
    local_irq_restore(flags);
    // a device of equal rating does not replace it
    static clock_event_device same = {};
    same.name = "ktest-bc";
    same.rating = 0;
    same.features = FEAT_ONESHOT;
    same.cpumask = cpu_possible_mask;
    same.irq = -1;
    clock_event_device *before = bc->device;
    local_irq_save(flags);
    tick_install_broadcast_device(&same, (int)smp_processor_id());
    // nor does a dummy one, however well rated
    same.features = FEAT_ONESHOT | FEAT_DUMMY;
    same.rating = 1000;
    tick_install_broadcast_device(&same, (int)smp_processor_id());
    local_irq_restore(flags);
    KEXPECT(bc->device == before);
    KEXPECT(tick_get_wakeup_device((int)smp_processor_id()) == nullptr);
}

// A CPU whose timer stops in deep idle asks for the broadcast: with the
// hrtimer device the broadcast hrtimer goes to that CPU's next event, so
// that very CPU must stay awake (-EBUSY) and is not left waiting in the
// mask; the hrtimer later fires with nobody to serve and parks.
KTEST(nohz_broadcast_hrtimer_keeps_its_cpu_awake)
{
    tick_device *bc = tick_get_broadcast_device();
    KASSERT(bc->device && (bc->device->features & FEAT_HRTIMER));
    int cpu = smp_processor_id();
    clock_event_device *dev = tick_get_device(cpu)->device;
    KASSERT(dev && !(dev->features & FEAT_STOPS_IN_IDLE));
    unsigned long flags;
    local_irq_save(flags);
    dev->features |= FEAT_STOPS_IN_IDLE;
    ktime_t own = dev->next_event;
    int ret = tick_broadcast_enter();
    bool in_mask = cpumask_test_cpu((unsigned int)cpu, tick_get_broadcast_oneshot_mask());
    int bc_cpu = bc->device->broadcast_cpu;
    ktime_t bc_next = bc->device->next_event;
    tick_broadcast_exit();
    bool expired = tick_check_broadcast_expired();
    dev->features &= ~FEAT_STOPS_IN_IDLE;
    local_irq_restore(flags);
    KEXPECT(own != KTIME_MAX);
    KEXPECT(ret == -EBUSY);
    KEXPECT(!in_mask);
    KEXPECT(bc_cpu == cpu);
    KEXPECT(bc_next == own);
    KEXPECT(!expired);
    // the broadcast hrtimer fires, finds nobody waiting and parks
    msleep(20);
    KEXPECT(bc->device->next_event == KTIME_MAX);
    KEXPECT(cpumask_empty(tick_get_broadcast_oneshot_mask()));
}

// With "nohz=off" an idle CPU keeps ticking, and no idle statistics are
// kept (the tick accounts idle time instead).
KTEST(nohz_off_keeps_the_tick)
{
    if (nohz_enabled)
        KSKIP("tickless idle is on (boot with nohz=off)");
    int cpu = smp_processor_id();
    unsigned int irqs0 = timer_irqs(cpu);
    ktime_t k0 = ktime_get();
    msleep(200);
    unsigned long ticks = (unsigned long)((ktime_get() - k0) / TICK_NSEC);
    unsigned int irqs = timer_irqs(cpu) - irqs0;
    pr_info("nohz: off: %u timer interrupts for %lu ticks\n", irqs, ticks);
    // a tick per period, though a stalled host may merge a few
    KEXPECT(irqs >= ticks / 2);
    KEXPECT(!tick_nohz_tick_stopped_cpu(cpu));
    KEXPECT(get_cpu_idle_time_us(cpu, nullptr) == (u64)-1);
}

