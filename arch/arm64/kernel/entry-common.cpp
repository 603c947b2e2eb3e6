// Exception dispatch by class: the C handler of every vector entry, the
// exception-class decoding, and the rules every handler follows on the way
// in and out (which DAIF bits are unmasked, the NMI-like entries, the return
// work before going back to user space).
#include <ovrel/task_work.h>
#include <ovrel/bug.h>
#include <ovrel/kernel.h>
#include <ovrel/panic.h>
#include <ovrel/percpu.h>
#include <ovrel/preempt.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <asm/cpufeature.h>
#include <asm/debug-monitors.h>
#include <asm/esr.h>
#include <asm/exception.h>
#include <asm/fpsimd.h>
#include <asm/irq.h>
#include <asm/sdei.h>
#include <asm/stacktrace.h>
#include <asm/sysreg.h>
#include <asm/traps.h>

// Context tracking and interrupt accounting (kernel/context_tracking,
// kernel/softirq).
#include <ovrel/context_tracking.h>
#include <ovrel/rcupdate.h>
void irq_enter_rcu(void);
void irq_exit_rcu(void);
// The scheduler's task switch hook for the branch-predictor hardening.
void arm64_apply_bp_hardening(void);

#define DAIF_PROCCTX 0UL
#define DAIF_PROCCTX_NOIRQ 0xc0UL
#define DAIF_ERRCTX 0x1c0UL
#define DAIF_MASK 0x3c0UL

#define TIF_WORK_MASK 0x7fUL
#define TIF_32BIT 22
#define ARM64_BP_HARDEN_LIMIT (1UL << 48)

static __always_inline void local_daif_restore(unsigned long flags)
{
    __asm__ __volatile__("msr daif, %0" ::"r"(flags) : "memory");
}
static __always_inline void local_daif_mask(void)
{
    __asm__ __volatile__("msr daifset, #0xf" ::: "memory");
}
static __always_inline void local_daif_inherit(pt_regs *regs)
{
    local_daif_restore(regs->pstate & DAIF_MASK);
}

// The task to install in SP_EL0 on entry from user space (the scheduler's
// switch stores the incoming task here), and the stack that takes over when
// a kernel stack overflows.
DEFINE_PER_CPU(task_struct *, __entry_task) = &init_task;
DEFINE_PER_CPU(unsigned long[OVERFLOW_STACK_SIZE / sizeof(long)], overflow_stack) __aligned(16);

// ---- kernel-mode entry and exit ----------------------------------------------

static void enter_from_kernel_mode(pt_regs *regs)
{
    regs->exit_rcu_needed = false;
    // RCU does not watch an idle CPU: tell it about the entry. Context
    // tracking of busy CPUs is not enabled in this kernel.
    if (is_idle_task(current)) {
        ct_irq_enter();
        regs->exit_rcu_needed = true;
    } else if (context_tracking_key) {
        __rcu_irq_enter_check_tick();
    }
}

static void exit_to_kernel_mode(pt_regs *regs)
{
    if (regs->exit_rcu_needed)
        ct_irq_exit();
}

// ---- NMI-like entries (SError, fatal paths, SDEI) -----------------------------

struct nmi_ctx {
    u64 hcr;
    unsigned int cnt;
};
static DEFINE_PER_CPU(nmi_ctx, nmi_contexts);

static bool running_at_el2(void) { return (read_sysreg(CurrentEL) >> 2) == 2; }

#define HCR_TGE (1UL << 27)

void arm64_enter_nmi(pt_regs *regs)
{
    regs->hardirq_state = 0;
    if (running_at_el2()) {
        nmi_ctx *ctx = this_cpu_ptr(&nmi_contexts);
        if (!ctx->cnt) {
            u64 hcr = read_sysreg(hcr_el2);
            if (!(hcr & HCR_TGE)) {
                write_sysreg(hcr | HCR_TGE, hcr_el2);
                __asm__ __volatile__("isb" ::: "memory");
            }
            ctx->hcr = hcr;
            ctx->cnt = 1;
        } else {
            ctx->cnt++;
        }
    }
    BUG_ON((unsigned long)in_nmi() == NMI_MASK);
    __preempt_count_add(NMI_OFFSET + HARDIRQ_OFFSET);
    ct_nmi_enter();
}

