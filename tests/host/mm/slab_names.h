/*
 * Each macro rewrites later uses of a name in the including source, so allocator and tests meet at
 * the slub_ symbols; text ahead of the include keeps the plain name.
 */
#pragma once
// The slab allocator's names that the shared host library also defines.
#define kmem_cache slub_kmem_cache
#define kmalloc slub_kmalloc
#define kzalloc slub_kzalloc
#define kfree slub_kfree
#define krealloc slub_krealloc
#define ksize slub_ksize
#define kmem_cache_create slub_kmem_cache_create
#define kmem_cache_destroy slub_kmem_cache_destroy
#define kmem_cache_alloc slub_kmem_cache_alloc
#define kmem_cache_alloc_lru slub_kmem_cache_alloc_lru
#define kmem_cache_free slub_kmem_cache_free
#define kmem_cache_alloc_bulk slub_kmem_cache_alloc_bulk
#define kmem_cache_free_bulk slub_kmem_cache_free_bulk
#define slab_is_available slub_slab_is_available
bool slab_is_available(void);
