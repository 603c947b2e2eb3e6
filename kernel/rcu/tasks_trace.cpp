// Tasks Trace RCU: the flavour whose readers mark sections explicitly and
// may sleep anywhere. A grace period collects the tasks that may be readers
// (every task running on a CPU, every task blocked inside a section) as
// holdouts, inspects each while it is off its CPU or by interrupting that
// CPU, and rescans with a growing wait until all have been seen outside a
// section or have reported their exit from it.
//
// Locking: a CPU's queue lock guards its blocked-reader list; the holdout
// list belongs to the grace-period thread; the special word of a task is
// changed by compare-exchange only.
#include "tasks.h"
#include <ovrel/bug.h>
#include <ovrel/cpuhotplug.h>
#include <ovrel/cpumask.h>
#include <ovrel/errno.h>
#include <ovrel/jiffies.h>
#include <ovrel/printk.h>
#include <ovrel/rcupdate_trace.h>
#include <ovrel/sched.h>
#include <ovrel/smp.h>
#include <ovrel/sprintf.h>

static void rcu_tasks_wait_gp(rcu_tasks *rtp);
static void rcu_tasks_trace_pregp_step(list_head *hop);
static void rcu_tasks_trace_postscan(list_head *hop);
static void check_all_holdout_tasks_trace(list_head *hop, bool needreport, bool *firstreport);
static void rcu_tasks_trace_postgp(rcu_tasks *rtp);
DEFINE_RCU_TASKS(rcu_tasks_trace, 1, 1, rcu_tasks_wait_gp, call_rcu_tasks_trace, "RCU Tasks Trace",
                 .pregp_func = rcu_tasks_trace_pregp_step, .postscan_func = rcu_tasks_trace_postscan,
                 .holdouts_func = check_all_holdout_tasks_trace, .postgp_func = rcu_tasks_trace_postgp, );

// An inspection interrupt is in flight to this CPU.
static DEFINE_PER_CPU(bool, trc_ipi_to_cpu);
static atomic_t n_trc_holdouts;

// --- readers ----------------------------------------------------------------------

static u8 trc_need_qs_of(u32 word) { return (u8)(word >> 8); }
static u32 trc_with_need_qs(u32 word, u8 need_qs) { return (word & ~0xff00U) | ((u32)need_qs << 8); }

