// Workqueues: the global state, pools and pool workqueues, creation of
// workqueues, the boot set-up, and the queueing of work items.
#include "workqueue_internal.h"
#include <ovrel/bug.h>
#include <ovrel/cpuhotplug.h>
#include <asm/barrier.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/jiffies.h>
#include <ovrel/kthread.h>
#include <ovrel/moduleparam.h>
#include <ovrel/percpu.h>
#include <ovrel/preempt.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/sched/isolation.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <ovrel/topology.h>
#include <ovrel/mmzone.h>

#undef MODULE_PARAM_PREFIX
// Accepts work items, picks the pool workqueue and worker pool for them, and creates the queues
// and pools behind this. The caller that sets WORK_PENDING in an item's data word owns the item;
// __queue_work then stores a pool workqueue pointer and colour flags there, and off the queue the
// word holds a pool ID. Items beyond max_active wait on inactive_works until pwq_dec_nr_in_flight
// or pwq_adjust_max_active moves them to the pool's worklist. Boot has two stages:
// workqueue_init_early makes pools and system queues, and workqueue_init adds the workers.
#define MODULE_PARAM_PREFIX "workqueue."

// ---- global state -----------------------------------------------------------------------------
DEFINE_MUTEX(wq_pool_mutex);
DEFINE_MUTEX(wq_pool_attach_mutex);
DEFINE_SPINLOCK(wq_mayday_lock);
LIST_HEAD(all_workqueues);
// Maps pool IDs to pools, so that an item off the queue can name its last pool by a number instead
// of a pointer.
idr worker_pool_idr;
// False until workqueue_init has run; alloc_workqueue creates no rescuers before that.
bool wq_online;
bool wq_numa_enabled;
// While true, pwq_adjust_max_active holds freezable queues at a max_active of 0.
bool workqueue_freezing;
cpumask wq_unbound_cpumask;
// This array and ordered_wq_attrs are indexed by priority, 0 for normal and 1 for WQ_HIGHPRI, in
// the same order as the per-CPU pools.
workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];
hlist_head unbound_pool_hash[1 << UNBOUND_POOL_HASH_ORDER];
kmem_cache *pwq_cache;
DEFINE_PER_CPU(worker_pool[NR_STD_WORKER_POOLS], cpu_worker_pools);

bool wq_power_efficient;
module_param_named(power_efficient, wq_power_efficient, bool, 0444);
bool wq_disable_numa;
module_param_named(disable_numa, wq_disable_numa, bool, 0444);
bool wq_debug_force_rr_cpu;
// Writable at run time (0644), unlike the two read-only parameters above, so wq_select_unbound_cpu
// tests it on each call.
module_param_named(debug_force_rr_cpu, wq_debug_force_rr_cpu, bool, 0644);

workqueue *system_wq;
workqueue *system_highpri_wq;
workqueue *system_long_wq;
workqueue *system_unbound_wq;
workqueue *system_freezable_wq;
workqueue *system_power_efficient_wq;
workqueue *system_freezable_power_efficient_wq;

// The last round-robin choice of unbound queueing, per CPU.
static DEFINE_PER_CPU(int, wq_rr_cpu_last);

// ---- data word ---------------------------------------------------------------------------------
static void set_work_data(work_struct *work, unsigned long data, unsigned long flags)
{
    // Only the owner of WORK_PENDING may rewrite the word; the plain store would otherwise
    // overwrite another CPU's change.
    WARN_ON_ONCE(!work_pending(work));
    atomic_long_set(&work->data, (long)(data | flags));
}

static void set_work_pwq(work_struct *work, pool_workqueue *pwq, unsigned long extra_flags)
{
    set_work_data(work, (unsigned long)pwq, WORK_PENDING | WORK_PWQ | extra_flags);
}

