// Host tests of the priority and policy rules: weights, priority numbers,
// reading sched_attr from user memory and the checks of a policy change.
#include <ovrel/sched/prio.h>
#include <ovrel/errno.h>
#include <host/uaccess.h>
#include <gtest/gtest.h>
#include <cstring>

TEST(SchedPrio, WeightsAndPriorities)
{
    // the tables are inverse of each other: w * wmult is close to 2^32
    for (int i = 0; i < NICE_WIDTH; i++) {
        double prod = (double)sched_prio_to_weight[i] * sched_prio_to_wmult[i];
        EXPECT_NEAR(prod / 4294967296.0, 1.0, 0.002) << "index " << i;
    }
    auto w = sched_prio_load_weight(SCHED_NORMAL, NICE_TO_PRIO(0));
    EXPECT_EQ(w.weight, 1048576UL);
    EXPECT_EQ(w.inv_weight, 4194304U);
    w = sched_prio_load_weight(SCHED_BATCH, NICE_TO_PRIO(-20));
    EXPECT_EQ(w.weight, 88761UL << 10);
    w = sched_prio_load_weight(SCHED_IDLE, NICE_TO_PRIO(-20));
    EXPECT_EQ(w.weight, 3072UL);
    EXPECT_EQ(w.inv_weight, 1431655765U);

    struct {
        int policy;
        unsigned int rt_priority;
        int static_prio;
        int normal_prio;
    } cases[] = {
        {SCHED_DEADLINE, 0, 120, -1}, {SCHED_FIFO, 99, 120, 0}, {SCHED_RR, 1, 120, 98},
        {SCHED_NORMAL, 0, 139, 139},  {SCHED_IDLE, 0, 100, 100},
    };
    for (auto &c : cases)
        EXPECT_EQ(sched_normal_prio(c.policy, c.rt_priority, c.static_prio), c.normal_prio) << c.policy;

    EXPECT_EQ(sched_priority_max(SCHED_FIFO), 99);
    EXPECT_EQ(sched_priority_min(SCHED_RR), 1);
    EXPECT_EQ(sched_priority_max(SCHED_DEADLINE), 0);
    EXPECT_EQ(sched_priority_min(SCHED_IDLE), 0);
    EXPECT_EQ(sched_priority_max(4), -EINVAL);
    EXPECT_EQ(sched_priority_min(7), -EINVAL);
}

namespace {
// A user buffer holding a sched_attr of `size` bytes followed by a tail.
struct user_attr {
    host_user_buffer buf{4096 * 2};
    sched_attr __user *u() { return (sched_attr __user *)buf.data; }
    sched_attr *k() { return (sched_attr *)buf.data; }
};
} // namespace

TEST(SchedPrio, CopyAttrSizes)
{
    sched_attr a;
    {
        // size 0 reads the first-version record (48 bytes)
        user_attr ua;
        ua.k()->size = 0;
        ua.k()->sched_policy = SCHED_FIFO;
        ua.k()->sched_priority = 7;
        ua.k()->sched_util_min = 5; // beyond 48 bytes: not read
        ASSERT_EQ(sched_copy_attr(ua.u(), &a), 0);
        EXPECT_EQ(a.sched_policy, (u32)SCHED_FIFO);
        EXPECT_EQ(a.sched_priority, 7U);
        EXPECT_EQ(a.sched_util_min, 0U);
    }
    {
        // too small and too large sizes: -7 and 56 written back
        for (u32 size : {1U, 47U, 4097U}) {
            user_attr ua;
            ua.k()->size = size;
            EXPECT_EQ(sched_copy_attr(ua.u(), &a), -E2BIG) << size;
            EXPECT_EQ(ua.k()->size, 56U);
        }
    }
    {
        // a longer record needs a zero tail
        user_attr ua;
        ua.k()->size = 64;
        ua.k()->sched_nice = -100;
        EXPECT_EQ(sched_copy_attr(ua.u(), &a), 0);
        EXPECT_EQ(a.sched_nice, -20); // clamped
        ua.buf.data[60] = 1;
        EXPECT_EQ(sched_copy_attr(ua.u(), &a), -E2BIG);
        EXPECT_EQ(ua.k()->size, 56U);
    }
    {
        // clamp flags in a first-version record: invalid
        user_attr ua;
        ua.k()->size = 48;
        ua.k()->sched_flags = SCHED_FLAG_UTIL_CLAMP_MIN;
        EXPECT_EQ(sched_copy_attr(ua.u(), &a), -EINVAL);
        ua.k()->size = 56;
        EXPECT_EQ(sched_copy_attr(ua.u(), &a), 0);
    }
    {
        // a tail that runs into unmapped memory faults
        user_attr ua;
        ua.k()->size = 4096;
        host_user_unmap(ua.buf.data + 4000, 96);
        EXPECT_EQ(sched_copy_attr(ua.u(), &a), -EFAULT);
        host_user_unmap(ua.buf.data, 8);
        EXPECT_EQ(sched_copy_attr(ua.u(), &a), -EFAULT); // the size itself
    }
}

namespace {
sched_attr dl_attr(u64 runtime, u64 deadline, u64 period, u64 flags = 0)
{
    sched_attr a{};
    a.size = sizeof(a);
    a.sched_policy = SCHED_DEADLINE;
    a.sched_runtime = runtime;
    a.sched_deadline = deadline;
    a.sched_period = period;
    a.sched_flags = flags;
    return a;
}
} // namespace

