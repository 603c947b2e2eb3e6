#pragma once
// Kernel TLB maintenance that the page-table code shares.
#include <ovrel/types.h>
#include <asm/barrier.h>

// The operand of a by-address TLB invalidation of a kernel page: VA[55:12]
// in bits 43:0 and nothing above. Bits 47:44 are a level hint on CPUs that
// have one; the upper bits of a kernel address would make it a wrong hint,
// and a wrong hint lets the invalidation leave the entry in the TLB.
static inline unsigned long tlbi_kernel_page_arg(unsigned long addr)
{
    return (addr >> 12) & ((1UL << 44) - 1);
}

// A kernel table is being freed: the walk caches may still hold it.
static inline void flush_tlb_kernel_pgtable(unsigned long addr)
{
    dsb(ishst);
    __asm__ volatile("tlbi vaae1is, %0" ::"r"(tlbi_kernel_page_arg(addr)) : "memory");
    dsb(ish);
    isb();
}
