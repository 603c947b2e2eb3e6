// The mapped-page walk: given a run of frames of one folio and one area
// that may map them, return each page-table entry of the area that maps
// one of them, one per call, with its page-table lock held.
//
// Upper levels are read without locks (the reverse-map lock keeps the area
// and its tables in place); every answer is re-checked under the lock that
// protects it.
#include <ovrel/rmap.h>
#include <ovrel/spinlock.h>
#include <ovrel/errno.h>
#include "upt.h"

void page_vma_mapped_walk_done(mapped_walk *pvmw) __no_thread_safety_analysis // releases the lock a walk returned with
{
    if (pvmw->ptl)
        spin_unlock(pvmw->ptl);
    pvmw->ptl = nullptr;
    pvmw->pte = nullptr;
}

static bool not_found(mapped_walk *pvmw)
{
    page_vma_mapped_walk_done(pvmw);
    return false;
}

static bool pvmw_candidate(const mapped_walk *pvmw, u64 pte)
{
    // FIXME: migration entries are looked for once migration exists; none
    // is ever installed in this configuration.
    if (pvmw->flags & MAPPED_WALK_MIGRATION)
        return false;
    return upte_present(pte);
}

static bool pvmw_match(const mapped_walk *pvmw, u64 pte)
{
    if (!pvmw_candidate(pvmw, pte))
        return false;
    unsigned long pfn = upte_pfn(pte);
    return pfn >= pvmw->pfn && pfn - pvmw->pfn < pvmw->nr_pages;
}

// Takes the PTE-table lock of the current table if not held yet.
static void pvmw_lock(mapped_walk *pvmw) __no_thread_safety_analysis // held across calls of the walk
{
    if (!pvmw->ptl) {
        pvmw->ptl = pte_lockptr(pvmw->vma->vm_mm, READ_ONCE(*pvmw->pmd));
        spin_lock(pvmw->ptl);
    }
}

// First address after the frames in the area.
static unsigned long pvmw_end(const mapped_walk *pvmw)
{
    const vm_area_struct *vma = pvmw->vma;
    if (pvmw->nr_pages == 1)
        return pvmw->address + PAGE_SIZE;
    unsigned long off = pvmw->pgoff + pvmw->nr_pages;
    if (off < vma->vm_pgoff)
        return vma->vm_end;
    unsigned long end = vma->vm_start + ((off - vma->vm_pgoff) << PAGE_SHIFT);
    if (end > vma->vm_end || end < vma->vm_start)
        return vma->vm_end;
    return end;
}

// Moves the address to the next boundary of `size`; false when it wrapped.
static bool step_to(mapped_walk *pvmw, unsigned long size)
{
    unsigned long next = (pvmw->address & ~(size - 1)) + size;
    if (next == 0) {
        pvmw->address = ~0UL;
        return false;
    }
    pvmw->address = next;
    return true;
}

bool page_vma_mapped_walk(mapped_walk *pvmw) __no_thread_safety_analysis // returns with the entry's lock held
{
    mm_struct *mm = pvmw->vma->vm_mm;

    // a huge PMD is the only mapping there can be
    if (pvmw->pmd && !pvmw->pte)
        return not_found(pvmw);
    // FIXME: huge-TLB areas are walked with the huge-page size once they exist.

    unsigned long end = pvmw_end(pvmw);
    u64 pgd, pud, pmde;
    if (pvmw->pte)
        goto next_pte;

restart:
    do {
        pgd = READ_ONCE(*upgd_slot(mm, pvmw->address));
        if (!uent_table(pgd)) {
            if (!step_to(pvmw, PGDIR_SIZE))
                return not_found(pvmw);
            continue;
        }
        pud = READ_ONCE(*upud_slot(pgd, pvmw->address));
        if (!uent_table(pud)) {
            if (!step_to(pvmw, PUD_SIZE))
                return not_found(pvmw);
            continue;
        }
        pvmw->pmd = upmd_slot(pud, pvmw->address);
        pmde = READ_ONCE(*pvmw->pmd);
        // FIXME: huge, migration and device PMDs are matched here once
        // transparent huge pages exist; none is created today.
        if (!uent_table(pmde)) {
            if (!step_to(pvmw, PMD_SIZE))
                return not_found(pvmw);
            continue;
        }

        // PTE level
        pvmw->pte = upte_slot(pmde, pvmw->address);
        if (!(pvmw->flags & MAPPED_WALK_SYNC) && !pvmw_candidate(pvmw, READ_ONCE(*pvmw->pte)))
            goto next_pte;
        pvmw_lock(pvmw);
        for (;;) {
            if (pvmw_match(pvmw, READ_ONCE(*pvmw->pte)))
                return true;
next_pte:
            do {
                pvmw->address += PAGE_SIZE;
                if (pvmw->address >= end || pvmw->address == 0)
                    return not_found(pvmw);
                if ((pvmw->address & (PMD_SIZE - 1)) == 0) {
                    // crossed into another PTE table
                    if (pvmw->ptl) {
                        spin_unlock(pvmw->ptl);
                        pvmw->ptl = nullptr;
                    }
                    pvmw->pte = nullptr;
                    goto restart;
                }
                pvmw->pte++;
                if ((pvmw->flags & MAPPED_WALK_SYNC) && !pvmw->ptl)
                    pvmw_lock(pvmw);
            } while (!pvmw_candidate(pvmw, READ_ONCE(*pvmw->pte)));
            pvmw_lock(pvmw);
        }
    } while (pvmw->address < end);
    return not_found(pvmw);
}

int page_mapped_in_vma(page *pg, vm_area_struct *vma)
{
    unsigned long address = vma_address(pg, vma);
    if (address == (unsigned long)-EFAULT)
        return 0;
    mapped_walk pvmw = {
        .pfn = page_to_pfn(pg),
        .nr_pages = 1,
        .vma = vma,
        .address = address,
        .flags = MAPPED_WALK_SYNC,
    };
    if (!page_vma_mapped_walk(&pvmw))
        return 0;
    page_vma_mapped_walk_done(&pvmw);
    return 1;
}

u64 *mm_find_pmd(mm_struct *mm, unsigned long address)
{
    u64 pgd = READ_ONCE(*upgd_slot(mm, address));
    if (!pgd)
        return nullptr;
    u64 pud = READ_ONCE(*upud_slot(pgd, address));
    if (!upte_present(pud) || !uent_table(pud))
        return nullptr;
    return upmd_slot(pud, address);
}
