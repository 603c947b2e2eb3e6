// Early consoles: before any serial driver probes, the log is written by
// polling a UART found through the "earlycon" parameter or the device tree's
// stdout path. The option grammar of serial consoles lives here too.
#define pr_fmt(fmt) fmt
#include <ovrel/serial_core.h>
#include <ovrel/printk.h>
#include <ovrel/string.h>
#include <ovrel/kernel.h>
#include <ovrel/init.h>
#include <ovrel/kstrtox.h>
#include <ovrel/of_fdt.h>
#include <asm/fixmap.h>

static console early_con = {
    .name = "uart",
    .flags = CON_PRINTBUFFER | CON_BOOT,
    .index = 0,
};
static earlycon_device early_console_dev = {.con = &early_con};
bool earlycon_acpi_spcr_enable;

void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow)
{
    const char *s = options;
    *baud = (int)simple_strtoul(s, nullptr, 10);
    while (*s >= '0' && *s <= '9')
        s++;
    if (*s)
        *parity = *s++;
    if (*s)
        *bits = *s++ - '0';
    if (*s)
        *flow = *s;
}

int uart_parse_earlycon(char *p, unsigned char *iotype, u64 *addr, char **options)
{
    if (!strncmp(p, "mmio,", 5)) {
        *iotype = UPIO_MEM;
        p += 5;
    } else if (!strncmp(p, "mmio16,", 7)) {
        *iotype = UPIO_MEM16;
        p += 7;
    } else if (!strncmp(p, "mmio32,", 7) || !strncmp(p, "mmio32be,", 9)) {
        *iotype = (p[6] == 'b') ? UPIO_MEM32BE : UPIO_MEM32;
        p += (p[6] == 'b') ? 9 : 7;
    } else if (!strncmp(p, "mmio32native,", 13)) {
        *iotype = UPIO_MEM32;
        p += 13;
    } else if (!strncmp(p, "io,", 3)) {
        *iotype = UPIO_PORT;
        p += 3;
    } else if (!strncmp(p, "0x", 2)) {
        *iotype = UPIO_MEM;
    } else {
        return -EINVAL;
    }
    *addr = simple_strtoull(p, nullptr, 0);
    p = strchr(p, ',');
    if (p)
        p++;
    *options = p;
    return 0;
}

static void earlycon_map(earlycon_device *device)
{
    set_fixmap_io(FIX_EARLYCON_MEM_BASE, device->port.mapbase & PAGE_MASK);
    device->port.membase =
        (u8 *)(fix_to_virt(FIX_EARLYCON_MEM_BASE) + (device->port.mapbase & ~PAGE_MASK));
}

static void earlycon_print_info(earlycon_device *device)
{
    console *con = device->con;
    uart_port *port = &device->port;
    if (port->iotype == UPIO_MEM || port->iotype == UPIO_MEM16 || port->iotype == UPIO_MEM32 ||
        port->iotype == UPIO_MEM32BE)
        pr_info("earlycon: %s%d at MMIO%s %pa (options '%s')\n", con->name, con->index,
                (port->iotype == UPIO_MEM) ? "" : (port->iotype == UPIO_MEM16) ? "16"
                                              : (port->iotype == UPIO_MEM32)   ? "32"
                                                                               : "32be",
                &port->mapbase, device->options);
    else
        pr_info("earlycon: %s%d at I/O port 0x%lx (options '%s')\n", con->name, con->index, port->iobase,
                device->options);
}

// The console's name is the entry's name without trailing digits, which
// become its index ("uart8250" -> "uart" 8250).
static void earlycon_init_name(earlycon_device *device, const earlycon_id *match)
{
    console *con = device->con;
    strscpy(con->name, match->name, sizeof(con->name));
    size_t len = strlen(con->name);
    const char *digits = con->name + len;
    while (digits > con->name && digits[-1] >= '0' && digits[-1] <= '9')
        digits--;
    if (*digits && digits != con->name) {
        con->index = (short)simple_strtoul(digits, nullptr, 10);
        con->name[digits - con->name] = 0;
    }
}

// Names the console, runs the entry's set-up, reports the port and
// registers the early console.
static int earlycon_finish(earlycon_device *device, const earlycon_id *match, const char *options)
{
    earlycon_init_name(device, match);
    early_con.data = device;
    int err = match->setup(device, options);
    earlycon_print_info(device);
    if (err < 0)
        return err;
    if (!early_con.write)
        return -ENODEV;
    register_console(&early_con);
    return 0;
}

