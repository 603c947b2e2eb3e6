// Interrupt entry figures in the image: guest nanoseconds (instructions,
// under -icount shift=0, see tools/bench-guest.sh) from raising an SGI to
// this CPU to its handler, from the handler back to the interrupted code,
// and for the whole round. A figure, not a test: it runs only when named
// exactly ("ktest=bench_irq") and never fails on speed.
#include <ovrel/ktest.h>
#include <ovrel/interrupt.h>
#include <ovrel/irqdesc.h>
#include <ovrel/irqdomain.h>
#include <ovrel/of.h>
#include <ovrel/percpu.h>
#include <ovrel/string.h>
#include <ovrel/sched/clock.h>
#include <asm/barrier.h>

#define BENCH_ROUNDS 20000

static DEFINE_PER_CPU(int, bench_cookie);
static volatile u64 handler_at;
static volatile int hits;

static irqreturn_t bench_handler(int irq, void *cookie)
{
    handler_at = local_clock();
    hits = hits + 1;
    return IRQ_HANDLED;
}

KTEST(bench_irq)
{
    if (strcmp(ktest_filter(), "bench_irq"))
        return;
    irq_domain *domain = nullptr;
    static const char *const compat[] = {"arm,gic-v3", "arm,cortex-a15-gic"};
    for (const char *c : compat) {
        device_node *np = of_find_compatible_node(nullptr, nullptr, c);
        if (np)
            domain = irq_find_matching_fwnode(of_fwnode_handle(np), DOMAIN_BUS_ANY);
    }
    KASSERT(domain);
    unsigned int irq = irq_find_mapping(domain, 7);
    KASSERT(irq && request_percpu_irq(irq, bench_handler, "bench", &bench_cookie) == 0);
    enable_percpu_irq(irq, 0);
    irq_data *d = irq_get_irq_data(irq);
    cpumask self;
    cpumask_clear(&self);
    cpumask_set_cpu(smp_processor_id(), &self);

    u64 to_handler = 0, back = 0, send_only = 0;
    u64 start = local_clock();
    for (int i = 0; i < BENCH_ROUNDS; i++) {
        int want = hits + 1;
        u64 t0 = local_clock();
        d->chip->ipi_send_mask(d, &self);
        while (hits != want)
            cpu_relax();
        u64 t1 = local_clock();
        to_handler += handler_at - t0;
        back += t1 - handler_at;
    }
    u64 total = local_clock() - start;
    // the send alone, with interrupts masked on this CPU: the sends stay
    // pending as one interrupt, taken when they are unmasked again
    unsigned long flags;
    local_irq_save(flags);
    u64 s0 = local_clock();
    for (int i = 0; i < BENCH_ROUNDS; i++)
        d->chip->ipi_send_mask(d, &self);
    send_only = local_clock() - s0;
    local_irq_restore(flags);
    while (hits < BENCH_ROUNDS + 1)
        cpu_relax();
    disable_percpu_irq(irq);
    free_percpu_irq(irq, &bench_cookie);
    pr_info("bench: SGI round trip (send, entry, handler, exit): %llu ns each\n", (unsigned long long)(total / BENCH_ROUNDS));
    pr_info("bench: SGI send alone: %llu ns each\n", (unsigned long long)(send_only / BENCH_ROUNDS));
    pr_info("bench: send to handler: %llu ns, handler back to the interrupted code: %llu ns\n",
            (unsigned long long)(to_handler / BENCH_ROUNDS), (unsigned long long)(back / BENCH_ROUNDS));
    KEXPECT(true);
}
