// Text of the memory statistics files: "vmstat", "zoneinfo",
// "pagetypeinfo" and "buddyinfo" and the fragmentation files, generated into
// a sequence buffer; the "stat_refresh" and "numa_stat" settings.
//
// Locking: the walkers hold each zone's lock (interrupts off) while that
// zone is printed; the free-list counter of "pagetypeinfo" drops and
// retakes it after every order.
#include "internal.h"
#include <ovrel/cpumask.h>
#include <ovrel/errno.h>
#include <ovrel/mutex.h>
#include <ovrel/printk.h>
#include <ovrel/seq_buf.h>
#include <ovrel/slab.h>
#include <ovrel/sparse.h>

// Item names in file order: zone items, NUMA events, node items, the two
// write-back thresholds, then the events.
const char *const vmstat_text[] = {
    "nr_free_pages", "nr_zone_inactive_anon", "nr_zone_active_anon", "nr_zone_inactive_file",
    "nr_zone_active_file", "nr_zone_unevictable", "nr_zone_write_pending", "nr_mlock", "nr_bounce",
    "nr_zspages", "nr_free_cma", "numa_hit", "numa_miss", "numa_foreign", "numa_interleave",
    "numa_local", "numa_other", "nr_inactive_anon", "nr_active_anon", "nr_inactive_file",
    "nr_active_file", "nr_unevictable", "nr_slab_reclaimable", "nr_slab_unreclaimable",
    "nr_isolated_anon", "nr_isolated_file", "workingset_nodes", "workingset_refault_anon",
    "workingset_refault_file", "workingset_activate_anon", "workingset_activate_file",
    "workingset_restore_anon", "workingset_restore_file", "workingset_nodereclaim", "nr_anon_pages",
    "nr_mapped", "nr_file_pages", "nr_dirty", "nr_writeback", "nr_writeback_temp", "nr_shmem",
    "nr_shmem_hugepages", "nr_shmem_pmdmapped", "nr_file_hugepages", "nr_file_pmdmapped",
    "nr_anon_transparent_hugepages", "nr_vmscan_write", "nr_vmscan_immediate_reclaim", "nr_dirtied",
    "nr_written", "nr_throttled_written", "nr_kernel_misc_reclaimable", "nr_foll_pin_acquired",
    "nr_foll_pin_released", "nr_kernel_stack", "nr_page_table_pages", "nr_sec_page_table_pages",
    "nr_swapcached", "pgpromote_success", "pgpromote_candidate", "nr_dirty_threshold",
    "nr_dirty_background_threshold", "pgpgin", "pgpgout", "pswpin", "pswpout", "pgalloc_dma",
    "pgalloc_dma32", "pgalloc_normal", "pgalloc_movable", "allocstall_dma", "allocstall_dma32",
    "allocstall_normal", "allocstall_movable", "pgskip_dma", "pgskip_dma32", "pgskip_normal",
    "pgskip_movable", "pgfree", "pgactivate", "pgdeactivate", "pglazyfree", "pgfault", "pgmajfault",
    "pglazyfreed", "pgrefill", "pgreuse", "pgsteal_kswapd", "pgsteal_direct", "pgdemote_kswapd",
    "pgdemote_direct", "pgscan_kswapd", "pgscan_direct", "pgscan_direct_throttle", "pgscan_anon",
    "pgscan_file", "pgsteal_anon", "pgsteal_file", "zone_reclaim_failed", "pginodesteal",
    "slabs_scanned", "kswapd_inodesteal", "kswapd_low_wmark_hit_quickly",
    "kswapd_high_wmark_hit_quickly", "pageoutrun", "pgrotated", "drop_pagecache", "drop_slab",
    "oom_kill", "numa_pte_updates", "numa_huge_pte_updates", "numa_hint_faults",
    "numa_hint_faults_local", "numa_pages_migrated", "pgmigrate_success", "pgmigrate_fail",
    "thp_migration_success", "thp_migration_fail", "thp_migration_split", "compact_migrate_scanned",
    "compact_free_scanned", "compact_isolated", "compact_stall", "compact_fail", "compact_success",
    "compact_daemon_wake", "compact_daemon_migrate_scanned", "compact_daemon_free_scanned",
    "htlb_buddy_alloc_success", "htlb_buddy_alloc_fail", "cma_alloc_success", "cma_alloc_fail",
    "unevictable_pgs_culled", "unevictable_pgs_scanned", "unevictable_pgs_rescued",
    "unevictable_pgs_mlocked", "unevictable_pgs_munlocked", "unevictable_pgs_cleared",
    "unevictable_pgs_stranded", "thp_fault_alloc", "thp_fault_fallback",
    "thp_fault_fallback_charge", "thp_collapse_alloc", "thp_collapse_alloc_failed",
    "thp_file_alloc", "thp_file_fallback", "thp_file_fallback_charge", "thp_file_mapped",
    "thp_split_page", "thp_split_page_failed", "thp_deferred_split_page", "thp_split_pmd",
    "thp_scan_exceed_none_pte", "thp_scan_exceed_swap_pte", "thp_scan_exceed_share_pte",
    "thp_zero_page_alloc", "thp_zero_page_alloc_failed", "thp_swpout", "thp_swpout_fallback",
    "balloon_inflate", "balloon_deflate", "balloon_migrate", "swap_ra", "swap_ra_hit",
    "ksm_swpin_copy", "cow_ksm", "zswpin", "zswpout",
};
// Adds up the five groups in the order vmstat_text lists them. NR_VM_WRITEBACK_STAT_ITEMS may be
// defined below it because a macro body is expanded where it is used, not where it is written.
#define NR_VMSTAT_ITEMS                                                                          \
    ((int)NR_VM_ZONE_STAT_ITEMS + (int)NR_VM_NUMA_EVENT_ITEMS + (int)NR_VM_NODE_STAT_ITEMS + \
     NR_VM_WRITEBACK_STAT_ITEMS + (int)NR_VM_EVENT_ITEMS)
