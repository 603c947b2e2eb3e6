// Memory back end of per-CPU chunks after the first: one vmalloc area per
// unit group, reserved at the same distances as the first chunk's groups,
// populated and depopulated page by page for all units at once.
#include "percpu-internal.h"
#include <ovrel/kernel.h>
#include <ovrel/bug.h>
#include <ovrel/topology.h>
#include <ovrel/memblock.h>
#include <asm/pgtable.h>

static inline int pcpu_page_idx(unsigned int cpu, int page_idx)
{
    return pcpu_unit_map[cpu] * pcpu_unit_pages + page_idx;
}

page *pcpu_addr_to_page(void *addr) { return vmalloc_to_page(addr); }

// The chunk of a page is kept in its index word, so that freeing can find the
// chunk of an address.
void pcpu_set_page_chunk(page *pg, pcpu_chunk *chunk) { pg->index = (unsigned long)chunk; }
pcpu_chunk *pcpu_get_page_chunk(page *pg) { return (pcpu_chunk *)pg->index; }

// The staging array of page pointers, one per page of every unit; made on
// first use and kept. Only with pcpu_alloc_mutex held.
static page **pcpu_staging_pages;
static page **pcpu_get_pages(void)
{
    if (!pcpu_staging_pages)
        pcpu_staging_pages = (page **)pcpu_mem_zalloc(
            pcpu_nr_units * pcpu_unit_pages * sizeof(pcpu_staging_pages[0]), GFP_KERNEL);
    return pcpu_staging_pages;
}

static void pcpu_free_pages(pcpu_chunk *chunk, page **pages, int page_start, int page_end)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        for (int i = page_start; i < page_end; i++) {
            page *pg = pages[pcpu_page_idx(cpu, i)];
            if (pg)
                __free_page(pg);
        }
    }
}

// Local memory for each CPU's pages; on failure nothing stays allocated.
static int pcpu_alloc_pages(pcpu_chunk *chunk, page **pages, int page_start, int page_end, gfp_t gfp)
{
    int cpu, tcpu, i;
    gfp |= __GFP_HIGHMEM;
    for_each_possible_cpu(cpu) {
        int nid = cpu_to_node(cpu);
        if (nid == NUMA_NO_NODE)
            nid = cpu_to_node(raw_smp_processor_id());
        for (i = page_start; i < page_end; i++) {
            page **pagep = &pages[pcpu_page_idx(cpu, i)];
            *pagep = alloc_pages_node(nid, gfp, 0);
            if (!*pagep)
                goto err;
        }
    }
    return 0;

err:
    while (--i >= page_start)
        __free_page(pages[pcpu_page_idx(cpu, i)]);
    for_each_possible_cpu(tcpu) {
        if (tcpu == cpu)
            break;
        for (i = page_start; i < page_end; i++)
            __free_page(pages[pcpu_page_idx(tcpu, i)]);
    }
    return -ENOMEM;
}

static int __pcpu_map_pages(unsigned long addr, page **pages, int nr_pages)
{
    return vmap_pages_range_noflush(addr, addr + ((unsigned long)nr_pages << PAGE_SHIFT), PAGE_KERNEL,
                                    pages, PAGE_SHIFT);
}

static void __pcpu_unmap_pages(unsigned long addr, int nr_pages)
{
    vunmap_range_noflush(addr, addr + ((unsigned long)nr_pages << PAGE_SHIFT));
}

// Maps the staged pages into every unit. The ranges were unmapped and
// flushed before they were handed out, so nothing needs invalidating.
static int pcpu_map_pages(pcpu_chunk *chunk, page **pages, int page_start, int page_end)
{
    int cpu, tcpu, err;
    for_each_possible_cpu(cpu) {
        err = __pcpu_map_pages(pcpu_chunk_addr(chunk, cpu, page_start),
                               &pages[pcpu_page_idx(cpu, page_start)], page_end - page_start);
        if (err < 0)
            goto err;
        for (int i = page_start; i < page_end; i++)
            pcpu_set_page_chunk(pages[pcpu_page_idx(cpu, i)], chunk);
    }
    return 0;
err:
    // the failing CPU's range too: pages mapped before the failure must not
    // stay mapped once they are freed
    for_each_possible_cpu(tcpu) {
        __pcpu_unmap_pages(pcpu_chunk_addr(chunk, tcpu, page_start), page_end - page_start);
        if (tcpu == cpu)
            break;
    }
    pcpu_post_unmap_tlb_flush(chunk, page_start, page_end);
    return err;
}

void pcpu_post_unmap_tlb_flush(pcpu_chunk *chunk, int page_start, int page_end)
{
    flush_tlb_kernel_range(pcpu_chunk_addr(chunk, pcpu_low_unit_cpu, page_start),
                           pcpu_chunk_addr(chunk, pcpu_high_unit_cpu, page_end));
}

int pcpu_populate_chunk(pcpu_chunk *chunk, int page_start, int page_end, gfp_t gfp)
{
    page **pages = pcpu_get_pages();
    if (!pages)
        return -ENOMEM;
    if (pcpu_alloc_pages(chunk, pages, page_start, page_end, gfp))
        return -ENOMEM;
    if (pcpu_map_pages(chunk, pages, page_start, page_end)) {
        pcpu_free_pages(chunk, pages, page_start, page_end);
        return -ENOMEM;
    }
    return 0;
}

// Unmaps and frees the pages of [page_start, page_end) in every unit. The
// caller flushes the TLB once for the chunk.
void pcpu_depopulate_chunk(pcpu_chunk *chunk, int page_start, int page_end)
{
    page **pages = pcpu_get_pages();
    BUG_ON(!pages);
    int cpu;
    for_each_possible_cpu(cpu) {
        for (int i = page_start; i < page_end; i++) {
            WARN_ON(chunk->immutable);
            page *pg = pcpu_addr_to_page((void *)pcpu_chunk_addr(chunk, cpu, i));
            WARN_ON(!pg);
            pages[pcpu_page_idx(cpu, i)] = pg;
        }
        __pcpu_unmap_pages(pcpu_chunk_addr(chunk, cpu, page_start), page_end - page_start);
    }
    pcpu_free_pages(chunk, pages, page_start, page_end);
}

pcpu_chunk *pcpu_create_chunk(gfp_t gfp)
{
    pcpu_chunk *chunk = pcpu_alloc_chunk(gfp);
    if (!chunk)
        return nullptr;
    vm_struct **vms = pcpu_get_vm_areas(pcpu_group_offsets, pcpu_group_sizes, pcpu_nr_groups,
                                        pcpu_atom_size);
    if (!vms) {
        pcpu_free_chunk(chunk);
        return nullptr;
    }
    chunk->data = vms;
    chunk->base_addr = (char *)vms[0]->addr - pcpu_group_offsets[0];
    return chunk;
}

void pcpu_destroy_chunk(pcpu_chunk *chunk)
{
    if (!chunk)
        return;
    if (chunk->data)
        pcpu_free_vm_areas((vm_struct **)chunk->data, pcpu_nr_groups);
    pcpu_free_chunk(chunk);
}
