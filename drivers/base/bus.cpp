// Buses: registration, bus sysfs, device and driver membership.
#include <ovrel/device/bus.h>
#include <ovrel/device/driver.h>
#include <ovrel/platform_device.h>
#include <ovrel/miscdevice.h>
#include <ovrel/mod_devicetable.h>
