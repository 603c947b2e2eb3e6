#pragma once
// Red-black trees. The tree keeps no keys: users embed an rb_node in their
// record, walk down comparing their own keys, link the new node as a red
// leaf with rb_link_node and call rb_insert_color. Writers are serialised by
// the user; child pointers are written as whole words so that lockless
// readers never see a torn pointer (they may miss nodes during a rotation).
#include <ovrel/compiler.h>
#include <ovrel/atomic.h>

struct rb_node {
    unsigned long __rb_parent_color; // parent address | colour (bit 0: 1 = black)
    rb_node *rb_right;
    rb_node *rb_left;
} __aligned(sizeof(long));
static_assert(sizeof(rb_node) == 3 * sizeof(long));

struct rb_root {
    rb_node *rb_node;
};

// A root that also remembers the leftmost (smallest) node.
struct rb_root_cached {
    rb_root rb_root;
    rb_node *rb_leftmost;
};

#define RB_RED 0
#define RB_BLACK 1
#define RB_ROOT (rb_root{nullptr})
#define RB_ROOT_CACHED (rb_root_cached{{nullptr}, nullptr})

#define rb_parent(r) ((rb_node *)((r)->__rb_parent_color & ~3UL))
#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member)                                       \
    ({ __typeof__(ptr) ____ptr = (ptr); ____ptr ? rb_entry(____ptr, type, member) : nullptr; })
#define RB_EMPTY_ROOT(root) (READ_ONCE((root)->rb_node) == nullptr)
// A node whose parent word points to itself is linked into no tree.
#define RB_EMPTY_NODE(node) ((node)->__rb_parent_color == (unsigned long)(node))
#define RB_CLEAR_NODE(node) ((node)->__rb_parent_color = (unsigned long)(node))
#define rb_first_cached(root) ((root)->rb_leftmost)

void rb_insert_color(rb_node *node, rb_root *root);
void rb_erase(rb_node *node, rb_root *root);
rb_node *rb_next(const rb_node *node);
rb_node *rb_prev(const rb_node *node);
rb_node *rb_first(const rb_root *root);
rb_node *rb_last(const rb_root *root);
rb_node *rb_first_postorder(const rb_root *root);
rb_node *rb_next_postorder(const rb_node *node);
void rb_replace_node(rb_node *victim, rb_node *newn, rb_root *root);
void rb_replace_node_rcu(rb_node *victim, rb_node *newn, rb_root *root);

// Links node below parent at *rb_link as a red leaf.
static inline void rb_link_node(rb_node *node, rb_node *parent, rb_node **rb_link)
{
    node->__rb_parent_color = (unsigned long)parent;
    node->rb_left = node->rb_right = nullptr;
    *rb_link = node;
}

static inline void rb_link_node_rcu(rb_node *node, rb_node *parent, rb_node **rb_link)
{
    node->__rb_parent_color = (unsigned long)parent;
    node->rb_left = node->rb_right = nullptr;
    __atomic_store_n(rb_link, node, __ATOMIC_RELEASE);
}

static inline void rb_insert_color_cached(rb_node *node, rb_root_cached *root, bool leftmost)
{
    if (leftmost)
        root->rb_leftmost = node;
    rb_insert_color(node, &root->rb_root);
}

// Answers the new leftmost node when node was the leftmost, else null.
static inline rb_node *rb_erase_cached(rb_node *node, rb_root_cached *root)
{
    rb_node *leftmost = nullptr;
    if (root->rb_leftmost == node)
        leftmost = root->rb_leftmost = rb_next(node);
    rb_erase(node, &root->rb_root);
    return leftmost;
}

static inline void rb_replace_node_cached(rb_node *victim, rb_node *newn, rb_root_cached *root)
{
    if (root->rb_leftmost == victim)
        root->rb_leftmost = newn;
    rb_replace_node(victim, newn, &root->rb_root);
}

// Inserts node with less(a, b) deciding the order; equal keys go right.
template <typename Less>
static inline void rb_add(rb_node *node, rb_root *tree, Less less)
{
    rb_node **link = &tree->rb_node, *parent = nullptr;
    while (*link) {
        parent = *link;
        link = less(node, parent) ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(node, parent, link);
    rb_insert_color(node, tree);
}

template <typename Less>
static inline rb_node *rb_add_cached(rb_node *node, rb_root_cached *tree, Less less)
{
    rb_node **link = &tree->rb_root.rb_node, *parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        if (less(node, parent)) {
            link = &parent->rb_left;
        } else {
            link = &parent->rb_right;
            leftmost = false;
        }
    }
    rb_link_node(node, parent, link);
    rb_insert_color_cached(node, tree, leftmost);
    return leftmost ? node : nullptr;
}

// Finds a node for which cmp(key, node) answers 0 (negative: key sorts left).
template <typename Key, typename Cmp>
static inline rb_node *rb_find(const Key *key, const rb_root *tree, Cmp cmp)
{
    rb_node *node = tree->rb_node;
    while (node) {
        int c = cmp(key, node);
        if (c < 0)
            node = node->rb_left;
        else if (c > 0)
            node = node->rb_right;
        else
            return node;
    }
    return nullptr;
}

#define rbtree_postorder_for_each_entry_safe(pos, n, root, field)                             \
    for (pos = rb_entry_safe(rb_first_postorder(root), __typeof__(*pos), field);               \
         pos && ({ n = rb_entry_safe(rb_next_postorder(&pos->field), __typeof__(*pos), field); 1; }); \
         pos = n)
