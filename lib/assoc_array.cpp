// Associative array: a tree of 16-way nodes indexed 4 key bits per level,
// with shortcuts that skip levels where every key below agrees.
//
// Locking: the owner serialises writers (one lock held from preparing an
// edit to applying or cancelling it). Readers walk under RCU: each slot is
// read once, new structure is complete before the first store of an apply,
// and replaced parts are freed by an RCU callback.
#include <ovrel/assoc_array.h>
#include <ovrel/atomic.h>
#include <ovrel/bug.h>
#include <ovrel/compiler.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>

// Maps keys to objects held as tagged pointers, and changes the map through edits that are built
// first and applied later. Insert, delete and clear inspect the live tree, allocate any
// replacement parts and record the pointer stores in an edit; until it is applied the array is
// unchanged, so cancelling only frees memory. Applying performs the stores in a fixed order,
// updates the leaf counts along the back links and queues the replaced parts for freeing. Garbage
// collection copies the whole tree and swaps the root through the same apply step. The leaf counts
// let deletion and packing decide when a subtree fits in one node.
static_assert(sizeof(assoc_node) == 152, "node layout");
static_assert(sizeof(assoc_shortcut) == 24, "shortcut layout");

// The low two bits of a slot value are a tag: bit 0 clear means a leaf, 1 a node and 3 a shortcut.
// A node at 0x1000 is stored as 0x1001, a shortcut there as 0x1003. Objects therefore need even
// addresses, and nodes and shortcuts addresses that are multiples of four.
#define ASSOC_ARRAY_PTR_TYPE_MASK 0x1UL
#define ASSOC_ARRAY_PTR_META 0x1UL
#define ASSOC_ARRAY_PTR_SUBTYPE_MASK 0x2UL
#define ASSOC_ARRAY_PTR_NODE 0x0UL
#define ASSOC_ARRAY_PTR_SHORTCUT 0x2UL

static inline bool ptr_is_meta(const assoc_array_ptr *x)
{
    return (unsigned long)x & ASSOC_ARRAY_PTR_META;
}
// Null has bit 0 clear and so counts as a leaf too; test for null first wherever a slot may be
// empty.
static inline bool ptr_is_leaf(const assoc_array_ptr *x) { return !ptr_is_meta(x); }
static inline bool ptr_is_shortcut(const assoc_array_ptr *x)
{
    return ((unsigned long)x & 3UL) == (ASSOC_ARRAY_PTR_META | ASSOC_ARRAY_PTR_SHORTCUT);
}
static inline bool ptr_is_node(const assoc_array_ptr *x)
{
    return ((unsigned long)x & 3UL) == (ASSOC_ARRAY_PTR_META | ASSOC_ARRAY_PTR_NODE);
}
static inline void *ptr_to_leaf(const assoc_array_ptr *x) { return (void *)x; }
// Strips both tag bits without checking them, so the freeing loops also use it to get the address
// of a shortcut.
static inline assoc_node *ptr_to_node(const assoc_array_ptr *x)
{
    return (assoc_node *)((unsigned long)x & ~3UL);
}
static inline assoc_shortcut *ptr_to_shortcut(const assoc_array_ptr *x)
{
    return (assoc_shortcut *)((unsigned long)x & ~3UL);
}
static inline assoc_array_ptr *leaf_to_ptr(const void *p) { return (assoc_array_ptr *)p; }
static inline assoc_array_ptr *node_to_ptr(const assoc_node *p)
{
    return (assoc_array_ptr *)((unsigned long)p | ASSOC_ARRAY_PTR_META | ASSOC_ARRAY_PTR_NODE);
}
static inline assoc_array_ptr *shortcut_to_ptr(const assoc_shortcut *p)
{
    return (assoc_array_ptr *)((unsigned long)p | ASSOC_ARRAY_PTR_META | ASSOC_ARRAY_PTR_SHORTCUT);
}

