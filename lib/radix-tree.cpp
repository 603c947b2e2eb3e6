// The radix tree over the XArray's nodes, its per-CPU node preloads, and the
// free-id search that the IDR builds on.
//
// Locking: the caller serialises writers; readers run under RCU. New nodes
// and items are published with release stores after they are filled in, and
// nodes are freed only after a grace period.
#include <ovrel/radix-tree.h>
#include <ovrel/idr.h>
#include <ovrel/err.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>

// Maps unsigned long indices to items through a tree of fixed-size nodes that grows and shrinks at
// the top. A walk uses one group of index bits per level, down to shift 0; an ordinary tree with
// just index 0 keeps the item in the root's head, without a node. A tag bit on a slot says that
// something below it has the tag, so tagged searches skip whole subtrees. An IDR root uses the tag
// IDR_FREE for unused ids, and idr_get_free follows it. Emptied or half-built paths are taken down
// by delete_node and radix_tree_shrink.
kmem_cache *radix_tree_node_cachep;
// Spare nodes for callers that cannot sleep while inserting, chained through node->parent and
// counted in nr.
DEFINE_PER_CPU(radix_tree_preload_pool, radix_tree_preloads);

// Interrupt context (hard, soft or NMI) of the running CPU.
bool in_interrupt_context(void);

// --- tags --------------------------------------------------------------------

static inline bool tag_get(const radix_tree_node *node, unsigned int tag, unsigned int offset)
{
    return (__atomic_load_n(&node->marks[tag][0], __ATOMIC_RELAXED) >> offset) & 1;
}
static inline void tag_set(radix_tree_node *node, unsigned int tag, unsigned int offset)
{
    __atomic_fetch_or(&node->marks[tag][0], 1UL << offset, __ATOMIC_RELAXED);
}
static inline void tag_clear(radix_tree_node *node, unsigned int tag, unsigned int offset)
{
    __atomic_fetch_and(&node->marks[tag][0], ~(1UL << offset), __ATOMIC_RELAXED);
}
static inline bool any_tag_set(const radix_tree_node *node, unsigned int tag)
{
    return __atomic_load_n(&node->marks[tag][0], __ATOMIC_RELAXED) != 0;
}
static inline void all_tag_set(radix_tree_node *node, unsigned int tag)
{
    __atomic_store_n(&node->marks[tag][0], ~0UL, __ATOMIC_RELAXED);
}
static inline bool root_tag_get(const radix_tree_root *root, unsigned int tag)
{
    // Root tags share the flags word with the gfp bits and the IDR mark, so the helpers below
    // change tag bits alone and keep the lower ones.
    return READ_ONCE(root->flags) & (1U << (tag + ROOT_TAG_SHIFT));
}
static inline void root_tag_set(radix_tree_root *root, unsigned int tag)
{
    __atomic_fetch_or(&root->flags, 1U << (tag + ROOT_TAG_SHIFT), __ATOMIC_RELAXED);
}
static inline void root_tag_clear(radix_tree_root *root, unsigned int tag)
{
    __atomic_fetch_and(&root->flags, ~(1U << (tag + ROOT_TAG_SHIFT)), __ATOMIC_RELAXED);
}
static inline void root_tag_clear_all(radix_tree_root *root)
{
    __atomic_fetch_and(&root->flags, (1U << ROOT_TAG_SHIFT) - 1, __ATOMIC_RELAXED);
}
static inline bool is_idr(const radix_tree_root *root) { return root->flags & ROOT_IS_IDR; }
static inline gfp_t root_gfp_mask(const radix_tree_root *root) { return root->flags & RADIX_TREE_GFP_MASK; }

// The largest index reachable below a node of this shift: with 64-slot nodes, shift 0 gives 63 and
// shift 6 gives 4095.
static inline unsigned long shift_maxindex(unsigned int shift) { return (RADIX_TREE_MAP_SIZE << shift) - 1; }
static inline unsigned long node_maxindex(const radix_tree_node *node) { return shift_maxindex(node->shift); }
// Masks the internal bit: works on a node entry and on a plain node pointer.
static inline radix_tree_node *entry_to_node(const void *ptr)
{
    return (radix_tree_node *)((unsigned long)ptr & ~RADIX_TREE_INTERNAL_NODE);
}
static inline void *node_to_entry(const radix_tree_node *node) { return xa_mk_node(node); }
static inline unsigned int get_slot_offset(const radix_tree_node *parent, void **slot)
{
    return slot - (void **)parent->slots;
}
// Release order pairs with the acquire loads in the walks: a reader that sees the new entry also
// sees the fields written into it before.
static inline void publish(void **slot, void *entry) { __atomic_store_n(slot, entry, __ATOMIC_RELEASE); }

