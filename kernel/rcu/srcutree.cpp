// Sleepable RCU domains: grace periods driven by a delayed work item on
// "rcu_gp", callbacks on per-CPU segmented lists invoked by per-CPU work
// items, and a node tree that a domain grows into at creation or when its
// lock is contended (funnelling requests and finding the CPUs with callbacks).
//
// Locking: srcu_gp_mutex, srcu_cb_mutex or srcu_barrier_mutex first; then
// node locks (leaf to root) or the domain lock; then per-CPU record locks.
// Every spinlock is taken with interrupts masked. Which record a request
// uses depends on the size state read at run time, so the functions that
// pick a record's lock that way are exempt from the lock analysis.
#include <ovrel/srcu.h>
#include <ovrel/rcupdate_wait.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/gfp.h>
#include <ovrel/guard.h>
#include <ovrel/init.h>
#include <ovrel/delay.h>
#include <ovrel/list.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/timekeeping.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "srcutree."
#include <ovrel/moduleparam.h>

// Holdoff (ns) after a grace period during which synchronize_srcu does not
// expedite on its own; 0 never expedites.
#define DEFAULT_SRCU_EXP_HOLDOFF (25 * 1000)
static unsigned long exp_holdoff = DEFAULT_SRCU_EXP_HOLDOFF;
module_param(exp_holdoff, ulong, 0444);

// Grace-period ends with none of these bits refresh the per-CPU needed counters.
static unsigned long counter_wrap_check = (ULONG_MAX >> 2);
module_param(counter_wrap_check, ulong, 0444);

#define SRCU_SIZING_NONE 0
#define SRCU_SIZING_INIT 1
#define SRCU_SIZING_TORTURE 2
#define SRCU_SIZING_AUTO 3
#define SRCU_SIZING_CONTEND 0x10
#define SRCU_SIZING_IS(x) ((convert_to_big & ~SRCU_SIZING_CONTEND) == (x))
#define SRCU_SIZING_IS_NONE() (SRCU_SIZING_IS(SRCU_SIZING_NONE))
#define SRCU_SIZING_IS_INIT() (SRCU_SIZING_IS(SRCU_SIZING_INIT))
#define SRCU_SIZING_IS_CONTEND() (convert_to_big & SRCU_SIZING_CONTEND)
static int convert_to_big = SRCU_SIZING_AUTO;
module_param(convert_to_big, int, 0444);

static int big_cpu_lim = 128;
module_param(big_cpu_lim, int, 0444);

static int small_contention_lim = 100;
module_param(small_contention_lim, int, 0444);

#define SRCU_DEFAULT_RETRY_CHECK_DELAY 5
static unsigned long srcu_retry_check_delay = SRCU_DEFAULT_RETRY_CHECK_DELAY;
module_param(srcu_retry_check_delay, ulong, 0444);

#define SRCU_DEFAULT_MAX_NODELAY_PHASE 1000
static unsigned long srcu_max_nodelay_phase = SRCU_DEFAULT_MAX_NODELAY_PHASE;
module_param(srcu_max_nodelay_phase, ulong, 0444);

#define SRCU_DEFAULT_MAX_NODELAY 1000
static unsigned long srcu_max_nodelay = SRCU_DEFAULT_MAX_NODELAY;
module_param(srcu_max_nodelay, ulong, 0444);

#define SRCU_INTERVAL 1 // jiffies between passes of a normal grace period
#define SRCU_MAX_INTERVAL 10

// A node slot that was never set.
static bool srcu_invl_snp_seq(unsigned long s) { return rcu_seq_state(s) == SRCU_SNP_INIT_SEQ; }

// t lies in the half-open interval [a, b) of wrapping times
static bool time_in_range_open(unsigned long t, unsigned long a, unsigned long b)
{
    return (long)(t - a) >= 0 && (long)(t - b) < 0;
}

// Domains that asked for a grace period before srcu_init; queued by it.
static LIST_HEAD(srcu_boot_list);
static bool srcu_init_done;

static void srcu_invoke_callbacks(work_struct *work);
static void srcu_reschedule(srcu_struct *ssp, unsigned long delay);
static void process_srcu(work_struct *work);
static void srcu_delay_timer(timer_list *t);

// --- the node tree ---------------------------------------------------------------

// FIXME: the tree takes the tree RCU's computed geometry once both are in
// one tree; until then the same default shape: leaves of 16 CPUs under one
// root (one level when a single leaf covers every CPU id).
#define SRCU_FANOUT_LEAF 16
static int srcu_num_levels(void) { return nr_cpu_ids <= SRCU_FANOUT_LEAF ? 1 : 2; }
static int srcu_num_leaves(void) { return (int)((nr_cpu_ids + SRCU_FANOUT_LEAF - 1) / SRCU_FANOUT_LEAF); }

#define srcu_for_each_node_breadth_first(ssp, n, nr) for ((n) = (ssp)->node; (n) < (ssp)->node + (nr); (n)++)

static int srcu_num_nodes(void) { return srcu_num_levels() == 1 ? 1 : 1 + srcu_num_leaves(); }

