#pragma once
// A page-table dump walker: visits address ranges of a page-table tree and
// hands every leaf entry and every hole, in ascending address order, to a
// consumer that turns them into a listing or a check. It decides only where
// the leaves are; what the entry bits mean is the consumer's business.
#include <ovrel/types.h>

struct mm_struct;

// One range [start, end); an array of them ends with start == end.
struct ptdump_span {
    unsigned long start;
    unsigned long end;
};

// Levels: 0 top, 1 fourth (folded into the top here), 2 upper, 3 middle,
// 4 PTE; -1 only in the closing call note_page(req, 0, -1, 0).
struct ptdump_request {
    void (*note_page)(ptdump_request *req, unsigned long addr, int level, u64 val);
    // every entry met at any level before the leaf decision; may be null
    void (*note_level)(ptdump_request *req, int level, u64 val);
    const ptdump_span *ranges;
};

// Walks each span of req->ranges in pgd (the address space's own when
// null) with the address space's mmap lock held for writing, then makes
// the closing call after the lock is released.
void ptdump_walk_pgd(ptdump_request *req, mm_struct *mm, u64 *pgd);
