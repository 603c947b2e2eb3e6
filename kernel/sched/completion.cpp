// Completions: a counter under a simple wait queue's lock.
#include <ovrel/completion.h>
#include <ovrel/wait.h>
#include <ovrel/irqflags.h>

// Lets tasks sleep until another context signals an event, by keeping a count of unclaimed signals
// beside a wait queue and guarding both with the queue's lock. complete() adds one signal and
// wakes a waiter; a successful wait or try takes one back, so a signal sent before the wait begins
// is not lost. complete_all() sets the count to COMPLETION_ALL, which the code here then neither
// raises nor lowers, so present and later waiters pass. The blocking calls differ in sleep state,
// timeout and plain or I/O sleep, and all end in do_wait_for_common.
#define COMPLETION_ALL 0xFFFFFFFFU

void complete(completion *x)
{
    unsigned long flags;
    spin_lock_irqsave(&x->wait.lock, flags);
    // Skipping the increment at COMPLETION_ALL keeps the count from wrapping to 0, which would
    // undo an earlier complete_all().
    if (x->done != COMPLETION_ALL)
        x->done++;
    swake_up_locked(&x->wait);
    spin_unlock_irqrestore(&x->wait.lock, flags);
}

void complete_all(completion *x)
{
    unsigned long flags;
    spin_lock_irqsave(&x->wait.lock, flags);
    x->done = COMPLETION_ALL;
    swake_up_all_locked(&x->wait);
    spin_unlock_irqrestore(&x->wait.lock, flags);
}

// The wait loop: answers -ERESTARTSYS, 0 (timed out) or the time left
// (at least 1 when a unit was consumed).
static long do_wait_for_common(completion *x, long (*action)(long), long timeout, int state)
    __requires(&x->wait.lock)
{
    if (!x->done) {
        DECLARE_SWAITQUEUE(wait);
        do {
            if (signal_pending_state(state, current)) {
                timeout = -ERESTARTSYS;
                break;
            }
            __prepare_to_swait(&x->wait, &wait);
            // The task is queued and its state set before the lock is dropped, so a complete()
            // that runs before action() sleeps still finds it and makes it runnable again.
            __set_current_state(state);
            spin_unlock_irq(&x->wait.lock);
            timeout = action(timeout);
            spin_lock_irq(&x->wait.lock);
        } while (!x->done && timeout);
        __finish_swait(&x->wait, &wait);
        // The time can run out just as a signal is posted; the signal is then taken and the wait
        // succeeds.
        if (!x->done)
            return timeout;
    }
    if (x->done != COMPLETION_ALL)
        x->done--;
    // Success with no time left becomes 1, because 0 would read as a timeout.
    return timeout ? timeout : 1;
}

static long __wait_for_common(completion *x, long (*action)(long), long timeout, int state)
{
    (void)__cond_resched(); // whether it rescheduled does not matter
    spin_lock_irq(&x->wait.lock);
    timeout = do_wait_for_common(x, action, timeout, state);
    spin_unlock_irq(&x->wait.lock);
    return timeout;
}

static long wait_for_common(completion *x, long timeout, int state)
{
    return __wait_for_common(x, schedule_timeout, timeout, state);
}

static long wait_for_common_io(completion *x, long timeout, int state)
{
    return __wait_for_common(x, io_schedule_timeout, timeout, state);
}

void wait_for_completion(completion *x) { (void)wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE); }

unsigned long wait_for_completion_timeout(completion *x, unsigned long timeout)
{
    return wait_for_common(x, timeout, TASK_UNINTERRUPTIBLE);
}

void wait_for_completion_io(completion *x) { (void)wait_for_common_io(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE); }

unsigned long wait_for_completion_io_timeout(completion *x, unsigned long timeout)
{
    return wait_for_common_io(x, timeout, TASK_UNINTERRUPTIBLE);
}

int wait_for_completion_interruptible(completion *x)
{
    long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
    // Without a time limit the result is either the error or some time left, which is folded to 0.
    return t == -ERESTARTSYS ? (int)t : 0;
}

long wait_for_completion_interruptible_timeout(completion *x, unsigned long timeout)
{
    return wait_for_common(x, timeout, TASK_INTERRUPTIBLE);
}

int wait_for_completion_killable(completion *x)
{
    long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE);
    return t == -ERESTARTSYS ? (int)t : 0;
}

long wait_for_completion_killable_timeout(completion *x, unsigned long timeout)
{
    return wait_for_common(x, timeout, TASK_KILLABLE);
}

int wait_for_completion_state(completion *x, unsigned int state)
{
    long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, state);
    return t == -ERESTARTSYS ? (int)t : 0;
}

bool try_wait_for_completion(completion *x)
{
    unsigned long flags;
    bool ret = true;
    // a fast negative answer without the lock
    if (!READ_ONCE(x->done))
        return false;
    spin_lock_irqsave(&x->wait.lock, flags);
    // The count is tested again under the lock: of two callers that both saw 1 above, only the
    // first may take it.
    if (!x->done)
        ret = false;
    else if (x->done != COMPLETION_ALL)
        x->done--;
    spin_unlock_irqrestore(&x->wait.lock, flags);
    return ret;
}

bool completion_done(completion *x)
{
    unsigned long flags;
    if (!READ_ONCE(x->done))
        return false;
    // a concurrent complete() has left its critical section once this
    // lock is had, so the completion may be freed after we answer
    spin_lock_irqsave(&x->wait.lock, flags);
    spin_unlock_irqrestore(&x->wait.lock, flags);
    return true;
}
