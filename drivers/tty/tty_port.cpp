// TTY ports: the per-line object a driver keeps across opens, with the
// standard open (activate, carrier wait), close (drain, shutdown) and hangup.
#include "tty_internal.h"
#include <ovrel/errno.h>
#include <ovrel/slab.h>
#include <ovrel/mm.h>
#include <ovrel/string.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/jiffies.h>
#include <ovrel/file.h>
#include <ovrel/fcntl.h>
#include <ovrel/minmax.h>

// ---- the default client: the tty's line discipline ----

static size_t tty_port_default_receive_buf(tty_port *port, const u8 *p, const u8 *f, size_t count)
{
    // itty is read once, so the null test and the later use see the same pointer even if it is
    // changed meanwhile. Returning 0 tells the caller that no bytes were consumed.
    tty_struct *tty = READ_ONCE(port->itty);
    if (!tty)
        return 0;
    // The reference keeps the line discipline in place for the whole call, so each successful ref
    // must be matched by the deref below. Without a discipline nothing is consumed.
    tty_ldisc *ld = tty_ldisc_ref(tty);
    if (!ld)
        return 0;
    size_t n = tty_ldisc_receive_buf(ld, p, f, count);
    tty_ldisc_deref(ld);
    return n;
}

static void tty_port_default_lookahead_buf(tty_port *port, const u8 *p, const u8 *f, size_t count)
{
    tty_struct *tty = READ_ONCE(port->itty);
    if (!tty)
        return;
    tty_ldisc *ld = tty_ldisc_ref(tty);
    if (!ld)
        return;
    // The lookahead hook is optional, so it is tested first; the reference is dropped whether or
    // not the hook exists.
    if (ld->ops->lookahead_buf)
        ld->ops->lookahead_buf(ld->tty, p, f, count);
    tty_ldisc_deref(ld);
}

// Works on a counted tty, so a hangup that clears port->tty at the same moment cannot free it
// during the wakeup.
static void tty_port_default_wakeup(tty_port *port)
{
    tty_struct *tty = tty_port_tty_get(port);
    if (tty) {
        tty_wakeup(tty);
        tty_kref_put(tty);
    }
}

// tty_port_init installs this table. tty_port_tty_wakeup calls write_wakeup without testing it, so
// a client that replaces the table must supply that member.
const tty_port_client_operations tty_port_default_client_ops = {
    .receive_buf = tty_port_default_receive_buf,
    .lookahead_buf = tty_port_default_lookahead_buf,
    .write_wakeup = tty_port_default_wakeup,
};

// ---- life cycle ----

void tty_port_init(tty_port *port)
{
    // Wipes the whole port, so a driver must set ops, drain_fifo_size and its other fields after
    // this call, not before.
    memset(port, 0, sizeof(*port));
    tty_buffer_init(port);
    init_waitqueue_head(&port->open_wait);
    init_waitqueue_head(&port->delta_msr_wait);
    mutex_init(&port->mutex);
    mutex_init(&port->buf_mutex);
    spin_lock_init(&port->lock);
    // Both times are in jiffies: half a second before blocked openers are woken after a close, and
    // thirty seconds for pending output to drain.
    port->close_wake_delay = HZ / 2;
    port->drain_timeout = 30 * HZ;
    port->client_operations = &tty_port_default_client_ops;
    // The count starts at one, held by the caller; the tty_port_put that drops the last reference
    // runs the destructor.
    kref_init(&port->refcount);
}

// Valid indexes run from 0 to line_count - 1: with 4 lines, index 3 is stored, while 4 warns and
// leaves the table untouched.
void tty_port_link_device(tty_port *port, tty_driver *driver, unsigned index)
{
    if (WARN_ON(index >= driver->line_count))
        return;
    driver->port_table[index] = port;
}

device *tty_port_register_device_attr(tty_port *port, tty_driver *driver, unsigned index,
                                      device *parent, void *drvdata,
                                      const attribute_group **attr_grp)
{
    // The port goes into the driver's table first, so it can already be found there when the
    // device appears.
    tty_port_link_device(port, driver, index);
    return tty_register_device_attr(driver, index, parent, drvdata, attr_grp);
}

device *tty_port_register_device(tty_port *port, tty_driver *driver, unsigned index, device *parent)
{
    return tty_port_register_device_attr(port, driver, index, parent, nullptr, nullptr);
}

// FIXME: the serial-device bus does not exist yet; no port is taken by it,
// so every port gets its terminal node.
device *tty_port_register_device_attr_serdev(tty_port *port, tty_driver *driver, unsigned index,
                                             device *parent, void *drvdata,
                                             const attribute_group **attr_grp)
{
    return tty_port_register_device_attr(port, driver, index, parent, drvdata, attr_grp);
}

