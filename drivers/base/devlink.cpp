// Device links: consumers that depend on suppliers. Managed links make the
// supplier probe first, unbind the consumer before the supplier and hold back
// the supplier's sync_state until every consumer is bound. Links derived from
// firmware are first recorded between firmware nodes and become device links
// as soon as both ends have a device.
#include <ovrel/device.h>
#include <ovrel/device/bus.h>
#include <ovrel/device/class.h>
#include <ovrel/device/driver.h>
#include <ovrel/device/link.h>
#include <ovrel/fwnode.h>
#include <ovrel/property.h>
#include <ovrel/init.h>
#include <ovrel/kstrtox.h>
#include <ovrel/mutex.h>
#include <ovrel/printk.h>
#include <ovrel/rculist.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/srcu.h>
#include <ovrel/string.h>
#include <ovrel/sysfs.h>
#include <ovrel/workqueue.h>
#include <ovrel/bug.h>
#include "base.h"

// Writers of the link lists hold the mutex; readers use the SRCU domain, so a
// link is freed only after a grace period.
static DEFINE_MUTEX(device_links_lock);
// Readers enter through device_links_read_lock and may sleep inside; device_link_release_fn waits
// for them before it frees a link.
DEFINE_STATIC_SRCU(device_links_srcu);
// Every firmware link; taken before device_links_lock when both are needed.
static DEFINE_MUTEX(fwnode_link_lock);

static u32 fw_devlink_flags = FW_DEVLINK_FLAGS_ON;
static bool fw_devlink_strict;
// Set by fw_devlink_drivers_done. Until then fw_devlink_unblock_consumers does nothing, since a
// driver for the supplier may still be registered.
static bool fw_devlink_drv_reg_done;
// While nonzero, sync_state calls are collected on deferred_sync.
static unsigned int defer_sync_state_count = 1;
// Devices hang here by links.defer_sync, the same entry that the local sync lists use, so a device
// must leave this list before it can be queued on another.
static LIST_HEAD(deferred_sync);
static workqueue *device_link_wq;

static bool fw_devlink_is_permissive(void) { return fw_devlink_flags == FW_DEVLINK_FLAGS_PERMISSIVE; }

static int __init fw_devlink_setup(char *arg)
{
    if (!arg)
        return -EINVAL;
    (void)fw_devlink_parse_mode(arg, &fw_devlink_flags); // other words keep the mode
    return 0;
}
early_param("fw_devlink", fw_devlink_setup);

static int __init fw_devlink_strict_setup(char *arg)
{
    return kstrtobool(arg, &fw_devlink_strict);
}
early_param("fw_devlink.strict", fw_devlink_strict_setup);

bool fw_devlink_is_strict(void) { return fw_devlink_strict && !fw_devlink_is_permissive(); }
u32 fw_devlink_get_flags(void) { return fw_devlink_flags; }

static void device_links_write_lock(void) __acquires(device_links_lock) { mutex_lock(&device_links_lock); }
static void device_links_write_unlock(void) __releases(device_links_lock) { mutex_unlock(&device_links_lock); }

int device_links_read_lock(void) { return srcu_read_lock(&device_links_srcu); }
void device_links_read_unlock(int idx) { srcu_read_unlock(&device_links_srcu, idx); }
int device_links_read_lock_held(void) { return 1; }

static bool link_managed(const device_link *link) { return link->flags & DL_FLAG_MANAGED; }

// The name printed for a firmware node.
static const char *fwname(const fwnode_handle *fwnode)
{
    const char *name = fwnode_get_name(fwnode);
    return name ? name : "(null)";
}

// Bit changes of a firmware node that the cycle search and the parser share.
static bool fwnode_test_and_set_flag(fwnode_handle *fwnode, u8 bit)
{
    // The fetch returns the flags as they were before, so a nonzero result means that the bit was
    // already set. With flags 0x01 and bit 0x04 the first call returns false and leaves 0x05; a
    // second call returns true.
    return __atomic_fetch_or(&fwnode->flags, bit, __ATOMIC_SEQ_CST) & bit;
}
static void fwnode_clear_flag(fwnode_handle *fwnode, u8 bit)
{
    __atomic_fetch_and(&fwnode->flags, (u8)~bit, __ATOMIC_SEQ_CST);
}

// ---- firmware links ---------------------------------------------------------------------

static int __fwnode_link_add(fwnode_handle *con, fwnode_handle *sup, u8 flags) __requires(fwnode_link_lock)
{
    fwnode_link *link;
    // There is one link for a pair of nodes. Naming the same pair again merges the flags into the
    // existing link and counts as success, so callers need not check for duplicates.
    list_for_each_entry(link, &sup->consumers, s_hook)
        if (link->consumer == con) {
            link->flags |= flags;
            return 0;
        }
    link = (fwnode_link *)kzalloc(sizeof(*link), GFP_KERNEL);
    if (!link)
        return -ENOMEM;
    link->supplier = sup;
    link->consumer = con;
    link->flags = flags;
    // The link sits on two lists, the supplier's consumers and the consumer's suppliers, so that
    // either end can find it. __fwnode_link_del has to take it off both before freeing it.
    list_add(&link->s_hook, &sup->consumers);
    list_add(&link->c_hook, &con->suppliers);
    pr_debug("%s Linked as a fwnode consumer to %s\n", fwname(con), fwname(sup));
    return 0;
}

int fwnode_link_add(fwnode_handle *con, fwnode_handle *sup, u8 flags)
{
    mutex_lock(&fwnode_link_lock);
    int ret = __fwnode_link_add(con, sup, flags);
    mutex_unlock(&fwnode_link_lock);
    return ret;
}

static void __fwnode_link_del(fwnode_link *link) __requires(fwnode_link_lock)
{
    pr_debug("%s Dropping the fwnode link to %s\n", fwname(link->consumer), fwname(link->supplier));
    list_del(&link->s_hook);
    list_del(&link->c_hook);
    kfree(link);
}

static void __fwnode_link_cycle(fwnode_link *link)
{
    pr_debug("%s: cycle: depends on %s\n", fwname(link->consumer), fwname(link->supplier));
    link->flags |= FWLINK_FLAG_CYCLE;
}

static void fwnode_links_purge_suppliers(fwnode_handle *fwnode)
{
    fwnode_link *link, *tmp;
    mutex_lock(&fwnode_link_lock);
    // The safe form of the walk is needed because the body frees the entry it stands on.
    list_for_each_entry_safe(link, tmp, &fwnode->suppliers, c_hook)
        __fwnode_link_del(link);
    mutex_unlock(&fwnode_link_lock);
}

static void fwnode_links_purge_consumers(fwnode_handle *fwnode)
{
    fwnode_link *link, *tmp;
    mutex_lock(&fwnode_link_lock);
    list_for_each_entry_safe(link, tmp, &fwnode->consumers, s_hook)
        __fwnode_link_del(link);
    mutex_unlock(&fwnode_link_lock);
}

void fwnode_links_purge(fwnode_handle *fwnode)
{
    fwnode_links_purge_suppliers(fwnode);
    fwnode_links_purge_consumers(fwnode);
}

