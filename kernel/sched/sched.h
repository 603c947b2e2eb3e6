#pragma once
// The scheduler's private records: the per-CPU run queue with its fair,
// real-time and deadline sub-queues, the scheduling-class operation table,
// the root domain, and the run-queue locking and clock helpers every class
// goes through.
//
// Locking: a task's pi_lock, then run-queue locks (two of them in
// increasing CPU order), then the class-private locks. Run-queue locks are
// always held with interrupts disabled. The run-queue fields are not marked
// as guarded: the class operations reach them through a table of function
// pointers, which the lock analysis cannot follow; every class operation is
// called with the run queue's lock held.
#include <ovrel/sched.h>
#include <ovrel/sched/clock.h>
#include <ovrel/sched/prio.h>
#include "cpupri.h"
#include <ovrel/atomic.h>
#include <ovrel/bitmap.h>
#include <ovrel/cpumask.h>
#include <ovrel/hrtimer.h>
#include <ovrel/irq_work.h>
#include <ovrel/list.h>
#include <ovrel/llist.h>
#include <ovrel/percpu.h>
#include <ovrel/plist.h>
#include <ovrel/rbtree.h>
#include <ovrel/rcuwait.h>
#include <ovrel/spinlock.h>
#include <ovrel/smp.h>

struct rq;
struct rq_flags;
struct task_group;
struct sched_domain;

// ---- enqueue/dequeue and wake flags -----------------------------------------------

#define ENQUEUE_WAKEUP 0x01
#define ENQUEUE_RESTORE 0x02
#define ENQUEUE_MOVE 0x04
#define ENQUEUE_NOCLOCK 0x08
#define ENQUEUE_HEAD 0x10
#define ENQUEUE_REPLENISH 0x20
#define ENQUEUE_MIGRATED 0x40
#define DEQUEUE_SLEEP 0x01
#define DEQUEUE_SAVE 0x02
#define DEQUEUE_MOVE 0x04
#define DEQUEUE_NOCLOCK 0x08

#define WF_EXEC 0x02
#define WF_FORK 0x04
#define WF_TTWU 0x08
#define WF_SYNC 0x10
#define WF_MIGRATED 0x20

// clock_update_flags
#define RQCF_REQ_SKIP 0x01
#define RQCF_ACT_SKIP 0x02
#define RQCF_UPDATED 0x04

// ---- scheduling classes -----------------------------------------------------------

// The class operation table, in the slot order every class fills; an empty
// optional slot is skipped by its caller.
struct sched_class {
    void (*enqueue_task)(rq *rq, task_struct *p, int flags);
    void (*dequeue_task)(rq *rq, task_struct *p, int flags);
    void (*yield_task)(rq *rq);
    bool (*yield_to_task)(rq *rq, task_struct *p);
    void (*check_preempt_curr)(rq *rq, task_struct *p, int flags);
    task_struct *(*pick_next_task)(rq *rq);
    void (*put_prev_task)(rq *rq, task_struct *p);
    void (*set_next_task)(rq *rq, task_struct *p, bool first);
    int (*balance)(rq *rq, task_struct *prev, rq_flags *rf);
    int (*select_task_rq)(task_struct *p, int task_cpu, int flags);
    task_struct *(*pick_task)(rq *rq);
    void (*migrate_task_rq)(task_struct *p, int new_cpu);
    void (*task_woken)(rq *this_rq, task_struct *task);
    void (*set_cpus_allowed)(task_struct *p, const cpumask *newmask, u32 flags);
    void (*rq_online)(rq *rq);
    void (*rq_offline)(rq *rq);
    rq *(*find_lock_rq)(task_struct *p, rq *rq);
    void (*task_tick)(rq *rq, task_struct *p, int queued);
    void (*task_fork)(task_struct *p);
    void (*task_dead)(task_struct *p);
    void (*switched_from)(rq *this_rq, task_struct *task);
    void (*switched_to)(rq *this_rq, task_struct *task);
    void (*prio_changed)(rq *this_rq, task_struct *task, int oldprio);
    unsigned int (*get_rr_interval)(rq *rq, task_struct *task);
    void (*update_curr)(rq *rq);
    void (*task_change_group)(task_struct *p);
};

