// Host wait queues: entries are queued and woken as in the kernel, but a
// host thread "sleeps" by yielding and rechecking its condition, so a
// wake-up only has to unlink (or mark) the entry.
#include <ovrel/wait.h>
#include <sched.h>

void __init_waitqueue_head(wait_queue_head *wq, const char *, void *)
{
    spin_lock_init(&wq->lock);
    INIT_LIST_HEAD(&wq->head);
}

void init_wait_entry(wait_queue_entry *e, int flags)
{
    e->flags = flags;
    e->private_ = nullptr;
    e->func = autoremove_wake_function;
    INIT_LIST_HEAD(&e->entry);
}

static void locked(wait_queue_head *wq, auto fn)
{
    unsigned long flags;
    spin_lock_irqsave(&wq->lock, flags);
    fn();
    spin_unlock_irqrestore(&wq->lock, flags);
}

void add_wait_queue(wait_queue_head *wq, wait_queue_entry *e)
{
    locked(wq, [&] { e->flags &= ~WQ_FLAG_EXCLUSIVE; list_add(&e->entry, &wq->head); });
}

void remove_wait_queue(wait_queue_head *wq, wait_queue_entry *e)
{
    locked(wq, [&] { list_del_init(&e->entry); });
}

void prepare_to_wait(wait_queue_head *wq, wait_queue_entry *e, int state)
{
    locked(wq, [&] {
        e->flags &= ~WQ_FLAG_EXCLUSIVE;
        if (list_empty(&e->entry))
            list_add(&e->entry, &wq->head);
    });
}

bool prepare_to_wait_exclusive(wait_queue_head *wq, wait_queue_entry *e, int state)
{
    bool was_empty = false;
    locked(wq, [&] {
        e->flags |= WQ_FLAG_EXCLUSIVE;
        if (list_empty(&e->entry)) {
            was_empty = list_empty(&wq->head);
            list_add_tail(&e->entry, &wq->head);
        }
    });
    return was_empty;
}

void finish_wait(wait_queue_head *wq, wait_queue_entry *e)
{
    if (!list_empty(&e->entry))
        locked(wq, [&] { list_del_init(&e->entry); });
}

int autoremove_wake_function(wait_queue_entry *e, unsigned mode, int sync, void *key)
{
    list_del_init(&e->entry);
    return 1;
}

int __wake_up(wait_queue_head *wq, unsigned int mode, int nr_exclusive, void *key)
{
    int woken = 0;
    locked(wq, [&] {
        list_head *pos, *n;
        list_for_each_safe(pos, n, &wq->head) {
            wait_queue_entry *e = list_entry(pos, wait_queue_entry, entry);
            unsigned int flags = e->flags;
            int ret = e->func(e, mode, 0, key);
            woken += ret != 0;
            if (ret && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
                break;
        }
    });
    return woken;
}

void schedule(void) { sched_yield(); }
// Sleepers poll their condition around schedule(), so a wake-up has nothing
// to do.
struct task_struct;
__attribute__((weak)) int wake_up_process(task_struct *p) { return 1; }

// No signals on the host: the entry is queued as prepare_to_wait does.
long prepare_to_wait_event(wait_queue_head *wq, wait_queue_entry *e, int state)
{
    locked(wq, [&] {
        if (list_empty(&e->entry)) {
            if (e->flags & WQ_FLAG_EXCLUSIVE)
                list_add_tail(&e->entry, &wq->head);
            else
                list_add(&e->entry, &wq->head);
        }
    });
    return 0;
}
