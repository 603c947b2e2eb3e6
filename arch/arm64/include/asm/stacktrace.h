#pragma once
// Kernel stacks and the frame-pointer unwinder. Every task stack is 16 KB,
// placed so that bit 14 of every valid address is clear; each CPU also has
// an interrupt stack (16 KB) and an overflow stack (4 KB).
#include <ovrel/percpu.h>
#include <ovrel/types.h>
#include <asm/ptrace.h>

struct task_struct;

#define THREAD_SHIFT 14
#define IRQ_STACK_SIZE (16 * 1024)
#define OVERFLOW_STACK_SIZE (4 * 1024)

DECLARE_PER_CPU(unsigned long *, irq_stack_ptr);
DECLARE_PER_CPU(unsigned long[OVERFLOW_STACK_SIZE / sizeof(long)], overflow_stack);

struct stack_info {
    unsigned long low;
    unsigned long high;
};

#define UNWIND_MAX_STACKS 6
// The walk state: the frame being looked at, the stack it lies on (whose low
// bound rises as the walk goes up) and the stacks not visited yet.
struct unwind_state {
    unsigned long fp;
    unsigned long pc;
    task_struct *task;
    stack_info stack;
    stack_info stacks[UNWIND_MAX_STACKS];
    int nr_stacks;
};

typedef bool (*stack_trace_consume_fn)(void *cookie, unsigned long addr);

void arch_stack_walk(stack_trace_consume_fn consume_entry, void *cookie, task_struct *task,
                     pt_regs *regs);
void unwind(unwind_state *state, stack_trace_consume_fn consume_entry, void *cookie);
int unwind_next(unwind_state *state);
void dump_backtrace(pt_regs *regs, task_struct *tsk, const char *loglvl);
void show_stack(task_struct *tsk, unsigned long *sp, const char *loglvl);
bool dump_backtrace_entry(void *arg, unsigned long where);
unsigned long profile_pc(pt_regs *regs);
unsigned long __get_wchan(task_struct *p);

static inline bool on_irq_stack_range(unsigned long sp, unsigned long size, unsigned long low)
{
    return low && sp >= low && sp + size <= low + IRQ_STACK_SIZE;
}

// The register dump of oops and panic reports, and show_regs = dump plus
// call trace.
void __show_regs(pt_regs *regs);
void show_regs(pt_regs *regs);
