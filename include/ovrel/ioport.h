#pragma once
// Resource ranges (I/O ports, memory, IRQs, DMA channels, bus numbers).
// Only the fields and flags that printing needs exist so far.
#include <ovrel/types.h>

typedef phys_addr_t resource_size_t;

struct resource {
    resource_size_t start;
    resource_size_t end;
    const char *name;
    unsigned long flags;
    unsigned long desc;
    resource *parent, *sibling, *child;
};

#define IORESOURCE_IO 0x00000100
#define IORESOURCE_MEM 0x00000200
#define IORESOURCE_REG 0x00000300
#define IORESOURCE_IRQ 0x00000400
#define IORESOURCE_DMA 0x00000800
#define IORESOURCE_BUS 0x00001000
#define IORESOURCE_PREFETCH 0x00002000
#define IORESOURCE_MEM_64 0x00100000
#define IORESOURCE_WINDOW 0x00200000
#define IORESOURCE_DISABLED 0x10000000
#define IORESOURCE_UNSET 0x20000000

static inline resource_size_t resource_size(const resource *res)
{
    return res->end - res->start + 1;
}

// A memory resource that must be mapped non-posted.
#define IORESOURCE_MEM_NONPOSTED 0x00000080

#define IORESOURCE_BUSY 0x80000000
// Kinds of memory resources (resource.desc).
#define IORES_DESC_NONE 0
#define IORES_DESC_SOFT_RESERVED 7

struct device;
// The root of the physical memory resource tree.
extern resource iomem_resource;
// Tree edits: the request forms claim a free range under `root` (0 or
// -EBUSY; the conflict form answers the resource in the way, or null once
// inserted); the insert forms place a resource between existing ones.
int request_resource(resource *root, resource *new_res);
resource *request_resource_conflict(resource *root, resource *new_res);
int insert_resource(resource *parent, resource *new_res);
resource *insert_resource_conflict(resource *parent, resource *new_res);
// Device-managed claims of a range of a resource tree: the claimed resource
// or null (the range is busy).
resource *__devm_request_region(device *dev, resource *parent, resource_size_t start,
                                resource_size_t n, const char *name);
void __devm_release_region(device *dev, resource *parent, resource_size_t start,
                           resource_size_t n);
#define devm_request_mem_region(dev, start, n, name) \
    __devm_request_region(dev, &iomem_resource, (start), (n), (name))
#define devm_release_mem_region(dev, start, n) \
    __devm_release_region(dev, &iomem_resource, (start), (n))
