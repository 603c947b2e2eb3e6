// CPU errata: known defects of particular processor models, detected per CPU
// from MIDR_EL1, REVIDR_EL1 and CTR_EL0 and turned into capabilities. The
// workarounds live at their sites (alternatives); a few enable callbacks here.
#define pr_fmt(fmt) "CPU features: " fmt

#include <asm/cpufeature.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/spinlock.h>

// Decides which defects apply to the calling CPU by comparing its identification registers with
// tables of models and revisions. arm64_errata ties it together: an entry names a capability, a
// matcher and the matcher's data, which is a single range, a range list or a match_list of
// alternative entries. Matchers read the registers of the CPU they run on, so they have to be run
// on the CPU being judged. Some entries also name an enable callback that applies a setting for
// the workaround. This helper tests the model range first and then lets REVIDR excuse an exact
// revision.
static bool is_affected_midr_range_raw(const struct cpu_capability *entry, u32 midr)
{
    if (!is_midr_in_range(midr, &entry->midr_range))
        return false;
    // fixed at this exact variant/revision when REVIDR has a bit of the mask
    midr &= MIDR_REVISION_MASK | MIDR_VARIANT_MASK;
    // From here midr holds just variant and revision, the form in which midr_rv is stored. An r0p4
    // part with REVIDR bit 8 set is excused by a53_843419_fixes, while r0p3 with the same bit
    // stays affected.
    u64 revidr = read_cpuid_revidr();
    // A null fixed_revs means no exceptions, and a zero revidr_mask ends the list, so a real entry
    // needs at least one mask bit.
    for (const struct arm64_midr_revidr *fix = entry->fixed_revs; fix && fix->revidr_mask; fix++)
        if (midr == fix->midr_rv && (revidr & fix->revidr_mask))
            return false;
    return true;
}

// Matcher for entries with a single midr_range, and the one that honours fixed_revs.
bool is_affected_midr_range(const struct cpu_capability *entry, int scope)
{
    // A wrong scope is reported but does not stop the match, which still answers for the calling
    // CPU.
    WARN_ON(scope != ARM64_CPUCAP_SCOPE_LOCAL_CPU);
    return is_affected_midr_range_raw(entry, read_cpuid_id());
}

// Matcher for entries with a midr_range_list. It does not look at REVIDR, so fixed_revs would have
// no effect on such an entry; a revision fixed that way needs is_affected_midr_range.
bool is_affected_midr_range_list(const struct cpu_capability *entry, int scope)
{
    WARN_ON(scope != ARM64_CPUCAP_SCOPE_LOCAL_CPU);
    return is_midr_in_range_list(read_cpuid_id(), entry->midr_range_list);
}

// Compares implementer, architecture and the top four bits of the part number, and ignores variant
// and revision. With this mask 0x510f8010 and 0x510f8050 both become 0x510f8000 and count as the
// same family.
bool is_kryo_midr(const struct cpu_capability *entry, int scope)
{
    WARN_ON(scope != ARM64_CPUCAP_SCOPE_LOCAL_CPU);
    // Kryo parts differ only in the implementer-specific low part number bits
    return (read_cpuid_id() & 0xff0ff000U) == (entry->midr_range.model & 0xff0ff000U);
}

// Finds a CPU whose cache type register disagrees with the system-wide value, in which case the
// table entry enables trapping of accesses to that register.
bool has_mismatched_cache_type(const struct cpu_capability *entry, int scope)
{
    // Differences outside the strict bits are tolerated, so the system value and both local values
    // are masked before they are compared.
    u64 mask = get_arm64_ftr_reg(SYS_CTR_EL0)->strict_bits;
    u64 sys = read_sanitised_ftr_reg(SYS_CTR_EL0) & mask;
    u64 ctr_raw, ctr_real;

    WARN_ON(scope != ARM64_CPUCAP_SCOPE_LOCAL_CPU);
    // A CPU whose IDC is only implied by CLIDR still differs from a system
    // that has it when both its raw and effective values differ.
    ctr_raw = __read_sysreg_by_encoding(SYS_CTR_EL0) & mask;
    // The effective value takes CLIDR into account as well as the register itself.
    ctr_real = ctr_el0_effective(__read_sysreg_by_encoding(SYS_CTR_EL0), read_cpu_clidr()) & mask;
    // Agreement of either value is enough. If the system has IDC 1, and this CPU reads 0 but has
    // an effective 1, then ctr_real equals sys and there is no mismatch, provided the other strict
    // bits agree.
    return ctr_real != sys && ctr_raw != sys;
}