#define NR_VM_WRITEBACK_STAT_ITEMS 2
// The two checks tie the name table to the enums through one total, so an item added on one side
// alone stops the build. They compare totals and not order: two swapped names, or a name put in
// the wrong group, still pass and mislabel the output.
static_assert(sizeof(vmstat_text) / sizeof(vmstat_text[0]) == 168, "item names");
static_assert(NR_VMSTAT_ITEMS == 168, "item count");

// The zone, NUMA and node helpers turn an index local to a group into one in the shared table.
// Zone items come first and need no offset.
static inline const char *zone_stat_name(int item) { return vmstat_text[item]; }
// NUMA names follow the eleven zone names, so item 0 is entry 11, "numa_hit".
static inline const char *numa_stat_name(int item) { return vmstat_text[NR_VM_ZONE_STAT_ITEMS + item]; }
// Skips the eleven zone and six NUMA names: node item 0 is entry 17, "nr_inactive_anon". The item
// must be below NR_VM_NODE_STAT_ITEMS, or the name comes from the write-back or event part of the
// table.
static inline const char *node_stat_name(int item)
{
    return vmstat_text[(int)NR_VM_ZONE_STAT_ITEMS + (int)NR_VM_NUMA_EVENT_ITEMS + item];
}

// Transparent huge-page counters are kept in pages and shown in huge pages.
static inline bool vmstat_item_print_in_thp(int item)
{
    // Takes a node item index, as the enum values compared here are node items. Passing a zone or
    // event index would match by accident of number.
    return item == NR_SHMEM_THPS || item == NR_SHMEM_PMDMAPPED || item == NR_FILE_THPS ||
           item == NR_FILE_PMDMAPPED || item == NR_ANON_THPS;
}
// Base pages in one huge page. The division is integral, so 1024 pages show as 2 and 1535 also
// show as 2.
#define HPAGE_PMD_NR 512

