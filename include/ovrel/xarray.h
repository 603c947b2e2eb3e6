/*
 * Stores a sparse map from index to entry as a tree of 64-slot nodes and offers two ways to work
 * on it. The xas_ calls move a caller-owned cursor, whose node field records the place reached, a
 * special state or an error number. The xa_ calls take just the array and an index. A lookup
 * starts at the head entry and spends six index bits per node to pick a slot, until it meets an
 * entry that is not a node. A cursor starts in the restart state, so its first operation walks
 * down from the head.
 */
#pragma once
// The XArray: maps every unsigned long index to one pointer-sized entry.
// Readers walk it under RCU without a lock; writers hold `lock`. The radix
// tree and the IDR share its nodes and its entry encoding.
//
// Entries are told apart by their two low bits: 00 a pointer (or NULL),
// x1 a value entry ((v << 1) | 1), 10 an internal entry ((n << 2) | 2):
// siblings (n 0..62), the retry entry (256), the zero entry (257), node
// entries (node address + 2, above 4096) and error entries (n -1..-4095).
#include <ovrel/bug.h>
#include <ovrel/compiler.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/gfp.h>
#include <ovrel/list.h>
#include <ovrel/rcupdate.h>
#include <ovrel/spinlock.h>

#define XA_CHUNK_SHIFT 6
#define XA_CHUNK_SIZE (1UL << XA_CHUNK_SHIFT)
#define XA_CHUNK_MASK (XA_CHUNK_SIZE - 1)
#define XA_MAX_MARKS 3
// One long holds a mark bit for each of the 64 slots, so this must grow if XA_CHUNK_SHIFT goes
// above 6.
#define XA_MARK_LONGS 1

typedef unsigned int xa_mark_t;
#define XA_MARK_0 ((xa_mark_t)0U)
#define XA_MARK_1 ((xa_mark_t)1U)
#define XA_MARK_2 ((xa_mark_t)2U)
// Not a real mark but a search filter that accepts any present entry. It lies outside 0..2, so it
// must not be used to index marks[] or passed to XA_FLAG_MARK, where it would shift bit 27 up to
// bit 35, out of the 32-bit word.
#define XA_PRESENT ((xa_mark_t)8U)
#define XA_MARK_MAX XA_MARK_2
#define XA_FREE_MARK XA_MARK_0

// Flags of an array (`flags`, a gfp_t-typed word).
#define XA_FLAG_LOCK_IRQ ((gfp_t)1U)
#define XA_FLAG_LOCK_BH ((gfp_t)2U)
#define XA_FLAG_TRACK_FREE ((gfp_t)4U)
#define XA_FLAG_ZERO_BUSY ((gfp_t)8U)
#define XA_FLAG_ALLOC_WRAPPED ((gfp_t)16U)
#define XA_FLAG_ACCOUNT ((gfp_t)32U)
// The marks of the whole array share the flags word with the options: marks 0, 1 and 2 take bits
// 27, 28 and 29, clear of the option bits 0 to 5.
#define XA_FLAG_MARK(mark) ((gfp_t)(0x8000000U << (unsigned)(mark)))
#define XA_FLAGS_LOCK_IRQ XA_FLAG_LOCK_IRQ
#define XA_FLAGS_LOCK_BH XA_FLAG_LOCK_BH
#define XA_FLAGS_TRACK_FREE XA_FLAG_TRACK_FREE
#define XA_FLAGS_ZERO_BUSY XA_FLAG_ZERO_BUSY
#define XA_FLAGS_ALLOC_WRAPPED XA_FLAG_ALLOC_WRAPPED
#define XA_FLAGS_ACCOUNT XA_FLAG_ACCOUNT
#define XA_FLAGS_MARK(mark) XA_FLAG_MARK(mark)
// Id-allocating arrays: every index starts free; ALLOC1 keeps index 0 busy.
#define XA_FLAGS_ALLOC (XA_FLAG_TRACK_FREE | XA_FLAG_MARK(XA_FREE_MARK))
// Unlike XA_FLAGS_ALLOC, this leaves the free mark's bit clear at the start. An empty ALLOC array
// has flags 0x8000004 and xa_marked(xa, XA_FREE_MARK) is true; an empty ALLOC1 array has flags 0xC
// and it is false.
#define XA_FLAGS_ALLOC1 (XA_FLAG_TRACK_FREE | XA_FLAG_ZERO_BUSY)

