#pragma once
// Per-CPU variables. Each CPU's copy lies at the variable's address plus that
// CPU's offset; the running CPU's offset is kept in TPIDR_EL1 (in host builds,
// in a thread-local word: host threads stand in for CPUs).
#include <ovrel/compiler.h>

#define NR_CPUS 256

#ifdef VMOVREL_HOST
#define PER_CPU_SECTION "vmovrel_percpu"
extern thread_local unsigned long host_this_cpu_offset;
static inline unsigned long __my_cpu_offset(void) { return host_this_cpu_offset; }
#else
#define PER_CPU_SECTION ".data..percpu"
static __always_inline unsigned long __my_cpu_offset(void)
{
    unsigned long off;
    // not volatile: the offset changes only across a context switch, which is
    // a compiler barrier anyway
    __asm__("mrs %0, tpidr_el1" : "=r"(off));
    return off;
}
#endif

extern unsigned long __per_cpu_offset[NR_CPUS];

#define DEFINE_PER_CPU(type, name) __section(PER_CPU_SECTION) __typeof__(type) name
#define DECLARE_PER_CPU(type, name) extern __typeof__(type) name
#define DEFINE_PER_CPU_ALIGNED(type, name) __section(PER_CPU_SECTION) __aligned(64) __typeof__(type) name

#define per_cpu_ptr(ptr, cpu) ((__typeof__(ptr))((char *)(ptr) + __per_cpu_offset[(cpu)]))
#define per_cpu(var, cpu) (*per_cpu_ptr(&(var), cpu))
#define this_cpu_ptr(ptr) ((__typeof__(ptr))((char *)(ptr) + __my_cpu_offset()))
#define raw_cpu_ptr(ptr) this_cpu_ptr(ptr)
#define this_cpu_read(var) READ_ONCE(*this_cpu_ptr(&(var)))
#define this_cpu_write(var, val) WRITE_ONCE(*this_cpu_ptr(&(var)), (val))

DECLARE_PER_CPU(int, cpu_number);
#define raw_smp_processor_id() this_cpu_read(cpu_number)
#define smp_processor_id() raw_smp_processor_id()

// Dynamic per-CPU areas: the answer is a per-CPU pointer, used only through
// per_cpu_ptr / this_cpu_ptr.
void *__alloc_percpu(size_t size, size_t align);
void *__alloc_percpu_gfp(size_t size, size_t align, unsigned int gfp);
void free_percpu(void *ptr);
#define alloc_percpu(type) ((type *)__alloc_percpu(sizeof(type), alignof(type)))
#define alloc_percpu_gfp(type, gfp) ((type *)__alloc_percpu_gfp(sizeof(type), alignof(type), gfp))

// CPUs that exist and that run; the CPU-mask type comes with the bitmaps.
extern unsigned int nr_cpu_ids;
#define for_each_possible_cpu(cpu) for ((cpu) = 0; (cpu) < (int)nr_cpu_ids; (cpu)++)
