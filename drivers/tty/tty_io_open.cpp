// Opening and closing terminals: the open of every terminal node (the
// caller's terminal, the console, driver lines), the first open that builds
// a tty and its discipline, in-kernel opens, the close with its wait for
// sleepers, and the release and final free of a tty.
#include "tty_internal.h"
#include <ovrel/errno.h>
#include <ovrel/err.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/capability.h>
#include <ovrel/console.h>
#include <ovrel/device.h>
#include <ovrel/device/class.h>
#include <ovrel/fasync.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/module.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/sched/task.h>
#include <ovrel/stat.h>
#include <ovrel/jiffies.h>
#include <ovrel/ratelimit.h>
#include <uapi/ovrel/fcntl.h>

// An open allocates a per-file record, then finds the tty under tty_mutex: an existing one is
// locked and its count raised, a missing one is built by tty_init_dev, and both ways hand back a
// locked tty. The record then joins the tty's list of open files and the driver's open runs. A
// close undoes this, and once the counts are zero it shuts the discipline, unhooks the tty from
// its driver and drops its reference. The memory goes with the last reference, from a work item.
// Where both locks are held, tty_mutex is taken before the tty's own lock.
extern const class_ *tty_class;
void tty_make_line_name(tty_driver *driver, int index, char *p);
void tty_init_work_items(tty_struct *tty);

// ---- file records ----

int tty_alloc_file(file *file)
{
    // The record's fields stay unset until tty_add_file fills them. Before that it may only be
    // dropped with tty_free_file, since tty_del_file would follow an unset tty pointer and unlink
    // a node that is on no list.
    tty_file_record *priv = (tty_file_record *)kmalloc(sizeof(*priv), GFP_KERNEL);
    if (!priv)
        return -ENOMEM;
    file->private_data = priv;
    return 0;
}

// Needs the record made by tty_alloc_file. The fields are filled before the node is linked, so a
// walker holding open_files_lock sees complete records.
void tty_add_file(tty_struct *tty, file *file)
{
    tty_file_record *priv = (tty_file_record *)file->private_data;
    priv->tty = tty;
    priv->file = file;
    spin_lock(&tty->open_files_lock);
    list_add(&priv->list, &tty->open_files);
    spin_unlock(&tty->open_files_lock);
}

// Leaves the list alone, so it suits a record that was never linked or that tty_del_file has just
// unlinked. The pointer is cleared first so that the file does not keep the address of freed
// memory.
void tty_free_file(file *file)
{
    tty_file_record *priv = (tty_file_record *)file->private_data;
    file->private_data = nullptr;
    kfree(priv);
}

// The inverse of tty_add_file and tty_alloc_file together. The file no longer leads to its tty
// afterwards, which is why tty_release fetches the tty before it gets here.
static void tty_del_file(file *file)
{
    tty_file_record *priv = (tty_file_record *)file->private_data;
    tty_struct *tty = priv->tty;
    spin_lock(&tty->open_files_lock);
    list_del(&priv->list);
    spin_unlock(&tty->open_files_lock);
    tty_free_file(file);
}

static bool is_pty(const tty_struct *tty) { return tty->driver->type == TTY_DRIVER_TYPE_PTY; }
static bool is_pty_master(const tty_struct *tty)
{
    return is_pty(tty) && tty->driver->subtype == PTY_TYPE_MASTER;
}

// Compares the stored count with what can be recounted: linked file records, one for a master
// holding this slave, and one for an in-kernel open. A slave with two open files and a live master
// should have a count of 3. A match gives 0, a mismatch the recounted total; the stored count is
// not corrected.
int check_tty_count(tty_struct *tty, const char *routine)
{
    int count = 0, kopen_count = 0;
    spin_lock(&tty->open_files_lock);
    list_head *p;
    list_for_each(p, &tty->open_files)
        count++;
    spin_unlock(&tty->open_files_lock);
    // A pty master holds a count on its slave.
    if (is_pty(tty) && tty->driver->subtype == PTY_TYPE_SLAVE && tty->peer && tty->peer->count)
        count++;
    if (tty->port && tty_port_kopened(tty->port))
        kopen_count++;
    if (tty->count != count + kopen_count) {
        printk(KERN_WARNING "%s %s: %s: tty->count(%d) != (#fd's(%d) + #kopen's(%d))\n",
               tty_driver_name(tty), tty_name(tty), routine, tty->count, count, kopen_count);
        return count + kopen_count;
    }
    return 0;
}

