// Software nodes: firmware nodes that kernel code writes itself, shown under
// /sys/kernel/software_nodes and read through the firmware-node interface.
#include <ovrel/device.h>
#include <ovrel/err.h>
#include <ovrel/idr.h>
#include <ovrel/init.h>
#include <ovrel/kobject.h>
#include <ovrel/kstrtox.h>
#include <ovrel/log2.h>
#include <ovrel/property.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/sysfs.h>
#include "base.h"

// Wraps constant node descriptions in reference-counted kobjects, so that they can be used as
// firmware nodes. Registration places each wrapper in swnode_kset, and lookups scan that set by
// description address or by name. Property reads go from the firmware-node handle to the wrapper,
// then to the description's property table, while child and graph walks follow the children lists.
// Parents have to be registered before their children. Devices attach a wrapper as their secondary
// firmware node, and dropping the last reference runs the release function, which returns the id
// and frees what was allocated.
struct swnode {
    kobject kobj;
    fwnode_handle fwnode;
    // The caller's own description, or a private copy when allocated is set. Its address is the
    // key that software_node_to_swnode searches by.
    const software_node *node;
    // Unique among siblings only: taken from the parent's child_ids, or from swnode_root_ids for a
    // node without a parent.
    int id;
    ida child_ids;
    list_head entry;    // in the parent's children
    list_head children;
    // Null for a root node. The release function reads it to choose the id pool to return the id
    // to.
    swnode *parent;
    // Release frees node and its properties only when this is set.
    unsigned int allocated : 1;
    // Set when the node was created for one device, so software_node_notify_remove also drops the
    // creation reference.
    unsigned int managed : 1;
};

static DEFINE_IDA(swnode_root_ids);
static kset *swnode_kset;

#define kobj_to_swnode(_kobj_) container_of(_kobj_, swnode, kobj)

extern const fwnode_operations software_node_ops;

// The operations table's address identifies the kind of node, so null, error pointers and handles
// of other kinds all give false.
bool is_software_node(const fwnode_handle *fwnode)
{
    return !IS_ERR_OR_NULL(fwnode) && fwnode->ops == &software_node_ops;
}

// Doubles as a type check: the result is null for anything that is not a software node, and
// callers taking foreign handles test for that.
static swnode *to_swnode(const fwnode_handle *fwnode)
{
    return is_software_node(fwnode) ? container_of(const_cast<fwnode_handle *>(fwnode), swnode, fwnode) : nullptr;
}

// Linear scan comparing description addresses, so an equal copy of a registered node is not found.
// No reference is taken; whoever keeps the result must get one, as device_add_software_node does.
static swnode *software_node_to_swnode(const software_node *node)
{
    // The set does not exist until software_node_init has run, and lookups before that find
    // nothing.
    if (!node || !swnode_kset)
        return nullptr;
    swnode *found = nullptr;
    spin_lock(&swnode_kset->list_lock);
    kobject *k;
    list_for_each_entry(k, &swnode_kset->list, entry) {
        swnode *sw = kobj_to_swnode(k);
        if (sw->node == node) {
            found = sw;
            break;
        }
    }
    spin_unlock(&swnode_kset->list_lock);
    return found;
}

const software_node *to_software_node(const fwnode_handle *fwnode)
{
    const swnode *sw = to_swnode(fwnode);
    return sw ? sw->node : nullptr;
}

// Returns a borrowed handle. Functions here that pass it on to a caller go through
// software_node_get first.
fwnode_handle *software_node_fwnode(const software_node *node)
{
    swnode *sw = software_node_to_swnode(node);
    return sw ? &sw->fwnode : nullptr;
}

// ---- property tables ----

static const property_entry *property_entry_get(const property_entry *prop, const char *name)
{
    if (!prop)
        return nullptr;
    for (; prop->name; prop++)
        if (!strcmp(name, prop->name))
            return prop;
    return nullptr;
}

