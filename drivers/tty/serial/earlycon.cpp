// Early consoles: before any serial driver probes, the log is written by
// polling a UART found through the "earlycon" parameter (or the firmware's
// serial-console description). This file matches the parameter against the
// early-console table and registers the console.
#define pr_fmt(fmt) fmt
#include "earlycon.h"
#include <ovrel/printk.h>
#include <ovrel/string.h>
#include <ovrel/kernel.h>
#include <ovrel/init.h>
#include <ovrel/kstrtox.h>

static console early_con = {
    .name = "uart", // replaced at registration
    .flags = CON_PRINTBUFFER | CON_BOOT,
    .index = 0,
};
earlycon_device early_console_dev = {.con = &early_con};
bool earlycon_acpi_spcr_enable;

int uart_parse_earlycon(char *p, unsigned char *iotype, u64 *addr, char **options)
{
    static const struct {
        const char *prefix;
        unsigned char iotype;
    } prefixes[] = {
        {"mmio,", UPIO_MEM},
        {"mmio16,", UPIO_MEM16},
        {"mmio32,", UPIO_MEM32},
        {"mmio32be,", UPIO_MEM32BE},
        {"mmio32native,", UPIO_MEM32}, // the processor is little endian
        {"io,", UPIO_PORT},
    };
    bool found = false;
    for (const auto &pre : prefixes) {
        size_t len = strlen(pre.prefix);
        if (!strncmp(p, pre.prefix, len)) {
            *iotype = pre.iotype;
            p += len;
            found = true;
            break;
        }
    }
    if (!found) {
        // a bare address is 8-bit memory; its "0x" stays part of the number
        if (strncmp(p, "0x", 2))
            return -EINVAL;
        *iotype = UPIO_MEM;
    }
    *addr = simple_strtoull(p, nullptr, 0);
    p = strchr(p, ',');
    if (p)
        p++;
    *options = p;
    return 0;
}

static void earlycon_print_info(earlycon_device *device)
{
    static const char mmio[8][5] = {
        [UPIO_MEM] = "", [UPIO_MEM32] = "32", [UPIO_MEM32BE] = "32be", [UPIO_MEM16] = "16"};
    console *con = device->con;
    uart_port *port = &device->port;
    switch (port->iotype) {
    case UPIO_MEM:
    case UPIO_MEM16:
    case UPIO_MEM32:
    case UPIO_MEM32BE:
        pr_info("earlycon: %s%d at MMIO%s %pa (options '%s')\n", con->name, con->index,
                mmio[port->iotype], &port->mapbase, device->options);
        break;
    default:
        pr_info("earlycon: %s%d at I/O port 0x%lx (options '%s')\n", con->name, con->index,
                port->iobase, device->options);
        break;
    }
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

int earlycon_register(earlycon_device *device, const earlycon_id *match, const char *options)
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
    unsigned char iotype;
    u64 addr;

    if (buf && !uart_parse_earlycon(buf, &iotype, &addr, &buf)) {
        bool parsed = true;
        switch (iotype) {
        case UPIO_MEM:
            port->mapbase = addr;
            break;
        case UPIO_MEM16:
            port->regshift = 1;
            port->mapbase = addr;
            break;
        case UPIO_MEM32:
        case UPIO_MEM32BE:
            port->regshift = 2;
            port->mapbase = addr;
            break;
        case UPIO_PORT:
            port->iobase = (unsigned long)addr;
            break;
        default:
            parsed = false;
            break;
        }
        if (parsed) {
            port->iotype = iotype;
            setup_options = nullptr;
            if (buf) {
                device->baud = (unsigned int)simple_strtoul(buf, nullptr, 0);
                size_t n = strcspn(buf, " ");
                n = min(n, sizeof(device->options) - 1);
                memcpy(device->options, buf, n);
                device->options[n] = 0;
            }
        }
    }
    spin_lock_init(&port->lock);
    port->uartclk = 1843200; // 16 x 115200
    if (port->mapbase)
        earlycon_map(device);
    return earlycon_register(device, match, setup_options);
}

int setup_earlycon(char *buf)
{
    if (!buf || !buf[0])
        return -EINVAL;
    if (early_con.flags & CON_ENABLED)
        return -EALREADY;
    // entries without a compatible first: "uart" must not reach the
    // DesignWare entry when the parameter-only one is meant
    for (int pass = 0; pass < 2; pass++) {
        for (unsigned int i = 0; i < __earlycon_table_count; i++) {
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

int __init param_setup_earlycon(char *buf)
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