void fw_devlink_purge_absent_suppliers(fwnode_handle *fwnode)
{
    // a node with a device is a supplier that can still come
    if (fwnode->dev)
        return;
    // From now on fw_devlink_create_devlink looks for an ancestor's device when this node is named
    // as supplier. The links already recorded are dropped, so that their consumers stop waiting
    // for the node.
    fwnode->flags |= FWNODE_FLAG_NOT_DEVICE;
    fwnode_links_purge_consumers(fwnode);
    for (fwnode_handle *child = fwnode_get_next_available_child_node(fwnode, nullptr); child;
         child = fwnode_get_next_available_child_node(fwnode, child))
        fw_devlink_purge_absent_suppliers(child);
}

static void __fwnode_links_move_consumers(fwnode_handle *from, fwnode_handle *to) __requires(fwnode_link_lock)
{
    fwnode_link *link, *tmp;
    list_for_each_entry_safe(link, tmp, &from->consumers, s_hook) {
        (void)__fwnode_link_add(link->consumer, to, link->flags); // lost: the consumer waits no more
        // Deleted after the new link has been made, because the consumer and the flags are read
        // from the old one.
        __fwnode_link_del(link);
    }
}

// A child node that will not get a device of its own hands its consumers to
// the device that stands for it.
static void __fw_devlink_pickup_dangling_consumers(fwnode_handle *fwnode, fwnode_handle *new_sup)
    __requires(fwnode_link_lock)
{
    // A child whose device is on a bus can be bound on its own, so it keeps its consumers. The
    // walk does not go below it either, which leaves its whole subtree as it is.
    if (fwnode->dev && fwnode->dev->bus)
        return;
    fwnode->flags |= FWNODE_FLAG_NOT_DEVICE;
    __fwnode_links_move_consumers(fwnode, new_sup);
    for (fwnode_handle *child = fwnode_get_next_available_child_node(fwnode, nullptr); child;
         child = fwnode_get_next_available_child_node(fwnode, child))
        __fw_devlink_pickup_dangling_consumers(child, new_sup);
}

// The first supplier the node still waits for, or null.
static fwnode_handle *fwnode_links_check_suppliers(fwnode_handle *fwnode) __requires(fwnode_link_lock)
{
    if (!fwnode_valid(fwnode) || fw_devlink_is_permissive())
        return nullptr;
    fwnode_link *link;
    // Links marked as part of a cycle or to be ignored do not hold up the probe. In permissive
    // mode the test above returns before the list is looked at, so no firmware link does.
    list_for_each_entry(link, &fwnode->suppliers, c_hook)
        if (!(link->flags & (FWLINK_FLAG_CYCLE | FWLINK_FLAG_IGNORE)))
            return link->supplier;
    return nullptr;
}

static ssize_t waiting_for_supplier_show(device *dev, device_attribute *attr, char *buf)
{
    device_lock(dev);
    mutex_lock(&fwnode_link_lock);
    bool val = fwnode_links_check_suppliers(dev->fwnode) != nullptr;
    mutex_unlock(&fwnode_link_lock);
    device_unlock(dev);
    return sysfs_emit(buf, "%u\n", val);
}
DEVICE_ATTR_RO(waiting_for_supplier);

// The file makes sense while firmware links can block a probe; device_links_driver_bound removes
// it once the device is bound.
bool fw_devlink_wants_waiting_attr(const device *dev)
{
    return fw_devlink_flags && !fw_devlink_is_permissive() && dev->fwnode;
}

// ---- the "devlink" class ----------------------------------------------------------------

static void devlink_dev_release(device *dev);

static ssize_t status_show(device *dev, device_attribute *attr, char *buf)
{
    const device_link *link = container_of(dev, device_link, link_dev);
    return sysfs_emit(buf, "%s\n", device_link_state_text(READ_ONCE(link->status)));
}
static DEVICE_ATTR_RO(status);

static ssize_t auto_remove_on_show(device *dev, device_attribute *attr, char *buf)
{
    const device_link *link = container_of(dev, device_link, link_dev);
    return sysfs_emit(buf, "%s\n", device_link_auto_remove_text(link->flags));
}
static DEVICE_ATTR_RO(auto_remove_on);

static ssize_t runtime_pm_show(device *dev, device_attribute *attr, char *buf)
{
    const device_link *link = container_of(dev, device_link, link_dev);
    return sysfs_emit(buf, "%d\n", !!(link->flags & DL_FLAG_PM_RUNTIME));
}
static DEVICE_ATTR_RO(runtime_pm);

static ssize_t sync_state_only_show(device *dev, device_attribute *attr, char *buf)
{
    const device_link *link = container_of(dev, device_link, link_dev);
    return sysfs_emit(buf, "%d\n", !!(link->flags & DL_FLAG_SYNC_STATE_ONLY));
}
static DEVICE_ATTR_RO(sync_state_only);

static attribute *devlink_attrs[] = {
    &dev_attr_status.attr, &dev_attr_auto_remove_on.attr, &dev_attr_runtime_pm.attr,
    &dev_attr_sync_state_only.attr, nullptr,
};
static const attribute_group devlink_group = { .attrs = devlink_attrs };
static const attribute_group *devlink_groups[] = { &devlink_group, nullptr };

static class_ devlink_class = {
    .name = "devlink",
    .dev_groups = devlink_groups,
    .dev_release = devlink_dev_release,
};

static const char *dev_bus_name(const device *dev)
{
    return dev->bus ? dev->bus->name : dev->class_ ? dev->class_->name : "";
}

// Makes four symlinks: "supplier" and "consumer" in the link's own directory, and one in each
// device's directory that names the other end by bus and name. A consumer "uart0" on bus
// "platform" shows up under its supplier as "consumer:platform:uart0". When a step fails, the
// labels at the end undo the earlier ones in reverse order.
static int devlink_add_symlinks(device *dev, class_interface *intf)
{
    device_link *link = container_of(dev, device_link, link_dev);
    device *sup = link->supplier, *con = link->consumer;
    int ret = sysfs_create_link(&link->link_dev.kobj, &sup->kobj, "supplier");
    if (ret)
        return ret;
    ret = sysfs_create_link(&link->link_dev.kobj, &con->kobj, "consumer");
    if (ret)
        goto out_sup;
    {
        char *buf = kasprintf(GFP_KERNEL, "consumer:%s:%s", dev_bus_name(con), dev_name(con));
        if (!buf) {
            ret = -ENOMEM;
            goto out_con;
        }
        ret = sysfs_create_link(&sup->kobj, &link->link_dev.kobj, buf);
        kfree(buf);
        if (ret)
            goto out_con;
        buf = kasprintf(GFP_KERNEL, "supplier:%s:%s", dev_bus_name(sup), dev_name(sup));
        if (!buf) {
            ret = -ENOMEM;
            goto out_sup_dev;
        }
        ret = sysfs_create_link(&con->kobj, &link->link_dev.kobj, buf);
        kfree(buf);
        if (ret)
            goto out_sup_dev;
    }
    return 0;

out_sup_dev: {
    // The name is built again because the first buffer was freed as soon as the symlink had been
    // made.
    char *buf = kasprintf(GFP_KERNEL, "consumer:%s:%s", dev_bus_name(con), dev_name(con));
    if (buf)
        sysfs_remove_link(&sup->kobj, buf);
    kfree(buf);
}
out_con:
    sysfs_remove_link(&link->link_dev.kobj, "consumer");
out_sup:
    sysfs_remove_link(&link->link_dev.kobj, "supplier");
    return ret;
}

