// The fair class: run queues ordered by virtual runtime, time slices,
// placement of new and waking entities, picking with buddies, tick and
// wake-up preemption, and the class's hooks towards the core.
//
// Locking: every operation runs with the owning run queue's lock held and
// interrupts disabled (see sched.h); task_fork_fair takes the current CPU's
// run-queue lock itself. Tasks are the only entities: there are no task
// groups yet, so every entity lives on its CPU's root queue.
#include "sched.h"
#include "fair.h"
#include <ovrel/bug.h>
#include <ovrel/kernel.h>
#include <ovrel/jiffies.h>
#include <ovrel/log2.h>
#include <ovrel/printk.h>

// ---- tunables -------------------------------------------------------------------------

unsigned int sysctl_sched_latency = 6000000ULL;
// The normalised copies hold the values for a CPU factor of 1. update_sysctl_factor multiplies
// them into the public tunables, and sched_update_scaling divides written values back into them.
static unsigned int normalized_sysctl_sched_latency = 6000000ULL;
unsigned int sysctl_sched_min_granularity = 750000ULL;
static unsigned int normalized_sysctl_sched_min_granularity = 750000ULL;
unsigned int sysctl_sched_idle_min_granularity = 750000ULL;
unsigned int sysctl_sched_wakeup_granularity = 1000000UL;
static unsigned int normalized_sysctl_sched_wakeup_granularity = 1000000UL;
// Matches the default ratio of latency to minimum granularity: 6000000 / 750000 = 8. Both are
// scaled by the same factor, so a change of factor leaves it valid.
unsigned int sched_nr_latency = 8; // period_task_limit
unsigned int sysctl_sched_tunable_scaling = SCHED_TUNABLESCALING_LOG;
unsigned int sysctl_sched_child_runs_first;

// The CPU factor of the scaled tunables for `cpus` online CPUs.
unsigned int sched_tunable_factor(unsigned int mode, unsigned int cpus)
{
    // The factor stops growing at 8 CPUs. In LOG mode 8 or more CPUs give 1 + 3 = 4, so the
    // default latency becomes 24 ms and the minimum granularity 3 ms.
    if (cpus > 8)
        cpus = 8;
    switch (mode) {
    case SCHED_TUNABLESCALING_NONE:
        return 1;
    case SCHED_TUNABLESCALING_LINEAR:
        return cpus;
    case SCHED_TUNABLESCALING_LOG:
    default:
        // ilog2 has no result for 0, so a count of 0 is treated as one CPU and gives factor 1.
        return 1 + ilog2(cpus ? cpus : 1);
    }
}

unsigned int get_update_sysctl_factor(void)
{
    return sched_tunable_factor(sysctl_sched_tunable_scaling, num_online_cpus());
}

static void update_sysctl_factor(unsigned int factor)
{
    // Recomputing from the normalised values, not from the current ones, keeps repeated calls from
    // multiplying the factor in again.
    WRITE_ONCE(sysctl_sched_min_granularity, factor * normalized_sysctl_sched_min_granularity);
    WRITE_ONCE(sysctl_sched_latency, factor * normalized_sysctl_sched_latency);
    WRITE_ONCE(sysctl_sched_wakeup_granularity, factor * normalized_sysctl_sched_wakeup_granularity);
}

void update_sysctl(void) { update_sysctl_factor(get_update_sysctl_factor()); }

void sched_init_granularity(void) { update_sysctl(); }

// After a tunable was written: recompute the normalised values and the
// number of tasks above which the period grows.
int sched_update_scaling(void)
{
    unsigned int factor = get_update_sysctl_factor();
    sched_nr_latency = sysctl_sched_min_granularity
                           ? DIV_ROUND_UP(sysctl_sched_latency, sysctl_sched_min_granularity)
                           : 0;
    // The written values already include the CPU factor, so it is divided out here. With factor 4,
    // a written latency of 24 ms is stored as 6 ms, which a later change of the online CPU count
    // can rescale.
    normalized_sysctl_sched_min_granularity = factor ? sysctl_sched_min_granularity / factor : 0;
    normalized_sysctl_sched_latency = factor ? sysctl_sched_latency / factor : 0;
    normalized_sysctl_sched_wakeup_granularity = factor ? sysctl_sched_wakeup_granularity / factor : 0;
    return 0;
}

// ---- weighted time --------------------------------------------------------------------

#define WMULT_CONST (~0U)
#define WMULT_SHIFT 32

// Caches roughly 2^32 / weight so that __calc_delta can multiply instead of divide. An inverse of
// 0 means "not computed yet", so whoever changes the weight must reset it, as update_load_add and
// update_load_sub do.
static void __update_inv_weight(load_weight *lw)
{
    if (likely(lw->inverse_weight))
        return;
    unsigned long w = scale_load_down(lw->weight);
    if (sizeof(w) >= 4 && w >= WMULT_CONST)
        lw->inverse_weight = 1;
    else if (unlikely(!w))
        lw->inverse_weight = WMULT_CONST;
    else
        lw->inverse_weight = WMULT_CONST / w;
}

// Computes delta_exec * weight / lw->weight as a multiplication by the cached inverse and a right
// shift. With scaled-down weights 1024 and 3072, the inverse is 1398101 and fact becomes
// 1431655424; a delta of 6000000 then yields 1999999, a third less rounding.
u64 __calc_delta(u64 delta_exec, unsigned long weight, load_weight *lw)
{
    u64 fact = scale_load_down(weight);
    u32 fact_hi = (u32)(fact >> 32);
    int shift = WMULT_SHIFT;
    __update_inv_weight(lw);
    // Whenever fact outgrows 32 bits, its low bits are dropped and the final shift shrinks by the
    // same amount, so the result keeps its scale and loses only precision. The cast to u32 below
    // relies on this first reduction.
    if (unlikely(fact_hi)) {
        int fs = fls(fact_hi);
        shift -= fs;
        fact >>= fs;
    }
    fact = (u64)(u32)fact * lw->inverse_weight;
    fact_hi = (u32)(fact >> 32);
    if (fact_hi) {
        int fs = fls(fact_hi);
        shift -= fs;
        fact >>= fs;
    }
    return (u64)(((unsigned __int128)delta_exec * fact) >> shift);
}

