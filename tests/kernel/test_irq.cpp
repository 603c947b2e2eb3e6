// Interrupt delivery in the image: an SGI raised to this CPU reaches its
// per-CPU handler with the right number, cookie and counts; masking keeps
// it pending until unmasked; irq_work runs from the self-interrupt; softirqs
// raised in a handler run on the way out, at most ten rounds, and
// ksoftirqd runs the rest.
#include <ovrel/ktest.h>
#include <ovrel/interrupt.h>
#include <ovrel/irqdesc.h>
#include <ovrel/irqdomain.h>
#include <ovrel/irq_work.h>
#include <ovrel/of.h>
#include <ovrel/percpu.h>
#include <ovrel/preempt.h>
#include <ovrel/irqflags.h>
#include <ovrel/string.h>
#include <ovrel/sched.h>
#include <ovrel/printk.h>
#include <asm/barrier.h>

static DEFINE_PER_CPU(int, ktest_sgi_cookie);
static volatile int sgi_hits;
static volatile int sgi_irq_seen;
static void *volatile sgi_cookie_seen;
static volatile bool sgi_in_hardirq;
static volatile int softirq_runs;
static volatile bool softirq_ctx_ok;
static volatile bool raise_softirq_in_handler;
static volatile bool tasklet_ran;
static tasklet_struct ktest_tasklet;

static void ktest_tasklet_fn(tasklet_struct *t) { tasklet_ran = in_serving_softirq(); }

static volatile int softirq_thread_runs;

static void ktest_softirq(softirq_action *a)
{
    softirq_ctx_ok = in_serving_softirq() && !in_hardirq() && !irqs_disabled();
    // the rest handed to ksoftirqd runs once there and stops re-raising
    if (current == this_cpu_read(ksoftirqd)) {
        softirq_thread_runs = softirq_thread_runs + 1;
        return;
    }
    // keeps re-raising itself: one interrupt exit may run it only so often
    softirq_runs = softirq_runs + 1;
    if (raise_softirq_in_handler)
        raise_softirq(IRQ_POLL_SOFTIRQ);
}

static irqreturn_t ktest_sgi_handler(int irq, void *cookie)
{
    sgi_hits = sgi_hits + 1;
    sgi_irq_seen = irq;
    sgi_cookie_seen = cookie;
    sgi_in_hardirq = in_hardirq() && irqs_disabled();
    if (raise_softirq_in_handler)
        raise_softirq(IRQ_POLL_SOFTIRQ);
    tasklet_schedule(&ktest_tasklet);
    return IRQ_HANDLED;
}

static irq_domain *gic_domain(void)
{
    static const char *const compat[] = {"arm,gic-v3", "arm,cortex-a15-gic", "arm,gic-400"};
    for (const char *c : compat) {
        device_node *np = of_find_compatible_node(nullptr, nullptr, c);
        if (np)
            return irq_find_matching_fwnode(of_fwnode_handle(np), DOMAIN_BUS_ANY);
    }
    return nullptr;
}

static bool wait_for(volatile int *v, int want)
{
    for (int i = 0; i < 1000000 && *v < want; i++)
        cpu_relax();
    return *v >= want;
}

static void send_self(unsigned int irq)
{
    irq_data *d = irq_get_irq_data(irq);
    cpumask self;
    cpumask_clear(&self);
    cpumask_set_cpu(smp_processor_id(), &self);
    d->chip->ipi_send_mask(d, &self);
}

KTEST(irq_sgi_to_self)
{
    KASSERT(!irqs_disabled());
    irq_domain *domain = gic_domain();
    KASSERT(domain);
    // SGI 7 is allocated with the IPIs but not used by them
    unsigned int irq = irq_find_mapping(domain, 7);
    KASSERT(irq);
    tasklet_setup(&ktest_tasklet, ktest_tasklet_fn);
    open_softirq(IRQ_POLL_SOFTIRQ, ktest_softirq);
    KASSERT(request_percpu_irq(irq, ktest_sgi_handler, "ktest-sgi", &ktest_sgi_cookie) == 0);
    enable_percpu_irq(irq, 0);
    KEXPECT(irq_percpu_is_enabled(irq));

    unsigned int before = kstat_irqs_cpu(irq, smp_processor_id());
    send_self(irq);
    KEXPECT(wait_for(&sgi_hits, 1));
    KEXPECT(sgi_irq_seen == (int)irq);
    KEXPECT(sgi_cookie_seen == this_cpu_ptr(&ktest_sgi_cookie));
    KEXPECT(sgi_in_hardirq);
    KEXPECT(kstat_irqs_cpu(irq, smp_processor_id()) == before + 1);
    KEXPECT(kstat_irqs_usr(irq) >= 1);
    KEXPECT(tasklet_ran);

    // masked on this CPU: the SGI stays pending and arrives on unmask (a
    // GICv2 may keep SGIs enabled for good; the chip then reports unmasked)
    disable_percpu_irq(irq);
    KEXPECT(!irq_percpu_is_enabled(irq));
    bool masked = false;
    KEXPECT(irq_get_irqchip_state(irq, IRQCHIP_STATE_MASKED, &masked) == 0);
    send_self(irq);
    for (int i = 0; i < 100000; i++)
        cpu_relax();
    KEXPECT(sgi_hits == (masked ? 1 : 2));
    enable_percpu_irq(irq, 0);
    KEXPECT(wait_for(&sgi_hits, 2));

    // a softirq that keeps raising itself runs ten rounds per interrupt exit;
    // the tick's exits would run it too (and its jiffies would cut the rounds
    // short), so the timer's lines stay masked while it is counted
    unsigned int masked_timers[4] = {};
    int nr_masked = 0;
    static const unsigned int timer_ppis[] = {26, 27, 29, 30};
    for (unsigned int hw : timer_ppis) {
        unsigned int t = irq_find_mapping(domain, hw);
        if (t && irq_percpu_is_enabled(t)) {
            disable_percpu_irq(t);
            masked_timers[nr_masked++] = t;
        }
    }
    softirq_runs = 0;
    softirq_thread_runs = 0;
    raise_softirq_in_handler = true;
    send_self(irq);
    KEXPECT(wait_for(&sgi_hits, 3));
    for (int i = 0; i < 10000; i++)
        cpu_relax();
    raise_softirq_in_handler = false;
    // at most ten rounds; fewer when a reschedule is pending meanwhile
    int irq_rounds = softirq_runs;
    if (irq_rounds != 10)
        pr_info("ktest: interrupt exit ran %d softirq rounds\n", irq_rounds);
    KEXPECT(irq_rounds >= 1 && irq_rounds <= 10);
    KEXPECT(softirq_ctx_ok);
    local_bh_disable();
    KEXPECT(in_softirq() && !in_serving_softirq());
    local_bh_enable();
    for (int i = 0; i < nr_masked; i++)
        enable_percpu_irq(masked_timers[i], 0);
    // what is left went to this CPU's ksoftirqd
    for (int i = 0; i < 1000 && !softirq_thread_runs; i++)
        (void)schedule_timeout_uninterruptible(1);
    KEXPECT(softirq_thread_runs == 1);
    KEXPECT(softirq_runs == irq_rounds);
    KEXPECT(!(local_softirq_pending() & (1u << IRQ_POLL_SOFTIRQ)));

    disable_percpu_irq(irq);
    free_percpu_irq(irq, &ktest_sgi_cookie);
    KEXPECT(!irq_has_action(irq));
}

