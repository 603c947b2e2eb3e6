// Call traces by frame-pointer walking and the register dump of reports.
//
// FIXME: the unwinder proper (overflow, interrupt and SDEI stacks, task
// stacks, the per-frame checks) comes with the exception entry code; this
// walks the frame records of the current stack only.
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <asm/ptrace.h>
#include <asm/setup.h>

static bool on_task_stack(unsigned long addr, unsigned long size)
{
    unsigned long low = (unsigned long)current->stack;
    return addr >= low && addr + size <= low + THREAD_SIZE;
}

static void dump_backtrace(unsigned long fp, unsigned long pc)
{
    printk(KERN_DEFAULT "Call trace:\n");
    printk(KERN_DEFAULT " %pS\n", (void *)pc);
    for (int depth = 0; depth < 64 && fp && on_task_stack(fp, 16); depth++) {
        unsigned long *frame = (unsigned long *)fp;
        unsigned long next = frame[0], lr = frame[1];
        if (!lr)
            break;
        printk(KERN_DEFAULT " %pS\n", (void *)lr);
        if (next <= fp)
            break;
        fp = next;
    }
}

void dump_stack(void)
{
    if (dump_stack_arch_desc_str[0])
        printk(KERN_DEFAULT "Hardware name: %s\n", dump_stack_arch_desc_str);
    dump_backtrace((unsigned long)__builtin_frame_address(0), (unsigned long)&dump_stack);
}

void show_regs(pt_regs *regs)
{
    printk(KERN_DEFAULT "pc : %pS\n", (void *)regs->pc);
    printk(KERN_DEFAULT "lr : %pS\n", (void *)regs->regs[30]);
    printk(KERN_DEFAULT "sp : %016llx\n", (unsigned long long)regs->sp);
    for (int i = 29; i >= 0; i -= 3) {
        printk(KERN_DEFAULT "x%-2d: %016llx", i, (unsigned long long)regs->regs[i]);
        for (int j = i - 1; j > i - 3 && j >= 0; j--)
            pr_cont(" x%-2d: %016llx", j, (unsigned long long)regs->regs[j]);
        pr_cont("\n");
    }
    dump_backtrace(regs->regs[29], regs->pc);
}

// Only the boot CPU runs kernel code so far: there is nobody else to stop.
void smp_send_stop(void) {}

__noreturn void panic_smp_self_stop(void)
{
    for (;;)
        __asm__ volatile("wfi");
}
