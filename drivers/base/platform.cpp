// The platform bus: devices no discoverable bus enumerates, their resources
// and interrupts, and drivers with platform-typed callbacks.
#include <ovrel/platform_device.h>
#include <ovrel/property.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/idr.h>
#include <ovrel/io.h>
#include <ovrel/irq.h>
#include <ovrel/of.h>
#include <ovrel/of_device.h>
#include <ovrel/of_irq.h>
#include <ovrel/mm.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/sysfs.h>
#include "base.h"

// Maintains the bus for devices that are described by software instead of being discovered, and
// ties them to drivers whose callbacks take a platform_device. A device is allocated or supplied
// by the caller, given resources and data, then added, which names it, claims its address ranges
// and hands it to the driver core. The core calls back through platform_bus_type to match, probe,
// remove and shut down, and those callbacks convert the generic pointers and forward to the
// platform_driver. The bus has to be initialised before devices are added, because platform_bus is
// their default parent.
device platform_bus = { .init_name = "platform" };

// One id pool serves all automatically numbered devices, whatever their name. An id goes back to
// it when the device is deleted or when adding it fails.
static DEFINE_IDA(platform_auto_ids);

// ---- resources ---------------------------------------------------------------------------

resource *platform_get_resource(platform_device *dev, unsigned int type, unsigned int num)
{
    for (u32 i = 0; i < dev->resource_count; i++) {
        resource *r = &dev->resources[i];
        // The type is tested first, so num counts down only on entries of the wanted type. With
        // MEM, IRQ, MEM and a request for MEM number 1, the first entry lowers num to 0, the IRQ
        // is skipped and the third entry is returned.
        if (type == resource_type(r) && num-- == 0)
            return r;
    }
    return nullptr;
}

// Memory and port ranges share a single index here. With MEM, IO, MEM, number 1 is the IO entry,
// whereas platform_get_resource with the MEM type would return the third entry.
resource *platform_get_mem_or_io(platform_device *dev, unsigned int num)
{
    for (u32 i = 0; i < dev->resource_count; i++) {
        resource *r = &dev->resources[i];
        if ((resource_type(r) & (IORESOURCE_MEM | IORESOURCE_IO)) && num-- == 0)
            return r;
    }
    return nullptr;
}

resource *platform_get_resource_byname(platform_device *dev, unsigned int type, const char *name)
{
    for (u32 i = 0; i < dev->resource_count; i++) {
        resource *r = &dev->resources[i];
        // Entries may be unnamed until platform_device_add fills in the device name, so the null
        // test has to come before strcmp.
        if (r->name && type == resource_type(r) && !strcmp(r->name, name))
            return r;
    }
    return nullptr;
}

// The resource is stored through res before the mapping is attempted, so the caller gets it even
// if mapping fails, and gets null if the index does not exist. Pass null for res when only the
// mapping matters.
void __iomem *devm_platform_get_and_ioremap_resource(platform_device *pdev, unsigned int index, resource **res)
{
    resource *r = platform_get_resource(pdev, IORESOURCE_MEM, index);
    if (res)
        *res = r;
    return devm_ioremap_resource(&pdev->dev, r);
}

void __iomem *devm_platform_ioremap_resource(platform_device *pdev, unsigned int index)
{
    return devm_platform_get_and_ioremap_resource(pdev, index, nullptr);
}

void __iomem *devm_platform_ioremap_resource_byname(platform_device *pdev, const char *name)
{
    return devm_ioremap_resource(&pdev->dev, platform_get_resource_byname(pdev, IORESOURCE_MEM, name));
}

// ---- interrupts --------------------------------------------------------------------------

