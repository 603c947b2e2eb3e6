// Kernel-thread workers: a dedicated thread running its own list of items in
// order, with delayed items, flushing, cancelling and destruction.
#include <ovrel/kthread_worker.h>
#include <ovrel/bug.h>
#include <ovrel/completion.h>
#include <ovrel/device.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/jiffies.h>
#include <ovrel/kthread.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/topology.h>
#include <ovrel/wait.h>
#include <stdarg.h>

// Runs queued items one at a time on a dedicated thread. Queueing puts an item on work_list and
// wakes the thread if it is idle; a delayed item waits on delayed_work_list until its timer moves
// it over. The worker's lock guards both lists, current_work and each item's node and canceling
// count, so an item can be found as pending, running or idle. Flushing queues a marker item behind
// the target and waits for it, and synchronous cancelling builds on that. A worker must be
// initialised before use, and is destroyed by draining it before its thread is stopped.
void __kthread_init_worker(kthread_worker *worker, const char *name, void *key)
{
    worker->flags = 0;
    spin_lock_init(&worker->lock);
    INIT_LIST_HEAD(&worker->work_list);
    INIT_LIST_HEAD(&worker->delayed_work_list);
    worker->task = nullptr;
    worker->current_work = nullptr;
}

int kthread_worker_fn(void *worker_ptr)
{
    auto *worker = (kthread_worker *)worker_ptr;
    // The creator stores the task before the first wake-up; a worker must not be served by two
    // threads.
    WARN_ON(worker->task && worker->task != current);
    worker->task = current;
    // FIXME: KTW_FREEZABLE threads become freezable once the freezer exists

    for (;;) {
        // Set before the stop bit and the list are checked, so a wake-up that comes in between
        // makes the schedule() below return instead of being lost.
        set_current_state(TASK_INTERRUPTIBLE); // paired with the stop request
        if (kthread_should_stop()) {
            __set_current_state(TASK_RUNNING);
            spin_lock_irq(&worker->lock);
            // From here on kthread_insert_work finds no task to wake. Items still listed are not
            // run, which is why destruction flushes first.
            worker->task = nullptr;
            spin_unlock_irq(&worker->lock);
            return 0;
        }

        kthread_work *work = nullptr;
        spin_lock_irq(&worker->lock);
        if (!list_empty(&worker->work_list)) {
            work = list_first_entry(&worker->work_list, kthread_work, node);
            list_del_init(&work->node);
        }
        // Updated under the same lock as the removal from the list, so a flusher or canceller sees
        // the item either listed or running, with no gap. It keeps its value until the next pass,
        // when the next item or null replaces it.
        worker->current_work = work;
        spin_unlock_irq(&worker->lock);

        if (work) {
            __set_current_state(TASK_RUNNING);
            // the item may free itself: not touched after its function
            work->func(work);
        } else {
            schedule();
        }
        (void)__cond_resched(); // between items
    }
}

static kthread_worker *__kthread_create_worker(int cpu, unsigned int flags, const char namefmt[], va_list args)
{
    auto *worker = (kthread_worker *)kzalloc(sizeof(kthread_worker), GFP_KERNEL);
    if (!worker)
        return (kthread_worker *)ERR_PTR(-ENOMEM);
    kthread_init_worker(worker);

    char name[TASK_COMM_LEN * 4];
    vsnprintf(name, sizeof(name), namefmt, args);
    int node = cpu >= 0 ? cpu_to_node(cpu) : NUMA_NO_NODE;
    // The finished name is passed through "%s", so a percent sign in it is not taken for a format.
    task_struct *task = kthread_create_on_node(kthread_worker_fn, worker, node, "%s", name);
    if (IS_ERR(task)) {
        kfree(worker);
        // The ERR_PTR of the failed thread creation is handed on as the worker pointer; callers
        // test with IS_ERR, not for null.
        return (kthread_worker *)task;
    }
    if (cpu >= 0)
        kthread_bind(task, (unsigned int)cpu);
    // The thread is still asleep, so binding and these fields are settled before kthread_worker_fn
    // first looks at the worker.
    worker->flags = flags;
    worker->task = task;
    wake_up_process(task);
    return worker;
}

kthread_worker *kthread_create_worker(unsigned int flags, const char namefmt[], ...)
{
    va_list args;
    va_start(args, namefmt);
    kthread_worker *worker = __kthread_create_worker(-1, flags, namefmt, args);
    va_end(args);
    return worker;
}

kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags, const char namefmt[], ...)
{
    va_list args;
    va_start(args, namefmt);
    kthread_worker *worker = __kthread_create_worker(cpu, flags, namefmt, args);
    va_end(args);
    return worker;
}

// ---- queueing (worker lock held) -------------------------------------------------------------
static bool queuing_blocked(kthread_worker *worker, kthread_work *work) __requires(worker->lock)
{
    // A non-empty node means the item is on the work list or the delayed list. A running item has
    // an empty node and may therefore be queued again, even by its own function.
    return !list_empty(&work->node) || work->canceling;
}

