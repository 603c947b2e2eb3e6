#pragma once
// Kernel TLB maintenance that the page-table code shares.
#include <ovrel/types.h>
#include <asm/barrier.h>

// A kernel table is being freed: the walk caches may still hold it.
static inline void flush_tlb_kernel_pgtable(unsigned long addr)
{
    dsb(ishst);
    __asm__ volatile("tlbi vaae1is, %0" ::"r"(addr >> 12) : "memory");
    dsb(ish);
    isb();
}
