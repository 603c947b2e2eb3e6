// The XArray: the cursor walks, stores and node management, and the locked
// interface on top of them.
//
// Locking: writers hold xa->lock (the __xa_* functions expect it held and may
// drop it around a sleeping node allocation); readers need only the RCU read
// lock. Every store a reader may see is a release store, nodes are filled in
// before they are published, and nodes are freed through RCU after their
// slots were poisoned with the retry entry.
#include <ovrel/xarray.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>

// --- small helpers -----------------------------------------------------------

static inline void *xa_head_locked(const xarray *xa) { return xa->head; }
// A plain read is enough because the caller holds the array's lock, so no other writer can change
// the slot meanwhile. Walks that may run under RCU alone read slots through xa_entry() instead.
static inline void *xa_entry_locked(const xarray *xa, const xa_node *node, unsigned int offset)
{
    return node->slots[offset];
}
static inline xa_node *xa_parent_locked(const xarray *xa, const xa_node *node) { return node->parent; }
// Takes the address of a node's slot or of xa->head alike, since the head acts as the slot above
// the top node.
static inline void publish(void **slot, void *entry) { __atomic_store_n(slot, entry, __ATOMIC_RELEASE); }

// In such an array XA_FREE_MARK means "this index is free", the reverse of an ordinary mark: new
// nodes start with it set in every slot, stores have to clear it, and xas_init_marks() sets it
// again when an entry is erased.
static inline bool xa_track_free(const xarray *xa) { return xa->flags & XA_FLAG_TRACK_FREE; }
// Under this flag a lone zero entry at index 0 is kept as a NULL head: xas_shrink() folds it to
// NULL, and xas_create() turns a NULL head back into XA_ZERO_ENTRY before growing, so that slot 0
// of the new top counts as occupied.
static inline bool xa_zero_busy(const xarray *xa) { return xa->flags & XA_FLAG_ZERO_BUSY; }

// Array-wide marks share one word with the other flags, hence the atomic update. The test in front
// avoids writing that word when the bit already stands.
static inline void xa_mark_set(xarray *xa, xa_mark_t mark)
{
    if (!(xa->flags & XA_FLAG_MARK(mark)))
        __atomic_fetch_or(&xa->flags, XA_FLAG_MARK(mark), __ATOMIC_RELAXED);
}
static inline void xa_mark_clear(xarray *xa, xa_mark_t mark)
{
    if (xa->flags & XA_FLAG_MARK(mark))
        __atomic_fetch_and(&xa->flags, ~XA_FLAG_MARK(mark), __ATOMIC_RELAXED);
}

static inline unsigned long *node_marks(xa_node *node, xa_mark_t mark) { return node->marks[mark]; }
// A node keeps one bit per slot and mark, in a single word. The access is relaxed, so a mark says
// nothing about when the slot's own content becomes visible; lockless searches must cope with a
// mark and a slot that disagree.
static inline bool node_get_mark(const xa_node *node, unsigned int offset, xa_mark_t mark)
{
    return (__atomic_load_n(&node->marks[mark][0], __ATOMIC_RELAXED) >> offset) & 1;
}
// Answers whether the bit was already set.
static inline bool node_set_mark(xa_node *node, unsigned int offset, xa_mark_t mark)
{
    return __atomic_fetch_or(&node->marks[mark][0], 1UL << offset, __ATOMIC_RELAXED) & (1UL << offset);
}
// Answers whether the bit was set.
static inline bool node_clear_mark(xa_node *node, unsigned int offset, xa_mark_t mark)
{
    return __atomic_fetch_and(&node->marks[mark][0], ~(1UL << offset), __ATOMIC_RELAXED) & (1UL << offset);
}
static inline bool node_any_mark(const xa_node *node, xa_mark_t mark)
{
    return __atomic_load_n(&node->marks[mark][0], __ATOMIC_RELAXED) != 0;
}
static inline void node_mark_all(xa_node *node, xa_mark_t mark)
{
    __atomic_store_n(&node->marks[mark][0], ~0UL, __ATOMIC_RELAXED);
}

// Picks the digit of the index that belongs to this node's level. With 64-slot nodes, index 200 is
// offset 3 in a node of shift 6 and offset 8 in the leaf below it.
static inline unsigned int get_offset(unsigned long index, const xa_node *node)
{
    return (index >> node->shift) & XA_CHUNK_MASK;
}
static inline void xas_set_offset(xa_state *xas) { xas->offset = get_offset(xas->index, xas->node); }

// Moves the cursor's index to slot `offset` of its node.
static inline void xas_move_index(xa_state *xas, unsigned long offset)
{
    // Clears this level's digit and everything below it, then adds the new digit, so the index
    // lands on the first index of the slot. At shift 6, index 200 moved to offset 5 gives 320. An
    // offset of XA_CHUNK_SIZE carries into the next node's range (4096 here), which the search
    // loops rely on.
    unsigned int shift = xas->node->shift;
    xas->index &= ~(XA_CHUNK_MASK << shift) & ~((1UL << shift) - 1);
    xas->index += offset << shift;
}
// May leave the offset at XA_CHUNK_SIZE, one past the last slot; the caller has to climb to the
// parent before it reads a slot again.
static inline void xas_next_offset(xa_state *xas)
{
    xas->offset++;
    xas_move_index(xas, xas->offset);
}

static inline void *set_bounds(xa_state *xas)
{
    xas->node = XAS_BOUNDS;
    return nullptr;
}

// The largest index that can live below `entry` (a head or slot entry).
static inline unsigned long max_index(const void *entry)
{
    // An entry directly in the head covers index 0 alone. A node of shift 6 with 64 slots reaches
    // up to 64 * 64 - 1 = 4095.
    if (!xa_is_node(entry))
        return 0;
    return (XA_CHUNK_SIZE << xa_to_node(entry)->shift) - 1;
}

// The callback runs after a node's counts have changed, and also for a node that is about to be
// freed with both counts at 0, so its owner can tell from the counts what to do with it.
static inline void xas_update(xa_state *xas, xa_node *node)
{
    if (xas->update)
        xas->update(node);
}

// --- walking -----------------------------------------------------------------

void *xas_start(xa_state *xas)
{
    // A cursor that already has a position keeps it and just rereads its slot; the walk from the
    // head below is for cursors that have none.
    if (xas_valid(xas))
        return xas_reload(xas);
    if (xas_error(xas))
        return nullptr;
    void *entry = xa_head(xas->xa);
    // With no node at the top, index 0 is the one index present. Otherwise an index whose digit at
    // the top level exceeds the chunk mask lies beyond the tree: under a top of shift 6, 5000 >> 6
    // is 78, above 63.
    if (!xa_is_node(entry)) {
        if (xas->index)
            return set_bounds(xas);
    } else if ((xas->index >> xa_to_node(entry)->shift) > XA_CHUNK_MASK) {
        return set_bounds(xas);
    }
    // A null node with a usable cursor means the position is the head itself.
    xas->node = nullptr;
    return entry;
}

// Takes one step down. Sibling slots are followed to the canonical slot, and the cursor's offset
// ends up there while its index keeps the value asked for. The two may therefore differ inside a
// multi-index entry, which xas_sibling() and xas_find() take into account.
void *xas_descend(xa_state *xas, xa_node *node)
{
    unsigned int offset = get_offset(xas->index, node);
    void *entry = xa_entry(xas->xa, node, offset);
    xas->node = node;
    while (xa_is_sibling(entry)) {
        offset = xa_to_sibling(entry);
        entry = xa_entry(xas->xa, node, offset);
        // a sibling that now names a node: the tree is being reshaped
        if (node->shift && xa_is_node(entry))
            entry = XA_RETRY_ENTRY;
    }
    xas->offset = offset;
    return entry;
}

