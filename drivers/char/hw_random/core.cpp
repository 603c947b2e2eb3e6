// The hardware random-number core: registered sources, the current one
// (best quality unless the administrator chose), the "hwrng" thread that
// feeds the input pool from it, and /dev/hwrng with its attributes.
//
// Locking: rng_mutex guards the list, current_rng, the selection flag and
// the reference counts; reading_mutex guards the two buffers, data_avail and
// every call into a source's read operations. The two are never held
// together: references are taken under rng_mutex before reading_mutex and
// given back after it is released.
#define MODULE_PARAM_PREFIX "rng_core."
#include "credit.h"
#include <ovrel/bug.h>
#include <ovrel/completion.h>
#include <ovrel/crypto/utils.h>
#include <ovrel/device.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/fcntl.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/guard.h>
#include <ovrel/hw_random.h>
#include <ovrel/init.h>
#include <ovrel/jiffies.h>
#include <ovrel/kernel.h>
#include <ovrel/kstrtox.h>
#include <ovrel/kthread.h>
#include <ovrel/miscdevice.h>
#include <ovrel/moduleparam.h>
#include <ovrel/mutex.h>
#include <ovrel/printk.h>
#include <ovrel/random.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/sched/task.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/string_helpers.h>
#include <ovrel/sysfs.h>
#include <ovrel/uaccess.h>

#define RNG_MODULE_NAME "hw_random"
#define HWRNG_MINOR 183
// at least 32 bytes, and a whole cache line
#define RNG_BUFFER_SIZE 64

static DEFINE_MUTEX(rng_mutex);
static DEFINE_MUTEX(reading_mutex);
static LIST_HEAD(rng_list);
static hwrng *current_rng __guarded_by(rng_mutex);
// 1 when the administrator chose the current source
static int cur_rng_set_by_user __guarded_by(rng_mutex);
static task_struct *hwrng_fill __guarded_by(rng_mutex);
static int data_avail __guarded_by(reading_mutex);
static u8 *rng_buffer, *rng_fillbuf;

static unsigned short current_quality;
static unsigned short default_quality;
module_param(current_quality, ushort, 0644);
module_param(default_quality, ushort, 0644);

static int hwrng_fillfn(void *unused);

static void cleanup_rng(kref *kref)
{
    hwrng *rng = container_of(kref, hwrng, ref);
    if (rng->cleanup)
        rng->cleanup(rng);
    complete(&rng->cleanup_done);
}

static void drop_current_rng(void) __requires(rng_mutex)
{
    if (!current_rng)
        return;
    // the list selection's reference
    (void)kref_put(&current_rng->ref, cleanup_rng); // the release does the rest
    current_rng = nullptr;
}

static hwrng *get_current_rng_nolock(void) __requires(rng_mutex)
{
    if (current_rng)
        kref_get(&current_rng->ref);
    return current_rng;
}

// A reference to the current source, null without one, or an error when
// the wait was interrupted.
static hwrng *get_current_rng(void)
{
    if (mutex_lock_interruptible(&rng_mutex))
        return (hwrng *)ERR_PTR(-ERESTARTSYS);
    hwrng *rng = get_current_rng_nolock();
    mutex_unlock(&rng_mutex);
    return rng;
}

static void put_rng(hwrng *rng)
{
    guard<mutex> g(&rng_mutex);
    if (rng)
        (void)kref_put(&rng->ref, cleanup_rng); // the release does the rest
}

static int hwrng_init(hwrng *rng) __requires(rng_mutex)
{
    if (!kref_get_unless_zero(&rng->ref)) {
        // released earlier (or never used): initialise again
        if (rng->init) {
            int ret = rng->init(rng);
            if (ret)
                return ret;
        }
        kref_init(&rng->ref);
        reinit_completion(&rng->cleanup_done);
    }
    if (!rng->quality)
        rng->quality = default_quality;
    if (rng->quality > 1024)
        rng->quality = 1024;
    current_quality = rng->quality;
    return 0;
}

static int set_current_rng(hwrng *rng) __requires(rng_mutex)
{
    int err = hwrng_init(rng);
    if (err)
        return err;
    drop_current_rng();
    current_rng = rng;
    if (!hwrng_fill) {
        task_struct *t = kthread_run(hwrng_fillfn, nullptr, "hwrng");
        if (IS_ERR(t))
            pr_err("hwrng_fill thread creation failed\n");
        else
            hwrng_fill = t;
    }
    return 0;
}

