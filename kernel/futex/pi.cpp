// Priority-inheritance futexes: the user word holds the owner's thread id;
// once a thread has to wait, a kernel state with an RT mutex is attached,
// owned by proxy for the word's owner, so that blocked waiters lend it
// their priority. The code here keeps word and state consistent through
// hand-over, stealing, faults, time-outs and owner death.
//
// Lock order: bucket lock, then the state's wait lock, then a task's pi_lock.
#include <ovrel/futex.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/pid.h>
#include <ovrel/rcupdate.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/slab.h>
#include <ovrel/uaccess.h>
#include <asm/barrier.h>

#define FUTEX_PI __no_thread_safety_analysis

// ---- the state object ----

int refill_pi_state_cache(void)
{
    if (likely(current->pi_state_cache))
        return 0;
    auto *ps = (futex_pi_state *)kzalloc(sizeof(futex_pi_state), GFP_KERNEL);
    if (!ps)
        return -ENOMEM;
    INIT_LIST_HEAD(&ps->list);
    rt_mutex_base_init(&ps->pi_mutex);
    ps->owner = nullptr;
    refcount_set(&ps->refcount, 1);
    ps->key = FUTEX_KEY_INIT;
    current->pi_state_cache = ps;
    return 0;
}

static futex_pi_state *alloc_pi_state(void)
{
    futex_pi_state *ps = current->pi_state_cache;
    WARN_ON(!ps);
    current->pi_state_cache = nullptr;
    return ps;
}

void get_pi_state(futex_pi_state *pi_state) { WARN_ON_ONCE(!refcount_inc_not_zero(&pi_state->refcount)); }

void pi_state_update_owner(futex_pi_state *pi_state, task_struct *new_owner) FUTEX_PI
{
    task_struct *old_owner = pi_state->owner;
    if (old_owner) {
        spin_lock(&old_owner->pi_lock);
        WARN_ON(list_empty(&pi_state->list));
        list_del_init(&pi_state->list);
        spin_unlock(&old_owner->pi_lock);
    }
    if (new_owner) {
        spin_lock(&new_owner->pi_lock);
        WARN_ON(!list_empty(&pi_state->list));
        list_add(&pi_state->list, &new_owner->pi_state_list);
        pi_state->owner = new_owner;
        spin_unlock(&new_owner->pi_lock);
    }
}

void put_pi_state(futex_pi_state *pi_state) FUTEX_PI
{
    if (!pi_state)
        return;
    if (!refcount_dec_and_test(&pi_state->refcount))
        return;
    // the last user: release the proxy ownership of a state that still has
    // an owner
    if (pi_state->owner) {
        unsigned long flags;
        spin_lock_irqsave(&pi_state->pi_mutex.wait_lock, flags);
        pi_state_update_owner(pi_state, nullptr);
        rt_mutex_proxy_unlock(&pi_state->pi_mutex);
        spin_unlock_irqrestore(&pi_state->pi_mutex.wait_lock, flags);
    }
    if (current->pi_state_cache) {
        kfree(pi_state);
    } else {
        // kept as this task's spare
        pi_state->owner = nullptr;
        refcount_set(&pi_state->refcount, 1);
        current->pi_state_cache = pi_state;
    }
}

// ---- attaching ----

// A queued waiter exists: check the word against its state (the word in
// uval was read under the bucket lock).
static int attach_to_pi_state(u32 __user *uaddr, u32 uval, futex_pi_state *pi_state, futex_pi_state **ps) FUTEX_PI
{
    pid_t pid = (pid_t)(uval & FUTEX_TID_MASK);
    u32 uval2;
    int ret;

    if (unlikely(!pi_state))
        return -EINVAL;
    spin_lock_irq(&pi_state->pi_mutex.wait_lock);
    ret = futex_get_value_locked(&uval2, uaddr);
    if (ret)
        goto out_error;
    ret = -EAGAIN;
    if (uval != uval2)
        goto out_error;

    if (uval & FUTEX_OWNER_DIED) {
        if (!pi_state->owner) {
            // the owner died and nobody took over yet: the word must be free
            if (pid)
                goto out_einval;
            goto out_attach;
        }
        // the owner died and the clean-up has not reached the word yet
        if (!pid)
            goto out_attach;
    } else {
        if (!pi_state->owner)
            goto out_einval;
    }
    if (pid != task_pid_vnr(pi_state->owner))
        goto out_einval;

out_attach:
    get_pi_state(pi_state);
    spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
    *ps = pi_state;
    return 0;

out_einval:
    ret = -EINVAL;
out_error:
    spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
    return ret;
}

