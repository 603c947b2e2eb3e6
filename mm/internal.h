/*
 * Declares what the page allocator's stages share: flag words, the request record, the reclaim,
 * compaction and OOM calls, and the entry points for free lists, per-CPU lists, watermarks,
 * zonelists and boot set-up. A request travels as a gfp mask, an order, a word of AF_ bits and an
 * alloc_context, which get_page_from_freelist and try_to_compact_pages both take. Functions marked
 * __requires expect the caller to hold the named lock already. The inline helpers do small
 * conversions on pages, frame numbers and nodes.
 */
#pragma once
// Internals shared by the page allocator, its boot set-up and statistics.
#include <ovrel/mm.h>
#include <ovrel/vmstat.h>
#include <ovrel/sched.h>
#include <ovrel/preempt.h>
#include <ovrel/printk.h>

// Internal allocation flags, passed between the allocator's stages.
#define AF_WMARK_MIN WMARK_MIN
#define AF_WMARK_LOW WMARK_LOW
#define AF_WMARK_HIGH WMARK_HIGH
// The low two bits hold one watermark index, not two flags: mask with 3 and compare, never test a
// single bit. The WMARK_ values must therefore stay within 0 to 3, and the first real flag starts
// at 0x04.
#define AF_WMARK_MASK 3U
#define AF_NO_WATERMARKS 0x04U
#define AF_OOM 0x08U
#define AF_NON_BLOCK 0x10U
#define AF_MIN_RESERVE 0x20U
#define AF_CPUSET 0x40U
#define AF_CMA 0x80U
#define AF_NOFRAGMENT 0x100U
#define AF_HIGHATOMIC 0x200U
#define AF_KSWAPD 0x800U
// Comes to 0x238. AF_NO_WATERMARKS is not in it, so a test against this mask alone does not notice
// a request that carries only that flag.
#define AF_RESERVES (AF_OOM | AF_NON_BLOCK | AF_MIN_RESERVE | AF_HIGHATOMIC)
// Equal values let the gfp bit be carried into the AF_ word with a plain mask. If the gfp bit
// moves, the build stops here.
static_assert(AF_KSWAPD == ___GFP_KSWAPD_RECLAIM);

// One allocation request, built by the fast path and shared with the slow path.
struct alloc_context {
    zonelist *zonelist;
    nodemask_t *nodemask;
    zoneref *preferred_zoneref;
    int migratetype;
    // The watermark checks take a value of this name as well; give them the one from the same
    // request, or the zone is judged for a different range of zones.
    int highest_zoneidx;
    bool spread_dirty_pages;
};

// Free-path flags.
typedef unsigned int fpi_t;
#define FPI_NONE 0U
#define FREE_SKIP_REPORT (1U << 0)
// The free-path options are separate bits and may be combined. fpi_t is a plain unsigned int, so
// the compiler does not tell them from AF_ words, where the same value 2 would be read as part of
// the watermark index.
#define FREE_TO_TAIL (1U << 1)

// Task flags the allocator reads (kept by the process code).
#ifndef PF_MEMALLOC
#define PF_EXITING 0x00000004U
#define PF_WQ_WORKER 0x00000020U
#define PF_DUMPCORE 0x00000200U
// The whole group depends on this one name: a header that defines PF_MEMALLOC beforehand has to
// supply the other PF_ names too, with the values the process code uses.
#define PF_MEMALLOC 0x00000800U
#define PF_KSWAPD 0x00020000U
#define PF_MEMALLOC_NOFS 0x00040000U
#define PF_MEMALLOC_NOIO 0x00080000U
#define PF_KTHREAD 0x00200000U
#define PF_MEMALLOC_PIN 0x10000000U
#endif

