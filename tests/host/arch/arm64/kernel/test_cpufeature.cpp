// Sanitisation, capabilities, errata and ELF hwcaps over the ID registers of
// QEMU's CPU models (captured by tools/arm64-idregs) and variations of them.
#include "fake_cpu.h"
#include <asm/hwcap.h>
#include <host/support.h>
#include <ovrel/errno.h>

namespace {

// Walks the hwcap numbers upwards and joins the names of those that are set with single spaces, so
// the order of the result is the numeric order of the bits. A bit whose entry in hwcap_str is null
// is skipped, since appending a null pointer to a std::string is undefined. With no named bit set
// the result is an empty string.
std::string features_line()
{
    std::string s;
    for (unsigned i = 0; i < KERNEL_HWCAP_NR; i++)
        if (cpu_have_feature(i) && hwcap_str[i])
            s += std::string(s.empty() ? "" : " ") + hwcap_str[i];
    return s;
}

// SetUp runs once per test, so a test that boots several systems in turn has to call fake_reset
// itself between them. TearDown drains the log so that text left by one test cannot be found by a
// search in the next.
struct cpufeature : testing::Test {
    void SetUp() override { fake_reset(); }
    void TearDown() override { host_log_take(); }
    // The order decides what is tested: CPUs brought up before setup_cpu_features help to form the
    // system's capabilities, while one brought up after this returns is a late CPU and is checked
    // against what was settled here. The list must not be empty and may hold at most eight CPUs,
    // the size of fake.cpus.
    void boot_system(const std::vector<fake_cpu> &cpus)
    {
        fake_boot(cpus[0]);
        for (size_t i = 1; i < cpus.size(); i++)
            fake_secondary((int)i, cpus[i]);
        setup_cpu_features();
        fake.alternatives_applied = true;
    }
};

} // namespace

// Each QEMU model on its own: what the system announces.
TEST_F(cpufeature, qemu_models)
{
    // The not_caps lists guard against rules that match too widely: erratum 834220 has to show up
    // on the A57 and stay away on the A72, although both announce the same features.
    struct {
        const char *model;
        const char *features;
        std::vector<int> caps, not_caps;
    } cases[] = {
        {"cortex-a57", "fp asimd aes pmull sha1 sha2 crc32 cpuid",
         {ARM64_WORKAROUND_DEVICE_LOAD_ACQUIRE, ARM64_WORKAROUND_834220, ARM64_WORKAROUND_SPECULATIVE_AT,
          ARM64_WORKAROUND_1742098, ARM64_HAS_CRC32, ARM64_HAS_32BIT_EL0_DO_NOT_USE},
         {ARM64_UNMAP_KERNEL_AT_EL0, ARM64_HAS_LSE_ATOMICS, ARM64_WORKAROUND_REPEAT_TLBI}},
        {"cortex-a72", "fp asimd aes pmull sha1 sha2 crc32 cpuid",
         {ARM64_WORKAROUND_SPECULATIVE_AT, ARM64_WORKAROUND_1742098},
         {ARM64_UNMAP_KERNEL_AT_EL0, ARM64_WORKAROUND_834220}},
        {"cortex-a76",
         "fp asimd aes pmull sha1 sha2 crc32 atomics fphp asimdhp cpuid asimdrdm lrcpc dcpop asimddp",
         {ARM64_HAS_LSE_ATOMICS, ARM64_HAS_PAN, ARM64_WORKAROUND_REPEAT_TLBI,
          ARM64_WORKAROUND_SPECULATIVE_SSBS, ARM64_HAS_DCPOP},
         {ARM64_WORKAROUND_1418040, ARM64_WORKAROUND_SPECULATIVE_AT, ARM64_UNMAP_KERNEL_AT_EL0}},
        // QEMU's N1 reports CTR_EL0.DIC clear, so the 1542419 workaround stays off
        {"neoverse-n1",
         "fp asimd aes pmull sha1 sha2 crc32 atomics fphp asimdhp cpuid asimdrdm lrcpc dcpop asimddp",
         {ARM64_WORKAROUND_REPEAT_TLBI, ARM64_WORKAROUND_SPECULATIVE_SSBS},
         {ARM64_WORKAROUND_1542419, ARM64_HAS_CACHE_DIC}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.model);
        // Without this reset the second model would be booted on top of the capabilities and
        // register values of the first.
        fake_reset();
        // Two identical CPUs take the model through the secondary path as well, where comparing
        // equal registers must neither refuse the CPU nor taint the kernel.
        boot_system({fake_cpu_from_fixture(c.model), fake_cpu_from_fixture(c.model)});
        EXPECT_EQ(features_line(), c.features);
        for (int cap : c.caps)
            EXPECT_TRUE(system_has_cap(cap)) << cap;
        for (int cap : c.not_caps)
            EXPECT_FALSE(system_has_cap(cap)) << cap;
        EXPECT_EQ(fake.died, 0);
        EXPECT_EQ(fake.tainted, 0);
        // every 32-bit-capable model announces NEON, VFP and the crypto words
        EXPECT_EQ(compat_hwcap_word & (COMPAT_HWCAP_NEON | COMPAT_HWCAP_VFP), COMPAT_HWCAP_NEON | COMPAT_HWCAP_VFP);
    }
}

