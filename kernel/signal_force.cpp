// Forced and fault signals: the kernel makes a thread take a signal whatever
// the thread's settings say (unblocked, an ignoring action reset to the
// default), and the helpers that build the record of each kind of fault.
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <asm/ptrace.h>
#include "signal_internal.h"

// Fills a signal record on the stack and sends it down one of two routes. The forcing helpers all
// end here, where the action and the blocked mask are changed under siglock before the signal is
// queued; the send helpers pass their record to send_sig_info and leave those settings alone. The
// handler argument sets how far forcing goes: HANDLER_CURRENT keeps a handler that can run,
// HANDLER_SIG_DFL drops it, and HANDLER_EXIT also marks the action immutable. Helpers with extra
// fields must set them after the common fill, which clears the record.
int force_sig_info_to_task(kernel_siginfo *info, task_struct *t, enum sig_handler handler)
{
    unsigned long flags;
    int ret, blocked, ignored;
    k_sigaction *action;
    int sig = info->si_signo;

    // One hold of siglock covers the settings change and the queueing, so no other thread can
    // reinstall a handler or ignore the signal in between.
    spin_lock_irqsave(&t->sighand->siglock, flags);
    // The table starts at signal 1, so sig must be at least 1; signal 11 uses slot 10.
    action = &t->sighand->action[sig - 1];
    ignored = action->sa_handler == SIG_IGN;
    blocked = sigismember(&t->blocked, sig);
    // Blocking alone costs the thread its handler: with HANDLER_CURRENT, a handled but blocked
    // SIGSEGV gives blocked = 1 and falls to the default action, while an unblocked one skips this
    // branch and reaches its handler.
    if (blocked || ignored || handler != HANDLER_CURRENT) {
        action->sa_handler = SIG_DFL;
        if (handler == HANDLER_EXIT)
            action->sa_flags |= SA_IMMUTABLE;
        if (blocked) {
            // The bit must go first, because the pending state is worked out against the blocked
            // mask.
            sigdelset(&t->blocked, sig);
            recalc_sigpending_and_wake(t);
        }
    }
    // Even an init process dies of a forced fault; a traced one stays
    // unkillable unless the signal may not be intercepted.
    if (action->sa_handler == SIG_DFL && (!t->ptrace || handler == HANDLER_EXIT))
        t->signal->flags &= ~SIGNAL_UNKILLABLE;
    // PIDTYPE_PID picks the thread's private queue, the one dequeue_synchronous_signal searches
    // for faults.
    ret = send_signal_locked(sig, info, t, PIDTYPE_PID);
    spin_unlock_irqrestore(&t->sighand->siglock, flags);
    return ret;
}

int force_sig_info(kernel_siginfo *info) { return force_sig_info_to_task(info, current, HANDLER_CURRENT); }

// SI_KERNEL is greater than SI_USER, so dequeue_synchronous_signal accepts the record as the
// kernel's own. Zero ids mean that no process sent it.
static void kernel_record(kernel_siginfo *info, int sig)
{
    clear_siginfo(info);
    info->si_signo = sig;
    info->si_errno = 0;
    info->si_code = SI_KERNEL;
    info->si_pid = 0;
    info->si_uid = 0;
}

int force_sig(int sig)
{
    kernel_siginfo info;
    kernel_record(&info, sig);
    return force_sig_info(&info);
}

void force_fatal_sig(int sig)
{
    kernel_siginfo info;
    kernel_record(&info, sig);
    (void)force_sig_info_to_task(&info, current, HANDLER_SIG_DFL);
}

// Unlike force_fatal_sig, this also lifts SIGNAL_UNKILLABLE from a traced process.
void force_exit_sig(int sig)
{
    kernel_siginfo info;
    kernel_record(&info, sig);
    (void)force_sig_info_to_task(&info, current, HANDLER_EXIT);
}

// Here sig is the signal whose frame could not be built, not the one to raise. A failed SIGUSR1
// frame raises a SIGSEGV that may still be handled.
void force_sigsegv(int sig)
{
    // A SIGSEGV handler that cannot be entered must not loop.
    if (sig == SIGSEGV)
        force_fatal_sig(SIGSEGV);
    else
        (void)force_sig(SIGSEGV);
}

static void fault_record(kernel_siginfo *info, int sig, int code, void __user *addr)
{
    clear_siginfo(info);
    info->si_signo = sig;
    info->si_errno = 0;
    info->si_code = code;
    info->si_addr = addr;
}

