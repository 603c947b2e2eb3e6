// CPU capabilities: the numbered facts about the system (features and
// errata), their detection on the boot CPU, system-wide once the boot-time
// CPUs are up, and the checks of CPUs that arrive later.
//
// Locking: capability bits are set with atomic bit operations by the boot CPU
// and by arriving CPUs (serialised by CPU hotplug); they are never cleared.
#define pr_fmt(fmt) "CPU features: " fmt

#include <asm/cpufeature.h>
#include <asm/fpsimd.h>
#include <asm/hwcap.h>
#include <asm/spectre.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/string.h>
#include <ovrel/kstrtox.h>

// Turns two tables of capability descriptors into a bitmap that the rest of the kernel can query
// cheaply. Descriptors are first indexed by number in cpucap_ptrs; update_cpu_capabilities then
// runs their matchers and sets bits, and enable_cpu_capabilities calls the enable hooks of the set
// ones. A CPU coming up goes through check_local_cpu_capabilities: before finalisation it may
// still add local capabilities, afterwards it must agree with the bitmap or is stopped.
// setup_cpu_features performs the system-wide pass, so it has to follow the local detection whose
// results some system matchers read.
unsigned long system_cpucaps[2];
// The boot-scoped part of system_cpucaps, filled only by an update pass whose mask includes the
// boot scope.
unsigned long boot_cpucaps[2];
// Indexed by capability number. A null slot means no table describes that number, so it cannot be
// detected and every walker has to skip it.
const struct cpu_capability *cpucap_ptrs[ARM64_NCAPS];
// Once true, 32-bit EL0 counts as supported even if the sanitised registers say otherwise.
bool allow_mismatched_32bit_el0;
// Three states: 0 leaves the choice to detection, 1 forces isolation on and -1 forces it off. Both
// the command line and unmap_kernel_at_el0 write it, and a value stays in force for CPUs checked
// later.
int kpti_forced_state;
// Starts true and is cleared by the first CPU found vulnerable, so the result covers every CPU
// that has run the KPTI matcher.
static bool all_meltdown_safe = true;

// Number 70, for example, lands in word 70 / 64 = 1, bit 70 % 64 = 6. The maps have two words, so
// n must stay below 128. Relaxed ordering makes the bit itself atomic but orders no other data for
// a reader.
static inline void cap_set(unsigned long *map, unsigned int n)
{
    __atomic_fetch_or(&map[n / 64], 1UL << (n % 64), __ATOMIC_RELAXED);
}
static inline bool cap_test(const unsigned long *map, unsigned int n)
{
    return __atomic_load_n(&map[n / 64], __ATOMIC_RELAXED) & (1UL << (n % 64));
}

// The range check comes first, so an out-of-range number reads as absent instead of indexing past
// the map.
bool system_has_cap(unsigned int num)
{
    return num < ARM64_NCAPS && cap_test(system_cpucaps, num);
}

// Runs the matcher again on the calling CPU rather than reading the bitmap, so it works before the
// bit is set and may differ from system_has_cap. The answer holds only for the CPU it ran on, so a
// caller that can migrate must not rely on it afterwards.
bool this_cpu_has_cap(unsigned int num)
{
    const struct cpu_capability *cap;

    if (num >= ARM64_NCAPS)
        return false;
    cap = cpucap_ptrs[num];
    return cap && cap->matches && cap->matches(cap, ARM64_CPUCAP_SCOPE_LOCAL_CPU);
}

// Evaluates the matcher against the system-wide view without needing the bit to be set. That lets
// one matcher depend on another capability regardless of the order in which numbers are visited.
bool __system_matches_cap(unsigned int num)
{
    const struct cpu_capability *cap;

    if (num >= ARM64_NCAPS)
        return false;
    cap = cpucap_ptrs[num];
    return cap && cap->matches && cap->matches(cap, ARM64_CPUCAP_SCOPE_SYSTEM);
}

// Patched alternatives mark the point of no return: code has been rewritten according to the
// bitmap, so check_local_cpu_capabilities switches from adding capabilities to verifying them.
bool system_capabilities_finalized(void) { return cpu_alternatives_applied(); }

static u64 read_scoped_sysreg(const struct cpu_capability *entry, int scope)
{
    WARN_ON(scope == ARM64_CPUCAP_SCOPE_LOCAL_CPU && cpucap_default_scope(entry) != scope &&
            cpucap_default_scope(entry) != ARM64_CPUCAP_SCOPE_LOCAL_CPU &&
            cpucap_default_scope(entry) != ARM64_CPUCAP_SCOPE_BOOT_CPU &&
            cpucap_default_scope(entry) != ARM64_CPUCAP_SCOPE_SYSTEM);
    // System scope uses the value sanitised across CPUs; the other scopes read the register of the
    // CPU executing this, so they must run on the CPU being judged.
    if (scope == ARM64_CPUCAP_SCOPE_SYSTEM)
        return read_sanitised_ftr_reg(entry->sys_reg);
    return __read_sysreg_by_encoding(entry->sys_reg);
}

