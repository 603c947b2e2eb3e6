#pragma once
// Node encoding helpers shared by the maple tree's read and write sides.
#include <ovrel/maple_tree.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/kernel.h>

extern kmem_cache *maple_node_cache;

#define MAPLE_PARENT_ROOT 0x1UL
#define MAPLE_ENODE_NODE 0x4UL // set on every reference a writer makes
#define MAPLE_ROOT_NODE 0x2UL  // the root marker in the tree's root word

static inline maple_node *mte_to_node(const maple_enode *enode)
{
    return (maple_node *)((unsigned long)enode & ~MAPLE_NODE_MASK);
}
static inline maple_type mte_node_type(const maple_enode *enode)
{
    return (maple_type)(((unsigned long)enode >> 3) & 0xf);
}
static inline maple_enode *mt_mk_node(const maple_node *node, maple_type type)
{
    return (maple_enode *)((unsigned long)node | ((unsigned long)type << 3) | MAPLE_ENODE_NODE);
}
static inline void *mte_mk_root(const maple_enode *enode) { return (void *)((unsigned long)enode | MAPLE_ROOT_NODE); }
static inline maple_enode *mte_safe_root(const void *root)
{
    return (maple_enode *)((unsigned long)root & ~MAPLE_ROOT_NODE);
}
// The root word holds a node: above 4096 with low bits 10.
static inline bool mt_root_is_node(const void *root) { return xa_is_node(root); }
static inline bool ma_is_leaf(maple_type type) { return type < MAPLE_RANGE_64; }
static inline bool mt_is_alloc(const maple_tree *mt) { return mt->flags & MAPLE_FLAG_ALLOC_RANGE; }
static inline maple_type mt_inner_type(const maple_tree *mt)
{
    return mt_is_alloc(mt) ? MAPLE_ARANGE_64 : MAPLE_RANGE_64;
}
static inline void mt_set_height(maple_tree *mt, unsigned int height)
{
    unsigned int flags = mt->flags & ~MAPLE_FLAG_HEIGHT_MASK;
    WRITE_ONCE(mt->flags, flags | (height << MAPLE_FLAG_HEIGHT_OFFSET));
}

static inline unsigned long *ma_pivots(maple_node *node, maple_type type)
{
    switch (type) {
    case MAPLE_ARANGE_64:
        return node->ma64.pivot;
    case MAPLE_RANGE_64:
    case MAPLE_LEAF_64:
        return node->mr64.pivot;
    default:
        return nullptr;
    }
}
static inline void **ma_slots(maple_node *node, maple_type type)
{
    switch (type) {
    case MAPLE_ARANGE_64:
        return node->ma64.slot;
    case MAPLE_RANGE_64:
    case MAPLE_LEAF_64:
        return node->mr64.slot;
    default:
        return node->slot;
    }
}
static inline unsigned long *ma_gaps(maple_node *node, maple_type type)
{
    return type == MAPLE_ARANGE_64 ? node->ma64.gap : nullptr;
}
static inline maple_metadata *ma_meta(maple_node *node, maple_type type)
{
    return type == MAPLE_ARANGE_64 ? &node->ma64.meta : &node->mr64.meta;
}
static inline unsigned char ma_meta_end(maple_node *node, maple_type type)
{
    return READ_ONCE(ma_meta(node, type)->end);
}
static inline unsigned char ma_meta_gap(maple_node *node, maple_type type)
{
    return READ_ONCE(ma_meta(node, type)->gap);
}
static inline void ma_set_meta(maple_node *node, maple_type type, unsigned char end, unsigned char gap)
{
    maple_metadata *meta = ma_meta(node, type);
    meta->end = end;
    meta->gap = gap;
}

static inline unsigned long mt_read(const unsigned long *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
static inline void *mt_slot(void **slots, unsigned int offset)
{
    return __atomic_load_n(&slots[offset], __ATOMIC_ACQUIRE);
}

// A node is dead once its parent word holds its own address. Readers check
// it after reading the node's data.
static inline bool ma_dead_node(maple_node *node)
{
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    maple_node *parent = (maple_node *)((unsigned long)__atomic_load_n(&node->parent, __ATOMIC_RELAXED) &
                                        ~MAPLE_NODE_MASK);
    return parent == node;
}
static inline void mte_set_node_dead(maple_node *node)
{
    __atomic_store_n(&node->parent, (maple_pnode *)node, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}
static inline bool ma_is_root_parent(const maple_pnode *parent) { return (unsigned long)parent & MAPLE_PARENT_ROOT; }
static inline maple_pnode *ma_parent_word(const maple_node *parent, unsigned int slot)
{
    return (maple_pnode *)((unsigned long)parent | ((unsigned long)slot << 3) | 6UL);
}
static inline maple_node *ma_parent_node(const maple_pnode *p) { return (maple_node *)((unsigned long)p & ~MAPLE_NODE_MASK); }
static inline unsigned int ma_parent_slot(const maple_pnode *p)
{
    unsigned long v = (unsigned long)p;
    if (v & 2)
        return (v >> 3) & 0x1f;
    return (v >> 2) & 0x3f;
}

// The offset of the last used slot.
static inline unsigned char ma_data_end(maple_node *node, maple_type type, unsigned long *pivots,
                                        unsigned long max)
{
    if (type == MAPLE_ARANGE_64)
        return ma_meta_end(node, type);
    if (type == MAPLE_DENSE)
        return MAPLE_NODE_SLOTS - 1;
    unsigned char offset = mt_pivots[type] - 1;
    unsigned long piv = mt_read(&pivots[offset]);
    if (!piv)
        return ma_meta_end(node, type);
    if (piv == max)
        return offset;
    return mt_pivots[type];
}

// The range of slot `offset` in a node covering min..max.
static inline unsigned long ma_slot_min(const unsigned long *pivots, unsigned int offset, unsigned long min)
{
    return offset ? mt_read(&pivots[offset - 1]) + 1 : min;
}
static inline unsigned long ma_slot_max(const unsigned long *pivots, unsigned int offset, unsigned char end,
                                        unsigned long max)
{
    return offset < end ? mt_read(&pivots[offset]) : max;
}

void mt_free_rcu(rcu_head *head);
// Frees a dead node after a grace period.
void ma_free_rcu(maple_node *node);
// Frees every node of a dead subtree (now, or after a grace period).
void mt_destroy_walk(maple_enode *enode, maple_tree *mt, bool free_now);
maple_node *mas_pop_node(ma_state *mas);
void mas_push_node(ma_state *mas, maple_node *used);
void mas_node_count_gfp(ma_state *mas, int count, gfp_t gfp);
void *mas_start(ma_state *mas);
void *mtree_range_walk(ma_state *mas);
void *mas_state_walk(ma_state *mas);
// Walks from the root to the range that holds index; a walk that met a dead
// node (a concurrent writer replaced it) starts again from the root.
static inline void *mas_walk_from_root(ma_state *mas, unsigned long index)
{
    void *entry;
    do {
        mas->node = MAPLE_STATE_START;
        mas->index = index;
        entry = mas_state_walk(mas);
    } while (mas->node == MAPLE_STATE_START);
    return entry;
}
void mas_set_err(ma_state *mas, long err);
unsigned long mas_leaf_max_gap(maple_node *node, maple_type type, unsigned long min, unsigned long max);
void mas_rebalance_last_leaf(ma_state *mas);
