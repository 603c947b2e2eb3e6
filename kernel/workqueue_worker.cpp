// Workqueue workers: the kworker threads, running items, concurrency
// management (one running worker per pool while work is pending), creating
// and reaping workers, rescuers and the scheduler hooks.
#include "workqueue_internal.h"
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/jiffies.h>
#include <ovrel/kthread.h>
#include <ovrel/percpu.h>
#include <ovrel/preempt.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <ovrel/wait.h>

// Woken when a manager finishes (pool destruction waits for it).
DECLARE_WAIT_QUEUE_HEAD(wq_manager_wait);


// ---- concurrency-management rules (pool lock held) ------------------------------------------
bool need_more_worker(worker_pool *pool) { return !list_empty(&pool->worklist) && !pool->nr_running; }
// Converts the idle count to a yes or no. A worker starts on items only while at least one other
// is idle, so that someone can be woken when it blocks.
static bool may_start_working(worker_pool *pool) { return pool->nr_idle; }
// The calling worker is itself counted in nr_running, so 1 means that nobody else is running and
// it should take the next item. At 2 another worker is already serving the pool and this one can
// go idle.
static bool keep_working(worker_pool *pool) { return !list_empty(&pool->worklist) && pool->nr_running <= 1; }
static bool need_to_create_worker(worker_pool *pool) { return need_more_worker(pool) && !may_start_working(pool); }
// For example, with 3 idle workers out of 7 there are 4 busy ones, and (3 - 2) * 4 >= 4 holds, so
// one is surplus. With 3 idle out of 8 there are 5 busy ones and none is.
static bool too_many_workers(worker_pool *pool)
{
    return wq_too_many_workers(pool->nr_idle, pool->nr_workers, pool->flags & POOL_MANAGER_ACTIVE);
}

// Takes the head of the idle list, where worker_enter_idle puts the latest arrival. The most
// recently used worker is thus woken first, and those at the tail age towards idle_worker_timeout.
static worker *first_idle_worker(worker_pool *pool)
{
    return list_first_entry_or_null(&pool->idle_list, worker, entry);
}

// The worker stays on the idle list until worker_thread runs worker_leave_idle, so two calls
// before that wake the same worker. With no idle worker nothing happens.
void wake_up_worker(worker_pool *pool)
{
    worker *w = first_idle_worker(pool);
    if (w)
        wake_up_process(w->task);
}

// Leaves nr_running only on the change from no not-running flag to at least one, so a second such
// flag does not count the worker out twice. The flags must be tested before they are changed.
static void worker_set_flags(worker *w, unsigned int flags)
{
    worker_pool *pool = w->pool;
    if ((flags & WORKER_NOT_RUNNING) && !(w->flags & WORKER_NOT_RUNNING))
        pool->nr_running--;
    w->flags |= flags;
}

static void worker_clr_flags(worker *w, unsigned int flags)
{
    worker_pool *pool = w->pool;
    unsigned int oflags = w->flags;
    w->flags &= ~flags;
    // counted again once no not-running flag is left
    if ((flags & WORKER_NOT_RUNNING) && (oflags & WORKER_NOT_RUNNING))
        if (!(w->flags & WORKER_NOT_RUNNING))
            pool->nr_running++;
}

// ---- idle workers ---------------------------------------------------------------------------
static void worker_enter_idle(worker *w)
{
    worker_pool *pool = w->pool;
    if (WARN_ON_ONCE(w->flags & WORKER_IDLE) ||
        WARN_ON_ONCE(!list_empty(&w->entry) && (w->hentry.next || w->hentry.pprev)))
        return;
    // Set directly and not through worker_set_flags: a worker arrives here with WORKER_PREP still
    // or again set, so it has already left nr_running.
    w->flags |= WORKER_IDLE;
    pool->nr_idle++;
    w->last_active = jiffies;
    // Adding at the head keeps the list ordered by last_active, newest first. idle_worker_timeout
    // relies on this when it looks only at the tail.
    list_add(&w->entry, &pool->idle_list);
    if (too_many_workers(pool) && !timer_pending(&pool->idle_timer))
        mod_timer(&pool->idle_timer, jiffies + IDLE_WORKER_TIMEOUT);
    WARN_ON_ONCE(pool->nr_workers == pool->nr_idle && pool->nr_running);
}

