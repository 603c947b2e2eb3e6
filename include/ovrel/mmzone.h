#pragma once
// Zones and nodes: how page frames are grouped, the free areas of the buddy
// allocator, the per-CPU page lists and the zone lists.
#include <ovrel/mm_types.h>
#include <ovrel/spinlock.h>
#include <ovrel/percpu.h>
#include <ovrel/gfp.h>

#define MAX_ORDER 10
#define NR_PAGE_ORDERS (MAX_ORDER + 1)
#define MAX_ORDER_NR_PAGES (1UL << MAX_ORDER)
#define pageblock_order 9
#define pageblock_nr_pages (1UL << pageblock_order)
#define PAGE_ALLOC_COSTLY_ORDER 3
#define MAX_NUMNODES 16
#define NODES_SHIFT 4
#define SECTION_SIZE_BITS 27
#define PFN_SECTION_SHIFT (SECTION_SIZE_BITS - PAGE_SHIFT)
#define PAGES_PER_SECTION (1UL << PFN_SECTION_SHIFT)
#define MAX_PHYSMEM_BITS 48

enum migratetype {
    MIGRATE_UNMOVABLE,
    MIGRATE_MOVABLE,
    MIGRATE_RECLAIMABLE,
    MIGRATE_PCPTYPES, // the number of types with per-CPU lists
    MIGRATE_HIGHATOMIC = MIGRATE_PCPTYPES,
    MIGRATE_CMA,
    MIGRATE_ISOLATE,
    MIGRATE_TYPES
};
extern const char *const migratetype_names[MIGRATE_TYPES];
static inline bool is_migrate_cma(int mt) { return mt == MIGRATE_CMA; }
static inline bool is_migrate_isolate(int mt) { return mt == MIGRATE_ISOLATE; }
static inline bool is_migrate_highatomic(int mt) { return mt == MIGRATE_HIGHATOMIC; }

// The four bits kept per pageblock.
#define PB_migrate 0
#define PB_migrate_skip 3
#define MIGRATETYPE_MASK 7UL
#define NR_PAGEBLOCK_BITS 4

enum zone_type { ZONE_DMA, ZONE_DMA32, ZONE_NORMAL, ZONE_MOVABLE, MAX_NR_ZONES };
extern const char *const zone_names[MAX_NR_ZONES];

// Zone counters (indices 0-10 of the statistics name table).
enum zone_stat_item {
    NR_FREE_PAGES,
    NR_ZONE_INACTIVE_ANON,
    NR_ZONE_ACTIVE_ANON,
    NR_ZONE_INACTIVE_FILE,
    NR_ZONE_ACTIVE_FILE,
    NR_ZONE_UNEVICTABLE,
    NR_ZONE_WRITE_PENDING,
    NR_MLOCK,
    NR_BOUNCE,
    NR_ZSPAGES,
    NR_FREE_CMA_PAGES,
    NR_VM_ZONE_STAT_ITEMS
};
enum numa_stat_item {
    NUMA_HIT,
    NUMA_MISS,
    NUMA_FOREIGN,
    NUMA_INTERLEAVE_HIT,
    NUMA_LOCAL,
    NUMA_OTHER,
    NR_VM_NUMA_EVENT_ITEMS
};
enum node_stat_item {
    NR_INACTIVE_ANON,
    NR_ACTIVE_ANON,
    NR_INACTIVE_FILE,
    NR_ACTIVE_FILE,
    NR_UNEVICTABLE,
    NR_SLAB_RECLAIMABLE_B,
    NR_SLAB_UNRECLAIMABLE_B,
    NR_ISOLATED_ANON,
    NR_ISOLATED_FILE,
    WORKINGSET_NODES,
    WORKINGSET_REFAULT_ANON,
    WORKINGSET_REFAULT_FILE,
    WORKINGSET_ACTIVATE_ANON,
    WORKINGSET_ACTIVATE_FILE,
    WORKINGSET_RESTORE_ANON,
    WORKINGSET_RESTORE_FILE,
    WORKINGSET_NODERECLAIM,
    NR_ANON_MAPPED,
    NR_FILE_MAPPED,
    NR_FILE_PAGES,
    NR_FILE_DIRTY,
    NR_WRITEBACK,
    NR_WRITEBACK_TEMP,
    NR_SHMEM,
    NR_SHMEM_THPS,
    NR_SHMEM_PMDMAPPED,
    NR_FILE_THPS,
    NR_FILE_PMDMAPPED,
    NR_ANON_THPS,
    NR_VMSCAN_WRITE,
    NR_VMSCAN_IMMEDIATE,
    NR_DIRTIED,
    NR_WRITTEN,
    NR_THROTTLED_WRITTEN,
    NR_KERNEL_MISC_RECLAIMABLE,
    NR_FOLL_PIN_ACQUIRED,
    NR_FOLL_PIN_RELEASED,
    NR_KERNEL_STACK_KB,
    NR_PAGETABLE,
    NR_SECONDARY_PAGETABLE,
    NR_SWAPCACHE,
    PGPROMOTE_SUCCESS,
    PGPROMOTE_CANDIDATE,
    NR_VM_NODE_STAT_ITEMS
};

