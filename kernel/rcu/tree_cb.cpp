// Callbacks: queueing on the per-CPU segmented list, tying them to grace
// periods, the RCU core that invokes them in bounded batches, and
// rcu_barrier, which waits for every callback queued before it.
#define pr_fmt(fmt) "rcu: " fmt
#include "tree.h"
#include <ovrel/moduleparam.h>
#include <ovrel/interrupt.h>
#include <ovrel/preempt.h>
#include <ovrel/irqflags.h>
#include <ovrel/sched/clock.h>
#include <ovrel/spinlock.h>
#include <ovrel/smpboot.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcutree."

// DEFAULT_RCU_BLIMIT is the everyday batch size; DEFAULT_MAX_RCU_BLIMIT marks a CPU whose list
// grew too fast, set in __call_rcu_core and taken back in rcu_do_batch.
#define DEFAULT_RCU_BLIMIT 10
#define DEFAULT_MAX_RCU_BLIMIT 10000
long blimit = DEFAULT_RCU_BLIMIT;
module_param(blimit, long, 0444);
// Growth of a CPU's list since len_at_last_check that makes call_rcu push for a grace period. With
// a last check at 500 callbacks, the 10501st is the first to trigger it.
long qhimark = 10000;
module_param(qhimark, long, 0444);
// A raised batch limit drops back to blimit only once the list is down to this length, so the
// limit does not flap around qhimark.
long qlowmark = 100;
module_param(qlowmark, long, 0444);
long qovld = 20000;
module_param(qovld, long, 0444);
// The overload level in effect; negative until boot set-up ran.
long qovld_calc = -1;
// This parameter and rcu_resched_ns are writable at run time, which is why rcu_do_batch reads each
// once and clamps its copy.
int rcu_divisor = 7;
module_param(rcu_divisor, int, 0644);
long rcu_resched_ns = 3 * NSEC_PER_MSEC;
module_param(rcu_resched_ns, long, 0644);

// --- tying callbacks to grace periods ------------------------------------------------
__no_thread_safety_analysis // the caller holds rnp->lock
bool rcu_accelerate_cbs(rcu_node *rnp, rcu_data *rdp)
{
    if (!rcu_segcblist_pend_cbs(&rdp->cblist))
        return false;
    // The snapshot is the sequence value at which a full grace period, begun after now, will have
    // ended; callbacks tagged with it cannot run too early.
    unsigned long gp_seq_req = rcu_seq_snap(&rcu_state.gp_seq);
    // A grace period is requested only when some callback took the new number. The result then
    // tells the caller whether to wake the grace-period thread, which it does after dropping
    // rnp->lock.
    if (rcu_segcblist_accelerate(&rdp->cblist, gp_seq_req))
        return rcu_start_this_gp(rnp, rdp, gp_seq_req);
    return false;
}

void rcu_accelerate_cbs_unlocked(rcu_node *rnp, rcu_data *rdp)
{
    // The node lock is avoided when this CPU already asked for a grace period at least as late as
    // the snapshot. gp_wrapped rules the shortcut out, as gp_seq_needed may then be too old to
    // compare.
    unsigned long c = rcu_seq_snap(&rcu_state.gp_seq);
    if (!READ_ONCE(rdp->gp_wrapped) && ULONG_CMP_GE(rdp->gp_seq_needed, c)) {
        // the request already stands
        (void)rcu_segcblist_accelerate(&rdp->cblist, c);
        return;
    }
    spin_lock(&rnp->lock); // interrupts are off
    bool needwake = rcu_accelerate_cbs(rnp, rdp);
    spin_unlock(&rnp->lock);
    // The wake-up waits until the node lock is released, so the woken thread does not run straight
    // into it.
    if (needwake)
        rcu_gp_kthread_wake();
}

__no_thread_safety_analysis // the caller holds rnp->lock
bool rcu_advance_cbs(rcu_node *rnp, rcu_data *rdp)
{
    if (!rcu_segcblist_pend_cbs(&rdp->cblist))
        return false;
    // Callbacks whose grace period has ended by the node's gp_seq become ready first; the
    // accelerate step then tags those still waiting. The result has the same meaning as that of
    // rcu_accelerate_cbs.
    rcu_segcblist_advance(&rdp->cblist, rnp->gp_seq);
    return rcu_accelerate_cbs(rnp, rdp);
}

