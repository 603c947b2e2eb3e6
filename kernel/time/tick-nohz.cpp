// Tickless operation: an idle CPU stops its emulated tick until its next
// timer is due (giving up the jiffies duty meanwhile), restarts it when it
// leaves idle, accounts idle and I/O-wait time, answers the idle layer how
// long it may sleep, and keeps the dependencies that force a full-tickless
// CPU to tick.
//
// Locking: all per-CPU state is touched by its own CPU with interrupts off,
// except the dependency bits (atomic from any CPU) and the idle statistics,
// which other CPUs read under the record's sequence count.
#include <asm/barrier.h>
#include <ovrel/bug.h>
#include <ovrel/cpuhotplug.h>
#include <ovrel/errno.h>
#include <ovrel/hrtimer.h>
#include <ovrel/init.h>
#include <ovrel/interrupt.h>
#include <ovrel/irq_work.h>
#include <ovrel/irqflags.h>
#include <ovrel/jiffies.h>
#include <ovrel/preempt.h>
#include <ovrel/printk.h>
#include <ovrel/rcupdate.h>
#include <ovrel/sched.h>
#include <ovrel/sched/cputime.h>
#include <ovrel/sched/loadavg.h>
#include <ovrel/tick.h>
#include <ovrel/timekeeping.h>
#include <ovrel/timer.h>
#include <ovrel/vmstat.h>
#include "tick-internal.h"

// The scheduler's idle balancer learns which CPUs sleep with the tick
// stopped (kernel/sched/fair_balance.cpp).
void nohz_balance_enter_idle(int cpu);

cpumask tick_nohz_full_mask;
bool tick_nohz_full_running;
static int global_dependencies;

// Sequence count of each CPU's idle statistics, for readers on other CPUs.
static DEFINE_PER_CPU(unsigned int, idle_stats_seq);

bool tick_nohz_full_cpu(int cpu)
{
    return tick_nohz_full_running && cpumask_test_cpu((unsigned int)cpu, &tick_nohz_full_mask);
}

bool tick_nohz_tick_stopped(void) { return this_cpu_ptr(&tick_cpu_sched)->tick_stopped; }
bool tick_nohz_tick_stopped_cpu(int cpu) { return per_cpu(tick_cpu_sched, cpu).tick_stopped; }
unsigned long tick_nohz_get_idle_calls(void) { return this_cpu_ptr(&tick_cpu_sched)->idle_calls; }
unsigned long tick_nohz_get_idle_calls_cpu(int cpu) { return per_cpu(tick_cpu_sched, cpu).idle_calls; }
ktime_t tick_nohz_get_next_hrtimer(void) { return this_cpu_ptr(&tick_cpu_device)->device->next_event; }

// ---- idle-time statistics ------------------------------------------------------------

static void idle_stats_write_begin(void)
{
    WRITE_ONCE(*this_cpu_ptr(&idle_stats_seq), *this_cpu_ptr(&idle_stats_seq) + 1);
    smp_wmb();
}

static void idle_stats_write_end(void)
{
    smp_wmb();
    WRITE_ONCE(*this_cpu_ptr(&idle_stats_seq), *this_cpu_ptr(&idle_stats_seq) + 1);
}

static void tick_nohz_start_idle(tick_sched_state *ts)
{
    idle_stats_write_begin();
    ts->idle_entrytime = ktime_get();
    ts->idle_active = 1;
    idle_stats_write_end();
}

static void tick_nohz_stop_idle(tick_sched_state *ts, ktime_t now)
{
    idle_stats_write_begin();
    ktime_t delta = now - ts->idle_entrytime;
    if (delta > 0) {
        if (nr_iowait_cpu(smp_processor_id()) > 0)
            ts->iowait_sleeptime += delta;
        else
            ts->idle_sleeptime += delta;
    }
    ts->idle_entrytime = now;
    ts->idle_active = 0;
    idle_stats_write_end();
}

// The total idle (or I/O-wait) time of a CPU in microseconds, counting the
// running interval when it matches; -1 before any CPU went tickless. The
// record belongs to its CPU, so this only reads it.
static u64 get_cpu_sleep_time_us(int cpu, bool iowait, u64 *last_update_time)
{
    if (!(READ_ONCE(nohz_active) & 1))
        return (u64)-1;
    const tick_sched_state *ts = per_cpu_ptr(&tick_cpu_sched, cpu);
    const unsigned int *seqp = per_cpu_ptr(&idle_stats_seq, cpu);
    ktime_t now = ktime_get();
    ktime_t total;
    unsigned int seq;
    do {
        while ((seq = READ_ONCE(*seqp)) & 1)
            cpu_relax();
        smp_rmb();
        total = iowait ? ts->iowait_sleeptime : ts->idle_sleeptime;
        if (ts->idle_active && (nr_iowait_cpu(cpu) > 0) == iowait && now > ts->idle_entrytime)
            total += now - ts->idle_entrytime;
        smp_rmb();
    } while (READ_ONCE(*seqp) != seq);
    if (last_update_time)
        *last_update_time = (u64)now / 1000;
    return (u64)total / 1000;
}

