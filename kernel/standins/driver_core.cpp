// Stand-ins of the driver core, kobjects and sysfs (driver core).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

STANDIN void wait_for_device_probe(void) {}
STANDIN int driver_probe_done(void) { return 0; }
STANDIN int devtmpfs_mount(void) { return 0; }

// --- kobjects (driver core) ------------------------------------------------------------
// A kobject keeps its type, name and reference count, and is shown as a
// sysfs directory with its type's default groups, under its parent (or its
// kset's) directory; /sys/kernel is made on first use. No uevents, no
// kset membership lists, no renames.

static kobject standin_kernel_kobj = {.name = "kernel"};
STANDIN kobject *kernel_kobj = &standin_kernel_kobj;
STANDIN void kobject_init(kobject *kobj, const kobj_type *ktype)
{
    kobj->ktype = ktype;
    kref_init(&kobj->kref);
    INIT_LIST_HEAD(&kobj->entry);
    kobj->state_initialized = 1;
}
static int standin_kobject_add(kobject *kobj)
{
    if (!kobj->parent && kobj->kset)
        kobj->parent = &kobj->kset->kobj;
    if (kobj->parent == &standin_kernel_kobj && !standin_kernel_kobj.sd) {
        int err = sysfs_create_dir_ns(&standin_kernel_kobj, nullptr);
        if (err)
            return err;
        standin_kernel_kobj.state_in_sysfs = 1;
    }
    int err = sysfs_create_dir_ns(kobj, nullptr);
    if (err)
        return err;
    if (kobj->ktype) {
        err = sysfs_create_groups(kobj, kobj->ktype->default_groups);
        if (err) {
            sysfs_remove_dir(kobj);
            return err;
        }
    }
    kobj->state_in_sysfs = 1;
    return 0;
}
STANDIN int kobject_init_and_add(kobject *kobj, const kobj_type *ktype, kobject *parent, const char *fmt, ...)
{
    kobject_init(kobj, ktype);
    kobj->parent = parent;
    va_list ap;
    va_start(ap, fmt);
    kobj->name = kvasprintf_const(GFP_KERNEL, fmt, ap);
    va_end(ap);
    if (!kobj->name)
        return -ENOMEM;
    return standin_kobject_add(kobj);
}
STANDIN void kobject_del(kobject *kobj)
{
    if (!kobj->state_in_sysfs)
        return;
    if (kobj->ktype)
        sysfs_remove_groups(kobj, kobj->ktype->default_groups);
    sysfs_remove_dir(kobj);
    kobj->state_in_sysfs = 0;
}
STANDIN kobject *kobject_get(kobject *kobj)
{
    if (kobj)
        kref_get(&kobj->kref);
    return kobj;
}
static void standin_kobject_release(kref *k)
{
    kobject *kobj = container_of(k, kobject, kref);
    kobject_del(kobj);
    if (kobj->ktype && kobj->ktype->release)
        kobj->ktype->release(kobj);
}
STANDIN void kobject_put(kobject *kobj)
{
    if (kobj)
        kref_put(&kobj->kref, standin_kobject_release);
}
// directories of sets read and write through the plain kobject attributes
static ssize_t standin_kobj_attr_show(kobject *kobj, attribute *attr, char *buf) { return -EIO; }
static ssize_t standin_kobj_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
    return -EIO;
}
static const sysfs_ops standin_kobj_sysfs_ops = {standin_kobj_attr_show, standin_kobj_attr_store};
static void standin_kset_release(kobject *kobj) { kfree(container_of(kobj, kset, kobj)); }
static const kobj_type standin_kset_ktype = {standin_kset_release, &standin_kobj_sysfs_ops, nullptr};
STANDIN kset *kset_create_and_add(const char *name, const void *uevent_ops, kobject *parent_kobj)
{
    kset *k = (kset *)kzalloc(sizeof(*k), GFP_KERNEL);
    if (!k)
        return nullptr;
    INIT_LIST_HEAD(&k->list);
    k->uevent_ops = uevent_ops;
    kobject_init(&k->kobj, &standin_kset_ktype);
    k->kobj.parent = parent_kobj;
    k->kobj.name = kstrdup_const(name, GFP_KERNEL);
    if (!k->kobj.name || standin_kobject_add(&k->kobj)) {
        kfree_const(k->kobj.name);
        kfree(k);
        return nullptr;
    }
    return k;
}
STANDIN void kobject_get_ownership(kobject *kobj, kuid_t *uid, kgid_t *gid)
{
    *uid = GLOBAL_ROOT_UID;
    *gid = GLOBAL_ROOT_GID;
}

// driver core: device names are their initial names, messages go to the
// log prefixed with the name, there is no sysfs to hold device files and
// no device is freed
STANDIN const char *dev_name(const device *dev) { return dev->init_name ? dev->init_name : ""; }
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
