// Tasks RCU, the parts every flavour shares: callback queues (one queue, or
// one per CPU under contention), the grace-period thread, the synchronous
// wait, the barrier and the state report; and the Rude flavour, whose grace
// period makes every online CPU schedule.
//
// Locking: cbs_gbl_lock guards the queue geometry; each queue's lock its
// callbacks (and, for Trace, its blocked readers); tasks_gp_mutex is held
// by the grace-period thread across one grace period and its callbacks.
#include "tasks.h"
#include <ovrel/rcupdate_wait.h>
#include <ovrel/bug.h>
#include <ovrel/completion.h>
#include <ovrel/cpumask.h>
#include <ovrel/err.h>
#include <ovrel/init.h>
#include <ovrel/jiffies.h>
#include <ovrel/kthread.h>
#include <ovrel/log2.h>
#include <ovrel/printk.h>
#include <ovrel/rcutree.h>
#include <ovrel/sched.h>

void set_tasks_gp_state(rcu_tasks *rtp, int newstate)
{
    rtp->gp_state = newstate;
    rtp->gp_jiffies = jiffies;
}

static bool rcu_task_cb_adjust;

// Sets the queue geometry and readies every CPU's queue.
void cblist_init_generic(rcu_tasks *rtp)
{
    int cpu;
    unsigned long flags;
    int lim;
    int shift;

    spin_lock_irqsave(&rtp->cbs_gbl_lock, flags);
    if (rcu_task_enqueue_lim < 0) {
        rcu_task_enqueue_lim = 1;
        rcu_task_cb_adjust = true;
    } else if (rcu_task_enqueue_lim == 0) {
        rcu_task_enqueue_lim = 1;
    }
    lim = rcu_task_enqueue_lim;
    if (lim > (int)nr_cpu_ids)
        lim = nr_cpu_ids;
    shift = rcu_tasks_enqueue_shift(lim, nr_cpu_ids);
    WRITE_ONCE(rtp->percpu_enqueue_shift, shift);
    WRITE_ONCE(rtp->percpu_dequeue_lim, lim);
    smp_store_release(&rtp->percpu_enqueue_lim, lim);
    for_each_possible_cpu(cpu) {
        rcu_tasks_percpu *rtpcp = per_cpu_ptr(rtp->rtpcpu, cpu);
        if (cpu)
            spin_lock_init(&rtpcp->lock);
        spin_lock(&rtpcp->lock);
        if (rcu_segcblist_empty(&rtpcp->cblist))
            rcu_segcblist_init(&rtpcp->cblist);
        if (!rtpcp->rtp_blkd_tasks.next)
            INIT_LIST_HEAD(&rtpcp->rtp_blkd_tasks);
        spin_unlock(&rtpcp->lock);
        INIT_WORK(&rtpcp->rtp_work, rcu_tasks_invoke_cbs_wq);
        rtpcp->cpu = cpu;
        rtpcp->rtpp = rtp;
    }
    spin_unlock_irqrestore(&rtp->cbs_gbl_lock, flags);
    if (rcu_task_cb_adjust)
        pr_info("%s: Setting adjustable number of callback queues.\n", __func__);
    pr_info("%s: Setting shift to %d and lim to %d.\n", __func__, shift, lim);
}

// The grace-period thread waits for callbacks; the first one wakes it.
void call_rcu_tasks_iw_wakeup(irq_work *iwp)
{
    rcu_tasks_percpu *rtpcp = container_of(iwp, rcu_tasks_percpu, rtp_irq_work);
    (void)rcuwait_wake_up(&rtpcp->rtpp->cbs_wait);
}

