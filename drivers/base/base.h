#pragma once
// Driver-core internal records: the private parts of buses, classes,
// drivers and devices. Only drivers/base includes this.
#include <ovrel/device.h>
#include <ovrel/klist.h>
#include <ovrel/notifier.h>
#include <ovrel/mutex.h>
#include <ovrel/sprintf.h>

struct bus_type;
struct device_driver;

// The private part of a bus or a class, allocated zeroed at registration.
struct subsys_private {
    kset subsys;                       // /sys/bus/NAME or /sys/class/NAME
    kset *devices_kset;                // the bus's "devices" kset
    list_head interfaces;              // subsystem (class) interfaces
    struct mutex mutex;                // the subsystem mutex
    kset *drivers_kset;                // the bus's "drivers" kset
    klist klist_devices;               // member devices (get/put take device references)
    klist klist_drivers;               // the bus's drivers
    blocking_notifier_head bus_notifier;
    unsigned int drivers_autoprobe : 1;
    const bus_type *bus;               // back pointer (buses)
    kset glue_dirs;                    // glue directories (classes)
    const class_ *class_;              // back pointer (classes)
};
static inline subsys_private *to_subsys_private(kobject *kobj)
{
    return container_of(kobj, subsys_private, subsys.kobj);
}

// The private part of a device, created by device_add.
struct device_private_record {
    klist klist_children;
    klist_node parent_node;            // in the parent's children
    klist_node driver_node;            // in the driver's devices
    klist_node bus_node;               // in the bus's devices
    klist_node class_node;             // in the class's devices
    list_head deferred_link;           // in the pending or active deferred-probe list
    const device_driver *pending_async_driver; // chosen for an asynchronous attach not yet run
    char *deferred_reason;             // why the last probe deferred, or null
    device *device;                    // back pointer
    u8 deleted : 1;                    // set by device_del: never probe again
};
#define to_device_private_parent(obj) container_of(obj, device_private_record, parent_node)
#define to_device_private_driver(obj) container_of(obj, device_private_record, driver_node)
#define to_device_private_bus(obj) container_of(obj, device_private_record, bus_node)
#define to_device_private_class(obj) container_of(obj, device_private_record, class_node)

// ---- buses and drivers --------------------------------------------------------------

// The private part of a driver, allocated zeroed by bus_add_driver; its
// kobject is the driver's directory and its release frees the record.
struct module_kobject;
struct driver_private {
    kobject kobj;                      // /sys/bus/BUS/drivers/NAME
    klist klist_devices;               // bound devices, via their driver node
    klist_node bus_node;               // in the bus's driver klist
    module_kobject *mkobj;             // the module object of a built-in driver
    device_driver *driver;             // back pointer
};
#define to_driver(obj) container_of(obj, driver_private, kobj)

#ifndef dev_dbg
#define dev_dbg(dev, fmt, ...) dev_printk(KERN_DEBUG, dev, fmt, ##__VA_ARGS__)
#endif

// The bus's match answer for the pair: a bus without match matches all.
static inline int driver_match_device(const device_driver *drv, device *dev);
// The private part of a registered bus, or null.
subsys_private *bus_to_subsys(const bus_type *bus);
// The deferral reason of a device (a copy the caller frees) and whether it
// is on the pending list.
char *driver_deferred_probe_reason(device *dev, bool *pending);
// Set only while wait_for_init_devices_probe runs.
extern bool supplier_check_lenient;
int platform_bus_init(void);
int buses_init(void);
// Binds an unbound device (the parent locked when the bus asks); 0 or a
// negative binding error.
int bus_rescan_devices_helper(device *dev, void *data);
// The /sys/devices/virtual directory (made on first use), or null.
kobject *virtual_device_parent(device *dev);

// The devices kset uevent hook, used for "uevent" files.
extern const kset_uevent_ops device_uevent_ops;
// Tests whether a kobject is the kobject of a device.
bool kobj_is_device(const kobject *kobj);

// Bus helpers that need the driver record.
#include <ovrel/device/driver.h>
static inline int driver_match_device(const device_driver *drv, device *dev)
{
    return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}
