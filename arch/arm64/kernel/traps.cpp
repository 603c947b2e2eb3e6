// Fatal exceptions of the interim vectors (see entry.S).
#include <ovrel/printk.h>
#include <ovrel/panic.h>
#include <asm/ptrace.h>
#include <asm/sysreg.h>

static const char *const vector_names[16] = {
    "EL1t Synchronous", "EL1t IRQ", "EL1t FIQ", "EL1t SError",
    "EL1h Synchronous", "EL1h IRQ", "EL1h FIQ", "EL1h SError",
    "EL0t 64-bit Synchronous", "EL0t 64-bit IRQ", "EL0t 64-bit FIQ", "EL0t 64-bit SError",
    "EL0t 32-bit Synchronous", "EL0t 32-bit IRQ", "EL0t 32-bit FIQ", "EL0t 32-bit SError",
};

extern "C" __noreturn void arm64_unhandled_exception(pt_regs *regs, unsigned long vector)
{
    u64 esr = read_sysreg(esr_el1), far = read_sysreg(far_el1);
    pr_crit("Unhandled %s exception, ESR 0x%016llx, FAR 0x%016llx\n", vector_names[vector & 15],
            (unsigned long long)esr, (unsigned long long)far);
    pr_crit("pc : %016llx  lr : %016llx  sp : %016llx  pstate : %08llx\n",
            (unsigned long long)regs->pc, (unsigned long long)regs->regs[30],
            (unsigned long long)regs->sp, (unsigned long long)regs->pstate);
    for (int i = 29; i >= 0; i -= 2)
        pr_crit("x%-2d: %016llx x%-2d: %016llx\n", i, (unsigned long long)regs->regs[i], i - 1,
                (unsigned long long)regs->regs[i - 1 < 0 ? 0 : i - 1]);
    panic("Unhandled exception");
}