// The owner named by the word is gone or going.
static int handle_exit_race(u32 __user *uaddr, u32 uval, task_struct *tsk)
{
    u32 uval2;
    // still between "exiting" and "dead": wait for its clean-up
    if (tsk && tsk->futex_state != FUTEX_STATE_DEAD)
        return -EBUSY;
    if (futex_get_value_locked(&uval2, uaddr))
        return -EFAULT;
    if (uval2 != uval)
        return -EAGAIN;
    // gone without a robust-list record of this lock
    return -ESRCH;
}

static void __attach_to_pi_owner(task_struct *p, futex_key *key, futex_pi_state **ps) FUTEX_PI
{
    futex_pi_state *pi_state = alloc_pi_state();
    rt_mutex_init_proxy_locked(&pi_state->pi_mutex, p);
    pi_state->key = *key;
    WARN_ON(!list_empty(&pi_state->list));
    list_add(&pi_state->list, &p->pi_state_list);
    pi_state->owner = p;
    *ps = pi_state;
}

static int attach_to_pi_owner(u32 __user *uaddr, u32 uval, futex_key *key, futex_pi_state **ps,
                              task_struct **exiting) FUTEX_PI
{
    pid_t pid = (pid_t)(uval & FUTEX_TID_MASK);
    if (!pid)
        return -EAGAIN;
    task_struct *p = find_get_task_by_vpid(pid);
    if (!p)
        return handle_exit_race(uaddr, uval, nullptr);
    if (unlikely(p->flags & PF_KTHREAD)) {
        put_task_struct(p);
        return -EPERM;
    }
    spin_lock_irq(&p->pi_lock);
    if (unlikely(p->futex_state != FUTEX_STATE_OK)) {
        int ret = handle_exit_race(uaddr, uval, p);
        spin_unlock_irq(&p->pi_lock);
        if (ret == -EBUSY)
            *exiting = p;
        else
            put_task_struct(p);
        return ret;
    }
    __attach_to_pi_owner(p, key, ps);
    spin_unlock_irq(&p->pi_lock);
    put_task_struct(p);
    return 0;
}

static int lock_pi_update_atomic(u32 __user *uaddr, u32 uval, u32 newval)
{
    u32 curval;
    int err = futex_cmpxchg_value_locked(&curval, uaddr, uval, newval);
    if (unlikely(err))
        return err;
    return curval != uval ? -EAGAIN : 0;
}

int futex_lock_pi_atomic(u32 __user *uaddr, futex_hash_bucket *hb, futex_key *key, futex_pi_state **ps,
                         task_struct *task, task_struct **exiting, int set_waiters) FUTEX_PI
{
    u32 uval, newval, vpid = (u32)task_pid_vnr(task);
    int ret;

    if (futex_get_value_locked(&uval, uaddr))
        return -EFAULT;
    if (unlikely((uval & FUTEX_TID_MASK) == vpid))
        return -EDEADLK;

    futex_q *top_waiter = futex_top_waiter(hb, key);
    if (top_waiter)
        return attach_to_pi_state(uaddr, uval, top_waiter->pi_state, ps);

    if (!(uval & FUTEX_TID_MASK)) {
        // free: take it, keeping the owner-died bit for the new owner to see
        newval = (uval & FUTEX_OWNER_DIED) | vpid;
        if (set_waiters)
            newval |= FUTEX_WAITERS;
        ret = lock_pi_update_atomic(uaddr, uval, newval);
        if (ret)
            return ret;
        if (set_waiters) {
            spin_lock_irq(&task->pi_lock);
            __attach_to_pi_owner(task, key, ps);
            spin_unlock_irq(&task->pi_lock);
        }
        return 1;
    }

    // owned: make sure the owner unlocks through the kernel, then attach
    newval = uval | FUTEX_WAITERS;
    ret = lock_pi_update_atomic(uaddr, uval, newval);
    if (ret)
        return ret;
    return attach_to_pi_owner(uaddr, newval, key, ps, exiting);
}