static void devlink_remove_symlinks(device *dev, class_interface *intf)
{
    device_link *link = container_of(dev, device_link, link_dev);
    device *sup = link->supplier, *con = link->consumer;
    sysfs_remove_link(&link->link_dev.kobj, "consumer");
    sysfs_remove_link(&link->link_dev.kobj, "supplier");
    char *buf = kasprintf(GFP_KERNEL, "supplier:%s:%s", dev_bus_name(sup), dev_name(sup));
    char *buf2 = kasprintf(GFP_KERNEL, "consumer:%s:%s", dev_bus_name(con), dev_name(con));
    if (!buf || !buf2) {
        WARN(1, "Unable to properly free device link symlinks!\n");
    } else {
        // A consumer that is no longer registered may have lost its sysfs directory, and the
        // symlink in it, before this runs.
        if (device_is_registered(con))
            sysfs_remove_link(&con->kobj, buf);
        sysfs_remove_link(&sup->kobj, buf2);
    }
    kfree(buf);
    kfree(buf2);
}

static class_interface devlink_class_intf = {
    .class_ = &devlink_class,
    .add_dev = devlink_add_symlinks,
    .remove_dev = devlink_remove_symlinks,
};

static int __init devlink_class_init(void)
{
    int ret = class_register(&devlink_class);
    if (ret)
        return ret;
    ret = class_interface_register(&devlink_class_intf);
    if (ret)
        class_unregister(&devlink_class);
    return ret;
}
postcore_initcall(devlink_class_init);

bool device_link_wq_init(void)
{
    // A queue of its own lets device_link_wait_removal flush exactly the pending link removals,
    // without waiting for other work in the system.
    device_link_wq = alloc_workqueue("device_link_wq", 0, 0);
    return device_link_wq != nullptr;
}

// ---- link lifetime ----------------------------------------------------------------------

static void device_link_release_fn(work_struct *work)
{
    device_link *link = container_of(work, device_link, rm_work);
    // readers of the lists may still be looking at the link
    synchronize_srcu(&device_links_srcu);
    // These are the references taken in device_link_add. They are dropped after the grace period
    // because a reader that still holds the link may follow it to both devices.
    put_device(link->consumer);
    put_device(link->supplier);
    kfree(link);
}

static void devlink_dev_release(device *dev)
{
    device_link *link = container_of(dev, device_link, link_dev);
    INIT_WORK(&link->rm_work, device_link_release_fn);
    // freeing waits for a grace period: never on the caller's stack of locks
    queue_work(device_link_wq ? device_link_wq : system_long_wq, &link->rm_work);
}

// After this returns, link removals queued before the call have given back their references to
// consumer and supplier. Without the dedicated queue it returns at once.
void device_link_wait_removal(void)
{
    if (device_link_wq)
        flush_workqueue(device_link_wq);
}

static void __device_link_del(kref *kref)
{
    device_link *link = container_of(kref, device_link, kref);
    dev_dbg(link->consumer, "Dropping the link to %s\n", dev_name(link->supplier));
    // The link leaves both lists first, so that new readers cannot find it. Unregistering then
    // leads, with the last reference to link_dev, to devlink_dev_release, which hands the freeing
    // to a work item.
    list_del_rcu(&link->s_node);
    list_del_rcu(&link->c_node);
    device_unregister(&link->link_dev);
}

// A stateless link loses one reference and goes away with the last. A link that is purely managed
// belongs to the driver core, so a caller may delete it directly only when the consumer is no
// longer registered.
static void device_link_put_kref(device_link *link)
{
    if (link->flags & DL_FLAG_STATELESS)
        kref_put(&link->kref, __device_link_del);
    else if (!device_is_registered(link->consumer))
        __device_link_del(&link->kref);
    else
        WARN(1, "Unable to drop a managed device link reference\n");
}

void device_link_del(device_link *link)
{
    device_links_write_lock();
    device_link_put_kref(link);
    device_links_write_unlock();
}

// The consumer is compared by address and not dereferenced, which is why a plain pointer is
// enough. Not finding a link is not reported.
void device_link_remove(void *consumer, device *supplier)
{
    if (WARN_ON(consumer == supplier))
        return;
    device_links_write_lock();
    device_link *link;
    list_for_each_entry(link, &supplier->links.consumers, s_node)
        if (link->consumer == consumer) {
            device_link_put_kref(link);
            break;
        }
    device_links_write_unlock();
}

static void device_link_drop_managed(device_link *link) __requires(device_links_lock)
{
    // Gives up the single reference that the managed state holds. If stateless users hold
    // references of their own, the link stays on the lists, and walks that test link_managed skip
    // it from here on.
    link->flags &= ~DL_FLAG_MANAGED;
    WRITE_ONCE(link->status, DL_STATE_NONE);
    kref_put(&link->kref, __device_link_del);
}

// ---- creation ---------------------------------------------------------------------------

// Whether target is dev, below dev, or (through non-sync-state-only links)
// a consumer of dev or of anything below it.
static int device_is_dependent(device *dev, void *target)
{
    if (dev == target)
        return 1;
    // A nonzero result from a child stops device_for_each_child and is passed up, so the first
    // match ends the whole search.
    int ret = dev->p ? device_for_each_child(dev, target, device_is_dependent) : 0;
    if (ret)
        return ret;
    device_link *link;
    list_for_each_entry(link, &dev->links.consumers, s_node) {
        if (device_link_flag_is_sync_state_only(link->flags))
            continue;
        if (link->consumer == target)
            return 1;
        // Follows chains of consumers. If B consumes A and C consumes B, asking whether C depends
        // on A recurses into B and finds C there, so device_link_add refuses to make A a consumer
        // of C.
        ret = device_is_dependent(link->consumer, target);
        if (ret)
            break;
    }
    return ret;
}

// Moves the device to the end of the list, then its children, then its consumers, so that what
// depends on a device ends up after it. With the order C, X, S and a new link from consumer C to
// supplier S, the result is X, S, C, followed by whatever hangs on C. The recursion ends because
// device_link_add refuses ordering links that would close a loop.
static int device_reorder_to_tail(device *dev, void *not_used)
{
    if (device_is_registered(dev))
        devices_kset_move_last(dev);
    if (dev->p)
        (void)device_for_each_child(dev, nullptr, device_reorder_to_tail);
    device_link *link;
    list_for_each_entry(link, &dev->links.consumers, s_node) {
        if (device_link_flag_is_sync_state_only(link->flags))
            continue;
        device_reorder_to_tail(link->consumer, nullptr);
    }
    return 0;
}

// For callers that do not hold the write lock: the read section keeps links from being freed
// during the walk.
void device_pm_move_to_tail(device *dev)
{
    int idx = device_links_read_lock();
    device_reorder_to_tail(dev, nullptr);
    device_links_read_unlock(idx);
}

