#pragma once
// CPU-hotplug states and callback registration (kernel/cpu.cpp).
#include <ovrel/compiler.h>

enum cpuhp_state {
    CPUHP_INVALID = -1,
    CPUHP_OFFLINE = 0,
    CPUHP_RADIX_DEAD,
    CPUHP_PERCPU_CNT_DEAD,
    CPUHP_IRQ_POLL_DEAD,
    CPUHP_ARM64_FPSIMD_DEAD, // forgets the dead CPU's FP/SIMD binding
    CPUHP_PRINTK_DEAD,       // prints what the dead CPU's consoles left
    CPUHP_MM_VMSTAT_DEAD,    // folds the dead CPU's statistics differentials
    CPUHP_AP_IRQ_GIC_STARTING = 50,   // the GIC CPU interface of each starting CPU
    CPUHP_AP_ARM_ARCH_TIMER_STARTING = 55, // the generic timer of each starting CPU
    CPUHP_AP_ARM64_DEBUG_MONITORS_STARTING = 60, // unlocks the OS lock of each starting CPU
    CPUHP_AP_ONLINE_DYN = 100,
    CPUHP_AP_ONLINE_DYN_END = 130,
    CPUHP_ONLINE = 200,
};

// Registers startup/teardown callbacks of a state; invoke runs startup on
// every CPU already online. For CPUHP_AP_ONLINE_DYN the answer is the
// dynamic state allocated (positive), else 0 or a negative error.
[[nodiscard]] int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
                                      int (*startup)(unsigned int cpu),
                                      int (*teardown)(unsigned int cpu), bool multi_instance);
[[nodiscard]] static inline int cpuhp_setup_state(enum cpuhp_state state, const char *name,
                                                  int (*startup)(unsigned int cpu),
                                                  int (*teardown)(unsigned int cpu))
{
    return __cpuhp_setup_state(state, name, true, startup, teardown, false);
}
[[nodiscard]] static inline int cpuhp_setup_state_nocalls(enum cpuhp_state state, const char *name,
                                                          int (*startup)(unsigned int cpu),
                                                          int (*teardown)(unsigned int cpu))
{
    return __cpuhp_setup_state(state, name, false, startup, teardown, false);
}

// Holds off CPU hot-plug while the online set is walked.
void cpus_read_lock(void);
void cpus_read_unlock(void);

// A starting CPU reports itself online from its idle task; a dying CPU's
// idle task reports that it is dead. (declared ahead of its implementation)
void cpuhp_online_idle(enum cpuhp_state state);
void cpuhp_report_idle_dead(void);