static void worker_leave_idle(worker *w)
{
    worker_pool *pool = w->pool;
    if (WARN_ON_ONCE(!(w->flags & WORKER_IDLE)))
        return;
    // WORKER_PREP is still set at this point, so dropping WORKER_IDLE does not yet count the
    // worker as running. That happens when worker_thread clears WORKER_PREP.
    worker_clr_flags(w, WORKER_IDLE);
    pool->nr_idle--;
    list_del_init(&w->entry);
}

// Pool lock held, and the worker must be idle with nothing scheduled. This only takes it out of
// the pool's counts and marks it. The thread sees WORKER_DIE when it wakes, then gives back its
// id, detaches and frees the structure itself, so the caller must not use w after dropping the
// lock.
void destroy_worker(worker *w)
{
    worker_pool *pool = w->pool;
    if (WARN_ON(w->current_work) || WARN_ON(!list_empty(&w->scheduled)) || WARN_ON(!(w->flags & WORKER_IDLE)))
        return;
    pool->nr_workers--;
    pool->nr_idle--;
    // Off the idle list at once, so that wake_up_worker cannot choose a dying worker.
    // worker_thread also checks that the entry is unlinked.
    list_del_init(&w->entry);
    w->flags |= WORKER_DIE;
    wake_up_process(w->task);
}

void idle_worker_timeout(timer_list *t)
{
    worker_pool *pool = from_timer(pool, t, idle_timer);
    spin_lock_irq(&pool->lock);
    while (too_many_workers(pool)) {
        worker *w = list_last_entry(&pool->idle_list, worker, entry);
        unsigned long expires = w->last_active + IDLE_WORKER_TIMEOUT;
        // The tail has been idle longest. If even that worker has not reached its timeout, no
        // other has, so the timer is set for its expiry and the loop ends.
        if (time_before(jiffies, expires)) {
            mod_timer(&pool->idle_timer, expires);
            break;
        }
        destroy_worker(w);
    }
    spin_unlock_irq(&pool->lock);
}

// ---- attaching ------------------------------------------------------------------------------
static worker *alloc_worker(int node)
{
    auto *w = (worker *)kzalloc(sizeof(worker), GFP_KERNEL);
    if (w) {
        INIT_LIST_HEAD(&w->entry);
        INIT_LIST_HEAD(&w->scheduled);
        INIT_LIST_HEAD(&w->node);
        // A new worker starts out as not running. create_worker's threads drop WORKER_PREP when
        // they take up items, while a rescuer keeps it for life.
        w->flags = WORKER_PREP;
        w->current_color = INT_MAX;
    }
    return w;
}

// Reading POOL_DISASSOCIATED and joining pool->workers happen under one hold of the mutex. w->pool
// is set here, so this must come before anything that reaches the pool through the worker.
static void worker_attach_to_pool(worker *w, worker_pool *pool)
{
    mutex_lock(&wq_pool_attach_mutex);
    if (pool->flags & POOL_DISASSOCIATED)
        w->flags |= WORKER_UNBOUND;
    else
        kthread_set_per_cpu(w->task, pool->cpu);
    if (w->rescue_wq)
        (void)set_cpus_allowed_ptr(w->task, &pool->attrs->cpumask); // best effort, like any rebind
    list_add_tail(&w->node, &pool->workers);
    w->pool = pool;
    mutex_unlock(&wq_pool_attach_mutex);
}

static void worker_detach_from_pool(worker *w)
{
    worker_pool *pool = w->pool;
    completion *detach_completion = nullptr;
    mutex_lock(&wq_pool_attach_mutex);
    kthread_set_per_cpu(w->task, -1);
    list_del(&w->node);
    w->pool = nullptr;
    // Only the last worker to leave picks up the completion. It is read under the mutex but
    // completed after the unlock, and the pool is not touched after that.
    if (list_empty(&pool->workers))
        detach_completion = pool->detach_completion;
    mutex_unlock(&wq_pool_attach_mutex);
    w->flags &= ~(WORKER_UNBOUND | WORKER_REBOUND);
    if (detach_completion)
        complete(detach_completion);
}

