// The serial core: turns a UART driver's ports into the lines of one tty
// driver. It supplies every tty and tty-port operation of those lines, owns
// the per-line transmit ring and the modem-control bookkeeping, and passes
// settings changes to the port's set_termios.
#include <ovrel/serial_core.h>
#include <ovrel/tty.h>
#include <ovrel/tty_flip.h>
#include <ovrel/device.h>
#include <ovrel/slab.h>
#include <ovrel/mm.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/capability.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/jiffies.h>
#include <ovrel/time.h>
#include <ovrel/interrupt.h>
#include <ovrel/of.h>
#include <ovrel/delay.h>
#include <ovrel/console.h>
#include <uapi/ovrel/serial.h>
#include "serial_core_internal.h"

// Serialises attaching and removing ports across drivers.
static DEFINE_MUTEX(port_mutex);

static int uart_carrier_raised(tty_port *port);
static void uart_dtr_rts(tty_port *port, bool active);
static void uart_tty_port_shutdown(tty_port *port);
static int uart_port_activate(tty_port *port, tty_struct *tty);

// ---- port references ----

uart_port *uart_port_ref(uart_state *state)
{
    // A reference keeps the port attached without a mutex: uart_remove_one_port cannot clear
    // uart_port until the count falls to 0. When the exchange loses a race it reloads v, so the
    // loop retries with the current count or ends at 0, and a detached line yields nullptr. Each
    // non-null result needs one uart_port_deref.
    int v = atomic_read(&state->refcount);
    // increment only while a port is attached (the count is not 0)
    while (v) {
        if (atomic_try_cmpxchg(&state->refcount, &v, v + 1))
            return state->uart_port;
    }
    return nullptr;
}

void uart_port_deref(uart_port *uport)
{
    // Only the drop to 0 wakes the remover. The count includes the 1 set by uart_add_one_port, so
    // ordinary users do not bring it to 0 before uart_remove_one_port has given that one up.
    if (atomic_dec_and_test(&uport->state->refcount))
        wake_up(&uport->state->remove_wait);
}

// The port of a line for the holder of its mutex (removal holds it too).
static uart_port *uart_port_check(uart_state *state) { return state->uart_port; }

void uart_write_wakeup(uart_port *port)
{
    uart_state *state = port->state;
    BUG_ON(!state);
    tty_port_tty_wakeup(&state->port);
}

bool uart_tx_stopped(uart_port *port)
{
    tty_struct *tty = port->state->port.tty;
    return (tty && tty->output_stopped) || port->hw_stopped;
}

// Callers hold the port lock. While output is stopped nothing is started, and the characters stay
// in the ring until uart_start or uart_handle_cts_change gets the transmitter going.
static void __uart_start(uart_state *state)
{
    uart_port *port = state->uart_port;
    if (port && !uart_tx_stopped(port))
        port->ops->start_tx(port);
}

void uart_update_mctrl(uart_port *port, unsigned int set, unsigned int clear)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    unsigned int old = port->mctrl;
    // set is applied after clear, so a bit named in both ends up on: old DTR with set RTS and
    // clear DTR and RTS gives RTS alone.
    port->mctrl = (old & ~clear) | set;
    // The driver hears of a real change only. With RS-485 on, the new value is just remembered in
    // mctrl, because RTS then serves to switch the transceiver's direction.
    if (old != port->mctrl && !(port->rs485.flags & SER_RS485_ENABLED))
        port->ops->set_mctrl(port, port->mctrl);
    spin_unlock_irqrestore(&port->lock, flags);
}

#define uart_set_mctrl(port, set) uart_update_mctrl(port, set, 0)
#define uart_clear_mctrl(port, clear) uart_update_mctrl(port, 0, clear)

static void uart_port_dtr_rts(uart_port *uport, bool active)
{
    if (active)
        uart_set_mctrl(uport, TIOCM_DTR | TIOCM_RTS);
    else
        uart_clear_mctrl(uport, TIOCM_DTR | TIOCM_RTS);
}

void uart_update_timeout(uart_port *port, unsigned int cflag, unsigned int baud)
{
    // Nanoseconds per character, rounded up so that waits built on it do not fall short: 10 bits
    // at 115200 baud give 10000000000 / 115200, or 86806. That product overflows 32 bits, hence
    // the u64. baud is the divisor and must not be 0.
    u64 frame_time = (u64)tty_get_frame_size(cflag) * NSEC_PER_SEC;
    port->frame_time = (unsigned int)DIV_ROUND_UP(frame_time, (u64)baud);
}

// ---- line settings, start-up and shutdown ----

void uart_change_line_settings(tty_struct *tty, uart_state *state, const ktermios *old)
{
    // The caller must hold the tty port's mutex, so that the port cannot be detached meanwhile.
    // old is nullptr when there is nothing to compare with, as on start-up and resume.
    uart_port *uport = uart_port_check(state);
    if (!tty || uport->type == PORT_UNKNOWN)
        return;
    ktermios *termios = &tty->termios;
    uport->ops->set_termios(uport, termios, old);

    unsigned long flags;
    spin_lock_irqsave(&uport->lock, flags);
    if (termios->c_cflag & CRTSCTS)
        uport->status |= UPSTAT_CTS_ENABLE;
    else
        uport->status &= ~UPSTAT_CTS_ENABLE;
    if (termios->c_cflag & CLOCAL)
        uport->status &= ~UPSTAT_DCD_ENABLE;
    else
        uport->status |= UPSTAT_DCD_ENABLE;
    // software CTS: stop or restart transmission to match the line
    bool old_hw_stopped = uport->hw_stopped;
    // hw_stopped gets its new value before __uart_start runs, since uart_tx_stopped reads it.
    // Software CTS switched on while CTS is low sets it and calls stop_tx; switching CRTSCTS off
    // again clears it and restarts output.
    uport->hw_stopped = uart_softcts_mode(uport) && !(uport->ops->get_mctrl(uport) & TIOCM_CTS);
    if (uport->hw_stopped != old_hw_stopped) {
        if (!old_hw_stopped)
            uport->ops->stop_tx(uport);
        else
            __uart_start(state);
    }
    spin_unlock_irqrestore(&uport->lock, flags);
}

