#pragma once
// CPU-hotplug states and callback registration (kernel/cpu.cpp,
// kernel/cpuhp_table.cpp).
//
// A CPU moves from CPUHP_OFFLINE up to CPUHP_ONLINE through these states in
// order, running each state's startup callback, and back down running the
// teardown callbacks in reverse. States up to CPUHP_BRINGUP_CPU run on the
// controlling CPU; CPUHP_AP_OFFLINE to CPUHP_AP_ONLINE run on the new CPU
// with interrupts masked and must not fail; the states after CPUHP_AP_ONLINE
// (but CPUHP_TEARDOWN_CPU) run in the CPU's own hot-plug thread.
#include <ovrel/compiler.h>
#include <ovrel/list.h>

enum cpuhp_state {
    CPUHP_INVALID = -1,
    CPUHP_OFFLINE = 0,
    CPUHP_CREATE_THREADS = 1,
    CPUHP_PERF_PREPARE = 2,
    CPUHP_SLUB_DEAD = 11,
    CPUHP_MM_VMSTAT_DEAD = 15,   // folds the dead CPU's statistics differentials
    CPUHP_SOFTIRQ_DEAD = 16,
    CPUHP_ARM64_FPSIMD_DEAD = 19, // forgets the dead CPU's FP/SIMD binding
    CPUHP_IRQ_POLL_DEAD = 21,
    CPUHP_BLOCK_SOFTIRQ_DEAD = 22,
    CPUHP_BIO_DEAD = 23,
    CPUHP_ACPI_CPUDRV_DEAD = 24,
    CPUHP_BLK_MQ_DEAD = 26,
    CPUHP_FS_BUFF_DEAD = 27,
    CPUHP_PRINTK_DEAD = 28,       // prints what the dead CPU's consoles left
    CPUHP_MM_MEMCQ_DEAD = 29,
    CPUHP_PERCPU_CNT_DEAD = 31,
    CPUHP_RADIX_DEAD = 32,
    CPUHP_PAGE_ALLOC = 33,
    CPUHP_NET_DEV_DEAD = 34,
    CPUHP_IOMMU_IOVA_DEAD = 36,
    CPUHP_RANDOM_PREPARE = 40,
    CPUHP_WORKQUEUE_PREP = 41,
    CPUHP_HRTIMERS_PREPARE = 43,
    CPUHP_PROFILE_PREPARE = 44,
    CPUHP_SMPCFD_PREPARE = 46,
    CPUHP_RELAY_PREPARE = 47,
    CPUHP_SLAB_PREPARE = 48,
    CPUHP_RCUTREE_PREP = 50,
    CPUHP_XEN_EVTCHN_PREPARE = 55,
    CPUHP_TOPOLOGY_PREPARE = 59,
    CPUHP_TRACE_RB_PREPARE = 62,
    CPUHP_MM_ZSWP_MEM_PREPARE = 64,
    CPUHP_MM_ZSWP_POOL_PREPARE = 65,
    CPUHP_TIMERS_PREPARE = 68,
    CPUHP_BP_PREPARE_DYN = 70,
    CPUHP_BP_PREPARE_DYN_END = 90,
    CPUHP_BRINGUP_CPU = 91,
    CPUHP_AP_IDLE_DEAD = 92,
    CPUHP_AP_OFFLINE = 93,
    CPUHP_AP_SCHED_STARTING = 94,
    CPUHP_AP_RCUTREE_DYING = 95,
    CPUHP_AP_CPU_PM_STARTING = 96,
    CPUHP_AP_IRQ_GIC_STARTING = 97,        // the GIC CPU interface of each starting CPU
    CPUHP_AP_IRQ_BCM2836_STARTING = 101,
    CPUHP_AP_ARM_ARCH_TIMER_STARTING = 108, // the generic timer of each starting CPU
    CPUHP_AP_ARM64_DEBUG_MONITORS_STARTING = 116, // unlocks the OS lock of each starting CPU
    CPUHP_AP_PERF_ARM_HW_BREAKPOINT_STARTING = 117,
    CPUHP_AP_PERF_ARM_STARTING = 119,
    CPUHP_AP_KVM_STARTING = 138,
    CPUHP_AP_ARM_XEN_STARTING = 143,
    CPUHP_AP_ARM_XEN_RUNSTATE_STARTING = 144,
    CPUHP_AP_ARM64_ISNDEP_STARTING = 147,
    CPUHP_AP_SMPCFD_DYING = 148,
    CPUHP_AP_HRTIMERS_DYING = 149,
    CPUHP_AP_ONLINE = 152,
    CPUHP_TEARDOWN_CPU = 153,
    CPUHP_AP_ONLINE_IDLE = 154,
    CPUHP_AP_SCHED_WAIT_EMPTY = 155,
    CPUHP_AP_SMPBOOT_THREADS = 156,
    CPUHP_AP_IRQ_AFFINITY_ONLINE = 158,
    CPUHP_AP_BLK_MQ_ONLINE = 159,
    CPUHP_AP_PERF_ONLINE = 162,
    CPUHP_AP_PERF_ARM_HISI_CPA_ONLINE = 175,
    CPUHP_AP_PERF_ARM_QCOM_L2_ONLINE = 184,
    CPUHP_AP_PERF_ARM_QCOM_L3_ONLINE = 185,
    CPUHP_AP_PERF_ARM_APM_XGENE_ONLINE = 186,
    CPUHP_AP_WATCHDOG_ONLINE = 196,
    CPUHP_AP_WORKQUEUE_ONLINE = 197,
    CPUHP_AP_RANDOM_ONLINE = 198,
    CPUHP_AP_RCUTREE_ONLINE = 199,
    CPUHP_AP_BASE_CACHEINFO_ONLINE = 200,
    CPUHP_AP_ONLINE_DYN = 201,
    CPUHP_AP_ONLINE_DYN_END = 231,
    CPUHP_AP_ACTIVE = 235,
    CPUHP_ONLINE = 236,
};

