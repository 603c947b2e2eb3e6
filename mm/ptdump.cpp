// The page-table dump walker: a table of walk callbacks that report each
// entry's level and raw value; leaves at the upper and middle levels stop
// the descent so that a block mapping is reported once.
#include <ovrel/ptdump.h>
#include <ovrel/pagewalk.h>
#include <ovrel/mm.h>
#include <ovrel/mmap_lock.h>
#include "upt.h"

static ptdump_request *req_of(page_walk *walk) { return static_cast<ptdump_request *>(walk->private_); }

static void note_level(page_walk *walk, int level, u64 val)
{
    ptdump_request *req = req_of(walk);
    if (req->note_level)
        req->note_level(req, level, val);
}

static int ptdump_pgd_entry(u64 *pgd, unsigned long addr, unsigned long next, page_walk *walk)
{
    note_level(walk, 0, READ_ONCE(*pgd));
    return 0;
}

static int ptdump_p4d_entry(u64 *p4d, unsigned long addr, unsigned long next, page_walk *walk)
{
    note_level(walk, 1, READ_ONCE(*p4d));
    return 0;
}

// A present entry that is not a table pointer maps its whole range itself;
// at the middle level, present includes huge entries made inaccessible.
static int note_upper(u64 *slot, unsigned long addr, int level, page_walk *walk)
{
    u64 val = READ_ONCE(*slot);
    note_level(walk, level, val);
    bool present = level == 3 ? pmd_present(val) : (val & PTE_VALID) != 0;
    if (present && !uent_table(val)) {
        req_of(walk)->note_page(req_of(walk), addr, level, val);
        walk->action = WALK_CONTINUE;
    }
    return 0;
}

static int ptdump_pud_entry(u64 *pud, unsigned long addr, unsigned long next, page_walk *walk)
{
    return note_upper(pud, addr, 2, walk);
}

static int ptdump_pmd_entry(u64 *pmd, unsigned long addr, unsigned long next, page_walk *walk)
{
    return note_upper(pmd, addr, 3, walk);
}

static int ptdump_pte_entry(u64 *pte, unsigned long addr, unsigned long next, page_walk *walk)
{
    u64 val = READ_ONCE(*pte);
    note_level(walk, 4, val);
    req_of(walk)->note_page(req_of(walk), addr, 4, val);
    return 0;
}

static int ptdump_hole(unsigned long addr, unsigned long next, int depth, page_walk *walk)
{
    req_of(walk)->note_page(req_of(walk), addr, depth, 0);
    return 0;
}

static const page_walk_ops ptdump_ops = {
    .pgd_entry = ptdump_pgd_entry,
    .p4d_entry = ptdump_p4d_entry,
    .pud_entry = ptdump_pud_entry,
    .pmd_entry = ptdump_pmd_entry,
    .pte_entry = ptdump_pte_entry,
    .pte_hole = ptdump_hole,
};

void ptdump_walk_pgd(ptdump_request *req, mm_struct *mm, u64 *pgd)
{
    // Memory is never added or removed at run time on this system, so the
    // mmap lock alone keeps the tables in place for the dump.
    mmap_write_lock(mm);
    for (const ptdump_span *r = req->ranges; r->start != r->end; r++)
        (void)walk_page_range_novma(mm, r->start, r->end, &ptdump_ops, pgd, req);
    mmap_write_unlock(mm);

    req->note_page(req, 0, -1, 0);
}
