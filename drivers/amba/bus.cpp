// The AMBA bus: PrimeCell peripherals identify themselves through id
// registers at the end of their register window. The bus reads the ids
// itself (with the block's "apb_pclk" running) and binds drivers by masked
// peripheral id; while the ids cannot be read, binding is deferred.
#include <ovrel/amba/bus.h>
#include <ovrel/device.h>
#include <ovrel/device/bus.h>
#include <ovrel/device/driver.h>
#include <ovrel/of.h>
#include <ovrel/of_irq.h>
#include <ovrel/of_device.h>
#include <ovrel/clk.h>
#include <ovrel/io.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/sprintf.h>
#include <ovrel/printk.h>
#include <ovrel/kobject.h>
#include <ovrel/init.h>
#include <ovrel/guard.h>
#include <ovrel/kernel.h>

// Ties devices to drivers by the ids read from their registers. Adding a device claims its memory
// window and tries to read the ids; if that fails, uevents are held back and amba_match tries
// again for each driver it is asked about. Once the ids are known, amba_lookup picks the table
// entry that matching and probing both use. The bus clock is on during an id read and from probe
// to remove. A device is freed by its release hook when the last reference goes.
static const amba_id *amba_lookup(const amba_id *table, amba_device *dev)
{
    // An entry with a zero mask ends the table. A table id must have no bits outside its mask, or
    // the comparison can't succeed.
    for (; table->mask; table++) {
        if ((dev->periphid & table->mask) != table->id)
            continue;
        if (dev->cid != CORESIGHT_CID)
            return table;
        // CoreSight components also match on devtype and devarch when the entry asks
        const amba_cs_uci_id *uci = (const amba_cs_uci_id *)table->data;
        if (!uci || !uci->devarch_mask)
            return table;
        if (uci->devtype == dev->uci.devtype && uci->devarch == (dev->uci.devarch & uci->devarch_mask))
            return table;
    }
    return nullptr;
}

// After an error nothing is held, so amba_put_disable_pclk may follow only a successful call.
int amba_get_enable_pclk(amba_device *pcdev)
{
    pcdev->pclk = clk_get(&pcdev->dev, "apb_pclk");
    if (IS_ERR(pcdev->pclk))
        return (int)PTR_ERR(pcdev->pclk);
    int ret = clk_prepare_enable(pcdev->pclk);
    if (ret)
        clk_put(pcdev->pclk);
    return ret;
}

void amba_put_disable_pclk(amba_device *pcdev)
{
    clk_disable_unprepare(pcdev->pclk);
    clk_put(pcdev->pclk);
}

static int amba_read_periphid(amba_device *dev)
{
    // FIXME: power domains and resets come with their frameworks; the block is taken as powered and out of reset.
    int ret = amba_get_enable_pclk(dev);
    if (ret) {
        pr_debug("%s: can't get pclk: %d\n", dev_name(&dev->dev), ret);
        return ret;
    }
    resource_size_t size = resource_size(&dev->res);
    char __iomem *tmp = (char __iomem *)ioremap(dev->res.start, size);
    if (!tmp) {
        ret = -ENOMEM;
        goto err_clk;
    }
    {
        // Each word gives one byte, lowest first: 0x11, 0x10, 0x14, 0x00 make pid 0x00141011. In a
        // 4 KiB window the pid words start at 0xfe0 and the cid words at 0xff0.
        u32 pid = 0, cid = 0;
        // the ids are the low bytes of the last eight words of the window
        for (int i = 0; i < 4; i++)
            pid |= (readl(tmp + size - 0x20 + 4 * i) & 255) << (i * 8);
        for (int i = 0; i < 4; i++)
            cid |= (readl(tmp + size - 0x10 + 4 * i) & 255) << (i * 8);
        if (cid == CORESIGHT_CID) {
            // The CoreSight registers are in the last 4 KiB, so a larger window is counted back
            // from its end.
            char __iomem *csbase = tmp + size - 4096;
            dev->uci.devarch = readl(csbase + 0xfbc);
            dev->uci.devtype = readl(csbase + 0xfcc) & 0xff;
        }
        // The pid is kept only when the cid is one of the known two. Otherwise periphid stays
        // zero, which means unread, and the result is -ENODEV.
        if (cid == AMBA_CID || cid == CORESIGHT_CID) {
            dev->periphid = pid;
            dev->cid = cid;
        }
        if (!dev->periphid)
            ret = -ENODEV;
    }
    iounmap(tmp);
err_clk:
    amba_put_disable_pclk(dev);
    return ret;
}