// The slot of a key at `level` given the chunk that holds that level.
static inline int chunk_segment(unsigned long chunk, int level)
{
    // Masking the level gives its bit offset inside the chunk. For example, level 8 of chunk 0xABC
    // gives 0xA, the third group of four bits from the bottom.
    return (int)((chunk >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK);
}

// The prefix is counted from the root, not from the level where the shortcut starts, so its length
// depends on skip_to_level alone. With 64-bit chunks, skip_to_level 68 needs two words: 24 + 16 =
// 40 bytes.
static inline size_t shortcut_size(int skip_to_level)
{
    return sizeof(assoc_shortcut) +
           DIV_ROUND_UP((size_t)skip_to_level, ASSOC_ARRAY_KEY_CHUNK_SIZE) * sizeof(unsigned long);
}

// The location that points at a node or shortcut: its parent's slot, the
// parent shortcut's next_node, or the root.
static assoc_array_ptr **ptr_location(assoc_array_ptr **root, assoc_array_ptr *back_link, int parent_slot)
{
    if (!back_link)
        return root;
    // A shortcut has a single child, so parent_slot plays no part here.
    if (ptr_is_shortcut(back_link))
        return &ptr_to_shortcut(back_link)->next_node;
    return &ptr_to_node(back_link)->slots[parent_slot];
}

/*
 * Walking.
 */
enum walk_status {
    // The walk result is left unfilled in this case.
    walk_tree_empty,
    // The key's own slot is empty or holds a leaf. The object may still be in another slot of that
    // node, as leaves take any free slot.
    walk_found_terminal_node,
    // The key differs from the shortcut's prefix, so no object with this key is in the tree.
    walk_found_wrong_shortcut,
};

// Only the half that matches the returned status is filled in; the other half is uninitialised and
// must not be read.
struct walk_result {
    struct {
        assoc_node *node;
        int level;
        int slot;
    } terminal_node;
    struct {
        assoc_shortcut *shortcut;
        int level;        // level at which the shortcut's content begins
        int sc_level;     // level of the chunk that differed
        unsigned long sc_segments;
        // XOR of the key chunk and the prefix chunk, cut down to the levels the shortcut covers.
        // Its lowest set bit is the first key bit that differs.
        unsigned long dissimilarity;
    } wrong_shortcut;
};

// Follows the index key down from the root. Safe under RCU.
static walk_status assoc_array_walk(const assoc_array *array, const assoc_array_key_ops *ops,
                                    const void *index_key, walk_result *result)
{
    assoc_array_ptr *cursor = rcu_dereference_raw(((assoc_array *)array)->root);
    int level = 0;

    if (!cursor)
        return walk_tree_empty;

    for (;;) {
        if (ptr_is_shortcut(cursor)) {
            assoc_shortcut *sc = ptr_to_shortcut(cursor);
            int skip = sc->skip_to_level;
            int sc_level = level;
            // Compares one chunk per turn. With 64-bit chunks, a shortcut from level 4 to level 12
            // takes one turn: next would be 64, so it is cut to 12, and the two masks leave bits 4
            // to 11 to compare.
            while (sc_level < skip) {
                unsigned long chunk = ops->key_chunk_of_index(index_key, sc_level);
                unsigned long sc_chunk = sc->key_prefix[sc_level >> ASSOC_ARRAY_KEY_CHUNK_SHIFT];
                unsigned long dissimilarity = chunk ^ sc_chunk;
                int next = round_up(sc_level + 1, ASSOC_ARRAY_KEY_CHUNK_SIZE);
                // Bits at or past skip belong to nodes further down and must not count as a
                // difference. The test is strict because when skip ends exactly on a chunk
                // boundary the mask would be zero and hide every difference.
                if (next > skip) {
                    dissimilarity &= (1UL << (skip & ASSOC_ARRAY_KEY_CHUNK_MASK)) - 1;
                    next = skip;
                }
                // Drops the levels before the shortcut, which the nodes above have already dealt
                // with. From the second chunk on, sc_level is chunk-aligned and this clears
                // nothing.
                dissimilarity &= ~((1UL << (sc_level & ASSOC_ARRAY_KEY_CHUNK_MASK)) - 1);
                if (dissimilarity) {
                    result->wrong_shortcut.shortcut = sc;
                    result->wrong_shortcut.level = level;
                    result->wrong_shortcut.sc_level = sc_level;
                    result->wrong_shortcut.sc_segments = sc_chunk;
                    result->wrong_shortcut.dissimilarity = dissimilarity;
                    return walk_found_wrong_shortcut;
                }
                sc_level = next;
            }
            level = skip;
            cursor = rcu_dereference_raw(sc->next_node);
            continue;
        }

        assoc_node *node = ptr_to_node(cursor);
        int slot = chunk_segment(ops->key_chunk_of_index(index_key, level), level);
        assoc_array_ptr *ptr = rcu_dereference_raw(node->slots[slot]);
        // A subtree hangs only in the slot of its key segment, so without one here the key cannot
        // be any deeper. A leaf here may have a different segment and says nothing about a match.
        if (!ptr || ptr_is_leaf(ptr)) {
            result->terminal_node.node = node;
            result->terminal_node.level = level;
            result->terminal_node.slot = slot;
            return walk_found_terminal_node;
        }
        cursor = ptr;
        level += ASSOC_ARRAY_LEVEL_STEP;
    }
}

void *assoc_array_find(const assoc_array *array, const assoc_array_key_ops *ops, const void *index_key)
{
    walk_result result;

    if (assoc_array_walk(array, ops, index_key, &result) != walk_found_terminal_node)
        return nullptr;

    assoc_node *node = result.terminal_node.node;
    // Checks all slots, not just the one the walk ended on: an insert puts a leaf in any free slot
    // of the node. Subtrees are skipped, since the walk has shown that the key is in none of them.
    for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        assoc_array_ptr *ptr = rcu_dereference_raw(node->slots[slot]);
        if (ptr && ptr_is_leaf(ptr)) {
            void *leaf = ptr_to_leaf(ptr);
            if (ops->object_matches(leaf, index_key))
                return leaf;
        }
    }
    return nullptr;
}

// Visits the leaves of each node first, then the subtrees in slot order,
// climbing back through back links. Safe under RCU: a concurrent edit may
// make an object be seen twice or not at all, never a freed one.
static int assoc_array_subtree_iterate(assoc_array_ptr *root, int (*iterator)(const void *, void *),
                                       void *data)
{
    assoc_array_ptr *cursor = root;
    assoc_node *node;
    int slot, ret;

descend:
    while (ptr_is_shortcut(cursor))
        cursor = rcu_dereference_raw(ptr_to_shortcut(cursor)->next_node);
    node = ptr_to_node(cursor);
    for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        assoc_array_ptr *ptr = rcu_dereference_raw(node->slots[slot]);
        if (ptr && ptr_is_leaf(ptr)) {
            // A non-zero return from the callback stops the whole iteration and is passed back to
            // the caller.
            ret = iterator(ptr_to_leaf(ptr), data);
            if (ret)
                return ret;
        }
    }
    // Second pass over the same node, this time for subtrees only. Its leaves must not be visited
    // again, so climbing back resumes at continue_node and not at descend.
    slot = 0;

continue_node:
    for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        assoc_array_ptr *ptr = rcu_dereference_raw(node->slots[slot]);
        if (ptr && ptr_is_meta(ptr)) {
            cursor = ptr;
            goto descend;
        }
    }

    // Climb to the parent node, through a shortcut if there is one.
    for (;;) {
        assoc_array_ptr *parent = rcu_dereference_raw(node->back_link);
        slot = READ_ONCE(node->parent_slot);
        // The test against root matters when only part of a tree is visited, as in deletion: the
        // top node then has a parent that must not be entered.
        if (node_to_ptr(node) == root || !parent)
            return 0;
        if (ptr_is_shortcut(parent)) {
            assoc_shortcut *sc = ptr_to_shortcut(parent);
            if (parent == root)
                return 0;
            // The slot read from the node means nothing below a shortcut; the place in the parent
            // node is the shortcut's own parent_slot.
            slot = READ_ONCE(sc->parent_slot);
            parent = rcu_dereference_raw(sc->back_link);
            if (!parent)
                return 0;
        }
        node = ptr_to_node(parent);
        // The child's slot is done, so the parent goes on with the next one.
        slot++;
        goto continue_node;
    }
}

int assoc_array_iterate(const assoc_array *array, int (*iterator)(const void *object, void *iterator_data),
                        void *iterator_data)
{
    assoc_array_ptr *root = rcu_dereference_raw(((assoc_array *)array)->root);
    if (!root)
        return 0;
    return assoc_array_subtree_iterate(root, iterator, iterator_data);
}

