// Offloaded callbacks: the CPUs listed with "rcu_nocbs" do not invoke their
// callbacks from their own softirq. A callback thread "rcuo<flavour>/N" per
// CPU invokes them, and one grace-period thread "rcuog/N" per group of CPUs
// advances the group's callbacks, waits for the grace periods they need and
// wakes the callback threads. Floods of call_rcu go to a per-CPU bypass list
// that is flushed into the main list once a jiffy passes.
//
// Locking: a CPU's nocb_lock, then its nocb_bypass_lock; nocb_lock before
// the leaf lock; the leader's nocb_gp_lock alone. Offloading and
// de-offloading at run time are serialised by barrier_mutex under the CPU
// hot-plug read lock.
#define pr_fmt(fmt) "rcu: " fmt
#include "tree.h"
#include <asm/barrier.h>
#include <ovrel/bitmap.h>
#include <ovrel/delay.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/interrupt.h>
#include <ovrel/irqflags.h>
#include <ovrel/kernel.h>
#include <ovrel/kthread.h>
#include <ovrel/moduleparam.h>
#include <ovrel/rcupdate_trace.h>
#include <ovrel/cpuhotplug.h>
#include <ovrel/tick.h>
#include <ovrel/wait.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcutree."

// CPUs whose callbacks are offloaded. Filled at boot and kept current by run-time switching.
cpumask rcu_nocb_mask;
bool rcu_nocb_poll;
// Set when offloading was asked for in any form; without it rcu_init_nohz returns early and no
// threads are created.
bool rcu_nocb_is_setup;
// CPUs per group thread; -1 lets rcu_organize_nocb_kthreads choose.
static int rcu_nocb_gp_stride = -1;
module_param(rcu_nocb_gp_stride, int, 0444);
// Direct enqueues per jiffy before call_rcu uses the bypass list.
static int nocb_nobypass_lim_per_jiffy = 16 * 1000 / HZ;
// The default scales with the tick: 16 per jiffy at HZ 1000, 64 at HZ 250.
module_param(nocb_nobypass_lim_per_jiffy, int, 0);

// Deferred wake-up levels of a group thread.
enum : int {
    // The values are compared with < and >, so their order is the order of urgency.
    RCU_NOCB_WAKE_NOT = 0,
    RCU_NOCB_WAKE_BYPASS = 1,
    RCU_NOCB_WAKE = 2,
    RCU_NOCB_WAKE_FORCE = 3,
};

static int __init rcu_nocb_setup(char *str)
{
    // "rcu_nocbs" alone enables offloading without offloading any CPU yet
    if (*str == '=') {
        // The increment steps over the equals sign. An unreadable list falls back to offloading
        // all possible CPUs.
        if (bitmap_parselist(++str, rcu_nocb_mask.bits, NR_CPUS) < 0) {
            pr_warn("rcu_nocbs= bad CPU range, all CPUs set\n");
            cpumask_copy(&rcu_nocb_mask, cpu_possible_mask);
        }
    }
    rcu_nocb_is_setup = true;
    return 1;
}
__setup("rcu_nocbs", rcu_nocb_setup);

static int __init parse_rcu_nocb_poll(char *arg)
{
    (void)arg;
    rcu_nocb_poll = true;
    return 1;
}
__setup("rcu_nocb_poll", parse_rcu_nocb_poll);

static int rcu_nocb_rdp_deoffload_locked(rcu_data *rdp);

// ---- the locks ---------------------------------------------------------------------

// The list's offloaded state decides whether the lock is taken at all:
// the analysis cannot follow that condition.
void rcu_nocb_lock(rcu_data *rdp) __no_thread_safety_analysis
{
    // The same test is made again on unlock, so the offloaded state must not change while the lock
    // is held through these helpers.
    if (rcu_rdp_is_offloaded(rdp))
        spin_lock(&rdp->nocb_lock);
}

void rcu_nocb_unlock(rcu_data *rdp) __no_thread_safety_analysis // conditional, as above
{
    if (rcu_rdp_is_offloaded(rdp))
        spin_unlock(&rdp->nocb_lock);
}

void rcu_nocb_unlock_irqrestore(rcu_data *rdp, unsigned long flags) __no_thread_safety_analysis // as above
{
    // Interrupts are restored on both paths; only the spinlock depends on the offloaded state.
    if (rcu_rdp_is_offloaded(rdp))
        spin_unlock_irqrestore(&rdp->nocb_lock, flags);
    else
        local_irq_restore(flags);
}

static void rcu_nocb_bypass_lock(rcu_data *rdp) __acquires(rdp->nocb_bypass_lock)
{
    if (spin_trylock(&rdp->nocb_bypass_lock))
        return;
    // only the CPU itself appends; the group thread flushes with a try-lock
    WARN_ON_ONCE(smp_processor_id() != rdp->cpu);
    spin_lock(&rdp->nocb_bypass_lock);
}

// Waits until nocb_lock is free without taking it, which slows a CPU flooding callbacks while
// another thread is working on its list.
static void rcu_nocb_wait_contended(rcu_data *rdp)
{
    WARN_ON_ONCE(smp_processor_id() != rdp->cpu);
    while (spin_is_locked(&rdp->nocb_lock))
        cpu_relax();
}

// ---- waking the group thread ---------------------------------------------------------

static bool __wake_nocb_gp(rcu_data *rdp_gp, bool force, unsigned long flags)
    __releases(rdp_gp->nocb_gp_lock)
{
    // Common end of the wake-up paths: enters with the leader's lock held and drops it on each
    // path. The result tells whether a wake-up was issued.
    bool needwake = false;
    if (!READ_ONCE(rdp_gp->nocb_gp_kthread)) {
        spin_unlock_irqrestore(&rdp_gp->nocb_gp_lock, flags);
        return false;
    }
    // A wake-up happening now replaces the deferred one, so the level and its timer are cleared
    // together.
    if (rdp_gp->nocb_defer_wakeup > RCU_NOCB_WAKE_NOT) {
        WRITE_ONCE(rdp_gp->nocb_defer_wakeup, RCU_NOCB_WAKE_NOT);
        (void)timer_delete(&rdp_gp->nocb_timer);
    }
    if (force || READ_ONCE(rdp_gp->nocb_gp_sleep)) {
        // The thread waits for this flag to become false, so it must be cleared before wake_up or
        // the thread would go back to sleep.
        WRITE_ONCE(rdp_gp->nocb_gp_sleep, false);
        needwake = true;
    }
    spin_unlock_irqrestore(&rdp_gp->nocb_gp_lock, flags);
    if (needwake)
        wake_up(&rdp_gp->nocb_gp_wq);
    return needwake;
}