// Returns 0 when the port runs, a negative error, or 1 when the line may be opened for
// configuration only: the port's type is unknown, or startup failed for a caller with
// CAP_SYS_ADMIN.
static int uart_port_startup(tty_struct *tty, uart_state *state, bool init_hw)
{
    uart_port *uport = uart_port_check(state);
    if (uport->type == PORT_UNKNOWN)
        return 1;

    uart_change_pm(state, UART_PM_STATE_ON);

    // the ring page: allocated outside the lock, installed under it
    unsigned long page = get_zeroed_page(GFP_KERNEL);
    if (!page)
        return -ENOMEM;
    unsigned long flags;
    spin_lock_irqsave(&uport->lock, flags);
    // If a ring exists already, the fresh page is surplus and is freed below. Otherwise the ring
    // takes it over, and page becomes 0 so that it is not freed. head and tail are reset only with
    // a new ring, which keeps characters queued in an old one.
    if (!state->xmit.buf) {
        state->xmit.buf = (u8 *)page;
        state->xmit.head = state->xmit.tail = 0;
        page = 0;
    }
    spin_unlock_irqrestore(&uport->lock, flags);
    if (page)
        free_page(page);

    // The ring is in place first, as startup may enable interrupts whose handler looks at it.
    int retval = uport->ops->startup(uport);
    if (retval == 0) {
        // Settings left by uart_set_options or uart_shutdown replace those of the tty, so a
        // console keeps its speed when the line is opened. Clearing them uses them up: a later
        // start-up takes the tty's own settings unless uart_shutdown has stored new ones.
        if (uart_console(uport) && uport->cons->cflag) {
            tty->termios.c_cflag = (u32)uport->cons->cflag;
            tty->termios.c_ispeed = uport->cons->ispeed;
            tty->termios.c_ospeed = uport->cons->ospeed;
            uport->cons->cflag = 0;
            uport->cons->ispeed = 0;
            uport->cons->ospeed = 0;
        }
        uart_change_line_settings(tty, state, nullptr);
        if (init_hw && (tty->termios.c_cflag & CBAUD))
            uart_port_dtr_rts(uport, true);
    }
    // a failed start-up still lets an administrator reconfigure the port
    if (retval && capable(CAP_SYS_ADMIN))
        return 1;
    return retval;
}

int uart_startup(tty_struct *tty, uart_state *state, bool init_hw)
{
    tty_port *port = &state->port;
    if (tty_port_initialized(port))
        return 0;
    int retval = uart_port_startup(tty, state, init_hw);
    // A result of 1 sets the flag too: uart_port_activate lets the open succeed, but while the
    // flag is set calls such as uart_tiocmget fail with -EIO.
    if (retval)
        set_bit(TTY_IO_ERROR, &tty->flags);
    return retval;
}

// Detaching the buffer under the port lock ends its use: uart_write and the other ring users test
// xmit.buf under the same lock and then accept or report nothing.
static void uart_free_ring(uart_state *state, uart_port *uport)
{
    unsigned long flags;
    spin_lock_irqsave(&uport->lock, flags);
    u8 *buf = state->xmit.buf;
    state->xmit.buf = nullptr;
    spin_unlock_irqrestore(&uport->lock, flags);
    // never freed under the port lock
    if (buf)
        free_page((unsigned long)buf);
}

static void uart_port_shutdown(tty_port *port)
{
    uart_state *state = container_of(port, uart_state, port);
    uart_port *uport = uart_port_check(state);
    wake_up_interruptible(&port->delta_msr_wait);
    if (uport) {
        // Order matters: the driver stops its hardware, then synchronize_irq waits for a handler
        // still running on another CPU. Both callers free the ring afterwards, so that handler
        // must be finished by then. An irq of 0 means there is none to wait for.
        uport->ops->shutdown(uport);
        if (uport->irq)
            synchronize_irq(uport->irq);
    }
}

void uart_shutdown(tty_struct *tty, uart_state *state)
{
    uart_port *uport = uart_port_check(state);
    tty_port *port = &state->port;

    if (tty)
        set_bit(TTY_IO_ERROR, &tty->flags);
    if (tty_port_initialized(port)) {
        tty_port_set_initialized(port, false);
        // the console keeps its line settings for the next start-up
        if (uport && uart_console(uport) && tty) {
            uport->cons->cflag = (int)tty->termios.c_cflag;
            uport->cons->ispeed = tty->termios.c_ispeed;
            uport->cons->ospeed = tty->termios.c_ospeed;
        }
        // Without a tty HUPCL cannot be consulted, and DTR and RTS are dropped anyway.
        if (!tty || (tty->termios.c_cflag & HUPCL))
            if (uport)
                uart_port_dtr_rts(uport, false);
        uart_port_shutdown(port);
    }
    if (uport) {
        // Done even for a port that was not initialized, because a start-up whose driver call
        // failed leaves its ring behind.
        uport->suspended = 0;
        uart_free_ring(state, uport);
    }
}

// The driver is told the new and the old state, and only on a change. The state is recorded even
// without a pm hook. uart_add_one_port begins with UART_PM_STATE_UNDEFINED, so the first real
// state gets through.
void uart_change_pm(uart_state *state, int pm_state)
{
    uart_port *port = uart_port_check(state);
    if (state->pm_state != pm_state) {
        if (port && port->ops->pm)
            port->ops->pm(port, (unsigned int)pm_state, (unsigned int)state->pm_state);
        state->pm_state = pm_state;
    }
}

// ---- tty operations ----

static int uart_install(tty_driver *driver, tty_struct *tty)
{
    uart_driver *drv = (uart_driver *)driver->driver_private;
    uart_state *state = drv->state + tty->index;
    tty->driver_private = state;
    return tty_standard_install(driver, tty);
}

static int uart_open(tty_struct *tty, file *filp)
{
    uart_state *state = (uart_state *)tty->driver_private;
    int retval = tty_port_open(&state->port, tty, filp);
    return retval > 0 ? 0 : retval;
}

static void uart_close(tty_struct *tty, file *filp)
{
    uart_state *state = (uart_state *)tty->driver_private;
    if (!state) {
        // install failed: only the open count of the line is to undo
        uart_driver *drv = (uart_driver *)tty->driver->driver_private;
        tty_port *port = &drv->state[tty->index].port;
        spin_lock_irq(&port->lock);
        --port->open_count;
        spin_unlock_irq(&port->lock);
        return;
    }
    tty_port_close(&state->port, tty, filp);
}