void *xas_load(xa_state *xas)
{
    void *entry = xas_start(xas);
    while (xa_is_node(entry)) {
        xa_node *node = xa_to_node(entry);
        // A cursor for a larger range stops above nodes that are smaller than its own level. The
        // node is then returned as the present content of the slot, so that xas_store() can
        // replace the whole subtree and free it.
        if (xas->shift > node->shift)
            break;
        entry = xas_descend(xas, node);
        if (node->shift == 0)
            break;
    }
    return entry;
}

// Lets an iteration give up its lock and continue later: the index moves past the current entry
// and the node is forgotten, since it may be freed in the meantime. The next search walks again
// from the head.
void xas_pause(xa_state *xas)
{
    xa_node *node = xas->node;
    if (xas_invalid(xas))
        return;
    xas->node = XAS_RESTART;
    if (node) {
        // Counts the sibling slots that belong to the current entry. For a four-slot entry at
        // offset 8 of a leaf the loop stops at offset 12, and the index moves from 8 to 12.
        unsigned int offset = xas->offset;
        while (++offset < XA_CHUNK_SIZE) {
            if (!xa_is_sibling(xa_entry(xas->xa, node, offset)))
                break;
        }
        // resume at the start of the next entry, not in the middle of it
        xas->index &= ~0UL << node->shift;
        // Past the last index the sum wraps to 0. The cursor then goes out of bounds, or the
        // iteration would begin again from the start.
        xas->index += (unsigned long)(offset - xas->offset) << node->shift;
        if (xas->index == 0)
            xas->node = XAS_BOUNDS;
    } else {
        xas->index++;
    }
}

// Moves to the next (dir 1) or previous (dir -1) index. Stepping off either
// end of a node climbs to its parent: below offset 0 the u8 offset wraps to
// 255, which no node has.
static void *xas_step(xa_state *xas, int dir)
{
    const unsigned int off_end = dir > 0 ? XA_CHUNK_SIZE : 255;
    if (!xas_frozen(xas->node))
        xas->index += dir;
    if (!xas->node)
        return set_bounds(xas);
    if (xas_not_node(xas->node))
        return xas_load(xas);
    // In a node above the leaves one slot covers many indices, so a step may stay within it: from
    // 64 to 65 at shift 6 the offset remains 1. The offset moves when the index has left the slot.
    if (xas->offset != get_offset(xas->index, xas->node))
        xas->offset += dir;
    while (xas->offset == off_end) {
        xas->offset = xas->node->offset + dir;
        xas->node = xa_parent(xas->xa, xas->node);
        if (!xas->node)
            return set_bounds(xas);
    }
    // Goes down again after a climb or into a subtree. The offset in each lower node comes from
    // the index, so a forward step enters at the first slot and a backward step at the last.
    for (;;) {
        void *entry = xa_entry(xas->xa, xas->node, xas->offset);
        if (!xa_is_node(entry))
            return entry;
        xas->node = xa_to_node(entry);
        xas_set_offset(xas);
    }
}

void *__xas_next(xa_state *xas) { return xas_step(xas, 1); }

void *__xas_prev(xa_state *xas) { return xas_step(xas, -1); }

// Returns the next present entry up to max. A cursor in the restart state may get the entry at its
// own index; one that already stands on a node gets what follows it, so repeated calls iterate.
// When nothing is left, the result is NULL and the cursor is out of bounds or already past max.
void *xas_find(xa_state *xas, unsigned long max)
{
    void *entry;
    if (xas_error(xas) || xas->node == XAS_BOUNDS)
        return nullptr;
    if (xas->index > max)
        return set_bounds(xas);
    // The cursor stood on an entry in the head, which has been reported already, and a head entry
    // has no successor.
    if (!xas->node) {
        xas->index = 1;
        return set_bounds(xas);
    } else if (xas->node == XAS_RESTART) {
        entry = xas_load(xas);
        if (entry || xas_not_node(xas->node))
            return entry;
    } else if (!xas->node->shift && xas->offset != (xas->index & XA_CHUNK_MASK)) {
        // The offset can name an entry's canonical slot while the index lies further inside it.
        // Resuming from the index avoids walking the same siblings again: with offset 8 and index
        // 10, the search goes on at slot 11.
        xas->offset = ((xas->index - 1) & XA_CHUNK_MASK) + 1;
    }

    xas_next_offset(xas);
    while (xas->node && xas->index <= max) {
        // The end of a node leads to the slot after it in the parent. The index needs no change
        // here, because xas_next_offset() has already carried it into that slot's range.
        if (unlikely(xas->offset == XA_CHUNK_SIZE)) {
            xas->offset = xas->node->offset + 1;
            xas->node = xa_parent(xas->xa, xas->node);
            continue;
        }
        entry = xa_entry(xas->xa, xas->node, xas->offset);
        if (xa_is_node(entry)) {
            xas->node = xa_to_node(entry);
            xas->offset = 0;
            continue;
        }
        // Siblings are passed over, so a multi-slot entry is reported once, at its canonical slot.
        if (entry && !xa_is_sibling(entry))
            return entry;
        xas_next_offset(xas);
    }
    if (!xas->node)
        xas->node = XAS_BOUNDS;
    return nullptr;
}

// The next slot at or after the cursor's (after it when advancing) whose
// mark is set; XA_CHUNK_SIZE if none.
static unsigned int xas_find_chunk(xa_state *xas, bool advance, xa_mark_t mark)
{
    unsigned int offset = xas->offset + (advance ? 1 : 0);
    // Answered before the shift below, as shifting a word by its full width is undefined.
    if (offset >= XA_CHUNK_SIZE)
        return XA_CHUNK_SIZE;
    unsigned long data = __atomic_load_n(&xas->node->marks[mark][0], __ATOMIC_RELAXED) >> offset;
    if (!data)
        return XA_CHUNK_SIZE;
    // With bits 2 and 9 set and a start at offset 3, the shifted word has its lowest bit at 6,
    // which gives slot 9.
    return offset + __builtin_ctzl(data);
}

