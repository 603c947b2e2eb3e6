// The generic page-table walker. Upper levels are read under the caller's
// mmap lock, which keeps tables from being freed; only the PTE table's
// lock is taken, around the pte_entry calls (not for walks without areas).
#include <ovrel/pagewalk.h>
#include <ovrel/mm.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/spinlock.h>
#include <ovrel/errno.h>
#include <ovrel/minmax.h>
#include <ovrel/address_space.h>
#include "upt.h"

// End of the `size` block holding addr, capped at end (wrap-safe).
static unsigned long block_end(unsigned long addr, unsigned long end, unsigned long size)
{
    // Rounding addr + size down gives the next block boundary: with size 0x1000, addr 0x1800
    // yields 0x2000. In the topmost block the sum wraps and next is 0; next - 1 is then the
    // largest value, so end is chosen.
    unsigned long next = (addr + size) & ~(size - 1);
    return next - 1 < end - 1 ? next : end;
}

// The caller keeps [addr, end) inside one PMD block, so one table and one lock cover the whole
// loop. pte_entry is called for empty slots too; pte_hole is not used at this level.
static int walk_pte_range(u64 pmd, u64 *pmdp, unsigned long addr, unsigned long end, page_walk *walk)
    __no_thread_safety_analysis // the PTE lock is chosen at run time
{
    const page_walk_ops *ops = walk->ops;
    spinlock *ptl = nullptr;
    int err = 0;

    // A walk without areas leaves ptl null, and the test after the loop then skips the unlock.
    // While the lock is held, pte_entry must not sleep.
    if (!walk->no_vma) {
        ptl = pte_lockptr(walk->mm, pmd);
        spin_lock(ptl);
    }
    u64 *ptep = upte_slot(pmd, addr);
    for (;;) {
        err = ops->pte_entry(ptep, addr, addr + PAGE_SIZE, walk);
        if (err)
            break;
        addr += PAGE_SIZE;
        if (addr >= end)
            break;
        ptep++;
    }
    if (ptl)
        spin_unlock(ptl);
    return err;
}

static int walk_pmd_range(u64 pud, unsigned long addr, unsigned long end, page_walk *walk)
{
    const page_walk_ops *ops = walk->ops;
    u64 *pmdp = upmd_slot(pud, addr);
    int err = 0;

    do {
        unsigned long next = block_end(addr, end, PMD_SIZE);
again:
        u64 pmd = READ_ONCE(*pmdp);
        if (!pmd) {
            // The third argument is the level of the empty entry: 3 here, 2 for a PUD, 0 for the
            // top level, and -1 where no table was read.
            if (ops->pte_hole)
                err = ops->pte_hole(addr, next, 3, walk);
            if (err)
                break;
            // In a do-while, continue jumps to the condition, whose comma expression moves both
            // pmdp and addr on. block_end returns end itself for the last block, so the test addr
            // != end is enough.
            continue;
        }
        // The field is shared by all levels, so it is reset before each callback; otherwise a
        // WALK_CONTINUE left by an earlier entry would steer this one.
        walk->action = WALK_SUBTREE;
        if (ops->pmd_entry)
            err = ops->pmd_entry(pmdp, addr, next, walk);
        if (err)
            break;
        // The entry is read again from scratch, so one that was emptied in the meantime is now
        // reported as a hole.
        if (walk->action == WALK_AGAIN)
            goto again;
        // pmd_entry may have changed the entry, so the decision to descend rests on a fresh value
        // and not on the one tested above.
        pmd = READ_ONCE(*pmdp);
        if ((!walk->vma && (uent_block(pmd) || !upte_present(pmd))) || walk->action == WALK_CONTINUE ||
            !ops->pte_entry)
            continue;
        // FIXME: with an area, huge, migration and device entries are split
        // into PTEs here once transparent huge pages exist; none is created.
        if (!uent_table(pmd))
            continue;
        err = walk_pte_range(pmd, pmdp, addr, next, walk);
        if (err)
            break;
    } while (pmdp++, addr = block_end(addr, end, PMD_SIZE), addr != end);
    return err;
}