static int worker_thread(void *arg);

// Called without the pool lock, since it allocates and takes a mutex. Returns null on any failure,
// with the id and the structure given back. On success the worker is already idle and awake, so it
// may start on items before the caller looks at it.
worker *create_worker(worker_pool *pool)
{
    int id = ida_alloc(&pool->worker_ida, GFP_KERNEL);
    if (id < 0)
        return nullptr;
    worker *w = alloc_worker(pool->node);
    if (!w) {
        ida_free(&pool->worker_ida, (unsigned int)id);
        return nullptr;
    }
    w->id = id;

    char id_buf[WORKER_ID_LEN];
    wq_format_worker_id(id_buf, sizeof(id_buf), pool->cpu, pool->id, id, pool->attrs->nice);
    w->task = kthread_create_on_node(worker_thread, w, pool->node, "kworker/%s", id_buf);
    if (IS_ERR(w->task)) {
        ida_free(&pool->worker_ida, (unsigned int)id);
        kfree(w);
        return nullptr;
    }
    set_user_nice(w->task, pool->attrs->nice);
    kthread_bind_mask(w->task, &pool->attrs->cpumask);

    worker_attach_to_pool(w, pool);

    // The thread has not run yet: a new kthread waits for its first wake-up. It must be counted
    // and idle before that, because worker_thread begins with worker_leave_idle, which warns about
    // a worker that is not idle.
    spin_lock_irq(&pool->lock);
    w->pool->nr_workers++;
    worker_enter_idle(w);
    wake_up_process(w->task);
    spin_unlock_irq(&pool->lock);
    return w;
}

// ---- rescue requests ------------------------------------------------------------------------
static void send_mayday(work_struct *work)
{
    pool_workqueue *pwq = get_work_pwq(work);
    workqueue *wq = pwq->wq;
    if (!wq->rescuer)
        return;
    // A pool_workqueue is queued once, however many of its items are waiting. The reference taken
    // here belongs to the list entry, and rescuer_thread drops it after serving the request.
    if (list_empty(&pwq->mayday_node)) {
        get_pwq(pwq);
        list_add_tail(&pwq->mayday_node, &wq->maydays);
        wake_up_process(wq->rescuer->task);
    }
}

void pool_mayday_timeout(timer_list *t)
{
    worker_pool *pool = from_timer(pool, t, mayday_timer);
    spin_lock_irq(&pool->lock);
    spin_lock(&wq_mayday_lock);
    // Tested again under the lock, as a worker may have been created or become idle since the
    // timer was set. Each waiting item then calls for the rescuer of its own workqueue, if there
    // is one.
    if (need_to_create_worker(pool)) {
        work_struct *work;
        list_for_each_entry(work, &pool->worklist, entry)
            send_mayday(work);
    }
    spin_unlock(&wq_mayday_lock);
    spin_unlock_irq(&pool->lock);
    // Keeps asking at every interval while creation is stuck. maybe_create_worker stops the timer
    // once it leaves its loop.
    mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INTERVAL);
}

// Pool lock held on entry and exit; dropped while creating.
static void maybe_create_worker(worker_pool *pool) __no_thread_safety_analysis
{
    // (drops and retakes the caller's pool lock)
restart:
    spin_unlock_irq(&pool->lock);
    // Armed before the first attempt, because create_worker can itself block on memory that only
    // the waiting items would free. The rescuers are called in if it takes too long.
    mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INITIAL_TIMEOUT);
    for (;;) {
        if (create_worker(pool) || !need_to_create_worker(pool))
            break;
        schedule_timeout_interruptible(CREATE_COOLDOWN);
        if (!need_to_create_worker(pool))
            break;
    }
    // Must run without the pool lock: the timer function takes that lock, and waiting here for it
    // to finish while holding the lock would deadlock.
    timer_delete_sync(&pool->mayday_timer);
    spin_lock_irq(&pool->lock);
    // The tests in the loop ran without the lock, so the need is settled here under it. If the new
    // worker has already gone to work, another round follows.
    if (need_to_create_worker(pool))
        goto restart;
}

