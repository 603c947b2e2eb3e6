// Unbound worker pools shared by attributes, atomic attribute changes with
// per-node pool workqueues, the unbound CPU mask, freezing, the CPU-hotplug
// callbacks, destruction of workqueues and the busy report.
#include "workqueue_internal.h"
#include <ovrel/bug.h>
#include <ovrel/cpuhotplug.h>
#include <ovrel/errno.h>
#include <ovrel/jiffies.h>
#include <ovrel/kthread.h>
#include <ovrel/mmzone.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/topology.h>

// Per node, its possible CPUs (NUMA affinity only).
static cpumask *wq_numa_possible_cpumask;
// The hotplug path's scratch attributes (serialised by the hotplug lock).
static workqueue_attrs *wq_update_unbound_numa_attrs_buf;

// ---- unbound pools ----------------------------------------------------------------------------
static void rcu_free_pool(rcu_head *rcu)
{
    // Runs after a grace period, so code that looked the pool up inside an RCU read section can go
    // on using its lock and attributes until it leaves that section.
    worker_pool *pool = container_of(rcu, worker_pool, rcu);
    ida_destroy(&pool->worker_ida);
    free_workqueue_attrs(pool->attrs);
    kfree(pool);
}

// Under wq_pool_mutex.
void put_unbound_pool(worker_pool *pool) __no_thread_safety_analysis
{
    // (the pool lock is held across the wait for the manager)
    if (--pool->refcnt)
        return;
    // The last reference is gone here, but a per-CPU pool or one with queued work is left
    // allocated after the warning, since tearing it down would strand its items.
    if (WARN_ON(pool->cpu >= 0) || WARN_ON(!list_empty(&pool->worklist)))
        return;
    // A pool that failed in get_unbound_pool() before it got an id also comes through here, so the
    // removal depends on the id being valid.
    if (pool->id >= 0)
        idr_remove(&worker_pool_idr, (unsigned long)pool->id);
    // The pool leaves the hash before its workers go. Lookup and removal both run under
    // wq_pool_mutex, so get_unbound_pool() can't hand out a pool that is being torn down.
    hlist_del_init(&pool->hash_node);

    // become the manager so that no worker is created meanwhile
    spin_lock_irq(&pool->lock);
    // The flag is tested under the pool lock and the task joins the wait queue before that lock is
    // dropped, so a wake-up between the test and schedule() is not lost. wq_manager_wait is shared
    // by the pools, so a wake-up may concern another one and the flag is tested again.
    for (;;) {
        if (!(pool->flags & POOL_MANAGER_ACTIVE))
            break;
        DEFINE_WAIT(wait);
        prepare_to_wait(&wq_manager_wait, &wait, TASK_UNINTERRUPTIBLE);
        spin_unlock_irq(&pool->lock);
        schedule();
        finish_wait(&wq_manager_wait, &wait);
        spin_lock_irq(&pool->lock);
    }
    pool->flags |= POOL_MANAGER_ACTIVE;
    worker *w;
    // With the last reference gone the workers should be idle. The loop takes the head until the
    // list is empty, so it relies on destroy_worker() to unlink the worker it is given.
    while ((w = list_first_entry_or_null(&pool->idle_list, worker, entry)))
        destroy_worker(w);
    WARN_ON(pool->nr_workers || pool->nr_idle);
    spin_unlock_irq(&pool->lock);

    // Worker threads can still be attached to the pool after destroy_worker(). The completion
    // lives on this stack, so the wait must finish before the function returns. List and pointer
    // are handled under the attach mutex: the last worker to detach either finds the pointer or
    // has already emptied the list.
    completion detach_completion;
    bool wait = false;
    mutex_lock(&wq_pool_attach_mutex);
    if (!list_empty(&pool->workers)) {
        init_completion(&detach_completion);
        pool->detach_completion = &detach_completion;
        wait = true;
    }
    mutex_unlock(&wq_pool_attach_mutex);
    if (wait)
        wait_for_completion(&detach_completion);

    // The timers are stopped once the workers are gone, so no worker can arm them again, and a
    // handler that is already running is waited for before the pool is handed to RCU.
    timer_delete_sync(&pool->idle_timer);
    timer_delete_sync(&pool->mayday_timer);
    call_rcu(&pool->rcu, rcu_free_pool);
}

