// The CPU map (logical CPU numbers of the CPUs the device tree describes),
// starting and stopping secondary CPUs, and stopping all other CPUs for
// reboot, panic and crash dumps.
#define pr_fmt(fmt) fmt
#include <ovrel/arch_topology.h>
#include <asm/smp.h>
#include <asm/sysreg.h>
#include <ovrel/init.h>
#include <ovrel/printk.h>
#include <ovrel/string.h>
#include <ovrel/of_fdt.h>
#include <ovrel/of.h>
#include <libfdt.h>
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <asm/setup.h>
#include <asm/pgtable.h>
#include <ovrel/cpumask.h>
#include <ovrel/cpuhotplug.h>
#include <ovrel/smp.h>
#include <ovrel/sched.h>
#include <ovrel/sched/task.h>
#include <ovrel/jiffies.h>
#include <ovrel/delay.h>
#include <ovrel/panic.h>
#include <ovrel/irq.h>
#include <ovrel/interrupt.h>
#include <ovrel/irqflags.h>
#include <ovrel/rcupdate.h>
#include <ovrel/mm_types.h>
#include <asm/cpu_ops.h>
#include <asm/memory.h>
#include <ovrel/errno.h>
#include <ovrel/cpu.h>
#include <ovrel/completion.h>
#include <asm/barrier.h>
#include <asm/cputype.h>
#include <asm/tlbflush.h>

unsigned long __per_cpu_offset[NR_CPUS];
DEFINE_PER_CPU(int, cpu_number);

// Reads /cpus: the boot CPU stays logical CPU 0, the others follow in tree
// order. CPUs beyond the supported count are ignored. A tree that repeats a
// hardware id would give one CPU two logical numbers, and one that does not
// list the boot CPU cannot be trusted for the others: only the boot CPU is
// kept then.
void __init smp_init_cpus(void)
{
    set_cpu_possible(0, true);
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
            pr_err("CPU: %s: missing reg property\n", fdt_get_name(fdt, node, nullptr));
            continue;
        }
        u64 hwid = of_read_number(reg, na);
        if (hwid & ~MPIDR_HWID_BITMASK) {
            pr_err("CPU: %s: invalid reg property\n", fdt_get_name(fdt, node, nullptr));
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
        if (next < NR_CPUS) {
            pr_debug("cpu logical map 0x%llx\n", (unsigned long long)hwid);
            set_cpu_logical_map(next++, hwid);
        }
    }
    // the boot CPU counts even when the tree leaves it out
    if (!boot_cpu_found)
        entries++;
    if (entries > nr_cpu_ids)
        printk(KERN_WARNING "Number of cores (%u) exceeds configured maximum of %u - clipping\n", entries,
                nr_cpu_ids);
    if (!boot_cpu_found) {
        printk(KERN_ERR "missing boot CPU MPIDR, not enabling secondaries\n");
        for (unsigned cpu = 1; cpu < next; cpu++)
            set_cpu_logical_map(cpu, INVALID_HWID);
        next = 1;
    }
    // the CPUs whose enable method can start them become possible; the
    // limit is "nr_cpus=" (or the configured maximum)
    for (unsigned cpu = 1; cpu < next && cpu < nr_cpu_ids; cpu++) {
        if (cpu_logical_map(cpu) == INVALID_HWID)
            continue;
        const cpu_operations *ops;
        if (init_cpu_ops(cpu) || !(ops = get_cpu_ops(cpu)) || (ops->cpu_init && ops->cpu_init(cpu))) {
            set_cpu_logical_map(cpu, INVALID_HWID);
            continue;
        }
        set_cpu_possible(cpu, true);
    }
    for (unsigned cpu = next; cpu < NR_CPUS; cpu++)
        set_cpu_logical_map(cpu, INVALID_HWID);
    // the boot CPU's own method (its cpu_die is asked about when others are stuck)
    (void)init_cpu_ops(0);
    // each CPU's node as its tree node gives it (none or an unknown one: node 0)
    int cpu;
    for_each_possible_cpu(cpu) {
        device_node *dn = of_get_cpu_node(cpu, nullptr);
        early_map_cpu_to_node((unsigned int)cpu, of_node_to_nid(dn));
        of_node_put(dn);
    }
    setup_nr_cpu_ids();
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
        pr_info("CPU: All CPU(s) started at EL2\n");
    else if (__boot_cpu_mode[0] != __boot_cpu_mode[1])
        pr_warn("CPU: CPUs started in inconsistent modes\n");
    else
        pr_info("CPU: All CPU(s) started at EL1\n");
    apply_alternatives_all();
    mark_linear_text_alias_ro();
}