/*
 * Destruction.
 */

// Frees a subtree without RCU, releasing its objects when ops is given.
// The subtree's back links and parent slots must be consistent.
static void assoc_array_destroy_subtree(assoc_array_ptr *root, const assoc_array_key_ops *ops)
{
    assoc_array_ptr *cursor = root, *parent = nullptr;
    assoc_node *node;
    int slot;

    if (!root)
        return;

descend:
    while (ptr_is_shortcut(cursor)) {
        assoc_shortcut *sc = ptr_to_shortcut(cursor);
        // The root is exempt because its back link may point outside the subtree, or have been
        // cleared by the caller. Below it, the climb that frees nodes depends on these links, so a
        // mismatch stops here.
        BUG_ON(sc->back_link != parent && cursor != root);
        parent = cursor;
        cursor = sc->next_node;
    }
    node = ptr_to_node(cursor);
    BUG_ON(node->back_link != parent && cursor != root);
    for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        assoc_array_ptr *ptr = node->slots[slot];
        // With ops null the nodes are freed but the objects keep their holds. Deletion relies on
        // this when surviving leaves have been copied to a new node.
        if (ptr && ptr_is_leaf(ptr) && ops)
            ops->release_object(ptr_to_leaf(ptr));
    }
    slot = 0;

continue_node:
    // Leaves were released in the pass above, so only subtrees matter now. A node is freed once
    // its last subtree is gone, and its slots are not read after that.
    for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        assoc_array_ptr *ptr = node->slots[slot];
        if (!ptr || !ptr_is_meta(ptr))
            continue;
        if (ptr_is_node(ptr))
            BUG_ON(ptr_to_node(ptr)->parent_slot != slot);
        else
            BUG_ON(ptr_to_shortcut(ptr)->parent_slot != slot);
        parent = node_to_ptr(node);
        cursor = ptr;
        goto descend;
    }

    // Free this node and any shortcuts above it, then resume in the parent.
    cursor = node_to_ptr(node);
    for (;;) {
        assoc_array_ptr *up;
        if (ptr_is_node(cursor)) {
            node = ptr_to_node(cursor);
            // The parent and slot must be read before the free, as they are the only way back up.
            up = node->back_link;
            slot = node->parent_slot;
            kfree(node);
        } else {
            assoc_shortcut *sc = ptr_to_shortcut(cursor);
            up = sc->back_link;
            slot = sc->parent_slot;
            kfree(sc);
        }
        // Only the value of cursor is compared, since its memory is already freed. Stopping here
        // also keeps the climb from using the root's back link.
        if (cursor == root)
            return;
        BUG_ON(!up);
        cursor = up;
        // A shortcut has no further children and is freed on the next turn; a node may still have
        // later slots to visit.
        if (ptr_is_node(up))
            break;
    }
    node = ptr_to_node(cursor);
    slot++;
    goto continue_node;
}

void assoc_array_destroy(assoc_array *array, const assoc_array_key_ops *ops)
{
    assoc_array_destroy_subtree(array->root, ops);
    array->root = nullptr;
    array->leaf_count = 0;
}

/*
 * Edits.
 */

static assoc_array_edit *edit_alloc(assoc_array *array, const assoc_array_key_ops *ops)
{
    // Zeroed memory matters: apply, cancel and cleanup treat each null pointer in the edit as
    // nothing to do, so builders fill in just the fields they need.
    assoc_array_edit *edit = (assoc_array_edit *)kzalloc(sizeof(*edit), GFP_KERNEL);
    if (edit) {
        edit->array = array;
        edit->ops = ops;
    }
    return edit;
}

// Records the new node in the edit at once, so a builder that fails later can simply return false
// and leave the freeing to assoc_array_cancel_edit. Each index i may be used once per edit, or the
// earlier part is lost.
static assoc_node *edit_new_node(assoc_array_edit *edit, int i)
{
    assoc_node *node = (assoc_node *)kzalloc(sizeof(*node), GFP_KERNEL);
    if (node)
        edit->new_meta[i] = node_to_ptr(node);
    return node;
}

static assoc_shortcut *edit_new_shortcut(assoc_array_edit *edit, int i, int skip_to_level)
{
    assoc_shortcut *sc = (assoc_shortcut *)kzalloc(shortcut_size(skip_to_level), GFP_KERNEL);
    if (sc) {
        sc->skip_to_level = skip_to_level;
        edit->new_meta[i] = shortcut_to_ptr(sc);
    }
    return sc;
}

// Clears the prefix bits at and beyond the shortcut's level.
static void shortcut_trim_prefix(assoc_shortcut *sc)
{
    int rem = sc->skip_to_level & ASSOC_ARRAY_KEY_CHUNK_MASK;
    // With 64-bit chunks and skip_to_level 68, rem is 4 and the index is 67 >> 6 = 1, so the
    // second word keeps its low four bits. When rem is 0 the last word is full and stays as it is.
    if (rem)
        sc->key_prefix[(sc->skip_to_level - 1) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT] &= (1UL << rem) - 1;
}

