#pragma once
// VM statistics: zone and node counters kept as per-CPU differentials folded
// into atomic totals at a threshold, NUMA events, and per-CPU event counts.
#include <ovrel/mmzone.h>
#include <ovrel/workqueue.h>

enum vm_event_item {
    PGPGIN, PGPGOUT, PSWPIN, PSWPOUT,
    PGALLOC_DMA, PGALLOC_DMA32, PGALLOC_NORMAL, PGALLOC_MOVABLE,
    ALLOCSTALL_DMA, ALLOCSTALL_DMA32, ALLOCSTALL_NORMAL, ALLOCSTALL_MOVABLE,
    PGSKIP_DMA, PGSKIP_DMA32, PGSKIP_NORMAL, PGSKIP_MOVABLE,
    PGFREE, PGACTIVATE, PGDEACTIVATE, PGLAZYFREE, PGFAULT, PGMAJFAULT, PGLAZYFREED,
    PGREFILL, PGREUSE, PGSTEAL_KSWAPD, PGSTEAL_DIRECT, PGDEMOTE_KSWAPD, PGDEMOTE_DIRECT,
    PGSCAN_KSWAPD, PGSCAN_DIRECT, PGSCAN_DIRECT_THROTTLE, PGSCAN_ANON, PGSCAN_FILE,
    PGSTEAL_ANON, PGSTEAL_FILE, PGSCAN_ZONE_RECLAIM_FAILED, PGINODESTEAL, SLABS_SCANNED,
    KSWAPD_INODESTEAL, KSWAPD_LOW_WMARK_HIT_QUICKLY, KSWAPD_HIGH_WMARK_HIT_QUICKLY, PAGEOUTRUN,
    PGROTATED, DROP_PAGECACHE, DROP_SLAB, OOM_KILL, NUMA_PTE_UPDATES, NUMA_HUGE_PTE_UPDATES,
    NUMA_HINT_FAULTS, NUMA_HINT_FAULTS_LOCAL, NUMA_PAGE_MIGRATE, PGMIGRATE_SUCCESS,
    PGMIGRATE_FAIL, THP_MIGRATION_SUCCESS, THP_MIGRATION_FAIL, THP_MIGRATION_SPLIT,
    COMPACTMIGRATE_SCANNED, COMPACTFREE_SCANNED, COMPACTISOLATED, COMPACTSTALL, COMPACTFAIL,
    COMPACTSUCCESS, KCOMPACTD_WAKE, KCOMPACTD_MIGRATE_SCANNED, KCOMPACTD_FREE_SCANNED,
    HTLB_BUDDY_PGALLOC, HTLB_BUDDY_PGALLOC_FAIL, CMA_ALLOC_SUCCESS, CMA_ALLOC_FAIL,
    UNEVICTABLE_PGCULLED, UNEVICTABLE_PGSCANNED, UNEVICTABLE_PGRESCUED, UNEVICTABLE_PGMLOCKED,
    UNEVICTABLE_PGMUNLOCKED, UNEVICTABLE_PGCLEARED, UNEVICTABLE_PGSTRANDED,
    THP_FAULT_ALLOC, THP_FAULT_FALLBACK, THP_FAULT_FALLBACK_CHARGE, THP_COLLAPSE_ALLOC,
    THP_COLLAPSE_ALLOC_FAILED, THP_FILE_ALLOC, THP_FILE_FALLBACK, THP_FILE_FALLBACK_CHARGE,
    THP_FILE_MAPPED, THP_SPLIT_PAGE, THP_SPLIT_PAGE_FAILED, THP_DEFERRED_SPLIT_PAGE,
    THP_SPLIT_PMD, THP_SCAN_EXCEED_NONE_PTE, THP_SCAN_EXCEED_SWAP_PTE, THP_SCAN_EXCEED_SHARED_PTE,
    THP_ZERO_PAGE_ALLOC, THP_ZERO_PAGE_ALLOC_FAILED, THP_SWPOUT, THP_SWPOUT_FALLBACK,
    BALLOON_INFLATE, BALLOON_DEFLATE, BALLOON_MIGRATE, SWAP_RA, SWAP_RA_HIT, KSM_SWPIN_COPY,
    COW_KSM, ZSWPIN, ZSWPOUT,
    NR_VM_EVENT_ITEMS
};
static_assert(NR_VM_EVENT_ITEMS == 106);

struct vm_event_state {
    unsigned long event[NR_VM_EVENT_ITEMS];
};
DECLARE_PER_CPU(vm_event_state, vm_event_states);

static inline void __count_vm_events(enum vm_event_item item, long delta)
{
    this_cpu_ptr(&vm_event_states)->event[item] += delta;
}
static inline void __count_vm_event(enum vm_event_item item) { __count_vm_events(item, 1); }
static inline void count_vm_events(enum vm_event_item item, long delta)
{
    __atomic_fetch_add(&this_cpu_ptr(&vm_event_states)->event[item], delta, __ATOMIC_RELAXED);
}
static inline void count_vm_event(enum vm_event_item item) { count_vm_events(item, 1); }
void all_vm_events(unsigned long *ret);
void vm_events_fold_cpu(int cpu);

extern atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
extern atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
extern atomic_long_t vm_numa_event[NR_VM_NUMA_EVENT_ITEMS];
extern const char *const vmstat_text[];

