// Generic operations that change one PTE or PMD and flush it, and the
// spare PTE tables deposited under a huge middle entry.
//
// Locking: entries change by atomic exchanges; deposit and withdraw run
// under the middle table's lock.
#include <ovrel/pgtable.h>
#include <ovrel/kernel.h>
#include <ovrel/list.h>
#include <ovrel/mm.h>
#include "memory_internal.h"

pte_t ptep_clear_flush(vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
    mm_struct *mm = vma->vm_mm;
    pte_t pte = ptep_get_and_clear(mm, address, ptep);
    // only a valid entry can be cached; with a batched flush pending any
    // present one may still be
    bool cached = pte_valid(pte) ||
                  (atomic_read(&mm->tlb_flush_pending) && pte_present(pte));
    if (cached)
        flush_tlb_page(vma, address);
    return pte;
}

static void flush_pmd_tlb_range(vm_area_struct *vma, unsigned long address)
{
    __flush_tlb_range(vma->vm_mm, address, address + PMD_SIZE, PMD_SIZE, false, 2);
}

bool pmdp_clear_flush_young(vm_area_struct *vma, unsigned long address, pmd_t *pmdp)
{
    pmd_t old = __atomic_fetch_and(pmdp, ~PTE_AF, __ATOMIC_RELAXED);
    bool young = old & PTE_AF;
    if (young)
        flush_pmd_tlb_range(vma, address);
    return young;
}

pmd_t pmdp_huge_clear_flush(vm_area_struct *vma, unsigned long address, pmd_t *pmdp)
{
    pmd_t pmd = __atomic_exchange_n(pmdp, 0UL, __ATOMIC_RELAXED);
    flush_pmd_tlb_range(vma, address);
    return pmd;
}

pmd_t pmdp_invalidate(vm_area_struct *vma, unsigned long address, pmd_t *pmdp)
{
    pmd_t old = pmdp_get(pmdp);
    while (!__atomic_compare_exchange_n(pmdp, &old, (old & ~PTE_VALID) | PMD_PRESENT_INVALID,
                                        false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    flush_pmd_tlb_range(vma, address);
    return old;
}

pmd_t pmdp_invalidate_ad(vm_area_struct *vma, unsigned long address, pmd_t *pmdp)
{
    return pmdp_invalidate(vma, address, pmdp);
}

pmd_t pmdp_collapse_flush(vm_area_struct *vma, unsigned long address, pmd_t *pmdp)
{
    pmd_t pmd = __atomic_exchange_n(pmdp, 0UL, __ATOMIC_RELAXED);
    // the cached translations are PTEs: a 4 KB stride, no level hint
    __flush_tlb_range(vma->vm_mm, address, address + PMD_SIZE, PAGE_SIZE, false, 0);
    return pmd;
}

static void assert_pmd_locked(mm_struct *mm, pmd_t *pmdp)
{
    BUG_ON(!spin_is_locked(pmd_lockptr(mm, pmdp)));
}

void pgtable_trans_huge_deposit(mm_struct *mm, pmd_t *pmdp, page *pgtable)
{
    assert_pmd_locked(mm, pmdp);
    page *&last = pmd_huge_pte_slot(virt_to_table_page(pmdp));
    if (!last)
        INIT_LIST_HEAD(&pgtable->lru);
    else
        list_add(&pgtable->lru, &last->lru);
    last = pgtable;
}

page *pgtable_trans_huge_withdraw(mm_struct *mm, pmd_t *pmdp)
{
    assert_pmd_locked(mm, pmdp);
    page *&last = pmd_huge_pte_slot(virt_to_table_page(pmdp));
    page *pgtable = last;
    if (list_empty(&pgtable->lru)) {
        last = nullptr;
    } else {
        last = list_first_entry(&pgtable->lru, page, lru);
        list_del(&pgtable->lru);
    }
    return pgtable;
}