bool wake_nocb_gp(rcu_data *rdp, bool force)
{
    // Only the leader has a group thread, so its lock, flags and wait queue are used whichever CPU
    // asks.
    rcu_data *rdp_gp = rdp->nocb_gp_rdp;
    unsigned long flags;
    spin_lock_irqsave(&rdp_gp->nocb_gp_lock, flags);
    return __wake_nocb_gp(rdp_gp, force, flags);
}

// Leaves the wake-up to the leader's timer: level 1 (bypass) in two
// jiffies, overriding others; higher levels in one jiffy.
static void wake_nocb_gp_defer(rcu_data *rdp, int waketype)
{
    rcu_data *rdp_gp = rdp->nocb_gp_rdp;
    unsigned long flags;
    spin_lock_irqsave(&rdp_gp->nocb_gp_lock, flags);
    if (waketype == RCU_NOCB_WAKE_BYPASS) {
        (void)mod_timer(&rdp_gp->nocb_timer, jiffies + 2);
        WRITE_ONCE(rdp_gp->nocb_defer_wakeup, waketype);
    } else {
        // A wake-up of level 2 or more has its timer running already. Going from 2 to 3 therefore
        // raises the level but leaves the timer, so a stream of requests cannot keep postponing
        // it.
        if (rdp_gp->nocb_defer_wakeup < RCU_NOCB_WAKE)
            (void)mod_timer(&rdp_gp->nocb_timer, jiffies + 1);
        if (rdp_gp->nocb_defer_wakeup < waketype)
            WRITE_ONCE(rdp_gp->nocb_defer_wakeup, waketype);
    }
    spin_unlock_irqrestore(&rdp_gp->nocb_gp_lock, flags);
}

static bool do_nocb_deferred_wakeup_common(rcu_data *rdp_gp, int level, unsigned long flags)
    __releases(rdp_gp->nocb_gp_lock)
{
    // Checked again under the lock, because callers may have read the level without it and another
    // path may have done the wake-up since.
    if (READ_ONCE(rdp_gp->nocb_defer_wakeup) < level) {
        spin_unlock_irqrestore(&rdp_gp->nocb_gp_lock, flags);
        return false;
    }
    // Read before __wake_nocb_gp resets it; only the highest level forces a wake-up of a thread
    // not marked asleep.
    int ndw = rdp_gp->nocb_defer_wakeup;
    return __wake_nocb_gp(rdp_gp, ndw == RCU_NOCB_WAKE_FORCE, flags);
}

static void do_nocb_deferred_wakeup_timer(timer_list *t)
{
    rcu_data *rdp = from_timer(rdp, t, nocb_timer);
    // wake_nocb_gp_defer arms only the leader's timer, so the timer's owner must be its own
    // leader.
    WARN_ON_ONCE(rdp->nocb_gp_rdp != rdp);
    unsigned long flags;
    spin_lock_irqsave(&rdp->nocb_gp_lock, flags);
    (void)do_nocb_deferred_wakeup_common(rdp, RCU_NOCB_WAKE_BYPASS, flags);
}

// A deferred wake-up of level 2 or more, from the RCU core and idle entry.
bool do_nocb_deferred_wakeup(rcu_data *rdp)
{
    rcu_data *rdp_gp = rdp->nocb_gp_rdp;
    // The cheap test without the lock keeps the common path fast. Level 1 is left to the timer.
    if (!rdp_gp || READ_ONCE(rdp_gp->nocb_defer_wakeup) < RCU_NOCB_WAKE)
        return false;
    unsigned long flags;
    spin_lock_irqsave(&rdp_gp->nocb_gp_lock, flags);
    return do_nocb_deferred_wakeup_common(rdp_gp, RCU_NOCB_WAKE, flags);
}

void rcu_nocb_flush_deferred_wakeup(void) { (void)do_nocb_deferred_wakeup(rcu_data_this()); }

// ---- the bypass list -----------------------------------------------------------------

// Moves the bypass list (and rhp, when given, after it) to the end of the
// main list; refused when rhp is given and the bypass list is empty. The
// caller holds nocb_lock and the bypass lock; the latter is released here.
static bool rcu_nocb_do_flush_bypass(rcu_data *rdp, rcu_head *rhp, unsigned long j)
    __releases(rdp->nocb_bypass_lock)
{
    WARN_ON_ONCE(!rcu_rdp_is_offloaded(rdp));
    if (rhp && !rdp->nocb_bypass.len) {
        spin_unlock(&rdp->nocb_bypass_lock);
        return false;
    }
    // Callbacks already in the bypass are part of the main list's length, but rhp is new and has
    // to be counted before it is queued.
    if (rhp)
        rcu_segcblist_inc_len(&rdp->cblist);
    rcu_cblist rcl;
    rcu_cblist_flush_enqueue(&rcl, &rdp->nocb_bypass, rhp);
    // the callbacks were counted when they entered the bypass
    rcu_segcblist_insert_pend_cbs(&rdp->cblist, &rcl);
    // Restarts the age of the bypass list, from which later calls decide when to flush.
    WRITE_ONCE(rdp->nocb_bypass_first, j);
    spin_unlock(&rdp->nocb_bypass_lock);
    return true;
}

bool rcu_nocb_flush_bypass(rcu_data *rdp, rcu_head *rhp, unsigned long j)
{
    // Without offloading there is no bypass list in use, so there is nothing to do and that counts
    // as success.
    if (!rcu_rdp_is_offloaded(rdp))
        return true;
    rcu_nocb_bypass_lock(rdp);
    return rcu_nocb_do_flush_bypass(rdp, rhp, j);
}

static void rcu_nocb_try_flush_bypass(rcu_data *rdp, unsigned long j)
{
    // Gives up when the bypass lock is busy. Callers must look at the bypass length again to learn
    // whether it was emptied.
    if (!rcu_rdp_is_offloaded(rdp) || !spin_trylock(&rdp->nocb_bypass_lock))
        return;
    (void)rcu_nocb_do_flush_bypass(rdp, nullptr, j);
}

// Whether the list's next grace period already ended at its leaf.
static bool nocb_gp_done_at_leaf(rcu_data *rdp)
{
    unsigned long cur_gp_seq;
    // cur_gp_seq is set only when some callbacks wait for a grace period, so the order of the two
    // tests matters.
    return rcu_segcblist_nextgp(&rdp->cblist, &cur_gp_seq) && rcu_seq_done(&rdp->leaf->gp_seq, cur_gp_seq);
}