// Small values live inside the entry itself, others behind a pointer. A zero length gives null
// either way, which is how a property without data looks.
static const void *property_get_pointer(const property_entry *prop)
{
    if (!prop->length)
        return nullptr;
    return prop->is_inline ? (const void *)&prop->value : prop->pointer;
}

// Separates three failures: -EINVAL for no such property, -ENODATA for a property without data,
// and -EOVERFLOW when more bytes are asked for than it holds.
static const void *property_entry_find(const property_entry *props, const char *name, size_t length)
{
    const property_entry *prop = property_entry_get(props, name);
    if (!prop)
        return ERR_PTR(-EINVAL);
    const void *pointer = property_get_pointer(prop);
    if (!pointer)
        return ERR_PTR(-ENODATA);
    if (length > prop->length)
        return ERR_PTR(-EOVERFLOW);
    return pointer;
}

static int property_entry_count_elems_of_size(const property_entry *props, const char *name, size_t size)
{
    const property_entry *prop = property_entry_get(props, name);
    if (!prop)
        return -EINVAL;
    // The division rounds down: 12 bytes read as u32 are 3 elements, read as u64 just 1.
    return (int)(prop->length / size);
}

// With a null val it returns the element count; otherwise it copies exactly nval elements and
// returns 0. Asking for fewer than are stored is fine, while asking for more fails and copies
// nothing.
static int property_entry_read_int_array(const property_entry *props, const char *name, unsigned int elem_size,
                                         void *val, size_t nval)
{
    if (!val)
        return property_entry_count_elems_of_size(props, name, elem_size);
    if (!is_power_of_2(elem_size) || elem_size > sizeof(u64))
        return -ENXIO;
    size_t length = nval * elem_size;
    const void *pointer = property_entry_find(props, name, length);
    if (IS_ERR(pointer))
        return (int)PTR_ERR(pointer);
    memcpy(val, pointer, length);
    return 0;
}

static int property_entry_read_string_array(const property_entry *props, const char *propname,
                                            const char **strings, size_t nval)
{
    int array_len = property_entry_count_elems_of_size(props, propname, sizeof(const char *));
    if (array_len < 0)
        return array_len;
    if (!strings)
        return array_len;
    // Unlike the integer read, a request that is too large is cut to what exists. Three stored
    // strings and nval 5 give 3, nval 2 gives 2, and that count is returned.
    array_len = (int)min(nval, (size_t)array_len);
    size_t length = array_len * sizeof(*strings);
    const void *pointer = property_entry_find(props, propname, length);
    if (IS_ERR(pointer))
        return (int)PTR_ERR(pointer);
    // Copies the pointers and not the text, so the strings still belong to the property table.
    memcpy(strings, pointer, length);
    return array_len;
}

// Undoes property_entry_copy_data. It must be used only on copied entries, because it frees the
// name, the strings and any separate buffer.
static void property_entry_free_data(const property_entry *p)
{
    if (p->type == DEV_PROP_STRING) {
        // Strings are separate allocations even when the pointer array itself is stored inline, so
        // they go first, while that array can still be read.
        const char *const *src_str = (const char *const *)property_get_pointer(p);
        size_t nval = p->length / sizeof(*src_str);
        for (size_t i = 0; i < nval; i++)
            kfree(src_str[i]);
    }
    if (!p->is_inline)
        kfree(p->pointer);
    kfree(p->name);
}

static bool property_copy_string_array(const char **dst_ptr, const char *const *src_ptr, size_t nval)
{
    for (size_t i = 0; i < nval; i++) {
        dst_ptr[i] = kstrdup(src_ptr[i], GFP_KERNEL);
        // A null source string is copied as null and is not an error; only a null result for a
        // real string means that memory ran out.
        if (!dst_ptr[i] && src_ptr[i]) {
            // Frees just the copies already made: a failure at index 2 frees 1 and then 0.
            while (i-- > 0)
                kfree(dst_ptr[i]);
            return false;
        }
    }
    return true;
}

