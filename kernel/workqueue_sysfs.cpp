// The "workqueue" bus: WQ_SYSFS workqueues appear under
// /sys/devices/virtual/workqueue/NAME with their attribute files, beside the
// "cpumask" file of the unbound CPU mask. What each file shows and what a
// write changes.
#include "workqueue_internal.h"
#include <ovrel/cpuhotplug.h>
#include <ovrel/device/bus.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/mmzone.h>
#include <ovrel/printk.h>

// Splits the sysfs work into two layers. The functions taking a workqueue do the locking, parsing
// and formatting; the device callbacks further down only find the workqueue behind a device and
// forward to them. Stores to unbound attributes all go through wq_attr_store, while registration
// builds the device whose files lead here.
ssize_t wq_per_cpu_show(workqueue *wq, char *buf) { return wq_sysfs_show_int(buf, !(wq->flags & WQ_UNBOUND)); }

ssize_t wq_max_active_show(workqueue *wq, char *buf) { return wq_sysfs_show_int(buf, wq->saved_max_active); }

ssize_t wq_max_active_store(workqueue *wq, const char *buf, size_t count)
{
    int val;
    // Whatever code the parser returns, the writer sees -EINVAL; the other stores pass the
    // parser's own code on.
    if (wq_sysfs_parse_max_active(buf, &val))
        return -EINVAL;
    workqueue_set_max_active(wq, val);
    return (ssize_t)count;
}

ssize_t wq_pool_ids_show(workqueue *wq, char *buf)
{
    int ids[MAX_NUMNODES];
    // Bounds the loop by the array on the stack as well as by the node count.
    int nodes = nr_node_ids < MAX_NUMNODES ? nr_node_ids : MAX_NUMNODES;
    // The hotplug lock is taken first because acquiring it may sleep, which an RCU read section
    // must not do. Inside, each table entry is loaded once and followed to its pool. Only the
    // copied ids are used after both are released.
    cpus_read_lock();
    rcu_read_lock();
    for (int node = 0; node < nodes; node++)
        ids[node] = READ_ONCE(wq->numa_pwq_tbl[node])->pool->id;
    rcu_read_unlock();
    cpus_read_unlock();
    return wq_sysfs_show_pool_ids(buf, ids, nodes);
}

ssize_t wq_nice_show(workqueue *wq, char *buf)
{
    // One hold of wq->mutex covers both loading the unbound_attrs pointer and reading through it.
    mutex_lock(&wq->mutex);
    ssize_t n = wq_sysfs_show_int(buf, wq->unbound_attrs->nice);
    mutex_unlock(&wq->mutex);
    return n;
}

ssize_t wq_cpumask_show(workqueue *wq, char *buf)
{
    mutex_lock(&wq->mutex);
    ssize_t n = wq_sysfs_show_cpumask(buf, &wq->unbound_attrs->cpumask);
    mutex_unlock(&wq->mutex);
    return n;
}

ssize_t wq_numa_show(workqueue *wq, char *buf)
{
    mutex_lock(&wq->mutex);
    // The file has the opposite sense of the field: no_numa true reads as 0, false as 1.
    ssize_t n = wq_sysfs_show_int(buf, !wq->unbound_attrs->no_numa);
    mutex_unlock(&wq->mutex);
    return n;
}

// A copy of the current attributes with one field changed by `edit`, applied
// under the CPU-hotplug read lock and the pool mutex.
template <typename Edit> static ssize_t wq_attr_store(workqueue *wq, size_t count, Edit edit)
{
    // Both locks are held from the copy to the apply, as apply_workqueue_attrs_locked requires.
    // This also keeps two stores from starting at the same old attributes: if nice and numa are
    // written together, the second copies the first's result instead of undoing it.
    cpus_read_lock();
    mutex_lock(&wq_pool_mutex);
    workqueue_attrs *attrs = alloc_workqueue_attrs();
    int ret = -ENOMEM;
    if (attrs) {
        copy_workqueue_attrs(attrs, wq->unbound_attrs);
        // A parse error skips the apply, so a bad write changes nothing but the copy.
        ret = edit(attrs);
        if (!ret)
            ret = apply_workqueue_attrs_locked(wq, attrs);
    }
    mutex_unlock(&wq_pool_mutex);
    cpus_read_unlock();
    // The copy remains owned here even after a successful apply, so it is freed on every path.
    // After a failed allocation this is reached with null.
    free_workqueue_attrs(attrs);
    return ret ? ret : (ssize_t)count;
}

