// Serial port configuration as users see it: the serial-info record
// (TIOCGSERIAL/TIOCSSERIAL through the tty core's get_serial and
// set_serial), the serial ioctls (re-detection, modem-line waits, the
// transmitter state, RS-485 and ISO 7816 settings), the sysfs attributes of
// every line's tty device and the per-driver /proc table.
//
// Locking: the tty's termios_rwsem (for writing) is taken before the line's
// port mutex by set-serial, re-detection and TIOCSRS485; the RS-485 and
// ISO 7816 hooks run under the port lock with interrupts off.
#include "serial_core_internal.h"
#include <ovrel/capability.h>
#include <ovrel/console.h>
#include <ovrel/device.h>
#include <ovrel/errno.h>
#include <ovrel/irq.h>
#include <ovrel/jiffies.h>
#include <ovrel/kstrtox.h>
#include <ovrel/printk.h>
#include <ovrel/property.h>
#include <ovrel/ratelimit.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/seq_file.h>
#include <ovrel/string.h>
#include <ovrel/sysfs.h>
#include <ovrel/tty.h>
#include <ovrel/uaccess.h>
#include <uapi/ovrel/serial.h>

// Modem-status bits of the counters' wait.
#define UART_TIOCM_WAIT_MASK (TIOCM_RNG | TIOCM_DSR | TIOCM_CD | TIOCM_CTS)

// Turns port settings into records, attribute text and table lines for user space, and applies the
// changes user space asks for. A tty leads to its uart_state through driver_private, a sysfs
// device leads to the embedded tty_port through its drvdata, and both paths end at
// state->uart_port. That pointer can be null, so the code looks it up under the port mutex, or
// takes a reference with uart_port_ref, before using it. Changes are checked first and then handed
// to the driver's hooks; moving or re-detecting a port also shuts it down and starts it again.
static uart_state *tty_uart_state(tty_struct *tty) { return (uart_state *)tty->driver_private; }

// ---- the serial-info record ----

static int uart_get_info(tty_port *port, serial_struct *retinfo)
{
    // Takes the port mutex itself, so a caller must not already hold it.
    uart_state *state = container_of(port, uart_state, port);
    // Cleared before the port check, so a caller that ignores -EIO, as the sysfs attributes do,
    // still reads zeros and not stack contents.
    memset(retinfo, 0, sizeof(*retinfo));
    guard<mutex> g(&port->mutex);
    uart_port *uport = state->uart_port;
    if (!uport)
        return -EIO;
    retinfo->type = (int)uport->type;
    retinfo->line = (int)uport->line;
    retinfo->port = (unsigned int)uport->iobase;
    // The I/O base is split over two 32-bit fields: 0x1000003F8 gives port 0x3F8 and port_high 1.
    // uart_set_info joins them again.
    retinfo->port_high = (unsigned int)((u64)uport->iobase >> 32);
    retinfo->irq = (int)uport->irq;
    retinfo->flags = (int)(unsigned int)uport->flags;
    retinfo->xmit_fifo_size = (int)uport->fifosize;
    // The rate at divisor 1: a clock of 1843200 gives 115200. The division drops any remainder, so
    // a clock that is not a multiple of 16 can't be rebuilt exactly from this field.
    retinfo->baud_base = (int)(uport->uartclk / 16);
    // Both times are reported in hundredths of a second, so 500 ms becomes 50.
    // TTY_PORT_DRAIN_NO_WAIT is a marker and not a time, so it passes through unscaled here and in
    // uart_set_info.
    retinfo->close_delay = (unsigned short)(jiffies_to_msecs(port->close_wake_delay) / 10);
    retinfo->closing_wait = port->drain_timeout == TTY_PORT_DRAIN_NO_WAIT
                                ? TTY_PORT_DRAIN_NO_WAIT
                                : (unsigned short)(jiffies_to_msecs(port->drain_timeout) / 10);
    retinfo->custom_divisor = (int)uport->custom_divisor;
    retinfo->hub6 = uport->hub6;
    retinfo->io_type = (char)uport->iotype;
    retinfo->iomem_reg_shift = uport->regshift;
    retinfo->iomem_base = (unsigned char *)(unsigned long)uport->mapbase;
    return 0;
}

int uart_get_info_user(tty_struct *tty, serial_struct *ss)
{
    uart_state *state = tty_uart_state(tty);
    return uart_get_info(&state->port, ss) < 0 ? -EIO : 0;
}

