#pragma once
// Per-entity load tracking: decaying averages of how much an entity (a fair
// task, a fair queue, a CPU's real-time, deadline or thermal work) was
// present, runnable and running. Time counts in 1024-ns units, a period is
// 1024 units, and each period multiplies the history by y with y^32 = 1/2.
#include <ovrel/types.h>
#include <ovrel/sched/entity.h>

// The largest sum of full 1024-unit contributions that this y reaches.
#define PELT_MAX_SUM 47742U
// The smallest divider: the largest sum less one period.
#define PELT_MIN_DIVIDER (PELT_MAX_SUM - 1024U)
// Half-life in periods.
#define PELT_HALFLIFE 32U
// Past this many periods (63 half-lives) every value decays to 0.
#define PELT_DECAY_CUTOFF (PELT_HALFLIFE * 63U)
// Set in util_est.enqueued while the utilization has not changed since the
// task was enqueued.
#define UTIL_AVG_UNCHANGED 0x80000000U
// A sum at least this large means the CPU had no idle time left to steal.
#define PELT_ALWAYS_RUNNING_SUM (((PELT_MAX_SUM - 1024ULL) << 10) - PELT_MAX_SUM)

static_assert(__builtin_offsetof(sched_avg, util_sum) == 24);
static_assert(sizeof(sched_avg) == 64);

// Entry n is floor((2^32 - 1) × y^n).
extern const u32 pelt_inverse_table[PELT_HALFLIFE];

// value × y^n; 0 past the cut-off.
u64 decay_load(u64 val, u64 n);
// Contribution of an update that crosses `periods` boundaries: d1 units that
// completed the old period, the full periods between, d3 units of the new one.
u32 __accumulate_pelt_segments(u64 periods, u32 d1, u32 d3);
// Ages the sums to `now` with the given presence; answers 1 when a period
// boundary was crossed (the averages must be recomputed).
int ___update_load_sum(u64 now, sched_avg *sa, unsigned long load, unsigned long runnable, int running);
// Recomputes the averages from the sums with the given (scaled-down) weight.
void ___update_load_avg(sched_avg *sa, unsigned long load);

// The divider relating a record's sums to its averages.
static inline u32 get_pelt_divider(const sched_avg *avg) { return PELT_MIN_DIVIDER + avg->period_contrib; }

// Subtraction and addition that never wrap below 0.
static inline unsigned long sub_positive_ul(unsigned long a, unsigned long b) { return a > b ? a - b : 0; }
static inline u64 sub_positive_u64(u64 a, u64 b) { return a > b ? a - b : 0; }
static inline u32 sub_positive_u32(u32 a, u32 b) { return a > b ? a - b : 0; }
static inline unsigned long add_positive_ul(unsigned long a, long d)
{
    return (d < 0 && (unsigned long)-d > a) ? 0 : a + d;
}
static inline u64 add_positive_u64(u64 a, s64 d) { return (d < 0 && (u64)-d > a) ? 0 : a + d; }
static inline u32 add_positive_u32(u32 a, s64 d) { return (d < 0 && (u64)-d > a) ? 0 : (u32)(a + d); }

// Ages only (nothing present) and recomputes with the given weight: the
// blocked ageing of an entity that is not queued.
int pelt_update_blocked(u64 now, sched_avg *sa, unsigned long weight);
// Ages a CPU-wide signal (real-time, deadline, thermal) with load = runnable
// = running = `value` and weight 1.
int pelt_update_signal(u64 now, sched_avg *sa, unsigned long value);

// Record-level steps of the fair class's load tracking. The fair class
// applies them to an entity and its queue under the queue's run-queue lock.

// The scaled-down weight of a high-resolution weight: 0 stays 0, 2048 or
// more loses its 10 fraction bits, anything else becomes 2.
static inline unsigned long scale_load_down_weight(u64 w)
{
    if (!w)
        return 0;
    return w >= 2048 ? (unsigned long)(w >> 10) : 2;
}

// After any subtraction a queue's sums are kept at least average × the
// smallest divider, so rounding cannot leave a 0 sum beside an average.
void pelt_apply_lower_bounds(sched_avg *q);
// Attaches an entity's contribution (entity weight scaled down) to a queue
// record, aligning the entity with the queue first; answers the entity's
// unweighted load sum, which the queue's pending propagation gains.
u64 pelt_attach_avg(sched_avg *q, sched_avg *se, unsigned long se_weight);
// Removes an entity's contribution; answers the load sum to take off the
// pending propagation.
u64 pelt_detach_avg(sched_avg *q, const sched_avg *se, unsigned long se_weight);
// Folds contributions removed without the queue's lock; answers the change
// of the pending propagation (negative).
s64 pelt_fold_removed(sched_avg *q, unsigned long load, unsigned long util, unsigned long runnable);

