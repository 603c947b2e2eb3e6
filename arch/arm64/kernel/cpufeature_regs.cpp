// The kernel-only side of the CPU-feature code: reading the identification
// registers of the calling CPU and the enable callbacks that write control
// registers. Everything that decides is portable (cpufeature.cpp, cpucaps.cpp,
// cpu_errata.cpp, hwcap.cpp, cpuinfo.cpp, cacheinfo.cpp); this file only
// touches the hardware and hands over to other parts of the kernel.
#define pr_fmt(fmt) "CPU features: " fmt

#include <asm/cpufeature.h>
#include <asm/cache.h>
#include <asm/setup.h>
#include <asm/sysreg.h>
#include <asm/barrier.h>
#include <ovrel/kernel.h>
#include <ovrel/panic.h>
#include <ovrel/percpu.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/init.h>
#include <ovrel/cpumask.h>
#include <ovrel/stop_machine.h>
#include <ovrel/rcupdate.h>
#include <asm/cpu_ops.h>
#include <asm/memory.h>
#include <asm/smp.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <ovrel/errno.h>

// Vector-length probe of the SVE code: ZCR_EL1 with LEN at its maximum.
u64 read_zcr_features(void);

#define SYS_STR(op0, op1, crn, crm, op2) "S" #op0 "_" #op1 "_C" #crn "_C" #crm "_" #op2
#define READ(op0, op1, crn, crm, op2) read_sysreg_s(SYS_STR(op0, op1, crn, crm, op2))

u64 __read_sysreg_by_encoding(u32 encoding)
{
    switch (encoding) {
    case SYS_ID_PFR0_EL1: return READ(3, 0, 0, 1, 0);
    case SYS_ID_PFR1_EL1: return READ(3, 0, 0, 1, 1);
    case SYS_ID_DFR0_EL1: return READ(3, 0, 0, 1, 2);
    case SYS_ID_MMFR0_EL1: return READ(3, 0, 0, 1, 4);
    case SYS_ID_MMFR1_EL1: return READ(3, 0, 0, 1, 5);
    case SYS_ID_MMFR2_EL1: return READ(3, 0, 0, 1, 6);
    case SYS_ID_MMFR3_EL1: return READ(3, 0, 0, 1, 7);
    case SYS_ID_ISAR0_EL1: return READ(3, 0, 0, 2, 0);
    case SYS_ID_ISAR1_EL1: return READ(3, 0, 0, 2, 1);
    case SYS_ID_ISAR2_EL1: return READ(3, 0, 0, 2, 2);
    case SYS_ID_ISAR3_EL1: return READ(3, 0, 0, 2, 3);
    case SYS_ID_ISAR4_EL1: return READ(3, 0, 0, 2, 4);
    case SYS_ID_ISAR5_EL1: return READ(3, 0, 0, 2, 5);
    case SYS_ID_MMFR4_EL1: return READ(3, 0, 0, 2, 6);
    case SYS_ID_ISAR6_EL1: return READ(3, 0, 0, 2, 7);
    case SYS_MVFR0_EL1: return READ(3, 0, 0, 3, 0);
    case SYS_MVFR1_EL1: return READ(3, 0, 0, 3, 1);
    case SYS_MVFR2_EL1: return READ(3, 0, 0, 3, 2);
    case SYS_ID_PFR2_EL1: return READ(3, 0, 0, 3, 4);
    case SYS_ID_DFR1_EL1: return READ(3, 0, 0, 3, 5);
    case SYS_ID_MMFR5_EL1: return READ(3, 0, 0, 3, 6);
    case SYS_ID_AA64PFR0_EL1: return READ(3, 0, 0, 4, 0);
    case SYS_ID_AA64PFR1_EL1: return READ(3, 0, 0, 4, 1);
    case SYS_ID_AA64ZFR0_EL1: return READ(3, 0, 0, 4, 4);
    case SYS_ID_AA64SMFR0_EL1: return READ(3, 0, 0, 4, 5);
    case SYS_ID_AA64DFR0_EL1: return READ(3, 0, 0, 5, 0);
    case SYS_ID_AA64DFR1_EL1: return READ(3, 0, 0, 5, 1);
    case SYS_ID_AA64ISAR0_EL1: return READ(3, 0, 0, 6, 0);
    case SYS_ID_AA64ISAR1_EL1: return READ(3, 0, 0, 6, 1);
    case SYS_ID_AA64ISAR2_EL1: return READ(3, 0, 0, 6, 2);
    case SYS_ID_AA64MMFR0_EL1: return READ(3, 0, 0, 7, 0);
    case SYS_ID_AA64MMFR1_EL1: return READ(3, 0, 0, 7, 1);
    case SYS_ID_AA64MMFR2_EL1: return READ(3, 0, 0, 7, 2);
    case SYS_GMID_EL1: return READ(3, 1, 0, 0, 4);
    case SYS_CTR_EL0: return READ(3, 3, 0, 0, 1);
    case SYS_DCZID_EL0: return READ(3, 3, 0, 0, 7);
    case SYS_CNTFRQ_EL0: return READ(3, 3, 14, 0, 0);
    case SYS_ZCR_EL1: return read_zcr_features();
    }
    BUG();
}

