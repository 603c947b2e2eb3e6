// Timekeeping over a counter the test moves: accumulation in whole ticks,
// counter wrap, NTP steering of the multiplier, setting the clock and leap
// seconds.
#include "time_env.h"
#include <ovrel/errno.h>
#include <ovrel/notifier.h>
#include <ovrel/timex.h>
#include "../../../../kernel/time/timekeeping_internal.h"

namespace {

s64 real_ns()
{
    timespec64 ts;
    ktime_get_real_ts64(&ts);
    return ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
}
s64 mono_ns()
{
    timespec64 ts;
    ktime_get_ts64(&ts);
    return ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
}
s64 raw_ns()
{
    timespec64 ts;
    ktime_get_raw_ts64(&ts);
    return ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
}

// A fresh counter made current for each test, at a rate and width.
struct Timekeeping : ::testing::Test {
    fake_counter fc;
    void use_counter(u32 rate, int bits, u64 start)
    {
        time_test_boot();
        fake_counter_setup(&fc, "tk_fake", 500, bits);
        fc.value = start;
        ASSERT_EQ(clocksource_register_hz(&fc.cs, rate), 0);
        ASSERT_EQ(tk_core.tk.mono.source_clock, &fc.cs);
        ntp_set_status(STA_UNSYNC);
        timespec64 t0 = {1000000, 0};
        ASSERT_EQ(do_settimeofday64(&t0), 0);
    }
    void TearDown() override { EXPECT_EQ(clocksource_unregister(&fc.cs), 0); }
    void tick(u64 cycles)
    {
        fc.value += cycles;
        update_wall_time();
    }
};

} // namespace

TEST_F(Timekeeping, TicksAccumulateWholeIntervals)
{
    use_counter(62500000, 56, 12345);
    EXPECT_EQ(tk_core.tk.cycles_per_tick, 250000ULL); // 4 ms at 62.5 MHz
    s64 r0 = real_ns(), m0 = mono_ns(), w0 = raw_ns();
    for (int i = 0; i < 250; i++)
        tick(250000);
    EXPECT_EQ(real_ns() - r0, NSEC_PER_SEC);
    EXPECT_EQ(mono_ns() - m0, NSEC_PER_SEC);
    EXPECT_EQ(raw_ns() - w0, NSEC_PER_SEC);
    // less than a tick is not accumulated, but reads see it
    fc.value += 1000;
    update_wall_time();
    EXPECT_EQ(real_ns() - r0, NSEC_PER_SEC + 16000);
    timespec64 coarse;
    ktime_get_coarse_real_ts64(&coarse);
    EXPECT_EQ(coarse.tv_sec * NSEC_PER_SEC + coarse.tv_nsec - r0, NSEC_PER_SEC);
    EXPECT_EQ(ktime_get_real_seconds(), 1000001);
    EXPECT_EQ(ktime_get_resolution_ns(), 16U);
}

// An idle CPU catching up 1,000 ticks at once ends where 1,000 single ticks
// end, in time and NTP error.
TEST_F(Timekeeping, OneLargeGapEqualsManyTicks)
{
    use_counter(62500000, 56, 0);
    for (int i = 0; i < 1000; i++)
        tick(250000);
    s64 many = real_ns();
    s64 err_many = tk_core.tk.ntp_err;
    timespec64 t0 = {1000000, 0};
    ASSERT_EQ(do_settimeofday64(&t0), 0);
    tick(250000ULL * 1000);
    EXPECT_EQ(real_ns(), many);
    EXPECT_EQ(tk_core.tk.ntp_err, err_many);
}

// A 32-bit counter wraps every 68.7 s at 62.5 MHz; ticks carry time across.
TEST_F(Timekeeping, CounterWrapIsInvisible)
{
    use_counter(62500000, 32, 0xFFFFFFFFULL - 1000000);
    s64 m0 = mono_ns();
    for (int i = 0; i < 500; i++) {
        tick(250000);
        fc.value &= 0xFFFFFFFF;
    }
    EXPECT_LT(fc.value, 0x10000000ULL); // it did wrap
    EXPECT_EQ(mono_ns() - m0, 2 * NSEC_PER_SEC);
    // a read between ticks across the wrap
    fc.value = (fc.value + 100) & 0xFFFFFFFF;
    EXPECT_EQ(mono_ns() - m0, 2 * NSEC_PER_SEC + 1600);
}

// 24 MHz does not divide a tick into whole nanoseconds: NTP steering of the
// multiplier keeps the clock on the counter's true rate over time.
TEST_F(Timekeeping, MultiplierSteeringTracksTheCounter)
{
    use_counter(24000000, 56, 0);
    s64 r0 = real_ns();
    u64 total = 0;
    for (int s = 0; s < 100; s++)
        for (int i = 0; i < 250; i++) {
            tick(96000); // 4 ms at 24 MHz
            total += 96000;
        }
    s64 elapsed = real_ns() - r0;
    s64 truth = (s64)(total * 1000 / 24);
    EXPECT_LT(std::llabs(elapsed - truth), 1000) << elapsed << " vs " << truth;
    u32 nominal = fc.cs.mult;
    EXPECT_LE(std::llabs((long long)tk_core.tk.mono.mult - nominal), 1);
}