static ssize_t uart_write(tty_struct *tty, const u8 *buf, size_t count)
{
    uart_state *state = (uart_state *)tty->driver_private;
    size_t ret = 0;

    // The reference keeps the port attached, and the port lock guards the ring. A detached line or
    // a missing ring accepts 0 bytes.
    uart_port *port = uart_port_ref(state);
    if (!port)
        return 0;
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    uart_xmit *x = &state->xmit;
    if (x->buf) {
        // A second pass is needed when the free space wraps. In a ring of 4096 bytes with head at
        // 4090, tail at 1000 and 10 bytes to write, the first pass copies 6 and wraps head to 0,
        // the second copies 4. When the ring fills, ret stays below count and the caller must
        // offer the rest again.
        while (count) {
            // as much as fits in one contiguous run
            size_t c = uart_circ_chars_free(x);
            size_t to_end = UART_XMIT_SIZE - (size_t)x->head;
            if (c > to_end)
                c = to_end;
            if (c > count)
                c = count;
            if (!c)
                break;
            memcpy(x->buf + x->head, buf, c);
            x->head = (int)((x->head + c) & (UART_XMIT_SIZE - 1));
            buf += c;
            count -= c;
            ret += c;
        }
        __uart_start(state);
    }
    spin_unlock_irqrestore(&port->lock, flags);
    uart_port_deref(port);
    return (ssize_t)ret;
}

static int uart_put_char(tty_struct *tty, u8 ch)
{
    uart_state *state = (uart_state *)tty->driver_private;
    int ret = 0;
    uart_port *port = uart_port_ref(state);
    if (!port)
        return 0;
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    uart_xmit *x = &state->xmit;
    // Only stores the character; uart_flush_chars starts the transmitter, so a run of characters
    // costs one start. A result of 0 means that the ring is full or absent, or the port detached.
    if (x->buf && uart_circ_chars_free(x)) {
        x->buf[x->head] = ch;
        x->head = (x->head + 1) & (UART_XMIT_SIZE - 1);
        ret = 1;
    }
    spin_unlock_irqrestore(&port->lock, flags);
    uart_port_deref(port);
    return ret;
}

static void uart_start(tty_struct *tty)
{
    uart_state *state = (uart_state *)tty->driver_private;
    uart_port *port = uart_port_ref(state);
    if (!port)
        return;
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    __uart_start(state);
    spin_unlock_irqrestore(&port->lock, flags);
    uart_port_deref(port);
}

static void uart_flush_chars(tty_struct *tty) { uart_start(tty); }

static unsigned int uart_write_room(tty_struct *tty)
{
    uart_state *state = (uart_state *)tty->driver_private;
    unsigned int ret = 0;
    uart_port *port = uart_port_ref(state);
    if (!port)
        return 0;
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    if (state->xmit.buf)
        ret = uart_circ_chars_free(&state->xmit);
    spin_unlock_irqrestore(&port->lock, flags);
    uart_port_deref(port);
    return ret;
}

static unsigned int uart_chars_in_buffer(tty_struct *tty)
{
    uart_state *state = (uart_state *)tty->driver_private;
    unsigned int ret = 0;
    uart_port *port = uart_port_ref(state);
    if (!port)
        return 0;
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    if (state->xmit.buf)
        ret = uart_circ_chars_pending(&state->xmit);
    spin_unlock_irqrestore(&port->lock, flags);
    uart_port_deref(port);
    return ret;
}

static void uart_flush_buffer(tty_struct *tty)
{
    uart_state *state = (uart_state *)tty->driver_private;
    BUG_ON(!state);
    uart_port *port = uart_port_ref(state);
    if (!port)
        return;
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    // Equal head and tail mean an empty ring. The driver's hook runs under the same lock, so it
    // can drop what it holds of the old contents before new characters arrive.
    state->xmit.head = state->xmit.tail = 0;
    if (port->ops->flush_buffer)
        port->ops->flush_buffer(port);
    spin_unlock_irqrestore(&port->lock, flags);
    uart_port_deref(port);
    tty_port_tty_wakeup(&state->port);
}

static void uart_send_xchar(tty_struct *tty, u8 ch)
{
    uart_state *state = (uart_state *)tty->driver_private;
    uart_port *port = uart_port_ref(state);
    if (!port)
        return;
    // A driver with its own hook does everything itself. Otherwise x_char is a one-character slot
    // beside the ring, which uart_xchar_out empties once the character is written. A ch of 0
    // cancels a waiting character and starts nothing. uart_tx_stopped is not asked, so STOP and
    // START can go out while ordinary output is held.
    if (port->ops->send_xchar) {
        port->ops->send_xchar(port, (char)ch);
    } else {
        unsigned long flags;
        spin_lock_irqsave(&port->lock, flags);
        port->x_char = ch;
        if (ch)
            port->ops->start_tx(port);
        spin_unlock_irqrestore(&port->lock, flags);
    }
    uart_port_deref(port);
}

// Throttle and unthrottle: the driver's own hooks first, then RTS and
// the STOP/START characters for what they left.
static void uart_flow(tty_struct *tty, bool throttle)
{
    uart_state *state = (uart_state *)tty->driver_private;
    uart_port *port = uart_port_ref(state);
    if (!port)
        return;
    // mask collects the flow control the tty asks for, and the driver's hook covers the kinds its
    // status bits claim. With IXOFF and CRTSCTS set and a port that reports only UPSTAT_AUTORTS,
    // the hook is called, UPSTAT_AUTORTS leaves the mask, and the STOP or START character is still
    // sent here.
    unsigned int mask = UPSTAT_SYNC_FIFO;
    if (tty->termios.c_iflag & IXOFF)
        mask |= UPSTAT_AUTOXOFF;
    if (tty->termios.c_cflag & CRTSCTS)
        mask |= UPSTAT_AUTORTS;
    if (port->status & mask) {
        if (throttle && port->ops->throttle)
            port->ops->throttle(port);
        else if (!throttle && port->ops->unthrottle)
            port->ops->unthrottle(port);
        mask &= ~port->status;
    }
    if (mask & UPSTAT_AUTORTS) {
        if (throttle)
            uart_clear_mctrl(port, TIOCM_RTS);
        else
            uart_set_mctrl(port, TIOCM_RTS);
    }
    if (mask & UPSTAT_AUTOXOFF)
        uart_send_xchar(tty, throttle ? tty->termios.c_cc[VSTOP] : tty->termios.c_cc[VSTART]);
    uart_port_deref(port);
}

static void uart_throttle(tty_struct *tty) { uart_flow(tty, true); }
static void uart_unthrottle(tty_struct *tty) { uart_flow(tty, false); }

static void uart_stop(tty_struct *tty)
{
    uart_state *state = (uart_state *)tty->driver_private;
    uart_port *port = uart_port_ref(state);
    if (!port)
        return;
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    port->ops->stop_tx(port);
    spin_unlock_irqrestore(&port->lock, flags);
    uart_port_deref(port);
}

