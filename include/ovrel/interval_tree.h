#pragma once
// Interval trees: closed intervals [start, last] in an augmented red-black
// tree ordered by start, each node also holding the largest `last` of its
// subtree so that searches skip subtrees that end before the query. The
// caller embeds the node, owns the memory and serialises all access.
#include <ovrel/rbtree.h>

struct interval_tree_node {
    rb_node rb;
    unsigned long start;        // first point
    unsigned long last;         // last point, inclusive
    unsigned long subtree_last;   // largest `last` in this subtree
};

void interval_tree_insert(interval_tree_node *node, rb_root_cached *root);
void interval_tree_remove(interval_tree_node *node, rb_root_cached *root);
// First node overlapping [start, last] in start order, or null.
interval_tree_node *interval_tree_iter_first(rb_root_cached *root, unsigned long start,
                                             unsigned long last);
// The next overlapping node after node, or null.
interval_tree_node *interval_tree_iter_next(interval_tree_node *node, unsigned long start,
                                            unsigned long last);
void interval_tree_augment_rotate(rb_node *old, rb_node *newn);