// --- starting a CPU ------------------------------------------------------------------

extern "C" {
secondary_handoff secondary_data;
}
extern "C" u64 reserved_pg_dir[];
// CPUs that failed to start in a way that left them running kernel code.
static atomic_t stuck_cpu_count;
// Completed by a new CPU once it is online; the starting CPU waits for it.
static DECLARE_COMPLETION(cpu_running);

void __init smp_prepare_cpus(unsigned int max_cpus)
{
    init_cpu_topology();
    unsigned int this_cpu = smp_processor_id();
    store_cpu_topology(this_cpu);
    numa_store_cpu_info(this_cpu);
    numa_add_cpu(this_cpu);
    if (max_cpus == 0)
        return;
    int cpu;
    for_each_possible_cpu(cpu) {
        if (!cpumask_test_cpu(cpu, cpu_possible_mask))
            continue;
        per_cpu(cpu_number, cpu) = cpu;
        numa_store_cpu_info((unsigned int)cpu);
        if ((unsigned int)cpu == this_cpu)
            continue;
        const cpu_operations *ops = get_cpu_ops(cpu);
        if (!ops)
            continue;
        if (ops->cpu_prepare && ops->cpu_prepare(cpu))
            continue;
        set_cpu_present(cpu, true);
    }
}

void update_cpu_boot_status(long val)
{
    WRITE_ONCE(secondary_data.status, val);
    dsb(ishst);
}

static int op_cpu_kill(unsigned int cpu)
{
    const cpu_operations *ops = get_cpu_ops(cpu);
    // without a kill method there is nothing to confirm: assume it went
    if (!ops || !ops->cpu_kill)
        return 0;
    return ops->cpu_kill(cpu);
}

int __cpu_up(unsigned int cpu, task_struct *idle)
{
    const cpu_operations *ops = get_cpu_ops(cpu);
    WRITE_ONCE(secondary_data.task, idle);
    WRITE_ONCE(secondary_data.status, -1L);
    // the new CPU reads the record with its caches on, through the same
    // coherent memory: a store barrier publishes it before the start
    dsb(ishst);
    int ret = ops && ops->cpu_boot ? ops->cpu_boot(cpu) : -EOPNOTSUPP;
    if (ret) {
        pr_err("CPU%u: failed to boot: %d\n", cpu, ret);
        return ret;
    }
    (void)wait_for_completion_timeout(&cpu_running, 5 * HZ);
    if (cpu_online(cpu)) {
        WRITE_ONCE(secondary_data.task, (task_struct *)nullptr);
        return 0;
    }
    pr_crit("CPU%u: failed to come online\n", cpu);
    long status = READ_ONCE(secondary_data.status);
    if (status == -1L)
        status = READ_ONCE(cpu_boot_stuck_status);
    WRITE_ONCE(secondary_data.task, (task_struct *)nullptr);
    switch (status & 0xff) {
    default:
        pr_err("CPU%u: failed in unknown state : 0x%lx\n", cpu, (unsigned long)status);
        atomic_inc(&stuck_cpu_count);
        break;
    case CPU_KILL_ME:
        if (!op_cpu_kill(cpu)) {
            pr_crit("CPU%u: died during early boot\n", cpu);
            break;
        }
        pr_crit("CPU%u: may not have shut down cleanly\n", cpu);
        fallthrough;
    case CPU_STUCK_IN_KERNEL:
        pr_crit("CPU%u: is stuck in kernel\n", cpu);
        if (status & CPU_STUCK_REASON_52_BIT_VA)
            pr_crit("CPU%u: does not support 52-bit VAs\n", cpu);
        if (status & CPU_STUCK_REASON_NO_GRAN)
            pr_crit("CPU%u: does not support %luK granule\n", cpu, 4UL);
        atomic_inc(&stuck_cpu_count);
        break;
    case CPU_PANIC_KERNEL:
        panic("CPU%u detected unsupported configuration\n", cpu);
    }
    return -EIO;
}

