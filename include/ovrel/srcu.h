#pragma once
// Sleepable RCU: independent RCU domains whose readers may sleep. A reader
// increments its CPU's lock counter of the slot that new readers use and
// later the unlock counter of the same slot; a grace period flips the slot
// and waits until the old slot's sums of lock and unlock counts agree, twice.
//
// Locking: srcu_gp_mutex or srcu_cb_mutex or srcu_barrier_mutex, then node
// locks leaf to root or the domain `lock`, then per-CPU record locks (all
// spinlocks with interrupts masked).
#include <ovrel/atomic.h>
#include <ovrel/completion.h>
#include <ovrel/compiler.h>
#include <ovrel/mutex.h>
#include <ovrel/percpu.h>
#include <ovrel/rcu_segcblist.h>
#include <ovrel/rcupdate.h>
#include <ovrel/rcutree.h>
#include <ovrel/spinlock.h>
#include <ovrel/timer.h>
#include <ovrel/jiffies.h>
#include <ovrel/workqueue.h>

struct srcu_struct;
struct srcu_node;

// Grace-period states in the low bits of srcu_gp_seq.
#define SRCU_STATE_IDLE 0
#define SRCU_STATE_SCAN1 1
#define SRCU_STATE_SCAN2 2
// A node's sequence slot that was never set.
#define SRCU_SNP_INIT_SEQ 0x2

// Size states: small (all callbacks on the boot CPU's record) up to big
// (a node tree funnels requests); see srcu_gp_end for the steps.
enum {
    SRCU_SIZE_SMALL = 0,
    SRCU_SIZE_ALLOC = 1,
    SRCU_SIZE_WAIT_BARRIER = 2,
    SRCU_SIZE_WAIT_CALL = 3,
    SRCU_SIZE_WAIT_CBS1 = 4,
    SRCU_SIZE_WAIT_CBS2 = 5,
    SRCU_SIZE_WAIT_CBS3 = 6,
    SRCU_SIZE_WAIT_CBS4 = 7,
    SRCU_SIZE_BIG = 8,
};

// Per-CPU state of a domain.
struct srcu_data {
    atomic_long_t srcu_lock_count[2];
    atomic_long_t srcu_unlock_count[2];
    alignas(64) spinlock lock;
    rcu_segcblist srcu_cblist __guarded_by(lock);
    unsigned long srcu_gp_seq_needed;
    unsigned long srcu_gp_seq_needed_exp;
    bool srcu_cblist_invoking;
    timer_list delay_work;
    work_struct work;
    rcu_head srcu_barrier_head;
    srcu_node *mynode;
    unsigned long grpmask;
    int cpu;
    srcu_struct *ssp;
} __aligned(64);

// A combining-tree node of a big domain.
struct srcu_node {
    spinlock lock;
    unsigned long srcu_have_cbs[4];
    unsigned long srcu_data_have_cbs[4];
    unsigned long srcu_gp_seq_needed_exp;
    srcu_node *srcu_parent;
    int grplo;
    int grphi;
};

#define SRCU_MAX_LEVELS 3

struct srcu_struct {
    srcu_node *node;
    srcu_node *level[SRCU_MAX_LEVELS];
    int srcu_size_state;
    mutex srcu_cb_mutex;
    spinlock lock;
    mutex srcu_gp_mutex;
    unsigned int srcu_idx;
    unsigned long srcu_gp_seq;
    unsigned long srcu_gp_seq_needed;
    unsigned long srcu_gp_seq_needed_exp;
    unsigned long srcu_gp_start;
    unsigned long srcu_last_gp_end;
    unsigned long srcu_size_jiffies;
    unsigned long srcu_n_lock_retries;
    unsigned long srcu_n_exp_nodelay;
    srcu_data *sda;
    bool sda_is_static;
    unsigned long srcu_barrier_seq;
    mutex srcu_barrier_mutex;
    completion srcu_barrier_completion;
    atomic_t srcu_barrier_cpu_cnt;
    unsigned long reschedule_jiffies;
    unsigned long reschedule_count;
    delayed_work work;
};

