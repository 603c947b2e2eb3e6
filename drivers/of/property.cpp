// Typed reads of property values (big-endian in the tree) with one error
// convention, and the device tree's firmware-node operations.
#define pr_fmt(fmt) "OF: " fmt
#include "of_private.h"
#include <ovrel/of_address.h>
#include <ovrel/of_device.h>
#include <ovrel/of_graph.h>
#include <ovrel/of_irq.h>
#include <ovrel/bug.h>
#include <ovrel/string.h>
#include <ovrel/printk.h>
#include <ovrel/kernel.h>

// -EINVAL: no property; -ENODATA: no value; -EOVERFLOW: too short or too long.
const void *of_find_property_value_of_size(const device_node *np, const char *propname, u32 min, u32 max,
                                           size_t *len)
{
    // min and max are in bytes, not elements. The returned pointer leads into the property itself,
    // so the value is still big-endian and must not be changed.
    property *prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return ERR_PTR(-EINVAL);
    if (!prop->value)
        return ERR_PTR(-ENODATA);
    if ((u32)prop->length < min)
        return ERR_PTR(-EOVERFLOW);
    // A max of 0 means no upper limit, which is how the index readers below accept a property
    // longer than they need.
    if (max && (u32)prop->length > max)
        return ERR_PTR(-EOVERFLOW);
    if (len)
        *len = prop->length;
    return prop->value;
}

// Reads between sz_min and sz_max (0: exactly sz_min) elements of T.
template <typename T>
static int of_read_variable_array(const device_node *np, const char *propname, T *out_values, size_t sz_min,
                                  size_t sz_max)
{
    size_t sz;
    // With sz_max 0 the upper limit passed on is 0 as well, so a longer property is accepted and
    // its tail ignored.
    const u8 *val = (const u8 *)of_find_property_value_of_size(np, propname, (u32)(sz_min * sizeof(T)),
                                                               (u32)(sz_max * sizeof(T)), &sz);
    if (IS_ERR(val))
        return (int)PTR_ERR(val);
    // For u32 with sz_min 1 and sz_max 4, a 12-byte property gives 12 / 4 = 3 elements. With
    // sz_max 0 the count is sz_min, whatever the length. The caller's array must have room for
    // sz_max elements, or for sz_min if sz_max is 0.
    size_t count = sz_max ? sz / sizeof(T) : sz_min;
    for (size_t i = 0; i < count; i++) {
        const u8 *p = val + i * sizeof(T);
        // Building the value byte by byte, highest first, works for any alignment and host byte
        // order: 00 00 01 02 becomes 0x102.
        u64 v = 0;
        for (size_t b = 0; b < sizeof(T); b++)
            v = (v << 8) | p[b];
        out_values[i] = (T)v;
    }
    return (int)count;
}

// The template is private to this unit; the four functions from here on give it one entry point
// per width. Success returns the number of elements read, failure a negative error with out_values
// untouched.
int of_property_read_variable_u8_array(const device_node *np, const char *propname, u8 *out_values, size_t sz_min,
                                       size_t sz_max)
{
    return of_read_variable_array(np, propname, out_values, sz_min, sz_max);
}
int of_property_read_variable_u16_array(const device_node *np, const char *propname, u16 *out_values,
                                        size_t sz_min, size_t sz_max)
{
    return of_read_variable_array(np, propname, out_values, sz_min, sz_max);
}
int of_property_read_variable_u32_array(const device_node *np, const char *propname, u32 *out_values,
                                        size_t sz_min, size_t sz_max)
{
    return of_read_variable_array(np, propname, out_values, sz_min, sz_max);
}
int of_property_read_variable_u64_array(const device_node *np, const char *propname, u64 *out_values,
                                        size_t sz_min, size_t sz_max)
{
    return of_read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_u32_index(const device_node *np, const char *propname, u32 index, u32 *out_value)
{
    // The element at index must lie wholly inside the value: index 2 asks for at least (2 + 1) * 4
    // = 12 bytes. On error *out_value is left as it was.
    const __be32 *val =
        (const __be32 *)of_find_property_value_of_size(np, propname, (index + 1) * sizeof(*out_value), 0, nullptr);
    if (IS_ERR(val))
        return (int)PTR_ERR(val);
    *out_value = be32_to_cpu(val[index]);
    return 0;
}

int of_property_read_u64_index(const device_node *np, const char *propname, u32 index, u64 *out_value)
{
    // The size is counted in 8-byte elements but val points to 4-byte cells, hence the factor 2
    // below: index 1 needs 16 bytes and reads cells 2 and 3.
    const __be32 *val =
        (const __be32 *)of_find_property_value_of_size(np, propname, (index + 1) * sizeof(*out_value), 0, nullptr);
    if (IS_ERR(val))
        return (int)PTR_ERR(val);
    *out_value = of_read_number(val + 2 * index, 2);
    return 0;
}

int of_property_read_u64(const device_node *np, const char *propname, u64 *out_value)
{
    // Two cells make one value, the high half first: cells 1 and 0 read as 0x100000000. A longer
    // property is accepted and its first value taken.
    const __be32 *val = (const __be32 *)of_find_property_value_of_size(np, propname, sizeof(*out_value), 0, nullptr);
    if (IS_ERR(val))
        return (int)PTR_ERR(val);
    *out_value = of_read_number(val, 2);
    return 0;
}

int of_property_count_elems_of_size(const device_node *np, const char *propname, int elem_size)
{
    property *prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->value)
        return -ENODATA;
    // With elem_size 4, a length of 12 counts 3 elements, while 10 is an error rather than being
    // rounded down. elem_size must not be 0.
    if (prop->length % elem_size != 0) {
        pr_err("size of %s in node %pOF is not a multiple of %d\n", propname, np, elem_size);
        return -EINVAL;
    }
    return prop->length / elem_size;
}