static inline unsigned long node_page_state_pages(const pglist_data *pgdat, int item)
{
    return node_page_state(pgdat, (enum node_stat_item)item);
}

// A descriptor that may be read: present, and not waiting for the deferred
// initialisation of the memory map.
static page *stat_pfn_to_page(unsigned long pfn)
{
    // This test has to come first, since the node lookup and pfn_to_page below are meaningful for
    // a valid pfn.
    if (!pfn_valid(pfn))
        return nullptr;
    // The node is looked up by pfn and not read from the page descriptor, which may not be
    // initialised yet; that is the very thing being tested.
    int nid = early_pfn_to_nid(pfn);
    // Deferred initialisation runs upwards from first_deferred_pfn, so that pfn itself and those
    // above it on the node are refused. Callers must handle the null result.
    if (NODE_DATA(nid) && pfn >= NODE_DATA(nid)->first_deferred_pfn)
        return nullptr;
    return pfn_to_page(pfn);
}

// Calls print for each zone of the node under its lock; unpopulated zones
// are skipped when asked.
// Calls `print` for each zone of the node with the zone's lock held (the
// printers say so with __requires; a call through a pointer is not checked).
static void walk_zones_in_node(seq_buf *m, pglist_data *pgdat, bool assert_populated,
                               void (*print)(seq_buf *m, pglist_data *pgdat, zone *zone))
{
    for (int z = 0; z < MAX_NR_ZONES; z++) {
        zone *zone = &pgdat->node_zones[z];
        unsigned long flags;
        // Tested before the lock is taken. With assert_populated false, print also receives zones
        // without pages and must cope with them.
        if (assert_populated && !populated_zone(zone))
            continue;
        // Interrupts stay off while print runs, so a printer must not sleep unless it first drops
        // the lock, as pagetypeinfo_showfree_print does. Whatever it does, it must return with the
        // lock held and interrupts off, because the unlock below expects that.
        spin_lock_irqsave(&zone->lock, flags);
        print(m, pgdat, zone);
        spin_unlock_irqrestore(&zone->lock, flags);
    }
}

// ---- /proc/buddyinfo -----------------------------------------------------------------------
static void frag_show_print(seq_buf *m, pglist_data *pgdat, zone *zone) __requires(zone->lock)
{
    // The columns are free blocks per order, not pages: a 3 in the order 2 column stands for 3
    // blocks of 4 pages, 12 pages in total.
    seq_buf_printf(m, "Node %d, zone %8s ", pgdat->node_id, zone->name);
    for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++)
        seq_buf_printf(m, "%6lu ", zone->free_area[order].nr_free);
    seq_buf_putc(m, '\n');
}

void buddyinfo_show(seq_buf *m)
{
    int nid;
    for_each_online_node(nid)
        walk_zones_in_node(m, NODE_DATA(nid), true, frag_show_print);
}

// ---- /proc/pagetypeinfo --------------------------------------------------------------------
// Counting a list stops here, bounding the time under the zone lock.
#define PAGETYPE_COUNT_LIMIT 100000

// Prints one row per migrate type and one column per order by walking the free lists, since
// nr_free is a single count for the whole order. The lock is released between columns, so a row is
// not a snapshot of one moment.
static void pagetypeinfo_showfree_print(seq_buf *m, pglist_data *pgdat, zone *zone)
    __requires(zone->lock)
{
    for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++) {
        seq_buf_printf(m, "Node %4d, zone %8s, type %12s ", pgdat->node_id, zone->name,
                       migratetype_names[mtype]);
        for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
            unsigned long freecount = 0;
            bool overflow = false;
            list_head *curr;
            list_for_each(curr, &zone->free_area[order].free_list[mtype]) {
                // The count stops on reaching the limit, so ">100000" reads as one hundred
                // thousand or more, while 99999 entries are still printed exactly.
                if (++freecount >= PAGETYPE_COUNT_LIMIT) {
                    overflow = true;
                    break;
                }
            }
            seq_buf_printf(m, "%s%6lu ", overflow ? ">" : "", freecount);
            // Lets waiting CPUs and interrupts in between two lists. This is done after the list
            // walk has ended, because a list cursor would not survive others changing the list.
            // spin_unlock_irq turns interrupts on whatever their earlier state, so the walk must
            // be started with interrupts enabled.
            spin_unlock_irq(&zone->lock);
            __cond_resched();
            spin_lock_irq(&zone->lock);
        }
        seq_buf_putc(m, '\n');
    }
}