// Inserts into a node whose key slot is empty or a leaf: replace a match,
// take a free slot, or split the full node.
static bool insert_into_terminal_node(assoc_array_edit *edit, const assoc_array_key_ops *ops,
                                      const void *index_key, const walk_result *result)
{
    assoc_node *node = result->terminal_node.node, *new_n0, *new_n1;
    assoc_array_ptr **root = &edit->array->root;
    int level = result->terminal_node.level;
    int free_slot = -1, i, j, chosen;

    // The loop goes on past a free slot because a match may sit further along; taking the free
    // slot at once could leave two objects with the same key.
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        assoc_array_ptr *ptr = node->slots[i];
        if (!ptr) {
            free_slot = i;
            continue;
        }
        if (ptr_is_leaf(ptr) && ops->object_matches(ptr_to_leaf(ptr), index_key)) {
            // A replacement leaves the counts alone, as the caller has set adjust_count_by to 0.
            // The old object is released only by the cleanup callback.
            edit->leaf_p = &node->slots[i];
            edit->dead_leaf = ptr;
            return true;
        }
    }
    // Any free slot will do, whatever the key's segment, because lookups scan the whole node.
    if (free_slot >= 0) {
        edit->leaf_p = &node->slots[free_slot];
        edit->adjust_count_on = node;
        edit->adjust_count_by = 1;
        return true;
    }

    // Full: new node 0 takes the old node's place, new node 1 goes below.
    new_n0 = edit_new_node(edit, 0);
    if (!new_n0)
        return false;
    new_n1 = edit_new_node(edit, 1);
    if (!new_n1)
        return false;
    new_n0->back_link = node->back_link;
    new_n0->parent_slot = node->parent_slot;
    // Counts only the old leaves. The new one is added on apply, which climbs from the node that
    // gets it and so passes through new node 0 in either case.
    new_n0->leaves_below = node->leaves_below;
    edit->excised_meta[0] = node_to_ptr(node);
    edit->set[0].ptr = ptr_location(root, node->back_link, node->parent_slot);
    edit->set[0].to = node_to_ptr(new_n0);

    bool all_same = true;
    int key_seg = chunk_segment(ops->key_chunk_of_index(index_key, level), level);
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        assoc_array_ptr *ptr = node->slots[i];
        if (ptr_is_meta(ptr)) {
            // A marker outside the segment range 0 to 15, so subtrees never take part in the
            // search for a shared segment.
            edit->segment_cache[i] = 0xff;
            all_same = false;
            continue;
        }
        int seg = chunk_segment(ops->key_chunk_of_object(ptr_to_leaf(ptr), level), level);
        edit->segment_cache[i] = (u8)seg;
        if (seg != key_seg)
            all_same = false;
    }
    edit->segment_cache[ASSOC_ARRAY_FAN_OUT] = (u8)key_seg;

    if (all_same) {
        // Every key shares more levels: put a shortcut in the old node's
        // place down to the first level where some old key differs.
        int diff = INT_MAX;
        for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
            // A negative result would mean equal keys, but a match would already have been found
            // in the scan above.
            int x = ops->first_difference(ptr_to_leaf(node->slots[i]), index_key);
            BUG_ON(x < 0);
            if (x < diff)
                diff = x;
        }
        // All the keys agree on the segment at this level, so the first difference lies at least
        // one level further down.
        BUG_ON(diff < level + ASSOC_ARRAY_LEVEL_STEP);
        // Rounds down to a level boundary: a first difference at bit 13 gives new_level 12, where
        // bits 12 to 15 form the segment.
        int new_level = diff & ~ASSOC_ARRAY_LEVEL_STEP_MASK;
        assoc_shortcut *sc = edit_new_shortcut(edit, 2, new_level);
        if (!sc)
            return false;
        sc->back_link = node->back_link;
        sc->parent_slot = node->parent_slot;
        if (node->back_link && ptr_is_shortcut(node->back_link)) {
            // A shortcut never leads to another one (whatever climbs the
            // tree steps over one shortcut to a node): as its prefix runs
            // from the root, the new shortcut replaces the one above too.
            assoc_shortcut *above = ptr_to_shortcut(node->back_link);
            sc->back_link = above->back_link;
            sc->parent_slot = above->parent_slot;
            edit->excised_meta[1] = node->back_link;
            edit->set[0].ptr = ptr_location(root, above->back_link, above->parent_slot);
        }
        sc->next_node = node_to_ptr(new_n0);
        // The prefix is filled from the root, including levels above this shortcut, so it can
        // replace the one above without joining two prefixes.
        for (i = 0; i * ASSOC_ARRAY_KEY_CHUNK_SIZE < new_level; i++)
            sc->key_prefix[i] = ops->key_chunk_of_index(index_key, i * ASSOC_ARRAY_KEY_CHUNK_SIZE);
        shortcut_trim_prefix(sc);
        // New node 0 now hangs below the new shortcut, which has taken over the old node's place
        // and parent slot.
        new_n0->back_link = shortcut_to_ptr(sc);
        new_n0->parent_slot = 0;
        edit->set[0].to = shortcut_to_ptr(sc);

        level = new_level;
        // The cached segments were for the old level and all equal. At new_level at least one old
        // key differs from the new key, so the 17 leaves cannot all end up in new node 1.
        for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
            edit->segment_cache[i] =
                (u8)chunk_segment(ops->key_chunk_of_object(ptr_to_leaf(node->slots[i]), level), level);
        edit->segment_cache[ASSOC_ARRAY_FAN_OUT] =
            (u8)chunk_segment(ops->key_chunk_of_index(index_key, level), level);
    }

    // Push down the first segment that two leaves (old or new) share.
    chosen = -1;
    // A shared segment must exist. With m subtrees in the full node there are 17 - m leaves
    // including the new one, and none has the segment of a subtree, so they spread over at most 16
    // - m segments. With no subtrees that is 17 leaves for 16 segments.
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT && chosen < 0; i++) {
        if (edit->segment_cache[i] == 0xff)
            continue;
        for (j = i + 1; j <= ASSOC_ARRAY_FAN_OUT; j++) {
            if (edit->segment_cache[j] == edit->segment_cache[i]) {
                chosen = edit->segment_cache[i];
                break;
            }
        }
    }
    BUG_ON(chosen < 0);

    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        assoc_array_ptr *ptr = node->slots[i];
        if (ptr_is_meta(ptr)) {
            // A subtree has to keep its slot number, which is its key segment, so its parent_slot
            // stays right and only its back link needs to change. That change waits for apply,
            // since readers still use the old node.
            new_n0->slots[i] = ptr;
            edit->set_backpointers[i] = ptr_is_node(ptr) ? &ptr_to_node(ptr)->back_link
                                                         : &ptr_to_shortcut(ptr)->back_link;
        }
    }
    edit->set_backpointers_to = node_to_ptr(new_n0);
    // Leaves that share a segment with a subtree are moved below it when it is made, so the chosen
    // slot cannot already hold one.
    BUG_ON(new_n0->slots[chosen]);
    new_n0->slots[chosen] = node_to_ptr(new_n1);
    new_n1->back_link = node_to_ptr(new_n0);
    new_n1->parent_slot = (u8)chosen;

    int next1 = 0, next0 = 0;
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        assoc_array_ptr *ptr = node->slots[i];
        if (ptr_is_meta(ptr))
            continue;
        if (edit->segment_cache[i] == chosen) {
            new_n1->slots[next1++] = ptr;
        } else {
            // Subtrees and new node 1 are placed first, so the remaining leaves fill the gaps
            // between them. Moving at least one leaf down guarantees enough gaps.
            while (new_n0->slots[next0])
                next0++;
            new_n0->slots[next0] = ptr;
        }
    }
    new_n1->leaves_below = next1;
    if (edit->segment_cache[ASSOC_ARRAY_FAN_OUT] == chosen) {
        // New node 1 needs at least one old leaf beside the new one, and a free slot for it. All
        // 16 old leaves here would mean that the 17 keys share this segment, which the shortcut
        // case has ruled out.
        BUG_ON(next1 + 1 < 2 || next1 >= ASSOC_ARRAY_FAN_OUT);
        edit->leaf_p = &new_n1->slots[next1];
        edit->adjust_count_on = new_n1;
    } else {
        // The shared segment belongs to two or more old leaves. Moving two down and adding one
        // subtree leaves a free slot in new node 0 for the new leaf.
        BUG_ON(next1 < 2);
        while (next0 < ASSOC_ARRAY_FAN_OUT && new_n0->slots[next0])
            next0++;
        BUG_ON(next0 >= ASSOC_ARRAY_FAN_OUT);
        edit->leaf_p = &new_n0->slots[next0];
        edit->adjust_count_on = new_n0;
    }
    edit->adjust_count_by = 1;
    return true;
}

