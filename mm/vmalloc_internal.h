#pragma once
// State and helpers shared by the files of the vmalloc allocator: the
// address-space trees (vmap_area.cpp), areas and their pages (vmalloc.cpp),
// vm_map_ram blocks (vmap_block.cpp) and the reports and boot set-up
// (vmalloc_info.cpp).
//
// Locking, outermost first: vmap_purge_lock (mutex) -> vmap_area_lock ->
// purge_vmap_area_lock; vmap_purge_lock -> free_vmap_area_lock. The three
// spinlocks are not otherwise nested.
#include <ovrel/vmalloc.h>
#include <ovrel/spinlock.h>
#include <ovrel/mutex.h>
#include <ovrel/atomic.h>
#include <ovrel/slab.h>

// Busy ranges (vm set for areas), protected by vmap_area_lock.
extern spinlock vmap_area_lock;
extern rb_root vmap_area_root __guarded_by(vmap_area_lock);
extern list_head vmap_area_list __guarded_by(vmap_area_lock);
// Lazily freed ranges awaiting a TLB flush, protected by purge_vmap_area_lock.
extern spinlock purge_vmap_area_lock;
extern list_head purge_vmap_area_list __guarded_by(purge_vmap_area_lock);
// Free ranges (augmented by subtree_max_size), under free_vmap_area_lock.
extern spinlock free_vmap_area_lock;
extern rb_root free_vmap_area_root __guarded_by(free_vmap_area_lock);
extern list_head free_vmap_area_list __guarded_by(free_vmap_area_lock);
// Serialises purges and the vmallocinfo walk.
extern mutex vmap_purge_lock;
extern atomic_long_t vmap_lazy_nr;
extern bool vmap_initialized;
extern kmem_cache *vmap_area_cachep;
// Areas registered before vmalloc_init, sorted by address.
extern vm_struct *vmlist;

// The reclaim-related allocation flags passed on to nested allocations.
#define GFP_RECLAIM_MASK                                                                   \
    (__GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_ATOMIC | __GFP_DIRECT_RECLAIM |              \
     __GFP_KSWAPD_RECLAIM | __GFP_NOWARN | __GFP_RETRY_MAYFAIL | __GFP_NOFAIL |           \
     __GFP_NORETRY | __GFP_MEMALLOC | __GFP_NOMEMALLOC)
static_assert(GFP_RECLAIM_MASK == 0xbeee0);

static inline unsigned long va_size(const vmap_area *va) { return va->va_end - va->va_start; }

// Caller holds vmap_area_lock.
vmap_area *__find_vmap_area(unsigned long addr) __requires(vmap_area_lock);
// The lowest busy area ending above addr; caller holds vmap_area_lock.
vmap_area *find_vmap_area_exceed_addr(unsigned long addr) __requires(vmap_area_lock);
void insert_vmap_area(vmap_area *va, rb_root *root, list_head *head);
void insert_vmap_area_augment(vmap_area *va, rb_node *from, rb_root *root, list_head *head);
void unlink_va(vmap_area *va, rb_root *root);
void unlink_va_augment(vmap_area *va, rb_root *root);
// Merges va into the free tree (with propagation); the surviving record, or
// none on an overlap. Caller holds free_vmap_area_lock.
vmap_area *merge_or_add_vmap_area_augment(vmap_area *va, rb_root *root, list_head *head)
    __requires(free_vmap_area_lock);
// Lowest-fit search and carve of [start, start + size) out of the free tree;
// answers the start, or vend when nothing fits. Caller holds free_vmap_area_lock.
unsigned long __alloc_vmap_area(rb_root *root, list_head *head, unsigned long size,
                                unsigned long align, unsigned long vstart, unsigned long vend)
    __requires(free_vmap_area_lock);
// Carves exactly [nva_start, nva_start + size) out of va: 0, or -1.
int va_clip(rb_root *root, list_head *head, vmap_area *va, unsigned long nva_start,
            unsigned long size);
// Busy -> free at once, for ranges that were never mapped.
void free_vmap_area(vmap_area *va);
// Caller holds vmap_purge_lock.
bool __purge_vmap_area_lazy(unsigned long start, unsigned long end) __requires(vmap_purge_lock);
void purge_fragmented_blocks_allcpus(void);
// The per-CPU records of the blocks and the deferred frees.
void vmap_block_init_cpus(void);
void vfree_deferred_init_cpus(void);
// Ranges that must never be handed out although nothing registered them
// (the running kernel image): added to the early list by vmalloc_init.
void vmap_reserve_boot_ranges(void);
// Frees the pages and records of a detached area.
void __vunmap(const void *addr, int deallocate_pages);