static bool feature_matches(u64 reg, const struct cpu_capability *entry)
{
    // Signed fields use negative values for "not implemented": a 4-bit 0xf reads as -1 when signed
    // but as 15 when unsigned, which would pass any minimum.
    s64 val = entry->sign ? cpuid_feature_extract_signed_field_width(reg, entry->field_pos, entry->field_width)
                          : (s64)cpuid_feature_extract_unsigned_field_width(reg, entry->field_pos,
                                                                            entry->field_width);
    // The minimum is stored as a u8, so a signed one is sign-extended from 4 bits here: 0xf << 4
    // is 0xf0, which as s8 is -16, and >> 4 gives -1. A minimum of 0 or 1 comes out unchanged.
    s64 min = entry->sign ? (s64)(s8)(entry->min_field_value << 4) >> 4 : entry->min_field_value;

    return val >= min;
}

bool has_cpuid_feature(const struct cpu_capability *entry, int scope)
{
    return feature_matches(read_scoped_sysreg(entry, scope), entry);
}

// Lets one capability number be described by several alternative entries. They are tried in order
// with the caller's scope and the first match decides; the list must end with an entry whose
// matches is null.
bool cpucap_multi_entry_cap_matches(const struct cpu_capability *entry, int scope)
{
    for (const struct cpu_capability *caps = entry->match_list; caps->matches; caps++)
        if (caps->matches(caps, scope))
            return true;
    return false;
}

static bool has_always(const struct cpu_capability *entry, int scope) { return true; }

static bool has_useable_gicv3_cpuif(const struct cpu_capability *entry, int scope)
{
    if (!has_cpuid_feature(entry, scope))
        return false;
    // The ID register can advertise the interface while firmware or a hypervisor keeps it switched
    // off, so the enable bit is probed as well before the feature is used.
    if (!cpu_gic_sre_settable()) {
        pr_warn_once("%s present but disabled by higher exception level\n", entry->description);
        return false;
    }
    return true;
}

static bool has_no_hw_prefetch(const struct cpu_capability *entry, int scope)
{
    u32 midr = read_cpuid_id();

    // Cavium ThunderX pass 1.x and 2.x
    return midr_is_cpu_model_range(midr, MIDR_CAVIUM_THUNDERX, MIDR_CPU_VAR_REV(0, 0),
                                   MIDR_CPU_VAR_REV(1, MIDR_REVISION_MASK));
}

static bool runs_at_el2(const struct cpu_capability *entry, int scope) { return cpu_running_at_el2(); }

// The table entry has no description, so the generic "detected" message is not printed. The
// message is issued here instead, and only when the system-wide registers really show support, not
// when the mismatch override alone makes this true.
static bool has_32bit_el0(const struct cpu_capability *entry, int scope)
{
    if (has_cpuid_feature(entry, scope)) {
        if (scope == ARM64_CPUCAP_SCOPE_SYSTEM)
            pr_info("detected: 32-bit EL0 Support\n");
        return true;
    }
    return allow_mismatched_32bit_el0;
}

static bool is_kvm_protected_mode(const struct cpu_capability *entry, int scope)
{
    return cpu_kvm_protected_mode();
}

// The FP field is signed: 0 or above means floating point is present, 0xf reads as -1 and means
// absent. The sanitised register is read whatever scope is passed.
static bool has_no_fpsimd(const struct cpu_capability *entry, int scope)
{
    u64 pfr0 = read_sanitised_ftr_reg(SYS_ID_AA64PFR0_EL1);

    return cpuid_feature_extract_signed_field(pfr0, ID_AA64PFR0_EL1_FP_SHIFT) < 0;
}

// Matches on every CPU so that the enable hook is run everywhere.
static bool has_amu(const struct cpu_capability *entry, int scope) { return true; }

static bool has_cache_idc(const struct cpu_capability *entry, int scope)
{
    u64 ctr;

    // System scope takes the sanitised value. For a single CPU the raw CTR_EL0 is first combined
    // with CLIDR, because the raw register alone may not show the IDC state that is in effect.
    if (scope == ARM64_CPUCAP_SCOPE_SYSTEM)
        ctr = read_sanitised_ftr_reg(SYS_CTR_EL0);
    else
        ctr = ctr_el0_effective(__read_sysreg_by_encoding(SYS_CTR_EL0), read_cpu_clidr());
    return ctr & CTR_EL0_IDC;
}

static bool has_cache_dic(const struct cpu_capability *entry, int scope)
{
    u64 ctr = scope == ARM64_CPUCAP_SCOPE_SYSTEM ? read_sanitised_ftr_reg(SYS_CTR_EL0)
                                                 : __read_sysreg_by_encoding(SYS_CTR_EL0);

    return ctr & (1UL << CTR_EL0_DIC_SHIFT);
}

static const struct midr_range dbm_broken_cpus[] = {
    MIDR_ALL_VERSIONS(MIDR_CORTEX_A55),               // erratum 1024718
    MIDR_REV(0x510f8050, 0xd, 0xe),                   // Kryo 4xx silver r13p14
    MIDR_RANGE(MIDR_CORTEX_A510, 0, 0, 0, 2),         // erratum 2051678
    {},
};

// Always judges the calling CPU: its own ID field must reach the minimum and its MIDR must not be
// on the broken list. It must therefore be called on the CPU that is going to use the feature.
bool cpu_can_use_dbm(const struct cpu_capability *cap)
{
    bool has = has_cpuid_feature(cap, ARM64_CPUCAP_SCOPE_LOCAL_CPU);

    return has && !is_midr_in_range_list(read_cpuid_id(), dbm_broken_cpus);
}

