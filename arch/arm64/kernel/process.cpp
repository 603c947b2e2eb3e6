// The register dump of oops and panic reports, show_regs, the facts about
// the running image that a panic adds to the log, and the architecture part
// of a task switch.
#include <ovrel/init.h>
#include <ovrel/kernel.h>
#include <ovrel/notifier.h>
#include <ovrel/panic.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/sched/task.h>
#include <ovrel/random.h>
#include <ovrel/string.h>
#include <asm/sysreg.h>
#include <asm/ptrace.h>
#include <ovrel/percpu.h>
#include <asm/barrier.h>
#include <asm/cpufeature.h>
#include <asm/fpsimd.h>
#include <asm/memory.h>
#include <asm/stacktrace.h>
#include <asm/spectre.h>
#include <asm/processor.h>
#include <ovrel/mm.h>
#include <ovrel/personality.h>

void show_regs_print_info(const char *log_lvl);
// The memory limit set on the command line (memory management).
void dump_mem_limit(void);

#define PSR_N_BIT (1UL << 31)
#define PSR_Z_BIT (1UL << 30)
#define PSR_C_BIT (1UL << 29)
#define PSR_V_BIT (1UL << 28)
#define PSR_AA32_Q_BIT (1UL << 27)
#define PSR_PAN_BIT (1UL << 22)
#define PSR_UAO_BIT (1UL << 23)
#define PSR_TCO_BIT (1UL << 25)
#define PSR_DIT_BIT (1UL << 24)
#define PSR_SSBS_BIT (1UL << 12)
#define PSR_AA32_DIT_BIT (1UL << 24)
#define PSR_AA32_SSBS_BIT (1UL << 23)
#define PSR_D_BIT (1UL << 9)
#define PSR_A_BIT (1UL << 8)
#define PSR_I_BIT (1UL << 7)
#define PSR_F_BIT (1UL << 6)
#define PSR_AA32_T_BIT (1UL << 5)
#define PSR_AA32_E_BIT (1UL << 9)
#define PSR_BTYPE_SHIFT 10
#define PSR_BTYPE_MASK (3UL << PSR_BTYPE_SHIFT)

static const char *const btypes[] = {"--", "jc", "-c", "j-"};

static void print_pstate(pt_regs *regs)
{
    u64 pstate = regs->pstate;

    if (compat_user_mode(regs)) {
        printk("pstate: %08llx (%c%c%c%c %c %s %s %c%c%c %cDIT %cSSBS)\n", (unsigned long long)pstate,
               pstate & PSR_N_BIT ? 'N' : 'n', pstate & PSR_Z_BIT ? 'Z' : 'z',
               pstate & PSR_C_BIT ? 'C' : 'c', pstate & PSR_V_BIT ? 'V' : 'v',
               pstate & PSR_AA32_Q_BIT ? 'Q' : 'q', pstate & PSR_AA32_T_BIT ? "T32" : "A32",
               pstate & PSR_AA32_E_BIT ? "BE" : "LE", pstate & PSR_A_BIT ? 'A' : 'a',
               pstate & PSR_I_BIT ? 'I' : 'i', pstate & PSR_F_BIT ? 'F' : 'f',
               pstate & PSR_AA32_DIT_BIT ? '+' : '-', pstate & PSR_AA32_SSBS_BIT ? '+' : '-');
    } else {
        const char *btype_str = btypes[(pstate & PSR_BTYPE_MASK) >> PSR_BTYPE_SHIFT];
        printk("pstate: %08llx (%c%c%c%c %c%c%c%c %cPAN %cUAO %cTCO %cDIT %cSSBS BTYPE=%s)\n",
               (unsigned long long)pstate, pstate & PSR_N_BIT ? 'N' : 'n',
               pstate & PSR_Z_BIT ? 'Z' : 'z', pstate & PSR_C_BIT ? 'C' : 'c',
               pstate & PSR_V_BIT ? 'V' : 'v', pstate & PSR_D_BIT ? 'D' : 'd',
               pstate & PSR_A_BIT ? 'A' : 'a', pstate & PSR_I_BIT ? 'I' : 'i',
               pstate & PSR_F_BIT ? 'F' : 'f', pstate & PSR_PAN_BIT ? '+' : '-',
               pstate & PSR_UAO_BIT ? '+' : '-', pstate & PSR_TCO_BIT ? '+' : '-',
               pstate & PSR_DIT_BIT ? '+' : '-', pstate & PSR_SSBS_BIT ? '+' : '-', btype_str);
    }
}

