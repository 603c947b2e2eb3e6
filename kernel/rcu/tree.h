#pragma once
// Private records of tree RCU: the global state, the rcu_node tree and the
// per-CPU rcu_data, shared by the kernel/rcu/tree*.cpp files.
#include <ovrel/rcutree.h>
#include <ovrel/rcu_segcblist.h>
#include <ovrel/rcupdate.h>
#include <ovrel/spinlock.h>
#include <ovrel/mutex.h>
#include <ovrel/wait.h>
#include <ovrel/percpu.h>
#include <ovrel/cpumask.h>
#include <ovrel/irq_work.h>
#include <ovrel/workqueue.h>
#include <ovrel/jiffies.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/context_tracking.h>
#include <ovrel/time.h>
#include <ovrel/kernel.h>
#include <ovrel/timer.h>
#include <ovrel/list.h>

// Request bits of rcu_state.gp_flags.
#define RCU_GP_FLAG_INIT 0x1
#define RCU_GP_FLAG_FQS 0x2
#define RCU_GP_FLAG_OVLD 0x4

// States of the grace-period thread.
enum : short {
    RCU_GP_IDLE = 0,
    RCU_GP_WAIT_GPS = 1,
    RCU_GP_DONE_GPS = 2,
    RCU_GP_ONOFF = 3,
    RCU_GP_INIT = 4,
    RCU_GP_WAIT_FQS = 5,
    RCU_GP_DOING_FQS = 6,
    RCU_GP_CLEANUP = 7,
    RCU_GP_CLEANED = 8,
};

// An expedited grace period's work item with its snapshot: a leaf's CPU
// selection on "rcu_par_gp", or the whole period driven on "rcu_gp".
struct rcu_exp_work {
    unsigned long rew_s;
    work_struct rew_work;
};

struct rcu_node {
    spinlock lock;
    unsigned long gp_seq;
    unsigned long gp_seq_needed;
    unsigned long completedqs;
    unsigned long qsmask;
    unsigned long rcu_gp_init_mask;
    unsigned long qsmaskinit;
    unsigned long qsmaskinitnext;
    unsigned long exp_mask, exp_mask_init, exp_mask_init_next;
    unsigned long overload_mask;
    unsigned long fully_online_mask;
    unsigned long grp_mask;
    int cpu_lo, cpu_hi;
    u8 grp_num;
    u8 level;
    bool wait_blocked_tasks;
    rcu_node *parent;
    wait_queue_head nocb_gp_wq[2];
    spinlock fqs_lock;
    // expedited and polled-expedited state
    spinlock exp_lock;
    unsigned long exp_seq_rq;
    wait_queue_head exp_wq[4];
    spinlock exp_poll_lock;
    unsigned long exp_poll_request;
    work_struct exp_poll_work;
    rcu_exp_work rew;
    bool exp_need_flush; // rew is queued and must be waited for
};

// Two bytes that can be tested together: the CPU still owes a normal /
// an expedited quiescent state.
union rcu_qs_pending {
    struct {
        u8 normal;
        u8 expedited;
    } b;
    u16 s;
};