// Drops the identity map from TTBR0 and gives TTBR0 the kernel's usual
// 48-bit user range.
static void cpu_uninstall_idmap_secondary(void)
{
    write_sysreg(__pa_symbol(reserved_pg_dir), ttbr0_el1);
    isb();
    __asm__ volatile("tlbi vmalle1\n\tdsb nsh\n\tisb" ::: "memory");
    u64 tcr = read_sysreg(tcr_el1);
    if ((tcr & 0x3f) != 16) {
        write_sysreg((tcr & ~0x3fUL) | 16, tcr_el1);
        isb();
    }
}

// The first code of a new CPU at the kernel's virtual address, on its
// idle task's stack, with its per-CPU offset set (head.S).
extern "C" void secondary_start_kernel(void)
{
    u64 mpidr = read_sysreg(mpidr_el1) & MPIDR_HWID_BITMASK;
    unsigned int cpu = smp_processor_id();
    current->active_mm = &init_mm;
    cpu_uninstall_idmap_secondary();
    rcu_cpu_starting(cpu);
    // may park or kill the CPU when it lacks what the system uses
    check_local_cpu_capabilities();
    const cpu_operations *ops = get_cpu_ops(cpu);
    if (ops && ops->cpu_postboot)
        ops->cpu_postboot();
    cpuinfo_store_cpu();
    store_cpu_topology(cpu);
    numa_add_cpu(cpu);
    notify_cpu_starting(cpu);
    ipi_setup(cpu);
    pr_info("CPU%u: Booted secondary processor 0x%010lx [0x%08x]\n", cpu, (unsigned long)mpidr,
            (unsigned)read_sysreg(midr_el1));
    WRITE_ONCE(secondary_data.status, (long)CPU_BOOT_OK);
    dsb(ishst);
    set_cpu_online(cpu, true);
    complete(&cpu_running);
    __asm__ volatile("msr daifclr, #0xf" ::: "memory");
    cpu_startup_entry(CPUHP_AP_ONLINE_IDLE);
}

// --- taking a CPU down -------------------------------------------------------------

static bool op_cpu_can_die(const cpu_operations *ops) { return ops && ops->cpu_die; }

int __cpu_disable(void)
{
    unsigned int cpu = smp_processor_id();
    const cpu_operations *ops = get_cpu_ops(cpu);
    if (!op_cpu_can_die(ops))
        return -EOPNOTSUPP;
    if (ops->cpu_disable) {
        int ret = ops->cpu_disable(cpu);
        if (ret)
            return ret;
    }
    remove_cpu_topology(cpu);
    numa_remove_cpu(cpu);
    set_cpu_online(cpu, false);
    ipi_teardown(cpu);
    irq_migrate_all_off_this_cpu();
    return 0;
}

void __cpu_die(unsigned int cpu)
{
    if (!cpu_wait_death(cpu, 5)) {
        pr_crit("CPU%u: cpu didn't die\n", cpu);
        return;
    }
    pr_debug("CPU%u: shutdown\n", cpu);
    int err = op_cpu_kill(cpu);
    if (err)
        pr_warn("CPU%d may not have shut down cleanly: %d\n", cpu, err);
}

// Runs on the dying CPU from its idle loop.
void cpu_die(void)
{
    unsigned int cpu = smp_processor_id();
    const cpu_operations *ops = get_cpu_ops(cpu);
    current->active_mm = nullptr;
    __asm__ volatile("msr daifset, #0xf" ::: "memory");
    (void)cpu_report_death();
    // the method powers the CPU off; coming back means a fresh entry
    ops->cpu_die(cpu);
    panic("CPU%u: cpu_die() returned", cpu);
}

void arch_cpu_idle_dead(void) { cpu_die(); }

bool cpus_are_stuck_in_kernel(void)
{
    // FIXME: the protected-mode hypervisor capability joins with KVM
    bool smp_spin_tables = num_possible_cpus() > 1 && !op_cpu_can_die(get_cpu_ops(smp_processor_id()));
    return atomic_read(&stuck_cpu_count) || smp_spin_tables;
}
