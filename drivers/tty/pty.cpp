// Pseudo terminals: pairs of terminals joined back to back. Opening the
// multiplexer /dev/ptmx makes a pair; the master is the opened file and the
// slave a numbered node of the devpts instance beside it. Whatever one end
// writes lands in the other end's flip buffers.
//
// Locking: devpts_mutex orders index allocation, slave-node creation, lookup
// and removal; tty_mutex covers building and releasing a pair (the tty core).
// Packet status bits live in the end whose state they report and change
// under that end's job_lock; the master's reader consumes the slave's.
#include "tty_internal.h"
#include <ovrel/bug.h>
#include <ovrel/cdev.h>
#include <ovrel/cred.h>
#include <ovrel/devpts_fs.h>
#include <ovrel/device.h>
#include <ovrel/device/class.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/fdtable.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/init.h>
#include <ovrel/module.h>
#include <ovrel/mount.h>
#include <ovrel/panic.h>
#include <ovrel/path.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/seq_file.h>
#include <ovrel/signal.h>
#include <ovrel/slab.h>
#include <ovrel/stat.h>
#include <ovrel/string.h>
#include <ovrel/tty_flip.h>
#include <ovrel/uaccess.h>
#include <uapi/ovrel/fcntl.h>

// Gives two ttys one shared life through their `peer` pointers, with flag bits and counts carrying
// the state between them. `ptmx_open` drives the set-up in a fixed order: reserve an index, let
// the install hook build both ends, create the slave's node, then run `pty_open` on the master. A
// slave is opened later through its node, whose lookup returns the tty already built. Closing the
// master hangs up the slave and kills its node, while closing the slave leaves the master able to
// see it reopened. The remove hook finally gives back the index and the devpts instance.
extern const class_ *tty_class;

#define UNIX98_PTY_MASTER_MAJOR 128
#define UNIX98_PTY_SLAVE_MAJOR 136
#define NR_UNIX98_PTY_MAX (1 << 20)
// Each end buffers at most this much of the other's output.
#define PTY_BUFFER_LIMIT 8192

static tty_driver *ptm_driver;
static tty_driver *pts_driver;

static bool pty_is_master(const tty_struct *tty) { return tty->driver->subtype == PTY_TYPE_MASTER; }

// ---- operations of both ends ----

static void pty_close(tty_struct *tty, file *filp)
{
    // The core calls this for each close, so the slave branch returns early until the last real
    // file goes. With the master's hold, two open files make a count of 3 and the first close
    // returns; the next sees 2 and goes on.
    if (pty_is_master(tty)) {
        if (tty->count > 1)
            printk(KERN_WARNING "%s: count = %d\n", tty_name(tty), tty->count);
    } else {
        if (test_bit(TTY_IO_ERROR, &tty->flags))
            return;
        // The master holds one count: more than two is another open file.
        if (tty->count > 2)
            return;
    }
    set_bit(TTY_IO_ERROR, &tty->flags);
    wake_up_interruptible(&tty->read_wait);
    wake_up_interruptible(&tty->write_wait);
    spin_lock_irq(&tty->job_lock);
    // A closed end takes no more packet status, so the peer's stop, start and termios hooks stop
    // recording any.
    tty->packet_mode = false;
    spin_unlock_irq(&tty->job_lock);
    if (!tty->peer)
        return;
    // The flag is set before the wake-ups, so a sleeper on the other end that rechecks its
    // condition finds the peer gone. `pty_open` clears it on the master when a slave is opened
    // again.
    set_bit(TTY_PEER_CLOSED, &tty->peer->flags);
    wake_up_interruptible(&tty->peer->read_wait);
    wake_up_interruptible(&tty->peer->write_wait);
    if (pty_is_master(tty)) {
        set_bit(TTY_PEER_CLOSED, &tty->flags);
        mutex_lock(&devpts_mutex);
        dentry *node = (dentry *)tty->peer->driver_private;
        if (node) {
            // The pointer is cleared under `devpts_mutex` together with the removal, so
            // `ptm_open_peer` finds either a live node or null, and null gives its caller -EIO.
            tty->peer->driver_private = nullptr;
            devpts_pty_kill(node);
        }
        mutex_unlock(&devpts_mutex);
        tty_vhangup(tty->peer);
    }
}

