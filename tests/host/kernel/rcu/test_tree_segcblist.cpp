// Host tests of the segmented callback list: grace-period stamping,
// advancing, entraining, extraction and merging.
#include <ovrel/rcu_segcblist.h>
#include <ovrel/rcutree.h>
#include <host/support.h>
#include <vector>

namespace {

// The records sit in one array, so pointer subtraction turns any list member back into its index
// and expected contents can be written as small integers. The lists link through the records
// themselves, so this object has to outlive their use.
struct cbs {
    rcu_head h[16]{};
    static void fn(rcu_head *) {}
    rcu_head *operator[](int i) { h[i].func = fn; return &h[i]; }
    int index(rcu_head *p) { return (int)(p - h); }
};

// Indices of the records in segment `seg`.
std::vector<int> seg_of(rcu_segcblist *l, cbs &c, int seg)
{
    std::vector<int> out;
    // A segment starts where the one before it ends, so the previous tail is the address of the
    // pointer to its first record. The done segment has no predecessor and starts at the head.
    rcu_head **from = seg == RCU_DONE_TAIL ? &l->head : l->tails[seg - 1];
    // Equal start and end pointers mean an empty segment. Without this test the walk would pick up
    // records of later segments.
    if (from == l->tails[seg])
        return out;
    for (rcu_head *p = *from; p; p = p->next) {
        out.push_back(c.index(p));
        // The tail points at the next field of the segment's last record. The chain itself runs on
        // into later segments, so a null next alone would stop too late.
        if (&p->next == l->tails[seg])
            break;
    }
    return out;
}

} // namespace

TEST(RcuSegcblist, EnqueueAccelerateAdvance)
{
    cbs c;
    rcu_segcblist l;
    rcu_segcblist_init(&l);
    EXPECT_TRUE(rcu_segcblist_is_enabled(&l));
    EXPECT_FALSE(rcu_segcblist_accelerate(&l, 8)); // empty
    rcu_segcblist_enqueue(&l, c[0]);
    rcu_segcblist_enqueue(&l, c[1]);
    EXPECT_TRUE(rcu_segcblist_pend_cbs(&l));
    EXPECT_FALSE(rcu_segcblist_ready_cbs(&l));
    // first batch waits for grace period 8
    EXPECT_TRUE(rcu_segcblist_accelerate(&l, 8));
    // Nothing older is waiting, so the new records go straight to the wait segment instead of
    // stopping in next-ready.
    EXPECT_EQ(seg_of(&l, c, RCU_WAIT_TAIL), (std::vector<int>{0, 1}));
    unsigned long gp = 0;
    EXPECT_TRUE(rcu_segcblist_nextgp(&l, &gp));
    EXPECT_EQ(gp, 8UL);
    // queued while 8 runs: they need 12
    rcu_segcblist_enqueue(&l, c[2]);
    // Wait is already taken by grace period 8, so record 2 stops one segment earlier, in
    // next-ready.
    EXPECT_TRUE(rcu_segcblist_accelerate(&l, 12));
    EXPECT_EQ(seg_of(&l, c, RCU_NEXT_READY_TAIL), (std::vector<int>{2}));
    // a third generation may share 12 (never a later one than needed)
    rcu_segcblist_enqueue(&l, c[3]);
    EXPECT_TRUE(rcu_segcblist_accelerate(&l, 12));
    EXPECT_EQ(seg_of(&l, c, RCU_NEXT_READY_TAIL), (std::vector<int>{2, 3}));
    EXPECT_EQ(l.seglen[RCU_NEXT_READY_TAIL], 2);
    // 8 ends: the wait segment becomes done, next-ready moves down
    rcu_segcblist_advance(&l, 8);
    EXPECT_EQ(seg_of(&l, c, RCU_DONE_TAIL), (std::vector<int>{0, 1}));
    EXPECT_EQ(seg_of(&l, c, RCU_WAIT_TAIL), (std::vector<int>{2, 3}));
    EXPECT_EQ(l.gp_seq[RCU_WAIT_TAIL], 12UL);
    EXPECT_TRUE(rcu_segcblist_segempty(&l, RCU_NEXT_READY_TAIL));
    EXPECT_TRUE(rcu_segcblist_ready_cbs(&l));
    EXPECT_EQ(rcu_segcblist_n_segment_cbs(&l), 4);

    rcu_cblist done;
    rcu_cblist_init(&done);
    rcu_segcblist_extract_done_cbs(&l, &done);
    EXPECT_EQ(done.len, 2);
    EXPECT_EQ(rcu_segcblist_n_cbs(&l), 4); // the list length is the caller's
    // Completes the accounting: 4 less the 2 extracted leaves 2, for records 2 and 3.
    rcu_segcblist_add_len(&l, -done.len);
    EXPECT_EQ(c.index(rcu_cblist_dequeue(&done)), 0);
    EXPECT_EQ(c.index(rcu_cblist_dequeue(&done)), 1);
    EXPECT_EQ(rcu_cblist_dequeue(&done), nullptr);
    // Once emptied, the tail must return to the head, or the next enqueue would write through a
    // record that has already left.
    EXPECT_EQ(done.tail, &done.head);
    rcu_segcblist_advance(&l, 12);
    EXPECT_EQ(seg_of(&l, c, RCU_DONE_TAIL), (std::vector<int>{2, 3}));
    EXPECT_FALSE(rcu_segcblist_pend_cbs(&l));
}

