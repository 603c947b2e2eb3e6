// The maple tree's read side (walks, lookups, iteration), its node reserve
// and the destruction of trees. Stores live in maple_tree_store.cpp.
//
// Locking: readers need only the RCU read lock in a tree with
// MAPLE_FLAG_RCU; every node they read is checked for death afterwards and a
// dead node restarts the walk from the root. Writers hold the tree's lock or
// the owner's.
#include "maple_tree_internal.h"

// Maps index ranges to entries through wide nodes, finding the entry at, after or before an index,
// and also manages spare nodes and frees whole trees. A lookup runs from mas_start, which
// classifies the root word, into mtree_range_walk, which descends to a leaf. The ma_state cursor
// carries the result between calls, and its node field doubles as a state: start, root, none,
// pause or error. Iteration takes a fresh walk from the root for each leaf it visits. Writers draw
// nodes from the reserve in mas->alloc; when it runs short, mas_nomem refills it and asks them to
// repeat the write.
const unsigned char mt_slots[] = {MAPLE_NODE_SLOTS, MAPLE_RANGE64_SLOTS, MAPLE_RANGE64_SLOTS,
                                  MAPLE_ARANGE64_SLOTS};
// Indexed by maple_type, like mt_slots. A node with pivots has one fewer than it has slots,
// because the last slot ends at the node's own maximum, which the walk carries down from the
// parent.
const unsigned char mt_pivots[] = {0, MAPLE_RANGE64_SLOTS - 1, MAPLE_RANGE64_SLOTS - 1,
                                   MAPLE_ARANGE64_SLOTS - 1};
// Fill thresholds for the write side: a rebuilt node at or below its threshold normally pulls in a
// neighbour, and splits try to leave more than this many slots on each side.
const unsigned char mt_min_slots[] = {MAPLE_NODE_SLOTS / 2, MAPLE_RANGE64_SLOTS / 2 - 2,
                                      MAPLE_RANGE64_SLOTS / 2 - 2, MAPLE_ARANGE64_SLOTS / 2 - 1};

// Nodes of the tree and nodes of the reserve come from this one cache, so a node can change
// between the two roles without being reallocated.
kmem_cache *maple_node_cache;

void maple_tree_init(void)
{
    // The alignment equals the node size, which keeps the low address bits zero. Node references
    // store the type and flags there, and mte_to_node masks them off again.
    maple_node_cache = kmem_cache_create("maple_node", sizeof(maple_node), sizeof(maple_node),
                                         SLAB_PANIC_ON_FAILURE, nullptr);
}

#ifdef VMOVREL_HOST
// Host programs have no start-up sequence: the cache exists before main().
__attribute__((constructor(150))) static void host_maple_tree_init(void) { maple_tree_init(); }
#endif

// The error takes the place of the cursor's node, so the position is lost and the next operation
// has to start from the root.
void mas_set_err(ma_state *mas, long err) { mas->node = MA_ERROR(err); }

// --- node freeing ----------------------------------------------------------------

void mt_free_rcu(rcu_head *head)
{
    maple_node *node = container_of(head, maple_node, rcu);
    kmem_cache_free(maple_node_cache, node);
}

void ma_free_rcu(maple_node *node)
{
    // The node must be marked dead before it is queued: a reader still inside it during the grace
    // period notices the mark and restarts instead of trusting its contents.
    WARN_ON(!ma_dead_node(node));
    call_rcu(&node->rcu, mt_free_rcu);
}

// Marks every node of the subtree dead and frees it, at once or after a
// grace period. The depth is bounded by the tree height.
void mt_destroy_walk(maple_enode *enode, maple_tree *mt, bool free_now)
{
    maple_node *node = mte_to_node(enode);
    maple_type type = mte_node_type(enode);
    if (!ma_is_leaf(type)) {
        void **slots = ma_slots(node, type);
        for (unsigned int i = 0; i < mt_slots[type]; i++) {
            maple_enode *child = (maple_enode *)slots[i];
            // A child reference lies above 4096, has MAPLE_ENODE_NODE set and its two low bits
            // clear. The scan stops at the first slot that fails this, so children must be packed
            // from slot 0.
            if ((unsigned long)child <= 4096 || !((unsigned long)child & MAPLE_ENODE_NODE) ||
                ((unsigned long)child & 3))
                break; // the end of the children (metadata is not a reference)
            // children that a rebuild reused or consumed no longer name
            // this node as their parent: they are not part of the subtree
            if (mte_to_node(child)->parent != ma_parent_word(node, i))
                continue;
            // Children go first, because their references are read from this node's slots and the
            // node may be freed a few lines below.
            mt_destroy_walk(child, mt, free_now);
        }
    }
    mte_set_node_dead(node);
    // An immediate free is allowed only when no RCU reader can be inside the node; __mt_destroy
    // and mt_commit derive this flag from the tree's RCU mode.
    if (free_now)
        kmem_cache_free(maple_node_cache, node);
    else
        ma_free_rcu(node);
}

