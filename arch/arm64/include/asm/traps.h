#pragma once
// Traps that are not page faults, and the common ways the kernel reports an
// error: die (kernel oops), signals to the user task, instruction skipping.
#include <ovrel/list.h>
#include <ovrel/types.h>
#include <asm/ptrace.h>

// A claim on undefined-instruction encodings: fn runs for an instruction
// with (instr & instr_mask) == instr_val in a context with
// (pstate & pstate_mask) == pstate_val, and answers 0 when it handled it.
struct undef_hook {
    list_head node;
    u32 instr_mask;
    u32 instr_val;
    u64 pstate_mask;
    u64 pstate_val;
    int (*fn)(pt_regs *regs, u32 instr);
};
void register_undef_hook(undef_hook *hook);
void unregister_undef_hook(undef_hook *hook);

// Kernel oops: the report under the die lock, then the task ends (or the
// system panics in interrupt context or with panic-on-oops).
void die(const char *str, pt_regs *regs, long err);
void arm64_notify_die(const char *str, pt_regs *regs, int signo, int sicode, unsigned long far,
                      unsigned long err);
void force_signal_inject(int signal, int code, unsigned long address, unsigned long err);
void arm64_notify_segfault(unsigned long addr);
void arm64_force_sig_fault(int signo, int code, unsigned long far, const char *str);
void arm64_force_sig_mceerr(int code, unsigned long far, short lsb, const char *str);
void arm64_force_sig_ptrace_errno_trap(int errno_val, unsigned long far, const char *str);
void arm64_skip_faulting_instruction(pt_regs *regs, unsigned long size);

extern "C" {
void do_undefinstr(pt_regs *regs, unsigned long esr);
void do_sysinstr(unsigned long esr, pt_regs *regs);
void do_cp15instr(unsigned long esr, pt_regs *regs);
void do_el0_bti(pt_regs *regs);
void do_el0_fpac(pt_regs *regs, unsigned long esr);
void do_el1_bti(pt_regs *regs, unsigned long esr);
void do_el1_fpac(pt_regs *regs, unsigned long esr);
void do_serror(pt_regs *regs, unsigned long esr);
}
bool arm64_is_fatal_ras_serror(pt_regs *regs, unsigned long esr);
__noreturn void arm64_serror_panic(pt_regs *regs, unsigned long esr);
int early_brk64(unsigned long addr, unsigned long esr, pt_regs *regs);
int is_valid_bugaddr(unsigned long addr);
void trap_init(void);

// fatal user signals are logged when non-zero
extern int show_unhandled_signals;
