// Buses: registration, the /sys/bus directories and control files, the bus's
// device and driver lists, its notifier chain and subsystem interfaces.
#include <ovrel/device.h>
#include <ovrel/device/bus.h>
#include <ovrel/device/driver.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/sysfs.h>
#include "base.h"

// /sys/bus and /sys/devices/system
static kset *bus_kset;
// Parent directory of the root devices made by subsys_system_register.
static kset *system_kset;

subsys_private *bus_to_subsys(const bus_type *bus)
{
    return bus ? bus->p : nullptr;
}

// A reference on the bus's kset keeps its private part alive.
static subsys_private *bus_get(const bus_type *bus)
{
    subsys_private *sp = bus_to_subsys(bus);
    if (sp)
        kset_get(&sp->subsys);
    return sp;
}

static void bus_put(subsys_private *sp)
{
    if (sp)
        kset_put(&sp->subsys);
}

// The chain's result is dropped, so a listener cannot veto an event. A device with no bus, or with
// one that is not registered, is passed over silently.
void bus_notify(device *dev, unsigned long value)
{
    subsys_private *sp = bus_to_subsys(dev->bus);
    if (sp)
        (void)blocking_notifier_call_chain(&sp->bus_notifier, value, dev);
}

// ---- driver and bus kobjects --------------------------------------------------------------

#define to_drv_attr(_attr) container_of(_attr, driver_attribute, attr)
#define to_bus_attr(_attr) container_of(_attr, bus_attribute, attr)

// Sysfs hands over only the embedded kobject and attribute, so both container records are
// recovered from them before the driver's own callback runs. An attribute without the callback
// answers -EIO.
static ssize_t drv_attr_show(kobject *kobj, attribute *attr, char *buf)
{
    driver_attribute *drv_attr = to_drv_attr(attr);
    driver_private *drv_priv = to_driver(kobj);
    if (!drv_attr->show)
        return -EIO;
    return drv_attr->show(drv_priv->driver, buf);
}

static ssize_t drv_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
    driver_attribute *drv_attr = to_drv_attr(attr);
    driver_private *drv_priv = to_driver(kobj);
    if (!drv_attr->store)
        return -EIO;
    return drv_attr->store(drv_priv->driver, buf, count);
}

static const sysfs_ops driver_sysfs_ops = { .show = drv_attr_show, .store = drv_attr_store };

// Runs when the last reference to the driver's directory goes. It frees the private record only;
// the device_driver itself belongs to whoever registered it.
static void driver_release(kobject *kobj)
{
    kfree(to_driver(kobj));
}

static const kobj_type driver_ktype = { .release = driver_release, .sysfs_ops = &driver_sysfs_ops };

static ssize_t bus_attr_show(kobject *kobj, attribute *attr, char *buf)
{
    bus_attribute *bus_attr = to_bus_attr(attr);
    subsys_private *sp = to_subsys_private(kobj);
    if (!bus_attr->show)
        return -EIO;
    return bus_attr->show(sp->bus, buf);
}

static ssize_t bus_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
    bus_attribute *bus_attr = to_bus_attr(attr);
    subsys_private *sp = to_subsys_private(kobj);
    if (!bus_attr->store)
        return -EIO;
    return bus_attr->store(sp->bus, buf, count);
}

static const sysfs_ops bus_sysfs_ops = { .show = bus_attr_show, .store = bus_attr_store };

static void bus_release(kobject *kobj)
{
    subsys_private *sp = to_subsys_private(kobj);
    // Cleared before the record is freed, so that bus_to_subsys answers null from then on and
    // later calls treat the bus as unregistered.
    sp->bus->p = nullptr;
    kfree(sp);
}

static const kobj_type bus_ktype = { .release = bus_release, .sysfs_ops = &bus_sysfs_ops };

// Only bus directories send their own events: the "devices" and "drivers"
// sets under a bus stay quiet.
static int bus_uevent_filter(const kobject *kobj)
{
    return get_ktype(kobj) == &bus_ktype;
}

static const kset_uevent_ops bus_uevent_ops = { .filter = bus_uevent_filter };