// Makes a deep copy. On failure it cleans up after itself, so the caller has only the earlier
// entries to undo.
static int property_entry_copy_data(property_entry *dst, const property_entry *src)
{
    const void *pointer = property_get_pointer(src);
    // An inline entry of length 0 is still accepted: it carries no value and counts by its
    // presence alone.
    if (!src->is_inline && !src->length)
        return -ENODATA;
    // references are never stored inline
    if (src->type == DEV_PROP_REF && src->is_inline)
        return -EINVAL;
    void *dst_ptr;
    // The choice goes by size and not by how the source was stored, so a short array behind a
    // pointer becomes inline in the copy.
    if (src->length <= sizeof(dst->value)) {
        dst_ptr = &dst->value;
        dst->is_inline = true;
    } else {
        dst_ptr = kmalloc(src->length, GFP_KERNEL);
        if (!dst_ptr)
            return -ENOMEM;
        // is_inline stays false here because property_entries_dup passes in zeroed entries.
        dst->pointer = dst_ptr;
    }
    if (src->type == DEV_PROP_STRING) {
        if (!property_copy_string_array((const char **)dst_ptr, (const char *const *)pointer,
                                        src->length / sizeof(const char *))) {
            if (!dst->is_inline)
                kfree(dst->pointer);
            return -ENOMEM;
        }
    } else if (src->length) {
        memcpy(dst_ptr, pointer, src->length);
    }
    // Length and type are set before the name is copied, since property_entry_free_data needs both
    // to find the strings if that copy fails.
    dst->length = src->length;
    dst->type = src->type;
    dst->name = kstrdup(src->name, GFP_KERNEL);
    if (!dst->name) {
        property_entry_free_data(dst);
        return -ENOMEM;
    }
    return 0;
}

property_entry *property_entries_dup(const property_entry *properties)
{
    if (!properties)
        return nullptr;
    size_t n = 0;
    while (properties[n].name)
        n++;
    // One extra zeroed entry: its null name ends the table for every loop that walks it.
    property_entry *p = (property_entry *)kcalloc(n + 1, sizeof(*p), GFP_KERNEL);
    if (!p)
        return (property_entry *)ERR_PTR(-ENOMEM);
    for (size_t i = 0; i < n; i++) {
        int ret = property_entry_copy_data(&p[i], &properties[i]);
        if (ret) {
            // The failed entry has already released its own memory, so undoing starts at the one
            // before it.
            while (i-- > 0)
                property_entry_free_data(&p[i]);
            kfree(p);
            return (property_entry *)ERR_PTR(ret);
        }
    }
    return p;
}

void property_entries_free(const property_entry *properties)
{
    if (!properties)
        return;
    for (const property_entry *p = properties; p->name; p++)
        property_entry_free_data(p);
    kfree(properties);
}

// ---- firmware-node operations ----

static fwnode_handle *software_node_get(fwnode_handle *fwnode)
{
    swnode *sw = to_swnode(fwnode);
    kobject_get(&sw->kobj);
    return &sw->fwnode;
}

static void software_node_put(fwnode_handle *fwnode)
{
    kobject_put(&to_swnode(fwnode)->kobj);
}

// Tests for the name alone, so an entry without data counts as present although reading it gives
// -ENODATA.
static bool software_node_property_present(const fwnode_handle *fwnode, const char *propname)
{
    return property_entry_get(to_swnode(fwnode)->node->properties, propname) != nullptr;
}

static int software_node_read_int_array(const fwnode_handle *fwnode, const char *propname,
                                        unsigned int elem_size, void *val, size_t nval)
{
    return property_entry_read_int_array(to_swnode(fwnode)->node->properties, propname, elem_size, val, nval);
}

static int software_node_read_string_array(const fwnode_handle *fwnode, const char *propname, const char **val,
                                           size_t nval)
{
    return property_entry_read_string_array(to_swnode(fwnode)->node->properties, propname, val, nval);
}

// Uses the kobject's name, so a node described without one still reports its generated "node%d"
// name.
static const char *software_node_get_name(const fwnode_handle *fwnode)
{
    return kobject_name(&to_swnode(fwnode)->kobj);
}

