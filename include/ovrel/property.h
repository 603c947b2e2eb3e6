/*
 * Declares two parallel sets of property and tree lookups: the fwnode_ calls start from a node
 * handle, the device_ calls from a device. The inline readers of a single value go through the
 * array readers with a count of 1, so both share one path and one set of return codes. The second
 * half describes nodes as plain data, with a software_node pointing to its parent and to a
 * property_entry table. Such a description is registered or attached to a device first, and
 * software_node_fwnode and to_software_node convert between it and the handle that the readers
 * take.
 */
#pragma once
// Firmware-node properties: drivers read their configuration through one
// interface whatever described the device (device tree or a software node).
#include <ovrel/fwnode.h>

struct device;

// Flags of the graph endpoint lookups.
#define FWNODE_GRAPH_ENDPOINT_NEXT 0x1
#define FWNODE_GRAPH_DEVICE_DISABLED 0x2

// The pair differs in constness alone: a const device yields a const handle, so read-only callers
// need no cast.
fwnode_handle *__dev_fwnode(device *dev);
const fwnode_handle *__dev_fwnode_const(const device *dev);

bool fwnode_property_present(const fwnode_handle *fwnode, const char *propname);
// In the array readers nval counts elements of the type in the name, not bytes: a u32 read with
// nval 2 needs room for 8 bytes at val.
int fwnode_property_read_u8_array(const fwnode_handle *fwnode, const char *propname, u8 *val, size_t nval);
int fwnode_property_read_u16_array(const fwnode_handle *fwnode, const char *propname, u16 *val, size_t nval);
int fwnode_property_read_u32_array(const fwnode_handle *fwnode, const char *propname, u32 *val, size_t nval);
int fwnode_property_read_u64_array(const fwnode_handle *fwnode, const char *propname, u64 *val, size_t nval);
int fwnode_property_read_string_array(const fwnode_handle *fwnode, const char *propname, const char **val,
                                      size_t nval);
int fwnode_property_read_string(const fwnode_handle *fwnode, const char *propname, const char **val);
int fwnode_property_match_string(const fwnode_handle *fwnode, const char *propname, const char *string);
int fwnode_property_get_reference_args(const fwnode_handle *fwnode, const char *prop, const char *nargs_prop,
                                       unsigned int nargs, unsigned int index, fwnode_reference_args *args);
fwnode_handle *fwnode_find_reference(const fwnode_handle *fwnode, const char *name, unsigned int index);
// The caller's single u32 serves as an array of one element. The array reader's result is returned
// unchanged, so errors must be checked before val is used.
static inline int fwnode_property_read_u32(const fwnode_handle *fwnode, const char *propname, u32 *val)
{
    return fwnode_property_read_u32_array(fwnode, propname, val, 1);
}
static inline int fwnode_property_read_u64(const fwnode_handle *fwnode, const char *propname, u64 *val)
{
    return fwnode_property_read_u64_array(fwnode, propname, val, 1);
}

bool device_property_present(const device *dev, const char *propname);
int device_property_read_u8_array(const device *dev, const char *propname, u8 *val, size_t nval);
int device_property_read_u16_array(const device *dev, const char *propname, u16 *val, size_t nval);
int device_property_read_u32_array(const device *dev, const char *propname, u32 *val, size_t nval);
int device_property_read_u64_array(const device *dev, const char *propname, u64 *val, size_t nval);
int device_property_read_string_array(const device *dev, const char *propname, const char **val,
                                      size_t nval);
int device_property_read_string(const device *dev, const char *propname, const char **val);
int device_property_match_string(const device *dev, const char *propname, const char *string);
// Tests presence and never looks at the stored value, so a property set to 0 still counts as true.
// The bool result leaves no way to tell an absent property from a failed lookup.
static inline bool device_property_read_bool(const device *dev, const char *propname)
{
    return device_property_present(dev, propname);
}
static inline int device_property_read_u32(const device *dev, const char *propname, u32 *val)
{
    return device_property_read_u32_array(dev, propname, val, 1);
}

