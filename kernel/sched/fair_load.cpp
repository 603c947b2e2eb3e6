// The fair class's load tracking: bringing an entity and its queue up to
// date, attaching and detaching contributions, contributions removed from
// another CPU, decay of blocked load on idle CPUs, the leaf list of queues,
// the hierarchical load, utilization estimates and the CPU utilization
// that placement reads. Also the signals of the real-time, deadline and
// thermal work of a CPU and the PELT clock they run on.
//
// Everything runs under the owning run queue's lock, except
// remove_entity_load_avg, which writes only the queue's `removed` record.
#include "sched.h"
#include "pelt.h"
#include "fair_lb.h"
#include <ovrel/bug.h>
#include <ovrel/init.h>
#include <ovrel/jiffies.h>
#include <ovrel/kstrtox.h>
#include <ovrel/printk.h>

// ---- small helpers --------------------------------------------------------------------

static inline rq *rq_of(cfs_rq *cfs) { return cfs->owner_rq; }
static inline bool entity_is_task(const fair_entity *se) { return !se->own_queue; }
static inline task_struct *task_of(fair_entity *se) { return container_of(se, task_struct, se); }
// The queue an entity is (or was last) on; a task not yet placed by the
// fair class belongs to its CPU's root queue.
static inline cfs_rq *cfs_rq_of(fair_entity *se)
{
    if (se->owner_queue)
        return se->owner_queue;
    return &task_rq(task_of(se))->cfs;
}
static inline bool cfs_rq_is_root(cfs_rq *cfs) { return cfs == &rq_of(cfs)->cfs; }
static inline unsigned long se_weight(const fair_entity *se) { return scale_load_down(se->load.weight); }
static inline unsigned long se_runnable(const fair_entity *se)
{
    return entity_is_task(se) ? !!se->on_rq : se->runnable_count;
}

unsigned long capacity_orig_of(int cpu)
{
    unsigned long c = cpu_rq(cpu)->maximum_capacity;
    return c ? c : SCHED_CAPACITY_SCALE;
}
unsigned long capacity_of(int cpu)
{
    unsigned long c = cpu_rq(cpu)->cpu_capacity;
    return c ? c : capacity_orig_of(cpu);
}

// ---- the CPU-frequency hook ------------------------------------------------------------

void cpufreq_update_util(rq *rq, unsigned int flags)
{
    // FIXME: no CPU-frequency governor exists to install a per-CPU hook;
    // when one does, it is called here (read under RCU) with rq_clock(rq).
    (void)rq;
    (void)flags;
}

static inline void cfs_rq_util_change(cfs_rq *cfs, int flags)
{
    if (cfs_rq_is_root(cfs))
        cpufreq_update_util(rq_of(cfs), flags);
}

// ---- signals on the PELT clock ---------------------------------------------------------

// The utilization changed: the estimate's "unchanged since enqueue" mark goes.
static inline void cfs_se_util_change(sched_avg *avg)
{
    if (!sched_feat(UTIL_EST))
        return;
    u32 enqueued = avg->util_est.enqueued;
    if (!(enqueued & UTIL_AVG_UNCHANGED))
        return;
    WRITE_ONCE(avg->util_est.enqueued, enqueued & ~UTIL_AVG_UNCHANGED);
}

int __update_load_avg_blocked_se(u64 now, fair_entity *se)
{
    if (___update_load_sum(now, &se->avg, 0, 0, 0)) {
        ___update_load_avg(&se->avg, se_weight(se));
        return 1;
    }
    return 0;
}

int __update_load_avg_se(u64 now, cfs_rq *cfs, fair_entity *se)
{
    if (___update_load_sum(now, &se->avg, !!se->on_rq, se_runnable(se), cfs->current_entity == se)) {
        ___update_load_avg(&se->avg, se_weight(se));
        cfs_se_util_change(&se->avg);
        return 1;
    }
    return 0;
}

int __update_load_avg_cfs_rq(u64 now, cfs_rq *cfs)
{
    if (___update_load_sum(now, &cfs->avg, scale_load_down(cfs->load.weight), cfs->h_nr_running,
                           cfs->current_entity != nullptr)) {
        ___update_load_avg(&cfs->avg, 1);
        cfs_se_util_change(&cfs->avg);
        return 1;
    }
    return 0;
}

