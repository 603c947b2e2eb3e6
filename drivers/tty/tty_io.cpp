// The terminal core: the driver registry, line names and device nodes, the
// saved settings of lines, reading and writing through the line discipline,
// ioctl dispatch, console redirection, hangup and the secure attention key.
#include "tty_internal.h"
#include <ovrel/errno.h>
#include <ovrel/err.h>
#include <ovrel/kernel.h>
#include <ovrel/panic.h>
#include <ovrel/sprintf.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/cdev.h>
#include <ovrel/capability.h>
#include <ovrel/console.h>
#include <ovrel/device.h>
#include <ovrel/device/class.h>
#include <ovrel/kobject.h>
#include <ovrel/sysfs.h>
#include <ovrel/fasync.h>
#include <ovrel/fdtable.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/init.h>
#include <ovrel/kstrtox.h>
#include <ovrel/poll.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/sched/task.h>
#include <ovrel/signal.h>
#include <ovrel/stat.h>
#include <ovrel/timekeeping.h>
#include <ovrel/tty_audit.h>
#include <ovrel/uaccess.h>
#include <ovrel/uio.h>
#include <ovrel/minmax.h>
#include <ovrel/ratelimit.h>
#include <uapi/ovrel/fcntl.h>
#include <uapi/ovrel/serial.h>

// Connects terminal files to their drivers and line disciplines. A driver is allocated with tables
// sized by its line count, registered in a list under tty_mutex, and its lines then get device
// nodes whose calls arrive through tty_fops. Reads, writes, polls and ioctls that nothing else
// claims hold a reference on the line discipline while they run through it; flow control and
// breaks call the driver directly. Hangup swaps the operations table of open files, so later calls
// land in stubs. One redirect file, under its own spinlock, can take over console writes.
DEFINE_MUTEX(tty_mutex);
LIST_HEAD(tty_drivers);

// The file that receives /dev/console output, when redirected.
static DEFINE_SPINLOCK(redirect_lock);
// Owns a file reference taken by tioccons. Whoever sets the pointer back to null takes over that
// reference and drops it with fput after leaving redirect_lock.
static file *redirect __guarded_by(redirect_lock);

const char *tty_name(const tty_struct *tty)
{
    if (!tty)
        return "NULL tty";
    return tty->name;
}

const char *tty_driver_name(const tty_struct *tty)
{
    if (!tty || !tty->driver)
        return "";
    return tty->driver->name;
}

dev_t tty_devnum(tty_struct *tty)
{
    return MKDEV((dev_t)tty->driver->major, (dev_t)(tty->driver->first_minor + tty->index));
}

// Yields null when the file carries no record; tty_read and file_tty_write turn that into -EIO
// through tty_paranoia_check.
tty_struct *file_tty(file *file)
{
    tty_file_record *priv = (tty_file_record *)file->private_data;
    return priv ? priv->tty : nullptr;
}

// A file whose tty pointer is missing: warn, with the operation's name.
static bool tty_paranoia_check(tty_struct *tty, inode *inode, const char *routine)
{
    if (!tty) {
        printk(KERN_WARNING "(%d:%d): %s: NULL tty\n", imajor(inode), iminor(inode), routine);
        return true;
    }
    return false;
}

// ---- line names ----

static void pty_line_name(tty_driver *driver, int index, char *p)
{
    // A name has one letter for the group of sixteen and one hex digit within it. With a
    // name_offset of 0, index 18 is 0x12, so the letter is ptychar[1] and the digit 2, which gives
    // ttyq2 on the slave side. The masks make index 256 repeat the name of index 0.
    static const char ptychar[] = "pqrstuvwxyzabcde";
    int i = index + driver->name_offset;
    snprintf(p, TTY_NAME_LEN, "%s%c%x", driver->subtype == PTY_TYPE_SLAVE ? "tty" : driver->name,
             ptychar[(i >> 4) & 0xf], i & 0xf);
}

static void tty_line_name(tty_driver *driver, int index, char *p)
{
    // The index is left out of a bare name. Otherwise it is added to name_offset, so a driver
    // called ttyS with offset 0 names its index 3 ttyS3.
    if (driver->flags & TTY_DRIVER_BARE_NAME)
        strscpy(p, driver->name, TTY_NAME_LEN);
    else
        snprintf(p, TTY_NAME_LEN, "%s%d", driver->name, index + driver->name_offset);
}

void tty_make_line_name(tty_driver *driver, int index, char *p)
{
    if (driver->type == TTY_DRIVER_TYPE_PTY)
        pty_line_name(driver, index, p);
    else
        tty_line_name(driver, index, p);
}

// ---- drivers ----

tty_driver *__tty_alloc_driver(unsigned int lines, module *owner, unsigned long flags)
{
    // A bare name carries no number, so two lines would end up with the same name; such a driver
    // may have one line only. A count of zero or above TTY_DRIVER_MAX_LINES is refused as well.
    if (!lines || lines > TTY_DRIVER_MAX_LINES || ((flags & TTY_DRIVER_BARE_NAME) && lines > 1))
        return (tty_driver *)ERR_PTR(-EINVAL);
    tty_driver *driver = (tty_driver *)kzalloc(sizeof(*driver), GFP_KERNEL);
    if (!driver)
        return (tty_driver *)ERR_PTR(-ENOMEM);
    // The creator holds this first reference. tty_standard_install takes another for each tty it
    // installs, and the last tty_driver_kref_put runs destruct_tty_driver.
    kref_init(&driver->refcount);
    driver->line_count = lines;
    driver->owner = owner;
    driver->flags = flags;
    INIT_LIST_HEAD(&driver->registry_link);

    unsigned int cdevs = 1;
    // With TTY_DRIVER_PTY_FILE_SYSTEM both tables stay null, which is why the code that uses
    // saved_termios tests the pointer first.
    if (!(flags & TTY_DRIVER_PTY_FILE_SYSTEM)) {
        driver->tty_table = (tty_struct **)kcalloc(lines, sizeof(*driver->tty_table), GFP_KERNEL);
        driver->saved_termios = (ktermios **)kcalloc(lines, sizeof(*driver->saved_termios), GFP_KERNEL);
        if (!driver->tty_table || !driver->saved_termios)
            goto err_free_all;
    }
    // A single character device spans the whole minor range and needs one slot, and port_table
    // stays null. Otherwise each line has its own slot in both arrays, indexed by line.
    if (!(flags & TTY_DRIVER_SINGLE_CHAR_DEVICE)) {
        driver->port_table = (tty_port **)kcalloc(lines, sizeof(*driver->port_table), GFP_KERNEL);
        if (!driver->port_table)
            goto err_free_all;
        cdevs = lines;
    }
    driver->char_devices = (cdev **)kcalloc(cdevs, sizeof(*driver->char_devices), GFP_KERNEL);
    if (!driver->char_devices)
        goto err_free_all;
    return driver;

// The driver was zeroed on allocation and kfree accepts null, so one label serves whichever table
// failed to allocate.
err_free_all:
    kfree(driver->port_table);
    kfree(driver->tty_table);
    kfree(driver->saved_termios);
    kfree(driver);
    return (tty_driver *)ERR_PTR(-ENOMEM);
}

