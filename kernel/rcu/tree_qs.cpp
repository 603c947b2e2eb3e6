// Quiescent states: noticed directly (context switch, tick from user mode
// or idle, voluntary scheduling point, softirq) or inferred by the forcing
// scan from a CPU's context-tracking word, and reported up the node tree.
#define pr_fmt(fmt) "rcu: " fmt
#include "tree.h"
#include <ovrel/interrupt.h>
#include <ovrel/preempt.h>
#include <ovrel/irqflags.h>

// Notes a quiescent state on this CPU. Reading qs_pending.s tests the normal and expedited flags
// together, so the usual case costs one load. The normal flag is only cleared here and goes up the
// tree later through rcu_check_quiescent_state, while an expedited one is reported at once.
void rcu_qs(void)
{
    rcu_data *rdp = rcu_data_this();
    if (!READ_ONCE(rdp->qs_pending.s))
        return;
    WRITE_ONCE(rdp->qs_pending.b.normal, false);
    if (READ_ONCE(rdp->qs_pending.b.expedited))
        rcu_report_exp_rdp(rdp);
}

int rcu_idle_snapshot(int cpu) { return ct_rcu_watching_cpu_acquire(cpu); }

void rcu_momentary_eqs(void)
{
    rcu_data *rdp = rcu_data_this();
    WRITE_ONCE(rdp->heavy_qs_needed, false);
    // Adding twice the watching bit leaves that bit as it was but changes the count above it: with
    // a bit worth W, 5W becomes 7W. The forcing scan then sees a value different from its
    // snapshot, as if the CPU had passed through idle.
    int seq = atomic_add_return(2 * CT_RCU_WATCHING, &ct_this()->state);
    WARN_ON_ONCE(!(seq & CT_RCU_WATCHING));
    rcu_preempt_deferred_qs(current);
}

void rcu_note_context_switch(bool preempt)
{
    (void)preempt;
    rcu_data *rdp = rcu_data_this();
    rcu_qs();
    // Pairs with the release store in rcu_implicit_dynticks_qs, which sets heavy_qs_needed first.
    // Seeing urgent_qs from that store therefore means the heavy request is visible too.
    if (smp_load_acquire(&rdp->urgent_qs)) {
        WRITE_ONCE(rdp->urgent_qs, false);
        if (READ_ONCE(rdp->heavy_qs_needed))
            rcu_momentary_eqs();
    }
    // FIXME: Tasks-Trace quiescent state of the task (Tasks RCU).
}

void rcu_all_qs(void)
{
    rcu_data *rdp = rcu_data_this();
    // A plain read keeps the frequent no-request case cheap. The acquire is paid for only when the
    // flag looks set.
    if (!READ_ONCE(rdp->urgent_qs))
        return;
    if (!smp_load_acquire(&rdp->urgent_qs))
        return;
    WRITE_ONCE(rdp->urgent_qs, false);
    if (READ_ONCE(rdp->heavy_qs_needed)) {
        unsigned long flags;
        local_irq_save(flags);
        rcu_momentary_eqs();
        local_irq_restore(flags);
    }
    rcu_qs();
}

// Reports only an expedited quiescent state; a pending normal one is left for rcu_qs.
void rcu_preempt_deferred_qs(task_struct *t)
{
    (void)t;
    rcu_data *rdp = rcu_data_this();
    if (READ_ONCE(rdp->qs_pending.b.expedited))
        rcu_report_exp_rdp(rdp);
}

void rcu_softirq_qs(void)
{
    rcu_qs();
    rcu_preempt_deferred_qs(current);
}

bool rcu_is_watching(void) { return atomic_read(&ct_this()->state) & CT_RCU_WATCHING; }
bool rcu_is_idle_cpu(int cpu) { return !(atomic_read(&ct_of(cpu)->state) & CT_RCU_WATCHING); }
void exit_rcu(void) {}