void wait_for_owner_exiting(int ret, task_struct *exiting) FUTEX_PI
{
    if (ret != -EBUSY) {
        WARN_ON_ONCE(exiting);
        return;
    }
    if (WARN_ON_ONCE(!exiting))
        return;
    // the owner holds the mutex for its whole clean-up
    mutex_lock(&exiting->futex_exit_mutex);
    mutex_unlock(&exiting->futex_exit_mutex);
    put_task_struct(exiting);
}

// ---- owner fix-up ----

static int __fixup_pi_state_owner(u32 __user *uaddr, futex_q *q, task_struct *argowner) FUTEX_PI
{
    futex_pi_state *pi_state = q->pi_state;
    task_struct *oldowner, *newowner;
    u32 uval, curval, newval, newtid;
    int err = 0;

    oldowner = pi_state->owner;
retry:
    if (!argowner) {
        if (oldowner != current)
            return 0; // someone fixed it already
        if (__rt_mutex_futex_trylock(&pi_state->pi_mutex))
            return 1; // got it after all
        newowner = rt_mutex_base_owner(&pi_state->pi_mutex);
        if (unlikely(!newowner)) {
            // the next owner has not taken the mutex yet
            err = -EAGAIN;
            goto handle_err;
        }
    } else {
        WARN_ON_ONCE(argowner != current);
        if (oldowner == current)
            return 1;
        newowner = argowner;
    }

    newtid = (u32)task_pid_vnr(newowner) | FUTEX_WAITERS;
    if (!pi_state->owner)
        newtid |= FUTEX_OWNER_DIED;

    err = futex_get_value_locked(&uval, uaddr);
    if (err)
        goto handle_err;
    for (;;) {
        newval = (uval & FUTEX_OWNER_DIED) | newtid;
        err = futex_cmpxchg_value_locked(&curval, uaddr, uval, newval);
        if (err)
            goto handle_err;
        if (curval == uval)
            break;
        uval = curval;
    }
    pi_state_update_owner(pi_state, newowner);
    return argowner == current;

handle_err:
    // drop both locks to resolve the fault or let the other side progress
    spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
    spin_unlock(q->lock_ptr);
    switch (err) {
    case -EFAULT:
        err = fault_in_user_writeable(uaddr);
        break;
    case -EAGAIN:
        cond_resched();
        err = 0;
        break;
    default:
        WARN_ON_ONCE(1);
        break;
    }
    spin_lock(q->lock_ptr);
    spin_lock_irq(&pi_state->pi_mutex.wait_lock);
    if (pi_state->owner != oldowner)
        return argowner == current;
    if (!err)
        goto retry;
    // the word cannot be written: keep the kernel state consistent at least
    pi_state_update_owner(pi_state, rt_mutex_base_owner(&pi_state->pi_mutex));
    return err;
}

static int fixup_pi_state_owner(u32 __user *uaddr, futex_q *q, task_struct *argowner) FUTEX_PI
{
    futex_pi_state *pi_state = q->pi_state;
    spin_lock_irq(&pi_state->pi_mutex.wait_lock);
    int ret = __fixup_pi_state_owner(uaddr, q, argowner);
    spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
    return ret;
}

int fixup_pi_owner(u32 __user *uaddr, futex_q *q, int locked) FUTEX_PI
{
    if (locked) {
        // it stole the lock from the waiter that was woken as next owner
        if (q->pi_state->owner != current)
            return fixup_pi_state_owner(uaddr, q, current);
        return 1;
    }
    // made owner, but someone else holds the mutex now
    if (q->pi_state->owner == current)
        return fixup_pi_state_owner(uaddr, q, nullptr);
    if (WARN_ON_ONCE(rt_mutex_base_owner(&q->pi_state->pi_mutex) == current))
        return fixup_pi_state_owner(uaddr, q, current);
    return 0;
}

// ---- lock and unlock ----