// delta in the entity's virtual time.
static inline u64 calc_delta_fair(u64 delta, fair_entity *se)
{
    // Nice-0 entities age at the rate of real time and skip the arithmetic. Heavier entities get a
    // smaller virtual delta and lighter ones a larger one.
    if (unlikely(se->load.weight != NICE_0_LOAD))
        delta = __calc_delta(delta, NICE_0_LOAD, &se->load);
    return delta;
}

static inline void update_load_add(load_weight *lw, unsigned long inc)
{
    // Changing the weight makes the cached inverse stale. Clearing it forces __update_inv_weight
    // to compute a new one on next use.
    lw->weight += inc;
    lw->inverse_weight = 0;
}
static inline void update_load_sub(load_weight *lw, unsigned long dec)
{
    lw->weight -= dec;
    lw->inverse_weight = 0;
}

// ---- the timeline ---------------------------------------------------------------------

static inline bool entity_is_task(const fair_entity *se) { return !se->own_queue; }
// Valid only for an entity embedded in a task_struct, which entity_is_task tells by its null
// own_queue.
static inline task_struct *task_of(fair_entity *se) { return container_of(se, task_struct, se); }
static inline cfs_rq *cfs_rq_of(fair_entity *se) { return se->owner_queue; }
static inline rq *rq_of(cfs_rq *cfs_rq) { return cfs_rq->owner_rq; }
static inline cfs_rq *task_cfs_rq(task_struct *p) { return &task_rq(p)->cfs; }
static inline bool task_on_rq_migrating_se(fair_entity *se)
{
    return entity_is_task(se) && task_on_rq_migrating(task_of(se));
}

// Virtual times may wrap around, so they are compared by signed difference and not directly. With
// a = 5 and b = 2^64 - 3 the result is 8, so a counts as later. This holds while the two values
// are less than 2^63 apart.
static inline s64 vdiff(u64 a, u64 b) { return (s64)(a - b); }
static inline u64 max_vruntime(u64 a, u64 b) { return vdiff(b, a) > 0 ? b : a; }
static inline u64 min_vruntime(u64 a, u64 b) { return vdiff(b, a) < 0 ? b : a; }

static inline bool entity_before(const fair_entity *a, const fair_entity *b)
{
    return vdiff(a->vruntime, b->vruntime) < 0;
}

static int se_is_idle(fair_entity *se)
{
    if (entity_is_task(se))
        return task_has_idle_policy(task_of(se));
    return 0;
}

// Moves the queue's baseline to the smaller vruntime of the running entity and the leftmost queued
// one, but never backwards. With min_vruntime 100, current 120 and leftmost 110 it becomes 110; if
// an entity at 105 is queued later, it stays 110.
void update_min_vruntime(cfs_rq *cfs_rq)
{
    fair_entity *curr = cfs_rq->current_entity;
    rb_node *leftmost = rb_first_cached(&cfs_rq->timeline);
    u64 vruntime = cfs_rq->min_vruntime;

    if (curr) {
        // The current entity may already have been dequeued while still being current. Its
        // vruntime must then not hold back or advance the baseline.
        if (curr->on_rq)
            vruntime = curr->vruntime;
        else
            curr = nullptr;
    }
    if (leftmost) {
        fair_entity *se = rb_entry(leftmost, fair_entity, timeline_node);
        if (!curr)
            vruntime = se->vruntime;
        else
            vruntime = min_vruntime(vruntime, se->vruntime);
    }
    cfs_rq->min_vruntime = max_vruntime(cfs_rq->min_vruntime, vruntime);
}

// The comparison is strict, so an entity with a vruntime equal to a queued one goes to its right
// and runs after it.
static bool __entity_less(rb_node *a, const rb_node *b)
{
    return entity_before(rb_entry(a, fair_entity, timeline_node),
                         rb_entry(b, fair_entity, timeline_node));
}

// The vruntime is the sort key, so it must be final before insertion and must not change while the
// entity is in the tree. The running entity is kept out of the tree for this reason.
void __enqueue_entity(cfs_rq *cfs_rq, fair_entity *se)
{
    rb_add_cached(&se->timeline_node, &cfs_rq->timeline, __entity_less);
}

void __dequeue_entity(cfs_rq *cfs_rq, fair_entity *se)
{
    rb_erase_cached(&se->timeline_node, &cfs_rq->timeline);
}

fair_entity *__pick_first_entity(cfs_rq *cfs_rq)
{
    rb_node *left = rb_first_cached(&cfs_rq->timeline);
    return left ? rb_entry(left, fair_entity, timeline_node) : nullptr;
}

static fair_entity *__pick_next_entity(fair_entity *se)
{
    rb_node *next = rb_next(&se->timeline_node);
    return next ? rb_entry(next, fair_entity, timeline_node) : nullptr;
}

fair_entity *__pick_last_entity(cfs_rq *cfs_rq)
{
    rb_node *last = rb_last(&cfs_rq->timeline.rb_root);
    return last ? rb_entry(last, fair_entity, timeline_node) : nullptr;
}

