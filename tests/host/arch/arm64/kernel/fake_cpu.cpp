/*
 * Stands in for the hardware beneath the arm64 CPU feature and mitigation code, so that booting
 * and bringing up CPUs can be run as host tests. All simulated state sits in one global: register
 * reads go to the map of the current CPU, and operations that would change hardware are mostly
 * recorded as counters or values for a test to inspect. A test clears everything with fake_reset,
 * starts CPU 0 with fake_boot and adds others with fake_secondary, each of which selects the
 * current CPU before calling into the code under test.
 */
#include "fake_cpu.h"
#include <asm/fpsimd.h>
#include <asm/hwcap.h>
#include <asm/spectre.h>
#include <asm/alternative.h>
#include <fstream>
#include <gtest/gtest.h>
#include <host/support.h>
#include <ovrel/printk.h>

// The one instance behind every function below; nothing here locks it.
fake_world fake;

// Links the encodings asked for by the code under test to the names that key the register maps.
// Registers with a read function of their own, such as MIDR_EL1, need no entry.
static const struct {
    const char *name;
    u32 encoding;
} reg_names[] = {
    {"ID_PFR0_EL1", SYS_ID_PFR0_EL1},   {"ID_PFR1_EL1", SYS_ID_PFR1_EL1},
    {"ID_DFR0_EL1", SYS_ID_DFR0_EL1},   {"ID_MMFR0_EL1", SYS_ID_MMFR0_EL1},
    {"ID_MMFR1_EL1", SYS_ID_MMFR1_EL1}, {"ID_MMFR2_EL1", SYS_ID_MMFR2_EL1},
    {"ID_MMFR3_EL1", SYS_ID_MMFR3_EL1}, {"ID_ISAR0_EL1", SYS_ID_ISAR0_EL1},
    {"ID_ISAR1_EL1", SYS_ID_ISAR1_EL1}, {"ID_ISAR2_EL1", SYS_ID_ISAR2_EL1},
    {"ID_ISAR3_EL1", SYS_ID_ISAR3_EL1}, {"ID_ISAR4_EL1", SYS_ID_ISAR4_EL1},
    {"ID_ISAR5_EL1", SYS_ID_ISAR5_EL1}, {"ID_MMFR4_EL1", SYS_ID_MMFR4_EL1},
    {"ID_ISAR6_EL1", SYS_ID_ISAR6_EL1}, {"MVFR0_EL1", SYS_MVFR0_EL1},
    {"MVFR1_EL1", SYS_MVFR1_EL1},       {"MVFR2_EL1", SYS_MVFR2_EL1},
    {"ID_PFR2_EL1", SYS_ID_PFR2_EL1},   {"ID_DFR1_EL1", SYS_ID_DFR1_EL1},
    {"ID_MMFR5_EL1", SYS_ID_MMFR5_EL1}, {"ID_AA64PFR0_EL1", SYS_ID_AA64PFR0_EL1},
    {"ID_AA64PFR1_EL1", SYS_ID_AA64PFR1_EL1}, {"ID_AA64ZFR0_EL1", SYS_ID_AA64ZFR0_EL1},
    {"ID_AA64SMFR0_EL1", SYS_ID_AA64SMFR0_EL1}, {"ID_AA64DFR0_EL1", SYS_ID_AA64DFR0_EL1},
    {"ID_AA64DFR1_EL1", SYS_ID_AA64DFR1_EL1}, {"ID_AA64ISAR0_EL1", SYS_ID_AA64ISAR0_EL1},
    {"ID_AA64ISAR1_EL1", SYS_ID_AA64ISAR1_EL1}, {"ID_AA64ISAR2_EL1", SYS_ID_AA64ISAR2_EL1},
    {"ID_AA64MMFR0_EL1", SYS_ID_AA64MMFR0_EL1}, {"ID_AA64MMFR1_EL1", SYS_ID_AA64MMFR1_EL1},
    {"ID_AA64MMFR2_EL1", SYS_ID_AA64MMFR2_EL1}, {"CTR_EL0", SYS_CTR_EL0},
    {"DCZID_EL0", SYS_DCZID_EL0},       {"CNTFRQ_EL0", SYS_CNTFRQ_EL0},
    {"ZCR_EL1", SYS_ZCR_EL1},           {"SMCR_EL1", SYS_SMCR_EL1},
    {"GMID_EL1", SYS_GMID_EL1},
};