// Counts pageblocks by migrate type, looking at the first page of each block-sized step from the
// start of the zone. The lock is held for the whole scan, which grows with the span of the zone,
// holes included.
static void pagetypeinfo_showblockcount_print(seq_buf *m, pglist_data *pgdat, zone *zone)
    __requires(zone->lock)
{
    unsigned long count[MIGRATE_TYPES] = {0};
    unsigned long end_pfn = zone_end_pfn(zone);
    for (unsigned long pfn = zone->zone_start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
        page *page = stat_pfn_to_page(pfn);
        // A zone's span can contain holes and pages of other zones. Such steps are not counted, so
        // the row can add up to less than the span divided by the block size.
        if (!page || page_zone(page) != zone)
            continue;
        int mtype = get_pageblock_migratetype(page);
        // Keeps a type outside the printed range from indexing past the end of count.
        if (mtype < MIGRATE_TYPES)
            count[mtype]++;
    }
    seq_buf_printf(m, "Node %d, zone %8s ", pgdat->node_id, zone->name);
    for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++)
        seq_buf_printf(m, "%12lu ", count[mtype]);
    seq_buf_putc(m, '\n');
}

void pagetypeinfo_show(seq_buf *m)
{
    int nid;
    for_each_node_with_memory(nid) {
        pglist_data *pgdat = NODE_DATA(nid);
        seq_buf_printf(m, "Page block order: %d\n", pageblock_order);
        seq_buf_printf(m, "Pages per block:  %lu\n", pageblock_nr_pages);
        seq_buf_putc(m, '\n');

        // The heading fills 43 columns plus a space, 44 in all, the same as the row prefix of
        // pagetypeinfo_showfree_print (5+4+7+8+7+12+1). Change both formats together or the order
        // columns drift.
        seq_buf_printf(m, "%-43s ", "Free pages count per migrate type at order");
        for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++)
            seq_buf_printf(m, "%6d ", order);
        seq_buf_putc(m, '\n');
        walk_zones_in_node(m, pgdat, true, pagetypeinfo_showfree_print);

        seq_buf_printf(m, "\n%-23s", "Number of blocks type ");
        for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++)
            seq_buf_printf(m, "%12s ", migratetype_names[mtype]);
        seq_buf_putc(m, '\n');
        walk_zones_in_node(m, pgdat, true, pagetypeinfo_showblockcount_print);
    }
}

// ---- /proc/zoneinfo ------------------------------------------------------------------------
#define MAX_RECLAIM_RETRIES 16

// Picks the one zone of a node under which the node-wide figures are printed, so that they appear
// once. If zones 0 and 1 are empty and zone 2 has pages, the answer is true for zone 2 alone; a
// node without populated zones gets no node section.
static bool is_zone_first_populated(pglist_data *pgdat, zone *zone)
{
    for (int z = 0; z < MAX_NR_ZONES; z++) {
        if (populated_zone(&pgdat->node_zones[z]))
            return zone == &pgdat->node_zones[z];
    }
    return false;
}

