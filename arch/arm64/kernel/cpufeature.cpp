// The sanitised identification registers: one system-wide copy of each ID
// register in which every field holds the value that is safe for all CPUs
// seen so far, built from the boot CPU and merged with each arriving CPU.
// Register values come in through the CPU identification records, so all of
// this is portable; reading the registers is the kernel-only layer's job.
//
// Locking: see asm/cpufeature.h (start-up and serialised CPU bring-up only).
#define pr_fmt(fmt) "CPU features: " fmt

#include <asm/cpufeature.h>
#include <asm/fpsimd.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>

// Field-table shorthands: signedness, visibility, strictness, rule.
#define FTR_SIGNED true
// The names that follow let a table row read as words; signedness decides whether
// ftr_field_value() yields 15 or -1 for a field holding 0xF, which changes what "lower" means in
// arm64_ftr_safe_value().
#define FTR_UNSIGNED false
#define FTR_VISIBLE true
#define FTR_HIDDEN false
#define FTR_STRICT true
#define FTR_NONSTRICT false

// The initialiser is positional, so the argument order has to match the member order of struct
// ftr_field.
#define __ARM64_FTR_BITS(sign, visible, strict, type, shift, width, safe) \
    { sign, visible, strict, type, shift, width, safe }
#define ARM64_FTR_BITS(visible, strict, type, shift, width, safe) \
    __ARM64_FTR_BITS(FTR_UNSIGNED, visible, strict, type, shift, width, safe)
#define S_ARM64_FTR_BITS(visible, strict, type, shift, width, safe) \
    __ARM64_FTR_BITS(FTR_SIGNED, visible, strict, type, shift, width, safe)
// most fields are 4 bits wide
#define F4(visible, strict, type, shift, safe) ARM64_FTR_BITS(visible, strict, type, shift, 4, safe)
// Signed variant for fields where 0xF means "absent": read as -1 it ranks below 0, so a lower-safe
// merge of 0xF and 0 gives 0xF rather than 0.
#define SF4(visible, strict, type, shift, safe) S_ARM64_FTR_BITS(visible, strict, type, shift, 4, safe)
// Terminator row. Each walk over a table stops at the first width of 0, so a table without it
// would be read past its end, and rows after it would be ignored.
#define ARM64_FTR_END { false, false, false, FTR_EXACT, 0, 0, 0 }

// Short names for the tables only; they are undefined again after the last table so that they
// cannot clash with later code. For example F4(V, ST, L, 32, 0) becomes { false, true, true,
// FTR_LOWER_SAFE, 32, 4, 0 }.
#define L FTR_LOWER_SAFE
#define E FTR_EXACT
#define HS FTR_HIGHER_SAFE
#define Z FTR_HIGHER_OR_ZERO_SAFE
#define V FTR_VISIBLE
#define H FTR_HIDDEN
#define ST FTR_STRICT
#define NS FTR_NONSTRICT

// Bits that no row covers, such as 55:52 here, are zero in the sanitised value but still count as
// strict. EL1 and EL0 are hidden with safe value 1, so an emulated read shows 1 in both fields
// whatever the hardware reports.
static const struct ftr_field ftr_id_aa64pfr0[] = {
    F4(H, NS, L, 60, 0), // CSV3
    F4(H, NS, L, 56, 0), // CSV2
    F4(V, ST, L, 48, 0), // DIT
    F4(H, NS, L, 44, 0), // AMU
    F4(H, ST, L, 40, 0), // MPAM
    F4(H, NS, L, 36, 0), // SEL2
    F4(V, ST, L, 32, 0), // SVE
    F4(H, ST, L, 28, 0), // RAS
    F4(H, ST, L, 24, 0), // GIC
    SF4(V, ST, L, 20, 15), // AdvSIMD: not implemented reads as 0xF
    SF4(V, ST, L, 16, 15), // FP
    F4(H, NS, L, 12, 0), // EL3
    F4(H, NS, L, 8, 0),  // EL2
    F4(H, NS, L, 4, 1),  // EL1
    F4(H, NS, L, 0, 1),  // EL0
    ARM64_FTR_END,
};

// Only SSBS and BT are shown to user space. MTE is hidden, yet its raw value decides in
// init_cpu_features() whether GMID_EL1 is recorded.
static const struct ftr_field ftr_id_aa64pfr1[] = {
    F4(H, ST, L, 24, 0), // SME
    F4(H, ST, L, 16, 0), // MPAM_frac
    F4(H, ST, L, 12, 0), // RAS_frac
    F4(H, ST, L, 8, 0),  // MTE
    F4(V, NS, L, 4, 0),  // SSBS
    F4(V, ST, L, 0, 0),  // BT
    ARM64_FTR_END,
};

// Each listed field is visible and lower-safe, so an SVE extension stays advertised only while the
// merged CPUs all have it.
static const struct ftr_field ftr_id_aa64zfr0[] = {
    F4(V, ST, L, 56, 0), // F64MM
    F4(V, ST, L, 52, 0), // F32MM
    F4(V, ST, L, 44, 0), // I8MM
    F4(V, ST, L, 40, 0), // SM4
    F4(V, ST, L, 32, 0), // SHA3
    F4(V, ST, L, 20, 0), // BF16
    F4(V, ST, L, 16, 0), // BitPerm
    F4(V, ST, L, 4, 0),  // AES
    F4(V, ST, L, 0, 0),  // SVEver
    ARM64_FTR_END,
};

// These rows spell out their width because most are single bits, which F4 cannot express. The rule
// is exact with safe value 0: if two CPUs disagree on a field, it drops to 0 instead of to the
// smaller value.
static const struct ftr_field ftr_id_aa64smfr0[] = {
    ARM64_FTR_BITS(H, ST, E, 63, 1, 0), // FA64
    ARM64_FTR_BITS(H, ST, E, 52, 4, 0), // I16I64
    ARM64_FTR_BITS(H, ST, E, 48, 1, 0), // F64F64
    ARM64_FTR_BITS(H, ST, E, 36, 4, 0), // I8I32
    ARM64_FTR_BITS(H, ST, E, 35, 1, 0), // F16F32
    ARM64_FTR_BITS(H, ST, E, 34, 1, 0), // B16F32
    ARM64_FTR_BITS(H, ST, E, 32, 1, 0), // F32F32
    ARM64_FTR_END,
};

// DoubleLock is signed because 0 means implemented and 0xF not implemented. DebugVer is exact with
// a fallback of 6: CPUs reporting 8 and 8 keep 8, while 8 and 9 give 6.
static const struct ftr_field ftr_id_aa64dfr0[] = {
    SF4(H, ST, L, 36, 0), // DoubleLock
    F4(H, NS, L, 32, 0),  // PMSVer
    F4(H, ST, L, 28, 0),  // CTX_CMPs
    F4(H, ST, L, 20, 0),  // WRPs
    F4(H, ST, L, 12, 0),  // BRPs
    SF4(H, NS, E, 8, 0),  // PMUVer
    F4(H, ST, E, 0, 6),   // DebugVer
    ARM64_FTR_END,
};

// No fields at all: the sanitised value is 0 whatever the CPU reports, while the strict mask keeps
// all 64 bits, so a CPU that differs from the boot CPU is still reported.
static const struct ftr_field ftr_raz[] = {
    ARM64_FTR_END,
};