// The lock stays held on a false answer for an offloaded list: the caller
// enqueues under it. The analysis cannot follow that.
bool rcu_nocb_try_bypass(rcu_data *rdp, rcu_head *rhp, bool *was_alldone, unsigned long flags)
    __no_thread_safety_analysis
{
    // Decides where a new callback goes. True means rhp is queued and the wake-up dealt with;
    // false means the caller must put it on the main list.
    unsigned long j = jiffies;
    long ncbs = rdp->nocb_bypass.len;
    if (!rcu_rdp_is_offloaded(rdp)) {
        *was_alldone = !rcu_segcblist_pend_cbs(&rdp->cblist);
        return false;
    }
    // in transition: the plain locked path
    if (rcu_segcblist_test_flags(&rdp->cblist, SEGCBLIST_RCU_CORE)) {
        // The RCU core also works on the list now, so the bypass is avoided and the caller
        // enqueues under the lock.
        rcu_nocb_lock(rdp);
        *was_alldone = !rcu_segcblist_pend_cbs(&rdp->cblist);
        return false;
    }
    // no threads to flush the bypass before the scheduler runs
    if (rcu_scheduler_active != RCU_SCHEDULER_RUNNING) {
        rcu_nocb_lock(rdp);
        WARN_ON_ONCE(rdp->nocb_bypass.len);
        *was_alldone = !rcu_segcblist_pend_cbs(&rdp->cblist);
        return false;
    }
    // count the direct enqueues of this jiffy
    if (j == rdp->nocb_nobypass_last) {
        rdp->nocb_nobypass_count++;
    } else {
        WRITE_ONCE(rdp->nocb_nobypass_last, j);
        // A new jiffy takes one limit's worth off the count and caps the rest. With a limit of 16,
        // a count of 10 becomes 0, 20 becomes 4 and 50 becomes 16. At 16 the flood counts as still
        // going, so the new jiffy starts with the bypass.
        int c = rdp->nocb_nobypass_count - nocb_nobypass_lim_per_jiffy;
        rdp->nocb_nobypass_count = c < 0 ? 0 : c > nocb_nobypass_lim_per_jiffy ? nocb_nobypass_lim_per_jiffy : c;
    }
    // light load: straight onto the main list, after anything bypassed
    if (rdp->nocb_nobypass_count < nocb_nobypass_lim_per_jiffy) {
        rcu_nocb_lock(rdp);
        *was_alldone = !rcu_segcblist_pend_cbs(&rdp->cblist);
        // Older callbacks must reach the main list before the caller adds this one, or they would
        // be overtaken.
        WARN_ON_ONCE(!rcu_nocb_flush_bypass(rdp, nullptr, j));
        WARN_ON_ONCE(rdp->nocb_bypass.len);
        return false;
    }
    // a jiffy passed, or the bypass is large: flush it with this callback
    if ((ncbs && j != READ_ONCE(rdp->nocb_bypass_first)) || ncbs >= qhimark) {
        // was_alldone is worked out before the flush, since the flush itself makes the main list
        // non-empty and would hide that a wake-up is needed.
        rcu_nocb_lock(rdp);
        *was_alldone = !rcu_segcblist_pend_cbs(&rdp->cblist);
        if (!rcu_nocb_flush_bypass(rdp, rhp, j)) {
            // the bypass emptied meanwhile: enqueue normally
            return false;
        }
        // Advancing is tried at most once per jiffy, which keeps a flood from repeating it for
        // each callback.
        if (j != rdp->nocb_gp_adv_time && nocb_gp_done_at_leaf(rdp)) {
            rcu_advance_cbs_nowake(rdp->leaf, rdp);
            rdp->nocb_gp_adv_time = j;
        }
        // the caller's interrupt state is restored by it
        __call_rcu_nocb_wake(rdp, *was_alldone, flags);
        return true;
    }
    // heavy load: the bypass list
    rcu_nocb_wait_contended(rdp);
    rcu_nocb_bypass_lock(rdp);
    ncbs = rdp->nocb_bypass.len;
    // The main list's length includes bypassed callbacks, so it is raised before the callback is
    // put on the bypass.
    rcu_segcblist_inc_len(&rdp->cblist);
    rcu_cblist_enqueue(&rdp->nocb_bypass, rhp);
    // Only the first callback sets the start time; the age of the list is that of its oldest
    // entry.
    if (!ncbs)
        WRITE_ONCE(rdp->nocb_bypass_first, j);
    spin_unlock(&rdp->nocb_bypass_lock);
    smp_mb();
    // the first bypassed callback: make sure the group thread looks
    if (!ncbs) {
        rcu_nocb_lock(rdp);
        // Only an otherwise empty main list needs a wake-up, since pending callbacks there mean
        // the group thread was already told.
        if (!rcu_segcblist_pend_cbs(&rdp->cblist))
            __call_rcu_nocb_wake(rdp, true, flags);
        else
            rcu_nocb_unlock(rdp);
    }
    return true;
}

// Wakes (or arranges to wake) the group thread after an enqueue; drops
// nocb_lock (taken conditionally by the caller).
void __call_rcu_nocb_wake(rcu_data *rdp, bool was_alldone, unsigned long flags) __no_thread_safety_analysis
{
    long len = rcu_segcblist_n_cbs(&rdp->cblist);
    // A polling thread looks by itself, and before the threads exist there is nobody to wake.
    if (rcu_nocb_poll || !READ_ONCE(rdp->nocb_gp_kthread)) {
        rcu_nocb_unlock(rdp);
        return;
    }
    if (was_alldone) {
        rdp->len_at_last_check = len;
        // With interrupts off the caller may hold scheduler locks, and a direct wake-up could
        // deadlock on them, so it is left to the timer.
        if (!irqs_disabled_flags(flags)) {
            rcu_nocb_unlock(rdp);
            (void)wake_nocb_gp(rdp, false);
        } else {
            rcu_nocb_unlock(rdp);
            wake_nocb_gp_defer(rdp, RCU_NOCB_WAKE);
        }
    } else if (len > rdp->len_at_last_check + qhimark) {
        // The list grew by more than qhimark since the last look. With a last length of 100 and a
        // qhimark of 10000, this starts at 10101 callbacks.
        rdp->len_at_last_check = len;
        unsigned long j = jiffies;
        if (j != rdp->nocb_gp_adv_time && nocb_gp_done_at_leaf(rdp)) {
            rcu_advance_cbs_nowake(rdp->leaf, rdp);
            rdp->nocb_gp_adv_time = j;
        }
        smp_mb();
        // A forced wake-up is worthwhile only if the callback thread is idle or has nothing ready,
        // and no timer is already about to do it.
        if ((rdp->nocb_cb_sleep || !rcu_segcblist_ready_cbs(&rdp->cblist)) &&
            !timer_pending(&rdp->nocb_gp_rdp->nocb_timer)) {
            // The list lock goes first, since the deferral takes the leader's lock, which is not
            // nested inside it.
            rcu_nocb_unlock(rdp);
            wake_nocb_gp_defer(rdp, RCU_NOCB_WAKE_FORCE);
        } else {
            rcu_nocb_unlock(rdp);
        }
    } else {
        rcu_nocb_unlock(rdp);
    }
}

