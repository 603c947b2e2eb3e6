// Adjusting a task's sampled user/system split to its precise run time:
// proportional split, one-sided samples, monotonic results and repeats.
#include <gtest/gtest.h>
#include <ovrel/sched/cputime.h>

namespace {

constexpr u64 MS = 1000000;
constexpr u64 TICK = TICK_NSEC_ACCT;

struct Case {
    u64 stime, utime, rtime;
    u64 want_ut, want_st;
};

TEST(Cputime, AdjustTable)
{
    const Case cases[] = {
        {10 * TICK, 0, 10 * MS, 0, 10 * MS},            // system ticks only
        {0, 0, 10 * MS, 10 * MS, 0},                    // no ticks at all: user
        {1 * TICK, 3 * TICK, 10 * MS, 7500000, 2500000}, // 3:1 split
        // A product past 64 bits is still exact.
        {1ULL << 40, 3ULL << 40, 4000000000000ULL, 3000000000000ULL, 1000000000000ULL},
    };
    for (const Case &c : cases) {
        prev_cputime prev;
        prev_cputime_init(&prev);
        struct task_cputime t = {.stime = c.stime, .utime = c.utime, .sum_exec_runtime = c.rtime};
        u64 ut, st;
        cputime_adjust(&t, &prev, &ut, &st);
        EXPECT_EQ(ut, c.want_ut) << c.stime << " " << c.utime;
        EXPECT_EQ(st, c.want_st) << c.stime << " " << c.utime;
    }
}

TEST(Cputime, ResultsNeverGoBackwards)
{
    prev_cputime prev;
    prev_cputime_init(&prev);
    u64 ut, st;
    struct task_cputime t = {.stime = 1 * TICK, .utime = 3 * TICK, .sum_exec_runtime = 10 * MS};
    cputime_adjust(&t, &prev, &ut, &st);
    EXPECT_EQ(ut, 7500000U);
    EXPECT_EQ(st, 2500000U);
    // Same run time again: exactly the previous pair.
    t.stime = 100 * TICK;
    cputime_adjust(&t, &prev, &ut, &st);
    EXPECT_EQ(ut, 7500000U);
    EXPECT_EQ(st, 2500000U);
    // The split now favours system time: user holds, system gets the rest.
    t = {.stime = 9 * TICK, .utime = 1 * TICK, .sum_exec_runtime = 12 * MS};
    cputime_adjust(&t, &prev, &ut, &st);
    EXPECT_EQ(ut, 7500000U);
    EXPECT_EQ(st, 4500000U);
    // And back: system holds.
    t = {.stime = 0, .utime = 5 * TICK, .sum_exec_runtime = 14 * MS};
    cputime_adjust(&t, &prev, &ut, &st);
    EXPECT_EQ(st, 4500000U);
    EXPECT_EQ(ut, 9500000U);
    // A run time below what was reported: unchanged.
    t.sum_exec_runtime = 1 * MS;
    cputime_adjust(&t, &prev, &ut, &st);
    EXPECT_EQ(ut + st, 14 * MS);
}

} // namespace