int platform_get_irq_optional(platform_device *dev, unsigned int num)
{
    int ret;
    if (dev->dev.of_node) {
        ret = of_irq_get(dev->dev.of_node, num);
        if (ret > 0 || ret == -EPROBE_DEFER)
            return ret;
    }
    // FIXME: interrupts of ACPI companions come with ACPI
    resource *r = platform_get_resource(dev, IORESOURCE_IRQ, num);
    // When the entry carries flags in its low eight bits, the trigger type held by the interrupt
    // is replaced with the one from the resource. The old trigger bits are cleared first because
    // irqd_set only adds bits.
    if (r && (r->flags & 0xff)) {
        irq_data *irqd = irq_get_irq_data(r->start);
        if (!irqd)
            return -ENXIO;
        irqd_clear(irqd, IDS_TRIGGER_MASK);
        irqd_set(irqd, (r->flags & IRQ_TYPE_SENSE_MASK) | IDS_TRIGGER_SET);
    }
    if (!r)
        return -ENXIO;
    ret = r->start;
    // callers treat 0 as "no interrupt": never hand it out
    if (WARN(!ret, "0 is an invalid IRQ number\n"))
        return -EINVAL;
    return ret;
}

int platform_get_irq(platform_device *dev, unsigned int num)
{
    int ret = platform_get_irq_optional(dev, num);
    if (ret < 0)
        return dev_err_probe(&dev->dev, ret, "IRQ index %u not found\n", num);
    return ret;
}

// Probes indices upwards until one fails, so the count ends at the first gap: if 0 and 1 resolve
// and 2 does not, the result is 2. A deferral is passed on instead, since the count would not be
// final yet.
int platform_irq_count(platform_device *dev)
{
    int ret, nr = 0;
    while ((ret = platform_get_irq_optional(dev, nr)) >= 0)
        nr++;
    if (ret == -EPROBE_DEFER)
        return ret;
    return nr;
}

int platform_get_irq_byname_optional(platform_device *dev, const char *name)
{
    if (dev->dev.of_node) {
        int ret = of_irq_get_byname(dev->dev.of_node, name);
        if (ret > 0 || ret == -EPROBE_DEFER)
            return ret;
    }
    resource *r = platform_get_resource_byname(dev, IORESOURCE_IRQ, name);
    if (!r)
        return -ENXIO;
    if (WARN(!r->start, "0 is an invalid IRQ number\n"))
        return -EINVAL;
    return r->start;
}

int platform_get_irq_byname(platform_device *dev, const char *name)
{
    int ret = platform_get_irq_byname_optional(dev, name);
    if (ret < 0)
        return dev_err_probe(&dev->dev, ret, "IRQ %s not found\n", name);
    return ret;
}

int devm_platform_get_irqs_affinity(platform_device *dev, irq_affinity *affd, unsigned int minvec,
                                    unsigned int maxvec, int **irqs)
{
    // FIXME: spreading the vectors by an affinity description comes with the
    // managed interrupt affinity of the interrupt core
    if (!affd)
        return -EPERM;
    if (maxvec < minvec)
        return -ERANGE;
    return -EOPNOTSUPP;
}

// ---- devices -----------------------------------------------------------------------------

// A platform device with its name copied into the same allocation.
struct platform_object {
    platform_device pdev;
    char name[];
};

// Runs when the last reference is dropped. The container_of is valid only for devices made by
// platform_device_alloc, the one place that installs this callback. The resource table, board data
// and override string are therefore owned by the device and must be heap memory or null.
static void platform_device_release(device *dev)
{
    platform_object *pa = container_of(dev, platform_object, pdev.dev);
    kfree(pa->pdev.dev.board_data);
    kfree(pa->pdev.cell);
    kfree(pa->pdev.resources);
    kfree(pa->pdev.driver_override);
    kfree(pa);
}

// Supplies 32-bit DMA masks only where none was set, so values prepared before registration
// survive. The generic device holds just a pointer to its mask, which is why the value lives in
// the platform device itself.
static void setup_pdev_dma_masks(platform_device *pdev)
{
    pdev->dev.dma_parms = (device_dma_parameters *)&pdev->dma_parameters;
    if (!pdev->dev.coherent_dma_mask)
        pdev->dev.coherent_dma_mask = 0xffffffffULL;
    if (!pdev->dev.dma_mask) {
        pdev->dma_mask_storage = 0xffffffffULL;
        pdev->dev.dma_mask = &pdev->dma_mask_storage;
    }
}

