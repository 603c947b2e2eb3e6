// Lock-less list operations.
#include <ovrel/llist.h>

// Pushes and pops at the head with compare-and-exchange loops, retrying when another CPU changed
// it first.
bool llist_add_batch(llist_node *new_first, llist_node *new_last, llist_head *head)
{
    llist_node *first = READ_ONCE(head->first);
    do {
        // A failed exchange reloads first, so the link is rewritten on each try.
        new_last->next = first;
    } while (!__atomic_compare_exchange_n(&head->first, &first, new_first, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
    return !first;
}

llist_node *llist_del_first(llist_head *head)
{
    llist_node *entry = __atomic_load_n(&head->first, __ATOMIC_ACQUIRE), *next;
    do {
        if (!entry)
            return nullptr;
        // Stays valid only while no other remover can take entry and put it back before the
        // exchange.
        next = READ_ONCE(entry->next);
    } while (!__atomic_compare_exchange_n(&head->first, &entry, next, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_ACQUIRE));
    return entry;
}

llist_node *llist_reverse_order(llist_node *head)
{
    llist_node *new_head = nullptr;
    while (head) {
        llist_node *tmp = head;
        head = head->next;
        tmp->next = new_head;
        new_head = tmp;
    }
    return new_head;
}