// Checks the request, moves the port if its address, type or interrupt changes, stores the
// remaining settings, then either reapplies the line settings or starts the port. Besides the
// mutex, uart_set_info_user holds termios_rwsem for writing around the call, because line settings
// may be reprogrammed here.
static int uart_set_info(tty_struct *tty, tty_port *port, uart_state *state, serial_struct *new_info)
    __requires(port->mutex)
{
    uart_port *uport = state->uart_port;
    unsigned long new_port = new_info->port;
    // With a 32-bit long the upper half is ignored, as a shift by 32 would be undefined there.
    if (sizeof(unsigned long) > 4)
        new_port += (unsigned long)new_info->port_high << 32;
    // Hundredths of a second back to jiffies: 50 means 500 ms.
    unsigned int new_close_delay = (unsigned int)msecs_to_jiffies(new_info->close_delay * 10U);
    unsigned int new_closing_wait = new_info->closing_wait == TTY_PORT_DRAIN_NO_WAIT
                                        ? TTY_PORT_DRAIN_NO_WAIT
                                        : (unsigned int)msecs_to_jiffies(new_info->closing_wait * 10U);

    bool change_irq = false, change_port = false;
    // On a fixed port both change flags stay false, so a different address, type or interrupt in
    // the request is ignored and not refused.
    if (!(uport->flags & UPF_FIXED_PORT)) {
        // The product is 32 bits wide, so zero results from a baud_base of 0 and also from
        // 0x10000000, which wraps. A zero clock would make uart_get_divisor return 0.
        unsigned int uartclk = (unsigned int)new_info->baud_base * 16;
        if (uartclk == 0)
            return -EINVAL;
        change_irq = (unsigned int)new_info->irq != uport->irq;
        change_port = new_port != uport->iobase ||
                      (unsigned long)new_info->iomem_base != uport->mapbase ||
                      new_info->hub6 != uport->hub6 || (unsigned char)new_info->io_type != uport->iotype ||
                      new_info->iomem_reg_shift != uport->regshift || (unsigned int)new_info->type != uport->type;
    }

    // Kept so that the end of the function can tell whether the speed selection or the divisor
    // really changed.
    upf_t old_flags = uport->flags;
    upf_t new_flags = (upf_t)(unsigned int)new_info->flags;
    unsigned int old_custom_divisor = uport->custom_divisor;
    int retval;

    // Without CAP_SYS_ADMIN a caller may change just the UPF_USR_MASK flags and the custom
    // divisor. Everything else compared here has to match the current value, or the request fails
    // before anything is stored. A FIFO size of 0 means "leave it alone" and passes.
    if (!capable(CAP_SYS_ADMIN)) {
        if (change_irq || change_port || (unsigned int)new_info->baud_base != uport->uartclk / 16 ||
            new_close_delay != port->close_wake_delay || new_closing_wait != port->drain_timeout ||
            (new_info->xmit_fifo_size && (unsigned int)new_info->xmit_fifo_size != uport->fifosize) ||
            ((old_flags ^ new_flags) & ~UPF_USR_MASK) != 0)
            return -EPERM;
        uport->flags = (uport->flags & ~UPF_USR_MASK) | (new_flags & UPF_USR_MASK);
        uport->custom_divisor = (unsigned int)new_info->custom_divisor;
        goto check_and_exit;
    }

    // FIXME: the kernel lock-down check of serial-port changes comes with
    // the security framework.
    if (uport->ops->verify_port) {
        // The driver can veto the record while the port is still untouched.
        retval = uport->ops->verify_port(uport, new_info);
        if (retval)
            return retval;
    }
    // These limits hold for fixed ports too, although their interrupt and clock are not taken from
    // the record.
    if (new_info->irq < 0 || new_info->irq >= nr_irqs || new_info->baud_base < 9600)
        return -EINVAL;

    if (change_port || change_irq) {
        // Only the one opener may move the port.
        spin_lock_irq(&port->lock);
        // The caller's own open counts as one, and openers still blocked in open count as well, so
        // a total above 1 means somebody else is using the line.
        int users = port->open_count + port->blocked_openers;
        spin_unlock_irq(&port->lock);
        if (users > 1)
            return -EBUSY;
        // The port has to be stopped before its address or interrupt changes under it. The
        // uart_startup at the end of the function brings it back up with the new values.
        uart_shutdown(tty, state);
    }

    if (change_port) {
        // Saved for the roll-back when the new region can't be claimed.
        unsigned long old_iobase = uport->iobase;
        phys_addr_t old_mapbase = uport->mapbase;
        unsigned int old_type = uport->type;
        unsigned char old_hub6 = uport->hub6, old_iotype = uport->iotype, old_shift = uport->regshift;

        // Must come before the new values are stored, since release_port gets just the uart_port
        // and has to find the old address in it. PORT_UNKNOWN has no claimed region to give back.
        if (old_type != PORT_UNKNOWN && uport->ops->release_port)
            uport->ops->release_port(uport);
        uport->iobase = new_port;
        uport->type = (unsigned int)new_info->type;
        uport->hub6 = (unsigned char)new_info->hub6;
        uport->iotype = (unsigned char)new_info->io_type;
        uport->regshift = (unsigned char)new_info->iomem_reg_shift;
        uport->mapbase = (phys_addr_t)(unsigned long)new_info->iomem_base;

        if (uport->type != PORT_UNKNOWN && uport->ops->request_port) {
            // The hook reads the new address from the port, so the fields are filled in before the
            // claim and restored if it fails.
            retval = uport->ops->request_port(uport);
            if (retval) {
                // Put the old settings back and try to get the old port.
                uport->iobase = old_iobase;
                uport->type = old_type;
                uport->hub6 = old_hub6;
                uport->iotype = old_iotype;
                uport->regshift = old_shift;
                uport->mapbase = old_mapbase;
                if (old_type != PORT_UNKNOWN) {
                    // If even the old region is gone, the type drops to PORT_UNKNOWN. Later calls
                    // then skip release_port for a region that isn't held, and nothing tries to
                    // start the port.
                    if (uport->ops->request_port(uport))
                        uport->type = PORT_UNKNOWN;
                    return -EBUSY;
                }
                // The port had no region before, so there is nothing to win back and the hook's
                // own error is returned instead of -EBUSY.
                return retval;
            }
        }
    }

    if (change_irq)
        uport->irq = (unsigned int)new_info->irq;
    if (!(uport->flags & UPF_FIXED_PORT))
        uport->uartclk = (unsigned int)new_info->baud_base * 16;
    // Bits outside UPF_CHANGE_MASK keep their present value, whatever the record says about them.
    uport->flags = (uport->flags & ~UPF_CHANGE_MASK) | (new_flags & UPF_CHANGE_MASK);
    uport->custom_divisor = (unsigned int)new_info->custom_divisor;
    port->close_wake_delay = new_close_delay;
    port->drain_timeout = new_closing_wait;
    if (new_info->xmit_fifo_size)
        uport->fifosize = (unsigned int)new_info->xmit_fifo_size;

check_and_exit:
    // Without a known type there is no hardware to program or start; the stored settings are all
    // the request achieves.
    if (uport->type == PORT_UNKNOWN)
        return 0;
    if (tty_port_initialized(port)) {
        // The UPF_SPD_MASK bits choose the rate that uart_get_baud_rate puts in place of 38400,
        // and the divisor is what uart_get_divisor returns for UPF_SPD_CUST. Neither reaches the
        // hardware until the line settings are applied again. The XOR is non-zero when a speed bit
        // differs between the old and new flags.
        if (((old_flags ^ uport->flags) & UPF_SPD_MASK) || old_custom_divisor != uport->custom_divisor) {
            if (uport->flags & UPF_SPD_MASK) {
                // One limit for all ports together: at most 10 notices in 5 seconds.
                static DEFINE_RATELIMIT_STATE(depr, 5 * HZ, 10);
                if (__ratelimit(&depr))
                    dev_notice(uport->dev, "%s sets custom speed on %s. This is deprecated.\n",
                               current->comm, tty_name(port->tty));
            }
            uart_change_line_settings(tty, state, nullptr);
        }
        return 0;
    }
    // Reached when the port is not marked initialized, for instance after the shutdown above.
    retval = uart_startup(tty, state, true);
    if (retval == 0)
        tty_port_set_initialized(port, true);
    // A positive result counts as success for the caller, but the initialized mark is set for 0
    // alone.
    return retval > 0 ? 0 : retval;
}