// Hands out a pointer into the property, not a copy, so the string lives no longer than the
// property does. Of a string list it gives the first.
int of_property_read_string(const device_node *np, const char *propname, const char **out_string)
{
    property *prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->length)
        return -ENODATA;
    // The terminator must lie inside the value: three bytes "abc" without one give strnlen 3, not
    // less than the length 3, and so -EILSEQ.
    if (strnlen((const char *)prop->value, prop->length) >= (size_t)prop->length)
        return -EILSEQ;
    *out_string = (const char *)prop->value;
    return 0;
}

// Returns the zero-based position of the string in the list. A missing string and a property
// without a value both give -ENODATA.
int of_property_match_string(const device_node *np, const char *propname, const char *string)
{
    property *prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->value)
        return -ENODATA;
    const char *p = (const char *)prop->value, *end = p + prop->length;
    // The strlen in the step cannot run past the value, because the body has already found this
    // string's terminator before end.
    for (int i = 0; p < end; i++, p += strlen(p) + 1) {
        // l includes the terminator. In the five bytes "ok", NUL, "no" the second string starts at
        // 3 with l = 3, and 3 + 3 exceeds 5, so the list is malformed. A match on an earlier
        // string returns before that is noticed.
        size_t l = strnlen(p, end - p) + 1;
        if (p + l > end)
            return -EILSEQ;
        if (strcmp(string, p) == 0)
            return i;
    }
    return -ENODATA;
}

// One walk for two uses: with out_strs null it counts the strings after the first skip; otherwise
// it stores up to sz pointers into the property, starting at string number skip.
int of_property_read_string_helper(const device_node *np, const char *propname, const char **out_strs, size_t sz,
                                   int skip)
{
    property *prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->value)
        return -ENODATA;
    const char *p = (const char *)prop->value, *end = p + prop->length;
    int i = 0;
    for (; p < end && (!out_strs || i < skip + (int)sz); i++, p += strlen(p) + 1) {
        size_t l = strnlen(p, end - p) + 1;
        if (p + l > end)
            return -EILSEQ;
        if (out_strs && i >= skip)
            *out_strs++ = p;
    }
    // i counted the skipped strings too. With three strings, skip 1 and sz 1, the loop stops at i
    // = 2 and 1 is returned; with skip 3 it stops at 3, which leaves 0 and becomes -ENODATA.
    i -= skip;
    return i <= 0 ? -ENODATA : i;
}

// Iterator over cells: pass null to start, then the pointer returned last. *pu is written only
// when a pointer comes back.
const __be32 *of_prop_next_u32(const property *prop, const __be32 *cur, u32 *pu)
{
    if (!prop)
        return nullptr;
    const __be32 *curv = cur;
    if (!curv)
        curv = (const __be32 *)prop->value;
    else
        curv++;
    // A whole cell must remain. A 6-byte value yields the cell at 0 and then ends, since 4 + 4 is
    // more than 6; an empty value ends at once.
    if ((const char *)curv + 4 > (const char *)prop->value + prop->length)
        return nullptr;
    *pu = be32_to_cpu(*curv);
    return curv;
}

// Iterator over a string list: null starts it, and cur must otherwise be a pointer it returned.
// The strings have to be terminated, as strlen is not bounded by the property's length.
const char *of_prop_next_string(const property *prop, const char *cur)
{
    if (!prop)
        return nullptr;
    if (!cur)
        return (const char *)prop->value;
    const char *curv = cur + strlen(cur) + 1;
    if (curv >= (const char *)prop->value + prop->length)
        return nullptr;
    return curv;
}

// --- the firmware-node provider ------------------------------------------------------------

static fwnode_handle *of_fwnode_get(fwnode_handle *fwnode) { return of_fwnode_handle(to_of_node(fwnode)); }
// The matching get only converts the handle and takes no reference, so there is nothing to drop.
static void of_fwnode_put(fwnode_handle *fwnode) {}

static bool of_fwnode_device_is_available(const fwnode_handle *fwnode)
{
    return of_device_is_available(to_of_node(fwnode));
}