static inline unsigned long strip_pac(unsigned long lr)
{
    if (lr & (1UL << 55))
        return lr | 0xffff000000000000UL;
    return lr & ~0x007f000000000000UL;
}

void __show_regs(pt_regs *regs)
{
    int i, top_reg;
    u64 lr, sp;

    if (compat_user_mode(regs)) {
        lr = regs->regs[14];
        sp = regs->regs[13];
        top_reg = 12;
    } else {
        lr = regs->regs[30];
        sp = regs->sp;
        top_reg = 29;
    }

    show_regs_print_info(KERN_DEFAULT);
    print_pstate(regs);

    if (!user_mode(regs)) {
        printk("pc : %pS\n", (void *)regs->pc);
        printk("lr : %pS\n", (void *)strip_pac(lr));
    } else {
        printk("pc : %016llx\n", (unsigned long long)regs->pc);
        printk("lr : %016llx\n", (unsigned long long)lr);
    }
    printk("sp : %016llx\n", (unsigned long long)sp);

    i = top_reg;
    while (i >= 0) {
        printk("x%-2d: %016llx", i, (unsigned long long)regs->regs[i]);
        while (i % 3) {
            i--;
            pr_cont(" x%-2d: %016llx", i, (unsigned long long)regs->regs[i]);
        }
        pr_cont("\n");
        i--;
    }
}

void show_regs(pt_regs *regs)
{
    __show_regs(regs);
    dump_backtrace(regs, nullptr, KERN_DEFAULT);
}

// ---- panic notes ----------------------------------------------------------------------

static int arm64_panic_block_dump(notifier_block *self, unsigned long v, void *p)
{
    u64 offset = kimage_vaddr - KIMAGE_VADDR;
    if (offset) {
        pr_emerg("Kernel Offset: 0x%llx from 0x%lx\n", (unsigned long long)offset,
                 (unsigned long)KIMAGE_VADDR);
        pr_emerg("PHYS_OFFSET: 0x%llx\n", (unsigned long long)PHYS_OFFSET);
    } else {
        pr_emerg("Kernel Offset: disabled\n");
    }
    dump_cpu_features();
    dump_mem_limit();
    return 0;
}

static notifier_block arm64_panic_block = {
    .notifier_call = arm64_panic_block_dump,
};

static int __init register_arm64_panic_block(void)
{
    atomic_notifier_chain_register(&panic_notifier_list, &arm64_panic_block);
    return 0;
}
device_initcall(register_arm64_panic_block);

// ---- task switch ------------------------------------------------------------------

extern "C" task_struct *cpu_switch_to(task_struct *prev, task_struct *next);
DECLARE_PER_CPU(task_struct *, __entry_task);

// A user task may come back to a CPU without SSBS: its saved PSTATE.SSBS
// follows its store-bypass control again. Where every CPU has SSBS the bit
// is the task's own, kept with its registers.
static void ssbs_thread_switch(task_struct *next)
{
    if (next->flags & PF_KTHREAD)
        return;
    if (system_has_cap(ARM64_SSBS))
        return;
    spectre_v4_enable_task_mitigation(next);
}

// ---- thread state of new tasks --------------------------------------------------------

#define TIF_32BIT_TASK 22
static inline bool is_compat_thread(task_struct *t)
{
    return (t->thread_info.flags >> TIF_32BIT_TASK) & 1;
}

// Stores the live user TLS register into the current task.
void tls_preserve_current_state(void)
{
    current->thread.tp_value = read_sysreg(tpidr_el0);
}

static void tls_thread_switch(task_struct *next)
{
    tls_preserve_current_state();
    if (is_compat_thread(next))
        write_sysreg(next->thread.tp2_value, tpidr_el0);
    else if (!(next->flags & PF_KTHREAD))
        write_sysreg(0, tpidrro_el0);
    if (is_compat_thread(next))
        write_sysreg(next->thread.tp_value, tpidrro_el0);
    else
        write_sysreg(next->thread.tp_value, tpidr_el0);
}

