// Tree RCU: the global state, the rcu_node tree, the grace-period thread
// "rcu_sched" that starts, drives and ends every normal grace period, and
// the funnel through which grace periods are requested.
#define pr_fmt(fmt) "rcu: " fmt
#include <ovrel/srcu.h>
#include "tree.h"
#include <ovrel/init.h>
#include <ovrel/moduleparam.h>
#include <ovrel/interrupt.h>
#include <ovrel/err.h>
#include <ovrel/kthread.h>
#include <ovrel/panic.h>
#include <ovrel/preempt.h>
#include <ovrel/kernel.h>

#undef MODULE_PARAM_PREFIX
// Gives the parameters below their boot-time spelling, for example rcutree.kthread_prio=5. Mode
// 0444 makes them readable but not writable at run time, so code here may read them without
// guarding against later changes by an administrator.
#define MODULE_PARAM_PREFIX "rcutree."

struct rcu_state rcu_state = {
    .gp_seq = RCU_GP_SEQ_INIT,
    .gp_state = RCU_GP_IDLE,
    .polled_seq = RCU_GP_SEQ_INIT,
    .name = "rcu_sched",
    .abbr = 's',
};
DEFINE_PER_CPU_ALIGNED(rcu_data, rcu_data_pcpu);
rcu_geometry rcu_geom;
// Starting values for a two-level tree; rcu_init_geometry replaces both with the computed geometry
// before rcu_init_one lays the nodes out.
int rcu_num_lvls = 2, rcu_num_nodes = RCU_NUM_NODES;

// Boot parameters of the tree (the table is with the stall code's).
bool dump_tree;
module_param(dump_tree, bool, 0444);
bool use_softirq = true;
module_param(use_softirq, bool, 0444);
bool rcu_fanout_exact;
module_param(rcu_fanout_exact, bool, 0444);
int rcu_fanout_leaf = RCU_FANOUT_LEAF;
module_param(rcu_fanout_leaf, int, 0444);
int kthread_prio;
module_param(kthread_prio, int, 0444);
int gp_preinit_delay, gp_init_delay, gp_cleanup_delay;
module_param(gp_preinit_delay, int, 0444);
module_param(gp_init_delay, int, 0444);
module_param(gp_cleanup_delay, int, 0444);

// The scheduler may run RCU's threads (set by rcu_spawn_gp_kthread).
int rcu_scheduler_fully_active;
// Both stay null until rcu_init allocates them, so work requested earlier has to wait for that
// point.
workqueue_struct *rcu_gp_wq, *rcu_par_gp_wq;
// Test counter that suppresses the debug slow-downs while non-zero.
static atomic_t *rcu_gp_slow_suppress;

unsigned long rcu_get_gp_seq(void) { return READ_ONCE(rcu_state.gp_seq); }
unsigned long rcu_exp_batches_completed(void) { return READ_ONCE(rcu_state.expedited_seq); }
int rcu_get_gp_kthreads_prio(void) { return kthread_prio; }
void rcutorture_get_gp_data(int test_type, int *flags, unsigned long *gp_seq)
{
    // For other test types the outputs are left untouched, so the caller must preset them.
    if (test_type != 0)
        return;
    *flags = READ_ONCE(rcu_state.gp_flags);
    *gp_seq = rcu_seq_current(&rcu_state.gp_seq);
}
void rcu_gp_slow_register(atomic_t *rgssp)
{
    // There is room for one counter: a second registration warns and then replaces the first.
    WARN_ON_ONCE(rcu_gp_slow_suppress);
    WRITE_ONCE(rcu_gp_slow_suppress, rgssp);
}
void rcu_gp_slow_unregister(atomic_t *rgssp)
{
    // Null is accepted from a caller that does not know the pointer. The slot is emptied in every
    // case, even after a mismatch warning.
    WARN_ON_ONCE(rgssp && rgssp != rcu_gp_slow_suppress && rcu_gp_slow_suppress);
    WRITE_ONCE(rcu_gp_slow_suppress, nullptr);
}
void rcu_gp_set_torture_wait(int duration) { (void)duration; }

// --- polled counter ----------------------------------------------------------------
void rcu_poll_gp_seq_start(unsigned long *snap)
{
    // Joins a polled period that is already running instead of starting another. The snapshot
    // records which period the caller belongs to, for rcu_poll_gp_seq_end to compare.
    if (!rcu_seq_state(rcu_state.polled_seq))
        rcu_seq_start(&rcu_state.polled_seq);
    *snap = rcu_state.polled_seq;
}
void rcu_poll_gp_seq_end(unsigned long *snap)
{
    // Overlapping drivers may share one polled period. The first to finish moves polled_seq on, so
    // the other's snapshot no longer matches and cannot end a later period. A zero snapshot means
    // no start was recorded; clearing it makes a repeated end harmless.
    if (*snap && *snap == rcu_state.polled_seq) {
        rcu_seq_end(&rcu_state.polled_seq);
        *snap = 0;
    } else {
        *snap = 0;
    }
}
// Runs one of the polled-sequence updates under the root's lock, which is
// taken only once RCU is initialised (before that one CPU runs alone).
__no_thread_safety_analysis // the root is locked only once RCU is initialised
static void rcu_poll_gp_seq_locked(void (*update)(unsigned long *), unsigned long *snap)
{
    unsigned long flags = 0;
    rcu_node *rnp = rcu_get_root();
    // Sampled once, so that locking and unlocking follow the same decision.
    bool locked = rcu_state.n_online_cpus;
    if (locked)
        raw_spin_lock_irqsave_rcu_node(rnp, flags);
    update(snap);
    if (locked)
        raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
}
void rcu_poll_gp_seq_start_unlocked(unsigned long *snap)
{
    rcu_poll_gp_seq_locked(rcu_poll_gp_seq_start, snap);
}
void rcu_poll_gp_seq_end_unlocked(unsigned long *snap)
{
    rcu_poll_gp_seq_locked(rcu_poll_gp_seq_end, snap);
}