int update_rt_rq_load_avg(u64 now, rq *rq, int running)
{
    return pelt_update_signal(now, &rq->avg_rt, (unsigned long)running);
}

int update_dl_rq_load_avg(u64 now, rq *rq, int running)
{
    return pelt_update_signal(now, &rq->avg_dl, (unsigned long)running);
}

int update_thermal_load_avg(u64 now, rq *rq, u64 capacity)
{
    return pelt_update_signal(now, &rq->avg_thermal, (unsigned long)capacity);
}

// How much slower than the task clock the thermal signal runs (a shift).
static int sched_thermal_decay_shift;

static int __init setup_sched_thermal_decay_shift(char *str)
{
    int shift = 0;
    if (kstrtoint(str, 0, &shift))
        pr_warn("Unable to set scheduler thermal pressure decay shift parameter\n");
    sched_thermal_decay_shift = shift < 0 ? 0 : shift > 10 ? 10 : shift;
    return 1;
}
__setup("sched_thermal_decay_shift=", setup_sched_thermal_decay_shift);

static inline u64 rq_clock_thermal(rq *rq) { return rq_clock_task(rq) >> sched_thermal_decay_shift; }

// FIXME: no thermal framework caps CPUs yet; the capacity it takes away
// is 0 until one reports it.
static inline unsigned long thermal_pressure_of(int cpu)
{
    (void)cpu;
    return 0;
}

static inline void sync_pelt_with_task_clock(rq *rq)
{
    rq->pelt_clock = rq->clock_task;
    WRITE_ONCE(rq->clock_at_idle, rq->clock);
    smp_wmb(); // the pair is read without the run-queue lock
    WRITE_ONCE(rq->pelt_clock_at_idle, rq->pelt_clock - rq->pelt_lost_idle);
}

void pelt_mark_rq_idle(rq *rq)
{
    u64 sum = (u64)rq->cfs.avg.util_sum + rq->avg_rt.util_sum + rq->avg_dl.util_sum;
    // Always running until now: no idle time was stolen, so the gap to the
    // task clock is time lost for good.
    if (sum >= PELT_ALWAYS_RUNNING_SUM)
        rq->pelt_lost_idle += rq->clock_task - rq->pelt_clock;
    sync_pelt_with_task_clock(rq);
}

// The fair pick found nothing: the CPU is about to idle.
void update_idle_rq_clock_pelt(rq *rq) { pelt_mark_rq_idle(rq); }

u64 cfs_rq_clock_pelt(cfs_rq *cfs)
{
    if (cfs->throttle_count)
        return cfs->throttled_pelt_at - cfs->throttled_pelt_total;
    return rq_clock_pelt(rq_of(cfs)) - cfs->throttled_pelt_total;
}

// ---- attaching, detaching, removal --------------------------------------------------

static inline void add_tg_cfs_propagate(cfs_rq *cfs, long runnable_sum)
{
    cfs->pending_runnable_sum += runnable_sum;
    cfs->propagate_pending = 1;
}

void attach_entity_load_avg(cfs_rq *cfs, fair_entity *se)
{
    u64 ls = pelt_attach_avg(&cfs->avg, &se->avg, se_weight(se));
    add_tg_cfs_propagate(cfs, (long)ls);
    cfs_rq_util_change(cfs, 0);
}

void detach_entity_load_avg(cfs_rq *cfs, fair_entity *se)
{
    u64 ls = pelt_detach_avg(&cfs->avg, &se->avg, se_weight(se));
    add_tg_cfs_propagate(cfs, -(long)ls);
    cfs_rq_util_change(cfs, 0);
}

void update_tg_load_avg(cfs_rq *cfs)
{
    // The root group's load is never read.
    if (cfs_rq_is_root(cfs))
        return;
    long delta = tg_load_publish_delta(cfs->avg.load_avg, cfs->tg_load_avg_contrib);
    if (delta) {
        // FIXME: task groups (the cpu controller) add delta to the group's
        // atomic load_avg here; only root queues exist without them.
        cfs->tg_load_avg_contrib = cfs->avg.load_avg;
    }
}

