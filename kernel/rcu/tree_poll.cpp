// Synchronous waits for a grace period and the polled interface: cookies
// taken now and tested later, in single and full (normal or expedited) form.
#define pr_fmt(fmt) "rcu: " fmt
#include "tree.h"
#include <ovrel/irqflags.h>

// Before the first context switch of boot there is one CPU and one task:
// every wait is already satisfied. The counters still move one step so that
// cookies and callbacks see a grace period go by.
static void rcu_early_boot_gp(void)
{
    (void)__cond_resched();
    rcu_poll_gp_seq_start_unlocked(&rcu_state.polled_snap);
    rcu_poll_gp_seq_end_unlocked(&rcu_state.polled_snap);
    unsigned long flags;
    local_irq_save(flags);
    WARN_ON_ONCE(num_online_cpus() > 1);
    // Adds one whole unit above the state bits, so the bits below the shift keep their value and
    // no grace period appears to be in progress.
    rcu_state.gp_seq += (1 << RCU_SEQ_CTR_SHIFT);
    // While the count is zero, only the global counter moves. Later, this CPU's leaf and its
    // ancestors take the new value too, and gp_seq_needed is set equal to gp_seq so that no node
    // on the path seems to owe a grace period.
    if (rcu_state.n_online_cpus) {
        for (rcu_node *rnp = rcu_data_this()->leaf; rnp; rnp = rnp->parent)
            rnp->gp_seq_needed = rnp->gp_seq = rcu_state.gp_seq;
    }
    local_irq_restore(flags);
}

// One waiter's record. The callback head is embedded so that wakeme_after_rcu can get back to the
// whole record from the head alone.
struct rcu_synchronize {
    rcu_head head;
    bool done;
    wait_queue_head wq;
};

static void wakeme_after_rcu(rcu_head *head)
{
    auto *rs = container_of(head, rcu_synchronize, head);
    WRITE_ONCE(rs->done, true);
    wake_up(&rs->wq);
}

// Blocks, so it must not be called from inside a read-side critical section: the grace period
// would wait for the very reader that waits for it.
void synchronize_rcu(void)
{
    if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE) {
        rcu_early_boot_gp();
        return;
    }
    if (rcu_gp_is_expedited()) {
        synchronize_rcu_expedited();
        return;
    }
    rcu_synchronize rs;
    init_waitqueue_head(&rs.wq);
    // Must be cleared before call_rcu, since the callback may run as soon as it is queued and the
    // store would then wipe out its result.
    rs.done = false;
    call_rcu(&rs.head, wakeme_after_rcu);
    wait_event(rs.wq, READ_ONCE(rs.done));
}

// Returns the value polled_seq must reach for a full grace period to have passed. It asks for no
// grace period itself, so the cookie completes only if something else starts one.
unsigned long get_state_synchronize_rcu(void)
{
    // Orders the caller's earlier updates before the counter read. Otherwise a grace period that
    // began before an update was visible could satisfy the cookie.
    smp_mb();
    return rcu_seq_snap(&rcu_state.polled_seq);
}

static void start_poll_synchronize_rcu_common(void)
{
    unsigned long flags;
    // Interrupts stay off from the per-CPU lookup to the unlock, so the task cannot migrate
    // between finding the leaf and using it.
    local_irq_save(flags);
    rcu_data *rdp = rcu_data_this();
    rcu_node *rnp = rdp->leaf;
    if (!rnp) { // before boot set-up: the request is remembered by the counters
        local_irq_restore(flags);
        return;
    }
    spin_lock(&rnp->lock);
    bool needwake = rcu_start_this_gp(rnp, rdp, rcu_seq_snap(&rcu_state.gp_seq));
    spin_unlock(&rnp->lock);
    local_irq_restore(flags);
    // The wakeup waits until the leaf lock is dropped, which keeps the thread wakeup out of the
    // locked region.
    if (needwake)
        rcu_gp_kthread_wake();
}

unsigned long start_poll_synchronize_rcu(void)
{
    // The cookie is taken before the request. In the other order it could need a later grace
    // period than the one asked for.
    unsigned long gp_seq = get_state_synchronize_rcu();
    start_poll_synchronize_rcu_common();
    return gp_seq;
}

bool poll_state_synchronize_rcu(unsigned long oldstate)
{
    if (oldstate == RCU_GET_STATE_COMPLETED || rcu_seq_done_exact(&rcu_state.polled_seq, oldstate)) {
        // On success, the caller's next accesses, such as freeing memory, are ordered after the
        // grace period. A false result gives no such ordering.
        smp_mb();
        return true;
    }
    return false;
}

void cond_synchronize_rcu(unsigned long oldstate)
{
    if (!poll_state_synchronize_rcu(oldstate))
        synchronize_rcu();
    else
        smp_mb();
}

