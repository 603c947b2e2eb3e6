#pragma once
// Simulated physical memory of the host tests: `size` bytes at `mem` stand
// for the physical range [phys, phys + size) (phys_to_virt / virt_to_phys).
#include <ovrel/types.h>

void host_physmem_map(phys_addr_t phys, void *mem, size_t size);
// Stack dumps requested by code under test (dump_stack).
extern int host_stack_dumps;