void init_cfs_rq(cfs_rq *cfs_rq)
{
    cfs_rq->timeline = RB_ROOT_CACHED;
    // The baseline starts 2^20 ns below the wrap-around point, so it wraps after about 1 ms of
    // virtual time. Code that compares virtual times must therefore use vdiff and its helpers.
    cfs_rq->min_vruntime = (u64)(-(1LL << 20));
    spin_lock_init(&cfs_rq->removed.lock);
    INIT_LIST_HEAD(&cfs_rq->leaf_link);
    INIT_LIST_HEAD(&cfs_rq->throttled_link);
}

// ---- slices and placement -------------------------------------------------------------

static u64 __sched_period(unsigned long nr_running)
{
    // Up to sched_nr_latency tasks share one latency period; beyond that the period grows so that
    // each keeps a minimum granularity on average. With the unscaled defaults, 8 tasks share 6 ms
    // and 10 tasks share 7.5 ms.
    if (unlikely(nr_running > sched_nr_latency))
        return nr_running * sysctl_sched_min_granularity;
    return sysctl_sched_latency;
}

static int sched_idle_cfs_rq(cfs_rq *cfs_rq)
{
    // An empty queue does not count as an idle one, although both of its counters are equal.
    return cfs_rq->nr_running && cfs_rq->nr_running == cfs_rq->idle_nr_running;
}

// Gives the entity its weighted share of the period in real time, narrowed once per level of the
// hierarchy. Three equal entities under a 6 ms period get about 2 ms each.
u64 sched_slice(cfs_rq *cfs_rq, fair_entity *se)
{
    unsigned int nr_running = cfs_rq->nr_running;
    fair_entity *init_se = se;
    unsigned int min_gran;
    u64 slice;

    if (sched_feat(ALT_PERIOD))
        nr_running = rq_of(cfs_rq)->cfs.h_nr_running;
    // An entity that is not queued yet is counted as if it were, so its slice reflects the queue
    // it is about to join.
    slice = __sched_period(nr_running + !se->on_rq);

    for (; se; se = se->parent_group_entity) {
        load_weight *load = &cfs_rq_of(se)->load;
        load_weight lw;
        if (unlikely(!se->on_rq)) {
            // The entity's weight is added to a local copy, so the queue's own load stays as it is
            // until the real enqueue.
            lw = *load;
            update_load_add(&lw, se->load.weight);
            load = &lw;
        }
        slice = __calc_delta(slice, se->load.weight, load);
    }

    // The floor can make the slices add up to more than the period. Idle entities take their own
    // minimum only while non-idle ones are queued beside them.
    if (sched_feat(BASE_SLICE)) {
        if (se_is_idle(init_se) && !sched_idle_cfs_rq(cfs_rq))
            min_gran = sysctl_sched_idle_min_granularity;
        else
            min_gran = sysctl_sched_min_granularity;
        slice = slice > min_gran ? slice : min_gran;
    }
    return slice;
}

static u64 sched_vslice(cfs_rq *cfs_rq, fair_entity *se) { return calc_delta_fair(sched_slice(cfs_rq, se), se); }

// Sets the vruntime of a new (initial) or waking entity relative to the queue's baseline. It
// expects se->vruntime to be absolute, not relative to min_vruntime.
void place_entity(cfs_rq *cfs_rq, fair_entity *se, int initial)
{
    u64 vruntime = cfs_rq->min_vruntime;
    u64 sleep_time;

    // A new entity starts one virtual slice after the baseline, so it does not at once displace
    // those already waiting.
    if (initial && sched_feat(START_DEBIT))
        vruntime += sched_vslice(cfs_rq, se);

    // A sleeper is credited with at most one latency period, or half of it with
    // GENTLE_FAIR_SLEEPERS. With a baseline of 100 ms and a 6 ms latency, the halved credit puts
    // the floor at 97 ms: a sleeper at 40 ms is raised to 97, while one at 99 keeps 99.
    if (!initial) {
        unsigned long thresh = se_is_idle(se) ? sysctl_sched_min_granularity : sysctl_sched_latency;
        if (sched_feat(GENTLE_FAIR_SLEEPERS))
            thresh >>= 1;
        vruntime -= thresh;
    }

    // After more than 2^63 / 1024 ns asleep the old vruntime may no longer
    // compare correctly with the queue's: place it outright.
    sleep_time = rq_clock_task(rq_of(cfs_rq));
    // An exec_start of 0 means there is no usable time on this CPU's clock, as after a migration.
    // The signed test also skips entities whose exec_start lies ahead of this clock.
    if (se->exec_start && (s64)(sleep_time - se->exec_start) > 0) {
        sleep_time -= se->exec_start;
        if (sleep_time > (1ULL << 53)) {
            se->vruntime = vruntime;
            return;
        }
    }
    // Taking the later value means that a short sleep never moves an entity back in virtual time
    // and so gains it nothing.
    se->vruntime = max_vruntime(se->vruntime, vruntime);
}

// ---- accounting -----------------------------------------------------------------------

static void update_curr(cfs_rq *cfs_rq)
{
    fair_entity *curr = cfs_rq->current_entity;
    u64 now = rq_clock_task(rq_of(cfs_rq));
    s64 delta_exec;

    if (unlikely(!curr))
        return;
    delta_exec = (s64)(now - curr->exec_start);
    if (unlikely(delta_exec <= 0))
        return;
    curr->exec_start = now;
    if ((u64)delta_exec > curr->stats.exec_max)
        curr->stats.exec_max = delta_exec;
    curr->sum_exec_runtime += delta_exec;
    // The current entity is not in the tree, so its key can change here without breaking the
    // order.
    curr->vruntime += calc_delta_fair(delta_exec, curr);
    update_min_vruntime(cfs_rq);

    if (entity_is_task(curr)) {
        task_struct *curtask = task_of(curr);
        cpuacct_charge(curtask, delta_exec);
    }
}

static void update_curr_fair(rq *rq) { update_curr(&rq->cfs); }