// Inserts where the key leaves a shortcut's prefix part-way: a new node at
// the first differing level splits the shortcut.
static bool insert_at_wrong_shortcut(assoc_array_edit *edit, const walk_result *result)
{
    assoc_shortcut *sc = result->wrong_shortcut.shortcut, *upper, *lower;
    assoc_array_ptr **root = &edit->array->root;
    int start = result->wrong_shortcut.level;
    // The lowest set bit is the earliest difference, as lower bits belong to higher levels. With
    // sc_level in the first chunk and a dissimilarity of 0x2000, diff is 13 and d is 12.
    int diff = (result->wrong_shortcut.sc_level & ~ASSOC_ARRAY_KEY_CHUNK_MASK) +
               __builtin_ctzl(result->wrong_shortcut.dissimilarity);
    int d = diff & ~ASSOC_ARRAY_LEVEL_STEP_MASK;
    assoc_array_ptr *next = sc->next_node;
    // The cast needs no check because a shortcut always leads to a node, never to another
    // shortcut.
    assoc_node *next_node = ptr_to_node(next);

    assoc_node *new_n = edit_new_node(edit, 0);
    if (!new_n)
        return false;
    new_n->leaves_below = next_node->leaves_below;
    edit->excised_meta[0] = shortcut_to_ptr(sc);
    edit->set[0].ptr = ptr_location(root, sc->back_link, sc->parent_slot);

    // The keys part at the shortcut's first level, so nothing is left to skip above the new node
    // and it takes the shortcut's place directly.
    if (d <= start) {
        new_n->back_link = sc->back_link;
        new_n->parent_slot = (u8)sc->parent_slot;
        edit->set[0].to = node_to_ptr(new_n);
    } else {
        upper = edit_new_shortcut(edit, 1, d);
        if (!upper)
            return false;
        // The prefix runs from the root, so the upper part is just its leading words with the bits
        // from d on cleared.
        memcpy(upper->key_prefix, sc->key_prefix,
               DIV_ROUND_UP((size_t)d, ASSOC_ARRAY_KEY_CHUNK_SIZE) * sizeof(unsigned long));
        shortcut_trim_prefix(upper);
        upper->back_link = sc->back_link;
        upper->parent_slot = sc->parent_slot;
        upper->next_node = node_to_ptr(new_n);
        new_n->back_link = shortcut_to_ptr(upper);
        new_n->parent_slot = 0;
        edit->set[0].to = shortcut_to_ptr(upper);
    }

    int old_seg = chunk_segment(sc->key_prefix[d >> ASSOC_ARRAY_KEY_CHUNK_SHIFT], d);
    // The new node uses up one level. If that reaches skip_to_level the old child hangs directly
    // from it: with d = 12 and a skip to 16 no lower shortcut is needed, while a skip to 20 still
    // leaves level 16 to cover.
    if (d + ASSOC_ARRAY_LEVEL_STEP >= sc->skip_to_level) {
        new_n->slots[old_seg] = next;
        edit->set_backpointers[0] = &next_node->back_link;
        edit->set_backpointers_to = node_to_ptr(new_n);
        // Below a shortcut the child's parent_slot was not used; below a node it must name the
        // real slot, or climbing would resume in the wrong place.
        edit->set_parent_slot[0].p = &next_node->parent_slot;
        edit->set_parent_slot[0].to = (u8)old_seg;
    } else {
        lower = edit_new_shortcut(edit, 2, sc->skip_to_level);
        if (!lower)
            return false;
        // Same skip_to_level as the old shortcut, so the prefix is copied whole and needs no
        // trimming.
        memcpy(lower->key_prefix, sc->key_prefix,
               DIV_ROUND_UP((size_t)sc->skip_to_level, ASSOC_ARRAY_KEY_CHUNK_SIZE) * sizeof(unsigned long));
        lower->back_link = node_to_ptr(new_n);
        lower->parent_slot = old_seg;
        lower->next_node = next;
        new_n->slots[old_seg] = shortcut_to_ptr(lower);
        edit->set_backpointers[0] = &next_node->back_link;
        edit->set_backpointers_to = shortcut_to_ptr(lower);
    }

    // Any slot but the one holding the old subtree will do: slot 0, or slot 1 when old_seg is 0.
    edit->leaf_p = &new_n->slots[old_seg == 0 ? 1 : 0];
    edit->adjust_count_on = new_n;
    edit->adjust_count_by = 1;
    return true;
}