struct rcu_data {
    // grace-period state
    unsigned long gp_seq;
    unsigned long gp_seq_needed;
    rcu_qs_pending qs_pending;
    bool needs_qs;
    bool ever_online;
    bool gp_wrapped;
    bool cpu_started;
    rcu_node *leaf;
    unsigned long grp_mask;
    unsigned long ticks_in_gp;
    // callbacks
    rcu_segcblist cblist;
    long len_at_last_check;
    unsigned long n_invoked;
    unsigned long scan_count_snap;
    long blimit;
    // idle tracking
    int idle_snap;
    bool heavy_qs_needed;
    bool urgent_qs;
    bool rcu_forced_tick;
    bool rcu_forced_tick_exp;
    // barrier
    unsigned long barrier_seen;
    rcu_head barrier_cb;
    int exp_idle_snap;
    // offloading: the CPU is in the offload mask
    bool nocb_configured;
    int nocb_gp_leader; // the CPU leading this CPU's offloading group
    // ---- offloaded callbacks (tree_nocb.cpp) ----
    wait_queue_head nocb_cb_wq;     // the callback thread sleeps here
    wait_queue_head nocb_state_wq;  // (de-)offload callers wait for the threads
    task_struct *nocb_gp_kthread;   // this CPU's group grace-period thread
    spinlock nocb_lock;             // protects cblist while it is offloaded
    int nocb_defer_wakeup;          // RCU_NOCB_WAKE_* level deferred to the timer
    timer_list nocb_timer;
    unsigned long nocb_gp_adv_time; // jiffies of the last advance from call_rcu
    mutex nocb_gp_kthread_mutex;
    spinlock nocb_bypass_lock;
    rcu_cblist nocb_bypass;         // already counted in cblist's length
    unsigned long nocb_bypass_first;
    unsigned long nocb_nobypass_last;
    int nocb_nobypass_count;
    spinlock nocb_gp_lock;          // (leader) sleep flag, deferral, toggling
    bool nocb_gp_sleep;
    bool nocb_gp_bypass, nocb_gp_gp;
    unsigned long nocb_gp_seq;
    unsigned long nocb_gp_loops;
    wait_queue_head nocb_gp_wq;
    bool nocb_cb_sleep;
    task_struct *nocb_cb_kthread;
    list_head nocb_head_rdp;        // (leader) the group's offloaded CPUs
    list_head nocb_entry_rdp;
    rcu_data *nocb_toggling_rdp;    // (leader) a CPU being (de-)offloaded
    rcu_data *nocb_gp_rdp;          // the group leader
    // RCU core
    bool core_work_pending;
    // stall warnings
    unsigned int softirq_count_snap;
    irq_work stall_iw;
    bool stall_iw_pending;
    unsigned long stall_iw_gp_seq;
    unsigned long offline_gp_seq;
    short offline_gp_flags;
    unsigned long online_gp_seq;
    short online_gp_flags;
    unsigned long last_resched_kick;
    unsigned long last_tick_jiffies;
    int cpu;
};

struct rcu_state {
    rcu_node node[RCU_NUM_NODES];
    rcu_node *level[RCU_MAX_LVLS + 1];
    int ncpus;
    int n_online_cpus;
    alignas(64) unsigned long gp_seq;
    unsigned long gp_max;
    task_struct *gp_kthread;
    wait_queue_head gp_wq;
    short gp_flags;
    short gp_state;
    unsigned long gp_wake_time, gp_wake_seq;
    unsigned long polled_seq, polled_snap, polled_exp_snap;
    mutex barrier_mutex;
    atomic_t barrier_pending;
    bool barrier_done; // the completion of the barrier's callbacks
    wait_queue_head barrier_wq;
    unsigned long barrier_seq;
    spinlock barrier_lock;
    mutex exp_mutex;
    mutex exp_wake_mutex;
    unsigned long expedited_seq;
    atomic_long_t expedited_pending;
    wait_queue_head expedited_wq;
    int ncpus_seen;
    u8 overloaded, overloaded_next;
    unsigned long next_scan_jiffies;
    unsigned long kick_jiffies;
    unsigned long n_scans;
    unsigned long gp_start, gp_end;
    unsigned long gp_activity;
    unsigned long gp_req_activity;
    unsigned long stall_jiffies;
    int stall_scan_countdown;
    unsigned long resched_jiffies;
    unsigned long n_scans_at_gp_start;
    const char *name;
    char abbr;
    alignas(64) spinlock hotplug_lock;
    int nocb_setup_done;
};

