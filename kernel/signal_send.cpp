// Signal generation: the sending operations, the force decision, the
// preparation with its job-control side effects, queueing, the choice of the
// thread to wake, the fatal fast path, the permission check, sending to pids
// and process groups, and POSIX-timer signals.
#include <ovrel/pidfd.h>
#include <ovrel/errno.h>
#include <ovrel/jiffies.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/rcupdate.h>
#include <ovrel/security.h>
#include <ovrel/sched/task.h>
#include <ovrel/slab.h>
#include <ovrel/wait.h>
#include "signal_internal.h"

// FIXME: the trace event signal_generate (sig, errno, code, comm, pid,
// group, result) is emitted here once the trace core exists.
enum trace_sig_result {
    TRACE_SIGNAL_DELIVERED,
    TRACE_SIGNAL_IGNORED,
    TRACE_SIGNAL_ALREADY_PENDING,
    TRACE_SIGNAL_OVERFLOW_FAIL,
    TRACE_SIGNAL_LOSE_INFO,
};
static inline void trace_signal_generate(int sig, kernel_siginfo *info, task_struct *t, bool group, int res) {}

static inline unsigned long sig_handler_of(task_struct *t, int sig)
{
    return t->sighand->action[sig - 1].sa_handler;
}

static bool sig_handler_ignored(unsigned long handler, int sig)
{
    return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

// Whether the task's action ignores the signal (blocking and tracing aside).
static bool sig_task_ignored(task_struct *t, int sig, bool force)
{
    unsigned long handler = sig_handler_of(t, sig);
    // The global init never takes SIGKILL or SIGSTOP.
    if (unlikely(is_global_init(t) && sig_kernel_only(sig)))
        return true;
    if (unlikely(t->signal->flags & SIGNAL_UNKILLABLE) && handler == SIG_DFL && !(force && sig_kernel_only(sig)))
        return true;
    // A kernel thread that accepts only the kernel's signals.
    if (unlikely((t->flags & PF_KTHREAD) && handler == SIG_KTHREAD_KERNEL && !force))
        return true;
    return sig_handler_ignored(handler, sig);
}

static bool sig_ignored(task_struct *t, int sig, bool force)
{
    // A blocked signal is never ignored: the action may change before it
    // is unblocked.
    if (sigismember(&t->blocked, sig) || sigismember(&t->real_blocked, sig))
        return false;
    // A tracer sees even ignored signals (but not SIGKILL).
    if (t->ptrace && sig != SIGKILL)
        return false;
    return sig_task_ignored(t, sig, force);
}

// Fatal by default action (neither ignored nor stopping) with SIG_DFL.
static bool sig_fatal(task_struct *t, int sig)
{
    return !siginmask(sig, SIG_KERNEL_IGNORE_MASK | SIG_KERNEL_STOP_MASK) && sig_handler_of(t, sig) == SIG_DFL;
}

static void ptrace_trap_notify(task_struct *t)
{
    // FIXME: a seized tracee gets a notification trap once ptrace exists;
    // nothing is seized until then.
}

bool prepare_signal(int sig, task_struct *p, bool force)
{
    signal_struct *signal = p->signal;
    task_struct *t;
    sigset_t flush;

    if (signal->flags & SIGNAL_GROUP_EXIT) {
        // The process is dying; during a core dump only SIGKILL gets through.
        if (signal->core_state)
            return sig == SIGKILL;
        return false;
    } else if (sig_kernel_stop(sig)) {
        // A stop signal cancels a pending SIGCONT.
        siginitset(&flush, sigmask(SIGCONT));
        flush_sigqueue_mask(&flush, &signal->shared_pending);
        for_each_thread(p, t)
            flush_sigqueue_mask(&flush, &t->pending);
    } else if (sig == SIGCONT) {
        unsigned int why;
        // SIGCONT cancels every pending stop and wakes the stopped threads.
        siginitset(&flush, SIG_KERNEL_STOP_MASK);
        flush_sigqueue_mask(&flush, &signal->shared_pending);
        for_each_thread(p, t) {
            flush_sigqueue_mask(&flush, &t->pending);
            task_clear_jobctl_pending(t, JOBCTL_STOP_PENDING);
            if (likely(!(t->ptrace & PT_SEIZED))) {
                t->jobctl &= ~JOBCTL_STOPPED;
                wake_up_state(t, TASK_STOPPED);
            } else {
                ptrace_trap_notify(t);
            }
        }
        // The parent is told of the continue by the first thread past its
        // stop; a stop that was still under way is reported as a stop,
        // since the lost continue cannot be queued behind it.
        why = 0;
        if (signal->flags & SIGNAL_STOP_STOPPED)
            why |= SIGNAL_CLD_CONTINUED;
        else if (signal->group_stop_count)
            why |= SIGNAL_CLD_STOPPED;
        if (why) {
            signal_set_stop_flags(signal, why | SIGNAL_STOP_CONTINUED);
            signal->group_stop_count = 0;
            signal->group_exit_code = 0;
        }
    }
    return !sig_ignored(p, sig, force);
}

// Whether the thread should be woken to take the signal.
static bool wants_signal(int sig, task_struct *p)
{
    if (sigismember(&p->blocked, sig))
        return false;
    if (p->flags & PF_EXITING)
        return false;
    if (sig == SIGKILL)
        return true;
    if (p->jobctl & (JOBCTL_STOPPED | JOBCTL_TRACED))
        return false;
    return task_curr(p) || !task_sigpending(p);
}

void complete_signal(int sig, task_struct *p, int type)
{
    signal_struct *signal = p->signal;
    task_struct *t;

    // Prefer the target; else a thread that wants it, starting where the
    // last search ended so that process-wide signals spread.
    if (wants_signal(sig, p)) {
        t = p;
    } else if (type == PIDTYPE_PID || sig_thread_group_empty(p)) {
        // Only this thread can take it, and it will see it before it
        // returns to user mode.
        return;
    } else {
        t = signal->curr_target;
        while (!wants_signal(sig, t)) {
            t = next_thread(t);
            if (t == signal->curr_target)
                return; // nobody wants it now; the unblocking thread will
        }
        signal->curr_target = t;
    }

    // Fatal fast path: kill the whole process now, unless the signal dumps
    // core (the dumping thread collects the others itself).
    if (sig_fatal(p, sig) && (signal->core_state || !(signal->flags & SIGNAL_GROUP_EXIT)) &&
        !sigismember(&t->real_blocked, sig) && (sig == SIGKILL || !p->ptrace)) {
        if (!sig_kernel_coredump(sig)) {
            signal->flags = SIGNAL_GROUP_EXIT;
            signal->group_exit_code = sig;
            signal->group_stop_count = 0;
            t = p;
            do {
                task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
                sigaddset(&t->pending.signal, SIGKILL);
                signal_wake_up(t, true);
            } while_each_thread(p, t);
            return;
        }
    }
    signal_wake_up(t, sig == SIGKILL);
}

static inline bool legacy_queue(sigpending *signals, int sig)
{
    return sig < SIGRTMIN && sigismember(&signals->signal, sig);
}

int __send_signal_locked(int sig, kernel_siginfo *info, task_struct *t, int type, bool force)
{
    sigpending *pending;
    sigqueue *q;
    int override_rlimit;
    int ret = 0, result;

    result = TRACE_SIGNAL_IGNORED;
    if (!prepare_signal(sig, t, force))
        goto ret;

    pending = (type != PIDTYPE_PID) ? &t->signal->shared_pending : &t->pending;
    // One instance of a standard signal at a time.
    result = TRACE_SIGNAL_ALREADY_PENDING;
    if (legacy_queue(pending, sig))
        goto ret;

    result = TRACE_SIGNAL_DELIVERED;
    // SIGKILL and signals to kernel threads never need a record.
    if (sig == SIGKILL || (t->flags & PF_KTHREAD))
        goto out_set;

    // A standard signal from kill or the kernel may exceed the limit: it
    // must not be lost for want of a record. Real-time signals may not.
    if (sig < SIGRTMIN)
        override_rlimit = (is_si_special(info) || info->si_code >= 0);
    else
        override_rlimit = 0;

    q = __sigqueue_alloc(sig, t, GFP_ATOMIC, override_rlimit, 0);
    if (q) {
        list_add_tail(&q->list, &pending->list);
        if ((unsigned long)info == (unsigned long)SEND_SIG_NOINFO) {
            clear_siginfo(&q->info);
            q->info.si_signo = sig;
            q->info.si_errno = 0;
            q->info.si_code = SI_USER;
            q->info.si_pid = sig_sender_tgid_in(t);
            q->info.si_uid = sig_sender_uid_in(t);
        } else if ((unsigned long)info == (unsigned long)SEND_SIG_PRIV) {
            clear_siginfo(&q->info);
            q->info.si_signo = sig;
            q->info.si_errno = 0;
            q->info.si_code = SI_KERNEL;
            q->info.si_pid = 0;
            q->info.si_uid = 0;
        } else {
            copy_siginfo(&q->info, info);
        }
    } else if (sig >= SIGRTMIN && !is_si_special(info) && info->si_code != SI_USER) {
        // A real-time signal with a user record must not arrive without it.
        result = TRACE_SIGNAL_OVERFLOW_FAIL;
        ret = -EAGAIN;
        goto ret;
    } else {
        // The signal arrives; the receiver sees SI_USER with pid and uid 0.
        result = TRACE_SIGNAL_LOSE_INFO;
    }

out_set:
    if (waitqueue_active(&t->sighand->signalfd_wqh))
        wake_up_interruptible_poll(&t->sighand->signalfd_wqh, 0x1 /* readable */);
    sigaddset(&pending->signal, sig);

    // Forks in progress must see process-group and session signals.
    if (type > PIDTYPE_TGID) {
        multiprocess_signals *delayed;
        hlist_for_each_entry(delayed, &t->signal->multiprocess, node) {
            sigset_t *signal = &delayed->signal;
            if (sig == SIGCONT)
                sigdelsetmask(signal, SIG_KERNEL_STOP_MASK);
            else if (sig_kernel_stop(sig))
                sigdelset(signal, SIGCONT);
            sigaddset(signal, sig);
        }
    }
    complete_signal(sig, t, type);
ret:
    trace_signal_generate(sig, info, t, type != PIDTYPE_PID, result);
    return ret;
}

int send_signal_locked(int sig, kernel_siginfo *info, task_struct *t, int type)
{
    bool force = false;
    kernel_siginfo local;

    if ((unsigned long)info == (unsigned long)SEND_SIG_NOINFO) {
        // A sender in an ancestor pid namespace is privileged.
        force = !sig_sender_tgid_in(t);
    } else if ((unsigned long)info == (unsigned long)SEND_SIG_PRIV) {
        force = true;
    } else if (has_si_pid_and_uid(info)) {
        // The caller's record is never changed: work on a copy.
        copy_siginfo(&local, info);
        info = &local;
        info->si_uid = sig_map_uid(info->si_uid, t);
        force = (info->si_code == SI_KERNEL);
        if (!sig_sender_tgid_in(t)) {
            info->si_pid = 0;
            force = true;
        }
    }
    return __send_signal_locked(sig, info, t, type, force);
}

int do_send_sig_info(int sig, kernel_siginfo *info, task_struct *p, int type)
{
    unsigned long flags;
    int ret = -ESRCH;
    if (lock_task_sighand(p, &flags)) {
        ret = send_signal_locked(sig, info, p, type);
        unlock_task_sighand(p, &flags);
    }
    return ret;
}

int send_sig_info(int sig, kernel_siginfo *info, task_struct *p)
{
    if (!valid_signal((unsigned long)sig))
        return -EINVAL;
    return do_send_sig_info(sig, info, p, PIDTYPE_PID);
}

int send_sig(int sig, task_struct *p, int priv)
{
    return send_sig_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, p);
}

