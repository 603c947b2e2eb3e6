// Stand-ins of signals and return work (processes and signals).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// a fixed signal-stack minimum
STANDIN void update_elf_minsigstksz(void) {}

// signal delivery: nothing is ever delivered; an interrupted call that asked
// for a restart is restarted
STANDIN void do_signal(pt_regs *regs)
{
    if (regs->syscallno != -1) {
        long ret = (long)regs->regs[0];
        regs->syscallno = -1;
        if (ret == -ERESTARTSYS || ret == -ERESTARTNOINTR || ret == -ERESTARTNOHAND) {
            regs->regs[0] = regs->orig_x0;
            regs->pc -= 4;
        } else if (ret == -ERESTART_RESTARTBLOCK) {
            regs->regs[0] = (u64)-EINTR;
        }
    }
    __atomic_fetch_and(&current->thread_info.flags, ~((1UL << TIF_SIGPENDING) | (1UL << TIF_NOTIFY_SIGNAL)),
                       __ATOMIC_RELAXED);
}

// signals and processes: there is one task, which cannot be ended
STANDIN int force_sig_fault(int sig, int code, void __user *addr) { return 0; }
STANDIN int force_sig(int sig) { return 0; }
STANDIN int force_sig_mceerr(int code, void __user *addr, short lsb) { return 0; }
STANDIN int force_sig_ptrace_errno_trap(int errno_val, void __user *addr) { return 0; }
STANDIN int send_sig_fault(int sig, int code, void __user *addr, task_struct *t) { return 0; }
STANDIN bool unhandled_signal(task_struct *tsk, int sig) { return true; }
STANDIN void kernel_sigaction(int sig, unsigned long handler) {}
// a signal for a task (a tracer's answer at a system-call stop)
STANDIN int send_sig(int sig, task_struct *p, int priv) { return 0; }
// a new thread joins a group stop in progress: no group stops yet
STANDIN void task_join_group_stop(task_struct *task) {}

// --- what exit and wait need of signals, until signal generation and
// delivery are built ---
#include <ovrel/sched/signal.h>
#include <ovrel/sched/task.h>
// the exiting thread stops taking signals
STANDIN void exit_signals(task_struct *tsk)
{
    spin_lock_irq(&tsk->sighand->siglock);
    tsk->flags |= PF_EXITING;
    spin_unlock_irq(&tsk->sighand->siglock);
}
// the parent learns of a dead child: no signal is sent; the child is
// released at once when the parent ignores SIGCHLD or asked not to keep zombies
STANDIN bool do_notify_parent(task_struct *tsk, int sig)
{
    bool autoreap = false;
    task_struct *parent = tsk->parent;
    sighand_struct *psig = parent->sighand;
    unsigned long flags;
    spin_lock_irqsave(&psig->siglock, flags);
    if (!tsk->ptrace && sig == SIGCHLD &&
        (psig->action[SIGCHLD - 1].sa_handler == SIG_IGN ||
         (psig->action[SIGCHLD - 1].sa_flags & SA_NOCLDWAIT)))
        autoreap = true;
    __wake_up_parent(tsk, parent);
    spin_unlock_irqrestore(&psig->siglock, flags);
    return autoreap;
}
// no other threads can be killed yet
STANDIN int zap_other_threads(task_struct *p) { return 0; }
STANDIN int __kill_pgrp_info(int sig, kernel_siginfo *info, pid *pgrp) { return 0; }
STANDIN int group_send_sig_info(int sig, kernel_siginfo *info, task_struct *p, int type) { return 0; }
