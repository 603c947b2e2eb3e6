// Device objects: initialise, add, delete and release; where a device sits
// in sysfs (its parent, glue directories, /sys/devices/virtual), its number
// and "dev" file, its uevent variables, device nodes, renaming and moving.
#include "base.h"
#include <ovrel/device.h>
#include <ovrel/device/bus.h>
#include <ovrel/device/driver.h>
#include <ovrel/device/link.h>
#include <ovrel/sysfs.h>
#include <ovrel/kobject.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/err.h>
#include <ovrel/stat.h>
#include <ovrel/fs_masks.h>
#include <ovrel/of.h>
#include <ovrel/fwnode.h>
#include <ovrel/property.h>
#include <ovrel/of_device.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/delay.h>
#include <ovrel/user_namespace.h>
#include <ovrel/kstrtox.h>
#include <ovrel/module.h>

kset *devices_kset;
kobject *sysfs_dev_kobj;
kobject *sysfs_dev_block_kobj;
kobject *sysfs_dev_char_kobj;

static DEFINE_MUTEX(device_hotplug_lock);
// Serialises lookup, creation and removal of glue directories.
static DEFINE_MUTEX(gdp_mutex);

void lock_device_hotplug(void) __no_thread_safety_analysis /* a global lock held across calls */
{
    mutex_lock(&device_hotplug_lock);
}

void unlock_device_hotplug(void) __no_thread_safety_analysis /* see lock_device_hotplug */
{
    mutex_unlock(&device_hotplug_lock);
}

int lock_device_hotplug_sysfs(void) __no_thread_safety_analysis /* see lock_device_hotplug */
{
    if (mutex_trylock(&device_hotplug_lock))
        return 0;
    // Avoid a deadlock with the removal of the very file being written:
    // sleep a little and have the system call restarted.
    msleep(5);
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    return -ERESTARTNOINTR;
}

static int device_is_not_partition(const device *dev)
{
    // FIXME: block devices bring disk partitions (and their device type).
    (void)dev;
    return 1;
}

// ---- the device kobject type ----

static void device_release(kobject *kobj)
{
    device *dev = kobj_to_dev(kobj);
    device_private_record *p = dev->p;

    // managed resources left over by a driver-less device
    (void)devres_release_all(dev);
    kfree(dev->dma_range_map);
    dev->dma_range_map = nullptr;

    if (dev->release)
        dev->release(dev);
    else if (dev->type && dev->type->release)
        dev->type->release(dev);
    else if (dev->class_ && dev->class_->dev_release)
        dev->class_->dev_release(dev);
    else
        WARN(1, KERN_ERR "Device '%s' does not have a release() function, it is broken and must be fixed. See Documentation/core-api/kobject.rst.\n",
             dev_name(dev));
    kfree(p);
}

static const void *device_namespace(const kobject *kobj)
{
    const device *dev = kobj_to_dev(kobj);
    if (dev->class_ && dev->class_->namespace_)
        return dev->class_->namespace_(dev);
    return nullptr;
}

static void device_get_ownership(const kobject *kobj, kuid_t *uid, kgid_t *gid)
{
    const device *dev = kobj_to_dev(kobj);
    if (dev->class_ && dev->class_->get_ownership)
        dev->class_->get_ownership(dev, uid, gid);
}

#define to_dev_attr(_attr) container_of(_attr, device_attribute, attr)

static ssize_t dev_attr_show(kobject *kobj, attribute *attr, char *buf)
{
    device_attribute *dev_attr = to_dev_attr(attr);
    device *dev = kobj_to_dev(kobj);
    ssize_t ret = -EIO;
    if (dev_attr->show)
        ret = dev_attr->show(dev, dev_attr, buf);
    if (ret >= (ssize_t)PAGE_SIZE)
        printk("dev_attr_show: %pS returned bad count\n", (void *)dev_attr->show);
    return ret;
}

static ssize_t dev_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
    device_attribute *dev_attr = to_dev_attr(attr);
    device *dev = kobj_to_dev(kobj);
    return dev_attr->store ? dev_attr->store(dev, dev_attr, buf, count) : -EIO;
}

static const sysfs_ops dev_sysfs_ops = {
    .show = dev_attr_show,
    .store = dev_attr_store,
};

static const kobj_type device_ktype = {
    .release = device_release,
    .sysfs_ops = &dev_sysfs_ops,
    .namespace_ = device_namespace,
    .get_ownership = device_get_ownership,
};

bool kobj_is_device(const kobject *kobj) { return kobj->ktype == &device_ktype; }

// ---- uevents of devices ----

static int dev_uevent_filter(const kobject *kobj)
{
    if (kobj_is_device(kobj)) {
        const device *dev = kobj_to_dev(kobj);
        if (dev->bus || dev->class_)
            return 1;
    }
    return 0;
}

static const char *dev_uevent_name(const kobject *kobj)
{
    const device *dev = kobj_to_dev(kobj);
    if (dev->bus)
        return dev->bus->name;
    if (dev->class_)
        return dev->class_->name;
    return nullptr;
}