u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time) { return get_cpu_sleep_time_us(cpu, false, last_update_time); }
u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time) { return get_cpu_sleep_time_us(cpu, true, last_update_time); }

// ---- stopping the tick ---------------------------------------------------------------

// Softirqs that may stay pending on a CPU going down: they are handed over.
#define SOFTIRQ_HOTPLUG_SAFE_MASK                                                          \
    ((1U << TIMER_SOFTIRQ) | (1U << IRQ_POLL_SOFTIRQ) | (1U << HRTIMER_SOFTIRQ) | (1U << RCU_SOFTIRQ))
static_assert(SOFTIRQ_HOTPLUG_SAFE_MASK == 0x322);

// Whether pending softirq work keeps the tick (with a warning, ten at most).
static bool report_idle_softirq(void)
{
    static int ratelimit;
    unsigned int pending = local_softirq_pending();
    if (likely(!pending))
        return false;
    if (!cpu_active(smp_processor_id())) {
        pending &= ~SOFTIRQ_HOTPLUG_SAFE_MASK;
        if (!pending)
            return false;
    }
    if (ratelimit >= 10)
        return false;
    pr_warn("NOHZ tick-stop error: local softirq work is pending, handler #%02x!!!\n", pending);
    ratelimit++;
    return true;
}

static bool can_stop_idle_tick(int cpu, tick_sched_state *ts)
{
    if (unlikely(!cpu_online((unsigned int)cpu))) {
        // a CPU going down gives its duty away for good
        if (cpu == jiffies_cpu)
            jiffies_cpu = TICK_DO_TIMER_NONE;
        ts->next_tick = 0;
        return false;
    }
    if (unlikely(ts->nohz_mode == NOHZ_INACTIVE || !nohz_enabled))
        return false;
    if (need_resched())
        return false;
    if (unlikely(report_idle_softirq()))
        return false;
    if (tick_nohz_full_running) {
        // the duty CPU keeps ticking for the full-tickless ones
        if (cpu == jiffies_cpu)
            return false;
        if (WARN_ON_ONCE(jiffies_cpu == TICK_DO_TIMER_NONE))
            return false;
    }
    return true;
}

// When this CPU must wake next; 0 keeps the tick running. The result (and
// its base) stays pending for the stop that follows.
static ktime_t tick_nohz_next_event(tick_sched_state *ts, int cpu)
{
    spin_lock(&jiffies_lock);
    unsigned long basejiff = jiffies;
    ktime_t basemono = jiffies_base_time;
    spin_unlock(&jiffies_lock);
    ts->last_jiffies = basejiff;
    ts->stop_expiry_base = basemono;

    ktime_t next_tick;
    if (rcu_needs_cpu() || irq_work_needs_cpu() || (local_softirq_pending() & (1U << TIMER_SOFTIRQ))) {
        next_tick = basemono + TICK_NSEC;
    } else {
        ktime_t next_tmr = (ktime_t)get_next_timer_interrupt(basejiff, (u64)basemono);
        ts->next_timer = next_tmr;
        next_tick = next_tmr;
    }
    // something due within a tick: keep ticking unless already stopped
    if (next_tick - basemono <= TICK_NSEC) {
        timer_clear_idle();
        if (!ts->tick_stopped) {
            ts->stop_expiry = 0;
            return 0;
        }
    }
    // the duty CPU (or the last one while nobody has the duty) wakes before
    // the clock source wraps
    u64 limit = timekeeping_max_deferment();
    if (cpu != jiffies_cpu && (jiffies_cpu != TICK_DO_TIMER_NONE || !ts->had_jiffies_duty))
        limit = KTIME_MAX;
    ktime_t expires = limit < (u64)(KTIME_MAX - basemono) ? basemono + (ktime_t)limit : KTIME_MAX;
    ts->stop_expiry = expires < next_tick ? expires : next_tick;
    return ts->stop_expiry;
}