// ---- building a tty ----

tty_struct *alloc_tty_struct(tty_driver *driver, int idx)
{
    // Zeroed memory matters: port and peer start as null and the count as zero, and tty_init_dev
    // tests the port to see whether the install step supplied one.
    tty_struct *tty = (tty_struct *)kzalloc(sizeof(*tty), GFP_KERNEL);
    if (!tty)
        return nullptr;
    kref_init(&tty->refcount);
    init_ldsem(&tty->ldisc_sem);
    // The discipline comes before the other locks and lists, so on failure the bare allocation is
    // all there is to undo.
    if (tty_ldisc_init(tty)) {
        kfree(tty);
        return nullptr;
    }
    mutex_init(&tty->legacy_mutex);
    mutex_init(&tty->throttle_mutex);
    init_rwsem(&tty->termios_rwsem);
    mutex_init(&tty->winsize_mutex);
    init_waitqueue_head(&tty->write_wait);
    init_waitqueue_head(&tty->read_wait);
    tty_init_work_items(tty);
    mutex_init(&tty->atomic_write_lock);
    spin_lock_init(&tty->flow_lock);
    spin_lock_init(&tty->job_lock);
    spin_lock_init(&tty->open_files_lock);
    INIT_LIST_HEAD(&tty->open_files);
    tty->driver = driver;
    tty->ops = driver->ops;
    tty->index = idx;
    tty_make_line_name(driver, idx, tty->name);
    tty->device = tty_class ? class_find_device_by_devt(tty_class, tty_devnum(tty)) : nullptr;
    return tty;
}

// Frees at once, whatever the reference count says. It is therefore used only after the last
// reference has gone, or when the install step failed and the tty was not yet published. The
// driver and module references are not dropped here.
void free_tty_struct(tty_struct *tty)
{
    tty_ldisc_deinit(tty);
    put_device(tty->device);
    kfree(tty->write_bounce);
    kfree(tty);
}

// A driver's own hook replaces the standard install completely. The caller takes a negative result
// to mean that the tty is not installed and may be freed directly.
static int tty_driver_install_tty(tty_driver *driver, tty_struct *tty)
{
    return driver->ops->install ? driver->ops->install(driver, tty)
                                : tty_standard_install(driver, tty);
}

// The table slot is cleared here only for drivers without a remove hook; a driver with one has to
// take out its own entry.
static void tty_driver_remove_tty(tty_driver *driver, tty_struct *tty)
{
    if (driver->ops->remove)
        driver->ops->remove(driver, tty);
    else
        driver->tty_table[tty->index] = nullptr;
}

static void release_one_tty(work_struct *work)
{
    tty_struct *tty = container_of(work, tty_struct, hangup_item);
    tty_driver *driver = tty->driver;
    // Read now because the driver may be gone after its reference is put below.
    module *owner = driver->owner;

    if (tty->ops->cleanup)
        tty->ops->cleanup(tty);
    // The driver reference goes before the module's, so the module stays loaded while its driver
    // may be released.
    tty_driver_kref_put(driver);
    module_put(owner);

    spin_lock(&tty->open_files_lock);
    list_del_init(&tty->open_files);
    spin_unlock(&tty->open_files_lock);

    put_pid(tty->pgrp);
    put_pid(tty->session);
    free_tty_struct(tty);
}

// Runs when the last reference is dropped, and reuses hangup_item for the free. The close paths
// flush that item beforehand, so no hangup is still using it. release_one_tty finds the tty
// through the same member, so the two functions must agree on it.
static void queue_release_one_tty(kref *kref)
{
    tty_struct *tty = container_of(kref, tty_struct, refcount);
    // The final free may sleep: run it from the system workqueue.
    INIT_WORK(&tty->hangup_item, release_one_tty);
    (void)schedule_work(&tty->hangup_item); // a fresh item is always queued
}

