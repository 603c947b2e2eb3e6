// Waiting for and taking back deferred work: workqueue flushes by colour,
// drains, single-item flushes through barrier items, grabbing an item from
// any state, cancelling, and the run-on-a-CPU conveniences.
#include "workqueue_internal.h"
#include <ovrel/bug.h>
#include <asm/barrier.h>
#include <ovrel/cpuhotplug.h>
#include <ovrel/errno.h>
#include <ovrel/percpu.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/wait.h>

// ---- workqueue flush ----------------------------------------------------------------------------
// Under wq->mutex. Answers whether the flusher must wait.
static bool flush_workqueue_prep_pwqs(workqueue *wq, int flush_color, int work_color)
{
    // Either colour may be -1 to leave out that half. Both halves are done under one hold of the
    // pool lock, so no item can be queued between looking at the old colour and switching to the
    // new one.
    bool wait = false;
    if (flush_color >= 0) {
        WARN_ON_ONCE(atomic_read(&wq->nr_pwqs_to_flush));
        // The extra count stops a pool workqueue that finishes early from completing the flush
        // during the walk. With two busy ones the count reaches 3, their finishing takes it to 1,
        // and the final decrement below to 0.
        atomic_set(&wq->nr_pwqs_to_flush, 1); // held by this routine
    }
    pool_workqueue *pwq;
    for_each_pwq(pwq, wq) {
        worker_pool *pool = pwq->pool;
        spin_lock_irq(&pool->lock);
        if (flush_color >= 0) {
            WARN_ON_ONCE(pwq->flush_color != -1);
            if (pwq->nr_in_flight[flush_color]) {
                pwq->flush_color = flush_color;
                atomic_inc(&wq->nr_pwqs_to_flush);
                wait = true;
            }
        }
        if (work_color >= 0) {
            WARN_ON_ONCE(work_color != work_next_color(pwq->work_color));
            pwq->work_color = work_color;
        }
        spin_unlock_irq(&pool->lock);
    }
    // This also fires when nothing was in flight. In the cascade of __flush_workqueue() that is
    // what wakes a flusher whose colour is already finished.
    if (flush_color >= 0 && atomic_dec_and_test(&wq->nr_pwqs_to_flush))
        complete(&wq->first_flusher->done);
    return wait;
}

