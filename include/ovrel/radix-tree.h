#pragma once
// The radix tree: the older index interface, sharing the XArray's root
// record, nodes and entry encoding. Callers serialise writers themselves
// (these functions take no lock); readers walk under RCU. Every item can
// carry three tags, summarised upwards through the nodes' mark bitmaps and
// the root's flag bits 27-29.
#include <ovrel/xarray.h>
#include <ovrel/percpu.h>

typedef xarray radix_tree_root;

#define RADIX_TREE_MAP_SHIFT XA_CHUNK_SHIFT
#define RADIX_TREE_MAP_SIZE (1UL << RADIX_TREE_MAP_SHIFT)
#define RADIX_TREE_MAP_MASK (RADIX_TREE_MAP_SIZE - 1)
#define RADIX_TREE_MAX_TAGS XA_MAX_MARKS
#define RADIX_TREE_TAG_LONGS XA_MARK_LONGS
#define RADIX_TREE_ENTRY_MASK 3UL
#define RADIX_TREE_INTERNAL_NODE 2UL
#define RADIX_TREE_RETRY XA_RETRY_ENTRY
// Levels a 64-bit index needs, and the nodes a preload reserves.
#define RADIX_TREE_MAX_PATH 11
#define RADIX_TREE_PRELOAD_SIZE (RADIX_TREE_MAX_PATH * 2 - 1)

// Root flags: bit 2 marks an IDR; bits 27.. are the root tags.
#define ROOT_IS_IDR ((gfp_t)4)
#define ROOT_TAG_SHIFT 27U
#define RADIX_TREE_GFP_MASK 0x7fffff0U

#define RADIX_TREE_INIT(name, mask) XARRAY_INIT(name, mask)
#define RADIX_TREE(name, mask) radix_tree_root name = RADIX_TREE_INIT(name, mask)
#define INIT_RADIX_TREE(root, mask) xa_init_flags(root, mask)

static inline bool radix_tree_empty(const radix_tree_root *root) { return READ_ONCE(root->head) == nullptr; }
static inline bool radix_tree_is_internal_node(const void *ptr)
{
    return ((unsigned long)ptr & RADIX_TREE_ENTRY_MASK) == RADIX_TREE_INTERNAL_NODE;
}
static inline bool radix_tree_exception(const void *arg) { return (unsigned long)arg & RADIX_TREE_ENTRY_MASK; }

// Per-CPU reserve of nodes for insertions made under a spinlock.
struct radix_tree_preload_pool {
    unsigned int nr;
    radix_tree_node *nodes; // chained through parent
};
DECLARE_PER_CPU(radix_tree_preload_pool, radix_tree_preloads);

// The iteration cursor.
struct radix_tree_iter {
    unsigned long index;      // current index
    unsigned long next_index; // one past the current chunk
    unsigned long tags;       // tagged walks: tag bits from the current slot on
    radix_tree_node *node;    // node of the chunk; NULL for the head
};

#define RADIX_TREE_ITER_TAG_MASK 0x0fU
#define RADIX_TREE_ITER_TAGGED 0x10U
#define RADIX_TREE_ITER_CONTIG 0x20U

void radix_tree_init(void);
void radix_tree_node_ctor(void *arg);
void radix_tree_node_rcu_free(rcu_head *head);
int radix_tree_cpu_dead(unsigned int cpu);

[[nodiscard]] int radix_tree_insert(radix_tree_root *root, unsigned long index, void *item);
void *__radix_tree_lookup(const radix_tree_root *root, unsigned long index, radix_tree_node **nodep,
                          void ***slotp);
