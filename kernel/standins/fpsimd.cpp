// Stand-ins of SVE state (FP/SIMD state management).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// SVE at the vector length the hardware gives.
STANDIN void sve_setup_from_zcr(void) {}
#define STANDIN_CPACR_EL1_ZEN_EL1EN (1UL << 16)
STANDIN void sve_kernel_enable(const cpu_capability *cap)
{
    write_sysreg(read_sysreg(cpacr_el1) | STANDIN_CPACR_EL1_ZEN_EL1EN, cpacr_el1);
    isb();
}
STANDIN u64 read_zcr_features(void)
{
    sve_kernel_enable(nullptr);
    write_sysreg(0xfUL, S3_0_C1_C2_0); // ZCR_EL1: ask for the largest length
    isb();
    u64 vl;
    __asm__ __volatile__(".inst 0x04bf5020\n\t" // rdvl x0, #1
                         "mov %0, x0" : "=r"(vl) :: "x0");
    return vl / 16 - 1;
}

// SVE state (FP/SIMD state management): SVE instructions stay undefined at EL0
STANDIN void do_sve_acc(unsigned long esr, pt_regs *regs) { bad_el0_sync(regs, 0, esr); }
