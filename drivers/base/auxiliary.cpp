// The auxiliary bus: devices named "MODULE.NAME.ID" bind to drivers whose id
// table names "MODULE.NAME".
#include <ovrel/auxiliary_bus.h>
#include <ovrel/device/bus.h>
#include <ovrel/errno.h>
#include <ovrel/kobject.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/bug.h>
#include "base.h"

// The entry of the table whose name is the device name up to its last dot.
static const auxiliary_id_entry *auxiliary_match_id(const auxiliary_id_entry *id, const auxiliary_device *auxdev)
{
    const char *name = dev_name(&auxdev->dev);
    const char *p = strrchr(name, '.');
    // A name without a dot has no ID to strip, so it matches no entry.
    if (!p)
        return nullptr;
    // For "foo_mod.foo_dev.0" the last dot is at index 15, so match_size is 15. The entry
    // "foo_mod.foo_dev" has 15 characters and matches, while "foo_mod.foo" has 11 and is refused.
    size_t match_size = (size_t)(p - name);
    // The walk stops at an entry with an empty name, so every id table must end with one.
    for (; id->name[0]; id++) {
        // the whole entry must be the prefix, not just start it
        if (strlen(id->name) == match_size && !strncmp(name, id->name, match_size))
            return id;
    }
    return nullptr;
}

static int auxiliary_match(device *dev, const device_driver *drv)
{
    auxiliary_device *auxdev = to_auxiliary_dev(dev);
    const auxiliary_driver *auxdrv = to_auxiliary_drv(drv);
    return !!auxiliary_match_id(auxdrv->id_list, auxdev);
}

static int auxiliary_uevent(const device *dev, kobj_uevent_env *env)
{
    const char *name = dev_name(dev);
    const char *p = strrchr(name, '.');
    // The precision cuts off the ID, so "foo_mod.foo_dev.0" and "foo_mod.foo_dev.1" report the
    // same alias. A name without a dot is used whole.
    return add_uevent_var(env, "MODALIAS=%s%.*s", AUXILIARY_MODULE_PREFIX, (int)(p ? p - name : strlen(name)),
                          name);
}

// Looks the entry up again, since the match step passes on only yes or no. The probe pointer needs
// no test because __auxiliary_driver_register refuses a driver without one.
static int auxiliary_bus_probe(device *dev)
{
    auxiliary_driver *auxdrv = to_auxiliary_drv(dev->driver);
    auxiliary_device *auxdev = to_auxiliary_dev(dev);
    // FIXME: attaching to a power domain comes with power management
    return auxdrv->probe(auxdev, auxiliary_match_id(auxdrv->id_list, auxdev));
}

static void auxiliary_bus_remove(device *dev)
{
    auxiliary_driver *auxdrv = to_auxiliary_drv(dev->driver);
    if (auxdrv->remove)
        auxdrv->remove(to_auxiliary_dev(dev));
}

static void auxiliary_bus_shutdown(device *dev)
{
    // A device that no driver has bound can get here too.
    if (!dev->driver)
        return;
    auxiliary_driver *auxdrv = to_auxiliary_drv(dev->driver);
    if (auxdrv->shutdown)
        auxdrv->shutdown(to_auxiliary_dev(dev));
}

static const bus_type auxiliary_bus_type = {
    .name = "auxiliary",
    .match = auxiliary_match,
    .uevent = auxiliary_uevent,
    .probe = auxiliary_bus_probe,
    .remove = auxiliary_bus_remove,
    .shutdown = auxiliary_bus_shutdown,
};

// First of two steps; the caller sets dev->parent and name beforehand. On -EINVAL
// device_initialize has not run, so there is no device reference to drop yet.
int auxiliary_device_init(auxiliary_device *auxdev)
{
    device *dev = &auxdev->dev;
    if (!dev->parent) {
        pr_err("%s:%s: auxiliary_device has a NULL dev->parent\n", "auxiliary", "auxiliary_device_init");
        return -EINVAL;
    }
    if (!auxdev->name) {
        pr_err("%s:%s: auxiliary_device has a NULL name\n", "auxiliary", "auxiliary_device_init");
        return -EINVAL;
    }
    dev->bus = &auxiliary_bus_type;
    device_initialize(&auxdev->dev);
    return 0;
}

// Second step, after auxiliary_device_init. It composes the name that matching later takes apart:
// "foo_mod", "foo_dev" and 3 give "foo_mod.foo_dev.3". A failure leaves the initialized device
// with the caller, who still holds its reference.
int __auxiliary_device_add(auxiliary_device *auxdev, const char *modname)
{
    device *dev = &auxdev->dev;
    if (!modname) {
        dev_err(dev, "auxiliary device modname is NULL\n");
        return -EINVAL;
    }
    int ret = dev_set_name(dev, "%s.%s.%d", modname, auxdev->name, auxdev->id);
    if (ret) {
        dev_err(dev, "auxiliary device dev_set_name failed: %d\n", ret);
        return ret;
    }
    ret = device_add(dev);
    if (ret)
        dev_err(dev, "adding auxiliary device failed!: %d\n", ret);
    return ret;
}

device *auxiliary_find_device(device *start, const void *data, int (*match)(device *dev, const void *data))
{
    return bus_find_device(&auxiliary_bus_type, start, data, match);
}

int __auxiliary_driver_register(auxiliary_driver *auxdrv, module *owner, const char *modname)
{
    if (WARN_ON(!auxdrv->probe) || WARN_ON(!auxdrv->id_list))
        return -EINVAL;
    // This name plays no part in matching. It is allocated here and freed on a failed registration
    // or in auxiliary_driver_unregister.
    if (auxdrv->name)
        auxdrv->driver.name = kasprintf(GFP_KERNEL, "%s.%s", modname, auxdrv->name);
    else
        auxdrv->driver.name = kasprintf(GFP_KERNEL, "%s", modname);
    if (!auxdrv->driver.name)
        return -ENOMEM;
    auxdrv->driver.owner = owner;
    // Must be set before driver_register, because bus_add_driver finds the bus through it.
    auxdrv->driver.bus = &auxiliary_bus_type;
    auxdrv->driver.mod_name = modname;
    int ret = driver_register(&auxdrv->driver);
    if (ret) {
        kfree(auxdrv->driver.name);
        auxdrv->driver.name = nullptr;
    }
    return ret;
}

void auxiliary_driver_unregister(auxiliary_driver *auxdrv)
{
    // The name is freed only afterwards, since bus_remove_driver still prints it.
    driver_unregister(&auxdrv->driver);
    kfree(auxdrv->driver.name);
    auxdrv->driver.name = nullptr;
}

void __init auxiliary_bus_init(void)
{
    WARN_ON(bus_register(&auxiliary_bus_type));
}
