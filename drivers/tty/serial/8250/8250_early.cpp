// Polled early consoles of the 8250/16550 family: the plain UART, the
// BCM2835 auxiliary UART and the TI OMAP UART.
#include "../earlycon.h"
#include <ovrel/logic_pio.h>
#include <ovrel/kernel.h>

#define UART_TX 0
#define UART_DLL 0
#define UART_IER 1
#define UART_DLM 1
#define UART_FCR 2
#define UART_LCR 3
#define UART_MCR 4
#define UART_LSR 5
#define UART_IER_UUE 0x40 // unit enable on some UARTs: kept
#define UART_LCR_WLEN8 0x03
#define UART_LCR_DLAB 0x80
#define UART_MCR_DTR_RTS 0x03
#define UART_LSR_BOTH_EMPTY 0x60 // transmit holding register and transmitter empty

static unsigned int serial8250_early_in(uart_port *port, int offset)
{
    // port I/O and hooks have no register page
    auto addr = [&] { return port->membase + (offset << port->regshift); };
    switch (port->iotype) {
    case UPIO_MEM:
        return readb(addr());
    case UPIO_MEM16:
        return readw(addr());
    case UPIO_MEM32:
        return readl(addr());
    case UPIO_MEM32BE:
        return be32_to_cpu((__be32)readl(addr()));
    case UPIO_PORT:
        return logic_inb(port->iobase + (offset << port->regshift));
    case UPIO_AU:
        return port->serial_in(port, offset);
    default:
        return 0;
    }
}

static void serial8250_early_out(uart_port *port, int offset, int value)
{
    auto addr = [&] { return port->membase + (offset << port->regshift); };
    switch (port->iotype) {
    case UPIO_MEM:
        writeb((u8)value, addr());
        break;
    case UPIO_MEM16:
        writew((u16)value, addr());
        break;
    case UPIO_MEM32:
        writel((u32)value, addr());
        break;
    case UPIO_MEM32BE:
        writel((u32)cpu_to_be32((u32)value), addr());
        break;
    case UPIO_PORT:
        logic_outb((u8)value, port->iobase + (offset << port->regshift));
        break;
    case UPIO_AU:
        port->serial_out(port, offset, value);
        break;
    default:
        break;
    }
}

static void serial_putc(uart_port *port, unsigned char c)
{
    serial8250_early_out(port, UART_TX, c);
    while ((serial8250_early_in(port, UART_LSR) & UART_LSR_BOTH_EMPTY) != UART_LSR_BOTH_EMPTY)
        cpu_relax();
}

static void early_serial8250_write(console *con, const char *s, unsigned int n)
{
    earlycon_device *dev = (earlycon_device *)con->data;
    uart_console_write(&dev->port, s, n, serial_putc);
}

// With a baud the line is programmed 8N1 at that speed; without one the
// firmware's settings stay and only the interrupts are turned off.
static void early_serial8250_init_port(earlycon_device *device)
{
    uart_port *port = &device->port;
    // the divisor latch must be off for register 1 to be the interrupt enable
    if (device->baud)
        serial8250_early_out(port, UART_LCR, UART_LCR_WLEN8);
    serial8250_early_out(port, UART_IER, serial8250_early_in(port, UART_IER) & UART_IER_UUE);
    if (!device->baud)
        return;
    serial8250_early_out(port, UART_FCR, 0);
    serial8250_early_out(port, UART_MCR, UART_MCR_DTR_RTS);
    if (port->uartclk) {
        unsigned long div16 = 16UL * device->baud;
        unsigned int divisor = (unsigned int)((port->uartclk + div16 / 2) / div16);
        serial8250_early_out(port, UART_LCR, UART_LCR_WLEN8 | UART_LCR_DLAB);
        serial8250_early_out(port, UART_DLL, divisor & 0xff);
        serial8250_early_out(port, UART_DLM, (divisor >> 8) & 0xff);
        serial8250_early_out(port, UART_LCR, UART_LCR_WLEN8);
    }
}

int early_serial8250_setup(earlycon_device *device, const char *options)
{
    if (!(device->port.membase || device->port.iobase))
        return -ENODEV;
    // port numbers reach hardware only through a registered I/O range; this
    // early there is usually none, and touching the unmapped port window
    // would fault before any console could say why
    if (!device->port.membase && logic_pio_to_hwaddr(device->port.iobase) == (resource_size_t)~0ULL)
        return -ENODEV;
    early_serial8250_init_port(device);
    device->con->write = early_serial8250_write;
    return 0;
}

int early_bcm2835aux_setup(earlycon_device *device, const char *options)
{
    if (!device->port.membase)
        return -ENODEV;
    device->port.iotype = UPIO_MEM32;
    device->port.regshift = 2;
    return early_serial8250_setup(device, nullptr);
}

// The boot loader left the OMAP UART running: only the writer is installed.
int early_omap8250_setup(earlycon_device *device, const char *options)
{
    if (!(device->port.membase || device->port.iobase))
        return -ENODEV;
    device->port.regshift = 2;
    device->con->write = early_serial8250_write;
    return 0;
}
