// Sparse memory sections in the image: the sub-sections of boot memory are
// marked present, so memory that is already there cannot be added again.
#include <ovrel/ktest.h>
#include <ovrel/mm.h>
#include <ovrel/sparse.h>
#include <ovrel/slab.h>
#include <ovrel/errno.h>
#include <ovrel/memblock.h>
#include <ovrel/kernel.h>

KTEST(mm_sparse_boot_memory_is_present)
{
    void *obj = kmalloc(64, GFP_KERNEL);
    KASSERT(obj);
    unsigned long pfn = page_to_pfn(virt_to_page(obj)) & ~(PAGES_PER_SUBSECTION - 1);
    kfree(obj);
    int ret = sparse_add_section(0, pfn, PAGES_PER_SUBSECTION, nullptr, nullptr);
    KEXPECT(ret == -EEXIST);
    // an add that wrongly succeeded only set its sub-section bit: clear it
    // again (removing it would take the whole boot map for empty)
    if (ret == 0)
        __pfn_to_section(pfn)->usage->subsection_map[0] &=
            ~(1UL << ((pfn >> PFN_SUBSECTION_SHIFT) & (SUBSECTIONS_PER_SECTION - 1)));
    KEXPECT(pfn_valid(pfn));
}

KTEST(mm_sparse_empty_add_is_refused)
{
    unsigned long pfn = ALIGN(PHYS_PFN(memblock_end_of_DRAM()), PAGES_PER_SECTION) + 8 * PAGES_PER_SECTION;
    struct mem_section *ms = __pfn_to_section(pfn);
    KASSERT(!present_section(ms) && !pfn_valid(pfn));
    // an empty range at a section's first frame covers no sub-section
    int ret = sparse_add_section(0, pfn, 0, nullptr, nullptr);
    KEXPECT(ret == -EINVAL);
    KEXPECT(!pfn_valid(pfn));
    ms = __pfn_to_section(pfn);
    if (ret == 0 && ms) {
        // nothing was mapped: forget the section again
        kfree(ms->usage);
        ms->usage = nullptr;
        ms->section_mem_map = 0;
    }
}