// The answer comes from dev alone; fwnode is not consulted.
static const void *of_fwnode_device_get_match_data(const fwnode_handle *fwnode, const device *dev)
{
    return of_device_get_match_data(dev);
}

static bool of_fwnode_device_dma_supported(const fwnode_handle *fwnode) { return true; }

static dev_dma_attr of_fwnode_device_get_dma_attr(const fwnode_handle *fwnode)
{
    return of_dma_is_coherent(to_of_node(fwnode)) ? DEV_DMA_COHERENT : DEV_DMA_NON_COHERENT;
}

static bool of_fwnode_property_present(const fwnode_handle *fwnode, const char *propname)
{
    return of_property_read_bool(to_of_node(fwnode), propname);
}

static int of_fwnode_property_read_int_array(const fwnode_handle *fwnode, const char *propname,
                                             unsigned int elem_size, void *val, size_t nval)
{
    const device_node *node = to_of_node(fwnode);
    // A null val asks for the number of elements instead of their values, so a caller can size its
    // buffer first. This comes before the width check, so any non-zero elem_size can be counted.
    if (!val)
        return of_property_count_elems_of_size(node, propname, elem_size);
    switch (elem_size) {
    case sizeof(u8):
        return of_property_read_u8_array(node, propname, (u8 *)val, nval);
    case sizeof(u16):
        return of_property_read_u16_array(node, propname, (u16 *)val, nval);
    case sizeof(u32):
        return of_property_read_u32_array(node, propname, (u32 *)val, nval);
    case sizeof(u64):
        return of_property_read_u64_array(node, propname, (u64 *)val, nval);
    default:
        return -ENXIO;
    }
}

static int of_fwnode_property_read_string_array(const fwnode_handle *fwnode, const char *propname,
                                                const char **val, size_t nval)
{
    const device_node *node = to_of_node(fwnode);
    // Same convention as for integers: a null val turns the read into a count.
    return val ? of_property_read_string_array(node, propname, val, nval)
               : of_property_count_strings(node, propname);
}

static const char *of_fwnode_get_name(const fwnode_handle *fwnode)
{
    const device_node *np = to_of_node(fwnode);
    if (!np)
        return nullptr;
    // Keeps what follows the last slash: "/soc/serial@1000" gives "serial@1000". A name without a
    // slash is returned whole.
    const char *tail = strrchr(np->full_name, '/');
    return tail ? tail + 1 : np->full_name;
}

static const char *of_fwnode_get_name_prefix(const fwnode_handle *fwnode)
{
    const device_node *np = to_of_node(fwnode);
    if (!np)
        return nullptr;
    // The text to put in front of the node's name when a path is printed; the root, which has no
    // parent, gets none.
    return np->parent ? "/" : "";
}

static fwnode_handle *of_fwnode_get_parent(const fwnode_handle *fwnode)
{
    return of_fwnode_handle(of_get_parent(to_of_node(fwnode)));
}

static fwnode_handle *of_fwnode_get_next_child_node(const fwnode_handle *fwnode, fwnode_handle *child)
{
    // Unavailable children are passed over, so generic callers do not see disabled nodes.
    return of_fwnode_handle(of_get_next_available_child(to_of_node(fwnode), to_of_node(child)));
}

// Looks at available children only, so a disabled child of that name gives null, just like a
// missing one.
static fwnode_handle *of_fwnode_get_named_child_node(const fwnode_handle *fwnode, const char *childname)
{
    const device_node *node = to_of_node(fwnode);
    device_node *child;
    for_each_available_child_of_node(node, child)
        if (of_node_name_eq(child, childname))
            return of_fwnode_handle(child);
    return nullptr;
}

static int of_fwnode_get_reference_args(const fwnode_handle *fwnode, const char *prop, const char *nargs_prop,
                                        unsigned int nargs, unsigned int index, fwnode_reference_args *args)
{
    phandle_args of_args;
    // With nargs_prop the referenced node states its own argument count, and -1 says that no fixed
    // count applies. Without it each entry has exactly nargs arguments.
    int ret = nargs_prop ? __of_parse_phandle_with_args(to_of_node(fwnode), prop, nargs_prop, -1, index, &of_args)
                         : __of_parse_phandle_with_args(to_of_node(fwnode), prop, nullptr, (int)nargs, index,
                                                        &of_args);
    if (ret < 0)
        return ret;
    // A null args asks only whether the reference exists.
    if (!args)
        return 0;
    args->nargs = of_args.args_count;
    args->fwnode = of_fwnode_handle(of_args.np);
    // Unused slots are zeroed, so the caller sees no stale values: with two arguments, args[0] and
    // args[1] are copied and the rest become 0.
    for (unsigned int i = 0; i < NR_FWNODE_REFERENCE_ARGS; i++)
        args->args[i] = i < (unsigned int)of_args.args_count ? of_args.args[i] : 0;
    return 0;
}