// Tells whether *vp was zero while the CPU stayed in one extended quiescent state. The watching
// bit is stripped from the first reading but not from the second, so a CPU that was watching can
// match only if the word changes to that stripped value. The read barriers keep the load of *vp
// between the two readings.
bool rcu_dynticks_zero_in_eqs(int cpu, int *vp)
{
    int snap = atomic_read(&ct_of(cpu)->state) & ~(CT_STATE_MASK | CT_RCU_WATCHING);
    smp_rmb();
    if (READ_ONCE(*vp))
        return false;
    smp_rmb();
    return snap == (atomic_read(&ct_of(cpu)->state) & ~CT_STATE_MASK);
}

void rcu_request_urgent_qs_task(task_struct *t)
{
    if (!task_curr(t))
        return;
    smp_store_release(&rcu_data_of((int)task_cpu(t))->urgent_qs, true);
}

bool rcu_is_cpu_rrupt_from_idle(void)
{
    context_tracking *ct = ct_this();
    long nesting = READ_ONCE(ct->dynticks_nmi_nesting);
    // A count of 1 is the current interrupt itself. Anything higher means it interrupted another
    // handler, not idle.
    if (nesting > 1)
        return false;
    // FIXME: at nesting 0 the current task must be the idle task (scheduler).
    return READ_ONCE(ct->dynticks_nesting) == 0;
}

void rcu_disable_urgency_upon_qs(rcu_data *rdp)
{
    WRITE_ONCE(rdp->urgent_qs, false);
    WRITE_ONCE(rdp->heavy_qs_needed, false);
    // no full-tickless CPUs: RCU never forces the tick on
    rdp->rcu_forced_tick = false;
}

// Clears mask in rnp and climbs while nodes become empty. The caller holds rnp->lock, and it is
// released on every path. With qsmask 0b0110, reporting 0b0010 leaves 0b0100 and stops; reporting
// 0b0100 then empties the node, and its grp_mask becomes the mask to clear in the parent.
__no_thread_safety_analysis // entered with rnp->lock held; climbs and releases
void rcu_report_qs_rnp(unsigned long mask, rcu_node *rnp, unsigned long gps, unsigned long flags)
{
    unsigned long oldmask = 0;
    for (;;) {
        // Stops if the bits are already clear or the node has moved to another grace period. A
        // zero mask skips the first test, so an already empty node can still be pushed upward.
        if ((!(rnp->qsmask & mask) && mask) || rnp->gp_seq != gps) {
            spin_unlock_irqrestore(&rnp->lock, flags);
            return;
        }
        WARN_ON_ONCE(oldmask);
        WRITE_ONCE(rnp->qsmask, rnp->qsmask & ~mask);
        if (rnp->qsmask) {
            spin_unlock_irqrestore(&rnp->lock, flags);
            return;
        }
        rnp->completedqs = rnp->gp_seq;
        mask = rnp->grp_mask;
        if (!rnp->parent)
            break;
        // The child's lock is dropped before the parent's is taken, so things can change in
        // between. That is why gps is checked again at each level.
        spin_unlock(&rnp->lock); // interrupts stay off
        rcu_node *rnp_c = rnp;
        rnp = rnp->parent;
        spin_lock(&rnp->lock);
        // Read again under the parent's lock: a child that gained bits meanwhile would trip the
        // warning on the next pass.
        oldmask = READ_ONCE(rnp_c->qsmask);
    }
    // the root is empty: the grace-period thread ends the grace period
    WARN_ON_ONCE(!rcu_gp_in_progress());
    WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags | RCU_GP_FLAG_FQS);
    spin_unlock_irqrestore(&rnp->lock, flags);
    rcu_gp_kthread_wake();
}