platform_device *platform_device_alloc(const char *name, int id)
{
    size_t len = strlen(name);
    // The extra byte holds the terminating NUL: the name "uart" adds 4 + 1 bytes. Zeroed memory
    // also lets the release callback free fields that were never set.
    platform_object *pa = (platform_object *)kzalloc(sizeof(*pa) + len + 1, GFP_KERNEL);
    if (!pa)
        return nullptr;
    memcpy(pa->name, name, len + 1);
    pa->pdev.name = pa->name;
    pa->pdev.id = id;
    // From here on the object is reference counted, so it has to be dropped with
    // platform_device_put and not freed directly.
    device_initialize(&pa->pdev.dev);
    pa->pdev.dev.release = platform_device_release;
    setup_pdev_dma_masks(&pa->pdev);
    return &pa->pdev;
}

// Replaces the table with a private copy. The copy is made before the old table is freed, so
// running out of memory leaves the device unchanged. Only the array is duplicated; the name
// strings are shared with the source and must outlive the device.
int platform_device_add_resources(platform_device *pdev, const resource *res, unsigned int num)
{
    resource *r = nullptr;
    if (res) {
        r = (resource *)kmemdup(res, sizeof(*res) * num, GFP_KERNEL);
        if (!r)
            return -ENOMEM;
    }
    kfree(pdev->resources);
    pdev->resources = r;
    pdev->resource_count = num;
    return 0;
}

// Works like platform_device_add_resources: the caller's buffer is copied and may be reused
// afterwards, and the former data is freed only once the copy exists.
int platform_device_add_data(platform_device *pdev, const void *data, size_t size)
{
    void *d = nullptr;
    if (data) {
        d = kmemdup(data, size, GFP_KERNEL);
        if (!d)
            return -ENOMEM;
    }
    kfree(pdev->dev.board_data);
    pdev->dev.board_data = d;
    return 0;
}

// Names the device, claims its resources, then makes it visible to drivers. The device must
// already be initialised. On failure the id and resources are given back, but the caller's
// reference is kept and still has to be put.
int platform_device_add(platform_device *pdev)
{
    if (!pdev)
        return -EINVAL;
    if (!pdev->dev.parent)
        pdev->dev.parent = &platform_bus;
    pdev->dev.bus = &platform_bus_type;

    int ret;
    u32 i = 0; // resources inserted so far, undone on failure
    // With the name "uart", id 2 gives "uart.2", PLATFORM_ID_NONE gives "uart", and an automatic
    // id of 2 gives "uart.2.auto". The suffix keeps automatic names from colliding with explicitly
    // numbered ones.
    switch (pdev->id) {
    default:
        ret = dev_set_name(&pdev->dev, "%s.%d", pdev->name, pdev->id);
        break;
    case PLATFORM_ID_NONE:
        ret = dev_set_name(&pdev->dev, "%s", pdev->name);
        break;
    case PLATFORM_ID_AUTO:
        ret = ida_alloc(&platform_auto_ids, GFP_KERNEL);
        if (ret < 0)
            return ret;
        pdev->id = ret;
        // Set only after the allocation succeeded, because the cleanup paths use this flag to
        // decide whether an id has to be returned.
        pdev->auto_id = true;
        ret = dev_set_name(&pdev->dev, "%s.%d.auto", pdev->name, pdev->id);
        break;
    }
    if (ret < 0)
        goto failed;

    for (i = 0; i < pdev->resource_count; i++) {
        resource *r = &pdev->resources[i];
        // The default name points at the device name, so this has to follow dev_set_name.
        if (!r->name)
            r->name = dev_name(&pdev->dev);
        // A parent chosen by the caller wins. Otherwise memory and port ranges go under their
        // global roots, and other types, such as interrupts, have no tree and are not claimed.
        resource *p = r->parent;
        if (!p) {
            if (resource_type(r) == IORESOURCE_MEM)
                p = &iomem_resource;
            else if (resource_type(r) == IORESOURCE_IO)
                p = &ioport_resource;
        }
        if (p) {
            ret = insert_resource(p, r);
            if (ret) {
                dev_err(&pdev->dev, "failed to claim resource %d: %pR\n", i, r);
                goto failed;
            }
        }
    }

    pr_debug("Registering platform device '%s'. Parent at %s\n", dev_name(&pdev->dev),
             dev_name(pdev->dev.parent));
    // Resources are claimed before this call because a driver may be probed inside it and expect
    // them to be in place.
    ret = device_add(&pdev->dev);
    if (ret == 0)
        return ret;

failed:
    if (pdev->auto_id) {
        ida_free(&platform_auto_ids, pdev->id);
        // Restoring the automatic marker lets the same device be added again and draw a fresh id.
        pdev->id = PLATFORM_ID_AUTO;
        pdev->auto_id = false;
    }
    // The index i stands at the entry that failed, so only earlier ones are released. If entry 2
    // fails, entries 1 and 0 are undone; if naming failed, i is 0 and nothing is.
    while (i--) {
        resource *r = &pdev->resources[i];
        if (r->parent)
            release_resource(r);
    }
    return ret;
}

