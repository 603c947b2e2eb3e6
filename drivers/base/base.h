#pragma once
// Driver-core internal records: the private parts of buses, classes,
// drivers and devices. Only drivers/base includes this.
#include <ovrel/device.h>
#include <ovrel/klist.h>
#include <ovrel/notifier.h>
#include <ovrel/mutex.h>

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

// The private part of a driver.
// FIXME: the driver layer adds its fields here (kobject, devices klist, bus node).
struct driver_private;

// Records the formatted deferral reason of a probe (dev_err_probe).
void device_set_deferred_probe_reason(const device *dev, va_format *vaf);

// The devices kset uevent hook, used for "uevent" files.
extern const kset_uevent_ops device_uevent_ops;
// Tests whether a kobject is the kobject of a device.
bool kobj_is_device(const kobject *kobj);
