// Polled early console of the NXP i.MX UART (i.MX21 and later layout).
#include "earlycon.h"

// The setup hook installs a write routine that sends text byte by byte, busy-waiting for FIFO room
// before each one.
#define URTX0 0x40
#define IMX21_UTS 0xb4
#define UTS_TXFULL 0x10

static void imx_uart_console_early_putchar(uart_port *port, unsigned char ch)
{
    // Runs twice for a line feed, because uart_console_write sends a carriage return ahead of it.
    while (readl(port->membase + IMX21_UTS) & UTS_TXFULL)
        cpu_relax();
    writel(ch, port->membase + URTX0);
}

static void imx_uart_console_early_write(console *con, const char *s, unsigned int count)
{
    earlycon_device *dev = (earlycon_device *)con->data;
    uart_console_write(&dev->port, s, count, imx_uart_console_early_putchar);
}

int imx_console_early_setup(earlycon_device *device, const char *options)
{
    if (!device->port.membase)
        return -ENODEV;
    device->con->write = imx_uart_console_early_write;
    return 0;
}
