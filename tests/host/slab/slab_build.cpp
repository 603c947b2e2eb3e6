// The slab allocator built into this test program on top of the page
// allocator over simulated memory. The shared host library has its own
// kmalloc and object caches, so the allocator's public names are renamed here.
#include "../pagealloc/pagealloc_build.cpp"
#include "slab_names.h"
#define SLUB_HOST_BUILD 1
#include "../../../mm/slub.cpp"
#include "../../../mm/slab_common.cpp"
#include "slab_fixture.h"

void slab_teardown()
{
    kmem_cache *s, *t;
    list_for_each_entry_safe(s, t, &slab_caches, cache_link) {
        free_cpu_records(s->cpu_state);
        kfree(s->shuffle_offsets);
    }
    INIT_LIST_HEAD(&slab_caches);
    memset(kmalloc_caches, 0, sizeof(kmalloc_caches));
    slab_state = DOWN;
    slab_node_mask = {0};
    kmem_cache_cache = kmem_cache_node_cache = nullptr;
    pa_teardown();
}

void slab_setup(unsigned long mb)
{
    slab_teardown();
    pa_setup(pa_one_node(mb));
    init_on_free = false;
    slab_nomerge = false;
    kmem_cache_init();
    host_log_take();
}

unsigned long slab_free_pages()
{
    zone *z = pa_zone(0, ZONE_NORMAL);
    return pa_free_pages(z) + pa_pcp_pages(z);
}
