// Stand-ins of CPU hot-plug, the CPU masks and stop-machine (SMP bring-up and synchronization).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// --- CPU hot-plug states (synchronization) -----------------------------------------------
// Only the boot CPU exists: callbacks for CPUs going away never run.
// Nothing changes the online set after boot: walking it needs no lock.
STANDIN void cpus_read_lock(void) {}
STANDIN void cpus_read_unlock(void) {}
STANDIN int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
                        int (*teardown)(unsigned int cpu), bool multi_instance)
{
    if (invoke && startup)
        return startup(0);
    return state;
}

// --- CPU masks and stop-machine (SMP bring-up, synchronization) --------------------
// Only the boot CPU runs: it is the one possible, present, online and active
// CPU, and "stopping the machine" is running the function here with
// interrupts masked.
STANDIN cpumask __cpu_possible_mask = {{1}}, __cpu_online_mask = {{1}}, __cpu_present_mask = {{1}},
        __cpu_active_mask = {{1}};
STANDIN int stop_machine_cpuslocked(int (*fn)(void *), void *data, const cpumask *cpus)
{
    unsigned long flags;
    local_irq_save(flags);
    int ret = fn(data);
    local_irq_restore(flags);
    return ret;
}

// --- cross-CPU calls (smp) ---------------------------------------------------------
#include <ovrel/smp.h>
// Only the running CPU can be reached until other CPUs take interrupts.
STANDIN int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
    if (cpu != smp_processor_id())
        return -ENXIO;
    unsigned long flags;
    local_irq_save(flags);
    func(info);
    local_irq_restore(flags);
    return 0;
}

// --- the scheduler's SMP hooks (SMP bring-up): one CPU ---------------------------------
STANDIN void smp_send_reschedule(int cpu) {}
STANDIN void cpuhp_online_idle(enum cpuhp_state state) {}
STANDIN void cpuhp_report_idle_dead(void) {}
STANDIN void arch_cpu_idle_dead(void)
{
    for (;;)
        wfi();
}
