#pragma once
// Devices made from device-tree nodes: platform devices for every available
// node with a "compatible" under the root (and under bus nodes), AMBA
// devices for PrimeCells.
#include <ovrel/of.h>

struct device;
struct platform_device;

// Per-node overrides handed in by board or bus code; a table ends with an
// entry whose compatible is null.
struct of_dev_auxdata {
    char *compatible;
    u64 phys_addr;
    char *name;
    void *platform_data;
};
using dt_auxdata = of_dev_auxdata;

extern const of_device_id of_default_bus_match_table[];

platform_device *of_device_alloc(device_node *np, const char *bus_id, device *parent);
platform_device *of_platform_device_create(device_node *np, const char *bus_id, device *parent);
platform_device *of_platform_device_create_pdata(device_node *np, const char *bus_id, void *platform_data,
                                                 device *parent);
int of_platform_device_destroy(device *dev, void *data);
int of_platform_bus_probe(device_node *root, const of_device_id *matches, device *parent);
int of_platform_populate(device_node *root, const of_device_id *matches, const of_dev_auxdata *lookup,
                         device *parent);
int of_platform_default_populate(device_node *root, const of_dev_auxdata *lookup, device *parent);
void of_platform_depopulate(device *parent);
int devm_of_platform_populate(device *dev);
void devm_of_platform_depopulate(device *dev);
// The platform device made for a device-tree node, with a reference the
// caller drops with put_device, or null.
platform_device *of_find_device_by_node(device_node *np);