void arm64_exit_nmi(pt_regs *regs)
{
    ct_nmi_exit();
    BUG_ON(!in_nmi());
    __preempt_count_sub(NMI_OFFSET + HARDIRQ_OFFSET);
    if (running_at_el2()) {
        nmi_ctx *ctx = this_cpu_ptr(&nmi_contexts);
        if (!--ctx->cnt && !(ctx->hcr & HCR_TGE)) {
            write_sysreg(ctx->hcr, hcr_el2);
            __asm__ __volatile__("isb" ::: "memory");
        }
    }
}

// ---- interrupts ----------------------------------------------------------------

static DEFINE_PER_CPU(pt_regs *, __irq_regs);

pt_regs *get_irq_regs(void) { return this_cpu_read(__irq_regs); }

static bool on_thread_stack(void)
{
    unsigned long sp = (unsigned long)__builtin_frame_address(0);
    unsigned long low = (unsigned long)current->stack;
    return sp >= low && sp < low + THREAD_SIZE;
}

static void do_interrupt_handler(pt_regs *regs, void (*handler)(pt_regs *))
{
    pt_regs *old_regs = this_cpu_read(__irq_regs);
    this_cpu_write(__irq_regs, regs);
    if (on_thread_stack())
        call_on_irq_stack(regs, handler);
    else
        handler(regs);
    this_cpu_write(__irq_regs, old_regs);
}

static void el1_interrupt(pt_regs *regs, void (*handler)(pt_regs *))
{
    local_daif_restore(DAIF_PROCCTX_NOIRQ);
    enter_from_kernel_mode(regs);
    irq_enter_rcu();
    do_interrupt_handler(regs, handler);
    irq_exit_rcu();
    // kernel code is never preempted on the way back
    local_daif_mask();
    exit_to_kernel_mode(regs);
}

// ---- fatal ends ------------------------------------------------------------------

static __noreturn void __panic_unhandled(pt_regs *regs, const char *vector, unsigned long esr)
{
    arm64_enter_nmi(regs);
    console_verbose();
    pr_crit("Unhandled %s exception on CPU%d, ESR 0x%016lx -- %s\n", vector,
            raw_smp_processor_id(), esr, esr_get_class_string(esr));
    __show_regs(regs);
    panic("Unhandled exception");
}

#define UNHANDLED(el, regsize, vector)                                                       \
    extern "C" void el##_##regsize##_##vector##_handler(pt_regs *regs)                       \
    {                                                                                        \
        const char *desc = #regsize "-bit " #el " " #vector;                                 \
        __panic_unhandled(regs, desc, read_sysreg(esr_el1));                                 \
    }

UNHANDLED(el1t, 64, sync)
UNHANDLED(el1t, 64, irq)
UNHANDLED(el1t, 64, fiq)
UNHANDLED(el1t, 64, error)

extern "C" __noreturn void handle_bad_stack(pt_regs *regs)
{
    unsigned long esr = read_sysreg(esr_el1);
    unsigned long far = read_sysreg(far_el1);
    arm64_enter_nmi(regs);
    panic_bad_stack(regs, esr, far);
}

void panic_bad_stack(pt_regs *regs, unsigned long esr, unsigned long far)
{
    unsigned long tsk_stk = (unsigned long)current->stack;
    unsigned long irq_stk = (unsigned long)this_cpu_read(irq_stack_ptr);
    unsigned long ovf_stk = (unsigned long)this_cpu_ptr(&overflow_stack);

    console_verbose();
    pr_emerg("Insufficient stack space to handle exception!");
    pr_emerg("ESR: 0x%016lx -- %s\n", esr, esr_get_class_string(esr));
    pr_emerg("FAR: 0x%016lx\n", far);
    pr_emerg("Task stack:     [0x%016lx..0x%016lx]\n", tsk_stk, tsk_stk + THREAD_SIZE);
    pr_emerg("IRQ stack:      [0x%016lx..0x%016lx]\n", irq_stk, irq_stk + IRQ_STACK_SIZE);
    pr_emerg("Overflow stack: [0x%016lx..0x%016lx]\n", ovf_stk, ovf_stk + OVERFLOW_STACK_SIZE);
    __show_regs(regs);
    nmi_panic(nullptr, "kernel stack overflow");
    for (;;)
        __asm__ __volatile__("wfe\n\twfi");
}

