// Signal delivery and job control: taking signals off the queues in order,
// group stops and continues with their notifications, default actions, the
// hand-off of process-wide signals by exiting threads, and the bookkeeping
// after a handler frame was built.
#include <ovrel/task_work.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/rcupdate.h>
#include <ovrel/sched/task.h>
#include <ovrel/wait_bit.h>
#include <asm/ptrace.h>
#include <ovrel/coredump.h>
#include "signal_internal.h"

// FIXME: the trace event signal_deliver (sig, errno, code, sa_handler,
// sa_flags) is emitted here once the trace core exists.
static inline void trace_signal_deliver(int sig, kernel_siginfo *info, k_sigaction *ka) {}

// ---- job-control bits -------------------------------------------------------------------

bool task_set_jobctl_pending(task_struct *task, unsigned long mask)
{
    BUG_ON(mask & ~(JOBCTL_PENDING_MASK | JOBCTL_STOP_CONSUME | JOBCTL_STOP_SIGMASK | JOBCTL_TRAPPING));
    BUG_ON((mask & JOBCTL_TRAPPING) && !(mask & JOBCTL_PENDING_MASK));
    if (unlikely(fatal_signal_pending(task) || (task->flags & PF_EXITING)))
        return false;
    if (mask & JOBCTL_STOP_SIGMASK)
        task->jobctl &= ~JOBCTL_STOP_SIGMASK;
    task->jobctl |= mask;
    return true;
}

void task_clear_jobctl_trapping(task_struct *task)
{
    if (unlikely(task->jobctl & JOBCTL_TRAPPING)) {
        task->jobctl &= ~JOBCTL_TRAPPING;
        // The tracer sleeping on the bit must see the final state.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        wake_up_bit(&task->jobctl, JOBCTL_TRAPPING_BIT);
    }
}

void task_clear_jobctl_pending(task_struct *task, unsigned long mask)
{
    BUG_ON(mask & ~JOBCTL_PENDING_MASK);
    if (mask & JOBCTL_STOP_PENDING)
        mask |= JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED;
    task->jobctl &= ~mask;
    if (!(task->jobctl & JOBCTL_PENDING_MASK))
        task_clear_jobctl_trapping(task);
}

bool task_participate_group_stop(task_struct *task)
{
    signal_struct *sig = task->signal;
    bool consume = task->jobctl & JOBCTL_STOP_CONSUME;

    WARN_ON_ONCE(!(task->jobctl & JOBCTL_STOP_PENDING));
    task_clear_jobctl_pending(task, JOBCTL_STOP_PENDING);
    if (!consume)
        return false;
    if (!WARN_ON_ONCE(sig->group_stop_count == 0))
        sig->group_stop_count--;
    // The last consuming thread completes the stop; the parent is told once.
    if (!sig->group_stop_count && !(sig->flags & SIGNAL_STOP_STOPPED)) {
        signal_set_stop_flags(sig, SIGNAL_STOP_STOPPED);
        return true;
    }
    return false;
}

void task_join_group_stop(task_struct *task)
{
    unsigned long mask = current->jobctl & JOBCTL_STOP_SIGMASK;
    signal_struct *sig = current->signal;

    if (sig->group_stop_count) {
        sig->group_stop_count++;
        mask |= JOBCTL_STOP_CONSUME;
    } else if (!(sig->flags & SIGNAL_STOP_STOPPED)) {
        return;
    }
    // The new thread has SIGSTOP pending or not, like the stopped ones.
    (void)task_set_jobctl_pending(task, mask | JOBCTL_STOP_PENDING);
}

// ---- taking signals off the queues --------------------------------------------------------

int next_signal(sigpending *pending, sigset_t *mask)
{
    unsigned long x = pending->signal.sig[0] & ~mask->sig[0];
    if (!x)
        return 0;
    // Signals raised by the instruction that just ran come first.
    if (x & SYNCHRONOUS_MASK)
        x &= SYNCHRONOUS_MASK;
    return __builtin_ctzl(x) + 1;
}

void collect_signal(int sig, sigpending *list, kernel_siginfo *info, bool *resched_timer)
{
    sigqueue *q, *first = nullptr;

    // Is there still another instance of this signal queued?
    list_for_each_entry(q, &list->list, list) {
        if (q->info.si_signo == sig) {
            if (first)
                goto still_pending;
            first = q;
        }
    }
    sigdelset(&list->signal, sig);
    if (first) {
still_pending:
        list_del_init(&first->list);
        copy_siginfo(info, &first->info);
        *resched_timer = (first->flags & SIGQUEUE_PREALLOC) && info->si_code == SI_TIMER && info->si_sys_private;
        __sigqueue_free(first);
    } else {
        // The bit was set without a record (none could be allocated, or
        // none was needed): as if sent by kill from nowhere.
        clear_siginfo(info);
        info->si_signo = sig;
        info->si_errno = 0;
        info->si_code = SI_USER;
        info->si_pid = 0;
        info->si_uid = 0;
    }
}

