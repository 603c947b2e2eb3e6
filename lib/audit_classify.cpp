// Classes of system-call numbers for the audit subsystem, native and 32-bit.
#include <ovrel/audit_arch.h>

int audit_classify_arch(int arch)
{
    return ((unsigned)arch & __AUDIT_ARCH_64BIT) ? 0 : 1;
}

int audit_classify_compat_syscall(int abi, unsigned syscall)
{
    switch (syscall) {
    case 5: // open
        return AUDITSC_OPEN;
    case 322: // openat
        return AUDITSC_OPENAT;
    case 11: // execve
        return AUDITSC_EXECVE;
    case 437: // openat2
        return AUDITSC_OPENAT2;
    default:
        return AUDITSC_COMPAT;
    }
}

int audit_classify_syscall(int abi, unsigned syscall)
{
    if (audit_classify_arch(abi))
        return audit_classify_compat_syscall(abi, syscall);
    switch (syscall) {
    case 56: // openat
        return AUDITSC_OPENAT;
    case 221: // execve
    case 281: // execveat
        return AUDITSC_EXECVE;
    case 437: // openat2
        return AUDITSC_OPENAT2;
    default:
        return AUDITSC_NATIVE;
    }
}
