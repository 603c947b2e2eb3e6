// Boot-time set-up of nodes, zones and the memory map, and of the page
// allocator around them: zone lists, per-CPU page lists, watermarks and the
// boot summary of memory sizes.
#include <ovrel/vmalloc.h>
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
#include <ovrel/cmdline.h>
#include <ovrel/kstrtox.h>
#include <ovrel/errno.h>
#include <ovrel/log2.h>
#include <asm/sections.h>

unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
unsigned long nr_kernel_pages, nr_all_pages;
static unsigned long dma_reserve;
extern unsigned long memmap_lowest_pfn, memmap_top_frame;
DECLARE_PER_CPU(node_cpu_stat, boot_nodestats);
DECLARE_PER_CPU(pcp_set, boot_pageset);
DECLARE_PER_CPU(zone_cpu_stat, boot_zonestats);
extern bool mirrored_kernelcore; // "kernelcore=mirror", also read by boot memory

// The Movable zone: where it starts on each node (0: none there), the zone it
// is carved from, and what the boot options asked for.
static unsigned long movable_start_frame[MAX_NUMNODES];
int movable_zone = -1;
static unsigned long kernelcore_frames, kernelcore_percent;
static unsigned long movablecore_frames, movablecore_percent;

void set_dma_reserve(unsigned long new_dma_reserve) { dma_reserve = new_dma_reserve; }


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

// ---- the Movable zone ------------------------------------------------------------------
// "kernelcore=" and "movablecore=": a size, or a share of memory written as
// a number directly followed by '%'.
static int cmdline_parse_core(char *p, unsigned long *frames, unsigned long *percent)
{
    if (!p)
        return -EINVAL;
    char *end;
    unsigned long long value = simple_strtoull(p, &end, 0);
    if (*end == '%') {
        // kept as given: the sizing arithmetic caps what it yields
        WARN_ON(value > 100);
        *percent = (unsigned long)value;
    } else {
        *frames = (unsigned long)(memparse(p, &p) >> PAGE_SHIFT);
        *percent = 0;
    }
    return 0;
}

int cmdline_parse_kernelcore(char *p)
{
    if (p && !strcmp(p, "mirror")) {
        mirrored_kernelcore = true;
        return 0;
    }
    return cmdline_parse_core(p, &kernelcore_frames, &kernelcore_percent);
}
early_param("kernelcore", cmdline_parse_kernelcore);

int cmdline_parse_movablecore(char *p) { return cmdline_parse_core(p, &movablecore_frames, &movablecore_percent); }
early_param("movablecore", cmdline_parse_movablecore);

// Back to the boot values (the host tests set up memory many times).
void reset_zone_movable_options(void)
{
    kernelcore_frames = kernelcore_percent = movablecore_frames = movablecore_percent = 0;
    mirrored_kernelcore = false;
}

unsigned long zone_movable_start(int nid) { return movable_start_frame[nid]; }

// The highest populated zone type below Movable: the Movable zone is taken
// from it.
static void find_usable_zone_for_movable(void)
{
    movable_zone = -1;
    for (int zone_index = ZONE_MOVABLE - 1; zone_index >= 0; zone_index--) {
        if (arch_zone_highest_possible_pfn[zone_index] > arch_zone_lowest_possible_pfn[zone_index]) {
            movable_zone = zone_index;
            break;
        }
    }
}

// All memory in whole frames; every node with memory is marked as having it.
static unsigned long early_calculate_totalpages(void)
{
    unsigned long totalpages = 0, start_pfn, end_pfn;
    int i, nid;
    for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
        unsigned long pages = end_pfn - start_pfn;
        totalpages += pages;
        if (pages)
            node_memory_map.bits |= 1ULL << range_nid(nid);
    }
    return totalpages;
}