void call_rcu_tasks_generic(rcu_head *rhp, rcu_callback_t func, rcu_tasks *rtp)
    __no_thread_safety_analysis // the queue is chosen by CPU number at run time
{
    int chosen_cpu;
    unsigned long flags;
    bool havekthread = smp_load_acquire(&rtp->kthread_ptr);
    int ideal_cpu;
    unsigned long j;
    bool needadjust = false;
    bool needwake;
    rcu_tasks_percpu *rtpcp;

    rhp->next = nullptr;
    rhp->func = func;
    local_irq_save(flags);
    ideal_cpu = smp_processor_id() >> READ_ONCE(rtp->percpu_enqueue_shift);
    chosen_cpu = cpumask_next(ideal_cpu - 1, cpu_possible_mask);
    rtpcp = per_cpu_ptr(rtp->rtpcpu, chosen_cpu);
    if (!spin_trylock(&rtpcp->lock)) { // contended
        spin_lock(&rtpcp->lock);
        j = jiffies;
        if (rtpcp->rtp_jiffies != j) {
            rtpcp->rtp_jiffies = j;
            rtpcp->rtp_n_lock_retries = 0;
        }
        if (rcu_task_cb_adjust && ++rtpcp->rtp_n_lock_retries > (unsigned long)rcu_task_contend_lim &&
            READ_ONCE(rtp->percpu_enqueue_lim) != (int)nr_cpu_ids)
            needadjust = true; // queueing on one CPU's list is the bottleneck
    }
    if (!rcu_segcblist_is_enabled(&rtpcp->cblist)) {
        spin_unlock(&rtpcp->lock);
        cblist_init_generic(rtp);
        spin_lock(&rtpcp->lock);
    }
    needwake = rcu_segcblist_empty(&rtpcp->cblist);
    rcu_segcblist_enqueue(&rtpcp->cblist, rhp);
    spin_unlock_irqrestore(&rtpcp->lock, flags);
    if (unlikely(needadjust)) {
        spin_lock_irqsave(&rtp->cbs_gbl_lock, flags);
        if (rtp->percpu_enqueue_lim != (int)nr_cpu_ids) {
            WRITE_ONCE(rtp->percpu_enqueue_shift, 0);
            WRITE_ONCE(rtp->percpu_dequeue_lim, nr_cpu_ids);
            smp_store_release(&rtp->percpu_enqueue_lim, nr_cpu_ids);
            pr_info("Switching %s to per-CPU callback queuing.\n", rtp->name);
        }
        spin_unlock_irqrestore(&rtp->cbs_gbl_lock, flags);
    }
    // the thread cannot be woken before it exists
    if (needwake && havekthread)
        (void)irq_work_queue(&rtpcp->rtp_irq_work);
}

static void rcu_barrier_tasks_generic_cb(rcu_head *rhp)
{
    rcu_tasks_percpu *rtpcp = container_of(rhp, rcu_tasks_percpu, barrier_q_head);
    rcu_tasks *rtp = rtpcp->rtpp;
    if (atomic_dec_and_test(&rtp->barrier_q_count))
        complete(&rtp->barrier_q_completion);
}

void rcu_barrier_tasks_generic(rcu_tasks *rtp)
{
    int cpu;
    unsigned long flags;
    rcu_tasks_percpu *rtpcp;
    unsigned long s = rcu_seq_snap(&rtp->barrier_q_seq);

    mutex_lock(&rtp->barrier_q_mutex);
    if (rcu_seq_done(&rtp->barrier_q_seq, s)) {
        smp_mb(); // another barrier covered this one
        mutex_unlock(&rtp->barrier_q_mutex);
        return;
    }
    rcu_seq_start(&rtp->barrier_q_seq);
    init_completion(&rtp->barrier_q_completion);
    atomic_set(&rtp->barrier_q_count, 2);
    for_each_possible_cpu(cpu) {
        if (cpu >= smp_load_acquire(&rtp->percpu_dequeue_lim))
            break;
        rtpcp = per_cpu_ptr(rtp->rtpcpu, cpu);
        rtpcp->barrier_q_head.func = rcu_barrier_tasks_generic_cb;
        spin_lock_irqsave(&rtpcp->lock, flags);
        if (rcu_segcblist_entrain(&rtpcp->cblist, &rtpcp->barrier_q_head))
            atomic_inc(&rtp->barrier_q_count);
        spin_unlock_irqrestore(&rtpcp->lock, flags);
    }
    if (atomic_fetch_sub(2, &rtp->barrier_q_count) == 2)
        complete(&rtp->barrier_q_completion);
    wait_for_completion(&rtp->barrier_q_completion);
    rcu_seq_end(&rtp->barrier_q_seq);
    mutex_unlock(&rtp->barrier_q_mutex);
}

