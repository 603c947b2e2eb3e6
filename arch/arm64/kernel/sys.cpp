// The system-call tables and the calls of the architecture itself.
//
// The native table lists one wrapper per number, in the order of
// asm/syscall_table.h. A wrapper that no subsystem defines resolves to its
// weak not-implemented alias (kernel/sys_ni.cpp).
#include <ovrel/errno.h>
#include <ovrel/personality.h>
#include <ovrel/sched.h>
#include <ovrel/syscalls.h>
#include <asm/cpufeature.h>
#include <ovrel/kernel.h>
#include <ovrel/mm.h>

#define PER_LINUX32 0x0008

#define __SYSCALL(nr, name) extern "C" long __arm64_sys_##name(const pt_regs *);
#define __SYSCALL_AS(nr, uname, fn) extern "C" long __arm64_sys_##fn(const pt_regs *);
#define __SYSCALL_NI(nr)
#include <asm/syscall_table.h>
#undef __SYSCALL
#undef __SYSCALL_AS
#undef __SYSCALL_NI

const syscall_fn_t sys_call_table[NR_syscalls] = {
#define __SYSCALL(nr, name) [nr] = __arm64_sys_##name,
#define __SYSCALL_AS(nr, uname, fn) [nr] = __arm64_sys_##fn,
#define __SYSCALL_NI(nr) [nr] = __arm64_sys_ni_syscall,
#include <asm/syscall_table.h>
#undef __SYSCALL
#undef __SYSCALL_AS
#undef __SYSCALL_NI
};

// The 32-bit Arm numbering; its wrappers are all declared above or below.
extern "C" long __arm64_sys_uselib(const pt_regs *);
extern "C" long __arm64_sys_sysfs(const pt_regs *);
extern "C" long __arm64_sys_pciconfig_iobase(const pt_regs *);

const syscall_fn_t compat_sys_call_table[NR_compat_syscalls] = {
#define __SYSCALL(nr, name) [nr] = __arm64_sys_##name,
#define __SYSCALL_NI(nr) [nr] = __arm64_sys_ni_syscall,
#include <asm/syscall_table_32.h>
#undef __SYSCALL
#undef __SYSCALL_NI
};

// ---- calls of the architecture ----------------------------------------------------

SYSCALL_DEFINE6(mmap, unsigned long, addr, unsigned long, len, unsigned long, prot, unsigned long,
                flags, unsigned long, fd, unsigned long, off)
{
    // the offset is in bytes here but whole pages below
    if (off & (PAGE_SIZE - 1))
        return -EINVAL;
    return (long)ksys_mmap_pgoff(addr, len, prot, flags, fd, off >> PAGE_SHIFT);
}

// Whether 32-bit code can run at EL0 on every CPU.
static bool arm64_el0_32bit(void)
{
    return (read_sanitised_ftr_reg(SYS_ID_AA64PFR0_EL1) & 0xf) == 2;
}

SYSCALL_DEFINE1(arm64_personality, unsigned int, personality)
{
    if ((personality & 0xff) == PER_LINUX32 && !arm64_el0_32bit())
        return -EINVAL;
    return ksys_personality(personality);
}
