// Time counters: fractions carried across reads, wrapping counters, and
// converting counter values before and after the last read.
#include <gtest/gtest.h>
#include <ovrel/timecounter.h>

namespace {

u64 fake_cycles;
u64 read_fake(const cyclecounter *) { return fake_cycles; }

TEST(Timecounter, ReadsCarryFractionsAndSurviveWraps)
{
    // 3 ns per 2 cycles (mult/2^shift = 1.5) on a 32-bit counter.
    cyclecounter cc = {.read = read_fake, .mask = 0xFFFFFFFFULL, .mult = 3, .shift = 1};
    timecounter tc;
    fake_cycles = 0xFFFFFF00ULL;
    timecounter_init(&tc, &cc, 1000);
    EXPECT_EQ(tc.mask, 1U);
    // One cycle at a time: 1.5 ns each, the half carried.
    u64 last = 1000;
    for (int i = 1; i <= 10; i++) {
        fake_cycles++;
        u64 t = timecounter_read(&tc);
        EXPECT_EQ(t, 1000 + (u64)(3 * i / 2)) << i;
        EXPECT_GE(t, last);
        last = t;
    }
    // The counter wraps (less than once) between two reads.
    fake_cycles = (fake_cycles + 0x1000) & cc.mask;
    EXPECT_EQ(timecounter_read(&tc), 1015 + 0x1000 * 3 / 2);
}

TEST(Timecounter, CounterValuesOnEitherSideOfTheLastRead)
{
    cyclecounter cc = {.read = read_fake, .mask = 0xFFFFFFFFULL, .mult = 4, .shift = 0};
    timecounter tc;
    fake_cycles = 10;
    timecounter_init(&tc, &cc, 1000000);
    EXPECT_EQ(timecounter_cyc2time(&tc, 15), 1000020U);
    EXPECT_EQ(timecounter_cyc2time(&tc, 7), 999988U);                 // slightly before
    EXPECT_EQ(timecounter_cyc2time(&tc, 0xFFFFFFFFULL), 999956U);     // before, across the wrap
    EXPECT_EQ(tc.cycle_last, 10U);                                    // unchanged
    EXPECT_EQ(tc.nsec, 1000000U);
}

} // namespace