TEST_F(cpufeature, qemu_max_has_the_newer_features)
{
    boot_system({fake_cpu_from_fixture("max")});
    std::string f = features_line();
    // Both the line and the name are padded with spaces so that only whole words match: otherwise
    // "sve" would be found inside "sve2" even if the plain feature were absent.
    for (const char *name : {"sve", "sve2", "sb", "paca", "pacg", "bti", "rng", "flagm2", "i8mm", "bf16",
                             "dcpodp", "ilrcpc", "ssbs", "frint", "svebf16", "sveaes"})
        EXPECT_NE((" " + f + " ").find(std::string(" ") + name + " "), std::string::npos) << name;
    // MTE is never announced; the SME fields are hidden from user space
    EXPECT_EQ(f.find("mte"), std::string::npos);
    EXPECT_EQ(f.find("sme"), std::string::npos);
    EXPECT_TRUE(system_has_cap(ARM64_HAS_ADDRESS_AUTH));
    EXPECT_TRUE(system_has_cap(ARM64_HAS_GENERIC_AUTH));
    EXPECT_TRUE(system_has_cap(ARM64_SVE));
    EXPECT_TRUE(system_has_cap(ARM64_HAS_E0PD));
    // The capability bitmap holds 64 + 21 = 85 bits, numbered 0 to 84, so 85 is the first number
    // past the end and 200 is far beyond it. Both queries have to answer false for such numbers.
    EXPECT_FALSE(system_has_cap(85));
    EXPECT_FALSE(this_cpu_has_cap(200));
}

// A big.LITTLE-like pair: the A76's features shrink to what the A57 has.
TEST_F(cpufeature, mixed_models_are_sanitised_to_the_common_subset)
{
    boot_system({fake_cpu_from_fixture("cortex-a76"), fake_cpu_from_fixture("cortex-a57")});
    EXPECT_EQ(features_line(), "fp asimd aes pmull sha1 sha2 crc32 cpuid");
    // A system feature needs support on both CPUs, and only the A76 has LSE. Workarounds go the
    // other way and need just one affected CPU: REPEAT_TLBI comes from the A76 and 834220 from the
    // A57.
    EXPECT_FALSE(system_has_cap(ARM64_HAS_LSE_ATOMICS));
    // the errata of each CPU apply to the whole system
    EXPECT_TRUE(system_has_cap(ARM64_WORKAROUND_REPEAT_TLBI));
    EXPECT_TRUE(system_has_cap(ARM64_WORKAROUND_834220));
    EXPECT_GT(fake.tainted, 0);
}