// Builds an edit without touching the array; the caller must then apply or cancel it. Failure
// comes back as an error pointer, not as null.
assoc_array_edit *assoc_array_insert(assoc_array *array, const assoc_array_key_ops *ops,
                                     const void *index_key, void *object)
{
    walk_result result;
    bool ok = false;

    // An object with bit 0 set would be taken for a node or shortcut.
    BUG_ON((unsigned long)object & ASSOC_ARRAY_PTR_META);

    assoc_array_edit *edit = edit_alloc(array, ops);
    if (!edit)
        return (assoc_array_edit *)ERR_PTR(-ENOMEM);
    edit->leaf = leaf_to_ptr(object);
    edit->adjust_count_by = 1;

    switch (assoc_array_walk(array, ops, index_key, &result)) {
    case walk_tree_empty: {
        assoc_node *node = edit_new_node(edit, 0);
        if (node) {
            // The new node is still empty with a count of zero; apply stores the leaf and adds the
            // one.
            edit->leaf_p = &node->slots[0];
            edit->adjust_count_on = node;
            edit->set[0].ptr = &array->root;
            edit->set[0].to = node_to_ptr(node);
            ok = true;
        }
        break;
    }
    case walk_found_terminal_node:
        // Zero is right for replacing a match; the other paths in the callee set it to 1 again.
        edit->adjust_count_by = 0;
        ok = insert_into_terminal_node(edit, ops, index_key, &result);
        break;
    case walk_found_wrong_shortcut:
        ok = insert_at_wrong_shortcut(edit, &result);
        break;
    }
    if (!ok) {
        assoc_array_cancel_edit(edit);
        return (assoc_array_edit *)ERR_PTR(-ENOMEM);
    }
    return edit;
}

// Swaps the object of an insert edit before it is applied. The slot was chosen from the index key,
// so the new object must have that same key.
void assoc_array_insert_set_object(assoc_array_edit *edit, void *object)
{
    BUG_ON(!object);
    BUG_ON((unsigned long)object & ASSOC_ARRAY_PTR_META);
    edit->leaf = leaf_to_ptr(object);
}

// State for gathering the survivors of a deletion into one node. Skip is the leaf being deleted,
// which is still in the tree at that point.
struct collect_context {
    assoc_node *into;
    assoc_array_ptr *skip;
    int count;
};

static int collect_leaf(const void *object, void *data)
{
    collect_context *ctx = (collect_context *)data;
    if (leaf_to_ptr(object) == ctx->skip)
        return 0;
    BUG_ON(ctx->count >= ASSOC_ARRAY_FAN_OUT);
    ctx->into->slots[ctx->count++] = leaf_to_ptr(object);
    return 0;
}

// Returns null when the key is not present, an error pointer when memory runs out, and otherwise
// an edit to apply or cancel.
assoc_array_edit *assoc_array_delete(assoc_array *array, const assoc_array_key_ops *ops, const void *index_key)
{
    walk_result result;
    assoc_node *node, *top;
    int slot;

    assoc_array_edit *edit = edit_alloc(array, ops);
    if (!edit)
        return (assoc_array_edit *)ERR_PTR(-ENOMEM);

    if (assoc_array_walk(array, ops, index_key, &result) != walk_found_terminal_node)
        goto not_found;
    node = result.terminal_node.node;
    for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        assoc_array_ptr *ptr = node->slots[slot];
        if (ptr && ptr_is_leaf(ptr) && ops->object_matches(ptr_to_leaf(ptr), index_key))
            goto found;
    }
not_found:
    assoc_array_cancel_edit(edit);
    return nullptr;

found:
    edit->dead_leaf = node->slots[slot];

    if (array->leaf_count == 1) {
        // The last object: the whole tree goes; the object is released as
        // the dead leaf, so the excised tree releases nothing.
        edit->set[1].ptr = &array->root;
        edit->set[1].to = nullptr;
        // ops_for_excised_subtree stays null, as otherwise the object would be released twice.
        edit->excised_subtree = array->root;
        return edit;
    }

    edit->set[0].ptr = &node->slots[slot];
    edit->set[0].to = nullptr;
    edit->adjust_count_on = node;
    edit->adjust_count_by = -1;

    // The count still includes the object being deleted, so 17 now means 16 afterwards, which just
    // fits in one node.
    if (node->leaves_below > ASSOC_ARRAY_FAN_OUT + 1)
        return edit;

    // Find the highest subtree that will hold at most 16 objects.
    bool collapse = false;
    top = node;
    // A node with only leaves and no parent small enough is already as compact as it can be, so
    // replacing it would gain nothing.
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
        if (node->slots[i] && ptr_is_meta(node->slots[i]))
            collapse = true;
    for (;;) {
        assoc_array_ptr *parent = top->back_link;
        // Shortcuts carry no leaf count, so the climb steps over them to the node above.
        if (parent && ptr_is_shortcut(parent))
            parent = ptr_to_shortcut(parent)->back_link;
        if (!parent || ptr_to_node(parent)->leaves_below > ASSOC_ARRAY_FAN_OUT + 1)
            break;
        top = ptr_to_node(parent);
        collapse = true;
    }
    if (!collapse)
        return edit;

    assoc_node *new_n = edit_new_node(edit, 0);
    if (!new_n) {
        assoc_array_cancel_edit(edit);
        return (assoc_array_edit *)ERR_PTR(-ENOMEM);
    }
    collect_context ctx = {new_n, edit->dead_leaf, 0};
    // Runs over the live tree, with the old nodes left unchanged for readers. At most 16 leaves
    // are gathered, as top counts no more than 17 with the deleted one.
    assoc_array_subtree_iterate(node_to_ptr(top), collect_leaf, &ctx);
    new_n->back_link = top->back_link;
    new_n->parent_slot = top->parent_slot;
    // The one extra stands for the deleted leaf, which apply takes off again when it climbs from
    // this node to the root.
    new_n->leaves_below = ctx.count + 1;
    // Cancels the store that would have emptied the slot: the whole old subtree is replaced
    // instead.
    edit->set[0].ptr = nullptr;
    edit->set[1].ptr = ptr_location(&array->root, top->back_link, top->parent_slot);
    edit->set[1].to = node_to_ptr(new_n);
    // Without ops for the excised subtree, cleanup frees just its nodes; the survivors now belong
    // to the new node and the deleted object is released as the dead leaf.
    edit->excised_subtree = node_to_ptr(top);
    edit->adjust_count_on = new_n;
    return edit;
}

// Returns null for an empty array, when there is nothing to apply. Otherwise cleanup releases each
// object along with the old tree.
assoc_array_edit *assoc_array_clear(assoc_array *array, const assoc_array_key_ops *ops)
{
    if (!array->root)
        return nullptr;
    assoc_array_edit *edit = edit_alloc(array, ops);
    if (!edit)
        return (assoc_array_edit *)ERR_PTR(-ENOMEM);
    edit->set[1].ptr = &array->root;
    edit->set[1].to = nullptr;
    edit->excised_subtree = array->root;
    edit->ops_for_excised_subtree = ops;
    return edit;
}