// A listed model alone is not enough: the CPU must also be running at EL2. The scope warning comes
// from the list matcher it calls.
bool has_cortex_a76_erratum_1463225(const struct cpu_capability *entry, int scope)
{
    return is_affected_midr_range_list(entry, scope) && cpu_running_at_el2();
}

// The model is fixed in the code and not taken from the entry, so adding a range to the table
// entry would not widen the match.
bool has_neoverse_n1_erratum_1542419(const struct cpu_capability *entry, int scope)
{
    u32 midr = read_cpuid_id();
    // Read from this CPU's own register, not the system-wide value, because the answer concerns
    // the local CPU.
    bool has_dic = __read_sysreg_by_encoding(SYS_CTR_EL0) & (1UL << CTR_EL0_DIC_SHIFT);
    const struct midr_range range = MIDR_ALL_VERSIONS(MIDR_NEOVERSE_N1);

    WARN_ON(scope != ARM64_CPUCAP_SCOPE_LOCAL_CPU);
    return is_midr_in_range(midr, &range) && has_dic;
}

// Narrows step by step: listed model, then entry at EL2, then multi-threading somewhere in the
// system. The first two are tested on the calling CPU, the last one across CPUs.
bool needs_tx2_tvm_workaround(const struct cpu_capability *entry, int scope)
{
    if (!is_affected_midr_range_list(entry, scope) || !cpu_entered_at_el2())
        return false;
    // only multi-threaded parts (some CPU with a non-zero Aff0) are affected
    return cpu_any_affinity0_nonzero();
}

// Protects the user-visible mask of ID_AA64ISAR1_EL1 against the other CPUs
// running the same enable callback.
static DEFINE_SPINLOCK(user_mask_lock);

// Hides the BF16 field from the user-visible view of the register. The hardware register is not
// written, and running this on several CPUs gives the same result as running it once.
void cpu_clear_bf16_from_user_emulation(const struct cpu_capability *cap)
{
    struct ftr_reg *regp = get_arm64_ftr_reg(SYS_ID_AA64ISAR1_EL1);

    if (!regp)
        return;
    // The update below reads, changes and writes back the mask; without the lock, two CPUs could
    // overwrite each other's change.
    spin_lock(&user_mask_lock);
    // Clears the whole four-bit field and leaves the visibility of the neighbouring fields as it
    // was.
    regp->visible_bits &= ~(0xfULL << ID_AA64ISAR1_EL1_BF16_SHIFT);
    spin_unlock(&user_mask_lock);
}

// Common form of a table entry. C++ wants designated initialisers in member order, so extra fields
// passed here must belong after .matches and follow that order among themselves.
#define ERRATUM(num, desc, match, ...) \
    {.description = desc, .number = num, .type = ARM64_CPUCAP_LOCAL_CPU_ERRATUM, .matches = match, __VA_ARGS__}
// Both ends of the range are included: 0, 0, 1, 2 runs from r0p0 up to r1p2. Extra fields land
// after .midr_range, which suits .fixed_revs but not .enable, as that member comes earlier.
#define ERRATUM_RANGE(num, desc, m, v_min, r_min, v_max, r_max, ...)                           \
    ERRATUM(num, desc, is_affected_midr_range, .midr_range = MIDR_RANGE(m, v_min, r_min, v_max, r_max), \
            __VA_ARGS__)
// Variant and revision are four bits each, so 0xf, 0xf as upper end takes in every version of the
// model.
#define ERRATUM_ALL(num, desc, m) ERRATUM_RANGE(num, desc, m, 0, 0, 0xf, 0xf)
// Extra fields go before .midr_range_list, so .enable can be passed here. __VA_OPT__ adds the
// comma only when there are extras; otherwise two commas would meet and the initialiser would not
// compile.
#define ERRATUM_LIST(num, desc, list, ...) \
    ERRATUM(num, desc, is_affected_midr_range_list, __VA_ARGS__ __VA_OPT__(,) .midr_range_list = list)