device *tty_port_register_device_serdev(tty_port *port, tty_driver *driver, unsigned index,
                                        device *parent)
{
    return tty_port_register_device_attr_serdev(port, driver, index, parent, nullptr, nullptr);
}

void tty_port_unregister_device(tty_port *port, tty_driver *driver, unsigned index)
{
    tty_unregister_device(driver, index);
}

// Can be called repeatedly: a page that is already there is kept along with its queued data. The
// mutex stops two callers from each allocating one.
int tty_port_alloc_xmit_buf(tty_port *port)
{
    mutex_lock(&port->buf_mutex);
    if (!port->transmit_page) {
        unsigned long page = get_zeroed_page(GFP_KERNEL);
        if (page) {
            port->transmit_page = (u8 *)page;
            (void)__kfifo_init(&port->transmit_fifo, port->transmit_page, PAGE_SIZE, 1); // a page is a power of two
        }
    }
    mutex_unlock(&port->buf_mutex);
    return port->transmit_page ? 0 : -ENOMEM;
}

void tty_port_free_xmit_buf(tty_port *port)
{
    mutex_lock(&port->buf_mutex);
    free_page((unsigned long)port->transmit_page);
    port->transmit_page = nullptr;
    // The fifo points into the page just freed, so it is cleared together with it.
    memset(&port->transmit_fifo, 0, sizeof(port->transmit_fifo));
    mutex_unlock(&port->buf_mutex);
}

// The work is cancelled before the buffers are freed, or a queued drain could run on freed memory.
// The port object itself is not released here.
void tty_port_destroy(tty_port *port)
{
    (void)tty_buffer_cancel_work(port); // whether a drain was queued does not matter
    tty_buffer_free_all(port);
}

static void tty_port_destructor(kref *kref)
{
    tty_port *port = container_of(kref, tty_port, refcount);
    // A port still bound to a tty must not go away under its input path.
    if (WARN_ON(port->itty))
        return;
    free_page((unsigned long)port->transmit_page);
    tty_port_destroy(port);
    if (port->ops && port->ops->free_port)
        port->ops->free_port(port);
    else
        kfree(port);
}

void tty_port_put(tty_port *port)
{
    if (port)
        kref_put(&port->refcount, tty_port_destructor);
}

// The lock covers both reading port->tty and taking the reference; otherwise a hangup could drop
// the last reference in between. The caller must put a non-null result.
tty_struct *tty_port_tty_get(tty_port *port)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    tty_struct *tty = tty_kref_get(port->tty);
    spin_unlock_irqrestore(&port->lock, flags);
    return tty;
}

// The port owns one reference to its tty. The swap happens under the lock, but the old reference
// is put after unlocking, so that a final put does not run under a spinlock. Passing null just
// detaches the tty.
void tty_port_tty_set(tty_port *port, tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    tty_struct *old = port->tty;
    port->tty = tty_kref_get(tty);
    spin_unlock_irqrestore(&port->lock, flags);
    tty_kref_put(old);
}

int tty_port_install(tty_port *port, tty_driver *driver, tty_struct *tty)
{
    tty->port = port;
    return tty_standard_install(driver, tty);
}

// ---- modem lines and flags ----

bool tty_port_carrier_raised(tty_port *port)
{
    // A port without the hook counts as having carrier, so opens on it do not wait for one.
    if (!port->ops || !port->ops->carrier_raised)
        return true;
    return port->ops->carrier_raised(port);
}

void tty_port_raise_dtr_rts(tty_port *port)
{
    if (port->ops && port->ops->dtr_rts)
        port->ops->dtr_rts(port, true);
}

void tty_port_lower_dtr_rts(tty_port *port)
{
    if (port->ops && port->ops->dtr_rts)
        port->ops->dtr_rts(port, false);
}

// Atomic bit operations let the flags share one word without a common lock: INITIALIZED changes
// under port->mutex in open and shutdown, while ACTIVE is set outside it.
static void assign_internal(tty_port *port, int bit, bool val)
{
    if (val)
        set_bit(bit, &port->internal_flags);
    else
        clear_bit(bit, &port->internal_flags);
}
void tty_port_set_initialized(tty_port *port, bool val) { assign_internal(port, TTY_PORT_INITIALIZED, val); }
void tty_port_set_active(tty_port *port, bool val) { assign_internal(port, TTY_PORT_ACTIVE, val); }
void tty_port_set_kopened(tty_port *port, bool val) { assign_internal(port, TTY_PORT_KOPENED, val); }

void tty_port_tty_wakeup(tty_port *port)
{
    port->client_operations->write_wakeup(port);
}

