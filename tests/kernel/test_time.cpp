// The time base in the real machine: the tick runs at HZ against the
// counter, hrtimers fire in order and never early, wheel timers run, and
// the timer interrupt is taken both from running kernel code and from idle.
#include <asm/barrier.h>
#include <asm/irq.h>
#include <asm/ptrace.h>
#include <asm/sysreg.h>
#include <ovrel/clocksource_probe.h>
#include <ovrel/hrtimer.h>
#include <ovrel/irqflags.h>
#include <ovrel/jiffies.h>
#include <ovrel/ktest.h>
#include <ovrel/sched.h>
#include <ovrel/sched/clock.h>
#include <ovrel/timekeeping.h>
#include <ovrel/timer.h>

static u64 counter_now(void) { return arch_timer_read_counter(); }

KTEST(time_tick_runs_at_hz)
{
    KASSERT(!irqs_disabled());
    u64 rate = arch_timer_get_rate();
    KASSERT(rate > 0);
    // wait for a tick edge so the count starts on a boundary
    unsigned long j = jiffies;
    while (jiffies == j)
        cpu_relax();
    // each counter read is bracketed by clock reads, so the checks hold
    // however long the host stalls the guest between two reads
    ktime_t ka = ktime_get();
    u64 c0 = counter_now();
    ktime_t kb = ktime_get();
    unsigned long j0 = jiffies;
    while (counter_now() - c0 < rate / 2) // half a second of guest time
        cpu_relax();
    ktime_t kc = ktime_get();
    u64 ce = counter_now();
    ktime_t kd = ktime_get();
    s64 ce_ns = (s64)((ce - c0) * 1000000000ULL / rate);
    KEXPECT(kc - kb <= ce_ns + 1000);
    KEXPECT(kd - ka >= ce_ns - 1000);
    // a stalled host may hold the timer interrupt back while the counter
    // runs on: give it up to 200 ms to be delivered
    u64 deadline = counter_now() + rate / 5;
    while (jiffies - j0 < HZ / 2 - 1 && counter_now() < deadline)
        cpu_relax();
    unsigned long dj = jiffies - j0;
    u64 dc = counter_now() - c0;
    pr_info("time: %lu ticks in %llu counter ticks at %llu Hz\n", dj, (unsigned long long)dc, (unsigned long long)rate);
    KEXPECT(dj >= HZ / 2 - 1 && dj <= dc * HZ / rate + 1);
    // the clocks agree with each other
    timespec64 mono;
    ktime_t before = ktime_get();
    ktime_get_ts64(&mono);
    ktime_t after = ktime_get();
    KEXPECT(before <= timespec64_to_ns(&mono) && timespec64_to_ns(&mono) <= after);
    KEXPECT(local_clock() > 0);
}

namespace {
struct order_probe {
    hrtimer t;
    ktime_t fired_at;
    int seq;
    bool from_kernel;
};
int order_counter;
enum hrtimer_restart order_fn(hrtimer *t)
{
    order_probe *p = container_of(t, order_probe, t);
    p->fired_at = ktime_get();
    p->seq = order_counter++;
    pt_regs *regs = get_irq_regs();
    p->from_kernel = regs && !user_mode(regs);
    return HRTIMER_NORESTART;
}
} // namespace

KTEST(time_hrtimers_fire_in_order_not_early)
{
    KASSERT(hrtimer_hres_active());
    static order_probe probes[6];
    static const int ms[6] = {5, 1, 3, 2, 4, 3};
    order_counter = 0;
    // all are queued before the first can fire, however slow the host
    unsigned long flags;
    local_irq_save(flags);
    ktime_t now = ktime_get();
    for (int i = 0; i < 6; i++) {
        probes[i] = {};
        hrtimer_init(&probes[i].t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
        probes[i].t.function = order_fn;
        probes[i].seq = -1;
        hrtimer_start(&probes[i].t, now + ms[i] * 1000000LL, HRTIMER_MODE_ABS_HARD);
    }
    local_irq_restore(flags);
    // the interrupt is taken from this loop, running kernel code
    while (order_counter < 6 && ktime_get() < now + 100000000LL)
        cpu_relax();
    KASSERT(order_counter == 6);
    for (int i = 0; i < 6; i++) {
        KEXPECT(probes[i].fired_at >= hrtimer_get_expires(&probes[i].t));
        KEXPECT(probes[i].from_kernel);
        for (int k = 0; k < 6; k++)
            if (ms[k] < ms[i])
                KEXPECT(probes[k].seq < probes[i].seq);
    }
    // equal expiries keep the order they were started in
    KEXPECT(probes[2].seq < probes[5].seq);
}

namespace {
struct wheel_probe {
    timer_list t;
    unsigned long fired_at;
    int runs;
};
void wheel_fn(timer_list *t)
{
    wheel_probe *p = from_timer(p, t, t);
    p->fired_at = jiffies;
    p->runs++;
}
} // namespace

// Waits with WFI: the timer interrupt must wake the CPU out of idle.
KTEST(time_wheel_timer_wakes_idle_cpu)
{
    static wheel_probe p;
    p = {};
    timer_setup(&p.t, wheel_fn, 0);
    unsigned long expires = jiffies + 3;
    mod_timer(&p.t, expires);
    unsigned long start = jiffies;
    while (!p.runs && time_before(jiffies, start + HZ)) {
        // the timer softirq may have been handed to this CPU's ksoftirqd
        cond_resched();
        __asm__ __volatile__("wfi" ::: "memory");
    }
    KASSERT(p.runs == 1);
    KEXPECT(time_after(p.fired_at, expires - 1));
    KEXPECT(!timer_pending(&p.t));
    // a deleted timer never runs
    mod_timer(&p.t, jiffies + 2);
    KEXPECT(timer_delete_sync(&p.t) == 1);
    start = jiffies;
    while (time_before(jiffies, start + 5))
        __asm__ __volatile__("wfi" ::: "memory");
    KEXPECT(p.runs == 1);
}
