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

// the mapping call behind the architecture's mmap entry: no user address
// spaces yet
STANDIN unsigned long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot,
                                      unsigned long flags, unsigned long fd, unsigned long pgoff)
{
    return (unsigned long)-ENOSYS;
}

// user address spaces (memory areas): none can be made yet
STANDIN mm_struct *mm_alloc(void) { return nullptr; }
STANDIN unsigned long vm_mmap(file *filp, unsigned long addr, unsigned long len, unsigned long prot,
                              unsigned long flag, unsigned long offset)
{
    return (unsigned long)-ENOMEM;
}
