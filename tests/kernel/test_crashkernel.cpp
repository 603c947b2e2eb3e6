// The crash-kernel reservation on the running machine: the areas the boot
// reserved for "crashkernel=", and the linear map built from pages only.
#include <ovrel/ktest.h>
#include <ovrel/crash_core.h>
#include <ovrel/ioport.h>
#include <ovrel/kernel.h>
#include <ovrel/memblock.h>
#include <ovrel/mm.h>
#include <ovrel/string.h>
#include <asm/memory.h>
#include <asm/sections.h>
#include <asm/pgtable.h>

extern bool crash_page_granular;
extern phys_addr_t dma_zone_end;

static void check_region(ktest_state *__kt, const resource *r, bool below_dma)
{
    KEXPECT(IS_ALIGNED(r->start, SZ_2M));
    KEXPECT(r->end > r->start);
    KEXPECT(IS_ALIGNED(r->end + 1, PAGE_SIZE));
    KEXPECT(!strcmp(r->name, "Crash kernel"));
    KEXPECT(r->flags == (IORESOURCE_BUSY | IORESOURCE_SYSTEM_RAM));
    // inside the System RAM that holds it
    KEXPECT(r->parent && !strcmp(r->parent->name, "System RAM"));
    KEXPECT(r->parent && r->parent->parent == &iomem_resource);
    KEXPECT(memblock_is_region_memory(r->start, resource_size(r)));
    KEXPECT(memblock_is_region_reserved(r->start, resource_size(r)));
    if (below_dma)
        KEXPECT(r->end < dma_zone_end);
}

KTEST(crash_region_reserved)
{
    // booted without "crashkernel=": nothing is kept
    if (!crash_page_granular) {
        KEXPECT(crash_region.end == 0 && crash_region_low.end == 0);
        return;
    }
    KASSERT(crash_region.end);
    // the plain form stays below the DMA limit; a ",high" area above it
    // comes with a low one
    bool high = crash_region.start >= dma_zone_end;
    check_region(__kt, &crash_region, !high);
    if (crash_region_low.end)
        check_region(__kt, &crash_region_low, true);
}

// No block and no contiguous entry maps memory once a crash kernel may need
// parts of it unmapped.
KTEST(crash_linear_map_of_pages)
{
    if (!crash_page_granular)
        return;
    phys_addr_t start, end;
    u64 i;
    unsigned long pages = 0;
    // The kernel text's own linear alias may use blocks (it is mapped apart
    // and only made read-only later); every other page of memory must not.
    phys_addr_t text_start = __pa_symbol(_stext), text_end = __pa_symbol(__init_begin);
    for_each_mem_range(i, &start, &end) {
        for (phys_addr_t p = start; p < end; p += PAGE_SIZE) {
            if (p >= text_start && p < text_end)
                continue;
            unsigned long va = (unsigned long)__va(p);
            u64 v = swapper_pg_dir[pgd_index(va)];
            KASSERT(pmd_table_val(v));
            v = ((u64 *)__va(pte_phys_val(v)))[pud_index(va)];
            KASSERT(pmd_table_val(v));
            v = ((u64 *)__va(pte_phys_val(v)))[pmd_index(va)];
            KASSERT(pmd_table_val(v));
            v = ((u64 *)__va(pte_phys_val(v)))[pte_index(va)];
            KASSERT(v && !(v & PTE_CONT));
            pages++;
        }
    }
    KEXPECT(pages > 0);
}
