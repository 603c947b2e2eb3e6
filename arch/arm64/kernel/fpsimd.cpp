// FP/SIMD register state: which state a CPU's registers hold, saving it when
// someone else needs the registers, and the kernel's own use of them
// (kernel_neon_begin/end, firmware calls).
//
// Locking: a CPU's binding and busy byte are only touched by that CPU, with
// softirqs disabled (or interrupts masked) and inside the busy byte, so a
// softirq user of kernel-mode NEON never interrupts a half-done save. Thread
// flags are changed with atomic bit operations.
//
// A task's registers are loaded lazily: a context switch only saves the
// outgoing task and decides whether the incoming one must reload (its
// TIF_FOREIGN_FPSTATE); the load happens on the way back to user space,
// and not at all when this CPU still holds that task's registers.
//
// With SVE a task's state has two forms: FP/SIMD (V0-V31 in fp_regs) and,
// once the task has used an SVE instruction (TIF_SVE), SVE (Z/P/FFR in its
// SVE buffer, the V registers being the low 128 bits of the Z registers).
// fp_form says which form the saved copy is in. A system call discards the
// SVE part (the entry clears TIF_SVE while the registers are live).
#define pr_fmt(fmt) fmt

#include <asm/fpsimd.h>
#include <asm/neon.h>
#include <asm/cpufeature.h>
#include <asm/hwcap.h>
#include <ovrel/kernel.h>
#include <ovrel/init.h>
#include <ovrel/bug.h>
#include <ovrel/bitops.h>
#include <ovrel/cpu_pm.h>
#include <ovrel/cpuhotplug.h>
#include <ovrel/notifier.h>
#include <ovrel/preempt.h>
#include <ovrel/slab.h>
#include <ovrel/sched/signal.h>
#include <asm/exception.h>
#include <asm/ptrace.h>
#include <asm/sysreg.h>
#include <asm/traps.h>
#include <ovrel/irqflags.h>
#include <ovrel/percpu.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/spinlock.h>
#include <ovrel/string.h>

#define CPACR_EL1_ZEN_EL0EN (1UL << 17) // EL0 SVE not trapped

// The owner of this CPU's live registers.
static DEFINE_PER_CPU(struct cpu_fp_state, fp_binding);
// The registers are being used or switched right now.
static DEFINE_PER_CPU(u8, fp_ctx_busy);
// The live registers saved around a firmware call made in interrupt context.
static DEFINE_PER_CPU(struct fp_regs, fw_fp_regs);
static DEFINE_PER_CPU(u8, fw_fp_saved);
static DEFINE_PER_CPU(u8, fw_sve_saved);
// per-CPU SVE save area for firmware calls, sized for the largest length
extern void *fw_sve_buffer_percpu;

static bool system_supports_fpsimd(void) { return !system_has_cap(ARM64_HAS_NO_FPSIMD); }

static unsigned long *fp_flags(task_struct *t) { return &t->thread_info.flags; }

static void __get_cpu_fpsimd_context(void)
{
    u8 *busy = this_cpu_ptr(&fp_ctx_busy);

    WARN_ON(*busy);
    WRITE_ONCE(*busy, 1);
    barrier();
}

static void __put_cpu_fpsimd_context(void)
{
    u8 *busy = this_cpu_ptr(&fp_ctx_busy);

    barrier();
    WARN_ON(!*busy);
    WRITE_ONCE(*busy, 0);
}

// Softirqs are disabled around the context so that a softirq that borrows
// the registers cannot interrupt a save.
static void get_cpu_fpsimd_context(void)
{
    local_bh_disable();
    __get_cpu_fpsimd_context();
}

static void put_cpu_fpsimd_context(void)
{
    __put_cpu_fpsimd_context();
    local_bh_enable();
}

bool fpsimd_context_busy(void) { return READ_ONCE(*this_cpu_ptr(&fp_ctx_busy)); }

