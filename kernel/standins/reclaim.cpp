// Stand-ins of reclaim, compaction and the OOM killer (memory management).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// OOM killer: nothing to kill
STANDIN void pagefault_out_of_memory(void) {}

// --- reclaim, compaction and the OOM killer (memory management) -----------------
// Nothing can be reclaimed, compacted or killed yet: every attempt answers
// "no progress", so the page allocator fails requests cleanly.

STANDIN void wakeup_kswapd(zone *zone, gfp_t gfp, int order, int highest_zoneidx) {}
STANDIN unsigned long try_to_free_pages(zonelist *zonelist, int order, gfp_t gfp, nodemask_t *nodemask)
{
    return 0;
}
STANDIN unsigned long zone_reclaimable_pages(zone *zone) { return 0; }
STANDIN int node_reclaim(pglist_data *pgdat, gfp_t gfp, unsigned int order) { return -2; }
STANDIN bool out_of_memory(oom_control *oc) { return false; }
STANDIN enum compact_result try_to_compact_pages(gfp_t gfp, unsigned int order, unsigned int alloc_flags,
                                                 const alloc_context *ac, enum compact_priority prio,
                                                 page **capture)
{
    return COMPACT_SKIPPED;
}
STANDIN bool compaction_zonelist_suitable(alloc_context *ac, int order, int alloc_flags) { return false; }
STANDIN void lru_add_drain_cpu(int cpu) {}
STANDIN void mlock_page_drain_remote(int cpu) {}
STANDIN void dump_page(page *page, const char *reason)
{
    pr_alert("page:%p refcount:%d mapcount:%d mapping:%p index:%#lx pfn:%#lx\n", page,
             atomic_read(&page->_refcount), atomic_read(&page->_mapcount) + 1, page->mapping, page->index,
             page_to_pfn(page));
    pr_alert("flags: %#lx\n", page->flags);
    pr_alert("page dumped because: %s\n", reason);
}
