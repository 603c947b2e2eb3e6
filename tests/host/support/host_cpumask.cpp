// Host CPU masks: the first nr_cpu_ids CPUs exist and run. Tests that model
// CPU hotplug clear and set bits of the online mask themselves.
#include <ovrel/cpumask.h>

cpumask __cpu_possible_mask, __cpu_online_mask, __cpu_present_mask, __cpu_active_mask;

__attribute__((constructor(101))) static void host_cpumask_init()
{
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        cpumask_set_cpu(cpu, &__cpu_possible_mask);
        cpumask_set_cpu(cpu, &__cpu_online_mask);
        cpumask_set_cpu(cpu, &__cpu_present_mask);
        cpumask_set_cpu(cpu, &__cpu_active_mask);
    }
}
