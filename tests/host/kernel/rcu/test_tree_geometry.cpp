// Host tests of the rcu_node tree shape, the forcing delays, the sequence
// numbers and cookies, and the pointer blocks of batched freeing.
#include <ovrel/rcutree.h>
#include <host/support.h>
#include <vector>

// Shapes are checked for a leaf fan-out and CPU count, with the exact flag off. Accepted fan-outs
// shrink the tree to the CPUs: 64 over 256 CPUs needs 256 / 64 = 4 leaves plus a root, so 5 nodes.
TEST(RcuGeometry, TableOfShapes)
{
    struct {
        int fanout;
        unsigned cpus;
        int lvls, nodes, leaves, leaf_spread;
        bool adjusted, bad;
    } cases[] = {
        {16, 256, 2, 17, 16, 16, false, false}, // the compiled-in tree
        {16, 4, 1, 1, 1, 4, true, false},       // small machine: the root is the leaf
        {16, 16, 1, 1, 1, 16, true, false},
        {16, 17, 2, 3, 2, 9, true, false},      // balanced: 9 + 8
        {1, 256, 2, 17, 16, 16, true, true},    // fan-out out of range
        {65, 256, 2, 17, 16, 16, true, true},
        {2, 256, 2, 17, 16, 16, true, true},    // 2 x 64 < 256
        {64, 256, 2, 5, 4, 64, true, false},
    };
    for (auto &t : cases) {
        rcu_geometry g;
        rcu_geometry_compute(&g, t.fanout, t.cpus, false);
        SCOPED_TRACE(testing::Message() << t.fanout << "/" << t.cpus);
        EXPECT_EQ(g.num_lvls, t.lvls);
        EXPECT_EQ(g.num_nodes, t.nodes);
        EXPECT_EQ(g.levelcnt[g.num_lvls - 1], t.leaves);
        EXPECT_EQ(g.levelspread[g.num_lvls - 1], t.leaf_spread);
        EXPECT_EQ(g.adjusted, t.adjusted);
        EXPECT_EQ(g.bad_fanout || g.too_many_cpus, t.bad);
        // A rejected fan-out must not leave a half-adjusted tree: those rows expect the
        // compiled-in 17-node shape, with the leaf fan-out back at 16.
        if (t.bad)
            EXPECT_EQ(g.fanout_leaf, 16);
    }
}

TEST(RcuGeometry, NodesCoverEveryCpuOnce)
{
    for (unsigned cpus : {1u, 4u, 17u, 100u, 256u}) {
        rcu_geometry g;
        rcu_geometry_compute(&g, 16, cpus, false);
        // `covered` is the next CPU no leaf has claimed yet. Requiring each leaf to begin there
        // rules out both gaps and overlaps: 17 CPUs give 0-8, then 9-16.
        int leaf = g.num_lvls - 1, covered = 0;
        for (int j = 0; j < g.levelcnt[leaf]; j++) {
            auto n = rcu_geometry_node_at(&g, cpus, leaf, j);
            EXPECT_EQ(n.cpu_lo, covered);
            covered = n.cpu_hi + 1;
            // In a one-level tree the leaf is itself the root and has no parent to compare with.
            if (leaf) {
                auto p = rcu_geometry_node_at(&g, cpus, 0, n.parent_index);
                EXPECT_LE(p.cpu_lo, n.cpu_lo);
                EXPECT_GE(p.cpu_hi, n.cpu_hi);
                EXPECT_LT(n.grp_num, 64);
            }
        }
        EXPECT_EQ(covered, (int)cpus);
        auto root = rcu_geometry_node_at(&g, cpus, 0, 0);
        EXPECT_EQ(root.cpu_lo, 0);
        EXPECT_EQ(root.cpu_hi, (int)cpus - 1);
        EXPECT_EQ(root.parent_index, -1);
    }
}

