// The reboot system call's checks: magic numbers, unknown commands, the
// boot capability, and the Ctrl-Alt-Del switch (the only commands a test
// can run without bringing the machine down).
#include <ovrel/ktest.h>
#include <ovrel/capability.h>
#include <ovrel/cred.h>
#include <ovrel/errno.h>
#include <ovrel/reboot.h>
#include <ovrel/syscalls.h>
#include <asm/syscall_nr.h>

namespace {
long reboot_call(unsigned long m1, unsigned long m2, unsigned long cmd)
{
    pt_regs regs = {};
    regs.syscallno = NO_SYSCALL;
    regs.regs[0] = m1;
    regs.regs[1] = m2;
    regs.regs[2] = cmd;
    return sys_call_table[__NR_reboot](&regs);
}
} // namespace

KTEST(elf_reboot_checks)
{
    const unsigned long M1 = 0xfee1dead;
    // a wrong first magic is refused before the command is looked at
    KEXPECT(reboot_call(0xfee1deae, 0x28121969, 0x01234567) == -EINVAL);
    KEXPECT(reboot_call(M1, 0x12345678, 0x01234567) == -EINVAL);
    KEXPECT(reboot_call(M1, 0x20112000, 0x11111111) == -EINVAL);
    int cad = C_A_D;
    KEXPECT(reboot_call(M1, 0x05121996, 0x00000000) == 0);
    KEXPECT(C_A_D == 0);
    KEXPECT(reboot_call(M1, 0x16041998, 0x89abcdef) == 0);
    KEXPECT(C_A_D == 1);
    C_A_D = cad;

    // without the boot capability: -EPERM, even with bad magic
    cred *nc = prepare_creds();
    KASSERT(nc);
    cap_lower(nc->cap_effective, CAP_SYS_BOOT);
    const cred *old = override_creds(nc);
    long no_cap = reboot_call(M1, 0x28121969, 0x01234567);
    long no_cap_bad = reboot_call(0, 0, 0);
    revert_creds(old);
    put_cred(nc);
    KEXPECT(no_cap == -EPERM);
    KEXPECT(no_cap_bad == -EPERM);
}
