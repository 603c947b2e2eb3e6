// Host object caches over kmalloc, so that kmalloc's failure injection
// applies to them too. Objects are aligned as the cache asks; the pointer
// kmalloc gave is kept in the word before each object.
#include <ovrel/slab.h>
#include <ovrel/bug.h>
#include <ovrel/panic.h>
#include <host/slab.h>
#include <atomic>

struct kmem_cache {
    const char *name;
    unsigned int size, align;
    slab_flags_t flags;
    void (*ctor)(void *);
    std::atomic<long> live;
};

kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
                              slab_flags_t flags, void (*ctor)(void *))
{
    kmem_cache *c = new kmem_cache;
    c->name = name;
    c->size = size;
    c->align = align < 8 ? 8 : align;
    c->flags = flags;
    c->ctor = ctor;
    c->live = 0;
    return c;
}

// The host does not check user copies: the window is not kept.
kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
                                       slab_flags_t flags, unsigned int useroffset, unsigned int usersize,
                                       void (*ctor)(void *))
{
    return kmem_cache_create(name, size, align, flags, ctor);
}

void kmem_cache_destroy(kmem_cache *cache)
{
    if (!cache)
        return;
    WARN_ON(cache->live != 0);
    delete cache;
}

long host_kmem_cache_live(kmem_cache *cache) { return cache->live; }

void *kmem_cache_alloc(kmem_cache *cache, gfp_t flags)
{
    char *raw = (char *)kmalloc(cache->size + cache->align + sizeof(void *), flags & ~__GFP_ZERO);
    if (!raw)
        return nullptr;
    uintptr_t obj = ((uintptr_t)raw + sizeof(void *) + cache->align - 1) & ~(uintptr_t)(cache->align - 1);
    ((void **)obj)[-1] = raw;
    if (flags & __GFP_ZERO)
        memset((void *)obj, 0, cache->size);
    else if (cache->ctor)
        cache->ctor((void *)obj);
    else
        memset((void *)obj, 0xa5, cache->size); // catch readers of uninitialised objects
    cache->live++;
    return (void *)obj;
}

void *kmem_cache_alloc_lru(kmem_cache *cache, list_lru *lru, gfp_t flags)
{
    return kmem_cache_alloc(cache, flags);
}

void kmem_cache_free(kmem_cache *cache, void *obj)
{
    if (!obj)
        return;
    cache->live--;
    kfree(((void **)obj)[-1]);
}

int kmem_cache_alloc_bulk(kmem_cache *cache, gfp_t flags, size_t count, void **objs)
{
    for (size_t i = 0; i < count; i++) {
        objs[i] = kmem_cache_alloc(cache, flags);
        if (!objs[i]) {
            kmem_cache_free_bulk(cache, i, objs);
            return 0;
        }
    }
    return (int)count;
}

void kmem_cache_free_bulk(kmem_cache *cache, size_t count, void **objs)
{
    for (size_t i = 0; i < count; i++)
        kmem_cache_free(cache, objs[i]);
}