struct xarray {
    spinlock lock;
    gfp_t flags;   /* protected by lock */
    void *head;    /* written under lock with release stores; read under RCU */
};

#define XARRAY_INIT(name, fl) { { { 0 } }, (fl), nullptr }
#define DEFINE_XARRAY_FLAGS(name, fl) xarray name = XARRAY_INIT(name, fl)
#define DEFINE_XARRAY(name) DEFINE_XARRAY_FLAGS(name, 0)
#define DEFINE_XARRAY_ALLOC(name) DEFINE_XARRAY_FLAGS(name, XA_FLAGS_ALLOC)
#define DEFINE_XARRAY_ALLOC1(name) DEFINE_XARRAY_FLAGS(name, XA_FLAGS_ALLOC1)

// Takes no lock, so it must run before anyone else can reach the array. It overwrites head without
// freeing anything, so an array that still holds nodes would leak them.
static inline void xa_init_flags(xarray *xa, gfp_t flags)
{
    spin_lock_init(&xa->lock);
    xa->flags = flags;
    xa->head = nullptr;
}
static inline void xa_init(xarray *xa) { xa_init_flags(xa, 0); }
// A snapshot taken without the lock: unless the caller holds it, a writer can change the answer at
// once.
static inline bool xa_empty(const xarray *xa) { return READ_ONCE(xa->head) == nullptr; }
static inline bool xa_marked(const xarray *xa, xa_mark_t mark) { return READ_ONCE(xa->flags) & XA_FLAG_MARK(mark); }

// --- entry encoding ------------------------------------------------------
static inline void *xa_mk_value(unsigned long v) { return (void *)((v << 1) | 1); }
// Undoes xa_mk_value: 5 is stored as 11, and 11 >> 1 gives 5 again. The value 0 is stored as 1, so
// it stays distinct from an empty slot. The shift drops the top bit, so only values below 2^63
// survive the round trip.
static inline unsigned long xa_to_value(const void *entry) { return (unsigned long)entry >> 1; }
static inline bool xa_is_value(const void *entry) { return (unsigned long)entry & 1; }
// The pointer must be 4-byte aligned and the tag 0, 1 or 3. Tag 2 would make the result look like
// an internal entry. Tags 1 and 3 make xa_is_value true, so one array cannot tell tagged pointers
// from value entries.
static inline void *xa_tag_pointer(void *p, unsigned long tag) { return (void *)((unsigned long)p | tag); }
static inline void *xa_untag_pointer(void *entry) { return (void *)((unsigned long)entry & ~3UL); }
static inline unsigned int xa_pointer_tag(void *entry) { return (unsigned long)entry & 3UL; }

// For example, 256 becomes 1026 (the retry entry) and 257 becomes 1030 (the zero entry).
static inline void *xa_mk_internal(unsigned long v) { return (void *)((v << 2) | 2); }
static inline unsigned long xa_to_internal(const void *entry) { return (unsigned long)entry >> 2; }
static inline bool xa_is_internal(const void *entry) { return ((unsigned long)entry & 3) == 2; }

#define XA_RETRY_ENTRY xa_mk_internal(256)
#define XA_ZERO_ENTRY xa_mk_internal(257)
#define XA_ENTRY_RETRY XA_RETRY_ENTRY
#define XA_ENTRY_ZERO XA_ZERO_ENTRY

static inline bool xa_is_zero(const void *entry) { return entry == XA_ZERO_ENTRY; }
static inline bool xa_is_retry(const void *entry) { return entry == XA_RETRY_ENTRY; }
static inline bool xa_is_err(const void *entry)
{
    // Error entries sit at the very top of the address range: the compare is unsigned and starts
    // at (-4095 << 2) | 2, which is -16378. Node addresses lie below that, so they are not
    // mistaken for errors.
    return xa_is_internal(entry) && (unsigned long)entry >= (unsigned long)xa_mk_internal(-MAX_ERRNO);
}
// The error number of an error entry, 0 for any other entry.
static inline int xa_err(const void *entry)
{
    // The shift is unsigned and clears the two top bits, but the cast keeps only the low 32, which
    // restores the sign. For -12 the entry is -46; shifted right by 2 its low word is 0xFFFFFFF4,
    // again -12.
    if (xa_is_err(entry))
        return (int)((unsigned long)entry >> 2);
    return 0;
}
// Typed as a node pointer so that an error fits in the cursor's node field. The cast to long
// widens the sign first; without it the upper half of the word could be lost.
#define XA_ERROR(errno) ((xa_node *)(((unsigned long)(long)(errno) << 2) | 2UL))

