// Binding devices to drivers: the probe sequence and its unwinding, deferred
// probing, asynchronous attach, and unbinding.
#include <ovrel/device.h>
#include <ovrel/device/bus.h>
#include <ovrel/device/driver.h>
#include <ovrel/device/link.h>
#include <ovrel/async.h>
#include <ovrel/atomic.h>
#include <ovrel/init.h>
#include <ovrel/jiffies.h>
#include <ovrel/kstrtox.h>
#include <ovrel/mutex.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <ovrel/sysfs.h>
#include <ovrel/wait.h>
#include <ovrel/workqueue.h>
#include "base.h"

// ---- deferred probing -------------------------------------------------------------------
//
// A device whose probe asks to be retried waits on the pending list; every
// successful bind moves the whole pending list onto the active list and the
// retry work probes those devices again, in the order they deferred.

static DEFINE_MUTEX(deferred_list_mutex);
// both lists and every reason are under deferred_list_mutex
static LIST_HEAD(deferred_probe_pending_list);
static LIST_HEAD(deferred_probe_active_list);
static atomic_t deferred_trigger_seq = ATOMIC_INIT(0);
static atomic_t probe_count = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(probe_done_wait);
// False until the late start-up step: before it triggers do nothing.
static bool deferred_probing_enabled;
// Start-up's registration functions have all run.
static bool startup_calls_finished;
// While set every probe defers at once (system sleep, shutdown).
static bool probing_blocked;
// Set only while wait_for_init_devices_probe runs.
bool supplier_check_lenient;
int driver_deferred_probe_timeout = 10;

static void deferred_probe_work_func(work_struct *work);
static DECLARE_WORK(deferred_probe_work, deferred_probe_work_func);
static void deferred_probe_timeout_work_func(work_struct *work);
static delayed_work deferred_probe_timeout_work;

static void free_deferred_reason_locked(device_private_record *p) __requires(deferred_list_mutex)
{
    kfree(p->deferred_reason);
    p->deferred_reason = nullptr;
}

static void deferred_probe_work_func(work_struct *work)
{
    mutex_lock(&deferred_list_mutex);
    while (!list_empty(&deferred_probe_active_list)) {
        device_private_record *p = list_first_entry(&deferred_probe_active_list, device_private_record, deferred_link);
        device *dev = p->device;
        list_del_init(&p->deferred_link);
        get_device(dev);
        free_deferred_reason_locked(p);
        // the device may defer again onto the pending list: never probe
        // with the lists locked
        mutex_unlock(&deferred_list_mutex);
        // it now depends on what bound meanwhile: it goes after them
        device_pm_move_to_tail(dev);
        dev_dbg(dev, "Retrying from deferred list\n");
        bus_probe_device(dev);
        mutex_lock(&deferred_list_mutex);
        put_device(dev);
    }
    mutex_unlock(&deferred_list_mutex);
}

void driver_deferred_probe_add(device *dev)
{
    if (!dev->match_seen)
        return;
    mutex_lock(&deferred_list_mutex);
    if (list_empty(&dev->p->deferred_link)) {
        dev_dbg(dev, "Added to deferred list\n");
        list_add_tail(&dev->p->deferred_link, &deferred_probe_pending_list);
    }
    mutex_unlock(&deferred_list_mutex);
}

void driver_deferred_probe_del(device *dev)
{
    mutex_lock(&deferred_list_mutex);
    if (!list_empty(&dev->p->deferred_link)) {
        dev_dbg(dev, "Removed from deferred list\n");
        list_del_init(&dev->p->deferred_link);
        free_deferred_reason_locked(dev->p);
    }
    mutex_unlock(&deferred_list_mutex);
}

void driver_deferred_probe_trigger(void)
{
    if (!deferred_probing_enabled)
        return;
    mutex_lock(&deferred_list_mutex);
    atomic_inc(&deferred_trigger_seq);
    list_splice_tail_init(&deferred_probe_pending_list, &deferred_probe_active_list);
    mutex_unlock(&deferred_list_mutex);
    // queueing work that is already queued is harmless
    queue_work(system_unbound_wq, &deferred_probe_work);
}

void device_block_probing(void)
{
    probing_blocked = true;
    wait_for_device_probe();
}

void device_unblock_probing(void)
{
    probing_blocked = false;
    driver_deferred_probe_trigger();
}

