// Traps that are not page faults (undefined instructions and their hooks,
// trapped system instructions emulated for user space, BTI and pointer-
// authentication failures, SError, the BUG trap) and the common ways the
// kernel reports an error: die (kernel oops) and signals to the user task.
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/extable.h>
#include <ovrel/init.h>
#include <ovrel/kernel.h>
#include <ovrel/notifier.h>
#include <ovrel/panic.h>
#include <ovrel/percpu.h>
#include <ovrel/preempt.h>
#include <ovrel/printk.h>
#include <ovrel/ratelimit.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/spinlock.h>
#include <ovrel/sprintf.h>
#include <ovrel/uaccess.h>
#include <asm/cond_checks.h>
#include <asm/cpufeature.h>
#include <asm/debug-monitors.h>
#include <asm/esr.h>
#include <asm/exception.h>
#include <asm/kdebug.h>
#include <asm/stacktrace.h>
#include <asm/sysreg.h>
#include <asm/traps.h>

// Services of other subsystems (log and modules, kexec, the timer driver,
// the CPU-feature register emulation, memory areas of user tasks).
void print_modules(void);
void bust_spinlocks(int yes);
bool kexec_should_crash(task_struct *p);
void crash_kexec(pt_regs *regs);
u64 arch_timer_read_counter(void);
u32 arch_timer_get_rate(void);
int emulate_mrs(pt_regs *regs, u32 insn);
void print_vma_addr(const char *prefix, unsigned long rip);
// 1 when an address of the current task's address space is mapped, 0 when
// not (answered under the task's mmap read lock).
int arm64_user_addr_is_mapped(unsigned long addr);

int show_unhandled_signals = 0;

#define PSR_AA32_MODE_USR 0x10
#define PSR_AA32_T_BIT 0x20
#define PSR_BTYPE_MASK (3UL << 10)
#define PSR_AA32_IT_MASK 0x0600fc00UL
#define TASK_SIZE_64 (1UL << 48)


// ---- exception-class names ---------------------------------------------------------

static const char *const esr_class_str[ESR_ELx_EC_MAX + 1] = {
    [ESR_ELx_EC_UNKNOWN] = "Unknown/Uncategorized",
    [ESR_ELx_EC_WFx] = "WFI/WFE",
    [ESR_ELx_EC_CP15_32] = "CP15 MCR/MRC",
    [ESR_ELx_EC_CP15_64] = "CP15 MCRR/MRRC",
    [ESR_ELx_EC_CP14_MR] = "CP14 MCR/MRC",
    [ESR_ELx_EC_CP14_LS] = "CP14 LDC/STC",
    [ESR_ELx_EC_FP_ASIMD] = "ASIMD",
    [ESR_ELx_EC_CP10_ID] = "CP10 MRC/VMRS",
    [ESR_ELx_EC_PAC] = "PAC",
    [ESR_ELx_EC_CP14_64] = "CP14 MCRR/MRRC",
    [ESR_ELx_EC_BTI] = "BTI",
    [ESR_ELx_EC_ILL] = "PSTATE.IL",
    [ESR_ELx_EC_SVC32] = "SVC (AArch32)",
    [ESR_ELx_EC_HVC32] = "HVC (AArch32)",
    [ESR_ELx_EC_SMC32] = "SMC (AArch32)",
    [ESR_ELx_EC_SVC64] = "SVC (AArch64)",
    [ESR_ELx_EC_HVC64] = "HVC (AArch64)",
    [ESR_ELx_EC_SMC64] = "SMC (AArch64)",
    [ESR_ELx_EC_SYS64] = "MSR/MRS (AArch64)",
    [ESR_ELx_EC_SVE] = "SVE",
    [ESR_ELx_EC_ERET] = "ERET/ERETAA/ERETAB",
    [ESR_ELx_EC_FPAC] = "FPAC",
    [ESR_ELx_EC_SME] = "SME",
    [ESR_ELx_EC_IMP_DEF] = "EL3 IMP DEF",
    [ESR_ELx_EC_IABT_LOW] = "IABT (lower EL)",
    [ESR_ELx_EC_IABT_CUR] = "IABT (current EL)",
    [ESR_ELx_EC_PC_ALIGN] = "PC Alignment",
    [ESR_ELx_EC_DABT_LOW] = "DABT (lower EL)",
    [ESR_ELx_EC_DABT_CUR] = "DABT (current EL)",
    [ESR_ELx_EC_SP_ALIGN] = "SP Alignment",
    [ESR_ELx_EC_FP_EXC32] = "FP (AArch32)",
    [ESR_ELx_EC_FP_EXC64] = "FP (AArch64)",
    [ESR_ELx_EC_SERROR] = "SError",
    [ESR_ELx_EC_BREAKPT_LOW] = "Breakpoint (lower EL)",
    [ESR_ELx_EC_BREAKPT_CUR] = "Breakpoint (current EL)",
    [ESR_ELx_EC_SOFTSTP_LOW] = "Software Step (lower EL)",
    [ESR_ELx_EC_SOFTSTP_CUR] = "Software Step (current EL)",
    [ESR_ELx_EC_WATCHPT_LOW] = "Watchpoint (lower EL)",
    [ESR_ELx_EC_WATCHPT_CUR] = "Watchpoint (current EL)",
    [ESR_ELx_EC_BKPT32] = "BKPT (AArch32)",
    [ESR_ELx_EC_VECTOR32] = "Vector catch (AArch32)",
    [ESR_ELx_EC_BRK64] = "BRK (AArch64)",
};