static void __iomem *of_fwnode_iomap(fwnode_handle *fwnode, int index)
{
    return of_iomap(to_of_node(fwnode), index);
}

static int of_fwnode_irq_get(const fwnode_handle *fwnode, unsigned int index)
{
    return of_irq_get(to_of_node(fwnode), (int)index);
}

// ---- graph endpoints ----

bool of_graph_is_present(const device_node *node)
{
    // Ports may sit directly under the device or inside a "ports" node; if the wrapper exists, the
    // search moves into it.
    device_node *ports = of_get_child_by_name(node, "ports");
    if (ports)
        node = ports;
    device_node *port = of_get_child_by_name(node, "port");
    of_node_put(ports);
    of_node_put(port);
    // The reference is already dropped, so port is compared with null here but not followed.
    return port != nullptr;
}

static u32 of_reg_or_zero(const device_node *np)
{
    u32 val = 0;
    (void)of_property_read_u32(np, "reg", &val); // absent: 0
    return val;
}

int of_graph_parse_endpoint(const device_node *node, of_endpoint *endpoint)
{
    device_node *port_node = of_get_parent(node);
    WARN_ONCE(!port_node, "%s(): endpoint %pOF has no parent node\n", __func__, node);
    // Cleared first so that no field keeps an old value. A port or endpoint without "reg" gets
    // number 0, and so does the port of an endpoint that has no parent, which is merely warned
    // about.
    memset(endpoint, 0, sizeof(*endpoint));
    endpoint->local_node = node;
    endpoint->port = port_node ? of_reg_or_zero(port_node) : 0;
    endpoint->id = of_reg_or_zero(node);
    of_node_put(port_node);
    return 0;
}

device_node *of_graph_get_port_by_id(device_node *parent, u32 id)
{
    device_node *node = of_get_child_by_name(parent, "ports");
    if (node)
        parent = node;
    device_node *port;
    // If the loop runs out, port is null and that becomes the result. On a match the break keeps
    // the loop's reference, which passes to the caller. A port without "reg" counts as id 0.
    for_each_child_of_node(parent, port) {
        if (!of_node_name_eq(port, "port"))
            continue;
        if (of_reg_or_zero(port) == id)
            break;
    }
    of_node_put(node);
    return port;
}

// Walks the endpoints of all ports as one sequence: null starts it, then pass the endpoint
// returned last. With two endpoints in the first port and one in the second, it returns three
// nodes and then null.
device_node *of_graph_get_next_endpoint(const device_node *parent, device_node *prev)
{
    if (!parent)
        return nullptr;
    device_node *port;
    if (!prev) {
        device_node *node = of_get_child_by_name(parent, "ports");
        if (node)
            parent = node;
        port = of_get_child_by_name(parent, "port");
        of_node_put(node);
        if (!port) {
            pr_err("graph: no port node found in %pOF\n", parent);
            return nullptr;
        }
    } else {
        // prev records where the walk stands: its parent is the port to go on with.
        port = of_get_parent(prev);
        if (WARN_ONCE(!port, "%s(): endpoint %pOF has no parent node\n", __func__, prev))
            return nullptr;
    }
    for (;;) {
        // With prev null this gives the port's first child, which is how the walk enters each new
        // port; a port without children falls through to the next one.
        device_node *endpoint = of_get_next_child(port, prev);
        if (endpoint) {
            of_node_put(port);
            return endpoint;
        }
        // no more endpoints in this port: the next port
        prev = nullptr;
        do {
            // Siblings are taken from the port's own parent, because when the walk resumes from
            // prev, parent may still be the device while the ports sit in a "ports" node. Siblings
            // with other names are skipped.
            port = of_get_next_child(of_get_parent(port), port);
            if (!port)
                return nullptr;
        } while (!of_node_name_eq(port, "port"));
    }
}

// -1 for port_reg or reg matches any number, so (1, -1) finds the first endpoint of port 1. The
// node found is returned with the loop's reference still held.
device_node *of_graph_get_endpoint_by_regs(const device_node *parent, int port_reg, int reg)
{
    device_node *node;
    for_each_endpoint_of_node(parent, node) {
        of_endpoint endpoint;
        (void)of_graph_parse_endpoint(node, &endpoint);
        if (((port_reg == -1) || (endpoint.port == (unsigned int)port_reg)) &&
            ((reg == -1) || (endpoint.id == (unsigned int)reg)))
            return node;
    }
    return nullptr;
}

unsigned int of_graph_get_endpoint_count(const device_node *np)
{
    unsigned int num = 0;
    device_node *endpoint;
    for_each_endpoint_of_node(np, endpoint)
        num++;
    return num;
}

device_node *of_graph_get_remote_endpoint(const device_node *node)
{
    return of_parse_phandle(node, "remote-endpoint", 0);
}

