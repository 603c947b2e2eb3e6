// The clocks' data page: a reader computing time from it the way user
// space does gets exactly the kernel's clocks; the suspend histogram.
#include "time_env.h"
#include "../../../../kernel/time/timekeeping_internal.h"
#include <host/libalgo.h>
#include <host/support.h>
#include <ovrel/vdso_datapage.h>

namespace {

// Makes a 1 GHz, 64-bit fake counter the time source, so that one cycle is one nanosecond, and
// lets a test move it by hand. After each move update_wall_time refreshes the data page, and
// vdso_read then computes times from the page alone, to be compared with the kernel's own clocks
// at the same counter value. The counter is unregistered after each test because it is part of the
// fixture object.
struct Vsyscall : ::testing::Test {
    fake_counter fc;
    void SetUp() override
    {
        time_test_boot();
        fake_counter_setup(&fc, "vdso_fake", 650, 64);
        // Set before registration, so that the page can carry this mode once the counter is in
        // use; the test asserts it.
        fc.cs.vdso_mode = VDSO_CLOCKMODE_ARCHTIMER;
        fc.value = 123456789;
        ASSERT_EQ(clocksource_register_hz(&fc.cs, 1000000000), 0);
    }
    void TearDown() override { EXPECT_EQ(clocksource_unregister(&fc.cs), 0); }
};

// What a user-space reader computes for `clock` from record `vc`.
s64 vdso_read(const vdso_clock_data *vc, int clock, u64 cycles)
{
    const vdso_timestamp *b = &vc->basetime[clock];
    u64 delta = (cycles - vc->cycle_last) & vc->mask;
    // nsec is kept shifted left by `shift`, so it is added before the shift and its fraction
    // counts. With mult 3, shift 1, nsec 1 and delta 1 the result is (1 + 3) >> 1 = 2; shifting
    // the parts separately would give 0 + 1 = 1.
    u64 ns = (b->nsec + delta * vc->mult) >> vc->shift;
    return (s64)(b->sec * NSEC_PER_SEC + ns);
}

s64 ts_ns(const timespec64 &ts) { return ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec; }

TEST_F(Vsyscall, ReadersOfThePageSeeTheKernelsClocks)
{
    for (int step = 0; step < 5; step++) {
        // Step 0 adds 10 ms, and each later step 0.777777 ms more, so the part left over after
        // whole ticks varies.
        fc.value += 10000000 + step * 777777; // a few ticks and a fraction
        update_wall_time();
        fc.value += 1234567; // read between updates too
        const vdso_clock_data *hres = &vdso_data->clock_data[CS_HRES_COARSE];
        const vdso_clock_data *raw = &vdso_data->clock_data[CS_RAW];
        // An even sequence means that no update is in progress.
        ASSERT_EQ(hres->seq % 2, 0U);
        ASSERT_EQ(hres->clock_mode, VDSO_CLOCKMODE_ARCHTIMER);
        EXPECT_EQ(hres->mask, VDSO_PRECISION_MASK);
        EXPECT_EQ(hres->hrtimer_res, hrtimer_resolution);
        timespec64 ts;
        ktime_get_ts64(&ts);
        EXPECT_EQ(vdso_read(hres, CLOCK_MONOTONIC, fc.value), ts_ns(ts));
        ktime_get_real_ts64(&ts);
        EXPECT_EQ(vdso_read(hres, CLOCK_REALTIME, fc.value), ts_ns(ts));
        const timekeeper *tk = &tk_core.tk;
        EXPECT_EQ(vdso_read(hres, CLOCK_BOOTTIME, fc.value) - vdso_read(hres, CLOCK_MONOTONIC, fc.value),
                  tk->offset_boot);
        // ts still holds the real time read above, so the difference is TAI minus real time; this
        // must come before ts is reused for the raw clock.
        EXPECT_EQ(vdso_read(hres, CLOCK_TAI, fc.value) - ts_ns(ts), (s64)tk->tai_seconds * NSEC_PER_SEC);
        ktime_get_raw_ts64(&ts);
        EXPECT_EQ(vdso_read(raw, CLOCK_MONOTONIC_RAW, fc.value), ts_ns(ts));
        // Coarse clocks: the values of the last update, unshifted.
        ktime_get_coarse_ts64(&ts);
        const vdso_timestamp *c = &hres->basetime[CLOCK_MONOTONIC_COARSE];
        EXPECT_EQ((s64)c->sec, ts.tv_sec);
        EXPECT_EQ((s64)c->nsec, ts.tv_nsec);
        ktime_get_coarse_real_ts64(&ts);
        c = &hres->basetime[CLOCK_REALTIME_COARSE];
        EXPECT_EQ((s64)c->sec, ts.tv_sec);
        EXPECT_EQ((s64)c->nsec, ts.tv_nsec);
    }
    // Outside updates keep the sequence protocol.
    u32 seq = vdso_data->clock_data[0].seq;
    // Begin makes the sequence of both records odd, which tells readers to wait or retry, and end
    // makes it even again. The flags from begin must be handed to end.
    unsigned long flags = vdso_update_begin();
    EXPECT_EQ(vdso_data->clock_data[0].seq, seq + 1);
    EXPECT_EQ(vdso_data->clock_data[1].seq % 2, 1U);
    vdso_update_end(flags);
    EXPECT_EQ(vdso_data->clock_data[0].seq, seq + 2);
}

// The bin is the bit length of the whole seconds: 0.4 s has 0 seconds and goes to bin 0, 5 is
// binary 101 and goes to bin 3, and 10800 lies between 2^13 and 2^14 and goes to bin 14. 2^40 has
// 41 bits and is held to the last bin, 31.
TEST(SleepTime, DurationsFallInBinsByBitLength)
{
    struct {
        timespec64 t;
        int bin;
    } cases[] = {
        {{0, 400000000}, 0}, {{1, 0}, 1}, {{5, 0}, 3}, {{3 * 3600, 0}, 14}, {{(s64)1 << 40, 0}, 31},
    };
    for (auto &c : cases) {
        // The histogram is global and may already hold counts, so only the increase is checked.
        unsigned int before = sleep_time_bin[c.bin];
        tk_debug_account_sleep_time(&c.t);
        EXPECT_EQ(sleep_time_bin[c.bin], before + 1) << c.t.tv_sec;
    }
}

} // namespace