// The attached port is looked up after both locks are taken, so it stays the same for the whole
// change; a line without one gives -EIO.
int uart_set_info_user(tty_struct *tty, serial_struct *ss)
{
    uart_state *state = tty_uart_state(tty);
    tty_port *port = &state->port;
    down_write(&tty->termios_rwsem);
    mutex_lock(&port->mutex);
    int retval = state->uart_port ? uart_set_info(tty, port, state, ss) : -EIO;
    mutex_unlock(&port->mutex);
    up_write(&tty->termios_rwsem);
    return retval;
}

// ---- RS-485 ----

static int uart_check_rs485_flags(uart_port *port, const serial_rs485 *rs485)
{
    // The legacy flags pass even if the port lacks them, and uart_sanitize_serial_rs485 drops them
    // later without an error. Any other flag the port doesn't list is refused with -EINVAL.
    u32 flags = rs485->flags;
    const u32 legacy = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND |
                       SER_RS485_RX_DURING_TX | SER_RS485_TERMINATE_BUS;
    if (flags & ~(legacy | port->rs485_supported.flags))
        return -EINVAL;
    // The receive and destination address flags have a meaning only in address mode, so each needs
    // SER_RS485_ADDRB as well.
    if ((flags & (SER_RS485_ADDR_RECV | SER_RS485_ADDR_DEST)) && !(flags & SER_RS485_ADDRB))
        return -EINVAL;
    // An address without its flag is refused and not ignored, so the caller learns that it would
    // have no effect.
    if (rs485->addr_recv && !(flags & SER_RS485_ADDR_RECV))
        return -EINVAL;
    if (rs485->addr_dest && !(flags & SER_RS485_ADDR_DEST))
        return -EINVAL;
    return 0;
}

// Forces one delay into what the port can do: 0 if it has no such delay, otherwise at most
// RS485_MAX_RTS_DELAY. The message for an unsupported delay is formatted with name and line; the
// clamp message also takes the delay, so its format needs a third conversion.
static void uart_sanitize_rs485_delay(uart_port *port, u32 *delay, bool supported, const char *unsupported_msg,
                                      const char *clamp_msg, rate_limit_state *rs_unsupported,
                                      rate_limit_state *rs_clamped)
{
    if (!supported) {
        // A requested delay of 0 needs no support, so it causes no warning.
        if (*delay && __ratelimit(rs_unsupported))
            dev_warn(port->dev, unsupported_msg, port->name, port->line);
        *delay = 0;
    } else if (*delay > RS485_MAX_RTS_DELAY) {
        *delay = RS485_MAX_RTS_DELAY;
        // The delay has already been replaced, so the message shows the value in use and not the
        // one asked for.
        if (__ratelimit(rs_clamped))
            dev_warn(port->dev, clamp_msg, port->name, port->line, *delay);
    }
}