// Compaction results and priorities (shared with compaction).
enum compact_priority { COMPACT_PRIO_SYNC_FULL, COMPACT_PRIO_SYNC_LIGHT, COMPACT_PRIO_ASYNC };
// Numbered from 0, so COMPACT_NOT_SUITABLE_ZONE is 0 and COMPACT_SUCCESS is 8. Compare results by
// name: as a truth value, a skipped or deferred run would count as true.
enum compact_result {
    COMPACT_NOT_SUITABLE_ZONE,
    COMPACT_SKIPPED,
    COMPACT_DEFERRED,
    COMPACT_NO_SUITABLE_PAGE,
    COMPACT_CONTINUE,
    COMPACT_COMPLETE,
    COMPACT_PARTIAL_SKIPPED,
    COMPACT_CONTENDED,
    COMPACT_SUCCESS,
};

// OOM-killer request.
struct oom_control {
    zonelist *zonelist;
    nodemask_t *nodemask;
    // Untyped, so this header needs no declaration of the type behind it.
    void *memcg;
    gfp_t gfp_mask;
    int order;
};

// ---- services of neighbouring subsystems -------------------------------------
// Reclaim, compaction and the OOM killer.
void wakeup_kswapd(zone *zone, gfp_t gfp, int order, int highest_zoneidx);
unsigned long try_to_free_pages(zonelist *zonelist, int order, gfp_t gfp, nodemask_t *nodemask);
unsigned long zone_reclaimable_pages(zone *zone);
int node_reclaim(pglist_data *pgdat, gfp_t gfp, unsigned int order);
bool out_of_memory(oom_control *oc);
enum compact_result try_to_compact_pages(gfp_t gfp, unsigned int order, unsigned int alloc_flags,
                                         const alloc_context *ac, enum compact_priority prio,
                                         page **capture);
bool compaction_zonelist_suitable(alloc_context *ac, int order, int alloc_flags);
void dump_page(page *page, const char *reason);
// Scheduler, task state and diagnostics.
int __cond_resched(void);
long schedule_timeout_uninterruptible(long timeout);
void print_modules(void);
bool tsk_is_oom_victim(task_struct *tsk);
bool fatal_signal_pending(task_struct *tsk);

// ---- the allocator's internal entry points -----------------------------------
extern int user_min_free_kbytes;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES];
extern int percpu_pagelist_high_fraction;
extern bool init_on_alloc;
extern bool init_on_free;
extern bool shuffle_enabled;
extern unsigned int zonelist_update_seq;

// page and pfn must describe the same frame, as in get_pageblock_migratetype, which derives one
// from the other. mask chooses which of the block's bits are wanted.
unsigned long get_pfnblock_flags_mask(const page *page, unsigned long pfn, unsigned long mask);
// Here flags comes before pfn, while the getter has pfn right after page. All three numbers are
// unsigned long, so swapped arguments compile without complaint.
void set_pfnblock_flags_mask(page *page, unsigned long flags, unsigned long pfn, unsigned long mask);
void set_pageblock_migratetype(page *page, int migratetype);
static inline int get_pageblock_migratetype(const page *page);
unsigned long *pageblock_bitmap_of(unsigned long pfn);

page *get_page_from_freelist(gfp_t gfp, unsigned int order, unsigned int alloc_flags,
                             const alloc_context *ac);
int rmqueue_bulk(zone *zone, unsigned int order, unsigned long count, list_head *list,
                 int migratetype, unsigned int alloc_flags);
// The caller holds zone->lock, which guards the zone's free lists while blocks are merged. pfn,
// zone and migratetype are passed in beside the page and have to match it.
void __free_one_page(page *page, unsigned long pfn, zone *zone, unsigned int order,
                     int migratetype, fpi_t fpi_flags) __requires(zone->lock);
