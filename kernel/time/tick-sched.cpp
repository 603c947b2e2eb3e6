// The tick once the tick device runs one-shot: a per-CPU hrtimer (high
// resolution) or the device itself (low resolution) emulates the periodic
// tick, and the jiffies duty advances jiffies from monotonic time. The
// tickless idle side (stopping and restarting this emulated tick) is in
// tick-nohz.cpp.
#include <asm/irq.h>
#include <asm/ptrace.h>
#include <ovrel/bug.h>
#include <ovrel/hrtimer.h>
#include <ovrel/init.h>
#include <ovrel/kstrtox.h>
#include <ovrel/jiffies.h>
#include <ovrel/string.h>
#include <ovrel/tick.h>
#include <ovrel/timekeeping.h>
#include <ovrel/timer.h>
#include <ovrel/timer_list.h>
#include <ovrel/sched.h>
#include <ovrel/sched/loadavg.h>
#include "tick-internal.h"

DEFINE_PER_CPU_ALIGNED(tick_sched_state, tick_cpu_sched);

ktime_t jiffies_base_time;
bool nohz_enabled = true;
unsigned long nohz_active;
// Spreads the CPUs' ticks over half a tick ("skew_tick=1").
static int skew_tick;

tick_sched_state *tick_get_tick_sched(int cpu) { return &per_cpu(tick_cpu_sched, cpu); }

static int __init setup_tick_nohz(char *str)
{
    nohz_enabled = !(str && (!strcmp(str, "off") || !strcmp(str, "0") || !strcmp(str, "n")));
    return 1;
}
__setup("nohz=", setup_tick_nohz);

static int __init skew_tick_setup(char *str)
{
    if (str && *str == '=')
        str++;
    if (str)
        skew_tick = (int)simple_strtol(str, nullptr, 0);
    return 1;
}
__setup("skew_tick", skew_tick_setup);

void tick_do_update_jiffies64(ktime_t now)
{
    // the quick check without the lock
    if (now < __atomic_load_n(&next_period, __ATOMIC_ACQUIRE))
        return;
    spin_lock(&jiffies_lock);
    if (now < next_period) {
        spin_unlock(&jiffies_lock);
        return;
    }
    s64 delta = now - next_period;
    unsigned long ticks = 1;
    if (delta >= TICK_NSEC)
        ticks += (unsigned long)(delta / TICK_NSEC);
    jiffies_base_time += (ktime_t)ticks * TICK_NSEC;
    jiffies = jiffies + ticks;
    __atomic_store_n(&next_period, jiffies_base_time + TICK_NSEC, __ATOMIC_RELEASE);
    calc_global_load();
    spin_unlock(&jiffies_lock);
    update_wall_time();
}

// The first one-shot period, aligned to whole ticks.
static ktime_t tick_init_jiffy_update(void)
{
    spin_lock(&jiffies_lock);
    if (jiffies_base_time == 0) {
        ktime_t p = next_period;
        s64 rem = p % TICK_NSEC;
        if (rem)
            p += TICK_NSEC - rem;
        next_period = p;
        jiffies_base_time = p;
    }
    ktime_t period = jiffies_base_time;
    spin_unlock(&jiffies_lock);
    return period;
}

static void tick_sched_do_timer(tick_sched_state *ts, ktime_t now)
{
    int cpu = smp_processor_id();
    // the duty holder went idle: the first CPU to tick takes the duty over
    if (unlikely(jiffies_cpu == TICK_DO_TIMER_NONE)) {
        WARN_ON_ONCE(tick_nohz_full_running);
        jiffies_cpu = cpu;
    }
    if (jiffies_cpu == cpu)
        tick_do_update_jiffies64(now);
    // a stalled duty holder: after five ticks without progress update here
    if (ts->seen_jiffies == jiffies) {
        if (++ts->stall_count == 5) {
            tick_do_update_jiffies64(now);
            ts->stall_count = 0;
            ts->seen_jiffies = jiffies;
        }
    } else {
        ts->seen_jiffies = jiffies;
        ts->stall_count = 0;
    }
    if (ts->in_idle)
        ts->got_tick_in_idle = 1;
}

static void tick_sched_handle(tick_sched_state *ts, pt_regs *regs)
{
    // a tick while stopped (a forced one): charge it to the idle period
    if (ts->tick_stopped) {
        // FIXME: the soft-lockup detector is told here once it exists.
        if (is_idle_task(current))
            ts->idle_jiffies++;
        ts->next_tick = 0;
    }
    update_process_times(regs && user_mode(regs));
}

static enum hrtimer_restart tick_sched_timer(hrtimer *timer)
{
    tick_sched_state *ts = container_of(timer, tick_sched_state, tick_timer);
    pt_regs *regs = get_irq_regs();
    ktime_t now = ktime_get();
    tick_sched_do_timer(ts, now);
    // outside an interrupt (a softirq run of the queues) only clear next_tick
    if (regs)
        tick_sched_handle(ts, regs);
    else
        ts->next_tick = 0;
    if (unlikely(ts->tick_stopped))
        return HRTIMER_NORESTART;
    hrtimer_forward(timer, now, TICK_NSEC);
    return HRTIMER_RESTART;
}

