// The reverse-map roots, the chain tree, the map counts and the pin
// counting built into one test program, over single-threaded read-write
// semaphores and node statistics kept in a table here (the shared host
// library has neither). folio_put is renamed so that the tests see the
// reference count move exactly as in the image.
#include "rmap_fixture.h"

void rmap_test_folio_put(folio *f);
#define folio_put rmap_test_folio_put
#include "../../../mm/gup_pin.cpp"
#undef folio_put
#include "../../../mm/anon_vma_tree.cpp"
#include "../../../mm/rmap.cpp"
#include "../../../mm/rmap_map.cpp"

long rmap_test_node_stat[NR_VM_NODE_STAT_ITEMS];
int rmap_test_folios_freed;
unsigned long rmap_test_zero_pfn = ~0UL;
int rmap_test_pageblock_mt = MIGRATE_MOVABLE;

void rmap_test_folio_put(folio *f)
{
    if (page_ref_dec_and_test(&f->page))
        rmap_test_folios_freed++;
}

pglist_data *node_data[MAX_NUMNODES];
void __mod_node_page_state(pglist_data *pgdat, enum node_stat_item item, long delta)
{
    rmap_test_node_stat[item] += delta;
}
void mod_node_page_state(pglist_data *pgdat, enum node_stat_item item, long delta)
{
    rmap_test_node_stat[item] += delta;
}
unsigned long zero_pfn(void) { return rmap_test_zero_pfn; }
unsigned long get_pfnblock_flags_mask(const page *pg, unsigned long pfn, unsigned long mask)
{
    return (unsigned long)rmap_test_pageblock_mt & mask;
}
anon_vma *find_mergeable_anon_vma(vm_area_struct *vma) { return nullptr; }
void mod_zone_page_state(zone *z, enum zone_stat_item item, long delta) {}

// One thread: a writer holds bit 0, readers count from bit 8.
void __init_rwsem(rw_semaphore *sem, const char *name, void *key)
{
    atomic_long_set(&sem->count, 0);
    INIT_LIST_HEAD(&sem->wait_list);
}
void down_write(rw_semaphore *sem)
{
    EXPECT_EQ(atomic_long_read(&sem->count), 0) << "would deadlock";
    atomic_long_set(&sem->count, RWSEM_WRITER_LOCKED);
}
void up_write(rw_semaphore *sem) { atomic_long_set(&sem->count, 0); }
int down_read_trylock(rw_semaphore *sem)
{
    if (atomic_long_read(&sem->count) & RWSEM_WRITER_LOCKED)
        return 0;
    atomic_long_add(RWSEM_READER_BIAS, &sem->count);
    return 1;
}
void down_read(rw_semaphore *sem) { EXPECT_EQ(down_read_trylock(sem), 1) << "would deadlock"; }
void up_read(rw_semaphore *sem) { atomic_long_sub(RWSEM_READER_BIAS, &sem->count); }