// Builds the tree; false (the domain stays small) when it cannot be allocated.
static bool init_srcu_struct_nodes(srcu_struct *ssp, gfp_t gfp_flags)
{
    int nr = srcu_num_nodes();
    int levels = srcu_num_levels();
    srcu_node *snp;
    int cpu;

    ssp->node = (srcu_node *)kcalloc(nr, sizeof(srcu_node), gfp_flags);
    if (!ssp->node)
        return false;
    ssp->level[0] = &ssp->node[0];
    for (int i = 1; i < SRCU_MAX_LEVELS; i++)
        ssp->level[i] = i < levels ? &ssp->node[1] : nullptr;

    srcu_for_each_node_breadth_first(ssp, snp, nr) {
        spin_lock_init(&snp->lock);
        for (int i = 0; i < 4; i++) {
            snp->srcu_have_cbs[i] = SRCU_SNP_INIT_SEQ;
            snp->srcu_data_have_cbs[i] = 0;
        }
        snp->srcu_gp_seq_needed_exp = SRCU_SNP_INIT_SEQ;
        snp->grplo = -1;
        snp->grphi = -1;
        snp->srcu_parent = snp == ssp->level[0] ? nullptr : ssp->level[0];
    }

    srcu_node *leaves = ssp->level[levels - 1];
    for_each_possible_cpu(cpu) {
        srcu_data *sdp = per_cpu_ptr(ssp->sda, cpu);
        sdp->mynode = &leaves[cpu / SRCU_FANOUT_LEAF];
        for (snp = sdp->mynode; snp; snp = snp->srcu_parent) {
            if (snp->grplo < 0)
                snp->grplo = cpu;
            snp->grphi = cpu;
        }
        sdp->grpmask = 1UL << (cpu - sdp->mynode->grplo);
    }
    smp_store_release(&ssp->srcu_size_state, SRCU_SIZE_WAIT_BARRIER);
    return true;
}

// --- initialisation -------------------------------------------------------------

static int init_srcu_struct_fields(srcu_struct *ssp, bool is_static)
{
    int cpu;

    ssp->srcu_size_state = SRCU_SIZE_SMALL;
    ssp->node = nullptr;
    mutex_init(&ssp->srcu_cb_mutex);
    mutex_init(&ssp->srcu_gp_mutex);
    ssp->srcu_idx = 0;
    ssp->srcu_gp_seq = 0;
    ssp->srcu_barrier_seq = 0;
    mutex_init(&ssp->srcu_barrier_mutex);
    atomic_set(&ssp->srcu_barrier_cpu_cnt, 0);
    INIT_DELAYED_WORK(&ssp->work, process_srcu);
    ssp->sda_is_static = is_static;
    if (!is_static) {
        ssp->sda = alloc_percpu(srcu_data);
        if (!ssp->sda)
            return -ENOMEM;
    }
    for_each_possible_cpu(cpu) {
        srcu_data *sdp = per_cpu_ptr(ssp->sda, cpu);
        spin_lock_init(&sdp->lock);
        spin_lock(&sdp->lock); // nobody else sees the record yet; keeps the analysis exact
        rcu_segcblist_init(&sdp->srcu_cblist);
        spin_unlock(&sdp->lock);
        sdp->srcu_cblist_invoking = false;
        sdp->srcu_gp_seq_needed = ssp->srcu_gp_seq;
        sdp->srcu_gp_seq_needed_exp = ssp->srcu_gp_seq;
        sdp->mynode = nullptr;
        sdp->cpu = cpu;
        INIT_WORK(&sdp->work, srcu_invoke_callbacks);
        timer_setup(&sdp->delay_work, srcu_delay_timer, 0);
        sdp->ssp = ssp;
    }
    ssp->srcu_gp_seq_needed_exp = 0;
    ssp->srcu_last_gp_end = ktime_get_mono_fast_ns();
    if (READ_ONCE(ssp->srcu_size_state) == SRCU_SIZE_SMALL && SRCU_SIZING_IS_INIT()) {
        if (!init_srcu_struct_nodes(ssp, GFP_ATOMIC)) {
            if (!ssp->sda_is_static) {
                free_percpu(ssp->sda);
                ssp->sda = nullptr;
                return -ENOMEM;
            }
        } else {
            WRITE_ONCE(ssp->srcu_size_state, SRCU_SIZE_BIG);
        }
    }
    smp_store_release(&ssp->srcu_gp_seq_needed, 0UL); // initialised
    return 0;
}

int init_srcu_struct(srcu_struct *ssp)
{
    spin_lock_init(&ssp->lock);
    return init_srcu_struct_fields(ssp, false);
}

// Static domains initialise on first use, under their lock.
static void check_init_srcu_struct(srcu_struct *ssp)
{
    unsigned long flags;

    if (!rcu_seq_state(smp_load_acquire(&ssp->srcu_gp_seq_needed)))
        return;
    spin_lock_irqsave(&ssp->lock, flags);
    if (!rcu_seq_state(ssp->srcu_gp_seq_needed)) {
        spin_unlock_irqrestore(&ssp->lock, flags);
        return;
    }
    (void)init_srcu_struct_fields(ssp, true); // static records: cannot fail
    spin_unlock_irqrestore(&ssp->lock, flags);
}

// --- readers and the reader check -----------------------------------------------

int __srcu_read_lock(srcu_struct *ssp)
{
    int idx = READ_ONCE(ssp->srcu_idx) & 0x1;
    atomic_long_inc(&this_cpu_ptr(ssp->sda)->srcu_lock_count[idx]);
    smp_mb(); // the counter before the critical section
    return idx;
}

void __srcu_read_unlock(srcu_struct *ssp, int idx)
{
    smp_mb(); // the critical section before the counter
    atomic_long_inc(&this_cpu_ptr(ssp->sda)->srcu_unlock_count[idx]);
}

static unsigned long srcu_readers_count_idx(srcu_struct *ssp, int idx, bool unlock)
{
    unsigned long sum = 0;
    int cpu;
    for_each_possible_cpu(cpu) {
        const srcu_data *sdp = per_cpu_ptr(ssp->sda, cpu);
        sum += srcu_sum_counts(&sdp, 1, idx, unlock);
    }
    return sum;
}