static void destruct_tty_driver(kref *kref)
{
    tty_driver *driver = container_of(kref, tty_driver, refcount);
    // The flag is set at the very end of tty_register_driver. A driver without it has no nodes or
    // character devices left to remove, just its arrays and itself.
    if (driver->flags & TTY_DRIVER_REGISTERED) {
        for (unsigned int i = 0; i < driver->line_count; i++) {
            if (driver->saved_termios) {
                kfree(driver->saved_termios[i]);
                driver->saved_termios[i] = nullptr;
            }
            if (!(driver->flags & TTY_DRIVER_NODES_BY_DRIVER))
                tty_unregister_device(driver, i);
        }
        // FIXME: the /proc/tty/driver entry goes here with the process file system.
        if (driver->flags & TTY_DRIVER_SINGLE_CHAR_DEVICE)
            cdev_del(driver->char_devices[0]);
    }
    kfree(driver->char_devices);
    kfree(driver->port_table);
    kfree(driver->tty_table);
    kfree(driver->saved_termios);
    kfree(driver);
}

void tty_driver_kref_put(tty_driver *driver)
{
    kref_put(&driver->refcount, destruct_tty_driver);
}

static int tty_cdev_add(tty_driver *driver, dev_t dev, unsigned int index, unsigned int count)
{
    // Character devices of lines live as long as their nodes.
    cdev *c = cdev_alloc();
    if (!c)
        return -ENOMEM;
    c->owner = driver->owner;
    c->ops = &tty_fops;
    int err = cdev_add(c, dev, count);
    if (err) {
        cdev_put(c);
        return err;
    }
    // Stored only after cdev_add succeeded, so a failed add leaves the slot null, which
    // tty_unregister_device takes to mean there is nothing to delete.
    driver->char_devices[index] = c;
    return 0;
}

int tty_register_driver(tty_driver *driver)
{
    int error;
    dev_t dev;
    // A major of 0 asks for a dynamic range. The numbers received are written back to the driver
    // because node creation, removal and tty_unregister_driver all work out device numbers from
    // major and first_minor.
    if (!driver->major) {
        error = alloc_chrdev_region(&dev, driver->first_minor, driver->line_count, driver->name);
        if (!error) {
            driver->major = (int)MAJOR(dev);
            driver->first_minor = (int)MINOR(dev);
        }
    } else {
        dev = MKDEV((dev_t)driver->major, (dev_t)driver->first_minor);
        error = register_chrdev_region(dev, driver->line_count, driver->name);
    }
    if (error < 0)
        return error;

    // This one device covers all lines, so tty_register_device_attr adds no character device of
    // its own for such a driver. It is in place before any node is announced.
    if (driver->flags & TTY_DRIVER_SINGLE_CHAR_DEVICE) {
        error = tty_cdev_add(driver, dev, 0, driver->line_count);
        if (error)
            goto err_unreg_char;
    }

    mutex_lock(&tty_mutex);
    list_add(&driver->registry_link, &tty_drivers);
    mutex_unlock(&tty_mutex);

    if (!(driver->flags & TTY_DRIVER_NODES_BY_DRIVER)) {
        for (unsigned int i = 0; i < driver->line_count; i++) {
            device *d = tty_register_device(driver, i, nullptr);
            if (IS_ERR(d)) {
                error = (int)PTR_ERR(d);
                while (i--)
                    tty_unregister_device(driver, i);
                goto err;
            }
        }
    }
    // FIXME: the /proc/tty/driver entry is made here with the process file system.
    driver->flags |= TTY_DRIVER_REGISTERED;
    return 0;

// TTY_DRIVER_REGISTERED is not set on this path, so destruct_tty_driver will not undo any of this
// later. The list entry, the single character device and the number range must all be given back
// here.
err:
    mutex_lock(&tty_mutex);
    list_del(&driver->registry_link);
    mutex_unlock(&tty_mutex);
    if (driver->flags & TTY_DRIVER_SINGLE_CHAR_DEVICE) {
        cdev_del(driver->char_devices[0]);
        driver->char_devices[0] = nullptr;
    }
err_unreg_char:
    unregister_chrdev_region(dev, driver->line_count);
    return error;
}

// Returns the device numbers and hides the driver from name lookup, but leaves nodes and memory
// alone. Those go in destruct_tty_driver once the last reference is put, so the caller still has
// to drop its own with tty_driver_kref_put.
void tty_unregister_driver(tty_driver *driver)
{
    unregister_chrdev_region(MKDEV((dev_t)driver->major, (dev_t)driver->first_minor),
                             driver->line_count);
    mutex_lock(&tty_mutex);
    list_del(&driver->registry_link);
    mutex_unlock(&tty_mutex);
}

// ---- device nodes ----

static class_ tty_class_storage = {
    .name = "tty",
};
const class_ *tty_class = &tty_class_storage;

static char *tty_devnode(const device *dev, umode_t *mode)
{
    if (!mode)
        return nullptr;
    // Only the mode is changed; returning null keeps the default node name. Minor 0 is the tty
    // node made in tty_init, which all users may open, while the console node at minor 1 keeps the
    // default mode.
    if (dev->devt == MKDEV(TTYAUX_MAJOR, 0) || dev->devt == MKDEV(TTYAUX_MAJOR, 2))
        *mode = 0666;
    return nullptr;
}

int tty_class_init(void)
{
    tty_class_storage.devnode = tty_devnode;
    return class_register(&tty_class_storage);
}
// Runs ahead of the device-stage initcalls, so the class exists before drivers started there
// create nodes in it.
postcore_initcall(tty_class_init);

static void tty_device_create_release(device *dev)
{
    kfree(dev);
}

device *tty_register_device_attr(tty_driver *driver, unsigned index, device *parent, void *drvdata,
                                 const attribute_group **attr_grp)
{
    // The index selects slots in saved_termios and char_devices and is added to the first minor,
    // so a larger value would run past the arrays and into numbers the driver does not own.
    if (index >= driver->line_count) {
        printk(KERN_ERR "%s: Attempt to register invalid tty line number (%d)\n", driver->name,
               (int)index);
        return (device *)ERR_PTR(-EINVAL);
    }
    dev_t devt = MKDEV((dev_t)driver->major, (dev_t)driver->first_minor + index);
    char name[TTY_NAME_LEN];
    tty_make_line_name(driver, (int)index, name);

    device *dev = (device *)kzalloc(sizeof(*dev), GFP_KERNEL);
    if (!dev)
        return (device *)ERR_PTR(-ENOMEM);
    dev->devt = devt;
    dev->class_ = tty_class;
    dev->parent = parent;
    dev->release = tty_device_create_release;
    dev->groups = attr_grp;
    dev_set_drvdata(dev, drvdata);
    int retval = dev_set_name(dev, "%s", name);
    // The device has not been registered yet, so nothing else can hold it and a plain kfree is
    // enough. This changes with the device_register call below.
    if (retval) {
        kfree(dev);
        return (device *)ERR_PTR(retval);
    }
    // Listeners hear of the line only once its character device exists.
    dev_uevent_suppress(dev, 1);
    retval = device_register(dev);
    // device_register sets up the reference count even when it fails, so from here on the memory
    // must go through put_device, which ends in tty_device_create_release. Calling kfree here
    // would bypass the count.
    if (retval) {
        put_device(dev);
        return (device *)ERR_PTR(retval);
    }

    if (!(driver->flags & TTY_DRIVER_SINGLE_CHAR_DEVICE)) {
        // A reused minor starts from fresh settings.
        if (driver->saved_termios) {
            kfree(driver->saved_termios[index]);
            driver->saved_termios[index] = nullptr;
        }
        retval = tty_cdev_add(driver, devt, index, 1);
        if (retval) {
            // Events are still suppressed at this point, so listeners have heard nothing of the
            // line that is being withdrawn.
            device_unregister(dev);
            return (device *)ERR_PTR(retval);
        }
    }
    dev_uevent_suppress(dev, 0);
    (void)kobject_uevent(&dev->kobj, KOBJ_ADD); // a lost event does not undo the line
    return dev;
}

