#pragma once
// The scheduling entities a task embeds: its fair-class entity, its
// real-time entity and its deadline entity. The run queues that hold them
// are private to the scheduler (kernel/sched/sched.h).
#include <ovrel/types.h>
#include <ovrel/hrtimer.h>
#include <ovrel/list.h>
#include <ovrel/rbtree.h>

struct cfs_rq;

// A weight with 10 extra fraction bits (nice 0 is 1048576) and its cached
// inverse (2^32 - 1 divided by the scaled-down weight; 0: not computed).
struct load_weight {
    unsigned long weight;
    u32 inverse_weight;
};

// Utilization estimate of an entity; the top bit of `enqueued` marks a
// utilization unchanged since enqueue.
struct util_est {
    u32 enqueued;
    u32 ewma;
};

// Load-tracking record (kept by the load-tracking code).
struct sched_avg {
    u64 last_update_time;
    u64 load_sum;
    u64 runnable_sum;
    u32 util_sum;
    u32 period_contrib;
    unsigned long load_avg;
    unsigned long runnable_avg;
    unsigned long util_avg;
    util_est util_est;
};

// Schedule statistics of an entity, counted only while statistics are on.
struct sched_statistics {
    u64 wait_start, wait_max, wait_count, wait_sum, iowait_count, iowait_sum;
    u64 sleep_start, sleep_max, sum_sleep_runtime;
    u64 block_start, block_max, sum_block_runtime;
    u64 exec_max, slice_max;
    u64 nr_migrations_cold, nr_failed_migrations_affine, nr_failed_migrations_running,
        nr_failed_migrations_hot, nr_forced_migrations;
    u64 nr_wakeups, nr_wakeups_sync, nr_wakeups_migrate, nr_wakeups_local, nr_wakeups_remote,
        nr_wakeups_affine, nr_wakeups_affine_attempts, nr_wakeups_passive, nr_wakeups_idle;
};

// The fair-class entity: one per task, and one per task group per CPU.
struct fair_entity {
    load_weight load;
    rb_node timeline_node;  // in the owner queue's timeline while queued and not current
    list_head group_link;   // a queued task: on the run queue's list of fair tasks
    u32 on_rq;              // queued on (or running from) its owner queue
    u64 exec_start;         // task-clock time of the last accounting; 0: unknown
    u64 sum_exec_runtime;
    u64 vruntime;           // compared only by signed difference
    u64 slice_start_runtime;
    u64 nr_migrations;
    int hierarchy_depth;
    fair_entity *parent_group_entity;
    cfs_rq *owner_queue;
    cfs_rq *own_queue;      // a group entity's own queue; none for a task
    unsigned long runnable_count;
    // ---- load tracking (fair load tracking) ----
    sched_avg avg;
    // ---- statistics ----
    sched_statistics stats;
};

// The real-time entity of a task.
struct sched_rt_entity {
    list_head run_node;        // in one of the run queue's priority lists
    unsigned long timeout;     // ticks run since the task last woke
    unsigned long watchdog_stamp;
    unsigned int time_slice;   // SCHED_RR ticks left
    unsigned short on_rq;
    unsigned short on_list;
    sched_rt_entity *back;
};

// The deadline entity of a task.
struct dl_entity {
    rb_node tree_node;
    u64 param_runtime;
    u64 param_deadline;
    u64 param_period;
    u64 task_bw;
    u64 task_density;
    s64 runtime;
    u64 deadline;
    unsigned int dl_flags;
    unsigned throttled : 1;
    unsigned yielded : 1;
    unsigned non_contending : 1;
    unsigned overrun : 1;
    hrtimer replenish_timer;
    hrtimer inactive_timer;
    dl_entity *pi_entity;
};