void set_work_pool_and_clear_pending(work_struct *work, int pool_id)
{
    // the item may be queued again as soon as PENDING is clear: order the
    // run's stores before it and this store before the function's loads
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    // Replaces the pool workqueue pointer and colour with the pool ID and drops PENDING in one
    // store, so no reader sees a half-changed word.
    set_work_data(work, work_offq_data(pool_id), 0);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

pool_workqueue *get_work_pwq(work_struct *work)
{
    // The word is read once, so that the flag test and the pointer come from the same value even
    // if the item changes meanwhile.
    unsigned long data = work_data_bits(work);
    return (data & WORK_PWQ) ? (pool_workqueue *)(data & WORK_PWQ_MASK) : nullptr;
}

// The pool the item is queued on or last ran on; null for none. Callers
// hold the RCU read lock or the pool mutex.
worker_pool *get_work_pool(work_struct *work)
{
    unsigned long data = work_data_bits(work);
    if (data & WORK_PWQ)
        return ((pool_workqueue *)(data & WORK_PWQ_MASK))->pool;
    int pool_id = work_data_offq_pool_id(data);
    if (pool_id == (int)WORK_POOL_NONE)
        return nullptr;
    // The ID can outlive its pool; the lookup then gives null, as for an item that never ran.
    return (worker_pool *)idr_find(&worker_pool_idr, (unsigned long)pool_id);
}

int get_work_pool_id(work_struct *work)
{
    unsigned long data = work_data_bits(work);
    if (data & WORK_PWQ)
        return ((pool_workqueue *)(data & WORK_PWQ_MASK))->pool->id;
    return work_data_offq_pool_id(data);
}

// ---- pools -------------------------------------------------------------------------------------
static unsigned int busy_hash_key(work_struct *work)
{
    // Multiplicative hash: the top bits of the product are the best mixed, and shifting by 64
    // minus the order leaves an index below the number of buckets. An order of 6 would shift by 58
    // and give 0 to 63.
    return (unsigned int)(((u64)(unsigned long)work * 0x61C8864680B583EBULL) >> (64 - BUSY_WORKER_HASH_ORDER));
}

worker *find_worker_executing_work(worker_pool *pool, work_struct *work)
{
    worker *w;
    // The address alone does not identify an item: its memory may be freed by its own function and
    // reused for another item while the worker still runs. Comparing the function as well keeps
    // most such newcomers from being taken for the running one.
    hlist_for_each_entry(w, &pool->busy_hash[busy_hash_key(work)], hentry)
        if (w->current_work == work && w->current_func == work->func)
            return w;
    return nullptr;
}

void hash_busy_worker(worker_pool *pool, worker *w, work_struct *work)
{
    // Must use the key of the item the worker is running, as find_worker_executing_work searches
    // just that bucket.
    hlist_add_head(&w->hentry, &pool->busy_hash[busy_hash_key(work)]);
}

int init_worker_pool(worker_pool *pool)
{
    spin_lock_init(&pool->lock);
    pool->cpu = -1;
    pool->node = -1;
    pool->id = -1;
    // The flag is or-ed in, so the pool must come in with its flags already set up, as zeroed
    // static storage is. workqueue_init clears it for the pools of online CPUs.
    pool->flags |= POOL_DISASSOCIATED;
    pool->watchdog_ts = jiffies;
    INIT_LIST_HEAD(&pool->worklist);
    INIT_LIST_HEAD(&pool->idle_list);
    for (auto &b : pool->busy_hash)
        b.first = nullptr;
    timer_setup(&pool->idle_timer, idle_worker_timeout, TIMER_DEFERRABLE);
    timer_setup(&pool->mayday_timer, pool_mayday_timeout, 0);
    INIT_LIST_HEAD(&pool->workers);
    ida_init(&pool->worker_ida);
    INIT_HLIST_NODE(&pool->hash_node);
    pool->refcnt = 1;
    // The one step whose failure is reported; it comes last, so on -ENOMEM all other fields are
    // already initialised.
    pool->attrs = alloc_workqueue_attrs();
    return pool->attrs ? 0 : -ENOMEM;
}

int worker_pool_assign_id(worker_pool *pool)
{
    // The upper bound of idr_alloc is exclusive, so the added 1 makes the highest ID usable.
    // Callers serialise this with wq_pool_mutex, as workqueue_init_early does.
    int ret = idr_alloc(&worker_pool_idr, pool, 0, WORK_OFFQ_POOL_MAX_ID + 1, GFP_KERNEL);
    if (ret >= 0) {
        pool->id = ret;
        return 0;
    }
    return ret;
}

workqueue_attrs *alloc_workqueue_attrs(void)
{
    auto *attrs = (workqueue_attrs *)kzalloc(sizeof(workqueue_attrs), GFP_KERNEL);
    if (!attrs)
        return nullptr;
    // New attributes allow every possible CPU; the zeroed allocation leaves nice at 0 and no_numa
    // false.
    cpumask_copy(&attrs->cpumask, cpu_possible_mask);
    return attrs;
}

void free_workqueue_attrs(workqueue_attrs *attrs) { kfree(attrs); }

// ---- pool workqueues ---------------------------------------------------------------------------
void get_pwq(pool_workqueue *pwq)
{
    // A count of zero means release has begun, and a new reference could no longer stop it.
    WARN_ON_ONCE(pwq->refcnt <= 0);
    pwq->refcnt++;
}

void put_pwq(pool_workqueue *pwq)
{
    // The count is a plain integer, so callers hold the pool lock; put_pwq_unlocked is the form
    // for those who do not.
    if (--pwq->refcnt)
        return;
    // only unbound pool workqueues are ever released
    if (WARN_ON_ONCE(!(pwq->wq->flags & WQ_UNBOUND)))
        return;
    // the release takes the pool mutex: not from under the pool lock
    queue_work(system_wq, &pwq->unbound_release_work);
}

void put_pwq_unlocked(pool_workqueue *pwq)
{
    if (!pwq)
        return;
    spin_lock_irq(&pwq->pool->lock);
    put_pwq(pwq);
    spin_unlock_irq(&pwq->pool->lock);
}

void init_pwq(pool_workqueue *pwq, workqueue *wq, worker_pool *pool)
{
    // The pointer shares the data word with flag bits, so its low bits must be zero. pwq_cache
    // aligns to 256 bytes for this, which leaves eight bits free.
    BUG_ON((unsigned long)pwq & ~WORK_PWQ_MASK);
    memset(pwq, 0, sizeof(*pwq));
    pwq->pool = pool;
    pwq->wq = wq;
    // Matches no colour, so pwq_dec_nr_in_flight reports to no flusher until a flush sets a real
    // one.
    pwq->flush_color = -1;
    // The base reference. insert_work adds one for each queued item and pwq_dec_nr_in_flight drops
    // it.
    pwq->refcnt = 1;
    INIT_LIST_HEAD(&pwq->inactive_works);
    INIT_LIST_HEAD(&pwq->pwqs_node);
    INIT_LIST_HEAD(&pwq->mayday_node);
    INIT_WORK(&pwq->unbound_release_work, pwq_unbound_release_workfn);
}

// Under the workqueue's mutex.
void link_pwq(pool_workqueue *pwq)
{
    workqueue *wq = pwq->wq;
    // Already linked: a second call changes nothing.
    if (!list_empty(&pwq->pwqs_node))
        return;
    // Adopt the queue's current colour before becoming visible, so that the first items are
    // counted in the colour now in use.
    pwq->work_color = wq->work_color;
    pwq_adjust_max_active(pwq);
    // Orders the settings above before the linking, for readers that walk the list without the
    // mutex.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    list_add(&pwq->pwqs_node, &wq->pwqs);
}

void pwq_adjust_max_active(pool_workqueue *pwq)
{
    workqueue *wq = pwq->wq;
    bool freezable = wq->flags & WQ_FREEZABLE;
    // Skips the pool lock when nothing changes. Freezable queues go on, because their limit also
    // depends on workqueue_freezing.
    if (!freezable && pwq->max_active == wq->saved_max_active)
        return;
    unsigned long flags;
    spin_lock_irqsave(&pwq->pool->lock, flags);
    if (!freezable || !workqueue_freezing) {
        bool kick = false;
        pwq->max_active = wq->saved_max_active;
        // Raising the limit lets waiting items in, oldest first. With nr_active 1, a new limit of
        // 4 and five waiting items, three are activated and two stay.
        while (!list_empty(&pwq->inactive_works) && pwq->nr_active < pwq->max_active) {
            pwq_activate_inactive_work(list_first_entry(&pwq->inactive_works, work_struct, entry));
            kick = true;
        }
        // Activation only moves items between lists, so the pool must be woken here; one wake-up
        // covers the whole batch.
        if (kick)
            wake_up_worker(pwq->pool);
    } else {
        // With a limit of 0 the test in __queue_work fails for each new item, which then waits on
        // inactive_works; items already active are left alone.
        pwq->max_active = 0;
    }
    spin_unlock_irqrestore(&pwq->pool->lock, flags);
}

// Moves the item and the items linked behind it to the tail of head.
void move_linked_works(work_struct *work, list_head *head, work_struct **nextp)
{
    list_head *pos = &work->entry;
    for (;;) {
        // Both the successor and the linked flag are read before the move, which rewrites the
        // entry's pointers. If A and B carry WORK_LINKED and C does not, A, B and C move in order
        // and nextp gets what followed C.
        list_head *next = pos->next;
        bool linked = work_data_bits(list_entry(pos, work_struct, entry)) & WORK_LINKED;
        list_move_tail(pos, head);
        if (!linked) {
            // may be the list head itself: callers compare against it
            if (nextp)
                *nextp = list_entry(next, work_struct, entry);
            return;
        }
        pos = next;
    }
}

void pwq_activate_inactive_work(work_struct *work)
{
    pool_workqueue *pwq = get_work_pwq(work);
    // An empty worklist may have an old timestamp; restarting it keeps the idle time from counting
    // as a stall.
    if (list_empty(&pwq->pool->worklist))
        pwq->pool->watchdog_ts = jiffies;
    move_linked_works(work, &pwq->pool->worklist, nullptr);
    // Only the first item loses WORK_INACTIVE and only one is added to nr_active. Items linked
    // behind it keep their flags, which pwq_dec_nr_in_flight checks before lowering nr_active.
    atomic_long_and(~(long)WORK_INACTIVE, &work->data);
    pwq->nr_active++;
}

void pwq_dec_nr_in_flight(pool_workqueue *pwq, unsigned long work_data)
{
    // The caller passes the data word because the item's own word loses its colour in
    // set_work_pool_and_clear_pending. Runs under the pool lock.
    int color = work_data_color(work_data);
    if (!(work_data & WORK_INACTIVE)) {
        pwq->nr_active--;
        // The finished item frees one place, so at most one waiting item is let in. It is not
        // woken for here.
        if (!list_empty(&pwq->inactive_works) && pwq->nr_active < pwq->max_active)
            pwq_activate_inactive_work(list_first_entry(&pwq->inactive_works, work_struct, entry));
    }
    pwq->nr_in_flight[color]--;
    // Waiting items are counted too, so zero means that nothing of this colour remains here,
    // active or inactive. Resetting flush_color makes this pool workqueue report once per flush.
    if (color == pwq->flush_color && !pwq->nr_in_flight[color]) {
        pwq->flush_color = -1;
        // the last pool workqueue of the colour wakes the first flusher
        if (atomic_dec_and_test(&pwq->wq->nr_pwqs_to_flush))
            complete(&pwq->wq->first_flusher->done);
    }
    // Must come last: it may drop the final reference and start the release of pwq.
    put_pwq(pwq);
}

// ---- queueing ----------------------------------------------------------------------------------
void insert_work(pool_workqueue *pwq, work_struct *work, list_head *head, unsigned long extra_flags)
{
    set_work_pwq(work, pwq, extra_flags);
    list_add_tail(&work->entry, head);
    // Keeps pwq alive while the item is in flight; pwq_dec_nr_in_flight gives the reference back.
    get_pwq(pwq);
    // If some worker of the pool is running, it is left to pick up the item, which avoids a
    // needless wake-up.
    if (!pwq->pool->nr_running)
        wake_up_worker(pwq->pool);
}

// Chained work: queued by a worker of the same workqueue.
static bool is_chained_work(workqueue *wq)
{
    worker *w = current_wq_worker();
    return w && w->current_pwq && w->current_pwq->wq == wq;
}

static int wq_select_unbound_cpu(int cpu)
{
    if (!wq_debug_force_rr_cpu) {
        // The local CPU is preferred when allowed, for locality; the round-robin search is for
        // CPUs outside the mask or for the forced mode.
        if (cpumask_test_cpu(cpu, &wq_unbound_cpumask))
            return cpu;
    } else {
        pr_warn_once("workqueue: round-robin CPU selection forced, expect performance impact\n");
    }
    if (cpumask_empty(&wq_unbound_cpumask))
        return cpu;
    int last = this_cpu_read(wq_rr_cpu_last);
    int next = -1;
    // Searches after the last choice, then wraps to 0. With CPUs 0, 2 and 3 allowed and online, a
    // last choice of 2 gives 3, and then 3 gives 0. The last choice is per CPU, so no lock is
    // needed.
    for (int c = last + 1; c < (int)nr_cpu_ids; c++)
        if (cpumask_test_cpu(c, &wq_unbound_cpumask) && cpu_online((unsigned int)c)) {
            next = c;
            break;
        }
    if (next < 0)
        for (int c = 0; c < (int)nr_cpu_ids; c++)
            if (cpumask_test_cpu(c, &wq_unbound_cpumask) && cpu_online((unsigned int)c)) {
                next = c;
                break;
            }
    // No allowed CPU is online: the caller's CPU serves as the fallback.
    if (next < 0)
        return cpu;
    this_cpu_write(wq_rr_cpu_last, next);
    return next;
}

static pool_workqueue *unbound_pwq_by_node(workqueue *wq, int node)
{
    // Covers a CPU without a known node, such as node -1, which must not index the table.
    if (node < 0 || node >= nr_node_ids)
        return READ_ONCE(wq->dfl_pwq);
    return READ_ONCE(wq->numa_pwq_tbl[node]);
}

// Interrupts disabled, WORK_PENDING owned by the caller.
void __queue_work(int cpu, workqueue *wq, work_struct *work) __no_thread_safety_analysis
{
    // (the analysis cannot follow the pool lock chosen at run time)
    pool_workqueue *pwq;
    worker_pool *last_pool;
    // Keeps the original request, since cpu is overwritten below and a retry must choose afresh.
    unsigned int req_cpu = (unsigned int)cpu;

    // A draining queue takes only items queued by its own workers, so that running chains can
    // finish while outsiders are turned away.
    if (unlikely(wq->flags & __WQ_DRAINING) && WARN_ON_ONCE(!is_chained_work(wq)))
        return;
    // Keeps the pools and pool workqueues found below from being freed before their lock is taken.
    rcu_read_lock();
retry:
    if (wq->flags & WQ_UNBOUND) {
        if (req_cpu == WORK_CPU_UNBOUND)
            cpu = wq_select_unbound_cpu(raw_smp_processor_id());
        pwq = unbound_pwq_by_node(wq, cpu_to_node(cpu));
    } else {
        if (req_cpu == WORK_CPU_UNBOUND)
            cpu = raw_smp_processor_id();
        pwq = per_cpu_ptr(wq->cpu_pwqs, cpu);
    }

    // an item still running on another pool is queued behind itself there
    last_pool = get_work_pool(work);
    // Queueing on the pool that still runs the item keeps two workers from running it at once: the
    // busy worker there can be found under that pool's lock. If the item runs for another
    // workqueue, the pwq chosen above stays.
    if (last_pool && last_pool != pwq->pool) {
        spin_lock(&last_pool->lock);
        worker *w = find_worker_executing_work(last_pool, work);
        if (w && w->current_pwq->wq == wq) {
            // The lock of last_pool stays held and is now the lock of pwq->pool, so all branches
            // reach the code below with the right lock.
            pwq = w->current_pwq;
        } else {
            spin_unlock(&last_pool->lock);
            spin_lock(&pwq->pool->lock);
        }
    } else {
        spin_lock(&pwq->pool->lock);
    }

    if (unlikely(!pwq->refcnt)) {
        if (wq->flags & WQ_UNBOUND) {
            // being replaced by an attribute change: take the new one
            spin_unlock(&pwq->pool->lock);
            cpu_relax();
            goto retry;
        }
        WARN_ONCE(true, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, cpu);
    }

    // A pending item must not be on a list yet; linking it twice would corrupt both lists, so it
    // is left before any counter changes.
    if (WARN_ON(!list_empty(&work->entry)))
        goto out;

    {
        // Counts active and inactive items alike. The colour also goes into the item's flags, so
        // completion lowers the same counter even if work_color has moved on by then.
        pwq->nr_in_flight[pwq->work_color]++;
        unsigned long work_flags = work_color_to_flags(pwq->work_color);
        list_head *worklist;
        // With max_active 2, the first two items go to the worklist and a third waits on
        // inactive_works until one of them finishes.
        if (likely(pwq->nr_active < pwq->max_active)) {
            pwq->nr_active++;
            worklist = &pwq->pool->worklist;
            if (list_empty(worklist))
                pwq->pool->watchdog_ts = jiffies;
        } else {
            work_flags |= WORK_INACTIVE;
            worklist = &pwq->inactive_works;
        }
        insert_work(pwq, work, worklist, work_flags);
    }
out:
    spin_unlock(&pwq->pool->lock);
    rcu_read_unlock();
}

bool queue_work_on(int cpu, workqueue *wq, work_struct *work)
{
    bool ret = false;
    unsigned long flags;
    // Between setting PENDING and linking the item, it is owned but on no list. Interrupts stay
    // off so that a handler on this CPU cannot meet it in that state.
    local_irq_save(flags);
    // The atomic test lets one caller win. The others get false, and their request merges with the
    // one already pending.
    if (!test_and_set_bit(WORK_PENDING_BIT, (unsigned long *)&work->data)) {
        __queue_work(cpu, wq, work);
        ret = true;
    }
    local_irq_restore(flags);
    return ret;
}

static int workqueue_select_cpu_near(int node)
{
    if (!wq_numa_enabled || node < 0 || node >= 16 || node >= nr_node_ids || !node_online(node))
        return WORK_CPU_UNBOUND;
    int cpu = raw_smp_processor_id();
    // The current CPU is taken if it is on the node, before any other online CPU there. Otherwise
    // WORK_CPU_UNBOUND leaves the choice to __queue_work.
    if (node == cpu_to_node(cpu))
        return cpu;
    unsigned int c;
    for_each_online_cpu(c)
        if (cpu_to_node((int)c) == node)
            return (int)c;
    return WORK_CPU_UNBOUND;
}

bool queue_work_node(int node, workqueue *wq, work_struct *work)
{
    // Only warns: on a per-CPU queue the item is still queued, on the chosen CPU.
    WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND));
    bool ret = false;
    unsigned long flags;
    local_irq_save(flags);
    if (!test_and_set_bit(WORK_PENDING_BIT, (unsigned long *)&work->data)) {
        __queue_work(workqueue_select_cpu_near(node), wq, work);
        ret = true;
    }
    local_irq_restore(flags);
    return ret;
}