device *tty_register_device(tty_driver *driver, unsigned index, device *dev)
{
    return tty_register_device_attr(driver, index, dev, nullptr, nullptr);
}

void tty_unregister_device(tty_driver *driver, unsigned index)
{
    // The device is found by number and not by pointer, so major and first_minor must still hold
    // the values used at registration. Empty character device slots are skipped below, which
    // covers lines that were never registered.
    device_destroy(tty_class, MKDEV((dev_t)driver->major, (dev_t)driver->first_minor + index));
    if (!(driver->flags & TTY_DRIVER_SINGLE_CHAR_DEVICE) && driver->char_devices[index]) {
        cdev_del(driver->char_devices[index]);
        driver->char_devices[index] = nullptr;
    }
}

int tty_dev_name_to_number(const char *name, dev_t *number)
{
    const char *str;
    // Splits the name at its first digit: ttyS12 gives a prefix of four characters and index 12,
    // which matches a driver named ttyS with at least 13 lines. A name without a digit gives
    // -EINVAL, and characters after the number make kstrtoint fail.
    for (str = name; *str; str++)
        if (*str >= '0' && *str <= '9')
            break;
    if (!*str)
        return -EINVAL;
    int index;
    int ret = kstrtoint(str, 10, &index);
    if (ret)
        return ret;

    size_t prefix_length = (size_t)(str - name);
    mutex_lock(&tty_mutex);
    tty_driver *p;
    list_for_each_entry(p, &tty_drivers, registry_link) {
        // The length test is needed beside strncmp: for the name tty1 the prefix is tty, and
        // comparing three characters alone would also accept a driver called ttyS.
        if (prefix_length == strlen(p->name) && strncmp(name, p->name, prefix_length) == 0 &&
            index >= 0 && (unsigned int)index < p->line_count) {
            *number = MKDEV((dev_t)p->major, (dev_t)(p->first_minor + index));
            mutex_unlock(&tty_mutex);
            return 0;
        }
    }
    mutex_unlock(&tty_mutex);
    return -ENODEV;
}

// ---- saved settings ----

void tty_init_termios(tty_struct *tty)
{
    unsigned int idx = (unsigned int)tty->index;
    // The driver's initial settings apply when it asks for fresh ones, has no table, or has an
    // empty slot for this line, as after the minor was registered anew.
    if (tty->driver->flags & TTY_DRIVER_FRESH_TERMIOS || !tty->driver->saved_termios ||
        !tty->driver->saved_termios[idx]) {
        tty->termios = tty->driver->initial_termios;
    } else {
        tty->termios = *tty->driver->saved_termios[idx];
        // The discipline number is not carried over from the previous use; the line starts with
        // the driver's default one while the other settings are kept.
        tty->termios.c_line = tty->driver->initial_termios.c_line;
    }
    tty_termios_update_speeds(&tty->termios);
}

void tty_save_termios(tty_struct *tty)
{
    unsigned int idx = (unsigned int)tty->index;
    if (tty->driver->flags & TTY_DRIVER_FRESH_TERMIOS || !tty->driver->saved_termios)
        return;
    ktermios *tp = tty->driver->saved_termios[idx];
    // The record is allocated on the first save and reused after that, until the minor is
    // registered again or the driver is destroyed. If memory runs out the slot stays null, and
    // tty_init_termios falls back to the initial settings.
    if (!tp) {
        tp = (ktermios *)kmalloc(sizeof(*tp), GFP_KERNEL);
        if (!tp)
            return; // nothing saved
        tty->driver->saved_termios[idx] = tp;
    }
    *tp = tty->termios;
}

// Fills in the settings and takes the driver reference before the tty becomes visible in
// tty_table. The table is used without a test, so this must not be called for a driver allocated
// with TTY_DRIVER_PTY_FILE_SYSTEM.
int tty_standard_install(tty_driver *driver, tty_struct *tty)
{
    tty_init_termios(tty);
    tty_driver_kref_get(driver);
    tty->count++;
    driver->tty_table[tty->index] = tty;
    return 0;
}

// ---- writing ----

// Lock and unlock halves used by callers across functions.
int tty_write_lock(tty_struct *tty, bool ndelay) __no_thread_safety_analysis
{
    // A non-blocking caller gets -EAGAIN at once instead of sleeping. Others wait, and a signal
    // ends the wait with -ERESTARTSYS so that the system call can be restarted. After a return of
    // 0 the caller must call tty_write_unlock.
    if (!mutex_trylock(&tty->atomic_write_lock)) {
        if (ndelay)
            return -EAGAIN;
        if (mutex_lock_interruptible(&tty->atomic_write_lock))
            return -ERESTARTSYS;
    }
    return 0;
}

void tty_write_unlock(tty_struct *tty) __no_thread_safety_analysis
{
    mutex_unlock(&tty->atomic_write_lock);
    // Unlocking wakes only tasks queued on the mutex; sleepers on write_wait need this separate
    // wake-up. It comes after the unlock so that they can find the lock free.
    wake_up_interruptible_poll(&tty->write_wait, EPOLLOUT);
}

unsigned int tty_write_room(tty_struct *tty)
{
    return tty->ops->write_room ? tty->ops->write_room(tty) : TTY_DEFAULT_WRITE_ROOM;
}

int tty_put_char(tty_struct *tty, u8 ch)
{
    if (tty->ops->put_char)
        return tty->ops->put_char(tty, ch);
    return (int)tty->ops->write(tty, &ch, 1);
}

void tty_write_message(tty_struct *tty, char *msg)
{
    if (!tty)
        return;
    // The message goes straight to the driver, past the line discipline. The lock order is
    // atomic_write_lock first and tty_lock second, and the count test under the lock skips a
    // terminal that nobody has open.
    mutex_lock(&tty->atomic_write_lock);
    tty_lock(tty);
    if (tty->ops->write && tty->count > 0)
        (void)tty->ops->write(tty, (const u8 *)msg, strlen(msg)); // best effort
    tty_unlock(tty);
    mutex_unlock(&tty->atomic_write_lock);
    wake_up_interruptible_poll(&tty->write_wait, EPOLLOUT);
}

// Times move in 8-second steps so that terminal activity does not reveal
// keystroke timing.
static void tty_update_time(timespec64 *time)
{
    time64_t sec = ktime_get_real_seconds();
    // The mask ignores the low three bits, so the stamp moves only when the clock enters another
    // block of eight seconds. A stamp of 1003 stays through 1007 and becomes 1008 or whatever
    // later second the next activity falls in.
    if ((sec ^ time->tv_sec) & ~7)
        time->tv_sec = sec;
}

