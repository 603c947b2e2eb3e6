// Store-bypass control of tasks in the running kernel: the EL0 emulation of
// MSR SSBS and the task switch that re-applies a user task's choice on
// systems where not every CPU has SSBS.
#include <ovrel/ktest.h>
#include <ovrel/bitops.h>
#include <ovrel/bug.h>
#include <ovrel/gfp.h>
#include <ovrel/mm.h>
#include <ovrel/sched.h>
#include <asm/cpufeature.h>
#include <asm/ptrace.h>
#include <asm/spectre.h>
#include <asm/sysreg.h>
#include <asm/traps.h>

#define MSR_SSBS_0 0xd503403fU // MSR SSBS, #0
#define MSR_SSBS_1 0xd503413fU // MSR SSBS, #1

KTEST(spectre_ssbs_emulation)
{
    static const struct {
        u64 pstate;
        u32 insn;
        int ret;
        u64 pstate_after;
    } cases[] = {
        {PSR_MODE_EL0t, MSR_SSBS_1, 0, PSR_MODE_EL0t | PSR_SSBS_BIT},
        {PSR_MODE_EL0t | PSR_SSBS_BIT, MSR_SSBS_0, 0, PSR_MODE_EL0t},
        {PSR_MODE_EL0t | PSR_SSBS_BIT, MSR_SSBS_1, 0, PSR_MODE_EL0t | PSR_SSBS_BIT},
        // only AArch64 user frames are emulated
        {PSR_MODE_EL1h, MSR_SSBS_1, 1, PSR_MODE_EL1h},
        {PSR_MODE32_BIT, MSR_SSBS_1, 1, PSR_MODE32_BIT},
    };
    for (auto &c : cases) {
        pt_regs regs = {};
        regs.pc = 0x400000;
        regs.pstate = c.pstate;
        KEXPECT(ssbs_emulation_handler(&regs, c.insn) == c.ret);
        KEXPECT(regs.pstate == c.pstate_after);
        KEXPECT(regs.pc == (c.ret ? 0x400000UL : 0x400004UL));
    }
}

// A CPU without SSBS traps both forms of the instruction; the hook must
// take both, and nothing else.
KTEST(spectre_ssbs_hook_matches_both_immediates)
{
    static const struct {
        u32 insn;
        bool match;
    } cases[] = {
        {MSR_SSBS_0, true},
        {MSR_SSBS_1, true},
        {0xd500409fU, false}, // MSR PAN, #0
        {0xd502403fU, false}, // op1 differs
    };
    for (auto &c : cases)
        KEXPECT(((c.insn & ssbs_emulation_hook.instr_mask) == ssbs_emulation_hook.instr_val) == c.match);
    KEXPECT((PSR_MODE_EL0t & ssbs_emulation_hook.pstate_mask) == ssbs_emulation_hook.pstate_val);
}

static task_struct ssb_task;
static task_struct *ssb_task_back;
static u64 ssb_seen_pstate;

// The other task looks at its own saved PSTATE, then goes back.
static void ssb_task_main(void)
{
    ssb_seen_pstate = task_pt_regs(current)->pstate;
    __switch_to(&ssb_task, ssb_task_back);
    BUG();
}

// Switches to a fresh task with the given flags, saved PSTATE and SSBD
// request and back; answers the saved PSTATE it found when it ran.
static bool switch_through(unsigned int flags, u64 pstate, bool ssbd, u64 *seen)
{
    unsigned long stack = __get_free_pages(GFP_KERNEL | __GFP_ZERO, 2);
    if (!stack)
        return false;
    ssb_task = {};
    ssb_task.stack = (void *)stack;
    ssb_task.flags = flags;
    if (ssbd)
        set_bit(TIF_SSBD, &ssb_task.thread_info.flags);
    ssb_task.thread.fp_form = FP_STATE_FPSIMD;
    fpsimd_flush_task_state(&ssb_task);
    task_pt_regs(&ssb_task)->pstate = pstate;
    // the user-entry record stays out of the way of the task's frames
    ssb_task.cpu_context.pc = (unsigned long)ssb_task_main;
    ssb_task.cpu_context.sp = (unsigned long)task_pt_regs(&ssb_task);
    if (system_has_cap(ARM64_HAS_ADDRESS_AUTH))
        current->thread.keys_kernel.apia = {read_sysreg(S3_0_C2_C1_0), read_sysreg(S3_0_C2_C1_1)};
    ssb_task.thread.keys_kernel = current->thread.keys_kernel;
    ssb_task_back = current;

    // a switch runs with interrupts masked: the hand-made stack is not
    // aligned the way the entry code's overflow check expects
    unsigned long irq_flags;
    local_irq_save(irq_flags);
    task_struct *prev = __switch_to(current, &ssb_task);
    local_irq_restore(irq_flags);

    *seen = ssb_seen_pstate;
    free_pages(stack, 2);
    return prev == &ssb_task;
}

KTEST(spectre_switch_applies_task_mitigation)
{
    // what the switch makes of a user task's bit where it acts at all
    bool dynamic = !spectre_v4_mitigations_off() &&
                   spectre_v4_policy_get() == SPECTRE_V4_POLICY_MITIGATION_DYNAMIC;
    bool acts = !system_has_cap(ARM64_SSBS);
    static const struct {
        unsigned int flags;
        u64 pstate, bit;
        bool ssbd;
    } cases[] = {
        {0, PSR_MODE_EL0t, PSR_SSBS_BIT, false},
        {0, PSR_MODE_EL0t | PSR_SSBS_BIT, PSR_SSBS_BIT, true},
        {0, PSR_MODE32_BIT, PSR_AA32_SSBS_BIT, false},
        {0, PSR_MODE32_BIT | PSR_AA32_SSBS_BIT, PSR_AA32_SSBS_BIT, true},
        // a kernel thread's record is never touched
        {PF_KTHREAD, PSR_MODE_EL0t, PSR_SSBS_BIT, false},
    };
    for (auto &c : cases) {
        u64 seen = 0, want = c.pstate;
        KASSERT(switch_through(c.flags, c.pstate, c.ssbd, &seen));
        if (acts && !(c.flags & PF_KTHREAD)) {
            bool allow = spectre_v4_mitigations_off() || (dynamic && !c.ssbd);
            want = (c.pstate & ~c.bit) | (allow ? c.bit : 0);
        }
        KEXPECT(seen == want);
    }
}