device_node *of_graph_get_port_parent(device_node *node)
{
    if (!node)
        return nullptr;
    // the port, then the device or a grouping node
    node = of_get_parent(node);
    // Climbs one or two levels from the port. For device/ports/port the first step reaches "ports"
    // and the second the device; for device/port the first step already reaches the device, which
    // has no grouping name, and the loop breaks.
    for (unsigned int depth = 2; depth && node; depth--) {
        node = of_get_next_parent(node);
        if (depth == 2 && !of_node_name_eq(node, "ports") && !of_node_name_eq(node, "in-ports") &&
            !of_node_name_eq(node, "out-ports"))
            break;
    }
    return node;
}

device_node *of_graph_get_remote_port_parent(const device_node *node)
{
    device_node *np = of_graph_get_remote_endpoint(node);
    // When there is no remote endpoint np is null, and of_graph_get_port_parent hands the null on.
    device_node *pp = of_graph_get_port_parent(np);
    of_node_put(np);
    return pp;
}

device_node *of_graph_get_remote_port(const device_node *node)
{
    device_node *np = of_graph_get_remote_endpoint(node);
    // of_get_next_parent drops the reference on np while taking one on the parent, so no separate
    // put is needed.
    return np ? of_get_next_parent(np) : nullptr;
}

device_node *of_graph_get_remote_node(const device_node *node, u32 port, u32 endpoint)
{
    // The numbers are converted to int, so 0xffffffff becomes -1 and matches any port or endpoint.
    device_node *endpoint_node = of_graph_get_endpoint_by_regs(node, (int)port, (int)endpoint);
    if (!endpoint_node) {
        pr_debug("no valid endpoint (%d, %d) for node %pOF\n", port, endpoint, node);
        return nullptr;
    }
    device_node *remote = of_graph_get_remote_port_parent(endpoint_node);
    of_node_put(endpoint_node);
    if (!remote) {
        pr_debug("no valid remote node\n");
        return nullptr;
    }
    // A disabled device at the other end is treated like a missing one, and its reference is
    // dropped here. Otherwise the reference goes to the caller.
    if (!of_device_is_available(remote)) {
        pr_debug("not available for remote node\n");
        of_node_put(remote);
        return nullptr;
    }
    return remote;
}

// Iterator over ports: null starts it, then pass the port returned last. The optional "ports"
// wrapper is resolved on the first call alone.
device_node *of_graph_get_next_port(const device_node *parent, device_node *prev)
{
    if (!parent)
        return nullptr;
    if (!prev) {
        device_node *node = of_get_child_by_name(parent, "ports");
        if (node)
            parent = node;
        device_node *port = of_get_child_by_name(parent, "port");
        of_node_put(node);
        return port;
    }
    do {
        // Uses the port's own parent, since parent may be the device with the ports one level
        // further down in "ports".
        prev = of_get_next_child(of_get_parent(prev), prev);
    } while (prev && !of_node_name_eq(prev, "port"));
    return prev;
}

unsigned int of_graph_get_port_count(device_node *np)
{
    unsigned int num = 0;
    for (device_node *port = of_graph_get_next_port(np, nullptr); port; port = of_graph_get_next_port(np, port))
        num++;
    return num;
}

device_node *of_graph_get_next_port_endpoint(const device_node *port, device_node *prev)
{
    for (;;) {
        prev = of_get_next_child(port, prev);
        if (!prev)
            return nullptr;
        // A child of another name is reported and stepped over; continue restarts from it, so the
        // walk still moves forward.
        if (WARN(!of_node_name_eq(prev, "endpoint"), "non endpoint node is used (%pOF)", prev))
            continue;
        return prev;
    }
}

static fwnode_handle *of_fwnode_graph_get_next_endpoint(const fwnode_handle *fwnode, fwnode_handle *prev)
{
    return of_fwnode_handle(of_graph_get_next_endpoint(to_of_node(fwnode), to_of_node(prev)));
}

static fwnode_handle *of_fwnode_graph_get_remote_endpoint(const fwnode_handle *fwnode)
{
    return of_fwnode_handle(of_graph_get_remote_endpoint(to_of_node(fwnode)));
}

// Expects the port itself, whereas of_graph_get_port_parent starts from an endpoint. It climbs one
// level, or two if that level is "ports".
static fwnode_handle *of_fwnode_graph_get_port_parent(fwnode_handle *fwnode)
{
    device_node *np = of_get_parent(to_of_node(fwnode));
    if (np && of_node_name_eq(np, "ports"))
        np = of_get_next_parent(np);
    return of_fwnode_handle(np);
}

// Unlike of_graph_parse_endpoint this does not clear the result first, so the caller has to preset
// port and id with the values that a missing "reg" should give.
static int of_fwnode_graph_parse_endpoint(const fwnode_handle *fwnode, fwnode_endpoint *endpoint)
{
    const device_node *node = to_of_node(fwnode);
    device_node *port_node = of_get_parent(node);
    endpoint->local_fwnode = fwnode;
    if (port_node)
        (void)of_property_read_u32(port_node, "reg", &endpoint->port); // absent: unchanged
    (void)of_property_read_u32(node, "reg", &endpoint->id);
    of_node_put(port_node);
    return 0;
}