void __mt_destroy(maple_tree *mt)
{
    void *root = mt->root;
    // The root is cleared before the nodes are torn down, so new readers find an empty tree while
    // earlier ones run into dead nodes. A root word that is itself an entry has no nodes to free.
    __atomic_store_n(&mt->root, (void *)nullptr, __ATOMIC_RELEASE);
    if (mt_root_is_node(root))
        mt_destroy_walk(mte_safe_root(root), mt, !mt_in_rcu(mt));
    // Cleared last, since mt_in_rcu above still needs the flags. This also resets the height and
    // the allocation-range mode.
    mt->flags = 0;
}

void mtree_destroy(maple_tree *mt)
{
    mtree_lock(mt);
    __mt_destroy(mt);
    mtree_unlock(mt);
}

// --- the node reserve --------------------------------------------------------------

static inline bool mas_alloc_is_node(const ma_state *mas)
{
    // mas->alloc has three forms: null, a pointer to the head node of the reserve, or an odd
    // number that holds a request count while there are no nodes.
    return mas->alloc && !((unsigned long)mas->alloc & 1);
}

// The head's total counts every node in the reserve, the head included. Totals in nodes further
// down are not kept current.
unsigned long mas_allocated(const ma_state *mas)
{
    return mas_alloc_is_node(mas) ? mas->alloc->total : 0;
}

static unsigned int mas_alloc_req(const ma_state *mas)
{
    // Without nodes the count sits above the tag bit: a request for 3 is stored as (3 << 1) | 1 =
    // 7, and 7 >> 1 gives 3 back.
    if ((unsigned long)mas->alloc & 1)
        return (unsigned long)mas->alloc >> 1;
    if (mas->alloc)
        return mas->alloc->request_count;
    return 0;
}

static void mas_set_alloc_req(ma_state *mas, unsigned long count)
{
    if (!mas_alloc_is_node(mas)) {
        mas->alloc = count ? (maple_alloc *)((count << 1) | 1) : nullptr;
        return;
    }
    mas->alloc->request_count = count;
}

// Takes one zeroed node from the reserve, or returns null with a warning if it is empty. Reserve
// nodes double as containers whose slots point to further nodes, so the head itself is handed out
// only when it is the last node or holds a single slot.
maple_node *mas_pop_node(ma_state *mas)
{
    unsigned long total = mas_allocated(mas);
    maple_alloc *head = mas->alloc;
    maple_node *ret;
    if (WARN_ON_ONCE(!total))
        return nullptr;
    // Read before the head changes, because the count is stored in the head that may be handed out
    // below.
    unsigned int req = mas_alloc_req(mas);
    if (total == 1) {
        mas->alloc = nullptr;
        ret = (maple_node *)head;
    } else if (head->node_count == 1) {
        // The head's only slot leads to the rest of the reserve, so that node becomes the new head
        // and inherits the total, less the one taken.
        ret = (maple_node *)head;
        mas->alloc = head->slot[0];
        mas->alloc->total = total - 1;
    } else {
        head->total--;
        ret = (maple_node *)head->slot[head->node_count - 1];
        head->slot[head->node_count - 1] = nullptr;
        head->node_count--;
    }
    if (req)
        mas_set_alloc_req(mas, req + 1);
    // The node may still hold reserve bookkeeping or stale data, while the writers rely on unused
    // pivots and slots being zero.
    memset(ret, 0, sizeof(*ret));
    return ret;
}