// Returns true even for CPUs without the feature, so the capability never causes a conflict and
// its enable hook is reached on each CPU. The static flag exists only to print the message once.
static bool has_hw_dbm(const struct cpu_capability *cap, int scope)
{
    static bool detected;

    // Set as soon as one CPU can use it; each CPU enables it only for itself.
    if (!detected && cpu_can_use_dbm(cap)) {
        detected = true;
        pr_info("detected: Hardware dirty bit management\n");
    }
    return true;
}

static bool has_useable_cnp(const struct cpu_capability *entry, int scope)
{
    if (cpu_in_kdump_kernel())
        return false;
    // The erratum bit is read from the bitmap, so local-scope detection has to run before this
    // matcher. setup_cpu_features provides that order by doing the system pass after CPUs have
    // recorded their local errata.
    if (cap_test(system_cpucaps, ARM64_WORKAROUND_NVIDIA_CARMEL_CNP))
        return false;
    return has_cpuid_feature(entry, scope);
}

// Boot scope asks only whether the field reaches the minimum; any other scope also demands the
// same value as the boot CPU. With a boot value of 1 and a minimum of 1, a secondary CPU reporting
// 3 is rejected although 3 is above the minimum, because pointers signed on one CPU must
// authenticate on another.
static bool has_address_auth_cpucap(const struct cpu_capability *entry, int scope)
{
    int boot_val, sec_val;

    // a system-scope check of these boot-scoped entries is a caller error
    WARN_ON(scope == ARM64_CPUCAP_SCOPE_SYSTEM);
    boot_val = cpuid_feature_extract_unsigned_field_width(read_sanitised_ftr_reg(entry->sys_reg),
                                                          entry->field_pos, entry->field_width);
    if (scope & ARM64_CPUCAP_SCOPE_BOOT_CPU)
        return boot_val >= entry->min_field_value;
    // secondary CPUs must use the boot CPU's algorithm
    sec_val = cpuid_feature_extract_unsigned_field_width(__read_sysreg_by_encoding(entry->sys_reg),
                                                         entry->field_pos, entry->field_width);
    return sec_val >= entry->min_field_value && sec_val == boot_val;
}

// True if any one of the three algorithms matches. It calls the matcher directly on the table
// entries rather than testing their bits, so it does not depend on visiting order, but the three
// slots in cpucap_ptrs must already be filled.
static bool has_address_auth_metacap(const struct cpu_capability *entry, int scope)
{
    bool api = has_address_auth_cpucap(cpucap_ptrs[ARM64_HAS_ADDRESS_AUTH_IMP_DEF], scope);
    bool apa = has_address_auth_cpucap(cpucap_ptrs[ARM64_HAS_ADDRESS_AUTH_ARCH_QARMA5], scope);
    bool apa3 = has_address_auth_cpucap(cpucap_ptrs[ARM64_HAS_ADDRESS_AUTH_ARCH_QARMA3], scope);

    return apa || apa3 || api;
}

// Same idea for generic authentication, but always at system scope, whatever scope the caller
// passes.
static bool has_generic_auth(const struct cpu_capability *entry, int scope)
{
    bool api = __system_matches_cap(ARM64_HAS_GENERIC_AUTH_IMP_DEF);
    bool apa = __system_matches_cap(ARM64_HAS_GENERIC_AUTH_ARCH_QARMA5);
    bool apa3 = __system_matches_cap(ARM64_HAS_GENERIC_AUTH_ARCH_QARMA3);

    return apa || apa3 || api;
}

// KPTI

static const struct midr_range kpti_safe_list[] = {
    MIDR_ALL_VERSIONS(MIDR_CAVIUM_THUNDERX2),
    MIDR_ALL_VERSIONS(MIDR_BRCM_VULCAN),
    MIDR_ALL_VERSIONS(MIDR_BRAHMA_B53),
    MIDR_ALL_VERSIONS(MIDR_CORTEX_A35),
    MIDR_ALL_VERSIONS(MIDR_CORTEX_A53),
    MIDR_ALL_VERSIONS(MIDR_CORTEX_A55),
    MIDR_ALL_VERSIONS(MIDR_CORTEX_A57),
    MIDR_ALL_VERSIONS(MIDR_CORTEX_A72),
    MIDR_ALL_VERSIONS(MIDR_CORTEX_A73),
    MIDR_ALL_VERSIONS(0x480fd010),            // HiSilicon TSV110
    MIDR_ALL_VERSIONS(MIDR_NVIDIA_CARMEL),
    MIDR_ALL_VERSIONS(MIDR_QCOM_FALKOR_V1),   // Falkor v1
    MIDR_ALL_VERSIONS(0x510f8010),            // Kryo 2xx gold
    MIDR_ALL_VERSIONS(0x510f8030),            // Kryo 3xx silver
    MIDR_ALL_VERSIONS(0x510f8050),            // Kryo 4xx silver
    {},
};

// Variant and revision bounds are inclusive, and the empty entry ends the list.
static const struct midr_range cavium_erratum_27456_cpus[] = {
    MIDR_RANGE(MIDR_CAVIUM_THUNDERX, 0, 0, 1, 1),
    MIDR_REV(MIDR_THUNDERX_81XX, 0, 0),
    {},
};

