#pragma once
// Host device files: device_create_file records the attribute, so tests can
// find and read it.
#include <ovrel/device.h>

// The device's file of that name, or null.
const device_attribute *host_device_file(device *dev, const char *name);
