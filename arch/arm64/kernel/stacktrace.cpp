// The frame-pointer unwinder of kernel stacks and its users: stack walks,
// call traces of reports, the profiling PC and the wait channel.
//
// Every function with a frame pushes the record {previous fp, return
// address}; every exception entry links its pt_regs into that chain, and the
// chain ends at the record inside the user-entry pt_regs at the top of the
// task's stack. A walk only moves to higher addresses on one stack, and each
// stack it leaves is struck from the candidates, so a corrupt chain cannot
// loop; it just ends.
#include <ovrel/dynamic_debug.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/panic.h>
#include <ovrel/percpu.h>
#include <ovrel/preempt.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/spinlock.h>
#include <ovrel/string.h>
#include <asm/setup.h>
#include <asm/stacktrace.h>
#include <generated/version.h>

// The scheduler's own functions, skipped by the wait channel.
bool in_sched_functions(unsigned long addr);
extern "C" char __lock_text_start[], __lock_text_end[];

// A return address with its pointer-authentication code removed: kernel
// addresses (bit 55 set) get bits 63:48 set, user addresses bits 54:48
// cleared.
static inline unsigned long ptrauth_strip_insn_pac(unsigned long pc)
{
    if (pc & (1UL << 55))
        return pc | 0xffff000000000000UL;
    return pc & ~0x007f000000000000UL;
}

static inline bool stackinfo_on_stack(const stack_info *info, unsigned long sp, unsigned long size)
{
    if (!info->low)
        return false;
    if (sp < info->low || sp + size < sp || sp + size > info->high)
        return false;
    return true;
}

static void unwind_init_common(unwind_state *state, task_struct *task)
{
    state->task = task;
    state->stack = {0, 0};
    state->nr_stacks = 0;

    unsigned long low = (unsigned long)task->stack;
    state->stacks[state->nr_stacks++] = {low, low + THREAD_SIZE};
    if (task == current) {
        unsigned long irq = (unsigned long)this_cpu_read(irq_stack_ptr);
        if (irq)
            state->stacks[state->nr_stacks++] = {irq, irq + IRQ_STACK_SIZE};
        unsigned long ovf = (unsigned long)this_cpu_ptr(&overflow_stack);
        state->stacks[state->nr_stacks++] = {ovf, ovf + OVERFLOW_STACK_SIZE};
        // SDEI stacks and the firmware-call stack are not in use: no SDEI
        // events and no runtime-service calls exist yet.
    }
}

// The record [sp, sp + size) must lie on the current stack above what was
// consumed, or on a stack not visited yet.
static int unwind_consume_stack(unwind_state *state, unsigned long sp, unsigned long size)
{
    if (stackinfo_on_stack(&state->stack, sp, size))
        goto found;

    for (int i = 0; i < state->nr_stacks; i++) {
        if (stackinfo_on_stack(&state->stacks[i], sp, size)) {
            state->stack = state->stacks[i];
            // never come back to this stack
            state->stacks[i] = state->stacks[--state->nr_stacks];
            goto found;
        }
    }
    return -EINVAL;

found:
    // the next record must be higher up (or on another stack)
    state->stack.low = sp + size;
    return 0;
}

int unwind_next(unwind_state *state)
{
    task_struct *tsk = state->task;
    unsigned long fp = state->fp;

    // the chain ends at the user-entry record
    if (fp == (unsigned long)&task_pt_regs(tsk)->stackframe)
        return -ENOENT;
    if (fp & 0x7)
        return -EINVAL;
    int err = unwind_consume_stack(state, fp, 16);
    if (err)
        return err;

    state->fp = READ_ONCE(*(unsigned long *)fp);
    state->pc = ptrauth_strip_insn_pac(READ_ONCE(*(unsigned long *)(fp + 8)));
    // Function-graph tracing and return probes would rewrite return
    // addresses here; neither exists in this kernel.
    return 0;
}

void unwind(unwind_state *state, stack_trace_consume_fn consume_entry, void *cookie)
{
    for (;;) {
        if (!consume_entry(cookie, state->pc))
            break;
        if (unwind_next(state))
            break;
    }
}