// Folds the removed contributions and ages the queue; answers whether
// anything changed.
static int update_cfs_rq_load_avg(u64 now, cfs_rq *cfs)
{
    int decayed = 0;
    if (READ_ONCE(cfs->removed.count)) {
        unsigned long load, util, runnable;
        spin_lock(&cfs->removed.lock);
        load = cfs->removed.load_avg;
        util = cfs->removed.util_avg;
        runnable = cfs->removed.runnable_avg;
        cfs->removed.load_avg = cfs->removed.util_avg = cfs->removed.runnable_avg = 0;
        cfs->removed.count = 0;
        spin_unlock(&cfs->removed.lock);
        add_tg_cfs_propagate(cfs, (long)pelt_fold_removed(&cfs->avg, load, util, runnable));
        decayed = 1;
    }
    decayed |= __update_load_avg_cfs_rq(now, cfs);
    return decayed;
}

// Carries a group queue's pending change into its group entity and the
// queue above; answers whether it did anything. A task has nothing below it.
static int propagate_entity_load_avg(fair_entity *se)
{
    if (entity_is_task(se))
        return 0;
    cfs_rq *gcfs = se->own_queue;
    if (!gcfs->propagate_pending)
        return 0;
    gcfs->propagate_pending = 0;
    cfs_rq *cfs = cfs_rq_of(se);
    add_tg_cfs_propagate(cfs, gcfs->pending_runnable_sum);
    u32 divider = get_pelt_divider(&cfs->avg);

    // Utilization and runnable: the group entity mirrors its queue.
    long d = (long)gcfs->avg.util_avg - (long)se->avg.util_avg;
    if (d) {
        u32 new_sum = (u32)(gcfs->avg.util_avg * divider);
        long ds = (long)new_sum - (long)se->avg.util_sum;
        se->avg.util_avg = gcfs->avg.util_avg;
        se->avg.util_sum = new_sum;
        cfs->avg.util_avg = add_positive_ul(cfs->avg.util_avg, d);
        cfs->avg.util_sum = add_positive_u32(cfs->avg.util_sum, ds);
        pelt_apply_lower_bounds(&cfs->avg);
    }
    d = (long)gcfs->avg.runnable_avg - (long)se->avg.runnable_avg;
    if (d) {
        u64 new_sum = (u64)gcfs->avg.runnable_avg * divider;
        s64 ds = (s64)new_sum - (s64)se->avg.runnable_sum;
        se->avg.runnable_avg = gcfs->avg.runnable_avg;
        se->avg.runnable_sum = new_sum;
        cfs->avg.runnable_avg = add_positive_ul(cfs->avg.runnable_avg, d);
        cfs->avg.runnable_sum = add_positive_u64(cfs->avg.runnable_sum, ds);
        pelt_apply_lower_bounds(&cfs->avg);
    }

    // Load: estimated from the pending runnable change.
    long r = gcfs->pending_runnable_sum;
    if (r) {
        gcfs->pending_runnable_sum = 0;
        u64 rs;
        if (r >= 0) {
            rs = se->avg.load_sum + (u64)r;
            if (rs > divider)
                rs = divider;
        } else {
            unsigned long w = scale_load_down(gcfs->load.weight);
            u64 est = w ? gcfs->avg.load_sum / w : 0;
            rs = est < se->avg.load_sum ? est : se->avg.load_sum;
        }
        u64 running_sum = se->avg.util_sum >> SCHED_CAPACITY_SHIFT;
        if (rs < running_sum)
            rs = running_sum;
        u64 load_sum = (u64)se_weight(se) * rs;
        unsigned long load_avg = (unsigned long)(load_sum / divider);
        long dl = (long)load_avg - (long)se->avg.load_avg;
        if (dl) {
            s64 dls = (s64)load_sum - (s64)((u64)se_weight(se) * se->avg.load_sum);
            se->avg.load_sum = rs;
            se->avg.load_avg = load_avg;
            cfs->avg.load_avg = add_positive_ul(cfs->avg.load_avg, dl);
            cfs->avg.load_sum = add_positive_u64(cfs->avg.load_sum, dls);
            pelt_apply_lower_bounds(&cfs->avg);
        }
    }
    return 1;
}