// A register absent from the map reads as 0. find() is used so that a read does not add an entry.
static u64 reg(const char *name)
{
    auto &r = fake.cpus[fake.current].regs;
    auto it = r.find(name);
    return it == r.end() ? 0 : it->second;
}

// Loads one CPU's registers from a text fixture of NAME=value lines with hexadecimal values:
// "NAME=1f" stores 0x1f under NAME.
fake_cpu fake_cpu_from_fixture(const std::string &model)
{
    fake_cpu cpu;
    std::ifstream in(std::string(VMOVREL_SOURCE_DIR) + "/tests/host/arch/arm64/kernel/fixtures/qemu-" + model + ".txt");
    std::string line;

    // A failed expectation does not stop the function: with no file the loop reads nothing and a
    // CPU without registers is returned.
    EXPECT_TRUE(in.good()) << model;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        // Blank lines, comments and lines without an equals sign are skipped.
        if (line.empty() || line[0] == '#' || eq == std::string::npos)
            continue;
        cpu.regs[line.substr(0, eq)] = strtoull(line.c_str() + eq + 1, nullptr, 16);
    }
    // Catches a fixture that opened but lacks the CPU's identity.
    EXPECT_TRUE(cpu.regs.count("MIDR_EL1")) << model;
    return cpu;
}

// The feature code keeps its results in globals that outlive a test, so each of them has to be put
// back here as well as the fake state. A new global in that code needs a line here, or one test's
// CPUs leak into the next.
void fake_reset()
{
    fake = fake_world();
    arm64_ftr_reset_for_test();
    elf_hwcaps_reset_for_test();
    memset(system_cpucaps, 0, sizeof(system_cpucaps));
    memset(boot_cpucaps, 0, sizeof(boot_cpucaps));
    memset(cpucap_ptrs, 0, sizeof(cpucap_ptrs));
    memset(cpu_id_records, 0, sizeof(struct cpu_id_record) * 8);
    kpti_forced_state = 0;
    allow_mismatched_32bit_el0 = false;
    for (ftr_override *o : {&id_aa64pfr0_override, &id_aa64pfr1_override, &id_aa64zfr0_override,
                            &id_aa64smfr0_override, &id_aa64isar1_override, &id_aa64isar2_override,
                            &id_aa64mmfr1_override})
        *o = {};
    spectre_reset_for_test();
    cpucaps_reset_for_test();
    alternatives_reset_for_test();
    // Comes last so that messages printed by the resets are taken along with older ones.
    host_log_take();
}

void fake_boot(const fake_cpu &cpu)
{
    // The registers and the current CPU must be set before the call below, which reads them
    // through this file.
    fake.cpus[0] = cpu;
    fake.current = 0;
    fake.nr_online = 1;
    cpuinfo_store_boot_cpu();
}

// Brings up CPU n after the boot CPU: its identity is recorded first, then it is checked against
// the capabilities.
void fake_secondary(int n, const fake_cpu &cpu)
{
    fake.cpus[n] = cpu;
    fake.current = n;
    // One more than the highest CPU number so far; bringing up CPU 1 gives 2. Numbers should be
    // used without gaps, because cpu_run_on_all_online visits every one below this count.
    if (n >= fake.nr_online)
        fake.nr_online = n + 1;
    cpuinfo_store_cpu();
    check_local_cpu_capabilities();
    // Back to the boot CPU, so later reads in the test see its registers.
    fake.current = 0;
}

// --- the kernel-only layer, simulated ---------------------------------------

u64 __read_sysreg_by_encoding(u32 encoding)
{
    for (auto &r : reg_names)
        if (r.encoding == encoding)
            return reg(r.name);
    // An encoding missing from the table fails the test but still returns 0, so the run goes on.
    ADD_FAILURE() << "unexpected register " << std::hex << encoding;
    return 0;
}
u32 read_cpuid_id(void) { return (u32)reg("MIDR_EL1"); }
u64 read_cpuid_revidr(void) { return reg("REVIDR_EL1"); }
u64 read_cpu_clidr(void) { return reg("CLIDR_EL1"); }