// A root node has an empty prefix. Each step up the tree drops the reference on the node just
// left, so a single put remains at the end.
static const char *software_node_get_name_prefix(const fwnode_handle *fwnode)
{
    fwnode_handle *parent = fwnode_get_parent(fwnode);
    if (!parent)
        return "";
    // the nearest ancestor of another kind decides
    while (is_software_node(parent))
        parent = fwnode_get_next_parent(parent);
    const char *prefix = fwnode_get_name_prefix(parent);
    fwnode_handle_put(parent);
    return prefix ? prefix : "/";
}

static fwnode_handle *software_node_get_parent(const fwnode_handle *fwnode)
{
    swnode *sw = to_swnode(fwnode);
    if (!sw || !sw->parent)
        return nullptr;
    return fwnode_handle_get(&sw->parent->fwnode);
}

// Iterator step: a null child starts the walk, and the reference on the child passed in is
// consumed on every path. The returned child carries a new reference.
static fwnode_handle *software_node_get_next_child(const fwnode_handle *fwnode, fwnode_handle *child)
{
    swnode *p = to_swnode(fwnode);
    swnode *c = to_swnode(child);
    if (!p || list_empty(&p->children) || (c && c->entry.next == &p->children)) {
        fwnode_handle_put(child);
        return nullptr;
    }
    // The successor is read before the put below, which may drop the last reference on the current
    // child.
    c = c ? list_next_entry(c, entry) : list_first_entry(&p->children, swnode, entry);
    fwnode_handle_put(child);
    return fwnode_handle_get(&c->fwnode);
}

// Compares the names in the descriptions, so children without one are passed over. The result
// holds a reference.
static fwnode_handle *software_node_get_named_child_node(const fwnode_handle *fwnode, const char *childname)
{
    swnode *sw = to_swnode(fwnode);
    if (!sw || list_empty(&sw->children))
        return nullptr;
    swnode *child;
    list_for_each_entry(child, &sw->children, entry)
        if (child->node->name && !strcmp(childname, child->node->name)) {
            kobject_get(&child->kobj);
            return &child->fwnode;
        }
    return nullptr;
}

// Resolves entry index of a reference property. If nargs_prop is given, the argument count is read
// from the target node's properties and replaces nargs.
static int software_node_get_reference_args(const fwnode_handle *fwnode, const char *propname,
                                            const char *nargs_prop, unsigned int nargs, unsigned int index,
                                            fwnode_reference_args *args)
{
    swnode *sw = to_swnode(fwnode);
    if (!sw->node->properties)
        return -ENOENT;
    const property_entry *prop = property_entry_get(sw->node->properties, propname);
    if (!prop)
        return -ENOENT;
    if (prop->type != DEV_PROP_REF || prop->is_inline)
        return -EINVAL;
    // With two references stored, index 1 passes and index 2 gives -ENOENT, so callers can count
    // up until that error.
    if (index * sizeof(software_node_reference) >= prop->length)
        return -ENOENT;
    const software_node_reference *ref = &((const software_node_reference *)prop->pointer)[index];
    // The target must be registered by now; a reference to a node that is not gives -ENOENT.
    fwnode_handle *refnode = software_node_fwnode(ref->node);
    if (!refnode)
        return -ENOENT;
    if (nargs_prop) {
        u32 nargs_prop_val;
        int error = property_entry_read_int_array(ref->node->properties, nargs_prop, sizeof(u32), &nargs_prop_val, 1);
        if (error)
            return error;
        nargs = nargs_prop_val;
    }
    if (nargs > NR_FWNODE_REFERENCE_ARGS)
        return -EINVAL;
    // A null args asks only whether the reference resolves, and no reference count is touched.
    if (!args)
        return 0;
    // The caller owns this reference and has to put it.
    args->fwnode = software_node_get(refnode);
    args->nargs = nargs;
    for (unsigned int i = 0; i < nargs; i++)
        args->args[i] = ref->args[i];
    return 0;
}

