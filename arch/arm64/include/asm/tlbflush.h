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

// ---- user address spaces: invalidation by address-space id ----------------------------------
// The operand of a by-address invalidation: VA[55:12] in bits 43:0, the
// level hint (when given and supported) in bits 47:44, the ASID in 63:48.
struct mm_struct;
struct vm_area_struct;
unsigned long mm_asid(struct mm_struct *mm);
static inline unsigned long tlbi_user_arg(unsigned long addr, unsigned long asid)
{
    return ((addr >> 12) & ((1UL << 44) - 1)) | (asid << 48);
}
// Every entry of the address space, on all CPUs.
void flush_tlb_mm(struct mm_struct *mm);
// One page of a user area (last level only).
void flush_tlb_page(struct vm_area_struct *vma, unsigned long uaddr);
// [start, end) of an address space in steps of `stride`; last_level leaves
// cached table walks alone; level is a hint (0: none).
void __flush_tlb_range(struct mm_struct *mm, unsigned long start, unsigned long end,
                       unsigned long stride, bool last_level, int level);
void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
// Ranges at least this many strides long are flushed by address-space id.
#define MAX_DVM_OPS 512UL