void rcu_advance_cbs_nowake(rcu_node *rnp, rcu_data *rdp)
{
    // Opportunistic: gives up when no grace period is running at this node or the lock is
    // contended. The warning below holds the caller to its promise that no wake-up is needed,
    // since the grace-period thread is already at work.
    if (!rcu_seq_state(rcu_seq_current(&rnp->gp_seq)) || !spin_trylock(&rnp->lock))
        return;
    WARN_ON_ONCE(rcu_advance_cbs(rnp, rdp));
    spin_unlock(&rnp->lock);
}

// Sets or clears the CPU's overload bit from its callback count.
__no_thread_safety_analysis // the caller holds rnp->lock
void check_cb_ovld_locked(rcu_data *rdp, rcu_node *rnp)
{
    if (qovld_calc <= 0)
        return;
    if (rcu_segcblist_n_cbs(&rdp->cblist) >= qovld_calc)
        WRITE_ONCE(rnp->overload_mask, rnp->overload_mask | rdp->grp_mask);
    else
        WRITE_ONCE(rnp->overload_mask, rnp->overload_mask & ~rdp->grp_mask);
}

static void check_cb_ovld(rcu_data *rdp)
{
    rcu_node *const rnp = rdp->leaf;
    // Compares the wanted state with the published bit without the lock, so the usual call_rcu
    // touches no shared lock. With a level of 20000, a CPU at 20001 callbacks whose bit is set
    // returns here; at 19999 it goes on to clear the bit.
    if (qovld_calc <= 0 ||
        ((rcu_segcblist_n_cbs(&rdp->cblist) >= qovld_calc) == !!(READ_ONCE(rnp->overload_mask) & rdp->grp_mask)))
        return;
    spin_lock(&rnp->lock); // interrupts are off
    check_cb_ovld_locked(rdp, rnp);
    spin_unlock(&rnp->lock);
}

// --- queueing ---------------------------------------------------------------------
static void __call_rcu_core(rcu_data *rdp, rcu_head *head, unsigned long flags)
{
    if (!rcu_is_watching())
        invoke_rcu_core();
    // flags is the interrupt state of the caller of call_rcu, not the current one, which is always
    // off here. Callers that had interrupts off are spared the heavier work below.
    if (irqs_disabled_flags(flags) || !cpu_online(smp_processor_id()))
        return;
    if (unlikely(rcu_segcblist_n_cbs(&rdp->cblist) > rdp->len_at_last_check + qhimark)) {
        // Catches up with grace periods that have already started or ended before deciding whether
        // a new one must be requested.
        note_gp_changes(rdp);
        if (!rcu_gp_in_progress()) {
            rcu_accelerate_cbs_unlocked(rdp->leaf, rdp);
        } else {
            rdp->blimit = DEFAULT_MAX_RCU_BLIMIT;
            // Quiescent states are forced only if no scan has happened since the last check and
            // the oldest waiting callback is not the one just queued, as forcing for a brand-new
            // callback alone gains little.
            if (READ_ONCE(rcu_state.n_scans) == rdp->scan_count_snap &&
                rcu_segcblist_first_pend_cb(&rdp->cblist) != head)
                rcu_force_quiescent_state();
            rdp->scan_count_snap = READ_ONCE(rcu_state.n_scans);
            // Moves the baseline, so another qhimark callbacks must pile up before this path is
            // taken again.
            rdp->len_at_last_check = rcu_segcblist_n_cbs(&rdp->cblist);
        }
    }
}

