// Deferred initialisation of the memory map: descriptors of each node's top
// zone beyond its first section are written and freed late in boot, in
// 1024-frame steps, or earlier on demand when an allocation runs short.
//
// Locking: a node's node_size_lock (interrupts off) orders on-demand growth
// against the start of the node's late initialisation; it is taken before
// the zone lock (freeing takes that).
#include "internal.h"
#include <ovrel/memblock.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/sparse.h>
#include <ovrel/sched/clock.h>

// On from boot until all deferred initialisation is done; while on, the
// allocator may grow a zone that ran short.
bool deferred_pages_enabled = true;
// Nodes whose deferred initialisation is still running.
static atomic_t pgdat_init_n_undone;

// A cursor over the free ranges (memory that boot memory did not reserve)
// of one zone, clipped to the zone; spfn is ~0UL once they are used up.
struct free_range_cursor {
    u64 idx;
    unsigned long spfn, epfn;
};

static bool free_range_next(free_range_cursor *c, zone *zone)
{
    unsigned long zone_start = zone->zone_start_pfn, zone_end = zone_end_pfn(zone);
    phys_addr_t start, end;
    int nid;
    for (__next_mem_range(&c->idx, NUMA_NO_NODE, MEMBLOCK_NONE, &memblock.memory, &memblock.reserved, &start,
                          &end, &nid);
         c->idx != U64_MAX;
         __next_mem_range(&c->idx, NUMA_NO_NODE, MEMBLOCK_NONE, &memblock.memory, &memblock.reserved, &start,
                          &end, &nid)) {
        unsigned long spfn = PFN_UP(start), epfn = PFN_DOWN(end);
        if (range_nid(nid) != zone_to_nid(zone) || spfn >= epfn || epfn <= zone_start)
            continue;
        if (spfn >= zone_end)
            break;
        c->spfn = max(spfn, zone_start);
        c->epfn = min(epfn, zone_end);
        return true;
    }
    c->idx = U64_MAX;
    c->spfn = c->epfn = ~0UL;
    return false;
}

// Positions the cursor at the first free range of the zone that ends after
// `start`, clipped to begin there.
static bool free_range_from(free_range_cursor *c, zone *zone, unsigned long start)
{
    c->idx = 0;
    while (free_range_next(c, zone)) {
        if (c->epfn > start) {
            c->spfn = max(c->spfn, start);
            return true;
        }
    }
    return false;
}

// A frame has a descriptor unless its pageblock lies in a section without
// a memory map.
static inline bool deferred_pfn_valid(unsigned long pfn)
{
    return pfn_valid(ALIGN_DOWN(pfn, pageblock_nr_pages));
}

static unsigned long deferred_init_pages(zone *zone, unsigned long pfn, unsigned long end_pfn)
{
    int nid = zone_to_nid(zone), zid = zone_idx(zone);
    unsigned long nr_pages = 0;
    while (pfn < end_pfn) {
        if (!deferred_pfn_valid(pfn)) {
            pfn = ALIGN(pfn + 1, pageblock_nr_pages);
            continue;
        }
        __init_single_page(pfn_to_page(pfn), pfn, (unsigned long)zid, nid);
        nr_pages++;
        pfn++;
    }
    return nr_pages;
}

// A whole aligned pageblock goes as one order-9 block; anything else page
// by page, marking each pageblock it starts Movable.
static void deferred_free_range(unsigned long pfn, unsigned long nr_pages)
{
    if (!nr_pages)
        return;
    page *page = pfn_to_page(pfn);
    if (nr_pages == pageblock_nr_pages && (pfn & (pageblock_nr_pages - 1)) == 0) {
        set_pageblock_migratetype(page, MIGRATE_MOVABLE);
        __free_pages_core(page, pageblock_order);
        return;
    }
    for (unsigned long i = 0; i < nr_pages; i++, pfn++) {
        page = pfn_to_page(pfn);
        if ((pfn & (pageblock_nr_pages - 1)) == 0)
            set_pageblock_migratetype(page, MIGRATE_MOVABLE);
        __free_pages_core(page, 0);
    }
}