// ---- the group (grace-period) thread -------------------------------------------------

static void nocb_gp_toggle_rdp(rcu_data *rdp, bool *wake_state) __requires(rdp->nocb_lock)
{
    // OFFLOADED is the state asked for and KTHREAD_GP this thread's acknowledgement. The callback
    // thread has its own flag, and whichever thread changes its flag second reports that the
    // waiter can go on. If the two already agree, there was no real request, hence the warning.
    rcu_segcblist *cblist = &rdp->cblist;
    bool offloaded = rcu_segcblist_test_flags(cblist, SEGCBLIST_OFFLOADED);
    bool gp = rcu_segcblist_test_flags(cblist, SEGCBLIST_KTHREAD_GP);
    if (offloaded && !gp) {
        rcu_segcblist_set_flags(cblist, SEGCBLIST_KTHREAD_GP);
        if (rcu_segcblist_test_flags(cblist, SEGCBLIST_KTHREAD_CB))
            *wake_state = true;
    } else if (!offloaded && gp) {
        rcu_segcblist_clear_flags(cblist, SEGCBLIST_KTHREAD_GP);
        if (!rcu_segcblist_test_flags(cblist, SEGCBLIST_KTHREAD_CB))
            *wake_state = true;
    } else {
        WARN_ON_ONCE(1);
    }
}

// One pass of a group thread: flush old bypass lists, advance each CPU's callbacks, wake callback
// threads with ready work, then sleep until the earliest needed grace period ends or someone wakes
// it. A pending switch request is carried out last.
static void nocb_gp_wait(rcu_data *my_rdp)
{
    bool bypass = false, needwait_gp = false;
    unsigned long wait_gp_seq = 0, flags, j = jiffies;
    bool wasempty = false;
    WARN_ON_ONCE(my_rdp->nocb_gp_rdp != my_rdp);
    rcu_data *rdp;
    list_for_each_entry(rdp, &my_rdp->nocb_head_rdp, nocb_entry_rdp) {
        bool needwake_gp = false;
        long bypass_ncbs = READ_ONCE(rdp->nocb_bypass.len);
        spin_lock_irqsave(&rdp->nocb_lock, flags);
        // Flushes a bypass that is more than a jiffy old or very long. One started at jiffy 100 is
        // due from jiffy 102.
        if (bypass_ncbs && (time_after(j, READ_ONCE(rdp->nocb_bypass_first) + 1) || bypass_ncbs > 2 * qhimark)) {
            rcu_nocb_try_flush_bypass(rdp, j);
            // Read again, because the flush does nothing if the bypass lock was busy.
            bypass_ncbs = READ_ONCE(rdp->nocb_bypass.len);
        } else if (!bypass_ncbs && rcu_segcblist_empty(&rdp->cblist)) {
            spin_unlock_irqrestore(&rdp->nocb_lock, flags);
            continue;
        }
        if (bypass_ncbs)
            bypass = true;
        rcu_node *rnp = rdp->leaf;
        unsigned long cur_gp_seq;
        // advance what can be, and ask for the grace periods still needed
        if (!rcu_segcblist_restempty(&rdp->cblist, RCU_NEXT_READY_TAIL) ||
            (rcu_segcblist_nextgp(&rdp->cblist, &cur_gp_seq) && rcu_seq_done(&rnp->gp_seq, cur_gp_seq))) {
            spin_lock(&rnp->lock); // interrupts are off
            needwake_gp = rcu_advance_cbs(rnp, rdp);
            wasempty = rcu_segcblist_restempty(&rdp->cblist, RCU_NEXT_READY_TAIL);
            spin_unlock(&rnp->lock);
        }
        WARN_ON_ONCE(wasempty && !rcu_segcblist_restempty(&rdp->cblist, RCU_NEXT_READY_TAIL));
        if (rcu_segcblist_nextgp(&rdp->cblist, &cur_gp_seq)) {
            // Keeps the earliest grace period of the group: with 40 and 36 the thread waits for
            // 36. The comparison stays right when the counter wraps.
            if (!needwait_gp || ULONG_CMP_LT(cur_gp_seq, wait_gp_seq))
                wait_gp_seq = cur_gp_seq;
            needwait_gp = true;
        }
        if (rcu_segcblist_ready_cbs(&rdp->cblist)) {
            // The old value tells whether the callback thread needs waking; it must be read before
            // the next line clears it.
            bool needwake = rdp->nocb_cb_sleep;
            WRITE_ONCE(rdp->nocb_cb_sleep, false);
            smp_mb();
            spin_unlock_irqrestore(&rdp->nocb_lock, flags);
            // The wake-up comes after the unlock, so the woken thread does not run straight into
            // the held lock.
            if (needwake)
                wake_up(&rdp->nocb_cb_wq);
        } else {
            spin_unlock_irqrestore(&rdp->nocb_lock, flags);
        }
        if (needwake_gp)
            rcu_gp_kthread_wake();
    }

    // Publishes what this pass found. nocb_gp_seq is 0 when no grace period is needed and all ones
    // outside the wait.
    my_rdp->nocb_gp_bypass = bypass;
    my_rdp->nocb_gp_gp = needwait_gp;
    my_rdp->nocb_gp_seq = needwait_gp ? wait_gp_seq : 0;
    // bypassed callbacks are flushed on a later pass
    if (bypass && !rcu_nocb_poll)
        wake_nocb_gp_defer(my_rdp, RCU_NOCB_WAKE_BYPASS);

    if (rcu_nocb_poll) {
        // Even a polling thread sleeps properly when its group has no offloaded CPU; otherwise it
        // looks again after a jiffy.
        if (list_empty(&my_rdp->nocb_head_rdp)) {
            spin_lock_irqsave(&my_rdp->nocb_gp_lock, flags);
            // A posted switch request must be handled now, so the thread does not mark itself
            // asleep over it.
            if (!my_rdp->nocb_toggling_rdp)
                WRITE_ONCE(my_rdp->nocb_gp_sleep, true);
            spin_unlock_irqrestore(&my_rdp->nocb_gp_lock, flags);
            (void)wait_event_interruptible(my_rdp->nocb_gp_wq, !READ_ONCE(my_rdp->nocb_gp_sleep));
        } else {
            (void)schedule_timeout_idle(1);
        }
    } else if (!needwait_gp) {
        (void)wait_event_interruptible(my_rdp->nocb_gp_wq, !READ_ONCE(my_rdp->nocb_gp_sleep));
    } else {
        // Each leaf has two wait queues picked by the low bit of the grace-period counter, so
        // counter 7 uses queue 1 and 8 uses queue 0. Waiters for neighbouring grace periods thus
        // stay apart.
        rcu_node *rnp = my_rdp->leaf;
        (void)wait_event_interruptible(rnp->nocb_gp_wq[rcu_seq_ctr(wait_gp_seq) & 0x1],
                                       rcu_seq_done(&rnp->gp_seq, wait_gp_seq) ||
                                           !READ_ONCE(my_rdp->nocb_gp_sleep));
    }

    rcu_data *rdp_toggling = nullptr;
    spin_lock_irqsave(&my_rdp->nocb_gp_lock, flags);
    if (!rcu_nocb_poll) {
        if (my_rdp->nocb_defer_wakeup > RCU_NOCB_WAKE_NOT) {
            WRITE_ONCE(my_rdp->nocb_defer_wakeup, RCU_NOCB_WAKE_NOT);
            (void)timer_delete(&my_rdp->nocb_timer);
        }
        // Set under the lock before the next look at the lists. A wake-up during that pass clears
        // it again, so the next wait returns at once and nothing is missed.
        WRITE_ONCE(my_rdp->nocb_gp_sleep, true);
    }
    // There is one slot for requests; it is emptied under the same lock that posts them.
    rdp_toggling = my_rdp->nocb_toggling_rdp;
    if (rdp_toggling)
        my_rdp->nocb_toggling_rdp = nullptr;
    spin_unlock_irqrestore(&my_rdp->nocb_gp_lock, flags);

    if (rdp_toggling) {
        bool wake_state = false;
        spin_lock_irqsave(&rdp_toggling->nocb_lock, flags);
        // The group list is changed by the thread that walks it, so the walk above needs no lock
        // of its own for the list.
        nocb_gp_toggle_rdp(rdp_toggling, &wake_state);
        bool offloaded = rcu_segcblist_test_flags(&rdp_toggling->cblist, SEGCBLIST_KTHREAD_GP);
        if (offloaded)
            list_add_tail(&rdp_toggling->nocb_entry_rdp, &my_rdp->nocb_head_rdp);
        else
            list_del(&rdp_toggling->nocb_entry_rdp);
        spin_unlock_irqrestore(&rdp_toggling->nocb_lock, flags);
        // Both acknowledgements are in, so the task waiting in the switch can go on.
        if (wake_state)
            wake_up(&rdp_toggling->nocb_state_wq);
    }
    my_rdp->nocb_gp_seq = (unsigned long)-1;
    WARN_ON(task_sigpending(current));
}