const char *esr_get_class_string(unsigned long esr)
{
    const char *str = esr_class_str[ESR_ELx_EC(esr)];
    return str ? str : "UNRECOGNIZED EC";
}

// ---- reading instructions ------------------------------------------------------------

// A 32-bit load from kernel memory that may fault: 0, or -14 with *val = 0.
static int read_kernel_u32_nofault(unsigned long addr, u32 *val)
{
    int err = 0;
    u32 v;
    if (addr & 3)
        return -EFAULT;
    __asm__ __volatile__("1:   ldr %w1, [%2]\n"
                         "2:\n" _ASM_EXTABLE_KACCESS_ERR_ZERO(1b, 2b, %w0, %w1)
                         : "+r"(err), "=&r"(v)
                         : "r"(addr)
                         : "memory");
    *val = v;
    return err;
}

static void dump_kernel_instr(const char *lvl, pt_regs *regs)
{
    unsigned long addr = instruction_pointer(regs);
    char str[sizeof("00000000 ") * 5 + 2 + 1], *p = str;

    if (user_mode(regs))
        return;
    for (int i = -4; i < 1; i++) {
        u32 val;
        if (read_kernel_u32_nofault(addr + i * 4, &val)) {
            p += sprintf(p, "bad PC value");
            break;
        }
        p += sprintf(p, i == 0 ? "(%08x) " : "%08x ", val);
    }
    printk("%sCode: %s\n", lvl, str);
}

// ---- die -------------------------------------------------------------------------------

static DEFINE_SPINLOCK(die_lock);

static int __die(const char *str, long err, pt_regs *regs)
{
    static int die_counter;
    int ret;

    pr_emerg("Internal error: %s: %016lx [#%d] SMP\n", str, (unsigned long)err, ++die_counter);

    // a debugger may claim the oops
    ret = notify_die(DIE_OOPS, str, regs, err, 0, SIGSEGV);
    if (ret == NOTIFY_STOP)
        return ret;

    print_modules();
    show_regs(regs);
    dump_kernel_instr(KERN_EMERG, regs);
    return ret;
}

void die(const char *str, pt_regs *regs, long err)
{
    int ret;
    unsigned long flags;

    spin_lock_irqsave(&die_lock, flags);
    oops_enter();
    console_verbose();
    bust_spinlocks(1);
    ret = __die(str, err, regs);
    bust_spinlocks(0);
    add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
    oops_exit();
    if (regs && kexec_should_crash(current))
        crash_kexec(regs);

    if (irq_count())
        panic("%s: Fatal exception in interrupt", str);
    if (panic_on_oops)
        panic("%s: Fatal exception", str);

    spin_unlock_irqrestore(&die_lock, flags);

    if (ret != NOTIFY_STOP)
        make_task_dead(SIGSEGV);
}

// ---- signals to the user task --------------------------------------------------------------

static DEFINE_RATELIMIT_STATE(arm64_signal_ratelimit, 1250, 10);

