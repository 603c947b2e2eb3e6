// Speculative-execution mitigations: for Spectre-v2, -v3a, -v4 and -BHB each
// CPU is found unaffected, mitigated or vulnerable as it is enabled; the
// system-wide state is the worst seen. The mechanisms (firmware calls,
// vector variants, PSTATE.SSBS, patched entry sequences) are switched on
// here; Meltdown is KPTI's business (capability 52).
//
// Locking: per-CPU records are written by their own CPU while it is being
// enabled; the system-wide states are raised with compare-and-swap;
// ssbs_hook_lock guards the one-time registration of the EL0 MSR SSBS
// emulation. A task's atomic and thread flags change with atomic bit
// operations.
#define pr_fmt(fmt) fmt

#include <asm/spectre.h>
#include <asm/cpufeature.h>
#include <asm/insn.h>
#include <ovrel/kernel.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/percpu.h>
#include <ovrel/printk.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <ovrel/sched.h>
#include <ovrel/bitops.h>
#include <ovrel/spinlock.h>
#include <asm/ptrace.h>

// Detection, enabling, patching and reporting follow one another here. The detection functions ask
// the running CPU's ID registers, part lists or firmware; the enable functions then pick a
// mechanism, fill the per-CPU records and raise one of the three shared states. Spectre-v2 has to
// be enabled before v3a and BHB, because both build on the hypervisor vector slot it sets and BHB
// also reads its state. The patch callbacks turn the collected policy, method bits and loop count
// into instructions, and the prctl and cpu_show functions report from the same states.
static u32 v2_state, v4_state, bhb_state;

// Holds the CPU's hardening callback (fn) and its hypervisor vector slot: v2 sets slot 1, v3a adds
// 2, and BHB fills in or upgrades what it finds.
static DEFINE_PER_CPU(struct bp_hardening_data, bp_hardening);
// Both read by the entry code.
DEFINE_PER_CPU(u64, ssb_fw_toggle);
// Zero means that no vectors have been chosen for this CPU yet; cpu_enable_kpti relies on that.
DEFINE_PER_CPU(unsigned long, el1_vector_base);

static bool no_v2_mitigation, no_bhb_mitigation;
static enum spectre_v4_policy ssb_policy = SPECTRE_V4_POLICY_MITIGATION_DYNAMIC;
// One bit per BHB method used by at least one CPU. Bits accumulate because different core types in
// one system can need different methods; the patch callbacks test them.
static unsigned long bhb_methods;
// The largest loop count needed by the CPUs seen so far, as a single patched value has to serve
// them all. The largest listed count, 132, fits in the u8.
static u8 bhb_loop_count;
// Cleared by the first CPU found affected by BHB and not set again by detection, so it must start
// out true.
static bool all_bhb_safe = true;
// The unprivileged-BPF switch as last notified (2: disabled, the default).
static int unpriv_bpf_disabled = 2;
// Needed because several CPUs could find the hook unregistered at once; flag and registration
// change together under it.
static DEFINE_SPINLOCK(ssbs_hook_lock);
static bool ssbs_hook_registered; // protected by ssbs_hook_lock

// States only go up, which relies on the enum running from unaffected through mitigated to
// vulnerable. If one CPU reports mitigated and the next unaffected, the result stays mitigated; a
// vulnerable CPU then raises it for good.
static void update_mitigation_state(u32 *oldp, enum mitigation_state state)
{
    u32 state_old = __atomic_load_n(oldp, __ATOMIC_RELAXED);

    // a CPU that comes after the decision cannot change it any more
    if (WARN_ON(system_capabilities_finalized() && state > state_old))
        return;
    // A failed exchange reloads state_old, so the loop ends either when this CPU's value is stored
    // or when another CPU has stored one at least as bad.
    while (state > state_old &&
           !__atomic_compare_exchange_n(oldp, &state_old, (u32)state, false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED))
        ;
}

// The pointer belongs to the CPU it was taken on, so the caller must not migrate while using it.
struct bp_hardening_data *this_cpu_bp_hardening(void) { return this_cpu_ptr(&bp_hardening); }
unsigned long this_cpu_el1_vector_base(void) { return this_cpu_read(el1_vector_base); }
bool this_cpu_ssb_fw_toggle(void) { return this_cpu_read(ssb_fw_toggle); }

// A relaxed load is enough for these getters: each state is one word and no other data is
// published through it.
enum mitigation_state arm64_get_spectre_v2_state(void)
{
    return (enum mitigation_state)__atomic_load_n(&v2_state, __ATOMIC_RELAXED);
}
enum mitigation_state arm64_get_spectre_v4_state(void)
{
    return (enum mitigation_state)__atomic_load_n(&v4_state, __ATOMIC_RELAXED);
}
enum mitigation_state arm64_get_spectre_bhb_state(void)
{
    return (enum mitigation_state)__atomic_load_n(&bhb_state, __ATOMIC_RELAXED);
}
u8 get_spectre_bhb_loop_value(void) { return bhb_loop_count; }
bool is_spectre_bhb_fw_mitigated(void) { return bhb_methods & (1UL << BHB_FW); }
enum spectre_v4_policy spectre_v4_policy_get(void) { return ssb_policy; }

// Reads the running CPU's own register, not the system-wide sanitised value, so the answer can
// differ between cores.
static u64 this_cpu_field(u32 reg, int shift)
{
    return cpuid_feature_extract_unsigned_field(__read_sysreg_by_encoding(reg), shift);
}