static int dev_uevent(const kobject *kobj, kobj_uevent_env *env)
{
    const device *dev = kobj_to_dev(kobj);
    int retval = 0;

    // add device node properties if present
    if (MAJOR(dev->devt)) {
        const char *tmp;
        const char *name;
        umode_t mode = 0;
        kuid_t uid = GLOBAL_ROOT_UID;
        kgid_t gid = GLOBAL_ROOT_GID;

        (void)add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
        (void)add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));
        name = device_get_devnode(dev, &mode, &uid, &gid, &tmp);
        if (name) {
            (void)add_uevent_var(env, "DEVNAME=%s", name);
            if (mode)
                (void)add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
            if (!uid_eq(uid, GLOBAL_ROOT_UID))
                (void)add_uevent_var(env, "DEVUID=%u", from_kuid(&init_user_ns, uid));
            if (!gid_eq(gid, GLOBAL_ROOT_GID))
                (void)add_uevent_var(env, "DEVGID=%u", from_kgid(&init_user_ns, gid));
            kfree(tmp);
        }
    }

    if (dev->type && dev->type->name)
        (void)add_uevent_var(env, "DEVTYPE=%s", dev->type->name);

    if (dev->driver)
        (void)add_uevent_var(env, "DRIVER=%s", dev->driver->name);

    // device-tree variables
    if (dev->of_node)
        of_device_uevent(dev, env);

    // have the bus specific function add its stuff
    if (dev->bus && dev->bus->uevent) {
        retval = dev->bus->uevent(dev, env);
        if (retval)
            pr_debug("device: '%s': %s: bus uevent() returned %d\n", dev_name(dev), __func__, retval);
    }

    // have the class specific function add its stuff
    if (dev->class_ && dev->class_->dev_uevent) {
        retval = dev->class_->dev_uevent(dev, env);
        if (retval)
            pr_debug("device: '%s': %s: class uevent() returned %d\n", dev_name(dev), __func__, retval);
    }

    // have the device type specific function add its stuff
    if (dev->type && dev->type->uevent) {
        retval = dev->type->uevent(dev, env);
        if (retval)
            pr_debug("device: '%s': %s: dev_type uevent() returned %d\n", dev_name(dev), __func__, retval);
    }

    return retval;
}

const kset_uevent_ops device_uevent_ops = {
    .filter = dev_uevent_filter,
    .name = dev_uevent_name,
    .uevent = dev_uevent,
};