// Registers startup/teardown callbacks of a state; invoke runs startup on
// every CPU already past it. For CPUHP_AP_ONLINE_DYN and
// CPUHP_BP_PREPARE_DYN the answer is the dynamic state allocated
// (positive), else 0 or a negative error.
[[nodiscard]] int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
                                      int (*startup)(unsigned int cpu),
                                      int (*teardown)(unsigned int cpu), bool multi_instance);
// The same with the hot-plug lock already held.
[[nodiscard]] int __cpuhp_setup_state_cpuslocked(enum cpuhp_state state, const char *name, bool invoke,
                                                 int (*startup)(unsigned int cpu),
                                                 int (*teardown)(unsigned int cpu), bool multi_instance);
// Multi-instance states: the callbacks take the instance's node.
[[nodiscard]] int __cpuhp_setup_state_multi(enum cpuhp_state state, const char *name, bool invoke,
                                            int (*startup)(unsigned int cpu, hlist_node *node),
                                            int (*teardown)(unsigned int cpu, hlist_node *node));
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
[[nodiscard]] static inline int cpuhp_setup_state_multi(enum cpuhp_state state, const char *name,
                                                        int (*startup)(unsigned int cpu, hlist_node *node),
                                                        int (*teardown)(unsigned int cpu, hlist_node *node))
{
    return __cpuhp_setup_state_multi(state, name, false, startup, teardown);
}
void __cpuhp_remove_state(enum cpuhp_state state, bool invoke);
void __cpuhp_remove_state_cpuslocked(enum cpuhp_state state, bool invoke);
static inline void cpuhp_remove_state(enum cpuhp_state state) { __cpuhp_remove_state(state, true); }
static inline void cpuhp_remove_state_nocalls(enum cpuhp_state state) { __cpuhp_remove_state(state, false); }
static inline void cpuhp_remove_multi_state(enum cpuhp_state state) { __cpuhp_remove_state(state, false); }
[[nodiscard]] int __cpuhp_state_add_instance(enum cpuhp_state state, hlist_node *node, bool invoke);
[[nodiscard]] int __cpuhp_state_add_instance_cpuslocked(enum cpuhp_state state, hlist_node *node, bool invoke);
int __cpuhp_state_remove_instance(enum cpuhp_state state, hlist_node *node, bool invoke);
[[nodiscard]] static inline int cpuhp_state_add_instance(enum cpuhp_state state, hlist_node *node)
{
    return __cpuhp_state_add_instance(state, node, true);
}
[[nodiscard]] static inline int cpuhp_state_add_instance_nocalls(enum cpuhp_state state, hlist_node *node)
{
    return __cpuhp_state_add_instance(state, node, false);
}
static inline int cpuhp_state_remove_instance(enum cpuhp_state state, hlist_node *node)
{
    return __cpuhp_state_remove_instance(state, node, true);
}
static inline int cpuhp_state_remove_instance_nocalls(enum cpuhp_state state, hlist_node *node)
{
    return __cpuhp_state_remove_instance(state, node, false);
}

// Holds off CPU hot-plug while the online set is walked.
void cpus_read_lock(void);
void cpus_read_unlock(void);
[[nodiscard]] int cpus_read_trylock(void);
void cpus_write_lock(void);
void cpus_write_unlock(void);
static inline void lockdep_assert_cpus_held(void) {}

// Start-up hooks of the architecture code on a new CPU.
void notify_cpu_starting(unsigned int cpu);
void cpuhp_online_idle(enum cpuhp_state state);
void cpuhp_report_idle_dead(void);
// Whether the current movement is part of system sleep.
extern bool cpuhp_tasks_frozen;