// Tells whether a randomised kernel address needs page table isolation to stay hidden from user
// space. It reads the calling CPU's registers, so the answer can differ between CPUs.
bool kaslr_requires_kpti(void)
{
    // E0PD makes the kernel's addresses invisible to user space already
    u64 mmfr2 = __read_sysreg_by_encoding(SYS_ID_AA64MMFR2_EL1);

    if (cpuid_feature_extract_unsigned_field(mmfr2, ID_AA64MMFR2_EL1_E0PD_SHIFT))
        return false;
    // these parts cannot use non-global kernel mappings
    if (is_midr_in_range_list(read_cpuid_id(), cavium_erratum_27456_cpus))
        return false;
    // Without a move from the link address there is no secret location to protect.
    return cpu_kernel_moved_from_link_address();
}

// Decides isolation in order of precedence: the Cavium erratum, a choice already made, KASLR,
// mitigations=off, and finally whether this CPU is vulnerable. Besides returning the answer it
// updates kpti_forced_state and all_meltdown_safe, so it is not a pure query.
static bool unmap_kernel_at_el0(const struct cpu_capability *entry, int scope)
{
    static bool printed;
    const char *str = "kpti command line option";
    bool meltdown_safe;

    meltdown_safe = is_midr_in_range_list(read_cpuid_id(), kpti_safe_list);
    if (cpuid_feature_extract_unsigned_field(__read_sysreg_by_encoding(SYS_ID_AA64PFR0_EL1),
                                             ID_AA64PFR0_EL1_CSV3_SHIFT))
        meltdown_safe = true;
    // Recorded before any forcing is considered, so the vulnerability report stays accurate even
    // when isolation is forced on or off.
    if (!meltdown_safe)
        all_meltdown_safe = false;

    // Overwrites even an explicit request to turn isolation on. The CPU is asked directly because
    // the erratum's bit may not be in the bitmap yet. The resulting -1 also makes the two tests
    // below fail.
    if (this_cpu_has_cap(ARM64_WORKAROUND_CAVIUM_27456)) {
        str = "ARM64_WORKAROUND_CAVIUM_27456";
        kpti_forced_state = -1;
    }
    // Applies only while the state is 0, so kpti=off on the command line wins over KASLR. Coming
    // before the mitigations check, it also means mitigations=off does not disable isolation when
    // KASLR needs it.
    if (kaslr_requires_kpti() && !kpti_forced_state) {
        str = "KASLR";
        kpti_forced_state = 1;
    }
    if (cpu_mitigations_disabled() && !kpti_forced_state) {
        str = "mitigations=off";
        kpti_forced_state = -1;
    }
    if (kpti_forced_state) {
        // The matcher runs on many CPUs; only the first forced decision is logged, with the reason
        // known at that call.
        if (!printed) {
            pr_info("kernel page table isolation forced %s by %s\n",
                    kpti_forced_state > 0 ? "ON" : "OFF", str);
            printed = true;
        }
        return kpti_forced_state > 0;
    }
    return !meltdown_safe;
}

bool arm64_all_meltdown_safe(void) { return all_meltdown_safe; }

void cpucaps_reset_for_test(void) { all_meltdown_safe = true; }

// A string that does not parse returns the error and leaves the forced state as it was.
int parse_kpti(const char *str)
{
    bool enabled;
    int ret = kstrtobool(str, &enabled);

    if (ret)
        return ret;
    kpti_forced_state = enabled ? 1 : -1;
    return 0;
}

// The argument's text is ignored; the presence of the parameter is enough.
int parse_32bit_el0_param(const char *str)
{
    allow_mismatched_32bit_el0 = true;
    return 0;
}

bool system_supports_32bit_el0(void)
{
    u64 pfr0 = read_sanitised_ftr_reg(SYS_ID_AA64PFR0_EL1);

    return cpuid_feature_extract_unsigned_field(pfr0, ID_AA64PFR0_EL1_EL0_SHIFT) ==
               ID_AA64PFR0_EL1_ELx_32BIT_64BIT ||
           allow_mismatched_32bit_el0;
}

// Builds the field test that has_cpuid_feature evaluates. The shift name is pasted from register
// and field, so ID_TEST(ID_AA64MMFR1_EL1, PAN, 4, 3, false) uses ID_AA64MMFR1_EL1_PAN_SHIFT. A
// negative minimum is kept as its u8 bit pattern and needs signed_ set.
#define ID_TEST(reg, field, width_, min, signed_)                                  \
    .sys_reg = SYS_##reg, .field_pos = reg##_##field##_SHIFT, .field_width = width_, \
    .min_field_value = (u8)(min), .sign = signed_

// Extra arguments become further designated initialisers, such as .enable or an ID_TEST. Entries
// without ID_TEST leave sys_reg and the field members zero, so their matcher must not use them.
#define FEATURE(num, desc, type_, match, ...)                                      \
    {.description = desc, .number = num, .type = type_, .matches = match, __VA_ARGS__}