static int __dequeue_signal(sigpending *pending, sigset_t *mask, kernel_siginfo *info, bool *resched_timer)
{
    int sig = next_signal(pending, mask);
    if (sig)
        collect_signal(sig, pending, info, resched_timer);
    return sig;
}

// The real interval timer is re-armed when its SIGALRM is taken.
static void itimer_real_rearm(signal_struct *sig)
{
    hrtimer *tmr = &sig->real_timer;
    if (!hrtimer_is_queued(tmr) && sig->it_real_incr != 0) {
        hrtimer_forward(tmr, tmr->base->get_time(), sig->it_real_incr);
        hrtimer_start(tmr, hrtimer_get_expires(tmr), HRTIMER_MODE_ABS);
    }
}

int dequeue_signal(task_struct *tsk, sigset_t *mask, kernel_siginfo *info, int *type)
    __no_thread_safety_analysis // drops and retakes siglock around the timer re-arm
{
    bool resched_timer = false;
    int signr;

    *type = PIDTYPE_PID;
    signr = __dequeue_signal(&tsk->pending, mask, info, &resched_timer);
    if (!signr) {
        *type = PIDTYPE_TGID;
        signr = __dequeue_signal(&tsk->signal->shared_pending, mask, info, &resched_timer);
        if (unlikely(signr == SIGALRM))
            itimer_real_rearm(tsk->signal);
    }
    recalc_sigpending();
    if (!signr)
        return 0;

    // A stop signal taken now may start a group stop, which a SIGCONT
    // arriving in between must be able to cancel.
    if (unlikely(sig_kernel_stop(signr)))
        current->jobctl |= JOBCTL_STOP_DEQUEUED;

    if (resched_timer) {
        // The timer locks are never taken under siglock.
        spin_unlock(&tsk->sighand->siglock);
        posixtimer_rearm_siginfo(info);
        spin_lock(&tsk->sighand->siglock);
        info->si_sys_private = 0;
    }
    return signr;
}

// The first synchronous (fault) signal of the private queue, record and all.
static int dequeue_synchronous_signal(kernel_siginfo *info)
{
    task_struct *tsk = current;
    sigpending *pending = &tsk->pending;
    sigqueue *q, *sync = nullptr;

    if (!((pending->signal.sig[0] & ~tsk->blocked.sig[0]) & SYNCHRONOUS_MASK))
        return 0;
    list_for_each_entry(q, &pending->list, list) {
        // Only the kernel's records count: user space may queue these too.
        if ((q->info.si_code > SI_USER) && (sigmask(q->info.si_signo) & SYNCHRONOUS_MASK)) {
            sync = q;
            goto next;
        }
    }
    return 0;
next:
    // Is there another instance of it queued?
    for (q = list_next_entry(q, list); &q->list != &pending->list; q = list_next_entry(q, list)) {
        if (q->info.si_signo == sync->info.si_signo)
            goto still_pending;
    }
    sigdelset(&pending->signal, sync->info.si_signo);
    recalc_sigpending();
still_pending:
    list_del_init(&sync->list);
    copy_siginfo(info, &sync->info);
    __sigqueue_free(sync);
    return info->si_signo;
}

// ---- group stop ----------------------------------------------------------------------------

static void do_notify_parent_cldstop_locked(task_struct *tsk, bool for_ptracer, int why)
{
    read_lock(&task_list_lock);
    do_notify_parent_cldstop(tsk, for_ptracer, why);
    read_unlock(&task_list_lock);
}

// Starts or joins a group stop; true when the thread stopped (siglock
// released then).
static bool do_signal_stop(int signr) __no_thread_safety_analysis // releases siglock on one path only
{
    signal_struct *sig = current->signal;

    if (!(current->jobctl & JOBCTL_STOP_PENDING)) {
        unsigned long gstop = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME;
        task_struct *t;

        WARN_ON_ONCE(signr & ~JOBCTL_STOP_SIGMASK);
        // A SIGCONT or a group exit since the dequeue cancels the stop.
        if (!likely(current->jobctl & JOBCTL_STOP_DEQUEUED) || unlikely(signal_group_exit(sig)))
            return false;
        // A traced thread resumed inside a stop keeps the old stop signal.
        if (!(sig->flags & SIGNAL_STOP_STOPPED))
            sig->group_exit_code = signr;
        sig->group_stop_count = 0;
        if (task_set_jobctl_pending(current, (unsigned long)signr | gstop))
            sig->group_stop_count++;
        t = current;
        while_each_thread_from(current, t) {
            // Threads already in a job-control stop do not count again.
            if (!(t->jobctl & JOBCTL_STOPPED) && task_set_jobctl_pending(t, (unsigned long)signr | gstop)) {
                sig->group_stop_count++;
                if (likely(!(t->ptrace & PT_SEIZED)))
                    signal_wake_up(t, false);
                // FIXME: a seized tracee gets a notification trap (ptrace).
            }
        }
    }

    if (likely(!current->ptrace)) {
        int notify = 0;
        if (task_participate_group_stop(current))
            notify = CLD_STOPPED;
        current->jobctl |= JOBCTL_STOPPED;
        set_special_state(TASK_STOPPED | TASK_WAKEKILL);
        spin_unlock_irq(&current->sighand->siglock);
        if (notify)
            do_notify_parent_cldstop_locked(current, false, notify);
        // FIXME: the control-group freezer is told the thread is frozen.
        schedule();
        return true;
    }
    // A traced thread reports the stop to its tracer as a trap.
    (void)task_set_jobctl_pending(current, JOBCTL_TRAP_STOP);
    return false;
}

