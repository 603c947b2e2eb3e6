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

// memory management: no memory limit
STANDIN void dump_mem_limit(void) {}

// memory policies: user pages come from the local node

STANDIN folio *vma_alloc_folio(gfp_t gfp, int order, vm_area_struct *vma, unsigned long addr,
                               bool hugepage)
{
    return folio_alloc(gfp, order);
}

// security framework: the capability module's decision on commitment
STANDIN int security_vm_enough_memory_mm(mm_struct *mm, long pages)
{
    return __vm_enough_memory(mm, pages, capable(CAP_SYS_ADMIN));
}

// temporary kernel mappings of pages: every page is in the linear map
#include <ovrel/highmem.h>
STANDIN void *kmap_local_page(page *pg) { return page_address(pg); }
STANDIN void kunmap_local(const void *addr) {}
// an atomic mapping: the linear-map address as well (nothing disables page
// faults yet, so its users fault their sources in beforehand)
STANDIN void *kmap_atomic(page *pg) { return page_address(pg); }
STANDIN void kunmap_atomic(const void *addr) {}