static void pty_unthrottle(tty_struct *tty)
{
    // Room has appeared in this end's buffer, and the writer waiting for it is on the peer. The
    // throttled bit is set again because the core calls this hook only while it is set; leaving it
    // clear would lose the next wake-up. `pty_open` sets it for the first round.
    tty_wakeup(tty->peer);
    set_bit(TTY_INPUT_THROTTLED, &tty->flags);
}

static ssize_t pty_write(tty_struct *tty, const u8 *buf, size_t c)
{
    tty_struct *to = tty->peer;
    // Returning 0 is a short write, not an error: a stopped terminal accepts nothing and the
    // caller waits for a wake-up. The result may also be less than `c` when the peer's buffer is
    // near its limit.
    if (tty->output_stopped || !c)
        return 0;
    return (ssize_t)tty_insert_flip_string_and_push_buffer(to->port, buf, c);
}

static unsigned int pty_write_room(tty_struct *tty)
{
    // Must agree with `pty_write`: reporting room while stopped would make a writer retry at once
    // instead of sleeping.
    if (tty->output_stopped)
        return 0;
    return tty_buffer_space_avail(tty->peer->port);
}

static void pty_flush_buffer(tty_struct *tty)
{
    tty_struct *to = tty->peer;
    if (!to)
        return;
    // Output already written sits in the peer's port, so flushing this end's output means emptying
    // the peer's input buffer. In packet mode the peer's reader is also told, through a status bit
    // kept on this end.
    tty_buffer_flush(to, nullptr);
    if (to->packet_mode) {
        spin_lock_irq(&tty->job_lock);
        tty->packet_status |= TIOCPKT_FLUSHWRITE;
        spin_unlock_irq(&tty->job_lock);
        wake_up_interruptible(&to->read_wait);
    }
}

static int pty_open(tty_struct *tty, file *filp)
{
    if (!tty || !tty->peer)
        return -ENODEV;
    // Set on a slave whose master has closed, so such a slave cannot be opened again.
    if (test_bit(TTY_PEER_CLOSED, &tty->flags))
        goto out;
    // The lock bit is kept on the master, so this test stops slave opens. The master's own open
    // looks at the slave's flags instead and passes, even though `ptmx_open` has just set the
    // lock.
    if (test_bit(TTY_SLAVE_LOCKED, &tty->peer->flags))
        goto out;
    // A slave needs its master open exactly once.
    if (tty->driver->subtype == PTY_TYPE_SLAVE && tty->peer->count != 1)
        goto out;
    clear_bit(TTY_IO_ERROR, &tty->flags);
    clear_bit(TTY_PEER_CLOSED, &tty->peer->flags);
    set_bit(TTY_INPUT_THROTTLED, &tty->flags);
    return 0;
out:
    // A failed open marks the tty too, so the slave close that follows returns at its first test
    // and leaves the master's flags alone.
    set_bit(TTY_IO_ERROR, &tty->flags);
    return -EIO;
}

// Software flow control counts as on only with the standard characters.
static bool pty_flow_on(u32 iflag, const u8 *cc)
{
    return (iflag & IXON) && cc[VSTOP] == 0x13 && cc[VSTART] == 0x11;
}