TEST(SchedPrio, DeadlineParameterCheck)
{
    const u64 ms = 1000000;
    struct {
        sched_attr a;
        bool ok;
    } cases[] = {
        {dl_attr(10 * ms, 100 * ms, 100 * ms), true},
        {dl_attr(10 * ms, 100 * ms, 0), true},            // period := deadline
        {dl_attr(10 * ms, 50 * ms, 100 * ms), true},      // constrained
        {dl_attr(10 * ms, 0, 100 * ms), false},           // no deadline
        {dl_attr(1023, 100 * ms, 100 * ms), false},       // below 2^10 ns
        {dl_attr(1024, 100 * ms, 100 * ms), true},
        {dl_attr(20 * ms, 10 * ms, 100 * ms), false},     // runtime > deadline
        {dl_attr(10 * ms, 100 * ms, 50 * ms), false},     // deadline > period
        {dl_attr(10 * ms, 1ULL << 63, 0), false},         // bit 63
        {dl_attr(5000, 50000, 50000), false},             // period below 100 us
        {dl_attr(5000, 100000, 100000), true},
        {dl_attr(ms, 5000 * ms, 5000 * ms), false},       // period above ~4.19 s
        {dl_attr(0, 0, 0, SCHED_FLAG_SUGOV), true},       // governor thread
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
        EXPECT_EQ(__checkparam_dl(&cases[i].a), cases[i].ok) << "case " << i;
}

TEST(SchedPrio, ValidateAttr)
{
    auto attr = [](u32 prio, u64 flags = 0) {
        sched_attr a{};
        a.sched_priority = prio;
        a.sched_flags = flags;
        return a;
    };
    struct {
        sched_attr a;
        int policy;
        int err;
    } cases[] = {
        {attr(0), SCHED_NORMAL, 0},
        {attr(1), SCHED_NORMAL, -EINVAL}, // priority with a fair policy
        {attr(0), SCHED_FIFO, -EINVAL},   // real time needs a priority
        {attr(99), SCHED_RR, 0},
        {attr(100), SCHED_FIFO, -EINVAL},
        {attr(0), 4, -EINVAL},
        {attr(0), 7, -EINVAL},
        {attr(0, 0x80), SCHED_NORMAL, -EINVAL},            // unknown flag
        {attr(0, SCHED_FLAG_SUGOV), SCHED_BATCH, 0},        // reserved, refused later for users
        {attr(0), SCHED_DEADLINE, -EINVAL},                 // no reservation
        {dl_attr(1000000, 10000000, 0), SCHED_DEADLINE, 0},
        {attr(0), SCHED_IDLE, 0},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
        EXPECT_EQ(sched_attr_validate(&cases[i].a, cases[i].policy), cases[i].err) << "case " << i;
}

TEST(SchedPrio, PrivilegeRules)
{
    sched_change_subject self{SCHED_NORMAL, 0, 0, false, 25, 0, true};
    sched_attr a{};
    // lowering nice to -5 with RLIMIT_NICE 25 is allowed, with 24 not
    a.sched_nice = -5;
    EXPECT_FALSE(sched_change_needs_privilege(&self, &a, SCHED_NORMAL, false));
    self.rlim_nice = 24;
    EXPECT_TRUE(sched_change_needs_privilege(&self, &a, SCHED_NORMAL, false));
    // raising nice never needs privilege
    a.sched_nice = 5;
    EXPECT_FALSE(sched_change_needs_privilege(&self, &a, SCHED_NORMAL, false));

    // real time: a new RT policy with RLIMIT_RTPRIO 0, or above both limits
    sched_attr rt{};
    rt.sched_priority = 10;
    EXPECT_TRUE(sched_change_needs_privilege(&self, &rt, SCHED_FIFO, false));
    self.rlim_rtprio = 10;
    EXPECT_FALSE(sched_change_needs_privilege(&self, &rt, SCHED_FIFO, false));
    rt.sched_priority = 11;
    EXPECT_TRUE(sched_change_needs_privilege(&self, &rt, SCHED_FIFO, false));
    sched_change_subject fifo{SCHED_FIFO, 0, 20, false, 0, 0, true};
    EXPECT_FALSE(sched_change_needs_privilege(&fifo, &rt, SCHED_FIFO, false)); // below own rt_priority

    // deadline always; another owner always; dropping reset-on-fork
    sched_attr dl = dl_attr(1000000, 10000000, 0);
    EXPECT_TRUE(sched_change_needs_privilege(&self, &dl, SCHED_DEADLINE, false));
    sched_change_subject other{SCHED_NORMAL, 0, 0, false, 40, 99, false};
    sched_attr zero{};
    EXPECT_TRUE(sched_change_needs_privilege(&other, &zero, SCHED_NORMAL, false));
    sched_change_subject rof{SCHED_NORMAL, 0, 0, true, 40, 99, true};
    EXPECT_TRUE(sched_change_needs_privilege(&rof, &zero, SCHED_NORMAL, false));
    EXPECT_FALSE(sched_change_needs_privilege(&rof, &zero, SCHED_NORMAL, true));

    // leaving SCHED_IDLE counts as raising the nice value
    sched_change_subject idle{SCHED_IDLE, 0, 0, false, 19, 0, true};
    EXPECT_TRUE(sched_change_needs_privilege(&idle, &zero, SCHED_NORMAL, false));
    idle.rlim_nice = 20;
    EXPECT_FALSE(sched_change_needs_privilege(&idle, &zero, SCHED_NORMAL, false));
}