static volatile int work_runs;
static volatile bool work_in_hardirq;
static void ktest_work_fn(irq_work *w)
{
    work_runs = work_runs + 1;
    work_in_hardirq = in_hardirq();
}
static irq_work ktest_work = IRQ_WORK_INIT(ktest_work_fn);

KTEST(irq_work_self_interrupt)
{
    KASSERT(arch_irq_work_has_interrupt());
    unsigned long flags;
    // queued twice before it can run: queued once
    local_irq_save(flags);
    KEXPECT(irq_work_queue(&ktest_work));
    KEXPECT(!irq_work_queue(&ktest_work));
    KEXPECT(irq_work_is_pending(&ktest_work));
    local_irq_restore(flags);
    KEXPECT(wait_for(&work_runs, 1));
    for (int i = 0; i < 10000; i++)
        cpu_relax();
    KEXPECT(work_runs == 1);
    KEXPECT(work_in_hardirq);
    irq_work_sync(&ktest_work);
    KEXPECT(!irq_work_is_busy(&ktest_work));
}

static volatile int uart_irq_calls;
static irqreturn_t ktest_uart_handler(int irq, void *dev) { uart_irq_calls = uart_irq_calls + 1; return IRQ_NONE; }

// The UART's interrupt from the tree maps to a level-high SPI, once; a
// handler can be installed on it and freed again.
KTEST(irq_of_map_uart)
{
    device_node *np = of_find_compatible_node(nullptr, nullptr, "arm,pl011");
    KASSERT(np);
    unsigned int irq = irq_of_parse_and_map(np, 0);
    KASSERT(irq > 0);
    irq_data *d = irq_get_irq_data(irq);
    KASSERT(d);
    KEXPECT(d->hwirq == 32 + 1);
    KEXPECT(irq_get_trigger_type(irq) == IRQ_TYPE_LEVEL_HIGH);
    KEXPECT(irq_of_parse_and_map(np, 0) == irq);
    KEXPECT(irq_of_parse_and_map(np, 1) == 0);
    static int cookie;
    KASSERT(request_irq(irq, ktest_uart_handler, REQ_SHARED, "ktest-uart", &cookie) == 0);
    KEXPECT(irq_has_action(irq));
    // a sharer that wants another trigger type is refused without a message
    static int other;
    KEXPECT(request_irq(irq, ktest_uart_handler, REQ_SHARED | REQ_PROBE_SHARED | IRQ_TYPE_EDGE_RISING, "x",
                        &other) == -16);
    KEXPECT(irqd_is_started(d) && !irqd_irq_disabled(d));
    disable_irq(irq);
    KEXPECT(irqd_irq_disabled(d));
    enable_irq(irq);
    KEXPECT(!irqd_irq_disabled(d));
    const void *name = free_irq(irq, &cookie);
    KEXPECT(name && !strcmp((const char *)name, "ktest-uart"));
    KEXPECT(!irq_has_action(irq));
    irq_dispose_mapping(irq);
    KEXPECT(!irq_get_irq_data(irq));
}

// Runs only in the scenario whose tree points the UART at a node that no
// driver registered.
KTEST(irq_of_bad_tree)
{
    if (strcmp(ktest_filter(), "irq_of_bad_tree"))
        return;
    device_node *np = of_find_compatible_node(nullptr, nullptr, "arm,pl011");
    KASSERT(np);
    KEXPECT(irq_of_parse_and_map(np, 0) == 0);
}
