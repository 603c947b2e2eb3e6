#pragma once
// The live device tree: nodes with named byte-string properties, built once
// at boot from the flattened blob and kept for the life of the system.
// Nodes are never freed, so getting and putting a node do nothing.
#include <ovrel/types.h>
#include <ovrel/kobject.h>
#include <ovrel/sysfs.h>
#include <ovrel/fwnode.h>
#include <ovrel/bitops.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/of_fdt.h>

typedef u32 phandle;

struct property {
    const char *name; // in the blob's strings block, or any text for added properties
    int length;       // bytes of the value
    void *value;      // big-endian cells inside the blob
    property *next;   // next property of the same node
    bin_attribute attr; // the property's file in the node's sysfs directory
};

// One node of the tree. Records and name texts are carved out of the one
// allocation the unflattening makes.
struct device_node {
    const char *name;      // the "name" property's value, or "<NULL>"
    phandle phandle;       // 0 when the node has none
    const char *full_name; // the node's own name with its unit address; "" for the root
    fwnode_handle fwnode;  // operations: of_fwnode_ops
    property *properties;  // in blob order
    property *deadprops;   // removed or replaced at run time; kept readable for good
    device_node *parent;
    device_node *child;    // first child; children are in blob order
    device_node *sibling;  // next child of the same parent
    kobject kobj;          // the node's sysfs directory
    unsigned long flags;   // OF_* bit numbers below
    void *data;            // owner-defined; the tree never reads it
};

// Bit numbers of device_node::flags.
#define OF_DYNAMIC 1
#define OF_DETACHED 2
#define OF_POPULATED 3
#define OF_POPULATED_BUS 4

#define MAX_PHANDLE_ARGS 16
// One resolved entry of a phandle list: the target and its argument cells
// (host order).
struct phandle_args {
    device_node *np;
    int args_count;
    u32 args[MAX_PHANDLE_ARGS];
};

// Walks a phandle list entry by entry.
struct of_phandle_iterator {
    const char *cells_name; // property of the target giving the argument count, or null
    int cell_count;         // fixed count; -1: the count must come from cells_name
    const device_node *parent;
    const __be32 *list_end;
    const __be32 *phandle_end; // end of the current entry
    const __be32 *cur;
    u32 cur_count;
    phandle phandle;
    device_node *node;
};

// Match table entries (of_device_id) live with the other id tables.
#include <ovrel/mod_devicetable.h>
using dt_match_entry = of_device_id;

extern device_node *of_root;
extern device_node *of_chosen;
extern const fwnode_operations of_fwnode_ops;

static inline bool of_node_check_flag(const device_node *n, unsigned long flag)
{
    return test_bit(flag, &n->flags);
}
static inline int of_node_test_and_set_flag(device_node *n, unsigned long flag)
{
    return test_and_set_bit(flag, &n->flags);
}
static inline void of_node_set_flag(device_node *n, unsigned long flag) { set_bit(flag, &n->flags); }
static inline void of_node_clear_flag(device_node *n, unsigned long flag) { clear_bit(flag, &n->flags); }

// Node references: nodes live for good, so these only hand the node back.
static inline device_node *of_node_get(device_node *node) { return node; }
static inline void of_node_put(device_node *node) {}

// Firmware-node conversions: a handle belongs to the device tree exactly
// when its operation table is of_fwnode_ops.
static inline bool is_of_node(const fwnode_handle *fwnode)
{
    return fwnode && !IS_ERR(fwnode) && fwnode->ops == &of_fwnode_ops;
}
static inline device_node *to_of_node(const fwnode_handle *fwnode)
{
    return is_of_node(fwnode) ? container_of(const_cast<fwnode_handle *>(fwnode), device_node, fwnode)
                              : nullptr;
}
static inline fwnode_handle *of_fwnode_handle(const device_node *node)
{
    return node ? const_cast<fwnode_handle *>(&node->fwnode) : nullptr;
}
static inline const char *of_node_full_name(const device_node *np)
{
    return np ? np->full_name : "<no-node>";
}
// Prepares a node record made outside the unflattening.
void of_node_init(device_node *node);
// The node's directory is in sysfs.
static inline bool of_node_is_attached(const device_node *node)
{
    return node && node->kobj.state_in_sysfs;
}

