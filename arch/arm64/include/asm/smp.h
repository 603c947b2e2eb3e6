#pragma once
// Logical CPU numbers and their hardware ids (MPIDR affinity values), the
// hand-off record of a starting CPU and the architecture's side of bringing
// CPUs up and down and of inter-processor interrupts.
#include <ovrel/percpu.h>

struct cpumask;
struct task_struct;
struct seq_file;

#define INVALID_HWID ULONG_MAX
#define MPIDR_HWID_BITMASK 0xff00ffffffUL
extern u64 __cpu_logical_map[NR_CPUS];
static inline u64 cpu_logical_map(unsigned int cpu) { return __cpu_logical_map[cpu]; }
static inline bool arch_match_cpu_phys_id(int cpu, u64 phys_id) { return phys_id == cpu_logical_map(cpu); }
void set_cpu_logical_map(unsigned int cpu, u64 hwid);
void smp_setup_processor_id(void);
void smp_init_cpus(void);
void smp_prepare_boot_cpu(void);
void smp_prepare_cpus(unsigned int max_cpus);
// After all boot-time CPUs are started: finishes the CPU-feature set-up.
void smp_cpus_done(unsigned int max_cpus);

// Written by the CPU that starts another one, read by the new CPU's entry
// code (head.S reads `task` at offset 0). `status` holds one of the
// CPU_BOOT_* values, -1 until the new CPU says something.
struct secondary_handoff {
    task_struct *task;
    long status;
};
static_assert(__builtin_offsetof(secondary_handoff, task) == 0);
static_assert(__builtin_offsetof(secondary_handoff, status) == 8);
extern "C" secondary_handoff secondary_data;
// What the entry code stores before its MMU is on (CPU_BOOT_* | CPU_STUCK_*).
extern "C" long cpu_boot_stuck_status;
// The spin-table release word: the hardware id of the CPU to leave the pen.
extern "C" u64 holding_pen_release;

#define CPU_BOOT_OK 0
#define CPU_KILL_ME 1
#define CPU_STUCK_IN_KERNEL 2
#define CPU_PANIC_KERNEL 3
#define CPU_STUCK_REASON_52_BIT_VA 0x100UL
#define CPU_STUCK_REASON_NO_GRAN 0x200UL

// Publishes this CPU's boot status for the CPU that started it.
void update_cpu_boot_status(long val);

// Physical entry points of a secondary CPU (head.S).
extern "C" char secondary_entry[], secondary_holding_pen[];

[[nodiscard]] int __cpu_up(unsigned int cpu, task_struct *idle);
extern "C" void secondary_start_kernel(void);
[[nodiscard]] int __cpu_disable(void);
[[noreturn]] void cpu_die(void);
void __cpu_die(unsigned int cpu);
void arch_cpu_idle_dead(void);

// Inter-processor interrupts.
void set_smp_ipi_range(int ipi_base, int n);
void arch_send_call_function_ipi_mask(const cpumask *mask);
void arch_send_call_function_single_ipi(int cpu);
void arch_send_wakeup_ipi_mask(const cpumask *mask);
void smp_send_reschedule(int cpu);
void tick_broadcast(const cpumask *mask);
int arch_show_interrupts(seq_file *p, int prec);
// per-CPU IPI lines on and off, on the calling CPU only
void ipi_setup(int cpu);
void ipi_teardown(int cpu);

// Stopping the other CPUs.
void smp_send_stop(void);
void crash_smp_send_stop(void);
bool smp_crash_stop_failed(void);
[[noreturn]] void panic_smp_self_stop(void);
bool cpus_are_stuck_in_kernel(void);