u32 read_cpuid_id(void) { return (u32)READ(3, 0, 0, 0, 0); }
u64 read_cpuid_revidr(void) { return READ(3, 0, 0, 0, 6); }
u64 read_cpu_clidr(void) { return READ(3, 1, 0, 0, 1); }

void cpu_read_id_record(struct cpu_id_record *info)
{
    *info = {};
    info->cntfrq_el0 = (u32)__read_sysreg_by_encoding(SYS_CNTFRQ_EL0);
    info->ctr_el0 = __read_sysreg_by_encoding(SYS_CTR_EL0);
    info->dczid_el0 = __read_sysreg_by_encoding(SYS_DCZID_EL0);
    info->midr_el1 = read_cpuid_id();
    info->revidr_el1 = read_cpuid_revidr();
    info->id_aa64dfr0_el1 = __read_sysreg_by_encoding(SYS_ID_AA64DFR0_EL1);
    info->id_aa64dfr1_el1 = __read_sysreg_by_encoding(SYS_ID_AA64DFR1_EL1);
    info->id_aa64isar0_el1 = __read_sysreg_by_encoding(SYS_ID_AA64ISAR0_EL1);
    info->id_aa64isar1_el1 = __read_sysreg_by_encoding(SYS_ID_AA64ISAR1_EL1);
    info->id_aa64isar2_el1 = __read_sysreg_by_encoding(SYS_ID_AA64ISAR2_EL1);
    info->id_aa64mmfr0_el1 = __read_sysreg_by_encoding(SYS_ID_AA64MMFR0_EL1);
    info->id_aa64mmfr1_el1 = __read_sysreg_by_encoding(SYS_ID_AA64MMFR1_EL1);
    info->id_aa64mmfr2_el1 = __read_sysreg_by_encoding(SYS_ID_AA64MMFR2_EL1);
    info->id_aa64pfr0_el1 = __read_sysreg_by_encoding(SYS_ID_AA64PFR0_EL1);
    info->id_aa64pfr1_el1 = __read_sysreg_by_encoding(SYS_ID_AA64PFR1_EL1);
    info->id_aa64zfr0_el1 = __read_sysreg_by_encoding(SYS_ID_AA64ZFR0_EL1);
    info->id_aa64smfr0_el1 = __read_sysreg_by_encoding(SYS_ID_AA64SMFR0_EL1);

    // GMID_EL1 is undefined without MTE
    if (cpuid_feature_extract_unsigned_field(info->id_aa64pfr1_el1, ID_AA64PFR1_EL1_MTE_SHIFT) >= 2)
        info->gmid_el1 = __read_sysreg_by_encoding(SYS_GMID_EL1);

    if (cpuid_feature_extract_unsigned_field(info->id_aa64pfr0_el1, ID_AA64PFR0_EL1_EL0_SHIFT) ==
        ID_AA64PFR0_EL1_ELx_32BIT_64BIT) {
        info->id_dfr0_el1 = (u32)__read_sysreg_by_encoding(SYS_ID_DFR0_EL1);
        info->id_dfr1_el1 = (u32)__read_sysreg_by_encoding(SYS_ID_DFR1_EL1);
        info->id_isar0_el1 = (u32)__read_sysreg_by_encoding(SYS_ID_ISAR0_EL1);
        info->id_isar1_el1 = (u32)__read_sysreg_by_encoding(SYS_ID_ISAR1_EL1);
        info->id_isar2_el1 = (u32)__read_sysreg_by_encoding(SYS_ID_ISAR2_EL1);
        info->id_isar3_el1 = (u32)__read_sysreg_by_encoding(SYS_ID_ISAR3_EL1);
        info->id_isar4_el1 = (u32)__read_sysreg_by_encoding(SYS_ID_ISAR4_EL1);
        info->id_isar5_el1 = (u32)__read_sysreg_by_encoding(SYS_ID_ISAR5_EL1);
        info->id_isar6_el1 = (u32)__read_sysreg_by_encoding(SYS_ID_ISAR6_EL1);
        info->id_mmfr0_el1 = (u32)__read_sysreg_by_encoding(SYS_ID_MMFR0_EL1);
        info->id_mmfr1_el1 = (u32)__read_sysreg_by_encoding(SYS_ID_MMFR1_EL1);
        info->id_mmfr2_el1 = (u32)__read_sysreg_by_encoding(SYS_ID_MMFR2_EL1);
        info->id_mmfr3_el1 = (u32)__read_sysreg_by_encoding(SYS_ID_MMFR3_EL1);
        info->id_mmfr4_el1 = (u32)__read_sysreg_by_encoding(SYS_ID_MMFR4_EL1);
        info->id_mmfr5_el1 = (u32)__read_sysreg_by_encoding(SYS_ID_MMFR5_EL1);
        info->id_pfr0_el1 = (u32)__read_sysreg_by_encoding(SYS_ID_PFR0_EL1);
        info->id_pfr1_el1 = (u32)__read_sysreg_by_encoding(SYS_ID_PFR1_EL1);
        info->id_pfr2_el1 = (u32)__read_sysreg_by_encoding(SYS_ID_PFR2_EL1);
        info->mvfr0_el1 = (u32)__read_sysreg_by_encoding(SYS_MVFR0_EL1);
        info->mvfr1_el1 = (u32)__read_sysreg_by_encoding(SYS_MVFR1_EL1);
        info->mvfr2_el1 = (u32)__read_sysreg_by_encoding(SYS_MVFR2_EL1);
    }
    if (cpuid_feature_extract_unsigned_field(info->id_aa64pfr0_el1, ID_AA64PFR0_EL1_SVE_SHIFT))
        info->zcr_el1 = read_zcr_features();
}