// ---- permission ----------------------------------------------------------------------------

static bool si_fromuser(const kernel_siginfo *info)
{
    return info == SEND_SIG_NOINFO || (!is_si_special(info) && SI_FROMUSER(info->si_code));
}

int check_kill_permission(int sig, kernel_siginfo *info, task_struct *t)
{
    if (!valid_signal((unsigned long)sig))
        return -EINVAL;
    if (!si_fromuser(info))
        return 0;
    // FIXME: the audit hook (audit_signal_info) sees the signal here once
    // audit exists.
    if (!same_thread_group(current, t) && !sig_kill_ok_by_cred(t)) {
        if (sig != SIGCONT)
            return -EPERM;
        // SIGCONT within one session needs no matching ids; a task being
        // released has no session any more and the caller notices.
        pid *sid = task_session(t);
        if (sid && sid != task_session(current))
            return -EPERM;
    }
    return security_task_kill(t, info, sig, nullptr);
}

int group_send_sig_info(int sig, kernel_siginfo *info, task_struct *p, int type)
{
    int ret;
    rcu_read_lock();
    ret = check_kill_permission(sig, info, p);
    rcu_read_unlock();
    if (!ret && sig)
        ret = do_send_sig_info(sig, info, p, type);
    return ret;
}

// ---- pids and process groups ------------------------------------------------------------

