// Stand-ins of buses, drivers and probing (driver core).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"
#include <ovrel/device.h>
#include <ovrel/device/bus.h>
#include <ovrel/device/driver.h>

// --- bus ---
// No buses or drivers yet: devices join no bus, nothing probes, and the
// driver-core start-up makes only what exists (devtmpfs, /sys/devices,
// /sys/dev, /sys/class).
STANDIN void wait_for_device_probe(void) {}
STANDIN int driver_probe_done(void) { return 0; }
STANDIN int bus_add_device(device *dev) { return 0; }
STANDIN void bus_probe_device(device *dev) {}
STANDIN void bus_remove_device(device *dev) {}
STANDIN void bus_notify(device *dev, unsigned long value) {}
STANDIN void driver_deferred_probe_del(device *dev) {}
STANDIN void device_set_deferred_probe_reason(const device *dev, const char *fmt, va_list ap) {}
STANDIN void driver_init(void)
{
    (void)devtmpfs_init();
    (void)devices_init();
    (void)classes_init();
}