// ---- supplier links ----
//
// Each property that names another node through a known binding makes that
// node a supplier of this one, so that the driver core probes it first.

// The closest ancestor (from the parent up) that describes a device; null
// when an unavailable node is met first.
static device_node *of_get_compat_node(device_node *np)
{
    np = of_get_parent(np);
    while (np) {
        if (!of_device_is_available(np)) {
            of_node_put(np);
            return nullptr;
        }
        if (of_find_property(np, "compatible", nullptr))
            break;
        // Each step trades the child's reference for the parent's, so just the node that is
        // returned stays held.
        np = of_get_next_parent(np);
    }
    return np;
}

// Records that con_np depends on sup_np, unless the supplier (or what
// contains it) can never probe.
static void of_link_to_supplier(device_node *con_np, device_node *sup_np)
{
    if (!con_np)
        return;
    // The climb gives up a reference at each step, so it starts with one of its own and leaves the
    // caller's on sup_np alone.
    device_node *np = of_node_get(sup_np);
    // an ancestor that already has a device stands for the supplier; a
    // disabled one means the supplier will never come
    while (np) {
        // Reaching a node that already has a device settles the question: the ancestors above it
        // need no check.
        if (np->fwnode.dev)
            break;
        if (!of_device_is_available(np)) {
            of_node_put(np);
            return;
        }
        np = of_get_next_parent(np);
    }
    // np served only to decide; the link below names sup_np itself, not the ancestor where the
    // climb ended.
    of_node_put(np);
    (void)fwnode_link_add(of_fwnode_handle(con_np), of_fwnode_handle(sup_np)); // lost: no ordering
}

// -1 unless str is strictly longer than suffix; else the comparison of its tail.
static int strcmp_suffix(const char *str, const char *suffix)
{
    // For "vdd-supply" and "-supply" the lengths are 10 and 7, so the tail from position 3 is
    // compared and gives 0, a match. "-supply" alone gives -1, since a prefix is required.
    size_t len = strlen(str), suffix_len = strlen(suffix);
    if (len <= suffix_len)
        return -1;
    return strcmp(str + len - suffix_len, suffix);
}

// The index-th supplier of an exact-name binding: a phandle with arguments
// counted by cells_name, or a plain phandle list when cells_name is null.
static device_node *parse_prop_cells(device_node *np, const char *prop_name, int index, const char *binding,
                                     const char *cells_name)
{
    if (strcmp(prop_name, binding))
        return nullptr;
    phandle_args sup_args;
    // -1 lets the referenced node's cells_name property give the argument count; 0 means bare
    // phandles. For clocks = <&a 1>, <&b 2> with one cell each, index 0 gives a, index 1 gives b
    // and index 2 fails, which ends the caller's loop.
    if (__of_parse_phandle_with_args(np, binding, cells_name, cells_name ? -1 : 0, index, &sup_args))
        return nullptr;
    return sup_args.np;
}

static device_node *parse_suffix_prop_cells(device_node *np, const char *prop_name, int index,
                                            const char *suffix, const char *cells_name)
{
    if (strcmp_suffix(prop_name, suffix))
        return nullptr;
    phandle_args sup_args;
    // Passes the property's real name, not the suffix: "vdd-supply" is what the node contains.
    if (__of_parse_phandle_with_args(np, prop_name, cells_name, cells_name ? -1 : 0, index, &sup_args))
        return nullptr;
    return sup_args.np;
}

// The table below needs functions of one signature, so each macro use fixes the property name and
// the cells property in a small function of its own.
#define DEFINE_SIMPLE_PROP(fname, name, cells)                                                        \
    static device_node *parse_##fname(device_node *np, const char *prop_name, int index)              \
    {                                                                                                 \
        return parse_prop_cells(np, prop_name, index, name, cells);                                  \
    }
#define DEFINE_SUFFIX_PROP(fname, suffix, cells)                                                      \
    static device_node *parse_##fname(device_node *np, const char *prop_name, int index)              \
    {                                                                                                 \
        return parse_suffix_prop_cells(np, prop_name, index, suffix, cells);                         \
    }