int force_sig_fault_to_task(int sig, int code, void __user *addr, task_struct *t)
{
    kernel_siginfo info;
    fault_record(&info, sig, code, addr);
    return force_sig_info_to_task(&info, t, HANDLER_CURRENT);
}

int force_sig_fault(int sig, int code, void __user *addr)
{
    return force_sig_fault_to_task(sig, code, addr, current);
}

int force_sig_fault_trapno(int sig, int code, void __user *addr, int trapno)
{
    kernel_siginfo info;
    fault_record(&info, sig, code, addr);
    info.si_trapno = trapno;
    return force_sig_info(&info);
}

int send_sig_fault(int sig, int code, void __user *addr, task_struct *t)
{
    kernel_siginfo info;
    fault_record(&info, sig, code, addr);
    return send_sig_info(sig, &info, t);
}

int send_sig_fault_trapno(int sig, int code, void __user *addr, int trapno, task_struct *t)
{
    kernel_siginfo info;
    fault_record(&info, sig, code, addr);
    info.si_trapno = trapno;
    return send_sig_info(sig, &info, t);
}

int force_sig_mceerr(int code, void __user *addr, short lsb)
{
    kernel_siginfo info;
    WARN_ON((code != BUS_MCEERR_AO) && (code != BUS_MCEERR_AR));
    fault_record(&info, SIGBUS, code, addr);
    // The number of the lowest valid address bit: 12 means the damage is known to a 4096-byte
    // unit.
    info.si_addr_lsb = lsb;
    return force_sig_info(&info);
}

int send_sig_mceerr(int code, void __user *addr, short lsb, task_struct *t)
{
    kernel_siginfo info;
    WARN_ON((code != BUS_MCEERR_AO) && (code != BUS_MCEERR_AR));
    fault_record(&info, SIGBUS, code, addr);
    info.si_addr_lsb = lsb;
    return send_sig_info(info.si_signo, &info, t);
}

int force_sig_bnderr(void __user *addr, void __user *lower, void __user *upper)
{
    kernel_siginfo info;
    fault_record(&info, SIGSEGV, SEGV_BNDERR, addr);
    info.si_lower = lower;
    info.si_upper = upper;
    return force_sig_info(&info);
}

int force_sig_pkuerr(void __user *addr, u32 pkey)
{
    kernel_siginfo info;
    fault_record(&info, SIGSEGV, SEGV_PKUERR, addr);
    info.si_pkey = pkey;
    return force_sig_info(&info);
}

int send_sig_perf(void __user *addr, u32 type, u64 sig_data)
{
    kernel_siginfo info;
    fault_record(&info, SIGTRAP, TRAP_PERF, addr);
    info.si_perf_data = sig_data;
    info.si_perf_type = type;
    // A blocked SIGTRAP arrives later than the event that raised it.
    info.si_perf_flags = sigismember(&current->blocked, info.si_signo) ? TRAP_PERF_FLAG_ASYNC : 0;
    // Sent rather than forced, so a blocked SIGTRAP stays pending, as the flag just set tells its
    // receiver.
    return send_sig_info(info.si_signo, &info, current);
}

int force_sig_ptrace_errno_trap(int errno_val, void __user *addr)
{
    kernel_siginfo info;
    fault_record(&info, SIGTRAP, TRAP_HWBKPT, addr);
    info.si_errno = errno_val;
    return force_sig_info(&info);
}

#define TIF_32BIT_SIG 22
int force_sig_seccomp(int syscall, int reason, bool force_coredump)
{
    kernel_siginfo info;
    clear_siginfo(&info);
    info.si_signo = SIGSYS;
    info.si_code = SYS_SECCOMP;
    info.si_call_addr = (void __user *)instruction_pointer(task_pt_regs(current));
    info.si_errno = reason;
    // System call numbers differ between architectures, so si_syscall can only be read together
    // with this value.
    info.si_arch = test_tsk_thread_flag(current, TIF_32BIT_SIG) ? 0x40000028U : 0xc00000b7U;
    info.si_syscall = syscall;
    // With force_coredump even an installed SIGSYS handler is bypassed; without it, the handler
    // runs unless the signal is blocked.
    return force_sig_info_to_task(&info, current, force_coredump ? HANDLER_EXIT : HANDLER_CURRENT);
}