static void tick_nohz_stop_tick(tick_sched_state *ts, int cpu)
{
    ktime_t basemono = ts->stop_expiry_base;
    ktime_t expires = ts->stop_expiry;
    ts->stop_expiry_base = 0;
    // give the duty away; the first CPU to tick takes it
    if (cpu == jiffies_cpu) {
        jiffies_cpu = TICK_DO_TIMER_NONE;
        ts->had_jiffies_duty = 1;
    } else if (jiffies_cpu != TICK_DO_TIMER_NONE) {
        ts->had_jiffies_duty = 0;
    }
    if (ts->tick_stopped && expires == ts->next_tick) {
        if (expires == KTIME_MAX || ts->next_tick == hrtimer_get_expires(&ts->tick_timer))
            return;
        WARN_ON_ONCE(1);
        static bool printed;
        if (!printed) {
            printed = true;
            pr_info("basemono: %llu ts->next_tick: %llu dev->next_event: %llu timer->active: %d timer->expires: %llu\n",
                    (unsigned long long)basemono, (unsigned long long)ts->next_tick,
                    (unsigned long long)this_cpu_ptr(&tick_cpu_device)->device->next_event,
                    (int)hrtimer_active(&ts->tick_timer), (unsigned long long)hrtimer_get_expires(&ts->tick_timer));
        }
    }
    if (!ts->tick_stopped) {
        calc_load_nohz_start();
        quiet_vmstat();
        ts->last_tick = hrtimer_get_expires(&ts->tick_timer);
        ts->tick_stopped = 1;
    }
    ts->next_tick = expires;
    if (unlikely(expires == KTIME_MAX)) {
        if (ts->nohz_mode == NOHZ_HIGHRES)
            hrtimer_cancel(&ts->tick_timer);
        else
            tick_program_event(KTIME_MAX, 1);
        return;
    }
    if (ts->nohz_mode == NOHZ_HIGHRES) {
        hrtimer_start(&ts->tick_timer, expires, HRTIMER_MODE_ABS_PINNED_HARD);
    } else {
        hrtimer_set_expires(&ts->tick_timer, expires);
        tick_program_event(expires, 1);
    }
}

static void tick_nohz_retain_tick(tick_sched_state *ts) { ts->stop_expiry_base = 0; }

void tick_nohz_idle_stop_tick(void)
{
    tick_sched_state *ts = this_cpu_ptr(&tick_cpu_sched);
    int cpu = smp_processor_id();
    ktime_t expires;
    if (ts->stop_expiry_base)
        expires = ts->stop_expiry;
    else if (can_stop_idle_tick(cpu, ts))
        expires = tick_nohz_next_event(ts, cpu);
    else
        return;
    ts->idle_calls++;
    if (expires > 0) {
        bool was_stopped = ts->tick_stopped;
        tick_nohz_stop_tick(ts, cpu);
        ts->idle_sleeps++;
        ts->idle_expires = expires;
        if (!was_stopped && ts->tick_stopped) {
            ts->idle_jiffies = ts->last_jiffies;
            nohz_balance_enter_idle(cpu);
        }
    } else {
        tick_nohz_retain_tick(ts);
    }
}

void tick_nohz_idle_retain_tick(void)
{
    tick_nohz_retain_tick(this_cpu_ptr(&tick_cpu_sched));
    timer_clear_idle();
}

// ---- restarting the tick -------------------------------------------------------------

static void tick_nohz_restart(tick_sched_state *ts, ktime_t now)
{
    hrtimer_cancel(&ts->tick_timer);
    hrtimer_set_expires(&ts->tick_timer, ts->last_tick);
    hrtimer_forward(&ts->tick_timer, now, TICK_NSEC);
    if (ts->nohz_mode == NOHZ_HIGHRES)
        hrtimer_start(&ts->tick_timer, hrtimer_get_expires(&ts->tick_timer), HRTIMER_MODE_ABS_PINNED_HARD);
    else
        tick_program_event(hrtimer_get_expires(&ts->tick_timer), 1);
    ts->next_tick = 0;
}

void tick_nohz_restart_sched_tick(tick_sched_state *ts, ktime_t now)
{
    tick_do_update_jiffies64(now);
    timer_clear_idle();
    calc_load_nohz_stop();
    // FIXME: the soft-lockup detector is told that time jumped once it exists.
    ts->tick_stopped = 0;
    tick_nohz_restart(ts, now);
}

// The ticks the stopped idle period missed are idle time.
static void tick_nohz_account_idle_time(tick_sched_state *ts, ktime_t now)
{
    ts->idle_exittime = now;
    unsigned long ticks = jiffies - ts->idle_jiffies;
    if (ticks && ticks < (unsigned long)LONG_MAX)
        account_idle_ticks(ticks);
}