static bool swnode_is_port(const fwnode_handle *fwnode)
{
    const char *name = to_swnode(fwnode)->node->name;
    return name && !strncmp(name, "port@", strlen("port@"));
}

// The child step consumes the port passed in, so children that are not ports are released as the
// loop moves past them.
static fwnode_handle *swnode_graph_find_next_port(const fwnode_handle *parent, fwnode_handle *port)
{
    while ((port = software_node_get_next_child(parent, port)))
        if (swnode_is_port(port))
            return port;
    return nullptr;
}

// Walks the endpoints of all ports as one sequence. A null endpoint starts it, and the one passed
// in is consumed.
static fwnode_handle *software_node_graph_get_next_endpoint(const fwnode_handle *fwnode, fwnode_handle *endpoint)
{
    swnode *sw = to_swnode(fwnode);
    if (!sw)
        return nullptr;
    fwnode_handle *parent, *port;
    // To resume, the position is rebuilt from the endpoint: its parent is the port, and the port's
    // parent is the node whose children are searched.
    if (endpoint) {
        port = software_node_get_parent(endpoint);
        parent = software_node_get_parent(port);
    } else {
        parent = software_node_get_named_child_node(fwnode, "ports");
        if (!parent)
            parent = software_node_get(&sw->fwnode);
        port = swnode_graph_find_next_port(parent, nullptr);
    }
    for (; port; port = swnode_graph_find_next_port(parent, port)) {
        // When a port has no more endpoints this yields null, which makes the next port start at
        // its first child. If port@0 holds a and b and port@1 holds c, passing b leads to c.
        endpoint = software_node_get_next_child(port, endpoint);
        if (endpoint) {
            // Leaving early skips the step that would have consumed the port, so its reference is
            // dropped by hand.
            fwnode_handle_put(port);
            break;
        }
    }
    fwnode_handle_put(parent);
    return endpoint;
}

static fwnode_handle *software_node_graph_get_remote_endpoint(const fwnode_handle *fwnode)
{
    swnode *sw = to_swnode(fwnode);
    if (!sw)
        return nullptr;
    const property_entry *prop = property_entry_get(sw->node->properties, "remote-endpoint");
    if (!prop || prop->type != DEV_PROP_REF || prop->is_inline)
        return nullptr;
    // An endpoint has one peer, so only the first reference is looked at.
    fwnode_handle *remote = software_node_fwnode(((const software_node_reference *)prop->pointer)[0].node);
    return remote ? software_node_get(remote) : nullptr;
}

// The device node that holds the port, above a "ports" grouping node.
static fwnode_handle *software_node_graph_get_port_parent(fwnode_handle *fwnode)
{
    // The handle passed in is the port itself, so its parent is either the grouping node or the
    // device node.
    swnode *sw = to_swnode(fwnode)->parent;
    if (sw && sw->node->name && !strcmp(sw->node->name, "ports"))
        sw = sw->parent;
    return sw ? software_node_get(&sw->fwnode) : nullptr;
}

static int software_node_graph_parse_endpoint(const fwnode_handle *fwnode, fwnode_endpoint *endpoint)
{
    swnode *sw = to_swnode(fwnode);
    const char *parent_name = sw->parent ? sw->parent->node->name : nullptr;
    // Requires at least one character after the "@": "port@" alone is refused, while "port@3" goes
    // on and yields port 3.
    if (!parent_name || strlen(parent_name) <= strlen("port@") || strncmp(parent_name, "port@", strlen("port@")))
        return -EINVAL;
    int ret = kstrtou32(parent_name + strlen("port@"), 10, &endpoint->port);
    if (ret)
        return ret;
    // The endpoint number is the id given at registration and is not parsed from the endpoint's
    // name.
    endpoint->id = (unsigned int)sw->id;
    endpoint->local_fwnode = fwnode;
    return 0;
}