// Rewrites the settings in place so that the driver hook sees a consistent set. It corrects and
// warns but can't fail; uart_check_rs485_flags does the refusing for user requests.
static void uart_sanitize_serial_rs485(uart_port *port, serial_rs485 *rs485)
{
    u32 supported = port->rs485_supported.flags;
    // Disabled settings are wiped completely, so stale delays or addresses don't survive in the
    // stored copy.
    if (!(rs485->flags & SER_RS485_ENABLED)) {
        memset(rs485, 0, sizeof(*rs485));
        return;
    }
    rs485->flags &= supported;

    // Exactly one of the RTS polarities.
    if (!(rs485->flags & SER_RS485_RTS_ON_SEND) == !(rs485->flags & SER_RS485_RTS_AFTER_SEND)) {
        // The two negations compare equal when both polarity flags are set or both are clear.
        // Unsupported flags were masked off just before, so asking only for a polarity the port
        // lacks ends up here too.
        static DEFINE_RATELIMIT_STATE(rs_rts, 5 * HZ, 10);
        // RTS_ON_SEND wins whenever the port supports it, even if the request had both flags.
        if (supported & SER_RS485_RTS_ON_SEND) {
            rs485->flags |= SER_RS485_RTS_ON_SEND;
            rs485->flags &= ~SER_RS485_RTS_AFTER_SEND;
            if (__ratelimit(&rs_rts))
                dev_warn(port->dev, "%s (%d): invalid RTS setting, using RTS_ON_SEND instead\n", port->name,
                         port->line);
        } else {
            rs485->flags |= SER_RS485_RTS_AFTER_SEND;
            rs485->flags &= ~SER_RS485_RTS_ON_SEND;
            if (__ratelimit(&rs_rts))
                dev_warn(port->dev, "%s (%d): invalid RTS setting, using RTS_AFTER_SEND instead\n",
                         port->name, port->line);
        }
    }

    // Each message has its own limit, so a flood of one kind doesn't silence the others. The
    // limits are shared by all ports.
    static DEFINE_RATELIMIT_STATE(rs_before_unsupported, 5 * HZ, 10);
    static DEFINE_RATELIMIT_STATE(rs_before_clamped, 5 * HZ, 10);
    static DEFINE_RATELIMIT_STATE(rs_after_unsupported, 5 * HZ, 10);
    static DEFINE_RATELIMIT_STATE(rs_after_clamped, 5 * HZ, 10);
    uart_sanitize_rs485_delay(port, &rs485->delay_rts_before_send,
                              port->rs485_supported.delay_rts_before_send != 0,
                              "%s (%d): RTS delay before sending not supported\n",
                              "%s (%d): RTS delay before sending clamped to %u ms\n", &rs_before_unsupported,
                              &rs_before_clamped);
    uart_sanitize_rs485_delay(port, &rs485->delay_rts_after_send,
                              port->rs485_supported.delay_rts_after_send != 0,
                              "%s (%d): RTS delay after sending not supported\n",
                              "%s (%d): RTS delay after sending clamped to %u ms\n", &rs_after_unsupported,
                              &rs_after_clamped);
    // The record is stored in the port and copied back to the user, so whatever the caller left in
    // the padding is removed.
    memset(rs485->padding0, 0, sizeof(rs485->padding0));
    memset(rs485->padding1, 0, sizeof(rs485->padding1));
}

static void uart_set_rs485_termination(uart_port *port, const serial_rs485 *rs485)
{
    // FIXME: the bus-termination GPIO is driven here once GPIOs exist.
    (void)port;
    (void)rs485;
}

// Applies the settings already stored in the port, for example those uart_get_rs485_mode read from
// the device properties. It takes the port lock itself, so it must be called without it.
int uart_rs485_config(uart_port *port)
{
    serial_rs485 *rs485 = &port->rs485;
    if (!(rs485->flags & SER_RS485_ENABLED))
        return 0;
    uart_sanitize_serial_rs485(port, rs485);
    uart_set_rs485_termination(port, rs485);
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    // No user termios is involved here, so the hook gets a null one and must cope with that. A
    // port without a hook counts as success.
    int ret = port->rs485_config ? port->rs485_config(port, nullptr, rs485) : 0;
    spin_unlock_irqrestore(&port->lock, flags);
    // After a failure the stored settings read as disabled, so they don't claim a mode the
    // hardware refused.
    if (ret)
        memset(rs485, 0, sizeof(*rs485));
    return ret;
}

static int uart_get_rs485_config(uart_port *port, serial_rs485 __user *rs485)
{
    // Copied to the stack under the lock and to the user after it, because copy_to_user may fault
    // and sleep, which is not allowed under a spinlock.
    serial_rs485 aux;
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    aux = port->rs485;
    spin_unlock_irqrestore(&port->lock, flags);
    return copy_to_user(rs485, &aux, sizeof(aux)) ? -EFAULT : 0;
}

static int uart_set_rs485_config(tty_struct *tty, uart_port *port, serial_rs485 __user *rs485_user)
{
    // A port without RS-485 answers as if the ioctl didn't exist, before the user's buffer is
    // read.
    if (!(port->rs485_supported.flags & SER_RS485_ENABLED))
        return -ENOTTY;
    serial_rs485 rs485;
    if (copy_from_user(&rs485, rs485_user, sizeof(rs485)))
        return -EFAULT;
    // The check has to see the raw request: the sanitizer masks off unsupported flags, and nothing
    // would be left to refuse.
    int ret = uart_check_rs485_flags(port, &rs485);
    if (ret)
        return ret;
    uart_sanitize_serial_rs485(port, &rs485);
    if (rs485.flags & SER_RS485_ENABLED)
        uart_set_rs485_termination(port, &rs485);

    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    // The hook and the update of port->rs485 share one lock hold, so others taking the lock see
    // settings that match the hardware. On an error the old settings stay stored.
    ret = port->rs485_config ? port->rs485_config(port, &tty->termios, &rs485) : 0;
    if (!ret) {
        port->rs485 = rs485;
        // Back to the modem lines RS-485 was driving.
        if (!(rs485.flags & SER_RS485_ENABLED))
            port->ops->set_mctrl(port, port->mctrl);
    }
    spin_unlock_irqrestore(&port->lock, flags);
    if (ret)
        return ret;
    // The caller gets the corrected settings back and can see what was clamped or dropped. An
    // -EFAULT at this point does not undo them; they are already active.
    if (copy_to_user(rs485_user, &port->rs485, sizeof(port->rs485)))
        return -EFAULT;
    return 0;
}

