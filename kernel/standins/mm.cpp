// Stand-ins of address spaces (memory management).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"
#include <ovrel/rmap.h>
#include <ovrel/capability.h>
#include <asm/hugetlb.h>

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

// reverse mapping of anonymous pages: one shared root stands for every
// anon_vma; there is nothing to link, clone or unlink
static anon_vma standin_anon_vma = {.root = &standin_anon_vma,
                                    .rwsem = __RWSEM_INITIALIZER(standin_anon_vma.rwsem)};
STANDIN int __anon_vma_prepare(vm_area_struct *vma)
{
    vma->anon_vma = &standin_anon_vma;
    return 0;
}
STANDIN int anon_vma_clone(vm_area_struct *dst, vm_area_struct *src) { return 0; }
STANDIN int anon_vma_fork(vm_area_struct *vma, vm_area_struct *pvma)
{
    vma->anon_vma = nullptr;
    return 0;
}
STANDIN void unlink_anon_vmas(vm_area_struct *vma) { vma->anon_vma = nullptr; }
STANDIN void anon_vma_interval_tree_insert(anon_vma_chain *node, rb_root_cached *root) {}
STANDIN void anon_vma_interval_tree_remove(anon_vma_chain *node, rb_root_cached *root) {}

// page tables at fork and user-page population: no user page is mapped yet
STANDIN int copy_page_range(vm_area_struct *dst_vma, vm_area_struct *src_vma) { return 0; }
STANDIN int __mm_populate(unsigned long start, unsigned long len, int ignore_errors) { return 0; }
STANDIN long populate_vma_page_range(vm_area_struct *vma, unsigned long start, unsigned long end,
                                     int *locked)
{
    return 0;
}
// TLB: the whole user range of the address space
STANDIN void flush_tlb_mm(mm_struct *mm) { flush_tlb_user_range(mm, 0, TASK_SIZE); }

// security framework: the capability module's decision on commitment
STANDIN int security_vm_enough_memory_mm(mm_struct *mm, long pages)
{
    // only the strict policy looks at the admin right
    int admin = sysctl_overcommit_memory != OVERCOMMIT_NEVER || capable(CAP_SYS_ADMIN);
    return __vm_enough_memory(mm, pages, admin);
}