static void pty_set_termios(tty_struct *tty, const ktermios *old)
{
    if (tty->peer && tty->peer->packet_mode) {
        // EXTPROC counts if it was on before or is on now, so the master also hears of the change
        // that turns it off.
        bool extproc = (old && (old->c_lflag & EXTPROC)) || L_EXTPROC(tty);
        bool old_flow = old && pty_flow_on(old->c_iflag, old->c_cc);
        bool new_flow = pty_flow_on(tty->termios.c_iflag, tty->termios.c_cc);
        // The lock and the wake-up are skipped when the master has nothing to learn, such as a
        // change of baud rate alone.
        if (old_flow != new_flow || extproc) {
            spin_lock_irq(&tty->job_lock);
            if (old_flow != new_flow) {
                // Both bits are cleared first because they exclude each other: if flow control
                // goes off and on again before the master reads, only the latest state is left.
                // Changing VSTOP from 0x13 to another character turns `new_flow` false and reports
                // TIOCPKT_NOSTOP.
                tty->packet_status &= (u8) ~(TIOCPKT_DOSTOP | TIOCPKT_NOSTOP);
                tty->packet_status |= new_flow ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
            }
            if (extproc)
                tty->packet_status |= TIOCPKT_IOCTL;
            spin_unlock_irq(&tty->job_lock);
            wake_up_interruptible(&tty->peer->read_wait);
        }
    }
    // There is no wire between the ends, so character size and parity have no meaning; whatever
    // the caller asked for, the settings read back as 8 bits without parity, receiver on.
    tty->termios.c_cflag &= ~(CSIZE | PARENB);
    tty->termios.c_cflag |= (CS8 | CREAD);
}

// Stop and start run with the flow lock held and interrupts off.
static void pty_stop(tty_struct *tty)
{
    if (!tty->peer || !tty->peer->packet_mode)
        return;
    // The caller may already have interrupts off, so the earlier state is saved and restored; the
    // plain irq form would turn them on too early.
    unsigned long flags;
    spin_lock_irqsave(&tty->job_lock, flags);
    // Stop and start cancel each other, so a master that reads late sees the latest state and not
    // both bits.
    tty->packet_status &= (u8)~TIOCPKT_START;
    tty->packet_status |= TIOCPKT_STOP;
    spin_unlock_irqrestore(&tty->job_lock, flags);
    wake_up_interruptible_poll(&tty->peer->read_wait, EPOLLIN);
}

static void pty_start(tty_struct *tty)
{
    if (!tty->peer || !tty->peer->packet_mode)
        return;
    unsigned long flags;
    spin_lock_irqsave(&tty->job_lock, flags);
    tty->packet_status &= (u8)~TIOCPKT_STOP;
    tty->packet_status |= TIOCPKT_START;
    spin_unlock_irqrestore(&tty->job_lock, flags);
    wake_up_interruptible_poll(&tty->peer->read_wait, EPOLLIN);
}

static int pty_resize(tty_struct *tty, winsize *ws)
{
    tty_struct *pty = tty->peer;
    mutex_lock(&tty->winsize_mutex);
    // Setting the same size again sends no signal.
    if (memcmp(ws, &tty->window_size, sizeof(*ws)) != 0) {
        pid *pgrp = tty_get_pgrp(tty);
        pid *rpgrp = tty_get_pgrp(pty);
        if (pgrp)
            (void)kill_pgrp(pgrp, SIGWINCH, 1); // a group that is gone needs no signal
        // Both ends can have the same foreground group; the comparison keeps it from getting
        // SIGWINCH twice.
        if (rpgrp && rpgrp != pgrp)
            (void)kill_pgrp(rpgrp, SIGWINCH, 1);
        put_pid(pgrp);
        put_pid(rpgrp);
        // Both ends are given the same size, so a query on either returns what was set here.
        tty->window_size = *ws;
        pty->window_size = *ws;
    }
    mutex_unlock(&tty->winsize_mutex);
    return 0;
}

// Drops the reference that `tty_port_init` created in the install hook; each end releases its own
// port.
static void pty_cleanup(tty_struct *tty) { tty_port_put(tty->port); }

static void pty_show_fdinfo(tty_struct *tty, seq_file *m) { seq_printf(m, "tty-index:\t%d\n", tty->index); }

// ---- building and removing a pair ----

