// adjtimex: the request checks, the loop's clamps and units, the one-shot
// slew and the FLL/PLL choice, over a counter the test moves.
#include "time_env.h"
#include <ovrel/errno.h>
#include <ovrel/timex.h>
#include <cstring>

namespace {

struct Adjtimex : ::testing::Test {
    fake_counter fc;
    void SetUp() override
    {
        time_test_boot();
        fake_counter_setup(&fc, "ntp_fake", 700, 56);
        ASSERT_EQ(clocksource_register_hz(&fc.cs, 62500000), 0);
        timespec64 t0 = {1000000000, 0};
        ASSERT_EQ(do_settimeofday64(&t0), 0);
        ntp_set_status(STA_UNSYNC);
        fake_cap_sys_time = true;
    }
    void TearDown() override
    {
        ntp_set_status(STA_UNSYNC);
        __kernel_timex t = req(ADJ_FREQUENCY | ADJ_TIMECONST);
        t.freq = 0;
        t.constant = 0;
        EXPECT_GE(do_adjtimex(&t), 0);
        EXPECT_EQ(clocksource_unregister(&fc.cs), 0);
    }
    static __kernel_timex req(u32 modes)
    {
        __kernel_timex t;
        memset(&t, 0, sizeof(t));
        t.modes = modes;
        return t;
    }
    void seconds(int n)
    {
        for (int i = 0; i < n * HZ; i++) {
            fc.value += 250000;
            update_wall_time();
        }
    }
};

} // namespace

TEST_F(Adjtimex, RequestChecks)
{
    __kernel_timex t = req(0x8000);
    EXPECT_EQ(do_adjtimex(&t), -EINVAL); // one-shot without its offset bit
    fake_cap_sys_time = false;
    t = req(ADJ_OFFSET_SS_READ);
    EXPECT_GE(do_adjtimex(&t), 0); // reading needs no capability
    t = req(ADJ_OFFSET_SINGLESHOT);
    EXPECT_EQ(do_adjtimex(&t), -EPERM);
    t = req(ADJ_MAXERROR);
    EXPECT_EQ(do_adjtimex(&t), -EPERM);
    t = req(0);
    EXPECT_EQ(do_adjtimex(&t), TIME_ERROR); // unsynchronised
    fake_cap_sys_time = true;
    t = req(ADJ_TICK);
    t.tick = 8999;
    EXPECT_EQ(do_adjtimex(&t), -EINVAL);
    t.tick = 11001;
    EXPECT_EQ(do_adjtimex(&t), -EINVAL);
    t = req(ADJ_FREQUENCY);
    t.freq = 0x20C49BA5E4LL;
    EXPECT_EQ(do_adjtimex(&t), -EINVAL);
    t = req(ADJ_SETOFFSET);
    t.time.tv_usec = 1000000;
    EXPECT_EQ(do_adjtimex(&t), -EINVAL);
    t = req(ADJ_SETOFFSET | ADJ_NANO);
    t.time.tv_sec = 5;
    t.time.tv_usec = 999999999;
    EXPECT_GE(do_adjtimex(&t), 0);
    EXPECT_EQ(ktime_get_real_seconds(), 1000000005);
    EXPECT_EQ(t.status & STA_NANO, STA_NANO);
    t = req(ADJ_MICRO);
    EXPECT_GE(do_adjtimex(&t), 0);
}

TEST_F(Adjtimex, ClampsAndUnits)
{
    __kernel_timex t = req(ADJ_FREQUENCY);
    t.freq = 600 * 65536; // 600 ppm is stored as the 500 ppm limit
    EXPECT_GE(do_adjtimex(&t), 0);
    EXPECT_NEAR(t.freq, 500 * 65536, 1);
    EXPECT_EQ(t.tolerance, 32768000);
    EXPECT_EQ(t.precision, 1);
    EXPECT_EQ(t.tick, 10000);

    t = req(ADJ_TIMECONST);
    t.constant = 7;
    do_adjtimex(&t);
    EXPECT_EQ(t.constant, 10);
    t = req(ADJ_TIMECONST | ADJ_NANO);
    t.constant = 7;
    do_adjtimex(&t);
    EXPECT_EQ(t.constant, 7);
    t = req(ADJ_MICRO);
    do_adjtimex(&t);

    // the frequency steers the clock's rate at once
    t = req(ADJ_FREQUENCY);
    t.freq = 100 * 65536; // +100 ppm
    do_adjtimex(&t);
    timespec64 a, b;
    ktime_get_real_ts64(&a);
    seconds(10);
    ktime_get_real_ts64(&b);
    s64 elapsed = (b.tv_sec - a.tv_sec) * NSEC_PER_SEC + (b.tv_nsec - a.tv_nsec);
    EXPECT_NEAR((double)elapsed, 10.001e9, 20000.0);
}

