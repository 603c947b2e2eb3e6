// Simple wait queues: first-come wake-ups through the scheduler, with a
// lock hold bounded by one wake-up.
#include <ovrel/swait.h>
#include <ovrel/wait.h>
#include <ovrel/irqflags.h>

// Keeps sleeping tasks in arrival order on a list guarded by the queue's lock. A waiter queues
// itself and sets its state with one of the prepare functions, sleeps in its caller, and ends with
// finish_swait; wakers take entries from the head, wake the task and unlink the entry. Unlinking
// leaves an entry pointing at itself, which is how the prepare and finish functions tell whether
// it is still queued. The functions named locked or starting with __ expect the caller to hold the
// lock.
void __init_swait_queue_head(swait_queue_head *q, const char *name, void *key)
{
    spin_lock_init(&q->lock);
    INIT_LIST_HEAD(&q->task_list);
}

void swake_up_locked(swait_queue_head *q)
{
    if (list_empty(&q->task_list))
        return;
    swait_queue *curr = list_first_entry(&q->task_list, swait_queue, task_list);
    (void)wake_up_process(curr->task); // a running task needs no wake-up
    list_del_init(&curr->task_list);
}

void swake_up_all_locked(swait_queue_head *q)
{
    while (!list_empty(&q->task_list))
        swake_up_locked(q);
}

void swake_up_one(swait_queue_head *q)
{
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    swake_up_locked(q);
    spin_unlock_irqrestore(&q->lock, flags);
}

void swake_up_all(swait_queue_head *q)
{
    LIST_HEAD(tmp);
    spin_lock_irq(&q->lock);
    // waiters that queue themselves during the walk are not woken by it
    list_splice_init(&q->task_list, &tmp);
    // Waiters on tmp are still guarded by q->lock and may unlink themselves in the gap below, so
    // emptiness is tested afresh each round. Three waiters give at most two gaps, none after the
    // last.
    while (!list_empty(&tmp)) {
        swait_queue *curr = list_first_entry(&tmp, swait_queue, task_list);
        (void)wake_up_state(curr->task, TASK_NORMAL); // a running task needs no wake-up
        list_del_init(&curr->task_list);
        if (list_empty(&tmp))
            break;
        spin_unlock_irq(&q->lock);
        spin_lock_irq(&q->lock);
    }
    spin_unlock_irq(&q->lock);
}

void __prepare_to_swait(swait_queue_head *q, swait_queue *wait)
{
    wait->task = current;
    // A waiter that loops without having been woken keeps its place; one already unlinked by a
    // waker rejoins at the tail.
    if (list_empty(&wait->task_list))
        list_add_tail(&wait->task_list, &q->task_list);
}

void prepare_to_swait_exclusive(swait_queue_head *q, swait_queue *wait, int state)
{
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    __prepare_to_swait(q, wait);
    // Queued and marked sleeping under one lock hold, so a waker holding the lock cannot find the
    // entry before the state is set.
    set_current_state(state);
    spin_unlock_irqrestore(&q->lock, flags);
}

long prepare_to_swait_event(swait_queue_head *q, swait_queue *wait, int state)
{
    unsigned long flags;
    long ret = 0;
    spin_lock_irqsave(&q->lock, flags);
    if (signal_pending_state(state, current)) {
        // the caller leaves without finish_swait: unlink here
        list_del_init(&wait->task_list);
        ret = -ERESTARTSYS;
    } else {
        __prepare_to_swait(q, wait);
        set_current_state(state);
    }
    spin_unlock_irqrestore(&q->lock, flags);
    return ret;
}

void __finish_swait(swait_queue_head *q, swait_queue *wait)
{
    __set_current_state(TASK_RUNNING);
    if (!list_empty(&wait->task_list))
        list_del_init(&wait->task_list);
}

void finish_swait(swait_queue_head *q, swait_queue *wait)
{
    unsigned long flags;
    __set_current_state(TASK_RUNNING);
    // Skips the lock only when both pointers lead back to the entry. A waker halfway through
    // list_del_init may have reset just one, and returning then could let the entry go away while
    // it is still being written.
    if (READ_ONCE(wait->task_list.next) != &wait->task_list || wait->task_list.prev != &wait->task_list) {
        spin_lock_irqsave(&q->lock, flags);
        list_del_init(&wait->task_list);
        spin_unlock_irqrestore(&q->lock, flags);
    }
}
