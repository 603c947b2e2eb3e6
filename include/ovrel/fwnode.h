#pragma once
// Firmware node handle: the identity of a firmware-described object (a
// device-tree node, or a node made up by a driver for a controller that
// firmware does not describe as a node). Users compare handles and ask for
// a name; the kind is told by the operation table.
struct fwnode_handle;

struct fwnode_operations {
    const char *(*get_name)(const fwnode_handle *fwnode);
};

struct fwnode_handle {
    const fwnode_operations *ops;
};

static inline const char *fwnode_get_name(const fwnode_handle *fwnode)
{
    return fwnode && fwnode->ops && fwnode->ops->get_name ? fwnode->ops->get_name(fwnode) : nullptr;
}
