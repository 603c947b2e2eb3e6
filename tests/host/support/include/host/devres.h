#pragma once
// Host stand-in for devices and their managed resources (the driver core),
// for host tests only: a device is a name and a list of records released
// in reverse order when it goes.

struct device;
device *host_device_create(const char *name);
// Releases the device's records (newest first) and frees it.
void host_device_destroy(device *dev);
// Number of managed records the device holds.
int host_device_records(device *dev);
