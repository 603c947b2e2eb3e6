#pragma once
// Bringing CPUs online and offline (kernel/cpu.cpp) and the death
// hand-shake of a CPU going down (kernel/smpboot.cpp).
#include <ovrel/types.h>
#include <ovrel/cpumask.h>
#include <ovrel/cpuhotplug.h>

struct device;

// The CPU's device, or null for a CPU that is not possible or has none.
device *get_cpu_device(unsigned int cpu);

// Moves a CPU to `target` (CPUHP_ONLINE for a full bring-up).
[[nodiscard]] int cpu_up(unsigned int cpu, enum cpuhp_state target);
// Online or offline a CPU through its device.
[[nodiscard]] int add_cpu(unsigned int cpu);
[[nodiscard]] int remove_cpu(unsigned int cpu);
// Takes a CPU down to `target` from another CPU; cpu_add_remove_lock held.
[[nodiscard]] int cpu_down_maps_locked(unsigned int cpu, enum cpuhp_state target);
void cpu_maps_update_begin(void);
void cpu_maps_update_done(void);

// The "mitigations=" setting: off, or auto with SMT to be disabled.
bool cpu_mitigations_off(void);
bool cpu_mitigations_auto_nosmt(void);

// A depth of requests that block all movements (-EBUSY meanwhile).
void cpu_hotplug_disable(void);
void cpu_hotplug_enable(void);

// Boot, power-off and system sleep.
void bringup_nonboot_cpus(unsigned int max_cpus);
[[nodiscard]] int bringup_hibernate_cpu(unsigned int sleep_cpu);
void smp_shutdown_nonboot_cpus(unsigned int primary_cpu);
[[nodiscard]] int freeze_secondary_cpus(int primary);
void thaw_secondary_cpus(void);
void clear_tasks_mm_cpumask(int cpu);

// The boot CPU: online, active, present and possible, at CPUHP_ONLINE.
void boot_cpu_init(void);
void boot_cpu_hotplug_init(void);
void cpuhp_threads_init(void);

// The per-CPU death states of a CPU going down.
enum {
    CPU_ONLINE_STATE = 2,
    CPU_UP_PREPARE_STATE = 3,
    CPU_DEAD_STATE = 7,
    CPU_DEAD_FROZEN_STATE = 8,
    CPU_POST_DEAD_STATE = 9,
    CPU_BROKEN_STATE = 11,
};
int cpu_report_state(int cpu);
[[nodiscard]] int cpu_check_up_prepare(int cpu);
void cpu_set_state_online(int cpu);
[[nodiscard]] bool cpu_wait_death(unsigned int cpu, int seconds);
[[nodiscard]] bool cpu_report_death(void);

// The texts and writes behind the hot-plug files of the CPU devices.
[[nodiscard]] long cpuhp_states_show(char *buf, size_t size);
[[nodiscard]] long cpuhp_state_show(unsigned int cpu, char *buf, size_t size);
[[nodiscard]] long cpuhp_target_show(unsigned int cpu, char *buf, size_t size);
[[nodiscard]] long cpuhp_fail_show(unsigned int cpu, char *buf, size_t size);
[[nodiscard]] long cpuhp_target_store(unsigned int cpu, const char *buf, size_t count);
[[nodiscard]] long cpuhp_fail_store(unsigned int cpu, const char *buf, size_t count);
