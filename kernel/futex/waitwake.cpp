// Plain futexes: sleeping on a word while it holds an expected value,
// waking sleepers selected by a bit mask, the wake-op that changes a second
// word and wakes conditionally, and the wait on several futexes at once.
//
// Ordering: a waiter counts itself on the bucket and takes the bucket lock
// before it reads the word; a waker changes the word before it calls wake.
// Either the waiter sees the new value and does not sleep, or the waker
// finds it on the chain.
#include <ovrel/futex.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/printk.h>
#include <ovrel/ratelimit.h>
#include <ovrel/jiffies.h>
#include <ovrel/restart_block.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/uaccess.h>
#include <asm/futex.h>

// ---- wake ----

void futex_wake_mark(wake_q_head *wake_q, futex_q *q)
{
    task_struct *p = q->task;
    if (WARN(q->pi_state || q->rt_waiter, "refusing to wake PI futex\n"))
        return;
    get_task_struct(p);
    __futex_unqueue(q);
    // once lock_ptr is null the waiter may return and its entry vanish: the
    // task reference keeps the task for the wake-up
    __atomic_store_n(&q->lock_ptr, (spinlock *)nullptr, __ATOMIC_RELEASE);
    wake_q_add_safe(wake_q, p);
}

int futex_wake(u32 __user *uaddr, unsigned int flags, int nr_wake, u32 bitset)
{
    futex_key key = FUTEX_KEY_INIT;
    DEFINE_WAKE_Q(wake_q);
    if (!bitset)
        return -EINVAL;
    int ret = get_futex_key(uaddr, flags, &key, FUTEX_READ);
    if (unlikely(ret != 0))
        return ret;
    futex_hash_bucket *hb = futex_hash(&key);
    // nobody waits: no lock needed
    if (!futex_hb_waiters_pending(hb))
        return ret;

    spin_lock(&hb->lock);
    futex_q *q, *next;
    list_for_each_entry_safe(q, next, &hb->chain.node_list, list.node_list)
    {
        if (!futex_match(&q->key, &key))
            continue;
        if (q->pi_state || q->rt_waiter) {
            ret = -EINVAL;
            break;
        }
        if (!(q->bitset & bitset))
            continue;
        futex_wake_mark(&wake_q, q);
        if (++ret >= nr_wake)
            break;
    }
    spin_unlock(&hb->lock);
    wake_up_q(&wake_q);
    return ret;
}

// ---- wake-op ----

// Applies the encoded operation to the word (faults disabled): 0 and the
// condition in *cond, -EFAULT, -EAGAIN or -ENOSYS.
static int futex_atomic_op_inuser(u32 encoded, u32 __user *uaddr, int *cond)
{
    futex_wake_op_decoded d = futex_wake_op_decode(encoded);
    if (d.op > FUTEX_OP_XOR)
        return -ENOSYS;
    if (d.shift) {
        if (d.oparg < 0 || d.oparg > 31) {
            static DEFINE_RATELIMIT_STATE(futex_shift_rs, 5 * HZ, 10);
            if (__ratelimit(&futex_shift_rs))
                pr_info("futex_wake_op: %s tries to shift op by %d; fix this program\n", current->comm,
                        d.oparg);
            d.oparg &= 31;
        }
        d.oparg = (int)(1U << d.oparg);
    }
    if (!access_ok(uaddr, sizeof(u32)))
        return -EFAULT;

    u32 oldval = 0;
    int err = 0;
    pagefault_disable();
    for (int tries = 0;; tries++) {
        if (tries == FUTEX_MAX_LOOPS) {
            err = -EAGAIN;
            break;
        }
        err = get_user(oldval, uaddr);
        if (err)
            break;
        int dummy;
        u32 newval = futex_wake_op_apply(&d, oldval, &dummy);
        u32 cur;
        err = futex_atomic_cmpxchg_inatomic(&cur, uaddr, oldval, newval);
        if (err)
            break;
        if (cur == oldval)
            break;
    }
    pagefault_enable();
    if (err)
        return err;
    int c = futex_wake_op_compare(&d, oldval);
    if (c < 0)
        return c;
    *cond = c;
    return 0;
}

// Wakes up to nr matching plain waiters of one bucket; the count test comes
// after each wake, so nr <= 0 still wakes one. -EINVAL on a PI waiter.
static int wake_matching(futex_hash_bucket *hb, const futex_key *key, int nr, wake_q_head *wake_q, int *woken)
    __requires(hb->lock)
{
    futex_q *q, *next;
    int count = 0;
    list_for_each_entry_safe(q, next, &hb->chain.node_list, list.node_list)
    {
        if (!futex_match(&q->key, key))
            continue;
        if (q->pi_state || q->rt_waiter) {
            *woken += count;
            return -EINVAL;
        }
        futex_wake_mark(wake_q, q);
        if (++count >= nr)
            break;
    }
    *woken += count;
    return 0;
}

