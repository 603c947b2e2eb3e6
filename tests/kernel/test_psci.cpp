// Firmware interface: the SMCCC 1.1 conduit is only offered by firmware
// that speaks that version of the calling convention (the virt machine's
// firmware answers PSCI_FEATURES(SMCCC_VERSION) with "not supported").
#include <ovrel/ktest.h>
#include <ovrel/arm-smccc.h>
#include <asm/setup.h>
#include <asm/sysreg.h>

KTEST(psci_smccc_1_1_conduit_needs_version_1_1)
{
    u32 version = arm_smccc_get_version();
    arm_smccc_conduit conduit = arm_smccc_1_1_get_conduit();
    KEXPECT(version > 0x10000 ? conduit != SMCCC_CONDUIT_NONE : conduit == SMCCC_CONDUIT_NONE);
    arm_smccc_version_init(0x10000, SMCCC_CONDUIT_HVC);
    arm_smccc_conduit v10 = arm_smccc_1_1_get_conduit();
    arm_smccc_version_init(0x10001, SMCCC_CONDUIT_HVC);
    arm_smccc_conduit v11 = arm_smccc_1_1_get_conduit();
    arm_smccc_version_init(version, conduit);
    KEXPECT(v10 == SMCCC_CONDUIT_NONE);
    KEXPECT(v11 == SMCCC_CONDUIT_HVC);
}

// Entered at EL2 and running at EL1: the stub left at EL2 answers a call
// number it does not serve with its documented error value, which callers
// compare against.
KTEST(psci_hyp_stub_unknown_call_error)
{
    if (__boot_cpu_mode[0] != 0xe12 || __boot_cpu_mode[1] != 0xe12 || read_sysreg(CurrentEL) != 4)
        return;
    register unsigned long x0 asm("x0") = 4;
    asm volatile("hvc #0" : "+r"(x0) : : "x1", "memory");
    KEXPECT(x0 == 0xbadca11);
}