// Readers of the slot have all left: the unlocks are summed first, then
// after a full barrier the locks, so a reader that migrates between its lock
// and unlock cannot make the sums agree early.
static bool srcu_readers_active_idx_check(srcu_struct *ssp, int idx)
{
    unsigned long unlocks = srcu_readers_count_idx(ssp, idx, true);
    smp_mb();
    return srcu_readers_count_idx(ssp, idx, false) == unlocks;
}

// Any reader in either slot.
static bool srcu_readers_active(srcu_struct *ssp)
{
    unsigned long sum = 0;
    for (int idx = 0; idx < 2; idx++)
        sum += srcu_readers_count_idx(ssp, idx, false) - srcu_readers_count_idx(ssp, idx, true);
    return sum;
}

static unsigned long srcu_get_delay(srcu_struct *ssp)
{
    return srcu_delay_of(READ_ONCE(ssp->srcu_gp_seq), READ_ONCE(ssp->srcu_gp_seq_needed_exp), jiffies,
                         READ_ONCE(ssp->srcu_gp_start), &ssp->srcu_n_exp_nodelay, srcu_max_nodelay_phase);
}

static bool try_check_zero(srcu_struct *ssp, int idx, int trycount)
{
    unsigned long curdelay = !srcu_get_delay(ssp);

    for (;;) {
        if (srcu_readers_active_idx_check(ssp, idx))
            return true;
        if ((--trycount + (long)curdelay) <= 0)
            return false;
        udelay(srcu_retry_check_delay);
    }
}

static void srcu_flip(srcu_struct *ssp)
{
    smp_mb(); // the reader check before the flip
    WRITE_ONCE(ssp->srcu_idx, ssp->srcu_idx + 1);
    smp_mb(); // the flip before the next reader check
}

// --- contention accounting --------------------------------------------------------

static void spin_lock_irqsave_check_contention(srcu_struct *ssp) __requires(ssp->lock)
{
    unsigned long j;

    if (!SRCU_SIZING_IS_CONTEND() || ssp->srcu_size_state)
        return;
    j = jiffies;
    if (ssp->srcu_size_jiffies != j) {
        ssp->srcu_size_jiffies = j;
        ssp->srcu_n_lock_retries = 0;
    }
    if (++ssp->srcu_n_lock_retries <= (unsigned long)small_contention_lim)
        return;
    ssp->srcu_size_state = SRCU_SIZE_ALLOC;
}

#define spin_lock_irqsave_ssp_contention(ssp, flags)                       \
    do {                                                                   \
        if (!spin_trylock_irqsave(&(ssp)->lock, flags)) {                  \
            spin_lock_irqsave(&(ssp)->lock, flags);                        \
            spin_lock_irqsave_check_contention(ssp);                       \
        }                                                                  \
    } while (0)

// A record's lock; on contention the domain lock is taken for the count.
static void spin_lock_irqsave_sdp_contention(srcu_data *sdp, unsigned long *flags)
    __acquires(sdp->lock) __no_thread_safety_analysis // the domain lock is taken and dropped inside
{
    srcu_struct *ssp = sdp->ssp;
    unsigned long f;

    if (spin_trylock_irqsave(&sdp->lock, f)) {
        *flags = f;
        return;
    }
    spin_lock_irqsave(&ssp->lock, f);
    spin_lock_irqsave_check_contention(ssp);
    spin_unlock_irqrestore(&ssp->lock, f);
    spin_lock_irqsave(&sdp->lock, f);
    *flags = f;
}

// --- scheduling callback invocation ------------------------------------------------

static void srcu_delay_timer(timer_list *t)
{
    srcu_data *sdp = container_of(t, srcu_data, delay_work);
    (void)queue_work_on(sdp->cpu, rcu_gp_wq, &sdp->work);
}

static void srcu_queue_delayed_work_on(srcu_data *sdp, unsigned long delay)
{
    if (!delay) {
        (void)queue_work_on(sdp->cpu, rcu_gp_wq, &sdp->work);
        return;
    }
    (void)timer_reduce(&sdp->delay_work, jiffies + delay);
}

static void srcu_schedule_cbs_sdp(srcu_data *sdp, unsigned long delay) { srcu_queue_delayed_work_on(sdp, delay); }

static void srcu_schedule_cbs_snp(srcu_struct *ssp, srcu_node *snp, unsigned long mask, unsigned long delay)
{
    for (int cpu = snp->grplo; cpu <= snp->grphi; cpu++) {
        if (!(mask & (1UL << (cpu - snp->grplo))))
            continue;
        srcu_schedule_cbs_sdp(per_cpu_ptr(ssp->sda, cpu), delay);
    }
}

// --- grace periods ----------------------------------------------------------------

static void srcu_gp_start(srcu_struct *ssp) __requires(ssp->lock) __no_thread_safety_analysis // record lock by size state
{
    srcu_data *sdp;
    int state;

    if (smp_load_acquire(&ssp->srcu_size_state) < SRCU_SIZE_WAIT_BARRIER)
        sdp = per_cpu_ptr(ssp->sda, 0);
    else
        sdp = this_cpu_ptr(ssp->sda);
    WARN_ON_ONCE(ULONG_CMP_GE(ssp->srcu_gp_seq, ssp->srcu_gp_seq_needed));
    spin_lock(&sdp->lock);
    rcu_segcblist_advance(&sdp->srcu_cblist, rcu_seq_current(&ssp->srcu_gp_seq));
    (void)rcu_segcblist_accelerate(&sdp->srcu_cblist, rcu_seq_snap(&ssp->srcu_gp_seq));
    spin_unlock(&sdp->lock);
    WRITE_ONCE(ssp->srcu_gp_start, jiffies);
    WRITE_ONCE(ssp->srcu_n_exp_nodelay, 0);
    smp_mb(); // the start before the reader checks
    rcu_seq_start(&ssp->srcu_gp_seq);
    state = rcu_seq_state(ssp->srcu_gp_seq);
    WARN_ON_ONCE(state != SRCU_STATE_SCAN1);
}