int bus_create_file(const bus_type *bus, bus_attribute *attr)
{
    subsys_private *sp = bus_get(bus);
    if (!sp)
        return -EINVAL;
    int error = sysfs_create_file(&sp->subsys.kobj, &attr->attr);
    bus_put(sp);
    return error;
}

void bus_remove_file(const bus_type *bus, bus_attribute *attr)
{
    subsys_private *sp = bus_get(bus);
    if (!sp)
        return;
    sysfs_remove_file(&sp->subsys.kobj, &attr->attr);
    bus_put(sp);
}

// ---- iteration ---------------------------------------------------------------------------

static device *next_device(klist_iter *i)
{
    // The iterator holds the node it stands on, and with it the list's device reference. The
    // returned device is therefore sure to stay only until the next step or klist_iter_exit.
    klist_node *n = klist_next(i);
    return n ? to_device_private_bus(n)->device : nullptr;
}

// The walk begins after start, not at it: with devices A, B, C and start A, fn sees B and C. A
// null start covers the whole list. The first nonzero answer of fn ends the walk and is returned;
// fn must take its own reference to keep a device for longer.
int bus_for_each_dev(const bus_type *bus, device *start, void *data, int (*fn)(device *dev, void *data))
{
    subsys_private *sp = bus_get(bus);
    if (!sp)
        return -EINVAL;
    klist_iter i;
    klist_iter_init_node(&sp->klist_devices, &i, start && start->p ? &start->p->bus_node : nullptr);
    int error = 0;
    device *dev;
    while (!error && (dev = next_device(&i)))
        error = fn(dev, data);
    klist_iter_exit(&i);
    bus_put(sp);
    return error;
}

device *bus_find_device(const bus_type *bus, device *start, const void *data,
                        int (*match)(device *dev, const void *data))
{
    subsys_private *sp = bus_get(bus);
    if (!sp)
        return nullptr;
    klist_iter i;
    klist_iter_init_node(&sp->klist_devices, &i, start && start->p ? &start->p->bus_node : nullptr);
    device *dev;
    // The reference is taken while the iterator still holds the device, because klist_iter_exit
    // gives that hold up. The caller must drop it with put_device. When nothing matches, the loop
    // ends with dev null and that is the result.
    while ((dev = next_device(&i)))
        if (match(dev, data) && get_device(dev))
            break;
    klist_iter_exit(&i);
    bus_put(sp);
    return dev;
}

static device_driver *next_driver(klist_iter *i)
{
    klist_node *n = klist_next(i);
    return n ? container_of(n, driver_private, bus_node)->driver : nullptr;
}

int bus_for_each_drv(const bus_type *bus, device_driver *start, void *data,
                     int (*fn)(device_driver *drv, void *data))
{
    subsys_private *sp = bus_get(bus);
    if (!sp)
        return -EINVAL;
    klist_iter i;
    klist_iter_init_node(&sp->klist_drivers, &i, start ? &start->p->bus_node : nullptr);
    int error = 0;
    device_driver *drv;
    // The next driver is fetched before error is tested. If fn fails on the first of three
    // drivers, the second is fetched but not passed to fn, and the error is returned.
    while ((drv = next_driver(&i)) && !error)
        error = fn(drv, data);
    klist_iter_exit(&i);
    bus_put(sp);
    return error;
}

device *subsys_find_device_by_id(const bus_type *bus, unsigned int id, device *hint)
{
    subsys_private *sp = bus_get(bus);
    if (!sp)
        return nullptr;
    klist_iter i;
    device *dev;
    // The hint pays off for a caller that asks for ids in list order: only the device right after
    // the hint is tried. If that one has another id, the whole list is searched from its head, so
    // an unhelpful hint costs one step.
    if (hint && hint->p) {
        klist_iter_init_node(&sp->klist_devices, &i, &hint->p->bus_node);
        dev = next_device(&i);
        if (dev && dev->id == id && get_device(dev)) {
            klist_iter_exit(&i);
            bus_put(sp);
            return dev;
        }
        klist_iter_exit(&i);
    }
    klist_iter_init_node(&sp->klist_devices, &i, nullptr);
    while ((dev = next_device(&i)))
        if (dev->id == id && get_device(dev))
            break;
    klist_iter_exit(&i);
    bus_put(sp);
    return dev;
}

