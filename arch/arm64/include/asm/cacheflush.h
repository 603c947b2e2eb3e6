#pragma once
// Cache maintenance by virtual-address range [start, end), to the points of
// unification (instruction fetch sees the data), coherency (every observer,
// DMA included) and persistence.
#include <ovrel/types.h>

struct page;

void caches_clean_inval_pou(unsigned long start, unsigned long end);
void icache_inval_pou(unsigned long start, unsigned long end);
void dcache_clean_inval_poc(unsigned long start, unsigned long end);
void dcache_clean_pou(unsigned long start, unsigned long end);
void dcache_clean_pop(unsigned long start, unsigned long end);
// In assembly, usable with the MMU off (the primary entry's).
extern "C" void dcache_inval_poc(unsigned long start, unsigned long end);
extern "C" void dcache_clean_poc(unsigned long start, unsigned long end);

// Instruction and data caches coherent for [start, end) of kernel memory.
void sync_icache_aliases(unsigned long start, unsigned long end);
void flush_dcache_page(page *page);

// Persistent memory.
void arch_wb_cache_pmem(void *addr, size_t size);
void arch_invalidate_pmem(void *addr, size_t size);

// Non-coherent DMA, by physical address; direction 1 is "to the device".
void arch_sync_dma_for_device(phys_addr_t paddr, size_t size, int dir);
void arch_sync_dma_for_cpu(phys_addr_t paddr, size_t size, int dir);
void arch_dma_prep_coherent(page *page, size_t size);