// Prints a zone in full, or just the page, watermark and protection figures when it is
// unpopulated. Most lines begin with a newline instead of ending in one, so both ways out have to
// write the closing newline themselves.
static void zoneinfo_show_print(seq_buf *m, pglist_data *pgdat, zone *zone)
    __requires(zone->lock)
{
    seq_buf_printf(m, "Node %d, zone %8s", pgdat->node_id, zone->name);
    if (is_zone_first_populated(pgdat, zone)) {
        seq_buf_printf(m, "\n  per-node stats");
        for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
            unsigned long pages = node_page_state_pages(pgdat, i);
            // The same conversion as in vmstat_show, which keeps the two files in the same unit
            // for these items.
            if (vmstat_item_print_in_thp(i))
                pages /= HPAGE_PMD_NR;
            seq_buf_printf(m, "\n      %-12s %lu", node_stat_name(i), pages);
        }
    }
    seq_buf_printf(m,
                   "\n  pages free     %lu"
                   "\n        boost    %lu"
                   "\n        min      %lu"
                   "\n        low      %lu"
                   "\n        high     %lu"
                   "\n        spanned  %lu"
                   "\n        present  %lu"
                   "\n        managed  %lu"
                   "\n        cma      %lu",
                   zone_page_state(zone, NR_FREE_PAGES), zone->watermark_boost, min_wmark_pages(zone),
                   low_wmark_pages(zone), high_wmark_pages(zone), zone->spanned_pages, zone->present_pages,
                   zone_managed_pages(zone), zone->cma_present_pages);
    // The first entry is printed apart from the loop so that commas fall only between values, as
    // in "(0, 100, 200)".
    seq_buf_printf(m, "\n        protection: (%ld", zone->lowmem_reserve[0]);
    for (int i = 1; i < MAX_NR_ZONES; i++)
        seq_buf_printf(m, ", %ld", zone->lowmem_reserve[i]);
    seq_buf_putc(m, ')');

    // an unpopulated zone has no per-CPU lists to show
    if (!populated_zone(zone)) {
        seq_buf_putc(m, '\n');
        return;
    }
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
        seq_buf_printf(m, "\n      %-12s %lu", zone_stat_name(i), zone_page_state(zone, (enum zone_stat_item)i));
    for (int i = 0; i < NR_VM_NUMA_EVENT_ITEMS; i++)
        seq_buf_printf(m, "\n      %-12s %lu", numa_stat_name(i),
                       (unsigned long)atomic_long_read(&zone->vm_numa_event[i]));

    seq_buf_printf(m, "\n  pagesets");
    int cpu;
    for_each_online_cpu(cpu) {
        // These are the lists of other CPUs, and the zone lock does not stop their owners, so the
        // numbers are a momentary reading.
        pcp_set *pcp = per_cpu_ptr(zone->pagesets, cpu);
        seq_buf_printf(m,
                       "\n    cpu: %i"
                       "\n              count: %i"
                       "\n              high:  %i"
                       "\n              batch: %i",
                       cpu, pcp_count_peek(pcp), pcp->high, pcp->batch);
        seq_buf_printf(m, "\n  vm stats threshold: %d", per_cpu_ptr(zone->cpu_stats, cpu)->stat_threshold);
    }
    seq_buf_printf(m,
                   "\n  node_unreclaimable:  %u"
                   "\n  start_pfn:           %lu",
                   pgdat->kswapd_failures >= MAX_RECLAIM_RETRIES, zone->zone_start_pfn);
    seq_buf_putc(m, '\n');
}

void zoneinfo_show(seq_buf *m)
{
    int nid;
    // Brings the per-CPU NUMA counts into the zone counters that the printer reads. It is done
    // once, before any zone lock is taken.
    fold_vm_numa_events();
    // Unpopulated zones are asked for here, unlike in the other walks; zoneinfo_show_print gives
    // them its short form.
    for_each_online_node(nid)
        walk_zones_in_node(m, NODE_DATA(nid), false, zoneinfo_show_print);
}