// Decides where the Movable zone of every node starts: from hot-pluggable
// memory ("movable_node"), from non-mirrored memory ("kernelcore=mirror"),
// or by spreading the kernel's share of memory evenly over the nodes.
void find_zone_movable_pfns_for_nodes(void)
{
    unsigned long start_pfn, end_pfn;
    nodemask_t saved_node_state = node_memory_map;
    unsigned long totalpages = early_calculate_totalpages();
    int usable_nodes = __builtin_popcountll(node_memory_map.bits);
    unsigned long usable_startpfn;
    unsigned long required_kernelcore = kernelcore_frames;
    unsigned long required_movablecore = movablecore_frames;
    int nid, i, this_nid;

    memset(movable_start_frame, 0, sizeof(movable_start_frame));
    find_usable_zone_for_movable();

    if (movable_node_mode) {
        for_each_memblock_entry(&memblock.memory, r) {
            if (!r->size || !(r->flags & MEMBLOCK_HOTPLUG))
                continue;
            nid = range_nid(r->nid);
            usable_startpfn = PFN_DOWN(r->base);
            movable_start_frame[nid] =
                movable_start_frame[nid] ? min(usable_startpfn, movable_start_frame[nid]) : usable_startpfn;
        }
        goto out2;
    }

    if (mirrored_kernelcore) {
        bool mem_below_4gb_not_mirrored = false;
        for_each_memblock_entry(&memblock.memory, r) {
            if (!r->size || (r->flags & MEMBLOCK_MIRROR))
                continue;
            nid = range_nid(r->nid);
            usable_startpfn = PFN_UP(r->base);
            if (usable_startpfn < PHYS_PFN(0x100000000ULL)) {
                mem_below_4gb_not_mirrored = true;
                continue;
            }
            movable_start_frame[nid] =
                movable_start_frame[nid] ? min(usable_startpfn, movable_start_frame[nid]) : usable_startpfn;
        }
        if (mem_below_4gb_not_mirrored)
            pr_warn("This configuration results in unmirrored kernel memory.\n");
        goto out2;
    }

    if (kernelcore_percent)
        required_kernelcore = (totalpages * 100 * kernelcore_percent) / 10000UL;
    if (movablecore_percent)
        required_movablecore = (totalpages * 100 * movablecore_percent) / 10000UL;

    // a Movable size leaves the rest to the kernel, unless more was asked for
    if (required_movablecore) {
        required_movablecore = round_up(required_movablecore, MAX_ORDER_NR_PAGES);
        required_movablecore = min(totalpages, required_movablecore);
        unsigned long corepages = totalpages - required_movablecore;
        required_kernelcore = max(required_kernelcore, corepages);
    }
    if (!required_kernelcore || required_kernelcore >= totalpages)
        goto out;

    usable_startpfn = arch_zone_lowest_possible_pfn[movable_zone];
restart:
    {
        unsigned long kernelcore_node = required_kernelcore / usable_nodes;
        for_each_node_with_memory(nid) {
            if (required_kernelcore < kernelcore_node)
                kernelcore_node = required_kernelcore / usable_nodes;
            unsigned long kernelcore_remaining = kernelcore_node;
            for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &this_nid) {
                if (range_nid(this_nid) != nid)
                    continue;
                start_pfn = max(start_pfn, movable_start_frame[nid]);
                if (start_pfn >= end_pfn)
                    continue;
                // memory below the zone the Movable zone comes from is the
                // kernel's anyway
                if (start_pfn < usable_startpfn) {
                    unsigned long kernel_pages = min(end_pfn, usable_startpfn) - start_pfn;
                    kernelcore_remaining -= min(kernel_pages, kernelcore_remaining);
                    required_kernelcore -= min(kernel_pages, required_kernelcore);
                    if (end_pfn <= usable_startpfn) {
                        movable_start_frame[nid] = end_pfn;
                        continue;
                    }
                    start_pfn = usable_startpfn;
                }
                unsigned long size_pages = min(end_pfn - start_pfn, kernelcore_remaining);
                movable_start_frame[nid] = start_pfn + size_pages;
                required_kernelcore -= min(required_kernelcore, size_pages);
                kernelcore_remaining -= size_pages;
                if (!kernelcore_remaining)
                    break;
            }
        }
        usable_nodes--;
        if (usable_nodes && required_kernelcore > (unsigned long)usable_nodes)
            goto restart;
    }

out2:
    for (nid = 0; nid < MAX_NUMNODES; nid++) {
        unsigned long node_start, node_end;
        movable_start_frame[nid] = round_up(movable_start_frame[nid], MAX_ORDER_NR_PAGES);
        get_pfn_range_for_nid(nid, &node_start, &node_end);
        if (movable_start_frame[nid] >= node_end)
            movable_start_frame[nid] = 0;
    }
out:
    node_memory_map = saved_node_state;
}

