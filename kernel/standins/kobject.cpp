// Stand-ins of device objects and uevents (driver core).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"
#include <ovrel/kobject.h>

// --- kobject ---
// A device's name is its initial name; adding a device registers nothing
// and no uevent is sent.
STANDIN int dev_set_name(device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *name = kvasprintf(GFP_KERNEL, fmt, ap);
    va_end(ap);
    if (!name)
        return -ENOMEM;
    dev->init_name = name;
    return 0;
}
STANDIN int device_add(device *dev) { return 0; }
STANDIN void device_unregister(device *dev) {}
STANDIN int device_for_each_child(device *parent, void *data, int (*fn)(device *dev, void *data)) { return 0; }
STANDIN int device_for_each_child_reverse(device *parent, void *data, int (*fn)(device *dev, void *data))
{
    return 0;
}
STANDIN int kobject_uevent(kobject *kobj, kobject_action action) { return 0; }
STANDIN int add_uevent_var(kobj_uevent_env *env, const char *format, ...) { return 0; }
