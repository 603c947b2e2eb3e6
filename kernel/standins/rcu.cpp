// Stand-ins of RCU's neighbours: the RCU update helpers and read side.
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// --- RCU update helpers (sleepable RCU and update helpers) --------------------------
// Kernel code is not preempted involuntarily: a read-side section needs
// nothing but a compiler barrier.
STANDIN void rcu_read_lock(void) { barrier(); }
STANDIN void rcu_read_unlock(void) { barrier(); }
STANDIN bool rcu_read_lock_held(void) { return true; }
// The scheduler has not announced itself: grace periods are immediate.
STANDIN int rcu_scheduler_active;
STANDIN bool rcu_gp_is_normal(void) { return false; }
STANDIN bool rcu_gp_is_expedited(void) { return false; }
STANDIN bool rcu_inkernel_boot_has_ended(void) { return false; }
// "rcupdate." stall parameters at their defaults
STANDIN int rcu_cpu_stall_timeout = 21;
STANDIN int rcu_exp_cpu_stall_timeout;
STANDIN int rcu_cpu_stall_suppress;
STANDIN int rcu_cpu_stall_suppress_at_boot;