int __kill_pgrp_info(int sig, kernel_siginfo *info, pid *pgrp)
{
    task_struct *p = nullptr;
    int retval = -ESRCH;
    bool success = false;
    if (!pgrp)
        return -ESRCH;
    do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
        int err = group_send_sig_info(sig, info, p, PIDTYPE_PGID);
        success |= !err;
        retval = err;
    } while_each_pid_task(pgrp, PIDTYPE_PGID, p);
    return success ? 0 : retval;
}

int kill_pgrp(pid *pgrp, int sig, int priv)
{
    read_lock(&task_list_lock);
    int ret = __kill_pgrp_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pgrp);
    read_unlock(&task_list_lock);
    return ret;
}

int kill_pid_info(int sig, kernel_siginfo *info, pid *pid)
{
    for (;;) {
        rcu_read_lock();
        task_struct *p = pid ? pid_task(pid, PIDTYPE_PID) : nullptr;
        int error = -ESRCH;
        if (p)
            error = group_send_sig_info(sig, info, p, PIDTYPE_TGID);
        rcu_read_unlock();
        // -ESRCH with a task found: it was released between the lookup and
        // the lock, or exec changed the leader; look again.
        if (likely(!p || error != -ESRCH))
            return error;
    }
}

int kill_pid(pid *pid, int sig, int priv)
{
    return kill_pid_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid);
}

