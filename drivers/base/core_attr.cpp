// What drivers do with an existing device: its attribute files and groups
// (also managed), generic show/store over variables, walking its children,
// the match functions of the finders and the firmware-node setters.
#include "base.h"
#include <ovrel/device.h>
#include <ovrel/device/bus.h>
#include <ovrel/device/driver.h>
#include <ovrel/fwnode.h>
#include <ovrel/sysfs.h>
#include <ovrel/string_helpers.h>
#include <ovrel/kstrtox.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/irqdomain.h>
#include <ovrel/limits.h>

// ---- generic show/store over a variable ----

ssize_t device_store_ulong(device *dev, device_attribute *attr, const char *buf, size_t size)
{
    // The attribute must be the one embedded in a dev_ext_attribute, because container_of steps
    // back from it to reach var. Here var must point to an unsigned long, and nothing at run time
    // checks that.
    dev_ext_attribute *ea = container_of(attr, dev_ext_attribute, attr);
    unsigned long new_val;
    // Base 0 lets the prefix choose the radix, so "16", "0x10" and "020" all store 16. A parse
    // error returns before var is touched.
    int ret = kstrtoul(buf, 0, &new_val);
    if (ret)
        return ret;
    *(unsigned long *)(ea->var) = new_val;
    // always return full write size even if we didn't consume all
    return size;
}

ssize_t device_show_ulong(device *dev, device_attribute *attr, char *buf)
{
    dev_ext_attribute *ea = container_of(attr, dev_ext_attribute, attr);
    // Prints hex without a 0x prefix, so a stored 16 reads back as "10".
    return sysfs_emit(buf, "%lx\n", *(unsigned long *)(ea->var));
}

ssize_t device_store_int(device *dev, device_attribute *attr, const char *buf, size_t size)
{
    dev_ext_attribute *ea = container_of(attr, dev_ext_attribute, attr);
    long new_val;
    int ret = kstrtol(buf, 0, &new_val);
    if (ret)
        return ret;
    // kstrtol parses a long, which can be wider than an int. With a 64-bit long, "3000000000"
    // parses but exceeds INT_MAX (2147483647), so it is refused here rather than truncated by the
    // cast below.
    if (new_val > INT_MAX || new_val < INT_MIN)
        return -EINVAL;
    *(int *)(ea->var) = (int)new_val;
    return size;
}

ssize_t device_show_int(device *dev, device_attribute *attr, char *buf)
{
    dev_ext_attribute *ea = container_of(attr, dev_ext_attribute, attr);
    return sysfs_emit(buf, "%d\n", *(int *)(ea->var));
}

ssize_t device_store_bool(device *dev, device_attribute *attr, const char *buf, size_t size)
{
    dev_ext_attribute *ea = container_of(attr, dev_ext_attribute, attr);
    // Parses straight into the variable, with no temporary in between. Any parse error is reported
    // as -EINVAL.
    if (kstrtobool(buf, (bool *)ea->var) < 0)
        return -EINVAL;
    return size;
}

ssize_t device_show_bool(device *dev, device_attribute *attr, char *buf)
{
    dev_ext_attribute *ea = container_of(attr, dev_ext_attribute, attr);
    return sysfs_emit(buf, "%d\n", *(bool *)(ea->var));
}

// ---- files and groups ----

int device_create_file(device *dev, const device_attribute *attr)
{
    // A null device counts as success, unlike in device_create_bin_file, which returns -EINVAL for
    // it.
    int error = 0;
    if (dev) {
        // Tests whether any of the three write bits is set: mode 0644 & 0222 gives 0200, so such
        // an attribute needs a store method. Both checks only warn, and the file is still created.
        WARN(((attr->attr.mode & 0222) && !attr->store),
             "Attribute %s: write permission without 'store'\n", attr->attr.name);
        WARN(((attr->attr.mode & 0444) && !attr->show),
             "Attribute %s: read permission without 'show'\n", attr->attr.name);
        error = sysfs_create_file(&dev->kobj, &attr->attr);
    }
    return error;
}

void device_remove_file(device *dev, const device_attribute *attr)
{
    if (dev)
        sysfs_remove_file(&dev->kobj, &attr->attr);
}

bool device_remove_file_self(device *dev, const device_attribute *attr)
{
    if (dev)
        return sysfs_remove_file_self(&dev->kobj, &attr->attr);
    return false;
}

int device_create_bin_file(device *dev, const bin_attribute *attr)
{
    int error = -EINVAL;
    if (dev)
        error = sysfs_create_bin_file(&dev->kobj, attr);
    return error;
}

void device_remove_bin_file(device *dev, const bin_attribute *attr)
{
    if (dev)
        sysfs_remove_bin_file(&dev->kobj, attr);
}

int device_add_groups(device *dev, const attribute_group **groups)
{
    return sysfs_create_groups(&dev->kobj, groups);
}