void *radix_tree_lookup(const radix_tree_root *root, unsigned long index);
void **radix_tree_lookup_slot(const radix_tree_root *root, unsigned long index);
void __radix_tree_replace(radix_tree_root *root, radix_tree_node *node, void **slot, void *item);
void radix_tree_replace_slot(radix_tree_root *root, void **slot, void *item);
void radix_tree_iter_replace(radix_tree_root *root, const radix_tree_iter *iter, void **slot, void *item);
void radix_tree_iter_delete(radix_tree_root *root, radix_tree_iter *iter, void **slot);
void *radix_tree_delete_item(radix_tree_root *root, unsigned long index, void *item);
void *radix_tree_delete(radix_tree_root *root, unsigned long index);
bool __radix_tree_delete(radix_tree_root *root, radix_tree_node *node, void **slot);
unsigned int radix_tree_gang_lookup(const radix_tree_root *root, void **results, unsigned long first_index,
                                    unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(const radix_tree_root *root, void **results,
                                        unsigned long first_index, unsigned int max_items, unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(const radix_tree_root *root, void ***results,
                                             unsigned long first_index, unsigned int max_items,
                                             unsigned int tag);
[[nodiscard]] int radix_tree_preload(gfp_t gfp_mask);
[[nodiscard]] int radix_tree_maybe_preload(gfp_t gfp_mask);
[[nodiscard]] int __radix_tree_preload(gfp_t gfp_mask, unsigned int nr);
// Ends a preload section; the kernel is not preempted involuntarily, so
// there is nothing to undo.
static inline void radix_tree_preload_end(void) {}
void *radix_tree_tag_set(radix_tree_root *root, unsigned long index, unsigned int tag);
void *radix_tree_tag_clear(radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tag_get(const radix_tree_root *root, unsigned long index, unsigned int tag);
void radix_tree_iter_tag_clear(radix_tree_root *root, const radix_tree_iter *iter, unsigned int tag);
int radix_tree_tagged(const radix_tree_root *root, unsigned int tag);
void **radix_tree_next_chunk(const radix_tree_root *root, radix_tree_iter *iter, unsigned flags);
void **radix_tree_iter_resume(void **slot, radix_tree_iter *iter);

// Nodes are freed after a grace period (shared with the IDR).
void radix_tree_node_free(radix_tree_node *node);
[[nodiscard]] radix_tree_node *radix_tree_node_alloc(gfp_t gfp_mask, radix_tree_node *parent,
                                                     radix_tree_root *root, unsigned int shift,
                                                     unsigned int offset, unsigned int count,
                                                     unsigned int nr_values);

static inline void **radix_tree_iter_init(radix_tree_iter *iter, unsigned long start)
{
    iter->index = 0;
    iter->next_index = start;
    return nullptr;
}
static inline long radix_tree_chunk_size(const radix_tree_iter *iter) { return iter->next_index - iter->index; }
// Makes the next chunk lookup start again at the current index.
[[nodiscard]] static inline void **radix_tree_iter_retry(radix_tree_iter *iter)
{
    iter->next_index = iter->index;
    iter->tags = 0;
    return nullptr;
}
static inline void **radix_tree_next_slot(void **slot, radix_tree_iter *iter, unsigned flags)
{
    if (flags & RADIX_TREE_ITER_TAGGED) {
        iter->tags >>= 1;
        if (unlikely(!iter->tags))
            return nullptr;
        if (likely(iter->tags & 1UL)) {
            iter->index++;
            return slot + 1;
        }
        if (!(flags & RADIX_TREE_ITER_CONTIG)) {
            unsigned int offset = __builtin_ctzl(iter->tags);
            iter->tags >>= offset++;
            iter->index += offset;
            return slot + offset;
        }
    } else {
        long count = radix_tree_chunk_size(iter);
        while (--count > 0) {
            slot++;
            iter->index++;
            if (likely(__atomic_load_n(slot, __ATOMIC_ACQUIRE)))
                return slot;
            if (flags & RADIX_TREE_ITER_CONTIG) {
                iter->next_index = 0;
                break;
            }
        }
    }
    return nullptr;
}

#define radix_tree_for_each_slot(slot, root, iter, start)                                 \
    for (slot = radix_tree_iter_init(iter, start); slot || (slot = radix_tree_next_chunk(root, iter, 0)); \
         slot = radix_tree_next_slot(slot, iter, 0))
#define radix_tree_for_each_tagged(slot, root, iter, start, tag)                          \
    for (slot = radix_tree_iter_init(iter, start);                                        \
         slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_TAGGED | (tag))); \
         slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_TAGGED | (tag)))
#define radix_tree_for_each_contig(slot, root, iter, start)                               \
    for (slot = radix_tree_iter_init(iter, start);                                        \
         slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_CONTIG));     \
         slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_CONTIG))

static inline void *radix_tree_deref_slot(void **slot) { return __atomic_load_n(slot, __ATOMIC_ACQUIRE); }
static inline bool radix_tree_deref_retry(const void *arg) { return unlikely(radix_tree_is_internal_node(arg)); }