// Puts a node into the reserve, in a free slot of the head or, when the head is full or absent, as
// a new head. The node is wiped at once, so no reader may still be able to reach it.
void mas_push_node(ma_state *mas, maple_node *used)
{
    maple_alloc *reuse = (maple_alloc *)used;
    maple_alloc *head = mas->alloc;
    unsigned int requested = mas_alloc_req(mas);
    unsigned long count = mas_allocated(mas);

    memset(reuse, 0, sizeof(maple_node));
    if (count && head->node_count < MAPLE_ALLOC_SLOTS) {
        head->slot[head->node_count++] = reuse;
        head->total++;
    } else {
        // The old reserve hangs below the new head in slot 0. With 8 nodes in it, the new total is
        // 1 + 8 = 9.
        reuse->total = 1;
        if (count) {
            reuse->slot[0] = head;
            reuse->node_count = 1;
            reuse->total += head->total;
        }
        reuse->request_count = requested;
        mas->alloc = reuse;
    }
    if (requested > 1)
        mas_set_alloc_req(mas, requested - 1);
}

// Allocates the number of nodes recorded as requested. Nodes form a chain through slot 0, and the
// remaining slots hold plain spare nodes. On failure it keeps what it got, records what is still
// missing and sets -ENOMEM on the cursor.
static void mas_alloc_nodes(ma_state *mas, gfp_t gfp)
{
    unsigned long requested = mas_alloc_req(mas);
    unsigned long allocated = mas_allocated(mas);
    maple_alloc *node;
    void **slots = nullptr;
    unsigned int max_req = 0;

    if (!requested)
        return;
    mas_set_alloc_req(mas, 0);
    if (mas->state_flags & MAPLE_PREALLOC) {
        // No error is set here even though the request is dropped, so the write goes on with the
        // nodes it has, and rb_new_node tries a single allocation if they run out.
        if (allocated)
            return; // a preallocated state never grows
        WARN_ON_ONCE(!allocated);
    }
    // A full or absent head needs a new one on top. It counts towards the request and takes the
    // old chain into slot 0, which keeps the whole reserve reachable from mas->alloc.
    if (!allocated || mas->alloc->node_count == MAPLE_ALLOC_SLOTS) {
        node = (maple_alloc *)kmem_cache_alloc(maple_node_cache, gfp | __GFP_ZERO);
        if (!node)
            goto nomem_one;
        if (allocated) {
            node->slot[0] = mas->alloc;
            node->node_count = 1;
        } else {
            node->node_count = 0;
        }
        mas->alloc = node;
        node->total = ++allocated;
        requested--;
    }
    node = mas->alloc;
    node->request_count = 0;
    while (requested) {
        if (node->node_count == MAPLE_ALLOC_SLOTS) {
            // Slot 0 is the only link followed downwards, so the search for free slots goes that
            // way.
            node = node->slot[0];
            continue;
        }
        max_req = MAPLE_ALLOC_SLOTS - node->node_count;
        slots = (void **)&node->slot[node->node_count];
        if (max_req > requested)
            max_req = requested;
        int count = kmem_cache_alloc_bulk(maple_node_cache, gfp, max_req, slots);
        if (!count)
            goto nomem_bulk;
        // The bulk call is not asked for zeroed memory. Slot 0 will be read as a container later,
        // so its counters must be cleared; the other new nodes are wiped when they are popped.
        if (node->node_count == 0) {
            node->slot[0]->node_count = 0;
            node->slot[0]->request_count = 0;
        }
        node->node_count += count;
        allocated += count;
        requested -= count;
        node = node->slot[0];
    }
    mas->alloc->total = allocated;
    return;

nomem_bulk:
    // The failed slots lie beyond node_count and must not keep stray pointers.
    memset(slots, 0, max_req * sizeof(*slots));
nomem_one:
    // Only the shortfall is recorded, so a later call from mas_nomem asks just for the nodes that
    // are still missing.
    mas_set_alloc_req(mas, requested);
    if (mas_alloc_is_node(mas))
        mas->alloc->total = allocated;
    mas_set_err(mas, -ENOMEM);
}

