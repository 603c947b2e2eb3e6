#pragma once
// Register windows of device-tree nodes.
#include <ovrel/of.h>
#include <ovrel/ioport.h>
#include <ovrel/io.h>

int of_address_to_resource(device_node *node, int index, resource *r);
void __iomem *of_iomap(device_node *node, int index);
