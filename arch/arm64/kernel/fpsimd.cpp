// FP/SIMD register state: which state a CPU's registers hold, saving it when
// someone else needs the registers, and the kernel's own use of them
// (kernel_neon_begin/end, firmware calls).
//
// Locking: a CPU's binding and busy byte are only touched by that CPU, with
// softirqs disabled (or interrupts masked) and inside the busy byte, so a
// softirq user of kernel-mode NEON never interrupts a half-done save. Thread
// flags are changed with atomic bit operations.
//
// FIXME: tasks have no FP/SIMD state of their own yet (the thread state, the
// context switch and the return to user space come with processes), so the
// CPU's binding stays empty and a save finds nothing to write; the SVE forms
// come with the SVE state code.
#define pr_fmt(fmt) fmt

#include <asm/fpsimd.h>
#include <asm/neon.h>
#include <asm/cpufeature.h>
#include <asm/hwcap.h>
#include <ovrel/kernel.h>
#include <ovrel/init.h>
#include <ovrel/bug.h>
#include <ovrel/bitops.h>
#include <ovrel/irqflags.h>
#include <ovrel/percpu.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/spinlock.h>
#include <ovrel/string.h>

bool in_interrupt_context(void); // hard interrupt, softirq or NMI

// The owner of this CPU's live registers.
static DEFINE_PER_CPU(struct cpu_fp_state, fp_binding);
// The registers are being used or switched right now.
static DEFINE_PER_CPU(u8, fp_ctx_busy);
// The live registers saved around a firmware call made in interrupt context.
static DEFINE_PER_CPU(struct fp_regs, fw_fp_regs);
static DEFINE_PER_CPU(u8, fw_fp_saved);

static bool system_supports_fpsimd(void) { return !system_has_cap(ARM64_HAS_NO_FPSIMD); }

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
    if (test_bit(TIF_FOREIGN_FPSTATE, &current->thread_info.flags))
        return;
    // nobody owns the registers (no task has FP/SIMD state yet)
    if (!last->st)
        return;
    fpsimd_save_state(last->st);
    if (last->fp_type)
        *last->fp_type = FP_STATE_FPSIMD;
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

// FIXME: interrupts stay masked for good until the interrupt controller and
// the exception entry can take them, so masked interrupts do not mean
// interrupt context yet; the DAIF.I test joins once interrupts are enabled
// at the end of start-up.
bool may_use_simd(void)
{
    return system_capabilities_finalized() && !in_interrupt_context() && !fpsimd_context_busy();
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
    fpsimd_save_state(this_cpu_ptr(&fw_fp_regs));
    WRITE_ONCE(*this_cpu_ptr(&fw_fp_saved), 1);
}

void __efi_fpsimd_end(void)
{
    u8 *saved = this_cpu_ptr(&fw_fp_saved);

    if (!system_supports_fpsimd())
        return;
    if (READ_ONCE(*saved)) {
        WRITE_ONCE(*saved, 0);
        fpsimd_load_state(this_cpu_ptr(&fw_fp_regs));
    } else {
        kernel_neon_end();
    }
}

// si_code values of SIGFPE
#define FPE_FLTDIV 3
#define FPE_FLTOVF 4
#define FPE_FLTUND 5
#define FPE_FLTRES 6
#define FPE_FLTINV 7
#define FPE_FLTUNK 14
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

// SME is not supported, so the SME-without-SVE notice cannot arise.
// FIXME: the CPU-PM notifier and the "arm64/fpsimd:dead" hotplug teardown
// join when CPU power management and CPU hot-unplug exist.
static int __init fpsimd_init(void)
{
    if (!cpu_have_feature(KERNEL_HWCAP_FP))
        pr_notice("Floating-point is not implemented\n");

    if (!cpu_have_feature(KERNEL_HWCAP_ASIMD))
        pr_notice("Advanced SIMD is not implemented\n");
    return 0;
}
core_initcall(fpsimd_init);