int zap_other_threads(task_struct *p)
{
    task_struct *t = p;
    int count = 0;
    p->signal->group_stop_count = 0;
    task_clear_jobctl_pending(p, JOBCTL_PENDING_MASK);
    while_each_thread_from(p, t) {
        task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
        count++;
        // Don't bother with already dead threads.
        if (t->exit_state)
            continue;
        sigaddset(&t->pending.signal, SIGKILL);
        signal_wake_up(t, true);
    }
    return count;
}

// ---- POSIX timers --------------------------------------------------------------------------

int send_sigqueue(sigqueue *q, pid *pid, int type)
{
    int sig = q->info.si_signo;
    sigpending *pending;
    task_struct *t;
    unsigned long flags;
    int ret, result;

    BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
    ret = -1;
    rcu_read_lock();
    t = pid_task(pid, (enum pid_type)type);
    if (!t || !lock_task_sighand(t, &flags))
        goto ret;

    ret = 1; // the signal is ignored
    result = TRACE_SIGNAL_IGNORED;
    if (!prepare_signal(sig, t, false))
        goto out;

    ret = 0;
    if (unlikely(!list_empty(&q->list))) {
        // The previous expiry has not been taken yet: count an overrun.
        BUG_ON(q->info.si_code != SI_TIMER);
        q->info.si_overrun++;
        result = TRACE_SIGNAL_ALREADY_PENDING;
        goto out;
    }
    q->info.si_overrun = 0;

    if (waitqueue_active(&t->sighand->signalfd_wqh))
        wake_up_interruptible_poll(&t->sighand->signalfd_wqh, 0x1);
    pending = (type != PIDTYPE_PID) ? &t->signal->shared_pending : &t->pending;
    list_add_tail(&q->list, &pending->list);
    sigaddset(&pending->signal, sig);
    complete_signal(sig, t, type);
    result = TRACE_SIGNAL_DELIVERED;
out:
    trace_signal_generate(sig, &q->info, t, type != PIDTYPE_PID, result);
    unlock_task_sighand(t, &flags);
ret:
    rcu_read_unlock();
    return ret;
}

// ---- telling the parent -------------------------------------------------------------------

