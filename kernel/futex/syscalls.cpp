// The futex system calls: the multiplexed call with its operation word, the
// vector wait and the robust-list registration.
#include <ovrel/futex.h>
#include <ovrel/capability.h>
#include <ovrel/cred.h>
#include <ovrel/errno.h>
#include <ovrel/ktime.h>
#include <ovrel/pid.h>
#include <ovrel/rcupdate.h>
#include <ovrel/rwsem.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/slab.h>
#include <ovrel/syscalls.h>
#include <ovrel/time.h>
#include <ovrel/uaccess.h>

// ---- robust lists ----

SYSCALL_DEFINE2(set_robust_list, robust_list_head __user *, head, size_t, len)
{
    if (unlikely(len != sizeof(*head)))
        return -EINVAL;
    // not checked here: the clean-up reads it with fault-tolerant accesses
    current->robust_list = head;
    return 0;
}

// Whether the caller may read another thread's registration: its own
// threads, a target with the caller's real ids, or the tracing capability.
// FIXME: the full tracing-permission rules with ptrace.
static bool robust_list_read_allowed(task_struct *p)
{
    if (same_thread_group(p, current))
        return true;
    const cred *me = current_cred();
    bool ok;
    rcu_read_lock();
    const cred *tc = __task_cred(p);
    ok = uid_eq(me->uid, tc->euid) && uid_eq(me->uid, tc->suid) && uid_eq(me->uid, tc->uid) &&
         gid_eq(me->gid, tc->egid) && gid_eq(me->gid, tc->sgid) && gid_eq(me->gid, tc->gid);
    rcu_read_unlock();
    return ok || capable(CAP_SYS_PTRACE);
}

SYSCALL_DEFINE3(get_robust_list, int, pid, robust_list_head __user *__user *, head_ptr, size_t __user *, len_ptr)
{
    task_struct *p = current;
    if (pid) {
        p = find_get_task_by_vpid(pid);
        if (!p)
            return -ESRCH;
    } else {
        get_task_struct(p);
    }
    int ret = down_read_killable(&p->signal->exec_update_lock);
    if (ret) {
        put_task_struct(p);
        return ret;
    }
    robust_list_head __user *head = nullptr;
    if (!robust_list_read_allowed(p))
        ret = -EPERM;
    else
        head = p->robust_list;
    up_read(&p->signal->exec_update_lock);
    put_task_struct(p);
    if (ret)
        return ret;
    if (put_user((size_t)sizeof(*head), len_ptr))
        return -EFAULT;
    return put_user(head, head_ptr) ? -EFAULT : 0;
}

// ---- the futex call ----

static bool futex_cmd_has_timeout(int cmd)
{
    switch (cmd) {
    case FUTEX_WAIT:
    case FUTEX_LOCK_PI:
    case FUTEX_LOCK_PI2:
    case FUTEX_WAIT_BITSET:
    case FUTEX_WAIT_REQUEUE_PI:
        return true;
    }
    return false;
}

// Reads and converts the timeout of a command that takes one: 0, -EFAULT
// or -EINVAL; *t becomes an absolute time of the clock the command uses.
static int futex_init_timeout(int cmd, int op, const timespec64 *ts, ktime_t *t)
{
    if (!timespec64_valid(ts))
        return -EINVAL;
    *t = timespec64_to_ktime(*ts);
    if (cmd == FUTEX_WAIT)
        *t = ktime_add_safe(ktime_get(), *t);
    // FIXME: a monotonic time of the caller's time namespace is converted to
    // the host's clock once time namespaces exist; today they are the same.
    (void)op;
    return 0;
}