static unsigned int find_next_tag(const radix_tree_node *node, unsigned int tag, unsigned int offset)
{
    // Keeps the shift below in range, since callers pass offset + 1, which may be one past the
    // last slot. RADIX_TREE_MAP_SIZE as a result means that no later slot has the tag.
    if (offset >= RADIX_TREE_MAP_SIZE)
        return RADIX_TREE_MAP_SIZE;
    unsigned long bits = __atomic_load_n(&node->marks[tag][0], __ATOMIC_RELAXED) >> offset;
    return bits ? offset + __builtin_ctzl(bits) : RADIX_TREE_MAP_SIZE;
}

// Returns the shift one level above the top node, because the walks subtract RADIX_TREE_MAP_SHIFT
// before each step down. An empty tree or a lone item in the head gives 0, with maxindex 0.
static unsigned int radix_tree_load_root(const radix_tree_root *root, void **nodep, unsigned long *maxindex)
{
    void *node = __atomic_load_n(&root->head, __ATOMIC_ACQUIRE);
    *nodep = node;
    if (likely(radix_tree_is_internal_node(node))) {
        *maxindex = node_maxindex(entry_to_node(node));
        return entry_to_node(node)->shift + RADIX_TREE_MAP_SHIFT;
    }
    *maxindex = 0;
    return 0;
}

static unsigned int radix_tree_descend(const radix_tree_node *parent, void **nodep, unsigned long index)
{
    // With 6 bits a level, index 200 goes through slot 3 (200 >> 6) at shift 6 and slot 8 at shift
    // 0.
    unsigned int offset = (index >> parent->shift) & RADIX_TREE_MAP_MASK;
    *nodep = __atomic_load_n(&parent->slots[offset], __ATOMIC_ACQUIRE);
    return offset;
}

// A slot entry is a child node only above the leaves: a leaf of an IDR may
// hold any pointer, even one whose low bits look internal.
static inline bool is_child_node(const radix_tree_node *parent, const void *entry)
{
    return parent->shift && radix_tree_is_internal_node(entry);
}

// --- nodes -------------------------------------------------------------------

void radix_tree_node_ctor(void *arg)
{
    radix_tree_node *node = (radix_tree_node *)arg;
    memset(node, 0, sizeof(*node));
    INIT_LIST_HEAD(&node->private_list);
}

void radix_tree_node_rcu_free(rcu_head *head)
{
    radix_tree_node *node = container_of(head, radix_tree_node, rcu_head);
    // the cache hands out fully zeroed nodes
    radix_tree_node_ctor(node);
    kmem_cache_free(radix_tree_node_cachep, node);
}

void radix_tree_node_free(radix_tree_node *node) { call_rcu(&node->rcu_head, radix_tree_node_rcu_free); }

radix_tree_node *radix_tree_node_alloc(gfp_t gfp_mask, radix_tree_node *parent, radix_tree_root *root,
                                       unsigned int shift, unsigned int offset, unsigned int count,
                                       unsigned int nr_values)
{
    radix_tree_node *ret = nullptr;
    // Callers that can sleep need no spares. Interrupt context takes the other branch too, so it
    // does not touch the pool of the code it interrupted.
    if (!gfpflags_allow_blocking(gfp_mask) && !in_interrupt_context()) {
        // try the slab first so that the node is charged to the caller
        ret = (radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp_mask | __GFP_NOWARN);
        if (!ret) {
            radix_tree_preload_pool *rtp = this_cpu_ptr(&radix_tree_preloads);
            if (rtp->nr) {
                ret = rtp->nodes;
                // The parent field is the pool's link; the real parent overwrites it below.
                rtp->nodes = ret->parent;
                rtp->nr--;
            }
        }
    } else {
        ret = (radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp_mask);
    }
    if (ret) {
        ret->shift = shift;
        ret->offset = offset;
        ret->count = count;
        ret->nr_values = nr_values;
        ret->parent = parent;
        ret->array = root;
    }
    return ret;
}

int __radix_tree_preload(gfp_t gfp_mask, unsigned int nr)
{
    // Spares belong to the CPU and not to the caller who filled the pool, so another caller may
    // use a node that this one would have been charged for.
    gfp_mask &= ~__GFP_ACCOUNT;
    radix_tree_preload_pool *rtp = this_cpu_ptr(&radix_tree_preloads);
    while (rtp->nr < nr) {
        radix_tree_node *node = (radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp_mask);
        if (!node)
            return -ENOMEM;
        // The allocation may have slept, and meanwhile the pool may have been filled or the task
        // moved to another CPU. So the pool is looked up and its level tested again, and a surplus
        // node is given back.
        rtp = this_cpu_ptr(&radix_tree_preloads);
        if (rtp->nr < nr) {
            node->parent = rtp->nodes;
            rtp->nodes = node;
            rtp->nr++;
        } else {
            kmem_cache_free(radix_tree_node_cachep, node);
        }
    }
    return 0;
}

