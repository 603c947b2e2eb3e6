#pragma once
// List changes that readers under RCU may walk concurrently: a new entry is
// published with release order after its own links are set, a removed one
// keeps its forward link so a reader standing on it can go on.
#include <ovrel/list.h>
#include <ovrel/rcupdate.h>

static inline void list_add_tail_rcu(list_head *n, list_head *head)
{
    list_head *prev = head->prev;
    n->next = head;
    n->prev = prev;
    __atomic_store_n(&prev->next, n, __ATOMIC_RELEASE);
    head->prev = n;
}
static inline void list_add_rcu(list_head *n, list_head *head)
{
    list_head *next = head->next;
    n->next = next;
    n->prev = head;
    __atomic_store_n(&head->next, n, __ATOMIC_RELEASE);
    next->prev = n;
}
// The entry stays readable (its next link intact) until a grace period.
static inline void list_del_rcu(list_head *e)
{
    __list_del(e->prev, e->next);
    e->prev = LIST_POISON2;
}
#define list_entry_rcu(ptr, type, member) container_of(__atomic_load_n(&(ptr), __ATOMIC_CONSUME), type, member)
#define list_for_each_entry_rcu(pos, head, member)                                   \
    for (pos = list_entry_rcu((head)->next, __typeof__(*(pos)), member);             \
         &pos->member != (head);                                                     \
         pos = list_entry_rcu(pos->member.next, __typeof__(*(pos)), member))

static inline void hlist_add_head_rcu(hlist_node *n, hlist_head *h)
{
    hlist_node *first = h->first;
    n->next = first;
    n->pprev = &h->first;
    __atomic_store_n(&h->first, n, __ATOMIC_RELEASE);
    if (first)
        first->pprev = &n->next;
}
static inline void hlist_del_rcu(hlist_node *n)
{
    __hlist_del(n);
    n->pprev = nullptr;
}
static inline void hlist_del_init_rcu(hlist_node *n)
{
    if (!hlist_unhashed(n)) {
        __hlist_del(n);
        n->pprev = nullptr;
    }
}
// Puts new in old's place; readers see one or the other.
static inline void hlist_replace_rcu(hlist_node *old_node, hlist_node *new_node)
{
    hlist_node *next = old_node->next;
    new_node->next = next;
    new_node->pprev = old_node->pprev;
    __atomic_store_n(new_node->pprev, new_node, __ATOMIC_RELEASE);
    if (next)
        next->pprev = &new_node->next;
    old_node->pprev = nullptr;
}
#define hlist_for_each_entry_rcu(pos, head, member)                                          \
    for (pos = hlist_entry_safe(__atomic_load_n(&(head)->first, __ATOMIC_CONSUME),           \
                                __typeof__(*(pos)), member);                                 \
         pos;                                                                                \
         pos = hlist_entry_safe(__atomic_load_n(&(pos)->member.next, __ATOMIC_CONSUME),      \
                                __typeof__(*(pos)), member))
