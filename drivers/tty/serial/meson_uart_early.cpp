// Polled early console of the Amlogic Meson always-on UART.
#include "earlycon.h"
#include <ovrel/panic.h>

#define AML_UART_WFIFO 0x00
#define AML_UART_CONTROL 0x08
#define AML_UART_STATUS 0x0c
#define AML_UART_TX_EN 0x00001000
#define AML_UART_RX_INT_EN 0x08000000
#define AML_UART_TX_INT_EN 0x10000000
#define AML_UART_TX_FULL 0x00200000

static void meson_console_putchar(uart_port *port, unsigned char ch)
{
    while (readl(port->membase + AML_UART_STATUS) & AML_UART_TX_FULL)
        cpu_relax();
    writel(ch, port->membase + AML_UART_WFIFO);
}

// Writes with the UART's interrupts masked, restoring the control word.
// During an oops the port lock is only tried, so whether it is held is known
// at run time alone.
static void meson_serial_port_write(uart_port *port, const char *s, unsigned int count)
    __no_thread_safety_analysis
{
    unsigned long flags;
    bool locked = true;
    local_irq_save(flags);
    if (oops_in_progress)
        locked = spin_trylock(&port->lock);
    else
        spin_lock(&port->lock);
    u32 val = readl(port->membase + AML_UART_CONTROL);
    writel(val & ~(AML_UART_TX_INT_EN | AML_UART_RX_INT_EN), port->membase + AML_UART_CONTROL);
    uart_console_write(port, s, count, meson_console_putchar);
    writel(val, port->membase + AML_UART_CONTROL);
    if (locked)
        spin_unlock(&port->lock);
    local_irq_restore(flags);
}

static void meson_serial_early_console_write(console *co, const char *s, unsigned int count)
{
    earlycon_device *dev = (earlycon_device *)co->data;
    meson_serial_port_write(&dev->port, s, count);
}

int meson_serial_early_console_setup(earlycon_device *device, const char *options)
{
    if (!device->port.membase)
        return -ENODEV;
    uart_port *port = &device->port;
    writel(readl(port->membase + AML_UART_CONTROL) | AML_UART_TX_EN, port->membase + AML_UART_CONTROL);
    device->con->write = meson_serial_early_console_write;
    return 0;
}
