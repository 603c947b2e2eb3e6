// Stand-ins of address spaces (memory management).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"
#include <ovrel/rmap.h>
#include <ovrel/capability.h>
#include <asm/hugetlb.h>
#ifndef CAP_SYS_ADMIN
#define CAP_SYS_ADMIN 21
#endif
#include <ovrel/maple_tree.h>

// the boot page tables: CnP waits for the kernel page tables
STANDIN void cpu_enable_cnp(const cpu_capability *cap) {}

// memory management: no user address spaces, no memory limit
STANDIN void print_vma_addr(const char *prefix, unsigned long ip) {}
STANDIN int arm64_user_addr_is_mapped(unsigned long addr) { return 0; }
STANDIN void dump_mem_limit(void) {}

// memory policies: user pages come from the local node

STANDIN folio *vma_alloc_folio(gfp_t gfp, int order, vm_area_struct *vma, unsigned long addr,
                               bool hugepage)
{
    return folio_alloc(gfp, order);
}

// TLB: the whole user range of the address space
STANDIN void flush_tlb_mm(mm_struct *mm) { flush_tlb_user_range(mm, 0, TASK_SIZE); }

// security framework: the capability module's decision on commitment
STANDIN int security_vm_enough_memory_mm(mm_struct *mm, long pages)
{
    return __vm_enough_memory(mm, pages, capable(CAP_SYS_ADMIN));
}

// memory areas (vma): the tree of areas is searched directly; stacks do not grow
STANDIN vm_area_struct *find_vma(mm_struct *mm, unsigned long addr)
{
    MA_STATE(mas, &mm->mm_mt, addr, addr);
    return (vm_area_struct *)mas_find(&mas, ~0UL);
}
STANDIN int expand_stack_locked(vm_area_struct *vma, unsigned long address) { return -ENOMEM; }
// no file is mapped before files exist
STANDIN void unlink_file_vma(vm_area_struct *vma) {}
// the mapping call behind the architecture's mmap entry: no user address
// spaces yet
STANDIN unsigned long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot,
                                      unsigned long flags, unsigned long fd, unsigned long pgoff)
{
    return (unsigned long)-ENOSYS;
}

// address-space duplication and release (memory areas): no copy of user
// memory yet, and the last user's put frees nothing
STANDIN mm_struct *dup_mm(task_struct *tsk, mm_struct *oldmm) { return nullptr; }
STANDIN void mmput(mm_struct *mm) {}
// an exiting thread lets go of its address space: the vfork parent wakes
STANDIN void exit_mm_release(task_struct *tsk, mm_struct *mm)
{
    task_lock(tsk);
    completion *vfork_done = tsk->vfork_done;
    tsk->vfork_done = nullptr;
    task_unlock(tsk);
    if (vfork_done)
        complete_all(vfork_done);
}

// user address spaces (memory areas): none can be made yet
STANDIN mm_struct *mm_alloc(void) { return nullptr; }
STANDIN unsigned long vm_mmap(file *filp, unsigned long addr, unsigned long len, unsigned long prot,
                              unsigned long flag, unsigned long offset)
{
    return (unsigned long)-ENOMEM;
}

// temporary kernel mappings of pages: every page is in the linear map
#include <ovrel/highmem.h>
STANDIN void *kmap_local_page(page *pg) { return page_address(pg); }
STANDIN void kunmap_local(const void *addr) {}