// --- requesting grace periods --------------------------------------------------------
static void trace_rcu_this_gp(const char *) {}

// Records the wish for grace period gp_seq_req on the way from rnp_start to the root. The caller
// holds rnp_start->lock with interrupts off and still holds it on return; above it one further
// node is locked at a time. True means the caller must call rcu_gp_kthread_wake, after dropping
// its lock as note_gp_changes does.
__no_thread_safety_analysis // climbs the tree, holding the caller's leaf lock throughout
bool rcu_start_this_gp(rcu_node *rnp_start, rcu_data *rdp, unsigned long gp_seq_req)
{
    bool ret = false;
    rcu_node *rnp;
    for (rnp = rnp_start; true; rnp = rnp->parent) {
        if (rnp != rnp_start)
            spin_lock(&rnp->lock);
        // The climb can stop when this node already carries a request at least as late, when the
        // wanted period has started here, or when an ancestor is inside a grace period. In the
        // last case the mark left lower down is found by rcu_gp_cleanup, which visits every node.
        if (ULONG_CMP_GE(rnp->gp_seq_needed, gp_seq_req) || rcu_seq_started(&rnp->gp_seq, gp_seq_req) ||
            (rnp != rnp_start && rcu_seq_state(rcu_seq_current(&rnp->gp_seq)))) {
            trace_rcu_this_gp("Prestarted");
            goto unlock_out;
        }
        WRITE_ONCE(rnp->gp_seq_needed, gp_seq_req);
        if (rcu_seq_state(rcu_seq_current(&rnp->gp_seq))) {
            // clean-up of the running grace period will see the mark
            goto unlock_out;
        }
        // The root is left locked on purpose: the flag update below depends on it.
        if (rnp != rnp_start && rnp->parent)
            spin_unlock(&rnp->lock);
        if (!rnp->parent)
            break; // at the root
    }
    // With a period running, the mark at the root is enough, because rcu_gp_cleanup compares it
    // again under the root lock after its walk.
    if (rcu_gp_in_progress())
        goto unlock_out;
    WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags | RCU_GP_FLAG_INIT);
    WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
    // Without a thread there is nobody to wake, but the flag stays set for the thread's first
    // check or for rcu_gp_run_inline.
    if (!READ_ONCE(rcu_state.gp_kthread))
        goto unlock_out;
    ret = true;
unlock_out:
    // Copies a later request found higher up back to the leaf and the CPU, so their next requests
    // can stop early. Asking for 8 and meeting a node marked 12 leaves 12 in both.
    if (ULONG_CMP_LT(gp_seq_req, rnp->gp_seq_needed)) {
        WRITE_ONCE(rnp_start->gp_seq_needed, rnp->gp_seq_needed);
        WRITE_ONCE(rdp->gp_seq_needed, rnp->gp_seq_needed);
    }
    if (rnp != rnp_start)
        spin_unlock(&rnp->lock);
    return ret;
}

// Runs the wake-up on a CPU that is still online (the caller is dying).
static void rcu_gp_kthread_wake_remote(void *)
{
    wait_queue_head *wq = &rcu_state.gp_wq;
    wake_up(wq);
}

void rcu_gp_kthread_wake(void)
{
    task_struct *t = READ_ONCE(rcu_state.gp_kthread);
    // The thread needs no wake-up from its own task context, since it is plainly running. In an
    // interrupt on top of it, it may be just about to sleep, so the wake-up goes ahead.
    if ((current == t && !in_hardirq() && !in_serving_softirq()) || !READ_ONCE(rcu_state.gp_flags) || !t)
        return;
    WRITE_ONCE(rcu_state.gp_wake_time, jiffies);
    WRITE_ONCE(rcu_state.gp_wake_seq, READ_ONCE(rcu_state.gp_seq));
    if (!cpu_online(smp_processor_id())) {
        int cpu = cpumask_first(cpu_online_mask);
        if (smp_call_function_single(cpu, rcu_gp_kthread_wake_remote, nullptr, 0))
            WARN_ON_ONCE(1);
        return;
    }
    wake_up(&rcu_state.gp_wq);
}