// entries of a match_list carry no number or description of their own
#define SUB_RANGE(m, v_min, r_min, v_max, r_max, ...)                                    \
    {.type = ARM64_CPUCAP_LOCAL_CPU_ERRATUM, .matches = is_affected_midr_range,           \
     .midr_range = MIDR_RANGE(m, v_min, r_min, v_max, r_max), __VA_ARGS__}
// Lets a plain range list stand as one alternative inside a match_list.
#define SUB_LIST(list) \
    {.type = ARM64_CPUCAP_LOCAL_CPU_ERRATUM, .matches = is_affected_midr_range_list, .midr_range_list = list}
// The version limits are only filler, since is_kryo_midr compares nothing but model bits.
#define SUB_KRYO(m) \
    {.type = ARM64_CPUCAP_LOCAL_CPU_ERRATUM, .matches = is_kryo_midr, .midr_range = MIDR_RANGE(m, 0, 0, 0xf, 0xf)}

// The second range lies within the first. Both errata lead to the same capability, so a part at
// r0p1 is matched by the first row already.
static const struct midr_range workaround_clean_cache[] = {
    MIDR_RANGE(MIDR_CORTEX_A53, 0, 0, 0, 2), // errata 826319, 827319, 824069
    MIDR_RANGE(MIDR_CORTEX_A53, 0, 0, 0, 1), // erratum 819472
    {},
};

// The revision must match exactly; the empty entry supplies the zero mask that ends the search.
static const struct arm64_midr_revidr a53_843419_fixes[] = {
    {MIDR_CPU_VAR_REV(0, 4), 1U << 8}, // fixed in r0p4 with REVIDR bit 8
    {},
};

// Full capability entries instead of plain ranges, because a midr_range has no place for the
// REVIDR exceptions that the first row needs.
static const struct cpu_capability erratum_843419_list[] = {
    SUB_RANGE(MIDR_CORTEX_A53, 0, 0, 0, 4, .fixed_revs = a53_843419_fixes),
    SUB_RANGE(MIDR_BRAHMA_B53, 0, 0, 0, 0),
    {},
};

// MIDR_REV admits one exact revision, so the last model matches at r10p4 and at no other.
static const struct midr_range erratum_845719_list[] = {
    MIDR_RANGE(MIDR_CORTEX_A53, 0, 0, 0, 4),
    MIDR_REV(MIDR_BRAHMA_B53, 0, 0),
    MIDR_REV(0x510f8010, 0xa, 0x4), // Kryo 2xx silver r10p4
    {},
};

// Whole models are listed, so variant and revision play no part in this capability.
static const struct midr_range cavium_erratum_23154_cpus[] = {
    MIDR_ALL_VERSIONS(MIDR_CAVIUM_THUNDERX), MIDR_ALL_VERSIONS(MIDR_THUNDERX_81XX),
    MIDR_ALL_VERSIONS(MIDR_THUNDERX_83XX),   MIDR_ALL_VERSIONS(0x430f0b10),
    MIDR_ALL_VERSIONS(0x430f0b20),           MIDR_ALL_VERSIONS(0x430f0b30),
    MIDR_ALL_VERSIONS(0x430f0b40),           MIDR_ALL_VERSIONS(0x430f0b50),
    MIDR_ALL_VERSIONS(0x430f0b60),           {},
};

static const struct midr_range cavium_erratum_27456_list[] = {
    MIDR_RANGE(MIDR_CAVIUM_THUNDERX, 0, 0, 1, 1),
    MIDR_REV(MIDR_THUNDERX_81XX, 0, 0),
    {},
};

// Reaches one revision further than cavium_erratum_27456_list for the first model: an r1p2 part
// gets this capability but not that one.
static const struct midr_range cavium_erratum_30115_cpus[] = {
    MIDR_RANGE(MIDR_CAVIUM_THUNDERX, 0, 0, 1, 2),
    MIDR_RANGE(MIDR_THUNDERX_81XX, 0, 0, 0, 2),
    MIDR_REV(MIDR_THUNDERX_83XX, 0, 0),
    {},
};

