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

// --- shrinkers and reclaimable-object lists ---------------------------------------
// Reclaim never calls a shrinker yet: registering one only records nothing.
// The object lists are one plain counted list per record (no per-node or
// per-memory-cgroup split), enough for their owners to park and find items.
#include <ovrel/shrinker.h>
#include <ovrel/list_lru.h>
STANDIN int prealloc_shrinker(shrinker *s, const char *fmt, ...) { return 0; }
STANDIN void register_shrinker_prepared(shrinker *s) {}
STANDIN void unregister_shrinker(shrinker *s) {}
STANDIN void free_prealloced_shrinker(shrinker *s) {}
STANDIN int __list_lru_init(list_lru *lru, bool memcg_aware, shrinker *s)
{
    spin_lock_init(&lru->lock);
    INIT_LIST_HEAD(&lru->one.list);
    lru->one.nr_items = 0;
    lru->initialised = true;
    return 0;
}
STANDIN void list_lru_destroy(list_lru *lru) { lru->initialised = false; }
STANDIN bool list_lru_add(list_lru *lru, list_head *item)
{
    guard<spinlock> g(&lru->lock);
    if (!list_empty(item))
        return false;
    list_add_tail(item, &lru->one.list);
    lru->one.nr_items++;
    return true;
}
STANDIN bool list_lru_del(list_lru *lru, list_head *item)
{
    guard<spinlock> g(&lru->lock);
    if (list_empty(item))
        return false;
    list_del_init(item);
    lru->one.nr_items--;
    return true;
}
STANDIN unsigned long list_lru_count_one(list_lru *lru, int nid, mem_cgroup *memcg)
{
    return READ_ONCE(lru->one.nr_items);
}
STANDIN unsigned long list_lru_count_node(list_lru *lru, int nid) { return READ_ONCE(lru->one.nr_items); }
STANDIN void list_lru_isolate(list_lru_one *list, list_head *item)
{
    list_del_init(item);
    list->nr_items--;
}
STANDIN void list_lru_isolate_move(list_lru_one *list, list_head *item, list_head *head)
{
    list_move(item, head);
    list->nr_items--;
}
STANDIN unsigned long list_lru_walk_one(list_lru *lru, int nid, mem_cgroup *memcg, list_lru_walk_cb isolate,
                                        void *arg, unsigned long *nr_to_walk) __no_thread_safety_analysis
{
    // the callback may drop and retake the lock
    unsigned long isolated = 0;
    spin_lock(&lru->lock);
restart:
    for (list_head *item = lru->one.list.next, *n; item != &lru->one.list; item = n) {
        n = item->next;
        if (!*nr_to_walk)
            break;
        --*nr_to_walk;
        switch (isolate(item, &lru->one, &lru->lock, arg)) {
        case LRU_REMOVED_RETRY:
            isolated++;
            goto restart;
        case LRU_REMOVED:
            isolated++;
            break;
        case LRU_ROTATE:
            list_move_tail(item, &lru->one.list);
            break;
        case LRU_SKIP:
            break;
        case LRU_RETRY:
            goto restart;
        }
    }
    spin_unlock(&lru->lock);
    return isolated;
}
STANDIN unsigned long list_lru_walk_node(list_lru *lru, int nid, list_lru_walk_cb isolate, void *arg,
                                         unsigned long *nr_to_walk)
{
    return list_lru_walk_one(lru, nid, nullptr, isolate, arg, nr_to_walk);
}

// --- LRU lists (reclaim) ----------------------------------------------------------
// No LRU list exists yet: an access only sets the referenced flag, and a new
// page-cache folio stays off every list (reclaim never takes it).
#include <ovrel/pagemap.h>
STANDIN void folio_mark_accessed(folio *f) { folio_set_referenced(f); }
STANDIN void folio_add_lru(folio *f) {}
