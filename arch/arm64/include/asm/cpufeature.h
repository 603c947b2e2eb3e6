#pragma once
// CPU features: the system-wide sanitised identification registers, the
// numbered capabilities (features and errata) detected from them and the
// per-CPU identification records.
//
// Locking: the sanitised registers and capability bitmaps are written only by
// the boot CPU during start-up and by each arriving CPU during its bring-up,
// which CPU hotplug serialises; readers after start-up see stable values.
#include <ovrel/types.h>
#include <ovrel/compiler.h>
#include <asm/cputype.h>

// System-register encoding: op0 20:19, op1 18:16, CRn 15:12, CRm 11:8, op2 7:5.
#define sys_reg(op0, op1, crn, crm, op2) \
    (((u32)(op0) << 19) | ((u32)(op1) << 16) | ((u32)(crn) << 12) | ((u32)(crm) << 8) | ((u32)(op2) << 5))
#define sys_reg_Op0(id) (((id) >> 19) & 0x3)
#define sys_reg_Op1(id) (((id) >> 16) & 0x7)
#define sys_reg_CRn(id) (((id) >> 12) & 0xf)
#define sys_reg_CRm(id) (((id) >> 8) & 0xf)
#define sys_reg_Op2(id) (((id) >> 5) & 0x7)

#define SYS_MIDR_EL1 sys_reg(3, 0, 0, 0, 0)
#define SYS_MPIDR_EL1 sys_reg(3, 0, 0, 0, 5)
#define SYS_REVIDR_EL1 sys_reg(3, 0, 0, 0, 6)
#define SYS_ID_PFR0_EL1 sys_reg(3, 0, 0, 1, 0)
#define SYS_ID_PFR1_EL1 sys_reg(3, 0, 0, 1, 1)
#define SYS_ID_DFR0_EL1 sys_reg(3, 0, 0, 1, 2)
#define SYS_ID_MMFR0_EL1 sys_reg(3, 0, 0, 1, 4)
#define SYS_ID_MMFR1_EL1 sys_reg(3, 0, 0, 1, 5)
#define SYS_ID_MMFR2_EL1 sys_reg(3, 0, 0, 1, 6)
#define SYS_ID_MMFR3_EL1 sys_reg(3, 0, 0, 1, 7)
#define SYS_ID_ISAR0_EL1 sys_reg(3, 0, 0, 2, 0)
#define SYS_ID_ISAR1_EL1 sys_reg(3, 0, 0, 2, 1)
#define SYS_ID_ISAR2_EL1 sys_reg(3, 0, 0, 2, 2)
#define SYS_ID_ISAR3_EL1 sys_reg(3, 0, 0, 2, 3)
#define SYS_ID_ISAR4_EL1 sys_reg(3, 0, 0, 2, 4)
#define SYS_ID_ISAR5_EL1 sys_reg(3, 0, 0, 2, 5)
#define SYS_ID_MMFR4_EL1 sys_reg(3, 0, 0, 2, 6)
#define SYS_ID_ISAR6_EL1 sys_reg(3, 0, 0, 2, 7)
#define SYS_MVFR0_EL1 sys_reg(3, 0, 0, 3, 0)
#define SYS_MVFR1_EL1 sys_reg(3, 0, 0, 3, 1)
#define SYS_MVFR2_EL1 sys_reg(3, 0, 0, 3, 2)
#define SYS_ID_PFR2_EL1 sys_reg(3, 0, 0, 3, 4)
#define SYS_ID_DFR1_EL1 sys_reg(3, 0, 0, 3, 5)
#define SYS_ID_MMFR5_EL1 sys_reg(3, 0, 0, 3, 6)
#define SYS_ID_AA64PFR0_EL1 sys_reg(3, 0, 0, 4, 0)
#define SYS_ID_AA64PFR1_EL1 sys_reg(3, 0, 0, 4, 1)
#define SYS_ID_AA64ZFR0_EL1 sys_reg(3, 0, 0, 4, 4)
#define SYS_ID_AA64SMFR0_EL1 sys_reg(3, 0, 0, 4, 5)
#define SYS_ID_AA64DFR0_EL1 sys_reg(3, 0, 0, 5, 0)
#define SYS_ID_AA64DFR1_EL1 sys_reg(3, 0, 0, 5, 1)
#define SYS_ID_AA64ISAR0_EL1 sys_reg(3, 0, 0, 6, 0)
#define SYS_ID_AA64ISAR1_EL1 sys_reg(3, 0, 0, 6, 1)
#define SYS_ID_AA64ISAR2_EL1 sys_reg(3, 0, 0, 6, 2)
#define SYS_ID_AA64MMFR0_EL1 sys_reg(3, 0, 0, 7, 0)
#define SYS_ID_AA64MMFR1_EL1 sys_reg(3, 0, 0, 7, 1)
#define SYS_ID_AA64MMFR2_EL1 sys_reg(3, 0, 0, 7, 2)
#define SYS_ZCR_EL1 sys_reg(3, 0, 1, 2, 0)
#define SYS_SMCR_EL1 sys_reg(3, 0, 1, 2, 6)
#define SYS_GMID_EL1 sys_reg(3, 1, 0, 0, 4)
#define SYS_CLIDR_EL1 sys_reg(3, 1, 0, 0, 1)
#define SYS_CTR_EL0 sys_reg(3, 3, 0, 0, 1)
#define SYS_DCZID_EL0 sys_reg(3, 3, 0, 0, 7)
#define SYS_CNTFRQ_EL0 sys_reg(3, 3, 14, 0, 0)