device_link *device_link_add(device *consumer, device *supplier, u32 flags)
{
    if (!consumer || !supplier || consumer == supplier || !device_link_flags_acceptable(flags))
        return nullptr;
    // runtime power management is not coupled on this system: DL_FLAG_RPM_ACTIVE
    // has no supplier to resume beyond the count kept on the link
    if (!(flags & DL_FLAG_STATELESS))
        flags |= DL_FLAG_MANAGED;
    // A sync-state-only link must not carry flags that would give it further duties, so such a mix
    // is refused.
    if ((flags & DL_FLAG_SYNC_STATE_ONLY) && !device_link_flag_is_sync_state_only(flags))
        return nullptr;

    device_links_write_lock();
    device_link *link = nullptr;
    // An unregistered supplier cannot be linked to. Neither can one that already depends on the
    // consumer, as each would then wait for the other; sync-state-only links are exempt because
    // they neither block a probe nor take part in the ordering.
    if (!device_is_registered(supplier) ||
        (!(flags & DL_FLAG_SYNC_STATE_ONLY) && device_is_dependent(consumer, supplier))) {
        goto out;
    }
    // Such a link serves to hold back sync_state until the consumer is bound, and
    // device_links_driver_bound drops it then, so it is pointless for a consumer past probing.
    if ((flags & DL_FLAG_SYNC_STATE_ONLY) && consumer->links.status != DL_DEV_NO_DRIVER &&
        consumer->links.status != DL_DEV_PROBING)
        goto out;
    // The two lifetimes exclude each other, and the one tied to the supplier's unbinding wins.
    if (flags & DL_FLAG_AUTOREMOVE_SUPPLIER)
        flags &= ~DL_FLAG_AUTOREMOVE_CONSUMER;

    // A pair of devices shares one link, so a repeated call adjusts the existing link and returns
    // it instead of adding a second.
    list_for_each_entry(link, &supplier->links.consumers, s_node) {
        if (link->consumer != consumer)
            continue;
        // A driver or other code has now asked for this link explicitly, so it must no longer be
        // relaxed or dropped as a mere guess from firmware.
        if (link->flags & DL_FLAG_INFERRED && !(flags & DL_FLAG_INFERRED))
            link->flags &= ~DL_FLAG_INFERRED;
        if (flags & DL_FLAG_PM_RUNTIME) {
            link->flags |= DL_FLAG_PM_RUNTIME;
            if (flags & DL_FLAG_RPM_ACTIVE)
                refcount_inc(&link->rpm_active);
        }
        if (flags & DL_FLAG_STATELESS) {
            // Each stateless call takes its own reference, to be paired with a device_link_del or
            // device_link_remove.
            kref_get(&link->kref);
            if (link->flags & DL_FLAG_SYNC_STATE_ONLY && !(link->flags & DL_FLAG_STATELESS)) {
                link->flags |= DL_FLAG_STATELESS;
                // While the link was sync-state-only it was left out of the device ordering, so
                // the consumer has to be moved behind the supplier now.
                goto reorder;
            }
            link->flags |= DL_FLAG_STATELESS;
            goto out;
        }
        // the lifetime of a managed link only ever widens
        if (flags & DL_FLAG_AUTOREMOVE_SUPPLIER) {
            if (link->flags & DL_FLAG_AUTOREMOVE_CONSUMER) {
                link->flags &= ~DL_FLAG_AUTOREMOVE_CONSUMER;
                link->flags |= DL_FLAG_AUTOREMOVE_SUPPLIER;
            }
        } else if (!(flags & DL_FLAG_AUTOREMOVE_CONSUMER)) {
            link->flags &= ~(DL_FLAG_AUTOREMOVE_CONSUMER | DL_FLAG_AUTOREMOVE_SUPPLIER);
        }
        if (!link_managed(link)) {
            // The managed state holds one reference in total: further managed calls find the flag
            // set and take none, which matches the single put in device_link_drop_managed.
            kref_get(&link->kref);
            link->flags |= DL_FLAG_MANAGED;
            link->status = device_link_initial_state(supplier->links.status, consumer->links.status);
        }
        if (link->flags & DL_FLAG_SYNC_STATE_ONLY && !(flags & DL_FLAG_SYNC_STATE_ONLY)) {
            link->flags &= ~DL_FLAG_SYNC_STATE_ONLY;
            goto reorder;
        }
        goto out;
    }

    link = (device_link *)kzalloc(sizeof(*link), GFP_KERNEL);
    if (!link)
        goto out;
    // The count starts at one, so a link created with both runtime flags begins at two.
    refcount_set(&link->rpm_active, 1);
    if (flags & DL_FLAG_PM_RUNTIME && flags & DL_FLAG_RPM_ACTIVE)
        refcount_inc(&link->rpm_active);
    get_device(supplier);
    link->supplier = supplier;
    INIT_LIST_HEAD(&link->s_node);
    get_device(consumer);
    link->consumer = consumer;
    INIT_LIST_HEAD(&link->c_node);
    link->flags = flags;
    kref_init(&link->kref);

    device_initialize(&link->link_dev);
    link->link_dev.class_ = &devlink_class;
    if (dev_set_name(&link->link_dev, "%s:%s--%s:%s", dev_bus_name(supplier), dev_name(supplier),
                     dev_bus_name(consumer), dev_name(consumer)) ||
        device_add(&link->link_dev)) {
        // the release frees the link and drops both device references
        put_device(&link->link_dev);
        link = nullptr;
        goto out;
    }

    if (flags & DL_FLAG_STATELESS)
        link->status = DL_STATE_NONE;
    else
        link->status = device_link_initial_state(supplier->links.status, consumer->links.status);

    // The link is published when its fields are complete, because readers in an SRCU section may
    // find it as soon as it is on a list.
    list_add_tail_rcu(&link->s_node, &supplier->links.consumers);
    list_add_tail_rcu(&link->c_node, &consumer->links.suppliers);

    if (flags & DL_FLAG_SYNC_STATE_ONLY) {
        dev_dbg(consumer, "Linked as a sync state only consumer to %s\n", dev_name(supplier));
        goto out;
    }
reorder:
    // consumers and everything that depends on them come after the supplier
    device_reorder_to_tail(consumer, nullptr);
    dev_dbg(consumer, "Linked as a consumer to %s\n", dev_name(supplier));
out:
    device_links_write_unlock();
    return link;
}

// ---- sync_state -------------------------------------------------------------------------

static bool dev_has_sync_state(const device *dev)
{
    return dev->driver && (dev->driver->sync_state || (dev->bus && dev->bus->sync_state));
}

