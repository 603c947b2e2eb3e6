// Tasks' own FP/SIMD state: a user program keeps V0-V31, FPSR and FPCR
// across a kernel-mode NEON bracket and a system call; tasks switched with
// __switch_to keep their own registers, reload only when another state was
// loaded in between (or they last ran elsewhere); exec, signal return,
// power-down and the interrupt-context rule of kernel-mode NEON.
#include <ovrel/ktest.h>
#include <ovrel/bitops.h>
#include <ovrel/bug.h>
#include <ovrel/cpu_pm.h>
#include <ovrel/errno.h>
#include <ovrel/gfp.h>
#include <ovrel/irqflags.h>
#include <ovrel/mm.h>
#include <ovrel/notifier.h>
#include <ovrel/preempt.h>
#include <ovrel/sched.h>
#include <ovrel/string.h>
#include <asm/cpufeature.h>
#include <asm/fpsimd.h>
#include <asm/neon.h>
#include <asm/ptrace.h>
#include <asm/sysreg.h>
#include <asm/traps.h>
#include "ktest_el0.h"
#include "ktest_user.h"

// A user program that fills every FP/SIMD register, FPSR and FPCR from the
// table at its end, has the kernel borrow the registers (UDF #0x7e6), makes
// a system call, and then compares everything with the table again: x6 is
// the OR of all differences (0: intact). UDF #0x7e5 ends the visit.
__asm__(".pushsection .rodata.ktest_fp_prog, \"a\"\n"
        ".arch_extension fp\n"
        ".arch_extension simd\n"
        ".balign 16\n"
        ".globl ktest_fp_prog, ktest_fp_prog_table, ktest_fp_prog_end\n"
        "ktest_fp_prog:\n"
        "    adr x1, ktest_fp_prog_table\n"
        "    ldp q0, q1, [x1, #0]\n"
        "    ldp q2, q3, [x1, #32]\n"
        "    ldp q4, q5, [x1, #64]\n"
        "    ldp q6, q7, [x1, #96]\n"
        "    ldp q8, q9, [x1, #128]\n"
        "    ldp q10, q11, [x1, #160]\n"
        "    ldp q12, q13, [x1, #192]\n"
        "    ldp q14, q15, [x1, #224]\n"
        "    ldp q16, q17, [x1, #256]\n"
        "    ldp q18, q19, [x1, #288]\n"
        "    ldp q20, q21, [x1, #320]\n"
        "    ldp q22, q23, [x1, #352]\n"
        "    ldp q24, q25, [x1, #384]\n"
        "    ldp q26, q27, [x1, #416]\n"
        "    ldp q28, q29, [x1, #448]\n"
        "    ldp q30, q31, [x1, #480]\n"
        "    ldr w2, [x1, #512]\n"
        "    msr fpsr, x2\n"
        "    ldr w2, [x1, #516]\n"
        "    msr fpcr, x2\n"
        "    udf #0x7e6\n"
        "    movz x8, #0x1234\n"
        "    svc #0\n"
        "    adr x1, ktest_fp_prog_table\n"
        "    mov x6, xzr\n"
        "    .irp n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31\n"
        "    mov x2, v\\n\\().d[0]\n"
        "    mov x3, v\\n\\().d[1]\n"
        "    ldp x4, x5, [x1], #16\n"
        "    eor x2, x2, x4\n"
        "    eor x3, x3, x5\n"
        "    orr x6, x6, x2\n"
        "    orr x6, x6, x3\n"
        "    .endr\n"
        "    ldr w4, [x1]\n"
        "    mrs x2, fpsr\n"
        "    eor x2, x2, x4\n"
        "    orr x6, x6, x2\n"
        "    ldr w4, [x1, #4]\n"
        "    mrs x2, fpcr\n"
        "    eor x2, x2, x4\n"
        "    orr x6, x6, x2\n"
        "    udf #0x7e5\n"
        "    b .\n"
        ".balign 16\n"
        "ktest_fp_prog_table:\n"
        "    .skip 528\n"
        "ktest_fp_prog_end:\n"
        ".popsection\n");
extern "C" const char ktest_fp_prog[], ktest_fp_prog_table[], ktest_fp_prog_end[];

// Writable FPSR bits: the cumulative flags and QC; FPCR: AHP, DN, FZ and
// the rounding mode.
#define FPSR_TEST_BITS 0x0800009fU
#define FPCR_TEST_BITS 0x07c00000U

// A recognisable state: every byte depends on the seed and its position.
static void fill_pattern(fp_regs *st, u8 seed, u32 fpsr, u32 fpcr)
{
    memset(st, 0, sizeof(*st));
    u8 *b = (u8 *)st->vregs;
    for (size_t i = 0; i < sizeof(st->vregs); i++)
        b[i] = (u8)(seed + i * 7);
    st->fpsr = fpsr;
    st->fpcr = fpcr;
}