#define ICC_SRE_EL1 "S3_0_C12_C12_5"

bool cpu_gic_sre_settable(void)
{
    u64 val = read_sysreg_s(ICC_SRE_EL1);

    // a higher exception level may keep the system-register interface off
    __asm__ __volatile__("msr " ICC_SRE_EL1 ", %x0" ::"rZ"(val | 1));
    isb();
    return read_sysreg_s(ICC_SRE_EL1) & 1;
}

bool cpu_running_at_el2(void) { return read_sysreg(CurrentEL) == 8; }

bool cpu_entered_at_el2(void) { return __boot_cpu_mode[0] == 0xe12 && __boot_cpu_mode[1] == 0xe12; }

int cpu_this_id(void) { return smp_processor_id(); }

void cpu_taint_out_of_spec(void) { add_taint(TAINT_CPU_OUT_OF_SPEC, LOCKDEP_STILL_OK); }

static inline void sysreg_clear_set_sctlr(u64 clear, u64 set)
{
    u64 val = read_sysreg(sctlr_el1);
    u64 nval = (val & ~clear) | set;

    if (nval != val)
        write_sysreg(nval, sctlr_el1);
}

#define SCTLR_EL1_UCT (1ULL << 15)
#define SCTLR_EL1_SPAN (1ULL << 23)
#define SCTLR_EL1_UCI (1ULL << 26)
#define SCTLR_EL1_BT0 (1ULL << 35)
#define SCTLR_EL1_BT1 (1ULL << 36)
#define SCTLR_EL1_TIDCP (1ULL << 63)
#define TCR_HD (1ULL << 40)
#define TCR_E0PD1 (1ULL << 56)

