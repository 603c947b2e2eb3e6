// Host CPU masks: the first nr_cpu_ids CPUs exist and run. Tests that model
// CPU hotplug clear and set bits of the online mask themselves.
#include <ovrel/cpumask.h>

cpumask __cpu_possible_mask, __cpu_online_mask, __cpu_present_mask, __cpu_active_mask, __cpu_dying_mask;
atomic_t __num_online_cpus;

void set_cpu_online(unsigned int cpu, bool online)
{
    if (online) {
        if (!cpumask_test_and_set_cpu(cpu, &__cpu_online_mask))
            atomic_inc(&__num_online_cpus);
    } else if (cpumask_test_and_clear_cpu(cpu, &__cpu_online_mask)) {
        atomic_dec(&__num_online_cpus);
    }
}

__attribute__((constructor(101))) static void host_cpumask_init()
{
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        cpumask_set_cpu(cpu, &__cpu_possible_mask);
        set_cpu_online(cpu, true);
        cpumask_set_cpu(cpu, &__cpu_present_mask);
        cpumask_set_cpu(cpu, &__cpu_active_mask);
    }
}