// Null is accepted, which lets release_tty pass a missing peer without a test. After the call the
// tty may be used only if the caller has another reference to it.
void tty_kref_put(tty_struct *tty)
{
    if (tty)
        kref_put(&tty->refcount, queue_release_one_tty);
}

// Takes the tty out of its driver and drops the references of the opens
// (tty mutex held).
static void release_tty(tty_struct *tty, int idx)
{
    WARN_ON(tty->index != idx);
    if (tty->ops->shutdown)
        tty->ops->shutdown(tty);
    tty_save_termios(tty);
    tty_driver_remove_tty(tty->driver, tty);
    // Both ports lose their tty pointer before their buffer work is cancelled, so work starting in
    // between finds no tty in the port.
    if (tty->port)
        tty->port->itty = nullptr;
    if (tty->peer && tty->peer->port)
        tty->peer->port->itty = nullptr;
    if (tty->port)
        (void)tty_buffer_cancel_work(tty->port); // queued or not
    if (tty->peer && tty->peer->port)
        (void)tty_buffer_cancel_work(tty->peer->port);
    // The two ends of a pty pair go together, with one reference dropped on each. The peer is put
    // first because it is read from this tty, which may be on its way out after the next line.
    tty_kref_put(tty->peer);
    tty_kref_put(tty);
}

// Waits for pending work on both ends. The work items lie inside the tty structures, so they must
// be finished before the references that keep those structures alive are dropped.
static void tty_flush_works(tty_struct *tty)
{
    (void)flush_work(&tty->sak_item);    // whether one ran does not matter
    (void)flush_work(&tty->hangup_item);
    if (tty->peer) {
        (void)flush_work(&tty->peer->sak_item);
        (void)flush_work(&tty->peer->hangup_item);
    }
}

// Called without the tty's lock. Removal happens under tty_mutex, so a concurrent open finds
// either the old entry or an empty slot. An old entry has a zero count, which tty_reopen answers
// with -EAGAIN, and tty_open then tries again.
void tty_release_struct(tty_struct *tty, int idx)
{
    tty_ldisc_release(tty);
    mutex_lock(&tty_mutex);
    tty_flush_works(tty);
    release_tty(tty, idx);
    mutex_unlock(&tty_mutex);
}

// Needs tty_mutex held, and returns a locked tty or an error pointer. The module reference taken
// first belongs to the tty once the install step succeeds, which decides the clean-up path used on
// failure.
tty_struct *tty_init_dev(tty_driver *driver, int idx)
{
    if (!try_module_get(driver->owner))
        return (tty_struct *)ERR_PTR(-ENODEV);

    tty_struct *tty = alloc_tty_struct(driver, idx);
    int retval;
    if (!tty) {
        retval = -ENOMEM;
        goto err_module_put;
    }

    tty_lock(tty);
    retval = tty_driver_install_tty(driver, tty);
    if (retval < 0)
        goto err_free_tty;

    // The install step may already have set a port; the driver's table is only the fallback.
    if (!tty->port)
        tty->port = driver->port_table ? driver->port_table[idx] : nullptr;
    if (!tty->port) {
        static DEFINE_RATELIMIT_STATE(noport, 5 * HZ, 10);
        if (__ratelimit(&noport))
            printk(KERN_WARNING "%s: %s driver does not set tty->port. This would crash the kernel. Fix the driver!\n",
                   __func__, driver->driver_name ? driver->driver_name : driver->name);
        retval = -EINVAL;
        goto err_release_lock;
    }

    // Gives up after five seconds. A failure here or in the setup below goes through release_tty,
    // which clears itty again, so the port is not left pointing at a dead tty.
    retval = tty_ldisc_lock(tty, 5 * HZ);
    if (retval)
        goto err_release_lock;
    tty->port->itty = tty;

    retval = tty_ldisc_setup(tty, tty->peer);
    if (retval)
        goto err_release_tty;
    tty_ldisc_unlock(tty);
    return tty; // still locked

// The install step failed, so the tty is in no table and can be freed directly. The module
// reference is still ours to return.
err_free_tty:
    tty_unlock(tty);
    free_tty_struct(tty);
err_module_put:
    module_put(driver->owner);
    return (tty_struct *)ERR_PTR(retval);

// Past the install step the tty is taken down through release_tty. There is no module_put here
// because release_one_tty does it later, and a second one would unbalance the module's count.
err_release_tty:
    tty_ldisc_unlock(tty);
    {
        static DEFINE_RATELIMIT_STATE(ldfail, 5 * HZ, 10);
        if (__ratelimit(&ldfail))
            printk(KERN_INFO "%s %s: ldisc open failed (%d), clearing slot %d\n", tty_driver_name(tty),
                   tty_name(tty), retval, idx);
    }
err_release_lock:
    tty_unlock(tty);
    release_tty(tty, idx);
    return (tty_struct *)ERR_PTR(retval);
}

