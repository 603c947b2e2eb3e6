#pragma once
// Boot memory: the physical memory map known before the page allocator runs,
// and allocation from it.
//
// Two sorted arrays of ranges: "memory" (what exists, with node and flags)
// and "reserved" (what is taken). Boot allocations carve reserved ranges out
// of memory that is not reserved; memblock_free_all hands the rest to the
// page allocator. Editing runs on the boot CPU before other CPUs start, or
// later under the memory-hotplug lock; lookups are lock-free reads.
#include <ovrel/types.h>

#define NUMA_NO_NODE (-1)
#ifndef MAX_NUMNODES
#define MAX_NUMNODES 16
#endif

#define PHYS_ADDR_MAX (~(phys_addr_t)0)

// Flags of "memory" ranges.
#define MEMBLOCK_NONE 0x0
#define MEMBLOCK_HOTPLUG 0x1        // may be hot-removed
#define MEMBLOCK_MIRROR 0x2         // hardware-mirrored
#define MEMBLOCK_NOMAP 0x4          // present, but kept out of the linear map
#define MEMBLOCK_DRIVER_MANAGED 0x8 // added by a driver, not by firmware

// Special `end` values of the allocators: 0 and 1 both mean the current
// allocation ceiling (1 also: the block need not be tracked for leaks);
// all-ones means anywhere.
#define MEMBLOCK_ALLOC_ACCESSIBLE 0
#define MEMBLOCK_ALLOC_NOLEAKTRACE 1
#define MEMBLOCK_ALLOC_ANYWHERE (~(phys_addr_t)0)
#define MEMBLOCK_LOW_LIMIT 0

// One physical range.
struct memblock_entry {
    phys_addr_t base;
    phys_addr_t size; // 0 only in the placeholder of an empty list
    u32 flags;
    int nid;          // MAX_NUMNODES: no node assigned yet
};

// One sorted list of ranges; never empty (an empty list holds one
// placeholder entry of size 0).
struct memblock_list {
    unsigned long used_entries;
    unsigned long max;
    phys_addr_t bytes_total;
    memblock_entry *regions;
    const char *name;
};

struct memblock_state {
    bool alloc_low_first;      // bottom-up allocation
    phys_addr_t alloc_ceiling; // highest address allocations may reach
    memblock_list memory;
    memblock_list reserved;
};
extern memblock_state memblock;
extern bool memblock_log_on;
extern bool movable_node_mode;
extern unsigned long boot_max_frame;

// Range editing: 0 or a negative error number.
int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid, u32 flags);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_remove(phys_addr_t base, phys_addr_t size);
int memblock_phys_free(phys_addr_t base, phys_addr_t size);
void memblock_free(void *ptr, size_t size);
int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_mark_mirror(phys_addr_t base, phys_addr_t size);
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size);
int memblock_clear_nomap(phys_addr_t base, phys_addr_t size);
int memblock_set_node(phys_addr_t base, phys_addr_t size, memblock_list *type, int nid);
void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size);
void memblock_mem_limit_remove_map(phys_addr_t limit);
void memblock_enforce_memory_limit(phys_addr_t limit);
void memblock_trim_memory(phys_addr_t align);
void memblock_set_current_limit(phys_addr_t limit);
phys_addr_t memblock_get_current_limit(void);
void memblock_allow_resize(void);
static inline void memblock_set_bottom_up(bool enable) { memblock.alloc_low_first = enable; }
static inline bool memblock_bottom_up(void) { return memblock.alloc_low_first; }

// Queries.
phys_addr_t memblock_phys_mem_size(void);
phys_addr_t memblock_reserved_size(void);
phys_addr_t memblock_start_of_DRAM(void);
phys_addr_t memblock_end_of_DRAM(void);
bool memblock_is_memory(phys_addr_t addr);
bool memblock_is_reserved(phys_addr_t addr);
bool memblock_is_map_memory(phys_addr_t addr);
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size);
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);
bool memblock_overlaps_region(memblock_list *type, phys_addr_t base, phys_addr_t size);
int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn);

// Iterators: the cursor starts at 0 (all-ones for the reverse walk) and the
// walk ends when it becomes all-ones again.
void __next_mem_range(u64 *idx, int nid, u32 flags, memblock_list *type_a,
                      memblock_list *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
                      int *out_nid);
void __next_mem_range_rev(u64 *idx, int nid, u32 flags, memblock_list *type_a,
                          memblock_list *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
                          int *out_nid);
// Memory regions as whole page frames; the index starts at -1.
void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn,
                          unsigned long *out_end_pfn, int *out_nid);

// Free ranges (as whole frames) of a zone's node inside the zone; the
// index starts at 0 and ends at all-ones. The _from form resumes a walk.
struct zone;
void __next_mem_pfn_range_in_zone(u64 *idx, zone *zone, unsigned long *out_spfn,
                                  unsigned long *out_epfn);
