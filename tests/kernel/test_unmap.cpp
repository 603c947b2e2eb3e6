// Tearing down kernel mappings the way memory hot-remove does, on ranges
// that nothing else uses: the memory map of frames above memory, and a
// linear-map alias above memory (both placed after the real ones, which
// move with the linear map's randomisation).
#include <ovrel/ktest.h>
#include <ovrel/gfp.h>
#include <ovrel/kernel.h>
#include <ovrel/memblock.h>
#include <ovrel/mm.h>
#include <ovrel/sparse.h>
#include <ovrel/errno.h>
#include <ovrel/memory_hotplug.h>
#include <asm/memory.h>
#include <asm/pgtable.h>

// The level-1 entry of a kernel address (0 when its top-level entry is empty).
static u64 pud_entry(unsigned long addr)
{
    u64 v = swapper_pg_dir[pgd_index(addr)];
    if (!pmd_table_val(v))
        return 0;
    return ((const u64 *)__va(pte_phys_val(v)))[pud_index(addr)];
}

KTEST(mm_vmemmap_free_releases_maps_and_tables)
{
    // descriptors of frames at least 64 GB above the end of memory
    const unsigned long block =
        ALIGN((unsigned long)pfn_to_page(PHYS_PFN(memblock_end_of_DRAM())), PUD_SIZE) + PUD_SIZE;
    KASSERT(block + PUD_SIZE <= VMEMMAP_END);
    const unsigned long small = block + 8 * PMD_SIZE;
    KASSERT(!kernel_page_present_va(block) && pud_entry(block) == 0);

    KASSERT(vmemmap_populate(block, block + PMD_SIZE, 0, nullptr) == 0);
    KASSERT(vmemmap_populate(small, small + 16 * PAGE_SIZE, 0, nullptr) == 0);
    KEXPECT(kernel_page_present_va(block) && kernel_page_present_va(block + PMD_SIZE - 1));
    KEXPECT(kernel_page_present_va(small + 15 * PAGE_SIZE));
    *(volatile u64 *)(block + 64) = 1;
    *(volatile u64 *)(small + 64) = 2;

    vmemmap_free(small, small + 16 * PAGE_SIZE, nullptr);
    KEXPECT(!kernel_page_present_va(small));
    // the middle-level table still holds the block
    KEXPECT(pmd_table_val(pud_entry(block)));
    vmemmap_free(block, block + PMD_SIZE, nullptr);
    KEXPECT(!kernel_page_present_va(block));
    KEXPECT(pud_entry(block) == 0);
    // the real memory map is untouched (checked at a page of the image:
    // task stacks live in the vmalloc area)
    static u64 image_anchor;
    KEXPECT(kernel_page_present_va((unsigned long)pfn_to_page(PHYS_PFN(__pa_symbol(&image_anchor)))));
}

KTEST(mm_remove_linear_mapping_keeps_the_memory)
{
    page *pg = alloc_pages(GFP_KERNEL, 0);
    KASSERT(pg);
    unsigned long va = ALIGN((unsigned long)high_memory, PUD_SIZE) + PUD_SIZE;
    KASSERT(va + PAGE_SIZE <= PAGE_END);
    KASSERT(pud_entry(va) == 0);
    __create_pgd_mapping(swapper_pg_dir, page_to_phys(pg), va, PAGE_SIZE, PAGE_KERNEL,
                         __pgd_pgtable_alloc, NO_BLOCK_MAPPINGS | NO_CONT_MAPPINGS);
    KEXPECT(kernel_page_present_va(va));
    *(volatile u64 *)va = 0x5a5a;
    KEXPECT(*(volatile u64 *)page_address(pg) == 0x5a5a);

    __remove_pgd_mapping(swapper_pg_dir, va, PAGE_SIZE);
    KEXPECT(!kernel_page_present_va(va));
    KEXPECT(pud_entry(va) == 0);
    // the page itself stays with its owner
    KEXPECT(*(volatile u64 *)page_address(pg) == 0x5a5a);
    __free_pages(pg, 0);
}

// Sections of frames above memory come and go as memory hotplug adds and
// removes them; their memory map is built and torn down with them.
KTEST(mm_sparse_add_and_remove_sections)
{
    unsigned long pfn = ALIGN(PHYS_PFN(memblock_end_of_DRAM()), PAGES_PER_SECTION) +
                        4 * PAGES_PER_SECTION;
    KASSERT(!pfn_valid(pfn) && !present_section(__pfn_to_section(pfn)));

    // a whole section
    KASSERT(sparse_add_section(0, pfn, PAGES_PER_SECTION, nullptr, nullptr) == 0);
    struct mem_section *ms = __pfn_to_section(pfn);
    KEXPECT(present_section(ms) && valid_section(ms) && !early_section(ms));
    KEXPECT(pfn_valid(pfn) && pfn_valid(pfn + PAGES_PER_SECTION - 1));
    KEXPECT(kernel_page_present_va((unsigned long)pfn_to_page(pfn + PAGES_PER_SECTION - 1)));
    pfn_to_page(pfn + 7)->flags = 0x1234;
    KEXPECT(highest_present_section >= pfn_to_section_nr(pfn));
    // adding any of it again is refused
    KEXPECT(sparse_add_section(0, pfn + 512, 512, nullptr, nullptr) == -EEXIST);
    sparse_remove_section(ms, pfn, PAGES_PER_SECTION, 0, nullptr);
    KEXPECT(!pfn_valid(pfn) && ms->section_mem_map == 0 && !ms->usage);
    KEXPECT(!kernel_page_present_va((unsigned long)pfn_to_page(pfn)));

    // two sub-sections in the next section, removed one at a time
    unsigned long sub = pfn + PAGES_PER_SECTION + 4 * PAGES_PER_SUBSECTION;
    KASSERT(sparse_add_section(0, sub, 2 * PAGES_PER_SUBSECTION, nullptr, nullptr) == 0);
    ms = __pfn_to_section(sub);
    KEXPECT(pfn_valid(sub) && pfn_valid(sub + 2 * PAGES_PER_SUBSECTION - 1));
    KEXPECT(!pfn_valid(sub - 1) && !pfn_valid(sub + 2 * PAGES_PER_SUBSECTION));
    sparse_remove_section(ms, sub, PAGES_PER_SUBSECTION, 0, nullptr);
    KEXPECT(!pfn_valid(sub) && pfn_valid(sub + PAGES_PER_SUBSECTION));
    KEXPECT(present_section(ms));
    sparse_remove_section(ms, sub + PAGES_PER_SUBSECTION, PAGES_PER_SUBSECTION, 0, nullptr);
    KEXPECT(!pfn_valid(sub + PAGES_PER_SUBSECTION) && ms->section_mem_map == 0);
}

KTEST(mm_mappable_range_covers_memory)
{
    range r = arch_get_mappable_range();
    KEXPECT(r.start <= memblock_start_of_DRAM());
    KEXPECT(r.end >= memblock_end_of_DRAM() - 1);
    KEXPECT(r.end - r.start <= LINEAR_MAP_SIZE - 1);
    // the top of the range is the last byte of the linear map
    KEXPECT(__va(r.end) == (void *)(PAGE_END - 1));
}