// Lowest bit of each four-bit ID register field: CSV2 in ID_AA64PFR0, CLRBHB in ID_AA64ISAR2 and
// ECBHB in ID_AA64MMFR1. CSV2, for example, occupies bits 59 to 56.
#define CSV2_SHIFT 56
#define CLRBHB_SHIFT 28
#define ECBHB_SHIFT 60

// --- firmware queries ------------------------------------------------------

// ARCH_FEATURES of one workaround; no conduit answers "not supported".
static long fw_arch_features(u32 workaround)
{
    // Without a conduit there is no firmware to call, and the callers' default cases turn this
    // answer into vulnerable.
    if (!spectre_fw_conduit())
        return SMCCC_RET_NOT_SUPPORTED;
    return spectre_fw_call(ARM_SMCCC_ARCH_FEATURES_FUNC_ID, workaround);
}

// Success means the workaround call exists and is needed on this CPU; 1 means it exists but this
// CPU does not need it. Errors count as vulnerable.
static enum mitigation_state spectre_v2_get_cpu_fw_mitigation_state(void)
{
    switch (fw_arch_features(ARM_SMCCC_ARCH_WORKAROUND_1)) {
    case SMCCC_RET_SUCCESS: return SPECTRE_MITIGATED;
    case 1: return SPECTRE_UNAFFECTED; // SMCCC_ARCH_WORKAROUND_RET_UNAFFECTED
    default: return SPECTRE_VULNERABLE;
    }
}

// Differs from the v2 query in one answer: NOT_REQUIRED also means unaffected here, where v2 would
// treat the same value as vulnerable.
static enum mitigation_state spectre_v4_get_cpu_fw_mitigation_state(void)
{
    switch (fw_arch_features(ARM_SMCCC_ARCH_WORKAROUND_2)) {
    case SMCCC_RET_SUCCESS: return SPECTRE_MITIGATED;
    case 1:
    case SMCCC_RET_NOT_REQUIRED: return SPECTRE_UNAFFECTED;
    default: return SPECTRE_VULNERABLE;
    }
}

// --- Spectre-v2 --------------------------------------------------------------

static const struct midr_range spectre_v2_safe_list[] = {
    MIDR_ALL_VERSIONS(0x410fd040), MIDR_ALL_VERSIONS(0x410fd030), MIDR_ALL_VERSIONS(0x410fd050),
    MIDR_ALL_VERSIONS(0x420f1000), MIDR_ALL_VERSIONS(0x480fd010), MIDR_ALL_VERSIONS(0x510f8010),
    MIDR_ALL_VERSIONS(0x510f8030), MIDR_ALL_VERSIONS(0x510f8050), {},
};

// Never answers mitigated: hardware either rules v2 out, by a nonzero CSV2 field or by a listed
// part, or leaves the decision to firmware.
static enum mitigation_state spectre_v2_get_cpu_hw_mitigation_state(void)
{
    if (this_cpu_field(SYS_ID_AA64PFR0_EL1, CSV2_SHIFT) ||
        is_midr_in_range_list(read_cpuid_id(), spectre_v2_safe_list))
        return SPECTRE_UNAFFECTED;
    return SPECTRE_VULNERABLE;
}

// Firmware can clear a CPU that the ID register and the list do not. Mitigated and vulnerable both
// count as affected, so the enable step still runs and records which one it is.
bool has_spectre_v2(const struct cpu_capability *entry, int scope)
{
    WARN_ON(scope != ARM64_CPUCAP_SCOPE_LOCAL_CPU);
    if (spectre_v2_get_cpu_hw_mitigation_state() == SPECTRE_UNAFFECTED)
        return false;
    if (spectre_v2_get_cpu_fw_mitigation_state() == SPECTRE_UNAFFECTED)
        return false;
    return true;
}

static bool spectre_v2_mitigations_off(void)
{
    // Either the v2 option or the general mitigation switch is enough.
    bool ret = no_v2_mitigation || cpu_mitigations_disabled();
    static bool printed;

    // The static flag keeps the message from being repeated, since this is asked again for further
    // CPUs.
    if (ret && !printed) {
        printed = true;
        pr_info("spectre-v2 mitigation disabled by command line option\n");
    }
    return ret;
}

// The mask drops variant, revision and bit 14 (part of the part number), so parts 0x800 and 0xc00
// both match: 0x510fc000 & 0xff0fbff0 gives 0x510f8000. Other CPUs get the callback for their
// firmware conduit, which may be null.
static bp_hardening_cb_t spectre_v2_get_sw_mitigation_cb(void)
{
    // Qualcomm Falkor-class cores refill the link stack instead
    if ((read_cpuid_id() & 0xff0fbff0U) == 0x510f8000U)
        return spectre_qcom_hardening_cb();
    return spectre_fw_hardening_cb(spectre_fw_conduit());
}

static enum mitigation_state spectre_v2_enable_fw_mitigation(void)
{
    enum mitigation_state state = spectre_v2_get_cpu_fw_mitigation_state();
    bp_hardening_cb_t cb;

    // Passes on both unaffected and vulnerable: without a firmware workaround there is nothing to
    // install.
    if (state != SPECTRE_MITIGATED)
        return state;
    // Firmware could help, but the mitigation is switched off, so the CPU is recorded as
    // vulnerable and its callback stays unset.
    if (spectre_v2_mitigations_off())
        return SPECTRE_VULNERABLE;
    cb = spectre_v2_get_sw_mitigation_cb();
    if (!cb)
        return SPECTRE_VULNERABLE;
    this_cpu_ptr(&bp_hardening)->fn = cb;
    // The hypervisor slot is set only on a CPU entered at EL2. This is a plain assignment, so
    // running it after v3a would lose the 2 added there.
    if (cpu_entered_at_el2())
        this_cpu_ptr(&bp_hardening)->hyp_vectors_slot = 1;
    return SPECTRE_MITIGATED;
}

