// Host tests of the workqueue rules that need no threads: the work data
// word, creation flags and max_active clamping, unbound pool identity, worker
// names, the idle-reaping and drain-warning rules, and the sysfs texts.
#include "../../../kernel/workqueue_internal.h"
#include <ovrel/errno.h>
#include <host/support.h>
#include <string>

namespace {

// Checks the rules of the workqueue code by calling the helpers directly and comparing results
// with fixed values, so no worker or thread is started. The work data word has two layouts: while
// queued it holds a pointer, colour and flags, and off queue a pool id and marks. The clamping
// test also reads the host log, which is shared state and must be emptied before a check.
TEST(WorkqueueData, InitialWordHasNoPool)
{
    work_struct w;
    INIT_WORK(&w, nullptr);
    // The pool id starts at bit 5, so this is 0x7fffffff << 5 with all the flag bits below it
    // clear.
    EXPECT_EQ(work_data_bits(&w), 0xFFFFFFFE0UL);
    EXPECT_FALSE(work_pending(&w));
    EXPECT_EQ(work_data_offq_pool_id(work_data_bits(&w)), (int)WORK_POOL_NONE);
    // a static initialiser gives the same word
    static DECLARE_WORK(s, nullptr);
    EXPECT_EQ(work_data_bits(&s), (unsigned long)WORK_DATA_INIT);
}

TEST(WorkqueueData, QueuedAndOffQueueEncodings)
{
    // queued: pointer above the 8 flag bits, colour in bits 4-7
    alignas(256) static pool_workqueue pwq;
    // The 256-byte alignment keeps the pointer's low 8 bits zero, so flags can share the word.
    // Colour 11 lands as 0xb0, which sets bit 4, the bit that marks cancelling off queue.
    unsigned long data = (unsigned long)&pwq | WORK_PENDING | WORK_PWQ | WORK_INACTIVE | work_color_to_flags(11);
    EXPECT_EQ(data & WORK_PWQ_MASK, (unsigned long)&pwq);
    EXPECT_EQ(work_data_color(data), 11);
    EXPECT_FALSE(work_is_canceling_bits(data)) << "colour bit 4 is not the cancel mark while queued";

    // off queue: pool id from bit 5, the cancel mark in bit 4
    for (int id : {0, 1, 17, 0x7ffffffe}) {
        unsigned long off = work_offq_data(id);
        EXPECT_EQ(work_data_offq_pool_id(off), id);
        EXPECT_EQ(off & 0x1f, 0UL);
        EXPECT_EQ(work_data_offq_pool_id(off | WORK_CANCELING | WORK_PENDING), id);
        EXPECT_TRUE(work_is_canceling_bits(off | WORK_CANCELING | WORK_PENDING));
    }
    // 3 << 5 is 0x60; with cancel 0x10 and pending 0x01 the word is 0x71.
    EXPECT_EQ(work_offq_data(3) | WORK_CANCELING | WORK_PENDING, (3UL << 5) | 0x11);
}

TEST(WorkqueueData, ColoursWrapAtSixteen)
{
    EXPECT_EQ(work_next_color(0), 1);
    EXPECT_EQ(work_next_color(14), 15);
    EXPECT_EQ(work_next_color(15), 0);
    // all colours are in use when the next work colour is the flush colour
    int flush_color = 3, work_color = 2;
    EXPECT_EQ(work_next_color(work_color), flush_color);
}

TEST(WorkqueueLimits, MaxActiveClamping)
{
    struct {
        int requested;
        unsigned int flags;
        int cpus;
        int expect;
        bool warns;
    } cases[] = {
        {0, 0, 4, 256, false},
        {1, 0, 4, 1, false},
        {512, 0, 4, 512, false},
        {600, 0, 4, 512, true},
        {-5, 0, 4, 1, true},
        {600, WQ_UNBOUND, 4, 512, true},
        {800, WQ_UNBOUND, 200, 800, false},
        {801, WQ_UNBOUND, 200, 800, true},
        {0, WQ_UNBOUND, 200, 256, false},
    };
    // A request of 0 takes the default 256 silently, while -5 becomes 1 with a warning. Emptying
    // the log first lets each case see just its own message.
    for (auto &c : cases) {
        (void)host_log_take();
        EXPECT_EQ(wq_clamp_max_active(c.requested, c.flags, "q", c.cpus), c.expect) << c.requested;
        std::string log = host_log_take();
        EXPECT_EQ(log.find("out of range") != std::string::npos, c.warns) << c.requested << ": " << log;
    }
    (void)host_log_take();
    (void)wq_clamp_max_active(600, 0, "bound_q", 4);
    EXPECT_NE(host_log_take().find(
                  "workqueue: max_active 600 requested for bound_q is out of range, clamping between 1 and 512\n"),
              std::string::npos);
    // An unbound queue may have four per CPU but gets at least 512: 200 CPUs give 800, 2 CPUs
    // would give 8.
    EXPECT_EQ(wq_unbound_max_active_for(200), 800);
    EXPECT_EQ(wq_unbound_max_active_for(2), 512);
}

TEST(WorkqueueLimits, CreationFlags)
{
    EXPECT_EQ(wq_creation_flags(WQ_UNBOUND, 1, false), WQ_UNBOUND | WQ_ORDERED);
    EXPECT_EQ(wq_creation_flags(WQ_UNBOUND, 2, false), (unsigned)WQ_UNBOUND);
    // unbound only through the parameter: not made ordered
    EXPECT_EQ(wq_creation_flags(WQ_POWER_EFFICIENT, 1, true), WQ_POWER_EFFICIENT | WQ_UNBOUND);
    EXPECT_EQ(wq_creation_flags(WQ_POWER_EFFICIENT, 1, false), (unsigned)WQ_POWER_EFFICIENT);
    // the documented flag words of the creation forms
    EXPECT_EQ(WQ_UNBOUND | WQ_ORDERED | WQ_ORDERED_EXPLICIT, 0xa0002U);
    EXPECT_EQ(WQ_LEGACY | WQ_MEM_RECLAIM, 0x40008U);
    EXPECT_EQ(WQ_LEGACY | WQ_FREEZABLE | WQ_UNBOUND | WQ_MEM_RECLAIM, 0x4000eU);
    EXPECT_EQ(WQ_UNBOUND | WQ_ORDERED | WQ_ORDERED_EXPLICIT | WQ_LEGACY | WQ_MEM_RECLAIM, 0xe000aU);
}

TEST(WorkqueueAttrs, PoolIdentityIgnoresNumaSwitch)
{
    workqueue_attrs a{}, b{};
    a.nice = b.nice = -20;
    cpumask_set_cpu(1, &a.cpumask);
    cpumask_set_cpu(1, &b.cpumask);
    // no_numa must stay out of both the comparison and the hash. If just the hash used it, equal
    // attributes could land in different buckets and a lookup would miss the matching pool.
    b.no_numa = true;
    EXPECT_TRUE(wqattrs_equal(&a, &b));
    EXPECT_EQ(wqattrs_hash(&a), wqattrs_hash(&b));

    workqueue_attrs c = a;
    c.nice = 0;
    EXPECT_FALSE(wqattrs_equal(&a, &c));
    EXPECT_NE(wqattrs_hash(&a), wqattrs_hash(&c));
    workqueue_attrs d = a;
    // CPU 200 lies beyond the first 64-bit word of the mask, so comparing or hashing that word
    // alone would fail here.
    cpumask_set_cpu(200, &d.cpumask);
    EXPECT_FALSE(wqattrs_equal(&a, &d));
    EXPECT_NE(wqattrs_hash(&a), wqattrs_hash(&d));

    // buckets are the top 6 bits of the golden-ratio product
    EXPECT_EQ(wqattrs_bucket(0), 0U);
    // 0x61C88647 >> 26 is 24; six bits give buckets 0 to 63.
    EXPECT_EQ(wqattrs_bucket(1), 0x61C88647U >> 26);
    for (u32 h : {0u, 1u, 0xdeadbeefu, 0xffffffffu})
        EXPECT_LT(wqattrs_bucket(h), 64U);
}

TEST(WorkqueueWorkers, Names)
{
    char buf[WORKER_ID_LEN];
    // Pool id 7 is left out for a CPU-bound worker, and the negative nice value adds the H. CPU -1
    // below gives u and the pool id instead.
    wq_format_worker_id(buf, sizeof(buf), 3, 7, 1, -20);
    EXPECT_EQ(std::string("kworker/") + buf, "kworker/3:1H");
    wq_format_worker_id(buf, sizeof(buf), 0, 0, 2, 0);
    EXPECT_STREQ(buf, "0:2");
    wq_format_worker_id(buf, sizeof(buf), -1, 17, 0, 0);
    EXPECT_EQ(std::string("kworker/") + buf, "kworker/u17:0");
}

TEST(WorkqueueWorkers, IdleReapingRule)
{
    EXPECT_FALSE(wq_too_many_workers(2, 2, false)) << "two idle are never too many";
    EXPECT_FALSE(wq_too_many_workers(2, 100, true)) << "manager counts as idle, 3 idle vs 97 busy";
    // This case and the next bracket the limit: with one idle worker beyond the two allowed, 4
    // busy workers still make it too many and 5 do not.
    EXPECT_TRUE(wq_too_many_workers(3, 7, false)) << "3 idle, 4 busy";
    EXPECT_FALSE(wq_too_many_workers(3, 8, false)) << "3 idle, 5 busy";
    EXPECT_TRUE(wq_too_many_workers(2, 6, true)) << "2 idle + manager, 4 busy";
}

TEST(WorkqueueFlush, DrainWarningTries)
{
    std::vector<unsigned> warned;
    // Running on to 1500 shows that the warnings stop after try 1000.
    for (unsigned t = 1; t <= 1500; t++)
        if (wq_drain_should_warn(t))
            warned.push_back(t);
    std::vector<unsigned> expect = {10, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000};
    EXPECT_EQ(warned, expect);
}

TEST(WorkqueueSysfs, Texts)
{
    char *page = (char *)aligned_alloc(4096, 4096);
    EXPECT_EQ(wq_sysfs_show_int(page, 1), 2);
    EXPECT_STREQ(page, "1\n");
    cpumask m{};
    for (int c : {0, 1, 3})
        cpumask_set_cpu(c, &m);
    wq_sysfs_show_cpumask(page, &m);
    EXPECT_EQ(std::string(page).back(), '\n');
    // CPUs 0, 1 and 3 are 1 + 2 + 8 = 0xb, the last hex digit.
    EXPECT_NE(std::string(page).find("b\n"), std::string::npos) << page;
    int ids[] = {4, 9};
    EXPECT_EQ(wq_sysfs_show_pool_ids(page, ids, 2), 8);
    EXPECT_STREQ(page, "0:4 1:9\n");
    free(page);
}

TEST(WorkqueueSysfs, Parsing)
{
    // 99 is outside the nice range, so a rejected parse that still wrote its result would show.
    int v = 99;
    EXPECT_EQ(wq_sysfs_parse_nice("20", &v), -EINVAL);
    EXPECT_EQ(wq_sysfs_parse_nice("-21", &v), -EINVAL);
    EXPECT_EQ(wq_sysfs_parse_nice("x", &v), -EINVAL);
    EXPECT_EQ(v, 99);
    EXPECT_EQ(wq_sysfs_parse_nice("-20\n", &v), 0);
    EXPECT_EQ(v, -20);
    EXPECT_EQ(wq_sysfs_parse_nice("19", &v), 0);
    EXPECT_EQ(v, 19);
    EXPECT_EQ(wq_sysfs_parse_max_active("0", &v), -EINVAL);
    EXPECT_EQ(wq_sysfs_parse_max_active("-1", &v), -EINVAL);
    EXPECT_EQ(wq_sysfs_parse_max_active("3\n", &v), 0);
    EXPECT_EQ(v, 3);
    bool no_numa = false;
    EXPECT_EQ(wq_sysfs_parse_numa("0", &no_numa), 0);
    // The text has the opposite sense of the field: 0 turns no_numa on, and a nonzero number such
    // as 2 turns it off.
    EXPECT_TRUE(no_numa);
    EXPECT_EQ(wq_sysfs_parse_numa("2", &no_numa), 0);
    EXPECT_FALSE(no_numa);
    EXPECT_EQ(wq_sysfs_parse_numa("yes", &no_numa), -EINVAL);
    cpumask m;
    // The text is hexadecimal, so 5 is binary 101 and means CPUs 0 and 2. m starts uninitialised,
    // so the clear bit for CPU 1 has to come from the parser.
    EXPECT_EQ(wq_sysfs_parse_cpumask("5\n", 2, &m), 0);
    EXPECT_TRUE(cpumask_test_cpu(0, &m));
    EXPECT_FALSE(cpumask_test_cpu(1, &m));
    EXPECT_TRUE(cpumask_test_cpu(2, &m));
    EXPECT_NE(wq_sysfs_parse_cpumask("zz", 2, &m), 0);
}

} // namespace
