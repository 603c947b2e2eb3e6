// Stand-ins of the driver core, kobjects and sysfs (driver core).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

STANDIN void wait_for_device_probe(void) {}
STANDIN int driver_probe_done(void) { return 0; }
STANDIN int devtmpfs_mount(void) { return 0; }

// --- kobjects (driver core) and sysfs (pseudo file systems) ---------------------------
// No file system shows them: a kobject keeps only its type and reference
// count, so that its release still runs on the last put.

static kobject standin_kernel_kobj;
STANDIN kobject *kernel_kobj = &standin_kernel_kobj;
STANDIN void kobject_init(kobject *kobj, const kobj_type *ktype)
{
    kobj->ktype = ktype;
    kref_init(&kobj->kref);
    INIT_LIST_HEAD(&kobj->entry);
    kobj->state_initialized = 1;
}
STANDIN int kobject_init_and_add(kobject *kobj, const kobj_type *ktype, kobject *parent, const char *fmt, ...)
{
    kobject_init(kobj, ktype);
    kobj->parent = parent;
    kobj->state_in_sysfs = 1;
    return 0;
}
STANDIN void kobject_del(kobject *kobj) { kobj->state_in_sysfs = 0; }
STANDIN kobject *kobject_get(kobject *kobj)
{
    if (kobj)
        kref_get(&kobj->kref);
    return kobj;
}
static void standin_kobject_release(kref *k)
{
    kobject *kobj = container_of(k, kobject, kref);
    if (kobj->ktype && kobj->ktype->release)
        kobj->ktype->release(kobj);
}
STANDIN void kobject_put(kobject *kobj)
{
    if (kobj)
        kref_put(&kobj->kref, standin_kobject_release);
}
STANDIN kset *kset_create_and_add(const char *name, const kset_uevent_ops *uevent_ops, kobject *parent_kobj)
{
    kset *k = (kset *)kzalloc(sizeof(*k), GFP_KERNEL);
    if (!k)
        return nullptr;
    INIT_LIST_HEAD(&k->list);
    k->uevent_ops = uevent_ops;
    kobject_init(&k->kobj, nullptr);
    k->kobj.parent = parent_kobj;
    return k;
}
STANDIN int sysfs_create_group(kobject *kobj, const attribute_group *grp) { return 0; }
STANDIN int sysfs_create_link(kobject *kobj, kobject *target, const char *name) { return 0; }
STANDIN void sysfs_remove_link(kobject *kobj, const char *name) {}

// driver core: device names are their initial names, messages go to the
// log prefixed with the name, there is no sysfs to hold device files and
// no device is freed
#define STANDIN_DEV_MESSAGE(fn, level)                                \
    STANDIN void fn(const device *dev, const char *fmt, ...)          \
    {                                                                 \
        char text[256];                                               \
        va_list ap;                                                   \
        va_start(ap, fmt);                                            \
        vscnprintf(text, sizeof(text), fmt, ap);                      \
        va_end(ap);                                                   \
        printk(level "%s: %s", dev_name(dev), text);                  \
    }
// no drivers are bound yet: the driver string is the bus-less empty name
STANDIN const char *dev_driver_string(const device *dev) { return ""; }
STANDIN int dev_printk_emit(int level, const device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk_emit(0, level, nullptr, fmt, ap);
    va_end(ap);
    return n;
}
STANDIN_DEV_MESSAGE(_dev_err, KERN_ERR)
STANDIN_DEV_MESSAGE(_dev_warn, KERN_WARNING)
STANDIN_DEV_MESSAGE(_dev_info, KERN_INFO)
STANDIN device *get_device(device *dev) { return dev; }
STANDIN void put_device(device *dev) {}
STANDIN int device_create_file(device *dev, const device_attribute *attr) { return 0; }
STANDIN void device_remove_file(device *dev, const device_attribute *attr) {}

// --- cache information (driver core) ----------------------------------------------------
// No firmware cache description is read yet: no coherency size recorded, so
// the cache-line size comes from CTR_EL0.
STANDIN unsigned int coherency_max_size;