// Firmware is consulted only when hardware does not settle the matter. An unaffected CPU is passed
// on too, but cannot lower the shared state.
void spectre_v2_enable_mitigation(const struct cpu_capability *unused)
{
    enum mitigation_state state = spectre_v2_get_cpu_hw_mitigation_state();

    if (state == SPECTRE_VULNERABLE)
        state = spectre_v2_enable_fw_mitigation();
    update_mitigation_state(&v2_state, state);
}

// --- Spectre-v3a -------------------------------------------------------------

static const struct midr_range spectre_v3a_unsafe_list[] = {
    MIDR_ALL_VERSIONS(MIDR_CORTEX_A57),
    MIDR_ALL_VERSIONS(MIDR_CORTEX_A72),
    {},
};

bool has_spectre_v3a(const struct cpu_capability *entry, int scope)
{
    WARN_ON(scope != ARM64_CPUCAP_SCOPE_LOCAL_CPU);
    return is_midr_in_range_list(read_cpuid_id(), spectre_v3a_unsafe_list);
}

void spectre_v3a_enable_mitigation(const struct cpu_capability *unused)
{
    // The addition keeps the v2 choice: slot 0 becomes 2 and slot 1 becomes 3. It must run once
    // per CPU after the slot was reset, because a second run would add 2 again.
    if (this_cpu_has_cap(ARM64_SPECTRE_V3A))
        this_cpu_ptr(&bp_hardening)->hyp_vectors_slot += 2;
}

// --- Spectre-v4 ---------------------------------------------------------------

int parse_spectre_v4_param(const char *str)
{
    static const struct {
        const char *str;
        enum spectre_v4_policy policy;
    } params[] = {
        {"force-on", SPECTRE_V4_POLICY_MITIGATION_ENABLED},
        {"force-off", SPECTRE_V4_POLICY_MITIGATION_DISABLED},
        {"kernel", SPECTRE_V4_POLICY_MITIGATION_DYNAMIC},
    };

    // A missing or empty value is rejected and leaves the policy as it was.
    if (!str || !str[0])
        return -EINVAL;
    for (size_t i = 0; i < ARRAY_SIZE(params); i++) {
        // Compares only the length of the table entry, so text after a known word is accepted. No
        // entry is a prefix of another, so table order does not matter.
        if (strncmp(str, params[i].str, strlen(params[i].str)))
            continue;
        ssb_policy = params[i].policy;
        return 0;
    }
    return -EINVAL;
}

// The option's presence is enough; its value is not looked at. The BHB option works the same way.
int parse_spectre_v2_param(const char *str)
{
    no_v2_mitigation = true;
    return 0;
}

int parse_spectre_bhb_param(const char *str)
{
    no_bhb_mitigation = true;
    return 0;
}

// True for the general switch as well as for the force-off policy. The other v4 policy helpers
// call this first, so the general switch also overrides force-on.
bool spectre_v4_mitigations_off(void)
{
    bool ret = cpu_mitigations_disabled() || ssb_policy == SPECTRE_V4_POLICY_MITIGATION_DISABLED;
    static bool printed;

    if (ret && !printed) {
        printed = true;
        pr_info("spectre-v4 mitigation disabled by command-line option\n");
    }
    return ret;
}

static bool spectre_v4_mitigations_dynamic(void)
{
    return !spectre_v4_mitigations_off() && ssb_policy == SPECTRE_V4_POLICY_MITIGATION_DYNAMIC;
}

static const struct midr_range spectre_v4_safe_list[] = {
    MIDR_ALL_VERSIONS(0x410fd040), MIDR_ALL_VERSIONS(0x410fd030), MIDR_ALL_VERSIONS(0x410fd050),
    MIDR_ALL_VERSIONS(0x420f1000), MIDR_ALL_VERSIONS(0x510f8030), MIDR_ALL_VERSIONS(0x510f8050),
    {},
};

// Mitigated here means that the CPU has SSBS and can be controlled without firmware; it does not
// say that the control is already set.
static enum mitigation_state spectre_v4_get_cpu_hw_mitigation_state(void)
{
    if (is_midr_in_range_list(read_cpuid_id(), spectre_v4_safe_list))
        return SPECTRE_UNAFFECTED;
    if (this_cpu_has_cap(ARM64_SSBS))
        return SPECTRE_MITIGATED;
    return SPECTRE_VULNERABLE;
}

bool has_spectre_v4(const struct cpu_capability *cap, int scope)
{
    enum mitigation_state state;

    WARN_ON(scope != ARM64_CPUCAP_SCOPE_LOCAL_CPU);
    // An SSBS CPU counts as affected without asking firmware, since the enable step still has to
    // set PSTATE.
    state = spectre_v4_get_cpu_hw_mitigation_state();
    if (state == SPECTRE_VULNERABLE)
        state = spectre_v4_get_cpu_fw_mitigation_state();
    return state != SPECTRE_UNAFFECTED;
}

// Settles v4 through PSTATE.SSBS where the CPU has it. A set SSBS bit allows store bypass and a
// clear one forbids it, hence true on the switched-off path and false on the mitigated one.
static enum mitigation_state spectre_v4_enable_hw_mitigation(void)
{
    enum mitigation_state state = spectre_v4_get_cpu_hw_mitigation_state();