// Reads under reading_mutex: `read` when the source has it, else the
// four-byte interface after an optional presence check.
static int rng_get_data(hwrng *rng, u8 *buffer, size_t size, int wait) __requires(reading_mutex)
{
    if (rng->read)
        return rng->read(rng, buffer, size, wait);
    if (rng->data_present && !rng->data_present(rng, wait))
        return 0;
    return rng->data_read(rng, (u32 *)buffer);
}

// One read without waiting, mixed into the pool without credit.
static void add_early_randomness(hwrng *rng)
{
    guard<mutex> g(&reading_mutex);
    int bytes_read = rng_get_data(rng, rng_fillbuf, 32, 0);
    if (bytes_read > 0)
        add_device_randomness(rng_fillbuf, (size_t)bytes_read);
}

static int enable_best_rng(void) __requires(rng_mutex)
{
    hwrng *rng, *new_rng = nullptr;
    if (list_empty(&rng_list)) {
        drop_current_rng();
        cur_rng_set_by_user = 0;
        return 0;
    }
    // the highest quality, the earliest registered on ties
    list_for_each_entry(rng, &rng_list, list) {
        if (!new_rng || rng->quality > new_rng->quality)
            new_rng = rng;
    }
    int ret = 0;
    if (new_rng != current_rng)
        ret = set_current_rng(new_rng);
    if (!ret)
        cur_rng_set_by_user = 0;
    return ret;
}

// --- /dev/hwrng ---

static int rng_dev_open(inode *inode, struct file *filp)
{
    // enforce read-only access to this chrdev
    if ((filp->f_mode & FMODE_READ) == 0)
        return -EINVAL;
    if (filp->f_mode & FMODE_WRITE)
        return -EINVAL;
    return 0;
}

// One step of a user read: up to `size` bytes of the current source into
// `buffer` (taken from the end of what is buffered); 0 or an error.
static ssize_t rng_dev_read_step(struct file *filp, u8 *buffer, size_t size)
{
    hwrng *rng = get_current_rng();
    if (IS_ERR(rng))
        return PTR_ERR(rng);
    if (!rng)
        return -ENODEV;
    if (mutex_lock_interruptible(&reading_mutex)) {
        put_rng(rng);
        return -ERESTARTSYS;
    }
    ssize_t ret = 0;
    if (!data_avail) {
        int bytes_read = rng_get_data(rng, rng_buffer, RNG_BUFFER_SIZE, !(filp->f_flags & O_NONBLOCK));
        if (bytes_read < 0)
            ret = bytes_read;
        else if (bytes_read == 0 && (filp->f_flags & O_NONBLOCK))
            ret = -EAGAIN;
        else
            data_avail = bytes_read;
    }
    if (!ret && data_avail) {
        size_t len = min_t(size_t, (size_t)data_avail, size);
        data_avail -= (int)len;
        memcpy(buffer, rng_buffer + data_avail, len);
        ret = (ssize_t)len;
    }
    mutex_unlock(&reading_mutex);
    put_rng(rng);
    return ret;
}

static ssize_t rng_dev_read(struct file *filp, char __user *buf, size_t size, loff_t *offp)
{
    u8 buffer[RNG_BUFFER_SIZE];
    ssize_t ret = 0;
    ssize_t err = 0;

    while (size) {
        ssize_t len = rng_dev_read_step(filp, buffer, size);
        if (len < 0) {
            err = len;
            break;
        }
        if (len) {
            if (copy_to_user(buf + ret, buffer, (size_t)len)) {
                err = -EFAULT;
                break;
            }
            size -= (size_t)len;
            ret += len;
        }
        if (need_resched())
            (void)schedule_timeout_interruptible(1); // a signal is checked next
        if (signal_pending(current)) {
            err = -ERESTARTSYS;
            break;
        }
    }
    memzero_explicit(buffer, sizeof(buffer));
    return ret ? ret : err;
}

static const file_operations rng_chrdev_ops = {
    .llseek = noop_llseek,
    .read = rng_dev_read,
    .open = rng_dev_open,
};

// --- attributes ---

