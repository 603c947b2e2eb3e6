// Root interrupt handlers and the per-CPU interrupt stacks.
//
// Exactly one root handler takes every IRQ and one every FIQ: the interrupt
// controller driver that probes first installs itself; later ones are
// refused. Registration is not locked: it happens during single-threaded
// boot.
#include <ovrel/vmalloc.h>
#include <ovrel/topology.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/kernel.h>
#include <ovrel/panic.h>
#include <ovrel/percpu.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <asm/irq.h>
#include <asm/stacktrace.h>

// The interrupt-controller probing (drivers/irqchip) and the softirq loop
// (kernel/softirq).
void irqchip_init(void);
void __do_softirq(void);

DEFINE_PER_CPU(unsigned long *, irq_stack_ptr);

static void default_handle_irq(pt_regs *regs) { panic("IRQ taken without a root IRQ handler\n"); }
static void default_handle_fiq(pt_regs *regs) { panic("FIQ taken without a root FIQ handler\n"); }

void (*handle_arch_irq)(pt_regs *) = default_handle_irq;
void (*handle_arch_fiq)(pt_regs *) = default_handle_fiq;

int __init set_handle_irq(void (*handle_irq)(pt_regs *))
{
    if (handle_arch_irq != default_handle_irq)
        return -EBUSY;
    handle_arch_irq = handle_irq;
    pr_info("Root IRQ handler: %ps\n", (void *)handle_irq);
    return 0;
}

int __init set_handle_fiq(void (*handle_fiq)(pt_regs *))
{
    if (handle_arch_fiq != default_handle_fiq)
        return -EBUSY;
    handle_arch_fiq = handle_fiq;
    pr_info("Root FIQ handler: %ps\n", (void *)handle_fiq);
    return 0;
}

// A 16 KB virtually mapped stack aligned to 32 KB, so that the entry code's
// overflow test (address bit 14) applies to it as to task stacks, and an
// overflow runs into the guard page rather than into other memory.
static unsigned long *alloc_irq_stack(int cpu)
{
    void *p = __vmalloc_node(IRQ_STACK_SIZE, THREAD_ALIGN, GFP_KERNEL | __GFP_ZERO, cpu_to_node(cpu),
                             __builtin_return_address(0));
    if (!p)
        panic("%s: Failed to allocate %zu bytes\n", __func__, (size_t)IRQ_STACK_SIZE);
    return (unsigned long *)p;
}

static void __init init_irq_stacks(void)
{
    int cpu;
    for_each_possible_cpu(cpu)
        per_cpu(irq_stack_ptr, cpu) = alloc_irq_stack(cpu);
}

static void ____do_softirq(pt_regs *regs) { __do_softirq(); }

void do_softirq_own_stack(void) { call_on_irq_stack(nullptr, ____do_softirq); }

void __init init_IRQ(void)
{
    init_irq_stacks();
    irqchip_init();
}
