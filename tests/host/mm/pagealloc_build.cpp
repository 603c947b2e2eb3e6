// The page allocator built into this test program over a simulated memory
// map: the sources are compiled here (not in the shared host library) since
// other host tests model pages differently.
// Boot memory, the stack dump and panic are this program's own here, so that
// nothing of the shared host library's boot-memory model gets mixed in.
#define memblock_alloc pa_memblock_alloc
#define memblock_free pa_memblock_free
#define __next_mem_pfn_range pa_next_mem_pfn_range
#define __next_mem_range pa_next_mem_range
#define memblock_alloc_try_nid_raw pa_memblock_alloc_raw
#define dump_stack pa_dump_stack
#define panic pa_panic
// the image's section bounds (the host binary has its own of some names)
#define _stext pa_stext
#define _etext pa_etext
#define _sdata pa_sdata
#define _edata pa_edata
#define __start_rodata pa__start_rodata
#define __end_rodata pa__end_rodata
#define __init_begin pa__init_begin
#define __init_end pa__init_end
#define __bss_start pa__bss_start
#define __bss_stop pa__bss_stop
#include "../../../mm/page_alloc.cpp"
#include "../../../mm/vmstat.cpp"
#include "../../../mm/mm_init.cpp"
#include "../../../mm/deferred_init.cpp"
#include "../../../mm/shuffle.cpp"
#include "pagealloc_fixture.h"
#include <host/support.h>
#include <cstdlib>
#include <vector>

// The simulated memory map and linear map: frame f has the descriptor
// host_mem_map[f - host_mem_map_pfn] and its memory in the arena.
static page *host_mem_map;
static unsigned long host_mem_map_pfn;
static phys_addr_t host_phys_base;
static char *host_phys_mem;

page *pfn_to_page(unsigned long pfn) { return host_mem_map + (pfn - host_mem_map_pfn); }
unsigned long page_to_pfn(const page *p) { return host_mem_map_pfn + (unsigned long)(p - host_mem_map); }
phys_addr_t page_to_phys(const page *p) { return PFN_PHYS(page_to_pfn(p)); }
void *page_address(const page *p) { return host_phys_mem + (page_to_phys(p) - host_phys_base); }
page *virt_to_page(const void *addr)
{
    return pfn_to_page(PHYS_PFN((phys_addr_t)((const char *)addr - host_phys_mem) + host_phys_base));
}
page *nth_page(page *p, unsigned long n) { return pfn_to_page(page_to_pfn(p) + n); }
static unsigned long host_mem_map_frames;
static unsigned long host_no_map_start, host_no_map_end;
bool pfn_valid(unsigned long pfn)
{
    if (pfn >= host_no_map_start && pfn < host_no_map_end)
        return false;
    return pfn >= host_mem_map_pfn && pfn < host_mem_map_pfn + host_mem_map_frames;
}
// The host map is one flat array: there are no section usage records to mark.
void subsection_map_init(unsigned long pfn, unsigned long nr_pages) {}

void *pa_memblock_alloc(phys_addr_t size, phys_addr_t align) { return calloc(1, size); }
void *pa_memblock_alloc_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
                            int nid)
{
    return malloc(size);
}
void pa_memblock_free(void *ptr, size_t size) { free(ptr); }
int pa_stack_dumps;
void pa_dump_stack(void) { pa_stack_dumps++; }
void pa_panic(const char *fmt, ...) { abort(); }
extern "C" {
char _stext[4096], _etext[1], _sdata[1], _edata[1], __start_rodata[1], __end_rodata[1];
char __init_begin[1], __init_end[1], __bss_start[1], __bss_stop[1];
}

// ---- the memory ranges the allocator is set up from ------------------------
static std::vector<pa_range> pa_ranges;

void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn, unsigned long *out_end_pfn,
                          int *out_nid)
{
    for ((*idx)++; *idx < (int)pa_ranges.size(); (*idx)++) {
        const pa_range &r = pa_ranges[*idx];
        if (nid != MAX_NUMNODES && nid != NUMA_NO_NODE && r.nid != nid)
            continue;
        if (out_start_pfn)
            *out_start_pfn = r.start_pfn;
        if (out_end_pfn)
            *out_end_pfn = r.end_pfn;
        if (out_nid)
            *out_nid = r.nid;
        return;
    }
    *idx = -1;
}

// Free ranges: each range minus the frames reserved at its start.
void pa_next_mem_range(u64 *idx, int nid, u32 flags, memblock_list *type_a, memblock_list *type_b,
                       phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid)
{
    if (*idx >= pa_ranges.size()) {
        *idx = U64_MAX;
        return;
    }
    const pa_range &r = pa_ranges[*idx];
    (*idx)++;
    if (out_start)
        *out_start = PFN_PHYS(r.start_pfn + r.reserved_pages);
    if (out_end)
        *out_end = PFN_PHYS(r.end_pfn);
    if (out_nid)
        *out_nid = r.nid;
}