int arch_dup_task_struct(task_struct *dst, task_struct *src)
{
    if (current->mm)
        fpsimd_preserve_current_state();
    *dst = *src;
    dst->thread.sve_buffer = nullptr;
    dst->thread.za_buffer = nullptr;
    dst->thread_info.flags &= ~((1UL << TIF_SVE) | (1UL << 27) | (1UL << 5));
    dst->thread.fp_form = FP_STATE_FPSIMD;
    return 0;
}

extern "C" void ret_from_fork(void);

int copy_thread(task_struct *p, const kernel_clone_args *args)
{
    pt_regs *childregs = task_pt_regs(p);

    memset(&p->cpu_context, 0, sizeof(p->cpu_context));
    fpsimd_flush_task_state(p);
    if (system_has_cap(ARM64_HAS_ADDRESS_AUTH)) {
        p->thread.keys_kernel.apia.lo = get_random_u64();
        p->thread.keys_kernel.apia.hi = get_random_u64();
    }
    if (!args->thread_fn) {
        // A user thread (fork, clone) continues from its parent's system
        // call with result 0, on the parent's TLS as it is right now (the
        // parent may have changed TPIDR_EL0 since it last switched out).
        *childregs = *task_pt_regs(current);
        childregs->regs[0] = 0;
        if (is_compat_thread(p))
            p->thread.tp2_value = read_sysreg(tpidr_el0);
        else
            p->thread.tp_value = read_sysreg(tpidr_el0);
        if (args->stack) {
            if (is_compat_thread(p))
                childregs->regs[13] = args->stack;
            else
                childregs->sp = args->stack;
        }
        if (args->flags & CLONE_SET_TLS) {
            p->thread.tp_value = args->tls;
            p->thread.tpidr2_el0 = 0;
        }
    } else {
        memset(childregs, 0, sizeof(*childregs));
        childregs->pstate = PSR_MODE_EL1h | 0x100000; // EL1h with the IL bit
        p->cpu_context.x19 = (unsigned long)args->thread_fn;
        p->cpu_context.x20 = (unsigned long)args->thread_arg;
    }
    p->cpu_context.pc = (unsigned long)ret_from_fork;
    p->cpu_context.sp = (unsigned long)childregs;
    p->cpu_context.fp = (unsigned long)childregs->stackframe;
    return 0;
}

static void start_thread_common(pt_regs *regs, unsigned long pc, unsigned long pstate)
{
    memset(regs, 0, sizeof(*regs));
    regs->syscallno = NO_SYSCALL;
    regs->pc = pc;
    regs->pstate = pstate;
    // the bypass bit lands in the record just written
    spectre_v4_enable_task_mitigation(current);
}

void start_thread(pt_regs *regs, unsigned long pc, unsigned long sp)
{
    start_thread_common(regs, pc, PSR_MODE_EL0t);
    regs->sp = sp;
}

#define PSR_AA32_MODE_USR 0x10
#define PSR_AA32_T_BIT 0x20
void compat_start_thread(pt_regs *regs, unsigned long pc, unsigned long sp)
{
    unsigned long pstate = PSR_AA32_MODE_USR;
    if (pc & 1)
        pstate |= PSR_AA32_T_BIT;
    start_thread_common(regs, pc & ~1UL, pstate);
    regs->regs[13] = sp;
}

// Waits for an interrupt; returns with interrupts enabled.
void arch_cpu_idle(void)
{
    dsb(sy);
    wfi();
    local_irq_enable();
}

// FIXME: hardware breakpoints, CONTEXTIDR, the erratum work-around, the
// user pointer-authentication keys and the user SCTLR bits join this switch
// with the process state.
task_struct *__switch_to(task_struct *prev, task_struct *next)
{
    fpsimd_thread_switch(next);
    tls_thread_switch(next);
    // the entry code finds the running task here
    this_cpu_write(__entry_task, next);
    ssbs_thread_switch(next);
    // finish this CPU's TLB and cache maintenance before the task may move
    dsb(ish);
    return cpu_switch_to(prev, next);
}

unsigned long arch_align_stack(unsigned long sp)
{
    // a random offset inside the page, unless the personality or the
    // system asks for fixed layouts
    if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
        sp -= get_random_u32() & (PAGE_SIZE - 1);
    return sp & ~0xfUL;
}