static bool same_state(const fp_regs *a, const fp_regs *b)
{
    return !memcmp(a->vregs, b->vregs, sizeof(a->vregs)) && a->fpsr == b->fpsr &&
           a->fpcr == b->fpcr;
}

// What the CPU's registers hold right now.
static void live_state(fp_regs *st)
{
    memset(st, 0, sizeof(*st));
    fpsimd_save_state(st);
}

static bool foreign(task_struct *t) { return test_bit(TIF_FOREIGN_FPSTATE, &t->thread_info.flags); }

// ---- user space -------------------------------------------------------------

static fp_regs clobber_saved;
static bool clobber_ran, clobber_was_foreign;

// Kernel code borrows the registers while the user program is stopped, and
// leaves rubbish in all of them.
static int fp_clobber_hook(pt_regs *regs, u32 instr)
{
    kernel_neon_begin();
    clobber_saved = current->thread.fp_regs;
    clobber_was_foreign = foreign(current);
    fp_regs junk;
    fill_pattern(&junk, 0xa5, 0, 0);
    fpsimd_load_state(&junk);
    kernel_neon_end();
    clobber_ran = true;
    regs->pc += 4;
    return 0;
}

KTEST(fpsimd_user_state_survives_kernel_neon)
{
    size_t len = (size_t)(ktest_fp_prog_end - ktest_fp_prog);
    KASSERT(len <= PAGE_SIZE);
    // the program with its table filled in
    char *prog = (char *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, 0);
    KASSERT(prog);
    memcpy(prog, ktest_fp_prog, len);
    fp_regs want;
    fill_pattern(&want, 0x31, FPSR_TEST_BITS, FPCR_TEST_BITS);
    memcpy(prog + (ktest_fp_prog_table - ktest_fp_prog), &want, sizeof(want));

    undef_hook hook = {};
    hook.instr_mask = 0xffffffff;
    hook.instr_val = 0x000007e6;
    hook.pstate_mask = PSR_MODE32_BIT | PSR_MODE_MASK;
    hook.pstate_val = PSR_MODE_EL0t;
    hook.fn = fp_clobber_hook;
    register_undef_hook(&hook);
    clobber_ran = clobber_was_foreign = false;
    memset(&clobber_saved, 0, sizeof(clobber_saved));

    bool ran = ktest_run_user(prog, len, PSR_MODE_EL0t, 0x000007e5);

    unregister_undef_hook(&hook);
    free_pages((unsigned long)prog, 0);
    KASSERT(ran);
    KEXPECT(clobber_ran);
    // kernel_neon_begin wrote the user's registers into the task
    KEXPECT(same_state(&clobber_saved, &want));
    KEXPECT(clobber_was_foreign);
    // the system call went through, and the program found its registers
    KEXPECT(el0_seen.regs[0] == (u64)-ENOSYS);
    KEXPECT(el0_seen.regs[6] == 0);
    // the registers the user left are this task's, live on this CPU
    KEXPECT(!foreign(current));
    fp_regs live;
    live_state(&live);
    KEXPECT(same_state(&live, &want));
}

// ---- task switch ----------------------------------------------------------------

static task_struct fp_task_other;
static task_struct *fp_task_back;
static void (*fp_other_step)(void);
static bool other_was_foreign;

// The other task: one step of the case, then back to the case's task.
static void fp_other_main(void)
{
    other_was_foreign = foreign(current);
    fp_other_step();
    __switch_to(&fp_task_other, fp_task_back);
    BUG();
}

// Runs `step` as another task, switched to and back with __switch_to; the
// other task starts with `st` as its state.
static bool run_other_task(const fp_regs *st, void (*step)(void))
{
    unsigned long stack = __get_free_pages(GFP_KERNEL | __GFP_ZERO, 2);
    if (!stack)
        return false;
    fp_task_other = {};
    fp_task_other.stack = (void *)stack;
    fp_task_other.cpu_context.pc = (unsigned long)fp_other_main;
    fp_task_other.cpu_context.sp = stack + THREAD_SIZE;
    fp_task_other.thread.fp_regs = *st;
    fp_task_other.thread.fp_form = FP_STATE_FPSIMD;
    fpsimd_flush_task_state(&fp_task_other);
    fp_task_back = current;
    fp_other_step = step;
    // each task brings its own kernel key: keep returns signed with ours valid
    if (system_has_cap(ARM64_HAS_ADDRESS_AUTH))
        current->thread.keys_kernel.apia = {read_sysreg(S3_0_C2_C1_0), read_sysreg(S3_0_C2_C1_1)};
    fp_task_other.thread.keys_kernel = current->thread.keys_kernel;

    // a switch runs with interrupts masked: the hand-made stack is not
    // aligned the way the entry code's overflow check expects
    unsigned long flags;
    local_irq_save(flags);
    task_struct *prev = __switch_to(current, &fp_task_other);
    local_irq_restore(flags);

    free_pages(stack, 2);
    return prev == &fp_task_other;
}