static inline void *xa_mk_sibling(unsigned int offset) { return xa_mk_internal(offset); }
static inline unsigned long xa_to_sibling(const void *entry) { return xa_to_internal(entry); }
static inline bool xa_is_sibling(const void *entry)
{
    // A sibling names the slot that holds the real entry of a multi-slot range. With a range in
    // slots 8 to 11, slots 9 to 11 hold xa_mk_sibling(8), which is 34. The real entry comes before
    // its siblings, so slot 63 is never named and the bound is 63.
    return xa_is_internal(entry) && entry < xa_mk_sibling(XA_CHUNK_SIZE - 1);
}
// Error entries are internal and above 4096 too, so they pass this test; rule them out with
// xa_is_err where one can occur.
static inline bool xa_is_node(const void *entry) { return xa_is_internal(entry) && (unsigned long)entry > 4096; }
// Siblings and the retry entry: refused by the plain store interface.
static inline bool xa_is_advanced(const void *entry) { return xa_is_internal(entry) && entry <= XA_RETRY_ENTRY; }
// A zero entry keeps an index occupied without a value; this shows it to callers as empty.
static inline void *xa_zero_to_null(void *entry) { return xa_is_zero(entry) ? nullptr : entry; }

// --- nodes ---------------------------------------------------------------
struct list_lru;
struct radix_tree_node {
    u8 shift;      // index bits below this node (0 in a leaf)
    u8 offset;     // slot number in the parent
    u8 count;      // non-NULL slots
    u8 nr_values;  // slots holding value entries
    radix_tree_node *parent; // NULL at the top; read under RCU
    xarray *array;           // owning array; 1 once handed to RCU for freeing
    // The two members share storage, so a node must be off private_list before rcu_head is used.
    union {
        list_head private_list; // the owner's list (shadow-entry LRU)
        rcu_head rcu_head;      // freeing after a grace period
    };
    void *slots[XA_CHUNK_SIZE];
    unsigned long marks[XA_MAX_MARKS][XA_MARK_LONGS];
};
typedef radix_tree_node xa_node;
#define XA_RCU_FREE ((xarray *)1)

// Valid only for an entry known to be a node, since nothing is checked here. Subtracting 2 undoes
// the tag xa_mk_node sets, which relies on nodes being at least 4-byte aligned.
static inline xa_node *xa_to_node(const void *entry) { return (xa_node *)((unsigned long)entry - 2); }
static inline void *xa_mk_node(const xa_node *node) { return (void *)((unsigned long)node | 2); }

// The acquire load pairs with the writer's release store: a reader that sees a new node here also
// sees the contents written before it was published.
static inline void *xa_head(const xarray *xa) { return __atomic_load_n(&xa->head, __ATOMIC_ACQUIRE); }
// Returns the raw slot, which may be a sibling, retry, zero or node entry, so the caller has to
// sort these out. The offset must be below 64; it is not checked.
static inline void *xa_entry(const xarray *xa, const xa_node *node, unsigned int offset)
{
    return __atomic_load_n(&node->slots[offset], __ATOMIC_ACQUIRE);
}
static inline xa_node *xa_parent(const xarray *xa, const xa_node *node)
{
    return __atomic_load_n(&node->parent, __ATOMIC_ACQUIRE);
}

// The slab cache of nodes (created by radix_tree_init).
struct kmem_cache;
extern kmem_cache *radix_tree_node_cachep;

// --- the cursor -------------------------------------------------------------
typedef void (*xa_update_node_t)(xa_node *node);

struct xa_state {
    xarray *xa;
    unsigned long index;
    // Together with sibs this gives the size of the range worked on: sibs + 1 slots in a node
    // whose shift is this value. Both are 0 for a single index.
    u8 shift;
    u8 sibs;
    u8 offset;
    u8 pad;
    xa_node *node;   // a node, NULL (the head), or a state below
    xa_node *alloc;  // preallocated nodes, chained through parent
    xa_update_node_t update;
    list_lru *lru;
};