// Field positions used by the capability, errata and hwcap code.
#define ID_AA64PFR0_EL1_CSV3_SHIFT 60
#define ID_AA64PFR0_EL1_DIT_SHIFT 48
#define ID_AA64PFR0_EL1_AMU_SHIFT 44
#define ID_AA64PFR0_EL1_SVE_SHIFT 32
#define ID_AA64PFR0_EL1_RAS_SHIFT 28
#define ID_AA64PFR0_EL1_GIC_SHIFT 24
#define ID_AA64PFR0_EL1_AdvSIMD_SHIFT 20
#define ID_AA64PFR0_EL1_FP_SHIFT 16
#define ID_AA64PFR0_EL1_EL1_SHIFT 4
#define ID_AA64PFR0_EL1_EL0_SHIFT 0
#define ID_AA64PFR0_EL1_ELx_32BIT_64BIT 2
#define ID_AA64PFR1_EL1_MTE_SHIFT 8
#define ID_AA64PFR1_EL1_SSBS_SHIFT 4
#define ID_AA64PFR1_EL1_BT_SHIFT 0
#define ID_AA64ISAR0_EL1_RNDR_SHIFT 60
#define ID_AA64ISAR0_EL1_TLB_SHIFT 56
#define ID_AA64ISAR0_EL1_TS_SHIFT 52
#define ID_AA64ISAR0_EL1_FHM_SHIFT 48
#define ID_AA64ISAR0_EL1_DP_SHIFT 44
#define ID_AA64ISAR0_EL1_SM4_SHIFT 40
#define ID_AA64ISAR0_EL1_SM3_SHIFT 36
#define ID_AA64ISAR0_EL1_SHA3_SHIFT 32
#define ID_AA64ISAR0_EL1_RDM_SHIFT 28
#define ID_AA64ISAR0_EL1_ATOMIC_SHIFT 20
#define ID_AA64ISAR0_EL1_CRC32_SHIFT 16
#define ID_AA64ISAR0_EL1_SHA2_SHIFT 12
#define ID_AA64ISAR0_EL1_SHA1_SHIFT 8
#define ID_AA64ISAR0_EL1_AES_SHIFT 4
#define ID_AA64ISAR1_EL1_I8MM_SHIFT 52
#define ID_AA64ISAR1_EL1_DGH_SHIFT 48
#define ID_AA64ISAR1_EL1_BF16_SHIFT 44
#define ID_AA64ISAR1_EL1_SB_SHIFT 36
#define ID_AA64ISAR1_EL1_FRINTTS_SHIFT 32
#define ID_AA64ISAR1_EL1_GPI_SHIFT 28
#define ID_AA64ISAR1_EL1_GPA_SHIFT 24
#define ID_AA64ISAR1_EL1_LRCPC_SHIFT 20
#define ID_AA64ISAR1_EL1_FCMA_SHIFT 16
#define ID_AA64ISAR1_EL1_JSCVT_SHIFT 12
#define ID_AA64ISAR1_EL1_API_SHIFT 8
#define ID_AA64ISAR1_EL1_APA_SHIFT 4
#define ID_AA64ISAR1_EL1_DPB_SHIFT 0
#define ID_AA64ISAR2_EL1_APA3_SHIFT 12
#define ID_AA64ISAR2_EL1_GPA3_SHIFT 8
#define ID_AA64ISAR2_EL1_RPRES_SHIFT 4
#define ID_AA64ISAR2_EL1_WFxT_SHIFT 0
#define ID_AA64MMFR0_EL1_ECV_SHIFT 60
#define ID_AA64MMFR0_EL1_PARANGE_SHIFT 0
#define ID_AA64MMFR1_EL1_AFP_SHIFT 44
#define ID_AA64MMFR1_EL1_TIDCP1_SHIFT 52
#define ID_AA64MMFR1_EL1_PAN_SHIFT 20
#define ID_AA64MMFR1_EL1_VMIDBits_SHIFT 4
#define ID_AA64MMFR1_EL1_HAFDBS_SHIFT 0
#define ID_AA64MMFR2_EL1_E0PD_SHIFT 60
#define ID_AA64MMFR2_EL1_TTL_SHIFT 48
#define ID_AA64MMFR2_EL1_FWB_SHIFT 40
#define ID_AA64MMFR2_EL1_AT_SHIFT 32
#define ID_AA64MMFR2_EL1_CnP_SHIFT 0
#define ID_AA64ZFR0_EL1_F64MM_SHIFT 56
#define ID_AA64ZFR0_EL1_F32MM_SHIFT 52
#define ID_AA64ZFR0_EL1_I8MM_SHIFT 44
#define ID_AA64ZFR0_EL1_SM4_SHIFT 40
#define ID_AA64ZFR0_EL1_SHA3_SHIFT 32
#define ID_AA64ZFR0_EL1_BF16_SHIFT 20
#define ID_AA64ZFR0_EL1_BitPerm_SHIFT 16
#define ID_AA64ZFR0_EL1_AES_SHIFT 4
#define ID_AA64ZFR0_EL1_SVEver_SHIFT 0
#define ID_ISAR5_EL1_CRC32_SHIFT 16
#define ID_ISAR5_EL1_SHA2_SHIFT 12
#define ID_ISAR5_EL1_SHA1_SHIFT 8
#define ID_ISAR5_EL1_AES_SHIFT 4
#define MVFR0_EL1_FPDP_SHIFT 8
#define MVFR1_EL1_SIMDFMAC_SHIFT 28
#define MVFR1_EL1_SIMDSP_SHIFT 16
#define MVFR1_EL1_SIMDInt_SHIFT 12
#define MVFR1_EL1_SIMDLS_SHIFT 8
#define CTR_EL0_DIC_SHIFT 29
#define CTR_EL0_IDC_SHIFT 28
#define CTR_EL0_CWG_SHIFT 24
#define CTR_EL0_L1Ip_SHIFT 14
#define CTR_EL0_IDC (1UL << CTR_EL0_IDC_SHIFT)
#define CLIDR_LOUU_SHIFT 27
#define CLIDR_LOC_SHIFT 24
#define CLIDR_LOUIS_SHIFT 21

