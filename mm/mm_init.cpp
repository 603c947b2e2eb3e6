// Boot-time set-up of nodes, zones and the memory map, and of the page
// allocator around them: zone lists, per-CPU page lists, watermarks and the
// boot summary of memory sizes.
#include "internal.h"
#include <ovrel/memblock.h>
#include <ovrel/sparse.h>
#include <ovrel/printk.h>
#include <ovrel/string.h>
#include <ovrel/panic.h>
#include <ovrel/cpumask.h>
#include <ovrel/cpuhotplug.h>
#include <ovrel/bug.h>
#include <ovrel/init.h>
#include <asm/sections.h>

unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
unsigned long nr_kernel_pages, nr_all_pages;
static unsigned long dma_reserve;
extern unsigned long memmap_lowest_pfn, memmap_top_frame;
DECLARE_PER_CPU(node_cpu_stat, boot_nodestats);
DECLARE_PER_CPU(pcp_set, boot_pageset);
DECLARE_PER_CPU(zone_cpu_stat, boot_zonestats);
// the per-CPU page lists' state in the CPU-hotplug table
#define CPUHP_PAGE_ALLOC ((enum cpuhp_state)33)

void set_dma_reserve(unsigned long new_dma_reserve) { dma_reserve = new_dma_reserve; }

static inline int range_nid(int nid) { return (nid < 0 || nid >= MAX_NUMNODES) ? 0 : nid; }

void get_pfn_range_for_nid(int nid, unsigned long *start_pfn, unsigned long *end_pfn)
{
    unsigned long this_start, this_end;
    int i, this_nid;
    *start_pfn = ~0UL;
    *end_pfn = 0;
    for_each_mem_pfn_range(i, MAX_NUMNODES, &this_start, &this_end, &this_nid) {
        if (range_nid(this_nid) != nid)
            continue;
        *start_pfn = min(*start_pfn, this_start);
        *end_pfn = max(*end_pfn, this_end);
    }
    if (*start_pfn == ~0UL)
        *start_pfn = 0;
}

// Frames of [start, end) that lie in no memory range of the node (any node
// for MAX_NUMNODES).
unsigned long __absent_pages_in_range(int nid, unsigned long range_start_pfn, unsigned long range_end_pfn)
{
    unsigned long nr_absent = range_end_pfn - range_start_pfn;
    unsigned long start_pfn, end_pfn;
    int i, this_nid;
    for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &this_nid) {
        if (nid != MAX_NUMNODES && range_nid(this_nid) != nid)
            continue;
        start_pfn = clamp(start_pfn, range_start_pfn, range_end_pfn);
        end_pfn = clamp(end_pfn, range_start_pfn, range_end_pfn);
        nr_absent -= end_pfn - start_pfn;
    }
    return nr_absent;
}
unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn)
{
    return __absent_pages_in_range(MAX_NUMNODES, start_pfn, end_pfn);
}

void __init_single_page(page *page, unsigned long pfn, unsigned long zone, int nid)
{
    memset(page, 0, sizeof(*page));
    set_page_links(page, (int)zone, nid);
    page->flags |= LAST_CPUPID_MASK;
    init_page_count(page);
    page_mapcount_reset(page);
    INIT_LIST_HEAD(&page->lru);
}

void memmap_init_range(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
                       unsigned long zone_end_pfn, int context, int migratetype)
{
    unsigned long end_pfn = start_pfn + size;
    if (end_pfn - 1 > memmap_top_frame)
        memmap_top_frame = end_pfn - 1;
    for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++) {
        page *page = pfn_to_page(pfn);
        __init_single_page(page, pfn, zone, nid);
        if (context)
            __SetPageReserved(page);
        if ((pfn & (pageblock_nr_pages - 1)) == 0)
            set_pageblock_migratetype(page, migratetype);
    }
}

static void init_unavailable_range(unsigned long spfn, unsigned long epfn, int zone, int node)
{
    unsigned long pgcnt = 0;
    for (unsigned long pfn = spfn; pfn < epfn; pfn++) {
        // a hole can span whole sections that have no memory map at all
        if (!pfn_valid(pfn & ~(pageblock_nr_pages - 1))) {
            pfn |= pageblock_nr_pages - 1;
            continue;
        }
        __init_single_page(pfn_to_page(pfn), pfn, (unsigned long)zone, node);
        __SetPageReserved(pfn_to_page(pfn));
        pgcnt++;
    }
    if (pgcnt)
        pr_info("On node %d, zone %s: %lld pages in unavailable ranges", node, zone_names[zone],
                (long long)pgcnt);
}

