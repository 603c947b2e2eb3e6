// Red-black tree rebalancing, neighbours and post-order walks.
//
// Rules kept: the root is black; a red node has no red child; every path from
// a node down to a null child passes the same number of black nodes. The
// colour lives in bit 0 of the parent word (1 = black).
#include <ovrel/rbtree_augmented.h>

static inline void rb_set_black(rb_node *rb) { rb->__rb_parent_color |= RB_BLACK; }
static inline rb_node *rb_red_parent(rb_node *red) { return (rb_node *)red->__rb_parent_color; }

// new takes old's place in the tree; old becomes a child of new with colour.
static inline void __rb_rotate_set_parents(rb_node *old, rb_node *newn, rb_root *root, int color)
{
    rb_node *parent = rb_parent(old);
    newn->__rb_parent_color = old->__rb_parent_color;
    rb_set_parent_color(old, newn, color);
    __rb_change_child(old, newn, parent, root);
}

static void dummy_rotate(rb_node *, rb_node *) {}

typedef void (*rb_augment_rotate_t)(rb_node *old, rb_node *newn);

// The rebalancing steps are written once for the case where the subtree in
// question hangs on the NEAR side of its parent; the mirror case swaps the
// two links (NEAR/FAR = rb_left/rb_right or rb_right/rb_left).

// Insertion step for a red parent on gparent's NEAR side. Answers true when
// the walk goes on two levels up (node and parent updated).
template <rb_node *rb_node::*NEAR, rb_node *rb_node::*FAR>
static __always_inline bool rb_insert_step(rb_node *&node, rb_node *&parent, rb_node *gparent,
                                           rb_root *root, rb_augment_rotate_t augment_rotate)
{
    rb_node *tmp = gparent->*FAR;
    if (tmp && rb_is_red(tmp)) {
        // red uncle: recolour and go up two levels
        rb_set_parent_color(tmp, gparent, RB_BLACK);
        rb_set_parent_color(parent, gparent, RB_BLACK);
        node = gparent;
        parent = rb_parent(node);
        rb_set_parent_color(node, parent, RB_RED);
        return true;
    }
    tmp = parent->*FAR;
    if (node == tmp) {
        // node is the inner grandchild: rotate at parent towards NEAR
        tmp = node->*NEAR;
        WRITE_ONCE(parent->*FAR, tmp);
        WRITE_ONCE(node->*NEAR, parent);
        if (tmp)
            rb_set_parent_color(tmp, parent, RB_BLACK);
        rb_set_parent_color(parent, node, RB_RED);
        augment_rotate(parent, node);
        parent = node;
        tmp = node->*FAR;
    }
    // rotate at gparent towards FAR
    WRITE_ONCE(gparent->*NEAR, tmp);
    WRITE_ONCE(parent->*FAR, gparent);
    if (tmp)
        rb_set_parent_color(tmp, gparent, RB_BLACK);
    __rb_rotate_set_parents(gparent, parent, root, RB_RED);
    augment_rotate(gparent, parent);
    return false;
}

static __always_inline void __rb_insert(rb_node *node, rb_root *root,
                                        rb_augment_rotate_t augment_rotate)
{
    rb_node *parent = rb_red_parent(node), *gparent;

    for (;;) {
        if (!parent) {
            // the root: black, no parent
            rb_set_parent_color(node, nullptr, RB_BLACK);
            break;
        }
        if (rb_is_black(parent))
            break;

        gparent = rb_red_parent(parent);
        bool more = parent != gparent->rb_right
                        ? rb_insert_step<&rb_node::rb_left, &rb_node::rb_right>(node, parent, gparent,
                                                                              root, augment_rotate)
                        : rb_insert_step<&rb_node::rb_right, &rb_node::rb_left>(node, parent, gparent,
                                                                              root, augment_rotate);
        if (!more)
            break;
    }
}

// Erase-colour step for a node (possibly null) one black short on parent's
// NEAR side. Answers true when the shortage moved up (node and parent updated).
template <rb_node *rb_node::*NEAR, rb_node *rb_node::*FAR>
static __always_inline bool rb_erase_color_step(rb_node *&node, rb_node *&parent, rb_root *root,
                                                rb_augment_rotate_t augment_rotate)
{
    rb_node *sibling = parent->*FAR, *tmp1, *tmp2;

    if (rb_is_red(sibling)) {
        // red sibling: rotate at parent towards NEAR
        tmp1 = sibling->*NEAR;
        WRITE_ONCE(parent->*FAR, tmp1);
        WRITE_ONCE(sibling->*NEAR, parent);
        rb_set_parent_color(tmp1, parent, RB_BLACK);
        __rb_rotate_set_parents(parent, sibling, root, RB_RED);
        augment_rotate(parent, sibling);
        sibling = tmp1;
    }
    tmp1 = sibling->*FAR;
    if (!tmp1 || rb_is_black(tmp1)) {
        tmp2 = sibling->*NEAR;
        if (!tmp2 || rb_is_black(tmp2)) {
            // both of sibling's children black: flip and climb
            rb_set_parent_color(sibling, parent, RB_RED);
            if (rb_is_red(parent)) {
                rb_set_black(parent);
                return false;
            }
            node = parent;
            parent = rb_parent(node);
            return parent != nullptr;
        }
        // near child red: rotate at sibling towards FAR
        tmp1 = tmp2->*FAR;
        WRITE_ONCE(sibling->*NEAR, tmp1);
        WRITE_ONCE(tmp2->*FAR, sibling);
        WRITE_ONCE(parent->*FAR, tmp2);
        if (tmp1)
            rb_set_parent_color(tmp1, sibling, RB_BLACK);
        augment_rotate(sibling, tmp2);
        tmp1 = sibling;
        sibling = tmp2;
    }
    // far child red: rotate at parent towards NEAR
    tmp2 = sibling->*NEAR;
    WRITE_ONCE(parent->*FAR, tmp2);
    WRITE_ONCE(sibling->*NEAR, parent);
    rb_set_parent_color(tmp1, sibling, RB_BLACK);
    if (tmp2)
        rb_set_parent(tmp2, parent);
    __rb_rotate_set_parents(parent, sibling, root, RB_BLACK);
    augment_rotate(parent, sibling);
    return false;
}