// Writes the live registers back to their owner, unless the current task's
// registers are not live here.
static void fpsimd_save(void)
{
    struct cpu_fp_state *last = this_cpu_ptr(&fp_binding);

    WARN_ON(!system_supports_fpsimd());
    WARN_ON(!fpsimd_context_busy());
    if (test_bit(TIF_FOREIGN_FPSTATE, fp_flags(current)))
        return;
    // nobody owns the registers: a task that never reached user space
    if (!last->st)
        return;
    bool sve = (last->to_save == 0 && test_bit(TIF_SVE, fp_flags(current))) ||
               last->to_save == FP_STATE_SVE;
    if (sve) {
        // the hardware length must still be the owner's, or the buffer
        // would be overrun: the task cannot be trusted any more
        if (WARN_ON(sve_get_vl() != last->sve_vl)) {
            force_signal_inject(SIGKILL, SI_KERNEL, 0, 0);
            return;
        }
        unsigned int vq = last->sve_vl / SVE_VQ_BYTES_K;
        sve_save_state((char *)last->sve_state + sve_ffr_offset_vq(vq), &last->st->fpsr, true);
        if (last->fp_type)
            *last->fp_type = FP_STATE_SVE;
        return;
    }
    fpsimd_save_state(last->st);
    if (last->fp_type)
        *last->fp_type = FP_STATE_FPSIMD;
}

// Loads the current task's saved state into the registers.
static void task_fpsimd_load(void)
{
    WARN_ON(!system_supports_fpsimd());
    WARN_ON(!fpsimd_context_busy());
    task_struct *t = current;
    if (system_supports_sve() && test_bit(TIF_SVE, fp_flags(t))) {
        unsigned int vl = task_get_sve_vl(t);
        sve_set_vq(vl / SVE_VQ_BYTES_K - 1);
        WARN_ON(t->thread.fp_form != FP_STATE_SVE);
        sve_load_state(sve_pffr(&t->thread), &t->thread.fp_regs.fpsr, true);
        return;
    }
    WARN_ON(t->thread.fp_form != FP_STATE_FPSIMD);
    fpsimd_load_state(&t->thread.fp_regs);
}

// Records that this CPU's registers now hold the current task's state.
static void fpsimd_bind_task_to_cpu(void)
{
    struct cpu_fp_state *last = this_cpu_ptr(&fp_binding);
    task_struct *t = current;

    last->st = &t->thread.fp_regs;
    last->sve_state = t->thread.sve_buffer;
    last->sme_state = t->thread.za_buffer;
    last->sve_vl = t->thread.vec_len[0];
    last->sme_vl = t->thread.vec_len[1];
    last->svcr = &t->thread.sme_ctl;
    last->fp_type = &t->thread.fp_form;
    last->to_save = 0;
    t->thread.fp_last_cpu = smp_processor_id();

    if (system_supports_sve()) {
        // EL0 may use SVE only while the task's SVE state is live
        unsigned long cpacr = read_sysreg(cpacr_el1);
        unsigned long want = test_bit(TIF_SVE, fp_flags(t)) ? cpacr | CPACR_EL1_ZEN_EL0EN
                                                            : cpacr & ~CPACR_EL1_ZEN_EL0EN;
        if (want != cpacr)
            write_sysreg(want, cpacr_el1);
    }
}

void fpsimd_bind_state_to_cpu(struct fp_regs *st, void *sve_state, unsigned int sve_vl,
                              void *sme_state, unsigned int sme_vl, u64 *svcr, u32 *fp_type,
                              u32 to_save)
{
    struct cpu_fp_state *last = this_cpu_ptr(&fp_binding);

    WARN_ON(!softirq_count() && !irqs_disabled());
    last->st = st;
    last->sve_state = sve_state;
    last->sme_state = sme_state;
    last->sve_vl = sve_vl;
    last->sme_vl = sme_vl;
    last->svcr = svcr;
    last->fp_type = fp_type;
    last->to_save = to_save;
}

void fpsimd_thread_switch(task_struct *next)
{
    if (!system_supports_fpsimd())
        return;
    // the switch runs with preemption off already: no softirq step here
    __get_cpu_fpsimd_context();
    fpsimd_save();
    // next's registers are still here only if nobody else has had them
    // since it last ran on this CPU
    bool foreign = this_cpu_ptr(&fp_binding)->st != &next->thread.fp_regs ||
                   next->thread.fp_last_cpu != (u32)smp_processor_id();
    if (foreign)
        set_bit(TIF_FOREIGN_FPSTATE, fp_flags(next));
    else
        clear_bit(TIF_FOREIGN_FPSTATE, fp_flags(next));
    __put_cpu_fpsimd_context();
}

