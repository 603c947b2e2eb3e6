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

namespace {

TEST(PeltFair, AttachDetachRoundTripAndLowerBounds)
{
    sched_avg q{};
    q.last_update_time = 5 << 20;
    q.period_contrib = 100;
    sched_avg se{};
    se.load_avg = 1024;
    se.util_avg = 300;
    se.runnable_avg = 400;
    u64 pending = pelt_attach_avg(&q, &se, 1024);
    u32 divider = PELT_MIN_DIVIDER + 100;
    EXPECT_EQ(se.last_update_time, q.last_update_time);
    EXPECT_EQ(se.util_sum, 300U * divider);
    EXPECT_EQ(se.load_sum, (u64)divider); // load_avg × divider / weight
    EXPECT_EQ(pending, (u64)divider);
    EXPECT_EQ(q.load_avg, 1024U);
    EXPECT_EQ(q.load_sum, 1024ULL * divider);
    EXPECT_EQ(q.util_avg, 300U);
    // A weight not below the product gives a load sum of 1.
    sched_avg tiny{};
    tiny.load_avg = 0;
    sched_avg q2{};
    EXPECT_EQ(pelt_attach_avg(&q2, &tiny, 2), 1U);

    EXPECT_EQ(pelt_detach_avg(&q, &se, 1024), (u64)divider);
    EXPECT_EQ(q.load_avg, 0U);
    EXPECT_EQ(q.util_avg, 0U);
    EXPECT_EQ(q.util_sum, 0U);
}

TEST(PeltFair, RemovingMoreThanTheQueueHoldsLeavesZero)
{
    sched_avg q{};
    q.load_avg = 100;
    q.load_sum = 100 * PELT_MIN_DIVIDER;
    q.util_avg = 50;
    q.util_sum = 50 * PELT_MIN_DIVIDER;
    q.runnable_avg = 60;
    q.runnable_sum = 60 * PELT_MIN_DIVIDER;
    s64 pend = pelt_fold_removed(&q, 500, 400, 300);
    EXPECT_EQ(q.load_avg, 0U);
    EXPECT_EQ(q.load_sum, 0U);
    EXPECT_EQ(q.util_avg, 0U);
    EXPECT_EQ(q.util_sum, 0U);
    EXPECT_EQ(q.runnable_avg, 0U);
    EXPECT_EQ(q.runnable_sum, 0U);
    EXPECT_EQ(pend, -(s64)((300ULL * PELT_MIN_DIVIDER + 1023) >> 10));
    // A partial removal keeps each sum at least its average × min divider.
    q = sched_avg{};
    q.util_avg = 200;
    q.util_sum = 150 * PELT_MIN_DIVIDER; // below its bound after the removal
    (void)pelt_fold_removed(&q, 0, 100, 0);
    EXPECT_EQ(q.util_avg, 100U);
    EXPECT_EQ(q.util_sum, 100U * PELT_MIN_DIVIDER);
}

TEST(PeltFair, UtilEstimateOnSleep)
{
    struct {
        u32 ewma, enqueued;
        unsigned long util;
        bool stored;
        u32 want_ewma, want_enqueued;
    } cases[] = {
        {200, 200, 300, true, 300, 300},      // fast up
        {400, 400, 300, true, 375, 300},      // 1/4 weight of the new sample
        {305, 305, 300, false, 305, 305},     // ewma close, last sample close
        {305, 320, 300, true, 305, 300},      // ewma close, last sample moved
        {400, 400, 1100, true, 1100, 1100},   // fast up even past capacity
    };
    for (auto &c : cases) {
        util_est ue = {.enqueued = c.enqueued, .ewma = c.ewma};
        EXPECT_EQ(util_est_sleep_update(&ue, c.util, 1024, true), c.stored) << c.ewma;
        EXPECT_EQ(ue.ewma, c.want_ewma) << c.ewma;
        EXPECT_EQ(ue.enqueued & ~UTIL_AVG_UNCHANGED, c.want_enqueued) << c.ewma;
        if (c.stored)
            EXPECT_TRUE(ue.enqueued & UTIL_AVG_UNCHANGED);
    }
    // Unchanged since enqueue: no update; past the CPU capacity: no ewma move.
    util_est ue = {.enqueued = 300 | UTIL_AVG_UNCHANGED, .ewma = 500};
    EXPECT_FALSE(util_est_sleep_update(&ue, 100, 1024, true));
    ue = {.enqueued = 900, .ewma = 1500};
    EXPECT_FALSE(util_est_sleep_update(&ue, 1100, 1024, true));
    EXPECT_EQ(util_est_of(&ue), 1500U);
}

TEST(PeltFair, InitialUtilAndGroupHysteresis)
{
    sched_avg q{};
    EXPECT_EQ(pelt_initial_util(&q, 0, 1048576, 1024), 512U); // idle CPU: half its capacity
    q.util_avg = 1023;
    EXPECT_EQ(pelt_initial_util(&q, 0, 1048576, 1024), 0U); // nothing left: keeps 0
    q.util_avg = 400;
    q.load_avg = 1024 * 1024 * 4; // heavily loaded queue: share by weight
    EXPECT_EQ(pelt_initial_util(&q, 0, 1048576, 1024), 99U);
    EXPECT_EQ(tg_load_publish_delta(6500, 6400), 0);
    EXPECT_EQ(tg_load_publish_delta(6300, 6400), 0);
    EXPECT_EQ(tg_load_publish_delta(6501, 6400), 101);
    EXPECT_EQ(tg_load_publish_delta(6299, 6400), -101);
}

} // namespace