int radix_tree_preload(gfp_t gfp_mask)
{
    WARN_ON_ONCE(!gfpflags_allow_blocking(gfp_mask));
    return __radix_tree_preload(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
}

int radix_tree_maybe_preload(gfp_t gfp_mask)
{
    if (gfpflags_allow_blocking(gfp_mask))
        return __radix_tree_preload(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
    return 0;
}

int radix_tree_cpu_dead(unsigned int cpu)
{
    radix_tree_preload_pool *rtp = per_cpu_ptr(&radix_tree_preloads, cpu);
    while (rtp->nr) {
        radix_tree_node *node = rtp->nodes;
        rtp->nodes = node->parent;
        // The cache expects its nodes back zeroed. No grace period is needed, since a spare was
        // never reachable from a tree.
        node->parent = nullptr;
        kmem_cache_free(radix_tree_node_cachep, node);
        rtp->nr--;
    }
    return 0;
}

// --- growing and shrinking ---------------------------------------------------------

static int radix_tree_extend(radix_tree_root *root, gfp_t gfp, unsigned long index, unsigned int shift)
{
    // For index 5000 in an empty tree with 64-slot nodes, maxshift goes 0, 6, 12 (4095 is too
    // small, 262143 is enough), and the function returns 18, ready for the walk's first
    // subtraction.
    unsigned int maxshift = shift;
    while (index > shift_maxindex(maxshift))
        maxshift += RADIX_TREE_MAP_SHIFT;

    void *entry = root->head;
    // With nothing to keep, the caller's walk builds the path itself. In an IDR, an empty head
    // without IDR_FREE counts as a used id 0, and that has to be carried into real nodes.
    if (!entry && (!is_idr(root) || root_tag_get(root, IDR_FREE)))
        goto out;
    do {
        // The old top goes into slot 0 of the new node, since it covers the lowest indices; that
        // is why the count starts at 1.
        radix_tree_node *node = radix_tree_node_alloc(gfp, nullptr, root, shift, 0, 1, 0);
        if (!node)
            return -ENOMEM;
        if (is_idr(root)) {
            // The other slots of the new top are unused ids. Slot 0 has free ids only if the root
            // said so, and afterwards the root is tagged in either case.
            all_tag_set(node, IDR_FREE);
            if (!root_tag_get(root, IDR_FREE)) {
                tag_clear(node, IDR_FREE, 0);
                root_tag_set(root, IDR_FREE);
            }
        } else {
            for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
                if (root_tag_get(root, tag))
                    tag_set(node, tag, 0);
        }
        BUG_ON(shift > BITS_PER_LONG);
        if (radix_tree_is_internal_node(entry))
            __atomic_store_n(&entry_to_node(entry)->parent, node, __ATOMIC_RELEASE);
        else if (xa_is_value(entry))
            node->nr_values = 1;
        node->slots[0] = entry;
        entry = node_to_entry(node);
        publish(&root->head, entry);
        shift += RADIX_TREE_MAP_SHIFT;
    } while (shift <= maxshift);
out:
    return maxshift + RADIX_TREE_MAP_SHIFT;
}

// The reverse of radix_tree_extend: while the top node has a single entry, in slot 0, that entry
// becomes the new head. A lone entry in another slot keeps the level, since its index needs those
// upper bits.
static bool radix_tree_shrink(radix_tree_root *root)
{
    bool shrunk = false;
    for (;;) {
        void *head = root->head;
        if (!radix_tree_is_internal_node(head))
            break;
        radix_tree_node *node = entry_to_node(head);
        if (node->count != 1)
            break;
        void *child = node->slots[0];
        if (!child)
            break;
        // id 0 stays in a node: the head would misread an internal-looking pointer
        if (!node->shift && is_idr(root))
            break;
        bool child_is_node = node->shift != 0;
        if (child_is_node)
            __atomic_store_n(&entry_to_node(child)->parent, (radix_tree_node *)nullptr, __ATOMIC_RELEASE);
        publish(&root->head, child);
        // The root tag speaks for the new top from now on: no free id below slot 0 means none in
        // the tree.
        if (is_idr(root) && !tag_get(node, IDR_FREE, 0))
            root_tag_clear(root, IDR_FREE);
        node->count = 0;
        if (!child_is_node)
            publish(&node->slots[0], RADIX_TREE_RETRY); // readers inside it restart
        WARN_ON_ONCE(!list_empty(&node->private_list));
        radix_tree_node_free(node);
        shrunk = true;
    }
    return shrunk;
}

// Climbs from node, unlinking and freeing nodes that hold nothing, and stops at the first one in
// use; if that is the top, the tree may lose levels as well. The result says whether a node was
// freed, so that an iterator knows its own may be gone.
static bool delete_node(radix_tree_root *root, radix_tree_node *node)
{
    bool deleted = false;
    do {
        if (node->count) {
            if (node_to_entry(node) == root->head)
                deleted |= radix_tree_shrink(root);
            return deleted;
        }
        radix_tree_node *parent = node->parent;
        if (parent) {
            publish(&parent->slots[node->offset], nullptr);
            parent->count--;
        } else {
            // An empty ordinary tree has no tags. An IDR keeps its IDR_FREE, which is as true of
            // an empty one as of one with gaps.
            if (!is_idr(root))
                root_tag_clear_all(root);
            publish(&root->head, nullptr);
        }
        WARN_ON_ONCE(!list_empty(&node->private_list));
        radix_tree_node_free(node);
        deleted = true;
        node = parent;
    } while (node);
    return deleted;
}

// Undoes what a failed creation left behind: empty nodes on the path and
// extra levels on top.
static void radix_tree_unwind(radix_tree_root *root, radix_tree_node *node)
{
    if (node)
        delete_node(root, node);
    else
        radix_tree_shrink(root);
}

// Builds the path to index and returns the slot, which may already hold an item: callers test it.
// Index 0 in an empty tree needs no node, so nodep gets null and slotp the head itself.
static int __radix_tree_create(radix_tree_root *root, unsigned long index, radix_tree_node **nodep,
                               void ***slotp)
{
    radix_tree_node *node = nullptr;
    void *child;
    void **slot = &root->head;
    unsigned long maxindex;
    unsigned int offset = 0;
    gfp_t gfp = root_gfp_mask(root);

    unsigned int shift = radix_tree_load_root(root, &child, &maxindex);
    if (index > maxindex) {
        int error = radix_tree_extend(root, gfp, index, shift);
        if (error < 0) {
            radix_tree_unwind(root, nullptr);
            return error;
        }
        shift = error;
        child = root->head;
    }
    while (shift > 0) {
        shift -= RADIX_TREE_MAP_SHIFT;
        if (!child) {
            child = radix_tree_node_alloc(gfp, node, root, shift, offset, 0, 0);
            if (!child) {
                radix_tree_unwind(root, node);
                return -ENOMEM;
            }
            publish(slot, node_to_entry((radix_tree_node *)child));
            if (node)
                node->count++;
        } else if (!radix_tree_is_internal_node(child)) {
            break;
        }
        node = entry_to_node(child);
        offset = radix_tree_descend(node, &child, index);
        slot = &node->slots[offset];
    }
    if (nodep)
        *nodep = node;
    if (slotp)
        *slotp = slot;
    return 0;
}

// --- insertion, lookup, deletion -------------------------------------------------

int radix_tree_insert(radix_tree_root *root, unsigned long index, void *item)
{
    radix_tree_node *node;
    void **slot;
    // The walks would take such an item for a child node.
    BUG_ON(radix_tree_is_internal_node(item));
    int error = __radix_tree_create(root, index, &node, &slot);
    if (error)
        return error;
    if (*slot) {
        // nothing was created on the way: the path led to an item
        return -EEXIST;
    }
    publish(slot, item);
    if (node) {
        node->count++;
        if (xa_is_value(item))
            node->nr_values++;
        unsigned int offset = get_slot_offset(node, slot);
        // An empty slot must have no tags left over, or the new item would appear tagged from the
        // start.
        for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
            BUG_ON(tag_get(node, tag, offset));
    } else {
        BUG_ON(root->flags >> ROOT_TAG_SHIFT);
    }
    return 0;
}

// For an index beyond the tree, nodep and slotp are not written at all. A caller that uses them
// after a null result must preset them, as radix_tree_delete_item does.
void *__radix_tree_lookup(const radix_tree_root *root, unsigned long index, radix_tree_node **nodep,
                          void ***slotp)
{
    radix_tree_node *parent;
    void *node;
    void **slot;
    unsigned long maxindex;
restart:
    parent = nullptr;
    slot = (void **)&root->head;
    radix_tree_load_root(root, &node, &maxindex);
    if (index > maxindex)
        return nullptr;
    while (radix_tree_is_internal_node(node)) {
        parent = entry_to_node(node);
        unsigned int offset = radix_tree_descend(parent, &node, index);
        slot = parent->slots + offset;
        // radix_tree_shrink leaves this mark when the item moves to the head; from the root the
        // walk finds the present place.
        if (node == RADIX_TREE_RETRY)
            goto restart;
        if (parent->shift == 0)
            break;
    }
    if (nodep)
        *nodep = parent;
    if (slotp)
        *slotp = slot;
    return node;
}

void **radix_tree_lookup_slot(const radix_tree_root *root, unsigned long index)
{
    void **slot;
    if (!__radix_tree_lookup(root, index, nullptr, &slot))
        return nullptr;
    return slot;
}

void *radix_tree_lookup(const radix_tree_root *root, unsigned long index)
{
    return __radix_tree_lookup(root, index, nullptr, nullptr);
}

static void replace_slot(void **slot, void *item, radix_tree_node *node, int count, int values)
{
    if (node && (count || values)) {
        node->count += count;
        node->nr_values += values;
    }
    publish(slot, item);
}

static bool node_tag_get(const radix_tree_root *root, const radix_tree_node *node, unsigned int tag,
                         unsigned int offset)
{
    // A null node stands for the item in the head, whose tags are the root's.
    if (node)
        return tag_get(node, tag, offset);
    return root_tag_get(root, tag);
}

static void node_tag_set(radix_tree_root *root, radix_tree_node *node, unsigned int tag, unsigned int offset)
{
    while (node) {
        // A set bit here implies set bits all the way up, so the climb can stop.
        if (tag_get(node, tag, offset))
            return;
        tag_set(node, tag, offset);
        offset = node->offset;
        node = node->parent;
    }
    if (!root_tag_get(root, tag))
        root_tag_set(root, tag);
}

static void node_tag_clear(radix_tree_root *root, radix_tree_node *node, unsigned int tag,
                           unsigned int offset)
{
    while (node) {
        if (!tag_get(node, tag, offset))
            return;
        tag_clear(node, tag, offset);
        // Another slot still has the tag, so the ancestors' bits stay right.
        if (any_tag_set(node, tag))
            return;
        offset = node->offset;
        node = node->parent;
    }
    if (root_tag_get(root, tag))
        root_tag_clear(root, tag);
}

// Change in the node's count when item replaces old. In an IDR the count follows used ids and not
// non-null items: a used id is counted already, even with a null item (0), and a free, empty one
// becomes used by the store, even of null (1). So IDR_FREE must be cleared after the replacement,
// not before.
static int calculate_count(const radix_tree_root *root, radix_tree_node *node, void **slot, void *item,
                           void *old)
{
    if (is_idr(root)) {
        unsigned int offset = node ? get_slot_offset(node, slot) : 0;
        bool free = node_tag_get(root, node, IDR_FREE, offset);
        if (!free)
            return 0;
        if (!old)
            return 1;
    }
    return !!item - !!old;
}

void __radix_tree_replace(radix_tree_root *root, radix_tree_node *node, void **slot, void *item)
{
    void *old = *slot;
    int values = !!xa_is_value(item) - !!xa_is_value(old);
    int count = calculate_count(root, node, slot, item, old);
    // Without the node its counts cannot be kept, so such a caller may only exchange items of the
    // same kind, such as one pointer for another. The head is exempt, having no counts.
    WARN_ON_ONCE(!node && slot != (void **)&root->head && (count || values));
    replace_slot(slot, item, node, count, values);
    if (!node)
        return;
    // Storing null may have emptied the node, which is then freed; the caller must not use node or
    // slot after that.
    delete_node(root, node);
}

void radix_tree_replace_slot(radix_tree_root *root, void **slot, void *item)
{
    __radix_tree_replace(root, nullptr, slot, item);
}

void radix_tree_iter_replace(radix_tree_root *root, const radix_tree_iter *iter, void **slot, void *item)
{
    __radix_tree_replace(root, iter->node, slot, item);
}

bool __radix_tree_delete(radix_tree_root *root, radix_tree_node *node, void **slot)
{
    void *old = *slot;
    int values = xa_is_value(old) ? -1 : 0;
    unsigned int offset = node ? get_slot_offset(node, slot) : 0;
    // In an IDR the id is marked free; elsewhere the item's tags go. Both climb through
    // node->parent, so they come before delete_node, which may unlink and free those nodes.
    if (is_idr(root))
        node_tag_set(root, node, IDR_FREE, offset);
    else
        for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
            node_tag_clear(root, node, tag, offset);
    // The count drops by 1 even when old is null: a used IDR id with a null item was counted.
    replace_slot(slot, nullptr, node, -1, values);
    return node && delete_node(root, node);
}

void radix_tree_iter_delete(radix_tree_root *root, radix_tree_iter *iter, void **slot)
{
    // With nodes freed, the iterator's chunk may be gone. Making index equal to next_index leaves
    // no slots in it, so the next step has to look the tree up again.
    if (__radix_tree_delete(root, iter->node, slot))
        iter->index = iter->next_index;
}

// Deletes only if the slot holds item, or whatever is there when item is null. A null result does
// not prove that nothing was deleted: a used IDR id may have stored null.
void *radix_tree_delete_item(radix_tree_root *root, unsigned long index, void *item)
{
    radix_tree_node *node = nullptr;
    void **slot = nullptr;
    void *entry = __radix_tree_lookup(root, index, &node, &slot);
    if (!slot)
        return nullptr;
    // Null in an IDR slot has two meanings: with IDR_FREE set the id is unused, without it the id
    // is taken and has to be released.
    if (!entry && (!is_idr(root) || node_tag_get(root, node, IDR_FREE, node ? get_slot_offset(node, slot) : 0)))
        return nullptr;
    if (item && entry != item)
        return nullptr;
    __radix_tree_delete(root, node, slot);
    return entry;
}

void *radix_tree_delete(radix_tree_root *root, unsigned long index)
{
    return radix_tree_delete_item(root, index, nullptr);
}

// --- tags by index -------------------------------------------------------------

void *radix_tree_tag_set(radix_tree_root *root, unsigned long index, unsigned int tag)
{
    void *node;
    unsigned long maxindex;
    radix_tree_load_root(root, &node, &maxindex);
    BUG_ON(index > maxindex);
    while (radix_tree_is_internal_node(node)) {
        radix_tree_node *parent = entry_to_node(node);
        unsigned int offset = radix_tree_descend(parent, &node, index);
        // Tagging needs an existing item; an empty slot on the path is a caller's error, as is an
        // index beyond the tree.
        BUG_ON(!node);
        if (!tag_get(parent, tag, offset))
            tag_set(parent, tag, offset);
        if (parent->shift == 0)
            break;
    }
    if (!root_tag_get(root, tag))
        root_tag_set(root, tag);
    return node;
}

void *radix_tree_tag_clear(radix_tree_root *root, unsigned long index, unsigned int tag)
{
    void *node;
    radix_tree_node *parent = nullptr;
    unsigned long maxindex;
    unsigned int offset = 0;
    radix_tree_load_root(root, &node, &maxindex);
    if (index > maxindex)
        return nullptr;
    while (radix_tree_is_internal_node(node)) {
        parent = entry_to_node(node);
        offset = radix_tree_descend(parent, &node, index);
        if (parent->shift == 0)
            break;
    }
    if (node)
        node_tag_clear(root, parent, tag, offset);
    return node;
}

void radix_tree_iter_tag_clear(radix_tree_root *root, const radix_tree_iter *iter, unsigned int tag)
{
    node_tag_clear(root, iter->node, tag, iter->index & RADIX_TREE_MAP_MASK);
}

int radix_tree_tag_get(const radix_tree_root *root, unsigned long index, unsigned int tag)
{
    void *node;
    unsigned long maxindex;
    if (!root_tag_get(root, tag))
        return 0;
    radix_tree_load_root(root, &node, &maxindex);
    if (index > maxindex)
        return 0;
    while (radix_tree_is_internal_node(node)) {
        radix_tree_node *parent = entry_to_node(node);
        unsigned int offset = radix_tree_descend(parent, &node, index);
        if (!tag_get(parent, tag, offset))
            return 0;
        // The item moved to the head, where its tag is the root's, and that was already seen set.
        if (node == RADIX_TREE_RETRY)
            break;
        if (parent->shift == 0)
            break;
    }
    return 1;
}

int radix_tree_tagged(const radix_tree_root *root, unsigned int tag) { return root_tag_get(root, tag); }

// --- iteration -----------------------------------------------------------------

static void set_iter_tags(radix_tree_iter *iter, const radix_tree_node *node, unsigned int offset,
                          unsigned int tag)
{
    if (!node) {
        iter->tags = 1;
        return;
    }
    iter->tags = offset < RADIX_TREE_MAP_SIZE ? __atomic_load_n(&node->marks[tag][0], __ATOMIC_RELAXED) >> offset : 0;
}

// Finds the next wanted slot from iter->next_index on and describes the rest of its leaf as a
// chunk: index is the slot's own, next_index the first one after the leaf. The loop can then step
// through the chunk without another walk from the root.
void **radix_tree_next_chunk(const radix_tree_root *root, radix_tree_iter *iter, unsigned flags)
{
    unsigned int tag = flags & RADIX_TREE_ITER_TAG_MASK;
    radix_tree_node *node;
    void *child;
    unsigned long index, maxindex;
    unsigned int offset;

    if ((flags & RADIX_TREE_ITER_TAGGED) && !root_tag_get(root, tag))
        return nullptr;
    index = iter->next_index;
    if (!index && iter->index)
        return nullptr; // passed the largest index
restart:
    radix_tree_load_root(root, &child, &maxindex);
    if (index > maxindex)
        return nullptr;
    if (!child)
        return nullptr;
    if (!radix_tree_is_internal_node(child)) {
        iter->index = index;
        iter->next_index = maxindex + 1;
        iter->tags = 1;
        iter->node = nullptr;
        return (void **)&root->head;
    }
    do {
        node = entry_to_node(child);
        offset = radix_tree_descend(node, &child, index);
        if ((flags & RADIX_TREE_ITER_TAGGED) ? !tag_get(node, tag, offset) : !child) {
            if (flags & RADIX_TREE_ITER_CONTIG)
                return nullptr;
            if (flags & RADIX_TREE_ITER_TAGGED) {
                offset = find_next_tag(node, tag, offset + 1);
            } else {
                while (++offset < RADIX_TREE_MAP_SIZE)
                    if (__atomic_load_n(&node->slots[offset], __ATOMIC_ACQUIRE))
                        break;
            }
            // Jump to the first index under the new slot. With 64-slot nodes, index 70 in leaf
            // 64-127 with the next entry at offset 10 becomes 64 + 10 = 74. If the node has
            // nothing more, offset is 64, index becomes 128 and the walk restarts from there.
            index &= ~node_maxindex(node);
            index += (unsigned long)offset << node->shift;
            if (!index)
                return nullptr; // wrapped past the largest index
            if (offset == RADIX_TREE_MAP_SIZE)
                goto restart;
            child = __atomic_load_n(&node->slots[offset], __ATOMIC_ACQUIRE);
        }
        // A writer emptied the slot between the test that chose it and this load.
        if (!child)
            goto restart;
        if (child == RADIX_TREE_RETRY)
            break;
    } while (is_child_node(node, child));

    iter->index = (index & ~node_maxindex(node)) | offset;
    iter->next_index = (index | node_maxindex(node)) + 1;
    iter->node = node;
    if (flags & RADIX_TREE_ITER_TAGGED)
        set_iter_tags(iter, node, offset, tag);
    return node->slots + offset;
}

void **radix_tree_iter_resume(void **slot, radix_tree_iter *iter)
{
    iter->index++;
    // Equal indices, no tags and the null return leave nothing of the old chunk, so the loop
    // starts a new walk from the root at the following index, without a pointer into the old node.
    iter->next_index = iter->index;
    iter->tags = 0;
    return nullptr;
}

// Up to max_items entries from first_index on, among the slots the iterator
// flags select (all, or those carrying a tag).
static unsigned int gang_lookup(const radix_tree_root *root, void **results, unsigned long first_index,
                                unsigned int max_items, unsigned int flags)
{
    radix_tree_iter iter;
    void **slot;
    unsigned int ret = 0;
    if (unlikely(!max_items))
        return 0;
    for (slot = radix_tree_iter_init(&iter, first_index);
         slot || (slot = radix_tree_next_chunk(root, &iter, flags));
         slot = radix_tree_next_slot(slot, &iter, flags)) {
        // Stored in place but counted only once it proves to be an item, so a null or a retry mark
        // is overwritten by the next find.
        results[ret] = radix_tree_deref_slot(slot);
        if (!results[ret])
            continue;
        if (radix_tree_is_internal_node(results[ret])) {
            slot = radix_tree_iter_retry(&iter);
            continue;
        }
        if (++ret == max_items)
            break;
    }
    return ret;
}

unsigned int radix_tree_gang_lookup(const radix_tree_root *root, void **results, unsigned long first_index,
                                    unsigned int max_items)
{
    return gang_lookup(root, results, first_index, max_items, 0);
}

unsigned int radix_tree_gang_lookup_tag(const radix_tree_root *root, void **results,
                                        unsigned long first_index, unsigned int max_items, unsigned int tag)
{
    return gang_lookup(root, results, first_index, max_items, RADIX_TREE_ITER_TAGGED | tag);
}

unsigned int radix_tree_gang_lookup_tag_slot(const radix_tree_root *root, void ***results,
                                             unsigned long first_index, unsigned int max_items,
                                             unsigned int tag)
{
    radix_tree_iter iter;
    void **slot;
    unsigned int ret = 0;
    if (unlikely(!max_items))
        return 0;
    radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
        results[ret] = slot;
        if (++ret == max_items)
            break;
    }
    return ret;
}

// --- the IDR's free-id search ----------------------------------------------------

void **idr_get_free(radix_tree_root *root, radix_tree_iter *iter, gfp_t gfp, unsigned long max)
{
    // Finds the lowest free id from iter->next_index up to max, building missing nodes on the way.
    // The id is not taken yet: IDR_FREE stays set until the caller has stored the item and clears
    // it. Failures come back as an ERR_PTR.
    radix_tree_node *node = nullptr;
    void *child;
    void **slot = &root->head;
    unsigned long maxindex, start = iter->next_index;
    unsigned int shift, offset = 0;

grow:
    shift = radix_tree_load_root(root, &child, &maxindex);
    // No free id in the present tree, so the search goes on just past it and the tree must grow:
    // with ids 0-63 all used, start becomes 64.
    if (!radix_tree_tagged(root, IDR_FREE))
        start = start > maxindex + 1 ? start : maxindex + 1;
    if (start > max)
        return (void **)ERR_PTR(-ENOSPC);
    if (start > maxindex) {
        int error = radix_tree_extend(root, gfp, start, shift);
        if (error < 0) {
            radix_tree_unwind(root, nullptr);
            return (void **)ERR_PTR(error);
        }
        shift = error;
        child = root->head;
    }
    if (start == 0 && shift == 0)
        shift = RADIX_TREE_MAP_SHIFT; // id 0 lives in a node, never in the head

    while (shift) {
        shift -= RADIX_TREE_MAP_SHIFT;
        if (!child) {
            child = radix_tree_node_alloc(gfp, node, root, shift, offset, 0, 0);
            if (!child) {
                radix_tree_unwind(root, node);
                return (void **)ERR_PTR(-ENOMEM);
            }
            all_tag_set((radix_tree_node *)child, IDR_FREE);
            publish(slot, node_to_entry((radix_tree_node *)child));
            if (node)
                node->count++;
        } else if (!radix_tree_is_internal_node(child)) {
            break;
        }
        node = entry_to_node(child);
        offset = radix_tree_descend(node, &child, start);
        if (!tag_get(node, IDR_FREE, offset)) {
            offset = find_next_tag(node, IDR_FREE, offset + 1);
            start = (start & ~node_maxindex(node)) + ((unsigned long)offset << node->shift);
            if (start > max || start == 0)
                return (void **)ERR_PTR(-ENOSPC);
            // Climb until a following slot exists. With leaf 0-63 full and start 5, start becomes
            // 64 and the climb ends at slot 1 of the parent. That slot's own IDR_FREE bit is not
            // tested here; if its subtree is full, the descent finds no tag there and climbs
            // again.
            while (offset == RADIX_TREE_MAP_SIZE) {
                offset = node->offset + 1;
                node = node->parent;
                if (!node)
                    goto grow;
                shift = node->shift;
            }
            child = node->slots[offset];
        }
        slot = &node->slots[offset];
    }

    iter->index = start;
    if (node) {
        unsigned long end = start | node_maxindex(node);
        // The chunk must not offer ids above max: start 10 and max 20 in leaf 0-63 give next_index
        // 21.
        iter->next_index = 1 + (max < end ? max : end);
    } else {
        iter->next_index = 1;
    }
    iter->node = node;
    set_iter_tags(iter, node, offset, IDR_FREE);
    return slot;
}

// Frees every node below and including `node` (an entry) after a grace
// period; the items are left alone.
void radix_tree_free_nodes(void *top)
{
    // Depth-first without recursion: each node's parent and offset give the way back up. top must
    // be a node entry, since an item or null would be read as a node.
    unsigned int offset = 0;
    radix_tree_node *child = entry_to_node(top);
    for (;;) {
        void *entry = child->slots[offset];
        // The shift test keeps leaf items from being followed, even ones that look like nodes.
        if (xa_is_node(entry) && child->shift) {
            child = entry_to_node(entry);
            offset = 0;
            continue;
        }
        offset++;
        while (offset == RADIX_TREE_MAP_SIZE) {
            radix_tree_node *old = child;
            offset = child->offset + 1;
            child = child->parent;
            WARN_ON_ONCE(!list_empty(&old->private_list));
            radix_tree_node_free(old);
            if (old == entry_to_node(top))
                return;
        }
    }
}

// --- start-up --------------------------------------------------------------------

#include <ovrel/cpuhotplug.h>

void radix_tree_init(void)
{
    radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(radix_tree_node), 0,
                                               SLAB_PANIC_ON_FAILURE | SLAB_RECLAIM_ACCOUNT,
                                               radix_tree_node_ctor);
#ifndef VMOVREL_HOST
    // Without this callback the spares of a CPU that goes away would stay stuck in its pool.
    int ret = cpuhp_setup_state_nocalls(CPUHP_RADIX_DEAD, "lib/radix:dead", nullptr,
                                        radix_tree_cpu_dead);
    WARN_ON(ret < 0);
#endif
}

#ifdef VMOVREL_HOST
// Host programs have no start-up sequence: the cache exists before main().
__attribute__((constructor(150))) static void host_radix_tree_init(void) { radix_tree_init(); }
#endif