// Instruction-set features for user space; TLB is the one hidden row.
static const struct ftr_field ftr_id_aa64isar0[] = {
    F4(V, ST, L, 60, 0), // RNDR
    F4(H, ST, L, 56, 0), // TLB
    F4(V, ST, L, 52, 0), // TS
    F4(V, ST, L, 48, 0), // FHM
    F4(V, ST, L, 44, 0), // DP
    F4(V, ST, L, 40, 0), // SM4
    F4(V, ST, L, 36, 0), // SM3
    F4(V, ST, L, 32, 0), // SHA3
    F4(V, ST, L, 28, 0), // RDM
    F4(V, ST, L, 20, 0), // Atomic
    F4(V, ST, L, 16, 0), // CRC32
    F4(V, ST, L, 12, 0), // SHA2
    F4(V, ST, L, 8, 0),  // SHA1
    F4(V, ST, L, 4, 0),  // AES
    ARM64_FTR_END,
};

// APA and API name the algorithm used for address authentication, and CPUs can only exchange
// signed pointers if they use the same one. They are therefore exact, and a mismatch turns the
// field to 0 instead of picking the smaller number.
static const struct ftr_field ftr_id_aa64isar1[] = {
    F4(V, ST, L, 52, 0), // I8MM
    F4(V, ST, L, 48, 0), // DGH
    F4(V, ST, L, 44, 0), // BF16
    F4(H, ST, L, 40, 0), // SPECRES
    F4(V, ST, L, 36, 0), // SB
    F4(V, ST, L, 32, 0), // FRINTTS
    F4(V, ST, L, 28, 0), // GPI
    F4(V, ST, L, 24, 0), // GPA
    F4(V, ST, L, 20, 0), // LRCPC
    F4(V, ST, L, 16, 0), // FCMA
    F4(V, ST, L, 12, 0), // JSCVT
    F4(V, ST, E, 8, 0),  // API
    F4(V, ST, E, 4, 0),  // APA
    F4(V, ST, L, 0, 0),  // DPB
    ARM64_FTR_END,
};

// APA3 is exact for the same reason as APA and API in the previous table. RPRES and WFxT are
// visible but not strict, so a difference lowers the field without a warning.
static const struct ftr_field ftr_id_aa64isar2[] = {
    F4(H, ST, L, 28, 0), // CLRBHB
    F4(H, ST, L, 20, 0), // BC
    F4(V, ST, E, 12, 0), // APA3
    F4(V, ST, L, 8, 0),  // GPA3
    F4(V, NS, L, 4, 0),  // RPRES
    F4(V, NS, L, 0, 0),  // WFxT
    ARM64_FTR_END,
};

// The granule fields use different encodings. TGran4 and TGran64 report 0 for supported and 0xF
// for not supported, hence signed; TGran16 reports 0 for not supported, hence unsigned. The stage
// 2 fields (_2) are exact and fall back to 1, "not supported". PARange takes the smaller range: 5
// merged with 2 gives 2.
static const struct ftr_field ftr_id_aa64mmfr0[] = {
    F4(V, ST, L, 60, 0),   // ECV
    F4(H, ST, L, 56, 0),   // FGT
    F4(H, ST, L, 44, 0),   // ExS
    F4(H, NS, E, 40, 1),   // TGran4_2
    F4(H, NS, E, 36, 1),   // TGran64_2
    F4(H, NS, E, 32, 1),   // TGran16_2
    SF4(H, NS, L, 28, 15), // TGran4
    SF4(H, NS, L, 24, 15), // TGran64
    F4(H, NS, L, 20, 0),   // TGran16
    F4(H, ST, L, 16, 0),   // BigEndEL0
    F4(H, NS, L, 12, 0),   // SNSMem
    F4(H, ST, L, 8, 0),    // BigEnd
    F4(H, ST, L, 4, 0),    // ASIDBits
    F4(H, NS, L, 0, 0),    // PARange
    ARM64_FTR_END,
};

// SpecSEI is higher-safe because a non-zero value warns of a behaviour the kernel must allow for,
// so one CPU that has it is enough to set it system-wide. AFP is the only visible field.
static const struct ftr_field ftr_id_aa64mmfr1[] = {
    F4(H, ST, L, 60, 0),  // ECBHB
    F4(H, NS, L, 52, 0),  // TIDCP1
    F4(V, ST, L, 44, 0),  // AFP
    F4(H, ST, L, 36, 0),  // ETS
    F4(H, ST, L, 32, 0),  // TWED
    F4(H, ST, L, 28, 0),  // XNX
    F4(H, ST, HS, 24, 0), // SpecSEI
    F4(H, ST, L, 20, 0),  // PAN
    F4(H, ST, L, 16, 0),  // LO
    F4(H, ST, L, 12, 0),  // HPDS
    F4(H, ST, L, 8, 0),   // VH
    F4(H, ST, L, 4, 0),   // VMIDBits
    F4(H, ST, L, 0, 0),   // HAFDBS
    ARM64_FTR_END,
};

// AT is the only field shown to user space. E0PD and IESB may differ between CPUs without a
// warning.
static const struct ftr_field ftr_id_aa64mmfr2[] = {
    F4(H, NS, L, 60, 0), // E0PD
    F4(H, ST, L, 56, 0), // EVT
    F4(H, ST, L, 52, 0), // BBM
    F4(H, ST, L, 48, 0), // TTL
    F4(H, ST, L, 40, 0), // FWB
    F4(H, ST, L, 36, 0), // IDS
    F4(V, ST, L, 32, 0), // AT
    F4(H, ST, L, 28, 0), // ST
    F4(H, ST, L, 24, 0), // NV
    F4(H, ST, L, 20, 0), // CCIDX
    F4(H, ST, L, 16, 0), // VARange
    F4(H, NS, L, 12, 0), // IESB
    F4(H, ST, L, 8, 0),  // LSM
    F4(H, ST, L, 4, 0),  // UAO
    F4(H, ST, L, 0, 0),  // CnP
    ARM64_FTR_END,
};

// Also used for SMCR_EL1. The lower LEN wins, as a vector length has to be available on each CPU;
// it is not strict, so differing lengths are merged silently.
static const struct ftr_field ftr_zcr[] = {
    F4(H, NS, L, 0, 0), // LEN
    ARM64_FTR_END,
};

static const struct ftr_field ftr_gmid[] = {
    F4(H, ST, L, 0, 0), // BS
    ARM64_FTR_END,
};

// The direction of each rule follows from how the value is used. DminLine and IminLine take the
// smaller line, since a cache loop with too large a stride would skip lines: 4 (64 bytes) with 3
// (32 bytes) gives 3. CWG and ERG take the larger granule, except that 0 means "no information"
// and must win: 4 with 5 gives 5, 4 with 0 gives 0.
static const struct ftr_field ftr_ctr[] = {
    ARM64_FTR_BITS(V, ST, E, 31, 1, 1),  // RES1
    ARM64_FTR_BITS(V, ST, L, 29, 1, 1),  // DIC
    ARM64_FTR_BITS(V, ST, L, 28, 1, 1),  // IDC
    ARM64_FTR_BITS(V, ST, Z, 24, 4, 0),  // CWG
    ARM64_FTR_BITS(V, ST, Z, 20, 4, 0),  // ERG
    ARM64_FTR_BITS(V, ST, L, 16, 4, 1),  // DminLine
    // The L1 I-cache policy is handled per CPU (cache maintenance copes with
    // any mix), so differences are not reported.
    ARM64_FTR_BITS(V, NS, E, 14, 2, 2),  // L1Ip: VIPT
    ARM64_FTR_BITS(V, ST, L, 0, 4, 0),   // IminLine
    ARM64_FTR_END,
};

// DZP set means DC ZVA is prohibited. It is exact with safe value 1, so if CPUs disagree the
// instruction is reported as prohibited.
static const struct ftr_field ftr_dczid[] = {
    ARM64_FTR_BITS(V, ST, E, 4, 1, 1), // DZP
    ARM64_FTR_BITS(V, ST, L, 0, 4, 0), // BS
    ARM64_FTR_END,
};