static int uart_tiocmget(tty_struct *tty)
{
    uart_state *state = (uart_state *)tty->driver_private;
    tty_port *port = &state->port;
    int result = -EIO;

    mutex_lock(&port->mutex);
    uart_port *uport = uart_port_check(state);
    if (uport && !test_bit(TTY_IO_ERROR, &tty->flags)) {
        // mctrl holds the outputs the core has set, such as DTR and RTS; get_mctrl adds the inputs
        // read from the hardware, such as CTS and carrier.
        result = (int)uport->mctrl;
        unsigned long flags;
        spin_lock_irqsave(&uport->lock, flags);
        result |= (int)uport->ops->get_mctrl(uport);
        spin_unlock_irqrestore(&uport->lock, flags);
    }
    mutex_unlock(&port->mutex);
    return result;
}

static int uart_tiocmset(tty_struct *tty, unsigned int set, unsigned int clear)
{
    uart_state *state = (uart_state *)tty->driver_private;
    tty_port *port = &state->port;
    int ret = -EIO;

    mutex_lock(&port->mutex);
    uart_port *uport = uart_port_check(state);
    if (uport && !test_bit(TTY_IO_ERROR, &tty->flags)) {
        uart_update_mctrl(uport, set, clear);
        ret = 0;
    }
    mutex_unlock(&port->mutex);
    return ret;
}

static int uart_break_ctl(tty_struct *tty, int break_state)
{
    uart_state *state = (uart_state *)tty->driver_private;
    tty_port *port = &state->port;
    mutex_lock(&port->mutex);
    uart_port *uport = uart_port_check(state);
    if (uport && uport->type != PORT_UNKNOWN && uport->ops->break_ctl)
        uport->ops->break_ctl(uport, break_state);
    mutex_unlock(&port->mutex);
    return 0;
}

static int uart_get_icount(tty_struct *tty, serial_icounter_struct *icount)
{
    uart_state *state = (uart_state *)tty->driver_private;
    uart_port *uport = uart_port_ref(state);
    if (!uport)
        return -EIO;
    uart_icount cnow;
    unsigned long flags;
    spin_lock_irqsave(&uport->lock, flags);
    cnow = uport->icount;
    spin_unlock_irqrestore(&uport->lock, flags);
    uart_port_deref(uport);

    icount->cts = (int)cnow.cts;
    icount->dsr = (int)cnow.dsr;
    icount->rng = (int)cnow.rng;
    icount->dcd = (int)cnow.dcd;
    icount->rx = (int)cnow.rx;
    icount->tx = (int)cnow.tx;
    icount->frame = (int)cnow.frame;
    icount->overrun = (int)cnow.overrun;
    icount->parity = (int)cnow.parity;
    icount->brk = (int)cnow.brk;
    icount->buf_overrun = (int)cnow.buf_overrun;
    return 0;
}

static void uart_set_termios(tty_struct *tty, const ktermios *old_termios)
{
    uart_state *state = (uart_state *)tty->driver_private;
    unsigned int cflag = tty->termios.c_cflag;
    // Only these input flags, for break and parity handling, concern the hardware; a change to
    // another one, such as ICRNL, does not by itself reach the driver.
    unsigned int iflag_mask = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
    bool sw_changed = false;

    mutex_lock(&state->port.mutex);
    uart_port *uport = uart_port_check(state);
    if (!uport)
        goto out;

    // a driver doing software flow control itself also cares about those
    if (uport->flags & UPF_SOFT_FLOW) {
        iflag_mask |= IXANY | IXON | IXOFF;
        sw_changed = tty->termios.c_cc[VSTART] != old_termios->c_cc[VSTART] ||
                     tty->termios.c_cc[VSTOP] != old_termios->c_cc[VSTOP];
    }
    // Nothing the driver handles has changed, so the hardware is left alone. The speeds are
    // compared apart from c_cflag, because an arbitrary rate can change while its CBAUD code stays
    // the same.
    if ((cflag ^ old_termios->c_cflag) == 0 && tty->termios.c_ospeed == old_termios->c_ospeed &&
        tty->termios.c_ispeed == old_termios->c_ispeed &&
        ((tty->termios.c_iflag ^ old_termios->c_iflag) & iflag_mask) == 0 && !sw_changed)
        goto out;

    uart_change_line_settings(tty, state, old_termios);
    // re-read: the driver may have changed what it could not do
    cflag = tty->termios.c_cflag;

    if ((old_termios->c_cflag & CBAUD) && !(cflag & CBAUD)) {
        // to baud 0: drop the modem lines
        uart_clear_mctrl(uport, TIOCM_RTS | TIOCM_DTR);
    } else if (!(old_termios->c_cflag & CBAUD) && (cflag & CBAUD)) {
        // From baud 0 to a real speed: DTR returns, and RTS too unless hardware flow control is on
        // and the tty is throttled, when raising it would invite input that the tty cannot take
        // yet.
        unsigned int mask = TIOCM_DTR;
        if (!(cflag & CRTSCTS) || !test_bit(TTY_INPUT_THROTTLED, &tty->flags))
            mask |= TIOCM_RTS;
        uart_set_mctrl(uport, mask);
    }
out:
    mutex_unlock(&state->port.mutex);
}

static void uart_set_ldisc(tty_struct *tty)
{
    uart_state *state = (uart_state *)tty->driver_private;
    mutex_lock(&state->port.mutex);
    uart_port *uport = uart_port_check(state);
    if (uport && uport->ops->set_ldisc)
        uport->ops->set_ldisc(uport, &tty->termios);
    mutex_unlock(&state->port.mutex);
}