static fp_regs other_live;
static fp_regs other_newer_state;

// Returns to "user space": loads the task's own state where needed.
static void other_uses_fp(void)
{
    fpsimd_restore_current_state();
    live_state(&other_live);
}
static void other_uses_no_fp(void) {}
// As if the case's task had run on CPU 1 meanwhile and changed its state
// there, while this CPU's binding still names it.
static void case_task_ran_elsewhere(void)
{
    fp_task_back->thread.fp_last_cpu = 1;
    fp_task_back->thread.fp_regs = other_newer_state;
}

// Makes `st` the current task's live state, as a return to user would.
static void make_live(const fp_regs *st)
{
    current->thread.fp_regs = *st;
    current->thread.fp_form = FP_STATE_FPSIMD;
    fpsimd_flush_task_state(current);
    fpsimd_restore_current_state();
}

KTEST(fpsimd_switch_keeps_each_tasks_state)
{
    task_struct *self = current;
    fp_regs a, b, live;
    fill_pattern(&a, 0x10, 0x11, 0x00c00000);
    fill_pattern(&b, 0x80, 0x08000080, 0x01000000);
    make_live(&a);
    KEXPECT(!foreign(self));

    // another task that uses FP: it loads its own, and we reload ours
    KASSERT(run_other_task(&b, other_uses_fp));
    KEXPECT(other_was_foreign);
    KEXPECT(same_state(&other_live, &b));
    KEXPECT(same_state(&self->thread.fp_regs, &a));
    KEXPECT(same_state(&fp_task_other.thread.fp_regs, &b));
    KEXPECT(foreign(self));
    fpsimd_restore_current_state();
    live_state(&live);
    KEXPECT(same_state(&live, &a));
    KEXPECT(!foreign(self));

    // a task that never loads FP state: ours is still live, nothing reloads
    KASSERT(run_other_task(&b, other_uses_no_fp));
    KEXPECT(other_was_foreign);
    KEXPECT(!foreign(self));
    live_state(&live);
    KEXPECT(same_state(&live, &a));

    // ours was live here, but we ran elsewhere in between: reload
    fill_pattern(&other_newer_state, 0x55, 0x4, 0x00400000);
    KASSERT(run_other_task(&b, case_task_ran_elsewhere));
    KEXPECT(foreign(self));
    fpsimd_restore_current_state();
    live_state(&live);
    KEXPECT(same_state(&live, &other_newer_state));
    KEXPECT(self->thread.fp_last_cpu == (u32)smp_processor_id());
}

// ---- exec, signal return, power-down -----------------------------------------

KTEST(fpsimd_exec_sigreturn_and_power_down)
{
    task_struct *self = current;
    fp_regs a, b, live, zero = {};
    fill_pattern(&a, 0x21, 0x10, 0x02000000);
    fill_pattern(&b, 0x99, 0x1, 0x00800000);

    // signal return: the new state is live at once
    make_live(&a);
    fpsimd_update_current_state(&b);
    KEXPECT(!foreign(self));
    live_state(&live);
    KEXPECT(same_state(&live, &b));
    KEXPECT(same_state(&self->thread.fp_regs, &b));

    // a signal frame gets the live registers
    make_live(&a);
    fpsimd_load_state(&b); // the "user" changes its registers
    fpsimd_signal_preserve_current_state();
    KEXPECT(same_state(&self->thread.fp_regs, &b));
    KEXPECT(!foreign(self));

    // power-down entry saves the live state and forgets the binding;
    // only entry and exit are handled
    make_live(&a);
    fpsimd_load_state(&b);
    KEXPECT(fpsimd_cpu_pm_notifier(nullptr, CPU_PM_ENTER, nullptr) == NOTIFY_OK);
    KEXPECT(same_state(&self->thread.fp_regs, &b));
    KEXPECT(foreign(self));
    KEXPECT(fpsimd_cpu_pm_notifier(nullptr, CPU_PM_EXIT, nullptr) == NOTIFY_OK);
    KEXPECT(fpsimd_cpu_pm_notifier(nullptr, CPU_PM_ENTER_FAILED, nullptr) == NOTIFY_DONE);
    KEXPECT(fpsimd_cpu_pm_notifier(nullptr, CPU_CLUSTER_PM_ENTER, nullptr) == NOTIFY_DONE);

    // exec: zeroed registers, loaded on the way to user space
    make_live(&a);
    fpsimd_flush_thread();
    KEXPECT(foreign(self));
    KEXPECT(self->thread.fp_last_cpu == FPSIMD_NO_CPU);
    KEXPECT(self->thread.fp_form == FP_STATE_FPSIMD);
    KEXPECT(same_state(&self->thread.fp_regs, &zero));
    fpsimd_restore_current_state();
    live_state(&live);
    KEXPECT(same_state(&live, &zero));
}