// Copies the caller's data piece by piece into the tty's bounce buffer and offers each piece to
// the discipline. atomic_write_lock is held throughout, which gives the shared buffer a single
// user and keeps the pieces of two writers from mixing.
static ssize_t iterate_tty_write(tty_ldisc *ld, tty_struct *tty, file *file, iov_iter *from)
{
    size_t chunk = TTY_WRITE_CHUNK;
    ssize_t written = 0;
    ssize_t ret = tty_write_lock(tty, file->f_flags & O_NONBLOCK);
    if (ret < 0)
        return ret;

    size_t count = iov_iter_count(from);
    if (test_bit(TTY_UNSPLIT_WRITES, &tty->flags))
        chunk = TTY_WRITE_CHUNK_UNSPLIT;
    if (count < chunk)
        chunk = count;
    // The buffer stays with the tty and only ever grows, starting at 1024 bytes or more, so a
    // first write of 10 bytes already makes room for later short ones. The new block is allocated
    // before the old one is freed, which leaves buffer and size valid if memory runs out.
    if (tty->write_bounce_size < (int)chunk) {
        size_t size = max(chunk, (size_t)1024);
        u8 *buf_chunk = (u8 *)kmalloc(size, GFP_KERNEL);
        if (!buf_chunk) {
            ret = -ENOMEM;
            goto out;
        }
        kfree(tty->write_bounce);
        tty->write_bounce_size = (int)size;
        tty->write_bounce = buf_chunk;
    }

    while (true) {
        size_t size = min(chunk, count);
        // The error is set before the step that can fail, so a plain break carries it out. It
        // reaches the caller only if nothing was written; after any progress the byte count
        // replaces it.
        ret = -EFAULT;
        if (copy_from_iter(tty->write_bounce, size, from) != size)
            break;
        ret = ld->ops->write(tty, file, tty->write_bounce, size);
        if (ret <= 0)
            break;
        written += ret;
        // What the discipline did not take goes back to the iterator.
        if ((size_t)ret < size)
            iov_iter_revert(from, size - (size_t)ret);
        // Taken from the iterator after the revert, so it counts what is still unsent: if the
        // discipline took 500 bytes of a 512-byte piece, the remaining 12 are offered again in the
        // next round.
        count = iov_iter_count(from);
        if (!count)
            break;
        ret = -ERESTARTSYS;
        if (signal_pending(current))
            break;
        cond_resched();
    }
    if (written) {
        tty_update_time(&file_inode(file)->i_mtime);
        ret = written;
    }
out:
    tty_write_unlock(tty);
    return ret;
}

static ssize_t file_tty_write(file *file, kiocb *iocb, iov_iter *from)
{
    tty_struct *tty = file_tty(file);
    if (tty_paranoia_check(tty, file_inode(file), "tty_write"))
        return -EIO;
    if (!tty->ops->write || test_bit(TTY_IO_ERROR, &tty->flags))
        return -EIO;
    // This only reports the gap; the write goes on, and tty_write_room answers with
    // TTY_DEFAULT_WRITE_ROOM for such a driver.
    if (!tty->ops->write_room)
        printk(KERN_ERR "%s %s: missing write_room method\n", tty_driver_name(tty), tty_name(tty));
    // The reference keeps the discipline in place for the whole write. It has to be put on the way
    // out even when the discipline has no write method.
    tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    ssize_t ret;
    if (!ld->ops->write)
        ret = -EIO;
    else
        ret = iterate_tty_write(ld, tty, file, from);
    tty_ldisc_deref(ld);
    return ret;
}

ssize_t tty_write(kiocb *iocb, iov_iter *from)
{
    return file_tty_write(iocb->ki_filp, iocb, from);
}

ssize_t redirected_tty_write(kiocb *iocb, iov_iter *iter)
{
    file *p = nullptr;
    // The extra reference is taken under the lock so that tioccons or a hangup cannot release the
    // file while it is being written to. The write itself may sleep and so runs after the unlock.
    // It uses the redirect file's own tty and O_NONBLOCK setting, not those of the console file.
    spin_lock(&redirect_lock);
    if (redirect)
        p = get_file(redirect);
    spin_unlock(&redirect_lock);
    if (p) {
        ssize_t res = file_tty_write(p, iocb, iter);
        fput(p);
        return res;
    }
    return tty_write(iocb, iter);
}

// ---- reading ----

static ssize_t tty_read_chunks(tty_struct *tty, file *file, tty_ldisc *ld, iov_iter *to)
{
    u8 kernel_buf[64];
    void *cookie = nullptr;
    unsigned long offset = 0;
    ssize_t retval = 0;
    size_t count = iov_iter_count(to);

    // A non-null cookie after a read means the discipline has more of the same data to hand over,
    // and offset tells it how much was delivered so far. A record of 150 bytes can thus go out as
    // 64, 64 and 22 bytes at offsets 0, 64 and 128.
    do {
        size_t size = min(count, sizeof(kernel_buf));
        ssize_t got = ld->ops->read(tty, file, kernel_buf, size, &cookie, offset);
        if (!got)
            break;
        if (got < 0) {
            // A packet that did not fit discards a partial result.
            if (retval >= 1 && got == -EOVERFLOW)
                retval = -EOVERFLOW;
            else if (!retval)
                retval = got;
            break;
        }
        size_t copied = copy_to_iter(kernel_buf, (size_t)got, to);
        offset += copied;
        count -= copied;
        retval += (ssize_t)copied;
        if ((size_t)got != copied) {
            retval = -EFAULT;
            // Let the discipline release what it holds.
            if (cookie)
                (void)ld->ops->read(tty, file, kernel_buf, 0, &cookie, offset);
            break;
        }
    } while (cookie);

    // No received data stays on the stack.
    memset(kernel_buf, 0, sizeof(kernel_buf));
    barrier();
    return retval ? retval : (ssize_t)offset;
}

ssize_t tty_read(kiocb *iocb, iov_iter *to)
{
    file *file = iocb->ki_filp;
    inode *inode = file_inode(file);
    tty_struct *tty = file_tty(file);
    if (tty_paranoia_check(tty, inode, "tty_read"))
        return -EIO;
    if (test_bit(TTY_IO_ERROR, &tty->flags))
        return -EIO;
    tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return 0; // as a hung-up read
    ssize_t ret = -EIO;
    if (ld->ops->read)
        ret = tty_read_chunks(tty, file, ld, to);
    tty_ldisc_deref(ld);
    if (ret > 0)
        tty_update_time(&inode->i_atime);
    return ret;
}

// ---- poll, fasync, wakeup, flow ----

static __poll_t hung_up_tty_poll(file *filp, poll_table *wait)
{
    return EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLRDNORM | EPOLLWRNORM;
}

__poll_t tty_poll(file *filp, poll_table *wait)
{
    tty_struct *tty = file_tty(filp);
    if (tty_paranoia_check(tty, file_inode(filp), "tty_poll"))
        return 0;
    tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    // Without a discipline every event is reported at once, hangup included, so a poller does not
    // sleep on a terminal that will bring it nothing more.
    if (!ld)
        return hung_up_tty_poll(filp, wait);
    __poll_t ret = 0;
    if (ld->ops->poll)
        ret = ld->ops->poll(tty, filp, wait);
    tty_ldisc_deref(ld);
    return ret;
}

static int __tty_fasync(int fd, file *filp, int on)
{
    tty_struct *tty = file_tty(filp);
    if (tty_paranoia_check(tty, file_inode(filp), "tty_fasync"))
        return 0;
    int retval = fasync_helper(fd, filp, on, &tty->async_list);
    // fasync_helper returns a positive value only when an entry was really added or removed. An
    // error, or a request that changes nothing, leaves the file's owner as it is.
    if (retval <= 0)
        return retval;
    if (on) {
        unsigned long flags;
        spin_lock_irqsave(&tty->job_lock, flags);
        pid *p;
        pid_type type;
        // Signals go to the foreground process group, or to the calling process if the terminal
        // has none. The pid is pinned under job_lock because a hangup may drop tty->pgrp as soon
        // as the lock is released, before __f_setown uses it.
        if (tty->pgrp) {
            p = tty->pgrp;
            type = PIDTYPE_PGID;
        } else {
            p = task_tgid(current);
            type = PIDTYPE_TGID;
        }
        get_pid(p);
        spin_unlock_irqrestore(&tty->job_lock, flags);
        __f_setown(filp, p, type, 0);
        put_pid(p);
    }
    return 0;
}

