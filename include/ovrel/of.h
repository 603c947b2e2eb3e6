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