// Takes a bus reference and keeps it in the iterator, so each init must be paired with
// subsys_dev_iter_exit, also when the walk has run to its end. The bus must be registered.
void subsys_dev_iter_init(subsys_dev_iter *iter, const bus_type *bus, device *start, const device_type *type)
{
    subsys_private *sp = bus_get(bus);
    klist_iter_init_node(&sp->klist_devices, &iter->ki, start && start->p ? &start->p->bus_node : nullptr);
    iter->type = type;
    iter->sp = sp;
}

device *subsys_dev_iter_next(subsys_dev_iter *iter)
{
    for (;;) {
        device *dev = next_device(&iter->ki);
        // A null type accepts each device; otherwise devices of other types are skipped. The
        // caller gets no reference of its own, so the device is held only until the iterator moves
        // on.
        if (!dev || !iter->type || iter->type == dev->type)
            return dev;
    }
}

void subsys_dev_iter_exit(subsys_dev_iter *iter)
{
    klist_iter_exit(&iter->ki);
    bus_put(iter->sp);
}

// Takes no reference, unlike bus_find_device: the pointer is good only while the bus stays
// registered. The same holds for bus_get_device_klist.
kset *bus_get_kset(const bus_type *bus)
{
    subsys_private *sp = bus_to_subsys(bus);
    return sp ? &sp->subsys : nullptr;
}

klist *bus_get_device_klist(const bus_type *bus)
{
    subsys_private *sp = bus_to_subsys(bus);
    return sp ? &sp->klist_devices : nullptr;
}

// ---- control files -----------------------------------------------------------------------

// The bus device named by a written line (a trailing newline ignored), with
// a reference, or null.
static device *bus_find_written_device(const bus_type *bus, const char *buf, size_t count)
{
    // Writing "dev0" with echo gives "dev0\n" and count 5; len drops from 5 to 4 and the lookup
    // uses "dev0". Only one newline is cut, and a zero byte inside the buffer ends the name early.
    size_t len = strnlen(buf, count);
    if (len && buf[len - 1] == '\n')
        len--;
    // The lookup needs a terminated string and buf is const, hence the copy. If the allocation
    // fails, the callers report -ENODEV just as for an unknown name.
    char *name = kstrndup(buf, len, GFP_KERNEL);
    if (!name)
        return nullptr;
    device *dev = bus_find_device_by_name(bus, nullptr, name);
    kfree(name);
    return dev;
}

static ssize_t unbind_store(device_driver *drv, const char *buf, size_t count)
{
    device *dev = bus_find_written_device(drv->bus, buf, count);
    ssize_t err = -ENODEV;
    // A device that is unbound or bound to another driver is left alone, and the write fails with
    // -ENODEV.
    if (dev && dev->driver == drv) {
        device_driver_detach(dev);
        err = count;
    }
    put_device(dev);
    return err;
}
static DRIVER_ATTR_WO(unbind);

static ssize_t bind_store(device_driver *drv, const char *buf, size_t count)
{
    device *dev = bus_find_written_device(drv->bus, buf, count);
    ssize_t err = -ENODEV;
    // any nonzero answer of the bus's match, an error included, accepts
    if (dev && driver_match_device(drv, dev)) {
        err = device_driver_attach(drv, dev);
        // A store reports the bytes it consumed, so the zero that means success must become count;
        // returning 0 would look as if nothing had been written.
        if (!err)
            err = count;
    }
    put_device(dev);
    return err;
}
static DRIVER_ATTR_WO(bind);

static ssize_t drivers_autoprobe_show(const bus_type *bus, char *buf)
{
    return sysfs_emit(buf, "%d\n", bus->p->drivers_autoprobe);
}

static ssize_t drivers_autoprobe_store(const bus_type *bus, const char *buf, size_t count)
{
    // Only the first character counts: "0" turns probing off, and "1" or "no" turns it on. The
    // flag is read by bus_probe_device and bus_add_driver when something is added, so changing it
    // neither binds nor unbinds what is already there.
    bus->p->drivers_autoprobe = buf[0] != '0';
    return count;
}

