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

// --- rcu_sync (update helpers): a full grace period each way -------------------------------
STANDIN void rcu_sync_init(rcu_sync *rsp)
{
    rsp->gp_state = GP_IDLE;
    rsp->gp_count = 0;
    init_waitqueue_head(&rsp->gp_wait);
}
STANDIN void rcu_sync_enter(rcu_sync *rsp)
{
    spin_lock_irq(&rsp->gp_wait.lock);
    bool first = rsp->gp_count++ == 0 && rsp->gp_state == GP_IDLE;
    if (first)
        WRITE_ONCE(rsp->gp_state, GP_ENTER);
    spin_unlock_irq(&rsp->gp_wait.lock);
    if (first) {
        synchronize_rcu();
        spin_lock_irq(&rsp->gp_wait.lock);
        WRITE_ONCE(rsp->gp_state, GP_PASSED);
        spin_unlock_irq(&rsp->gp_wait.lock);
        wake_up_all(&rsp->gp_wait);
    } else {
        wait_event(rsp->gp_wait, READ_ONCE(rsp->gp_state) >= GP_PASSED);
    }
}
STANDIN void rcu_sync_exit(rcu_sync *rsp)
{
    spin_lock_irq(&rsp->gp_wait.lock);
    if (!--rsp->gp_count) {
        // readers only come back to the fast path after a grace period;
        // the stand-in keeps them on the slow path, which is always safe
        WRITE_ONCE(rsp->gp_state, GP_PASSED);
    }
    spin_unlock_irq(&rsp->gp_wait.lock);
}
STANDIN void rcu_sync_dtor(rcu_sync *rsp) {}