fwnode_handle *fwnode_handle_get(fwnode_handle *fwnode);
void fwnode_handle_put(fwnode_handle *fwnode);
const char *fwnode_get_name_prefix(const fwnode_handle *fwnode);
fwnode_handle *fwnode_get_parent(const fwnode_handle *fwnode);
fwnode_handle *fwnode_get_next_parent(fwnode_handle *fwnode);
unsigned int fwnode_count_parents(const fwnode_handle *fwn);
fwnode_handle *fwnode_get_nth_parent(fwnode_handle *fwn, unsigned int depth);
device *fwnode_get_next_parent_dev(const fwnode_handle *fwnode);
bool fwnode_is_ancestor_of(const fwnode_handle *ancestor, const fwnode_handle *child);
fwnode_handle *fwnode_get_next_child_node(const fwnode_handle *fwnode, fwnode_handle *child);
fwnode_handle *fwnode_get_next_available_child_node(const fwnode_handle *fwnode, fwnode_handle *child);
fwnode_handle *fwnode_get_named_child_node(const fwnode_handle *fwnode, const char *childname);
fwnode_handle *device_get_next_child_node(const device *dev, fwnode_handle *child);
fwnode_handle *device_get_named_child_node(const device *dev, const char *childname);
unsigned int device_get_child_node_count(const device *dev);
bool fwnode_device_is_available(const fwnode_handle *fwnode);
const void *device_get_match_data(const device *dev);
bool device_dma_supported(const device *dev);
dev_dma_attr device_get_dma_attr(const device *dev);
void __iomem *fwnode_iomap(fwnode_handle *fwnode, int index);
int fwnode_irq_get(const fwnode_handle *fwnode, unsigned int index);
int fwnode_irq_get_byname(const fwnode_handle *fwnode, const char *name);
int fwnode_get_phy_mode(const fwnode_handle *fwnode);
int device_get_phy_mode(device *dev);

fwnode_handle *fwnode_graph_get_next_endpoint(const fwnode_handle *fwnode, fwnode_handle *prev);
fwnode_handle *fwnode_graph_get_port_parent(const fwnode_handle *endpoint);
fwnode_handle *fwnode_graph_get_remote_endpoint(const fwnode_handle *fwnode);
fwnode_handle *fwnode_graph_get_remote_port(const fwnode_handle *fwnode);
fwnode_handle *fwnode_graph_get_remote_port_parent(const fwnode_handle *fwnode);
bool fwnode_graph_remote_available(const fwnode_handle *fwnode);
int fwnode_graph_parse_endpoint(const fwnode_handle *fwnode, fwnode_endpoint *endpoint);
unsigned int fwnode_graph_get_endpoint_count(const fwnode_handle *fwnode, unsigned long flags);
fwnode_handle *fwnode_graph_get_endpoint_by_id(const fwnode_handle *fwnode, u32 port, u32 endpoint,
                                               unsigned long flags);

// Callback for the connection searches below. Its result is an untyped pointer, so the caller and
// its callback must agree on what a match points to; data carries the caller's own context.
typedef void *(*devcon_match_fn_t)(const fwnode_handle *fwnode, const char *id, void *data);
void *fwnode_connection_find_match(const fwnode_handle *fwnode, const char *con_id, void *data,
                                   devcon_match_fn_t match);
// Variant for several matches: results go into the caller's matches array, whose capacity is
// matches_len pointers.
int fwnode_connection_find_matches(const fwnode_handle *fwnode, const char *con_id, void *data,
                                   devcon_match_fn_t match, void **matches, unsigned int matches_len);

// ---- software nodes ----
// Firmware nodes written by kernel code: a name, a parent and a table of
// typed properties, read through the same interface as the device tree.

enum dev_prop_type {
    // This is value 0, so a zero-filled entry also has this type. The end of a table must
    // therefore be recognised by the null name, not by the type.
    DEV_PROP_U8,
    DEV_PROP_U16,
    DEV_PROP_U32,
    DEV_PROP_U64,
    DEV_PROP_STRING,
    DEV_PROP_REF,
};

