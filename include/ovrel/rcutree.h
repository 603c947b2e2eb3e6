#pragma once
// Tree RCU: grace-period sequence numbers, the node-tree geometry, polled
// cookies, the pointer blocks of batched freeing and the entry points of the
// hierarchical implementation (kernel/rcu/tree*.cpp).
#include <ovrel/compiler.h>
#include <ovrel/types.h>
#include <ovrel/bug.h>
#include <ovrel/atomic.h>

// Wrapping comparisons of sequence numbers, jiffies and cookies.
#define ULONG_CMP_GE(a, b) (ULONG_MAX / 2 >= (unsigned long)(a) - (unsigned long)(b))
#define ULONG_CMP_LT(a, b) (ULONG_MAX / 2 < (unsigned long)(a) - (unsigned long)(b))

// Grace-period sequence numbers: the low two bits are the state (0 idle,
// 1 in progress; the expedited counter also uses 2), the bits above count
// completed grace periods.
#define RCU_SEQ_CTR_SHIFT 2
#define RCU_SEQ_STATE_MASK ((1UL << RCU_SEQ_CTR_SHIFT) - 1)
// The global counter starts close below zero so that wrapping is exercised
// soon after every boot.
#define RCU_GP_SEQ_INIT (0UL - (300UL << RCU_SEQ_CTR_SHIFT))
// A cookie that is always complete (real cookies have the state bits clear).
#define RCU_GET_STATE_COMPLETED 0x1UL

static inline unsigned long rcu_seq_ctr(unsigned long s) { return s >> RCU_SEQ_CTR_SHIFT; }
static inline int rcu_seq_state(unsigned long s) { return (int)(s & RCU_SEQ_STATE_MASK); }
static inline void rcu_seq_set_state(unsigned long *sp, int newstate)
{
    WARN_ON_ONCE(newstate & ~RCU_SEQ_STATE_MASK);
    WRITE_ONCE(*sp, (*sp & ~RCU_SEQ_STATE_MASK) + newstate);
}
static inline void rcu_seq_start(unsigned long *sp)
{
    WRITE_ONCE(*sp, *sp + 1);
    WARN_ON_ONCE(rcu_seq_state(*sp) != 1);
}
// The value *sp takes when the grace period in progress ends.
static inline unsigned long rcu_seq_endval(const unsigned long *sp) { return (*sp | RCU_SEQ_STATE_MASK) + 1; }
static inline void rcu_seq_end(unsigned long *sp)
{
    if (WARN_ON_ONCE(!rcu_seq_state(*sp)))
        return;
    WRITE_ONCE(*sp, rcu_seq_endval(sp));
}
// The first value at which a full grace period that started after this
// snapshot has ended.
static inline unsigned long rcu_seq_snap_of(unsigned long s)
{
    return (s + 2 * RCU_SEQ_STATE_MASK + 1) & ~RCU_SEQ_STATE_MASK;
}
static inline unsigned long rcu_seq_snap(const unsigned long *sp)
{
    smp_mb();
    return rcu_seq_snap_of(__atomic_load_n(sp, __ATOMIC_ACQUIRE));
}
static inline unsigned long rcu_seq_current(const unsigned long *sp) { return READ_ONCE(*sp); }
static inline bool rcu_seq_done(const unsigned long *sp, unsigned long s) { return ULONG_CMP_GE(READ_ONCE(*sp), s); }
// Done, or so far below the cookie that the counter must have wrapped past it.
static inline bool rcu_seq_done_exact_val(unsigned long cur, unsigned long s)
{
    return ULONG_CMP_GE(cur, s) || ULONG_CMP_LT(cur, s - (2 * RCU_SEQ_STATE_MASK + 1));
}
static inline bool rcu_seq_done_exact(const unsigned long *sp, unsigned long s)
{
    return rcu_seq_done_exact_val(READ_ONCE(*sp), s);
}
static inline bool rcu_seq_started(const unsigned long *sp, unsigned long s)
{
    return ULONG_CMP_LT((s - 1) & ~RCU_SEQ_STATE_MASK, READ_ONCE(*sp));
}
static inline bool rcu_seq_completed_gp(unsigned long old, unsigned long new_)
{
    return ULONG_CMP_LT(old, new_ & ~RCU_SEQ_STATE_MASK);
}
static inline bool rcu_seq_new_gp(unsigned long old, unsigned long new_)
{
    return ULONG_CMP_LT((old + RCU_SEQ_STATE_MASK) & ~RCU_SEQ_STATE_MASK, new_);
}
// A CPU counter lagging its node by more than a quarter of the range.
static inline bool rcu_seq_wrapped(unsigned long cpu_seq, unsigned long node_seq)
{
    return ULONG_CMP_LT(cpu_seq + ULONG_MAX / 4, node_seq);
}

// Full polled cookie: satisfied by a normal or by an expedited grace period.
struct rcu_gp_oldstate {
    unsigned long rgos_norm;
    unsigned long rgos_exp;
};
// Whether a full cookie is done given the root's gp_seq and the expedited
// sequence (no barriers: the callers add them).
static inline bool rcu_gp_oldstate_done(const rcu_gp_oldstate *rgosp, unsigned long root_seq, unsigned long exp_seq)
{
    return rgosp->rgos_norm == RCU_GET_STATE_COMPLETED || rcu_seq_done_exact_val(root_seq, rgosp->rgos_norm) ||
           rgosp->rgos_exp == RCU_GET_STATE_COMPLETED || rcu_seq_done_exact_val(exp_seq, rgosp->rgos_exp);
}

