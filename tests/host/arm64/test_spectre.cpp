// Speculation mitigations over QEMU's CPU models (and variations): what
// each CPU is found to be, the mechanism chosen, the vulnerability texts and
// the patch callbacks of the entry code.
#include "fake_cpu.h"
#include <asm/spectre.h>
#include <asm/insn.h>
#include <gtest/gtest.h>
#include <host/support.h>
#include <ovrel/errno.h>

namespace {

struct spectre : testing::Test {
    void SetUp() override { fake_reset(); }
    void TearDown() override { host_log_take(); }
    void boot_system(const std::vector<fake_cpu> &cpus)
    {
        fake_boot(cpus[0]);
        for (size_t i = 1; i < cpus.size(); i++)
            fake_secondary((int)i, cpus[i]);
        setup_cpu_features();
        fake.alternatives_applied = true;
    }
    void firmware_mitigates()
    {
        fake.fw_conduit = 2; // HVC
        fake.fw_features = {{ARM_SMCCC_ARCH_WORKAROUND_1, 0}, {ARM_SMCCC_ARCH_WORKAROUND_2, 0},
                            {ARM_SMCCC_ARCH_WORKAROUND_3, 0}};
    }
    static std::string show(ssize_t (*fn)(device *, device_attribute *, char *))
    {
        char buf[128];
        ssize_t n = fn(nullptr, nullptr, buf);
        return std::string(buf, n > 0 ? (size_t)n : 0);
    }
};

fake_cpu with_midr(fake_cpu c, u64 midr)
{
    c.regs["MIDR_EL1"] = midr;
    return c;
}

} // namespace

// Each model with the firmware of QEMU's virt machine (no SMCCC 1.1): what
// is detected and what the files say.
TEST_F(spectre, qemu_models_without_firmware_help)
{
    struct {
        const char *model;
        bool v2, v3a, v4, bhb;
        const char *meltdown, *spectre_v2, *ssb;
        u8 loop;
    } cases[] = {
        {"cortex-a57", true, true, true, true, "Not affected\n", "Vulnerable\n", "Vulnerable\n", 8},
        {"cortex-a72", true, true, true, true, "Not affected\n", "Vulnerable\n", "Vulnerable\n", 8},
        {"cortex-a76", false, false, true, true, "Not affected\n", "Mitigation: CSV2, BHB\n",
         "Mitigation: Speculative Store Bypass disabled via prctl\n", 24},
        {"neoverse-n1", false, false, true, true, "Not affected\n", "Mitigation: CSV2, BHB\n",
         "Mitigation: Speculative Store Bypass disabled via prctl\n", 24},
        {"max", false, false, true, true, "Not affected\n", "Mitigation: CSV2, but not BHB\n",
         "Mitigation: Speculative Store Bypass disabled via prctl\n", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.model);
        fake_reset();
        boot_system({fake_cpu_from_fixture(c.model)});
        EXPECT_EQ(system_has_cap(ARM64_SPECTRE_V2), c.v2);
        EXPECT_EQ(system_has_cap(ARM64_SPECTRE_V3A), c.v3a);
        EXPECT_EQ(system_has_cap(ARM64_SPECTRE_V4), c.v4);
        EXPECT_EQ(system_has_cap(ARM64_SPECTRE_BHB), c.bhb);
        EXPECT_EQ(show(cpu_show_meltdown), c.meltdown);
        EXPECT_EQ(show(cpu_show_spectre_v1), "Mitigation: __user pointer sanitization\n");
        EXPECT_EQ(show(cpu_show_spectre_v2), c.spectre_v2);
        EXPECT_EQ(show(cpu_show_spec_store_bypass), c.ssb);
        EXPECT_EQ(get_spectre_bhb_loop_value(), c.loop);
        // no firmware call may be made without SMCCC 1.1
        EXPECT_TRUE(fake.fw_calls.empty());
    }
}

// The vectors each model selects: a hardening copy (installed at once), the
// matching trampoline variant behind KPTI (installed on the way out to user
// space), or, with nothing to clear, the plain vectors.
TEST_F(spectre, vector_variant_per_model)
{
    const unsigned long copies = 0x100000; // the fake's kernel copy
    struct {
        const char *model;
        bool kpti;
        unsigned long base, vbar;
    } cases[] = {
        // Spectre-v2 unmitigated: no BHB variant to build on
        {"cortex-a57", false, 0, 0},
        {"cortex-a57", true, TRAMP_VALIAS + EL1_VECTOR_KPTI * 2048, 0},
        {"cortex-a76", false, copies + EL1_VECTOR_BHB_LOOP * 2048, copies},
        {"cortex-a76", true, TRAMP_VALIAS + EL1_VECTOR_BHB_LOOP * 2048, 0},
        {"neoverse-n1", false, copies + EL1_VECTOR_BHB_LOOP * 2048, copies},
        {"max", false, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.model) + (c.kpti ? " kpti" : ""));
        fake_reset();
        ASSERT_EQ(parse_kpti(c.kpti ? "1" : "0"), 0);
        boot_system({fake_cpu_from_fixture(c.model)});
        EXPECT_EQ(system_has_cap(ARM64_UNMAP_KERNEL_AT_EL0), c.kpti);
        EXPECT_EQ(this_cpu_el1_vector_base(), c.base);
        EXPECT_EQ(fake.vbar, c.vbar);
    }
}

