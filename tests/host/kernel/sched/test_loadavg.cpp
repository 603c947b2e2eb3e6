// Load average: damping steps and their fixed-point powers, a minute of one
// runnable task, missed periods folded at once, the tickless side totals
// and their windows, and the text of the load-average file.
#include <gtest/gtest.h>
#include <ovrel/jiffies.h>
#include <ovrel/sched/loadavg.h>
#include <cstring>

namespace {

struct LoadavgTest : ::testing::Test {
    long added = 0;
    void SetUp() override
    {
        jiffies = 100000;
        calc_global_load_init();
        avenrun[0] = avenrun[1] = avenrun[2] = 0;
    }
    void TearDown() override { calc_load_add_active(-added); }
    void add(long n)
    {
        calc_load_add_active(n);
        added += n;
    }
    // Moves to `extra` ticks past the next sampling point and samples.
    void sample(unsigned long extra = LOAD_FOLD_WINDOW)
    {
        jiffies = calc_load_due() + extra;
        calc_global_load();
    }
};

TEST(LoadavgMath, PowerAndStep)
{
    EXPECT_EQ(fixed_power_int(1884, FSHIFT, 0), FIXED_1);
    EXPECT_EQ(fixed_power_int(1884, FSHIFT, 1), 1884U);
    EXPECT_EQ(calc_load_n(0, EXP_1, FIXED_1, 1), calc_load(0, EXP_1, FIXED_1));
    // Rising steps round up, falling ones down.
    EXPECT_EQ(calc_load(0, EXP_1, FIXED_1), (FIXED_1 * (FIXED_1 - EXP_1) + FIXED_1 - 1) / FIXED_1);
    EXPECT_EQ(calc_load(2048, EXP_1, 0), 2048 * EXP_1 / FIXED_1);
}

TEST_F(LoadavgTest, OneTaskForAMinuteReaches063)
{
    add(1);
    for (int i = 0; i < 12; i++)
        sample();
    EXPECT_EQ(avenrun[0], 1299U); // 2048 × (1 - (1884/2048)^12) ≈ 1296, rounded up on each rise
    EXPECT_LT(avenrun[1], avenrun[0]);
    EXPECT_LT(avenrun[2], avenrun[1]);
    // Not before the fold window has passed.
    unsigned long before = avenrun[0];
    jiffies = calc_load_due() + LOAD_FOLD_WINDOW - 1;
    calc_global_load();
    EXPECT_EQ(avenrun[0], before);
}

TEST_F(LoadavgTest, NegativeTotalCountsAsZero)
{
    avenrun[0] = 1000;
    add(-3);
    sample();
    EXPECT_EQ(avenrun[0], 1000 * EXP_1 / FIXED_1);
}

TEST_F(LoadavgTest, MissedPeriodsFoldAtOnce)
{
    add(1);
    unsigned long due = calc_load_due();
    // 60 s (15000 ticks) without a tick on the timekeeping CPU: one call
    // applies the 12 whole periods that passed.
    jiffies = due + 15000;
    calc_global_load();
    unsigned int n = 1 + (15000 - LOAD_FREQ - LOAD_FOLD_WINDOW) / LOAD_FREQ;
    EXPECT_EQ(calc_load_due(), due + (1 + n) * LOAD_FREQ);
    EXPECT_EQ(n + 1, 12U);
    EXPECT_NEAR((double)avenrun[0], 1297, 3); // as 12 single steps, up to rounding
    EXPECT_TRUE(time_before(jiffies, calc_load_due() + LOAD_FOLD_WINDOW));
}

TEST_F(LoadavgTest, TicklessFoldInTheWindowCountsForTheNextSample)
{
    avenrun[0] = 0;
    // Inside the fold window after the sampling point: the change belongs
    // to the next window's side total.
    jiffies = calc_load_due() + 3;
    calc_load_nohz_add(1);
    added += 1;
    sample();
    EXPECT_EQ(avenrun[0], 0U);
    // The next sample takes it.
    sample();
    EXPECT_EQ(avenrun[0], calc_load(0, EXP_1, FIXED_1));
    // Before the sampling point: counted by the coming sample.
    unsigned long now = avenrun[0];
    jiffies = calc_load_due() - 5;
    calc_load_nohz_add(1);
    added += 1;
    sample();
    EXPECT_EQ(avenrun[0], calc_load(now, EXP_1, 2 * FIXED_1));
}

TEST_F(LoadavgTest, FileText)
{
    char buf[128];
    int len = loadavg_text(buf, sizeof(buf), 1, 57, 312);
    EXPECT_STREQ(buf, "0.00 0.00 0.00 1/57 312\n");
    EXPECT_EQ(len, (int)strlen(buf));
    // 1299/2048 = 0.634 -> 0.63; 2047/2048 rounds up to 1.00; 5 × 2048 + 1024 = 5.50.
    avenrun[0] = 1299;
    avenrun[1] = 2047;
    avenrun[2] = 5 * FIXED_1 + FIXED_1 / 2;
    loadavg_text(buf, sizeof(buf), 3, 100, 4242);
    EXPECT_STREQ(buf, "0.63 1.00 5.50 3/100 4242\n");
}

} // namespace