static ssize_t drivers_probe_store(const bus_type *bus, const char *buf, size_t count)
{
    device *dev = bus_find_written_device(bus, buf, count);
    if (!dev)
        return -ENODEV;
    ssize_t err = count;
    // The helper reports 0 also when no driver took the device or when it was bound already, so
    // those writes succeed. Each negative error becomes -EINVAL.
    if (bus_rescan_devices_helper(dev, nullptr) < 0)
        err = -EINVAL;
    put_device(dev);
    return err;
}

static BUS_ATTR_RW(drivers_autoprobe);
static BUS_ATTR_WO(drivers_probe);

static ssize_t bus_uevent_store(const bus_type *bus, const char *buf, size_t count)
{
    int ret = kobject_synth_uevent(&bus->p->subsys.kobj, buf, count);
    return ret ? ret : (ssize_t)count;
}
// the file is called "uevent" in every bus directory
static bus_attribute bus_attr_uevent = { { "uevent", 0200 }, nullptr, bus_uevent_store };

static ssize_t uevent_store(device_driver *drv, const char *buf, size_t count)
{
    int ret = kobject_synth_uevent(&drv->p->kobj, buf, count);
    return ret ? ret : (ssize_t)count;
}
static DRIVER_ATTR_WO(uevent);

// ---- devices -----------------------------------------------------------------------------

int bus_add_device(device *dev)
{
    // A device without a registered bus is no error: there is nothing to add, and the caller goes
    // on.
    subsys_private *sp = bus_get(dev->bus);
    if (!sp)
        return 0;
    pr_debug("bus: '%s': add device %s\n", sp->bus->name, dev_name(dev));
    int error = device_add_groups(dev, sp->bus->dev_groups);
    if (error)
        goto out_put;
    error = sysfs_create_link(&sp->devices_kset->kobj, &dev->kobj, dev_name(dev));
    if (error)
        goto out_groups;
    error = sysfs_create_link(&dev->kobj, &sp->subsys.kobj, "subsystem");
    if (error)
        goto out_subsys;
    // Joins the list last, once its groups and links exist, so a walk of the bus never meets a
    // half-added device. The list's get hook takes a device reference here.
    klist_add_tail(&dev->p->bus_node, &sp->klist_devices);
    // the bus reference is held until bus_remove_device
    return 0;

out_subsys:
    sysfs_remove_link(&sp->devices_kset->kobj, dev_name(dev));
out_groups:
    device_remove_groups(dev, sp->bus->dev_groups);
out_put:
    bus_put(sp);
    return error;
}

void bus_probe_device(device *dev)
{
    subsys_private *sp = bus_get(dev->bus);
    if (!sp)
        return;
    // Turning autoprobe off skips only the driver binding; the interfaces below are told about the
    // device either way.
    if (sp->drivers_autoprobe)
        device_initial_probe(dev);
    // Keeps the interface list stable during the walk. The add_dev callbacks run with the mutex
    // held, so they must not register or unregister an interface on this bus, which would lock it
    // again.
    mutex_lock(&sp->mutex);
    subsys_interface *sif;
    list_for_each_entry(sif, &sp->interfaces, node)
        if (sif->add_dev)
            (void)sif->add_dev(dev, sif); // an interface that fails only misses this device
    mutex_unlock(&sp->mutex);
    bus_put(sp);
}

void bus_remove_device(device *dev)
{
    subsys_private *sp = bus_get(dev->bus);
    if (!sp)
        return;
    // The interfaces hear of the removal first, while the device still has its links, its groups
    // and its driver.
    mutex_lock(&sp->mutex);
    subsys_interface *sif;
    list_for_each_entry(sif, &sp->interfaces, node)
        if (sif->remove_dev)
            sif->remove_dev(dev, sif);
    mutex_unlock(&sp->mutex);

    sysfs_remove_link(&dev->kobj, "subsystem");
    sysfs_remove_link(&sp->devices_kset->kobj, dev_name(dev));
    device_remove_groups(dev, dev->bus->dev_groups);
    // Taking the node off drops the list's device reference through the put hook, so it must
    // happen only once. It comes before the driver is released, so that a new walk such as
    // bus_rescan_devices no longer finds the device and binds it again.
    if (klist_node_attached(&dev->p->bus_node))
        klist_del(&dev->p->bus_node);
    pr_debug("bus: '%s': remove device %s\n", dev->bus->name, dev_name(dev));
    device_release_driver(dev);
    // once for this call, once for the reference bus_add_device kept
    bus_put(sp);
    bus_put(sp);
}