void init_currently_empty_zone(zone *zone, unsigned long zone_start_pfn, unsigned long size)
{
    pglist_data *pgdat = zone->zone_pgdat;
    int nr = zone_idx(zone) + 1;
    if (nr > pgdat->nr_zones)
        pgdat->nr_zones = nr;
    zone->zone_start_pfn = zone_start_pfn;
    for (unsigned int order = 0; order <= MAX_ORDER; order++) {
        for (int t = 0; t < MIGRATE_TYPES; t++)
            INIT_LIST_HEAD(&zone->free_area[order].free_list[t]);
        zone->free_area[order].nr_free = 0;
    }
    zone->initialized = true;
}

static void calculate_node_totalpages(pglist_data *pgdat, unsigned long node_start_pfn,
                                      unsigned long node_end_pfn)
{
    unsigned long realtotalpages = 0, totalpages = 0;
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        zone *zone = pgdat->node_zones + i;
        unsigned long zone_start = arch_zone_lowest_possible_pfn[i];
        unsigned long zone_end = arch_zone_highest_possible_pfn[i];
        unsigned long spanned = 0, absent = 0;
        if (i != ZONE_MOVABLE && zone_end > node_start_pfn && zone_start < node_end_pfn) {
            zone_start = clamp(zone_start, node_start_pfn, node_end_pfn);
            zone_end = clamp(zone_end, node_start_pfn, node_end_pfn);
            spanned = zone_end - zone_start;
            absent = __absent_pages_in_range(pgdat->node_id, zone_start, zone_end);
        }
        zone->zone_start_pfn = spanned ? zone_start : 0;
        zone->spanned_pages = spanned;
        zone->present_pages = spanned - absent;
        zone->boot_present_pages = zone->present_pages;
        totalpages += spanned;
        realtotalpages += spanned - absent;
    }
    pgdat->node_spanned_pages = totalpages;
    pgdat->node_present_pages = realtotalpages;
}

static unsigned long calc_memmap_size(unsigned long spanned_pages, unsigned long present_pages)
{
    unsigned long pages = spanned_pages;
    if (spanned_pages > present_pages + (present_pages >> 4))
        pages = present_pages;
    return PAGE_ALIGN(pages * sizeof(page)) >> PAGE_SHIFT;
}

static void free_area_init_core(pglist_data *pgdat)
{
    int nid = pgdat->node_id;
    spin_lock_init(&pgdat->node_size_lock);
    pgdat->per_cpu_nodestats = &boot_nodestats;
    for (int j = 0; j < MAX_NR_ZONES; j++) {
        zone *zone = pgdat->node_zones + j;
        unsigned long size = zone->spanned_pages;
        unsigned long freesize = zone->present_pages;
        unsigned long memmap_pages = calc_memmap_size(size, freesize);
        if (memmap_pages) {
            if (freesize >= memmap_pages)
                freesize -= memmap_pages;
            else
                pr_warn("  %s zone: %lu memmap pages exceeds freesize %lu\n", zone_names[j], memmap_pages,
                        freesize);
        }
        if (j == 0 && freesize > dma_reserve)
            freesize -= dma_reserve;
        nr_kernel_pages += freesize;
        nr_all_pages += freesize;
        atomic_long_set(&zone->managed_pages, (long)freesize);
        zone->node = nid;
        zone->name = zone_names[j];
        zone->zone_pgdat = pgdat;
        spin_lock_init(&zone->lock);
        zone_pcp_init(zone);
        if (!size)
            continue;
        init_currently_empty_zone(zone, zone->zone_start_pfn, size);
    }
}

static void free_area_init_node(int nid)
{
    pglist_data *pgdat = NODE_DATA(nid);
    unsigned long start_pfn = 0, end_pfn = 0;
    get_pfn_range_for_nid(nid, &start_pfn, &end_pfn);
    pgdat->node_id = nid;
    pgdat->node_start_pfn = start_pfn;
    if (start_pfn != end_pfn) {
        pr_info("Initmem setup node %d [mem %#018Lx-%#018Lx]\n", nid, (unsigned long long)PFN_PHYS(start_pfn),
                end_pfn ? (unsigned long long)PFN_PHYS(end_pfn) - 1 : 0);
        calculate_node_totalpages(pgdat, start_pfn, end_pfn);
    } else {
        pr_info("Initmem setup node %d as memoryless\n", nid);
    }
    pgdat->first_deferred_pfn = ~0UL;
    free_area_init_core(pgdat);
}