static ssize_t uevent_show(device *dev, device_attribute *attr, char *buf)
{
    kobject *top_kobj;
    kset *kset;
    kobj_uevent_env *env = nullptr;
    int len = 0;
    int i;

    // search the kset the device belongs to
    top_kobj = &dev->kobj;
    while (!top_kobj->kset && top_kobj->parent)
        top_kobj = top_kobj->parent;
    if (!top_kobj->kset)
        goto out;

    kset = top_kobj->kset;
    if (!kset->uevent_ops || !kset->uevent_ops->uevent)
        goto out;

    // respect filter
    if (kset->uevent_ops && kset->uevent_ops->filter)
        if (!kset->uevent_ops->filter(&dev->kobj))
            goto out;

    env = (kobj_uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
    if (!env)
        return -ENOMEM;

    // let the kset specific function add its keys
    device_lock(dev);
    (void)kset->uevent_ops->uevent(&dev->kobj, env); // show whatever was gathered
    device_unlock(dev);

    // copy keys to file
    for (i = 0; i < env->envp_idx; i++)
        len += sysfs_emit_at(buf, len, "%s\n", env->envp[i]);
out:
    kfree(env);
    return len;
}

static ssize_t uevent_store(device *dev, device_attribute *attr, const char *buf, size_t count)
{
    int rc = kobject_synth_uevent(&dev->kobj, buf, count);
    if (rc) {
        dev_err(dev, "uevent: failed to send synthetic uevent: %d\n", rc);
        return rc;
    }
    return count;
}
static DEVICE_ATTR_RW(uevent);

static ssize_t online_show(device *dev, device_attribute *attr, char *buf)
{
    device_lock(dev);
    bool val = !dev->offline;
    device_unlock(dev);
    return sysfs_emit(buf, "%u\n", val);
}

static ssize_t online_store(device *dev, device_attribute *attr, const char *buf, size_t count)
{
    bool val;
    int ret = kstrtobool(buf, &val);
    if (ret < 0)
        return ret;

    ret = lock_device_hotplug_sysfs();
    if (ret)
        return ret;

    ret = val ? device_online(dev) : device_offline(dev);
    unlock_device_hotplug();
    return ret < 0 ? ret : count;
}
static DEVICE_ATTR_RW(online);

static ssize_t removable_show(device *dev, device_attribute *attr, char *buf)
{
    const char *loc;
    switch (dev->removable) {
    case DEVICE_REMOVABLE:
        loc = "removable";
        break;
    case DEVICE_FIXED:
        loc = "fixed";
        break;
    default:
        loc = "unknown";
    }
    return sysfs_emit(buf, "%s\n", loc);
}
static DEVICE_ATTR_RO(removable);

static ssize_t dev_show(device *dev, device_attribute *attr, char *buf)
{
    return sysfs_emit(buf, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}
static DEVICE_ATTR_RO(dev);

static bool device_supports_offline(const device *dev)
{
    return dev->bus && dev->bus->offline && dev->bus->online;
}

static int device_add_attrs(device *dev)
{
    const class_ *cls = dev->class_;
    const device_type *type = dev->type;
    int error;

    if (cls) {
        error = device_add_groups(dev, cls->dev_groups);
        if (error)
            return error;
    }
    if (type) {
        error = device_add_groups(dev, type->groups);
        if (error)
            goto err_remove_class_groups;
    }
    error = device_add_groups(dev, dev->groups);
    if (error)
        goto err_remove_type_groups;

    if (device_supports_offline(dev) && !dev->offline_disabled) {
        error = device_create_file(dev, &dev_attr_online);
        if (error)
            goto err_remove_dev_groups;
    }

    if (fw_devlink_wants_waiting_attr(dev)) {
        error = device_create_file(dev, &dev_attr_waiting_for_supplier);
        if (error)
            goto err_remove_dev_online;
    }

    if (dev->removable != DEVICE_REMOVABLE_NOT_SUPPORTED) {
        error = device_create_file(dev, &dev_attr_removable);
        if (error)
            goto err_remove_dev_waiting_for_supplier;
    }

    // FIXME: the physical-location group comes with firmware descriptions
    // that carry one (none on device-tree systems).
    return 0;

err_remove_dev_waiting_for_supplier:
    device_remove_file(dev, &dev_attr_waiting_for_supplier);
err_remove_dev_online:
    device_remove_file(dev, &dev_attr_online);
err_remove_dev_groups:
    device_remove_groups(dev, dev->groups);
err_remove_type_groups:
    if (type)
        device_remove_groups(dev, type->groups);
err_remove_class_groups:
    if (cls)
        device_remove_groups(dev, cls->dev_groups);
    return error;
}

static void device_remove_attrs(device *dev)
{
    const class_ *cls = dev->class_;
    const device_type *type = dev->type;

    device_remove_file(dev, &dev_attr_removable);
    device_remove_file(dev, &dev_attr_waiting_for_supplier);
    device_remove_file(dev, &dev_attr_online);
    device_remove_groups(dev, dev->groups);
    if (type)
        device_remove_groups(dev, type->groups);
    if (cls)
        device_remove_groups(dev, cls->dev_groups);
}

// ---- initialise and name ----

void device_initialize(device *dev)
{
    dev->kobj.kset = devices_kset;
    kobject_init(&dev->kobj, &device_ktype);
    INIT_LIST_HEAD(&dev->dma_pools);
    mutex_init(&dev->mutex);
    spin_lock_init(&dev->devres_lock);
    INIT_LIST_HEAD(&dev->devres_list);
    INIT_LIST_HEAD(&dev->power.entry); // FIXME: the power-management core initialises the rest
    set_dev_node(dev, NUMA_NO_NODE);
    INIT_LIST_HEAD(&dev->links.consumers);
    INIT_LIST_HEAD(&dev->links.suppliers);
    INIT_LIST_HEAD(&dev->links.defer_sync);
    dev->links.status = DL_DEV_NO_DRIVER;
    // FIXME: the platform default for DMA coherence and the bounce-buffer
    // pool come with the DMA configuration of the device tree; non-coherent.
}

int dev_set_name(device *dev, const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    int err = kobject_set_name_vargs(&dev->kobj, fmt, vargs);
    va_end(vargs);
    return err;
}

device *get_device(device *dev) { return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr; }

void put_device(device *dev)
{
    if (dev)
        kobject_put(&dev->kobj);
}

static void klist_children_get(klist_node *n)
{
    device_private_record *p = to_device_private_parent(n);
    (void)get_device(p->device); // the children list pins its members
}

static void klist_children_put(klist_node *n)
{
    device_private_record *p = to_device_private_parent(n);
    put_device(p->device);
}

static int device_private_init(device *dev)
{
    dev->p = (device_private_record *)kzalloc(sizeof(*dev->p), GFP_KERNEL);
    if (!dev->p)
        return -ENOMEM;
    dev->p->device = dev;
    klist_init(&dev->p->klist_children, klist_children_get, klist_children_put);
    INIT_LIST_HEAD(&dev->p->deferred_link);
    return 0;
}

// ---- glue directories ----

// A directory named after a class, holding the class devices of one
// parent that is not itself of that class.
struct class_dir {
    kobject kobj;
    const class_ *class_;
};
#define to_class_dir(obj) container_of(obj, class_dir, kobj)

static void class_dir_release(kobject *kobj)
{
    class_dir *dir = to_class_dir(kobj);
    kfree(dir);
}

static const kobj_ns_type_operations *class_dir_child_ns_type(const kobject *kobj)
{
    const class_dir *dir = container_of(kobj, const class_dir, kobj);
    return dir->class_->ns_type;
}

static const kobj_type class_dir_ktype = {
    .release = class_dir_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .child_ns_type = class_dir_child_ns_type,
};

static kobject *class_dir_create_and_add(subsys_private *sp, kobject *parent_kobj)
{
    class_dir *dir = (class_dir *)kzalloc(sizeof(*dir), GFP_KERNEL);
    if (!dir)
        return (kobject *)ERR_PTR(-ENOMEM);

    dir->class_ = sp->class_;
    kobject_init(&dir->kobj, &class_dir_ktype);
    dir->kobj.kset = &sp->glue_dirs;

    int retval = kobject_add(&dir->kobj, parent_kobj, "%s", sp->class_->name);
    if (retval) {
        kobject_put(&dir->kobj);
        return (kobject *)ERR_PTR(retval);
    }
    return &dir->kobj;
}

kobject *virtual_device_parent(device *dev)
{
    static kobject *virtual_dir = nullptr;
    mutex_lock(&gdp_mutex);
    if (!virtual_dir)
        virtual_dir = kobject_create_and_add("virtual", &devices_kset->kobj);
    mutex_unlock(&gdp_mutex);
    return virtual_dir;
}

static kobject *get_device_parent(device *dev, device *parent)
{
    if (dev->class_ && dev->class_->p) {
        subsys_private *sp = dev->class_->p;
        kobject *kobj = nullptr;
        kobject *parent_kobj;

        // block disks show up in /sys/block; other class devices without a
        // parent go to /sys/devices/virtual
        if (parent == nullptr)
            parent_kobj = virtual_device_parent(dev);
        else if (parent->class_ && !dev->class_->ns_type)
            return &parent->kobj;
        else
            parent_kobj = &parent->kobj;

        mutex_lock(&gdp_mutex);

        // find our class-directory at the parent and reference it
        spin_lock(&sp->glue_dirs.list_lock);
        list_head *pos;
        list_for_each(pos, &sp->glue_dirs.list) {
            kobject *k = container_of(pos, kobject, entry);
            if (k->parent == parent_kobj) {
                kobj = kobject_get(k);
                break;
            }
        }
        spin_unlock(&sp->glue_dirs.list_lock);
        if (kobj) {
            mutex_unlock(&gdp_mutex);
            return kobj;
        }

        // or create a new class-directory at the parent device
        kobject *k = class_dir_create_and_add(sp, parent_kobj);
        // do not emit a uevent, as it's not needed for this "class glue" directory
        mutex_unlock(&gdp_mutex);
        return k;
    }

    // subsystems can specify a default root directory for their devices
    if (!parent && dev->bus && dev->bus->dev_root)
        return &dev->bus->dev_root->kobj;

    if (parent)
        return &parent->kobj;
    return nullptr;
}

static bool live_in_glue_dir(kobject *kobj, device *dev)
{
    if (!kobj || !dev->class_ || !dev->class_->p)
        return false;
    return kobj->kset == &dev->class_->p->glue_dirs;
}

static kobject *get_glue_dir(device *dev) { return dev->kobj.parent; }

// Removes a glue directory nobody uses any more, then drops the caller's
// reference on it.
static void cleanup_glue_dir(device *dev, kobject *glue_dir)
{
    if (!live_in_glue_dir(glue_dir, dev))
        return;

    mutex_lock(&gdp_mutex);
    unsigned int ref = kref_read(&glue_dir->kref);
    // FIXME: sysfs does not yet say whether the directory has
    // subdirectories; the reference count stands for it (each class device
    // below it holds one).
    if (ref == 1)
        kobject_del(glue_dir);
    else if (ref == 0)
        WARN(1, "glue directory %s with no references\n", kobject_name(glue_dir));
    kobject_put(glue_dir);
    mutex_unlock(&gdp_mutex);
}

// ---- class links ----

static int device_add_class_symlinks(device *dev)
{
    device_node *of_node = dev->of_node;
    const class_ *cls = dev->class_;
    int error;

    // FIXME: device-tree nodes get sysfs directories with the devicetree
    // view of /sys/firmware; until a node has one there is nothing to link.
    if (of_node && of_node->kobj.sd) {
        // the device works without the link: only warn
        error = sysfs_create_link(&dev->kobj, &of_node->kobj, "of_node");
        if (error)
            dev_warn(dev, "Error %d creating of_node link\n", error);
    }

    if (!cls || !cls->p)
        return 0;

    error = sysfs_create_link(&dev->kobj, &cls->p->subsys.kobj, "subsystem");
    if (error)
        goto out_devnode;

    if (dev->parent && device_is_not_partition(dev)) {
        error = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
        if (error)
            goto out_subsys;
    }

    // link in the class directory pointing to the device
    error = sysfs_create_link(&cls->p->subsys.kobj, &dev->kobj, dev_name(dev));
    if (error)
        goto out_device;
    return 0;

out_device:
    sysfs_remove_link(&dev->kobj, "device");
out_subsys:
    sysfs_remove_link(&dev->kobj, "subsystem");
out_devnode:
    sysfs_remove_link(&dev->kobj, "of_node");
    return error;
}

static void device_remove_class_symlinks(device *dev)
{
    if (dev->of_node)
        sysfs_remove_link(&dev->kobj, "of_node");

    const class_ *cls = dev->class_;
    if (!cls || !cls->p)
        return;

    if (dev->parent && device_is_not_partition(dev))
        sysfs_remove_link(&dev->kobj, "device");
    sysfs_remove_link(&dev->kobj, "subsystem");
    sysfs_delete_link(&cls->p->subsys.kobj, &dev->kobj, dev_name(dev));
}

// ---- /sys/dev ----

static void format_dev_t(char *buffer, dev_t dev)
{
    (void)snprintf(buffer, 16, "%u:%u", MAJOR(dev), MINOR(dev));
}

static kobject *device_to_dev_kobj(device *dev)
{
    // a class names its own directory; plain devices go to /sys/dev/char
    if (dev->class_)
        return dev->class_->dev_kobj;
    return sysfs_dev_char_kobj;
}

static int device_create_sys_dev_entry(device *dev)
{
    kobject *kobj = device_to_dev_kobj(dev);
    char devt_str[16];
    if (!kobj)
        return 0;
    format_dev_t(devt_str, dev->devt);
    return sysfs_create_link(kobj, &dev->kobj, devt_str);
}

static void device_remove_sys_dev_entry(device *dev)
{
    kobject *kobj = device_to_dev_kobj(dev);
    char devt_str[16];
    if (kobj) {
        format_dev_t(devt_str, dev->devt);
        sysfs_remove_link(kobj, devt_str);
    }
}

// ---- add and delete ----

int device_add(device *dev)
{
    subsys_private *sp;
    device *parent;
    kobject *kobj;
    class_interface *class_intf;
    int error = -EINVAL;
    kobject *glue_dir = nullptr;

    dev = get_device(dev);
    if (!dev)
        goto done;

    if (!dev->p) {
        error = device_private_init(dev);
        if (error)
            goto done;
    }
    error = 0;

    // the initial name is used once, then the kobject carries the name
    if (dev->init_name) {
        error = dev_set_name(dev, "%s", dev->init_name);
        dev->init_name = nullptr;
    }

    if (!error && dev_name(dev)[0] == '\0' && dev->bus && dev->bus->dev_name)
        error = dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);

    if (!error && dev_name(dev)[0] == '\0')
        error = -EINVAL;
    if (error)
        goto name_error;

    pr_debug("device: '%s': %s\n", dev_name(dev), __func__);

    parent = get_device(dev->parent);
    kobj = get_device_parent(dev, parent);
    if (IS_ERR(kobj)) {
        error = (int)PTR_ERR(kobj);
        goto parent_error;
    }
    if (kobj)
        dev->kobj.parent = kobj;

    // use parent numa_node
    if (parent && dev_to_node(dev) == NUMA_NO_NODE)
        set_dev_node(dev, dev_to_node(parent));

    // first, register with generic layer; we require the name to be set
    // before, and pass nullptr
    error = kobject_add(&dev->kobj, dev->kobj.parent, nullptr);
    if (error) {
        glue_dir = kobj;
        goto Error;
    }
    software_node_notify(dev);

    error = device_create_file(dev, &dev_attr_uevent);
    if (error)
        goto attrError;

    error = device_add_class_symlinks(dev);
    if (error)
        goto SymlinkError;
    error = device_add_attrs(dev);
    if (error)
        goto AttrsError;
    error = bus_add_device(dev);
    if (error)
        goto BusError;
    // FIXME: the power-management core adds the "power" group and the PM
    // device list entry here.

    if (MAJOR(dev->devt)) {
        error = device_create_file(dev, &dev_attr_dev);
        if (error)
            goto DevAttrError;

        error = device_create_sys_dev_entry(dev);
        if (error)
            goto SysEntryError;

        (void)devtmpfs_create_node(dev); // the device exists without its node
    }

    // notify clients of device entry (new way)
    bus_notify(dev, BUS_NOTIFY_ADD_DEVICE);
    (void)kobject_uevent(&dev->kobj, KOBJ_ADD); // a lost event does not undo the add

    // the first device made for a firmware node owns it
    if (dev->fwnode && !dev->fwnode->dev) {
        dev->fwnode->dev = dev;
        fw_devlink_link_device(dev);
    }

    device_lock(dev);
    WRITE_ONCE(dev->probe_ready, true);
    device_unlock(dev);
    bus_probe_device(dev);
    // consumers need not wait for a device that no driver wants
    fw_devlink_unblock_consumers(dev);

    if (parent)
        klist_add_tail(&dev->p->parent_node, &parent->p->klist_children);

    sp = dev->class_ ? dev->class_->p : nullptr;
    if (sp) {
        mutex_lock(&sp->mutex);
        // tie the class to the device
        klist_add_tail(&dev->p->class_node, &sp->klist_devices);

        // notify any interfaces that the device is here
        list_head *pos;
        list_for_each(pos, &sp->interfaces) {
            class_intf = container_of(pos, class_interface, node);
            if (class_intf->add_dev)
                (void)class_intf->add_dev(dev, class_intf); // an interface's failure is its own
        }
        mutex_unlock(&sp->mutex);
    }
done:
    put_device(dev);
    return error;

SysEntryError:
    device_remove_file(dev, &dev_attr_dev);
DevAttrError:
    dev->driver = nullptr;
    bus_remove_device(dev);
BusError:
    device_remove_attrs(dev);
AttrsError:
    device_remove_class_symlinks(dev);
SymlinkError:
    device_remove_file(dev, &dev_attr_uevent);
attrError:
    software_node_notify_remove(dev);
    (void)kobject_uevent(&dev->kobj, KOBJ_REMOVE); // only an undo of the add
    glue_dir = get_glue_dir(dev);
    kobject_del(&dev->kobj);
Error:
    cleanup_glue_dir(dev, glue_dir);
parent_error:
    put_device(parent);
name_error:
    kfree(dev->p);
    dev->p = nullptr;
    goto done;
}

int device_register(device *dev)
{
    device_initialize(dev);
    return device_add(dev);
}

void device_del(device *dev)
{
    subsys_private *sp;
    device *parent = dev->parent;
    kobject *glue_dir = nullptr;
    class_interface *class_intf;
    unsigned int noio_flag;

    device_lock(dev);
    dev->p->deleted = true;
    device_unlock(dev);

    if (dev->fwnode && dev->fwnode->dev == dev)
        dev->fwnode->dev = nullptr;

    // allocations during the teardown must not wait for I/O to this device
    noio_flag = current->flags & PF_MEMALLOC_NOIO;
    current->flags |= PF_MEMALLOC_NOIO;

    bus_notify(dev, BUS_NOTIFY_DEL_DEVICE);

    // FIXME: the power-management core removes the "power" group here.
    if (parent)
        klist_del(&dev->p->parent_node);
    if (MAJOR(dev->devt)) {
        (void)devtmpfs_delete_node(dev); // a missing node is no reason to stop
        device_remove_sys_dev_entry(dev);
        device_remove_file(dev, &dev_attr_dev);
    }

    sp = dev->class_ ? dev->class_->p : nullptr;
    if (sp) {
        device_remove_class_symlinks(dev);

        mutex_lock(&sp->mutex);
        // notify any interfaces that the device is now gone
        list_head *pos;
        list_for_each(pos, &sp->interfaces) {
            class_intf = container_of(pos, class_interface, node);
            if (class_intf->remove_dev)
                class_intf->remove_dev(dev, class_intf);
        }
        // remove the device from the class list
        klist_del(&dev->p->class_node);
        mutex_unlock(&sp->mutex);
    }
    device_remove_file(dev, &dev_attr_uevent);
    device_remove_attrs(dev);
    bus_remove_device(dev);
    // FIXME: the power-management core takes the device off its list here.
    driver_deferred_probe_del(dev);
    software_node_notify_remove(dev);
    device_links_purge(dev);
    (void)devres_release_all(dev);

    bus_notify(dev, BUS_NOTIFY_REMOVED_DEVICE);
    (void)kobject_uevent(&dev->kobj, KOBJ_REMOVE); // nobody to report a lost event to
    glue_dir = get_glue_dir(dev);
    kobject_del(&dev->kobj);
    cleanup_glue_dir(dev, glue_dir);
    if (!noio_flag)
        current->flags &= ~PF_MEMALLOC_NOIO;
    put_device(parent);
}

void device_unregister(device *dev)
{
    pr_debug("device: '%s': %s\n", dev_name(dev), __func__);
    device_del(dev);
    put_device(dev);
}

// ---- device nodes ----

const char *device_get_devnode(const device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid,
                               const char **tmp)
{
    char *s;
    *tmp = nullptr;

    // the device type may provide a specific name
    if (dev->type && dev->type->devnode)
        *tmp = dev->type->devnode(dev, mode, uid, gid);
    if (*tmp)
        return *tmp;

    // the class may provide a specific name
    if (dev->class_ && dev->class_->devnode)
        *tmp = dev->class_->devnode(dev, mode);
    if (*tmp)
        return *tmp;

    // '!' in the name stands for '/'
    if (!strchr(dev_name(dev), '!'))
        return dev_name(dev);
    s = kstrdup(dev_name(dev), GFP_KERNEL);
    if (!s)
        return nullptr;
    for (char *c = s; *c; c++)
        if (*c == '!')
            *c = '/';
    *tmp = s;
    return s;
}

// ---- class devices made on the fly ----

static void device_create_release(device *dev)
{
    pr_debug("device: '%s': %s\n", dev_name(dev), __func__);
    kfree(dev);
}

static __printf(6, 0) device *device_create_groups_vargs(const class_ *cls, device *parent, dev_t devt,
                                                         void *drvdata, const attribute_group **groups,
                                                         const char *fmt, va_list args)
{
    device *dev = nullptr;
    int retval = -ENODEV;

    if (IS_ERR_OR_NULL(cls))
        goto error;

    dev = (device *)kzalloc(sizeof(*dev), GFP_KERNEL);
    if (!dev) {
        retval = -ENOMEM;
        goto error;
    }

    device_initialize(dev);
    dev->devt = devt;
    dev->class_ = cls;
    dev->parent = parent;
    dev->groups = groups;
    dev->release = device_create_release;
    dev_set_drvdata(dev, drvdata);

    retval = kobject_set_name_vargs(&dev->kobj, fmt, args);
    if (retval)
        goto error;

    retval = device_add(dev);
    if (retval)
        goto error;

    return dev;

error:
    put_device(dev);
    return (device *)ERR_PTR(retval);
}

device *device_create(const class_ *cls, device *parent, dev_t devt, void *drvdata, const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, nullptr, fmt, vargs);
    va_end(vargs);
    return dev;
}