__no_thread_safety_analysis // the leaf report releases the lock
void rcu_report_qs_rdp(rcu_data *rdp)
{
    WARN_ON_ONCE(rdp->cpu != smp_processor_id());
    rcu_node *rnp = rdp->leaf;
    unsigned long flags;
    spin_lock_irqsave(&rnp->lock, flags);
    if (rdp->qs_pending.b.normal || rdp->gp_seq != rnp->gp_seq || rdp->gp_wrapped) {
        // the quiescent state belongs to an earlier grace period
        rdp->qs_pending.b.normal = true;
        spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    unsigned long mask = rdp->grp_mask;
    rdp->needs_qs = false;
    // The bit may already be gone, for instance because the forcing scan reported this CPU first.
    if (!(rnp->qsmask & mask)) {
        spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    bool needacc = false, needwake = false;
    // Callbacks are accelerated before the report. This CPU's bit is still set, so the current
    // grace period cannot end while they are being assigned.
    if (!rcu_rdp_is_offloaded(rdp))
        needwake = rcu_accelerate_cbs(rnp, rdp);
    else if (rcu_segcblist_test_flags(&rdp->cblist, SEGCBLIST_RCU_CORE))
        needacc = true;
    rcu_disable_urgency_upon_qs(rdp);
    // Releases rnp->lock and restores the interrupt state, so the wakeup and the unlocked
    // acceleration must come after it.
    rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
    if (needwake)
        rcu_gp_kthread_wake();
    if (needacc) {
        local_irq_save(flags);
        rcu_accelerate_cbs_unlocked(rnp, rdp);
        local_irq_restore(flags);
    }
}

// Catches up with grace-period changes first, because needs_qs and the normal flag may describe an
// older one. A report is made only if one is owed and rcu_qs has cleared the flag since.
void rcu_check_quiescent_state(rcu_data *rdp)
{
    note_gp_changes(rdp);
    if (!rdp->needs_qs)
        return;
    if (rdp->qs_pending.b.normal)
        return;
    rcu_report_qs_rdp(rdp);
}

void rcu_read_unlock_strict(void)
{
    // With interrupts off or a nonzero preemption count, an outer reader may still be running, so
    // this unlock proves nothing. Without the grace-period thread there is nobody to notify.
    if (irqs_disabled() || preempt_count() || !rcu_state.gp_kthread)
        return;
    rcu_data *rdp = rcu_data_this();
    WRITE_ONCE(rdp->qs_pending.b.normal, false);
    rcu_report_qs_rdp(rdp);
}

void rcu_iw_handler(irq_work *iwp)
{
    rcu_data *rdp = container_of(iwp, rcu_data, stall_iw);
    rcu_node *rnp = rdp->leaf;
    spin_lock(&rnp->lock);
    if (!WARN_ON_ONCE(!rdp->stall_iw_pending)) {
        // Running here proves that the CPU still takes interrupts. Recording the grace period
        // stops the scan from queueing the work again for it.
        rdp->stall_iw_gp_seq = rnp->gp_seq;
        rdp->stall_iw_pending = false;
    }
    spin_unlock(&rnp->lock);
}

// Marks a CPU whose gp_seq lags so far that comparing it could mislead. The mark makes
// rcu_report_qs_rdp refuse its quiescent state and rcu_pending ask for core processing.
static void rcu_gpnum_ovf(rcu_node *rnp, rcu_data *rdp)
{
    if (rcu_seq_wrapped(rdp->gp_seq, rnp->gp_seq))
        WRITE_ONCE(rdp->gp_wrapped, true);
}

// First pass of a grace period: saves the word that rcu_implicit_dynticks_qs compares against
// later. A return of 1 means the CPU is not watching and counts as quiescent now.
static int dyntick_save_progress_counter(rcu_data *rdp)
{
    rdp->idle_snap = rcu_idle_snapshot(rdp->cpu);
    if (!(rdp->idle_snap & CT_RCU_WATCHING)) {
        rcu_gpnum_ovf(rdp->leaf, rdp);
        return 1;
    }
    return 0;
}

static int rcu_implicit_dynticks_qs(rcu_data *rdp)
{
    rcu_node *rnp = rdp->leaf;
    unsigned long jtsq = READ_ONCE(jiffies_to_sched_qs);
    // Any change since the snapshot means the CPU passed through an extended quiescent state or
    // did a momentary one.
    if (rcu_idle_snapshot(rdp->cpu) != rdp->idle_snap) {
        rcu_gpnum_ovf(rnp, rdp);
        return 1;
    }
    // The leaf does not expect this CPU online, so waiting for it could last forever. The state is
    // logged and the CPU counted as quiescent.
    if (WARN_ON_ONCE(!(rdp->grp_mask & READ_ONCE(rnp->qsmaskinitnext)))) {
        bool onl = rdp->grp_mask & rnp->qsmaskinitnext;
        pr_info("%s: grp: %d-%d level: %d ->gp_seq %ld ->completedqs %ld\n", __func__, rnp->cpu_lo,
                rnp->cpu_hi, rnp->level, (long)rnp->gp_seq, (long)rnp->completedqs);
        for (rcu_node *r = rnp; r; r = r->parent)
            pr_info("%s: %d:%d ->qsmask %#lx ->qsmaskinit %#lx ->qsmaskinitnext %#lx ->rcu_gp_init_mask %#lx\n",
                    __func__, r->cpu_lo, r->cpu_hi, r->qsmask, r->qsmaskinit, r->qsmaskinitnext,
                    r->rcu_gp_init_mask);
        pr_info("%s %d: %c online: %ld(%d) offline: %ld(%d)\n", __func__, rdp->cpu, ".o"[onl],
                (long)rdp->online_gp_seq, rdp->online_gp_flags, (long)rdp->offline_gp_seq, rdp->offline_gp_flags);
        return 1;
    }
    // Pressure grows with age. With jtsq 100 and gp_start 1000, urgent_qs is set after jiffy 1100
    // and heavy_qs_needed after 1200, or sooner if resched_jiffies has passed or callbacks are
    // overloaded.
    if (!READ_ONCE(rdp->heavy_qs_needed) &&
        (time_after(jiffies, rcu_state.gp_start + 2 * jtsq) || time_after(jiffies, rcu_state.resched_jiffies) ||
         rcu_state.overloaded)) {
        WRITE_ONCE(rdp->heavy_qs_needed, true);
        smp_store_release(&rdp->urgent_qs, true);
    } else if (time_after(jiffies, rcu_state.gp_start + jtsq)) {
        WRITE_ONCE(rdp->urgent_qs, true);
    }
    if (time_after(jiffies, READ_ONCE(rcu_state.resched_jiffies))) {
        // Limits the kicks to one per jtsq for each CPU.
        if (time_after(jiffies, READ_ONCE(rdp->last_resched_kick) + jtsq)) {
            resched_cpu(rdp->cpu);
            WRITE_ONCE(rdp->last_resched_kick, jiffies);
        }
        if (!rdp->stall_iw_pending && rdp->stall_iw_gp_seq != rnp->gp_seq &&
            (rnp->fully_online_mask & rdp->grp_mask)) {
            rdp->stall_iw_pending = true;
            rdp->stall_iw_gp_seq = rnp->gp_seq;
            (void)irq_work_queue_on(&rdp->stall_iw, rdp->cpu);
        }
    }
    return 0;
}

// One forcing pass over the leaves. The first pass takes snapshots and later ones compare with
// them; both yield 1 for a quiescent CPU.
__no_thread_safety_analysis // each leaf lock is released by the report or below
void rcu_force_qs_scan(bool first)
{
    int (*f)(rcu_data *) = first ? dyntick_save_progress_counter : rcu_implicit_dynticks_qs;
    // Overload seen in this pass is collected in overloaded_next and takes effect in the next, so
    // one pass uses a single value throughout.
    rcu_state.overloaded = rcu_state.overloaded_next;
    rcu_state.overloaded_next = false;
    rcu_node *rnp;
    rcu_for_each_leaf_node(rnp) {
        (void)__cond_resched();
        unsigned long flags, mask = 0;
        spin_lock_irqsave(&rnp->lock, flags);
        if (rnp->overload_mask)
            rcu_state.overloaded_next = true;
        if (rnp->qsmask == 0) {
            spin_unlock_irqrestore(&rnp->lock, flags);
            continue;
        }
        for (int cpu = rnp->cpu_lo; cpu <= rnp->cpu_hi; cpu++) {
            unsigned long bit = leaf_node_cpu_bit(rnp, cpu);
            if (!(rnp->qsmask & bit))
                continue;
            rcu_data *rdp = rcu_data_of(cpu);
            if (f(rdp)) {
                mask |= bit;
                rcu_disable_urgency_upon_qs(rdp);
            }
        }
        // All quiescent CPUs of the leaf go up in one report, which also drops the lock.
        if (mask)
            rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
        else
            spin_unlock_irqrestore(&rnp->lock, flags);
    }
}

// A funnel that thins out simultaneous callers. Each holds one level's fqs_lock until it has tried
// the next, and leaves if that lock is taken or forcing is already requested, so few reach the
// root lock.
__no_thread_safety_analysis // hand-over-hand try-locks up the tree
void rcu_force_quiescent_state(void)
{
    rcu_node *rnp = rcu_data_this()->leaf, *rnp_old = nullptr;
    for (; rnp; rnp = rnp->parent) {
        bool ret = (READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_FQS) || !spin_trylock(&rnp->fqs_lock);
        if (rnp_old)
            spin_unlock(&rnp_old->fqs_lock);
        if (ret)
            return;
        rnp_old = rnp;
    }
    rnp = rcu_get_root();
    unsigned long flags;
    spin_lock_irqsave(&rnp->lock, flags);
    spin_unlock(&rnp_old->fqs_lock);
    // Checked again under the root lock, since another caller may have set the flag while this one
    // waited.
    if (READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_FQS) {
        spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags | RCU_GP_FLAG_FQS);
    spin_unlock_irqrestore(&rnp->lock, flags);
    rcu_gp_kthread_wake();
}

// No CPU runs without the tick: RCU never needs to force it on.
void __rcu_irq_enter_check_tick(void) {}

// Decides whether the tick should start core processing: a quiescent state ready to report,
// callbacks ready to run, callbacks needing a grace period while none runs, or a grace-period
// change this CPU has not noticed.
bool rcu_pending(int user)
{
    rcu_data *rdp = rcu_data_this();
    rcu_node *rnp = rdp->leaf;
    check_cpu_stall(rdp);
    if (rdp->needs_qs && !rdp->qs_pending.b.normal && rcu_gp_in_progress())
        return true;
    if (!rcu_rdp_is_offloaded(rdp) && rcu_segcblist_ready_cbs(&rdp->cblist))
        return true;
    if (!rcu_gp_in_progress() && rcu_segcblist_is_enabled(&rdp->cblist) && !rcu_rdp_is_offloaded(rdp) &&
        !rcu_segcblist_restempty(&rdp->cblist, RCU_WAIT_TAIL))
        return true;
    if (rcu_seq_current(&rnp->gp_seq) != rdp->gp_seq || unlikely(READ_ONCE(rdp->gp_wrapped)))
        return true;
    (void)user;
    return false;
}

void rcu_sched_clock_irq(int user)
{
    rcu_data *rdp = rcu_data_this();
    if (!rcu_state.n_online_cpus)
        return;
    rdp->ticks_in_gp++;
    if (smp_load_acquire(&rdp->urgent_qs)) {
        // Only kernel code outside idle needs a reschedule; user mode and idle are already
        // quiescent and are noted just below.
        if (!rcu_is_cpu_rrupt_from_idle() && !user)
            resched_cpu(smp_processor_id()); // the task's flag and the preemption count's
        WRITE_ONCE(rdp->urgent_qs, false);
    }
    if (user || rcu_is_cpu_rrupt_from_idle())
        rcu_qs();
    // Comes after rcu_qs so that a quiescent state noted in this tick can be reported without
    // waiting for another.
    if (rcu_pending(user))
        invoke_rcu_core();
}