// With the exact flag set, leaves are filled to 16 rather than balanced, so the second one begins
// at CPU 16, where the balanced tree for 17 CPUs would begin it at 9.
TEST(RcuGeometry, ExactKeepsConfiguredFanout)
{
    rcu_geometry g;
    rcu_geometry_compute(&g, 16, 17, true);
    EXPECT_EQ(g.levelspread[1], 16);
    EXPECT_EQ(g.levelspread[0], 64);
    EXPECT_EQ(rcu_geometry_node_at(&g, 17, 1, 1).cpu_lo, 16);
    EXPECT_EQ(rcu_geometry_node_at(&g, 17, 1, 1).grp_num, 1);
}

TEST(RcuGeometry, ForcingDelays)
{
    EXPECT_EQ(rcu_fqs_default_delay(4), 1UL);
    EXPECT_EQ(rcu_fqs_default_delay(256), 2UL);
    EXPECT_EQ(rcu_jiffies_to_sched_qs_of(1, 1, 4), 25UL);
    // 10 + 2 * 20 gives 50; the small delays in the previous case would give only 3 and are raised
    // to 25.
    EXPECT_EQ(rcu_jiffies_to_sched_qs_of(10, 20, 4), 50UL);
    EXPECT_EQ(rcu_clamp_next_fqs(0), 1UL);
    EXPECT_EQ(rcu_clamp_next_fqs(1000), 250UL);
    // The first delay may be zero, unlike the later ones, which are kept at 1 or more; both are
    // capped at 250.
    EXPECT_EQ(rcu_clamp_first_fqs(0), 0UL);
    EXPECT_EQ(rcu_clamp_first_fqs(1000), 250UL);
    EXPECT_EQ(rcu_clamp_stall_timeout(1), 3);
    EXPECT_EQ(rcu_clamp_stall_timeout(1000), 300);
    EXPECT_EQ(rcu_clamp_stall_timeout(21), 21);
}

TEST(RcuSeq, StartEndSnapshotAcrossZero)
{
    // The low two bits hold the state and a full grace period adds 4, so -1200 reaches zero after
    // 300 rounds and ends at 400.
    unsigned long s = RCU_GP_SEQ_INIT;
    EXPECT_EQ((long)s, -1200L);
    // run 400 grace periods: the counter wraps through zero on the way
    for (int i = 0; i < 400; i++) {
        unsigned long snap = rcu_seq_snap(&s); // idle: the next one is enough
        EXPECT_EQ(snap, s + 4);
        rcu_seq_start(&s);
        EXPECT_EQ(rcu_seq_state(s), 1);
        unsigned long late = rcu_seq_snap(&s); // in progress: needs the one after
        // `s - 1` strips the running state. A period already under way may have begun before the
        // snapshot, so from 1 the cookie is 8, not 4.
        EXPECT_EQ(late, s - 1 + 8);
        EXPECT_FALSE(rcu_seq_done(&s, snap));
        EXPECT_TRUE(rcu_seq_started(&s, snap));
        unsigned long old = s;
        rcu_seq_end(&s);
        EXPECT_EQ(rcu_seq_state(s), 0);
        EXPECT_TRUE(rcu_seq_done(&s, snap));
        EXPECT_FALSE(rcu_seq_done(&s, late));
        EXPECT_TRUE(rcu_seq_completed_gp(old - 1, s));
        EXPECT_TRUE(rcu_seq_new_gp(old - 1, old));
        // Ending a period moves the counter, say from 1 to 4, but starts nothing new.
        EXPECT_FALSE(rcu_seq_new_gp(old, s));
    }
    EXPECT_GT(s, 0UL);
    EXPECT_LT(s, 1000UL);
}

TEST(RcuSeq, EndingAnIdleCounterChangesNothing)
{
    // The state bits of 8 are zero, so no period is running. Advancing to 12 would report one that
    // never ran as complete.
    unsigned long s = 8;
    rcu_seq_end(&s); // warns
    EXPECT_EQ(s, 8UL);
}