static int amba_match(device *dev, const device_driver *drv)
{
    amba_device *pcdev = to_amba_device(dev);
    const amba_driver *pcdrv = container_of(drv, amba_driver, drv);
    {
        // Drivers can be matched against one device at the same time. The lock lets one of them
        // read the ids and send the held-back uevent, and the rest then find periphid set.
        guard<mutex> g(&pcdev->periphid_lock);
        if (!pcdev->periphid) {
            int ret = amba_read_periphid(pcdev);
            // retry once the clock (or whatever failed) is there
            if (ret)
                return -EPROBE_DEFER;
            dev_uevent_suppress(dev, 0);
            (void)kobject_uevent(&dev->kobj, KOBJ_ADD);
        }
    }
    // An override replaces the id table altogether, though the ids must still have been read
    // first.
    if (pcdev->driver_override)
        return !strcmp(pcdev->driver_override, drv->name);
    return amba_lookup(pcdrv->id_table, pcdev) != nullptr;
}

static int amba_uevent(const device *dev, kobj_uevent_env *env)
{
    const amba_device *pcdev = container_of(dev, amba_device, dev);
    int retval = add_uevent_var(env, "AMBA_ID=%08x", pcdev->periphid);
    if (retval)
        return retval;
    return add_uevent_var(env, "MODALIAS=amba:d%08X", pcdev->periphid);
}

static int amba_probe(device *dev)
{
    amba_device *pcdev = to_amba_device(dev);
    amba_driver *pcdrv = to_amba_driver(dev->driver);
    // Null when the device was bound through driver_override without a matching entry, so a
    // driver's probe can receive a null id.
    const amba_id *id = amba_lookup(pcdrv->id_table, pcdev);

    if (dev->of_node) {
        for (int i = 0; i < AMBA_NR_IRQS; i++) {
            int irq = of_irq_get(dev->of_node, i);
            // Only a deferral stops the probe, because the interrupt controller may still turn up.
            // Other errors are stored as 0, meaning no interrupt.
            if (irq == -EPROBE_DEFER)
                return -EPROBE_DEFER;
            pcdev->irq[i] = irq > 0 ? irq : 0;
        }
    }
    int ret = of_clk_set_defaults(dev->of_node, false);
    if (ret < 0)
        return ret;
    // Held while the driver is bound. A failed probe gives it back at once, a successful one
    // leaves that to amba_remove.
    ret = amba_get_enable_pclk(pcdev);
    if (ret)
        return ret;
    // FIXME: runtime power management comes with the power framework; the block stays on while bound.
    ret = pcdrv->probe(pcdev, id);
    if (ret)
        amba_put_disable_pclk(pcdev);
    return ret;
}

static void amba_remove(device *dev)
{
    amba_device *pcdev = to_amba_device(dev);
    amba_driver *drv = to_amba_driver(dev->driver);
    if (drv->remove)
        drv->remove(pcdev);
    // Comes after the driver's remove hook, which may still need to reach the registers.
    amba_put_disable_pclk(pcdev);
}

static void amba_shutdown(device *dev)
{
    // Shutdown also reaches devices that no driver is bound to.
    if (!dev->driver)
        return;
    amba_driver *drv = to_amba_driver(dev->driver);
    if (drv->shutdown)
        drv->shutdown(to_amba_device(dev));
}

static int amba_dma_configure(device *dev)
{
    // FIXME: IOMMU default domains come with the IOMMU layer.
    if (dev->of_node)
        return of_dma_configure(dev, dev->of_node, true);
    return 0;
}

static void amba_dma_cleanup(device *dev) {}

// --- device files ----------------------------------------------------------------------

static ssize_t id_show(device *_dev, device_attribute *attr, char *buf)
{
    return scnprintf(buf, PAGE_SIZE, "%08x\n", to_amba_device(_dev)->periphid);
}
static ssize_t resource_show(device *_dev, device_attribute *attr, char *buf)
{
    amba_device *dev = to_amba_device(_dev);
    return scnprintf(buf, PAGE_SIZE, "\t%016llx\t%016llx\t%016lx\n", (unsigned long long)dev->res.start,
                      (unsigned long long)dev->res.end, (unsigned long)dev->res.flags);
}
static ssize_t driver_override_show(device *_dev, device_attribute *attr, char *buf)
{
    amba_device *dev = to_amba_device(_dev);
    // Keeps the string in place while it is printed, against writers that take the same lock.
    device_lock(_dev);
    ssize_t len = scnprintf(buf, PAGE_SIZE, "%s\n", dev->driver_override);
    device_unlock(_dev);
    return len;
}
static ssize_t driver_override_store(device *_dev, device_attribute *attr, const char *buf, size_t count)
{
    amba_device *dev = to_amba_device(_dev);
    int ret = driver_set_override(_dev, &dev->driver_override, buf, count);
    return ret ? ret : (ssize_t)count;
}
static DEVICE_ATTR_RO(id);
static DEVICE_ATTR_RO(resource);
static DEVICE_ATTR_RW(driver_override);

static attribute *amba_dev_attrs[] = {&dev_attr_id.attr, &dev_attr_resource.attr, &dev_attr_driver_override.attr,
                                      nullptr};