const fwnode_operations software_node_ops = {
    .get = software_node_get,
    .put = software_node_put,
    .property_present = software_node_property_present,
    .property_read_int_array = software_node_read_int_array,
    .property_read_string_array = software_node_read_string_array,
    .get_name = software_node_get_name,
    .get_name_prefix = software_node_get_name_prefix,
    .get_parent = software_node_get_parent,
    .get_next_child_node = software_node_get_next_child,
    .get_named_child_node = software_node_get_named_child_node,
    .get_reference_args = software_node_get_reference_args,
    .graph_get_next_endpoint = software_node_graph_get_next_endpoint,
    .graph_get_remote_endpoint = software_node_graph_get_remote_endpoint,
    .graph_get_port_parent = software_node_graph_get_port_parent,
    .graph_parse_endpoint = software_node_graph_parse_endpoint,
};

// ---- registry ----

static void software_node_free(const software_node *node)
{
    property_entries_free(node->properties);
    kfree(node);
}

// Also runs when swnode_register fails after taking an id, so it relies only on fields set before
// the kobject is added.
static void software_node_release(kobject *kobj)
{
    swnode *sw = kobj_to_swnode(kobj);
    if (sw->parent) {
        ida_free(&sw->parent->child_ids, sw->id);
        list_del(&sw->entry);
    } else {
        ida_free(&swnode_root_ids, sw->id);
    }
    if (sw->allocated)
        software_node_free(sw->node);
    ida_destroy(&sw->child_ids);
    kfree(sw);
}

static const kobj_type software_node_type = {
    .release = software_node_release,
    .sysfs_ops = &kobj_sysfs_ops,
};

// Shared by static and created nodes. The new kobject starts with one reference, which belongs to
// whoever registers the node.
static fwnode_handle *swnode_register(const software_node *node, swnode *parent, unsigned int allocated)
{
    swnode *sw = (swnode *)kzalloc(sizeof(*sw), GFP_KERNEL);
    if (!sw)
        return (fwnode_handle *)ERR_PTR(-ENOMEM);
    int ret = ida_alloc(parent ? &parent->child_ids : &swnode_root_ids, GFP_KERNEL);
    if (ret < 0) {
        kfree(sw);
        return (fwnode_handle *)ERR_PTR(ret);
    }
    sw->id = ret;
    sw->node = node;
    sw->parent = parent;
    // Adding the kobject puts it in this set, which makes lookups find it. Without a parent it
    // also appears directly under the set's directory.
    sw->kobj.kset = swnode_kset;
    fwnode_init(&sw->fwnode, &software_node_ops);
    ida_init(&sw->child_ids);
    // An empty entry points to itself, so the list_del in release does no harm to a node that
    // failed before joining its parent's list.
    INIT_LIST_HEAD(&sw->entry);
    INIT_LIST_HEAD(&sw->children);

    if (node->name)
        ret = kobject_init_and_add(&sw->kobj, &software_node_type, parent ? &parent->kobj : nullptr, "%s",
                                   node->name);
    else
        ret = kobject_init_and_add(&sw->kobj, &software_node_type, parent ? &parent->kobj : nullptr, "node%d",
                                   sw->id);
    if (ret) {
        // the release gives the id back; the caller frees what it allocated
        kobject_put(&sw->kobj);
        return (fwnode_handle *)ERR_PTR(ret);
    }
    // set only now, so that a failed registration leaves node and
    // properties to the caller
    sw->allocated = allocated;
    if (parent)
        list_add_tail(&sw->entry, &parent->children);
    (void)kobject_uevent(&sw->kobj, KOBJ_ADD);
    return &sw->fwnode;
}

// The description is not copied, so it must outlive the registration. Registering it twice gives
// -EEXIST, and an unregistered parent gives -EINVAL.
int software_node_register(const software_node *node)
{
    swnode *parent = software_node_to_swnode(node->parent);
    if (software_node_to_swnode(node))
        return -EEXIST;
    if (node->parent && !parent)
        return -EINVAL;
    return PTR_ERR_OR_ZERO(swnode_register(node, parent, 0));
}