static void kthread_insert_work_sanity_check(kthread_worker *worker, kthread_work *work)
    __requires(worker->lock)
{
    WARN_ON_ONCE(!list_empty(&work->node));
    // an item serves one worker only
    WARN_ON_ONCE(work->worker && work->worker != worker);
}

// Places the item just before `pos`; passing the list head itself appends at the end.
static void kthread_insert_work(kthread_worker *worker, kthread_work *work, list_head *pos)
    __requires(worker->lock)
{
    kthread_insert_work_sanity_check(worker, work);
    list_add_tail(&work->node, pos);
    work->worker = worker;
    // A busy thread needs no wake-up, because it looks at the list again after the current item.
    if (!worker->current_work && likely(worker->task))
        wake_up_process(worker->task);
}

// False means nothing was done: the item is already pending or is being cancelled.
bool kthread_queue_work(kthread_worker *worker, kthread_work *work)
{
    bool ret = false;
    unsigned long flags;
    spin_lock_irqsave(&worker->lock, flags);
    if (!queuing_blocked(worker, work)) {
        kthread_insert_work(worker, work, &worker->work_list);
        ret = true;
    }
    spin_unlock_irqrestore(&worker->lock, flags);
    return ret;
}

void kthread_delayed_work_timer_fn(timer_list *t)
{
    kthread_delayed_work *dwork = from_timer(dwork, t, timer);
    kthread_work *work = &dwork->work;
    // Read without the lock, as it is needed to find the lock; it was stored before the timer was
    // started.
    kthread_worker *worker = work->worker;
    if (WARN_ON_ONCE(!worker))
        return;
    unsigned long flags;
    spin_lock_irqsave(&worker->lock, flags);
    WARN_ON_ONCE(work->worker != worker);
    WARN_ON_ONCE(list_empty(&work->node));
    // Taken off the delayed list first, since insertion requires an unlinked node.
    list_del_init(&work->node);
    // a canceller owns it now: only taken off the timer list
    if (!work->canceling)
        kthread_insert_work(worker, work, &worker->work_list);
    spin_unlock_irqrestore(&worker->lock, flags);
}

static void __kthread_queue_delayed_work(kthread_worker *worker, kthread_delayed_work *dwork,
                                         unsigned long delay) __requires(worker->lock)
{
    timer_list *timer = &dwork->timer;
    kthread_work *work = &dwork->work;
    WARN_ON_ONCE(timer->function != kthread_delayed_work_timer_fn);
    // Without a delay no timer is armed and the item is runnable at once.
    if (!delay) {
        kthread_insert_work(worker, work, &worker->work_list);
        return;
    }
    kthread_insert_work_sanity_check(worker, work);
    // Linked although the timer alone would deliver it: the non-empty node is what marks the item
    // as pending and blocks a second queueing.
    list_add(&work->node, &worker->delayed_work_list);
    work->worker = worker;
    // An absolute tick: with jiffies at 1000 and a delay of 250 the timer is due at 1250.
    timer->expires = jiffies + delay;
    add_timer(timer);
}

bool kthread_queue_delayed_work(kthread_worker *worker, kthread_delayed_work *dwork, unsigned long delay)
{
    bool ret = false;
    unsigned long flags;
    spin_lock_irqsave(&worker->lock, flags);
    if (!queuing_blocked(worker, &dwork->work)) {
        __kthread_queue_delayed_work(worker, dwork, delay);
        ret = true;
    }
    spin_unlock_irqrestore(&worker->lock, flags);
    return ret;
}

// ---- flushing ---------------------------------------------------------------------------------
struct kthread_flush_request {
    // Lives on the flusher's stack. That works because the worker loop does not touch an item
    // after its function, whose last act here is complete().
    kthread_work work;
    completion done;
};

static void kthread_flush_work_fn(kthread_work *work)
{
    auto *fwork = container_of(work, kthread_flush_request, work);
    complete(&fwork->done);
}

// The node alone cannot tell the work list from the delayed list, so the list is walked, at a cost
// linear in its length with the lock held.
static bool on_work_list(kthread_worker *worker, kthread_work *work) __requires(worker->lock)
{
    kthread_work *w;
    list_for_each_entry(w, &worker->work_list, node)
        if (w == work)
            return true;
    return false;
}

// Waits for one item without draining the rest. If it is queued, the marker goes right behind it:
// flushing A in A, B, C gives A, marker, B, C. If it is running, the marker goes to the front of
// the list. An item neither queued nor running returns at once, as does one that never had a
// worker. Must not be called from the worker's own thread, which could not reach the marker while
// waiting.
void kthread_flush_work(kthread_work *work)
{
    kthread_worker *worker = work->worker;
    if (!worker)
        return;
    kthread_flush_request fwork;
    kthread_init_work(&fwork.work, kthread_flush_work_fn);
    init_completion(&fwork.done);

    bool noop = false;
    spin_lock_irq(&worker->lock);
    WARN_ON_ONCE(work->worker != worker);
    // an item still waiting on its timer is not waited for: a request left
    // on the timer list would never run
    if (on_work_list(worker, work))
        kthread_insert_work(worker, &fwork.work, work->node.next);
    else if (worker->current_work == work)
        kthread_insert_work(worker, &fwork.work, worker->work_list.next);
    else
        noop = true;
    spin_unlock_irq(&worker->lock);
    if (!noop)
        wait_for_completion(&fwork.done);
}

