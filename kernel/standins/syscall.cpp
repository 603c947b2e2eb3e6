// Stand-ins of the services the system-call slow path calls: tracing,
// seccomp and audit (none of them exists yet, so none of their thread flags
// is ever set and these are never reached in practice).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"
#include <ovrel/errno.h>

// ptrace: no task is ever traced
STANDIN int ptrace_notify(int exit_code, unsigned long message) { return 0; }
// seccomp: no filters
STANDIN int __secure_computing(const void *sd) { return 0; }
// audit: no task has an audit context
STANDIN void __audit_syscall_entry(int major, unsigned long a0, unsigned long a1, unsigned long a2,
                                   unsigned long a3) {}
STANDIN void __audit_syscall_exit(int success, long return_code) {}
// tracing: the sys_enter/sys_exit events have no consumer
STANDIN void trace_sys_enter(pt_regs *regs, long id) {}
STANDIN void trace_sys_exit(pt_regs *regs, long ret) {}
// the private calls of 32-bit Arm tasks
STANDIN long compat_arm_syscall(pt_regs *regs, int scno) { return -ENOSYS; }