// The firmware variant behind KPTI keeps the trampoline, with the loop-free
// BHB variant chosen by a CPU that has firmware help.
TEST_F(spectre, firmware_variant_behind_kpti)
{
    firmware_mitigates();
    ASSERT_EQ(parse_kpti("1"), 0);
    boot_system({fake_cpu_from_fixture("max")});
    EXPECT_EQ(this_cpu_el1_vector_base(), TRAMP_VALIAS + EL1_VECTOR_BHB_FW * 2048);
    EXPECT_EQ(fake.vbar, 0UL);
}

// CPUs with SSBS mitigate store bypass themselves: PSTATE.SSBS cleared.
TEST_F(spectre, ssbs_clears_pstate_bit)
{
    boot_system({fake_cpu_from_fixture("cortex-a76")});
    EXPECT_EQ(fake.pstate_ssbs, 0);
    EXPECT_EQ(arm64_get_spectre_v4_state(), SPECTRE_MITIGATED);
}

// With firmware help a Cortex-A57 gets the firmware hardening call, the
// v3a hypervisor slot and the BHB loop; store bypass goes to the firmware.
TEST_F(spectre, firmware_mitigations)
{
    firmware_mitigates();
    fake.entered_el2 = true;
    boot_system({fake_cpu_from_fixture("cortex-a57")});
    EXPECT_EQ(arm64_get_spectre_v2_state(), SPECTRE_MITIGATED);
    EXPECT_NE(this_cpu_bp_hardening()->fn, nullptr);
    EXPECT_EQ(this_cpu_bp_hardening()->hyp_vectors_slot, 3u); // 1 (EL2) + 2 (v3a)
    EXPECT_EQ(show(cpu_show_spectre_v2), "Mitigation: Branch predictor hardening, BHB\n");
    EXPECT_EQ(fake.vbar, 0x100000UL + EL1_VECTOR_BHB_LOOP * 2048);
    ASSERT_EQ(fake.fw_calls.size(), 1u);
    EXPECT_EQ(fake.fw_calls[0], std::make_pair(ARM_SMCCC_ARCH_WORKAROUND_2, 1UL));
    EXPECT_TRUE(this_cpu_ssb_fw_toggle());
    EXPECT_EQ(show(cpu_show_spec_store_bypass), "Mitigation: Speculative Store Bypass disabled via prctl\n");
}

// Global mitigations off: firmware that could mitigate is not used.
TEST_F(spectre, mitigations_off)
{
    firmware_mitigates();
    fake.mitigations_off = true;
    boot_system({fake_cpu_from_fixture("cortex-a57")});
    EXPECT_EQ(show(cpu_show_spectre_v2), "Vulnerable\n");
    std::string log = host_log_take();
    EXPECT_NE(log.find("spectre-v2 mitigation disabled by command line option"), std::string::npos);
    EXPECT_NE(log.find("spectre-v4 mitigation disabled by command-line option"), std::string::npos);
    ASSERT_EQ(fake.fw_calls.size(), 1u);
    EXPECT_EQ(fake.fw_calls[0], std::make_pair(ARM_SMCCC_ARCH_WORKAROUND_2, 0UL));
}

// The loop count is the largest any CPU needs, whichever comes up first.
TEST_F(spectre, loop_count_is_the_maximum)
{
    fake_cpu a76 = fake_cpu_from_fixture("cortex-a76");
    fake_cpu a78 = with_midr(a76, 0x410fd410); // needs 32

    boot_system({a76, a78});
    EXPECT_EQ(get_spectre_bhb_loop_value(), 32);
    fake_reset();
    boot_system({a78, a76});
    EXPECT_EQ(get_spectre_bhb_loop_value(), 32);
}

// The clear-BHB instruction needs no loop, and wins over it.
TEST_F(spectre, clearbhb_instruction)
{
    fake_cpu c = fake_cpu_from_fixture("cortex-a76");
    c.regs["ID_AA64ISAR2_EL1"] |= 1ULL << 28;
    boot_system({c});
    EXPECT_EQ(get_spectre_bhb_loop_value(), 0);
    EXPECT_EQ(fake.vbar, 0x100000UL + EL1_VECTOR_BHB_CLEAR_INSN * 2048);
    EXPECT_EQ(arm64_get_spectre_bhb_state(), SPECTRE_MITIGATED);
}

