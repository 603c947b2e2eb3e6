// Polled early consoles of the PL011 and SBSA UART, and of the PL011 whose
// busy flag cannot be trusted (Qualcomm erratum 44).
#include "earlycon.h"

#define UART01x_DR 0x00
#define UART01x_FR 0x18
#define UART01x_FR_BUSY 0x008
#define UART01x_FR_TXFF 0x020
#define UART011_FR_TXFE 0x080

static u32 pl011_fr(uart_port *port)
{
    return readl(port->membase + UART01x_FR);
}

static void pl011_putc(uart_port *port, unsigned char c)
{
    while (pl011_fr(port) & UART01x_FR_TXFF)
        cpu_relax();
    if (port->iotype == UPIO_MEM32)
        writel(c, port->membase + UART01x_DR);
    else
        writeb(c, port->membase + UART01x_DR);
    while (pl011_fr(port) & UART01x_FR_BUSY)
        cpu_relax();
}

// The erratum leaves BUSY clear while the transmitter still runs: wait for
// an empty FIFO instead.
static void qdf2400_e44_putc(uart_port *port, unsigned char c)
{
    while (pl011_fr(port) & UART01x_FR_TXFF)
        cpu_relax();
    writel(c, port->membase + UART01x_DR);
    while (!(pl011_fr(port) & UART011_FR_TXFE))
        cpu_relax();
}

static void pl011_early_write(console *con, const char *s, unsigned int n)
{
    earlycon_device *dev = (earlycon_device *)con->data;
    uart_console_write(&dev->port, s, n, pl011_putc);
}

static void qdf2400_e44_early_write(console *con, const char *s, unsigned int n)
{
    earlycon_device *dev = (earlycon_device *)con->data;
    uart_console_write(&dev->port, s, n, qdf2400_e44_putc);
}

static int pl011_early_install(earlycon_device *device,
                               void (*write)(console *, const char *, unsigned int))
{
    if (!device->port.membase)
        return -ENODEV;
    device->con->write = write;
    device->con->read = nullptr;
    return 0;
}

int pl011_early_console_setup(earlycon_device *device, const char *options)
{
    return pl011_early_install(device, pl011_early_write);
}

int qdf2400_e44_early_console_setup(earlycon_device *device, const char *options)
{
    return pl011_early_install(device, qdf2400_e44_early_write);
}
