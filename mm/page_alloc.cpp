// The buddy page allocator: free lists per zone, order and migrate type,
// per-CPU page lists in front of them, watermarks, the allocation fast and
// slow paths, zone lists and the thin layers above (exact-size, folio and
// fragment allocation).
//
// Locking: a zone's free lists (free_area) are guarded by zone->lock, taken
// with interrupts saved and masked; a CPU's page lists of a zone (pcp_set)
// by their own lock, taken without masking interrupts and therefore only
// tried (spin_trylock) on paths that may have interrupted its holder, which
// fall back to the zone's lists. Functions that work on the lists with the
// caller's lock held say so with __requires. The order, outermost first:
//   pcp_batch_high_lock -> pcpu_drain_mutex -> pcp->lock -> zone->lock
//   oom_lock -> pcp->lock -> zone->lock
//   wmark_lock -> zone->lock
// zonelist_update_lock is taken alone, with interrupts masked, and only
// serialises writers of zonelist_update_seq.
#include <uapi/ovrel/sysinfo.h>
#include <asm/page.h>
#include "internal.h"
#include <ovrel/printk.h>
#include <ovrel/string.h>
#include <ovrel/bug.h>
#include <ovrel/panic.h>
#include <ovrel/jiffies.h>
#include <ovrel/random.h>
#include <ovrel/mutex.h>
#include <ovrel/cpumask.h>
#include <ovrel/log2.h>
#include <ovrel/memblock.h>
#include <ovrel/sprintf.h>

// ---- global state ---------------------------------------------------------
pglist_data *node_data[MAX_NUMNODES];
nodemask_t node_online_map;
nodemask_t node_memory_map;
nodemask_t node_cpu_map;
unsigned int nr_online_nodes;
int nr_node_ids = MAX_NUMNODES;
atomic_long_t _totalram_pages;
unsigned long totalreserve_pages;
// __alloc_pages clears from a request the bits missing here before it looks for a zone.
// pm_restrict_gfp_mask drops the I/O and filesystem bits from it and pm_restore_gfp_mask puts the
// saved value back.
gfp_t gfp_allowed_mask = ~(gfp_t)0;
static gfp_t saved_gfp_mask;
int page_group_by_mobility_disabled;
bool init_on_alloc = true;
bool init_on_free;
bool shuffle_enabled;
int min_free_kbytes = 1024;
// -1 stands for "no value set by hand": a computed size is at least 0 and so exceeds it, and
// calculate_min_free_kbytes may store its own result. min_free_kbytes_set records the chosen value
// here, after which a smaller computed one loses.
int user_min_free_kbytes = -1;
int watermark_scale_factor = 10;
int watermark_boost_factor = 15000;
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES] = {256, 256, 32, 0};
int sysctl_min_unmapped_ratio = 1;
int sysctl_min_slab_ratio = 5;
int percpu_pagelist_high_fraction;
int node_reclaim_mode;
int policy_zone;
// Odd while __build_all_zonelists rewrites the lists, even otherwise. The slow path keeps the even
// value it started with and begins again when the number has changed, since its preferred zone
// reference points into those lists.
unsigned int zonelist_update_seq;
static DEFINE_SPINLOCK(zonelist_update_lock);
static DEFINE_MUTEX(pcp_batch_high_lock);
static DEFINE_MUTEX(pcpu_drain_mutex);
static DEFINE_MUTEX(oom_lock);
static int cpu_node_map[NR_CPUS];

const char *const migratetype_names[MIGRATE_TYPES] = {
    "Unmovable", "Movable", "Reclaimable", "HighAtomic", "CMA", "Isolate",
};
const char *const zone_names[MAX_NR_ZONES] = {"DMA", "DMA32", "Normal", "Movable"};

// Fallback order of the per-CPU types; MIGRATE_TYPES ends a row.
static const int fallbacks[MIGRATE_PCPTYPES][3] = {
    [MIGRATE_UNMOVABLE] = {MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE, MIGRATE_TYPES},
    [MIGRATE_MOVABLE] = {MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE, MIGRATE_TYPES},
    [MIGRATE_RECLAIMABLE] = {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE, MIGRATE_TYPES},
};

// Until a zone has its own per-CPU lists, every zone shares these: high 0
// and batch 1 send every freed page straight back to the free lists.
DEFINE_PER_CPU(pcp_set, boot_pageset);
DEFINE_PER_CPU(zone_cpu_stat, boot_zonestats);

// The NUMA set-up keeps the table.
int __node_distance(int from, int to);
int node_distance(int a, int b) { return __node_distance(a, b); }
int cpu_to_node(int cpu) { return cpu_node_map[cpu]; }
void set_cpu_numa_node(int cpu, int node) { cpu_node_map[cpu] = node; }
int numa_node_id(void) { return cpu_to_node(smp_processor_id()); }
unsigned int nr_cpus_node(int nid)
{
    unsigned int n = 0, cpu;
    for_each_online_cpu(cpu)
        if (cpu_to_node(cpu) == nid)
            n++;
    return n;
}

zone *first_online_zone(void)
{
    int nid;
    for_each_online_node(nid)
        return NODE_DATA(nid)->node_zones;
    return nullptr;
}
// Steps through a node's zone array and then to the first zone of the next online node, or null
// after the last one. Zones without pages are returned too, so a walk that needs memory must test
// for it.
zone *next_online_zone(zone *z)
{
    pglist_data *pgdat = z->zone_pgdat;
    if (z < pgdat->node_zones + MAX_NR_ZONES - 1)
        return z + 1;
    for (int nid = pgdat->node_id + 1; nid < MAX_NUMNODES; nid++)
        if (node_online(nid))
            return NODE_DATA(nid)->node_zones;
    return nullptr;
}

// Skips entries above the zone limit or, given a node mask, on nodes outside it. The entry with a
// null zone that build_zonelists writes last is what stops the loop, so the result is not null but
// may refer to a null zone.
zoneref *__next_zones_zonelist(zoneref *z, int highest_zoneidx, const nodemask_t *nodes)
{
    if (!nodes) {
        while (z->zone && z->zone_idx > highest_zoneidx)
            z++;
    } else {
        while (z->zone && (z->zone_idx > highest_zoneidx || !node_isset(zone_to_nid(z->zone), *nodes)))
            z++;
    }
    return z;
}

// ---- the memory map and pageblock bits ---------------------------------------
// Four bits per pageblock, 64 pageblocks (four words) per 128 MB section.
// The table covers the sections between the lowest and the highest frame
// known at boot; the sparse-section code keeps the same words per section.
static unsigned long (*pageblock_words)[4];
static unsigned long pageblock_first_section, pageblock_nr_sections;

// A repeated call whose sections are already covered changes nothing. A wider range gets a new,
// zeroed table and the types in the old one are not carried over, so the full range has to be
// known before block types are recorded. The end is rounded up so that a partly filled last
// section has its words.
void setup_pageblock_bitmap(unsigned long start_pfn, unsigned long end_pfn)
{
    unsigned long first = start_pfn >> PFN_SECTION_SHIFT;
    unsigned long last = (end_pfn + PAGES_PER_SECTION - 1) >> PFN_SECTION_SHIFT;
    if (pageblock_words && first >= pageblock_first_section &&
        last <= pageblock_first_section + pageblock_nr_sections)
        return;
    size_t size = (last - first) * sizeof(*pageblock_words);
    auto table = (unsigned long(*)[4])memblock_alloc(size, 64);
    if (!table)
        panic("%s: Failed to allocate %lu bytes align=0x%lx\n", "pageblock flags", (unsigned long)size, 64UL);
    memset(table, 0, size);
    pageblock_words = table;
    pageblock_first_section = first;
    pageblock_nr_sections = last - first;
}

// There is no bounds check: pfn must lie in a section covered by setup_pageblock_bitmap, or the
// index falls outside the table.
unsigned long *pageblock_bitmap_of(unsigned long pfn)
{
    return pageblock_words[(pfn >> PFN_SECTION_SHIFT) - pageblock_first_section];
}

unsigned long get_pfnblock_flags_mask(const page *page, unsigned long pfn, unsigned long mask)
{
    unsigned long *words = pageblock_bitmap_of(pfn);
    // With 512-page blocks, pfn 10752 is block 21 of section 0, so its bits start at 84: word 1,
    // shift 20. Four divides 64, so a block's bits do not straddle two words.
    unsigned long idx = ((pfn & (PAGES_PER_SECTION - 1)) >> pageblock_order) * NR_PAGEBLOCK_BITS;
    unsigned long word = READ_ONCE(words[idx / 64]);
    return (word >> (idx % 64)) & mask;
}

void set_pfnblock_flags_mask(page *page, unsigned long flags, unsigned long pfn, unsigned long mask)
{
    unsigned long *words = pageblock_bitmap_of(pfn);
    unsigned long idx = ((pfn & (PAGES_PER_SECTION - 1)) >> pageblock_order) * NR_PAGEBLOCK_BITS;
    unsigned long *word = &words[idx / 64];
    unsigned long shift = idx % 64;
    mask <<= shift;
    flags <<= shift;
    // Sixteen blocks share one word, and neighbours may be changed at the same time under other
    // locks or none. The compare-and-swap retries with the freshly read word, so that a concurrent
    // change to another block's bits is not lost.
    unsigned long old = READ_ONCE(*word);
    while (!__atomic_compare_exchange_n(word, &old, (old & ~mask) | flags, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_RELAXED))
        ;
}

void set_pageblock_migratetype(page *page, int migratetype)
{
    // With grouping switched off the per-CPU types collapse into unmovable. The special types from
    // MIGRATE_PCPTYPES upwards are still stored as given, because isolation and the atomic reserve
    // depend on them.
    if (unlikely(page_group_by_mobility_disabled && migratetype < MIGRATE_PCPTYPES))
        migratetype = MIGRATE_UNMOVABLE;
    set_pfnblock_flags_mask(page, (unsigned long)migratetype, page_to_pfn(page), MIGRATETYPE_MASK);
}

static int get_pfnblock_migratetype(const page *page, unsigned long pfn)
{
    return (int)get_pfnblock_flags_mask(page, pfn, MIGRATETYPE_MASK);
}

// Frames whose descriptors exist: buddies outside them are never merged with.
unsigned long memmap_lowest_pfn, memmap_top_frame;
// Buddy numbers are pure arithmetic and may fall outside the memory map. The free path asks here
// before it reads a buddy's descriptor; both bounds are inclusive.
static inline bool pfn_valid_within(unsigned long pfn)
{
    return pfn >= memmap_lowest_pfn && pfn <= memmap_top_frame;
}
static inline int zonelist_zone_idx(const zoneref *z) { return z->zone_idx; }

// Compound pages and references behind the out-of-line names of <ovrel/mm.h>.
page *compound_head(page *page) { return _compound_head(page); }
unsigned long compound_nr(page *page) { return PageHead(page) ? page[1].compound_nr : 1; }
bool PageHeadHuge(const page *page) { return PageHead(page) && page[1].compound_dtor == HUGETLB_PAGE_DTOR; }
unsigned long folio_nr_pages(const folio *folio) { return compound_nr((page *)&folio->page); }
page *folio_page(folio *folio, unsigned long n) { return nth_page(&folio->page, n); }
loff_t folio_pos(const folio *folio) { return (loff_t)folio->page.index << PAGE_SHIFT; }
void page_ref_take(page *page) { page_ref_add(_compound_head(page), 1); }

// The holder that brings the count to zero frees the folio. A head page goes through its
// destructor, which knows the order; a lone page goes straight to the per-CPU lists as order 0.
void folio_put(folio *folio)
{
    if (!put_page_testzero(&folio->page))
        return;
    if (PageHead(&folio->page))
        destroy_large_folio(folio);
    else
        free_unref_page(&folio->page, 0);
}
void put_page(page *page) { folio_put(page_folio(page)); }

void adjust_managed_page_count(page *page, long count)
{
    atomic_long_add(count, &page_zone(page)->managed_pages);
    atomic_long_add(count, &_totalram_pages);
}

// ---- compound pages ---------------------------------------------------------
void prep_compound_page(page *page, unsigned int order)
{
    // The size, destructor and folio-wide counts are kept in the first tail page, so order must be
    // at least 1. The map count starts at -1, which means "not mapped", and the pin count at 0.
    unsigned long nr = 1UL << order;
    __SetPageHead(page);
    for (unsigned long i = 1; i < nr; i++) {
        struct page *p = page + i;
        // A tail carries a marker instead of a real mapping. free_pages_prepare has to clear it
        // again, as a page with a non-null mapping fails the check on free.
        p->mapping = TAIL_MAPPING;
        set_compound_head(p, page);
        p->private_ = 0;
    }
    page[1].compound_dtor = COMPOUND_PAGE_DTOR;
    page[1].compound_order = (u8)order;
    atomic_set(&page[1].compound_mapcount, -1);
    atomic_set(&page[1].compound_pincount, 0);
    page[1].compound_nr = (unsigned int)nr;
}

static void route_free_block(page *page, unsigned int order);

void free_compound_page(page *page)
{
    // the memory controller's charge goes with the folio; nothing is charged
    // until that controller exists
    route_free_block(page, compound_order(page));
}

// The huge-page destructors belong to the huge-page code.
void free_huge_page(page *page);
void free_transhuge_page(page *page);
void destroy_large_folio(folio *folio)
{
    // The destructor id sits in the first tail page, so this may be called for a compound page
    // only. An id other than the two huge-page ones ends in the ordinary free path.
    switch ((&folio->page)[1].compound_dtor) {
    case HUGETLB_PAGE_DTOR:
        free_huge_page(&folio->page);
        break;
    case TRANSHUGE_PAGE_DTOR:
        free_transhuge_page(&folio->page);
        break;
    default:
        free_compound_page(&folio->page);
        break;
    }
}

// Gives each tail its own reference so that the pages can be freed one by one. The first page
// keeps the reference it got at allocation, and the block must not be compound, since the tails'
// head links are left alone.
void split_page(page *page, unsigned int order)
{
    for (unsigned long i = 1; i < (1UL << order); i++)
        set_page_count(page + i, 1);
}

// ---- page checks and the bad-page report -------------------------------------
static bool page_expected_state(const page *page, unsigned long check_flags)
{
    if (unlikely(atomic_read(&page->_mapcount) != -1))
        return false;
    // The fields that must be zero are ORed together, so one branch covers the mapping, the
    // reference count, the cgroup charge and the forbidden flags. Which one was wrong is worked
    // out later by page_bad_reason.
    if (unlikely((unsigned long)page->mapping | (unsigned long)page_ref_count(page) |
                 page->memcg_data | (page->flags & check_flags)))
        return false;
    return true;
}

// Repeats the tests of page_expected_state one at a time and names the first that fails, so a page
// with several faults is reported under one of them. Null means that no test failed.
const char *page_bad_reason(page *page, unsigned long flags)
{
    if (unlikely(page->memcg_data))
        return "page still charged to cgroup";
    if (unlikely(page->flags & flags)) {
        if (flags == PAGE_FLAGS_CHECK_AT_PREP)
            return "PAGE_FLAGS_CHECK_AT_PREP flag(s) set";
        return "PAGE_FLAGS_CHECK_AT_FREE flag(s) set";
    }
    if (unlikely(page_ref_count(page) != 0))
        return "nonzero _refcount";
    if (unlikely(page->mapping != nullptr))
        return "non-NULL mapping";
    if (unlikely(atomic_read(&page->_mapcount) != -1))
        return "nonzero mapcount";
    return nullptr;
}

