// Host tests of the sleep slack of select and poll.
#include <ovrel/poll.h>
#include <gtest/gtest.h>

namespace {

TEST(SelectRules, SlackGrowsWithTheTimeout)
{
    const u64 task = 50000; // the default task slack, 50 us
    struct {
        timespec64 remaining;
        u64 task_slack;
        bool niced;
        u64 want;
    } cases[] = {
        {{10, 0}, 0, false, 0},                   // real-time task: none
        {{-1, 0}, task, false, task},             // already past
        {{0, 1000000}, task, false, task},        // 1 us is below the task's own
        {{10, 0}, task, false, 10000000},         // 0.1 % of 10 s
        {{10, 0}, task, true, 50000000},          // 0.5 % when niced
        {{1000, 0}, task, false, 100000000},      // capped at 100 ms
        {{100, 0}, task, false, 100000000},       // 100 s is the edge
        {{21, 0}, task, true, 100000000},         // 20 s is the niced edge
        {{1, 500000000}, task, false, 1500000},
    };
    for (auto &c : cases)
        EXPECT_EQ(poll_slack_for(&c.remaining, c.task_slack, c.niced), c.want)
            << c.remaining.tv_sec << "." << c.remaining.tv_nsec << " niced " << c.niced;
}

TEST(SelectRules, PollFilterAlwaysAddsErrorAndHangUp)
{
    EXPECT_EQ(poll_filter(0), EPOLLERR | EPOLLHUP);
    EXPECT_EQ(poll_filter(POLLIN), EPOLLIN | EPOLLERR | EPOLLHUP);
    // bits above the defined events are dropped
    EXPECT_EQ(poll_filter((short)0xffff), 0x27ffu);
    EXPECT_EQ(POLLIN_SET, 0xf9u);
    EXPECT_EQ(POLLOUT_SET, 0x32cu);
    EXPECT_EQ(POLLEX_SET, 0x22u);
    EXPECT_EQ(DEFAULT_POLLMASK, 0x145u);
    EXPECT_EQ(FDS_BYTES(320), 40u);
    EXPECT_EQ(FDS_BYTES(321), 48u);
}

} // namespace