TEST_F(cpufeature, strict_field_difference_lowers_and_taints)
{
    fake_cpu a = fake_cpu_from_fixture("cortex-a72"), b = a;
    // The whole register is replaced, so AES in bits 7:4 is the only field that differs. The lower
    // value wins, min(2, 1) = 1, which reads back as 0x10, and this single difference accounts for
    // the taint count of exactly 1.
    a.regs["ID_AA64ISAR0_EL1"] = 0x20; // AES 2
    b.regs["ID_AA64ISAR0_EL1"] = 0x10; // AES 1
    fake_boot(a);
    // Drops the boot messages so that the text searched below comes from bringing up CPU 1.
    host_log_take();
    fake_secondary(1, b);
    EXPECT_EQ(read_sanitised_ftr_reg(SYS_ID_AA64ISAR0_EL1), 0x10u);
    std::string log = host_log_take();
    EXPECT_NE(log.find("CPU features: SANITY CHECK: Unexpected variation in SYS_ID_AA64ISAR0_EL1. "
                       "Boot CPU: 0x00000000000020, CPU1: 0x00000000000010\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(fake.tainted, 1);
}

TEST_F(cpufeature, safe_value_rules)
{
    fake_cpu a = fake_cpu_from_fixture("cortex-a72"), b = a;
    // CWG 4 and 0: higher-or-zero gives 0; DminLine 4 and 3: lower gives 3
    a.regs["CTR_EL0"] = 0x8444c004;
    b.regs["CTR_EL0"] = 0x8043c004;
    // SpecSEI in ID_AA64MMFR1 is higher-safe
    b.regs["ID_AA64MMFR1_EL1"] = a.regs["ID_AA64MMFR1_EL1"] | (1ULL << 24);
    fake_boot(a);
    fake_secondary(1, b);
    u64 ctr = read_sanitised_ftr_reg(SYS_CTR_EL0);
    // A CWG of 0 means that the CPU does not state its write-back granule, so the 64 bytes (4 <<
    // 4) given by the other CPU cannot be promised for the system. For DminLine the smaller line
    // is the safe one: 4 << 3 = 32 bytes rather than 64, so that maintenance loops skip no line.
    EXPECT_EQ((ctr >> 24) & 0xf, 0u);
    EXPECT_EQ((ctr >> 16) & 0xf, 3u);
    EXPECT_EQ((read_sanitised_ftr_reg(SYS_ID_AA64MMFR1_EL1) >> 24) & 0xf, 1u);

    // exact fields fall back to the table's safe value
    const ftr_field exact = {false, false, true, FTR_EXACT, 0, 4, 6};
    // 7 and 8 differ, so neither is used and the result is 6, the last member of the field
    // description.
    EXPECT_EQ(arm64_ftr_safe_value(&exact, 7, 8), 6);
    const ftr_field signed_lower = {true, true, true, FTR_LOWER_SAFE, 16, 4, 15};
    // Signed values are passed already extended, so a field of 0xF arrives as -1. It is lower than
    // 1 and wins; the 15 in the description plays no part for this type.
    EXPECT_EQ(arm64_ftr_safe_value(&signed_lower, -1, 1), -1);
}

TEST_F(cpufeature, fp_not_implemented_is_signed)
{
    fake_cpu a = fake_cpu_from_fixture("cortex-a72");
    a.regs["ID_AA64PFR0_EL1"] |= 0xffULL << 16; // FP and AdvSIMD 0xF: absent
    boot_system({a});
    std::string f = features_line();
    // These are plain substring searches, so they also rule out the derived names such as fphp,
    // asimdhp and asimdrdm.
    EXPECT_EQ(f.find("fp"), std::string::npos) << f;
    EXPECT_EQ(f.find("asimd"), std::string::npos) << f;
    EXPECT_TRUE(system_has_cap(ARM64_HAS_NO_FPSIMD));
}

TEST_F(cpufeature, emulated_mrs_shows_only_visible_fields)
{
    fake_cpu a = fake_cpu_from_fixture("max");
    fake_boot(a);
    u64 v;
    ASSERT_EQ(emulate_sys_reg(SYS_ID_AA64ISAR0_EL1, &v), 0);
    // TLB (59:56) is hidden and reads as its safe value 0; the rest is visible
    EXPECT_EQ(v, a.regs["ID_AA64ISAR0_EL1"] & ~(0xfULL << 56));
    // The mask in the next check keeps bits 51:48, 35:32 and 23:16 as the hardware has them. The
    // 0x11 supplies the value 1 for each of the two hidden exception level fields in bits 7:0.
    ASSERT_EQ(emulate_sys_reg(SYS_ID_AA64PFR0_EL1, &v), 0);
    // EL0 and EL1 hidden with safe value 1; GIC, RAS, CSV2/3 hidden as 0
    EXPECT_EQ(v, (a.regs["ID_AA64PFR0_EL1"] & 0x000f000f00ff0000ULL) | 0x11);
    // An unallocated encoding inside the ID space succeeds and reads as zero, which differs from
    // the -EINVAL cases below, where the output value is not checked.
    ASSERT_EQ(emulate_sys_reg(sys_reg(3, 0, 0, 5, 7), &v), 0); // unallocated
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(emulate_sys_reg(sys_reg(3, 0, 0, 1, 0), &v), -EINVAL); // 32-bit ID space
    // beyond the ID space (CRm 8..15): not emulated, the MRS stays undefined
    EXPECT_EQ(emulate_sys_reg(sys_reg(3, 0, 0, 8, 0), &v), -EINVAL);
    EXPECT_EQ(emulate_sys_reg(sys_reg(3, 0, 0, 15, 7), &v), -EINVAL);
    ASSERT_EQ(emulate_sys_reg(SYS_MIDR_EL1, &v), 0);
    EXPECT_EQ(v, a.regs["MIDR_EL1"]);
    // User space sees MPIDR_EL1 with just bit 31 set, so the affinity fields, and with them the
    // CPU topology, stay hidden.
    ASSERT_EQ(emulate_sys_reg(SYS_MPIDR_EL1, &v), 0);
    EXPECT_EQ(v, 0x80000000u);
    EXPECT_EQ(emulate_sys_reg(sys_reg(3, 0, 0, 0, 1), &v), -EINVAL);
    EXPECT_EQ(emulate_sys_reg(sys_reg(3, 1, 0, 4, 0), &v), -EINVAL);
}

TEST_F(cpufeature, overrides)
{
    fake_cpu a = fake_cpu_from_fixture("max"); // ISAR1: API 0, APA 5
    // API above the hardware: ignored; APA down to 0: forced; GPA at the
    // hardware value: already set; value bits without mask: impossible
    id_aa64isar1_override.mask = (0xfULL << 8) | (0xfULL << 4) | (0xfULL << 24);
    id_aa64isar1_override.val = (1ULL << 8) | (0ULL << 4) | (1ULL << 24) | (0xfULL << 12);
    // The override has to be filled in before this call, because it is applied while the boot
    // CPU's registers are first recorded.
    fake_boot(a);
    std::string log = host_log_take();
    EXPECT_NE(log.find("CPU features: SYS_ID_AA64ISAR1_EL1[11:8]: ignoring override to 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("CPU features: SYS_ID_AA64ISAR1_EL1[7:4]: forced to 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("CPU features: SYS_ID_AA64ISAR1_EL1[27:24]: already set to 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("CPU features: SYS_ID_AA64ISAR1_EL1[15:12]: impossible override, ignored\n"), std::string::npos) << log;
    u64 isar1 = read_sanitised_ftr_reg(SYS_ID_AA64ISAR1_EL1);
    EXPECT_EQ((isar1 >> 8) & 0xf, 0u);
    EXPECT_EQ((isar1 >> 4) & 0xf, 0u);
    // Booting also edits the override itself: the ignored field loses its mask bits and the
    // impossible one its value bits. Code that consults the structure later therefore does not
    // find these rejected requests.
    EXPECT_EQ(id_aa64isar1_override.mask & (0xfULL << 8), 0u);
    EXPECT_EQ(id_aa64isar1_override.val & (0xfULL << 12), 0u);
    // The fixture's APA value of 5 would otherwise count, so this shows that capabilities are
    // derived from the overridden value and not from the raw register.
    EXPECT_FALSE(system_has_cap(ARM64_HAS_ADDRESS_AUTH_ARCH_QARMA5));
}

TEST_F(cpufeature, register_lookup)
{
    EXPECT_EQ(get_arm64_ftr_reg(SYS_CTR_EL0)->fields[0].shift, 31);
    int w = host_warnings();
    EXPECT_EQ(get_arm64_ftr_reg(SYS_MIDR_EL1), nullptr);
    EXPECT_EQ(host_warnings(), w + 1);
    EXPECT_EQ(read_sanitised_ftr_reg(sys_reg(3, 0, 0, 5, 7)), 0u);
    EXPECT_STREQ(get_arm64_ftr_reg(SYS_ID_AA64PFR0_EL1)->name, "SYS_ID_AA64PFR0_EL1");
    // No field of ID_PFR1 starts at bit 3, so this warns. Together with the read of the unknown
    // register above, which returned 0, it brings the total to three.
    relax_cpu_ftr_reg(SYS_ID_PFR1_EL1, 3);
    EXPECT_EQ(host_warnings(), w + 3);
}

TEST_F(cpufeature, late_cpu_conflicts)
{
    fake_cpu a76 = fake_cpu_from_fixture("cortex-a76"), late = a76;
    // Clears bits 23:20, the atomics field, and leaves the rest equal to the A76, so LSE is the
    // only thing the late CPU lacks.
    late.regs["ID_AA64ISAR0_EL1"] &= ~(0xfULL << 20);
    boot_system({a76});
    ASSERT_TRUE(system_has_cap(ARM64_HAS_LSE_ATOMICS));
    host_log_take();
    // lacks LSE (system feature, not optional): refused
    fake_secondary(1, late);
    std::string log = host_log_take();
    EXPECT_NE(log.find("CPU features: CPU1: Detected conflict for capability 26 (LSE atomic instructions), "
                       "System: 1, CPU: 0\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("CPU1: will not boot\n"), std::string::npos);
    EXPECT_GE(fake.died, 1);
}

TEST_F(cpufeature, late_cpu_errata)
{
    fake_cpu a72 = fake_cpu_from_fixture("cortex-a72"), a57 = a72, other = a72;
    // The variant is in bits 23:20 and the revision in bits 3:0, so 1 and 0 here give r1p0. The
    // other registers remain those of the A72, which leaves the errata as the only cause of a
    // refusal.
    a57.regs["MIDR_EL1"] = 0x411fd070; // A57 r1p0: erratum 834220 and friends
    boot_system({a72});
    ASSERT_FALSE(system_has_cap(ARM64_WORKAROUND_834220));
    // Workarounds are settled once the system is set up, so a late CPU that needs one the system
    // does not have cannot be accepted. In the opposite case, below, the workaround is already on
    // and merely goes unused on the new CPU.
    fake_secondary(1, a57);
    EXPECT_GE(fake.died, 1);
    // an unaffected CPU joins a system with errata
    fake_reset();
    boot_system({a57});
    ASSERT_TRUE(system_has_cap(ARM64_WORKAROUND_834220));
    fake_secondary(1, other);
    EXPECT_EQ(fake.died, 0);
}

TEST_F(cpufeature, errata_revisions)
{
    // The A57 fixture serves only as a base: errata are matched by MIDR and REVIDR, and both are
    // replaced here.
    fake_cpu a53 = fake_cpu_from_fixture("cortex-a57");
    a53.regs["MIDR_EL1"] = 0x410fd034; // A53 r0p4
    a53.regs["REVIDR_EL1"] = 0x100;    // fixed by REVIDR bit 8
    boot_system({a53});
    EXPECT_FALSE(system_has_cap(ARM64_WORKAROUND_843419));
    // The REVIDR bit clears 843419 alone; 845719 has to stay set on the same CPU.
    EXPECT_TRUE(system_has_cap(ARM64_WORKAROUND_845719));

    fake_reset();
    a53.regs["REVIDR_EL1"] = 0;
    boot_system({a53});
    EXPECT_TRUE(system_has_cap(ARM64_WORKAROUND_843419));

    fake_reset();
    fake_cpu n1 = fake_cpu_from_fixture("neoverse-n1");
    // The fixture has DIC clear, so the bit is set by hand. Both capabilities checked below depend
    // on it.
    n1.regs["CTR_EL0"] |= 1ULL << 29; // DIC
    boot_system({n1});
    EXPECT_TRUE(system_has_cap(ARM64_WORKAROUND_1542419));
    EXPECT_TRUE(system_has_cap(ARM64_HAS_CACHE_DIC));
}

TEST_F(cpufeature, tx2_tvm_needs_el2_and_smt)
{
    fake_cpu tx2 = fake_cpu_from_fixture("cortex-a57");
    tx2.regs["MIDR_EL1"] = 0x431f0af1;
    for (int el2 = 0; el2 < 2; el2++)
        for (int smt = 0; smt < 2; smt++) {
            // The reset comes first in each round and the two flags are set after it but before
            // the boot, where the workaround is decided. Of the four rounds only el2 = 1 with smt
            // = 1 may enable the TVM workaround, while PRFM depends on the MIDR alone.
            fake_reset();
            fake.entered_el2 = el2;
            fake.aff0_nonzero = smt;
            boot_system({tx2});
            EXPECT_EQ(system_has_cap(ARM64_WORKAROUND_CAVIUM_TX2_219_TVM), el2 && smt);
            EXPECT_TRUE(system_has_cap(ARM64_WORKAROUND_CAVIUM_TX2_219_PRFM));
        }
}

TEST_F(cpufeature, kpti_decision)
{
    fake_cpu a76 = fake_cpu_from_fixture("cortex-a76"); // not on the safe list
    // CSV3 is in bits 63:60. Cleared, the CPU no longer claims to be unaffected by Meltdown, so
    // page table isolation has to be turned on.
    a76.regs["ID_AA64PFR0_EL1"] &= ~(0xfULL << 60);        // and without CSV3
    boot_system({a76});
    EXPECT_TRUE(system_has_cap(ARM64_UNMAP_KERNEL_AT_EL0));

    fake_reset();
    // The parameter has to be parsed after the reset and before the boot that makes the decision.
    // The same CPU that needed isolation above now goes without it.
    ASSERT_EQ(parse_kpti("0"), 0);
    host_log_take();
    boot_system({a76});
    EXPECT_FALSE(system_has_cap(ARM64_UNMAP_KERNEL_AT_EL0));
    EXPECT_NE(host_log_take().find("kernel page table isolation forced OFF by kpti command line option\n"),
              std::string::npos);

    fake_reset();
    fake_cpu a72 = fake_cpu_from_fixture("cortex-a72"); // safe, but KASLR moved the kernel
    // Isolation is wanted here although the CPU itself does not need it: a randomised kernel
    // address is worth hiding from user space.
    fake.kaslr_moved = true;
    boot_system({a72});
    EXPECT_TRUE(system_has_cap(ARM64_UNMAP_KERNEL_AT_EL0));
    EXPECT_EQ(parse_kpti("maybe"), -EINVAL);
}

// "kpti=" takes any spelling of a boolean the option parser knows
TEST_F(cpufeature, kpti_parameter_is_a_boolean)
{
    // A state of 1 forces isolation on, -1 forces it off and 0 leaves the choice to the kernel. A
    // lone "o" is rejected because it could begin either "on" or "off".
    static const struct {
        const char *arg;
        int ret, state;
    } cases[] = {
        {"1", 0, 1},    {"on", 0, 1},   {"y", 0, 1},     {"yes", 0, 1}, {"true", 0, 1},
        {"0", 0, -1},   {"off", 0, -1}, {"N", 0, -1},    {"no", 0, -1}, {"false", 0, -1},
        {"2", -EINVAL, 0}, {"o", -EINVAL, 0}, {"", -EINVAL, 0},
    };
    for (auto &c : cases) {
        // Starting from 0 each time shows that a rejected argument leaves the state untouched and
        // that no result carries over from the case before.
        kpti_forced_state = 0;
        EXPECT_EQ(parse_kpti(c.arg), c.ret) << c.arg;
        EXPECT_EQ(kpti_forced_state, c.state) << c.arg;
    }
    kpti_forced_state = 0;
    EXPECT_EQ(parse_kpti(nullptr), -EINVAL);
    EXPECT_EQ(kpti_forced_state, 0);
}

TEST_F(cpufeature, elf_hwcaps)
{
    fake_cpu a = fake_cpu_from_fixture("cortex-a57");
    // AES and PMULL share bits 7:4: a value of 1 means AES alone and 2 means both. Hence hwcap 3
    // is set and hwcap 4 is not.
    a.regs["ID_AA64ISAR0_EL1"] = (a.regs["ID_AA64ISAR0_EL1"] & ~0xf0ULL) | 0x10; // AES 1
    boot_system({a});
    EXPECT_TRUE(cpu_have_feature(3));
    EXPECT_FALSE(cpu_have_feature(4));
    EXPECT_TRUE(cpu_get_elf_hwcap() & (1ULL << KERNEL_HWCAP_CPUID));
    // erratum 1742098 hides 32-bit AES though ID_ISAR5 has it
    EXPECT_TRUE(system_has_cap(ARM64_WORKAROUND_1742098));
    EXPECT_EQ(compat_hwcap2_word & COMPAT_HWCAP2_AES, 0u);
    // The 32-bit PMULL bit comes from ID_ISAR5, so it survives both the erratum and the lowered
    // 64-bit field.
    EXPECT_TRUE(compat_hwcap2_word & COMPAT_HWCAP2_PMULL);
    EXPECT_EQ(compat_hwcap_word & COMPAT_ELF_HWCAP_DEFAULT, 0x168096u);

    // a late CPU without SHA2 in a system that announced it
    fake_cpu b = a;
    // Clears bits 15:12, the SHA2 field. User space may already rely on an announced hwcap, so it
    // cannot be withdrawn and the CPU is refused instead.
    b.regs["ID_AA64ISAR0_EL1"] &= ~(0xfULL << 12);
    host_log_take();
    fake_secondary(1, b);
    std::string log = host_log_take();
    EXPECT_NE(log.find("CPU features: CPU1: missing HWCAP: KERNEL_HWCAP_SHA2\n"), std::string::npos) << log;
    EXPECT_GE(fake.died, 1);
}

TEST_F(cpufeature, compat_defaults_without_32bit_features)
{
    fake_cpu a = fake_cpu_from_fixture("cortex-a72");
    // With these three registers at zero nothing is added to the compat words, so the first has to
    // equal the default exactly, not just under the mask used in elf_hwcaps.
    a.regs["MVFR0_EL1"] = a.regs["MVFR1_EL1"] = a.regs["ID_ISAR5_EL1"] = 0;
    boot_system({a});
    EXPECT_EQ(compat_hwcap_word, 0x168096u);
    EXPECT_EQ(compat_hwcap2_word, 0u);
}

TEST_F(cpufeature, ssbs_erratum_hides_ssbs_from_user_space)
{
    fake_cpu a = fake_cpu_from_fixture("cortex-a76");
    // SSBS is in bits 7:4, so the 0xf0 mask below picks out just this field. The hardware value 2
    // has to read as 0 and hwcap 28 has to stay off, so that programs fall back to other means of
    // control.
    a.regs["ID_AA64PFR1_EL1"] = 0x20; // SSBS 2
    boot_system({a});
    ASSERT_TRUE(system_has_cap(ARM64_WORKAROUND_SPECULATIVE_SSBS));
    u64 v;
    ASSERT_EQ(emulate_sys_reg(SYS_ID_AA64PFR1_EL1, &v), 0);
    EXPECT_EQ(v & 0xf0, 0u);
    EXPECT_FALSE(cpu_have_feature(28));
}

TEST_F(cpufeature, dump_cpu_features)
{
    boot_system({fake_cpu_from_fixture("cortex-a72")});
    host_log_take();
    dump_cpu_features();
    // The top group needs six hex digits for its 21 bits and the other two need eight each.
    // Leading zeros are kept, so the text has the same length whatever is set.
    char expect[64];
    // the bitmap form: 32-bit groups from the top, the first one 21 bits wide
    host_snprintf(expect, sizeof(expect), "CPU features: 0x%06lx,%08lx,%08lx\n", system_cpucaps[1],
                  system_cpucaps[0] >> 32, system_cpucaps[0] & 0xffffffffUL);
    EXPECT_EQ(host_log_take(), expect);
}
