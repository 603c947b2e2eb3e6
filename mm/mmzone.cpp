// Stepping through the memory topology: online nodes, the zones of each, and
// the last-access field that NUMA balancing keeps in a page's flags.
#include <ovrel/mm.h>
#include <ovrel/mmzone.h>

static int next_online_nid(int nid)
{
    for (nid++; nid < MAX_NUMNODES; nid++)
        if (node_online(nid))
            return nid;
    return MAX_NUMNODES;
}

pglist_data *first_online_pgdat(void)
{
    int nid = next_online_nid(-1);
    return nid < MAX_NUMNODES ? NODE_DATA(nid) : nullptr;
}

pglist_data *next_online_pgdat(pglist_data *pgdat)
{
    int nid = next_online_nid(pgdat->node_id);
    return nid < MAX_NUMNODES ? NODE_DATA(nid) : nullptr;
}

zone *next_zone(zone *z)
{
    pglist_data *pgdat = z->zone_pgdat;
    if (z < pgdat->node_zones + MAX_NR_ZONES - 1)
        return z + 1;
    pgdat = next_online_pgdat(pgdat);
    return pgdat ? pgdat->node_zones : nullptr;
}

int page_cpupid_xchg_last(page *pg, int cpupid)
{
    unsigned long old_flags = READ_ONCE(pg->flags), flags;
    do {
        flags = old_flags & ~LAST_CPUPID_MASK;
        flags |= ((unsigned long)cpupid & 0xffffUL) << LAST_CPUPID_PGSHIFT;
    } while (!__atomic_compare_exchange_n(&pg->flags, &old_flags, flags, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
    return (int)((old_flags & LAST_CPUPID_MASK) >> LAST_CPUPID_PGSHIFT);
}
// FIXME: lruvec_init comes with reclaim's LRU vectors, which do not exist yet.
