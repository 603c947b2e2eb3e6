// Host tests of the deadline server's arithmetic: ratios, the wake-up rule,
// replenishment, zero-lag time, reclaiming and the admission test.
#include <ovrel/sched/deadline.h>
#include <gtest/gtest.h>

namespace {
constexpr u64 ms = 1000000;
const dl_reserve r10_100{10 * ms, 100 * ms, 100 * ms};
} // namespace

TEST(SchedDeadline, Ratios)
{
    EXPECT_EQ(to_ratio(100 * ms, 10 * ms), (10ULL << 20) / 100);
    EXPECT_EQ(to_ratio(0, 10 * ms), 0ULL);
    EXPECT_EQ(to_ratio(ms, RUNTIME_INF), BW_UNIT);
    EXPECT_EQ(to_ratio(ms, ms), BW_UNIT);
    EXPECT_TRUE(dl_time_before(~0ULL - 5, 3)); // across the wrap
    EXPECT_FALSE(dl_time_before(3, ~0ULL - 5));
}

TEST(SchedDeadline, WakeupRule)
{
    const u64 now = 1000 * ms;
    const u64 density = to_ratio(r10_100.deadline, r10_100.runtime);
    struct {
        s64 runtime;
        u64 deadline;
        s64 want_runtime;
        u64 want_deadline;
    } cases[] = {
        // 9 ms left, 95 ms to go: 9/95 < 10/100, keeps its instance
        {(s64)(9 * ms), now + 95 * ms, (s64)(9 * ms), now + 95 * ms},
        // 10 ms left, 95 ms to go: overflows, new instance
        {(s64)(10 * ms), now + 95 * ms, (s64)(10 * ms), now + 100 * ms},
        // woke after its deadline
        {(s64)(1 * ms), now - 1, (s64)(10 * ms), now + 100 * ms},
    };
    for (auto &c : cases) {
        dl_instance in{c.runtime, c.deadline};
        dl_wakeup_rule(&in, &r10_100, density, &r10_100, false, now);
        EXPECT_EQ(in.runtime, c.want_runtime);
        EXPECT_EQ(in.deadline, c.want_deadline);
    }

    // a constrained task (deadline 50 < period 100) waking in time with too
    // much runtime keeps its deadline, runtime cut to density x time left
    const dl_reserve con{10 * ms, 50 * ms, 100 * ms};
    const u64 cdensity = to_ratio(con.deadline, con.runtime);
    dl_instance in{(s64)(10 * ms), now + 20 * ms};
    dl_wakeup_rule(&in, &con, cdensity, &con, false, now);
    EXPECT_EQ(in.deadline, now + 20 * ms);
    EXPECT_EQ(in.runtime, (s64)((cdensity * 20 * ms) >> 20));
    EXPECT_NEAR((double)in.runtime, 4.0 * ms, 1000.0);
    // ... but a boosted one gets a new instance
    in = {(s64)(10 * ms), now + 20 * ms};
    dl_wakeup_rule(&in, &con, cdensity, &con, true, now);
    EXPECT_EQ(in.deadline, now + 50 * ms);
}

TEST(SchedDeadline, Replenish)
{
    const u64 now = 1000 * ms;
    // overrun by 2.5 runtimes: three periods later, runtime positive
    dl_instance in{-(s64)(25 * ms), now + 10 * ms};
    EXPECT_FALSE(dl_replenish(&in, &r10_100, false, now));
    EXPECT_EQ(in.deadline, now + 310 * ms);
    EXPECT_EQ(in.runtime, (s64)(5 * ms));
    // yielding: runtime dropped, next period with a full runtime
    in = {(s64)(3 * ms), now + 10 * ms};
    EXPECT_FALSE(dl_replenish(&in, &r10_100, true, now));
    EXPECT_EQ(in.deadline, now + 110 * ms);
    EXPECT_EQ(in.runtime, (s64)(10 * ms));
    // lagging far behind: a new instance at now, reported
    in = {0, now - 500 * ms};
    EXPECT_TRUE(dl_replenish(&in, &r10_100, false, now));
    EXPECT_EQ(in.deadline, now + 100 * ms);
    EXPECT_EQ(in.runtime, (s64)(10 * ms));
}

TEST(SchedDeadline, ZeroLagAndNextPeriod)
{
    dl_instance in{(s64)(5 * ms), 300 * ms};
    // 5 ms left at 10 ms per 100 ms lasts 50 ms
    EXPECT_EQ(dl_zero_lag_time(&r10_100, &in), 250 * ms);
    in.runtime = -(s64)(1 * ms); // overran: past the deadline
    EXPECT_EQ(dl_zero_lag_time(&r10_100, &in), 310 * ms);
    const dl_reserve con{10 * ms, 50 * ms, 100 * ms};
    in = {0, 250 * ms};
    EXPECT_EQ(dl_next_period(&con, &in), 300 * ms);
}

TEST(SchedDeadline, ChargingAndAdmission)
{
    const u64 bw = to_ratio(100 * ms, 10 * ms);
    const u64 inv_max = (256ULL * 1000000) / 950000; // limit 95%
    // alone on the CPU: charged at 2^20 - spare
    const u64 spare = BW_UNIT / 2;
    EXPECT_EQ(dl_reclaim_delta(ms, bw, bw, bw, spare, inv_max), (ms * (BW_UNIT - spare)) >> 20);
    // when the others' idle share is large, never below the task's own rate
    u64 min_rate = (bw * inv_max) >> 8;
    EXPECT_EQ(dl_reclaim_delta(ms, bw, BW_UNIT, bw, BW_UNIT / 2, inv_max), (ms * min_rate) >> 20);
    // full speed charges the whole delta, half capacity half of it
    EXPECT_EQ(dl_scaled_delta(ms, 1024, 1024), ms);
    EXPECT_EQ(dl_scaled_delta(ms, 1024, 512), ms / 2);

    const u64 limit = to_ratio(1000 * ms, 950 * ms);
    EXPECT_FALSE(__dl_overflow(limit, 1024, 0, 0, to_ratio(100, 90)));
    EXPECT_TRUE(__dl_overflow(limit, 1024, 0, 0, to_ratio(100, 96)));
    EXPECT_FALSE(__dl_overflow(limit, 2048, to_ratio(100, 90), 0, to_ratio(100, 90))); // two CPUs
    EXPECT_FALSE(__dl_overflow(limit, 1024, to_ratio(100, 90), to_ratio(100, 90), to_ratio(100, 94)));
    EXPECT_FALSE(__dl_overflow(RUNTIME_INF, 1024, 0, 0, BW_UNIT * 4));
}