// Pool lock held; answers whether managing was done (the lock was dropped).
static bool manage_workers(worker *w)
{
    worker_pool *pool = w->pool;
    // One manager per pool at a time. A worker that finds another one managing gets false and goes
    // on to process items instead of waiting.
    if (pool->flags & POOL_MANAGER_ACTIVE)
        return false;
    pool->flags |= POOL_MANAGER_ACTIVE;
    pool->manager = w;
    maybe_create_worker(pool);
    pool->manager = nullptr;
    pool->flags &= ~POOL_MANAGER_ACTIVE;
    // Comes after the flag is cleared, so that a woken waiter finds the pool without a manager.
    wake_up_all(&wq_manager_wait);
    return true;
}

// ---- running items ----------------------------------------------------------------------------
// Pool lock held, interrupts disabled; dropped around the function.
static void process_one_work(worker *w, work_struct *work) __no_thread_safety_analysis
{
    // (drops and retakes the caller's pool lock around the item's function)
    pool_workqueue *pwq = get_work_pwq(work);
    worker_pool *pool = w->pool;
    bool cpu_intensive = pwq->wq->flags & WQ_CPU_INTENSIVE;

    WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && raw_smp_processor_id() != pool->cpu);

    // An item must not run on two workers of a pool at once. If worker A is running an item that
    // was queued again and B picks it up, B hands it to A's scheduled list and returns, and A runs
    // it after the current call.
    worker *collision = find_worker_executing_work(pool, work);
    if (unlikely(collision)) {
        move_linked_works(work, &collision->scheduled, nullptr);
        return;
    }

    hash_busy_worker(pool, w, work);
    w->current_work = work;
    w->current_func = work->func;
    w->current_pwq = pwq;
    // Saved now because the function may free the item or queue it again. The accounting at the
    // end uses this copy and never reads the item.
    unsigned long work_data = work_data_bits(work);
    w->current_color = work_data_color(work_data);
    strscpy(w->desc, pwq->wq->name, WORKER_DESC_LEN);
    list_del_init(&work->entry);

    if (unlikely(cpu_intensive))
        worker_set_flags(w, WORKER_CPU_INTENSIVE);
    // Tested after the item has left the worklist, so only the remaining ones count. A
    // CPU-intensive worker has just left nr_running, so with more work pending another worker is
    // woken to run beside it.
    if (need_more_worker(pool))
        wake_up_worker(pool);

    WARN_ON_ONCE(!(work_data & WORK_PENDING));
    // Cleared before the function is called, so that the item can be queued again while it runs,
    // even by itself. The entry was unlinked above for the same reason.
    set_work_pool_and_clear_pending(work, pool->id);
    spin_unlock_irq(&pool->lock);

    w->current_func(work);

    if (unlikely(preempt_count())) {
        pr_err("BUG: workqueue leaked lock or atomic: %s/0x%08x/%d\n     last function: %ps\n",
               current->comm, preempt_count(), current->pid, (void *)w->current_func);
        dump_stack();
    }
    (void)__cond_resched(); // a voluntary point between items

    // From here on the item is not dereferenced, as its function may have freed it.
    spin_lock_irq(&pool->lock);
    if (unlikely(cpu_intensive))
        worker_clr_flags(w, WORKER_CPU_INTENSIVE);
    w->last_func = w->current_func;
    hlist_del_init(&w->hentry);
    w->current_work = nullptr;
    w->current_func = nullptr;
    w->current_pwq = nullptr;
    w->current_color = INT_MAX;
    // Last, after the worker has let go of the item and of pwq.
    pwq_dec_nr_in_flight(pwq, work_data);
}