static int rcu_nocb_gp_kthread(void *arg)
{
    rcu_data *rdp = (rcu_data *)arg;
    for (;;) {
        WRITE_ONCE(rdp->nocb_gp_loops, rdp->nocb_gp_loops + 1);
        nocb_gp_wait(rdp);
        rcu_tasks_trace_qs(current);
        (void)cond_resched();
    }
    return 0;
}

// ---- the callback thread -------------------------------------------------------------

static bool nocb_cb_can_run(rcu_data *rdp)
{
    // During de-offloading OFFLOADED is already clear while KTHREAD_CB is still set. The thread
    // has to run then too, to acknowledge and clear its flag.
    return rcu_segcblist_test_flags(&rdp->cblist, SEGCBLIST_OFFLOADED | SEGCBLIST_KTHREAD_CB);
}

static bool nocb_cb_wait_cond(rcu_data *rdp) { return nocb_cb_can_run(rdp) && !READ_ONCE(rdp->nocb_cb_sleep); }

// One round of a callback thread: wait for work, invoke a batch, advance the list, then answer any
// switch in progress and decide whether to sleep.
static void nocb_cb_wait(rcu_data *rdp)
{
    rcu_segcblist *cblist = &rdp->cblist;
    bool needwake_state = false, needwake_gp = false, can_sleep = true;
    unsigned long flags;
    do {
        (void)wait_event_interruptible(rdp->nocb_cb_wq, nocb_cb_wait_cond(rdp));
        if (READ_ONCE(rdp->nocb_cb_sleep))
            WARN_ON(task_sigpending(current));
    } while (!nocb_cb_can_run(rdp));

    // a long batch must not hold grace periods up
    local_irq_disable();
    rcu_momentary_eqs();
    local_irq_enable();
    // Callbacks expect the conditions of a softirq, so bottom halves are off while they run in
    // this thread.
    local_bh_disable();
    rcu_do_batch_nocb(rdp);
    local_bh_enable();

    spin_lock_irqsave(&rdp->nocb_lock, flags);
    rcu_node *rnp = rdp->leaf;
    // The leaf lock is only tried: if it is busy, advancing is left to a later pass or to the
    // group thread.
    if (nocb_gp_done_at_leaf(rdp) && spin_trylock(&rnp->lock)) {
        needwake_gp = rcu_advance_cbs(rnp, rdp);
        spin_unlock(&rnp->lock);
    }
    if (rcu_segcblist_test_flags(cblist, SEGCBLIST_OFFLOADED)) {
        // Offloading has begun and this thread has not answered yet. If the group thread has, this
        // was the second answer and the waiter is woken.
        if (!rcu_segcblist_test_flags(cblist, SEGCBLIST_KTHREAD_CB)) {
            rcu_segcblist_set_flags(cblist, SEGCBLIST_KTHREAD_CB);
            if (rcu_segcblist_test_flags(cblist, SEGCBLIST_KTHREAD_GP))
                needwake_state = true;
        }
        // More callbacks are ready, so the next round must not sleep.
        if (rcu_segcblist_ready_cbs(cblist))
            can_sleep = false;
    } else {
        // de-offloading: hand the list back
        WARN_ON_ONCE(!rcu_segcblist_test_flags(cblist, SEGCBLIST_KTHREAD_CB));
        rcu_segcblist_clear_flags(cblist, SEGCBLIST_KTHREAD_CB);
        if (!rcu_segcblist_test_flags(cblist, SEGCBLIST_KTHREAD_GP))
            needwake_state = true;
    }
    // Written under the list lock, as the group thread does when it clears the flag. Callbacks it
    // makes ready later therefore still wake this thread.
    WRITE_ONCE(rdp->nocb_cb_sleep, can_sleep);
    spin_unlock_irqrestore(&rdp->nocb_lock, flags);
    if (needwake_gp)
        rcu_gp_kthread_wake();
    if (needwake_state)
        wake_up(&rdp->nocb_state_wq);
}