// Under wq_pool_mutex: the pool with these attributes, shared or new.
static worker_pool *get_unbound_pool(const workqueue_attrs *attrs)
{
    // The hash only picks the bucket and wqattrs_equal() decides, so a collision does no harm. On
    // a hit or a miss the caller receives one reference, which it gives back with
    // put_unbound_pool().
    u32 hash = wqattrs_hash(attrs);
    unsigned int bucket = wqattrs_bucket(hash);
    worker_pool *pool;
    hlist_for_each_entry(pool, &unbound_pool_hash[bucket], hash_node) {
        if (wqattrs_equal(pool->attrs, attrs)) {
            pool->refcnt++;
            return pool;
        }
    }

    // The pool's memory goes to a node that contains the whole mask, if there is one. With CPUs
    // 0-3 on node 0 and 4-7 on node 1, mask 4-5 selects node 1, while mask 3-4 leaves a CPU over
    // for both nodes and the result stays NUMA_NO_NODE.
    int target_node = NUMA_NO_NODE;
    if (wq_numa_enabled) {
        for (int node = 0; node < nr_node_ids; node++) {
            cpumask rest;
            if (!cpumask_andnot(&rest, &attrs->cpumask, &wq_numa_possible_cpumask[node])) {
                target_node = node;
                break;
            }
        }
    }
    pool = (worker_pool *)__kmalloc_node(sizeof(*pool), GFP_KERNEL | __GFP_ZERO, target_node);
    if (!pool || init_worker_pool(pool) < 0)
        goto fail;
    pool->node = target_node;
    // The pool keeps a copy of its own, because callers such as apply_wqattrs_prepare() rewrite
    // the mask in their buffer for the next node.
    copy_workqueue_attrs(pool->attrs, attrs);
    pool->attrs->no_numa = false; // not part of a pool's identity
    if (worker_pool_assign_id(pool) < 0)
        goto fail;
    // Before wq_online is set, the pool is published without a worker.
    if (wq_online && !create_worker(pool))
        goto fail;
    // Hashed last, so a pool found in the table has passed the steps above. Lookup and insertion
    // happen under one hold of wq_pool_mutex, so two callers with equal attributes can't both add
    // a pool.
    hlist_add_head(&pool->hash_node, &unbound_pool_hash[bucket]);
    return pool;
fail:
    // A partly built pool takes the normal release path, which needs refcnt to be 1 after
    // init_worker_pool(). One without attributes was stopped early in its setup and is simply
    // freed.
    if (pool) {
        if (pool->attrs)
            put_unbound_pool(pool);
        else
            kfree(pool);
    }
    return nullptr;
}

// Under wq_pool_mutex.
static pool_workqueue *alloc_unbound_pwq(workqueue *wq, const workqueue_attrs *attrs)
{
    worker_pool *pool = get_unbound_pool(attrs);
    if (!pool)
        return nullptr;
    // The pool workqueue takes over the reference from get_unbound_pool(), which is why a failed
    // allocation has to give it back. The result is not on wq->pwqs yet; that happens when it is
    // installed.
    auto *pwq = (pool_workqueue *)kmem_cache_alloc(pwq_cache, GFP_KERNEL);
    if (!pwq) {
        put_unbound_pool(pool);
        return nullptr;
    }
    init_pwq(pwq, wq, pool);
    return pwq;
}

static void rcu_free_pwq(rcu_head *rcu)
{
    kmem_cache_free(pwq_cache, container_of(rcu, pool_workqueue, rcu));
}

// After the last reference of an unbound pool workqueue (on system_wq).
void pwq_unbound_release_workfn(work_struct *work)
{
    // The release takes two mutexes and may sleep, hence the work item. Both pointers are copied
    // out first, because pwq may be freed at any time after it has been passed to call_rcu().
    pool_workqueue *pwq = container_of(work, pool_workqueue, unbound_release_work);
    workqueue *wq = pwq->wq;
    worker_pool *pool = pwq->pool;
    bool is_last = false;

    // A pool workqueue that was prepared but never committed is on no list. It then has nothing to
    // unlink and can't be the last one of its workqueue.
    if (!list_empty(&pwq->pwqs_node)) {
        if (WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND)))
            return;
        mutex_lock(&wq->mutex);
        list_del(&pwq->pwqs_node);
        is_last = list_empty(&wq->pwqs);
        mutex_unlock(&wq->mutex);
    }
    mutex_lock(&wq_pool_mutex);
    put_unbound_pool(pool);
    mutex_unlock(&wq_pool_mutex);
    call_rcu(&pwq->rcu, rcu_free_pwq);
    // A live unbound workqueue keeps its default pool workqueue linked, so the list only runs
    // empty after destroy_workqueue() has dropped that one. The workqueue is then freed with it.
    if (is_last)
        call_rcu(&wq->rcu, rcu_free_wq);
}

// ---- per-node masks ---------------------------------------------------------------------------
// Answers whether a node-specific pool workqueue is needed; the mask for
// the node goes to *out.
static bool wq_calc_node_cpumask(const workqueue_attrs *attrs, int node, int cpu_going_down, cpumask *out)
{
    // With CPUs 0-3 on node 0 and 4-7 on node 1, mask 2-5 gives node 0 the mask 2-3 and answers
    // true. Mask 0-1 gives node 0 the same mask again, so the answer is false and the default
    // serves it; node 1 has no CPU in it and also takes the default.
    if (!wq_numa_enabled || attrs->no_numa)
        goto use_dfl;
    // the node's online CPUs in the attribute mask
    cpumask_clear(out);
    unsigned int c;
    for_each_online_cpu(c)
        if (cpu_to_node((int)c) == node && cpumask_test_cpu((int)c, &attrs->cpumask))
            cpumask_set_cpu(c, out);
    // The offline callback runs on the CPU that is leaving, which can still count as online, so it
    // is removed by hand. If it was the node's last usable CPU, the node falls back to the
    // default; -1 means that no CPU is leaving.
    if (cpu_going_down >= 0)
        cpumask_clear_cpu((unsigned int)cpu_going_down, out);
    if (cpumask_empty(out))
        goto use_dfl;
    // The online CPUs only decide whether the node can run anything. The mask handed out covers
    // its possible CPUs, so it stays the same while single CPUs come and go: with possible CPUs
    // 0-3 and CPU 3 offline it is still 0-3.
    cpumask_and(out, &attrs->cpumask, &wq_numa_possible_cpumask[node]);
    if (cpumask_empty(out)) {
        pr_warn_once("WARNING: workqueue cpumask: online intersect > possible intersect\n");
        return false;
    }
    return !cpumask_equal(out, &attrs->cpumask);
use_dfl:
    cpumask_copy(out, &attrs->cpumask);
    return false;
}