// ---- /proc/vmstat --------------------------------------------------------------------------
int vmstat_show(seq_buf *m)
{
    // a snapshot of every value, taken when the file is opened
    unsigned long *v = (unsigned long *)kmalloc_array(NR_VMSTAT_ITEMS, sizeof(unsigned long), GFP_KERNEL);
    // Nothing has been written to the buffer yet, so a failure leaves it untouched. The GFP_KERNEL
    // allocation may sleep, so the caller must not hold a spinlock.
    if (!v)
        return -ENOMEM;
    // p moves through the array group by group and must follow the order of vmstat_text exactly,
    // because the print loop pairs value and name by index alone.
    unsigned long *p = v;
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
        *p++ = global_zone_page_state((enum zone_stat_item)i);
    // Must come before the loop below, or the totals would lack what the CPUs have counted since
    // the last fold.
    fold_vm_numa_events();
    for (int i = 0; i < NR_VM_NUMA_EVENT_ITEMS; i++)
        *p++ = (unsigned long)atomic_long_read(&vm_numa_event[i]);
    for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
        *p = global_node_page_state((enum node_stat_item)i);
        if (vmstat_item_print_in_thp(i))
            *p /= HPAGE_PMD_NR;
        p++;
    }
    // The background limit is the first argument but the second name in the table, hence p + 1
    // before p.
    global_dirty_limits(p + 1, p);
    p += NR_VM_WRITEBACK_STAT_ITEMS;
    // p is left at the start of the event group, so that the event enum values can index it
    // directly in the next lines.
    all_vm_events(p);
    // counted in 512-byte sectors, shown in KB
    p[PGPGIN] /= 2;
    p[PGPGOUT] /= 2;

    for (int i = 0; i < NR_VMSTAT_ITEMS; i++)
        seq_buf_printf(m, "%s %lu\n", vmstat_text[i], v[i]);
    // kept for readers that still look for it
    seq_buf_printf(m, "nr_unstable %lu\n", 0UL);
    // The snapshot lives for this one call, and there is no return between the allocation check
    // and this point.
    kfree(v);
    return 0;
}

// ---- debugfs extfrag/unusable_index and extfrag/extfrag_index ------------------------------
// FIXME: the directory "extfrag" with these two files (0444) is created at
// boot once debugfs exists.
static void unusable_show_print(seq_buf *m, pglist_data *pgdat, zone *zone)
{
    seq_buf_printf(m, "Node %d, zone %8s ", pgdat->node_id, zone->name);
    for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
        // The index is in thousandths and is printed as a fixed-point decimal without floating
        // point: 250 gives "0.250" and 1000 gives "1.000". The zero padding matters, as 5 has to
        // show as "0.005".
        int index = unusable_index(zone, order);
        seq_buf_printf(m, "%d.%03d ", index / 1000, index % 1000);
    }
    seq_buf_putc(m, '\n');
}

static void extfrag_show_print(seq_buf *m, pglist_data *pgdat, zone *zone)
{
    seq_buf_printf(m, "Node %d, zone %8s ", pgdat->node_id, zone->name);
    for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
        int index = fragmentation_index(zone, order);
        // The whole part is two wide, one more than in unusable_show_print, to leave room for a
        // minus sign: -1000 prints as "-1.000" and 250 as " 0.250", keeping the columns aligned.
        seq_buf_printf(m, "%2d.%03d ", index / 1000, index % 1000);
    }
    seq_buf_putc(m, '\n');
}

void unusable_show(seq_buf *m)
{
    int nid;
    for_each_node_with_memory(nid)
        walk_zones_in_node(m, NODE_DATA(nid), true, unusable_show_print);
}

void extfrag_show(seq_buf *m)
{
    int nid;
    for_each_node_with_memory(nid)
        walk_zones_in_node(m, NODE_DATA(nid), true, extfrag_show_print);
}

// ---- /proc/sys/vm/stat_refresh ---------------------------------------------------------------
// Counters that run below zero for a while in normal operation.
static bool vmstat_refresh_skips_zone(int item)
{
    return item == NR_ZONE_WRITE_PENDING || item == NR_FREE_CMA_PAGES;
}