// ---- buddies --------------------------------------------------------------------------

// Marks se, and each group entity above it, as its run queue's buddy of the
// given kind; idle entities are never buddies.
static void set_buddy(fair_entity *se, fair_entity *cfs_rq::*slot)
{
    for (; se; se = se->parent_group_entity) {
        // A buddy must be queued, since pick_next_entity may return it directly. Stopping here
        // leaves the levels above unmarked too.
        if (WARN_ON_ONCE(!se->on_rq))
            return;
        if (se_is_idle(se))
            return;
        cfs_rq_of(se)->*slot = se;
    }
}

static void set_last_buddy(fair_entity *se) { set_buddy(se, &cfs_rq::last_buddy); }
static void set_next_buddy(fair_entity *se) { set_buddy(se, &cfs_rq::next_buddy); }

// Unlike the next and last buddies, the skip mark is also accepted for idle entities.
static void set_skip_buddy(fair_entity *se)
{
    for (; se; se = se->parent_group_entity)
        cfs_rq_of(se)->skip_buddy = se;
}

// Clears a buddy pointer at se's level and upward while each level's
// pointer is that level's entity.
static void clear_buddy_chain(fair_entity *se, fair_entity *cfs_rq::*which)
{
    for (; se; se = se->parent_group_entity) {
        cfs_rq *q = cfs_rq_of(se);
        if (q->*which != se)
            break;
        q->*which = nullptr;
    }
}

static void clear_buddies(cfs_rq *cfs_rq, fair_entity *se)
{
    if (cfs_rq->last_buddy == se)
        clear_buddy_chain(se, &cfs_rq::last_buddy);
    if (cfs_rq->next_buddy == se)
        clear_buddy_chain(se, &cfs_rq::next_buddy);
    if (cfs_rq->skip_buddy == se)
        clear_buddy_chain(se, &cfs_rq::skip_buddy);
}

// ---- enqueue and dequeue --------------------------------------------------------------

static void account_entity_enqueue(cfs_rq *cfs_rq, fair_entity *se)
{
    update_load_add(&cfs_rq->load, se->load.weight);
    if (entity_is_task(se))
        list_add(&se->group_link, &rq_of(cfs_rq)->cfs_tasks);
    cfs_rq->nr_running++;
    if (se_is_idle(se))
        cfs_rq->idle_nr_running++;
}

static void account_entity_dequeue(cfs_rq *cfs_rq, fair_entity *se)
{
    update_load_sub(&cfs_rq->load, se->load.weight);
    if (entity_is_task(se))
        list_del_init(&se->group_link);
    cfs_rq->nr_running--;
    if (se_is_idle(se))
        cfs_rq->idle_nr_running--;
}

void enqueue_entity(cfs_rq *cfs_rq, fair_entity *se, int flags)
{
    // An entity that arrives without ENQUEUE_WAKEUP, or migrated while waking, carries a vruntime
    // relative to min_vruntime. A sleeper waking on the same queue kept its absolute value and
    // must not have the baseline added again.
    bool renorm = !(flags & ENQUEUE_WAKEUP) || (flags & ENQUEUE_MIGRATED);
    bool curr = cfs_rq->current_entity == se;

    // The running entity must be made absolute before update_curr, which charges its vruntime and
    // feeds it into the baseline. Others wait until after update_curr, so that they are based on
    // the fresh min_vruntime.
    if (renorm && curr)
        se->vruntime += cfs_rq->min_vruntime;
    update_curr(cfs_rq);
    if (renorm && !curr)
        se->vruntime += cfs_rq->min_vruntime;

    update_load_avg(cfs_rq, se, UPDATE_TG | DO_ATTACH);
    account_entity_enqueue(cfs_rq, se);

    if (flags & ENQUEUE_WAKEUP)
        place_entity(cfs_rq, se, 0);
    // The old time belongs to another CPU's clock. It is cleared only after place_entity, which
    // reads it to judge the length of the sleep.
    if (flags & ENQUEUE_MIGRATED)
        se->exec_start = 0;

    s64 d = vdiff(se->vruntime, cfs_rq->min_vruntime);
    if (d < 0)
        d = -d;
    if ((u64)d > 3ULL * sysctl_sched_latency)
        cfs_rq->nr_spread_over++;

    // The running entity is queued by count and weight but stays out of the tree; put_prev_entity
    // inserts it when it stops running.
    if (!curr)
        __enqueue_entity(cfs_rq, se);
    se->on_rq = 1;
}

void dequeue_entity(cfs_rq *cfs_rq, fair_entity *se, int flags)
{
    // Charges the runtime up to now first, while the entity still counts as queued, so that the
    // vruntime it leaves with is complete.
    update_curr(cfs_rq);
    update_load_avg(cfs_rq, se, UPDATE_TG | (task_on_rq_migrating_se(se) ? DO_DETACH : 0));
    clear_buddies(cfs_rq, se);

    if (se != cfs_rq->current_entity)
        __dequeue_entity(cfs_rq, se);
    se->on_rq = 0;
    account_entity_dequeue(cfs_rq, se);

    // An entity that leaves without sleeping may join another queue, so its vruntime is stored
    // relative to this one. With a baseline of 100 and a vruntime of 103 it leaves with 3 and
    // joins a queue at 500 with 503. A sleeper keeps the absolute value for place_entity.
    if (!(flags & DEQUEUE_SLEEP))
        se->vruntime -= cfs_rq->min_vruntime;

    // The baseline may advance now that this entity no longer holds it back. With DEQUEUE_SAVE
    // alone the entity is about to be put back; advancing the baseline in between would return it
    // with a later vruntime than it had.
    if ((flags & (DEQUEUE_SAVE | DEQUEUE_MOVE)) != DEQUEUE_SAVE)
        update_min_vruntime(cfs_rq);

    if (cfs_rq->nr_running == 0)
        cfs_rq->idle_throttled_pelt = cfs_rq->throttle_count ? ~0ULL : cfs_rq->throttled_pelt_total;
}