void software_node_unregister(const software_node *node)
{
    swnode *sw = software_node_to_swnode(node);
    if (sw)
        fwnode_remove_software_node(&sw->fwnode);
}

// The array ends at the first entry without a name, so unnamed nodes cannot be used here. A parent
// must come before its children.
int software_node_register_nodes(const software_node *nodes)
{
    for (size_t i = 0; nodes[i].name; i++) {
        const software_node *parent = nodes[i].parent;
        int ret = parent && !software_node_to_swnode(parent) ? -EINVAL : software_node_register(&nodes[i]);
        if (ret) {
            // Covers the whole array: entries never reached are not found by the lookup and are
            // skipped.
            software_node_unregister_nodes(nodes);
            return ret;
        }
    }
    return 0;
}

void software_node_unregister_nodes(const software_node *nodes)
{
    size_t i = 0;
    while (nodes[i].name)
        i++;
    // Goes backwards so that children, which were registered after their parents, are dropped
    // first.
    while (i--)
        software_node_unregister(&nodes[i]);
}

// Takes an array of pointers ended by null, so unlike the plain array form it may contain nodes
// without a name.
int software_node_register_node_group(const software_node **node_group)
{
    if (!node_group)
        return 0;
    for (size_t i = 0; node_group[i]; i++) {
        int ret = software_node_register(node_group[i]);
        if (ret) {
            software_node_unregister_node_group(node_group);
            return ret;
        }
    }
    return 0;
}

void software_node_unregister_node_group(const software_node **node_group)
{
    if (!node_group)
        return;
    size_t i = 0;
    while (node_group[i])
        i++;
    while (i--)
        software_node_unregister(node_group[i]);
}

// Searches the direct children of parent, or the root nodes when it is null. A hit holds an extra
// reference on the registered node, which the caller must drop although only the description is
// returned.
const software_node *software_node_find_by_name(const software_node *parent, const char *name)
{
    if (!swnode_kset)
        return nullptr;
    swnode *found = nullptr;
    spin_lock(&swnode_kset->list_lock);
    kobject *k;
    list_for_each_entry(k, &swnode_kset->list, entry) {
        swnode *sw = kobj_to_swnode(k);
        if (parent == sw->node->parent && sw->node->name && !strcmp(name, sw->node->name)) {
            // Taken while the list lock is held, before the entry could leave the set.
            kobject_get(&sw->kobj);
            found = sw;
            break;
        }
    }
    spin_unlock(&swnode_kset->list_lock);
    return found ? found->node : nullptr;
}

// Null properties are allowed: the duplicate is then null too, and the node simply has no table.
static software_node *software_node_alloc(const property_entry *properties)
{
    property_entry *props = property_entries_dup(properties);
    if (IS_ERR(props))
        return ERR_CAST<software_node>(props);
    software_node *node = (software_node *)kzalloc(sizeof(*node), GFP_KERNEL);
    if (!node) {
        property_entries_free(props);
        return (software_node *)ERR_PTR(-ENOMEM);
    }
    node->properties = props;
    return node;
}

// Copies the properties, so the caller's table may go away afterwards. The node gets no name and
// shows up as "node%d" with its id.
fwnode_handle *fwnode_create_software_node(const property_entry *properties, const fwnode_handle *parent)
{
    if (IS_ERR(parent))
        return ERR_CAST<fwnode_handle>(parent);
    swnode *p = to_swnode(parent);
    // A valid handle of another kind cannot be a parent, because ids and child lists exist only in
    // swnode.
    if (parent && !p)
        return (fwnode_handle *)ERR_PTR(-EINVAL);
    software_node *node = software_node_alloc(properties);
    if (IS_ERR(node))
        return ERR_CAST<fwnode_handle>(node);
    node->parent = p ? p->node : nullptr;
    fwnode_handle *fwnode = swnode_register(node, p, 1);
    if (IS_ERR(fwnode))
        software_node_free(node);
    return fwnode;
}