int futex_lock_pi(u32 __user *uaddr, unsigned int flags, ktime_t *time, int trylock) FUTEX_PI
{
    hrtimer_sleeper timeout, *to;
    task_struct *exiting = nullptr;
    rt_mutex_waiter rt_waiter;
    futex_hash_bucket *hb;
    futex_q q;
    int res, ret;

    if (refill_pi_state_cache())
        return -ENOMEM;
    futex_q_init(&q);
    to = futex_setup_timer(time, &timeout, flags, 0);

retry:
    ret = get_futex_key(uaddr, flags, &q.key, FUTEX_WRITE);
    if (unlikely(ret != 0))
        goto out;
retry_private:
    hb = futex_q_lock(&q);
    ret = futex_lock_pi_atomic(uaddr, hb, &q.key, &q.pi_state, current, &exiting, 0);
    if (unlikely(ret)) {
        switch (ret) {
        case 1:
            ret = 0;
            goto out_unlock_put_key;
        case -EFAULT:
            goto uaddr_faulted;
        case -EBUSY:
        case -EAGAIN:
            futex_q_unlock(hb);
            wait_for_owner_exiting(ret, exiting);
            exiting = nullptr;
            cond_resched();
            goto retry;
        default:
            goto out_unlock_put_key;
        }
    }
    WARN_ON(!q.pi_state);

    __futex_queue(&q, hb);
    if (trylock) {
        ret = rt_mutex_futex_trylock(&q.pi_state->pi_mutex);
        ret = ret ? 0 : -EAGAIN;
        goto no_block;
    }

    rt_mutex_init_waiter(&rt_waiter);
    // the wait lock is taken before the bucket lock is dropped: an unlocker
    // that sees this entry also sees the waiter
    spin_lock_irq(&q.pi_state->pi_mutex.wait_lock);
    spin_unlock(q.lock_ptr);
    ret = __rt_mutex_start_proxy_lock(&q.pi_state->pi_mutex, &rt_waiter, current);
    spin_unlock_irq(&q.pi_state->pi_mutex.wait_lock);
    if (ret) {
        if (ret == 1)
            ret = 0;
        goto cleanup;
    }
    if (unlikely(to))
        hrtimer_sleeper_start_expires(to, HRTIMER_MODE_ABS);
    ret = rt_mutex_wait_proxy_lock(&q.pi_state->pi_mutex, to, &rt_waiter);

cleanup:
    spin_lock(q.lock_ptr);
    // a failed wait: the lock may have been handed over meanwhile
    if (ret && !rt_mutex_cleanup_proxy_lock(&q.pi_state->pi_mutex, &rt_waiter))
        ret = 0;

no_block:
    res = fixup_pi_owner(uaddr, &q, !ret);
    if (res)
        ret = (res < 0) ? res : 0;
    futex_unqueue_pi(&q);
    spin_unlock(q.lock_ptr);
    goto out;

out_unlock_put_key:
    futex_q_unlock(hb);
out:
    if (to) {
        (void)hrtimer_cancel(&to->timer); // only its stop matters
    }
    return ret != -EINTR ? ret : -ERESTARTNOINTR;

uaddr_faulted:
    futex_q_unlock(hb);
    ret = fault_in_user_writeable(uaddr);
    if (ret)
        goto out;
    if (!(flags & FLAGS_SHARED))
        goto retry_private;
    goto retry;
}

// Hands the lock to the top waiter of the state (wait lock held on entry,
// released here).
static int wake_futex_pi(u32 __user *uaddr, u32 uval, futex_pi_state *pi_state) FUTEX_PI
{
    u32 curval, newval;
    DEFINE_WAKE_Q(wqh);
    int ret = 0;
    bool postunlock = false;

    task_struct *new_owner = rt_mutex_next_owner(&pi_state->pi_mutex);
    if (WARN_ON_ONCE(!new_owner)) {
        ret = -EAGAIN;
        goto out_unlock;
    }
    newval = FUTEX_WAITERS | (u32)task_pid_vnr(new_owner);
    if (unlikely(futex_cmpxchg_value_locked(&curval, uaddr, uval, newval))) {
        ret = -EFAULT;
    } else if (curval != uval) {
        // an unlock of a word without flag bits raced with a waiter setting
        // the waiters bit: try again; anything else is inconsistent
        if ((FUTEX_TID_MASK & curval) == uval)
            ret = -EAGAIN;
        else
            ret = -EINVAL;
    }
    if (!ret) {
        pi_state_update_owner(pi_state, new_owner);
        postunlock = __rt_mutex_futex_unlock(&pi_state->pi_mutex, &wqh);
    }
out_unlock:
    spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
    if (postunlock)
        wake_up_q(&wqh);
    return ret;
}