void device_remove_groups(device *dev, const attribute_group **groups)
{
    sysfs_remove_groups(&dev->kobj, groups);
}

// Managed groups: the record holds the group (or the array) to remove.
union device_attr_group_devres {
    const attribute_group *group;
    const attribute_group **groups;
};

// Serves both kinds of record. The union's two pointers share the same storage, so reading group
// also yields the groups pointer. The comparison is by address, so the caller must pass the very
// pointer it registered, not an equal copy.
static int devm_attr_group_match(device *dev, void *res, void *data)
{
    return ((union device_attr_group_devres *)res)->group == data;
}

static void devm_attr_group_remove(device *dev, void *res)
{
    union device_attr_group_devres *devres = (union device_attr_group_devres *)res;
    const attribute_group *group = devres->group;
    dev_dbg(dev, "%s: removing group %p\n", __func__, group);
    sysfs_remove_group(&dev->kobj, group);
}

static void devm_attr_groups_remove(device *dev, void *res)
{
    union device_attr_group_devres *devres = (union device_attr_group_devres *)res;
    const attribute_group **groups = devres->groups;
    dev_dbg(dev, "%s: removing groups %p\n", __func__, groups);
    sysfs_remove_groups(&dev->kobj, groups);
}

int devm_device_add_group(device *dev, const attribute_group *grp)
{
    // The record is allocated before the group is created, so running out of memory leaves nothing
    // in sysfs to undo.
    auto *devres = (union device_attr_group_devres *)devres_alloc(devm_attr_group_remove,
                                                                   sizeof(union device_attr_group_devres), GFP_KERNEL);
    if (!devres)
        return -ENOMEM;
    int error = sysfs_create_group(&dev->kobj, grp);
    if (error) {
        // The record has not been added to the device yet, so it is freed directly and the remove
        // callback does not run.
        devres_free(devres);
        return error;
    }
    devres->group = grp;
    // From here on the device's managed resources own the record, and releasing it calls
    // devm_attr_group_remove. Only the pointer is kept, so grp must outlive the record.
    devres_add(dev, devres);
    return 0;
}

void devm_device_remove_group(device *dev, const attribute_group *grp)
{
    // Finds the record by its release function and group pointer, then removes the group and frees
    // the record. The warning fires if no such record exists, for instance on a second removal.
    WARN_ON(devres_release(dev, devm_attr_group_remove, devm_attr_group_match,
                           /* cast away const */ (void *)grp));
}

int devm_device_add_groups(device *dev, const attribute_group **groups)
{
    auto *devres = (union device_attr_group_devres *)devres_alloc(devm_attr_groups_remove,
                                                                   sizeof(union device_attr_group_devres), GFP_KERNEL);
    if (!devres)
        return -ENOMEM;
    int error = sysfs_create_groups(&dev->kobj, groups);
    if (error) {
        devres_free(devres);
        return error;
    }
    devres->groups = groups;
    devres_add(dev, devres);
    return 0;
}

void devm_device_remove_groups(device *dev, const attribute_group **groups)
{
    // The release function tells array records from single-group ones, as both use the same match
    // function.
    WARN_ON(devres_release(dev, devm_attr_groups_remove, devm_attr_group_match,
                           /* cast away const */ (void *)groups));
}

// ---- children ----

static device *next_device(klist_iter *i)
{
    klist_node *n = klist_next(i);
    if (!n)
        return nullptr;
    return to_device_private_parent(n)->device;
}

static device *prev_device(klist_iter *i)
{
    klist_node *n = klist_prev(i);
    if (!n)
        return nullptr;
    return to_device_private_parent(n)->device;
}

int device_for_each_child(device *parent, void *data, int (*fn)(device *dev, void *data))
{
    klist_iter i;
    device *child;
    int error = 0;

    // A device without private data has no child list yet, so it is treated as having no children.
    if (!parent || !parent->p)
        return 0;

    klist_iter_init(&parent->p->klist_children, &i);
    // The error is tested first, so a nonzero result from fn stops the walk before the iterator
    // moves on, and that value is returned.
    while (!error && (child = next_device(&i)))
        error = fn(child, data);
    klist_iter_exit(&i);
    return error;
}

int device_for_each_child_reverse(device *parent, void *data, int (*fn)(device *dev, void *data))
{
    klist_iter i;
    device *child;
    int error = 0;

    if (!parent || !parent->p)
        return 0;

    // With no starting node given, the first klist_prev yields the last child, so the walk runs
    // from the tail to the head.
    klist_iter_init(&parent->p->klist_children, &i);
    while ((child = prev_device(&i)) && !error)
        error = fn(child, data);
    klist_iter_exit(&i);
    return error;
}