// Puts the device on the list when all its managed consumers are active.
static void __device_links_queue_sync_state(device *dev, list_head *list) __requires(device_links_lock)
{
    if (!dev_has_sync_state(dev) || dev->state_synced)
        return;
    device_link *link;
    // One managed consumer that is not active is enough to hold the call back. A device without
    // managed consumers passes straight through and is queued at once.
    list_for_each_entry(link, &dev->links.consumers, s_node) {
        if (!link_managed(link))
            continue;
        if (link->status != DL_STATE_ACTIVE)
            return;
    }
    // Set when the device is queued, not when the callback runs, so that a consumer bound in
    // between cannot queue the same device again.
    dev->state_synced = true;
    if (WARN_ON(!list_empty(&dev->links.defer_sync)))
        return;
    // The list is flushed after device_links_lock has been released; this reference keeps the
    // device alive until device_links_flush_sync_list puts it.
    get_device(dev);
    list_add_tail(&dev->links.defer_sync, list);
}

// Runs without device_links_lock because it takes device locks and calls into bus or driver code.
// dont_lock_dev is the device whose lock the caller already holds; locking it again would
// deadlock. The bus callback takes precedence over the driver's.
static void device_links_flush_sync_list(list_head *list, device *dont_lock_dev)
{
    device *dev, *tmp;
    list_for_each_entry_safe(dev, tmp, list, links.defer_sync) {
        list_del_init(&dev->links.defer_sync);
        if (dev != dont_lock_dev)
            device_lock(dev);
        if (dev->bus && dev->bus->sync_state)
            dev->bus->sync_state(dev);
        else if (dev->driver && dev->driver->sync_state)
            dev->driver->sync_state(dev);
        if (dev != dont_lock_dev)
            device_unlock(dev);
        put_device(dev);
    }
}

static void __device_links_supplier_defer_sync(device *sup) __requires(device_links_lock)
{
    // The states of the consumers are not looked at here; device_links_supplier_sync_state_resume
    // tests them when collecting ends.
    if (list_empty(&sup->links.defer_sync) && dev_has_sync_state(sup))
        list_add_tail(&sup->links.defer_sync, &deferred_sync);
}

static void device_links_queue_or_defer(device *dev, list_head *list) __requires(device_links_lock)
{
    if (defer_sync_state_count)
        __device_links_supplier_defer_sync(dev);
    else
        __device_links_queue_sync_state(dev, list);
}

void device_links_supplier_sync_state_pause(void)
{
    device_links_write_lock();
    // Pauses nest. The count starts at 1 for the boot phase, so a pause during boot makes it 2,
    // its resume brings it back to 1, and the late initcall takes it to 0 and processes the
    // collected devices.
    defer_sync_state_count++;
    device_links_write_unlock();
}

void device_links_supplier_sync_state_resume(void)
{
    LIST_HEAD(sync_list);
    device_links_write_lock();
    if (!defer_sync_state_count) {
        WARN(true, "Unmatched sync_state pause/resume!");
    } else if (!--defer_sync_state_count) {
        device *dev, *tmp;
        list_for_each_entry_safe(dev, tmp, &deferred_sync, links.defer_sync) {
            // the queueing test reuses the entry for the local list
            list_del_init(&dev->links.defer_sync);
            __device_links_queue_sync_state(dev, &sync_list);
        }
    }
    device_links_write_unlock();
    // Flushed after the unlock, since the sync_state callbacks must not run under
    // device_links_lock.
    device_links_flush_sync_list(&sync_list, nullptr);
}

static int __init sync_state_resume_initcall(void)
{
    device_links_supplier_sync_state_resume();
    return 0;
}
late_initcall(sync_state_resume_initcall);

// ---- binding ----------------------------------------------------------------------------

static bool dev_is_best_effort(const device *dev)
{
    return (supplier_check_lenient && dev->match_seen) ||
           (fwnode_valid(dev->fwnode) && (dev->fwnode->flags & FWNODE_FLAG_BEST_EFFORT));
}

// Undoes the claims that device_links_check_suppliers made on earlier links before it met a
// supplier that is not ready. A claimed link goes back to available if its supplier is bound.
// Otherwise it becomes dormant, which is expected for sync-state-only links alone.
static void device_links_missing_supplier(device *dev) __requires(device_links_lock)
{
    device_link *link;
    list_for_each_entry(link, &dev->links.suppliers, c_node) {
        if (link->status != DL_STATE_CONSUMER_PROBE)
            continue;
        if (link->supplier->links.status == DL_DEV_DRIVER_BOUND) {
            WRITE_ONCE(link->status, DL_STATE_AVAILABLE);
        } else {
            WARN_ON(!(link->flags & DL_FLAG_SYNC_STATE_ONLY));
            WRITE_ONCE(link->status, DL_STATE_DORMANT);
        }
    }
}

// Returns 0 when the probe may go ahead, -EPROBE_DEFER when it must wait, and -EAGAIN when
// suppliers are missing but the device counts as best effort. Firmware links are tested first, as
// they stand for suppliers that have no device link yet; a deferral there leaves the device links
// untouched.
int device_links_check_suppliers(device *dev)
{
    int ret = 0, fwnode_ret = 0;

    mutex_lock(&fwnode_link_lock);
    fwnode_handle *sup_fw = fwnode_links_check_suppliers(dev->fwnode);
    if (sup_fw) {
        if (!dev_is_best_effort(dev)) {
            fwnode_ret = -EPROBE_DEFER;
            (void)dev_err_probe(dev, -EPROBE_DEFER, "wait for supplier %s\n", fwname(sup_fw));
        } else {
            fwnode_ret = -EAGAIN;
        }
    }
    mutex_unlock(&fwnode_link_lock);
    if (fwnode_ret == -EPROBE_DEFER)
        return fwnode_ret;

    device_links_write_lock();
    device_link *link;
    list_for_each_entry(link, &dev->links.suppliers, c_node) {
        if (!link_managed(link))
            continue;
        if (link->status != DL_STATE_AVAILABLE && !(link->flags & DL_FLAG_SYNC_STATE_ONLY)) {
            // A best-effort consumer may pass over a supplier known from firmware alone for which
            // no driver match has been seen. The link keeps its state, and
            // device_links_driver_bound drops it if the consumer binds.
            if (dev_is_best_effort(dev) && link->flags & DL_FLAG_INFERRED && !link->supplier->match_seen) {
                ret = -EAGAIN;
                continue;
            }
            device_links_missing_supplier(dev);
            ret = dev_err_probe(dev, -EPROBE_DEFER, "supplier %s not ready\n", dev_name(link->supplier));
            break;
        }
        // Claims the supplier for this probe: device_links_unbind_consumers waits for probing to
        // finish when it sees this state, so the supplier is not unbound underneath the consumer.
        WRITE_ONCE(link->status, DL_STATE_CONSUMER_PROBE);
    }
    dev->links.status = DL_DEV_PROBING;
    device_links_write_unlock();
    // A result from the device links outranks the one from the firmware links, so a deferral here
    // is not hidden by -EAGAIN.
    return ret ? ret : fwnode_ret;
}

static void __fw_devlink_link_to_consumers(device *dev) __requires(fwnode_link_lock);