// Position does not matter, since entries are looked up by number, but each number may appear once
// and the empty entry must stay last. Two capabilities may test one field with different minimums:
// a PAN field of 2 gives ARM64_HAS_PAN (minimum 1) but not ARM64_HAS_EPAN (minimum 3). A null
// description suppresses the detection message.
const struct cpu_capability arm64_features[] = {
    FEATURE(ARM64_ALWAYS_BOOT, nullptr, ARM64_CPUCAP_BOOT_CPU_FEATURE, has_always),
    FEATURE(ARM64_ALWAYS_SYSTEM, nullptr, ARM64_CPUCAP_SYSTEM_FEATURE, has_always),
    FEATURE(ARM64_HAS_SYSREG_GIC_CPUIF, "GIC system register CPU interface",
            ARM64_CPUCAP_STRICT_BOOT_CPU_FEATURE, has_useable_gicv3_cpuif,
            ID_TEST(ID_AA64PFR0_EL1, GIC, 4, 1, false)),
    FEATURE(ARM64_HAS_ECV, "Enhanced Counter Virtualization", ARM64_CPUCAP_SYSTEM_FEATURE,
            has_cpuid_feature, ID_TEST(ID_AA64MMFR0_EL1, ECV, 4, 1, false)),
    FEATURE(ARM64_HAS_PAN, "Privileged Access Never", ARM64_CPUCAP_SYSTEM_FEATURE, has_cpuid_feature,
            .enable = cpu_enable_pan, ID_TEST(ID_AA64MMFR1_EL1, PAN, 4, 1, false)),
    FEATURE(ARM64_HAS_EPAN, "Enhanced Privileged Access Never", ARM64_CPUCAP_SYSTEM_FEATURE,
            has_cpuid_feature, ID_TEST(ID_AA64MMFR1_EL1, PAN, 4, 3, false)),
    FEATURE(ARM64_HAS_LSE_ATOMICS, "LSE atomic instructions", ARM64_CPUCAP_SYSTEM_FEATURE,
            has_cpuid_feature, ID_TEST(ID_AA64ISAR0_EL1, ATOMIC, 4, 2, false)),
    FEATURE(ARM64_HAS_NO_HW_PREFETCH, "Software prefetching using PRFM",
            ARM64_CPUCAP_WEAK_LOCAL_CPU_FEATURE, has_no_hw_prefetch),
    FEATURE(ARM64_HAS_VIRT_HOST_EXTN, "Virtualization Host Extensions",
            ARM64_CPUCAP_STRICT_BOOT_CPU_FEATURE, runs_at_el2, .enable = cpu_copy_el2regs),
    FEATURE(ARM64_HAS_32BIT_EL0_DO_NOT_USE, nullptr, ARM64_CPUCAP_SYSTEM_FEATURE, has_32bit_el0,
            ID_TEST(ID_AA64PFR0_EL1, EL0, 4, ID_AA64PFR0_EL1_ELx_32BIT_64BIT, false)),
    FEATURE(ARM64_HAS_32BIT_EL1, "32-bit EL1 Support", ARM64_CPUCAP_SYSTEM_FEATURE, has_cpuid_feature,
            ID_TEST(ID_AA64PFR0_EL1, EL1, 4, ID_AA64PFR0_EL1_ELx_32BIT_64BIT, false)),
    FEATURE(ARM64_KVM_PROTECTED_MODE, "Protected KVM", ARM64_CPUCAP_SYSTEM_FEATURE,
            is_kvm_protected_mode),
    FEATURE(ARM64_UNMAP_KERNEL_AT_EL0, "Kernel page table isolation (KPTI)",
            ARM64_CPUCAP_LOCAL_CPU_ERRATUM, unmap_kernel_at_el0, .enable = cpu_enable_kpti),
    FEATURE(ARM64_HAS_NO_FPSIMD, nullptr, ARM64_CPUCAP_LOCAL_CPU_ERRATUM, has_no_fpsimd),
    FEATURE(ARM64_HAS_DCPOP, "Data cache clean to Point of Persistence", ARM64_CPUCAP_SYSTEM_FEATURE,
            has_cpuid_feature, ID_TEST(ID_AA64ISAR1_EL1, DPB, 4, 1, false)),
    FEATURE(ARM64_HAS_DCPODP, "Data cache clean to Point of Deep Persistence",
            ARM64_CPUCAP_SYSTEM_FEATURE, has_cpuid_feature, ID_TEST(ID_AA64ISAR1_EL1, DPB, 4, 2, false)),
    FEATURE(ARM64_SVE, "Scalable Vector Extension", ARM64_CPUCAP_SYSTEM_FEATURE, has_cpuid_feature,
            .enable = sve_kernel_enable, ID_TEST(ID_AA64PFR0_EL1, SVE, 4, 1, false)),
    FEATURE(ARM64_HAS_RAS_EXTN, "RAS Extension Support", ARM64_CPUCAP_SYSTEM_FEATURE,
            has_cpuid_feature, .enable = cpu_clear_disr, ID_TEST(ID_AA64PFR0_EL1, RAS, 4, 1, false)),
    FEATURE(ARM64_HAS_AMU_EXTN, nullptr, ARM64_CPUCAP_WEAK_LOCAL_CPU_FEATURE, has_amu,
            .enable = cpu_amu_enable, ID_TEST(ID_AA64PFR0_EL1, AMU, 4, 1, false)),
    FEATURE(ARM64_HAS_CACHE_IDC, "Data cache clean to the PoU not required for I/D coherence",
            ARM64_CPUCAP_SYSTEM_FEATURE, has_cache_idc, .enable = cpu_emulate_effective_ctr),
    FEATURE(ARM64_HAS_CACHE_DIC, "Instruction cache invalidation not required for I/D coherence",
            ARM64_CPUCAP_SYSTEM_FEATURE, has_cache_dic),
    FEATURE(ARM64_HAS_STAGE2_FWB, "Stage-2 Force Write-Back", ARM64_CPUCAP_SYSTEM_FEATURE,
            has_cpuid_feature, ID_TEST(ID_AA64MMFR2_EL1, FWB, 4, 1, false)),
    FEATURE(ARM64_HAS_ARMv8_4_TTL, "ARMv8.4 Translation Table Level", ARM64_CPUCAP_SYSTEM_FEATURE,
            has_cpuid_feature, ID_TEST(ID_AA64MMFR2_EL1, TTL, 4, 1, false)),
    FEATURE(ARM64_HAS_TLB_RANGE, "TLB range maintenance instructions", ARM64_CPUCAP_SYSTEM_FEATURE,
            has_cpuid_feature, ID_TEST(ID_AA64ISAR0_EL1, TLB, 4, 2, false)),
    FEATURE(ARM64_HW_DBM, nullptr, ARM64_CPUCAP_WEAK_LOCAL_CPU_FEATURE, has_hw_dbm,
            .enable = cpu_enable_hw_dbm, ID_TEST(ID_AA64MMFR1_EL1, HAFDBS, 4, 2, false)),
    FEATURE(ARM64_HAS_CRC32, "CRC32 instructions", ARM64_CPUCAP_SYSTEM_FEATURE, has_cpuid_feature,
            ID_TEST(ID_AA64ISAR0_EL1, CRC32, 4, 1, false)),
    FEATURE(ARM64_SSBS, "Speculative Store Bypassing Safe (SSBS)", ARM64_CPUCAP_SYSTEM_FEATURE,
            has_cpuid_feature, ID_TEST(ID_AA64PFR1_EL1, SSBS, 4, 1, false)),
    FEATURE(ARM64_HAS_CNP, "Common not Private translations", ARM64_CPUCAP_SYSTEM_FEATURE,
            has_useable_cnp, .enable = cpu_enable_cnp, ID_TEST(ID_AA64MMFR2_EL1, CnP, 4, 1, false)),
    FEATURE(ARM64_HAS_SB, "Speculation barrier (SB)", ARM64_CPUCAP_SYSTEM_FEATURE, has_cpuid_feature,
            ID_TEST(ID_AA64ISAR1_EL1, SB, 4, 1, false)),
    FEATURE(ARM64_HAS_ADDRESS_AUTH_ARCH_QARMA5, "Address authentication (architected QARMA5 algorithm)",
            ARM64_CPUCAP_BOOT_CPU_FEATURE, has_address_auth_cpucap,
            ID_TEST(ID_AA64ISAR1_EL1, APA, 4, 1, false)),
    FEATURE(ARM64_HAS_ADDRESS_AUTH_ARCH_QARMA3, "Address authentication (architected QARMA3 algorithm)",
            ARM64_CPUCAP_BOOT_CPU_FEATURE, has_address_auth_cpucap,
            ID_TEST(ID_AA64ISAR2_EL1, APA3, 4, 1, false)),
    FEATURE(ARM64_HAS_ADDRESS_AUTH_IMP_DEF, "Address authentication (IMP DEF algorithm)",
            ARM64_CPUCAP_BOOT_CPU_FEATURE, has_address_auth_cpucap,
            ID_TEST(ID_AA64ISAR1_EL1, API, 4, 1, false)),
    FEATURE(ARM64_HAS_ADDRESS_AUTH, nullptr, ARM64_CPUCAP_BOOT_CPU_FEATURE, has_address_auth_metacap),
    FEATURE(ARM64_HAS_GENERIC_AUTH_ARCH_QARMA5, "Generic authentication (architected QARMA5 algorithm)",
            ARM64_CPUCAP_SYSTEM_FEATURE, has_cpuid_feature, ID_TEST(ID_AA64ISAR1_EL1, GPA, 4, 1, false)),
    FEATURE(ARM64_HAS_GENERIC_AUTH_ARCH_QARMA3, "Generic authentication (architected QARMA3 algorithm)",
            ARM64_CPUCAP_SYSTEM_FEATURE, has_cpuid_feature, ID_TEST(ID_AA64ISAR2_EL1, GPA3, 4, 1, false)),
    FEATURE(ARM64_HAS_GENERIC_AUTH_IMP_DEF, "Generic authentication (IMP DEF algorithm)",
            ARM64_CPUCAP_SYSTEM_FEATURE, has_cpuid_feature, ID_TEST(ID_AA64ISAR1_EL1, GPI, 4, 1, false)),
    FEATURE(ARM64_HAS_GENERIC_AUTH, nullptr, ARM64_CPUCAP_SYSTEM_FEATURE, has_generic_auth),
    FEATURE(ARM64_HAS_E0PD, "E0PD", ARM64_CPUCAP_SYSTEM_FEATURE, has_cpuid_feature,
            .enable = cpu_enable_e0pd, ID_TEST(ID_AA64MMFR2_EL1, E0PD, 4, 1, false)),
    FEATURE(ARM64_HAS_RNG, "Random Number Generator", ARM64_CPUCAP_SYSTEM_FEATURE, has_cpuid_feature,
            ID_TEST(ID_AA64ISAR0_EL1, RNDR, 4, 1, false)),
    FEATURE(ARM64_BTI, "Branch Target Identification", ARM64_CPUCAP_SYSTEM_FEATURE, has_cpuid_feature,
            .enable = bti_enable, ID_TEST(ID_AA64PFR1_EL1, BT, 4, 1, false)),
    FEATURE(ARM64_HAS_LDAPR, "RCpc load-acquire (LDAPR)", ARM64_CPUCAP_SYSTEM_FEATURE,
            has_cpuid_feature, ID_TEST(ID_AA64ISAR1_EL1, LRCPC, 4, 1, false)),
    FEATURE(ARM64_HAS_WFXT, "WFx with timeout", ARM64_CPUCAP_SYSTEM_FEATURE, has_cpuid_feature,
            ID_TEST(ID_AA64ISAR2_EL1, WFxT, 4, 2, false)),
    FEATURE(ARM64_HAS_TIDCP1, "Trap EL0 IMPLEMENTATION DEFINED functionality",
            ARM64_CPUCAP_SYSTEM_FEATURE, has_cpuid_feature, .enable = cpu_trap_el0_impdef,
            ID_TEST(ID_AA64MMFR1_EL1, TIDCP1, 4, 1, false)),
    {},
};