// ---- open ----

static int tty_reopen(tty_struct *tty)
{
    // Adds one open to an existing tty. The caller holds the tty lock and keeps it on failure, so
    // it must unlock for itself.
    tty_driver *driver = tty->driver;
    // A pty master takes one open only.
    if (driver->type == TTY_DRIVER_TYPE_PTY && driver->subtype == PTY_TYPE_MASTER)
        return -EIO;
    if (!tty->count)
        return -EAGAIN; // being torn down
    if (test_bit(TTY_EXCLUSIVE, &tty->flags) && !capable(CAP_SYS_ADMIN))
        return -EBUSY;

    // Taking and dropping the reference merely tests whether a discipline is attached, waiting out
    // a change in progress.
    tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    int retval = 0;
    if (ld) {
        tty_ldisc_deref(ld);
    } else {
        // After a hangup: put the discipline the settings name back.
        retval = tty_ldisc_lock(tty, 5 * HZ);
        if (retval)
            return retval;
        // Looked at again under the lock, since someone else may have attached a discipline in the
        // meantime.
        if (!tty->ldisc)
            retval = tty_ldisc_reinit(tty, tty->termios.c_line);
        tty_ldisc_unlock(tty);
    }
    // Raised last, so every failure above leaves the count as it was.
    if (retval == 0)
        tty->count++;
    return retval;
}

static tty_struct *tty_open_current_tty(dev_t device, file *filp)
{
    // Null means "not this node" and sends tty_open on to the driver lookup. A caller without a
    // terminal gets an error instead, which ends the open.
    if (device != MKDEV(TTYAUX_MAJOR, 0))
        return nullptr;
    tty_struct *tty = get_current_tty();
    if (!tty)
        return (tty_struct *)ERR_PTR(-ENXIO);
    filp->f_flags |= O_NONBLOCK; // the caller's own terminal: never wait for carrier
    tty_lock(tty);
    tty_kref_put(tty);
    int retval = tty_reopen(tty);
    if (retval < 0) {
        tty_unlock(tty);
        tty = (tty_struct *)ERR_PTR(retval);
    }
    return tty;
}

// The driver of a device number (tty mutex held), with a reference.
static tty_driver *tty_lookup_driver(dev_t device, file *filp, int *index)
{
    tty_driver *driver = nullptr;
    switch (device) {
    case MKDEV(TTY_MAJOR, 0):
        // FIXME: the foreground virtual console comes with virtual terminals.
        return (tty_driver *)ERR_PTR(-ENODEV);
    // console_device fills in the line index itself. The file is null for in-kernel opens, hence
    // the test before its flags are touched.
    case MKDEV(TTYAUX_MAJOR, 1): {
        tty_driver *console_driver = console_device(index);
        if (console_driver) {
            driver = tty_driver_kref_get(console_driver);
            if (driver && filp)
                filp->f_flags |= O_NONBLOCK; // the console never waits for carrier
            break;
        }
        return (tty_driver *)ERR_PTR(-ENODEV);
    }
    default: {
        tty_driver *p;
        list_for_each_entry(p, &tty_drivers, registry_link) {
            // Each driver covers a run of consecutive device numbers. With a first minor of 64 and
            // 4 lines, minor 66 gives index 2, while minor 68 lies outside and the search goes on.
            dev_t base = MKDEV((dev_t)p->major, (dev_t)p->first_minor);
            if (device < base || device >= base + p->line_count)
                continue;
            *index = (int)(device - base);
            driver = tty_driver_kref_get(p);
            break;
        }
        if (!driver)
            return (tty_driver *)ERR_PTR(-ENODEV);
        break;
    }
    }
    return driver;
}