#define XAS_STATE_BOUNDS ((xa_node *)1UL)
// Both states have the low bit set, so neither reads as an error or a node. This one also has bit
// 1 set, which xas_frozen tests.
#define XAS_STATE_RESTART ((xa_node *)3UL)
#define XAS_BOUNDS XAS_STATE_BOUNDS
#define XAS_RESTART XAS_STATE_RESTART

#define __XA_STATE(array, idx, sh, sb) { (array), (idx), (sh), (sb), 0, 0, XAS_RESTART, nullptr, nullptr, nullptr }
#define XA_STATE(name, array, index) xa_state name = __XA_STATE(array, index, 0, 0)
// Splits an order into a tree level and a run of slots. Order 9 at index 1000 gives index 512,
// shift 6 and sibs 7: eight slots of 64 indices make 512. Order 64 gives shift 60 and sibs 15, and
// its index is set to 0 directly because shifting a 64-bit word by 64 is undefined.
#define XA_STATE_ORDER(name, array, index, order)                                           \
    xa_state name = __XA_STATE(array,                                                        \
                               (order) >= 64 ? 0UL : ((index) >> (order)) << (order),        \
                               (order) - ((order) % XA_CHUNK_SHIFT),                          \
                               (1U << ((order) % XA_CHUNK_SHIFT)) - 1)

static inline int xas_error(const xa_state *xas) { return xa_err(xas->node); }
// The error replaces the position, so the cursor must be reset or set to an index before it can
// walk again.
static inline void xas_set_err(xa_state *xas, long err) { xas->node = XA_ERROR(err); }
// True for bounds, restart and errors. NULL counts as valid, because it means the cursor stands on
// the head entry itself; use xas_is_node before dereferencing.
static inline bool xas_invalid(const xa_state *xas) { return (unsigned long)xas->node & 3; }
static inline bool xas_valid(const xa_state *xas) { return !xas_invalid(xas); }
static inline bool xas_is_node(const xa_state *xas) { return xas_valid(xas) && xas->node; }
static inline bool xas_not_node(const xa_node *node) { return ((unsigned long)node & 3) || !node; }
// True for restart and for errors, whose low bits are 3 and 2; false for bounds, NULL and real
// nodes.
static inline bool xas_frozen(const xa_node *node) { return (unsigned long)node & 2; }
// True for NULL, bounds and restart (0, 1 and 3). Errors are huge as addresses, so they give
// false, as do nodes.
static inline bool xas_top(const xa_node *node) { return node <= XAS_RESTART; }
static inline void xas_reset(xa_state *xas) { xas->node = XAS_RESTART; }
// Also clears an error or end state. Shift and sibs are kept, so a cursor set up for a larger
// order keeps that order; use xas_set_order to change it.
static inline void xas_set(xa_state *xas, unsigned long index)
{
    xas->index = index;
    xas->node = XAS_RESTART;
}
static inline void xas_set_order(xa_state *xas, unsigned long index, unsigned int order)
{
    xas->index = order < BITS_PER_LONG ? (index >> order) << order : 0;
    xas->shift = order - (order % XA_CHUNK_SHIFT);
    xas->sibs = (1U << (order % XA_CHUNK_SHIFT)) - 1;
    xas->node = XAS_RESTART;
}
static inline void xas_set_update(xa_state *xas, xa_update_node_t update) { xas->update = update; }
static inline void xas_set_lru(xa_state *xas, list_lru *lru) { xas->lru = lru; }
// A retry entry restarts the walk; zero entries are skipped by iterators.
static inline bool xas_retry(xa_state *xas, const void *entry)
{
    // The position is still good here, so the cursor is left alone and the caller's loop just goes
    // on to the next entry.
    if (xa_is_zero(entry))
        return true;
    if (!xa_is_retry(entry))
        return false;
    // The node that held a retry entry may no longer be part of the tree, so the position is
    // dropped. The index stays, and the next walk looks up the same one again from the head.
    xas_reset(xas);
    return true;
}