void mas_node_count_gfp(ma_state *mas, int count, gfp_t gfp)
{
    unsigned long allocated = mas_allocated(mas);
    // Tops the reserve up rather than adding to it: with 4 nodes held and 10 wanted, 6 are
    // requested. A reserve that is already large enough is left alone.
    if (allocated < (unsigned long)count) {
        mas_set_alloc_req(mas, count - allocated);
        mas_alloc_nodes(mas, gfp);
    }
}

// Whether the tree's own lock is held here (and dropped for the allocation)
// depends on the tree having no external lock, which is known at run time.
bool mas_nomem(ma_state *mas, gfp_t gfp) __no_thread_safety_analysis
{
    // Called after a write attempt. True means the reserve was refilled and the caller must set
    // index and last again and repeat the write; false means it is finished, and the cursor's node
    // tells success from error. Any outcome other than -ENOMEM releases the reserve here.
    if (likely(mas->node != MA_ERROR(-ENOMEM))) {
        mas_destroy(mas);
        return false;
    }
    // a retry is worth it only when the whole request was met: a partly
    // filled reserve would fail the same way again
    mas->node = MAPLE_STATE_START;
    // An allocation that may sleep is made with the tree's own lock dropped. The tree can change
    // meanwhile, so the repeated write must start from the root. An externally locked tree keeps
    // its lock throughout.
    if (gfpflags_allow_blocking(gfp) && !mt_external_lock(mas->tree)) {
        mtree_unlock(mas->tree);
        mas_alloc_nodes(mas, gfp);
        mtree_lock(mas->tree);
    } else {
        mas_alloc_nodes(mas, gfp);
    }
    if (mas_is_err(mas) || !mas_allocated(mas)) {
        mas_destroy(mas);
        mas_set_err(mas, -ENOMEM);
        return false;
    }
    return true;
}

void mas_destroy(ma_state *mas)
{
    // The rebalance after a bulk load comes first because it draws on the reserve that is freed
    // below; the total is read only afterwards for the same reason.
    if (mas->state_flags & MAPLE_REBALANCE)
        mas_rebalance_last_leaf(mas);
    mas->state_flags &= ~(MAPLE_BULK | MAPLE_REBALANCE | MAPLE_PREALLOC);

    unsigned long total = mas_allocated(mas);
    while (total) {
        maple_alloc *node = mas->alloc;
        // Slot 0 is the next container and is saved before its holder is freed. For a head with 3
        // slots and a total of 4, slots 1 and 2 and the head go in this round, and slot 0 in the
        // next.
        mas->alloc = node->slot[0];
        if (node->node_count > 1) {
            unsigned int count = node->node_count - 1;
            kmem_cache_free_bulk(maple_node_cache, count, (void **)&node->slot[1]);
            total -= count;
        }
        kmem_cache_free(maple_node_cache, node);
        total--;
    }
    // Also discards a bare request count, which the loop does not touch.
    mas->alloc = nullptr;
}

int mas_preallocate(ma_state *mas, void *entry, gfp_t gfp)
{
    // mas_alloc_nodes refuses to grow a reserve while this flag is set, so it is cleared before
    // the request and set again once the nodes are there.
    mas->state_flags &= ~MAPLE_PREALLOC;
    // Allows for a split into three at every level plus one new root: a tree of height 3 gets 1 +
    // 3 * 3 = 10 nodes.
    mas_node_count_gfp(mas, 1 + 3 * mt_height(mas->tree), gfp);
    if (likely(!mas_is_err(mas))) {
        mas->state_flags |= MAPLE_PREALLOC;
        return 0;
    }
    // The error has to be taken out first, since the clean-up replaces the node field that holds
    // it.
    int ret = xa_err(mas->node);
    mas_set_alloc_req(mas, 0);
    mas_reset(mas);
    mas_destroy(mas);
    mas_reset(mas);
    return ret;
}