    if (state != SPECTRE_MITIGATED)
        return state;
    // EL0 may run on a CPU without SSBS as well: there MSR SSBS is
    // undefined and emulated
    spin_lock(&ssbs_hook_lock);
    // Registered even when the mitigation is off, as EL0 may use the instruction whatever the
    // policy is.
    if (!ssbs_hook_registered) {
        spectre_register_ssbs_hook();
        ssbs_hook_registered = true;
    }
    spin_unlock(&ssbs_hook_lock);
    if (spectre_v4_mitigations_off()) {
        spectre_set_sctlr_dssbs();
        spectre_set_pstate_ssbs(true);
        return SPECTRE_VULNERABLE;
    }
    spectre_set_pstate_ssbs(false);
    // Comes after the PSTATE write so that following code does not speculate with the earlier SSBS
    // value.
    spectre_speculation_barrier();
    return SPECTRE_MITIGATED;
}

static enum mitigation_state spectre_v4_enable_fw_mitigation(void)
{
    enum mitigation_state state = spectre_v4_get_cpu_fw_mitigation_state();

    if (state != SPECTRE_MITIGATED)
        return state;
    if (spectre_v4_mitigations_off()) {
        // Argument 0 asks firmware to allow store bypass and 1, below, to forbid it.
        spectre_fw_call(ARM_SMCCC_ARCH_WORKAROUND_2, 0);
        return SPECTRE_VULNERABLE;
    }
    spectre_fw_call(ARM_SMCCC_ARCH_WORKAROUND_2, 1);
    // Under force-on the toggle stays 0, because the firmware setting then never has to change
    // between kernel and user space.
    if (spectre_v4_mitigations_dynamic())
        this_cpu_write(ssb_fw_toggle, 1);
    return SPECTRE_MITIGATED;
}

void spectre_v4_enable_mitigation(const struct cpu_capability *unused)
{
    enum mitigation_state state = spectre_v4_enable_hw_mitigation();

    // A hardware result of vulnerable can also come from the policy being off; the firmware step
    // then applies the same policy with argument 0.
    if (state == SPECTRE_VULNERABLE)
        state = spectre_v4_enable_fw_mitigation();
    update_mitigation_state(&v4_state, state);
}

// --- Spectre-v4 per task -------------------------------------------------------

static void ssbs_set_task_bit(task_struct *task, bool allow_bypass)
{
    // Edits the saved user registers, so the change takes effect when they are restored. The SSBS
    // bit sits at another position in a 32-bit task's saved state, so the wrong mask would alter
    // an unrelated bit.
    pt_regs *regs = task_pt_regs(task);
    u64 bit = compat_user_mode(regs) ? PSR_AA32_SSBS_BIT : PSR_SSBS_BIT;

    if (allow_bypass)
        regs->pstate |= bit;
    else
        regs->pstate &= ~bit;
}

// Turns policy and task flag into the saved SSBS bit. Switched off allows bypass for every task;
// kernel threads and the force-on policy forbid it; under the dynamic policy TIF_SSBD decides, so
// a task without that flag gets bypass.
void spectre_v4_enable_task_mitigation(task_struct *task)
{
    bool allow_bypass;

    if (spectre_v4_mitigations_off())
        allow_bypass = true;
    else if ((task->flags & PF_KTHREAD) || !spectre_v4_mitigations_dynamic())
        allow_bypass = false;
    else
        allow_bypass = !test_bit(TIF_SSBD, &task->thread_info.flags);
    ssbs_set_task_bit(task, allow_bypass);
}

static bool task_ssb_force_disabled(task_struct *task)
{
    return test_bit(PFA_SPEC_SSB_FORCE_DISABLE, &task->atomic_flags);
}

// Store bypass off for this task (until told otherwise).
static void ssbd_prctl_enable_mitigation(task_struct *task)
{
    // Clears NOEXEC so that a plain disable replaces an earlier disable-until-exec. A caller that
    // wants NOEXEC must set it after this call.
    clear_bit(PFA_SPEC_SSB_NOEXEC, &task->atomic_flags);
    set_bit(PFA_SPEC_SSB_DISABLE, &task->atomic_flags);
    set_bit(TIF_SSBD, &task->thread_info.flags);
}

static void ssbd_prctl_disable_mitigation(task_struct *task)
{
    clear_bit(PFA_SPEC_SSB_NOEXEC, &task->atomic_flags);
    clear_bit(PFA_SPEC_SSB_DISABLE, &task->atomic_flags);
    clear_bit(TIF_SSBD, &task->thread_info.flags);
}

static bool spectre_v4_policy_forced_on(void)
{
    return !spectre_v4_mitigations_off() && ssb_policy == SPECTRE_V4_POLICY_MITIGATION_ENABLED;
}

// Changes a task's store bypass setting. "Enable" in the prctl names refers to speculation, so
// PR_SPEC_ENABLE takes the mitigation away. Each accepted request ends by recomputing the saved
// SSBS bit; a refused one leaves the task's flags untouched.
int arch_prctl_spec_ctrl_set(task_struct *task, unsigned long which, unsigned long ctrl)
{
    if (which != PR_SPEC_STORE_BYPASS)
        return -ENODEV;

    switch (ctrl) {
    case PR_SPEC_ENABLE:
        // Neither a task's own force-disable nor the force-on policy can be undone by prctl.
        if (task_ssb_force_disabled(task) || spectre_v4_policy_forced_on())
            return -EPERM;
        ssbd_prctl_disable_mitigation(task);
        break;
    case PR_SPEC_FORCE_DISABLE:
        if (spectre_v4_mitigations_off())
            return -EPERM;
        // No request here clears this bit again, which makes the choice permanent as far as prctl
        // goes.
        set_bit(PFA_SPEC_SSB_FORCE_DISABLE, &task->atomic_flags);
        ssbd_prctl_enable_mitigation(task);
        break;
    case PR_SPEC_DISABLE:
        if (spectre_v4_mitigations_off())
            return -EPERM;
        ssbd_prctl_enable_mitigation(task);
        break;
    case PR_SPEC_DISABLE_NOEXEC:
        // an exec would undo it: not allowed where it must stay on
        if (task_ssb_force_disabled(task) || spectre_v4_mitigations_off() ||
            spectre_v4_policy_forced_on())
            return -EPERM;
        // The order matters: the helper clears NOEXEC, so setting the bit first would lose it.
        ssbd_prctl_enable_mitigation(task);
        set_bit(PFA_SPEC_SSB_NOEXEC, &task->atomic_flags);
        break;
    default:
        return -ERANGE;
    }
    // The flags alone do not reach the saved registers; without this call the task would keep its
    // previous SSBS value.
    spectre_v4_enable_task_mitigation(task);
    return 0;
}