void init_delayed_work_timer(delayed_work *dwork, unsigned int tflags)
{
    // Delayed work must be set up with this callback, as __queue_delayed_work warns about any
    // other.
    timer_setup(&dwork->timer, delayed_work_timer_fn, tflags | TIMER_IRQSAFE);
}

void delayed_work_timer_fn(timer_list *t)
{
    delayed_work *dwork = from_timer(dwork, t, timer);
    // timer callbacks may run with interrupts enabled
    unsigned long flags;
    local_irq_save(flags);
    // PENDING has been set since the timer was armed, so it is not tested again here.
    __queue_work(dwork->cpu, dwork->wq, &dwork->work);
    local_irq_restore(flags);
}

static void __queue_delayed_work(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay)
{
    timer_list *timer = &dwork->timer;
    work_struct *work = &dwork->work;
    WARN_ON_ONCE(!wq);
    WARN_ON_ONCE(timer->function != delayed_work_timer_fn);
    WARN_ON_ONCE(timer_pending(timer));
    WARN_ON_ONCE(!list_empty(&work->entry));

    // Without a delay the timer is bypassed, and the item is queued before the call returns.
    if (!delay) {
        __queue_work(cpu, wq, &dwork->work);
        return;
    }
    // Saved for delayed_work_timer_fn, which gets nothing but the timer; both must be set before
    // the timer is armed.
    dwork->wq = wq;
    dwork->cpu = cpu;
    timer->expires = jiffies + delay;
    if (cpu != WORK_CPU_UNBOUND)
        add_timer_on(timer, cpu);
    else
        add_timer(timer);
}