// Reserves nodes for a bulk load and switches the cursor to bulk mode, in which leaves are packed
// more tightly. The caller ends the load with mas_destroy, which frees the surplus and may
// rebalance the last leaf.
int mas_expected_entries(ma_state *mas, unsigned long nr_entries)
{
    int nonleaf_cap = mt_is_alloc(mas->tree) ? MAPLE_ARANGE64_SLOTS - 2 : MAPLE_RANGE64_SLOTS - 2;
    maple_enode *enode = mas->node;
    unsigned long nr_nodes = 2 * nr_entries + 1; // a gap may follow every entry
    // For very large counts the doubling wraps around; the plain entry count is used then.
    // Normally 100 entries give 201 ranges.
    if (nr_nodes < nr_entries)
        nr_nodes = nr_entries;
    unsigned long leaves = DIV_ROUND_UP(nr_nodes, MAPLE_RANGE64_SLOTS - 2);
    unsigned long inner = DIV_ROUND_UP(leaves, (unsigned long)nonleaf_cap);

    mas->state_flags |= MAPLE_BULK;
    mas_node_count_gfp(mas, leaves + inner + 3, GFP_KERNEL);
    if (mas_is_err(mas)) {
        int ret = xa_err(mas->node);
        mas->node = enode;
        mas_destroy(mas);
        return ret;
    }
    // Set only after the allocation, which would otherwise be refused.
    mas->state_flags |= MAPLE_PREALLOC;
    return 0;
}

// --- walking -------------------------------------------------------------------

void *mas_start(ma_state *mas)
{
    // Does nothing and returns null unless the cursor is in the start state. Otherwise it ends at
    // the root node, in the none state for an empty tree, or in the root state when the root word
    // itself is the entry for index 0.
    if (likely(mas->node == MAPLE_STATE_START)) {
        mas->min = 0;
        mas->max = ULONG_MAX;
        mas->depth = 0;
    retry:
        // Pairs with the writers' release stores of the root, so a node seen here has its contents
        // visible too.
        void *root = __atomic_load_n(&mas->tree->root, __ATOMIC_ACQUIRE);
        if (mt_root_is_node(root)) {
            mas->node = mte_safe_root(root);
            mas->depth = 1;
            mas->offset = 0;
            // Old nodes are marked dead before the new root is published, so a dead root means a
            // replacement is under way; reloading the root eventually finds it.
            if (ma_dead_node(mte_to_node(mas->node)))
                goto retry;
            return nullptr;
        }
        mas->offset = MAPLE_NODE_SLOTS;
        if (!root) {
            mas->node = MAPLE_STATE_NONE;
            return nullptr;
        }
        mas->node = MAPLE_STATE_ROOT;
        // An entry kept in the root word covers index 0 alone; any other index is empty.
        return mas->index ? nullptr : root;
    }
    return nullptr;
}

// Descends from mas->node to the leaf slot that holds mas->index, then overwrites index and last
// with that slot's whole range. If it meets a dead node it sets the start state, which callers
// must treat as a request to walk again.
void *mtree_range_walk(ma_state *mas)
{
    maple_enode *enode = mas->node;
    unsigned long min = mas->min, max = mas->max;
    for (;;) {
        maple_node *node = mte_to_node(enode);
        maple_type type = mte_node_type(enode);
        void **slots = ma_slots(node, type);
        unsigned long rmin, rmax;
        unsigned char offset;
        if (type == MAPLE_DENSE) {
            offset = mas->index - min;
            if (offset >= MAPLE_NODE_SLOTS)
                offset = MAPLE_NODE_SLOTS - 1;
            rmin = rmax = mas->index;
        } else {
            unsigned long *pivots = ma_pivots(node, type);
            unsigned char end = ma_data_end(node, type, pivots, max);
            offset = 0;
            // A slot runs from one past the previous pivot up to its own pivot. With min 0, pivots
            // 4 and 9 and index 7, pivot 4 is too small, so rmin becomes 5; pivot 9 ends the
            // search, giving 5..9.
            rmin = min;
            rmax = max;
            while (offset < end) {
                unsigned long piv = mt_read(&pivots[offset]);
                if (!piv && offset)
                    break; // past the data: the previous slot ends the node
                if (piv >= mas->index) {
                    rmax = piv;
                    break;
                }
                rmin = piv + 1;
                offset++;
            }
        }
        void *entry = mt_slot(slots, offset);
        // Checked after the pivots and the slot were read: if the node died in between, the values
        // may be inconsistent and are thrown away before anything uses them.
        if (unlikely(ma_dead_node(node))) {
            mas->node = MAPLE_STATE_START;
            return nullptr;
        }
        if (ma_is_leaf(type)) {
            mas->node = enode;
            mas->offset = offset;
            mas->min = min;
            mas->max = max;
            mas->index = rmin;
            mas->last = rmax;
            return entry;
        }
        enode = (maple_enode *)entry;
        // The range of the chosen slot becomes the bounds of the child, which does not store them
        // itself.
        min = rmin;
        max = rmax;
        mas->depth++;
    }
}

