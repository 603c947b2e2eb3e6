// Device classes (/sys/class/NAME), their devices and interfaces, and the
// compatibility directories of plain links.
#include "base.h"
#include <ovrel/device.h>
#include <ovrel/device/class.h>
#include <ovrel/sysfs.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/err.h>

// Pairs a caller's class_ with a subsys_private, reached through cls->p, whose kset is the sysfs
// directory and whose klist, interface list and mutex carry the members. A non-null cls->p is what
// counts as registered; class_release clears it when the last reference to the kset goes.
// Iteration, searching and interface callbacks all run over the device klist. classes_init has to
// create class_kset before classes or compatibility directories are registered. The compatibility
// directories use none of the class machinery, just a kobject and symbolic links.
kset *class_kset;

#define to_class_attr(_attr) container_of(_attr, class_attribute, attr)

static ssize_t class_attr_show(kobject *kobj, attribute *attr, char *buf)
{
    // Sysfs passes only the embedded attribute and kobject; container_of leads back to the
    // structures around them. An attribute without a show or store function answers -EIO.
    class_attribute *class_attr = to_class_attr(attr);
    subsys_private *cp = to_subsys_private(kobj);
    return class_attr->show ? class_attr->show(cp->class_, class_attr, buf) : -EIO;
}

static ssize_t class_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
    class_attribute *class_attr = to_class_attr(attr);
    subsys_private *cp = to_subsys_private(kobj);
    return class_attr->store ? class_attr->store(cp->class_, class_attr, buf, count) : -EIO;
}

// Runs when the last reference to the class's kset is dropped, which can be later than
// class_unregister while a registered interface still holds one.
static void class_release(kobject *kobj)
{
    subsys_private *cp = to_subsys_private(kobj);
    class_ *cls = (class_ *)cp->class_;

    pr_debug("class '%s': release.\n", cls->name);

    // the class is unregistered from here on (its release may free it)
    cls->p = nullptr;
    if (cls->class_release)
        cls->class_release(cls);
    else
        pr_debug("class '%s' does not have a release() function, be careful\n", cls->name);

    // cp is an allocation of its own, so it is freed here even though the release callback may
    // already have freed cls.
    kfree(cp);
}

static const kobj_ns_type_operations *class_child_ns_type(const kobject *kobj)
{
    const subsys_private *cp = container_of(kobj, const subsys_private, subsys.kobj);
    return cp->class_->ns_type;
}

static const sysfs_ops class_sysfs_ops = {
    .show = class_attr_show,
    .store = class_attr_store,
};

static const kobj_type class_ktype = {
    .release = class_release,
    .sysfs_ops = &class_sysfs_ops,
    .child_ns_type = class_child_ns_type,
};

// Becomes true when __class_register sets p and false again when registration fails or
// class_release runs. A null class counts as not registered.
bool class_is_registered(const class_ *cls) { return cls && cls->p; }

int class_create_file_ns(const class_ *cls, const class_attribute *attr, const void *ns)
{
    if (!class_is_registered(cls))
        return -EINVAL;
    return sysfs_create_file_ns(&cls->p->subsys.kobj, &attr->attr, ns);
}

void class_remove_file_ns(const class_ *cls, const class_attribute *attr, const void *ns)
{
    if (class_is_registered(cls))
        sysfs_remove_file_ns(&cls->p->subsys.kobj, &attr->attr, ns);
}

static void klist_class_dev_get(klist_node *n)
{
    device *dev = to_device_private_class(n)->device;
    (void)get_device(dev); // the class list pins its members
}

static void klist_class_dev_put(klist_node *n)
{
    device *dev = to_device_private_class(n)->device;
    put_device(dev);
}

