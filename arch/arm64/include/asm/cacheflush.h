#pragma once
// Cache maintenance by virtual-address range [start, end), to the points of
// unification (instruction fetch sees the data), coherency (every observer,
// DMA included) and persistence.
#include <ovrel/types.h>

struct page;
struct vm_area_struct;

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
// The same for a user range; 0, or -EFAULT when a user line faults.
extern "C" int caches_clean_inval_user_pou(unsigned long start, unsigned long end);
// Makes a user executable page coherent once, when it is mapped (the page
// of the entry; all of it for a compound page).
void __sync_icache_dcache(u64 pte);

// Page copies through the linear map; the user forms keep the
// instruction cache of the destination right.
void copy_highpage(page *to, page *from);
void copy_user_highpage(page *to, page *from, unsigned long vaddr, vm_area_struct *vma);
void copy_to_user_page(vm_area_struct *vma, page *pg, unsigned long uaddr, void *dst,
                       const void *src, unsigned long len);

// Persistent memory.
void arch_wb_cache_pmem(void *addr, size_t size);
void arch_invalidate_pmem(void *addr, size_t size);

// Non-coherent DMA, by physical address; direction 1 is "to the device".
void arch_sync_dma_for_device(phys_addr_t paddr, size_t size, int dir);
void arch_sync_dma_for_cpu(phys_addr_t paddr, size_t size, int dir);
void arch_dma_prep_coherent(page *page, size_t size);
