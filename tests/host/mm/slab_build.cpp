// The slab allocator built into this test program on top of the page
// allocator over simulated memory. The shared host library has its own
// kmalloc and object caches, so the allocator's public names are renamed here.
// the stack store sizes itself by the host library's free-buffer count
#define nr_free_buffer_pages slab_pa_nr_free_buffer_pages
#define alloc_large_system_hash slab_pa_alloc_large_system_hash
#include <host/containers.h>
#include "pagealloc_build.cpp"
#undef alloc_large_system_hash
#undef nr_free_buffer_pages
#include "slab_names.h"
#define SLUB_HOST_BUILD 1
#include "../../../mm/slub.cpp"
#include "../../../mm/slab_common.cpp"
#include "../../../mm/slub_debug.cpp"
#include "../../../mm/slub_sysfs.cpp"
#include "slab_fixture.h"
#include <cstring>
#include <cstdlib>
#include <map>
#include <string>

// No call stacks on the host: the stack store would keep its pages in the
// simulated memory, which every test lays anew (the image stores real ones).
__attribute__((weak)) unsigned int stack_trace_save(unsigned long *store, unsigned int size, unsigned int skipnr)
{
    return 0;
}

// A sysfs of names: the directories and links made under any kset.
std::map<std::string, kobject *> slab_host_dirs;
std::map<std::string, kobject *> slab_host_links;
static kobject host_kernel_kobj;
kobject *kernel_kobj = &host_kernel_kobj;
void kobject_init(kobject *kobj, const kobj_type *ktype)
{
    kobj->ktype = ktype;
    kref_init(&kobj->kref);
    kobj->state_initialized = 1;
}
int kobject_init_and_add(kobject *kobj, const kobj_type *ktype, kobject *parent, const char *fmt, ...)
{
    char name[64];
    va_list ap;
    va_start(ap, fmt);
    host_vsnprintf(name, sizeof(name), fmt, ap);
    va_end(ap);
    kobject_init(kobj, ktype);
    if (slab_host_dirs.count(name))
        return -EEXIST;
    slab_host_dirs[name] = kobj;
    kobj->state_in_sysfs = 1;
    return 0;
}
void kobject_del(kobject *kobj)
{
    for (auto it = slab_host_dirs.begin(); it != slab_host_dirs.end();)
        it = it->second == kobj ? slab_host_dirs.erase(it) : std::next(it);
    for (auto it = slab_host_links.begin(); it != slab_host_links.end();)
        it = it->second == kobj ? slab_host_links.erase(it) : std::next(it);
    kobj->state_in_sysfs = 0;
}
static void host_kobject_release(kref *k)
{
    kobject *kobj = container_of(k, kobject, kref);
    if (kobj->ktype && kobj->ktype->release)
        kobj->ktype->release(kobj);
}
void kobject_put(kobject *kobj) { kref_put(&kobj->kref, host_kobject_release); }
kset *kset_create_and_add(const char *name, const kset_uevent_ops *uevent_ops, kobject *parent_kobj)
{
    static kset host_slab_kset;
    return &host_slab_kset;
}
int sysfs_create_link(kobject *kobj, kobject *target, const char *name)
{
    if (slab_host_links.count(name) || slab_host_dirs.count(name))
        return -EEXIST;
    slab_host_links[name] = target;
    return 0;
}
void sysfs_remove_link(kobject *kobj, const char *name) { slab_host_links.erase(name); }

// Pointers into the simulated memory are in the linear map.
bool slab_host_lm_address(const void *p)
{
    unsigned long frames = 0;
    for (auto &r : pa_ranges)
        frames = max(frames, r.end_pfn - host_mem_map_pfn);
    return (const char *)p >= host_phys_mem && (const char *)p < host_phys_mem + frames * PAGE_SIZE;
}

char slab_usercopy_abort_text[256];
__attribute__((weak)) void usercopy_abort(const char *name, const char *detail, bool to_user, unsigned long offset,
                                          unsigned long len)
{
    host_snprintf(slab_usercopy_abort_text, sizeof(slab_usercopy_abort_text), "%s %s %lu %lu", name,
                  detail ? detail : "-", offset, len);
    throw slab_usercopy_abort_text;
}

void slab_teardown()
{
    kmem_cache *s, *t;
    // slabs and objects an earlier test freed through RCU or a work item
    // must be back before the allocators they belong to are reset: run
    // late, they would free into the next test's page allocator
    rcu_barrier();
    host_flush_workqueue();
    list_for_each_entry_safe(s, t, &slab_caches, cache_link) {
        // names of caches a test left behind (boot caches have constant ones)
        if (!(s->flags & SLAB_KMALLOC_CACHE) && s != kmem_cache_cache && s != kmem_cache_node_cache)
            kfree_const(s->name);
        free_cpu_records(s->cpu_state);
        kfree(s->shuffle_offsets);
    }
    INIT_LIST_HEAD(&slab_caches);
    while (alias_list) {
        saved_alias *al = alias_list;
        alias_list = al->next;
        kfree(al);
    }
    slab_kset = nullptr;
    slab_host_dirs.clear();
    slab_host_links.clear();
    memset(kmalloc_caches, 0, sizeof(kmalloc_caches));
    slab_state = DOWN;
    slub_debug = 0;
    slub_debug_string = nullptr;
    disable_higher_order_debug = false;
    slub_debug_enabled = false;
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