int futex_unlock_pi(u32 __user *uaddr, unsigned int flags) FUTEX_PI
{
    u32 curval, uval, vpid = (u32)task_pid_vnr(current);
    futex_key key = FUTEX_KEY_INIT;
    futex_hash_bucket *hb;
    int ret;

retry:
    if (get_user(uval, uaddr))
        return -EFAULT;
    if ((uval & FUTEX_TID_MASK) != vpid)
        return -EPERM;
    ret = get_futex_key(uaddr, flags, &key, FUTEX_WRITE);
    if (ret)
        return ret;
    hb = futex_hash(&key);
    spin_lock(&hb->lock);

    {
        futex_q *top_waiter = futex_top_waiter(hb, &key);
        if (top_waiter) {
            futex_pi_state *pi_state = top_waiter->pi_state;
            ret = -EINVAL;
            if (!pi_state)
                goto out_unlock;
            if (pi_state->owner != current)
                goto out_unlock;
            get_pi_state(pi_state);
            spin_lock_irq(&pi_state->pi_mutex.wait_lock);
            spin_unlock(&hb->lock);
            ret = wake_futex_pi(uaddr, uval, pi_state);
            put_pi_state(pi_state);
            if (!ret)
                return ret;
            if (ret == -EFAULT)
                goto pi_faulted;
            if (ret == -EAGAIN)
                goto pi_retry;
            return ret;
        }
    }

    // no kernel waiters: drop the waiters and owner-died bits
    if ((ret = futex_cmpxchg_value_locked(&curval, uaddr, uval, 0))) {
        spin_unlock(&hb->lock);
        switch (ret) {
        case -EFAULT:
            goto pi_faulted;
        case -EAGAIN:
            goto pi_retry;
        default:
            WARN_ON_ONCE(1);
            return ret;
        }
    }
    ret = (curval == uval) ? 0 : -EAGAIN;

out_unlock:
    spin_unlock(&hb->lock);
    return ret;

pi_retry:
    cond_resched();
    goto retry;

pi_faulted:
    ret = fault_in_user_writeable(uaddr);
    if (!ret)
        goto retry;
    return ret;
}

// ---- owner exit ----

void exit_pi_state_list(task_struct *curr) FUTEX_PI
{
    spin_lock_irq(&curr->pi_lock);
    while (!list_empty(&curr->pi_state_list)) {
        futex_pi_state *pi_state = list_first_entry(&curr->pi_state_list, futex_pi_state, list);
        futex_key key = pi_state->key;
        if (!refcount_inc_not_zero(&pi_state->refcount)) {
            // its last user is dropping it right now
            spin_unlock_irq(&curr->pi_lock);
            cpu_relax();
            spin_lock_irq(&curr->pi_lock);
            continue;
        }
        spin_unlock_irq(&curr->pi_lock);

        futex_hash_bucket *hb = futex_hash(&key);
        spin_lock(&hb->lock);
        spin_lock_irq(&pi_state->pi_mutex.wait_lock);
        spin_lock(&curr->pi_lock);
        if (list_empty(&curr->pi_state_list) ||
            pi_state != list_first_entry(&curr->pi_state_list, futex_pi_state, list)) {
            // changed meanwhile: look again
            spin_unlock(&pi_state->pi_mutex.wait_lock);
            spin_unlock(&hb->lock);
            put_pi_state(pi_state);
            continue;
        }
        WARN_ON(pi_state->owner != curr);
        WARN_ON(list_empty(&pi_state->list));
        list_del_init(&pi_state->list);
        pi_state->owner = nullptr;
        spin_unlock(&curr->pi_lock);
        spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
        spin_unlock(&hb->lock);

        // the top waiter gets the mutex and rewrites the word with its own
        // id and the owner-died bit
        rt_mutex_futex_unlock(&pi_state->pi_mutex);
        put_pi_state(pi_state);
        spin_lock_irq(&curr->pi_lock);
    }
    spin_unlock_irq(&curr->pi_lock);
}