// The range of one zone type on a node once the Movable zone is taken out.
static void adjust_zone_range_for_zone_movable(int nid, int zone_type, unsigned long node_end_pfn,
                                               unsigned long *zone_start_pfn, unsigned long *zone_end_pfn)
{
    if (!movable_start_frame[nid])
        return;
    if (zone_type == ZONE_MOVABLE) {
        *zone_start_pfn = movable_start_frame[nid];
        *zone_end_pfn = min(node_end_pfn, arch_zone_highest_possible_pfn[movable_zone]);
    } else if (!mirrored_kernelcore && *zone_start_pfn < movable_start_frame[nid] &&
               *zone_end_pfn > movable_start_frame[nid]) {
        *zone_end_pfn = movable_start_frame[nid];
    } else if (*zone_start_pfn >= movable_start_frame[nid]) {
        *zone_start_pfn = *zone_end_pfn;
    }
}

// Frames of a zone's range that lie outside the node's memory; with mirrored
// kernel memory, mirrored memory is not the Movable zone's and the rest is
// not the Normal zone's.
static unsigned long zone_absent_pages_in_node(int nid, int zone_type, unsigned long zone_start_pfn,
                                               unsigned long zone_end_pfn)
{
    if (zone_start_pfn >= zone_end_pfn)
        return 0;
    unsigned long nr_absent = __absent_pages_in_range(nid, zone_start_pfn, zone_end_pfn);
    if (mirrored_kernelcore && movable_start_frame[nid] &&
        (zone_type == ZONE_MOVABLE || zone_type == ZONE_NORMAL)) {
        for_each_memblock_entry(&memblock.memory, r) {
            if (!r->size || range_nid(r->nid) != nid)
                continue;
            unsigned long s = clamp((unsigned long)PFN_UP(r->base), zone_start_pfn, zone_end_pfn);
            unsigned long e = clamp((unsigned long)PFN_DOWN(r->base + r->size), zone_start_pfn, zone_end_pfn);
            bool mirrored = r->flags & MEMBLOCK_MIRROR;
            if ((zone_type == ZONE_MOVABLE && mirrored) || (zone_type == ZONE_NORMAL && !mirrored))
                nr_absent += e - s;
        }
    }
    return nr_absent;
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

// ---- deferral of the memory map ------------------------------------------------------
// Frames of the node's top zone past the first section are initialised later
// (deferred_init_memmap), or on demand when the zone runs short.
static unsigned long defer_prev_end_pfn, defer_nr_initialised;

// "early_page_ext": page extensions are set up before the memory map is
// complete, so nothing of it may be left for later.
bool early_page_ext;
int setup_early_page_ext(char *str)
{
    early_page_ext = true;
    return 0;
}
early_param("early_page_ext", setup_early_page_ext);

// True when the frame's descriptor is (or stays) uninitialised for now.
static bool defer_init(int nid, unsigned long pfn, unsigned long end_pfn)
{
    if (early_page_ext)
        return false;
    if (defer_prev_end_pfn != end_pfn) {
        defer_prev_end_pfn = end_pfn;
        defer_nr_initialised = 0;
    }
    // only the node's last zone may be deferred
    if (end_pfn < pgdat_end_pfn(NODE_DATA(nid)))
        return false;
    if (NODE_DATA(nid)->first_deferred_pfn != ~0UL)
        return true;
    // a whole section is initialised first, and the deferral point is
    // section aligned, so no buddy block spans it
    defer_nr_initialised++;
    if (defer_nr_initialised > PAGES_PER_SECTION && (pfn & (PAGES_PER_SECTION - 1)) == 0) {
        NODE_DATA(nid)->first_deferred_pfn = pfn;
        return true;
    }
    return false;
}

// Frame-to-node lookup while the memory map is built; the cache has its own
// lock since the deferred initialisation asks too.
static DEFINE_SPINLOCK(early_pfn_lock);
static unsigned long early_pfn_cache_start, early_pfn_cache_end;
static int early_pfn_cache_nid;

int early_pfn_to_nid(unsigned long pfn)
{
    unsigned long flags, start_pfn, end_pfn;
    int i, nid, result = -1;
    spin_lock_irqsave(&early_pfn_lock, flags);
    if (pfn >= early_pfn_cache_start && pfn < early_pfn_cache_end) {
        result = early_pfn_cache_nid;
    } else {
        for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
            if (pfn >= start_pfn && pfn < end_pfn) {
                early_pfn_cache_start = start_pfn;
                early_pfn_cache_end = end_pfn;
                early_pfn_cache_nid = result = range_nid(nid);
                break;
            }
        }
    }
    spin_unlock_irqrestore(&early_pfn_lock, flags);
    if (result < 0) {
        for (result = 0; result < MAX_NUMNODES - 1 && !node_online(result); result++)
            ;
    }
    return result;
}

