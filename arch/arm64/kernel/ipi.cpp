// Inter-processor interrupts: the SGIs the interrupt controller hands over
// are requested as per-CPU interrupts and sent through the chip's mask-send
// operation; and stopping the other CPUs for reboot, panic and crash dumps.
#define pr_fmt(fmt) fmt
#include <ovrel/tick.h>
#include <ovrel/interrupt.h>
#include <ovrel/irqdesc.h>
#include <ovrel/irq_work.h>
#include <ovrel/percpu.h>
#include <ovrel/cpumask.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/init.h>
#include <ovrel/seq_file.h>
#include <ovrel/sprintf.h>
#include <ovrel/smp.h>
#include <ovrel/sched.h>
#include <ovrel/init.h>
#include <ovrel/delay.h>
#include <ovrel/time.h>
#include <asm/smp.h>
#include <asm/barrier.h>
#include <asm/cpu_ops.h>
#include <stdarg.h>

// Sends, receives and counts the interrupts CPUs use to signal each other, and stops the other
// CPUs on shutdown or crash. A message's value is its offset from the base interrupt and its index
// in ipi_desc and ipi_types, so the order here must match the name table. Senders go through
// smp_cross_call to the interrupt chip; on the target, ipi_handler subtracts the base and
// do_handle_IPI dispatches. set_smp_ipi_range has to run first, and ipi_setup on each further CPU.
// The stop paths send a message, then poll shared state for up to about a second.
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


// Zero means no range has been handed over yet; ipi_setup and ipi_teardown warn and do nothing in
// that case.
static int ipi_irq_base;
static int nr_ipi = NR_IPI;
// An entry stays null until its interrupt is requested, and smp_cross_call drops messages for null
// entries.
static irq_desc *ipi_desc[NR_IPI];

// Counts CPUs that have not yet answered a crash stop. The online mask cannot serve for this, as
// ipi_cpu_crash_stop does not itself take the CPU out of it.
static atomic_t crash_stop_pending;
static bool crash_stop_done;

// Parks this CPU for good, taken out of the online mask.
[[noreturn]] static void local_cpu_stop(void)
{
    // This is the acknowledgement smp_send_stop polls for through num_online_cpus, so it must come
    // before the endless loop.
    set_cpu_online(smp_processor_id(), false);
    __asm__ volatile("msr daifset, #0xf" ::: "memory");
    // FIXME: SDEI events are masked here once the SDEI firmware driver exists
    for (;;) {
        // Both instructions can return, on an event or on an interrupt that is pending though
        // masked, hence the loop.
        wfe();
        wfi();
    }
}

[[noreturn]] void panic_smp_self_stop(void) { local_cpu_stop(); }

// Another CPU owns the panic: park this one.
[[noreturn]] void nmi_panic_self_stop(pt_regs *regs) { panic_smp_self_stop(); }

[[noreturn]] static void ipi_cpu_crash_stop(unsigned int cpu)
{
    // FIXME: this CPU's registers are saved for the crash dump once kexec exists
    atomic_dec(&crash_stop_pending);
    __asm__ volatile("msr daifset, #0xf" ::: "memory");
    const cpu_operations *ops = get_cpu_ops(cpu);
    // Powers the CPU off where its enable method allows; otherwise, or if that call returns, it
    // parks in the loop below.
    if (ops && ops->cpu_die)
        ops->cpu_die(cpu);
    for (;;) {
        wfe();
        wfi();
    }
}

static void do_handle_IPI(int ipinr)
{
    unsigned int cpu = smp_processor_id();
    switch (ipinr) {
    case IPI_RESCHEDULE:
        scheduler_ipi();
        break;
    case IPI_CALL_FUNC:
        generic_smp_call_function_single_interrupt();
        break;
    case IPI_CPU_STOP:
        // No break follows this case or the next, because neither function returns.
        local_cpu_stop();
    case IPI_CPU_CRASH_STOP:
        ipi_cpu_crash_stop(cpu);
    case IPI_TIMER:
        (void)tick_receive_broadcast();
        break;
    case IPI_IRQ_WORK:
        irq_work_run();
        break;
    case IPI_WAKEUP:
        // FIXME: the ACPI parking protocol is the only user of this IPI
        WARN_ONCE(true, "CPU%u: Wake-up IPI outside the ACPI parking protocol\n", cpu);
        break;
    default:
        pr_crit("CPU%u: Unknown IPI message 0x%x\n", cpu, ipinr);
        break;
    }
}

static irqreturn_t ipi_handler(int irq, void *data)
{
    // With a base of 8, interrupt 10 becomes message 2, IPI_CPU_STOP.
    do_handle_IPI(irq - ipi_irq_base);
    return IRQ_HANDLED;
}

static void smp_cross_call(const cpumask *target, unsigned int ipinr)
{
    irq_desc *desc = ipi_desc[ipinr];
    // Covers messages sent before the range is set up, or beyond a range that was too short: they
    // are silently not sent.
    if (!desc)
        return;
    irq_data *d = &desc->irq_data;
    d->chip->ipi_send_mask(d, target);
}

void arch_send_call_function_ipi_mask(const cpumask *mask) { smp_cross_call(mask, IPI_CALL_FUNC); }
void arch_send_call_function_single_ipi(int cpu) { smp_cross_call(cpumask_of(cpu), IPI_CALL_FUNC); }
void arch_send_wakeup_ipi_mask(const cpumask *mask) { smp_cross_call(mask, IPI_WAKEUP); }
void smp_send_reschedule(int cpu) { smp_cross_call(cpumask_of(cpu), IPI_RESCHEDULE); }
void tick_broadcast(const cpumask *mask) { smp_cross_call(mask, IPI_TIMER); }