// Undoes platform_device_add but keeps the reference, so the structure stays valid afterwards. The
// device leaves the core first, which unbinds its driver, and only then are the id and address
// ranges freed for others.
void platform_device_del(platform_device *pdev)
{
    if (IS_ERR_OR_NULL(pdev))
        return;
    device_del(&pdev->dev);
    if (pdev->auto_id) {
        ida_free(&platform_auto_ids, pdev->id);
        pdev->id = PLATFORM_ID_AUTO;
        pdev->auto_id = false;
    }
    for (u32 i = 0; i < pdev->resource_count; i++) {
        resource *r = &pdev->resources[i];
        if (r->parent)
            release_resource(r);
    }
}

void platform_device_put(platform_device *pdev)
{
    if (!IS_ERR_OR_NULL(pdev))
        put_device(&pdev->dev);
}

// For a device whose storage the caller provides, and which therefore needs its own release
// callback. One from platform_device_alloc is already initialised and goes to platform_device_add
// instead.
int platform_device_register(platform_device *pdev)
{
    device_initialize(&pdev->dev);
    setup_pdev_dma_masks(pdev);
    return platform_device_add(pdev);
}

// Deletes the device and drops the initial reference, so the pointer must not be used afterwards
// unless the caller holds another one.
void platform_device_unregister(platform_device *pdev)
{
    if (IS_ERR_OR_NULL(pdev))
        return;
    platform_device_del(pdev);
    platform_device_put(pdev);
}

// All or nothing: if devs[2] fails, devs[1] and devs[0] are unregistered in that order and the
// error is returned.
int platform_add_devices(platform_device **devs, int num)
{
    for (int i = 0; i < num; i++) {
        int ret = platform_device_register(devs[i]);
        if (ret) {
            while (--i >= 0)
                platform_device_unregister(devs[i]);
            return ret;
        }
    }
    return 0;
}

// Allocates, fills and adds a device in one call. The result is a device or an encoded error, not
// null, so callers must test it with IS_ERR. Resources and data are copied from the description.
platform_device *platform_device_register_full(const platform_device_spec *spec)
{
    platform_device *pdev = platform_device_alloc(spec->name, spec->id);
    if (!pdev)
        return (platform_device *)ERR_PTR(-ENOMEM);
    // The parent and firmware nodes have to be set before the add, since matching, uevents and DMA
    // setup read them from then on.
    pdev->dev.parent = spec->parent;
    pdev->dev.fwnode = spec->fwnode;
    pdev->dev.of_node = to_of_node(spec->fwnode);
    pdev->dev.of_node_reused = spec->reuse_of_node;

    int ret;
    // A nonzero mask replaces the 32-bit default installed by platform_device_alloc; zero keeps
    // that default.
    if (spec->dma_mask) {
        pdev->dma_mask_storage = spec->dma_mask;
        pdev->dev.dma_mask = &pdev->dma_mask_storage;
        pdev->dev.coherent_dma_mask = spec->dma_mask;
    }
    ret = platform_device_add_resources(pdev, spec->res, spec->num_res);
    if (ret)
        goto err;
    ret = platform_device_add_data(pdev, spec->data, spec->size_data);
    if (ret)
        goto err;
    if (spec->properties) {
        ret = device_create_managed_software_node(&pdev->dev, spec->properties, nullptr);
        if (ret)
            goto err;
    }
    ret = platform_device_add(pdev);
    if (ret)
        goto err;
    return pdev;
err:
    device_remove_software_node(&pdev->dev);
    pdev->dev.fwnode = nullptr;
    pdev->dev.of_node = nullptr;
    platform_device_put(pdev);
    return (platform_device *)ERR_PTR(ret);
}