extern struct rcu_state rcu_state;
extern rcu_data rcu_data_pcpu; // per CPU
extern rcu_geometry rcu_geom;
extern int rcu_num_lvls, rcu_num_nodes;
extern unsigned long jiffies_till_first_fqs, jiffies_till_next_fqs, jiffies_till_sched_qs, jiffies_to_sched_qs;
extern long blimit, qhimark, qlowmark, qovld, qovld_calc;
extern int rcu_divisor;
extern long rcu_resched_ns;
extern bool use_softirq, dump_tree, rcu_fanout_exact, rcu_kick_kthreads;
extern int rcu_fanout_leaf, kthread_prio;
extern int gp_preinit_delay, gp_init_delay, gp_cleanup_delay;
extern int rcu_min_cached_objs, rcu_delay_page_cache_fill_msec;
extern int rcu_scheduler_fully_active;
extern workqueue_struct *rcu_gp_wq, *rcu_par_gp_wq;
extern cpumask rcu_nocb_mask;
extern bool rcu_nocb_poll, rcu_nocb_is_setup;

static inline rcu_data *rcu_data_of(int cpu) { return per_cpu_ptr(&rcu_data_pcpu, cpu); }
static inline rcu_data *rcu_data_this(void) { return this_cpu_ptr(&rcu_data_pcpu); }
static inline rcu_node *rcu_get_root(void) { return &rcu_state.node[0]; }
static inline bool rcu_is_leaf_node(const rcu_node *rnp) { return rnp->level == rcu_num_lvls - 1; }
static inline bool rcu_gp_in_progress(void) { return rcu_seq_state(rcu_seq_current(&rcu_state.gp_seq)); }
static inline bool rcu_rdp_is_offloaded(const rcu_data *rdp) { return rcu_segcblist_is_offloaded(&rdp->cblist); }

#define rcu_for_each_node_breadth_first(rnp) \
    for ((rnp) = &rcu_state.node[0]; (rnp) < &rcu_state.node[rcu_num_nodes]; (rnp)++)
#define rcu_for_each_leaf_node(rnp) \
    for ((rnp) = rcu_state.level[rcu_num_lvls - 1]; (rnp) < &rcu_state.node[rcu_num_nodes]; (rnp)++)
#define for_each_leaf_node_possible_cpu(rnp, cpu) \
    for ((cpu) = (rnp)->cpu_lo; (cpu) <= (rnp)->cpu_hi; (cpu)++)
#define leaf_node_cpu_bit(rnp, cpu) (1UL << ((cpu) - (rnp)->cpu_lo))

#define irqs_disabled_flags(flags) arch_irqs_disabled_flags(flags)
static inline bool cpu_is_offline(int cpu) { return !cpu_online(cpu); }

// Node locks are always taken with interrupts disabled.
#define raw_spin_lock_irqsave_rcu_node(rnp, flags) spin_lock_irqsave(&(rnp)->lock, flags)
#define raw_spin_unlock_irqrestore_rcu_node(rnp, flags) spin_unlock_irqrestore(&(rnp)->lock, flags)

// Parameters of the RCU update code ("rcupdate.") read here.
extern int rcu_cpu_stall_timeout, rcu_exp_cpu_stall_timeout, rcu_cpu_stall_suppress, rcu_cpu_stall_suppress_at_boot;
bool rcu_inkernel_boot_has_ended(void);
extern int rcu_stall_count;