// Rule that gives the safe value of a field when two CPUs differ.
enum ftr_type : u8 {
    FTR_EXACT,               // use the table's safe_value
    FTR_LOWER_SAFE,          // the smaller
    FTR_HIGHER_SAFE,         // the larger
    FTR_HIGHER_OR_ZERO_SAFE, // 0 if either is 0, else the larger
};

// One field of an identification register; tables end with width 0.
struct ftr_field {
    bool is_signed;    // 0xF reads as -1
    bool user_visible; // shown to user space
    bool strict;       // differences between CPUs are reported
    enum ftr_type safe_rule;
    u8 shift;
    u8 width;
    s64 safe_value;    // hidden fields in the user view; exact fields on mismatch
};

// Forced field values from the command line. A field is overridden when all
// its bits are in mask; its value then comes from val.
struct ftr_override {
    u64 val;
    u64 mask;
};

// The system-wide sanitised copy of one identification register.
struct ftr_reg {
    const char *name;
    u64 strict_bits;
    u64 visible_bits;
    u64 sanitised;
    u64 hidden_val;
    struct ftr_override *override;
    const struct ftr_field *fields;
};

// Override records filled by the early command-line code before the
// registers are built.
extern struct ftr_override id_aa64pfr0_override;
extern struct ftr_override id_aa64pfr1_override;
extern struct ftr_override id_aa64zfr0_override;
extern struct ftr_override id_aa64smfr0_override;
extern struct ftr_override id_aa64isar1_override;
extern struct ftr_override id_aa64isar2_override;
extern struct ftr_override id_aa64mmfr1_override;