device *device_create_with_groups(const class_ *cls, device *parent, dev_t devt, void *drvdata,
                                  const attribute_group **groups, const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, groups, fmt, vargs);
    va_end(vargs);
    return dev;
}

void device_destroy(const class_ *cls, dev_t devt)
{
    device *dev = class_find_device_by_devt(cls, devt);
    if (dev) {
        put_device(dev);
        device_unregister(dev);
    }
}

// ---- root devices ----

struct root_device {
    device dev;
    module *owner;
};

static void root_device_release(device *dev) { kfree(container_of(dev, root_device, dev)); }

device *__root_device_register(const char *name, module *owner)
{
    root_device *root = (root_device *)kzalloc(sizeof(*root), GFP_KERNEL);
    if (!root)
        return (device *)ERR_PTR(-ENOMEM);

    int err = dev_set_name(&root->dev, "%s", name);
    if (err) {
        kfree(root);
        return (device *)ERR_PTR(err);
    }

    root->dev.release = root_device_release;

    err = device_register(&root->dev);
    if (err) {
        put_device(&root->dev);
        return (device *)ERR_PTR(err);
    }

    // FIXME: the "module" link to the owner's directory comes with loadable
    // modules; built-in code has no module directory.
    root->owner = owner;
    return &root->dev;
}