static void enqueue_task_fair(rq *rq, task_struct *p, int flags)
{
    fair_entity *se = &p->se;
    int idle_h_nr_running = task_has_idle_policy(p);

    util_est_enqueue(&rq->cfs, p);
    // Queues the entity and each parent that is not queued yet. The loop stops at the first queued
    // level, whose weight needs no change, and the second loop updates only the hierarchical
    // counts from there up. With a null parent the first loop runs once.
    for (; se; se = se->parent_group_entity) {
        if (se->on_rq)
            break;
        cfs_rq *cfs_rq = cfs_rq_of(se);
        enqueue_entity(cfs_rq, se, flags);
        cfs_rq->h_nr_running++;
        cfs_rq->idle_h_nr_running += idle_h_nr_running;
        flags = ENQUEUE_WAKEUP;
    }
    for (; se; se = se->parent_group_entity) {
        cfs_rq *cfs_rq = cfs_rq_of(se);
        cfs_rq->h_nr_running++;
        cfs_rq->idle_h_nr_running += idle_h_nr_running;
    }
    add_nr_running(rq, 1);
    hrtick_update(rq);
}

static void dequeue_task_fair(rq *rq, task_struct *p, int flags)
{
    fair_entity *se = &p->se;
    int idle_h_nr_running = task_has_idle_policy(p);
    // Taken before the loop, because flags gains DEQUEUE_SLEEP for the parents even when the task
    // itself is not going to sleep.
    bool task_sleep = flags & DEQUEUE_SLEEP;

    util_est_dequeue(&rq->cfs, p);
    for (; se; se = se->parent_group_entity) {
        cfs_rq *cfs_rq = cfs_rq_of(se);
        dequeue_entity(cfs_rq, se, flags);
        cfs_rq->h_nr_running--;
        cfs_rq->idle_h_nr_running -= idle_h_nr_running;
        // Remaining weight means the queue still has other entities, so its group entity stays
        // queued. When a task sleeps, that group is favoured for the next pick.
        if (cfs_rq->load.weight) {
            se = se->parent_group_entity;
            if (task_sleep && se)
                set_next_buddy(se);
            break;
        }
        flags |= DEQUEUE_SLEEP;
    }
    for (; se; se = se->parent_group_entity) {
        cfs_rq *cfs_rq = cfs_rq_of(se);
        cfs_rq->h_nr_running--;
        cfs_rq->idle_h_nr_running -= idle_h_nr_running;
    }
    sub_nr_running(rq, 1);
    util_est_update(&rq->cfs, p, task_sleep);
    hrtick_update(rq);
}

// ---- picking --------------------------------------------------------------------------

// -1: se is not behind curr; 1: se is more than a wake-up granularity
// behind (in se's virtual time); 0: in between.
int wakeup_preempt_entity(fair_entity *curr, fair_entity *se)
{
    // With current at 10 ms and a nice-0 granularity of 1 ms, an entity at 8.5 ms gives 1, at 9.5
    // ms gives 0 and at 10 ms gives -1. A heavier entity has a smaller granularity and so preempts
    // more easily.
    s64 gran, diff = vdiff(curr->vruntime, se->vruntime);
    if (diff <= 0)
        return -1;
    gran = calc_delta_fair(sysctl_sched_wakeup_granularity, se);
    if (diff > gran)
        return 1;
    return 0;
}

// Chooses the entity with the smallest vruntime, then lets buddies override it within a wake-up
// granularity, which bounds the unfairness. The queue must not be empty: the callers test
// nr_running first, and pass curr only while it is still queued.
static fair_entity *pick_next_entity(cfs_rq *cfs_rq, fair_entity *curr)
{
    fair_entity *left = __pick_first_entity(cfs_rq);
    fair_entity *se;

    // The running entity is absent from the tree, so it has to be compared with the leftmost one
    // separately.
    if (!left || (curr && entity_before(curr, left)))
        left = curr;
    se = left;

    // The entity that yielded is passed over only if the runner-up is at most one granularity
    // behind. If it is the running one, the runner-up is the tree's first; otherwise it is the
    // tree's second or curr, whichever is earlier.
    if (cfs_rq->skip_buddy && cfs_rq->skip_buddy == se) {
        fair_entity *second;
        if (se == curr) {
            second = __pick_first_entity(cfs_rq);
        } else {
            second = __pick_next_entity(se);
            if (!second || (curr && entity_before(curr, second)))
                second = curr;
        }
        if (second && wakeup_preempt_entity(second, left) < 1)
            se = second;
    }

    // The next buddy is tested before the last buddy, and either of them overrides the result of
    // the skip step above.
    if (cfs_rq->next_buddy && wakeup_preempt_entity(cfs_rq->next_buddy, left) < 1)
        se = cfs_rq->next_buddy;
    else if (cfs_rq->last_buddy && wakeup_preempt_entity(cfs_rq->last_buddy, left) < 1)
        se = cfs_rq->last_buddy;
    return se;
}

static void set_next_entity(cfs_rq *cfs_rq, fair_entity *se)
{
    clear_buddies(cfs_rq, se);
    // A queued entity sits in the tree and must leave it before it runs, because update_curr will
    // change its key.
    if (se->on_rq) {
        __dequeue_entity(cfs_rq, se);
        update_load_avg(cfs_rq, se, UPDATE_TG);
    }
    se->exec_start = rq_clock_task(rq_of(cfs_rq));
    cfs_rq->current_entity = se;
    // This is the length of the entity's previous turn, so it must be read before
    // slice_start_runtime is moved forward to begin a new one.
    u64 ran = se->sum_exec_runtime - se->slice_start_runtime;
    if (ran > se->stats.slice_max)
        se->stats.slice_max = ran;
    se->slice_start_runtime = se->sum_exec_runtime;
}