// Advances the queues; bit 0: callbacks present, bit 1: a grace period is needed.
static int rcu_tasks_need_gpcb(rcu_tasks *rtp)
{
    int cpu;
    unsigned long flags;
    bool gpdone = poll_state_synchronize_rcu(rtp->percpu_dequeue_gpseq);
    long n;
    long ncbs = 0;
    long ncbsnz = 0;
    int needgpcb = 0;

    for (cpu = 0; cpu < smp_load_acquire(&rtp->percpu_dequeue_lim); cpu++) {
        rcu_tasks_percpu *rtpcp = per_cpu_ptr(rtp->rtpcpu, cpu);

        // advance and accelerate only lists that have something
        if (!rcu_segcblist_n_cbs(&rtpcp->cblist))
            continue;
        spin_lock_irqsave(&rtpcp->lock, flags);
        n = rcu_segcblist_n_cbs(&rtpcp->cblist);
        if (n) {
            ncbs += n;
            if (cpu > 0)
                ncbsnz += n;
        }
        rcu_segcblist_advance(&rtpcp->cblist, rcu_seq_current(&rtp->tasks_gp_seq));
        (void)rcu_segcblist_accelerate(&rtpcp->cblist, rcu_seq_snap(&rtp->tasks_gp_seq));
        if (rcu_segcblist_pend_cbs(&rtpcp->cblist))
            needgpcb |= 0x3;
        if (!rcu_segcblist_empty(&rtpcp->cblist))
            needgpcb |= 0x1;
        spin_unlock_irqrestore(&rtpcp->lock, flags);
    }

    // shrink back to CPU 0's queue: first for queueing, one normal grace
    // period later (and once the other queues are empty) for servicing
    if (rcu_task_cb_adjust && ncbs <= rcu_task_collapse_lim) {
        spin_lock_irqsave(&rtp->cbs_gbl_lock, flags);
        if (rtp->percpu_enqueue_lim > 1) {
            WRITE_ONCE(rtp->percpu_enqueue_shift, order_base_2(nr_cpu_ids));
            smp_store_release(&rtp->percpu_enqueue_lim, 1);
            rtp->percpu_dequeue_gpseq = get_state_synchronize_rcu();
            gpdone = false;
            pr_info("Starting switch %s to CPU-0 callback queuing.\n", rtp->name);
        }
        spin_unlock_irqrestore(&rtp->cbs_gbl_lock, flags);
    }
    if (rcu_task_cb_adjust && !ncbsnz && gpdone) {
        spin_lock_irqsave(&rtp->cbs_gbl_lock, flags);
        if (rtp->percpu_enqueue_lim < rtp->percpu_dequeue_lim) {
            WRITE_ONCE(rtp->percpu_dequeue_lim, 1);
            pr_info("Completing switch %s to CPU-0 callback queuing.\n", rtp->name);
        }
        if (rtp->percpu_dequeue_lim == 1) {
            for (cpu = rtp->percpu_dequeue_lim; cpu < (int)nr_cpu_ids; cpu++) {
                if (!cpu_possible(cpu))
                    continue;
                rcu_tasks_percpu *rtpcp = per_cpu_ptr(rtp->rtpcpu, cpu);
                WARN_ON_ONCE(rcu_segcblist_n_cbs(&rtpcp->cblist));
            }
        }
        spin_unlock_irqrestore(&rtp->cbs_gbl_lock, flags);
    }
    return needgpcb;
}