int __class_register(class_ *cls, lock_class_key *key)
{
    subsys_private *cp;
    int error;

    pr_debug("device class '%s': registering\n", cls->name);

    cp = (subsys_private *)kzalloc(sizeof(*cp), GFP_KERNEL);
    if (!cp)
        return -ENOMEM;
    // The callbacks take a device reference when a node joins the list and drop it when the node
    // is finally let go, so a device stays allocated while an iterator stands on it.
    klist_init(&cp->klist_devices, klist_class_dev_get, klist_class_dev_put);
    INIT_LIST_HEAD(&cp->interfaces);
    kset_init(&cp->glue_dirs);
    // The caller's key lets lockdep tell the mutexes of different registration sites apart.
    __mutex_init(&cp->mutex, "subsys mutex", key);
    error = kobject_set_name(&cp->subsys.kobj, "%s", cls->name);
    if (error)
        goto err_out;

    // set the default /sys/dev directory for devices of this class
    if (!cls->dev_kobj)
        cls->dev_kobj = sysfs_dev_char_kobj;

    cp->subsys.kobj.kset = class_kset;
    cp->subsys.kobj.ktype = &class_ktype;
    // Both links are set before kset_register makes the directory visible, because the attribute
    // handlers and class_child_ns_type reach the class through cp->class_.
    cp->class_ = cls;
    cls->p = cp;

    error = kset_register(&cp->subsys);
    if (error)
        goto err_out;

    error = sysfs_create_groups(&cp->subsys.kobj, cls->class_groups);
    if (error) {
        // kobject_del removes the directory without dropping the last reference, so class_release
        // does not run. That leaves cp to err_out and cls to the caller, and the name has to be
        // freed by hand.
        kobject_del(&cp->subsys.kobj);
        kfree_const(cp->subsys.kobj.name);
        goto err_out;
    }
    return 0;

err_out:
    kfree(cp);
    cls->p = nullptr;
    return error;
}

void class_unregister(class_ *cls)
{
    subsys_private *sp = cls->p;
    if (!sp)
        return;
    pr_debug("device class '%s': unregistering\n", cls->name);
    sysfs_remove_groups(&sp->subsys.kobj, cls->class_groups);
    // This may drop the last reference and free cls, as class_create_release does for classes made
    // by __class_create, so cls must not be used afterwards.
    kset_unregister(&sp->subsys);
}

static void class_create_release(class_ *cls)
{
    pr_debug("%s called for %s\n", __func__, cls->name);
    kfree(cls);
}

class_ *__class_create(module *owner, const char *name, lock_class_key *key)
{
    class_ *cls = (class_ *)kzalloc(sizeof(*cls), GFP_KERNEL);
    int retval;
    if (!cls) {
        retval = -ENOMEM;
        goto error;
    }

    // Only the pointer is kept, so the string has to live as long as the class.
    cls->name = name;
    cls->owner = owner;
    cls->class_release = class_create_release;

    retval = __class_register(cls, key);
    if (retval)
        goto error;

    return cls;

error:
    // Reached with cls null or with a failed registration, which never calls class_release;
    // freeing here is therefore neither a double free nor a problem for null.
    kfree(cls);
    return (class_ *)ERR_PTR(retval);
}

void class_destroy(class_ *cls)
{
    // Takes the result of a failed __class_create as it is, so callers need no check of their own.
    if (IS_ERR_OR_NULL(cls))
        return;
    class_unregister(cls);
}

// The class must be registered, since cls->p is used unchecked. The walk begins after start, not
// with it, and must be closed with class_dev_iter_exit to release the node it stands on.
void class_dev_iter_init(class_dev_iter *iter, const class_ *cls, const device *start,
                         const device_type *type)
{
    klist_node *start_knode = nullptr;
    if (start)
        start_knode = &start->p->class_node;
    klist_iter_init_node(&cls->p->klist_devices, &iter->ki, start_knode);
    iter->type = type;
}

device *class_dev_iter_next(class_dev_iter *iter)
{
    for (;;) {
        // Stepping on releases the previous node, so a returned device is held only until the next
        // call unless the caller takes its own reference.
        klist_node *knode = klist_next(&iter->ki);
        if (!knode)
            return nullptr;
        device *dev = to_device_private_class(knode)->device;
        if (!iter->type || iter->type == dev->type)
            return dev;
    }
}

void class_dev_iter_exit(class_dev_iter *iter) { klist_iter_exit(&iter->ki); }

int class_for_each_device(const class_ *cls, const device *start, void *data,
                          int (*fn)(device *dev, void *data))
{
    class_dev_iter iter;
    device *dev;
    int error = 0;

    if (!cls)
        return -EINVAL;
    if (!cls->p) {
        WARN(1, "%s called for class '%s' before it was initialized", __func__, cls->name);
        return -EINVAL;
    }

    class_dev_iter_init(&iter, cls, start, nullptr);
    while ((dev = class_dev_iter_next(&iter))) {
        // The first non-zero result ends the walk and is returned; a class without devices gives
        // 0.
        error = fn(dev, data);
        if (error)
            break;
    }
    class_dev_iter_exit(&iter);
    return error;
}

