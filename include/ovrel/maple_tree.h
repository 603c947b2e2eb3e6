#pragma once
// The maple tree: a B-tree of ranges. Every unsigned long index maps to one
// entry; consecutive indices holding the same entry form one range stored
// once. Readers may walk it under RCU alone in a tree with MAPLE_FLAG_RCU;
// writers are serialised by the tree's lock (the mtree_* functions take it)
// or by an external lock of the owner (the mas_* functions expect it held).
//
// Entries use the XArray encoding: words whose two low bits are 10 are
// internal and never handed out as data, except the zero entry (a
// placeholder that the plain lookups report as NULL).
#include <ovrel/xarray.h>

// Tree flags.
#define MAPLE_FLAG_ALLOC_RANGE 0x01U // track gaps in the nodes above the leaves
#define MAPLE_FLAG_RCU 0x02U         // readers run concurrently with writers
#define MAPLE_FLAG_HEIGHT_OFFSET 2
#define MAPLE_FLAG_HEIGHT_MASK 0x7cU
#define MAPLE_FLAG_LOCK_MASK 0x300U
#define MAPLE_FLAG_LOCK_EXTERN 0x300U // the owner serialises writers itself
#define MT_FLAGS_ALLOC_RANGE MAPLE_FLAG_ALLOC_RANGE
#define MT_FLAGS_USE_RCU MAPLE_FLAG_RCU
#define MT_FLAGS_LOCK_EXTERN MAPLE_FLAG_LOCK_EXTERN
#define MAPLE_HEIGHT_MAX 31

enum maple_type {
    MAPLE_DENSE = 0,
    MAPLE_LEAF_64 = 1,
    MAPLE_RANGE_64 = 2,
    MAPLE_ARANGE_64 = 3,
};

#define MAPLE_NODE_SLOTS 31
#define MAPLE_RANGE64_SLOTS 16
#define MAPLE_ARANGE64_SLOTS 10
#define MAPLE_ALLOC_SLOTS 30
#define MAPLE_NODE_MASK 255UL
#define MAPLE_NO_GAP 15

extern const unsigned char mt_slots[];
extern const unsigned char mt_pivots[];
extern const unsigned char mt_min_slots[];

// Encoded node references (node address | type << 3 | 4) and parent words
// are opaque pointer types.
struct maple_enode;
struct maple_pnode;

struct maple_metadata {
    unsigned char end; // offset of the last used slot
    unsigned char gap; // offset of the largest gap (allocation-range nodes)
};

struct maple_range_64 {
    maple_pnode *parent;
    unsigned long pivot[MAPLE_RANGE64_SLOTS - 1];
    union {
        void *slot[MAPLE_RANGE64_SLOTS];
        struct {
            void *pad[MAPLE_RANGE64_SLOTS - 1];
            maple_metadata meta; // valid while the 16th slot is unused
        };
    };
};

struct maple_arange_64 {
    maple_pnode *parent;
    unsigned long pivot[MAPLE_ARANGE64_SLOTS - 1];
    void *slot[MAPLE_ARANGE64_SLOTS];
    unsigned long gap[MAPLE_ARANGE64_SLOTS];
    maple_metadata meta;
};

// A node of the reserve: an unused node reinterpreted.
struct maple_alloc {
    unsigned long total; // nodes in the whole reserve (head only)
    unsigned char node_count;
    unsigned int request_count;
    maple_alloc *slot[MAPLE_ALLOC_SLOTS];
};

struct maple_node {
    union {
        struct {
            maple_pnode *parent;
            void *slot[MAPLE_NODE_SLOTS];
        };
        struct {
            void *pad;
            rcu_head rcu; // freeing after a grace period
        };
        maple_range_64 mr64;
        maple_arange_64 ma64;
        maple_alloc alloc;
    };
} __aligned(256);
static_assert(sizeof(maple_node) == 256);

struct maple_tree {
    spinlock lock;
    unsigned int flags;
    void *root; // NULL, a single entry for index 0, or the root node | 2
};

#define MTREE_INIT(name, fl) { { { 0 } }, (fl), nullptr }
#define DEFINE_MTREE(name) maple_tree name = MTREE_INIT(name, 0)

static inline void mt_init_flags(maple_tree *mt, unsigned int flags)
{
    spin_lock_init(&mt->lock);
    mt->flags = flags;
    __atomic_store_n(&mt->root, (void *)nullptr, __ATOMIC_RELEASE);
}
static inline void mt_init(maple_tree *mt) { mt_init_flags(mt, 0); }
static inline bool mtree_empty(const maple_tree *mt) { return READ_ONCE(mt->root) == nullptr; }
static inline bool mt_in_rcu(const maple_tree *mt) { return mt->flags & MAPLE_FLAG_RCU; }
static inline bool mt_external_lock(const maple_tree *mt)
{
    return (mt->flags & MAPLE_FLAG_LOCK_MASK) == MAPLE_FLAG_LOCK_EXTERN;
}
static inline unsigned int mt_height(const maple_tree *mt)
{
    return (READ_ONCE(mt->flags) & MAPLE_FLAG_HEIGHT_MASK) >> MAPLE_FLAG_HEIGHT_OFFSET;
}
// Switching RCU mode: caller holds the lock.
static inline void mt_set_in_rcu(maple_tree *mt) { mt->flags |= MAPLE_FLAG_RCU; }
static inline void mt_clear_in_rcu(maple_tree *mt) { mt->flags &= ~MAPLE_FLAG_RCU; }

#define mtree_lock(mt) spin_lock(&(mt)->lock)
#define mtree_unlock(mt) spin_unlock(&(mt)->lock)

