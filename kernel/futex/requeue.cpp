// Requeue: moving waiters from one futex to another without waking them.
// The plain form works between plain futexes; the priority-inheritance form
// moves waiters of a condition onto a priority-inheritance mutex, giving
// the first of them the mutex when it is free. A hand-shake state in each
// waiter's queue entry settles races between a requeue and the waiter's own
// early wake-up (time-out or signal).
#include <ovrel/futex.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/uaccess.h>
#include <asm/barrier.h>

#define FUTEX_RQ __no_thread_safety_analysis

// Moves q from hb1 to hb2 (both locked) and gives it the new key.
static void requeue_futex(futex_q *q, futex_hash_bucket *hb1, futex_hash_bucket *hb2, futex_key *key2) FUTEX_RQ
{
    if (likely(&hb1->chain != &hb2->chain)) {
        plist_del(&q->list, &hb1->chain);
        futex_hb_waiters_dec(hb1);
        futex_hb_waiters_inc(hb2);
        plist_add(&q->list, &hb2->chain);
        q->lock_ptr = &hb2->lock;
    }
    q->key = *key2;
}

// The requeue side starts working on a waiter: false when the waiter woke
// early and must be left alone.
static bool futex_requeue_pi_prepare(futex_q *q, futex_pi_state *pi_state)
{
    int old = atomic_read(&q->requeue_state);
    int n;
    do {
        if (old == Q_REQUEUE_PI_IGNORE)
            return false;
        // the first waiter was already prepared by the trylock step
        if (old != Q_REQUEUE_PI_NONE)
            break;
        n = Q_REQUEUE_PI_IN_PROGRESS;
    } while (!atomic_try_cmpxchg(&q->requeue_state, &old, n));
    q->pi_state = pi_state;
    return true;
}

static void futex_requeue_pi_complete(futex_q *q, int locked)
{
    int old = atomic_read(&q->requeue_state);
    int n;
    do {
        if (old == Q_REQUEUE_PI_IGNORE)
            return;
        if (locked >= 0) {
            WARN_ON_ONCE(old != Q_REQUEUE_PI_IN_PROGRESS && old != Q_REQUEUE_PI_WAIT);
            n = Q_REQUEUE_PI_DONE + locked;
        } else if (old == Q_REQUEUE_PI_IN_PROGRESS) {
            n = Q_REQUEUE_PI_NONE;
        } else {
            WARN_ON_ONCE(old != Q_REQUEUE_PI_WAIT);
            n = Q_REQUEUE_PI_IGNORE;
        }
    } while (!atomic_try_cmpxchg(&q->requeue_state, &old, n));
}

// The waiting side after its wake-up: the final hand-shake state.
static int futex_requeue_pi_wakeup_sync(futex_q *q)
{
    int old = atomic_read(&q->requeue_state);
    int n;
    do {
        if (old >= Q_REQUEUE_PI_DONE)
            return old;
        n = old == Q_REQUEUE_PI_IN_PROGRESS ? Q_REQUEUE_PI_WAIT : Q_REQUEUE_PI_IGNORE;
    } while (!atomic_try_cmpxchg(&q->requeue_state, &old, n));
    if (old == Q_REQUEUE_PI_IN_PROGRESS) {
        // the queue entry and waiter record are in use by the requeue:
        // stay until it has finished with them
        while (atomic_read_acquire(&q->requeue_state) == Q_REQUEUE_PI_WAIT)
            cpu_relax();
    }
    return atomic_read(&q->requeue_state);
}

// Gives the waiter the target lock (both bucket locks held).
static void requeue_pi_wake_futex(futex_q *q, futex_key *key, futex_hash_bucket *hb) FUTEX_RQ
{
    q->key = *key;
    __futex_unqueue(q);
    WARN_ON(!q->rt_waiter);
    q->rt_waiter = nullptr;
    q->lock_ptr = &hb->lock;
    task_struct *task = q->task;
    futex_requeue_pi_complete(q, 1);
    wake_up_state(task, TASK_NORMAL);
}