bool early_page_uninitialised(unsigned long pfn)
{
    int nid = early_pfn_to_nid(pfn);
    return node_online(nid) && NODE_DATA(nid) && pfn >= NODE_DATA(nid)->first_deferred_pfn;
}

// Mirrored memory inside the Movable zone belongs to the kernel zones: the
// end of the mirrored range holding the frame, or 0.
static unsigned long mirrored_range_end(unsigned long pfn)
{
    for_each_memblock_entry(&memblock.memory, r) {
        unsigned long s = PFN_UP(r->base), e = PFN_DOWN(r->base + r->size);
        if (pfn >= s && pfn < e)
            return (r->flags & MEMBLOCK_MIRROR) ? e : 0;
    }
    return 0;
}

void memmap_init_range(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
                       unsigned long zone_end_pfn, int context, int migratetype)
{
    unsigned long end_pfn = start_pfn + size;
    if (end_pfn - 1 > memmap_top_frame)
        memmap_top_frame = end_pfn - 1;
    for (unsigned long pfn = start_pfn; pfn < end_pfn;) {
        if (context == MEMINIT_EARLY) {
            if (mirrored_kernelcore && zone == ZONE_MOVABLE) {
                unsigned long skip_to = mirrored_range_end(pfn);
                if (skip_to) {
                    pfn = skip_to;
                    continue;
                }
            }
            if (defer_init(nid, pfn, zone_end_pfn))
                break;
        }
        page *page = pfn_to_page(pfn);
        __init_single_page(page, pfn, zone, nid);
        if (context == MEMINIT_HOTPLUG)
            __SetPageReserved(page);
        if ((pfn & (pageblock_nr_pages - 1)) == 0)
            set_pageblock_migratetype(page, migratetype);
        pfn++;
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

// The free lists are set up before any allocation path can see the zone, so
// they are written without its lock.
void init_currently_empty_zone(zone *zone, unsigned long zone_start_pfn, unsigned long size)
    __no_thread_safety_analysis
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
    int nid = pgdat->node_id;
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        zone *zone = pgdat->node_zones + i;
        unsigned long zone_start = clamp(arch_zone_lowest_possible_pfn[i], node_start_pfn, node_end_pfn);
        unsigned long zone_end = clamp(arch_zone_highest_possible_pfn[i], node_start_pfn, node_end_pfn);
        unsigned long spanned = 0, absent = 0;
        adjust_zone_range_for_zone_movable(nid, i, node_end_pfn, &zone_start, &zone_end);
        if (zone_end > node_start_pfn && zone_start < node_end_pfn) {
            zone_start = clamp(zone_start, node_start_pfn, node_end_pfn);
            zone_end = clamp(zone_end, node_start_pfn, node_end_pfn);
            if (zone_end > zone_start) {
                spanned = zone_end - zone_start;
                absent = zone_absent_pages_in_node(nid, i, zone_start, zone_end);
            }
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
    pr_debug("On node %d totalpages: %lu\n", nid, realtotalpages);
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
    unsigned long start_pfn = 0, end_pfn = 0, hole_pfn = 0;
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
                memmap_init_range(e - s, nid, (unsigned long)j, s, zone_end, MEMINIT_EARLY, MIGRATE_MOVABLE);
                if (hole_pfn < s)
                    init_unavailable_range(hole_pfn, s, j, nid);
                hole_pfn = e;
                zone_id = j;
            }
        }
    }
    // the last section may end past memory: its descriptors exist (pfn_valid
    // holds for them) and must not be left as raw boot memory
    end_pfn = round_up(end_pfn, PAGES_PER_SECTION);
    if (hole_pfn < end_pfn)
        init_unavailable_range(hole_pfn, end_pfn, zone_id, nid);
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

    defer_prev_end_pfn = defer_nr_initialised = 0;
    early_pfn_cache_start = early_pfn_cache_end = 0;
    find_zone_movable_pfns_for_nodes();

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
    for (nid = 0; nid < MAX_NUMNODES; nid++)
        if (movable_start_frame[nid])
            pr_info("  Node %d: %#018Lx\n", nid, (unsigned long long)PFN_PHYS(movable_start_frame[nid]));
    pr_info("Early memory node ranges\n");
    for_each_mem_pfn_range(i, MAX_NUMNODES, &s, &e, &nid) {
        pr_info("  node %3d: [mem %#018Lx-%#018Lx]\n", range_nid(nid), (unsigned long long)PFN_PHYS(s),
                (unsigned long long)PFN_PHYS(e) - 1);
        // boot memory's sub-sections are present: hot-add must not claim
        // them again, nor hot-remove find its section empty
        subsection_map_init(s, e - s);
    }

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