static inline unsigned long of_read_ulong(const __be32 *cell, int size)
{
    return (unsigned long)of_read_number(cell, size);
}

// --- properties (the double-underscore forms expect the tree lock held) ---
property *of_find_property(const device_node *np, const char *name, int *lenp);
property *__of_find_property(const device_node *np, const char *name, int *lenp);
const void *of_get_property(const device_node *np, const char *name, int *lenp);
const void *__of_get_property(const device_node *np, const char *name, int *lenp);
bool of_device_is_big_endian(const device_node *device);
int of_modalias_node(device_node *node, char *modalias, int len);

// --- names, types, compatibility ---
bool of_node_name_eq(const device_node *np, const char *name);
bool of_node_name_prefix(const device_node *np, const char *prefix);
bool __of_node_is_type(const device_node *np, const char *type);
int of_device_is_compatible(const device_node *device, const char *compat);
int __of_device_is_compatible(const device_node *device, const char *compat, const char *type,
                              const char *name);
int of_device_compatible_match(const device_node *device, const char *const *compat);
int of_machine_is_compatible(const char *compat);
const of_device_id *of_match_node(const of_device_id *matches, const device_node *node);
const of_device_id *__of_match_node(const of_device_id *matches, const device_node *node);
bool of_device_is_available(const device_node *device);
bool __of_device_is_available(const device_node *device);

// --- walking ---
device_node *of_get_parent(const device_node *node);
device_node *of_get_next_parent(device_node *node);
device_node *of_get_next_child(const device_node *node, device_node *prev);
device_node *of_get_next_available_child(const device_node *node, device_node *prev);
device_node *of_get_child_by_name(const device_node *node, const char *name);
device_node *of_get_compatible_child(const device_node *parent, const char *compatible);
device_node *of_find_all_nodes(device_node *prev);
device_node *__of_find_all_nodes(device_node *prev);
device_node *of_find_node_by_name(device_node *from, const char *name);
device_node *of_find_node_by_type(device_node *from, const char *type);
device_node *of_find_compatible_node(device_node *from, const char *type, const char *compat);
device_node *of_find_node_with_property(device_node *from, const char *prop_name);
device_node *of_find_matching_node_and_match(device_node *from, const of_device_id *matches,
                                             const of_device_id **match);
static inline device_node *of_find_matching_node(device_node *from, const of_device_id *matches)
{
    return of_find_matching_node_and_match(from, matches, nullptr);
}

#define for_each_child_of_node(parent, child) \
    for (child = of_get_next_child(parent, nullptr); child; child = of_get_next_child(parent, child))
#define for_each_available_child_of_node(parent, child)                     \
    for (child = of_get_next_available_child(parent, nullptr); child;       \
         child = of_get_next_available_child(parent, child))
#define for_each_of_allnodes_from(from, dn) for (dn = __of_find_all_nodes(from); dn; dn = __of_find_all_nodes(dn))
#define for_each_of_allnodes(dn) for_each_of_allnodes_from(nullptr, dn)
#define for_each_compatible_node(dn, type, compatible) \
    for (dn = of_find_compatible_node(nullptr, type, compatible); dn; dn = of_find_compatible_node(dn, type, compatible))
#define for_each_matching_node(dn, matches) \
    for (dn = of_find_matching_node(nullptr, matches); dn; dn = of_find_matching_node(dn, matches))
#define for_each_property_of_node(dn, pp) for (pp = dn->properties; pp != nullptr; pp = pp->next)

// --- paths, aliases, phandles ---
device_node *of_find_node_opts_by_path(const char *path, const char **opts);
static inline device_node *of_find_node_by_path(const char *path)
{
    return of_find_node_opts_by_path(path, nullptr);
}
device_node *of_find_node_by_phandle(phandle handle);
void __of_phandle_cache_inv_entry(phandle handle);
int of_alias_get_id(const device_node *np, const char *stem);
int of_alias_get_highest_id(const char *stem);
void of_alias_scan(void *(*dt_alloc)(u64 size, u64 align));
bool of_console_check(const device_node *dn, char *name, int index);