// The five classes in priority order: stop, deadline, real-time, fair,
// idle. Each class's file defines its table; the order lives in one place
// (sched_classes) so that a class table may come from any file.
extern const sched_class stop_sched_class;
extern const sched_class dl_sched_class;
extern const sched_class rt_sched_class;
extern const sched_class fair_sched_class;
extern const sched_class idle_sched_class;

#define SCHED_NR_CLASSES 5
extern const sched_class *const sched_classes[SCHED_NR_CLASSES];

#define for_each_class(class)                                                          \
    for (const sched_class *const *__cls = sched_classes;                              \
         __cls < sched_classes + SCHED_NR_CLASSES && ((class) = *__cls, true); __cls++)

// The rank of a class: 0 for stop up to 4 for idle.
static inline int sched_class_rank(const sched_class *c)
{
    if (c == &fair_sched_class)
        return 3;
    if (c == &idle_sched_class)
        return 4;
    if (c == &rt_sched_class)
        return 2;
    if (c == &dl_sched_class)
        return 1;
    return 0;
}
// Whether class a outranks class b.
static inline bool sched_class_above(const sched_class *a, const sched_class *b)
{
    return sched_class_rank(a) < sched_class_rank(b);
}

// ---- the fair run queue ------------------------------------------------------------

struct cfs_rq {
    load_weight load;
    u32 nr_running;
    u32 h_nr_running;
    u32 idle_nr_running;
    u32 idle_h_nr_running;
    u64 exec_clock;
    u64 min_vruntime;
    rb_root_cached timeline;
    fair_entity *current_entity;
    fair_entity *next_buddy;
    fair_entity *last_buddy;
    fair_entity *skip_buddy;
    u32 nr_spread_over;

    // ---- load tracking (fair load tracking) ----
    sched_avg avg;
    struct {
        spinlock lock;
        int count;
        unsigned long load_avg;
        unsigned long util_avg;
        unsigned long runnable_avg;
    } removed;
    unsigned long tg_load_avg_contrib;
    long propagate_pending;
    long pending_runnable_sum;
    unsigned long hier_load;
    u64 hier_load_stamp;
    fair_entity *hier_load_child;

    rq *owner_rq;
    int on_leaf_list;
    list_head leaf_link;
    task_group *group;
    int is_idle_group;

    // ---- bandwidth control ----
    int bandwidth_enabled;
    s64 runtime_remaining;
    u64 idle_throttled_pelt;
    u64 throttled_at;
    u64 throttled_pelt_at;
    u64 throttled_pelt_total;
    int throttled;
    int throttle_count;
    list_head throttled_link;
};

// ---- the real-time run queue (real-time class) -------------------------------------

#define RT_QUEUE_BITS (MAX_RT_PRIO + 1)

struct rt_rq {
    DECLARE_BITMAP(queue_bitmap, RT_QUEUE_BITS);
    list_head queues[MAX_RT_PRIO];
    unsigned int rt_nr_running;
    unsigned int rr_nr_running;
    int highest_prio;
    int highest_pushable_prio;
    unsigned int rt_nr_migratory;
    unsigned int rt_nr_total;
    int overloaded;
    plist_head pushable_tasks;
    int rt_queued;
    int rt_throttled;
    u64 rt_time;
    u64 rt_runtime;
    spinlock runtime_lock;
};

// ---- the deadline run queue (deadline class) ---------------------------------------

struct dl_rq {
    rb_root_cached tasks_tree;
    unsigned int dl_nr_running;
    u64 earliest_deadline;
    u64 earliest_pushable_deadline;
    unsigned int dl_nr_migratory;
    int overloaded;
    rb_root_cached pushable_tree;
    u64 running_bw;
    u64 this_bw;
    u64 spare_bw;
    u64 inverse_max_bw;
};