// ---- services of neighbouring subsystems, recorded for the tests ---------------
pa_services pa_calls;
std::string pa_setup_log;
void wakeup_kswapd(zone *zone, gfp_t gfp, int order, int highest_zoneidx) { pa_calls.kswapd_wakeups++; }
unsigned long try_to_free_pages(zonelist *zonelist, int order, gfp_t gfp, nodemask_t *nodemask)
{
    pa_calls.direct_reclaims++;
    return 0;
}
unsigned long zone_reclaimable_pages(zone *zone) { return 0; }
int node_reclaim(pglist_data *pgdat, gfp_t gfp, unsigned int order) { return -2; }
bool out_of_memory(oom_control *oc)
{
    pa_calls.oom_calls++;
    return false;
}
enum compact_result try_to_compact_pages(gfp_t gfp, unsigned int order, unsigned int alloc_flags,
                                         const alloc_context *ac, enum compact_priority prio, page **capture)
{
    pa_calls.compactions++;
    return pa_calls.compact_result;
}
bool compaction_zonelist_suitable(alloc_context *ac, int order, int alloc_flags) { return false; }
void dump_page(page *page, const char *reason) { printk(KERN_ALERT "page dumped because: %s\n", reason); }
int __cond_resched(void)
{
    if (pa_calls.on_resched)
        pa_calls.on_resched();
    return 0;
}
long schedule_timeout_uninterruptible(long timeout) { return 0; }
void print_modules(void) {}
// the machine's NUMA set-up is not part of this program: the default distances
int __node_distance(int from, int to) { return from == to ? 10 : 20; }
bool tsk_is_oom_victim(task_struct *tsk) { return false; }
bool fatal_signal_pending(task_struct *tsk) { return false; }
void lru_add_drain_cpu(int cpu) {}
void mlock_page_drain_remote(int cpu) {}
void free_huge_page(page *page) {}
void free_transhuge_page(page *page) { free_compound_page(page); }
void prep_transhuge_page(page *page) { page[1].compound_dtor = TRANSHUGE_PAGE_DTOR; }
long nr_blockdev_pages(void) { return 0; }
void files_maxfiles_init(void) { pa_calls.late_limits++; }
void buffer_init(void) {}
void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty)
{
    *pbackground = 1111;
    *pdirty = 2222;
}
// Virtually mapped tables: heap memory, failing above a settable size.
unsigned long pa_vmalloc_limit = ~0UL;
void *vmalloc_huge(unsigned long size, gfp_t gfp_mask)
{
    if (size > pa_vmalloc_limit)
        return nullptr;
    return (gfp_mask & __GFP_ZERO) ? calloc(1, size) : malloc(size);
}
vm_struct *find_vm_area(const void *addr) { return nullptr; }

// ---- arena set-up and tear-down ---------------------------------------------------
static void *arena_raw;

void pa_teardown()
{
    for (int nid = 0; nid < MAX_NUMNODES; nid++) {
        if (!node_data[nid])
            continue;
        for (int z = 0; z < MAX_NR_ZONES; z++)
            zone_pcp_reset(&node_data[nid]->node_zones[z]);
        if (node_data[nid]->per_cpu_nodestats != &boot_nodestats)
            free_percpu(node_data[nid]->per_cpu_nodestats);
        memblock_free(node_data[nid], sizeof(pglist_data));
        node_data[nid] = nullptr;
    }
    free(arena_raw);
    arena_raw = nullptr;
    delete[] host_mem_map;
    host_mem_map = nullptr;
    if (pageblock_words)
        memblock_free(pageblock_words, 0);
    pageblock_words = nullptr;
    pa_ranges.clear();
}