void device_set_deferred_probe_reason(const device *dev, const char *fmt, va_list ap)
{
    va_list args;
    va_copy(args, ap);
    va_format vaf = { .fmt = fmt, .va = &args };
    // a reason that cannot be allocated stays empty
    char *reason = kasprintf(GFP_KERNEL, "%s: %pV", dev_driver_string(dev), &vaf);
    va_end(args);
    mutex_lock(&deferred_list_mutex);
    kfree(dev->p->deferred_reason);
    dev->p->deferred_reason = reason;
    mutex_unlock(&deferred_list_mutex);
}

// Copies the reason of a pending device for a reader of the deferred list;
// the caller frees it. Null when the device is not pending or has no reason.
char *driver_deferred_probe_reason(device *dev, bool *pending)
{
    char *copy = nullptr;
    mutex_lock(&deferred_list_mutex);
    *pending = !list_empty(&dev->p->deferred_link);
    if (dev->p->deferred_reason)
        copy = kstrdup(dev->p->deferred_reason, GFP_KERNEL);
    mutex_unlock(&deferred_list_mutex);
    return copy;
}

static int __init deferred_probe_timeout_setup(char *str)
{
    int timeout;
    if (!kstrtoint(str, 10, &timeout))
        driver_deferred_probe_timeout = timeout;
    return 1;
}
__setup("deferred_probe_timeout=", deferred_probe_timeout_setup);

int driver_deferred_probe_check_state(device *dev)
{
    if (!startup_calls_finished || driver_deferred_probe_timeout > 0)
        return -EPROBE_DEFER;
    dev_warn(dev, "deferred probe timeout, ignoring dependency\n");
    return -ETIMEDOUT;
}

static void deferred_probe_timeout_work_func(work_struct *work)
{
    fw_devlink_drivers_done();
    driver_deferred_probe_timeout = 0;
    driver_deferred_probe_trigger();
    flush_work(&deferred_probe_work);

    mutex_lock(&deferred_list_mutex);
    device_private_record *p;
    list_for_each_entry(p, &deferred_probe_pending_list, deferred_link)
        dev_info(p->device, "deferred probe pending\n");
    mutex_unlock(&deferred_list_mutex);
}

void deferred_probe_extend_timeout(void)
{
    // only a timeout that is still waiting is pushed out; one that never
    // started or already ran stays as it is
    if (cancel_delayed_work(&deferred_probe_timeout_work)) {
        schedule_delayed_work(&deferred_probe_timeout_work, driver_deferred_probe_timeout * HZ);
        pr_debug("Extended deferred probe timeout by %d secs\n", driver_deferred_probe_timeout);
    }
}

// Late in start-up every driver that will register has done so: retry the
// deferred devices, then again with optional dependencies no longer awaited.
static int __init deferred_probe_initcall(void)
{
    // FIXME: the "devices_deferred" debug file comes with debugfs
    deferred_probing_enabled = true;
    driver_deferred_probe_trigger();
    flush_work(&deferred_probe_work);
    startup_calls_finished = true;
    driver_deferred_probe_trigger();
    flush_work(&deferred_probe_work);
    if (driver_deferred_probe_timeout > 0)
        schedule_delayed_work(&deferred_probe_timeout_work, driver_deferred_probe_timeout * HZ);
    return 0;
}
late_initcall(deferred_probe_initcall);

static int __init deferred_probe_work_setup(void)
{
    INIT_DELAYED_WORK(&deferred_probe_timeout_work, deferred_probe_timeout_work_func);
    return 0;
}
early_initcall(deferred_probe_work_setup);

// ---- probing ----------------------------------------------------------------------------

bool device_is_bound(device *dev)
{
    return dev->p && klist_node_attached(&dev->p->driver_node);
}

static void driver_bound(device *dev)
{
    if (device_is_bound(dev)) {
        pr_warn("%s: device %s already bound\n", "driver_bound", kobject_name(&dev->kobj));
        return;
    }
    pr_debug("driver: '%s': %s: bound to device '%s'\n", dev->driver->name, "driver_bound", dev_name(dev));
    klist_add_tail(&dev->p->driver_node, &dev->driver->p->klist_devices);
    device_links_driver_bound(dev);
    // FIXME: system-sleep callbacks are re-checked with power management
    driver_deferred_probe_del(dev);
    driver_deferred_probe_trigger();
    bus_notify(dev, BUS_NOTIFY_BOUND_DRIVER);
    kobject_uevent(&dev->kobj, KOBJ_BIND);
}

