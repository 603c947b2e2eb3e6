// Polled early consoles of the NXP LPUART: the 8-bit register model
// (Vybrid) and the 32-bit one (Layerscape, i.MX7ULP/8, i.MX RT), which is
// big-endian on the LS1021A.
#define pr_fmt(fmt) fmt
#include "earlycon.h"
#include <ovrel/kernel.h>
#include <ovrel/printk.h>

// Set-up picks the byte order, installs a write method and leaves output to polling:
// uart_console_write hands over characters one at a time, and each waits for an empty data
// register. All 32-bit register accesses go through lpuart32_read and lpuart32_write, which swap
// according to iotype, so iotype has to be settled before the first one. Only the LS1028A set-up
// programs the baud rate and enables the transmitter; the others use the port as they find it.
#define UARTS1 0x04
#define UARTDR 0x07
#define UARTS1_TDRE 0x80

#define UARTBAUD 0x00
#define UARTSTAT 0x04
#define UARTCTRL 0x08
#define UARTDATA 0x0c
#define UARTBAUD_OSR_SHIFT 24
#define UARTBAUD_OSR_MASK 0x1f
#define UARTBAUD_TDMAE 0x00800000
#define UARTBAUD_RDMAE 0x00200000
#define UARTBAUD_BOTHEDGE 0x00020000
#define UARTBAUD_SBR_MASK 0x1fff
#define UARTSTAT_TDRE 0x00800000
#define UARTCTRL_TE 0x00080000
// the i.MX parts place the LPUART block after a global register page
#define IMX_REG_OFF 0x10

static u32 lpuart32_read(uart_port *port, unsigned int off)
{
    // On a little-endian processor a big-endian TDRE flag arrives as 0x00008000; the swap restores
    // 0x00800000.
    u32 v = readl(port->membase + off);
    return port->iotype == UPIO_MEM32BE ? be32_to_cpu(v) : v;
}

static void lpuart32_write(uart_port *port, u32 val, unsigned int off)
{
    writel(port->iotype == UPIO_MEM32BE ? cpu_to_be32(val) : val, port->membase + off);
}

static void lpuart_console_putchar(uart_port *port, unsigned char ch)
{
    // The wait comes before the write, so the last character may still be going out on return.
    while (!(readb(port->membase + UARTS1) & UARTS1_TDRE))
        cpu_relax();
    writeb(ch, port->membase + UARTDR);
}

static void lpuart32_console_putchar(uart_port *port, unsigned char ch)
{
    while (!(lpuart32_read(port, UARTSTAT) & UARTSTAT_TDRE))
        cpu_relax();
    lpuart32_write(port, ch, UARTDATA);
}

static void lpuart_early_write(console *con, const char *s, unsigned int n)
{
    earlycon_device *dev = (earlycon_device *)con->data;
    uart_console_write(&dev->port, s, n, lpuart_console_putchar);
}

static void lpuart32_early_write(console *con, const char *s, unsigned int n)
{
    earlycon_device *dev = (earlycon_device *)con->data;
    uart_console_write(&dev->port, s, n, lpuart32_console_putchar);
}

// Chooses the oversampling ratio (4 to 32) and divisor closest to the baud
// and writes them, with both DMA requests off.
static void lpuart32_serial_setbrg(uart_port *port, unsigned int baudrate)
{
    u32 clk = port->uartclk;
    u32 baud_diff = baudrate, osr = 0, sbr = 0;
    for (u32 tmp_osr = 4; tmp_osr <= 32; tmp_osr++) {
        u32 tmp_sbr = clk / (baudrate * tmp_osr);
        // A zero divisor would make the next division fault.
        if (!tmp_sbr)
            tmp_sbr = 1;
        u32 tmp = clk / (tmp_osr * tmp_sbr);
        // From a quotient of at least 1, the rounded-down divisor gives a rate no lower than
        // baudrate and the next divisor one no higher, so neither unsigned difference wraps.
        u32 tmp_diff = tmp - baudrate;
        // the next divisor may come closer from below
        if (tmp_sbr < UARTBAUD_SBR_MASK && baudrate - clk / (tmp_osr * (tmp_sbr + 1)) < tmp_diff) {
            tmp_diff = baudrate - clk / (tmp_osr * (tmp_sbr + 1));
            tmp_sbr++;
        }
        if (tmp_sbr > UARTBAUD_SBR_MASK)
            continue;
        // Ties go to the larger ratio: 24 MHz at 115200 first finds 4 x 52 (115384, off by 184)
        // and ends with 26 x 8, the same rate.
        if (tmp_diff <= baud_diff) {
            baud_diff = tmp_diff;
            osr = tmp_osr;
            sbr = tmp_sbr;
            if (!baud_diff)
                break;
        }
    }
    // No ratio came close enough; UARTBAUD stays untouched.
    if (!osr)
        return;
    if (baud_diff > ((baudrate / 100) * 3))
        pr_warn("unacceptable baud rate difference of more than 3%%\n");

    u32 tmp = lpuart32_read(port, UARTBAUD);
    if (osr >= 4 && osr <= 7)
        tmp |= UARTBAUD_BOTHEDGE;
    tmp &= ~(UARTBAUD_OSR_MASK << UARTBAUD_OSR_SHIFT);
    // The field holds the ratio minus one, so 32 fits its five bits as 31.
    tmp |= ((osr - 1) & UARTBAUD_OSR_MASK) << UARTBAUD_OSR_SHIFT;
    tmp &= ~UARTBAUD_SBR_MASK;
    tmp |= sbr & UARTBAUD_SBR_MASK;
    tmp &= ~(UARTBAUD_TDMAE | UARTBAUD_RDMAE);
    lpuart32_write(port, tmp, UARTBAUD);
}

int lpuart_early_console_setup(earlycon_device *device, const char *options)
{
    if (!device->port.membase)
        return -ENODEV;
    device->con->write = lpuart_early_write;
    return 0;
}

int lpuart32_early_console_setup(earlycon_device *device, const char *options)
{
    if (!device->port.membase)
        return -ENODEV;
    // Big-endian is the default; only an explicit "mmio32" keeps little-endian access.
    if (device->port.iotype != UPIO_MEM32)
        device->port.iotype = UPIO_MEM32BE;
    device->con->write = lpuart32_early_write;
    return 0;
}

int ls1028a_early_console_setup(earlycon_device *device, const char *options)
{
    if (!device->port.membase)
        return -ENODEV;
    device->port.iotype = UPIO_MEM32;
    device->con->write = lpuart32_early_write;
    // A zero baud would be a divisor in lpuart32_serial_setbrg.
    if (device->port.uartclk && device->baud)
        lpuart32_serial_setbrg(&device->port, device->baud);
    lpuart32_write(&device->port, lpuart32_read(&device->port, UARTCTRL) | UARTCTRL_TE, UARTCTRL);
    return 0;
}

int lpuart32_imx_early_console_setup(earlycon_device *device, const char *options)
{
    if (!device->port.membase)
        return -ENODEV;
    device->port.iotype = UPIO_MEM32;
    // This moves the mapped base itself, so it must happen once per mapping.
    device->port.membase += IMX_REG_OFF;
    device->con->write = lpuart32_early_write;
    return 0;
}
