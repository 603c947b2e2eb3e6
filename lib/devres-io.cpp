// Device-managed I/O mappings: each mapping is recorded as a managed
// resource of the device, so that the driver core undoes it when the
// driver detaches (or the driver undoes it early with the unmap call).
#include <ovrel/io.h>
#include <ovrel/device.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/bug.h>
#include <ovrel/gfp.h>
#include <ovrel/ioport.h>
#include <ovrel/slab.h>

// Maps device memory and port ranges and ties the mappings to a device through small managed
// records. A mapping function first allocates a record bound to a release function, then makes the
// mapping, stores the address in the record and adds the record to the device. The early unmap
// functions find that record again by comparing the stored address. The resource variants also
// claim the memory region before mapping and answer failures as encoded error pointers, while the
// plain variants answer null.
struct device_node;
// The device tree: the node's address entry `index` as a resource.
int of_address_to_resource(device_node *node, int index, resource *r);

// The record's data is a single pointer, the mapped address, so res is read as a pointer to that
// pointer.
static void devm_ioremap_release(device *dev, void *res)
{
    iounmap(*(void __iomem **)res);
}

static int devm_ioremap_match(device *dev, void *res, void *match_data)
{
    // match_data is the mapped address itself, not a pointer to it; only the record side is
    // dereferenced.
    return *(void **)res == match_data;
}

// Answers null both when the record cannot be allocated and when the mapping fails; in neither
// case is anything left on the device.
void __iomem *__devm_ioremap(device *dev, resource_size_t offset, resource_size_t size,
                             devm_map_kind type)
{
    // The record is allocated before mapping, so that running out of memory here leaves no mapping
    // to undo.
    void __iomem **ptr = (void __iomem **)__devres_alloc_node(devm_ioremap_release,
                                                              sizeof(*ptr), GFP_KERNEL,
                                                              dev_to_node(dev));
    void __iomem *addr = nullptr;

    if (!ptr)
        return nullptr;
    switch (type) {
    case DEVM_IOREMAP:
        addr = ioremap(offset, size);
        break;
    case DEVM_IOREMAP_WC:
        addr = ioremap_wc(offset, size);
        break;
    case DEVM_IOREMAP_NP:
        addr = ioremap_np(offset, size);
        break;
    case DEVM_IOREMAP_UC:    // no uncached kind on this architecture
    default:
        break;
    }
    if (!addr) {
        // The record was not added yet, so it is freed directly and its release function has
        // nothing to unmap.
        devres_free(ptr);
        return nullptr;
    }
    *ptr = addr;
    // From here on the device owns the record, so the address must be stored in it before this
    // call.
    devres_add(dev, ptr);
    return addr;
}

void __iomem *devm_ioremap(device *dev, resource_size_t offset, resource_size_t size)
{
    return __devm_ioremap(dev, offset, size, DEVM_IOREMAP);
}

// Answers null, because the uncached kind makes no mapping in __devm_ioremap.
void __iomem *devm_ioremap_uc(device *dev, resource_size_t offset, resource_size_t size)
{
    return __devm_ioremap(dev, offset, size, DEVM_IOREMAP_UC);
}

void __iomem *devm_ioremap_wc(device *dev, resource_size_t offset, resource_size_t size)
{
    return __devm_ioremap(dev, offset, size, DEVM_IOREMAP_WC);
}

void devm_iounmap(device *dev, void __iomem *addr)
{
    // Destroying a record does not run its release function, which is why iounmap follows by hand.
    // The warning fires when this device has no record of addr.
    WARN_ON(devres_destroy(dev, devm_ioremap_release, devm_ioremap_match, (void *)addr));
    iounmap(addr);
}

