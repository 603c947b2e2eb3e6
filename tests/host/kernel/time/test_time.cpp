// Unit conversions, with the rounding and saturation rules that time-outs
// rely on, and the wrap-safe whole-second rounding.
#include <ovrel/jiffies.h>
#include <ovrel/ktime.h>
#include <ovrel/time.h>

TEST(TimeUnits, ConversionsIntoJiffiesRoundUpAndSaturate)
{
    struct {
        unsigned int ms;
        unsigned long j;
    } ms_cases[] = {{0, 0}, {1, 1}, {4, 1}, {5, 2}, {1000, 250}, {0x7fffffff, 536870912}, {0x80000000, MAX_JIFFY_OFFSET},
                    {0xffffffff, MAX_JIFFY_OFFSET}};
    for (auto &c : ms_cases)
        EXPECT_EQ(__msecs_to_jiffies(c.ms), c.j) << c.ms;
    EXPECT_EQ(MAX_JIFFY_OFFSET, 0x3FFFFFFFFFFFFFFEL);

    EXPECT_EQ(__usecs_to_jiffies(1), 1UL);
    EXPECT_EQ(__usecs_to_jiffies(4000), 1UL);
    EXPECT_EQ(__usecs_to_jiffies(4001), 2UL);
    EXPECT_EQ(__usecs_to_jiffies(4294959296U), 1073740UL);
    EXPECT_EQ(__usecs_to_jiffies(4294959297U), (unsigned long)MAX_JIFFY_OFFSET);

    timespec64 ts[] = {{0, 1}, {1, 0}, {0, 4000000}, {0, 4000001}, {2199023254, 999999999}, {2199023255, 0}, {TIME64_MAX, 0}};
    unsigned long want[] = {1, 250, 1, 2, 549755813750UL, 549755813750UL, 549755813750UL};
    for (size_t i = 0; i < sizeof(ts) / sizeof(ts[0]); i++)
        EXPECT_EQ(timespec64_to_jiffies(&ts[i]), want[i]) << i;

    EXPECT_EQ(nsecs_to_jiffies(3999999), 0UL);
    EXPECT_EQ(nsecs_to_jiffies64(4000000), 1ULL);
}

TEST(TimeUnits, ConversionsOutOfJiffies)
{
    EXPECT_EQ(jiffies_to_msecs(250), 1000U);
    EXPECT_EQ(jiffies_to_usecs(1), 4000U);
    EXPECT_EQ(jiffies64_to_nsecs(250), 1000000000ULL);
    EXPECT_EQ(jiffies_to_clock_t(250), 100);
    EXPECT_EQ(jiffies_to_clock_t(3), 1); // 12 ms is one whole user tick
    EXPECT_EQ(clock_t_to_jiffies(100), 250UL);
    EXPECT_EQ(nsec_to_clock_t(20000000), 2ULL);
    // near the limit the product needs more than 64 bits
    EXPECT_EQ(clock_t_to_jiffies(7378697629483820599ULL), 18446744073709551497ULL);
    EXPECT_EQ(clock_t_to_jiffies(7378697629483820600ULL), ~0UL);
    timespec64 t;
    jiffies_to_timespec64(251, &t);
    EXPECT_EQ(t.tv_sec, 1);
    EXPECT_EQ(t.tv_nsec, 4000000);
}

TEST(TimeUnits, TimespecNormalisationKeepsNanosecondsPositive)
{
    struct {
        s64 ns, sec;
        long nsec;
    } cases[] = {{0, 0, 0},
                 {1, 0, 1},
                 {-1, -1, 999999999},
                 {-1000000000, -1, 0},
                 {-1000000001, -2, 999999999},
                 {1500000000, 1, 500000000},
                 {INT64_MIN, -9223372037, 145224192},
                 {INT64_MAX, 9223372036, 854775807}};
    for (auto &c : cases) {
        timespec64 ts = ns_to_timespec64(c.ns);
        EXPECT_EQ(ts.tv_sec, c.sec) << c.ns;
        EXPECT_EQ(ts.tv_nsec, c.nsec) << c.ns;
    }
    timespec64 n;
    set_normalized_timespec64(&n, 5, -1);
    EXPECT_EQ(n.tv_sec, 4);
    EXPECT_EQ(n.tv_nsec, 999999999);
    set_normalized_timespec64(&n, 5, 3000000001LL);
    EXPECT_EQ(n.tv_sec, 8);
    EXPECT_EQ(n.tv_nsec, 1);

    timespec64 big = {TIME64_MAX - 1, 999999999}, one = {1, 1};
    timespec64 sum = timespec64_add_safe(big, one);
    EXPECT_EQ(sum.tv_sec, TIME64_MAX);
    EXPECT_EQ(sum.tv_nsec, 0);
    sum = timespec64_add_safe({1, 600000000}, {2, 600000000});
    EXPECT_EQ(sum.tv_sec, 4);
    EXPECT_EQ(sum.tv_nsec, 200000000);

    EXPECT_EQ(ktime_add_safe(KTIME_MAX - 5, 10), KTIME_MAX);
    EXPECT_EQ(ktime_add_safe(5, -10), KTIME_MAX); // a negative sum is never a valid expiry
    EXPECT_EQ(ktime_add_safe(5, 10), 15);

    __kernel_old_timeval tv = ns_to_kernel_old_timeval(-1);
    EXPECT_EQ(tv.tv_sec, -1);
    EXPECT_EQ(tv.tv_usec, 999999);
}

// The rounding compares with jiffies through signed differences, so it must
// give the same answers wherever the counter stands, across wrap-around.
TEST(TimeUnits, RoundJiffiesIsWrapSafe)
{
    unsigned long saved = jiffies;
    for (unsigned long base : {0UL, (unsigned long)INITIAL_JIFFIES, 0xFFFFFFFFUL - 10, ~0UL - 100}) {
        jiffies = base;
        unsigned long j = base + 1000; // some future value
        unsigned long rem = j % HZ;
        unsigned long down = j - rem, up = j - rem + HZ;
        unsigned long expect = rem < HZ / 4 ? down : up;
        if (!time_after(expect, base))
            expect = j;
        EXPECT_EQ(__round_jiffies(j, 0), expect) << base;
        // "up" always moves to the next whole second, also from a whole second
        EXPECT_EQ(__round_jiffies_up(down + HZ, 0), down + 2 * HZ) << base;
        // CPU 2 is skewed by 6 ticks
        unsigned long j2 = j + 6, rem2 = j2 % HZ;
        unsigned long e2 = (rem2 < HZ / 4 ? j2 - rem2 : j2 - rem2 + HZ) - 6;
        EXPECT_EQ(__round_jiffies(j, 2), e2) << base;
        // a rounded value that is not in the future gives the argument back
        EXPECT_EQ(__round_jiffies(base - 500, 0), base - 500) << base;
        EXPECT_EQ(__round_jiffies_relative(1000, 0), expect - base) << base;
    }
    jiffies = saved;
}

TEST(TimeUnits, RoundJiffiesExamples)
{
    unsigned long saved = jiffies;
    jiffies = 1000;
    EXPECT_EQ(__round_jiffies(1250 + 50, 0), 1250UL); // remainder 50 rounds down
    EXPECT_EQ(__round_jiffies(1250 + 62, 0), 1500UL); // a quarter second rounds up
    EXPECT_EQ(__round_jiffies_up(1250, 0), 1500UL);
    jiffies = saved;
}