// Boot memory hands its free ranges over here; deferred frames are freed by
// the deferred initialisation instead.
void memblock_free_pages(page *page, unsigned long pfn, unsigned int order)
{
    if (early_page_uninitialised(pfn))
        return;
    __free_pages_core(page, order);
}

// ---- boot-time page-allocator set-up -------------------------------------------------
static void build_all_zonelists_init(void)
{
    int cpu;
    __build_all_zonelists(nullptr);
    for_each_possible_cpu(cpu)
        per_cpu_pages_init(per_cpu_ptr(&boot_pageset, cpu));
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
    // spreading tables over nodes needs more than one node with memory
    if (__builtin_popcountll(node_memory_map.bits) == 1)
        hashdist = 0;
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

// Hands a reserved, pageblock-aligned block of 512 pages to the allocator
// as contiguous-area memory: free, but only for movable allocations.
void init_cma_reserved_pageblock(page *page)
{
    for (unsigned long i = 0; i < pageblock_nr_pages; i++) {
        __ClearPageReserved(page + i);
        set_page_count(page + i, 0);
    }
    set_pageblock_migratetype(page, MIGRATE_CMA);
    init_page_count(page);
    __free_pages(page, pageblock_order);
    adjust_managed_page_count(page, (long)pageblock_nr_pages);
    page_zone(page)->cma_present_pages += pageblock_nr_pages;
}

// ---- services for the hand-over of boot memory ----------------------------------------
void reset_all_zones_managed_pages(void)
{
    zone *z;
    for_each_zone(z)
        atomic_long_set(&z->managed_pages, 0);
}

void totalram_pages_add(long count) { atomic_long_add(count, &_totalram_pages); }

// The zone of a node whose span holds the frame (the deferred range lies in
// the node's last populated zone).
static int zone_of_pfn(pglist_data *pgdat, unsigned long pfn)
{
    for (int z = 0; z < MAX_NR_ZONES; z++)
        if (populated_zone(&pgdat->node_zones[z]) && zone_spans_pfn(&pgdat->node_zones[z], pfn))
            return z;
    return ZONE_NORMAL;
}

// Marks the frames of a reserved range: they never reach the free lists.
// Descriptors the deferred initialisation has not written yet are written
// here first.
void reserve_bootmem_region(phys_addr_t start, phys_addr_t end, int nid)
{
    for (unsigned long pfn = PFN_DOWN(start); pfn < PFN_UP(end); pfn++) {
        // a reserved range may reach into a hole whose sections have no
        // memory map at all
        if (pfn < memmap_lowest_pfn || pfn > memmap_top_frame || !pfn_valid(pfn))
            continue;
        page *page = pfn_to_page(pfn);
        if (early_page_uninitialised(pfn)) {
            int node = early_pfn_to_nid(pfn);
            __init_single_page(page, pfn, (unsigned long)zone_of_pfn(NODE_DATA(node), pfn), node);
        }
        INIT_LIST_HEAD(&page->lru);
        __SetPageReserved(page);
    }
}

// ---- large boot-time hash tables ---------------------------------------------------------
// Whether large hash tables are spread over the nodes (virtually mapped);
// pointless with one node, where page_alloc_init turns it off.
int hashdist = 1;
static int set_hashdist(char *str)
{
    if (!str)
        return 0;
    hashdist = (int)simple_strtoul(str, &str, 0);
    return 1;
}
__setup("hashdist=", set_hashdist);

// Above 64 GB of memory, each factor of 4 adds one to the scale, so that
// tables grow with the square root of memory rather than linearly.
// Whether a table came back mapped with blocks larger than a page.
static bool is_vm_area_hugepages(const void *addr)
{
    vm_struct *area = find_vm_area(addr);
    return area && area->page_order > 0;
}

#define ADAPT_SCALE_BASE_FRAMES (1UL << 24)
#define ADAPT_SCALE_SHIFT 2

static int size_order(unsigned long size)
{
    int order = 0;
    while ((PAGE_SIZE << order) < size)
        order++;
    return order;
}

void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize, unsigned long numentries,
                              int scale, int flags, unsigned int *hash_shift, unsigned int *hash_mask,
                              unsigned long low_limit, unsigned long high_limit)
{
    unsigned long long max = high_limit;
    unsigned long log2qty, size;
    void *table = nullptr;
    bool virt = false, huge = false;

    if (!numentries) {
        // one bucket per 2^scale bytes of memory, in whole megabytes
        numentries = round_up(nr_kernel_pages, (1UL << 20) >> PAGE_SHIFT);
        if (!high_limit) {
            for (unsigned long adapt = ADAPT_SCALE_BASE_FRAMES; adapt < numentries; adapt <<= ADAPT_SCALE_SHIFT)
                scale++;
        }
        if (scale > PAGE_SHIFT)
            numentries >>= (scale - PAGE_SHIFT);
        else
            numentries <<= (PAGE_SHIFT - scale);
        if (unlikely(flags & HASH_SMALL)) {
            // the caller's shift is the smallest size it accepts
            WARN_ON(!(flags & HASH_EARLY));
            if (!(numentries >> *hash_shift)) {
                numentries = 1UL << *hash_shift;
                BUG_ON(!numentries);
            }
        } else if (unlikely(numentries * bucketsize < PAGE_SIZE)) {
            numentries = PAGE_SIZE / bucketsize;
        }
    }
    numentries = roundup_pow_of_two(numentries);

    // at most a sixteenth of memory
    if (max == 0)
        max = (((unsigned long long)nr_all_pages << PAGE_SHIFT) >> 4) / bucketsize;
    max = min(max, 0x80000000ULL);
    if (numentries < low_limit)
        numentries = low_limit;
    if (numentries > max)
        numentries = (unsigned long)max;
    log2qty = (unsigned long)ilog2(numentries);

    gfp_t gfp_flags = (flags & HASH_ZERO) ? GFP_ATOMIC | __GFP_ZERO : GFP_ATOMIC;
    do {
        virt = false;
        size = bucketsize << log2qty;
        if (flags & HASH_EARLY) {
            if (flags & HASH_ZERO)
                table = memblock_alloc(size, 64);
            else
                table = memblock_alloc_try_nid_raw(size, 64, MEMBLOCK_LOW_LIMIT, MEMBLOCK_ALLOC_ACCESSIBLE,
                                                   NUMA_NO_NODE);
        } else if (size_order(size) > MAX_ORDER || hashdist) {
            table = vmalloc_huge(size, gfp_flags);
            virt = true;
            if (table)
                huge = is_vm_area_hugepages(table);
        } else {
            table = alloc_pages_exact(size, gfp_flags);
        }
    } while (!table && size > PAGE_SIZE && --log2qty);

    if (!table)
        panic("Failed to allocate %s hash table\n", tablename);

    pr_info("%s hash table entries: %ld (order: %d, %lu bytes, %s)\n", tablename, 1L << log2qty,
            size_order(size), size, virt ? (huge ? "vmalloc hugepage" : "vmalloc") : "linear");
    if (hash_shift)
        *hash_shift = (unsigned int)log2qty;
    if (hash_mask)
        *hash_mask = (unsigned int)((1UL << log2qty) - 1);
    return table;
}

