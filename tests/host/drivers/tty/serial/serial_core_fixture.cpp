// The fake terminal core and UART under the serial-core tests.
#include "serial_core_fixture.h"
#include "../../../../../drivers/tty/serial/serial_core_internal.h"
#include <ovrel/errno.h>
#include <ovrel/sysfs.h>
#include <ovrel/tty_flip.h>
#include <ovrel/mm.h>
#include <ovrel/interrupt.h>
#include <ovrel/delay.h>
#include <ovrel/of.h>
#include <ovrel/device.h>
#include <ovrel/capability.h>
#include <ovrel/tty_ldisc.h>
#include <stdarg.h>

// Runs the serial core on the host between a fake terminal layer above it and a fake UART below
// it. Terminal-layer calls made by the core reach the stubs here, many of which count the call in
// fake_core or answer from it; calls to the hardware go through fake_uart_ops into the fake_uart
// that holds the port. A test first attaches a port and then opens its line, and both steps need
// the driver that SetUp registers. fake_core is one object for the whole program, so SetUp resets
// it.
fake_core_log fake_core;

// ---- terminal core ----
const ktermios tty_std_termios = {
    .c_iflag = ICRNL | IXON,
    .c_oflag = OPOST | ONLCR,
    .c_cflag = B38400 | CS8 | CREAD | HUPCL,
    .c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
    .c_line = 0,
    .c_cc = {3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22, 0},
    .c_ispeed = 38400,
    .c_ospeed = 38400,
};

tty_driver *__tty_alloc_driver(unsigned int lines, module *, unsigned long flags)
{
    tty_driver *d = (tty_driver *)calloc(1, sizeof(tty_driver));
    d->line_count = lines;
    d->flags = flags;
    return d;
}
int tty_register_driver(tty_driver *)
{
    // A failing registration returns before the count, so registered_drivers holds only drivers
    // that still have to be unregistered.
    if (fake_core.register_result)
        return fake_core.register_result;
    fake_core.registered_drivers++;
    return 0;
}
void tty_unregister_driver(tty_driver *) { fake_core.registered_drivers--; }
// No references are counted: the first put frees the driver, and the pointer must not be used
// afterwards.
void tty_driver_kref_put(tty_driver *d) { free(d); }
int tty_standard_install(tty_driver *, tty_struct *) { return 0; }
unsigned char tty_get_frame_size(unsigned int cflag)
{
    // One start bit, at least five data bits, the CSIZE field as 0 to 3 more, and one stop bit.
    // 8N1 gives 1+5+3+1 = 10; seven bits with parity and two stop bits gives 1+5+2+1+1+1 = 11.
    unsigned int bits = 1 + 5 + ((cflag & CSIZE) >> 4) + 1;
    return (unsigned char)(bits + ((cflag & PARENB) ? 1 : 0) + ((cflag & CSTOPB) ? 1 : 0));
}
void tty_hangup(tty_struct *) { fake_core.hangups++; }
tty_ldisc *tty_ldisc_ref(tty_struct *) { return nullptr; }
void tty_ldisc_deref(tty_ldisc *) {}