// An existing tty of the line, with a reference, null or an error.
static tty_struct *tty_driver_lookup_tty(tty_driver *driver, file *file, int idx)
{
    tty_struct *tty;
    // A lookup hook needs the open file, which in-kernel opens do not have, so they fail with -EIO
    // on such drivers.
    if (driver->ops->lookup) {
        if (!file)
            tty = (tty_struct *)ERR_PTR(-EIO);
        else
            tty = driver->ops->lookup(driver, file, idx);
    } else {
        // The cast also catches negative indexes: -1 becomes the largest unsigned value and fails
        // the test.
        if ((unsigned int)idx >= driver->line_count)
            return (tty_struct *)ERR_PTR(-EINVAL);
        tty = driver->tty_table[idx];
    }
    // Taken while the callers hold tty_mutex, so the tty cannot vanish once they let the mutex go.
    if (!IS_ERR_OR_NULL(tty))
        tty_kref_get(tty);
    return tty;
}

static tty_struct *tty_open_by_driver(dev_t device, file *filp)
{
    int index = -1;
    mutex_lock(&tty_mutex);
    tty_driver *driver = tty_lookup_driver(device, filp, &index);
    if (IS_ERR(driver)) {
        mutex_unlock(&tty_mutex);
        return (tty_struct *)driver;
    }

    tty_struct *tty = tty_driver_lookup_tty(driver, filp, index);
    if (IS_ERR(tty)) {
        mutex_unlock(&tty_mutex);
        goto out;
    }
    if (tty) {
        // While the kernel has the line open for itself, opens through a file are refused.
        if (tty->port && tty_port_kopened(tty->port)) {
            tty_kref_put(tty);
            mutex_unlock(&tty_mutex);
            tty = (tty_struct *)ERR_PTR(-EBUSY);
            goto out;
        }
        // The mutex is dropped before waiting for the tty's lock, so a slow open or close on this
        // line does not hold up opens of others. The reference from the lookup keeps the tty alive
        // during the wait.
        mutex_unlock(&tty_mutex);
        int retval = tty_lock_interruptible(tty);
        tty_kref_put(tty); // the lock holds its own reference
        if (retval) {
            // Lets the system call be restarted after the signal instead of failing with -EINTR.
            if (retval == -EINTR)
                retval = -ERESTARTSYS;
            tty = (tty_struct *)ERR_PTR(retval);
            goto out;
        }
        retval = tty_reopen(tty);
        if (retval < 0) {
            tty_unlock(tty);
            tty = (tty_struct *)ERR_PTR(retval);
        }
    } else {
        // The mutex is held from the lookup until the new tty is installed. Otherwise two first
        // opens could both see an empty slot and build a tty each.
        tty = tty_init_dev(driver, index);
        mutex_unlock(&tty_mutex);
    }
out:
    tty_driver_kref_put(driver);
    return tty;
}

int tty_open(inode *inode, file *filp)
{
    dev_t device = inode->i_rdev;
    // The lookups may add O_NONBLOCK for the driver's open call. The caller's own flags are put
    // back afterwards, so later reads and writes behave as requested.
    unsigned int saved_flags = filp->f_flags;
    (void)nonseekable_open(inode, filp); // always succeeds

retry_open:
    // Each pass needs a new record, because both ways back to the label have freed the last one.
    int retval = tty_alloc_file(filp);
    if (retval)
        return -ENOMEM;

    tty_struct *tty = tty_open_current_tty(device, filp);
    if (!tty)
        tty = tty_open_by_driver(device, filp);

    if (IS_ERR(tty)) {
        tty_free_file(filp);
        retval = (int)PTR_ERR(tty);
        // Only a tty in the middle of its last close is worth another try. A pending signal ends
        // the loop, and schedule gives the closing task a chance to finish.
        if (retval != -EAGAIN || signal_pending(current))
            return retval;
        schedule();
        goto retry_open;
    }

    tty_add_file(tty, filp);
    (void)check_tty_count(tty, __func__); // the message is the report
    if (tty->ops->open)
        retval = tty->ops->open(tty, filp);
    else
        retval = -ENODEV;
    filp->f_flags = saved_flags;

    // By now the open is counted and its record is linked, so a failed driver open is undone by a
    // full close. The driver's close hook therefore also runs after an open that failed.
    if (retval) {
        tty_unlock(tty); // the release takes the lock itself
        (void)tty_release(inode, filp); // always 0
        // Only -ERESTARTSYS without a pending signal is tried again; with a signal pending it goes
        // back to the caller.
        if (retval != -ERESTARTSYS)
            return retval;
        if (signal_pending(current))
            return retval;
        schedule();
        // A hangup meanwhile switched the operations.
        if (tty_hung_up_p(filp))
            filp->f_op = &tty_fops;
        goto retry_open;
    }
    clear_bit(TTY_HUNG_UP, &tty->flags);

    // Opens that must not give the caller a controlling terminal: those asking for that, the two
    // console nodes and pty masters.
    bool noctty = (filp->f_flags & O_NOCTTY) || device == MKDEV(TTY_MAJOR, 0) ||
                  device == MKDEV(TTYAUX_MAJOR, 1) || is_pty_master(tty);
    if (!noctty)
        tty_open_proc_set_tty(filp, tty);
    tty_unlock(tty);
    return 0;
}