ssize_t wq_nice_store(workqueue *wq, const char *buf, size_t count)
{
    // The lambda runs under wq_attr_store's locks, before that call returns, so capturing buf by
    // reference is sound.
    return wq_attr_store(wq, count, [&](workqueue_attrs *attrs) { return wq_sysfs_parse_nice(buf, &attrs->nice); });
}

ssize_t wq_cpumask_store(workqueue *wq, const char *buf, size_t count)
{
    return wq_attr_store(wq, count,
                         [&](workqueue_attrs *attrs) { return wq_sysfs_parse_cpumask(buf, count, &attrs->cpumask); });
}

ssize_t wq_numa_store(workqueue *wq, const char *buf, size_t count)
{
    // The parser receives the no_numa field itself, so it must deliver the value already inverted
    // from the file's sense.
    return wq_attr_store(wq, count,
                         [&](workqueue_attrs *attrs) { return wq_sysfs_parse_numa(buf, &attrs->no_numa); });
}

// /sys/devices/virtual/workqueue/cpumask
ssize_t wq_unbound_cpumask_show(char *buf)
{
    // This mask is global, so wq_pool_mutex guards it here rather than one workqueue's mutex.
    mutex_lock(&wq_pool_mutex);
    ssize_t n = wq_sysfs_show_cpumask(buf, &wq_unbound_cpumask);
    mutex_unlock(&wq_pool_mutex);
    return n;
}

ssize_t wq_unbound_cpumask_store(const char *buf, size_t count)
{
    cpumask mask;
    // Parsing into a local leaves the global mask untouched when the text is rejected.
    int ret = wq_sysfs_parse_cpumask(buf, count, &mask);
    if (!ret)
        ret = workqueue_set_unbound_cpumask(&mask);
    return ret ? ret : (ssize_t)count;
}

// ---- the bus and the devices ----------------------------------------------------------------

struct wq_device {
    workqueue *wq;
    // Embedded, not pointed to: container_of gets from the device back to this record, and the
    // device's reference count decides how long the whole record lives.
    device dev;
};

static workqueue *dev_to_wq(device *dev) { return container_of(dev, wq_device, dev)->wq; }

static ssize_t per_cpu_show(device *dev, device_attribute *, char *buf) { return wq_per_cpu_show(dev_to_wq(dev), buf); }
static DEVICE_ATTR_RO(per_cpu);

static ssize_t max_active_show(device *dev, device_attribute *, char *buf)
{
    return wq_max_active_show(dev_to_wq(dev), buf);
}
static ssize_t max_active_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    return wq_max_active_store(dev_to_wq(dev), buf, count);
}
static DEVICE_ATTR_RW(max_active);

// The files every workqueue device has. They hang on the bus through dev_groups, so
// device_register creates them; the unbound ones are added one by one afterwards.
static attribute *wq_sysfs_attrs[] = {&dev_attr_per_cpu.attr, &dev_attr_max_active.attr, nullptr};
static const attribute_group wq_sysfs_group = {.attrs = wq_sysfs_attrs};
static const attribute_group *wq_sysfs_groups[] = {&wq_sysfs_group, nullptr};

static ssize_t pool_ids_show(device *dev, device_attribute *, char *buf) { return wq_pool_ids_show(dev_to_wq(dev), buf); }
static ssize_t nice_show(device *dev, device_attribute *, char *buf) { return wq_nice_show(dev_to_wq(dev), buf); }
static ssize_t nice_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    return wq_nice_store(dev_to_wq(dev), buf, count);
}
static ssize_t cpumask_show(device *dev, device_attribute *, char *buf) { return wq_cpumask_show(dev_to_wq(dev), buf); }
static ssize_t cpumask_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    return wq_cpumask_store(dev_to_wq(dev), buf, count);
}
static ssize_t numa_show(device *dev, device_attribute *, char *buf) { return wq_numa_show(dev_to_wq(dev), buf); }
static ssize_t numa_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    return wq_numa_store(dev_to_wq(dev), buf, count);
}

