#pragma once
// Tasks RCU flavours: the shared record, queues and grace-period states.
#include <ovrel/irq_work.h>
#include <ovrel/list.h>
#include <ovrel/mutex.h>
#include <ovrel/percpu.h>
#include <ovrel/rcu_segcblist.h>
#include <ovrel/rcuwait.h>
#include <ovrel/spinlock.h>
#include <ovrel/workqueue.h>
#include <ovrel/completion.h>
#include <ovrel/log2.h>
#include <ovrel/rcutree.h>

struct rcu_tasks;
typedef void (*rcu_tasks_gp_func_t)(rcu_tasks *rtp);
typedef void (*pregp_func_t)(list_head *hop);
typedef void (*pertask_func_t)(task_struct *t, list_head *hop);
typedef void (*postscan_func_t)(list_head *hop);
typedef void (*holdouts_func_t)(list_head *hop, bool ndrpt, bool *frptp);
typedef void (*postgp_func_t)(rcu_tasks *rtp);

// One flavour's callback queue on one CPU.
struct rcu_tasks_percpu {
    rcu_segcblist cblist __guarded_by(lock);
    spinlock lock;
    unsigned long rtp_jiffies;
    unsigned long rtp_n_lock_retries;
    work_struct rtp_work;
    irq_work rtp_irq_work;
    rcu_head barrier_q_head;
    list_head rtp_blkd_tasks; // blocked Trace readers; guarded by lock
    int cpu;
    rcu_tasks *rtpp;
};

struct rcu_tasks {
    rcuwait cbs_wait;
    spinlock cbs_gbl_lock;
    mutex tasks_gp_mutex;
    int gp_state;
    int gp_sleep;
    int init_fract;
    unsigned long gp_jiffies;
    unsigned long gp_start;
    unsigned long tasks_gp_seq;
    unsigned long n_ipis;
    unsigned long n_ipis_fails;
    task_struct *kthread_ptr;
    rcu_tasks_gp_func_t gp_func;
    pregp_func_t pregp_func;
    pertask_func_t pertask_func;
    postscan_func_t postscan_func;
    holdouts_func_t holdouts_func;
    postgp_func_t postgp_func;
    call_rcu_func_t call_func;
    rcu_tasks_percpu *rtpcpu;
    int percpu_enqueue_shift;
    int percpu_enqueue_lim;
    int percpu_dequeue_lim;
    unsigned long percpu_dequeue_gpseq;
    mutex barrier_q_mutex;
    atomic_t barrier_q_count;
    completion barrier_q_completion;
    unsigned long barrier_q_seq;
    const char *name;
    const char *kname;
};

// Grace-period states (gp_state), in the order of their names.
enum {
    RTGS_INIT = 0,
    RTGS_WAIT_WAIT_CBS = 1,
    RTGS_WAIT_GP = 2,
    RTGS_PRE_WAIT_GP = 3,
    RTGS_SCAN_TASKLIST = 4,
    RTGS_POST_SCAN_TASKLIST = 5,
    RTGS_WAIT_SCAN_HOLDOUTS = 6,
    RTGS_SCAN_HOLDOUTS = 7,
    RTGS_POST_GP = 8,
    RTGS_WAIT_READERS = 9,
    RTGS_INVOKE_CBS = 10,
    RTGS_WAIT_CBS = 11,
};

// The name the state report prints for a state, "???" when out of range.
const char *tasks_gp_state_name(int state);
// The queue geometry for a number of queues over nr_cpu_ids CPU ids.
int rcu_tasks_enqueue_shift(int lim, int nr_cpu_ids);

// Shared by the flavours (tasks.cpp).
void set_tasks_gp_state(rcu_tasks *rtp, int newstate);
// Sets the queue geometry and readies every CPU's queue.
void cblist_init_generic(rcu_tasks *rtp);
void call_rcu_tasks_generic(rcu_head *rhp, rcu_callback_t func, rcu_tasks *rtp);
void synchronize_rcu_tasks_generic(rcu_tasks *rtp);
void rcu_barrier_tasks_generic(rcu_tasks *rtp);
void rcu_spawn_tasks_kthread_generic(rcu_tasks *rtp);
void show_rcu_tasks_generic_gp_kthread(rcu_tasks *rtp, const char *s);
void call_rcu_tasks_iw_wakeup(irq_work *iwp);
void rcu_tasks_invoke_cbs_wq(work_struct *wp);
// Decides a Trace reader that is off its CPU (run through task_call_func
// with the holdout list): 0 when decided, -EINVAL when it must be looked at again.
int trc_inspect_reader(task_struct *t, void *bhp_in);
// Sets the Trace flavour up and starts its thread (tasks_trace.cpp).
void rcu_tasks_trace_init(void);

// A flavour with its static per-CPU queues (CPU 0's lock static).
#define DEFINE_RCU_TASKS(rt_name, sleep, fract, gp, call, n, ...)                                                    \
    static DEFINE_PER_CPU(rcu_tasks_percpu, rt_name##__percpu) = {                               \
        .lock = __SPIN_LOCK_UNLOCKED(rt_name##__percpu.cbs_pcpu_lock),                           \
        .rtp_irq_work = IRQ_WORK_INIT_HARD(call_rcu_tasks_iw_wakeup),                            \
    };                                                                                           \
    rcu_tasks rt_name = {                                                                        \
        .cbs_gbl_lock = __SPIN_LOCK_UNLOCKED(rt_name.cbs_gbl_lock),                              \
        .tasks_gp_mutex = __MUTEX_INITIALIZER(rt_name.tasks_gp_mutex),                           \
        .gp_sleep = sleep,                                                                       \
        .init_fract = fract,                                                                     \
        .gp_func = gp,                                                                           \
        __VA_ARGS__                                                                              \
        .call_func = call,                                                                       \
        .rtpcpu = &rt_name##__percpu,                                                            \
        .percpu_enqueue_shift = order_base_2(NR_CPUS),                                           \
        .percpu_enqueue_lim = 1,                                                                 \
        .percpu_dequeue_lim = 1,                                                                 \
        .barrier_q_mutex = __MUTEX_INITIALIZER(rt_name.barrier_q_mutex),                         \
        .barrier_q_seq = (0UL - 50UL) << RCU_SEQ_CTR_SHIFT,                                      \
        .name = n,                                                                               \
        .kname = #rt_name,                                                                       \
    }

