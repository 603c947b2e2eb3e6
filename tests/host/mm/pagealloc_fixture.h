#pragma once
// Simulated physical memory for the page-allocator host tests.
#include <ovrel/mm.h>
#include <ovrel/vmstat.h>
#include "../../../mm/internal.h"
#include <string>
#include <vector>

struct pa_range {
    unsigned long start_pfn, end_pfn;
    int nid;
    unsigned long reserved_pages; // kept back from the buddy allocator at the start
};
struct pa_layout {
    unsigned long base_pfn = 0x40000; // 1 GB, like the virt machine
    std::vector<pa_range> ranges;
    unsigned long dma_end_pfn = 0x40000;   // DMA empty
    unsigned long dma32_end_pfn = 0x40000; // DMA32 empty
    bool own_pagesets = true;
    bool init_on_alloc = false;
    const char *kernelcore = nullptr;  // boot option values, when given
    const char *movablecore = nullptr;
    bool early_page_ext = false; // the boot option given
    // frames [no_map_start, no_map_end) lie in sections without a memory map
    unsigned long no_map_start = 0, no_map_end = 0;
};
// One node of `mb` megabytes in zone Normal.
static inline pa_layout pa_one_node(unsigned long mb)
{
    pa_layout l;
    l.ranges.push_back({l.base_pfn, l.base_pfn + (mb << 8), 0, 0});
    return l;
}

struct pa_services {
    int kswapd_wakeups, direct_reclaims, oom_calls, compactions;
    enum compact_result compact_result = COMPACT_SKIPPED;
    int late_limits; // memory-based limits recomputed
    void (*on_resched)(); // run at every scheduling point the allocator offers
};
// Virtually mapped hash tables above this size fail.
extern unsigned long pa_vmalloc_limit;
extern pa_services pa_calls;

void pa_setup(const pa_layout &layout);
// What the last pa_setup logged.
extern std::string pa_setup_log;
void pa_teardown();
zone *pa_zone(int nid, int zone_idx);
unsigned long pa_free_pages(zone *z);
unsigned long pa_pcp_pages(zone *z);
unsigned long pa_nr_free(zone *z, unsigned int order);
unsigned long pa_list_len(zone *z, unsigned int order, int mt);
void pa_take_free(page *p, zone *z, unsigned int order);