bool queue_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay)
{
    bool ret = false;
    unsigned long flags;
    local_irq_save(flags);
    // PENDING stays set while the timer runs, so a second call returns false and leaves the old
    // delay in place; mod_delayed_work_on is the call that changes it.
    if (!test_and_set_bit(WORK_PENDING_BIT, (unsigned long *)&dwork->work.data)) {
        __queue_delayed_work(cpu, wq, dwork, delay);
        ret = true;
    }
    local_irq_restore(flags);
    return ret;
}


bool mod_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay)
{
    unsigned long flags;
    int ret;
    do {
        // On success this call owns PENDING and interrupts are off, with the old state in flags;
        // hence the restore below belongs to this branch alone.
        ret = try_to_grab_pending(&dwork->work, true, &flags);
    } while (unlikely(ret == -EAGAIN));
    if (likely(ret >= 0)) {
        __queue_delayed_work(cpu, wq, dwork, delay);
        local_irq_restore(flags);
    }
    // -ENOENT (a cancel is running) counts as pending
    return ret;
}

static void rcu_work_rcufn(rcu_head *rcu)
{
    rcu_work *rwork = container_of(rcu, rcu_work, rcu);
    unsigned long flags;
    local_irq_save(flags);
    // Reached after a grace period with PENDING still held from queue_rcu_work, so the item goes
    // straight to __queue_work.
    __queue_work(WORK_CPU_UNBOUND, rwork->wq, &rwork->work);
    local_irq_restore(flags);
}