void bad_page(page *page, const char *reason)
{
    static unsigned long resume;
    static unsigned long nr_shown;
    static unsigned long nr_unshown;

    // At most 60 reports are printed in a window of 60 seconds, which starts with the first of
    // them. Later ones are counted, and the count is printed with the first report after the
    // window has passed.
    if (nr_shown == 60) {
        if (time_before(jiffies, resume)) {
            nr_unshown++;
            goto out;
        }
        if (nr_unshown) {
            pr_alert("BUG: Bad page state: %lu messages suppressed\n", nr_unshown);
            nr_unshown = 0;
        }
        nr_shown = 0;
    }
    if (nr_shown++ == 0)
        resume = jiffies + 60 * HZ;

    pr_alert("BUG: Bad page state in process %s  pfn:%05lx\n", current ? current->comm : "",
             page_to_pfn(page));
    dump_page(page, reason);
    print_modules();
    dump_stack();
out:
    // Runs for suppressed reports too: the map count is put back to its unmapped value and the
    // kernel is marked tainted even when nothing was printed.
    page_mapcount_reset(page);
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

static int free_tail_page_prepare(page *head, page *page)
{
    if (!page_expected_state(page, PAGE_FLAGS_CHECK_AT_FREE)) {
        bad_page(page, page_bad_reason(page, PAGE_FLAGS_CHECK_AT_FREE));
        return 1;
    }
    page->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
    return 0;
}

static void clear_pages(page *page, unsigned int order)
{
    for (unsigned long i = 0; i < (1UL << order); i++)
        clear_page(page_address(page + i));
}

static bool free_pages_prepare(page *page, unsigned int order, bool check_head)
{
    int bad = 0;
    page_folio(page); // the folio is the page itself or its head
    struct page *head = _compound_head(page);
    // A page freed while still marked as locked in memory has to leave the mlock count here, for
    // all pages of its folio. The size must be read now, before the loop below takes the compound
    // page apart.
    if (PageMlocked(head)) {
        unsigned long nr = PageHead(head) ? compound_nr(head) : 1;
        __ClearPageMlocked(head);
        mod_zone_page_state(page_zone(head), NR_MLOCK, -(long)nr);
        count_vm_events(UNEVICTABLE_PGCLEARED, (long)nr);
    }
    // A single poisoned page is refused here and so reaches no free list. Larger blocks pass this
    // point, and check_new_page catches their poisoned pages when the block is handed out.
    if (unlikely(PageHWPoison(page)) && !order)
        return false;

    if (order) {
        bool compound = PageCompound(page);
        if (compound) {
            __clear_bit(PG_workingset, &page[1].flags);
            __clear_bit(PG_error, &page[1].flags);
        }
        for (unsigned long i = 1; i < (1UL << order); i++) {
            // The tail marker and the head link have to go before the tail is checked, because
            // page_expected_state accepts a null mapping only.
            if (compound) {
                page[i].mapping = nullptr;
                clear_compound_head(&page[i]);
            }
            bad += free_tail_page_prepare(page, page + i);
        }
    }
    // Flag bits in the low part of the mapping mean that it is not a plain pointer, and it is
    // dropped silently. A plain mapping left in place is still reported as a fault by the check
    // that follows or, on the per-CPU path, by the one in free_pcppages_bulk.
    if ((unsigned long)page->mapping & PAGE_MAPPING_FLAGS)
        page->mapping = nullptr;
    if (check_head && !page_expected_state(page, PAGE_FLAGS_CHECK_AT_FREE)) {
        bad_page(page, page_bad_reason(page, PAGE_FLAGS_CHECK_AT_FREE));
        bad++;
    }
    // One bad page condemns the block: it is not freed at all, so the damaged page cannot be
    // handed out again. The loop above still went through the other tails, so each bad one was
    // reported.
    if (bad)
        return false;

    page->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
    page->flags |= LAST_CPUPID_MASK;
    page->private_ = 0;
    // Clearing comes last, when the block is sure to be freed. post_alloc_hook relies on it and
    // skips its own clearing while init_on_free is set.
    if (init_on_free)
        clear_pages(page, order);
    return true;
}

// Leaves out the check of the first page. A page on the per-CPU lists is checked later, in
// free_pcppages_bulk, when it moves on to the zone's lists.
bool free_pcp_prepare(page *page, unsigned int order) { return free_pages_prepare(page, order, false); }

// ---- free lists ---------------------------------------------------------------
static inline void set_buddy_order(page *page, unsigned int order)
{
    // The order is written before the buddy flag is set, as the flag is what tells others that
    // private_ holds an order.
    page->private_ = order;
    __SetPageBuddy(page);
}

static inline bool page_is_buddy(struct page *page, struct page *buddy, unsigned int order)
{
    // A merge needs a buddy that is free, has the same order and lies in the same zone. The order
    // test matters because a buddy that is partly in use can still begin with a smaller free
    // block.
    if (!PageBuddy(buddy) || buddy_order(buddy) != order)
        return false;
    return page_zone_id(page) == page_zone_id(buddy);
}

static inline void add_to_free_list(page *page, zone *zone, unsigned int order, int migratetype) __requires(zone->lock)
{
    free_area *area = &zone->free_area[order];
    list_add(&page->lru, &area->free_list[migratetype]);
    area->nr_free++;
}
static inline void add_to_free_list_tail(page *page, zone *zone, unsigned int order, int migratetype) __requires(zone->lock)
{
    free_area *area = &zone->free_area[order];
    list_add_tail(&page->lru, &area->free_list[migratetype]);
    area->nr_free++;
}
// Only the list changes: the block keeps its order, so nr_free stays as it is. The page counters
// per migrate type are not touched here either.
static inline void move_to_free_list(page *page, zone *zone, unsigned int order, int migratetype) __requires(zone->lock)
{
    list_move_tail(&page->lru, &zone->free_area[order].free_list[migratetype]);
}
// The caller must pass the order the block is listed under, since nr_free of that order is
// reduced. Clearing the buddy flag keeps a later free of the neighbour from merging with a block
// that is no longer listed.
static inline void del_page_from_free_list(page *page, zone *zone, unsigned int order) __requires(zone->lock)
{
    list_del(&page->lru);
    __ClearPageBuddy(page);
    page->private_ = 0;
    __ClearPageReported(page);
    zone->free_area[order].nr_free--;
}

// Whether the block's parent has a free buddy: then the block is likely to
// merge soon and goes to the tail, so that it is not handed out first.
static bool buddy_merge_likely(unsigned long pfn, unsigned long buddy_pfn, page *page, unsigned int order)
{
    if (order >= MAX_ORDER - 1)
        return false;
    // The common bits of the two numbers give the parent's first page. For pfn 8 at order 0 the
    // buddy is 9 and the parent 8 at order 1, whose own buddy starts at 10: if that one is free,
    // then once 9 is freed the merge can go on to order 2.
    unsigned long higher_page_pfn = buddy_pfn & pfn;
    page = page + ((long)higher_page_pfn - (long)pfn);
    unsigned long higher_buddy = __find_buddy_pfn(higher_page_pfn, order + 1);
    struct page *hb = page + ((long)higher_buddy - (long)higher_page_pfn);
    if (!pfn_valid_within(higher_buddy))
        return false;
    return page_is_buddy(page, hb, order + 1);
}

static u64 shuffle_rand;
static int shuffle_rand_bits;
int shuffle_pick_tail(void)
{
    // Sixty-four coin flips are drawn from one random number. The state is shared by all zones and
    // has no lock of its own.
    if (shuffle_rand_bits == 0) {
        shuffle_rand = get_random_u64();
        shuffle_rand_bits = 64;
    }
    int ret = (int)(shuffle_rand & 1);
    shuffle_rand >>= 1;
    shuffle_rand_bits--;
    return ret;
}

void __free_one_page(page *page, unsigned long pfn, zone *zone, unsigned int order, int migratetype,
                     fpi_t fpi_flags)
{
    unsigned long buddy_pfn = 0;
    unsigned long combined_pfn;
    bool to_tail;

    // Pages of isolated blocks do not count as free, though they sit on a free list. The count is
    // raised once, for the size being freed; merging only joins pages that were counted when they
    // were freed themselves.
    if (likely(!is_migrate_isolate(migratetype)))
        __mod_zone_freepage_state(zone, 1 << order, migratetype);

    while (order < MAX_ORDER) {
        buddy_pfn = __find_buddy_pfn(pfn, order);
        struct page *buddy = page + ((long)buddy_pfn - (long)pfn);
        if (!pfn_valid_within(buddy_pfn) || !page_is_buddy(page, buddy, order))
            break;
        if (unlikely(order >= pageblock_order)) {
            // merging two pageblocks of incompatible types would let
            // unmovable allocations leak into the other one
            int buddy_mt = get_pfnblock_migratetype(buddy, buddy_pfn);
            if (migratetype != buddy_mt &&
                (migratetype >= MIGRATE_PCPTYPES || buddy_mt >= MIGRATE_PCPTYPES))
                break;
        }
        del_page_from_free_list(buddy, zone, order);
        // ANDing the two numbers gives the start of the joined block. Freeing pfn 5 with 4 free
        // gives 4 at order 1; with 6 also free at order 1 it becomes 4 at order 2, and so on until
        // a buddy is in use or MAX_ORDER is reached.
        combined_pfn = buddy_pfn & pfn;
        page = page + ((long)combined_pfn - (long)pfn);
        pfn = combined_pfn;
        order++;
    }

    set_buddy_order(page, order);
    // The head of a list is handed out first and the tail last. An explicit request for the tail
    // wins over shuffling, and shuffling applies to blocks of the largest order only. Below a
    // pageblock, a block that may soon merge is kept back at the tail.
    if (fpi_flags & FREE_TO_TAIL)
        to_tail = true;
    else if (shuffle_enabled && order == MAX_ORDER)
        to_tail = shuffle_pick_tail();
    else if (order < pageblock_order)
        to_tail = buddy_merge_likely(pfn, __find_buddy_pfn(pfn, order), page, order);
    else
        to_tail = false;
    if (to_tail)
        add_to_free_list_tail(page, zone, order, migratetype);
    else
        add_to_free_list(page, zone, order, migratetype);
}

void free_one_page(zone *zone, page *page, unsigned long pfn, unsigned int order, int migratetype)
{
    unsigned long flags;
    spin_lock_irqsave(&zone->lock, flags);
    // The type passed in was read without the lock and isolation may have begun since. It is read
    // again under the lock when the zone has isolated blocks, so that the page does not land on
    // the wrong list.
    if (unlikely(zone->nr_isolate_pageblock || is_migrate_isolate(migratetype)))
        migratetype = get_pfnblock_migratetype(page, pfn);
    __free_one_page(page, pfn, zone, order, migratetype, FPI_NONE);
    spin_unlock_irqrestore(&zone->lock, flags);
}

void __free_pages_ok(page *page, unsigned int order, fpi_t fpi_flags)
{
    unsigned long flags;
    unsigned long pfn = page_to_pfn(page);
    zone *zone = page_zone(page);

    // The checks and any clearing run before the lock is taken, which keeps them out of the
    // section with interrupts off. This path has no later check as the per-CPU lists do, so the
    // first page is checked as well.
    if (!free_pages_prepare(page, order, true))
        return;
    int migratetype = get_pfnblock_migratetype(page, pfn);
    spin_lock_irqsave(&zone->lock, flags);
    if (unlikely(zone->nr_isolate_pageblock || is_migrate_isolate(migratetype)))
        migratetype = get_pfnblock_migratetype(page, pfn);
    __free_one_page(page, pfn, zone, order, migratetype, fpi_flags);
    spin_unlock_irqrestore(&zone->lock, flags);
    count_vm_events(PGFREE, 1L << order);
}

void __free_pages_core(page *page, unsigned int order)
{
    // Hands boot memory to the allocator. The reserved flag and the reference count must be
    // cleared first, as either would make the block fail the checks on free. The pages join
    // managed_pages here; _totalram_pages is left to the caller.
    unsigned long nr = 1UL << order;
    for (unsigned long i = 0; i < nr; i++) {
        __ClearPageReserved(page + i);
        set_page_count(page + i, 0);
    }
    atomic_long_add((long)nr, &page_zone(page)->managed_pages);
    __free_pages_ok(page, order, FREE_TO_TAIL);
}

void __putback_isolated_page(page *page, unsigned int order, int mt)
{
    // The caller must hold the zone's lock, since the block goes back on the list directly. The
    // checks and clearing of a normal free are skipped.
    __free_one_page(page, page_to_pfn(page), page_zone(page), order, mt, FREE_SKIP_REPORT | FREE_TO_TAIL);
}

static inline bool pcp_allowed_order(unsigned int order)
{
    // Small orders and exactly one pageblock have per-CPU lists; the orders between them and those
    // above go to the zone. order_to_pindex depends on this, as it treats an order above the
    // costly limit as a whole pageblock.
    return order <= PAGE_ALLOC_COSTLY_ORDER || order == pageblock_order;
}

static void route_free_block(page *page, unsigned int order)
{
    if (pcp_allowed_order(order))
        free_unref_page(page, order);
    else
        __free_pages_ok(page, order, FPI_NONE);
}

void __free_pages(page *page, unsigned int order)
{
    // Read before the reference is dropped: afterwards another holder may free the page at any
    // moment, and its flags can no longer be relied on.
    bool head = PageHead(page);
    if (put_page_testzero(page)) {
        route_free_block(page, order);
    } else if (!head) {
        // someone else holds the first page: give back the rest
        while (order-- > 0)
            route_free_block(page + (1UL << order), order);
    }
}

void free_pages(unsigned long addr, unsigned int order)
{
    if (addr != 0)
        __free_pages(virt_to_page((void *)addr), order);
}

// ---- per-CPU page lists ----------------------------------------------------------
static inline unsigned int order_to_pindex(int migratetype, unsigned int order)
{
    // The last two lists hold pageblock-sized blocks, one for movable and one for the other types.
    // The lists before them are laid out by order and then by type, so order 1 of type 2 has index
    // 1 * MIGRATE_PCPTYPES + 2; pindex_to_order reverses this by division.
    if (order > PAGE_ALLOC_COSTLY_ORDER)
        return NR_PCP_LISTS - 2 + (migratetype == MIGRATE_MOVABLE);
    return order * MIGRATE_PCPTYPES + (unsigned)migratetype;
}
static inline unsigned int pindex_to_order(unsigned int pindex)
{
    return pindex < NR_PCP_LISTS - 2 ? pindex / MIGRATE_PCPTYPES : pageblock_order;
}

void per_cpu_pages_init(pcp_set *pcp)
{
    memset(pcp, 0, sizeof(*pcp));
    spin_lock_init(&pcp->lock);
    for (int i = 0; i < NR_PCP_LISTS; i++)
        INIT_LIST_HEAD(&pcp->lists[i]);
    pcp->high = 0;
    pcp->batch = 1;
}

void free_pcppages_bulk(zone *zone, int count, pcp_set *pcp, int pindex) __requires(pcp->lock)
{
    unsigned long flags;
    int min_pindex = 0, max_pindex = NR_PCP_LISTS - 1;
    // count is in pages, not blocks, and is cut to what the lists hold. Without the cut the search
    // for a non-empty list would not end once they had run dry.
    count = min_t(int, count, pcp->count);
    if (count <= 0)
        return;
    // the search below steps before it looks: start one short of the
    // given list so that list is drained first
    pindex = pindex - 1;
    spin_lock_irqsave(&zone->lock, flags);
    // Read under the zone's lock. With isolated blocks in the zone the type stored at free time
    // may be out of date, and it is looked up again for each block below.
    bool isolated = zone->nr_isolate_pageblock != 0;
    while (count > 0) {
        list_head *list;
        // the next non-empty list, round-robin from the given one
        do {
            if (++pindex > max_pindex)
                pindex = min_pindex;
            list = &pcp->lists[pindex];
            if (!list_empty(list))
                break;
            // An empty list at either end of the range narrows the range, so later rounds do not
            // visit it again. The search ends because count is still above 0, which means that
            // some list holds a block.
            if (pindex == max_pindex)
                max_pindex--;
            if (pindex == min_pindex)
                min_pindex++;
        } while (1);
        unsigned int order = pindex_to_order((unsigned)pindex);
        int nr_pages = 1 << order;
        do {
            page *page = list_last_entry(list, struct page, lru);
            // The block's own type, stored in index when it was freed or taken from the zone. It
            // may differ from the type of the list: highatomic and CMA pages wait on the movable
            // lists and return to their own lists here.
            int mt = (int)page->index;
            list_del(&page->lru);
            // The counts go down before the check, so a bad page is no longer accounted to the
            // lists even though it is not freed. A large block may take count below zero, which
            // simply ends both loops.
            count -= nr_pages;
            pcp->count -= nr_pages;
            if (!page_expected_state(page, PAGE_FLAGS_CHECK_AT_FREE)) {
                bad_page(page, page_bad_reason(page, PAGE_FLAGS_CHECK_AT_FREE));
                continue;
            }
            unsigned long pfn = page_to_pfn(page);
            if (unlikely(isolated))
                mt = get_pfnblock_migratetype(page, pfn);
            __free_one_page(page, pfn, zone, order, mt, FPI_NONE);
        } while (count > 0 && !list_empty(list));
    }
    spin_unlock_irqrestore(&zone->lock, flags);
}

static int nr_pcp_free(pcp_set *pcp, int high, int batch, bool free_high) __requires(pcp->lock)
{
    if (unlikely(free_high))
        return pcp->count;
    if (unlikely(high < batch))
        return 1;
    int min_nr_free = batch;
    int max_nr_free = high - batch;
    // Each time a CPU frees without allocating in between, the amount doubles. With high 500 and
    // batch 63 successive calls return 63, 126, 252 and then 437, which is high - batch, so about
    // one batch stays on the lists. rmqueue_pcplist halves the effect again.
    batch <<= pcp->free_factor;
    if (batch < max_nr_free && pcp->free_factor < 5)
        pcp->free_factor++;
    return max(min(batch, max_nr_free), min_nr_free);
}

static int nr_pcp_high(pcp_set *pcp, zone *zone, bool free_high)
{
    int high = READ_ONCE(pcp->high);
    if (unlikely(!high || free_high))
        return 0;
    // While the zone is being reclaimed the lists may hold four batches at most, so that freed
    // pages reach the zone's counters and watermarks sooner. High 0 means the lists are disabled
    // and wins over this.
    if (!test_bit(ZONE_RECLAIM_ACTIVE, &zone->flags))
        return high;
    return min(READ_ONCE(pcp->batch) << 2, high);
}

void free_unref_page_commit(zone *zone, pcp_set *pcp, page *page, int migratetype, unsigned int order)
    __requires(pcp->lock)
{
    __count_vm_events(PGFREE, 1L << order);
    unsigned int pindex = order_to_pindex(migratetype, order);
    list_add(&page->lru, &pcp->lists[pindex]);
    pcp->count += 1 << order;
    // A run of frees of small high-order blocks empties the lists at once: nr_pcp_high then gives
    // 0 and nr_pcp_free the whole count. Such blocks can merge only once they are back on the
    // zone's lists.
    bool free_high = pcp->free_factor && order && order <= PAGE_ALLOC_COSTLY_ORDER;
    int high = nr_pcp_high(pcp, zone, free_high);
    // With high 0, as in the boot lists and in a disabled zone, this holds for each freed block
    // and sends it straight on to the zone.
    if (pcp->count >= high) {
        int batch = READ_ONCE(pcp->batch);
        free_pcppages_bulk(zone, nr_pcp_free(pcp, high, batch, free_high), pcp, (int)pindex);
    }
}

void free_unref_page(page *page, unsigned int order)
{
    unsigned long pfn = page_to_pfn(page);
    if (!free_pcp_prepare(page, order))
        return;
    int migratetype = get_pfnblock_migratetype(page, pfn);
    int pcpmigratetype = migratetype;
    // Remembers the block's real type across its stay on the per-CPU list, even when the list
    // chosen below is the movable one.
    page->index = (unsigned long)migratetype;
    if (unlikely(migratetype >= MIGRATE_PCPTYPES)) {
        // Pages of an isolated block must reach the zone's isolate list at once; on a per-CPU list
        // they could be handed out again. The other special types may wait on the movable list.
        if (unlikely(is_migrate_isolate(migratetype))) {
            free_one_page(page_zone(page), page, pfn, order, migratetype);
            return;
        }
        pcpmigratetype = MIGRATE_MOVABLE;
    }
    zone *zone = page_zone(page);
    pcp_set *pcp = this_cpu_ptr(zone->pagesets);
    // trylock: the per-CPU lists are locked without masking interrupts, so
    // this CPU may have interrupted their holder; then free to the zone
    if (spin_trylock(&pcp->lock)) {
        free_unref_page_commit(zone, pcp, page, pcpmigratetype, order);
        spin_unlock(&pcp->lock);
    } else {
        free_one_page(zone, page, pfn, order, migratetype);
    }
}

// The per-CPU list lock held from one page to the next changes with each
// page's zone, which the lock analysis cannot follow.
void free_unref_page_list(list_head *list) __no_thread_safety_analysis
{
    page *page, *next;
    // The first pass prepares the pages with no lock held and takes out those that failed the
    // checks or belong to isolated blocks. What is left on the list for the second pass carries
    // its migrate type in index.
    list_for_each_entry_safe(page, next, list, lru) {
        unsigned long pfn = page_to_pfn(page);
        if (!free_pcp_prepare(page, 0)) {
            list_del(&page->lru);
            continue;
        }
        int migratetype = get_pfnblock_migratetype(page, pfn);
        page->index = (unsigned long)migratetype;
        if (unlikely(is_migrate_isolate(migratetype))) {
            list_del(&page->lru);
            free_one_page(page_zone(page), page, pfn, 0, migratetype);
        }
    }

    zone *locked_zone = nullptr;
    pcp_set *pcp = nullptr;
    int batch_count = 0;
    list_for_each_entry_safe(page, next, list, lru) {
        zone *zone = page_zone(page);
        list_del(&page->lru);
        int migratetype = (int)page->index;
        // The lock is kept for a run of pages of one zone, but dropped after 32 of them so that a
        // long list does not hold it throughout. When the trylock fails, this page goes to the
        // zone and the next one tries again.
        if (zone != locked_zone || batch_count == 32) {
            if (pcp)
                spin_unlock(&pcp->lock);
            pcp = nullptr;
            locked_zone = nullptr;
            batch_count = 0;
            struct pcp_set *p = this_cpu_ptr(zone->pagesets);
            // trylock: this CPU may have interrupted the lists' holder
            if (!spin_trylock(&p->lock)) {
                free_one_page(zone, page, page_to_pfn(page), 0, migratetype);
                continue;
            }
            pcp = p;
            locked_zone = zone;
        }
        if (unlikely(migratetype >= MIGRATE_PCPTYPES))
            migratetype = MIGRATE_MOVABLE;
        free_unref_page_commit(zone, pcp, page, migratetype, 0);
        batch_count++;
    }
    if (pcp)
        spin_unlock(&pcp->lock);
}

void drain_zone_pages(zone *zone, pcp_set *pcp)
{
    int batch = READ_ONCE(pcp->batch);
    // Frees one batch at most per call. The count is first read without the lock, so an empty set
    // costs no locking; free_pcppages_bulk limits the amount again under the lock.
    int to_drain = min(pcp_count_peek(pcp), batch);
    if (to_drain > 0) {
        spin_lock(&pcp->lock);
        free_pcppages_bulk(zone, to_drain, pcp, 0);
        spin_unlock(&pcp->lock);
    }
}

void drain_pages_zone(unsigned int cpu, zone *zone)
{
    pcp_set *pcp = per_cpu_ptr(zone->pagesets, cpu);
    int count;
    do {
        spin_lock(&pcp->lock);
        count = pcp->count;
        if (count) {
            // Drains in steps of 32 batches, 2016 pages at a batch of 63, and releases the lock
            // between them so that the owning CPU can get in. The loop ends when a step took
            // everything that was counted under the lock.
            int to_drain = min(count, pcp->batch << 5);
            free_pcppages_bulk(zone, to_drain, pcp, 0);
            count -= to_drain;
        }
        spin_unlock(&pcp->lock);
    } while (count);
}

void drain_pages(unsigned int cpu)
{
    zone *zone;
    for_each_populated_zone(zone)
        drain_pages_zone(cpu, zone);
}

void drain_local_pages(zone *zone)
{
    int cpu = smp_processor_id();
    if (zone)
        drain_pages_zone(cpu, zone);
    else
        drain_pages(cpu);
}

void __drain_all_pages(zone *zone, bool force_all_cpus)
{
    cpumask cpus_with_pcps;
    unsigned int cpu;
    // trylock: for a best-effort drain of every zone, a drain already under
    // way is enough; a drain of one zone must be complete on return, so it
    // waits its turn
    if (!mutex_trylock(&pcpu_drain_mutex)) {
        if (!zone)
            return;
        mutex_lock(&pcpu_drain_mutex);
    }
    cpumask_clear(&cpus_with_pcps);
    for_each_online_cpu(cpu) {
        bool has_pcps = false;
        // The counts are peeked at without the lock, so a page that is just being added can be
        // missed. zone_pcp_disable cannot accept that and has each online CPU drained whatever its
        // count says.
        if (force_all_cpus) {
            has_pcps = true;
        } else if (zone) {
            has_pcps = pcp_count_peek(per_cpu_ptr(zone->pagesets, cpu)) != 0;
        } else {
            struct zone *z;
            for_each_populated_zone(z) {
                if (pcp_count_peek(per_cpu_ptr(z->pagesets, cpu))) {
                    has_pcps = true;
                    break;
                }
            }
        }
        if (has_pcps)
            cpumask_set_cpu(cpu, &cpus_with_pcps);
    }
    // The lists of other CPUs are emptied from here: they have a lock of their own, so nothing
    // needs to run on the CPU that owns them.
    for_each_cpu(cpu, &cpus_with_pcps) {
        if (zone)
            drain_pages_zone(cpu, zone);
        else
            drain_pages(cpu);
    }
    mutex_unlock(&pcpu_drain_mutex);
}

void drain_all_pages(zone *zone) { __drain_all_pages(zone, false); }

int zone_batchsize(zone *zone)
{
    // For a zone of 262144 managed pages this gives 256, a quarter is 64, plus half is 96, rounded
    // down to 64, minus 1 is 63, which is also the upper limit. Zones of fewer than 4096 pages
    // give 0, which the caller raises to 1.
    int batch = (int)min(zone_managed_pages(zone) >> 10, 256UL);
    batch /= 4;
    batch += batch / 2;
    if (batch < 1)
        return 0;
    return (int)rounddown_pow_of_two((unsigned long)batch) - 1;
}

static int zone_highsize(zone *zone, int batch, int cpu_online)
{
    unsigned long total_pages;
    if (!percpu_pagelist_high_fraction)
        total_pages = low_wmark_pages(zone);
    else
        total_pages = zone_managed_pages(zone) / (unsigned long)percpu_pagelist_high_fraction;
    // The zone's share is split among the CPUs of its own node, plus one for a CPU that is just
    // coming up. A node without CPUs is served from elsewhere, so all online CPUs are counted
    // instead.
    unsigned long nr_split_cpus = nr_cpus_node(zone_to_nid(zone)) + (unsigned)cpu_online;
    if (!nr_split_cpus)
        nr_split_cpus = num_online_cpus();
    unsigned long high = total_pages / nr_split_cpus;
    // At least four batches, whatever the share. A low watermark of 1286 pages over 4 CPUs gives
    // 321, above the 252 that a batch of 63 asks for, so 321 stands.
    return (int)max(high, (unsigned long)batch << 2);
}

static void zone_set_pageset_high_and_batch(zone *zone, int cpu_online)
{
    int new_batch = max(1, zone_batchsize(zone));
    int new_high = zone_highsize(zone, new_batch, cpu_online);
    if (zone->pcp_high == new_high && zone->pcp_batch == new_batch)
        return;
    zone->pcp_high = new_high;
    zone->pcp_batch = new_batch;
    // The zone still uses the shared boot lists. The new values are only remembered in the zone,
    // as raising the limits of the boot lists would let pages of different zones gather in them.
    if (zone->pagesets == &boot_pageset)
        return;
    int cpu;
    for_each_possible_cpu(cpu) {
        pcp_set *pcp = per_cpu_ptr(zone->pagesets, cpu);
        WRITE_ONCE(pcp->batch, new_batch);
        WRITE_ONCE(pcp->high, new_high);
    }
}

void zone_pcp_update(zone *zone, int cpu_online)
{
    mutex_lock(&pcp_batch_high_lock);
    zone_set_pageset_high_and_batch(zone, cpu_online);
    mutex_unlock(&pcp_batch_high_lock);
}

void setup_zone_pageset(zone *zone)
{
    int cpu;
    // The lists are allocated once; a later call reuses them but initialises them afresh, which
    // forgets pages still queued there. They must therefore be empty when this is called again.
    if (zone->pagesets == &boot_pageset) {
        zone->pagesets = alloc_percpu(pcp_set);
        zone->cpu_stats = alloc_percpu(zone_cpu_stat);
    }
    for_each_possible_cpu(cpu) {
        per_cpu_pages_init(per_cpu_ptr(zone->pagesets, cpu));
        memset(per_cpu_ptr(zone->cpu_stats, cpu), 0, sizeof(zone_cpu_stat));
    }
    zone->pcp_high = zone->pcp_batch = -1; // forces the write below
    zone_set_pageset_high_and_batch(zone, 0);
}

void zone_pcp_init(zone *zone)
{
    zone->pagesets = &boot_pageset;
    zone->cpu_stats = &boot_zonestats;
    zone->pcp_high = 0;
    zone->pcp_batch = 1;
}

int page_alloc_cpu_online(unsigned int cpu)
{
    zone *zone;
    for_each_populated_zone(zone)
        zone_pcp_update(zone, 1);
    return 0;
}

void lru_add_drain_cpu(int cpu);
void mlock_page_drain_remote(int cpu);
int page_alloc_cpu_dead(unsigned int cpu)
{
    zone *zone;
    // The CPU is gone, so its caches are emptied from here. The first two calls come before
    // drain_pages because the pages they let go of may end up on that CPU's page lists. Its event
    // and page counters are then folded in, and the limits are shared among the CPUs that remain.
    lru_add_drain_cpu((int)cpu);
    mlock_page_drain_remote((int)cpu);
    drain_pages(cpu);
    vm_events_fold_cpu((int)cpu);
    cpu_vm_stats_fold((int)cpu);
    for_each_populated_zone(zone)
        zone_pcp_update(zone, 0);
    return 0;
}

// Returns holding pcp_batch_high_lock, which zone_pcp_enable drops: the
// lists stay disabled in between.
void zone_pcp_disable(zone *zone) __acquires(pcp_batch_high_lock)
{
    int cpu;
    mutex_lock(&pcp_batch_high_lock);
    // The limits are lowered before the drain: a page freed after this point passes straight
    // through, so the lists stay empty once drained. The zone's own pcp_high and pcp_batch are
    // left alone for zone_pcp_enable to restore.
    for_each_possible_cpu(cpu) {
        pcp_set *pcp = per_cpu_ptr(zone->pagesets, cpu);
        WRITE_ONCE(pcp->high, 0);
        WRITE_ONCE(pcp->batch, 1);
    }
    __drain_all_pages(zone, true);
}

void zone_pcp_enable(zone *zone) __releases(pcp_batch_high_lock)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        pcp_set *pcp = per_cpu_ptr(zone->pagesets, cpu);
        WRITE_ONCE(pcp->high, zone->pcp_high);
        WRITE_ONCE(pcp->batch, zone->pcp_batch);
    }
    mutex_unlock(&pcp_batch_high_lock);
}

