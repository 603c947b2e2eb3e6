// Stall warnings: when a grace period lasts longer than the stall timeout,
// report who holds it up and push things along. Also the remaining boot
// parameters of the tree and their boot-time announcements.
#define pr_fmt(fmt) "rcu: " fmt
#include "tree.h"
#include <ovrel/moduleparam.h>
#include <ovrel/panic.h>
#include <ovrel/sysrq.h>
#include <ovrel/notifier.h>
#include <ovrel/init.h>
#include <ovrel/kernel.h>
#include <ovrel/kstrtox.h>
#include <ovrel/sprintf.h>
#include <ovrel/sysctl.h>

#undef MODULE_PARAM_PREFIX
// The module parameter macros build their names from this prefix, giving rcutree.sysrq_rcu and the
// like.
#define MODULE_PARAM_PREFIX "rcutree."

// ULONG_MAX stands for a delay that was not set; rcu_announce_boot_options says nothing about a
// delay with that value.
unsigned long jiffies_till_first_fqs = ULONG_MAX;
unsigned long jiffies_till_next_fqs = ULONG_MAX;
unsigned long jiffies_till_sched_qs = ULONG_MAX;
// The delay in effect: a copy of jiffies_till_sched_qs if that was given, otherwise derived from
// the two forcing delays and the CPU count.
unsigned long jiffies_to_sched_qs;
bool rcu_kick_kthreads;
static bool sysrq_rcu;
module_param(jiffies_till_sched_qs, ulong, 0444);
module_param(jiffies_to_sched_qs, ulong, 0444);
module_param(rcu_kick_kthreads, bool, 0644);
module_param(sysrq_rcu, bool, 0444);

// The forcing delays can be rewritten at run time, within their bounds.
static void adjust_jiffies_till_sched_qs(void)
{
    if (jiffies_till_sched_qs != ULONG_MAX) {
        WRITE_ONCE(jiffies_to_sched_qs, jiffies_till_sched_qs);
        return;
    }
    WRITE_ONCE(jiffies_to_sched_qs, rcu_jiffies_to_sched_qs_of(jiffies_till_first_fqs, jiffies_till_next_fqs, nr_cpu_ids));
}
// Text that is not a number returns the error from kstrtoul and changes nothing. Base 0 accepts
// decimal, octal and 0x forms. A valid number is clamped first, because the recomputation of
// jiffies_to_sched_qs reads the stored value.
static int param_set_first_fqs_jiffies(const char *val, const kernel_param *kp)
{
    unsigned long j;
    int ret = kstrtoul(val, 0, &j);
    if (!ret) {
        WRITE_ONCE(*(unsigned long *)kp->arg, rcu_clamp_first_fqs(j));
        adjust_jiffies_till_sched_qs();
    }
    return ret;
}
static int param_set_next_fqs_jiffies(const char *val, const kernel_param *kp)
{
    unsigned long j;
    int ret = kstrtoul(val, 0, &j);
    if (!ret) {
        WRITE_ONCE(*(unsigned long *)kp->arg, rcu_clamp_next_fqs(j));
        adjust_jiffies_till_sched_qs();
    }
    return ret;
}
static int param_get_fqs_jiffies(char *buffer, const kernel_param *kp) { return param_ops_ulong.get(buffer, kp); }
static const kernel_param_ops first_fqs_jiffies_ops = {
    .flags = 0, .set = param_set_first_fqs_jiffies, .get = param_get_fqs_jiffies, .free = nullptr};
static const kernel_param_ops next_fqs_jiffies_ops = {
    .flags = 0, .set = param_set_next_fqs_jiffies, .get = param_get_fqs_jiffies, .free = nullptr};
// Own set operation instead of the plain ulong one, since a write at run time must also clamp the
// value and refresh jiffies_to_sched_qs.
__module_param_call(MODULE_PARAM_PREFIX, jiffies_till_first_fqs, first_fqs_jiffies_ops, jiffies_till_first_fqs, 0644, -1, 0);
__module_param_call(MODULE_PARAM_PREFIX, jiffies_till_next_fqs, next_fqs_jiffies_ops, jiffies_till_next_fqs, 0644, -1, 0);

// Sysctls "panic_on_rcu_stall" and "max_rcu_stall_to_panic" (the table
// comes with proc).
int sysctl_panic_on_rcu_stall;
// Starts at zero, so the first stall already reaches the limit until a value is written; the
// sysctl accepts 1 and up.
int sysctl_max_rcu_stall_to_panic;
int rcu_stall_count; // stalls reported since boot