// --- cells ---
int of_bus_n_addr_cells(const device_node *np);
int of_bus_n_size_cells(const device_node *np);
int of_n_addr_cells(const device_node *np);
int of_n_size_cells(const device_node *np);

// --- CPU and cache nodes ---
device_node *of_get_next_cpu_node(device_node *prev);
device_node *of_get_cpu_node(int cpu, unsigned int *thread);
u64 of_get_cpu_hwid(const device_node *cpun, unsigned int thread);
// NUMA node of a device node, from its own or an ancestor's "numa-node-id";
// NUMA_NO_NODE when none names a possible node.
int of_node_to_nid(device_node *np);
// Boot: the CPUs' nodes, each memory node's ranges and the distance map.
int of_numa_init(void);
int of_cpu_node_to_id(const device_node *np);
device_node *of_get_cpu_state_node(const device_node *cpu_node, int index);
device_node *of_find_next_cache_node(const device_node *np);
int of_find_last_cache_level(unsigned int cpu);

// --- property edits ---
int of_add_property(device_node *np, property *prop);
int of_remove_property(device_node *np, property *prop);
int of_update_property(device_node *np, property *newprop);

// --- typed property readers ---
const void *of_find_property_value_of_size(const device_node *np, const char *propname, u32 min, u32 max,
                                           size_t *len);
int of_property_read_variable_u8_array(const device_node *np, const char *propname, u8 *out_values,
                                       size_t sz_min, size_t sz_max);
int of_property_read_variable_u16_array(const device_node *np, const char *propname, u16 *out_values,
                                        size_t sz_min, size_t sz_max);
int of_property_read_variable_u32_array(const device_node *np, const char *propname, u32 *out_values,
                                        size_t sz_min, size_t sz_max);
int of_property_read_variable_u64_array(const device_node *np, const char *propname, u64 *out_values,
                                        size_t sz_min, size_t sz_max);
int of_property_read_u32_index(const device_node *np, const char *propname, u32 index, u32 *out_value);
int of_property_read_u64_index(const device_node *np, const char *propname, u32 index, u64 *out_value);
int of_property_read_u64(const device_node *np, const char *propname, u64 *out_value);
int of_property_count_elems_of_size(const device_node *np, const char *propname, int elem_size);
int of_property_read_string(const device_node *np, const char *propname, const char **out_string);
int of_property_read_string_helper(const device_node *np, const char *propname, const char **out_strs,
                                   size_t sz, int skip);
int of_property_match_string(const device_node *np, const char *propname, const char *string);
const __be32 *of_prop_next_u32(const property *prop, const __be32 *cur, u32 *pu);
const char *of_prop_next_string(const property *prop, const char *cur);

