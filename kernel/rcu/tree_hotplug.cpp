// RCU and CPU hot-plug: a CPU joins RCU's view while it comes up, before it
// can run readers, and leaves it on its way down; its callbacks then move to
// a surviving CPU. The leaves' online masks change only here, under
// hotplug_lock; grace-period start copies them into the tree.
// The hot-plug state table names these callbacks: "RCU/tree:prepare"
// (rcutree_prepare_cpu / rcutree_dead_cpu), "RCU/tree:dying"
// (rcutree_dying_cpu), "RCU/tree:online" (rcutree_online_cpu /
// rcutree_offline_cpu).
#define pr_fmt(fmt) "rcu: " fmt
#include "tree.h"
#include <ovrel/irqflags.h>

// Resets the CPU's bookkeeping before it runs: the counters under the root lock, then the
// grace-period fields under the leaf lock so that they match the leaf's sequence number.
int rcutree_prepare_cpu(unsigned int cpu)
{
    rcu_data *rdp = rcu_data_of((int)cpu);
    rcu_node *rnp = rcu_get_root();
    unsigned long flags;
    spin_lock_irqsave(&rnp->lock, flags);
    rdp->len_at_last_check = 0;
    rdp->scan_count_snap = rcu_state.n_scans;
    rdp->blimit = blimit;
    ct_of((int)cpu)->dynticks_nesting = 1;
    spin_unlock_irqrestore(&rnp->lock, flags);
    // A list that is already enabled may hold callbacks, so only a disabled one is initialised.
    // rcutree_migrate_callbacks disables the list of a dead CPU, which brings it back here on its
    // next start.
    if (!rcu_segcblist_is_enabled(&rdp->cblist))
        rcu_segcblist_init(&rdp->cblist);
    rnp = rdp->leaf;
    spin_lock_irqsave(&rnp->lock, flags);
    // Taking both numbers from the leaf makes the CPU start level with it, owing nothing for grace
    // periods that passed while it was away.
    rdp->gp_seq = rdp->gp_seq_needed = rnp->gp_seq;
    rdp->qs_pending.b.normal = true;
    rdp->needs_qs = false;
    rdp->stall_iw_pending = false;
    init_irq_work(&rdp->stall_iw, rcu_iw_handler);
    atomic_set(&rdp->stall_iw.flags, IRQ_WORK_HARD_IRQ);
    // One less than the current number, so the stall work's snapshot does not match the grace
    // period just recorded.
    rdp->stall_iw_gp_seq = rdp->gp_seq - 1;
    spin_unlock_irqrestore(&rnp->lock, flags);
    // Creating threads takes a mutex and can sleep, so this has to wait until the leaf lock is
    // dropped.
    rcu_spawn_cpu_nocb_kthread((int)cpu);
    rcu_state.n_online_cpus++;
    return 0;
}

// The acquire pairs with the release store at the end of rcu_cpu_starting: whoever sees true also
// sees the masks set up there.
bool rcu_cpu_beenfullyonline(int cpu) { return smp_load_acquire(&rcu_data_of(cpu)->ever_online); }