static void memmap_init(void)
{
    unsigned long start_pfn, end_pfn, hole_pfn = 0;
    int i, nid = 0, zone_id = 0;
    for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
        nid = range_nid(nid);
        pglist_data *node = NODE_DATA(nid);
        for (int j = 0; j < MAX_NR_ZONES; j++) {
            zone *zone = node->node_zones + j;
            if (!populated_zone(zone))
                continue;
            unsigned long zone_start = zone->zone_start_pfn, zone_end = zone_end_pfn(zone);
            unsigned long s = clamp(start_pfn, zone_start, zone_end);
            unsigned long e = clamp(end_pfn, zone_start, zone_end);
            if (s < e) {
                memmap_init_range(e - s, nid, (unsigned long)j, s, zone_end, 0, MIGRATE_MOVABLE);
                if (hole_pfn && hole_pfn < s)
                    init_unavailable_range(hole_pfn, s, j, nid);
                hole_pfn = e;
                zone_id = j;
            }
        }
    }
    (void)zone_id;
}

void free_area_init(unsigned long *max_zone_pfn)
{
    unsigned long start_pfn = ~0UL, end_pfn = 0, s, e;
    int i, nid;
    for_each_mem_pfn_range(i, MAX_NUMNODES, &s, &e, &nid) {
        start_pfn = min(start_pfn, s);
        end_pfn = max(end_pfn, e);
        node_online_map.bits |= 1ULL << range_nid(nid);
    }
    if (start_pfn == ~0UL)
        return;
    memmap_lowest_pfn = start_pfn;
    memmap_top_frame = start_pfn;
    setup_pageblock_bitmap(start_pfn, end_pfn);

    // zones lie end to end in ascending frame order
    unsigned long zone_start = start_pfn;
    for (int z = 0; z < MAX_NR_ZONES; z++) {
        if (z == ZONE_MOVABLE) {
            arch_zone_lowest_possible_pfn[z] = arch_zone_highest_possible_pfn[z] = 0;
            continue;
        }
        unsigned long end = max(max_zone_pfn[z], zone_start);
        arch_zone_lowest_possible_pfn[z] = zone_start;
        arch_zone_highest_possible_pfn[z] = end;
        zone_start = end;
    }

    pr_info("Zone ranges:\n");
    for (int z = 0; z < MAX_NR_ZONES; z++) {
        if (z == ZONE_MOVABLE)
            continue;
        pr_info("  %-8s ", zone_names[z]);
        if (arch_zone_lowest_possible_pfn[z] == arch_zone_highest_possible_pfn[z])
            pr_cont("empty\n");
        else
            pr_cont("[mem %#018Lx-%#018Lx]\n", (unsigned long long)PFN_PHYS(arch_zone_lowest_possible_pfn[z]),
                    (unsigned long long)PFN_PHYS(arch_zone_highest_possible_pfn[z]) - 1);
    }
    pr_info("Movable zone start for each node\n");
    pr_info("Early memory node ranges\n");
    for_each_mem_pfn_range(i, MAX_NUMNODES, &s, &e, &nid)
        pr_info("  node %3d: [mem %#018Lx-%#018Lx]\n", range_nid(nid), (unsigned long long)PFN_PHYS(s),
                (unsigned long long)PFN_PHYS(e) - 1);

    nr_online_nodes = 0;
    nr_node_ids = 0;
    for (nid = 0; nid < MAX_NUMNODES; nid++) {
        if (!node_online(nid))
            continue;
        nr_online_nodes++;
        nr_node_ids = nid + 1;
        if (!NODE_DATA(nid)) {
            pglist_data *pgdat = (pglist_data *)memblock_alloc(sizeof(pglist_data), 64);
            if (!pgdat)
                panic("Cannot allocate %zuB for node %d.\n", sizeof(pglist_data), nid);
            memset(pgdat, 0, sizeof(*pgdat));
            node_data[nid] = pgdat;
        }
        free_area_init_node(nid);
        if (NODE_DATA(nid)->node_present_pages)
            node_memory_map.bits |= 1ULL << nid;
    }
    memmap_init();
}

