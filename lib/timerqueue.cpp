// Timer queues on the cached-leftmost red-black tree.
#include <ovrel/timerqueue.h>
#include <ovrel/bug.h>

bool timerqueue_add(timerqueue_head *head, timerqueue_node *node)
{
    // Adding a node that is already queued would corrupt the tree.
    WARN_ON_ONCE(!RB_EMPTY_NODE(&node->node));

    // Equal expiries go right, so they come out in insertion order.
    return rb_add_cached(&node->node, &head->rb_root, [](const rb_node *a, const rb_node *b) {
               return rb_entry(a, timerqueue_node, node)->expires <
                      rb_entry(b, timerqueue_node, node)->expires;
           }) != nullptr;
}

bool timerqueue_del(timerqueue_head *head, timerqueue_node *node)
{
    WARN_ON_ONCE(RB_EMPTY_NODE(&node->node));

    rb_erase_cached(&node->node, &head->rb_root);
    RB_CLEAR_NODE(&node->node);
    return !RB_EMPTY_ROOT(&head->rb_root.rb_root);
}

timerqueue_node *timerqueue_iterate_next(timerqueue_node *node)
{
    if (!node)
        return nullptr;
    rb_node *next = rb_next(&node->node);
    return next ? container_of(next, timerqueue_node, node) : nullptr;
}
