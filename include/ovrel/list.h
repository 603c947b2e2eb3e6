/*
 * Threads records together through a link member they contain, so linking allocates nothing and
 * container_of leads from a link back to its record. A list_head ring includes its head, which
 * points at itself when empty, so linking and unlinking need no null cases. Single insertions and
 * removals pass a validity check first, while splices relink the ends directly. The hlist half
 * uses a null-terminated chain with a one-pointer head. Nothing here takes a lock, so callers must
 * serialise changes.
 */
#pragma once
// Intrusive doubly linked circular lists, embedded in the records they link.
#include <ovrel/compiler.h>

struct list_head {
    list_head *next, *prev;
};
#define LIST_HEAD_INIT(name) { &(name), &(name) }
#define LIST_HEAD(name) list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(list_head *l)
{
    WRITE_ONCE(l->next, l);
    l->prev = l;
}
// Corruption checks on every insertion and deletion (out of line, in
// lib/list_debug.cpp): a damaged list stops the kernel where it is found.
bool __list_add_valid(list_head *n, list_head *prev, list_head *next);
bool __list_del_entry_valid(list_head *entry);

static inline void __list_add(list_head *n, list_head *prev, list_head *next)
{
    if (!__list_add_valid(n, prev, next))
        return;
    // The new entry's own pointers are set before prev->next names it. WRITE_ONCE keeps that last
    // store whole but does not order it for other CPUs.
    next->prev = n;
    n->next = next;
    n->prev = prev;
    WRITE_ONCE(prev->next, n);
}
// With A on the list, adding B here gives B, A (a stack); list_add_tail gives A, B (a queue).
static inline void list_add(list_head *n, list_head *head) { __list_add(n, head, head->next); }
static inline void list_add_tail(list_head *n, list_head *head) { __list_add(n, head->prev, head); }
static inline void __list_del(list_head *prev, list_head *next)
{
    next->prev = prev;
    WRITE_ONCE(prev->next, next);
}
#define LIST_POISON1 ((list_head *)0xdead000000000100UL)
#define LIST_POISON2 ((list_head *)0xdead000000000122UL)
static inline void __list_del_entry(list_head *e)
{
    if (!__list_del_entry_valid(e))
        return;
    __list_del(e->prev, e->next);
}
// The poisoned links make list_empty(e) false afterwards. Use list_del_init for an entry that will
// later be tested for being on a list.
static inline void list_del(list_head *e)
{
    __list_del_entry(e);
    e->next = LIST_POISON1;
    e->prev = LIST_POISON2;
}
static inline void list_del_init(list_head *e)
{
    __list_del_entry(e);
    INIT_LIST_HEAD(e);
}
static inline void list_move(list_head *e, list_head *head)
{
    __list_del_entry(e);
    list_add(e, head);
}
static inline void list_move_tail(list_head *e, list_head *head)
{
    __list_del_entry(e);
    list_add_tail(e, head);
}
static inline bool list_empty(const list_head *head) { return READ_ONCE(head->next) == head; }
static inline bool list_is_last(const list_head *e, const list_head *head) { return e->next == head; }
static inline void list_splice_init(list_head *list, list_head *head)
{
    // Without this return an empty list's own head would be linked into the other ring as if it
    // were an entry.
    if (list_empty(list))
        return;
    list_head *first = list->next, *last = list->prev, *at = head->next;
    first->prev = head;
    head->next = first;
    last->next = at;
    at->prev = last;
    INIT_LIST_HEAD(list);
}
// Moves every entry of list to the tail of head; list becomes empty.
static inline void list_splice_tail_init(list_head *list, list_head *head)
{
    if (list_empty(list))
        return;
    // Splicing A, B onto X gives X, A, B here, but A, B, X with list_splice_init.
    list_head *first = list->next, *last = list->prev, *at = head->prev;
    first->prev = at;
    at->next = first;
    last->next = head;
    head->prev = last;
    INIT_LIST_HEAD(list);
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
// Needs a non-empty list: on an empty one it computes a bogus record from the head itself, not
// null.
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_last_entry(ptr, type, member) list_entry((ptr)->prev, type, member)
#define list_first_entry_or_null(ptr, type, member) \
    (list_empty(ptr) ? nullptr : list_first_entry(ptr, type, member))
#define list_next_entry(pos, member) list_entry((pos)->member.next, __typeof__(*(pos)), member)
#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_safe(pos, n, head) \
    for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)
// After a full walk pos is computed from the head, so it must not be used as a record.
#define list_for_each_entry(pos, head, member)                                   \
    for (pos = list_first_entry(head, __typeof__(*pos), member); &pos->member != (head); \
         pos = list_next_entry(pos, member))
// The successor is fetched before the body runs, so the body may remove pos, but not n.
#define list_for_each_entry_safe(pos, n, head, member)                           \
    for (pos = list_first_entry(head, __typeof__(*pos), member),                 \
        n = list_next_entry(pos, member);                                        \
         &pos->member != (head); pos = n, n = list_next_entry(n, member))

// Hash-bucket lists with a single-pointer head.
struct hlist_node {
    // pprev holds the address of whichever pointer leads here, the head's first or the previous
    // node's next, so a node can be unlinked without knowing its head.
    hlist_node *next, **pprev;
};
struct hlist_head {
    hlist_node *first;
};
#define HLIST_HEAD_INIT { nullptr }
static inline void INIT_HLIST_NODE(hlist_node *n) { n->next = nullptr; n->pprev = nullptr; }
static inline bool hlist_unhashed(const hlist_node *n) { return !n->pprev; }
static inline bool hlist_empty(const hlist_head *h) { return !READ_ONCE(h->first); }
static inline void hlist_add_head(hlist_node *n, hlist_head *h)
{
    hlist_node *first = h->first;
    WRITE_ONCE(n->next, first);
    if (first)
        first->pprev = &n->next;
    WRITE_ONCE(h->first, n);
    n->pprev = &h->first;
}
static inline void __hlist_del(hlist_node *n)
{
    hlist_node *next = n->next, **pprev = n->pprev;
    WRITE_ONCE(*pprev, next);
    if (next)
        next->pprev = pprev;
}
static inline void hlist_del_init(hlist_node *n)
{
    // Null pprev marks a node on no chain; skipping it makes a repeated call harmless.
    if (!hlist_unhashed(n)) {
        __hlist_del(n);
        INIT_HLIST_NODE(n);
    }
}
#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
#define hlist_entry_safe(ptr, type, member) \
    ({ __typeof__(ptr) ____p = (ptr); ____p ? hlist_entry(____p, type, member) : nullptr; })
#define hlist_for_each_entry(pos, head, member)                                       \
    for (pos = hlist_entry_safe((head)->first, __typeof__(*(pos)), member); pos;      \
         pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))