// Stores pointers into the caller's table, so that table must outlive all capability checks. A bad
// number is skipped with a warning, and for a duplicate the entry registered first is kept.
void init_cpu_hwcaps_indirect_list_from_array(const struct cpu_capability *caps)
{
    for (; caps->matches; caps++) {
        if (caps->number >= ARM64_NCAPS) {
            WARN(1, "Invalid capability %d\n", caps->number);
            continue;
        }
        if (cpucap_ptrs[caps->number]) {
            WARN(1, "Duplicate entry for capability %d\n", caps->number);
            continue;
        }
        cpucap_ptrs[caps->number] = caps;
    }
}

// Must run before any detection or query by number, because until then every slot is null and
// nothing matches. Features are registered first, so they win over an erratum entry with the same
// number.
void init_cpu_hwcaps_indirect_list(void)
{
    init_cpu_hwcaps_indirect_list_from_array(arm64_features);
    init_cpu_hwcaps_indirect_list_from_array(arm64_errata);
}

// The mask selects which descriptors to look at by type; each is then matched at its own default
// scope, not at the mask. Bits only accumulate, so calling this on several CPUs yields a
// capability as soon as one of them matches.
void update_cpu_capabilities(u16 scope_mask)
{
    scope_mask &= ARM64_CPUCAP_SCOPE_MASK;
    for (int i = 0; i < ARM64_NCAPS; i++) {
        const struct cpu_capability *caps = cpucap_ptrs[i];

        // Testing the bit before the matcher keeps an already detected capability from being
        // matched and logged again on each further CPU.
        if (!caps || !(caps->type & scope_mask) || cap_test(system_cpucaps, caps->number) ||
            !caps->matches(caps, cpucap_default_scope(caps)))
            continue;
        if (caps->description)
            pr_info("detected: %s\n", caps->description);
        if (caps->number >= ARM64_NCAPS) {
            pr_warn("Attempt to set an illegal CPU capability (%d >= %d)\n", caps->number, ARM64_NCAPS);
            continue;
        }
        cap_set(system_cpucaps, caps->number);
        // Both sides are checked because a mask may combine scopes and select descriptors that are
        // not boot-scoped.
        if ((scope_mask & ARM64_CPUCAP_SCOPE_BOOT_CPU) &&
            (caps->type & ARM64_CPUCAP_SCOPE_BOOT_CPU))
            cap_set(boot_cpucaps, caps->number);
    }
}