#define for_each_free_mem_pfn_range_in_zone(i, zone, p_start, p_end)                       \
    for (i = 0, __next_mem_pfn_range_in_zone(&i, zone, p_start, p_end);                   \
         i != (u64)ULLONG_MAX; __next_mem_pfn_range_in_zone(&i, zone, p_start, p_end))
#define for_each_free_mem_pfn_range_in_zone_from(i, zone, p_start, p_end)                  \
    for (; i != (u64)ULLONG_MAX; __next_mem_pfn_range_in_zone(&i, zone, p_start, p_end))

#define __for_each_mem_range(i, type_a, type_b, nid, flags, p_start, p_end, p_nid)          \
    for (i = 0, __next_mem_range(&i, nid, flags, type_a, type_b, p_start, p_end, p_nid);   \
         i != (u64)ULLONG_MAX;                                                             \
         __next_mem_range(&i, nid, flags, type_a, type_b, p_start, p_end, p_nid))
#define __for_each_mem_range_rev(i, type_a, type_b, nid, flags, p_start, p_end, p_nid)      \
    for (i = (u64)ULLONG_MAX,                                                              \
        __next_mem_range_rev(&i, nid, flags, type_a, type_b, p_start, p_end, p_nid);       \
         i != (u64)ULLONG_MAX;                                                             \
         __next_mem_range_rev(&i, nid, flags, type_a, type_b, p_start, p_end, p_nid))
// Memory ranges, no-map ones included.
#define for_each_mem_range(i, p_start, p_end)                                               \
    __for_each_mem_range(i, &memblock.memory, nullptr, NUMA_NO_NODE,                        \
                         MEMBLOCK_HOTPLUG | MEMBLOCK_DRIVER_MANAGED, p_start, p_end, nullptr)
#define for_each_mem_range_rev(i, p_start, p_end)                                           \
    __for_each_mem_range_rev(i, &memblock.memory, nullptr, NUMA_NO_NODE,                    \
                             MEMBLOCK_HOTPLUG | MEMBLOCK_DRIVER_MANAGED, p_start, p_end,     \
                             nullptr)
#define for_each_reserved_mem_range(i, p_start, p_end)                                      \
    __for_each_mem_range(i, &memblock.reserved, nullptr, NUMA_NO_NODE, MEMBLOCK_NONE,       \
                         p_start, p_end, nullptr)
// Memory not covered by "reserved".
#define for_each_free_mem_range(i, nid, flags, p_start, p_end, p_nid)                       \
    __for_each_mem_range(i, &memblock.memory, &memblock.reserved, nid, flags, p_start,      \
                         p_end, p_nid)
#define for_each_free_mem_range_reverse(i, nid, flags, p_start, p_end, p_nid)               \
    __for_each_mem_range_rev(i, &memblock.memory, &memblock.reserved, nid, flags, p_start,  \
                             p_end, p_nid)
#define for_each_mem_pfn_range(i, nid, p_start, p_end, p_nid)                               \
    for (i = -1, __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid); i >= 0;              \
         __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid))
// Raw entries of one list.
#define for_each_memblock_entry(type, rgn)                                                  \
    for (memblock_entry *rgn = (type)->regions; rgn < (type)->regions + (type)->used_entries; \
         rgn++)

// Allocation: 0 / null on failure.
phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                        phys_addr_t end, int nid, u32 flags);
[[nodiscard]] phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align,
                                                   phys_addr_t start, phys_addr_t end, int nid,
                                                   bool exact_nid);
[[nodiscard]] phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align,
                                                    phys_addr_t start, phys_addr_t end);
[[nodiscard]] phys_addr_t memblock_phys_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid);
[[nodiscard]] static inline phys_addr_t memblock_phys_alloc(phys_addr_t size, phys_addr_t align)
{
    return memblock_phys_alloc_range(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE);
}
[[nodiscard]] void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align,
                                           phys_addr_t min_addr, phys_addr_t max_addr, int nid);
[[nodiscard]] void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align,
                                               phys_addr_t min_addr, phys_addr_t max_addr, int nid);
[[nodiscard]] void *memblock_alloc_exact_nid_raw(phys_addr_t size, phys_addr_t align,
                                                 phys_addr_t min_addr, phys_addr_t max_addr,
                                                 int nid);
[[nodiscard]] void *memblock_alloc(phys_addr_t size, phys_addr_t align);

// Hand-over to the page allocator and late release. After the hand-over,
// boot allocations are served by the page and slab allocators.
void memblock_free_all(void);
bool memblock_handed_over(void);
void memblock_free_late(phys_addr_t base, phys_addr_t size);
void memblock_dump_all(void);