void *mas_state_walk(ma_state *mas)
{
    void *entry = mas_start(mas);
    if (mas->node == MAPLE_STATE_NONE || mas->node == MAPLE_STATE_ROOT)
        return entry;
    return mtree_range_walk(mas);
}

void *mas_walk(ma_state *mas)
{
    // always from the root, whatever state the cursor was in
    void *entry = mas_walk_from_root(mas, mas->index);

    // Without nodes there is no leaf to supply a range, so it is filled in here: 0..0 or
    // 1..ULONG_MAX around a root entry, and the whole index space for an empty tree.
    if (mas->node == MAPLE_STATE_ROOT) {
        if (mas->index == 0) {
            mas->last = 0;
        } else {
            mas->index = 1;
            mas->last = ULONG_MAX;
        }
    } else if (mas->node == MAPLE_STATE_NONE) {
        mas->index = 0;
        mas->last = ULONG_MAX;
    }
    return entry;
}

void *mtree_load(maple_tree *mt, unsigned long index)
{
    MA_STATE(mas, mt, index, index);
    // Keeps nodes that a writer replaces from being freed during the walk. It does not extend the
    // lifetime of the returned entry beyond the unlock.
    rcu_read_lock();
    void *entry = mas_walk_from_root(&mas, index);
    rcu_read_unlock();
    // A zero entry marks a reserved range and reads as empty to users of this interface.
    if (xa_is_zero(entry))
        entry = nullptr;
    return entry;
}

// --- iteration -----------------------------------------------------------------

static inline bool mas_at_node(const ma_state *mas)
{
    // Tells a real node reference from the state and error values that share the field.
    unsigned long n = (unsigned long)mas->node;
    return n > 4096 && (n & MAPLE_ENODE_NODE) && !(n & 3);
}

// The next non-NULL range after the current one whose start is at or
// below `limit`.
static void *mas_next_entry(ma_state *mas, unsigned long limit)
{
    if (mas->index > limit) {
        mas->index = mas->last = limit;
        mas_pause(mas);
        return nullptr;
    }
    unsigned long start;
    if (mas->last == ULONG_MAX)
        goto none;
    start = mas->last + 1;
    for (;;) {
        if (start > limit)
            goto none;
        // A separate cursor does the walk, so the caller's position changes only after the node
        // has proved to be alive.
        MA_STATE(walk, mas->tree, start, start);
        mas_walk_from_root(&walk, start);
        if (!mas_at_node(&walk))
            goto none;
        maple_node *node = mte_to_node(walk.node);
        maple_type type = mte_node_type(walk.node);
        unsigned long *pivots = ma_pivots(node, type);
        void **slots = ma_slots(node, type);
        unsigned char end = ma_data_end(node, type, pivots, walk.max);
        void *entry = nullptr;
        unsigned char offset = walk.offset;
        unsigned long smin = walk.index, smax = walk.last;
        for (;;) {
            if (smin > limit)
                break;
            // Empty slots are skipped within the leaf; smin and smax follow the slot being looked
            // at.
            entry = mt_slot(slots, offset);
            if (entry)
                break;
            if (offset >= end || smax >= walk.max)
                break;
            offset++;
            smin = smax + 1;
            smax = ma_slot_max(pivots, offset, end, walk.max);
        }
        // The same start is used again, so nothing is missed when a writer replaced the leaf.
        if (ma_dead_node(node))
            continue; // re-walk from the root
        mas->node = walk.node;
        mas->min = walk.min;
        mas->max = walk.max;
        mas->depth = walk.depth;
        if (entry && smin <= limit) {
            mas->offset = offset;
            mas->index = smin;
            mas->last = smax;
            return entry;
        }
        mas->offset = offset;
        if (smin > limit || walk.max >= limit || walk.max == ULONG_MAX)
            goto none;
        // Moves on to the next leaf: if this one covers 0..19 and the limit is 50, the walk
        // resumes at 20. The test above rules out a wrap past ULONG_MAX.
        start = walk.max + 1;
    }
none:
    mas->index = mas->last = limit;
    return nullptr;
}