TEST(RcuSegcblist, AdvanceWrapsThroughZero)
{
    cbs c;
    rcu_segcblist l;
    rcu_segcblist_init(&l);
    // The running grace period may have begun before the record was queued, so its end at 0 is not
    // enough and the snapshot asks for the one ending at 4.
    unsigned long s = rcu_seq_snap_of(0UL - 3); // in progress at -4: ends at 4
    EXPECT_EQ(s, 4UL);
    rcu_segcblist_enqueue(&l, c[0]);
    EXPECT_TRUE(rcu_segcblist_accelerate(&l, s));
    // As an unsigned number -4 is far above 4, so a plain comparison would release the record
    // here.
    rcu_segcblist_advance(&l, 0UL - 4); // before: nothing moves
    EXPECT_FALSE(rcu_segcblist_ready_cbs(&l));
    rcu_segcblist_advance(&l, 0);
    EXPECT_FALSE(rcu_segcblist_ready_cbs(&l));
    rcu_segcblist_advance(&l, 4);
    EXPECT_TRUE(rcu_segcblist_ready_cbs(&l));
}

TEST(RcuSegcblist, EntrainRunsAfterEverythingQueued)
{
    cbs c;
    rcu_segcblist l;
    rcu_segcblist_init(&l);
    EXPECT_FALSE(rcu_segcblist_entrain(&l, c[9])); // empty: refused
    EXPECT_EQ(rcu_segcblist_n_cbs(&l), 0);
    rcu_segcblist_enqueue(&l, c[0]);
    EXPECT_TRUE(rcu_segcblist_accelerate(&l, 8));
    // the last non-empty segment is wait: the barrier record joins it
    EXPECT_TRUE(rcu_segcblist_entrain(&l, c[9]));
    EXPECT_EQ(seg_of(&l, c, RCU_WAIT_TAIL), (std::vector<int>{0, 9}));
    EXPECT_EQ(rcu_segcblist_n_cbs(&l), 2);
    rcu_segcblist_enqueue(&l, c[1]);
    EXPECT_TRUE(rcu_segcblist_entrain(&l, c[10]));
    // Record 1 made next the last non-empty segment. Had record 10 joined wait instead, it could
    // have run before record 1.
    EXPECT_EQ(seg_of(&l, c, RCU_NEXT_TAIL), (std::vector<int>{1, 10}));
    EXPECT_EQ(rcu_segcblist_n_segment_cbs(&l), 4);
}

TEST(RcuSegcblist, MergeMovesEverythingAndResetsSource)
{
    cbs c;
    rcu_segcblist dst, src;
    rcu_segcblist_init(&dst);
    rcu_segcblist_init(&src);
    rcu_segcblist_enqueue(&dst, c[0]);
    rcu_segcblist_enqueue(&src, c[1]);
    rcu_segcblist_enqueue(&src, c[2]);
    EXPECT_TRUE(rcu_segcblist_accelerate(&src, 8));
    rcu_segcblist_advance(&src, 8); // 1 and 2 are done in src
    rcu_segcblist_enqueue(&src, c[3]);
    // Done records of the source join the destination's done segment, while those still waiting go
    // behind the destination's own in next.
    rcu_segcblist_merge(&dst, &src);
    EXPECT_EQ(rcu_segcblist_n_cbs(&dst), 4);
    EXPECT_EQ(seg_of(&dst, c, RCU_DONE_TAIL), (std::vector<int>{1, 2}));
    EXPECT_EQ(seg_of(&dst, c, RCU_NEXT_TAIL), (std::vector<int>{0, 3}));
    EXPECT_EQ(rcu_segcblist_n_segment_cbs(&dst), 4);
    EXPECT_TRUE(rcu_segcblist_empty(&src));
    EXPECT_EQ(rcu_segcblist_n_cbs(&src), 0);
    EXPECT_TRUE(rcu_segcblist_is_enabled(&src));
    rcu_segcblist_disable(&src);
    EXPECT_FALSE(rcu_segcblist_is_enabled(&src));
}

TEST(RcuCblist, FlushEnqueueLeavesOnlyTheGivenRecord)
{
    cbs c;
    rcu_cblist a, b;
    rcu_cblist_init(&a);
    rcu_cblist_enqueue(&a, c[0]);
    rcu_cblist_enqueue(&a, c[1]);
    // b needs no initialisation, since the flush overwrites it with a's records before a restarts
    // with the given one.
    rcu_cblist_flush_enqueue(&b, &a, c[2]);
    EXPECT_EQ(b.len, 2);
    EXPECT_EQ(b.tail, &c.h[1].next);
    EXPECT_EQ(a.len, 1);
    EXPECT_EQ(a.head, &c.h[2]);
    rcu_cblist e;
    // With no record given, a ends up empty and its tail must point back at its own head.
    rcu_cblist_flush_enqueue(&e, &a, nullptr);
    EXPECT_EQ(e.len, 1);
    EXPECT_EQ(a.head, nullptr);
    EXPECT_EQ(a.tail, &a.head);
}