void *xas_start(xa_state *xas);
void *xas_descend(xa_state *xas, xa_node *node);
void *xas_load(xa_state *xas);
void xas_pause(xa_state *xas);
void *__xas_next(xa_state *xas);
void *__xas_prev(xa_state *xas);
void *xas_find(xa_state *xas, unsigned long max);
void *xas_find_marked(xa_state *xas, unsigned long max, xa_mark_t mark);
void *xas_find_conflict(xa_state *xas);
bool xas_get_mark(const xa_state *xas, xa_mark_t mark);
void xas_set_mark(const xa_state *xas, xa_mark_t mark);
void xas_clear_mark(const xa_state *xas, xa_mark_t mark);
void xas_init_marks(const xa_state *xas);
int xas_get_order(xa_state *xas);
void *xas_store(xa_state *xas, void *entry);
void xas_create_range(xa_state *xas);
bool xas_nomem(xa_state *xas, gfp_t gfp);
bool __xas_nomem(xa_state *xas, gfp_t gfp);
void xas_destroy(xa_state *xas);
void xas_split_alloc(xa_state *xas, void *entry, unsigned int order, gfp_t gfp);
void xas_split(xa_state *xas, void *entry, unsigned int order);

static inline void *xas_next(xa_state *xas) { return __xas_next(xas); }
static inline void *xas_prev(xa_state *xas) { return __xas_prev(xas); }
// Re-reads the entry at the cursor's slot.
static inline void *xas_reload(xa_state *xas)
{
    xa_node *node = xas->node;
    if (!node)
        return xa_head(xas->xa);
    // Picks this level's six bits: index 1000 is slot 15 in a node with shift 6 and slot 40 in a
    // leaf.
    unsigned int offset = (xas->index >> node->shift) & XA_CHUNK_MASK;
    void *entry = xa_entry(xas->xa, node, offset);
    // One step is enough, since a sibling names the slot of the real entry directly.
    if (xa_is_sibling(entry))
        entry = xa_entry(xas->xa, node, xa_to_sibling(entry));
    return entry;
}

// The arguments are evaluated again on each step, so they must have no side effects. A reader
// without the lock should pass each entry to xas_retry and continue when it returns true.
#define xas_for_each(xas, entry, max) \
    for (entry = xas_find(xas, max); entry; entry = xas_find(xas, max))
#define xas_for_each_marked(xas, entry, max, mark) \
    for (entry = xas_find_marked(xas, max, mark); entry; entry = xas_find_marked(xas, max, mark))

#define xa_lock(xa) spin_lock(&(xa)->lock)
#define xa_unlock(xa) spin_unlock(&(xa)->lock)
#define xa_lock_irq(xa) spin_lock_irq(&(xa)->lock)
#define xa_unlock_irq(xa) spin_unlock_irq(&(xa)->lock)
#define xa_lock_bh(xa) spin_lock_bh(&(xa)->lock)
#define xa_unlock_bh(xa) spin_unlock_bh(&(xa)->lock)
#define xa_lock_irqsave(xa, fl) spin_lock_irqsave(&(xa)->lock, fl)
#define xa_unlock_irqrestore(xa, fl) spin_unlock_irqrestore(&(xa)->lock, fl)
#define xas_lock(xas) xa_lock((xas)->xa)
#define xas_unlock(xas) xa_unlock((xas)->xa)
#define xas_lock_irq(xas) xa_lock_irq((xas)->xa)
#define xas_unlock_irq(xas) xa_unlock_irq((xas)->xa)
#define xas_lock_bh(xas) xa_lock_bh((xas)->xa)
#define xas_unlock_bh(xas) xa_unlock_bh((xas)->xa)
#define xas_lock_irqsave(xas, fl) xa_lock_irqsave((xas)->xa, fl)
#define xas_unlock_irqrestore(xas, fl) xa_unlock_irqrestore((xas)->xa, fl)

// --- the locked interface ---------------------------------------------------
// Id ranges for allocation; passed by value in one word (max in the low half).
struct xa_id_limit {
    u32 max;
    u32 min;
};
// Takes the minimum first although the struct stores the maximum first; XA_LIMIT(1, 100) fills max
// with 100 and min with 1.
#define XA_LIMIT(mn, mx) (xa_id_limit{ (u32)(mx), (u32)(mn) })
#define xa_limit_32b XA_LIMIT(0, UINT_MAX)
#define xa_limit_31b XA_LIMIT(0, INT_MAX)
#define xa_limit_16b XA_LIMIT(0, USHRT_MAX)