void __flush_workqueue(workqueue *wq)
{
    wq_flusher this_flusher;
    INIT_LIST_HEAD(&this_flusher.list);
    this_flusher.flush_color = -1;
    init_completion(&this_flusher.done);

    if (WARN_ON(!wq_online))
        return;

    mutex_lock(&wq->mutex);
    // Suppose both colours are 0. The first flusher takes 0 and new items get 1. A second flusher
    // arriving meanwhile takes 1, moves new items on to 2 and queues up until colour 0 is
    // finished.
    int next_color = work_next_color(wq->work_color);
    if (next_color != wq->flush_color) {
        // a colour is free: this flusher takes the current work colour
        WARN_ON_ONCE(!list_empty(&wq->flusher_overflow));
        this_flusher.flush_color = wq->work_color;
        wq->work_color = next_color;
        if (!wq->first_flusher) {
            WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
            wq->first_flusher = &this_flusher;
            if (!flush_workqueue_prep_pwqs(wq, wq->flush_color, wq->work_color)) {
                wq->flush_color = next_color;
                wq->first_flusher = nullptr;
                mutex_unlock(&wq->mutex);
                return;
            }
        } else {
            WARN_ON_ONCE(wq->flush_color == this_flusher.flush_color);
            list_add_tail(&this_flusher.list, &wq->flusher_queue);
            flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
        }
    } else {
        // all colours in use: wait for one
        list_add_tail(&this_flusher.list, &wq->flusher_overflow);
    }
    check_flush_dependency(wq, nullptr);
    mutex_unlock(&wq->mutex);

    wait_for_completion(&this_flusher.done);

    // the first flusher cascades to the next colours
    if (READ_ONCE(wq->first_flusher) != &this_flusher)
        return;
    mutex_lock(&wq->mutex);
    // The check before taking the mutex is only a shortcut; this one decides.
    if (wq->first_flusher != &this_flusher)
        goto out_unlock;
    WRITE_ONCE(wq->first_flusher, nullptr);
    WARN_ON_ONCE(!list_empty(&this_flusher.list));
    WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);

    // Each pass retires one colour: it wakes the other flushers waiting for it, advances
    // flush_color and looks for the next flusher to put in charge.
    for (;;) {
        wq_flusher *next, *tmp;
        list_for_each_entry_safe(next, tmp, &wq->flusher_queue, list) {
            if (next->flush_color != wq->flush_color)
                break;
            list_del_init(&next->list);
            complete(&next->done);
        }
        WARN_ON_ONCE(!list_empty(&wq->flusher_overflow) && wq->flush_color != work_next_color(wq->work_color));
        wq->flush_color = work_next_color(wq->flush_color);

        if (!list_empty(&wq->flusher_overflow)) {
            // the oldest colour is free again: hand it to the overflowed ones
            list_for_each_entry(tmp, &wq->flusher_overflow, list)
                tmp->flush_color = wq->work_color;
            // The overflowed flushers share one colour, so a single later round serves them all.
            // The pool workqueues must then move to the next work colour, which is why the helper
            // is called without a flush colour.
            wq->work_color = work_next_color(wq->work_color);
            while (!list_empty(&wq->flusher_overflow))
                list_move_tail(wq->flusher_overflow.next, &wq->flusher_queue);
            flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
        }
        if (list_empty(&wq->flusher_queue)) {
            WARN_ON_ONCE(wq->flush_color != wq->work_color);
            break;
        }
        WARN_ON_ONCE(wq->flush_color == wq->work_color);
        next = list_first_entry(&wq->flusher_queue, wq_flusher, list);
        WARN_ON_ONCE(wq->flush_color != next->flush_color);
        list_del_init(&next->list);
        wq->first_flusher = next;
        // If items of that colour are in flight, the new first flusher is woken when they finish
        // and carries on the cascade itself.
        if (flush_workqueue_prep_pwqs(wq, wq->flush_color, -1))
            break;
        // nothing to wait for: that flusher is done too
        wq->first_flusher = nullptr;
    }
out_unlock:
    mutex_unlock(&wq->mutex);
}

void drain_workqueue(workqueue *wq)
{
    unsigned int flush_cnt = 0;
    mutex_lock(&wq->mutex);
    // Several tasks may drain at once. The first sets the flag and only the last one to finish
    // clears it.
    if (!wq->nr_drainers++)
        wq->flags |= __WQ_DRAINING;
    mutex_unlock(&wq->mutex);
reflush:
    // One flush is not enough, because running items may queue further ones. The flush is repeated
    // until no pool workqueue has active or inactive items.
    __flush_workqueue(wq);
    mutex_lock(&wq->mutex);
    pool_workqueue *pwq;
    for_each_pwq(pwq, wq) {
        spin_lock_irq(&pwq->pool->lock);
        bool drained = !pwq->nr_active && list_empty(&pwq->inactive_works);
        spin_unlock_irq(&pwq->pool->lock);
        if (drained)
            continue;
        if (wq_drain_should_warn(++flush_cnt))
            pr_warn("workqueue %s: %s() isn't complete after %u tries\n", wq->name, __func__, flush_cnt);
        // __flush_workqueue() takes this mutex itself, so it must be released before going back.
        // The check then starts over with the first pool workqueue.
        mutex_unlock(&wq->mutex);
        goto reflush;
    }
    if (!--wq->nr_drainers)
        wq->flags &= ~__WQ_DRAINING;
    mutex_unlock(&wq->mutex);
}

// ---- single items ------------------------------------------------------------------------------
void wq_barrier_func(work_struct *work)
{
    wq_barrier *barr = container_of(work, wq_barrier, work);
    // The barrier lives on the waiter's stack and may vanish as soon as the waiter wakes, so it
    // must not be touched after this call.
    complete(&barr->done);
}