void call_rcu(rcu_head *head, rcu_callback_t func)
{
    // The record must be aligned to 8 bytes, leaving its low three address bits clear.
    WARN_ON_ONCE((unsigned long)head & 0x7);
    WARN_ON_ONCE(!func);
    head->func = func;
    head->next = nullptr;
    unsigned long flags;
    // Interrupts stay off until the end, which pins the task to this CPU and keeps a call_rcu from
    // an interrupt handler from changing the same list halfway through.
    local_irq_save(flags);
    rcu_data *rdp = rcu_data_this();
    if (unlikely(!rcu_segcblist_is_enabled(&rdp->cblist))) {
        // before boot set-up, or on a CPU being torn down
        WARN_ON_ONCE(rcu_scheduler_active != RCU_SCHEDULER_INACTIVE);
        WARN_ON_ONCE(!rcu_is_watching());
        if (rcu_segcblist_empty(&rdp->cblist))
            rcu_segcblist_init(&rdp->cblist);
    }
    // Runs before the enqueue, so the overload bit reflects the length without this callback.
    check_cb_ovld(rdp);
    bool was_alldone;
    // an offloaded CPU under load puts it on its bypass list
    if (rcu_nocb_try_bypass(rdp, head, &was_alldone, flags)) {
        local_irq_restore(flags);
        return;
    }
    // an offloaded list is now locked (nocb_lock)
    rcu_segcblist_enqueue(&rdp->cblist, head);
    if (unlikely(rcu_rdp_is_offloaded(rdp)))
        __call_rcu_nocb_wake(rdp, was_alldone, flags); // unlocks
    else
        __call_rcu_core(rdp, head, flags);
    local_irq_restore(flags);
}

bool rcu_needs_cpu(void)
{
    rcu_data *rdp = rcu_data_this();
    // An offloaded CPU answers false even with callbacks queued, because they are invoked by a
    // callback thread and not by this CPU's RCU core.
    return !rcu_segcblist_empty(&rdp->cblist) && !rcu_rdp_is_offloaded(rdp);
}

// --- the RCU core --------------------------------------------------------------------
// The per-CPU "rcuc" threads, used instead of the softirq when
// "rcutree.use_softirq" is off.
enum : unsigned int {
    RCU_KTHREAD_STOPPED = 0,
    RCU_KTHREAD_RUNNING = 1,
    RCU_KTHREAD_WAITING = 2,
    RCU_KTHREAD_OFFCPU = 3,
    // The thread is sleeping on purpose after ten busy passes. invoke_rcu_core leaves it asleep in
    // this state unless the CPU is idle and nobody would be held up.
    RCU_KTHREAD_YIELDING = 4,
};
static DEFINE_PER_CPU(task_struct *, rcu_cpu_kthread_task);
static DEFINE_PER_CPU(unsigned int, rcu_cpu_kthread_status);
static DEFINE_PER_CPU(unsigned long, rcu_cpu_kthread_last_activity);

void invoke_rcu_core(void)
{
    if (!cpu_online(smp_processor_id()))
        return;
    if (use_softirq) {
        raise_softirq(RCU_SOFTIRQ);
        return;
    }
    unsigned long flags;
    local_irq_save(flags);
    // Set before the wake-up so that the thread finds the request when it looks. If the thread
    // itself is the caller, no wake-up is needed: its loop tests the flag again after rcu_core.
    rcu_data_this()->core_work_pending = true;
    task_struct *t = *this_cpu_ptr(&rcu_cpu_kthread_task);
    // The task pointer is null until the threads are registered, and stays so when the softirq is
    // used.
    if (t && t != current &&
        (*this_cpu_ptr(&rcu_cpu_kthread_status) != RCU_KTHREAD_YIELDING || is_idle_task(current)))
        (void)wake_up_process(t);
    local_irq_restore(flags);
}

static int rcu_cpu_kthread_should_run(unsigned int cpu) { return rcu_data_of((int)cpu)->core_work_pending; }

static void rcu_cpu_kthread_setup(unsigned int cpu)
{
    per_cpu(rcu_cpu_kthread_last_activity, cpu) = jiffies;
}

static void rcu_cpu_kthread_park(unsigned int cpu)
{
    per_cpu(rcu_cpu_kthread_status, cpu) = RCU_KTHREAD_OFFCPU;
}