// ---- root domain (scheduling domains) ----------------------------------------------

// The CPUs that balance among themselves; the real-time and deadline
// classes keep their cross-CPU state here (their fields are added by the
// domain code).
struct perf_domain;
struct root_domain {
    atomic_t refcount;
    rcu_head rcu; // freed after a grace period once unreferenced
    cpumask span;
    cpumask online;
    int overload; // set when some CPU of the domain has more than one task
    int overutilized;
    unsigned long max_cpu_capacity;
    // ---- real-time and deadline state (scheduling domains) ----
    cpupri cpupri; // the members' current real-time levels
    perf_domain *pd; // energy-aware placement: performance domains (RCU)
};
extern root_domain def_root_domain;

// ---- scheduling domains (declared ahead of its implementation) ----------------------
// The per-CPU chain of domains, smallest first, built and rebuilt under RCU
// by the domain builder; balancing and wake-up placement read it.

// State shared by the CPUs of one last-level-cache domain.
struct sched_domain_shared {
    atomic_t ref;
    atomic_t busy_cpu_count; // CPUs of the cache domain not in tickless idle
    int idle_core_hint;      // some core of the domain may be wholly idle
    int idle_scan_budget;    // CPUs a wake-up may scan for an idle one
};

// Capacity record of a group, shared by all CPUs of the group.
struct sched_group_capacity {
    atomic_t ref;
    unsigned long capacity;
    unsigned long min_capacity;
    unsigned long max_capacity;
    unsigned long next_update; // jiffies
    int imbalance;             // tasks could not move because of affinity
    int id;                    // the CPU the record was made for
    cpumask balance_mask;
};

struct sched_group {
    sched_group *next; // ring
    atomic_t ref;
    unsigned int group_weight;
    sched_group_capacity *sgc;
    int asym_prefer_cpu; // the CPU with the highest packing priority
    int flags;
    cpumask span;
};

struct sched_domain {
    sched_domain *parent;
    sched_domain *child;
    sched_group *groups;
    unsigned long min_interval; // ms
    unsigned long max_interval; // ms
    unsigned int busy_factor;
    unsigned int imbalance_pct;
    unsigned int cache_nice_tries;
    unsigned int numa_imbalance_allowance;
    int nohz_idle;
    int flags;
    int level;
    // balancing state
    unsigned long last_balance_time; // jiffies
    unsigned int interval_ms;
    u64 max_newidle_lb_cost;
    unsigned long newidle_cost_decay_stamp;
    unsigned int newidle_tries;
    unsigned int newidle_hits;
    unsigned int newidle_hit_ratio;
    unsigned int failed_balances;
    int tickless_idle;
    u64 scan_cost_avg;
    sched_domain_shared *shared;
    const char *name; // the topology level's
    unsigned int span_weight;
    cpumask span;
};

// ---- the run queue ------------------------------------------------------------------

// A deferred balance operation queued during a pick; run after the switch.
struct balance_callback {
    balance_callback *next;
    void (*func)(rq *rq);
};

struct rq {
    spinlock __lock;
    unsigned int nr_running;
    unsigned long nr_switches;
    unsigned int nr_uninterruptible;
    atomic_t nr_iowait;
    unsigned int nr_pinned;
    int cpu;
    int online;

    task_struct *curr;
    task_struct *idle;
    task_struct *stop;

    u64 clock;
    u64 clock_task;
    u64 pelt_clock;
    u64 clock_at_idle;
    u64 pelt_clock_at_idle;
    u64 pelt_lost_idle;
    unsigned int clock_update_flags;

    cfs_rq cfs;
    rt_rq rt;
    dl_rq dl;
    list_head cfs_tasks; // queued fair tasks, for balancing
    list_head leaf_cfs_rq_list;
    list_head *tmp_alone_branch;

