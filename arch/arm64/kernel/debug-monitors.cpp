// Debug monitors: reference-counted debug enables in MDSCR_EL1, single-step
// of user tasks and of the kernel, the BRK and single-step handlers and the
// hook lists through which other code claims them.
//
// The hook lists are read by the handlers without a lock (RCU) and changed
// under one spinlock; a removed hook may still run until a grace period has
// passed, which unregistering waits for.
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/irqflags.h>
#include <ovrel/kernel.h>
#include <ovrel/percpu.h>
#include <ovrel/printk.h>
#include <ovrel/rcupdate.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/spinlock.h>
#include <ovrel/uaccess.h>
#include <ovrel/cpuhotplug.h>
#include <asm/cpufeature.h>
#include <asm/debug-monitors.h>
#include <asm/esr.h>
#include <asm/exception.h>
#include <asm/sysreg.h>
#include <asm/traps.h>

// The hardware-breakpoint code re-arms breakpoints it suspended for a step.
int reinstall_suspended_bps(pt_regs *regs);

#define ID_AA64DFR0_EL1_DEBUGVER_MASK 0xfUL

u8 debug_monitors_arch(void)
{
    return (u8)(read_sanitised_ftr_reg(SYS_ID_AA64DFR0_EL1) & ID_AA64DFR0_EL1_DEBUGVER_MASK);
}

// MDSCR_EL1 is changed with every exception masked.
static void mdscr_write(u64 mdscr)
{
    unsigned long flags = arch_local_save_flags();
    __asm__ __volatile__("msr daifset, #0xf" ::: "memory");
    write_sysreg(mdscr, mdscr_el1);
    arch_local_irq_restore(flags);
}

static u64 mdscr_read(void) { return read_sysreg(mdscr_el1); }

// "nodebugmon": debug enables are never set (the counts still move).
static bool debug_enabled = true;

static int __init create_debug_debugfs_entry_nodebugmon(char *str)
{
    debug_enabled = false;
    return 1;
}
__setup("nodebugmon", create_debug_debugfs_entry_nodebugmon);

static DEFINE_PER_CPU(int, mde_ref_count);
static DEFINE_PER_CPU(int, kde_ref_count);

void enable_debug_monitors(int el)
{
    u64 mdscr, enable = 0;

    if (__atomic_add_fetch(this_cpu_ptr(&mde_ref_count), 1, __ATOMIC_RELAXED) == 1)
        enable = DBG_MDSCR_MDE;
    if (el == DBG_ACTIVE_EL1 &&
        __atomic_add_fetch(this_cpu_ptr(&kde_ref_count), 1, __ATOMIC_RELAXED) == 1)
        enable |= DBG_MDSCR_KDE;

    if (enable && debug_enabled) {
        mdscr = mdscr_read();
        mdscr |= enable;
        mdscr_write(mdscr);
    }
}

void disable_debug_monitors(int el)
{
    u64 mdscr, disable = 0;

    // the bits whose last user went away; KDE may go while MDE stays
    if (__atomic_sub_fetch(this_cpu_ptr(&mde_ref_count), 1, __ATOMIC_RELAXED) == 0)
        disable = DBG_MDSCR_MDE;
    if (el == DBG_ACTIVE_EL1 &&
        __atomic_sub_fetch(this_cpu_ptr(&kde_ref_count), 1, __ATOMIC_RELAXED) == 0)
        disable |= DBG_MDSCR_KDE;

    if (disable) {
        mdscr = mdscr_read();
        mdscr &= ~disable;
        mdscr_write(mdscr);
    }
}

// Unlocks the OS lock so that debug exceptions can be generated.
static int clear_os_lock(unsigned int cpu)
{
    write_sysreg(0, osdlr_el1);
    write_sysreg(0, oslar_el1);
    __asm__ __volatile__("isb" ::: "memory");
    return 0;
}

static int __init debug_monitors_init(void)
{
    return cpuhp_setup_state(CPUHP_AP_ARM64_DEBUG_MONITORS_STARTING,
                             "arm64/debug_monitors:starting", clear_os_lock, nullptr);
}
postcore_initcall(debug_monitors_init);

// ---- single-step --------------------------------------------------------------------

static void set_user_regs_spsr_ss(user_pt_regs *regs) { regs->pstate |= DBG_SPSR_SS; }
static void clear_user_regs_spsr_ss(user_pt_regs *regs) { regs->pstate &= ~DBG_SPSR_SS; }
#define set_regs_spsr_ss(r) set_user_regs_spsr_ss(&(r)->user_regs)
#define clear_regs_spsr_ss(r) clear_user_regs_spsr_ss(&(r)->user_regs)