// Tries to take the target lock for the first waiter: 1 taken (and the
// waiter woken as owner), 0 not, or an error.
static int futex_proxy_trylock_atomic(u32 __user *pifutex, futex_hash_bucket *hb1, futex_hash_bucket *hb2,
                                      futex_key *key1, futex_key *key2, futex_pi_state **ps,
                                      task_struct **exiting) FUTEX_RQ
{
    u32 curval;
    if (futex_get_value_locked(&curval, pifutex))
        return -EFAULT;
    futex_q *top_waiter = futex_top_waiter(hb1, key1);
    if (!top_waiter)
        return 0;
    if (!top_waiter->rt_waiter || top_waiter->pi_state)
        return -EINVAL;
    if (!futex_match(top_waiter->requeue_pi_key, key2))
        return -EINVAL;
    if (!futex_requeue_pi_prepare(top_waiter, nullptr)) {
        // it woke early and is leaving: take it off so a retry does not
        // find it again
        plist_del(&top_waiter->list, &hb1->chain);
        futex_hb_waiters_dec(hb1);
        return -EAGAIN;
    }
    int ret = futex_lock_pi_atomic(pifutex, hb2, key2, ps, top_waiter->task, exiting, 1);
    if (ret == 1) {
        requeue_pi_wake_futex(top_waiter, key2, hb2);
        return 1;
    }
    if (ret < 0)
        futex_requeue_pi_complete(top_waiter, ret);
    return ret;
}

int futex_requeue(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake, int nr_requeue,
                  u32 *cmpval, int requeue_pi) FUTEX_RQ
{
    futex_key key1 = FUTEX_KEY_INIT, key2 = FUTEX_KEY_INIT;
    int task_count = 0, ret;
    futex_pi_state *pi_state = nullptr;
    futex_hash_bucket *hb1, *hb2;
    futex_q *q, *next;
    DEFINE_WAKE_Q(wake_q);

    if (nr_wake < 0 || nr_requeue < 0)
        return -EINVAL;
    if (requeue_pi) {
        if (uaddr1 == uaddr2)
            return -EINVAL;
        if (refill_pi_state_cache())
            return -ENOMEM;
        if (nr_wake != 1)
            return -EINVAL;
    }

retry:
    ret = get_futex_key(uaddr1, flags, &key1, FUTEX_READ);
    if (unlikely(ret != 0))
        return ret;
    ret = get_futex_key(uaddr2, flags, &key2, requeue_pi ? FUTEX_WRITE : FUTEX_READ);
    if (unlikely(ret != 0))
        return ret;
    if (requeue_pi && futex_match(&key1, &key2))
        return -EINVAL;

    hb1 = futex_hash(&key1);
    hb2 = futex_hash(&key2);
retry_private:
    futex_hb_waiters_inc(hb2);
    double_lock_hb(hb1, hb2);

    if (likely(cmpval != nullptr)) {
        u32 curval;
        ret = futex_get_value_locked(&curval, uaddr1);
        if (unlikely(ret)) {
            double_unlock_hb(hb1, hb2);
            futex_hb_waiters_dec(hb2);
            ret = get_user(curval, uaddr1);
            if (ret)
                return -EFAULT;
            if (!(flags & FLAGS_SHARED))
                goto retry_private;
            goto retry;
        }
        if (curval != *cmpval) {
            ret = -EAGAIN;
            goto out_unlock;
        }
    }

    if (requeue_pi) {
        task_struct *exiting = nullptr;
        ret = futex_proxy_trylock_atomic(uaddr2, hb1, hb2, &key1, &key2, &pi_state, &exiting);
        switch (ret) {
        case 0:
            break;
        case 1:
            task_count++;
            ret = 0;
            break;
        case -EFAULT:
            double_unlock_hb(hb1, hb2);
            futex_hb_waiters_dec(hb2);
            ret = fault_in_user_writeable(uaddr2);
            if (!ret)
                goto retry;
            return ret;
        case -EBUSY:
        case -EAGAIN:
            double_unlock_hb(hb1, hb2);
            futex_hb_waiters_dec(hb2);
            wait_for_owner_exiting(ret, exiting);
            cond_resched();
            goto retry;
        default:
            goto out_unlock;
        }
    }

    list_for_each_entry_safe(q, next, &hb1->chain.node_list, list.node_list)
    {
        if (task_count - nr_wake >= nr_requeue)
            break;
        if (!futex_match(&q->key, &key1))
            continue;
        // plain waiters in a PI requeue and requeue waiters in a plain one
        // are a user-space mix-up
        if ((requeue_pi && !q->rt_waiter) || (!requeue_pi && q->rt_waiter) || q->pi_state) {
            ret = -EINVAL;
            break;
        }
        if (!requeue_pi) {
            if (++task_count <= nr_wake)
                futex_wake_mark(&wake_q, q);
            else
                requeue_futex(q, hb1, hb2, &key2);
            continue;
        }
        if (!futex_match(q->requeue_pi_key, &key2)) {
            ret = -EINVAL;
            break;
        }
        // every waiter moved onto the mutex holds a state reference
        get_pi_state(pi_state);
        if (!futex_requeue_pi_prepare(q, pi_state)) {
            put_pi_state(pi_state);
            continue;
        }
        ret = rt_mutex_start_proxy_lock(&pi_state->pi_mutex, q->rt_waiter, q->task);
        if (ret == 1) {
            // it got the mutex at once: wake it as owner
            requeue_pi_wake_futex(q, &key2, hb2);
            task_count++;
        } else if (!ret) {
            requeue_futex(q, hb1, hb2, &key2);
            futex_requeue_pi_complete(q, 0);
            task_count++;
        } else {
            q->pi_state = nullptr;
            put_pi_state(pi_state);
            futex_requeue_pi_complete(q, ret);
            break;
        }
    }
    // the reference of the trylock step
    put_pi_state(pi_state);

out_unlock:
    double_unlock_hb(hb1, hb2);
    wake_up_q(&wake_q);
    futex_hb_waiters_dec(hb2);
    return ret ? ret : task_count;
}