    root_domain *rd;
    sched_domain *sd;
    balance_callback *balance_callback;

    // queued remote wake-ups
    llist_head wake_list;
    unsigned int ttwu_pending;

    // ---- balancing (fair balancing) ----
    unsigned long next_balance;
    unsigned int nohz_kick_flags;
    call_single_data_t nohz_csd; // the idle-balance kick, run on the kicked CPU
    unsigned int nohz_balance_flags;
    u64 idle_since;
    u64 avg_idle;
    u64 max_idle_balance_cost;
    unsigned long wake_stamp;
    u64 wake_avg_idle;
    unsigned long cpu_capacity;
    unsigned long misfit_task_load;
    int idle_balance;
    int active_balance;
    int push_cpu;
    sched_avg avg_rt;
    sched_avg avg_dl;
    sched_avg avg_irq;
    u64 lost_idle_time;
    // load tracking, balancing and accounting (fair load tracking)
    sched_avg avg_thermal;
    unsigned long maximum_capacity;   // the CPU's capacity with nothing taken away
    int blocked_load_pending;         // idle: blocked load may still need decaying
    unsigned long blocked_load_stamp; // jiffies of the last blocked-load update
    int tick_stopped_idle;            // counted among the tickless idle CPUs
    u64 prev_steal_time;              // steal time already charged

    // ---- real-time and deadline push ----
    int push_busy;
    struct cpu_stop_work *push_work;

    void *prev_mm;
    rcuwait hotplug_wait; // the hot-plug thread waiting for the CPU to empty
    unsigned long calc_load_update;
    long calc_load_active;

    hrtimer hrtick_timer;
    u64 hrtick_time;
    call_single_data_t hrtick_csd; // arms the timer on the run queue's own CPU

    u64 last_seen_need_resched_ns;
    int ticks_without_resched;

    // ---- statistics ----
    u64 run_delay;
    unsigned int yld_count;
    unsigned int sched_count;
    unsigned int sched_goidle;
    unsigned int ttwu_count;
    unsigned int ttwu_local;
};

DECLARE_PER_CPU(rq, runqueues);

#define cpu_rq(cpu) (&per_cpu(runqueues, (cpu)))
#define this_rq() this_cpu_ptr(&runqueues)
#define task_rq(p) cpu_rq(task_cpu(p))
#define cpu_curr(cpu) (cpu_rq(cpu)->curr)
#define raw_rq() raw_cpu_ptr(&runqueues)

static inline int cpu_of(const rq *rq) { return rq->cpu; }
static inline spinlock *rq_lockp(rq *rq) { return &rq->__lock; }

// The state a caller keeps while holding a run-queue lock.
struct rq_flags {
    unsigned long flags;
    unsigned int clock_update_flags;
};

extern balance_callback balance_push_callback;

// ---- run-queue locking -------------------------------------------------------------

void raw_spin_rq_lock_nested(rq *rq, int subclass) __acquires(&rq->__lock);
static inline void raw_spin_rq_lock(rq *rq) __acquires(&rq->__lock) { raw_spin_rq_lock_nested(rq, 0); }
[[nodiscard]] bool raw_spin_rq_trylock(rq *rq) __try_acquires(true, &rq->__lock);
void raw_spin_rq_unlock(rq *rq) __releases(&rq->__lock);
static inline void lockdep_assert_rq_held(rq *rq) __asserts_held(&rq->__lock)
{
    assert_spin_locked(&rq->__lock);
}

void rq_pin_lock(rq *rq, rq_flags *rf);
void rq_unpin_lock(rq *rq, rq_flags *rf);
void rq_repin_lock(rq *rq, rq_flags *rf);

