// Wait queues: queueing sleepers, the wake walk with its exclusive budget,
// priority waiters and bookmarks that split long walks into passes.
#include <ovrel/wait.h>
#include <ovrel/sched.h>
#include <ovrel/bug.h>
#include <ovrel/irqflags.h>

void __init_waitqueue_head(wait_queue_head *wq_head, const char *name, void *key)
{
    spin_lock_init(&wq_head->lock);
    INIT_LIST_HEAD(&wq_head->head);
}

void init_wait_entry(wait_queue_entry *wq_entry, int flags)
{
    wq_entry->flags = flags;
    wq_entry->private_ = current;
    wq_entry->func = autoremove_wake_function;
    INIT_LIST_HEAD(&wq_entry->entry);
}

void add_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
    unsigned long flags;
    wq_entry->flags &= ~WAIT_EXCLUSIVE;
    spin_lock_irqsave(&wq_head->lock, flags);
    __add_wait_queue(wq_head, wq_entry);
    spin_unlock_irqrestore(&wq_head->lock, flags);
}

void add_wait_queue_exclusive(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
    unsigned long flags;
    wq_entry->flags |= WAIT_EXCLUSIVE;
    spin_lock_irqsave(&wq_head->lock, flags);
    __add_wait_queue_entry_tail(wq_head, wq_entry);
    spin_unlock_irqrestore(&wq_head->lock, flags);
}

void add_wait_queue_priority(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
    unsigned long flags;
    wq_entry->flags |= WAIT_EXCLUSIVE | WAIT_PRIORITY;
    spin_lock_irqsave(&wq_head->lock, flags);
    __add_wait_queue(wq_head, wq_entry);
    spin_unlock_irqrestore(&wq_head->lock, flags);
}

void remove_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
    unsigned long flags;
    spin_lock_irqsave(&wq_head->lock, flags);
    __remove_wait_queue(wq_head, wq_entry);
    spin_unlock_irqrestore(&wq_head->lock, flags);
}

// The walk: answers the exclusive budget left. A budget of 0 on entry never
// reaches 0 again, so it means no limit.
static int __wake_up_common(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, int wake_flags,
                            void *key, wait_queue_entry *bookmark) __requires(&wq_head->lock)
{
    wait_queue_entry *curr, *next;
    int cnt = 0;

    if (bookmark && (bookmark->flags & WAIT_BOOKMARK)) {
        curr = list_next_entry(bookmark, entry);
        list_del(&bookmark->entry);
        bookmark->flags = 0;
    } else {
        curr = list_first_entry(&wq_head->head, wait_queue_entry, entry);
    }
    if (&curr->entry == &wq_head->head)
        return nr_exclusive;

    for (; &curr->entry != &wq_head->head; curr = next) {
        // fetched first: the wake function may unlink (and reuse) its entry
        next = list_next_entry(curr, entry);
        unsigned int flags = curr->flags;
        if (flags & WAIT_BOOKMARK)
            continue;
        int ret = curr->func(curr, mode, wake_flags, key);
        if (ret < 0)
            break;
        if (ret && (flags & WAIT_EXCLUSIVE) && !--nr_exclusive)
            break;
        if (bookmark && (++cnt > WAITQUEUE_WALK_BREAK_CNT) && (&next->entry != &wq_head->head)) {
            bookmark->flags = WAIT_BOOKMARK;
            list_add_tail(&bookmark->entry, &next->entry);
            break;
        }
    }
    return nr_exclusive;
}

// The locked wake in passes of at most 65 entries, with the lock dropped
// (and interrupts restored) between passes.
static int __wake_up_common_lock(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, int wake_flags,
                                 void *key)
{
    unsigned long flags;
    wait_queue_entry bookmark;
    int remaining = nr_exclusive;

    bookmark.flags = 0;
    bookmark.private_ = nullptr;
    bookmark.func = nullptr;
    INIT_LIST_HEAD(&bookmark.entry);

    do {
        spin_lock_irqsave(&wq_head->lock, flags);
        remaining = __wake_up_common(wq_head, mode, remaining, wake_flags, key, &bookmark);
        spin_unlock_irqrestore(&wq_head->lock, flags);
    } while (bookmark.flags & WAIT_BOOKMARK);

    return nr_exclusive - remaining;
}

int __wake_up(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key)
{
    return __wake_up_common_lock(wq_head, mode, nr_exclusive, 0, key);
}

void __wake_up_locked(wait_queue_head *wq_head, unsigned int mode, int nr)
{
    (void)__wake_up_common(wq_head, mode, nr, 0, nullptr, nullptr); // the budget left is of no use here
}

void __wake_up_locked_key(wait_queue_head *wq_head, unsigned int mode, void *key)
{
    (void)__wake_up_common(wq_head, mode, 1, 0, key, nullptr); // the budget left is of no use here
}

void __wake_up_locked_key_bookmark(wait_queue_head *wq_head, unsigned int mode, void *key,
                                   wait_queue_entry *bookmark)
{
    (void)__wake_up_common(wq_head, mode, 1, 0, key, bookmark); // the caller repeats on the bookmark
}