// With check_clocal set, a tty in CLOCAL mode is spared, because it ignores carrier loss. The
// async form queues the hangup; the other completes it before returning.
void __tty_port_tty_hangup(tty_port *port, bool check_clocal, bool async)
{
    tty_struct *tty = tty_port_tty_get(port);
    if (tty && (!check_clocal || !C_CLOCAL(tty))) {
        if (async)
            tty_hangup(tty);
        else
            tty_vhangup(tty);
    }
    tty_kref_put(tty);
}

// ---- shutdown, hangup ----

static void tty_port_shutdown(tty_port *port, tty_struct *tty)
{
    // The mutex keeps shutdown from overlapping activation in tty_port_open. Clearing the flag
    // makes a second call do nothing until the port is activated again; a console port is left
    // running.
    mutex_lock(&port->mutex);
    if (!port->is_console && tty_port_initialized(port)) {
        tty_port_set_initialized(port, false);
        // Drop the modem lines when asked to hang up at close.
        if (tty && C_HUPCL(tty))
            tty_port_lower_dtr_rts(port);
        if (port->ops && port->ops->shutdown)
            port->ops->shutdown(port);
    }
    mutex_unlock(&port->mutex);
}

// Takes over the port's tty reference by clearing port->tty under the lock, and puts it only after
// shutdown has read the tty's settings. The zeroed open_count is why later closes of hung-up files
// must not decrement it.
void tty_port_hangup(tty_port *port)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    port->open_count = 0;
    tty_struct *tty = port->tty;
    if (tty)
        set_bit(TTY_IO_ERROR, &tty->flags);
    port->tty = nullptr;
    spin_unlock_irqrestore(&port->lock, flags);
    tty_port_set_active(port, false);
    tty_port_shutdown(port, tty);
    tty_kref_put(tty);
    // Openers asleep in tty_port_block_til_ready wake, test their conditions again and give up.
    wake_up_interruptible(&port->open_wait);
    wake_up_interruptible(&port->delta_msr_wait);
}

// ---- open ----

int tty_port_block_til_ready(tty_port *port, tty_struct *tty, file *filp)
{
    // An I/O error on the tty: nothing to wait for.
    if (test_bit(TTY_IO_ERROR, &tty->flags)) {
        tty_port_set_active(port, true);
        return 0;
    }
    // Without a file, or with O_NONBLOCK, the open succeeds at once whatever the carrier state.
    if (!filp || (filp->f_flags & O_NONBLOCK)) {
        // A zero speed means "hang up": leave the lines down.
        if (C_BAUD(tty))
            tty_port_raise_dtr_rts(port);
        tty_port_set_active(port, true);
        return 0;
    }

    // Sampled once: a change of CLOCAL while this opener sleeps does not end its wait.
    bool do_clocal = C_CLOCAL(tty);
    int retval = 0;
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    // A waiting opener does not count as open, so the last real user's close can still shut the
    // port down. With one user and one waiter the count goes from 2 to 1, and the user's close
    // takes it to 0.
    port->open_count--;
    port->blocked_openers++;
    spin_unlock_irqrestore(&port->lock, flags);

    while (true) {
        // Repeated on each pass, since the lines may have been lowered while this opener slept.
        if (C_BAUD(tty) && tty_port_initialized(port))
            tty_port_raise_dtr_rts(port);
        DEFINE_WAIT(wait);
        // Queueing comes before the tests below. A wakeup that arrives between a test and
        // schedule() then makes the task runnable again instead of being lost.
        prepare_to_wait(&port->open_wait, &wait, TASK_INTERRUPTIBLE);
        if (tty_hung_up_p(filp) || !tty_port_initialized(port)) {
            retval = test_bit(TTY_PORT_HUP_NOTIFY, &port->flags) ? -EAGAIN : -ERESTARTSYS;
            finish_wait(&port->open_wait, &wait);
            break;
        }
        if (do_clocal || tty_port_carrier_raised(port)) {
            finish_wait(&port->open_wait, &wait);
            break;
        }
        if (signal_pending(current)) {
            retval = -ERESTARTSYS;
            finish_wait(&port->open_wait, &wait);
            break;
        }
        // The caller must hold the tty lock, and holds it again on return. It is dropped while
        // sleeping so that a close or hangup needing it can proceed.
        tty_unlock(tty);
        schedule();
        tty_lock(tty);
        finish_wait(&port->open_wait, &wait);
    }

    spin_lock_irqsave(&port->lock, flags);
    // A hangup already zeroed the count.
    if (!tty_hung_up_p(filp))
        port->open_count++;
    port->blocked_openers--;
    spin_unlock_irqrestore(&port->lock, flags);
    if (retval == 0)
        tty_port_set_active(port, true);
    return retval;
}

