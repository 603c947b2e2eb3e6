#pragma once
// NUMA node devices: every online node as /sys/devices/system/node/nodeN
// with its CPUs, memory statistics, distances, links to its CPU and
// memory-block devices, and the access classes and memory-side caches that
// firmware tables describe.
#include <ovrel/device.h>
#include <ovrel/list.h>
#include <ovrel/memory.h>
#include <ovrel/mmzone.h>

// Performance of one access class, as firmware gives it.
struct access_coordinate {
    u32 read_bandwidth;
    u32 write_bandwidth;
    u32 read_latency;
    u32 write_latency;
};

enum cache_indexing {
    NODE_CACHE_DIRECT_MAP,
    NODE_CACHE_INDEXED,
    NODE_CACHE_OTHER,
};
enum cache_write_policy {
    NODE_CACHE_WRITE_BACK,
    NODE_CACHE_WRITE_THROUGH,
    NODE_CACHE_WRITE_OTHER,
};
// One memory-side cache level of a node.
struct node_cache_attrs {
    enum cache_indexing indexing;
    enum cache_write_policy write_policy;
    u64 size;
    u16 line_size;
    u8 level;
};

struct node {
    device dev;
    list_head access_classes;
    device *cache_root;     // "memory_side_cache", made on first use
    list_head caches;
};

extern node *node_device_table[MAX_NUMNODES];

int node_dev_init(void);
[[nodiscard]] int __register_one_node(int nid);
void unregister_one_node(int nid);
void unregister_node(node *node);

[[nodiscard]] int register_cpu_under_node(unsigned int cpu, unsigned int nid);
[[nodiscard]] int unregister_cpu_under_node(unsigned int cpu, unsigned int nid);
void register_memory_blocks_under_node(int nid, unsigned long start_pfn, unsigned long end_pfn,
                                       enum meminit_context context);
void unregister_memory_block_under_nodes(memory_block *mem_blk);
[[nodiscard]] int register_memory_node_under_compute_node(unsigned int mem_nid, unsigned int cpu_nid,
                                                          unsigned int access);
void node_set_perf_attrs(unsigned int nid, access_coordinate *coord, unsigned int access);
void node_add_cache(unsigned int nid, node_cache_attrs *cache_attrs);
