#pragma once
// Resource ranges (I/O ports, memory, IRQs, DMA channels, bus numbers).
// Only the fields and flags that printing needs exist so far.
#include <ovrel/list.h>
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
// Device-managed claims of a range of a resource tree: the claimed resource
// or null (the range is busy).
[[nodiscard]] resource *__devm_request_region(device *dev, resource *parent, resource_size_t start,
                                              resource_size_t n, const char *name);
void __devm_release_region(device *dev, resource *parent, resource_size_t start,
                           resource_size_t n);
#define devm_request_mem_region(dev, start, n, name) \
    __devm_request_region(dev, &iomem_resource, (start), (n), (name))
#define devm_release_mem_region(dev, start, n) \
    __devm_release_region(dev, &iomem_resource, (start), (n))

// ---- the resource trees ----------------------------------------------------------
//
// Two trees record which I/O-port and physical-address ranges exist and who
// claimed them. Children of a node are kept in increasing address order,
// never overlap each other and lie within their parent. One reader-writer
// lock covers both trees.

#define IORESOURCE_TYPE_BITS 0x00001f00
#define IORESOURCE_SIZEALIGN 0x00040000  // the alignment is the size
#define IORESOURCE_STARTALIGN 0x00080000 // the alignment is the start
#define IORESOURCE_MUXED 0x00400000      // shared by turns: requests wait
#define IORESOURCE_SYSRAM 0x01000000
#define IORESOURCE_SYSRAM_DRIVER_MANAGED 0x02000000
#define IORESOURCE_SYSRAM_MERGEABLE 0x04000000
#define IORESOURCE_EXCLUSIVE 0x08000000 // user space may not map it
#define IORESOURCE_BUSY 0x80000000      // claimed by a driver
#define IORESOURCE_SYSTEM_RAM (IORESOURCE_MEM | IORESOURCE_SYSRAM)

// The kind of range, and the kind together with the System RAM bit (what a
// request inherits from the node it lands in).
#define IORESOURCE_EXT_TYPE_BITS 0x01000000
static inline unsigned long resource_type(const resource *res) { return res->flags & IORESOURCE_TYPE_BITS; }
static inline unsigned long resource_ext_type(const resource *res)
{
    return res->flags & IORESOURCE_EXT_TYPE_BITS;
}

// Descriptors of memory ranges.
#define IORES_DESC_DEVICE_PRIVATE_MEMORY 6

// region_intersects answers.
#define REGION_INTERSECTS 0
#define REGION_DISJOINT 1
#define REGION_MIXED 2

// The I/O-port root ("PCI IO") and the memory root ("PCI mem").
extern resource ioport_resource;

// Claims under `root` itself: null / 0, or the conflicting node / -EBUSY.
[[nodiscard]] resource *request_resource_conflict(resource *root, resource *new_res);
[[nodiscard]] int request_resource(resource *root, resource *new_res);
// Inserts into the deepest node that contains new_res, adopting the nodes
// it fully covers.
[[nodiscard]] resource *insert_resource_conflict(resource *parent, resource *new_res);
[[nodiscard]] int insert_resource(resource *parent, resource *new_res);
void insert_resource_expand_to_fit(resource *root, resource *new_res);
// Unlinks the node with its subtree: 0, or -EINVAL when it is not linked.
int release_resource(resource *old);
// Unlinks the node; its children take its place.
int remove_resource(resource *old);
[[nodiscard]] int adjust_resource(resource *res, resource_size_t start, resource_size_t size);
void release_child_resources(resource *r);

// Picks an aligned start for `size` bytes inside `avail`.
typedef resource_size_t (*resource_alignf)(void *data, const resource *avail, resource_size_t size,
                                           resource_size_t align);
resource_size_t simple_align_resource(void *data, const resource *avail, resource_size_t size,
                                      resource_size_t align);
[[nodiscard]] int allocate_resource(resource *root, resource *new_res, resource_size_t size,
                                    resource_size_t min, resource_size_t max, resource_size_t align,
                                    resource_alignf alignf, void *alignf_data);
resource *lookup_resource(resource *root, resource_size_t start);
resource_size_t resource_alignment(resource *res);

// Busy regions: the new node, or null when the range is claimed.
[[nodiscard]] resource *__request_region(resource *parent, resource_size_t start, resource_size_t n,
                                         const char *name, int flags);
void __release_region(resource *parent, resource_size_t start, resource_size_t n);
#define request_region(start, n, name) __request_region(&ioport_resource, (start), (n), (name), 0)
#define request_muxed_region(start, n, name) \
    __request_region(&ioport_resource, (start), (n), (name), IORESOURCE_MUXED)
#define request_mem_region(start, n, name) __request_region(&iomem_resource, (start), (n), (name), 0)
#define request_mem_region_muxed(start, n, name) \
    __request_region(&iomem_resource, (start), (n), (name), IORESOURCE_MUXED)
#define request_mem_region_exclusive(start, n, name) \
    __request_region(&iomem_resource, (start), (n), (name), IORESOURCE_EXCLUSIVE)
#define release_region(start, n) __release_region(&ioport_resource, (start), (n))
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))
#define devm_request_region(dev, start, n, name) \
    __devm_request_region(dev, &ioport_resource, (start), (n), (name))
#define devm_release_region(dev, start, n) __devm_release_region(dev, &ioport_resource, (start), (n))

[[nodiscard]] int devm_request_resource(device *dev, resource *root, resource *new_res);
void devm_release_resource(device *dev, resource *new_res);

// Free physical address space for device memory (descriptor 6, busy) or a
// plain memory node under `base`; error pointers on failure.
resource *request_free_mem_region(resource *base, unsigned long size, const char *name);
resource *devm_request_free_mem_region(device *dev, resource *base, unsigned long size);
resource *alloc_free_mem_region(resource *base, unsigned long size, unsigned long align,
                                const char *name);

// Queries over the memory tree.
int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc);
int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
                        int (*func)(resource *, void *));
int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(resource *, void *));
int walk_mem_res(u64 start, u64 end, void *arg, int (*func)(resource *, void *));
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
                          int (*func)(unsigned long, unsigned long, void *));
int page_is_ram(unsigned long pfn);
int iomem_map_sanity_check(resource_size_t addr, unsigned long size);
bool iomem_is_exclusive(u64 addr);
struct address_space;
address_space *iomem_get_mapping(void);

// A list of resources handed between layers.
struct resource_entry {
    list_head node;
    resource *res; // the embedded one unless given
    resource_size_t offset;
    resource __res;
};
[[nodiscard]] resource_entry *resource_list_create_entry(resource *res, size_t extra_size);
void resource_list_free(list_head *head);

// Memory hotplug and boot.
void release_mem_region_adjustable(resource_size_t start, resource_size_t size);
void merge_system_ram_resource(resource *res);
void reserve_region_with_split(resource *root, resource_size_t start, resource_size_t end,
                               const char *name);

// The /proc/iomem and /proc/ioports listing: one pass holds the tree lock
// for reading from start to stop. Unprivileged readers see every range as
// zeros.
struct seq_file;
struct resource_listing {
    resource *root;
    bool privileged; // the opener had CAP_SYS_ADMIN in the initial namespace
};
void *resource_listing_start(resource_listing *l, loff_t *pos);
void *resource_listing_next(resource_listing *l, void *v, loff_t *pos);
void resource_listing_stop(resource_listing *l, void *v);
int resource_listing_show(resource_listing *l, seq_file *m, void *v);