// --- bringing a CPU up to date -------------------------------------------------------
__no_thread_safety_analysis // the caller holds rnp->lock
bool __note_gp_changes(rcu_node *rnp, rcu_data *rdp)
{
    bool ret = false;
    bool need_qs;
    // The node's sequence is what this CPU is compared with; equal values mean it has already seen
    // the latest start or end.
    if (rdp->gp_seq == rnp->gp_seq)
        return false;
    // A period ended since the last look, so waiting callbacks can move forward; otherwise new
    // ones are merely assigned a period to wait for. A wrapped sequence cannot be compared and is
    // treated as ended. Offloaded CPUs are left out of both steps.
    if (rcu_seq_completed_gp(rdp->gp_seq, rnp->gp_seq) || unlikely(READ_ONCE(rdp->gp_wrapped))) {
        if (!rcu_rdp_is_offloaded(rdp))
            ret = rcu_advance_cbs(rnp, rdp);
        rdp->needs_qs = false;
    } else {
        if (!rcu_rdp_is_offloaded(rdp))
            ret = rcu_accelerate_cbs(rnp, rdp);
        // Still owed only while the node's bit is set: the report may have been made on this CPU's
        // behalf meanwhile.
        if (rdp->needs_qs)
            rdp->needs_qs = !!(rnp->qsmask & rdp->grp_mask);
    }
    if (rcu_seq_new_gp(rdp->gp_seq, rnp->gp_seq) || unlikely(READ_ONCE(rdp->gp_wrapped))) {
        // A clear bit means the new period does not wait for this CPU, so it must not try to
        // report for it.
        need_qs = !!(rnp->qsmask & rdp->grp_mask);
        WRITE_ONCE(rdp->qs_pending.b.normal, need_qs);
        rdp->needs_qs = need_qs;
        rdp->ticks_in_gp = 0;
        rdp->last_resched_kick = jiffies;
    }
    rdp->gp_seq = rnp->gp_seq;
    bool was_wrapped = rdp->gp_wrapped;
    // After a wrap the order of the two values means nothing, so the node's mark is taken over
    // without regard to the comparison.
    if (ULONG_CMP_LT(rdp->gp_seq_needed, rnp->gp_seq_needed) || was_wrapped)
        WRITE_ONCE(rdp->gp_seq_needed, rnp->gp_seq_needed);
    WRITE_ONCE(rdp->gp_wrapped, false);
    if (rcu_seq_wrapped(rdp->gp_seq, rnp->gp_seq))
        WRITE_ONCE(rdp->gp_wrapped, true);
    if (rcu_seq_wrapped(rdp->stall_iw_gp_seq, rnp->gp_seq))
        rdp->stall_iw_gp_seq = rnp->gp_seq + ULONG_MAX / 4;
    return ret;
}

void note_gp_changes(rcu_data *rdp)
{
    unsigned long flags;
    local_irq_save(flags);
    rcu_node *rnp = rdp->leaf;
    // The first test runs without the lock to keep the common case cheap. A busy lock is not
    // waited for: nothing has been changed, so a later call still finds the difference.
    if ((rdp->gp_seq == rcu_seq_current(&rnp->gp_seq) && !unlikely(READ_ONCE(rdp->gp_wrapped))) ||
        !spin_trylock(&rnp->lock)) {
        local_irq_restore(flags);
        return;
    }
    bool needwake = __note_gp_changes(rnp, rdp);
    spin_unlock(&rnp->lock);
    local_irq_restore(flags);
    // The wake-up waits until the node lock is released, so that the woken thread does not run
    // straight into it.
    if (needwake)
        rcu_gp_kthread_wake();
}

// --- the grace-period thread -------------------------------------------------------
static bool rcu_gp_kthread_running(void) { return READ_ONCE(rcu_state.gp_kthread) == current; }

// Sleeps on gp_wq until cond() holds or `timeout` jiffies passed (negative:
// no limit). Only the grace-period thread sleeps here.
template <typename F> static void rcu_gp_wait(F cond, long timeout)
{
    wait_queue_entry w;
    init_wait_entry(&w, 0);
    // The task is put on the queue and marked sleeping before each test of cond(). A wake-up that
    // lands between the test and schedule() then makes it runnable again instead of being lost.
    for (;;) {
        (void)prepare_to_wait_exclusive(&rcu_state.gp_wq, &w, TASK_UNINTERRUPTIBLE);
        if (cond())
            break;
        if (timeout < 0) {
            schedule();
        } else {
            // The remaining time is carried over, so wake-ups with cond() still false do not
            // extend the limit. A timeout of 0 tests cond() once and leaves.
            timeout = schedule_timeout(timeout);
            if (!timeout)
                break;
        }
    }
    finish_wait(&rcu_state.gp_wq, &w);
}

static void rcu_gp_slow(int delay)
{
    if (!delay || delay < 0)
        return;
    atomic_t *suppress = READ_ONCE(rcu_gp_slow_suppress);
    if (suppress && atomic_read(suppress))
        return;
    // Delays only in rare periods. With 5 nodes and a delay of 2, the counter must be a multiple
    // of 5 * 3 * 2 = 30; in such a period each call sleeps 2 jiffies, which makes 10 for the five
    // nodes of the set-up walk.
    if (!(rcu_seq_ctr(rcu_state.gp_seq) % ((unsigned long)rcu_num_nodes * 3 * delay)))
        (void)schedule_timeout_uninterruptible(delay);
}

static void rcu_gp_offer_resched(void)
{
    (void)__cond_resched();
    // Refreshed at each step of the long walks, so that the time stamp shows the thread is still
    // making progress.
    WRITE_ONCE(rcu_state.gp_activity, jiffies);
}

