// Calls without an implementation. Every name of the native table starts as
// a weak alias of the not-implemented entry here; defining the call with
// SYSCALL_DEFINEn in its subsystem replaces the alias at link time. The
// same holds for the fallbacks of optional calls that fill no native slot
// but that other code may name. None of them reads an argument, logs or
// signals: the caller sees -ENOSYS and nothing else.
#include <ovrel/errno.h>
#include <ovrel/syscalls.h>

long sys_ni_syscall(void) { return -ENOSYS; }

extern "C" long __arm64_sys_ni_syscall(const pt_regs *regs) { return sys_ni_syscall(); }

#define COND_SYSCALL(name)                                                                         \
    extern "C" long __arm64_sys_##name(const pt_regs *regs)                                        \
        __attribute__((weak, alias("__arm64_sys_ni_syscall")));
#define COND_SYSCALL_COMPAT(name)                                                                  \
    extern "C" long __arm64_compat_sys_##name(const pt_regs *regs)                                 \
        __attribute__((weak, alias("__arm64_sys_ni_syscall")));

// every call of the native table
#define __SYSCALL(nr, name) COND_SYSCALL(name)
#define __SYSCALL_AS(nr, uname, fn) COND_SYSCALL(fn)
#define __SYSCALL_NI(nr)
#include <asm/syscall_table.h>
#undef __SYSCALL
#undef __SYSCALL_AS
#undef __SYSCALL_NI

// optional calls outside the native table (the 32-bit table and calls of
// other architectures that common code may name)
COND_SYSCALL_COMPAT(setsockopt)
COND_SYSCALL_COMPAT(getsockopt)
COND_SYSCALL_COMPAT(fadvise64_64)
COND_SYSCALL_COMPAT(process_vm_readv)
COND_SYSCALL_COMPAT(process_vm_writev)
COND_SYSCALL_COMPAT(s390_ipc)
COND_SYSCALL_COMPAT(ipc)
COND_SYSCALL(pciconfig_iobase)
COND_SYSCALL(socketcall)
COND_SYSCALL(vm86old)
COND_SYSCALL(modify_ldt)
COND_SYSCALL(vm86)
COND_SYSCALL(s390_pci_mmio_read)
COND_SYSCALL(s390_pci_mmio_write)
COND_SYSCALL(s390_ipc)
COND_SYSCALL(rtas)
COND_SYSCALL(spu_run)
COND_SYSCALL(spu_create)
COND_SYSCALL(subpage_prot)
COND_SYSCALL(fadvise64)
COND_SYSCALL(uselib)
COND_SYSCALL(time32)
COND_SYSCALL(stime32)
COND_SYSCALL(pselect6_time32)
COND_SYSCALL(ppoll_time32)
COND_SYSCALL(sgetmask)
COND_SYSCALL(ssetmask)
COND_SYSCALL(sysfs)
COND_SYSCALL(ipc)