void root_device_unregister(device *dev)
{
    device_unregister(dev);
}

// ---- rename, move, owner ----

int device_rename(device *dev, const char *new_name)
{
    kobject *kobj = &dev->kobj;
    char *old_device_name = nullptr;
    int error;

    dev = get_device(dev);
    if (!dev)
        return -EINVAL;

    dev_dbg(dev, "renaming to %s\n", new_name);

    old_device_name = kstrdup(dev_name(dev), GFP_KERNEL);
    if (!old_device_name) {
        error = -ENOMEM;
        goto out;
    }

    if (dev->class_ && dev->class_->p) {
        subsys_private *sp = dev->class_->p;
        error = sysfs_rename_link_ns(&sp->subsys.kobj, kobj, old_device_name, new_name,
                                     kobject_namespace(kobj));
        if (error)
            goto out;
    }

    error = kobject_rename(kobj, new_name);

out:
    put_device(dev);
    kfree(old_device_name);
    return error;
}

static int device_move_class_links(device *dev, device *old_parent, device *new_parent)
{
    int error = 0;
    if (old_parent)
        sysfs_remove_link(&dev->kobj, "device");
    if (new_parent)
        error = sysfs_create_link(&dev->kobj, &new_parent->kobj, "device");
    return error;
}

int device_move(device *dev, device *new_parent, enum dpm_order dpm_order)
{
    int error;
    device *old_parent;
    kobject *new_parent_kobj;

    dev = get_device(dev);
    if (!dev)
        return -EINVAL;

    // FIXME: the power-management core's list lock is held across the move.
    new_parent = get_device(new_parent);
    new_parent_kobj = get_device_parent(dev, new_parent);
    if (IS_ERR(new_parent_kobj)) {
        error = (int)PTR_ERR(new_parent_kobj);
        put_device(new_parent);
        goto out;
    }

    pr_debug("device: '%s': %s: moving to '%s'\n", dev_name(dev), __func__,
             new_parent ? dev_name(new_parent) : "<NULL>");
    error = kobject_move(&dev->kobj, new_parent_kobj);
    if (error) {
        cleanup_glue_dir(dev, new_parent_kobj);
        put_device(new_parent);
        goto out;
    }
    old_parent = dev->parent;
    dev->parent = new_parent;
    if (old_parent)
        klist_remove(&dev->p->parent_node);
    if (new_parent) {
        klist_add_tail(&dev->p->parent_node, &new_parent->p->klist_children);
        set_dev_node(dev, dev_to_node(new_parent));
    }

    if (dev->class_) {
        error = device_move_class_links(dev, old_parent, new_parent);
        if (error) {
            // we ignore errors on cleanup since we're hosed anyway...
            (void)device_move_class_links(dev, new_parent, old_parent);
            if (!kobject_move(&dev->kobj, &old_parent->kobj)) {
                if (new_parent)
                    klist_remove(&dev->p->parent_node);
                dev->parent = old_parent;
                if (old_parent) {
                    klist_add_tail(&dev->p->parent_node, &old_parent->p->klist_children);
                    set_dev_node(dev, dev_to_node(old_parent));
                }
            }
            cleanup_glue_dir(dev, new_parent_kobj);
            put_device(new_parent);
            goto out;
        }
    }
    switch (dpm_order) {
    case DPM_ORDER_NONE:
        break;
    // FIXME: the PM list is reordered too once it exists.
    case DPM_ORDER_DEV_AFTER_PARENT:
        if (new_parent) {
            pr_debug("devices_kset: Moving %s after %s\n", dev_name(dev), dev_name(new_parent));
            spin_lock(&devices_kset->list_lock);
            list_move(&dev->kobj.entry, &new_parent->kobj.entry);
            spin_unlock(&devices_kset->list_lock);
        }
        break;
    case DPM_ORDER_PARENT_BEFORE_DEV:
        if (new_parent) {
            pr_debug("devices_kset: Moving %s before %s\n", dev_name(new_parent), dev_name(dev));
            spin_lock(&devices_kset->list_lock);
            list_move_tail(&new_parent->kobj.entry, &dev->kobj.entry);
            spin_unlock(&devices_kset->list_lock);
        }
        break;
    case DPM_ORDER_DEV_LAST:
        devices_kset_move_last(dev);
        break;
    }

    put_device(old_parent);
out:
    put_device(dev);
    return error;
}