// Like xas_find(), but follows mark bits from node to node instead of reading every slot. The
// final state tells two failures apart: XAS_RESTART means the search passed max, XAS_BOUNDS means
// it left the existing tree at an index still within max. __xa_alloc() depends on this, because
// with XA_FREE_MARK the latter index is free and can be used once the tree grows.
void *xas_find_marked(xa_state *xas, unsigned long max, xa_mark_t mark)
{
    bool advance = true;
    void *entry;

    if (xas_error(xas))
        return nullptr;
    if (xas->index > max)
        goto max;
    if (!xas->node) {
        xas->index = 1;
        goto out;
    } else if (xas_top(xas->node)) {
        // A fresh search includes the cursor's own index, so the first look into the node must not
        // skip the current slot.
        advance = false;
        entry = xa_head(xas->xa);
        xas->node = nullptr;
        if (xas->index > max_index(entry))
            goto out;
        if (!xa_is_node(entry)) {
            if (xa_marked(xas->xa, mark))
                return entry;
            // The head entry lacks the mark, so index 1 is the first candidate beyond it. For a
            // free search this is the id handed out when index 0 is taken.
            xas->index = 1;
            goto out;
        }
        xas->node = xa_to_node(entry);
        xas->offset = xas->index >> xas->node->shift;
    }

    while (xas->index <= max) {
        if (unlikely(xas->offset == XA_CHUNK_SIZE)) {
            xas->offset = xas->node->offset + 1;
            xas->node = xa_parent(xas->xa, xas->node);
            if (!xas->node)
                break;
            advance = false;
            continue;
        }
        // Marks sit on the canonical slot, never on siblings. A search that arrives on a sibling
        // therefore moves back to its canonical slot, and the index with it; xa_find_after()
        // filters out the entries this can bring up again.
        if (!advance) {
            entry = xa_entry(xas->xa, xas->node, xas->offset);
            if (xa_is_sibling(entry)) {
                xas->offset = xa_to_sibling(entry);
                xas_move_index(xas, xas->offset);
            }
        }
        unsigned int offset = xas_find_chunk(xas, advance, mark);
        if (offset > xas->offset) {
            advance = false;
            xas_move_index(xas, offset);
            // If the index wrapped to 0, subtracting 1 gives the largest unsigned long, which is
            // never below max, so one comparison covers both the wrap and an ordinary overrun.
            if ((xas->index - 1) >= max) // mind the wrap
                goto max;
            xas->offset = offset;
            if (offset == XA_CHUNK_SIZE)
                continue;
        }
        entry = xa_entry(xas->xa, xas->node, xas->offset);
        if (!entry && !(xa_track_free(xas->xa) && mark == XA_FREE_MARK)) {
            // A reader without the lock can see a mark whose slot is already empty. Advancing is
            // needed here, because the same bit would otherwise be found over and over.
            advance = true;
            continue;
        }
        if (!xa_is_node(entry))
            return entry;
        xas->node = xa_to_node(entry);
        xas_set_offset(xas);
    }
out:
    if (xas->index > max)
        goto max;
    return set_bounds(xas);
max:
    xas->node = XAS_RESTART;
    return nullptr;
}

// Reports, one per call, the entries that lie in the range the cursor is about to store to. It
// reads slots as a lock holder, so the array's lock must be held. NULL means none is left, and the
// cursor is then back on the first slot of its range, ready for xas_store().
void *xas_find_conflict(xa_state *xas)
{
    void *curr;
    if (xas_error(xas))
        return nullptr;
    // The cursor is on the head entry, which was the single possible conflict and has been
    // returned already.
    if (!xas->node)
        return nullptr;
    if (xas_top(xas->node)) {
        curr = xas_start(xas);
        if (!curr)
            return nullptr;
        while (xa_is_node(curr))
            curr = xas_descend(xas, xa_to_node(curr));
        if (curr)
            return curr;
    }
    // The walk ended in an empty slot of a level above the cursor's own, so nothing exists
    // anywhere in the range.
    if (xas->node->shift > xas->shift)
        return nullptr;
    for (;;) {
        if (xas->node->shift == xas->shift) {
            // The range is aligned, so its last slot has all bits of sibs set: for slots 8 to 11
            // sibs is 3, and 11 & 3 is 3.
            if ((xas->offset & xas->sibs) == xas->sibs)
                break;
        } else if (xas->offset == XA_CHUNK_MASK) {
            // A node below the cursor's level has been searched to its end; the search goes on
            // behind it in the parent until it is back at the cursor's level.
            xas->offset = xas->node->offset;
            xas->node = xa_parent_locked(xas->xa, xas->node);
            if (!xas->node)
                break;
            continue;
        }
        curr = xa_entry_locked(xas->xa, xas->node, ++xas->offset);
        if (xa_is_sibling(curr))
            continue;
        while (xa_is_node(curr)) {
            xas->node = xa_to_node(curr);
            xas->offset = 0;
            curr = xa_entry_locked(xas->xa, xas->node, 0);
        }
        if (curr)
            return curr;
    }
    // From the last slot of the range back to the first: 11 - 3 = 8.
    xas->offset -= xas->sibs;
    return nullptr;
}

// --- marks -------------------------------------------------------------------

bool xas_get_mark(const xa_state *xas, xa_mark_t mark)
{
    if (xas_invalid(xas))
        return false;
    if (!xas->node)
        return xa_marked(xas->xa, mark);
    return node_get_mark(xas->node, xas->offset, mark);
}

// Sets the mark on the slot and on the path up to the array's flags. A bit in a node implies the
// bits above it, so the climb ends at the first one already set. Needs the lock, since parents are
// read as a writer.
void xas_set_mark(const xa_state *xas, xa_mark_t mark)
{
    xa_node *node = xas->node;
    unsigned int offset = xas->offset;
    if (xas_invalid(xas))
        return;
    while (node) {
        if (node_set_mark(node, offset, mark))
            return;
        offset = node->offset;
        node = xa_parent_locked(xas->xa, node);
    }
    xa_mark_set(xas->xa, mark);
}

// The reverse climb: a parent's bit may go once no slot of the child carries the mark. If the bit
// was clear from the start, the levels above are right as they are.
void xas_clear_mark(const xa_state *xas, xa_mark_t mark)
{
    xa_node *node = xas->node;
    unsigned int offset = xas->offset;
    if (xas_invalid(xas))
        return;
    while (node) {
        if (!node_clear_mark(node, offset, mark))
            return;
        if (node_any_mark(node, mark))
            return;
        offset = node->offset;
        node = xa_parent_locked(xas->xa, node);
    }
    xa_mark_clear(xas->xa, mark);
}

// Gives the slot the marks of an empty one: everything clear, except that a free-tracking array
// sets XA_FREE_MARK so the index can be allocated again.
void xas_init_marks(const xa_state *xas)
{
    for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
        if (xa_track_free(xas->xa) && mark == XA_FREE_MARK)
            xas_set_mark(xas, mark);
        else
            xas_clear_mark(xas, mark);
    }
}

// Measures the entry by probing for siblings at distances 1, 2, 4 and so on, which works because
// entry sizes are powers of two. A four-slot entry at offset 8 has siblings at 9 and 10 but not at
// 12, so its order is 2, plus the node's shift. The cursor must be on the canonical slot.
int xas_get_order(xa_state *xas)
{
    int order = 0;
    if (!xas->node)
        return 0;
    for (;;) {
        unsigned int slot = xas->offset + (1U << order);
        if (slot >= XA_CHUNK_SIZE)
            break;
        if (!xa_is_sibling(xa_entry(xas->xa, xas->node, slot)))
            break;
        order++;
    }
    return order + xas->node->shift;
}

// --- node management ---------------------------------------------------------

void radix_tree_node_rcu_free(rcu_head *head);

// The changed array pointer marks the node as waiting to be freed. Its memory stays valid until
// the grace period ends, for readers that still stand in it.
static void xa_node_free(xa_node *node)
{
    node->array = XA_RCU_FREE;
    call_rcu(&node->rcu_head, radix_tree_node_rcu_free);
}

// Gives a never-published node back to the cache in its constructed state.
static void xa_node_discard(xa_node *node)
{
    memset(node->slots, 0, sizeof(node->slots));
    memset(node->marks, 0, sizeof(node->marks));
    node->parent = nullptr;
    INIT_LIST_HEAD(&node->private_list);
    kmem_cache_free(radix_tree_node_cachep, node);
}

// Releases the spare nodes a cursor still owns. They are chained through their parent pointers, so
// the link is read before xa_node_discard() clears it.
void xas_destroy(xa_state *xas)
{
    xa_node *next, *node = xas->alloc;
    while (node) {
        next = node->parent;
        xa_node_discard(node);
        node = next;
    }
    xas->alloc = nullptr;
}

static gfp_t xa_node_gfp(const xarray *xa, gfp_t gfp)
{
    if (xa->flags & XA_FLAG_ACCOUNT)
        gfp |= __GFP_ACCOUNT;
    return gfp;
}

