// Permission changes of vmalloc areas on the running kernel tables.
#include <ovrel/ktest.h>
#include <ovrel/errno.h>
#include <ovrel/mm.h>
#include <ovrel/vmalloc.h>
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <asm/set_memory.h>

// Judges permission changes by the page table entry itself, not only by the call's return value.
// leaf_entry walks down from swapper_pg_dir, and is_ro and is_rw classify what it returns. One
// test changes an area and follows its linear alias; the other covers refused ranges, then unmaps
// and remaps a page.
static u64 leaf_entry(unsigned long addr)
{
    u64 v = swapper_pg_dir[pgd_index(addr)];
    for (int level = 1; level <= 3; level++) {
        // An entry that points to no further table ends the walk with 0, which is_ro and is_rw
        // both reject.
        if (!pmd_table_val(v))
            return 0;
        const u64 *t = (const u64 *)__va(pte_phys_val(v));
        v = t[level == 1 ? pud_index(addr) : level == 2 ? pmd_index(addr) : pte_index(addr)];
    }
    return v;
}

static bool is_ro(u64 v) { return (v & PTE_RDONLY) && !(v & PTE_WRITE); }
static bool is_rw(u64 v) { return !(v & PTE_RDONLY) && (v & PTE_WRITE); }

KTEST(mm_set_memory_ro_rw)
{
    char *p = (char *)vmalloc(3 * PAGE_SIZE);
    KASSERT(p);
    unsigned long a = (unsigned long)p;
    p[0] = 1;
    p[PAGE_SIZE] = 2;
    unsigned long alias = (unsigned long)page_address(vmalloc_to_page(p + PAGE_SIZE));

    // Starts at the second page, so the first must stay writable, which shows that the range's
    // start is respected.
    KEXPECT(set_memory_ro(a + PAGE_SIZE, 2) == 0);
    KEXPECT(is_rw(leaf_entry(a)));
    KEXPECT(is_ro(leaf_entry(a + PAGE_SIZE)) && is_ro(leaf_entry(a + 2 * PAGE_SIZE)));
    KEXPECT(*(volatile char *)(p + PAGE_SIZE) == 2);
    // with a page-granular linear map the alias follows
    if (can_set_direct_map())
        KEXPECT(is_ro(leaf_entry(alias)));

    KEXPECT(set_memory_rw(a, 3) == 0);
    for (int i = 0; i < 3; i++)
        KEXPECT(is_rw(leaf_entry(a + i * PAGE_SIZE)));
    if (can_set_direct_map())
        KEXPECT(is_rw(leaf_entry(alias)));
    p[PAGE_SIZE] = 3;
    KEXPECT(*(volatile char *)(p + PAGE_SIZE) == 3);

    KEXPECT(set_memory_x(a, 1) == 0);
    KEXPECT(!(leaf_entry(a) & PTE_PXN));
    KEXPECT(set_memory_nx(a, 1) == 0);
    KEXPECT(leaf_entry(a) & PTE_PXN);
    vfree(p);
}

KTEST(mm_set_memory_refuses)
{
    char *p = (char *)vmalloc(2 * PAGE_SIZE);
    KASSERT(p);
    unsigned long a = (unsigned long)p;
    // past the end of the area (its guard page), and not a vmalloc area
    KEXPECT(set_memory_ro(a + PAGE_SIZE, 2) == -EINVAL);
    KEXPECT(set_memory_ro((unsigned long)page_address(vmalloc_to_page(p)), 1) == -EINVAL);
    // Rounded down to a page boundary, so the refusal cannot come from misalignment.
    KEXPECT(set_memory_nx((unsigned long)&leaf_entry & PAGE_MASK, 1) == -EINVAL);
    KEXPECT(set_memory_ro(a, 0) == 0);
    KEXPECT(is_rw(leaf_entry(a)));

    // unmapping and mapping again without the area check
    KEXPECT(set_memory_valid(a, 1, 0) == 0);
    KEXPECT(!kernel_page_present_va(a));
    // Has to precede the write below, which would fault while the page is unmapped.
    KEXPECT(set_memory_valid(a, 1, 1) == 0);
    KEXPECT(kernel_page_present_va(a));
    p[0] = 5;
    KEXPECT(*(volatile char *)p == 5);
    vfree(p);
}