void update_load_avg(cfs_rq *cfs, fair_entity *se, int flags)
{
    u64 now = cfs_rq_clock_pelt(cfs);
    if (se->avg.last_update_time && !(flags & SKIP_AGE_LOAD))
        (void)__update_load_avg_se(now, cfs, se);

    int decayed = update_cfs_rq_load_avg(now, cfs);
    decayed |= propagate_entity_load_avg(se);

    if (!se->avg.last_update_time && (flags & DO_ATTACH)) {
        // Arrived by migration, or new: its contribution joins this queue.
        attach_entity_load_avg(cfs, se);
        update_tg_load_avg(cfs);
    } else if (flags & DO_DETACH) {
        detach_entity_load_avg(cfs, se);
        update_tg_load_avg(cfs);
    } else if (decayed) {
        cfs_rq_util_change(cfs, 0);
        if (flags & UPDATE_TG)
            update_tg_load_avg(cfs);
    }
}

static inline u64 cfs_rq_last_update_time(cfs_rq *cfs) { return READ_ONCE(cfs->avg.last_update_time); }

// Ages an entity that is not queued to its queue's last update.
static void sync_entity_load_avg(fair_entity *se)
{
    (void)__update_load_avg_blocked_se(cfs_rq_last_update_time(cfs_rq_of(se)), se);
}

void remove_entity_load_avg(fair_entity *se)
{
    cfs_rq *cfs = cfs_rq_of(se);
    sync_entity_load_avg(se);
    unsigned long flags;
    spin_lock_irqsave(&cfs->removed.lock, flags);
    cfs->removed.count++;
    cfs->removed.util_avg += se->avg.util_avg;
    cfs->removed.load_avg += se->avg.load_avg;
    cfs->removed.runnable_avg += se->avg.runnable_avg;
    spin_unlock_irqrestore(&cfs->removed.lock, flags);
}

static inline bool load_avg_is_decayed(const sched_avg *sa)
{
    return !sa->load_sum && !sa->runnable_sum && !sa->util_sum;
}

void migrate_se_pelt_lag(fair_entity *se)
{
    if (load_avg_is_decayed(&se->avg))
        return;
    cfs_rq *cfs = cfs_rq_of(se);
    rq *rq = rq_of(cfs);
    if (!is_idle_task(READ_ONCE(rq->curr)))
        return;
    u64 throttled = READ_ONCE(cfs->idle_throttled_pelt);
    // Throttled when it went idle: its clock did not run.
    if (throttled == ~0ULL)
        return;
    u64 now = READ_ONCE(rq->pelt_clock_at_idle);
    smp_rmb(); // pairs with the barrier of sync_pelt_with_task_clock
    u64 at_idle = READ_ONCE(rq->clock_at_idle);
    now -= throttled;
    u64 lut = cfs_rq_last_update_time(cfs);
    if (now < lut)
        now = lut;
    else
        now += sched_clock_cpu(cpu_of(rq)) - at_idle;
    (void)__update_load_avg_blocked_se(now, se);
}

void init_entity_runnable_average(fair_entity *se)
{
    se->avg = sched_avg{};
    // A new task counts as heavy until its load settles; a group entity
    // starts empty.
    if (entity_is_task(se))
        se->avg.load_avg = scale_load_down(se->load.weight);
}

void post_init_entity_util_avg(task_struct *p)
{
    fair_entity *se = &p->se;
    cfs_rq *cfs = cfs_rq_of(se);
    if (p->sched_class != &fair_sched_class) {
        // Its load is attached when it enters the fair class.
        se->avg.last_update_time = cfs_rq_clock_pelt(cfs);
        return;
    }
    se->avg.util_avg = pelt_initial_util(&cfs->avg, se->avg.util_avg, se->load.weight,
                                         capacity_orig_of(cpu_of(rq_of(cfs))));
    se->avg.runnable_avg = se->avg.util_avg;
}

void set_task_rq_fair(fair_entity *se, cfs_rq *prev, cfs_rq *next)
{
    if (!sched_feat(ATTACH_AGE_LOAD) || !se->avg.last_update_time || !prev)
        return;
    (void)__update_load_avg_blocked_se(cfs_rq_last_update_time(prev), se);
    se->avg.last_update_time = cfs_rq_last_update_time(next);
}

