// Device coredumps: short-lived devices of class "devcoredump" that carry
// one dump each.
//
// Locking: devcd_record.mutex serialises the end of the set-up with
// deletion (by the delete work or the "disabled" switch); deletion happens
// once. The class's device list lock is taken inside it (device_del).
#include <ovrel/devcoredump.h>
#include <ovrel/device.h>
#include <ovrel/device/class.h>
#include <ovrel/module.h>
#include <ovrel/mutex.h>
#include <ovrel/workqueue.h>
#include <ovrel/slab.h>
#include <ovrel/vmalloc.h>
#include <ovrel/scatterlist.h>
#include <ovrel/mm.h>
#include <ovrel/sysfs.h>
#include <ovrel/atomic.h>
#include <ovrel/string.h>
#include <ovrel/sprintf.h>
#include <ovrel/printk.h>
#include <ovrel/init.h>
#include <ovrel/jiffies.h>
#include <ovrel/guard.h>
#include <ovrel/kstrtox.h>

// A dump stays this long unless user space collects it first.
static constexpr unsigned long DEVCD_TIMEOUT = HZ * 60 * 5;

// The record embeds dump_device, so the device's reference count keeps the whole record alive, and
// devcd_dev_release frees it on the last put. setup_done tells the delete work that the device
// really was added; deleted keeps devcd_free from unregistering a device that the work has already
// taken care of.
struct devcd_record {
    device dump_device;
    void *data;
    size_t data_length;
    struct mutex mutex;
    bool setup_done;
    bool deleted;
    module *owner;
    ssize_t (*read)(char *buffer, loff_t offset, size_t count, void *data, size_t datalen);
    void (*free)(void *data);
    delayed_work delete_work;
    device *failing_device;
};

// Once set, never cleared: no dump is published any more.
static bool dumps_disabled;
// Counted up before use, so the first device is called devcd1. Being atomic, it gives two dumps
// taken at the same moment different names.
static atomic_t dump_counter = ATOMIC_INIT(0);

static devcd_record *dev_to_devcd(device *dev) { return container_of(dev, devcd_record, dump_device); }

static void devcd_dev_release(device *dev)
{
    devcd_record *devcd = dev_to_devcd(dev);
    devcd->free(devcd->data);
    // Dropped after the free callback has run: that callback may be code of the owner module,
    // which must not be unloaded before it returns.
    module_put(devcd->owner);
    // the failing device may be gone from sysfs already; its link went with it
    if (devcd->failing_device->kobj.sd)
        sysfs_remove_link(&devcd->failing_device->kobj, "devcoredump");
    // The link removal above still uses the failing device's kobject, so the reference taken in
    // dev_coredumpm is given back after it.
    put_device(devcd->failing_device);
    kfree(devcd);
}

static void devcd_del(work_struct *wk)
{
    devcd_record *devcd = container_of(to_delayed_work(wk), devcd_record, delete_work);
    bool init_completed;
    {
        // Blocks while dev_coredumpm still holds the mutex for its set-up. If device_add failed
        // there, setup_done is still false and the work leaves the device alone, because
        // dev_coredumpm drops it itself.
        guard<mutex> g(&devcd->mutex);
        init_completed = devcd->setup_done;
        if (init_completed)
            devcd->deleted = true;
    }
    // Done after the guard has released the mutex: unregistering may drop the last reference, and
    // the release frees the record with the mutex inside it.
    if (init_completed)
        device_unregister(&devcd->dump_device);
}

static ssize_t devcd_data_read(file *filp, kobject *kobj, bin_attribute *attr, char *buffer,
                               loff_t offset, size_t count)
{
    devcd_record *devcd = dev_to_devcd(kobj_to_dev(kobj));
    return devcd->read(buffer, offset, count, devcd->data, devcd->data_length);
}

// The written bytes are ignored; the write itself asks for deletion. The work does the
// unregistering because removing a sysfs file waits for its running handlers, so a handler that
// removed its own device would wait for itself.
static ssize_t devcd_data_write(file *filp, kobject *kobj, bin_attribute *attr, char *buffer,
                                loff_t offset, size_t count)
{
    devcd_record *devcd = dev_to_devcd(kobj_to_dev(kobj));
    // only a pending timer is brought forward: a fired one stays fired
    if (cancel_delayed_work(&devcd->delete_work))
        schedule_delayed_work(&devcd->delete_work, 0);
    return (ssize_t)count;
}

