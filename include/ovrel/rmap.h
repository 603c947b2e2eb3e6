#pragma once
// Reverse mapping: from a page back to every user mapping of it.
//
// Anonymous pages find their mappings through an anon_vma: each anonymous
// folio's `mapping` word points at one (plus the low "anonymous" bit), and
// each anon_vma keeps an interval tree of anon_vma_chain records, one per
// memory area that may hold pages created under it. Fork links the child's
// areas into the parent's anon_vmas and gives the child its own for new
// pages. File pages are found through their file mapping's tree of areas.
//
// Locking: only the root anon_vma's rwsem is ever taken; it covers every
// anon_vma of the tree, their interval trees and chain records. Order: the
// mmap lock, then the root rwsem, then page-table locks.
#include <ovrel/types.h>
#include <ovrel/atomic.h>
#include <ovrel/list.h>
#include <ovrel/rbtree.h>
#include <ovrel/rwsem.h>
#include <ovrel/mm_types.h>

struct vm_area_struct;
struct mm_struct;
struct mem_cgroup;

// The root of anonymous reverse mapping for a set of areas. Records are
// type-stable under RCU: a freed one may become another anon_vma at once,
// but its memory is not returned to the page allocator before a grace
// period, so lockless readers may look at ref_count and root safely.
struct anon_vma {
    anon_vma *root;          // root of the tree of anon_vmas; itself for a root
    rw_semaphore rwsem;      // taken on the root only
    atomic_t ref_count;      // 1 for the creator, +1 on the root per descendant
    unsigned long child_count;       // anon_vmas whose parent is this one (a root counts itself)
    unsigned long active_vma_count;  // areas whose anon_vma field points here
    anon_vma *parent;        // anon_vma of the parent area at fork; itself for a root
    rb_root_cached interval_tree;    // chain records keyed by area page offsets
};

// Link between one memory area and one anon_vma whose pages it may map.
struct anon_vma_chain {
    vm_area_struct *vma;
    anon_vma *anon_vma;
    list_head area_link;        // the area's list of chains, newest first
    rb_node tree_node;          // in anon_vma->interval_tree
    unsigned long subtree_last; // largest last page offset below tree_node
};

// ---- roots: creation, clone at split and fork, teardown ----
// Gives the area an anon_vma if it has none yet: 0 or -ENOMEM.
[[nodiscard]] int anon_vma_prepare(vm_area_struct *vma);
[[nodiscard]] int __anon_vma_prepare(vm_area_struct *vma);
[[nodiscard]] int anon_vma_clone(vm_area_struct *dst, vm_area_struct *src);
[[nodiscard]] int anon_vma_fork(vm_area_struct *vma, vm_area_struct *pvma);
void unlink_anon_vmas(vm_area_struct *vma);
// Creates the anon_vma and anon_vma_chain slab caches (from mm start-up).
void anon_vma_init(void);
void __put_anon_vma(anon_vma *av);
void anon_vma_ctor(void *obj);
void anon_vma_chain_link(vm_area_struct *vma, anon_vma_chain *avc, anon_vma *av);

// Drop a reference; the last one frees the record (and its root's reference).
static inline void put_anon_vma(anon_vma *av)
{
    if (atomic_dec_and_test(&av->ref_count))
        __put_anon_vma(av);
}
static inline void get_anon_vma(anon_vma *av) { atomic_inc(&av->ref_count); }

static inline void anon_vma_lock_write(anon_vma *av) __no_thread_safety_analysis // the root's lock, chosen at run time
{
    down_write(&av->root->rwsem);
}
static inline void anon_vma_unlock_write(anon_vma *av) __no_thread_safety_analysis // as above
{
    up_write(&av->root->rwsem);
}
static inline void anon_vma_lock_read(anon_vma *av) __no_thread_safety_analysis // as above
{
    down_read(&av->root->rwsem);
}
static inline void anon_vma_unlock_read(anon_vma *av) __no_thread_safety_analysis // as above
{
    up_read(&av->root->rwsem);
}

// ---- the interval tree of chain records ----
void anon_vma_interval_tree_insert(anon_vma_chain *node, rb_root_cached *root);
void anon_vma_interval_tree_remove(anon_vma_chain *node, rb_root_cached *root);
anon_vma_chain *anon_vma_interval_tree_iter_first(rb_root_cached *root, unsigned long first,
                                                  unsigned long last);
anon_vma_chain *anon_vma_interval_tree_iter_next(anon_vma_chain *node, unsigned long first,
                                                 unsigned long last);
#define anon_vma_interval_tree_foreach(avc, root, start, last)                  \
    for (avc = anon_vma_interval_tree_iter_first(root, start, last); avc;      \
         avc = anon_vma_interval_tree_iter_next(avc, start, last))

