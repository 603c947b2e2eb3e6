#pragma once
// Named memory regions that the device tree keeps away from the allocator.
#include <ovrel/types.h>

#define MAX_RESERVED_REGIONS 64

struct reserved_mem;
struct device;
struct device_node;

struct reserved_mem_ops {
    int (*device_init)(reserved_mem *rmem, device *dev);
    void (*device_release)(reserved_mem *rmem, device *dev);
};

struct reserved_mem {
    const char *name;       // the node's name in the blob
    unsigned long fdt_node; // blob offset
    unsigned long phandle;
    const reserved_mem_ops *ops;
    phys_addr_t base;
    phys_addr_t size;
    void *priv;
};

// Boot: reserves the blob's reservation block, the children of
// "/reserved-memory" and the crash-dump header, then finishes the table.
void early_init_fdt_scan_reserved_mem(void);
void fdt_reserved_mem_save_node(unsigned long node, const char *uname, phys_addr_t base,
                                phys_addr_t size);
void fdt_init_reserved_mem(void);
// Allocates a dynamic region in [start, end) (anywhere for end 0) with the
// alignment (cache-line for 0); with nomap the block leaves the linear map.
[[nodiscard]] int early_init_dt_alloc_reserved_memory_arch(phys_addr_t size, phys_addr_t align,
                                                           phys_addr_t start, phys_addr_t end,
                                                           bool nomap, phys_addr_t *res_base);
// The table in base order, for whoever binds devices to regions.
int reserved_mem_region_count(void);
const reserved_mem *reserved_mem_region(int i);

// Set-up of the region types that take over their memory (contiguous area,
// coherent pool); 0 when the region is theirs.
int rmem_cma_setup(reserved_mem *rmem);
int rmem_dma_setup(reserved_mem *rmem);

// Binds a device to the region named by the idx-th "memory-region" of np
// (0 without doing anything when that region is disabled).
[[nodiscard]] int of_reserved_mem_device_init_by_idx(device *dev, device_node *np, int idx);
[[nodiscard]] int of_reserved_mem_device_init_by_name(device *dev, device_node *np,
                                                      const char *name);
void of_reserved_mem_device_release(device *dev);
// The region recorded for a node of "/reserved-memory", or null.
reserved_mem *of_reserved_mem_lookup(device_node *np);