device *class_find_device(const class_ *cls, const device *start, const void *data,
                          int (*match)(device *dev, const void *data))
{
    class_dev_iter iter;
    device *dev;

    if (!cls)
        return nullptr;
    if (!cls->p) {
        WARN(1, "%s called for class '%s' before it was initialized", __func__, cls->name);
        return nullptr;
    }

    class_dev_iter_init(&iter, cls, start, nullptr);
    while ((dev = class_dev_iter_next(&iter))) {
        // The reference has to be taken before class_dev_iter_exit drops the iterator's hold, and
        // the caller must release it with put_device. Without a match, dev is null from the end of
        // the loop.
        if (match(dev, data)) {
            (void)get_device(dev); // handed to the caller
            break;
        }
    }
    class_dev_iter_exit(&iter);
    return dev;
}

int class_interface_register(class_interface *class_intf)
{
    class_dev_iter iter;
    device *dev;

    if (!class_intf || !class_intf->class_)
        return -ENODEV;

    const class_ *parent = class_intf->class_;
    subsys_private *sp = parent->p;
    if (!sp)
        return -EINVAL;

    // the interface keeps its class alive
    (void)kset_get(&sp->subsys);
    // Held across both the list insertion and the walk over existing devices. add_dev therefore
    // runs under the mutex and must not register or unregister an interface of the same class,
    // which would deadlock.
    mutex_lock(&sp->mutex);
    list_add_tail(&class_intf->node, &sp->interfaces);
    if (class_intf->add_dev) {
        class_dev_iter_init(&iter, parent, nullptr, nullptr);
        while ((dev = class_dev_iter_next(&iter)))
            (void)class_intf->add_dev(dev, class_intf); // an interface's failure is its own
        class_dev_iter_exit(&iter);
    }
    mutex_unlock(&sp->mutex);
    return 0;
}

void class_interface_unregister(class_interface *class_intf)
{
    class_dev_iter iter;
    device *dev;
    const class_ *parent = class_intf->class_;

    if (!parent || !parent->p)
        return;
    subsys_private *sp = parent->p;

    mutex_lock(&sp->mutex);
    list_del_init(&class_intf->node);
    if (class_intf->remove_dev) {
        class_dev_iter_init(&iter, parent, nullptr, nullptr);
        while ((dev = class_dev_iter_next(&iter)))
            class_intf->remove_dev(dev, class_intf);
        class_dev_iter_exit(&iter);
    }
    mutex_unlock(&sp->mutex);

    // Drops the reference taken at registration. It may be the last one and free sp together with
    // its mutex, so it comes after the unlock.
    kset_put(&sp->subsys);
}

ssize_t show_class_attr_string(const class_ *cls, const class_attribute *attr, char *buf)
{
    const class_attribute_string *cs = container_of(attr, const class_attribute_string, attr);
    return sysfs_emit(buf, "%s\n", cs->str);
}

// A compatibility directory: a plain kobject under /sys/class.
struct class_compat {
    kobject *kobj;
};

class_compat *class_compat_register(const char *name)
{
    class_compat *cls = (class_compat *)kmalloc(sizeof(*cls), GFP_KERNEL);
    if (!cls)
        return nullptr;
    cls->kobj = kobject_create_and_add(name, &class_kset->kobj);
    if (!cls->kobj) {
        kfree(cls);
        return nullptr;
    }
    return cls;
}

void class_compat_unregister(class_compat *cls)
{
    kobject_put(cls->kobj);
    kfree(cls);
}

int class_compat_create_link(class_compat *cls, device *dev, device *device_link)
{
    // Either both links exist afterwards or neither: if the "device" link fails, the one in the
    // compatibility directory is taken back.
    int error = sysfs_create_link(cls->kobj, &dev->kobj, dev_name(dev));
    if (error)
        return error;

    // optionally add a "device" link (typically to the parent), as a class
    // device would have one and we want to provide as much backwards
    // compatibility as possible
    if (device_link) {
        error = sysfs_create_link(&dev->kobj, &device_link->kobj, "device");
        if (error)
            sysfs_remove_link(cls->kobj, dev_name(dev));
    }
    return error;
}

// device_link must be given exactly when it was at creation, or the "device" link is left behind
// or removed without having been made.
void class_compat_remove_link(class_compat *cls, device *dev, device *device_link)
{
    if (device_link)
        sysfs_remove_link(&dev->kobj, "device");
    sysfs_remove_link(cls->kobj, dev_name(dev));
}

int classes_init(void)
{
    class_kset = kset_create_and_add("class", nullptr, nullptr);
    if (!class_kset)
        return -ENOMEM;
    return 0;
}
