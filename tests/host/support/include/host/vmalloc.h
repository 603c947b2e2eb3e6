#pragma once
// Host stand-in of the kernel page tables of the vmalloc range: mappings
// are recorded per 4 KB page (address -> page or physical address) and TLB
// flushes are counted, for the vmalloc host tests.
#include <ovrel/types.h>
#include <stddef.h>

// Pages currently mapped in the simulated tables.
size_t host_vmap_mapped_pages();
// The next n page mappings succeed, later ones fail with -ENOMEM (-1: never).
void host_vmap_fail_after(long n);
// Forgets every mapping (between tests that expect a clean table).
void host_vmap_reset();

struct host_tlb_state {
    unsigned long flushes;
    unsigned long start, end; // the last flushed range
};
extern host_tlb_state host_tlb;