// Treats the low 32 bits as one number, used for CNTFRQ_EL0. There is no smaller or larger safe
// frequency, so differing CPUs leave 0.
static const struct ftr_field ftr_single32[] = {
    ARM64_FTR_BITS(H, ST, E, 0, 32, 0),
    ARM64_FTR_END,
};

// AArch32 state fields, none visible; only the field at shift 16 may differ without a warning.
static const struct ftr_field ftr_id_pfr0[] = {
    F4(H, ST, L, 24, 0),
    F4(H, NS, L, 16, 0),
    F4(H, ST, L, 12, 0),
    F4(H, ST, L, 8, 0),
    F4(H, ST, L, 4, 0),
    F4(H, ST, L, 0, 0),
    ARM64_FTR_END,
};

// eight 4-bit fields, all lower-safe: ID_PFR1, ID_MMFR1-3, ID_ISAR1-4
static const struct ftr_field ftr_generic_32bits[] = {
    F4(H, ST, L, 28, 0), F4(H, ST, L, 24, 0), F4(H, ST, L, 20, 0), F4(H, ST, L, 16, 0),
    F4(H, ST, L, 12, 0), F4(H, ST, L, 8, 0),  F4(H, ST, L, 4, 0),  F4(H, ST, L, 0, 0),
    ARM64_FTR_END,
};

// PerfMon is exact and falls back to 0 on a mismatch, without a warning because it is not strict;
// the other fields take the lower value.
static const struct ftr_field ftr_id_dfr0[] = {
    SF4(H, NS, E, 24, 0), // PerfMon
    F4(H, ST, L, 20, 0), F4(H, ST, L, 16, 0), F4(H, ST, L, 12, 0),
    F4(H, ST, L, 8, 0),  F4(H, ST, L, 4, 0),  F4(H, ST, L, 0, 0),
    ARM64_FTR_END,
};

// The two shareability fields are signed with safe value 0xF, so 0xF wins over 0 and over the
// other non-negative values in a merge.
static const struct ftr_field ftr_id_mmfr0[] = {
    SF4(H, ST, L, 28, 15), // InnerShr
    F4(H, ST, L, 24, 0),
    F4(H, NS, L, 20, 0),
    F4(H, ST, L, 16, 0),
    F4(H, ST, L, 12, 0),
    SF4(H, ST, L, 8, 15), // OuterShr
    F4(H, ST, L, 4, 0),
    F4(H, ST, L, 0, 0),
    ARM64_FTR_END,
};

// seven fields 27:0, all lower-safe: ID_ISAR0, ID_ISAR6
static const struct ftr_field ftr_id_isar0[] = {
    F4(H, ST, L, 24, 0), F4(H, ST, L, 20, 0), F4(H, ST, L, 16, 0), F4(H, ST, L, 12, 0),
    F4(H, ST, L, 8, 0),  F4(H, ST, L, 4, 0),  F4(H, ST, L, 0, 0),
    ARM64_FTR_END,
};

// The CRC32 and crypto fields are visible, RDM and SEVL are not; hidden ones show their safe value
// of 0 in emulated reads.
static const struct ftr_field ftr_id_isar5[] = {
    F4(H, ST, L, 24, 0), // RDM
    F4(V, ST, L, 16, 0), // CRC32
    F4(V, ST, L, 12, 0), // SHA2
    F4(V, ST, L, 8, 0),  // SHA1
    F4(V, ST, L, 4, 0),  // AES
    F4(H, ST, L, 0, 0),  // SEVL
    ARM64_FTR_END,
};

// SpecSEI is higher-safe here as in ID_AA64MMFR1_EL1; the remaining fields are lower-safe.
static const struct ftr_field ftr_id_mmfr4[] = {
    F4(H, ST, L, 28, 0), F4(H, ST, L, 24, 0), F4(H, ST, L, 20, 0), F4(H, ST, L, 16, 0),
    F4(H, ST, L, 12, 0), F4(H, ST, L, 8, 0),  F4(H, ST, L, 4, 0),
    F4(H, ST, HS, 0, 0), // SpecSEI
    ARM64_FTR_END,
};

// Only the field at shift 8 is visible; the others read as 0 through emulate_sys_reg() although
// the kernel keeps their real merged values.
static const struct ftr_field ftr_mvfr0[] = {
    F4(H, ST, L, 28, 0), F4(H, ST, L, 24, 0), F4(H, ST, L, 20, 0), F4(H, ST, L, 16, 0),
    F4(H, ST, L, 12, 0), F4(V, ST, L, 8, 0),  F4(H, ST, L, 4, 0),  F4(H, ST, L, 0, 0),
    ARM64_FTR_END,
};

// Visible fields are those at shifts 28, 16, 12 and 8.
static const struct ftr_field ftr_mvfr1[] = {
    F4(V, ST, L, 28, 0), F4(H, ST, L, 24, 0), F4(H, ST, L, 20, 0), F4(V, ST, L, 16, 0),
    F4(V, ST, L, 12, 0), F4(V, ST, L, 8, 0),  F4(H, ST, L, 4, 0),  F4(H, ST, L, 0, 0),
    ARM64_FTR_END,
};

static const struct ftr_field ftr_mvfr2[] = {
    F4(H, ST, L, 4, 0),
    F4(H, ST, L, 0, 0),
    ARM64_FTR_END,
};

// Both fields are non-strict, so CPUs may differ here and only the merged value changes.
static const struct ftr_field ftr_id_pfr2[] = {
    F4(H, NS, L, 4, 0), // SSBS
    F4(H, NS, L, 0, 0), // CSV3
    ARM64_FTR_END,
};

// Signed, so 0xF counts as -1 and wins over 0 in a merge.
static const struct ftr_field ftr_id_dfr1[] = {
    SF4(H, ST, L, 0, 0), // MTPMU
    ARM64_FTR_END,
};

static const struct ftr_field ftr_id_mmfr5[] = {
    F4(H, ST, L, 0, 0), // ETS
    ARM64_FTR_END,
};

#undef L
#undef E
#undef HS
#undef Z
#undef V
#undef H
#undef ST
#undef NS

// The shared empty override of registers that have none of their own.
static struct ftr_override no_override;

// Per-register overrides with external linkage, so that they can be filled from outside. They have
// to be filled before init_cpu_features(), because init_cpu_ftr_reg() consults them just once per
// call and later merges do not look at them. A field is overridden when all its bits are set in
// mask, with the wanted value at the same position in val.
struct ftr_override id_aa64pfr0_override;
struct ftr_override id_aa64pfr1_override;
struct ftr_override id_aa64zfr0_override;
struct ftr_override id_aa64smfr0_override;
struct ftr_override id_aa64isar1_override;
struct ftr_override id_aa64isar2_override;
struct ftr_override id_aa64mmfr1_override;

