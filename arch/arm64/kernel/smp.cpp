// The CPU map: logical CPU numbers of the CPUs the device tree describes.
// Bringing the secondary CPUs up comes with the scheduler.
#define pr_fmt(fmt) "CPU: " fmt
#include <asm/smp.h>
#include <asm/sysreg.h>
#include <ovrel/init.h>
#include <ovrel/printk.h>
#include <ovrel/string.h>
#include <ovrel/of_fdt.h>
#include <libfdt.h>
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <asm/setup.h>
#include <asm/pgtable.h>
#include <ovrel/cpumask.h>

unsigned int nr_cpu_ids = 1;
unsigned long __per_cpu_offset[NR_CPUS];
DEFINE_PER_CPU(int, cpu_number);

// Reads /cpus: the boot CPU stays logical CPU 0, the others follow in tree
// order. CPUs beyond the supported count are ignored. A tree that repeats a
// hardware id would give one CPU two logical numbers, and one that does not
// list the boot CPU cannot be trusted for the others: only the boot CPU is
// kept then.
void __init smp_init_cpus(void)
{
    const void *fdt = boot_fdt;
    int cpus = fdt_path_offset(fdt, "/cpus");
    if (cpus < 0)
        return;
    // negative when /cpus gives an invalid cell count: no id can be read
    int na = fdt_address_cells(fdt, cpus);
    unsigned next = 1;
    // every CPU entry of the tree
    unsigned entries = 0;
    bool boot_cpu_found = false;
    char path[128];
    int node;
    fdt_for_each_subnode(node, fdt, cpus) {
        const char *type = (const char *)fdt_getprop(fdt, node, "device_type", nullptr);
        if (!type || strcmp(type, "cpu"))
            continue;
        entries++;
        auto node_path = [&] {
            if (fdt_get_path(fdt, node, path, sizeof(path)) < 0)
                strscpy(path, fdt_get_name(fdt, node, nullptr), sizeof(path));
            return path;
        };
        int len;
        const __be32 *reg = (const __be32 *)fdt_getprop(fdt, node, "reg", &len);
        if (!reg || na < 0 || len < na * 4) {
            pr_err("%s: missing reg property\n", fdt_get_name(fdt, node, nullptr));
            continue;
        }
        u64 hwid = of_read_number(reg, na);
        if (hwid & ~MPIDR_HWID_BITMASK) {
            pr_err("%s: invalid reg property\n", fdt_get_name(fdt, node, nullptr));
            continue;
        }
        bool duplicate = false;
        for (unsigned cpu = 1; cpu < next && !duplicate; cpu++)
            duplicate = cpu_logical_map(cpu) == hwid;
        if (duplicate) {
            printk(KERN_ERR "%s: duplicate cpu reg properties in the DT\n", node_path());
            continue;
        }
        if (hwid == cpu_logical_map(0)) {
            if (boot_cpu_found)
                printk(KERN_ERR "%s: duplicate boot cpu reg property in DT\n", node_path());
            boot_cpu_found = true;
            continue;
        }
        if (next < NR_CPUS)
            set_cpu_logical_map(next++, hwid);
    }
    // the boot CPU counts even when the tree leaves it out
    if (!boot_cpu_found)
        entries++;
    if (entries > NR_CPUS)
        printk(KERN_WARNING "Number of cores (%u) exceeds configured maximum of %u - clipping\n", entries,
                (unsigned)NR_CPUS);
    if (!boot_cpu_found) {
        printk(KERN_ERR "missing boot CPU MPIDR, not enabling secondaries\n");
        for (unsigned cpu = 1; cpu < next; cpu++)
            set_cpu_logical_map(cpu, INVALID_HWID);
        next = 1;
    }
    nr_cpu_ids = next;
}

// After the boot-time CPUs are up: the system capabilities are final,
// every remaining alternative is applied and the linear alias of the kernel
// text loses its write permission (text is patched through a fixmap slot
// from then on).
// FIXME: the hypervisor layout joins with KVM.
void __init smp_cpus_done(unsigned int max_cpus)
{
    printk(KERN_INFO "SMP: Total of %d processors activated.\n", num_online_cpus());
    setup_cpu_features();
    if (read_sysreg(CurrentEL) == 8 || (__boot_cpu_mode[0] == 0xe12 && __boot_cpu_mode[1] == 0xe12))
        pr_info("All CPU(s) started at EL2\n");
    else if (__boot_cpu_mode[0] != __boot_cpu_mode[1])
        pr_warn("CPUs started in inconsistent modes\n");
    else
        pr_info("All CPU(s) started at EL1\n");
    apply_alternatives_all();
    mark_linear_text_alias_ro();
}
