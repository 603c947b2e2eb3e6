#pragma once
// The fair class's internal interface: what fair.cpp offers the load
// tracking and balancing code, and what it calls of them.
#include "sched.h"

// Tunables (nanoseconds; the scaled ones are multiplied by the CPU factor).
extern unsigned int sysctl_sched_latency;
extern unsigned int sysctl_sched_min_granularity;
extern unsigned int sysctl_sched_idle_min_granularity;
extern unsigned int sysctl_sched_wakeup_granularity;
extern unsigned int sched_nr_latency; // the number of tasks above which the period grows
extern unsigned int sysctl_sched_tunable_scaling;
extern unsigned int sysctl_sched_child_runs_first;
#define SCHED_TUNABLESCALING_NONE 0
#define SCHED_TUNABLESCALING_LOG 1
#define SCHED_TUNABLESCALING_LINEAR 2
unsigned int sched_tunable_factor(unsigned int mode, unsigned int cpus);
unsigned int get_update_sysctl_factor(void);
void update_sysctl(void);
int sched_update_scaling(void);

// The marker pick_next_task_fair answers when new-idle balancing pulled in
// a task of a higher class: the core restarts its class walk.
#define RETRY_TASK ((task_struct *)-1UL)

u64 __calc_delta(u64 delta_exec, unsigned long weight, load_weight *lw);
u64 sched_slice(cfs_rq *cfs_rq, fair_entity *se);
void place_entity(cfs_rq *cfs_rq, fair_entity *se, int initial);
void update_min_vruntime(cfs_rq *cfs_rq);
void __enqueue_entity(cfs_rq *cfs_rq, fair_entity *se);
void __dequeue_entity(cfs_rq *cfs_rq, fair_entity *se);
fair_entity *__pick_first_entity(cfs_rq *cfs_rq);
fair_entity *__pick_last_entity(cfs_rq *cfs_rq);
void enqueue_entity(cfs_rq *cfs_rq, fair_entity *se, int flags);
void dequeue_entity(cfs_rq *cfs_rq, fair_entity *se, int flags);
int wakeup_preempt_entity(fair_entity *curr, fair_entity *se);
task_struct *pick_next_task_fair(rq *rq, task_struct *prev, rq_flags *rf);
void hrtick_update(rq *rq);
void init_entity_fair(task_struct *p);

// ---- load tracking, wake-up placement and balancing (their own files) ----
#define UPDATE_TG 0x1
#define SKIP_AGE_LOAD 0x2
#define DO_ATTACH 0x4
#define DO_DETACH 0x8
void update_load_avg(cfs_rq *cfs_rq, fair_entity *se, int flags);
void attach_entity_cfs_rq(fair_entity *se);
void detach_entity_cfs_rq(fair_entity *se);
void remove_entity_load_avg(fair_entity *se);
void init_entity_runnable_average(fair_entity *se);
void post_init_entity_util_avg(task_struct *p);
void util_est_enqueue(cfs_rq *cfs_rq, task_struct *p);
void util_est_dequeue(cfs_rq *cfs_rq, task_struct *p);
void util_est_update(cfs_rq *cfs_rq, task_struct *p, bool task_sleep);
void update_idle_rq_clock_pelt(rq *rq);
int select_task_rq_fair(task_struct *p, int prev_cpu, int wake_flags);
int newidle_balance(rq *this_rq, rq_flags *rf);
void update_misfit_status(task_struct *p, rq *rq);
void update_overutilized_status(rq *rq);
void cpuacct_charge(task_struct *tsk, u64 cputime);