// Frees runs of valid frames, each ending at an invalid pageblock or at a
// pageblock boundary.
static void deferred_free_pages(unsigned long pfn, unsigned long end_pfn)
{
    unsigned long run_start = pfn;
    while (pfn < end_pfn) {
        if (!deferred_pfn_valid(pfn)) {
            deferred_free_range(run_start, pfn - run_start);
            pfn = ALIGN(pfn + 1, pageblock_nr_pages);
            run_start = pfn;
            continue;
        }
        if ((pfn & (pageblock_nr_pages - 1)) == 0 && pfn != run_start) {
            deferred_free_range(run_start, pfn - run_start);
            run_start = pfn;
        }
        pfn++;
    }
    if (run_start < end_pfn)
        deferred_free_range(run_start, end_pfn - run_start);
}

// One step: initialises the descriptors of the free ranges from the cursor
// up to the next 1024-frame boundary, then frees them. The whole
// 1024-frame block is written before any of it is freed, so buddies are
// never looked up among unwritten descriptors. Answers the frames written.
static unsigned long deferred_init_maxorder(free_range_cursor *c, zone *zone)
{
    unsigned long limit = ALIGN(c->spfn + 1, MAX_ORDER_NR_PAGES);
    unsigned long nr_pages = 0;
    free_range_cursor w = *c;

    while (w.spfn < limit) {
        unsigned long t = min(limit, w.epfn);
        nr_pages += deferred_init_pages(zone, w.spfn, t);
        if (t < w.epfn) {
            w.spfn = t;
            break;
        }
        if (!free_range_next(&w, zone))
            break;
    }

    free_range_cursor f = *c;
    while (f.spfn < limit) {
        unsigned long t = min(limit, f.epfn);
        deferred_free_pages(f.spfn, t);
        if (t < f.epfn || !free_range_next(&f, zone))
            break;
    }
    *c = w;
    return nr_pages;
}

static void deferred_init_memmap_chunk(unsigned long start_pfn, unsigned long end_pfn, zone *zone)
{
    free_range_cursor c;
    if (!free_range_from(&c, zone, start_pfn))
        return;
    while (c.spfn < end_pfn) {
        deferred_init_maxorder(&c, zone);
        __cond_resched();
    }
}

static void pgdat_init_report_one_done(void) { atomic_dec(&pgdat_init_n_undone); }

int deferred_init_memmap(void *data)
{
    pglist_data *pgdat = (pglist_data *)data;
    u64 start = local_clock();
    unsigned long flags;

    // FIXME: restrict the thread to the node's CPUs once threads have CPU
    // affinity.
    spin_lock_irqsave(&pgdat->node_size_lock, flags);
    unsigned long first_init_pfn = pgdat->first_deferred_pfn;
    if (first_init_pfn == ~0UL) {
        spin_unlock_irqrestore(&pgdat->node_size_lock, flags);
        pgdat_init_report_one_done();
        return 0;
    }
    BUG_ON(first_init_pfn < pgdat->node_start_pfn);
    BUG_ON(first_init_pfn >= pgdat_end_pfn(pgdat));
    // from here on the zone can no longer grow on demand
    pgdat->first_deferred_pfn = ~0UL;
    spin_unlock_irqrestore(&pgdat->node_size_lock, flags);

    int zid;
    for (zid = 0; zid < MAX_NR_ZONES - 1; zid++)
        if (first_init_pfn < zone_end_pfn(&pgdat->node_zones[zid]))
            break;
    zone *zone = &pgdat->node_zones[zid];

    // Section-aligned units; with one worker thread allowed here they run
    // one after the other.
    free_range_cursor c;
    bool more = free_range_from(&c, zone, first_init_pfn);
    while (more) {
        unsigned long epfn_align = ALIGN(c.epfn, PAGES_PER_SECTION);
        for (unsigned long unit = c.spfn; unit < epfn_align; unit = ALIGN(unit + 1, PAGES_PER_SECTION))
            deferred_init_memmap_chunk(unit, min(ALIGN(unit + 1, PAGES_PER_SECTION), epfn_align), zone);
        more = free_range_from(&c, zone, epfn_align);
    }

    // only the top zone of a node may be deferred
    WARN_ON(zid + 1 < MAX_NR_ZONES && populated_zone(&pgdat->node_zones[zid + 1]));

    pr_info("node %d deferred pages initialised in %ums\n", pgdat->node_id,
            (unsigned int)((local_clock() - start) / 1000000));
    pgdat_init_report_one_done();
    return 0;
}

