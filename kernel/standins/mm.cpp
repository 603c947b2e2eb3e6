// Stand-ins of address spaces (memory management).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"
#include <ovrel/rmap.h>
#include <ovrel/capability.h>
#include <asm/hugetlb.h>
#ifndef CAP_SYS_ADMIN
#define CAP_SYS_ADMIN 21
#endif

// the boot page tables: CnP waits for the kernel page tables
STANDIN void cpu_enable_cnp(const cpu_capability *cap) {}

// memory management: no user address spaces, no memory limit
STANDIN void print_vma_addr(const char *prefix, unsigned long ip) {}
STANDIN int arm64_user_addr_is_mapped(unsigned long addr) { return 0; }
STANDIN void dump_mem_limit(void) {}

// address spaces (memory management): no task has user memory yet, so no
// area is ever found and every user fault is a segmentation fault

STANDIN vm_area_struct *lock_mm_and_find_vma(mm_struct *mm, unsigned long addr, pt_regs *regs)
{
    return nullptr;
}
STANDIN vm_fault_t handle_mm_fault(vm_area_struct *vma, unsigned long address, unsigned int flags,
                                   pt_regs *regs)
{
    return VM_FAULT_SIGSEGV;
}
STANDIN folio *vma_alloc_folio(gfp_t gfp, int order, vm_area_struct *vma, unsigned long addr,
                               bool hugepage)
{
    return folio_alloc(gfp, order);
}

#include <ovrel/sparse.h>
#include <ovrel/rmap.h>

// page tables (fault): one lock per address space, no zero page, every
// valid frame a normal page
STANDIN spinlock *pte_lockptr(mm_struct *mm, u64 *pmd) { return &mm->page_table_lock; }
STANDIN spinlock *pmd_lockptr(mm_struct *mm, u64 *pmd) { return &mm->page_table_lock; }
STANDIN bool is_zero_pfn(unsigned long pfn) { return false; }
STANDIN page *vm_normal_page(vm_area_struct *vma, unsigned long addr, u64 pte)
{
    unsigned long pfn = (pte & PTE_ADDR_MASK) >> PAGE_SHIFT;
    return pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr;
}
STANDIN void flush_tlb_page(vm_area_struct *vma, unsigned long uaddr)
{
    flush_tlb_user_page(vma->vm_mm, uaddr);
}
STANDIN u64 ptep_clear_flush(vm_area_struct *vma, unsigned long address, u64 *ptep)
{
    u64 old = __atomic_exchange_n(ptep, 0UL, __ATOMIC_SEQ_CST);
    if (old & PTE_VALID)
        flush_tlb_page(vma, address);
    return old;
}
// page tables at fork: no user page is mapped yet
STANDIN int copy_page_range(vm_area_struct *dst_vma, vm_area_struct *src_vma) { return 0; }
// TLB: the whole user range of the address space
STANDIN void flush_tlb_mm(mm_struct *mm) { flush_tlb_user_range(mm, 0, TASK_SIZE); }

// security framework: the capability module's decision on commitment
STANDIN int security_vm_enough_memory_mm(mm_struct *mm, long pages)
{
    return __vm_enough_memory(mm, pages, capable(CAP_SYS_ADMIN));
}