static void arm64_show_signal(int signo, const char *str)
{
    task_struct *tsk = current;
    unsigned long esr = tsk->thread.fault_code;
    pt_regs *regs = task_pt_regs(tsk);

    // leave it to the task's own handler if it has one
    if (!show_unhandled_signals || !unhandled_signal(tsk, signo) ||
        !__ratelimit(&arm64_signal_ratelimit))
        return;

    pr_info("%s[%d]: unhandled exception: ", tsk->comm, tsk->pid);
    if (esr)
        pr_cont("%s, ESR 0x%016lx, ", esr_get_class_string(esr), esr);
    pr_cont("%s", str);
    print_vma_addr(KERN_CONT " in ", regs->pc);
    pr_cont("\n");
    __show_regs(regs);
}

void arm64_force_sig_fault(int signo, int code, unsigned long far, const char *str)
{
    arm64_show_signal(signo, str);
    if (signo == SIGKILL)
        force_sig(SIGKILL);
    else
        force_sig_fault(signo, code, (void __user *)far);
}

void arm64_force_sig_mceerr(int code, unsigned long far, short lsb, const char *str)
{
    arm64_show_signal(SIGBUS, str);
    force_sig_mceerr(code, (void __user *)far, lsb);
}

void arm64_force_sig_ptrace_errno_trap(int errno_val, unsigned long far, const char *str)
{
    arm64_show_signal(SIGTRAP, str);
    force_sig_ptrace_errno_trap(errno_val, (void __user *)far);
}

void arm64_notify_die(const char *str, pt_regs *regs, int signo, int sicode, unsigned long far,
                      unsigned long err)
{
    if (user_mode(regs)) {
        WARN_ON(regs != task_pt_regs(current));
        current->thread.fault_address = 0;
        current->thread.fault_code = err;
        arm64_force_sig_fault(signo, sicode, far, str);
    } else {
        die(str, regs, (long)err);
    }
}

// Whether (signal, code) is reported with the fault layout of siginfo.
static bool has_fault_layout(int sig, int code)
{
    if (code == SI_KERNEL || code <= 0)
        return false;
    return sig == SIGILL || sig == SIGFPE || sig == SIGSEGV || sig == SIGBUS || sig == SIGTRAP;
}

void force_signal_inject(int signal, int code, unsigned long address, unsigned long err)
{
    const char *desc;
    pt_regs *regs = task_pt_regs(current);

    if (WARN_ON(!user_mode(regs)))
        return;

    switch (signal) {
    case SIGILL:
        desc = "undefined instruction";
        break;
    case SIGSEGV:
        desc = "illegal memory access";
        break;
    default:
        desc = "unknown or unrecoverable error";
        break;
    }

    // only fault signals carry a code and an address
    if (WARN_ON(signal != SIGKILL && !has_fault_layout(signal, code)))
        signal = SIGKILL;

    arm64_notify_die(desc, regs, signal, code, address, err);
}

void arm64_notify_segfault(unsigned long addr)
{
    unsigned long untagged = addr & (unsigned long)((long)(addr << 8) >> 8);
    int code = arm64_user_addr_is_mapped(untagged) ? SEGV_ACCERR : SEGV_MAPERR;
    force_signal_inject(SIGSEGV, code, addr, 0);
}

void bad_el0_sync(pt_regs *regs, int reason, unsigned long esr)
{
    unsigned long pc = instruction_pointer(regs);
    current->thread.fault_address = 0;
    current->thread.fault_code = esr;
    arm64_force_sig_fault(SIGILL, ILL_ILLOPC, pc, "Bad EL0 synchronous exception");
}

// ---- skipping an emulated instruction ----------------------------------------------------------

// The IT state of a Thumb block: IT[7:2] sit in PSTATE bits 15:10, IT[1:0]
// in bits 26:25.
static inline u32 compat_get_it_state(const pt_regs *regs)
{
    return (u32)(((regs->pstate >> 8) & 0xfc) | ((regs->pstate >> 25) & 0x3));
}

static void advance_itstate(pt_regs *regs)
{
    // ARM mode, or Thumb without an IT block
    if (!(regs->pstate & PSR_AA32_T_BIT) || !(regs->pstate & PSR_AA32_IT_MASK))
        return;

    u32 it = compat_get_it_state(regs);
    // the block ends when ITSTATE<2:0> is zero, otherwise ITSTATE<4:0> shifts
    if (!(it & 7))
        it = 0;
    else
        it = (it & 0xe0) | ((it << 1) & 0x1f);

    regs->pstate &= ~PSR_AA32_IT_MASK;
    regs->pstate |= ((it & 0xfc) << 8) | ((it & 0x3) << 25);
}