// Under wq->mutex: installs pwq for the node, answers the old one.
static pool_workqueue *numa_pwq_tbl_install(workqueue *wq, int node, pool_workqueue *pwq)
{
    // Linked before it is published, so whatever can be reached through the table is also on the
    // list that flushes walk. The default one may be installed for several nodes and so arrives
    // here already linked. The old entry keeps its reference, which the caller must drop.
    link_pwq(pwq);
    pool_workqueue *old = wq->numa_pwq_tbl[node];
    rcu_assign_pointer(wq->numa_pwq_tbl[node], pwq);
    return old;
}

// ---- applying attributes ------------------------------------------------------------------------
struct apply_wqattrs_ctx {
    // Carries one attribute change through prepare, commit and cleanup. Before the commit the
    // pointers below hold the new pool workqueues, afterwards the replaced ones, so the same
    // cleanup either undoes a change or releases what it replaced.
    workqueue *wq;
    workqueue_attrs *attrs;
    // Chains the contexts of workqueue_set_unbound_cpumask(), which prepares several workqueues
    // before it commits one.
    list_head list;
    pool_workqueue *dfl_pwq;
    // One slot for each node id, allocated together with the struct. Several slots may point to
    // dfl_pwq, and each of them owns a reference of its own.
    pool_workqueue *pwq_tbl[];
};

static void apply_wqattrs_cleanup(apply_wqattrs_ctx *ctx)
{
    // apply_wqattrs_prepare() also comes here when the context itself could not be allocated.
    if (!ctx)
        return;
    for (int node = 0; node < nr_node_ids; node++)
        put_pwq_unlocked(ctx->pwq_tbl[node]);
    put_pwq_unlocked(ctx->dfl_pwq);
    free_workqueue_attrs(ctx->attrs);
    kfree(ctx);
}

// Under wq_pool_mutex.
static apply_wqattrs_ctx *apply_wqattrs_prepare(workqueue *wq, const workqueue_attrs *attrs,
                                                const cpumask *unbound_cpumask)
{
    // Zeroed memory matters for the error path: the cleanup walks the whole table, including slots
    // that were not reached.
    auto *ctx = (apply_wqattrs_ctx *)kzalloc(sizeof(apply_wqattrs_ctx) + (size_t)nr_node_ids * sizeof(pool_workqueue *),
                                             GFP_KERNEL);
    workqueue_attrs *new_attrs = alloc_workqueue_attrs();
    workqueue_attrs *tmp_attrs = alloc_workqueue_attrs();
    if (!ctx || !new_attrs || !tmp_attrs)
        goto out_free;

    // A request for CPUs 0-7 under an unbound mask of 2-3 becomes 2-3. A request for 0-1 would
    // leave nothing, so the whole unbound mask 2-3 is used instead.
    copy_workqueue_attrs(new_attrs, attrs);
    cpumask_and(&new_attrs->cpumask, &new_attrs->cpumask, unbound_cpumask);
    if (unlikely(cpumask_empty(&new_attrs->cpumask)))
        cpumask_copy(&new_attrs->cpumask, unbound_cpumask);
    // The copy supplies the other attributes; its mask is overwritten for each node in the loop
    // below.
    copy_workqueue_attrs(tmp_attrs, new_attrs);

    // the default one always exists: the fall-back while CPUs come and go
    ctx->dfl_pwq = alloc_unbound_pwq(wq, new_attrs);
    if (!ctx->dfl_pwq)
        goto out_free;
    for (int node = 0; node < nr_node_ids; node++) {
        if (wq_calc_node_cpumask(new_attrs, node, -1, &tmp_attrs->cpumask)) {
            ctx->pwq_tbl[node] = alloc_unbound_pwq(wq, tmp_attrs);
            if (!ctx->pwq_tbl[node])
                goto out_free;
        } else {
            // A plain increment without the pool lock is enough, because this pool workqueue is
            // not linked yet and no other task can reach it.
            ctx->dfl_pwq->refcnt++;
            ctx->pwq_tbl[node] = ctx->dfl_pwq;
        }
    }
    // kept against the possible CPUs: a wider unbound mask may widen it again
    copy_workqueue_attrs(new_attrs, attrs);
    cpumask_and(&new_attrs->cpumask, &new_attrs->cpumask, cpu_possible_mask);
    // Set only on success. On the error path ctx->attrs is still null, so new_attrs is freed once
    // there and not again by the cleanup.
    ctx->attrs = new_attrs;
    ctx->wq = wq;
    free_workqueue_attrs(tmp_attrs);
    return ctx;

out_free:
    free_workqueue_attrs(tmp_attrs);
    free_workqueue_attrs(new_attrs);
    apply_wqattrs_cleanup(ctx);
    return nullptr;
}