static void put_prev_entity(cfs_rq *cfs_rq, fair_entity *prev)
{
    // update_curr needs current_entity still set, and the final vruntime must be known before the
    // tree insertion. An entity that has already been dequeued is only dropped as current.
    if (prev->on_rq) {
        update_curr(cfs_rq);
        __enqueue_entity(cfs_rq, prev);
        update_load_avg(cfs_rq, prev, 0);
    }
    cfs_rq->current_entity = nullptr;
}

static void hrtick_start_fair(rq *rq, task_struct *p)
{
    fair_entity *se = &p->se;
    cfs_rq *cfs_rq = cfs_rq_of(se);

    WARN_ON_ONCE(task_rq(p) != rq);
    if (rq->cfs.h_nr_running > 1) {
        u64 slice = sched_slice(cfs_rq, se);
        u64 ran = se->sum_exec_runtime - se->slice_start_runtime;
        // The unsigned difference becomes negative once stored as signed, if the slice is used up.
        // With a 2 ms slice and 0.5 ms run, the timer is set for 1.5 ms.
        s64 delta = slice - ran;
        if (delta < 0) {
            if (task_current(rq, p))
                resched_curr(rq);
            return;
        }
        hrtick_start(rq, delta);
    }
}

void hrtick_update(rq *rq)
{
    task_struct *curr = rq->curr;
    if (!hrtick_enabled_fair(rq) || curr->sched_class != &fair_sched_class)
        return;
    // With sched_nr_latency or more entities the period no longer shrinks each slice, so the timer
    // is left as it is.
    if (cfs_rq_of(&curr->se)->nr_running < sched_nr_latency)
        hrtick_start_fair(rq, curr);
}

task_struct *pick_next_task_fair(rq *rq, task_struct *prev, rq_flags *rf)
{
    cfs_rq *cfs_rq = &rq->cfs;
    fair_entity *se;
    task_struct *p;
    int new_tasks;

again:
    if (!cfs_rq->nr_running)
        goto idle;

    if (prev && prev->sched_class == &fair_sched_class) {
        fair_entity *curr = cfs_rq->current_entity;
        if (curr) {
            // A previous task that has just blocked is still current but no longer queued, and
            // must not be picked again.
            if (curr->on_rq)
                update_curr(cfs_rq);
            else
                curr = nullptr;
        }
        se = pick_next_entity(cfs_rq, curr);
        p = task_of(se);
        // If the same task goes on running, the tree and current_entity need no change, and its
        // slice start is kept.
        if (prev != p) {
            put_prev_entity(cfs_rq, &prev->se);
            set_next_entity(cfs_rq, se);
        }
        goto done;
    }

    if (prev)
        put_prev_task(rq, prev);
    se = pick_next_entity(cfs_rq, nullptr);
    set_next_entity(cfs_rq, se);
    p = task_of(se);

done:
    // Moves the picked task to the head of cfs_tasks, so the list runs from the most to the least
    // recently picked.
    list_move(&p->se.group_link, &rq->cfs_tasks);
    if (hrtick_enabled_fair(rq))
        hrtick_start_fair(rq, p);
    update_misfit_status(p, rq);
    return p;

idle:
    // Callers without rq_flags, such as __pick_next_task_fair, get no balancing, only a null
    // answer for an empty queue.
    if (!rf)
        return nullptr;
    new_tasks = newidle_balance(rq, rf);
    if (new_tasks < 0)
        return RETRY_TASK;
    if (new_tasks > 0)
        goto again;
    update_idle_rq_clock_pelt(rq);
    return nullptr;
}

static task_struct *__pick_next_task_fair(rq *rq) { return pick_next_task_fair(rq, nullptr, nullptr); }

// Names the task that would run next but leaves current_entity and the tree alone. It does charge
// the running entity first, so that the comparison uses current values.
static task_struct *pick_task_fair(rq *rq)
{
    cfs_rq *cfs_rq = &rq->cfs;
    if (!cfs_rq->nr_running)
        return nullptr;
    fair_entity *curr = cfs_rq->current_entity;
    if (curr) {
        if (curr->on_rq)
            update_curr(cfs_rq);
        else
            curr = nullptr;
    }
    return task_of(pick_next_entity(cfs_rq, curr));
}

static void put_prev_task_fair(rq *rq, task_struct *prev)
{
    for (fair_entity *se = &prev->se; se; se = se->parent_group_entity)
        put_prev_entity(cfs_rq_of(se), se);
}

static void set_next_task_fair(rq *rq, task_struct *p, bool first)
{
    if (task_on_rq_queued(p))
        list_move(&p->se.group_link, &rq->cfs_tasks);
    for (fair_entity *se = &p->se; se; se = se->parent_group_entity)
        set_next_entity(cfs_rq_of(se), se);
}

static int balance_fair(rq *rq, task_struct *prev, rq_flags *rf)
{
    if (rq->nr_running)
        return 1;
    // A negative result, which pick_next_task_fair turns into RETRY_TASK, also counts as having
    // found something to run.
    return newidle_balance(rq, rf) != 0;
}

// ---- preemption -----------------------------------------------------------------------

