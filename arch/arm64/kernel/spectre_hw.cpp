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
#include <ovrel/gfp.h>
#include <ovrel/mm.h>
#include <ovrel/panic.h>
#include <asm/fixmap.h>
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/traps.h>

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

// MSR SSBS, #imm executed at EL0 on a CPU without SSBS: apply the
// immediate (bit 8) to the saved PSTATE as the instruction would have.
int ssbs_emulation_handler(pt_regs *regs, u32 instr)
{
    if (!user_mode(regs) || compat_user_mode(regs))
        return 1;
    if (instr & (1U << 8))
        regs->pstate |= PSR_SSBS_BIT;
    else
        regs->pstate &= ~PSR_SSBS_BIT;
    arm64_skip_faulting_instruction(regs, 4);
    return 0;
}

// Matches both immediates: bit 8 is the value the handler applies.
undef_hook ssbs_emulation_hook = {
    .instr_mask = 0xfffffeffU,
    .instr_val = 0xd503403fU,
    .pstate_mask = PSR_MODE32_BIT | PSR_MODE_MASK,
    .pstate_val = PSR_MODE_EL0t,
    .fn = ssbs_emulation_handler,
};

void spectre_register_ssbs_hook(void) { register_undef_hook(&ssbs_emulation_hook); }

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

void spectre_install_el1_vectors(unsigned long base)
{
    write_sysreg(base, vbar_el1);
    isb();
}

unsigned long spectre_vector_table_base(void) { return (unsigned long)__bp_harden_el1_vectors; }

// The KPTI capability is final before any CPU's mitigations are enabled
// (enable callbacks run after detection): the vectors of every CPU are
// then reached through the trampoline.
bool spectre_kpti_in_use(void) { return system_has_cap(ARM64_UNMAP_KERNEL_AT_EL0); }

void arm64_apply_bp_hardening(void)
{
    if (!this_cpu_has_cap(ARM64_SPECTRE_V2))
        return;
    bp_hardening_cb_t fn = this_cpu_bp_hardening()->fn;
    if (fn)
        fn();
}

// --- the page-table isolation trampoline --------------------------------------
// The trampoline's text (three pages at most) is mapped at TRAMP_VALIAS in
// the kernel's tables (the fixed-map slots FIX_ENTRY_TRAMP_TEXT1 up to 3)
// and in the user-visible tables tramp_pg_dir, which map nothing else; its
// data page only in the kernel's.
static_assert(TRAMP_VALIAS == __fix_to_virt(FIX_ENTRY_TRAMP_TEXT1));
static_assert(__fix_to_virt(FIX_ENTRY_TRAMP_DATA) == TRAMP_VALIAS + 3 * PAGE_SIZE);

extern "C" u64 tramp_pg_dir[];

static phys_addr_t tramp_pgtable_alloc(int shift)
{
    unsigned long page = __get_free_pages(GFP_KERNEL | __GFP_ZERO, 0);

    if (!page)
        panic("Failed to allocate page table page\n");
    return __pa(page);
}

static int __init map_entry_trampoline(void)
{
    if (!spectre_kpti_in_use())
        return 0;

    phys_addr_t pa = __pa_symbol(__entry_tramp_text_start);
    unsigned long size = (unsigned long)(__entry_tramp_text_end - __entry_tramp_text_start);

    __create_pgd_mapping(tramp_pg_dir, pa, TRAMP_VALIAS, size, PAGE_KERNEL_ROX,
                         tramp_pgtable_alloc, NO_BLOCK_MAPPINGS);
    for (unsigned long i = 0; i < size / PAGE_SIZE; i++)
        __set_fixmap((enum fixed_addresses)(FIX_ENTRY_TRAMP_TEXT1 - i), pa + i * PAGE_SIZE,
                     PAGE_KERNEL_ROX);
    __set_fixmap(FIX_ENTRY_TRAMP_DATA, __pa_symbol(__entry_tramp_data_start), PAGE_KERNEL_RO);
    return 0;
}
core_initcall(map_entry_trampoline);

static int __init parse_ssbd(char *str) { return parse_spectre_v4_param(str); }
early_param("ssbd", parse_ssbd);
static int __init parse_nospectre_v2(char *str) { return parse_spectre_v2_param(str); }
early_param("nospectre_v2", parse_nospectre_v2);
static int __init parse_nospectre_bhb(char *str) { return parse_spectre_bhb_param(str); }
early_param("nospectre_bhb", parse_nospectre_bhb);