void fpsimd_restore_current_state(void)
{
    if (!system_supports_fpsimd()) {
        clear_bit(TIF_FOREIGN_FPSTATE, fp_flags(current));
        return;
    }
    get_cpu_fpsimd_context();
    if (test_and_clear_bit(TIF_FOREIGN_FPSTATE, fp_flags(current))) {
        task_fpsimd_load();
        fpsimd_bind_task_to_cpu();
    }
    put_cpu_fpsimd_context();
}

void fpsimd_preserve_current_state(void)
{
    if (!system_supports_fpsimd())
        return;
    get_cpu_fpsimd_context();
    fpsimd_save();
    put_cpu_fpsimd_context();
}

// The signal frame's FP/SIMD record is written from fp_regs: with SVE live
// the V registers are the low bits of the saved Z registers.
void fpsimd_signal_preserve_current_state(void)
{
    fpsimd_preserve_current_state();
    if (test_bit(TIF_SVE, fp_flags(current)))
        sve_to_fpsimd(current);
}

void fpsimd_change_vl(task_struct *t, enum vec_type type, unsigned long vl)
{
    void *old;

    if (t == current) {
        get_cpu_fpsimd_context();
        fpsimd_save();
    }
    fpsimd_flush_task_state(t);
    if (test_and_clear_bit(TIF_SVE, fp_flags(t))) {
        // a new length starts from the V registers
        sve_to_fpsimd(t);
        t->thread.fp_form = FP_STATE_FPSIMD;
    }
    if (t == current)
        put_cpu_fpsimd_context();
    old = t->thread.sve_buffer;
    t->thread.sve_buffer = nullptr;
    task_set_vl(t, type, vl);
    kfree(old);
}

void fpsimd_update_current_state(const struct fp_regs *state)
{
    if (WARN_ON(!system_supports_fpsimd()))
        return;
    get_cpu_fpsimd_context();
    current->thread.fp_regs = *state;
    if (current->thread.fp_form == FP_STATE_SVE)
        fpsimd_to_sve(current);
    task_fpsimd_load();
    fpsimd_bind_task_to_cpu();
    clear_bit(TIF_FOREIGN_FPSTATE, fp_flags(current));
    put_cpu_fpsimd_context();
}

void fpsimd_flush_task_state(task_struct *t)
{
    if (!system_supports_fpsimd())
        return;
    t->thread.fp_last_cpu = FPSIMD_NO_CPU;
    // the CPU number must be gone before the flag says "reload"
    barrier();
    set_bit(TIF_FOREIGN_FPSTATE, fp_flags(t));
    barrier();
}

void fpsimd_flush_thread(void)
{
    task_struct *t = current;
    void *sve_state = nullptr;

    if (!system_supports_fpsimd())
        return;
    get_cpu_fpsimd_context();
    fpsimd_flush_task_state(t);
    memset(&t->thread.fp_regs, 0, sizeof(t->thread.fp_regs));
    if (system_supports_sve()) {
        clear_bit(TIF_SVE, fp_flags(t));
        sve_state = t->thread.sve_buffer;
        t->thread.sve_buffer = nullptr;
        // the new program's length: the one asked for at exec, else the
        // system's default
        int vl = (int)task_get_vl_onexec(t, ARM64_VEC_SVE);
        if (!vl)
            vl = sve_default_vl();
        if (WARN_ON(!sve_vl_valid((unsigned long)vl)))
            vl = vec_info[ARM64_VEC_SVE].min_len;
        int supported = find_supported_vector_length(ARM64_VEC_SVE, (unsigned int)vl);
        WARN_ON(supported != vl);
        task_set_vl(t, ARM64_VEC_SVE, (unsigned long)supported);
        if (!test_bit(TIF_SVE_VL_INHERIT, fp_flags(t)))
            task_set_vl_onexec(t, ARM64_VEC_SVE, 0);
    }
    t->thread.fp_form = FP_STATE_FPSIMD;
    put_cpu_fpsimd_context();
    kfree(sve_state);
}