static void check_preempt_tick(cfs_rq *cfs_rq, fair_entity *curr)
{
    u64 ideal_runtime = sched_slice(cfs_rq, curr);
    u64 delta_exec = curr->sum_exec_runtime - curr->slice_start_runtime;

    // A used-up slice forces a reschedule. The buddy marks are dropped as well, so that the entity
    // is not chosen again merely because it is a buddy.
    if (delta_exec > ideal_runtime) {
        resched_curr(rq_of(cfs_rq));
        clear_buddies(cfs_rq, curr);
        return;
    }
    // Below the minimum granularity the current entity goes on running. Past it, a lead over the
    // leftmost entity larger than the ideal slice ends the turn early.
    if (delta_exec < sysctl_sched_min_granularity)
        return;
    fair_entity *se = __pick_first_entity(cfs_rq);
    if (!se)
        return;
    s64 delta = vdiff(curr->vruntime, se->vruntime);
    if (delta < 0)
        return;
    if ((u64)delta > ideal_runtime)
        resched_curr(rq_of(cfs_rq));
}

static void entity_tick(cfs_rq *cfs_rq, fair_entity *curr, int queued)
{
    update_curr(cfs_rq);
    update_load_avg(cfs_rq, curr, UPDATE_TG);
    if (queued) {
        resched_curr(rq_of(cfs_rq));
        return;
    }
    // An armed hrtick timer already marks the end of the slice, so the regular tick leaves the
    // decision to it unless DOUBLE_TICK is set.
    if (!sched_feat(DOUBLE_TICK) && hrtimer_active(&rq_of(cfs_rq)->hrtick_timer))
        return;
    if (cfs_rq->nr_running > 1)
        check_preempt_tick(cfs_rq, curr);
}

static void task_tick_fair(rq *rq, task_struct *curr, int queued)
{
    for (fair_entity *se = &curr->se; se; se = se->parent_group_entity)
        entity_tick(cfs_rq_of(se), se, queued);
    update_misfit_status(curr, rq);
    update_overutilized_status(rq);
}

static void check_preempt_wakeup(rq *rq, task_struct *p, int wake_flags)
{
    task_struct *curr = rq->curr;
    fair_entity *se = &curr->se, *pse = &p->se;
    cfs_rq *cfs_rq = task_cfs_rq(curr);
    int scale = cfs_rq->nr_running >= sched_nr_latency;
    int next_buddy_marked = 0;
    int cse_is_idle, pse_is_idle;

    if (unlikely(se == pse))
        return;
    // The mark is set before the need_resched test, so that a reschedule already under way can
    // still favour the woken task.
    if (sched_feat(NEXT_BUDDY) && scale && !(wake_flags & WF_FORK)) {
        set_next_buddy(pse);
        next_buddy_marked = 1;
    }
    if (test_tsk_need_resched(curr))
        return;
    if (unlikely(task_has_idle_policy(curr)) && likely(!task_has_idle_policy(p)))
        goto preempt;
    // Batch and idle tasks do not preempt on wake-up; they wait for the tick or for the next pick.
    if (unlikely(p->policy != SCHED_NORMAL) || !sched_feat(WAKEUP_PREEMPTION))
        return;

    cse_is_idle = se_is_idle(se);
    pse_is_idle = se_is_idle(pse);
    if (cse_is_idle && !pse_is_idle)
        goto preempt;
    if (cse_is_idle != pse_is_idle)
        return;

    update_curr(cfs_rq_of(se));
    if (wakeup_preempt_entity(se, pse) == 1) {
        if (!next_buddy_marked)
            set_next_buddy(pse);
        goto preempt;
    }
    return;

preempt:
    resched_curr(rq);
    // The last buddy must be a queued fair entity, which neither the idle task nor a current task
    // already dequeued is.
    if (unlikely(!se->on_rq || curr == rq->idle))
        return;
    // Remembers the preempted task, so that it can resume soon after the woken one stops, if it is
    // still within a granularity of the leftmost.
    if (sched_feat(LAST_BUDDY) && scale && entity_is_task(se))
        set_last_buddy(se);
}

// ---- yield, fork, class changes -------------------------------------------------------

static void yield_task_fair(rq *rq)
{
    task_struct *curr = rq->curr;
    cfs_rq *cfs_rq = task_cfs_rq(curr);
    fair_entity *se = &curr->se;

    if (unlikely(rq->nr_running == 1))
        return;
    // Must come before set_skip_buddy, because clear_buddies would also erase a skip mark on this
    // entity.
    clear_buddies(cfs_rq, se);
    if (curr->policy != SCHED_BATCH) {
        update_rq_clock(rq);
        update_curr(cfs_rq);
        rq_clock_skip_update(rq);
    }
    set_skip_buddy(se);
}

static bool yield_to_task_fair(rq *rq, task_struct *p)
{
    fair_entity *se = &p->se;
    if (!se->on_rq)
        return false;
    // yield_task_fair clears only the marks of the current task, so the next-buddy mark on p
    // survives the yield.
    set_next_buddy(se);
    yield_task_fair(rq);
    return true;
}

static void task_fork_fair(task_struct *p)
{
    fair_entity *se = &p->se, *curr;
    rq *rq = this_rq();
    cfs_rq *cfs_rq;
    rq_flags rf;

    rq_lock(rq, &rf);
    update_rq_clock(rq);
    cfs_rq = task_cfs_rq(current);
    curr = cfs_rq->current_entity;
    if (curr) {
        update_curr(cfs_rq);
        se->vruntime = curr->vruntime;
    }
    // Needed before place_entity, whose slice computation reaches the queue's load through the
    // entity.
    se->owner_queue = cfs_rq;
    place_entity(cfs_rq, se, 1);
    // Swaps the two times so that the child is the earlier one: a parent at 100 and a child at 106
    // become 106 and 100. The parent is running and thus outside the tree, so its key may be
    // changed directly.
    if (sysctl_sched_child_runs_first && curr && entity_before(curr, se)) {
        u64 tmp = curr->vruntime;
        curr->vruntime = se->vruntime;
        se->vruntime = tmp;
        resched_curr(rq);
    }
    // The child's vruntime is kept relative until enqueue_entity adds the baseline of the queue it
    // finally joins.
    se->vruntime -= cfs_rq->min_vruntime;
    rq_unlock(rq, &rf);
}