// The two rows need different matchers, one with a version range and one by family, which a plain
// range list could not express.
static const struct cpu_capability qcom_erratum_1003_list[] = {
    SUB_RANGE(MIDR_QCOM_FALKOR_V1, 0, 0, 0, 0),
    SUB_KRYO(MIDR_QCOM_KRYO),
    {},
};

// Used through SUB_LIST as one alternative of repeat_tlbi_list, so a model affected in all its
// versions can be added here.
static const struct midr_range broken_tlbi_all[] = {
    MIDR_ALL_VERSIONS(0x410fd900), MIDR_ALL_VERSIONS(0x410fd8c0), MIDR_ALL_VERSIONS(MIDR_CORTEX_A76),
    MIDR_ALL_VERSIONS(0x410fd0e0), MIDR_ALL_VERSIONS(MIDR_CORTEX_A77), MIDR_ALL_VERSIONS(MIDR_CORTEX_A78),
    MIDR_ALL_VERSIONS(0x410fd420), MIDR_ALL_VERSIONS(MIDR_CORTEX_A78C), MIDR_ALL_VERSIONS(MIDR_CORTEX_A710),
    MIDR_ALL_VERSIONS(MIDR_CORTEX_X1), MIDR_ALL_VERSIONS(0x410fd4c0), MIDR_ALL_VERSIONS(MIDR_CORTEX_X2),
    MIDR_ALL_VERSIONS(0x410fd4e0), MIDR_ALL_VERSIONS(0x410fd820), MIDR_ALL_VERSIONS(0x410fd850),
    MIDR_ALL_VERSIONS(MIDR_NEOVERSE_N1), MIDR_ALL_VERSIONS(MIDR_NEOVERSE_N2),
    MIDR_ALL_VERSIONS(MIDR_NEOVERSE_V1), MIDR_ALL_VERSIONS(0x410fd4f0), MIDR_ALL_VERSIONS(0x410fd840),
    MIDR_ALL_VERSIONS(0x410fd830), MIDR_ALL_VERSIONS(0x4e0f0100), MIDR_ALL_VERSIONS(0x6d0fd490),
    {},
};

// Alternatives may overlap. MIDR_CORTEX_A76 at r3p1 lies outside its own row, which ends at r3p0,
// but still matches through broken_tlbi_all.
static const struct cpu_capability repeat_tlbi_list[] = {
    SUB_RANGE(MIDR_QCOM_FALKOR_V1, 0, 0, 0, 0),
    SUB_KRYO(MIDR_QCOM_KRYO),
    SUB_RANGE(MIDR_CORTEX_A76, 0, 0, 3, 0),
    SUB_RANGE(0x510f8040, 0xc, 0xe, 0xf, 0xe), // Kryo 4xx gold
    SUB_RANGE(MIDR_CORTEX_A55, 0, 0, 0xf, 0xf),
    SUB_RANGE(MIDR_CORTEX_A510, 0, 0, 1, 1),
    SUB_LIST(broken_tlbi_all),
    {},
};

// The entry using this list has the weak feature type, unlike those built with ERRATUM_LIST.
static const struct midr_range erratum_1418040_list[] = {
    MIDR_RANGE(MIDR_CORTEX_A76, 0, 0, 3, 1),
    MIDR_RANGE(MIDR_NEOVERSE_N1, 0, 0, 3, 1),
    MIDR_RANGE(0x510f8040, 0xc, 0xe, 0xf, 0xf),
    {},
};

// Several errata share one capability, so a match does not tell which of them the CPU has.
static const struct midr_range erratum_speculative_at_list[] = {
    MIDR_RANGE(MIDR_CORTEX_A76, 0, 0, 2, 0), // 1165522
    MIDR_ALL_VERSIONS(MIDR_CORTEX_A57),      // 1319367
    MIDR_ALL_VERSIONS(MIDR_CORTEX_A72),
    MIDR_RANGE(MIDR_CORTEX_A55, 0, 0, 2, 0), // 1530923
    MIDR_REV(0x510f8050, 0xd, 0xe),
    {},
};

