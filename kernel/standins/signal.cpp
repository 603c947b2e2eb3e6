// Stand-ins of signals and return work (processes and signals).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// a fixed signal-stack minimum
STANDIN void update_elf_minsigstksz(void) {}

// of the return work only rescheduling and the FP/SIMD reload exist; the
// reload is done with DAIF still masked, which it does not mind
STANDIN void do_notify_resume(pt_regs *regs, unsigned long thread_flags)
{
    // a reschedule requested by the tick or a wake-up takes effect here
    while (thread_flags & (1UL << TIF_NEED_RESCHED)) {
        schedule();
        local_irq_disable();
        thread_flags = READ_ONCE(current->thread_info.flags);
    }
    if (thread_flags & (1UL << TIF_FOREIGN_FPSTATE))
        fpsimd_restore_current_state();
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
