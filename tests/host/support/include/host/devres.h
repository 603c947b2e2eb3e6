#pragma once
// Host devices for tests of code that takes managed resources: a device
// record set up as the driver core does, whose resources are released
// newest first when it goes.

struct device;
device *host_device_create(const char *name);
// Releases the device's managed resources (newest first) and frees it.
void host_device_destroy(device *dev);
// Number of managed records the device holds.
int host_device_records(device *dev);