// ---- EL1 with SP_ELx -------------------------------------------------------------

static void el1_abort(pt_regs *regs, unsigned long esr)
{
    unsigned long far = read_sysreg(far_el1);
    enter_from_kernel_mode(regs);
    local_daif_inherit(regs);
    do_mem_abort(far, esr, regs);
    local_daif_mask();
    exit_to_kernel_mode(regs);
}

static void el1_pc(pt_regs *regs, unsigned long esr)
{
    unsigned long far = read_sysreg(far_el1);
    enter_from_kernel_mode(regs);
    local_daif_inherit(regs);
    do_sp_pc_abort(far, esr, regs);
    local_daif_mask();
    exit_to_kernel_mode(regs);
}

static void el1_undef(pt_regs *regs, unsigned long esr)
{
    enter_from_kernel_mode(regs);
    local_daif_inherit(regs);
    do_undefinstr(regs, esr);
    local_daif_mask();
    exit_to_kernel_mode(regs);
}

static void el1_bti(pt_regs *regs, unsigned long esr)
{
    enter_from_kernel_mode(regs);
    local_daif_inherit(regs);
    do_el1_bti(regs, esr);
    local_daif_mask();
    exit_to_kernel_mode(regs);
}

static void el1_fpac(pt_regs *regs, unsigned long esr)
{
    enter_from_kernel_mode(regs);
    local_daif_inherit(regs);
    do_el1_fpac(regs, esr);
    local_daif_mask();
    exit_to_kernel_mode(regs);
}

// Set around the provoked step exception of the erratum 1463225 workaround.
static DEFINE_PER_CPU(int, __in_cortex_a76_erratum_1463225_wa);

static void el1_dbg(pt_regs *regs, unsigned long esr)
{
    unsigned long far = read_sysreg(far_el1);
    regs->hardirq_state = 0;
    ct_nmi_enter();
    if (this_cpu_read(__in_cortex_a76_erratum_1463225_wa)) {
        // the workaround's own step exception: swallow it and leave debug
        // exceptions masked on the way back
        regs->pstate |= 1UL << 9;
    } else {
        do_debug_exception(far, esr, regs);
    }
    ct_nmi_exit();
}

extern "C" void el1h_64_sync_handler(pt_regs *regs)
{
    unsigned long esr = read_sysreg(esr_el1);

    switch (ESR_ELx_EC(esr)) {
    case ESR_ELx_EC_DABT_CUR:
    case ESR_ELx_EC_IABT_CUR:
        el1_abort(regs, esr);
        break;
    case ESR_ELx_EC_PC_ALIGN:
        el1_pc(regs, esr);
        break;
    case ESR_ELx_EC_SYS64:
    case ESR_ELx_EC_UNKNOWN:
        el1_undef(regs, esr);
        break;
    case ESR_ELx_EC_BTI:
        el1_bti(regs, esr);
        break;
    case ESR_ELx_EC_BREAKPT_CUR:
    case ESR_ELx_EC_SOFTSTP_CUR:
    case ESR_ELx_EC_WATCHPT_CUR:
    case ESR_ELx_EC_BRK64:
        el1_dbg(regs, esr);
        break;
    case ESR_ELx_EC_FPAC:
        el1_fpac(regs, esr);
        break;
    default:
        __panic_unhandled(regs, "64-bit el1h sync", esr);
    }
}

extern "C" void el1h_64_irq_handler(pt_regs *regs) { el1_interrupt(regs, handle_arch_irq); }
extern "C" void el1h_64_fiq_handler(pt_regs *regs) { el1_interrupt(regs, handle_arch_fiq); }