// 1,000,000 µs of slew go at 500 µs per second.
TEST_F(Adjtimex, OneShotSlew)
{
    __kernel_timex t = req(ADJ_OFFSET_SINGLESHOT);
    t.offset = 1000000;
    EXPECT_GE(do_adjtimex(&t), 0);
    EXPECT_EQ(t.offset, 0); // the previous slew
    timespec64 a, b;
    ktime_get_real_ts64(&a);
    seconds(10);
    ktime_get_real_ts64(&b);
    t = req(ADJ_OFFSET_SS_READ);
    EXPECT_GE(do_adjtimex(&t), 0);
    EXPECT_NEAR((double)t.offset, 995000.0, 500.0);
    t = req(ADJ_OFFSET_SS_READ);
    do_adjtimex(&t);
    EXPECT_NEAR((double)t.offset, 995000.0, 500.0); // reading changes nothing
    s64 elapsed = (b.tv_sec - a.tv_sec) * NSEC_PER_SEC + (b.tv_nsec - a.tv_nsec);
    EXPECT_NEAR((double)elapsed, 10.005e9, 600000.0);
    t = req(ADJ_OFFSET_SINGLESHOT);
    t.offset = 0;
    do_adjtimex(&t);
}

// After 300 s without STA_FLL the PLL alone acts; after 3,000 s the FLL.
TEST_F(Adjtimex, FllOrPll)
{
    __kernel_timex t = req(ADJ_STATUS);
    t.status = STA_PLL;
    EXPECT_EQ(do_adjtimex(&t), TIME_OK);
    timespec64 step = {300, 0};
    ASSERT_EQ(timekeeping_inject_offset(&step), 0);
    t = req(ADJ_OFFSET);
    t.offset = 1000; // µs
    do_adjtimex(&t);
    EXPECT_EQ(t.status & STA_MODE, 0);
    step.tv_sec = 3000;
    ASSERT_EQ(timekeeping_inject_offset(&step), 0);
    t = req(ADJ_OFFSET);
    t.offset = 1000;
    do_adjtimex(&t);
    EXPECT_EQ(t.status & STA_MODE, STA_MODE);
    EXPECT_GT(t.freq, 0);
}

// Inserting a leap second: reported as TIME_OOP during the repeated second;
// clearing the request before midnight cancels it.
TEST_F(Adjtimex, LeapSecondStates)
{
    s64 midnight = 86400LL * 12000;
    timespec64 ts = {midnight - 14 * 3600, 0}; // 10:00 UTC
    ASSERT_EQ(do_settimeofday64(&ts), 0);
    __kernel_timex t = req(ADJ_STATUS | ADJ_MAXERROR);
    t.status = STA_INS;
    do_adjtimex(&t);
    seconds(1);
    EXPECT_EQ(ntp_get_state(), TIME_INS);
    EXPECT_EQ(ntp_get_next_leap(), midnight * NSEC_PER_SEC);
    // an idle stretch up to 23:59:59, accumulated in one go
    fc.value += (u64)(14 * 3600 - 2) * 62500000;
    update_wall_time();
    EXPECT_EQ(ktime_get_real_seconds(), midnight - 1);
    // the daemon refreshes its error estimate, which a day of silence let grow
    t = req(ADJ_STATUS | ADJ_MAXERROR);
    t.status = STA_INS;
    do_adjtimex(&t);
    seconds(1);
    EXPECT_EQ(ktime_get_real_seconds(), midnight - 1); // the repeated second
    t = req(0);
    EXPECT_EQ(do_adjtimex(&t), TIME_OOP);
    seconds(1);
    EXPECT_EQ(ntp_get_state(), TIME_WAIT);
    t = req(ADJ_STATUS | ADJ_MAXERROR);
    t.status = 0;
    do_adjtimex(&t);
    seconds(1);
    EXPECT_EQ(ntp_get_state(), TIME_OK);

    t = req(ADJ_STATUS | ADJ_MAXERROR);
    t.status = STA_INS;
    do_adjtimex(&t);
    seconds(1);
    EXPECT_EQ(ntp_get_state(), TIME_INS);
    t = req(ADJ_STATUS | ADJ_MAXERROR);
    t.status = 0;
    do_adjtimex(&t);
    seconds(1);
    EXPECT_EQ(ntp_get_state(), TIME_OK);
    EXPECT_EQ(ntp_get_next_leap(), KTIME_MAX);
}