// The mode says how the tick is emulated; with "nohz=off" it never stops.
static void tick_nohz_activate(tick_sched_state *ts, enum tick_nohz_mode mode)
{
    ts->nohz_mode = mode;
    if (!nohz_enabled)
        return;
    // the first CPU to go tickless tells the timer wheel
    if (!__atomic_fetch_or(&nohz_active, 1UL, __ATOMIC_RELAXED))
        timers_update_nohz();
}

void tick_setup_sched_timer(void)
{
    tick_sched_state *ts = this_cpu_ptr(&tick_cpu_sched);
    ktime_t now = ktime_get();
    hrtimer_init(&ts->tick_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
    ts->tick_timer.function = tick_sched_timer;
    hrtimer_set_expires(&ts->tick_timer, tick_init_jiffy_update());
    // spread the CPUs' ticks over half a tick against jiffies-lock contention
    if (skew_tick) {
        u64 offset = (u64)TICK_NSEC / 2 / num_possible_cpus();
        offset *= smp_processor_id();
        hrtimer_set_expires(&ts->tick_timer, hrtimer_get_expires(&ts->tick_timer) + (ktime_t)offset);
    }
    hrtimer_forward(&ts->tick_timer, now, TICK_NSEC);
    hrtimer_start(&ts->tick_timer, hrtimer_get_expires(&ts->tick_timer), HRTIMER_MODE_ABS_PINNED_HARD);
    tick_nohz_activate(ts, NOHZ_HIGHRES);
}

// The low-resolution tickless handler: the device itself emulates the tick.
static void tick_nohz_handler(clock_event_device *dev)
{
    tick_sched_state *ts = this_cpu_ptr(&tick_cpu_sched);
    ktime_t now = ktime_get();
    dev->next_event = KTIME_MAX;
    tick_sched_do_timer(ts, now);
    tick_sched_handle(ts, get_irq_regs());
    // parked while stopped, so that devices that are not truly one-shot
    // raise no spurious interrupts
    if (unlikely(ts->tick_stopped)) {
        tick_program_event(KTIME_MAX, 1);
        return;
    }
    hrtimer_forward(&ts->tick_timer, now, TICK_NSEC);
    tick_program_event(hrtimer_get_expires(&ts->tick_timer), 1);
}

int tick_check_oneshot_change(int allow_nohz)
{
    tick_sched_state *ts = this_cpu_ptr(&tick_cpu_sched);
    if (!__atomic_exchange_n(&ts->clock_change_pending, 0UL, __ATOMIC_ACQ_REL))
        return 0;
    if (ts->nohz_mode != NOHZ_INACTIVE)
        return 0;
    if (!timekeeping_valid_for_hres() || !tick_is_oneshot_available())
        return 0;
    if (!allow_nohz)
        return 1;
    // low-resolution tickless mode
    if (!nohz_enabled || tick_switch_to_oneshot(tick_nohz_handler))
        return 0;
    hrtimer_init(&ts->tick_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
    hrtimer_set_expires(&ts->tick_timer, tick_init_jiffy_update());
    hrtimer_forward(&ts->tick_timer, ktime_get(), TICK_NSEC);
    tick_program_event(hrtimer_get_expires(&ts->tick_timer), 1);
    tick_nohz_activate(ts, NOHZ_LOWRES);
    return 0;
}

void tick_clock_notify(void)
{
    unsigned int cpu;
    for_each_cpu(cpu, cpu_possible_mask)
        __atomic_fetch_or(&per_cpu(tick_cpu_sched, cpu).clock_change_pending, 1UL, __ATOMIC_RELEASE);
}

void tick_oneshot_notify(void)
{
    __atomic_fetch_or(&this_cpu_ptr(&tick_cpu_sched)->clock_change_pending, 1UL, __ATOMIC_RELEASE);
}

void tick_cancel_sched_timer(int cpu)
{
    tick_sched_state *ts = &per_cpu(tick_cpu_sched, cpu);
    if (ts->nohz_mode == NOHZ_HIGHRES)
        hrtimer_cancel(&ts->tick_timer);
    // the idle statistics survive offline periods
    unsigned long idle_calls = ts->idle_calls, idle_sleeps = ts->idle_sleeps;
    ktime_t idle_sleeptime = ts->idle_sleeptime, iowait_sleeptime = ts->iowait_sleeptime;
    memset(ts, 0, sizeof(*ts));
    ts->idle_calls = idle_calls;
    ts->idle_sleeps = idle_sleeps;
    ts->idle_sleeptime = idle_sleeptime;
    ts->iowait_sleeptime = iowait_sleeptime;
}

void tick_sched_get_report(int cpu, tick_sched_report *out)
{
    const tick_sched_state *ts = per_cpu_ptr(&tick_cpu_sched, cpu);
    *out = {};
    out->nohz_mode = ts->nohz_mode;
    out->last_tick = (u64)ts->last_tick;
    out->tick_stopped = ts->tick_stopped;
    out->idle_jiffies = ts->idle_jiffies;
    out->idle_calls = ts->idle_calls;
    out->idle_sleeps = ts->idle_sleeps;
    out->idle_entrytime = (u64)ts->idle_entrytime;
    out->idle_waketime = (u64)ts->idle_waketime;
    out->idle_exittime = (u64)ts->idle_exittime;
    out->idle_sleeptime = (u64)ts->idle_sleeptime;
    out->iowait_sleeptime = (u64)ts->iowait_sleeptime;
    out->last_jiffies = ts->last_jiffies;
    out->next_timer = (u64)ts->next_timer;
    out->idle_expires = (u64)ts->idle_expires;
}
