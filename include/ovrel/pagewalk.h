#pragma once
// A generic walker over the page tables of a range: the caller describes
// what it wants to see with a table of callbacks (one per level, holes,
// huge-TLB entries, per-area hooks); the walker visits the levels in
// address order, calls only what is set, descends only where a lower
// callback exists, and lets each callback steer the descent through
// `action`. Callers hold the mmap lock (the file's mapping-tree lock for
// walk_page_mapping). Entry slots are u64 table entries.
#include <ovrel/types.h>

struct mm_struct;
struct vm_area_struct;
struct address_space;
struct page_walk;

// Each callback answers 0 to go on, or a value that ends the walk.
struct page_walk_ops {
    int (*pgd_entry)(u64 *pgd, unsigned long addr, unsigned long next, page_walk *walk);
    int (*p4d_entry)(u64 *p4d, unsigned long addr, unsigned long next, page_walk *walk);
    int (*pud_entry)(u64 *pud, unsigned long addr, unsigned long next, page_walk *walk);
    int (*pmd_entry)(u64 *pmd, unsigned long addr, unsigned long next, page_walk *walk);
    int (*pte_entry)(u64 *pte, unsigned long addr, unsigned long next, page_walk *walk);
    // depth: 0 top (fourth) level, 2 upper, 3 middle, -1 no area or area skipped
    int (*pte_hole)(unsigned long addr, unsigned long next, int depth, page_walk *walk);
    int (*hugetlb_entry)(u64 *pte, unsigned long hmask, unsigned long addr, unsigned long next,
                         page_walk *walk);
    // per area: 0 walk it, positive skip it, negative stop with that error
    int (*test_walk)(unsigned long addr, unsigned long next, page_walk *walk);
    int (*pre_vma)(unsigned long start, unsigned long end, page_walk *walk);
    void (*post_vma)(page_walk *walk);
};

// Values of page_walk::action, set by the upper and middle callbacks.
enum page_walk_action {
    WALK_SUBTREE = 0,  // descend below this entry (the default)
    WALK_CONTINUE = 1, // do not descend
    WALK_AGAIN = 2,    // call the callback for the same entry again
};

struct page_walk {
    const page_walk_ops *ops;
    mm_struct *mm;
    u64 *pgd;            // top-level table to use instead of the address space's
    vm_area_struct *vma; // current area
    enum page_walk_action action;
    bool no_vma;         // tables that belong to no area (kernel tables)
    void *private_;
};

[[nodiscard]] int walk_page_range(mm_struct *mm, unsigned long start, unsigned long end,
                                  const page_walk_ops *ops, void *private_);
[[nodiscard]] int walk_page_range_novma(mm_struct *mm, unsigned long start, unsigned long end,
                                        const page_walk_ops *ops, u64 *pgd, void *private_);
[[nodiscard]] int walk_page_range_vma(vm_area_struct *vma, unsigned long start, unsigned long end,
                                      const page_walk_ops *ops, void *private_);
[[nodiscard]] int walk_page_vma(vm_area_struct *vma, const page_walk_ops *ops, void *private_);
[[nodiscard]] int walk_page_mapping(address_space *mapping, unsigned long first_index, unsigned long nr,
                                    const page_walk_ops *ops, void *private_);
