#pragma once
// declared ahead of its implementation
// Callback lists of RCU: a plain singly linked list with a tail pointer, and
// the segmented list whose four segments (done, wait, next-ready, next) are
// stamped with the grace period they wait for. Sleepable and Tasks RCU keep
// their callbacks on segmented lists too.
#include <ovrel/atomic.h>
#include <ovrel/rcupdate.h>

// Plain list: `tail` points at the last record's `next`, or at `head`.
struct rcu_cblist {
    rcu_head *head;
    rcu_head **tail;
    long len;
};
#define RCU_CBLIST_INITIALIZER(n) { .head = nullptr, .tail = &(n).head, .len = 0 }

enum : int {
    RCU_DONE_TAIL = 0,       // ready to invoke
    RCU_WAIT_TAIL = 1,       // waits for gp_seq[RCU_WAIT_TAIL]
    RCU_NEXT_READY_TAIL = 2, // waits for gp_seq[RCU_NEXT_READY_TAIL]
    RCU_NEXT_TAIL = 3,       // new callbacks, no grace period assigned yet
    RCU_CBLIST_NSEGS = 4,
};

enum : u8 {
    SEGCBLIST_ENABLED = 0x01,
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
rcu_head *rcu_cblist_dequeue(rcu_cblist *rclp);

static inline long rcu_segcblist_n_cbs(const rcu_segcblist *l) { return atomic_long_read(&l->len); }
static inline bool rcu_segcblist_empty(const rcu_segcblist *l) { return !READ_ONCE(l->head); }
static inline bool rcu_segcblist_is_enabled(const rcu_segcblist *l) { return l->flags & SEGCBLIST_ENABLED; }

void rcu_segcblist_init(rcu_segcblist *l);
void rcu_segcblist_add_len(rcu_segcblist *l, long v);
bool rcu_segcblist_ready_cbs(const rcu_segcblist *l);
bool rcu_segcblist_pend_cbs(const rcu_segcblist *l);
void rcu_segcblist_enqueue(rcu_segcblist *l, rcu_head *rhp);
// Appends `rhp` after the last callback of the list; refused when empty.
[[nodiscard]] bool rcu_segcblist_entrain(rcu_segcblist *l, rcu_head *rhp);
void rcu_segcblist_extract_done_cbs(rcu_segcblist *l, rcu_cblist *rclp);
void rcu_segcblist_advance(rcu_segcblist *l, unsigned long seq);
[[nodiscard]] bool rcu_segcblist_accelerate(rcu_segcblist *l, unsigned long seq);
