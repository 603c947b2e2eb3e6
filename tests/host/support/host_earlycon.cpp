// Host stand-ins around the early consoles: the fixed-map window is a test
// buffer, the Xen and EFI frame-buffer consoles are absent, and the boot
// command line is a plain array tests fill.
#include <host/earlycon.h>
#include <ovrel/serial_core.h>
#include <ovrel/init.h>

u8 *host_earlycon_window;
char boot_cmdline_text[COMMAND_LINE_SIZE];

void earlycon_map(earlycon_device *device)
{
    device->port.membase =
        host_earlycon_window ? host_earlycon_window + (device->port.mapbase & 0xfff) : nullptr;
}

int xenboot_console_setup(earlycon_device *, const char *)
{
    return -ENODEV;
}

int efi_earlycon_setup(earlycon_device *, const char *)
{
    return -ENODEV;
}