static inline unsigned long global_zone_page_state(enum zone_stat_item item)
{
    long x = atomic_long_read(&vm_zone_stat[item]);
    return x < 0 ? 0 : (unsigned long)x;
}
static inline unsigned long global_node_page_state(enum node_stat_item item)
{
    long x = atomic_long_read(&vm_node_stat[item]);
    return x < 0 ? 0 : (unsigned long)x;
}
static inline unsigned long zone_page_state(const zone *z, enum zone_stat_item item)
{
    long x = atomic_long_read(&z->vm_stat[item]);
    return x < 0 ? 0 : (unsigned long)x;
}
static inline unsigned long node_page_state(const pglist_data *pgdat, enum node_stat_item item)
{
    long x = atomic_long_read(&pgdat->vm_stat[item]);
    return x < 0 ? 0 : (unsigned long)x;
}
// The counter plus every online CPU's outstanding differential.
unsigned long zone_page_state_snapshot(zone *z, enum zone_stat_item item);
unsigned long sum_zone_node_page_state(int node, enum zone_stat_item item);
unsigned long sum_zone_numa_event_state(int node, enum numa_stat_item item);

void __mod_zone_page_state(zone *z, enum zone_stat_item item, long delta);
void __inc_zone_state(zone *z, enum zone_stat_item item);
void __dec_zone_state(zone *z, enum zone_stat_item item);
void __inc_zone_page_state(page *p, enum zone_stat_item item);
void __dec_zone_page_state(page *p, enum zone_stat_item item);
void mod_zone_page_state(zone *z, enum zone_stat_item item, long delta);
void inc_zone_page_state(page *p, enum zone_stat_item item);
void dec_zone_page_state(page *p, enum zone_stat_item item);
void __mod_node_page_state(pglist_data *pgdat, enum node_stat_item item, long delta);
void __inc_node_state(pglist_data *pgdat, enum node_stat_item item);
void __dec_node_state(pglist_data *pgdat, enum node_stat_item item);
void __inc_node_page_state(page *p, enum node_stat_item item);
void __dec_node_page_state(page *p, enum node_stat_item item);
void mod_node_page_state(pglist_data *pgdat, enum node_stat_item item, long delta);
void inc_node_page_state(page *p, enum node_stat_item item);
void dec_node_page_state(page *p, enum node_stat_item item);
void inc_node_state(pglist_data *pgdat, enum node_stat_item item);
static inline void __mod_zone_freepage_state(zone *z, int nr_pages, int migratetype)
{
    __mod_zone_page_state(z, NR_FREE_PAGES, nr_pages);
    if (is_migrate_cma(migratetype))
        __mod_zone_page_state(z, NR_FREE_CMA_PAGES, nr_pages);
}

extern bool numa_stat_enabled;
void __count_numa_event(zone *z, enum numa_stat_item item);
void __count_numa_events(zone *z, enum numa_stat_item item, long delta);
void fold_vm_numa_events(void);
void fold_vm_zone_numa_events(zone *z);

int calculate_normal_threshold(zone *z);
int calculate_pressure_threshold(zone *z);
void refresh_zone_stat_thresholds(void);
void set_pgdat_percpu_threshold(pglist_data *pgdat, int (*calculate)(zone *));
int refresh_cpu_vm_stats(bool do_pagesets);
void cpu_vm_stats_fold(int cpu);
void drain_zonestat(zone *z, zone_cpu_stat *pzstats);

int fragmentation_index(zone *z, unsigned int order);
// Thousandths of the free memory that cannot serve an allocation of this
// order (1000 when nothing is free).
int unusable_index(zone *z, unsigned int order);

// Periodic folding. Each CPU's `vmstat_work` (on "mm_percpu_wq") folds its
// differentials and requeues itself while there was something to fold; the
// shepherd restarts it on CPUs that have differentials again.
extern int sysctl_stat_interval; // jiffies
extern workqueue_struct *mm_percpu_wq;
extern delayed_work shepherd_work;
DECLARE_PER_CPU(delayed_work, vmstat_work);
void init_mm_internals(void);
void vmstat_update(work_struct *work);
void vmstat_shepherd(work_struct *work);
bool need_update(int cpu);
// The tick of this CPU stops: fold what is outstanding.
void quiet_vmstat(void);
// Folds this CPU's differentials, draining remote page lists that expired.
void refresh_vm_stats(work_struct *work);
int vmstat_cpu_online(unsigned int cpu);
int vmstat_cpu_down_prep(unsigned int cpu);
int vmstat_cpu_dead(unsigned int cpu);

// "stat_refresh": folds every CPU and reports negative global counters;
// a write consumes all of it, a read returns nothing. 0 or the fold's error.
int vmstat_refresh(bool write, size_t *lenp, long long *ppos);
// "numa_stat": 0 or 1 (-22 otherwise); switching it off clears the counts.
int numa_stat_get(void);
int numa_stat_set(int value);
int extfrag_for_order(zone *z, unsigned int order);

// Text of the statistics files, appended to a sequence buffer: "vmstat"
// (-12 when its snapshot cannot be allocated), "zoneinfo", "pagetypeinfo"
// and "buddyinfo".
struct seq_buf;
int vmstat_show(seq_buf *m);
void zoneinfo_show(seq_buf *m);
void pagetypeinfo_show(seq_buf *m);
void buddyinfo_show(seq_buf *m);
// The debugfs files "extfrag/unusable_index" and "extfrag/extfrag_index".
void unusable_show(seq_buf *m);
void extfrag_show(seq_buf *m);
