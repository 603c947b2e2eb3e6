// The "spin-table" enable method: a secondary CPU spins in firmware on a
// release word; the kernel writes its holding pen's address there, and the
// CPUs waiting in the pen leave it when holding_pen_release names them.
#include <asm/cpu_ops.h>
#include <asm/smp.h>
#include <asm/memory.h>
#include <asm/io.h>
#include <asm/pgtable.h>
#include <ovrel/kernel.h>
#include <asm/cacheflush.h>
#include <asm/barrier.h>
#include <ovrel/errno.h>
#include <ovrel/printk.h>
#include <ovrel/memblock.h>
#include <ovrel/of_fdt.h>
#include <libfdt.h>

// Per CPU the physical address of its firmware release word.
static u64 cpu_release_addr[NR_CPUS];

static int smp_spin_table_cpu_init(unsigned int cpu)
{
    int node = of_get_cpu_fdt_node(cpu);
    if (node < 0)
        return -ENODEV;
    int len;
    const __be32 *prop = (const __be32 *)fdt_getprop(boot_fdt, node, "cpu-release-addr", &len);
    if (!prop || len != 8) {
        pr_err("CPU %d: missing or invalid cpu-release-addr property\n", cpu);
        return prop ? -EOVERFLOW : -EINVAL;
    }
    cpu_release_addr[cpu] = of_read_number(prop, 2);
    return 0;
}

static int smp_spin_table_cpu_prepare(unsigned int cpu)
{
    u64 addr = cpu_release_addr[cpu];
    if (!addr)
        return -ENODEV;
    // the release word may lie outside the memory the kernel maps
    bool linear = memblock_is_map_memory(addr);
    volatile u64 *release = linear ? (volatile u64 *)__va(addr)
                                   : (volatile u64 *)ioremap_prot(addr, sizeof(u64), _PAGE_KERNEL);
    if (!release)
        return -ENOMEM;
    // the firmware reads it with its caches off: little-endian, cleaned to memory
    *release = cpu_to_le64((u64)__pa_symbol(secondary_holding_pen));
    dcache_clean_inval_poc((unsigned long)release, (unsigned long)release + sizeof(*release));
    sev();
    if (!linear)
        iounmap((volatile void __iomem *)release);
    return 0;
}

static int smp_spin_table_cpu_boot(unsigned int cpu)
{
    // the waiting CPUs read the word with their MMU off
    WRITE_ONCE(holding_pen_release, cpu_logical_map(cpu));
    dcache_clean_inval_poc((unsigned long)&holding_pen_release,
                           (unsigned long)&holding_pen_release + sizeof(holding_pen_release));
    sev();
    return 0;
}

const cpu_operations smp_spin_table_ops = {
    .name = "spin-table",
    .cpu_init = smp_spin_table_cpu_init,
    .cpu_prepare = smp_spin_table_cpu_prepare,
    .cpu_boot = smp_spin_table_cpu_boot,
};