void __free_pages_ok(page *page, unsigned int order, fpi_t fpi_flags);
void free_one_page(zone *zone, page *page, unsigned long pfn, unsigned int order, int migratetype);
// The lock needed here is that of the per-CPU set, not the zone's; holding zone->lock alone does
// not meet the precondition.
void free_pcppages_bulk(zone *zone, int count, pcp_set *pcp, int pindex) __requires(pcp->lock);
void drain_pages_zone(unsigned int cpu, zone *zone);
void drain_pages(unsigned int cpu);
void drain_zone_pages(zone *zone, pcp_set *pcp);
void __drain_all_pages(zone *zone, bool force_all_cpus);
int zone_batchsize(zone *zone);
void zone_pcp_update(zone *zone, int cpu_online);
void zone_pcp_disable(zone *zone);
void zone_pcp_enable(zone *zone);
void zone_pcp_reset(zone *zone);
void zone_pcp_init(zone *zone);
// An empty per-CPU page list set with a batch of one and no high mark.
void per_cpu_pages_init(pcp_set *pcp);
int page_alloc_cpu_online(unsigned int cpu);
int page_alloc_cpu_dead(unsigned int cpu);
int percpu_pagelist_high_fraction_set(int value);
void setup_zone_pageset(zone *zone);

// free_pages comes from the caller, so the check can be made against an estimate as well as a
// counter. It is signed, so a count that subtractions took below zero stays recognisable.
bool __zone_watermark_ok(zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
                         unsigned int alloc_flags, long free_pages);
bool zone_watermark_ok(zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
                       unsigned int alloc_flags);
// Takes no alloc_flags, so a caller cannot ask for access to reserves through it.
bool zone_watermark_ok_safe(zone *z, unsigned int order, unsigned long mark, int highest_zoneidx);
void setup_per_zone_wmarks(void);
void calculate_min_free_kbytes(void);
void setup_per_zone_lowmem_reserve(void);
void calculate_totalreserve_pages(void);
void setup_min_unmapped_ratio(void);
void setup_min_slab_ratio(void);
unsigned long nr_free_zone_pages(int offset);
int min_free_kbytes_set(int value);
int watermark_scale_factor_set(int value);
void lowmem_reserve_ratio_set(const int *ratios);

page *__rmqueue_smallest(zone *zone, unsigned int order, int migratetype) __requires(zone->lock);
page *__rmqueue(zone *zone, unsigned int order, int migratetype, unsigned int alloc_flags)
    __requires(zone->lock);
int find_suitable_fallback(free_area *area, unsigned int order, int migratetype, bool only_stealable,
                           bool *can_steal);
int move_freepages_block(zone *zone, page *page, int migratetype, int *num_movable)
    __requires(zone->lock);
void reserve_highatomic_pageblock(page *page, zone *zone);
bool unreserve_highatomic_pageblock(const alloc_context *ac, bool force);
void prep_new_page(page *page, unsigned int order, gfp_t gfp, unsigned int alloc_flags);
void post_alloc_hook(page *page, unsigned int order, gfp_t gfp);
int check_new_pages(page *page, unsigned int order);
int split_free_page(page *free_page, unsigned int order, unsigned long split_pfn_offset);
// No zone is passed, so the lock to hold is that of the page's own zone, found with page_zone. The
// same goes for __putback_isolated_page.
int __isolate_free_page(page *page, unsigned int order) __requires(page_zone(page)->lock);
void __putback_isolated_page(page *page, unsigned int order, int mt)
    __requires(page_zone(page)->lock);
bool is_free_buddy_page(page *page);
void bad_page(page *page, const char *reason);
const char *page_bad_reason(page *page, unsigned long flags);
bool free_pcp_prepare(page *page, unsigned int order);
int shuffle_pick_tail(void);
bool gfp_pfmemalloc_allowed(gfp_t gfp);
unsigned int reserve_access_flags(gfp_t gfp);
unsigned int slow_alloc_flags(gfp_t gfp, unsigned int order);
void __build_all_zonelists(pglist_data *self);
int find_next_best_node(int node, nodemask_t *used);
void build_zonelists(pglist_data *pgdat);
int numa_zonelist_order_set(const char *value);
void __show_free_areas(unsigned int filter, nodemask_t *nodemask, int max_zone_idx);
void warn_alloc(gfp_t gfp, nodemask_t *nodemask, const char *fmt, ...);

