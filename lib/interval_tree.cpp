// Interval tree over the augmented red-black tree.
#include <ovrel/interval_tree.h>
#include <ovrel/rbtree_augmented.h>

// Keeps closed ranges [start, last] in a red-black tree ordered by start and finds those that
// overlap a query range. Each node also carries subtree_last, the largest last in its subtree, so
// that a search can skip subtrees ending before the query. Insert and remove keep that value right
// with the help of the callbacks given to the rbtree code. A walk begins with
// interval_tree_iter_first and goes on with interval_tree_iter_next, using the same bounds, and
// yields overlaps in order of start.
#define itn(rbn) rb_entry(rbn, interval_tree_node, rb)

static inline unsigned long compute_subtree_last(interval_tree_node *node)
{
    unsigned long max = node->last;
    if (node->rb.rb_left && itn(node->rb.rb_left)->subtree_last > max)
        max = itn(node->rb.rb_left)->subtree_last;
    if (node->rb.rb_right && itn(node->rb.rb_right)->subtree_last > max)
        max = itn(node->rb.rb_right)->subtree_last;
    return max;
}

// Climbs from rb towards stop, recomputing each maximum. It may end early at an unchanged value,
// because the ancestors depend on this node only through its subtree_last.
static void augment_propagate(rb_node *rb, rb_node *stop)
{
    while (rb != stop) {
        interval_tree_node *node = itn(rb);
        unsigned long augmented = compute_subtree_last(node);
        if (node->subtree_last == augmented)
            break;
        node->subtree_last = augmented;
        rb = rb_parent(&node->rb);
    }
}

static void augment_copy(rb_node *rb_old, rb_node *rb_new)
{
    itn(rb_new)->subtree_last = itn(rb_old)->subtree_last;
}

void interval_tree_augment_rotate(rb_node *rb_old, rb_node *rb_new)
{
    // After a rotation the new top covers the same nodes as the old one did, so it takes over the
    // old maximum. That copy must come first, since the recomputation overwrites it.
    interval_tree_node *old = itn(rb_old), *newn = itn(rb_new);
    newn->subtree_last = old->subtree_last;
    old->subtree_last = compute_subtree_last(old);
}

static const rb_augment_callbacks interval_tree_augment = {
    .propagate = augment_propagate,
    .copy = augment_copy,
    .rotate = interval_tree_augment_rotate,
};

void interval_tree_insert(interval_tree_node *node, rb_root_cached *root)
{
    rb_node **link = &root->rb_root.rb_node, *rb_parent = nullptr;
    unsigned long start = node->start, last = node->last;
    bool leftmost = true;

    while (*link) {
        rb_parent = *link;
        interval_tree_node *parent = itn(rb_parent);
        // The new node will lie below each node passed here, so their maxima are raised on the way
        // down: with last 30, a 20 becomes 30 and a 40 stays.
        if (parent->subtree_last < last)
            parent->subtree_last = last;
        if (start < parent->start) {
            link = &parent->rb.rb_left;
        } else {
            // Equal starts go right, and a single step right means the node cannot be the
            // leftmost.
            link = &parent->rb.rb_right;
            leftmost = false;
        }
    }
    node->subtree_last = last;
    rb_link_node(&node->rb, rb_parent, link);
    rb_insert_augmented_cached(&node->rb, root, leftmost, &interval_tree_augment);
}

void interval_tree_remove(interval_tree_node *node, rb_root_cached *root)
{
    rb_erase_augmented_cached(&node->rb, root, &interval_tree_augment);
}

// Leftmost node of the subtree overlapping [start, last]; the caller knows
// that node->subtree_last >= start.
static interval_tree_node *subtree_search(interval_tree_node *node, unsigned long start,
                                          unsigned long last)
{
    for (;;) {
        if (node->rb.rb_left) {
            interval_tree_node *left = itn(node->rb.rb_left);
            // Some range on the left reaches start. If it begins after last, so does everything
            // further right, so the search need not come back.
            if (start <= left->subtree_last) {
                node = left;
                continue;
            }
        }
        if (node->start <= last) {
            if (start <= node->last)
                return node;
            if (node->rb.rb_right) {
                node = itn(node->rb.rb_right);
                if (start <= node->subtree_last)
                    continue;
            }
        }
        return nullptr;
    }
}

interval_tree_node *interval_tree_iter_first(rb_root_cached *root, unsigned long start,
                                             unsigned long last)
{
    if (!root->rb_root.rb_node)
        return nullptr;
    interval_tree_node *node = itn(root->rb_root.rb_node);
    if (node->subtree_last < start)
        return nullptr;
    interval_tree_node *leftmost = itn(root->rb_leftmost);
    if (leftmost->start > last)
        return nullptr;
    return subtree_search(node, start, last);
}

interval_tree_node *interval_tree_iter_next(interval_tree_node *node, unsigned long start,
                                            unsigned long last)
{
    rb_node *rb = node->rb.rb_right, *prev;

    for (;;) {
        if (rb) {
            interval_tree_node *right = itn(rb);
            if (start <= right->subtree_last)
                return subtree_search(right, start, last);
        }
        // climb until arriving from a left child
        do {
            rb = rb_parent(&node->rb);
            if (!rb)
                return nullptr;
            prev = &node->rb;
            node = itn(rb);
            rb = node->rb.rb_right;
        } while (prev == rb);

        // Starts only grow in this order, so nothing later can overlap.
        if (last < node->start)
            return nullptr;
        if (start <= node->last)
            return node;
    }
}