// With size 0 sysfs has no length to check reads against, so the end of the dump is signalled by
// the record's read callback returning 0.
static bin_attribute devcd_attr_data = {
    .attr = {.name = "data", .mode = 0600},
    .size = 0,
    .read = devcd_data_read,
    .write = devcd_data_write,
};
static bin_attribute *devcd_dev_bin_attrs[] = {&devcd_attr_data, nullptr};
static const attribute_group devcd_dev_group = {.bin_attrs = devcd_dev_bin_attrs};
static const attribute_group *devcd_dev_groups[] = {&devcd_dev_group, nullptr};

static int devcd_free(device *dev, void *data)
{
    devcd_record *devcd = dev_to_devcd(dev);
    // Must come before the mutex is taken: devcd_del takes the same mutex, so waiting for it with
    // the mutex held would deadlock. Once the wait is over, deleted tells whether the work got
    // there first.
    cancel_delayed_work_sync(&devcd->delete_work);
    bool del;
    {
        guard<mutex> g(&devcd->mutex);
        del = !devcd->deleted;
        devcd->deleted = true;
    }
    if (del)
        device_unregister(&devcd->dump_device);
    // Zero lets class_for_each_device go on to the next dump; a nonzero value would end the walk.
    return 0;
}

static ssize_t disabled_show(const class_ *cls, const class_attribute *attr, char *buf)
{
    return sysfs_emit(buf, "%d\n", dumps_disabled);
}

extern class_ devcd_class;

static ssize_t disabled_store(const class_ *cls, const class_attribute *attr, const char *buf,
                              size_t count)
{
    long tmp;
    // Writing 0 is refused in the same way as text that is not a number.
    if (kstrtol(buf, 10, &tmp) || tmp != 1)
        return -EINVAL;
    // one way only: nobody can switch dumps back on
    dumps_disabled = true;
    class_for_each_device(&devcd_class, nullptr, nullptr, devcd_free);
    return (ssize_t)count;
}
static CLASS_ATTR_RW(disabled);
static attribute *devcd_class_attrs[] = {&class_attr_disabled.attr, nullptr};
static const attribute_group devcd_class_group = {.attrs = devcd_class_attrs};
static const attribute_group *devcd_class_groups[] = {&devcd_class_group, nullptr};

class_ devcd_class = {
    .name = "devcoredump",
    .class_groups = devcd_class_groups,
    .dev_groups = devcd_dev_groups,
    .dev_release = devcd_dev_release,
};

static ssize_t devcd_readv(char *buffer, loff_t offset, size_t count, void *data, size_t datalen)
{
    if (offset < 0 || (size_t)offset >= datalen)
        return 0;
    // Cuts the last read short: with 10000 bytes of data, 4096 asked for at offset 8192 become
    // 1808.
    count = min(count, datalen - (size_t)offset);
    memcpy(buffer, (char *)data + offset, count);
    return (ssize_t)count;
}

static void devcd_freev(void *data) { vfree(data); }

// Walks a chained table: page entries, chain entries that lead to the next
// array, and the last entry.
template <typename F> static void devcd_walk_sg(scatterlist *table, F fn)
{
    for (scatterlist *sg = table; sg;) {
        if (sg_is_chain(sg)) {
            sg = sg_chain_ptr(sg);
            continue;
        }
        fn(sg);
        if (sg_is_last(sg))
            break;
        ++sg;
    }
}

static ssize_t devcd_read_from_sgtable(char *buffer, loff_t offset, size_t buf_len, void *data,
                                       size_t data_len)
{
    // An offset equal to data_len passes and copies nothing, which reads as end of file. Beyond
    // that it is an error, whereas devcd_readv returns 0 there.
    if (offset < 0 || (size_t)offset > data_len)
        return -EINVAL;
    buf_len = min(buf_len, data_len - (size_t)offset);
    size_t pos = 0, copied = 0;
    devcd_walk_sg((scatterlist *)data, [&](scatterlist *sg) {
        size_t start = pos, end = pos + sg->length;
        // Advanced before the early return, so that skipped entries still count towards the
        // position of the later ones.
        pos = end;
        if (copied == buf_len || end <= (size_t)offset)
            return;
        // Position inside this entry. With 4096-byte entries, offset 5000 and 4096 bytes wanted,
        // the first entry is skipped, the second gives from = 904 and n = 3192, and the third
        // gives from = 5000 + 3192 - 8192 = 0 and n = 904.
        size_t from = (size_t)offset + copied - start;
        size_t n = min((size_t)sg->length - from, buf_len - copied);
        memcpy(buffer + copied, (char *)sg_virt(sg) + from, n);
        copied += n;
    });
    return (ssize_t)copied;
}

