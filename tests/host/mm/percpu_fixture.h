#pragma once
#include "percpu_names.h"
#include "../../../mm/percpu-internal.h"
#include <ovrel/memblock.h>
#include <gtest/gtest.h>

struct pcpu_test_vm_stats {
    long mapped, unmapped, flushes, ptes;
};
extern pcpu_test_vm_stats pcpu_vm_stats;

// Fresh boot memory, allocator state and static section, with nr_cpus
// possible CPUs.
void pcpu_test_boot_reset(unsigned int nr_cpus);
void pcpu_test_release_chunks();
void pcpu_test_teardown();
phys_addr_t pcpu_test_boot_reserved();
bool pcpu_test_is_mapped(const void *addr);
long pcpu_test_vm_areas_live();
void pcpu_test_fail_vm_areas_after(long n);
void pcpu_test_fail_vmap_after(long n);
int percpu_alloc_setup(char *str);

// cpu's copy of a per-CPU pointer.
static inline char *pcpu_test_cpu_ptr(const void *ptr, unsigned int cpu)
{
    return (char *)ptr - pcpu_test_static + (char *)pcpu_base_addr + pcpu_unit_offsets[cpu];
}

// The chunk's hints, counters and boundaries against a recomputation from
// its bitmaps; reports through gtest failures.
void pcpu_test_check_chunk(pcpu_chunk *chunk);
// Every chunk in the slots, and the global empty-page count.
void pcpu_test_check_all();
