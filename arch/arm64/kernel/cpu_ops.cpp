// Choosing each CPU's enable method from its device-tree node.
#include <asm/cpu_ops.h>
#include <asm/smp.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/printk.h>
#include <ovrel/string.h>
#include <ovrel/of_fdt.h>
#include <libfdt.h>

// The table chosen for each logical CPU; null: the CPU cannot be started.
static const cpu_operations *cpu_method_table[NR_CPUS];

// The methods a device tree may name, searched in this order.
static const cpu_operations *const dt_supported_cpu_ops[] = {
    &smp_spin_table_ops,
    &cpu_psci_ops,
};

int of_get_cpu_fdt_node(int cpu)
{
    const void *fdt = boot_fdt;
    if (!fdt)
        return -ENODEV;
    int cpus = fdt_path_offset(fdt, "/cpus");
    if (cpus < 0)
        return cpus;
    int na = fdt_address_cells(fdt, cpus);
    if (na < 0)
        return na;
    int node;
    fdt_for_each_subnode(node, fdt, cpus) {
        const char *type = (const char *)fdt_getprop(fdt, node, "device_type", nullptr);
        if (!type || strcmp(type, "cpu"))
            continue;
        int len;
        const __be32 *reg = (const __be32 *)fdt_getprop(fdt, node, "reg", &len);
        if (!reg || len < na * 4)
            continue;
        if (of_read_number(reg, na) == cpu_logical_map(cpu))
            return node;
    }
    return -ENODEV;
}

static const char *cpu_read_enable_method(int cpu)
{
    int node = of_get_cpu_fdt_node(cpu);
    if (node < 0) {
        if (cpu == 0)
            pr_err("Failed to find device node for boot cpu\n");
        return nullptr;
    }
    const char *method = (const char *)fdt_getprop(boot_fdt, node, "enable-method", nullptr);
    if (!method && cpu != 0) {
        char path[128];
        if (fdt_get_path(boot_fdt, node, path, sizeof(path)) < 0)
            strscpy(path, fdt_get_name(boot_fdt, node, nullptr), sizeof(path));
        pr_err("%s: missing enable-method property\n", path);
    }
    return method;
}

// FIXME: ACPI's choice ("psci" or "parking-protocol") joins with the ACPI
// tables; every machine here is described by a device tree.
int init_cpu_ops(int cpu)
{
    const char *name = cpu_read_enable_method(cpu);
    if (!name)
        return -ENODEV;
    const cpu_operations *ops = nullptr;
    for (const cpu_operations *o : dt_supported_cpu_ops)
        if (!strcmp(name, o->name)) {
            ops = o;
            break;
        }
    cpu_method_table[cpu] = ops;
    if (!ops) {
        pr_warn("Unsupported enable-method: %s\n", name);
        return -EOPNOTSUPP;
    }
    return 0;
}

const cpu_operations *get_cpu_ops(int cpu) { return cpu_method_table[cpu]; }