extern "C" void el1h_64_error_handler(pt_regs *regs)
{
    unsigned long esr = read_sysreg(esr_el1);
    local_daif_restore(DAIF_ERRCTX);
    arm64_enter_nmi(regs);
    do_serror(regs, esr);
    arm64_exit_nmi(regs);
}

// ---- return-to-user work ---------------------------------------------------------


#define TIF_UPROBE 4
#define TIF_MTE_ASYNC_FAULT_BIT 5
#define SEGV_MTEAERR 8
#define SIGSEGV_NR 11

// The work a return to user space finds in the thread flags, done until
// none is left. Entered and left with all of DAIF masked, so nothing can
// queue work between the last flag test and the return without also
// raising an interrupt that is taken right after it.
void do_notify_resume(pt_regs *regs, unsigned long thread_flags)
{
    do {
        if (thread_flags & (1UL << TIF_NEED_RESCHED)) {
            // IRQ and FIQ stay masked: the switch unmasks as it needs
            local_daif_restore(DAIF_PROCCTX_NOIRQ);
            schedule();
        } else {
            local_daif_restore(DAIF_PROCCTX);
            // FIXME: uprobe work (bit 4) with the uprobes of the event subsystem.
            if (thread_flags & (1UL << TIF_MTE_ASYNC_FAULT_BIT)) {
                __atomic_fetch_and(&current->thread_info.flags, ~(1UL << TIF_MTE_ASYNC_FAULT_BIT),
                                   __ATOMIC_RELAXED);
                (void)send_sig_fault(SIGSEGV_NR, SEGV_MTEAERR, nullptr, current);
            }
            if (thread_flags & ((1UL << TIF_SIGPENDING) | (1UL << TIF_NOTIFY_SIGNAL)))
                do_signal(regs);
            if (thread_flags & (1UL << TIF_NOTIFY_RESUME)) {
                __atomic_fetch_and(&current->thread_info.flags, ~(1UL << TIF_NOTIFY_RESUME),
                                   __ATOMIC_RELAXED);
                __atomic_thread_fence(__ATOMIC_SEQ_CST);
                task_work_run();
                // FIXME: the memory cgroup's over-limit reclaim, block-cgroup
                // throttling and restartable sequences run here once those
                // subsystems exist.
            }
            if (thread_flags & (1UL << TIF_FOREIGN_FPSTATE))
                fpsimd_restore_current_state();
        }
        local_daif_mask();
        thread_flags = READ_ONCE(current->thread_info.flags);
    } while (thread_flags & TIF_WORK_MASK);
}

// ---- EL0 -------------------------------------------------------------------------

// User transitions are tracked only on CPUs that asked for it (none unless
// a CPU runs without its tick).
static __always_inline void enter_from_user_mode(pt_regs *regs)
{
    if (context_tracking_key) {
        BUG_ON((atomic_read(&ct_this()->state) & CT_STATE_MASK) != CT_STATE_USER);
        __ct_user_exit(CT_STATE_USER);
    }
}

static void exit_to_user_mode(pt_regs *regs)
{
    local_daif_mask();
    unsigned long flags = READ_ONCE(current->thread_info.flags);
    if (unlikely(flags & TIF_WORK_MASK))
        do_notify_resume(regs, flags);
    if (context_tracking_key)
        __ct_user_enter(CT_STATE_USER);
}

extern "C" void asm_exit_to_user_mode(pt_regs *regs) { exit_to_user_mode(regs); }

static unsigned long user_addr_limit(void)
{
    return (current->thread_info.flags & (1UL << TIF_32BIT)) ? 0xfffff000UL : ARM64_BP_HARDEN_LIMIT;
}

// A user branch to a kernel address may be an attempt to train the branch
// predictor: run this CPU's hardening callback before interrupts are on.
static void bp_harden_for(unsigned long addr)
{
    if (addr >= user_addr_limit() && system_has_cap(ARM64_SPECTRE_V2))
        arm64_apply_bp_hardening();
}