static void apply_wqattrs_commit(apply_wqattrs_ctx *ctx)
{
    // Nothing is allocated here, so a commit can't fail halfway. Each new pool workqueue is
    // exchanged for the old one, and ctx leaves with the references that the workqueue held
    // before.
    workqueue *wq = ctx->wq;
    mutex_lock(&wq->mutex);
    copy_workqueue_attrs(wq->unbound_attrs, ctx->attrs);
    for (int node = 0; node < nr_node_ids; node++)
        ctx->pwq_tbl[node] = numa_pwq_tbl_install(wq, node, ctx->pwq_tbl[node]);
    // If each node has a pool workqueue of its own, the default one is in no table slot, so it has
    // to be linked separately.
    link_pwq(ctx->dfl_pwq);
    pool_workqueue *old = wq->dfl_pwq;
    wq->dfl_pwq = ctx->dfl_pwq;
    ctx->dfl_pwq = old;
    mutex_unlock(&wq->mutex);
}

// Under wq_pool_mutex and the CPU-hotplug read lock.
int apply_workqueue_attrs_locked(workqueue *wq, const workqueue_attrs *attrs)
{
    if (WARN_ON(!(wq->flags & WQ_UNBOUND)))
        return -EINVAL;
    // A workqueue that is just being created has no pool workqueues yet and keeps its ordered
    // flag. Later changes would run old and new ones side by side, so an explicit order refuses
    // the change and an implicit one is given up.
    if (!list_empty(&wq->pwqs)) {
        // new pool workqueues would break the ordering
        if (WARN_ON(wq->flags & __WQ_ORDERED_EXPLICIT))
            return -EINVAL;
        wq->flags &= ~__WQ_ORDERED;
    }
    apply_wqattrs_ctx *ctx = apply_wqattrs_prepare(wq, attrs, &wq_unbound_cpumask);
    if (!ctx)
        return -ENOMEM;
    // The commit leaves the replaced pool workqueues in ctx, so the cleanup has to follow. It
    // drops them after wq->mutex has been released.
    apply_wqattrs_commit(ctx);
    apply_wqattrs_cleanup(ctx);
    return 0;
}

int apply_workqueue_attrs(workqueue *wq, const workqueue_attrs *attrs)
{
    // Only wq_pool_mutex is taken here; the caller must already hold the CPU-hotplug read lock.
    mutex_lock(&wq_pool_mutex);
    int ret = apply_workqueue_attrs_locked(wq, attrs);
    mutex_unlock(&wq_pool_mutex);
    return ret;
}

// Under wq_pool_mutex.
void wq_update_unbound_numa(workqueue *wq, int cpu, bool online)
{
    if (!wq_numa_enabled || !(wq->flags & WQ_UNBOUND) || wq->unbound_attrs->no_numa)
        return;
    int node = cpu_to_node(cpu);
    int cpu_off = online ? -1 : cpu;
    workqueue_attrs *target_attrs = wq_update_unbound_numa_attrs_buf;
    copy_workqueue_attrs(target_attrs, wq->unbound_attrs);

    pool_workqueue *pwq = nullptr, *old;
    // The calculation starts from the default pool's mask, which is already limited by the unbound
    // mask, whereas wq->unbound_attrs keeps the wider request.
    if (wq_calc_node_cpumask(wq->dfl_pwq->pool->attrs, node, cpu_off, &target_attrs->cpumask)) {
        // The node already has the right pool workqueue, for example when a second CPU of the same
        // node comes online.
        if (cpumask_equal(&target_attrs->cpumask, &wq->numa_pwq_tbl[node]->pool->attrs->cpumask))
            return;
        pwq = alloc_unbound_pwq(wq, target_attrs);
        if (!pwq)
            pr_warn("workqueue: allocation failed while updating NUMA affinity of \"%s\"\n", wq->name);
    }
    mutex_lock(&wq->mutex);
    // pwq is null either because the node needs none of its own or because the allocation failed.
    // Both cases end with the default, so a hotplug step is not held up by a lack of memory.
    if (!pwq) {
        // the default pool workqueue serves the node
        spin_lock_irq(&wq->dfl_pwq->pool->lock);
        // The table slot needs its own reference, and the count of a pool workqueue in use is
        // changed under its pool lock.
        get_pwq(wq->dfl_pwq);
        spin_unlock_irq(&wq->dfl_pwq->pool->lock);
        pwq = wq->dfl_pwq;
    }
    old = numa_pwq_tbl_install(wq, node, pwq);
    mutex_unlock(&wq->mutex);
    put_pwq_unlocked(old);
}