void tty_port_init(tty_port *port)
{
    // Clears the whole port, so the locks are initialised after it and a caller has to set its own
    // fields, such as ops, after this call.
    memset(port, 0, sizeof(*port));
    spin_lock_init(&port->lock);
    mutex_init(&port->mutex);
    mutex_init(&port->buf_mutex);
    init_waitqueue_head(&port->open_wait);
    init_waitqueue_head(&port->delta_msr_wait);
}
void tty_port_destroy(tty_port *) {}
void tty_port_link_device(tty_port *, tty_driver *, unsigned) {}
device *tty_port_register_device_attr_serdev(tty_port *, tty_driver *, unsigned, device *, void *,
                                             const attribute_group **)
{
    if (fake_core.device_result)
        return (device *)ERR_PTR(fake_core.device_result);
    fake_core.devices++;
    // All lines share this one device, so the returned pointer does not tell them apart.
    static device fake_dev;
    return &fake_dev;
}
void tty_port_unregister_device(tty_port *, tty_driver *, unsigned) { fake_core.devices--; }
void tty_port_set_initialized(tty_port *port, bool val)
{
    if (val)
        port->internal_flags |= 1UL << TTY_PORT_INITIALIZED;
    else
        port->internal_flags &= ~(1UL << TTY_PORT_INITIALIZED);
}
void tty_port_set_active(tty_port *port, bool val)
{
    if (val)
        port->internal_flags |= 1UL << TTY_PORT_ACTIVE;
    else
        port->internal_flags &= ~(1UL << TTY_PORT_ACTIVE);
}
// First open: activate, then the line counts as initialised.
int tty_port_open(tty_port *port, tty_struct *tty, file *)
{
    // The count goes up before activation and stays up if activation fails, so a failed open still
    // needs its close. That close then skips shutdown, because the port was never marked
    // initialised.
    port->open_count++;
    port->tty = tty;
    if (tty_port_initialized(port))
        return 0;
    int ret = port->ops->activate(port, tty);
    if (ret)
        return ret;
    tty_port_set_initialized(port, true);
    tty_port_set_active(port, true); // no carrier wait here
    return 0;
}
void tty_port_close(tty_port *port, tty_struct *, file *)
{
    if (--port->open_count)
        return;
    if (tty_port_initialized(port)) {
        // Cleared before the call, so shutdown already sees a port that is not initialised. An
        // earlier close with other opens left returns above and changes nothing but the count.
        tty_port_set_initialized(port, false);
        port->ops->shutdown(port);
    }
    port->tty = nullptr;
}
void tty_port_tty_set(tty_port *port, tty_struct *tty) { port->tty = tty; }
void tty_port_tty_wakeup(tty_port *) { fake_core.wakeups++; }
void __tty_port_tty_hangup(tty_port *port, bool, bool)
{
    // Counted even when no terminal is attached. Otherwise the driver's hangup operation runs at
    // once, inside this call.
    fake_core.hangups++;
    if (port->tty)
        port->tty->ops->hangup(port->tty);
}
size_t __tty_insert_flip_char(tty_port *, u8 ch, u8 flag)
{
    // Lowering flip_room lets a test play a full buffer: the character is not recorded and 0 tells
    // the caller that it was not taken.
    if (fake_core.flip.size() >= fake_core.flip_room)
        return 0;
    fake_core.flip.push_back({ch, flag});
    return 1;
}

// ---- other services ----
bool capable(int) { return fake_core.capable; }
unsigned long get_zeroed_page(gfp_t gfp)
{
    unsigned long p = __get_free_pages(gfp, 0);
    if (p)
        memset((void *)p, 0, 4096);
    return p;
}
// Returns at once with 0, meaning the full time passed without a signal, so polling loops in the
// core take no real time.
unsigned long msleep_interruptible(unsigned int) { return 0; }
bool of_console_check(const device_node *, char *, int) { return false; }
void synchronize_irq(unsigned int) {}
void _dev_alert(const device *, const char *fmt, ...) {}

// The user-visible configuration (serial_core_config.cpp) is tested in the
// image; the core only needs its names here.
const attribute_group uart_tty_dev_attr_group = {};
int uart_rs485_config(uart_port *) { return 0; }
int uart_ioctl(tty_struct *, unsigned int, unsigned long) { return -ENOIOCTLCMD; }
int uart_get_info_user(tty_struct *, serial_struct *) { return -EIO; }
int uart_set_info_user(tty_struct *, serial_struct *) { return -EIO; }
int uart_proc_show(seq_file *, void *) { return 0; }