int tty_fasync(int fd, file *filp, int on)
{
    tty_struct *tty = file_tty(filp);
    int retval = -ENOTTY;
    tty_lock(tty);
    // Checked under tty_lock because __tty_hangup swaps the operations table while holding it. A
    // call that came in through tty_fops could otherwise put the file back on async_list after the
    // hangup had taken it off.
    if (!tty_hung_up_p(filp))
        retval = __tty_fasync(fd, filp, on);
    tty_unlock(tty);
    return retval;
}

void tty_wakeup(tty_struct *tty)
{
    if (test_bit(TTY_WANT_WRITE_WAKEUP, &tty->flags)) {
        // This is the variant that does not wait for the discipline: start_tty gets here holding
        // flow_lock with interrupts off, where sleeping is not allowed. If no reference can be
        // had, only the wait queue is woken.
        tty_ldisc *ld = tty_ldisc_ref(tty);
        if (ld) {
            if (ld->ops->write_wakeup)
                ld->ops->write_wakeup(tty);
            tty_ldisc_deref(ld);
        }
    }
    wake_up_interruptible_poll(&tty->write_wait, EPOLLOUT);
}

void __stop_tty(tty_struct *tty)
{
    // stop_tty calls this with flow_lock held. A repeated stop returns early, so the driver's stop
    // method sees only real changes from running to stopped.
    if (tty->output_stopped)
        return;
    tty->output_stopped = true;
    if (tty->ops->stop)
        tty->ops->stop(tty);
}

void stop_tty(tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->flow_lock, flags);
    __stop_tty(tty);
    spin_unlock_irqrestore(&tty->flow_lock, flags);
}

void __start_tty(tty_struct *tty)
{
    // While output_suspended is set a start does nothing and output_stopped stays true, so another
    // start is needed once the suspension has been lifted.
    if (!tty->output_stopped || tty->output_suspended)
        return;
    tty->output_stopped = false;
    if (tty->ops->start)
        tty->ops->start(tty);
    tty_wakeup(tty);
}

void start_tty(tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->flow_lock, flags);
    __start_tty(tty);
    spin_unlock_irqrestore(&tty->flow_lock, flags);
}

int tty_send_xchar(tty_struct *tty, u8 ch)
{
    if (tty->ops->send_xchar) {
        down_read(&tty->termios_rwsem);
        tty->ops->send_xchar(tty, ch);
        up_read(&tty->termios_rwsem);
        return 0;
    }
    if (tty_write_lock(tty, false) < 0)
        return -ERESTARTSYS;
    down_read(&tty->termios_rwsem);
    // Without a driver method the character travels as ordinary output, which a stopped terminal
    // would hold back. Output is therefore started for this one byte and stopped again afterwards,
    // with atomic_write_lock keeping other writers out in between.
    bool was_stopped = tty->output_stopped;
    if (was_stopped)
        start_tty(tty);
    (void)tty->ops->write(tty, &ch, 1); // one byte, best effort
    if (was_stopped)
        stop_tty(tty);
    up_read(&tty->termios_rwsem);
    tty_write_unlock(tty);
    return 0;
}

// ---- ioctls of the core ----

int tty_do_resize(tty_struct *tty, winsize *ws)
{
    mutex_lock(&tty->winsize_mutex);
    // An unchanged size sends no signal. SIGWINCH goes out before the new size is stored, yet a
    // handler that asks for it through tiocgwinsz waits on winsize_mutex and so reads the new
    // value.
    if (memcmp(ws, &tty->window_size, sizeof(*ws)) != 0) {
        pid *pgrp = tty_get_pgrp(tty);
        if (pgrp)
            (void)kill_pgrp(pgrp, SIGWINCH, 1); // an empty group is fine
        put_pid(pgrp);
        tty->window_size = *ws;
    }
    mutex_unlock(&tty->winsize_mutex);
    return 0;
}

static int tiocgwinsz(tty_struct *tty, winsize __user *arg)
{
    mutex_lock(&tty->winsize_mutex);
    int err = copy_to_user(arg, &tty->window_size, sizeof(*arg)) ? -EFAULT : 0;
    mutex_unlock(&tty->winsize_mutex);
    return err;
}

static int tiocswinsz(tty_struct *tty, winsize __user *arg)
{
    winsize tmp_ws;
    if (copy_from_user(&tmp_ws, arg, sizeof(*arg)))
        return -EFAULT;
    if (tty->ops->resize)
        return tty->ops->resize(tty, &tmp_ws);
    return tty_do_resize(tty, &tmp_ws);
}

static int tioccons(file *file)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    // The write_iter pointer tells the cases apart: on a console file the call ends the
    // redirection, on an ordinary terminal file it starts one. A hung-up file matches neither and
    // gets -ENOTTY.
    if (file->f_op->write_iter == redirected_tty_write) {
        spin_lock(&redirect_lock);
        ::file *f = redirect;
        redirect = nullptr;
        spin_unlock(&redirect_lock);
        if (f)
            fput(f);
        return 0;
    }
    if (file->f_op->write_iter != tty_write)
        return -ENOTTY;
    if (!(file->f_mode & FMODE_WRITE))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_WRITE))
        return -EINVAL;
    spin_lock(&redirect_lock);
    // A second redirection does not replace the first; it must be ended through the console file
    // before another can start.
    if (redirect) {
        spin_unlock(&redirect_lock);
        return -EBUSY;
    }
    redirect = get_file(file);
    spin_unlock(&redirect_lock);
    return 0;
}

