// Stand-ins of signals and return work (processes and signals).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// a fixed signal-stack minimum
STANDIN void update_elf_minsigstksz(void) {}

// of the return work only the FP/SIMD reload exists; it is done with DAIF
// still masked, which it does not mind
STANDIN void do_notify_resume(pt_regs *regs, unsigned long thread_flags)
{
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
STANDIN void make_task_dead(int signr)
{
    if (current->pid == 0)
        panic("Attempted to kill the idle task!");
    panic("Attempted to kill init! exitcode=0x%08x\n", signr);
}
STANDIN void kernel_sigaction(int sig, unsigned long handler) {}