static bool test_ti_thread_flag(task_struct *task, int bit)
{
    return __atomic_load_n(&task->thread_info.flags, __ATOMIC_RELAXED) & (1UL << bit);
}
static bool test_and_set_ti_thread_flag(task_struct *task, int bit)
{
    return __atomic_fetch_or(&task->thread_info.flags, 1UL << bit, __ATOMIC_SEQ_CST) & (1UL << bit);
}
static void clear_ti_thread_flag(task_struct *task, int bit)
{
    __atomic_fetch_and(&task->thread_info.flags, ~(1UL << bit), __ATOMIC_SEQ_CST);
}

void user_rewind_single_step(task_struct *task)
{
    // the step is taken again
    if (test_ti_thread_flag(task, TIF_SINGLESTEP))
        set_regs_spsr_ss(task_pt_regs(task));
}

void user_fastforward_single_step(task_struct *task)
{
    // the kernel did the instruction: the step fires after the next one
    if (test_ti_thread_flag(task, TIF_SINGLESTEP))
        clear_regs_spsr_ss(task_pt_regs(task));
}

void user_regs_reset_single_step(user_pt_regs *regs, task_struct *task)
{
    if (test_ti_thread_flag(task, TIF_SINGLESTEP))
        set_user_regs_spsr_ss(regs);
    else
        clear_user_regs_spsr_ss(regs);
}

void user_enable_single_step(task_struct *task)
{
    if (!test_and_set_ti_thread_flag(task, TIF_SINGLESTEP))
        set_regs_spsr_ss(task_pt_regs(task));
}

void user_disable_single_step(task_struct *task) { clear_ti_thread_flag(task, TIF_SINGLESTEP); }

void kernel_enable_single_step(pt_regs *regs)
{
    WARN_ON(!irqs_disabled());
    set_regs_spsr_ss(regs);
    mdscr_write(mdscr_read() | DBG_MDSCR_SS);
    enable_debug_monitors(DBG_ACTIVE_EL1);
}

void kernel_disable_single_step(void)
{
    WARN_ON(!irqs_disabled());
    mdscr_write(mdscr_read() & ~DBG_MDSCR_SS);
    disable_debug_monitors(DBG_ACTIVE_EL1);
}

int kernel_active_single_step(void)
{
    WARN_ON(!irqs_disabled());
    return mdscr_read() & DBG_MDSCR_SS;
}

void kernel_rewind_single_step(pt_regs *regs) { set_regs_spsr_ss(regs); }

// ---- hook lists ---------------------------------------------------------------------------

static LIST_HEAD(user_step_hook);
static LIST_HEAD(kernel_step_hook);
static LIST_HEAD(user_break_hook);
static LIST_HEAD(kernel_break_hook);
static DEFINE_SPINLOCK(debug_hook_lock);


static void register_debug_hook(list_head *node, list_head *list)
{
    spin_lock(&debug_hook_lock);
    // publish the complete node with one release store
    node->next = list->next;
    node->prev = list;
    __atomic_store_n(&list->next, node, __ATOMIC_RELEASE);
    node->next->prev = node;
    spin_unlock(&debug_hook_lock);
}

static void unregister_debug_hook(list_head *node)
{
    spin_lock(&debug_hook_lock);
    node->next->prev = node->prev;
    __atomic_store_n(&node->prev->next, node->next, __ATOMIC_RELEASE);
    node->prev = LIST_POISON2;
    spin_unlock(&debug_hook_lock);
    synchronize_rcu();
}

#define for_each_hook_rcu(pos, head)                                                   \
    for (list_head *pos = __atomic_load_n(&(head)->next, __ATOMIC_ACQUIRE); pos != (head); \
         pos = __atomic_load_n(&pos->next, __ATOMIC_ACQUIRE))

void register_user_step_hook(step_hook *hook) { register_debug_hook(&hook->node, &user_step_hook); }
void unregister_user_step_hook(step_hook *hook) { unregister_debug_hook(&hook->node); }
void register_kernel_step_hook(step_hook *hook) { register_debug_hook(&hook->node, &kernel_step_hook); }
void unregister_kernel_step_hook(step_hook *hook) { unregister_debug_hook(&hook->node); }
void register_user_break_hook(break_hook *hook) { register_debug_hook(&hook->node, &user_break_hook); }
void unregister_user_break_hook(break_hook *hook) { unregister_debug_hook(&hook->node); }
void register_kernel_break_hook(break_hook *hook)
{
    register_debug_hook(&hook->node, &kernel_break_hook);
}
void unregister_kernel_break_hook(break_hook *hook) { unregister_debug_hook(&hook->node); }