static const attribute_group amba_dev_group = {.attrs = amba_dev_attrs};
static const attribute_group *amba_dev_groups[] = {&amba_dev_group, nullptr};

const bus_type amba_bustype = {
    .name = "amba",
    .dev_groups = amba_dev_groups,
    .match = amba_match,
    .uevent = amba_uevent,
    .probe = amba_probe,
    .remove = amba_remove,
    .shutdown = amba_shutdown,
    .dma_configure = amba_dma_configure,
    .dma_cleanup = amba_dma_cleanup,
};

// Runs at the postcore level, ahead of the late level where the proxy driver is registered on this
// bus.
static int __init amba_init(void) { return bus_register(&amba_bustype); }
postcore_initcall(amba_init);

static int amba_proxy_probe(amba_device *adev, const amba_id *id)
{
    WARN(1, "Stub driver should never match any device.\n");
    return -ENODEV;
}

// The sole entry has a zero mask, so the table matches nothing. Only a driver_override naming the
// proxy can lead to its probe.
static const amba_id amba_stub_drv_ids[] = {{0, 0}};

static amba_driver amba_proxy_drv = {
    .drv = {.name = "amba-proxy"},
    .probe = amba_proxy_probe,
    .id_table = amba_stub_drv_ids,
};

// Makes the bus read ids (and send the deferred uevents) even when no real
// driver is registered.
static int __init amba_stub_drv_init(void) { return amba_driver_register(&amba_proxy_drv); }
// FIXME: the init levels have no "sync" stages; the late level stands in.
late_initcall(amba_stub_drv_init);

int amba_driver_register(amba_driver *drv)
{
    if (!drv->probe)
        return -EINVAL;
    drv->drv.bus = &amba_bustype;
    return driver_register(&drv->drv);
}

void amba_driver_unregister(amba_driver *drv) { driver_unregister(&drv->drv); }

static void amba_device_release(device *dev)
{
    amba_device *d = to_amba_device(dev);
    if (d->res.parent)
        (void)release_resource(&d->res);
    kfree(d);
}

void amba_device_initialize(amba_device *dev, const char *name)
{
    device_initialize(&dev->dev);
    if (name)
        (void)dev_set_name(&dev->dev, "%s", name);
    dev->dev.release = amba_device_release;
    dev->dev.bus = &amba_bustype;
    // Both DMA masks share one variable, so setting either changes the other.
    dev->dev.dma_mask = &dev->dev.coherent_dma_mask;
    dev->res.name = dev_name(&dev->dev);
    mutex_init(&dev->periphid_lock);
}

// The caller gets the first reference and, if the device is never added, drops it with
// amba_device_put. Null means no memory.
amba_device *amba_device_alloc(const char *name, resource_size_t base, size_t size)
{
    amba_device *dev = (amba_device *)kzalloc(sizeof(*dev), GFP_KERNEL);
    if (dev) {
        amba_device_initialize(dev, name);
        dev->res.start = base;
        // The end is inclusive: base 0x1000 and size 0x1000 give 0x1fff.
        dev->res.end = base + size - 1;
        dev->res.flags = IORESOURCE_MEM;
    }
    return dev;
}

// Claims the window before touching the registers and releases it if device_add fails. The device
// itself is not freed on error; the caller still holds its reference.
int amba_device_add(amba_device *dev, resource *parent)
{
    dev->res.name = dev_name(&dev->dev);
    int ret = request_resource(parent, &dev->res);
    if (ret)
        return ret;
    // the ids are read now when possible; otherwise at matching, uevents held back until then
    if (!dev->periphid && amba_read_periphid(dev))
        dev_uevent_suppress(&dev->dev, 1);
    ret = device_add(&dev->dev);
    if (ret)
        (void)release_resource(&dev->res);
    return ret;
}

int amba_device_register(amba_device *dev, resource *parent)
{
    // init_name is turned into the device's own name here and then cleared, so it no longer serves
    // as a second source for it.
    amba_device_initialize(dev, dev->dev.init_name);
    dev->dev.init_name = nullptr;
    return amba_device_add(dev, parent);
}

void amba_device_put(amba_device *dev) { put_device(&dev->dev); }

void amba_device_unregister(amba_device *dev) { device_unregister(&dev->dev); }

int amba_request_regions(amba_device *dev, const char *name)
{
    // Falls back on the bound driver's name, so a null name is allowed only while a driver is
    // bound.
    if (!name)
        name = dev->dev.driver->name;
    u32 size = resource_size(&dev->res);
    if (!request_mem_region(dev->res.start, size, name))
        return -EBUSY;
    return 0;
}

void amba_release_regions(amba_device *dev)
{
    u32 size = resource_size(&dev->res);
    release_mem_region(dev->res.start, size);
}