// Converts the timeout from seconds to jiffies. An out-of-range setting is clamped and written
// back, so that whoever reads the parameter sees the value in use.
unsigned long rcu_jiffies_till_stall_check(void)
{
    int till_stall_check = READ_ONCE(rcu_cpu_stall_timeout);
    int clamped = rcu_clamp_stall_timeout(till_stall_check);
    if (clamped != till_stall_check)
        WRITE_ONCE(rcu_cpu_stall_timeout, clamped);
    return (unsigned long)clamped * HZ;
}

unsigned long rcu_exp_jiffies_till_stall_check(void)
{
    int exp_stall_delay_delta = 0;
    int till_stall_check = READ_ONCE(rcu_exp_cpu_stall_timeout);
    // Zero means to follow the normal stall timeout, converted here from jiffies to milliseconds.
    if (!till_stall_check)
        till_stall_check = (int)(rcu_jiffies_till_stall_check() * MSEC_PER_SEC / HZ);
    unsigned long j = msecs_to_jiffies((unsigned)till_stall_check);
    // A setting of 30000 ms is cut to 21 seconds, and the check below then writes 21000 back to
    // the parameter.
    j = clamp(j, 2UL, 21UL * HZ);
    if ((int)(j * MSEC_PER_SEC / HZ) != till_stall_check)
        WRITE_ONCE(rcu_exp_cpu_stall_timeout, (int)(j * MSEC_PER_SEC / HZ));
    (void)exp_stall_delay_delta;
    return j;
}

// The first switch works at any time, the second just until the in-kernel boot has ended.
bool rcu_stall_is_suppressed(void)
{
    return READ_ONCE(rcu_cpu_stall_suppress) || (rcu_cpu_stall_suppress_at_boot && !rcu_inkernel_boot_has_ended());
}

void record_gp_stall_check_time(void)
{
    unsigned long j = jiffies;
    unsigned long j1 = rcu_jiffies_till_stall_check();
    WRITE_ONCE(rcu_state.gp_start, j);
    // The release makes the new gp_start visible no later than the new deadline. check_cpu_stall
    // relies on this by reading the two in the opposite order.
    smp_store_release(&rcu_state.stall_jiffies, j + j1);
    rcu_state.stall_scan_countdown = 0;
    // Half the stall timeout: with 21 seconds this falls 10.5 seconds into the grace period, well
    // before a stall is reported.
    rcu_state.resched_jiffies = j + j1 / 2;
    rcu_state.n_scans_at_gp_start = READ_ONCE(rcu_state.n_scans);
}

void rcu_cpu_stall_reset(void)
{
    // The countdown is set first: while it is above zero, check_cpu_stall returns before it looks
    // at stall_jiffies.
    WRITE_ONCE(rcu_state.stall_scan_countdown, 3);
    WRITE_ONCE(rcu_state.stall_jiffies, ULONG_MAX);
}

// Tells without printing anything whether the current grace period looks slow: it must have run
// for an eighth of the stall timeout, but at least 500 jiffies. A timeout of 21000 jiffies gives
// 2625, while 3000 would give 375 and is raised to 500.
bool rcu_gp_might_be_stalled(void)
{
    unsigned long d = rcu_jiffies_till_stall_check() / 8;
    unsigned long j = jiffies;
    if (d < 500)
        d = 500;
    smp_mb();
    if (!rcu_gp_in_progress())
        return false;
    smp_mb();
    return !time_before(j, READ_ONCE(rcu_state.gp_start) + d);
}

void rcu_sysrq_start(void)
{
    // The value 2 marks suppression set by sysrq itself. A 1 from the user or from rcu_panic is
    // left as it is, and rcu_sysrq_end clears nothing but a 2.
    if (!rcu_cpu_stall_suppress)
        rcu_cpu_stall_suppress = 2;
}
void rcu_sysrq_end(void)
{
    if (rcu_cpu_stall_suppress == 2)
        rcu_cpu_stall_suppress = 0;
}

// Called through the panic notifier chain, so that stall reports do not mix with the panic output.
// The value 1 survives a later rcu_sysrq_end.
static int rcu_panic(notifier_block *, unsigned long, void *)
{
    rcu_cpu_stall_suppress = 1;
    return NOTIFY_DONE;
}
static notifier_block rcu_panic_block = {.notifier_call = rcu_panic, .next = nullptr, .priority = 0};