// The bucket locks are taken in address order by double_lock_hb, which the
// analysis cannot follow.
int futex_wake_op(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake, int nr_wake2, int op)
    __no_thread_safety_analysis
{
    futex_key key1 = FUTEX_KEY_INIT, key2 = FUTEX_KEY_INIT;
    DEFINE_WAKE_Q(wake_q);
    int ret;

retry:
    ret = get_futex_key(uaddr1, flags, &key1, FUTEX_READ);
    if (unlikely(ret != 0))
        return ret;
    ret = get_futex_key(uaddr2, flags, &key2, FUTEX_WRITE);
    if (unlikely(ret != 0))
        return ret;

    futex_hash_bucket *hb1, *hb2;
retry_private:
    hb1 = futex_hash(&key1);
    hb2 = futex_hash(&key2);
    double_lock_hb(hb1, hb2);
    int cond = 0;
    int op_ret = futex_atomic_op_inuser((u32)op, uaddr2, &cond);
    if (unlikely(op_ret < 0)) {
        double_unlock_hb(hb1, hb2);
        if (op_ret == -EFAULT) {
            ret = fault_in_user_writeable(uaddr2);
            if (ret)
                return ret;
        } else if (op_ret == -EAGAIN) {
            cond_resched();
        } else {
            return op_ret;
        }
        if (!(flags & FLAGS_SHARED))
            goto retry_private;
        goto retry;
    }

    int woken = 0;
    ret = 0;
    {
        int r = wake_matching(hb1, &key1, nr_wake, &wake_q, &woken);
        if (r < 0)
            ret = r;
        else if (cond) {
            r = wake_matching(hb2, &key2, nr_wake2, &wake_q, &woken);
            if (r < 0)
                ret = r;
        }
    }
    double_unlock_hb(hb1, hb2);
    wake_up_q(&wake_q);
    return ret < 0 ? ret : woken;
}

// ---- wait ----

void futex_wait_queue(futex_hash_bucket *hb, futex_q *q, hrtimer_sleeper *timeout)
{
    // the state is set before queueing: a wake-up between the unlock and
    // schedule() sets it back to running and nothing is lost
    set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
    __futex_queue(q, hb);
    spin_unlock(&hb->lock);
    if (timeout)
        hrtimer_sleeper_start_expires(timeout, HRTIMER_MODE_ABS);
    // a waker may have taken the entry already; a timer may have fired
    if (likely(!plist_node_empty(&q->list))) {
        if (!timeout || timeout->task)
            schedule();
    }
    __set_current_state(TASK_RUNNING);
}

int futex_wait_setup(u32 __user *uaddr, u32 val, unsigned int flags, futex_q *q, futex_hash_bucket **hb)
{
    u32 uval;
    int ret;
retry:
    ret = get_futex_key(uaddr, flags, &q->key, FUTEX_READ);
    if (unlikely(ret != 0))
        return ret;
retry_private:
    *hb = futex_q_lock(q);
    ret = futex_get_value_locked(&uval, uaddr);
    if (ret) {
        futex_q_unlock(*hb);
        ret = get_user(uval, uaddr);
        if (ret)
            return -EFAULT;
        if (!(flags & FLAGS_SHARED))
            goto retry_private;
        goto retry;
    }
    if (uval != val) {
        futex_q_unlock(*hb);
        return -EAGAIN;
    }
    return 0;
}

static int __futex_wait(u32 __user *uaddr, unsigned int flags, u32 val, hrtimer_sleeper *to, u32 bitset)
{
    futex_q q;
    futex_q_init(&q);
    q.bitset = bitset;
    for (;;) {
        futex_hash_bucket *hb;
        int ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
        if (ret)
            return ret;
        futex_wait_queue(hb, &q, to);
        // woken by a waker: it took the entry off the chain
        if (!futex_unqueue(&q))
            return 0;
        if (to && !to->task)
            return -ETIMEDOUT;
        if (signal_pending(current))
            return -ERESTARTSYS;
        // a spurious wake-up: wait again
    }
}