__no_thread_safety_analysis // the report releases the leaf lock
void rcu_cpu_starting(unsigned int cpu)
{
    rcu_data *rdp = rcu_data_of((int)cpu);
    // Makes a repeated call harmless. rcu_report_dead clears the flag so that the next start does
    // the work again.
    if (rdp->cpu_started)
        return;
    rdp->cpu_started = true;
    rcu_node *rnp = rdp->leaf;
    unsigned long mask = rdp->grp_mask, flags;
    local_irq_save(flags);
    spin_lock(&rcu_state.hotplug_lock);
    context_tracking *ct = ct_of((int)cpu);
    // The add sets the watching bit only when it is clear; adding to a set bit would carry and
    // turn it off again.
    if (!(atomic_read(&ct->state) & CT_RCU_WATCHING))
        (void)atomic_add_return(CT_RCU_WATCHING, &ct->state);
    // Holding barrier_lock over the mask update keeps the CPU from appearing online in the middle
    // of a section that holds that lock, such as rcutree_migrate_callbacks.
    spin_lock(&rcu_state.barrier_lock);
    spin_lock(&rnp->lock);
    WRITE_ONCE(rnp->qsmaskinitnext, rnp->qsmaskinitnext | mask);
    spin_unlock(&rcu_state.barrier_lock);
    unsigned long oldmask = rnp->exp_mask_init_next;
    rnp->exp_mask_init_next |= mask;
    // Counts CPUs that have ever come up, not those online now. The bit in exp_mask_init_next is
    // not removed when a CPU goes down here, so a CPU that leaves and returns is counted once.
    if (!(oldmask & mask))
        smp_store_release(&rcu_state.ncpus, rcu_state.ncpus + 1);
    // After a long time offline the CPU's old number may be too far behind the leaf's to compare,
    // so the wrap is recorded.
    if (rcu_seq_wrapped(rdp->gp_seq, rnp->gp_seq))
        WRITE_ONCE(rdp->gp_wrapped, true);
    rdp->online_gp_seq = rcu_state.gp_seq;
    rdp->online_gp_flags = rcu_state.gp_flags;
    // If the current grace period already waits for this CPU, its quiescent state is reported at
    // once, since it has run no reader yet.
    if (WARN_ON_ONCE(rnp->qsmask & mask)) {
        rcu_disable_urgency_upon_qs(rdp);
        // releases the leaf lock; interrupts stay off
        rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, arch_local_save_flags());
    } else {
        spin_unlock(&rnp->lock);
    }
    spin_unlock(&rcu_state.hotplug_lock);
    local_irq_restore(flags);
    // Published last, after the masks are in place and the locks are dropped.
    smp_store_release(&rdp->ever_online, true);
    smp_mb();
}

int rcutree_online_cpu(unsigned int cpu)
{
    rcu_data *rdp = rcu_data_of((int)cpu);
    rcu_node *rnp = rdp->leaf;
    unsigned long flags;
    spin_lock_irqsave(&rnp->lock, flags);
    rnp->fully_online_mask |= rdp->grp_mask;
    spin_unlock_irqrestore(&rnp->lock, flags);
    if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE)
        return 0;
    // An expedited grace period may be waiting for this CPU without having reached it. The handler
    // is then run locally or through a cross-call, unless a request is already pending.
    if ((READ_ONCE(rnp->exp_mask) & rdp->grp_mask) && !READ_ONCE(rdp->qs_pending.b.expedited)) {
        if ((int)cpu == smp_processor_id()) {
            // The handler normally runs from a cross-call interrupt, so the local call gives it
            // the same interrupts-off context.
            local_irq_save(flags);
            rcu_exp_handler(nullptr);
            local_irq_restore(flags);
        } else {
            WARN_ON_ONCE(smp_call_function_single((int)cpu, rcu_exp_handler, nullptr, 0));
        }
    }
    return 0;
}

int rcutree_offline_cpu(unsigned int cpu)
{
    rcu_data *rdp = rcu_data_of((int)cpu);
    rcu_node *rnp = rdp->leaf;
    unsigned long flags;
    spin_lock_irqsave(&rnp->lock, flags);
    rnp->fully_online_mask &= ~rdp->grp_mask;
    spin_unlock_irqrestore(&rnp->lock, flags);
    return 0;
}

int rcutree_dying_cpu(unsigned int cpu)
{
    (void)READ_ONCE(rcu_data_of((int)cpu)->leaf->qsmask);
    return 0;
}

__no_thread_safety_analysis // the report releases the leaf lock, which is then retaken
void rcu_report_dead(unsigned int cpu)
{
    rcu_data *rdp = rcu_data_of((int)cpu);
    rcu_node *rnp = rdp->leaf;
    // A pending expedited request is answered first, while the CPU can still do so itself.
    if (READ_ONCE(rdp->qs_pending.b.expedited))
        rcu_report_exp_rdp(rdp);
    unsigned long mask = rdp->grp_mask, flags;
    local_irq_save(flags);
    spin_lock(&rcu_state.hotplug_lock);
    spin_lock(&rnp->lock);
    rdp->offline_gp_seq = READ_ONCE(rcu_state.gp_seq);
    rdp->offline_gp_flags = READ_ONCE(rcu_state.gp_flags);
    // A grace period that still waits for this CPU would get no later report from it, so the
    // report is made here. It drops the leaf lock, which must be taken again before the mask is
    // changed.
    if (rnp->qsmask & mask) {
        rcu_disable_urgency_upon_qs(rdp);
        rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, arch_local_save_flags()); // interrupts stay off
        spin_lock(&rnp->lock);
    }
    // From the next grace period on, the tree no longer expects this CPU.
    WRITE_ONCE(rnp->qsmaskinitnext, rnp->qsmaskinitnext & ~mask);
    spin_unlock(&rnp->lock);
    spin_unlock(&rcu_state.hotplug_lock);
    local_irq_restore(flags);
    rdp->cpu_started = false;
}