// Only drops the registration's reference; the node remains while a device or another holder still
// has one.
void fwnode_remove_software_node(fwnode_handle *fwnode)
{
    swnode *sw = to_swnode(fwnode);
    if (sw)
        kobject_put(&sw->kobj);
}

// ---- devices ----

static swnode *dev_to_swnode(const device *dev)
{
    fwnode_handle *fwnode = dev_fwnode(dev);
    if (!fwnode)
        return nullptr;
    if (is_software_node(fwnode))
        return to_swnode(fwnode);
    return to_swnode(fwnode->secondary);
}

// Registers the node on first use and shares it afterwards. Either way the device ends up with one
// reference, which device_remove_software_node drops.
int device_add_software_node(device *dev, const software_node *node)
{
    // A device can have one software node, and a second is refused before any reference is taken.
    if (dev_to_swnode(dev))
        return -EBUSY;
    swnode *sw = software_node_to_swnode(node);
    if (sw) {
        kobject_get(&sw->kobj);
    } else {
        int ret = software_node_register(node);
        if (ret)
            return ret;
        sw = software_node_to_swnode(node);
    }
    set_secondary_fwnode(dev, &sw->fwnode);
    // a registered device gets its links now, others when they are added
    if (device_is_registered(dev))
        software_node_notify(dev);
    return 0;
}

void device_remove_software_node(device *dev)
{
    swnode *sw = dev_to_swnode(dev);
    if (!sw)
        return;
    // The links have to go while the node is still attached, because software_node_notify_remove
    // finds it through the device.
    if (device_is_registered(dev))
        software_node_notify_remove(dev);
    set_secondary_fwnode(dev, nullptr);
    kobject_put(&sw->kobj);
}

// The node's lifetime is tied to the device: no separate removal call is needed, as
// software_node_notify_remove drops the creation reference.
int device_create_managed_software_node(device *dev, const property_entry *properties, const software_node *parent)
{
    swnode *p = software_node_to_swnode(parent);
    if (parent && !p)
        return -EINVAL;
    fwnode_handle *fwnode = fwnode_create_software_node(properties, p ? &p->fwnode : nullptr);
    if (IS_ERR(fwnode))
        return (int)PTR_ERR(fwnode);
    to_swnode(fwnode)->managed = true;
    set_secondary_fwnode(dev, fwnode);
    if (device_is_registered(dev))
        software_node_notify(dev);
    return 0;
}

// Links the device and its node to each other in sysfs. If the second link fails the first is
// taken back, so no half pair remains.
void software_node_notify(device *dev)
{
    swnode *sw = dev_to_swnode(dev);
    if (!sw)
        return;
    if (sysfs_create_link(&dev->kobj, &sw->kobj, "software_node"))
        return;
    if (sysfs_create_link(&sw->kobj, &dev->kobj, dev_name(dev))) {
        sysfs_remove_link(&dev->kobj, "software_node");
        return;
    }
    // Held for as long as the links exist, and dropped in software_node_notify_remove.
    kobject_get(&sw->kobj);
}

void software_node_notify_remove(device *dev)
{
    swnode *sw = dev_to_swnode(dev);
    if (!sw)
        return;
    sysfs_remove_link(&sw->kobj, dev_name(dev));
    sysfs_remove_link(&dev->kobj, "software_node");
    kobject_put(&sw->kobj);
    // A managed node carries two references at this stage, one for the links and one from its
    // creation. The first is gone already, and the second goes here once the device no longer
    // points to the node.
    if (sw->managed) {
        // the node was made for this device alone
        set_secondary_fwnode(dev, nullptr);
        kobject_put(&sw->kobj);
    }
}

// Creates the set that all registration and lookup depend on, so nodes can be registered only
// after this initcall.
static int __init software_node_init(void)
{
    swnode_kset = kset_create_and_add("software_nodes", nullptr, kernel_kobj);
    return swnode_kset ? 0 : -ENOMEM;
}
postcore_initcall(software_node_init);