// ---- the fake UART ----
static fake_uart *fu(uart_port *p) { return container_of(p, fake_uart, port); }
// The transmitter reports empty at every call, so a wait for it to drain ends at its first check.
static unsigned int f_tx_empty(uart_port *) { return TIOCSER_TEMT; }
static void f_set_mctrl(uart_port *p, unsigned int m)
{
    fu(p)->set_mctrl_calls++;
    fu(p)->last_mctrl = m;
}
static unsigned int f_get_mctrl(uart_port *p) { return fu(p)->modem_in; }
static void f_stop_tx(uart_port *p) { fu(p)->stop_tx++; }
static void f_start_tx(uart_port *p) { fu(p)->start_tx++; }
static void f_throttle(uart_port *p) { fu(p)->throttles++; }
static void f_stop_rx(uart_port *) {}
static int f_startup(uart_port *p)
{
    // Counted before the result is given, so a start-up made to fail through startup_result shows
    // up too.
    fu(p)->startups++;
    return fu(p)->startup_result;
}
static void f_shutdown(uart_port *p) { fu(p)->shutdowns++; }
static void f_set_termios(uart_port *p, ktermios *t, const ktermios *old)
{
    fu(p)->termios_calls++;
    // The core's own rate calculation is used, limited to 300 to 115200 baud. With the fixture's
    // clock, 1843200 / 16 = 115200 is also the rate of divisor 1.
    fu(p)->last_baud = uart_get_baud_rate(p, t, old, 300, 115200);
}
static const char *f_type(uart_port *) { return "FAKE"; }
static void f_config_port(uart_port *p, int flags)
{
    fu(p)->config_calls++;
    fu(p)->config_flags = flags;
    // The type changes only when the core asks for it, so a configuration call without this flag
    // leaves the port's type as it was.
    if (flags & UART_CONFIG_TYPE)
        p->type = 99;
}

const uart_ops fake_uart_ops = {
    .tx_empty = f_tx_empty,
    .set_mctrl = f_set_mctrl,
    .get_mctrl = f_get_mctrl,
    .stop_tx = f_stop_tx,
    .start_tx = f_start_tx,
    .throttle = f_throttle,
    .stop_rx = f_stop_rx,
    .startup = f_startup,
    .shutdown = f_shutdown,
    .set_termios = f_set_termios,
    .type = f_type,
    .config_port = f_config_port,
};

// ---- fixture ----
void SerialCoreTest::SetUp()
{
    // Has to come before the registration below, which already counts in fake_core.
    fake_core = {};
    strcpy(cons.name, "ttyFK");
    cons.index = -1;
    drv.driver_name = "fake";
    drv.dev_name = "ttyFK";
    drv.major = 250;
    drv.minor = 16;
    drv.nr = 2;
    // Registration creates drv.tty_driver, which the next line reads, so a failure must end the
    // set-up here.
    ASSERT_EQ(uart_register_driver(&drv), 0);
    ops = drv.tty_driver->ops;
    for (unsigned int i = 0; i < 2; i++) {
        uarts[i].port.ops = &fake_uart_ops;
        uarts[i].port.line = i;
        uarts[i].port.uartclk = 1843200;
        uarts[i].port.fifosize = 16;
        // Asks the core to call config_port when the port is added, which is where the port gets
        // its type.
        uarts[i].port.flags = UPF_BOOT_AUTOCONF;
        uarts[i].port.iotype = UPIO_MEM;
    }
}

void SerialCoreTest::TearDown()
{
    // Teardown goes in reverse order: close the line, remove the ports, then unregister the driver
    // they belong to. driver_private is null if no line was installed, and then there is nothing
    // to close.
    if (tty.driver_private)
        ops->close(&tty, nullptr);
    for (auto &u : uarts)
        if (u.port.state && u.port.state->uart_port == &u.port)
            uart_remove_one_port(&drv, &u.port);
    uart_unregister_driver(&drv);
}

int SerialCoreTest::attach(unsigned int line, bool bare)
{
    if (!bare) {
        static u8 regs[2][256];
        uarts[line].port.membase = regs[line];
        uarts[line].port.mapbase = 0x9000000 + 0x1000 * line;
    }
    return uart_add_one_port(&drv, &uarts[line].port);
}

int SerialCoreTest::open_line(unsigned int line)
{
    tty.driver = drv.tty_driver;
    tty.ops = ops;
    tty.index = (int)line;
    // Each open starts from the driver's defaults, so settings changed during an earlier open do
    // not carry over.
    tty.termios = drv.tty_driver->initial_termios;
    int ret = ops->install(drv.tty_driver, &tty);
    if (ret)
        return ret;
    return ops->open(&tty, nullptr);
}
