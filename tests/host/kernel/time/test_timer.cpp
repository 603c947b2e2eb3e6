// The timer wheel: bucket arithmetic, expiry that is never early and at most
// one granule late, wrap-safe at any jiffies value, and the arming rules.
#include "time_env.h"
#include <host/containers.h>
#include <host/support.h>
#include <ovrel/percpu.h>
#include <ovrel/timer.h>
#include <random>
#include <vector>

unsigned int calc_wheel_index(unsigned long expires, unsigned long clk, unsigned long *bucket_expiry);

TEST(TimerWheel, IndexLevelsAndGranularity)
{
    // level boundaries 63 x 8^(n-1); each level 8 times coarser
    struct {
        unsigned long delta;
        unsigned int level;
    } cases[] = {{0, 0},       {62, 0},       {63, 1},         {503, 1},        {504, 2},       {4031, 2},
                 {4032, 3},    {32255, 3},    {32256, 4},      {258047, 4},     {258048, 5},    {2064383, 5},
                 {2064384, 6}, {16515071, 6}, {16515072, 7},   {132120575, 7},  {132120576, 8}, {0x3EFFFFFF, 8}};
    for (unsigned long clk : {0UL, (unsigned long)INITIAL_JIFFIES + 7, 0xFFFFFFFFUL - 3, ~0UL - 20}) {
        for (auto &c : cases) {
            unsigned long expires = clk + c.delta, bucket_expiry;
            unsigned int idx = calc_wheel_index(expires, clk, &bucket_expiry);
            unsigned int shift = 3 * c.level;
            unsigned long e = (expires >> shift) + 1;
            EXPECT_EQ(idx / 64, c.level) << c.delta;
            EXPECT_EQ(idx, 64 * c.level + (e & 63)) << c.delta;
            EXPECT_EQ(bucket_expiry, e << shift) << c.delta;
            // never early, at most one granule late
            EXPECT_TRUE(time_after(bucket_expiry, expires)) << c.delta;
            EXPECT_LE(bucket_expiry - expires, 1UL << shift) << c.delta;
        }
        unsigned long bucket_expiry;
        // expires = clk + 1 is collected when the clock reaches clk + 2
        calc_wheel_index(clk + 1, clk, &bucket_expiry);
        EXPECT_EQ(bucket_expiry, clk + 2);
        // already due: the bucket processed next
        EXPECT_EQ(calc_wheel_index(clk - 5, clk, &bucket_expiry), clk & 63);
        EXPECT_EQ(bucket_expiry, clk);
        // beyond the wheel's capacity: as if due 0x3E000000 after the clock
        unsigned long b2;
        EXPECT_EQ(calc_wheel_index(clk + (1UL << 31), clk, &bucket_expiry),
                  calc_wheel_index(clk + 0x3E000000UL, clk, &b2));
        EXPECT_EQ(bucket_expiry, b2);
    }
}

namespace {
struct probe {
    timer_list t;
    unsigned long fired_at;
    unsigned long bucket_expiry;
    int runs;
};
void probe_fn(timer_list *t)
{
    probe *p = from_timer(p, t, t);
    p->fired_at = jiffies;
    p->runs++;
}
} // namespace

// Timers with random delays fire exactly at their bucket's time: never
// before `expires`, at most one granule of their level after, also when the
// counter wraps at 32 and at 64 bits while they wait.
TEST(TimerWheel, FiresNeverEarlyAcrossWrap)
{
    timers_test_boot();
    unsigned long saved = jiffies;
    std::mt19937_64 rng(5);
    for (unsigned long start : {(unsigned long)INITIAL_JIFFIES, ~0UL - 30000}) {
        timers_test_reset(start);
        std::vector<probe> probes(300);
        for (auto &p : probes) {
            unsigned long delay = rng() % 3 == 0 ? rng() % 64 : rng() % 90000;
            timer_setup(&p.t, probe_fn, rng() % 4 == 0 ? TIMER_DEFERRABLE : 0);
            p.t.expires = jiffies + delay;
            calc_wheel_index(p.t.expires, jiffies, &p.bucket_expiry);
            add_timer(&p.t);
            EXPECT_TRUE(timer_pending(&p.t));
        }
        for (int i = 0; i < 110000; i++)
            test_tick();
        for (auto &p : probes) {
            ASSERT_EQ(p.runs, 1) << p.t.expires - start;
            EXPECT_FALSE(timer_pending(&p.t));
            EXPECT_EQ(p.fired_at, p.bucket_expiry);
            EXPECT_TRUE(time_after(p.fired_at, p.t.expires));
        }
    }
    timers_test_reset(saved);
}

namespace {
struct periodic {
    timer_list t;
    int runs;
    int period;
};
void periodic_fn(timer_list *t)
{
    periodic *p = from_timer(p, t, t);
    if (++p->runs < 10)
        mod_timer(&p->t, jiffies + p->period);
    // deleting itself while running answers -1
    EXPECT_EQ(try_to_del_timer_sync(&p->t), -1);
}
} // namespace