void __wake_up_sync_key(wait_queue_head *wq_head, unsigned int mode, void *key)
{
    if (!wq_head)
        return;
    (void)__wake_up_common_lock(wq_head, mode, 1, WAKE_SYNC, key); // no caller wants the count
}

void __wake_up_locked_sync_key(wait_queue_head *wq_head, unsigned int mode, void *key)
{
    (void)__wake_up_common(wq_head, mode, 1, WAKE_SYNC, key, nullptr); // the budget left is of no use here
}

void __wake_up_sync(wait_queue_head *wq_head, unsigned int mode) { __wake_up_sync_key(wq_head, mode, nullptr); }

// The poll bits hang-up and poll-free: every poll waiter removes itself.
#define WAIT_POLLHUP 0x10
#define WAIT_POLLFREE 0x4000

void __wake_up_pollfree(wait_queue_head *wq_head)
{
    (void)__wake_up(wq_head, TASK_NORMAL, 0, (void *)(unsigned long)(WAIT_POLLHUP | WAIT_POLLFREE));
    WARN_ON_ONCE(waitqueue_active(wq_head));
}

void prepare_to_wait(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state)
{
    unsigned long flags;
    wq_entry->flags &= ~WAIT_EXCLUSIVE;
    spin_lock_irqsave(&wq_head->lock, flags);
    if (list_empty(&wq_entry->entry))
        __add_wait_queue(wq_head, wq_entry);
    set_current_state(state);
    spin_unlock_irqrestore(&wq_head->lock, flags);
}

bool prepare_to_wait_exclusive(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state)
{
    unsigned long flags;
    bool was_empty = false;
    wq_entry->flags |= WAIT_EXCLUSIVE;
    spin_lock_irqsave(&wq_head->lock, flags);
    if (list_empty(&wq_entry->entry)) {
        was_empty = list_empty(&wq_head->head);
        __add_wait_queue_entry_tail(wq_head, wq_entry);
    }
    set_current_state(state);
    spin_unlock_irqrestore(&wq_head->lock, flags);
    return was_empty;
}

long prepare_to_wait_event(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state)
{
    unsigned long flags;
    long ret = 0;
    spin_lock_irqsave(&wq_head->lock, flags);
    if (signal_pending_state(state, current)) {
        // the caller leaves without finish_wait: dequeue here
        list_del_init(&wq_entry->entry);
        ret = -ERESTARTSYS;
    } else {
        if (list_empty(&wq_entry->entry)) {
            if (wq_entry->flags & WAIT_EXCLUSIVE)
                __add_wait_queue_entry_tail(wq_head, wq_entry);
            else
                __add_wait_queue(wq_head, wq_entry);
        }
        set_current_state(state);
    }
    spin_unlock_irqrestore(&wq_head->lock, flags);
    return ret;
}

void finish_wait(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
    unsigned long flags;
    __set_current_state(TASK_RUNNING);
    // Without the lock: a waker that removed the entry leaves it
    // self-linked, and nobody links it again but this task.
    if (READ_ONCE(wq_entry->entry.next) != &wq_entry->entry || wq_entry->entry.prev != &wq_entry->entry) {
        spin_lock_irqsave(&wq_head->lock, flags);
        list_del_init(&wq_entry->entry);
        spin_unlock_irqrestore(&wq_head->lock, flags);
    }
}

int autoremove_wake_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *key)
{
    int ret = default_wake_function(wq_entry, mode, sync, key);
    if (ret)
        list_del_init(&wq_entry->entry);
    return ret;
}

int woken_wake_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *key)
{
    // pairs with the barrier after the state store in wait_woken
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    wq_entry->flags |= WAIT_WOKEN;
    return default_wake_function(wq_entry, mode, sync, key);
}

long wait_woken(wait_queue_entry *wq_entry, unsigned mode, long timeout)
{
    set_current_state(mode);
    // FIXME: a kernel thread asked to stop (kthread_should_stop) does not
    // sleep either, once kernel threads can be stopped.
    if (!(READ_ONCE(wq_entry->flags) & WAIT_WOKEN))
        timeout = schedule_timeout(timeout);
    __set_current_state(TASK_RUNNING);
    // pairs with the barrier in woken_wake_function
    WRITE_ONCE(wq_entry->flags, wq_entry->flags & ~WAIT_WOKEN);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return timeout;
}

// The signal test of the interruptible waits that hold the queue lock.
static bool wait_intr_signal(void) { return signal_pending_state(TASK_INTERRUPTIBLE, current); }

int do_wait_intr(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
    if (list_empty(&wq_entry->entry))
        __add_wait_queue_entry_tail(wq_head, wq_entry);
    set_current_state(TASK_INTERRUPTIBLE);
    if (wait_intr_signal())
        return -ERESTARTSYS;
    spin_unlock(&wq_head->lock);
    schedule();
    spin_lock(&wq_head->lock);
    return 0;
}

int do_wait_intr_irq(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
    if (list_empty(&wq_entry->entry))
        __add_wait_queue_entry_tail(wq_head, wq_entry);
    set_current_state(TASK_INTERRUPTIBLE);
    if (wait_intr_signal())
        return -ERESTARTSYS;
    spin_unlock_irq(&wq_head->lock);
    schedule();
    spin_lock_irq(&wq_head->lock);
    return 0;
}