bool queue_rcu_work(workqueue *wq, rcu_work *rwork)
{
    work_struct *work = &rwork->work;
    if (!test_and_set_bit(WORK_PENDING_BIT, (unsigned long *)&work->data)) {
        // Written only after winning PENDING, so a losing caller cannot redirect an item that is
        // waiting for its grace period.
        rwork->wq = wq;
        call_rcu(&rwork->rcu, rcu_work_rcufn);
        return true;
    }
    return false;
}

int execute_in_process_context(work_func_t fn, execute_work *ew)
{
    // Outside interrupt context the function runs at once and 0 is returned; otherwise it runs
    // later and 1 is returned, and ew must stay valid until then.
    if (!in_interrupt()) {
        fn(&ew->work);
        return 0;
    }
    INIT_WORK(&ew->work, fn);
    schedule_work(&ew->work);
    return 1;
}

// ---- introspection -----------------------------------------------------------------------------
worker *current_wq_worker(void)
{
    // In an interrupt, current is merely the interrupted task, and kthread_data points to a worker
    // only for tasks with PF_WQ_WORKER.
    if (in_task() && (current->flags & PF_WQ_WORKER))
        return (worker *)kthread_data(current);
    return nullptr;
}

work_struct *current_work(void)
{
    worker *w = current_wq_worker();
    return w ? w->current_work : nullptr;
}