// The files only unbound workqueues have.
static const device_attribute wq_sysfs_unbound_attrs[] = {
    __ATTR(pool_ids, 0444, pool_ids_show, nullptr),
    __ATTR(nice, 0644, nice_show, nice_store),
    __ATTR(cpumask, 0644, cpumask_show, cpumask_store),
    __ATTR(numa, 0644, numa_show, numa_store),
};

static const bus_type wq_subsys = {
    .name = "workqueue",
    .dev_groups = wq_sysfs_groups,
};

static ssize_t wq_unbound_cpumask_attr_show(device *, device_attribute *, char *buf)
{
    return wq_unbound_cpumask_show(buf);
}
static ssize_t wq_unbound_cpumask_attr_store(device *, device_attribute *, const char *buf, size_t count)
{
    return wq_unbound_cpumask_store(buf, count);
}
// Spelled out with __ATTR because the name cpumask serves two files. The per-workqueue callbacks
// would apply container_of to the root device, which is not inside a wq_device.
static const device_attribute wq_sysfs_cpumask_attr =
    __ATTR(cpumask, 0644, wq_unbound_cpumask_attr_show, wq_unbound_cpumask_attr_store);

// (unused where initcalls are not collected: the host builds of this file)
[[maybe_unused]] static int __init wq_sysfs_init(void)
{
    // Must come first: it creates the root device that the cpumask file is attached to.
    int err = subsys_virtual_register(&wq_subsys, nullptr);
    if (err)
        return err;
    return device_create_file(wq_subsys.dev_root, &wq_sysfs_cpumask_attr);
}
core_initcall(wq_sysfs_init);

// Runs when the last reference to the device is dropped, so the record may be gone as soon as
// device_unregister or put_device returns.
static void wq_device_release(device *dev) { kfree(container_of(dev, wq_device, dev)); }

int workqueue_sysfs_register(workqueue *wq)
{
    // Changing the attributes of an explicitly ordered workqueue would break
    // its ordering: it gets no files at all.
    if (WARN_ON(wq->flags & __WQ_ORDERED_EXPLICIT))
        return -EINVAL;
    wq_device *wq_dev = (wq_device *)kzalloc(sizeof(*wq_dev), GFP_KERNEL);
    if (!wq_dev)
        return -ENOMEM;
    wq->wq_dev = wq_dev;
    // Set before device_register, since the files can be opened as soon as they appear and their
    // callbacks go through this pointer.
    wq_dev->wq = wq;
    wq_dev->dev.bus = &wq_subsys;
    wq_dev->dev.release = wq_device_release;
    // The name is passed as an argument, so a percent sign in it is not taken as a format.
    int ret = dev_set_name(&wq_dev->dev, "%s", wq->name);
    if (ret) {
        // The device is not yet initialised and has no reference count, so the record is freed
        // directly.
        kfree(wq_dev);
        wq->wq_dev = nullptr;
        return ret;
    }
    // the add event waits until the files exist
    dev_uevent_suppress(&wq_dev->dev, true);
    ret = device_register(&wq_dev->dev);
    if (ret) {
        // Once device_register has been called, even a failure leaves a reference held. Dropping
        // it frees the record through wq_device_release; a kfree here would bypass the device's
        // own cleanup.
        put_device(&wq_dev->dev);
        wq->wq_dev = nullptr;
        return ret;
    }
    if (wq->flags & WQ_UNBOUND) {
        for (const device_attribute &attr : wq_sysfs_unbound_attrs) {
            ret = device_create_file(&wq_dev->dev, &attr);
            if (ret) {
                // Removes the device with whatever files were already created, and the release
                // callback frees the record. Clearing wq_dev then makes a later
                // workqueue_sysfs_unregister do nothing.
                device_unregister(&wq_dev->dev);
                wq->wq_dev = nullptr;
                return ret;
            }
        }
    }
    // The add event from device_register was suppressed, so it is sent by hand now that listeners
    // will find the complete set of files.
    dev_uevent_suppress(&wq_dev->dev, false);
    (void)kobject_uevent(&wq_dev->dev.kobj, KOBJ_ADD);
    return 0;
}

void workqueue_sysfs_unregister(workqueue *wq)
{
    wq_device *wq_dev = wq->wq_dev;
    if (!wq_dev)
        return;
    // Cleared before unregistering, which may free the record, so the workqueue never keeps a
    // dangling pointer; the local copy serves the last call.
    wq->wq_dev = nullptr;
    device_unregister(&wq_dev->dev);
}