// Starts a grace period; false when there was nothing to do.
__no_thread_safety_analysis // a leaf's report releases its lock
static bool rcu_gp_init(void)
{
    unsigned long flags;
    rcu_node *rnp = rcu_get_root();
    rcu_data *rdp;

    WRITE_ONCE(rcu_state.gp_activity, jiffies);
    spin_lock_irqsave(&rnp->lock, flags);
    // Requests are raised under this lock, so the test is reliable here even if the wake-up was
    // for something already dealt with.
    if (!READ_ONCE(rcu_state.gp_flags)) {
        spin_unlock_irqrestore(&rnp->lock, flags);
        return false;
    }
    // The flag is consumed and the sequence started in one hold of the root lock. A request at the
    // root therefore comes either before, and is served by this period, or after, and sees a
    // period in progress and leaves its mark for rcu_gp_cleanup.
    WRITE_ONCE(rcu_state.gp_flags, 0);
    if (WARN_ON_ONCE(rcu_gp_in_progress())) {
        spin_unlock_irqrestore(&rnp->lock, flags);
        return false;
    }
    record_gp_stall_check_time();
    smp_mb();
    // The full barriers on both sides keep earlier updates ahead of the new sequence value, and
    // the new value ahead of the mask set-up that follows.
    rcu_seq_start(&rcu_state.gp_seq);
    smp_mb();
    rcu_poll_gp_seq_start(&rcu_state.polled_snap);
    spin_unlock_irqrestore(&rnp->lock, flags);

    // Apply the CPU hot-plug changes since the last grace period.
    WRITE_ONCE(rcu_state.gp_state, RCU_GP_ONOFF);
    rcu_for_each_leaf_node(rnp) {
        local_irq_save(flags);
        spin_lock(&rcu_state.hotplug_lock);
        spin_lock(&rnp->lock);
        // qsmaskinitnext follows CPUs as they come and go; qsmaskinit is the set that grace
        // periods use and is brought up to date here. Equal masks mean no change for this leaf.
        if (rnp->qsmaskinit == rnp->qsmaskinitnext) {
            spin_unlock(&rnp->lock);
            spin_unlock(&rcu_state.hotplug_lock);
            local_irq_restore(flags);
            continue;
        }
        unsigned long oldmask = rnp->qsmaskinit;
        rnp->qsmaskinit = rnp->qsmaskinitnext;
        // Ancestors care only whether the leaf has any CPU at all. Going from 0x1 to 0x3 stays
        // within the leaf; going from 0 to 0x1, or from 0x1 to 0, must be passed up.
        if (!oldmask != !rnp->qsmaskinit) {
            if (!oldmask) {
                // first CPU of this leaf: tell the ancestors
                unsigned long mask = rnp->grp_mask;
                for (rcu_node *rnp_up = rnp->parent; rnp_up; rnp_up = rnp_up->parent) {
                    spin_lock(&rnp_up->lock);
                    unsigned long old = rnp_up->qsmaskinit;
                    rnp_up->qsmaskinit |= mask;
                    spin_unlock(&rnp_up->lock);
                    // An ancestor that already had a bit set is known to its own parent, so the
                    // climb ends.
                    if (old)
                        break;
                    mask = rnp_up->grp_mask;
                }
            } else {
                rcu_cleanup_dead_rnp(rnp);
            }
        }
        spin_unlock(&rnp->lock);
        spin_unlock(&rcu_state.hotplug_lock);
        local_irq_restore(flags);
    }
    rcu_gp_slow(gp_preinit_delay);

    // Set the quiescent-state masks, root first.
    WRITE_ONCE(rcu_state.gp_state, RCU_GP_INIT);
    // Root first matters because a leaf may report at once, further down in this loop, and the
    // report travels up: the parents must already hold their masks for this period.
    rcu_for_each_node_breadth_first(rnp) {
        rcu_gp_slow(gp_init_delay);
        spin_lock_irqsave(&rnp->lock, flags);
        rdp = rcu_data_this();
        WARN_ON_ONCE(rnp->qsmask);
        WRITE_ONCE(rnp->qsmask, rnp->qsmaskinit);
        // Set after the mask and under the same lock, as this is the value by which CPUs notice
        // the new period and then read their bit.
        WRITE_ONCE(rnp->gp_seq, rcu_state.gp_seq);
        if (rnp == rdp->leaf)
            (void)__note_gp_changes(rnp, rdp);
        // CPUs counted in above but gone since then cannot report for themselves. With qsmask 0x6
        // and qsmaskinitnext 0x2, CPU bit 0x4 is reported here. Inner nodes are excluded below
        // because their bits stand for child nodes, not CPUs.
        unsigned long mask = rnp->qsmask & ~rnp->qsmaskinitnext;
        rnp->rcu_gp_init_mask = mask;
        if (mask && rcu_is_leaf_node(rnp))
            rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags); // releases the lock
        else
            spin_unlock_irqrestore(&rnp->lock, flags);
        rcu_gp_offer_resched();
    }
    return true;
}

// Wake condition of the scan loop; the flags that ended the wait are handed back through gfp. The
// overload mark is a local one, set by rcu_gp_fqs_loop, and ends the wait at once.
static bool rcu_gp_fqs_check_wake(short *gfp)
{
    if (*gfp & RCU_GP_FLAG_OVLD)
        return true;
    *gfp = READ_ONCE(rcu_state.gp_flags);
    if (*gfp & RCU_GP_FLAG_FQS)
        return true;
    return !READ_ONCE(rcu_get_root()->qsmask);
}