// Invokes one queue's ready callbacks, after fanning out to two more queues.
static void rcu_tasks_invoke_cbs(rcu_tasks *rtp, rcu_tasks_percpu *rtpcp)
{
    int cpu;
    int cpunext;
    int cpuwq;
    unsigned long flags;
    long len;
    rcu_head *rhp;
    rcu_cblist rcl = RCU_CBLIST_INITIALIZER(rcl);
    rcu_tasks_percpu *rtpcp_next;

    cpu = rtpcp->cpu;
    cpunext = cpu * 2 + 1;
    if (cpunext < smp_load_acquire(&rtp->percpu_dequeue_lim)) {
        rtpcp_next = per_cpu_ptr(rtp->rtpcpu, cpunext);
        cpuwq = rcu_cpu_beenfullyonline(cpunext) ? cpunext : WORK_CPU_UNBOUND;
        (void)queue_work_on(cpuwq, system_wq, &rtpcp_next->rtp_work);
        cpunext++;
        if (cpunext < smp_load_acquire(&rtp->percpu_dequeue_lim)) {
            rtpcp_next = per_cpu_ptr(rtp->rtpcpu, cpunext);
            cpuwq = rcu_cpu_beenfullyonline(cpunext) ? cpunext : WORK_CPU_UNBOUND;
            (void)queue_work_on(cpuwq, system_wq, &rtpcp_next->rtp_work);
        }
    }

    if (rcu_segcblist_empty(&rtpcp->cblist) || !cpu_possible(cpu))
        return;
    spin_lock_irqsave(&rtpcp->lock, flags);
    rcu_segcblist_advance(&rtpcp->cblist, rcu_seq_current(&rtp->tasks_gp_seq));
    rcu_segcblist_extract_done_cbs(&rtpcp->cblist, &rcl);
    spin_unlock_irqrestore(&rtpcp->lock, flags);
    len = rcl.len;
    for (rhp = rcu_cblist_dequeue(&rcl); rhp; rhp = rcu_cblist_dequeue(&rcl)) {
        if (!rhp->func) {
            // FIXME: kmem_dump_obj comes with the slab debugging reports
            pr_err("%s: callback %p has no function\n", rtp->name, rhp);
            continue;
        }
        local_bh_disable();
        rhp->func(rhp);
        local_bh_enable();
        (void)__cond_resched();
    }
    spin_lock_irqsave(&rtpcp->lock, flags);
    rcu_segcblist_add_len(&rtpcp->cblist, -len);
    (void)rcu_segcblist_accelerate(&rtpcp->cblist, rcu_seq_snap(&rtp->tasks_gp_seq));
    spin_unlock_irqrestore(&rtpcp->lock, flags);
}

void rcu_tasks_invoke_cbs_wq(work_struct *wp)
{
    rcu_tasks_percpu *rtpcp = container_of(wp, rcu_tasks_percpu, rtp_work);
    rcu_tasks_invoke_cbs(rtpcp->rtpp, rtpcp);
}

// One grace period (when callbacks or a mid-boot caller need it) and the
// callbacks it made ready.
static void rcu_tasks_one_gp(rcu_tasks *rtp, bool midboot)
{
    int needgpcb;

    mutex_lock(&rtp->tasks_gp_mutex);
    if (unlikely(midboot)) {
        needgpcb = 0x2;
    } else {
        set_tasks_gp_state(rtp, RTGS_WAIT_CBS);
        rcuwait_wait_event(&rtp->cbs_wait, (needgpcb = rcu_tasks_need_gpcb(rtp)), TASK_IDLE);
    }
    if (needgpcb & 0x2) {
        set_tasks_gp_state(rtp, RTGS_WAIT_GP);
        rtp->gp_start = jiffies;
        rcu_seq_start(&rtp->tasks_gp_seq);
        rtp->gp_func(rtp);
        rcu_seq_end(&rtp->tasks_gp_seq);
    }
    set_tasks_gp_state(rtp, RTGS_INVOKE_CBS);
    rcu_tasks_invoke_cbs(rtp, per_cpu_ptr(rtp->rtpcpu, 0));
    mutex_unlock(&rtp->tasks_gp_mutex);
}

