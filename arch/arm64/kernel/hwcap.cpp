// ELF hardware capabilities: computed once from the sanitised registers
// after the boot-time CPUs are up, and checked against CPUs that come later.
#define pr_fmt(fmt) "CPU features: " fmt

#include <asm/cpufeature.h>
#include <asm/hwcap.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>

// Computes and stores the capability bits reported to user programs, native and 32-bit. Table rows
// pair a test on an ID register field with a bit to set: setup_elf_hwcaps walks a table, runs each
// row's matches callback and records successes in the three global words. elf_hwcap_fixup then
// withdraws a bit that an erratum spoils. __verify_local_elf_hwcaps later replays the same rows on
// a single CPU, using the words as the record of what was promised. Setup therefore has to come
// before both the fixup and the checks.
u64 elf_hwcap_words[2];
// Starts from the default set rather than zero; table rows only add bits to it.
u32 compat_hwcap_word = COMPAT_ELF_HWCAP_DEFAULT;
u32 compat_hwcap2_word;

void cpu_set_feature(unsigned int num)
{
    WARN_ON(num >= 128);
    // The atomic OR keeps two CPUs setting different bits of one word from losing an update; no
    // ordering with other data is implied. Number 71 lands in word 1 as bit 7.
    if (num < 128)
        __atomic_fetch_or(&elf_hwcap_words[num / 64], 1ULL << (num % 64), __ATOMIC_RELAXED);
}

bool cpu_have_feature(unsigned int num)
{
    // The range test comes first, so an out-of-range number yields false without indexing past the
    // array.
    return num < 128 && (elf_hwcap_words[num / 64] & (1ULL << (num % 64)));
}

u64 cpu_get_elf_hwcap(void) { return elf_hwcap_words[0]; }
// Numbers 64 to 127, rebased: number 64 is bit 0 of this word.
u64 cpu_get_elf_hwcap2(void) { return elf_hwcap_words[1]; }

bool has_user_cpuid_feature(const struct cpu_capability *entry, int scope)
{
    const struct ftr_reg *regp = get_arm64_ftr_reg(entry->sys_reg);
    // Extracting the field from an all-ones value gives field_width ones, which are then shifted
    // into place: width 4 at position 4 gives 0xf0. One hidden bit in the field, or a register
    // without a descriptor, is enough to refuse the capability.
    u64 mask = cpuid_feature_extract_unsigned_field_width(~0ULL, 0, entry->field_width) << entry->field_pos;

    // only what user space is allowed to see counts
    if (!regp || (regp->visible_bits & mask) != mask)
        return false;
    return has_cpuid_feature(entry, scope);
}

// The hwcap member takes a bit number for CAP_HWCAP rows but a ready-made mask for the compat
// types. Callers that need another field width than 4 cannot use this macro.
#define HWCAP_ENTRY(desc, reg, field, signed_, min, type_, cap)                              \
    {.description = desc, .number = 0, .type = ARM64_CPUCAP_SYSTEM_FEATURE,                  \
     .matches = has_user_cpuid_feature, .sys_reg = SYS_##reg, .field_pos = reg##_##field##_SHIFT, \
     .field_width = 4, .min_field_value = (u8)(min), .hwcap_type = type_, .sign = signed_,     \
     .hwcap = cap}
#define HWCAP_CAP(name, reg, field, min, num) \
    HWCAP_ENTRY("KERNEL_HWCAP_" name, reg, field, false, min, CAP_HWCAP, num)
// For fields that hold a signed value. FP and AdvSIMD read 0xf, that is -1, when the unit is
// absent, so a minimum of 0 accepts 0 and 1 but refuses 0xf. Treated as unsigned, 0xf would pass
// as 15.
#define HWCAP_SCAP(name, reg, field, min, num) \
    HWCAP_ENTRY("KERNEL_HWCAP_" name, reg, field, true, min, CAP_HWCAP, num)
