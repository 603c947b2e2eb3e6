#pragma once
// The system call a task is in, as its saved user registers show it: what
// tracers, seccomp, audit and signal restarts read and change.
#include <ovrel/types.h>
#include <ovrel/err.h>
#include <ovrel/sched.h>
#include <asm/ptrace.h>

// Thread flags that make a system call take the slow path (bits 8-12), and
// the others the dispatcher reads.
#define TIF_MTE_ASYNC_FAULT 5 // an asynchronous tag fault is waiting to be reported
#define TIF_SYSCALL_TRACE 8   // stop for a tracer at entry and exit
#define TIF_SYSCALL_AUDIT 9   // the audit context records calls
#define TIF_SYSCALL_TRACEPOINT 10
#define TIF_SECCOMP 11
#define TIF_SYSCALL_EMU 12    // a tracer runs calls in place of the kernel
#define TIF_RESTORE_SIGMASK 20
#define TIF_32BIT 22
#define _TIF_SYSCALL_WORK (0x1fUL << TIF_SYSCALL_TRACE)
#ifndef TIF_SINGLESTEP
#define TIF_SINGLESTEP 21
#endif

#define AUDIT_ARCH_AARCH64 0xc00000b7u
#define AUDIT_ARCH_ARM 0x40000028u

static inline bool syscall_task_is_compat(const task_struct *task)
{
    return (task->thread_info.flags >> TIF_32BIT) & 1;
}

// The number being run, -1 outside a call.
static inline int syscall_get_nr(task_struct *task, pt_regs *regs) { return regs->syscallno; }

// Undoes the call's effect on the registers: x0 holds the first argument again.
static inline void syscall_rollback(task_struct *task, pt_regs *regs) { regs->regs[0] = regs->orig_x0; }

// The result, sign-extended from 32 bits for a 32-bit task.
static inline long syscall_get_return_value(task_struct *task, pt_regs *regs)
{
    unsigned long val = regs->regs[0];
    if (syscall_task_is_compat(task))
        val = (unsigned long)(long)(int)val;
    return (long)val;
}

// The negative error of a failed call, else 0.
static inline long syscall_get_error(task_struct *task, pt_regs *regs)
{
    long error = syscall_get_return_value(task, regs);
    return IS_ERR_VALUE(error) ? error : 0;
}

// Sets the result: `error` when non-zero, else `val`; cut to 32 bits
// (zero-extended) for a 32-bit task.
static inline void syscall_set_return_value(task_struct *task, pt_regs *regs, int error, long val)
{
    if (error)
        val = error;
    if (syscall_task_is_compat(task))
        val = (long)(u32)val;
    regs->regs[0] = val;
}

// The six arguments: the first from orig_x0 (x0 already holds the result
// once the call ran).
static inline void syscall_get_arguments(task_struct *task, pt_regs *regs, unsigned long *args)
{
    args[0] = regs->orig_x0;
    for (int i = 1; i < 6; i++)
        args[i] = regs->regs[i];
}

static inline void syscall_set_arguments(task_struct *task, pt_regs *regs, const unsigned long *args)
{
    regs->orig_x0 = args[0];
    regs->regs[0] = args[0];
    for (int i = 1; i < 6; i++)
        regs->regs[i] = args[i];
}

// The audit architecture of the task's calls.
static inline u32 syscall_get_arch(task_struct *task)
{
    return syscall_task_is_compat(task) ? AUDIT_ARCH_ARM : AUDIT_ARCH_AARCH64;
}

// Dispatch (arch/arm64/kernel/syscall.cpp). el0_svc_common runs call `scno`
// of `table` (sc_nr entries) for the saved user registers `regs`, in process
// context; it returns with all of DAIF masked after an untraced call, and
// unmasked otherwise. invoke_syscall is its step that calls the entry and
// stores the result in x0.
typedef long (*syscall_fn_t)(const pt_regs *regs);
void el0_svc_common(pt_regs *regs, int scno, int sc_nr, const syscall_fn_t table[]);
void invoke_syscall(pt_regs *regs, unsigned int scno, unsigned int sc_nr, const syscall_fn_t table[]);
// The traced slow path around a
// call; syscall_trace_enter answers the number to run or -1 to skip it.
int syscall_trace_enter(pt_regs *regs);
void syscall_trace_exit(pt_regs *regs);
// The private calls of 32-bit Arm tasks beyond the table: -ENOSYS when the
// number is none of them.
long compat_arm_syscall(pt_regs *regs, int scno);

// A task's current system call as an inspector sees it.
struct syscall_info {
    u64 sp;
    struct {
        s32 nr;
        u32 arch;
        u64 instruction_pointer;
        u64 args[6];
    } data;
};
// 0 with the call of a blocked task (or of the current one); -EAGAIN when
// the task ran while it was inspected.
[[nodiscard]] int task_current_syscall(task_struct *target, syscall_info *info);