long do_futex(u32 __user *uaddr, int op, u32 val, ktime_t *timeout, u32 __user *uaddr2, u32 val2, u32 val3)
{
    int cmd = op & FUTEX_CMD_MASK;
    unsigned int flags = 0;
    if (!(op & FUTEX_PRIVATE_FLAG))
        flags |= FLAGS_SHARED;
    if (op & FUTEX_CLOCK_REALTIME) {
        flags |= FLAGS_CLOCKRT;
        if (cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI && cmd != FUTEX_LOCK_PI2)
            return -ENOSYS;
    }

    switch (cmd) {
    case FUTEX_WAIT:
        val3 = FUTEX_BITSET_MATCH_ANY;
        fallthrough;
    case FUTEX_WAIT_BITSET:
        return futex_wait(uaddr, flags, val, timeout, val3);
    case FUTEX_WAKE:
        val3 = FUTEX_BITSET_MATCH_ANY;
        fallthrough;
    case FUTEX_WAKE_BITSET:
        return futex_wake(uaddr, flags, (int)val, val3);
    case FUTEX_REQUEUE:
        return futex_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, nullptr, 0);
    case FUTEX_CMP_REQUEUE:
        return futex_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, &val3, 0);
    case FUTEX_WAKE_OP:
        return futex_wake_op(uaddr, flags, uaddr2, (int)val, (int)val2, (int)val3);
    case FUTEX_LOCK_PI:
        flags |= FLAGS_CLOCKRT;
        fallthrough;
    case FUTEX_LOCK_PI2:
        return futex_lock_pi(uaddr, flags, timeout, 0);
    case FUTEX_UNLOCK_PI:
        return futex_unlock_pi(uaddr, flags);
    case FUTEX_TRYLOCK_PI:
        return futex_lock_pi(uaddr, flags, nullptr, 1);
    case FUTEX_WAIT_REQUEUE_PI:
        val3 = FUTEX_BITSET_MATCH_ANY;
        return futex_wait_requeue_pi(uaddr, flags, val, timeout, val3, uaddr2);
    case FUTEX_CMP_REQUEUE_PI:
        return futex_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, &val3, 1);
    }
    return -ENOSYS;
}

SYSCALL_DEFINE6(futex, u32 __user *, uaddr, int, op, u32, val, const __kernel_timespec __user *, utime,
                u32 __user *, uaddr2, u32, val3)
{
    int cmd = op & FUTEX_CMD_MASK;
    ktime_t t, *tp = nullptr;
    if (utime && futex_cmd_has_timeout(cmd)) {
        timespec64 ts;
        if (get_timespec64(&ts, utime))
            return -EFAULT;
        int ret = futex_init_timeout(cmd, op, &ts, &t);
        if (ret)
            return ret;
        tp = &t;
    }
    // the commands without a timeout take a count in the pointer's place
    return do_futex(uaddr, op, val, tp, uaddr2, (u32)(unsigned long)utime, val3);
}

// ---- the vector wait ----

// Copies and checks the records: 0, -EFAULT or -EINVAL.
static int futex_parse_waitv(futex_vector *futexv, const futex_waitv __user *uwaitv, unsigned int nr_futexes)
{
    for (unsigned int i = 0; i < nr_futexes; i++) {
        futex_waitv aux;
        if (copy_from_user(&aux, &uwaitv[i], sizeof(aux)))
            return -EFAULT;
        if ((aux.flags & ~(u32)(FUTEX2_SIZE_U32 | FUTEX2_PRIVATE)) || aux.__reserved)
            return -EINVAL;
        if (!(aux.flags & FUTEX2_SIZE_U32))
            return -EINVAL;
        futexv[i].w = aux;
        futex_q_init(&futexv[i].q);
    }
    return 0;
}

SYSCALL_DEFINE5(futex_waitv, const futex_waitv __user *, waiters, unsigned int, nr_futexes, unsigned int, flags,
                const __kernel_timespec __user *, timeout, int, clockid)
{
    hrtimer_sleeper to;
    hrtimer_sleeper *top = nullptr;
    if (flags)
        return -EINVAL;
    if (!nr_futexes || nr_futexes > FUTEX_WAITV_MAX || !waiters)
        return -EINVAL;
    if (timeout) {
        if (clockid != CLOCK_REALTIME && clockid != CLOCK_MONOTONIC)
            return -EINVAL;
        timespec64 ts;
        if (get_timespec64(&ts, timeout))
            return -EFAULT;
        if (!timespec64_valid(&ts))
            return -EINVAL;
        // FIXME: monotonic times of the caller's time namespace are converted
        // once time namespaces exist.
        ktime_t t = timespec64_to_ktime(ts);
        top = futex_setup_timer(&t, &to, clockid == CLOCK_REALTIME ? FLAGS_CLOCKRT : 0, 0);
    }

    auto *futexv = (futex_vector *)kzalloc(nr_futexes * sizeof(futex_vector), GFP_KERNEL);
    long ret;
    if (!futexv) {
        ret = -ENOMEM;
    } else {
        ret = futex_parse_waitv(futexv, waiters, nr_futexes);
        if (!ret)
            ret = futex_wait_multiple(futexv, nr_futexes, top);
        kfree(futexv);
    }
    if (top)
        (void)hrtimer_cancel(&top->timer); // started or not, it must be off before the frame goes
    return ret;
}