// A task's utilization estimate: the larger of ewma and enqueued.
static inline unsigned long util_est_of(const util_est *ue)
{
    unsigned long e = ue->enqueued & ~UTIL_AVG_UNCHANGED;
    return ue->ewma > e ? ue->ewma : e;
}
// The sleep-dequeue update of a task's estimate from its utilization;
// answers whether the record was stored.
bool util_est_sleep_update(util_est *ue, unsigned long util, unsigned long cpu_max_capacity, bool fastup);
// The initial utilization of a new task on a queue; answers the value for
// util_avg (and runnable_avg).
unsigned long pelt_initial_util(const sched_avg *q, unsigned long cur_util, u64 weight_hr,
                                unsigned long cpu_max_capacity);
// The change a queue publishes into its group's load, or 0 while it stays
// within 1/64 of the last contribution.
long tg_load_publish_delta(unsigned long load_avg, unsigned long contrib);

// ---- the fair class's load tracking on run queues (kernel only) ----------------
#ifndef VMOVREL_HOST
struct rq;
struct cfs_rq;
struct task_struct;

// Flags of update_load_avg.
#define UPDATE_TG 0x1     // publish the queue's change into its group's load
#define SKIP_AGE_LOAD 0x2 // do not age the entity first
#define DO_ATTACH 0x4     // attach an entity that has no last_update_time
#define DO_DETACH 0x8     // detach the entity

// The signal updates on the PELT clock; each answers 1 when a period
// boundary was crossed.
int __update_load_avg_blocked_se(u64 now, fair_entity *se);
int __update_load_avg_se(u64 now, cfs_rq *cfs_rq, fair_entity *se);
int __update_load_avg_cfs_rq(u64 now, cfs_rq *cfs_rq);
int update_rt_rq_load_avg(u64 now, rq *rq, int running);
int update_dl_rq_load_avg(u64 now, rq *rq, int running);
int update_thermal_load_avg(u64 now, rq *rq, u64 capacity);

// The PELT clock (advanced by update_rq_clock) synchronised with the task
// clock at idle entry; the second name is the fair pick's.
void pelt_mark_rq_idle(rq *rq);
void update_idle_rq_clock_pelt(rq *rq);
// The load-tracking time of a fair queue.
u64 cfs_rq_clock_pelt(cfs_rq *cfs_rq);

void update_load_avg(cfs_rq *cfs_rq, fair_entity *se, int flags);
void attach_entity_load_avg(cfs_rq *cfs_rq, fair_entity *se);
void detach_entity_load_avg(cfs_rq *cfs_rq, fair_entity *se);
void attach_entity_cfs_rq(fair_entity *se);
void detach_entity_cfs_rq(fair_entity *se);
void propagate_entity_cfs_rq(fair_entity *se);
void remove_entity_load_avg(fair_entity *se);
// The idle-lag correction of a task leaving an idle CPU by wake-up migration.
void migrate_se_pelt_lag(fair_entity *se);
void update_tg_load_avg(cfs_rq *cfs_rq);
void update_blocked_averages(int cpu);
void init_entity_runnable_average(fair_entity *se);
void post_init_entity_util_avg(task_struct *p);
void set_task_rq_fair(fair_entity *se, cfs_rq *prev, cfs_rq *next);
bool list_add_leaf_cfs_rq(cfs_rq *cfs_rq);
void list_del_leaf_cfs_rq(cfs_rq *cfs_rq);
void update_cfs_rq_h_load(cfs_rq *cfs_rq);
unsigned long task_h_load(task_struct *p);

// Utilization estimate bookkeeping of enqueue and dequeue.
void util_est_enqueue(cfs_rq *cfs_rq, task_struct *p);
void util_est_dequeue(cfs_rq *cfs_rq, task_struct *p);
void util_est_update(cfs_rq *cfs_rq, task_struct *p, bool task_sleep);

// Utilization of a CPU's fair work, and what it would be with p on dst.
unsigned long cpu_util_cfs(int cpu);
unsigned long cpu_util_next(int cpu, task_struct *p, int dst_cpu);
unsigned long task_util_est(task_struct *p);
unsigned long capacity_of(int cpu);
unsigned long capacity_orig_of(int cpu);

// The CPU-frequency hook of a run queue's CPU (I/O wait is flag 1).
#define SCHED_CPUFREQ_IOWAIT 0x1
void cpufreq_update_util(rq *rq, unsigned int flags);
#endif