void __init wq_numa_init(void)
{
    if (nr_node_ids <= 1)
        return;
    if (wq_disable_numa) {
        pr_info("workqueue: NUMA affinity support disabled\n");
        return;
    }
    int cpu;
    // One CPU without a node is enough to leave NUMA support off. The check runs over all possible
    // CPUs before anything is allocated, so returning here leaves nothing to free.
    for_each_possible_cpu(cpu) {
        if (WARN_ON(cpu_to_node(cpu) == NUMA_NO_NODE)) {
            pr_warn("workqueue: NUMA node mapping not available for cpu%d, disabling NUMA support\n", cpu);
            return;
        }
    }
    wq_update_unbound_numa_attrs_buf = alloc_workqueue_attrs();
    BUG_ON(!wq_update_unbound_numa_attrs_buf);
    wq_numa_possible_cpumask = (cpumask *)kzalloc((size_t)nr_node_ids * sizeof(cpumask), GFP_KERNEL);
    BUG_ON(!wq_numa_possible_cpumask);
    for_each_possible_cpu(cpu)
        cpumask_set_cpu((unsigned int)cpu, &wq_numa_possible_cpumask[cpu_to_node(cpu)]);
    // Set last, because the functions that test this flag go on to use the masks and the scratch
    // attributes.
    wq_numa_enabled = true;
}

int workqueue_set_unbound_cpumask(const cpumask *mask)
{
    cpumask m;
    // Impossible CPUs are dropped before the test. With possible CPUs 0-3, a request for 2-9
    // becomes 2-3 and one for 8-9 is refused.
    cpumask_and(&m, mask, cpu_possible_mask);
    if (cpumask_empty(&m))
        return -EINVAL;

    // The change runs in two phases: every affected workqueue is prepared first, and commits start
    // only if none of them failed. A shortage of memory therefore leaves all of them on their old
    // pool workqueues.
    int ret = 0;
    LIST_HEAD(ctxs);
    cpus_read_lock();
    mutex_lock(&wq_pool_mutex);
    if (!cpumask_equal(&m, &wq_unbound_cpumask)) {
        workqueue *wq;
        list_for_each_entry(wq, &all_workqueues, list) {
            if (!(wq->flags & WQ_UNBOUND))
                continue;
            if (!list_empty(&wq->pwqs)) {
                // Explicitly ordered workqueues can't change their pool workqueue and stay on the
                // mask they have.
                if (wq->flags & __WQ_ORDERED_EXPLICIT)
                    continue;
                wq->flags &= ~__WQ_ORDERED;
            }
            apply_wqattrs_ctx *ctx = apply_wqattrs_prepare(wq, wq->unbound_attrs, &m);
            if (!ctx) {
                ret = -ENOMEM;
                break;
            }
            list_add_tail(&ctx->list, &ctxs);
        }
        apply_wqattrs_ctx *ctx, *n;
        // The cleanup frees ctx, so the next element has to be fetched beforehand. After a failure
        // the contexts still hold the new pool workqueues, which are released without having been
        // used.
        list_for_each_entry_safe(ctx, n, &ctxs, list) {
            if (!ret)
                apply_wqattrs_commit(ctx);
            apply_wqattrs_cleanup(ctx);
        }
        if (!ret) {
            // unbind_workers() reads this mask under the attach mutex, so it is replaced under
            // that mutex too.
            mutex_lock(&wq_pool_attach_mutex);
            cpumask_copy(&wq_unbound_cpumask, &m);
            mutex_unlock(&wq_pool_attach_mutex);
        }
    }
    mutex_unlock(&wq_pool_mutex);
    cpus_read_unlock();
    return ret;
}

// ---- freezing -----------------------------------------------------------------------------------
// Re-applies every pool workqueue's limit after the freezing state changed.
static void adjust_all_max_active(void) __requires(wq_pool_mutex)
{
    workqueue *wq;
    list_for_each_entry(wq, &all_workqueues, list) {
        mutex_lock(&wq->mutex);
        pool_workqueue *pwq;
        for_each_pwq(pwq, wq)
            pwq_adjust_max_active(pwq);
        mutex_unlock(&wq->mutex);
    }
}

void freeze_workqueues_begin(void)
{
    mutex_lock(&wq_pool_mutex);
    WARN_ON_ONCE(workqueue_freezing);
    // The flag changes before the limits are applied again, because they depend on it. This only
    // starts the freeze; items already running go on, and freeze_workqueues_busy() tells when they
    // are done.
    workqueue_freezing = true;
    adjust_all_max_active();
    mutex_unlock(&wq_pool_mutex);
}

bool freeze_workqueues_busy(void)
{
    bool busy = false;
    mutex_lock(&wq_pool_mutex);
    WARN_ON_ONCE(!workqueue_freezing);
    workqueue *wq;
    list_for_each_entry(wq, &all_workqueues, list) {
        if (!(wq->flags & WQ_FREEZABLE))
            continue;
        pool_workqueue *pwq;
        for_each_pwq(pwq, wq) {
            // The count is read without the pool lock. While freezing it should only fall, so a
            // stale value can at worst report busy once more, and the caller can ask again.
            WARN_ON_ONCE(pwq->nr_active < 0);
            if (pwq->nr_active) {
                busy = true;
                goto out;
            }
        }
    }
out:
    mutex_unlock(&wq_pool_mutex);
    return busy;
}

