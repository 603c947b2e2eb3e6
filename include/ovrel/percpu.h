#pragma once
// Per-CPU variables. Each CPU's copy lies at the variable's address plus that
// CPU's offset; the running CPU's offset is kept in TPIDR_EL1 (in host builds,
// in a thread-local word: host threads stand in for CPUs).
#include <ovrel/compiler.h>
#include <ovrel/types.h>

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
    // volatile: the offset changes when the task moves to another CPU,
    // which happens inside any call that may sleep; a plain asm could be
    // reused across such a call and name the old CPU
    __asm__ __volatile__("mrs %0, tpidr_el1" : "=r"(off));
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
[[nodiscard]] void *__alloc_percpu(size_t size, size_t align);
[[nodiscard]] void *__alloc_percpu_gfp(size_t size, size_t align, unsigned int gfp);
void free_percpu(void *ptr);
#define alloc_percpu(type) ((type *)__alloc_percpu(sizeof(type), alignof(type)))
#define alloc_percpu_gfp(type, gfp) ((type *)__alloc_percpu_gfp(sizeof(type), alignof(type), gfp))
// From the region kept for module per-CPU variables; never from the others.
[[nodiscard]] void *__alloc_reserved_percpu(size_t size, size_t align);
// Whether addr lies in some CPU's copy of the static per-CPU section; the
// second form also answers the boot CPU's copy of it (canonical may be null).
bool is_kernel_percpu_address(unsigned long addr);
bool __is_kernel_percpu_address(unsigned long addr, unsigned long *can_addr);
// Physical address behind a per-CPU address of any CPU.
phys_addr_t per_cpu_ptr_to_phys(void *addr);
// Pages backing dynamic and static per-CPU memory over all CPUs.
unsigned long pcpu_nr_pages(void);

// Per-CPU area geometry, chosen once at boot.
#define PCPU_MIN_ALLOC_SHIFT 2
#define PCPU_MIN_ALLOC_SIZE (1 << PCPU_MIN_ALLOC_SHIFT)
#define PCPU_MIN_UNIT_SIZE (32 << 10)
// the dynamic region of the first chunk serves early allocations
#define PERCPU_DYNAMIC_EARLY_SIZE (12 << 10)
#define PERCPU_MODULE_RESERVE (8 << 10)
#define PERCPU_DYNAMIC_RESERVE (28 << 10)
// unit-map entry of a unit that no CPU uses
#define PCPU_UNIT_NONE NR_CPUS

// One group of units allocated together (CPUs close to each other).
struct pcpu_group_info {
    int nr_units;
    unsigned long base_offset; // from the chunk base
    unsigned int *cpu_map;     // nr_units CPU numbers, PCPU_UNIT_NONE when unused
};

// Layout of the first chunk; one boot-memory block with the groups and their
// CPU maps behind it.
struct pcpu_alloc_info {
    size_t static_size;
    size_t reserved_size;
    size_t dyn_size;
    size_t unit_size;
    size_t atom_size;
    size_t alloc_size;
    size_t __ai_size; // size of this block, to free it
    int nr_groups;
    pcpu_group_info groups[];
};

// First-chunk allocators the "percpu_alloc" boot option chooses from.
enum pcpu_fc { PCPU_FC_AUTO, PCPU_FC_EMBED, PCPU_FC_PAGE, PCPU_FC_NR };
extern const char *const pcpu_fc_names[PCPU_FC_NR];
extern enum pcpu_fc pcpu_chosen_fc;

typedef int(pcpu_fc_cpu_to_node_fn_t)(int cpu);
typedef int(pcpu_fc_cpu_distance_fn_t)(unsigned int from, unsigned int to);

extern void *pcpu_base_addr;
extern const unsigned long *pcpu_unit_offsets;

[[nodiscard]] pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units);
void pcpu_free_alloc_info(pcpu_alloc_info *ai);
[[nodiscard]] pcpu_alloc_info *pcpu_build_alloc_info(size_t reserved_size, size_t dyn_size,
                                                     size_t atom_size,
                                                     pcpu_fc_cpu_distance_fn_t *cpu_distance_fn);
void pcpu_setup_first_chunk(const pcpu_alloc_info *ai, void *base_addr);
[[nodiscard]] int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
                                         pcpu_fc_cpu_distance_fn_t *cpu_distance_fn,
                                         pcpu_fc_cpu_to_node_fn_t *cpu_to_nd_fn);
[[nodiscard]] int pcpu_page_first_chunk(size_t reserved_size,
                                        pcpu_fc_cpu_to_node_fn_t *cpu_to_nd_fn);
void pcpu_dump_alloc_info(const char *lvl, const pcpu_alloc_info *ai);
// Makes sure page tables down to the last level exist for addr (boot memory).
void pcpu_populate_pte(unsigned long addr);
// Lays out every CPU's per-CPU area and fills __per_cpu_offset.
void setup_per_cpu_areas(void);

// CPUs that exist and that run; the CPU-mask type comes with the bitmaps.
extern unsigned int nr_cpu_ids;
#define for_each_possible_cpu(cpu) for ((cpu) = 0; (cpu) < (int)nr_cpu_ids; (cpu)++)
#define cpu_possible(cpu) ((unsigned int)(cpu) < nr_cpu_ids)
