// Stand-ins of the driver core's class devices (driver core). Weak: the
// subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"
#include <ovrel/device.h>
#include <ovrel/device/class.h>
#include <ovrel/err.h>
#include <stdarg.h>

// --- kobject ---
// Class devices exist only as records: no sysfs directory, no device node,
// no lookup; a destroyed one is left allocated (a tty may still point at it).
STANDIN int __class_register(class_ *cls, lock_class_key *key) { return 0; }
STANDIN int device_match_devt(device *dev, const void *pdevt) { return dev->devt == *(const dev_t *)pdevt; }
STANDIN device *class_find_device(const class_ *cls, const device *start, const void *data,
                                  int (*match)(device *, const void *))
{
    return nullptr;
}
static device *standin_device_vcreate(const class_ *cls, device *parent, dev_t devt, void *drvdata,
                                      const char *fmt, va_list ap)
{
    device *dev = (device *)kzalloc(sizeof(*dev), GFP_KERNEL);
    if (!dev)
        return (device *)ERR_PTR(-ENOMEM);
    dev->devt = devt;
    dev->parent = parent;
    dev->driver_data = drvdata;
    dev->init_name = kvasprintf(GFP_KERNEL, fmt, ap);
    return dev;
}
STANDIN device *device_create(const class_ *cls, device *parent, dev_t devt, void *drvdata, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    device *dev = standin_device_vcreate(cls, parent, devt, drvdata, fmt, ap);
    va_end(ap);
    return dev;
}
STANDIN device *device_create_with_groups(const class_ *cls, device *parent, dev_t devt, void *drvdata,
                                          const attribute_group **groups, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    device *dev = standin_device_vcreate(cls, parent, devt, drvdata, fmt, ap);
    va_end(ap);
    return dev;
}
STANDIN void device_destroy(const class_ *cls, dev_t devt) {}

// --- kobject (virtual devices) ---
// /sys/devices/virtual is made by the device core on first use; until it
// hands the directory out, virtual subsystems cannot be registered.
STANDIN kobject *virtual_device_parent(device *dev) { return nullptr; }