static void sysrq_show_rcu(u8) { show_rcu_gp_kthreads(); }
static const sysrq_operation sysrq_rcudump_op = {
    .handler = sysrq_show_rcu,
    .help_msg = "show-rcu(y)",
    .action_msg = "Show RCU tree",
    .enable_mask = SYSRQ_ENABLE_DUMP,
};

static int __init check_cpu_stall_init(void)
{
    (void)atomic_notifier_chain_register(&panic_notifier_list, &rcu_panic_block);
    // The flag is looked at once, during early init, which fits its read-only mode: a later change
    // could not register the key.
    if (sysrq_rcu)
        (void)register_sysrq_key('y', &sysrq_rcudump_op);
    return 0;
}
early_initcall(check_cpu_stall_init);

// Each report counts, even while panicking is switched off. With a limit of 3 the third report
// panics; if the switch is turned on after five reports, the sixth does.
void rcu_stall_count_toward_panic(void)
{
    rcu_stall_count++;
    if (rcu_stall_count >= sysctl_max_rcu_stall_to_panic && sysctl_panic_on_rcu_stall)
        panic("RCU Stall\n");
}

// Prints one line on a CPU. Both callers hold the lock of its leaf node with interrupts off.
static void print_cpu_stall_info(int cpu)
{
    rcu_data *rdp = rcu_data_of(cpu);
    rcu_node *rnp = rdp->leaf;
    char buf[32];
    // Packs the stall_iw state into one character. While pending, it is the number of grace
    // periods since stall_iw_gp_seq, capped at 9 to remain a single digit; otherwise a dot means
    // the number matches the node's and an exclamation mark that it does not.
    if (rdp->stall_iw_pending)
        snprintf(buf, sizeof(buf), "%c", (char)('0' + min(rcu_seq_ctr(rnp->gp_seq - rdp->stall_iw_gp_seq), 9UL)));
    else
        snprintf(buf, sizeof(buf), "%c", rdp->stall_iw_gp_seq == rnp->gp_seq ? '.' : '!');
    // Number of grace periods by which the CPU's own view trails its leaf node. If it is zero, the
    // line shows the ticks spent in this grace period instead.
    long delta = (long)rcu_seq_ctr(rnp->gp_seq - rdp->gp_seq);
    context_tracking *ct = ct_of(cpu);
    bool eqs = !(atomic_read(&ct->state) & CT_RCU_WATCHING);
    // A CPU that RCU is not watching is already in a quiescent state. If grace-period activity is
    // also more than 500 jiffies old, the likelier trouble is that nobody has noticed that state,
    // hence the hint.
    bool false_pos = eqs && time_after(jiffies, READ_ONCE(rcu_state.gp_activity) + 500);
    pr_err("\t%d-%c%c%c%s: (%lu %s) idle=%04x/%ld/%#lx softirq=%u/%u fqs=%ld%s%s\n", cpu,
           "O."[!cpu_online(cpu)], "o."[!(rnp->qsmaskinit & rdp->grp_mask)],
           "N."[!(rnp->qsmaskinitnext & rdp->grp_mask)], buf,
           delta ? (unsigned long)delta : rdp->ticks_in_gp, delta ? "GPs behind" : "ticks this GP",
           (unsigned)((atomic_read(&ct->state) & ~CT_STATE_MASK) & 0xffff), ct->dynticks_nesting,
           (unsigned long)ct->dynticks_nmi_nesting, rdp->softirq_count_snap, rdp->softirq_count_snap,
           (long)(READ_ONCE(rcu_state.n_scans) - rcu_state.n_scans_at_gp_start), "",
           false_pos ? " (false positive?)" : "");
}