// Called with srcu_gp_mutex held; releases it once the sequence has ended.
static void srcu_gp_end(srcu_struct *ssp) __releases(ssp->srcu_gp_mutex) __no_thread_safety_analysis // record locks by size state
{
    unsigned long cbdelay = 1;
    bool cbs;
    bool last_lvl;
    int cpu;
    unsigned long gpseq;
    int idx;
    unsigned long mask;
    srcu_data *sdp;
    unsigned long sgsne;
    srcu_node *snp;
    int ss_state;

    mutex_lock(&ssp->srcu_cb_mutex);

    spin_lock_irq(&ssp->lock);
    idx = rcu_seq_state(ssp->srcu_gp_seq);
    WARN_ON_ONCE(idx != SRCU_STATE_SCAN2);
    if (ULONG_CMP_LT(READ_ONCE(ssp->srcu_gp_seq), READ_ONCE(ssp->srcu_gp_seq_needed_exp)))
        cbdelay = 0;
    WRITE_ONCE(ssp->srcu_last_gp_end, ktime_get_mono_fast_ns());
    rcu_seq_end(&ssp->srcu_gp_seq);
    gpseq = rcu_seq_current(&ssp->srcu_gp_seq);
    if (ULONG_CMP_LT(ssp->srcu_gp_seq_needed_exp, gpseq))
        WRITE_ONCE(ssp->srcu_gp_seq_needed_exp, gpseq);
    spin_unlock_irq(&ssp->lock);
    mutex_unlock(&ssp->srcu_gp_mutex);
    // a new grace period may start now, but only one

    ss_state = smp_load_acquire(&ssp->srcu_size_state);
    if (ss_state < SRCU_SIZE_WAIT_BARRIER) {
        srcu_schedule_cbs_sdp(per_cpu_ptr(ssp->sda, 0), cbdelay);
    } else {
        idx = rcu_seq_ctr(gpseq) % 4;
        int nr = srcu_num_nodes();
        srcu_node *leaves = ssp->level[srcu_num_levels() - 1];
        srcu_for_each_node_breadth_first(ssp, snp, nr) {
            spin_lock_irq(&snp->lock);
            cbs = false;
            last_lvl = snp >= leaves;
            if (last_lvl)
                cbs = ss_state < SRCU_SIZE_BIG || snp->srcu_have_cbs[idx] == gpseq;
            snp->srcu_have_cbs[idx] = gpseq;
            rcu_seq_set_state(&snp->srcu_have_cbs[idx], 1);
            sgsne = snp->srcu_gp_seq_needed_exp;
            if (srcu_invl_snp_seq(sgsne) || ULONG_CMP_LT(sgsne, gpseq))
                WRITE_ONCE(snp->srcu_gp_seq_needed_exp, gpseq);
            if (ss_state < SRCU_SIZE_BIG)
                mask = ~0UL;
            else
                mask = snp->srcu_data_have_cbs[idx];
            snp->srcu_data_have_cbs[idx] = 0;
            spin_unlock_irq(&snp->lock);
            if (cbs)
                srcu_schedule_cbs_snp(ssp, snp, mask, cbdelay);
        }
    }

    // keep the per-CPU needed counters from falling a wrap behind
    if (!(gpseq & counter_wrap_check))
        for_each_possible_cpu(cpu) {
            sdp = per_cpu_ptr(ssp->sda, cpu);
            spin_lock_irq(&sdp->lock);
            if (ULONG_CMP_GE(gpseq, sdp->srcu_gp_seq_needed + 100))
                sdp->srcu_gp_seq_needed = gpseq;
            if (ULONG_CMP_GE(gpseq, sdp->srcu_gp_seq_needed_exp + 100))
                sdp->srcu_gp_seq_needed_exp = gpseq;
            spin_unlock_irq(&sdp->lock);
        }

    mutex_unlock(&ssp->srcu_cb_mutex);

    // start a new grace period if one is needed
    spin_lock_irq(&ssp->lock);
    gpseq = rcu_seq_current(&ssp->srcu_gp_seq);
    if (!rcu_seq_state(gpseq) && ULONG_CMP_LT(gpseq, ssp->srcu_gp_seq_needed)) {
        srcu_gp_start(ssp);
        spin_unlock_irq(&ssp->lock);
        srcu_reschedule(ssp, 0);
    } else {
        spin_unlock_irq(&ssp->lock);
    }

    // grow one step towards the tree
    if (ss_state != SRCU_SIZE_SMALL && ss_state != SRCU_SIZE_BIG) {
        if (ss_state == SRCU_SIZE_ALLOC)
            (void)init_srcu_struct_nodes(ssp, GFP_KERNEL);
        else
            smp_store_release(&ssp->srcu_size_state, ss_state + 1);
    }
}