void cpu_enable_pan(const struct cpu_capability *cap)
{
    // PAN stays on across exceptions (SPAN clear), then on for this CPU now
    sysreg_clear_set_sctlr(SCTLR_EL1_SPAN, 0);
    __asm__ __volatile__(".inst 0xd500419f" ::: "memory"); // msr pan, #1
}

void cpu_copy_el2regs(const struct cpu_capability *cap)
{
    // the per-CPU offset lives in TPIDR_EL2 once the kernel runs at EL2
    write_sysreg(read_sysreg(tpidr_el1), tpidr_el2);
}

void cpu_clear_disr(const struct cpu_capability *cap)
{
    __asm__ __volatile__("msr S3_0_C12_C1_1, xzr"); // DISR_EL1
}

void cpu_emulate_effective_ctr(const struct cpu_capability *cap)
{
    // trap EL0 reads of CTR_EL0 when this CPU's IDC is only implied by CLIDR
    if (!(read_sysreg(ctr_el0) & CTR_EL0_IDC))
        sysreg_clear_set_sctlr(SCTLR_EL1_UCT, 0);
}

void cpu_enable_hw_dbm(const struct cpu_capability *cap)
{
    if (!cpu_can_use_dbm(cap))
        return;
    write_sysreg(read_sysreg(tcr_el1) | TCR_HD, tcr_el1);
    isb();
    __asm__ __volatile__("tlbi vmalle1\n\tdsb nsh\n\tisb" ::: "memory");
}

void cpu_enable_e0pd(const struct cpu_capability *cap)
{
    if (this_cpu_has_cap(ARM64_HAS_E0PD)) {
        write_sysreg(read_sysreg(tcr_el1) | TCR_E0PD1, tcr_el1);
        isb();
    }
}

void bti_enable(const struct cpu_capability *cap)
{
    // the kernel's own BTI landing pads are checked; user space chooses
    sysreg_clear_set_sctlr(0, SCTLR_EL1_BT0 | SCTLR_EL1_BT1);
    isb();
}

void cpu_trap_el0_impdef(const struct cpu_capability *cap)
{
    sysreg_clear_set_sctlr(0, SCTLR_EL1_TIDCP);
}

void cpu_enable_cache_maint_trap(const struct cpu_capability *cap)
{
    sysreg_clear_set_sctlr(SCTLR_EL1_UCI, 0);
}

void cpu_enable_trap_ctr_access(const struct cpu_capability *cap)
{
    u64 mask = get_arm64_ftr_reg(SYS_CTR_EL0)->strict_bits;
    bool enable_uct_trap = false;

    // trap when this CPU differs from the sanitised value, or always for 1542419
    if ((read_sysreg(ctr_el0) & mask) != (read_sanitised_ftr_reg(SYS_CTR_EL0) & mask))
        enable_uct_trap = true;
    if (cap->number == ARM64_WORKAROUND_1542419)
        enable_uct_trap = true;
    if (enable_uct_trap)
        sysreg_clear_set_sctlr(SCTLR_EL1_UCT, 0);
}

// Recorded by the generic cache-information code from the firmware tables.
extern unsigned int coherency_max_size;

int cache_line_size(void)
{
    return cache_line_size_from(coherency_max_size, read_sysreg(ctr_el0));
}

bool cpu_any_affinity0_nonzero(void)
{
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
        if (cpu_logical_map(cpu) != INVALID_HWID && (cpu_logical_map(cpu) & 0xff))
            return true;
    return false;
}

bool cpu_kernel_moved_from_link_address(void) { return kimage_vaddr != KIMAGE_VADDR; }

// A refused CPU leaves the present mask, asks the CPU that started it to
// kill it, tries its enable method's die operation and, if that returns,
// stays parked in the kernel.
void cpu_die_early(void)
{
    int cpu = smp_processor_id();
    printk(KERN_CRIT "CPU%d: will not boot\n", cpu);
    set_cpu_present(cpu, false);
    rcutree_report_cpu_dead();
    update_cpu_boot_status(CPU_KILL_ME);
    const cpu_operations *ops = get_cpu_ops(cpu);
    if (ops && ops->cpu_die)
        ops->cpu_die(cpu);
    update_cpu_boot_status(CPU_STUCK_IN_KERNEL);
    for (;;) {
        wfe();
        wfi();
    }
}

