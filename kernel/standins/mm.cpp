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

// reverse mapping of anonymous pages: no anon_vma exists yet, so there is
// nothing to link, clone or unlink
STANDIN int __anon_vma_prepare(vm_area_struct *vma) { return 0; }
STANDIN int anon_vma_clone(vm_area_struct *dst, vm_area_struct *src) { return 0; }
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
    return __vm_enough_memory(mm, pages, capable(CAP_SYS_ADMIN));
}
// reverse mapping (rmap): map counts are kept, nothing is linked, so no
// reverse-map walk can find a mapping; every area shares one root
static anon_vma standin_anon_vma;
STANDIN int anon_vma_prepare(vm_area_struct *vma)
{
    if (!vma->anon_vma)
        vma->anon_vma = &standin_anon_vma;
    return 0;
}
STANDIN void unlink_anon_vmas(vm_area_struct *vma) { vma->anon_vma = nullptr; }
STANDIN void folio_add_new_anon_rmap(folio *f, vm_area_struct *vma, unsigned long address)
{
    f->page.mapping = (address_space *)((unsigned long)vma->anon_vma | PAGE_MAPPING_ANON);
    f->page.index = vma->vm_pgoff + ((address - vma->vm_start) >> PAGE_SHIFT);
    atomic_set(&f->page._mapcount, 0);
    set_bit(PG_mappedtodisk, &f->page.flags); // mapped by this address space only
}
STANDIN void folio_add_anon_rmap_ptes(folio *f, page *pg, int nr, vm_area_struct *vma,
                                      unsigned long address, rmap_t flags)
{
    for (int i = 0; i < nr; i++) {
        atomic_inc(&pg[i]._mapcount);
        if (flags & RMAP_EXCLUSIVE)
            set_bit(PG_mappedtodisk, &pg[i].flags);
    }
}
STANDIN void folio_add_file_rmap_ptes(folio *f, page *pg, int nr, vm_area_struct *vma)
{
    for (int i = 0; i < nr; i++)
        atomic_inc(&pg[i]._mapcount);
}
STANDIN void folio_remove_rmap_ptes(folio *f, page *pg, int nr, vm_area_struct *vma)
{
    for (int i = 0; i < nr; i++)
        atomic_dec(&pg[i]._mapcount);
}
STANDIN void page_move_anon_rmap(page *pg, vm_area_struct *vma)
{
    folio *f = page_folio(pg);
    f->page.mapping = (address_space *)((unsigned long)vma->anon_vma | PAGE_MAPPING_ANON);
    set_bit(PG_mappedtodisk, &pg->flags);
}

// memory areas (vma): the tree of areas is searched directly; stacks do not grow
STANDIN vm_area_struct *find_vma(mm_struct *mm, unsigned long addr)
{
    MA_STATE(mas, &mm->mm_mt, addr, addr);
    return (vm_area_struct *)mas_find(&mas, ~0UL);
}
STANDIN int expand_stack_locked(vm_area_struct *vma, unsigned long address) { return -ENOMEM; }
STANDIN int anon_vma_fork(vm_area_struct *vma, vm_area_struct *pvma)
{
    vma->anon_vma = pvma->anon_vma;
    return 0;
}
// no file is mapped before files exist
STANDIN void unlink_file_vma(vm_area_struct *vma) {}