// Identification registers of one CPU, recorded when it comes up.
// FIXME: the sysfs "regs" kobject joins this record once the driver core exists.
struct cpu_id_record {
    u64 ctr_el0;    // the effective value (IDC set when the caches make it so)
    u64 cntfrq_el0; // low 32 bits
    u64 dczid_el0;
    u64 midr_el1;   // low 32 bits
    u64 revidr_el1;
    u64 gmid_el1;

    u64 id_aa64dfr0_el1;
    u64 id_aa64dfr1_el1;
    u64 id_aa64isar0_el1;
    u64 id_aa64isar1_el1;
    u64 id_aa64isar2_el1;
    u64 id_aa64mmfr0_el1;
    u64 id_aa64mmfr1_el1;
    u64 id_aa64mmfr2_el1;
    u64 id_aa64pfr0_el1;
    u64 id_aa64pfr1_el1;
    u64 id_aa64zfr0_el1;
    u64 id_aa64smfr0_el1;

    // 32-bit registers, present when the CPU runs AArch32 at EL0
    u32 id_dfr0_el1;
    u32 id_dfr1_el1;
    u32 id_isar0_el1;
    u32 id_isar1_el1;
    u32 id_isar2_el1;
    u32 id_isar3_el1;
    u32 id_isar4_el1;
    u32 id_isar5_el1;
    u32 id_isar6_el1;
    u32 id_mmfr0_el1;
    u32 id_mmfr1_el1;
    u32 id_mmfr2_el1;
    u32 id_mmfr3_el1;
    u32 id_mmfr4_el1;
    u32 id_mmfr5_el1;
    u32 id_pfr0_el1;
    u32 id_pfr1_el1;
    u32 id_pfr2_el1;
    u32 mvfr0_el1;
    u32 mvfr1_el1;
    u32 mvfr2_el1;

    u64 zcr_el1; // filled when SVE is in use
};