// The # operator takes the register name unexpanded, so the string is, for example,
// "SYS_ID_PFR0_EL1" even if that name is itself a macro. The four zeros are the run-time words
// that init_cpu_ftr_reg() fills in.
#define FTR_REG(var, reg, table, ovr) \
    static struct ftr_reg var = {"SYS_" #reg, 0, 0, 0, 0, ovr, table}

// Registers with the same layout share a field table, but each has its own struct ftr_reg and so
// its own merged value. A new register needs a line here and an entry at the right place in
// arm64_ftr_regs.
FTR_REG(reg_id_pfr0, ID_PFR0_EL1, ftr_id_pfr0, &no_override);
FTR_REG(reg_id_pfr1, ID_PFR1_EL1, ftr_generic_32bits, &no_override);
FTR_REG(reg_id_dfr0, ID_DFR0_EL1, ftr_id_dfr0, &no_override);
FTR_REG(reg_id_mmfr0, ID_MMFR0_EL1, ftr_id_mmfr0, &no_override);
FTR_REG(reg_id_mmfr1, ID_MMFR1_EL1, ftr_generic_32bits, &no_override);
FTR_REG(reg_id_mmfr2, ID_MMFR2_EL1, ftr_generic_32bits, &no_override);
FTR_REG(reg_id_mmfr3, ID_MMFR3_EL1, ftr_generic_32bits, &no_override);
FTR_REG(reg_id_isar0, ID_ISAR0_EL1, ftr_id_isar0, &no_override);
FTR_REG(reg_id_isar1, ID_ISAR1_EL1, ftr_generic_32bits, &no_override);
FTR_REG(reg_id_isar2, ID_ISAR2_EL1, ftr_generic_32bits, &no_override);
FTR_REG(reg_id_isar3, ID_ISAR3_EL1, ftr_generic_32bits, &no_override);
FTR_REG(reg_id_isar4, ID_ISAR4_EL1, ftr_generic_32bits, &no_override);
FTR_REG(reg_id_isar5, ID_ISAR5_EL1, ftr_id_isar5, &no_override);
FTR_REG(reg_id_mmfr4, ID_MMFR4_EL1, ftr_id_mmfr4, &no_override);
FTR_REG(reg_id_isar6, ID_ISAR6_EL1, ftr_id_isar0, &no_override);
FTR_REG(reg_mvfr0, MVFR0_EL1, ftr_mvfr0, &no_override);
FTR_REG(reg_mvfr1, MVFR1_EL1, ftr_mvfr1, &no_override);
FTR_REG(reg_mvfr2, MVFR2_EL1, ftr_mvfr2, &no_override);
FTR_REG(reg_id_pfr2, ID_PFR2_EL1, ftr_id_pfr2, &no_override);
FTR_REG(reg_id_dfr1, ID_DFR1_EL1, ftr_id_dfr1, &no_override);
FTR_REG(reg_id_mmfr5, ID_MMFR5_EL1, ftr_id_mmfr5, &no_override);
FTR_REG(reg_id_aa64pfr0, ID_AA64PFR0_EL1, ftr_id_aa64pfr0, &id_aa64pfr0_override);
FTR_REG(reg_id_aa64pfr1, ID_AA64PFR1_EL1, ftr_id_aa64pfr1, &id_aa64pfr1_override);
FTR_REG(reg_id_aa64zfr0, ID_AA64ZFR0_EL1, ftr_id_aa64zfr0, &id_aa64zfr0_override);
FTR_REG(reg_id_aa64smfr0, ID_AA64SMFR0_EL1, ftr_id_aa64smfr0, &id_aa64smfr0_override);
FTR_REG(reg_id_aa64dfr0, ID_AA64DFR0_EL1, ftr_id_aa64dfr0, &no_override);
FTR_REG(reg_id_aa64dfr1, ID_AA64DFR1_EL1, ftr_raz, &no_override);
FTR_REG(reg_id_aa64isar0, ID_AA64ISAR0_EL1, ftr_id_aa64isar0, &no_override);
FTR_REG(reg_id_aa64isar1, ID_AA64ISAR1_EL1, ftr_id_aa64isar1, &id_aa64isar1_override);
FTR_REG(reg_id_aa64isar2, ID_AA64ISAR2_EL1, ftr_id_aa64isar2, &id_aa64isar2_override);
FTR_REG(reg_id_aa64mmfr0, ID_AA64MMFR0_EL1, ftr_id_aa64mmfr0, &no_override);
FTR_REG(reg_id_aa64mmfr1, ID_AA64MMFR1_EL1, ftr_id_aa64mmfr1, &id_aa64mmfr1_override);
FTR_REG(reg_id_aa64mmfr2, ID_AA64MMFR2_EL1, ftr_id_aa64mmfr2, &no_override);
FTR_REG(reg_zcr, ZCR_EL1, ftr_zcr, &no_override);
FTR_REG(reg_smcr, SMCR_EL1, ftr_zcr, &no_override);
FTR_REG(reg_gmid, GMID_EL1, ftr_gmid, &no_override);
FTR_REG(reg_ctr, CTR_EL0, ftr_ctr, &no_override);
FTR_REG(reg_dczid, DCZID_EL0, ftr_dczid, &no_override);
FTR_REG(reg_cntfrq, CNTFRQ_EL0, ftr_single32, &no_override);

// Links a system register encoding to its state. The lookup table is const, but the register it
// points to is not, as merging changes it.
struct ftr_reg_entry {
    u32 encoding;
    struct ftr_reg *reg;
};

// Sorted by encoding for the binary search.
static const struct ftr_reg_entry arm64_ftr_regs[] = {
    {SYS_ID_PFR0_EL1, &reg_id_pfr0},
    {SYS_ID_PFR1_EL1, &reg_id_pfr1},
    {SYS_ID_DFR0_EL1, &reg_id_dfr0},
    {SYS_ID_MMFR0_EL1, &reg_id_mmfr0},
    {SYS_ID_MMFR1_EL1, &reg_id_mmfr1},
    {SYS_ID_MMFR2_EL1, &reg_id_mmfr2},
    {SYS_ID_MMFR3_EL1, &reg_id_mmfr3},
    {SYS_ID_ISAR0_EL1, &reg_id_isar0},
    {SYS_ID_ISAR1_EL1, &reg_id_isar1},
    {SYS_ID_ISAR2_EL1, &reg_id_isar2},
    {SYS_ID_ISAR3_EL1, &reg_id_isar3},
    {SYS_ID_ISAR4_EL1, &reg_id_isar4},
    {SYS_ID_ISAR5_EL1, &reg_id_isar5},
    {SYS_ID_MMFR4_EL1, &reg_id_mmfr4},
    {SYS_ID_ISAR6_EL1, &reg_id_isar6},
    {SYS_MVFR0_EL1, &reg_mvfr0},
    {SYS_MVFR1_EL1, &reg_mvfr1},
    {SYS_MVFR2_EL1, &reg_mvfr2},
    {SYS_ID_PFR2_EL1, &reg_id_pfr2},
    {SYS_ID_DFR1_EL1, &reg_id_dfr1},
    {SYS_ID_MMFR5_EL1, &reg_id_mmfr5},
    {SYS_ID_AA64PFR0_EL1, &reg_id_aa64pfr0},
    {SYS_ID_AA64PFR1_EL1, &reg_id_aa64pfr1},
    {SYS_ID_AA64ZFR0_EL1, &reg_id_aa64zfr0},
    {SYS_ID_AA64SMFR0_EL1, &reg_id_aa64smfr0},
    {SYS_ID_AA64DFR0_EL1, &reg_id_aa64dfr0},
    {SYS_ID_AA64DFR1_EL1, &reg_id_aa64dfr1},
    {SYS_ID_AA64ISAR0_EL1, &reg_id_aa64isar0},
    {SYS_ID_AA64ISAR1_EL1, &reg_id_aa64isar1},
    {SYS_ID_AA64ISAR2_EL1, &reg_id_aa64isar2},
    {SYS_ID_AA64MMFR0_EL1, &reg_id_aa64mmfr0},
    {SYS_ID_AA64MMFR1_EL1, &reg_id_aa64mmfr1},
    {SYS_ID_AA64MMFR2_EL1, &reg_id_aa64mmfr2},
    {SYS_ZCR_EL1, &reg_zcr},
    {SYS_SMCR_EL1, &reg_smcr},
    {SYS_GMID_EL1, &reg_gmid},
    {SYS_CTR_EL0, &reg_ctr},
    {SYS_DCZID_EL0, &reg_dczid},
    {SYS_CNTFRQ_EL0, &reg_cntfrq},
};

// Compares instead of subtracting, because the difference of two u32 values wraps and would lose
// its sign.
static int search_cmp_ftr_reg(u32 id, const struct ftr_reg_entry *e)
{
    return id < e->encoding ? -1 : id > e->encoding ? 1 : 0;
}

// Binary search over the half-open range [lo, hi): hi = mid drops the probed entry on the left
// side and lo = mid + 1 on the right, so the range shrinks each round. With the 39 entries here it
// takes at most six probes. An unknown encoding gives nullptr silently, which emulate_sys_reg()
// relies on since user space may ask for any ID register.
static struct ftr_reg *get_arm64_ftr_reg_nowarn(u32 encoding)
{
    size_t lo = 0, hi = ARRAY_SIZE(arm64_ftr_regs);

    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        int c = search_cmp_ftr_reg(encoding, &arm64_ftr_regs[mid]);

        if (!c)
            return arm64_ftr_regs[mid].reg;
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return nullptr;
}

// For callers inside the kernel, where an encoding missing from the table is a programming error.
// It warns but still returns nullptr, so callers have to check.
struct ftr_reg *get_arm64_ftr_reg(u32 encoding)
{
    struct ftr_reg *reg = get_arm64_ftr_reg_nowarn(encoding);

    WARN_ON(!reg);
    return reg;
}

// Returns the kernel's view, with hidden fields at their merged values; what user space sees comes
// from emulate_sys_reg(). An unknown encoding warns and reads as 0, which looks the same as
// "feature absent" for an unsigned field.
u64 read_sanitised_ftr_reg(u32 encoding)
{
    struct ftr_reg *reg = get_arm64_ftr_reg(encoding);

    return reg ? reg->sanitised : 0;
}

// Replaces one field and leaves the other bits alone. Masking after the shift trims a
// sign-extended value: -1 at shift 20 with width 4 becomes 0xF00000 and does not spill into the
// fields above.
static u64 ftr_set_value(const struct ftr_field *f, u64 reg, s64 val)
{
    u64 mask = ftr_field_mask(f);

    return (reg & ~mask) | (((u64)val << f->shift) & mask);
}

// Picks the value that holds for both CPUs. The comparison is on s64, so a signed 0xF arrives as
// -1 and is lower than 0. For an exact field the result is the table's safe value even when both
// inputs agree, so callers that want to keep an agreed value must test for equality first.
s64 arm64_ftr_safe_value(const struct ftr_field *f, s64 new_val, s64 cur)
{
    switch (f->safe_rule) {
    case FTR_EXACT:
        return f->safe_value;
    case FTR_LOWER_SAFE:
        return new_val < cur ? new_val : cur;
    case FTR_HIGHER_OR_ZERO_SAFE:
        if (!cur || !new_val)
            return 0;
        // Both values are non-zero from here on, so the larger one is the answer.
        fallthrough;
    case FTR_HIGHER_SAFE:
        return new_val > cur ? new_val : cur;
    }
    // Reached only if safe_rule holds a value outside the four rules, that is, a corrupt or
    // incomplete table row.
    BUG();
}

// Field sanity of the tables: within 64 bits and not overlapping.
static void sort_ftr_regs(void)
{
    // Nothing is reordered: the loop only checks the tables. A bad field merely warns, but a wrong
    // entry order is fatal because lookups would then miss registers that are present.
    for (size_t i = 0; i < ARRAY_SIZE(arm64_ftr_regs); i++) {
        const struct ftr_reg *reg = arm64_ftr_regs[i].reg;
        u64 seen = 0;

        for (const struct ftr_field *f = reg->fields; f->width; f++) {
            // A field may end exactly at bit 63: shift 60 with width 4 gives 64 and passes, shift
            // 61 gives 65 and is reported. It is then left out of the overlap check.
            if (f->shift + f->width > 64) {
                WARN(1, "%s has invalid feature at shift %d\n", reg->name, f->shift);
                continue;
            }
            // Overlapping fields would overwrite each other's bits when the sanitised value is put
            // together field by field.
            if (seen & ftr_field_mask(f))
                WARN(1, "%s has feature overlap at shift %d\n", reg->name, f->shift);
            seen |= ftr_field_mask(f);
        }
        // the binary search needs strictly ascending encodings
        if (i)
            BUG_ON(arm64_ftr_regs[i].encoding <= arm64_ftr_regs[i - 1].encoding);
    }
}

// Sets the starting state of one register from one CPU's value, applying any override, and derives
// the masks that later merges and emulated reads use. It replaces whatever was there before, so
// calling it for a register that already holds merged values discards them.
void init_cpu_ftr_reg(u32 encoding, u64 value)
{
    // strict_mask starts with all bits set and only non-strict fields are removed, so bits without
    // a table row stay strict and an unexpected difference in them is noticed.
    u64 val = 0, valid_mask = 0, visible_mask = 0, strict_mask = ~0ULL, hidden_val = 0;
    struct ftr_reg *reg = get_arm64_ftr_reg(encoding);

    if (!reg)
        return;
    for (const struct ftr_field *f = reg->fields; f->width; f++) {
        u64 ftr_mask = ftr_field_mask(f);
        s64 ftr_new = ftr_field_value(f, value);
        // For registers without an override of their own this is the shared no_override. Its mask
        // and val are zero, so neither branch below is taken and the shared object is never
        // written.
        struct ftr_override *ovr = reg->override;

        // The whole field must be in the mask; a partly covered field keeps the hardware value.
        // Example with SVE at shift 32 and hardware value 1: an override to 0 is safe and is
        // forced, an override to 1 is "already set", an override to 2 is dropped because the safe
        // value of 2 and 1 is 1.
        if ((ftr_mask & ovr->mask) == ftr_mask) {
            s64 tmp = ftr_field_value(f, ovr->val);
            const char *str = nullptr;

            if (arm64_ftr_safe_value(f, tmp, ftr_new) != tmp) {
                // the override would claim more than the hardware has
                ovr->mask &= ~ftr_mask;
                // Removing the field from both mask and val leaves the override describing only
                // what was really applied, for any code that reads it later.
                ovr->val &= ~ftr_mask;
                str = "ignoring override";
            } else if (ftr_new != tmp) {
                // Later CPUs cannot undo a forced value, since each rule in arm64_ftr_safe_value()
                // only moves away from the hardware's claim and never back.
                ftr_new = tmp;
                str = "forced";
            } else {
                str = "already set";
            }
            // The mask cuts a sign-extended value back to the field width, so -1 in a 4-bit field
            // prints as f and not as sixteen digits.
            pr_warn("%s[%d:%d]: %s to %llx\n", reg->name, f->shift + f->width - 1, f->shift, str,
                    (unsigned long long)(tmp & (ftr_mask >> f->shift)));
        } else if ((ftr_mask & ovr->val) == ftr_mask) {
            // An all-ones val without the matching mask marks an override that was refused. The
            // mark is cleared and the hardware value is used.
            ovr->val &= ~ftr_mask;
            pr_warn("%s[%d:%d]: impossible override, ignored\n", reg->name,
                    f->shift + f->width - 1, f->shift);
        }

        // The value is built up from 0 by the listed fields alone, which is why unlisted hardware
        // bits never reach the sanitised copy.
        val = ftr_set_value(f, val, ftr_new);
        valid_mask |= ftr_mask;
        if (!f->strict)
            strict_mask &= ~ftr_mask;
        // A visible field is taken from the sanitised value at read time, so it follows later
        // merges. A hidden field is fixed here at its safe value and no longer depends on the
        // CPUs.
        if (f->user_visible)
            visible_mask |= ftr_mask;
        else
            hidden_val = ftr_set_value(f, hidden_val, f->safe_value);
    }
    val &= valid_mask;
    reg->sanitised = val;
    reg->strict_bits = strict_mask;
    reg->visible_bits = visible_mask;
    reg->hidden_val = hidden_val;
}

// Runs for a boot CPU with AArch32 at EL0, or later from update_cpu_features() once such a CPU is
// adopted as the reference. Until then these registers keep their static zeros and read as 0.
void init_32bit_cpu_features(const struct cpu_id_record *info)
{
    init_cpu_ftr_reg(SYS_ID_DFR0_EL1, info->id_dfr0_el1);
    init_cpu_ftr_reg(SYS_ID_DFR1_EL1, info->id_dfr1_el1);
    init_cpu_ftr_reg(SYS_ID_ISAR0_EL1, info->id_isar0_el1);
    init_cpu_ftr_reg(SYS_ID_ISAR1_EL1, info->id_isar1_el1);
    init_cpu_ftr_reg(SYS_ID_ISAR2_EL1, info->id_isar2_el1);
    init_cpu_ftr_reg(SYS_ID_ISAR3_EL1, info->id_isar3_el1);
    init_cpu_ftr_reg(SYS_ID_ISAR4_EL1, info->id_isar4_el1);
    init_cpu_ftr_reg(SYS_ID_ISAR5_EL1, info->id_isar5_el1);
    init_cpu_ftr_reg(SYS_ID_ISAR6_EL1, info->id_isar6_el1);
    init_cpu_ftr_reg(SYS_ID_MMFR0_EL1, info->id_mmfr0_el1);
    init_cpu_ftr_reg(SYS_ID_MMFR1_EL1, info->id_mmfr1_el1);
    init_cpu_ftr_reg(SYS_ID_MMFR2_EL1, info->id_mmfr2_el1);
    init_cpu_ftr_reg(SYS_ID_MMFR3_EL1, info->id_mmfr3_el1);
    init_cpu_ftr_reg(SYS_ID_MMFR4_EL1, info->id_mmfr4_el1);
    init_cpu_ftr_reg(SYS_ID_MMFR5_EL1, info->id_mmfr5_el1);
    init_cpu_ftr_reg(SYS_ID_PFR0_EL1, info->id_pfr0_el1);
    init_cpu_ftr_reg(SYS_ID_PFR1_EL1, info->id_pfr1_el1);
    init_cpu_ftr_reg(SYS_ID_PFR2_EL1, info->id_pfr2_el1);
    init_cpu_ftr_reg(SYS_MVFR0_EL1, info->mvfr0_el1);
    init_cpu_ftr_reg(SYS_MVFR1_EL1, info->mvfr1_el1);
    init_cpu_ftr_reg(SYS_MVFR2_EL1, info->mvfr2_el1);
}

// Tests the value passed in, not the system-wide one, so callers can ask about a single CPU's
// record.
static bool id_aa64pfr0_32bit_el0(u64 pfr0)
{
    return cpuid_feature_extract_unsigned_field(pfr0, ID_AA64PFR0_EL1_EL0_SHIFT) ==
           ID_AA64PFR0_EL1_ELx_32BIT_64BIT;
}

static bool id_aa64pfr0_sve(u64 pfr0)
{
    return cpuid_feature_extract_unsigned_field(pfr0, ID_AA64PFR0_EL1_SVE_SHIFT) != 0;
}

// Entry point for the boot CPU, to be run before any update_cpu_features(), which merges into the
// state set up here. The tables are checked first, as each init_cpu_ftr_reg() depends on the
// binary search; the conditional registers come after the ID registers that announce them, and
// capabilities last.
void init_cpu_features(struct cpu_id_record *info)
{
    sort_ftr_regs();

    init_cpu_ftr_reg(SYS_CTR_EL0, info->ctr_el0);
    init_cpu_ftr_reg(SYS_DCZID_EL0, info->dczid_el0);
    init_cpu_ftr_reg(SYS_CNTFRQ_EL0, info->cntfrq_el0);
    init_cpu_ftr_reg(SYS_ID_AA64DFR0_EL1, info->id_aa64dfr0_el1);
    init_cpu_ftr_reg(SYS_ID_AA64DFR1_EL1, info->id_aa64dfr1_el1);
    init_cpu_ftr_reg(SYS_ID_AA64ISAR0_EL1, info->id_aa64isar0_el1);
    init_cpu_ftr_reg(SYS_ID_AA64ISAR1_EL1, info->id_aa64isar1_el1);
    init_cpu_ftr_reg(SYS_ID_AA64ISAR2_EL1, info->id_aa64isar2_el1);
    init_cpu_ftr_reg(SYS_ID_AA64MMFR0_EL1, info->id_aa64mmfr0_el1);
    init_cpu_ftr_reg(SYS_ID_AA64MMFR1_EL1, info->id_aa64mmfr1_el1);
    init_cpu_ftr_reg(SYS_ID_AA64MMFR2_EL1, info->id_aa64mmfr2_el1);
    init_cpu_ftr_reg(SYS_ID_AA64PFR0_EL1, info->id_aa64pfr0_el1);
    init_cpu_ftr_reg(SYS_ID_AA64PFR1_EL1, info->id_aa64pfr1_el1);
    init_cpu_ftr_reg(SYS_ID_AA64ZFR0_EL1, info->id_aa64zfr0_el1);
    init_cpu_ftr_reg(SYS_ID_AA64SMFR0_EL1, info->id_aa64smfr0_el1);

    // Uses the raw record, since the question is whether this CPU's own 32-bit registers carry
    // meaningful values.
    if (id_aa64pfr0_32bit_el0(info->id_aa64pfr0_el1))
        init_32bit_cpu_features(info);

    // Uses the sanitised value, unlike the test above, so an override that turns SVE off also
    // skips ZCR_EL1 and the vector length map. ID_AA64PFR0_EL1 must therefore be initialised
    // before this point.
    if (id_aa64pfr0_sve(read_sanitised_ftr_reg(SYS_ID_AA64PFR0_EL1))) {
        init_cpu_ftr_reg(SYS_ZCR_EL1, info->zcr_el1);
        vec_init_vq_map(ARM64_VEC_SVE);
    }

    // GMID_EL1 exists only from MTE level 2 on; level 1 has the instructions without tag storage.
    if (cpuid_feature_extract_unsigned_field(info->id_aa64pfr1_el1, ID_AA64PFR1_EL1_MTE_SHIFT) >= 2)
        init_cpu_ftr_reg(SYS_GMID_EL1, info->gmid_el1);

    // capabilities of the boot CPU, then the ones that must be on before
    // anything else runs
    init_cpu_hwcaps_indirect_list();
    // Both boot-CPU and local-CPU capabilities are updated, but only the boot-CPU ones are enabled
    // here.
    update_cpu_capabilities(ARM64_CPUCAP_SCOPE_BOOT_CPU | ARM64_CPUCAP_SCOPE_LOCAL_CPU);
    enable_cpu_capabilities(ARM64_CPUCAP_SCOPE_BOOT_CPU);
}

// Folds one CPU's value into the system-wide one, field by field. Bits outside the table are
// ignored.
static void update_cpu_ftr_reg(struct ftr_reg *reg, u64 new_val)
{
    for (const struct ftr_field *f = reg->fields; f->width; f++) {
        s64 ftr_cur = ftr_field_value(f, reg->sanitised);
        s64 ftr_new = ftr_field_value(f, new_val);

        // Needed for correctness, not only for speed: an exact field on which the CPUs agree would
        // otherwise be replaced by its safe value. With DebugVer at 8 on both sides, 8 stays;
        // without this test it would become 6.
        if (ftr_cur == ftr_new)
            continue;
        reg->sanitised = ftr_set_value(f, reg->sanitised, arm64_ftr_safe_value(f, ftr_new, ftr_cur));
    }
}

// Merges the value and then tells whether it differs from the boot CPU in a strict bit. Returns
// true when the variation should taint the system; an unknown encoding warns and counts as no
// variation.
bool check_update_ftr_reg(u32 encoding, int cpu, u64 value, u64 boot)
{
    struct ftr_reg *regp = get_arm64_ftr_reg(encoding);

    if (!regp)
        return false;
    // Done before the comparison, so differences in non-strict fields also lower the system-wide
    // value even though they return false.
    update_cpu_ftr_reg(regp, value);
    // Compares the two raw register values, not the sanitised one. Overrides and earlier merges
    // therefore cannot cause a report or hide one.
    if ((boot & regp->strict_bits) == (value & regp->strict_bits))
        return false;
    pr_warn("SANITY CHECK: Unexpected variation in %s. Boot CPU: %#016llx, CPU%d: %#016llx\n",
            regp->name, (unsigned long long)boot, cpu, (unsigned long long)value);
    return true;
}

// Stops differences in one field from being reported. Only strict_bits changes: the field is still
// merged by its rule. The shift must be exactly the start of a field in the table; anything else
// warns and changes nothing. Repeating the call is harmless.
void relax_cpu_ftr_reg(u32 encoding, int field_shift)
{
    struct ftr_reg *regp = get_arm64_ftr_reg(encoding);

    if (!regp)
        return;
    for (const struct ftr_field *f = regp->fields; f->width; f++) {
        if (f->shift == field_shift) {
            regp->strict_bits &= ~ftr_field_mask(f);
            return;
        }
    }
    WARN(1, "%s: unknown field shift %d\n", regp->name, field_shift);
}

// Called only for a CPU with AArch32 at EL0. Returns true if any strict 32-bit field differs from
// the reference record in boot.
static bool update_32bit_cpu_features(int cpu, struct cpu_id_record *info, struct cpu_id_record *boot)
{
    bool taint = false;
    // The system-wide value, already merged with the arriving CPU, because update_cpu_features()
    // handles ID_AA64PFR0_EL1 before it gets here.
    u64 pfr0 = read_sanitised_ftr_reg(SYS_ID_AA64PFR0_EL1);

    // A system whose kernel cannot run at EL1 in AArch32 does not care about
    // the 32-bit-only fields below (Thumb EE, Jazelle, security extensions).
    if (cpuid_feature_extract_unsigned_field(pfr0, ID_AA64PFR0_EL1_EL1_SHIFT) !=
        ID_AA64PFR0_EL1_ELx_32BIT_64BIT) {
        // Relaxing has to come before the checks below, which read strict_bits. The fields of
        // ID_PFR1_EL1 at shifts 28, 16 and 8 are left strict.
        relax_cpu_ftr_reg(SYS_ID_ISAR4_EL1, 12);
        relax_cpu_ftr_reg(SYS_ID_PFR1_EL1, 24);
        relax_cpu_ftr_reg(SYS_ID_PFR1_EL1, 20);
        relax_cpu_ftr_reg(SYS_ID_PFR1_EL1, 12);
        relax_cpu_ftr_reg(SYS_ID_PFR1_EL1, 4);
        relax_cpu_ftr_reg(SYS_ID_PFR1_EL1, 0);
    }

    // The results are combined with |= rather than ||, as each call also merges its register;
    // short-circuiting would leave the remaining registers unmerged after the first difference.
    taint |= check_update_ftr_reg(SYS_ID_DFR0_EL1, cpu, info->id_dfr0_el1, boot->id_dfr0_el1);
    taint |= check_update_ftr_reg(SYS_ID_DFR1_EL1, cpu, info->id_dfr1_el1, boot->id_dfr1_el1);
    taint |= check_update_ftr_reg(SYS_ID_ISAR0_EL1, cpu, info->id_isar0_el1, boot->id_isar0_el1);
    taint |= check_update_ftr_reg(SYS_ID_ISAR1_EL1, cpu, info->id_isar1_el1, boot->id_isar1_el1);
    taint |= check_update_ftr_reg(SYS_ID_ISAR2_EL1, cpu, info->id_isar2_el1, boot->id_isar2_el1);
    taint |= check_update_ftr_reg(SYS_ID_ISAR3_EL1, cpu, info->id_isar3_el1, boot->id_isar3_el1);
    taint |= check_update_ftr_reg(SYS_ID_ISAR4_EL1, cpu, info->id_isar4_el1, boot->id_isar4_el1);
    taint |= check_update_ftr_reg(SYS_ID_ISAR5_EL1, cpu, info->id_isar5_el1, boot->id_isar5_el1);
    taint |= check_update_ftr_reg(SYS_ID_ISAR6_EL1, cpu, info->id_isar6_el1, boot->id_isar6_el1);
    taint |= check_update_ftr_reg(SYS_ID_MMFR0_EL1, cpu, info->id_mmfr0_el1, boot->id_mmfr0_el1);
    taint |= check_update_ftr_reg(SYS_ID_MMFR1_EL1, cpu, info->id_mmfr1_el1, boot->id_mmfr1_el1);
    taint |= check_update_ftr_reg(SYS_ID_MMFR2_EL1, cpu, info->id_mmfr2_el1, boot->id_mmfr2_el1);
    taint |= check_update_ftr_reg(SYS_ID_MMFR3_EL1, cpu, info->id_mmfr3_el1, boot->id_mmfr3_el1);
    taint |= check_update_ftr_reg(SYS_ID_MMFR4_EL1, cpu, info->id_mmfr4_el1, boot->id_mmfr4_el1);
    taint |= check_update_ftr_reg(SYS_ID_MMFR5_EL1, cpu, info->id_mmfr5_el1, boot->id_mmfr5_el1);
    taint |= check_update_ftr_reg(SYS_ID_PFR0_EL1, cpu, info->id_pfr0_el1, boot->id_pfr0_el1);
    taint |= check_update_ftr_reg(SYS_ID_PFR1_EL1, cpu, info->id_pfr1_el1, boot->id_pfr1_el1);
    taint |= check_update_ftr_reg(SYS_ID_PFR2_EL1, cpu, info->id_pfr2_el1, boot->id_pfr2_el1);
    taint |= check_update_ftr_reg(SYS_MVFR0_EL1, cpu, info->mvfr0_el1, boot->mvfr0_el1);
    taint |= check_update_ftr_reg(SYS_MVFR1_EL1, cpu, info->mvfr1_el1, boot->mvfr1_el1);
    taint |= check_update_ftr_reg(SYS_MVFR2_EL1, cpu, info->mvfr2_el1, boot->mvfr2_el1);
    return taint;
}

// Whether a 32-bit-capable CPU has been merged while the boot CPU had no
// AArch32 EL0 (mismatched systems take the first such CPU's registers).
static bool seen_32bit_cpu;

// Entry point for each CPU that arrives after the boot CPU: info is its record, boot the reference
// for the strict comparison. The boot record is not const because its 32-bit part may be replaced
// below. A variation does not reject the CPU; it is merged, logged and taints the kernel.
void update_cpu_features(int cpu, struct cpu_id_record *info, struct cpu_id_record *boot)
{
    bool taint = false;

    taint |= check_update_ftr_reg(SYS_CTR_EL0, cpu, info->ctr_el0, boot->ctr_el0);
    taint |= check_update_ftr_reg(SYS_DCZID_EL0, cpu, info->dczid_el0, boot->dczid_el0);
    taint |= check_update_ftr_reg(SYS_CNTFRQ_EL0, cpu, info->cntfrq_el0, boot->cntfrq_el0);
    taint |= check_update_ftr_reg(SYS_ID_AA64DFR0_EL1, cpu, info->id_aa64dfr0_el1, boot->id_aa64dfr0_el1);
    taint |= check_update_ftr_reg(SYS_ID_AA64DFR1_EL1, cpu, info->id_aa64dfr1_el1, boot->id_aa64dfr1_el1);
    taint |= check_update_ftr_reg(SYS_ID_AA64ISAR0_EL1, cpu, info->id_aa64isar0_el1, boot->id_aa64isar0_el1);
    taint |= check_update_ftr_reg(SYS_ID_AA64ISAR1_EL1, cpu, info->id_aa64isar1_el1, boot->id_aa64isar1_el1);
    taint |= check_update_ftr_reg(SYS_ID_AA64ISAR2_EL1, cpu, info->id_aa64isar2_el1, boot->id_aa64isar2_el1);
    taint |= check_update_ftr_reg(SYS_ID_AA64MMFR0_EL1, cpu, info->id_aa64mmfr0_el1, boot->id_aa64mmfr0_el1);
    taint |= check_update_ftr_reg(SYS_ID_AA64MMFR1_EL1, cpu, info->id_aa64mmfr1_el1, boot->id_aa64mmfr1_el1);
    taint |= check_update_ftr_reg(SYS_ID_AA64MMFR2_EL1, cpu, info->id_aa64mmfr2_el1, boot->id_aa64mmfr2_el1);
    taint |= check_update_ftr_reg(SYS_ID_AA64PFR0_EL1, cpu, info->id_aa64pfr0_el1, boot->id_aa64pfr0_el1);
    taint |= check_update_ftr_reg(SYS_ID_AA64PFR1_EL1, cpu, info->id_aa64pfr1_el1, boot->id_aa64pfr1_el1);
    taint |= check_update_ftr_reg(SYS_ID_AA64ZFR0_EL1, cpu, info->id_aa64zfr0_el1, boot->id_aa64zfr0_el1);
    taint |= check_update_ftr_reg(SYS_ID_AA64SMFR0_EL1, cpu, info->id_aa64smfr0_el1, boot->id_aa64smfr0_el1);

    // Reads the value merged a few lines above. If this CPU lacks SVE the field has already
    // dropped to 0 and its ZCR_EL1 value is not considered.
    if (id_aa64pfr0_sve(read_sanitised_ftr_reg(SYS_ID_AA64PFR0_EL1))) {
        taint |= check_update_ftr_reg(SYS_ZCR_EL1, cpu, info->zcr_el1, boot->zcr_el1);
        // Once capabilities are final the set of vector lengths is no longer narrowed, so a late
        // CPU leaves the map as it is.
        if (!system_capabilities_finalized())
            vec_update_vq_map(ARM64_VEC_SVE);
    }

    // Skips CPUs without AArch32 at EL0: their 32-bit registers describe nothing, and zeros from
    // them would pull the lower-safe fields down to 0 for the CPUs that do have it.
    if (id_aa64pfr0_32bit_el0(info->id_aa64pfr0_el1)) {
        // Adoption needs all three conditions. The boot record's ID_AA64PFR0_EL1 is not changed by
        // it, so the second condition stays true for later CPUs and only seen_32bit_cpu prevents a
        // second adoption, which would throw away the values merged since.
        if (allow_mismatched_32bit_el0 && !id_aa64pfr0_32bit_el0(boot->id_aa64pfr0_el1) &&
            !seen_32bit_cpu) {
            // adopt this CPU's 32-bit registers as the reference, once
            seen_32bit_cpu = true;
            // Written into the caller's record, so later 32-bit CPUs are compared with this one
            // instead of with the boot CPU.
            boot->id_dfr0_el1 = info->id_dfr0_el1;
            boot->id_dfr1_el1 = info->id_dfr1_el1;
            boot->id_isar0_el1 = info->id_isar0_el1;
            boot->id_isar1_el1 = info->id_isar1_el1;
            boot->id_isar2_el1 = info->id_isar2_el1;
            boot->id_isar3_el1 = info->id_isar3_el1;
            boot->id_isar4_el1 = info->id_isar4_el1;
            boot->id_isar5_el1 = info->id_isar5_el1;
            boot->id_isar6_el1 = info->id_isar6_el1;
            boot->id_mmfr0_el1 = info->id_mmfr0_el1;
            boot->id_mmfr1_el1 = info->id_mmfr1_el1;
            boot->id_mmfr2_el1 = info->id_mmfr2_el1;
            boot->id_mmfr3_el1 = info->id_mmfr3_el1;
            boot->id_mmfr4_el1 = info->id_mmfr4_el1;
            boot->id_mmfr5_el1 = info->id_mmfr5_el1;
            boot->id_pfr0_el1 = info->id_pfr0_el1;
            boot->id_pfr1_el1 = info->id_pfr1_el1;
            boot->id_pfr2_el1 = info->id_pfr2_el1;
            boot->mvfr0_el1 = info->mvfr0_el1;
            boot->mvfr1_el1 = info->mvfr1_el1;
            boot->mvfr2_el1 = info->mvfr2_el1;
            // Initialises rather than merges: the registers still hold zeros, and merging into
            // them would keep most features at 0.
            init_32bit_cpu_features(boot);
        }
        // For the CPU just adopted this compares its values with themselves and reports nothing,
        // but it still relaxes the fields that do not matter.
        taint |= update_32bit_cpu_features(cpu, info, boot);
    }

    if (taint) {
        // The message is printed once, while the taint call below is made for each CPU that
        // varies.
        pr_warn_once("Unsupported CPU feature variation detected.\n");
        cpu_taint_out_of_spec();
    }
}

// Supplies the value for a user-space read of an ID register. Returns 0 with *valp set, or -EINVAL
// with *valp untouched when the encoding lies outside the emulated space.
int emulate_sys_reg(u32 id, u64 *valp)
{
    struct ftr_reg *regp;

    // only the ID space: op0 3, op1 0, CRn 0, CRm 0 or 2..7
    if (sys_reg_Op0(id) != 3 || sys_reg_Op1(id) != 0 || sys_reg_CRn(id) != 0)
        return -EINVAL;

    if (sys_reg_CRm(id) == 0) {
        switch (id) {
        // The real ID of the CPU running this code, so on a mixed system the answer can differ
        // from one read to the next.
        case SYS_MIDR_EL1: *valp = read_cpuid_id(); return 0;
        // A fixed value, so the CPU's affinity numbers are not revealed.
        case SYS_MPIDR_EL1: *valp = 0x80000000ULL; return 0; // RES1 bit only
        case SYS_REVIDR_EL1: *valp = 0; return 0;
        default: return -EINVAL;
        }
    }
    // CRm 0 has returned above, so the lower bound only turns away CRm 1, which holds the 32-bit
    // ID registers.
    if (sys_reg_CRm(id) < 2 || sys_reg_CRm(id) > 7)
        return -EINVAL;

    // The variant without a warning is used because user space can name any encoding in this range
    // and must not be able to fill the log.
    regp = get_arm64_ftr_reg_nowarn(id);
    // unallocated ID registers read as zero
    *valp = regp ? regp->hidden_val | (regp->sanitised & regp->visible_bits) : 0;
    return 0;
}

// Brings the registers back to their state before init_cpu_features(). This matters most for those
// initialised only under a condition (32-bit, ZCR_EL1, GMID_EL1), which would otherwise carry
// values over from an earlier run. The overrides are not touched.
void arm64_ftr_reset_for_test(void)
{
    for (size_t i = 0; i < ARRAY_SIZE(arm64_ftr_regs); i++) {
        struct ftr_reg *r = arm64_ftr_regs[i].reg;

        r->strict_bits = r->visible_bits = r->sanitised = r->hidden_val = 0;
    }
    // Has to be cleared along with the registers, or the next run would not adopt a 32-bit CPU.
    seen_32bit_cpu = false;
}
