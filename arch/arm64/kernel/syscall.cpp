// System-call dispatch: from an SVC of a 64-bit or 32-bit task to one entry
// of the native or the 32-bit table, with the traced slow path (tracer
// stops, seccomp, tracepoints, audit) around it.
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/percpu.h>
#include <ovrel/random.h>
#include <ovrel/sched.h>
#include <ovrel/sched/task.h>
#include <ovrel/string.h>
#include <ovrel/syscalls.h>
#include <ovrel/security.h>
#include <asm/cpufeature.h>
#include <asm/exception.h>
#include <asm/fpsimd.h>
#include <asm/syscall.h>
#include <asm/sysreg.h>

// Services of other subsystems the slow path calls (stand-ins until they
// exist: kernel/standins/syscall.cpp).
int ptrace_notify(int exit_code, unsigned long message);
int __secure_computing(const void *sd);
void __audit_syscall_entry(int major, unsigned long a0, unsigned long a1, unsigned long a2,
                           unsigned long a3);
void __audit_syscall_exit(int success, long return_code);
void trace_sys_enter(pt_regs *regs, long id);
void trace_sys_exit(pt_regs *regs, long ret);
int send_sig(int sig, task_struct *p, int priv);
int force_sig_fault(int sig, int code, void __user *addr);

#define SIGTRAP 5
#define SIGKILL 9
// Tracing state bits (task_struct.ptrace): traced at all, and the tracer
// asked for system-call stops marked with 0x80.
#define PT_PTRACED 0x1U
#define PT_TRACESYSGOOD 0x8U

#define DAIF_PROCCTX 0UL
#define CPACR_EL1_ZEN_EL0EN (1UL << 17)

// Whether the kernel stack moves by a random offset per call
// ("randomize_kstack_offset=", on unless switched off).
bool randomize_kstack_offset = true;

static __always_inline void local_daif_restore(unsigned long flags)
{
    __asm__ __volatile__("msr daif, %0" ::"r"(flags) : "memory");
}
static __always_inline void local_daif_mask(void) { __asm__ __volatile__("msr daifset, #0xf" ::: "memory"); }

static __always_inline unsigned long read_thread_flags(void)
{
    return __atomic_load_n(&current->thread_info.flags, __ATOMIC_RELAXED);
}

static __always_inline bool is_compat_task(void) { return syscall_task_is_compat(current); }

// An index below `size`, or 0, whatever the branch predictor guessed: the
// table load never reads past its end on a mispredicted bounds check.
static __always_inline unsigned long array_index_nospec(unsigned long idx, unsigned long size)
{
    unsigned long mask;
    __asm__ __volatile__("cmp %1, %2\n\t"
                         "sbc %0, xzr, xzr\n\t"
                         : "=r"(mask)
                         : "r"(idx), "Ir"(size)
                         : "cc");
    __asm__ __volatile__("hint #20" ::: "memory"); // CSDB
    return idx & mask;
}

static long do_ni_syscall(pt_regs *regs, int scno)
{
    if (is_compat_task()) {
        long ret = compat_arm_syscall(regs, scno);
        if (ret != -ENOSYS)
            return ret;
    }
    return sys_ni_syscall();
}

// No stack protector: the only stack object is the deliberate gap below,
// which nothing writes, and the canary check would sit on every call.
__attribute__((no_stack_protector)) void invoke_syscall(pt_regs *regs, unsigned int scno, unsigned int sc_nr,
                                                        const syscall_fn_t table[])
{
    long ret;

    // The call runs on a stack moved down by 0..1008 bytes, chosen after the
    // previous call, so that stack addresses do not repeat between calls.
    if (randomize_kstack_offset) {
        u32 off = current->kstack_offset;
        void *p = __builtin_alloca(((off & 0x3ff) + 15) & 0x7f0);
        __asm__ __volatile__("" ::"r"(p) : "memory");
    }
    if (scno < sc_nr)
        ret = table[array_index_nospec(scno, sc_nr)](regs);
    else
        ret = do_ni_syscall(regs, (int)scno);
    if (is_compat_task())
        ret = (long)(u32)ret;
    regs->regs[0] = ret;
    if (randomize_kstack_offset) {
        u32 off = current->kstack_offset;
        current->kstack_offset = ((off >> 5) | (off << 27)) ^ (u16)get_random_u32();
    }
}