// ---- close ----

// Sanity checks before a release; true when the tables disagree.
static bool tty_release_checks(tty_struct *tty, int idx)
{
    if ((unsigned int)idx >= tty->driver->line_count) {
        pr_debug("%s %s: bad idx %d\n", tty_driver_name(tty), tty_name(tty), idx);
        return true;
    }
    // Drivers with this flag skip the table comparisons below.
    if (tty->driver->flags & TTY_DRIVER_PTY_FILE_SYSTEM)
        return false;
    if (tty != tty->driver->tty_table[idx]) {
        pr_debug("%s %s: bad driver table[%d] = %p\n", tty_driver_name(tty), tty_name(tty), idx,
                 tty->driver->tty_table[idx]);
        return true;
    }
    // For paired drivers both ends must sit at the same index and point at each other.
    if (tty->driver->peer_driver) {
        tty_struct *o_tty = tty->peer;
        if (o_tty != tty->driver->peer_driver->tty_table[idx]) {
            pr_debug("%s %s: bad other table[%d] = %p\n", tty_driver_name(tty), tty_name(tty),
                     idx, tty->driver->peer_driver->tty_table[idx]);
            return true;
        }
        if (o_tty->peer != tty) {
            pr_debug("%s %s: bad link = %p\n", tty_driver_name(tty), tty_name(tty), o_tty->peer);
            return true;
        }
    }
    return false;
}