static void rcu_gp_fqs(bool first_time)
{
    rcu_node *rnp = rcu_get_root();
    WRITE_ONCE(rcu_state.gp_activity, jiffies);
    WRITE_ONCE(rcu_state.n_scans, rcu_state.n_scans + 1);
    WARN_ON_ONCE(rcu_state.stall_scan_countdown > 3);
    // Counts scans until the stall deadline is set afresh. Starting at 3, the third scan finds 1,
    // sets the deadline and brings the count to 0.
    if (rcu_state.stall_scan_countdown) {
        if (rcu_state.stall_scan_countdown == 1)
            WRITE_ONCE(rcu_state.stall_jiffies, jiffies + rcu_jiffies_till_stall_check());
        rcu_state.stall_scan_countdown--;
    }
    rcu_force_qs_scan(first_time);
    if (READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_FQS) {
        unsigned long flags;
        // rcu_start_this_gp changes the same word under the root lock; clearing the bit without it
        // could wipe out a new request.
        spin_lock_irqsave(&rnp->lock, flags);
        WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags & ~RCU_GP_FLAG_FQS);
        spin_unlock_irqrestore(&rnp->lock, flags);
    }
}

// Waits for all quiescent states, scanning for the missing ones at each deadline or on demand. It
// returns when the root's mask is empty, which means every subtree has reported.
static void rcu_gp_fqs_loop(void)
{
    bool first = true, keep_timing = false;
    short gf = rcu_state.overloaded ? RCU_GP_FLAG_OVLD : 0;
    long j = (long)READ_ONCE(jiffies_till_first_fqs);
    rcu_node *rnp = rcu_get_root();
    for (;;) {
        if (rcu_state.overloaded) {
            // Overload cuts the wait to a third, rounded up and at least 1: 3 becomes 1, 4 becomes
            // 2 and 0 becomes 1.
            j = (j + 2) / 3;
            if (j <= 0)
                j = 1;
        }
        // After an early wake-up the old deadline stands, unless overload has produced an earlier
        // one.
        if (!keep_timing || ULONG_CMP_LT(jiffies + j, rcu_state.next_scan_jiffies)) {
            WRITE_ONCE(rcu_state.next_scan_jiffies, jiffies + j);
            WRITE_ONCE(rcu_state.kick_jiffies, jiffies + (j ? 3 * j : 2));
        }
        // Orders the deadlines before the state, so that an observer pairing with this and seeing
        // RCU_GP_WAIT_FQS does not judge by old deadlines.
        smp_wmb();
        WRITE_ONCE(rcu_state.gp_state, RCU_GP_WAIT_FQS);
        rcu_gp_wait([&] { return rcu_gp_fqs_check_wake(&gf); }, j);
        WRITE_ONCE(rcu_state.gp_state, RCU_GP_DOING_FQS);
        if (!READ_ONCE(rnp->qsmask))
            break;
        if (!time_after(rcu_state.next_scan_jiffies, jiffies) || (gf & (RCU_GP_FLAG_FQS | RCU_GP_FLAG_OVLD))) {
            rcu_gp_fqs(first);
            gf = 0;
            // Under overload the second scan also follows without a wait; from then on the
            // shortened delay applies.
            if (first && rcu_state.overloaded)
                gf = RCU_GP_FLAG_OVLD;
            first = false;
            rcu_gp_offer_resched();
            keep_timing = false;
            j = (long)READ_ONCE(jiffies_till_next_fqs);
        } else {
            rcu_gp_offer_resched();
            keep_timing = true;
            unsigned long now = jiffies;
            // Woken too early, so only the rest is waited for: with the deadline at 110 and now
            // 104, that is 6 jiffies. A deadline that passed in between gives 1.
            j = time_after(now, rcu_state.next_scan_jiffies) ? 1 : (long)(rcu_state.next_scan_jiffies - now);
            gf = 0;
        }
    }
}

