// Host tests of what decides a sleepable-RCU grace period: the reader
// counters' sums per slot (including a reader that migrates between its
// lock and unlock), the delay policy, and the sequence numbers with their
// wrap-safe comparisons.
#include <ovrel/srcu.h>
#include <host/support.h>
#include <vector>

namespace {

// A few per-CPU records, counters only.
struct fake_cpus {
    std::vector<srcu_data> recs;
    std::vector<const srcu_data *> ptrs;
    explicit fake_cpus(int n) : recs(n)
    {
        for (auto &r : recs) {
            for (int i = 0; i < 2; i++) {
                atomic_long_set(&r.srcu_lock_count[i], 0);
                atomic_long_set(&r.srcu_unlock_count[i], 0);
            }
            ptrs.push_back(&r);
        }
    }
    void lock(int cpu, int idx) { atomic_long_inc(&recs[cpu].srcu_lock_count[idx]); }
    void unlock(int cpu, int idx) { atomic_long_inc(&recs[cpu].srcu_unlock_count[idx]); }
    bool drained(int idx)
    {
        unsigned long unlocks = srcu_sum_counts(ptrs.data(), (int)ptrs.size(), idx, true);
        return srcu_sum_counts(ptrs.data(), (int)ptrs.size(), idx, false) == unlocks;
    }
};

TEST(SrcuReaders, SlotDrainsOnlyWhenEveryReaderLeft)
{
    fake_cpus c(4);
    EXPECT_TRUE(c.drained(0));
    c.lock(1, 0);
    c.lock(2, 0);
    c.lock(3, 1);
    EXPECT_FALSE(c.drained(0));
    EXPECT_FALSE(c.drained(1));
    c.unlock(1, 0);
    EXPECT_FALSE(c.drained(0));
    // a reader that locked on CPU 2 and unlocks after migrating to CPU 0
    c.unlock(0, 0);
    EXPECT_TRUE(c.drained(0));
    EXPECT_FALSE(c.drained(1)); // the other slot is independent
    c.unlock(3, 1);
    EXPECT_TRUE(c.drained(1));
}

TEST(SrcuReaders, CountersMayWrapPerCpu)
{
    fake_cpus c(2);
    // per-CPU counts are differences only in sum: one CPU's unlocks can
    // exceed its locks, and the sums wrap like the counters do
    atomic_long_set(&c.recs[0].srcu_lock_count[0], -1);
    atomic_long_set(&c.recs[0].srcu_unlock_count[0], -1);
    c.lock(0, 0); // wraps to 0
    EXPECT_FALSE(c.drained(0));
    c.unlock(1, 0);
    EXPECT_TRUE(c.drained(0));
}

TEST(SrcuDelay, Table)
{
    struct row {
        unsigned long gp_seq, needed_exp, now, gp_start, nodelay_in, max_phase;
        unsigned long want, nodelay_out;
    } rows[] = {
        {0, 0, 100, 0, 0, 1000, 1, 0},          // idle, nothing expedited: 1 jiffy
        {0, 4, 100, 0, 0, 1000, 0, 0},          // idle, expedited wanted: no delay
        {1, 0, 100, 100, 0, 1000, 1, 0},        // running, just started
        {1, 0, 105, 100, 0, 1000, 5, 0},        // running 5 jiffies: 1 + (105-1-100)
        {1, 0, 1000, 100, 0, 1000, 10, 0},      // capped at 10
        {1, 8, 100, 100, 3, 1000, 0, 4},        // expedited and young: no delay, counted
        {1, 8, 100, 100, 1000, 1000, 1, 1001},  // too many no-delay passes: 1
        {1, 8, 103, 100, 0, 1000, 2, 0},        // expedited but 3 jiffies old
        // jiffies wrap: the start just before the wrap, now just after it
        {1, 0, 3, (unsigned long)-2, 0, 1000, 5, 0},
    };
    for (auto &r : rows) {
        unsigned long nd = r.nodelay_in;
        EXPECT_EQ(srcu_delay_of(r.gp_seq, r.needed_exp, r.now, r.gp_start, &nd, r.max_phase), r.want)
            << "gp_seq " << r.gp_seq << " now " << r.now;
        EXPECT_EQ(nd, r.nodelay_out);
    }
}

TEST(SrcuSeq, SnapshotNeedsAFullGracePeriod)
{
    unsigned long seq = 0;
    unsigned long s = rcu_seq_snap(&seq);
    EXPECT_EQ(s, 4UL); // idle: the next grace period does
    rcu_seq_start(&seq); // scan 1
    EXPECT_EQ(rcu_seq_snap(&seq), 8UL); // running: the one after it
    rcu_seq_set_state(&seq, SRCU_STATE_SCAN2);
    EXPECT_EQ(rcu_seq_state(seq), SRCU_STATE_SCAN2);
    EXPECT_EQ(rcu_seq_snap(&seq), 8UL);
    EXPECT_FALSE(rcu_seq_done(&seq, s));
    rcu_seq_end(&seq);
    EXPECT_EQ(seq, 4UL);
    EXPECT_TRUE(rcu_seq_done(&seq, s));
    EXPECT_FALSE(rcu_seq_done(&seq, 8));
}

TEST(SrcuSeq, DoneAcrossTheWrap)
{
    unsigned long seq = ULONG_MAX - 3; // counter at its top, idle
    ASSERT_EQ(rcu_seq_state(seq), 0);
    unsigned long s = rcu_seq_snap(&seq);
    EXPECT_EQ(s, 0UL); // the wrap
    EXPECT_FALSE(rcu_seq_done(&seq, s));
    rcu_seq_start(&seq);
    rcu_seq_end(&seq);
    EXPECT_EQ(seq, 0UL);
    EXPECT_TRUE(rcu_seq_done(&seq, s));
    // a cookie taken long ago is still done after the wrap
    EXPECT_TRUE(rcu_seq_done(&seq, ULONG_MAX - 3));
    // the node index of a request cycles through four slots
    EXPECT_EQ(rcu_seq_ctr(s) % 4, 0UL);
    EXPECT_EQ(rcu_seq_ctr(ULONG_MAX - 3) % 4, 3UL);
}

} // namespace