// ---- drivers -----------------------------------------------------------------------------

static int add_bind_files(device_driver *drv)
{
    // Creates both files or neither: if bind fails, unbind is taken away again.
    int ret = driver_create_file(drv, &driver_attr_unbind);
    if (ret == 0) {
        ret = driver_create_file(drv, &driver_attr_bind);
        if (ret)
            driver_remove_file(drv, &driver_attr_unbind);
    }
    return ret;
}

static void remove_bind_files(device_driver *drv)
{
    driver_remove_file(drv, &driver_attr_bind);
    driver_remove_file(drv, &driver_attr_unbind);
}

int bus_add_driver(device_driver *drv)
{
    subsys_private *sp = bus_get(drv->bus);
    if (!sp)
        return -EINVAL;
    pr_debug("bus: '%s': add driver %s\n", sp->bus->name, drv->name);

    driver_private *priv = (driver_private *)kzalloc(sizeof(*priv), GFP_KERNEL);
    if (!priv) {
        bus_put(sp);
        return -ENOMEM;
    }
    klist_init(&priv->klist_devices, nullptr, nullptr);
    priv->driver = drv;
    drv->p = priv;
    // With the kset set and no parent given, kobject_init_and_add puts the directory under the
    // bus's "drivers". The links between drv and priv are made before that, because the attribute
    // callbacks follow them.
    priv->kobj.kset = sp->drivers_kset;
    int error = kobject_init_and_add(&priv->kobj, &driver_ktype, nullptr, "%s", drv->name);
    if (error)
        goto out_put;

    // The driver is listed before driver_attach walks the devices. Devices already on the bus are
    // met by that walk, and ones that arrive later find the driver in the list, so neither order
    // of arrival loses a pair.
    klist_add_tail(&priv->bus_node, &sp->klist_drivers);
    if (sp->drivers_autoprobe) {
        error = driver_attach(drv);
        if (error)
            goto out_del_list;
    }
    module_add_driver(drv->owner, drv);

    // the driver works without these files: report and go on
    if (driver_create_file(drv, &driver_attr_uevent))
        pr_err("%s: uevent attr (%s) failed\n", "bus_add_driver", drv->name);
    if (driver_add_groups(drv, sp->bus->drv_groups))
        pr_err("%s: driver_add_groups(%s) failed\n", "bus_add_driver", drv->name);
    if (!drv->suppress_bind_attrs && add_bind_files(drv))
        pr_err("%s: add_bind_files(%s) failed\n", "bus_add_driver", drv->name);
    return 0;

out_del_list:
    klist_del(&priv->bus_node);
out_put:
    // Once kobject_init_and_add has been called, even if it failed, the record is reference
    // counted. It must go through this put, whose driver_release frees it, and not through kfree.
    kobject_put(&priv->kobj);
    drv->p = nullptr;
    bus_put(sp);
    return error;
}

void bus_remove_driver(device_driver *drv)
{
    // No new reference is taken, since the one from bus_add_driver is still held until the end of
    // this function.
    subsys_private *sp = bus_to_subsys(drv->bus);
    if (!sp)
        return;
    pr_debug("bus: '%s': remove driver %s\n", drv->bus->name, drv->name);
    if (!drv->suppress_bind_attrs)
        remove_bind_files(drv);
    driver_remove_groups(drv, drv->bus->drv_groups);
    driver_remove_file(drv, &driver_attr_uevent);
    // Unlike klist_del, klist_remove waits until the node is really gone, so a bus_for_each_drv
    // walk standing on this driver has moved on before the driver is detached and its record
    // released.
    klist_remove(&drv->p->bus_node);
    driver_detach(drv);
    module_remove_driver(drv);
    kobject_put(&drv->p->kobj);
    // the record may go with that put: an unregistered driver has no private part
    drv->p = nullptr;
    // the reference bus_add_driver took
    bus_put(sp);
}

