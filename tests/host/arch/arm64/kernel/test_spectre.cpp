// Speculation mitigations over QEMU's CPU models (and variations): what
// each CPU is found to be, the mechanism chosen, the vulnerability texts and
// the patch callbacks of the entry code.
#include "fake_cpu.h"
#include <asm/spectre.h>
#include <asm/insn.h>
#include <gtest/gtest.h>
#include <host/support.h>
#include <ovrel/errno.h>
#include <ovrel/bitops.h>
#include <ovrel/sched.h>
#include <asm/ptrace.h>
#include <cstring>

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

// --- per-task store-bypass control -------------------------------------------

namespace {

// A task with a kernel stack whose top holds its user-entry record.
struct ssb_task {
    alignas(16) unsigned long stack[THREAD_SIZE / sizeof(unsigned long)] = {};
    task_struct task = {};
    explicit ssb_task(u64 pstate)
    {
        task.stack = stack;
        task_pt_regs(&task)->pstate = pstate;
    }
    u64 pstate() { return task_pt_regs(&task)->pstate; }
};

enum ssb_hw { HW_UNAFFECTED, HW_VULNERABLE, HW_MITIGATED };

fake_cpu v4_cpu(ssb_hw hw)
{
    switch (hw) {
    case HW_UNAFFECTED: return with_midr(fake_cpu_from_fixture("cortex-a57"), 0x410fd030); // on the safe list
    case HW_VULNERABLE: return fake_cpu_from_fixture("cortex-a57"); // no SSBS, no firmware help
    default: return fake_cpu_from_fixture("cortex-a76");            // SSBS
    }
}

} // namespace

// The set call by policy and request, for a fresh 64-bit and 32-bit task,
// on every kind of hardware (the set call does not depend on it), and what
// the get call answers afterwards.
TEST_F(spectre, task_spec_ctrl_table)
{
    struct {
        const char *policy; // "ssbd=" value, or "off" for mitigations=off
        unsigned long ctrl;
        int set;
        int ssbs; // the task's PSTATE.SSBS afterwards; -1: unchanged
        int get_mitigated;
    } cases[] = {
        {"kernel", PR_SPEC_ENABLE, 0, 1, 3},
        {"kernel", PR_SPEC_DISABLE, 0, 0, 5},
        {"kernel", PR_SPEC_FORCE_DISABLE, 0, 0, 9},
        {"kernel", PR_SPEC_DISABLE_NOEXEC, 0, 0, 17},
        {"kernel", 0, -ERANGE, -1, 3},
        {"kernel", 3, -ERANGE, -1, 3},
        {"force-on", PR_SPEC_ENABLE, -EPERM, -1, 0},
        {"force-on", PR_SPEC_DISABLE, 0, 0, 0},
        {"force-on", PR_SPEC_FORCE_DISABLE, 0, 0, 0},
        {"force-on", PR_SPEC_DISABLE_NOEXEC, -EPERM, -1, 0},
        {"force-off", PR_SPEC_ENABLE, 0, 1, 2},
        {"force-off", PR_SPEC_DISABLE, -EPERM, -1, 2},
        {"force-off", PR_SPEC_FORCE_DISABLE, -EPERM, -1, 2},
        {"force-off", PR_SPEC_DISABLE_NOEXEC, -EPERM, -1, 2},
        {"off", PR_SPEC_ENABLE, 0, 1, 2},
        {"off", PR_SPEC_DISABLE, -EPERM, -1, 2},
        {"off", PR_SPEC_FORCE_DISABLE, -EPERM, -1, 2},
        {"off", PR_SPEC_DISABLE_NOEXEC, -EPERM, -1, 2},
    };
    for (ssb_hw hw : {HW_UNAFFECTED, HW_VULNERABLE, HW_MITIGATED}) {
        for (auto &c : cases) {
            for (bool compat : {false, true}) {
                SCOPED_TRACE(testing::Message() << "hw " << hw << " policy " << c.policy << " ctrl "
                                                << c.ctrl << (compat ? " aarch32" : " aarch64"));
                fake_reset();
                if (!strcmp(c.policy, "off"))
                    fake.mitigations_off = true;
                else
                    ASSERT_EQ(parse_spectre_v4_param(c.policy), 0);
                boot_system({v4_cpu(hw)});

                u64 mode = compat ? PSR_MODE32_BIT : PSR_MODE_EL0t;
                u64 bit = compat ? PSR_AA32_SSBS_BIT : PSR_SSBS_BIT;
                // start from the opposite of what a change would leave
                u64 start = mode | (c.ssbs == 1 ? 0 : bit);
                ssb_task t(start);
                EXPECT_EQ(arch_prctl_spec_ctrl_set(&t.task, PR_SPEC_STORE_BYPASS, c.ctrl), c.set);
                u64 want = c.ssbs < 0 ? start : mode | (c.ssbs ? bit : 0);
                EXPECT_EQ(t.pstate(), want);
                int get = hw == HW_UNAFFECTED ? 0 : hw == HW_VULNERABLE ? 2 : c.get_mitigated;
                EXPECT_EQ(arch_prctl_spec_ctrl_get(&t.task, PR_SPEC_STORE_BYPASS), get);
            }
        }
    }
}

