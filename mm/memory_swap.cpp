// Faults on entries that are not usable as they stand: swap-format entries
// (a swapped-out page, a page under migration, a poisoned page, a marker)
// and NUMA-hinting entries (present but made inaccessible by the balancer).
//
// Locking: entered without the PTE lock, under the mmap read lock; every
// change re-checks the entry against orig_pte under the PTE lock.
#include <ovrel/pgtable.h>
#include <ovrel/kernel.h>
#include <ovrel/mm.h>
#include "memory_internal.h"

// Swap types that are not swap areas.
#define SWP_HWPOISON 27
#define SWP_MIGRATION_READ 28
#define SWP_MIGRATION_READ_EXCLUSIVE 29
#define SWP_MIGRATION_WRITE 30
#define SWP_PTE_MARKER 31

vm_fault_t do_swap_page(vm_fault *vmf)
{
    vmf->pte = nullptr;
    unsigned int type = pte_swp_type(vmf->orig_pte);
    switch (type) {
    case SWP_HWPOISON:
        return VM_FAULT_POISON;
    case SWP_PTE_MARKER:
        return VM_FAULT_SIGBUS;
    case SWP_MIGRATION_READ:
    case SWP_MIGRATION_READ_EXCLUSIVE:
    case SWP_MIGRATION_WRITE:
        // FIXME: waiting for the migration comes with page migration; the
        // access faults again meanwhile
        return 0;
    default:
        break;
    }
    // FIXME: swap areas come with reclaim and swap. No area exists, so the
    // swap device lookup finds none and the fault answers as for an area
    // being switched off.
    return 0;
}

vm_fault_t do_numa_page(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    bool was_writable = pte_write(vmf->orig_pte);

    vmf->ptl = pte_lockptr(vma->vm_mm, READ_ONCE(*vmf->pmd));
    ptl_lock(vmf->ptl);
    if (unlikely(ptep_get(vmf->pte) != vmf->orig_pte)) {
        ptl_unlock(vmf->ptl);
        return 0;
    }
    // FIXME: choosing a node and migrating the page (and the task's NUMA
    // fault statistics) come with NUMA balancing; the page always stays and
    // the entry is restored with the area's protection
    pte_t old = ptep_get_and_clear(vma->vm_mm, vmf->address, vmf->pte);
    pte_t entry = pte_mkyoung(pte_modify(old, vma->vm_page_prot));
    if (was_writable)
        entry = pte_mkwrite(entry);
    set_pte_at(vma->vm_mm, vmf->address, vmf->pte, entry);
    ptl_unlock(vmf->ptl);
    return 0;
}