// ---- rescans -----------------------------------------------------------------------------

int bus_rescan_devices_helper(device *dev, void *data)
{
    // Stays 0 for a device that already has a driver. device_attach answers 1 when it bound one
    // and 0 when none fitted; both are folded into 0 below, and only a negative error gets
    // through.
    int ret = 0;
    if (!dev->driver) {
        if (dev->parent && dev->bus->lock_parent_on_bind)
            device_lock(dev->parent);
        ret = device_attach(dev);
        if (dev->parent && dev->bus->lock_parent_on_bind)
            device_unlock(dev->parent);
    }
    return ret < 0 ? ret : 0;
}

int bus_rescan_devices(const bus_type *bus)
{
    // The callback answers 0 for each device, since any other value would end the walk. What
    // remains is 0, or -EINVAL for a bus that is not registered.
    return bus_for_each_dev(bus, nullptr, nullptr, [](device *dev, void *) {
        (void)bus_rescan_devices_helper(dev, nullptr); // one device's failure does not stop the rescan
        return 0;
    });
}

// Detaches the current driver, if any, and then offers the device to the bus afresh, so the same
// driver may well bind it again. A result of 0 does not mean that a driver was found.
int device_reprobe(device *dev)
{
    if (dev->driver)
        device_driver_detach(dev);
    return bus_rescan_devices_helper(dev, nullptr);
}

// ---- registration ------------------------------------------------------------------------

static void klist_devices_get(klist_node *n)
{
    // Together with klist_devices_put this makes the device list own a reference on each member,
    // so a device cannot be freed while it is listed or while an iterator stands on it.
    get_device(to_device_private_bus(n)->device);
}

static void klist_devices_put(klist_node *n)
{
    put_device(to_device_private_bus(n)->device);
}

int bus_register(const bus_type *bus)
{
    subsys_private *priv = (subsys_private *)kzalloc(sizeof(*priv), GFP_KERNEL);
    if (!priv)
        return -ENOMEM;
    priv->bus = bus;
    // Set this early because bus_create_file below finds the record through bus->p and would fail
    // with -EINVAL without it.
    bus->p = priv;
    BLOCKING_INIT_NOTIFIER_HEAD(&priv->bus_notifier);

    int retval = kobject_set_name(&priv->subsys.kobj, "%s", bus->name);
    if (retval)
        goto out_free;
    priv->subsys.kobj.kset = bus_kset;
    priv->subsys.kobj.ktype = &bus_ktype;
    priv->drivers_autoprobe = 1;
    retval = kset_register(&priv->subsys);
    if (retval)
        goto out_free;

    retval = bus_create_file(bus, &bus_attr_uevent);
    if (retval)
        goto bus_uevent_fail;
    priv->devices_kset = kset_create_and_add("devices", nullptr, &priv->subsys.kobj);
    if (!priv->devices_kset) {
        retval = -ENOMEM;
        goto bus_devices_fail;
    }
    priv->drivers_kset = kset_create_and_add("drivers", nullptr, &priv->subsys.kobj);
    if (!priv->drivers_kset) {
        retval = -ENOMEM;
        goto bus_drivers_fail;
    }
    // The lists and the mutex must be ready before the control files appear: a write to
    // drivers_probe searches klist_devices as soon as its file exists.
    INIT_LIST_HEAD(&priv->interfaces);
    mutex_init(&priv->mutex);
    klist_init(&priv->klist_devices, klist_devices_get, klist_devices_put);
    // The driver list needs no hooks because it takes no references; bus_remove_driver waits for
    // walkers with klist_remove instead.
    klist_init(&priv->klist_drivers, nullptr, nullptr);

    retval = bus_create_file(bus, &bus_attr_drivers_probe);
    if (retval)
        goto bus_probe_files_fail;
    retval = bus_create_file(bus, &bus_attr_drivers_autoprobe);
    if (retval)
        goto bus_autoprobe_fail;
    retval = sysfs_create_groups(&priv->subsys.kobj, bus->bus_groups);
    if (retval)
        goto bus_groups_fail;
    pr_debug("bus: '%s': registered\n", bus->name);
    return 0;

// The labels undo the steps in reverse, each falling through to the next. If the drivers_autoprobe
// file fails, for instance, drivers_probe goes first, then the "drivers" and "devices" sets, then
// the uevent file, and last the bus directory.
bus_groups_fail:
    bus_remove_file(bus, &bus_attr_drivers_autoprobe);
bus_autoprobe_fail:
    bus_remove_file(bus, &bus_attr_drivers_probe);
bus_probe_files_fail:
    kset_unregister(priv->drivers_kset);
bus_drivers_fail:
    kset_unregister(priv->devices_kset);
bus_devices_fail:
    bus_remove_file(bus, &bus_attr_uevent);
bus_uevent_fail:
    // the kset's release frees the private part and clears the bus's
    kset_unregister(&priv->subsys);
    return retval;
out_free:
    kfree(priv->subsys.kobj.name);
    kfree(priv);
    bus->p = nullptr;
    return retval;
}