static ssize_t rng_current_store(device *dev, device_attribute *attr, const char *buf, size_t len)
{
    if (mutex_lock_interruptible(&rng_mutex))
        return -ERESTARTSYS;
    hwrng *old_rng = current_rng, *rng;
    int err = 0;
    if (sysfs_streq(buf, "")) {
        err = enable_best_rng();
    } else {
        list_for_each_entry(rng, &rng_list, list) {
            if (sysfs_streq(rng->name, buf)) {
                err = set_current_rng(rng);
                if (!err)
                    cur_rng_set_by_user = 1;
                break;
            }
        }
    }
    hwrng *new_rng = get_current_rng_nolock();
    mutex_unlock(&rng_mutex);

    if (new_rng) {
        if (new_rng != old_rng)
            add_early_randomness(new_rng);
        put_rng(new_rng);
    }
    return err ? err : (ssize_t)len;
}

static ssize_t rng_current_show(device *dev, device_attribute *attr, char *buf)
{
    hwrng *rng = get_current_rng();
    if (IS_ERR(rng))
        return PTR_ERR(rng);
    ssize_t ret = sysfs_emit(buf, "%s\n", rng ? rng->name : "none");
    put_rng(rng);
    return ret;
}

static ssize_t rng_available_show(device *dev, device_attribute *attr, char *buf)
{
    if (mutex_lock_interruptible(&rng_mutex))
        return -ERESTARTSYS;
    hwrng *rng;
    buf[0] = '\0';
    list_for_each_entry(rng, &rng_list, list) {
        strlcat(buf, rng->name, PAGE_SIZE);
        strlcat(buf, " ", PAGE_SIZE);
    }
    strlcat(buf, "\n", PAGE_SIZE);
    mutex_unlock(&rng_mutex);
    return (ssize_t)strlen(buf);
}

static ssize_t rng_selected_show(device *dev, device_attribute *attr, char *buf)
{
    guard<mutex> g(&rng_mutex);
    return sysfs_emit(buf, "%d\n", cur_rng_set_by_user);
}

static ssize_t rng_quality_show(device *dev, device_attribute *attr, char *buf)
{
    hwrng *rng = get_current_rng();
    if (IS_ERR(rng))
        return PTR_ERR(rng);
    if (!rng) // no current source: no quality
        return -ENODEV;
    ssize_t ret = sysfs_emit(buf, "%hu\n", rng->quality);
    put_rng(rng);
    return ret;
}

static ssize_t rng_quality_store(device *dev, device_attribute *attr, const char *buf, size_t len)
{
    if (len < 2)
        return -EINVAL;
    if (mutex_lock_interruptible(&rng_mutex))
        return -ERESTARTSYS;
    u16 quality;
    ssize_t ret = kstrtou16(buf, 0, &quality);
    if (ret || quality > 1024) {
        ret = -EINVAL;
    } else if (!current_rng) {
        ret = -ENODEV;
    } else {
        current_rng->quality = quality;
        current_quality = quality; // the fill thread uses this from now on
        // the change may make another source the best
        ret = enable_best_rng();
    }
    mutex_unlock(&rng_mutex);
    return ret ? ret : (ssize_t)len;
}

static DEVICE_ATTR_RW(rng_current);
static DEVICE_ATTR_RO(rng_available);
static DEVICE_ATTR_RO(rng_selected);
static DEVICE_ATTR_RW(rng_quality);

static attribute *rng_dev_attrs[] = {
    &dev_attr_rng_current.attr,
    &dev_attr_rng_available.attr,
    &dev_attr_rng_selected.attr,
    &dev_attr_rng_quality.attr,
    nullptr,
};
static const attribute_group rng_dev_group = { .attrs = rng_dev_attrs };
static const attribute_group *rng_dev_groups[] = { &rng_dev_group, nullptr };

static miscdevice rng_miscdev = {
    .minor = HWRNG_MINOR,
    .name = RNG_MODULE_NAME,
    .fops = &rng_chrdev_ops,
    .groups = rng_dev_groups,
    .nodename = "hwrng",
};

// --- the fill thread ---

static int hwrng_fillfn(void *unused)
{
    size_t entropy_credit = 0;

    while (!kthread_should_stop()) {
        hwrng *rng = get_current_rng();
        if (IS_ERR(rng) || !rng)
            break;
        int rc;
        unsigned short quality;
        {
            guard<mutex> g(&reading_mutex);
            rc = rng_get_data(rng, rng_fillbuf, RNG_BUFFER_SIZE, 1);
            if (current_quality != rng->quality)
                rng->quality = current_quality; // a changed module parameter
            quality = rng->quality;
        }
        if (rc <= 0) {
            // nothing now: back off, cut short by the source's removal
            (void)hwrng_msleep(rng, 10000);
            put_rng(rng);
            continue;
        }
        put_rng(rng);
        // throttled by the pool once it is ready or when nothing was credited
        add_hwgenerator_randomness(rng_fillbuf, (size_t)rc, hwrng_credit_bits(&entropy_credit, (size_t)rc, quality));
    }
    guard<mutex> g(&rng_mutex);
    if (hwrng_fill == current)
        hwrng_fill = nullptr;
    return 0;
}