static int pty_unix98_install(tty_driver *driver, tty_struct *tty)
{
    // Only a master can start a pair; its slave is made here along with it.
    if (!pty_is_master(tty))
        return -EIO;
    tty_port *ports[2];
    ports[0] = (tty_port *)kmalloc(sizeof(tty_port), GFP_KERNEL);
    ports[1] = (tty_port *)kmalloc(sizeof(tty_port), GFP_KERNEL);
    int retval = -ENOMEM;
    tty_struct *o_tty;
    // One check serves both allocations, since `kfree` accepts null for the one that failed.
    if (!ports[0] || !ports[1])
        goto err;
    if (!try_module_get(driver->peer_driver->owner)) {
        retval = -ENODEV;
        goto err;
    }
    // The slave takes the master's index, so master 5 is always paired with slave 5.
    o_tty = alloc_tty_struct(driver->peer_driver, tty->index);
    if (!o_tty)
        goto err_put_module;

    o_tty->termios = driver->peer_driver->initial_termios;
    memset(&o_tty->locked_termios, 0, sizeof(o_tty->locked_termios));
    tty->termios = driver->initial_termios;
    memset(&tty->locked_termios, 0, sizeof(tty->locked_termios));

    (void)tty_driver_kref_get(driver->peer_driver); // the slave's reference
    tty->peer = o_tty;
    o_tty->peer = tty;
    tty_port_init(ports[0]);
    tty_port_init(ports[1]);
    (void)tty_buffer_set_limit(ports[0], PTY_BUFFER_LIMIT); // a fixed limit always fits
    (void)tty_buffer_set_limit(ports[1], PTY_BUFFER_LIMIT);
    o_tty->port = ports[0];
    tty->port = ports[1];
    o_tty->port->itty = o_tty;
    (void)tty_driver_kref_get(driver); // the master's reference
    // After this each end has a count of 1. The slave's is held without an open file, which is why
    // `pty_close` compares with 2 on that side.
    tty->count++;
    o_tty->count++; // the master's hold on the slave
    return 0;

err_put_module:
    module_put(driver->peer_driver->owner);
err:
    kfree(ports[0]);
    kfree(ports[1]);
    return retval;
}

// A slave comes into being with its master, so an attempt to build one alone is refused.
static int pty_unix98_install_slave(tty_driver *driver, tty_struct *tty) { return -EIO; }

static void pty_unix98_remove(tty_driver *driver, tty_struct *tty)
{
    devpts_instance *fsi;
    // The instance pointer is stored on the master. The slave's own `driver_private` holds its
    // node instead, so from that side the instance is reached through the peer. It is null if
    // set-up failed before `ptmx_open` stored it, and then that function gives back the index and
    // instance itself.
    if (pty_is_master(tty))
        fsi = (devpts_instance *)tty->driver_private;
    else
        fsi = tty->peer ? (devpts_instance *)tty->peer->driver_private : nullptr;
    if (fsi) {
        devpts_kill_index(fsi, tty->index);
        devpts_release(fsi);
    }
}

// Masters open only through /dev/ptmx.
static tty_struct *ptm_unix98_lookup(tty_driver *driver, file *filp, int idx)
{
    return (tty_struct *)ERR_PTR(-EIO);
}

static tty_struct *pts_unix98_lookup(tty_driver *driver, file *filp, int idx)
{
    mutex_lock(&devpts_mutex);
    // The node's private data is the slave tty handed to `devpts_pty_new`. The mutex orders this
    // against the removal in `pty_close`.
    tty_struct *tty = (tty_struct *)devpts_get_priv(filp->f_path.dentry);
    mutex_unlock(&devpts_mutex);
    if (!tty)
        return (tty_struct *)ERR_PTR(-EIO); // the master is gone
    return tty;
}

// ---- master ioctls ----

static int pty_set_lock(tty_struct *tty, int __user *arg)
{
    int val;
    if (get_user(val, arg))
        return -EFAULT;
    // Any nonzero value locks. The bit goes on the master and is tested by the slave's `pty_open`,
    // so slave files already open are not affected.
    if (val)
        set_bit(TTY_SLAVE_LOCKED, &tty->flags);
    else
        clear_bit(TTY_SLAVE_LOCKED, &tty->flags);
    return 0;
}