// ---- drivers -----------------------------------------------------------------------------

int __platform_driver_register(platform_driver *drv, module *owner)
{
    drv->driver.owner = owner;
    drv->driver.bus = &platform_bus_type;
    return driver_register(&drv->driver);
}

void platform_driver_unregister(platform_driver *drv)
{
    driver_unregister(&drv->driver);
}

// Installed by __platform_driver_probe once registration is over: devices
// added later cannot bind.
static int platform_probe_fail(platform_device *pdev)
{
    return -ENXIO;
}

static int is_bound_to_driver(device *dev, void *driver)
{
    return dev->driver == driver;
}

// Registers a driver that can bind only to devices already present. Registration probes them
// synchronously, then the probe callback is replaced so that the original is not called again. If
// nothing was bound, the driver is unregistered and -ENODEV is returned.
int __platform_driver_probe(platform_driver *drv, int (*probe)(platform_device *), module *module)
{
    // The outcome is judged as soon as registration returns, which would be meaningless if probes
    // were still running in the background.
    if (drv->driver.probe_preference == PROBE_PREFER_ASYNCHRONOUS) {
        pr_err("%s: drivers registered with %s can not be probed asynchronously\n", drv->driver.name,
               "__platform_driver_probe");
        return -EINVAL;
    }
    drv->driver.probe_preference = PROBE_FORCE_SYNCHRONOUS;
    // A deferred device would be retried after the probe callback has been replaced, so
    // platform_probe turns a deferral into a final error.
    drv->no_probe_deferral = true;
    // Leaves out the sysfs bind and unbind files, as a manual bind could no longer succeed.
    drv->driver.suppress_bind_attrs = true;
    drv->probe = probe;
    int retval = __platform_driver_register(drv, module);
    int code = retval;
    if (retval)
        return retval;

    // later devices must not bind
    subsys_private *sp = bus_to_subsys(&platform_bus_type);
    spin_lock(&sp->klist_drivers.k_lock);
    drv->probe = platform_probe_fail;
    spin_unlock(&sp->klist_drivers.k_lock);
    // The walk stops with a nonzero result at the first bound device, so zero means that no device
    // was bound.
    if (driver_for_each_device(&drv->driver, nullptr, &drv->driver, is_bound_to_driver) == 0)
        code = -ENODEV;
    if (code != retval)
        platform_driver_unregister(drv);
    return code;
}

// Creates one device together with its driver. The device is added first because
// __platform_driver_probe looks only at existing devices. It takes the driver's name without a
// number, so the plain name comparison in platform_match can pair them.
platform_device *__platform_create_bundle(platform_driver *driver, int (*probe)(platform_device *), resource *res,
                                          unsigned int n_res, const void *data, size_t size, module *module)
{
    int error;
    platform_device *pdev = platform_device_alloc(driver->driver.name, PLATFORM_ID_NONE);
    if (!pdev)
        return (platform_device *)ERR_PTR(-ENOMEM);
    error = platform_device_add_resources(pdev, res, n_res);
    if (error)
        goto err_pdev_put;
    error = platform_device_add_data(pdev, data, size);
    if (error)
        goto err_pdev_put;
    error = platform_device_add(pdev);
    if (error)
        goto err_pdev_put;
    error = __platform_driver_probe(driver, probe, module);
    if (error)
        goto err_pdev_del;
    return pdev;
// The labels fall through: a device that was added is deleted and then put, while one that never
// got that far is only put.
err_pdev_del:
    platform_device_del(pdev);
err_pdev_put:
    platform_device_put(pdev);
    return (platform_device *)ERR_PTR(error);
}

