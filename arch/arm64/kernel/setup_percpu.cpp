// The per-CPU areas of arm64: the first-chunk variant, the CPU distances it
// groups by, the page tables the page variant needs, and each CPU's offset.
#define pr_fmt(fmt) fmt
#include <ovrel/percpu.h>
#include <ovrel/kernel.h>
#include <ovrel/init.h>
#include <ovrel/printk.h>
#include <ovrel/panic.h>
#include <ovrel/memblock.h>
#include <ovrel/topology.h>
#include <ovrel/arch_topology.h>
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <asm/sysreg.h>

extern "C" char __per_cpu_start[];

// NUMA distance of the CPUs' nodes as the firmware gave them.
int pcpu_cpu_distance(unsigned int from, unsigned int to)
{
    return node_distance(early_cpu_to_node((int)from), early_cpu_to_node((int)to));
}

static void *pcpu_pte_table_alloc(void)
{
    void *p = memblock_alloc(PAGE_SIZE, PAGE_SIZE);
    if (!p)
        panic("%s: Failed to allocate memory\n", __func__);
    return p;
}

static u64 pcpu_table_desc(void *table) { return __pa(table) | PMD_TYPE_TABLE | PMD_TABLE_UXN; }

// Each level down to the last-level table of addr, from boot memory where
// missing: mapping the page variant's units must not need to allocate.
void pcpu_populate_pte(unsigned long addr)
{
    u64 *pgdp = swapper_pg_dir + pgd_index(addr);
    if (!*pgdp)
        pgtable_write_top(pgdp, pcpu_table_desc(pcpu_pte_table_alloc()));
    u64 *pudp = (u64 *)__va(pte_phys_val(*pgdp)) + pud_index(addr);
    if (!*pudp) {
        *(volatile u64 *)pudp = pcpu_table_desc(pcpu_pte_table_alloc());
        pgtable_sync_kernel_entry();
    }
    u64 *pmdp = (u64 *)__va(pte_phys_val(*pudp)) + pmd_index(addr);
    if (!pte_present_val(*pmdp) && !pmd_sect_val(*pmdp)) {
        *(volatile u64 *)pmdp = pcpu_table_desc(pcpu_pte_table_alloc());
        pgtable_sync_kernel_entry();
    }
}

void setup_per_cpu_areas(void)
{
    int rc = -EINVAL;
    if (pcpu_chosen_fc != PCPU_FC_PAGE) {
        rc = pcpu_embed_first_chunk(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, PAGE_SIZE,
                                    pcpu_cpu_distance, early_cpu_to_node);
        if (rc < 0)
            pr_warn("NUMA: PERCPU: %s allocator failed (%d), falling back to page size\n",
                    pcpu_fc_names[pcpu_chosen_fc], rc);
    }
    if (rc < 0)
        rc = pcpu_page_first_chunk(PERCPU_MODULE_RESERVE, early_cpu_to_node);
    if (rc < 0)
        panic("Failed to initialize percpu areas (err=%d).", rc);

    unsigned long delta = (unsigned long)pcpu_base_addr - (unsigned long)__per_cpu_start;
    int cpu;
    for_each_possible_cpu(cpu)
        __per_cpu_offset[cpu] = delta + pcpu_unit_offsets[cpu];
}