// Ends the grace period node by node and moves the global sequence last. Until then
// rcu_gp_in_progress() holds, so requests arriving during the walk only leave marks, which are
// collected here.
static void rcu_gp_cleanup(void)
{
    unsigned long flags;
    bool needgp = false;
    rcu_node *rnp = rcu_get_root();
    rcu_data *rdp;

    WRITE_ONCE(rcu_state.gp_activity, jiffies);
    spin_lock_irqsave(&rnp->lock, flags);
    rcu_state.gp_end = jiffies;
    unsigned long gp_duration = rcu_state.gp_end - rcu_state.gp_start;
    if (gp_duration > rcu_state.gp_max)
        rcu_state.gp_max = gp_duration;
    rcu_poll_gp_seq_end(&rcu_state.polled_snap);
    spin_unlock_irqrestore(&rnp->lock, flags);

    // Read without the lock, since only the task driving the grace period changes this sequence.
    unsigned long new_gp_seq = rcu_state.gp_seq;
    if (WARN_ON_ONCE(!rcu_seq_state(new_gp_seq)))
        return;
    // The value that rcu_seq_end will store at the close, worked out now so that the nodes can
    // receive it first.
    new_gp_seq = rcu_seq_endval(&new_gp_seq);
    rcu_for_each_node_breadth_first(rnp) {
        spin_lock_irqsave(&rnp->lock, flags);
        WARN_ON_ONCE(rnp->qsmask);
        WRITE_ONCE(rnp->gp_seq, new_gp_seq);
        if (!rnp->parent)
            smp_mb(); // pollers that see the root's new value see all before it
        rdp = rcu_data_this();
        if (rnp == rdp->leaf)
            needgp = __note_gp_changes(rnp, rdp) || needgp;
        // a request beyond this grace period stands at this node; if none,
        // bring the request mark along so that it cannot fall behind
        if (ULONG_CMP_LT(rnp->gp_seq, rnp->gp_seq_needed))
            needgp = true;
        else
            WRITE_ONCE(rnp->gp_seq_needed, rnp->gp_seq);
        if (rcu_is_leaf_node(rnp)) {
            for (int cpu = rnp->cpu_lo; cpu <= rnp->cpu_hi; cpu++)
                if (rnp->overload_mask & leaf_node_cpu_bit(rnp, cpu))
                    check_cb_ovld_locked(rcu_data_of(cpu), rnp);
        }
        spin_unlock_irqrestore(&rnp->lock, flags);
        // The low bit of the counter picks the queue, so consecutive periods use different ones:
        // counter 6 wakes queue 0, counter 7 queue 1.
        wake_up_all(&rnp->nocb_gp_wq[(rcu_seq_ctr(new_gp_seq)) & 0x1]);
        rcu_gp_offer_resched();
        rcu_gp_slow(gp_cleanup_delay);
    }

    rnp = rcu_get_root();
    spin_lock_irqsave(&rnp->lock, flags);
    rcu_seq_end(&rcu_state.gp_seq);
    WRITE_ONCE(rcu_state.gp_state, RCU_GP_IDLE);
    rdp = rcu_data_this();
    // Catches a request that reached the root after the walk had passed it.
    if (!needgp && ULONG_CMP_LT(rnp->gp_seq, rnp->gp_seq_needed))
        needgp = true;
    if (needgp) {
        bool accelerated = false;
        if (!rcu_rdp_is_offloaded(rdp))
            accelerated = rcu_accelerate_cbs(rnp, rdp);
        // Unless rcu_accelerate_cbs returned true, the request is raised by hand, so that the
        // thread does not go to sleep with a mark outstanding. The plain store also drops a
        // leftover demand for a scan.
        if (!accelerated || rcu_rdp_is_offloaded(rdp)) {
            WRITE_ONCE(rcu_state.gp_flags, RCU_GP_FLAG_INIT);
            WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
        }
    } else {
        if (!rcu_rdp_is_offloaded(rdp))
            (void)rcu_accelerate_cbs(rnp, rdp);
        // Keeps a start request that may have been raised just above, and drops a scan demand
        // meant for the finished period.
        WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags & RCU_GP_FLAG_INIT);
    }
    spin_unlock_irqrestore(&rnp->lock, flags);
}

// Control stays in the inner loop until rcu_gp_init really starts a period; scanning and clean-up
// then follow in this one thread, so two normal periods cannot overlap.
static int rcu_gp_kthread(void *)
{
    for (;;) {
        for (;;) {
            WRITE_ONCE(rcu_state.gp_state, RCU_GP_WAIT_GPS);
            rcu_gp_wait([] { return !!(READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_INIT); }, -1);
            WRITE_ONCE(rcu_state.gp_state, RCU_GP_DONE_GPS);
            if (rcu_gp_init())
                break;
            rcu_gp_offer_resched();
        }
        rcu_gp_fqs_loop();
        WRITE_ONCE(rcu_state.gp_state, RCU_GP_CLEANUP);
        rcu_gp_cleanup();
        WRITE_ONCE(rcu_state.gp_state, RCU_GP_CLEANED);
    }
    return 0;
}

// Runs one whole grace period on the calling task, as the grace-period
// thread would (start, this CPU's report up the tree, forcing scans for the
// others, clean-up). Only while no thread exists and other tasks cannot
// run: boot self-tests use it to exercise the engine before the scheduler.
bool rcu_gp_run_inline(void)
{
    if (READ_ONCE(rcu_state.gp_kthread) || rcu_scheduler_active != RCU_SCHEDULER_INACTIVE ||
        !rcu_state.n_online_cpus)
        return false;
    // A request must already be on record; this function does not make one itself.
    if (!(READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_INIT) || !rcu_gp_init())
        return false;
    rcu_data *rdp = rcu_data_this();
    // Notes a quiescent state for this CPU first, because the next call can report only what has
    // been noted.
    rcu_qs();
    rcu_check_quiescent_state(rdp);
    for (int scans = 0; READ_ONCE(rcu_get_root()->qsmask) && scans < 3; scans++)
        rcu_gp_fqs(scans == 0);
    // A period with reports missing is left open: ending it could let callbacks run while a reader
    // is still inside its section.
    if (WARN_ON_ONCE(READ_ONCE(rcu_get_root()->qsmask)))
        return false;
    WRITE_ONCE(rcu_state.gp_state, RCU_GP_CLEANUP);
    rcu_gp_cleanup();
    WRITE_ONCE(rcu_state.gp_state, RCU_GP_CLEANED);
    return true;
}