void zone_pcp_reset(zone *zone)
{
    int cpu;
    if (zone->pagesets != &boot_pageset) {
        // Pending counter changes are folded into the zone before the per-CPU memory is released.
        // Page lists are not drained here, so they must already be empty.
        for_each_online_cpu(cpu)
            drain_zonestat(zone, per_cpu_ptr(zone->cpu_stats, cpu));
        free_percpu(zone->pagesets);
        free_percpu(zone->cpu_stats);
        zone_pcp_init(zone);
    }
}

// Writes of "percpu_pagelist_high_fraction": 0, or at least 8.
int percpu_pagelist_high_fraction_set(int value)
{
    int ret = 0;
    mutex_lock(&pcp_batch_high_lock);
    if (value < 0 || (value > 0 && value < 8)) {
        ret = -EINVAL;
    } else if (value != percpu_pagelist_high_fraction) {
        percpu_pagelist_high_fraction = value;
        zone *zone;
        for_each_populated_zone(zone)
            zone_set_pageset_high_and_batch(zone, 0);
    }
    mutex_unlock(&pcp_batch_high_lock);
    return ret;
}

// ---- taking blocks off the free lists -------------------------------------------
static inline void expand(zone *zone, page *page, unsigned int low, unsigned int high, int migratetype)
    __requires(zone->lock)
{
    // Halves the block until the wanted order is left, listing the upper half each time. Taking
    // order 0 from an order-3 block lists page 4 at order 2, page 2 at order 1 and page 1 at order
    // 0, and page 0 is the result.
    unsigned long size = 1UL << high;
    while (high > low) {
        high--;
        size >>= 1;
        add_to_free_list(&page[size], zone, high, migratetype);
        set_buddy_order(&page[size], high);
    }
}

page *__rmqueue_smallest(zone *zone, unsigned int order, int migratetype)
{
    // Takes the first block of the smallest order that has one and returns the unused parts to the
    // same type's lists. The free-page counters are not changed here: the callers do that, using
    // the type left in index.
    for (unsigned int current_order = order; current_order <= MAX_ORDER; current_order++) {
        free_area *area = &zone->free_area[current_order];
        page *page = list_first_entry_or_null(&area->free_list[migratetype], struct page, lru);
        if (!page)
            continue;
        del_page_from_free_list(page, zone, current_order);
        expand(zone, page, order, current_order, migratetype);
        page->index = (unsigned long)migratetype;
        return page;
    }
    return nullptr;
}

static bool can_steal_fallback(unsigned int order, int start_mt)
{
    // Decides whether a whole block may change type. Unmovable and reclaimable requests may take
    // one at any order, so that their pages gather in few blocks. Movable pages can be moved away
    // later and take one from order pageblock_order / 2 upwards.
    return order >= pageblock_order / 2 || start_mt == MIGRATE_RECLAIMABLE ||
           start_mt == MIGRATE_UNMOVABLE || page_group_by_mobility_disabled;
}

int find_suitable_fallback(free_area *area, unsigned int order, int migratetype, bool only_stealable,
                           bool *can_steal)
{
    // can_steal is written only after this test, so it has no meaning for a caller that got -1
    // here.
    if (area->nr_free == 0)
        return -1;
    *can_steal = false;
    for (int i = 0;; i++) {
        int fallback_mt = fallbacks[migratetype][i];
        if (fallback_mt == MIGRATE_TYPES)
            break;
        if (list_empty(&area->free_list[fallback_mt]))
            continue;
        if (can_steal_fallback(order, migratetype))
            *can_steal = true;
        // Without only_stealable the first non-empty fallback list wins and can_steal merely says
        // how to use it. With it, a type whose block may not be taken over is passed by.
        if (!only_stealable)
            return fallback_mt;
        if (*can_steal)
            return fallback_mt;
    }
    return -1;
}

