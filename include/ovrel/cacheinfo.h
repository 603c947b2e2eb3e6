#pragma once
// Cache information per CPU: one leaf per cache (level and type), from the
// processor's cache registers and the device tree's cache nodes, shown
// under /sys/devices/system/cpu/cpuN/cache/indexM.
#include <ovrel/types.h>
#include <ovrel/cpumask.h>
#include <asm/cache.h> // the cache types (1 instruction, 2 data, 4 unified)

struct device_node;
struct fwnode_handle;

// Attribute flags of a leaf.
#define CACHE_WRITE_THROUGH 0x00000001
#define CACHE_WRITE_BACK 0x00000002
#define CACHE_WRITE_POLICY_MASK (CACHE_WRITE_THROUGH | CACHE_WRITE_BACK)
#define CACHE_READ_ALLOCATE 0x00000004
#define CACHE_WRITE_ALLOCATE 0x00000008
#define CACHE_ALLOCATE_POLICY_MASK (CACHE_READ_ALLOCATE | CACHE_WRITE_ALLOCATE)
#define CACHE_ID 0x00000010

struct cacheinfo {
    unsigned int id;
    enum clidr_cache_type type;
    unsigned int level;
    unsigned int coherency_line_size;
    unsigned int number_of_sets;
    unsigned int ways_of_associativity;
    unsigned int physical_line_partition;
    unsigned int size;
    cpumask shared_cpu_map;
    unsigned int attributes;
    void *fw_token; // the firmware node describing the cache
    bool disable_sysfs;
    void *priv;
};

struct cpu_cacheinfo {
    cacheinfo *info_list;
    unsigned int num_levels;
    unsigned int num_leaves;
    bool cpu_map_populated;
};

cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu);
// Early, per CPU: counts the leaves from the firmware and allocates them.
[[nodiscard]] int fetch_cache_info(unsigned int cpu);
[[nodiscard]] int detect_cache_attributes(unsigned int cpu);
bool last_level_cache_is_valid(unsigned int cpu);
bool last_level_cache_is_shared(unsigned int cpu_x, unsigned int cpu_y);
// The largest coherency line size of any leaf seen (0: none yet).
extern unsigned int coherency_max_size;

// From the architecture: level and leaf counts, then each leaf's type
// and level, read on the CPU itself.
[[nodiscard]] int init_cache_level(unsigned int cpu);
[[nodiscard]] int populate_cache_leaves(unsigned int cpu);
// Leaf counting from the device tree: levels and leaves of the CPU's
// cache hierarchy; -2 without any leaf, -22 for inconsistent levels.
[[nodiscard]] int init_of_cache_level(unsigned int cpu, unsigned int *levels, unsigned int *leaves);
