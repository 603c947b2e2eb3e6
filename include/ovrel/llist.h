#pragma once
// Lock-less lists: a singly linked stack that any number of CPUs push onto
// without a lock. Removers (llist_del_first) must be serialised among
// themselves by the caller; llist_del_all may run alongside anything.
#include <ovrel/compiler.h>
#include <ovrel/atomic.h>

struct llist_node {
    llist_node *next;
};
struct llist_head {
    llist_node *first;
};

#define LLIST_HEAD_INIT(name) { nullptr }
#define LLIST_HEAD(name) llist_head name = LLIST_HEAD_INIT(name)
static inline void init_llist_head(llist_head *list) { list->first = nullptr; }
static inline void init_llist_node(llist_node *node) { node->next = node; }
static inline bool llist_on_list(const llist_node *node) { return node->next != node; }

#define llist_entry(ptr, type, member) container_of(ptr, type, member)
#define member_address_is_nonnull(ptr, member) ((uintptr_t)(ptr) + __builtin_offsetof(__typeof__(*(ptr)), member) != 0)
#define llist_for_each(pos, node) for ((pos) = (node); pos; (pos) = (pos)->next)
#define llist_for_each_safe(pos, n, node) \
    for ((pos) = (node); (pos) && ((n) = (pos)->next, true); (pos) = (n))
#define llist_for_each_entry(pos, node, member)                                   \
    for ((pos) = llist_entry((node), __typeof__(*(pos)), member);                 \
         member_address_is_nonnull(pos, member);                                  \
         (pos) = llist_entry((pos)->member.next, __typeof__(*(pos)), member))
#define llist_for_each_entry_safe(pos, n, node, member)                           \
    for (pos = llist_entry((node), __typeof__(*pos), member);                     \
         member_address_is_nonnull(pos, member) &&                                \
         (n = llist_entry(pos->member.next, __typeof__(*n), member), true);       \
         pos = n)

static inline bool llist_empty(const llist_head *head) { return READ_ONCE(head->first) == nullptr; }
static inline llist_node *llist_next(llist_node *node) { return node->next; }

// Pushes the linked chain new_first .. new_last; answers true when the list
// was empty before (the caller then kicks the consumer).
bool llist_add_batch(llist_node *new_first, llist_node *new_last, llist_head *head);
static inline bool llist_add(llist_node *n, llist_head *head) { return llist_add_batch(n, n, head); }
// Takes every entry at once, newest first.
static inline llist_node *llist_del_all(llist_head *head) { return xchg(&head->first, (llist_node *)nullptr); }
llist_node *llist_del_first(llist_head *head);
// Reverses a detached chain (newest-first becomes arrival order).
llist_node *llist_reverse_order(llist_node *head);