static int move_freepages(zone *zone, unsigned long start_pfn, unsigned long end_pfn, int migratetype,
                          int *num_movable)
    __requires(zone->lock)
{
    int pages_moved = 0;
    // Walks the block up to and including end_pfn. A free block is skipped in one step of its own
    // size, other pages one at a time, so the start must not lie inside a free block. Movable
    // pages in use are only counted, for the decision in steal_suitable_fallback.
    for (unsigned long pfn = start_pfn; pfn <= end_pfn;) {
        page *page = pfn_to_page(pfn);
        if (!PageBuddy(page)) {
            // a tail page belongs to its folio: it is on an LRU list when the head is
            if (num_movable && (PageLRU(_compound_head(page)) ||
                                ((unsigned long)page->mapping & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_MOVABLE))
                (*num_movable)++;
            pfn++;
            continue;
        }
        unsigned int order = buddy_order(page);
        move_to_free_list(page, zone, order, migratetype);
        pfn += 1UL << order;
        pages_moved += 1 << order;
    }
    return pages_moved;
}

int move_freepages_block(zone *zone, page *page, int migratetype, int *num_movable)
{
    if (num_movable)
        *num_movable = 0;
    unsigned long pfn = page_to_pfn(page);
    // Rounded to the whole pageblock: with 512 pages, pfn 1300 gives 1024 to 1535. If the start
    // lies outside the zone the walk begins at the page itself; if the end does, nothing is moved
    // and 0 is returned.
    unsigned long start_pfn = pfn & ~(pageblock_nr_pages - 1);
    unsigned long end_pfn = start_pfn + pageblock_nr_pages - 1;
    if (!zone_spans_pfn(zone, start_pfn))
        start_pfn = pfn;
    if (!zone_spans_pfn(zone, end_pfn))
        return 0;
    return move_freepages(zone, start_pfn, end_pfn, migratetype, num_movable);
}

static void change_pageblock_range(page *pageblock_page, unsigned int start_order, int migratetype)
{
    int nr_pageblocks = 1 << (start_order - pageblock_order);
    while (nr_pageblocks--) {
        set_pageblock_migratetype(pageblock_page, migratetype);
        pageblock_page += pageblock_nr_pages;
    }
}

static bool boost_watermark(zone *zone)
{
    if (!watermark_boost_factor)
        return false;
    // A zone smaller than four pageblocks is not boosted, as the boost would take up too much of
    // it.
    if ((pageblock_nr_pages * 4) > zone_managed_pages(zone))
        return false;
    unsigned long high = zone->watermark[WMARK_HIGH];
    unsigned long factor = (unsigned long)watermark_boost_factor;
    // Equals high * factor / 10000 without forming the full product. A high watermark of 1548 and
    // a factor of 15000 give 2322, and each call adds one pageblock until that limit is reached.
    unsigned long max_boost = factor * (high / 10000) + factor * (high % 10000) / 10000;
    if (!max_boost)
        return false;
    max_boost = max(pageblock_nr_pages, max_boost);
    zone->watermark_boost = min(zone->watermark_boost + pageblock_nr_pages, max_boost);
    return true;
}

static void steal_suitable_fallback(zone *zone, page *page, unsigned int alloc_flags, int start_type,
                                    bool whole_block)
    __requires(zone->lock)
{
    unsigned int current_order = buddy_order(page);
    int free_pages, movable_pages, alike_pages;
    int old_block_type = get_pageblock_migratetype(page);

    // Pages of the atomic reserve keep their block's type, so that the amount counted in
    // reserved_highatomic stays right. Only the one free block changes lists.
    if (is_migrate_highatomic(old_block_type))
        goto single_page;
    if (current_order >= pageblock_order) {
        change_pageblock_range(page, current_order, start_type);
        goto single_page;
    }
    // boost_watermark runs even when the request may not wake the reclaim thread; just the flag
    // depends on that. rmqueue tests the flag after the zone's lock is released and does the
    // waking there.
    if (boost_watermark(zone) && (alloc_flags & AF_KSWAPD))
        set_bit(ZONE_BOOSTED_WATERMARK, &zone->flags);
    if (!whole_block)
        goto single_page;

    free_pages = move_freepages_block(zone, page, start_type, &movable_pages);
    if (!free_pages)
        goto single_page;
    // Estimates how many used pages already suit the new type. A movable request counts the
    // movable ones. An unmovable or reclaimable one that takes over a movable block counts the
    // used pages which are not movable.
    if (start_type == MIGRATE_MOVABLE)
        alike_pages = movable_pages;
    else if (old_block_type == MIGRATE_MOVABLE)
        alike_pages = (int)pageblock_nr_pages - (free_pages + movable_pages);
    else
        alike_pages = 0;
    // The block changes type when at least half of it is free or suitable. With 200 free and 250
    // movable pages of 512, an unmovable request finds 62 alike, and 262 reaches the limit of 256.
    // Below that the free pages have moved, but pages freed later return to the old type.
    if (free_pages + alike_pages >= (1 << (pageblock_order - 1)) || page_group_by_mobility_disabled)
        set_pageblock_migratetype(page, start_type);
    return;

single_page:
    move_to_free_list(page, zone, current_order, start_type);
}

static bool __rmqueue_fallback(zone *zone, int order, int start_migratetype, unsigned int alloc_flags)
    __requires(zone->lock)
{
    free_area *area;
    int current_order;
    int min_order = order;
    page *page;
    int fallback_mt;
    bool can_steal;

    // A request that is to avoid mixing types may only take blocks of a whole pageblock or more.
    // If there are none it fails here, and get_page_from_freelist tries other zones before it
    // gives up the restriction.
    if ((alloc_flags & AF_NOFRAGMENT) && order < (int)pageblock_order)
        min_order = pageblock_order;

    // Searches from the largest order down: taking one big block of another type now saves many
    // small intrusions into its blocks later.
    for (current_order = MAX_ORDER; current_order >= min_order; --current_order) {
        area = &zone->free_area[current_order];
        fallback_mt = find_suitable_fallback(area, (unsigned)current_order, start_migratetype, false, &can_steal);
        if (fallback_mt == -1)
            continue;
        if (!can_steal && start_migratetype == MIGRATE_MOVABLE && current_order > order)
            goto find_smallest;
        goto do_steal;
    }
    return false;

// A movable request that cannot take over the block uses the smallest block that fits instead,
// which leaves the large ones whole. The search above has just found a suitable list under the
// same lock, so this one has to succeed.
find_smallest:
    for (current_order = order; current_order <= MAX_ORDER; current_order++) {
        area = &zone->free_area[current_order];
        fallback_mt = find_suitable_fallback(area, (unsigned)current_order, start_migratetype, false, &can_steal);
        if (fallback_mt != -1)
            break;
    }
    if (WARN_ON_ONCE(current_order > MAX_ORDER))
        return false;

do_steal:
    page = list_first_entry(&area->free_list[fallback_mt], struct page, lru);
    steal_suitable_fallback(zone, page, alloc_flags, start_migratetype, can_steal);
    return true;
}

page *__rmqueue(zone *zone, unsigned int order, int migratetype, unsigned int alloc_flags)
{
    page *page;
    // While CMA pages make up more than half of the free memory, a request that may use them is
    // served from there first. Otherwise the ordinary lists would run dry while the CMA ones
    // stayed full.
    if (alloc_flags & AF_CMA) {
        long cma = max(atomic_long_read(&zone->vm_stat[NR_FREE_CMA_PAGES]), 0L);
        long free = max(atomic_long_read(&zone->vm_stat[NR_FREE_PAGES]), 0L);
        if (cma > free / 2) {
            page = __rmqueue_smallest(zone, order, MIGRATE_CMA);
            if (page)
                return page;
        }
    }
retry:
    page = __rmqueue_smallest(zone, order, migratetype);
    if (unlikely(!page)) {
        if (alloc_flags & AF_CMA)
            page = __rmqueue_smallest(zone, order, MIGRATE_CMA);
        // The fallback returns no page; it only moves blocks onto the list of the wanted type. The
        // retry then takes one from there and splits it as usual.
        if (!page && __rmqueue_fallback(zone, (int)order, migratetype, alloc_flags))
            goto retry;
    }
    return page;
}

static int check_new_page(page *page)
{
    // Runs when a page leaves the allocator. A poisoned page is dropped quietly, while other bad
    // states are reported; either way the caller gives up the whole block and looks for another.
    if (likely(page_expected_state(page, PAGE_FLAGS_CHECK_AT_PREP | (1UL << PG_hwpoison))))
        return 0;
    if (PageHWPoison(page)) {
        page_mapcount_reset(page);
        return 1;
    }
    bad_page(page, page_bad_reason(page, PAGE_FLAGS_CHECK_AT_PREP));
    return 1;
}

int check_new_pages(page *page, unsigned int order)
{
    for (unsigned long i = 0; i < (1UL << order); i++)
        if (unlikely(check_new_page(page + i)))
            return 1;
    return 0;
}

void post_alloc_hook(page *page, unsigned int order, gfp_t gfp)
{
    page->private_ = 0;
    set_page_count(page, 1);
    // With init_on_free set the block was cleared when it was freed, so neither __GFP_ZERO nor
    // init_on_alloc needs to clear it again.
    bool init = (init_on_alloc || (gfp & __GFP_ZERO)) && !init_on_free;
    if (init)
        clear_pages(page, order);
}

void prep_new_page(page *page, unsigned int order, gfp_t gfp, unsigned int alloc_flags)
{
    post_alloc_hook(page, order, gfp);
    if (order && (gfp & __GFP_COMP))
        prep_compound_page(page, order);
    // Marks a page that was taken with the watermarks ignored. The mark lives in the list link, so
    // it is lost as soon as the page is put on a list.
    page->lru.next = (list_head *)(unsigned long)((alloc_flags & AF_NO_WATERMARKS) ? 2 : 0);
}

int rmqueue_bulk(zone *zone, unsigned int order, unsigned long count, list_head *list, int migratetype,
                 unsigned int alloc_flags)
{
    unsigned long flags;
    int allocated = 0;
    unsigned long i;
    spin_lock_irqsave(&zone->lock, flags);
    for (i = 0; i < count; ++i) {
        page *page = __rmqueue(zone, order, migratetype, alloc_flags);
        if (unlikely(page == nullptr))
            break;
        if (unlikely(check_new_pages(page, order)))
            continue;
        list_add_tail(&page->lru, list);
        allocated++;
        if (is_migrate_cma((int)page->index))
            __mod_zone_page_state(zone, NR_FREE_CMA_PAGES, -(1L << order));
    }
    // i counts the blocks taken off the free lists, including those that failed the check and were
    // dropped. They are no longer free, so they have to leave the counter as well.
    __mod_zone_page_state(zone, NR_FREE_PAGES, -(long)(i << order));
    spin_unlock_irqrestore(&zone->lock, flags);
    return allocated;
}

void reserve_highatomic_pageblock(page *page, zone *zone)
{
    unsigned long flags;
    // The reserve is limited to about one percent of the zone plus one pageblock. The limit is
    // tested without the lock first and again under it, because another CPU may have added a block
    // in between.
    unsigned long max_managed = (zone_managed_pages(zone) / 100) + pageblock_nr_pages;
    if (zone->reserved_highatomic >= max_managed)
        return;
    spin_lock_irqsave(&zone->lock, flags);
    if (zone->reserved_highatomic >= max_managed)
        goto out;
    {
        int mt = get_pageblock_migratetype(page);
        // Only blocks of the ordinary types join the reserve. Isolated and CMA blocks keep their
        // type, and a block already reserved must not be counted twice.
        if (mt < MIGRATE_PCPTYPES) {
            zone->reserved_highatomic += pageblock_nr_pages;
            set_pageblock_migratetype(page, MIGRATE_HIGHATOMIC);
            move_freepages_block(zone, page, MIGRATE_HIGHATOMIC, nullptr);
        }
    }
out:
    spin_unlock_irqrestore(&zone->lock, flags);
}

bool unreserve_highatomic_pageblock(const alloc_context *ac, bool force)
{
    zonelist *zonelist = ac->zonelist;
    zoneref *z;
    zone *zone;
    for_each_zone_zonelist_nodemask(zone, z, zonelist, ac->highest_zoneidx, ac->nodemask) {
        // Without force a zone keeps its last reserved pageblock. Forced calls come from
        // should_reclaim_retry, when reclaim alone no longer promises enough memory.
        if (!force && zone->reserved_highatomic <= pageblock_nr_pages)
            continue;
        guard<spinlock_irqsave> g(&zone->lock);
        for (unsigned int order = 0; order <= MAX_ORDER; order++) {
            free_area *area = &zone->free_area[order];
            page *page = list_first_entry_or_null(&area->free_list[MIGRATE_HIGHATOMIC], struct page, lru);
            if (!page)
                continue;
            // Reduced by no more than what is recorded, since the counter is unsigned and would
            // wrap below zero.
            if (is_migrate_highatomic(get_pageblock_migratetype(page)))
                zone->reserved_highatomic -= min(pageblock_nr_pages, zone->reserved_highatomic);
            set_pageblock_migratetype(page, ac->migratetype);
            // Stops at the first block that yielded free pages: the caller then tries its
            // allocation again. The block takes the type of the request, so its pages are found on
            // the first list searched.
            if (move_freepages_block(zone, page, ac->migratetype, nullptr))
                return true;
        }
    }
    return false;
}

int split_free_page(page *free_page, unsigned int order, unsigned long split_pfn_offset)
{
    zone *zone = page_zone(free_page);
    unsigned long free_page_pfn = page_to_pfn(free_page);
    unsigned long flags;
    int ret = 0;
    if (split_pfn_offset == 0)
        return 0;
    spin_lock_irqsave(&zone->lock, flags);
    // The caller picked the block without the lock, so it may have been allocated or merged since.
    // -ENOENT tells it to look again.
    if (!PageBuddy(free_page) || buddy_order(free_page) != order) {
        ret = -ENOENT;
        goto out;
    }
    {
        int mt = get_pfnblock_migratetype(free_page, free_page_pfn);
        if (likely(!is_migrate_isolate(mt)))
            __mod_zone_freepage_state(zone, -(1 << order), mt);
        del_page_from_free_list(free_page, zone, order);
        for (unsigned long pfn = free_page_pfn; pfn < free_page_pfn + (1UL << order);) {
            int piece_mt = get_pfnblock_migratetype(pfn_to_page(pfn), pfn);
            // A piece may be no larger than the alignment of its first page nor than what is left
            // before the split point. An order-10 block at pfn 1024 split at offset 512 gives two
            // order-9 pieces, at 1024 and 1536, each listed under the type of its own pageblock.
            unsigned int piece = min<unsigned int>(pfn ? (unsigned)__ffs(pfn) : order,
                                                   (unsigned)__fls(split_pfn_offset));
            __free_one_page(pfn_to_page(pfn), pfn, zone, piece, piece_mt, FREE_TO_TAIL);
            pfn += 1UL << piece;
            split_pfn_offset -= 1UL << piece;
            if (split_pfn_offset == 0)
                split_pfn_offset = (1UL << order) - (pfn - free_page_pfn);
        }
    }
out:
    spin_unlock_irqrestore(&zone->lock, flags);
    return ret;
}

int __isolate_free_page(page *page, unsigned int order)
{
    zone *zone = page_zone(page);
    int mt = get_pageblock_migratetype(page);
    // Taking a block of the ordinary kind must leave the zone above its minimum, and the block
    // leaves the free count. Isolated blocks were not counted as free, so both steps are skipped.
    // 0 means that nothing was taken.
    if (!is_migrate_isolate(mt)) {
        unsigned long watermark = zone->watermark[WMARK_MIN] + (1UL << order);
        if (!zone_watermark_ok(zone, 0, watermark, 0, AF_CMA))
            return 0;
        __mod_zone_freepage_state(zone, -(1 << order), mt);
    }
    // named through the page, as the caller's lock is
    del_page_from_free_list(page, page_zone(page), order);
    // Once at least half a pageblock is taken, the blocks it covers are marked movable, so that
    // what is put there later mixes with movable pages. Blocks of the special types keep theirs.
    if (order >= pageblock_order - 1) {
        struct page *endpage = page + (1UL << order) - 1;
        for (; page < endpage; page += pageblock_nr_pages) {
            int pmt = get_pageblock_migratetype(page);
            if (pmt < MIGRATE_PCPTYPES)
                set_pageblock_migratetype(page, MIGRATE_MOVABLE);
        }
    }
    return 1 << order;
}

bool is_free_buddy_page(page *page)
{
    unsigned long pfn = page_to_pfn(page);
    for (unsigned int order = 0; order <= MAX_ORDER; order++) {
        // For each order, the page that would start the enclosing block of that size is tested.
        // The page is free when such a start is on a free list with an order large enough to reach
        // it. No lock is taken, so the answer can be out of date at once.
        struct page *head = page - (pfn & ((1UL << order) - 1));
        if (PageBuddy(head) && buddy_order(head) >= order)
            return true;
    }
    return false;
}

// ---- watermarks ----------------------------------------------------------------
bool __zone_watermark_ok(zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
                         unsigned int alloc_flags, long free_pages)
{
    long min = (long)mark;
    // Asks whether the mark still holds after the allocation. An order-3 request takes 7 off here,
    // and the strict comparison below accounts for the eighth page.
    free_pages -= (1L << order) - 1;
    if (likely(!(alloc_flags & AF_RESERVES)))
        free_pages -= (long)z->reserved_highatomic;
    if (!(alloc_flags & AF_CMA))
        free_pages -= (long)zone_page_state(z, NR_FREE_CMA_PAGES);
    // The allowances add up. From a minimum of 1000, AF_MIN_RESERVE leaves 500, AF_NON_BLOCK with
    // it 375, and AF_OOM halves that again to 188.
    if (unlikely(alloc_flags & AF_RESERVES)) {
        if (alloc_flags & AF_MIN_RESERVE) {
            min -= min / 2;
            if (alloc_flags & AF_NON_BLOCK)
                min -= min / 4;
        }
        if (alloc_flags & AF_OOM)
            min -= min / 2;
    }
    // lowmem_reserve is chosen by the highest zone the request could have used, so a request that
    // had a higher zone to go to must leave more free in the lower ones.
    if (free_pages <= min + z->lowmem_reserve[highest_zoneidx])
        return false;
    if (!order)
        return true;
    // Enough free pages may still be in pieces that are too small. For higher orders a block of at
    // least that size must be on a list this request may take from: CMA and the atomic reserve
    // count only with their flags.
    for (unsigned int o = order; o <= MAX_ORDER; o++) {
        free_area *area = &z->free_area[o];
        if (!area->nr_free)
            continue;
        for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
            if (!list_empty(&area->free_list[mt]))
                return true;
        if ((alloc_flags & AF_CMA) && !list_empty(&area->free_list[MIGRATE_CMA]))
            return true;
        if ((alloc_flags & (AF_HIGHATOMIC | AF_OOM)) && !list_empty(&area->free_list[MIGRATE_HIGHATOMIC]))
            return true;
    }
    return false;
}

bool zone_watermark_ok(zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
                       unsigned int alloc_flags)
{
    return __zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags,
                               (long)zone_page_state(z, NR_FREE_PAGES));
}

static bool zone_watermark_fast(zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
                                unsigned int alloc_flags, gfp_t gfp)
{
    long free_pages = (long)zone_page_state(z, NR_FREE_PAGES);
    if (!order) {
        long reserved = 0;
        if (likely(!(alloc_flags & AF_RESERVES)))
            reserved += (long)z->reserved_highatomic;
        if (!(alloc_flags & AF_CMA))
            reserved += (long)zone_page_state(z, NR_FREE_CMA_PAGES);
        // A cheap test for single pages, without the walk over the orders. The reserved amount is
        // capped at the free count so that the result does not go below zero when the counters are
        // slightly out of step.
        long usable = free_pages - min(free_pages, reserved);
        if (usable > (long)mark + z->lowmem_reserve[highest_zoneidx])
            return true;
    }
    if (__zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags, free_pages))
        return true;
    // the boost never blocks atomic order-0 requests at the min level
    if (unlikely(!order && (gfp & __GFP_ATOMIC) && z->watermark_boost &&
                 (alloc_flags & AF_WMARK_MASK) == WMARK_MIN)) {
        mark = z->watermark[WMARK_MIN];
        return __zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags, free_pages);
    }
    return false;
}

bool zone_watermark_ok_safe(zone *z, unsigned int order, unsigned long mark, int highest_zoneidx)
{
    long free_pages = (long)zone_page_state(z, NR_FREE_PAGES);
    // The plain counter can lag behind the changes still held per CPU. When it falls under
    // drift_mark that error could matter, and the slower snapshot is used instead.
    if (z->drift_mark && free_pages < (long)z->drift_mark)
        free_pages = (long)zone_page_state_snapshot(z, NR_FREE_PAGES);
    return __zone_watermark_ok(z, order, mark, highest_zoneidx, 0, free_pages);
}