static void uart_wait_until_sent(tty_struct *tty, int timeout)
{
    uart_state *state = (uart_state *)tty->driver_private;
    uart_port *port = uart_port_ref(state);
    if (!port)
        return;
    if (port->type == PORT_UNKNOWN || port->fifosize == 0) {
        uart_port_deref(port);
        return;
    }
    // poll five times a character, and at least once a jiffy
    unsigned long char_time = nsecs_to_jiffies(port->frame_time / 5);
    if (char_time == 0)
        char_time = 1;
    if (timeout && (unsigned long)timeout < char_time)
        char_time = (unsigned long)timeout;

    // At 115200 baud with 10-bit frames and a 16-byte FIFO, emptying takes 16 * 86806 = 1388896
    // ns; with 20 ms of slack that is about 21.4 ms, and the limit is twice that. A timeout of 0
    // or a longer one is cut to this limit. With CTS flow control the other end may hold output
    // for any time, so the caller's timeout stands and 0 means no limit.
    if (!uart_cts_enabled(port)) {
        // without CTS flow control the FIFO empties in bounded time
        unsigned long fifo_timeout = nsecs_to_jiffies((u64)port->frame_time * port->fifosize +
                                                      20 * NSEC_PER_MSEC);
        if (!fifo_timeout)
            fifo_timeout = 1;
        if (timeout == 0 || (unsigned long)timeout > 2 * fifo_timeout)
            timeout = (int)(2 * fifo_timeout);
    }
    unsigned long expire = jiffies + (unsigned long)timeout;
    while (!port->ops->tx_empty(port)) {
        msleep_interruptible(jiffies_to_msecs(char_time));
        // A signal or the deadline ends the wait early, so returning does not prove that the
        // transmitter is empty.
        if (signal_pending(current))
            break;
        if (timeout && time_after(jiffies, expire))
            break;
    }
    uart_port_deref(port);
}

static void uart_hangup(tty_struct *tty)
{
    uart_state *state = (uart_state *)tty->driver_private;
    tty_port *port = &state->port;

    mutex_lock(&port->mutex);
    uart_port *uport = uart_port_check(state);
    WARN(!uport, "hangup of detached port!\n");
    // Runs whatever the number of openers, which is why open_count is forced to 0 and not
    // decremented. Waiting output is thrown away first, and the port is shut down before the tty
    // is unlinked.
    if (tty_port_active(port)) {
        uart_flush_buffer(tty);
        uart_shutdown(tty, state);
        spin_lock_irq(&port->lock);
        port->open_count = 0;
        spin_unlock_irq(&port->lock);
        tty_port_set_active(port, false);
        tty_port_tty_set(port, nullptr);
        // A console port stays powered, since the kernel still prints through it.
        if (uport && !uart_console(uport))
            uart_change_pm(state, UART_PM_STATE_OFF);
        wake_up_interruptible(&port->open_wait);
        wake_up_interruptible(&port->delta_msr_wait);
    }
    mutex_unlock(&port->mutex);
}

static const tty_operations uart_ops = {
    .install = uart_install,
    .open = uart_open,
    .close = uart_close,
    .write = uart_write,
    .put_char = uart_put_char,
    .flush_chars = uart_flush_chars,
    .write_room = uart_write_room,
    .chars_in_buffer = uart_chars_in_buffer,
    .ioctl = uart_ioctl,
    .set_termios = uart_set_termios,
    .throttle = uart_throttle,
    .unthrottle = uart_unthrottle,
    .stop = uart_stop,
    .start = uart_start,
    .hangup = uart_hangup,
    .break_ctl = uart_break_ctl,
    .flush_buffer = uart_flush_buffer,
    .set_ldisc = uart_set_ldisc,
    .wait_until_sent = uart_wait_until_sent,
    .send_xchar = uart_send_xchar,
    .tiocmget = uart_tiocmget,
    .tiocmset = uart_tiocmset,
    .get_icount = uart_get_icount,
    .get_serial = uart_get_info_user,
    .set_serial = uart_set_info_user,
    .proc_show = uart_proc_show,
};

// ---- tty-port operations ----

static int uart_carrier_raised(tty_port *port)
{
    uart_state *state = container_of(port, uart_state, port);
    uart_port *uport = uart_port_ref(state);
    // a missing port is not worth a hang: report carrier
    if (WARN_ON(!uport))
        return 1;
    unsigned long flags;
    // enable_ms switches on modem-status reporting before the line is read, so a carrier that
    // rises just after the reading can still reach uart_handle_dcd_change and wake the waiting
    // open.
    spin_lock_irqsave(&uport->lock, flags);
    if (uport->ops->enable_ms)
        uport->ops->enable_ms(uport);
    unsigned int mctrl = uport->ops->get_mctrl(uport);
    spin_unlock_irqrestore(&uport->lock, flags);
    uart_port_deref(uport);
    return (mctrl & TIOCM_CAR) != 0;
}

static void uart_dtr_rts(tty_port *port, bool active)
{
    uart_state *state = container_of(port, uart_state, port);
    uart_port *uport = uart_port_ref(state);
    if (!uport)
        return;
    uart_port_dtr_rts(uport, active);
    uart_port_deref(uport);
}

static int uart_port_activate(tty_port *port, tty_struct *tty)
{
    uart_state *state = container_of(port, uart_state, port);
    uart_port *uport = uart_port_check(state);
    // uart_remove_one_port sets UPF_DEAD before it hangs up the line, so a reopen in between is
    // refused here.
    if (!uport || (uport->flags & UPF_DEAD))
        return -ENXIO;
    // start up; a port without hardware still opens (for configuration)
    int ret = uart_startup(tty, state, false);
    // A result of 1 leaves the port open for configuration. It is marked active here so that
    // uart_hangup still cleans it up, and the caller sees success.
    if (ret > 0)
        tty_port_set_active(port, true);
    return ret < 0 ? ret : 0;
}

static void uart_tty_port_shutdown(tty_port *port)
{
    uart_state *state = container_of(port, uart_state, port);
    uart_port *uport = uart_port_check(state);
    if (WARN(!uport, "detached port still initialized!\n"))
        return;
    // Receiving stops first, so that no new input arrives while the rest goes down. The ring is
    // freed after uart_port_shutdown has waited for the handler, and power goes last because the
    // driver's shutdown still needs the hardware.
    spin_lock_irq(&uport->lock);
    uport->ops->stop_rx(uport);
    spin_unlock_irq(&uport->lock);
    uart_port_shutdown(port);
    uport->suspended = 0;
    uart_free_ring(state, uport);
    uart_change_pm(state, UART_PM_STATE_OFF);
}

static const tty_port_operations uart_port_ops = {
    .carrier_raised = uart_carrier_raised,
    .dtr_rts = uart_dtr_rts,
    .shutdown = uart_tty_port_shutdown,
    .activate = uart_port_activate,
};

// ---- registration ----