// ---- where kernel-mode NEON is allowed ------------------------------------------

KTEST(fpsimd_kernel_neon_contexts)
{
    static const struct {
        int offset;
        bool allowed;
    } cases[] = {
        {0, true},
        {(int)SOFTIRQ_OFFSET, true},
        {(int)HARDIRQ_OFFSET, false},
        {(int)NMI_OFFSET, false},
    };
    for (auto &c : cases) {
        __preempt_count_add(c.offset);
        bool allowed = may_use_simd();
        __preempt_count_sub(c.offset);
        KEXPECT(allowed == c.allowed);
    }
    unsigned long flags;
    local_irq_save(flags);
    bool masked = may_use_simd();
    local_irq_restore(flags);
    KEXPECT(!masked);
}

// Runs only when named exactly ("ktest=fpsimd_neon_in_hardirq"): borrowing
// the registers from a hard interrupt stops the kernel with a bug report.
KTEST(fpsimd_neon_in_hardirq)
{
    if (strcmp(ktest_filter(), "fpsimd_neon_in_hardirq"))
        return;
    __preempt_count_add(HARDIRQ_OFFSET);
    kernel_neon_begin();
    __preempt_count_sub(HARDIRQ_OFFSET);
    kernel_neon_end();
}

// ---- SVE ----------------------------------------------------------------------------

// A user task's first SVE instruction gives it the default length; a
// signal frame carries and sigreturn restores its whole Z registers; a
// system call keeps only their low 128 bits.
KTEST(fpsimd_sve_user_state)
{
    if (!system_supports_sve())
        KSKIP("no SVE");
    int status = 0;
    int ret = ktest_user_run_named_arg("fpsimd_sve", (unsigned long)sve_default_vl(), &status);
    if (ret == -ENOENT)
        KSKIP("no fpsimd_sve program in this image");
    KASSERT(ret == 0);
    if (status != 0)
        printk("fpsimd_sve: status %#x\n", status);
    KEXPECT(status == 0);
}

// Setting a task's length: invalid requests change nothing, the length is
// rounded down to a supported one, set-on-exec only records it, and exec
// keeps it only with the inherit flag.
KTEST(fpsimd_sve_set_vector_length)
{
    if (!system_supports_sve())
        KSKIP("no SVE");
    task_struct *t = current;
    unsigned int before = task_get_sve_vl(t);

    KEXPECT(vec_set_vector_length(t, ARM64_VEC_SVE, 24, 0) == -EINVAL);
    KEXPECT(vec_set_vector_length(t, ARM64_VEC_SVE, 32, 1UL << 20) == -EINVAL);
    KEXPECT(task_get_sve_vl(t) == before);

    KEXPECT(vec_set_vector_length(t, ARM64_VEC_SVE, 48, 0) == 0);
    KEXPECT(task_get_sve_vl(t) == (unsigned int)find_supported_vector_length(ARM64_VEC_SVE, 48));
    KEXPECT(vq_map_test(&vec_info[ARM64_VEC_SVE].all_cpu_lengths, task_get_sve_vl(t) / 16));
    // above the architectural maximum: clamped to 256 first
    KEXPECT(vec_set_vector_length(t, ARM64_VEC_SVE, 1024, 0) == 0);
    KEXPECT(task_get_sve_vl(t) == (unsigned int)find_supported_vector_length(ARM64_VEC_SVE, 256));

    // on exec only, inherited: nothing changes now, later execs keep it
    unsigned int now = task_get_sve_vl(t);
    KEXPECT(vec_set_vector_length(t, ARM64_VEC_SVE, 32, PR_SVE_SET_VL_ONEXEC | PR_SVE_VL_INHERIT) == 0);
    KEXPECT(task_get_sve_vl(t) == now);
    KEXPECT(task_get_vl_onexec(t, ARM64_VEC_SVE) == 32);
    fpsimd_flush_thread();
    KEXPECT(task_get_sve_vl(t) == 32);
    fpsimd_flush_thread();
    KEXPECT(task_get_sve_vl(t) == 32);
    // without inherit the default comes back after one exec
    KEXPECT(vec_set_vector_length(t, ARM64_VEC_SVE, 32, PR_SVE_SET_VL_ONEXEC) == 0);
    fpsimd_flush_thread();
    KEXPECT(task_get_sve_vl(t) == 32);
    fpsimd_flush_thread();
    KEXPECT((int)task_get_sve_vl(t) == sve_default_vl());
}
