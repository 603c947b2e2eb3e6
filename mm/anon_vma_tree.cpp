// The interval tree of an anon_vma's chain records, keyed by the page-offset
// range of each record's area. Callers hold the root anon_vma's lock.
#include <ovrel/rmap.h>
#include <ovrel/mm_types.h>
#include <ovrel/rbtree_augmented.h>

// Keeps records in a red-black tree ordered by first page offset, and caches in each the greatest
// last offset found in its subtree. Insertion and removal keep that cache right through the
// augment callbacks, and lookups use it to skip subtrees that end before the wanted range. A walk
// begins with the first-match lookup and goes on from each result in ascending start order. Keys
// are read from the area itself, so its offsets must not change while its record is in the tree.
static inline anon_vma_chain *avc_of(rb_node *rb) { return rb_entry(rb, anon_vma_chain, tree_node); }

// Page offsets covered by the chain record's area.
static inline unsigned long avc_start_pgoff(const anon_vma_chain *avc) { return avc->vma->vm_pgoff; }
static inline unsigned long avc_last_pgoff(const anon_vma_chain *avc)
{
    const vm_area_struct *vma = avc->vma;
    // The result is inclusive: three pages from offset 16 give 16 + 3 - 1 = 18.
    return vma->vm_pgoff + ((vma->vm_end - vma->vm_start) >> PAGE_SHIFT) - 1;
}

// Relies on the children's cached values, so those must be right first.
static unsigned long avc_compute_subtree_last(anon_vma_chain *avc)
{
    unsigned long max = avc_last_pgoff(avc);
    if (avc->tree_node.rb_left && avc_of(avc->tree_node.rb_left)->subtree_last > max)
        max = avc_of(avc->tree_node.rb_left)->subtree_last;
    if (avc->tree_node.rb_right && avc_of(avc->tree_node.rb_right)->subtree_last > max)
        max = avc_of(avc->tree_node.rb_right)->subtree_last;
    return max;
}

static void avc_propagate(rb_node *rb, rb_node *stop)
{
    while (rb != stop) {
        anon_vma_chain *avc = avc_of(rb);
        unsigned long augmented = avc_compute_subtree_last(avc);
        // Ancestors see this subtree only through the cached value, so once it is unchanged they
        // need no update.
        if (avc->subtree_last == augmented)
            break;
        avc->subtree_last = augmented;
        rb = rb_parent(&avc->tree_node);
    }
}

static void avc_copy(rb_node *rb_old, rb_node *rb_new) { avc_of(rb_new)->subtree_last = avc_of(rb_old)->subtree_last; }

static void avc_rotate(rb_node *rb_old, rb_node *rb_new)
{
    anon_vma_chain *old = avc_of(rb_old), *newn = avc_of(rb_new);
    // The new top covers the same records the old one did; the old one is then recomputed from its
    // new children.
    newn->subtree_last = old->subtree_last;
    old->subtree_last = avc_compute_subtree_last(old);
}

static const rb_augment_callbacks avc_augment = {
    .propagate = avc_propagate,
    .copy = avc_copy,
    .rotate = avc_rotate,
};

void anon_vma_interval_tree_insert(anon_vma_chain *node, rb_root_cached *root)
{
    rb_node **link = &root->rb_root.rb_node, *parent_rb = nullptr;
    unsigned long start = avc_start_pgoff(node), last = avc_last_pgoff(node);
    bool leftmost = true;

    while (*link) {
        parent_rb = *link;
        anon_vma_chain *parent = avc_of(parent_rb);
        // The new record ends up below every node passed here, so its end is folded in on the way
        // down.
        if (parent->subtree_last < last)
            parent->subtree_last = last;
        // equal starts go right, so later records follow earlier ones
        if (start < avc_start_pgoff(parent)) {
            link = &parent->tree_node.rb_left;
        } else {
            link = &parent->tree_node.rb_right;
            leftmost = false;
        }
    }
    // Set before rebalancing, since rotations read it.
    node->subtree_last = last;
    rb_link_node(&node->tree_node, parent_rb, link);
    rb_insert_augmented_cached(&node->tree_node, root, leftmost, &avc_augment);
}

void anon_vma_interval_tree_remove(anon_vma_chain *node, rb_root_cached *root)
{
    rb_erase_augmented_cached(&node->tree_node, root, &avc_augment);
}

// Leftmost record of the subtree overlapping [first, last]; the caller knows
// that node->subtree_last >= first.
static anon_vma_chain *avc_subtree_search(anon_vma_chain *node, unsigned long first, unsigned long last)
{
    for (;;) {
        if (node->tree_node.rb_left) {
            anon_vma_chain *left = avc_of(node->tree_node.rb_left);
            // If a record in here reaches first but starts after last, everything further right
            // starts later still, so skipping the right side loses no match.
            if (first <= left->subtree_last) {
                node = left;
                continue;
            }
        }
        if (avc_start_pgoff(node) <= last) {
            if (first <= avc_last_pgoff(node))
                return node;
            if (node->tree_node.rb_right) {
                node = avc_of(node->tree_node.rb_right);
                if (first <= node->subtree_last)
                    continue;
            }
        }
        return nullptr;
    }
}

anon_vma_chain *anon_vma_interval_tree_iter_first(rb_root_cached *root, unsigned long first,
                                                  unsigned long last)
{
    if (!root->rb_root.rb_node)
        return nullptr;
    anon_vma_chain *node = avc_of(root->rb_root.rb_node);
    // Also establishes what the subtree search requires of its starting node.
    if (node->subtree_last < first)
        return nullptr;
    if (avc_start_pgoff(avc_of(root->rb_leftmost)) > last)
        return nullptr;
    return avc_subtree_search(node, first, last);
}

// Pass the same range as for the previous result, with that record still in the tree.
anon_vma_chain *anon_vma_interval_tree_iter_next(anon_vma_chain *node, unsigned long first,
                                                 unsigned long last)
{
    rb_node *rb = node->tree_node.rb_right, *prev;

    for (;;) {
        if (rb) {
            anon_vma_chain *right = avc_of(rb);
            if (first <= right->subtree_last)
                return avc_subtree_search(right, first, last);
        }
        // climb until arriving from a left child
        do {
            rb = rb_parent(&node->tree_node);
            if (!rb)
                return nullptr;
            prev = &node->tree_node;
            node = avc_of(rb);
            // Coming up from the right means this ancestor was already passed; otherwise rb now
            // holds its right child for the next round.
            rb = node->tree_node.rb_right;
        } while (prev == rb);

        if (last < avc_start_pgoff(node))
            return nullptr;
        if (first <= avc_last_pgoff(node))
            return node;
    }
}
