// The interval tree of a file mapping's areas: every area that maps the
// file, keyed by the file page offsets [vm_pgoff, vm_pgoff + pages - 1] it
// covers. Equal starts go right, so later insertions follow earlier ones.
#include <ovrel/mm.h>
#include <ovrel/rbtree_augmented.h>

#define vma_of(rbn) rb_entry(rbn, vm_area_struct, shared.rb)

static inline unsigned long vma_start_pgoff(const vm_area_struct *v) { return v->vm_pgoff; }
static inline unsigned long vma_last_pgoff(const vm_area_struct *v)
{
    // The last offset is inclusive: vm_pgoff 16 with four pages gives 19. An empty area would end
    // before its start, so areas in the tree need at least one page.
    return v->vm_pgoff + ((v->vm_end - v->vm_start) >> PAGE_SHIFT) - 1;
}

// Looks only one level down and relies on the children's rb_subtree_last, so those must be right
// first.
static unsigned long compute_subtree_last(vm_area_struct *v)
{
    unsigned long max = vma_last_pgoff(v);
    if (v->shared.rb.rb_left && vma_of(v->shared.rb.rb_left)->shared.rb_subtree_last > max)
        max = vma_of(v->shared.rb.rb_left)->shared.rb_subtree_last;
    if (v->shared.rb.rb_right && vma_of(v->shared.rb.rb_right)->shared.rb_subtree_last > max)
        max = vma_of(v->shared.rb.rb_right)->shared.rb_subtree_last;
    return max;
}

static void augment_propagate(rb_node *rb, rb_node *stop)
{
    while (rb != stop) {
        vm_area_struct *v = vma_of(rb);
        unsigned long augmented = compute_subtree_last(v);
        // Ancestors depend on this node only through its stored maximum; if that did not change,
        // nothing above changes either.
        if (v->shared.rb_subtree_last == augmented)
            break;
        v->shared.rb_subtree_last = augmented;
        rb = rb_parent(&v->shared.rb);
    }
}

static void augment_copy(rb_node *rb_old, rb_node *rb_new)
{
    vma_of(rb_new)->shared.rb_subtree_last = vma_of(rb_old)->shared.rb_subtree_last;
}

static void augment_rotate(rb_node *rb_old, rb_node *rb_new)
{
    // rb_new takes over rb_old's place and covers the same set of nodes, so it inherits the
    // maximum unchanged. The copy must come before old is recomputed from its new children, which
    // overwrites the value.
    vm_area_struct *old = vma_of(rb_old), *n = vma_of(rb_new);
    n->shared.rb_subtree_last = old->shared.rb_subtree_last;
    old->shared.rb_subtree_last = compute_subtree_last(old);
}

static const rb_augment_callbacks vma_interval_augment = {
    .propagate = augment_propagate,
    .copy = augment_copy,
    .rotate = augment_rotate,
};

void vma_interval_tree_insert(vm_area_struct *node, rb_root_cached *root)
{
    rb_node **link = &root->rb_root.rb_node, *parent_rb = nullptr;
    unsigned long start = vma_start_pgoff(node), last = vma_last_pgoff(node);
    // Stays true only if the descent never turns right; the cached root uses it to update
    // rb_leftmost.
    bool leftmost = true;
    while (*link) {
        parent_rb = *link;
        vm_area_struct *parent = vma_of(parent_rb);
        // The new node will end up below this parent, so its maximum is raised on the way down.
        // The rebalancing afterwards then starts from correct values.
        if (parent->shared.rb_subtree_last < last)
            parent->shared.rb_subtree_last = last;
        if (start < vma_start_pgoff(parent)) {
            link = &parent->shared.rb.rb_left;
        } else {
            link = &parent->shared.rb.rb_right;
            leftmost = false;
        }
    }
    node->shared.rb_subtree_last = last;
    rb_link_node(&node->shared.rb, parent_rb, link);
    rb_insert_augmented_cached(&node->shared.rb, root, leftmost, &vma_interval_augment);
}

