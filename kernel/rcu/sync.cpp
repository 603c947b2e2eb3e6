// rcu_sync: the writer-side switch of readers between a fast and a slow
// path. The first writer in waits for a normal grace period (so that every
// reader that saw the idle state has left) before the state is GP_PASSED;
// the last writer out queues a callback that returns the state to idle one
// grace period later, unless a writer came back meanwhile (GP_REPLAY keeps
// the callback going for another grace period).
//
// Locking: gp_wait.lock guards gp_state and gp_count; it is taken with
// interrupts masked since the callback runs from RCU's callback context.
#include <ovrel/rcu_sync.h>
#include <ovrel/bug.h>
#include <ovrel/guard.h>
#include <ovrel/sched.h>
#include <ovrel/string.h>

void rcu_sync_init(rcu_sync *rsp)
{
    memset(rsp, 0, sizeof(*rsp));
    init_waitqueue_head(&rsp->gp_wait);
}

void rcu_sync_enter_start(rcu_sync *rsp)
{
    rsp->gp_count++;
    rsp->gp_state = GP_PASSED;
}

static void rcu_sync_func(rcu_head *rhp);

static void rcu_sync_call(rcu_sync *rsp) { call_rcu(&rsp->cb_head, rcu_sync_func); }

// The grace period after an enter or an exit has passed.
static void rcu_sync_func(rcu_head *rhp)
{
    rcu_sync *rsp = container_of(rhp, rcu_sync, cb_head);
    unsigned long flags;

    WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == GP_IDLE);
    WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == GP_PASSED);

    spin_lock_irqsave(&rsp->gp_wait.lock, flags);
    if (rsp->gp_count) {
        // a writer entered meanwhile: readers stay on the slow path
        WRITE_ONCE(rsp->gp_state, GP_PASSED);
        spin_unlock_irqrestore(&rsp->gp_wait.lock, flags);
        wake_up_all(&rsp->gp_wait);
        return;
    }
    if (rsp->gp_state == GP_REPLAY) {
        // a writer came and went during the grace period: wait one more
        WRITE_ONCE(rsp->gp_state, GP_EXIT);
        rcu_sync_call(rsp);
    } else {
        // one grace period after the last exit: readers may use the fast path
        WRITE_ONCE(rsp->gp_state, GP_IDLE);
    }
    spin_unlock_irqrestore(&rsp->gp_wait.lock, flags);
}

void rcu_sync_enter(rcu_sync *rsp)
{
    int gp_state;

    spin_lock_irq(&rsp->gp_wait.lock);
    gp_state = rsp->gp_state;
    if (gp_state == GP_IDLE) {
        WRITE_ONCE(rsp->gp_state, GP_ENTER);
        WARN_ON_ONCE(rsp->gp_count);
    }
    rsp->gp_count++;
    spin_unlock_irq(&rsp->gp_wait.lock);

    if (gp_state == GP_IDLE) {
        // Every reader that saw the idle state has left after this grace
        // period; the callback function moves the state on (GP_PASSED).
        synchronize_rcu();
        rcu_sync_func(&rsp->cb_head);
        return;
    }
    (void)__cond_resched();
    wait_event(rsp->gp_wait, READ_ONCE(rsp->gp_state) >= GP_PASSED);
}

void rcu_sync_exit(rcu_sync *rsp)
{
    WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == GP_IDLE);
    WARN_ON_ONCE(READ_ONCE(rsp->gp_count) == 0);

    spin_lock_irq(&rsp->gp_wait.lock);
    if (!--rsp->gp_count) {
        if (rsp->gp_state == GP_PASSED) {
            WRITE_ONCE(rsp->gp_state, GP_EXIT);
            rcu_sync_call(rsp);
        } else if (rsp->gp_state == GP_EXIT) {
            WRITE_ONCE(rsp->gp_state, GP_REPLAY);
        }
    }
    spin_unlock_irq(&rsp->gp_wait.lock);
}

void rcu_sync_dtor(rcu_sync *rsp)
{
    int gp_state;

    WARN_ON_ONCE(READ_ONCE(rsp->gp_count));
    WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == GP_PASSED);

    spin_lock_irq(&rsp->gp_wait.lock);
    if (rsp->gp_state == GP_REPLAY)
        WRITE_ONCE(rsp->gp_state, GP_EXIT);
    gp_state = rsp->gp_state;
    spin_unlock_irq(&rsp->gp_wait.lock);

    if (gp_state != GP_IDLE) {
        rcu_barrier();
        WARN_ON_ONCE(rsp->gp_state != GP_IDLE);
    }
}
