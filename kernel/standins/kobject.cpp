// Stand-ins of the device objects (driver core).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// --- kobject --------------------------------------------------------------------------
// /sys/devices/virtual is made by the device core on first use; until it
// hands the directory out, virtual subsystems cannot be registered.
STANDIN kobject *virtual_device_parent(device *dev) { return nullptr; }