// --- node-tree geometry ----------------------------------------------------------
#define RCU_NR_CPUS 256
#define RCU_FANOUT 64
#define RCU_FANOUT_LEAF 16
#define RCU_MAX_LVLS 2
#define RCU_NUM_NODES 17

struct rcu_geometry {
    int fanout_leaf;                 // in effect after the checks
    int num_lvls;                    // 1 or 2
    int num_nodes;
    int levelcnt[RCU_MAX_LVLS];      // nodes per level, root first
    int levelspread[RCU_MAX_LVLS];   // children per node at each level
    bool adjusted;                   // the boot values differed from the defaults
    bool bad_fanout;                 // the leaf fan-out was out of 2..64
    bool too_many_cpus;              // the CPU ids exceed two levels of this fan-out
};
// Computes the tree for `nr_cpu_ids` CPU ids and leaf fan-out `fanout_leaf`;
// `exact` keeps the configured fan-outs instead of balancing the nodes.
void rcu_geometry_compute(rcu_geometry *g, int fanout_leaf, unsigned nr_cpu_ids, bool exact);
// The CPUs covered by node `j` of level `lvl`, its bit number in its parent
// and its parent's index in the level above (-1 at the root).
struct rcu_geometry_node {
    int cpu_lo, cpu_hi, grp_num, parent_index;
};
rcu_geometry_node rcu_geometry_node_at(const rcu_geometry *g, unsigned nr_cpu_ids, int lvl, int j);

// Forcing delays: the default first/next scan delay, and the delay before
// CPUs are asked for quiescent states.
static inline unsigned long rcu_fqs_default_delay(unsigned nr_cpu_ids) { return 1 + nr_cpu_ids / 256; }
static inline unsigned long rcu_jiffies_to_sched_qs_of(unsigned long first, unsigned long next, unsigned nr_cpu_ids)
{
    unsigned long a = first + 2 * next, b = 25 + nr_cpu_ids / 256;
    return a > b ? a : b;
}
static inline unsigned long rcu_clamp_first_fqs(unsigned long j) { return j > 250 ? 250 : j; }
static inline unsigned long rcu_clamp_next_fqs(unsigned long j) { return j > 250 ? 250 : (j < 1 ? 1 : j); }
// Stall timeout parameter (seconds) brought into 3..300.
static inline int rcu_clamp_stall_timeout(int s) { return s < 3 ? 3 : (s > 300 ? 300 : s); }

// Offloading groups: CPUs per group by default (CPU ids over their integer
// square root), and the first CPU beyond the group that `cpu` starts.
static inline int rcu_nocb_default_stride(unsigned nr_cpu_ids)
{
    unsigned r = 0;
    while ((r + 1) * (r + 1) <= nr_cpu_ids)
        r++;
    return (int)(nr_cpu_ids / (r ? r : 1));
}
static inline int rcu_nocb_next_leader(int cpu, int stride) { return (cpu + stride) / stride * stride; }

// --- batched freeing -------------------------------------------------------------
// One page of object pointers waiting for a grace period.
struct kvfree_block {
    unsigned long nr_used;
    kvfree_block *next;
    void *records[];
};
#define KVFREE_BLOCK_SIZE 4096
#define KVFREE_BLOCK_RECORDS ((KVFREE_BLOCK_SIZE - sizeof(kvfree_block)) / sizeof(void *))
static_assert(sizeof(kvfree_block) == 16 && KVFREE_BLOCK_RECORDS == 510);
// Offsets of an rcu_head inside its object are below one page.
#define KVFREE_MAX_OFFSET 4096
static inline bool kvfree_block_full(const kvfree_block *b) { return !b || b->nr_used >= KVFREE_BLOCK_RECORDS; }
// Pushes a fresh block at the front of a filling chain.
static inline void kvfree_chain_push(kvfree_block **chain, kvfree_block *b)
{
    b->nr_used = 0;
    b->next = *chain;
    *chain = b;
}
// Appends to the front block; false when a new block is needed first.
[[nodiscard]] static inline bool kvfree_chain_add(kvfree_block **chain, void *ptr)
{
    kvfree_block *b = *chain;
    if (kvfree_block_full(b))
        return false;
    b->records[b->nr_used++] = ptr;
    return true;
}

// --- entry points of the implementation --------------------------------------------
void rcu_init(void);
void rcu_scheduler_starting(void);
void rcu_report_dead(unsigned int cpu);
bool rcu_cpu_beenfullyonline(int cpu);
unsigned long rcu_get_gp_seq(void);
unsigned long rcu_exp_batches_completed(void);
void rcu_force_quiescent_state(void);
bool rcu_is_idle_cpu(int cpu);
void kfree_rcu_scheduler_running(void);
int rcu_nocb_cpu_offload(int cpu);
int rcu_nocb_cpu_deoffload(int cpu);
void rcu_nocb_flush_deferred_wakeup(void);
// Restricts the calling task to the offloaded CPUs, when there are any.
void rcu_bind_current_to_nocb(void);
void rcu_cpu_stall_reset(void);
bool rcu_gp_might_be_stalled(void);
void show_rcu_gp_kthreads(void);
void rcu_fwd_progress_check(unsigned long j);
void rcu_sysrq_start(void);
void rcu_sysrq_end(void);

// The workqueue of grace-period work ("rcu_gp"), created by rcu_init.
struct workqueue;
extern workqueue *rcu_gp_wq;
unsigned long get_state_synchronize_rcu(void);
bool poll_state_synchronize_rcu(unsigned long oldstate);