// The previous non-NULL range before the current one whose end is at or
// above `limit`.
static void *mas_prev_entry(ma_state *mas, unsigned long limit)
{
    if (mas->index < limit) {
        mas->index = mas->last = limit;
        mas->node = MAPLE_STATE_NONE;
        return nullptr;
    }
    unsigned long start;
    if (mas->index == 0)
        goto none;
    start = mas->index - 1;
    for (;;) {
        if (start < limit)
            goto none;
        MA_STATE(walk, mas->tree, start, start);
        mas_walk_from_root(&walk, start);
        if (!mas_at_node(&walk))
            goto none;
        maple_node *node = mte_to_node(walk.node);
        maple_type type = mte_node_type(walk.node);
        unsigned long *pivots = ma_pivots(node, type);
        void **slots = ma_slots(node, type);
        unsigned char end = ma_data_end(node, type, pivots, walk.max);
        void *entry = nullptr;
        unsigned char offset = walk.offset;
        unsigned long smin = walk.index, smax = walk.last;
        for (;;) {
            if (smax < limit)
                break;
            entry = mt_slot(slots, offset);
            if (entry)
                break;
            if (offset == 0)
                break;
            offset--;
            // Moves one slot left. The offset was above 0, so smin is above the leaf's minimum and
            // the subtraction cannot wrap.
            smax = smin - 1;
            smin = ma_slot_min(pivots, offset, walk.min);
        }
        (void)end;
        if (ma_dead_node(node))
            continue;
        mas->node = walk.node;
        mas->min = walk.min;
        mas->max = walk.max;
        mas->depth = walk.depth;
        mas->offset = offset;
        if (entry && smax >= limit) {
            mas->index = smin;
            mas->last = smax;
            return entry;
        }
        if (smax < limit || walk.min <= limit || walk.min == 0)
            goto none;
        // Moves on to the previous leaf: from one that covers 20..39, the walk resumes at 19. A
        // leaf starting at 0 has already left the loop.
        start = walk.min - 1;
    }
none:
    mas->index = mas->last = limit;
    mas->node = MAPLE_STATE_NONE;
    return nullptr;
}

// Returns the entry after the cursor's range. A cursor without a position is first placed on
// mas->index, and an entry found there is not returned; mas_find is the call that includes it.
void *mas_next(ma_state *mas, unsigned long max)
{
    if (mas->node == MAPLE_STATE_NONE || mas->node == MAPLE_STATE_PAUSE)
        mas->node = MAPLE_STATE_START;
    if (mas->node == MAPLE_STATE_START)
        mas_walk(mas);
    if (mas->node == MAPLE_STATE_ROOT) {
        if (!mas->index) {
            mas->index = 1;
            mas->last = ULONG_MAX;
        }
        return nullptr;
    }
    if (mas->node == MAPLE_STATE_NONE)
        return nullptr;
    if (mas->last == ULONG_MAX)
        return nullptr;
    return mas_next_entry(mas, max);
}

// Returns the entry at mas->index if the cursor has no position yet, and otherwise the next one up
// to max, so repeated calls visit successive entries.
void *mas_find(ma_state *mas, unsigned long max)
{
    if (mas->node == MAPLE_STATE_PAUSE) {
        if (mas->last == ULONG_MAX) {
            mas->node = MAPLE_STATE_NONE;
            return nullptr;
        }
        // Resumes just past the range where the cursor paused; the check above keeps last + 1 from
        // wrapping to 0.
        mas->index = mas->last = mas->last + 1;
        mas->node = MAPLE_STATE_START;
    }
    if (mas->node == MAPLE_STATE_NONE)
        mas->node = MAPLE_STATE_START;
    if (mas->node == MAPLE_STATE_START) {
        if (mas->index > max)
            return nullptr;
        void *entry = mas_walk(mas);
        if (entry)
            return entry;
    }
    if (!mas_at_node(mas))
        return nullptr;
    return mas_next_entry(mas, max);
}