void fpsimd_release_task(task_struct *t)
{
    kfree(t->thread.sve_buffer);
    t->thread.sve_buffer = nullptr;
}

// Forgets whose registers this CPU holds: every task reloads its own
// before it next uses them.
static void fpsimd_flush_cpu_state(void)
{
    this_cpu_ptr(&fp_binding)->st = nullptr;
    set_bit(TIF_FOREIGN_FPSTATE, &current->thread_info.flags);
}

void fpsimd_save_and_flush_cpu_state(void)
{
    unsigned long flags;

    if (!system_supports_fpsimd())
        return;
    local_irq_save(flags);
    __get_cpu_fpsimd_context();
    fpsimd_save();
    fpsimd_flush_cpu_state();
    __put_cpu_fpsimd_context();
    local_irq_restore(flags);
}

// Softirqs may borrow the registers (the context keeps them from
// interrupting a save); hard interrupts, NMIs and code that runs with
// interrupts masked may not.
bool may_use_simd(void)
{
    return system_capabilities_finalized() && !in_hardirq() && !irqs_disabled() && !in_nmi() &&
           !fpsimd_context_busy();
}

void kernel_neon_begin(void)
{
    if (WARN_ON(!system_supports_fpsimd()))
        return;
    // the first check also warns, so the report says why
    WARN_ON(!system_capabilities_finalized());
    BUG_ON(!may_use_simd());

    get_cpu_fpsimd_context();
    // save the task's state; the caller may now clobber V0-V31
    fpsimd_save();
    fpsimd_flush_cpu_state();
}

void kernel_neon_end(void)
{
    if (!system_supports_fpsimd())
        return;
    // nothing is reloaded: a task reloads its own on the way to user space
    put_cpu_fpsimd_context();
}

void __efi_fpsimd_begin(void)
{
    if (!system_supports_fpsimd())
        return;
    if (may_use_simd()) {
        kernel_neon_begin();
        return;
    }
    // interrupt context: keep what the registers hold in the per-CPU area
    if (system_supports_sve() && fw_sve_buffer_percpu) {
        unsigned int vq = (unsigned int)sve_max_vl() / SVE_VQ_BYTES_K;
        char *buf = (char *)per_cpu_ptr(fw_sve_buffer_percpu, smp_processor_id());
        WRITE_ONCE(*this_cpu_ptr(&fw_sve_saved), 1);
        sve_set_vq(vq - 1);
        sve_save_state(buf + sve_ffr_offset_vq(vq), &this_cpu_ptr(&fw_fp_regs)->fpsr, true);
    } else {
        fpsimd_save_state(this_cpu_ptr(&fw_fp_regs));
    }
    WRITE_ONCE(*this_cpu_ptr(&fw_fp_saved), 1);
}

void __efi_fpsimd_end(void)
{
    u8 *saved = this_cpu_ptr(&fw_fp_saved);

    if (!system_supports_fpsimd())
        return;
    if (READ_ONCE(*saved)) {
        WRITE_ONCE(*saved, 0);
        u8 *sve_saved = this_cpu_ptr(&fw_sve_saved);
        if (READ_ONCE(*sve_saved)) {
            WRITE_ONCE(*sve_saved, 0);
            unsigned int vq = (unsigned int)sve_max_vl() / SVE_VQ_BYTES_K;
            char *buf = (char *)per_cpu_ptr(fw_sve_buffer_percpu, smp_processor_id());
            sve_set_vq(vq - 1);
            sve_load_state(buf + sve_ffr_offset_vq(vq), &this_cpu_ptr(&fw_fp_regs)->fpsr, true);
        } else {
            fpsimd_load_state(this_cpu_ptr(&fw_fp_regs));
        }
    } else {
        kernel_neon_end();
    }
}

#define ESR_ELx_FP_EXC_TFV (1UL << 23)

int fpsimd_exc_si_code(unsigned long esr)
{
    if (!(esr & ESR_ELx_FP_EXC_TFV))
        return FPE_FLTUNK;
    if (esr & 0x01) // IOF
        return FPE_FLTINV;
    if (esr & 0x02) // DZF
        return FPE_FLTDIV;
    if (esr & 0x04) // OFF
        return FPE_FLTOVF;
    if (esr & 0x08) // UFF
        return FPE_FLTUND;
    if (esr & 0x10) // IXF
        return FPE_FLTRES;
    return FPE_FLTUNK;
}

