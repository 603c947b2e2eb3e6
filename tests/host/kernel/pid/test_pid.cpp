// Host tests of the pid allocator: cyclic numbers, the reserved low range
// after the first wrap, requested numbers and their errors, allocation at
// every level of nested namespaces, and the first allocation of a namespace.
#include <ovrel/pid.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/slab.h>
#include <vector>
#include "pid_fixture.h"
#include "../../../../kernel/pid_internal.h"

namespace {

struct PidTest : ::testing::Test {
    int saved_max = pid_max;
    std::vector<pid *> held;
    // like the first process, one pid stays allocated: a namespace whose
    // last pid goes is closed
    static inline pid *init_pid;
    static void SetUpTestSuite()
    {
        if (!init_pid_ns.pid_cachep)
            pid_idr_init();
        if (!init_pid)
            init_pid = alloc_pid(&init_pid_ns, nullptr, 0);
    }
    void SetUp() override { pid_fixture_capable = true; }
    void TearDown() override
    {
        for (pid *p : held)
            free_pid(p);
        held.clear();
        pid_max = saved_max;
        rcu_barrier();
    }
    pid *alloc(pid_namespace *ns, pid_t *tids = nullptr, size_t n = 0)
    {
        pid *p = alloc_pid(ns, tids, n);
        if (!IS_ERR(p))
            held.push_back(p);
        return p;
    }
};

TEST(PidPolicy, ReservedRangeAfterWrap)
{
    EXPECT_EQ(pid_alloc_min(0), 1);
    EXPECT_EQ(pid_alloc_min(300), 1);
    EXPECT_EQ(pid_alloc_min(301), RESERVED_PIDS);
    EXPECT_EQ(pid_alloc_min(40000), RESERVED_PIDS);
}

TEST(PidPolicy, LimitsForCpus)
{
    struct {
        unsigned int cpus;
        int max, min;
    } cases[] = {{4, 32768, 301}, {64, 65536, 512}, {8192, 4194304, 65536}};
    for (auto &c : cases) {
        int max = 32768, min = 301;
        pid_limits_for_cpus(c.cpus, &max, &min);
        EXPECT_EQ(max, c.max) << c.cpus;
        EXPECT_EQ(min, c.min) << c.cpus;
    }
}

TEST_F(PidTest, CyclicWrapSkipsReservedNumbers)
{
    pid_max = 400;
    // numbers rise to pid_max - 1, then wrap to RESERVED_PIDS, never below
    int last = 0;
    bool wrapped = false;
    for (int i = 0; i < 600; i++) {
        pid *p = alloc_pid(&init_pid_ns, nullptr, 0);
        ASSERT_FALSE(IS_ERR(p)) << i;
        int nr = pid_nr(p);
        EXPECT_LT(nr, 400);
        if (last && nr < last) {
            wrapped = true;
            EXPECT_EQ(nr, RESERVED_PIDS);
        }
        if (wrapped)
            EXPECT_GE(nr, RESERVED_PIDS);
        last = nr;
        free_pid(p);
    }
    EXPECT_TRUE(wrapped);
}

TEST_F(PidTest, FullNamespaceAnswersEagain)
{
    pid_max = 340;
    for (;;) {
        pid *p = alloc(&init_pid_ns);
        if (IS_ERR(p)) {
            EXPECT_EQ(PTR_ERR(p), -EAGAIN);
            break;
        }
        ASSERT_LT(held.size(), 400u);
    }
}

TEST_F(PidTest, RequestedNumbers)
{
    pid_max = 32768;
    pid_t tid = 5000;
    pid *p = alloc(&init_pid_ns, &tid, 1);
    ASSERT_FALSE(IS_ERR(p));
    EXPECT_EQ(pid_nr(p), 5000);
    EXPECT_EQ(find_pid_ns(5000, &init_pid_ns), p);
    struct {
        pid_t tid;
        size_t n;
        bool capable;
        long err;
    } cases[] = {
        {5000, 1, true, -EEXIST}, {0, 1, true, -EINVAL}, {32768, 1, true, -EINVAL},
        {5001, 2, true, -EINVAL}, // more numbers than levels
        {5002, 1, false, -EPERM},
    };
    for (auto &c : cases) {
        pid_fixture_capable = c.capable;
        pid_t tids[2] = {c.tid, c.tid};
        pid *q = alloc(&init_pid_ns, tids, c.n);
        ASSERT_TRUE(IS_ERR(q)) << c.tid;
        EXPECT_EQ(PTR_ERR(q), c.err) << c.tid;
        EXPECT_EQ(find_pid_ns(c.tid, &init_pid_ns) == nullptr, c.tid != 5000);
    }
}

// A namespace one level below the initial one, with its own allocator.
struct ChildNs {
    pid_namespace ns = {};
    ChildNs()
    {
        idr_init(&ns.idr);
        ns.pid_allocated = PIDNS_ADDING;
        ns.level = 1;
        ns.parent = &init_pid_ns;
        refcount_set(&ns.ns_count, 1);
        ns.pid_cachep = kmem_cache_create("pid_2", sizeof(pid) + sizeof(upid), 0, 0, nullptr);
    }
    ~ChildNs() { kmem_cache_destroy(ns.pid_cachep); }
};

TEST_F(PidTest, NumbersAtEveryLevel)
{
    ChildNs child;
    // the first process of a namespace gets 1 there; the parent sees another number
    pid *p = alloc(&child.ns);
    ASSERT_FALSE(IS_ERR(p));
    EXPECT_EQ(p->level, 1u);
    EXPECT_EQ(pid_nr_ns(p, &child.ns), 1);
    int outer = pid_nr_ns(p, &init_pid_ns);
    EXPECT_GT(outer, 0);
    EXPECT_EQ(find_pid_ns(1, &child.ns), p);
    EXPECT_EQ(find_pid_ns(outer, &init_pid_ns), p);
    // a sibling namespace sees nothing
    ChildNs other;
    EXPECT_EQ(pid_nr_ns(p, &other.ns), 0);
    // only the namespace's init can be asked for before a reaper exists
    pid_t tids[2] = {5, 6000};
    pid *q = alloc(&child.ns, tids, 2);
    ASSERT_TRUE(IS_ERR(q));
    EXPECT_EQ(PTR_ERR(q), -EINVAL);
    for (pid *h : held)
        free_pid(h);
    held.clear();
    rcu_barrier();
}

TEST_F(PidTest, FailedFirstAllocationKeepsNumberOne)
{
    ChildNs child;
    // the first allocation gets 1 inside, then fails outside (the number
    // asked for there is taken): the next process still gets 1
    pid_t outer = 7000;
    ASSERT_FALSE(IS_ERR(alloc(&init_pid_ns, &outer, 1)));
    pid_t tids[2] = {1, 7000};
    pid *p = alloc(&child.ns, tids, 2);
    ASSERT_TRUE(IS_ERR(p));
    EXPECT_EQ(PTR_ERR(p), -EEXIST);
    p = alloc(&child.ns);
    ASSERT_FALSE(IS_ERR(p));
    EXPECT_EQ(pid_nr_ns(p, &child.ns), 1);
    for (pid *h : held)
        free_pid(h);
    held.clear();
    rcu_barrier();
}

} // namespace