enum zone_watermarks { WMARK_MIN, WMARK_LOW, WMARK_HIGH, WMARK_PROMO, NR_WMARK };

// Zone flag bits.
enum zone_flags { ZONE_BOOSTED_WATERMARK = 0, ZONE_RECLAIM_ACTIVE = 1 };

// A node mask: one bit per node.
struct nodemask_t {
    u64 bits;
};
#define node_isset(node, mask) (((mask).bits >> (node)) & 1)

// Free blocks of one order, by migrate type.
struct free_area {
    list_head free_list[MIGRATE_TYPES];
    unsigned long nr_free;
};

// Per-CPU page lists of one zone on one CPU.
#define NR_PCP_LISTS 14
// The lock is taken without masking interrupts, so paths that may interrupt
// its holder on the same CPU only try it. high and batch are read with
// READ_ONCE and may change under a reader.
struct pcp_set {
    spinlock lock;
    int count __guarded_by(lock);
    int high;
    int batch;
    s16 free_factor __guarded_by(lock);
    s16 expire;
    list_head lists[NR_PCP_LISTS] __guarded_by(lock);
};
// The lists' page count read without their lock: only a hint (whether a
// drain is worth it, a statistics figure); code acting on it re-reads it
// under the lock.
static inline int pcp_count_peek(const pcp_set *pcp) __no_thread_safety_analysis
{
    return READ_ONCE(pcp->count);
}

// Per-CPU statistics differentials.
struct zone_cpu_stat {
    s8 diff[NR_VM_ZONE_STAT_ITEMS];
    s8 stat_threshold;
    unsigned long numa_events[NR_VM_NUMA_EVENT_ITEMS];
};
struct node_cpu_stat {
    s8 stat_threshold;
    s8 diff[NR_VM_NODE_STAT_ITEMS];
};

struct pglist_data;

struct zone {
    unsigned long watermark[NR_WMARK];
    unsigned long watermark_boost;
    unsigned long reserved_highatomic;
    long lowmem_reserve[MAX_NR_ZONES];
    int node;
    pglist_data *zone_pgdat;
    pcp_set *pagesets;          // per-CPU pointer
    zone_cpu_stat *cpu_stats;   // per-CPU pointer
    int pcp_high, pcp_batch;
    unsigned long zone_start_pfn;
    atomic_long_t managed_pages;
    unsigned long spanned_pages;
    unsigned long present_pages;
    unsigned long boot_present_pages;
    unsigned long cma_present_pages;
    const char *name;
    unsigned long nr_isolate_pageblock;
    free_area free_area[NR_PAGE_ORDERS] __guarded_by(lock);
    unsigned long flags;
    spinlock lock;
    unsigned long drift_mark;
    bool contiguous;
    bool initialized;
    atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
    atomic_long_t vm_numa_event[NR_VM_NUMA_EVENT_ITEMS];
};

// Zone lists: every usable zone in order of preference, ended by a null zone.
#define MAX_ZONES_PER_ZONELIST (MAX_NUMNODES * MAX_NR_ZONES)
struct zoneref {
    zone *zone;
    int zone_idx;
};
struct zonelist {
    zoneref _zonerefs[MAX_ZONES_PER_ZONELIST + 1];
};
enum { ZONELIST_FALLBACK, ZONELIST_NOFALLBACK, MAX_ZONELISTS };

struct pglist_data {
    zone node_zones[MAX_NR_ZONES];
    zonelist node_zonelists[MAX_ZONELISTS];
    int nr_zones;
    unsigned long node_start_pfn;
    unsigned long node_spanned_pages;
    unsigned long node_present_pages;
    int node_id;
    int kswapd_failures; // reclaim failures (kept by reclaim)
    unsigned long totalreserve_pages;
    unsigned long min_unmapped_pages;
    unsigned long min_slab_pages;
    unsigned long first_deferred_pfn;
    spinlock node_size_lock;
    node_cpu_stat *per_cpu_nodestats; // per-CPU pointer
    atomic_long_t vm_stat[NR_VM_NODE_STAT_ITEMS];
};
typedef pglist_data pg_data_t;