void *xa_load(xarray *xa, unsigned long index);
void *xa_store(xarray *xa, unsigned long index, void *entry, gfp_t gfp);
void *__xa_store(xarray *xa, unsigned long index, void *entry, gfp_t gfp);
void *xa_erase(xarray *xa, unsigned long index);
void *__xa_erase(xarray *xa, unsigned long index);
void *__xa_cmpxchg(xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp);
[[nodiscard]] int __xa_insert(xarray *xa, unsigned long index, void *entry, gfp_t gfp);
void *xa_store_range(xarray *xa, unsigned long first, unsigned long last, void *entry, gfp_t gfp);
[[nodiscard]] int __xa_alloc(xarray *xa, u32 *id, void *entry, xa_id_limit limit, gfp_t gfp);
[[nodiscard]] int __xa_alloc_cyclic(xarray *xa, u32 *id, void *entry, xa_id_limit limit, u32 *next,
                                    gfp_t gfp);
void xa_set_mark(xarray *xa, unsigned long index, xa_mark_t mark);
void __xa_set_mark(xarray *xa, unsigned long index, xa_mark_t mark);
void xa_clear_mark(xarray *xa, unsigned long index, xa_mark_t mark);
void __xa_clear_mark(xarray *xa, unsigned long index, xa_mark_t mark);
bool xa_get_mark(xarray *xa, unsigned long index, xa_mark_t mark);
void *xa_find(xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter);
void *xa_find_after(xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter);
unsigned int xa_extract(xarray *xa, void **dst, unsigned long start, unsigned long max, unsigned int n,
                        xa_mark_t filter);
int xa_get_order(xarray *xa, unsigned long index);
void xa_delete_node(xa_node *node, xa_update_node_t update);
void xa_destroy(xarray *xa);

static inline void *xa_cmpxchg(xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp)
{
    // This is the plain lock, which leaves interrupts and bottom halves enabled. For an array also
    // locked from those contexts, take the matching lock variant and call __xa_cmpxchg directly;
    // the same goes for the three wrappers below.
    xa_lock(xa);
    void *curr = __xa_cmpxchg(xa, index, old, entry, gfp);
    xa_unlock(xa);
    return curr;
}
[[nodiscard]] static inline int xa_insert(xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
    xa_lock(xa);
    int err = __xa_insert(xa, index, entry, gfp);
    xa_unlock(xa);
    return err;
}
[[nodiscard]] static inline int xa_alloc(xarray *xa, u32 *id, void *entry, xa_id_limit limit, gfp_t gfp)
{
    xa_lock(xa);
    int err = __xa_alloc(xa, id, entry, limit, gfp);
    xa_unlock(xa);
    return err;
}
[[nodiscard]] static inline int xa_alloc_cyclic(xarray *xa, u32 *id, void *entry, xa_id_limit limit,
                                                u32 *next, gfp_t gfp)
{
    xa_lock(xa);
    int err = __xa_alloc_cyclic(xa, id, entry, limit, next, gfp);
    xa_unlock(xa);
    return err;
}

// The index must be an unsigned long variable, as its address is passed: it sets where the search
// starts and receives where the entry was found. The first search includes start, later ones begin
// after the last hit. The macro holds no lock around the body, so the caller must keep the entry
// alive while using it.
#define xa_for_each_range(xa, index, entry, start, last)                                 \
    for (index = (start), entry = xa_find(xa, &index, last, XA_PRESENT); entry;          \
         entry = xa_find_after(xa, &index, last, XA_PRESENT))
#define xa_for_each_start(xa, index, entry, start) xa_for_each_range(xa, index, entry, start, ULONG_MAX)
#define xa_for_each(xa, index, entry) xa_for_each_start(xa, index, entry, 0)
#define xa_for_each_marked(xa, index, entry, filter)                                      \
    for (index = 0, entry = xa_find(xa, &index, ULONG_MAX, filter); entry;               \
         entry = xa_find_after(xa, &index, ULONG_MAX, filter))

// After a store gave up for want of memory (caller holds the lock): removes
// the empty nodes its attempts created, leaving the array as it was.
void xa_prune_empty(xarray *xa);
