#pragma once
// General-purpose object allocation (kmalloc and friends). The slab
// allocator provides them in the kernel; host builds back them with malloc
// and can inject failures (tests/host/support).
#include <ovrel/gfp.h>
#include <ovrel/compiler.h>

[[nodiscard]] void *kmalloc(size_t size, gfp_t flags);
[[nodiscard]] void *kzalloc(size_t size, gfp_t flags);
[[nodiscard]] void *kcalloc(size_t n, size_t size, gfp_t flags);
[[nodiscard]] void *kmalloc_array(size_t n, size_t size, gfp_t flags);
[[nodiscard]] void *krealloc(const void *p, size_t new_size, gfp_t flags);
void kfree(const void *p);
size_t ksize(const void *p);
// kmalloc on a NUMA node (NUMA_NO_NODE: any node).
[[nodiscard]] void *__kmalloc_node(size_t size, gfp_t flags, int node);
// What a zero-size kmalloc answers: not null, but never to be dereferenced.
#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)
[[nodiscard]] void *kmemdup(const void *src, size_t len, gfp_t flags);
[[nodiscard]] char *kstrdup(const char *s, gfp_t flags);
[[nodiscard]] char *kstrndup(const char *s, size_t max, gfp_t flags);
[[nodiscard]] void *kvmalloc(size_t size, gfp_t flags);
[[nodiscard]] void *kvzalloc(size_t size, gfp_t flags);
void kvfree(const void *p);
// Falls back to vmalloc for sizes the slab allocator cannot provide.
[[nodiscard]] void *kvmalloc_node(size_t size, gfp_t flags, int node);
// Whether kmalloc works yet.
bool slab_is_available(void);
// Start-up: after the page allocator; after interrupts are first enabled.
void kmem_cache_init(void);
void kmem_cache_init_late(void);

// Object caches: fixed-size objects of one kind (XArray and maple-tree nodes,
// ...). A constructor, when given, runs on every new object; objects must be
// handed back in the state the constructor leaves them in.
struct kmem_cache;
struct list_lru;
typedef unsigned int slab_flags_t;
#define SLAB_HWCACHE_ALIGN ((slab_flags_t)0x2000U)
#define SLAB_RECLAIM_ACCOUNT ((slab_flags_t)0x20000U)
#define SLAB_PANIC_ON_FAILURE ((slab_flags_t)0x40000U)
#define SLAB_SANITY_CHECKS ((slab_flags_t)0x100U)
#define SLAB_RED_ZONE ((slab_flags_t)0x400U)
#define SLAB_POISON ((slab_flags_t)0x800U)
#define SLAB_KMALLOC_CACHE ((slab_flags_t)0x1000U)
#define SLAB_CACHE_DMA ((slab_flags_t)0x4000U)
#define SLAB_CACHE_DMA32 ((slab_flags_t)0x8000U)
#define SLAB_STORE_USER ((slab_flags_t)0x10000U)
#define SLAB_DESTROY_BY_RCU ((slab_flags_t)0x80000U)
#define SLAB_SPREAD ((slab_flags_t)0x100000U)
#define SLAB_TRACE ((slab_flags_t)0x200000U)
#define SLAB_NO_LEAK_TRACE ((slab_flags_t)0x800000U)
#define SLAB_MEMCG_ACCOUNT ((slab_flags_t)0x4000000U)
#define SLAB_NO_DEBUG_OPTIONS ((slab_flags_t)0x10000000U)
#define SLAB_LOCKLESS_PAIR ((slab_flags_t)0x40000000U)
#define SLAB_POISON_OBJECT ((slab_flags_t)0x80000000U)

[[nodiscard]] kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
                                            slab_flags_t flags, void (*ctor)(void *));
// The same with a window [useroffset, useroffset + usersize) of each object
// that run-time-sized user copies may touch; without one they may touch none.
[[nodiscard]] kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
                                                     slab_flags_t flags, unsigned int useroffset,
                                                     unsigned int usersize, void (*ctor)(void *));
void kmem_cache_destroy(kmem_cache *cache);
[[nodiscard]] void *kmem_cache_alloc(kmem_cache *cache, gfp_t flags);
// With a list_lru, the memory cgroup's list for the object exists afterwards.
[[nodiscard]] void *kmem_cache_alloc_lru(kmem_cache *cache, list_lru *lru, gfp_t flags);
void kmem_cache_free(kmem_cache *cache, void *obj);
[[nodiscard]] static inline void *kmem_cache_zalloc(kmem_cache *cache, gfp_t flags)
{
    return kmem_cache_alloc(cache, flags | __GFP_ZERO);
}
// Fills objs with count objects, all or nothing: answers count, or 0.
[[nodiscard]] int kmem_cache_alloc_bulk(kmem_cache *cache, gfp_t flags, size_t count, void **objs);
void kmem_cache_free_bulk(kmem_cache *cache, size_t count, void **objs);
// The copy may be the argument itself when it lies in read-only data;
// kfree_const frees only real copies.
[[nodiscard]] const char *kstrdup_const(const char *s, gfp_t flags);
void kfree_const(const void *p);