int device_change_owner(device *dev, kuid_t kuid, kgid_t kgid)
{
    int error;
    kobject *kobj = &dev->kobj;

    dev = get_device(dev);
    if (!dev)
        return -EINVAL;

    error = sysfs_change_owner(kobj, kuid, kgid);
    if (error)
        goto out;
    error = sysfs_file_change_owner(kobj, dev_attr_uevent.attr.name, kuid, kgid);
    if (error)
        goto out;
    if (dev->class_) {
        error = sysfs_groups_change_owner(kobj, dev->class_->dev_groups, kuid, kgid);
        if (error)
            goto out;
    }
    if (dev->type) {
        error = sysfs_groups_change_owner(kobj, dev->type->groups, kuid, kgid);
        if (error)
            goto out;
    }
    error = sysfs_groups_change_owner(kobj, dev->groups, kuid, kgid);
    if (error)
        goto out;
    if (device_supports_offline(dev) && !dev->offline_disabled) {
        error = sysfs_file_change_owner(kobj, dev_attr_online.attr.name, kuid, kgid);
        if (error)
            goto out;
    }
    // FIXME: the power files change owner with the power-management core.
    if (dev->class_ && dev->class_->p)
        error = sysfs_link_change_owner(&dev->class_->p->subsys.kobj, &dev->kobj, dev_name(dev), kuid,
                                        kgid);
out:
    put_device(dev);
    return error;
}