// Stays silent unless the last recorded grace-period activity is more than 500 jiffies old.
static void rcu_check_gp_kthread_starvation(void)
{
    unsigned long j = jiffies - READ_ONCE(rcu_state.gp_activity);
    if (j <= 500)
        return;
    // Indexed by gp_state, so the order must follow the state values; anything outside 0 to 8
    // prints as question marks.
    static const char *const names[] = {"RCU_GP_IDLE",    "RCU_GP_WAIT_GPS",  "RCU_GP_DONE_GPS",
                                        "RCU_GP_ONOFF",   "RCU_GP_INIT",      "RCU_GP_WAIT_FQS",
                                        "RCU_GP_DOING_FQS", "RCU_GP_CLEANUP", "RCU_GP_CLEANED"};
    int st = READ_ONCE(rcu_state.gp_state);
    task_struct *t = READ_ONCE(rcu_state.gp_kthread);
    pr_err("%s kthread starved for %ld jiffies! g%ld f%#x %s(%d) ->state=%#x ->cpu=%d\n", rcu_state.name, j,
           (long)rcu_state.gp_seq, READ_ONCE(rcu_state.gp_flags), st >= 0 && st <= 8 ? names[st] : "???", st,
           t ? t->__state : ~0U, t ? t->thread_info.cpu : -1);
    if (t) {
        pr_err("\tUnless %s kthread gets sufficient CPU time, OOM is now expected behavior.\n", rcu_state.name);
        pr_err("RCU grace-period kthread stack dump:\n");
        sched_show_task(t);
        // Whatever occupies the CPU the thread last ran on may be what keeps it from running, so
        // that CPU is dumped as well if it is online.
        int cpu = (int)task_cpu(t);
        if (!cpu_online(cpu)) {
            pr_err("RCU GP kthread last ran on offline CPU %d.\n", cpu);
        } else {
            pr_err("Stack dump where RCU GP kthread last ran:\n");
            dump_cpu_task(cpu);
        }
        (void)wake_up_process(t);
    }
}

// Report from a CPU that is not itself found to be the holdout. The arguments are the values
// check_cpu_stall sampled, which lets the code below notice that the grace period has moved on
// since.
static void print_other_cpu_stall(unsigned long gp_seq, unsigned long gps)
{
    if (rcu_stall_is_suppressed())
        return;
    pr_err("INFO: %s detected stalls on CPUs/tasks:\n", rcu_state.name);
    int ndetected = 0;
    rcu_node *rnp;
    rcu_for_each_leaf_node(rnp) {
        unsigned long flags;
        // Holding the leaf lock keeps qsmask steady while the CPUs of this leaf are listed.
        spin_lock_irqsave(&rnp->lock, flags);
        for (int cpu = rnp->cpu_lo; cpu <= rnp->cpu_hi; cpu++) {
            if (rnp->qsmask & leaf_node_cpu_bit(rnp, cpu)) {
                print_cpu_stall_info(cpu);
                ndetected++;
            }
        }
        spin_unlock_irqrestore(&rnp->lock, flags);
    }
    unsigned long totqlen = 0;
    int cpu;
    // The other CPUs keep queueing and invoking callbacks meanwhile, so the sum is an estimate.
    for_each_possible_cpu(cpu)
        totqlen += (unsigned long)rcu_segcblist_n_cbs(&rcu_data_of(cpu)->cblist);
    pr_cont("\t(detected by %d, t=%ld jiffies, g=%ld, q=%lu ncpus=%d)\n", smp_processor_id(),
            (long)(jiffies - gps), (long)rcu_seq_current(&rcu_state.gp_seq), totqlen, rcu_state.n_online_cpus);
    if (ndetected) {
        // The slow stack dumps get a second pass without the leaf locks. It reads qsmask again, so
        // a CPU that has reported its quiescent state since the first pass is skipped.
        rcu_for_each_leaf_node(rnp) {
            for (int c = rnp->cpu_lo; c <= rnp->cpu_hi; c++) {
                if (!(READ_ONCE(rnp->qsmask) & leaf_node_cpu_bit(rnp, c)))
                    continue;
                if (cpu_online(c))
                    dump_cpu_task(c);
                else
                    pr_err("Offline CPU %d blocking current GP.\n", c);
            }
        }
    } else if (rcu_seq_current(&rcu_state.gp_seq) != gp_seq) {
        // No CPU was found blocking and the sequence number differs from the sampled one, so the
        // grace period ended before the scan.
        pr_err("INFO: Stall ended before state dump start\n");
    } else {
        // Same grace period, yet no CPU bit is set in the leaves. What remains is the kthread that
        // should finish it, so the age of its last activity is printed.
        unsigned long j = jiffies;
        unsigned long gpa = READ_ONCE(rcu_state.gp_activity);
        pr_err("All QSes seen, last %s kthread activity %ld (%ld-%ld), jiffies_till_next_fqs=%ld, root ->qsmask %#lx\n",
               rcu_state.name, (long)(j - gpa), (long)j, (long)gpa, (long)READ_ONCE(jiffies_till_next_fqs),
               READ_ONCE(rcu_get_root()->qsmask));
    }
    if (ULONG_CMP_GE(jiffies, READ_ONCE(rcu_state.stall_jiffies)))
        WRITE_ONCE(rcu_state.stall_jiffies, jiffies + 3 * rcu_jiffies_till_stall_check() + 3);
    rcu_check_gp_kthread_starvation();
    rcu_stall_count_toward_panic();
    rcu_force_quiescent_state();
}