// Node distance table (kept by the NUMA code; 10 local, 20 remote by default).
int node_distance(int a, int b);
extern nodemask_t node_cpu_map; // nodes with CPUs
int cpu_to_node(int cpu);
int numa_node_id(void);
unsigned int nr_cpus_node(int nid);
extern int policy_zone;

// Node of a boot-memory range (ranges not yet given a node count as node 0).
static inline int range_nid(int nid) { return (nid < 0 || nid >= MAX_NUMNODES) ? 0 : nid; }
// One past the last frame: a start of 0x1000 with 0x800 spanned pages gives 0x1800. The span
// includes holes, so a frame below the end need not have memory behind it.
static inline unsigned long pgdat_end_pfn(const pglist_data *pgdat)
{
    return pgdat->node_start_pfn + pgdat->node_spanned_pages;
}

// The type is kept per page block, so pages of the same block give the same answer.
static inline int get_pageblock_migratetype(const page *page)
{
    return (int)get_pfnblock_flags_mask(page, page_to_pfn(page), MIGRATETYPE_MASK);
}
// private_ holds the order only while the page heads a free buddy block. The caller has to know
// that it does, and needs the zone lock if the answer must stay true.
static inline unsigned int buddy_order(const page *page) { return (unsigned int)page->private_; }
// Flipping one bit finds the other half of a pair: at order 2, frame 8 gives 12 and 12 gives 8.
// pfn must be aligned to its order. This is arithmetic only, so the result may fall in a hole or
// another zone and has to be checked before use.
static inline unsigned long __find_buddy_pfn(unsigned long pfn, unsigned int order) { return pfn ^ (1UL << order); }

// Boot-time tables of the memory-map initialisation.
extern unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
extern unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
extern unsigned long nr_kernel_pages, nr_all_pages;
void __init_single_page(page *page, unsigned long pfn, unsigned long zone, int nid);
// Who writes descriptors: the boot-time memory map or memory onlining (whose
// frames start out reserved).
enum meminit_context { MEMINIT_EARLY, MEMINIT_HOTPLUG };
// context is a plain int that carries a meminit_context value; MEMINIT_EARLY is 0, so passing 0
// selects the boot-time case.
void memmap_init_range(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
                       unsigned long zone_end_pfn, int context, int migratetype);
void init_currently_empty_zone(zone *zone, unsigned long start_pfn, unsigned long size);
void setup_pageblock_bitmap(unsigned long start_pfn, unsigned long end_pfn);
void memmap_init_zone_pcp(void);

// The Movable zone ("kernelcore=", "movablecore=", "movable_node",
// "kernelcore=mirror").
extern int movable_zone;
extern bool mirrored_kernelcore;
int cmdline_parse_kernelcore(char *p);
int cmdline_parse_movablecore(char *p);
// The command-line options have to be parsed before this runs, since the split depends on them.
void find_zone_movable_pfns_for_nodes(void);
unsigned long zone_movable_start(int nid);
void reset_zone_movable_options(void);
void reset_mem_init_options(void);

// Deferred initialisation of the memory map.
int early_pfn_to_nid(unsigned long pfn);
bool early_page_uninitialised(unsigned long pfn);
extern bool deferred_pages_enabled; // until page_alloc_init_late is done
bool _deferred_grow_zone(zone *zone, unsigned int order);
int deferred_init_memmap(void *data);
void set_zone_contiguous(zone *zone);
void init_cma_reserved_pageblock(page *page);
extern int hashdist;
extern bool _page_poisoning_enabled_early;
extern bool page_poisoning_enabled;
// Write-back limits, in pages (for the thresholds in /proc/vmstat).
void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty);
// File-table and buffer-head limits, recomputed once all memory is known.
void files_maxfiles_init(void);
void buffer_init(void);

// Shuffling of free memory ("page_alloc.shuffle").
void __shuffle_zone(zone *z);
void __shuffle_free_memory(pglist_data *pgdat);
int page_alloc_shuffle_param_set(const char *val);
