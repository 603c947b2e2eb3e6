// Polled early console of the Marvell Armada 3700 UART (standard kind).
#include "earlycon.h"

// The write hook feeds text through uart_console_write, one byte at a time with no buffering.
#define UART_STD_TSH 0x04
#define UART_STAT 0x0c
#define STAT_TX_FIFO_FUL 0x800
#define STAT_TX_FIFO_EMP 0x2000

static void mvebu_uart_putc(uart_port *port, unsigned char c)
{
    while (readl(port->membase + UART_STAT) & STAT_TX_FIFO_FUL)
        cpu_relax();
    writel(c, port->membase + UART_STD_TSH);
    // Waiting until the FIFO is empty means that a byte has left it before the next is written,
    // and that a write returns with nothing queued, at the cost of speed.
    while (!(readl(port->membase + UART_STAT) & STAT_TX_FIFO_EMP))
        cpu_relax();
}

static void mvebu_uart_putc_early_write(console *con, const char *s, unsigned int n)
{
    earlycon_device *dev = (earlycon_device *)con->data;
    uart_console_write(&dev->port, s, n, mvebu_uart_putc);
}

int mvebu_uart_early_console_setup(earlycon_device *device, const char *options)
{
    if (!device->port.membase)
        return -ENODEV;
    device->con->write = mvebu_uart_putc_early_write;
    return 0;
}