// node must have the same start offset as prev, or the key order breaks. prev and its ancestors
// are not raised here, so node must not reach past prev's rb_subtree_last; an area with prev's
// exact range meets both conditions.
void vma_interval_tree_insert_after(vm_area_struct *node, vm_area_struct *prev, rb_root_cached *root)
{
    unsigned long last = vma_last_pgoff(node);
    rb_node **link;
    vm_area_struct *parent;
    if (!prev->shared.rb.rb_right) {
        parent = prev;
        link = &prev->shared.rb.rb_right;
    } else {
        // The place right after prev is the leftmost free link of its right subtree.
        parent = vma_of(prev->shared.rb.rb_right);
        if (parent->shared.rb_subtree_last < last)
            parent->shared.rb_subtree_last = last;
        while (parent->shared.rb.rb_left) {
            parent = vma_of(parent->shared.rb.rb_left);
            if (parent->shared.rb_subtree_last < last)
                parent->shared.rb_subtree_last = last;
        }
        link = &parent->shared.rb.rb_left;
    }
    node->shared.rb_subtree_last = last;
    rb_link_node(&node->shared.rb, &parent->shared.rb, link);
    // The uncached insert is enough: node comes after prev, so rb_leftmost cannot change.
    rb_insert_augmented(&node->shared.rb, &root->rb_root, &vma_interval_augment);
}

// An area's offsets and size must not change while it is linked, because its position and the
// stored maxima derive from them. Remove it, change it, then insert it again.
void vma_interval_tree_remove(vm_area_struct *node, rb_root_cached *root)
{
    rb_erase_augmented_cached(&node->shared.rb, root, &vma_interval_augment);
}

// Leftmost node of the subtree overlapping [first, last]; the caller knows
// that the subtree reaches first.
static vm_area_struct *subtree_search(vm_area_struct *node, unsigned long first, unsigned long last)
{
    for (;;) {
        if (node->shared.rb.rb_left) {
            vm_area_struct *left = vma_of(node->shared.rb.rb_left);
            // Going left is final. Some area there reaches first; if even that one starts after
            // last, all areas further right start later still and cannot overlap either.
            if (first <= left->shared.rb_subtree_last) {
                node = left;
                continue;
            }
        }
        if (vma_start_pgoff(node) <= last) {
            if (first <= vma_last_pgoff(node))
                return node;
            if (node->shared.rb.rb_right) {
                node = vma_of(node->shared.rb.rb_right);
                if (first <= node->shared.rb_subtree_last)
                    continue;
            }
        }
        return nullptr;
    }
}

vm_area_struct *vma_interval_tree_iter_first(rb_root_cached *root, unsigned long first, unsigned long last)
{
    if (!root->rb_root.rb_node)
        return nullptr;
    vm_area_struct *node = vma_of(root->rb_root.rb_node);
    if (node->shared.rb_subtree_last < first)
        return nullptr;
    // The leftmost area has the smallest start, so if it begins after last nothing can overlap.
    if (vma_start_pgoff(vma_of(root->rb_leftmost)) > last)
        return nullptr;
    return subtree_search(node, first, last);
}

// Pass the same first and last as for the previous hit, and keep the tree unchanged between calls,
// since the walk resumes from node's links.
vm_area_struct *vma_interval_tree_iter_next(vm_area_struct *node, unsigned long first, unsigned long last)
{
    rb_node *rb = node->shared.rb.rb_right, *prev;
    for (;;) {
        if (rb) {
            vm_area_struct *right = vma_of(rb);
            if (first <= right->shared.rb_subtree_last)
                return subtree_search(right, first, last);
        }
        // climb until arriving from a left child
        do {
            rb = rb_parent(&node->shared.rb);
            if (!rb)
                return nullptr;
            prev = &node->shared.rb;
            node = vma_of(rb);
            // Arriving from the right child means this parent was already passed, so the climb
            // goes on. After a left child the parent is next in order, and rb keeps its right
            // subtree for the next round.
            rb = node->shared.rb.rb_right;
        } while (prev == rb);
        // Starts only grow from here on, so the search can end.
        if (last < vma_start_pgoff(node))
            return nullptr;
        if (first <= vma_last_pgoff(node))
            return node;
    }
}