// The common shape of an exception from user space: account the entry,
// unmask to the process context, handle it, take the way back to user space.
template <typename F> static __always_inline void el0_handle(pt_regs *regs, F handle)
{
    enter_from_user_mode(regs);
    local_daif_restore(DAIF_PROCCTX);
    handle();
    exit_to_user_mode(regs);
}

static void el0_da(pt_regs *regs, unsigned long esr)
{
    unsigned long far = read_sysreg(far_el1);
    el0_handle(regs, [&] { do_mem_abort(far, esr, regs); });
}

static void el0_ia(pt_regs *regs, unsigned long esr)
{
    unsigned long far = read_sysreg(far_el1);
    enter_from_user_mode(regs);
    bp_harden_for(far);
    local_daif_restore(DAIF_PROCCTX);
    do_mem_abort(far, esr, regs);
    exit_to_user_mode(regs);
}

static void el0_fpsimd_acc(pt_regs *regs, unsigned long esr) { el0_handle(regs, [&] { do_fpsimd_acc(esr, regs); }); }

static void el0_sve_acc(pt_regs *regs, unsigned long esr) { el0_handle(regs, [&] { do_sve_acc(esr, regs); }); }

static void el0_sme_acc(pt_regs *regs, unsigned long esr) { el0_handle(regs, [&] { do_sme_acc(esr, regs); }); }

static void el0_fpsimd_exc(pt_regs *regs, unsigned long esr) { el0_handle(regs, [&] { do_fpsimd_exc(esr, regs); }); }

static void el0_sys(pt_regs *regs, unsigned long esr) { el0_handle(regs, [&] { do_sysinstr(esr, regs); }); }

static void el0_pc(pt_regs *regs, unsigned long esr)
{
    unsigned long far = read_sysreg(far_el1);
    enter_from_user_mode(regs);
    bp_harden_for(instruction_pointer(regs));
    local_daif_restore(DAIF_PROCCTX);
    do_sp_pc_abort(far, esr, regs);
    exit_to_user_mode(regs);
}

static void el0_sp(pt_regs *regs, unsigned long esr) { el0_handle(regs, [&] { do_sp_pc_abort(regs->sp, esr, regs); }); }

static void el0_undef(pt_regs *regs, unsigned long esr) { el0_handle(regs, [&] { do_undefinstr(regs, esr); }); }

static void el0_bti(pt_regs *regs) { el0_handle(regs, [&] { do_el0_bti(regs); }); }

static void el0_fpac(pt_regs *regs, unsigned long esr) { el0_handle(regs, [&] { do_el0_fpac(regs, esr); }); }

static void el0_inv(pt_regs *regs, unsigned long esr) { el0_handle(regs, [&] { bad_el0_sync(regs, 0, esr); }); }

static void el0_dbg(pt_regs *regs, unsigned long esr)
{
    // only watchpoints report an address in FAR
    unsigned long far = read_sysreg(far_el1);
    enter_from_user_mode(regs);
    do_debug_exception(far, esr, regs);
    local_daif_restore(DAIF_PROCCTX);
    exit_to_user_mode(regs);
}

// Cortex-A76 erratum 1463225: a single-stepped SVC may lose the step
// exception; provoke it while still in the kernel and swallow it (el1_dbg).
static void cortex_a76_erratum_1463225_svc_handler(void)
{
    if (!(current->thread_info.flags & (1UL << TIF_SINGLESTEP)))
        return;
    if (!this_cpu_has_cap(ARM64_WORKAROUND_1463225))
        return;
    this_cpu_write(__in_cortex_a76_erratum_1463225_wa, 1);
    u64 reg = read_sysreg(mdscr_el1);
    u64 val = reg | DBG_MDSCR_SS | DBG_MDSCR_KDE;
    write_sysreg(val, mdscr_el1);
    __asm__ __volatile__("msr daifclr, #8\n\tisb" ::: "memory");
    // the step exception is taken here
    write_sysreg(reg, mdscr_el1);
    this_cpu_write(__in_cortex_a76_erratum_1463225_wa, 0);
}

static void el0_svc(pt_regs *regs)
{
    enter_from_user_mode(regs);
    cortex_a76_erratum_1463225_svc_handler();
    do_el0_svc(regs);
    exit_to_user_mode(regs);
}