// Fills port->rs485 from the device's properties without touching the hardware; uart_rs485_config
// applies it later. The supported flags and the device must be set before the call, or it returns
// 0 and changes nothing.
int uart_get_rs485_mode(uart_port *port)
{
    serial_rs485 *rs485conf = &port->rs485;
    device *dev = port->dev;
    if (!(port->rs485_supported.flags & SER_RS485_ENABLED) || !dev)
        return 0;

    // The property holds the delay before sending first and the one after sending second, so
    // values 1 and 5 mean 1 ms before and 5 ms after. If it can't be read, both delays become 0.
    u32 rs485_delay[2];
    if (device_property_read_u32_array(dev, "rs485-rts-delay", rs485_delay, 2) == 0) {
        rs485conf->delay_rts_before_send = rs485_delay[0];
        rs485conf->delay_rts_after_send = rs485_delay[1];
    } else {
        rs485conf->delay_rts_before_send = 0;
        rs485conf->delay_rts_after_send = 0;
    }
    // Check the delays as a user's setting would be.
    static DEFINE_RATELIMIT_STATE(fw_before_unsupported, 5 * HZ, 10);
    static DEFINE_RATELIMIT_STATE(fw_before_clamped, 5 * HZ, 10);
    static DEFINE_RATELIMIT_STATE(fw_after_unsupported, 5 * HZ, 10);
    static DEFINE_RATELIMIT_STATE(fw_after_clamped, 5 * HZ, 10);
    uart_sanitize_rs485_delay(port, &rs485conf->delay_rts_before_send,
                              port->rs485_supported.delay_rts_before_send != 0,
                              "%s (%d): RTS delay before sending not supported\n",
                              "%s (%d): RTS delay before sending clamped to %u ms\n", &fw_before_unsupported,
                              &fw_before_clamped);
    uart_sanitize_rs485_delay(port, &rs485conf->delay_rts_after_send,
                              port->rs485_supported.delay_rts_after_send != 0,
                              "%s (%d): RTS delay after sending not supported\n",
                              "%s (%d): RTS delay after sending clamped to %u ms\n", &fw_after_unsupported,
                              &fw_after_clamped);

    // These flags are rebuilt from the properties alone, so a second call gives the same result as
    // the first.
    rs485conf->flags &= ~(SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND |
                          SER_RS485_RX_DURING_TX | SER_RS485_TERMINATE_BUS);
    rs485conf->flags |= SER_RS485_RTS_ON_SEND;
    if (device_property_present(dev, "rs485-rx-during-tx"))
        rs485conf->flags |= SER_RS485_RX_DURING_TX;
    if (device_property_present(dev, "ovrel,rs485-enabled-at-boot-time"))
        rs485conf->flags |= SER_RS485_ENABLED;
    // Swaps the default polarity. One flag is cleared as the other is set, because the sanitizer
    // treats both together as invalid.
    if (device_property_present(dev, "rs485-rts-active-low")) {
        rs485conf->flags &= ~SER_RS485_RTS_ON_SEND;
        rs485conf->flags |= SER_RS485_RTS_AFTER_SEND;
    }
    // FIXME: the optional "rs485-term" GPIO (and with it the terminate-bus
    // flag) comes with GPIOs.
    return 0;
}

// ---- ISO 7816 ----

static int uart_get_iso7816_config(uart_port *port, serial_iso7816 __user *iso7816)
{
    // Support is shown by the hook being present, not by a flag as with RS-485.
    if (!port->iso7816_config)
        return -ENOTTY;
    serial_iso7816 aux;
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    aux = port->iso7816;
    spin_unlock_irqrestore(&port->lock, flags);
    return copy_to_user(iso7816, &aux, sizeof(aux)) ? -EFAULT : 0;
}

static int uart_set_iso7816_config(uart_port *port, serial_iso7816 __user *iso7816_user)
{
    if (!port->iso7816_config)
        return -ENOTTY;
    serial_iso7816 iso7816;
    if (copy_from_user(&iso7816, iso7816_user, sizeof(iso7816)))
        return -EFAULT;
    // A non-zero reserved word is refused, so the hook isn't given a request that it would only
    // partly understand.
    for (u32 word : iso7816.reserved)
        if (word)
            return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    // Unlike the RS-485 path, nothing here stores the settings. The hook itself has to update
    // port->iso7816, which is what is copied back below.
    int ret = port->iso7816_config(port, &iso7816);
    spin_unlock_irqrestore(&port->lock, flags);
    if (ret)
        return ret;
    if (copy_to_user(iso7816_user, &port->iso7816, sizeof(port->iso7816)))
        return -EFAULT;
    return 0;
}

// ---- ioctls ----