void arm64_skip_faulting_instruction(pt_regs *regs, unsigned long size)
{
    regs->pc += size;

    // an instruction the kernel completed for a stepped task counts as the step
    if (user_mode(regs))
        user_fastforward_single_step(current);

    if ((regs->pstate & PSR_MODE32_BIT) && user_mode(regs))
        advance_itstate(regs);
    else
        regs->pstate &= ~PSR_BTYPE_MASK;
}

// ---- undefined instructions ---------------------------------------------------------------------

static LIST_HEAD(undef_hook_list);
static DEFINE_SPINLOCK(undef_lock);

void register_undef_hook(undef_hook *hook)
{
    unsigned long flags;
    spin_lock_irqsave(&undef_lock, flags);
    list_add(&hook->node, &undef_hook_list);
    spin_unlock_irqrestore(&undef_lock, flags);
}

void unregister_undef_hook(undef_hook *hook)
{
    unsigned long flags;
    spin_lock_irqsave(&undef_lock, flags);
    list_del(&hook->node);
    spin_unlock_irqrestore(&undef_lock, flags);
}

static int user_insn_read(pt_regs *regs, u32 *insnp)
{
    unsigned long pc = regs->pc;

    if (!user_mode(regs)) {
        // kernel text, read without faulting
        return read_kernel_u32_nofault(pc, insnp);
    }
    if ((regs->pstate & PSR_MODE32_BIT) && (regs->pstate & PSR_AA32_T_BIT)) {
        u16 instr, instr2;
        if (get_user(instr, (u16 __user *)pc))
            return -EFAULT;
        // 32-bit Thumb encodings start with 0b11101, 0b11110 or 0b11111
        if ((instr & 0xe000) == 0xe000 && (instr & 0x1800)) {
            if (get_user(instr2, (u16 __user *)(pc + 2)))
                return -EFAULT;
            *insnp = ((u32)instr << 16) | instr2;
        } else {
            *insnp = instr;
        }
        return 0;
    }
    u32 instr;
    unsigned long untagged = pc & (unsigned long)((long)(pc << 8) >> 8);
    if (get_user(instr, (u32 __user *)untagged))
        return -EFAULT;
    *insnp = instr;
    return 0;
}

static int call_undef_hook(pt_regs *regs)
{
    unsigned long flags;
    u32 instr;
    int (*fn)(pt_regs *regs, u32 instr) = nullptr;

    if (user_insn_read(regs, &instr))
        return 1;

    // the list runs newest first: the oldest matching hook wins
    spin_lock_irqsave(&undef_lock, flags);
    undef_hook *hook;
    list_for_each_entry(hook, &undef_hook_list, node) {
        if ((instr & hook->instr_mask) == hook->instr_val &&
            (regs->pstate & hook->pstate_mask) == hook->pstate_val)
            fn = hook->fn;
    }
    spin_unlock_irqrestore(&undef_lock, flags);

    return fn ? fn(regs, instr) : 1;
}

extern "C" void do_undefinstr(pt_regs *regs, unsigned long esr)
{
    // an AArch32 breakpoint instruction traps as undefined
    if (!aarch32_break_handler(regs))
        return;
    if (call_undef_hook(regs) == 0)
        return;
    if (!user_mode(regs))
        die("Oops - Undefined instruction", regs, (long)esr);
    force_signal_inject(SIGILL, ILL_ILLOPC, regs->pc, 0);
}

extern "C" void do_el0_bti(pt_regs *regs) { force_signal_inject(SIGILL, ILL_ILLOPC, regs->pc, 0); }

extern "C" void do_el1_bti(pt_regs *regs, unsigned long esr) { die("Oops - BTI", regs, (long)esr); }

extern "C" void do_el0_fpac(pt_regs *regs, unsigned long esr)
{
    force_signal_inject(SIGILL, ILL_ILLOPN, regs->pc, esr);
}

extern "C" void do_el1_fpac(pt_regs *regs, unsigned long esr)
{
    // a pointer-authentication failure in the kernel is an attack or a bug
    die("Oops - FPAC", regs, (long)esr);
}

// ---- trapped system instructions of 64-bit tasks -------------------------------------------------

struct sys64_hook {
    unsigned long esr_mask;
    unsigned long esr_val;
    void (*handler)(unsigned long esr, pt_regs *regs);
};