// Names only the candidate models; has_cortex_a76_erratum_1463225 adds the EL2 condition.
static const struct midr_range erratum_1463225_list[] = {
    MIDR_RANGE(MIDR_CORTEX_A76, 0, 0, 3, 1),
    MIDR_RANGE(0x510f8040, 0xc, 0xe, 0xf, 0xf),
    {},
};

// Shared by two entries. The PRFM one needs just the model, while the TVM one adds conditions, so
// a CPU can have the first capability without the second. A change here affects both.
static const struct midr_range tx2_family_cpus[] = {
    MIDR_ALL_VERSIONS(MIDR_BRCM_VULCAN),
    MIDR_ALL_VERSIONS(MIDR_CAVIUM_THUNDERX2),
    {},
};

static const struct midr_range trbe_overwrite_fill_mode_cpus[] = {
    MIDR_ALL_VERSIONS(MIDR_NEOVERSE_N2), MIDR_ALL_VERSIONS(0x6d0fd490),
    MIDR_ALL_VERSIONS(MIDR_CORTEX_A710), MIDR_RANGE(MIDR_CORTEX_X2, 0, 0, 2, 0),
    {},
};

// Unlike the lists before and after it, this one has no MIDR_CORTEX_X2 row, so the three cannot be
// merged.
static const struct midr_range tsb_flush_fail_cpus[] = {
    MIDR_ALL_VERSIONS(MIDR_NEOVERSE_N2), MIDR_ALL_VERSIONS(0x6d0fd490),
    MIDR_ALL_VERSIONS(MIDR_CORTEX_A710), {},
};

// Same rows as trbe_overwrite_fill_mode_cpus, but for a different capability, so a change to one
// list does not carry over to the other.
static const struct midr_range trbe_write_out_of_range_cpus[] = {
    MIDR_ALL_VERSIONS(MIDR_NEOVERSE_N2), MIDR_ALL_VERSIONS(0x6d0fd490),
    MIDR_ALL_VERSIONS(MIDR_CORTEX_A710), MIDR_RANGE(MIDR_CORTEX_X2, 0, 0, 2, 0),
    {},
};

// The first range starts at r0p1, which leaves an r0p0 part of that model unmatched.
static const struct midr_range erratum_1742098_list[] = {
    MIDR_RANGE(MIDR_CORTEX_A57, 0, 1, 0xf, 0xf),
    MIDR_ALL_VERSIONS(MIDR_CORTEX_A72),
    {},
};

// The table entry covers r0p0 to r1p1, so this excuses only its last revision, and only with
// REVIDR bit 25 set. Such a CPU does not match, so it gives no cause to hide BF16.
static const struct arm64_midr_revidr a510_2658417_fixes[] = {
    {MIDR_CPU_VAR_REV(1, 1), 1U << 25},
    {},
};

static const struct midr_range speculative_ssbs_cpus[] = {
    MIDR_ALL_VERSIONS(MIDR_CORTEX_A76), MIDR_ALL_VERSIONS(MIDR_CORTEX_A77),
    MIDR_ALL_VERSIONS(MIDR_CORTEX_A78), MIDR_ALL_VERSIONS(MIDR_CORTEX_A78C),
    MIDR_ALL_VERSIONS(MIDR_CORTEX_A710), MIDR_ALL_VERSIONS(0x410fd4d0),
    MIDR_ALL_VERSIONS(0x410fd810), MIDR_ALL_VERSIONS(0x410fd870),
    MIDR_ALL_VERSIONS(MIDR_CORTEX_X1), MIDR_ALL_VERSIONS(0x410fd4c0),
    MIDR_ALL_VERSIONS(MIDR_CORTEX_X2), MIDR_ALL_VERSIONS(0x410fd4e0),
    MIDR_ALL_VERSIONS(0x410fd820), MIDR_ALL_VERSIONS(0x410fd850),
    MIDR_ALL_VERSIONS(MIDR_NEOVERSE_N1), MIDR_ALL_VERSIONS(MIDR_NEOVERSE_N2),
    MIDR_ALL_VERSIONS(0x410fd8e0), MIDR_ALL_VERSIONS(MIDR_NEOVERSE_V1),
    MIDR_ALL_VERSIONS(0x410fd4f0), MIDR_ALL_VERSIONS(0x410fd840),
    MIDR_ALL_VERSIONS(0x410fd830), {},
};