static void process_scheduled_works(worker *w)
{
    // The head is read afresh on every pass: the lock is dropped while an item runs, and others
    // may append to the list meanwhile.
    while (!list_empty(&w->scheduled))
        process_one_work(w, list_first_entry(&w->scheduled, work_struct, entry));
}

static void set_pf_worker(bool val)
{
    mutex_lock(&wq_pool_attach_mutex);
    if (val)
        current->flags |= PF_WQ_WORKER;
    else
        current->flags &= ~PF_WQ_WORKER;
    mutex_unlock(&wq_pool_attach_mutex);
}

static int worker_thread(void *arg) __no_thread_safety_analysis
{
    // (the pool lock is handed between the loop and the item processing)
    worker *w = (worker *)arg;
    worker_pool *pool = w->pool;

    set_pf_worker(true);
woke_up:
    spin_lock_irq(&pool->lock);
    // Set by destroy_worker, which has already removed the worker from the counts and the idle
    // list. The id goes back before the detach, because the pool may be torn down once its last
    // worker has left.
    if (unlikely(w->flags & WORKER_DIE)) {
        spin_unlock_irq(&pool->lock);
        WARN_ON_ONCE(!list_empty(&w->entry));
        set_pf_worker(false);
        set_task_comm(w->task, "kworker/dying");
        ida_free(&pool->worker_ida, (unsigned int)w->id);
        worker_detach_from_pool(w);
        kfree(w);
        return 0;
    }
    worker_leave_idle(w);
recheck:
    if (!need_more_worker(pool))
        goto sleep;
    // With nobody left idle, this worker first becomes the manager. That drops the pool lock, so
    // the worklist and the counts must be looked at again. If another worker is managing already,
    // this one goes straight to work.
    if (unlikely(!may_start_working(pool)) && manage_workers(w))
        goto recheck;

    WARN_ON_ONCE(!list_empty(&w->scheduled));
    // From here the worker counts in nr_running, which keeps need_more_worker false for others
    // until it blocks or finishes.
    worker_clr_flags(w, WORKER_PREP | WORKER_REBOUND);
    do {
        work_struct *work = list_first_entry(&pool->worklist, work_struct, entry);
        pool->watchdog_ts = jiffies;
        // An unlinked item runs directly. The scheduled list can still have filled up meanwhile
        // with repeats handed over by process_one_work on another worker.
        if (likely(!(work_data_bits(work) & WORK_LINKED))) {
            process_one_work(w, work);
            if (unlikely(!list_empty(&w->scheduled)))
                process_scheduled_works(w);
        } else {
            // Linked items are moved as a group, so that this worker runs them one after another
            // in order.
            move_linked_works(work, &w->scheduled, nullptr);
            process_scheduled_works(w);
        }
    } while (keep_working(pool));
    worker_set_flags(w, WORKER_PREP);
sleep:
    worker_enter_idle(w);
    // Set before the pool lock is dropped. A waker that takes the lock afterwards sees the idle
    // worker and makes it runnable again, so schedule() cannot sleep through the wake-up.
    __set_current_state(TASK_IDLE);
    spin_unlock_irq(&pool->lock);
    schedule();
    goto woke_up;
}

// ---- rescuers -----------------------------------------------------------------------------
static bool pwq_busy_for_rescue(pool_workqueue *pwq) { return pwq->nr_active != 0; }

