// Exception entry, traps and reports on the real CPU: break and undefined-
// instruction hooks, exception-table fix-ups of user copies that fault,
// WARN through the bug table, and stack walks across exception records and
// the interrupt stack.
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/kallsyms.h>
#include <ovrel/ktest.h>
#include <ovrel/panic.h>
#include <ovrel/percpu.h>
#include <ovrel/sched.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>
#include <asm/debug-monitors.h>
#include <asm/esr.h>
#include <asm/irq.h>
#include <asm/pgtable.h>
#include <asm/stacktrace.h>
#include <asm/sysreg.h>
#include <asm/traps.h>

// ---- stack walks ---------------------------------------------------------------

struct trace_names {
    int frames;
    bool found;
    const char *want;
};

static bool trace_find(void *cookie, unsigned long pc)
{
    trace_names *t = (trace_names *)cookie;
    char name[KSYM_NAME_LEN];
    if (++t->frames > 64)
        return false;
    if (kallsyms_lookup(pc, nullptr, nullptr, nullptr, name) && strstr(name, t->want))
        t->found = true;
    return true;
}

// Whether a stack walk from here finds a frame of a function whose name
// contains `want`, and ends on its own within a sane depth.
static noinline bool walk_finds(const char *want, pt_regs *regs)
{
    trace_names t = {0, false, want};
    arch_stack_walk(trace_find, &t, current, regs);
    return t.found && t.frames < 64;
}

// ---- break hooks -----------------------------------------------------------------

static int brk_hits;
static unsigned long brk_last_esr;
static bool brk_trace_crossed;

static int test_brk_fn(pt_regs *regs, unsigned long esr)
{
    brk_hits++;
    brk_last_esr = esr;
    // the walk from the handler crosses the exception record into the code
    // that trapped
    brk_trace_crossed = walk_finds("ktest_fn_traps_brk_hook", nullptr);
    arm64_skip_faulting_instruction(regs, 4);
    return DBG_HOOK_HANDLED;
}

static break_hook test_brk_hook = {.fn = test_brk_fn, .imm = 0x120, .mask = 0xf};

KTEST(traps_brk_hook)
{
    brk_hits = 0;
    register_kernel_break_hook(&test_brk_hook);
    __asm__ __volatile__("brk #0x123" ::: "memory");
    KEXPECT(brk_hits == 1);
    KEXPECT((brk_last_esr & ESR_ELx_BRK64_ISS_COMMENT_MASK) == 0x123);
    KEXPECT(ESR_ELx_EC(brk_last_esr) == ESR_ELx_EC_BRK64);
    KEXPECT(brk_trace_crossed);
    // the mask covers the low four bits of the immediate
    __asm__ __volatile__("brk #0x12f" ::: "memory");
    KEXPECT(brk_hits == 2);
    unregister_kernel_break_hook(&test_brk_hook);
}

// ---- debug-enable reference counts ----------------------------------------------------