// Pool lock held.
static void insert_wq_barrier(pool_workqueue *pwq, wq_barrier *barr, work_struct *target, worker *w)
    __requires(pwq->pool->lock)
{
    INIT_WORK(&barr->work, wq_barrier_func);
    // The barrier goes straight into a list without passing through the queueing functions, so the
    // pending bit has to be set by hand.
    atomic_long_or((long)WORK_PENDING, &barr->work.data);
    init_completion(&barr->done);
    barr->task = current;

    unsigned long work_flags = WORK_INACTIVE; // never counts in nr_active
    list_head *head;
    int color;
    if (w) {
        // The target is running: the barrier goes to the front of that worker's own list and runs
        // right after the current item.
        head = w->scheduled.next;
        color = w->current_color;
    } else {
        unsigned long *bits = (unsigned long *)&target->data;
        // The target is still queued: the barrier goes directly behind it, and the linked bit
        // keeps the two together. A second barrier lands between the target and the first one and
        // inherits the bit, so the chain target, second, first stays unbroken.
        head = target->entry.next;
        work_flags |= *bits & WORK_LINKED;
        color = work_data_color(*bits);
        atomic_long_or((long)WORK_LINKED, &target->data);
    }
    // Counted under the target's colour, so a workqueue flush of that colour waits for the barrier
    // as well.
    pwq->nr_in_flight[color]++;
    work_flags |= work_color_to_flags(color);
    insert_work(pwq, &barr->work, head, work_flags);
}

static bool start_flush_work(work_struct *work, wq_barrier *barr) __no_thread_safety_analysis
{
    // (the pool is found at run time)
    rcu_read_lock();
    // The read section keeps the pool from being freed between this lookup and taking its lock.
    worker_pool *pool = get_work_pool(work);
    if (!pool) {
        rcu_read_unlock();
        return false;
    }
    spin_lock_irq(&pool->lock);
    pool_workqueue *pwq = get_work_pwq(work);
    worker *w = nullptr;
    // The item may have moved before the lock was taken, so its pool is compared again. Without a
    // pool workqueue it is not queued, but a worker may still be executing it.
    if (pwq) {
        if (unlikely(pwq->pool != pool))
            goto already_gone;
    } else {
        w = find_worker_executing_work(pool, work);
        if (!w)
            goto already_gone;
        pwq = w->current_pwq;
    }
    check_flush_dependency(pwq->wq, work);
    insert_wq_barrier(pwq, barr, work, w);
    spin_unlock_irq(&pool->lock);
    rcu_read_unlock();
    return true;
already_gone:
    spin_unlock_irq(&pool->lock);
    rcu_read_unlock();
    return false;
}

static bool __flush_work(work_struct *work, bool from_cancel)
{
    if (WARN_ON(!wq_online))
        return false;
    if (WARN_ON(!work->func))
        return false;
    (void)__cond_resched(); // a voluntary point before waiting
    // The barrier can live on the stack because this function waits once it has been inserted; if
    // start_flush_work() answers false, it was never put on a list.
    wq_barrier barr;
    if (start_flush_work(work, &barr)) {
        wait_for_completion(&barr.done);
        return true;
    }
    return false;
}

bool flush_work(work_struct *work) { return __flush_work(work, false); }

bool flush_delayed_work(delayed_work *dwork)
{
    local_irq_disable();
    // If the timer was still armed, the item is queued at once instead of waiting out the delay.
    // The pending bit from arming it stays set and passes to the queued item.
    if (timer_delete_sync(&dwork->timer))
        __queue_work(dwork->cpu, dwork->wq, &dwork->work);
    local_irq_enable();
    return flush_work(&dwork->work);
}

bool flush_rcu_work(rcu_work *rwork)
{
    // Pending may mean that the item is still waiting for its RCU callback. rcu_barrier() lets
    // that callback run and queue the item, so the flush has something to find.
    if (work_pending(&rwork->work)) {
        rcu_barrier();
        flush_work(&rwork->work);
        return true;
    }
    return flush_work(&rwork->work);
}