unsigned long nr_free_zone_pages(int offset)
{
    zoneref *z;
    zone *zone;
    unsigned long sum = 0;
    int nid = numa_node_id();
    if (!NODE_DATA(nid))
        return 0;
    zonelist *zonelist = node_zonelist(nid, GFP_KERNEL);
    for_each_zone_zonelist_nodemask(zone, z, zonelist, offset, nullptr) {
        unsigned long size = zone_managed_pages(zone);
        unsigned long high = high_wmark_pages(zone);
        if (size > high)
            sum += size - high;
    }
    return sum;
}
unsigned long nr_free_buffer_pages(void) { return nr_free_zone_pages(ZONE_NORMAL); }

void calculate_totalreserve_pages(void)
{
    unsigned long reserve_pages = 0;
    int nid;
    for_each_online_node(nid) {
        pglist_data *pgdat = NODE_DATA(nid);
        pgdat->totalreserve_pages = 0;
        for (int i = 0; i < MAX_NR_ZONES; i++) {
            zone *zone = pgdat->node_zones + i;
            long max = 0;
            unsigned long managed = zone_managed_pages(zone);
            // Sets aside the largest lowmem reserve of the zone plus its high watermark, but no
            // more than the zone has. The sum is kept per node and in total, where
            // si_mem_available subtracts it.
            for (int j = i; j < MAX_NR_ZONES; j++)
                if (zone->lowmem_reserve[j] > max)
                    max = zone->lowmem_reserve[j];
            unsigned long r = (unsigned long)max + high_wmark_pages(zone);
            if (r > managed)
                r = managed;
            pgdat->totalreserve_pages += r;
            reserve_pages += r;
        }
    }
    totalreserve_pages = reserve_pages;
}

void setup_per_zone_lowmem_reserve(void)
{
    int nid;
    for_each_online_node(nid) {
        pglist_data *pgdat = NODE_DATA(nid);
        for (int i = 0; i < MAX_NR_ZONES - 1; i++) {
            zone *zone = &pgdat->node_zones[i];
            int ratio = sysctl_lowmem_reserve_ratio[i];
            bool clear = !ratio || !zone_managed_pages(zone);
            unsigned long managed_pages = 0;
            for (int j = i + 1; j < MAX_NR_ZONES; j++) {
                // managed_pages is a running sum over the zones above i. If the only zone above
                // DMA32 with memory is Normal, with 1048576 pages, then at a ratio of 256 DMA32
                // keeps 4096 pages from requests that could have gone to Normal. A ratio of 0 or
                // an empty zone keeps nothing, and the division is then not reached.
                managed_pages += zone_managed_pages(&pgdat->node_zones[j]);
                zone->lowmem_reserve[j] = clear ? 0 : (long)(managed_pages / (unsigned long)ratio);
            }
        }
    }
    calculate_totalreserve_pages();
}

static DEFINE_SPINLOCK(wmark_lock);
void setup_per_zone_wmarks(void)
{
    unsigned long pages_min = (unsigned long)min_free_kbytes >> (PAGE_SHIFT - 10);
    unsigned long lowmem_pages = 0;
    zone *zone;
    unsigned long flags;

    spin_lock(&wmark_lock);
    for_each_zone(zone)
        lowmem_pages += zone_managed_pages(zone);
    for_each_zone(zone) {
        spin_lock_irqsave(&zone->lock, flags);
        unsigned long managed = zone_managed_pages(zone);
        // Each zone gets a part of the minimum in proportion to its size. The product is formed in
        // 64 bits before the division, so that small zones do not lose their share to rounding.
        u64 tmp = lowmem_pages ? (u64)pages_min * managed / lowmem_pages : 0;
        zone->watermark[WMARK_MIN] = tmp;
        zone->watermark_boost = 0;
        // The distance between the marks is a quarter of the minimum or the scale factor in
        // ten-thousandths of the zone, whichever is larger. With 262144 pages, a minimum of 1024
        // and factor 10 the choice is 256 or 262, so low is 1286, high 1548 and promo 1810.
        unsigned long gap = max((unsigned long)(tmp >> 2),
                                (managed / 10000) * (unsigned long)watermark_scale_factor +
                                    (managed % 10000) * (unsigned long)watermark_scale_factor / 10000);
        zone->watermark[WMARK_LOW] = tmp + gap;
        zone->watermark[WMARK_HIGH] = tmp + gap * 2;
        zone->watermark[WMARK_PROMO] = tmp + gap * 3;
        spin_unlock_irqrestore(&zone->lock, flags);
    }
    calculate_totalreserve_pages();
    spin_unlock(&wmark_lock);
    // The per-CPU limits are derived from the low watermark, so they have to follow each change.
    // This comes after wmark_lock is released, since zone_pcp_update takes a mutex and may sleep.
    for_each_zone(zone)
        zone_pcp_update(zone, 0);
}

static unsigned long int_sqrt_ul(unsigned long x)
{
    // Integer square root, rounded down, found one binary digit at a time from the highest power
    // of four not above x. Zero shifts bit out entirely and gives 0.
    unsigned long r = 0, bit = 1UL << 62;
    while (bit > x)
        bit >>= 2;
    while (bit) {
        if (x >= r + bit) {
            x -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
        bit >>= 2;
    }
    return r;
}

void calculate_min_free_kbytes(void)
{
    // The minimum grows with the square root of memory: 1 GiB is 1048576 kB, times 16 is 16777216,
    // whose root is 4096 kB. Four times the memory doubles it. The result is held between 128 kB
    // and 256 MB.
    unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
    int new_min_free_kbytes = (int)int_sqrt_ul(lowmem_kbytes * 16);
    if (new_min_free_kbytes > user_min_free_kbytes)
        min_free_kbytes = clamp(new_min_free_kbytes, 128, 262144);
    else
        pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n",
                new_min_free_kbytes, user_min_free_kbytes);
}

void setup_min_unmapped_ratio(void)
{
    int nid;
    zone *zone;
    for_each_online_node(nid)
        NODE_DATA(nid)->min_unmapped_pages = 0;
    for_each_zone(zone)
        zone->zone_pgdat->min_unmapped_pages +=
            zone_managed_pages(zone) * (unsigned long)sysctl_min_unmapped_ratio / 100;
}

void setup_min_slab_ratio(void)
{
    int nid;
    zone *zone;
    for_each_online_node(nid)
        NODE_DATA(nid)->min_slab_pages = 0;
    for_each_zone(zone)
        zone->zone_pgdat->min_slab_pages += zone_managed_pages(zone) * (unsigned long)sysctl_min_slab_ratio / 100;
}

int min_free_kbytes_set(int value)
{
    if (value < 0)
        return -EINVAL;
    min_free_kbytes = value;
    user_min_free_kbytes = value;
    setup_per_zone_wmarks();
    return 0;
}

int watermark_scale_factor_set(int value)
{
    if (value < 1 || value > 3000)
        return -EINVAL;
    watermark_scale_factor = value;
    setup_per_zone_wmarks();
    return 0;
}

void lowmem_reserve_ratio_set(const int *ratios)
{
    // Values below 1 become 0, which setup_per_zone_lowmem_reserve reads as "no reserve". The
    // array must have MAX_NR_ZONES entries.
    for (int i = 0; i < MAX_NR_ZONES; i++)
        sysctl_lowmem_reserve_ratio[i] = ratios[i] < 1 ? 0 : ratios[i];
    setup_per_zone_lowmem_reserve();
}

int init_per_zone_wmark_min(void)
{
    // The order matters: the minimum size feeds the watermarks, and these must be in place before
    // the later steps. setup_per_zone_lowmem_reserve also computes the total reserve again, now
    // with the new lowmem values.
    calculate_min_free_kbytes();
    setup_per_zone_wmarks();
    refresh_zone_stat_thresholds();
    setup_per_zone_lowmem_reserve();
    setup_min_unmapped_ratio();
    setup_min_slab_ratio();
    return 0;
}

// ---- zone lists -------------------------------------------------------------------
static int node_load[MAX_NUMNODES];

int find_next_best_node(int node, nodemask_t *used)
{
    int best_node = -1;
    int min_val = INT_MAX;
    // The first call returns the node itself, even if it has no memory; its empty zones are left
    // out later. Further calls choose among nodes with memory that are not used yet, and -1 says
    // that none is left.
    if (!node_isset(node, *used)) {
        used->bits |= 1ULL << node;
        return node;
    }
    for (int n = 0; n < MAX_NUMNODES; n++) {
        if (!node_isset(n, node_memory_map) || node_isset(n, *used))
            continue;
        int val = node_distance(node, n);
        // Distance decides first, raised by one for a lower-numbered node and by one for a node
        // with CPUs. Multiplying by MAX_NUMNODES leaves room below it for node_load, which
        // therefore only breaks ties as long as it stays smaller than that.
        val += (n < node);
        if (node_isset(n, node_cpu_map))
            val += 1;
        val *= MAX_NUMNODES;
        val += node_load[n];
        if (val < min_val) {
            min_val = val;
            best_node = n;
        }
    }
    if (best_node >= 0)
        used->bits |= 1ULL << best_node;
    return best_node;
}

static int build_zonerefs_node(pglist_data *pgdat, zoneref *zonerefs)
{
    int nr_zones = 0;
    // Goes from the highest zone type down, so requests use the more general zones first and spare
    // DMA. Empty zones are left out, and policy_zone rises to the highest type other than movable
    // that has been seen with pages.
    for (int zone_type = MAX_NR_ZONES - 1; zone_type >= 0; zone_type--) {
        zone *zone = pgdat->node_zones + zone_type;
        if (populated_zone(zone)) {
            zonerefs->zone = zone;
            zonerefs->zone_idx = zone_type;
            zonerefs++;
            nr_zones++;
            if (zone_type != ZONE_MOVABLE && zone_type > policy_zone)
                policy_zone = zone_type;
        }
    }
    return nr_zones;
}

void build_zonelists(pglist_data *pgdat)
{
    int node_order[MAX_NUMNODES];
    int nr_nodes = 0;
    int local_node = pgdat->node_id, prev_node = local_node, node;
    nodemask_t used = {0};

    memset(node_order, 0, sizeof(node_order));
    while ((node = find_next_best_node(local_node, &used)) >= 0) {
        // The first node of each new distance gets a higher load. Later lists built in the same
        // pass then prefer another node at an equal distance, which spreads the fallback traffic.
        if (node_distance(local_node, node) != node_distance(local_node, prev_node))
            node_load[node] += 1;
        node_order[nr_nodes++] = node;
        prev_node = node;
    }

    zoneref *zonerefs = pgdat->node_zonelists[ZONELIST_FALLBACK]._zonerefs;
    for (int i = 0; i < nr_nodes; i++)
        zonerefs += build_zonerefs_node(NODE_DATA(node_order[i]), zonerefs);
    // The null entry ends the list for the iterators. It is needed even when no zone was added, as
    // the walk has no other limit.
    zonerefs->zone = nullptr;
    zonerefs->zone_idx = 0;

    // The second list holds the zones of this node alone, so a request that uses it cannot fall
    // back to other nodes.
    zonerefs = pgdat->node_zonelists[ZONELIST_NOFALLBACK]._zonerefs;
    zonerefs += build_zonerefs_node(pgdat, zonerefs);
    zonerefs->zone = nullptr;
    zonerefs->zone_idx = 0;

    pr_info("Fallback order for Node %d: ", local_node);
    for (int i = 0; i < nr_nodes; i++)
        pr_cont("%d ", node_order[i]);
    pr_cont("\n");
}

void __build_all_zonelists(pglist_data *self)
{
    unsigned long flags;
    local_irq_save(flags);
    spin_lock(&zonelist_update_lock);
    // The number turns odd before the first list is touched and even again after the last, with
    // write barriers keeping that order. Interrupts are off throughout: an allocation from an
    // interrupt on this CPU would otherwise wait for the even number for ever.
    WRITE_ONCE(zonelist_update_seq, zonelist_update_seq + 1);
    smp_wmb();
    memset(node_load, 0, sizeof(node_load));
    // A node that is not online yet gets only its own lists. Otherwise the lists of all known
    // nodes are rebuilt, as each of them may refer to the others.
    if (self && !node_online(self->node_id)) {
        build_zonelists(self);
    } else {
        for (int nid = 0; nid < MAX_NUMNODES; nid++)
            if (NODE_DATA(nid))
                build_zonelists(NODE_DATA(nid));
    }
    smp_wmb();
    WRITE_ONCE(zonelist_update_seq, zonelist_update_seq + 1);
    spin_unlock(&zonelist_update_lock);
    local_irq_restore(flags);
}

static unsigned int read_zonelist_seq(void)
{
    unsigned int seq;
    // Waits out a rebuild, so the value returned is even. The read barrier keeps the list reads
    // that follow from moving ahead of it.
    while ((seq = READ_ONCE(zonelist_update_seq)) & 1)
        barrier();
    smp_rmb();
    return seq;
}

int numa_zonelist_order_set(const char *value)
{
    switch (value[0]) {
    case 'd': case 'D': case 'n': case 'N':
        return 0;
    }
    pr_warn("Ignoring unsupported numa_zonelist_order value:  %s\n", value);
    return -EINVAL;
}

// ---- the allocation fast path -------------------------------------------------------
static inline void zone_statistics(zone *preferred_zone, zone *z, long nr_account)
{
    if (!numa_stat_enabled)
        return;
    enum numa_stat_item local_stat = NUMA_LOCAL;
    if (zone_to_nid(z) != numa_node_id())
        local_stat = NUMA_OTHER;
    // A hit means that the page came from the preferred node. On a miss the node that served it
    // counts a miss and the preferred one a foreign allocation. Local or other is a separate
    // question: whether the page's node is that of the running CPU.
    if (zone_to_nid(z) == zone_to_nid(preferred_zone)) {
        __count_numa_events(z, NUMA_HIT, nr_account);
    } else {
        __count_numa_events(z, NUMA_MISS, nr_account);
        __count_numa_events(preferred_zone, NUMA_FOREIGN, nr_account);
    }
    __count_numa_events(z, local_stat, nr_account);
}

static page *rmqueue_pcplist(zone *preferred_zone, zone *zone, unsigned int order, int migratetype,
                             unsigned int alloc_flags)
{
    pcp_set *pcp = this_cpu_ptr(zone->pagesets);
    // trylock: this CPU may have interrupted the lists' holder; the caller
    // then takes the page from the zone's free lists
    if (!spin_trylock(&pcp->lock))
        return nullptr;
    // Allocations undo the growth of free_factor. A CPU that both allocates and frees keeps its
    // lists filled, while one that only frees returns ever larger amounts.
    pcp->free_factor >>= 1;
    list_head *list = &pcp->lists[order_to_pindex(migratetype, order)];
    if (list_empty(list)) {
        int batch = READ_ONCE(pcp->batch);
        int alloced;
        // The batch is in pages, so fewer blocks are fetched for higher orders but at least two:
        // 63 at order 3 gives 7. A batch of 1 marks disabled lists and stays 1, so no extra block
        // is left behind on them.
        if (batch > 1)
            batch = max(batch >> order, 2);
        alloced = rmqueue_bulk(zone, order, (unsigned long)batch, list, migratetype, alloc_flags);
        pcp->count += alloced << order;
        if (unlikely(list_empty(list))) {
            spin_unlock(&pcp->lock);
            return nullptr;
        }
    }
    page *page = list_first_entry(list, struct page, lru);
    list_del(&page->lru);
    pcp->count -= 1 << order;
    spin_unlock(&pcp->lock);
    __count_vm_events((vm_event_item)(PGALLOC_DMA + zone_idx(zone)), 1L << order);
    zone_statistics(preferred_zone, zone, 1);
    return page;
}

static page *rmqueue_buddy(zone *preferred_zone, zone *zone, unsigned int order, unsigned int alloc_flags,
                           int migratetype)
{
    page *page;
    unsigned long flags;
    do {
        page = nullptr;
        spin_lock_irqsave(&zone->lock, flags);
        // A request allowed into the atomic reserve takes from it first. For AF_OOM and
        // AF_NON_BLOCK it is the last resort, after the ordinary lists and the fallbacks have
        // failed.
        if (alloc_flags & AF_HIGHATOMIC)
            page = __rmqueue_smallest(zone, order, MIGRATE_HIGHATOMIC);
        if (!page) {
            page = __rmqueue(zone, order, migratetype, alloc_flags);
            if (!page && (alloc_flags & (AF_OOM | AF_NON_BLOCK)))
                page = __rmqueue_smallest(zone, order, MIGRATE_HIGHATOMIC);
            if (!page) {
                spin_unlock_irqrestore(&zone->lock, flags);
                return nullptr;
            }
        }
        // The count is reduced for the type the block was taken from, not the type asked for,
        // because a fallback may have supplied it. A block that fails the check below is dropped
        // and the loop takes another; it stays out of the free count.
        __mod_zone_freepage_state(zone, -(1 << order), (int)page->index);
        spin_unlock_irqrestore(&zone->lock, flags);
    } while (check_new_pages(page, order));
    __count_vm_events((vm_event_item)(PGALLOC_DMA + zone_idx(zone)), 1L << order);
    zone_statistics(preferred_zone, zone, 1);
    return page;
}

static page *rmqueue(zone *preferred_zone, zone *zone, unsigned int order, gfp_t gfp,
                     unsigned int alloc_flags, int migratetype)
{
    page *page = nullptr;
    WARN_ON_ONCE((gfp & __GFP_NOFAIL) && order > 1);
    if (likely(pcp_allowed_order(order))) {
        // Free CMA pages wait on the movable per-CPU lists. A movable request that may not use CMA
        // has to skip those lists and go to the zone, where the types are kept apart.
        if (!(migratetype == MIGRATE_MOVABLE && !(alloc_flags & AF_CMA)))
            page = rmqueue_pcplist(preferred_zone, zone, order, migratetype, alloc_flags);
    }
    if (!page)
        page = rmqueue_buddy(preferred_zone, zone, order, alloc_flags, migratetype);
    // The flag was set under the zone's lock by steal_suitable_fallback. The reclaim thread is
    // woken here because the lock is no longer held at this point.
    if (page && unlikely(test_bit(ZONE_BOOSTED_WATERMARK, &zone->flags))) {
        clear_bit(ZONE_BOOSTED_WATERMARK, &zone->flags);
        wakeup_kswapd(zone, 0, 0, zone_idx(zone));
    }
    return page;
}