static inline int esr_sys64_rt(unsigned long esr)
{
    return (int)((esr & ESR_ELx_SYS64_ISS_RT_MASK) >> ESR_ELx_SYS64_ISS_RT_SHIFT);
}

static inline void pt_regs_write_reg(pt_regs *regs, int r, unsigned long val)
{
    if (r != 31)
        regs->regs[r] = val;
}
static inline unsigned long pt_regs_read_reg(const pt_regs *regs, int r)
{
    return r == 31 ? 0 : regs->regs[r];
}

// One cache maintenance operation on a user address; 0 or -14 when the
// address faults (through the exception table).
#define __user_cache_maint(insn, address, res)                                 \
    __asm__ __volatile__("1:   " insn ", %1\n"                                 \
                         "2:\n" _ASM_EXTABLE_UACCESS_ERR_ZERO(1b, 2b, %w0, xzr) \
                         : "=r"(res)                                           \
                         : "r"(address), "0"(0))

#define SYS64_CRM_DC_CIVAC 14
#define SYS64_CRM_DC_CVAU 11
#define SYS64_CRM_DC_CVAC 10
#define SYS64_CRM_DC_CVAP 12
#define SYS64_CRM_DC_CVADP 13
#define SYS64_CRM_IC_IVAU 5

static void user_cache_maint_handler(unsigned long esr, pt_regs *regs)
{
    int rt = esr_sys64_rt(esr);
    unsigned long tagged = pt_regs_read_reg(regs, rt);
    unsigned long address = tagged & (unsigned long)((long)(tagged << 8) >> 8);
    int crm = (int)((esr & ESR_ELx_SYS64_ISS_CRM_MASK) >> ESR_ELx_SYS64_ISS_CRM_SHIFT);
    int ret = 0;

    if (address >= TASK_SIZE_64) {
        arm64_notify_segfault(tagged);
        return;
    }

    switch (crm) {
    case SYS64_CRM_DC_CVAU: // cleaning to the point of unification is not enough everywhere
    case SYS64_CRM_DC_CVAC:
    case SYS64_CRM_DC_CIVAC:
        __user_cache_maint("dc civac", address, ret);
        break;
    case SYS64_CRM_DC_CVAP:
        __user_cache_maint("sys 3, c7, c12, 1", address, ret);
        break;
    case SYS64_CRM_DC_CVADP:
        __user_cache_maint("sys 3, c7, c13, 1", address, ret);
        break;
    case SYS64_CRM_IC_IVAU:
        __user_cache_maint("ic ivau", address, ret);
        break;
    default:
        force_signal_inject(SIGILL, ILL_ILLOPC, regs->pc, 0);
        return;
    }

    if (ret)
        arm64_notify_segfault(tagged);
    else
        arm64_skip_faulting_instruction(regs, 4);
}

#define CTR_EL0_DIC_SHIFT 29
#define CTR_EL0_IMINLINE_MASK 0xfUL

static void ctr_read_handler(unsigned long esr, pt_regs *regs)
{
    int rt = esr_sys64_rt(esr);
    unsigned long val = read_sanitised_ftr_reg(SYS_CTR_EL0);

    if (system_has_cap(ARM64_WORKAROUND_1542419)) {
        // user space must do the instruction-cache maintenance, so that it
        // traps and the kernel can do it right
        val &= ~(1UL << CTR_EL0_DIC_SHIFT);
        val &= ~CTR_EL0_IMINLINE_MASK;
        val |= 10;
    }
    pt_regs_write_reg(regs, rt, val);
    arm64_skip_faulting_instruction(regs, 4);
}

static void cntvct_read_handler(unsigned long esr, pt_regs *regs)
{
    int rt = esr_sys64_rt(esr);
    pt_regs_write_reg(regs, rt, arch_timer_read_counter());
    arm64_skip_faulting_instruction(regs, 4);
}

static void cntfrq_read_handler(unsigned long esr, pt_regs *regs)
{
    int rt = esr_sys64_rt(esr);
    pt_regs_write_reg(regs, rt, arch_timer_get_rate());
    arm64_skip_faulting_instruction(regs, 4);
}