noinline void arch_stack_walk(stack_trace_consume_fn consume_entry, void *cookie,
                                               task_struct *task, pt_regs *regs)
{
    unwind_state state;

    if (!task)
        task = current;
    unwind_init_common(&state, task);
    if (regs) {
        // only the running task's registers say where it is
        if (task != current)
            return;
        state.fp = regs->regs[29];
        state.pc = regs->pc;
    } else if (task == current) {
        // start at our caller's frame
        state.fp = READ_ONCE(*(unsigned long *)__builtin_frame_address(0));
        state.pc = ptrauth_strip_insn_pac((unsigned long)__builtin_return_address(0));
    } else {
        state.fp = task->cpu_context.fp;
        state.pc = task->cpu_context.pc;
    }
    unwind(&state, consume_entry, cookie);
}

bool dump_backtrace_entry(void *arg, unsigned long where)
{
    const char *loglvl = (const char *)arg;
    printk("%s %pSb\n", loglvl, (void *)where);
    return true;
}

void dump_backtrace(pt_regs *regs, task_struct *tsk, const char *loglvl)
{
    dynamic_pr_debug("%s(regs = %p tsk = %p)\n", __func__, regs, tsk);

    if (regs && user_mode(regs))
        return;
    if (!tsk)
        tsk = current;
    // Task stacks are never freed yet, so there is no reference to take.
    printk("%sCall trace:\n", loglvl);
    arch_stack_walk(dump_backtrace_entry, (void *)loglvl, tsk, regs);
}

void show_stack(task_struct *tsk, unsigned long *sp, const char *loglvl)
{
    dump_backtrace(nullptr, tsk, loglvl);
    barrier();
}

static bool profile_pc_consume(void *arg, unsigned long pc)
{
    unsigned long *out = (unsigned long *)arg;
    if (pc >= (unsigned long)__lock_text_start && pc < (unsigned long)__lock_text_end)
        return true;
    *out = pc;
    return false;
}

unsigned long profile_pc(pt_regs *regs)
{
    unsigned long pc = 0;
    arch_stack_walk(profile_pc_consume, &pc, current, regs);
    return pc;
}

struct wchan_info {
    unsigned long pc;
    int count;
};

static bool get_wchan_cb(void *arg, unsigned long pc)
{
    wchan_info *wchan = (wchan_info *)arg;
    if (!in_sched_functions(pc)) {
        wchan->pc = pc;
        return false;
    }
    return wchan->count++ < 16;
}

unsigned long __get_wchan(task_struct *p)
{
    wchan_info wchan = {0, 0};
    if (!p->stack)
        return 0;
    arch_stack_walk(get_wchan_cb, &wchan, p, nullptr);
    return wchan.pc;
}

// ---- stack dumps ----------------------------------------------------------------------

bool kexec_crash_loaded(void);

void dump_stack_print_info(const char *log_lvl)
{
    static const char version[] = "#1 SMP " VMOVREL_BUILD_DATE;
    printk("%sCPU: %d PID: %d Comm: %.20s %s%s %s %.*s %s%s\n", log_lvl, raw_smp_processor_id(),
           current->pid, current->comm, kexec_crash_loaded() ? "Kdump: loaded " : "",
           print_tainted(), VMOVREL_RELEASE, (int)strcspn(version, " "), version, "", "");
    if (dump_stack_arch_desc_str[0] != '\0')
        printk("%sHardware name: %s\n", log_lvl, dump_stack_arch_desc_str);
    // FIXME: the workqueue worker and stop-machine notes come with those
    // subsystems.
}

void show_regs_print_info(const char *log_lvl) { dump_stack_print_info(log_lvl); }

// One CPU at a time, so that traces do not interleave; the CPU-sync lock is
// recursive on its holder, so a dump that triggers another dump (a warning
// turned into a panic while printing) goes on instead of deadlocking.
void dump_stack_lvl(const char *log_lvl)
{
    unsigned long flags;
    for (;;) {
        local_irq_save(flags);
        if (__printk_cpu_sync_try_get())
            break;
        // another CPU dumps: wait with interrupts restored
        local_irq_restore(flags);
        __printk_cpu_sync_wait();
    }
    dump_stack_print_info(log_lvl);
    show_stack(nullptr, nullptr, log_lvl);
    __printk_cpu_sync_put();
    local_irq_restore(flags);
}

void dump_stack(void) { dump_stack_lvl(KERN_DEFAULT); }

