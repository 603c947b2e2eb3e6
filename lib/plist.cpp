// Priority-sorted lists: see include/ovrel/plist.h for the two-list layout.
#include <ovrel/plist.h>

void plist_add(plist_node *node, plist_head *head)
{
    WARN_ON(!plist_node_empty(node));
    WARN_ON(!list_empty(&node->prio_list));

    list_head *node_next = &head->node_list;
    if (plist_head_empty(head))
        goto ins_node;

    {
        plist_node *first = plist_first(head), *iter = first, *prev = nullptr;
        do {
            if (node->prio < iter->prio) {
                node_next = &iter->node_list;
                break;
            }
            prev = iter;
            iter = list_entry(iter->prio_list.next, plist_node, prio_list);
        } while (iter != first);

        // A new distinct priority joins the circle in front of the entry
        // where the walk stopped (at the end when it went all the way).
        if (!prev || prev->prio != node->prio)
            list_add_tail(&node->prio_list, &iter->prio_list);
    }
ins_node:
    list_add_tail(&node->node_list, node_next);
}

void plist_del(plist_node *node, plist_head *head)
{
    if (!list_empty(&node->prio_list)) {
        if (node->node_list.next != &head->node_list) {
            plist_node *next = list_entry(node->node_list.next, plist_node, node_list);
            // The next node of the same priority takes over as its head.
            if (list_empty(&next->prio_list))
                list_add(&next->prio_list, &node->prio_list);
        }
        list_del_init(&node->prio_list);
    }
    list_del_init(&node->node_list);
}

void plist_requeue(plist_node *node, plist_head *head)
{
    BUG_ON(plist_head_empty(head));
    BUG_ON(plist_node_empty(node));

    if (node == plist_last(head))
        return;
    plist_node *iter = plist_next(node);
    if (node->prio != iter->prio)
        return;

    plist_del(node, head);

    list_head *node_next = &head->node_list;
    for (; &iter->node_list != &head->node_list; iter = plist_next(iter)) {
        if (node->prio != iter->prio) {
            node_next = &iter->node_list;
            break;
        }
    }
    list_add_tail(&node->node_list, node_next);
}
