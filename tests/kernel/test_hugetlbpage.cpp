// Huge-page entries in a scratch user address space, read through the
// hardware: a 64 KB run and a 2 MB block are built, read, remapped (the TLB
// must not keep the old frames) and torn down.
#include <ovrel/ktest.h>
#include <ovrel/gfp.h>
#include <ovrel/mm.h>
#include <ovrel/mm_types.h>
#include <ovrel/string.h>
#include <asm/barrier.h>
#include <asm/cpufeature.h>
#include <asm/hugetlb.h>
#include <asm/memory.h>
#include <asm/mmu_context.h>
#include <asm/sysreg.h>
#include <asm/uaccess.h>

// User read-write data, clean (writable and read-only until written).
static const u64 user_rw_clean = 0x0068000000000fc3UL;

// Marks every page of a block with its own byte.
static void fill(page *pg, int order, unsigned char base)
{
    for (int i = 0; i < (1 << order); i++)
        memset(page_address(pg + i), base + i, PAGE_SIZE);
}

// The first byte of each page of [va, va + n pages) as the hardware reads it.
static bool reads_as(unsigned long va, int pages, unsigned char base)
{
    for (int i = 0; i < pages; i++) {
        unsigned char c = 0;
        if (__arch_copy_from_user(&c, (const void __user *)(va + i * PAGE_SIZE), 1))
            return false;
        if (c != (unsigned char)(base + i))
            return false;
    }
    return true;
}

// Builds `sz` at va over frames `a`, reads it, rewrites it over `b` and reads
// again; answers false at the first mismatch.
static bool map_read_remap(mm_struct *mm, vm_area_struct *vma, unsigned long va, unsigned long sz,
                           page *a, page *b, int order)
{
    u64 *ptep = huge_pte_alloc(mm, vma, va, sz);
    if (!ptep || huge_pte_offset(mm, va + sz / 2, sz) != ptep)
        return false;
    unsigned int shift = __builtin_ctzl(sz);
    set_huge_pte_at(mm, va, ptep, arch_make_huge_pte(page_to_phys(a) | user_rw_clean, shift, 0), sz);
    int pages = 1 << order;
    if (!reads_as(va, pages, 0x10))
        return false;
    // the TLB now holds the old frames: the rewrite must drop them
    set_huge_pte_at(mm, va, ptep, arch_make_huge_pte(page_to_phys(b) | user_rw_clean, shift, 0), sz);
    return reads_as(va, pages, 0x80);
}

KTEST(mm_hugetlb_scratch_table)
{
    mm_struct mm = {};
    mm.pgd = pgd_alloc(&mm);
    KASSERT(mm.pgd);
    vm_area_struct vma = {};
    vma.vm_mm = &mm;
    vma.vm_flags = VM_READ | VM_WRITE;
    page *a64 = alloc_pages(GFP_KERNEL, 4), *b64 = alloc_pages(GFP_KERNEL, 4);
    page *a2m = alloc_pages(GFP_KERNEL, 9), *b2m = alloc_pages(GFP_KERNEL, 9);
    KASSERT(a64 && b64 && a2m && b2m);
    fill(a64, 4, 0x10);
    fill(b64, 4, 0x80);
    fill(a2m, 9, 0x10);
    fill(b2m, 9, 0x80);
    const unsigned long run_va = 0x10010000UL, block_va = 0x40200000UL;

    u64 ttbr0 = read_sysreg(ttbr0_el1), ttbr1 = read_sysreg(ttbr1_el1);
    check_and_switch_context(&mm);
    bool run_ok = map_read_remap(&mm, &vma, run_va, CONT_PTE_SIZE, a64, b64, 4);
    bool block_ok = map_read_remap(&mm, &vma, block_va, PMD_SIZE, a2m, b2m, 9);

    // a write through the run marks one entry dirty in hardware (when the
    // CPU manages the dirty state: TCR_EL1.HD); a read of the run reports it dirty
    u64 *run = huge_pte_offset(&mm, run_va, CONT_PTE_SIZE);
    bool dirty_ok = true, wrprotect_ok = false;
    if ((read_sysreg(tcr_el1) & (1UL << 40)) && run) {
        unsigned char c = 0x55;
        dirty_ok = !__arch_copy_to_user((void __user *)(run_va + 2 * PAGE_SIZE), &c, 1) &&
                   !pte_dirty_val(run[0]) && pte_dirty_val(run[2]) && pte_dirty_val(huge_ptep_get(run));
    }
    // write protection keeps the state and leaves the run readable
    if (run) {
        huge_ptep_set_wrprotect(&mm, run_va, run);
        wrprotect_ok = !pte_write_val(run[15]) && reads_as(run_va + PAGE_SIZE, 1, 0x81);
    }

    // torn down with invalidation before the frames go back
    u64 old_run = run ? huge_ptep_clear_flush(&vma, run_va, run) : 0;
    u64 *block = huge_pte_offset(&mm, block_va, PMD_SIZE);
    u64 old_block = block ? huge_ptep_clear_flush(&vma, block_va, block) : 0;
    write_sysreg(ttbr1, ttbr1_el1);
    isb();
    write_sysreg(ttbr0, ttbr0_el1);
    isb();

    KEXPECT(run_ok);
    KEXPECT(block_ok);
    KEXPECT(dirty_ok);
    KEXPECT(wrprotect_ok);
    KEXPECT(pte_phys_val(old_run) == page_to_phys(b64) && pte_cont_val(old_run));
    KEXPECT(pte_phys_val(old_block) == page_to_phys(b2m) && pmd_huge(old_block));
    KEXPECT(run && run[15] == 0);

    // the scratch tables: level 3 under the run, level 2 of each, level 1
    u64 *pud = (u64 *)__va(pte_phys_val(mm.pgd[0]));
    const unsigned long vas[] = {run_va, block_va};
    for (unsigned long va : vas) {
        u64 *pmd = (u64 *)__va(pte_phys_val(pud[pud_index(va)]));
        if (pmd_table_val(pmd[pmd_index(va)]))
            free_page((unsigned long)__va(pte_phys_val(pmd[pmd_index(va)])));
        if (pud[pud_index(va)]) {
            pud[pud_index(va)] = 0;
            free_page((unsigned long)pmd);
        }
    }
    free_page((unsigned long)pud);
    pgd_free(&mm, mm.pgd);
    __free_pages(a64, 4);
    __free_pages(b64, 4);
    __free_pages(a2m, 9);
    __free_pages(b2m, 9);
}