// Tells whether the vruntime is already relative to a baseline, or will be made so by the dequeue
// and enqueue around the change. That holds for a queued task, a forked one that has not run yet,
// and a remote wake-up in progress, where migrate_task_rq_fair did the subtraction.
static bool vruntime_normalized(task_struct *p)
{
    fair_entity *se = &p->se;
    if (p->on_rq)
        return true;
    if (!se->sum_exec_runtime ||
        (READ_ONCE(p->__state) == TASK_WAKING && p->sched_remote_wakeup))
        return true;
    return false;
}

static void detach_task_cfs_rq(task_struct *p)
{
    fair_entity *se = &p->se;
    cfs_rq *cfs_rq = cfs_rq_of(se);
    if (!vruntime_normalized(p)) {
        // Limits the sleeper's lag while its vruntime is still absolute; only then is the baseline
        // taken off.
        place_entity(cfs_rq, se, 0);
        se->vruntime -= cfs_rq->min_vruntime;
    }
    detach_entity_cfs_rq(se);
}

static void attach_task_cfs_rq(task_struct *p)
{
    fair_entity *se = &p->se;
    cfs_rq *cfs_rq = cfs_rq_of(se);
    attach_entity_cfs_rq(se);
    if (!vruntime_normalized(p))
        se->vruntime += cfs_rq->min_vruntime;
}

static void switched_from_fair(rq *rq, task_struct *p) { detach_task_cfs_rq(p); }

static void switched_to_fair(rq *rq, task_struct *p)
{
    attach_task_cfs_rq(p);
    if (task_on_rq_queued(p)) {
        if (task_current(rq, p))
            resched_curr(rq);
        else
            check_preempt_curr(rq, p, 0);
    }
}

static void prio_changed_fair(rq *rq, task_struct *p, int oldprio)
{
    if (!task_on_rq_queued(p))
        return;
    if (rq->cfs.nr_running == 1)
        return;
    if (task_current(rq, p)) {
        // A larger prio number means a lower priority, so a running task gives way only when it
        // was lowered.
        if (p->prio > oldprio)
            resched_curr(rq);
    } else {
        check_preempt_curr(rq, p, 0);
    }
}

static void migrate_task_rq_fair(task_struct *p, int new_cpu)
{
    fair_entity *se = &p->se;
    // A waking task still has the absolute vruntime from its sleep. The old queue's baseline is
    // removed here, before owner_queue is switched below, and the enqueue with ENQUEUE_MIGRATED
    // adds the new one.
    if (READ_ONCE(p->__state) == TASK_WAKING) {
        cfs_rq *cfs_rq = cfs_rq_of(se);
        se->vruntime -= READ_ONCE(cfs_rq->min_vruntime);
    }
    if (!task_on_rq_migrating(p))
        remove_entity_load_avg(se);
    se->avg.last_update_time = 0;
    se->owner_queue = &cpu_rq(new_cpu)->cfs;
}

static void task_dead_fair(task_struct *p) { remove_entity_load_avg(&p->se); }

static unsigned int get_rr_interval_fair(rq *rq, task_struct *task)
{
    fair_entity *se = &task->se;
    if (!rq->cfs.load.weight)
        return 0;
    // Converts the slice from nanoseconds to jiffies, rounding down: with HZ at 250 a jiffy is 4
    // ms, so a 6 ms slice is reported as 1.
    return (unsigned int)(sched_slice(cfs_rq_of(se), se) / (NSEC_PER_SEC / HZ));
}

// The CPU factor depends on the number of online CPUs, so the tunables are rescaled when a run
// queue goes online or offline.
static void rq_online_fair(rq *rq) { update_sysctl(); }
static void rq_offline_fair(rq *rq) { update_sysctl(); }

// A new task's entity: its queue is the one of the CPU it was given.
void init_entity_fair(task_struct *p)
{
    p->se.owner_queue = &task_rq(p)->cfs;
    // A null parent makes the loops over the hierarchy run once, and the null own_queue below is
    // what marks the entity as a task.
    p->se.parent_group_entity = nullptr;
    p->se.own_queue = nullptr;
    p->se.hierarchy_depth = 0;
}

// pick_next_task is the wrapper that passes neither a previous task nor rq_flags, so through this
// table putting the previous task and balancing are left to the put_prev_task and balance hooks.
const sched_class fair_sched_class = {
    .enqueue_task = enqueue_task_fair,
    .dequeue_task = dequeue_task_fair,
    .yield_task = yield_task_fair,
    .yield_to_task = yield_to_task_fair,
    .check_preempt_curr = check_preempt_wakeup,
    .pick_next_task = __pick_next_task_fair,
    .put_prev_task = put_prev_task_fair,
    .set_next_task = set_next_task_fair,
    .balance = balance_fair,
    .select_task_rq = select_task_rq_fair,
    .pick_task = pick_task_fair,
    .migrate_task_rq = migrate_task_rq_fair,
    .task_woken = nullptr,
    .set_cpus_allowed = set_cpus_allowed_common,
    .rq_online = rq_online_fair,
    .rq_offline = rq_offline_fair,
    .find_lock_rq = nullptr,
    .task_tick = task_tick_fair,
    .task_fork = task_fork_fair,
    .task_dead = task_dead_fair,
    .switched_from = switched_from_fair,
    .switched_to = switched_to_fair,
    .prio_changed = prio_changed_fair,
    .get_rr_interval = get_rr_interval_fair,
    .update_curr = update_curr_fair,
    .task_change_group = nullptr,
};