// Expedited request through the tree from snp (or none).
static void srcu_funnel_exp_start(srcu_struct *ssp, srcu_node *snp, unsigned long s)
{
    unsigned long flags;
    unsigned long sgsne;

    if (snp)
        for (; snp; snp = snp->srcu_parent) {
            sgsne = READ_ONCE(snp->srcu_gp_seq_needed_exp);
            if (rcu_seq_done(&ssp->srcu_gp_seq, s) ||
                (!rcu_seq_state(sgsne) && ULONG_CMP_GE(sgsne, s)))
                return;
            spin_lock_irqsave(&snp->lock, flags);
            sgsne = snp->srcu_gp_seq_needed_exp;
            if (!rcu_seq_state(sgsne) && ULONG_CMP_GE(sgsne, s)) {
                spin_unlock_irqrestore(&snp->lock, flags);
                return;
            }
            WRITE_ONCE(snp->srcu_gp_seq_needed_exp, s);
            spin_unlock_irqrestore(&snp->lock, flags);
        }
    spin_lock_irqsave_ssp_contention(ssp, flags);
    if (ULONG_CMP_LT(ssp->srcu_gp_seq_needed_exp, s))
        WRITE_ONCE(ssp->srcu_gp_seq_needed_exp, s);
    spin_unlock_irqrestore(&ssp->lock, flags);
}

// Records the request s up the tree and starts a grace period if needed.
static void srcu_funnel_gp_start(srcu_struct *ssp, srcu_data *sdp, unsigned long s, bool do_norm)
{
    unsigned long flags;
    int idx = rcu_seq_ctr(s) % 4;
    unsigned long sgsne;
    srcu_node *snp;
    srcu_node *snp_leaf;
    unsigned long snp_seq;

    if (smp_load_acquire(&ssp->srcu_size_state) < SRCU_SIZE_WAIT_BARRIER)
        snp_leaf = nullptr;
    else
        snp_leaf = sdp->mynode;

    if (snp_leaf)
        for (snp = snp_leaf; snp; snp = snp->srcu_parent) {
            if (snp != snp_leaf && rcu_seq_done(&ssp->srcu_gp_seq, s))
                return; // grace period already done
            spin_lock_irqsave(&snp->lock, flags);
            snp_seq = snp->srcu_have_cbs[idx];
            if (!srcu_invl_snp_seq(snp_seq) && ULONG_CMP_GE(snp_seq, s)) {
                if (snp == snp_leaf && snp_seq == s)
                    snp->srcu_data_have_cbs[idx] |= sdp->grpmask;
                spin_unlock_irqrestore(&snp->lock, flags);
                if (snp == snp_leaf && snp_seq != s) {
                    srcu_schedule_cbs_sdp(sdp, do_norm ? SRCU_INTERVAL : 0);
                    return;
                }
                if (!do_norm)
                    srcu_funnel_exp_start(ssp, snp, s);
                return;
            }
            snp->srcu_have_cbs[idx] = s;
            if (snp == snp_leaf)
                snp->srcu_data_have_cbs[idx] |= sdp->grpmask;
            sgsne = snp->srcu_gp_seq_needed_exp;
            if (!do_norm && (srcu_invl_snp_seq(sgsne) || ULONG_CMP_LT(sgsne, s)))
                WRITE_ONCE(snp->srcu_gp_seq_needed_exp, s);
            spin_unlock_irqrestore(&snp->lock, flags);
        }

    // top of the tree: the domain itself
    spin_lock_irqsave_ssp_contention(ssp, flags);
    if (ULONG_CMP_LT(ssp->srcu_gp_seq_needed, s))
        smp_store_release(&ssp->srcu_gp_seq_needed, s);
    if (!do_norm && ULONG_CMP_LT(ssp->srcu_gp_seq_needed_exp, s))
        WRITE_ONCE(ssp->srcu_gp_seq_needed_exp, s);

    // start the grace period unless it has started or even ended already
    if (!rcu_seq_done(&ssp->srcu_gp_seq, s) && rcu_seq_state(ssp->srcu_gp_seq) == SRCU_STATE_IDLE) {
        srcu_gp_start(ssp);
        if (likely(srcu_init_done))
            (void)queue_delayed_work(rcu_gp_wq, &ssp->work, !!srcu_get_delay(ssp));
        else if (list_empty(&ssp->work.work.entry))
            list_add(&ssp->work.work.entry, &srcu_boot_list);
    }
    spin_unlock_irqrestore(&ssp->lock, flags);
}

// Queues rhp (if any) and asks for the grace period it needs; the cookie.
static unsigned long srcu_gp_start_if_needed(srcu_struct *ssp, rcu_head *rhp, bool do_norm)
    __no_thread_safety_analysis // the record is chosen by the size state
{
    unsigned long flags;
    int idx;
    bool needexp = false;
    bool needgp = false;
    unsigned long s;
    srcu_data *sdp;
    srcu_node *sdp_mynode;
    int ss_state;

    check_init_srcu_struct(ssp);
    // a read-side section keeps the domain's state from being torn down
    idx = __srcu_read_lock(ssp);
    ss_state = smp_load_acquire(&ssp->srcu_size_state);
    if (ss_state < SRCU_SIZE_WAIT_CALL)
        sdp = per_cpu_ptr(ssp->sda, 0);
    else
        sdp = raw_cpu_ptr(ssp->sda);
    spin_lock_irqsave_sdp_contention(sdp, &flags);
    if (rhp)
        rcu_segcblist_enqueue(&sdp->srcu_cblist, rhp);
    rcu_segcblist_advance(&sdp->srcu_cblist, rcu_seq_current(&ssp->srcu_gp_seq));
    s = rcu_seq_snap(&ssp->srcu_gp_seq);
    bool accelerated = rcu_segcblist_accelerate(&sdp->srcu_cblist, s);
    WARN_ON_ONCE(!accelerated && rhp);
    if (ULONG_CMP_LT(sdp->srcu_gp_seq_needed, s)) {
        sdp->srcu_gp_seq_needed = s;
        needgp = true;
    }
    if (!do_norm && ULONG_CMP_LT(sdp->srcu_gp_seq_needed_exp, s)) {
        sdp->srcu_gp_seq_needed_exp = s;
        needexp = true;
    }
    spin_unlock_irqrestore(&sdp->lock, flags);

    // the leaf, once the tree exists
    if (ss_state < SRCU_SIZE_WAIT_BARRIER)
        sdp_mynode = nullptr;
    else
        sdp_mynode = sdp->mynode;

    if (needgp)
        srcu_funnel_gp_start(ssp, sdp, s, do_norm);
    else if (needexp)
        srcu_funnel_exp_start(ssp, sdp_mynode, s);
    __srcu_read_unlock(ssp, idx);
    return s;
}