// --- the walk state ----------------------------------------------------------
#define MAPLE_STATE_START ((maple_enode *)1UL)
#define MAPLE_STATE_ROOT ((maple_enode *)5UL)
#define MAPLE_STATE_NONE ((maple_enode *)9UL)
#define MAPLE_STATE_PAUSE ((maple_enode *)17UL)
#define MAS_START MAPLE_STATE_START
#define MAS_ROOT MAPLE_STATE_ROOT
#define MAS_NONE MAPLE_STATE_NONE
#define MAS_PAUSE MAPLE_STATE_PAUSE
#define MA_ERROR(err) ((maple_enode *)(((unsigned long)(long)(err) << 2) | 2UL))

// State flags.
#define MAPLE_BULK 0x01U      // a bulk load is in progress
#define MAPLE_REBALANCE 0x02U // the last leaf of a bulk load may be deficient
#define MAPLE_PREALLOC 0x04U  // the reserve was filled in advance

struct maple_walk_state {
    maple_tree *tree;
    unsigned long index;
    unsigned long last;
    maple_enode *node;
    unsigned long min;
    unsigned long max;
    maple_alloc *alloc;
    unsigned char depth;
    unsigned char offset;
    unsigned char state_flags;
};
typedef maple_walk_state ma_state;

#define MA_STATE(name, mt, first, end)                                                    \
    maple_walk_state name = { (mt), (first), (end), MAPLE_STATE_START, 0, 0, nullptr, 0, 0, 0 }

static inline void mas_reset(ma_state *mas) { mas->node = MAPLE_STATE_START; }
static inline void mas_set_range(ma_state *mas, unsigned long start, unsigned long last)
{
    mas->index = start;
    mas->last = last;
    mas->node = MAPLE_STATE_START;
}
static inline void mas_set(ma_state *mas, unsigned long index) { mas_set_range(mas, index, index); }
static inline bool mas_is_err(const ma_state *mas)
{
    unsigned long node = (unsigned long)mas->node;
    return (node & 3) == 2 && (long)node >= (long)MA_ERROR(-MAX_ERRNO);
}
static inline bool mas_is_none(const ma_state *mas) { return mas->node == MAPLE_STATE_NONE; }
static inline bool mas_is_paused(const ma_state *mas) { return mas->node == MAPLE_STATE_PAUSE; }
static inline void mas_pause(ma_state *mas) { mas->node = MAPLE_STATE_PAUSE; }
static inline void mas_lock(ma_state *mas) __acquires(mas->tree->lock) { mtree_lock(mas->tree); }
static inline void mas_unlock(ma_state *mas) __releases(mas->tree->lock) { mtree_unlock(mas->tree); }

void maple_tree_init(void);

// Lookup and iteration.
void *mas_walk(ma_state *mas);
void *mas_next(ma_state *mas, unsigned long max);
void *mas_prev(ma_state *mas, unsigned long min);
void *mas_find(ma_state *mas, unsigned long max);
void *mas_find_rev(ma_state *mas, unsigned long min);
void *mtree_load(maple_tree *mt, unsigned long index);
void *mt_find(maple_tree *mt, unsigned long *index, unsigned long max);
void *mt_find_after(maple_tree *mt, unsigned long *index, unsigned long max);
void *mt_next(maple_tree *mt, unsigned long index, unsigned long max);
void *mt_prev(maple_tree *mt, unsigned long index, unsigned long min);

// Stores.
void *mas_store(ma_state *mas, void *entry);
[[nodiscard]] int mas_store_gfp(ma_state *mas, void *entry, gfp_t gfp);
void mas_store_prealloc(ma_state *mas, void *entry);
void *mas_insert(ma_state *mas, void *entry);
void *mas_erase(ma_state *mas);
[[nodiscard]] int mtree_store_range(maple_tree *mt, unsigned long index, unsigned long last, void *entry,
                                    gfp_t gfp);
[[nodiscard]] int mtree_store(maple_tree *mt, unsigned long index, void *entry, gfp_t gfp);
[[nodiscard]] int mtree_insert_range(maple_tree *mt, unsigned long first, unsigned long last, void *entry,
                                     gfp_t gfp);
[[nodiscard]] int mtree_insert(maple_tree *mt, unsigned long index, void *entry, gfp_t gfp);
void *mtree_erase(maple_tree *mt, unsigned long index);

// Gaps and range allocation.
[[nodiscard]] int mas_empty_area(ma_state *mas, unsigned long min, unsigned long max, unsigned long size);
[[nodiscard]] int mas_empty_area_rev(ma_state *mas, unsigned long min, unsigned long max, unsigned long size);
[[nodiscard]] int mtree_alloc_range(maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
                                    unsigned long min, unsigned long max, gfp_t gfp);
[[nodiscard]] int mtree_alloc_rrange(maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
                                     unsigned long min, unsigned long max, gfp_t gfp);

// Node reserve and destruction.
[[nodiscard]] int mas_preallocate(ma_state *mas, void *entry, gfp_t gfp);
[[nodiscard]] int mas_expected_entries(ma_state *mas, unsigned long nr_entries);
bool mas_nomem(ma_state *mas, gfp_t gfp);
void mas_destroy(ma_state *mas);
unsigned long mas_allocated(const ma_state *mas);
void __mt_destroy(maple_tree *mt);
void mtree_destroy(maple_tree *mt);

#define mas_for_each(mas, entry, max) while (((entry) = mas_find((mas), (max))) != nullptr)
#define mt_for_each(mt, entry, index, max)                                                \
    for (index = 0, entry = mt_find(mt, &(index), max); entry; entry = mt_find_after(mt, &(index), max))
