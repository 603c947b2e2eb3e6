// With the kernel unmapped at user level, every kernel mapping is
// non-global, whether the kernel started that way (randomized placement) or
// rewrote its tables when isolation was switched on; without isolation and
// without a reason for non-global mappings they stay global.
#include <ovrel/ktest.h>
#include <ovrel/gfp.h>
#include <ovrel/mm.h>
#include <ovrel/vmalloc.h>
#include <asm/cpufeature.h>
#include <asm/fixmap.h>
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <asm/sections.h>

static int ktest_kpti_data = 1;

// The last-level entry of swapper_pg_dir mapping `va` (a block or a page),
// or 0 when nothing maps it.
static u64 kpti_leaf(unsigned long va)
{
    const u64 *table = swapper_pg_dir;
    unsigned shifts[] = {PGDIR_SHIFT, PUD_SHIFT, PMD_SHIFT, 12};
    for (unsigned level = 0; level < 4; level++) {
        u64 e = table[(va >> shifts[level]) & 511];
        if (!(e & PTE_VALID))
            return 0;
        if (level == 3 || !(e & PTE_TABLE_BIT))
            return e;
        table = (const u64 *)__va(pte_phys_val(e));
    }
    return 0;
}

KTEST(entry_kpti_kernel_mappings_not_global)
{
    bool kpti = system_has_cap(ARM64_UNMAP_KERNEL_AT_EL0);
    if (kpti)
        KEXPECT(arm64_use_ng_mappings);
    else if (arm64_use_ng_mappings)
        return; // non-global for the randomized placement alone: nothing to compare

    unsigned long page = __get_free_pages(GFP_KERNEL, 0);
    void *area = vmalloc(PAGE_SIZE);
    KASSERT(page && area);
    *(volatile char *)area = 1;

    struct {
        const char *what;
        unsigned long va;
    } cases[] = {
        {"text", (unsigned long)&kpti_leaf},
        {"rodata", (unsigned long)swapper_pg_dir},
        {"data", (unsigned long)&ktest_kpti_data},
        {"linear map", page},
        {"memory map", (unsigned long)virt_to_page((void *)page)},
        {"vmalloc", (unsigned long)area},
        {"fixmap", fix_to_virt(FIX_EARLYCON_MEM_BASE)},
    };
    for (auto &c : cases) {
        u64 leaf = kpti_leaf(c.va);
        if (!leaf) {
            pr_info("ktest: %s at %lx is not mapped\n", c.what, c.va);
            KEXPECT(leaf);
            continue;
        }
        if (!!(leaf & PTE_NG) != kpti) {
            pr_info("ktest: %s at %lx: entry %llx\n", c.what, c.va, (unsigned long long)leaf);
            KEXPECT(false);
        }
    }
    vfree(area);
    free_pages(page, 0);
}