// A null third argument marks a list of bare phandles: each cell is one supplier, as in
// "pinctrl-0".
DEFINE_SIMPLE_PROP(clocks, "clocks", "#clock-cells")
DEFINE_SIMPLE_PROP(interconnects, "interconnects", "#interconnect-cells")
DEFINE_SIMPLE_PROP(iommus, "iommus", "#iommu-cells")
DEFINE_SIMPLE_PROP(mboxes, "mboxes", "#mbox-cells")
DEFINE_SIMPLE_PROP(io_channels, "io-channels", "#io-channel-cells")
DEFINE_SIMPLE_PROP(interrupt_parent, "interrupt-parent", nullptr)
DEFINE_SIMPLE_PROP(dmas, "dmas", "#dma-cells")
DEFINE_SIMPLE_PROP(power_domains, "power-domains", "#power-domain-cells")
DEFINE_SIMPLE_PROP(hwlocks, "hwlocks", "#hwlock-cells")
DEFINE_SIMPLE_PROP(extcon, "extcon", nullptr)
DEFINE_SIMPLE_PROP(nvmem_cells, "nvmem-cells", nullptr)
DEFINE_SIMPLE_PROP(phys, "phys", "#phy-cells")
DEFINE_SIMPLE_PROP(wakeup_parent, "wakeup-parent", nullptr)
DEFINE_SIMPLE_PROP(pinctrl0, "pinctrl-0", nullptr)
DEFINE_SIMPLE_PROP(pinctrl1, "pinctrl-1", nullptr)
DEFINE_SIMPLE_PROP(pinctrl2, "pinctrl-2", nullptr)
DEFINE_SIMPLE_PROP(pinctrl3, "pinctrl-3", nullptr)
DEFINE_SIMPLE_PROP(pinctrl4, "pinctrl-4", nullptr)
DEFINE_SIMPLE_PROP(pinctrl5, "pinctrl-5", nullptr)
DEFINE_SIMPLE_PROP(pinctrl6, "pinctrl-6", nullptr)
DEFINE_SIMPLE_PROP(pinctrl7, "pinctrl-7", nullptr)
DEFINE_SIMPLE_PROP(pinctrl8, "pinctrl-8", nullptr)
DEFINE_SIMPLE_PROP(pwms, "pwms", "#pwm-cells")
DEFINE_SIMPLE_PROP(resets, "resets", "#reset-cells")
DEFINE_SIMPLE_PROP(leds, "leds", nullptr)
DEFINE_SIMPLE_PROP(backlight, "backlight", nullptr)
DEFINE_SIMPLE_PROP(panel, "panel", nullptr)
DEFINE_SUFFIX_PROP(regulators, "-supply", nullptr)
DEFINE_SUFFIX_PROP(gpio, "-gpio", "#gpio-cells")

static device_node *parse_gpios(device_node *np, const char *prop_name, int index)
{
    // counts such as "ti,nr-gpios" are numbers, not references
    if (!strcmp_suffix(prop_name, ",nr-gpios"))
        return nullptr;
    return parse_suffix_prop_cells(np, prop_name, index, "-gpios", "#gpio-cells");
}

static device_node *parse_iommu_maps(device_node *np, const char *prop_name, int index)
{
    if (strcmp(prop_name, "iommu-map"))
        return nullptr;
    // An entry has four cells and the phandle is the second. Read as a plain phandle list, entry 2
    // therefore has its phandle at 2 * 4 + 1 = 9.
    return of_parse_phandle(np, prop_name, index * 4 + 1);
}

static device_node *parse_gpio_compat(device_node *np, const char *prop_name, int index)
{
    // The bare names have no prefix, so the "-gpio" and "-gpios" suffix parsers do not match them.
    if (strcmp(prop_name, "gpio") && strcmp(prop_name, "gpios"))
        return nullptr;
    // a hog's "gpios" are its own lines, not a dependency
    if (of_find_property(np, "gpio-hog", nullptr))
        return nullptr;
    phandle_args sup_args;
    if (__of_parse_phandle_with_args(np, prop_name, "#gpio-cells", -1, index, &sup_args))
        return nullptr;
    return sup_args.np;
}

static device_node *parse_interrupts(device_node *np, const char *prop_name, int index)
{
    if (strcmp(prop_name, "interrupts") && strcmp(prop_name, "interrupts-extended"))
        return nullptr;
    phandle_args sup_args;
    // The node's interrupts are resolved by index, whichever of the two properties led here. The
    // supplier is the controller found, so one inherited from an ancestor's "interrupt-parent"
    // counts too.
    return of_irq_parse_one(np, index, &sup_args) ? nullptr : sup_args.np;
}

static device_node *parse_remote_endpoint(device_node *np, const char *prop_name, int index)
{
    // a graph link binds the devices at both ends, not the endpoints
    if (index > 0 || strcmp(prop_name, "remote-endpoint"))
        return nullptr;
    // np is the endpoint that holds the property. It names a single peer, so any index above 0
    // ends the list.
    return of_graph_get_remote_port_parent(np);
}

// One way in which a property can name suppliers, tried by of_link_property.
struct supplier_bindings {
    // Returns the index-th supplier with a reference held, or null if the property is not of this
    // binding or has no such entry. Null at index 0 therefore means no match.
    device_node *(*parse_prop)(device_node *np, const char *prop_name, int index);
    // Such suppliers are linked only in strict mode, so that otherwise a consumer does not wait
    // for them.
    bool optional;
    // The property sits in a node that is not a device, such as a graph endpoint, so the consumer
    // is its closest ancestor with "compatible".
    bool node_not_dev;
};