// Supplies a node for the given level, from the cursor's spares if there are any. It fills in the
// header but does not link the node; the caller publishes it. The parent's count goes up here, so
// the caller must follow with the store into the parent's slot.
static void *xas_alloc(xa_state *xas, unsigned int shift)
{
    xa_node *parent = xas->node;
    xa_node *node = xas->alloc;
    if (xas_invalid(xas))
        return nullptr;
    if (node) {
        xas->alloc = node->parent;
    } else {
        // The lock is held, so this allocation must not sleep and failure is expected. The error
        // is left in the cursor for xas_nomem() or __xas_nomem(), which fetch a spare with the
        // caller's flags before the operation is tried again.
        node = (xa_node *)kmem_cache_alloc_lru(radix_tree_node_cachep, xas->lru,
                                               xa_node_gfp(xas->xa, GFP_NOWAIT | __GFP_NOWARN));
        if (!node) {
            xas_set_err(xas, -ENOMEM);
            return nullptr;
        }
    }
    if (parent) {
        node->offset = xas->offset;
        parent->count++;
        xas_update(xas, parent);
    }
    node->shift = shift;
    node->count = 0;
    node->nr_values = 0;
    node->parent = xas->node;
    node->array = xas->xa;
    return node;
}

// The largest index the cursor's operation reaches; a range that starts at
// index 0 is pushed past 0 so that it never lives in the head.
static unsigned long xas_max(xa_state *xas)
{
    unsigned long max = xas->index;
    if (xas->shift || xas->sibs) {
        // For shift 6 at index 0 the mask is 63 and equals max, so max becomes 64. That forces a
        // tree with a level of shift 6, where the range can occupy a slot. At index 64 the result
        // is simply 127.
        unsigned long mask = ((xas->sibs + 1UL) << xas->shift) - 1;
        max |= mask;
        if (mask == max)
            max++;
    }
    return max;
}

// Makes the tree tall enough for the cursor's range. The result is the shift one level above the
// top node, where xas_create() starts its descent, 0 if the head itself will do, or -ENOMEM.
static int xas_expand(xa_state *xas, void *head)
{
    xarray *xa = xas->xa;
    xa_node *node = nullptr;
    unsigned int shift = 0;
    unsigned long max = xas_max(xas);

    if (!head) {
        if (max == 0)
            return 0;
        // An empty array needs no growth step, just a starting height: for max 200 with 64-slot
        // nodes the loop stops at shift 6 and the result is 12, so xas_create() builds nodes of
        // shift 6 and 0.
        while ((max >> shift) >= XA_CHUNK_SIZE)
            shift += XA_CHUNK_SHIFT;
        return shift + XA_CHUNK_SHIFT;
    } else if (xa_is_node(head)) {
        node = xa_to_node(head);
        shift = node->shift + XA_CHUNK_SHIFT;
    }
    xas->node = nullptr;

    while (max > max_index(head)) {
        node = (xa_node *)xas_alloc(xas, shift);
        if (!node)
            return -ENOMEM;
        // The old head moves into slot 0 of a new top, which leaves its indices unchanged, and its
        // array-wide marks move into the bit for slot 0.
        node->count = 1;
        if (xa_is_value(head))
            node->nr_values = 1;
        node->slots[0] = head;
        for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
            if (xa_track_free(xa) && mark == XA_FREE_MARK) {
                // The other slots of the new top are free. Slot 0 is free too unless the array had
                // no free index left; in that case its bit is cleared and the array regains the
                // mark.
                node_mark_all(node, XA_FREE_MARK);
                if (!xa_marked(xa, XA_FREE_MARK)) {
                    node_clear_mark(node, 0, XA_FREE_MARK);
                    xa_mark_set(xa, XA_FREE_MARK);
                }
            } else if (xa_marked(xa, mark)) {
                node_set_mark(node, 0, mark);
            }
        }
        if (xa_is_node(head)) {
            xa_to_node(head)->offset = 0;
            // The old top learns of its parent before the new head is published, so a reader that
            // came in through the new top can climb back out.
            __atomic_store_n(&xa_to_node(head)->parent, node, __ATOMIC_RELEASE);
        }
        head = xa_mk_node(node);
        publish(&xa->head, head);
        xas_update(xas, node);
        shift += XA_CHUNK_SHIFT;
    }
    xas->node = node;
    return shift;
}

// Prepares the slot for a store at the cursor's level, creating missing nodes on the way, and
// returns what the slot holds now. The cursor ends on the node that contains the slot, or carries
// an error. Nodes made before a failed allocation stay linked, so a retry continues from them.
static void *xas_create(xa_state *xas, bool allow_root)
{
    xarray *xa = xas->xa;
    void *entry;
    void **slot;
    xa_node *node = xas->node;
    int shift;
    unsigned int order = xas->shift;

    if (xas_top(node)) {
        entry = xa_head_locked(xa);
        xas->node = nullptr;
        if (!entry && xa_zero_busy(xa))
            entry = XA_ZERO_ENTRY;
        shift = xas_expand(xas, entry);
        if (shift < 0)
            return nullptr;
        // The caller's entry may not sit in the head, so at least one leaf is made even for index
        // 0.
        if (!shift && !allow_root)
            shift = XA_CHUNK_SHIFT;
        entry = xa_head_locked(xa);
        slot = &xa->head;
    } else if (xas_error(xas)) {
        return nullptr;
    } else {
        unsigned int offset = xas->offset;
        shift = node->shift;
        entry = xa_entry_locked(xa, node, offset);
        slot = &node->slots[offset];
    }

    while (shift > (int)order) {
        shift -= XA_CHUNK_SHIFT;
        if (!entry) {
            node = (xa_node *)xas_alloc(xas, shift);
            if (!node)
                break;
            if (xa_track_free(xa))
                node_mark_all(node, XA_FREE_MARK);
            publish(slot, xa_mk_node(node));
        } else if (xa_is_node(entry)) {
            node = xa_to_node(entry);
        } else {
            // A larger entry already covers this index. The descent ends above the requested
            // level, and xas_store() then replaces that entry as a whole.
            break;
        }
        entry = xas_descend(xas, node);
        slot = &node->slots[xas->offset];
    }
    return entry;
}

// Creates the leaves for a whole range, from the last index down to the first. For order 9 at
// index 512 it visits 1023, 959 and so on to 575, which makes eight leaves. On success the cursor
// is left at the first index with shift and sibs 0, on failure it is restored for another attempt.
void xas_create_range(xa_state *xas)
{
    unsigned long index = xas->index;
    unsigned char shift = xas->shift;
    unsigned char sibs = xas->sibs;

    xas->index |= ((sibs + 1UL) << shift) - 1;
    if (xas_is_node(xas) && xas->node->shift == xas->shift)
        xas->offset |= sibs;
    xas->shift = 0;
    xas->sibs = 0;

    for (;;) {
        xas_create(xas, true);
        if (xas_error(xas))
            goto restore;
        if (xas->index <= (index | XA_CHUNK_MASK))
            goto success;
        xas->index -= XA_CHUNK_SIZE;
        for (;;) {
            xa_node *node = xas->node;
            if (node->shift >= shift)
                break;
            // Climbs until a slot to the left exists, so the next xas_create() starts near the
            // previous leaf instead of at the head.
            xas->node = xa_parent_locked(xas->xa, node);
            xas->offset = node->offset - 1;
            if (node->offset != 0)
                break;
        }
    }
restore:
    xas->shift = shift;
    xas->sibs = sibs;
    xas->index = index;
    return;
success:
    xas->index = index;
    if (xas->node)
        xas_set_offset(xas);
}