// Locks a run queue with interrupts saved (rq_lock_irqsave) or disabled
// (rq_lock_irq), and pins it.
void rq_lock_irqsave(rq *rq, rq_flags *rf) __acquires(&rq->__lock);
void rq_unlock_irqrestore(rq *rq, rq_flags *rf) __releases(&rq->__lock);
void rq_lock_irq(rq *rq, rq_flags *rf) __acquires(&rq->__lock);
void rq_unlock_irq(rq *rq, rq_flags *rf) __releases(&rq->__lock);
void rq_lock(rq *rq, rq_flags *rf) __acquires(&rq->__lock);
void rq_unlock(rq *rq, rq_flags *rf) __releases(&rq->__lock);

// Two run queues, the lower CPU first; interrupts already disabled.
void double_rq_lock(rq *rq1, rq *rq2) __acquires(&rq1->__lock) __acquires(&rq2->__lock);
void double_rq_unlock(rq *rq1, rq *rq2) __releases(&rq1->__lock) __releases(&rq2->__lock);

// The run queue of p, locked and pinned while p is not being moved; the
// lock is chosen at run time.
rq *__task_rq_lock(task_struct *p, rq_flags *rf);
rq *task_rq_lock(task_struct *p, rq_flags *rf);
void __task_rq_unlock(rq *rq, rq_flags *rf);
void task_rq_unlock(rq *rq, task_struct *p, rq_flags *rf);

// ---- run-queue clock ----------------------------------------------------------------

void update_rq_clock(rq *rq);
void assert_clock_updated(rq *rq);
static inline u64 rq_clock(rq *rq)
{
    assert_clock_updated(rq);
    return rq->clock;
}
static inline u64 rq_clock_task(rq *rq)
{
    assert_clock_updated(rq);
    return rq->clock_task;
}
static inline u64 rq_clock_pelt(rq *rq)
{
    assert_clock_updated(rq);
    return rq->pelt_clock - rq->pelt_lost_idle;
}
static inline void rq_clock_skip_update(rq *rq) { rq->clock_update_flags |= RQCF_REQ_SKIP; }
static inline void rq_clock_cancel_skipupdate(rq *rq) { rq->clock_update_flags &= ~RQCF_REQ_SKIP; }

// ---- queueing -----------------------------------------------------------------------

void enqueue_task(rq *rq, task_struct *p, int flags);
void dequeue_task(rq *rq, task_struct *p, int flags);
void activate_task(rq *rq, task_struct *p, int flags);
void deactivate_task(rq *rq, task_struct *p, int flags);
void check_preempt_curr(rq *rq, task_struct *p, int flags);
void put_prev_task(rq *rq, task_struct *prev);
void set_next_task(rq *rq, task_struct *next);
void resched_curr(rq *rq);
void resched_cpu(int cpu);
void add_nr_running(rq *rq, unsigned int count);
void sub_nr_running(rq *rq, unsigned int count);

static inline int task_on_rq_queued(const task_struct *p) { return p->on_rq == TASK_ON_RQ_QUEUED; }
static inline int task_on_rq_migrating(const task_struct *p)
{
    return READ_ONCE(p->on_rq) == TASK_ON_RQ_MIGRATING;
}
static inline int task_current(rq *rq, task_struct *p) { return rq->curr == p; }
static inline int task_on_cpu(rq *rq, task_struct *p) { return p->on_cpu; }
void set_task_cpu(task_struct *p, unsigned int new_cpu);
bool is_cpu_allowed(task_struct *p, int cpu);
// Affinity (the policy code): change a task's mask with SCA_* flags, the
// fallback CPU, the deadline-bandwidth test of a new mask.
#define SCA_CHECK 0x01           // refuse tasks whose affinity is fixed
#define SCA_MIGRATE_DISABLE 0x02 // the mask narrows for migrate_disable
#define SCA_MIGRATE_ENABLE 0x04  // the mask widens back at migrate_enable
#define SCA_USER 0x08            // a user request: drops the saved user mask
int __set_cpus_allowed_ptr(task_struct *p, const cpumask *new_mask, u32 flags);
int task_can_attach(task_struct *p);
int dl_task_check_affinity(task_struct *p, const cpumask *mask);
// Whether the caller's effective uid is p's effective or real uid.
bool check_same_owner(task_struct *p);