// ---- memory auto-initialisation -----------------------------------------------------------
// The boot options' values; the switches the allocators read are set from
// them once, in init_mem_debugging_and_hardening.
static bool init_on_alloc_early = true;
static bool init_on_free_early;
bool _page_poisoning_enabled_early;
bool page_poisoning_enabled;

static int early_init_on_alloc(char *buf) { return kstrtobool(buf, &init_on_alloc_early); }
early_param("init_on_alloc", early_init_on_alloc);
static int early_init_on_free(char *buf) { return kstrtobool(buf, &init_on_free_early); }
early_param("init_on_free", early_init_on_free);

void init_mem_debugging_and_hardening(void)
{
    if (_page_poisoning_enabled_early) {
        page_poisoning_enabled = true;
        // poisoning writes freed pages: zeroing them too would hide the poison
        if (init_on_alloc_early || init_on_free_early) {
            pr_info("mem auto-init: CONFIG_PAGE_POISONING is on, will take precedence over init_on_alloc and "
                    "init_on_free\n");
            init_on_alloc_early = init_on_free_early = false;
        }
    }
    init_on_alloc = init_on_alloc_early;
    init_on_free = init_on_free_early;
}

// Back to the boot values (the host tests set up memory many times).
void reset_mem_init_options(void)
{
    init_on_alloc_early = true;
    init_on_free_early = false;
    _page_poisoning_enabled_early = page_poisoning_enabled = false;
    hashdist = 1;
    early_page_ext = false;
}

early_initcall(init_per_zone_wmark_min);
