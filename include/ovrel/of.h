#pragma once
// The live device tree as its users see it.
#include <ovrel/types.h>

typedef u32 phandle;

// A node of the live tree. FIXME: only the leading members exist so far;
// the device-tree core adds the rest of the record (firmware node,
// properties, links, kobject, flags).
struct device_node {
    const char *name;      // the "name" property, or "<NULL>"
    u32 phandle;           // 0 when the node has none
    const char *full_name; // the node's own name with its unit address
};

#define MAX_PHANDLE_ARGS 16
// One resolved entry of a phandle list: the target and its argument cells.
struct phandle_args {
    device_node *np;
    int args_count;
    u32 args[MAX_PHANDLE_ARGS];
};

[[nodiscard]] int __of_parse_phandle_with_args(const device_node *np, const char *list_name,
                                               const char *cells_name, int cell_count, int index,
                                               phandle_args *out_args);
// The node that entry `index` of a plain phandle list points to, or null.
static inline device_node *of_parse_phandle(const device_node *np, const char *phandle_name, int index)
{
    phandle_args args;
    if (__of_parse_phandle_with_args(np, phandle_name, nullptr, 0, index, &args))
        return nullptr;
    return args.np;
}
device_node *of_get_parent(const device_node *node);
void of_node_put(device_node *node);
int of_property_read_string(const device_node *np, const char *propname, const char **out_string);

// Match table entries (of_device_id) live with the other id tables.
#include <ovrel/mod_devicetable.h>

bool of_device_is_compatible(const device_node *np, const char *compat);
bool of_device_is_available(const device_node *np);
const void *of_get_property(const device_node *np, const char *name, int *lenp);
static inline bool of_property_read_bool(const device_node *np, const char *name)
{
    return of_get_property(np, name, nullptr) != nullptr;
}
int of_property_read_u32(const device_node *np, const char *propname, u32 *out_value);
int of_property_read_u64(const device_node *np, const char *propname, u64 *out_value);
device_node *of_find_compatible_node(device_node *from, const char *type, const char *compat);
device_node *of_find_matching_node_and_match(device_node *from, const of_device_id *matches,
                                             const of_device_id **match);
device_node *of_irq_find_parent(device_node *child);
int of_irq_parse_one(device_node *device, int index, phandle_args *out_irq);
// Initialises the interrupt controllers of the tree that match, parents
// first; the match data is the init(node, parent) function.
void of_irq_init(const of_device_id *matches);