static bool zone_allows_reclaim(zone *local_zone, zone *zone)
{
    return node_distance(zone_to_nid(local_zone), zone_to_nid(zone)) <= 30;
}

page *get_page_from_freelist(gfp_t gfp, unsigned int order, unsigned int alloc_flags,
                             const alloc_context *ac)
{
    zoneref *z;
    zone *zone;
    bool no_fallback;
retry:
    no_fallback = alloc_flags & AF_NOFRAGMENT;
    z = ac->preferred_zoneref;
    for_next_zone_zonelist_nodemask(zone, z, ac->highest_zoneidx, ac->nodemask) {
        // dirty-limit spreading belongs to write-back, which has no limits yet
        if (no_fallback && nr_online_nodes > 1 && zone != ac->preferred_zoneref->zone) {
            // Using memory from another node costs more than mixing types on the local one. Before
            // it leaves the preferred node the search drops the restriction and starts again from
            // the preferred zone.
            if (zone_to_nid(zone) != zone_to_nid(ac->preferred_zoneref->zone)) {
                alloc_flags &= ~AF_NOFRAGMENT;
                goto retry;
            }
        }
        unsigned long mark = wmark_pages(zone, alloc_flags & AF_WMARK_MASK);
        // A zone below its mark is not given up at once: more of its pages may be initialised, the
        // request may ignore watermarks, or the node may be reclaimed. After a reclaim the mark is
        // checked again, since the amount freed may not be enough.
        if (!zone_watermark_fast(zone, order, mark, ac->highest_zoneidx, alloc_flags, gfp)) {
            // part of the zone may still wait for its descriptors
            if (unlikely(deferred_pages_enabled) && _deferred_grow_zone(zone, order))
                goto try_this_zone;
            if (alloc_flags & AF_NO_WATERMARKS)
                goto try_this_zone;
            if (!(node_reclaim_mode & 7) || !zone_allows_reclaim(ac->preferred_zoneref->zone, zone))
                continue;
            int ret = node_reclaim(zone->zone_pgdat, gfp, order);
            if (ret == -2 || ret == -1)
                continue;
            if (zone_watermark_ok(zone, order, mark, ac->highest_zoneidx, alloc_flags))
                goto try_this_zone;
            continue;
        }
try_this_zone:
        page *page = rmqueue(ac->preferred_zoneref->zone, zone, order, gfp, alloc_flags, ac->migratetype);
        if (page) {
            prep_new_page(page, order, gfp, alloc_flags);
            // A high-order atomic request that got its block also tries to set that pageblock
            // aside, so that the next such request is more likely to find one.
            if (unlikely(alloc_flags & AF_HIGHATOMIC))
                reserve_highatomic_pageblock(page, zone);
            return page;
        } else if (unlikely(deferred_pages_enabled) && _deferred_grow_zone(zone, order)) {
            goto try_this_zone;
        }
    }
    // Reached when no zone had a block without mixing types. The search is repeated once without
    // the restriction, and clearing the flag keeps this from looping.
    if (no_fallback) {
        alloc_flags &= ~AF_NOFRAGMENT;
        goto retry;
    }
    return nullptr;
}

static inline bool should_fail_alloc_page(gfp_t gfp, unsigned int order) { return false; }

static gfp_t current_gfp_context(gfp_t flags)
{
    task_struct *tsk = current;
    if (!tsk)
        return flags;
    // A task can forbid I/O or filesystem work for all its allocations through its own flags. NOIO
    // implies NOFS, as filesystem work could start I/O, and a task that pins pages is kept off
    // movable memory.
    unsigned int pflags = READ_ONCE(tsk->flags);
    if (unlikely(pflags & PF_MEMALLOC_NOIO))
        flags &= ~(__GFP_IO | __GFP_FS);
    else if (unlikely(pflags & PF_MEMALLOC_NOFS))
        flags &= ~__GFP_FS;
    if (unlikely(pflags & PF_MEMALLOC_PIN))
        flags &= ~__GFP_MOVABLE;
    return flags;
}

static unsigned int alloc_flags_nofragment(zone *zone, gfp_t gfp)
{
    // Avoiding fragmentation makes sense only if the search has a lower zone to turn to. On
    // several nodes DMA32 must therefore have pages; on a single node the restriction is set for
    // Normal in any case.
    if (!zone || zone_idx(zone) != ZONE_NORMAL)
        return 0;
    if (nr_online_nodes <= 1)
        return AF_NOFRAGMENT;
    if (populated_zone(&zone->zone_pgdat->node_zones[ZONE_DMA32]))
        return AF_NOFRAGMENT;
    return 0;
}

static bool prepare_alloc_pages(gfp_t gfp, unsigned int order, int preferred_nid, nodemask_t *nodemask,
                                alloc_context *ac, unsigned int *alloc_flags)
{
    ac->highest_zoneidx = gfp_zone(gfp);
    ac->zonelist = node_zonelist(preferred_nid, gfp);
    ac->nodemask = nodemask;
    ac->migratetype = gfp_migratetype(gfp);
    // May give up the CPU, so it is limited to requests that are allowed to reclaim and therefore
    // to sleep.
    if ((gfp & __GFP_DIRECT_RECLAIM) && current)
        __cond_resched();
    if (should_fail_alloc_page(gfp, order))
        return false;
    if (ac->migratetype == MIGRATE_MOVABLE)
        *alloc_flags |= AF_CMA;
    return true;
}

static page *__alloc_pages_slowpath(gfp_t gfp, unsigned int order, alloc_context *ac);

page *__alloc_pages(gfp_t gfp, unsigned int order, int preferred_nid, nodemask_t *nodemask)
{
    page *page;
    unsigned int alloc_flags = AF_WMARK_LOW;
    alloc_context ac = {};

    if (unlikely(order > MAX_ORDER)) {
        WARN_ON_ONCE(!(gfp & __GFP_NOWARN));
        return nullptr;
    }
    // Both masks are applied before the zones are chosen, and the narrowed gfp is what the slow
    // path receives as well, so neither path starts I/O that the system or the task has forbidden.
    gfp &= gfp_allowed_mask;
    gfp = current_gfp_context(gfp);
    if (!NODE_DATA(preferred_nid))
        return nullptr;
    if (!prepare_alloc_pages(gfp, order, preferred_nid, nodemask, &ac, &alloc_flags))
        return nullptr;
    ac.spread_dirty_pages = gfp & __GFP_WRITE;
    ac.preferred_zoneref = first_zones_zonelist(ac.zonelist, ac.highest_zoneidx, ac.nodemask);
    if (gfp & __GFP_KSWAPD_RECLAIM)
        alloc_flags |= AF_KSWAPD;
    alloc_flags |= alloc_flags_nofragment(ac.preferred_zoneref->zone, gfp);

    // The zone is null when no zone satisfies the request's limit and node mask. The fast path is
    // skipped then, and the slow path decides how the request ends.
    if (ac.preferred_zoneref->zone) {
        page = get_page_from_freelist(gfp, order, alloc_flags, &ac);
        if (likely(page))
            return page;
    }
    ac.nodemask = nodemask;
    ac.spread_dirty_pages = false;
    return __alloc_pages_slowpath(gfp, order, &ac);
}

page *alloc_pages_node(int nid, gfp_t gfp, unsigned int order)
{
    if (nid == NUMA_NO_NODE)
        nid = numa_node_id();
    return __alloc_pages(gfp, order, nid, nullptr);
}

page *alloc_pages(gfp_t gfp, unsigned int order) { return alloc_pages_node(numa_node_id(), gfp, order); }

unsigned long __alloc_pages_bulk(gfp_t gfp, int preferred_nid, nodemask_t *nodemask, int nr_pages,
                                 list_head *page_list, page **page_array)
{
    int nr_populated = 0, nr_account = 0;
    unsigned int alloc_flags = AF_WMARK_LOW;
    alloc_context ac = {};
    zoneref *z;
    zone *zone;
    page *page;

    // An array may be partly filled. Filled slots at the front are counted as done, those further
    // on are stepped over in the loop, and the return value counts them along with the new pages.
    while (page_array && nr_populated < nr_pages && page_array[nr_populated])
        nr_populated++;
    if (unlikely(nr_pages <= 0))
        return 0;
    if (unlikely(page_array && nr_pages - nr_populated == 0))
        return (unsigned long)nr_populated;
    // For a single missing page the batch path would gain nothing over the ordinary one.
    if (nr_pages - nr_populated == 1)
        goto failed;

    gfp &= gfp_allowed_mask;
    if (!NODE_DATA(preferred_nid) ||
        !prepare_alloc_pages(gfp, 0, preferred_nid, nodemask, &ac, &alloc_flags))
        goto failed;
    ac.preferred_zoneref = first_zones_zonelist(ac.zonelist, ac.highest_zoneidx, ac.nodemask);
    alloc_flags |= alloc_flags_nofragment(ac.preferred_zoneref->zone, gfp);

    for_each_zone_zonelist_nodemask(zone, z, ac.zonelist, ac.highest_zoneidx, ac.nodemask) {
        // Looks at the zones of the preferred node only; a request that would have to leave it
        // goes to the single-page path, which has the complete fallback logic. The mark is raised
        // by nr_pages so that the whole batch fits above the watermark.
        if (nr_online_nodes > 1 && zone != ac.preferred_zoneref->zone &&
            zone_to_nid(zone) != zone_to_nid(ac.preferred_zoneref->zone))
            goto failed;
        unsigned long mark = wmark_pages(zone, alloc_flags & AF_WMARK_MASK) + (unsigned long)nr_pages;
        if (zone_watermark_fast(zone, 0, mark, zonelist_zone_idx(ac.preferred_zoneref), alloc_flags, gfp))
            break;
    }
    if (unlikely(!zone))
        goto failed;
    {
        pcp_set *pcp = this_cpu_ptr(zone->pagesets);
        // trylock: this CPU may have interrupted the lists' holder; the
        // single-page path below does not need the lists
        if (!spin_trylock(&pcp->lock))
            goto failed;
        list_head *pcp_list = &pcp->lists[order_to_pindex(ac.migratetype, 0)];
        while (nr_populated < nr_pages) {
            if (page_array && page_array[nr_populated]) {
                nr_populated++;
                continue;
            }
            if (list_empty(pcp_list)) {
                int batch = READ_ONCE(pcp->batch);
                int alloced = rmqueue_bulk(zone, 0, (unsigned long)batch, pcp_list, ac.migratetype, alloc_flags);
                pcp->count += alloced;
            }
            if (list_empty(pcp_list)) {
                // With nothing allocated yet, one page is tried the ordinary way, which can also
                // reclaim. With some pages in hand the call returns those: callers must expect
                // fewer than they asked for.
                if (!nr_account) {
                    spin_unlock(&pcp->lock);
                    goto failed;
                }
                break;
            }
            page = list_first_entry(pcp_list, struct page, lru);
            list_del(&page->lru);
            pcp->count--;
            nr_account++;
            prep_new_page(page, 0, gfp, 0);
            if (page_list)
                list_add(&page->lru, page_list);
            else
                page_array[nr_populated] = page;
            nr_populated++;
        }
        spin_unlock(&pcp->lock);
        __count_vm_events((vm_event_item)(PGALLOC_DMA + zone_idx(zone)), nr_account);
        zone_statistics(ac.preferred_zoneref->zone, zone, nr_account);
    }
    return (unsigned long)nr_populated;

failed:
    // Adds one page at most, in the first free slot or on the list, so a call that ends here may
    // still return far fewer pages than requested. The lists' lock must have been released before
    // the jump.
    page = __alloc_pages(gfp, 0, preferred_nid, nodemask);
    if (page) {
        if (page_list)
            list_add(&page->lru, page_list);
        else
            page_array[nr_populated] = page;
        nr_populated++;
    }
    return (unsigned long)nr_populated;
}

// ---- the allocation slow path -----------------------------------------------------------
static bool in_memalloc_task(void) { return current && (current->flags & PF_MEMALLOC); }

unsigned int reserve_access_flags(gfp_t gfp)
{
    // The order of the tests is the rule: a request that refuses the reserves wins over one that
    // asks for them. In an interrupt the current task's state does not count, since the task did
    // not make the request.
    if (unlikely(gfp & __GFP_NOMEMALLOC))
        return 0;
    if (gfp & __GFP_MEMALLOC)
        return AF_NO_WATERMARKS;
    // softirq work done on behalf of a task that frees memory; a hard
    // interrupt that merely lands in such a task gets nothing extra
    if (in_serving_softirq() && in_memalloc_task())
        return AF_NO_WATERMARKS;
    if (in_interrupt())
        return 0;
    if (in_memalloc_task())
        return AF_NO_WATERMARKS;
    // A task chosen to be killed gets part of the reserve rather than all of it, so that it can
    // exit while some pages stay back for the tasks that free memory.
    if (current && tsk_is_oom_victim(current))
        return AF_OOM;
    return 0;
}

bool gfp_pfmemalloc_allowed(gfp_t gfp) { return reserve_access_flags(gfp) != 0; }

static bool rt_task_current(void) { return false; }

unsigned int slow_alloc_flags(gfp_t gfp, unsigned int order)
{
    unsigned int alloc_flags = AF_WMARK_MIN | AF_CPUSET;
    // The two request bits are copied as they are, so the two sets of flags must use the same bit
    // values. The assertion below ties down the high-priority one.
    alloc_flags |= (gfp & (__GFP_HIGH | __GFP_KSWAPD_RECLAIM));
    static_assert(__GFP_HIGH == AF_MIN_RESERVE);
    // A request that cannot reclaim has no other way to get memory and may go deeper into the
    // reserves. With high priority and an order above 0 it may also use the atomic pageblocks,
    // unless it has declined reserves altogether.
    if (!(gfp & __GFP_DIRECT_RECLAIM)) {
        if (!(gfp & __GFP_NOMEMALLOC)) {
            alloc_flags |= AF_NON_BLOCK;
            if (order > 0 && (alloc_flags & AF_MIN_RESERVE))
                alloc_flags |= AF_HIGHATOMIC;
        }
        if (alloc_flags & AF_MIN_RESERVE)
            alloc_flags &= ~AF_CPUSET;
    } else if (unlikely(rt_task_current()) && in_task()) {
        alloc_flags |= AF_MIN_RESERVE;
    }
    if (!page_group_by_mobility_disabled && gfp_migratetype(gfp) == MIGRATE_MOVABLE)
        alloc_flags |= AF_CMA;
    return alloc_flags;
}

void wake_all_kswapds(unsigned int order, gfp_t gfp, const alloc_context *ac)
{
    zoneref *z;
    zone *zone;
    // One wake-up per node is enough, made through the first managed zone the walk meets there, so
    // nodes already woken are remembered in a mask.
    nodemask_t woken = {0};
    for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->highest_zoneidx, ac->nodemask) {
        if (!managed_zone(zone))
            continue;
        int nid = zone_to_nid(zone);
        if (node_isset(nid, woken))
            continue;
        woken.bits |= 1ULL << nid;
        wakeup_kswapd(zone, gfp, (int)order, ac->highest_zoneidx);
    }
}

static unsigned long warn_alloc_resume;
static int warn_alloc_printed;
void warn_alloc(gfp_t gfp, nodemask_t *nodemask, const char *fmt, ...)
{
    if ((gfp & __GFP_NOWARN) || ((gfp & __GFP_DMA) && !has_managed_dma()))
        return;
    // one report per 10 seconds
    if (warn_alloc_printed && time_before(jiffies, warn_alloc_resume))
        return;
    warn_alloc_printed = 1;
    warn_alloc_resume = jiffies + 10 * HZ;

    char msg[128];
    va_list args;
    va_start(args, fmt);
    vsnprintf(msg, sizeof(msg), fmt, args);
    va_end(args);
    unsigned long mask = nodemask ? (unsigned long)nodemask->bits : 0;
    pr_warn("%s: %s, mode:%#x(%pGg), nodemask=%*pbl", current ? current->comm : "", msg, gfp, &gfp,
            nodemask ? MAX_NUMNODES : 0, nodemask ? &mask : nullptr);
    pr_cont("\n");
    dump_stack();
    // The filter limits the report to the nodes of the mask. It is lifted when the request could
    // have gone beyond the mask: for tasks with access to reserves, in interrupts and for requests
    // that cannot reclaim.
    unsigned int filter = 1;
    if (!(gfp & __GFP_NOMEMALLOC) && (in_memalloc_task() || (current && tsk_is_oom_victim(current)) ||
                                       (current && (current->flags & PF_EXITING))))
        filter = 0;
    if (!in_task() || !(gfp & __GFP_DIRECT_RECLAIM))
        filter = 0;
    __show_mem(filter, nodemask, gfp_zone(gfp));
}

static page *__alloc_pages_direct_compact(gfp_t gfp, unsigned int order, unsigned int alloc_flags,
                                          const alloc_context *ac, enum compact_priority prio,
                                          enum compact_result *compact_result)
{
    page *page = nullptr;
    if (!order)
        return nullptr;
    // PF_MEMALLOC keeps allocations made during compaction from entering reclaim or compaction
    // themselves. Only this one bit is restored afterwards, so it stays set if it was set before
    // and other flag changes survive.
    unsigned int pflags = current ? current->flags : 0;
    if (current)
        current->flags |= PF_MEMALLOC;
    *compact_result = try_to_compact_pages(gfp, order, alloc_flags, ac, prio, &page);
    if (current)
        current->flags = (current->flags & ~PF_MEMALLOC) | (pflags & PF_MEMALLOC);
    if (*compact_result == COMPACT_SKIPPED)
        return nullptr;
    count_vm_event(COMPACTSTALL);
    // Compaction may hand over a page it has captured, which has not been prepared yet. If it did
    // not, the free lists are searched, and pages found there come already prepared.
    if (page)
        prep_new_page(page, order, gfp, alloc_flags);
    if (!page)
        page = get_page_from_freelist(gfp, order, alloc_flags, ac);
    if (page) {
        count_vm_event(COMPACTSUCCESS);
        return page;
    }
    count_vm_event(COMPACTFAIL);
    __cond_resched();
    return nullptr;
}