TEST_F(spectre, ssbd_parameter)
{
    struct {
        const char *arg;
        int ret;
        spectre_v4_policy policy;
    } cases[] = {
        {"force-on", 0, SPECTRE_V4_POLICY_MITIGATION_ENABLED},
        {"force-onwards", 0, SPECTRE_V4_POLICY_MITIGATION_ENABLED}, // prefix match
        {"force-off", 0, SPECTRE_V4_POLICY_MITIGATION_DISABLED},
        {"kernel", 0, SPECTRE_V4_POLICY_MITIGATION_DYNAMIC},
        {"", -EINVAL, SPECTRE_V4_POLICY_MITIGATION_DYNAMIC},
        {"on", -EINVAL, SPECTRE_V4_POLICY_MITIGATION_DYNAMIC},
    };
    for (auto &c : cases) {
        spectre_reset_for_test();
        EXPECT_EQ(parse_spectre_v4_param(c.arg), c.ret) << c.arg;
        EXPECT_EQ(spectre_v4_policy_get(), c.policy) << c.arg;
    }
    EXPECT_EQ(parse_spectre_v4_param(nullptr), -EINVAL);
}

// Unprivileged BPF undoes the BHB mitigation's worth for v2.
TEST_F(spectre, unprivileged_ebpf)
{
    boot_system({fake_cpu_from_fixture("cortex-a76")});
    host_log_take();
    unpriv_ebpf_notify(0);
    EXPECT_NE(host_log_take().find("WARNING: Unprivileged eBPF is enabled, data leaks possible via Spectre v2 BHB attacks!"),
              std::string::npos);
    EXPECT_EQ(show(cpu_show_spectre_v2), "Vulnerable: Unprivileged eBPF enabled\n");
    unpriv_ebpf_notify(1);
    EXPECT_EQ(show(cpu_show_spectre_v2), "Mitigation: CSV2, BHB\n");
}

// The entry code's patch sites.
TEST_F(spectre, patch_callbacks)
{
    const u32 nop = aarch64_insn_gen_nop();
    u32 site[2];

    // BHB loop count into the site's register (MOVZ x3)
    boot_system({fake_cpu_from_fixture("cortex-a76")});
    site[0] = aarch64_insn_gen_movewide(AARCH64_INSN_REG_3, 0, 0, AARCH64_INSN_VARIANT_64BIT, AARCH64_INSN_MOVEWIDE_ZERO);
    spectre_bhb_patch_loop_iter(nullptr, site, site, 1);
    EXPECT_EQ(site[0], aarch64_insn_gen_movewide(AARCH64_INSN_REG_3, 24, 0, AARCH64_INSN_VARIANT_64BIT,
                                                 AARCH64_INSN_MOVEWIDE_ZERO));
    // the loop is on: its enable site becomes a NOP, the clear-BHB pair too
    site[0] = 0xd2800020;
    spectre_bhb_patch_loop_mitigation_enable(nullptr, site, site, 1);
    EXPECT_EQ(site[0], nop);
    site[0] = site[1] = 0xd2800020;
    spectre_bhb_patch_clearbhb(nullptr, site, site, 2);
    EXPECT_EQ(site[0], nop);
    EXPECT_EQ(site[1], nop);
    // no conduit: the conduit site is left alone
    site[0] = nop;
    smccc_patch_fw_mitigation_conduit(nullptr, site, site, 1);
    EXPECT_EQ(site[0], nop);

    // firmware BHB mitigation (the max model needs no loop): the function id
    // goes into the site's 32-bit register, the conduit becomes HVC
    fake_reset();
    firmware_mitigates();
    boot_system({fake_cpu_from_fixture("max")});
    EXPECT_TRUE(is_spectre_bhb_fw_mitigated());
    site[0] = aarch64_insn_gen_movewide(AARCH64_INSN_REG_5, 0, 0, AARCH64_INSN_VARIANT_32BIT, AARCH64_INSN_MOVEWIDE_ZERO);
    spectre_bhb_patch_wa3(nullptr, site, site, 1);
    EXPECT_EQ(site[0], aarch64_insn_gen_logical_immediate(AARCH64_INSN_LOGIC_ORR, AARCH64_INSN_VARIANT_32BIT,
                                                          AARCH64_INSN_REG_ZR, AARCH64_INSN_REG_5,
                                                          ARM_SMCCC_ARCH_WORKAROUND_3));
    smccc_patch_fw_mitigation_conduit(nullptr, site, site, 1);
    EXPECT_EQ(site[0], 0xd4000002u);
    // SSBS is a system capability here: the v4 firmware site stays
    site[0] = 0xd2800020;
    spectre_v4_patch_fw_mitigation_enable(nullptr, site, site, 1);
    EXPECT_EQ(site[0], 0xd2800020u);
}

using spectre_death = spectre;

TEST_F(spectre_death, wrong_site_size_is_fatal)
{
    u32 site[2] = {};
    EXPECT_DEATH(spectre_bhb_patch_clearbhb(nullptr, site, site, 1), "");
    EXPECT_DEATH(spectre_bhb_patch_loop_iter(nullptr, site, site, 2), "");
}
