#pragma once
// Lists of reclaimable objects (unused dentries, unused inodes), counted per
// memory node so that a shrinker can see how much there is. Declared ahead
// of the reclaim code that owns them; FIXME: per-node and per-memory-cgroup
// lists come with reclaim: for now one list per record.
#include <ovrel/types.h>
#include <ovrel/list.h>
#include <ovrel/spinlock.h>

struct shrinker;
struct mem_cgroup;

struct list_lru_one {
    list_head list;
    long nr_items;
};

struct list_lru {
    spinlock lock;
    list_lru_one one;
    bool initialised;
};

// Answers of an isolate callback of list_lru_walk_one.
enum lru_status {
    LRU_REMOVED = 0,       // the item was removed: count it
    LRU_REMOVED_RETRY = 1, // removed, and the lock was dropped: restart
    LRU_ROTATE = 2,        // move the item to the tail
    LRU_SKIP = 3,
    LRU_RETRY = 4,         // the lock was dropped: restart
};
typedef lru_status (*list_lru_walk_cb)(list_head *item, list_lru_one *list, spinlock *lock, void *arg);

// 0 or -ENOMEM.
[[nodiscard]] int __list_lru_init(list_lru *lru, bool memcg_aware, shrinker *s);
#define list_lru_init_memcg(lru, s) __list_lru_init((lru), true, (s))
#define list_lru_init(lru) __list_lru_init((lru), false, nullptr)
void list_lru_destroy(list_lru *lru);
// Whether the item was added (it was on no list) or removed (it was on one).
bool list_lru_add(list_lru *lru, list_head *item);
bool list_lru_del(list_lru *lru, list_head *item);
unsigned long list_lru_count_one(list_lru *lru, int nid, mem_cgroup *memcg);
unsigned long list_lru_count_node(list_lru *lru, int nid);
static inline unsigned long list_lru_count(list_lru *lru) { return list_lru_count_node(lru, 0); }
unsigned long list_lru_walk_one(list_lru *lru, int nid, mem_cgroup *memcg, list_lru_walk_cb isolate, void *arg,
                                unsigned long *nr_to_walk);
unsigned long list_lru_walk_node(list_lru *lru, int nid, list_lru_walk_cb isolate, void *arg,
                                 unsigned long *nr_to_walk);
void list_lru_isolate(list_lru_one *list, list_head *item);
void list_lru_isolate_move(list_lru_one *list, list_head *item, list_head *head);