void tick_nohz_idle_restart_tick(void)
{
    tick_sched_state *ts = this_cpu_ptr(&tick_cpu_sched);
    if (ts->tick_stopped) {
        ktime_t now = ktime_get();
        tick_nohz_restart_sched_tick(ts, now);
        tick_nohz_account_idle_time(ts, now);
    }
}

// ---- idle entry and exit, interrupts -------------------------------------------------

void tick_nohz_idle_enter(void)
{
    unsigned long flags;
    local_irq_save(flags);
    tick_sched_state *ts = this_cpu_ptr(&tick_cpu_sched);
    WARN_ON_ONCE(ts->stop_expiry_base);
    ts->in_idle = 1;
    tick_nohz_start_idle(ts);
    local_irq_restore(flags);
}

void tick_nohz_idle_exit(void)
{
    unsigned long flags;
    local_irq_save(flags);
    tick_sched_state *ts = this_cpu_ptr(&tick_cpu_sched);
    WARN_ON_ONCE(!ts->in_idle);
    WARN_ON_ONCE(ts->stop_expiry_base);
    ts->in_idle = 0;
    bool idle_active = ts->idle_active, tick_stopped = ts->tick_stopped;
    if (idle_active || tick_stopped) {
        ktime_t now = ktime_get();
        if (idle_active)
            tick_nohz_stop_idle(ts, now);
        if (tick_stopped) {
            if (tick_nohz_full_cpu(smp_processor_id()))
                tick_nohz_full_update_tick(ts);
            else
                tick_nohz_restart_sched_tick(ts, now);
            tick_nohz_account_idle_time(ts, now);
        }
    }
    local_irq_restore(flags);
}

bool tick_nohz_idle_got_tick(void)
{
    tick_sched_state *ts = this_cpu_ptr(&tick_cpu_sched);
    if (ts->got_tick_in_idle) {
        ts->got_tick_in_idle = 0;
        return true;
    }
    return false;
}

ktime_t tick_nohz_get_sleep_length(ktime_t *delta_next)
{
    clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->device;
    tick_sched_state *ts = this_cpu_ptr(&tick_cpu_sched);
    int cpu = smp_processor_id();
    ktime_t now = ts->idle_entrytime;
    WARN_ON_ONCE(!ts->in_idle);
    *delta_next = dev->next_event - now;
    if (!can_stop_idle_tick(cpu, ts))
        return *delta_next;
    ktime_t next_event = tick_nohz_next_event(ts, cpu);
    if (!next_event)
        return *delta_next;
    // the tick timer itself is about to be moved
    ktime_t hr = hrtimer_next_event_without(&ts->tick_timer);
    if (hr < next_event)
        next_event = hr;
    return next_event - now;
}

void tick_irq_enter(void)
{
    tick_check_oneshot_broadcast_this_cpu();
    tick_sched_state *ts = this_cpu_ptr(&tick_cpu_sched);
    if (!ts->idle_active && !ts->tick_stopped)
        return;
    ktime_t now = ktime_get();
    if (ts->idle_active)
        tick_nohz_stop_idle(ts, now);
    // jiffies went unadvanced while the tick was stopped
    if (ts->tick_stopped) {
        ts->idle_waketime = now;
        unsigned long flags;
        local_irq_save(flags);
        tick_do_update_jiffies64(now);
        local_irq_restore(flags);
    }
}

void tick_nohz_irq_exit(void)
{
    tick_sched_state *ts = this_cpu_ptr(&tick_cpu_sched);
    if (ts->in_idle)
        tick_nohz_start_idle(ts);
    else
        tick_nohz_full_update_tick(ts);
}

// ---- full tickless operation ---------------------------------------------------------

static const char *const tick_dep_names[] = {"POSIX_TIMER", "PERF_EVENTS", "SCHED", "CLOCK_UNSTABLE", "RCU", "RCU_EXP"};
static_assert(sizeof(tick_dep_names) / sizeof(tick_dep_names[0]) == TICK_DEP_BIT_RCU_EXP + 1);

static void nohz_full_kick_func(irq_work *) {}
// Passing through interrupt exit is all a kick needs: that re-evaluates the tick.
static DEFINE_PER_CPU(irq_work, nohz_kick_work) = IRQ_WORK_INIT_HARD(nohz_full_kick_func);

static bool check_tick_dependency(int *dep)
{
    int val = __atomic_load_n(dep, __ATOMIC_RELAXED);
    if (!val)
        return false;
    // FIXME: the "tick_stop" trace event reports tick_dep_names[ffs(val) - 1]
    // once tracing exists.
    (void)tick_dep_names;
    return true;
}