bool current_is_workqueue_rescuer(void)
{
    worker *w = current_wq_worker();
    return w && w->rescue_wq;
}

bool workqueue_congested(int cpu, workqueue *wq)
{
    rcu_read_lock();
    if (cpu == WORK_CPU_UNBOUND)
        cpu = smp_processor_id();
    pool_workqueue *pwq;
    if (!(wq->flags & WQ_UNBOUND))
        pwq = per_cpu_ptr(wq->cpu_pwqs, cpu);
    else
        pwq = unbound_pwq_by_node(wq, cpu_to_node(cpu));
    // Only a hint, since the pool lock is not taken and the list may change before the caller acts
    // on it.
    bool ret = !list_empty(&pwq->inactive_works);
    rcu_read_unlock();
    return ret;
}

void set_worker_desc(const char *fmt, ...)
{
    worker *w = current_wq_worker();
    // Does nothing outside a worker; longer text is cut to the size of desc.
    if (!w)
        return;
    va_list args;
    va_start(args, fmt);
    vsnprintf(w->desc, sizeof(w->desc), fmt, args);
    va_end(args);
}

work_func_t wq_worker_last_func(task_struct *task)
{
    // The task must be a worker: unlike current_wq_worker, this does not check.
    worker *w = (worker *)kthread_data(task);
    return w->last_func;
}

