#pragma once
// Device drivers: registered with one bus, shown as /sys/bus/BUS/drivers/NAME,
// bound to the bus's matching devices. Also the system-core operations run
// with interrupts off late in suspend, early in resume and at shutdown.
#include <ovrel/types.h>
#include <ovrel/compiler.h>
#include <ovrel/kobject.h>
#include <ovrel/list.h>
#include <ovrel/device/bus.h>
#include <stdarg.h>

struct device;
struct module;
struct driver_private;
struct of_device_id;
struct acpi_device_id;

// How a driver wants to be probed.
enum probe_type {
    PROBE_DEFAULT_STRATEGY = 0,     // the "driver_async_probe=" list and the module decide
    PROBE_PREFER_ASYNCHRONOUS = 1,
    PROBE_FORCE_SYNCHRONOUS = 2,
};

struct device_driver {
    const char *name;
    const bus_type *bus;
    module *owner;
    const char *mod_name;           // the built-in module it belongs to
    bool suppress_bind_attrs;       // no "bind"/"unbind" files
    probe_type probe_preference;
    const of_device_id *of_match_table;
    const acpi_device_id *acpi_match_table;
    int (*probe)(device *dev);
    void (*sync_state)(device *dev);
    int (*remove)(device *dev);
    void (*shutdown)(device *dev);
    int (*suspend)(device *dev, pm_message_t state);
    int (*resume)(device *dev);
    const attribute_group **groups;
    const attribute_group **bound_device_groups; // added to each bound device
    const dev_pm_ops *pm;
    void (*coredump)(device *dev);
    driver_private *p;              // the driver core's part, made at registration
};

// A file of a driver directory.
struct driver_attribute {
    attribute attr;
    ssize_t (*show)(device_driver *driver, char *buf);
    ssize_t (*store)(device_driver *driver, const char *buf, size_t count);
};
#define DRIVER_ATTR_RW(_name) \
    driver_attribute driver_attr_##_name = { { #_name, 0644 }, _name##_show, _name##_store }
#define DRIVER_ATTR_RO(_name) \
    driver_attribute driver_attr_##_name = { { #_name, 0444 }, _name##_show, nullptr }
#define DRIVER_ATTR_WO(_name) \
    driver_attribute driver_attr_##_name = { { #_name, 0200 }, nullptr, _name##_store }

[[nodiscard]] int driver_register(device_driver *drv);
void driver_unregister(device_driver *drv);
// The registered driver of that name on the bus, without a reference.
device_driver *driver_find(const char *name, const bus_type *bus);
int driver_for_each_device(device_driver *drv, device *start, void *data,
                           int (*fn)(device *dev, void *data));
device *driver_find_device(const device_driver *drv, device *start, const void *data,
                           int (*match)(device *dev, const void *data));
[[nodiscard]] int driver_create_file(const device_driver *drv, const driver_attribute *attr);
void driver_remove_file(const device_driver *drv, const driver_attribute *attr);
[[nodiscard]] int driver_add_groups(const device_driver *drv, const attribute_group **groups);
void driver_remove_groups(const device_driver *drv, const attribute_group **groups);
// Replaces *override (a bus's per-device forced driver name) with the text
// up to its first newline; an empty text or a lone newline clears it.
[[nodiscard]] int driver_set_override(device *dev, const char **override, const char *s, size_t len);
void module_add_driver(module *mod, const device_driver *drv);
void module_remove_driver(const device_driver *drv);

// ---- binding ------------------------------------------------------------------------
// 1 bound (or already was), 0 no driver bound, a negative error.
[[nodiscard]] int device_attach(device *dev);
void device_initial_probe(device *dev);
[[nodiscard]] int driver_attach(const device_driver *drv);
[[nodiscard]] int device_driver_attach(const device_driver *drv, device *dev);
[[nodiscard]] int device_bind_driver(device *dev);
void device_release_driver(device *dev);
void device_driver_detach(device *dev);
void device_release_driver_internal(device *dev, const device_driver *drv, device *parent);
void driver_detach(const device_driver *drv);
bool device_is_bound(device *dev);
// -EBUSY while a probe runs, else 0.
int driver_probe_done(void);
void wait_for_device_probe(void);
void device_block_probing(void);
void device_unblock_probing(void);
void wait_for_init_devices_probe(void);
// Deferred probing.
void driver_deferred_probe_add(device *dev);
void driver_deferred_probe_del(device *dev);
void driver_deferred_probe_trigger(void);
int driver_deferred_probe_check_state(device *dev);
void deferred_probe_extend_timeout(void);
extern int driver_deferred_probe_timeout;
// Records why a probe deferred ("%s: %pV" of the driver name and the
// message), replacing an earlier reason (dev_err_probe).
__printf(2, 0) void device_set_deferred_probe_reason(const device *dev, const char *fmt, va_list ap);

// ---- system-core operations ------------------------------------------------------------
struct syscore_ops {
    list_head node;
    int (*suspend)(void);
    void (*resume)(void);
    void (*shutdown)(void);
};
void register_syscore_ops(syscore_ops *ops);
void unregister_syscore_ops(syscore_ops *ops);
int syscore_suspend(void);
void syscore_resume(void);
void syscore_shutdown(void);

// Driver-core start-up: /sys/devices, /sys/bus, /sys/class, ... and the
// platform bus. Called once by the first kernel thread.
void driver_init(void);
extern kobject *firmware_kobj;
extern kobject *hypervisor_kobj;
