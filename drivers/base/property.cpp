// Firmware-node properties: one interface over the providers' operation
// tables, with the fall-back from a node to its secondary node and the
// generic walks over parents, children and graph endpoints.
#include <ovrel/property.h>
#include <ovrel/device.h>
#include <ovrel/of.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>

// Calls a provider slot: -EINVAL for no node, -ENXIO for an empty slot.
#define fwnode_call_int_op(fwnode, op, ...)                                                         \
    (fwnode_valid(fwnode) ? ((fwnode)->ops && (fwnode)->ops->op ? (fwnode)->ops->op(fwnode, ##__VA_ARGS__) \
                                                               : -ENXIO)                             \
                          : -EINVAL)
// False stands both for a provider that answered no and for a missing node or an empty slot, so
// callers can't tell these apart. The node argument is expanded several times and must be free of
// side effects; this holds for the other call macros too.
#define fwnode_call_bool_op(fwnode, op, ...) \
    (fwnode_valid(fwnode) && (fwnode)->ops && (fwnode)->ops->op ? (fwnode)->ops->op(fwnode, ##__VA_ARGS__) : false)
// Gives nullptr for no node or an empty slot, so walks built on it end quietly where a provider
// lacks the operation.
#define fwnode_call_ptr_op(fwnode, op, ...) \
    (fwnode_valid(fwnode) && (fwnode)->ops && (fwnode)->ops->op ? (fwnode)->ops->op(fwnode, ##__VA_ARGS__) : nullptr)
// The do/while wrapper makes the call a single statement, usable as the body of an unbraced if.
#define fwnode_call_void_op(fwnode, op, ...)                                      \
    do {                                                                          \
        if (fwnode_valid(fwnode) && (fwnode)->ops && (fwnode)->ops->op)           \
            (fwnode)->ops->op(fwnode, ##__VA_ARGS__);                             \
    } while (0)

// A device-tree node wins over dev->fwnode when the device has both. dev is dereferenced unchecked
// and must not be null, but the result may be null, which the fwnode functions handle through
// fwnode_valid.
fwnode_handle *__dev_fwnode(device *dev)
{
    return dev->of_node ? of_fwnode_handle(dev->of_node) : dev->fwnode;
}

const fwnode_handle *__dev_fwnode_const(const device *dev)
{
    return dev->of_node ? of_fwnode_handle(dev->of_node) : dev->fwnode;
}

// --- properties ---------------------------------------------------------------------

bool fwnode_property_present(const fwnode_handle *fwnode, const char *propname)
{
    if (!fwnode_valid(fwnode))
        return false;
    // A false here may also mean an empty slot, so the secondary is asked in that case too; a
    // property counts as present if either node has it.
    if (fwnode_call_bool_op(fwnode, property_present, propname))
        return true;
    return fwnode_call_bool_op(fwnode->secondary, property_present, propname);
}

// Common path of the sized readers below. elem_size tells the provider the width of one element,
// while nval counts elements, not bytes: four u32 values are passed as size 4 and count 4.
static int fwnode_property_read_int_array(const fwnode_handle *fwnode, const char *propname,
                                          unsigned int elem_size, void *val, size_t nval)
{
    int ret = fwnode_call_int_op(fwnode, property_read_int_array, propname, elem_size, val, nval);
    // Just -EINVAL moves on to the secondary. Other errors, including the -ENXIO of an empty slot,
    // are final, so a primary that holds the property but fails to deliver it isn't masked by the
    // secondary. The validity test is needed because an invalid node also yields -EINVAL and its
    // secondary must not be dereferenced.
    if (ret != -EINVAL || !fwnode_valid(fwnode))
        return ret;
    return fwnode_call_int_op(fwnode->secondary, property_read_int_array, propname, elem_size, val, nval);
}

int fwnode_property_read_u8_array(const fwnode_handle *fwnode, const char *propname, u8 *val, size_t nval)
{
    return fwnode_property_read_int_array(fwnode, propname, sizeof(u8), val, nval);
}
int fwnode_property_read_u16_array(const fwnode_handle *fwnode, const char *propname, u16 *val, size_t nval)
{
    return fwnode_property_read_int_array(fwnode, propname, sizeof(u16), val, nval);
}
int fwnode_property_read_u32_array(const fwnode_handle *fwnode, const char *propname, u32 *val, size_t nval)
{
    return fwnode_property_read_int_array(fwnode, propname, sizeof(u32), val, nval);
}
int fwnode_property_read_u64_array(const fwnode_handle *fwnode, const char *propname, u64 *val, size_t nval)
{
    return fwnode_property_read_int_array(fwnode, propname, sizeof(u64), val, nval);
}

// Returns the provider's non-negative result or an error, with the same fall-back rule as the
// integer reader. A null val with nval 0 asks for the number of strings, which
// fwnode_property_match_string relies on.
int fwnode_property_read_string_array(const fwnode_handle *fwnode, const char *propname, const char **val,
                                      size_t nval)
{
    int ret = fwnode_call_int_op(fwnode, property_read_string_array, propname, val, nval);
    if (ret != -EINVAL || !fwnode_valid(fwnode))
        return ret;
    return fwnode_call_int_op(fwnode->secondary, property_read_string_array, propname, val, nval);
}

int fwnode_property_read_string(const fwnode_handle *fwnode, const char *propname, const char **val)
{
    int ret = fwnode_property_read_string_array(fwnode, propname, val, 1);
    // The array read may report a positive count on success; this folds it to 0 so callers can
    // test for non-zero as failure.
    return ret < 0 ? ret : 0;
}

// Returns the zero-based position of string in the property's list: with "tx", "rx" stored,
// looking for "rx" gives 1. An empty list and a list without the string both give -ENODATA. The
// comparison is case-sensitive.
int fwnode_property_match_string(const fwnode_handle *fwnode, const char *propname, const char *string)
{
    // First pass sizes the temporary array, second pass fills it. Both go through the same reader,
    // so both apply the same fall-back to the secondary.
    int nval = fwnode_property_read_string_array(fwnode, propname, nullptr, 0);
    if (nval < 0)
        return nval;
    if (nval == 0)
        return -ENODATA;
    const char **values = (const char **)kcalloc(nval, sizeof(*values), GFP_KERNEL);
    if (!values)
        return -ENOMEM;
    int ret = fwnode_property_read_string_array(fwnode, propname, values, nval);
    if (ret >= 0) {
        ret = -ENODATA;
        for (int i = 0; i < nval; i++) {
            if (!strcmp(values[i], string)) {
                ret = i;
                break;
            }
        }
    }
    // Frees just the array of pointers; the strings they point to are not released here.
    kfree(values);
    return ret;
}

// On success args->fwnode is a node the caller has to release with fwnode_handle_put, as the
// connection walks below do.
int fwnode_property_get_reference_args(const fwnode_handle *fwnode, const char *prop, const char *nargs_prop,
                                       unsigned int nargs, unsigned int index, fwnode_reference_args *args)
{
    if (!fwnode_valid(fwnode))
        return -ENOENT;
    int ret = fwnode_call_int_op(fwnode, get_reference_args, prop, nargs_prop, nargs, index, args);
    // Unlike the property readers, a failure of any kind moves on to the secondary. Without a
    // valid secondary the primary's error stays in ret; with one, its result replaces that error.
    if (ret == 0)
        return ret;
    if (fwnode_valid(fwnode->secondary))
        ret = fwnode_call_int_op(fwnode->secondary, get_reference_args, prop, nargs_prop, nargs, index, args);
    return ret;
}

// Failure comes back as an error pointer, not as nullptr, so callers must test with IS_ERR. The
// walks over references raise index from 0 until this fails.
fwnode_handle *fwnode_find_reference(const fwnode_handle *fwnode, const char *name, unsigned int index)
{
    fwnode_reference_args args;
    int ret = fwnode_property_get_reference_args(fwnode, name, nullptr, 0, index, &args);
    return ret ? (fwnode_handle *)ERR_PTR(ret) : args.fwnode;
}

// The device forms look up the device's node on each call and pass it on, so their results and
// fall-back rules are those of the fwnode functions. dev must not be null.
bool device_property_present(const device *dev, const char *propname)
{
    return fwnode_property_present(__dev_fwnode_const(dev), propname);
}
int device_property_read_u8_array(const device *dev, const char *propname, u8 *val, size_t nval)
{
    return fwnode_property_read_u8_array(__dev_fwnode_const(dev), propname, val, nval);
}
int device_property_read_u16_array(const device *dev, const char *propname, u16 *val, size_t nval)
{
    return fwnode_property_read_u16_array(__dev_fwnode_const(dev), propname, val, nval);
}
int device_property_read_u32_array(const device *dev, const char *propname, u32 *val, size_t nval)
{
    return fwnode_property_read_u32_array(__dev_fwnode_const(dev), propname, val, nval);
}
int device_property_read_u64_array(const device *dev, const char *propname, u64 *val, size_t nval)
{
    return fwnode_property_read_u64_array(__dev_fwnode_const(dev), propname, val, nval);
}
int device_property_read_string_array(const device *dev, const char *propname, const char **val, size_t nval)
{
    return fwnode_property_read_string_array(__dev_fwnode_const(dev), propname, val, nval);
}
int device_property_read_string(const device *dev, const char *propname, const char **val)
{
    return fwnode_property_read_string(__dev_fwnode_const(dev), propname, val);
}
int device_property_match_string(const device *dev, const char *propname, const char *string)
{
    return fwnode_property_match_string(__dev_fwnode_const(dev), propname, string);
}

// --- nodes --------------------------------------------------------------------------

fwnode_handle *fwnode_handle_get(fwnode_handle *fwnode)
{
    // Nodes whose provider has no get slot are handed back unchanged, so callers can treat the
    // result as their own reference in either case. An invalid node is passed through as well.
    if (!fwnode_valid(fwnode) || !fwnode->ops || !fwnode->ops->get)
        return fwnode;
    return fwnode->ops->get(fwnode);
}

// Accepts a null node and does nothing then, which lets cleanup paths below release a pointer that
// may never have been set.
void fwnode_handle_put(fwnode_handle *fwnode) { fwnode_call_void_op(fwnode, put); }

const char *fwnode_get_name_prefix(const fwnode_handle *fwnode) { return fwnode_call_ptr_op(fwnode, get_name_prefix); }

fwnode_handle *fwnode_get_parent(const fwnode_handle *fwnode) { return fwnode_call_ptr_op(fwnode, get_parent); }

// Consumes the caller's reference to fwnode and returns one to its parent, so a loop can climb the
// tree holding one node at a time.
fwnode_handle *fwnode_get_next_parent(fwnode_handle *fwnode)
{
    // The parent must be fetched before the put, since dropping the last reference could free
    // fwnode and with it the link upwards.
    fwnode_handle *parent = fwnode_get_parent(fwnode);
    fwnode_handle_put(fwnode);
    return parent;
}

unsigned int fwnode_count_parents(const fwnode_handle *fwnode)
{
    unsigned int count = 0;
    // The first step uses fwnode_get_parent so that the caller's node keeps its reference; later
    // steps release the nodes taken here. The node itself isn't counted: a root gives 0, a
    // grandchild of the root gives 2.
    for (fwnode_handle *p = fwnode_get_parent(fwnode); p; p = fwnode_get_next_parent(p))
        count++;
    return count;
}

// Depth 0 gives the node itself and depth 1 its parent. The result carries a reference of its own,
// and nullptr is returned when the chain is shorter than depth.
fwnode_handle *fwnode_get_nth_parent(fwnode_handle *fwnode, unsigned int depth)
{
    // Takes an extra reference because fwnode_get_next_parent drops the one it is given, which
    // would otherwise be the caller's.
    fwnode_handle *n = fwnode_handle_get(fwnode);
    for (; n && depth; depth--)
        n = fwnode_get_next_parent(n);
    return n;
}

// Finds the nearest ancestor that has a device, not looking at fwnode itself. The caller owns a
// reference to the returned device and must drop it with put_device.
device *fwnode_get_next_parent_dev(const fwnode_handle *fwnode)
{
    for (fwnode_handle *parent = fwnode_get_parent(fwnode); parent; parent = fwnode_get_next_parent(parent)) {
        if (parent->dev) {
            // Pin the device before letting go of the node through which it was found.
            device *dev = get_device(parent->dev);
            fwnode_handle_put(parent);
            return dev;
        }
    }
    return nullptr;
}

bool fwnode_is_ancestor_of(const fwnode_handle *ancestor, const fwnode_handle *child)
{
    if (!fwnode_valid(ancestor))
        return false;
    // A node counts as its own ancestor.
    if (child == ancestor)
        return true;
    for (fwnode_handle *parent = fwnode_get_parent(child); parent; parent = fwnode_get_next_parent(parent)) {
        if (parent == ancestor) {
            // Leaving early skips the fwnode_get_next_parent that would have released this node,
            // so it is released here.
            fwnode_handle_put(parent);
            return true;
        }
    }
    return false;
}

// Walks the node's own children, then those of its secondary: with a and b on the primary and c on
// the secondary, successive calls give a, b, c, nullptr. Start with a null child and pass back the
// previous result; the loops in this code don't put the previous child themselves.
fwnode_handle *fwnode_get_next_child_node(const fwnode_handle *fwnode, fwnode_handle *child)
{
    // The parent is taken from the child because it may already belong to the secondary, whose
    // operations must then continue the walk.
    const fwnode_handle *parent = child ? fwnode_get_parent(child) : fwnode;
    fwnode_handle *next = fwnode_call_ptr_op(parent, get_next_child_node, child);
    // The secondary's walk starts from nullptr, since child belongs to the node whose children
    // have just run out.
    if (!next && fwnode_valid(parent) && fwnode_valid(parent->secondary))
        next = fwnode_call_ptr_op(parent->secondary, get_next_child_node, nullptr);
    // With a child, parent is a reference taken above; without one it is the caller's node and
    // must be left alone.
    if (child)
        fwnode_handle_put(const_cast<fwnode_handle *>(parent));
    return next;
}

fwnode_handle *fwnode_get_next_available_child_node(const fwnode_handle *fwnode, fwnode_handle *child)
{
    fwnode_handle *next = child;
    if (!fwnode_valid(fwnode))
        return nullptr;
    do {
        // An unavailable child becomes the previous child of the next step, so it is handed back
        // to the walk rather than put here.
        next = fwnode_get_next_child_node(fwnode, next);
        if (!next)
            return nullptr;
    } while (!fwnode_device_is_available(next));
    return next;
}

// Asks this node's provider alone; the secondary isn't searched, unlike in the child walk.
fwnode_handle *fwnode_get_named_child_node(const fwnode_handle *fwnode, const char *childname)
{
    return fwnode_call_ptr_op(fwnode, get_named_child_node, childname);
}

fwnode_handle *device_get_next_child_node(const device *dev, fwnode_handle *child)
{
    return fwnode_get_next_child_node(__dev_fwnode_const(dev), child);
}

fwnode_handle *device_get_named_child_node(const device *dev, const char *childname)
{
    return fwnode_get_named_child_node(__dev_fwnode_const(dev), childname);
}

// Counts the secondary's children as well, and includes unavailable ones because the plain child
// walk is used.
unsigned int device_get_child_node_count(const device *dev)
{
    unsigned int count = 0;
    for (fwnode_handle *child = device_get_next_child_node(dev, nullptr); child;
         child = device_get_next_child_node(dev, child))
        count++;
    return count;
}

bool fwnode_device_is_available(const fwnode_handle *fwnode)
{
    if (!fwnode_valid(fwnode))
        return false;
    // A provider without the slot has no notion of disabled devices, so its nodes count as
    // available. An invalid node has already been answered with false, which the connection walks
    // use to skip missing remote nodes.
    if (!fwnode->ops || !fwnode->ops->device_is_available)
        return true;
    return fwnode->ops->device_is_available(fwnode);
}

const void *device_get_match_data(const device *dev)
{
    const fwnode_handle *fwnode = __dev_fwnode_const(dev);
    return fwnode_call_ptr_op(fwnode, device_get_match_data, dev);
}

bool device_dma_supported(const device *dev)
{
    return fwnode_call_bool_op(__dev_fwnode_const(dev), device_dma_supported);
}

dev_dma_attr device_get_dma_attr(const device *dev)
{
    const fwnode_handle *fwnode = __dev_fwnode_const(dev);
    // Written out because the call macros have no variant returning this type; a missing node or
    // slot is reported as no DMA support.
    if (!fwnode_valid(fwnode) || !fwnode->ops || !fwnode->ops->device_get_dma_attr)
        return DEV_DMA_NOT_SUPPORTED;
    return fwnode->ops->device_get_dma_attr(fwnode);
}

void __iomem *fwnode_iomap(fwnode_handle *fwnode, int index) { return fwnode_call_ptr_op(fwnode, iomap, index); }

int fwnode_irq_get(const fwnode_handle *fwnode, unsigned int index)
{
    int ret = fwnode_call_int_op(fwnode, irq_get, index);
    // a mapping that yields no interrupt is an error to the caller
    return ret == 0 ? -EINVAL : ret;
}

// The position of name in "interrupt-names" is used as the interrupt index: with "rx", "tx"
// listed, "tx" asks for interrupt 1. The two lists must therefore be in the same order.
int fwnode_irq_get_byname(const fwnode_handle *fwnode, const char *name)
{
    if (!name)
        return -EINVAL;
    int index = fwnode_property_match_string(fwnode, "interrupt-names", name);
    if (index < 0)
        return index;
    return fwnode_irq_get(fwnode, index);
}

// The position in this table is the mode number returned to callers: "rgmii" is 9 and "rgmii-id"
// is 10. Inserting or reordering entries changes the numbers of those that follow.
static const char *const phy_modes[] = {
    "",          "internal",  "mii",       "gmii",       "sgmii",     "tbi",        "rev-mii",   "rmii",
    "rev-rmii",  "rgmii",     "rgmii-id",  "rgmii-rxid", "rgmii-txid", "rtbi",      "smii",      "xgmii",
    "xlgmii",    "moca",      "qsgmii",    "trgmii",     "100base-x", "1000base-x", "2500base-x", "5gbase-r",
    "rxaui",     "xaui",      "10gbase-r", "25gbase-r",  "usxgmii",   "10gbase-kr", "qusgmii",   "1000base-kx",
};

// Folds just A to Z, by adding 32 ('M', 77, becomes 'm', 109); other bytes must match exactly.
static bool ascii_eq_nocase(const char *a, const char *b)
{
    for (;; a++, b++) {
        char ca = *a >= 'A' && *a <= 'Z' ? *a + 32 : *a, cb = *b >= 'A' && *b <= 'Z' ? *b + 32 : *b;
        if (ca != cb)
            return false;
        // Reached with equal characters, so a zero here means both strings end together. A mere
        // prefix fails earlier, as its terminator differs from the other string's next character.
        if (!ca)
            return true;
    }
}

int fwnode_get_phy_mode(const fwnode_handle *fwnode)
{
    const char *pm;
    int err = fwnode_property_read_string(fwnode, "phy-mode", &pm);
    // The second property name is tried after any failure of the first, and its error is the one
    // reported if both fail.
    if (err < 0)
        err = fwnode_property_read_string(fwnode, "phy-connection-type", &pm);
    if (err < 0)
        return err;
    for (int i = 0; i < (int)(sizeof(phy_modes) / sizeof(phy_modes[0])); i++)
        if (ascii_eq_nocase(pm, phy_modes[i]))
            return i;
    // The property was read but names no mode in the table, as distinct from the read errors
    // returned above.
    return -ENODEV;
}

int device_get_phy_mode(device *dev) { return fwnode_get_phy_mode(__dev_fwnode(dev)); }

// --- graphs -------------------------------------------------------------------------

fwnode_handle *fwnode_graph_get_next_endpoint(const fwnode_handle *fwnode, fwnode_handle *prev)
{
    // As in the child walk, the node to ask is derived from prev, which may be an endpoint of the
    // secondary. This takes a reference that is dropped below; the caller's fwnode is not touched.
    const fwnode_handle *parent = prev ? fwnode_graph_get_port_parent(prev) : fwnode;
    fwnode_handle *ep = fwnode_call_ptr_op(parent, graph_get_next_endpoint, prev);
    // Once this node has no further endpoints, the secondary's are walked from their start.
    if (!ep && fwnode_valid(parent) && fwnode_valid(parent->secondary))
        ep = fwnode_call_ptr_op(parent->secondary, graph_get_next_endpoint, nullptr);
    if (prev)
        fwnode_handle_put(const_cast<fwnode_handle *>(parent));
    return ep;
}

// Goes up from the endpoint to its port, then lets the port's provider find the device node that
// owns it. The endpoint's reference stays with the caller, and the returned parent is the caller's
// to release.
fwnode_handle *fwnode_graph_get_port_parent(const fwnode_handle *endpoint)
{
    fwnode_handle *port = fwnode_get_parent(endpoint);
    fwnode_handle *parent = fwnode_call_ptr_op(port, graph_get_port_parent);
    fwnode_handle_put(port);
    return parent;
}

fwnode_handle *fwnode_graph_get_remote_endpoint(const fwnode_handle *fwnode)
{
    return fwnode_call_ptr_op(fwnode, graph_get_remote_endpoint);
}

fwnode_handle *fwnode_graph_get_remote_port(const fwnode_handle *fwnode)
{
    fwnode_handle *endpoint = fwnode_graph_get_remote_endpoint(fwnode);
    // fwnode_get_next_parent drops the endpoint's reference while stepping up to its port, so just
    // the port is left for the caller to release.
    return endpoint ? fwnode_get_next_parent(endpoint) : nullptr;
}

fwnode_handle *fwnode_graph_get_remote_port_parent(const fwnode_handle *fwnode)
{
    fwnode_handle *endpoint = fwnode_graph_get_remote_endpoint(fwnode);
    fwnode_handle *parent = endpoint ? fwnode_graph_get_port_parent(endpoint) : nullptr;
    // endpoint may be null here, which the put tolerates.
    fwnode_handle_put(endpoint);
    return parent;
}

// Checks the device at the far end of the link, not the node passed in; an endpoint without a
// reachable remote device counts as unavailable.
bool fwnode_graph_remote_available(const fwnode_handle *fwnode)
{
    fwnode_handle *remote = fwnode_graph_get_remote_port_parent(fwnode);
    if (!remote)
        return false;
    bool available = fwnode_device_is_available(remote);
    fwnode_handle_put(remote);
    return available;
}

int fwnode_graph_parse_endpoint(const fwnode_handle *fwnode, fwnode_endpoint *endpoint)
{
    // Cleared first so that fields the provider leaves unset read as zero, even when parsing
    // fails.
    memset(endpoint, 0, sizeof(*endpoint));
    return fwnode_call_int_op(fwnode, graph_parse_endpoint, endpoint);
}

unsigned int fwnode_graph_get_endpoint_count(const fwnode_handle *fwnode, unsigned long flags)
{
    unsigned int count = 0;
    for (fwnode_handle *ep = fwnode_graph_get_next_endpoint(fwnode, nullptr); ep;
         ep = fwnode_graph_get_next_endpoint(fwnode, ep)) {
        // With FWNODE_GRAPH_DEVICE_DISABLED set, endpoints count regardless of their remote side;
        // otherwise the remote device must be available.
        if (flags & FWNODE_GRAPH_DEVICE_DISABLED || fwnode_graph_remote_available(ep))
            count++;
    }
    return count;
}

// An exact match of port and endpoint id wins. With FWNODE_GRAPH_ENDPOINT_NEXT, the lowest id
// above the requested one on that port is the substitute: asking for 1 among ids 3, 0, 2 keeps 3,
// skips 0, replaces 3 by 2 and returns 2. The caller releases the result.
fwnode_handle *fwnode_graph_get_endpoint_by_id(const fwnode_handle *fwnode, u32 port, u32 endpoint,
                                               unsigned long flags)
{
    fwnode_handle *best_ep = nullptr;
    unsigned int best_ep_id = 0;
    bool endpoint_next = flags & FWNODE_GRAPH_ENDPOINT_NEXT;
    bool enabled_only = !(flags & FWNODE_GRAPH_DEVICE_DISABLED);
    for (fwnode_handle *ep = fwnode_graph_get_next_endpoint(fwnode, nullptr); ep;
         ep = fwnode_graph_get_next_endpoint(fwnode, ep)) {
        if (enabled_only && !fwnode_graph_remote_available(ep))
            continue;
        fwnode_endpoint fwnode_ep;
        if (fwnode_graph_parse_endpoint(ep, &fwnode_ep) < 0)
            continue;
        if (fwnode_ep.port != port)
            continue;
        if (fwnode_ep.id == endpoint) {
            // An exact match makes the candidate kept so far unnecessary. ep is returned with the
            // reference the walk gave it.
            fwnode_handle_put(best_ep);
            return ep;
        }
        if (!endpoint_next || fwnode_ep.id < endpoint)
            continue;
        // Keeps the candidate if its id is lower; on equal ids the later endpoint replaces it.
        if (best_ep && best_ep_id < fwnode_ep.id)
            continue;
        fwnode_handle_put(best_ep);
        // The walk takes ep back on its next step, so the candidate needs a reference of its own.
        best_ep = fwnode_handle_get(ep);
        best_ep_id = fwnode_ep.id;
    }
    return best_ep;
}

// --- connections --------------------------------------------------------------------

void *fwnode_connection_find_match(const fwnode_handle *fwnode, const char *con_id, void *data,
                                   devcon_match_fn_t match)
{
    if (!fwnode || !match)
        return nullptr;
    void *ret;
    for (fwnode_handle *ep = fwnode_graph_get_next_endpoint(fwnode, nullptr); ep;
         ep = fwnode_graph_get_next_endpoint(fwnode, ep)) {
        fwnode_handle *node = fwnode_graph_get_remote_port_parent(ep);
        if (!fwnode_device_is_available(node)) {
            fwnode_handle_put(node);
            continue;
        }
        ret = match(node, con_id, data);
        // The node is released right after the callback, so a match function that keeps using it
        // must take its own reference.
        fwnode_handle_put(node);
        if (ret) {
            // Returning from inside the walk leaves ep unreleased unless it is put here.
            fwnode_handle_put(ep);
            return ret;
        }
    }
    for (unsigned int i = 0;; i++) {
        fwnode_handle *node = fwnode_find_reference(fwnode, con_id, i);
        if (IS_ERR(node))
            break;
        ret = match(node, nullptr, data);
        fwnode_handle_put(node);
        if (ret)
            return ret;
    }
    return nullptr;
}

// Collects results in the order of fwnode_connection_find_match. With a null matches array it just
// counts, without a limit; otherwise at most matches_len results are stored. One graph match and
// three reference matches with matches_len 2 store the graph match and the first reference, and
// return 2.
int fwnode_connection_find_matches(const fwnode_handle *fwnode, const char *con_id, void *data,
                                   devcon_match_fn_t match, void **matches, unsigned int matches_len)
{
    if (!fwnode || !match)
        return -EINVAL;
    unsigned int count = 0;
    for (fwnode_handle *ep = fwnode_graph_get_next_endpoint(fwnode, nullptr); ep;
         ep = fwnode_graph_get_next_endpoint(fwnode, ep)) {
        // Tested before match runs, so the callback isn't called for results that have no room. ep
        // was already fetched and must be put before leaving.
        if (matches && count >= matches_len) {
            fwnode_handle_put(ep);
            break;
        }
        fwnode_handle *node = fwnode_graph_get_remote_port_parent(ep);
        if (!fwnode_device_is_available(node)) {
            fwnode_handle_put(node);
            continue;
        }
        void *ret = match(node, con_id, data);
        fwnode_handle_put(node);
        if (ret) {
            if (matches)
                matches[count] = ret;
            count++;
        }
    }
    for (unsigned int i = 0;; i++) {
        // count carries over from the graph walk, so both walks share one limit. No node is held
        // yet at this point, so nothing needs releasing.
        if (matches && count >= matches_len)
            break;
        fwnode_handle *node = fwnode_find_reference(fwnode, con_id, i);
        if (IS_ERR(node))
            break;
        void *ret = match(node, nullptr, data);
        fwnode_handle_put(node);
        if (ret) {
            if (matches)
                matches[count] = ret;
            count++;
        }
    }
    return (int)count;
}