// ---- creation ----------------------------------------------------------------------------------
int alloc_and_link_pwqs(workqueue *wq)
{
    // Doubles as an array index: false picks the normal pool or attributes, true the high-priority
    // ones.
    bool highpri = wq->flags & WQ_HIGHPRI;
    if (!(wq->flags & WQ_UNBOUND)) {
        // Per-CPU queues get one pool workqueue for each possible CPU, so a CPU that comes online
        // later already has its own.
        wq->cpu_pwqs = (pool_workqueue *)__alloc_percpu(sizeof(pool_workqueue), alignof(pool_workqueue));
        if (!wq->cpu_pwqs)
            return -ENOMEM;
        int cpu;
        for_each_possible_cpu(cpu) {
            pool_workqueue *pwq = per_cpu_ptr(wq->cpu_pwqs, cpu);
            init_pwq(pwq, wq, &per_cpu(cpu_worker_pools, cpu)[highpri]);
            mutex_lock(&wq->mutex);
            link_pwq(pwq);
            mutex_unlock(&wq->mutex);
        }
        return 0;
    }
    // Holds off CPU hotplug while the attributes are applied, so that the set of online CPUs stays
    // put.
    cpus_read_lock();
    int ret;
    if (wq->flags & __WQ_ORDERED) {
        ret = apply_workqueue_attrs(wq, ordered_wq_attrs[highpri]);
        // an ordered queue must feed exactly its default pool workqueue
        WARN(!ret && (wq->pwqs.next != &wq->dfl_pwq->pwqs_node || wq->pwqs.prev != &wq->dfl_pwq->pwqs_node),
             "ordering guarantee broken for workqueue %s\n", wq->name);
    } else {
        ret = apply_workqueue_attrs(wq, unbound_std_wq_attrs[highpri]);
    }
    cpus_read_unlock();
    return ret;
}

void rcu_free_wq(rcu_head *rcu)
{
    workqueue *wq = container_of(rcu, workqueue, rcu);
    if (!(wq->flags & WQ_UNBOUND))
        free_percpu(wq->cpu_pwqs);
    else
        free_workqueue_attrs(wq->unbound_attrs);
    // The node table was allocated together with the queue and goes with it.
    kfree(wq);
}

workqueue *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
{
    // The flags are settled first, because the table size, the limit and the kind of pool
    // workqueues all depend on them.
    flags = wq_creation_flags(flags, max_active, wq_power_efficient);

    size_t tbl_size = 0;
    // Room for one pointer per node behind the structure: four nodes with 8-byte pointers add 32
    // bytes.
    if (flags & WQ_UNBOUND)
        tbl_size = (size_t)nr_node_ids * sizeof(pool_workqueue *);
    auto *wq = (workqueue *)kzalloc(sizeof(workqueue) + tbl_size, GFP_KERNEL);
    if (!wq)
        return nullptr;
    if (flags & WQ_UNBOUND) {
        wq->unbound_attrs = alloc_workqueue_attrs();
        if (!wq->unbound_attrs) {
            kfree(wq);
            return nullptr;
        }
    }

    va_list args;
    va_start(args, max_active);
    vsnprintf(wq->name, sizeof(wq->name), fmt, args);
    va_end(args);

    max_active = wq_clamp_max_active(max_active, flags, wq->name, (int)num_possible_cpus());

    wq->flags = flags;
    wq->saved_max_active = max_active;
    mutex_init(&wq->mutex);
    atomic_set(&wq->nr_pwqs_to_flush, 0);
    INIT_LIST_HEAD(&wq->pwqs);
    INIT_LIST_HEAD(&wq->flusher_queue);
    INIT_LIST_HEAD(&wq->flusher_overflow);
    INIT_LIST_HEAD(&wq->maydays);
    INIT_LIST_HEAD(&wq->list);

    if (alloc_and_link_pwqs(wq) < 0) {
        // Once pool workqueues are linked, destroy_workqueue must undo them; with none linked, the
        // pieces are freed by hand.
        if (!list_empty(&wq->pwqs)) {
            destroy_workqueue(wq);
            return nullptr;
        }
        if (!(flags & WQ_UNBOUND))
            free_percpu(wq->cpu_pwqs);
        free_workqueue_attrs(wq->unbound_attrs);
        kfree(wq);
        return nullptr;
    }

    // Before workqueue_init there are no rescuers; it makes them later for the queues already on
    // all_workqueues.
    if (wq_online && (wq->flags & WQ_MEM_RECLAIM) && init_rescuer(wq) < 0) {
        destroy_workqueue(wq);
        return nullptr;
    }
    if ((wq->flags & WQ_SYSFS) && workqueue_sysfs_register(wq)) {
        destroy_workqueue(wq);
        return nullptr;
    }

    // workqueue_freezing may have changed since link_pwq read it. Adjusting again and joining
    // all_workqueues under one hold of the pool mutex leaves no gap in which a change could miss
    // this queue.
    mutex_lock(&wq_pool_mutex);
    mutex_lock(&wq->mutex);
    pool_workqueue *pwq;
    for_each_pwq(pwq, wq)
        pwq_adjust_max_active(pwq);
    mutex_unlock(&wq->mutex);
    list_add_tail(&wq->list, &all_workqueues);
    mutex_unlock(&wq_pool_mutex);
    return wq;
}

