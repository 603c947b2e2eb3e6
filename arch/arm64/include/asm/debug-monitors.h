#pragma once
// Debug monitors: the MDSCR_EL1 enables, single-step, and the hook lists
// through which other code claims BRK immediates and step exceptions.
#include <ovrel/list.h>
#include <ovrel/types.h>
#include <asm/ptrace.h>

struct task_struct;

// BRK immediates the kernel plants.
#define FAULT_BRK_IMM 0x100 // the instruction encoder could not encode an instruction
#define BUG_BRK_IMM 0x800   // BUG and WARN sites (bug table)

// Debug-hook results.
#define DBG_HOOK_HANDLED 0
#define DBG_HOOK_ERROR 1

#define DBG_ACTIVE_EL0 0
#define DBG_ACTIVE_EL1 1

#define DBG_MDSCR_SS (1UL << 0)
#define DBG_MDSCR_KDE (1UL << 13)
#define DBG_MDSCR_MDE (1UL << 15)
#define DBG_SPSR_SS (1UL << 21)

// The single-step thread flag.
#define TIF_SINGLESTEP 21

struct step_hook {
    list_head node;
    int (*fn)(pt_regs *regs, unsigned long esr);
};
// Claims the BRKs whose immediate satisfies (imm_of_brk & ~mask) == imm.
struct break_hook {
    list_head node;
    int (*fn)(pt_regs *regs, unsigned long esr);
    u16 imm;
    u16 mask;
};

void register_user_step_hook(step_hook *hook);
void unregister_user_step_hook(step_hook *hook);
void register_kernel_step_hook(step_hook *hook);
void unregister_kernel_step_hook(step_hook *hook);
void register_user_break_hook(break_hook *hook);
void unregister_user_break_hook(break_hook *hook);
void register_kernel_break_hook(break_hook *hook);
void unregister_kernel_break_hook(break_hook *hook);

u8 debug_monitors_arch(void);
void enable_debug_monitors(int el);
void disable_debug_monitors(int el);

void kernel_enable_single_step(pt_regs *regs);
void kernel_disable_single_step(void);
int kernel_active_single_step(void);
void kernel_rewind_single_step(pt_regs *regs);

void user_enable_single_step(task_struct *task);
void user_disable_single_step(task_struct *task);
void user_rewind_single_step(task_struct *task);
void user_fastforward_single_step(task_struct *task);
void user_regs_reset_single_step(user_pt_regs *regs, task_struct *task);

int single_step_handler(unsigned long addr, unsigned long esr, pt_regs *regs);
int brk_handler(unsigned long addr, unsigned long esr, pt_regs *regs);
int aarch32_break_handler(pt_regs *regs);
void send_user_sigtrap(int si_code);
void debug_traps_init(void);
