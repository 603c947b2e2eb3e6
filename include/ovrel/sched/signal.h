#pragma once
// Signal sending of the process subsystem, as traps and faults use it.
#include <uapi/ovrel/signal.h>

struct task_struct;

int force_sig_fault(int sig, int code, void __user *addr);
int force_sig(int sig);
int force_sig_mceerr(int code, void __user *addr, short lsb);
int force_sig_ptrace_errno_trap(int errno_val, void __user *addr);
int send_sig_fault(int sig, int code, void __user *addr, task_struct *t);
// Whether the task would die of the signal (no handler installed).
bool unhandled_signal(task_struct *tsk, int sig);
// Ends the current task after an oops.
__noreturn void make_task_dead(int signr);
