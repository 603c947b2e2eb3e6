// Robust lists and the futex clean-up of a thread that exits or executes a
// new program: every lock the thread still holds is marked with the
// owner-died bit and a waiter is woken; owned priority-inheritance states
// are handed to their top waiters.
#include <ovrel/futex.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/mutex.h>
#include <ovrel/pid.h>
#include <ovrel/sched.h>
#include <ovrel/uaccess.h>

void futex_init_task(task_struct *tsk)
{
    tsk->robust_list = nullptr;
    tsk->compat_robust_list = nullptr;
    INIT_LIST_HEAD(&tsk->pi_state_list);
    tsk->pi_state_cache = nullptr;
    tsk->futex_state = FUTEX_STATE_OK;
    mutex_init(&tsk->futex_exit_mutex);
}

// Marks one lock of the dying thread: 0, or -1 to give up the whole walk.
static int handle_futex_death(u32 __user *uaddr, task_struct *curr, bool pi, bool pending_op)
{
    u32 uval, nval, mval;
    if ((((unsigned long)uaddr) % sizeof(*uaddr)) != 0)
        return -1;
retry:
    if (get_user(uval, uaddr))
        return -1;

    if ((uval & FUTEX_TID_MASK) != (u32)task_pid_vnr(curr)) {
        // killed between releasing the word and waking, or between being
        // woken and taking the word: pass the wake-up on
        if (pending_op && !pi && !((uval & FUTEX_TID_MASK) && (uval & FUTEX_WAITERS)))
            (void)futex_wake(uaddr, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY); // best effort at exit
        return 0;
    }

    mval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
    int err = futex_cmpxchg_value_locked(&nval, uaddr, uval, mval);
    if (err) {
        switch (err) {
        case -EFAULT:
            if (fault_in_user_writeable(uaddr))
                return -1;
            goto retry;
        case -EAGAIN:
            cond_resched();
            goto retry;
        default:
            WARN_ON_ONCE(1);
            return err;
        }
    }
    if (nval != uval)
        goto retry;
    // priority-inheritance waiters are woken by the state release
    if (!pi && (uval & FUTEX_WAITERS))
        (void)futex_wake(uaddr, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY); // best effort at exit
    return 0;
}

// Reads one list pointer: the entry address and its PI flag (bit 0).
static int fetch_robust_entry(robust_list __user **entry, robust_list __user *__user *head, unsigned int *pi)
{
    unsigned long uentry;
    if (get_user(uentry, (unsigned long __user *)head))
        return -EFAULT;
    *entry = (robust_list __user *)(uentry & ~1UL);
    *pi = uentry & 1;
    return 0;
}

static void exit_robust_list(task_struct *curr)
{
    robust_list_head __user *head = curr->robust_list;
    robust_list __user *entry, *next_entry, *pending;
    unsigned int limit = ROBUST_LIST_LIMIT, pi, pip, next_pi;
    long futex_offset;

    if (fetch_robust_entry(&entry, &head->list.next, &pi))
        return;
    if (get_user(futex_offset, &head->futex_offset))
        return;
    if (fetch_robust_entry(&pending, &head->list_op_pending, &pip))
        return;

    next_entry = nullptr;
    while (entry != &head->list) {
        // the next pointer first: handling the entry may let another thread
        // free it
        int rc = fetch_robust_entry(&next_entry, &entry->next, &next_pi);
        if (entry != pending) {
            if (handle_futex_death((u32 __user *)((unsigned long)entry + futex_offset), curr, pi, false))
                return;
        }
        if (rc)
            return;
        entry = next_entry;
        pi = next_pi;
        // a longer (or circular) list is cut off here
        if (!--limit)
            break;
        cond_resched();
    }
    if (pending)
        (void)handle_futex_death((u32 __user *)((unsigned long)pending + futex_offset), curr, pip,
                                 true); // the walk ends either way
}

// The 32-bit form: pointers and the offset are 32-bit numbers.
static void compat_exit_robust_list(task_struct *curr)
{
    compat_robust_list_head __user *head = curr->compat_robust_list;
    unsigned int limit = ROBUST_LIST_LIMIT;
    u32 uentry, upending, unext;
    s32 futex_offset;

    if (get_user(uentry, &head->list) || get_user(futex_offset, &head->futex_offset) ||
        get_user(upending, &head->list_op_pending))
        return;
    unsigned long headaddr = (unsigned long)&head->list;
    unsigned long pending = upending & ~1U;
    bool pip = upending & 1;
    unsigned long entry = uentry & ~1U;
    bool pi = uentry & 1;
    while (entry != headaddr) {
        int rc = get_user(unext, (u32 __user *)entry);
        if (entry != pending) {
            if (handle_futex_death((u32 __user *)(entry + (long)futex_offset), curr, pi, false))
                return;
        }
        if (rc)
            return;
        entry = unext & ~1U;
        pi = unext & 1;
        if (!--limit)
            break;
        cond_resched();
    }
    if (pending)
        (void)handle_futex_death((u32 __user *)(pending + (long)futex_offset), curr, pip,
                                 true); // the walk ends either way
}

static void futex_cleanup(task_struct *tsk)
{
    if (unlikely(tsk->robust_list)) {
        exit_robust_list(tsk);
        tsk->robust_list = nullptr;
    }
    if (unlikely(tsk->compat_robust_list)) {
        compat_exit_robust_list(tsk);
        tsk->compat_robust_list = nullptr;
    }
    if (unlikely(!list_empty(&tsk->pi_state_list)))
        exit_pi_state_list(tsk);
}

// Lockers of a PI futex owned by this task wait on its futex_exit_mutex
// from here on instead of spinning.
static void futex_cleanup_begin(task_struct *tsk) __no_thread_safety_analysis
{
    mutex_lock(&tsk->futex_exit_mutex);
    unsigned long flags;
    spin_lock_irqsave(&tsk->pi_lock, flags);
    tsk->futex_state = FUTEX_STATE_EXITING;
    spin_unlock_irqrestore(&tsk->pi_lock, flags);
}

static void futex_cleanup_end(task_struct *tsk, int state) __no_thread_safety_analysis
{
    tsk->futex_state = state;
    mutex_unlock(&tsk->futex_exit_mutex);
}

void futex_exec_release(task_struct *tsk)
{
    futex_cleanup_begin(tsk);
    futex_cleanup(tsk);
    // the new program runs normally with no robust lists
    futex_cleanup_end(tsk, FUTEX_STATE_OK);
}

void futex_exit_release(task_struct *tsk)
{
    futex_cleanup_begin(tsk);
    futex_cleanup(tsk);
    futex_cleanup_end(tsk, FUTEX_STATE_DEAD);
}

void futex_exit_recursive(task_struct *tsk) __no_thread_safety_analysis
{
    if (tsk->futex_state == FUTEX_STATE_EXITING)
        mutex_unlock(&tsk->futex_exit_mutex);
    tsk->futex_state = FUTEX_STATE_DEAD;
}