static int pty_get_lock(tty_struct *tty, int __user *arg)
{
    int locked = test_bit(TTY_SLAVE_LOCKED, &tty->flags);
    return put_user(locked, arg);
}

static int pty_set_pktmode(tty_struct *tty, int __user *arg)
{
    int pktmode;
    if (get_user(pktmode, arg))
        return -EFAULT;
    spin_lock_irq(&tty->job_lock);
    if (pktmode) {
        // Turning packet mode on when it is already on changes nothing, so status bits not yet
        // read are kept. The status cleared is the slave's, because that is the one the master
        // reads.
        if (!tty->packet_mode) {
            tty->peer->packet_status = 0;
            smp_mb(); // the reader sees a clean status once it sees packet mode
            tty->packet_mode = true;
        }
    } else {
        tty->packet_mode = false;
    }
    spin_unlock_irq(&tty->job_lock);
    return 0;
}

static int pty_get_pktmode(tty_struct *tty, int __user *arg)
{
    int pktmode = tty->packet_mode;
    return put_user(pktmode, arg);
}

static int pty_signal(tty_struct *tty, int sig)
{
    // Only the three signals that terminal keys can raise are accepted. They go to the foreground
    // group of the slave, not to that of the master the call came in on.
    if (sig != SIGINT && sig != SIGQUIT && sig != SIGTSTP)
        return -EINVAL;
    if (tty->peer) {
        pid *pgrp = tty_get_pgrp(tty->peer);
        if (pgrp)
            (void)kill_pgrp(pgrp, sig, 1); // an empty group has nobody to tell
        put_pid(pgrp);
    }
    return 0;
}

static int pty_unix98_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case TIOCSPTLCK:
        return pty_set_lock(tty, (int __user *)arg);
    case TIOCGPTLCK:
        return pty_get_lock(tty, (int __user *)arg);
    case TIOCPKT:
        return pty_set_pktmode(tty, (int __user *)arg);
    case TIOCGPKT:
        return pty_get_pktmode(tty, (int __user *)arg);
    case TIOCGPTN:
        return put_user((unsigned int)tty->index, (unsigned int __user *)arg);
    case TIOCSIG:
        return pty_signal(tty, (int)arg);
    }
    // Tells the tty core that the command is not handled here, so it can go on to its general
    // handling.
    return -ENOIOCTLCMD;
}

// 32-bit callers pass the same commands; the signal number is a value and
// every other argument a pointer, which needs no widening on this machine.
static long pty_unix98_compat_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    return pty_unix98_ioctl(tty, cmd, arg);
}

int ptm_open_peer(file *master, tty_struct *tty, int flags)
{
    // The casts below hold only for a Unix98 master, whose `driver_private` is a devpts instance.
    if (tty->driver != ptm_driver)
        return -EIO;
    // The descriptor is reserved before the file is opened, because `fd_install` cannot fail;
    // every error up to that point has only to give the number back.
    int fd = get_unused_fd_flags((unsigned int)flags);
    if (fd < 0)
        return fd;
    vfsmount *mnt = devpts_mntget(master, (devpts_instance *)tty->driver_private);
    if (IS_ERR(mnt)) {
        put_unused_fd((unsigned int)fd);
        return (int)PTR_ERR(mnt);
    }
    mutex_lock(&devpts_mutex);
    dentry *node = (dentry *)tty->peer->driver_private;
    // The extra reference keeps the dentry valid after the mutex is dropped, even if the master
    // closes and kills the node meanwhile.
    path p = {.mnt = mnt, .dentry = node ? dget(node) : nullptr};
    mutex_unlock(&devpts_mutex);
    file *filp = p.dentry ? dentry_open(&p, flags, current_cred()) : (file *)ERR_PTR(-EIO);
    // The opened file holds its own references to the path, so these two are dropped on success
    // and failure alike.
    if (p.dentry)
        dput(p.dentry);
    mntput(mnt);
    if (IS_ERR(filp)) {
        put_unused_fd((unsigned int)fd);
        return (int)PTR_ERR(filp);
    }
    fd_install((unsigned int)fd, filp);
    return fd;
}

