#pragma once
// declared ahead of its implementation
// Tree RCU: grace-period sequence numbers (shared with sleepable and Tasks
// RCU) and the polled-cookie entry points.
#include <ovrel/compiler.h>
#include <ovrel/types.h>
#include <ovrel/bug.h>
#include <ovrel/atomic.h>

// Wrapping comparisons of sequence numbers, jiffies and cookies.
#define ULONG_CMP_GE(a, b) (ULONG_MAX / 2 >= (unsigned long)(a) - (unsigned long)(b))
#define ULONG_CMP_LT(a, b) (ULONG_MAX / 2 < (unsigned long)(a) - (unsigned long)(b))

// Grace-period sequence numbers: the low two bits are the state (0 idle,
// 1 in progress), the bits above count completed grace periods.
#define RCU_SEQ_CTR_SHIFT 2
#define RCU_SEQ_STATE_MASK ((1UL << RCU_SEQ_CTR_SHIFT) - 1)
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

// Polled cookies of normal grace periods.
unsigned long get_state_synchronize_rcu(void);
bool poll_state_synchronize_rcu(unsigned long oldstate);
// Tells batched freeing that the scheduler runs (its work may be queued now).
void kfree_rcu_scheduler_running(void);
// The workqueue of grace-period work ("rcu_gp"), created by rcu_init.
extern struct workqueue_struct *rcu_gp_wq;