u8 rcu_trc_cmpxchg_need_qs(task_struct *t, u8 old, u8 new_)
{
    u32 cur = READ_ONCE(t->trc_reader_special.s);
    if (trc_need_qs_of(cur) != old)
        return trc_need_qs_of(cur);
    u32 expected = cur;
    if (__atomic_compare_exchange_n(&t->trc_reader_special.s, &expected, trc_with_need_qs(cur, new_), false,
                                    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        return old;
    return trc_need_qs_of(expected);
}

void rcu_read_unlock_trace_special(task_struct *t)
{
    unsigned long flags;
    rcu_tasks_percpu *rtpcp;
    u32 trs;

    smp_mb(); // the section before the report
    trs = smp_load_acquire(&t->trc_reader_special.s);
    if (trc_need_qs_of(trs) == (TRC_NEED_QS_CHECKED | TRC_NEED_QS)) {
        u8 result = rcu_trc_cmpxchg_need_qs(t, TRC_NEED_QS_CHECKED | TRC_NEED_QS, TRC_NEED_QS_CHECKED);
        WARN_ONCE(result != (TRC_NEED_QS_CHECKED | TRC_NEED_QS), "%s: result = %d", __func__, result);
    }
    if (trs & 0xff) { // blocked
        rtpcp = per_cpu_ptr(rcu_tasks_trace.rtpcpu, t->trc_blkd_cpu);
        spin_lock_irqsave(&rtpcp->lock, flags);
        list_del_init(&t->trc_blkd_node);
        WRITE_ONCE(t->trc_reader_special.b.blocked, false);
        spin_unlock_irqrestore(&rtpcp->lock, flags);
    }
    WRITE_ONCE(t->trc_reader_nesting, 0);
}

void rcu_tasks_trace_qs_blkd(task_struct *t)
{
    unsigned long flags;
    rcu_tasks_percpu *rtpcp;

    local_irq_save(flags);
    rtpcp = this_cpu_ptr(rcu_tasks_trace.rtpcpu);
    spin_lock(&rtpcp->lock);
    t->trc_blkd_cpu = smp_processor_id();
    if (!rtpcp->rtp_blkd_tasks.next)
        INIT_LIST_HEAD(&rtpcp->rtp_blkd_tasks);
    list_add(&t->trc_blkd_node, &rtpcp->rtp_blkd_tasks);
    WRITE_ONCE(t->trc_reader_special.b.blocked, true);
    spin_unlock_irqrestore(&rtpcp->lock, flags);
}

void exit_tasks_rcu_start(void) {}
void exit_tasks_rcu_stop(void) {}

void exit_tasks_rcu_finish(void)
{
    task_struct *t = current;
    (void)rcu_trc_cmpxchg_need_qs(t, 0, TRC_NEED_QS_CHECKED);
    WARN_ON_ONCE(READ_ONCE(t->trc_reader_nesting));
    if (WARN_ON_ONCE(READ_ONCE(t->trc_reader_special.b.blocked)) ||
        (READ_ONCE(t->trc_reader_special.b.need_qs) & TRC_NEED_QS))
        rcu_read_unlock_trace_special(t);
    else
        WRITE_ONCE(t->trc_reader_nesting, 0);
}

// --- holdouts ---------------------------------------------------------------------

// A task record starts zeroed: a link never used is not on any list.
static bool trc_on_holdout_list(task_struct *t)
{
    return t->trc_holdout_list.next && !list_empty(&t->trc_holdout_list);
}

static void trc_add_holdout(task_struct *t, list_head *bhp)
{
    if (!trc_on_holdout_list(t)) {
        (void)get_task_struct(t);
        list_add(&t->trc_holdout_list, bhp);
        atomic_inc(&n_trc_holdouts);
    }
}

static void trc_del_holdout(task_struct *t)
{
    if (trc_on_holdout_list(t)) {
        list_del_init(&t->trc_holdout_list);
        put_task_struct(t);
        atomic_dec(&n_trc_holdouts);
    }
}

// Readies a task for this grace period; false for the current task, one
// already a holdout, or none.
static bool rcu_tasks_trace_pertask_prep(task_struct *t, bool notself)
{
    if (!t || (notself && t == current) || trc_on_holdout_list(t))
        return false;
    smp_store_release(&t->trc_reader_special.b.need_qs, (u8)0);
    smp_mb(); // the reset before the inspection
    t->trc_ipi_to_cpu = -1;
    return true;
}

// The interrupt on the task's CPU: the task runs there, so its state is stable.
static void trc_read_check_handler(void *t_in)
{
    int nesting;
    task_struct *t = current;
    task_struct *texp = (task_struct *)t_in;

    if (unlikely(texp != t))
        goto reset_ipi; // not running, the grace period will find it
    nesting = READ_ONCE(t->trc_reader_nesting);
    if (likely(!nesting)) {
        (void)rcu_trc_cmpxchg_need_qs(t, 0, TRC_NEED_QS_CHECKED);
        goto reset_ipi;
    }
    if (unlikely(nesting < 0))
        goto reset_ipi; // an unlock is under way: look again later
    (void)rcu_trc_cmpxchg_need_qs(t, 0, TRC_NEED_QS | TRC_NEED_QS_CHECKED);
reset_ipi:
    this_cpu_write(trc_ipi_to_cpu, false);
    smp_store_release(&texp->trc_ipi_to_cpu, -1);
}

// Under the task's scheduler locks: decides it unless it is running.
int trc_inspect_reader(task_struct *t, void *bhp_in)
{
    list_head *bhp = (list_head *)bhp_in;
    int cpu = task_cpu(t);
    int nesting;

    if (task_curr(t) && cpu_online(cpu))
        return -EINVAL; // running: only an interrupt can tell
    nesting = t->trc_reader_nesting;
    WARN_ON_ONCE(READ_ONCE(t->trc_reader_special.b.blocked) && !nesting);
    if (!nesting) {
        (void)rcu_trc_cmpxchg_need_qs(t, 0, TRC_NEED_QS_CHECKED);
        return 0;
    }
    if (nesting < 0)
        return -EINVAL; // an unlock is under way: look again later
    if (!rcu_trc_cmpxchg_need_qs(t, 0, TRC_NEED_QS | TRC_NEED_QS_CHECKED))
        trc_add_holdout(t, bhp);
    return 0;
}

static void trc_wait_for_one_reader(task_struct *t, list_head *bhp)
{
    int cpu;

    if (smp_load_acquire(&t->trc_ipi_to_cpu) != -1)
        return; // an interrupt is already on its way
    if (t == current) {
        (void)rcu_trc_cmpxchg_need_qs(t, 0, TRC_NEED_QS_CHECKED);
        WARN_ON_ONCE(READ_ONCE(t->trc_reader_nesting));
        return;
    }

    (void)get_task_struct(t);
    if (!task_call_func(t, trc_inspect_reader, bhp)) {
        put_task_struct(t);
        return;
    }
    put_task_struct(t);

    // undecided: a holdout, and worth an interrupt once the grace period is old enough
    trc_add_holdout(t, bhp);
    if (task_curr(t) && time_after(jiffies + 1, rcu_tasks_trace.gp_start + rcu_task_ipi_delay)) {
        cpu = task_cpu(t);
        if (per_cpu(trc_ipi_to_cpu, cpu) || t->trc_ipi_to_cpu >= 0)
            return;
        per_cpu(trc_ipi_to_cpu, cpu) = true;
        t->trc_ipi_to_cpu = cpu;
        rcu_tasks_trace.n_ipis++;
        if (smp_call_function_single(cpu, trc_read_check_handler, t, 0)) {
            WARN_ONCE(1, "%s():  smp_call_function_single() failed for CPU: %d\n", __func__, cpu);
            rcu_tasks_trace.n_ipis_fails++;
            per_cpu(trc_ipi_to_cpu, cpu) = false;
            t->trc_ipi_to_cpu = -1;
        }
    }
}

static void rcu_tasks_trace_pregp_step(list_head *hop)
{
    LIST_HEAD(blkd_tasks);
    int cpu;
    unsigned long flags;
    rcu_tasks_percpu *rtpcp;
    task_struct *t;

    for_each_possible_cpu(cpu)
        WARN_ON_ONCE(per_cpu(trc_ipi_to_cpu, cpu));

    cpus_read_lock();
    // every task running now may be a reader
    for_each_online_cpu(cpu) {
        rcu_read_lock();
        t = cpu_curr_snapshot(cpu);
        if (rcu_tasks_trace_pertask_prep(t, true))
            trc_add_holdout(t, hop);
        rcu_read_unlock();
        rcu_tasks_trace_qs(current);
        (void)__cond_resched();
    }
    // and so is every task blocked inside a section
    for_each_possible_cpu(cpu) {
        rtpcp = per_cpu_ptr(rcu_tasks_trace.rtpcpu, cpu);
        spin_lock_irqsave(&rtpcp->lock, flags);
        if (rtpcp->rtp_blkd_tasks.next)
            list_splice_init(&rtpcp->rtp_blkd_tasks, &blkd_tasks);
        while (!list_empty(&blkd_tasks)) {
            t = list_first_entry(&blkd_tasks, task_struct, trc_blkd_node);
            list_del_init(&t->trc_blkd_node);
            list_add(&t->trc_blkd_node, &rtpcp->rtp_blkd_tasks);
            spin_unlock_irqrestore(&rtpcp->lock, flags);
            if (rcu_tasks_trace_pertask_prep(t, false))
                trc_wait_for_one_reader(t, hop);
            spin_lock_irqsave(&rtpcp->lock, flags);
        }
        spin_unlock_irqrestore(&rtpcp->lock, flags);
        rcu_tasks_trace_qs(current);
        (void)__cond_resched();
    }
    cpus_read_unlock();
}

// --- stall reports ----------------------------------------------------------------

struct trc_stall_chk_rdr {
    int nesting;
    int ipi_to_cpu;
    u8 needqs;
};

static int trc_check_slow_task(task_struct *t, void *arg)
{
    trc_stall_chk_rdr *trc_rdrp = (trc_stall_chk_rdr *)arg;
    if (task_curr(t) && cpu_online(task_cpu(t)))
        return false; // running: no stable state to show
    trc_rdrp->nesting = READ_ONCE(t->trc_reader_nesting);
    trc_rdrp->ipi_to_cpu = READ_ONCE(t->trc_ipi_to_cpu);
    trc_rdrp->needqs = READ_ONCE(t->trc_reader_special.b.need_qs);
    return true;
}

static void show_stalled_task_trace(task_struct *t, bool *firstreport)
{
    int cpu;
    trc_stall_chk_rdr trc_rdr;
    bool is_idle_tsk = is_idle_task(t);

    if (*firstreport) {
        pr_err("INFO: rcu_tasks_trace detected stalls on tasks:\n");
        *firstreport = false;
    }
    cpu = task_cpu(t);
    if (!task_call_func(t, trc_check_slow_task, &trc_rdr))
        pr_alert("P%d: %c%c\n", t->pid, ".I"[t->trc_ipi_to_cpu >= 0], ".i"[is_idle_tsk]);
    else
        pr_alert("P%d: %c%c%c%c nesting: %d%c%c cpu: %d%s\n", t->pid, ".I"[trc_rdr.ipi_to_cpu >= 0],
                 ".i"[is_idle_tsk], '.', ".B"[!!READ_ONCE(t->trc_reader_special.b.blocked)], trc_rdr.nesting,
                 " !CN"[trc_rdr.needqs & 0x3], " ?"[trc_rdr.needqs > 0x3], cpu, cpu_online(cpu) ? "" : "(offline)");
    sched_show_task(t);
}

static void show_stalled_ipi_trace(void)
{
    int cpu;
    for_each_possible_cpu(cpu)
        if (per_cpu(trc_ipi_to_cpu, cpu))
            pr_alert("\tIPI outstanding to CPU %d\n", cpu);
}

static void check_all_holdout_tasks_trace(list_head *hop, bool needreport, bool *firstreport)
{
    task_struct *g, *t;

    cpus_read_lock();
    list_for_each_entry_safe(t, g, hop, trc_holdout_list) {
        // not yet decided: look again
        if (READ_ONCE(t->trc_ipi_to_cpu) == -1 && !(READ_ONCE(t->trc_reader_special.b.need_qs) & TRC_NEED_QS_CHECKED))
            trc_wait_for_one_reader(t, hop);
        // seen outside a section, or its report arrived
        if (smp_load_acquire(&t->trc_ipi_to_cpu) == -1 &&
            READ_ONCE(t->trc_reader_special.b.need_qs) == TRC_NEED_QS_CHECKED)
            trc_del_holdout(t);
        else if (needreport)
            show_stalled_task_trace(t, firstreport);
        rcu_tasks_trace_qs(current);
        (void)__cond_resched();
    }
    cpus_read_unlock();

    if (needreport) {
        if (*firstreport)
            pr_err("INFO: rcu_tasks_trace detected stalls? (Late IPI?)\n");
        show_stalled_ipi_trace();
    }
}

static void rcu_tasks_trace_empty_fn(void *unused) {}

static void rcu_tasks_trace_postgp(rcu_tasks *rtp)
{
    int cpu;

    // an interrupt still in flight must have finished before the end
    for_each_online_cpu(cpu)
        if (WARN_ON_ONCE(per_cpu(trc_ipi_to_cpu, cpu)))
            (void)smp_call_function_single(cpu, rcu_tasks_trace_empty_fn, nullptr, 1);
    smp_mb(); // the readers' sections before the callbacks
}

// The Trace grace period: pre-scan, a normal grace period, holdout rescans.
static void rcu_tasks_wait_gp(rcu_tasks *rtp)
{
    int fract;
    LIST_HEAD(holdouts);
    unsigned long j;
    unsigned long lastinfo;
    unsigned long lastreport;
    bool reported = false;
    int rtsi;

    set_tasks_gp_state(rtp, RTGS_PRE_WAIT_GP);
    rtp->pregp_func(&holdouts);

    // no per-task step: the pre-scan found every candidate
    set_tasks_gp_state(rtp, RTGS_SCAN_TASKLIST);
    set_tasks_gp_state(rtp, RTGS_POST_SCAN_TASKLIST);
    rtp->postscan_func(&holdouts);

    lastreport = jiffies;
    lastinfo = lastreport;
    rtsi = READ_ONCE(rcu_task_stall_info);
    fract = rtp->init_fract;

    while (!list_empty(&holdouts)) {
        bool firstreport;
        bool needreport;
        long rtst;

        set_tasks_gp_state(rtp, RTGS_WAIT_SCAN_HOLDOUTS);
        (void)schedule_timeout_idle(fract);
        if (fract < HZ) // 250 jiffies at most
            fract++;

        rtst = READ_ONCE(rcu_task_stall_timeout);
        needreport = rtst > 0 && time_after(jiffies, lastreport + rtst);
        if (needreport) {
            lastreport = jiffies;
            reported = true;
        }
        firstreport = true;
        // FIXME: a grace-period thread with a pending signal is warned
        // about once signals exist
        set_tasks_gp_state(rtp, RTGS_SCAN_HOLDOUTS);
        rtp->holdouts_func(&holdouts, needreport, &firstreport);

        j = jiffies;
        if (rtsi > 0 && !reported && time_after(j, lastinfo + rtsi)) {
            lastinfo = j;
            rtsi = rtsi * rcu_task_stall_info_mult;
            pr_info("%s: %s grace period %lu is %lu jiffies old.\n", __func__, rtp->kname, rtp->tasks_gp_seq,
                    j - rtp->gp_start);
        }
    }

    set_tasks_gp_state(rtp, RTGS_POST_GP);
    rtp->postgp_func(rtp);
}

static void rcu_tasks_trace_postscan(list_head *hop) { synchronize_rcu(); }

// --- interfaces -------------------------------------------------------------------

void call_rcu_tasks_trace(rcu_head *rhp, rcu_callback_t func) { call_rcu_tasks_generic(rhp, func, &rcu_tasks_trace); }

void synchronize_rcu_tasks_trace(void) { synchronize_rcu_tasks_generic(&rcu_tasks_trace); }

void rcu_barrier_tasks_trace(void) { rcu_barrier_tasks_generic(&rcu_tasks_trace); }

void show_rcu_tasks_trace_gp_kthread(void)
{
    char buf[64];
    snprintf(buf, sizeof(buf), "N%lu h:%lu/%lu/%lu", (unsigned long)atomic_read(&n_trc_holdouts), 0UL, 0UL, 0UL);
    show_rcu_tasks_generic_gp_kthread(&rcu_tasks_trace, buf);
}

void rcu_tasks_trace_init(void)
{
    cblist_init_generic(&rcu_tasks_trace);
    rcu_spawn_tasks_kthread_generic(&rcu_tasks_trace);
}
