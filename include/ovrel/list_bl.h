#pragma once
// Hash lists whose head word doubles as a lock: bit 0 of the head pointer is
// the bucket lock, so a table of them costs one word per bucket. Writers take
// the bit lock around list surgery; readers walk under RCU.
#include <ovrel/atomic.h>
#include <ovrel/bitops.h>
#include <ovrel/compiler.h>
#include <ovrel/thread_safety.h>
#include <asm/barrier.h>

struct hlist_bl_node {
    hlist_bl_node *next;
    hlist_bl_node **pprev;
};
struct hlist_bl_head {
    hlist_bl_node *first;
};
#define LIST_BL_LOCKMASK 1UL
#define INIT_HLIST_BL_HEAD(ptr) ((ptr)->first = nullptr)

static inline void INIT_HLIST_BL_NODE(hlist_bl_node *h)
{
    h->next = nullptr;
    h->pprev = nullptr;
}
static inline bool hlist_bl_unhashed(const hlist_bl_node *h) { return !READ_ONCE(h->pprev); }
static inline hlist_bl_node *hlist_bl_first(const hlist_bl_head *h)
{
    return (hlist_bl_node *)((unsigned long)__atomic_load_n(&h->first, __ATOMIC_ACQUIRE) & ~LIST_BL_LOCKMASK);
}
static inline bool hlist_bl_empty(const hlist_bl_head *h) { return !hlist_bl_first(h); }
// Keeps the lock bit of the head as it is.
static inline void hlist_bl_set_first_rcu(hlist_bl_head *h, hlist_bl_node *n)
{
    __atomic_store_n(&h->first, (hlist_bl_node *)((unsigned long)n | LIST_BL_LOCKMASK), __ATOMIC_RELEASE);
}
static inline void hlist_bl_lock(hlist_bl_head *b) __no_thread_safety_analysis // a bit lock, not a capability
{
    while (test_and_set_bit_lock(0, (volatile unsigned long *)b))
        while (__atomic_load_n((unsigned long *)b, __ATOMIC_RELAXED) & LIST_BL_LOCKMASK)
            cpu_relax();
}
static inline void hlist_bl_unlock(hlist_bl_head *b) __no_thread_safety_analysis // a bit lock
{
    clear_bit_unlock(0, (volatile unsigned long *)b);
}
static inline bool hlist_bl_is_locked(hlist_bl_head *b)
{
    return __atomic_load_n((unsigned long *)b, __ATOMIC_RELAXED) & LIST_BL_LOCKMASK;
}
// Adds at the head; the head is locked by the caller.
static inline void hlist_bl_add_head_rcu(hlist_bl_node *n, hlist_bl_head *h)
{
    hlist_bl_node *first = hlist_bl_first(h);
    n->next = first;
    if (first)
        first->pprev = &n->next;
    n->pprev = &h->first;
    hlist_bl_set_first_rcu(h, n);
}
#define hlist_bl_add_head hlist_bl_add_head_rcu
// Unlinks n (its bucket locked by the caller); pprev stays set, so the node
// still counts as hashed until the caller clears it. The lock bit of a head
// that n's pprev points into is kept.
static inline void __hlist_bl_del(hlist_bl_node *n)
{
    hlist_bl_node *next = n->next;
    hlist_bl_node **pprev = n->pprev;
    unsigned long lock = (unsigned long)*pprev & LIST_BL_LOCKMASK;
    __atomic_store_n(pprev, (hlist_bl_node *)((unsigned long)next | lock), __ATOMIC_RELEASE);
    if (next)
        next->pprev = pprev;
}
// Unlinks n and marks it unhashed; next stays valid for RCU walkers.
static inline void hlist_bl_del_init_rcu(hlist_bl_node *n)
{
    if (!hlist_bl_unhashed(n)) {
        __hlist_bl_del(n);
        WRITE_ONCE(n->pprev, nullptr);
    }
}
static inline void hlist_bl_del_rcu(hlist_bl_node *n)
{
    __hlist_bl_del(n);
    n->pprev = (hlist_bl_node **)0xdead000000000122UL;
}

#define hlist_bl_entry(ptr, type, member) container_of(ptr, type, member)
// Walks under RCU (or with the bucket locked).
#define hlist_bl_for_each_entry_rcu(tpos, pos, head, member)                                     \
    for (pos = hlist_bl_first(head);                                                             \
         pos && ({ tpos = hlist_bl_entry(pos, __typeof__(*tpos), member); true; });              \
         pos = __atomic_load_n(&pos->next, __ATOMIC_CONSUME))
#define hlist_bl_for_each_entry hlist_bl_for_each_entry_rcu