static void mrs_handler(unsigned long esr, pt_regs *regs)
{
    u32 sysreg = (u32)((esr >> 1) & 0x1fffff); // Op0 Op2 Op1 CRn Rt CRm
    u32 op0 = (sysreg >> 19) & 3, op2 = (sysreg >> 16) & 7, op1 = (sysreg >> 13) & 7;
    u32 crn = (sysreg >> 9) & 0xf, crm = sysreg & 0xf;
    int rt = esr_sys64_rt(esr);
    // the MRS instruction that would read this register into Rt
    u32 insn = 0xd5300000u | (op0 - 2) << 19 | op1 << 16 | crn << 12 | crm << 8 | op2 << 5 | (u32)rt;

    if (emulate_mrs(regs, insn))
        force_signal_inject(SIGILL, ILL_ILLOPC, regs->pc, 0);
}

static void wfi_handler(unsigned long esr, pt_regs *regs) { arm64_skip_faulting_instruction(regs, 4); }

static const sys64_hook sys64_hooks[] = {
    {0x3ffc01, 0x12dc00, user_cache_maint_handler}, // SYS #3, C7, Cm, #1
    {0x3ffc1f, 0x32c001, ctr_read_handler},         // MRS CTR_EL0
    {0x3ffc1f, 0x34f801, cntvct_read_handler},      // MRS CNTVCT_EL0
    {0x3ffc1f, 0x3cf801, cntvct_read_handler},      // MRS CNTVCTSS_EL0
    {0x3ffc1f, 0x30f801, cntfrq_read_handler},      // MRS CNTFRQ_EL0
    {0x31fc01, 0x300001, mrs_handler},              // MRS of the ID register space
    {0xfc000001, 0x4000000, wfi_handler},           // WFI (whole syndrome)
    {},
};

// Runs the first hook of the table that matches the syndrome; an
// instruction no hook emulates is undefined.
static void run_sys64_hooks(const sys64_hook *hook, unsigned long esr, pt_regs *regs)
{
    for (; hook->handler; hook++) {
        if ((hook->esr_mask & esr) == hook->esr_val) {
            hook->handler(esr, regs);
            return;
        }
    }
    do_undefinstr(regs, esr);
}

extern "C" void do_sysinstr(unsigned long esr, pt_regs *regs) { run_sys64_hooks(sys64_hooks, esr, regs); }

// ---- trapped AArch32 coprocessor accesses -------------------------------------------------------

#define ESR_CP15_CV (1UL << 24)
#define ESR_CP15_COND_SHIFT 20
#define ESR_CP15_RT_SHIFT 5
#define ESR_CP15_RT2_SHIFT 10

static inline int esr_cp15_rt(unsigned long esr) { return (int)((esr >> ESR_CP15_RT_SHIFT) & 0x1f); }

// A 32-bit task's register: the low half of the 64-bit one.
static inline void compat_write_reg(pt_regs *regs, int r, u32 val) { regs->regs[r] = val; }

static void compat_cntvct_read_handler(unsigned long esr, pt_regs *regs)
{
    u64 val = arch_timer_read_counter();
    compat_write_reg(regs, esr_cp15_rt(esr), (u32)val);
    compat_write_reg(regs, (int)((esr >> ESR_CP15_RT2_SHIFT) & 0x1f), (u32)(val >> 32));
    arm64_skip_faulting_instruction(regs, 4);
}

static void compat_cntfrq_read_handler(unsigned long esr, pt_regs *regs)
{
    compat_write_reg(regs, esr_cp15_rt(esr), (u32)arch_timer_get_rate());
    arm64_skip_faulting_instruction(regs, 4);
}

static const sys64_hook cp15_32_hooks[] = {
    {0xffc1f, 0x3801, compat_cntfrq_read_handler}, // MRC p15, 0, Rt, c14, c0, 0 (CNTFRQ)
    {},
};

static const sys64_hook cp15_64_hooks[] = {
    {0xf001f, 0x1001d, compat_cntvct_read_handler}, // MRRC p15, 1, Rt, Rt2, c14 (CNTVCT)
    {0xf001f, 0x9001d, compat_cntvct_read_handler}, // MRRC p15, 9, Rt, Rt2, c14 (CNTVCTSS)
    {},
};

// The condition of a trapped conditional AArch32 instruction: from the
// syndrome when it carries one, else from the IT state of a Thumb block
// (none: always).
static bool cp15_cond_valid(unsigned long esr, const pt_regs *regs)
{
    unsigned int cond;
    if (esr & ESR_CP15_CV) {
        cond = (unsigned int)(esr >> ESR_CP15_COND_SHIFT) & 0xf;
    } else {
        unsigned int it = compat_get_it_state(regs);
        if (!it)
            return true;
        cond = it >> 4;
    }
    return cond_check_table[cond](regs->pstate);
}