static int tiocsti(tty_struct *tty, u8 __user *p)
{
    if (current->signal->tty != tty && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    u8 ch;
    if (get_user(ch, p))
        return -EFAULT;
    tty_audit_tiocsti(tty, ch);
    tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    // The byte is delivered as if it had arrived from the line. The exclusive lock keeps the
    // port's buffered input from being delivered meanwhile, so the discipline does not receive
    // from two sources at once.
    tty_buffer_lock_exclusive(tty->port);
    if (ld->ops->receive_buf) {
        u8 flag = TTY_NORMAL;
        ld->ops->receive_buf(tty, &ch, &flag, 1);
    }
    tty_buffer_unlock_exclusive(tty->port);
    tty_ldisc_deref(ld);
    return 0;
}

int send_break(tty_struct *tty, unsigned int duration)
{
    if (!tty->ops->break_ctl)
        return 0;
    // Such a driver times the break itself. For the rest, the break is switched on with -1, held
    // for duration milliseconds and switched off with 0, under the write lock so that no other
    // writer's output falls into it.
    if (tty->driver->flags & TTY_DRIVER_TIMED_BREAK)
        return tty->ops->break_ctl(tty, (int)duration);
    if (tty_write_lock(tty, false) < 0)
        return -EINTR;
    int retval = tty->ops->break_ctl(tty, -1);
    if (!retval) {
        (void)msleep_interruptible(duration); // a signal ends the break early
        retval = tty->ops->break_ctl(tty, 0);
    } else if (retval == -EOPNOTSUPP) {
        // A driver that cannot send a break counts as success, as does one without break_ctl
        // above.
        retval = 0;
    }
    tty_write_unlock(tty);
    if (signal_pending(current))
        retval = -EINTR;
    return retval;
}

static int tty_tiocmget(tty_struct *tty, int __user *p)
{
    if (!tty->ops->tiocmget)
        return -ENOTTY;
    int retval = tty->ops->tiocmget(tty);
    // Negative results are errors and go back as they are; zero or more is the set of modem lines,
    // which is stored for the caller.
    if (retval >= 0)
        retval = put_user(retval, p);
    return retval;
}

static int tty_tiocmset(tty_struct *tty, unsigned int cmd, unsigned __user *p)
{
    if (!tty->ops->tiocmset)
        return -ENOTTY;
    unsigned int val;
    if (get_user(val, p))
        return -EFAULT;
    unsigned int set = 0, clear = 0;
    switch (cmd) {
    case TIOCMBIS:
        set = val;
        break;
    case TIOCMBIC:
        clear = val;
        break;
    case TIOCMSET:
        set = val;
        clear = ~val;
        break;
    }
    // Bits outside this mask are dropped without an error. TIOCMSET with just TIOCM_DTR therefore
    // sets DTR and clears RTS, OUT1, OUT2 and LOOP, while TIOCMBIS with the same value leaves the
    // other four alone.
    const unsigned int mask = TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
    return tty->ops->tiocmset(tty, set & mask, clear & mask);
}

static int tty_tiocgicount(tty_struct *tty, void __user *arg)
{
    serial_icounter_struct icount;
    // Cleared first because the whole structure is copied to user space; fields the driver does
    // not fill in would otherwise carry old kernel stack contents.
    memset(&icount, 0, sizeof(icount));
    if (!tty->ops->get_icount)
        return -ENOTTY;
    int retval = tty->ops->get_icount(tty, &icount);
    if (retval != 0)
        return retval;
    return copy_to_user(arg, &icount, sizeof(icount)) ? -EFAULT : 0;
}

static int tty_set_serial(tty_struct *tty, serial_struct *ss)
{
    unsigned int flags = (unsigned int)ss->flags & ASYNC_DEPRECATED;
    if (flags) {
        // The limit is static and so shared by all callers: at most ten warnings in five seconds.
        // The settings go on to the driver unchanged either way.
        static DEFINE_RATELIMIT_STATE(depr_flags, 5 * HZ, 10);
        if (__ratelimit(&depr_flags))
            printk(KERN_WARNING "%s: '%s' is using deprecated serial flags (with no effect): %.8x\n",
                   __func__, current->comm, flags);
    }
    if (!tty->ops->set_serial)
        return -ENOTTY;
    return tty->ops->set_serial(tty, ss);
}

static int tty_tiocsserial(tty_struct *tty, serial_struct __user *ss)
{
    serial_struct v;
    if (copy_from_user(&v, ss, sizeof(*ss)))
        return -EFAULT;
    return tty_set_serial(tty, &v);
}

static int tty_tiocgserial(tty_struct *tty, serial_struct __user *ss)
{
    serial_struct v;
    // The full record goes to the caller, so fields that get_serial leaves alone must read as
    // zero.
    memset(&v, 0, sizeof(v));
    if (!tty->ops->get_serial)
        return -ENOTTY;
    int err = tty->ops->get_serial(tty, &v);
    if (!err && copy_to_user(ss, &v, sizeof(v)))
        err = -EFAULT;
    return err;
}

static bool is_pty_master(const tty_struct *tty)
{
    return tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER;
}

// For a pty master the window size, device number and job control concern the other end, so those
// commands work on the peer. Any other tty stands for itself.
static tty_struct *tty_pair_get_tty(tty_struct *tty)
{
    return is_pty_master(tty) ? tty->peer : tty;
}

static long hung_up_tty_ioctl(file *file, unsigned int cmd, unsigned long arg)
{
    return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}

long tty_ioctl(file *file, unsigned int cmd, unsigned long arg)
{
    tty_struct *tty = file_tty(file);
    void __user *p = (void __user *)arg;
    if (tty_paranoia_check(tty, file_inode(file), "tty_ioctl"))
        return -EINVAL;
    tty_struct *real_tty = tty_pair_get_tty(tty);
    int retval;

    // Commands that change the line wait for output first.
    switch (cmd) {
    case TIOCSETD:
    case TIOCSBRK:
    case TIOCCBRK:
    case TCSBRK:
    case TCSBRKP:
        retval = tty_check_change(tty);
        if (retval)
            return retval;
        // Ending a break needs the job control check but not the drain. For the other commands a
        // signal during the drain returns before the line is touched.
        if (cmd != TIOCCBRK) {
            tty_wait_until_sent(tty, 0);
            if (signal_pending(current))
                return -EINTR;
        }
        break;
    }

    switch (cmd) {
    case TIOCSTI:
        return tiocsti(tty, (u8 __user *)p);
    case TIOCGWINSZ:
        return tiocgwinsz(real_tty, (winsize __user *)p);
    case TIOCSWINSZ:
        return tiocswinsz(real_tty, (winsize __user *)p);
    case TIOCCONS:
        // A pty master differs from its real_tty and is refused, so only a slave or an ordinary
        // terminal can receive console output.
        return real_tty != tty ? -EINVAL : tioccons(file);
    case TIOCEXCL:
        set_bit(TTY_EXCLUSIVE, &tty->flags);
        return 0;
    case TIOCNXCL:
        clear_bit(TTY_EXCLUSIVE, &tty->flags);
        return 0;
    case TIOCGEXCL: {
        int excl = test_bit(TTY_EXCLUSIVE, &tty->flags);
        return put_user(excl, (int __user *)p);
    }
    case TIOCGETD: {
        long n = tty_ldisc_get_ioctl_number(tty);
        if (n < 0)
            return n;
        return put_user((int)n, (int __user *)p);
    }
    case TIOCSETD: {
        int disc;
        if (get_user(disc, (int __user *)p))
            return -EFAULT;
        return tty_set_ldisc(tty, disc);
    }
    case TIOCVHANGUP:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        tty_vhangup(tty);
        return 0;
    case TIOCGDEV: {
        dev_t d = tty_devnum(real_tty);
        // The low eight minor bits come first, the major from bit 8 and the rest of the minor from
        // bit 20. Major 4 with minor 300, which is 0x12c, gives 0x2c, 0x400 and 0x100000 together,
        // that is 0x10042c.
        unsigned int ret = (MINOR(d) & 0xff) | (MAJOR(d) << 8) | ((MINOR(d) & ~0xffU) << 12);
        return put_user(ret, (unsigned int __user *)p);
    }
    case TIOCSBRK:
        return tty->ops->break_ctl ? tty->ops->break_ctl(tty, -1) : 0;
    case TIOCCBRK:
        return tty->ops->break_ctl ? tty->ops->break_ctl(tty, 0) : 0;
    case TCSBRK:
        // Non-zero: only the drain above (tcdrain).
        if (!arg)
            return send_break(tty, 250);
        return 0;
    case TCSBRKP:
        // The argument counts tenths of a second, so 5 holds the break for 500 milliseconds; 0
        // selects the default of 250.
        return send_break(tty, arg ? (unsigned int)arg * 100 : 250);
    case TIOCMGET:
        return tty_tiocmget(tty, (int __user *)p);
    case TIOCMSET:
    case TIOCMBIC:
    case TIOCMBIS:
        return tty_tiocmset(tty, cmd, (unsigned __user *)p);
    case TIOCGICOUNT:
        return tty_tiocgicount(tty, p);
    case TCFLSH:
        // This case leaves the switch instead of returning, so that the driver and the discipline
        // still see the command and can flush their own queues. An output flush does nothing at
        // this level.
        switch (arg) {
        case TCIFLUSH:
        case TCIOFLUSH:
            // The flip buffers too: input the discipline never saw.
            tty_buffer_flush(tty, nullptr);
            break;
        }
        break;
    case TIOCSSERIAL:
        return tty_tiocsserial(tty, (serial_struct __user *)p);
    case TIOCGSERIAL:
        return tty_tiocgserial(tty, (serial_struct __user *)p);
    case TIOCGPTPEER:
        return ptm_open_peer(file, tty, (int)arg);
    default: {
        // A layer answers -ENOIOCTLCMD to a command it does not know, and the command moves on
        // from job control to the driver and then to the discipline. If that does not know it
        // either, the caller gets -ENOTTY.
        long r = tty_jobctrl_ioctl(tty, real_tty, file, cmd, arg);
        if (r != -ENOIOCTLCMD)
            return r;
    }
    }

    if (tty->ops->ioctl) {
        retval = tty->ops->ioctl(tty, cmd, arg);
        if (retval != -ENOIOCTLCMD)
            return retval;
    }
    tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return hung_up_tty_ioctl(file, cmd, arg);
    retval = -EINVAL;
    if (ld->ops->ioctl) {
        retval = ld->ops->ioctl(tty, cmd, arg);
        if (retval == -ENOIOCTLCMD)
            retval = -ENOTTY;
    }
    tty_ldisc_deref(ld);
    return retval;
}

// 32-bit callers: most commands have the same layout and go through as
// they are. FIXME: 32-bit programs are not run yet; the 32-bit serial
// record conversion comes with them.
long tty_compat_ioctl(file *file, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case TIOCGSERIAL:
    case TIOCSSERIAL:
        return -ENOIOCTLCMD;
    }
    return tty_ioctl(file, cmd, arg);
}