// Restores the black heights after a black node was removed below parent.
static __always_inline void ____rb_erase_color(rb_node *parent, rb_root *root,
                                               rb_augment_rotate_t augment_rotate)
{
    rb_node *node = nullptr;
    bool more;

    do {
        more = node != parent->rb_right
                   ? rb_erase_color_step<&rb_node::rb_left, &rb_node::rb_right>(node, parent, root,
                                                                              augment_rotate)
                   : rb_erase_color_step<&rb_node::rb_right, &rb_node::rb_left>(node, parent, root,
                                                                              augment_rotate);
    } while (more);
}

void __rb_erase_color(rb_node *parent, rb_root *root, void (*augment_rotate)(rb_node *old, rb_node *newn))
{
    ____rb_erase_color(parent, root, augment_rotate);
}

void rb_insert_color(rb_node *node, rb_root *root)
{
    __rb_insert(node, root, dummy_rotate);
}

void rb_erase(rb_node *node, rb_root *root)
{
    rb_node *rebalance = __rb_erase_augmented(node, root, nullptr);
    if (rebalance)
        ____rb_erase_color(rebalance, root, dummy_rotate);
}

void __rb_insert_augmented(rb_node *node, rb_root *root, void (*augment_rotate)(rb_node *old, rb_node *newn))
{
    __rb_insert(node, root, augment_rotate);
}

rb_node *rb_first(const rb_root *root)
{
    rb_node *n = root->rb_node;
    if (!n)
        return nullptr;
    while (n->rb_left)
        n = n->rb_left;
    return n;
}

rb_node *rb_last(const rb_root *root)
{
    rb_node *n = root->rb_node;
    if (!n)
        return nullptr;
    while (n->rb_right)
        n = n->rb_right;
    return n;
}

rb_node *rb_next(const rb_node *node)
{
    rb_node *parent;
    if (RB_EMPTY_NODE(node))
        return nullptr;
    if (node->rb_right) {
        node = node->rb_right;
        while (node->rb_left)
            node = node->rb_left;
        return (rb_node *)node;
    }
    while ((parent = rb_parent(node)) && node == parent->rb_right)
        node = parent;
    return parent;
}

rb_node *rb_prev(const rb_node *node)
{
    rb_node *parent;
    if (RB_EMPTY_NODE(node))
        return nullptr;
    if (node->rb_left) {
        node = node->rb_left;
        while (node->rb_right)
            node = node->rb_right;
        return (rb_node *)node;
    }
    while ((parent = rb_parent(node)) && node == parent->rb_left)
        node = parent;
    return parent;
}

void rb_replace_node(rb_node *victim, rb_node *newn, rb_root *root)
{
    rb_node *parent = rb_parent(victim);
    *newn = *victim;
    if (victim->rb_left)
        rb_set_parent(victim->rb_left, newn);
    if (victim->rb_right)
        rb_set_parent(victim->rb_right, newn);
    __rb_change_child(victim, newn, parent, root);
}

void rb_replace_node_rcu(rb_node *victim, rb_node *newn, rb_root *root)
{
    rb_node *parent = rb_parent(victim);
    *newn = *victim;
    if (victim->rb_left)
        rb_set_parent(victim->rb_left, newn);
    if (victim->rb_right)
        rb_set_parent(victim->rb_right, newn);
    // readers that reach new through this store see its fields complete
    if (parent) {
        if (parent->rb_left == victim)
            __atomic_store_n(&parent->rb_left, newn, __ATOMIC_RELEASE);
        else
            __atomic_store_n(&parent->rb_right, newn, __ATOMIC_RELEASE);
    } else {
        __atomic_store_n(&root->rb_node, newn, __ATOMIC_RELEASE);
    }
}

static rb_node *rb_left_deepest_node(const rb_node *node)
{
    for (;;) {
        if (node->rb_left)
            node = node->rb_left;
        else if (node->rb_right)
            node = node->rb_right;
        else
            return (rb_node *)node;
    }
}

rb_node *rb_next_postorder(const rb_node *node)
{
    const rb_node *parent;
    if (!node)
        return nullptr;
    parent = rb_parent(node);
    if (parent && node == parent->rb_left && parent->rb_right)
        return rb_left_deepest_node(parent->rb_right);
    return (rb_node *)parent;
}

rb_node *rb_first_postorder(const rb_root *root)
{
    if (!root->rb_node)
        return nullptr;
    return rb_left_deepest_node(root->rb_node);
}