int tty_release(inode *inode, file *filp)
{
    tty_struct *tty = file_tty(filp);
    if (!tty) {
        printk(KERN_WARNING "(%d:%d): %s: NULL tty\n", imajor(inode), iminor(inode), "tty_release");
        return 0;
    }

    tty_lock(tty);
    (void)check_tty_count(tty, __func__); // the message is the report
    (void)fasync_helper(-1, filp, 0, &tty->async_list); // removal cannot fail

    int idx = tty->index;
    tty_struct *o_tty = nullptr;
    // Only a master's close handles the other end too, because the master holds a count on its
    // slave. A slave closes by itself.
    if (is_pty_master(tty))
        o_tty = tty->peer;

    if (tty_release_checks(tty, idx)) {
        tty_unlock(tty);
        return 0;
    }

    // Runs on every close, not just the last, and before the count is lowered.
    if (tty->ops->close)
        tty->ops->close(tty, filp);

    // The peer's lock is needed for its count.
    tty_lock_slave(o_tty);

    // Sleepers on a tty about to lose its last open must leave first.
    long timeout = 0;
    bool once = true;
    bool final;
    while (true) {
        bool do_sleep = false;
        // The closing file is still counted, so 1 means that this is the last open.
        if (tty->count <= 1) {
            if (waitqueue_active(&tty->read_wait)) {
                wake_up_poll(&tty->read_wait, EPOLLIN);
                do_sleep = true;
            }
            if (waitqueue_active(&tty->write_wait)) {
                wake_up_poll(&tty->write_wait, EPOLLOUT);
                do_sleep = true;
            }
        }
        if (o_tty && o_tty->count <= 1) {
            if (waitqueue_active(&o_tty->read_wait)) {
                wake_up_poll(&o_tty->read_wait, EPOLLIN);
                do_sleep = true;
            }
            if (waitqueue_active(&o_tty->write_wait)) {
                wake_up_poll(&o_tty->write_wait, EPOLLOUT);
                do_sleep = true;
            }
        }
        if (!do_sleep)
            break;
        if (once) {
            once = false;
            printk(KERN_WARNING "%s %s: read/write wait queue active!\n", tty_driver_name(tty),
                   tty_name(tty));
        }
        (void)schedule_timeout_killable(timeout); // the loop looks again either way
        // The sleeps grow from 0 to 1, 3, 7 ticks and so on. Once the value reaches 120 seconds
        // the next sleep has no time limit.
        if (timeout < 120 * HZ)
            timeout = 2 * timeout + 1;
        else
            timeout = MAX_SCHEDULE_TIMEOUT;
    }

    // The master gives up its count on the slave. A slave with two open files goes from 3 to 2, so
    // the pair outlives the master's close and goes when the slave's last file closes.
    if (o_tty) {
        if (--o_tty->count < 0) {
            printk(KERN_WARNING "%s %s: bad slave count (%d)\n", tty_driver_name(o_tty),
                   tty_name(o_tty), o_tty->count);
            o_tty->count = 0;
        }
    }
    if (--tty->count < 0) {
        printk(KERN_WARNING "%s %s: bad tty->count (%d)\n", tty_driver_name(tty), tty_name(tty),
               tty->count);
        tty->count = 0;
    }

    tty_del_file(filp);

    // With no opens left, processes of the session must stop naming this tty as their terminal
    // before it can be freed.
    if (!tty->count) {
        read_lock(&task_list_lock);
        session_clear_tty(tty->session);
        if (o_tty)
            session_clear_tty(o_tty->session);
        read_unlock(&task_list_lock);
    }

    // Decided while both locks are held. The zero count makes any later reopen fail, so the
    // decision still stands after the unlocks.
    final = !tty->count && !(o_tty && o_tty->count);
    tty_unlock_slave(o_tty);
    tty_unlock(tty);

    if (!final)
        return 0;
    tty_release_struct(tty, idx);
    return 0;
}

// ---- in-kernel opens ----

static tty_struct *tty_kopen(dev_t device, bool shared)
{
    // An exclusive open returns a new tty, still locked by tty_init_dev. A shared one returns an
    // existing tty unlocked, with a reference the caller must put, or null if the line has none.
    mutex_lock(&tty_mutex);
    int index = -1;
    tty_driver *driver = tty_lookup_driver(device, nullptr, &index);
    if (IS_ERR(driver)) {
        mutex_unlock(&tty_mutex);
        return (tty_struct *)driver;
    }
    tty_struct *tty = tty_driver_lookup_tty(driver, nullptr, index);
    if (shared || IS_ERR(tty)) {
        // Shared: whatever was found.
    } else if (tty) {
        tty_kref_put(tty);
        tty = (tty_struct *)ERR_PTR(-EBUSY);
    } else {
        tty = tty_init_dev(driver, index);
        // Marked before tty_mutex is released, so an open through a file never finds this tty
        // without the mark.
        if (!IS_ERR(tty))
            tty_port_set_kopened(tty->port, true);
    }
    mutex_unlock(&tty_mutex);
    tty_driver_kref_put(driver);
    return tty;
}

tty_struct *tty_kopen_exclusive(dev_t device) { return tty_kopen(device, false); }
tty_struct *tty_kopen_shared(dev_t device) { return tty_kopen(device, true); }

// The counterpart of tty_kopen_exclusive, following the steps of tty_release_struct. The mark is
// cleared and the tty removed under one hold of tty_mutex, so a waiting open finds the line free.
void tty_kclose(tty_struct *tty)
{
    tty_ldisc_release(tty);
    mutex_lock(&tty_mutex);
    tty_flush_works(tty);
    tty_port_set_kopened(tty->port, false);
    release_tty(tty, tty->index);
    mutex_unlock(&tty_mutex);
}