static inline int of_property_read_u8_array(const device_node *np, const char *propname, u8 *out_values,
                                            size_t sz)
{
    int ret = of_property_read_variable_u8_array(np, propname, out_values, sz, 0);
    return ret >= 0 ? 0 : ret;
}
static inline int of_property_read_u16_array(const device_node *np, const char *propname, u16 *out_values,
                                             size_t sz)
{
    int ret = of_property_read_variable_u16_array(np, propname, out_values, sz, 0);
    return ret >= 0 ? 0 : ret;
}
static inline int of_property_read_u32_array(const device_node *np, const char *propname, u32 *out_values,
                                             size_t sz)
{
    int ret = of_property_read_variable_u32_array(np, propname, out_values, sz, 0);
    return ret >= 0 ? 0 : ret;
}
static inline int of_property_read_u64_array(const device_node *np, const char *propname, u64 *out_values,
                                             size_t sz)
{
    int ret = of_property_read_variable_u64_array(np, propname, out_values, sz, 0);
    return ret >= 0 ? 0 : ret;
}
static inline int of_property_read_u8(const device_node *np, const char *propname, u8 *out_value)
{
    return of_property_read_u8_array(np, propname, out_value, 1);
}
static inline int of_property_read_u16(const device_node *np, const char *propname, u16 *out_value)
{
    return of_property_read_u16_array(np, propname, out_value, 1);
}
static inline int of_property_read_u32(const device_node *np, const char *propname, u32 *out_value)
{
    return of_property_read_u32_array(np, propname, out_value, 1);
}
static inline int of_property_read_s32(const device_node *np, const char *propname, s32 *out_value)
{
    return of_property_read_u32(np, propname, (u32 *)out_value);
}
static inline bool of_property_read_bool(const device_node *np, const char *propname)
{
    return of_find_property(np, propname, nullptr) != nullptr;
}
static inline bool of_property_present(const device_node *np, const char *propname)
{
    return of_property_read_bool(np, propname);
}
static inline int of_property_count_u32_elems(const device_node *np, const char *propname)
{
    return of_property_count_elems_of_size(np, propname, sizeof(u32));
}
static inline int of_property_count_u64_elems(const device_node *np, const char *propname)
{
    return of_property_count_elems_of_size(np, propname, sizeof(u64));
}
static inline int of_property_read_string_array(const device_node *np, const char *propname,
                                                const char **out_strs, size_t sz)
{
    return of_property_read_string_helper(np, propname, out_strs, sz, 0);
}
static inline int of_property_count_strings(const device_node *np, const char *propname)
{
    return of_property_read_string_helper(np, propname, nullptr, 0, 0);
}
static inline int of_property_read_string_index(const device_node *np, const char *propname, int index,
                                                const char **output)
{
    int rc = of_property_read_string_helper(np, propname, output, 1, index);
    return rc < 0 ? rc : 0;
}

// --- phandle lists ---
int of_phandle_iterator_init(of_phandle_iterator *it, const device_node *np, const char *list_name,
                             const char *cells_name, int cell_count);
int of_phandle_iterator_next(of_phandle_iterator *it);
int of_phandle_iterator_args(of_phandle_iterator *it, u32 *args, int size);
[[nodiscard]] int __of_parse_phandle_with_args(const device_node *np, const char *list_name,
                                               const char *cells_name, int cell_count, int index,
                                               phandle_args *out_args);
int of_count_phandle_with_args(const device_node *np, const char *list_name, const char *cells_name);
int of_parse_phandle_with_args_map(const device_node *np, const char *list_name, const char *stem_name,
                                   int index, phandle_args *out_args);
int of_map_id(const device_node *np, u32 id, const char *map_name, const char *map_mask_name,
              device_node **target, u32 *id_out);
void of_print_phandle_args(const char *msg, const phandle_args *args);

// The node that entry `index` of a plain phandle list points to, or null.
static inline device_node *of_parse_phandle(const device_node *np, const char *phandle_name, int index)
{
    phandle_args args;
    if (__of_parse_phandle_with_args(np, phandle_name, nullptr, 0, index, &args))
        return nullptr;
    return args.np;
}
// Entry `index` with its argument count taken from the target's cells_name.
[[nodiscard]] static inline int of_parse_phandle_with_args(const device_node *np, const char *list_name,
                                                           const char *cells_name, int index,
                                                           phandle_args *out_args)
{
    int cell_count = cells_name ? -1 : 0;
    return __of_parse_phandle_with_args(np, list_name, cells_name, cell_count, index, out_args);
}
[[nodiscard]] static inline int of_parse_phandle_with_fixed_args(const device_node *np, const char *list_name,
                                                                 int cell_count, int index,
                                                                 phandle_args *out_args)
{
    return __of_parse_phandle_with_args(np, list_name, nullptr, cell_count, index, out_args);
}

#define of_for_each_phandle(it, err, np, ln, cn, cc)                         \
    for (of_phandle_iterator_init((it), (np), (ln), (cn), (cc)),          \
         err = of_phandle_iterator_next(it);                              \
         err == 0; err = of_phandle_iterator_next(it))

// Interrupt specifiers (of_irq_*) are declared with the rest of the interrupt
// side of the tree.
#include <ovrel/of_irq.h>