// Field extraction.
static inline u64 cpuid_feature_extract_unsigned_field_width(u64 reg, int shift, int width)
{
    return (reg >> shift) & (width == 64 ? ~0ULL : ((1ULL << width) - 1));
}
static inline s64 cpuid_feature_extract_signed_field_width(u64 reg, int shift, int width)
{
    return (s64)(reg << (64 - width - shift)) >> (64 - width);
}
static inline u64 cpuid_feature_extract_unsigned_field(u64 reg, int shift)
{
    return cpuid_feature_extract_unsigned_field_width(reg, shift, 4);
}
static inline s64 cpuid_feature_extract_signed_field(u64 reg, int shift)
{
    return cpuid_feature_extract_signed_field_width(reg, shift, 4);
}
static inline u64 ftr_field_mask(const struct ftr_field *f)
{
    return (f->width == 64 ? ~0ULL : ((1ULL << f->width) - 1)) << f->shift;
}
static inline s64 ftr_field_value(const struct ftr_field *f, u64 reg)
{
    return f->is_signed ? cpuid_feature_extract_signed_field_width(reg, f->shift, f->width)
                        : (s64)cpuid_feature_extract_unsigned_field_width(reg, f->shift, f->width);
}
// The effective CTR_EL0: IDC also holds when CLIDR says no cleaning to the
// point of unification is needed.
static inline u64 ctr_el0_effective(u64 ctr, u64 clidr)
{
    u64 loc = (clidr >> CLIDR_LOC_SHIFT) & 7;
    u64 louu = (clidr >> CLIDR_LOUU_SHIFT) & 7;
    u64 louis = (clidr >> CLIDR_LOUIS_SHIFT) & 7;

    if (!(ctr & CTR_EL0_IDC) && (loc == 0 || (louu == 0 && louis == 0)))
        ctr |= CTR_EL0_IDC;
    return ctr;
}

// Sanitised registers.
s64 arm64_ftr_safe_value(const struct ftr_field *f, s64 new_val, s64 cur);
struct ftr_reg *get_arm64_ftr_reg(u32 encoding);
u64 read_sanitised_ftr_reg(u32 encoding);
void init_cpu_ftr_reg(u32 encoding, u64 value);
bool check_update_ftr_reg(u32 encoding, int cpu, u64 value, u64 boot);
void relax_cpu_ftr_reg(u32 encoding, int field_shift);
void init_32bit_cpu_features(const struct cpu_id_record *info);
void init_cpu_features(struct cpu_id_record *info);
void update_cpu_features(int cpu, struct cpu_id_record *info, struct cpu_id_record *boot);
// The value an EL0 MRS of the given encoding reads; 0 or -EINVAL (not emulated).
int emulate_sys_reg(u32 encoding, u64 *valp);
// The EL0 MRS emulation hook: the read into the instruction's Rt, the
// instruction skipped; 0 or -EINVAL (the instruction stays undefined).
struct pt_regs;
int emulate_mrs(struct pt_regs *regs, u32 insn);
// Restores every register to the unbuilt state (host tests only).
void arm64_ftr_reset_for_test(void);

// The calling CPU's live value of an identification register (kernel-only layer).
u64 __read_sysreg_by_encoding(u32 encoding);

// Capabilities.
#define ARM64_NCAPS 85