// The outgoing CPU's last report, made by the CPU itself.
void rcutree_report_cpu_dead(void) { rcu_report_dead((unsigned int)smp_processor_id()); }

int rcutree_dead_cpu(unsigned int cpu)
{
    (void)cpu;
    WRITE_ONCE(rcu_state.n_online_cpus, rcu_state.n_online_cpus - 1);
    return 0;
}

// Moves the callbacks of a dead CPU onto the list of the CPU running this. The dead CPU must have
// left its leaf's online mask already, which the warning checks.
__no_thread_safety_analysis // barrier_lock and the leaf lock are released out of order
void rcutree_migrate_callbacks(int cpu)
{
    rcu_data *rdp = rcu_data_of(cpu);
    // An offloaded list is served by its own threads even while the CPU is down, so there is
    // nothing to move.
    if (rcu_rdp_is_offloaded(rdp) || rcu_segcblist_empty(&rdp->cblist))
        return;
    unsigned long flags;
    spin_lock_irqsave(&rcu_state.barrier_lock, flags);
    WARN_ON_ONCE(rdp->leaf->qsmaskinitnext & rdp->grp_mask);
    // This works on the dead CPU's own list, so it has to come before the merge empties that list.
    rcu_barrier_entrain(rdp);
    rcu_data *my_rdp = rcu_data_this();
    rcu_node *my_rnp = my_rdp->leaf;
    spin_lock(&my_rnp->lock);
    // Callbacks are sorted against finished grace periods before the lists are joined. The second
    // call is skipped when the first already asks for a wake-up.
    bool needwake = rcu_advance_cbs(my_rnp, rdp) || rcu_advance_cbs(my_rnp, my_rdp);
    rcu_segcblist_merge(&my_rdp->cblist, &rdp->cblist);
    spin_unlock(&rcu_state.barrier_lock);
    if (!needwake)
        needwake = rcu_advance_cbs(my_rnp, my_rdp);
    // Allowed only once the merge has emptied the list; the disabled state makes
    // rcutree_prepare_cpu initialise it afresh.
    rcu_segcblist_disable(&rdp->cblist);
    WARN_ON_ONCE(rcu_segcblist_empty(&my_rdp->cblist) != !rcu_segcblist_n_cbs(&my_rdp->cblist));
    check_cb_ovld_locked(my_rdp, my_rnp);
    spin_unlock_irqrestore(&my_rnp->lock, flags);
    // The grace-period thread is woken only after both locks are released.
    if (needwake)
        rcu_gp_kthread_wake();
    WARN_ONCE(rcu_segcblist_n_cbs(&rdp->cblist) != 0 || !rcu_segcblist_empty(&rdp->cblist),
              "rcu_cleanup_dead_cpu: Callbacks on offline CPU %d: qlen=%lu, 1stCB=%p\n", cpu,
              rcu_segcblist_n_cbs(&rdp->cblist), rcu_segcblist_first_cb(&rdp->cblist));
}

// Clears an empty leaf's bit in its parent and climbs for as long as that leaves the parent empty
// too. A parent that still has another child ends the walk, because its own bit further up must
// stay.
__no_thread_safety_analysis // the caller holds the leaf lock; parents are locked in turn
void rcu_cleanup_dead_rnp(rcu_node *rnp_leaf)
{
    if (WARN_ON_ONCE(rnp_leaf->qsmaskinit))
        return;
    rcu_node *rnp = rnp_leaf;
    for (;;) {
        // The bit within the parent has to be read before rnp moves up to that parent.
        unsigned long mask = rnp->grp_mask;
        rnp = rnp->parent;
        if (!rnp)
            break;
        spin_lock(&rnp->lock);
        rnp->qsmaskinit &= ~mask;
        WARN_ON_ONCE(rnp->qsmask);
        bool more = rnp->qsmaskinit;
        spin_unlock(&rnp->lock);
        if (more)
            return;
    }
}
