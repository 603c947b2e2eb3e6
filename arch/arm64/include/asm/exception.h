#pragma once
// The C side of the exception vectors: one handler per vector entry, and the
// per-class handlers of other subsystems that they call.
#include <asm/ptrace.h>

extern "C" {
void el1t_64_sync_handler(pt_regs *regs);
void el1t_64_irq_handler(pt_regs *regs);
void el1t_64_fiq_handler(pt_regs *regs);
void el1t_64_error_handler(pt_regs *regs);
void el1h_64_sync_handler(pt_regs *regs);
void el1h_64_irq_handler(pt_regs *regs);
void el1h_64_fiq_handler(pt_regs *regs);
void el1h_64_error_handler(pt_regs *regs);
void el0t_64_sync_handler(pt_regs *regs);
void el0t_64_irq_handler(pt_regs *regs);
void el0t_64_fiq_handler(pt_regs *regs);
void el0t_64_error_handler(pt_regs *regs);
void el0t_32_sync_handler(pt_regs *regs);
void el0t_32_irq_handler(pt_regs *regs);
void el0t_32_fiq_handler(pt_regs *regs);
void el0t_32_error_handler(pt_regs *regs);
__noreturn void handle_bad_stack(pt_regs *regs);
void asm_exit_to_user_mode(pt_regs *regs);

// Fault handling (memory management).
void do_mem_abort(unsigned long far, unsigned long esr, pt_regs *regs);
void do_sp_pc_abort(unsigned long addr, unsigned long esr, pt_regs *regs);
void do_debug_exception(unsigned long addr_if_watchpoint, unsigned long esr, pt_regs *regs);
// System calls and return-to-user work.
void do_el0_svc(pt_regs *regs);
void do_el0_svc_compat(pt_regs *regs);
void do_notify_resume(pt_regs *regs, unsigned long thread_flags);
// FP/SIMD, SVE and SME traps.
void do_fpsimd_acc(unsigned long esr, pt_regs *regs);
void do_sve_acc(unsigned long esr, pt_regs *regs);
void do_sme_acc(unsigned long esr, pt_regs *regs);
void do_fpsimd_exc(unsigned long esr, pt_regs *regs);
}

// Signal delivery with the restart rules of interrupted calls (signals;
// declared ahead of its implementation).
void do_signal(pt_regs *regs);

// Debug-exception handlers are installed by event number (0-7).
void hook_debug_fault_code(int nr, int (*fn)(unsigned long, unsigned long, pt_regs *), int sig,
                           int code, const char *name);

// An exception class that user space can never cause legitimately: SIGILL.
void bad_el0_sync(pt_regs *regs, int reason, unsigned long esr);
__noreturn void panic_bad_stack(pt_regs *regs, unsigned long esr, unsigned long far);
void arm64_enter_nmi(pt_regs *regs);
void arm64_exit_nmi(pt_regs *regs);
