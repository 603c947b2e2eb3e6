#pragma once
// Graphs in the device tree: devices with "port" children (optionally under
// "ports"), each holding "endpoint" children whose "remote-endpoint" names
// the endpoint at the other end.
#include <ovrel/of.h>

struct of_endpoint {
    unsigned int port;        // "reg" of the parent port, 0 when absent
    unsigned int id;          // the endpoint's own "reg", 0 when absent
    const device_node *local_node;
};

bool of_graph_is_present(const device_node *node);
int of_graph_parse_endpoint(const device_node *node, of_endpoint *endpoint);
device_node *of_graph_get_port_by_id(device_node *node, u32 id);
device_node *of_graph_get_next_endpoint(const device_node *parent, device_node *prev);
device_node *of_graph_get_endpoint_by_regs(const device_node *parent, int port_reg, int reg);
unsigned int of_graph_get_endpoint_count(const device_node *np);
device_node *of_graph_get_remote_endpoint(const device_node *node);
device_node *of_graph_get_remote_port(const device_node *node);
device_node *of_graph_get_port_parent(device_node *node);
device_node *of_graph_get_remote_port_parent(const device_node *node);
device_node *of_graph_get_remote_node(const device_node *node, u32 port, u32 endpoint);
device_node *of_graph_get_next_port(const device_node *parent, device_node *prev);
unsigned int of_graph_get_port_count(device_node *np);
device_node *of_graph_get_next_port_endpoint(const device_node *port, device_node *prev);

#define for_each_endpoint_of_node(parent, child) \
    for (child = of_graph_get_next_endpoint(parent, nullptr); child; child = of_graph_get_next_endpoint(parent, child))

// Records the firmware links of a device-tree node's dependencies; -EINVAL
// for a node of another kind.
int of_fwnode_add_links(fwnode_handle *fwnode);
