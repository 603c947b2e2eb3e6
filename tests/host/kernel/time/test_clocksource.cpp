// Conversion factors, rating order and selection of clock sources.
#include "time_env.h"
#include <ovrel/errno.h>
#include <cstring>

// The pair must convert maxsec seconds of input without overflowing 64 bits
// and be as precise as that allows.
TEST(Clocksource, CalcMultShiftFitsTheRangeAndIsPrecise)
{
    struct {
        u32 from, to, maxsec;
    } cases[] = {{62500000, 1000000000, 600}, {24000000, 1000000000, 600}, {19200000, 1000000000, 600},
                 {1000000000, 1000000000, 600}, {32768, 1000000000, 3600}, {250, 1000000000, 3600},
                 {1000000000, 62500000, 600}};
    for (auto &c : cases) {
        u32 mult, shift;
        clocks_calc_mult_shift(&mult, &shift, c.from, c.to, c.maxsec);
        u128 worst = (u128)c.maxsec * c.from * mult;
        EXPECT_LT(worst, (u128)1 << 64) << c.from;
        // one second of input converts to one second of output within 1 ppm
        u64 cycles = c.from;
        u64 out = (u64)(((u128)cycles * mult) >> shift);
        EXPECT_NEAR((double)out, (double)c.to, c.to / 1e6 + 1) << c.from;
    }
    // the rate QEMU's virtual machine gives: exactly 16 ns per cycle
    u32 mult, shift;
    clocks_calc_mult_shift(&mult, &shift, 62500000, 1000000000, 600);
    EXPECT_EQ((u64)mult, 16ULL << shift);
}

TEST(Clocksource, MaxNsecsIsHalfTheSafeRange)
{
    u64 max_cycles;
    u64 ns = clocks_calc_max_nsecs(16 << 24, 24, 0, CLOCKSOURCE_MASK(56), &max_cycles);
    EXPECT_EQ(max_cycles, ~0ULL / (16ULL << 24));
    EXPECT_EQ(ns, ((max_cycles * (16ULL << 24)) >> 24) / 2);
    // a narrow counter is limited by its mask
    ns = clocks_calc_max_nsecs(1024000000, 8, 0, 0xFFFFFFFF, &max_cycles);
    EXPECT_EQ(max_cycles, 0xFFFFFFFFULL);
}

TEST(Clocksource, WideCounterGetsTenMinutesOfRange)
{
    time_test_boot();
    fake_counter fc;
    fake_counter_setup(&fc, "wide", 0, 56);
    __clocksource_update_freq_scale(&fc.cs, 1, 1000000000);
    u32 mult, shift;
    clocks_calc_mult_shift(&mult, &shift, 1000000000, 1000000000, 600);
    EXPECT_EQ(fc.cs.mult, mult);
    EXPECT_EQ(fc.cs.shift, shift);
    EXPECT_EQ(fc.cs.max_adj, (u32)((u64)mult * 11 / 100));
    EXPECT_EQ(fc.cs.uncertainty_ns, 200000U);
}

TEST(Clocksource, SelectionByRatingOverrideAndUnbind)
{
    time_test_boot();
    char buf[256];
    static fake_counter a, b;
    fake_counter_setup(&a, "cs_a", 350, 32);
    fake_counter_setup(&b, "cs_b", 350, 32);
    ASSERT_EQ(clocksource_register_hz(&a.cs, 1000000), 0);
    ASSERT_EQ(clocksource_register_hz(&b.cs, 1000000), 0);
    // equal ratings keep the first one current
    clocksource_current_show(buf, sizeof(buf));
    EXPECT_STREQ(buf, "cs_a\n");
    EXPECT_TRUE(a.cs.flags & CS_VALID_FOR_HRES);

    clocksource_available_show(buf, sizeof(buf));
    EXPECT_NE(strstr(buf, "cs_a cs_b "), nullptr) << buf;
    EXPECT_NE(strstr(buf, "jiffies "), nullptr) << buf;

    clocksource_set_override("jiffies");
    clocksource_current_show(buf, sizeof(buf));
    EXPECT_STREQ(buf, "jiffies\n");
    // in one-shot mode an override to a counter not valid for high
    // resolution is deferred
    fake_tick_oneshot = 1;
    clocksource_set_override("cs_b");
    clocksource_current_show(buf, sizeof(buf));
    EXPECT_STREQ(buf, "cs_b\n");
    // the override is kept for later; the best one-shot capable counter serves
    clocksource_set_override("jiffies");
    clocksource_current_show(buf, sizeof(buf));
    EXPECT_STREQ(buf, "cs_a\n");
    fake_tick_oneshot = 0;
    clocksource_set_override("jiffies");
    clocksource_current_show(buf, sizeof(buf));
    EXPECT_STREQ(buf, "jiffies\n");
    clocksource_set_override("");
    clocksource_current_show(buf, sizeof(buf));
    EXPECT_STREQ(buf, "cs_a\n");

    // unbinding the current one moves to the next best
    EXPECT_EQ(clocksource_unbind_by_name("cs_a"), 0);
    clocksource_current_show(buf, sizeof(buf));
    EXPECT_STREQ(buf, "cs_b\n");
    EXPECT_EQ(clocksource_unbind_by_name("nosuch"), -ENODEV);
    EXPECT_EQ(clocksource_unregister(&b.cs), 0);
    clocksource_current_show(buf, sizeof(buf));
    EXPECT_STREQ(buf, "jiffies\n");
    // the only counter left cannot go while current
    EXPECT_EQ(clocksource_unregister(clocksource_default_clock()), -EBUSY);
    EXPECT_EQ(clocksource_unregister(&a.cs), 0); // no longer registered
}

TEST(Clocksource, SysfsNameRules)
{
    char dst[32];
    EXPECT_EQ(sysfs_get_uname("jiffies\n", dst, 8), 8);
    EXPECT_STREQ(dst, "jiffies");
    EXPECT_EQ(sysfs_get_uname("\n", dst, 1), 1);
    EXPECT_STREQ(dst, "");
    char name32[33];
    memset(name32, 'x', 32);
    name32[32] = 0;
    EXPECT_EQ(sysfs_get_uname(name32, dst, 32), -EINVAL);
    EXPECT_EQ(sysfs_get_uname("", dst, 0), -EINVAL);
}

TEST(Clocksource, RefinedJiffies)
{
    time_test_boot();
    ASSERT_EQ(register_refined_jiffies(1193182), 0);
    char buf[256];
    clocksource_available_show(buf, sizeof(buf));
    EXPECT_NE(strstr(buf, "refined-jiffies"), nullptr);
}

TEST(Clocksource, SuspendTimingUsesTheNonstopCounter)
{
    time_test_boot();
    static fake_counter ns;
    fake_counter_setup(&ns, "nonstop", 10, 64);
    ns.cs.flags |= CS_SUSPEND_NONSTOP;
    ASSERT_EQ(clocksource_register_hz(&ns.cs, 1000000), 0);
    ns.value = 5000;
    clocksource_start_suspend_timing(clocksource_default_clock(), 0);
    ns.value += 2000000; // two seconds at 1 MHz
    EXPECT_EQ(clocksource_stop_suspend_timing(clocksource_default_clock(), 0), 2000000000ULL);
    EXPECT_EQ(clocksource_unregister(&ns.cs), 0);
    clocksource_start_suspend_timing(clocksource_default_clock(), 0);
    EXPECT_EQ(clocksource_stop_suspend_timing(clocksource_default_clock(), 0), 0ULL);
}