// Report from a CPU whose own bit is still set. It runs on the stalled CPU, so it can end with a
// reschedule request for that very CPU.
static void print_cpu_stall(unsigned long gps)
{
    if (rcu_stall_is_suppressed())
        return;
    pr_err("INFO: %s self-detected stall on CPU\n", rcu_state.name);
    rcu_data *rdp = rcu_data_this();
    unsigned long flags;
    spin_lock_irqsave(&rdp->leaf->lock, flags);
    print_cpu_stall_info(smp_processor_id());
    spin_unlock_irqrestore(&rdp->leaf->lock, flags);
    unsigned long totqlen = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        totqlen += (unsigned long)rcu_segcblist_n_cbs(&rcu_data_of(cpu)->cblist);
    pr_cont("\t(t=%lu jiffies g=%ld q=%lu ncpus=%d)\n", jiffies - gps, (long)rcu_seq_current(&rcu_state.gp_seq),
            totqlen, rcu_state.n_online_cpus);
    rcu_check_gp_kthread_starvation();
    rcu_node *root = rcu_get_root();
    spin_lock_irqsave(&root->lock, flags);
    if (ULONG_CMP_GE(jiffies, READ_ONCE(rcu_state.stall_jiffies)))
        WRITE_ONCE(rcu_state.stall_jiffies, jiffies + 3 * rcu_jiffies_till_stall_check() + 3);
    // The root lock is released before the stall is counted, because counting may panic.
    spin_unlock_irqrestore(&root->lock, flags);
    rcu_stall_count_toward_panic();
    resched_cpu(smp_processor_id()); // force a context switch
}

// Optional rescue for a grace-period thread that missed its wakeup. It acts once kick_jiffies has
// passed and there is work, either a running grace period or a request in gp_flags. The warning
// text appears the first time only, while the wakeups go on.
static void rcu_stall_kick_kthreads(void)
{
    if (!READ_ONCE(rcu_kick_kthreads))
        return;
    unsigned long j = READ_ONCE(rcu_state.kick_jiffies);
    task_struct *t = READ_ONCE(rcu_state.gp_kthread);
    if (time_after(jiffies, j) && t && (rcu_gp_in_progress() || READ_ONCE(rcu_state.gp_flags))) {
        WARN_ONCE(1, "Kicking %s grace-period kthread\n", rcu_state.name);
        wake_up_all(&rcu_state.gp_wq);
        WRITE_ONCE(rcu_state.kick_jiffies, j + HZ);
    }
}