void device_links_driver_bound(device *dev)
{
    LIST_HEAD(sync_list);

    // Several devices can point to the same firmware node; the one that the node points back to
    // handles its links.
    if (dev->fwnode && dev->fwnode->dev == dev) {
        fwnode_links_purge_suppliers(dev->fwnode);
        mutex_lock(&fwnode_link_lock);
        // Child nodes that did not get a bus device by the time the driver was bound pass their
        // consumers to this node. This comes before the call below, which then turns the adopted
        // links into device links as well.
        for (fwnode_handle *child = fwnode_get_next_available_child_node(dev->fwnode, nullptr); child;
             child = fwnode_get_next_available_child_node(dev->fwnode, child))
            __fw_devlink_pickup_dangling_consumers(child, dev->fwnode);
        __fw_devlink_link_to_consumers(dev);
        mutex_unlock(&fwnode_link_lock);
    }
    device_remove_file(dev, &dev_attr_waiting_for_supplier);

    device_links_write_lock();
    device_link *link, *ln;
    list_for_each_entry(link, &dev->links.consumers, s_node) {
        if (!link_managed(link))
            continue;
        // A consumer may have created its link while this device was still probing and may even
        // have finished first, so its link is already past the available state.
        if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE)
            continue;
        WARN_ON(link->status != DL_STATE_DORMANT);
        WRITE_ONCE(link->status, DL_STATE_AVAILABLE);
        if (link->flags & DL_FLAG_AUTOPROBE_CONSUMER)
            driver_deferred_probe_add(link->consumer);
    }
    device_links_queue_or_defer(dev, &sync_list);

    list_for_each_entry_safe(link, ln, &dev->links.suppliers, c_node) {
        if (!link_managed(link))
            continue;
        // Saved before the link may be dropped, because the supplier is still needed at the end of
        // the loop.
        device *supplier = link->supplier;
        if (link->flags & DL_FLAG_SYNC_STATE_ONLY) {
            device_link_drop_managed(link);
        } else if (dev_is_best_effort(dev) && link->flags & DL_FLAG_INFERRED &&
                   link->status != DL_STATE_CONSUMER_PROBE && !supplier->match_seen) {
            // the supplier will never come: the consumer went ahead without it
            device_link_drop_managed(link);
        } else {
            WARN_ON(link->status != DL_STATE_CONSUMER_PROBE);
            WRITE_ONCE(link->status, DL_STATE_ACTIVE);
        }
        // Also needed after a link was dropped, as it may have been the last one that held back
        // the supplier's sync_state.
        device_links_queue_or_defer(supplier, &sync_list);
    }
    dev->links.status = DL_DEV_DRIVER_BOUND;
    device_links_write_unlock();
    // The lock of dev is left to the caller, who holds it; suppliers on the list are locked one by
    // one.
    device_links_flush_sync_list(&sync_list, dev);
}

static void __device_links_no_driver(device *dev) __requires(device_links_lock)
{
    // last first, so that the newest link goes first
    for (list_head *pos = dev->links.suppliers.prev, *prev = pos->prev; pos != &dev->links.suppliers;
         pos = prev, prev = pos->prev) {
        device_link *link = container_of(pos, device_link, c_node);
        if (!link_managed(link))
            continue;
        if (link->flags & DL_FLAG_AUTOREMOVE_CONSUMER) {
            // The neighbour was saved in the loop header, because this can take the link off the
            // list.
            device_link_drop_managed(link);
            continue;
        }
        if (link->status != DL_STATE_CONSUMER_PROBE && link->status != DL_STATE_ACTIVE)
            continue;
        // A bound supplier can serve the next probe attempt, so the link becomes available again;
        // otherwise it waits as dormant for the supplier to bind.
        if (link->supplier->links.status == DL_DEV_DRIVER_BOUND) {
            WRITE_ONCE(link->status, DL_STATE_AVAILABLE);
        } else {
            WARN_ON(!(link->flags & DL_FLAG_SYNC_STATE_ONLY));
            WRITE_ONCE(link->status, DL_STATE_DORMANT);
        }
    }
    dev->links.status = DL_DEV_NO_DRIVER;
}

void device_links_no_driver(device *dev)
{
    device_links_write_lock();
    device_link *link;
    list_for_each_entry(link, &dev->links.consumers, s_node) {
        if (!link_managed(link))
            continue;
        // added by a consumer that probed while this device did
        if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE)
            WRITE_ONCE(link->status, DL_STATE_DORMANT);
    }
    __device_links_no_driver(dev);
    device_links_write_unlock();
}

// Used when a driver is attached without the supplier check. Links whose supplier is ready are
// claimed as in a normal probe; the others are dropped, so that device_links_driver_bound does not
// meet them in an unexpected state.
void device_links_force_bind(device *dev)
{
    device_links_write_lock();
    device_link *link, *ln;
    list_for_each_entry_safe(link, ln, &dev->links.suppliers, c_node) {
        if (!link_managed(link))
            continue;
        if (link->status != DL_STATE_AVAILABLE) {
            device_link_drop_managed(link);
            continue;
        }
        WRITE_ONCE(link->status, DL_STATE_CONSUMER_PROBE);
    }
    dev->links.status = DL_DEV_PROBING;
    device_links_write_unlock();
}

// Looks for consumers that are bound or probing. Links passed on the way are marked as supplier
// unbind, which keeps their consumers from starting a probe, since device_links_check_suppliers
// asks for the available state.
bool device_links_busy(device *dev)
{
    bool ret = false;
    device_links_write_lock();
    device_link *link;
    list_for_each_entry(link, &dev->links.consumers, s_node) {
        if (!link_managed(link))
            continue;
        if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE) {
            ret = true;
            break;
        }
        WRITE_ONCE(link->status, DL_STATE_SUPPLIER_UNBIND);
    }
    dev->links.status = DL_DEV_UNBINDING;
    device_links_write_unlock();
    return ret;
}

void device_links_unbind_consumers(device *dev)
{
start:
    device_links_write_lock();
    device_link *link;
    list_for_each_entry(link, &dev->links.consumers, s_node) {
        if (!link_managed(link) || link->flags & DL_FLAG_SYNC_STATE_ONLY)
            continue;
        enum device_link_state status = link->status;
        if (status == DL_STATE_CONSUMER_PROBE) {
            // The lock has to go before waiting, because the probe being waited for needs it to
            // finish. The list may change meanwhile, so the walk starts again from the top.
            device_links_write_unlock();
            wait_for_device_probe();
            goto start;
        }
        // Set before the consumer is released. Once the lock is dropped, a new probe of that
        // consumer finds the link unavailable and is deferred.
        WRITE_ONCE(link->status, DL_STATE_SUPPLIER_UNBIND);
        if (status == DL_STATE_ACTIVE) {
            device *consumer = link->consumer;
            // Keeps the consumer alive while no lock protects the link that led to it.
            get_device(consumer);
            device_links_write_unlock();
            device_release_driver_internal(consumer, nullptr, consumer->parent);
            put_device(consumer);
            goto start;
        }
    }
    device_links_write_unlock();
}

