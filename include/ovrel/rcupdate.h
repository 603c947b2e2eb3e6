#pragma once
// Read-copy update: readers run lock-free between rcu_read_lock and
// rcu_read_unlock; writers publish with rcu_assign_pointer and free what
// readers may still see only after a grace period (call_rcu,
// synchronize_rcu, kfree_rcu). Host builds back this with a real RCU.
#include <ovrel/compiler.h>

struct rcu_head {
    rcu_head *next;
    void (*func)(rcu_head *head);
};
typedef void (*rcu_callback_t)(rcu_head *head);

void rcu_read_lock(void);
void rcu_read_unlock(void);
bool rcu_read_lock_held(void);
void synchronize_rcu(void);
void call_rcu(rcu_head *head, rcu_callback_t func);
void rcu_barrier(void);
// Frees `ptr` (a record that embeds an rcu_head) after a grace period.
void kvfree_call_rcu(rcu_head *head, void *ptr);
#define kfree_rcu(ptr, field) kvfree_call_rcu(&(ptr)->field, (void *)(ptr))

// How far the scheduler is in its start-up, as RCU sees it: inactive (one
// CPU, no context switch yet: every grace period has passed), init (the
// scheduler runs but RCU's threads may not yet), running.
#define RCU_SCHEDULER_INACTIVE 0
#define RCU_SCHEDULER_INIT 1
#define RCU_SCHEDULER_RUNNING 2
extern int rcu_scheduler_active;

// Waits for an expedited grace period (interrupts the CPUs).
void synchronize_rcu_expedited(void);
// Polled grace periods: a cookie now, a test later.
unsigned long get_state_synchronize_rcu(void);
unsigned long start_poll_synchronize_rcu(void);
bool poll_state_synchronize_rcu(unsigned long oldstate);
void cond_synchronize_rcu(unsigned long oldstate);
unsigned long start_poll_synchronize_rcu_expedited(void);
void cond_synchronize_rcu_expedited(unsigned long oldstate);
struct rcu_gp_oldstate;
void get_completed_synchronize_rcu_full(rcu_gp_oldstate *rgosp);
void get_state_synchronize_rcu_full(rcu_gp_oldstate *rgosp);
void start_poll_synchronize_rcu_full(rcu_gp_oldstate *rgosp);
bool poll_state_synchronize_rcu_full(rcu_gp_oldstate *rgosp);
void cond_synchronize_rcu_full(rcu_gp_oldstate *rgosp);
void start_poll_synchronize_rcu_expedited_full(rcu_gp_oldstate *rgosp);
void cond_synchronize_rcu_expedited_full(rcu_gp_oldstate *rgosp);

// Quiescent states reported by the scheduler, the tick and softirqs.
void rcu_note_context_switch(bool preempt);
void rcu_all_qs(void);
void rcu_momentary_eqs(void);
void rcu_softirq_qs(void);
void rcu_sched_clock_irq(int user);
struct task_struct;
void rcu_preempt_deferred_qs(task_struct *t);
void __rcu_irq_enter_check_tick(void);
bool rcu_is_watching(void);
bool rcu_needs_cpu(void);
void exit_rcu(void);
// Whether forcing normal / expedited grace periods system-wide is asked.
bool rcu_gp_is_normal(void);
bool rcu_gp_is_expedited(void);

#define rcu_dereference(p) __atomic_load_n(&(p), __ATOMIC_CONSUME)
#define rcu_dereference_raw(p) rcu_dereference(p)
#define rcu_dereference_check(p, c) rcu_dereference(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_access_pointer(p) READ_ONCE(p)
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#define RCU_INIT_POINTER(p, v) WRITE_ONCE(p, v)

// CPU hot-plug hooks of tree RCU (the "RCU/tree:*" states and the direct
// calls of the bring-up and take-down paths).
void rcu_cpu_starting(unsigned int cpu);
void rcutree_report_cpu_dead(void);
void rcutree_migrate_callbacks(int cpu);
int rcutree_prepare_cpu(unsigned int cpu);
int rcutree_dead_cpu(unsigned int cpu);
int rcutree_dying_cpu(unsigned int cpu);
int rcutree_online_cpu(unsigned int cpu);
int rcutree_offline_cpu(unsigned int cpu);
// --- update functions --------------------------------------------------------------

// Scheduler states as RCU sees them: nothing runs but the boot task, the
// scheduler is starting, tasks are scheduled.
#define RCU_SCHEDULER_INACTIVE 0
#define RCU_SCHEDULER_INIT 1
#define RCU_SCHEDULER_RUNNING 2
extern int rcu_scheduler_active;

// Whether grace periods must be normal (no expediting) or should all be expedited.
bool rcu_gp_is_normal(void);
bool rcu_gp_is_expedited(void);
void rcu_expedite_gp(void);
void rcu_unexpedite_gp(void);
// Called once the kernel has finished booting: ends the boot-time expediting.
void rcu_end_inkernel_boot(void);
bool rcu_inkernel_boot_has_ended(void);
void rcu_set_runtime_mode(void);
void rcupdate_announce_bootup_oddness(void);

// How a flavour queues a callback (call_rcu, call_srcu's wrappers, Tasks RCU's).
typedef void (*call_rcu_func_t)(rcu_head *head, rcu_callback_t func);
// A cookie that the polling functions treat as already completed.
unsigned long get_completed_synchronize_rcu(void);
void do_trace_rcu_torture_read(const char *rcutorturename, rcu_head *rhp, unsigned long secs,
                               unsigned long c_old, unsigned long c);
void rcu_test_sync_prims(void);
void rcu_early_boot_tests(void);

// Tunables of the "rcupdate." group used by the stall code and Tasks RCU.
extern int rcu_expedited, rcu_normal;
extern int rcu_cpu_stall_timeout, rcu_exp_cpu_stall_timeout, rcu_cpu_stall_suppress;
extern int rcu_cpu_stall_suppress_at_boot, rcu_cpu_stall_ftrace_dump;
extern int rcu_task_ipi_delay, rcu_task_stall_timeout, rcu_task_stall_info, rcu_task_stall_info_mult;
extern int rcu_task_enqueue_lim, rcu_task_contend_lim, rcu_task_collapse_lim;

// --- Tasks RCU --------------------------------------------------------------------
// The Rude flavour: a grace period makes every online CPU schedule.
void call_rcu_tasks_rude(rcu_head *rhp, rcu_callback_t func);
void synchronize_rcu_tasks_rude(void);
void rcu_barrier_tasks_rude(void);
void show_rcu_tasks_rude_gp_kthread(void);
void show_rcu_tasks_trace_gp_kthread(void);
void show_rcu_tasks_gp_kthreads(void);
// Start-up (process 1): the flavours' grace-period threads.
void rcu_init_tasks_generic(void);