static int rescuer_thread(void *arg) __no_thread_safety_analysis
{
    // (the mayday lock and the pool lock are dropped and retaken in turn)
    worker *rescuer = (worker *)arg;
    workqueue *wq = rescuer->rescue_wq;

    set_user_nice(current, RESCUER_NICE_LEVEL);
    rescuer->task->flags |= PF_WQ_WORKER;
repeat:
    set_current_state(TASK_IDLE);
    // Read before the request list is emptied. Requests already queued when the stop is seen are
    // thus served before the thread exits.
    bool should_stop = kthread_should_stop();
    spin_lock_irq(&wq_mayday_lock);
    while (!list_empty(&wq->maydays)) {
        pool_workqueue *pwq = list_first_entry(&wq->maydays, pool_workqueue, mayday_node);
        worker_pool *pool = pwq->pool;
        __set_current_state(TASK_RUNNING);
        // Unlinked before the work starts, so that send_mayday can queue the same pwq again. The
        // reference it took keeps pwq in place until put_pwq below.
        list_del_init(&pwq->mayday_node);
        spin_unlock_irq(&wq_mayday_lock);

        worker_attach_to_pool(rescuer, pool);

        spin_lock_irq(&pool->lock);
        WARN_ON_ONCE(!list_empty(&rescuer->scheduled));
        bool first = true;
        work_struct *work, *n;
        list_for_each_entry_safe(work, n, &pool->worklist, entry) {
            if (get_work_pwq(work) == pwq) {
                // The watchdog stamp moves only when the pool's oldest item is taken. Taking later
                // ones does not show that the head of the list is making progress.
                if (first)
                    pool->watchdog_ts = jiffies;
                // Passing n lets the call move the loop's next position past a linked group.
                // Otherwise the walk would continue into the rescuer's own list.
                move_linked_works(work, &rescuer->scheduled, &n);
            }
            first = false;
        }
        if (!list_empty(&rescuer->scheduled)) {
            process_scheduled_works(rescuer);
            // still starving: ask again so that others get a turn first
            if (pwq_busy_for_rescue(pwq) && need_to_create_worker(pool)) {
                spin_lock(&wq_mayday_lock);
                if (wq->rescuer && list_empty(&pwq->mayday_node)) {
                    get_pwq(pwq);
                    list_add_tail(&pwq->mayday_node, &wq->maydays);
                }
                spin_unlock(&wq_mayday_lock);
            }
        }
        put_pwq(pwq);
        // The rescuer is not counted in nr_running and is about to leave, so the remaining items
        // are handed to a regular worker.
        if (need_more_worker(pool))
            wake_up_worker(pool);
        spin_unlock_irq(&pool->lock);

        worker_detach_from_pool(rescuer);
        spin_lock_irq(&wq_mayday_lock);
    }
    spin_unlock_irq(&wq_mayday_lock);

    if (should_stop) {
        __set_current_state(TASK_RUNNING);
        rescuer->task->flags &= ~PF_WQ_WORKER;
        return 0;
    }
    WARN_ON_ONCE(!(rescuer->flags & WORKER_NOT_RUNNING));
    schedule();
    goto repeat;
}

// Returns 0 without creating anything when the queue has no WQ_MEM_RECLAIM, so success does not
// mean that wq->rescuer is set.
int init_rescuer(workqueue *wq)
{
    if (!(wq->flags & WQ_MEM_RECLAIM))
        return 0;
    worker *rescuer = alloc_worker(NUMA_NO_NODE);
    if (!rescuer)
        return -ENOMEM;
    rescuer->rescue_wq = wq;
    rescuer->task = kthread_create_on_node(rescuer_thread, rescuer, NUMA_NO_NODE, "%s", wq->name);
    if (IS_ERR(rescuer->task)) {
        int ret = (int)PTR_ERR(rescuer->task);
        kfree(rescuer);
        return ret;
    }
    // Stored before the first wake-up, since the thread uses its own task pointer as soon as it
    // starts.
    wq->rescuer = rescuer;
    kthread_bind_mask(rescuer->task, cpu_possible_mask);
    wake_up_process(rescuer->task);
    return 0;
}

// ---- scheduler hooks --------------------------------------------------------------------------
void wq_worker_running(task_struct *task)
{
    auto *w = (worker *)kthread_data(task);
    // Zero when the worker was not counted as it went to sleep, so there is nothing to put back.
    if (!w->sleeping)
        return;
    // on the worker's own CPU; the kernel is not preempted here
    if (!(w->flags & WORKER_NOT_RUNNING))
        w->pool->nr_running++;
    w->sleeping = 0;
}