// Names no register of its own: the fields to test come from the rows of the list.
#define HWCAP_MULTI(name, list, num)                                                      \
    {.description = "KERNEL_HWCAP_" name, .number = 0, .type = ARM64_CPUCAP_SYSTEM_FEATURE, \
     .matches = cpucap_multi_entry_cap_matches, .hwcap_type = CAP_HWCAP, .hwcap = num,     \
     .match_list = list}

// These rows serve only as tests for the PACA entry. Their type and number stay 0 because the
// enclosing row, not these, is handed to cap_set_elf_hwcap. The empty last row ends the list.
static const struct cpu_capability ptr_auth_hwcap_addr_matches[] = {
    HWCAP_ENTRY(nullptr, ID_AA64ISAR1_EL1, APA, false, 1, 0, 0),
    HWCAP_ENTRY(nullptr, ID_AA64ISAR2_EL1, APA3, false, 1, 0, 0),
    HWCAP_ENTRY(nullptr, ID_AA64ISAR1_EL1, API, false, 1, 0, 0),
    {},
};

static const struct cpu_capability ptr_auth_hwcap_gen_matches[] = {
    HWCAP_ENTRY(nullptr, ID_AA64ISAR1_EL1, GPA, false, 1, 0, 0),
    HWCAP_ENTRY(nullptr, ID_AA64ISAR2_EL1, GPA3, false, 1, 0, 0),
    HWCAP_ENTRY(nullptr, ID_AA64ISAR1_EL1, GPI, false, 1, 0, 0),
    {},
};