// Queues a deferred balance operation (run after the switch completes).
void queue_balance_callback(struct rq *rq, balance_callback *head, void (*func)(struct rq *rq));

// ---- high-resolution tick -----------------------------------------------------------

void hrtick_start(rq *rq, u64 delay);
void hrtick_clear(rq *rq);
bool hrtick_enabled_fair(rq *rq);
bool hrtick_enabled_dl(rq *rq);

// ---- feature switches ---------------------------------------------------------------

enum sched_feat_bit {
    __SCHED_FEAT_GENTLE_FAIR_SLEEPERS,
    __SCHED_FEAT_START_DEBIT,
    __SCHED_FEAT_NEXT_BUDDY,
    __SCHED_FEAT_LAST_BUDDY,
    __SCHED_FEAT_CACHE_HOT_BUDDY,
    __SCHED_FEAT_WAKEUP_PREEMPTION,
    __SCHED_FEAT_HRTICK,
    __SCHED_FEAT_HRTICK_DL,
    __SCHED_FEAT_DOUBLE_TICK,
    __SCHED_FEAT_NONTASK_CAPACITY,
    __SCHED_FEAT_TTWU_QUEUE,
    __SCHED_FEAT_SIS_PROP,
    __SCHED_FEAT_SIS_UTIL,
    __SCHED_FEAT_WARN_DOUBLE_CLOCK,
    __SCHED_FEAT_RT_PUSH_IPI,
    __SCHED_FEAT_RT_RUNTIME_SHARE,
    __SCHED_FEAT_LB_MIN,
    __SCHED_FEAT_ATTACH_AGE_LOAD,
    __SCHED_FEAT_WA_IDLE,
    __SCHED_FEAT_WA_WEIGHT,
    __SCHED_FEAT_WA_BIAS,
    __SCHED_FEAT_UTIL_EST,
    __SCHED_FEAT_UTIL_EST_FASTUP,
    __SCHED_FEAT_LATENCY_WARN,
    __SCHED_FEAT_NI_RANDOM,
    __SCHED_FEAT_ALT_PERIOD,
    __SCHED_FEAT_BASE_SLICE,
    __SCHED_FEAT_NR,
};
extern const char *const sched_feat_names[__SCHED_FEAT_NR];
extern unsigned int sysctl_sched_features;
#define sched_feat(x) (!!(READ_ONCE(sysctl_sched_features) & (1U << __SCHED_FEAT_##x)))

// ---- tasks and priorities -----------------------------------------------------------

static inline bool task_has_idle_policy(const task_struct *p) { return idle_policy(p->policy); }
static inline bool task_has_rt_policy(const task_struct *p) { return rt_policy(p->policy); }
static inline bool task_has_dl_policy(const task_struct *p) { return dl_policy(p->policy); }

// The policy predicates, priority rules and nice-to-weight tables live
// with the policy code.
#define NICE_0_LOAD (1UL << NICE_0_LOAD_SHIFT)
#define scale_load(w) ((unsigned long)(w) << SCHED_FIXEDPOINT_SHIFT)
#define scale_load_down(w)                                                            \
    ({                                                                                \
        unsigned long __w = (w);                                                      \
        if (__w)                                                                      \
            __w = __w >= 2048 ? __w >> SCHED_FIXEDPOINT_SHIFT : 2UL;                  \
        __w;                                                                          \
    })

// Sets p's weight from its static priority (the policy code).
void set_load_weight(task_struct *p, bool update_load);
// Fills a scheduling-attribute record's parameters from p.
void sched_get_params(task_struct *p, struct sched_attr *attr);

extern int scheduler_running;
extern unsigned int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;

// ---- class entry points the core calls (each class's own file) ----------------------