static ssize_t coredump_store(device *dev, device_attribute *attr, const char *buf, size_t count)
{
    device_lock(dev);
    dev->driver->coredump(dev);
    device_unlock(dev);
    return count;
}
static DEVICE_ATTR_WO(coredump);

static int driver_sysfs_add(device *dev)
{
    bus_notify(dev, BUS_NOTIFY_BIND_DRIVER);
    int ret = sysfs_create_link(&dev->driver->p->kobj, &dev->kobj, kobject_name(&dev->kobj));
    if (ret)
        return ret;
    ret = sysfs_create_link(&dev->kobj, &dev->driver->p->kobj, "driver");
    if (ret)
        goto rm_dev;
    if (dev->driver->coredump) {
        ret = device_create_file(dev, &dev_attr_coredump);
        if (ret)
            goto rm_driver;
    }
    return 0;
rm_driver:
    sysfs_remove_link(&dev->kobj, "driver");
rm_dev:
    sysfs_remove_link(&dev->driver->p->kobj, kobject_name(&dev->kobj));
    return ret;
}

static void driver_sysfs_remove(device *dev)
{
    const device_driver *drv = dev->driver;
    if (drv) {
        if (drv->coredump)
            device_remove_file(dev, &dev_attr_coredump);
        sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
        sysfs_remove_link(&dev->kobj, "driver");
    }
}

int device_bind_driver(device *dev)
{
    int ret = driver_sysfs_add(dev);
    if (!ret) {
        device_links_force_bind(dev);
        driver_bound(dev);
    }
    else
        bus_notify(dev, BUS_NOTIFY_DRIVER_NOT_BOUND);
    return ret;
}

static ssize_t state_synced_show(device *dev, device_attribute *attr, char *buf)
{
    device_lock(dev);
    bool val = dev->state_synced;
    device_unlock(dev);
    return sysfs_emit(buf, "%u\n", val);
}
static DEVICE_ATTR_RO(state_synced);

static bool dev_has_sync_state(const device *dev)
{
    return dev->driver && (dev->driver->sync_state || (dev->bus && dev->bus->sync_state));
}

// Undoes the driver's part of a binding: its files, then its remove.
static void device_remove(device *dev)
{
    if (dev_has_sync_state(dev))
        device_remove_file(dev, &dev_attr_state_synced);
    device_remove_groups(dev, dev->driver->bound_device_groups);
    if (dev->bus && dev->bus->remove)
        dev->bus->remove(dev);
    else if (dev->driver->remove)
        (void)dev->driver->remove(dev); // the device goes either way
}

// What a failed probe and an unbind both undo: managed resources, DMA set-up,
// the driver pointer and the driver's data.
static void device_unbind_cleanup(device *dev)
{
    devres_release_all(dev);
    // FIXME: tearing down DMA operations and the DMA range map, the power
    // domain's dismiss hook and runtime power management come with the DMA
    // and power-management layers
    dev->driver = nullptr;
    dev_set_drvdata(dev, nullptr);
}

