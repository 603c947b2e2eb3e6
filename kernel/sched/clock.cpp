// The scheduler's view of the clock. The architecture counter is stable
// across CPUs, so there is no per-CPU drift correction: the per-CPU query is
// the global sched_clock once it runs, and 0 before.
#include <ovrel/init.h>
#include <ovrel/irqflags.h>
#include <ovrel/sched/clock.h>
#include <ovrel/sched_clock.h>

// A counted switch: how often sched_clock_init turned the clock on.
static int sched_clock_running;

void __init sched_clock_init(void)
{
    __atomic_fetch_add(&sched_clock_running, 1, __ATOMIC_RELEASE);
    unsigned long flags;
    local_irq_save(flags);
    generic_sched_clock_init();
    local_irq_restore(flags);
}

u64 sched_clock_cpu(int cpu)
{
    if (!__atomic_load_n(&sched_clock_running, __ATOMIC_ACQUIRE))
        return 0;
    return sched_clock();
}

u64 running_clock(void) { return sched_clock(); }

u64 local_clock(void) { return sched_clock(); }