static const tty_operations ptm_unix98_ops = {
    .lookup = ptm_unix98_lookup,
    .install = pty_unix98_install,
    .remove = pty_unix98_remove,
    .open = pty_open,
    .close = pty_close,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .ioctl = pty_unix98_ioctl,
    .compat_ioctl = pty_unix98_compat_ioctl,
    .unthrottle = pty_unthrottle,
    .flush_buffer = pty_flush_buffer,
    .resize = pty_resize,
    .show_fdinfo = pty_show_fdinfo,
};

static const tty_operations pty_unix98_ops = {
    .lookup = pts_unix98_lookup,
    .install = pty_unix98_install_slave,
    .remove = pty_unix98_remove,
    .open = pty_open,
    .close = pty_close,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .set_termios = pty_set_termios,
    .unthrottle = pty_unthrottle,
    .stop = pty_stop,
    .start = pty_start,
    .flush_buffer = pty_flush_buffer,
};

// ---- /dev/ptmx ----

static int ptmx_open(inode *inode, file *filp)
{
    (void)nonseekable_open(inode, filp); // always succeeds
    // A new pair is no change a watcher of /dev/ptmx needs to hear of.
    filp->f_mode |= FMODE_NONOTIFY;

    // The per-file tty data is allocated first, so that attaching the file further down has no
    // failure to handle.
    int retval = tty_alloc_file(filp);
    if (retval)
        return retval;

    devpts_instance *fsi = devpts_acquire(filp);
    if (IS_ERR(fsi)) {
        retval = (int)PTR_ERR(fsi);
        goto out_free_file;
    }

    int index;
    mutex_lock(&devpts_mutex);
    index = devpts_new_index(fsi);
    mutex_unlock(&devpts_mutex);
    // A negative index is itself the error code to return.
    retval = index;
    if (index < 0)
        goto out_put_fsi;

    tty_struct *tty;
    mutex_lock(&tty_mutex);
    // This runs the install hook, so on success `tty->peer` is already set for the steps below.
    tty = tty_init_dev(ptm_driver, index);
    mutex_unlock(&tty_mutex); // the new tty is locked for us
    if (IS_ERR(tty)) {
        retval = (int)PTR_ERR(tty);
        goto out_kill_index;
    }

    // From here on the normal release undoes everything.
    set_bit(TTY_SLAVE_LOCKED, &tty->flags); // until its owner unlocks it
    // Must be stored before any jump to `err_release`: the remove hook finds the instance and the
    // index through it. For the same reason that path returns directly and does not fall into the
    // labels below, which would release both a second time.
    tty->driver_private = fsi;
    tty_add_file(tty, filp);

    {
        mutex_lock(&devpts_mutex);
        dentry *node = devpts_pty_new(fsi, index, tty->peer);
        if (IS_ERR(node)) {
            mutex_unlock(&devpts_mutex);
            retval = (int)PTR_ERR(node);
            goto err_release;
        }
        // From here the slave's private pointer is its node, which `pty_close` kills and
        // `ptm_open_peer` opens.
        tty->peer->driver_private = node;
        mutex_unlock(&devpts_mutex);
    }

    retval = ptm_driver->ops->open(tty, filp);
    if (retval)
        goto err_release;
    tty_unlock(tty);
    return 0;

err_release:
    tty_unlock(tty);
    // The release drops the index and the instance with the pair.
    (void)tty_release(inode, filp); // always 0
    return retval;
// These labels undo the steps in reverse order, each falling into the next; they are for failures
// before the tty exists.
out_kill_index:
    devpts_kill_index(fsi, index);
out_put_fsi:
    devpts_release(fsi);
out_free_file:
    tty_free_file(filp);
    return retval;
}

