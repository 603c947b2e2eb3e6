// High-resolution timers: expiry order and never early, forwarding,
// cancelling from inside and outside the callback, soft timers, real-time
// timers following clock changes, and the hang handling of the interrupt.
#include "time_env.h"
#include <host/libalgo.h>
#include <host/support.h>
#include <ovrel/clockchips.h>
#include <ovrel/interrupt.h>
#include <ovrel/percpu.h>
#include <random>
#include <vector>

// Drives the timer queues by hand on a fake counter. A test starts timers, moves the counter with
// advance(), which also refreshes the cached time in host_ktime_now, and then calls
// hrtimer_run_queues(), hrtimer_interrupt() or the softirq itself. The callbacks find their
// enclosing struct from the timer and record there what the test checks. Timers live on the test's
// stack or in its vector, so they must have run or been cancelled before the test ends.
DECLARE_PER_CPU(hrtimer_cpu_context, hrtimer_contexts);

namespace {

// A 1 GHz counter drives timekeeping; ktime_get follows it.
struct Hrtimer : ::testing::Test {
    // Registered by address, so TearDown has to unregister it before the fixture goes away.
    fake_counter fc;
    void SetUp() override
    {
        timers_test_boot();
        fake_counter_setup(&fc, "hr_fake", 600, 64);
        fc.value = 1;
        // At 1 GHz one count is one nanosecond, which lets advance() add its argument to the
        // counter unchanged.
        ASSERT_EQ(clocksource_register_hz(&fc.cs, 1000000000), 0);
        sync();
    }
    void TearDown() override { EXPECT_EQ(clocksource_unregister(&fc.cs), 0); }
    void sync()
    {
        timespec64 ts;
        ktime_get_ts64(&ts);
        host_ktime_now = ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
    }
    ktime_t now() { return host_ktime_now; }
    void advance(u64 ns)
    {
        fc.value += ns;
        sync();
    }
};

struct probe {
    hrtimer t;
    ktime_t fired_at;
    int runs;
    int order;
};
// Shared by the tests and not reset by the fixture; a test that uses the order has to zero it
// first.
int fire_counter;
enum hrtimer_restart probe_fn(hrtimer *t)
{
    probe *p = container_of(t, probe, t);
    p->fired_at = host_ktime_now;
    p->runs++;
    p->order = fire_counter++;
    return HRTIMER_NORESTART;
}

} // namespace