static void rcu_cpu_kthread(unsigned int cpu)
{
    unsigned int *statusp = this_cpu_ptr(&rcu_cpu_kthread_status);
    rcu_data *rdp = rcu_data_this();
    for (int spincnt = 0; spincnt < 10; spincnt++) {
        *this_cpu_ptr(&rcu_cpu_kthread_last_activity) = jiffies;
        // rcu_core gets the same bottom-half-disabled context as in the softirq; rcu_do_batch
        // relies on it when it briefly enables bottom halves between callbacks.
        local_bh_disable();
        *statusp = RCU_KTHREAD_RUNNING;
        // The request is read and cleared with interrupts off, before the work is done. One raised
        // by an interrupt during rcu_core therefore sets the flag anew and is seen by the test
        // below, which starts another pass.
        local_irq_disable();
        bool work = rdp->core_work_pending;
        rdp->core_work_pending = false;
        local_irq_enable();
        if (work)
            rcu_core();
        local_bh_enable();
        if (!READ_ONCE(rdp->core_work_pending)) {
            *statusp = RCU_KTHREAD_WAITING;
            return;
        }
    }
    // ten busy passes: let others run for a while
    *statusp = RCU_KTHREAD_YIELDING;
    (void)schedule_timeout_idle(2);
    *statusp = RCU_KTHREAD_WAITING;
    *this_cpu_ptr(&rcu_cpu_kthread_last_activity) = jiffies;
}

static smp_hotplug_thread rcu_cpu_thread_spec = {
    .store = &rcu_cpu_kthread_task,
    .list = {},
    .thread_should_run = rcu_cpu_kthread_should_run,
    .thread_fn = rcu_cpu_kthread,
    .create = nullptr,
    .setup = rcu_cpu_kthread_setup,
    .cleanup = nullptr,
    .park = rcu_cpu_kthread_park,
    .unpark = nullptr,
    .selfparking = false,
    .thread_comm = "rcuc/%u",
};

void rcu_spawn_core_kthreads(void)
{
    int cpu;
    for_each_possible_cpu(cpu)
        rcu_data_of(cpu)->core_work_pending = false;
    if (use_softirq)
        return;
    WARN_ONCE(smpboot_register_percpu_thread(&rcu_cpu_thread_spec),
              "%s: Could not start rcuc kthread, OOM is now expected behavior\n", __func__);
}