static void __call_srcu(srcu_struct *ssp, rcu_head *rhp, rcu_callback_t func, bool do_norm)
{
    rhp->func = func;
    (void)srcu_gp_start_if_needed(ssp, rhp, do_norm);
}

void call_srcu(srcu_struct *ssp, rcu_head *rhp, rcu_callback_t func) { __call_srcu(ssp, rhp, func, true); }

static void __synchronize_srcu(srcu_struct *ssp, bool do_norm)
{
    rcu_synchronize rcu;

    // before the scheduler runs other tasks the caller is the only reader there can be
    if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE)
        return;
    check_init_srcu_struct(ssp);
    init_completion(&rcu.completion);
    __call_srcu(ssp, &rcu.head, wakeme_after_rcu, do_norm);
    wait_for_completion(&rcu.completion);
    // the callback's context before the caller's later accesses
    smp_mb();
}

void synchronize_srcu_expedited(srcu_struct *ssp) { __synchronize_srcu(ssp, rcu_gp_is_normal()); }

// The domain has not been busy lately: expediting costs little then.
static bool srcu_might_be_idle(srcu_struct *ssp)
{
    unsigned long curseq;
    unsigned long flags;
    srcu_data *sdp;
    unsigned long t;
    unsigned long tlast;

    check_init_srcu_struct(ssp);
    local_irq_save(flags);
    sdp = raw_cpu_ptr(ssp->sda);
    if (rcu_segcblist_pend_cbs(&sdp->srcu_cblist)) {
        local_irq_restore(flags);
        return false;
    }
    local_irq_restore(flags);

    t = ktime_get_mono_fast_ns();
    tlast = READ_ONCE(ssp->srcu_last_gp_end);
    if (exp_holdoff == 0 || time_in_range_open(t, tlast, tlast + exp_holdoff))
        return false;

    curseq = rcu_seq_current(&ssp->srcu_gp_seq);
    smp_mb(); // the sequence before the needed counter
    if (ULONG_CMP_LT(curseq, READ_ONCE(ssp->srcu_gp_seq_needed)))
        return false;
    smp_mb(); // again, to see a change
    if (curseq != rcu_seq_current(&ssp->srcu_gp_seq))
        return false;
    return true;
}

void synchronize_srcu(srcu_struct *ssp)
{
    if (srcu_might_be_idle(ssp) || rcu_gp_is_expedited())
        synchronize_srcu_expedited(ssp);
    else
        __synchronize_srcu(ssp, true);
}

unsigned long get_state_synchronize_srcu(srcu_struct *ssp)
{
    smp_mb(); // the caller's accesses before the snapshot
    return rcu_seq_snap(&ssp->srcu_gp_seq);
}

unsigned long start_poll_synchronize_srcu(srcu_struct *ssp) { return srcu_gp_start_if_needed(ssp, nullptr, true); }

bool poll_state_synchronize_srcu(srcu_struct *ssp, unsigned long cookie)
{
    if (!rcu_seq_done(&ssp->srcu_gp_seq, cookie))
        return false;
    smp_mb(); // the check before the caller's later accesses
    return true;
}

// --- barrier ----------------------------------------------------------------------

static void srcu_barrier_cb(rcu_head *rhp)
{
    srcu_data *sdp = container_of(rhp, srcu_data, srcu_barrier_head);
    srcu_struct *ssp = sdp->ssp;
    if (atomic_dec_and_test(&ssp->srcu_barrier_cpu_cnt))
        complete(&ssp->srcu_barrier_completion);
}

static void srcu_barrier_one_cpu(srcu_struct *ssp, srcu_data *sdp)
{
    spin_lock_irq(&sdp->lock);
    atomic_inc(&ssp->srcu_barrier_cpu_cnt);
    sdp->srcu_barrier_head.func = srcu_barrier_cb;
    if (!rcu_segcblist_entrain(&sdp->srcu_cblist, &sdp->srcu_barrier_head))
        atomic_dec(&ssp->srcu_barrier_cpu_cnt);
    spin_unlock_irq(&sdp->lock);
}