static int really_probe(device *dev, const device_driver *drv)
{
    if (probing_blocked) {
        dev_dbg(dev, "Driver %s force probe deferral\n", drv->name);
        return -EPROBE_DEFER;
    }
    int link_ret = device_links_check_suppliers(dev);
    if (link_ret == -EPROBE_DEFER)
        return link_ret;

    pr_debug("bus: '%s': %s: probing driver %s with device %s\n", drv->bus->name, "really_probe", drv->name,
             dev_name(dev));
    if (!list_empty(&dev->devres_list)) {
        dev_crit(dev, "Resources present before probing\n");
        return -EBUSY;
    }

    dev->driver = (device_driver *)drv;
    int ret = 0;
    // FIXME: binding the default pin state comes with pin control
    if (dev->bus->dma_configure) {
        ret = dev->bus->dma_configure(dev);
        if (ret)
            goto cleanup_c;
    }
    ret = driver_sysfs_add(dev);
    if (ret) {
        pr_err("%s: driver_sysfs_add(%s) failed\n", "really_probe", dev_name(dev));
        goto cleanup_b;
    }

    if (dev->bus->probe)
        ret = dev->bus->probe(dev);
    else if (drv->probe)
        ret = drv->probe(dev);
    if (ret) {
        switch (ret) {
        case -EPROBE_DEFER:
            dev_dbg(dev, "Driver %s requests probe deferral\n", drv->name);
            break;
        case -ENODEV:
        case -ENXIO:
            pr_debug("%s: probe of %s rejects match %d\n", drv->name, dev_name(dev), ret);
            break;
        default:
            pr_warn("%s: probe of %s failed with error %d\n", drv->name, dev_name(dev), ret);
            break;
        }
        ret = link_ret == -EAGAIN ? EPROBE_DEFER : -ret;
        goto cleanup_a;
    }

    ret = device_add_groups(dev, drv->bound_device_groups);
    if (ret) {
        dev_err(dev, "device_add_groups() failed\n");
        goto cleanup_r;
    }
    if (dev_has_sync_state(dev)) {
        ret = device_create_file(dev, &dev_attr_state_synced);
        if (ret) {
            dev_err(dev, "state_synced sysfs add failed\n");
            goto cleanup_r;
        }
    }
    driver_bound(dev);
    pr_debug("bus: '%s': %s: bound device %s to driver %s\n", drv->bus->name, "really_probe", dev_name(dev),
             drv->name);
    return 0;

cleanup_r:
    device_remove(dev);
cleanup_a:
    driver_sysfs_remove(dev);
cleanup_b:
    bus_notify(dev, BUS_NOTIFY_DRIVER_NOT_BOUND);
    if (dev->bus->dma_cleanup)
        dev->bus->dma_cleanup(dev);
cleanup_c:
    device_links_no_driver(dev);
    device_unbind_cleanup(dev);
    return ret;
}

static int __driver_probe_device(const device_driver *drv, device *dev) __requires(dev->mutex)
{
    if (dev->p->deleted || !device_is_registered(dev))
        return -ENODEV;
    if (dev->driver)
        return -EBUSY;
    if (!dev->probe_ready)
        return dev_err_probe(dev, -EPROBE_DEFER, "Device not ready to probe\n");
    dev->match_seen = true;
    pr_debug("bus: '%s': %s: matched device %s with driver %s\n", drv->bus->name, "__driver_probe_device",
             dev_name(dev), drv->name);
    // FIXME: runtime power management of the device, its parent and its
    // suppliers comes with power management
    return really_probe(dev, drv);
}

static int driver_probe_device(const device_driver *drv, device *dev) __requires(dev->mutex)
{
    int trigger_count = atomic_read(&deferred_trigger_seq);
    atomic_inc(&probe_count);
    int ret = __driver_probe_device(drv, dev);
    if (ret == -EPROBE_DEFER || ret == EPROBE_DEFER) {
        driver_deferred_probe_add(dev);
        // a supplier that bound while this device probed must not be missed
        if (trigger_count != atomic_read(&deferred_trigger_seq) && !probing_blocked)
            driver_deferred_probe_trigger();
    }
    atomic_dec(&probe_count);
    wake_up_all(&probe_done_wait);
    return ret;
}

int driver_probe_done(void)
{
    return atomic_read(&probe_count) ? -EBUSY : 0;
}

void wait_for_device_probe(void)
{
    flush_work(&deferred_probe_work);
    wait_event(probe_done_wait, atomic_read(&probe_count) == 0);
    async_synchronize_full();
}

void wait_for_init_devices_probe(void)
{
    u32 mode = fw_devlink_get_flags();
    if (!mode || mode == FW_DEVLINK_FLAGS_PERMISSIVE)
        return;
    // let devices whose optional suppliers have no driver probe without them
    wait_for_device_probe();
    pr_info("Trying to probe devices needed for running init ...\n");
    supplier_check_lenient = true;
    driver_deferred_probe_trigger();
    wait_for_device_probe();
    supplier_check_lenient = false;
}

// ---- asynchronous probing ---------------------------------------------------------------

static char async_probe_drv_names[256];
static bool async_by_default;

static bool driver_in_async_list(const char *name)
{
    const char *p = async_probe_drv_names;
    size_t len = strlen(name);
    while (*p) {
        const char *end = strchrnul(p, ',');
        if ((size_t)(end - p) == len && !strncmp(p, name, len))
            return true;
        p = *end ? end + 1 : end;
    }
    return false;
}