void pa_setup(const pa_layout &layout)
{
    pa_teardown();
    // globals of the allocator back to their boot values
    node_online_map = node_memory_map = node_cpu_map = {0};
    nr_online_nodes = 0;
    atomic_long_set(&_totalram_pages, 0);
    totalreserve_pages = 0;
    gfp_allowed_mask = ~(gfp_t)0;
    saved_gfp_mask = 0;
    page_group_by_mobility_disabled = 0;
    init_on_alloc = layout.init_on_alloc;
    init_on_free = false;
    min_free_kbytes = 1024;
    user_min_free_kbytes = -1;
    watermark_scale_factor = 10;
    watermark_boost_factor = 15000;
    int ratios[] = {256, 256, 32, 0};
    memcpy(sysctl_lowmem_reserve_ratio, ratios, sizeof(ratios));
    percpu_pagelist_high_fraction = 0;
    policy_zone = 0;
    zonelists_built = false;
    nr_kernel_pages = nr_all_pages = 0;
    memset(cpu_node_map, 0, sizeof(cpu_node_map));
    for (auto &v : vm_zone_stat)
        atomic_long_set(&v, 0);
    for (auto &v : vm_node_stat)
        atomic_long_set(&v, 0);
    for (auto &v : vm_numa_event)
        atomic_long_set(&v, 0);
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        memset(per_cpu_ptr(&vm_event_states, cpu), 0, sizeof(vm_event_state));
        memset(per_cpu_ptr(&boot_zonestats, cpu), 0, sizeof(zone_cpu_stat));
        memset(per_cpu_ptr(&boot_nodestats, cpu), 0, sizeof(node_cpu_stat));
    }
    pa_calls = {};
    reset_zone_movable_options();
    reset_mem_init_options();
    if (layout.kernelcore)
        cmdline_parse_kernelcore((char *)layout.kernelcore);
    if (layout.movablecore)
        cmdline_parse_movablecore((char *)layout.movablecore);
    if (layout.early_page_ext)
        setup_early_page_ext(nullptr);
    deferred_pages_enabled = true;
    shuffle_enabled = false;
    pa_vmalloc_limit = ~0UL;
    host_set_cpu(0);

    // the arena: simulated physical memory at 1 GB, aligned to the largest block
    unsigned long total = 0;
    for (auto &r : layout.ranges)
        total = max(total, r.end_pfn);
    unsigned long base_pfn = layout.base_pfn;
    unsigned long nr_pages = total - base_pfn;
    arena_raw = aligned_alloc(MAX_ORDER_NR_PAGES * PAGE_SIZE, nr_pages * PAGE_SIZE);
    host_phys_mem = (char *)arena_raw;
    host_phys_base = PFN_PHYS(base_pfn);
    // the memory map covers whole sections, as the sparse map does
    unsigned long map_frames = round_up(total, PAGES_PER_SECTION) - base_pfn;
    host_mem_map = new page[map_frames];
    host_mem_map_pfn = base_pfn;
    host_mem_map_frames = map_frames;
    host_no_map_start = layout.no_map_start;
    host_no_map_end = layout.no_map_end;
    pa_ranges = layout.ranges;
    for (auto &r : pa_ranges) {
        node_cpu_map.bits |= 1ULL << r.nid;
    }
    unsigned long max_zone_pfn[MAX_NR_ZONES] = {layout.dma_end_pfn, layout.dma32_end_pfn, total, 0};
    free_area_init(max_zone_pfn);
    build_all_zonelists(nullptr);
    page_alloc_init();
    if (layout.own_pagesets)
        setup_per_cpu_pageset();
    // what boot memory does when it hands its free ranges over
    zone *zone;
    for_each_zone(zone)
        atomic_long_set(&zone->managed_pages, 0);
    unsigned long freed = 0;
    for (auto &r : pa_ranges) {
        unsigned long start = r.start_pfn + r.reserved_pages;
        while (start < r.end_pfn) {
            unsigned int order = min<unsigned int>(MAX_ORDER, start ? (unsigned)__ffs(start) : MAX_ORDER);
            while (start + (1UL << order) > r.end_pfn)
                order--;
            memblock_free_pages(pfn_to_page(start), start, order);
            freed += 1UL << order;
            start += 1UL << order;
        }
    }
    atomic_long_add((long)freed, &_totalram_pages);
    init_per_zone_wmark_min();
    pa_setup_log = host_log_take();
}

zone *pa_zone(int nid, int zone_idx) { return &NODE_DATA(nid)->node_zones[zone_idx]; }

unsigned long pa_free_pages(zone *z)
{
    // fold what this CPU still holds back so that the counter is exact
    return zone_page_state_snapshot(z, NR_FREE_PAGES);
}

unsigned long pa_pcp_pages(zone *z)
{
    unsigned long n = 0;
    int cpu;
    for_each_online_cpu(cpu)
        n += (unsigned long)per_cpu_ptr(z->pagesets, cpu)->count;
    return n;
}

unsigned long pa_nr_free(zone *z, unsigned int order) { return z->free_area[order].nr_free; }
unsigned long pa_list_len(zone *z, unsigned int order, int mt)
{
    unsigned long n = 0;
    list_head *pos;
    list_for_each(pos, &z->free_area[order].free_list[mt])
        n++;
    return n;
}

void pa_take_free(page *p, zone *z, unsigned int order) { del_page_from_free_list(p, z, order); }
// The memory report that the failure report prints.
#include "../../../mm/show_mem.cpp"