// fair class
void init_cfs_rq(cfs_rq *cfs_rq);
void init_sched_fair_class(void);
void sched_init_granularity(void);
void update_max_interval(void);
void trigger_load_balance(rq *rq);
// real-time class
void init_rt_rq(rt_rq *rt_rq);
void init_sched_rt_class(void);
void init_rt_bandwidth_defaults(void);
// Whether deadline execution is charged to the real-time budget of the queue.
bool sched_rt_bandwidth_account(rt_rq *rt_rq);
// deadline class
void init_dl_rq(dl_rq *dl_rq);
void init_sched_dl_class(void);
void init_dl_bw_defaults(void);
struct sched_attr;
// A task's reservation from/to scheduling attributes, and whether they differ.
void __setparam_dl(task_struct *p, const sched_attr *attr);
void __getparam_dl(task_struct *p, sched_attr *attr);
bool dl_param_changed(task_struct *p, const sched_attr *attr);
void __dl_clear_params(task_struct *p);
// Admission of a policy change: 0 admitted, -1 refused.
int sched_dl_overflow(task_struct *p, int policy, const sched_attr *attr);
void init_dl_task_timer(dl_entity *dl_se);
void init_dl_inactive_task_timer(dl_entity *dl_se);
// Sets up a new task's deadline entity: not queued, timers ready, its own
// reservation in force (called at fork).
void init_dl_entity(dl_entity *dl_se);
// domains
void init_defrootdomain(void);
void rq_attach_root(rq *rq, root_domain *rd);
void sched_get_rd(root_domain *rd);
void sched_put_rd(root_domain *rd);
// Takes a run queue in or out of its root domain's online CPUs; run-queue
// lock held.
void set_rq_online(rq *rq);
void set_rq_offline(rq *rq);
// load average
void calc_global_load_tick(rq *this_rq);
void calc_load_fold_idle(void);
// CPU time
void account_idle_ticks(unsigned long ticks);

// The idle and stop classes' per-CPU tasks.
void init_idle(task_struct *idle, int cpu);
void sched_set_stop_task(int cpu, task_struct *stop);
void schedule_idle(void);

// Bandwidths: fractions with 20 fraction bits; to_ratio(period, runtime).
#include <ovrel/sched/deadline.h>
bool sched_can_stop_tick(rq *rq);

// ---- constants --------------------------------------------------------------------------

#define SCHED_CAPACITY_SHIFT 10
#define SCHED_CAPACITY_SCALE (1UL << SCHED_CAPACITY_SHIFT)
#define RR_TIMESLICE (100 * HZ / 1000) // SCHED_RR slice in ticks
#define LOAD_FREQ (5 * HZ + 1)         // load-average sampling period in ticks
// Cost of moving a task between CPUs, ns (balancing).
extern unsigned int sysctl_sched_migration_cost;

// ---- services of other scheduler areas the core calls ---------------------------------

// the CPU's capacity and current frequency factor, 1024 = full (topology)
unsigned long arch_scale_cpu_capacity(int cpu);
unsigned long arch_scale_freq_capacity(int cpu);
// the hotplug push (CPU hotplug)
void balance_push(rq *rq);
// scheduling domains
int sched_init_domains(const cpumask *cpu_map);
// Runs the balancing a kick asked of this idle CPU (cross-CPU call handler).
void nohz_csd_func(void *info);
// load tracking
void pelt_mark_rq_idle(rq *rq);
void nohz_run_idle_balance(int cpu);

// ---- services of other subsystems -----------------------------------------------------

// workqueue workers going to sleep and waking up
void wq_worker_sleeping(task_struct *task);
void wq_worker_running(task_struct *task);
// RCU: a context switch is a quiescent state; so is a voluntary point
void rcu_note_context_switch(bool preempt);
void rcu_all_qs(void);
// the architecture's wait for an interrupt; returns with interrupts enabled
void arch_cpu_idle(void);
__noreturn void arch_cpu_idle_dead(void);
void cpu_idle_poll_ctrl(bool enable);
