// Stand-ins of the early consoles of other subsystems: the Xen console
// (hypervisor guest support) and the EFI frame buffer (firmware interfaces).
// Weak: the subsystems' own definitions replace them; delete this file when both land.
#include "standin.h"
#include <ovrel/serial_core.h>

// "xenboot" writes through the Xen console hypercall, which needs hypervisor
// guest support to know the kernel runs on Xen (and must not be issued
// otherwise); "efifb" is the firmware interfaces' frame-buffer console. Until
// they land neither entry can drive anything, so their set-up refuses.
STANDIN int xenboot_console_setup(earlycon_device *, const char *) { return -ENODEV; }
STANDIN int efi_earlycon_setup(earlycon_device *, const char *) { return -ENODEV; }