// Runs after a grace period, when readers that could have met the old parts are done. Only then
// may objects be released and back links overwritten.
static void assoc_array_rcu_cleanup(rcu_head *head)
{
    assoc_array_edit *edit = container_of(head, assoc_array_edit, rcu);

    if (edit->dead_leaf)
        edit->ops->release_object(ptr_to_leaf(edit->dead_leaf));
    for (assoc_array_ptr *meta : edit->excised_meta)
        if (meta)
            kfree(ptr_to_node(meta));
    if (edit->excised_subtree) {
        assoc_array_ptr *sub = edit->excised_subtree;
        if (ptr_is_node(sub))
            ptr_to_node(sub)->back_link = nullptr;
        else
            ptr_to_shortcut(sub)->back_link = nullptr;
        assoc_array_destroy_subtree(sub, edit->ops_for_excised_subtree);
    }
    kfree(edit);
}

void assoc_array_apply_edit(assoc_array_edit *edit)
{
    assoc_array *array = edit->array;

    if (edit->leaf_p)
        WRITE_ONCE(*edit->leaf_p, edit->leaf);
    smp_wmb();
    // Comes before the back link change. Until that change a climb from this node still goes
    // through the old shortcut and uses the shortcut's own slot, so the early value does no harm.
    if (edit->set_parent_slot[0].p)
        WRITE_ONCE(*edit->set_parent_slot[0].p, edit->set_parent_slot[0].to);
    smp_wmb();
    // The new parents are fully linked upwards already, so a reader climbing through a changed
    // back link can get to the root before the new parts are reachable from above.
    for (assoc_array_ptr **bp : edit->set_backpointers)
        if (bp)
            WRITE_ONCE(*bp, edit->set_backpointers_to);
    smp_wmb();
    // Makes the new structure reachable from above. The barrier before it keeps the earlier stores
    // from being seen after these.
    for (auto &s : edit->set)
        if (s.ptr)
            rcu_assign_pointer(*s.ptr, s.to);

    if (!array->root) {
        array->leaf_count = 0;
    } else if (edit->adjust_count_by) {
        assoc_node *node = edit->adjust_count_on;
        while (node) {
            node->leaves_below += edit->adjust_count_by;
            assoc_array_ptr *up = node->back_link;
            if (up && ptr_is_shortcut(up))
                up = ptr_to_shortcut(up)->back_link;
            node = up ? ptr_to_node(up) : nullptr;
        }
        array->leaf_count += edit->adjust_count_by;
    }
    // The edit belongs to the callback from here on, so the caller must not use or cancel it.
    call_rcu(&edit->rcu, assoc_array_rcu_cleanup);
}

// Frees the unpublished parts and the edit itself. Nothing in the array points to them, so no
// grace period is needed, and the object given to insert is not released.
void assoc_array_cancel_edit(assoc_array_edit *edit)
{
    for (assoc_array_ptr *meta : edit->new_meta)
        if (meta)
            kfree(ptr_to_node(meta));
    kfree(edit);
}

/*
 * Garbage collection: copy the kept objects into a packed new tree.
 */

// Folds child nodes holding no more leaves than this node has room for
// into it, then sets its leaves_below.
static void gc_pack_node(assoc_node *n)
{
    bool retry;
    do {
        int leaves = 0, free = 0;
        unsigned long total;
        bool folded = false, unfolded = false;

        for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
            if (!n->slots[i])
                free++;
            else if (ptr_is_leaf(n->slots[i]))
                leaves++;
        }
        total = leaves;
        for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
            assoc_array_ptr *ptr = n->slots[i];
            if (!ptr || ptr_is_leaf(ptr))
                continue;
            if (ptr_is_shortcut(ptr)) {
                // A shortcut still here cannot be folded, but the leaves below it count towards
                // this node. Its child has been finished before, so its count is valid.
                total += ptr_to_node(ptr_to_shortcut(ptr)->next_node)->leaves_below;
                unfolded = true;
                continue;
            }
            assoc_node *child = ptr_to_node(ptr);
            total += child->leaves_below;
            bool leaves_only = true;
            for (assoc_array_ptr *c : child->slots)
                if (c && ptr_is_meta(c))
                    leaves_only = false;
            // The extra one is the child's own slot, which folding frees. With 2 free slots a
            // child of 3 leaves fits.
            if (!leaves_only || child->leaves_below > (unsigned long)free + 1) {
                unfolded = true;
                continue;
            }
            n->slots[i] = nullptr;
            free++;
            int next = 0;
            for (assoc_array_ptr *c : child->slots) {
                if (!c)
                    continue;
                // The leaves may go in any gap, so their old slot numbers do not matter.
                while (n->slots[next])
                    next++;
                n->slots[next] = c;
                free--;
            }
            kfree(child);
            folded = true;
        }
        n->leaves_below = total;
        // Folding an empty child frees a slot, which can make room for a child refused earlier.
        // With 13 leaves, a child of 3 and then two empty ones, the first round drops the empty
        // children and the second folds the 3. Each repeat follows a fold, so the loop ends.
        retry = unfolded && folded && total <= ASSOC_ARRAY_FAN_OUT;
    } while (retry);
}