// ---- traps ------------------------------------------------------------------

// EL0 FP/SIMD access is never trapped, so this should not happen.
void do_fpsimd_acc(unsigned long esr, pt_regs *regs) { WARN_ON(1); }

void do_fpsimd_exc(unsigned long esr, pt_regs *regs)
{
    force_sig_fault(SIGFPE, fpsimd_exc_si_code(esr), (void __user *)instruction_pointer(regs));
}

// The first SVE instruction of a task: give it an SVE buffer and let EL0 use
// SVE. Live registers keep their V contents in the low bits of the Z
// registers; saved ones are converted into the buffer.
void do_sve_acc(unsigned long esr, pt_regs *regs)
{
    task_struct *t = current;

    if (!system_supports_sve()) {
        force_signal_inject(SIGILL, ILL_ILLOPC, instruction_pointer(regs), 0);
        return;
    }
    if (WARN_ON(test_bit(22, fp_flags(t)))) { // a 32-bit task cannot reach SVE
        force_signal_inject(SIGILL, ILL_ILLOPC, instruction_pointer(regs), 0);
        return;
    }
    sve_alloc(t, true);
    if (!t->thread.sve_buffer) {
        force_sig(SIGKILL);
        return;
    }
    get_cpu_fpsimd_context();
    if (test_and_set_bit(TIF_SVE, fp_flags(t)))
        WARN_ON(1); // SVE was already on: the trap should not have come
    if (!test_bit(TIF_FOREIGN_FPSTATE, fp_flags(t))) {
        unsigned long vq_minus_one = task_get_sve_vl(t) / SVE_VQ_BYTES_K - 1;
        sve_set_vq(vq_minus_one);
        sve_flush_live(true, vq_minus_one);
        fpsimd_bind_task_to_cpu();
    } else {
        fpsimd_to_sve(t);
        t->thread.fp_form = FP_STATE_SVE;
        fpsimd_flush_task_state(t);
    }
    put_cpu_fpsimd_context();
}

// SME is not supported: its instructions are undefined for every task.
void do_sme_acc(unsigned long esr, pt_regs *regs)
{
    force_signal_inject(SIGILL, ILL_ILLOPC, instruction_pointer(regs), 0);
}

// ---- CPU power-down and hot-unplug -----------------------------------------------

int fpsimd_cpu_pm_notifier(notifier_block *self, unsigned long cmd, void *v)
{
    switch (cmd) {
    case CPU_PM_ENTER:
        fpsimd_save_and_flush_cpu_state();
        return NOTIFY_OK;
    case CPU_PM_EXIT:
        return NOTIFY_OK;
    default:
        return NOTIFY_DONE;
    }
}

static notifier_block fpsimd_cpu_pm_notifier_block = {
    .notifier_call = fpsimd_cpu_pm_notifier,
};

// A dead CPU's registers are gone: its tasks reload from memory.
static int fpsimd_cpu_dead(unsigned int cpu)
{
    per_cpu_ptr(&fp_binding, cpu)->st = nullptr;
    return 0;
}

// SME is not supported, so the SME-without-SVE notice cannot arise.
// The "abi" sysctl "sve_default_vector_length" is registered by the SVE state code.
static int __init fpsimd_init(void)
{
    if (cpu_have_feature(KERNEL_HWCAP_FP)) {
        cpu_pm_register_notifier(&fpsimd_cpu_pm_notifier_block);
        int ret = cpuhp_setup_state_nocalls(CPUHP_ARM64_FPSIMD_DEAD, "arm64/fpsimd:dead", nullptr,
                                            fpsimd_cpu_dead);
        WARN_ON(ret < 0);
    } else {
        pr_notice("Floating-point is not implemented\n");
    }

    if (!cpu_have_feature(KERNEL_HWCAP_ASIMD))
        pr_notice("Advanced SIMD is not implemented\n");
    return 0;
}
core_initcall(fpsimd_init);