// Initialises at least a section's worth of the zone's deferred frames
// (more if the order needs it), stopping only on a section boundary. True
// when the zone may now satisfy the request, or changed meanwhile.
static bool deferred_grow_zone(zone *zone, unsigned int order)
{
    unsigned long nr_pages_needed = ALIGN(1UL << order, PAGES_PER_SECTION);
    pglist_data *pgdat = zone->zone_pgdat;
    unsigned long first_deferred_pfn = pgdat->first_deferred_pfn;
    unsigned long nr_pages = 0;

    // only the node's last zone is ever deferred
    if (zone_end_pfn(zone) != pgdat_end_pfn(pgdat))
        return false;

    guard<spinlock_irqsave> g(&pgdat->node_size_lock);
    // someone else grew it (or the late initialisation took over): retry
    if (first_deferred_pfn != pgdat->first_deferred_pfn)
        return true;

    free_range_cursor c;
    if (!free_range_from(&c, zone, first_deferred_pfn)) {
        pgdat->first_deferred_pfn = ~0UL;
        // the caller retries once when this call ended the deferral
        return first_deferred_pfn != ~0UL;
    }

    while (c.spfn != ~0UL) {
        first_deferred_pfn = c.spfn;
        nr_pages += deferred_init_maxorder(&c, zone);
        // FIXME: keep the lockup watchdog quiet here once it exists.
        if ((first_deferred_pfn ^ c.spfn) < PAGES_PER_SECTION)
            continue;
        if (nr_pages >= nr_pages_needed)
            break;
    }
    pgdat->first_deferred_pfn = c.spfn;
    return nr_pages > 0;
}

bool _deferred_grow_zone(zone *zone, unsigned int order) { return deferred_grow_zone(zone, order); }

// A zone is contiguous when every pageblock in its span has descriptors
// that belong to it, so that walkers need no per-block checks.
void set_zone_contiguous(zone *zone)
{
    unsigned long block_start_pfn = zone->zone_start_pfn, end = zone_end_pfn(zone);
    unsigned long block_end_pfn = ALIGN(block_start_pfn + 1, pageblock_nr_pages);
    for (; block_start_pfn < end; block_start_pfn = block_end_pfn, block_end_pfn += pageblock_nr_pages) {
        block_end_pfn = min(block_end_pfn, end);
        if (!pfn_valid(block_start_pfn) || !pfn_valid(block_end_pfn - 1))
            return;
        if (page_zone(pfn_to_page(block_start_pfn)) != zone || page_zone(pfn_to_page(block_end_pfn - 1)) != zone)
            return;
        __cond_resched();
    }
    zone->contiguous = true;
}

void page_alloc_init_late(void)
{
    zone *zone;
    int nid;

    atomic_set(&pgdat_init_n_undone, __builtin_popcountll(node_memory_map.bits));
    // FIXME: one kernel thread "pgdatinit%d" per node, waited for through a
    // completion, once kernel threads exist; until then the nodes are done
    // here one after the other.
    for_each_node_with_memory(nid)
        deferred_init_memmap(NODE_DATA(nid));
    WARN_ON(atomic_read(&pgdat_init_n_undone) != 0);
    deferred_pages_enabled = false;

    // limits derived from the amount of memory can now see all of it
    files_maxfiles_init();
    buffer_init();

    if (shuffle_enabled)
        for_each_node_with_memory(nid)
            __shuffle_free_memory(NODE_DATA(nid));

    for_each_populated_zone(zone)
        set_zone_contiguous(zone);
}