// Frees a subtree without recursion, going back up through the parent pointers. The caller must
// already have unlinked top; readers still inside then meet retry entries and start again from the
// new state of the array.
static void xas_free_nodes(xa_state *xas, xa_node *top)
{
    unsigned int offset = 0;
    xa_node *node = top;
    for (;;) {
        void *entry = xa_entry_locked(xas->xa, node, offset);
        if (node->shift && xa_is_node(entry)) {
            node = xa_to_node(entry);
            offset = 0;
            continue;
        }
        if (entry)
            publish(&node->slots[offset], XA_RETRY_ENTRY);
        offset++;
        while (offset == XA_CHUNK_SIZE) {
            // The parent and offset are read before the node is given up, since both are needed to
            // continue behind it.
            xa_node *parent = xa_parent_locked(xas->xa, node);
            offset = node->offset + 1;
            node->count = 0;
            node->nr_values = 0;
            xas_update(xas, node);
            xa_node_free(node);
            if (node == top)
                return;
            node = parent;
        }
    }
}

// Lowers the tree while the top node holds nothing but slot 0. That slot is the one whose content
// can move up without changing any index.
static void xas_shrink(xa_state *xas)
{
    xarray *xa = xas->xa;
    xa_node *node = xas->node;
    for (;;) {
        if (node->count != 1)
            break;
        void *entry = xa_entry_locked(xa, node, 0);
        if (!entry)
            break;
        // An entry above leaf level spans many indices, while the head stands for index 0 alone,
        // so this one has to keep its node.
        if (!xa_is_node(entry) && node->shift)
            break;
        if (xa_is_zero(entry) && xa_zero_busy(xa))
            entry = nullptr;
        xas->node = XAS_BOUNDS;
        publish(&xa->head, entry);
        if (xa_track_free(xa) && !node_get_mark(node, 0, XA_FREE_MARK))
            xa_mark_clear(xa, XA_FREE_MARK);
        node->count = 0;
        node->nr_values = 0;
        // A reader still in the old node must not go on using an entry that has moved to the head.
        // A child node needs no such poison, as it remains part of the tree.
        if (!xa_is_node(entry))
            publish(&node->slots[0], XA_RETRY_ENTRY);
        xas_update(xas, node);
        xa_node_free(node);
        if (!xa_is_node(entry))
            break;
        node = xa_to_node(entry);
        __atomic_store_n(&node->parent, (xa_node *)nullptr, __ATOMIC_RELEASE);
    }
}

// Removes the cursor's node if it is empty, then each ancestor that becomes empty through this. If
// the top goes as well, the array is empty and the cursor out of bounds; otherwise a remaining top
// is given the chance to shrink.
static void xas_delete_node(xa_state *xas)
{
    xa_node *node = xas->node;
    for (;;) {
        if (node->count)
            break;
        xa_node *parent = xa_parent_locked(xas->xa, node);
        xas->node = parent;
        xas->offset = node->offset;
        xa_node_free(node);
        if (!parent) {
            publish(&xas->xa->head, nullptr);
            xas->node = XAS_BOUNDS;
            return;
        }
        publish(&parent->slots[xas->offset], nullptr);
        parent->count--;
        node = parent;
        xas_update(xas, node);
    }
    if (!node->parent)
        xas_shrink(xas);
}

// After a store gave up for want of memory: removes the empty nodes that
// the failed attempts created and undoes any growth of the top, so that the
// array is as it was before.
void xa_prune_empty(xarray *xa)
{
    // Each removal can free several ancestors or lower the tree, so the search starts afresh from
    // the head afterwards.
    for (;;) {
        void *head = xa_head_locked(xa);
        if (!xa_is_node(head))
            return;
        // depth-first search for a node without entries
        xa_node *node = xa_to_node(head);
        xa_node *empty = nullptr;
        unsigned int offset = 0;
        while (!empty) {
            if (!node->count) {
                empty = node;
                break;
            }
            if (offset == XA_CHUNK_SIZE) {
                if (!node->parent)
                    break;
                offset = node->offset + 1;
                node = node->parent;
                continue;
            }
            void *entry = xa_entry_locked(xa, node, offset);
            if (node->shift && xa_is_node(entry)) {
                node = xa_to_node(entry);
                offset = 0;
                continue;
            }
            offset++;
        }
        XA_STATE(xas, xa, 0);
        if (empty) {
            xas.node = empty;
            xas_delete_node(&xas);
            continue;
        }
        // No empty node remains, but a failed growth may have left tall tops with a single child
        // in slot 0; shrinking takes those away.
        xas.node = xa_to_node(head);
        xas_shrink(&xas);
        return;
    }
}

// Applies the changes one store made to a node's counts. The node can have become empty only when
// count fell, so the deletion check is limited to that case.
static void update_node(xa_state *xas, xa_node *node, int count, int values)
{
    if (!node || (!count && !values))
        return;
    node->count += count;
    node->nr_values += values;
    xas_update(xas, node);
    if (count < 0)
        xas_delete_node(xas);
}

// Folds the marks of a multi-index range onto its canonical slot.
static void xas_squash_marks(const xa_state *xas)
{
    unsigned int first = xas->offset, last = xas->offset + xas->sibs;
    // Builds the bits first to last: slots 8 to 11 give 0xfff & ~0xff = 0xf00. The upper end is
    // handled apart because a shift by 64 is undefined.
    unsigned long range = (last >= 63 ? ~0UL : ((1UL << (last + 1)) - 1)) & ~((1UL << first) - 1);
    for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
        unsigned long *marks = node_marks(xas->node, mark);
        if (__atomic_load_n(marks, __ATOMIC_RELAXED) & range) {
            __atomic_fetch_and(marks, ~range, __ATOMIC_RELAXED);
            __atomic_fetch_or(marks, 1UL << first, __ATOMIC_RELAXED);
        }
    }
}

// Replaces what the cursor's range holds; NULL erases. Needs the lock. Storing may create nodes
// and fail with the error left in the cursor, so callers loop on one of the nomem functions.
// Erasing allocates nothing, and frees nodes that become empty.
void *xas_store(xa_state *xas, void *entry)
{
    xa_node *node;
    void **slot = &xas->xa->head;
    unsigned int offset, max;
    int count = 0, values = 0;
    void *first, *next;
    bool value = xa_is_value(entry);

    if (entry) {
        bool allow_root = !xa_is_node(entry) && !xa_is_zero(entry);
        first = xas_create(xas, allow_root);
    } else {
        first = xas_load(xas);
    }
    if (xas_invalid(xas))
        return first;
    node = xas->node;
    // The slot belongs to a higher level than was asked for, so the store replaces the one large
    // entry there and the sibling count does not apply.
    if (node && xas->shift < node->shift)
        xas->sibs = 0;
    // Storing the same entry again changes nothing. With siblings the loop still has to run, as
    // the other slots may hold something else.
    if (first == entry && !xas->sibs)
        return first;

    next = first;
    offset = xas->offset;
    max = xas->offset + xas->sibs;
    if (node) {
        slot = &node->slots[offset];
        if (xas->sibs)
            xas_squash_marks(xas);
    }
    if (!entry)
        xas_init_marks(xas);

    for (;;) {
        publish(slot, entry);
        // The subtree was unlinked by the store just above, which has to come first: new readers
        // can no longer enter it when its nodes are freed.
        if (xa_is_node(next) && (!node || node->shift))
            xas_free_nodes(xas, xa_to_node(next));
        if (!node)
            break;
        // Filling an empty slot gives +1, erasing gives -1 and replacing gives 0. Siblings count
        // as occupied slots, so a four-slot entry adds 4.
        count += !next - !entry;
        values += !xa_is_value(first) - !value;
        if (entry) {
            if (offset == max)
                break;
            // The first slot got the entry itself; the remaining ones point back to it.
            if (!xa_is_sibling(entry))
                entry = xa_mk_sibling(xas->offset);
        } else {
            if (offset == XA_CHUNK_MASK)
                break;
        }
        next = xa_entry_locked(xas->xa, node, ++offset);
        // Erasing runs on past max while it meets siblings, so no leftover slot keeps pointing to
        // an erased entry. The next entry beyond the range ends it.
        if (!xa_is_sibling(next)) {
            if (!entry && offset > max)
                break;
            first = next;
        }
        slot++;
    }
    update_node(xas, node, count, values);
    return first;
}

