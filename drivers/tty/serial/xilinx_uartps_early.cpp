// Polled early console of the Cadence UART (Xilinx Zynq and ZynqMP).
#define pr_fmt(fmt) fmt
#include "earlycon.h"
#include <ovrel/printk.h>

#define CDNS_UART_CR 0x00
#define CDNS_UART_CR_TX_DIS 0x20
#define CDNS_UART_SR 0x2c
#define CDNS_UART_SR_TXFULL 0x10
#define CDNS_UART_FIFO 0x30

// The transmitter may still be switched off by the boot loader; a second
// is long enough for it to come on and for the FIFO to drain.
static void cdns_uart_console_putchar(uart_port *port, unsigned char ch)
{
    if (!earlycon_poll([&] { return !(readl(port->membase + CDNS_UART_CR) & CDNS_UART_CR_TX_DIS); },
                       1000000)) {
        pr_err("timeout waiting for Enable\n");
        return;
    }
    if (!earlycon_poll([&] { return !(readl(port->membase + CDNS_UART_SR) & CDNS_UART_SR_TXFULL); },
                       1000000)) {
        pr_err("timeout waiting for TX fifo\n");
        return;
    }
    writel(ch, port->membase + CDNS_UART_FIFO);
}

static void cdns_early_write(console *con, const char *s, unsigned int n)
{
    earlycon_device *dev = (earlycon_device *)con->data;
    uart_console_write(&dev->port, s, n, cdns_uart_console_putchar);
}

int cdns_early_console_setup(earlycon_device *device, const char *options)
{
    if (!device->port.membase)
        return -ENODEV;
    device->con->write = cdns_early_write;
    return 0;
}