static void devcd_free_sgtable(void *data)
{
    scatterlist *table = (scatterlist *)data;
    // pages first, then the arrays that held them
    devcd_walk_sg(table, [](scatterlist *sg) {
        if (sg_page(sg))
            __free_page(sg_page(sg));
    });
    scatterlist *array = table;
    for (scatterlist *sg = table; sg;) {
        if (sg_is_chain(sg)) {
            // The pointer to the next array is stored in the array about to be freed, so it is
            // read first.
            scatterlist *next = sg_chain_ptr(sg);
            kfree(array);
            array = sg = next;
            continue;
        }
        if (sg_is_last(sg))
            break;
        ++sg;
    }
    kfree(array);
}

void dev_coredumpv(device *dev, void *data, size_t datalen, gfp_t gfp)
{
    dev_coredumpm(dev, nullptr, data, datalen, gfp, devcd_readv, devcd_freev);
}

void dev_coredumpsg(device *dev, scatterlist *table, size_t datalen, gfp_t gfp)
{
    dev_coredumpm(dev, nullptr, table, datalen, gfp, devcd_read_from_sgtable, devcd_free_sgtable);
}

static int devcd_match_failing(device *dev, const void *failing)
{
    return dev_to_devcd(dev)->failing_device == failing;
}

// Takes over data however the call ends. Until the device is initialised, failures reach the label
// at the end, which calls the free callback; after that, dropping the device reference does it
// through devcd_dev_release. The caller must not use data afterwards.
void dev_coredumpm(device *dev, module *owner, void *data, size_t datalen, gfp_t gfp,
                   ssize_t (*read)(char *buffer, loff_t offset, size_t count, void *data,
                                   size_t datalen),
                   void (*free)(void *data))
{
    if (dumps_disabled)
        goto free;

    if (device *existing = class_find_device(&devcd_class, nullptr, dev, devcd_match_failing)) {
        // one dump per device until user space has taken it
        put_device(existing);
        goto free;
    }
    if (!try_module_get(owner))
        goto free;

    {
        // The variable lives in an inner block because C++ does not allow the gotos above to jump
        // forward into the scope of an initialised variable.
        devcd_record *devcd = (devcd_record *)kzalloc(sizeof(*devcd), gfp);
        if (!devcd) {
            module_put(owner);
            goto free;
        }
        devcd->owner = owner;
        devcd->data = data;
        devcd->data_length = datalen;
        devcd->read = read;
        devcd->free = free;
        devcd->failing_device = get_device(dev);
        devcd->deleted = false;

        mutex_init(&devcd->mutex);
        device_initialize(&devcd->dump_device);
        if (dev_set_name(&devcd->dump_device, "devcd%d", atomic_inc_return(&dump_counter))) {
            put_device(&devcd->dump_device); // the release frees data and module
            return;
        }
        devcd->dump_device.class_ = &devcd_class;
        // Holds back the add event until both symlinks have been tried, so that user space does
        // not look for them too early; the event is then sent by hand below.
        dev_uevent_suppress(&devcd->dump_device, true);

        mutex_lock(&devcd->mutex);
        devcd->setup_done = false;
        INIT_DELAYED_WORK(&devcd->delete_work, devcd_del);
        // Started before device_add, because the data file can be written as soon as the device
        // appears and devcd_data_write acts on a pending timer. If the timer fires early, the work
        // waits for the mutex.
        schedule_delayed_work(&devcd->delete_work, DEVCD_TIMEOUT);
        if (device_add(&devcd->dump_device)) {
            mutex_unlock(&devcd->mutex);
            // The mutex is released before this wait, since a work that has already started may be
            // blocked on it.
            cancel_delayed_work_sync(&devcd->delete_work);
            put_device(&devcd->dump_device);
            return;
        }

        if (sysfs_create_link(&devcd->dump_device.kobj, &dev->kobj, "failing_device") ||
            sysfs_create_link(&dev->kobj, &devcd->dump_device.kobj, "devcoredump"))
            dev_warn(dev, "devcoredump create_link failed\n");

        dev_uevent_suppress(&devcd->dump_device, false);
        kobject_uevent(&devcd->dump_device.kobj, KOBJ_ADD);
        devcd->setup_done = true;
        mutex_unlock(&devcd->mutex);
        return;
    }
free:
    free(data);
}

static int __init devcoredump_init(void) { return class_register(&devcd_class); }
postcore_initcall(devcoredump_init);