// Covers what is on the work list at the time of the call; delayed items whose timers have not
// fired are not waited for.
void kthread_flush_worker(kthread_worker *worker)
{
    kthread_flush_request fwork;
    kthread_init_work(&fwork.work, kthread_flush_work_fn);
    init_completion(&fwork.done);
    (void)kthread_queue_work(worker, &fwork.work); // a fresh item always queues
    wait_for_completion(&fwork.done);
}

// ---- cancelling -------------------------------------------------------------------------------
// Lock held with *flags saved; dropped while the timer is deleted.
static void kthread_cancel_delayed_work_timer(kthread_work *work, unsigned long *flags)
    __no_thread_safety_analysis
{
    // (drops and retakes the worker lock of the item)
    kthread_delayed_work *dwork = container_of(work, kthread_delayed_work, work);
    kthread_worker *worker = work->worker;
    // The timer function takes the worker lock, so waiting for it with the lock held would
    // deadlock. The raised count covers the unlocked stretch: queueing is refused, and a timer
    // function that still runs only unlinks the item.
    work->canceling++;
    spin_unlock_irqrestore(&worker->lock, *flags);
    timer_delete_sync(&dwork->timer);
    spin_lock_irqsave(&worker->lock, *flags);
    work->canceling--;
}

// Lock held: takes the item off whichever list holds it.
static bool __kthread_cancel_work(kthread_work *work)
{
    if (!list_empty(&work->node)) {
        list_del_init(&work->node);
        return true;
    }
    return false;
}

// Queues the item with a new delay whether or not it was pending. Returns true if a pending
// instance was taken off or another canceller is at work, false if the item was idle or had never
// been queued.
bool kthread_mod_delayed_work(kthread_worker *worker, kthread_delayed_work *dwork, unsigned long delay)
{
    kthread_work *work = &dwork->work;
    unsigned long flags;
    bool ret;
    spin_lock_irqsave(&worker->lock, flags);
    if (!work->worker) {
        ret = false;
        goto fast_queue;
    }
    WARN_ON_ONCE(work->worker != worker);
    kthread_cancel_delayed_work_timer(work, &flags);
    // Our own increment is already taken back, so a remaining count belongs to someone else. With
    // two cancellers it goes 1, 2, then 1 here, and the item is left unqueued.
    if (work->canceling) {
        // another canceller owns the item
        ret = true;
        goto out;
    }
    ret = __kthread_cancel_work(work);
fast_queue:
    __kthread_queue_delayed_work(worker, dwork, delay);
out:
    spin_unlock_irqrestore(&worker->lock, flags);
    return ret;
}

static bool __kthread_cancel_work_sync(kthread_work *work, bool is_dwork) __no_thread_safety_analysis
{
    // (the worker lock is dropped while waiting)
    kthread_worker *worker = work->worker;
    if (!worker)
        return false;
    unsigned long flags;
    spin_lock_irqsave(&worker->lock, flags);
    WARN_ON_ONCE(work->worker != worker);
    if (is_dwork)
        kthread_cancel_delayed_work_timer(work, &flags);
    bool ret = __kthread_cancel_work(work);
    // Taking the item off the lists does not stop an instance that is already running, so that one
    // is waited for as well.
    if (worker->current_work == work) {
        // queueing fails while the running instance is waited for
        work->canceling++;
        spin_unlock_irqrestore(&worker->lock, flags);
        // The marker is inserted directly, bypassing the queueing check, so the raised count on
        // the item does not hold it back.
        kthread_flush_work(work);
        spin_lock_irqsave(&worker->lock, flags);
        work->canceling--;
    }
    spin_unlock_irqrestore(&worker->lock, flags);
    // Tells whether a pending instance was removed; having waited for a running one does not
    // count.
    return ret;
}

bool kthread_cancel_work_sync(kthread_work *work) { return __kthread_cancel_work_sync(work, false); }

// Only an item embedded in a kthread_delayed_work may come this way, since the timer is found from
// the item's address.
bool kthread_cancel_delayed_work_sync(kthread_delayed_work *dwork)
{
    return __kthread_cancel_work_sync(&dwork->work, true);
}

void kthread_destroy_worker(kthread_worker *worker)
{
    // Fetched up front, because the thread clears worker->task when it stops.
    task_struct *task = worker->task;
    if (WARN_ON(!task))
        return;
    // Must precede the stop: the loop checks the stop bit before the list and would leave queued
    // items behind. Nothing may queue new work from here on, as the worker is freed at the end.
    kthread_flush_worker(worker);
    (void)kthread_stop(task); // the loop's result is always 0
    WARN_ON(!list_empty(&worker->work_list));
    kfree(worker);
}