static int __init save_async_options(char *buf)
{
    if (strlen(buf) >= sizeof(async_probe_drv_names))
        pr_warn("Too long list of driver names for 'driver_async_probe'!\n");
    strscpy(async_probe_drv_names, buf, sizeof(async_probe_drv_names));
    async_by_default = driver_in_async_list("*");
    return 1;
}
__setup("driver_async_probe=", save_async_options);

static bool driver_allows_async_probing(const device_driver *drv)
{
    switch (drv->probe_preference) {
    case PROBE_PREFER_ASYNCHRONOUS:
        return true;
    case PROBE_FORCE_SYNCHRONOUS:
        return false;
    default:
        // the name list inverts the default that "*" sets
        if (driver_in_async_list(drv->name) != async_by_default)
            return true;
        // FIXME: a module's own asynchronous-probe request comes with modules
        return false;
    }
}

struct device_attach_data {
    device *dev;
    bool check_async;   // only try drivers whose asynchronous preference is want_async
    bool want_async;
    bool have_async;    // some matching driver wanted asynchronous probing
};

// Runs inside a bus walk under the device lock its caller took, which the
// analysis cannot see through the walk.
static int __device_attach_driver(device_driver *drv, void *_data) __no_thread_safety_analysis
{
    device_attach_data *data = (device_attach_data *)_data;
    device *dev = data->dev;

    int ret = driver_match_device(drv, dev);
    if (ret == 0)
        return 0;
    if (ret == -EPROBE_DEFER) {
        dev_dbg(dev, "Device match requests probe deferral\n");
        dev->match_seen = true;
        driver_deferred_probe_add(dev);
        return ret;
    }
    if (ret < 0) {
        dev_dbg(dev, "Bus failed to match device: %d\n", ret);
        return ret;
    }

    bool async_allowed = driver_allows_async_probing(drv);
    if (async_allowed)
        data->have_async = true;
    if (data->check_async && async_allowed != data->want_async)
        return 0;

    // the walk runs under the device lock its caller took
    ret = driver_probe_device(drv, dev);
    if (ret < 0)
        return ret;
    return ret == 0;
}

static void __device_attach_async_helper(void *_dev, async_cookie_t cookie)
{
    device *dev = (device *)_dev;
    device_attach_data data = { .dev = dev, .check_async = true, .want_async = true };

    device_lock(dev);
    if (!dev->p->deleted && !dev->driver) {
        (void)bus_for_each_drv(dev->bus, nullptr, &data, __device_attach_driver);
        dev_dbg(dev, "async probe completed\n");
    }
    device_unlock(dev);
    put_device(dev);
}

static int __device_attach(device *dev, bool allow_async)
{
    int ret = 0;
    bool async = false;

    device_lock(dev);
    if (dev->p->deleted)
        goto out_unlock;
    if (dev->driver) {
        if (device_is_bound(dev)) {
            ret = 1;
            goto out_unlock;
        }
        ret = device_bind_driver(dev);
        if (ret == 0)
            ret = 1;
        else {
            dev->driver = nullptr;
            ret = 0;
        }
    } else {
        device_attach_data data = { .dev = dev, .check_async = allow_async, .want_async = false };
        ret = bus_for_each_drv(dev->bus, nullptr, &data, __device_attach_driver);
        if (!ret && allow_async && data.have_async) {
            dev_dbg(dev, "scheduling asynchronous probe\n");
            get_device(dev);
            async = true;
        }
    }
out_unlock:
    device_unlock(dev);
    if (async)
        async_schedule_node(__device_attach_async_helper, dev, dev_to_node(dev));
    return ret;
}

int device_attach(device *dev)
{
    return __device_attach(dev, false);
}

void device_initial_probe(device *dev)
{
    (void)__device_attach(dev, true); // an unbound device simply waits for its driver
}

// Locks the parent (when the bus asks) and then the device.
// The parent's lock is conditional, beyond what the analysis can follow.
static void __device_driver_lock(device *dev, device *parent) __acquires(dev->mutex) __no_thread_safety_analysis
{
    if (parent && dev->bus->lock_parent_on_bind)
        device_lock(parent);
    device_lock(dev);
}

static void __device_driver_unlock(device *dev, device *parent) __releases(dev->mutex) __no_thread_safety_analysis
{
    device_unlock(dev);
    if (parent && dev->bus->lock_parent_on_bind)
        device_unlock(parent);
}