void device_links_driver_cleanup(device *dev)
{
    device_links_write_lock();
    device_link *link, *ln;
    list_for_each_entry_safe(link, ln, &dev->links.consumers, s_node) {
        if (!link_managed(link))
            continue;
        WARN_ON(link->flags & DL_FLAG_AUTOREMOVE_CONSUMER);
        WARN_ON(link->status != DL_STATE_SUPPLIER_UNBIND);
        // a dropped link may already be on its way to being freed
        if (link->status == DL_STATE_SUPPLIER_UNBIND && link->flags & DL_FLAG_AUTOREMOVE_SUPPLIER) {
            device_link_drop_managed(link);
            continue;
        }
        WRITE_ONCE(link->status, DL_STATE_DORMANT);
    }
    // Withdraws a sync_state call that is still waiting on the deferred list, since the driver
    // that would have received it is gone.
    list_del_init(&dev->links.defer_sync);
    __device_links_no_driver(dev);
    device_links_write_unlock();
}

void device_links_purge(device *dev)
{
    // Link devices are unregistered with device_links_lock held, so purging one of them would take
    // the same mutex a second time.
    if (dev->class_ == &devlink_class)
        return;
    device_links_write_lock();
    for (list_head *pos = dev->links.suppliers.prev, *prev = pos->prev; pos != &dev->links.suppliers;
         pos = prev, prev = pos->prev) {
        device_link *link = container_of(pos, device_link, c_node);
        WARN_ON(link->status == DL_STATE_ACTIVE);
        // Calls the release step directly, whatever the reference count, because a link cannot
        // outlive the registration of either end.
        __device_link_del(&link->kref);
    }
    for (list_head *pos = dev->links.consumers.prev, *prev = pos->prev; pos != &dev->links.consumers;
         pos = prev, prev = pos->prev) {
        device_link *link = container_of(pos, device_link, s_node);
        WARN_ON(link->status != DL_STATE_DORMANT && link->status != DL_STATE_NONE);
        __device_link_del(&link->kref);
    }
    device_links_write_unlock();
}

// ---- links made from firmware -----------------------------------------------------------

static void fw_devlink_relax_link(device_link *link) __requires(device_links_lock)
{
    // Links that somebody asked for explicitly are left alone; those derived from firmware may be
    // weakened. A link that is already sync-state-only has nothing left to relax.
    if (!(link->flags & DL_FLAG_INFERRED))
        return;
    if (device_link_flag_is_sync_state_only(link->flags))
        return;
    // Replaces the whole set of flags, so inferred links that blocked probing are from now on
    // treated like those of permissive mode.
    link->flags = DL_FLAG_MANAGED | FW_DEVLINK_FLAGS_PERMISSIVE;
    dev_dbg(link->consumer, "Relaxing link with %s\n", dev_name(link->supplier));
}

static int fw_devlink_no_driver(device *dev, void *data) __no_thread_safety_analysis /* under the write lock */
{
    device_link *link = container_of(dev, device_link, link_dev);
    // Relaxes links to suppliers for which no driver match has been seen by the time driver
    // registration is over, so that their consumers can probe without them.
    if (!link->supplier->match_seen)
        fw_devlink_relax_link(link);
    return 0;
}

void fw_devlink_drivers_done(void)
{
    fw_devlink_drv_reg_done = true;
    device_links_write_lock();
    (void)class_for_each_device(&devlink_class, nullptr, nullptr, fw_devlink_no_driver);
    device_links_write_unlock();
}

void fw_devlink_unblock_consumers(device *dev)
{
    // Has an effect only after fw_devlink_drivers_done and for a device without a driver match.
    // Earlier, the consumers are right to go on waiting.
    if (!dev->fwnode || !fw_devlink_drv_reg_done || dev->match_seen)
        return;
    device_links_write_lock();
    device_link *link;
    list_for_each_entry(link, &dev->links.consumers, s_node)
        fw_devlink_relax_link(link);
    device_links_write_unlock();
}

static device *get_dev_from_fwnode(fwnode_handle *fwnode)
{
    // The caller owns the returned reference and has to put it.
    return fwnode->dev ? get_device(fwnode->dev) : nullptr;
}

static bool fwnode_init_without_drv(fwnode_handle *fwnode)
{
    if (!(fwnode->flags & FWNODE_FLAG_INITIALIZED))
        return false;
    device *dev = get_dev_from_fwnode(fwnode);
    // An initialised node without a device, or with a device that has no driver, was set up
    // outside the driver model, so waiting for it to bind would be pointless.
    bool ret = !dev || dev->links.status == DL_DEV_NO_DRIVER;
    put_device(dev);
    return ret;
}

static bool fwnode_ancestor_init_without_drv(fwnode_handle *fwnode)
{
    for (fwnode_handle *parent = fwnode_get_parent(fwnode); parent; parent = fwnode_get_next_parent(parent))
        if (fwnode_init_without_drv(parent)) {
            // The iterator drops the reference of the node it leaves, so leaving the loop early
            // means dropping it here.
            fwnode_handle_put(parent);
            return true;
        }
    return false;
}

// Whether the consumer node con, through the supplier node sup, depends on
// itself. Links found on such a cycle stop blocking probing.
static bool __fw_devlink_relax_cycles(fwnode_handle *con_handle, fwnode_handle *sup_handle)
    __requires(device_links_lock)
{
    if (!fwnode_valid(sup_handle))
        return false;
    // The mark is set on nodes of the current search path. Meeting one again means a loop that
    // does not go through the consumer, so the search turns back instead of recursing forever. The
    // mark is cleared on the way out, which lets other paths pass through the node.
    if (fwnode_test_and_set_flag(sup_handle, FWNODE_FLAG_VISITED))
        return false;
    bool ret = false;
    device *sup_dev = nullptr, *con_dev = nullptr, *par_dev = nullptr;
    if (sup_handle == con_handle) {
        pr_debug("----- cycle: start -----\n");
        ret = true;
        goto out;
    }
    sup_dev = get_dev_from_fwnode(sup_handle);
    con_dev = get_dev_from_fwnode(con_handle);
    // a bound supplier cannot be waiting for a consumer without a driver
    if (sup_dev && sup_dev->links.status == DL_DEV_DRIVER_BOUND && con_dev &&
        con_dev->links.status == DL_DEV_NO_DRIVER)
        goto out_put;
    {
        fwnode_link *link;
        list_for_each_entry(link, &sup_handle->suppliers, c_hook) {
            if (link->flags & FWLINK_FLAG_IGNORE)
                continue;
            // The search goes on after a hit, so that links on several cycles get marked. With A
            // needing B and B needing A, starting from consumer A and supplier B, B's link to A
            // reaches the consumer and is marked as a cycle while the recursion returns.
            if (__fw_devlink_relax_cycles(con_handle, link->supplier)) {
                __fwnode_link_cycle(link);
                ret = true;
            }
        }
    }
    // A child cannot appear before its parent, so the parent counts as a supplier too. The
    // device's real parent is preferred; the firmware tree is used when the supplier has no device
    // yet.
    par_dev = sup_dev ? get_device(sup_dev->parent) : fwnode_get_next_parent_dev(sup_handle);
    if (par_dev && __fw_devlink_relax_cycles(con_handle, par_dev->fwnode)) {
        pr_debug("%s: cycle: child of %s\n", fwname(sup_handle), fwname(par_dev->fwnode));
        ret = true;
    }
    if (sup_dev) {
        device_link *dev_link;
        list_for_each_entry(dev_link, &sup_dev->links.suppliers, c_node) {
            // A sync-state-only link does not block a probe and so cannot close a loop, unless it
            // was given that form because it lies on a cycle.
            if (device_link_flag_is_sync_state_only(dev_link->flags) && !(dev_link->flags & DL_FLAG_CYCLE))
                continue;
            if (__fw_devlink_relax_cycles(con_handle, dev_link->supplier->fwnode)) {
                pr_debug("%s: cycle: depends on %s\n", fwname(sup_handle), fwname(dev_link->supplier->fwnode));
                fw_devlink_relax_link(dev_link);
                dev_link->flags |= DL_FLAG_CYCLE;
                ret = true;
            }
        }
    }
out_put:
    put_device(sup_dev);
    put_device(con_dev);
    put_device(par_dev);
out:
    fwnode_clear_flag(sup_handle, FWNODE_FLAG_VISITED);
    return ret;
}