// Tried from the top, and the first row that yields a supplier ends the search for that property.
// Flags that a row leaves out are false.
static const supplier_bindings of_supplier_bindings[] = {
    { .parse_prop = parse_clocks },
    { .parse_prop = parse_interconnects },
    { .parse_prop = parse_iommus, .optional = true },
    { .parse_prop = parse_iommu_maps, .optional = true },
    { .parse_prop = parse_mboxes },
    { .parse_prop = parse_io_channels },
    { .parse_prop = parse_interrupt_parent },
    { .parse_prop = parse_dmas, .optional = true },
    { .parse_prop = parse_power_domains },
    { .parse_prop = parse_hwlocks },
    { .parse_prop = parse_extcon },
    { .parse_prop = parse_nvmem_cells },
    { .parse_prop = parse_phys },
    { .parse_prop = parse_wakeup_parent },
    { .parse_prop = parse_pinctrl0 },
    { .parse_prop = parse_pinctrl1 },
    { .parse_prop = parse_pinctrl2 },
    { .parse_prop = parse_pinctrl3 },
    { .parse_prop = parse_pinctrl4 },
    { .parse_prop = parse_pinctrl5 },
    { .parse_prop = parse_pinctrl6 },
    { .parse_prop = parse_pinctrl7 },
    { .parse_prop = parse_pinctrl8 },
    { .parse_prop = parse_remote_endpoint, .node_not_dev = true },
    { .parse_prop = parse_pwms },
    { .parse_prop = parse_resets },
    { .parse_prop = parse_leds },
    { .parse_prop = parse_backlight },
    { .parse_prop = parse_panel },
    { .parse_prop = parse_gpio_compat },
    { .parse_prop = parse_interrupts },
    { .parse_prop = parse_regulators },
    { .parse_prop = parse_gpio },
    { .parse_prop = parse_gpios },
};
// Adding or removing a row stops the build until this number is changed with it.
static_assert(ARRAY_SIZE(of_supplier_bindings) == 34);

static void of_link_property(device_node *con_np, const char *prop_name)
{
    for (const supplier_bindings &s : of_supplier_bindings) {
        if (s.optional && !fw_devlink_is_strict())
            continue;
        bool matched = false;
        device_node *phandle;
        // Asks for entry 0, 1, 2 and so on until the parser returns null; a "clocks" property with
        // two entries gives two links.
        for (int i = 0; (phandle = s.parse_prop(con_np, prop_name, i)); i++) {
            // Both branches give a node with its own reference, so the single put below fits
            // either. If no ancestor qualifies the result is null, and of_link_to_supplier ignores
            // it.
            device_node *con_dev_np = s.node_not_dev ? of_get_compat_node(con_np) : of_node_get(con_np);
            matched = true;
            of_link_to_supplier(con_dev_np, phandle);
            of_node_put(con_dev_np);
            // Drops the reference that came with the parser's result.
            of_node_put(phandle);
        }
        if (matched)
            return;
    }
}

// Goes through the properties of this one node; its children are not visited. Properties that
// match no binding are ignored, and apart from a handle that is not a device tree node the result
// is 0.
int of_fwnode_add_links(fwnode_handle *fwnode)
{
    device_node *con_np = to_of_node(fwnode);
    if (!con_np)
        return -EINVAL;
    for (property *p = con_np->properties; p; p = p->next)
        of_link_property(con_np, p->name);
    return 0;
}

// Code that holds just a fwnode_handle reaches the device tree through this table; each entry
// converts the handle with to_of_node and calls the device tree function that does the work.
const fwnode_operations of_fwnode_ops = {
    .get = of_fwnode_get,
    .put = of_fwnode_put,
    .device_is_available = of_fwnode_device_is_available,
    .device_get_match_data = of_fwnode_device_get_match_data,
    .device_dma_supported = of_fwnode_device_dma_supported,
    .device_get_dma_attr = of_fwnode_device_get_dma_attr,
    .property_present = of_fwnode_property_present,
    .property_read_int_array = of_fwnode_property_read_int_array,
    .property_read_string_array = of_fwnode_property_read_string_array,
    .get_name = of_fwnode_get_name,
    .get_name_prefix = of_fwnode_get_name_prefix,
    .get_parent = of_fwnode_get_parent,
    .get_next_child_node = of_fwnode_get_next_child_node,
    .get_named_child_node = of_fwnode_get_named_child_node,
    .get_reference_args = of_fwnode_get_reference_args,
    .graph_get_next_endpoint = of_fwnode_graph_get_next_endpoint,
    .graph_get_remote_endpoint = of_fwnode_graph_get_remote_endpoint,
    .graph_get_port_parent = of_fwnode_graph_get_port_parent,
    .graph_parse_endpoint = of_fwnode_graph_parse_endpoint,
    .iomap = of_fwnode_iomap,
    .irq_get = of_fwnode_irq_get,
    .add_links = of_fwnode_add_links,
};
