#pragma once
// Host object caches: controls for tests.
struct kmem_cache;
// Objects of the cache currently handed out.
long host_kmem_cache_live(kmem_cache *cache);