// Has the CPUs fold their private counts into the global ones, then logs totals that are still
// negative. A negative total is reported in the log and does not make the call fail.
int vmstat_refresh(bool write, size_t *lenp, long long *ppos)
{
    // Runs the fold on the online CPUs and waits for it, so it may sleep. On an error the length
    // and position are left as they were.
    int err = schedule_on_each_cpu(refresh_vm_stats);
    if (err)
        return err;
    // with every CPU folded, a negative total is a counting fault somewhere
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
        // Read as a signed long so that a value below zero can be recognised; the unsigned figures
        // printed in the other files would not show it as such.
        long val = atomic_long_read(&vm_zone_stat[i]);
        if (val < 0 && !vmstat_refresh_skips_zone(i))
            pr_warn("%s: %s %ld\n", "vmstat_refresh", zone_stat_name(i), val);
    }
    for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
        long val = atomic_long_read(&vm_node_stat[i]);
        // NR_WRITEBACK is the node item excused for the same reason as the zone items in
        // vmstat_refresh_skips_zone.
        if (val < 0 && i != NR_WRITEBACK)
            pr_warn("%s: %s %ld\n", "vmstat_refresh", node_stat_name(i), val);
    }
    // A write counts as wholly consumed whatever its content: 2 bytes move the position by 2. A
    // read returns length 0, which the reader sees as end of file.
    if (write)
        *ppos += (long long)*lenp;
    else
        *lenp = 0;
    return 0;
}

// ---- /proc/sys/vm/numa_stat ------------------------------------------------------------------
static DEFINE_MUTEX(vm_numa_stat_lock);

// Every NUMA count goes: the zones', the per-CPU ones and the totals.
static void invalidate_numa_statistics(void)
{
    zone *z;
    for_each_populated_zone(z) {
        unsigned int cpu;
        for (int i = 0; i < NR_VM_NUMA_EVENT_ITEMS; i++)
            atomic_long_set(&z->vm_numa_event[i], 0);
        for_each_online_cpu(cpu) {
            zone_cpu_stat *pzstats = per_cpu_ptr(z->cpu_stats, cpu);
            // Another CPU may be using its counter meanwhile, so the store is atomic to avoid a
            // torn value. It is relaxed because no other data depends on its order.
            for (int i = 0; i < NR_VM_NUMA_EVENT_ITEMS; i++)
                __atomic_store_n(&pzstats->numa_events[i], 0UL, __ATOMIC_RELAXED);
        }
    }
    for (int i = 0; i < NR_VM_NUMA_EVENT_ITEMS; i++)
        atomic_long_set(&vm_numa_event[i], 0);
}

// Returns 0 or 1. The lock makes the call wait for a change in progress, including the clearing of
// the counters, but the setting may change again once it is released.
int numa_stat_get(void)
{
    mutex_lock(&vm_numa_stat_lock);
    int value = numa_stat_enabled ? 1 : 0;
    mutex_unlock(&vm_numa_stat_lock);
    return value;
}

int numa_stat_set(int value)
{
    // Rejected before the lock is taken, so a bad value changes nothing and writes no log line.
    if (value < 0 || value > 1)
        return -EINVAL;
    mutex_lock(&vm_numa_stat_lock);
    // Writing the current value again does nothing: a second 0 neither clears the counters nor
    // logs.
    if (value != (numa_stat_enabled ? 1 : 0)) {
        // The flag changes before the counters are cleared. The other way round, events counted
        // between the two steps would remain in the cleared counters. Both steps are under the
        // mutex, so two writers cannot interleave them.
        numa_stat_enabled = value;
        if (value) {
            pr_info("enable numa statistics\n");
        } else {
            invalidate_numa_statistics();
            pr_info("disable numa statistics, and clear numa counters\n");
        }
    }
    mutex_unlock(&vm_numa_stat_lock);
    return 0;
}