extern pglist_data *node_data[MAX_NUMNODES];
#define NODE_DATA(nid) (node_data[(nid)])
extern nodemask_t node_online_map;
extern nodemask_t node_memory_map; // nodes that have memory
extern unsigned int nr_online_nodes;
extern int nr_node_ids;
#define node_online(nid) node_isset(nid, node_online_map)
#define for_each_online_node(nid) \
    for ((nid) = 0; (nid) < MAX_NUMNODES; (nid)++) if (node_online(nid))
#define for_each_node_with_memory(nid) \
    for ((nid) = 0; (nid) < MAX_NUMNODES; (nid)++) if (node_isset(nid, node_memory_map))

static inline int zone_idx(const zone *z) { return (int)(z - z->zone_pgdat->node_zones); }
static inline int zone_to_nid(const zone *z) { return z->node; }
static inline unsigned long zone_end_pfn(const zone *z) { return z->zone_start_pfn + z->spanned_pages; }
static inline bool zone_spans_pfn(const zone *z, unsigned long pfn)
{
    return z->zone_start_pfn <= pfn && pfn < zone_end_pfn(z);
}
static inline unsigned long zone_managed_pages(const zone *z)
{
    return (unsigned long)atomic_long_read(&z->managed_pages);
}
static inline bool populated_zone(const zone *z) { return z->present_pages != 0; }
static inline bool managed_zone(const zone *z) { return zone_managed_pages(z) != 0; }
static inline unsigned long wmark_pages(const zone *z, int w) { return z->watermark[w] + z->watermark_boost; }
static inline unsigned long min_wmark_pages(const zone *z) { return wmark_pages(z, WMARK_MIN); }
static inline unsigned long low_wmark_pages(const zone *z) { return wmark_pages(z, WMARK_LOW); }
static inline unsigned long high_wmark_pages(const zone *z) { return wmark_pages(z, WMARK_HIGH); }

// Iteration over all zones of all online nodes.
zone *first_online_zone(void);
zone *next_online_zone(zone *z);
#define for_each_zone(z) for ((z) = first_online_zone(); (z); (z) = next_online_zone(z))
#define for_each_populated_zone(z) for_each_zone(z) if (!populated_zone(z)) ; else
// Online nodes and the zone slots after a zone (empty ones included) (vma).
pglist_data *first_online_pgdat(void);
pglist_data *next_online_pgdat(pglist_data *pgdat);
zone *next_zone(zone *z);
#define for_each_online_pgdat(pgdat) for (pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat))
// Swaps the 16-bit last-access field of a page's flags; answers the old one.
struct page;
int page_cpupid_xchg_last(struct page *pg, int cpupid);

// Zone-list walks.
zoneref *__next_zones_zonelist(zoneref *z, int highest_zoneidx, const nodemask_t *nodes);
static inline zoneref *first_zones_zonelist(zonelist *zl, int highest_zoneidx, const nodemask_t *nodes)
{
    return __next_zones_zonelist(zl->_zonerefs, highest_zoneidx, nodes);
}
#define for_next_zone_zonelist_nodemask(zone_, z, highidx, nodemask)                         \
    for (zone_ = (z)->zone; zone_; z = __next_zones_zonelist(z + 1, highidx, nodemask),      \
                                   zone_ = (z)->zone)
#define for_each_zone_zonelist_nodemask(zone_, z, zlist, highidx, nodemask)                  \
    for (z = first_zones_zonelist(zlist, highidx, nodemask), zone_ = (z)->zone; zone_;       \
         z = __next_zones_zonelist(z + 1, highidx, nodemask), zone_ = (z)->zone)

// Highest zone usable by an allocation with these flags.
static inline enum zone_type gfp_zone(gfp_t flags)
{
    unsigned bit = (flags & 0xf) * 2;
    return (enum zone_type)((0x01320122U >> bit) & 3);
}
// The migrate type an allocation with these flags asks for.
extern int page_group_by_mobility_disabled;
static inline int gfp_migratetype(gfp_t flags)
{
    if (page_group_by_mobility_disabled)
        return MIGRATE_UNMOVABLE;
    return (int)((flags >> 3) & 3);
}
static inline int gfp_zonelist(gfp_t flags) { return (flags & __GFP_THISNODE) ? ZONELIST_NOFALLBACK : ZONELIST_FALLBACK; }
static inline zonelist *node_zonelist(int nid, gfp_t flags) { return NODE_DATA(nid)->node_zonelists + gfp_zonelist(flags); }