// Registers in array order. When a driver fails, those before it are unregistered in reverse
// order, so the caller never ends up with part of the list.
int __platform_register_drivers(platform_driver *const *drivers, unsigned int count, module *owner)
{
    unsigned int i;
    int err;
    for (i = 0; i < count; i++) {
        pr_debug("registering platform driver %ps\n", drivers[i]);
        err = __platform_driver_register(drivers[i], owner);
        if (err < 0) {
            pr_err("failed to register platform driver %ps: %d\n", drivers[i], err);
            goto error;
        }
    }
    return 0;
error:
    while (i--) {
        pr_debug("unregistering platform driver %ps\n", drivers[i]);
        platform_driver_unregister(drivers[i]);
    }
    return err;
}

// Goes from last to first, the opposite of the registration order.
void platform_unregister_drivers(platform_driver *const *drivers, unsigned int count)
{
    while (count--) {
        pr_debug("unregistering platform driver %ps\n", drivers[count]);
        platform_driver_unregister(drivers[count]);
    }
}

// ---- the bus -----------------------------------------------------------------------------

static const platform_id_entry *platform_match_id(const platform_id_entry *id, platform_device *pdev)
{
    for (; id->name[0]; id++) {
        if (!strcmp(pdev->name, id->name)) {
            pdev->matched_id = id;
            return id;
        }
    }
    return nullptr;
}

// Tries the criteria in order: override, device tree table, id table, driver name. An override
// that differs rejects the driver even if the other criteria would accept it.
static int platform_match(device *dev, const device_driver *drv)
{
    platform_device *pdev = to_platform_device(dev);
    const platform_driver *pdrv = to_platform_driver(drv);

    // a forced driver name decides alone
    if (pdev->driver_override)
        return !strcmp(pdev->driver_override, drv->name);
    if (drv->of_match_table && of_match_device(drv->of_match_table, dev))
        return 1;
    // FIXME: ACPI matching comes with ACPI
    if (pdrv->id_list)
        return platform_match_id(pdrv->id_list, pdev) != nullptr;
    // Reached only by drivers without an id table. A driver that has one must list its own name
    // there if it should match by it.
    return !strcmp(pdev->name, drv->name);
}

// Publishes the alias that user space uses to load a module. A device tree alias is preferred;
// -ENODEV from that helper selects the name form, such as "platform:uart", while other results are
// final.
static int platform_uevent(const device *dev, kobj_uevent_env *env)
{
    const platform_device *pdev = to_platform_device(dev);
    if (dev->of_node) {
        int rc = of_device_uevent_modalias(dev, env);
        if (rc != -ENODEV)
            return rc;
    }
    return add_uevent_var(env, "MODALIAS=%s%s", "platform:", pdev->name);
}

static int platform_probe(device *_dev)
{
    platform_driver *drv = to_platform_driver(_dev->driver);
    platform_device *dev = to_platform_device(_dev);
    int ret = 0;

    // a driver bound only at registration refuses at once
    if (drv->probe == platform_probe_fail)
        return -ENXIO;
    // FIXME: default clock settings of the node and power domains come with
    // the clock framework and power management
    if (drv->probe)
        ret = drv->probe(dev);
    // Without this conversion the driver core would queue the device for another attempt, which a
    // driver limited to registration time cannot serve.
    if (drv->no_probe_deferral && ret == -EPROBE_DEFER) {
        dev_warn(_dev, "probe deferral not supported\n");
        ret = -ENXIO;
    }
    return ret;
}

static void platform_remove(device *_dev)
{
    platform_driver *drv = to_platform_driver(_dev->driver);
    platform_device *dev = to_platform_device(_dev);
    // The callback without a result takes precedence, so the older form is called only when it is
    // missing. Removal cannot be refused, hence a nonzero result is merely logged.
    if (drv->remove_void) {
        drv->remove_void(dev);
    } else if (drv->remove) {
        if (drv->remove(dev))
            dev_warn(_dev, "remove callback returned a non-zero value. This will be ignored.\n");
    }
}