// Runs on every online CPU (stop-machine): enable what is local or system scoped.
static void cpu_enable_non_boot_scope_capabilities(void *unused)
{
    for (int i = 0; i < ARM64_NCAPS; i++) {
        const struct cpu_capability *cap = cpucap_ptrs[i];

        if (!cap_test(system_cpucaps, i))
            continue;
        // A set bit without a descriptor means the bitmap and the table disagree; there is no hook
        // to call, so it warns and moves on.
        if (WARN_ON(!cap))
            continue;
        // Boot-scoped hooks are left out because the boot pass of enable_cpu_capabilities handles
        // them.
        if (!(cap->type & (ARM64_CPUCAP_SCOPE_LOCAL_CPU | ARM64_CPUCAP_SCOPE_SYSTEM)))
            continue;
        if (cap->enable)
            cap->enable(cap);
    }
}

// Works in one of two modes. If the mask contains the boot scope, matching hooks run here on the
// calling CPU and the all-CPU step is skipped; otherwise the loop calls nothing and the hooks run
// on all online CPUs. Boot scope should therefore not be combined with other scopes in one call.
void enable_cpu_capabilities(u16 scope_mask)
{
    bool boot_scope;

    scope_mask &= ARM64_CPUCAP_SCOPE_MASK;
    boot_scope = !!(scope_mask & ARM64_CPUCAP_SCOPE_BOOT_CPU);

    for (int i = 0; i < ARM64_NCAPS; i++) {
        const struct cpu_capability *caps = cpucap_ptrs[i];

        if (!caps || !cap_test(system_cpucaps, i) || !(caps->type & scope_mask))
            continue;
        // Boot-scoped capabilities are enabled on the boot CPU right away;
        // the others on every CPU together below.
        if (boot_scope && caps->enable)
            caps->enable(caps);
    }
    if (!boot_scope)
        cpu_run_on_all_online(cpu_enable_non_boot_scope_capabilities, nullptr);
}