// Boot memory hands its free ranges over here.
void memblock_free_pages(page *page, unsigned long pfn, unsigned int order)
{
    __free_pages_core(page, order);
}

// ---- boot-time page-allocator set-up -------------------------------------------------
static void build_all_zonelists_init(void)
{
    int cpu;
    __build_all_zonelists(nullptr);
    for_each_possible_cpu(cpu) {
        pcp_set *pcp = per_cpu_ptr(&boot_pageset, cpu);
        memset(pcp, 0, sizeof(*pcp));
        spin_lock_init(&pcp->lock);
        for (int i = 0; i < NR_PCP_LISTS; i++)
            INIT_LIST_HEAD(&pcp->lists[i]);
        pcp->high = 0;
        pcp->batch = 1;
    }
}

static bool zonelists_built;
void build_all_zonelists(pglist_data *pgdat)
{
    if (!zonelists_built) {
        build_all_zonelists_init();
        zonelists_built = true;
    } else {
        __build_all_zonelists(pgdat);
    }
    unsigned long vm_total_pages = nr_free_zone_pages(ZONE_MOVABLE);
    page_group_by_mobility_disabled = vm_total_pages < (pageblock_nr_pages * MIGRATE_TYPES);
    pr_info("Built %u zonelists, mobility grouping %s.  Total pages: %ld\n", nr_online_nodes,
            page_group_by_mobility_disabled ? "off" : "on", (long)vm_total_pages);
    pr_info("Policy zone: %s\n", zone_names[policy_zone]);
}

void page_alloc_init(void)
{
    int ret = cpuhp_setup_state_nocalls(CPUHP_PAGE_ALLOC, "mm/page_alloc:pcp", page_alloc_cpu_online,
                                        page_alloc_cpu_dead);
    WARN_ON(ret < 0);
}

void setup_per_cpu_pageset(void)
{
    zone *zone;
    int nid, cpu;
    for_each_populated_zone(zone)
        setup_zone_pageset(zone);
    for_each_possible_cpu(cpu) {
        zone_cpu_stat *pzstats = per_cpu_ptr(&boot_zonestats, cpu);
        memset(pzstats->numa_events, 0, sizeof(pzstats->numa_events));
    }
    for_each_online_node(nid) {
        NODE_DATA(nid)->per_cpu_nodestats = alloc_percpu(node_cpu_stat);
    }
}

void mem_init_print_info(void)
{
    unsigned long physpages = 0, codesize, datasize, rosize, bss_size, init_data_size;
    int nid;
    for_each_online_node(nid)
        physpages += NODE_DATA(nid)->node_present_pages;
    codesize = (unsigned long)(_etext - _stext);
    datasize = (unsigned long)(_edata - _sdata);
    rosize = (unsigned long)(__end_rodata - __start_rodata);
    bss_size = (unsigned long)(__bss_stop - __bss_start);
    init_data_size = (unsigned long)(__init_end - __init_begin);
    long free = (long)global_zone_page_state(NR_FREE_PAGES);
    pr_info("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, %luK bss, "
            "%luK reserved, %luK cma-reserved)\n",
            (unsigned long)(free < 0 ? 0 : free) << (PAGE_SHIFT - 10), physpages << (PAGE_SHIFT - 10),
            codesize >> 10, datasize >> 10, rosize >> 10, init_data_size >> 10, bss_size >> 10,
            (physpages - totalram_pages()) << (PAGE_SHIFT - 10), 0UL);
}

// ---- services for the hand-over of boot memory ----------------------------------------
void reset_all_zones_managed_pages(void)
{
    zone *z;
    for_each_zone(z)
        atomic_long_set(&z->managed_pages, 0);
}

void totalram_pages_add(long count) { atomic_long_add(count, &_totalram_pages); }

// Marks the frames of a reserved range: they never reach the free lists.
void reserve_bootmem_region(phys_addr_t start, phys_addr_t end, int nid)
{
    for (unsigned long pfn = PFN_DOWN(start); pfn < PFN_UP(end); pfn++) {
        if (pfn < memmap_lowest_pfn || pfn > memmap_top_frame)
            continue;
        page *page = pfn_to_page(pfn);
        INIT_LIST_HEAD(&page->lru);
        __SetPageReserved(page);
    }
}

early_initcall(init_per_zone_wmark_min);
