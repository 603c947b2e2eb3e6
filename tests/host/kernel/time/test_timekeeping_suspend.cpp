// Timekeeping across suspend: frozen fast readers, sleep time from a
// counter that kept running going into real and boot time but not
// monotonic time, and sleep time injected from outside.
#include "time_env.h"
#include <host/support.h>
#include "../../../../kernel/time/timekeeping_internal.h"

namespace {
s64 ts_ns(const timespec64 &ts) { return ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec; }
s64 mono_ns()
{
    timespec64 ts;
    ktime_get_ts64(&ts);
    return ts_ns(ts);
}
s64 real_ns()
{
    timespec64 ts;
    ktime_get_real_ts64(&ts);
    return ts_ns(ts);
}
} // namespace

TEST(TimekeepingSuspend, SleepTimeGoesToRealAndBootTime)
{
    time_test_boot();
    static fake_counter fc;
    fake_counter_setup(&fc, "nonstop_fake", 800, 56);
    fc.cs.flags |= CS_SUSPEND_NONSTOP;
    fc.value = 1000;
    ASSERT_EQ(clocksource_register_hz(&fc.cs, 62500000), 0);
    ASSERT_EQ(tk_core.tk.mono.source_clock, &fc.cs);
    fc.value += 62500000; // one second of uptime

    s64 m0 = mono_ns(), r0 = real_ns(), b0 = tk_core.tk.offset_boot;
    EXPECT_EQ(timekeeping_suspend(), 0);
    u64 fast = ktime_get_mono_fast_ns();
    fc.value += 10ULL * 62500000; // ten seconds asleep
    EXPECT_EQ(ktime_get_mono_fast_ns(), fast); // frozen while suspended
    EXPECT_FALSE(timekeeping_rtc_skipresume());
    timekeeping_resume();
    EXPECT_TRUE(timekeeping_rtc_skipresume());
    EXPECT_EQ(mono_ns(), m0);
    EXPECT_EQ(real_ns(), r0 + 10 * NSEC_PER_SEC);
    EXPECT_EQ(tk_core.tk.offset_boot, b0 + 10 * NSEC_PER_SEC);
    EXPECT_EQ(ktime_get_mono_fast_ns(), (u64)m0);
    EXPECT_EQ(ktime_get_boot_fast_ns(), (u64)(m0 + b0 + 10 * NSEC_PER_SEC));

    // time slept as an outside clock measured it
    timespec64 slept = {5, 0};
    timekeeping_inject_sleeptime64(&slept);
    EXPECT_EQ(mono_ns(), m0);
    EXPECT_EQ(tk_core.tk.offset_boot, b0 + 15 * NSEC_PER_SEC);
    EXPECT_EQ(tk_core.tk.mono_to_boot.tv_sec, (b0 + 15 * NSEC_PER_SEC) / NSEC_PER_SEC);
    slept = {1, 1000000000};
    host_log_take();
    timekeeping_inject_sleeptime64(&slept);
    EXPECT_NE(host_log_take().find("Invalid sleep delta value"), std::string::npos);
    EXPECT_EQ(tk_core.tk.offset_boot, b0 + 15 * NSEC_PER_SEC);

    system_time_snapshot snap;
    ktime_get_snapshot(&snap);
    EXPECT_EQ(snap.cycles, fc.value);
    EXPECT_EQ(snap.real, real_ns());
    EXPECT_EQ(snap.cs_id, (unsigned)CSID_GENERIC);
    EXPECT_EQ(clocksource_unregister(&fc.cs), 0);
}