void propagate_entity_cfs_rq(fair_entity *se)
{
    cfs_rq *cfs = cfs_rq_of(se);
    if (cfs->throttle_count)
        return;
    (void)list_add_leaf_cfs_rq(cfs);
    for (se = se->parent_group_entity; se; se = se->parent_group_entity) {
        cfs = cfs_rq_of(se);
        update_load_avg(cfs, se, UPDATE_TG);
        if (cfs->throttle_count)
            break;
        (void)list_add_leaf_cfs_rq(cfs);
    }
}

void attach_entity_cfs_rq(fair_entity *se)
{
    cfs_rq *cfs = cfs_rq_of(se);
    update_load_avg(cfs, se, sched_feat(ATTACH_AGE_LOAD) ? 0 : SKIP_AGE_LOAD);
    attach_entity_load_avg(cfs, se);
    update_tg_load_avg(cfs);
    propagate_entity_cfs_rq(se);
}

void detach_entity_cfs_rq(fair_entity *se)
{
    // A new task not yet woken, or a wake-up still in flight: nothing attached.
    if (!se->avg.last_update_time)
        return;
    cfs_rq *cfs = cfs_rq_of(se);
    update_load_avg(cfs, se, 0);
    detach_entity_load_avg(cfs, se);
    update_tg_load_avg(cfs);
    propagate_entity_cfs_rq(se);
}

// ---- the leaf list ----------------------------------------------------------------

// The queue of the parent group on the same CPU.
// FIXME: task groups (the cpu controller) give group queues a parent; only
// root queues exist without them.
static inline cfs_rq *parent_cfs_rq(cfs_rq *cfs)
{
    (void)cfs;
    return nullptr;
}

bool list_add_leaf_cfs_rq(cfs_rq *cfs)
{
    rq *rq = rq_of(cfs);
    if (cfs->on_leaf_list)
        return rq->tmp_alone_branch == &rq->leaf_cfs_rq_list;
    cfs->on_leaf_list = 1;
    cfs_rq *parent = parent_cfs_rq(cfs);
    if (parent && parent->on_leaf_list) {
        // Just before the parent: children come first.
        list_add_tail(&cfs->leaf_link, &parent->leaf_link);
        rq->tmp_alone_branch = &rq->leaf_cfs_rq_list;
        return true;
    }
    if (!parent) {
        list_add_tail(&cfs->leaf_link, &rq->leaf_cfs_rq_list);
        rq->tmp_alone_branch = &rq->leaf_cfs_rq_list;
        return true;
    }
    // The parent comes next: build the branch at the insertion point.
    list_add(&cfs->leaf_link, rq->tmp_alone_branch);
    rq->tmp_alone_branch = &cfs->leaf_link;
    return false;
}

void list_del_leaf_cfs_rq(cfs_rq *cfs)
{
    if (!cfs->on_leaf_list)
        return;
    rq *rq = rq_of(cfs);
    if (rq->tmp_alone_branch == &cfs->leaf_link)
        rq->tmp_alone_branch = cfs->leaf_link.prev;
    list_del(&cfs->leaf_link);
    cfs->on_leaf_list = 0;
}

// ---- blocked-load decay ------------------------------------------------------------

static inline bool cfs_rq_has_blocked(const cfs_rq *cfs)
{
    return cfs->avg.load_avg || cfs->avg.util_avg;
}

static bool cfs_rq_is_decayed(cfs_rq *cfs, bool child_listed)
{
    if (cfs->load.weight)
        return false;
    if (!load_avg_is_decayed(&cfs->avg))
        return false;
    if (child_listed)
        return false;
    WARN_ONCE(cfs->avg.load_avg || cfs->avg.util_avg || cfs->avg.runnable_avg,
              "sa->load_avg || sa->util_avg || sa->runnable_avg");
    return true;
}

static inline void update_idle_cfs_rq_clock_pelt(cfs_rq *cfs)
{
    WRITE_ONCE(cfs->idle_throttled_pelt, cfs->throttle_count ? ~0ULL : cfs->throttled_pelt_total);
}