void workqueue_set_max_active(workqueue *wq, int max_active)
{
    if (WARN_ON(wq->flags & __WQ_ORDERED_EXPLICIT))
        return;
    max_active = wq_clamp_max_active(max_active, wq->flags, wq->name, (int)num_possible_cpus());
    mutex_lock(&wq->mutex);
    // An implicitly ordered queue loses its ordering once a limit is set; explicitly ordered
    // queues were turned away above.
    wq->flags &= ~__WQ_ORDERED;
    // Set before the loop, as pwq_adjust_max_active reads it. A lower limit does not stop active
    // items; it only holds back new ones.
    wq->saved_max_active = max_active;
    pool_workqueue *pwq;
    for_each_pwq(pwq, wq)
        pwq_adjust_max_active(pwq);
    mutex_unlock(&wq->mutex);
}

// ---- boot --------------------------------------------------------------------------------------
void __init workqueue_init_early(void)
{
    int std_nice[NR_STD_WORKER_POOLS] = {0, HIGHPRI_NICE_LEVEL};

    idr_init(&worker_pool_idr);
    cpumask_copy(&wq_unbound_cpumask, housekeeping_cpumask(HK_TYPE_WQ));
    // Only CPUs in both housekeeping masks remain: 0-3 and 0-1 give 0-1.
    cpumask_and(&wq_unbound_cpumask, &wq_unbound_cpumask, housekeeping_cpumask(HK_TYPE_DOMAIN));

    pwq_cache = kmem_cache_create("pool_workqueue", sizeof(pool_workqueue), 256, SLAB_PANIC_ON_FAILURE,
                                  nullptr);

    int cpu;
    for_each_possible_cpu(cpu) {
        int i = 0;
        worker_pool *pool;
        for_each_cpu_worker_pool(pool, cpu) {
            BUG_ON(init_worker_pool(pool));
            pool->cpu = cpu;
            cpumask_copy(&pool->attrs->cpumask, cpumask_of((unsigned int)cpu));
            pool->attrs->nice = std_nice[i++];
            // workqueue_init reads the node again, after wq_numa_init.
            pool->node = cpu_to_node(cpu);
            mutex_lock(&wq_pool_mutex);
            BUG_ON(worker_pool_assign_id(pool));
            mutex_unlock(&wq_pool_mutex);
        }
    }

    for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
        workqueue_attrs *attrs;
        BUG_ON(!(attrs = alloc_workqueue_attrs()));
        attrs->nice = std_nice[i];
        unbound_std_wq_attrs[i] = attrs;
        // ordered queues are not split by node: one pool workqueue keeps order
        BUG_ON(!(attrs = alloc_workqueue_attrs()));
        attrs->nice = std_nice[i];
        attrs->no_numa = true;
        ordered_wq_attrs[i] = attrs;
    }

    // Needs the pools and attributes above, because alloc_workqueue links to them. Items can be
    // queued from here on, but run only once workqueue_init has created workers.
    system_wq = alloc_workqueue("events", 0, 0);
    system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGHPRI, 0);
    system_long_wq = alloc_workqueue("events_long", 0, 0);
    system_unbound_wq = alloc_workqueue("events_unbound", WQ_UNBOUND,
                                        wq_unbound_max_active_for((int)num_possible_cpus()));
    system_freezable_wq = alloc_workqueue("events_freezable", WQ_FREEZABLE, 0);
    system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQ_POWER_EFFICIENT, 0);
    system_freezable_power_efficient_wq =
        alloc_workqueue("events_freezable_power_efficient", WQ_FREEZABLE | WQ_POWER_EFFICIENT, 0);
    BUG_ON(!system_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq ||
           !system_freezable_wq || !system_power_efficient_wq || !system_freezable_power_efficient_wq);
}

void __init workqueue_init(void)
{
    wq_numa_init();

    mutex_lock(&wq_pool_mutex);
    int cpu;
    for_each_possible_cpu(cpu) {
        worker_pool *pool;
        for_each_cpu_worker_pool(pool, cpu)
            pool->node = cpu_to_node(cpu);
    }
    workqueue *wq;
    list_for_each_entry(wq, &all_workqueues, list) {
        wq_update_unbound_numa(wq, smp_processor_id(), true);
        if ((wq->flags & WQ_MEM_RECLAIM) && !wq->rescuer && init_rescuer(wq) < 0)
            WARN(true, "workqueue: failed to create early rescuer for %s", wq->name);
    }
    mutex_unlock(&wq_pool_mutex);

    unsigned int ucpu;
    for_each_online_cpu(ucpu) {
        worker_pool *pool;
        for_each_cpu_worker_pool(pool, (int)ucpu) {
            // Only pools of online CPUs are marked as associated and given a first worker; those
            // of offline CPUs keep the flag from init_worker_pool.
            pool->flags &= ~POOL_DISASSOCIATED;
            BUG_ON(!create_worker(pool));
        }
    }
    // Unbound pools made since workqueue_init_early have no worker yet, so items queued on them
    // are still waiting.
    for (auto &bucket : unbound_pool_hash) {
        worker_pool *pool;
        hlist_for_each_entry(pool, &bucket, hash_node)
            BUG_ON(!create_worker(pool));
    }
    // Set last, after the early queues got their rescuers above; from now on alloc_workqueue
    // creates them itself.
    wq_online = true;
}