// Compares the calling CPU with the established bitmap and stops at the first conflict. Hooks of
// capabilities checked before the conflict have already run by then.
void verify_local_cpu_caps(u16 scope_mask)
{
    int i;
    bool cpu_has_cap, system_has;
    const struct cpu_capability *caps = nullptr;

    scope_mask &= ARM64_CPUCAP_SCOPE_MASK;
    for (i = 0; i < ARM64_NCAPS; i++) {
        caps = cpucap_ptrs[i];
        if (!caps || !(caps->type & scope_mask))
            continue;
        // Local scope is used even for system-type descriptors, so this CPU's own registers are
        // judged rather than the sanitised ones.
        cpu_has_cap = caps->matches(caps, ARM64_CPUCAP_SCOPE_LOCAL_CPU);
        system_has = cap_test(system_cpucaps, caps->number);
        if (system_has) {
            // a late CPU may lack only what is optional for it
            if (!cpu_has_cap && !(caps->type & ARM64_CPUCAP_OPTIONAL_FOR_LATE_CPU))
                break;
            // enable even when the CPU lacks an optional capability: the
            // callback decides for itself
            if (caps->enable)
                caps->enable(caps);
        } else {
            // The opposite mismatch: the CPU has something the system runs without. That matters
            // for an erratum, whose workaround can no longer be put in place, so it is tolerated
            // only when the type permits it.
            if (cpu_has_cap && !(caps->type & ARM64_CPUCAP_PERMITTED_FOR_LATE_CPU))
                break;
        }
    }
    // Only a break leaves i below the limit, so i, caps and both flags still describe the
    // conflicting capability.
    if (i < ARM64_NCAPS) {
        pr_crit("CPU%d: Detected conflict for capability %d (%s), System: %d, CPU: %d\n",
                cpu_this_id(), i, caps->description ? caps->description : "", system_has, cpu_has_cap);
        // Some conflicts cannot be contained by dropping the one CPU, so the type chooses between
        // a panic and taking just this CPU offline.
        if (caps->type & ARM64_CPUCAP_PANIC_ON_CONFLICT)
            cpu_park_panic();
        else
            cpu_die_early();
    }
}

static void verify_local_elf_hwcaps(void)
{
    __verify_local_elf_hwcaps(arm64_elf_hwcaps);
    // The 32-bit list is compared only if this CPU can run 32-bit EL0; a 64-bit-only CPU is not
    // held to it.
    if (cpuid_feature_extract_unsigned_field(__read_sysreg_by_encoding(SYS_ID_AA64PFR0_EL1),
                                             ID_AA64PFR0_EL1_EL0_SHIFT) == ID_AA64PFR0_EL1_ELx_32BIT_64BIT)
        __verify_local_elf_hwcaps(compat_elf_hwcaps);
}

// Called on the CPU being brought up. Boot-scoped capabilities are verified at any stage, since
// they were fixed by the boot CPU before others started.
void check_local_cpu_capabilities(void)
{
    verify_local_cpu_caps(ARM64_CPUCAP_SCOPE_BOOT_CPU);
    if (!system_capabilities_finalized()) {
        // Nothing has been patched yet, so an erratum found on this CPU can still be added for the
        // whole system. No hook is called here; enabling follows in setup_cpu_features.
        update_cpu_capabilities(ARM64_CPUCAP_SCOPE_LOCAL_CPU);
        return;
    }
    // Too late to add anything: local and system capabilities must now agree, and the hooks are
    // run for this CPU.
    verify_local_cpu_caps(ARM64_CPUCAP_SCOPE_LOCAL_CPU | ARM64_CPUCAP_SCOPE_SYSTEM);
    verify_local_elf_hwcaps();
    // SVE lengths and the hypervisor's VMID/IPA limits (kernel-only checks)
    if (!cpu_verify_sve_features() || !cpu_verify_hyp_limits())
        cpu_die_early();
}

// Run once the boot-time CPUs are up, so that the sanitised registers cover them all. Detection
// comes before enabling because the hooks act only on set bits.
void setup_cpu_features(void)
{
    update_cpu_capabilities(ARM64_CPUCAP_SCOPE_SYSTEM);
    // Local capabilities were detected as each CPU came up but not enabled, so they are enabled
    // here together with the system ones.
    enable_cpu_capabilities(ARM64_CPUCAP_SCOPE_LOCAL_CPU | ARM64_CPUCAP_SCOPE_SYSTEM);

    // SSBS that does not self-synchronise stays hidden from user space
    if (system_has_cap(ARM64_WORKAROUND_SPECULATIVE_SSBS)) {
        struct ftr_reg *regp = get_arm64_ftr_reg(SYS_ID_AA64PFR1_EL1);

        // Only the 4-bit SSBS field is masked out; the register's other fields keep their
        // visibility.
        if (regp)
            regp->visible_bits &= ~(0xfULL << ID_AA64PFR1_EL1_SSBS_SHIFT);
    }

    setup_elf_hwcaps(arm64_elf_hwcaps);
    // Also true when only the mismatch override is set, so the 32-bit hwcaps are prepared in that
    // case too.
    if (system_supports_32bit_el0()) {
        setup_elf_hwcaps(compat_elf_hwcaps);
        elf_hwcap_fixup();
    }
    sve_setup();
    update_elf_minsigstksz();

    // A granule field of zero means the CPU does not report a size, hence the warning with the
    // assumed value.
    if (!cpuid_feature_extract_unsigned_field(__read_sysreg_by_encoding(SYS_CTR_EL0), CTR_EL0_CWG_SHIFT))
        pr_warn("No Cache Writeback Granule information, assuming %d\n", 128);
}

void dump_cpu_features(void)
{
    // Prints the first ARM64_NCAPS bits of the bitmap; the width argument must match the number of
    // valid bits.
    pr_emerg("0x%*pb\n", ARM64_NCAPS, system_cpucaps);
}