int arch_prctl_spec_ctrl_get(task_struct *task, unsigned long which)
{
    if (which != PR_SPEC_STORE_BYPASS)
        return -ENODEV;

    switch (arm64_get_spectre_v4_state()) {
    case SPECTRE_UNAFFECTED:
        return PR_SPEC_NOT_AFFECTED;
    case SPECTRE_MITIGATED:
        break;
    default:
        return PR_SPEC_ENABLE;
    }
    // Zero is the value of PR_SPEC_NOT_AFFECTED: with the mitigation forced on, the task has
    // nothing to control.
    if (spectre_v4_policy_forced_on())
        return 0;
    if (!spectre_v4_mitigations_dynamic())
        return PR_SPEC_ENABLE;
    // Tests run from the most specific state down. Force-disable and NOEXEC both set the DISABLE
    // bit as well, so testing DISABLE first would hide them.
    if (task_ssb_force_disabled(task))
        return PR_SPEC_PRCTL | PR_SPEC_FORCE_DISABLE;
    if (test_bit(PFA_SPEC_SSB_NOEXEC, &task->atomic_flags))
        return PR_SPEC_PRCTL | PR_SPEC_DISABLE_NOEXEC;
    if (test_bit(PFA_SPEC_SSB_DISABLE, &task->atomic_flags))
        return PR_SPEC_PRCTL | PR_SPEC_DISABLE;
    return PR_SPEC_PRCTL | PR_SPEC_ENABLE;
}

// --- Spectre-BHB --------------------------------------------------------------

static const struct midr_range spectre_bhb_safe_list[] = {
    MIDR_ALL_VERSIONS(0x410fd040), MIDR_ALL_VERSIONS(0x410fd030), MIDR_ALL_VERSIONS(0x410fd050),
    MIDR_ALL_VERSIONS(0x410fd460), MIDR_ALL_VERSIONS(0x410fd800), MIDR_ALL_VERSIONS(0x420f1000),
    MIDR_ALL_VERSIONS(0x510f8010), MIDR_ALL_VERSIONS(0x510f8030), MIDR_ALL_VERSIONS(0x510f8050),
    {},
};

// The number in each list name is the loop count returned for its parts.
static const struct midr_range spectre_bhb_k132_list[] = {
    MIDR_ALL_VERSIONS(0x410fd4e0), MIDR_ALL_VERSIONS(0x410fd4f0), {},
};
static const struct midr_range spectre_bhb_k38_list[] = {
    MIDR_ALL_VERSIONS(0x410fd4d0), MIDR_ALL_VERSIONS(0x410fd810), {},
};
static const struct midr_range spectre_bhb_k32_list[] = {
    MIDR_ALL_VERSIONS(0x410fd410), MIDR_ALL_VERSIONS(0x410fd420), MIDR_ALL_VERSIONS(0x410fd4b0),
    MIDR_ALL_VERSIONS(0x410fd440), MIDR_ALL_VERSIONS(0x410fd4c0), MIDR_ALL_VERSIONS(0x410fd470),
    MIDR_ALL_VERSIONS(0x410fd480), MIDR_ALL_VERSIONS(0x410fd490), MIDR_ALL_VERSIONS(0x410fd400),
    MIDR_ALL_VERSIONS(0x480fd010), {},
};
static const struct midr_range spectre_bhb_k24_list[] = {
    MIDR_ALL_VERSIONS(0x410fd0b0), MIDR_ALL_VERSIONS(0x410fd0e0), MIDR_ALL_VERSIONS(0x410fd0d0),
    MIDR_ALL_VERSIONS(0x410fd0c0), MIDR_ALL_VERSIONS(0x510f8040), MIDR_ALL_VERSIONS(0x480fd020),
    {},
};
static const struct midr_range spectre_bhb_k11_list[] = {
    MIDR_ALL_VERSIONS(0xc00fac30), {},
};
static const struct midr_range spectre_bhb_k8_list[] = {
    MIDR_ALL_VERSIONS(0x410fd080), MIDR_ALL_VERSIONS(0x410fd070), {},
};

// The branch-history loop count this CPU needs (0: the loop does not help).
static u8 spectre_bhb_loop_affected(void)
{
    u32 midr = read_cpuid_id();

    // No part is in two lists, so the order of the tests does not affect the result now. A part
    // added to two of them would get the larger count, as the lists are tried in descending order.
    if (is_midr_in_range_list(midr, spectre_bhb_k132_list))
        return 132;
    if (is_midr_in_range_list(midr, spectre_bhb_k38_list))
        return 38;
    if (is_midr_in_range_list(midr, spectre_bhb_k32_list))
        return 32;
    if (is_midr_in_range_list(midr, spectre_bhb_k24_list))
        return 24;
    if (is_midr_in_range_list(midr, spectre_bhb_k11_list))
        return 11;
    if (is_midr_in_range_list(midr, spectre_bhb_k8_list))
        return 8;
    return 0;
}

