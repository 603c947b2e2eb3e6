// Stand-ins of the live device tree (device tree).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// device tree: no live tree is built yet, so no phandle resolves

STANDIN int __of_parse_phandle_with_args(const device_node *np, const char *list_name, const char *cells_name,
                                         int cell_count, int index, phandle_args *out_args)
{
    return -ENOENT;
}
STANDIN device_node *of_get_parent(const device_node *node) { return nullptr; }
STANDIN int of_property_read_string(const device_node *np, const char *propname, const char **out_string)
{
    return -EINVAL;
}
STANDIN platform_device *of_find_device_by_node(device_node *np) { return nullptr; }