#define ARM64_ALWAYS_BOOT 0
#define ARM64_ALWAYS_SYSTEM 1
#define ARM64_BTI 2
#define ARM64_HAS_32BIT_EL0_DO_NOT_USE 3
#define ARM64_HAS_32BIT_EL1 4
#define ARM64_HAS_ADDRESS_AUTH 5
#define ARM64_HAS_ADDRESS_AUTH_ARCH_QARMA3 6
#define ARM64_HAS_ADDRESS_AUTH_ARCH_QARMA5 7
#define ARM64_HAS_ADDRESS_AUTH_IMP_DEF 8
#define ARM64_HAS_AMU_EXTN 9
#define ARM64_HAS_ARMv8_4_TTL 10
#define ARM64_HAS_CACHE_DIC 11
#define ARM64_HAS_CACHE_IDC 12
#define ARM64_HAS_CNP 13
#define ARM64_HAS_CRC32 14
#define ARM64_HAS_DCPODP 15
#define ARM64_HAS_DCPOP 16
#define ARM64_HAS_E0PD 17
#define ARM64_HAS_ECV 18
#define ARM64_HAS_EPAN 19
#define ARM64_HAS_GENERIC_AUTH 20
#define ARM64_HAS_GENERIC_AUTH_ARCH_QARMA3 21
#define ARM64_HAS_GENERIC_AUTH_ARCH_QARMA5 22
#define ARM64_HAS_GENERIC_AUTH_IMP_DEF 23
#define ARM64_HAS_LDAPR 25
#define ARM64_HAS_LSE_ATOMICS 26
#define ARM64_HAS_NO_FPSIMD 27
#define ARM64_HAS_NO_HW_PREFETCH 28
#define ARM64_HAS_PAN 29
#define ARM64_HAS_RAS_EXTN 30
#define ARM64_HAS_RNG 31
#define ARM64_HAS_SB 32
#define ARM64_HAS_STAGE2_FWB 33
#define ARM64_HAS_SYSREG_GIC_CPUIF 34
#define ARM64_HAS_TIDCP1 35
#define ARM64_HAS_TLB_RANGE 36
#define ARM64_HAS_VIRT_HOST_EXTN 37
#define ARM64_HAS_WFXT 38
#define ARM64_HW_DBM 39
#define ARM64_KVM_PROTECTED_MODE 40
#define ARM64_MISMATCHED_CACHE_TYPE 41
#define ARM64_SPECTRE_V2 46
#define ARM64_SPECTRE_V3A 47
#define ARM64_SPECTRE_V4 48
#define ARM64_SPECTRE_BHB 49
#define ARM64_SSBS 50
#define ARM64_SVE 51
#define ARM64_UNMAP_KERNEL_AT_EL0 52
#define ARM64_WORKAROUND_834220 53
#define ARM64_WORKAROUND_843419 54
#define ARM64_WORKAROUND_845719 55
#define ARM64_WORKAROUND_858921 56
#define ARM64_WORKAROUND_1418040 57
#define ARM64_WORKAROUND_1463225 58
#define ARM64_WORKAROUND_1508412 59
#define ARM64_WORKAROUND_1542419 60
#define ARM64_WORKAROUND_1742098 61
#define ARM64_WORKAROUND_1902691 62
#define ARM64_WORKAROUND_2038923 63
#define ARM64_WORKAROUND_2064142 64
#define ARM64_WORKAROUND_2077057 65
#define ARM64_WORKAROUND_2457168 66
#define ARM64_WORKAROUND_2658417 67
#define ARM64_WORKAROUND_AMPERE_AC03_CPU_38 68
#define ARM64_WORKAROUND_TRBE_OVERWRITE_FILL_MODE 69
#define ARM64_WORKAROUND_TSB_FLUSH_FAILURE 70
#define ARM64_WORKAROUND_TRBE_WRITE_OUT_OF_RANGE 71
#define ARM64_WORKAROUND_CAVIUM_23154 72
#define ARM64_WORKAROUND_CAVIUM_27456 73
#define ARM64_WORKAROUND_CAVIUM_30115 74
#define ARM64_WORKAROUND_CAVIUM_TX2_219_PRFM 75
#define ARM64_WORKAROUND_CAVIUM_TX2_219_TVM 76
#define ARM64_WORKAROUND_CLEAN_CACHE 77
#define ARM64_WORKAROUND_DEVICE_LOAD_ACQUIRE 78
#define ARM64_WORKAROUND_NVIDIA_CARMEL_CNP 79
#define ARM64_WORKAROUND_QCOM_FALKOR_E1003 80
#define ARM64_WORKAROUND_REPEAT_TLBI 81
#define ARM64_WORKAROUND_SPECULATIVE_AT 82
#define ARM64_WORKAROUND_SPECULATIVE_SSBS 83
#define ARM64_WORKAROUND_2966298 84

// Scope and late-CPU rules of a capability entry.
#define ARM64_CPUCAP_SCOPE_LOCAL_CPU 0x1
#define ARM64_CPUCAP_SCOPE_SYSTEM 0x2
#define ARM64_CPUCAP_SCOPE_BOOT_CPU 0x4
#define ARM64_CPUCAP_SCOPE_MASK 0x7
#define ARM64_CPUCAP_PERMITTED_FOR_LATE_CPU 0x10
#define ARM64_CPUCAP_OPTIONAL_FOR_LATE_CPU 0x20
#define ARM64_CPUCAP_PANIC_ON_CONFLICT 0x40
#define ARM64_CPUCAP_SYSTEM_FEATURE 0x12
#define ARM64_CPUCAP_BOOT_CPU_FEATURE 0x14
#define ARM64_CPUCAP_LOCAL_CPU_ERRATUM 0x21
#define ARM64_CPUCAP_WEAK_LOCAL_CPU_FEATURE 0x31
#define ARM64_CPUCAP_STRICT_BOOT_CPU_FEATURE 0x44

