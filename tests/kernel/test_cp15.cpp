// A 32-bit task's counter and frequency reads, trapped when the kernel
// denies EL0 the counter (as it does for 32-bit tasks on CPUs with the
// counter erratum), are emulated; a failing condition leaves the registers
// alone.
#include <ovrel/ktest.h>
#include <asm/cpufeature.h>
#include <asm/barrier.h>
#include <asm/sysreg.h>
#include "ktest_el0.h"

asm(".pushsection .rodata\n"
    ".balign 4\n"
    ".globl ktest_el0_prog_cp15, ktest_el0_prog_cp15_udf, ktest_el0_prog_cp15_end\n"
    "ktest_el0_prog_cp15:\n"
    "    .inst 0xe3a04044\n" // mov r4, #0x44
    "    .inst 0xe3a05055\n" // mov r5, #0x55
    "    .inst 0xec510f1e\n" // mrrc p15, 1, r0, r1, c14 (CNTVCT)
    "    .inst 0xee1e2f10\n" // mrc p15, 0, r2, c14, c0, 0 (CNTFRQ)
    "    .inst 0xe3b03000\n" // movs r3, #0 (Z set)
    "    .inst 0x1c554f1e\n" // mrrcne p15, 1, r4, r5, c14: not executed
    "    .inst 0x0c576f1e\n" // mrrceq p15, 1, r6, r7, c14
    "ktest_el0_prog_cp15_udf:\n"
    "    .inst 0xe7f0c1f5\n" // udf #0xc15
    "ktest_el0_prog_cp15_end:\n"
    ".popsection\n");
extern "C" const char ktest_el0_prog_cp15[], ktest_el0_prog_cp15_udf[], ktest_el0_prog_cp15_end[];

#define PSR_MODE_USR32 0x10
#define CNTKCTL_EL0PCTEN (1UL << 0)
#define CNTKCTL_EL0VCTEN (1UL << 1)

KTEST(traps_cp15_counter_reads_emulated)
{
    if (!system_supports_32bit_el0())
        return;
    u64 kctl = read_sysreg(cntkctl_el1);
    // EL0 counter and frequency reads now trap
    write_sysreg(kctl & ~(CNTKCTL_EL0PCTEN | CNTKCTL_EL0VCTEN), cntkctl_el1);
    isb();
    u64 before = read_sysreg(cntvct_el0);
    bool ok = ktest_run_user(ktest_el0_prog_cp15, (size_t)(ktest_el0_prog_cp15_end - ktest_el0_prog_cp15),
                             PSR_MODE_USR32, 0xe7f0c1f5);
    u64 after = read_sysreg(cntvct_el0);
    write_sysreg(kctl, cntkctl_el1);
    isb();
    KASSERT(ok);

    KEXPECT(el0_seen.pc ==
            KTEST_USER_VA + (unsigned long)(ktest_el0_prog_cp15_udf - ktest_el0_prog_cp15));
    u64 first = el0_seen.regs[0] | el0_seen.regs[1] << 32;
    u64 second = el0_seen.regs[6] | el0_seen.regs[7] << 32;
    KEXPECT(before <= first && first <= second && second <= after);
    KEXPECT(el0_seen.regs[2] == (u32)read_sysreg(cntfrq_el0));
    KEXPECT(el0_seen.regs[4] == 0x44 && el0_seen.regs[5] == 0x55);
}