// ---- the operations of terminal files ----

static ssize_t hung_up_tty_read(kiocb *iocb, iov_iter *to) { return 0; }
static ssize_t hung_up_tty_write(kiocb *iocb, iov_iter *from) { return -EIO; }
static long hung_up_tty_compat_ioctl(file *file, unsigned int cmd, unsigned long arg)
{
    return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}
static int hung_up_tty_fasync(int fd, file *file, int on) { return -ENOTTY; }

static void tty_show_fdinfo(seq_file *m, file *file)
{
    tty_struct *tty = file_tty(file);
    if (tty && tty->ops && tty->ops->show_fdinfo)
        tty->ops->show_fdinfo(tty, m);
}

// FIXME: splice reads and writes join these tables with the generic
// splice helpers of the file layer.
const file_operations tty_fops = {
    .read_iter = tty_read,
    .write_iter = tty_write,
    .poll = tty_poll,
    .ioctl = tty_ioctl,
    .compat_ioctl = tty_compat_ioctl,
    .open = tty_open,
    .release = tty_release,
    .fasync = tty_fasync,
    .show_fdinfo = tty_show_fdinfo,
};

// The write_iter entry is also the mark by which tioccons and __tty_hangup recognise a console
// file, so it must stay different from the one in tty_fops.
const file_operations console_fops = {
    .read_iter = tty_read,
    .write_iter = redirected_tty_write,
    .poll = tty_poll,
    .ioctl = tty_ioctl,
    .compat_ioctl = tty_compat_ioctl,
    .open = tty_open,
    .release = tty_release,
    .fasync = tty_fasync,
};

// There is no open method because the table is only put on files that are already open. Release is
// the normal one, since a hung-up file still has to be closed and taken off its tty.
const file_operations hung_up_tty_fops = {
    .read_iter = hung_up_tty_read,
    .write_iter = hung_up_tty_write,
    .poll = hung_up_tty_poll,
    .ioctl = hung_up_tty_ioctl,
    .compat_ioctl = hung_up_tty_compat_ioctl,
    .release = tty_release,
    .fasync = hung_up_tty_fasync,
};

void tty_default_fops(file_operations *fops)
{
    *fops = tty_fops;
}

bool tty_hung_up_p(file *filp)
{
    return filp && filp->f_op == &hung_up_tty_fops;
}

// ---- hangup ----

void __tty_hangup(tty_struct *tty, int exit_session)
{
    if (!tty)
        return;

    file *f = nullptr;
    // The redirect reference is only detached here. Its fput waits until tty_lock has been
    // released on both ways out, because dropping the last reference can lead to tty_release.
    spin_lock(&redirect_lock);
    if (redirect && file_tty(redirect) == tty) {
        f = redirect;
        redirect = nullptr;
    }
    spin_unlock(&redirect_lock);

    tty_lock(tty);
    if (test_bit(TTY_HUNG_UP, &tty->flags)) {
        tty_unlock(tty);
        if (f)
            fput(f);
        return;
    }
    // Readers of terminals that never really hang up stop waiting.
    set_bit(TTY_HANGING_UP, &tty->flags);

    (void)check_tty_count(tty, "tty_hangup");

    file *cons_filp = nullptr;
    int closecount = 0;
    spin_lock(&tty->open_files_lock);
    tty_file_record *priv;
    list_for_each_entry(priv, &tty->open_files, list) {
        file *filp = priv->file;
        if (filp->f_op->write_iter == redirected_tty_write)
            cons_filp = filp;
        // Console files keep their table and go on working; ordinary ones are counted and switched
        // to the stubs. The swap affects later calls only, as those already running still hold the
        // old methods and their discipline reference, so the discipline is hung up after this
        // loop.
        if (filp->f_op->write_iter != tty_write)
            continue;
        closecount++;
        (void)__tty_fasync(-1, filp, 0); // removal cannot fail
        filp->f_op = &hung_up_tty_fops;
    }
    spin_unlock(&tty->open_files_lock);

    int refs = tty_signal_session_leader(tty, exit_session);
    while (refs--)
        tty_kref_put(tty);

    tty_ldisc_hangup(tty, cons_filp != nullptr);

    // Readers such as __tty_fasync and __do_SAK take their own pid references under this lock, so
    // they get either a valid pid or null and not one that has just been put.
    spin_lock_irq(&tty->job_lock);
    clear_bit(TTY_INPUT_THROTTLED, &tty->flags);
    clear_bit(TTY_WANT_WRITE_WAKEUP, &tty->flags);
    put_pid(tty->session);
    put_pid(tty->pgrp);
    tty->session = nullptr;
    tty->pgrp = nullptr;
    tty->packet_status = 0;
    spin_unlock_irq(&tty->job_lock);

    // A console file keeps the terminal: the driver only sees the closes.
    if (cons_filp) {
        // One close is made for each file switched to the stubs, to match the opens the driver has
        // seen. With two ordinary files and one console file open, close runs twice and the
        // driver's hangup method is not called.
        if (tty->ops->close)
            for (int n = 0; n < closecount; n++)
                tty->ops->close(tty, cons_filp);
    } else if (tty->ops->hangup) {
        tty->ops->hangup(tty);
    }

    // Set before TTY_HANGING_UP is cleared, so that there is no moment at which neither flag
    // shows. A later hangup sees it under tty_lock and returns early.
    set_bit(TTY_HUNG_UP, &tty->flags);
    clear_bit(TTY_HANGING_UP, &tty->flags);
    tty_unlock(tty);
    if (f)
        fput(f);
}