static page *__alloc_pages_direct_reclaim(gfp_t gfp, unsigned int order, unsigned int alloc_flags,
                                          const alloc_context *ac, unsigned long *did_some_progress)
{
    page *page = nullptr;
    bool drained = false;
    __cond_resched();
    unsigned int pflags = current ? current->flags : 0;
    if (current)
        current->flags |= PF_MEMALLOC;
    *did_some_progress = try_to_free_pages(ac->zonelist, (int)order, gfp, ac->nodemask);
    if (current)
        current->flags = (current->flags & ~PF_MEMALLOC) | (pflags & PF_MEMALLOC);
    __cond_resched();
    // Without progress there is nothing new to find, so the free lists are not searched again. The
    // caller sees the zero and counts it as a round without progress.
    if (unlikely(!*did_some_progress))
        return nullptr;
retry:
    page = get_page_from_freelist(gfp, order, alloc_flags, ac);
    // Reclaimed pages may be sitting on per-CPU lists or in the atomic reserve, where this request
    // cannot reach them. Both are released once, and drained limits this to a single repeat.
    if (!page && !drained) {
        unreserve_highatomic_pageblock(ac, false);
        __drain_all_pages(nullptr, false);
        drained = true;
        goto retry;
    }
    return page;
}

static page *cpuset_fallback_attempt(gfp_t gfp, unsigned int order, unsigned int alloc_flags,
                                     const alloc_context *ac)
{
    page *page = get_page_from_freelist(gfp, order, alloc_flags | AF_CPUSET, ac);
    if (!page)
        page = get_page_from_freelist(gfp, order, alloc_flags, ac);
    return page;
}

static page *__alloc_pages_may_oom(gfp_t gfp, unsigned int order, const alloc_context *ac,
                                   unsigned long *did_some_progress)
{
    oom_control oc = {ac->zonelist, ac->nodemask, nullptr, gfp, (int)order};
    page *page;
    *did_some_progress = 0;
    // trylock: another task is already freeing memory by killing; back off
    // and let the caller retry rather than queue a second kill behind it
    if (!mutex_trylock(&oom_lock)) {
        *did_some_progress = 1;
        schedule_timeout_uninterruptible(1);
        return nullptr;
    }
    // A last look with the lock held, since another kill may have freed memory meanwhile. The high
    // mark makes it succeed only when there is plainly enough, and reclaim is masked out so that
    // this task does not start it while it holds the lock.
    page = get_page_from_freelist((gfp | __GFP_HARDWALL) & ~__GFP_DIRECT_RECLAIM, order,
                                  AF_WMARK_HIGH | AF_CPUSET, ac);
    if (page)
        goto out;
    if (current && (current->flags & PF_DUMPCORE))
        goto out;
    // From here on killing is ruled out where it would not help or is not wanted: large orders,
    // requests that may fail or are bound to a node, requests limited to low zones, and times when
    // storage is suspended.
    if (order > PAGE_ALLOC_COSTLY_ORDER)
        goto out;
    if (gfp & (__GFP_RETRY_MAYFAIL | __GFP_THISNODE))
        goto out;
    if (ac->highest_zoneidx < ZONE_NORMAL)
        goto out;
    if (pm_suspended_storage())
        goto out;
    // Progress is reported even if nothing was killed when the request must not fail, so that the
    // caller keeps trying. Such a request may also ignore the watermarks at once.
    if (out_of_memory(&oc) || WARN_ON_ONCE(gfp & __GFP_NOFAIL && !(gfp & __GFP_NOWARN)) ||
        (gfp & __GFP_NOFAIL)) {
        *did_some_progress = 1;
        if (gfp & __GFP_NOFAIL)
            page = cpuset_fallback_attempt(gfp, order, AF_NO_WATERMARKS, ac);
    }
out:
    mutex_unlock(&oom_lock);
    return page;
}

static bool should_reclaim_retry(gfp_t gfp, unsigned int order, const alloc_context *ac,
                                 unsigned int alloc_flags, bool did_some_progress, int *no_progress_loops)
{
    zone *zone;
    zoneref *z;
    bool ret = false;
    // Only progress on small orders resets the counter. For costly orders freed pages say little
    // about whether a large block will appear, so the rounds add up and retrying ends after 16 of
    // them.
    if (did_some_progress && order <= PAGE_ALLOC_COSTLY_ORDER)
        *no_progress_loops = 0;
    else
        (*no_progress_loops)++;
    if (*no_progress_loops > 16)
        goto out;
    for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->highest_zoneidx, ac->nodemask) {
        unsigned long available = zone_reclaimable_pages(zone);
        // Asks whether the request would pass if everything reclaimable were freed. If no zone
        // could satisfy even that, another round of reclaim is pointless.
        available += zone_page_state_snapshot(zone, NR_FREE_PAGES);
        if (__zone_watermark_ok(zone, order, min_wmark_pages(zone), ac->highest_zoneidx, alloc_flags,
                                (long)available)) {
            ret = true;
            break;
        }
    }
    if (current && (current->flags & PF_WQ_WORKER))
        schedule_timeout_uninterruptible(1);
    else
        __cond_resched();
out:
    // Before giving up, the atomic reserve is released by force. If that yields pages, one more
    // attempt is worthwhile.
    if (!ret)
        return unreserve_highatomic_pageblock(ac, true);
    return ret;
}

static bool should_compact_retry(const alloc_context *ac, unsigned int order, unsigned int alloc_flags,
                                 enum compact_result compact_result, enum compact_priority *compact_priority,
                                 int *compaction_retries)
{
    int max_retries = 16;
    if (!order)
        return false;
    if (current && fatal_signal_pending(current))
        return false;
    if (compact_result == COMPACT_SUCCESS)
        (*compaction_retries)++;
    // Results that say compaction finished without success, or held back, lead to a stronger
    // priority. If it was skipped, a retry is worthwhile only when reclaim could give it enough
    // free pages to work with.
    switch (compact_result) {
    case COMPACT_COMPLETE:
    case COMPACT_DEFERRED:
    case COMPACT_PARTIAL_SKIPPED:
    case COMPACT_CONTENDED:
        goto check_priority;
    case COMPACT_SKIPPED:
        return compaction_zonelist_suitable((alloc_context *)ac, (int)order, (int)alloc_flags);
    default:
        break;
    }
    if (order > PAGE_ALLOC_COSTLY_ORDER)
        max_retries /= 4;
    if (*compaction_retries <= max_retries)
        return true;
check_priority: {
    // Lower values are stronger. Costly orders stop at light synchronous compaction, smaller ones
    // go on to the full kind. Each step resets the retry count, so the whole sequence is bounded.
    int min_priority = order > PAGE_ALLOC_COSTLY_ORDER ? COMPACT_PRIO_SYNC_LIGHT : COMPACT_PRIO_SYNC_FULL;
    if (*compact_priority > min_priority) {
        *compact_priority = (enum compact_priority)(*compact_priority - 1);
        *compaction_retries = 0;
        return true;
    }
    return false;
}
}

static page *__alloc_pages_slowpath(gfp_t gfp, unsigned int order, alloc_context *ac)
{
    bool can_direct_reclaim = gfp & __GFP_DIRECT_RECLAIM;
    const bool costly_order = order > PAGE_ALLOC_COSTLY_ORDER;
    page *page = nullptr;
    unsigned int alloc_flags;
    unsigned long did_some_progress;
    enum compact_priority compact_priority;
    enum compact_result compact_result;
    int compaction_retries;
    int no_progress_loops;
    unsigned int zonelist_iter_cookie;
    unsigned int reserve_flags;

    if (WARN_ON_ONCE((gfp & (__GFP_ATOMIC | __GFP_DIRECT_RECLAIM)) ==
                     (__GFP_ATOMIC | __GFP_DIRECT_RECLAIM)))
        gfp &= ~__GFP_ATOMIC;

// Everything derived from the zone lists is set up again here, as a jump back means that the lists
// have changed. The cookie is read before the preferred zone is looked up, so a change in between
// is noticed.
restart:
    compaction_retries = 0;
    no_progress_loops = 0;
    compact_priority = COMPACT_PRIO_SYNC_LIGHT;
    compact_result = COMPACT_SKIPPED;
    did_some_progress = 0;
    zonelist_iter_cookie = read_zonelist_seq();
    alloc_flags = slow_alloc_flags(gfp, order);
    ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
    if (!ac->preferred_zoneref->zone)
        goto nopage;

    if (alloc_flags & AF_KSWAPD)
        wake_all_kswapds(order, gfp, ac);

    page = get_page_from_freelist(gfp, order, alloc_flags, ac);
    if (page)
        goto got_pg;

    // Tries light compaction before reclaim where free memory is probably there but in pieces: for
    // costly orders and for unmovable or reclaimable blocks. Requests with access to reserves are
    // left out, as the next attempt may succeed without it.
    if (can_direct_reclaim && (gfp & __GFP_IO) &&
        (costly_order || (order > 0 && ac->migratetype != MIGRATE_MOVABLE)) && !gfp_pfmemalloc_allowed(gfp)) {
        page = __alloc_pages_direct_compact(gfp, order, alloc_flags, ac, COMPACT_PRIO_ASYNC, &compact_result);
        if (page)
            goto got_pg;
        // A costly request that does not want retries gives up early if compaction could not run
        // or has recently failed. Otherwise it goes on with one round of reclaim and keeps to the
        // cheapest kind of compaction.
        if (costly_order && (gfp & __GFP_NORETRY)) {
            if (compact_result == COMPACT_SKIPPED || compact_result == COMPACT_DEFERRED)
                goto nopage;
            if (gfp & __GFP_THISNODE)
                goto nopage;
            compact_priority = COMPACT_PRIO_ASYNC;
        }
    }

retry:
    if (READ_ONCE(zonelist_update_seq) != zonelist_iter_cookie)
        goto restart;
    // The reclaim threads are woken again on each round, since they may have gone back to sleep
    // while this request was still trying.
    if (alloc_flags & AF_KSWAPD)
        wake_all_kswapds(order, gfp, ac);

    reserve_flags = reserve_access_flags(gfp);
    // Computed anew on each round, because the task may have been chosen to be killed in the
    // meantime. The reserve flags replace the earlier ones, so the CMA and wake-up bits have to be
    // added again.
    if (reserve_flags) {
        unsigned int cma = (!page_group_by_mobility_disabled && gfp_migratetype(gfp) == MIGRATE_MOVABLE) ? AF_CMA : 0;
        alloc_flags = reserve_flags | cma | (alloc_flags & AF_KSWAPD);
    }
    // A request with access to reserves, or one that is atomic with high priority, may leave its
    // node mask. The preferred zone is then looked up again, as a closer zone may now qualify.
    if (!(alloc_flags & AF_CPUSET) || reserve_flags) {
        ac->nodemask = nullptr;
        ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
    }

    page = get_page_from_freelist(gfp, order, alloc_flags, ac);
    if (page)
        goto got_pg;

    // From here on the request may sleep. One that cannot must stop, and so must a task that is
    // already freeing memory, which would otherwise enter reclaim from within reclaim.
    if (!can_direct_reclaim)
        goto nopage;
    if (in_memalloc_task())
        goto nopage;

    page = __alloc_pages_direct_reclaim(gfp, order, alloc_flags, ac, &did_some_progress);
    if (page)
        goto got_pg;

    // compaction needs I/O; without it, it could only answer "skipped"
    if (gfp & __GFP_IO) {
        page = __alloc_pages_direct_compact(gfp, order, alloc_flags, ac, compact_priority, &compact_result);
        if (page)
            goto got_pg;
    }

    if (gfp & __GFP_NORETRY)
        goto nopage;
    // A costly request keeps trying only when the caller asked for it and I/O is allowed. Without
    // I/O compaction does not run, and reclaim alone seldom produces a large block.
    if (costly_order && (!(gfp & __GFP_IO) || !(gfp & __GFP_RETRY_MAYFAIL)))
        goto nopage;

    if (should_reclaim_retry(gfp, order, ac, alloc_flags, did_some_progress > 0, &no_progress_loops))
        goto retry;

    if (did_some_progress > 0 && (gfp & __GFP_IO) &&
        should_compact_retry(ac, order, alloc_flags, compact_result, &compact_priority, &compaction_retries))
        goto retry;

    // A rebuild of the lists may be the reason why nothing was found. This is checked before the
    // step that may kill a task, and once more before failure is declared.
    if (READ_ONCE(zonelist_update_seq) != zonelist_iter_cookie)
        goto restart;

    page = __alloc_pages_may_oom(gfp, order, ac, &did_some_progress);
    if (page)
        goto got_pg;
    // The victim has already had its share of the reserve, or refuses it, and still got nothing.
    // Waiting for its own exit would not end, so the request fails.
    if (current && tsk_is_oom_victim(current) && ((alloc_flags & AF_OOM) || (gfp & __GFP_NOMEMALLOC)))
        goto nopage;
    if (did_some_progress) {
        no_progress_loops = 0;
        goto retry;
    }

nopage:
    if (READ_ONCE(zonelist_update_seq) != zonelist_iter_cookie)
        goto restart;
    // A request that must not fail comes back here after each lost round. As long as it may sleep
    // it takes a part of the reserve, yields the CPU and starts over, so the function does not
    // return null to it on this path. One that cannot sleep fails like the others.
    if (gfp & __GFP_NOFAIL) {
        if (!(gfp & __GFP_NOWARN)) {
            WARN_ON_ONCE(!can_direct_reclaim);
            WARN_ON_ONCE(in_memalloc_task());
            WARN_ON_ONCE(costly_order);
        }
        // a task that frees memory is warned about above but still waits:
        // its caller cannot handle a null page
        if (can_direct_reclaim) {
            page = cpuset_fallback_attempt(gfp, order, AF_MIN_RESERVE, ac);
            if (page)
                goto got_pg;
            __cond_resched();
            goto retry;
        }
    }
    warn_alloc(gfp, ac->nodemask, "page allocation failure: order:%u", order);
got_pg:
    return page;
}

// ---- address-based, exact-size, folio and fragment allocation -------------------------------
unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
    // The result is an address rather than a page, so the page must have a direct mapping. Highmem
    // is therefore masked out, and 0 stands for failure.
    page *page = alloc_pages(gfp & ~__GFP_HIGHMEM, order);
    if (!page)
        return 0;
    return (unsigned long)page_address(page);
}

unsigned long get_zeroed_page(gfp_t gfp) { return __get_free_pages(gfp | __GFP_ZERO, 0); }

static void *make_alloc_exact(unsigned long addr, unsigned int order, size_t size)
{
    if (addr) {
        unsigned long nr = DIV_ROUND_UP(size, PAGE_SIZE);
        struct page *page = virt_to_page((void *)addr);
        struct page *last = page + nr;
        // Splitting gives each page a count of 1. The unneeded tail pages are then set back to 0,
        // since the free path rejects a page with references. Of an order-3 block for 20 kB, with
        // 4 kB pages, five pages stay and three are freed.
        split_page(page, order);
        while (last < page + (1UL << order)) {
            set_page_count(last, 0);
            __free_pages_ok(last, 0, FREE_TO_TAIL);
            last++;
        }
    }
    return (void *)addr;
}

static unsigned int size_to_order(size_t size)
{
    unsigned long pages = DIV_ROUND_UP(size, PAGE_SIZE);
    // The smallest order that holds the pages: 5 pages give ilog2(4) + 1 = 3 and 4 pages give
    // ilog2(3) + 1 = 2. Sizes of 0 and 1 page are handled first, as the logarithm has no value for
    // 0.
    return pages <= 1 ? 0 : (unsigned int)ilog2(pages - 1) + 1;
}

void *alloc_pages_exact(size_t size, gfp_t gfp)
{
    unsigned int order = size_to_order(size);
    if (WARN_ON_ONCE(gfp & (__GFP_COMP | __GFP_HIGHMEM)))
        gfp &= ~(__GFP_COMP | __GFP_HIGHMEM);
    if (order > MAX_ORDER)
        return nullptr;
    unsigned long addr = __get_free_pages(gfp, order);
    return make_alloc_exact(addr, order, size);
}

void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp)
{
    unsigned int order = size_to_order(size);
    if (WARN_ON_ONCE(gfp & (__GFP_COMP | __GFP_HIGHMEM)))
        gfp &= ~(__GFP_COMP | __GFP_HIGHMEM);
    page *p = alloc_pages_node(nid, gfp, order);
    if (!p)
        return nullptr;
    return make_alloc_exact((unsigned long)page_address(p), order, size);
}

void free_pages_exact(void *virt, size_t size)
{
    unsigned long addr = (unsigned long)virt;
    unsigned long end = addr + PAGE_ALIGN(size);
    // The pages were made independent by make_alloc_exact and are freed one by one. The size has
    // to be the one allocated: a larger one would free pages that were already given back.
    while (addr < end) {
        free_page(addr);
        addr += PAGE_SIZE;
    }
}

void prep_transhuge_page(page *page);
folio *__folio_alloc(gfp_t gfp, unsigned int order, int preferred_nid, nodemask_t *nodemask)
{
    page *page = __alloc_pages(gfp | __GFP_COMP, order, preferred_nid, nodemask);
    if (page && order > 1)
        prep_transhuge_page(page);
    return (folio *)page;
}

folio *folio_alloc(gfp_t gfp, unsigned int order) { return __folio_alloc(gfp, order, numa_node_id(), nullptr); }

#define PAGE_FRAG_CACHE_MAX_SIZE 32768
#define PAGE_FRAG_CACHE_MAX_ORDER 3

static void free_the_page(page *page, unsigned int order)
{
    if (pcp_allowed_order(order))
        free_unref_page(page, order);
    else
        __free_pages_ok(page, order, FPI_NONE);
}

