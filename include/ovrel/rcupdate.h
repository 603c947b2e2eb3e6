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