// Whether the array's lock is held here, and how it was taken, is known only
// at run time (drop_lock, the array's flags): beyond the lock analysis.
static bool xas_nomem_common(xa_state *xas, gfp_t gfp, bool drop_lock) __no_thread_safety_analysis
{
    // Any result other than -ENOMEM ends the caller's retry loop, and spares that were not needed
    // are released here.
    if (xas->node != XA_ERROR(-ENOMEM)) {
        xas_destroy(xas);
        return false;
    }
    gfp = xa_node_gfp(xas->xa, gfp);
    // An allocation that may sleep cannot run under the lock. Other writers can change the array
    // while it is dropped, which is why the cursor is set to restart and the caller repeats its
    // whole operation.
    if (drop_lock && gfpflags_allow_blocking(gfp)) {
        unsigned int lock_type = xas->xa->flags & (XA_FLAG_LOCK_IRQ | XA_FLAG_LOCK_BH);
        if (lock_type == XA_FLAG_LOCK_IRQ)
            xas_unlock_irq(xas);
        else if (lock_type == XA_FLAG_LOCK_BH)
            xas_unlock_bh(xas);
        else
            xas_unlock(xas);
        xas->alloc = (xa_node *)kmem_cache_alloc_lru(radix_tree_node_cachep, xas->lru, gfp);
        if (lock_type == XA_FLAG_LOCK_IRQ)
            xas_lock_irq(xas);
        else if (lock_type == XA_FLAG_LOCK_BH)
            xas_lock_bh(xas);
        else
            xas_lock(xas);
    } else {
        xas->alloc = (xa_node *)kmem_cache_alloc_lru(radix_tree_node_cachep, xas->lru, gfp);
    }
    if (!xas->alloc) {
        // giving up: leave the array as it was before the attempts
        if (drop_lock)
            xa_prune_empty(xas->xa);
        return false;
    }
    // The parent pointer links the spares, and this list has one member. An operation that needs
    // several nodes comes through here once for each spare it lacks.
    xas->alloc->parent = nullptr;
    xas->node = XAS_RESTART;
    return true;
}

bool xas_nomem(xa_state *xas, gfp_t gfp) { return xas_nomem_common(xas, gfp, false); }

bool __xas_nomem(xa_state *xas, gfp_t gfp) { return xas_nomem_common(xas, gfp, true); }

// --- splitting multi-index entries -------------------------------------------

void xas_split_alloc(xa_state *xas, void *entry, unsigned int order, gfp_t gfp)
{
    unsigned int sibs = (1U << (order % XA_CHUNK_SHIFT)) - 1;
    unsigned int mask = xas->sibs;

    if (WARN_ON(xas->shift + 2 * XA_CHUNK_SHIFT < order))
        goto nomem;
    // The smaller entries still fit in the slots of the same node, so xas_split() needs no new
    // ones.
    if (xas->shift + XA_CHUNK_SHIFT > order)
        return;
    // Allocates one child for each slot the old entry occupies and fills it with copies of the
    // entry. Splitting order 9 into single indices takes 8 slots at shift 6, so 8 leaves. All this
    // happens ahead of xas_split(), which cannot report a failure.
    do {
        void *sibling = nullptr;
        xa_node *node = (xa_node *)kmem_cache_alloc_lru(radix_tree_node_cachep, xas->lru,
                                                        xa_node_gfp(xas->xa, gfp));
        if (!node)
            goto nomem;
        node->array = xas->xa;
        for (unsigned int i = 0; i < XA_CHUNK_SIZE; i++) {
            // The mask is the new entries' sibling count: with 3, slots 0, 4, 8 and so on get the
            // entry, and the three after each point back to it.
            if ((i & mask) == 0) {
                node->slots[i] = entry;
                sibling = xa_mk_sibling(i);
            } else {
                node->slots[i] = sibling;
            }
        }
        node->parent = xas->alloc;
        xas->alloc = node;
    } while (sibs-- > 0);
    return;
nomem:
    xas_destroy(xas);
    xas_set_err(xas, -ENOMEM);
}

static unsigned int node_get_marks(xa_node *node, unsigned int offset)
{
    unsigned int marks = 0;
    for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++)
        if (node_get_mark(node, offset, mark))
            marks |= 1U << mark;
    return marks;
}

// Sets `marks` on a slot and, in a new child node whose entries each take
// sibs + 1 slots, on every canonical slot of the child (never on siblings:
// a marked search would hand the sibling itself out as an entry).
static void node_set_marks(xa_node *node, unsigned int offset, xa_node *child, unsigned int sibs,
                           unsigned int marks)
{
    unsigned long canonical = 0;
    for (unsigned int i = 0; i < XA_CHUNK_SIZE; i += sibs + 1)
        canonical |= 1UL << i;
    for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
        if (marks & (1U << mark)) {
            node_set_mark(node, offset, mark);
            if (child)
                __atomic_fetch_or(&child->marks[mark][0], canonical, __ATOMIC_RELAXED);
        }
    }
}

// Replaces one entry of the given order by smaller ones of the cursor's size. Where the new size
// belongs to a lower level, it consumes the children made by xas_split_alloc(), which must have
// been called with the same cursor and order. The node's count stays as it is, since no slot
// becomes empty.
void xas_split(xa_state *xas, void *entry, unsigned int order)
{
    unsigned int sibs = (1U << (order % XA_CHUNK_SHIFT)) - 1;
    void *curr = xas_load(xas);
    int values = 0;
    xa_node *node = xas->node;
    if (xas_top(node))
        return;
    // Read before any slot changes; every new entry inherits these marks.
    unsigned int marks = node_get_marks(node, xas->offset);
    unsigned int offset = xas->offset + sibs;
    do {
        // The slots are handled from last to first, so the old canonical slot changes at the end
        // and the siblings not yet reached still lead to a valid entry.
        if (xas->shift < node->shift) {
            xa_node *child = xas->alloc;
            xas->alloc = child->parent;
            child->shift = node->shift - XA_CHUNK_SHIFT;
            child->offset = offset;
            child->count = XA_CHUNK_SIZE;
            child->nr_values = xa_is_value(entry) ? XA_CHUNK_SIZE : 0;
            child->parent = node;
            node_set_marks(node, offset, child, xas->sibs, marks);
            publish(&node->slots[offset], xa_mk_node(child));
            if (xa_is_value(curr))
                values--;
            xas_update(xas, child);
        } else {
            // Splitting slots 8 to 15 into pairs starts with 14 as canonical slot and 15 as its
            // sibling, then goes on with 13.
            unsigned int canon = offset - xas->sibs;
            node_set_marks(node, canon, nullptr, 0, marks);
            publish(&node->slots[canon], entry);
            while (offset > canon)
                publish(&node->slots[offset--], xa_mk_sibling(canon));
            values += (xa_is_value(entry) - xa_is_value(curr)) * (xas->sibs + 1);
        }
    } while (offset-- > xas->offset);
    node->nr_values += values;
    xas_update(xas, node);
}