TEST_F(Hrtimer, ExpiryOrderAndNeverEarly)
{
    std::mt19937_64 rng(3);
    // Sized once and never grown, as queued timers must keep their addresses.
    std::vector<probe> probes(200);
    ktime_t t0 = now();
    fire_counter = 0;
    for (auto &p : probes) {
        hrtimer_init(&p.t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
        p.t.function = probe_fn;
        // many equal expiries: they must run in the order they were started
        hrtimer_start(&p.t, t0 + (ktime_t)(rng() % 50) * 1000000, HRTIMER_MODE_ABS);
    }
    // The last expiry is at most t0 + 49 ms, so running to 60 ms serves every timer. Steps of
    // nearly 3 ms can jump over several expiries at once, which then have to run in sorted order.
    while (now() < t0 + 60000000) {
        advance(rng() % 3000000);
        hrtimer_run_queues();
    }
    std::vector<probe *> by_order(probes.size());
    for (auto &p : probes) {
        ASSERT_EQ(p.runs, 1);
        EXPECT_GE(p.fired_at, hrtimer_get_expires(&p.t));
        EXPECT_FALSE(hrtimer_active(&p.t));
        by_order[p.order] = &p;
    }
    for (size_t i = 1; i < by_order.size(); i++) {
        ktime_t a = hrtimer_get_expires(&by_order[i - 1]->t), b = hrtimer_get_expires(&by_order[i]->t);
        ASSERT_LE(a, b);
        if (a == b)
            EXPECT_LT(by_order[i - 1] - probes.data(), by_order[i] - probes.data()); // started first, ran first
    }
}

TEST_F(Hrtimer, Forward)
{
    hrtimer t;
    hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    // The cases below rely on the tick resolution; at 1 ns the interval of 1 would not be raised.
    ASSERT_EQ(hrtimer_resolution, (unsigned)TICK_NSEC);
    hrtimer_set_expires(&t, 1000);
    EXPECT_EQ(hrtimer_forward(&t, 999, 100), 0ULL); // already after now
    EXPECT_EQ(hrtimer_forward(&t, 1000, 10000000), 1ULL);
    EXPECT_EQ(hrtimer_get_expires(&t), 10001000);
    // an interval below the resolution uses the resolution
    hrtimer_set_expires(&t, 0);
    EXPECT_EQ(hrtimer_forward(&t, 10, 1), 1ULL);
    EXPECT_EQ(hrtimer_get_expires(&t), TICK_NSEC);
    hrtimer_set_expires(&t, 0);
    // From 0 in steps of 10 ms, the first expiry after 25 ms is 30 ms, hence 3 intervals.
    EXPECT_EQ(hrtimer_forward(&t, 25000000, 10000000), 3ULL);
    EXPECT_EQ(hrtimer_get_expires(&t), 30000000);
    EXPECT_EQ(hrtimer_get_softexpires(&t), 30000000);
    hrtimer_set_expires(&t, KTIME_MAX - 5);
    EXPECT_EQ(hrtimer_forward(&t, KTIME_MAX - 1, 10000000), 1ULL);
    EXPECT_EQ(hrtimer_get_expires(&t), KTIME_MAX); // saturates
}

namespace {
struct periodic {
    hrtimer t;
    int runs;
    int cancel_from_inside;
};
enum hrtimer_restart periodic_fn(hrtimer *t)
{
    periodic *p = container_of(t, periodic, t);
    p->runs++;
    EXPECT_TRUE(hrtimer_active(t)); // running counts as active
    // Gives -1, as a running callback cannot be cancelled; hrtimer_cancel() here would wait for
    // itself.
    p->cancel_from_inside = hrtimer_try_to_cancel(t);
    if (p->runs == 5)
        return HRTIMER_NORESTART;
    // Moves on from the old expiry, not from now, so the period does not drift. Without this step
    // the restart would queue a time already past.
    hrtimer_forward(t, host_ktime_now, 10000000);
    return HRTIMER_RESTART;
}
} // namespace

TEST_F(Hrtimer, RestartAndCancel)
{
    periodic p = {};
    hrtimer_init(&p.t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    p.t.function = periodic_fn;
    EXPECT_EQ(hrtimer_try_to_cancel(&p.t), 0);
    hrtimer_start(&p.t, 10000000, HRTIMER_MODE_REL);
    EXPECT_TRUE(hrtimer_is_queued(&p.t));
    EXPECT_EQ(hrtimer_get_remaining(&p.t), 10000000);
    // 100 ms would fit ten periods, so 5 runs show that HRTIMER_NORESTART ended it.
    for (int i = 0; i < 100; i++) {
        advance(1000000);
        hrtimer_run_queues();
    }
    EXPECT_EQ(p.runs, 5);
    EXPECT_EQ(p.cancel_from_inside, -1);
    EXPECT_FALSE(hrtimer_active(&p.t));

    hrtimer_start(&p.t, 10000000, HRTIMER_MODE_REL);
    EXPECT_EQ(hrtimer_cancel(&p.t), 1);
    EXPECT_EQ(hrtimer_cancel(&p.t), 0);
    EXPECT_EQ(hrtimer_get_next_event(), KTIME_MAX);
}

TEST_F(Hrtimer, SoftTimersRunInTheSoftirq)
{
    probe s = {}, h = {};
    hrtimer_init(&s.t, CLOCK_MONOTONIC, HRTIMER_MODE_REL_SOFT);
    s.t.function = probe_fn;
    hrtimer_init(&h.t, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
    h.t.function = probe_fn;
    hrtimer_start(&s.t, 1000000, HRTIMER_MODE_REL_SOFT);
    hrtimer_start(&h.t, 3000000, HRTIMER_MODE_REL_HARD);
    EXPECT_EQ(hrtimer_get_next_event(), hrtimer_get_expires(&s.t));
    advance(2000000);
    hrtimer_run_queues();
    // The run only raised the softirq; the soft callback waits for it although its 1 ms has
    // passed.
    EXPECT_EQ(s.runs, 0);
    EXPECT_EQ(h.runs, 0); // not early
    ASSERT_TRUE(host_softirq_pending(HRTIMER_SOFTIRQ));
    host_run_softirq(HRTIMER_SOFTIRQ);
    EXPECT_EQ(s.runs, 1);
    advance(1000000);
    hrtimer_run_queues();
    EXPECT_EQ(h.runs, 1);
    EXPECT_FALSE(host_softirq_pending(HRTIMER_SOFTIRQ));
}

// An absolute real-time timer follows a change of real time; a relative one
// measures an interval and stays on the monotonic queue.
TEST_F(Hrtimer, RealTimeTimersFollowClockChanges)
{
    probe abs_rt = {}, rel_rt = {};
    hrtimer_init(&rel_rt.t, CLOCK_REALTIME, HRTIMER_MODE_REL);
    EXPECT_EQ(rel_rt.t.base->clockid, CLOCK_MONOTONIC);
    rel_rt.t.function = probe_fn;
    hrtimer_init(&abs_rt.t, CLOCK_REALTIME, HRTIMER_MODE_ABS);
    EXPECT_EQ(abs_rt.t.base->clockid, CLOCK_REALTIME);
    abs_rt.t.function = probe_fn;

    timespec64 real;
    ktime_get_real_ts64(&real);
    hrtimer_start(&abs_rt.t, timespec64_to_ktime(real) + 10 * NSEC_PER_SEC, HRTIMER_MODE_ABS);
    hrtimer_start(&rel_rt.t, 10 * NSEC_PER_SEC, HRTIMER_MODE_REL);
    advance(1000000);
    hrtimer_run_queues();
    EXPECT_EQ(abs_rt.runs, 0);
    // Real time jumps past the absolute expiry at +10 s, while the monotonic clock moves by just 2
    // ms in the whole test.
    real.tv_sec += 20;
    ASSERT_EQ(do_settimeofday64(&real), 0);
    advance(1000000);
    hrtimer_run_queues();
    EXPECT_EQ(abs_rt.runs, 1);
    EXPECT_EQ(rel_rt.runs, 0);
    EXPECT_EQ(hrtimer_cancel(&rel_rt.t), 1);
}

// In high-resolution mode the device is programmed for the earliest timer;
// three failed programmings in one interrupt count a hang and delay the
// device by the time spent.
TEST_F(Hrtimer, HighResolutionInterruptAndHang)
{
    // The switch to high resolution acts on the current CPU, so this keeps it away from CPU 0,
    // which is selected again at the end.
    host_set_cpu(2);
    hrtimers_prepare_cpu(2);
    hrtimers_cpu_starting(2);
    fake_tick_oneshot = 1;
    hrtimer_run_queues(); // switches this CPU to high resolution
    fake_tick_oneshot = 0;
    hrtimer_cpu_context *ctx = this_cpu_ptr(&hrtimer_contexts);
    ASSERT_TRUE(hrtimer_hres_active());
    EXPECT_EQ(hrtimer_resolution, 1U);

    probe a = {}, b = {};
    hrtimer_init(&a.t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    a.t.function = probe_fn;
    hrtimer_init(&b.t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_SOFT);
    b.t.function = probe_fn;
    ktime_t t0 = now();
    hrtimer_start(&a.t, t0 + 5000, HRTIMER_MODE_ABS);
    EXPECT_EQ(fake_tick_programmed, t0 + 5000);
    // an earlier soft timer programs the device too
    hrtimer_start(&b.t, t0 + 2000, HRTIMER_MODE_ABS_SOFT);
    EXPECT_EQ(fake_tick_programmed, t0 + 2000);

    clock_event_device dev = {};
    advance(2000);
    hrtimer_interrupt(&dev);
    EXPECT_TRUE(host_softirq_pending(HRTIMER_SOFTIRQ));
    EXPECT_EQ(a.runs, 0);
    // b is due but now waits for the softirq, so the device is set for a and not again for b's
    // past time.
    EXPECT_EQ(fake_tick_programmed, t0 + 5000);
    host_run_softirq(HRTIMER_SOFTIRQ);
    EXPECT_EQ(b.runs, 1);

    advance(3000);
    fake_tick_program_failures = 3;
    // a is due now; b gives the interrupt a later event to program, and the three tries at that
    // fail.
    hrtimer_start(&b.t, t0 + 6000, HRTIMER_MODE_ABS_SOFT);
    hrtimer_interrupt(&dev);
    EXPECT_EQ(a.runs, 1);
    EXPECT_EQ(ctx->nr_retries, 3);
    EXPECT_EQ(ctx->nr_hangs, 1);
    EXPECT_TRUE(ctx->flags & HRTIMER_HANG_SEEN);
    EXPECT_EQ(fake_tick_programmed, now()); // now + the (zero) time spent
    EXPECT_NE(host_log_take().find("interrupt took"), std::string::npos);
    // b expires at t0 + 6000 and now is t0 + 5000, so it is still queued and must come off before
    // it leaves scope.
    EXPECT_EQ(hrtimer_cancel(&b.t), 1);
    host_set_cpu(0);
}