int device_driver_attach(const device_driver *drv, device *dev)
{
    __device_driver_lock(dev, dev->parent);
    int ret = driver_probe_device(drv, dev);
    __device_driver_unlock(dev, dev->parent);
    if (ret > 0)
        ret = -ret;
    if (ret == -EPROBE_DEFER)
        return -EAGAIN;
    return ret;
}

static void __driver_attach_async_helper(void *_dev, async_cookie_t cookie)
{
    device *dev = (device *)_dev;
    __device_driver_lock(dev, dev->parent);
    const device_driver *drv = dev->p->pending_async_driver;
    dev->p->pending_async_driver = nullptr;
    int ret = driver_probe_device(drv, dev);
    __device_driver_unlock(dev, dev->parent);
    dev_dbg(dev, "driver %s async attach completed: %d\n", drv->name, ret);
    put_device(dev);
}

static int __driver_attach(device *dev, void *data)
{
    const device_driver *drv = (const device_driver *)data;

    int ret = driver_match_device(drv, dev);
    if (ret == 0)
        return 0;
    if (ret == -EPROBE_DEFER) {
        dev_dbg(dev, "Device match requests probe deferral\n");
        dev->match_seen = true;
        driver_deferred_probe_add(dev);
        return 0;
    }
    if (ret < 0) {
        dev_dbg(dev, "Bus failed to match device: %d\n", ret);
        return 0;
    }

    if (driver_allows_async_probing(drv)) {
        bool async = false;
        dev_dbg(dev, "probing driver %s asynchronously\n", drv->name);
        device_lock(dev);
        if (!dev->driver && !dev->p->pending_async_driver) {
            get_device(dev);
            dev->p->pending_async_driver = drv;
            async = true;
        }
        device_unlock(dev);
        if (async)
            async_schedule_node(__driver_attach_async_helper, dev, dev_to_node(dev));
        return 0;
    }

    __device_driver_lock(dev, dev->parent);
    (void)driver_probe_device(drv, dev); // failures are logged; the walk goes on
    __device_driver_unlock(dev, dev->parent);
    return 0;
}

int driver_attach(const device_driver *drv)
{
    return bus_for_each_dev(drv->bus, nullptr, (void *)drv, __driver_attach);
}

// ---- unbinding --------------------------------------------------------------------------

void device_release_driver_internal(device *dev, const device_driver *drv, device *parent)
{
    __device_driver_lock(dev, parent);
    const device_driver *bound = dev->driver;
    if (bound && (!drv || drv == bound)) {
        // FIXME: the runtime resume around the unbind comes with power management
        while (device_links_busy(dev)) {
            // consumers go first, without this device's locks held
            __device_driver_unlock(dev, parent);
            device_links_unbind_consumers(dev);
            __device_driver_lock(dev, parent);
            if (bound != dev->driver) {
                __device_driver_unlock(dev, parent);
                return;
            }
        }
        driver_sysfs_remove(dev);
        bus_notify(dev, BUS_NOTIFY_UNBIND_DRIVER);
        device_remove(dev);
        if (dev->bus && dev->bus->dma_cleanup)
            dev->bus->dma_cleanup(dev);
        device_unbind_cleanup(dev);
        device_links_driver_cleanup(dev);
        klist_remove(&dev->p->driver_node);
        bus_notify(dev, BUS_NOTIFY_UNBOUND_DRIVER);
        kobject_uevent(&dev->kobj, KOBJ_UNBIND);
    }
    __device_driver_unlock(dev, parent);
}

void device_release_driver(device *dev)
{
    // the caller holds the parent's lock where the bus needs it
    device_release_driver_internal(dev, nullptr, nullptr);
}

void device_driver_detach(device *dev)
{
    device_release_driver_internal(dev, nullptr, dev->parent);
}

void driver_detach(const device_driver *drv)
{
    if (driver_allows_async_probing(drv))
        async_synchronize_full();
    for (;;) {
        klist *devices = &drv->p->klist_devices;
        spin_lock(&devices->k_lock);
        if (list_empty(&devices->k_list)) {
            spin_unlock(&devices->k_lock);
            break;
        }
        // newest bound first
        device_private_record *p = container_of(devices->k_list.prev, device_private_record, driver_node.n_node);
        device *dev = p->device;
        get_device(dev);
        spin_unlock(&devices->k_lock);
        device_release_driver_internal(dev, drv, dev->parent);
        put_device(dev);
    }
}