// Several rows may test one field with different minimums: an AES field of 2 sets both AES and
// PMULL, while 1 sets AES alone. The last argument is the bit number and must agree with the
// position of the name in hwcap_str. The empty last row has a null matches pointer, which is what
// ends the walks.
const struct cpu_capability arm64_elf_hwcaps[] = {
    HWCAP_CAP("PMULL", ID_AA64ISAR0_EL1, AES, 2, 4),
    HWCAP_CAP("AES", ID_AA64ISAR0_EL1, AES, 1, 3),
    HWCAP_CAP("SHA1", ID_AA64ISAR0_EL1, SHA1, 1, 5),
    HWCAP_CAP("SHA2", ID_AA64ISAR0_EL1, SHA2, 1, 6),
    HWCAP_CAP("SHA512", ID_AA64ISAR0_EL1, SHA2, 2, 21),
    HWCAP_CAP("CRC32", ID_AA64ISAR0_EL1, CRC32, 1, 7),
    HWCAP_CAP("ATOMICS", ID_AA64ISAR0_EL1, ATOMIC, 2, 8),
    HWCAP_CAP("ASIMDRDM", ID_AA64ISAR0_EL1, RDM, 1, 12),
    HWCAP_CAP("SHA3", ID_AA64ISAR0_EL1, SHA3, 1, 17),
    HWCAP_CAP("SM3", ID_AA64ISAR0_EL1, SM3, 1, 18),
    HWCAP_CAP("SM4", ID_AA64ISAR0_EL1, SM4, 1, 19),
    HWCAP_CAP("ASIMDDP", ID_AA64ISAR0_EL1, DP, 1, 20),
    HWCAP_CAP("ASIMDFHM", ID_AA64ISAR0_EL1, FHM, 1, 23),
    HWCAP_CAP("FLAGM", ID_AA64ISAR0_EL1, TS, 1, 27),
    HWCAP_CAP("FLAGM2", ID_AA64ISAR0_EL1, TS, 2, 71),
    HWCAP_CAP("RNG", ID_AA64ISAR0_EL1, RNDR, 1, 80),
    HWCAP_SCAP("FP", ID_AA64PFR0_EL1, FP, 0, 0),
    HWCAP_SCAP("FPHP", ID_AA64PFR0_EL1, FP, 1, 9),
    HWCAP_SCAP("ASIMD", ID_AA64PFR0_EL1, AdvSIMD, 0, 1),
    HWCAP_SCAP("ASIMDHP", ID_AA64PFR0_EL1, AdvSIMD, 1, 10),
    HWCAP_CAP("DIT", ID_AA64PFR0_EL1, DIT, 1, 24),
    HWCAP_CAP("DCPOP", ID_AA64ISAR1_EL1, DPB, 1, 16),
    HWCAP_CAP("DCPODP", ID_AA64ISAR1_EL1, DPB, 2, 64),
    HWCAP_CAP("JSCVT", ID_AA64ISAR1_EL1, JSCVT, 1, 13),
    HWCAP_CAP("FCMA", ID_AA64ISAR1_EL1, FCMA, 1, 14),
    HWCAP_CAP("LRCPC", ID_AA64ISAR1_EL1, LRCPC, 1, 15),
    HWCAP_CAP("ILRCPC", ID_AA64ISAR1_EL1, LRCPC, 2, 26),
    HWCAP_CAP("FRINT", ID_AA64ISAR1_EL1, FRINTTS, 1, 72),
    HWCAP_CAP("SB", ID_AA64ISAR1_EL1, SB, 1, 29),
    HWCAP_CAP("BF16", ID_AA64ISAR1_EL1, BF16, 1, 78),
    HWCAP_CAP("EBF16", ID_AA64ISAR1_EL1, BF16, 2, 96),
    HWCAP_CAP("DGH", ID_AA64ISAR1_EL1, DGH, 1, 79),
    HWCAP_CAP("I8MM", ID_AA64ISAR1_EL1, I8MM, 1, 77),
    HWCAP_CAP("USCAT", ID_AA64MMFR2_EL1, AT, 1, 25),
    HWCAP_CAP("SVE", ID_AA64PFR0_EL1, SVE, 1, 22),
    HWCAP_CAP("SVE2", ID_AA64ZFR0_EL1, SVEver, 1, 65),
    HWCAP_CAP("SVEAES", ID_AA64ZFR0_EL1, AES, 1, 66),
    HWCAP_CAP("SVEPMULL", ID_AA64ZFR0_EL1, AES, 2, 67),
    HWCAP_CAP("SVEBITPERM", ID_AA64ZFR0_EL1, BitPerm, 1, 68),
    HWCAP_CAP("SVEBF16", ID_AA64ZFR0_EL1, BF16, 1, 76),
    HWCAP_CAP("SVE_EBF16", ID_AA64ZFR0_EL1, BF16, 2, 97),
    HWCAP_CAP("SVESHA3", ID_AA64ZFR0_EL1, SHA3, 1, 69),
    HWCAP_CAP("SVESM4", ID_AA64ZFR0_EL1, SM4, 1, 70),
    HWCAP_CAP("SVEI8MM", ID_AA64ZFR0_EL1, I8MM, 1, 73),
    HWCAP_CAP("SVEF32MM", ID_AA64ZFR0_EL1, F32MM, 1, 74),
    HWCAP_CAP("SVEF64MM", ID_AA64ZFR0_EL1, F64MM, 1, 75),
    HWCAP_CAP("SSBS", ID_AA64PFR1_EL1, SSBS, 2, 28),
    HWCAP_CAP("BTI", ID_AA64PFR1_EL1, BT, 1, 81),
    HWCAP_MULTI("PACA", ptr_auth_hwcap_addr_matches, 30),
    HWCAP_MULTI("PACG", ptr_auth_hwcap_gen_matches, 31),
    HWCAP_CAP("ECV", ID_AA64MMFR0_EL1, ECV, 1, 83),
    HWCAP_CAP("AFP", ID_AA64MMFR1_EL1, AFP, 1, 84),
    HWCAP_CAP("RPRES", ID_AA64ISAR2_EL1, RPRES, 1, 85),
    HWCAP_CAP("WFXT", ID_AA64ISAR2_EL1, WFxT, 2, 95),
    {},
};

// System scope gives the value sanitised across CPUs; other scopes read the register of the CPU
// running this code, so the caller must already be on the CPU in question.
static u64 scoped_reg(u32 encoding, int scope)
{
    return scope == ARM64_CPUCAP_SCOPE_SYSTEM ? read_sanitised_ftr_reg(encoding)
                                              : __read_sysreg_by_encoding(encoding);
}