static bool supports_clearbhb(int scope)
{
    // Local scope asks the running CPU; other scopes use the system-wide sanitised register. Any
    // nonzero field counts as support.
    u64 isar2 = scope == ARM64_CPUCAP_SCOPE_LOCAL_CPU ? __read_sysreg_by_encoding(SYS_ID_AA64ISAR2_EL1)
                                                      : read_sanitised_ftr_reg(SYS_ID_AA64ISAR2_EL1);

    return cpuid_feature_extract_unsigned_field(isar2, CLRBHB_SHIFT);
}

// More than a query: for an affected CPU it also clears all_bhb_safe and may raise the shared loop
// count. Repeated calls on one CPU are harmless, as both changes go one way only.
bool is_spectre_bhb_affected(const struct cpu_capability *entry, int scope)
{
    u8 k;

    // WARN_ON yields its condition, so a call with another scope warns and is answered from
    // system-wide data without changing any state.
    if (WARN_ON(scope != ARM64_CPUCAP_SCOPE_LOCAL_CPU)) {
        u64 pfr0 = read_sanitised_ftr_reg(SYS_ID_AA64PFR0_EL1);

        if (cpuid_feature_extract_unsigned_field(pfr0, CSV2_SHIFT) == 3)
            return false;
        return !all_bhb_safe;
    }
    // Only CSV2 value 3 rules out BHB. A CPU with value 1 or 2 is unaffected by v2 but goes on to
    // the list check.
    if (this_cpu_field(SYS_ID_AA64PFR0_EL1, CSV2_SHIFT) == 3 ||
        is_midr_in_range_list(read_cpuid_id(), spectre_bhb_safe_list))
        return false;

    all_bhb_safe = false;
    // a CPU with the clear instruction needs no loop
    if (!supports_clearbhb(ARM64_CPUCAP_SCOPE_LOCAL_CPU)) {
        k = spectre_bhb_loop_affected();
        u8 cur = __atomic_load_n(&bhb_loop_count, __ATOMIC_RELAXED);

        // Keeps the maximum: after CPUs needing 24, 32 and 8 the count is 32. A failed exchange
        // reloads cur, so a larger count stored by another CPU is not overwritten.
        while (k > cur && !__atomic_compare_exchange_n(&bhb_loop_count, &cur, k, false,
                                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            ;
    }
    return true;
}

static enum mitigation_state spectre_bhb_fw_state(void)
{
    if (fw_arch_features(ARM_SMCCC_ARCH_WORKAROUND_3) == SMCCC_RET_SUCCESS)
        return SPECTRE_MITIGATED;
    return SPECTRE_VULNERABLE;
}

void this_cpu_set_vectors(enum arm64_bp_harden_el1_vectors slot)
{
    // Each EL1 vector table takes 2048 bytes (16 entries of 128), so slot 2, for example, starts
    // 4096 bytes after the base.
    unsigned long base;

    if (spectre_kpti_in_use()) {
        // the trampoline installs it on the next exit to user space
        base = TRAMP_VALIAS + (unsigned long)slot * 2048;
        this_cpu_write(el1_vector_base, base);
        return;
    }
    // Without KPTI there is no trampoline to switch vectors, so the table is recorded and
    // installed on this CPU at once.
    base = spectre_vector_table_base() + (unsigned long)slot * 2048;
    this_cpu_write(el1_vector_base, base);
    spectre_install_el1_vectors(base);
}

// KPTI's enable on each CPU: its trampoline vectors, unless a hardening
// variant (reached through the trampoline as well) was chosen already.
void cpu_enable_kpti(const struct cpu_capability *cap)
{
    if (!this_cpu_read(el1_vector_base))
        this_cpu_set_vectors(EL1_VECTOR_KPTI);
    kpti_install_ng_mappings(cap);
}

// Takes the first usable method in a fixed order: hardware, clear instruction, loop, firmware. The
// state starts as vulnerable, and a branch that installs nothing leaves it so.
void spectre_bhb_enable_mitigation(const struct cpu_capability *entry)
{
    struct bp_hardening_data *data = this_cpu_ptr(&bp_hardening);
    enum mitigation_state state = SPECTRE_VULNERABLE;
    static bool printed;

    if (!is_spectre_bhb_affected(entry, ARM64_CPUCAP_SCOPE_LOCAL_CPU))
        return;

    // Reads the system-wide state, so one CPU vulnerable to v2 stops BHB methods on CPUs enabled
    // after it.
    if (arm64_get_spectre_v2_state() == SPECTRE_VULNERABLE) {
        // no branch-predictor hardening: nothing to build on
    } else if (cpu_mitigations_disabled() || no_bhb_mitigation) {
        if (!printed) {
            printed = true;
            pr_info("spectre-bhb mitigation disabled by command line option\n");
        }
    } else if (this_cpu_field(SYS_ID_AA64MMFR1_EL1, ECBHB_SHIFT)) {
        // The CPU handles this itself, so neither vectors nor hypervisor slot change. The bit is
        // ORed atomically because other CPUs may add theirs.
        __atomic_fetch_or(&bhb_methods, 1UL << BHB_HW, __ATOMIC_RELAXED);
        state = SPECTRE_MITIGATED;
    } else if (supports_clearbhb(ARM64_CPUCAP_SCOPE_LOCAL_CPU)) {
        // Only an empty slot is filled; 1 or 3 from the v2 and v3a steps is kept.
        if (data->hyp_vectors_slot == 0)
            data->hyp_vectors_slot = 2;
        this_cpu_set_vectors(EL1_VECTOR_BHB_CLEAR_INSN);
        __atomic_fetch_or(&bhb_methods, 1UL << BHB_INSN, __ATOMIC_RELAXED);
        state = SPECTRE_MITIGATED;
    } else if (spectre_bhb_loop_affected()) {
        if (data->hyp_vectors_slot == 0)
            data->hyp_vectors_slot = 2;
        this_cpu_set_vectors(EL1_VECTOR_BHB_LOOP);
        __atomic_fetch_or(&bhb_methods, 1UL << BHB_LOOP, __ATOMIC_RELAXED);
        state = SPECTRE_MITIGATED;
    } else if (spectre_bhb_fw_state() == SPECTRE_MITIGATED && spectre_fw_conduit()) {
        // The firmware method needs an odd slot, so 0 becomes 1 and 2 becomes 3, while 1 and 3
        // already fit.
        if (data->hyp_vectors_slot == 0)
            data->hyp_vectors_slot = 1;
        else if (data->hyp_vectors_slot == 2)
            data->hyp_vectors_slot = 3;
        this_cpu_set_vectors(EL1_VECTOR_BHB_FW);
        // the firmware call of the vectors does the v2 hardening too
        if (data->fn != spectre_qcom_hardening_cb())
            data->fn = nullptr;
        __atomic_fetch_or(&bhb_methods, 1UL << BHB_FW, __ATOMIC_RELAXED);
        state = SPECTRE_MITIGATED;
    }
    // Reached by affected CPUs only, including those left vulnerable by a switched-off or missing
    // method.
    update_mitigation_state(&bhb_state, state);
}

// --- patch callbacks -----------------------------------------------------------

extern "C" void spectre_v4_patch_fw_mitigation_enable(struct alt_instr *alt, __le32 *origptr, __le32 *updptr, int nr_inst)
{
    BUG_ON(nr_inst != 1);
    // Writes the NOP only when firmware is the mechanism and the policy is dynamic; otherwise the
    // instruction already in place stays.
    if (spectre_v4_mitigations_off() || system_has_cap(ARM64_SSBS) || !spectre_v4_mitigations_dynamic())
        return;
    *updptr = cpu_to_le32(aarch64_insn_gen_nop());
}

extern "C" void smccc_patch_fw_mitigation_conduit(struct alt_instr *alt, __le32 *origptr, __le32 *updptr, int nr_inst)
{
    BUG_ON(nr_inst != 1);
    // The conduit number selects the call instruction. With no conduit the replacement is left as
    // it was.
    switch (spectre_fw_conduit()) {
    case 2: *updptr = cpu_to_le32(0xd4000002U); break; // HVC #0
    case 1: *updptr = cpu_to_le32(0xd4000003U); break; // SMC #0
    default: break;
    }
}

extern "C" void spectre_bhb_patch_clearbhb(struct alt_instr *alt, __le32 *origptr, __le32 *updptr, int nr_inst)
{
    BUG_ON(nr_inst != 2);
    // Works the other way round from the loop and firmware callbacks: the two instructions are
    // kept when some CPU uses the clear method and become NOPs otherwise.
    if (bhb_methods & (1UL << BHB_INSN))
        return;
    updptr[0] = cpu_to_le32(aarch64_insn_gen_nop());
    updptr[1] = cpu_to_le32(aarch64_insn_gen_nop());
}

extern "C" void spectre_bhb_patch_loop_mitigation_enable(struct alt_instr *alt, __le32 *origptr, __le32 *updptr, int nr_inst)
{
    BUG_ON(nr_inst != 1);
    // The NOP is written when the loop is in use, so here a NOP switches the sequence on.
    if (bhb_methods & (1UL << BHB_LOOP))
        *updptr = cpu_to_le32(aarch64_insn_gen_nop());
}

extern "C" void spectre_bhb_patch_fw_mitigation_enabled(struct alt_instr *alt, __le32 *origptr, __le32 *updptr, int nr_inst)
{
    BUG_ON(nr_inst != 1);
    if (bhb_methods & (1UL << BHB_FW))
        *updptr = cpu_to_le32(aarch64_insn_gen_nop());
}

// Rebuilds the instruction that loads the loop counter, keeping its destination register: with a
// count of 32 and register x0 it becomes a move of 32 into x0. The count must be final by then, as
// the value is fixed in the code.
extern "C" void spectre_bhb_patch_loop_iter(struct alt_instr *alt, __le32 *origptr, __le32 *updptr, int nr_inst)
{
    u32 insn = le32_to_cpu(*origptr);
    u8 rd;

    BUG_ON(nr_inst != 1);
    rd = (u8)aarch64_insn_decode_register(AARCH64_INSN_REGTYPE_RD, insn);
    insn = aarch64_insn_gen_movewide((enum aarch64_insn_register)rd, bhb_loop_count, 0,
                                     AARCH64_INSN_VARIANT_64BIT, AARCH64_INSN_MOVEWIDE_ZERO);
    *updptr = cpu_to_le32(insn);
}

extern "C" void spectre_bhb_patch_wa3(struct alt_instr *alt, __le32 *origptr, __le32 *updptr, int nr_inst)
{
    u32 insn = le32_to_cpu(*origptr);
    u8 rd;

    BUG_ON(nr_inst != 1);
    if (!(bhb_methods & (1UL << BHB_FW)))
        return;
    rd = (u8)aarch64_insn_decode_register(AARCH64_INSN_REGTYPE_RD, insn);
    // OR with the zero register acts as a move of the workaround's function number into rd. Not
    // every constant can be encoded as a logical immediate, so the generator's failure value is
    // checked before anything is written.
    insn = aarch64_insn_gen_logical_immediate(AARCH64_INSN_LOGIC_ORR, AARCH64_INSN_VARIANT_32BIT,
                                              AARCH64_INSN_REG_ZR, (enum aarch64_insn_register)rd,
                                              ARM_SMCCC_ARCH_WORKAROUND_3);
    if (WARN_ON_ONCE(insn == AARCH64_BREAK_FAULT))
        return;
    *updptr = cpu_to_le32(insn);
}

// --- vulnerability files ----------------------------------------------------------

enum mitigation_state arm64_get_meltdown_state(void)
{
    // Tested before KPTI, so a system of unaffected CPUs reports that even when KPTI is on.
    if (arm64_all_meltdown_safe())
        return SPECTRE_UNAFFECTED;
    if (spectre_kpti_in_use())
        return SPECTRE_MITIGATED;
    return SPECTRE_VULNERABLE;
}

ssize_t cpu_show_meltdown(struct device *dev, struct device_attribute *attr, char *buf)
{
    switch (arm64_get_meltdown_state()) {
    case SPECTRE_UNAFFECTED: return sprintf(buf, "Not affected\n");
    case SPECTRE_MITIGATED: return sprintf(buf, "Mitigation: PTI\n");
    default: return sprintf(buf, "Vulnerable\n");
    }
}

ssize_t cpu_show_spectre_v1(struct device *dev, struct device_attribute *attr, char *buf)
{
    // Fixed text: no state is kept for v1.
    return sprintf(buf, "Mitigation: __user pointer sanitization\n");
}

// Gives the ending for the v2 line; the leading comma belongs to it, so an unaffected system adds
// nothing.
static const char *get_bhb_affected_string(enum mitigation_state bhb)
{
    switch (bhb) {
    case SPECTRE_UNAFFECTED: return "";
    case SPECTRE_MITIGATED: return ", BHB";
    default: return ", but not BHB";
    }
}

// Only 0 means enabled; 1 and 2 are both forms of disabled.
static bool unprivileged_bpf_enabled(void) { return !unpriv_bpf_disabled; }

// Combines two states in one line. CPUs unaffected by v2 but mitigated for BHB give "Mitigation:
// CSV2, BHB"; v2 mitigated with BHB vulnerable gives "Mitigation: Branch predictor hardening, but
// not BHB".
ssize_t cpu_show_spectre_v2(struct device *dev, struct device_attribute *attr, char *buf)
{
    enum mitigation_state bhb = arm64_get_spectre_bhb_state();
    enum mitigation_state v2 = arm64_get_spectre_v2_state();
    const char *bhb_str = get_bhb_affected_string(bhb);
    const char *v2_str = "Branch predictor hardening";

    switch (v2) {
    case SPECTRE_UNAFFECTED:
        if (bhb == SPECTRE_UNAFFECTED)
            return sprintf(buf, "Not affected\n");
        // the hardware is safe from v2 but not from BHB
        v2_str = "CSV2";
        fallthrough;
    case SPECTRE_MITIGATED:
        // Enabled unprivileged BPF outweighs the BHB mitigation, so this test has to come before
        // the mitigation text.
        if (bhb == SPECTRE_MITIGATED && unprivileged_bpf_enabled())
            return sprintf(buf, "Vulnerable: Unprivileged eBPF enabled\n");
        return sprintf(buf, "Mitigation: %s%s\n", v2_str, bhb_str);
    default:
        return sprintf(buf, "Vulnerable\n");
    }
}

ssize_t cpu_show_spec_store_bypass(struct device *dev, struct device_attribute *attr, char *buf)
{
    switch (arm64_get_spectre_v4_state()) {
    case SPECTRE_UNAFFECTED: return sprintf(buf, "Not affected\n");
    case SPECTRE_MITIGATED: return sprintf(buf, "Mitigation: Speculative Store Bypass disabled via prctl\n");
    default: return sprintf(buf, "Vulnerable\n");
    }
}

void unpriv_ebpf_notify(int new_state)
{
    // Stored before the early return, so that cpu_show_spectre_v2 sees the current value even when
    // no warning is due.
    unpriv_bpf_disabled = new_state;
    if (arm64_get_spectre_v2_state() == SPECTRE_VULNERABLE || new_state)
        return;
    if (arm64_get_spectre_bhb_state() == SPECTRE_MITIGATED)
        pr_err("WARNING: %s", "Unprivileged eBPF is enabled, data leaks possible via Spectre v2 BHB attacks!\n");
}

// Returns states, policy and per-CPU records to their starting values with plain stores, so no CPU
// may be in the middle of enabling. The "printed" flags inside the functions are out of reach and
// keep their values.
void spectre_reset_for_test(void)
{
    v2_state = v4_state = bhb_state = 0;
    no_v2_mitigation = no_bhb_mitigation = false;
    ssb_policy = SPECTRE_V4_POLICY_MITIGATION_DYNAMIC;
    bhb_methods = 0;
    bhb_loop_count = 0;
    all_bhb_safe = true;
    unpriv_bpf_disabled = 2;
    // With the flag cleared, the next SSBS CPU to be enabled registers the hook again.
    ssbs_hook_registered = false;
    int cpu;
    for_each_possible_cpu(cpu) {
        *per_cpu_ptr(&bp_hardening, cpu) = {};
        *per_cpu_ptr(&ssb_fw_toggle, cpu) = 0;
        *per_cpu_ptr(&el1_vector_base, cpu) = 0;
    }
}