void thaw_workqueues(void)
{
    mutex_lock(&wq_pool_mutex);
    // A thaw without a preceding freeze does nothing, and the limits are left alone.
    if (workqueue_freezing) {
        workqueue_freezing = false;
        adjust_all_max_active();
    }
    mutex_unlock(&wq_pool_mutex);
}

// ---- CPU hotplug --------------------------------------------------------------------------------
int workqueue_prepare_cpu(unsigned int cpu)
{
    worker_pool *pool;
    for_each_cpu_worker_pool(pool, (int)cpu) {
        // Pools keep their workers while the CPU is offline, so only a pool without one needs its
        // first worker here. On failure the workers already created stay.
        if (pool->nr_workers)
            continue;
        if (!create_worker(pool))
            return -ENOMEM;
    }
    return 0;
}

static void rebind_workers(worker_pool *pool)
{
    worker *w;
    // The caller holds the attach mutex, which keeps the worker list stable. Affinity comes back
    // before the flags change: once WORKER_UNBOUND is gone, the worker counts towards this CPU's
    // concurrency and must run there.
    list_for_each_entry(w, &pool->workers, node) {
        kthread_set_per_cpu(w->task, pool->cpu);
        WARN_ON_ONCE(set_cpus_allowed_ptr(w->task, &pool->attrs->cpumask) < 0);
    }
    spin_lock_irq(&pool->lock);
    pool->flags &= ~POOL_DISASSOCIATED;
    list_for_each_entry(w, &pool->workers, node) {
        unsigned int flags = w->flags;
        WARN_ON_ONCE(!(flags & WORKER_UNBOUND));
        // concurrency management resumes when the worker next starts working
        flags |= WORKER_REBOUND;
        flags &= ~WORKER_UNBOUND;
        // One flag replaces the other in a single store. A reader without the lock sees either
        // WORKER_UNBOUND or WORKER_REBOUND, but not a moment with neither, in which the worker
        // would look concurrency-managed too early.
        WRITE_ONCE(w->flags, flags);
    }
    spin_unlock_irq(&pool->lock);
}

static void restore_unbound_workers_cpumask(worker_pool *pool, int cpu)
{
    // Pools that don't include the CPU are not affected by its return. For the others, affinity
    // may have been widened while their CPUs were offline, and it is narrowed again to those of
    // their CPUs that are online.
    if (!cpumask_test_cpu(cpu, &pool->attrs->cpumask))
        return;
    cpumask m;
    cpumask_and(&m, &pool->attrs->cpumask, cpu_online_mask);
    worker *w;
    list_for_each_entry(w, &pool->workers, node)
        WARN_ON_ONCE(set_cpus_allowed_ptr(w->task, &m) < 0);
}

int workqueue_online_cpu(unsigned int cpu)
{
    mutex_lock(&wq_pool_mutex);
    worker_pool *pool;
    int id;
    // idr_get_next() finds the next used id from id upwards, and the increment steps past it, so
    // gaps in the numbering don't matter.
    for (id = 0; (pool = (worker_pool *)idr_get_next(&worker_pool_idr, &id)); id++) {
        mutex_lock(&wq_pool_attach_mutex);
        if (pool->cpu == (int)cpu)
            rebind_workers(pool);
        else if (pool->cpu < 0)
            restore_unbound_workers_cpumask(pool, (int)cpu);
        mutex_unlock(&wq_pool_attach_mutex);
    }
    workqueue *wq;
    list_for_each_entry(wq, &all_workqueues, list)
        wq_update_unbound_numa(wq, (int)cpu, true);
    mutex_unlock(&wq_pool_mutex);
    return 0;
}

static void unbind_workers(int cpu)
{
    worker_pool *pool;
    for_each_cpu_worker_pool(pool, cpu) {
        mutex_lock(&wq_pool_attach_mutex);
        spin_lock_irq(&pool->lock);
        worker *w;
        // The workers' flags and the pool flag change under one hold of the pool lock, so nobody
        // holding it sees a pool that is only half detached.
        list_for_each_entry(w, &pool->workers, node)
            w->flags |= WORKER_UNBOUND;
        pool->flags |= POOL_DISASSOCIATED;
        // concurrency management is off: every worker wakes the next
        pool->nr_running = 0;
        // Items may be waiting for a running worker to block, which no longer triggers a wake-up
        // now. Without this call they could be stuck.
        wake_up_worker(pool);
        spin_unlock_irq(&pool->lock);
        // Changing affinity may sleep, so it waits until the spinlock is released; the attach
        // mutex still keeps the list stable. If no CPU of the unbound mask is active, the threads
        // may use any possible CPU.
        list_for_each_entry(w, &pool->workers, node) {
            kthread_set_per_cpu(w->task, -1);
            if (cpumask_intersects(&wq_unbound_cpumask, cpu_active_mask))
                WARN_ON_ONCE(set_cpus_allowed_ptr(w->task, &wq_unbound_cpumask) < 0);
            else
                WARN_ON_ONCE(set_cpus_allowed_ptr(w->task, cpu_possible_mask) < 0);
        }
        mutex_unlock(&wq_pool_attach_mutex);
    }
}

