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
    // the real memory map is untouched
    KEXPECT(kernel_page_present_va((unsigned long)pfn_to_page(PHYS_PFN(__pa(&block)))));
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
