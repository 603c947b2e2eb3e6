#pragma once
// Caches that can give memory back under pressure register a shrinker:
// reclaim asks count_objects how much could go and scan_objects to free up to
// nr_to_scan objects. Declared ahead of the reclaim code that calls them.
#include <ovrel/types.h>
#include <ovrel/list.h>

struct mem_cgroup;

// One scan request of reclaim.
struct shrink_control {
    gfp_t gfp_mask;
    int nid;                 // memory node to scan
    unsigned long nr_to_scan;
    unsigned long nr_scanned;
    mem_cgroup *memcg;       // null: not charged to a memory cgroup
};

// count_objects answers SHRINK_EMPTY when it has nothing; scan_objects
// answers SHRINK_STOP when it cannot make progress in this context.
#define SHRINK_STOP (~0UL)
#define SHRINK_EMPTY (~0UL - 1)

#define SHRINKER_NUMA_AWARE 0x1
#define SHRINKER_MEMCG_AWARE 0x2

struct shrinker {
    unsigned long (*count_objects)(shrinker *s, shrink_control *sc);
    unsigned long (*scan_objects)(shrinker *s, shrink_control *sc);
    long batch;  // objects per scan call; 0 means the default
    int seeks;   // cost of recreating an object
    unsigned flags;
    list_head list; // link in the registered shrinkers
    int id;
};
#define DEFAULT_SEEKS 2

// Allocates what the shrinker needs without making it visible: 0 or -ENOMEM.
[[nodiscard]] int prealloc_shrinker(shrinker *s, const char *fmt, ...) __printf(2, 3);
void register_shrinker_prepared(shrinker *s);
// Removes it and waits for running callbacks.
void unregister_shrinker(shrinker *s);
void free_prealloced_shrinker(shrinker *s);