// Takes WORK_PENDING from any state: 1 (was pending, now owned), 0 (was
// idle, now owned), -ENOENT (being cancelled), -EAGAIN (in transit, retry).
// On 0 and 1 interrupts stay disabled with *flags to restore.
int try_to_grab_pending(work_struct *work, bool is_dwork, unsigned long *flags) __no_thread_safety_analysis
{
    // (the pool is found at run time)
    local_irq_save(*flags);
    if (is_dwork) {
        delayed_work *dwork = to_delayed_work(work);
        // The pending bit was set when the timer was armed, so removing the timer is enough to
        // take it over.
        if (likely(timer_delete(&dwork->timer)))
            return 1;
    }
    if (!test_and_set_bit(WORK_PENDING_BIT, (unsigned long *)&work->data))
        return 0;

    rcu_read_lock();
    worker_pool *pool = get_work_pool(work);
    if (pool) {
        // With the pool lock held the item can't leave this pool's lists, so the comparison below
        // is reliable. If it fails, the item is on its way between states and the caller tries
        // again.
        spin_lock(&pool->lock);
        pool_workqueue *pwq = get_work_pwq(work);
        if (pwq && pwq->pool == pool) {
            // queued here; activate first so that linked barriers follow
            if (work_data_bits(work) & WORK_INACTIVE)
                pwq_activate_inactive_work(work);
            list_del_init(&work->entry);
            pwq_dec_nr_in_flight(pwq, work_data_bits(work));
            // The data is overwritten last, because the accounting above still needs the old
            // colour and flags. The pool id is kept so that an instance still running can be found
            // later.
            atomic_long_set(&work->data, (long)(work_offq_data(pool->id) | WORK_PENDING));
            spin_unlock(&pool->lock);
            rcu_read_unlock();
            return 1;
        }
        spin_unlock(&pool->lock);
    }
    rcu_read_unlock();
    local_irq_restore(*flags);
    if (work_is_canceling_bits(work_data_bits(work)))
        return -ENOENT;
    cpu_relax();
    return -EAGAIN;
}

static bool __cancel_work(work_struct *work, bool is_dwork)
{
    unsigned long flags;
    int ret;
    do {
        ret = try_to_grab_pending(work, is_dwork, &flags);
    } while (unlikely(ret == -EAGAIN));
    if (unlikely(ret < 0))
        return false;
    // The first fence makes the owner's earlier writes visible before the pending bit goes away.
    // The second keeps later reads from moving ahead of that, so a task that finds the bit clear
    // and this one don't miss each other's changes.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    atomic_long_set(&work->data, (long)work_offq_data(get_work_pool_id(work)));
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    local_irq_restore(flags);
    return ret;
}

bool cancel_work(work_struct *work) { return __cancel_work(work, false); }
bool cancel_delayed_work(delayed_work *dwork) { return __cancel_work(&dwork->work, true); }

// Cancellers of the same item wait here for the first one to finish.
static DECLARE_WAIT_QUEUE_HEAD(cancel_waitq);

struct cwt_wait {
    wait_queue_entry wait;
    work_struct *work;
};

static int cwt_wakefn(wait_queue_entry *wait, unsigned mode, int sync, void *key)
{
    cwt_wait *cwait = container_of(wait, cwt_wait, wait);
    // The queue is shared by cancellers of different items. Answering 0 leaves this waiter asleep
    // without using up the single exclusive wake-up, which then goes on to one with the matching
    // item.
    if (cwait->work != key)
        return 0;
    return autoremove_wake_function(wait, mode, sync, key);
}