// Fills the record from the current CPU. It is cleared first, so the fields skipped below read as
// 0.
void cpu_read_id_record(struct cpu_id_record *info)
{
    *info = {};
    info->cntfrq_el0 = (u32)reg("CNTFRQ_EL0");
    info->ctr_el0 = reg("CTR_EL0");
    info->dczid_el0 = reg("DCZID_EL0");
    info->midr_el1 = (u32)reg("MIDR_EL1");
    info->revidr_el1 = reg("REVIDR_EL1");
    info->id_aa64dfr0_el1 = reg("ID_AA64DFR0_EL1");
    info->id_aa64dfr1_el1 = reg("ID_AA64DFR1_EL1");
    info->id_aa64isar0_el1 = reg("ID_AA64ISAR0_EL1");
    info->id_aa64isar1_el1 = reg("ID_AA64ISAR1_EL1");
    info->id_aa64isar2_el1 = reg("ID_AA64ISAR2_EL1");
    info->id_aa64mmfr0_el1 = reg("ID_AA64MMFR0_EL1");
    info->id_aa64mmfr1_el1 = reg("ID_AA64MMFR1_EL1");
    info->id_aa64mmfr2_el1 = reg("ID_AA64MMFR2_EL1");
    info->id_aa64pfr0_el1 = reg("ID_AA64PFR0_EL1");
    info->id_aa64pfr1_el1 = reg("ID_AA64PFR1_EL1");
    info->id_aa64zfr0_el1 = reg("ID_AA64ZFR0_EL1");
    info->id_aa64smfr0_el1 = reg("ID_AA64SMFR0_EL1");
    // GMID_EL1 is read only when the MTE field is at least 2, the level at which the register
    // exists.
    if (cpuid_feature_extract_unsigned_field(info->id_aa64pfr1_el1, ID_AA64PFR1_EL1_MTE_SHIFT) >= 2)
        info->gmid_el1 = reg("GMID_EL1");
    // The low four bits describe EL0, and 2 means it can also run 32-bit code. Only then are the
    // 32-bit ID registers copied: a value ending in 0x12 copies them, one ending in 0x11 leaves
    // them 0.
    if ((info->id_aa64pfr0_el1 & 0xf) == 2) {
        info->id_dfr0_el1 = reg("ID_DFR0_EL1");
        info->id_dfr1_el1 = reg("ID_DFR1_EL1");
        info->id_isar0_el1 = reg("ID_ISAR0_EL1");
        info->id_isar1_el1 = reg("ID_ISAR1_EL1");
        info->id_isar2_el1 = reg("ID_ISAR2_EL1");
        info->id_isar3_el1 = reg("ID_ISAR3_EL1");
        info->id_isar4_el1 = reg("ID_ISAR4_EL1");
        info->id_isar5_el1 = reg("ID_ISAR5_EL1");
        info->id_isar6_el1 = reg("ID_ISAR6_EL1");
        info->id_mmfr0_el1 = reg("ID_MMFR0_EL1");
        info->id_mmfr1_el1 = reg("ID_MMFR1_EL1");
        info->id_mmfr2_el1 = reg("ID_MMFR2_EL1");
        info->id_mmfr3_el1 = reg("ID_MMFR3_EL1");
        info->id_mmfr4_el1 = reg("ID_MMFR4_EL1");
        info->id_mmfr5_el1 = reg("ID_MMFR5_EL1");
        info->id_pfr0_el1 = reg("ID_PFR0_EL1");
        info->id_pfr1_el1 = reg("ID_PFR1_EL1");
        info->id_pfr2_el1 = reg("ID_PFR2_EL1");
        info->mvfr0_el1 = reg("MVFR0_EL1");
        info->mvfr1_el1 = reg("MVFR1_EL1");
        info->mvfr2_el1 = reg("MVFR2_EL1");
    }
    info->zcr_el1 = reg("ZCR_EL1");
}

