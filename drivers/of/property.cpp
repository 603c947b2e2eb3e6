// Typed reads of property values (big-endian in the tree) with one error
// convention, and the device tree's firmware-node operations.
#define pr_fmt(fmt) "OF: " fmt
#include "of_private.h"
#include <ovrel/of_address.h>
#include <ovrel/of_device.h>
#include <ovrel/string.h>
#include <ovrel/printk.h>
#include <ovrel/kernel.h>

// -EINVAL: no property; -ENODATA: no value; -EOVERFLOW: too short or too long.
const void *of_find_property_value_of_size(const device_node *np, const char *propname, u32 min, u32 max,
                                           size_t *len)
{
    property *prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return ERR_PTR(-EINVAL);
    if (!prop->value)
        return ERR_PTR(-ENODATA);
    if ((u32)prop->length < min)
        return ERR_PTR(-EOVERFLOW);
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
    const u8 *val = (const u8 *)of_find_property_value_of_size(np, propname, (u32)(sz_min * sizeof(T)),
                                                               (u32)(sz_max * sizeof(T)), &sz);
    if (IS_ERR(val))
        return (int)PTR_ERR(val);
    size_t count = sz_max ? sz / sizeof(T) : sz_min;
    for (size_t i = 0; i < count; i++) {
        const u8 *p = val + i * sizeof(T);
        u64 v = 0;
        for (size_t b = 0; b < sizeof(T); b++)
            v = (v << 8) | p[b];
        out_values[i] = (T)v;
    }
    return (int)count;
}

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
    const __be32 *val =
        (const __be32 *)of_find_property_value_of_size(np, propname, (index + 1) * sizeof(*out_value), 0, nullptr);
    if (IS_ERR(val))
        return (int)PTR_ERR(val);
    *out_value = be32_to_cpu(val[index]);
    return 0;
}

int of_property_read_u64_index(const device_node *np, const char *propname, u32 index, u64 *out_value)
{
    const __be32 *val =
        (const __be32 *)of_find_property_value_of_size(np, propname, (index + 1) * sizeof(*out_value), 0, nullptr);
    if (IS_ERR(val))
        return (int)PTR_ERR(val);
    *out_value = of_read_number(val + 2 * index, 2);
    return 0;
}

int of_property_read_u64(const device_node *np, const char *propname, u64 *out_value)
{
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
    if (prop->length % elem_size != 0) {
        pr_err("size of %s in node %pOF is not a multiple of %d\n", propname, np, elem_size);
        return -EINVAL;
    }
    return prop->length / elem_size;
}

int of_property_read_string(const device_node *np, const char *propname, const char **out_string)
{
    property *prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->length)
        return -ENODATA;
    if (strnlen((const char *)prop->value, prop->length) >= (size_t)prop->length)
        return -EILSEQ;
    *out_string = (const char *)prop->value;
    return 0;
}

int of_property_match_string(const device_node *np, const char *propname, const char *string)
{
    property *prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->value)
        return -ENODATA;
    const char *p = (const char *)prop->value, *end = p + prop->length;
    for (int i = 0; p < end; i++, p += strlen(p) + 1) {
        size_t l = strnlen(p, end - p) + 1;
        if (p + l > end)
            return -EILSEQ;
        if (strcmp(string, p) == 0)
            return i;
    }
    return -ENODATA;
}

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
    i -= skip;
    return i <= 0 ? -ENODATA : i;
}

const __be32 *of_prop_next_u32(const property *prop, const __be32 *cur, u32 *pu)
{
    if (!prop)
        return nullptr;
    const __be32 *curv = cur;
    if (!curv)
        curv = (const __be32 *)prop->value;
    else
        curv++;
    if ((const char *)curv + 4 > (const char *)prop->value + prop->length)
        return nullptr;
    *pu = be32_to_cpu(*curv);
    return curv;
}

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
static void of_fwnode_put(fwnode_handle *fwnode) {}

static bool of_fwnode_device_is_available(const fwnode_handle *fwnode)
{
    return of_device_is_available(to_of_node(fwnode));
}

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
    return val ? of_property_read_string_array(node, propname, val, nval)
               : of_property_count_strings(node, propname);
}

static const char *of_fwnode_get_name(const fwnode_handle *fwnode)
{
    const device_node *np = to_of_node(fwnode);
    if (!np)
        return nullptr;
    const char *tail = strrchr(np->full_name, '/');
    return tail ? tail + 1 : np->full_name;
}

static const char *of_fwnode_get_name_prefix(const fwnode_handle *fwnode)
{
    const device_node *np = to_of_node(fwnode);
    if (!np)
        return nullptr;
    return np->parent ? "/" : "";
}

static fwnode_handle *of_fwnode_get_parent(const fwnode_handle *fwnode)
{
    return of_fwnode_handle(of_get_parent(to_of_node(fwnode)));
}

static fwnode_handle *of_fwnode_get_next_child_node(const fwnode_handle *fwnode, fwnode_handle *child)
{
    return of_fwnode_handle(of_get_next_available_child(to_of_node(fwnode), to_of_node(child)));
}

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
    int ret = nargs_prop ? __of_parse_phandle_with_args(to_of_node(fwnode), prop, nargs_prop, -1, index, &of_args)
                         : __of_parse_phandle_with_args(to_of_node(fwnode), prop, nullptr, (int)nargs, index,
                                                        &of_args);
    if (ret < 0)
        return ret;
    if (!args)
        return 0;
    args->nargs = of_args.args_count;
    args->fwnode = of_fwnode_handle(of_args.np);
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

// FIXME: graph endpoints and supplier links of device-tree nodes are not
// built; their slots stay empty.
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
    .iomap = of_fwnode_iomap,
    .irq_get = of_fwnode_irq_get,
};