bool do_notify_parent(task_struct *tsk, int sig)
{
    kernel_siginfo info;
    unsigned long flags;
    sighand_struct *psig;
    bool autoreap = false;
    u64 utime, stime;

    WARN_ON_ONCE(sig == -1);
    // A stopped or traced-stopped task is not exiting.
    WARN_ON_ONCE(task_is_stopped(tsk) || task_is_traced(tsk));
    WARN_ON_ONCE(!tsk->ptrace && (tsk->group_leader != tsk || !sig_thread_group_empty(tsk)));

    // pidfd pollers learn of the process's end
    do_notify_pidfd(tsk);
    WARN_ON_ONCE(!tsk->exit_state);

    // A parent that executed another program since the fork gets SIGCHLD.
    if (sig != SIGCHLD && tsk->parent_exec_id != READ_ONCE(tsk->parent->self_exec_id))
        sig = SIGCHLD;

    clear_siginfo(&info);
    info.si_signo = sig;
    info.si_errno = 0;
    rcu_read_lock();
    info.si_pid = task_pid_nr_ns(tsk, task_active_pid_ns(tsk->parent));
    info.si_uid = sig_task_uid_in(tsk, tsk->parent);
    rcu_read_unlock();

    utime = tsk->utime + tsk->signal->utime;
    stime = tsk->stime + tsk->signal->stime;
    info.si_utime = (long)nsec_to_clock_t(utime);
    info.si_stime = (long)nsec_to_clock_t(stime);

    info.si_status = tsk->exit_code & 0x7f;
    if (tsk->exit_code & 0x80)
        info.si_code = CLD_DUMPED;
    else if (tsk->exit_code & 0x7f)
        info.si_code = CLD_KILLED;
    else {
        info.si_code = CLD_EXITED;
        info.si_status = tsk->exit_code >> 8;
    }

    psig = tsk->parent->sighand;
    spin_lock_irqsave(&psig->siglock, flags);
    if (!tsk->ptrace && sig == SIGCHLD &&
        (psig->action[SIGCHLD - 1].sa_handler == SIG_IGN || (psig->action[SIGCHLD - 1].sa_flags & SA_NOCLDWAIT))) {
        // The parent does not want zombies: the child is reaped at once.
        autoreap = true;
        if (psig->action[SIGCHLD - 1].sa_handler == SIG_IGN)
            sig = 0;
    }
    // A valid non-zero signal goes to the parent's process, without force.
    if (valid_signal((unsigned long)sig) && sig)
        (void)__send_signal_locked(sig, &info, tsk->parent, PIDTYPE_TGID, false);
    __wake_up_parent(tsk, tsk->parent);
    spin_unlock_irqrestore(&psig->siglock, flags);
    return autoreap;
}

void do_notify_parent_cldstop(task_struct *tsk, bool for_ptracer, int why)
{
    kernel_siginfo info;
    unsigned long flags;
    task_struct *parent;
    sighand_struct *sighand;
    u64 utime, stime;

    if (for_ptracer) {
        parent = tsk->parent;
    } else {
        tsk = tsk->group_leader;
        parent = tsk->real_parent;
    }

    clear_siginfo(&info);
    info.si_signo = SIGCHLD;
    info.si_errno = 0;
    rcu_read_lock();
    info.si_pid = task_pid_nr_ns(tsk, task_active_pid_ns(parent));
    info.si_uid = sig_task_uid_in(tsk, parent);
    rcu_read_unlock();

    utime = tsk->utime;
    stime = tsk->stime;
    info.si_utime = (long)nsec_to_clock_t(utime);
    info.si_stime = (long)nsec_to_clock_t(stime);

    info.si_code = why;
    switch (why) {
    case CLD_CONTINUED:
        info.si_status = SIGCONT;
        break;
    case CLD_STOPPED:
        info.si_status = tsk->signal->group_exit_code & 0x7f;
        break;
    case CLD_TRAPPED:
        info.si_status = tsk->exit_code & 0x7f;
        break;
    default:
        BUG();
    }

    sighand = parent->sighand;
    spin_lock_irqsave(&sighand->siglock, flags);
    if (sighand->action[SIGCHLD - 1].sa_handler != SIG_IGN &&
        !(sighand->action[SIGCHLD - 1].sa_flags & SA_NOCLDSTOP))
        (void)send_signal_locked(SIGCHLD, &info, parent, PIDTYPE_TGID);
    // Even without a signal the waiters in wait4 must look again.
    __wake_up_parent(tsk, parent);
    spin_unlock_irqrestore(&sighand->siglock, flags);
}