int uart_register_driver(uart_driver *drv)
{
    BUG_ON(drv->state);
    // Zeroed memory leaves each line's refcount at 0 and uart_port at nullptr, so uart_port_ref
    // reports a detached line until uart_add_one_port attaches a port.
    drv->state = (uart_state *)kcalloc((size_t)drv->nr, sizeof(uart_state), GFP_KERNEL);
    if (!drv->state)
        return -ENOMEM;

    tty_driver *normal = tty_alloc_driver((unsigned int)drv->nr,
                                          TTY_DRIVER_RAW_CAPABLE | TTY_DRIVER_NODES_BY_DRIVER);
    if (IS_ERR(normal)) {
        kfree(drv->state);
        drv->state = nullptr;
        return (int)PTR_ERR(normal);
    }
    drv->tty_driver = normal;
    normal->driver_name = drv->driver_name;
    normal->name = drv->dev_name;
    normal->major = drv->major;
    normal->first_minor = drv->minor;
    normal->type = TTY_DRIVER_TYPE_SERIAL;
    normal->subtype = 1; // normal serial line
    normal->initial_termios = tty_std_termios;
    normal->initial_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
    normal->initial_termios.c_ispeed = normal->initial_termios.c_ospeed = 9600;
    normal->driver_private = drv;
    tty_set_operations(normal, &uart_ops);

    for (int i = 0; i < drv->nr; i++) {
        uart_state *state = drv->state + i;
        tty_port_init(&state->port);
        state->port.ops = &uart_port_ops;
    }

    int retval = tty_register_driver(normal);
    if (retval >= 0)
        return retval;

    // Everything built so far is undone, and drv->state returns to nullptr so that another attempt
    // passes the BUG_ON above.
    for (int i = 0; i < drv->nr; i++)
        tty_port_destroy(&drv->state[i].port);
    tty_driver_kref_put(normal);
    drv->tty_driver = nullptr;
    kfree(drv->state);
    drv->state = nullptr;
    return retval;
}

void uart_unregister_driver(uart_driver *drv)
{
    tty_driver *p = drv->tty_driver;
    // The state array goes last, as the tty ports live in it. Ports must have been removed before
    // this call, because uport->state points into the same array.
    tty_unregister_driver(p);
    tty_driver_kref_put(p);
    for (int i = 0; i < drv->nr; i++)
        tty_port_destroy(&drv->state[i].port);
    kfree(drv->state);
    drv->state = nullptr;
    drv->tty_driver = nullptr;
}

tty_driver *uart_console_device(console *co, int *index)
{
    uart_driver *p = (uart_driver *)co->data;
    *index = co->index;
    return p->tty_driver;
}

uart_port *uart_get_console(uart_port *ports, int nr, console *co)
{
    // The requested index stands if it names a port with an address. Otherwise the first such port
    // is taken: index -1 with only ports[2] mapped gives 2. If no port has an address, index
    // becomes nr and the result is nullptr.
    int idx = co->index;
    if (idx < 0 || idx >= nr || (!ports[idx].iobase && !ports[idx].membase)) {
        for (idx = 0; idx < nr; idx++)
            if (ports[idx].iobase || ports[idx].membase)
                break;
    }
    co->index = (short)idx;
    return idx < nr ? &ports[idx] : nullptr;
}

static void uart_report_port(uart_driver *drv, uart_port *port)
{
    char address[64];
    switch (port->iotype) {
    case UPIO_PORT:
        snprintf(address, sizeof(address), "I/O 0x%lx", port->iobase);
        break;
    case UPIO_HUB6:
        snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", port->iobase, port->hub6);
        break;
    case UPIO_MEM:
    case UPIO_MEM16:
    case UPIO_MEM32:
    case UPIO_MEM32BE:
    case UPIO_AU:
    case UPIO_TSI:
        snprintf(address, sizeof(address), "MMIO 0x%llx", (unsigned long long)port->mapbase);
        break;
    default:
        strscpy(address, "*unknown*", sizeof(address));
        break;
    }
    const char *type = port->ops->type ? port->ops->type(port) : nullptr;
    // The base rate is the clock divided by 16: 1843200 Hz gives 115200. With UPF_MAGIC_MULTIPLIER
    // the divisors 8 and 4 add 230400 and 460800.
    pr_info("%s%s%s at %s (irq = %u, base_baud = %u) is a %s\n", port->dev ? dev_name(port->dev) : "",
            port->dev ? ": " : "", port->name, address, port->irq, port->uartclk / 16,
            type ? type : "unknown");
    if (port->flags & UPF_MAGIC_MULTIPLIER)
        pr_info("%s%s%s extra baud rates supported: %u, %u", port->dev ? dev_name(port->dev) : "",
                port->dev ? ": " : "", port->name, port->uartclk / 8, port->uartclk / 4);
}

static void uart_configure_port(uart_driver *drv, uart_state *state, uart_port *port)
{
    // a port without an address is not configured (and reports nothing)
    if (!port->iobase && !port->mapbase && !port->membase)
        return;

    int flags = 0;
    if (port->flags & UPF_AUTO_IRQ)
        flags |= UART_CONFIG_IRQ;
    if (port->flags & UPF_BOOT_AUTOCONF) {
        // Unless the type is fixed, the driver is asked to probe it. If config_port finds nothing
        // and leaves PORT_UNKNOWN, the block below is skipped and no console is registered.
        if (!(port->flags & UPF_FIXED_TYPE)) {
            port->type = PORT_UNKNOWN;
            flags |= UART_CONFIG_TYPE;
        }
        // the console prints through this port meanwhile
        if (uart_console(port))
            console_lock();
        port->ops->config_port(port, flags);
        if (uart_console(port))
            console_unlock();
    }

    if (port->type != PORT_UNKNOWN) {
        uart_report_port(drv, port);
        uart_change_pm(state, UART_PM_STATE_ON);

        unsigned long lflags;
        spin_lock_irqsave(&port->lock, lflags);
        port->mctrl &= TIOCM_DTR;
        if (!(port->rs485.flags & SER_RS485_ENABLED))
            port->ops->set_mctrl(port, port->mctrl);
        spin_unlock_irqrestore(&port->lock, lflags);

        (void)uart_rs485_config(port); // a refused setting is cleared there

        if (port->cons && !(port->cons->flags & CON_ENABLED))
            register_console(port->cons);
        if (!uart_console(port))
            uart_change_pm(state, UART_PM_STATE_OFF);
    }
}