// Runs the step hooks in list order (newest first) until one handles it.
static int call_step_hook(pt_regs *regs, unsigned long esr)
{
    list_head *list = user_mode(regs) ? &user_step_hook : &kernel_step_hook;
    int retval = DBG_HOOK_ERROR;

    rcu_read_lock();
    for_each_hook_rcu(pos, list) {
        step_hook *hook = container_of(pos, step_hook, node);
        retval = hook->fn(regs, esr);
        if (retval == DBG_HOOK_HANDLED)
            break;
    }
    rcu_read_unlock();
    return retval;
}

void send_user_sigtrap(int si_code)
{
    pt_regs *regs = task_pt_regs(current);

    if (WARN_ON(!user_mode(regs)))
        return;
    if (!arch_irqs_disabled_flags(regs->pstate))
        local_irq_enable();
    arm64_force_sig_fault(SIGTRAP, si_code, instruction_pointer(regs), "User debug trap");
}

int single_step_handler(unsigned long unused, unsigned long esr, pt_regs *regs)
{
    bool handler_found = false;

    // a step taken on behalf of a suspended hardware breakpoint
    if (!reinstall_suspended_bps(regs))
        return 0;

    if (!handler_found && call_step_hook(regs, esr) == DBG_HOOK_HANDLED)
        handler_found = true;

    if (!handler_found && user_mode(regs)) {
        send_user_sigtrap(TRAP_TRACE);
        // the user task may be stepped again: re-arm the step state
        user_rewind_single_step(current);
    } else if (!handler_found) {
        pr_warn("Unexpected kernel single-step exception at EL1\n");
        // step the next instruction rather than take this exception again
        set_regs_spsr_ss(regs);
    }
    return 0;
}

static int call_break_hook(pt_regs *regs, unsigned long esr)
{
    list_head *list = user_mode(regs) ? &user_break_hook : &kernel_break_hook;
    int (*fn)(pt_regs *regs, unsigned long esr) = nullptr;
    u16 comment = (u16)(esr & ESR_ELx_BRK64_ISS_COMMENT_MASK);

    // the last match wins: the earliest registered of the matching hooks
    rcu_read_lock();
    for_each_hook_rcu(pos, list) {
        break_hook *hook = container_of(pos, break_hook, node);
        if ((comment & ~hook->mask) == hook->imm)
            fn = hook->fn;
    }
    rcu_read_unlock();

    return fn ? fn(regs, esr) : DBG_HOOK_ERROR;
}

int brk_handler(unsigned long unused, unsigned long esr, pt_regs *regs)
{
    if (call_break_hook(regs, esr) == DBG_HOOK_HANDLED)
        return 0;

    if (user_mode(regs)) {
        send_user_sigtrap(TRAP_BRKPT);
    } else {
        pr_warn("Unexpected kernel BRK exception at EL1\n");
        return -EFAULT;
    }
    return 0;
}

// ---- AArch32 breakpoint instructions ----------------------------------------------------------

#define AARCH32_BREAK_ARM 0x07f001f0
#define AARCH32_BREAK_THUMB 0xde01
#define AARCH32_BREAK_THUMB2_LO 0xf7f0
#define AARCH32_BREAK_THUMB2_HI 0xa000
#define PSR_AA32_MODE_USR 0x10
#define PSR_AA32_T_BIT 0x20

int aarch32_break_handler(pt_regs *regs)
{
    u32 arm_instr;
    u16 thumb_instr;
    bool bp = false;
    void __user *pc = (void __user *)instruction_pointer(regs);

    if ((regs->pstate & 0x1f) != PSR_AA32_MODE_USR)
        return -EFAULT;

    if (regs->pstate & PSR_AA32_T_BIT) {
        if (get_user(thumb_instr, (u16 __user *)pc))
            return -EFAULT;
        if (thumb_instr == AARCH32_BREAK_THUMB2_LO) {
            // the 32-bit form needs its second half as well
            if (get_user(thumb_instr, (u16 __user *)pc + 1))
                return -EFAULT;
            bp = thumb_instr == AARCH32_BREAK_THUMB2_HI;
        } else {
            bp = thumb_instr == AARCH32_BREAK_THUMB;
        }
    } else {
        if (get_user(arm_instr, (u32 __user *)pc))
            return -EFAULT;
        bp = (arm_instr & ~0xf0000000u) == AARCH32_BREAK_ARM;
    }

    if (!bp)
        return -EFAULT;

    send_user_sigtrap(TRAP_BRKPT);
    return 0;
}

void __init debug_traps_init(void)
{
    hook_debug_fault_code(DBG_ESR_EVT_HWSS, single_step_handler, SIGTRAP, TRAP_TRACE,
                          "single-step handler");
    hook_debug_fault_code(DBG_ESR_EVT_BRK, brk_handler, SIGTRAP, TRAP_BRKPT, "BRK handler");
}