static void el0_svc_compat(pt_regs *regs)
{
    enter_from_user_mode(regs);
    cortex_a76_erratum_1463225_svc_handler();
    do_el0_svc_compat(regs);
    exit_to_user_mode(regs);
}

static void el0_cp15(pt_regs *regs, unsigned long esr) { el0_handle(regs, [&] { do_cp15instr(esr, regs); }); }

extern "C" void el0t_64_sync_handler(pt_regs *regs)
{
    unsigned long esr = read_sysreg(esr_el1);

    switch (ESR_ELx_EC(esr)) {
    case ESR_ELx_EC_SVC64:
        el0_svc(regs);
        break;
    case ESR_ELx_EC_DABT_LOW:
        el0_da(regs, esr);
        break;
    case ESR_ELx_EC_IABT_LOW:
        el0_ia(regs, esr);
        break;
    case ESR_ELx_EC_FP_ASIMD:
        el0_fpsimd_acc(regs, esr);
        break;
    case ESR_ELx_EC_SVE:
        el0_sve_acc(regs, esr);
        break;
    case ESR_ELx_EC_SME:
        el0_sme_acc(regs, esr);
        break;
    case ESR_ELx_EC_FP_EXC64:
        el0_fpsimd_exc(regs, esr);
        break;
    case ESR_ELx_EC_SYS64:
    case ESR_ELx_EC_WFx:
        el0_sys(regs, esr);
        break;
    case ESR_ELx_EC_SP_ALIGN:
        el0_sp(regs, esr);
        break;
    case ESR_ELx_EC_PC_ALIGN:
        el0_pc(regs, esr);
        break;
    case ESR_ELx_EC_UNKNOWN:
        el0_undef(regs, esr);
        break;
    case ESR_ELx_EC_BTI:
        el0_bti(regs);
        break;
    case ESR_ELx_EC_BREAKPT_LOW:
    case ESR_ELx_EC_SOFTSTP_LOW:
    case ESR_ELx_EC_WATCHPT_LOW:
    case ESR_ELx_EC_BRK64:
        el0_dbg(regs, esr);
        break;
    case ESR_ELx_EC_FPAC:
        el0_fpac(regs, esr);
        break;
    default:
        el0_inv(regs, esr);
    }
}

static void el0_interrupt(pt_regs *regs, void (*handler)(pt_regs *))
{
    enter_from_user_mode(regs);
    local_daif_restore(DAIF_PROCCTX_NOIRQ);
    if (regs->pc & (1UL << 55))
        bp_harden_for(regs->pc);
    irq_enter_rcu();
    do_interrupt_handler(regs, handler);
    irq_exit_rcu();
    exit_to_user_mode(regs);
}

extern "C" void el0t_64_irq_handler(pt_regs *regs) { el0_interrupt(regs, handle_arch_irq); }
extern "C" void el0t_64_fiq_handler(pt_regs *regs) { el0_interrupt(regs, handle_arch_fiq); }

static void el0_error(pt_regs *regs)
{
    unsigned long esr = read_sysreg(esr_el1);
    enter_from_user_mode(regs);
    local_daif_restore(DAIF_ERRCTX);
    arm64_enter_nmi(regs);
    do_serror(regs, esr);
    arm64_exit_nmi(regs);
    local_daif_restore(DAIF_PROCCTX);
    exit_to_user_mode(regs);
}

extern "C" void el0t_64_error_handler(pt_regs *regs) { el0_error(regs); }