// --- the locked interface ------------------------------------------------------

static inline void *xas_result(const xa_state *xas, void *curr)
{
    // The cursor's node field doubles as the error store, and its encoding is an entry the caller
    // can recognise, so it is returned in place of the old entry.
    if (xas_error(xas))
        curr = xas->node;
    return curr;
}

// A reserved index holds the zero entry and reads as NULL. A retry entry means the reader stood in
// a node that was being removed, and the lookup runs again.
void *xa_load(xarray *xa, unsigned long index)
{
    XA_STATE(xas, xa, index);
    void *entry;
    rcu_read_lock();
    do {
        entry = xa_zero_to_null(xas_load(&xas));
    } while (xas_retry(&xas, entry));
    rcu_read_unlock();
    return entry;
}

// Also gives up a reserved index, and in a free-tracking array makes it available again, unlike a
// store of NULL there.
void *__xa_erase(xarray *xa, unsigned long index)
{
    XA_STATE(xas, xa, index);
    return xas_result(&xas, xa_zero_to_null(xas_store(&xas, nullptr)));
}

void *xa_erase(xarray *xa, unsigned long index)
{
    xa_lock(xa);
    void *entry = __xa_erase(xa, index);
    xa_unlock(xa);
    return entry;
}

void *__xa_store(xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
    XA_STATE(xas, xa, index);
    void *curr;
    if (WARN_ON_ONCE(xa_is_advanced(entry)))
        return XA_ERROR(-EINVAL);
    // Storing NULL in a free-tracking array keeps the index allocated: the zero entry holds the
    // place while readers see NULL.
    if (xa_track_free(xa) && !entry)
        entry = XA_ZERO_ENTRY;
    do {
        curr = xas_store(&xas, entry);
        // The index is now in use. After a failed store the cursor is invalid and this does
        // nothing.
        if (xa_track_free(xa))
            xas_clear_mark(&xas, XA_FREE_MARK);
    } while (__xas_nomem(&xas, gfp));
    return xas_result(&xas, xa_zero_to_null(curr));
}

void *xa_store(xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
    xa_lock(xa);
    void *curr = __xa_store(xa, index, entry, gfp);
    xa_unlock(xa);
    return curr;
}

void *__xa_cmpxchg(xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp)
{
    XA_STATE(xas, xa, index);
    void *curr;
    if (WARN_ON_ONCE(xa_is_advanced(entry)))
        return XA_ERROR(-EINVAL);
    do {
        curr = xas_load(&xas);
        // a reserved index holds the zero entry but reads as NULL: it
        // matches NULL, or the caller would take NULL for success while
        // nothing was stored
        if (xa_zero_to_null(curr) == old) {
            xas_store(&xas, entry);
            // An index that already held something, even just a reservation, lost its free mark
            // earlier.
            if (xa_track_free(xa) && entry && !curr)
                xas_clear_mark(&xas, XA_FREE_MARK);
        }
    } while (__xas_nomem(&xas, gfp));
    return xas_result(&xas, xa_zero_to_null(curr));
}

// Stores only into a truly empty index. A reserved one counts as taken and gives -EBUSY, and a
// NULL entry makes a reservation itself.
int __xa_insert(xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
    XA_STATE(xas, xa, index);
    if (WARN_ON_ONCE(xa_is_advanced(entry)))
        return -EINVAL;
    if (!entry)
        entry = XA_ZERO_ENTRY;
    do {
        void *curr = xas_load(&xas);
        if (!curr) {
            xas_store(&xas, entry);
            if (xa_track_free(xa))
                xas_clear_mark(&xas, XA_FREE_MARK);
        } else {
            xas_set_err(&xas, -EBUSY);
        }
    } while (__xas_nomem(&xas, gfp));
    return xas_error(&xas);
}

// Sets the cursor to the largest aligned piece of first..last that starts
// at first.
static void xas_set_range(xa_state *xas, unsigned long first, unsigned long last)
{
    unsigned int shift = 0;
    unsigned long sibs = last - first;
    unsigned int offset = XA_CHUNK_MASK;

    xas_set(xas, first);
    // For 0 to 199 with 64-slot nodes the loop goes up to shift 6, where sibs is 3. That would end
    // at 255, so the last test lowers it to 2 and the piece covers 0 to 191. The next call, from
    // 192, yields eight single slots.
    while ((first & XA_CHUNK_MASK) == 0) {
        if (sibs < XA_CHUNK_MASK)
            break;
        if (sibs == XA_CHUNK_MASK && offset < XA_CHUNK_MASK)
            break;
        shift += XA_CHUNK_SHIFT;
        if (offset == XA_CHUNK_MASK)
            offset = sibs & XA_CHUNK_MASK;
        sibs >>= XA_CHUNK_SHIFT;
        first >>= XA_CHUNK_SHIFT;
    }
    offset = first & XA_CHUNK_MASK;
    if (offset + sibs > XA_CHUNK_MASK)
        sibs = XA_CHUNK_MASK - offset;
    if ((((first + sibs + 1) << shift) - 1) > last)
        sibs -= 1;
    xas->shift = shift;
    xas->sibs = sibs;
}

void *xa_store_range(xarray *xa, unsigned long first, unsigned long last, void *entry, gfp_t gfp)
{
    XA_STATE(xas, xa, 0);
    if (WARN_ON_ONCE(xa_is_internal(entry)))
        return XA_ERROR(-EINVAL);
    if (last < first)
        return XA_ERROR(-EINVAL);
    for (;;) {
        unsigned long start = first;
        xas_lock(&xas);
        if (entry) {
            unsigned int order = BITS_PER_LONG;
            // The path to the range's last aligned block is built before any slot is overwritten.
            // For last 199 the block has order 3, as 200 is divisible by 8. If last is the highest
            // index, last + 1 is 0 and has no lowest bit to count.
            if (last + 1)
                order = __builtin_ctzl(last + 1);
            xas_set_order(&xas, last, order);
            xas_create(&xas, true);
            if (xas_error(&xas))
                goto unlock;
        }
        do {
            xas_set_range(&xas, start, last);
            xas_store(&xas, entry);
            if (xas_error(&xas))
                goto unlock;
            start += (xas.sibs + 1UL) << xas.shift;
        } while (start && start <= last); // start wraps to 0 after the last index
unlock:
        xas_unlock(&xas);
        // Allocates with the lock released, then repeats the whole range from first; pieces stored
        // before are just written again.
        if (xas_nomem(&xas, gfp))
            continue;
        if (xas_error(&xas) == -ENOMEM) {
            // giving up: remove the nodes the attempts created
            xas_lock(&xas);
            xa_prune_empty(xa);
            xas_unlock(&xas);
        }
        break;
    }
    return xas_result(&xas, nullptr);
}

// Finds the lowest free index within the limits, stores the entry there and clears its free mark.
// A NULL entry reserves the id. After -EBUSY the store and the mark change have no effect, because
// the cursor carries the error.
int __xa_alloc(xarray *xa, u32 *id, void *entry, xa_id_limit limit, gfp_t gfp)
{
    XA_STATE(xas, xa, 0);
    if (WARN_ON_ONCE(xa_is_advanced(entry)))
        return -EINVAL;
    if (WARN_ON_ONCE(!xa_track_free(xa)))
        return -EINVAL;
    if (!entry)
        entry = XA_ZERO_ENTRY;
    do {
        xas.index = limit.min;
        xas_find_marked(&xas, limit.max, XA_FREE_MARK);
        // The search passed limit.max without finding a free index. Out of bounds, in contrast,
        // means an index beyond the present tree, which the store creates: with ids 0 to 63 taken
        // it is 64.
        if (xas.node == XAS_RESTART)
            xas_set_err(&xas, -EBUSY);
        else
            *id = xas.index;
        xas_store(&xas, entry);
        xas_clear_mark(&xas, XA_FREE_MARK);
    } while (__xas_nomem(&xas, gfp));
    return xas_error(&xas);
}

