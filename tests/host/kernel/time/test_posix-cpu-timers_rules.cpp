// The arithmetic of CPU-time timers: period bumping without division, the
// CPU interval timers' expiry and re-arming, and the CPU limit's warnings.
#include <gtest/gtest.h>
#include <ovrel/posix-cpu-timers.h>
#include <uapi/ovrel/signal.h>

namespace {

constexpr u64 MS = 1000000;

TEST(CpuTimerBump, MovesPastNowByWholePeriods)
{
    struct {
        u64 expires, interval, now;
        u64 want;
        s64 overruns;
    } cases[] = {
        // A 10 ms period checked at 47 ms: 4 periods, next at 50 ms.
        {10 * MS, 10 * MS, 47 * MS, 50 * MS, 4},
        {10 * MS, 10 * MS, 9 * MS, 10 * MS, 0},   // not due
        {10 * MS, 0, 47 * MS, 10 * MS, 0},        // one-shot
        {10 * MS, 10 * MS, 10 * MS, 20 * MS, 1},  // exactly due
        {5, 3, 5 + 3 * 1000000 + 1, 5 + 3 * 1000001, 1000001},
        // 2^(i+1) periods: lands on now itself, one period fewer.
        {0, 1, 3, 3, 3},
        // near the top of the range: doubling must not overflow
        {~0ULL / 2, ~0ULL / 4, ~0ULL / 2 + ~0ULL / 4 + 1, ~0ULL / 2 + 2 * (~0ULL / 4), 2},
    };
    for (auto &c : cases) {
        s64 overrun = 0;
        EXPECT_EQ(bump_cpu_timer(c.expires, c.interval, c.now, &overrun), c.want) << c.now;
        EXPECT_EQ(overrun, c.overruns) << c.now;
    }
}

TEST(CpuItimer, OneShotAndPeriodicExpiry)
{
    u64 next = ~0ULL;
    cpu_itimer off = {0, 0};
    EXPECT_FALSE(cpu_itimer_expire(&off, 1000 * MS, &next));
    EXPECT_EQ(next, ~0ULL);

    cpu_itimer once = {105 * MS, 0};
    EXPECT_FALSE(cpu_itimer_expire(&once, 104 * MS, &next));
    EXPECT_EQ(next, 105 * MS); // the cache follows the pending expiry
    next = ~0ULL;
    EXPECT_TRUE(cpu_itimer_expire(&once, 105 * MS, &next));
    EXPECT_EQ(once.expires, 0U);
    EXPECT_EQ(next, ~0ULL); // disarmed: nothing to wait for

    cpu_itimer periodic = {314 * MS, 10 * MS};
    EXPECT_TRUE(cpu_itimer_expire(&periodic, 320 * MS, &next));
    EXPECT_EQ(periodic.expires, 324 * MS);
    EXPECT_EQ(next, 324 * MS);
    // an earlier cached event is kept
    next = 1 * MS;
    EXPECT_TRUE(cpu_itimer_expire(&periodic, 330 * MS, &next));
    EXPECT_EQ(next, 1 * MS);
}

TEST(CpuLimit, WarnsEverySecondThenKills)
{
    unsigned long soft = 2;
    const unsigned long hard = 4;
    struct {
        u64 cpu_ms;
        int sig;
        unsigned long soft_after;
    } steps[] = {
        {1999, 0, 2},
        {2000, SIGXCPU, 3},
        {2500, 0, 3},
        {3000, SIGXCPU, 4},
        {4000, SIGKILL, 4},
    };
    for (auto &s : steps) {
        u64 next = ~0ULL;
        EXPECT_EQ(cpu_limit_expire(s.cpu_ms * MS, &soft, hard, &next), s.sig) << s.cpu_ms;
        EXPECT_EQ(soft, s.soft_after) << s.cpu_ms;
        if (s.sig != SIGKILL)
            EXPECT_EQ(next, soft * 1000 * MS) << s.cpu_ms;
    }
    // No soft limit: nothing, whatever the time.
    unsigned long none = RLIM_INFINITY;
    u64 next = ~0ULL;
    EXPECT_EQ(cpu_limit_expire(~0ULL, &none, RLIM_INFINITY, &next), 0);
    EXPECT_EQ(next, ~0ULL);
    // Seconds beyond the range saturate instead of wrapping.
    EXPECT_EQ(cpu_secs_to_ns(~0UL / 2), ~0ULL);
    EXPECT_EQ(cpu_secs_to_ns(3), 3000 * MS);
}

TEST(RtLimit, WarnsEverySecondOfRunThenKills)
{
    // Soft 50 ms, hard 1.1 s of real-time run (microseconds).
    unsigned long soft = 50000;
    const unsigned long hard = 1100000;
    struct {
        unsigned long run_us;
        int sig;
        unsigned long soft_after;
    } steps[] = {
        {49999, 0, 50000},
        {56000, SIGXCPU, 1050000},
        {1000000, 0, 1050000},
        {1056000, SIGXCPU, 2050000},
        {1100000, SIGKILL, 2050000}, // the hard limit wins over a warning
    };
    for (auto &s : steps) {
        EXPECT_EQ(rt_limit_expire(s.run_us, &soft, hard), s.sig) << s.run_us;
        EXPECT_EQ(soft, s.soft_after) << s.run_us;
    }
    // Soft at or past the hard limit: killed, not warned.
    soft = 200000;
    EXPECT_EQ(rt_limit_expire(200000, &soft, 100000), SIGKILL);
    // No soft limit: nothing even past a finite hard one.
    unsigned long none = RLIM_INFINITY;
    EXPECT_EQ(rt_limit_expire(~0UL, &none, 100000), 0);
    // No hard limit: warnings only.
    soft = 1000;
    EXPECT_EQ(rt_limit_expire(~0UL / 2, &soft, RLIM_INFINITY), SIGXCPU);
}

} // namespace