static int rcu_nocb_cb_kthread(void *arg)
{
    rcu_data *rdp = (rcu_data *)arg;
    for (;;) {
        nocb_cb_wait(rdp);
        rcu_tasks_trace_qs(current);
        (void)cond_resched();
    }
    return 0;
}

// ---- set-up --------------------------------------------------------------------------

void rcu_nocb_init_rdp(rcu_data *rdp)
{
    init_waitqueue_head(&rdp->nocb_cb_wq);
    init_waitqueue_head(&rdp->nocb_state_wq);
    init_waitqueue_head(&rdp->nocb_gp_wq);
    spin_lock_init(&rdp->nocb_lock);
    spin_lock_init(&rdp->nocb_bypass_lock);
    spin_lock_init(&rdp->nocb_gp_lock);
    mutex_init(&rdp->nocb_gp_kthread_mutex);
    timer_setup(&rdp->nocb_timer, do_nocb_deferred_wakeup_timer, 0);
    rcu_cblist_init(&rdp->nocb_bypass);
    INIT_LIST_HEAD(&rdp->nocb_head_rdp);
    INIT_LIST_HEAD(&rdp->nocb_entry_rdp);
    // Both threads start out as asleep and wait until work or a switch clears these flags.
    rdp->nocb_cb_sleep = true;
    rdp->nocb_gp_sleep = true;
    rdp->nocb_gp_seq = (unsigned long)-1;
}

// Groups the CPUs, each group led by the first CPU of its stride, and
// lists the offloaded CPUs under their leader.
void rcu_organize_nocb_kthreads(void)
{
    // An unset stride gets a default based on the number of CPU ids.
    if (rcu_nocb_gp_stride == -1)
        rcu_nocb_gp_stride = rcu_nocb_default_stride(nr_cpu_ids);
    // With nl at 0 the first CPU met always becomes a leader, so rdp_gp is set before it is used.
    int ls = rcu_nocb_gp_stride, nl = 0, cpu;
    rcu_data *rdp_gp = nullptr;
    bool first_in_group = true;
    for_each_possible_cpu(cpu) {
        rcu_data *rdp = rcu_data_of(cpu);
        if (cpu >= nl) {
            if (dump_tree && rdp_gp)
                pr_cont("%s\n", first_in_group ? " (self only)" : "");
            rdp_gp = rdp;
            INIT_LIST_HEAD(&rdp->nocb_head_rdp);
            // CPUs below nl join the group just opened: if nl is 4 after CPU 0, then CPUs 1 to 3
            // follow it.
            nl = rcu_nocb_next_leader(cpu, ls);
            first_in_group = true;
            if (dump_tree)
                pr_alert("%s: No-CB GP kthread CPU %d:", __func__, cpu);
        } else if (dump_tree) {
            pr_cont(" %d", cpu);
            first_in_group = false;
        }
        rdp->nocb_gp_leader = rdp_gp->cpu;
        // Set for every possible CPU, offloaded or not, so that one switched at run time already
        // has a leader.
        rdp->nocb_gp_rdp = rdp_gp;
        rdp->nocb_configured = cpumask_test_cpu(cpu, &rcu_nocb_mask);
        if (rdp->nocb_configured)
            list_add_tail(&rdp->nocb_entry_rdp, &rdp_gp->nocb_head_rdp);
    }
    if (dump_tree && rdp_gp)
        pr_cont("%s\n", first_in_group ? " (self only)" : "");
}

// Settles at boot which CPUs are offloaded, marks their lists and forms the groups. The threads
// come later, from rcu_spawn_cpu_nocb_kthread.
void rcu_init_nohz(void)
{
    bool need_rcu_nocb_mask = false;
    // full-tickless CPUs are offloaded as well
    if (tick_nohz_full_running && !cpumask_empty(&tick_nohz_full_mask)) {
        need_rcu_nocb_mask = true;
        rcu_nocb_is_setup = true;
    }
    if (!rcu_nocb_is_setup)
        return;
    if (need_rcu_nocb_mask)
        cpumask_or(&rcu_nocb_mask, &rcu_nocb_mask, &tick_nohz_full_mask);
    rcu_state.nocb_setup_done = 1;
    cpumask bad;
    // CPUs that cannot exist are removed before the mask is used to reach per-CPU data.
    cpumask_andnot(&bad, &rcu_nocb_mask, cpu_possible_mask);
    if (!cpumask_empty(&bad)) {
        pr_info("\tNote: kernel parameter 'rcu_nocbs=', 'nohz_full', or 'isolcpus=' contains nonexistent CPUs.\n");
        cpumask_and(&rcu_nocb_mask, &rcu_nocb_mask, cpu_possible_mask);
    }
    if (cpumask_empty(&rcu_nocb_mask))
        pr_info("\tOffload RCU callbacks from CPUs: (none).\n");
    else
        pr_info("\tOffload RCU callbacks from CPUs: %*pbl.\n", (int)nr_cpu_ids, rcu_nocb_mask.bits);
    if (rcu_nocb_poll)
        pr_info("\tPoll for callbacks from no-CBs CPUs.\n");
    int cpu;
    for_each_cpu(cpu, &rcu_nocb_mask) {
        rcu_data *rdp = rcu_data_of(cpu);
        // A list that is already enabled may hold early callbacks and is not initialised again.
        if (rcu_segcblist_empty(&rdp->cblist) && !rcu_segcblist_is_enabled(&rdp->cblist))
            rcu_segcblist_init(&rdp->cblist);
        rcu_segcblist_offload(&rdp->cblist, true);
        // No threads exist yet to acknowledge, so both flags are set for them and the run-time
        // handshake is skipped.
        rcu_segcblist_set_flags(&rdp->cblist, SEGCBLIST_KTHREAD_CB | SEGCBLIST_KTHREAD_GP);
        rcu_segcblist_clear_flags(&rdp->cblist, SEGCBLIST_RCU_CORE);
    }
    // Has to follow the changes to the mask, since grouping reads it to fill the leaders' lists.
    rcu_organize_nocb_kthreads();
}