int workqueue_offline_cpu(unsigned int cpu)
{
    // The callback has to run on the CPU that is going down.
    if (WARN_ON((int)cpu != smp_processor_id()))
        return -1;
    unbind_workers((int)cpu);
    mutex_lock(&wq_pool_mutex);
    workqueue *wq;
    list_for_each_entry(wq, &all_workqueues, list)
        wq_update_unbound_numa(wq, (int)cpu, false);
    mutex_unlock(&wq_pool_mutex);
    return 0;
}

// ---- destruction --------------------------------------------------------------------------------
static bool pwq_busy(pool_workqueue *pwq)
{
    for (int i = 0; i < (int)WORK_NR_COLORS; i++)
        if (pwq->nr_in_flight[i])
            return true;
    // Besides the default one, a pool workqueue should have only its table slot's reference left.
    // The default may have more: if it serves two nodes, its count is 3.
    if (pwq != pwq->wq->dfl_pwq && pwq->refcnt > 1)
        return true;
    return pwq->nr_active || !list_empty(&pwq->inactive_works);
}

void destroy_workqueue(workqueue *wq)
{
    // first, so that a busy workqueue left allocated below does not keep
    // its name taken in sysfs
    workqueue_sysfs_unregister(wq);
    // The rescuer must still be there during the drain, because the remaining items may depend on
    // it when no new worker can be created.
    drain_workqueue(wq);

    if (wq->rescuer) {
        worker *rescuer = wq->rescuer;
        spin_lock_irq(&wq_mayday_lock);
        // Cleared under the mayday lock, so code that checks the pointer under that lock adds no
        // request for a rescuer that is about to stop.
        wq->rescuer = nullptr;
        spin_unlock_irq(&wq_mayday_lock);
        // the rescuer serves the requests queued before it stops
        (void)kthread_stop(rescuer->task);
        kfree(rescuer);
    }

    mutex_lock(&wq_pool_mutex);
    mutex_lock(&wq->mutex);
    pool_workqueue *pwq;
    for_each_pwq(pwq, wq) {
        spin_lock_irq(&pwq->pool->lock);
        bool busy = pwq_busy(pwq);
        spin_unlock_irq(&pwq->pool->lock);
        // A busy workqueue stays allocated and on the global list, because its items still refer
        // to it. The locks are dropped before show_one_workqueue(), which takes the pool locks
        // itself.
        if (busy) {
            WARN_ON(true);
            pr_warn("%s: %s has the following busy pwq\n", __func__, wq->name);
            spin_lock_irq(&pwq->pool->lock);
            show_pwq(pwq);
            spin_unlock_irq(&pwq->pool->lock);
            mutex_unlock(&wq->mutex);
            mutex_unlock(&wq_pool_mutex);
            show_one_workqueue(wq);
            return;
        }
    }
    mutex_unlock(&wq->mutex);
    list_del_init(&wq->list);
    mutex_unlock(&wq_pool_mutex);

    if (!(wq->flags & WQ_UNBOUND)) {
        call_rcu(&wq->rcu, rcu_free_wq);
        return;
    }
    // unbound: the workqueue goes with its last pool workqueue
    for (int node = 0; node < nr_node_ids; node++) {
        // The reference to the default pool workqueue is still held during this loop and keeps wq
        // valid. After the final put below, wq may be freed and must not be touched.
        pwq = wq->numa_pwq_tbl[node];
        rcu_assign_pointer(wq->numa_pwq_tbl[node], nullptr);
        put_pwq_unlocked(pwq);
    }
    pwq = wq->dfl_pwq;
    wq->dfl_pwq = nullptr;
    put_pwq_unlocked(pwq);
}

// ---- the busy report ----------------------------------------------------------------------------
static void pr_cont_pool_info(worker_pool *pool)
{
    char buf[128];
    (void)bitmap_format(buf, sizeof(buf), true, cpumask_bits(&pool->attrs->cpumask), (int)nr_cpu_ids);
    pr_cont(" cpus=%s", buf);
    if (pool->node != NUMA_NO_NODE)
        pr_cont(" node=%d", pool->node);
    pr_cont(" flags=0x%x nice=%d", pool->flags, pool->attrs->nice);
}

static void pr_cont_work(bool comma, work_struct *work)
{
    // The function would be the same for each barrier, so the pid of the task waiting on it is
    // printed instead.
    if (work->func == wq_barrier_func) {
        wq_barrier *barr = container_of(work, wq_barrier, work);
        pr_cont("%s BAR(%d)", comma ? "," : "", barr->task->pid);
    } else {
        pr_cont("%s %ps", comma ? "," : "", (void *)work->func);
    }
}