// ---- online and offline ----

static int device_check_offline(device *dev, void *not_used)
{
    int ret = device_for_each_child(dev, nullptr, device_check_offline);
    if (ret)
        return ret;
    return device_supports_offline(dev) && !dev->offline ? -EBUSY : 0;
}

int device_offline(device *dev)
{
    int ret;
    if (dev->offline_disabled)
        return -EPERM;

    ret = device_for_each_child(dev, nullptr, device_check_offline);
    if (ret)
        return ret;

    device_lock(dev);
    if (device_supports_offline(dev)) {
        if (dev->offline) {
            ret = 1;
        } else {
            ret = dev->bus->offline(dev);
            if (!ret) {
                (void)kobject_uevent(&dev->kobj, KOBJ_OFFLINE);
                dev->offline = true;
            }
        }
    }
    device_unlock(dev);
    return ret;
}

int device_online(device *dev)
{
    int ret = 0;
    device_lock(dev);
    if (device_supports_offline(dev)) {
        if (dev->offline) {
            ret = dev->bus->online(dev);
            if (!ret) {
                (void)kobject_uevent(&dev->kobj, KOBJ_ONLINE);
                dev->offline = false;
            }
        } else {
            ret = 1;
        }
    }
    device_unlock(dev);
    return ret;
}

