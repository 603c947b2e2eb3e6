// Early consoles on the kernel's own road: the fixed-map window onto the
// UART and the console named by the device tree's stdout path.
#define pr_fmt(fmt) fmt
#include "earlycon.h"
#include <ovrel/printk.h>
#include <ovrel/string.h>
#include <ovrel/of_fdt.h>
#include <ovrel/kstrtox.h>
#include <asm/fixmap.h>

// Two steps share early_console_dev: of_setup_earlycon fills its port from a flat device tree
// node, and earlycon_map turns the physical address into a usable one before earlycon_register
// runs the entry's set-up. The mapping splits mapbase into page and offset, so with 4 KiB pages
// 0x9000018 maps page 0x9000000 and puts membase 0x18 into it. Mapbase must therefore be final,
// "reg-offset" included, before the call.
void earlycon_map(earlycon_device *device)
{
    set_fixmap_io(FIX_EARLYCON_MEM_BASE, device->port.mapbase & PAGE_MASK);
    device->port.membase =
        (u8 *)(fix_to_virt(FIX_EARLYCON_MEM_BASE) + (device->port.mapbase & ~PAGE_MASK));
}

int of_setup_earlycon(const earlycon_id *match, unsigned long node, const char *options)
{
    earlycon_device *device = &early_console_dev;
    uart_port *port = &device->port;
    // There is a single device record and a single fixed-map slot, so an enabled console must not
    // have its port overwritten.
    if (device->con->flags & CON_ENABLED)
        return -EALREADY;
    spin_lock_init(&port->lock);
    port->iotype = UPIO_MEM;
    u64 addr = of_flat_dt_translate_address(node);
    if (addr == ~0ULL) {
        pr_warn("earlycon: [%s] bad address\n", match->name);
        return -ENXIO;
    }
    port->mapbase = addr;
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
        // An explicit width replaces the guess above; only width 4 keeps the big-endian choice,
        // while 1 and 2 drop it.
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
    val = (const __be32 *)of_get_flat_dt_prop(node, "clock-frequency", nullptr);
    // Without the property uartclk keeps its earlier value; no default is set here.
    if (val)
        port->uartclk = be32_to_cpu(*val);
    // Options come last so that their rate beats "current-speed": "115200n8" gives 115200, as
    // parsing stops at the "n".
    if (options) {
        device->baud = (unsigned int)simple_strtoul(options, nullptr, 0);
        strscpy(device->options, options, sizeof(device->options));
    }
    return earlycon_register(device, match, options);
}