// Pool lock held.
void show_pwq(pool_workqueue *pwq)
{
    worker_pool *pool = pwq->pool;
    pr_info("  pwq %d:", pool->id);
    pr_cont_pool_info(pool);
    pr_cont(" active=%d/%d refcnt=%d%s\n", pwq->nr_active, pwq->max_active, pwq->refcnt,
            !list_empty(&pwq->mayday_node) ? " MAYDAY" : "");

    // A pool can serve several workqueues, so its busy workers are filtered by current_pwq. The
    // first pass only finds out whether the heading is needed.
    bool has_in_flight = false;
    for (auto &bucket : pool->busy_hash) {
        worker *w;
        hlist_for_each_entry(w, &bucket, hentry)
            if (w->current_pwq == pwq)
                has_in_flight = true;
    }
    if (has_in_flight) {
        bool comma = false;
        pr_info("    in-flight:");
        for (auto &bucket : pool->busy_hash) {
            worker *w;
            hlist_for_each_entry(w, &bucket, hentry) {
                if (w->current_pwq != pwq)
                    continue;
                pr_cont("%s %d%s:%ps", comma ? "," : "", w->task->pid, w->rescue_wq ? "(RESCUER)" : "",
                        (void *)w->current_func);
                work_struct *work;
                list_for_each_entry(work, &w->scheduled, entry)
                    pr_cont_work(false, work);
                comma = true;
            }
        }
        pr_cont("\n");
    }

    bool has_pending = false;
    work_struct *work;
    list_for_each_entry(work, &pool->worklist, entry)
        if (get_work_pwq(work) == pwq)
            has_pending = true;
    if (has_pending) {
        bool comma = false;
        pr_info("    pending:");
        list_for_each_entry(work, &pool->worklist, entry) {
            if (get_work_pwq(work) != pwq)
                continue;
            pr_cont_work(comma, work);
            // A linked item belongs with the one after it, so no comma separates them: item A with
            // a barrier, followed by item B, prints as "A BAR(12), B".
            comma = !(work_data_bits(work) & WORK_LINKED);
        }
        pr_cont("\n");
    }
    if (!list_empty(&pwq->inactive_works)) {
        bool comma = false;
        pr_info("    inactive:");
        list_for_each_entry(work, &pwq->inactive_works, entry) {
            pr_cont_work(comma, work);
            comma = !(work_data_bits(work) & WORK_LINKED);
        }
        pr_cont("\n");
    }
}

void show_one_workqueue(workqueue *wq)
{
    bool idle = true;
    pool_workqueue *pwq;
    for_each_pwq(pwq, wq) {
        // A quick look without the lock, which skips idle workqueues. The condition is tested
        // again under the pool lock before anything is printed.
        if (pwq->nr_active || !list_empty(&pwq->inactive_works)) {
            idle = false;
            break;
        }
    }
    if (idle)
        return;
    pr_info("workqueue %s: flags=0x%x\n", wq->name, wq->flags);
    for_each_pwq(pwq, wq) {
        unsigned long flags;
        // The interrupt state is saved rather than assumed, so the report also works for a caller
        // that has interrupts disabled.
        spin_lock_irqsave(&pwq->pool->lock, flags);
        if (pwq->nr_active || !list_empty(&pwq->inactive_works))
            show_pwq(pwq);
        spin_unlock_irqrestore(&pwq->pool->lock, flags);
    }
}

static void show_one_worker_pool(worker_pool *pool)
{
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    if (pool->nr_workers != pool->nr_idle) {
        unsigned long hung = 0;
        // Waiting time only counts when something is queued. With HZ at 250, a timestamp 2500
        // jiffies old gives 10 seconds; with an empty worklist it stays 0.
        if (!list_empty(&pool->worklist))
            hung = (jiffies - pool->watchdog_ts) / HZ;
        pr_info("pool %d:", pool->id);
        pr_cont_pool_info(pool);
        pr_cont(" hung=%lus workers=%d", hung, pool->nr_workers);
        if (pool->manager)
            pr_cont(" manager: %d", pool->manager->task->pid);
        bool first = true;
        worker *w;
        list_for_each_entry(w, &pool->idle_list, entry) {
            pr_cont(" %s%d", first ? "idle: " : "", w->task->pid);
            first = false;
        }
        pr_cont("\n");
    }
    spin_unlock_irqrestore(&pool->lock, flags);
    // FIXME: touching the soft-lockup watchdog comes with the watchdog
}

void show_all_workqueues(void)
{
    // The report relies on RCU instead of wq_pool_mutex, so it doesn't have to wait for a task
    // that is stuck holding that mutex.
    rcu_read_lock();
    pr_info("Showing busy workqueues and worker pools:\n");
    workqueue *wq;
    list_for_each_entry(wq, &all_workqueues, list)
        show_one_workqueue(wq);
    worker_pool *pool;
    int id;
    for (id = 0; (pool = (worker_pool *)idr_get_next(&worker_pool_idr, &id)); id++)
        show_one_worker_pool(pool);
    rcu_read_unlock();
}