// Works in three steps: takes all ready callbacks off the list under the lock, invokes them
// without it, then puts back what was not reached and settles the counts. Must be entered with
// bottom halves disabled, since the thread path enables and disables them around each callback.
static void rcu_do_batch(rcu_data *rdp)
{
    if (!rcu_segcblist_ready_cbs(&rdp->cblist))
        return;
    unsigned long flags;
    // an offloaded CPU's callback thread runs anywhere, under nocb_lock
    rcu_nocb_lock_irqsave(rdp, flags);
    WARN_ON_ONCE(!rcu_rdp_is_offloaded(rdp) && cpu_is_offline(smp_processor_id()));
    long pending = rcu_segcblist_n_cbs(&rdp->cblist);
    long div = READ_ONCE(rcu_divisor);
    div = div < 0 ? 7 : div > (long)sizeof(long) * 8 - 2 ? (long)sizeof(long) * 8 - 2 : div;
    // The limit grows with the backlog. With a divisor of 7, 1000 pending callbacks give 7, so a
    // blimit of 10 wins; 20000 give 156, which also passes 100 and so adds the time limit in
    // softirq context.
    long bl = max(rdp->blimit, pending >> div);
    u64 tlimit = 0;
    bool softirq = in_serving_softirq();
    if (softirq && unlikely(bl > 100)) {
        long rrn = READ_ONCE(rcu_resched_ns);
        rrn = rrn < NSEC_PER_MSEC ? NSEC_PER_MSEC : rrn > NSEC_PER_SEC ? NSEC_PER_SEC : rrn;
        tlimit = sched_clock() + (u64)rrn;
    }
    rcu_cblist rcl;
    rcu_cblist_init(&rcl);
    // The extracted callbacks stay in the list's length until the subtraction after the loop.
    // rcu_barrier skips a CPU whose length is zero, so a batch in flight must still count.
    rcu_segcblist_extract_done_cbs(&rdp->cblist, &rcl);
    if (rcu_rdp_is_offloaded(rdp))
        rdp->len_at_last_check = rcu_segcblist_n_cbs(&rdp->cblist);
    rcu_nocb_unlock_irqrestore(rdp, flags);

    long count = 0;
    for (rcu_head *rhp = rcu_cblist_dequeue(&rcl); rhp; rhp = rcu_cblist_dequeue(&rcl)) {
        count++;
        rcu_callback_t f = rhp->func;
        if (unlikely(!f)) {
            // nothing to call: the record was corrupted or reused
            pr_err("callback record %p has no function\n", rhp);
        } else {
            // The function pointer is copied and cleared before the call because the callback may
            // free or requeue its record; rhp must not be touched afterwards.
            WRITE_ONCE(rhp->func, (rcu_callback_t) nullptr);
            f(rhp);
        }
        if (softirq) {
            // Reaching the limit ends the batch only if there is something else to run; in the
            // idle task with no reschedule pending it may go on.
            if (count >= bl && (need_resched() || !is_idle_task(current)))
                break;
            // The clock is read only at every 32nd callback, to keep its cost off the others.
            if (unlikely(tlimit) && !(count & 31) && sched_clock() >= tlimit)
                break;
        } else {
            // Outside softirq neither limit applies and the whole batch is run; this window lets
            // pending softirqs and other tasks in after each callback.
            local_bh_enable();
            (void)__cond_resched();
            local_bh_disable();
        }
    }

    rcu_nocb_lock_irqsave(rdp, flags);
    rdp->n_invoked += count;
    // Callbacks left over by an early break return to the ready part, as their grace period is
    // already over.
    rcu_segcblist_insert_done_cbs(&rdp->cblist, &rcl);
    rcu_segcblist_add_len(&rdp->cblist, -count);
    long n = rcu_segcblist_n_cbs(&rdp->cblist);
    if (rdp->blimit >= DEFAULT_MAX_RCU_BLIMIT && n <= qlowmark)
        rdp->blimit = blimit;
    // The baseline of __call_rcu_core follows the list down. With a baseline of 30000 and 15000
    // callbacks left, it becomes 15000, so the next push comes at 25001 instead of 40001.
    if (n == 0 && rdp->len_at_last_check != 0) {
        rdp->len_at_last_check = 0;
        rdp->scan_count_snap = READ_ONCE(rcu_state.n_scans);
    } else if (n < rdp->len_at_last_check - qhimark) {
        rdp->len_at_last_check = n;
    }
    bool empty = rcu_segcblist_empty(&rdp->cblist);
    // Length and list must agree: a zero length with callbacks still queued would make rcu_barrier
    // pass this CPU by.
    WARN_ON_ONCE(!n && !empty);
    WARN_ON_ONCE(!n && rcu_segcblist_n_segment_cbs(&rdp->cblist) != 0);
    WARN_ON_ONCE(!empty && rcu_segcblist_n_segment_cbs(&rdp->cblist) == 0);
    rcu_nocb_unlock_irqrestore(rdp, flags);
}

void rcu_do_batch_nocb(rcu_data *rdp) { rcu_do_batch(rdp); }

void rcu_core(void)
{
    rcu_data *rdp = rcu_data_this();
    if (cpu_is_offline(smp_processor_id()))
        return;
    WARN_ON_ONCE(!rdp->ever_online);
    // On an offloaded CPU the callbacks are left to the callback thread, unless the list's flag
    // still assigns them to the RCU core as well.
    bool do_batch = rcu_segcblist_test_flags(&rdp->cblist, SEGCBLIST_RCU_CORE) || !rcu_rdp_is_offloaded(rdp);
    rcu_check_quiescent_state(rdp);
    if (!rcu_gp_in_progress() && rcu_segcblist_is_enabled(&rdp->cblist) && do_batch) {
        unsigned long flags;
        rcu_nocb_lock_irqsave(rdp, flags);
        // With no grace period running, callbacks beyond the next-ready segment may have none
        // requested for them; without this they could wait until another call_rcu came along.
        if (!rcu_segcblist_restempty(&rdp->cblist, RCU_NEXT_READY_TAIL))
            rcu_accelerate_cbs_unlocked(rdp->leaf, rdp);
        rcu_nocb_unlock_irqrestore(rdp, flags);
    }
    (void)rcu_jiffies_till_stall_check();
    // Callbacks are held back until the scheduler is fully up, except while there is no
    // grace-period thread yet.
    if (do_batch && rcu_segcblist_ready_cbs(&rdp->cblist) &&
        (likely(READ_ONCE(rcu_scheduler_fully_active)) || !READ_ONCE(rcu_state.gp_kthread))) {
        rcu_do_batch(rdp);
        // A batch stopped by its limits raises the core again, so the remainder is not left until
        // the next unrelated event.
        if (rcu_segcblist_ready_cbs(&rdp->cblist))
            invoke_rcu_core();
    }
    // a group-thread wake-up deferred from call_rcu with interrupts off
    (void)do_nocb_deferred_wakeup(rdp);
}

