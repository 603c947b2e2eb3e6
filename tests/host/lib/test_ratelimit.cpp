// Rate limiting.
#include <ovrel/ratelimit.h>
#include <host/support.h>

TEST(Ratelimit, BurstWindowAndReport)
{
    jiffies = 1000;
    DEFINE_RATELIMIT_STATE(rs, 1250, 10);
    host_log_take();
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(___ratelimit(&rs, "fn"), 1) << i;
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(___ratelimit(&rs, "fn"), 0);
    jiffies = jiffies + 1250; // still inside the window
    EXPECT_EQ(___ratelimit(&rs, "fn"), 0);
    EXPECT_EQ(host_log_take(), "");
    // The window ends once jiffies passes begin + 1250, so 1251 ticks are needed. The report
    // counts the five refusals of the loop and the one at 1250, and the call that opens the new
    // window is its first print.
    jiffies = jiffies + 1;
    EXPECT_EQ(___ratelimit(&rs, "fn"), 1);
    EXPECT_EQ(host_log_take(), "fn: 6 callbacks suppressed\n");
    EXPECT_EQ(rs.missed, 0);
    EXPECT_EQ(rs.printed, 1);
}

TEST(Ratelimit, IntervalZeroAndBurstZero)
{
    jiffies = 5;
    DEFINE_RATELIMIT_STATE(off, 0, 0);
    // Holding the lock proves the point: a call that tried to take it would be refused.
    spin_lock(&off.lock); // never taken with interval 0
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(___ratelimit(&off, "f"), 1);
    spin_unlock(&off.lock);

    DEFINE_RATELIMIT_STATE(none, 100, 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(___ratelimit(&none, "f"), 0);
    EXPECT_EQ(none.missed, 3);
}

TEST(Ratelimit, MsgOnReleaseKeepsCount)
{
    jiffies = 7;
    DEFINE_RATELIMIT_STATE(rs, 10, 1);
    ratelimit_set_flags(&rs, RATELIMIT_MSG_ON_RELEASE);
    host_log_take();
    EXPECT_EQ(___ratelimit(&rs, "f"), 1);
    EXPECT_EQ(___ratelimit(&rs, "f"), 0);
    jiffies = jiffies + 11;
    // With this flag a new window neither prints the report nor resets the missed count.
    EXPECT_EQ(___ratelimit(&rs, "f"), 1);
    EXPECT_EQ(rs.missed, 1);
    EXPECT_EQ(host_log_take(), "");
}

TEST(Ratelimit, BusyLockRefusesWithoutCounting)
{
    jiffies = 9;
    DEFINE_RATELIMIT_STATE(rs, 10, 5);
    spin_lock(&rs.lock); // another CPU is inside the check
    // The check does not wait for a held lock; it refuses and leaves both counters alone.
    EXPECT_EQ(___ratelimit(&rs, "f"), 0);
    spin_unlock(&rs.lock);
    EXPECT_EQ(rs.missed, 0);
    EXPECT_EQ(rs.printed, 0);
}