static bool can_stop_full_tick(int cpu, tick_sched_state *ts)
{
    if (unlikely(!cpu_online((unsigned int)cpu)))
        return false;
    if (check_tick_dependency(&global_dependencies))
        return false;
    if (check_tick_dependency(&ts->dependencies))
        return false;
    // FIXME: the task's and thread group's dependency masks join with the
    // POSIX CPU timers of the process subsystem.
    return true;
}

void tick_nohz_full_update_tick(tick_sched_state *ts)
{
    int cpu = smp_processor_id();
    if (!tick_nohz_full_cpu(cpu))
        return;
    if (!ts->tick_stopped && (ts->nohz_mode == NOHZ_INACTIVE || !nohz_enabled))
        return;
    ktime_t now = ktime_get();
    if (can_stop_full_tick(cpu, ts)) {
        if (tick_nohz_next_event(ts, cpu))
            tick_nohz_stop_tick(ts, cpu);
        else
            ts->stop_expiry_base = 0;
    } else if (ts->tick_stopped) {
        tick_nohz_restart_sched_tick(ts, now);
    }
}

void tick_nohz_full_kick_cpu(int cpu)
{
    if (!tick_nohz_full_cpu(cpu))
        return;
    (void)irq_work_queue_on(&per_cpu(nohz_kick_work, cpu), cpu);
}

void tick_nohz_full_kick(void)
{
    if (!tick_nohz_full_cpu(smp_processor_id()))
        return;
    (void)irq_work_queue(this_cpu_ptr(&nohz_kick_work));
}

static void tick_nohz_full_kick_all(void)
{
    if (!tick_nohz_full_running)
        return;
    unsigned int cpu;
    for_each_cpu(cpu, &tick_nohz_full_mask)
        if (cpu_online(cpu))
            tick_nohz_full_kick_cpu((int)cpu);
}

void tick_nohz_dep_set(enum tick_dep_bits bit)
{
    int prev = __atomic_fetch_or(&global_dependencies, 1 << bit, __ATOMIC_SEQ_CST);
    if (!prev)
        tick_nohz_full_kick_all();
}

void tick_nohz_dep_clear(enum tick_dep_bits bit) { __atomic_fetch_and(&global_dependencies, ~(1 << bit), __ATOMIC_SEQ_CST); }

void tick_nohz_dep_set_cpu(int cpu, enum tick_dep_bits bit)
{
    tick_sched_state *ts = per_cpu_ptr(&tick_cpu_sched, cpu);
    int prev = __atomic_fetch_or(&ts->dependencies, 1 << bit, __ATOMIC_SEQ_CST);
    if (prev)
        return;
    // a kick from an NMI could hit the irq_work code it interrupted
    if (WARN_ON_ONCE(in_nmi()))
        return;
    unsigned long flags;
    local_irq_save(flags);
    if (cpu == (int)smp_processor_id())
        tick_nohz_full_kick();
    else
        tick_nohz_full_kick_cpu(cpu);
    local_irq_restore(flags);
}

void tick_nohz_dep_clear_cpu(int cpu, enum tick_dep_bits bit)
{
    __atomic_fetch_and(&per_cpu_ptr(&tick_cpu_sched, cpu)->dependencies, ~(1 << bit), __ATOMIC_SEQ_CST);
}

void tick_nohz_full_setup(const cpumask *mask)
{
    cpumask_copy(&tick_nohz_full_mask, mask);
    tick_nohz_full_running = true;
}

static int tick_nohz_cpu_down(unsigned int cpu)
{
    // the duty CPU of full tickless operation must stay
    if (tick_nohz_full_running && jiffies_cpu == (int)cpu)
        return -EBUSY;
    return 0;
}

bool tick_nohz_cpu_hotpluggable(unsigned int cpu) { return !(tick_nohz_full_running && jiffies_cpu == (int)cpu); }

void __init tick_nohz_init(void)
{
    if (!tick_nohz_full_running)
        return;
    int cpu = jiffies_cpu >= 0 ? jiffies_cpu : (int)smp_processor_id();
    if (cpumask_test_cpu((unsigned int)cpu, &tick_nohz_full_mask)) {
        pr_warn("NO_HZ: Clearing %d from nohz_full range for timekeeping\n", cpu);
        cpumask_clear_cpu((unsigned int)cpu, &tick_nohz_full_mask);
    }
    // FIXME: the full-tickless CPUs are marked for user-context tracking
    // once it tracks user mode.
    int ret = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "kernel/nohz:predown", nullptr, tick_nohz_cpu_down);
    BUG_ON(ret < 0);
    pr_info("NO_HZ: Full dynticks CPUs: %*pbl.\n", cpumask_pr_args(&tick_nohz_full_mask));
}
