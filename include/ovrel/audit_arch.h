#pragma once
// Classes of system-call numbers for the audit subsystem.
#define AUDITSC_NATIVE 0
#define AUDITSC_COMPAT 1
#define AUDITSC_OPEN 2
#define AUDITSC_OPENAT 3
#define AUDITSC_EXECVE 5
#define AUDITSC_OPENAT2 6
#define __AUDIT_ARCH_64BIT 0x80000000u

int audit_classify_arch(int arch);
int audit_classify_syscall(int abi, unsigned syscall);
int audit_classify_compat_syscall(int abi, unsigned syscall);