TEST(RcuSeq, ExactDoneTreatsWrappedCookiesAsDone)
{
    unsigned long cookie = 100;
    EXPECT_FALSE(rcu_seq_done_exact_val(96, cookie));
    // 93 is a running counter whose snapshot is exactly 100, the furthest ahead a fresh cookie can
    // be. From 92 the snapshot would be 96, so a cookie of 100 must be stale.
    EXPECT_FALSE(rcu_seq_done_exact_val(93, cookie));
    EXPECT_TRUE(rcu_seq_done_exact_val(92, cookie)); // more than 7 below
    EXPECT_TRUE(rcu_seq_done_exact_val(100, cookie));
    EXPECT_TRUE(rcu_seq_done_exact_val(100 + ULONG_MAX / 2, cookie));
    // The limit is strict: a gap of exactly a quarter of the range does not count as wrapped.
    EXPECT_TRUE(rcu_seq_wrapped(0, ULONG_MAX / 4 + 1));
    EXPECT_FALSE(rcu_seq_wrapped(0, ULONG_MAX / 4));
}

TEST(RcuSeq, FullCookies)
{
    rcu_gp_oldstate done{RCU_GET_STATE_COMPLETED, RCU_GET_STATE_COMPLETED};
    // The completed marker is done whatever the counters say, even at zero.
    EXPECT_TRUE(rcu_gp_oldstate_done(&done, 0, 0));
    // The first field follows the normal counter, the second the expedited one. 9 is mid-period,
    // hence 16; 4 is idle, hence 8.
    rcu_gp_oldstate c{rcu_seq_snap_of(9), rcu_seq_snap_of(4)}; // 16 and 8
    EXPECT_FALSE(rcu_gp_oldstate_done(&c, 9, 4));
    EXPECT_TRUE(rcu_gp_oldstate_done(&c, 9, 8));  // expedited alone suffices
    EXPECT_TRUE(rcu_gp_oldstate_done(&c, 16, 4)); // normal alone suffices
}

TEST(KvfreeBlock, ChainStartsANewBlockAfter510)
{
    alignas(8) static unsigned char pages[2][KVFREE_BLOCK_SIZE];
    kvfree_block *chain = nullptr;
    int blocks = 0;
    for (int i = 0; i < 511; i++) {
        // Adding fails on an empty chain as well as on a full block, so the caller supplies a
        // block and retries. That happens at i = 0 and i = 510. Values start at 1 to avoid a null
        // pointer.
        if (!kvfree_chain_add(&chain, (void *)(uintptr_t)(i + 1))) {
            kvfree_chain_push(&chain, reinterpret_cast<kvfree_block *>(pages[blocks++]));
            ASSERT_TRUE(kvfree_chain_add(&chain, (void *)(uintptr_t)(i + 1)));
        }
    }
    EXPECT_EQ(blocks, 2);
    // New blocks go to the head, so the 511th pointer sits alone there and the full block follows.
    EXPECT_EQ(chain->nr_used, 1UL);
    EXPECT_EQ(chain->records[0], (void *)511);
    EXPECT_EQ(chain->next->nr_used, 510UL);
    EXPECT_EQ(chain->next->records[509], (void *)510);
    EXPECT_EQ(chain->next->next, nullptr);
}

// Leaders of the offloading groups for a CPU count and stride.
static std::vector<int> nocb_leaders(int cpus, int stride)
{
    std::vector<int> leaders;
    // `next` starts at 0 so that CPU 0 leads the first group.
    for (int cpu = 0, next = 0; cpu < cpus; cpu++) {
        if (cpu >= next) {
            leaders.push_back(cpu);
            next = rcu_nocb_next_leader(cpu, stride);
        }
    }
    return leaders;
}

TEST(RcuNocbGroups, StrideAndLeaders)
{
    EXPECT_EQ(rcu_nocb_default_stride(4), 2);
    EXPECT_EQ(rcu_nocb_default_stride(256), 16);
    EXPECT_EQ(rcu_nocb_default_stride(1), 1);
    // The divisor is the integer square root of the CPU count, rounded down.
    EXPECT_EQ(rcu_nocb_default_stride(10), 3); // 10 / 3
    EXPECT_EQ(nocb_leaders(4, 2), (std::vector<int>{0, 2}));
    EXPECT_EQ(nocb_leaders(256, 16).size(), 16u);
    // The last group may be short: CPU 9 leads only itself.
    EXPECT_EQ(nocb_leaders(10, 3), (std::vector<int>{0, 3, 6, 9}));
}