static bool __cancel_work_sync(work_struct *work, bool is_dwork)
{
    unsigned long flags;
    int ret;
    do {
        ret = try_to_grab_pending(work, is_dwork, &flags);
        if (unlikely(ret == -ENOENT)) {
            // another task cancels it: wait for that to finish
            cwt_wait cwait;
            init_wait_entry(&cwait.wait, 0);
            cwait.wait.func = cwt_wakefn;
            cwait.work = work;
            (void)prepare_to_wait_exclusive(&cancel_waitq, &cwait.wait, TASK_UNINTERRUPTIBLE);
            // Tested again after joining the wait queue: if the other canceller finished in
            // between, its wake-up has already passed and sleeping now could last forever.
            if (work_is_canceling_bits(work_data_bits(work)))
                schedule();
            finish_wait(&cancel_waitq, &cwait.wait);
        }
    } while (unlikely(ret < 0));

    // queueing fails and other grabbers wait while the mark is present
    atomic_long_set(&work->data, (long)(work_offq_data(get_work_pool_id(work)) | WORK_CANCELING | WORK_PENDING));
    local_irq_restore(flags);

    // Owning the item doesn't stop an instance that is already executing. The pool id kept in the
    // data lets the flush find it and wait for it.
    if (wq_online)
        __flush_work(work, true);

    // Resetting the data removes both marks. The fence orders this before the unlocked look at the
    // wait queue, so either the waiter is seen here or the waiter sees the mark gone.
    atomic_long_set(&work->data, (long)WORK_DATA_INIT);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (waitqueue_active(&cancel_waitq))
        __wake_up(&cancel_waitq, TASK_NORMAL, 1, work);
    return ret;
}

bool cancel_work_sync(work_struct *work) { return __cancel_work_sync(work, false); }

bool cancel_delayed_work_sync(delayed_work *dwork) { return __cancel_work_sync(&dwork->work, true); }

unsigned int work_busy(work_struct *work)
{
    // Only a snapshot: the pending bit is read before the pool lock is taken, and either state may
    // change before the caller looks at the result.
    unsigned int ret = 0;
    if (work_pending(work))
        ret |= WORK_BUSY_PENDING;
    rcu_read_lock();
    worker_pool *pool = get_work_pool(work);
    if (pool) {
        unsigned long flags;
        spin_lock_irqsave(&pool->lock, flags);
        if (find_worker_executing_work(pool, work))
            ret |= WORK_BUSY_RUNNING;
        spin_unlock_irqrestore(&pool->lock, flags);
    }
    rcu_read_unlock();
    return ret;
}

void __warn_flushing_systemwide_wq(void) {}

// ---- run on CPUs -------------------------------------------------------------------------------
struct work_for_cpu {
    work_struct work;
    long (*fn)(void *);
    void *arg;
    long ret;
};

static void work_for_cpu_fn(work_struct *work)
{
    work_for_cpu *wfc = container_of(work, work_for_cpu, work);
    wfc->ret = wfc->fn(wfc->arg);
}

long work_on_cpu_key(int cpu, long (*fn)(void *), void *arg, void *key)
{
    // The request sits on this stack, which works because flush_work() doesn't return before the
    // function has run and stored its result.
    work_for_cpu wfc = {.fn = fn, .arg = arg, .ret = 0};
    INIT_WORK(&wfc.work, work_for_cpu_fn);
    schedule_work_on(cpu, &wfc.work);
    flush_work(&wfc.work);
    return wfc.ret;
}

long work_on_cpu_safe_key(int cpu, long (*fn)(void *), void *arg, void *key)
{
    long ret = -ENODEV;
    // The hotplug lock is held until the work has finished, so the CPU can't go offline between
    // the check and the run. An offline CPU gives -ENODEV without calling fn.
    cpus_read_lock();
    if (cpu_online((unsigned int)cpu))
        ret = work_on_cpu_key(cpu, fn, arg, key);
    cpus_read_unlock();
    return ret;
}

int schedule_on_each_cpu(work_func_t func)
{
    work_struct *works = alloc_percpu(work_struct);
    if (!works)
        return -ENOMEM;
    // Held across both loops, so they visit the same CPUs and no item is left unflushed when the
    // memory is freed.
    cpus_read_lock();
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        work_struct *work = per_cpu_ptr(works, cpu);
        INIT_WORK(work, func);
        schedule_work_on((int)cpu, work);
    }
    // Waiting starts only after all items are queued, so the CPUs run them in parallel rather than
    // one after another.
    for_each_online_cpu(cpu)
        flush_work(per_cpu_ptr(works, cpu));
    cpus_read_unlock();
    free_percpu(works);
    return 0;
}
