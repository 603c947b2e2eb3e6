#pragma once
// Id tables that drivers hand to their bus: one entry per kind of device the
// driver handles, each table ending with an empty entry.
#include <ovrel/types.h>

// A device-tree match entry: any of name, type and compatible that is not
// empty must equal the node's; a table ends with an entry whose name, type
// and compatible are all empty.
struct of_device_id {
    char name[32];
    char type[32];
    char compatible[128];
    const void *data;
};

// An AMBA peripheral id: matches when (hardware id & mask) == id; a table
// ends with an entry whose mask is 0.
struct amba_id {
    u32 id;
    u32 mask;
    void *data;
};

// ACPI ids exist only as the type of a driver's (always empty) ACPI table.
struct acpi_device_id;

// A platform id-table entry: the device name it matches and a word of data
// for the driver; a table ends with an entry whose name is empty.
#define PLATFORM_NAME_SIZE 24
struct platform_id_entry {
    char name[PLATFORM_NAME_SIZE];
    unsigned long driver_data;
};
// The common spelling of the same record.
using platform_device_id = platform_id_entry;
