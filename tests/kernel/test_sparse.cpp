// Sparse memory sections in the image: the sub-sections of boot memory are
// marked present, so memory that is already there cannot be added again.
#include <ovrel/ktest.h>
#include <ovrel/mm.h>
#include <ovrel/sparse.h>
#include <ovrel/slab.h>
#include <ovrel/errno.h>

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