// Runs this CPU's ready callbacks now (the waiter of an early grace period
// is the only task there is).
void rcu_core_inline(void)
{
    rcu_data *rdp = rcu_data_this();
    rcu_check_quiescent_state(rdp);
    local_bh_disable();
    while (rcu_segcblist_ready_cbs(&rdp->cblist))
        rcu_do_batch(rdp);
    local_bh_enable();
}

// --- rcu_barrier -----------------------------------------------------------------------
static void rcu_barrier_callback(rcu_head *)
{
    // The last callback to run finishes the barrier. barrier_done is set before the wake-up, since
    // the waiter tests it again on waking.
    if (atomic_dec_and_test(&rcu_state.barrier_pending)) {
        WRITE_ONCE(rcu_state.barrier_done, true);
        wake_up_all(&rcu_state.barrier_wq);
    }
}

__no_thread_safety_analysis // the caller holds rcu_state.barrier_lock
void rcu_barrier_entrain(rcu_data *rdp)
{
    unsigned long gseq = READ_ONCE(rcu_state.barrier_seq);
    unsigned long lseq = READ_ONCE(rdp->barrier_seen);
    // Nothing to do if this CPU was already handled in the current barrier, if none is running, or
    // if its mark belongs to another round. This makes a second call harmless.
    if (rcu_seq_state(lseq) || !rcu_seq_state(gseq) || rcu_seq_ctr(gseq) != rcu_seq_ctr(lseq))
        return;
    rdp->barrier_cb.func = rcu_barrier_callback;
    // an offloaded list: after everything bypassed, and the group thread
    // must look when the barrier callback is all it has
    rcu_nocb_lock(rdp);
    WARN_ON_ONCE(!rcu_nocb_flush_bypass(rdp, nullptr, jiffies));
    bool wake_nocb = rcu_rdp_is_offloaded(rdp) && !rcu_segcblist_pend_cbs(&rdp->cblist);
    // Only a barrier callback that was really attached is counted; an empty list has nothing to
    // wait for.
    if (rcu_segcblist_entrain(&rdp->cblist, &rdp->barrier_cb))
        atomic_inc(&rcu_state.barrier_pending);
    else
        wake_nocb = false;
    rcu_nocb_unlock(rdp);
    if (wake_nocb)
        (void)wake_nocb_gp(rdp, false);
    // Published last, pairing with the acquire load in rcu_barrier: whoever sees the mark also
    // sees the callback queued and counted.
    smp_store_release(&rdp->barrier_seen, gseq);
}

static void rcu_barrier_handler(void *cpu_in)
{
    int cpu = (int)(uintptr_t)cpu_in;
    rcu_data *rdp = rcu_data_of(cpu);
    WARN_ON_ONCE(cpu != rdp->cpu);
    WARN_ON_ONCE(cpu != smp_processor_id());
    // A plain lock is enough, as the cross-CPU call runs this with interrupts off. Running on the
    // target CPU also keeps its own call_rcu out of the list meanwhile.
    spin_lock(&rcu_state.barrier_lock);
    rcu_barrier_entrain(rdp);
    spin_unlock(&rcu_state.barrier_lock);
}

