// The switch to a user address space on the running CPU: the table and the
// ASID land in the translation base registers.
#include <ovrel/ktest.h>
#include <ovrel/gfp.h>
#include <ovrel/mm.h>
#include <ovrel/mm_types.h>
#include <asm/barrier.h>
#include <asm/memory.h>
#include <asm/mmu_context.h>
#include <asm/sysreg.h>
#include <asm/pgtable.h>

KTEST(mm_switch_to_user_table)
{
    unsigned long table = get_zeroed_page(GFP_KERNEL);
    KASSERT(table);
    mm_struct a = {}, b = {};
    a.pgd = b.pgd = (u64 *)table;
    u64 ttbr0 = read_sysreg(ttbr0_el1), ttbr1 = read_sysreg(ttbr1_el1);

    check_and_switch_context(&a);
    u64 t0 = read_sysreg(ttbr0_el1), t1 = read_sysreg(ttbr1_el1);
    u64 asid_a = (u64)atomic64_read(&a.context.id) & 0xffff;
    check_and_switch_context(&b);
    u64 asid_b = (u64)atomic64_read(&b.context.id) & 0xffff;
    u64 t1b = read_sysreg(ttbr1_el1);
    // switching back keeps the ASID that is still current
    check_and_switch_context(&a);
    u64 asid_a2 = (u64)atomic64_read(&a.context.id) & 0xffff;

    write_sysreg(ttbr1, ttbr1_el1);
    isb();
    write_sysreg(ttbr0, ttbr0_el1);
    isb();

    KEXPECT((t0 & ~1UL) == virt_to_phys((void *)table));
    KEXPECT(asid_a != 0 && asid_b != 0 && asid_a != asid_b);
    KEXPECT((t1 >> 48) == asid_a && (t1b >> 48) == asid_b);
    KEXPECT(asid_a2 == asid_a);
    // the kernel half's table itself is unchanged
    KEXPECT((t1 & ~(0xffffUL << 48)) == (ttbr1 & ~(0xffffUL << 48)));
    free_page(table);
}

// Tables built for another address space come from the page allocator;
// the lower two levels are marked as page tables while they exist.
KTEST(mm_create_pgd_mapping_other_space)
{
    mm_struct mm = {};
    mm.pgd = pgd_alloc(&mm);
    KASSERT(mm.pgd);
    page *data = alloc_pages(GFP_KERNEL, 0);
    KASSERT(data);
    const unsigned long va = 0x40000000UL + 0x1000;

    create_pgd_mapping(&mm, page_to_phys(data), va, PAGE_SIZE, PAGE_KERNEL, true);
    u64 pgd = mm.pgd[pgd_index(va)];
    KASSERT(pmd_table_val(pgd));
    u64 *pud = (u64 *)__va(pte_phys_val(pgd));
    u64 pudv = pud[pud_index(va)];
    KASSERT(pmd_table_val(pudv));
    u64 *pmd = (u64 *)__va(pte_phys_val(pudv));
    KASSERT(pmd_table_val(pmd[pmd_index(va)]));
    const u64 *pte = (const u64 *)__va(pte_phys_val(pmd[pmd_index(va)]));
    KEXPECT(pte_phys_val(pte[pte_index(va)]) == page_to_phys(data));
    KEXPECT(PageTable(virt_to_page(pmd)) && PageTable(virt_to_page(pte)));

    // releasing the middle level takes the last level with it
    KEXPECT(pud_free_pmd_page(&pud[pud_index(va)], va & ~(PUD_SIZE - 1)) == 1);
    KEXPECT(pud[pud_index(va)] == 0);
    free_page((unsigned long)pud);
    pgd_free(&mm, mm.pgd);
    __free_pages(data, 0);
}
