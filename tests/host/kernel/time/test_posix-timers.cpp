// POSIX clocks and timers: clock-id dispatch and the clock calls' errors,
// timer ids per group, creation checks, overrun counting with re-arm on
// dequeue, one-shot and absolute starts, and deletion at group exit.
#include "time_env.h"
#include <host/libalgo.h>
#include <host/support.h>
#include <host/uaccess.h>
#include <ovrel/errno.h>
#include <ovrel/posix-timers.h>
#include <ovrel/sched.h>
#include <ovrel/timex.h>

namespace {

constexpr s64 MS = 1000000;

struct PosixTimers : ::testing::Test {
    fake_counter fc;
    posix_timers_group group;
    posix_timers_group *saved;
    void SetUp() override
    {
        timers_test_boot();
        static bool cache_made = [] { return posix_timers_init() == 0; }();
        ASSERT_TRUE(cache_made);
        fake_counter_setup(&fc, "posix_fake", 600, 64);
        fc.value = 1;
        ASSERT_EQ(clocksource_register_hz(&fc.cs, 1000000000), 0);
        sync();
        spin_lock_init(&group.siglock);
        INIT_LIST_HEAD(&group.timers);
        group.next_timer_id = 0;
        saved = posix_timers_current;
        posix_timers_current = &group;
        host_user_reset();
    }
    void TearDown() override
    {
        exit_itimers(&group);
        posix_timers_current = saved;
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
    // timer_create through the user interface; answers the id or the error.
    int create(clockid_t clock, const sigevent *ev = nullptr)
    {
        static int id;
        static sigevent uev;
        host_user_map(&id, sizeof(id));
        if (ev) {
            uev = *ev;
            host_user_map(&uev, sizeof(uev));
        }
        long ret = sys_timer_create(clock, ev ? host_user(&uev) : nullptr, host_user(&id));
        return ret ? (int)ret : id;
    }
    long settime(int id, int flags, s64 value_ns, s64 interval_ns, __kernel_itimerspec *old = nullptr)
    {
        static __kernel_itimerspec nw;
        nw.it_value = {value_ns / NSEC_PER_SEC, value_ns % NSEC_PER_SEC};
        nw.it_interval = {interval_ns / NSEC_PER_SEC, interval_ns % NSEC_PER_SEC};
        host_user_map(&nw, sizeof(nw));
        if (old)
            host_user_map(old, sizeof(*old));
        return sys_timer_settime(id, flags, host_user(&nw), old ? host_user(old) : nullptr);
    }
    // timer_gettime: {value, interval} in ns.
    std::pair<s64, s64> gettime(int id)
    {
        static __kernel_itimerspec cur;
        host_user_map(&cur, sizeof(cur));
        EXPECT_EQ(sys_timer_gettime(id, host_user(&cur)), 0);
        return {cur.it_value.tv_sec * NSEC_PER_SEC + cur.it_value.tv_nsec,
                cur.it_interval.tv_sec * NSEC_PER_SEC + cur.it_interval.tv_nsec};
    }
    k_itimer *find(int id)
    {
        k_itimer *t;
        list_for_each_entry(t, &group.timers, group_link) {
            if (t->timer_id == id)
                return t;
        }
        return nullptr;
    }
};

TEST_F(PosixTimers, ClockCallsDispatchByIdAndCheckArguments)
{
    static __kernel_timespec ts;
    host_user_map(&ts, sizeof(ts));
    struct {
        clockid_t id;
        long getres;
        s64 res;
    } cases[] = {
        {CLOCK_REALTIME, 0, hrtimer_resolution},
        {CLOCK_MONOTONIC, 0, hrtimer_resolution},
        {CLOCK_MONOTONIC_RAW, 0, hrtimer_resolution},
        {CLOCK_BOOTTIME, 0, hrtimer_resolution},
        {CLOCK_TAI, 0, hrtimer_resolution},
        {CLOCK_REALTIME_COARSE, 0, 4000000},
        {CLOCK_MONOTONIC_COARSE, 0, 4000000},
        {10, -EINVAL, 0},
        {12, -EINVAL, 0},
        {MAX_CLOCKS, -EINVAL, 0},
        {1 << 20, -EINVAL, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(sys_clock_getres(c.id, host_user(&ts)), c.getres);
        if (!c.getres) {
            EXPECT_EQ(ts.tv_sec, 0);
            EXPECT_EQ(ts.tv_nsec, c.res);
            EXPECT_EQ(sys_clock_getres(c.id, nullptr), 0); // no destination is fine
            EXPECT_EQ(sys_clock_gettime(c.id, host_user(&ts)), 0);
        } else {
            EXPECT_EQ(sys_clock_gettime(c.id, host_user(&ts)), -EINVAL);
        }
    }
    // The monotonic clock reads the time base.
    ASSERT_EQ(sys_clock_gettime(CLOCK_MONOTONIC, host_user(&ts)), 0);
    EXPECT_EQ(ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec, ktime_get());

    static __kernel_timespec unmapped;
    EXPECT_EQ(sys_clock_gettime(CLOCK_MONOTONIC, host_user(&unmapped)), -EFAULT);
    EXPECT_EQ(sys_clock_getres(CLOCK_MONOTONIC, host_user(&unmapped)), -EFAULT);
    // Only the real-time clock can be set.
    EXPECT_EQ(sys_clock_settime(CLOCK_MONOTONIC, host_user(&ts)), -EINVAL);
    EXPECT_EQ(sys_clock_settime(CLOCK_TAI, host_user(&ts)), -EINVAL);
    EXPECT_EQ(sys_clock_settime(CLOCK_REALTIME, host_user(&unmapped)), -EFAULT);
    // Only the real-time clock can be adjusted.
    static __kernel_timex tx;
    host_user_map(&tx, sizeof(tx));
    EXPECT_EQ(sys_clock_adjtime(CLOCK_MONOTONIC, host_user(&tx)), -EOPNOTSUPP);
    EXPECT_EQ(sys_clock_adjtime(12, host_user(&tx)), -EINVAL);
    // Sleeps: no sleep on clocks without timers, and the request is checked.
    ts = {0, 1};
    EXPECT_EQ(sys_clock_nanosleep(CLOCK_MONOTONIC_RAW, 0, host_user(&ts), nullptr), -EOPNOTSUPP);
    EXPECT_EQ(sys_clock_nanosleep(12, 0, host_user(&ts), nullptr), -EINVAL);
    EXPECT_EQ(sys_clock_nanosleep(CLOCK_MONOTONIC, 0, host_user(&unmapped), nullptr), -EFAULT);
    for (__kernel_timespec bad : {__kernel_timespec{-1, 0}, __kernel_timespec{0, NSEC_PER_SEC},
                                  __kernel_timespec{0, -1}}) {
        ts = bad;
        EXPECT_EQ(sys_clock_nanosleep(CLOCK_MONOTONIC, 0, host_user(&ts), nullptr), -EINVAL);
    }
    // An absolute time already past returns at once.
    ts = {0, 0};
    EXPECT_EQ(sys_clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, host_user(&ts), nullptr), 0);
}

TEST_F(PosixTimers, IdsAreHandedOutInTurnPerGroupAndWrap)
{
    EXPECT_EQ(create(CLOCK_MONOTONIC), 0);
    EXPECT_EQ(create(CLOCK_MONOTONIC), 1);
    EXPECT_EQ(create(CLOCK_REALTIME), 2);
    EXPECT_EQ(sys_timer_delete(1), 0);
    EXPECT_EQ(sys_timer_delete(1), -EINVAL);
    // A freed id is not reused until the counter comes round again.
    EXPECT_EQ(create(CLOCK_BOOTTIME), 3);
    group.next_timer_id = INT_MAX;
    EXPECT_EQ(create(CLOCK_TAI), INT_MAX);
    // After the wrap the ids in use (0) are skipped, the freed one is taken.
    EXPECT_EQ(create(CLOCK_MONOTONIC), 1);
    EXPECT_EQ(group.next_timer_id, 2U);

    // Another group sees none of these and numbers its own from 0.
    posix_timers_group other;
    spin_lock_init(&other.siglock);
    INIT_LIST_HEAD(&other.timers);
    other.next_timer_id = 0;
    posix_timers_current = &other;
    EXPECT_EQ(sys_timer_getoverrun(2), -EINVAL);
    EXPECT_EQ(sys_timer_delete(3), -EINVAL);
    EXPECT_EQ(create(CLOCK_MONOTONIC), 0);
    exit_itimers(&other);
    EXPECT_TRUE(list_empty(&other.timers));
    posix_timers_current = &group;
    EXPECT_EQ(sys_timer_getoverrun(0), 0); // still there

    for (int id : {-1, 4, INT_MIN})
        EXPECT_EQ(sys_timer_getoverrun(id), -EINVAL) << id;
}

TEST_F(PosixTimers, CreateChecksClockSigeventAndDestination)
{
    EXPECT_EQ(create(12), -EINVAL);
    EXPECT_EQ(create(-1), -EINVAL);
    EXPECT_EQ(create(CLOCK_MONOTONIC_RAW), -EOPNOTSUPP);
    EXPECT_EQ(create(CLOCK_REALTIME_COARSE), -EOPNOTSUPP);

    sigevent ev = {};
    ev.sigev_notify = 3;
    ev.sigev_signo = SIGUSR1;
    EXPECT_EQ(create(CLOCK_MONOTONIC, &ev), -EINVAL);
    ev.sigev_notify = SIGEV_SIGNAL;
    for (int signo : {0, 65, -1}) {
        ev.sigev_signo = signo;
        EXPECT_EQ(create(CLOCK_MONOTONIC, &ev), -EINVAL) << signo;
    }
    ev.sigev_signo = 64;
    int id = create(CLOCK_MONOTONIC, &ev);
    ASSERT_GE(id, 0);
    // A given thread must be one of the caller's.
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = SIGUSR2;
    ev.sigev_notify_thread_id = current->pid + 1000;
    EXPECT_EQ(create(CLOCK_MONOTONIC, &ev), -EINVAL);
    ev.sigev_notify_thread_id = current->pid;
    EXPECT_GE(create(CLOCK_MONOTONIC, &ev), 0);
    // No signal needed when nothing is sent.
    ev.sigev_notify = SIGEV_NONE;
    ev.sigev_signo = 0;
    EXPECT_GE(create(CLOCK_MONOTONIC, &ev), 0);

    // Without a sigevent: SIGALRM carrying the timer id.
    int plain = create(CLOCK_MONOTONIC);
    ASSERT_GE(plain, 0);
    k_itimer *t = find(plain);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->sigq->signo, SIGALRM);
    EXPECT_EQ(t->sigq->value.sival_int, plain);
    EXPECT_EQ(t->sigq->code, SI_TIMER);
    EXPECT_EQ(t->sigq->timer_id, plain);
    EXPECT_EQ(t->sigev_notify, SIGEV_SIGNAL);