// --- registration ---

int hwrng_register(hwrng *rng)
{
    if (!rng->name || (!rng->data_read && !rng->read))
        return -EINVAL;

    mutex_lock(&rng_mutex);
    hwrng *tmp;
    list_for_each_entry(tmp, &rng_list, list) {
        if (strcmp(tmp->name, rng->name) == 0) {
            mutex_unlock(&rng_mutex);
            return -EEXIST;
        }
    }
    list_add_tail(&rng->list, &rng_list);
    init_completion(&rng->cleanup_done);
    complete(&rng->cleanup_done);
    init_completion(&rng->dying);

    bool is_new_current = false;
    if (!current_rng || (!cur_rng_set_by_user && rng->quality > current_rng->quality)) {
        // the new source is preferred: set it as current
        int err = set_current_rng(rng);
        if (err) {
            list_del(&rng->list);
            mutex_unlock(&rng_mutex);
            return err;
        }
        // one more reference for the early read below
        kref_get(&rng->ref);
        is_new_current = true;
    }
    mutex_unlock(&rng_mutex);

    if (is_new_current || !rng->init) {
        // a source needing initialisation is read only once it is current
        add_early_randomness(rng);
    }
    if (is_new_current)
        put_rng(rng);
    return 0;
}

void hwrng_unregister(hwrng *rng)
{
    mutex_lock(&rng_mutex);
    hwrng *old_rng = current_rng;
    list_del(&rng->list);
    complete_all(&rng->dying);
    if (current_rng == rng) {
        if (enable_best_rng()) {
            drop_current_rng();
            cur_rng_set_by_user = 0;
        }
    }
    hwrng *new_rng = get_current_rng_nolock();
    if (list_empty(&rng_list)) {
        task_struct *fill = hwrng_fill;
        if (fill)
            get_task_struct(fill);
        mutex_unlock(&rng_mutex);
        if (fill) {
            (void)kthread_stop(fill); // its result tells nothing
            put_task_struct(fill);
        }
    } else {
        mutex_unlock(&rng_mutex);
    }

    if (new_rng) {
        if (old_rng != new_rng)
            add_early_randomness(new_rng);
        put_rng(new_rng);
    }
    wait_for_completion(&rng->cleanup_done);
}

static void devm_hwrng_release(device *dev, void *res) { hwrng_unregister(*(hwrng **)res); }

static int devm_hwrng_match(device *dev, void *res, void *data)
{
    hwrng **r = (hwrng **)res;
    if (WARN_ON(!r || !*r))
        return 0;
    return *r == data;
}

int devm_hwrng_register(device *dev, hwrng *rng)
{
    hwrng **ptr = (hwrng **)devres_alloc(devm_hwrng_release, sizeof(*ptr), GFP_KERNEL);
    if (!ptr)
        return -ENOMEM;
    int error = hwrng_register(rng);
    if (error) {
        devres_free(ptr);
        return error;
    }
    *ptr = rng;
    devres_add(dev, ptr);
    return 0;
}

void devm_hwrng_unregister(device *dev, hwrng *rng)
{
    (void)devres_release(dev, devm_hwrng_release, devm_hwrng_match, rng); // a missing record is no error here
}

long hwrng_msleep(hwrng *rng, unsigned int msecs)
{
    unsigned long timeout = msecs_to_jiffies(msecs) + 1;
    return wait_for_completion_interruptible_timeout(&rng->dying, timeout);
}

long hwrng_yield(hwrng *rng)
{
    return wait_for_completion_interruptible_timeout(&rng->dying, 1);
}

static int __init hwrng_modinit(void)
{
    rng_buffer = (u8 *)kmalloc(RNG_BUFFER_SIZE, GFP_KERNEL);
    if (!rng_buffer)
        return -ENOMEM;
    rng_fillbuf = (u8 *)kmalloc(RNG_BUFFER_SIZE, GFP_KERNEL);
    if (!rng_fillbuf) {
        kfree(rng_buffer);
        return -ENOMEM;
    }
    int ret = misc_register(&rng_miscdev);
    if (ret) {
        kfree(rng_fillbuf);
        kfree(rng_buffer);
    }
    return ret;
}
device_initcall(hwrng_modinit);