// A domain defined in the image: its per-CPU records are static, and it
// initialises itself on first use (srcu_gp_seq_needed's state bits say it
// has not yet).
#define __SRCU_STRUCT_INIT(name, pcpu_name)                                          \
    {                                                                                \
        .srcu_cb_mutex = __MUTEX_INITIALIZER(name.srcu_cb_mutex),                    \
        .lock = __SPIN_LOCK_UNLOCKED(name.lock),                                     \
        .srcu_gp_mutex = __MUTEX_INITIALIZER(name.srcu_gp_mutex),                    \
        .srcu_gp_seq_needed = SRCU_SNP_INIT_SEQ,                                     \
        .sda = &pcpu_name,                                                           \
        .sda_is_static = true,                                                       \
        .srcu_barrier_mutex = __MUTEX_INITIALIZER(name.srcu_barrier_mutex),          \
    }
#define DEFINE_SRCU(name)                                                            \
    static DEFINE_PER_CPU(srcu_data, name##_srcu_data);                              \
    srcu_struct name = __SRCU_STRUCT_INIT(name, name##_srcu_data)
#define DEFINE_STATIC_SRCU(name)                                                     \
    static DEFINE_PER_CPU(srcu_data, name##_srcu_data);                              \
    static srcu_struct name = __SRCU_STRUCT_INIT(name, name##_srcu_data)

// 0, or -ENOMEM when the per-CPU records cannot be allocated.
[[nodiscard]] int init_srcu_struct(srcu_struct *ssp);
void cleanup_srcu_struct(srcu_struct *ssp);
int __srcu_read_lock(srcu_struct *ssp);
void __srcu_read_unlock(srcu_struct *ssp, int idx);
void call_srcu(srcu_struct *ssp, rcu_head *rhp, rcu_callback_t func);
void synchronize_srcu(srcu_struct *ssp);
void synchronize_srcu_expedited(srcu_struct *ssp);
unsigned long get_state_synchronize_srcu(srcu_struct *ssp);
unsigned long start_poll_synchronize_srcu(srcu_struct *ssp);
bool poll_state_synchronize_srcu(srcu_struct *ssp, unsigned long cookie);
void srcu_barrier(srcu_struct *ssp);
unsigned long srcu_batches_completed(srcu_struct *ssp);
void srcutorture_get_gp_data(int test_type, srcu_struct *ssp, int *flags, unsigned long *gp_seq);
// Start-up: queue the domains that asked for grace periods before the workqueues existed.
void srcu_init(void);
void srcu_bootup_announce(void);

// Enters a read-side section; the answer is handed to srcu_read_unlock.
[[nodiscard]] static inline int srcu_read_lock(srcu_struct *ssp) { return __srcu_read_lock(ssp); }
static inline void srcu_read_unlock(srcu_struct *ssp, int idx) { __srcu_read_unlock(ssp, idx); }

// --- the computations a grace period is decided by (also tested on the host) ------

// Sum of one slot's counters over the first nr per-CPU records; `unlock`
// picks the unlock counters.
static inline unsigned long srcu_sum_counts(const srcu_data *const *sdp, int nr, int idx, bool unlock)
{
    unsigned long sum = 0;
    for (int i = 0; i < nr; i++)
        sum += atomic_long_read(unlock ? &sdp[i]->srcu_unlock_count[idx] : &sdp[i]->srcu_lock_count[idx]);
    return sum;
}

// The delay (jiffies) before the grace-period work looks again: 0 while an
// expedited grace period is wanted beyond the current one, growing by one
// per jiffy of grace-period age up to 10. *nodelay counts the passes at
// delay 0 in this phase; past max_nodelay_phase the delay becomes 1.
static inline unsigned long srcu_delay_of(unsigned long gp_seq, unsigned long needed_exp, unsigned long now,
                                          unsigned long gp_start, unsigned long *nodelay,
                                          unsigned long max_nodelay_phase)
{
    unsigned long jbase = 1;
    if (ULONG_CMP_LT(gp_seq, needed_exp))
        jbase = 0;
    if (rcu_seq_state(gp_seq)) {
        unsigned long j = now - 1;
        if (time_after(j, gp_start))
            jbase += j - gp_start;
        if (!jbase) {
            ++*nodelay;
            if (*nodelay > max_nodelay_phase)
                jbase = 1;
        }
    }
    return jbase > 10 ? 10 : jbase;
}