void srcu_barrier(srcu_struct *ssp)
{
    int cpu;
    int idx;
    unsigned long s = rcu_seq_snap(&ssp->srcu_barrier_seq);

    check_init_srcu_struct(ssp);
    mutex_lock(&ssp->srcu_barrier_mutex);
    if (rcu_seq_done(&ssp->srcu_barrier_seq, s)) {
        smp_mb(); // another barrier covered this one
        mutex_unlock(&ssp->srcu_barrier_mutex);
        return;
    }
    rcu_seq_start(&ssp->srcu_barrier_seq);
    init_completion(&ssp->srcu_barrier_completion);

    // one for the posting itself, so the count cannot reach 0 on the way
    atomic_set(&ssp->srcu_barrier_cpu_cnt, 1);

    idx = __srcu_read_lock(ssp);
    if (smp_load_acquire(&ssp->srcu_size_state) < SRCU_SIZE_WAIT_BARRIER)
        srcu_barrier_one_cpu(ssp, per_cpu_ptr(ssp->sda, 0));
    else
        for_each_possible_cpu(cpu)
            srcu_barrier_one_cpu(ssp, per_cpu_ptr(ssp->sda, cpu));
    __srcu_read_unlock(ssp, idx);

    if (atomic_dec_and_test(&ssp->srcu_barrier_cpu_cnt))
        complete(&ssp->srcu_barrier_completion);
    wait_for_completion(&ssp->srcu_barrier_completion);

    rcu_seq_end(&ssp->srcu_barrier_seq);
    mutex_unlock(&ssp->srcu_barrier_mutex);
}

unsigned long srcu_batches_completed(srcu_struct *ssp) { return READ_ONCE(ssp->srcu_idx); }

#define SRCU_FLAVOR 5
void srcutorture_get_gp_data(int test_type, srcu_struct *ssp, int *flags, unsigned long *gp_seq)
{
    if (test_type != SRCU_FLAVOR)
        return;
    *flags = 0;
    *gp_seq = rcu_seq_current(&ssp->srcu_gp_seq);
}

// --- the grace-period work --------------------------------------------------------

// One step of the grace period; returns when it must wait for readers.
static void srcu_advance_state(srcu_struct *ssp)
{
    int idx;

    mutex_lock(&ssp->srcu_gp_mutex);

    idx = rcu_seq_state(smp_load_acquire(&ssp->srcu_gp_seq));
    if (idx == SRCU_STATE_IDLE) {
        spin_lock_irq(&ssp->lock);
        if (ULONG_CMP_GE(ssp->srcu_gp_seq, ssp->srcu_gp_seq_needed)) {
            WARN_ON_ONCE(rcu_seq_state(ssp->srcu_gp_seq));
            spin_unlock_irq(&ssp->lock);
            mutex_unlock(&ssp->srcu_gp_mutex);
            return;
        }
        idx = rcu_seq_state(READ_ONCE(ssp->srcu_gp_seq));
        if (idx == SRCU_STATE_IDLE)
            srcu_gp_start(ssp);
        spin_unlock_irq(&ssp->lock);
        if (idx != SRCU_STATE_IDLE) {
            mutex_unlock(&ssp->srcu_gp_mutex);
            return; // someone else started the grace period
        }
    }

    if (rcu_seq_state(READ_ONCE(ssp->srcu_gp_seq)) == SRCU_STATE_SCAN1) {
        idx = 1 ^ (ssp->srcu_idx & 1);
        if (!try_check_zero(ssp, idx, 1)) {
            mutex_unlock(&ssp->srcu_gp_mutex);
            return; // readers present, retry later
        }
        srcu_flip(ssp);
        spin_lock_irq(&ssp->lock);
        rcu_seq_set_state(&ssp->srcu_gp_seq, SRCU_STATE_SCAN2);
        ssp->srcu_n_exp_nodelay = 0;
        spin_unlock_irq(&ssp->lock);
    }

    if (rcu_seq_state(READ_ONCE(ssp->srcu_gp_seq)) == SRCU_STATE_SCAN2) {
        // both slots are needed: a reader may have taken the old index
        // before the flip and incremented the new slot after it
        idx = 1 ^ (ssp->srcu_idx & 1);
        if (!try_check_zero(ssp, idx, 2)) {
            mutex_unlock(&ssp->srcu_gp_mutex);
            return; // readers present, retry later
        }
        ssp->srcu_n_exp_nodelay = 0;
        srcu_gp_end(ssp); // releases srcu_gp_mutex
        return;
    }
    mutex_unlock(&ssp->srcu_gp_mutex);
}

static void srcu_invoke_callbacks(work_struct *work)
{
    long len;
    bool more;
    rcu_cblist ready_cbs;
    rcu_head *rhp;
    srcu_data *sdp = container_of(work, srcu_data, work);
    srcu_struct *ssp = sdp->ssp;

    rcu_cblist_init(&ready_cbs);
    spin_lock_irq(&sdp->lock);
    rcu_segcblist_advance(&sdp->srcu_cblist, rcu_seq_current(&ssp->srcu_gp_seq));
    if (sdp->srcu_cblist_invoking || !rcu_segcblist_ready_cbs(&sdp->srcu_cblist)) {
        spin_unlock_irq(&sdp->lock);
        return; // someone else is on it, or nothing is ready
    }
    sdp->srcu_cblist_invoking = true;
    rcu_segcblist_extract_done_cbs(&sdp->srcu_cblist, &ready_cbs);
    len = ready_cbs.len;
    spin_unlock_irq(&sdp->lock);
    rhp = rcu_cblist_dequeue(&ready_cbs);
    for (; rhp; rhp = rcu_cblist_dequeue(&ready_cbs)) {
        local_bh_disable();
        rhp->func(rhp);
        local_bh_enable();
    }

    spin_lock_irq(&sdp->lock);
    rcu_segcblist_add_len(&sdp->srcu_cblist, -len);
    (void)rcu_segcblist_accelerate(&sdp->srcu_cblist, rcu_seq_snap(&ssp->srcu_gp_seq));
    sdp->srcu_cblist_invoking = false;
    more = rcu_segcblist_ready_cbs(&sdp->srcu_cblist);
    spin_unlock_irq(&sdp->lock);
    if (more)
        srcu_schedule_cbs_sdp(sdp, 0);
}