// The real-time, deadline and thermal signals; *more is set when any of
// them still has something to decay.
static bool update_other_load_avgs(rq *rq, bool *more)
{
    u64 now = rq_clock_pelt(rq);
    const sched_class *curr_class = rq->curr->sched_class;
    int cpu = cpu_of(rq);
    bool decayed = update_rt_rq_load_avg(now, rq, curr_class == &rt_sched_class) |
                   update_dl_rq_load_avg(now, rq, curr_class == &dl_sched_class) |
                   update_thermal_load_avg(rq_clock_thermal(rq), rq, thermal_pressure_of(cpu));
    if (rq->avg_rt.util_avg || rq->avg_dl.util_avg || rq->avg_thermal.load_avg)
        *more = true;
    return decayed;
}

static bool decay_one_cfs_rq(rq *rq, cfs_rq *cfs, bool child_listed, bool *more)
{
    bool root_decayed = false;
    if (update_cfs_rq_load_avg(cfs_rq_clock_pelt(cfs), cfs)) {
        update_tg_load_avg(cfs);
        if (!cfs->nr_running)
            update_idle_cfs_rq_clock_pelt(cfs);
        if (cfs == &rq->cfs)
            root_decayed = true;
    }
    // FIXME: with task groups, the group entity of this queue is updated
    // here (update_load_avg with UPDATE_TG) when it still carries load.
    if (cfs->on_leaf_list && cfs_rq_is_decayed(cfs, child_listed))
        list_del_leaf_cfs_rq(cfs);
    if (cfs_rq_has_blocked(cfs))
        *more = true;
    return root_decayed;
}

void update_blocked_averages(int cpu)
{
    rq *rq = cpu_rq(cpu);
    rq_flags rf;
    rq_lock_irqsave(rq, &rf);
    update_rq_clock(rq);
    rq->blocked_load_stamp = jiffies;

    bool more = false;
    bool decayed = update_other_load_avgs(rq, &more);

    // Children come before their parents on the leaf list, so one pass
    // finishes each child first.
    cfs_rq *cfs, *pos;
    bool root_seen = false;
    list_for_each_entry_safe(cfs, pos, &rq->leaf_cfs_rq_list, leaf_link)
    {
        bool child_listed = cfs->leaf_link.prev != &rq->leaf_cfs_rq_list &&
                            parent_cfs_rq(list_entry(cfs->leaf_link.prev, struct cfs_rq, leaf_link)) == cfs;
        if (cfs == &rq->cfs)
            root_seen = true;
        decayed |= decay_one_cfs_rq(rq, cfs, child_listed, &more);
    }
    // The root queue decays even when nothing listed it.
    if (!root_seen)
        decayed |= decay_one_cfs_rq(rq, &rq->cfs, false, &more);

    if (!more)
        WRITE_ONCE(rq->blocked_load_pending, 0);
    if (decayed)
        cpufreq_update_util(rq, 0);
    rq_unlock_irqrestore(rq, &rf);
}

// ---- hierarchical load ------------------------------------------------------------

// The group entity that represents a queue inside its parent's queue.
// FIXME: task groups (the cpu controller) give group queues an entity;
// root queues have none.
static inline fair_entity *group_entity_of(cfs_rq *cfs)
{
    (void)cfs;
    return nullptr;
}

void update_cfs_rq_h_load(cfs_rq *cfs)
{
    u64 now = jiffies;
    if (cfs->hier_load_stamp == now)
        return;
    // Walk up, recording the path, until a queue already updated in this
    // jiffy or the root; then walk back down along the path.
    WRITE_ONCE(cfs->hier_load_child, nullptr);
    fair_entity *se = group_entity_of(cfs);
    for (; se; se = se->parent_group_entity) {
        cfs = cfs_rq_of(se);
        WRITE_ONCE(cfs->hier_load_child, se);
        if (cfs->hier_load_stamp == now)
            break;
    }
    if (!se) {
        cfs->hier_load = cfs->avg.load_avg;
        cfs->hier_load_stamp = now;
    }
    while ((se = READ_ONCE(cfs->hier_load_child)) != nullptr) {
        unsigned long load = cfs->hier_load * se->avg.load_avg / (cfs->avg.load_avg + 1);
        cfs = se->own_queue;
        cfs->hier_load = load;
        cfs->hier_load_stamp = now;
    }
}