// Creates a CPU's callback thread and, if it is the first of its group, the group thread. CPUs not
// offloaded now get threads as well, which is what allows them to be offloaded later.
void rcu_spawn_cpu_nocb_kthread(int cpu)
{
    if (!rcu_scheduler_fully_active || !rcu_state.nocb_setup_done)
        return;
    rcu_data *rdp = rcu_data_of(cpu);
    // A CPU coming back online keeps the threads it had.
    if (rdp->nocb_cb_kthread)
        return;
    rcu_data *rdp_gp = rdp->nocb_gp_rdp;
    // Several CPUs of one group may arrive here; the mutex lets just one of them create the shared
    // thread.
    mutex_lock(&rdp_gp->nocb_gp_kthread_mutex);
    if (!rdp_gp->nocb_gp_kthread) {
        task_struct *t = kthread_run(rcu_nocb_gp_kthread, rdp_gp, "rcuog/%d", rdp_gp->cpu);
        if (IS_ERR_OR_NULL(t)) {
            // Must be released before the failure path, which takes this mutex again while
            // de-offloading.
            mutex_unlock(&rdp_gp->nocb_gp_kthread_mutex);
            WARN_ONCE(1, "%s: Could not start rcuo GP kthread, OOM is now expected behavior\n", __func__);
            goto fail;
        }
        WRITE_ONCE(rdp_gp->nocb_gp_kthread, t);
        // Zero leaves the thread at normal priority.
        if (kthread_prio) {
            sched_param sp = {.sched_priority = kthread_prio};
            (void)sched_setscheduler_nocheck(t, SCHED_FIFO, &sp);
        }
    }
    mutex_unlock(&rdp_gp->nocb_gp_kthread_mutex);
    {
        task_struct *t = kthread_run(rcu_nocb_cb_kthread, rdp, "rcuo%c/%d", rcu_state.abbr, cpu);
        if (IS_ERR_OR_NULL(t)) {
            WARN_ONCE(1, "%s: Could not start rcuo CB kthread, OOM is now expected behavior\n", __func__);
            goto fail;
        }
        WRITE_ONCE(rdp->nocb_cb_kthread, t);
        // __call_rcu_nocb_wake tests this copy, so enqueues on this CPU start waking the group
        // thread only from here on.
        WRITE_ONCE(rdp->nocb_gp_kthread, rdp_gp->nocb_gp_kthread);
    }
    return;
fail:
    // without threads the CPU processes its own callbacks
    mutex_lock(&rcu_state.barrier_mutex);
    if (rcu_rdp_is_offloaded(rdp)) {
        (void)rcu_nocb_rdp_deoffload_locked(rdp);
        // Done only when the CPU was offloaded, so the mask keeps matching the state of the lists.
        cpumask_clear_cpu(cpu, &rcu_nocb_mask);
    }
    mutex_unlock(&rcu_state.barrier_mutex);
}

// ---- switching a CPU at run time -----------------------------------------------------

// Posts a (de-)offload request to the leader's thread, waking it.
static void rdp_offload_toggle(rcu_data *rdp, bool offload, unsigned long flags) __releases(rdp->nocb_lock)
{
    rcu_segcblist *cblist = &rdp->cblist;
    rcu_data *rdp_gp = rdp->nocb_gp_rdp;
    // The wanted state is changed under the list lock, which is then dropped because the leader's
    // lock is taken alone.
    rcu_segcblist_offload(cblist, offload);
    spin_unlock_irqrestore(&rdp->nocb_lock, flags);
    spin_lock_irqsave(&rdp_gp->nocb_gp_lock, flags);
    // The slot must be free: switches are serialised by barrier_mutex, and each waits for its
    // request to be taken or withdraws it.
    WARN_ON_ONCE(rdp_gp->nocb_toggling_rdp);
    rdp_gp->nocb_toggling_rdp = rdp;
    bool wake_gp = READ_ONCE(rdp_gp->nocb_gp_sleep);
    // Cleared even if the thread is awake, so that it does not fall asleep over the new request.
    WRITE_ONCE(rdp_gp->nocb_gp_sleep, false);
    spin_unlock_irqrestore(&rdp_gp->nocb_gp_lock, flags);
    if (wake_gp)
        wake_up(&rdp_gp->nocb_gp_wq);
}

// Wait condition for de-offloading: both threads have dropped their flags and no longer handle the
// list.
static bool rdp_threads_gone(rcu_data *rdp)
{
    unsigned long flags;
    spin_lock_irqsave(&rdp->nocb_lock, flags);
    bool gone = !rcu_segcblist_test_flags(&rdp->cblist, SEGCBLIST_KTHREAD_CB | SEGCBLIST_KTHREAD_GP);
    spin_unlock_irqrestore(&rdp->nocb_lock, flags);
    return gone;
}

// Wait condition for offloading: both flags are tested separately because both threads must have
// answered.
static bool rdp_threads_ack(rcu_data *rdp)
{
    unsigned long flags;
    spin_lock_irqsave(&rdp->nocb_lock, flags);
    bool ok = rcu_segcblist_test_flags(&rdp->cblist, SEGCBLIST_KTHREAD_CB) &&
              rcu_segcblist_test_flags(&rdp->cblist, SEGCBLIST_KTHREAD_GP);
    spin_unlock_irqrestore(&rdp->nocb_lock, flags);
    return ok;
}