// Samples the grace period without locks, decides whether the deadline has passed, and lets one
// CPU win the right to report by cmpxchg on stall_jiffies. A CPU that still owes a quiescent state
// reports itself; otherwise the report is about others.
void check_cpu_stall(rcu_data *rdp)
{
    if (rcu_stall_is_suppressed() || !rcu_gp_in_progress())
        return;
    rcu_stall_kick_kthreads();
    if (READ_ONCE(rcu_state.stall_scan_countdown) > 0)
        return;
    // Reading gp_seq first and last, with barriers between, shows whether the deadline and start
    // time sampled in the middle may belong to different grace periods.
    unsigned long gs1 = READ_ONCE(rcu_state.gp_seq);
    smp_rmb();
    unsigned long js = READ_ONCE(rcu_state.stall_jiffies);
    smp_rmb();
    unsigned long gps = READ_ONCE(rcu_state.gp_start);
    smp_rmb();
    unsigned long gs2 = READ_ONCE(rcu_state.gp_seq);
    // The last test catches an old deadline paired with a new start time. With deadline 5000 and
    // start 5200, the grace period would have begun after its own deadline, so the sample is
    // dropped.
    if (gs1 != gs2 || ULONG_CMP_LT(jiffies, js) || ULONG_CMP_GE(gps, js))
        return;
    // Parks the deadline half the counter range ahead, so that other CPUs stay quiet while the
    // report is printed. If it is still parked afterwards, the end of this function sets the next
    // one three timeouts plus 3 jiffies away. A deadline changed by someone else in between is
    // kept.
    unsigned long jn = jiffies + ULONG_MAX / 2;
    rcu_node *rnp = rdp->leaf;
    bool reported = false;
    if (rcu_gp_in_progress() && (READ_ONCE(rnp->qsmask) & rdp->grp_mask) &&
        cmpxchg(&rcu_state.stall_jiffies, js, jn) == js) {
        print_cpu_stall(gps);
        reported = true;
    } else if (rcu_gp_in_progress() && ULONG_CMP_GE(jiffies, js + 2) &&
               cmpxchg(&rcu_state.stall_jiffies, js, jn) == js) {
        // The two extra jiffies in the condition give a stalled CPU the chance to report itself
        // first.
        print_other_cpu_stall(gs2, gps);
        reported = true;
    }
    // FIXME: the trace-buffer dump of rcupdate.rcu_cpu_stall_ftrace_dump
    // comes with tracing.
    if (reported && READ_ONCE(rcu_state.stall_jiffies) == jn)
        WRITE_ONCE(rcu_state.stall_jiffies, jiffies + 3 * rcu_jiffies_till_stall_check() + 3);
}

// Used by the sysrq key and by rcu_fwd_progress_check. It takes no locks, so the printed values
// may stem from slightly different moments.
void show_rcu_gp_kthreads(void)
{
    unsigned long j = jiffies;
    task_struct *t = READ_ONCE(rcu_state.gp_kthread);
    rcu_node *root = rcu_get_root();
    pr_info("%s: wait state: %d ->state: %#x ->rt_priority %u delta ->gp_start %lu ->gp_activity %lu "
            "->gp_req_activity %lu ->gp_wake_time %lu ->gp_wake_seq %ld ->gp_seq %ld ->gp_seq_needed %ld "
            "->gp_max %lu ->gp_flags %#x\n",
            rcu_state.name, rcu_state.gp_state, t ? t->__state : 0x1ffffU, 255U, j - rcu_state.gp_start,
            j - rcu_state.gp_activity, j - rcu_state.gp_req_activity, j - rcu_state.gp_wake_time,
            (long)rcu_state.gp_wake_seq, (long)rcu_state.gp_seq, (long)READ_ONCE(root->gp_seq_needed),
            rcu_state.gp_max, rcu_state.gp_flags);
    rcu_node *rnp;
    rcu_for_each_node_breadth_first(rnp) {
        // Skips a node that has nothing outstanding: the grace period it asked for has been
        // reached and no bit is left in qsmask.
        if (ULONG_CMP_GE(READ_ONCE(rcu_state.gp_seq), READ_ONCE(rnp->gp_seq_needed)) && !READ_ONCE(rnp->qsmask))
            continue;
        pr_info("\trcu_node %d:%d ->gp_seq %ld ->gp_seq_needed %ld ->qsmask %#lx %c%c%c%c ->n_boosts %ld\n",
                rnp->cpu_lo, rnp->cpu_hi, (long)rnp->gp_seq, (long)rnp->gp_seq_needed, rnp->qsmask, '.', '.', '.',
                '.', 0L);
        if (!rcu_is_leaf_node(rnp))
            continue;
        for (int cpu = rnp->cpu_lo; cpu <= rnp->cpu_hi; cpu++) {
            rcu_data *rdp = rcu_data_of(cpu);
            // Skips CPUs whose request has been met. With gp_wrapped set, gp_seq_needed is not
            // relied on for the comparison.
            if (READ_ONCE(rdp->gp_wrapped) ||
                ULONG_CMP_GE(READ_ONCE(rcu_state.gp_seq), READ_ONCE(rdp->gp_seq_needed)))
                continue;
            pr_info("\tcpu %d ->gp_seq_needed %ld\n", cpu, (long)rdp->gp_seq_needed);
        }
    }
    unsigned long cbs = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        cbs += rcu_data_of(cpu)->n_invoked;
    pr_info("RCU callbacks invoked since boot: %lu\n", cbs);
}

