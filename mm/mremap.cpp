// Moving page tables inside one address space: the page-table move that
// remapping an area rests on. Exec uses it to slide the argument stack from
// the top of user space down to its final place.
// FIXME: the mremap system call itself (growing, shrinking and moving areas)
// builds on this move.
#include <ovrel/bug.h>
#include <ovrel/mm.h>
#include <ovrel/mm_types.h>
#include <ovrel/pgtable.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

// The PMD entry covering addr, or null when no table exists there (or the
// range is mapped by a huge entry, which this move does not split).
static pmd_t *get_old_pmd(mm_struct *mm, unsigned long addr)
{
    pgd_t *pgd = pgd_offset(mm, addr);
    if (pgd_none_or_clear_bad(pgd))
        return nullptr;
    pud_t *pud = pud_offset(pgd, addr);
    if (pud_none_or_clear_bad(pud))
        return nullptr;
    pmd_t *pmd = pmd_offset(pud, addr);
    if (pmd_none(pmdp_get(pmd)) || !pmd_table(pmdp_get(pmd)))
        return nullptr;
    return pmd;
}

// Moves the entries of one PTE table's worth of [old_addr, old_end) to
// new_addr: false when a destination table could not be allocated.
static bool move_ptes(vm_area_struct *vma, pmd_t *old_pmd, unsigned long old_addr, unsigned long old_end,
                      unsigned long new_addr)
{
    mm_struct *mm = vma->vm_mm;
    for (; old_addr < old_end; old_addr += PAGE_SIZE, new_addr += PAGE_SIZE) {
        spinlock_t *old_ptl;
        pte_t *old_pte = pte_offset_map_lock(mm, old_pmd, old_addr, &old_ptl);
        if (!old_pte)
            return true;
        pte_t pte = ptep_get(old_pte);
        if (pte_none(pte)) {
            pte_unmap_unlock(old_pte, old_ptl);
            continue;
        }
        pte = ptep_get_and_clear(mm, old_addr, old_pte);
        pte_unmap_unlock(old_pte, old_ptl);
        flush_tlb_page(vma, old_addr);

        spinlock_t *new_ptl;
        pte_t *new_pte = __get_locked_pte(mm, new_addr, &new_ptl);
        if (!new_pte) {
            // put it back so nothing is lost; the caller sees a short move
            spinlock_t *ptl;
            old_pte = pte_offset_map_lock(mm, old_pmd, old_addr, &ptl);
            set_pte_at(mm, old_addr, old_pte, pte);
            pte_unmap_unlock(old_pte, ptl);
            return false;
        }
        set_pte_at(mm, new_addr, new_pte, pte);
        pte_unmap_unlock(new_pte, new_ptl);
    }
    return true;
}

unsigned long move_page_tables(vm_area_struct *vma, unsigned long old_addr, vm_area_struct *new_vma,
                               unsigned long new_addr, unsigned long len, bool need_rmap_locks)
{
    // Anonymous pages keep their rmap index: the caller moves the area with
    // an unchanged page offset, so no rmap lock is needed for exec's move.
    (void)need_rmap_locks;
    (void)new_vma;
    unsigned long old_end = old_addr + len;
    unsigned long moved = 0;
    // Only downward moves are made (exec): walking forward, every
    // destination lies below sources not yet moved, so overlapping ranges
    // never overwrite an entry before it moved.
    if (WARN_ON_ONCE(new_addr > old_addr))
        return 0;
    while (old_addr < old_end) {
        unsigned long extent = pmd_addr_end(old_addr, old_end) - old_addr;
        pmd_t *old_pmd = get_old_pmd(vma->vm_mm, old_addr);
        if (old_pmd && !move_ptes(vma, old_pmd, old_addr, old_addr + extent, new_addr))
            break;
        old_addr += extent;
        new_addr += extent;
        moved += extent;
    }
    return moved;
}
