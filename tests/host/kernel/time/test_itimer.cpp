// Interval timers and the CPU limit: the real timer's remaining time, the
// CPU-time timers' tick of slack and relative reports, the expiry check's
// signals and re-arming, the CPU limit's warnings, and the period bumping
// of CPU-time timers.
#include "time_env.h"
#include <host/libalgo.h>
#include <host/support.h>
#include <host/uaccess.h>
#include <ovrel/errno.h>
#include <ovrel/posix-cpu-timers.h>

namespace {

constexpr s64 MS = 1000000;

struct Itimer : ::testing::Test {
    fake_counter fc;
    itimer_group g;
    itimer_group *saved;
    void SetUp() override
    {
        timers_test_boot();
        fake_counter_setup(&fc, "itimer_fake", 600, 64);
        fc.value = 1;
        ASSERT_EQ(clocksource_register_hz(&fc.cs, 1000000000), 0);
        sync();
        itimer_group_init(&g, RLIM_INFINITY, RLIM_INFINITY);
        saved = itimer_current;
        itimer_current = &g;
        host_user_reset();
    }
    void TearDown() override
    {
        clear_itimer();
        itimer_current = saved;
        host_user_reset();
        EXPECT_EQ(clocksource_unregister(&fc.cs), 0);
    }
    void sync()
    {
        timespec64 ts;
        ktime_get_ts64(&ts);
        host_ktime_now = ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
    }
    void advance(s64 ns)
    {
        fc.value += (u64)ns;
        sync();
        hrtimer_run_queues();
    }
    long set(int which, s64 value_us, s64 interval_us, __kernel_old_itimerval *old = nullptr)
    {
        static __kernel_old_itimerval v;
        v.it_value = {value_us / USEC_PER_SEC, value_us % USEC_PER_SEC};
        v.it_interval = {interval_us / USEC_PER_SEC, interval_us % USEC_PER_SEC};
        host_user_map(&v, sizeof(v));
        if (old)
            host_user_map(old, sizeof(*old));
        return sys_setitimer(which, host_user(&v), old ? host_user(old) : nullptr);
    }
    // getitimer: {value, interval} in us.
    std::pair<s64, s64> get(int which)
    {
        static __kernel_old_itimerval v;
        host_user_map(&v, sizeof(v));
        EXPECT_EQ(sys_getitimer(which, host_user(&v)), 0);
        return {v.it_value.tv_sec * USEC_PER_SEC + v.it_value.tv_usec,
                v.it_interval.tv_sec * USEC_PER_SEC + v.it_interval.tv_usec};
    }
};

TEST_F(Itimer, RealTimerReportsRemainingTime)
{
    EXPECT_EQ(get(ITIMER_REAL), std::make_pair((s64)0, (s64)0));
    ASSERT_EQ(set(ITIMER_REAL, 1500000, 250000), 0);
    EXPECT_EQ(get(ITIMER_REAL), std::make_pair((s64)1500000, (s64)250000));
    advance(500 * MS);
    EXPECT_EQ(get(ITIMER_REAL).first, 1000000);
    // Due but not yet run: 1 us, not 0 (which would mean disarmed).
    fc.value += 1000 * MS;
    sync();
    EXPECT_EQ(get(ITIMER_REAL).first, 1);
    hrtimer_run_queues();
    EXPECT_EQ(get(ITIMER_REAL).first, 0);
    EXPECT_EQ(get(ITIMER_REAL).second, 250000); // the period stays; the dequeue re-arms
    // Re-setting reports the old setting; zero disarms.
    ASSERT_EQ(set(ITIMER_REAL, 2000000, 0), 0);
    __kernel_old_itimerval old = {};
    ASSERT_EQ(set(ITIMER_REAL, 0, 0, &old), 0);
    EXPECT_EQ(old.it_value.tv_sec, 2);
    EXPECT_EQ(old.it_value.tv_usec, 0);
    EXPECT_EQ(get(ITIMER_REAL), std::make_pair((s64)0, (s64)0));
}

TEST_F(Itimer, SetitimerChecksArguments)
{
    static __kernel_old_itimerval v, unmapped;
    host_user_map(&v, sizeof(v));
    for (auto bad : {__kernel_old_itimerval{{0, 0}, {-1, 0}}, __kernel_old_itimerval{{0, 0}, {0, 1000000}},
                     __kernel_old_itimerval{{0, -1}, {1, 0}}}) {
        v = bad;
        EXPECT_EQ(sys_setitimer(ITIMER_REAL, host_user(&v), nullptr), -EINVAL);
    }
    v = {{0, 0}, {1, 0}};
    EXPECT_EQ(sys_setitimer(3, host_user(&v), nullptr), -EINVAL);
    EXPECT_EQ(sys_getitimer(-1, host_user(&v)), -EINVAL);
    EXPECT_EQ(sys_setitimer(ITIMER_REAL, host_user(&unmapped), nullptr), -EFAULT);
    EXPECT_EQ(sys_getitimer(ITIMER_REAL, host_user(&unmapped)), -EFAULT);
    // A null new value acts as a zero one.
    ASSERT_EQ(set(ITIMER_REAL, 1000000, 0), 0);
    EXPECT_EQ(sys_setitimer(ITIMER_REAL, nullptr, nullptr), 0);
    EXPECT_EQ(get(ITIMER_REAL).first, 0);
    // The 32-bit layout.
    static old_itimerval32 v32;
    host_user_map(&v32, sizeof(v32));
    v32 = {{0, 0}, {3, 500000}};
    EXPECT_EQ(compat_sys_setitimer(ITIMER_REAL, host_user(&v32), nullptr), 0);
    v32 = {};
    EXPECT_EQ(compat_sys_getitimer(ITIMER_REAL, host_user(&v32)), 0);
    EXPECT_EQ(v32.it_value.tv_sec, 3);
    EXPECT_EQ(v32.it_value.tv_usec, 500000);
}

TEST_F(Itimer, CpuTimersRunOnGroupCpuTime)
{
    g.cputime[CPUCLOCK_VIRT] = 100 * MS;
    g.cputime[CPUCLOCK_PROF] = 300 * MS;
    // 1 ms of user time: a tick is added, so it expires after 5 ms.
    ASSERT_EQ(set(ITIMER_VIRTUAL, 1000, 0), 0);
    EXPECT_EQ(g.it[CPUCLOCK_VIRT].expires, (u64)(105 * MS));
    EXPECT_EQ(g.nextevt[CPUCLOCK_VIRT], (u64)(105 * MS));
    EXPECT_TRUE(g.timers_active);
    EXPECT_EQ(get(ITIMER_VIRTUAL).first, 5000);
    g.cputime[CPUCLOCK_VIRT] = 104 * MS;
    EXPECT_EQ(check_process_itimers(&g), 0U);
    g.cputime[CPUCLOCK_VIRT] = 105 * MS;
    // Due (not yet handled): a tick is reported rather than zero.
    EXPECT_EQ(get(ITIMER_VIRTUAL).first, 4000);
    EXPECT_EQ(check_process_itimers(&g), ITIMER_SENT(SIGVTALRM));
    EXPECT_EQ(g.it[CPUCLOCK_VIRT].expires, 0U);
    EXPECT_EQ(get(ITIMER_VIRTUAL).first, 0);
    // Nothing left: group accounting stops.
    EXPECT_FALSE(g.timers_active);

    // Periodic profiling timer: each expiry moves on by the interval.
    ASSERT_EQ(set(ITIMER_PROF, 10000, 10000), 0);
    EXPECT_EQ(g.it[CPUCLOCK_PROF].expires, (u64)(314 * MS));
    g.cputime[CPUCLOCK_PROF] = 320 * MS;
    EXPECT_EQ(check_process_itimers(&g), ITIMER_SENT(SIGPROF));
    EXPECT_EQ(g.it[CPUCLOCK_PROF].expires, (u64)(324 * MS));
    EXPECT_EQ(g.nextevt[CPUCLOCK_PROF], (u64)(324 * MS));
    EXPECT_TRUE(g.timers_active);
    __kernel_old_itimerval old = {};
    ASSERT_EQ(set(ITIMER_PROF, 0, 0, &old), 0);
    EXPECT_EQ(old.it_value.tv_usec, 4000);
    EXPECT_EQ(old.it_interval.tv_usec, 10000);
}

TEST_F(Itimer, CpuLimitWarnsEverySecondThenKills)
{
    itimer_group_init(&g, 2, 4);
    EXPECT_TRUE(g.timers_active);
    EXPECT_EQ(g.nextevt[CPUCLOCK_PROF], (u64)(2 * NSEC_PER_SEC));
    struct {
        s64 cpu_ms;
        u32 sigs;
    } steps[] = {
        {1999, 0},
        {2000, ITIMER_SENT(SIGXCPU)},
        {2500, 0},
        {3000, ITIMER_SENT(SIGXCPU)},
        {4000, ITIMER_SENT(SIGKILL)},
    };
    for (auto &s : steps) {
        g.cputime[CPUCLOCK_PROF] = (u64)(s.cpu_ms * MS);
        EXPECT_EQ(check_process_itimers(&g), s.sigs) << s.cpu_ms;
    }
    // Raising the limit moves the next check.
    itimer_group_init(&g, RLIM_INFINITY, RLIM_INFINITY);
    ASSERT_EQ(update_rlimit_cpu(&g, 7), 0);
    EXPECT_EQ(g.nextevt[CPUCLOCK_PROF], (u64)(7 * NSEC_PER_SEC));
    EXPECT_EQ(update_rlimit_cpu(nullptr, 7), -ESRCH);
}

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
    };
    for (auto &c : cases) {
        s64 overrun = 0;
        EXPECT_EQ(bump_cpu_timer(c.expires, c.interval, c.now, &overrun), c.want) << c.now;
        EXPECT_EQ(overrun, c.overruns) << c.now;
    }
}

} // namespace