// The empty entry marks the end, so new entries go before it. Those with the weak feature type are
// written out in full because ERRATUM fixes the type. The 2658417 entry is spelled out as well: it
// needs .enable before .midr_range and .fixed_revs after it, and ERRATUM_RANGE can only append. An
// entry whose matcher is cpucap_multi_entry_cap_matches keeps its number, description and callback
// here, while the model data sits in its match_list.
const struct cpu_capability arm64_errata[] = {
    ERRATUM_LIST(ARM64_WORKAROUND_CLEAN_CACHE, "ARM errata 826319, 827319, 824069, or 819472",
                 workaround_clean_cache, .enable = cpu_enable_cache_maint_trap),
    ERRATUM_RANGE(ARM64_WORKAROUND_DEVICE_LOAD_ACQUIRE, "ARM erratum 832075", MIDR_CORTEX_A57, 0, 0, 1, 2),
    ERRATUM_RANGE(ARM64_WORKAROUND_834220, "ARM erratum 834220", MIDR_CORTEX_A57, 0, 0, 1, 2),
    ERRATUM(ARM64_WORKAROUND_843419, "ARM erratum 843419", cpucap_multi_entry_cap_matches,
            .match_list = erratum_843419_list),
    ERRATUM_LIST(ARM64_WORKAROUND_845719, "ARM erratum 845719", erratum_845719_list),
    ERRATUM_LIST(ARM64_WORKAROUND_CAVIUM_23154, "Cavium errata 23154 and 38545", cavium_erratum_23154_cpus),
    ERRATUM_LIST(ARM64_WORKAROUND_CAVIUM_27456, "Cavium erratum 27456", cavium_erratum_27456_list),
    ERRATUM_LIST(ARM64_WORKAROUND_CAVIUM_30115, "Cavium erratum 30115", cavium_erratum_30115_cpus),
    ERRATUM(ARM64_MISMATCHED_CACHE_TYPE, "Mismatched cache type (CTR_EL0)", has_mismatched_cache_type,
            .enable = cpu_enable_trap_ctr_access),
    ERRATUM(ARM64_WORKAROUND_QCOM_FALKOR_E1003, "Qualcomm Technologies Falkor/Kryo erratum 1003",
            cpucap_multi_entry_cap_matches, .match_list = qcom_erratum_1003_list),
    ERRATUM(ARM64_WORKAROUND_REPEAT_TLBI, "Broken broadcast TLBI completion",
            cpucap_multi_entry_cap_matches, .match_list = repeat_tlbi_list),
    ERRATUM_ALL(ARM64_WORKAROUND_858921, "ARM erratum 858921", MIDR_CORTEX_A73),
    ERRATUM(ARM64_SPECTRE_V2, "Spectre-v2", has_spectre_v2, .enable = spectre_v2_enable_mitigation),
    ERRATUM(ARM64_SPECTRE_V3A, "Spectre-v3a", has_spectre_v3a, .enable = spectre_v3a_enable_mitigation),
    ERRATUM(ARM64_SPECTRE_V4, "Spectre-v4", has_spectre_v4, .enable = spectre_v4_enable_mitigation),
    ERRATUM(ARM64_SPECTRE_BHB, "Spectre-BHB", is_spectre_bhb_affected,
            .enable = spectre_bhb_enable_mitigation),
    {.description = "ARM erratum 1418040", .number = ARM64_WORKAROUND_1418040,
     .type = ARM64_CPUCAP_WEAK_LOCAL_CPU_FEATURE, .matches = is_affected_midr_range_list,
     .midr_range_list = erratum_1418040_list},
    ERRATUM_LIST(ARM64_WORKAROUND_SPECULATIVE_AT, "ARM errata 1165522, 1319367, or 1530923",
                 erratum_speculative_at_list),
    ERRATUM(ARM64_WORKAROUND_1463225, "ARM erratum 1463225", has_cortex_a76_erratum_1463225,
            .midr_range_list = erratum_1463225_list),
    ERRATUM(ARM64_WORKAROUND_CAVIUM_TX2_219_TVM, "Cavium ThunderX2 erratum 219 (KVM guest sysreg trapping)",
            needs_tx2_tvm_workaround, .midr_range_list = tx2_family_cpus),
    ERRATUM_LIST(ARM64_WORKAROUND_CAVIUM_TX2_219_PRFM, "Cavium ThunderX2 erratum 219 (PRFM removal)",
                 tx2_family_cpus),
    ERRATUM(ARM64_WORKAROUND_1542419, "ARM erratum 1542419 (kernel portion)",
            has_neoverse_n1_erratum_1542419, .enable = cpu_enable_trap_ctr_access),
    ERRATUM_RANGE(ARM64_WORKAROUND_1508412, "ARM erratum 1508412 (kernel portion)", MIDR_CORTEX_A77, 0, 0, 1, 0),
    ERRATUM_ALL(ARM64_WORKAROUND_NVIDIA_CARMEL_CNP, "NVIDIA Carmel CNP erratum", MIDR_NVIDIA_CARMEL),
    {.description = "ARM erratum 2119858 or 2139208", .number = ARM64_WORKAROUND_TRBE_OVERWRITE_FILL_MODE,
     .type = ARM64_CPUCAP_WEAK_LOCAL_CPU_FEATURE, .matches = is_affected_midr_range_list,
     .midr_range_list = trbe_overwrite_fill_mode_cpus},
    ERRATUM_LIST(ARM64_WORKAROUND_TSB_FLUSH_FAILURE, "ARM erratum 2067961 or 2054223", tsb_flush_fail_cpus),
    {.description = "ARM erratum 2253138 or 2224489", .number = ARM64_WORKAROUND_TRBE_WRITE_OUT_OF_RANGE,
     .type = ARM64_CPUCAP_WEAK_LOCAL_CPU_FEATURE, .matches = is_affected_midr_range_list,
     .midr_range_list = trbe_write_out_of_range_cpus},
    ERRATUM_RANGE(ARM64_WORKAROUND_2077057, "ARM erratum 2077057", MIDR_CORTEX_A510, 0, 0, 0, 2),
    ERRATUM_RANGE(ARM64_WORKAROUND_2064142, "ARM erratum 2064142", MIDR_CORTEX_A510, 0, 0, 0, 2),
    {.description = "ARM erratum 2457168", .number = ARM64_WORKAROUND_2457168,
     .type = ARM64_CPUCAP_WEAK_LOCAL_CPU_FEATURE, .matches = is_affected_midr_range,
     .midr_range = MIDR_RANGE(MIDR_CORTEX_A510, 0, 0, 1, 1)},
    ERRATUM_RANGE(ARM64_WORKAROUND_2038923, "ARM erratum 2038923", MIDR_CORTEX_A510, 0, 0, 0, 2),
    ERRATUM_RANGE(ARM64_WORKAROUND_1902691, "ARM erratum 1902691", MIDR_CORTEX_A510, 0, 0, 0, 1),
    ERRATUM_LIST(ARM64_WORKAROUND_1742098, "ARM erratum 1742098", erratum_1742098_list),
    {.description = "ARM erratum 2658417", .number = ARM64_WORKAROUND_2658417,
     .type = ARM64_CPUCAP_LOCAL_CPU_ERRATUM, .matches = is_affected_midr_range,
     .enable = cpu_clear_bf16_from_user_emulation, .midr_range = MIDR_RANGE(MIDR_CORTEX_A510, 0, 0, 1, 1),
     .fixed_revs = a510_2658417_fixes},
    ERRATUM_LIST(ARM64_WORKAROUND_SPECULATIVE_SSBS, "SSBS not fully self-synchronizing", speculative_ssbs_cpus),
    ERRATUM_RANGE(ARM64_WORKAROUND_2966298, "ARM erratum 2966298", 0x410fd800, 0, 0, 0, 1),
    ERRATUM_ALL(ARM64_WORKAROUND_AMPERE_AC03_CPU_38, "AmpereOne erratum AC03_CPU_38", MIDR_AMPERE1),
    {},
};
