// Page-table pages from the page allocator: the top-level tables of user
// address spaces, the tables of mappings built after boot in other address
// spaces, and the release of kernel tables that a block mapping replaces.
#include <asm/tlbflush.h>
#include <ovrel/bug.h>
#include <ovrel/gfp.h>
#include <ovrel/mm.h>
#include <ovrel/mm_types.h>
#include <ovrel/mmzone.h>
#include <ovrel/vmstat.h>
#include <asm/barrier.h>
#include <asm/memory.h>
#include <asm/pgtable.h>

#define GFP_PGTABLE_USER (GFP_KERNEL | __GFP_ZERO | __GFP_ACCOUNT)
#define GFP_PGTABLE_KERNEL (GFP_KERNEL | __GFP_ZERO)

u64 *pgd_alloc(mm_struct *mm) { return (u64 *)__get_free_page(GFP_PGTABLE_USER); }

void pgd_free(mm_struct *mm, u64 *pgd) { free_page((unsigned long)pgd); }

// Last- and middle-level tables are marked and counted while they exist.
static void pgtable_page_ctor(page *pg)
{
    __SetPageTable(pg);
    mod_node_page_state(page_pgdat(pg), NR_PAGETABLE, 1);
}

// Only a page the constructor marked is uncounted: tables built without it
// (the vmalloc range's) are released through here as well.
static void pgtable_page_dtor(page *pg)
{
    if (!PageTable(pg))
        return;
    __ClearPageTable(pg);
    mod_node_page_state(page_pgdat(pg), NR_PAGETABLE, -1);
}

phys_addr_t __pgd_pgtable_alloc(int shift)
{
    void *ptr = (void *)__get_free_page(GFP_PGTABLE_KERNEL);
    BUG_ON(!ptr);
    // the zeroes must be visible before the table is hooked in
    dsb(ishst);
    return __pa(ptr);
}

phys_addr_t pgd_pgtable_alloc(int shift)
{
    phys_addr_t pa = __pgd_pgtable_alloc(shift);
    if (shift == PAGE_SHIFT || shift == PMD_SHIFT)
        pgtable_page_ctor(pfn_to_page(pa >> PAGE_SHIFT));
    return pa;
}

void create_pgd_mapping(mm_struct *mm, phys_addr_t phys, unsigned long virt, phys_addr_t size,
                        u64 prot, bool page_mappings_only)
{
    // the kernel's own table is only changed through its dedicated paths
    BUG_ON(mm == &init_mm);
    int flags = page_mappings_only ? NO_BLOCK_MAPPINGS | NO_CONT_MAPPINGS : 0;
    __create_pgd_mapping(mm->pgd, phys, virt, size, prot, pgd_pgtable_alloc, flags);
}

int pmd_free_pte_page(u64 *pmdp, unsigned long addr)
{
    u64 pmd = READ_ONCE(*pmdp);
    if (!pmd_table_val(pmd))
        return 1;
    WRITE_ONCE(*pmdp, 0UL);
    flush_tlb_kernel_pgtable(addr);
    page *pg = pfn_to_page(pte_phys_val(pmd) >> PAGE_SHIFT);
    pgtable_page_dtor(pg);
    __free_page(pg);
    return 1;
}

int pud_free_pmd_page(u64 *pudp, unsigned long addr)
{
    u64 pud = READ_ONCE(*pudp);
    if (!pmd_table_val(pud))
        return 1;
    u64 *table = (u64 *)__va(pte_phys_val(pud));
    for (int i = 0; i < PTRS_PER_TABLE; i++)
        if (pmd_table_val(READ_ONCE(table[i])))
            pmd_free_pte_page(&table[i], addr + (unsigned long)i * PMD_SIZE);
    WRITE_ONCE(*pudp, 0UL);
    flush_tlb_kernel_pgtable(addr);
    BUG_ON(!PAGE_ALIGNED(table));
    page *pg = virt_to_page(table);
    pgtable_page_dtor(pg);
    __free_page(pg);
    return 1;
}
