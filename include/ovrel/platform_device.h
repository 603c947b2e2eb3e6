#pragma once
// Platform devices: devices that no discoverable bus enumerates.
#include <ovrel/device.h>

// FIXME: the platform bus adds the rest of the record (resources, DMA
// storage, matched id, driver override, cell).
struct platform_device {
    const char *name;
    int id;
    bool auto_id;
    device dev;
};

struct device_node;
// The platform device made for a device-tree node, with a reference the
// caller drops with put_device, or null.
platform_device *of_find_device_by_node(device_node *np);
