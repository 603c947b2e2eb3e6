// Stand-ins of address spaces (memory management).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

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