// A ptrace trap: FIXME: reported to the tracer once ptrace exists; until
// then nothing is traced and the bits are only cleared.
static void do_jobctl_trap(void)
{
    task_clear_jobctl_pending(current, JOBCTL_TRAP_MASK);
}

// ---- the fatal path ------------------------------------------------------------------------

static void print_fatal_signal(int signr)
{
    printk("\0016potentially unexpected fatal signal %d.\n", signr);
    // FIXME: the register dump of the thread (show_regs) once it exists.
}

// ---- get_signal ----------------------------------------------------------------------------

bool get_signal(ksignal *ksig) __no_thread_safety_analysis // siglock is dropped and retaken on many paths
{
    sighand_struct *sighand = current->sighand;
    signal_struct *signal = current->signal;
    int signr;

    clear_tsk_thread_flag(current, TIF_NOTIFY_SIGNAL);
    if (unlikely(task_work_pending(current)))
        task_work_run();
    if (!task_sigpending(current))
        return false;
    // FIXME: the freezer and the uprobes refusal are consulted here.

relock:
    spin_lock_irq(&sighand->siglock);

    // Tell the parent of a continue or of a stop that SIGCONT cut short.
    if (unlikely(signal->flags & SIGNAL_CLD_MASK)) {
        int why = (signal->flags & SIGNAL_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
        signal->flags &= ~SIGNAL_CLD_MASK;
        spin_unlock_irq(&sighand->siglock);
        read_lock(&task_list_lock);
        do_notify_parent_cldstop(current, false, why);
        if (current->group_leader->ptrace && current->group_leader->parent != current->group_leader->real_parent)
            do_notify_parent_cldstop(current->group_leader, true, why);
        read_unlock(&task_list_lock);
        goto relock;
    }

    for (;;) {
        k_sigaction *ka;
        int type;

        // A dying process: SIGKILL, whatever else is queued.
        if (signal_group_exit(signal)) {
            signr = SIGKILL;
            ksig->info.si_signo = signr;
            sigdelset(&current->pending.signal, SIGKILL);
            trace_signal_deliver(SIGKILL, SEND_SIG_NOINFO, &sighand->action[SIGKILL - 1]);
            recalc_sigpending();
            goto fatal;
        }

        if (unlikely(current->jobctl & JOBCTL_STOP_PENDING) && do_signal_stop(0))
            goto relock;

        if (unlikely(current->jobctl & (JOBCTL_TRAP_MASK | JOBCTL_TRAP_FREEZE))) {
            if (current->jobctl & JOBCTL_TRAP_MASK) {
                do_jobctl_trap();
                spin_unlock_irq(&sighand->siglock);
            } else {
                // FIXME: the freezer trap; no freezer exists yet.
                current->jobctl &= ~JOBCTL_TRAP_FREEZE;
                spin_unlock_irq(&sighand->siglock);
            }
            goto relock;
        }

        // Faults first, so that the handler frame points at the faulting
        // instruction.
        type = PIDTYPE_PID;
        signr = dequeue_synchronous_signal(&ksig->info);
        if (!signr)
            signr = dequeue_signal(current, &current->blocked, &ksig->info, &type);
        if (!signr)
            break; // will return 0

        if (unlikely(current->ptrace) && signr != SIGKILL &&
            !(sighand->action[signr - 1].sa_flags & SA_IMMUTABLE)) {
            // FIXME: the tracer intercepts the signal here (ptrace_stop).
        }

        ka = &sighand->action[signr - 1];
        trace_signal_deliver(signr, &ksig->info, ka);

        if (ka->sa_handler == SIG_IGN)
            continue;
        if (ka->sa_handler != SIG_DFL) {
            ksig->ka = *ka;
            if (ka->sa_flags & SA_RESETHAND)
                ka->sa_handler = SIG_DFL;
            break; // will return non-zero "signr" value
        }

        // The default action.
        if (sig_kernel_ignore(signr))
            continue;
        // An init process takes only the signals it asked for.
        if (unlikely(signal->flags & SIGNAL_UNKILLABLE) && !sig_kernel_only(signr))
            continue;

        if (sig_kernel_stop(signr)) {
            // Job control does nothing in an orphaned process group, but
            // SIGSTOP always stops.
            if (signr != SIGSTOP) {
                spin_unlock_irq(&sighand->siglock);
                if (is_current_pgrp_orphaned())
                    goto relock;
                spin_lock_irq(&sighand->siglock);
            }
            if (likely(do_signal_stop(signr)))
                goto relock;
            continue;
        }

    fatal:
        spin_unlock_irq(&sighand->siglock);
        current->flags |= PF_SIGNALED;
        if (sig_kernel_coredump(signr)) {
            if (print_fatal_signals)
                print_fatal_signal(signr);
            // the dump sets the core-dumped bit of the exit code itself
            do_coredump(&ksig->info);
        }
        if (current->flags & PF_IO_WORKER)
            goto out;
        do_group_exit(signr);
        // NOTREACHED
    }
    spin_unlock_irq(&sighand->siglock);
out:
    ksig->sig = signr;
    if (signr && !(ksig->ka.sa_flags & SA_EXPOSE_TAGBITS)) {
        // Fault addresses lose their tag unless the handler asked for it.
        enum siginfo_layout layout = siginfo_layout((unsigned)signr, ksig->info.si_code);
        if (layout >= SIL_FAULT && layout <= SIL_FAULT_PERF_EVENT &&
            !(signr == SIGTRAP && ksig->info.si_code == TRAP_BRKPT)) {
            unsigned long addr = (unsigned long)ksig->info.si_addr;
            addr = (unsigned long)((long)(addr << 8) >> 8);
            ksig->info.si_addr = (void __user *)addr;
        }
    }
    return signr > 0;
}

void signal_setup_done(int failed, ksignal *ksig, int stepping)
{
    if (failed) {
        force_sigsegv(ksig->sig);
        return;
    }
    // The saved mask travels in the frame.
    clear_restore_sigmask();
    sigset_t blocked;
    sigorsets(&blocked, &current->blocked, &ksig->ka.sa_mask);
    if (!(ksig->ka.sa_flags & SA_NODEFER))
        sigaddset(&blocked, ksig->sig);
    set_current_blocked(&blocked);
    if (current->sas_ss_flags & SS_AUTODISARM) {
        current->sas_ss_sp = 0;
        current->sas_ss_size = 0;
        current->sas_ss_flags = SS_DISABLE;
    }
    // FIXME: a single-stepping tracer gets a SIGTRAP stop here (ptrace).
}

// ---- exiting threads -----------------------------------------------------------------------

void retarget_shared_pending(task_struct *tsk, sigset_t *which)
{
    sigset_t retarget;
    task_struct *t;

    sigandsets(&retarget, &tsk->signal->shared_pending.signal, which);
    if (sigisemptyset(&retarget))
        return;
    t = tsk;
    while_each_thread_from(tsk, t) {
        if (t->flags & PF_EXITING)
            continue;
        if (!has_pending_signals(&retarget, &t->blocked))
            continue;
        // This thread takes the signals it does not block.
        sigandsets(&retarget, &retarget, &t->blocked);
        if (!task_sigpending(t))
            signal_wake_up(t, false);
        if (sigisemptyset(&retarget))
            break;
    }
}

void exit_signals(task_struct *tsk)
{
    int group_stop = 0;
    sigset_t unblocked;

    // FIXME: the control-group thread-group lock is taken here.
    if (sig_thread_group_empty(tsk) || (tsk->signal->flags & SIGNAL_GROUP_EXIT)) {
        tsk->flags |= PF_EXITING;
        return;
    }

    spin_lock_irq(&tsk->sighand->siglock);
    // From now on the thread is invisible to process-wide signals.
    tsk->flags |= PF_EXITING;
    if (task_sigpending(tsk)) {
        // Others must take what it does not block.
        unblocked = tsk->blocked;
        signotset(&unblocked);
        retarget_shared_pending(tsk, &unblocked);
        if (unlikely(tsk->jobctl & JOBCTL_STOP_PENDING) && task_participate_group_stop(tsk))
            group_stop = CLD_STOPPED;
    }
    spin_unlock_irq(&tsk->sighand->siglock);

    // The stop may have completed with this thread's exit.
    if (unlikely(group_stop))
        do_notify_parent_cldstop_locked(tsk, false, group_stop);
}

int is_current_pgrp_orphaned(void)
{
    read_lock(&task_list_lock);
    int retval = will_become_orphaned_pgrp(task_pgrp(current), nullptr);
    read_unlock(&task_list_lock);
    return retval;
}