// Fetches the entry for index 0 when it sits in the root word, or null if the tree has nodes by
// now.
static void *mtree_load_raw_root(maple_tree *mt)
{
    void *root = __atomic_load_n(&mt->root, __ATOMIC_ACQUIRE);
    return mt_root_is_node(root) ? nullptr : root;
}

void *mas_prev(ma_state *mas, unsigned long min)
{
    if (!mas->index) {
        mas->last = 0;
        mas->node = MAPLE_STATE_NONE;
        return nullptr;
    }
    if (mas->node == MAPLE_STATE_ROOT)
        return nullptr;
    if (mas->node == MAPLE_STATE_NONE || mas->node == MAPLE_STATE_PAUSE || mas->node == MAPLE_STATE_START) {
        mas->node = MAPLE_STATE_START;
        void *entry = mas_walk(mas);
        // The walk moved index down to the start of its range; 0 means that nothing lies before
        // it.
        if (!mas->index)
            return nullptr;
        // The cursor stands in the empty range 1..ULONG_MAX, so the previous entry is the one in
        // the root word.
        if (mas->node == MAPLE_STATE_ROOT) {
            mas->index = mas->last = 0;
            return mtree_load_raw_root(mas->tree);
        }
        (void)entry;
    }
    if (min > mas->index) {
        mas->index = mas->last = min;
        mas->node = MAPLE_STATE_NONE;
        return nullptr;
    }
    if (!mas_at_node(mas))
        return nullptr;
    return mas_prev_entry(mas, min);
}

// Mirrors mas_find downwards: an unplaced cursor may return the entry at mas->index itself, later
// calls the one before, and a paused cursor resumes just below its range.
void *mas_find_rev(ma_state *mas, unsigned long min)
{
    if (mas->node == MAPLE_STATE_PAUSE) {
        if (mas->index == 0) {
            mas->node = MAPLE_STATE_NONE;
            return nullptr;
        }
        mas->index = mas->last = mas->index - 1;
        mas->node = MAPLE_STATE_START;
    }
    if (mas->node == MAPLE_STATE_NONE)
        mas->node = MAPLE_STATE_START;
    if (mas->node == MAPLE_STATE_START) {
        if (mas->index < min)
            return nullptr;
        void *entry = mas_walk(mas);
        if (entry)
            return entry;
    }
    if (!mas_at_node(mas))
        return nullptr;
    if (mas->index < min)
        return nullptr;
    return mas_prev_entry(mas, min);
}

// Returns the first entry at or after *index and moves *index past its range, so it can be called
// in a loop: an entry over 10..14 leaves 15. When nothing is found, *index stays as it was.
void *mt_find(maple_tree *mt, unsigned long *index, unsigned long max)
{
    MA_STATE(mas, mt, *index, *index);
    void *entry;
    if (*index > max)
        return nullptr;
    rcu_read_lock();
    entry = mas_walk(&mas);
    if (xa_is_zero(entry))
        entry = nullptr;
    if (!entry && mas_at_node(&mas)) {
        // Zero entries are stepped over here, since mas_next_entry returns them like other
        // entries.
        while (mas.last < max) {
            entry = mas_next_entry(&mas, max);
            if (!entry || !xa_is_zero(entry))
                break;
        }
        if (xa_is_zero(entry))
            entry = nullptr;
    }
    rcu_read_unlock();
    if (entry)
        *index = mas.last + 1; // 0 after the largest index
    return entry;
}

void *mt_find_after(maple_tree *mt, unsigned long *index, unsigned long max)
{
    // A zero index here means that mt_find wrapped after an entry ending at ULONG_MAX; searching
    // on would begin again at the start of the tree.
    if (!*index)
        return nullptr;
    return mt_find(mt, index, max);
}

void *mt_next(maple_tree *mt, unsigned long index, unsigned long max)
{
    // The temporary cursor starts without a position, so the range holding index is located first
    // and the search begins after it.
    MA_STATE(mas, mt, index, index);
    rcu_read_lock();
    void *entry = mas_next(&mas, max);
    rcu_read_unlock();
    return entry;
}

void *mt_prev(maple_tree *mt, unsigned long index, unsigned long min)
{
    MA_STATE(mas, mt, index, index);
    rcu_read_lock();
    void *entry = mas_prev(&mas, min);
    rcu_read_unlock();
    return entry;
}
