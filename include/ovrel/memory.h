#pragma once
// Memory blocks: physical memory in fixed-size blocks, each a device of the
// system subsystem "memory" through which a block is brought online or
// taken offline; groups of blocks that one hot-plugged device brought.
#include <ovrel/device.h>
#include <ovrel/list.h>
#include <ovrel/notifier.h>

// The block size: one 128 MiB section.
#define MIN_MEMORY_BLOCK_SIZE (1UL << 27)

// Block states (the "state" file).
#define MEM_ONLINE (1 << 0)
#define MEM_GOING_OFFLINE (1 << 1)
#define MEM_OFFLINE (1 << 2)
#define MEM_GOING_ONLINE (1 << 3)
#define MEM_CANCEL_ONLINE (1 << 4)
#define MEM_CANCEL_OFFLINE (1 << 5)

// Requested kind of the next online, and the default for hot-added memory.
enum {
    MMOP_OFFLINE = 0,
    MMOP_ONLINE,
    MMOP_ONLINE_KERNEL,
    MMOP_ONLINE_MOVABLE,
};

// Who links a block to a node: boot code (decides by the pages' nodes) or
// hot-plug (links every block of the range).
enum meminit_context {
    MEMINIT_EARLY,
    MEMINIT_HOTPLUG,
};

struct zone;

// Blocks that one hot-plugged device brought; a static group has a page
// limit, a dynamic one grows in units.
struct memory_group {
    int nid;
    list_head members;
    unsigned long present_kernel_pages;
    unsigned long present_movable_pages;
    bool dynamic;
    union {
        unsigned long page_limit;      // static: at most this many pages
        unsigned long unit_size_pages; // dynamic: grows in units of this many pages
    };
};

struct memory_block {
    unsigned long first_section;     // block id = first_section / sections per block
    unsigned long state;
    int requested_online_type;       // MMOP_*, for the next online
    int nid;                         // NUMA_NO_NODE until known
    zone *zone;                      // the block's single zone, null when several
    device dev;
    unsigned long self_memmap_pages; // pages at the start holding its own descriptors
    memory_group *group;
    list_head group_link;
};

unsigned long memory_block_size_bytes(void);
int memory_dev_init(void);

[[nodiscard]] int create_memory_block_devices(unsigned long start, unsigned long size,
                                              unsigned long vmemmap_pages, memory_group *group);
void remove_memory_block_devices(unsigned long start, unsigned long size);
// With a device reference (put_device), or null.
memory_block *find_memory_block(unsigned long section_nr);
memory_block *find_memory_block_by_id(unsigned long block_id);
typedef int (*walk_memory_blocks_func_t)(memory_block *, void *);
int walk_memory_blocks(unsigned long start, unsigned long size, void *arg,
                       walk_memory_blocks_func_t func);
int for_each_memory_block(void *arg, walk_memory_blocks_func_t func);
void memory_block_add_nid(memory_block *mem, int nid, enum meminit_context context);

// Index of a name in "offline", "online", "online_kernel",
// "online_movable" (a trailing newline allowed), or -EINVAL.
int mhp_online_type_from_str(const char *str);
// Default online type of hot-added memory ("auto_online_blocks").
extern int mhp_default_online_type;

// Told around bringing memory online and taking it offline.
struct memory_notify {
    unsigned long start_pfn;
    unsigned long nr_pages;
    int status_change_nid_normal;
    int status_change_nid;
};
int register_memory_notifier(notifier_block *nb);
void unregister_memory_notifier(notifier_block *nb);
int memory_notify(unsigned long val, void *v);

[[nodiscard]] int memory_group_register_static(int nid, unsigned long max_pages);
[[nodiscard]] int memory_group_register_dynamic(int nid, unsigned long unit_pages);
[[nodiscard]] int memory_group_unregister(int mgid);
memory_group *memory_group_find_by_id(int mgid);
typedef int (*walk_memory_groups_func_t)(memory_group *, void *);
int walk_dynamic_memory_groups(int nid, walk_memory_groups_func_t func,
                               memory_group *excluded, void *arg);
