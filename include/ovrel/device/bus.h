#pragma once
// Buses: a bus type groups devices and the drivers that can bind to them by
// the bus's matching rules. Registering one makes /sys/bus/NAME with its
// "devices" and "drivers" directories and control files.
#include <ovrel/types.h>
#include <ovrel/compiler.h>
#include <ovrel/kobject.h>
#include <ovrel/list.h>
#include <ovrel/klist.h>

struct device;
struct device_driver;
struct device_type;
struct kobj_uevent_env;
struct notifier_block;
struct subsys_private;
struct dev_pm_ops;
struct iommu_ops;

// The power-management event a legacy suspend callback is told about.
// FIXME: moves to the power-management header once that subsystem lands.
struct pm_message {
    int event;
};
typedef pm_message pm_message_t;
#define PM_EVENT_FREEZE 0x0001
#define PM_EVENT_SUSPEND 0x0002
#define PM_EVENT_HIBERNATE 0x0004

// A bus implementation. Answers of match: 0 no match, positive match,
// -EPROBE_DEFER the bus cannot decide yet, another negative value an error.
struct bus_type {
    const char *name;
    const char *dev_name;          // prefix of generated device names ("%s%u" with dev->id)
    // set at registration, also in a bus object that is otherwise constant
    mutable device *dev_root;      // root device of a system or virtual subsystem
    const attribute_group **bus_groups;
    const attribute_group **dev_groups;
    const attribute_group **drv_groups;
    int (*match)(device *dev, const device_driver *drv);
    int (*uevent)(const device *dev, kobj_uevent_env *env);
    int (*probe)(device *dev);
    void (*sync_state)(device *dev);
    void (*remove)(device *dev);
    void (*shutdown)(device *dev);
    int (*online)(device *dev);
    int (*offline)(device *dev);
    int (*suspend)(device *dev, pm_message_t state);
    int (*resume)(device *dev);
    int (*num_vf)(device *dev);
    int (*dma_configure)(device *dev);
    void (*dma_cleanup)(device *dev);
    const dev_pm_ops *pm;
    const iommu_ops *iommu_ops;
    mutable subsys_private *p;     // the driver core's part, made by bus_register
    bool lock_parent_on_bind;      // lock the parent device around probing and unbinding
};

// A file of a bus directory.
struct bus_attribute {
    attribute attr;
    ssize_t (*show)(const bus_type *bus, char *buf);
    ssize_t (*store)(const bus_type *bus, const char *buf, size_t count);
};
#define BUS_ATTR_RW(_name) \
    bus_attribute bus_attr_##_name = { { #_name, 0644 }, _name##_show, _name##_store }
#define BUS_ATTR_RO(_name) bus_attribute bus_attr_##_name = { { #_name, 0444 }, _name##_show, nullptr }
#define BUS_ATTR_WO(_name) bus_attribute bus_attr_##_name = { { #_name, 0200 }, nullptr, _name##_store }

// Events of a bus's notifier chain; the data is the device.
#define BUS_NOTIFY_ADD_DEVICE 0x00000001     // device added
#define BUS_NOTIFY_DEL_DEVICE 0x00000002     // device about to be deleted
#define BUS_NOTIFY_REMOVED_DEVICE 0x00000003 // device deleted
#define BUS_NOTIFY_BIND_DRIVER 0x00000004    // driver about to bind
#define BUS_NOTIFY_BOUND_DRIVER 0x00000005   // driver bound
#define BUS_NOTIFY_UNBIND_DRIVER 0x00000006  // driver about to unbind
#define BUS_NOTIFY_UNBOUND_DRIVER 0x00000007 // driver unbound
#define BUS_NOTIFY_DRIVER_NOT_BOUND 0x00000008 // driver failed to bind

// Callbacks run for every device of a bus (present and future).
struct subsys_interface {
    const char *name;
    const bus_type *subsys;
    list_head node;
    int (*add_dev)(device *dev, subsys_interface *sif);
    void (*remove_dev)(device *dev, subsys_interface *sif);
};

[[nodiscard]] int bus_register(const bus_type *bus);
void bus_unregister(const bus_type *bus);
[[nodiscard]] int bus_rescan_devices(const bus_type *bus);
[[nodiscard]] int subsys_system_register(const bus_type *subsys, const attribute_group **groups);
[[nodiscard]] int subsys_virtual_register(const bus_type *subsys, const attribute_group **groups);

int bus_register_notifier(const bus_type *bus, notifier_block *nb);
int bus_unregister_notifier(const bus_type *bus, notifier_block *nb);

[[nodiscard]] int bus_create_file(const bus_type *bus, bus_attribute *attr);
void bus_remove_file(const bus_type *bus, bus_attribute *attr);

// Walks the bus's devices after start (all when null), stopping at the first
// nonzero answer of fn, which is returned.
int bus_for_each_dev(const bus_type *bus, device *start, void *data, int (*fn)(device *dev, void *data));
// The first device match accepts, with a reference (put_device), or null.
device *bus_find_device(const bus_type *bus, device *start, const void *data,
                        int (*match)(device *dev, const void *data));
int bus_for_each_drv(const bus_type *bus, device_driver *start, void *data,
                     int (*fn)(device_driver *drv, void *data));
// The device with dev->id == id, looking first after hint; with a reference.
device *subsys_find_device_by_id(const bus_type *bus, unsigned int id, device *hint);
void bus_sort_breadthfirst(const bus_type *bus, int (*compare)(const device *a, const device *b));

int subsys_interface_register(subsys_interface *sif);
void subsys_interface_unregister(subsys_interface *sif);

// Walks a bus's devices, only those of one device type when type is set.
struct subsys_dev_iter {
    klist_iter ki;
    const device_type *type;
    subsys_private *sp;
};
void subsys_dev_iter_init(subsys_dev_iter *iter, const bus_type *bus, device *start, const device_type *type);
device *subsys_dev_iter_next(subsys_dev_iter *iter);
void subsys_dev_iter_exit(subsys_dev_iter *iter);

kset *bus_get_kset(const bus_type *bus);
klist *bus_get_device_klist(const bus_type *bus);

// Detaches the device's driver if any and tries to bind it again.
[[nodiscard]] int device_reprobe(device *dev);

// Match helpers for bus_find_device and its relatives.
int device_match_name(device *dev, const void *name);
int device_match_of_node(device *dev, const void *np);
int device_match_fwnode(device *dev, const void *fwnode);
int device_match_devt(device *dev, const void *devt);
int device_match_any(device *dev, const void *unused);
static inline device *bus_find_device_by_name(const bus_type *bus, device *start, const char *name)
{
    return bus_find_device(bus, start, name, device_match_name);
}

// Called by the device core at the fixed points of adding and deleting a
// device, and by driver registration.
[[nodiscard]] int bus_add_device(device *dev);
void bus_probe_device(device *dev);
void bus_remove_device(device *dev);
[[nodiscard]] int bus_add_driver(device_driver *drv);
void bus_remove_driver(device_driver *drv);
// Sends a bus notifier event about dev (no-op without bus).
void bus_notify(device *dev, unsigned long value);

// Start-up: /sys/bus and /sys/devices/system.
int buses_init(void);
