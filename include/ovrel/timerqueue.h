#pragma once
// Timer queues: nodes ordered by expiry time in a red-black tree whose
// leftmost (earliest) node is cached, so the next expiry reads in O(1).
// The owner locks (timer base lock, rt-mutex wait lock, ...).
#include <ovrel/rbtree.h>

struct timerqueue_node {
    rb_node node;
    s64 expires; // nanoseconds
};

struct timerqueue_head {
    rb_root_cached rb_root;
};

// Answers true when the node became the earliest.
bool timerqueue_add(timerqueue_head *head, timerqueue_node *node);
// Answers true when the queue is still non-empty.
bool timerqueue_del(timerqueue_head *head, timerqueue_node *node);
timerqueue_node *timerqueue_iterate_next(timerqueue_node *node);

static inline timerqueue_node *timerqueue_getnext(timerqueue_head *head)
{
    rb_node *leftmost = rb_first_cached(&head->rb_root);
    return rb_entry_safe(leftmost, timerqueue_node, node);
}
static inline void timerqueue_init(timerqueue_node *node) { RB_CLEAR_NODE(&node->node); }
static inline bool timerqueue_node_queued(timerqueue_node *node) { return !RB_EMPTY_NODE(&node->node); }
static inline void timerqueue_init_head(timerqueue_head *head) { head->rb_root = RB_ROOT_CACHED; }