    // An unwritable id destination releases the timer again.
    static int unmapped;
    unsigned int next = group.next_timer_id;
    EXPECT_EQ(sys_timer_create(CLOCK_MONOTONIC, nullptr, host_user(&unmapped)), -EFAULT);
    EXPECT_EQ(sys_timer_getoverrun((int)next), -EINVAL);
    EXPECT_EQ(find((int)next), nullptr);
    // Bad sigevent pointer.
    static sigevent unmapped_ev;
    static int out;
    host_user_map(&out, sizeof(out));
    EXPECT_EQ(sys_timer_create(CLOCK_MONOTONIC, host_user(&unmapped_ev), host_user(&out)), -EFAULT);
}

TEST_F(PosixTimers, SettimeChecksItsArguments)
{
    int id = create(CLOCK_MONOTONIC);
    ASSERT_GE(id, 0);
    EXPECT_EQ(sys_timer_settime(id, 0, nullptr, nullptr), -EINVAL);
    static __kernel_itimerspec unmapped;
    EXPECT_EQ(sys_timer_settime(id, 0, host_user(&unmapped), nullptr), -EFAULT);
    static __kernel_itimerspec nw;
    host_user_map(&nw, sizeof(nw));
    for (auto bad : {__kernel_itimerspec{{0, 0}, {-1, 0}}, __kernel_itimerspec{{0, 0}, {0, NSEC_PER_SEC}},
                     __kernel_itimerspec{{0, -1}, {1, 0}}, __kernel_itimerspec{{-5, 0}, {1, 0}}}) {
        nw = bad;
        EXPECT_EQ(sys_timer_settime(id, 0, host_user(&nw), nullptr), -EINVAL);
    }
    EXPECT_EQ(settime(id + 1, 0, MS, 0), -EINVAL);
    // An unwritable old-value destination fails after the setting took.
    EXPECT_EQ(settime(id, 0, 5 * MS, 0, &unmapped), 0);
    host_user_unmap(&unmapped, sizeof(unmapped));
    nw = {{0, 0}, {0, 7 * MS}};
    EXPECT_EQ(sys_timer_settime(id, 0, host_user(&nw), host_user(&unmapped)), -EFAULT);
    EXPECT_EQ(gettime(id).first, 7 * MS);
}

TEST_F(PosixTimers, PeriodicTimerCountsOverrunsAndRearmsOnDequeue)
{
    int id = create(CLOCK_MONOTONIC);
    ASSERT_GE(id, 0);
    k_itimer *t = find(id);
    ASSERT_EQ(settime(id, 0, 10 * MS, 10 * MS), 0);
    EXPECT_EQ(gettime(id), std::make_pair(10 * MS, 10 * MS));
    advance(10 * MS);
    ASSERT_TRUE(t->sigq->queued);
    int priv = t->sigq->sys_private;
    EXPECT_EQ(priv & 1, 1); // queued, not yet dequeued
    // Nobody dequeued it: the timer stays off, 35 ms pass (now 45 ms).
    advance(35 * MS);
    EXPECT_EQ(t->active, 0);
    // Dequeuing re-arms it past now: 20, 30, 40 were missed, next at 50.
    t->sigq->overrun = 0;
    posixtimer_rearm(t->sigq);
    EXPECT_FALSE(t->sigq->queued);
    EXPECT_EQ(t->sigq->overrun, 3);
    EXPECT_EQ(sys_timer_getoverrun(id), 3);
    EXPECT_EQ(t->active, 1);
    EXPECT_EQ(gettime(id), std::make_pair(5 * MS, 10 * MS));
    // The next period delivers again; a prompt dequeue counts no overrun.
    advance(5 * MS);
    ASSERT_TRUE(t->sigq->queued);
    EXPECT_GT(t->sigq->sys_private, priv);
    t->sigq->overrun = 0;
    posixtimer_rearm(t->sigq);
    EXPECT_EQ(sys_timer_getoverrun(id), 0);
    EXPECT_EQ(gettime(id).first, 10 * MS);

    // While the signal is queued, gettime moves the timer on itself.
    advance(10 * MS);
    ASSERT_TRUE(t->sigq->queued);
    advance(25 * MS); // 25 ms after the expiry
    EXPECT_EQ(gettime(id), std::make_pair(5 * MS, 10 * MS));

    // Re-setting invalidates the queued signal: its dequeue re-arms nothing.
    __kernel_itimerspec old = {};
    ASSERT_EQ(settime(id, 0, 100 * MS, 0, &old), 0);
    EXPECT_EQ(old.it_interval.tv_nsec, 10 * MS);
    EXPECT_EQ(old.it_value.tv_nsec, 5 * MS);
    posixtimer_rearm(t->sigq);
    EXPECT_EQ(sys_timer_getoverrun(id), 0);
    EXPECT_EQ(gettime(id), std::make_pair(100 * MS, (s64)0));
}

TEST_F(PosixTimers, OverrunCountsSaturate)
{
    int id = create(CLOCK_MONOTONIC);
    ASSERT_GE(id, 0);
    k_itimer *t = find(id);
    ASSERT_EQ(settime(id, 0, MS, (s64)hrtimer_resolution), 0);
    advance(MS);
    ASSERT_TRUE(t->sigq->queued);
    // Far more missed periods than an int holds (a clock left alone for
    // years with a short period).
    t->overrun = (s64)INT_MAX + 10;
    t->sigq->overrun = 5;
    posixtimer_rearm(t->sigq);
    EXPECT_EQ(t->sigq->overrun, INT_MAX);
    EXPECT_EQ(sys_timer_getoverrun(id), INT_MAX);
}

TEST_F(PosixTimers, OneShotRelativeAbsoluteAndSilentTimers)
{
    int rel = create(CLOCK_MONOTONIC);
    int abs = create(CLOCK_MONOTONIC);
    sigevent ev = {};
    ev.sigev_notify = SIGEV_NONE;
    int silent = create(CLOCK_MONOTONIC, &ev);
    int real_rel = create(CLOCK_REALTIME);
    ASSERT_GE(real_rel, 0);
    ktime_t t0 = ktime_get();
    ASSERT_EQ(settime(rel, 0, 20 * MS, 0), 0);
    ASSERT_EQ(settime(abs, TIMER_ABSTIME, t0 + 30 * MS, 0), 0);
    ASSERT_EQ(settime(silent, 0, 15 * MS, 0), 0);
    ASSERT_EQ(settime(real_rel, 0, 25 * MS, 0), 0);
    EXPECT_EQ(gettime(rel).first, 20 * MS);
    EXPECT_EQ(gettime(abs).first, 30 * MS);
    EXPECT_EQ(gettime(silent).first, 15 * MS);
    EXPECT_EQ(gettime(real_rel).first, 25 * MS);
    // A relative real-time timer counts on the monotonic clock.
    EXPECT_EQ(find(real_rel)->clock_ops, clockid_to_kclock(CLOCK_MONOTONIC));

    advance(20 * MS);
    EXPECT_TRUE(find(rel)->sigq->queued);
    EXPECT_EQ(find(rel)->sigq->sys_private, 0); // one-shot
    EXPECT_EQ(gettime(rel).first, 0);              // disarmed after firing
    // The silent timer never fires, and reports 0 once due.
    EXPECT_FALSE(find(silent)->sigq->queued);
    EXPECT_EQ(gettime(silent).first, 0);
    EXPECT_FALSE(find(abs)->sigq->queued);
    advance(10 * MS);
    EXPECT_TRUE(find(abs)->sigq->queued);
    EXPECT_TRUE(find(real_rel)->sigq->queued);

    // Zero disarms; the old setting shows what was left.
    ASSERT_EQ(settime(rel, 0, 50 * MS, 0), 0);
    __kernel_itimerspec old = {};
    ASSERT_EQ(settime(rel, 0, 0, 0, &old), 0);
    EXPECT_EQ(old.it_value.tv_nsec, 50 * MS);
    advance(60 * MS);
    EXPECT_EQ(gettime(rel).first, 0);

    // A start too far to represent saturates instead of wrapping.
    static __kernel_itimerspec far;
    far = {{0, 0}, {9223372036LL, 999999999}};
    host_user_map(&far, sizeof(far));
    ASSERT_EQ(sys_timer_settime(rel, 0, host_user(&far), nullptr), 0);
    EXPECT_EQ(hrtimer_get_expires(&find(rel)->clock_timer.timer), KTIME_MAX);
    EXPECT_GT(gettime(rel).first, 0);
}

TEST_F(PosixTimers, GroupExitDeletesEveryTimer)
{
    int a = create(CLOCK_MONOTONIC), b = create(CLOCK_BOOTTIME);
    ASSERT_EQ(settime(a, 0, 10 * MS, 10 * MS), 0);
    ASSERT_EQ(settime(b, 0, 10 * MS, 0), 0);
    exit_itimers(&group);
    EXPECT_TRUE(list_empty(&group.timers));
    EXPECT_EQ(sys_timer_getoverrun(a), -EINVAL);
    EXPECT_EQ(sys_timer_delete(b), -EINVAL);
    // Nothing fires after the exit.
    advance(30 * MS);
}

} // namespace
