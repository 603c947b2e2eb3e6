#pragma once
// Root interrupt handlers: the interrupt controller that probes first
// installs itself; every IRQ and FIQ exception goes through these pointers.
#include <asm/ptrace.h>

extern void (*handle_arch_irq)(pt_regs *regs);
extern void (*handle_arch_fiq)(pt_regs *regs);
int set_handle_irq(void (*handle_irq)(pt_regs *));
int set_handle_fiq(void (*handle_fiq)(pt_regs *));
void init_IRQ(void);

extern "C" {
// Runs fn(arg) on this CPU's interrupt stack.
void call_on_irq_stack(pt_regs *regs, void (*fn)(pt_regs *));
}
void do_softirq_own_stack(void);
// The registers of the interrupt being handled on this CPU, or null.
pt_regs *get_irq_regs(void);