static void platform_shutdown(device *_dev)
{
    // Shutdown also reaches devices that have no driver, and the conversion below needs a real
    // pointer.
    if (!_dev->driver)
        return;
    platform_driver *drv = to_platform_driver(_dev->driver);
    if (drv->shutdown)
        drv->shutdown(to_platform_device(_dev));
}

// Only devices with a device tree node are configured here; the others succeed at once and keep
// the masks they already have.
static int platform_dma_configure(device *dev)
{
    int ret = 0;
    if (dev->of_node)
        ret = of_dma_configure(dev, dev->of_node, true);
    // FIXME: ACPI DMA attributes and IOMMU default domains come with ACPI and
    // the IOMMU layer
    return ret;
}

// Shows the same alias as platform_uevent, with the same fallback, so the two should be changed
// together.
static ssize_t modalias_show(device *dev, device_attribute *attr, char *buf)
{
    if (dev->of_node) {
        ssize_t len = of_device_modalias(dev, buf, PAGE_SIZE);
        if (len != -ENODEV)
            return len;
    }
    return sysfs_emit(buf, "platform:%s\n", to_platform_device(dev)->name);
}
static DEVICE_ATTR_RO(modalias);

static ssize_t numa_node_show(device *dev, device_attribute *attr, char *buf)
{
    return sysfs_emit(buf, "%d\n", dev_to_node(dev));
}
static DEVICE_ATTR_RO(numa_node);

static ssize_t driver_override_show(device *dev, device_attribute *attr, char *buf)
{
    device_lock(dev);
    ssize_t len = sysfs_emit(buf, "%s\n", to_platform_device(dev)->driver_override);
    device_unlock(dev);
    return len;
}

static ssize_t driver_override_store(device *dev, device_attribute *attr, const char *buf, size_t count)
{
    int ret = driver_set_override(dev, &to_platform_device(dev)->driver_override, buf, count);
    // A store callback reports how many bytes it used, so success returns the full count; a
    // smaller one would make the writer send the rest again.
    return ret ? ret : (ssize_t)count;
}
static DEVICE_ATTR_RW(driver_override);

static attribute *platform_dev_attrs[] = {
    &dev_attr_modalias.attr,
    &dev_attr_numa_node.attr,
    &dev_attr_driver_override.attr,
    nullptr,
};

// Hides numa_node when the device has no node assigned, and leaves the other attributes at their
// declared modes.
static umode_t platform_dev_attrs_visible(kobject *kobj, attribute *a, int n)
{
    device *dev = container_of(kobj, device, kobj);
    if (a == &dev_attr_numa_node.attr && dev_to_node(dev) == NUMA_NO_NODE)
        return 0;
    return a->mode;
}

static const attribute_group platform_dev_group = {
    .attrs = platform_dev_attrs,
    .is_visible = platform_dev_attrs_visible,
};
static const attribute_group *platform_dev_groups[] = { &platform_dev_group, nullptr };

// FIXME: the system-sleep callbacks join when power management has its
// callback table
const bus_type platform_bus_type = {
    .name = "platform",
    .dev_groups = platform_dev_groups,
    .match = platform_match,
    .uevent = platform_uevent,
    .probe = platform_probe,
    .remove = platform_remove,
    .shutdown = platform_shutdown,
    .dma_configure = platform_dma_configure,
};

static int platform_dev_match_driver(device *dev, const void *drv)
{
    return platform_match(dev, (const device_driver *)drv);
}

// Finds the next device after start that the driver would match, whether or not it is bound to it;
// a null start begins at the head of the bus. The device is returned with a reference that the
// caller must drop.
device *platform_find_device_by_driver(device *start, const device_driver *drv)
{
    return bus_find_device(&platform_bus_type, start, drv, platform_dev_match_driver);
}

int platform_bus_init(void)
{
    int error = device_register(&platform_bus);
    if (error) {
        // A failed device_register still leaves a reference behind, so it is dropped with
        // put_device; device_unregister is for a device that was fully registered.
        put_device(&platform_bus);
        return error;
    }
    error = bus_register(&platform_bus_type);
    if (error)
        device_unregister(&platform_bus);
    return error;
}