static int register_earlycon_match(char *buf, const earlycon_id *match)
{
    earlycon_device *device = &early_console_dev;
    uart_port *port = &device->port;
    const char *setup_options = buf;

    if (buf && !uart_parse_earlycon(buf, &port->iotype, &port->mapbase, &buf)) {
        switch (port->iotype) {
        case UPIO_MEM:
            break;
        case UPIO_MEM16:
            port->regshift = 1;
            break;
        case UPIO_MEM32:
        case UPIO_MEM32BE:
            port->regshift = 2;
            break;
        case UPIO_PORT:
            port->iobase = port->mapbase;
            port->mapbase = 0;
            break;
        }
        setup_options = nullptr;
        if (buf) {
            device->baud = (unsigned)simple_strtoul(buf, nullptr, 0);
            size_t n = strcspn(buf, " ");
            if (n > sizeof(device->options) - 1)
                n = sizeof(device->options) - 1;
            memcpy(device->options, buf, n);
            device->options[n] = 0;
        }
    }
    spin_lock_init(&port->lock);
    port->uartclk = 1843200;
    if (port->mapbase)
        earlycon_map(device);
    return earlycon_finish(device, match, setup_options);
}

int setup_earlycon(char *buf)
{
    if (!buf || !buf[0])
        return -EINVAL;
    if (early_con.flags & CON_ENABLED)
        return -EALREADY;
    for (int pass = 0; pass < 2; pass++) {
        for (unsigned i = 0; i < __earlycon_table_count; i++) {
            const earlycon_id *match = &__earlycon_table[i];
            if (pass == 0 && match->compatible[0])
                continue;
            size_t len = strlen(match->name);
            if (strncmp(buf, match->name, len))
                continue;
            if (buf[len]) {
                if (buf[len] != ',')
                    continue;
                return register_earlycon_match(buf + len + 1, match);
            }
            return register_earlycon_match(nullptr, match);
        }
    }
    return -ENOENT;
}

static int __init param_setup_earlycon(char *buf)
{
    if (!buf || !buf[0]) {
        // the architecture's table set-up takes the console from the
        // firmware tables (the device tree's stdout path without ACPI)
        earlycon_acpi_spcr_enable = true;
        return 0;
    }
    int err = setup_earlycon(buf);
    if (err == -ENOENT || err == -EALREADY)
        return 0;
    return err;
}
early_param("earlycon", param_setup_earlycon);

int of_setup_earlycon(const earlycon_id *match, unsigned long node, const char *options)
{
    earlycon_device *device = &early_console_dev;
    uart_port *port = &device->port;
    if (early_con.flags & CON_ENABLED)
        return -EALREADY;
    spin_lock_init(&port->lock);
    port->iotype = UPIO_MEM;
    u64 addr = of_flat_dt_translate_address(node);
    if (addr == ~0ULL) {
        pr_warn("earlycon: [%s] bad address\n", match->name);
        return -ENXIO;
    }
    port->mapbase = addr;
    int len;
    const __be32 *val = (const __be32 *)of_get_flat_dt_prop(node, "reg-offset", nullptr);
    if (val)
        port->mapbase += be32_to_cpu(*val);
    earlycon_map(device);
    val = (const __be32 *)of_get_flat_dt_prop(node, "reg-shift", nullptr);
    if (val)
        port->regshift = (u8)be32_to_cpu(*val);
    // a big-endian register block is 32 bits wide unless "reg-io-width" says otherwise
    bool big_endian = of_get_flat_dt_prop(node, "big-endian", nullptr) != nullptr;
    if (big_endian)
        port->iotype = UPIO_MEM32BE;
    val = (const __be32 *)of_get_flat_dt_prop(node, "reg-io-width", nullptr);
    if (val) {
        switch (be32_to_cpu(*val)) {
        case 1:
            port->iotype = UPIO_MEM;
            break;
        case 2:
            port->iotype = UPIO_MEM16;
            break;
        case 4:
            port->iotype = big_endian ? UPIO_MEM32BE : UPIO_MEM32;
            break;
        default:
            pr_warn("earlycon: [%s] unsupported reg-io-width\n", match->name);
            return -EINVAL;
        }
    }
    val = (const __be32 *)of_get_flat_dt_prop(node, "current-speed", nullptr);
    if (val)
        device->baud = be32_to_cpu(*val);
    val = (const __be32 *)of_get_flat_dt_prop(node, "clock-frequency", &len);
    if (val)
        port->uartclk = be32_to_cpu(*val);
    if (options) {
        device->baud = (unsigned)simple_strtoul(options, nullptr, 0);
        strscpy(device->options, options, sizeof(device->options));
    }
    return earlycon_finish(device, match, options);
}