// ---- adding and removing page mappings (caller holds the PTE lock) ----
// Flags of page_add_anon_rmap.
typedef int rmap_t;
#define RMAP_NONE 0x0
#define RMAP_EXCLUSIVE 0x1 // the page is mapped by this address space only
#define RMAP_COMPOUND 0x2  // the whole folio is mapped by one entry

void page_add_new_anon_rmap(page *pg, vm_area_struct *vma, unsigned long address);
void page_add_anon_rmap(page *pg, vm_area_struct *vma, unsigned long address, rmap_t flags);
void page_add_file_rmap(page *pg, vm_area_struct *vma, bool compound);
void page_remove_rmap(page *pg, vm_area_struct *vma, bool compound);
void hugepage_add_new_anon_rmap(page *pg, vm_area_struct *vma, unsigned long address);
void hugepage_add_anon_rmap(page *pg, vm_area_struct *vma, unsigned long address, rmap_t flags);
void page_move_anon_rmap(page *pg, vm_area_struct *vma);
// User address of the page in the area, or -EFAULT.
[[nodiscard]] unsigned long page_address_in_vma(page *pg, vm_area_struct *vma);
// The middle-level entry slot for the address, or null when an upper level is missing.
u64 *mm_find_pmd(mm_struct *mm, unsigned long address);

// Folio forms of the same operations, for callers that hold a folio and map
// it with `nr` consecutive page-table entries starting at page `pg`.
void folio_add_new_anon_rmap(folio *f, vm_area_struct *vma, unsigned long address);
void folio_add_anon_rmap_ptes(folio *f, page *pg, int nr, vm_area_struct *vma,
                              unsigned long address, rmap_t flags);
static inline void folio_add_anon_rmap_pte(folio *f, page *pg, vm_area_struct *vma,
                                           unsigned long address, rmap_t flags)
{
    folio_add_anon_rmap_ptes(f, pg, 1, vma, address, flags);
}
void folio_add_file_rmap_ptes(folio *f, page *pg, int nr, vm_area_struct *vma);
static inline void folio_add_file_rmap_pte(folio *f, page *pg, vm_area_struct *vma)
{
    folio_add_file_rmap_ptes(f, pg, 1, vma);
}
void folio_remove_rmap_ptes(folio *f, page *pg, int nr, vm_area_struct *vma);
static inline void folio_remove_rmap_pte(folio *f, page *pg, vm_area_struct *vma)
{
    folio_remove_rmap_ptes(f, pg, 1, vma);
}

// ---- finding a folio's anon_vma ----
struct rmap_walk_request;
anon_vma *folio_get_anon_vma(folio *f);
anon_vma *folio_lock_anon_vma_read(folio *f, rmap_walk_request *rwc);

// ---- reverse-map walks ----
// Filled by the caller of rmap_walk.
struct rmap_walk_request {
    void *arg;           // passed to per_area and skip_area
    bool try_lock_only;  // never sleep for the mapping's lock
    bool contended;      // out: try_lock_only made the walk give up
    bool (*per_area)(folio *f, vm_area_struct *vma, unsigned long address, void *arg);
    int (*stop_test)(folio *f);
    anon_vma *(*lock_anon)(folio *f, rmap_walk_request *rwc);
    bool (*skip_area)(vm_area_struct *vma, void *arg);
};

// Unmap flags (the arg of the unmap and migrate walks).
enum ttu_flags {
    UNMAP_SPLIT_HUGE_PMD = 0x4,
    UNMAP_IGNORE_MLOCK = 0x8,
    UNMAP_SYNC = 0x10,
    UNMAP_HWPOISON = 0x20,
    UNMAP_BATCH_FLUSH = 0x40,
    UNMAP_RMAP_LOCKED = 0x80,
};

void rmap_walk(folio *f, rmap_walk_request *rwc);
void rmap_walk_locked(folio *f, rmap_walk_request *rwc);
void try_to_unmap(folio *f, unsigned int flags);
void try_to_migrate(folio *f, unsigned int flags);
// Areas that referenced the folio; 1 when its lock is held elsewhere, -1
// when the walk gave up on a contended lock.
int folio_referenced(folio *f, int is_locked, mem_cgroup *memcg, unsigned long *vm_flags);
int folio_mkclean(folio *f);
int pfn_mkclean_range(unsigned long pfn, unsigned long nr_pages, unsigned long pgoff,
                      vm_area_struct *vma);
// Stop test of the unmap walks: the folio is no longer mapped anywhere.
int page_not_mapped(folio *f);