void get_completed_synchronize_rcu_full(rcu_gp_oldstate *rgosp)
{
    rgosp->rgos_norm = RCU_GET_STATE_COMPLETED;
    rgosp->rgos_exp = RCU_GET_STATE_COMPLETED;
}

void get_state_synchronize_rcu_full(rcu_gp_oldstate *rgosp)
{
    smp_mb();
    // The normal half comes from the root node, the same copy that poll_state_synchronize_rcu_full
    // tests. rcu_state.gp_seq is written separately and could differ for a moment.
    rgosp->rgos_norm = rcu_seq_snap(&rcu_get_root()->gp_seq);
    smp_mb();
    rgosp->rgos_exp = rcu_seq_snap(&rcu_state.expedited_seq);
}

void start_poll_synchronize_rcu_full(rcu_gp_oldstate *rgosp)
{
    get_state_synchronize_rcu_full(rgosp);
    start_poll_synchronize_rcu_common();
}

bool poll_state_synchronize_rcu_full(rcu_gp_oldstate *rgosp)
{
    smp_mb();
    if (rcu_gp_oldstate_done(rgosp, READ_ONCE(rcu_get_root()->gp_seq), READ_ONCE(rcu_state.expedited_seq))) {
        smp_mb();
        return true;
    }
    return false;
}

void cond_synchronize_rcu_full(rcu_gp_oldstate *rgosp)
{
    if (!poll_state_synchronize_rcu_full(rgosp))
        synchronize_rcu();
}

__no_thread_safety_analysis // the leaf is locked only once RCU is initialised
unsigned long start_poll_synchronize_rcu_expedited(void)
{
    unsigned long s = get_state_synchronize_rcu();
    rcu_node *rnp = rcu_data_of(raw_smp_processor_id())->leaf;
    if (!rnp) // before the tree exists: the boot CPU's first leaf
        rnp = &rcu_state.node[rcu_num_lvls - 1];
    unsigned long flags = 0;
    bool init = READ_ONCE(rcu_state.n_online_cpus);
    if (init)
        spin_lock_irqsave(&rnp->exp_poll_lock, flags);
    if (!poll_state_synchronize_rcu(s)) {
        // Each leaf has a single request slot, which sync_rcu_do_polled_gp empties. If rcu_gp_wq
        // is not there yet, the cookie is stored but no work is queued.
        rnp->exp_poll_request = s;
        if (init && rcu_gp_wq)
            (void)queue_work(rcu_gp_wq, &rnp->exp_poll_work);
    } else {
        smp_mb();
    }
    if (init)
        spin_unlock_irqrestore(&rnp->exp_poll_lock, flags);
    return s;
}

void start_poll_synchronize_rcu_expedited_full(rcu_gp_oldstate *rgosp)
{
    get_state_synchronize_rcu_full(rgosp);
    (void)start_poll_synchronize_rcu_expedited();
}

void cond_synchronize_rcu_expedited(unsigned long oldstate)
{
    if (!poll_state_synchronize_rcu(oldstate))
        synchronize_rcu_expedited();
}

void cond_synchronize_rcu_expedited_full(rcu_gp_oldstate *rgosp)
{
    if (!poll_state_synchronize_rcu_full(rgosp))
        synchronize_rcu_expedited();
}

void sync_rcu_do_polled_gp(work_struct *wp)
{
    rcu_node *rnp = container_of(wp, rcu_node, exp_poll_work);
    unsigned long flags;
    spin_lock_irqsave(&rnp->exp_poll_lock, flags);
    unsigned long s = rnp->exp_poll_request;
    // Taking the request leaves the completed marker behind, so a run that finds nothing new
    // returns at once and a request arriving during the wait below can be told apart.
    rnp->exp_poll_request = RCU_GET_STATE_COMPLETED;
    spin_unlock_irqrestore(&rnp->exp_poll_lock, flags);
    if (s == RCU_GET_STATE_COMPLETED)
        return;
    // Repeats until the cookie itself tests as done. As i starts at 0, the messages appear after
    // the 11th and 21st waits, which reports a stuck cookie without flooding the log.
    for (int i = 0; !poll_state_synchronize_rcu(s); i++) {
        synchronize_rcu_expedited();
        if (i == 10 || i == 20)
            pr_info("%s: i = %d s = %lx gp_seq_polled = %lx\n", __func__, i, s, rcu_state.polled_seq);
    }
    spin_lock_irqsave(&rnp->exp_poll_lock, flags);
    // A request stored during the loop may be covered by the waits just made, in which case it is
    // cleared. One still unsatisfied stays in the slot for the work queued with it.
    s = rnp->exp_poll_request;
    if (poll_state_synchronize_rcu(s))
        rnp->exp_poll_request = RCU_GET_STATE_COMPLETED;
    spin_unlock_irqrestore(&rnp->exp_poll_lock, flags);
}
