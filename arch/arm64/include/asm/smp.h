#pragma once
// Logical CPU numbers and their hardware ids (MPIDR affinity values).
#include <ovrel/percpu.h>

#define INVALID_HWID ULONG_MAX
#define MPIDR_HWID_BITMASK 0xff00ffffffUL
extern u64 __cpu_logical_map[NR_CPUS];
static inline u64 cpu_logical_map(unsigned int cpu) { return __cpu_logical_map[cpu]; }
void set_cpu_logical_map(unsigned int cpu, u64 hwid);
void smp_setup_processor_id(void);
void smp_init_cpus(void);
void smp_prepare_boot_cpu(void);
// After all boot-time CPUs are started: finishes the CPU-feature set-up.
void smp_cpus_done(unsigned int max_cpus);