void el0_svc_common(pt_regs *regs, int scno, int sc_nr, const syscall_fn_t table[])
{
    unsigned long flags = read_thread_flags();

    regs->orig_x0 = regs->regs[0];
    regs->syscallno = scno;
    local_daif_restore(DAIF_PROCCTX);

    // A tag fault waits to be reported: the return work sends its signal and
    // the call is restarted afterwards.
    if (flags & (1UL << TIF_MTE_ASYNC_FAULT)) {
        syscall_set_return_value(current, regs, -ERESTARTNOINTR, 0);
        return;
    }

    if (flags & _TIF_SYSCALL_WORK) {
        // A task's own call number -1 cannot be told from a tracer's skip:
        // it must answer -ENOSYS unless somebody does skip it.
        if (scno == NO_SYSCALL)
            syscall_set_return_value(current, regs, -ENOSYS, 0);
        scno = syscall_trace_enter(regs);
        if (scno != NO_SYSCALL)
            invoke_syscall(regs, (unsigned int)scno, (unsigned int)sc_nr, table);
        syscall_trace_exit(regs);
        return;
    }

    invoke_syscall(regs, (unsigned int)scno, (unsigned int)sc_nr, table);
    // A tracer may have attached, or stepping begun, during the call.
    local_daif_mask();
    flags = read_thread_flags();
    if (!(flags & (_TIF_SYSCALL_WORK | (1UL << TIF_SINGLESTEP))))
        return;
    local_daif_restore(DAIF_PROCCTX);
    syscall_trace_exit(regs);
}

// SVE state beyond the FP/SIMD registers does not survive a system call.
static void sve_user_discard(void)
{
    if (!system_has_cap(ARM64_SVE))
        return;
    __atomic_fetch_and(&current->thread_info.flags, ~(1UL << TIF_SVE), __ATOMIC_RELAXED);
    u64 cpacr = read_sysreg(cpacr_el1);
    if (cpacr & CPACR_EL1_ZEN_EL0EN)
        write_sysreg(cpacr & ~CPACR_EL1_ZEN_EL0EN, cpacr_el1);
}

extern "C" void do_el0_svc(pt_regs *regs)
{
    sve_user_discard();
    el0_svc_common(regs, (int)regs->regs[8], NR_syscalls, sys_call_table);
}

extern "C" void do_el0_svc_compat(pt_regs *regs)
{
    el0_svc_common(regs, (int)regs->regs[7], NR_compat_syscalls, compat_sys_call_table);
}

// ---- the traced slow path -----------------------------------------------------------

enum ptrace_syscall_dir { PTRACE_SYSCALL_ENTER = 0, PTRACE_SYSCALL_EXIT };

// Stops for the tracer. x7 (r12 of a 32-bit task) tells it entry (0) from
// exit (1) and is restored before the task runs on.
static void report_syscall(pt_regs *regs, ptrace_syscall_dir dir)
{
    int regno = is_compat_task() ? 12 : 7;
    unsigned long saved = regs->regs[regno];
    unsigned int ptrace = READ_ONCE(current->ptrace);

    regs->regs[regno] = dir;
    if (dir == PTRACE_SYSCALL_EXIT && (read_thread_flags() & (1UL << TIF_SINGLESTEP))) {
        // SI_USER, no sender: the step trap of a stepped call
        (void)force_sig_fault(SIGTRAP, 0, nullptr);
    } else if (ptrace & PT_PTRACED) {
        int answer = ptrace_notify(SIGTRAP | ((ptrace & PT_TRACESYSGOOD) ? 0x80 : 0),
                                   dir == PTRACE_SYSCALL_ENTER ? 1 : 2);
        // the tracer's answer is a signal for the task
        if (answer)
            (void)send_sig(answer, current, 1);
        if (dir == PTRACE_SYSCALL_ENTER && __fatal_signal_pending(current))
            regs->syscallno = NO_SYSCALL;
    }
    regs->regs[regno] = saved;
}

