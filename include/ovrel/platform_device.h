#pragma once
// Platform devices: devices that no discoverable bus enumerates (blocks the
// device tree describes, devices kernel code makes itself), on the bus
// "platform", and the resource and interrupt lookups their drivers use.
#include <ovrel/device.h>
#include <ovrel/device/bus.h>
#include <ovrel/device/driver.h>
#include <ovrel/ioport.h>
#include <ovrel/mod_devicetable.h>
#include <ovrel/err.h>
#include <ovrel/init.h>

#define PLATFORM_ID_NONE (-1) // a single instance: named after the device
#define PLATFORM_ID_AUTO (-2) // the bus allocates the instance number

struct mfd_cell;
struct fwnode_handle;
struct property_entry;
struct irq_affinity;

// The DMA limits a device declares to the DMA layer.
// FIXME: moves to the DMA-mapping header with the rest of the DMA parameters.
struct platform_dma_parameters {
    unsigned int max_segment_size;
    unsigned int min_align_mask;
    unsigned long segment_boundary_mask;
};

struct platform_device {
    const char *name;
    int id;
    bool auto_id;                    // id came from the bus's allocator: give it back
    device dev;
    u64 dma_mask_storage;            // what dev.dma_mask points to when nobody else provided one
    platform_dma_parameters dma_parameters;
    u32 resource_count;
    resource *resources;             // owned
    const platform_id_entry *matched_id; // the id-table entry that matched at bind time
    const char *driver_override;     // owned: only the driver of this name may bind
    mfd_cell *cell;                  // owned: the multi-function cell the device came from
};

#define to_platform_device(x) container_of((x), platform_device, dev)
static inline const platform_id_entry *platform_get_device_id(const platform_device *pdev)
{
    return pdev->matched_id;
}
static inline void *platform_get_drvdata(const platform_device *pdev) { return dev_get_drvdata(&pdev->dev); }
static inline void platform_set_drvdata(platform_device *pdev, void *data) { dev_set_drvdata(&pdev->dev, data); }

struct platform_driver {
    int (*probe)(platform_device *pdev);
    int (*remove)(platform_device *pdev);
    void (*remove_void)(platform_device *pdev); // preferred over remove when present
    void (*shutdown)(platform_device *pdev);
    int (*suspend)(platform_device *pdev, pm_message_t state);
    int (*resume)(platform_device *pdev);
    device_driver driver;
    const platform_id_entry *id_list;
    bool no_probe_deferral;          // -EPROBE_DEFER from probe becomes -ENXIO
    bool driver_manages_dma;         // the driver handles its IOMMU domain itself
};
#define to_platform_driver(drv) container_of((drv), platform_driver, driver)

// What platform_device_register_full builds a device from.
struct platform_device_spec {
    device *parent;
    fwnode_handle *fwnode;
    bool reuse_of_node;
    const char *name;
    int id;
    const resource *res;
    unsigned int num_res;
    const void *data;
    size_t size_data;
    u64 dma_mask;                    // 0: the default
    const property_entry *properties;
};
using platform_device_info = platform_device_spec;

extern const bus_type platform_bus_type;
extern device platform_bus;

// ---- resources and interrupts ----------------------------------------------------------
resource *platform_get_resource(platform_device *pdev, unsigned int type, unsigned int num);
resource *platform_get_mem_or_io(platform_device *pdev, unsigned int num);
resource *platform_get_resource_byname(platform_device *pdev, unsigned int type, const char *name);
void __iomem *devm_platform_get_and_ioremap_resource(platform_device *pdev, unsigned int index,
                                                     resource **res);
void __iomem *devm_platform_ioremap_resource(platform_device *pdev, unsigned int index);
void __iomem *devm_platform_ioremap_resource_byname(platform_device *pdev, const char *name);
int platform_get_irq(platform_device *pdev, unsigned int num);
int platform_get_irq_optional(platform_device *pdev, unsigned int num);
int platform_irq_count(platform_device *pdev);
int platform_get_irq_byname(platform_device *pdev, const char *name);
int platform_get_irq_byname_optional(platform_device *pdev, const char *name);
int devm_platform_get_irqs_affinity(platform_device *pdev, irq_affinity *affd, unsigned int minvec,
                                    unsigned int maxvec, int **irqs);

// ---- devices -------------------------------------------------------------------------
[[nodiscard]] platform_device *platform_device_alloc(const char *name, int id);
[[nodiscard]] int platform_device_add_resources(platform_device *pdev, const resource *res, unsigned int num);
[[nodiscard]] int platform_device_add_data(platform_device *pdev, const void *data, size_t size);
[[nodiscard]] int platform_device_add(platform_device *pdev);
void platform_device_del(platform_device *pdev);
void platform_device_put(platform_device *pdev);
[[nodiscard]] int platform_device_register(platform_device *pdev);
void platform_device_unregister(platform_device *pdev);
[[nodiscard]] platform_device *platform_device_register_full(const platform_device_spec *spec);
[[nodiscard]] int platform_add_devices(platform_device **devs, int num);
static inline platform_device *platform_device_register_resndata(device *parent, const char *name, int id,
                                                                 const resource *res, unsigned int num,
                                                                 const void *data, size_t size)
{
    platform_device_spec spec = {};
    spec.parent = parent;
    spec.name = name;
    spec.id = id;
    spec.res = res;
    spec.num_res = num;
    spec.data = data;
    spec.size_data = size;
    return platform_device_register_full(&spec);
}
static inline platform_device *platform_device_register_simple(const char *name, int id,
                                                               const resource *res, unsigned int num)
{
    return platform_device_register_resndata(nullptr, name, id, res, num, nullptr, 0);
}
static inline platform_device *platform_device_register_data(device *parent, const char *name, int id,
                                                             const void *data, size_t size)
{
    return platform_device_register_resndata(parent, name, id, nullptr, 0, data, size);
}
// The next platform device after start that drv would match, with a reference.
device *platform_find_device_by_driver(device *start, const device_driver *drv);

// ---- drivers -------------------------------------------------------------------------
[[nodiscard]] int __platform_driver_register(platform_driver *drv, module *owner);
#define platform_driver_register(drv) __platform_driver_register(drv, nullptr)
void platform_driver_unregister(platform_driver *drv);
[[nodiscard]] int __platform_register_drivers(platform_driver *const *drivers, unsigned int count,
                                              module *owner);
#define platform_register_drivers(drivers, count) __platform_register_drivers(drivers, count, nullptr)
void platform_unregister_drivers(platform_driver *const *drivers, unsigned int count);
[[nodiscard]] int __platform_driver_probe(platform_driver *drv, int (*probe)(platform_device *),
                                          module *owner);
#define platform_driver_probe(drv, probe) __platform_driver_probe(drv, probe, nullptr)
platform_device *__platform_create_bundle(platform_driver *driver, int (*probe)(platform_device *),
                                          resource *res, unsigned int n_res, const void *data,
                                          size_t size, module *owner);
#define platform_create_bundle(driver, probe, res, n_res, data, size) \
    __platform_create_bundle(driver, probe, res, n_res, data, size, nullptr)

// Registers a platform driver from a start-up call of the device level.
#define builtin_platform_driver(__driver)                                      \
    static int __driver##_init(void) { return platform_driver_register(&(__driver)); } \
    device_initcall(__driver##_init)
#define module_platform_driver(__driver) builtin_platform_driver(__driver)

// Start-up: the root device "platform" and the bus.
int platform_bus_init(void);

struct device_node;
// The platform device made for a device-tree node, with a reference the
// caller drops with put_device, or null.
platform_device *of_find_device_by_node(device_node *np);