struct software_node;

// One reference of a reference property: the node and its arguments.
struct software_node_reference {
    const software_node *node;
    // Number of args in use; it must not exceed NR_FWNODE_REFERENCE_ARGS, the fixed size of the
    // array below.
    unsigned int arg_count;
    u64 args[NR_FWNODE_REFERENCE_ARGS];
};

// One property; a table ends with an entry whose name is null. Values of
// up to 8 bytes may sit in the entry itself; references never do.
struct property_entry {
    const char *name;
    // The data pointer carries no extent of its own, so a reader depends on this field to know
    // where the values end.
    size_t length;
    // Selects the valid union member: value when true, pointer when false. They share storage, so
    // a wrong flag would make inline numbers be followed as an address.
    bool is_inline;
    // Needed because pointer is untyped and the inline arrays overlap; nothing else in the entry
    // tells how wide its elements are.
    enum dev_prop_type type;
    union {
        const void *pointer;
        union {
            // Each array length is 8 bytes divided by the element size: 8 u8, 4 u16, 2 u32 or 1
            // u64. Two u32 values thus fit inline, while three need 12 bytes and must go through
            // pointer.
            u8 u8_data[sizeof(u64) / sizeof(u8)];
            u16 u16_data[sizeof(u64) / sizeof(u16)];
            u32 u32_data[sizeof(u64) / sizeof(u32)];
            u64 u64_data[sizeof(u64) / sizeof(u64)];
            // Holds the address of a string, not its characters, so the text must outlive the
            // entry. With 8-byte pointers there is room for one.
            const char *str[sizeof(u64) / sizeof(char *)];
        } value;
    };
};
// Guards the inline capacity: a member larger than 8 bytes would stop the build. The null pointer
// is never dereferenced, since sizeof does not evaluate its operand.
static_assert(sizeof(((property_entry *)nullptr)->value) == sizeof(u64));

struct software_node {
    const char *name;
    // Links to another description, not to a fwnode_handle, so a whole tree can be laid out as
    // static data.
    const software_node *parent;
    // No entry count is kept beside this pointer; without the null-name entry a walk would run
    // past the table.
    const property_entry *properties;
};

property_entry *property_entries_dup(const property_entry *properties);
void property_entries_free(const property_entry *properties);

bool is_software_node(const fwnode_handle *fwnode);
const software_node *to_software_node(const fwnode_handle *fwnode);
fwnode_handle *software_node_fwnode(const software_node *node);
const software_node *software_node_find_by_name(const software_node *parent, const char *name);

// Takes one contiguous array of nodes and no count, so the array itself has to mark its end.
[[nodiscard]] int software_node_register_nodes(const software_node *nodes);
void software_node_unregister_nodes(const software_node *nodes);
// Takes an array of pointers instead, which lets the nodes of a group be defined separately rather
// than side by side.
[[nodiscard]] int software_node_register_node_group(const software_node **node_group);
void software_node_unregister_node_group(const software_node **node_group);
[[nodiscard]] int software_node_register(const software_node *node);
void software_node_unregister(const software_node *node);
// Builds a node from a bare property table, with no software_node supplied by the caller. The
// parent is given as a handle here, unlike the parent field of software_node.
fwnode_handle *fwnode_create_software_node(const property_entry *properties, const fwnode_handle *parent);
void fwnode_remove_software_node(fwnode_handle *fwnode);

// The result must be checked, as the removal counterpart returns nothing and cannot report that no
// node was attached.
[[nodiscard]] int device_add_software_node(device *dev, const software_node *node);
void device_remove_software_node(device *dev);
// Takes the property table directly, but its parent is a software_node, not a handle as in
// fwnode_create_software_node.
[[nodiscard]] int device_create_managed_software_node(device *dev, const property_entry *properties,
                                                      const software_node *parent);
// Device-core hooks: the sysfs links between a device and its node.
void software_node_notify(device *dev);
void software_node_notify_remove(device *dev);