static file_operations ptmx_fops;
static cdev ptmx_cdev;

static void pty_fill_driver(tty_driver *d, const char *driver_name, const char *name, int major,
                            short subtype, tty_driver *peer, const tty_operations *ops)
{
    d->driver_name = driver_name;
    d->name = name;
    d->major = major;
    d->first_minor = 0;
    d->type = TTY_DRIVER_TYPE_PTY;
    d->subtype = subtype;
    // The standard settings supply the control characters and the mode flags; the control flags
    // and speeds are then replaced.
    d->initial_termios = tty_std_termios;
    d->initial_termios.c_cflag = B38400 | CS8 | CREAD;
    d->initial_termios.c_ispeed = 38400;
    d->initial_termios.c_ospeed = 38400;
    // The install hook finds the driver of the other end through this.
    d->peer_driver = peer;
    tty_set_operations(d, ops);
}

int pty_init(void)
{
    const unsigned long flags = TTY_DRIVER_FRESH_TERMIOS | TTY_DRIVER_RAW_CAPABLE |
                                TTY_DRIVER_NODES_BY_DRIVER | TTY_DRIVER_PTY_FILE_SYSTEM |
                                TTY_DRIVER_SINGLE_CHAR_DEVICE;
    static_assert((TTY_DRIVER_FRESH_TERMIOS | TTY_DRIVER_RAW_CAPABLE | TTY_DRIVER_NODES_BY_DRIVER |
                   TTY_DRIVER_PTY_FILE_SYSTEM | TTY_DRIVER_SINGLE_CHAR_DEVICE) == 0x5E);
    // Both drivers are allocated before either is filled in, since each needs a pointer to the
    // other.
    ptm_driver = tty_alloc_driver(NR_UNIX98_PTY_MAX, flags);
    if (IS_ERR(ptm_driver))
        panic("Couldn't allocate Unix98 ptm driver");
    pts_driver = tty_alloc_driver(NR_UNIX98_PTY_MAX, flags);
    if (IS_ERR(pts_driver))
        panic("Couldn't allocate Unix98 pts driver");

    pty_fill_driver(ptm_driver, "pty_master", "ptm", UNIX98_PTY_MASTER_MAJOR, PTY_TYPE_MASTER,
                    pts_driver, &ptm_unix98_ops);
    // The master does no input, output or local processing, so its program sees the slave's output
    // as it was sent and nothing is echoed back. The slave keeps the standard modes and does the
    // terminal's work.
    ptm_driver->initial_termios.c_iflag = 0;
    ptm_driver->initial_termios.c_oflag = 0;
    ptm_driver->initial_termios.c_lflag = 0;
    pty_fill_driver(pts_driver, "pty_slave", "pts", UNIX98_PTY_SLAVE_MAJOR, PTY_TYPE_SLAVE, ptm_driver,
                    &pty_unix98_ops);

    if (tty_register_driver(ptm_driver))
        panic("Couldn't register Unix98 ptm driver");
    if (tty_register_driver(pts_driver))
        panic("Couldn't register Unix98 pts driver");

    // /dev/ptmx takes the ordinary tty file operations and replaces just the open, so once the
    // pair exists, reads, writes and the release take the common path.
    tty_default_fops(&ptmx_fops);
    ptmx_fops.open = ptmx_open;
    cdev_init(&ptmx_cdev, &ptmx_fops);
    // The device number range is claimed only if `cdev_add` returned 0; a failure of either stops
    // the boot.
    if (cdev_add(&ptmx_cdev, MKDEV(TTYAUX_MAJOR, 2), 1) ||
        register_chrdev_region(MKDEV(TTYAUX_MAJOR, 2), 1, "/dev/ptmx") < 0)
        panic("Couldn't register /dev/ptmx driver");
    (void)device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 2), nullptr, "ptmx"); // node only
    return 0;
}
device_initcall(pty_init);