static page *__page_frag_cache_refill(page_frag_cache *nc, gfp_t gfp)
{
    // The large block is only a bonus, so it is requested quietly, without retries and without the
    // reserves. If it cannot be had, a single page with the caller's own flags is enough.
    gfp_t gfp_mask = gfp | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC;
    int nid = numa_node_id();
    if ((gfp_mask & (__GFP_THISNODE | __GFP_NOWARN)) == (__GFP_THISNODE | __GFP_NOWARN) && !node_online(nid)) {
        pr_warn("%pGg allocation from offline node %d\n", &gfp_mask, nid);
        dump_stack();
    }
    page *page = alloc_pages_node(nid, gfp_mask, PAGE_FRAG_CACHE_MAX_ORDER);
    // Set from the outcome of the first attempt: 32 kB for the order-3 block, one page otherwise.
    // The carving below starts from this size, so it must match the block actually obtained.
    nc->size = page ? PAGE_FRAG_CACHE_MAX_SIZE : PAGE_SIZE;
    if (unlikely(!page)) {
        if ((gfp & (__GFP_THISNODE | __GFP_NOWARN)) == (__GFP_THISNODE | __GFP_NOWARN) && !node_online(nid)) {
            pr_warn("%pGg allocation from offline node %d\n", &gfp, nid);
            dump_stack();
        }
        page = alloc_pages_node(nid, gfp, 0);
    }
    nc->va = page ? page_address(page) : nullptr;
    return page;
}

void __page_frag_cache_drain(page *page, unsigned int count)
{
    if (page_ref_sub_and_test(page, (int)count))
        free_the_page(page, compound_order(page));
}

void *page_frag_alloc_align(page_frag_cache *nc, unsigned int fragsz, gfp_t gfp, unsigned int align_mask)
{
    unsigned int size = PAGE_SIZE;
    page *page;
    int offset;

    if (unlikely(!nc->va)) {
refill:
        page = __page_frag_cache_refill(nc, gfp);
        if (!page)
            return nullptr;
        size = nc->size;
        // Takes a large stock of references at once, so that handing out a piece needs no atomic
        // operation. The page's count equals pagecnt_bias plus the pieces still in use, starting
        // at 32769 with none handed out.
        page_ref_add(page, PAGE_FRAG_CACHE_MAX_SIZE);
        nc->pfmemalloc = page_is_pfmemalloc(page);
        nc->pagecnt_bias = PAGE_FRAG_CACHE_MAX_SIZE + 1;
        nc->offset = (u16)(size == 65536 ? 0 : size);
        offset = (int)size - (int)fragsz;
        goto carve;
    }
    size = nc->size;
    // Pieces are cut from the end of the block towards its start, so a single comparison with zero
    // tells that the block is used up.
    offset = (int)nc->offset - (int)fragsz;
    if (unlikely(offset < 0)) {
        page = virt_to_page(nc->va);
        // Gives back the references that were not handed out. With 3 pieces handed out and still
        // in use the count is 32769, the bias 32766, and 3 remain: the block is left to its users,
        // whose last page_frag_free releases it. Only at zero may it be used again here.
        if (!page_ref_sub_and_test(page, (int)nc->pagecnt_bias))
            goto refill;
        // A block from the emergency reserves is not used a second time but returned as soon as it
        // is empty, so that the reserve fills up again.
        if (unlikely(nc->pfmemalloc)) {
            free_the_page(page, compound_order(page));
            goto refill;
        }
        // The count is zero and nobody else holds the page, so a plain store is enough. It
        // restores the same starting state as a fresh block.
        set_page_count(page, PAGE_FRAG_CACHE_MAX_SIZE + 1);
        nc->pagecnt_bias = PAGE_FRAG_CACHE_MAX_SIZE + 1;
        offset = (int)size - (int)fragsz;
        if (unlikely(offset < 0)) {
            // a piece larger than the block: keep the block for smaller ones
            nc->offset = (u16)(size & 0xffff);
            return nullptr;
        }
    }
carve:
    if (unlikely(offset < 0)) {
        // the fresh block is too small for the piece: keep it for smaller ones
        nc->offset = (u16)size;
        return nullptr;
    }
    // Hands one reference of the stock to the piece; page_frag_free drops it later. This comes
    // after the size checks, so a refused request uses up none.
    nc->pagecnt_bias--;
    // Clears low bits, which rounds down and thereby lets the piece start a little earlier instead
    // of overlapping the one before it. For 100 bytes from a fresh 32 kB block with 64-byte
    // alignment, 32668 becomes 32640.
    offset &= (int)align_mask;
    nc->offset = (u16)offset;
    return (char *)nc->va + offset;
}

void page_frag_free(void *addr)
{
    // A piece may lie in a tail page, but the references are counted on the head. The order is
    // read from there too, so both block sizes are freed correctly.
    page *page = _compound_head(virt_to_page(addr));
    if (unlikely(put_page_testzero(page)))
        free_the_page(page, compound_order(page));
}

// ---- free-memory reports and totals ----------------------------------------------------------
long nr_blockdev_pages(void);

void si_meminfo(sysinfo *val)
{
    val->totalram = totalram_pages();
    val->sharedram = global_node_page_state(NR_SHMEM);
    val->freeram = global_zone_page_state(NR_FREE_PAGES);
    val->bufferram = (unsigned long)nr_blockdev_pages();
    val->totalhigh = 0;
    val->freehigh = 0;
    val->mem_unit = PAGE_SIZE;
}

void si_meminfo_node(sysinfo *val, int nid)
{
    pglist_data *pgdat = NODE_DATA(nid);
    unsigned long managed = 0, free = 0;
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        managed += zone_managed_pages(&pgdat->node_zones[i]);
        free += zone_page_state(&pgdat->node_zones[i], NR_FREE_PAGES);
    }
    val->totalram = managed;
    val->sharedram = node_page_state(pgdat, NR_SHMEM);
    val->freeram = free;
    val->totalhigh = 0;
    val->freehigh = 0;
    val->mem_unit = PAGE_SIZE;
}

long si_mem_available(void)
{
    unsigned long wmark_low = 0;
    zone *zone;
    for_each_zone(zone)
        wmark_low += low_wmark_pages(zone);
    // Starts from the free pages less those the allocator keeps back. The result can fall below
    // zero when free memory is short, and it is then reported as 0.
    long available = (long)global_zone_page_state(NR_FREE_PAGES) - (long)totalreserve_pages;
    unsigned long pagecache = global_node_page_state(NR_ACTIVE_FILE) + global_node_page_state(NR_INACTIVE_FILE);
    // Part of the page cache must stay for the system to work well, so half of it or the low
    // watermarks, whichever is less, is not counted. With 1000 pages and low marks of 300 that
    // leaves 700. Reclaimable slab memory is treated the same way.
    available += (long)(pagecache - min(pagecache / 2, wmark_low));
    unsigned long reclaimable = global_node_page_state(NR_SLAB_RECLAIMABLE_B) +
                                global_node_page_state(NR_KERNEL_MISC_RECLAIMABLE);
    available += (long)(reclaimable - min(reclaimable / 2, wmark_low));
    return available < 0 ? 0 : available;
}

bool has_managed_dma(void)
{
    int nid;
    for_each_online_node(nid)
        if (managed_zone(&NODE_DATA(nid)->node_zones[ZONE_DMA]))
            return true;
    return false;
}

unsigned long free_reserved_area(void *start, void *end, int poison, const char *s)
{
    unsigned long pages = 0;
    // before the memory map and the zones exist, the range stays reserved
    if (!nr_online_nodes)
        return 0;
    // Only whole pages are freed: the start is rounded up and the end down, so a page shared with
    // neighbouring data stays reserved. A range without a whole page gives 0.
    char *pos = (char *)PAGE_ALIGN((unsigned long)start);
    char *e = (char *)((unsigned long)end & PAGE_MASK);
    for (; pos < e; pos += PAGE_SIZE, pages++) {
        page *page = virt_to_page(pos);
        // A poison value outside one byte means "do not fill". A negative one such as -1 becomes a
        // large unsigned number and is left out as well.
        if ((unsigned int)poison <= 0xFF)
            memset(pos, poison, PAGE_SIZE);
        // The reserved flag is cleared and the count set to 1 so that the ordinary free path
        // accepts the page. The managed and total page counts are raised too, as boot memory was
        // not part of them.
        __ClearPageReserved(page);
        init_page_count(page);
        __free_pages(page, 0);
        adjust_managed_page_count(page, 1);
    }
    if (pages && s)
        pr_info("Freeing %s memory: %ldK\n", s, (long)(pages << (PAGE_SHIFT - 10)));
    return pages;
}

void pm_restrict_gfp_mask(void)
{
    // a second restriction keeps the first saved mask, which restore needs
    if (!WARN_ON(saved_gfp_mask))
        saved_gfp_mask = gfp_allowed_mask;
    gfp_allowed_mask &= ~(__GFP_IO | __GFP_FS);
}

void pm_restore_gfp_mask(void)
{
    // Zero means that nothing is saved, so a call without a matching restriction does nothing.
    // Clearing the saved mask allows the next restriction.
    if (saved_gfp_mask) {
        gfp_allowed_mask = saved_gfp_mask;
        saved_gfp_mask = 0;
    }
}

bool pm_suspended_storage(void)
{
    // True as soon as one of the two bits is missing from the global mask, the state that
    // pm_restrict_gfp_mask creates. The out-of-memory path then kills nothing.
    return (gfp_allowed_mask & (__GFP_IO | __GFP_FS)) != (__GFP_IO | __GFP_FS);
}

static bool show_mem_node_skip(unsigned int flags, int nid, nodemask_t *nodemask)
{
    if (!(flags & 1))
        return false;
    if (!nodemask)
        return false; // every node is allowed while there are no cpusets
    return !node_isset(nid, *nodemask);
}

#define K(x) ((x) << (PAGE_SHIFT - 10))
void __show_free_areas(unsigned int filter, nodemask_t *nodemask, int max_zone_idx)
{
    unsigned long free_pcp = 0;
    int cpu, nid;
    zone *zone;

    for_each_populated_zone(zone) {
        if (zone_idx(zone) > max_zone_idx || show_mem_node_skip(filter, zone_to_nid(zone), nodemask))
            continue;
        for_each_online_cpu(cpu)
            free_pcp += (unsigned long)pcp_count_peek(per_cpu_ptr(zone->pagesets, cpu));
    }
    printk("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n"
           " active_file:%lu inactive_file:%lu isolated_file:%lu\n"
           " unevictable:%lu dirty:%lu writeback:%lu\n"
           " slab_reclaimable:%lu slab_unreclaimable:%lu\n"
           " mapped:%lu shmem:%lu pagetables:%lu\n"
           " sec_pagetables:%lu bounce:%lu\n"
           " kernel_misc_reclaimable:%lu\n"
           " free:%lu free_pcp:%lu free_cma:%lu\n",
           global_node_page_state(NR_ACTIVE_ANON), global_node_page_state(NR_INACTIVE_ANON),
           global_node_page_state(NR_ISOLATED_ANON), global_node_page_state(NR_ACTIVE_FILE),
           global_node_page_state(NR_INACTIVE_FILE), global_node_page_state(NR_ISOLATED_FILE),
           global_node_page_state(NR_UNEVICTABLE), global_node_page_state(NR_FILE_DIRTY),
           global_node_page_state(NR_WRITEBACK), global_node_page_state(NR_SLAB_RECLAIMABLE_B),
           global_node_page_state(NR_SLAB_UNRECLAIMABLE_B), global_node_page_state(NR_FILE_MAPPED),
           global_node_page_state(NR_SHMEM), global_node_page_state(NR_PAGETABLE),
           global_node_page_state(NR_SECONDARY_PAGETABLE), global_zone_page_state(NR_BOUNCE),
           global_node_page_state(NR_KERNEL_MISC_RECLAIMABLE), global_zone_page_state(NR_FREE_PAGES),
           free_pcp, global_zone_page_state(NR_FREE_CMA_PAGES));

    for_each_online_node(nid) {
        pglist_data *pgdat = NODE_DATA(nid);
        if (show_mem_node_skip(filter, nid, nodemask))
            continue;
        // Nodes whose zones up to the limit have no managed pages are left out of the report. The
        // index is bounded twice, as the caller's limit may exceed the number of zones.
        bool has_managed = false;
        for (int i = 0; i <= max_zone_idx && i < MAX_NR_ZONES; i++)
            has_managed |= managed_zone(&pgdat->node_zones[i]);
        if (!has_managed)
            continue;
        printk("Node %d active_anon:%lukB inactive_anon:%lukB active_file:%lukB inactive_file:%lukB "
               "unevictable:%lukB isolated(anon):%lukB isolated(file):%lukB mapped:%lukB dirty:%lukB "
               "writeback:%lukB shmem:%lukB shmem_thp: %lukB shmem_pmdmapped: %lukB anon_thp: %lukB "
               "writeback_tmp:%lukB kernel_stack:%lukB pagetables:%lukB sec_pagetables:%lukB "
               "all_unreclaimable? %s\n",
               nid, K(node_page_state(pgdat, NR_ACTIVE_ANON)), K(node_page_state(pgdat, NR_INACTIVE_ANON)),
               K(node_page_state(pgdat, NR_ACTIVE_FILE)), K(node_page_state(pgdat, NR_INACTIVE_FILE)),
               K(node_page_state(pgdat, NR_UNEVICTABLE)), K(node_page_state(pgdat, NR_ISOLATED_ANON)),
               K(node_page_state(pgdat, NR_ISOLATED_FILE)), K(node_page_state(pgdat, NR_FILE_MAPPED)),
               K(node_page_state(pgdat, NR_FILE_DIRTY)), K(node_page_state(pgdat, NR_WRITEBACK)),
               K(node_page_state(pgdat, NR_SHMEM)), K(node_page_state(pgdat, NR_SHMEM_THPS)),
               K(node_page_state(pgdat, NR_SHMEM_PMDMAPPED)), K(node_page_state(pgdat, NR_ANON_THPS)),
               K(node_page_state(pgdat, NR_WRITEBACK_TEMP)), node_page_state(pgdat, NR_KERNEL_STACK_KB),
               K(node_page_state(pgdat, NR_PAGETABLE)), K(node_page_state(pgdat, NR_SECONDARY_PAGETABLE)),
               pgdat->kswapd_failures >= 16 ? "yes" : "no");
    }

    for_each_populated_zone(zone) {
        if (zone_idx(zone) > max_zone_idx || show_mem_node_skip(filter, zone_to_nid(zone), nodemask))
            continue;
        unsigned long zone_pcp = 0;
        for_each_online_cpu(cpu)
            zone_pcp += (unsigned long)pcp_count_peek(per_cpu_ptr(zone->pagesets, cpu));
        printk("Node %d ", zone_to_nid(zone));
        pr_cont("%s free:%lukB boost:%lukB min:%lukB low:%lukB high:%lukB reserved_highatomic:%luKB "
                "active_anon:%lukB inactive_anon:%lukB active_file:%lukB inactive_file:%lukB "
                "unevictable:%lukB writepending:%lukB present:%lukB managed:%lukB mlocked:%lukB "
                "bounce:%lukB free_pcp:%lukB local_pcp:%ukB free_cma:%lukB\n",
                zone->name, K(zone_page_state(zone, NR_FREE_PAGES)), K(zone->watermark_boost),
                K(min_wmark_pages(zone)), K(low_wmark_pages(zone)), K(high_wmark_pages(zone)),
                K(zone->reserved_highatomic), K(zone_page_state(zone, NR_ZONE_ACTIVE_ANON)),
                K(zone_page_state(zone, NR_ZONE_INACTIVE_ANON)), K(zone_page_state(zone, NR_ZONE_ACTIVE_FILE)),
                K(zone_page_state(zone, NR_ZONE_INACTIVE_FILE)), K(zone_page_state(zone, NR_ZONE_UNEVICTABLE)),
                K(zone_page_state(zone, NR_ZONE_WRITE_PENDING)), K(zone->present_pages),
                K(zone_managed_pages(zone)), K(zone_page_state(zone, NR_MLOCK)),
                K(zone_page_state(zone, NR_BOUNCE)), K(zone_pcp),
                (unsigned int)K(pcp_count_peek(this_cpu_ptr(zone->pagesets))),
                K(zone_page_state(zone, NR_FREE_CMA_PAGES)));
        printk("lowmem_reserve[]:");
        for (int i = 0; i < MAX_NR_ZONES; i++)
            pr_cont(" %ld", zone->lowmem_reserve[i]);
        pr_cont("\n");
    }

    for_each_populated_zone(zone) {
        unsigned long nr[NR_PAGE_ORDERS], flags, total = 0;
        unsigned char types[NR_PAGE_ORDERS];
        if (zone_idx(zone) > max_zone_idx || show_mem_node_skip(filter, zone_to_nid(zone), nodemask))
            continue;
        printk("Node %d ", zone_to_nid(zone));
        pr_cont("%s: ", zone->name);
        // The counts and the types present are copied under the lock and printed after it is
        // released, because output to a console is slow and interrupts are off here.
        spin_lock_irqsave(&zone->lock, flags);
        for (unsigned int order = 0; order <= MAX_ORDER; order++) {
            free_area *area = &zone->free_area[order];
            nr[order] = area->nr_free;
            total += nr[order] << order;
            types[order] = 0;
            for (int type = 0; type < MIGRATE_TYPES; type++)
                if (!list_empty(&area->free_list[type]))
                    types[order] |= 1 << type;
        }
        spin_unlock_irqrestore(&zone->lock, flags);
        for (unsigned int order = 0; order <= MAX_ORDER; order++) {
            pr_cont("%lu*%lukB ", nr[order], K(1UL << order));
            if (nr[order]) {
                char tmp[MIGRATE_TYPES + 1], *p = tmp;
                // Each letter stands for a migrate type in the order of migratetype_names, with E
                // for reclaimable. The buffer has one place per type and one for the end mark.
                for (int i = 0; i < MIGRATE_TYPES; i++)
                    if (types[order] & (1 << i))
                        *p++ = "UMEHCI"[i];
                *p = 0;
                pr_cont("(%s) ", tmp);
            }
        }
        pr_cont("= %lukB\n", K(total));
    }
    printk("%ld total pagecache pages\n", (long)global_node_page_state(NR_FILE_PAGES));
}

void show_free_areas(unsigned int filter, nodemask_t *nodemask, int max_zone_idx)
{
    __show_free_areas(filter, nodemask, max_zone_idx);
}
