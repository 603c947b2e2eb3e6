// Task work: a lock-free list per task, pushed from any context, run by the
// task itself on its way back to user space and at exit.
//
// Cancel and run meet at the task's pi_lock: cancel unlinks under it, and
// run passes through it once after detaching the list, so an item a cancel
// is in the middle of unlinking is never run.
#include <ovrel/task_work.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/spinlock.h>

callback_head task_work_exited;

static callback_head *task_work_head(task_struct *task) { return READ_ONCE(task->task_work_list); }

static bool task_work_cmpxchg(callback_head **link, callback_head **old, callback_head *new_head)
{
    return __atomic_compare_exchange_n(link, old, new_head, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}

bool task_work_pending(const task_struct *task) { return READ_ONCE(task->task_work_list) != nullptr; }

int task_work_add(task_struct *task, callback_head *work, enum task_work_notify_mode notify)
{
    callback_head *head = task_work_head(task);
    do {
        if (unlikely(head == &task_work_exited))
            return -ESRCH;
        work->next = head;
    } while (!task_work_cmpxchg(&task->task_work_list, &head, work));

    switch (notify) {
    case TWA_NONE:
        break;
    case TWA_RESUME:
        if (!test_and_set_tsk_thread_flag(task, TIF_NOTIFY_RESUME))
            kick_process(task);
        break;
    case TWA_SIGNAL:
        if (!test_and_set_tsk_thread_flag(task, TIF_NOTIFY_SIGNAL)) {
            if (!wake_up_state(task, TASK_INTERRUPTIBLE))
                kick_process(task);
        }
        break;
    case TWA_SIGNAL_NO_IPI:
        if (!test_and_set_tsk_thread_flag(task, TIF_NOTIFY_SIGNAL))
            (void)wake_up_state(task, TASK_INTERRUPTIBLE);
        break;
    default:
        WARN_ON_ONCE(1);
        break;
    }
    return 0;
}

callback_head *task_work_cancel_match(task_struct *task, bool (*match)(callback_head *, void *), void *data)
{
    if (!task_work_pending(task))
        return nullptr;
    callback_head **pprev = &task->task_work_list;
    callback_head *work;
    unsigned long flags;
    spin_lock_irqsave(&task->pi_lock, flags);
    work = READ_ONCE(*pprev);
    while (work) {
        if (work == &task_work_exited) {
            work = nullptr;
            break;
        }
        if (!match(work, data)) {
            pprev = &work->next;
            work = READ_ONCE(*pprev);
        } else {
            callback_head *expected = work;
            if (task_work_cmpxchg(pprev, &expected, work->next))
                break;
            // new work was pushed at the head: look at this link again
            work = expected;
        }
    }
    spin_unlock_irqrestore(&task->pi_lock, flags);
    return work;
}

static bool task_work_func_match(callback_head *cb, void *data) { return cb->func == (task_work_func_t)data; }

callback_head *task_work_cancel_func(task_struct *task, task_work_func_t func)
{
    return task_work_cancel_match(task, task_work_func_match, (void *)func);
}

static bool task_work_match(callback_head *cb, void *data) { return cb == data; }

bool task_work_cancel(task_struct *task, callback_head *cb)
{
    return task_work_cancel_match(task, task_work_match, cb) == cb;
}

void task_work_run(void)
{
    task_struct *task = current;
    for (;;) {
        // take the whole list; an exiting task with none left closes it
        callback_head *work = READ_ONCE(task->task_work_list);
        do {
            callback_head *head = nullptr;
            if (work == &task_work_exited)
                break;
            if (!work) {
                if (task->flags & PF_EXITING)
                    head = &task_work_exited;
                else
                    break;
            }
            if (task_work_cmpxchg(&task->task_work_list, &work, head))
                break;
        } while (true);
        if (!work || work == &task_work_exited)
            break;
        // a cancel that already saw an item finishes unlinking first
        spin_lock_irq(&task->pi_lock);
        spin_unlock_irq(&task->pi_lock);
        do {
            callback_head *next = work->next;
            work->func(work);
            work = next;
            cond_resched();
        } while (work);
    }
}