void wq_worker_sleeping(task_struct *task)
{
    auto *w = (worker *)kthread_data(task);
    if (w->flags & WORKER_NOT_RUNNING)
        return;
    worker_pool *pool = w->pool;
    if (READ_ONCE(w->sleeping))
        return;
    // Tells wq_worker_running that this sleep was counted, and stops a second call from counting
    // it twice.
    w->sleeping = 1;
    // the scheduler may call this with interrupts off: keep them as found
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    // disassociated meanwhile: no longer counted
    if (unlikely(w->flags & WORKER_NOT_RUNNING)) {
        spin_unlock_irqrestore(&pool->lock, flags);
        return;
    }
    // With one running worker and items pending, the count falls to 0, need_more_worker becomes
    // true and an idle worker takes over while this one sleeps.
    pool->nr_running--;
    if (need_more_worker(pool))
        wake_up_worker(pool);
    spin_unlock_irqrestore(&pool->lock, flags);
}

// ---- flush dependencies and reports ---------------------------------------------------------
void check_flush_dependency(workqueue *target_wq, work_struct *target_work)
{
    work_func_t target_func = target_work ? target_work->func : nullptr;
    // Such a target has a rescuer and can progress without new memory. The warnings below are for
    // callers that memory reclaim may depend on, waiting for a queue that has no such guarantee.
    if (target_wq->flags & WQ_MEM_RECLAIM)
        return;
    worker *w = current_wq_worker();
    WARN_ONCE(current->flags & PF_MEMALLOC, "workqueue: PF_MEMALLOC task %d(%s) is flushing !WQ_MEM_RECLAIM %s:%ps",
              current->pid, current->comm, target_wq->name, (void *)target_func);
    // The comparison asks for WQ_MEM_RECLAIM set and __WQ_LEGACY clear, so legacy queues do not
    // warn.
    WARN_ONCE(w && w->current_pwq &&
                  (w->current_pwq->wq->flags & (WQ_MEM_RECLAIM | __WQ_LEGACY)) == WQ_MEM_RECLAIM,
              "workqueue: WQ_MEM_RECLAIM %s:%ps is flushing !WQ_MEM_RECLAIM %s:%ps",
              w ? w->current_pwq->wq->name : "", w ? (void *)w->current_func : nullptr, target_wq->name,
              (void *)target_func);
}

void print_worker_info(const char *log_lvl, task_struct *task)
{
    if (!(task->flags & PF_WQ_WORKER))
        return;
    auto *w = (worker *)kthread_data(task);
    if (!w)
        return;
    work_func_t fn = READ_ONCE(w->current_func);
    pool_workqueue *pwq = READ_ONCE(w->current_pwq);
    char name[WQ_NAME_LEN] = {};
    char desc[WORKER_DESC_LEN] = {};
    if (pwq)
        strscpy(name, pwq->wq->name, sizeof(name));
    strscpy(desc, w->desc, sizeof(desc));
    // The description is not cleared when an item ends, so an idle worker that has run something
    // still gets a line.
    if (fn || name[0] || desc[0]) {
        printk("%sWorkqueue: %s %ps", log_lvl, name, (void *)fn);
        // process_one_work sets the description to the queue's name, so it is printed only when it
        // differs.
        if (strcmp(name, desc))
            pr_cont(" (%s)", desc);
        pr_cont("\n");
    }
}

void wq_worker_comm(char *buf, size_t size, task_struct *task)
{
    // If the name was cut short, the offset is that of the terminator, which leaves no room to
    // append.
    size_t off = strscpy(buf, task->comm, size) < 0 ? size - 1 : strlen(buf);
    if (!(task->flags & PF_WQ_WORKER))
        return;
    mutex_lock(&wq_pool_attach_mutex);
    auto *w = (worker *)kthread_data(task);
    worker_pool *pool = w ? w->pool : nullptr;
    if (pool) {
        spin_lock_irq(&pool->lock);
        if (w->desc[0])
            scnprintf(buf + off, size - off, "%s%s", w->current_work ? "+" : "-", w->desc);
        spin_unlock_irq(&pool->lock);
    }
    mutex_unlock(&wq_pool_attach_mutex);
}