int futex_wait(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset)
{
    hrtimer_sleeper timeout;
    if (!bitset)
        return -EINVAL;
    hrtimer_sleeper *to = futex_setup_timer(abs_time, &timeout, flags, current->timer_slack_ns);
    int ret = __futex_wait(uaddr, flags, val, to, bitset);
    if (ret == -ERESTARTSYS && to) {
        // the deadline is absolute: a restart keeps the first one
        restart_block *restart = &current->restart_block;
        restart->futex.uaddr = uaddr;
        restart->futex.val = val;
        restart->futex.time = (u64)*abs_time;
        restart->futex.bitset = bitset;
        restart->futex.flags = flags | FLAGS_HAS_TIMEOUT;
        restart->fn = futex_wait_restart;
        ret = -ERESTART_RESTARTBLOCK;
    }
    if (to)
        (void)hrtimer_cancel(&to->timer); // whether it was still queued does not matter
    return ret;
}

long futex_wait_restart(restart_block *restart)
{
    u32 __user *uaddr = restart->futex.uaddr;
    ktime_t t, *tp = nullptr;
    if (restart->futex.flags & FLAGS_HAS_TIMEOUT) {
        t = (ktime_t)restart->futex.time;
        tp = &t;
    }
    restart->fn = do_no_restart_syscall;
    return (long)futex_wait(uaddr, restart->futex.flags, restart->futex.val, tp, restart->futex.bitset);
}

// ---- vector wait ----

// Unqueues every entry of the vector; the highest index of an entry that a
// waker had taken, or -1.
static int unqueue_multiple(futex_vector *v, int count)
{
    int ret = -1;
    for (int i = 0; i < count; i++)
        if (!futex_unqueue(&v[i].q))
            ret = i;
    return ret;
}

// Queues every entry whose word still holds its value: 0 when all are
// queued, 1 when one was woken meanwhile (*woken is its index), or an error.
// (futex_q_lock hands back the bucket whose lock it took: not visible to
// the analysis.)
static int futex_wait_multiple_setup(futex_vector *vs, int count, int *woken) __no_thread_safety_analysis
{
    bool retry = false;
    for (;;) {
        for (int i = 0; i < count; i++) {
            unsigned int flags = (vs[i].w.flags & FUTEX2_PRIVATE) ? 0 : FLAGS_SHARED;
            // private keys cannot change: keep them on a retry
            if (!(flags & FLAGS_SHARED) && retry)
                continue;
            int ret = get_futex_key((u32 __user *)(unsigned long)vs[i].w.uaddr, flags, &vs[i].q.key, FUTEX_READ);
            if (unlikely(ret))
                return ret;
        }
        set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);

        bool again = false;
        for (int i = 0; i < count; i++) {
            u32 __user *uaddr = (u32 __user *)(unsigned long)vs[i].w.uaddr;
            futex_q *q = &vs[i].q;
            u32 val = (u32)vs[i].w.val, uval;
            futex_hash_bucket *hb = futex_q_lock(q);
            int ret = futex_get_value_locked(&uval, uaddr);
            if (!ret && uval == val) {
                // the bucket lock is never held across entries
                __futex_queue(q, hb);
                spin_unlock(&hb->lock);
                continue;
            }
            futex_q_unlock(hb);
            __set_current_state(TASK_RUNNING);
            // an entry queued before may have been woken meanwhile
            *woken = unqueue_multiple(vs, i);
            if (*woken >= 0)
                return 1;
            if (ret) {
                if (get_user(uval, uaddr))
                    return -EFAULT;
                again = true;
                break;
            }
            if (uval != val)
                return -EAGAIN;
        }
        if (!again)
            return 0;
        retry = true;
    }
}

static void futex_sleep_multiple(futex_vector *vs, unsigned int count, hrtimer_sleeper *to)
{
    if (to && !to->task)
        return;
    for (unsigned int i = 0; i < count; i++)
        if (!READ_ONCE(vs[i].q.lock_ptr))
            return;
    schedule();
}

int futex_wait_multiple(futex_vector *vs, unsigned int count, hrtimer_sleeper *to)
{
    if (to)
        hrtimer_sleeper_start_expires(to, HRTIMER_MODE_ABS);
    for (;;) {
        int woken = -1;
        int ret = futex_wait_multiple_setup(vs, (int)count, &woken);
        if (ret) {
            if (ret > 0)
                return woken;
            return ret;
        }
        futex_sleep_multiple(vs, count, to);
        __set_current_state(TASK_RUNNING);
        ret = unqueue_multiple(vs, (int)count);
        if (ret >= 0)
            return ret;
        if (to && !to->task)
            return -ETIMEDOUT;
        if (signal_pending(current))
            return -ERESTARTSYS;
        // spurious: set up again
    }
}