static int rcu_tasks_kthread(void *arg)
{
    rcu_tasks *rtp = (rcu_tasks *)arg;

    // FIXME: confine to the housekeeping CPUs for RCU once CPU isolation
    // exists; without it every CPU is one.
    smp_store_release(&rtp->kthread_ptr, current);
    for (;;) {
        rcu_tasks_one_gp(rtp, false);
        // a quiet spell between grace periods batches their callbacks
        (void)schedule_timeout_idle(rtp->gp_sleep);
    }
    return 0;
}

void synchronize_rcu_tasks_generic(rcu_tasks *rtp)
{
    if (WARN_ONCE(rcu_scheduler_active == RCU_SCHEDULER_INACTIVE, "synchronize_%s() called too soon",
                  rtp->name))
        return;
    // without its thread the caller runs the grace period itself
    if (READ_ONCE(rtp->kthread_ptr)) {
        rcu_synchronize rs;
        __wait_rcu_gp(false, 1, &rtp->call_func, &rs);
    } else {
        rcu_tasks_one_gp(rtp, true);
    }
}

void rcu_spawn_tasks_kthread_generic(rcu_tasks *rtp)
{
    task_struct *t = kthread_run(rcu_tasks_kthread, rtp, "%s_kthread", rtp->kname);
    if (WARN_ONCE(IS_ERR(t), "%s: Could not start %s grace-period kthread, OOM is now expected behavior\n",
                  __func__, rtp->name))
        return;
    smp_mb(); // the thread's publication before later checks
}

void show_rcu_tasks_generic_gp_kthread(rcu_tasks *rtp, const char *s)
{
    int cpu;
    bool havecbs = false;

    for_each_possible_cpu(cpu) {
        rcu_tasks_percpu *rtpcp = per_cpu_ptr(rtp->rtpcpu, cpu);
        if (!rcu_segcblist_empty(&rtpcp->cblist)) {
            havecbs = true;
            break;
        }
    }
    pr_info("%s: %s(%d) since %lu g:%lu i:%lu/%lu %c%c %s\n", rtp->kname, tasks_gp_state_name(rtp->gp_state),
            rtp->gp_state, jiffies - rtp->gp_jiffies, rtp->tasks_gp_seq, rtp->n_ipis_fails, rtp->n_ipis,
            ".k"[!!rtp->kthread_ptr], ".C"[havecbs], s);
}

// --- the Rude flavour -------------------------------------------------------------

// Runs on every online CPU: reaching it means the CPU has scheduled.
void rcu_tasks_be_rude(work_struct *work) {}

static void rcu_tasks_rude_wait_gp(rcu_tasks *rtp)
{
    rtp->n_ipis += cpumask_weight(cpu_online_mask);
    (void)schedule_on_each_cpu(rcu_tasks_be_rude);
}

// 25 jiffies between grace periods
DEFINE_RCU_TASKS(rcu_tasks_rude, HZ / 10, 0, rcu_tasks_rude_wait_gp, call_rcu_tasks_rude, "RCU Tasks Rude");

void call_rcu_tasks_rude(rcu_head *rhp, rcu_callback_t func) { call_rcu_tasks_generic(rhp, func, &rcu_tasks_rude); }

void synchronize_rcu_tasks_rude(void) { synchronize_rcu_tasks_generic(&rcu_tasks_rude); }

void rcu_barrier_tasks_rude(void) { rcu_barrier_tasks_generic(&rcu_tasks_rude); }

void show_rcu_tasks_rude_gp_kthread(void) { show_rcu_tasks_generic_gp_kthread(&rcu_tasks_rude, ""); }

void show_rcu_tasks_gp_kthreads(void)
{
    show_rcu_tasks_rude_gp_kthread();
    show_rcu_tasks_trace_gp_kthread();
}

void __init rcu_init_tasks_generic(void)
{
    cblist_init_generic(&rcu_tasks_rude);
    rcu_spawn_tasks_kthread_generic(&rcu_tasks_rude);
    rcu_tasks_trace_init();
}