static int __init rcu_spawn_gp_kthread(void)
{
    // FIXME: until the scheduler announces itself (rcu_scheduler_starting)
    // no other task can run, and grace periods are driven by their waiters.
    if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE)
        return 0;
    rcu_scheduler_fully_active = 1;
    task_struct *t = kthread_create_on_node(rcu_gp_kthread, nullptr, -1, "%s", rcu_state.name);
    // Failure does not stop the boot, but gp_kthread stays null, so requests pile up with nobody
    // to serve them.
    if (IS_ERR_OR_NULL(t)) {
        WARN_ONCE(1, "%s: Could not start grace-period kthread, OOM is now expected behavior\n", __func__);
        return 0;
    }
    if (kthread_prio) {
        sched_param sp = {.sched_priority = kthread_prio};
        (void)sched_setscheduler_nocheck(t, SCHED_FIFO, &sp);
    }
    rcu_node *rnp = rcu_get_root();
    unsigned long flags;
    spin_lock_irqsave(&rnp->lock, flags);
    // Fresh time stamps go in before the release store of gp_kthread, so that whoever sees the
    // thread does not take it for one idle since boot.
    WRITE_ONCE(rcu_state.gp_activity, jiffies);
    WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
    smp_store_release(&rcu_state.gp_kthread, t);
    spin_unlock_irqrestore(&rnp->lock, flags);
    (void)wake_up_process(t);
    WARN_ON(num_online_cpus() > 1);
    rcu_spawn_cpu_nocb_kthread(smp_processor_id());
    rcu_spawn_core_kthreads();
    return 0;
}
early_initcall(rcu_spawn_gp_kthread);

void rcu_scheduler_starting(void)
{
    WARN_ON(num_online_cpus() != 1);
    unsigned long flags;
    local_irq_save(flags);
    rcu_node *rnp;
    // Brings every node level with the global sequence, with no request outstanding. No node lock
    // is needed: one CPU is online and its interrupts are off.
    rcu_for_each_node_breadth_first(rnp) {
        rnp->gp_seq_needed = rnp->gp_seq = rcu_state.gp_seq;
    }
    local_irq_restore(flags);
    // Raised last; from here on rcu_gp_run_inline refuses to run.
    rcu_scheduler_active = RCU_SCHEDULER_INIT;
}

// --- boot ---------------------------------------------------------------------------
static void rcu_init_geometry(void)
{
    static bool initialized;
    if (initialized)
        return;
    initialized = true;
    unsigned long d = rcu_fqs_default_delay(nr_cpu_ids);
    // ULONG_MAX stands for "not set at boot"; any other value is kept as given.
    if (jiffies_till_first_fqs == ULONG_MAX)
        jiffies_till_first_fqs = d;
    if (jiffies_till_next_fqs == ULONG_MAX)
        jiffies_till_next_fqs = d;
    if (jiffies_till_sched_qs == ULONG_MAX) {
        jiffies_to_sched_qs = rcu_jiffies_to_sched_qs_of(jiffies_till_first_fqs, jiffies_till_next_fqs, nr_cpu_ids);
        pr_info("RCU calculated value of scheduler-enlistment delay is %ld jiffies.\n", jiffies_to_sched_qs);
    } else {
        WRITE_ONCE(jiffies_to_sched_qs, jiffies_till_sched_qs);
    }
    if (rcu_fanout_leaf != RCU_FANOUT_LEAF || nr_cpu_ids != RCU_NR_CPUS)
        pr_info("Adjusting geometry for rcu_fanout_leaf=%d, nr_cpu_ids=%u\n", rcu_fanout_leaf, nr_cpu_ids);
    rcu_geometry_compute(&rcu_geom, rcu_fanout_leaf, nr_cpu_ids, rcu_fanout_exact);
    if (rcu_geom.bad_fanout || rcu_geom.too_many_cpus)
        WARN_ON(1);
    // The computation may have settled on a different leaf fanout, so the parameter is overwritten
    // with the one in use.
    rcu_fanout_leaf = rcu_geom.fanout_leaf;
    rcu_num_lvls = rcu_geom.num_lvls;
    rcu_num_nodes = rcu_geom.num_nodes;
}