extern "C" void do_cp15instr(unsigned long esr, pt_regs *regs)
{
    if (!cp15_cond_valid(esr, regs)) {
        // the instruction would not have executed: step over it
        arm64_skip_faulting_instruction(regs, 4);
        return;
    }
    switch (ESR_ELx_EC(esr)) {
    case ESR_ELx_EC_CP15_32:
        run_sys64_hooks(cp15_32_hooks, esr, regs);
        break;
    case ESR_ELx_EC_CP15_64:
        run_sys64_hooks(cp15_64_hooks, esr, regs);
        break;
    default:
        do_undefinstr(regs, esr);
    }
}

// ---- SError ---------------------------------------------------------------------------------------

__noreturn void arm64_serror_panic(pt_regs *regs, unsigned long esr)
{
    console_verbose();
    add_taint(TAINT_MACHINE_CHECK, LOCKDEP_STILL_OK);
    pr_crit("SError Interrupt on CPU%d, code 0x%016lx -- %s\n", raw_smp_processor_id(), esr,
            esr_get_class_string(esr));
    if (regs)
        __show_regs(regs);
    nmi_panic(regs, "Asynchronous SError Interrupt");
    for (;;)
        __asm__ __volatile__("wfe\n\twfi");
}

bool arm64_is_fatal_ras_serror(pt_regs *regs, unsigned long esr)
{
    // implementation-defined syndrome, or no RAS to classify it
    if ((esr & ESR_ELx_IDS) || !this_cpu_has_cap(ARM64_HAS_RAS_EXTN))
        arm64_serror_panic(regs, esr);
    if ((esr & ESR_ELx_FSC) != ESR_ELx_FSC_SERROR)
        arm64_serror_panic(regs, esr);

    switch (esr & ESR_ELx_AET) {
    case ESR_ELx_AET_CE:  // corrected
    case ESR_ELx_AET_UEO: // restartable, not yet consumed
        return false;
    case ESR_ELx_AET_UEU: // uncorrected, unrecoverable
    case ESR_ELx_AET_UER: // uncorrected, recoverable
        return true;
    case ESR_ELx_AET_UC: // uncontainable
    default:
        arm64_serror_panic(regs, esr);
    }
}

extern "C" void do_serror(pt_regs *regs, unsigned long esr)
{
    // non-RAS errors are not containable
    if (arm64_is_fatal_ras_serror(regs, esr))
        arm64_serror_panic(regs, esr);
}

// ---- BUG and WARN ------------------------------------------------------------------------------------

int is_valid_bugaddr(unsigned long addr) { return 1; }

static int bug_handler(pt_regs *regs, unsigned long esr)
{
    switch (report_bug(regs->pc, regs)) {
    case BUG_TRAP_TYPE_BUG:
        die("Oops - BUG", regs, (long)esr);
        break;
    case BUG_TRAP_TYPE_WARN:
        break;
    default:
        // unknown BRK: not ours
        return DBG_HOOK_ERROR;
    }
    // continue after the BRK
    arm64_skip_faulting_instruction(regs, 4);
    return DBG_HOOK_HANDLED;
}

static break_hook bug_break_hook = {
    .fn = bug_handler,
    .imm = BUG_BRK_IMM,
};

static int reserved_fault_handler(pt_regs *regs, unsigned long esr)
{
    pr_err("%s generated an invalid instruction at %pS!\n", "Kernel text patching",
           (void *)instruction_pointer(regs));
    // a BRK the break handler does not know: the kernel dies
    return DBG_HOOK_ERROR;
}

static break_hook fault_break_hook = {
    .fn = reserved_fault_handler,
    .imm = FAULT_BRK_IMM,
};

// The BRK handler before the hook lists are set up.
int early_brk64(unsigned long addr, unsigned long esr, pt_regs *regs)
{
    u16 comment = (u16)(esr & ESR_ELx_BRK64_ISS_COMMENT_MASK);
    if (comment == BUG_BRK_IMM)
        return bug_handler(regs, esr) != DBG_HOOK_HANDLED;
    return 1;
}

void __init trap_init(void)
{
    register_kernel_break_hook(&bug_break_hook);
    register_kernel_break_hook(&fault_break_hook);
    debug_traps_init();
}