// Requests that build on each other, and the other controls.
TEST_F(spectre, task_spec_ctrl_sequences)
{
    boot_system({fake_cpu_from_fixture("cortex-a76")});
    ssb_task t(PSR_MODE_EL0t);

    EXPECT_EQ(arch_prctl_spec_ctrl_set(&t.task, 1, PR_SPEC_DISABLE), -ENODEV);
    EXPECT_EQ(arch_prctl_spec_ctrl_get(&t.task, 1), -ENODEV);

    // until exec, then for good: a forced disable cannot be undone
    ASSERT_EQ(arch_prctl_spec_ctrl_set(&t.task, 0, PR_SPEC_DISABLE_NOEXEC), 0);
    EXPECT_EQ(arch_prctl_spec_ctrl_get(&t.task, 0), 17);
    ASSERT_EQ(arch_prctl_spec_ctrl_set(&t.task, 0, PR_SPEC_DISABLE), 0);
    EXPECT_EQ(arch_prctl_spec_ctrl_get(&t.task, 0), 5); // no longer only until exec
    ASSERT_EQ(arch_prctl_spec_ctrl_set(&t.task, 0, PR_SPEC_FORCE_DISABLE), 0);
    EXPECT_EQ(arch_prctl_spec_ctrl_set(&t.task, 0, PR_SPEC_ENABLE), -EPERM);
    EXPECT_EQ(arch_prctl_spec_ctrl_set(&t.task, 0, PR_SPEC_DISABLE_NOEXEC), -EPERM);
    EXPECT_EQ(arch_prctl_spec_ctrl_get(&t.task, 0), 9);
    EXPECT_EQ(t.pstate() & PSR_SSBS_BIT, 0u);
    EXPECT_TRUE(test_bit(TIF_SSBD, &t.task.thread_info.flags));

    // the exec-time reset of a task that asked only until exec
    ssb_task u(PSR_MODE_EL0t);
    ASSERT_EQ(arch_prctl_spec_ctrl_set(&u.task, 0, PR_SPEC_DISABLE_NOEXEC), 0);
    ASSERT_EQ(arch_prctl_spec_ctrl_set(&u.task, 0, PR_SPEC_ENABLE), 0);
    EXPECT_EQ(arch_prctl_spec_ctrl_get(&u.task, 0), 3);
    EXPECT_FALSE(test_bit(TIF_SSBD, &u.task.thread_info.flags));
    EXPECT_EQ(u.pstate() & PSR_SSBS_BIT, PSR_SSBS_BIT);
}

// Kernel threads never get speculation back; outside the dynamic policy a
// task's request does not count.
TEST_F(spectre, task_mitigation_by_policy)
{
    struct {
        const char *policy;
        unsigned int flags;
        bool ssbd;
        bool ssbs;
    } cases[] = {
        {"kernel", 0, false, true},         {"kernel", 0, true, false},
        {"kernel", PF_KTHREAD, false, false}, {"force-on", 0, false, false},
        {"force-off", 0, true, true},       {"force-off", PF_KTHREAD, true, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.policy << " flags " << c.flags << " ssbd " << c.ssbd);
        fake_reset();
        ASSERT_EQ(parse_spectre_v4_param(c.policy), 0);
        boot_system({fake_cpu_from_fixture("cortex-a57")});
        ssb_task t(PSR_MODE_EL0t | (c.ssbs ? 0 : PSR_SSBS_BIT));
        t.task.flags = c.flags;
        if (c.ssbd)
            set_bit(TIF_SSBD, &t.task.thread_info.flags);
        spectre_v4_enable_task_mitigation(&t.task);
        EXPECT_EQ(t.pstate(), PSR_MODE_EL0t | (c.ssbs ? PSR_SSBS_BIT : 0));
    }
}

// The EL0 MSR SSBS emulation is registered once, by the first CPU with
// SSBS, whatever the policy; CPUs without SSBS need none.
TEST_F(spectre, ssbs_hook_registered_once)
{
    fake_cpu a76 = fake_cpu_from_fixture("cortex-a76");
    boot_system({a76, a76});
    EXPECT_EQ(fake.ssbs_hooks, 1);

    fake_reset();
    fake.mitigations_off = true;
    boot_system({a76});
    EXPECT_EQ(fake.ssbs_hooks, 1);
    EXPECT_EQ(fake.pstate_ssbs, 1);
    EXPECT_TRUE(fake.dssbs);

    fake_reset();
    boot_system({fake_cpu_from_fixture("cortex-a57")});
    EXPECT_EQ(fake.ssbs_hooks, 0);
}

using spectre_death = spectre;

TEST_F(spectre_death, wrong_site_size_is_fatal)
{
    u32 site[2] = {};
    EXPECT_DEATH(spectre_bhb_patch_clearbhb(nullptr, site, site, 1), "");
    EXPECT_DEATH(spectre_bhb_patch_loop_iter(nullptr, site, site, 2), "");
}
