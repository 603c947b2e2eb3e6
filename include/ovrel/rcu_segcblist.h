#pragma once
// Callback lists of RCU: a plain singly linked list with a tail pointer, and
// the segmented list whose four segments (done, wait, next-ready, next) are
// stamped with the grace period they wait for, so that one grace period
// retires a whole segment and a callback is never given a later grace period
// than it needs. The per-CPU lists of tree RCU, sleepable RCU and Tasks RCU
// are all segmented lists.
#include <ovrel/atomic.h>
#include <ovrel/rcupdate.h>

// Plain list: `tail` points at the last record's `next`, or at `head`.
struct rcu_cblist {
    rcu_head *head;
    rcu_head **tail;
    long len;
};
#define RCU_CBLIST_INITIALIZER(n) { .head = nullptr, .tail = &(n).head, .len = 0 }

// Segment numbers of a segmented list.
enum : int {
    RCU_DONE_TAIL = 0,      // ready to invoke
    RCU_WAIT_TAIL = 1,      // waits for gp_seq[RCU_WAIT_TAIL]
    RCU_NEXT_READY_TAIL = 2, // waits for gp_seq[RCU_NEXT_READY_TAIL]
    RCU_NEXT_TAIL = 3,      // new callbacks, no grace period assigned yet
    RCU_CBLIST_NSEGS = 4,
};

// Flags of a segmented list.
enum : u8 {
    SEGCBLIST_ENABLED = 0x01,
    SEGCBLIST_RCU_CORE = 0x02,   // the RCU core handles it
    SEGCBLIST_LOCKING = 0x04,    // accessed under the offloading lock
    SEGCBLIST_KTHREAD_CB = 0x08, // the callback thread handles it
    SEGCBLIST_KTHREAD_GP = 0x10, // the grace-period thread handles it
    SEGCBLIST_OFFLOADED = 0x20,
};

struct rcu_segcblist {
    rcu_head *head;
    rcu_head **tails[RCU_CBLIST_NSEGS];
    unsigned long gp_seq[RCU_CBLIST_NSEGS];
    atomic_long_t len;
    long seglen[RCU_CBLIST_NSEGS];
    u8 flags;
};

void rcu_cblist_init(rcu_cblist *rclp);
void rcu_cblist_enqueue(rcu_cblist *rclp, rcu_head *rhp);
rcu_head *rcu_cblist_dequeue(rcu_cblist *rclp);
// Moves all of `srclp` into the empty `drclp`; `srclp` then holds only
// `rhp` (or nothing when `rhp` is null).
void rcu_cblist_flush_enqueue(rcu_cblist *drclp, rcu_cblist *srclp, rcu_head *rhp);

static inline long rcu_segcblist_n_cbs(const rcu_segcblist *l) { return atomic_long_read(&l->len); }
static inline bool rcu_segcblist_empty(const rcu_segcblist *l) { return !READ_ONCE(l->head); }
static inline bool rcu_segcblist_is_enabled(const rcu_segcblist *l) { return l->flags & SEGCBLIST_ENABLED; }
static inline bool rcu_segcblist_is_offloaded(const rcu_segcblist *l) { return l->flags & SEGCBLIST_LOCKING; }
static inline bool rcu_segcblist_test_flags(const rcu_segcblist *l, u8 f) { return l->flags & f; }
static inline void rcu_segcblist_set_flags(rcu_segcblist *l, u8 f) { l->flags |= f; }
static inline void rcu_segcblist_clear_flags(rcu_segcblist *l, u8 f) { l->flags &= (u8)~f; }
// Nothing lies after segment `seg`.
static inline bool rcu_segcblist_restempty(const rcu_segcblist *l, int seg)
{
    return !READ_ONCE(*READ_ONCE(l->tails[seg]));
}
static inline bool rcu_segcblist_segempty(const rcu_segcblist *l, int seg)
{
    if (seg == RCU_DONE_TAIL)
        return &l->head == l->tails[RCU_DONE_TAIL];
    return l->tails[seg - 1] == l->tails[seg];
}

void rcu_segcblist_init(rcu_segcblist *l);
void rcu_segcblist_disable(rcu_segcblist *l);
void rcu_segcblist_offload(rcu_segcblist *l, bool offload);
void rcu_segcblist_inc_len(rcu_segcblist *l);
void rcu_segcblist_add_len(rcu_segcblist *l, long v);
long rcu_segcblist_n_segment_cbs(const rcu_segcblist *l);
bool rcu_segcblist_ready_cbs(const rcu_segcblist *l);
bool rcu_segcblist_pend_cbs(const rcu_segcblist *l);
rcu_head *rcu_segcblist_first_cb(const rcu_segcblist *l);
rcu_head *rcu_segcblist_first_pend_cb(const rcu_segcblist *l);
// True, with the wait segment's grace period in *lp, when callbacks are pending.
bool rcu_segcblist_nextgp(const rcu_segcblist *l, unsigned long *lp);
void rcu_segcblist_enqueue(rcu_segcblist *l, rcu_head *rhp);
// Appends `rhp` after the last callback of the list; refused when empty.
[[nodiscard]] bool rcu_segcblist_entrain(rcu_segcblist *l, rcu_head *rhp);
void rcu_segcblist_extract_done_cbs(rcu_segcblist *l, rcu_cblist *rclp);
void rcu_segcblist_extract_pend_cbs(rcu_segcblist *l, rcu_cblist *rclp);
void rcu_segcblist_insert_count(rcu_segcblist *l, rcu_cblist *rclp);
void rcu_segcblist_insert_done_cbs(rcu_segcblist *l, rcu_cblist *rclp);
void rcu_segcblist_insert_pend_cbs(rcu_segcblist *l, rcu_cblist *rclp);
void rcu_segcblist_advance(rcu_segcblist *l, unsigned long seq);
[[nodiscard]] bool rcu_segcblist_accelerate(rcu_segcblist *l, unsigned long seq);
void rcu_segcblist_merge(rcu_segcblist *dst, rcu_segcblist *src);
