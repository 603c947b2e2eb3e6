// Moving page tables inside one address space: the page-table move that
// remapping an area rests on. Exec uses it to slide the argument stack from
// the top of user space down to its final place.
// FIXME: the mremap system call itself (growing, shrinking and moving
// areas) and the moves of whole 1 GiB and 2 MiB table entries build on
// this; entries are moved one by one until then.
#include <ovrel/bug.h>
#include <ovrel/mm.h>
#include <ovrel/mm_types.h>
#include <ovrel/pgtable.h>
#include <ovrel/rmap.h>
#include <ovrel/sched.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

// The middle-level entry covering addr, or null when no table exists there
// (or a huge entry maps it: this configuration makes none).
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

// The middle-level slot for addr, allocating the upper tables: null
// without memory.
static pmd_t *alloc_new_pmd(mm_struct *mm, unsigned long addr)
{
    pud_t *pud = pud_alloc(mm, pgd_offset(mm, addr), addr);
    if (!pud)
        return nullptr;
    return pmd_alloc(mm, pud, addr);
}

// Moves the entries of [old_addr, old_end) (inside one last-level table) to
// new_addr under both tables' locks; the old range leaves the TLB before
// the locks are dropped.
static void move_ptes(vm_area_struct *vma, pmd_t *old_pmd, unsigned long old_addr, unsigned long old_end,
                      pmd_t *new_pmd, unsigned long new_addr, bool need_rmap_locks)
{
    mm_struct *mm = vma->vm_mm;
    anon_vma *av = need_rmap_locks ? vma->anon_vma : nullptr;
    if (av)
        anon_vma_lock_write(av);

    spinlock_t *old_ptl;
    pte_t *old_pte = pte_offset_map_lock(mm, old_pmd, old_addr, &old_ptl);
    if (!old_pte) {
        if (av)
            anon_vma_unlock_write(av);
        return;
    }
    spinlock_t *new_ptl = pte_lockptr(mm, pmdp_get(new_pmd));
    if (new_ptl != old_ptl)
        ptl_lock_nested(new_ptl);
    pte_t *new_pte = pte_offset_kernel(new_pmd, new_addr);

    unsigned long start = old_addr;
    bool present = false;
    for (; old_addr < old_end; old_pte++, new_pte++, old_addr += PAGE_SIZE, new_addr += PAGE_SIZE) {
        if (pte_none(ptep_get(old_pte)))
            continue;
        pte_t pte = ptep_get_and_clear(mm, old_addr, old_pte);
        present |= pte_present(pte);
        set_pte_at(mm, new_addr, new_pte, pte);
    }
    if (present)
        flush_tlb_range(vma, start, old_end);

    if (new_ptl != old_ptl)
        ptl_unlock(new_ptl);
    pte_unmap_unlock(old_pte, old_ptl);
    if (av)
        anon_vma_unlock_write(av);
}

// Distance from addr to the next boundary of a power-of-two size.
static unsigned long to_boundary(unsigned long addr, unsigned long size)
{
    return ((addr + size) & ~(size - 1)) - addr;
}

unsigned long move_page_tables(vm_area_struct *vma, unsigned long old_addr, vm_area_struct *new_vma,
                               unsigned long new_addr, unsigned long len, bool need_rmap_locks)
{
    (void)new_vma; // the same address space: one set of tables
    if (!len)
        return 0;
    // FIXME: memory notifiers are told of the range once they exist
    mm_struct *mm = vma->vm_mm;
    unsigned long old_end = old_addr + len;
    unsigned long moved = 0;
    while (old_addr < old_end) {
        cond_resched();
        unsigned long extent = to_boundary(old_addr, PMD_SIZE);
        if (extent > old_end - old_addr)
            extent = old_end - old_addr;
        if (extent > to_boundary(new_addr, PMD_SIZE))
            extent = to_boundary(new_addr, PMD_SIZE);

        pmd_t *old_pmd = get_old_pmd(mm, old_addr);
        if (old_pmd) {
            pmd_t *new_pmd = alloc_new_pmd(mm, new_addr);
            if (!new_pmd || pte_alloc(mm, new_pmd))
                break;
            move_ptes(vma, old_pmd, old_addr, old_addr + extent, new_pmd, new_addr, need_rmap_locks);
        }
        old_addr += extent;
        new_addr += extent;
        moved += extent;
    }
    return moved;
}