static int uart_do_autoconfig(tty_struct *tty, uart_state *state)
{
    // Re-detects the port: stop it, give up its region, let the driver probe, start it again. This
    // is refused unless the caller is the only user, since the line goes dead meanwhile.
    tty_port *port = &state->port;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    // Interruptible, so a signal can end the wait for a busy line; -ERESTARTSYS lets the call be
    // restarted.
    if (mutex_lock_interruptible(&port->mutex))
        return -ERESTARTSYS;
    uart_port *uport = state->uart_port;
    int ret;
    if (!uport) {
        ret = -EIO;
        goto out;
    }
    ret = -EBUSY;
    spin_lock_irq(&port->lock);
    {
        // The spinlock covers just the two counters and is dropped on both paths before the jump
        // or the shutdown. Openers blocked in open count as users.
        int users = port->open_count + port->blocked_openers;
        spin_unlock_irq(&port->lock);
        if (users != 1)
            goto out;
    }
    uart_shutdown(tty, state);
    if (uport->type != PORT_UNKNOWN && uport->ops->release_port)
        uport->ops->release_port(uport);
    {
        // The type is always probed, the interrupt only on ports marked UPF_AUTO_IRQ.
        int flags = UART_CONFIG_TYPE;
        if (uport->flags & UPF_AUTO_IRQ)
            flags |= UART_CONFIG_IRQ;
        if (uport->ops->config_port)
            uport->ops->config_port(uport, flags);
    }
    ret = uart_startup(tty, state, true);
    if (ret == 0)
        tty_port_set_initialized(port, true);
    // As in uart_set_info, a positive result is success without the initialized mark.
    if (ret > 0)
        ret = 0;
out:
    mutex_unlock(&port->mutex);
    return ret;
}

static void uart_enable_ms(uart_port *uport)
{
    if (uport->ops->enable_ms)
        uport->ops->enable_ms(uport);
}

// Waits for a selected modem line to change: 0, or -ERESTARTSYS on a signal.
static int uart_wait_modem_status(uart_state *state, unsigned long arg)
{
    tty_port *port = &state->port;
    // The wait can last indefinitely, so it holds a reference on the port and not the port mutex,
    // which would block other users of the line. Every path from here on must reach
    // uart_port_deref.
    uart_port *uport = uart_port_ref(state);
    if (!uport)
        return -EIO;
    uart_icount cprev, cnow;
    spin_lock_irq(&uport->lock);
    // The starting counts are taken in the same lock hold that enables modem interrupts, so a
    // change counted after that shows up as a difference.
    cprev = uport->icount;
    uart_enable_ms(uport);
    spin_unlock_irq(&uport->lock);

    int ret;
    DECLARE_WAITQUEUE(wait, current);
    add_wait_queue(&port->delta_msr_wait, &wait);
    for (;;) {
        spin_lock_irq(&uport->lock);
        cnow = uport->icount;
        spin_unlock_irq(&uport->lock);
        set_current_state(TASK_INTERRUPTIBLE);
        // Change counters are compared, not line levels. If the ring count goes from 3 to 4, a
        // caller that passed TIOCM_RNG returns, while one waiting just for TIOCM_CTS sleeps on.
        if (((arg & TIOCM_RNG) && cnow.rng != cprev.rng) || ((arg & TIOCM_DSR) && cnow.dsr != cprev.dsr) ||
            ((arg & TIOCM_CD) && cnow.dcd != cprev.dcd) || ((arg & TIOCM_CTS) && cnow.cts != cprev.cts)) {
            ret = 0;
            break;
        }
        schedule();
        // Tested after the counters were compared, so a selected change seen in that round is
        // reported even if a signal is pending as well.
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        cprev = cnow;
    }
    // The loop can end before schedule() with the task still marked as sleeping, so the state is
    // reset here.
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&port->delta_msr_wait, &wait);
    uart_port_deref(uport);
    return ret;
}

// Buffered characters clear TIOCSER_TEMT only while output is running. On a stopped line they are
// left out and the transmitter's own answer stands, but a pending x_char clears the bit either
// way.
static int uart_get_lsr_info(tty_struct *tty, uart_state *state, unsigned int __user *value)
{
    uart_port *uport = state->uart_port;
    unsigned int result = uport->ops->tx_empty(uport);
    // Something still waiting to go out means "not empty" whatever the
    // transmitter says.
    if (uport->x_char || (uart_circ_chars_pending(&state->xmit) > 0 && !uart_tx_stopped(uport)))
        result &= ~TIOCSER_TEMT;
    return put_user(result, value);
}

// The commands that run under the line mutex with a port attached.
static int uart_port_ioctl(tty_struct *tty, uart_state *state, unsigned int cmd, unsigned long arg)
{
    tty_port *port = &state->port;
    void __user *uarg = (void __user *)arg;
    guard<mutex> g(&port->mutex);
    uart_port *uport = state->uart_port;
    // The port is looked up under the mutex and stays attached until the command returns, so the
    // handlers below need no check of their own.
    if (!uport || test_bit(TTY_IO_ERROR, &tty->flags))
        return -EIO;
    switch (cmd) {
    case TIOCSERGETLSR:
        return uart_get_lsr_info(tty, state, (unsigned int __user *)uarg);
    case TIOCGRS485:
        return uart_get_rs485_config(uport, (serial_rs485 __user *)uarg);
    case TIOCSRS485:
        return uart_set_rs485_config(tty, uport, (serial_rs485 __user *)uarg);
    case TIOCSISO7816:
        return uart_set_iso7816_config(uport, (serial_iso7816 __user *)uarg);
    case TIOCGISO7816:
        return uart_get_iso7816_config(uport, (serial_iso7816 __user *)uarg);
    }
    // Commands not known here go to the driver, still under the mutex, so its hook must not take
    // that mutex again.
    if (uport->ops->ioctl)
        return uport->ops->ioctl(uport, cmd, arg);
    return -ENOIOCTLCMD;
}