// Same steps as walk_pmd_range, one level up. The descent happens for pmd_entry as well as
// pte_entry, and a nonzero result from below stops this loop too.
static int walk_pud_range(u64 pgd, unsigned long addr, unsigned long end, page_walk *walk)
{
    const page_walk_ops *ops = walk->ops;
    u64 *pudp = upud_slot(pgd, addr);
    int err = 0;

    do {
        unsigned long next = block_end(addr, end, PUD_SIZE);
again:
        u64 pud = READ_ONCE(*pudp);
        if (!pud) {
            if (ops->pte_hole)
                err = ops->pte_hole(addr, next, 2, walk);
            if (err)
                break;
            continue;
        }
        walk->action = WALK_SUBTREE;
        if (ops->pud_entry)
            err = ops->pud_entry(pudp, addr, next, walk);
        if (err)
            break;
        if (walk->action == WALK_AGAIN)
            goto again;
        pud = READ_ONCE(*pudp);
        if ((!walk->vma && (uent_block(pud) || !upte_present(pud))) || walk->action == WALK_CONTINUE ||
            !(ops->pmd_entry || ops->pte_entry))
            continue;
        // FIXME: 1 GB huge entries are split here once they exist.
        if (!uent_table(pud))
            continue;
        err = walk_pmd_range(pud, addr, next, walk);
        if (err)
            break;
    } while (pudp++, addr = block_end(addr, end, PUD_SIZE), addr != end);
    return err;
}

static int walk_pgd_range(unsigned long addr, unsigned long end, page_walk *walk)
{
    const page_walk_ops *ops = walk->ops;
    // A table given by the caller takes the place of the one in mm; mm->pgd is not read then.
    u64 *pgdp = (walk->pgd ? walk->pgd : walk->mm->pgd) + pgd_index(addr);
    // With pgd_entry alone, nothing under the top level is read, and pte_hole is not called from
    // this loop either.
    bool below = ops->p4d_entry || ops->pud_entry || ops->pmd_entry || ops->pte_entry;
    int err = 0;

    do {
        unsigned long next = block_end(addr, end, PGDIR_SIZE);
        // This callback also sees empty entries, unlike the lower ones, which are reached only
        // after the entry was found nonzero.
        if (ops->pgd_entry) {
            err = ops->pgd_entry(pgdp, addr, next, walk);
            if (err)
                break;
        }
        if (!below)
            continue;
        // the fourth level is folded into the top level
        u64 pgd = READ_ONCE(*pgdp);
        if (!pgd || !uent_table(pgd)) {
            if (ops->pte_hole)
                err = ops->pte_hole(addr, next, 0, walk);
            if (err)
                break;
            continue;
        }
        if (ops->p4d_entry) {
            err = ops->p4d_entry(pgdp, addr, next, walk);
            if (err)
                break;
        }
        if (ops->pud_entry || ops->pmd_entry || ops->pte_entry) {
            err = walk_pud_range(pgd, addr, next, walk);
            if (err)
                break;
        }
    } while (pgdp++, addr = block_end(addr, end, PGDIR_SIZE), addr != end);
    return err;
}

// The area test: the caller's, else skip raw-frame areas (no page
// descriptors), reporting them as one hole.
static int walk_page_test(unsigned long start, unsigned long end, page_walk *walk)
{
    vm_area_struct *vma = walk->vma;
    const page_walk_ops *ops = walk->ops;

    // The result is positive to skip the area, 0 to walk it and negative to fail. A test_walk
    // callback replaces the VM_PFNMAP check completely, so its 0 lets a raw-frame area be walked.
    if (ops->test_walk)
        return ops->test_walk(start, end, walk);
    if (vma->vm_flags & VM_PFNMAP) {
        // Starting at 1 skips the area when there is no pte_hole. A 0 from pte_hole also becomes
        // 1, while its errors pass through.
        int err = 1;
        if (ops->pte_hole)
            err = ops->pte_hole(start, end, -1, walk);
        return err ? err : 1;
    }
    return 0;
}

static int __walk_page_range(unsigned long start, unsigned long end, page_walk *walk)
{
    vm_area_struct *vma = walk->vma;
    const page_walk_ops *ops = walk->ops;
    int err = 0;

    // A failing pre_vma returns at once, without post_vma. After it succeeds, post_vma runs even
    // when the walk failed, so the two can be used as a pair.
    if (ops->pre_vma) {
        err = ops->pre_vma(start, end, walk);
        if (err)
            return err;
    }
    if (vma && (vma->vm_flags & VM_HUGETLB)) {
        // FIXME: huge-TLB areas are walked huge page by huge page through
        // hugetlb_entry once huge-TLB pages exist.
    } else {
        err = walk_pgd_range(start, end, walk);
    }
    if (ops->post_vma)
        ops->post_vma(walk);
    return err;
}