// Simplifies the new tree around a finished node: a node whose only
// occupant is a shortcut gives way to it (merging with a shortcut above),
// and a shortcut over a node with at most 16 leaves is dropped.
static void gc_fixup(assoc_array_ptr **root, assoc_node *n)
{
    int used = 0, sc_slot = -1;
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        if (n->slots[i]) {
            used++;
            if (ptr_is_shortcut(n->slots[i]))
                sc_slot = i;
        }
    }

    if (used == 1 && sc_slot >= 0) {
        assoc_shortcut *child = ptr_to_shortcut(n->slots[sc_slot]);
        assoc_array_ptr *up = n->back_link;
        int up_slot = n->parent_slot;
        // Nothing is lost with the node, as the child's prefix already includes the segment of the
        // slot it hung from.
        kfree(n);
        if (up && ptr_is_shortcut(up)) {
            // The child's prefix runs from the root, so it replaces both.
            assoc_shortcut *above = ptr_to_shortcut(up);
            up = above->back_link;
            up_slot = above->parent_slot;
            kfree(above);
        }
        child->back_link = up;
        child->parent_slot = up_slot;
        *ptr_location(root, up, up_slot) = shortcut_to_ptr(child);
        return;
    }

    bool leaves_only = true;
    for (assoc_array_ptr *c : n->slots)
        if (c && ptr_is_meta(c))
            leaves_only = false;
    // A node with only leaves works at any level its keys share, because lookups compare whole
    // keys there. As a direct child of the node above, it can also be folded by gc_pack_node.
    if (leaves_only && n->back_link && ptr_is_shortcut(n->back_link)) {
        assoc_shortcut *above = ptr_to_shortcut(n->back_link);
        n->back_link = above->back_link;
        n->parent_slot = (u8)above->parent_slot;
        kfree(above);
        *ptr_location(root, n->back_link, n->parent_slot) = node_to_ptr(n);
    }
}

// Keep must take an extra hold on each object it accepts: the old tree releases its holds in
// cleanup, for kept and dropped objects alike. On failure the array is unchanged and -ENOMEM is
// returned.
int assoc_array_gc(assoc_array *array, const assoc_array_key_ops *ops, bool (*keep)(void *object, void *data),
                   void *data)
{
    assoc_array_ptr *new_root = nullptr, *new_parent = nullptr, **new_ptr_pp = &new_root;
    assoc_array_ptr *cursor = array->root;
    assoc_node *node, *new_n;
    int slot;

    if (!cursor)
        return 0;
    // Allocated first, so that nothing can fail once the copy is complete.
    assoc_array_edit *edit = edit_alloc(array, ops);
    if (!edit)
        return -ENOMEM;

descend:
    if (ptr_is_shortcut(cursor)) {
        assoc_shortcut *sc = ptr_to_shortcut(cursor);
        size_t size = shortcut_size(sc->skip_to_level);
        assoc_shortcut *new_s = (assoc_shortcut *)kmalloc(size, GFP_KERNEL);
        if (!new_s)
            goto enomem;
        // Copies prefix, level and parent slot together. Both links are then reset, and a null
        // next_node marks a shortcut with no child yet for the failure path.
        memcpy(new_s, sc, size);
        new_s->back_link = new_parent;
        new_s->next_node = nullptr;
        *new_ptr_pp = new_parent = shortcut_to_ptr(new_s);
        new_ptr_pp = &new_s->next_node;
        cursor = sc->next_node;
    }
    node = ptr_to_node(cursor);
    new_n = (assoc_node *)kzalloc(sizeof(*new_n), GFP_KERNEL);
    if (!new_n)
        goto enomem;
    new_n->back_link = new_parent;
    new_n->parent_slot = node->parent_slot;
    *new_ptr_pp = new_parent = node_to_ptr(new_n);
    slot = 0;

continue_node:
    for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        assoc_array_ptr *ptr = node->slots[slot];
        if (!ptr)
            continue;
        if (ptr_is_leaf(ptr)) {
            // The leaf keeps its slot, so subtrees copied later find their own slots free. Packing
            // waits until the node is complete.
            if (keep(ptr_to_leaf(ptr), data))
                new_n->slots[slot] = ptr;
            continue;
        }
        new_ptr_pp = &new_n->slots[slot];
        cursor = ptr;
        goto descend;
    }

    // Children are finished before their parents, so the counts and shapes that packing reads are
    // already final.
    gc_pack_node(new_n);
    {
        // Parents on both sides, found before the fix-up may free new ones.
        assoc_array_ptr *old_up = node->back_link, *new_up = new_n->back_link;
        // The position is tracked in the old tree, which does not change; the new one may have
        // lost this node or its shortcut. Both trees have the same links at this point, so the new
        // parent is found in the same steps.
        slot = node->parent_slot;
        if (old_up && ptr_is_shortcut(old_up)) {
            slot = ptr_to_shortcut(old_up)->parent_slot;
            old_up = ptr_to_shortcut(old_up)->back_link;
            new_up = ptr_to_shortcut(new_up)->back_link;
        }
        gc_fixup(&new_root, new_n);
        if (old_up) {
            node = ptr_to_node(old_up);
            new_n = ptr_to_node(new_up);
            new_parent = new_up;
            slot++;
            goto continue_node;
        }
    }

    // An empty result leaves an empty array.
    if (new_root && ptr_is_node(new_root) && ptr_to_node(new_root)->leaves_below == 0) {
        assoc_node *r = ptr_to_node(new_root);
        for (assoc_array_ptr *c : r->slots)
            BUG_ON(c);
        kfree(r);
        new_root = nullptr;
    }

    edit->set[0].ptr = &array->root;
    edit->set[0].to = new_root;
    edit->excised_subtree = array->root;
    // Unlike deletion, this gives ops to cleanup, so the old tree drops its hold on each object.
    edit->ops_for_excised_subtree = ops;
    assoc_array_apply_edit(edit);
    // Apply made no count change here, because adjust_count_by is zero, so the total is taken from
    // the top node of the new tree.
    if (!new_root)
        array->leaf_count = 0;
    else if (ptr_is_node(new_root))
        array->leaf_count = ptr_to_node(new_root)->leaves_below;
    else
        array->leaf_count = ptr_to_node(ptr_to_shortcut(new_root)->next_node)->leaves_below;
    return 0;

enomem:
    // A shortcut copied just before the failure has no node below yet.
    if (new_parent && ptr_is_shortcut(new_parent) && !ptr_to_shortcut(new_parent)->next_node) {
        // Destroying the copy follows next_node without a null check, so the childless shortcut
        // has to be unlinked and freed first. If it was the root, new_root becomes null and there
        // is nothing more to destroy.
        assoc_shortcut *sc = ptr_to_shortcut(new_parent);
        *ptr_location(&new_root, sc->back_link, sc->parent_slot) = nullptr;
        kfree(sc);
    }
    // Everything else copied so far is linked consistently. Its objects
    // all carry the extra hold that keep() took; drop those holds too.
    assoc_array_destroy_subtree(new_root, ops);
    kfree(edit);
    return -ENOMEM;
}