int syscall_trace_enter(pt_regs *regs)
{
    unsigned long flags = read_thread_flags();

    if (flags & ((1UL << TIF_SYSCALL_TRACE) | (1UL << TIF_SYSCALL_EMU))) {
        report_syscall(regs, PTRACE_SYSCALL_ENTER);
        if (flags & (1UL << TIF_SYSCALL_EMU))
            return NO_SYSCALL;
    }
    if ((flags & (1UL << TIF_SECCOMP)) && __secure_computing(nullptr) == -1)
        return NO_SYSCALL;
    if (flags & (1UL << TIF_SYSCALL_TRACEPOINT))
        trace_sys_enter(regs, regs->syscallno);
    if (!audit_dummy_context())
        __audit_syscall_entry(regs->syscallno, regs->orig_x0, regs->regs[1], regs->regs[2], regs->regs[3]);
    return regs->syscallno;
}

void syscall_trace_exit(pt_regs *regs)
{
    unsigned long flags = read_thread_flags();
    long ret = (long)regs->regs[0];

    if ((regs->pstate & (PSR_MODE32_BIT | PSR_MODE_MASK)) == PSR_MODE32_BIT)
        ret = (long)(int)ret;
    if (!audit_dummy_context())
        __audit_syscall_exit(!(ret >= -MAX_ERRNO && ret <= -1), ret);
    if (flags & (1UL << TIF_SYSCALL_TRACEPOINT))
        trace_sys_exit(regs, syscall_get_return_value(current, regs));
    if (flags & ((1UL << TIF_SYSCALL_TRACE) | (1UL << TIF_SINGLESTEP)))
        report_syscall(regs, PTRACE_SYSCALL_EXIT);
}

// Whether the running system call came from a 32-bit task.
bool in_compat_syscall(void);
bool in_compat_syscall(void) { return is_compat_task(); }

// ---- inspecting another task's system call ------------------------------------------

// Reads the call from the task's saved user registers, under a reference
// on its stack (none left: the task is gone, and nothing is read).
static void collect_syscall(task_struct *target, syscall_info *info)
{
    memset(info, 0, sizeof(*info));
    if (!refcount_inc_not_zero(&target->stack_refcount)) {
        info->data.nr = NO_SYSCALL;
        return;
    }
    pt_regs *regs = task_pt_regs(target);
    info->sp = compat_user_mode(regs) ? regs->regs[13] : regs->sp;
    info->data.instruction_pointer = regs->pc;
    info->data.nr = regs->syscallno;
    if (info->data.nr != NO_SYSCALL) {
        unsigned long args[6];
        syscall_get_arguments(target, regs, args);
        for (int i = 0; i < 6; i++)
            info->data.args[i] = args[i];
    }
    put_task_stack(target);
}

int task_current_syscall(task_struct *target, syscall_info *info)
{
    if (target == current) {
        collect_syscall(target, info);
        return 0;
    }
    unsigned int state = READ_ONCE(target->__state);
    if (state == TASK_RUNNING)
        return -EAGAIN;
    // the registers are stable only while the task stays off every CPU:
    // the switch count must not move across the read
    unsigned long ncsw = wait_task_inactive(target, state);
    if (!ncsw)
        return -EAGAIN;
    collect_syscall(target, info);
    if (wait_task_inactive(target, state) != ncsw)
        return -EAGAIN;
    return 0;
}