// tree.cpp
bool rcu_start_this_gp(rcu_node *rnp_start, rcu_data *rdp, unsigned long gp_seq_req);
void rcu_gp_kthread_wake(void);
bool __note_gp_changes(rcu_node *rnp, rcu_data *rdp);
void note_gp_changes(rcu_data *rdp);
void rcu_poll_gp_seq_start(unsigned long *snap);
void rcu_poll_gp_seq_end(unsigned long *snap);
void rcu_poll_gp_seq_start_unlocked(unsigned long *snap);
void rcu_poll_gp_seq_end_unlocked(unsigned long *snap);
void rcu_cleanup_dead_rnp(rcu_node *rnp_leaf);
bool rcu_gp_run_inline(void);
void rcu_core_inline(void);
// tree_qs.cpp
void rcu_qs(void);
void rcu_report_qs_rdp(rcu_data *rdp);
void rcu_report_qs_rnp(unsigned long mask, rcu_node *rnp, unsigned long gps, unsigned long flags);
void rcu_disable_urgency_upon_qs(rcu_data *rdp);
void rcu_check_quiescent_state(rcu_data *rdp);
void rcu_force_qs_scan(bool first);
bool rcu_is_cpu_rrupt_from_idle(void);
int rcu_idle_snapshot(int cpu);
void rcu_iw_handler(irq_work *iwp);
// tree_cb.cpp
bool rcu_accelerate_cbs(rcu_node *rnp, rcu_data *rdp);
bool rcu_advance_cbs(rcu_node *rnp, rcu_data *rdp);
void rcu_accelerate_cbs_unlocked(rcu_node *rnp, rcu_data *rdp);
void rcu_advance_cbs_nowake(rcu_node *rnp, rcu_data *rdp);
void check_cb_ovld_locked(rcu_data *rdp, rcu_node *rnp);
void invoke_rcu_core(void);
void rcu_core(void);
void rcu_barrier_entrain(rcu_data *rdp);
void rcu_spawn_core_kthreads(void);
bool rcu_pending(int user);
// tree_exp.cpp
void rcu_exp_handler(void *unused);
void rcu_report_exp_rdp(rcu_data *rdp);
void rcu_report_exp_cpu_mult(rcu_node *rnp, unsigned long mask, bool wake);
void sync_rcu_do_polled_gp(work_struct *wp);
// tree_stall.cpp
unsigned long rcu_jiffies_till_stall_check(void);
unsigned long rcu_exp_jiffies_till_stall_check(void);
void record_gp_stall_check_time(void);
void check_cpu_stall(rcu_data *rdp);
bool rcu_stall_is_suppressed(void);
void rcu_stall_count_toward_panic(void);
void rcu_announce_boot_options(void);
// tree_nocb.cpp
void rcu_organize_nocb_kthreads(void);
void rcu_init_nohz(void);
void rcu_nocb_init_rdp(rcu_data *rdp);
void rcu_spawn_cpu_nocb_kthread(int cpu);
// Invokes a batch of an offloaded CPU's ready callbacks (its callback thread,
// bottom halves off).
void rcu_do_batch_nocb(rcu_data *rdp);
// call_rcu on an offloaded CPU: true when the callback went to the bypass
// list; otherwise the caller enqueues it, holding nocb_lock when offloaded,
// and calls __call_rcu_nocb_wake (which drops that lock).
bool rcu_nocb_try_bypass(rcu_data *rdp, rcu_head *rhp, bool *was_alldone, unsigned long flags);
void __call_rcu_nocb_wake(rcu_data *rdp, bool was_alldone, unsigned long flags);
bool rcu_nocb_flush_bypass(rcu_data *rdp, rcu_head *rhp, unsigned long j);
bool do_nocb_deferred_wakeup(rcu_data *rdp);
bool wake_nocb_gp(rcu_data *rdp, bool force);
// nocb_lock, taken only while the CPU's list is offloaded.
void rcu_nocb_lock(rcu_data *rdp);
void rcu_nocb_unlock(rcu_data *rdp);
void rcu_nocb_unlock_irqrestore(rcu_data *rdp, unsigned long flags);
#define rcu_nocb_lock_irqsave(rdp, flags)                                         \
    do {                                                                          \
        local_irq_save(flags);                                                    \
        rcu_nocb_lock(rdp);                                                       \
    } while (0)
// tree_kvfree.cpp
void kfree_rcu_batch_init(void);
void kvfree_rcu_early_drain(void);
bool kvfree_rcu_idle(void);
// tree_hotplug.cpp
int rcutree_prepare_cpu(unsigned int cpu);
int rcutree_online_cpu(unsigned int cpu);

// Cross-CPU call (declared ahead of its implementation with the CPU
// bring-up code, which has no header yet): runs func(info) on `cpu`, waiting
// for it when `wait` is set; 0 or a negative error (the CPU is offline).
int smp_call_function_single(int cpu, void (*func)(void *), void *info, int wait);