int uart_add_one_port(uart_driver *drv, uart_port *uport)
{
    if (uport->line >= (unsigned int)drv->nr)
        return -EINVAL;

    uart_state *state = drv->state + uport->line;
    tty_port *port = &state->port;
    int ret = 0;

    // port_mutex is taken before the line's own mutex, the same order as in uart_remove_one_port;
    // opposite orders could deadlock.
    mutex_lock(&port_mutex);
    mutex_lock(&port->mutex);
    if (state->uart_port) {
        ret = -EINVAL;
        goto out;
    }

    atomic_set(&state->refcount, 1);
    init_waitqueue_head(&state->remove_wait);
    state->uart_port = uport;
    uport->state = state;
    state->pm_state = UART_PM_STATE_UNDEFINED;
    uport->cons = drv->cons;
    uport->minor = (unsigned int)drv->tty_driver->first_minor + uport->line;
    uport->name = kasprintf(GFP_KERNEL, "%s%u", drv->dev_name,
                            (unsigned int)drv->tty_driver->name_offset + uport->line);
    if (!uport->name) {
        ret = -ENOMEM;
        goto out;
    }

    // the lock of an enabled console is in use already
    if (!uart_console_enabled(uport))
        spin_lock_init(&uport->lock);
    if (uport->cons && uport->dev)
        of_console_check(uport->dev->of_node, uport->cons->name, (int)uport->line);

    tty_port_link_device(port, drv->tty_driver, uport->line);
    uart_configure_port(drv, state, uport);
    port->is_console = uart_console(uport);

    {
        // The array ends with a null entry, which kcalloc provides: two slots hold the core's
        // group and the end mark, and a port with its own group needs a third. Without one, slot 1
        // is assigned nullptr, the end mark itself. The inner braces keep the earlier goto
        // statements from jumping over initialised variables, which C++ forbids.
        int num_groups = 2;
        if (uport->attr_group)
            num_groups++;
        uport->tty_groups = (const attribute_group **)kcalloc((size_t)num_groups,
                                                              sizeof(*uport->tty_groups), GFP_KERNEL);
        if (!uport->tty_groups) {
            ret = -ENOMEM;
            goto out;
        }
        uport->tty_groups[0] = &uart_tty_dev_attr_group;
        uport->tty_groups[1] = uport->attr_group;
    }

    {
        device *tty_dev = tty_port_register_device_attr_serdev(port, drv->tty_driver, uport->line,
                                                               uport->dev, port, uport->tty_groups);
        // FIXME: mark the line's device wake-capable once power management
        // keeps wake-up state.
        if (!IS_ERR(tty_dev)) {
        } else if (uport->dev) {
            // Only reported: ret stays 0 and the port stays attached, so a console on it is not
            // taken away.
            dev_err(uport->dev, "Cannot register tty device on line %u\n", uport->line);
        } else {
            pr_err("Cannot register tty device on line %u\n", uport->line);
        }
    }
    // Cleared last, since uart_port_activate refuses a port with this flag; one that was removed
    // before still carries it.
    uport->flags &= ~UPF_DEAD;
out:
    mutex_unlock(&port->mutex);
    mutex_unlock(&port_mutex);
    return ret;
}

int uart_remove_one_port(uart_driver *drv, uart_port *uport)
{
    uart_state *state = drv->state + uport->line;
    tty_port *port = &state->port;
    int ret = 0;

    mutex_lock(&port_mutex);
    mutex_lock(&port->mutex);
    uart_port *uart_port = uart_port_check(state);
    if (uart_port != uport)
        dev_alert(uport->dev, "Removing wrong port: %p != %p\n", uart_port, uport);
    if (!uart_port) {
        mutex_unlock(&port->mutex);
        ret = -EINVAL;
        goto out;
    }
    // Set under the mutex, which is then released because the hangup below leads to uart_hangup,
    // and that takes the same mutex.
    uport->flags |= UPF_DEAD;
    mutex_unlock(&port->mutex);

    tty_port_unregister_device(port, drv->tty_driver, uport->line);
    tty_port_tty_vhangup(port);
    if (uart_console(uport))
        unregister_console(uport->cons);
    if (uport->type != PORT_UNKNOWN && uport->ops->release_port)
        uport->ops->release_port(uport);
    kfree(uport->tty_groups);
    uport->tty_groups = nullptr;
    kfree(uport->name);
    uport->name = nullptr;
    // Calls that still get hold of the port now see an unknown type, and those that test it, such
    // as uart_break_ctl, leave the hardware alone.
    uport->type = PORT_UNKNOWN;

    mutex_lock(&port->mutex);
    // Gives up the attachment's own reference, then waits for the calls in progress; at 0 no new
    // reference can be taken. Only after that may uart_port be cleared, and the caller must not
    // free uport before this function returns.
    WARN_ON(atomic_dec_return(&state->refcount) < 0);
    wait_event(state->remove_wait, !atomic_read(&state->refcount));
    state->uart_port = nullptr;
    mutex_unlock(&port->mutex);
out:
    mutex_unlock(&port_mutex);
    return ret;
}

bool uart_match_port(const uart_port *port1, const uart_port *port2)
{
    // Two ports are the same when they reach their registers the same way and at the same address.
    // Hub6 ports can share one I/O base, so hub6 must agree too. An access type not listed does
    // not match.
    if (port1->iotype != port2->iotype)
        return false;
    switch (port1->iotype) {
    case UPIO_PORT:
        return port1->iobase == port2->iobase;
    case UPIO_HUB6:
        return port1->iobase == port2->iobase && port1->hub6 == port2->hub6;
    case UPIO_MEM:
    case UPIO_MEM16:
    case UPIO_MEM32:
    case UPIO_MEM32BE:
    case UPIO_AU:
    case UPIO_TSI:
        return port1->mapbase == port2->mapbase;
    }
    return false;
}

// ---- calls from interrupt handlers ----

void uart_handle_dcd_change(uart_port *uport, bool active)
{
    tty_port *port = &uport->state->port;
    tty_struct *tty = port->tty;
    // The reference keeps the line discipline in place during the call. There may be no tty or no
    // discipline; counting and the wake-up go on without them.
    tty_ldisc *ld = tty ? tty_ldisc_ref(tty) : nullptr;
    if (ld) {
        if (ld->ops->carrier_change)
            ld->ops->carrier_change(tty, active);
        tty_ldisc_deref(ld);
    }
    uport->icount.dcd++;
    // The bit is set when CLOCAL is off, see uart_change_line_settings. A rising carrier lets
    // waiting opens proceed, a falling one hangs up the line.
    if (uport->status & UPSTAT_DCD_ENABLE) {
        if (active)
            wake_up_interruptible(&port->open_wait);
        else if (tty)
            tty_hangup(tty);
    }
}