// Looked up per CPU, unlike the machine-wide answers that follow.
bool cpu_gic_sre_settable(void) { return fake.cpus[fake.current].gic_sre; }
bool cpu_running_at_el2(void) { return fake.el2; }
bool cpu_entered_at_el2(void) { return fake.entered_el2; }
bool cpu_any_affinity0_nonzero(void) { return fake.aff0_nonzero; }
bool cpu_in_kdump_kernel(void) { return fake.kdump; }
bool cpu_kernel_moved_from_link_address(void) { return fake.kaslr_moved; }
bool cpu_kvm_protected_mode(void) { return false; }
bool cpu_mitigations_disabled(void) { return fake.mitigations_off; }
bool cpu_alternatives_applied(void) { return fake.alternatives_applied; }
int cpu_this_id(void) { return fake.current; }
void cpu_taint_out_of_spec(void) { fake.tainted++; }
// Returns to its caller, so a test can go on and look at the count and the log line.
void cpu_die_early(void)
{
    fake.died++;
    _printk("CPU%d: will not boot\n", fake.current);
}
// Also returns, leaving only the count.
void cpu_park_panic(void) { fake.parked++; }
// stop-machine: every CPU brought up so far runs fn, one after the other
void cpu_run_on_all_online(void (*fn)(void *), void *data)
{
    // fn reads registers through the current CPU, so that is switched for each call and restored
    // afterwards. With three CPUs online fn runs as 0, 1 and 2, in that order.
    int saved = fake.current;

    for (int cpu = 0; cpu < fake.nr_online; cpu++) {
        fake.current = cpu;
        fn(data);
    }
    fake.current = saved;
}
bool cpu_verify_hyp_limits(void) { return fake.hyp_ok; }
// Vector length setup is not simulated; these do nothing and the SVE check passes.
void vec_init_vq_map(enum vec_type) {}
void vec_update_vq_map(enum vec_type) {}
void sve_setup(void) {}
bool cpu_verify_sve_features(void) { return true; }
void update_elf_minsigstksz(void) {}

// Defines an enable hook that ignores its capability and counts the call under its own name, so
// FAKE_ENABLE(cpu_enable_pan) adds to enabled["cpu_enable_pan"]. The count rises once for each CPU
// that runs the hook.
#define FAKE_ENABLE(name) \
    void name(const struct cpu_capability *) { fake.enabled[#name]++; }
FAKE_ENABLE(cpu_enable_pan)
FAKE_ENABLE(cpu_copy_el2regs)
FAKE_ENABLE(kpti_install_ng_mappings)
FAKE_ENABLE(sve_kernel_enable)
FAKE_ENABLE(cpu_clear_disr)
FAKE_ENABLE(cpu_amu_enable)
FAKE_ENABLE(cpu_emulate_effective_ctr)
FAKE_ENABLE(cpu_enable_hw_dbm)
FAKE_ENABLE(cpu_enable_cnp)
FAKE_ENABLE(cpu_enable_e0pd)
FAKE_ENABLE(bti_enable)
FAKE_ENABLE(cpu_trap_el0_impdef)
FAKE_ENABLE(cpu_enable_cache_maint_trap)
FAKE_ENABLE(cpu_enable_trap_ctr_access)

// --- the mitigations' hardware layer ---------------------------------------
int spectre_fw_conduit(void) { return fake.fw_conduit; }
// Feature queries are answered from the table the test filled in and are not logged. Any other
// call is logged with its argument and reports success.
long spectre_fw_call(u32 func_id, unsigned long arg)
{
    if (func_id == ARM_SMCCC_ARCH_FEATURES_FUNC_ID) {
        auto it = fake.fw_features.find((u32)arg);
        // A function the test did not list counts as not supported by the firmware.
        return it == fake.fw_features.end() ? SMCCC_RET_NOT_SUPPORTED : it->second;
    }
    fake.fw_calls.push_back({func_id, arg});
    return 0;
}
void spectre_register_ssbs_hook(void) { fake.ssbs_hooks++; }
void spectre_set_pstate_ssbs(bool allow_bypass) { fake.pstate_ssbs = allow_bypass ? 1 : 0; }
void spectre_set_sctlr_dssbs(void) { fake.dssbs = true; }
void spectre_speculation_barrier(void) {}
// Two separate empty functions, so the pointer installed shows which hardening was chosen.
static void fake_fw_hardening(void) {}
static void fake_qcom_hardening(void) {}
// A conduit of 0 yields no callback.
bp_hardening_cb_t spectre_fw_hardening_cb(int conduit) { return conduit ? fake_fw_hardening : nullptr; }
bp_hardening_cb_t spectre_qcom_hardening_cb(void) { return fake_qcom_hardening; }
// Kept so that a test can compare it with the fixed table base returned below.
void spectre_install_el1_vectors(unsigned long base) { fake.vbar = base; }
unsigned long spectre_vector_table_base(void) { return 0x100000; }
// Answered from the real capability state rather than from the fake, so it follows what detection
// decided.
bool spectre_kpti_in_use(void) { return system_has_cap(ARM64_UNMAP_KERNEL_AT_EL0); }