static void srcu_reschedule(srcu_struct *ssp, unsigned long delay)
{
    bool pushgp = true;

    spin_lock_irq(&ssp->lock);
    if (ULONG_CMP_GE(ssp->srcu_gp_seq, ssp->srcu_gp_seq_needed)) {
        if (!WARN_ON_ONCE(rcu_seq_state(ssp->srcu_gp_seq)))
            pushgp = false; // all requests met
    } else if (!rcu_seq_state(ssp->srcu_gp_seq)) {
        srcu_gp_start(ssp); // outstanding request, no grace period running
    }
    spin_unlock_irq(&ssp->lock);

    if (pushgp)
        (void)queue_delayed_work(rcu_gp_wq, &ssp->work, delay);
}

static void process_srcu(work_struct *work)
{
    unsigned long curdelay;
    unsigned long j;
    srcu_struct *ssp = container_of(to_delayed_work(work), srcu_struct, work);

    srcu_advance_state(ssp);
    curdelay = srcu_get_delay(ssp);
    if (curdelay) {
        WRITE_ONCE(ssp->reschedule_count, 0);
    } else {
        j = jiffies;
        if (READ_ONCE(ssp->reschedule_jiffies) == j) {
            WRITE_ONCE(ssp->reschedule_count, READ_ONCE(ssp->reschedule_count) + 1);
            if (READ_ONCE(ssp->reschedule_count) > srcu_max_nodelay)
                curdelay = 1;
        } else {
            WRITE_ONCE(ssp->reschedule_count, 1);
            WRITE_ONCE(ssp->reschedule_jiffies, j);
        }
    }
    srcu_reschedule(ssp, curdelay);
}

// --- teardown ---------------------------------------------------------------------

void cleanup_srcu_struct(srcu_struct *ssp)
{
    int cpu;

    if (WARN_ON(!srcu_get_delay(ssp)))
        return; // an expedited grace period is running: leak rather than free memory in use
    if (WARN_ON(srcu_readers_active(ssp)))
        return; // readers are inside: leak
    (void)flush_delayed_work(&ssp->work);
    for_each_possible_cpu(cpu) {
        srcu_data *sdp = per_cpu_ptr(ssp->sda, cpu);
        (void)timer_delete_sync(&sdp->delay_work);
        (void)flush_work(&sdp->work);
        spin_lock_irq(&sdp->lock);
        bool busy = !rcu_segcblist_empty(&sdp->srcu_cblist);
        spin_unlock_irq(&sdp->lock);
        if (WARN_ON(busy))
            return; // callbacks still queued: leak
    }
    if (WARN_ON(rcu_seq_state(READ_ONCE(ssp->srcu_gp_seq)) != SRCU_STATE_IDLE) ||
        WARN_ON(rcu_seq_current(&ssp->srcu_gp_seq) != ssp->srcu_gp_seq_needed) || WARN_ON(srcu_readers_active(ssp))) {
        pr_info("rcu: %s: Active srcu_struct %p read state: %d gp state: %lu/%lu\n", __func__, ssp,
                rcu_seq_state(READ_ONCE(ssp->srcu_gp_seq)), rcu_seq_current(&ssp->srcu_gp_seq),
                ssp->srcu_gp_seq_needed);
        return; // caller forgot to stop doing call_srcu: leak
    }
    kfree(ssp->node);
    ssp->node = nullptr;
    ssp->srcu_size_state = SRCU_SIZE_SMALL;
    if (!ssp->sda_is_static) {
        free_percpu(ssp->sda);
        ssp->sda = nullptr;
    }
}

// --- start-up ---------------------------------------------------------------------

void srcu_bootup_announce(void)
{
    pr_info("rcu: Hierarchical SRCU implementation.\n");
    if (exp_holdoff != DEFAULT_SRCU_EXP_HOLDOFF)
        pr_info("rcu: \tNon-default auto-expedite holdoff of %lu ns.\n", exp_holdoff);
    if (srcu_retry_check_delay != SRCU_DEFAULT_RETRY_CHECK_DELAY)
        pr_info("rcu: \tNon-default retry check delay of %lu us.\n", srcu_retry_check_delay);
    if (srcu_max_nodelay != SRCU_DEFAULT_MAX_NODELAY)
        pr_info("rcu: \tNon-default max no-delay of %lu.\n", srcu_max_nodelay);
    pr_info("rcu: \tMax phase no-delay instances is %lu.\n", srcu_max_nodelay_phase);
}

void __init srcu_init(void)
{
    srcu_struct *ssp;

    if (convert_to_big == SRCU_SIZING_AUTO) {
        if (nr_cpu_ids >= (unsigned int)big_cpu_lim) {
            convert_to_big = SRCU_SIZING_INIT;
            pr_info("rcu: %s: Setting srcu_struct sizes to big.\n", __func__);
        } else {
            convert_to_big = SRCU_SIZING_NONE | SRCU_SIZING_CONTEND;
            pr_info("rcu: %s: Setting srcu_struct sizes based on contention.\n", __func__);
        }
    }

    srcu_init_done = true;
    while (!list_empty(&srcu_boot_list)) {
        ssp = list_first_entry(&srcu_boot_list, srcu_struct, work.work.entry);
        list_del_init(&ssp->work.work.entry);
        if (SRCU_SIZING_IS(SRCU_SIZING_INIT) && ssp->srcu_size_state == SRCU_SIZE_SMALL)
            ssp->srcu_size_state = SRCU_SIZE_ALLOC;
        (void)queue_work(rcu_gp_wq, &ssp->work.work);
    }
}