// The caller holds barrier_mutex (and keeps CPUs from coming and going).
static int rcu_nocb_rdp_deoffload_locked(rcu_data *rdp)
{
    // Hands a list back to its CPU: empty the bypass, let the RCU core in, ask both threads to let
    // go, wait for them, and only then give up the lock.
    rcu_data *rdp_gp = rdp->nocb_gp_rdp;
    unsigned long flags;
    pr_info("De-offloading %d\n", rdp->cpu);
    spin_lock_irqsave(&rdp->nocb_lock, flags);
    // everything bypassed goes to the main list first
    WARN_ON_ONCE(!rcu_nocb_flush_bypass(rdp, nullptr, jiffies));
    // Also sends rcu_nocb_try_bypass down its plain locked path, so the bypass stays empty after
    // the flush. Callbacks go on being processed because the core joins in before the threads
    // leave.
    rcu_segcblist_set_flags(&rdp->cblist, SEGCBLIST_RCU_CORE);
    invoke_rcu_core();
    rdp_offload_toggle(rdp, false, flags);
    // Held throughout, so that a group thread cannot be created halfway through the switch.
    mutex_lock(&rdp_gp->nocb_gp_kthread_mutex);
    if (rdp_gp->nocb_gp_kthread) {
        // the callback thread acknowledges on its own; without one, clear
        // its flag here
        if (!rdp->nocb_cb_kthread) {
            spin_lock_irqsave(&rdp->nocb_lock, flags);
            rcu_segcblist_clear_flags(&rdp->cblist, SEGCBLIST_KTHREAD_CB);
            spin_unlock_irqrestore(&rdp->nocb_lock, flags);
        } else {
            // Lets the callback thread leave its wait even without ready callbacks, so that it
            // sees the request.
            WRITE_ONCE(rdp->nocb_cb_sleep, false);
            wake_up(&rdp->nocb_cb_wq);
        }
        wait_event(rdp->nocb_state_wq, rdp_threads_gone(rdp));
    } else {
        spin_lock_irqsave(&rdp->nocb_lock, flags);
        // With no group thread to answer, both flags are cleared here by hand.
        rcu_segcblist_clear_flags(&rdp->cblist, SEGCBLIST_KTHREAD_CB | SEGCBLIST_KTHREAD_GP);
        spin_unlock_irqrestore(&rdp->nocb_lock, flags);
        spin_lock_irqsave(&rdp_gp->nocb_gp_lock, flags);
        // The request just posted is withdrawn, or a group thread created later would act on it.
        if (rdp_gp->nocb_toggling_rdp == rdp)
            rdp_gp->nocb_toggling_rdp = nullptr;
        spin_unlock_irqrestore(&rdp_gp->nocb_gp_lock, flags);
        list_del_init(&rdp->nocb_entry_rdp);
    }
    mutex_unlock(&rdp_gp->nocb_gp_kthread_mutex);
    // the list is the CPU's own again
    spin_lock_irqsave(&rdp->nocb_lock, flags);
    // Dropped last: while both the threads and the core could touch the list, each had to take the
    // lock.
    rcu_segcblist_clear_flags(&rdp->cblist, SEGCBLIST_LOCKING);
    spin_unlock_irqrestore(&rdp->nocb_lock, flags);
    WARN_ON_ONCE(rdp->nocb_bypass.len);
    return 0;
}

static long rcu_nocb_rdp_deoffload(void *arg)
{
    rcu_data *rdp = (rcu_data *)arg;
    // An online CPU must switch itself; the list of an offline one may be handled from elsewhere.
    WARN_ON_ONCE(cpu_online(rdp->cpu) && rdp->cpu != (int)smp_processor_id());
    return rcu_nocb_rdp_deoffload_locked(rdp);
}

// Runs on the CPU being switched. The order mirrors de-offloading: locking first, then the threads
// take over, and the core leaves last, so the list is served at each moment.
static long rcu_nocb_rdp_offload(void *arg)
{
    rcu_data *rdp = (rcu_data *)arg;
    rcu_data *rdp_gp = rdp->nocb_gp_rdp;
    unsigned long flags;
    WARN_ON_ONCE(rdp->cpu != (int)smp_processor_id());
    // only CPUs given threads at boot can be offloaded
    if (!rdp->nocb_gp_rdp || !rdp->nocb_cb_kthread)
        return -EINVAL;
    if (WARN_ON_ONCE(!rdp_gp->nocb_gp_kthread))
        return -EINVAL;
    pr_info("Offloading %d\n", rdp->cpu);
    spin_lock_irqsave(&rdp->nocb_lock, flags);
    // Lets the callback thread pass its wait and acknowledge even if no callback is ready.
    WRITE_ONCE(rdp->nocb_cb_sleep, false);
    // Locking has to be on before the threads are told, since they start using the list alongside
    // the core.
    rcu_segcblist_set_flags(&rdp->cblist, SEGCBLIST_LOCKING);
    rdp_offload_toggle(rdp, true, flags);
    wake_up(&rdp->nocb_cb_wq);
    wait_event(rdp->nocb_state_wq, rdp_threads_ack(rdp));
    // the RCU core lets go of the list
    spin_lock_irqsave(&rdp->nocb_lock, flags);
    // Once the core flag is gone, rcu_nocb_try_bypass may use the bypass list for this CPU.
    rcu_segcblist_clear_flags(&rdp->cblist, SEGCBLIST_RCU_CORE);
    spin_unlock_irqrestore(&rdp->nocb_lock, flags);
    return 0;
}

// Switches an online CPU to offloading and returns 0, also when it was offloaded already. An
// offline CPU gives -EINVAL.
int rcu_nocb_cpu_offload(int cpu)
{
    rcu_data *rdp = rcu_data_of(cpu);
    int ret = 0;
    cpus_read_lock();
    mutex_lock(&rcu_state.barrier_mutex);
    if (!rcu_rdp_is_offloaded(rdp)) {
        if (cpu_online(cpu)) {
            // The switch is run on the CPU itself; the hot-plug read lock keeps that CPU online
            // meanwhile. The mask changes only if it succeeds.
            ret = (int)work_on_cpu(cpu, rcu_nocb_rdp_offload, rdp);
            if (!ret)
                cpumask_set_cpu(cpu, &rcu_nocb_mask);
        } else {
            pr_info("NOCB: Cannot CB-offload offline CPU %d\n", rdp->cpu);
            ret = -EINVAL;
        }
    }
    mutex_unlock(&rcu_state.barrier_mutex);
    cpus_read_unlock();
    return ret;
}

// Counterpart of rcu_nocb_cpu_offload with the same lock order and results; a CPU that is not
// offloaded needs nothing and returns 0.
int rcu_nocb_cpu_deoffload(int cpu)
{
    rcu_data *rdp = rcu_data_of(cpu);
    int ret = 0;
    cpus_read_lock();
    mutex_lock(&rcu_state.barrier_mutex);
    if (rcu_rdp_is_offloaded(rdp)) {
        if (cpu_online(cpu)) {
            ret = (int)work_on_cpu(cpu, rcu_nocb_rdp_deoffload, rdp);
            if (!ret)
                cpumask_clear_cpu(cpu, &rcu_nocb_mask);
        } else {
            pr_info("NOCB: Cannot CB-deoffload offline CPU %d\n", rdp->cpu);
            ret = -EINVAL;
        }
    }
    mutex_unlock(&rcu_state.barrier_mutex);
    cpus_read_unlock();
    return ret;
}

void rcu_bind_current_to_nocb(void)
{
    // With no offloaded CPU the task stays unbound, since a task cannot be confined to an empty
    // set.
    if (!cpumask_empty(&rcu_nocb_mask))
        WARN_ON(set_cpus_allowed_ptr(current, &rcu_nocb_mask));
}
