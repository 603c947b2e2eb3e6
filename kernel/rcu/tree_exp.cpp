// Expedited grace periods: every CPU that may be in a read-side section is
// interrupted; its handler reports at once (idle) or makes the CPU report at
// its next context switch. Concurrent callers share one grace period through
// a funnel of per-node requests.
#define pr_fmt(fmt) "rcu: " fmt
#include "tree.h"
#include <ovrel/irqflags.h>
#include <ovrel/preempt.h>

// Gives the sequence value that proves a full expedited grace period ran after this call;
// rcu_exp_gp_seq_done tests for it.
static unsigned long rcu_exp_gp_seq_snap(void) { return rcu_seq_snap(&rcu_state.expedited_seq); }
static bool rcu_exp_gp_seq_done(unsigned long s) { return rcu_seq_done(&rcu_state.expedited_seq, s); }
// Successive grace periods rotate through four queues per node, so waking one round does not
// disturb waiters of the next. Counter 5 maps to queue 1, counter 6 to queue 2.
static wait_queue_head *rcu_exp_wq(rcu_node *rnp, unsigned long s) { return &rnp->exp_wq[rcu_seq_ctr(s) & 0x3]; }

// Clears the given CPUs from the leaf and climbs only when a node's mask becomes empty, so the
// last reporter of each node carries the news up. With a leaf mask of 0x5, reporting 0x4 leaves
// 0x1 and stops; reporting 0x1 then empties it and clears the leaf's bit in the parent.
__no_thread_safety_analysis // climbs the tree from the leaf, one node lock at a time
void rcu_report_exp_cpu_mult(rcu_node *rnp, unsigned long mask, bool wake)
{
    unsigned long flags;
    spin_lock_irqsave(&rnp->lock, flags);
    // These CPUs have already been reported, by an earlier path or for an earlier grace period.
    if (!(rnp->exp_mask & mask)) {
        spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    WRITE_ONCE(rnp->exp_mask, rnp->exp_mask & ~mask);
    for (int cpu = rnp->cpu_lo; cpu <= rnp->cpu_hi; cpu++)
        if (mask & leaf_node_cpu_bit(rnp, cpu))
            rcu_data_of(cpu)->rcu_forced_tick_exp = false;
    for (;;) {
        if (rnp->exp_mask) {
            spin_unlock_irqrestore(&rnp->lock, flags);
            return;
        }
        if (!rnp->parent) {
            spin_unlock_irqrestore(&rnp->lock, flags);
            // wake is false during CPU selection, when the waiter has not gone to sleep yet; it
            // tests the root's mask before sleeping.
            if (wake) {
                smp_mb();
                wake_up_all(&rcu_state.expedited_wq);
            }
            return;
        }
        unsigned long m = rnp->grp_mask;
        // The child's lock can go before the parent's is taken: its mask is empty, so any other
        // reporter leaves at the first test and cannot climb in parallel.
        spin_unlock(&rnp->lock); // interrupts stay off
        rnp = rnp->parent;
        spin_lock(&rnp->lock);
        WARN_ON_ONCE(!(rnp->exp_mask & m));
        WRITE_ONCE(rnp->exp_mask, rnp->exp_mask & ~m);
    }
}

void rcu_report_exp_rdp(rcu_data *rdp)
{
    // Cleared before the report, since the report may end this grace period and the next one's
    // handler ignores a CPU whose flag is still set.
    WRITE_ONCE(rdp->qs_pending.b.expedited, false);
    rcu_report_exp_cpu_mult(rdp->leaf, rdp->grp_mask, true);
}

void rcu_exp_handler(void *)
{
    rcu_data *rdp = rcu_data_this();
    rcu_node *rnp = rdp->leaf;
    // A late interrupt finds the CPU's bit already cleared, and a repeated one finds the report
    // already pending; neither needs action.
    if (!(READ_ONCE(rnp->exp_mask) & rdp->grp_mask) || READ_ONCE(rdp->qs_pending.b.expedited))
        return;
    if (rcu_is_cpu_rrupt_from_idle()) {
        rcu_report_exp_rdp(rdp);
        return;
    }
    // The CPU may be inside a reader, so the report is left to its next context switch. The
    // release store makes this flag visible to whoever sees urgent_qs.
    WRITE_ONCE(rdp->qs_pending.b.expedited, true);
    smp_store_release(&rdp->urgent_qs, true);
    resched_cpu(smp_processor_id()); // the task's flag and the preemption count's
}

// Takes exp_mutex (false) or finds the grace period done by others (true).
__no_thread_safety_analysis // returns with exp_mutex held only when it answers false
static bool exp_funnel_lock(unsigned long s)
{
    rcu_data *rdp = rcu_data_of(raw_smp_processor_id());
    rcu_node *rnp = rdp->leaf, *root = rcu_get_root();
    // If neither the leaf nor the root has seen a request for s and the mutex is free, there is no
    // contention and the climb is skipped.
    if (ULONG_CMP_LT(READ_ONCE(rnp->exp_seq_rq), s) && ULONG_CMP_LT(READ_ONCE(root->exp_seq_rq), s) &&
        mutex_trylock(&rcu_state.exp_mutex))
        goto fastpath;
    for (; rnp; rnp = rnp->parent) {
        if (rcu_exp_gp_seq_done(s)) {
            smp_mb();
            return true;
        }
        spin_lock(&rnp->exp_lock);
        // Somebody else already carries a request for s or later through this node, so this task
        // sleeps on the node's queue. Thus only one caller per node goes on for a given s, and few
        // ever reach the mutex.
        if (ULONG_CMP_GE(rnp->exp_seq_rq, s)) {
            spin_unlock(&rnp->exp_lock);
            wait_event(*rcu_exp_wq(rnp, s), rcu_exp_gp_seq_done(s));
            return true;
        }
        WRITE_ONCE(rnp->exp_seq_rq, s);
        spin_unlock(&rnp->exp_lock);
    }
    mutex_lock(&rcu_state.exp_mutex);
fastpath:
    // The previous holder may have completed s while this task waited for the mutex, so the test
    // is repeated before a new grace period starts.
    if (rcu_exp_gp_seq_done(s)) {
        mutex_unlock(&rcu_state.exp_mutex);
        return true;
    }
    rcu_seq_start(&rcu_state.expedited_seq);
    WARN_ON_ONCE(rcu_seq_state(rcu_state.expedited_seq) != 1);
    rcu_poll_gp_seq_start_unlocked(&rcu_state.polled_exp_snap);
    return false;
}

__no_thread_safety_analysis // climbs the tree under each node's lock in turn
static void sync_exp_reset_tree_hotplug(void)
{
    // Rebuilds the masks only if the number of CPUs ever seen has grown since the last expedited
    // grace period. exp_mutex keeps ncpus_seen to one updater.
    int ncpus = smp_load_acquire(&rcu_state.ncpus);
    if (likely(ncpus == rcu_state.ncpus_seen))
        return;
    rcu_state.ncpus_seen = ncpus;
    rcu_node *rnp;
    rcu_for_each_leaf_node(rnp) {
        unsigned long flags;
        spin_lock_irqsave(&rnp->lock, flags);
        if (rnp->exp_mask_init == rnp->exp_mask_init_next) {
            spin_unlock_irqrestore(&rnp->lock, flags);
            continue;
        }
        unsigned long oldmask = rnp->exp_mask_init;
        rnp->exp_mask_init = rnp->exp_mask_init_next;
        spin_unlock_irqrestore(&rnp->lock, flags);
        // A leaf that already had CPUs is known to its ancestors; only one going from empty to
        // populated must be announced upwards.
        if (oldmask)
            continue;
        unsigned long mask = rnp->grp_mask;
        for (rcu_node *up = rnp->parent; up; up = up->parent) {
            spin_lock_irqsave(&up->lock, flags);
            // An ancestor that was not empty before is itself already marked further up, so the
            // climb ends there. If the parent had 0x1 and this leaf's bit is 0x2, it becomes 0x3
            // and nothing above changes.
            bool done = up->exp_mask_init;
            up->exp_mask_init |= mask;
            spin_unlock_irqrestore(&up->lock, flags);
            if (done)
                break;
            mask = up->grp_mask;
        }
    }
}

static void __sync_rcu_exp_select_node_cpus(rcu_node *rnp)
{
    unsigned long flags, mask_ofl_test = 0;
    spin_lock_irqsave(&rnp->lock, flags);
    WARN_ON_ONCE(!rcu_is_leaf_node(rnp));
    for (int cpu = rnp->cpu_lo; cpu <= rnp->cpu_hi; cpu++) {
        unsigned long mask = leaf_node_cpu_bit(rnp, cpu);
        if (!(rnp->exp_mask & mask))
            continue;
        rcu_data *rdp = rcu_data_of(cpu);
        int snap = rcu_idle_snapshot(cpu);
        // No interrupt is needed for the CPU this runs on, for offline CPUs or for those idle as
        // RCU sees them; they are collected and reported together at the end. The others keep
        // their snapshot for the second pass.
        if (raw_smp_processor_id() == cpu || !(rnp->qsmaskinitnext & mask) || !(snap & CT_RCU_WATCHING))
            mask_ofl_test |= mask;
        else
            rdp->exp_idle_snap = snap;
    }
    unsigned long mask_ofl_ipi = rnp->exp_mask & ~mask_ofl_test;
    spin_unlock_irqrestore(&rnp->lock, flags);

    for (int cpu = rnp->cpu_lo; cpu <= rnp->cpu_hi; cpu++) {
        unsigned long mask = leaf_node_cpu_bit(rnp, cpu);
        if (!(mask_ofl_ipi & mask))
            continue;
        rcu_data *rdp = rcu_data_of(cpu);
    retry_ipi:
        // A changed snapshot means the CPU has passed through an idle state since the first pass,
        // which is a quiescent state. The task may also have migrated to the target CPU since
        // then.
        if (rcu_idle_snapshot(cpu) != rdp->exp_idle_snap || raw_smp_processor_id() == cpu) {
            mask_ofl_test |= mask;
            continue;
        }
        if (!smp_call_function_single(cpu, rcu_exp_handler, nullptr, 0))
            continue;
        spin_lock_irqsave(&rnp->lock, flags);
        // The interrupt could not be sent although the CPU still counts as online and still owes a
        // report: it is changing state, so wait a tick and try again. The lock is dropped first
        // because this sleeps.
        if ((rnp->qsmaskinitnext & mask) && (rnp->exp_mask & mask)) {
            spin_unlock_irqrestore(&rnp->lock, flags);
            (void)schedule_timeout_uninterruptible(1);
            goto retry_ipi;
        }
        // The CPU is offline now and will not report, so this task does it; if the bit is gone,
        // someone already has.
        if (rnp->exp_mask & mask)
            mask_ofl_test |= mask;
        spin_unlock_irqrestore(&rnp->lock, flags);
    }
    if (mask_ofl_test)
        rcu_report_exp_cpu_mult(rnp, mask_ofl_test, false);
}

static void sync_rcu_exp_select_node_cpus(work_struct *wp)
{
    // Steps from the work item to its enclosing request and from there to the leaf that embeds it.
    rcu_exp_work *rewp = container_of(wp, rcu_exp_work, rew_work);
    __sync_rcu_exp_select_node_cpus(container_of(rewp, rcu_node, rew));
}

static void sync_rcu_exp_select_cpus(unsigned long s)
{
    sync_exp_reset_tree_hotplug();
    rcu_node *rnp;
    // All masks are set before any CPU is selected, because a report climbing from one leaf clears
    // bits in its ancestors and expects to find them set.
    rcu_for_each_node_breadth_first(rnp) {
        unsigned long flags;
        spin_lock_irqsave(&rnp->lock, flags);
        WARN_ON_ONCE(rnp->exp_mask);
        WRITE_ONCE(rnp->exp_mask, rnp->exp_mask_init);
        spin_unlock_irqrestore(&rnp->lock, flags);
    }
    // Leaves other than the last select their CPUs in parallel on
    // "rcu_par_gp"; the last one (and all of them before the scheduler runs
    // fully) is handled by this task, which then waits for the others.
    rcu_node *last = &rcu_state.node[rcu_num_nodes - 1];
    rcu_for_each_leaf_node(rnp) {
        rnp->exp_need_flush = false;
        // A leaf with no CPUs to wait for needs neither a scan nor a work item.
        if (!READ_ONCE(rnp->exp_mask))
            continue;
        if (!READ_ONCE(rcu_par_gp_wq) || rcu_scheduler_active != RCU_SCHEDULER_RUNNING || rnp == last) {
            __sync_rcu_exp_select_node_cpus(rnp);
            continue;
        }
        rnp->rew.rew_s = s;
        INIT_WORK(&rnp->rew.rew_work, sync_rcu_exp_select_node_cpus);
        (void)queue_work_on(WORK_CPU_UNBOUND, rcu_par_gp_wq, &rnp->rew.rew_work);
        rnp->exp_need_flush = true;
    }
    rcu_for_each_leaf_node(rnp)
        if (rnp->exp_need_flush)
            (void)flush_work(&rnp->rew.rew_work);
}

static void rcu_exp_wait_wake(unsigned long s)
{
    rcu_node *root = rcu_get_root();
    long t = (long)rcu_exp_jiffies_till_stall_check();
    for (;;) {
        bool done = false;
        wait_queue_entry w;
        init_wait_entry(&w, 0);
        long left = t;
        // The task queues itself before testing the root's mask, so a report arriving between the
        // test and the sleep still wakes it. left carries the remaining time across early
        // wake-ups, and zero means a stall.
        for (;;) {
            (void)prepare_to_wait_exclusive(&rcu_state.expedited_wq, &w, TASK_UNINTERRUPTIBLE);
            if (!READ_ONCE(root->exp_mask)) {
                done = true;
                break;
            }
            left = schedule_timeout(left);
            if (!left)
                break;
        }
        finish_wait(&rcu_state.expedited_wq, &w);
        if (done)
            break;
        if (rcu_stall_is_suppressed())
            continue;
        pr_err("INFO: %s detected expedited stalls on CPUs/tasks: {", rcu_state.name);
        rcu_node *rnp;
        rcu_for_each_leaf_node(rnp) {
            for (int cpu = rnp->cpu_lo; cpu <= rnp->cpu_hi; cpu++) {
                unsigned long mask = leaf_node_cpu_bit(rnp, cpu);
                if (!(READ_ONCE(rnp->exp_mask) & mask))
                    continue;
                rcu_data *rdp = rcu_data_of(cpu);
                pr_cont(" %d-%c%c%c%c", cpu, "O."[!cpu_online(cpu)], "o."[!(rnp->exp_mask_init & mask)],
                        "N."[!(rnp->exp_mask_init_next & mask)], "D."[!rdp->qs_pending.b.expedited]);
            }
        }
        pr_cont(" } %lu jiffies s: %lu root: %#lx/%c\n", (unsigned long)t, rcu_state.expedited_seq,
                READ_ONCE(root->exp_mask), '.');
        // Each report lengthens the next wait, so a long stall does not flood the log: 100 jiffies
        // become 303, then 912.
        t = 3 * t + 3;
        rcu_stall_count_toward_panic();
    }
    mutex_lock(&rcu_state.exp_wake_mutex);
    rcu_poll_gp_seq_end_unlocked(&rcu_state.polled_exp_snap);
    // The sequence must advance before the wake-ups below, since sleepers test it again and would
    // go back to sleep for good.
    rcu_seq_end(&rcu_state.expedited_seq);
    smp_mb();
    rcu_node *rnp;
    rcu_for_each_node_breadth_first(rnp) {
        // Nodes off the funnel path taken may still hold an older request; they are brought up to
        // s. The test is repeated under the lock so that a newer request is not lowered.
        if (ULONG_CMP_LT(READ_ONCE(rnp->exp_seq_rq), s)) {
            spin_lock(&rnp->exp_lock);
            if (ULONG_CMP_LT(rnp->exp_seq_rq, s))
                WRITE_ONCE(rnp->exp_seq_rq, s);
            spin_unlock(&rnp->exp_lock);
        }
        smp_mb();
        wake_up_all(rcu_exp_wq(rnp, s));
    }
    mutex_unlock(&rcu_state.exp_wake_mutex);
}

// An expedited grace period driven by a worker of "rcu_gp" (the caller's
// snapshot travels with the on-stack item).
static void wait_rcu_exp_gp(work_struct *wp)
{
    rcu_exp_work *rewp = container_of(wp, rcu_exp_work, rew_work);
    sync_rcu_exp_select_cpus(rewp->rew_s);
    rcu_exp_wait_wake(rewp->rew_s);
}

__no_thread_safety_analysis // exp_mutex is taken by the funnel when it answers false
void synchronize_rcu_expedited(void)
{
    if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE) {
        (void)__cond_resched();
        rcu_poll_gp_seq_start_unlocked(&rcu_state.polled_exp_snap);
        rcu_poll_gp_seq_end_unlocked(&rcu_state.polled_exp_snap);
        unsigned long flags;
        local_irq_save(flags);
        WARN_ON_ONCE(num_online_cpus() > 1);
        // With a single CPU and no scheduling yet, a caller that may block is itself a quiescent
        // state. Advancing the counter by one whole step makes earlier snapshots count as done.
        rcu_state.expedited_seq += (1 << RCU_SEQ_CTR_SHIFT);
        local_irq_restore(flags);
        return;
    }
    if (rcu_gp_is_normal()) {
        synchronize_rcu();
        return;
    }
    // Without a usable workqueue, or while the scheduler is still in its init stage, the caller
    // drives the grace period itself.
    bool use_worker = rcu_scheduler_active != RCU_SCHEDULER_INIT && rcu_gp_wq;
    unsigned long s = rcu_exp_gp_seq_snap();
    // True means another task's grace period sufficed and exp_mutex is not held; otherwise it is
    // held from here to the end.
    if (exp_funnel_lock(s))
        return;
    rcu_exp_work rew;
    if (use_worker) {
        rew.rew_s = s;
        INIT_WORK(&rew.rew_work, wait_rcu_exp_gp);
        (void)queue_work(rcu_gp_wq, &rew.rew_work);
    } else {
        sync_rcu_exp_select_cpus(s);
        rcu_exp_wait_wake(s);
    }
    (void)__cond_resched();
    rcu_node *root = rcu_get_root();
    // Returns at once when this task drove the grace period itself; with a worker it sleeps until
    // rcu_exp_wait_wake reaches the root's queue.
    wait_event(*rcu_exp_wq(root, s), rcu_exp_gp_seq_done(s));
    smp_mb();
    if (use_worker)
        (void)flush_work(&rew.rew_work); // the item lives on this stack
    mutex_unlock(&rcu_state.exp_mutex);
}
