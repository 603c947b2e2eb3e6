// Inter-processor interrupts: the SGIs the interrupt controller hands over
// are requested as per-CPU interrupts and sent through the chip's mask-send
// operation.
#define pr_fmt(fmt) "CPU: " fmt
#include <ovrel/interrupt.h>
#include <ovrel/irqdesc.h>
#include <ovrel/irq_work.h>
#include <ovrel/percpu.h>
#include <ovrel/cpumask.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/init.h>

enum ipi_msg_type {
    IPI_RESCHEDULE,
    IPI_CALL_FUNC,
    IPI_CPU_STOP,
    IPI_CPU_CRASH_STOP,
    IPI_TIMER,
    IPI_IRQ_WORK,
    IPI_WAKEUP,
    NR_IPI
};


static int ipi_irq_base;
static int nr_ipi = NR_IPI;
static irq_desc *ipi_desc[NR_IPI];

// FIXME: rescheduling, function calls, CPU stop, timer broadcast and wake-up
// come with SMP and the scheduler; only irq_work is served so far.
static void do_handle_IPI(int ipinr)
{
    switch (ipinr) {
    case IPI_IRQ_WORK:
        irq_work_run();
        break;
    default:
        pr_crit("CPU%u: Unknown IPI message 0x%x\n", smp_processor_id(), ipinr);
        break;
    }
}

static irqreturn_t ipi_handler(int irq, void *data)
{
    do_handle_IPI(irq - ipi_irq_base);
    return IRQ_HANDLED;
}

static void smp_cross_call(const cpumask *target, unsigned int ipinr)
{
    irq_desc *desc = ipi_desc[ipinr];
    if (!desc)
        return;
    irq_data *d = &desc->irq_data;
    d->chip->ipi_send_mask(d, target);
}

static void ipi_setup(int cpu)
{
    for (int i = 0; i < nr_ipi; i++)
        enable_percpu_irq(ipi_irq_base + i, 0);
}

void __init set_smp_ipi_range(int ipi_base, int n)
{
    WARN_ON(n < NR_IPI);
    nr_ipi = n < NR_IPI ? n : NR_IPI;
    for (int i = 0; i < nr_ipi; i++) {
        int err = request_percpu_irq(ipi_base + i, ipi_handler, "IPI", &cpu_number);
        WARN(err, "Could not request IPI %d as NMI, err=%d\n", i, err);
        ipi_desc[i] = irq_to_desc(ipi_base + i);
        irq_set_status_flags(ipi_base + i, IRQ_HIDDEN);
    }
    ipi_irq_base = ipi_base;
    ipi_setup(smp_processor_id());
}

bool arch_irq_work_has_interrupt(void) { return ipi_desc[IPI_IRQ_WORK] != nullptr; }

void arch_irq_work_raise(void)
{
    cpumask self;
    cpumask_clear(&self);
    cpumask_set_cpu(smp_processor_id(), &self);
    smp_cross_call(&self, IPI_IRQ_WORK);
}
