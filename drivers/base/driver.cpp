// Drivers: registration, lookup, driver files and the forced-driver string.
#include <ovrel/device.h>
#include <ovrel/device/bus.h>
#include <ovrel/device/driver.h>
#include <ovrel/errno.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/sysfs.h>
#include "base.h"

// Walks the devices on a driver's list, adds and removes its sysfs files, and puts drivers on and
// off their bus. Both walks step through next_device, which turns a list node back into its device
// and gives null at the end. The list and the kobject sit in drv->p, so the file and group calls
// need that pointer set; driver_register therefore calls bus_add_driver before it adds groups.
// driver_set_override stands apart: it swaps a string kept for a device under that device's lock.
static device *next_device(klist_iter *i)
{
    klist_node *n = klist_next(i);
    return n ? to_device_private_driver(n)->device : nullptr;
}

// Returns the first nonzero result of fn, which also ends the walk, or 0 at the end of the list.
// The walk begins after start, not at it.
int driver_for_each_device(device_driver *drv, device *start, void *data, int (*fn)(device *dev, void *data))
{
    if (!drv || !drv->p)
        return -EINVAL;
    klist_iter i;
    klist_iter_init_node(&drv->p->klist_devices, &i, start && start->p ? &start->p->driver_node : nullptr);
    int error = 0;
    device *dev;
    while (!error && (dev = next_device(&i)))
        error = fn(dev, data);
    klist_iter_exit(&i);
    return error;
}

// The device comes back with a reference that the caller must drop with put_device(); a match
// whose reference cannot be taken is passed over.
device *driver_find_device(const device_driver *drv, device *start, const void *data,
                           int (*match)(device *dev, const void *data))
{
    if (!drv || !drv->p)
        return nullptr;
    klist_iter i;
    klist_iter_init_node(&drv->p->klist_devices, &i, start && start->p ? &start->p->driver_node : nullptr);
    device *dev;
    while ((dev = next_device(&i)))
        if (match(dev, data) && get_device(dev))
            break;
    klist_iter_exit(&i);
    return dev;
}

int driver_create_file(const device_driver *drv, const driver_attribute *attr)
{
    if (!drv)
        return -EINVAL;
    return sysfs_create_file(&drv->p->kobj, &attr->attr);
}

void driver_remove_file(const device_driver *drv, const driver_attribute *attr)
{
    if (drv)
        sysfs_remove_file(&drv->p->kobj, &attr->attr);
}

int driver_add_groups(const device_driver *drv, const attribute_group **groups)
{
    return sysfs_create_groups(&drv->p->kobj, groups);
}

void driver_remove_groups(const device_driver *drv, const attribute_group **groups)
{
    sysfs_remove_groups(&drv->p->kobj, groups);
}

device_driver *driver_find(const char *name, const bus_type *bus)
{
    subsys_private *sp = bus_to_subsys(bus);
    if (!sp)
        return nullptr;
    kobject *k = kset_find_obj(sp->drivers_kset, name);
    if (!k)
        return nullptr;
    // the caller keeps the driver registered; no reference is handed out
    kobject_put(k);
    return to_driver(k)->driver;
}

int driver_register(device_driver *drv)
{
    // Must come first: the checks below read through drv->bus, which may still be null here.
    if (!bus_to_subsys(drv->bus)) {
        pr_err("Driver '%s' was unable to register with bus_type '%s' because the bus was not initialized.\n",
               drv->name, drv->bus ? drv->bus->name : "(null)");
        return -EINVAL;
    }
    if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
        (drv->bus->shutdown && drv->shutdown))
        pr_warn("Driver '%s' needs updating - please use bus_type methods\n", drv->name);

    if (driver_find(drv->name, drv->bus)) {
        pr_err("Error: Driver '%s' is already registered, aborting...\n", drv->name);
        return -EBUSY;
    }
    int ret = bus_add_driver(drv);
    if (ret)
        return ret;
    ret = driver_add_groups(drv, drv->groups);
    if (ret) {
        bus_remove_driver(drv);
        return ret;
    }
    // Sent once the groups exist, so that user space reacting to the event finds the files.
    kobject_uevent(&drv->p->kobj, KOBJ_ADD);
    deferred_probe_extend_timeout();
    return 0;
}

void driver_unregister(device_driver *drv)
{
    if (!drv || !drv->p) {
        WARN(1, "Unexpected driver unregister!\n");
        return;
    }
    // The reverse of driver_register: the files go while the kobject they hang on is still there.
    driver_remove_groups(drv, drv->groups);
    bus_remove_driver(drv);
}

int driver_set_override(device *dev, const char **override, const char *s, size_t len)
{
    if (!override || !s)
        return -EINVAL;
    // sysfs hands at most a page less its terminator: refuse anything longer
    if (len >= 4095)
        return -EINVAL;

    const char *old;
    // A null byte inside the text ends it early; an empty result clears the override.
    len = strnlen(s, len);
    if (!len) {
        device_lock(dev);
        old = *override;
        *override = nullptr;
        device_unlock(dev);
        kfree(old);
        return 0;
    }

    const char *nl = (const char *)memchr(s, '\n', len);
    // Copies up to the newline, so "abc\n" with len 4 stores "abc". The copy is made before the
    // lock is taken, and a failed one leaves the old override in place.
    char *text = kstrndup(s, nl ? (size_t)(nl - s) : len, GFP_KERNEL);
    if (!text)
        return -ENOMEM;
    device_lock(dev);
    old = *override;
    if (s[0] == '\n') {
        // a lone newline clears the override
        *override = nullptr;
        kfree(text);
    } else {
        *override = text;
    }
    device_unlock(dev);
    kfree(old);
    return 0;
}

// FIXME: the "module" link and the module's "drivers" directory come with
// module objects in sysfs
void module_add_driver(module *mod, const device_driver *drv) {}
void module_remove_driver(const device_driver *drv) {}