void uart_handle_cts_change(uart_port *uport, bool active)
{
    uport->icount.cts++;
    if (uart_softcts_mode(uport)) {
        // Acts on a change only: a falling CTS stops a running transmitter, a rising one restarts
        // a stopped one and wakes writers. A repeated report in the same state just adds to the
        // count. The rest of the core calls start_tx and stop_tx under the port lock, so the
        // caller should hold it here.
        if (uport->hw_stopped) {
            if (active) {
                uport->hw_stopped = 0;
                uport->ops->start_tx(uport);
                uart_write_wakeup(uport);
            }
        } else if (!active) {
            uport->hw_stopped = 1;
            uport->ops->stop_tx(uport);
        }
    }
}

void uart_insert_char(uart_port *port, unsigned int status, unsigned int overrun, unsigned int ch,
                      unsigned int flag)
{
    tty_port *tport = &port->state->port;
    // Overrun is masked out because it says nothing against the character at hand. Take overrun
    // 0x02 and an ignore mask of 0x04: status 0x02 stores ch and then a 0 marked TTY_OVERRUN,
    // status 0x04 stores nothing, and status 0 stores ch alone. buf_overrun counts what the flip
    // buffer did not take.
    if ((status & port->ignore_status_mask & ~overrun) == 0)
        if (tty_insert_flip_char(tport, (u8)ch, (u8)flag) == 0)
            ++port->icount.buf_overrun;
    // an overrun comes after the character that was received
    if (status & ~port->ignore_status_mask & overrun)
        if (tty_insert_flip_char(tport, 0, TTY_OVERRUN) == 0)
            ++port->icount.buf_overrun;
}

void uart_xchar_out(uart_port *uport, int offset)
{
    // The slot is cleared once written, so that the character goes out a single time. The driver
    // must have set serial_out.
    uport->serial_out(uport, offset, uport->x_char);
    uport->icount.tx++;
    uport->x_char = 0;
}

// ---- suspend and resume ----

int uart_suspend_port(uart_driver *drv, uart_port *uport)
{
    uart_state *state = drv->state + uport->line;
    tty_port *port = &state->port;

    mutex_lock(&port->mutex);
    // A console that must keep printing through suspend stays powered and only stops receiving,
    // and that only if the driver has start_rx, with which uart_resume_port turns reception on
    // again.
    if (!console_suspend_enabled && uart_console(uport)) {
        if (uport->ops->start_rx) {
            spin_lock_irq(&uport->lock);
            uport->ops->stop_rx(uport);
            spin_unlock_irq(&uport->lock);
        }
        goto unlock;
    }
    uport->suspended = 1;
    if (tty_port_initialized(port)) {
        // This flag records that resume has to start the port again. The initialized flag is
        // cleared with it, so a hangup during suspend does not shut the hardware down a second
        // time.
        set_bit(TTY_PORT_SUSPENDED, &port->internal_flags);
        tty_port_set_initialized(port, false);
        spin_lock_irq(&uport->lock);
        uport->ops->stop_tx(uport);
        if (!(uport->rs485.flags & SER_RS485_ENABLED))
            uport->ops->set_mctrl(uport, 0);
        // The wanted modem lines are set aside and put back after shutdown, for uart_resume_port
        // to drive them again.
        unsigned int mctrl = uport->mctrl;
        uport->mctrl = 0;
        uport->ops->stop_rx(uport);
        spin_unlock_irq(&uport->lock);

        int tries;
        // Gives the transmitter up to three sleeps of 10 ms to empty. A stuck one is reported and
        // shut down anyway, so that suspend does not hang on it.
        for (tries = 3; !uport->ops->tx_empty(uport) && tries; tries--)
            msleep(10);
        if (!tries)
            dev_err(uport->dev, "%s: Unable to drain transmitter\n", uport->name);
        uport->ops->shutdown(uport);
        uport->mctrl = mctrl;
    }
    if (uart_console(uport))
        console_stop(uport->cons);
    uart_change_pm(state, UART_PM_STATE_OFF);
unlock:
    mutex_unlock(&port->mutex);
    return 0;
}

int uart_resume_port(uart_driver *drv, uart_port *uport)
{
    uart_state *state = drv->state + uport->line;
    tty_port *port = &state->port;

    mutex_lock(&port->mutex);
    uport->suspended = 0;

    if (uart_console(uport)) {
        ktermios termios = {};
        // The console's stored settings win over those of the open tty. They are not cleared here,
        // so the next uart_port_startup still finds them.
        if (port->tty && termios.c_cflag == 0)
            termios = port->tty->termios;
        if (uport->cons->cflag) {
            termios.c_cflag = (u32)uport->cons->cflag;
            termios.c_ispeed = uport->cons->ispeed;
            termios.c_ospeed = uport->cons->ospeed;
        }
        if (console_suspend_enabled)
            uart_change_pm(state, UART_PM_STATE_ON);
        uport->ops->set_termios(uport, &termios, nullptr);
        if (!console_suspend_enabled && uport->ops->start_rx) {
            spin_lock_irq(&uport->lock);
            uport->ops->start_rx(uport);
            spin_unlock_irq(&uport->lock);
        }
        if (console_suspend_enabled)
            console_start(uport->cons);
    }

    if (test_bit(TTY_PORT_SUSPENDED, &port->internal_flags)) {
        uart_change_pm(state, UART_PM_STATE_ON);
        spin_lock_irq(&uport->lock);
        // The modem lines stay low until startup has succeeded; the saved mctrl is driven only
        // after the line settings are back.
        if (!(uport->rs485.flags & SER_RS485_ENABLED))
            uport->ops->set_mctrl(uport, 0);
        spin_unlock_irq(&uport->lock);
        if (console_suspend_enabled || !uart_console(uport)) {
            tty_struct *tty = port->tty;
            int ret = uport->ops->startup(uport);
            if (ret == 0) {
                if (tty)
                    uart_change_line_settings(tty, state, nullptr);
                spin_lock_irq(&uport->lock);
                if (!(uport->rs485.flags & SER_RS485_ENABLED))
                    uport->ops->set_mctrl(uport, uport->mctrl);
                // Sends what was left in the ring when uart_suspend_port stopped the transmitter.
                uport->ops->start_tx(uport);
                spin_unlock_irq(&uport->lock);
                tty_port_set_initialized(port, true);
            } else {
                // The initialized flag is still clear, so this does not call the driver's shutdown
                // for hardware that did not start; it marks an open tty with TTY_IO_ERROR and
                // frees the ring.
                uart_shutdown(tty, state);
            }
        }
        clear_bit(TTY_PORT_SUSPENDED, &port->internal_flags);
    }
    mutex_unlock(&port->mutex);
    return 0;
}