int walk_page_range(mm_struct *mm, unsigned long start, unsigned long end, const page_walk_ops *ops,
                    void *private_) __no_thread_safety_analysis // the caller holds the mmap lock
{
    page_walk walk = {.ops = ops, .mm = mm, .pgd = nullptr, .vma = nullptr, .action = WALK_SUBTREE,
                      .no_vma = false, .private_ = private_};
    int err = 0;

    if (start >= end || !mm)
        return -EINVAL;
    // find_vma gives the first area that ends above start, which may begin after it; the loop
    // reports such a gap as a hole first and enters the area on the next round.
    vm_area_struct *vma = find_vma(mm, start);
    do {
        unsigned long next;
        if (!vma) {
            walk.vma = nullptr;
            next = end;
            if (ops->pte_hole)
                err = ops->pte_hole(start, next, -1, &walk);
        } else if (start < vma->vm_start) {
            walk.vma = nullptr;
            next = min(end, vma->vm_start);
            if (ops->pte_hole)
                err = ops->pte_hole(start, next, -1, &walk);
        } else {
            walk.vma = vma;
            next = min(end, vma->vm_end);
            // The following area is looked up before the callbacks run; walk.vma keeps the current
            // one for them.
            vma = find_vma(mm, vma->vm_end);
            err = walk_page_test(start, next, &walk);
            if (err > 0) {
                // Without this reset the test below would take a skipped area for a reason to end
                // the walk.
                err = 0; // skipped
            } else if (err == 0) {
                err = __walk_page_range(start, next, &walk);
            }
        }
        if (err)
            break;
        start = next;
    } while (start < end);
    return err;
}

// No area is looked up, and vma stays null, so block entries are not descended into and no PTE
// lock is taken.
int walk_page_range_novma(mm_struct *mm, unsigned long start, unsigned long end, const page_walk_ops *ops,
                          u64 *pgd, void *private_)
{
    page_walk walk = {.ops = ops, .mm = mm, .pgd = pgd, .vma = nullptr, .action = WALK_SUBTREE,
                      .no_vma = true, .private_ = private_};
    if (start >= end || !walk.mm)
        return -EINVAL;
    return walk_pgd_range(start, end, &walk);
}

// The range must lie inside the area. walk_page_test is not called, so neither test_walk nor the
// VM_PFNMAP check applies here.
int walk_page_range_vma(vm_area_struct *vma, unsigned long start, unsigned long end, const page_walk_ops *ops,
                        void *private_)
{
    page_walk walk = {.ops = ops, .mm = vma->vm_mm, .pgd = nullptr, .vma = vma, .action = WALK_SUBTREE,
                      .no_vma = false, .private_ = private_};
    if (start >= end || start < vma->vm_start || end > vma->vm_end)
        return -EINVAL;
    return __walk_page_range(start, end, &walk);
}

int walk_page_vma(vm_area_struct *vma, const page_walk_ops *ops, void *private_)
{
    page_walk walk = {.ops = ops, .mm = vma->vm_mm, .pgd = nullptr, .vma = vma, .action = WALK_SUBTREE,
                      .no_vma = false, .private_ = private_};
    int err = walk_page_test(vma->vm_start, vma->vm_end, &walk);
    if (err > 0)
        return 0;
    if (err < 0)
        return err;
    return __walk_page_range(vma->vm_start, vma->vm_end, &walk);
}

int walk_page_mapping(address_space *mapping, unsigned long first_index, unsigned long nr,
                      const page_walk_ops *ops, void *private_)
{
    page_walk walk = {.ops = ops, .mm = nullptr, .pgd = nullptr, .vma = nullptr, .action = WALK_SUBTREE,
                      .no_vma = false, .private_ = private_};
    vm_area_struct *vma;
    int err = 0;

    // An empty range must leave here, since first_index + nr - 1 would otherwise fall below
    // first_index. The tree lookup takes an inclusive last index.
    if (!nr)
        return 0;
    unsigned long first = first_index, last = first_index + nr - 1;
    vma_interval_tree_foreach(vma, &mapping->i_mmap, first, last) {
        // These are file page indexes. An area with vm_pgoff 10 and 8 pages, asked for 20 pages
        // from index 12, gives cba 12 and cea 18, so pages 2 to 7 of the area are walked.
        unsigned long vba = vma->vm_pgoff;
        unsigned long vea = vba + vma_pages(vma);
        unsigned long cba = max(first_index, vba);
        unsigned long cea = min(first_index + nr, vea);
        if (cea <= cba)
            continue;
        unsigned long start = vma->vm_start + ((cba - vba) << PAGE_SHIFT);
        unsigned long end = vma->vm_start + ((cea - vba) << PAGE_SHIFT);

        walk.vma = vma;
        // Areas of one file can belong to different address spaces, and the table root and the PTE
        // lock are both found through walk.mm.
        walk.mm = vma->vm_mm;
        // The test is given the whole area, although only the clipped part is walked afterwards.
        err = walk_page_test(vma->vm_start, vma->vm_end, &walk);
        if (err > 0)
            return 0; // a skipped area ends a file walk
        if (err < 0)
            break;
        err = __walk_page_range(start, end, &walk);
        if (err)
            break;
    }
    return err;
}