device *device_find_child(device *parent, void *data, int (*match)(device *dev, void *data))
{
    klist_iter i;
    device *child;

    if (!parent || !parent->p)
        return nullptr;

    klist_iter_init(&parent->p->klist_children, &i);
    // When the list runs out, child ends up null, so the return below covers both outcomes. On a
    // match the reference is taken before klist_iter_exit lets go of the node, and the caller must
    // drop it with put_device.
    while ((child = next_device(&i))) {
        if (match(child, data)) {
            (void)get_device(child); // handed to the caller
            break;
        }
    }
    klist_iter_exit(&i);
    return child;
}

static int match_by_name(device *dev, void *data)
{
    // sysfs_streq ignores one trailing newline, so a name written through sysfs as "port1\n" still
    // matches "port1".
    return sysfs_streq(dev_name(dev), (const char *)data);
}

device *device_find_child_by_name(device *parent, const char *name)
{
    return device_find_child(parent, (void *)name, match_by_name);
}

static int match_any(device *dev, void *unused) { return 1; }

device *device_find_any_child(device *parent) { return device_find_child(parent, nullptr, match_any); }

// ---- match functions ----

int device_match_name(device *dev, const void *name) { return sysfs_streq(dev_name(dev), (const char *)name); }

int device_match_of_node(device *dev, const void *np) { return dev->of_node == np; }

int device_match_fwnode(device *dev, const void *fwnode) { return dev_fwnode(dev) == fwnode; }

// The data is a pointer to a dev_t, not the number itself.
int device_match_devt(device *dev, const void *pdevt) { return dev->devt == *(const dev_t *)pdevt; }

// No ACPI on this system: no device has a companion, so only a null
// handle matches.
int device_match_acpi_dev(device *dev, const void *adev) { return adev == nullptr && false; }

int device_match_acpi_handle(device *dev, const void *handle) { return handle == nullptr; }

int device_match_any(device *dev, const void *unused) { return 1; }

const char *dev_driver_string(const device *dev)
{
    // dev->driver can change to nullptr underneath us because of unbinding,
    // so be careful about accessing it; dev->bus and dev->class should
    // never change once they are set, so they don't need special care
    device_driver *drv = READ_ONCE(dev->driver);
    // Falls back from the driver's name to the bus's, then the class's, then an empty string. An
    // unbound device on a bus therefore reports the bus name.
    return drv ? drv->name : dev->bus ? dev->bus->name : dev->class_ ? dev->class_->name : "";
}

// ---- firmware nodes ----

static bool fwnode_is_primary(const fwnode_handle *fwnode)
{
    // An error pointer in secondary marks a node as being a secondary itself. A null there is no
    // error, so a node with nothing linked behind it still counts as primary.
    return fwnode && !IS_ERR(fwnode->secondary);
}

void set_primary_fwnode(device *dev, fwnode_handle *fwnode)
{
    device *parent = dev->parent;
    fwnode_handle *fn = dev->fwnode;

    if (fwnode) {
        // Keeps the device's existing secondary. If the device holds P1 with S behind it and P2 is
        // set, fn becomes S, P2->secondary is set to S and the device points to P2. If it holds
        // only S, fn is already S.
        if (fwnode_is_primary(fn))
            fn = fn->secondary;

        if (fn) {
            WARN_ON(fwnode->secondary);
            fwnode->secondary = fn;
        }

        dev->fwnode = fwnode;
    } else {
        // Clearing the primary promotes its secondary: with P linked to S, the device is left with
        // S. P's link is then cut, unless the parent also uses P and still needs to reach S
        // through it.
        if (fwnode_is_primary(fn)) {
            dev->fwnode = fn->secondary;

            // skip the secondary link if the parent shares the primary
            if (!(parent && fn == parent->fwnode))
                fn->secondary = nullptr;
        } else {
            dev->fwnode = nullptr;
        }
    }
}

void set_secondary_fwnode(device *dev, fwnode_handle *fwnode)
{
    // Puts the mark that fwnode_is_primary looks for. Without it, this node would later be taken
    // for a primary.
    if (fwnode)
        fwnode->secondary = (fwnode_handle *)ERR_PTR(-ENODEV);

    // With a primary in place the node is linked behind it, and a null fwnode unlinks the old one.
    // Otherwise the node becomes the device's only one.
    if (fwnode_is_primary(dev->fwnode))
        dev->fwnode->secondary = fwnode;
    else
        dev->fwnode = fwnode;
}

void device_set_of_node_from_dev(device *dev, const device *dev2)
{
    // FIXME: reference counts on device-tree nodes come with the
    // device-tree core (the old node is put, the new one got).
    dev->of_node = dev2->of_node;
    dev->of_node_reused = true;
}

void device_set_node(device *dev, fwnode_handle *fwnode)
{
    // Replaces the node outright, without carrying over a secondary as set_primary_fwnode does.
    // Both fields are set together so they describe the same node; of_node becomes null if fwnode
    // is not a device-tree node.
    dev->fwnode = fwnode;
    dev->of_node = to_of_node(fwnode);
}