// Sorts commands by the locks they need. Re-detection takes both locks, the modem wait neither,
// and the rest run under the port mutex in uart_port_ioctl.
int uart_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    uart_state *state = tty_uart_state(tty);
    int ret = -ENOIOCTLCMD;

    switch (cmd) {
    case TIOCSERCONFIG:
        down_write(&tty->termios_rwsem);
        ret = uart_do_autoconfig(tty, state);
        up_write(&tty->termios_rwsem);
        break;
    }
    // Re-detection is finished before the TTY_IO_ERROR test, so it can still be used on a line
    // that is in the error state.
    if (ret != -ENOIOCTLCMD)
        return ret;

    if (test_bit(TTY_IO_ERROR, &tty->flags))
        return -EIO;

    switch (cmd) {
    case TIOCMIWAIT:
        return uart_wait_modem_status(state, arg);
    }

    // The rest need the port; setting RS-485 also keeps the settings still.
    if (cmd != TIOCSRS485)
        return uart_port_ioctl(tty, state, cmd, arg);
    // The driver's RS-485 hook is handed tty->termios, which must not change while it runs.
    down_write(&tty->termios_rwsem);
    ret = uart_port_ioctl(tty, state, cmd, arg);
    up_write(&tty->termios_rwsem);
    return ret;
}

// ---- /proc/tty/driver ----

static void uart_line_info(seq_file *m, uart_driver *drv, int i)
{
    uart_state *state = drv->state + i;
    tty_port *port = &state->port;
    // Held for the whole line, so the port can't be detached while its fields are printed. A line
    // without a port prints nothing at all.
    guard<mutex> g(&port->mutex);
    uart_port *uport = state->uart_port;
    if (!uport)
        return;
    // Decides which address is shown: I/O types from UPIO_MEM upwards print mapbase, lower ones
    // print iobase.
    bool mmio = uport->iotype >= UPIO_MEM;
    seq_printf(m, "%u: uart:%s %s%08llX irq:%u", uport->line,
               uport->type != PORT_UNKNOWN && uport->ops->type ? uport->ops->type(uport) : "unknown",
               mmio ? "mmio:0x" : "port:", mmio ? (unsigned long long)uport->mapbase : (unsigned long long)uport->iobase,
               uport->irq);
    // With no known type there are no modem lines to read, so the entry ends here.
    if (uport->type == PORT_UNKNOWN) {
        seq_putc(m, '\n');
        return;
    }
    if (capable(CAP_SYS_ADMIN)) {
        // The port may be powered down, so it is switched on for reading the modem lines and then
        // put back into its former state.
        int pm_state = state->pm_state;
        if (pm_state != UART_PM_STATE_ON)
            uart_change_pm(state, UART_PM_STATE_ON);
        spin_lock_irq(&uport->lock);
        unsigned int status = uport->ops->get_mctrl(uport);
        spin_unlock_irq(&uport->lock);
        if (pm_state != UART_PM_STATE_ON)
            uart_change_pm(state, pm_state);

        // Transmit and receive counts are always printed, the error counts below only when they
        // are not zero.
        seq_printf(m, " tx:%u rx:%u", uport->icount.tx, uport->icount.rx);
        if (uport->icount.frame)
            seq_printf(m, " fe:%u", uport->icount.frame);
        if (uport->icount.parity)
            seq_printf(m, " pe:%u", uport->icount.parity);
        if (uport->icount.brk)
            seq_printf(m, " brk:%u", uport->icount.brk);
        if (uport->icount.overrun)
            seq_printf(m, " oe:%u", uport->icount.overrun);
        if (uport->icount.buf_overrun)
            seq_printf(m, " bo:%u", uport->icount.buf_overrun);

        char stat_buf[32];
        stat_buf[0] = '\0';
        stat_buf[1] = '\0';
        struct {
            bool on;
            // RTS and DTR are outputs and come from the stored mctrl; the other four are inputs
            // and come from the status just read.
            const char *text;
        } lines[] = {
            {(uport->mctrl & TIOCM_RTS) != 0, "|RTS"}, {(status & TIOCM_CTS) != 0, "|CTS"},
            {(uport->mctrl & TIOCM_DTR) != 0, "|DTR"}, {(status & TIOCM_DSR) != 0, "|DSR"},
            {(status & TIOCM_CAR) != 0, "|CD"},        {(status & TIOCM_RNG) != 0, "|RI"},
        };
        size_t len = 0;
        for (auto &l : lines) {
            size_t n = strlen(l.text);
            // Leaves room for the terminator, which the copy of n + 1 bytes brings along. All six
            // names together take 22 characters, so they fit.
            if (l.on && len + n < sizeof(stat_buf)) {
                memcpy(stat_buf + len, l.text, n + 1);
                len += n;
            }
        }
        // Turns the first separator into a space: RTS and CTS build "|RTS|CTS", which prints as "
        // RTS|CTS". With no line active the string stays empty.
        if (stat_buf[0])
            stat_buf[0] = ' ';
        seq_puts(m, stat_buf);
    }
    seq_putc(m, '\n');
}

int uart_proc_show(seq_file *m, void *v)
{
    // The seq_file's private data must be the tty_driver, whose driver_private in turn is the
    // uart_driver.
    tty_driver *ttydrv = (tty_driver *)m->private_data;
    uart_driver *drv = (uart_driver *)ttydrv->driver_private;
    seq_printf(m, "serinfo:1.0 driver%s%s revision:%s\n", "", "", "");
    // Each line takes and drops its own mutex, so the table is not one snapshot of all lines.
    for (int i = 0; i < drv->nr; i++)
        uart_line_info(m, drv, i);
    return 0;
}

