// Write-protecting and cleaning the entries that map a range of a shared
// file, through the page-table walker over the file's tree of areas. Each
// area's changes are flushed from the TLB once, at the end of the area.
#include <ovrel/mapping_dirty.h>
#include <ovrel/pagewalk.h>
#include <ovrel/address_space.h>
#include <ovrel/mm.h>
#include <ovrel/sched.h>
#include <ovrel/bug.h>
#include <ovrel/minmax.h>
#include "upt.h"

namespace {

// The part of an area being changed.
// FIXME: bracket each area with an MMU-notifier invalidation (event: page
// protection, blockable) once MMU notifiers exist; until then no address
// space has secondary translations to tell.
struct walk_range {
    vm_area_struct *vma;
    mm_struct *mm;
    unsigned long start;
    unsigned long end;
};

struct protect_walk {
    walk_range range;
    unsigned long flush_start; // lowest address changed in the current area
    unsigned long flush_end;   // end of the highest page changed in it
    unsigned long total;       // entries changed, over all areas
};

struct clean_walk {
    protect_walk base;
    unsigned long bitmap_pgoff; // file offset of bit 0
    unsigned long *bitmap;
    unsigned long start; // lowest bit set so far
    unsigned long end;   // one past the highest bit set so far
};

protect_walk *state_of(page_walk *walk) { return static_cast<protect_walk *>(walk->private_); }

void note_changed(protect_walk *pw, unsigned long addr)
{
    pw->flush_start = min(pw->flush_start, addr);
    pw->flush_end = max(pw->flush_end, addr + PAGE_SIZE);
    pw->total++;
}

// Only shared, possibly writable areas that are not huge-TLB areas are
// tracked; any other area ends a walk over the file.
int dirty_test_walk(unsigned long addr, unsigned long next, page_walk *walk)
{
    unsigned long flags = walk->vma->vm_flags & (VM_SHARED | VM_MAYWRITE | VM_HUGETLB);
    return flags == (VM_SHARED | VM_MAYWRITE) ? 0 : 1;
}

int dirty_pre_vma(unsigned long start, unsigned long end, page_walk *walk)
{
    protect_walk *pw = state_of(walk);
    pw->range = {.vma = walk->vma, .mm = walk->mm, .start = start, .end = end};
    pw->flush_start = end;
    pw->flush_end = start;
    cond_resched();
    // concurrent page-table changers of this mm now know a flush is owed
    atomic_inc(&walk->mm->tlb_flush_pending);
    return 0;
}

void dirty_post_vma(page_walk *walk)
{
    protect_walk *pw = state_of(walk);
    mm_struct *mm = walk->mm;
    // Another changer may have relied on a flush that is still pending:
    // flush the whole area range, not only what this walk touched.
    if (atomic_read(&mm->tlb_flush_pending) > 1)
        __flush_tlb_range(mm, pw->range.start, pw->range.end, PAGE_SIZE, false, 0);
    else if (pw->flush_end > pw->flush_start)
        __flush_tlb_range(mm, pw->flush_start, pw->flush_end, PAGE_SIZE, false, 0);
    cond_resched();
    atomic_dec(&mm->tlb_flush_pending);
}

int dirty_pud_entry(u64 *pud, unsigned long addr, unsigned long next, page_walk *walk) { return 0; }

int dirty_pmd_entry(u64 *pmdp, unsigned long addr, unsigned long next, page_walk *walk)
{
    u64 pmd = READ_ONCE(*pmdp);
    if (uent_table(pmd))
        return 0;
    if (!pmd) {
        walk->action = WALK_AGAIN; // the walker sees the hole itself
        return 0;
    }
    // Huge, migration or device entries are neither split nor changed:
    // those of shared mappings are expected to be read-only and clean.
    walk->action = WALK_CONTINUE;
    WARN_ON((pmd_present(pmd) || pmd_devmap(pmd)) && (upte_write(pmd) || upte_dirty(pmd)));
    return 0;
}

int wp_pte_entry(u64 *ptep, unsigned long addr, unsigned long next, page_walk *walk)
{
    u64 pte = ptep_get(ptep);
    if (!upte_present(pte) || !upte_write(pte))
        return 0;
    u64 old = ptep_get_and_clear(walk->mm, addr, ptep);
    set_pte_at(walk->mm, addr, ptep, upte_wrprotect(old));
    note_changed(state_of(walk), addr);
    return 0;
}

int clean_pte_entry(u64 *ptep, unsigned long addr, unsigned long next, page_walk *walk)
{
    auto *cw = reinterpret_cast<clean_walk *>(state_of(walk));
    u64 pte = ptep_get(ptep);
    if (!upte_present(pte) || !upte_dirty(pte))
        return 0;
    vm_area_struct *vma = walk->vma;
    unsigned long pgoff = vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT);
    unsigned long index = pgoff - cw->bitmap_pgoff;

    // the page stays writable; its next write makes the entry dirty again
    u64 old = ptep_get_and_clear(walk->mm, addr, ptep);
    set_pte_at(walk->mm, addr, ptep, upte_mkclean(old));
    note_changed(&cw->base, addr);
    cw->bitmap[index / BITS_PER_LONG] |= 1UL << (index % BITS_PER_LONG);
    cw->start = min(cw->start, index);
    cw->end = max(cw->end, index + 1);
    return 0;
}

const page_walk_ops wp_walk_ops = {
    .pud_entry = dirty_pud_entry,
    .pmd_entry = dirty_pmd_entry,
    .pte_entry = wp_pte_entry,
    .test_walk = dirty_test_walk,
    .pre_vma = dirty_pre_vma,
    .post_vma = dirty_post_vma,
};

const page_walk_ops clean_walk_ops = {
    .pud_entry = dirty_pud_entry,
    .pmd_entry = dirty_pmd_entry,
    .pte_entry = clean_pte_entry,
    .test_walk = dirty_test_walk,
    .pre_vma = dirty_pre_vma,
    .post_vma = dirty_post_vma,
};

void walk_mapping(address_space *mapping, unsigned long first_index, unsigned long nr, const page_walk_ops *ops,
                  protect_walk *state)
{
    i_mmap_lock_read(mapping);
    WARN_ON(walk_page_mapping(mapping, first_index, nr, ops, state) != 0);
    i_mmap_unlock_read(mapping);
}

} // namespace

unsigned long wp_shared_mapping_range(address_space *mapping, unsigned long first_index, unsigned long nr)
{
    protect_walk pw = {};
    walk_mapping(mapping, first_index, nr, &wp_walk_ops, &pw);
    return pw.total;
}

unsigned long clean_record_shared_mapping_range(address_space *mapping, unsigned long first_index,
                                                unsigned long nr, unsigned long bitmap_pgoff,
                                                unsigned long *bitmap, unsigned long *start, unsigned long *end)
{
    bool none_set = *start >= *end;
    clean_walk cw = {.base = {}, .bitmap_pgoff = bitmap_pgoff, .bitmap = bitmap,
                     .start = none_set ? nr : *start, .end = none_set ? 0 : *end};
    walk_mapping(mapping, first_index, nr, &clean_walk_ops, &cw.base);
    *start = cw.start;
    *end = cw.end;
    return cw.base.total;
}