// ---- the waiting side ----

int futex_wait_requeue_pi(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset,
                          u32 __user *uaddr2) FUTEX_RQ
{
    hrtimer_sleeper timeout, *to;
    rt_mutex_waiter rt_waiter;
    futex_hash_bucket *hb;
    futex_key key2 = FUTEX_KEY_INIT;
    futex_q q;
    int res, ret;

    if (!bitset)
        return -EINVAL;
    if (uaddr == uaddr2)
        return -EINVAL;
    to = futex_setup_timer(abs_time, &timeout, flags, current->timer_slack_ns);

    rt_mutex_init_waiter(&rt_waiter);
    ret = get_futex_key(uaddr2, flags, &key2, FUTEX_WRITE);
    if (unlikely(ret != 0))
        goto out;

    futex_q_init(&q);
    q.bitset = bitset;
    q.rt_waiter = &rt_waiter;
    q.requeue_pi_key = &key2;

    ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
    if (ret)
        goto out;
    // two mappings of one shared word
    if (futex_match(&q.key, &key2)) {
        futex_q_unlock(hb);
        ret = -EINVAL;
        goto out;
    }
    futex_wait_queue(hb, &q, to);

    switch (futex_requeue_pi_wakeup_sync(&q)) {
    case Q_REQUEUE_PI_IGNORE:
        // woken before any requeue: still a waiter of the first futex
        hb = futex_hash(&q.key);
        spin_lock(&hb->lock);
        if (!plist_node_empty(&q.list) && q.lock_ptr == &hb->lock) {
            __futex_unqueue(&q);
        }
        spin_unlock(&hb->lock);
        if (to && !to->task)
            ret = -ETIMEDOUT;
        else if (signal_pending(current))
            ret = -ERESTARTNOINTR;
        else
            ret = -EAGAIN;
        break;

    case Q_REQUEUE_PI_LOCKED:
        // the requeue gave the lock; the owner may need fixing
        if (q.pi_state && (q.pi_state->owner != current)) {
            spin_lock(q.lock_ptr);
            ret = fixup_pi_owner(uaddr2, &q, true);
            put_pi_state(q.pi_state);
            q.pi_state = nullptr;
            spin_unlock(q.lock_ptr);
            if (ret > 0)
                ret = 0;
        } else {
            if (q.pi_state) {
                spin_lock(q.lock_ptr);
                put_pi_state(q.pi_state);
                q.pi_state = nullptr;
                spin_unlock(q.lock_ptr);
            }
            ret = 0;
        }
        break;

    case Q_REQUEUE_PI_DONE: {
        // a waiter of the mutex now
        futex_pi_state *ps = q.pi_state;
        ret = rt_mutex_wait_proxy_lock(&ps->pi_mutex, to, &rt_waiter);
        spin_lock(q.lock_ptr);
        if (ret && !rt_mutex_cleanup_proxy_lock(&ps->pi_mutex, &rt_waiter))
            ret = 0;
        res = fixup_pi_owner(uaddr2, &q, !ret);
        if (res)
            ret = (res < 0) ? res : 0;
        futex_unqueue_pi(&q);
        spin_unlock(q.lock_ptr);
        // already moved: a restart would only see a changed value
        if (ret == -EINTR)
            ret = -EAGAIN;
        break;
    }
    default:
        BUG();
    }

out:
    if (to)
        (void)hrtimer_cancel(&to->timer); // only its stop matters
    return ret;
}