// ---- sysfs attributes of the lines' tty devices ----

static int uart_dev_info(device *dev, serial_struct *ss)
{
    // The drvdata of a line's tty device has to be its tty_port; the console attributes rely on
    // the same.
    tty_port *port = (tty_port *)dev_get_drvdata(dev);
    return uart_get_info(port, ss);
}

// Builds a read-only attribute and its show function. The expression is expanded inside that
// function, so it has to refer to the record by the name tmp.
#define UART_INFO_ATTR(attr, fmt, expr)                                                        \
    static ssize_t uart_get_attr_##attr(device *dev, device_attribute *a, char *buf)            \
    {                                                                                           \
        serial_struct tmp;                                                                      \
        (void)uart_dev_info(dev, &tmp); /* a line without a port shows zeros */                \
        return sysfs_emit(buf, fmt, expr);                                                      \
    }                                                                                           \
    static device_attribute dev_attr_##attr = __ATTR(attr, 0440, uart_get_attr_##attr, nullptr)

// Rebuilt from baud_base, so the clock appears rounded down to a multiple of 16: 1843210 shows as
// 1843200.
UART_INFO_ATTR(uartclk, "%d\n", tmp.baud_base * 16);
UART_INFO_ATTR(type, "%d\n", tmp.type);
UART_INFO_ATTR(line, "%d\n", tmp.line);
// Joins the two halves of the I/O base, so port 0x3F8 with port_high 1 prints 0x1000003F8.
UART_INFO_ATTR(port, "0x%lX\n", ((unsigned long)tmp.port_high << 32) | tmp.port);
UART_INFO_ATTR(irq, "%d\n", tmp.irq);
UART_INFO_ATTR(flags, "0x%X\n", (unsigned int)tmp.flags);
UART_INFO_ATTR(xmit_fifo_size, "%d\n", tmp.xmit_fifo_size);
UART_INFO_ATTR(close_delay, "%d\n", (int)tmp.close_delay);
UART_INFO_ATTR(closing_wait, "%d\n", (int)tmp.closing_wait);
UART_INFO_ATTR(custom_divisor, "%d\n", tmp.custom_divisor);
UART_INFO_ATTR(io_type, "%d\n", (int)tmp.io_type);
UART_INFO_ATTR(iomem_base, "0x%lX\n", (unsigned long)tmp.iomem_base);
UART_INFO_ATTR(iomem_reg_shift, "%d\n", (int)tmp.iomem_reg_shift);

static ssize_t console_show(device *dev, device_attribute *attr, char *buf)
{
    tty_port *port = (tty_port *)dev_get_drvdata(dev);
    uart_state *state = container_of(port, uart_state, port);
    bool console = false;
    {
        // The inner block ends the guard early, so the mutex is already free when the text is
        // formatted.
        guard<mutex> g(&port->mutex);
        uart_port *uport = state->uart_port;
        if (uport)
            console = uart_console_enabled(uport);
    }
    return sysfs_emit(buf, "%c\n", console ? 'Y' : 'N');
}

// Registers or unregisters the line's console. Asking for the state it already has changes nothing
// and succeeds.
static ssize_t console_store(device *dev, device_attribute *attr, const char *buf, size_t count)
{
    tty_port *port = (tty_port *)dev_get_drvdata(dev);
    uart_state *state = container_of(port, uart_state, port);
    bool user_wants;
    // Parsed before the mutex is taken, so bad input fails without waiting for the line.
    int ret = kstrtobool(buf, &user_wants);
    if (ret)
        return ret;
    guard<mutex> g(&port->mutex);
    uart_port *uport = state->uart_port;
    if (!uport)
        return -ENXIO;
    bool console = uart_console_enabled(uport);
    if (console && !user_wants) {
        ret = unregister_console(uport->cons);
    } else if (!console && user_wants) {
        // Only a port that is its driver's console port can be registered; others get -ENOENT.
        if (!uart_console(uport))
            return -ENOENT;
        // Set before registering, so that code run from within register_console already sees it.
        uport->console_reinit = 1;
        register_console(uport->cons);
        ret = 0;
    }
    // On success the full count is returned, which marks all of the input as consumed, so the
    // writer doesn't send a rest again.
    return ret < 0 ? ret : (ssize_t)count;
}
// Ties console_show and console_store together by name as dev_attr_console.
static DEVICE_ATTR_RW(console);

// An attribute defined above shows up in sysfs only if it is listed here, and the null entry must
// stay last because it ends the list.
static attribute *tty_dev_attrs[] = {
    &dev_attr_uartclk.attr,
    &dev_attr_type.attr,
    &dev_attr_line.attr,
    &dev_attr_port.attr,
    &dev_attr_irq.attr,
    &dev_attr_flags.attr,
    &dev_attr_xmit_fifo_size.attr,
    &dev_attr_close_delay.attr,
    &dev_attr_closing_wait.attr,
    &dev_attr_custom_divisor.attr,
    &dev_attr_io_type.attr,
    &dev_attr_iomem_base.attr,
    &dev_attr_iomem_reg_shift.attr,
    &dev_attr_console.attr,
    nullptr,
};

const attribute_group uart_tty_dev_attr_group = {
    .attrs = tty_dev_attrs,
};