static void do_tty_hangup(work_struct *work)
{
    tty_struct *tty = container_of(work, tty_struct, hangup_item);
    __tty_hangup(tty, 0);
}

// Only queues the work, so it suits callers that may not sleep, and the terminal is still up when
// it returns. tty_vhangup does the same job at once and takes tty_lock in the caller's context.
void tty_hangup(tty_struct *tty)
{
    (void)schedule_work(&tty->hangup_item); // already queued is fine
}

void tty_vhangup(tty_struct *tty)
{
    __tty_hangup(tty, 0);
}

void tty_vhangup_self(void)
{
    tty_struct *tty = get_current_tty();
    if (tty) {
        tty_vhangup(tty);
        tty_kref_put(tty);
    }
}

void tty_vhangup_session(tty_struct *tty)
{
    __tty_hangup(tty, 1);
}

// ---- secure attention key ----

static int this_tty(const void *t, file *file, unsigned fd)
{
    if (file->f_op->read_iter != tty_read)
        return 0;
    // iterate_fd stops at the first non-zero result, so descriptor 0 has to come back as 1;
    // __do_SAK subtracts the one again for its message. Console files share tty_read and are
    // matched too, while hung-up files are not.
    return file_tty(file) != t ? 0 : (int)fd + 1;
}

void __do_SAK(tty_struct *tty)
{
    if (!tty)
        return;
    pid *session;
    unsigned long flags;
    spin_lock_irqsave(&tty->job_lock, flags);
    session = get_pid(tty->session);
    spin_unlock_irqrestore(&tty->job_lock, flags);

    tty_ldisc_flush(tty);
    tty_driver_flush_buffer(tty);

    // Held over both passes so that the process lists do not change. The first kills the
    // terminal's session, the second finds those outside it that still have the terminal as
    // controlling tty or in an open file.
    read_lock(&task_list_lock);
    task_struct *p;
    do_each_pid_task(session, PIDTYPE_SID, p) {
        printk(KERN_NOTICE "%s %s: SAK: killed process %d (%s): by session\n",
               tty_driver_name(tty), tty_name(tty), task_pid_vnr(p), p->comm);
        (void)group_send_sig_info(SIGKILL, SEND_SIG_PRIV, p, PIDTYPE_SID); // dying anyway
    } while_each_pid_task(session, PIDTYPE_SID, p);

    task_struct *g;
    for_each_process_thread(g, p) {
        if (p->signal->tty == tty) {
            printk(KERN_NOTICE "%s %s: SAK: killed process %d (%s): by controlling tty\n",
                   tty_driver_name(tty), tty_name(tty), task_pid_vnr(p), p->comm);
            (void)group_send_sig_info(SIGKILL, SEND_SIG_PRIV, p, PIDTYPE_SID);
            continue;
        }
        // Keeps the task's file table from going away during the search. A task that has already
        // given up its files has a null pointer and is passed over.
        task_lock(p);
        int i = p->files ? iterate_fd(p->files, 0, this_tty, tty) : 0;
        if (i != 0) {
            printk(KERN_NOTICE "%s %s: SAK: killed process %d (%s): by fd#%d\n",
                   tty_driver_name(tty), tty_name(tty), task_pid_vnr(p), p->comm, i - 1);
            (void)group_send_sig_info(SIGKILL, SEND_SIG_PRIV, p, PIDTYPE_SID);
        }
        task_unlock(p);
    }
    read_unlock(&task_list_lock);
    put_pid(session);
}

static void do_SAK_work(work_struct *work)
{
    tty_struct *tty = container_of(work, tty_struct, sak_item);
    __do_SAK(tty);
}

void do_SAK(tty_struct *tty)
{
    if (!tty)
        return;
    (void)schedule_work(&tty->sak_item); // already queued is fine
}

// Has to run before tty_hangup or do_SAK is used on a new tty, since both queue these items
// without checking them.
void tty_init_work_items(tty_struct *tty)
{
    INIT_WORK(&tty->hangup_item, do_tty_hangup);
    INIT_WORK(&tty->sak_item, do_SAK_work);
}

// ---- the console device and start-up ----

static device *consdev;

static ssize_t show_cons_active(device *dev, device_attribute *attr, char *buf)
{
    console *cs[16];
    int count = 0;
    ssize_t len = 0;

    console_lock();
    console *c;
    for_each_console(c) {
        if (!c->device || !c->write)
            continue;
        if ((c->flags & CON_ENABLED) == 0)
            continue;
        cs[count++] = c;
        // Stops at the 16 entries the array can hold; further consoles are not listed.
        if (count >= (int)ARRAY_SIZE(cs))
            break;
    }
    // Reverse registration order: the list holds the newest first.
    while (count--) {
        // The console's device method gets a pointer and may change the index to the line it
        // really uses, so the line name is built from this copy.
        int index = cs[count]->index;
        tty_driver *drv = cs[count]->device(cs[count], &index);
        char name[TTY_NAME_LEN];
        // A console with index 0 on TTY_MAJOR is listed under its own name and number, such as
        // tty0, even if its device method points at another line.
        if (drv && (cs[count]->index > 0 || drv->major != TTY_MAJOR))
            tty_make_line_name(drv, index, name);
        else
            snprintf(name, sizeof(name), "%s%d", cs[count]->name, cs[count]->index);
        // The loop test has already lowered count, so it is 0 for the last name: that one ends in
        // a newline and the others in a space.
        len += snprintf(buf + len, PAGE_SIZE - (size_t)len, "%s%c", name, count ? ' ' : '\n');
    }
    console_unlock();
    return len;
}
static DEVICE_ATTR(active, 0444, show_cons_active, nullptr);

static attribute *cons_dev_attrs[] = {
    &dev_attr_active.attr,
    nullptr,
};
static const attribute_group cons_dev_group = {
    .attrs = cons_dev_attrs,
};
static const attribute_group *cons_dev_groups[] = {&cons_dev_group, nullptr};

void console_sysfs_notify(void)
{
    // consdev is null until tty_init has made the console node, and stays null if that failed, so
    // consoles that change earlier notify nobody.
    if (consdev)
        sysfs_notify(&consdev->kobj, nullptr, "active");
}

static cdev tty_cdev, console_cdev;

int tty_init(void)
{
    // FIXME: the ldisc_autoload setting joins /proc/sys with the process file system.
    cdev_init(&tty_cdev, &tty_fops);
    if (cdev_add(&tty_cdev, MKDEV(TTYAUX_MAJOR, 0), 1) ||
        register_chrdev_region(MKDEV(TTYAUX_MAJOR, 0), 1, "/dev/tty") < 0)
        panic("Couldn't register /dev/tty driver\n");
    (void)device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 0), nullptr, "tty"); // node only

    cdev_init(&console_cdev, &console_fops);
    if (cdev_add(&console_cdev, MKDEV(TTYAUX_MAJOR, 1), 1) ||
        register_chrdev_region(MKDEV(TTYAUX_MAJOR, 1), 1, "/dev/console") < 0)
        panic("Couldn't register /dev/console driver\n");
    consdev = device_create_with_groups(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 1), nullptr,
                                        cons_dev_groups, "console");
    // Losing the node is tolerated, unlike losing the character device above, which panics. The
    // error pointer is replaced by null because console_sysfs_notify tests only for that.
    if (IS_ERR(consdev))
        consdev = nullptr;
    // FIXME: virtual terminals start here once they exist.
    return 0;
}