// MDE follows every user of debug events, KDE only the kernel ones: the last
// kernel user going away clears KDE even while a user-space one remains.
KTEST(traps_debug_monitor_refcounts)
{
    unsigned long daif;
    __asm__ __volatile__("mrs %0, daif\n\tmsr daifset, #0xf" : "=r"(daif) :: "memory");
    u64 before = read_sysreg(mdscr_el1);
    if (before & (DBG_MDSCR_MDE | DBG_MDSCR_KDE)) {
        __asm__ __volatile__("msr daif, %0" :: "r"(daif) : "memory");
        pr_info("ktest: debug monitors already in use: nothing to test\n");
        return;
    }
    u64 el0, el0_el1, el0_el1_twice, el0_after_el1, none;

    enable_debug_monitors(DBG_ACTIVE_EL0);
    el0 = read_sysreg(mdscr_el1);
    enable_debug_monitors(DBG_ACTIVE_EL1);
    el0_el1 = read_sysreg(mdscr_el1);
    enable_debug_monitors(DBG_ACTIVE_EL1);
    disable_debug_monitors(DBG_ACTIVE_EL1);
    el0_el1_twice = read_sysreg(mdscr_el1);
    disable_debug_monitors(DBG_ACTIVE_EL1);
    el0_after_el1 = read_sysreg(mdscr_el1);
    disable_debug_monitors(DBG_ACTIVE_EL0);
    none = read_sysreg(mdscr_el1);
    __asm__ __volatile__("msr daif, %0" :: "r"(daif) : "memory");

    KEXPECT((el0 & (DBG_MDSCR_MDE | DBG_MDSCR_KDE)) == DBG_MDSCR_MDE);
    KEXPECT((el0_el1 & (DBG_MDSCR_MDE | DBG_MDSCR_KDE)) == (DBG_MDSCR_MDE | DBG_MDSCR_KDE));
    KEXPECT((el0_el1_twice & (DBG_MDSCR_MDE | DBG_MDSCR_KDE)) == (DBG_MDSCR_MDE | DBG_MDSCR_KDE));
    KEXPECT((el0_after_el1 & (DBG_MDSCR_MDE | DBG_MDSCR_KDE)) == DBG_MDSCR_MDE);
    KEXPECT((none & (DBG_MDSCR_MDE | DBG_MDSCR_KDE)) == 0);
}

// ---- undefined instructions ---------------------------------------------------------

static u32 undef_seen;
static u64 undef_pstate;

static int test_undef_fn(pt_regs *regs, u32 instr)
{
    undef_seen = instr;
    undef_pstate = regs->pstate;
    arm64_skip_faulting_instruction(regs, 4);
    return 0;
}

// UDF #0x4b7: permanently undefined; claimed only in kernel mode
static undef_hook test_undef_hook = {
    .instr_mask = 0xffffffff,
    .instr_val = 0x000004b7,
    .pstate_mask = 0xf,
    .pstate_val = 0x5, // EL1h
    .fn = test_undef_fn,
};

KTEST(traps_undef_hook)
{
    undef_seen = 0;
    register_undef_hook(&test_undef_hook);
    u64 x = 41;
    __asm__ __volatile__("udf #0x4b7\n\tadd %0, %0, #1" : "+r"(x) :: "memory");
    unregister_undef_hook(&test_undef_hook);
    KEXPECT(undef_seen == 0x4b7);
    KEXPECT((undef_pstate & 0xf) == 0x5);
    // the instruction after the trapped one ran
    KEXPECT(x == 42);
}

// ---- exception-table fix-ups ------------------------------------------------------------

// Nothing is mapped at user addresses: every user access faults.
#define UNMAPPED_USER ((void __user *)0x10000UL)

KTEST(traps_uaccess_fixup)
{
    static unsigned char buf[256];

    // the raw routines answer the bytes not copied
    memset(buf, 0xa5, sizeof(buf));
    KEXPECT(__arch_copy_from_user(buf, UNMAPPED_USER, 200) == 200);
    KEXPECT(__arch_copy_to_user(UNMAPPED_USER, buf, 17) == 17);
    KEXPECT(__arch_clear_user(UNMAPPED_USER, 4096) == 4096);

    // the checked copy zero-fills what it could not copy
    KEXPECT(copy_from_user(buf, UNMAPPED_USER, 64) == 64);
    bool zeroed = true;
    for (int i = 0; i < 64; i++)
        zeroed &= buf[i] == 0;
    KEXPECT(zeroed);
    KEXPECT(buf[64] == 0xa5);

    // single loads and stores answer -14, a failed load leaves 0
    u64 v = 0x1234;
    KEXPECT(get_user(v, (u64 __user *)UNMAPPED_USER) == -EFAULT);
    KEXPECT(v == 0);
    u32 w = 7;
    KEXPECT(get_user(w, (u32 __user *)((char __user *)UNMAPPED_USER + 4)) == -EFAULT);
    KEXPECT(w == 0);
    KEXPECT(put_user((u16)3, (u16 __user *)UNMAPPED_USER) == -EFAULT);

    // the fault really went through the handler: the system is still fine
    // and a second fault is fixed up just the same
    KEXPECT(__arch_copy_from_user(buf, (const char __user *)UNMAPPED_USER + 1, 3) == 3);
}

