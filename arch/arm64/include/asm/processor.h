#pragma once
// The first user-mode state of a thread that starts a new program.
#include <ovrel/types.h>
#include <asm/ptrace.h>

// Sets `regs` (the current task's user-entry record) so that the next
// return to user space enters a 64-bit program at `pc` with stack `sp`:
// every other register zero, EL0t, no system call in progress, the task's
// speculative-store-bypass choice applied.
void start_thread(pt_regs *regs, unsigned long pc, unsigned long sp);
// The same for a 32-bit program (AArch32 user mode, Thumb when pc bit 0 is
// set); 32-bit programs need the compatibility layer to run at all.
void compat_start_thread(pt_regs *regs, unsigned long pc, unsigned long sp);

// The initial stack pointer of a new program below sp: 16-byte aligned,
// moved down by a random amount under a page when layouts are randomized.
unsigned long arch_align_stack(unsigned long sp);

// The current task's user-entry record.
#define current_pt_regs() task_pt_regs(current)