// Needs its own callback because NEON depends on three fields together, and an ordinary row tests
// one. If the SIMDSP, SIMDInt or SIMDLS field is zero, the bit is withheld.
static bool compat_has_neon(const struct cpu_capability *cap, int scope)
{
    u64 mvfr1 = scoped_reg(SYS_MVFR1_EL1, scope);

    return cpuid_feature_extract_unsigned_field(mvfr1, MVFR1_EL1_SIMDSP_SHIFT) &&
           cpuid_feature_extract_unsigned_field(mvfr1, MVFR1_EL1_SIMDInt_SHIFT) &&
           cpuid_feature_extract_unsigned_field(mvfr1, MVFR1_EL1_SIMDLS_SHIFT);
}

// Unlike the native rows, the last argument is a mask that is ORed in directly, not a bit number.
#define COMPAT_ENTRY(desc, reg, field, min, type_, mask) \
    HWCAP_ENTRY(desc, reg, field, false, min, type_, mask)

// VFP and VFPv3 share one test, so they are granted or withheld together. PMULL and AES again
// split one field by minimum, 2 and 1.
const struct cpu_capability compat_elf_hwcaps[] = {
    {.description = "COMPAT_HWCAP_NEON", .number = 0, .type = ARM64_CPUCAP_SYSTEM_FEATURE,
     .matches = compat_has_neon, .hwcap_type = CAP_COMPAT_HWCAP, .hwcap = COMPAT_HWCAP_NEON},
    COMPAT_ENTRY("COMPAT_HWCAP_VFPv4", MVFR1_EL1, SIMDFMAC, 1, CAP_COMPAT_HWCAP, COMPAT_HWCAP_VFPv4),
    COMPAT_ENTRY("COMPAT_HWCAP_VFP", MVFR0_EL1, FPDP, 2, CAP_COMPAT_HWCAP, COMPAT_HWCAP_VFP),
    COMPAT_ENTRY("COMPAT_HWCAP_VFPv3", MVFR0_EL1, FPDP, 2, CAP_COMPAT_HWCAP, COMPAT_HWCAP_VFPv3),
    COMPAT_ENTRY("COMPAT_HWCAP2_PMULL", ID_ISAR5_EL1, AES, 2, CAP_COMPAT_HWCAP2, COMPAT_HWCAP2_PMULL),
    COMPAT_ENTRY("COMPAT_HWCAP2_AES", ID_ISAR5_EL1, AES, 1, CAP_COMPAT_HWCAP2, COMPAT_HWCAP2_AES),
    COMPAT_ENTRY("COMPAT_HWCAP2_SHA1", ID_ISAR5_EL1, SHA1, 1, CAP_COMPAT_HWCAP2, COMPAT_HWCAP2_SHA1),
    COMPAT_ENTRY("COMPAT_HWCAP2_SHA2", ID_ISAR5_EL1, SHA2, 1, CAP_COMPAT_HWCAP2, COMPAT_HWCAP2_SHA2),
    COMPAT_ENTRY("COMPAT_HWCAP2_CRC32", ID_ISAR5_EL1, CRC32, 1, CAP_COMPAT_HWCAP2, COMPAT_HWCAP2_CRC32),
    {},
};

// Indexed by capability number, with the second word starting at 64. The gap holds null pointers,
// so code walking the array has to skip them.
const char *const hwcap_str[KERNEL_HWCAP_NR] = {
    "fp", "asimd", "evtstrm", "aes", "pmull", "sha1", "sha2", "crc32", "atomics", "fphp",
    "asimdhp", "cpuid", "asimdrdm", "jscvt", "fcma", "lrcpc", "dcpop", "sha3", "sm3", "sm4",
    "asimddp", "sha512", "sve", "asimdfhm", "dit", "uscat", "ilrcpc", "flagm", "ssbs", "sb",
    "paca", "pacg",
    // 32..63 have no name
    [64] = "dcpodp", "sve2", "sveaes", "svepmull", "svebitperm", "svesha3", "svesm4", "flagm2",
    "frint", "svei8mm", "svef32mm", "svef64mm", "svebf16", "i8mm", "bf16", "dgh", "rng", "bti",
    "mte", "ecv", "afp", "rpres", "mte3", "sme", "smei16i64", "smef64f64", "smei8i32",
    "smef16f32", "smeb16f32", "smef32f32", "smefa64", "wfxt", "ebf16", "sveebf16",
};

