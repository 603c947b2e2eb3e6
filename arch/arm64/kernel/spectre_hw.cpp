// The kernel-only side of the speculation mitigations: firmware calls,
// PSTATE and system-register writes, the hardening routines and the early
// parameters. What is decided where lives in spectre.cpp.
#include <asm/spectre.h>
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <asm/sysreg.h>
#include <asm/barrier.h>
#include <ovrel/arm-smccc.h>
#include <ovrel/init.h>

int spectre_fw_conduit(void)
{
    // the workaround calls need SMCCC 1.1
    if (arm_smccc_get_version() < 0x10001)
        return SMCCC_CONDUIT_NONE;
    return arm_smccc_1_1_get_conduit();
}

long spectre_fw_call(u32 func_id, unsigned long arg)
{
    arm_smccc_res res = {};

    switch (spectre_fw_conduit()) {
    case SMCCC_CONDUIT_HVC:
        __arm_smccc_hvc(func_id, arg, 0, 0, 0, 0, 0, 0, &res);
        break;
    case SMCCC_CONDUIT_SMC:
        __arm_smccc_smc(func_id, arg, 0, 0, 0, 0, 0, 0, &res);
        break;
    default:
        return SMCCC_RET_NOT_SUPPORTED;
    }
    return (long)res.a0;
}

// MSR SSBS, #imm (bit 8 is the immediate)
void spectre_set_pstate_ssbs(bool allow_bypass)
{
    if (allow_bypass)
        __asm__ __volatile__(".inst 0xd503413f" ::: "memory");
    else
        __asm__ __volatile__(".inst 0xd503403f" ::: "memory");
}

#define SCTLR_EL1_DSSBS (1UL << 44)

void spectre_set_sctlr_dssbs(void)
{
    write_sysreg(read_sysreg(sctlr_el1) | SCTLR_EL1_DSSBS, sctlr_el1);
    isb();
}

// DSB NSH + ISB, or the single SB instruction where the CPUs have it.
void spectre_speculation_barrier(void)
{
    __asm__ __volatile__(ALTERNATIVE("dsb nsh\n\tisb", ".inst 0xd50330ff\n\tnop", ARM64_HAS_SB) ::: "memory");
}

static void call_smc_arch_workaround_1(void)
{
    arm_smccc_res res;

    __arm_smccc_smc(ARM_SMCCC_ARCH_WORKAROUND_1, 0, 0, 0, 0, 0, 0, 0, &res);
}

static void call_hvc_arch_workaround_1(void)
{
    arm_smccc_res res;

    __arm_smccc_hvc(ARM_SMCCC_ARCH_WORKAROUND_1, 0, 0, 0, 0, 0, 0, 0, &res);
}

// Refills the return-address stack with harmless entries: 16 calls, each
// to the next instruction.
static void qcom_link_stack_sanitisation(void)
{
    __asm__ __volatile__("mov x12, x30\n\t"
                         ".rept 16\n\t"
                         "bl . + 4\n\t"
                         ".endr\n\t"
                         "mov x30, x12\n\t" ::: "x12", "x30", "memory");
}

bp_hardening_cb_t spectre_fw_hardening_cb(int conduit)
{
    switch (conduit) {
    case SMCCC_CONDUIT_HVC: return call_hvc_arch_workaround_1;
    case SMCCC_CONDUIT_SMC: return call_smc_arch_workaround_1;
    default: return nullptr;
    }
}

bp_hardening_cb_t spectre_qcom_hardening_cb(void) { return qcom_link_stack_sanitisation; }

// FIXME: the BHB and KPTI variants of the EL1 vectors come with the
// exception-vector code; until then the chosen variant is only recorded and
// VBAR_EL1 keeps the plain vectors.
void spectre_install_el1_vectors(unsigned long base) {}
unsigned long spectre_vector_table_base(void) { return 0; }

// FIXME: KPTI's non-global mappings and trampoline come with the kernel page
// tables; until then the kernel never runs with KPTI, whatever capability 52
// says.
bool spectre_kpti_in_use(void) { return false; }

static int __init parse_ssbd(char *str) { return parse_spectre_v4_param(str); }
early_param("ssbd", parse_ssbd);
static int __init parse_nospectre_v2(char *str) { return parse_spectre_v2_param(str); }
early_param("nospectre_v2", parse_nospectre_v2);
static int __init parse_nospectre_bhb(char *str) { return parse_spectre_bhb_param(str); }
early_param("nospectre_bhb", parse_nospectre_bhb);