unsigned long task_h_load(task_struct *p)
{
    cfs_rq *cfs = cfs_rq_of(&p->se);
    update_cfs_rq_h_load(cfs);
    return (unsigned long)((u64)p->se.avg.load_avg * cfs->hier_load / (cfs->avg.load_avg + 1));
}

// ---- utilization --------------------------------------------------------------------

static inline unsigned long task_util(task_struct *p) { return READ_ONCE(p->se.avg.util_avg); }

// The estimate is read by other CPUs without locks: one 64-bit access.
static_assert(sizeof(util_est) == sizeof(u64));
static inline util_est read_util_est(const util_est *ue)
{
    u64 v = __atomic_load_n((const u64 *)ue, __ATOMIC_RELAXED);
    util_est r;
    __builtin_memcpy(&r, &v, sizeof(r));
    return r;
}
static inline void write_util_est(util_est *ue, util_est v)
{
    u64 w;
    __builtin_memcpy(&w, &v, sizeof(w));
    __atomic_store_n((u64 *)ue, w, __ATOMIC_RELAXED);
}

unsigned long task_util_est(task_struct *p)
{
    util_est ue = read_util_est(&p->se.avg.util_est);
    unsigned long e = util_est_of(&ue);
    unsigned long u = task_util(p);
    return u > e ? u : e;
}

void util_est_enqueue(cfs_rq *cfs, task_struct *p)
{
    if (!sched_feat(UTIL_EST))
        return;
    u32 enqueued = cfs->avg.util_est.enqueued;
    util_est ue = read_util_est(&p->se.avg.util_est);
    enqueued += (u32)util_est_of(&ue);
    WRITE_ONCE(cfs->avg.util_est.enqueued, enqueued);
}

void util_est_dequeue(cfs_rq *cfs, task_struct *p)
{
    if (!sched_feat(UTIL_EST))
        return;
    u32 enqueued = cfs->avg.util_est.enqueued;
    util_est ue = read_util_est(&p->se.avg.util_est);
    enqueued = sub_positive_u32(enqueued, (u32)util_est_of(&ue));
    WRITE_ONCE(cfs->avg.util_est.enqueued, enqueued);
}

void util_est_update(cfs_rq *cfs, task_struct *p, bool task_sleep)
{
    if (!sched_feat(UTIL_EST) || !task_sleep)
        return;
    util_est ue = read_util_est(&p->se.avg.util_est);
    if (util_est_sleep_update(&ue, task_util(p), capacity_orig_of(cpu_of(rq_of(cfs))),
                              sched_feat(UTIL_EST_FASTUP)))
        write_util_est(&p->se.avg.util_est, ue);
}

unsigned long cpu_util_cfs(int cpu)
{
    cfs_rq *cfs = &cpu_rq(cpu)->cfs;
    unsigned long util = READ_ONCE(cfs->avg.util_avg);
    if (sched_feat(UTIL_EST)) {
        unsigned long est = READ_ONCE(cfs->avg.util_est.enqueued);
        if (est > util)
            util = est;
    }
    unsigned long cap = capacity_orig_of(cpu);
    return util < cap ? util : cap;
}

unsigned long cpu_util_next(int cpu, task_struct *p, int dst_cpu)
{
    cfs_rq *cfs = &cpu_rq(cpu)->cfs;
    unsigned long util = READ_ONCE(cfs->avg.util_avg);
    if (p && (int)task_cpu(p) == cpu && dst_cpu != cpu)
        util = sub_positive_ul(util, task_util(p));
    else if (p && (int)task_cpu(p) != cpu && dst_cpu == cpu)
        util += task_util(p);
    if (sched_feat(UTIL_EST)) {
        unsigned long est = READ_ONCE(cfs->avg.util_est.enqueued);
        if (p) {
            util_est ue = read_util_est(&p->se.avg.util_est);
            if (dst_cpu == cpu)
                est += util_est_of(&ue);
            else if (p->on_rq || task_current(cpu_rq(cpu), p))
                est = sub_positive_ul(est, util_est_of(&ue));
        }
        if (est > util)
            util = est;
    }
    unsigned long cap = capacity_orig_of(cpu);
    return util < cap ? util : cap;
}
