#pragma once
// Augmented red-black trees: every node carries a summary of its subtree
// (for example the largest end point of an interval tree). The user supplies
// three callbacks that keep the summaries right across rotations and
// removals; the removal itself (rb_erase_augmented) is inline here so that
// the callbacks can be inlined too.
#include <ovrel/rbtree.h>

struct rb_augment_callbacks {
    // recompute node and its ancestors up to stop, ending early when a
    // recomputed value equals the stored one
    void (*propagate)(rb_node *node, rb_node *stop);
    // new takes old's place: give it old's summary
    void (*copy)(rb_node *old, rb_node *newn);
    // after a rotation in which new took old's place
    void (*rotate)(rb_node *old, rb_node *newn);
};
typedef rb_augment_callbacks rb_augment_ops;

void __rb_insert_augmented(rb_node *node, rb_root *root, void (*augment_rotate)(rb_node *old, rb_node *newn));
void __rb_erase_color(rb_node *parent, rb_root *root, void (*augment_rotate)(rb_node *old, rb_node *newn));

static inline void rb_insert_augmented(rb_node *node, rb_root *root, const rb_augment_callbacks *augment)
{
    __rb_insert_augmented(node, root, augment->rotate);
}

static inline void rb_insert_augmented_cached(rb_node *node, rb_root_cached *root, bool newleft,
                                              const rb_augment_callbacks *augment)
{
    if (newleft)
        root->rb_leftmost = node;
    rb_insert_augmented(node, &root->rb_root, augment);
}

#define __rb_parent(pc) ((rb_node *)((pc) & ~3UL))
#define __rb_color(pc) ((pc) & 1)
#define __rb_is_black(pc) __rb_color(pc)
#define __rb_is_red(pc) (!__rb_color(pc))
#define rb_color(rb) __rb_color((rb)->__rb_parent_color)
#define rb_is_red(rb) __rb_is_red((rb)->__rb_parent_color)
#define rb_is_black(rb) __rb_is_black((rb)->__rb_parent_color)

static inline void rb_set_parent(rb_node *rb, rb_node *p)
{
    rb->__rb_parent_color = rb_color(rb) + (unsigned long)p;
}

static inline void rb_set_parent_color(rb_node *rb, rb_node *p, int color)
{
    rb->__rb_parent_color = (unsigned long)p + color;
}

static inline void __rb_change_child(rb_node *old, rb_node *newn, rb_node *parent, rb_root *root)
{
    if (parent) {
        if (parent->rb_left == old)
            WRITE_ONCE(parent->rb_left, newn);
        else
            WRITE_ONCE(parent->rb_right, newn);
    } else {
        WRITE_ONCE(root->rb_node, newn);
    }
}

// Unlinks node; answers the parent below which a black deficit remains
// (rebalancing starts there), or null when none does.
static __always_inline rb_node *__rb_erase_augmented(rb_node *node, rb_root *root,
                                                     const rb_augment_callbacks *augment)
{
    rb_node *child = node->rb_right;
    rb_node *tmp = node->rb_left;
    rb_node *parent, *rebalance;
    unsigned long pc;

    if (!tmp) {
        // at most one (right) child: it takes node's place and colour
        pc = node->__rb_parent_color;
        parent = __rb_parent(pc);
        __rb_change_child(node, child, parent, root);
        if (child) {
            child->__rb_parent_color = pc;
            rebalance = nullptr;
        } else {
            rebalance = __rb_is_black(pc) ? parent : nullptr;
        }
        tmp = parent;
    } else if (!child) {
        // only a left child (red below a black node)
        tmp->__rb_parent_color = pc = node->__rb_parent_color;
        parent = __rb_parent(pc);
        __rb_change_child(node, tmp, parent, root);
        rebalance = nullptr;
        tmp = parent;
    } else {
        rb_node *successor = child, *child2;

        tmp = child->rb_left;
        if (!tmp) {
            // the successor is node's right child: it keeps its right subtree
            parent = successor;
            child2 = successor->rb_right;
            if (augment)
                augment->copy(node, successor);
        } else {
            // the successor is the leftmost node of node's right subtree
            do {
                parent = successor;
                successor = tmp;
                tmp = tmp->rb_left;
            } while (tmp);
            child2 = successor->rb_right;
            WRITE_ONCE(parent->rb_left, child2);
            WRITE_ONCE(successor->rb_right, child);
            rb_set_parent(child, successor);
            if (augment) {
                augment->copy(node, successor);
                augment->propagate(parent, successor);
            }
        }

        tmp = node->rb_left;
        WRITE_ONCE(successor->rb_left, tmp);
        rb_set_parent(tmp, successor);

        pc = node->__rb_parent_color;
        tmp = __rb_parent(pc);
        __rb_change_child(node, successor, tmp, root);

        if (child2) {
            rb_set_parent_color(child2, parent, RB_BLACK);
            rebalance = nullptr;
        } else {
            rebalance = rb_is_black(successor) ? parent : nullptr;
        }
        successor->__rb_parent_color = pc;
        tmp = successor;
    }

    if (augment)
        augment->propagate(tmp, nullptr);
    return rebalance;
}

static __always_inline void rb_erase_augmented(rb_node *node, rb_root *root,
                                               const rb_augment_callbacks *augment)
{
    rb_node *rebalance = __rb_erase_augmented(node, root, augment);
    if (rebalance)
        __rb_erase_color(rebalance, root, augment->rotate);
}

static __always_inline void rb_erase_augmented_cached(rb_node *node, rb_root_cached *root,
                                                      const rb_augment_callbacks *augment)
{
    if (root->rb_leftmost == node)
        root->rb_leftmost = rb_next(node);
    rb_erase_augmented(node, &root->rb_root, augment);
}