// The first open activates the hardware under port->mutex; later ones find the port initialized
// and go straight to the carrier wait. Count and tty are set before activation, so a failed open
// leaves them for close to undo.
int tty_port_open(tty_port *port, tty_struct *tty, file *filp)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    ++port->open_count;
    spin_unlock_irqrestore(&port->lock, flags);
    tty_port_tty_set(port, tty);

    mutex_lock(&port->mutex);
    if (!tty_port_initialized(port)) {
        // A previous close or hangup may have left this bit set, and tty_port_block_til_ready
        // would then return without waiting for carrier.
        clear_bit(TTY_IO_ERROR, &tty->flags);
        if (port->ops && port->ops->activate) {
            int retval = port->ops->activate(port, tty);
            if (retval) {
                mutex_unlock(&port->mutex);
                return retval; // the caller's close undoes the count
            }
        }
        tty_port_set_initialized(port, true);
    }
    mutex_unlock(&port->mutex);
    return tty_port_block_til_ready(port, tty, filp);
}

// ---- close ----

static void tty_port_drain_delay(tty_port *port, tty_struct *tty)
{
    // Allows ten bits per character: a 256-byte FIFO at 2400 bps gives HZ * 2560 / 2400, just over
    // a second. 16 bytes at 9600 gives HZ / 60, raised to the HZ / 10 minimum. At 1200 bps or less
    // the delay is a flat two seconds.
    unsigned int bps = tty_get_baud_rate(tty);
    long timeout;
    if (bps > 1200) {
        timeout = (HZ * 10 * port->drain_fifo_size) / bps;
        timeout = max(timeout, (long)(HZ / 10));
    } else {
        timeout = 2 * HZ;
    }
    (void)schedule_timeout_interruptible(timeout); // a signal only shortens the delay
}

// Returns 1 only for the last close, and the caller must then shut down and call
// tty_port_close_end. On 0 there is nothing more to do: the file was hung up or other opens
// remain.
int tty_port_close_start(tty_port *port, tty_struct *tty, file *filp)
{
    if (tty_hung_up_p(filp))
        return 0;

    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    // The tty's own count says this is the last file, so the port count is forced to 1; the
    // decrement then reaches 0 and the shutdown is not skipped.
    if (tty->count == 1 && port->open_count != 1) {
        printk(KERN_WARNING "%s %s: %s: tty->count = 1 port count = %d\n", tty_driver_name(tty),
               tty_name(tty), "tty_port_close_start", port->open_count);
        port->open_count = 1;
    }
    if (--port->open_count < 0) {
        printk(KERN_WARNING "%s %s: %s: bad port count (%d)\n", tty_driver_name(tty), tty_name(tty),
               "tty_port_close_start", port->open_count);
        port->open_count = 0;
    }
    if (port->open_count) {
        spin_unlock_irqrestore(&port->lock, flags);
        return 0;
    }
    spin_unlock_irqrestore(&port->lock, flags);

    // Stays set through the drain and shutdown until tty_port_close_end clears it.
    tty->port_closing = 1;
    if (tty_port_initialized(port)) {
        // Output stopped by the user would never drain.
        if (tty->output_suspended)
            tty_driver_flush_buffer(tty);
        if (port->drain_timeout != TTY_PORT_DRAIN_NO_WAIT)
            tty_wait_until_sent(tty, port->drain_timeout);
        if (port->drain_fifo_size)
            tty_port_drain_delay(port, tty);
    }
    tty_ldisc_flush(tty);
    return 1;
}

void tty_port_close_end(tty_port *port, tty_struct *tty)
{
    // Flushes again, dropping input that arrived after the flush in tty_port_close_start.
    tty_ldisc_flush(tty);
    tty->port_closing = 0;

    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    // The spinlock is released on both paths before anything sleeps. Blocked openers are woken
    // only after the delay.
    if (port->blocked_openers) {
        spin_unlock_irqrestore(&port->lock, flags);
        if (port->close_wake_delay)
            (void)schedule_timeout_interruptible(port->close_wake_delay); // a signal only shortens it
        wake_up_interruptible(&port->open_wait);
    } else {
        spin_unlock_irqrestore(&port->lock, flags);
    }
    tty_port_set_active(port, false);
}

// Only the last close gets past the first step. The port's tty reference is dropped at the very
// end, after the steps that work on the tty.
void tty_port_close(tty_port *port, tty_struct *tty, file *filp)
{
    if (tty_port_close_start(port, tty, filp) == 0)
        return;
    tty_port_shutdown(port, tty);
    if (!port->is_console)
        set_bit(TTY_IO_ERROR, &tty->flags);
    tty_port_close_end(port, tty);
    tty_port_tty_set(port, nullptr);
}
