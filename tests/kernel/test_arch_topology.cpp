// CPU capacity and frequency scale in the running kernel: every CPU has a
// capacity and sibling masks that contain itself; a frequency-scale source
// runs on the tick of its CPUs and keeps cpufreq's scale out until it is
// cleared.
#include <ovrel/ktest.h>
#include <ovrel/arch_topology.h>
#include <ovrel/atomic.h>
#include <ovrel/irqflags.h>
#include <ovrel/smp.h>
#include <ovrel/topology.h>

namespace {
atomic_t ticks;
void count_tick(void) { atomic_inc(&ticks); }
scale_freq_data counting_source = {.source = SCALE_FREQ_SOURCE_CPPC, .set_freq_scale = count_tick};
} // namespace

KTEST(topology_masks_and_capacities)
{
    int cpu;
    for_each_online_cpu(cpu) {
        KEXPECT(arch_scale_cpu_capacity(cpu) == 1024);
        KEXPECT(cpumask_test_cpu(cpu, topology_sibling_cpumask(cpu)));
        KEXPECT(cpumask_test_cpu(cpu, topology_core_cpumask(cpu)));
        KEXPECT(cpumask_subset(topology_sibling_cpumask(cpu), topology_core_cpumask(cpu)));
        KEXPECT(cpumask_test_cpu(cpu, cpu_coregroup_mask(cpu)));
        KEXPECT(topology_physical_package_id(cpu) >= 0);
    }
}

KTEST(topology_scale_freq_source_overrides_cpufreq)
{
    const cpumask *all = cpu_possible_mask;
    atomic_set(&ticks, 0);
    topology_set_scale_freq_source(&counting_source, all);
    KEXPECT(topology_scale_freq_invariant());
    unsigned long flags;
    local_irq_save(flags);
    topology_scale_freq_tick();
    local_irq_restore(flags);
    KEXPECT(atomic_read(&ticks) == 1);
    // the source's CPUs ignore cpufreq's notifications
    int self = raw_smp_processor_id();
    topology_set_freq_scale(all, 500, 1000);
    KEXPECT(arch_scale_freq_capacity(self) == 1024);
    // another kind's removal leaves it; its own removal ends it
    topology_clear_scale_freq_source(SCALE_FREQ_SOURCE_ARCH, all);
    KEXPECT(topology_scale_freq_invariant());
    topology_clear_scale_freq_source(SCALE_FREQ_SOURCE_CPPC, all);
    KEXPECT(!topology_scale_freq_invariant());
    local_irq_save(flags);
    topology_scale_freq_tick();
    local_irq_restore(flags);
    KEXPECT(atomic_read(&ticks) == 1);
    topology_set_freq_scale(all, 500, 1000);
    KEXPECT(arch_scale_freq_capacity(self) == 512);
    topology_set_freq_scale(all, 1000, 1000);
    KEXPECT(arch_scale_freq_capacity(self) == 1024);
}
