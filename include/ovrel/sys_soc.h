#pragma once
// SoC devices: the driver that identifies the system-on-chip registers its
// description as a device of the "soc" bus, and other drivers test the
// running SoC against tables of glob patterns to apply quirks.
#include <ovrel/types.h>

struct device;
struct attribute_group;
struct soc_device;

// Any field may be null. A match table is an array of these ended by an
// entry whose machine, family, revision and soc_id are all null.
struct soc_description {
    const char *machine;
    const char *family;
    const char *revision;
    const char *serial_number;
    const char *soc_id;
    const void *data;                   // handed back to matchers
    const attribute_group *extra_group; // more files of the device
};

// The new device, null when the bus does not exist yet (the description is
// then registered once it does), or an error pointer.
soc_device *soc_device_register(soc_description *soc_dev_attr);
void soc_device_unregister(soc_device *soc_dev);
device *soc_device_to_device(soc_device *soc);
// The first entry of the table that matches a registered SoC, or null.
const soc_description *soc_device_match(const soc_description *matches);
