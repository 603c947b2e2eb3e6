// Load-tracking arithmetic: decay, accumulation across period boundaries,
// convergence of running and half-running signals, full decay after the
// cut-off, short and backward steps.
#include <gtest/gtest.h>
#include "../../../../kernel/sched/pelt.h"

namespace {

constexpr u64 PERIOD_NS = 1024 * 1024; // one period of 1024 units of 1024 ns

TEST(Pelt, DecayHalvesEveryHalfLifeAndStopsAtTheCutoff)
{
    EXPECT_EQ(decay_load(1024, 0), 1023U); // entry 0 is (2^32 - 1) / 2^32
    EXPECT_EQ(decay_load(1 << 20, 32), (1U << 19) - 1);
    EXPECT_EQ(decay_load(1 << 20, 64), (1U << 18) - 1);
    EXPECT_NEAR((double)decay_load(1 << 20, 16), (1 << 20) * 0.70710678, 2);
    EXPECT_EQ(decay_load(~0ULL, PELT_DECAY_CUTOFF + 1), 0U);
    EXPECT_GT(decay_load(~0ULL, PELT_DECAY_CUTOFF - 1), 0U);
}

TEST(Pelt, SegmentsOfALongStepSumToTheMaximum)
{
    // A step covering the rest of one period, many full periods and a
    // fresh period start gives (almost) the largest sum.
    u32 c = __accumulate_pelt_segments(PELT_DECAY_CUTOFF + 1, 1024, 0);
    EXPECT_EQ(c, PELT_MAX_SUM - 1024);
    // One boundary: the decayed rest of the old period plus the new part.
    EXPECT_EQ(__accumulate_pelt_segments(1, 1000, 24), decay_load(1000, 1) + 24);
}

TEST(Pelt, AlwaysRunningApproaches1024AndIdleDecaysToZero)
{
    sched_avg sa{};
    u64 now = 0;
    for (int i = 0; i < 4000; i++) {
        now += PERIOD_NS;
        if (___update_load_sum(now, &sa, 1, 1, 1))
            ___update_load_avg(&sa, 1024);
    }
    EXPECT_GE(sa.util_avg, 1000U);
    EXPECT_LE(sa.util_avg, 1024U);
    EXPECT_GE(sa.load_avg, 1000U);
    EXPECT_GE(sa.runnable_avg, 1000U);
    // 2017 periods of absence in one step: every sum is gone.
    now += (PELT_DECAY_CUTOFF + 1) * PERIOD_NS;
    EXPECT_EQ(pelt_update_blocked(now, &sa, 1024), 1);
    EXPECT_EQ(sa.load_sum, 0U);
    EXPECT_EQ(sa.runnable_sum, 0U);
    EXPECT_EQ(sa.util_sum, 0U);
    EXPECT_EQ(sa.util_avg, 0U);
    EXPECT_EQ(sa.load_avg, 0U);
}

TEST(Pelt, HalfTheTimeRunningConvergesNear512)
{
    sched_avg sa{};
    u64 now = 0;
    for (int i = 0; i < 3000; i++) {
        // Alternate 4 ms running and 4 ms sleeping.
        bool on = (i / 4) % 2 == 0;
        now += PERIOD_NS;
        if (___update_load_sum(now, &sa, on, on, on))
            ___update_load_avg(&sa, 1024);
    }
    EXPECT_NEAR((double)sa.util_avg, 512, 80);
}

TEST(Pelt, ShortAndBackwardStepsLeaveTheSums)
{
    sched_avg sa{};
    sa.last_update_time = 10 * PERIOD_NS;
    sa.util_sum = 5000;
    sa.load_sum = 77;
    // Less than 1024 ns: nothing at all.
    EXPECT_EQ(___update_load_sum(10 * PERIOD_NS + 1023, &sa, 1, 1, 1), 0);
    EXPECT_EQ(sa.last_update_time, 10 * PERIOD_NS);
    EXPECT_EQ(sa.util_sum, 5000U);
    // Backwards: the time is taken, the sums stay.
    EXPECT_EQ(___update_load_sum(3 * PERIOD_NS, &sa, 1, 1, 1), 0);
    EXPECT_EQ(sa.last_update_time, 3 * PERIOD_NS);
    EXPECT_EQ(sa.util_sum, 5000U);
    EXPECT_EQ(sa.load_sum, 77U);
    // A step within one period adds without a boundary and keeps the time
    // a multiple of 1024 ns behind.
    EXPECT_EQ(___update_load_sum(3 * PERIOD_NS + 2047, &sa, 1, 1, 1), 0);
    EXPECT_EQ(sa.last_update_time, 3 * PERIOD_NS + 1024);
    EXPECT_EQ(sa.period_contrib, 1U);
    EXPECT_EQ(sa.util_sum, 5000U + 1024);
}

TEST(Pelt, SignalWithCapacityValueWeighsItsLoad)
{
    // A CPU-wide signal carrying a lost capacity of 256 all the time.
    sched_avg sa{};
    u64 now = 0;
    for (int i = 0; i < 4000; i++) {
        now += PERIOD_NS;
        (void)pelt_update_signal(now, &sa, 256);
    }
    EXPECT_NEAR((double)sa.load_avg, 256, 8);
}

} // namespace