void rcu_barrier(void)
{
    unsigned long s = rcu_seq_snap(&rcu_state.barrier_seq);
    unsigned long flags;
    mutex_lock(&rcu_state.barrier_mutex);
    // A barrier that started and ended while this task waited for the mutex also covers its
    // callbacks, so the work is shared.
    if (rcu_seq_done(&rcu_state.barrier_seq, s)) {
        smp_mb();
        mutex_unlock(&rcu_state.barrier_mutex);
        return;
    }
    spin_lock_irqsave(&rcu_state.barrier_lock, flags);
    rcu_seq_start(&rcu_state.barrier_seq);
    unsigned long gseq = rcu_state.barrier_seq;
    WRITE_ONCE(rcu_state.barrier_done, false);
    // The initial 2 keeps early callbacks from completing the barrier while CPUs are still being
    // visited. With callbacks on three CPUs the count reaches 5; if two have run it is 3,
    // subtracting 2 leaves 1, and the third finishes. With none queued, the subtraction itself
    // gives 0 and this task sets barrier_done.
    atomic_set(&rcu_state.barrier_pending, 2);
    spin_unlock_irqrestore(&rcu_state.barrier_lock, flags);

    int cpu;
    for_each_possible_cpu(cpu) {
        rcu_data *rdp = rcu_data_of(cpu);
    retry:
        if (smp_load_acquire(&rdp->barrier_seen) == gseq)
            continue;
        spin_lock_irqsave(&rcu_state.barrier_lock, flags);
        if (!rcu_segcblist_n_cbs(&rdp->cblist)) {
            WRITE_ONCE(rdp->barrier_seen, gseq);
            spin_unlock_irqrestore(&rcu_state.barrier_lock, flags);
            continue;
        }
        // An offline CPU cannot be interrupted, so its barrier callback is queued from here;
        // barrier_lock keeps this apart from the handler.
        if (!(rdp->leaf->qsmaskinitnext & rdp->grp_mask)) {
            rcu_barrier_entrain(rdp);
            WARN_ON_ONCE(READ_ONCE(rdp->barrier_seen) != gseq);
            spin_unlock_irqrestore(&rcu_state.barrier_lock, flags);
            continue;
        }
        spin_unlock_irqrestore(&rcu_state.barrier_lock, flags);
        // The call fails if the CPU went offline after the check above. After a tick everything is
        // examined again, and the CPU is then handled as empty or offline.
        if (smp_call_function_single(cpu, rcu_barrier_handler, (void *)(uintptr_t)cpu, 1)) {
            (void)schedule_timeout_uninterruptible(1);
            goto retry;
        }
        WARN_ON_ONCE(READ_ONCE(rdp->barrier_seen) != gseq);
    }

    if (atomic_sub_return(2, &rcu_state.barrier_pending) == 0) {
        WRITE_ONCE(rcu_state.barrier_done, true);
        wake_up_all(&rcu_state.barrier_wq);
    }
    if (!READ_ONCE(rcu_state.gp_kthread) && rcu_scheduler_active == RCU_SCHEDULER_INACTIVE) {
        // Nothing else runs: drive the grace periods and the callbacks here
        // until the barrier callbacks have run.
        for (int i = 0; i < 4 && !READ_ONCE(rcu_state.barrier_done); i++) {
            synchronize_rcu();
            rcu_core_inline();
        }
    }
    // Until the scheduler runs fully no monitor hands batched frees over
    // (it is armed from then on): the barrier does it, so that what was
    // freed before it is gone after it.
    if (rcu_scheduler_active != RCU_SCHEDULER_RUNNING)
        kvfree_rcu_early_drain();
    wait_event(rcu_state.barrier_wq, READ_ONCE(rcu_state.barrier_done));
    rcu_seq_end(&rcu_state.barrier_seq);
    // The marks must take the idle value after the sequence has ended: rcu_barrier_entrain acts
    // only on a mark with no state bits and the same counter as the next barrier.
    unsigned long gseq_end = READ_ONCE(rcu_state.barrier_seq);
    for_each_possible_cpu(cpu)
        WRITE_ONCE(rcu_data_of(cpu)->barrier_seen, gseq_end);
    mutex_unlock(&rcu_state.barrier_mutex);
}