// Searches from *next upwards first and then, if that fails, once more from the lower limit.
// Returns 1 instead of 0 when the ids have started over, and a negative error if both searches
// fail.
int __xa_alloc_cyclic(xarray *xa, u32 *id, void *entry, xa_id_limit limit, u32 *next, gfp_t gfp)
{
    u32 min = limit.min;
    int ret;
    limit.min = min > *next ? min : *next;
    ret = __xa_alloc(xa, id, entry, limit, gfp);
    if ((xa->flags & XA_FLAG_ALLOC_WRAPPED) && ret == 0) {
        xa->flags &= ~XA_FLAG_ALLOC_WRAPPED;
        ret = 1;
    }
    if (ret < 0 && limit.min > min) {
        limit.min = min;
        ret = __xa_alloc(xa, id, entry, limit, gfp);
        if (ret == 0)
            ret = 1;
    }
    if (ret >= 0) {
        *next = *id + 1;
        // The id was the largest u32, so the next call will start from the bottom although its
        // first search succeeds. The flag carries this over, so that call still reports the wrap.
        if (*next == 0)
            xa->flags |= XA_FLAG_ALLOC_WRAPPED;
    }
    return ret;
}

// An index without an entry cannot be marked.
void __xa_set_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
    XA_STATE(xas, xa, index);
    if (xas_load(&xas))
        xas_set_mark(&xas, mark);
}

void __xa_clear_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
    XA_STATE(xas, xa, index);
    if (xas_load(&xas))
        xas_clear_mark(&xas, mark);
}

void xa_set_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
    xa_lock(xa);
    __xa_set_mark(xa, index, mark);
    xa_unlock(xa);
}

void xa_clear_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
    xa_lock(xa);
    __xa_clear_mark(xa, index, mark);
    xa_unlock(xa);
}

bool xa_get_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
    XA_STATE(xas, xa, index);
    bool found = false;
    rcu_read_lock();
    void *entry = xas_start(&xas);
    // A bit in an upper level is set whenever a slot below has the mark, so the descent can stop
    // with "no" at the first level where it is clear.
    while (xas_get_mark(&xas, mark)) {
        if (!xa_is_node(entry)) {
            found = true;
            break;
        }
        entry = xas_descend(&xas, xa_to_node(entry));
    }
    rcu_read_unlock();
    return found;
}

// A filter below XA_MAX_MARKS selects entries with that mark, a larger value accepts any entry.
// *indexp changes only when something was found.
void *xa_find(xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter)
{
    XA_STATE(xas, xa, *indexp);
    void *entry;
    rcu_read_lock();
    do {
        if (filter < XA_MAX_MARKS)
            entry = xas_find_marked(&xas, max, filter);
        else
            entry = xas_find(&xas, max);
    } while (xas_retry(&xas, entry));
    rcu_read_unlock();
    if (entry)
        *indexp = xas.index;
    return entry;
}

// Whether the cursor landed inside a multi-index entry that started before
// the index it was asked for.
static bool xas_sibling(const xa_state *xas)
{
    xa_node *node = xas->node;
    if (!node)
        return false;
    // For an entry in slots 8 to 11 of a leaf, asked for at index 10, the offset is 8 and the
    // index 10: the entry began earlier.
    unsigned long mask = (XA_CHUNK_SIZE << node->shift) - 1;
    return (xas->index & mask) > ((unsigned long)xas->offset << node->shift);
}

void *xa_find_after(xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter)
{
    XA_STATE(xas, xa, *indexp + 1);
    const unsigned long start = xas.index;
    void *entry;
    // The old index was the highest one, so nothing can follow it.
    if (xas.index == 0)
        return nullptr;
    rcu_read_lock();
    for (;;) {
        if (filter < XA_MAX_MARKS)
            entry = xas_find_marked(&xas, max, filter);
        else
            entry = xas_find(&xas, max);
        if (xas_invalid(&xas))
            break;
        // a marked search that started on a sibling slot moved back to the
        // canonical slot: that entry began before `start`, skip it too
        if (xas_sibling(&xas) || xas.index < start)
            continue;
        if (!xas_retry(&xas, entry))
            break;
    }
    rcu_read_unlock();
    if (entry)
        *indexp = xas.index;
    return entry;
}

unsigned int xa_extract(xarray *xa, void **dst, unsigned long start, unsigned long max, unsigned int n,
                        xa_mark_t filter)
{
    XA_STATE(xas, xa, start);
    unsigned int i = 0;
    void *entry;
    // The loops below compare i with n after storing, so an n of 0 would otherwise write to dst.
    if (!n)
        return 0;
    rcu_read_lock();
    if (filter < XA_MAX_MARKS) {
        xas_for_each_marked(&xas, entry, max, filter) {
            if (xas_retry(&xas, entry))
                continue;
            dst[i++] = entry;
            if (i == n)
                break;
        }
    } else {
        xas_for_each(&xas, entry, max) {
            if (xas_retry(&xas, entry))
                continue;
            dst[i++] = entry;
            if (i == n)
                break;
        }
    }
    rcu_read_unlock();
    return i;
}

int xa_get_order(xarray *xa, unsigned long index)
{
    XA_STATE(xas, xa, index);
    int order = 0;
    rcu_read_lock();
    for (;;) {
        void *entry = xas_load(&xas);
        // A reserved index has an order as well, so the zero entry is accepted here instead of
        // being tried again.
        if (xas_retry(&xas, entry) && !xa_is_zero(entry))
            continue;
        if (entry)
            order = xas_get_order(&xas);
        break;
    }
    rcu_read_unlock();
    return order;
}

// Builds a cursor on the parent slot that holds the node, at the parent's level, so that a single
// erase unlinks the node with everything below it and fixes the parent's counts.
void xa_delete_node(xa_node *node, xa_update_node_t update)
{
    xa_state xas = {};
    xas.xa = node->array;
    xas.index = (unsigned long)node->offset << (node->shift + XA_CHUNK_SHIFT);
    xas.shift = node->shift + XA_CHUNK_SHIFT;
    xas.offset = node->offset;
    xas.node = xa_parent_locked(node->array, node);
    xas.update = update;
    xas_store(&xas, nullptr);
}

// Empties the array and frees its nodes; what the entries point to is left to the caller. The head
// is cleared first, so new readers find an empty array while the old nodes are poisoned.
void xa_destroy(xarray *xa)
{
    XA_STATE(xas, xa, 0);
    unsigned long flags;
    // A null node makes xas_init_marks() work on the array's own flags.
    xas.node = nullptr;
    xas_lock_irqsave(&xas, flags);
    void *entry = xa_head_locked(xa);
    publish(&xa->head, nullptr);
    xas_init_marks(&xas);
    // In such an array index 0 counts as taken, so the empty array must not offer its head as
    // free.
    if (xa_zero_busy(xa))
        xa_mark_clear(xa, XA_FREE_MARK);
    if (xa_is_node(entry))
        xas_free_nodes(&xas, xa_to_node(entry));
    xas_unlock_irqrestore(&xas, flags);
}