// Turns one firmware link into a device link from con; -EAGAIN when the
// supplier has no device yet, -EINVAL when it never will.
static int fw_devlink_create_devlink(device *con, fwnode_handle *sup_handle, fwnode_link *link)
    __requires(fwnode_link_lock)
{
    if (link->flags & FWLINK_FLAG_IGNORE)
        return 0;
    u32 flags;
    if (con->fwnode != link->consumer)
        flags = FW_DEVLINK_FLAGS_PERMISSIVE; // a proxy consumer only holds back sync_state
    else if (link->flags & FWLINK_FLAG_CYCLE)
        flags = FW_DEVLINK_FLAGS_PERMISSIVE | DL_FLAG_CYCLE;
    else
        flags = fw_devlink_flags;
    // Such a supplier expects its children to bind as soon as they are added. A link from a child
    // would defer the child until the parent has finished probing, so it is not made.
    if (sup_handle->flags & FWNODE_FLAG_NEEDS_CHILD_BOUND_ON_ADD && fwnode_is_ancestor_of(sup_handle, con->fwnode))
        return -EINVAL;

    device_links_write_lock();
    if (__fw_devlink_relax_cycles(link->consumer, sup_handle)) {
        __fwnode_link_cycle(link);
        pr_info("%s: Fixed dependency cycle(s) with %s\n", fwname(link->consumer), fwname(sup_handle));
    }
    device_links_write_unlock();

    // A node marked as having no device of its own is represented by the nearest ancestor that has
    // one. Both ways return a reference, which is put below.
    device *sup_dev = sup_handle->flags & FWNODE_FLAG_NOT_DEVICE ? fwnode_get_next_parent_dev(sup_handle)
                                                                 : get_dev_from_fwnode(sup_handle);
    int ret = 0;
    if (sup_dev) {
        if (sup_dev->links.status == DL_DEV_NO_DRIVER && sup_handle->flags & FWNODE_FLAG_INITIALIZED) {
            dev_dbg(con, "Not linking %s - dev might never probe\n", fwname(sup_handle));
            ret = -EINVAL;
        } else if (con != sup_dev && !device_link_add(con, sup_dev, flags)) {
            dev_err(con, "Failed to create device link (0x%x) with %s\n", flags, dev_name(sup_dev));
            ret = -EINVAL;
        }
        put_device(sup_dev);
        return ret;
    }
    // The supplier or a node above it was initialised without a driver, so a device may never
    // appear for it; -EINVAL makes the caller stop waiting, unlike -EAGAIN.
    if (fwnode_init_without_drv(sup_handle) || fwnode_ancestor_init_without_drv(sup_handle)) {
        dev_dbg(con, "Not linking %s - might never become dev\n", fwname(sup_handle));
        return -EINVAL;
    }
    return -EAGAIN;
}

static void __fw_devlink_link_to_consumers(device *dev) __requires(fwnode_link_lock)
{
    fwnode_handle *fwnode = dev->fwnode;
    fwnode_link *link, *tmp;
    list_for_each_entry_safe(link, tmp, &fwnode->consumers, s_hook) {
        bool own_link = true;
        device *con_dev = get_dev_from_fwnode(link->consumer);
        if (!con_dev) {
            // the nearest ancestor device stands in, unless it contains the
            // supplier itself
            con_dev = fwnode_get_next_parent_dev(link->consumer);
            if (con_dev && fwnode_is_ancestor_of(con_dev->fwnode, fwnode)) {
                put_device(con_dev);
                con_dev = nullptr;
            } else {
                own_link = false;
            }
        }
        if (!con_dev)
            continue;
        int ret = fw_devlink_create_devlink(con_dev, fwnode, link);
        put_device(con_dev);
        // The firmware link is kept when an ancestor merely stood in, because the real consumer
        // still needs it once its device exists, and also when the supplier may yet appear. In the
        // remaining cases, failures included, it has served its purpose.
        if (!own_link || ret == -EAGAIN)
            continue;
        __fwnode_link_del(link);
    }
}

static void __fw_devlink_link_to_suppliers(device *dev, fwnode_handle *fwnode) __requires(fwnode_link_lock)
{
    // True at the top of the recursion and false for child nodes. The children's links are used to
    // make links from dev but stay recorded for the children's own devices.
    bool own_link = dev->fwnode == fwnode;
    fwnode_link *link, *tmp;
    list_for_each_entry_safe(link, tmp, &fwnode->suppliers, c_hook) {
        int ret = fw_devlink_create_devlink(dev, link->supplier, link);
        if (!own_link || ret == -EAGAIN)
            continue;
        __fwnode_link_del(link);
    }
    // the children's dependencies give the device sync-state-only links
    for (fwnode_handle *child = fwnode_get_next_available_child_node(fwnode, nullptr); child;
         child = fwnode_get_next_available_child_node(fwnode, child))
        __fw_devlink_link_to_suppliers(dev, child);
}

static void fw_devlink_parse_fwtree(fwnode_handle *fwnode)
{
    if (!fwnode_valid(fwnode))
        return;
    // The flag lets add_links run once per node, although the walk comes back to a child again
    // with its own device. Children are visited even when the node itself was parsed before.
    if (!fwnode_test_and_set_flag(fwnode, FWNODE_FLAG_LINKS_ADDED) && fwnode->ops && fwnode->ops->add_links)
        (void)fwnode->ops->add_links(fwnode); // a node that cannot say has no dependencies
    for (fwnode_handle *child = fwnode_get_next_available_child_node(fwnode, nullptr); child;
         child = fwnode_get_next_available_child_node(fwnode, child))
        fw_devlink_parse_fwtree(child);
}

void fw_devlink_link_device(device *dev)
{
    fwnode_handle *fwnode = dev->fwnode;
    if (!fw_devlink_flags || !fwnode_valid(fwnode))
        return;
    // Parsing comes before the mutex is taken, because fwnode_link_add, through which links are
    // recorded, locks it itself.
    fw_devlink_parse_fwtree(fwnode);
    mutex_lock(&fwnode_link_lock);
    // Both directions are needed: consumers recorded earlier may have been waiting for this device
    // as their supplier, and the device may have suppliers that already exist.
    __fw_devlink_link_to_consumers(dev);
    __fw_devlink_link_to_suppliers(dev, fwnode);
    mutex_unlock(&fwnode_link_lock);
}
