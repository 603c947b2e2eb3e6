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

#define rcu_dereference(p) __atomic_load_n(&(p), __ATOMIC_CONSUME)
#define rcu_dereference_raw(p) rcu_dereference(p)
#define rcu_dereference_check(p, c) rcu_dereference(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_access_pointer(p) READ_ONCE(p)
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#define RCU_INIT_POINTER(p, v) WRITE_ONCE(p, v)

// declared ahead of its implementation (RCU tree): the hot-plug hooks
void rcu_cpu_starting(unsigned int cpu);
void rcutree_report_cpu_dead(void);
void rcutree_migrate_callbacks(int cpu);
int rcutree_prepare_cpu(unsigned int cpu);
int rcutree_dead_cpu(unsigned int cpu);
int rcutree_dying_cpu(unsigned int cpu);
int rcutree_online_cpu(unsigned int cpu);
int rcutree_offline_cpu(unsigned int cpu);
// A momentary quiescent state of a CPU spinning with interrupts masked.
void rcu_momentary_eqs(void);