// ---- order and shutdown ----

void devices_kset_move_last(device *dev)
{
    if (!devices_kset)
        return;
    pr_debug("devices_kset: Moving %s to end of list\n", dev_name(dev));
    spin_lock(&devices_kset->list_lock);
    list_move_tail(&dev->kobj.entry, &devices_kset->list);
    spin_unlock(&devices_kset->list_lock);
}

void device_shutdown(void)
{
    device *dev, *parent;

    wait_for_device_probe();
    // FIXME: blocking further probes and cpufreq suspension come with
    // their subsystems.

    spin_lock(&devices_kset->list_lock);
    // walk the devices list backward, shutting down each in turn
    while (!list_empty(&devices_kset->list)) {
        dev = list_entry(devices_kset->list.prev, device, kobj.entry);

        // hold a reference to the device's parent to keep it from being
        // freed while we are shutting the device down
        parent = get_device(dev->parent);
        (void)get_device(dev);
        // make sure the device is off the kset list, in the event that
        // dev->driver->shutdown() doesn't remove it
        list_del_init(&dev->kobj.entry);
        spin_unlock(&devices_kset->list_lock);

        // hold lock to avoid race with probe/release
        if (parent)
            device_lock(parent);
        device_lock(dev);

        if (dev->class_ && dev->class_->shutdown_pre)
            (void)dev->class_->shutdown_pre(dev); // shutdown goes on regardless
        if (dev->bus && dev->bus->shutdown)
            dev->bus->shutdown(dev);
        else if (dev->driver && dev->driver->shutdown)
            dev->driver->shutdown(dev);

        device_unlock(dev);
        if (parent)
            device_unlock(parent);

        put_device(dev);
        put_device(parent);

        spin_lock(&devices_kset->list_lock);
    }
    spin_unlock(&devices_kset->list_lock);
}

// ---- start-up ----

int devices_init(void)
{
    devices_kset = kset_create_and_add("devices", &device_uevent_ops, nullptr);
    if (!devices_kset)
        return -ENOMEM;
    sysfs_dev_kobj = kobject_create_and_add("dev", nullptr);
    if (!sysfs_dev_kobj)
        goto dev_kobj_err;
    sysfs_dev_block_kobj = kobject_create_and_add("block", sysfs_dev_kobj);
    if (!sysfs_dev_block_kobj)
        goto block_kobj_err;
    sysfs_dev_char_kobj = kobject_create_and_add("char", sysfs_dev_kobj);
    if (!sysfs_dev_char_kobj)
        goto char_kobj_err;
    if (!device_link_wq_init())
        goto wq_err;
    return 0;

wq_err:
    kobject_put(sysfs_dev_char_kobj);
char_kobj_err:
    kobject_put(sysfs_dev_block_kobj);
block_kobj_err:
    kobject_put(sysfs_dev_kobj);
dev_kobj_err:
    kset_unregister(devices_kset);
    return -ENOMEM;
}
