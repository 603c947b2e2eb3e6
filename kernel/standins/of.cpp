// Stand-ins of device creation from the device tree (device tree).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// device tree: no platform device is made for a node yet
STANDIN platform_device *of_find_device_by_node(device_node *np) { return nullptr; }