// --- 8250/16550 polled back end ---------------------------------------------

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
#define UART_LSR_THRE 0x20
#define UART_LSR_TEMT 0x40

static unsigned int serial8250_early_in(uart_port *port, int offset)
{
    volatile u8 *base = port->membase;
    offset <<= port->regshift;
    switch (port->iotype) {
    case UPIO_MEM:
        return base[offset];
    case UPIO_MEM16:
        return *(volatile u16 *)(base + offset);
    case UPIO_MEM32:
        return *(volatile u32 *)(base + offset);
    case UPIO_MEM32BE:
        return be32_to_cpu(*(volatile u32 *)(base + offset));
    default:
        return 0;
    }
}

static void serial8250_early_out(uart_port *port, int offset, int value)
{
    volatile u8 *base = port->membase;
    offset <<= port->regshift;
    switch (port->iotype) {
    case UPIO_MEM:
        base[offset] = (u8)value;
        break;
    case UPIO_MEM16:
        *(volatile u16 *)(base + offset) = (u16)value;
        break;
    case UPIO_MEM32:
        *(volatile u32 *)(base + offset) = (u32)value;
        break;
    case UPIO_MEM32BE:
        *(volatile u32 *)(base + offset) = cpu_to_be32((u32)value);
        break;
    default:
        break;
    }
}

static void serial8250_putc(uart_port *port, char c)
{
    while (!(serial8250_early_in(port, UART_LSR) & UART_LSR_THRE))
        ;
    serial8250_early_out(port, UART_TX, c);
}

static void early_serial8250_write(console *con, const char *s, unsigned n)
{
    earlycon_device *dev = (earlycon_device *)con->data;
    for (unsigned i = 0; i < n; i++) {
        if (s[i] == '\n')
            serial8250_putc(&dev->port, '\r');
        serial8250_putc(&dev->port, s[i]);
    }
    while ((serial8250_early_in(&dev->port, UART_LSR) & (UART_LSR_TEMT | UART_LSR_THRE)) !=
           (UART_LSR_TEMT | UART_LSR_THRE))
        ;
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

static int early_serial8250_setup(earlycon_device *device, const char *options)
{
    if (!(device->port.membase || device->port.iobase))
        return -ENODEV;
    // port I/O does not exist on this architecture's early road
    if (!device->port.membase)
        return -ENODEV;
    early_serial8250_init_port(device);
    device->con->write = early_serial8250_write;
    return 0;
}

// --- PL011 polled back end --------------------------------------------------

#define UART01x_DR 0x00
#define UART01x_FR 0x18
#define UART01x_FR_TXFF 0x20
#define UART01x_FR_BUSY 0x08

static void pl011_putc(uart_port *port, char c)
{
    volatile u8 *base = port->membase;
    while (*(volatile u32 *)(base + UART01x_FR) & UART01x_FR_TXFF)
        ;
    *(volatile u32 *)(base + UART01x_DR) = (u8)c;
    while (*(volatile u32 *)(base + UART01x_FR) & UART01x_FR_BUSY)
        ;
}

static void pl011_early_write(console *con, const char *s, unsigned n)
{
    earlycon_device *dev = (earlycon_device *)con->data;
    for (unsigned i = 0; i < n; i++) {
        if (s[i] == '\n')
            pl011_putc(&dev->port, '\r');
        pl011_putc(&dev->port, s[i]);
    }
}

static int pl011_early_console_setup(earlycon_device *device, const char *options)
{
    if (!device->port.membase)
        return -ENODEV;
    device->con->write = pl011_early_write;
    return 0;
}

// The early-console table, searched in this order. Entries of UART families
// whose drivers this kernel does not carry are not listed.
const earlycon_id __earlycon_table[] = {
    {"uart", "snps,dw-apb-uart", early_serial8250_setup},
    {"uart", "nvidia,tegra20-uart", early_serial8250_setup},
    {"ns16550a", "ns16550a", early_serial8250_setup},
    {"ns16550", "ns16550", early_serial8250_setup},
    {"uart", "", early_serial8250_setup},
    {"uart8250", "", early_serial8250_setup},
    {"pl011", "arm,sbsa-uart", pl011_early_console_setup},
    {"pl011", "arm,pl011", pl011_early_console_setup},
};
const unsigned int __earlycon_table_count = ARRAY_SIZE(__earlycon_table);