// A variant/revision of a model fixed by a REVIDR bit.
struct arm64_midr_revidr {
    u32 midr_rv;
    u32 revidr_mask;
};

// One numbered capability: how it is detected and enabled. ELF hwcap tables
// use the same record (with hwcap_kind and hwcap).
struct cpu_capability {
    const char *description;
    u16 number;
    u16 type;
    bool (*matches)(const struct cpu_capability *cap, int scope);
    void (*enable)(const struct cpu_capability *cap);
    union {
        struct { // MIDR range, with optional fixed revisions (ends at revidr_mask 0)
            struct midr_range midr_range;
            const struct arm64_midr_revidr *fixed_revs;
        };
        const struct midr_range *midr_range_list;
        struct { // ID-register test
            u32 sys_reg;
            u8 field_pos;
            u8 field_width;
            u8 min_field_value;
            u8 hwcap_type;
            bool sign;
            u64 hwcap;
        };
    };
    // further entries, ended by one without matches
    const struct cpu_capability *match_list;
};

static inline int cpucap_default_scope(const struct cpu_capability *cap)
{
    return cap->type & ARM64_CPUCAP_SCOPE_MASK;
}

extern unsigned long system_cpucaps[2];
extern unsigned long boot_cpucaps[2];
extern const struct cpu_capability *cpucap_ptrs[ARM64_NCAPS];
extern const struct cpu_capability arm64_features[];
extern const struct cpu_capability arm64_errata[];
extern bool allow_mismatched_32bit_el0;
extern int kpti_forced_state;

bool system_has_cap(unsigned int num);
bool this_cpu_has_cap(unsigned int num);
bool __system_matches_cap(unsigned int num);
void init_cpu_hwcaps_indirect_list_from_array(const struct cpu_capability *caps);
void init_cpu_hwcaps_indirect_list(void);
void update_cpu_capabilities(u16 scope_mask);
void enable_cpu_capabilities(u16 scope_mask);
void verify_local_cpu_caps(u16 scope_mask);
void check_local_cpu_capabilities(void);
void setup_cpu_features(void);
void dump_cpu_features(void);
bool system_capabilities_finalized(void);
bool has_cpuid_feature(const struct cpu_capability *entry, int scope);
bool cpucap_multi_entry_cap_matches(const struct cpu_capability *entry, int scope);
bool system_supports_32bit_el0(void);
bool cpu_can_use_dbm(const struct cpu_capability *cap);
bool kaslr_requires_kpti(void);
// Whether the CPU has activity monitors (recorded by the AMU enable).
bool cpu_has_amu_feat(int cpu);
// Whether every CPU seen so far is safe from Meltdown.
bool arm64_all_meltdown_safe(void);
// Restores the Meltdown record (host tests only).
void cpucaps_reset_for_test(void);
int parse_kpti(const char *str);
int parse_32bit_el0_param(const char *str);

// Errata matchers.
bool is_affected_midr_range(const struct cpu_capability *entry, int scope);
bool is_affected_midr_range_list(const struct cpu_capability *entry, int scope);
bool is_kryo_midr(const struct cpu_capability *entry, int scope);
bool has_mismatched_cache_type(const struct cpu_capability *entry, int scope);
bool has_cortex_a76_erratum_1463225(const struct cpu_capability *entry, int scope);
bool has_neoverse_n1_erratum_1542419(const struct cpu_capability *entry, int scope);
bool needs_tx2_tvm_workaround(const struct cpu_capability *entry, int scope);
void cpu_clear_bf16_from_user_emulation(const struct cpu_capability *cap);

