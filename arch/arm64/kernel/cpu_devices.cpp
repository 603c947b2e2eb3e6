// The architecture's CPU records: every possible CPU gets its device on the
// "cpu" bus, hot-pluggable when its enable method can take it down.
#include <ovrel/cpu_device.h>
#include <ovrel/init.h>
#include <ovrel/percpu.h>
#include <ovrel/printk.h>
#include <ovrel/topology.h>
#include <asm/cpu_ops.h>

static DEFINE_PER_CPU(cpu, cpu_data_dev);

static bool cpu_can_disable(unsigned int cpu)
{
    const cpu_operations *ops = get_cpu_ops((int)cpu);
    return ops && ops->cpu_can_disable && ops->cpu_can_disable(cpu);
}

static int __init topology_init(void)
{
    int i;
    for_each_possible_cpu(i) {
        if (!cpu_possible(i))
            continue;
        cpu *c = &per_cpu(cpu_data_dev, i);
        c->hotpluggable = cpu_can_disable((unsigned int)i);
        int ret = register_cpu(c, i);
        if (ret)
            pr_warn("%s: register_cpu %d failed (%d)\n", __func__, i, ret);
    }
    return 0;
}
subsys_initcall(topology_init);
