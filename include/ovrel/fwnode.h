#pragma once
// Firmware node handle: the identity of a firmware-described object (a
// device-tree node, or a node made up by a driver for a controller that
// firmware does not describe as a node). Drivers read their configuration
// through the provider's operation table without knowing the kind of node.
#include <ovrel/types.h>
#include <ovrel/list.h>
#include <ovrel/err.h>

struct fwnode_handle;
struct device;
struct fwnode_endpoint;

// Largest number of arguments a reference lookup hands back.
#define NR_FWNODE_REFERENCE_ARGS 16

// The result of a reference lookup: the referenced node (with a reference
// held) and its argument cells.
struct fwnode_reference_args {
    fwnode_handle *fwnode;
    unsigned int nargs;
    u64 args[NR_FWNODE_REFERENCE_ARGS];
};
using fwnode_ref_args = fwnode_reference_args;

// The result of parsing a graph endpoint.
struct fwnode_endpoint {
    unsigned int port;
    unsigned int id;
    const fwnode_handle *local_fwnode;
};
using fwnode_endpoint_info = fwnode_endpoint;

// How a device may do DMA, as firmware describes it.
enum dev_dma_attr {
    DEV_DMA_NOT_SUPPORTED,
    DEV_DMA_NON_COHERENT,
    DEV_DMA_COHERENT,
};

// Flag bits of a firmware node (device links).
#define FWNODE_FLAG_LINKS_ADDED 0x01
#define FWNODE_FLAG_NOT_DEVICE 0x02
#define FWNODE_FLAG_INITIALIZED 0x04
#define FWNODE_FLAG_NEEDS_CHILD_BOUND_ON_ADD 0x08
#define FWNODE_FLAG_BEST_EFFORT 0x10
#define FWNODE_FLAG_VISITED 0x20

// The provider's operations; any slot may be empty.
struct fwnode_operations {
    fwnode_handle *(*get)(fwnode_handle *fwnode);
    void (*put)(fwnode_handle *fwnode);
    bool (*device_is_available)(const fwnode_handle *fwnode);
    const void *(*device_get_match_data)(const fwnode_handle *fwnode, const device *dev);
    bool (*device_dma_supported)(const fwnode_handle *fwnode);
    dev_dma_attr (*device_get_dma_attr)(const fwnode_handle *fwnode);
    bool (*property_present)(const fwnode_handle *fwnode, const char *propname);
    int (*property_read_int_array)(const fwnode_handle *fwnode, const char *propname,
                                   unsigned int elem_size, void *val, size_t nval);
    int (*property_read_string_array)(const fwnode_handle *fwnode, const char *propname,
                                      const char **val, size_t nval);
    const char *(*get_name)(const fwnode_handle *fwnode);
    const char *(*get_name_prefix)(const fwnode_handle *fwnode);
    fwnode_handle *(*get_parent)(const fwnode_handle *fwnode);
    fwnode_handle *(*get_next_child_node)(const fwnode_handle *fwnode, fwnode_handle *child);
    fwnode_handle *(*get_named_child_node)(const fwnode_handle *fwnode, const char *name);
    int (*get_reference_args)(const fwnode_handle *fwnode, const char *prop, const char *nargs_prop,
                              unsigned int nargs, unsigned int index, fwnode_reference_args *args);
    fwnode_handle *(*graph_get_next_endpoint)(const fwnode_handle *fwnode, fwnode_handle *prev);
    fwnode_handle *(*graph_get_remote_endpoint)(const fwnode_handle *fwnode);
    fwnode_handle *(*graph_get_port_parent)(fwnode_handle *fwnode);
    int (*graph_parse_endpoint)(const fwnode_handle *fwnode, fwnode_endpoint *endpoint);
    void __iomem *(*iomap)(fwnode_handle *fwnode, int index);
    int (*irq_get)(const fwnode_handle *fwnode, unsigned int index);
    int (*add_links)(fwnode_handle *fwnode);
};

struct fwnode_handle {
    fwnode_handle *secondary; // consulted when the primary lacks a property
    const fwnode_operations *ops;
    device *dev;              // the device made for this node, if any
    list_head suppliers;      // device links
    list_head consumers;
    u8 flags;                 // FWNODE_FLAG_*
};

static inline void fwnode_init(fwnode_handle *fwnode, const fwnode_operations *ops)
{
    fwnode->secondary = nullptr;
    fwnode->ops = ops;
    fwnode->dev = nullptr;
    INIT_LIST_HEAD(&fwnode->consumers);
    INIT_LIST_HEAD(&fwnode->suppliers);
    fwnode->flags = 0;
}

// A node pointer that is neither null nor an error value.
static inline bool fwnode_valid(const fwnode_handle *fwnode)
{
    return fwnode && !IS_ERR(fwnode);
}
static inline const char *fwnode_get_name(const fwnode_handle *fwnode)
{
    return fwnode_valid(fwnode) && fwnode->ops && fwnode->ops->get_name ? fwnode->ops->get_name(fwnode)
                                                                          : nullptr;
}

// A dependency between two firmware nodes, recorded before either has a
// device; turned into a device link once both ends have one.
#define FWLINK_FLAG_CYCLE 0x01  // part of a dependency cycle: does not block probing
#define FWLINK_FLAG_IGNORE 0x02 // never turned into a device link
struct fwnode_link {
    fwnode_handle *supplier;
    list_head s_hook; // in the supplier's consumers
    fwnode_handle *consumer;
    list_head c_hook; // in the consumer's suppliers
    u8 flags;
};

// Records that con depends on sup (an existing link only gains the flags);
// 0 or -ENOMEM.
int fwnode_link_add(fwnode_handle *con, fwnode_handle *sup, u8 flags = 0);
// Drops every firmware link of the node, in both directions.
void fwnode_links_purge(fwnode_handle *fwnode);
// A node that never got a device stops being waited for, with its subtree.
void fw_devlink_purge_absent_suppliers(fwnode_handle *fwnode);
// True when optional dependencies are waited for as well.
bool fw_devlink_is_strict(void);