// Indexed by bit position in compat_hwcap_word; null marks a bit without a name here.
const char *const compat_hwcap_str[22] = {
    "swp", "half", "thumb", nullptr, "fastmult", nullptr, "vfp", "edsp", nullptr, nullptr,
    nullptr, nullptr, "neon", "vfpv3", nullptr, "tls", "vfpv4", "idiva", "idivt", nullptr,
    "lpae", "evtstrm",
};

const char *const compat_hwcap2_str[5] = {"aes", "pmull", "sha1", "sha2", "crc32"};

// Only ever adds bits, so running setup for the native table and then for the compat one
// accumulates results.
static void cap_set_elf_hwcap(const struct cpu_capability *cap)
{
    switch (cap->hwcap_type) {
    case CAP_HWCAP: cpu_set_feature(cap->hwcap); break;
    case CAP_COMPAT_HWCAP: compat_hwcap_word |= (u32)cap->hwcap; break;
    case CAP_COMPAT_HWCAP2: compat_hwcap2_word |= (u32)cap->hwcap; break;
    default: WARN_ON(1); break;
    }
}

// Counterpart of cap_set_elf_hwcap: the two switches must treat each type alike, or the later
// check would look at a different word than setup wrote.
static bool cpus_have_elf_hwcap(const struct cpu_capability *cap)
{
    switch (cap->hwcap_type) {
    case CAP_HWCAP: return cpu_have_feature(cap->hwcap);
    case CAP_COMPAT_HWCAP: return (compat_hwcap_word & cap->hwcap) != 0;
    case CAP_COMPAT_HWCAP2: return (compat_hwcap2_word & cap->hwcap) != 0;
    default: WARN_ON(1); return false;
    }
}

void setup_elf_hwcaps(const struct cpu_capability *hwcaps)
{
    // user space may always read the ID registers through the emulated MRS
    cpu_set_feature(KERNEL_HWCAP_CPUID);
    // Each row is tested in the default scope for its type, and a null matches pointer ends the
    // table.
    for (; hwcaps->matches; hwcaps++)
        if (hwcaps->matches(hwcaps, cpucap_default_scope(hwcaps)))
            cap_set_elf_hwcap(hwcaps);
}

// Has to run after the compat table has gone through setup_elf_hwcaps, which would otherwise set
// the bit again. With the bit cleared, the check of later CPUs skips the AES row as well.
void elf_hwcap_fixup(void)
{
    // erratum 1742098: 32-bit AES instructions can corrupt results
    if (system_has_cap(ARM64_WORKAROUND_1742098))
        compat_hwcap2_word &= ~(u32)COMPAT_HWCAP2_AES;
}

// Must run on the CPU being checked. Extra features on that CPU are ignored; what matters is that
// it has everything already advertised, since a program may be moved to it at any time.
void __verify_local_elf_hwcaps(const struct cpu_capability *caps)
{
    for (; caps->matches; caps++) {
        if (!cpus_have_elf_hwcap(caps))
            continue;
        if (!caps->matches(caps, ARM64_CPUCAP_SCOPE_LOCAL_CPU)) {
            pr_crit("CPU%d: missing HWCAP: %s\n", cpu_this_id(), caps->description);
            // One missing capability is enough to reject the CPU, so the walk ends at the first.
            cpu_die_early();
            return;
        }
    }
}

void elf_hwcaps_reset_for_test(void)
{
    elf_hwcap_words[0] = elf_hwcap_words[1] = 0;
    compat_hwcap_word = COMPAT_ELF_HWCAP_DEFAULT;
    compat_hwcap2_word = 0;
}