TEST(TimerWheel, ArmingRules)
{
    timers_test_reset(INITIAL_JIFFIES);
    probe p = {};
    timer_setup(&p.t, probe_fn, 0);
    EXPECT_EQ(mod_timer_pending(&p.t, jiffies + 10), 0);
    EXPECT_FALSE(timer_pending(&p.t));
    EXPECT_EQ(mod_timer(&p.t, jiffies + 100), 0);
    EXPECT_EQ(mod_timer(&p.t, jiffies + 100), 1); // same expiry: nothing changes
    EXPECT_EQ(timer_reduce(&p.t, jiffies + 200), 1);
    EXPECT_EQ(p.t.expires, jiffies + 100);
    EXPECT_EQ(timer_reduce(&p.t, jiffies + 50), 1);
    EXPECT_EQ(p.t.expires, jiffies + 50);
    EXPECT_EQ(mod_timer_pending(&p.t, jiffies + 20), 1);
    EXPECT_EQ(p.t.expires, jiffies + 20);
    EXPECT_EQ(timer_delete(&p.t), 1);
    EXPECT_EQ(timer_delete(&p.t), 0);
    EXPECT_EQ(p.t.bucket_link.next, TIMER_ENTRY_POISON);

    EXPECT_EQ(mod_timer(&p.t, jiffies + 5), 0);
    EXPECT_EQ(timer_shutdown_sync(&p.t), 1);
    EXPECT_EQ(mod_timer(&p.t, jiffies + 5), 0);
    EXPECT_FALSE(timer_pending(&p.t));
    for (int i = 0; i < 10; i++)
        test_tick();
    EXPECT_EQ(p.runs, 0);

    int warnings = host_warnings();
    timer_setup(&p.t, probe_fn, 0x1); // not an initialisation flag
    EXPECT_EQ(host_warnings(), warnings + 1);
    EXPECT_EQ(p.t.flags & ~TIMER_CPUMASK, 0U);

    periodic q = {};
    q.period = 3;
    timer_setup(&q.t, periodic_fn, 0);
    mod_timer(&q.t, jiffies + 1);
    for (int i = 0; i < 60; i++)
        test_tick();
    EXPECT_EQ(q.runs, 10);
    EXPECT_FALSE(timer_pending(&q.t));
}

TEST(TimerWheel, NextEventForTheIdleCode)
{
    timers_test_reset(INITIAL_JIFFIES);
    u64 basem = 1000000000ULL;
    probe d = {}, s = {};
    timer_setup(&d.t, probe_fn, TIMER_DEFERRABLE);
    mod_timer(&d.t, jiffies + 10);
    // deferrable timers never shorten an idle sleep
    EXPECT_EQ(get_next_timer_interrupt(jiffies, basem), (u64)KTIME_MAX);
    timer_setup(&s.t, probe_fn, 0);
    mod_timer(&s.t, jiffies + 10);
    unsigned long bucket_expiry;
    calc_wheel_index(jiffies + 10, jiffies, &bucket_expiry);
    EXPECT_EQ(get_next_timer_interrupt(jiffies, basem), basem + (bucket_expiry - jiffies) * TICK_NSEC);
    timer_clear_idle();
    timer_delete_sync(&s.t);
    timer_delete_sync(&d.t);
}

// Once some CPU runs tickless, a new earliest timer on a CPU that reported
// a long sleep kicks it; a deferrable one does not, nor does any timer once
// the CPU is awake again.
TEST(TimerWheel, SleepingCpuIsKickedForANewEarliestTimer)
{
    timers_test_reset(INITIAL_JIFFIES);
    timers_update_nohz();
    host_flush_workqueue();
    u64 basem = 1000000000ULL;
    // nothing queued: the CPU may sleep for long and is marked so
    EXPECT_EQ(get_next_timer_interrupt(jiffies, basem), (u64)KTIME_MAX);
    fake_nohz_kicks = 0;
    probe d = {}, s = {}, t = {};
    timer_setup(&d.t, probe_fn, TIMER_DEFERRABLE);
    mod_timer(&d.t, jiffies + 5);
    EXPECT_EQ(fake_nohz_kicks, 0);
    timer_setup(&s.t, probe_fn, 0);
    mod_timer(&s.t, jiffies + 5);
    EXPECT_EQ(fake_nohz_kicks, 1);
    EXPECT_EQ(fake_nohz_kicked_cpu, 0);
    // awake: no kick for the next earliest timer
    timer_clear_idle();
    timer_setup(&t.t, probe_fn, 0);
    mod_timer(&t.t, jiffies + 2);
    EXPECT_EQ(fake_nohz_kicks, 1);
    timer_delete_sync(&t.t);
    timer_delete_sync(&s.t);
    timer_delete_sync(&d.t);
}

TEST(TimerWheel, DeadCpuHandsItsTimersOver)
{
    timers_test_reset(INITIAL_JIFFIES);
    host_set_cpu(1);
    std::vector<probe> probes(20);
    for (size_t i = 0; i < probes.size(); i++) {
        timer_setup(&probes[i].t, probe_fn, i % 2 ? TIMER_DEFERRABLE : 0);
        mod_timer(&probes[i].t, jiffies + 1 + i * 37);
        EXPECT_EQ(probes[i].t.flags & TIMER_CPUMASK, 1U);
    }
    host_set_cpu(0);
    EXPECT_EQ(timers_dead_cpu(1), 0);
    for (auto &p : probes) {
        EXPECT_EQ(p.t.flags & TIMER_CPUMASK, 0U);
        EXPECT_TRUE(timer_pending(&p.t));
    }
    for (int i = 0; i < 1000; i++)
        test_tick();
    for (auto &p : probes) {
        EXPECT_EQ(p.runs, 1);
        EXPECT_TRUE(time_after(p.fired_at, p.t.expires));
    }
}
