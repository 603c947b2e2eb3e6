// The "psci" enable method: CPUs are started, stopped and confirmed off
// through the firmware's power-state calls.
#define pr_fmt(fmt) "psci: " fmt
#include <asm/cpu_ops.h>
#include <asm/smp.h>
#include <asm/memory.h>
#include <asm/sysreg.h>
#include <ovrel/psci.h>
#include <ovrel/errno.h>
#include <ovrel/printk.h>
#include <ovrel/jiffies.h>
#include <ovrel/delay.h>
#include <ovrel/bug.h>

#define PSCI_POWER_STATE_TYPE_POWER_DOWN 0x10000U
#define PSCI_0_2_AFFINITY_LEVEL_OFF 1

static int cpu_psci_cpu_init(unsigned int cpu) { return 0; }

static int cpu_psci_cpu_prepare(unsigned int cpu)
{
    if (!psci_ops.cpu_on) {
        pr_err("no cpu_on method, not booting CPU%d\n", cpu);
        return -ENODEV;
    }
    return 0;
}

static int cpu_psci_cpu_boot(unsigned int cpu)
{
    phys_addr_t pa_secondary_entry = __pa_symbol(secondary_entry);
    int err = psci_ops.cpu_on(cpu_logical_map(cpu), pa_secondary_entry);
    if (err)
        pr_err("failed to boot CPU%d (%d)\n", cpu, err);
    return err;
}

static bool cpu_psci_cpu_can_disable(unsigned int cpu) { return !psci_tos_resident_on(cpu); }

static int cpu_psci_cpu_disable(unsigned int cpu)
{
    if (!psci_ops.cpu_off)
        return -EOPNOTSUPP;
    if (psci_tos_resident_on(cpu))
        return -EPERM;
    return 0;
}

static void cpu_psci_cpu_die(unsigned int cpu)
{
    // a power-down state: the CPU loses its context and restarts at an entry point
    u32 state = PSCI_POWER_STATE_TYPE_POWER_DOWN;
    int ret = psci_ops.cpu_off(state);
    pr_crit("unable to power off CPU%u (%d)\n", cpu, ret);
}

static int cpu_psci_cpu_kill(unsigned int cpu)
{
    if (!psci_ops.affinity_info)
        return 0;
    // the dying CPU reports itself dead before it calls CPU_OFF: poll until
    // the firmware says it is off
    unsigned long start = jiffies, end = start + 25;
    int err;
    do {
        err = psci_ops.affinity_info(cpu_logical_map(cpu), 0);
        if (err == PSCI_0_2_AFFINITY_LEVEL_OFF) {
            pr_info("CPU%d killed (polled %d ms)\n", cpu, (int)jiffies_to_msecs(jiffies - start));
            return 0;
        }
        usleep_range(100, 1000);
    } while (time_before(jiffies, end));
    pr_warn("CPU%d may not have shut down cleanly (AFFINITY_INFO reports %d)\n", cpu, err);
    return -ETIMEDOUT;
}

const cpu_operations cpu_psci_ops = {
    .name = "psci",
    .cpu_init = cpu_psci_cpu_init,
    .cpu_prepare = cpu_psci_cpu_prepare,
    .cpu_boot = cpu_psci_cpu_boot,
    .cpu_postboot = nullptr,
    .cpu_can_disable = cpu_psci_cpu_can_disable,
    .cpu_disable = cpu_psci_cpu_disable,
    .cpu_die = cpu_psci_cpu_die,
    .cpu_kill = cpu_psci_cpu_kill,
};