static void rcu_init_one(void)
{
    if (rcu_num_lvls < 1 || rcu_num_lvls > RCU_MAX_LVLS)
        panic("rcu_init_one: rcu_num_lvls out of range");
    rcu_state.level[0] = &rcu_state.node[0];
    // The levels are consecutive slices of one array. With level counts 1, 4 and 20, level 1
    // starts at node[1] and level 2 at node[5].
    for (int i = 1; i < rcu_num_lvls; i++)
        rcu_state.level[i] = rcu_state.level[i - 1] + rcu_geom.levelcnt[i - 1];
    for (int i = rcu_num_lvls - 1; i >= 0; i--) {
        rcu_node *rnp = rcu_state.level[i];
        for (int j = 0; j < rcu_geom.levelcnt[i]; j++, rnp++) {
            rcu_geometry_node g = rcu_geometry_node_at(&rcu_geom, nr_cpu_ids, i, j);
            spin_lock_init(&rnp->lock);
            spin_lock_init(&rnp->fqs_lock);
            spin_lock_init(&rnp->exp_lock);
            spin_lock_init(&rnp->exp_poll_lock);
            // Starting level with the global sequence means no node appears to be inside, or
            // waiting for, a grace period.
            rnp->gp_seq = rnp->gp_seq_needed = rnp->completedqs = rcu_state.gp_seq;
            rnp->qsmask = rnp->qsmaskinit = rnp->qsmaskinitnext = 0;
            rnp->cpu_lo = g.cpu_lo;
            rnp->cpu_hi = g.cpu_hi;
            rnp->grp_num = (u8)g.grp_num;
            // The node's bit in its parent's masks: group number 3 gives 0x8. The root has no
            // parent and gets 0.
            rnp->grp_mask = i ? 1UL << g.grp_num : 0;
            rnp->parent = i ? rcu_state.level[i - 1] + g.parent_index : nullptr;
            rnp->level = (u8)i;
            rnp->exp_seq_rq = rcu_state.expedited_seq;
            rnp->exp_poll_request = RCU_GET_STATE_COMPLETED;
            INIT_WORK(&rnp->exp_poll_work, sync_rcu_do_polled_gp);
            init_waitqueue_head(&rnp->nocb_gp_wq[0]);
            init_waitqueue_head(&rnp->nocb_gp_wq[1]);
            for (auto &wq : rnp->exp_wq)
                init_waitqueue_head(&wq);
        }
    }
    init_waitqueue_head(&rcu_state.gp_wq);
    init_waitqueue_head(&rcu_state.expedited_wq);
    init_waitqueue_head(&rcu_state.barrier_wq);
    // contended callers sleep on these: their wait lists must be set up
    mutex_init(&rcu_state.barrier_mutex);
    mutex_init(&rcu_state.exp_mutex);
    mutex_init(&rcu_state.exp_wake_mutex);
    rcu_node *rnp = rcu_state.level[rcu_num_lvls - 1];
    int cpu;
    for_each_possible_cpu(cpu) {
        // CPU numbers rise and the leaves lie side by side, so one forward pass is enough. With
        // leaves 0-15 and 16-31, CPU 16 moves on to the second.
        while (cpu > rnp->cpu_hi)
            rnp++;
        rcu_data *rdp = rcu_data_of(cpu);
        rdp->leaf = rnp;
        rdp->grp_mask = leaf_node_cpu_bit(rnp, cpu);
        rdp->barrier_seen = rcu_state.barrier_seq;
        rdp->gp_seq = rdp->gp_seq_needed = rcu_state.gp_seq;
        rdp->offline_gp_seq = rdp->online_gp_seq = rcu_state.gp_seq;
        rdp->offline_gp_flags = rdp->online_gp_flags = 8;
        rdp->last_tick_jiffies = jiffies;
        rdp->cpu = cpu;
        rdp->nocb_gp_leader = cpu;
        rcu_nocb_init_rdp(rdp);
        context_tracking *ct = ct_of(cpu);
        WARN_ON_ONCE(ct->dynticks_nesting != 1);
        WARN_ON_ONCE(!(atomic_read(&ct->state) & CT_RCU_WATCHING));
    }
}

static void rcu_dump_rcu_node_tree(void)
{
    pr_info("rcu_node tree layout dump\n");
    int level = 0;
    rcu_node *rnp;
    pr_info(" ");
    rcu_for_each_node_breadth_first(rnp) {
        if (rnp->level != level) {
            pr_cont("\n");
            pr_info(" ");
            level = rnp->level;
        }
        // CPU range, then position within the parent: "16:31 ^1" is the parent's second child,
        // covering CPUs 16 to 31.
        pr_cont("%d:%d ^%d  ", rnp->cpu_lo, rnp->cpu_hi, rnp->grp_num);
    }
    pr_cont("\n");
}

// Clamps to 0..99, so -5 becomes 0 and 150 becomes 99. With 0, rcu_spawn_gp_kthread leaves the
// thread's scheduling policy alone.
static void sanitize_kthread_prio(void)
{
    int kthread_prio_in = kthread_prio;
    if (kthread_prio < 0)
        kthread_prio = 0;
    else if (kthread_prio >= 100)
        kthread_prio = 99;
    if (kthread_prio != kthread_prio_in)
        pr_alert("%s: Limited prio to %d from %d\n", __func__, kthread_prio, kthread_prio_in);
}

// The order matters: the geometry must be known before rcu_init_one links the nodes, and the nodes
// and per-CPU records must be linked before the boot CPU is brought in by hand below.
void __init rcu_init(void)
{
    kfree_rcu_batch_init();
    pr_info("Hierarchical RCU implementation.\n");
    rcu_announce_boot_options();
    rcupdate_announce_bootup_oddness();
    srcu_bootup_announce();
    sanitize_kthread_prio();
    rcu_init_geometry();
    rcu_init_one();
    if (dump_tree)
        rcu_dump_rcu_node_tree();
    if (use_softirq)
        open_softirq(RCU_SOFTIRQ, [](softirq_action *) { rcu_core(); });
    WARN_ON(num_online_cpus() > 1);
    int cpu = smp_processor_id();
    (void)rcutree_prepare_cpu(cpu);
    rcu_cpu_starting(cpu);
    (void)rcutree_online_cpu(cpu);
    // WQ_MEM_RECLAIM gives the queue a rescuer thread, so that grace-period work can proceed when
    // memory is too short for new workers.
    rcu_gp_wq = alloc_workqueue("rcu_gp", WQ_MEM_RECLAIM, 0);
    WARN_ON(!rcu_gp_wq);
    rcu_par_gp_wq = alloc_workqueue("rcu_par_gp", WQ_MEM_RECLAIM, 0);
    WARN_ON(!rcu_par_gp_wq);
    // A negative qovld asks for the default: with qhimark at 10000 the threshold is 20000. Zero is
    // passed on as zero.
    qovld_calc = qovld < 0 ? 2 * qhimark : qovld;
    rcu_init_nohz();
    rcu_node *rnp = rcu_data_this()->leaf;
    // A clear low bit means a polled expedited request was filed before the workqueue existed; its
    // work is queued now.
    if (!(READ_ONCE(rnp->exp_poll_request) & 1) && rcu_gp_wq)
        (void)queue_work_on(WORK_CPU_UNBOUND, rcu_gp_wq, &rnp->exp_poll_work);
}