// ---- WARN ------------------------------------------------------------------------------------

static noinline bool warn_site(bool cond) { return WARN_ON(cond); }
static noinline bool warn_once_site(bool cond) { return WARN_ON_ONCE(cond); }

KTEST(traps_warn)
{
    unsigned int before = get_warn_count();
    KEXPECT(!warn_site(false));
    KEXPECT(get_warn_count() == before);

    // the report is printed and execution continues after the trap
    KEXPECT(warn_site(true));
    KEXPECT(get_warn_count() == before + 1);
    KEXPECT(test_taint(TAINT_WARN));

    KEXPECT(WARN(1, "ktest: a warning with a message %d\n", 42));
    KEXPECT(get_warn_count() == before + 2);

    // a one-time site reports once until the one-time flags are cleared
    for (int i = 0; i < 3; i++)
        KEXPECT(warn_once_site(true));
    KEXPECT(get_warn_count() == before + 3);
    generic_bug_clear_once();
    KEXPECT(warn_once_site(true));
    KEXPECT(get_warn_count() == before + 4);
}

// Once start-up has made read-only data read-only, a one-time warning must
// still record that it reported (the bug table is written at run time).
// Runs only when named exactly: it makes read-only data read-only early.
KTEST(bug_warn_once_rodata_ro)
{
    if (strcmp(ktest_filter(), "bug_warn_once_rodata_ro"))
        return;
    mark_rodata_ro();
    unsigned int before = get_warn_count();
    for (int i = 0; i < 2; i++)
        KEXPECT(warn_once_site(true));
    KEXPECT(get_warn_count() == before + 1);
    generic_bug_clear_once();
    KEXPECT(warn_once_site(true));
    KEXPECT(get_warn_count() == before + 2);
}

// ---- stacks ------------------------------------------------------------------------------------

static bool irq_stack_ok;
static bool irq_trace_ok;

static void on_irq_stack_fn(pt_regs *regs)
{
    unsigned long sp = (unsigned long)__builtin_frame_address(0);
    unsigned long low = (unsigned long)this_cpu_read(irq_stack_ptr);
    irq_stack_ok = low && sp >= low && sp < low + IRQ_STACK_SIZE;
    // the walk leaves the interrupt stack for the task stack
    irq_trace_ok = walk_finds("ktest_fn_traps_stacks", nullptr);
}

KTEST(traps_stacks)
{
    KEXPECT(walk_finds("ktest_run", nullptr));

    irq_stack_ok = irq_trace_ok = false;
    call_on_irq_stack(nullptr, on_irq_stack_fn);
    KEXPECT(irq_stack_ok);
    KEXPECT(irq_trace_ok);

    // another task's registers are never walked
    static task_struct other;
    other.stack = init_stack;
    trace_names t = {0, false, "x"};
    pt_regs regs = {};
    arch_stack_walk(trace_find, &t, &other, &regs);
    KEXPECT(t.frames == 0);

    // the task and interrupt stacks are aligned for the overflow test
    KEXPECT(((unsigned long)current->stack & (THREAD_ALIGN - 1)) == 0);
    KEXPECT(((unsigned long)this_cpu_read(irq_stack_ptr) & (THREAD_ALIGN - 1)) == 0);
}

KTEST(traps_esr_class_names)
{
    KEXPECT(!strcmp(esr_get_class_string(0x3cUL << ESR_ELx_EC_SHIFT), "BRK (AArch64)"));
    KEXPECT(!strcmp(esr_get_class_string(0x25UL << ESR_ELx_EC_SHIFT), "DABT (current EL)"));
    KEXPECT(!strcmp(esr_get_class_string(0x02UL << ESR_ELx_EC_SHIFT), "UNRECOGNIZED EC"));
}

// ---- BUG (ends the kernel) ------------------------------------------------------------------------

// Runs only when named exactly ("ktest=bug_oops"): the oops report, then the
// panic of the dying first task.
KTEST(bug_oops)
{
    if (strcmp(ktest_filter(), "bug_oops"))
        return;
    BUG();
}