TEST_F(Timekeeping, SettingTheClock)
{
    use_counter(62500000, 56, 0);
    tick(250000ULL * 250 * 10); // ten seconds of uptime
    timespec64 ts = {8277292036LL, 0};
    EXPECT_EQ(do_settimeofday64(&ts), -EINVAL);
    ts.tv_sec = 8277292035LL;
    EXPECT_EQ(do_settimeofday64(&ts), 0);
    EXPECT_EQ(ktime_get_real_seconds(), 8277292035LL);
    ts = {5, 0}; // before the boot instant (real time - monotonic time)
    s64 m0 = mono_ns();
    EXPECT_EQ(do_settimeofday64(&ts), -EINVAL);
    EXPECT_EQ(ktime_get_real_seconds(), 8277292035LL);
    EXPECT_EQ(mono_ns(), m0);
    ts = {1, 1000000000};
    EXPECT_EQ(do_settimeofday64(&ts), -EINVAL);

    // monotonic time does not move when real time is set
    ts = {2000000, 500};
    EXPECT_EQ(do_settimeofday64(&ts), 0);
    EXPECT_EQ(mono_ns(), m0);
    EXPECT_EQ(real_ns(), 2000000 * NSEC_PER_SEC + 500);
    EXPECT_EQ(ktime_get_real_fast_ns(), (u64)real_ns());
    EXPECT_EQ(ktime_get_mono_fast_ns(), (u64)m0);

    timespec64 off = {-3, 0};
    EXPECT_EQ(timekeeping_inject_offset(&off), 0);
    EXPECT_EQ(real_ns(), 1999997 * NSEC_PER_SEC + 500);
    off = {0, -1};
    EXPECT_EQ(timekeeping_inject_offset(&off), -EINVAL);
    off = {-1999999, 0}; // before boot
    EXPECT_EQ(timekeeping_inject_offset(&off), -EINVAL);
}

TEST_F(Timekeeping, OffsetsReachHrtimersWhenClocksWereSet)
{
    use_counter(62500000, 56, 0);
    unsigned int seq = tk_core.tk.was_set_seq;
    ktime_t real = 0, boot = 0, tai = 0;
    ktime_t now = ktime_get_update_offsets_now(&seq, &real, &boot, &tai);
    EXPECT_EQ(now, mono_ns());
    EXPECT_EQ(real, 0); // unchanged sequence: offsets untouched
    seq--;
    ktime_get_update_offsets_now(&seq, &real, &boot, &tai);
    EXPECT_EQ(seq, tk_core.tk.was_set_seq);
    EXPECT_EQ(real, real_ns() - mono_ns());
}

// A leap second: the second 23:59:59 is repeated in real time, TAI gains a
// second, monotonic time goes on.
TEST_F(Timekeeping, LeapSecondInsertion)
{
    use_counter(62500000, 56, 0);
    s64 midnight = 86400LL * 20000;
    timespec64 ts = {midnight - 3, 0};
    ASSERT_EQ(do_settimeofday64(&ts), 0);
    s32 tai0 = tk_core.tk.tai_seconds;
    ntp_set_status(STA_INS);
    s64 m0 = mono_ns();
    s64 prev_real = real_ns();
    bool stepped_back = false;
    for (int i = 0; i < 250 * 5; i++) {
        tick(250000);
        s64 r = real_ns();
        if (r < prev_real)
            stepped_back = true;
        prev_real = r;
        EXPECT_EQ(mono_ns() - m0, (i + 1) * 4000000LL);
    }
    EXPECT_TRUE(stepped_back);
    EXPECT_EQ(tk_core.tk.tai_seconds, tai0 + 1);
    EXPECT_EQ(ktime_get_real_seconds(), midnight + 1); // 5 s later, one repeated
    EXPECT_EQ(ntp_get_state(), TIME_WAIT);
    ntp_set_status(STA_UNSYNC);
}

static int notified_with;
static int record_notify(notifier_block *, unsigned long was_set, void *) { notified_with = (int)was_set; return 0; }

TEST_F(Timekeeping, NotifierIsCalledAtOnce)
{
    use_counter(62500000, 56, 0);
    static notifier_block nb = {.notifier_call = record_notify};
    notified_with = -1;
    EXPECT_EQ(pvclock_gtod_register_notifier(&nb), 0);
    EXPECT_EQ(notified_with, 1);
    tick(250000);
    EXPECT_EQ(notified_with, 0);
    EXPECT_EQ(pvclock_gtod_unregister_notifier(&nb), 0);
}