// Identification records.
extern struct cpu_id_record cpu_id_records[];
extern struct cpu_id_record boot_cpu_record;
extern unsigned long icache_traits;
#define ICACHEF_ALIASING 0
#define ICACHEF_VPIPT 1
void cpuinfo_fill_derived(struct cpu_id_record *info, u64 clidr, int cpu);
void cpuinfo_store_boot_cpu(void);
void cpuinfo_store_cpu(void);
// The /proc/cpuinfo text for the given online CPUs (ascending), into buf;
// returns the length the full text needs (as snprintf).
struct cpuinfo_view {
    const int *cpus;       // online CPUs in ascending order
    int nr_cpus;
    bool compat_reader;    // the reader runs with the 32-bit personality
    unsigned long loops_per_jiffy;
};
int cpuinfo_format(char *buf, size_t size, const struct cpuinfo_view *view);

// --- Provided by the kernel-only layer (and by fakes in the host tests) ---
// Where the hardware or the rest of the kernel is asked; none of these is
// portable. The host test program defines them over a simulated CPU.
u64 read_cpu_clidr(void);
void cpu_read_id_record(struct cpu_id_record *info); // the raw registers of this CPU
bool cpu_gic_sre_settable(void);       // ICC_SRE_EL1.SRE sticks after writing 1
bool cpu_running_at_el2(void);         // CurrentEL == 2
bool cpu_entered_at_el2(void);         // both boot-mode words say EL2
bool cpu_any_affinity0_nonzero(void);  // a possible CPU's MPIDR Aff0 is not 0
bool cpu_in_kdump_kernel(void);
bool cpu_kernel_moved_from_link_address(void);
bool cpu_kvm_protected_mode(void);
bool cpu_mitigations_disabled(void);
bool cpu_alternatives_applied(void);   // the alternatives for capability 1 are applied
int cpu_this_id(void);                 // number of the calling CPU
void cpu_taint_out_of_spec(void);
void cpu_die_early(void);
void cpu_park_panic(void);             // record boot_panic and park
void cpu_run_on_all_online(void (*fn)(void *), void *data); // stop-machine
bool cpu_verify_hyp_limits(void);      // VMID width and IPA range against the hypervisor
void update_elf_minsigstksz(void);
// enable callbacks with hardware effects
void cpu_enable_pan(const struct cpu_capability *cap);
void cpu_copy_el2regs(const struct cpu_capability *cap);
void kpti_install_ng_mappings(const struct cpu_capability *cap);
void sve_kernel_enable(const struct cpu_capability *cap);
void cpu_clear_disr(const struct cpu_capability *cap);
void cpu_amu_enable(const struct cpu_capability *cap);
void cpu_emulate_effective_ctr(const struct cpu_capability *cap);
void cpu_enable_hw_dbm(const struct cpu_capability *cap);
void cpu_enable_cnp(const struct cpu_capability *cap);
void cpu_enable_e0pd(const struct cpu_capability *cap);
void bti_enable(const struct cpu_capability *cap);
void cpu_trap_el0_impdef(const struct cpu_capability *cap);
void cpu_enable_cache_maint_trap(const struct cpu_capability *cap);
void cpu_enable_trap_ctr_access(const struct cpu_capability *cap);
// speculation entries (owned by the mitigation code)
bool has_spectre_v2(const struct cpu_capability *cap, int scope);
void spectre_v2_enable_mitigation(const struct cpu_capability *cap);
bool has_spectre_v3a(const struct cpu_capability *cap, int scope);
void spectre_v3a_enable_mitigation(const struct cpu_capability *cap);
bool has_spectre_v4(const struct cpu_capability *cap, int scope);
void spectre_v4_enable_mitigation(const struct cpu_capability *cap);
bool is_spectre_bhb_affected(const struct cpu_capability *cap, int scope);
void spectre_bhb_enable_mitigation(const struct cpu_capability *cap);