void bus_unregister(const bus_type *bus)
{
    subsys_private *sp = bus_get(bus);
    if (!sp)
        return;
    pr_debug("bus: '%s': unregistering\n", bus->name);
    // The root device exists only for buses set up through subsys_register, which stores it here.
    if (bus->dev_root)
        device_unregister(bus->dev_root);
    sysfs_remove_groups(&sp->subsys.kobj, bus->bus_groups);
    bus_remove_file(bus, &bus_attr_drivers_autoprobe);
    bus_remove_file(bus, &bus_attr_drivers_probe);
    kset_unregister(sp->drivers_kset);
    kset_unregister(sp->devices_kset);
    bus_remove_file(bus, &bus_attr_uevent);
    // Drops the registration's own reference. The one taken at the top keeps sp valid up to the
    // bus_put below, and the record outlives even that while devices, drivers or interfaces still
    // hold references on the bus.
    kset_unregister(&sp->subsys);
    bus_put(sp);
}

int bus_register_notifier(const bus_type *bus, notifier_block *nb)
{
    subsys_private *sp = bus_get(bus);
    if (!sp)
        return -EINVAL;
    // The bus reference covers only this call, while the chain keeps pointing at nb. The block
    // must therefore stay in place until bus_unregister_notifier.
    int ret = blocking_notifier_chain_register(&sp->bus_notifier, nb);
    bus_put(sp);
    return ret;
}

int bus_unregister_notifier(const bus_type *bus, notifier_block *nb)
{
    subsys_private *sp = bus_get(bus);
    if (!sp)
        return -EINVAL;
    int ret = blocking_notifier_chain_unregister(&sp->bus_notifier, nb);
    bus_put(sp);
    return ret;
}

// An insertion sort that relinks the nodes directly, so no get or put hook runs and the reference
// counts stay as they are. Equal devices end up in reverse order: keys 2, 1a, 1b become 1b, 1a, 2,
// because 1b is placed before the first entry it compares equal to.
void bus_sort_breadthfirst(const bus_type *bus, int (*compare)(const device *a, const device *b))
{
    subsys_private *sp = bus_get(bus);
    if (!sp)
        return;
    LIST_HEAD(sorted);
    klist *devices = &sp->klist_devices;
    // Held for the whole sort, so compare must not sleep or use this device list through the klist
    // calls, which take the same lock.
    spin_lock(&devices->k_lock);
    while (!list_empty(&devices->k_list)) {
        device_private_record *p = to_device_private_bus(list_first_entry(&devices->k_list, klist_node, n_node));
        list_head *pos = &sorted;
        device_private_record *b;
        list_for_each_entry(b, &sorted, bus_node.n_node) {
            if (compare(p->device, b->device) <= 0) {
                pos = &b->bus_node.n_node;
                break;
            }
        }
        // before the first entry it does not follow, or at the end
        list_move_tail(&p->bus_node.n_node, pos);
    }
    list_splice_init(&sorted, &devices->k_list);
    spin_unlock(&devices->k_lock);
    bus_put(sp);
}

// ---- subsystems --------------------------------------------------------------------------