extern "C" void el0t_32_sync_handler(pt_regs *regs)
{
    unsigned long esr = read_sysreg(esr_el1);

    switch (ESR_ELx_EC(esr)) {
    case ESR_ELx_EC_SVC32:
        el0_svc_compat(regs);
        break;
    case ESR_ELx_EC_DABT_LOW:
        el0_da(regs, esr);
        break;
    case ESR_ELx_EC_IABT_LOW:
        el0_ia(regs, esr);
        break;
    case ESR_ELx_EC_FP_ASIMD:
        el0_fpsimd_acc(regs, esr);
        break;
    case ESR_ELx_EC_FP_EXC32:
        el0_fpsimd_exc(regs, esr);
        break;
    case ESR_ELx_EC_PC_ALIGN:
        el0_pc(regs, esr);
        break;
    case ESR_ELx_EC_UNKNOWN:
    case ESR_ELx_EC_CP14_MR:
    case ESR_ELx_EC_CP14_LS:
    case ESR_ELx_EC_CP14_64:
        el0_undef(regs, esr);
        break;
    case ESR_ELx_EC_CP15_32:
    case ESR_ELx_EC_CP15_64:
        el0_cp15(regs, esr);
        break;
    case ESR_ELx_EC_BREAKPT_LOW:
    case ESR_ELx_EC_SOFTSTP_LOW:
    case ESR_ELx_EC_WATCHPT_LOW:
    case ESR_ELx_EC_BKPT32:
        el0_dbg(regs, esr);
        break;
    default:
        el0_inv(regs, esr);
    }
}

extern "C" void el0t_32_irq_handler(pt_regs *regs) { el0_interrupt(regs, handle_arch_irq); }
extern "C" void el0t_32_fiq_handler(pt_regs *regs) { el0_interrupt(regs, handle_arch_fiq); }
extern "C" void el0t_32_error_handler(pt_regs *regs) { el0_error(regs); }

// ---- SDEI events -------------------------------------------------------------------

// Per-CPU stacks (allocated by the firmware glue when SDEI is brought up)
// and the event each CPU is handling, read by the assembly entry.
DEFINE_PER_CPU(unsigned long *, sdei_stack_normal_ptr);
DEFINE_PER_CPU(unsigned long *, sdei_stack_critical_ptr);
DEFINE_PER_CPU(sdei_registered_event *, sdei_active_normal_event);
DEFINE_PER_CPU(sdei_registered_event *, sdei_active_critical_event);

#define SDEI_PSTATE_IRQ_BIT (1UL << 7)

static unsigned long do_sdei_event(pt_regs *regs, sdei_registered_event *arg)
{
    unsigned long elr = read_sysreg(elr_el1);
    unsigned long current_el = read_sysreg(CurrentEL);
    unsigned long vbar = read_sysreg(vbar_el1);
    // the firmware used these before the entry could save them; behind
    // isolation x4 carried the tables to restore
    int clobbered = system_has_cap(ARM64_UNMAP_KERNEL_AT_EL0) ? 5 : 4;

    for (int i = 0; i < clobbered; i++)
        sdei_api_event_context((u32)i, &regs->regs[i]);

    if (sdei_event_handler(regs, arg))
        return 1;

    if (elr != read_sysreg(elr_el1))
        pr_warn("sdei: unsafe: exception during handler\n");

    // Resume at an IRQ vector so that what an interrupt would have made
    // pending (signals, rescheduling) runs before the interrupted context.
    unsigned long mode = regs->pstate & (PSR_MODE32_BIT | PSR_MODE_MASK);
    if (mode == (current_el | 1))
        return (regs->pstate & SDEI_PSTATE_IRQ_BIT) ? 0 : vbar + 0x280;
    if (mode & PSR_MODE32_BIT)
        return vbar + 0x680;
    return vbar + 0x480;
}

#define ID_AA64MMFR1_EL1_PAN_SHIFT 20

extern "C" unsigned long __sdei_handler(pt_regs *regs, sdei_registered_event *arg)
{
    // firmware may enter with either PAN value
    if (system_has_cap(ARM64_HAS_PAN))
        __asm__ __volatile__(".inst 0xd500419f" ::: "memory"); // msr pan, #1
    else if (cpuid_feature_extract_unsigned_field(__read_sysreg_by_encoding(SYS_ID_AA64MMFR1_EL1),
                                                  ID_AA64MMFR1_EL1_PAN_SHIFT))
        __asm__ __volatile__(".inst 0xd500409f" ::: "memory"); // msr pan, #0

    arm64_enter_nmi(regs);
    unsigned long ret = do_sdei_event(regs, arg);
    arm64_exit_nmi(regs);
    return ret;
}