void __iomem *__devm_ioremap_resource(device *dev, const resource *res, devm_map_kind type)
{
    BUG_ON(!dev);

    // Both type bits are masked and compared, so a resource marked as I/O, as both kinds or as
    // neither is refused, not just one without the memory bit.
    if (!res || (res->flags & (IORESOURCE_MEM | IORESOURCE_IO)) != IORESOURCE_MEM) {
        dev_err(dev, "invalid resource\n");
        return IOMEM_ERR_PTR(-EINVAL);
    }
    // Only the plain kind is switched to non-posted; a write-combining request keeps its kind even
    // if the resource carries the flag.
    if (type == DEVM_IOREMAP && (res->flags & IORESOURCE_MEM_NONPOSTED))
        type = DEVM_IOREMAP_NP;

    resource_size_t size = resource_size(res);
    // The region is named after the device plus the resource's own name if it has one. The
    // composed string is managed by the device, because the region keeps using it.
    const char *name = res->name ? devm_kasprintf(dev, GFP_KERNEL, "%s %s", dev_name(dev), res->name)
                                 : dev_name(dev);
    if (!name) {
        dev_err(dev, "can't generate pretty name for resource %pR\n", res);
        return IOMEM_ERR_PTR(-ENOMEM);
    }
    if (!devm_request_mem_region(dev, res->start, size, name)) {
        dev_err(dev, "can't request region for resource %pR\n", res);
        return IOMEM_ERR_PTR(-EBUSY);
    }
    void __iomem *dest_ptr = __devm_ioremap(dev, res->start, size, type);
    if (!dest_ptr) {
        dev_err(dev, "ioremap failed for resource %pR\n", res);
        // The region was claimed above and would otherwise stay busy until the driver detaches, so
        // a retry would fail with -EBUSY.
        devm_release_mem_region(dev, res->start, size);
        return IOMEM_ERR_PTR(-ENOMEM);
    }
    return dest_ptr;
}

void __iomem *devm_ioremap_resource(device *dev, const resource *res)
{
    return __devm_ioremap_resource(dev, res, DEVM_IOREMAP);
}

void __iomem *devm_ioremap_resource_wc(device *dev, const resource *res)
{
    return __devm_ioremap_resource(dev, res, DEVM_IOREMAP_WC);
}

void __iomem *devm_of_iomap(device *dev, device_node *node, int index, resource_size_t *size)
{
    resource res;

    if (of_address_to_resource(node, index, &res))
        return IOMEM_ERR_PTR(-EINVAL);
    // The size is optional and is written before the mapping is tried, so it is set even when the
    // answer is an error pointer.
    if (size)
        *size = resource_size(&res);
    return devm_ioremap_resource(dev, &res);
}

// Port mappings: nothing to undo on this architecture beyond the record.
static void devm_ioport_map_release(device *dev, void *res)
{
    ioport_unmap(*(void __iomem **)res);
}

static int devm_ioport_map_match(device *dev, void *res, void *match_data)
{
    return *(void **)res == match_data;
}

// Follows the same steps as __devm_ioremap, with the record allocated first and freed again if the
// port mapping fails.
void __iomem *devm_ioport_map(device *dev, unsigned long port, unsigned int nr)
{
    void __iomem **ptr = (void __iomem **)__devres_alloc_node(devm_ioport_map_release,
                                                              sizeof(*ptr), GFP_KERNEL,
                                                              NUMA_NO_NODE);
    if (!ptr)
        return nullptr;
    void __iomem *addr = ioport_map(port, nr);
    if (!addr) {
        devres_free(ptr);
        return nullptr;
    }
    *ptr = addr;
    devres_add(dev, ptr);
    return addr;
}

void devm_ioport_unmap(device *dev, void __iomem *addr)
{
    ioport_unmap(addr);
    WARN_ON(devres_destroy(dev, devm_ioport_map_release, devm_ioport_map_match, (void *)addr));
}

// Write-combining reservations. The architecture needs none, so the
// reservation itself is a no-op; the records are still kept so that the
// managed undo has something to run.
struct arch_phys_wc_rec {
    // Set to 0 by devm_arch_phys_wc_add, which also returns it as its success value.
    int handle;
};
struct arch_io_memtype_wc_rec {
    resource_size_t start, size;
};

// Empty because the reservation changed nothing; the function still serves as the identity of its
// records.
static void devm_arch_phys_wc_release(device *dev, void *res) {}
static void devm_arch_io_free_memtype_wc_release(device *dev, void *res) {}

int devm_arch_phys_wc_add(device *dev, unsigned long base, unsigned long size)
{
    arch_phys_wc_rec *rec = (arch_phys_wc_rec *)__devres_alloc_node(
        devm_arch_phys_wc_release, sizeof(*rec), GFP_KERNEL, NUMA_NO_NODE);
    if (!rec)
        return -ENOMEM;
    rec->handle = 0;
    devres_add(dev, rec);
    return rec->handle;
}

int devm_arch_io_reserve_memtype_wc(device *dev, resource_size_t start, resource_size_t size)
{
    arch_io_memtype_wc_rec *rec = (arch_io_memtype_wc_rec *)__devres_alloc_node(
        devm_arch_io_free_memtype_wc_release, sizeof(*rec), GFP_KERNEL, NUMA_NO_NODE);
    if (!rec)
        return -ENOMEM;
    rec->start = start;
    rec->size = size;
    devres_add(dev, rec);
    return 0;
}