int subsys_interface_register(subsys_interface *sif)
{
    if (!sif || !sif->subsys)
        return -ENODEV;
    subsys_private *sp = bus_get(sif->subsys);
    if (!sp)
        return -ENODEV;
    // the bus reference stays until the interface is unregistered
    mutex_lock(&sp->mutex);
    list_add_tail(&sif->node, &sp->interfaces);
    // Devices already on the bus are replayed here, and later ones arrive through
    // bus_probe_device. That function takes the same mutex, so it cannot walk the interfaces
    // halfway through the replay.
    if (sif->add_dev) {
        subsys_dev_iter iter;
        subsys_dev_iter_init(&iter, sif->subsys, nullptr, nullptr);
        device *dev;
        while ((dev = subsys_dev_iter_next(&iter)))
            (void)sif->add_dev(dev, sif); // a failed device only misses the interface
        subsys_dev_iter_exit(&iter);
    }
    mutex_unlock(&sp->mutex);
    return 0;
}

void subsys_interface_unregister(subsys_interface *sif)
{
    if (!sif || !sif->subsys)
        return;
    // Uses the reference kept since registration, so an interface must be unregistered only once
    // and only after a successful register.
    subsys_private *sp = bus_to_subsys(sif->subsys);
    if (!sp)
        return;
    mutex_lock(&sp->mutex);
    list_del_init(&sif->node);
    // Each device still on the bus is handed to remove_dev, the counterpart of the replay at
    // registration. As the mutex is held throughout, bus_probe_device and bus_remove_device no
    // longer call the interface once this function has returned.
    if (sif->remove_dev) {
        subsys_dev_iter iter;
        subsys_dev_iter_init(&iter, sif->subsys, nullptr, nullptr);
        device *dev;
        while ((dev = subsys_dev_iter_next(&iter)))
            sif->remove_dev(dev, sif);
        subsys_dev_iter_exit(&iter);
    }
    mutex_unlock(&sp->mutex);
    // the reference subsys_interface_register kept
    bus_put(sp);
}

static void system_root_device_release(device *dev)
{
    kfree(dev);
}

static int subsys_register(const bus_type *subsys, const attribute_group **groups, kobject *parent_of_root)
{
    int err = bus_register(subsys);
    if (err < 0)
        return err;
    device *dev = (device *)kzalloc(sizeof(*dev), GFP_KERNEL);
    if (!dev) {
        err = -ENOMEM;
        goto err_dev;
    }
    err = dev_set_name(dev, "%s", subsys->name);
    if (err < 0) {
        // The device has not been through device_register yet, so it is not reference counted and
        // is freed directly.
        kfree(dev);
        goto err_dev;
    }
    dev->kobj.parent = parent_of_root;
    dev->groups = groups;
    dev->release = system_root_device_release;
    err = device_register(dev);
    if (err < 0) {
        // After device_register, even a failed one, the memory belongs to the reference count. The
        // put ends in system_root_device_release, which frees it; a kfree here would free it
        // twice.
        put_device(dev);
        goto err_dev;
    }
    // Recorded only after success, so that bus_unregister takes the root device down with the bus.
    subsys->dev_root = dev;
    return 0;
err_dev:
    bus_unregister(subsys);
    return err;
}

int subsys_system_register(const bus_type *subsys, const attribute_group **groups)
{
    return subsys_register(subsys, groups, &system_kset->kobj);
}

int subsys_virtual_register(const bus_type *subsys, const attribute_group **groups)
{
    // The directory is made on first use, so this can fail before any bus has been registered, and
    // there is nothing to undo.
    kobject *virtual_dir = virtual_device_parent(nullptr);
    if (!virtual_dir)
        return -ENOMEM;
    return subsys_register(subsys, groups, virtual_dir);
}

// Must run before the first bus_register, which places each bus in bus_kset. It needs devices_kset
// to exist already, since "system" is created beneath it.
int buses_init(void)
{
    bus_kset = kset_create_and_add("bus", &bus_uevent_ops, nullptr);
    if (!bus_kset)
        return -ENOMEM;
    system_kset = kset_create_and_add("system", nullptr, &devices_kset->kobj);
    if (!system_kset)
        return -ENOMEM;
    return 0;
}