void rcu_fwd_progress_check(unsigned long j)
{
    if (rcu_gp_in_progress()) {
        pr_info("%s: GP age %lu jiffies\n", __func__, j - rcu_state.gp_start);
        show_rcu_gp_kthreads();
    } else {
        pr_info("%s: Last GP end %lu jiffies ago\n", __func__, jiffies - rcu_state.gp_end);
    }
    bool any = false;
    int cpu;
    for_each_possible_cpu(cpu) {
        long n = rcu_segcblist_n_cbs(&rcu_data_of(cpu)->cblist);
        if (!n)
            continue;
        // The heading waits for the first CPU that has callbacks, and later CPUs continue the same
        // line. If all queues are empty, neither heading nor newline is printed.
        if (!any)
            pr_info("%s: callbacks", __func__);
        any = true;
        pr_cont(" %d: %lu", cpu, (unsigned long)n);
    }
    if (any)
        pr_cont("\n");
}

// Mentions just the settings that differ from their defaults. Several defaults are repeated here
// as plain numbers, so changing one elsewhere means changing it here too, or an untouched setting
// is announced as adjusted.
void rcu_announce_boot_options(void)
{
    if (rcu_fanout_exact)
        pr_info("\tHierarchical RCU autobalancing is disabled.\n");
    if (rcu_fanout_leaf != RCU_FANOUT_LEAF)
        pr_info("\tBoot-time adjustment of leaf fanout to %d.\n", rcu_fanout_leaf);
    if (nr_cpu_ids != RCU_NR_CPUS)
        pr_info("\tRCU restricting CPUs from NR_CPUS=%d to nr_cpu_ids=%u.\n", RCU_NR_CPUS, nr_cpu_ids);
    if (blimit != 10)
        pr_info("\tBoot-time adjustment of callback invocation limit to %ld.\n", blimit);
    if (qhimark != 10000)
        pr_info("\tBoot-time adjustment of callback high-water mark to %ld.\n", qhimark);
    if (qlowmark != 100)
        pr_info("\tBoot-time adjustment of callback low-water mark to %ld.\n", qlowmark);
    if (qovld != 20000)
        pr_info("\tBoot-time adjustment of callback overload level to %ld.\n", qovld);
    if (jiffies_till_first_fqs != ULONG_MAX)
        pr_info("\tBoot-time adjustment of first FQS scan delay to %ld jiffies.\n", jiffies_till_first_fqs);
    if (jiffies_till_next_fqs != ULONG_MAX)
        pr_info("\tBoot-time adjustment of subsequent FQS scan delay to %ld jiffies.\n", jiffies_till_next_fqs);
    if (jiffies_till_sched_qs != ULONG_MAX)
        pr_info("\tBoot-time adjustment of scheduler-enlistment delay to %ld jiffies.\n", jiffies_till_sched_qs);
    if (rcu_kick_kthreads)
        pr_info("\tKick kthreads if too-long grace period.\n");
    if (gp_preinit_delay)
        pr_info("\tRCU debug GP pre-init slowdown %d jiffies.\n", gp_preinit_delay);
    if (gp_init_delay)
        pr_info("\tRCU debug GP init slowdown %d jiffies.\n", gp_init_delay);
    if (gp_cleanup_delay)
        pr_info("\tRCU debug GP cleanup slowdown %d jiffies.\n", gp_cleanup_delay);
    if (!use_softirq)
        pr_info("\tRCU_SOFTIRQ processing moved to rcuc kthreads.\n");
}

// ---- sysctl: kernel.panic_on_rcu_stall, kernel.max_rcu_stall_to_panic ----
static ctl_table rcu_stall_sysctl_table[] = {
    {.procname = "panic_on_rcu_stall", .data = &sysctl_panic_on_rcu_stall, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
    {.procname = "max_rcu_stall_to_panic", .data = &sysctl_max_rcu_stall_to_panic, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ONE, .extra2 = SYSCTL_INT_MAX},
    {},
};

// Adds both entries under kernel. The minmax handler refuses values outside the bounds in the
// table, so panic_on_rcu_stall takes 0 or 1 and max_rcu_stall_to_panic takes 1 up to the largest
// int.
static int __init rcu_stall_sysctls_init(void)
{
    register_sysctl_init("kernel", rcu_stall_sysctl_table);
    return 0;
}
late_initcall(rcu_stall_sysctls_init);
// ---- end sysctl ----