// The CPU found a configuration the kernel must not run with: the CPU that
// started it panics.
void cpu_park_panic(void)
{
    update_cpu_boot_status(CPU_PANIC_KERNEL);
    for (;;) {
        wfe();
        wfi();
    }
}

static int run_on_all_online_cb(void *arg)
{
    struct {
        void (*fn)(void *);
        void *data;
    } *call = (decltype(call))arg;

    call->fn(call->data);
    return 0;
}

void cpu_run_on_all_online(void (*fn)(void *), void *data)
{
    struct {
        void (*fn)(void *);
        void *data;
    } call = {fn, data};

    stop_machine_cpuslocked(run_on_all_online_cb, &call, cpu_online_mask);
}

// VMID width against the system's; the IPA range check against the
// hypervisor's limit joins with the hypervisor (FIXME).
bool cpu_verify_hyp_limits(void)
{
    u64 sys = read_sanitised_ftr_reg(SYS_ID_AA64MMFR1_EL1);
    u64 cur = __read_sysreg_by_encoding(SYS_ID_AA64MMFR1_EL1);

    if (!cpu_entered_at_el2())
        return true;
    if (cpuid_feature_extract_unsigned_field(sys, ID_AA64MMFR1_EL1_VMIDBits_SHIFT) == 2 &&
        cpuid_feature_extract_unsigned_field(cur, ID_AA64MMFR1_EL1_VMIDBits_SHIFT) != 2) {
        pr_crit("CPU%d: VMID width mismatch\n", smp_processor_id());
        return false;
    }
    return true;
}

// CPUs with activity monitors. FIXME: the frequency-counter references
// join with the topology code.
static unsigned long amu_capable_cpus[NR_CPUS / 64];

void cpu_amu_enable(const struct cpu_capability *cap)
{
    int cpu = smp_processor_id();

    if (cpuid_feature_extract_unsigned_field(__read_sysreg_by_encoding(SYS_ID_AA64PFR0_EL1),
                                             ID_AA64PFR0_EL1_AMU_SHIFT) < 1)
        return;
    pr_info("detected CPU%d: Activity Monitors Unit (AMU)\n", cpu);
    __atomic_fetch_or(&amu_capable_cpus[cpu / 64], 1UL << (cpu % 64), __ATOMIC_RELAXED);
}

bool cpu_has_amu_feat(int cpu) { return amu_capable_cpus[cpu / 64] & (1UL << (cpu % 64)); }

static int __init early_kpti(char *str) { return parse_kpti(str); }
early_param("kpti", early_kpti);
static int __init early_allow_mismatched_32bit_el0(char *str) { return parse_32bit_el0_param(str); }
early_param("allow_mismatched_32bit_el0", early_allow_mismatched_32bit_el0);

// EL0 reads of the ID register space (MRS with op0 3, op1 0) trap as
// undefined or as system instructions; they are answered from the sanitised
// registers, so user space learns only what every CPU offers.
int emulate_mrs(pt_regs *regs, u32 insn)
{
    // bits 20:5 of an MRS hold op0 (its high bit always set), op1, CRn,
    // CRm and op2 exactly where the register encoding keeps them
    u32 encoding = insn & 0x001fffe0u;
    int rt = (int)(insn & 0x1f);
    u64 val;

    if (emulate_sys_reg(encoding, &val))
        return -EINVAL;
    if (rt != 31)
        regs->regs[rt] = val;
    arm64_skip_faulting_instruction(regs, 4);
    return 0;
}

static undef_hook mrs_hook = {
    .instr_mask = 0xffff0000u,
    .instr_val = 0xd5380000u,
    .pstate_mask = PSR_MODE32_BIT | PSR_MODE_MASK,
    .pstate_val = PSR_MODE_EL0t,
    .fn = emulate_mrs,
};

static int __init enable_mrs_emulation(void)
{
    register_undef_hook(&mrs_hook);
    return 0;
}
core_initcall(enable_mrs_emulation);