// Per-CPU interrupts are enabled only for the calling CPU, so this must run on the CPU that is
// coming up; the cpu argument is not used.
void ipi_setup(int cpu)
{
    if (WARN_ON_ONCE(!ipi_irq_base))
        return;
    for (int i = 0; i < nr_ipi; i++)
        enable_percpu_irq(ipi_irq_base + i, 0);
}

void ipi_teardown(int cpu)
{
    if (WARN_ON_ONCE(!ipi_irq_base))
        return;
    for (int i = 0; i < nr_ipi; i++)
        disable_percpu_irq(ipi_irq_base + i);
}

void __init set_smp_ipi_range(int ipi_base, int n)
{
    WARN_ON(n < NR_IPI);
    // Extra interrupts are left alone, and a short range limits every later loop: with n = 5,
    // messages 5 and 6 have no descriptor.
    nr_ipi = n < NR_IPI ? n : NR_IPI;
    for (int i = 0; i < nr_ipi; i++) {
        int err = request_percpu_irq(ipi_base + i, ipi_handler, "IPI", &cpu_number);
        WARN(err, "Could not request IPI %d as NMI, err=%d\n", i, err);
        ipi_desc[i] = irq_to_desc(ipi_base + i);
        // Hidden from the generic interrupt listing because arch_show_interrupts prints its own
        // rows for them.
        irq_set_status_flags(ipi_base + i, IRQ_HIDDEN);
    }
    // Has to be stored before ipi_setup, which refuses to work with a zero base.
    ipi_irq_base = ipi_base;
    ipi_setup(smp_processor_id());
}

bool arch_irq_work_has_interrupt(void) { return ipi_desc[IPI_IRQ_WORK] != nullptr; }

void arch_irq_work_raise(void) { smp_cross_call(cpumask_of(smp_processor_id()), IPI_IRQ_WORK); }

// --- stopping the other CPUs ----------------------------------------------------------------

void smp_send_stop(void)
{
    if (num_online_cpus() > 1) {
        cpumask mask;
        cpumask_copy(&mask, cpu_online_mask);
        // The sender must not be in the mask, or it would park itself before seeing the others
        // stop.
        cpumask_clear_cpu(smp_processor_id(), &mask);
        if (system_state <= SYSTEM_RUNNING)
            pr_crit("SMP: stopping secondary CPUs\n");
        smp_cross_call(&mask, IPI_CPU_STOP);
    }
    // about a second for the others to go
    unsigned long timeout = USEC_PER_SEC;
    // The wait ends when this CPU is the last one online. On expiry the counter wraps past zero,
    // so the test below looks at the online count again and not at timeout.
    while (num_online_cpus() > 1 && timeout--)
        udelay(1);
    if (num_online_cpus() > 1)
        pr_warn("SMP: failed to stop secondary CPUs %*pbl\n", cpumask_pr_args(cpu_online_mask));
    // FIXME: SDEI events are masked on this CPU once the SDEI firmware driver exists
}

void crash_smp_send_stop(void)
{
    // Makes repeated calls harmless: a second stop would reset the pending count and wait for CPUs
    // that are already parked and cannot answer.
    if (crash_stop_done)
        return;
    crash_stop_done = true;
    if (num_online_cpus() > 1) {
        cpumask mask;
        cpumask_copy(&mask, cpu_online_mask);
        cpumask_clear_cpu(smp_processor_id(), &mask);
        // Set before sending, since targets decrement it as soon as they take the interrupt. With
        // four CPUs online it starts at 3.
        atomic_set(&crash_stop_pending, (int)num_online_cpus() - 1);
        pr_crit("SMP: stopping secondary CPUs\n");
        smp_cross_call(&mask, IPI_CPU_CRASH_STOP);
        unsigned long timeout = USEC_PER_SEC;
        while (atomic_read(&crash_stop_pending) > 0 && timeout--)
            udelay(1);
        if (atomic_read(&crash_stop_pending) > 0)
            pr_warn("SMP: failed to stop secondary CPUs %*pbl\n", cpumask_pr_args(&mask));
    }
    // FIXME: SDEI masking and handler abort join with the SDEI firmware driver
}

// Still above zero after crash_smp_send_stop means that some CPU did not respond in time.
bool smp_crash_stop_failed(void) { return atomic_read(&crash_stop_pending) > 0; }

static const char *const ipi_types[NR_IPI] = {
    "Rescheduling interrupts",          "Function call interrupts",   "CPU stop interrupts",
    "CPU stop (for crash dump) interrupts", "Timer broadcast interrupts", "IRQ work interrupts",
    "CPU wake-up interrupts",
};

__printf(2, 3) static void seq_out(seq_file *p, const char *fmt, ...)
{
    char buf[160];
    va_list args;
    va_start(args, fmt);
    // vscnprintf returns the length actually stored, so text cut at 159 characters is still
    // written without reading past the buffer.
    int n = vscnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    seq_write(p, buf, n);
}

int arch_show_interrupts(seq_file *p, int prec)
{
    for (unsigned int i = 0; i < NR_IPI; i++) {
        // Padding "IPI" to prec - 1 leaves one column for the digit, which lines the label up with
        // the Err row. That relies on message numbers staying below 10.
        seq_out(p, "%*s%u:%s", prec - 1, "IPI", i, prec >= 4 ? " " : "");
        int cpu;
        // A message without a descriptor prints 0 for each CPU, so the columns stay aligned.
        for_each_online_cpu(cpu)
            seq_out(p, "%10u ", ipi_desc[i] ? kstat_irqs_cpu(ipi_irq_base + i, cpu) : 0);
        seq_out(p, "      %s\n", ipi_types[i]);
    }
    seq_out(p, "%*s: %10lu\n", prec, "Err", (unsigned long)atomic_read(&irq_err_count));
    return 0;
}
