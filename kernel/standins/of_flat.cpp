// Stand-ins of the device-tree core (device tree and platform buses).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
// Interim device-tree services over the flattened tree: node records made
// on demand, the properties the interrupt and timer drivers read, register
// windows, interrupt specifiers and controller discovery.
// FIXME: the device-tree core replaces all of this with the live tree; its
// node records then carry the firmware node themselves.
#define pr_fmt(fmt) "OF: " fmt
#include "standin.h"
#include <ovrel/of.h>
#include <ovrel/of_fdt.h>
#include <ovrel/of_address.h>
#include <ovrel/irqdomain.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/printk.h>
#include <ovrel/errno.h>
#include <ovrel/list.h>
#include <libfdt.h>

// Serves device-tree queries straight from the flattened tree, where a node is known by its byte
// offset. node_at wraps an offset in a heap record, kept on one list for good, so the same node
// always yields the same pointer and pointers can be compared. Queries turn a node back into its
// offset with to_flat and read the property through libfdt. Address and interrupt lookups build on
// this by walking up to parent nodes, and of_irq_init uses them to start interrupt controllers
// parents first. boot_fdt has to be set before nodes can be made.
struct flat_node {
    device_node np;
    int offset;
    flat_node *next;
};

// Newest record first. Nothing here locks the list or removes from it.
static flat_node *flat_nodes;

static const char *flat_fwnode_name(const fwnode_handle *fw);
// A const object has internal linkage in C++ by default; declaring it extern first makes the table
// visible to other files.
STANDIN extern const fwnode_operations of_fwnode_ops;
const fwnode_operations of_fwnode_ops = {.get_name = flat_fwnode_name};

// Valid only for nodes handed out by node_at, since it steps from the embedded device_node to the
// record around it. Null stays null.
static flat_node *to_flat(const device_node *np) { return np ? container_of(np, flat_node, np) : nullptr; }

static device_node *node_at(int offset)
{
    // libfdt reports failure as a negative offset, so callers can pass a search result straight in
    // and get null for "not found".
    if (offset < 0 || !boot_fdt)
        return nullptr;
    for (flat_node *n = flat_nodes; n; n = n->next)
        if (n->offset == offset)
            return &n->np;
    flat_node *n = (flat_node *)kzalloc(sizeof(*n), GFP_KERNEL);
    if (!n)
        return nullptr;
    int len;
    const char *uname = fdt_get_name(boot_fdt, offset, &len);
    const char *name = uname ? uname : "<NULL>";
    char *plain = kstrdup(name, GFP_KERNEL);
    if (plain) {
        // The short name drops the unit address: "serial@9000000" becomes "serial".
        char *at = strchr(plain, '@');
        if (at)
            *at = 0;
    }
    n->np.name = plain ? plain : "<NULL>";
    char path[256];
    // fdt_get_path returns 0 on success, hence the inverted choice. A path that does not fit the
    // buffer gives null, and the node's own name is used instead; the root's own name is empty, so
    // it becomes "/".
    const char *full = fdt_get_path(boot_fdt, offset, path, sizeof(path)) ? nullptr : kstrdup(path, GFP_KERNEL);
    n->np.full_name = full ? full : (uname && *uname ? uname : "/");
    n->np.phandle = fdt_get_phandle(boot_fdt, offset);
    n->np.fwnode.ops = &of_fwnode_ops;
    n->offset = offset;
    n->next = flat_nodes;
    flat_nodes = n;
    return &n->np;
}

static const char *flat_fwnode_name(const fwnode_handle *fw)
{
    return container_of(fw, device_node, fwnode)->full_name;
}

static property flat_present; // only tells that a property exists

// A hit returns one shared, empty record, whichever property was asked for. Callers may test it
// for null and use the length in lenp, but must fetch the value with of_get_property.
STANDIN property *of_find_property(const device_node *np, const char *name, int *lenp)
{
    return np && fdt_getprop(boot_fdt, to_flat(np)->offset, name, lenp) ? &flat_present : nullptr;
}

STANDIN const void *of_get_property(const device_node *np, const char *name, int *lenp)
{
    if (!np)
        return nullptr;
    return fdt_getprop(boot_fdt, to_flat(np)->offset, name, lenp);
}

// libfdt answers 0 for a match, 1 for no match and a negative error; the last two both become 0
// here.
STANDIN int of_device_is_compatible(const device_node *np, const char *compat)
{
    return np && fdt_node_check_compatible(boot_fdt, to_flat(np)->offset, compat) == 0;
}

STANDIN bool of_device_is_available(const device_node *np)
{
    return np && of_fdt_device_is_available(boot_fdt, to_flat(np)->offset);
}

// Reads exactly sz_min cells and returns that number, even when the property is longer: with
// sz_min 2, a 12-byte property yields 2 values. A missing property gives -EINVAL, a short one
// -EOVERFLOW, and out_value is then untouched.
STANDIN int of_property_read_variable_u32_array(const device_node *np, const char *propname, u32 *out_value,
                                                size_t sz_min, size_t sz_max)
{
    int len;
    const fdt32_t *p = (const fdt32_t *)of_get_property(np, propname, &len);
    if (!p)
        return -EINVAL;
    if (len < (int)(4 * sz_min))
        return -EOVERFLOW;
    for (size_t i = 0; i < sz_min; i++)
        out_value[i] = fdt32_to_cpu(p[i]);
    return (int)sz_min;
}

// The high cell comes first: cells 0x1 and 0x80000000 give 0x180000000.
STANDIN int of_property_read_u64(const device_node *np, const char *propname, u64 *out_value)
{
    int len;
    const fdt32_t *p = (const fdt32_t *)of_get_property(np, propname, &len);
    if (!p)
        return -EINVAL;
    if (len < 8)
        return -EOVERFLOW;
    *out_value = ((u64)fdt32_to_cpu(p[0]) << 32) | fdt32_to_cpu(p[1]);
    return 0;
}

STANDIN device_node *of_find_compatible_node(device_node *from, const char *type, const char *compat)
{
    if (!boot_fdt)
        return nullptr;
    // Offset -1 starts at the beginning of the tree; otherwise the search begins after the given
    // node.
    int off = fdt_node_offset_by_compatible(boot_fdt, from ? to_flat(from)->offset : -1, compat);
    return node_at(off);
}

STANDIN device_node *of_find_matching_node_and_match(device_node *from, const of_device_id *matches,
                                             const of_device_id **match)
{
    if (!boot_fdt)
        return nullptr;
    int depth = 0;
    for (int off = fdt_next_node(boot_fdt, from ? to_flat(from)->offset : -1, &depth); off >= 0;
         off = fdt_next_node(boot_fdt, off, &depth)) {
        // The table ends at an entry with an empty compatible string. Table order decides when
        // several entries fit one node, and match is written only on a hit.
        for (const of_device_id *m = matches; m->compatible[0]; m++) {
            if (fdt_node_check_compatible(boot_fdt, off, m->compatible) == 0) {
                if (match)
                    *match = m;
                return node_at(off);
            }
        }
    }
    return nullptr;
}

static int cells_of(int offset, const char *name, int dflt)
{
    int len;
    const fdt32_t *p = (const fdt32_t *)fdt_getprop(boot_fdt, offset, name, &len);
    return p && len >= 4 ? (int)fdt32_to_cpu(*p) : dflt;
}

// Register windows: one level of "ranges" is enough for the platforms the
// tree describes today (devices directly below the root or below a simple bus).
STANDIN int of_address_to_resource(device_node *node, int index, resource *r)
{
    if (!node || !boot_fdt)
        return -EINVAL;
    int off = to_flat(node)->offset;
    int parent = fdt_parent_offset(boot_fdt, off);
    if (parent < 0)
        return -EINVAL;
    // The cell counts come from the parent, as they describe its children's "reg". 2 and 1 are the
    // standard defaults when they are absent.
    int ac = cells_of(parent, "#address-cells", 2), sc = cells_of(parent, "#size-cells", 1);
    int len;
    const fdt32_t *reg = (const fdt32_t *)fdt_getprop(boot_fdt, off, "reg", &len);
    if (!reg || ac < 1 || ac > 2 || sc < 0 || sc > 2)
        return -EINVAL;
    // Each entry is ac + sc cells of 4 bytes: with 2 and 2, a 32-byte "reg" holds two entries, and
    // index 1 starts at cell 4.
    int entries = len / (4 * (ac + sc));
    if (index < 0 || index >= entries)
        return -EINVAL;
    const fdt32_t *e = reg + index * (ac + sc);
    u64 addr = of_read_number((const __be32 *)e, ac);
    u64 size = sc ? of_read_number((const __be32 *)e + ac, sc) : 0;
    // the parent's "ranges": empty means identity
    int grand = fdt_parent_offset(boot_fdt, parent);
    int rlen;
    const fdt32_t *ranges = (const fdt32_t *)fdt_getprop(boot_fdt, parent, "ranges", &rlen);
    if (grand >= 0 && ranges && rlen > 0) {
        // A "ranges" entry is child address, parent address, size. The middle part is sized by the
        // grandparent's address cells, because it lies in that bus's address space.
        int pac = cells_of(grand, "#address-cells", 2);
        int step = ac + pac + sc;
        bool found = false;
        for (int i = 0; i + step <= rlen / 4; i += step) {
            u64 child = of_read_number((const __be32 *)ranges + i, ac);
            u64 paddr = of_read_number((const __be32 *)ranges + i + ac, pac);
            u64 rsize = of_read_number((const __be32 *)ranges + i + ac + pac, sc);
            // Comparing the distance from the start avoids child + rsize, which could overflow.
            // For child 0, paddr 0x10000000 and rsize 0x10000, address 0x2000 becomes 0x10002000.
            if (addr >= child && addr - child < rsize) {
                addr = addr - child + paddr;
                found = true;
                break;
            }
        }
        if (!found)
            return -EINVAL;
    }
    memset(r, 0, sizeof(*r));
    r->start = addr;
    // The end is inclusive: start 0x9000000 with size 0x1000 ends at 0x9000fff. of_iomap adds the
    // 1 back.
    r->end = addr + size - 1;
    r->flags = IORESOURCE_MEM;
    r->name = node->full_name;
    return 0;
}

STANDIN void __iomem *of_iomap(device_node *node, int index)
{
    resource res;
    if (of_address_to_resource(node, index, &res))
        return nullptr;
    return ioremap(res.start, res.end - res.start + 1);
}

// --- interrupts ---------------------------------------------------------------------

static int interrupt_parent_offset(int off)
{
    // An explicit "interrupt-parent" on the node or an ancestor is followed by phandle; a failed
    // lookup returns a negative offset, which node_at turns into null. Without one, the climb
    // stops at the nearest ancestor that has "#interrupt-cells".
    while (off >= 0) {
        int len;
        const fdt32_t *p = (const fdt32_t *)fdt_getprop(boot_fdt, off, "interrupt-parent", &len);
        if (p && len >= 4)
            return fdt_node_offset_by_phandle(boot_fdt, fdt32_to_cpu(*p));
        off = fdt_parent_offset(boot_fdt, off);
        // a node with #interrupt-cells is a parent itself
        if (off >= 0 && fdt_getprop(boot_fdt, off, "#interrupt-cells", nullptr))
            return off;
    }
    return -1;
}

STANDIN device_node *of_irq_find_parent(device_node *child)
{
    if (!child || !boot_fdt)
        return nullptr;
    return node_at(interrupt_parent_offset(to_flat(child)->offset));
}

STANDIN int of_irq_parse_one(device_node *device, int index, phandle_args *out_irq)
{
    if (!device || !boot_fdt || index < 0)
        return -EINVAL;
    int len;
    const fdt32_t *intspec = (const fdt32_t *)of_get_property(device, "interrupts", &len);
    if (!intspec)
        return -EINVAL;
    device_node *parent = of_irq_find_parent(device);
    if (!parent)
        return -EINVAL;
    // The default of -1 turns a missing "#interrupt-cells" into an error, as the specifier could
    // not be split without it.
    int cells = cells_of(to_flat(parent)->offset, "#interrupt-cells", -1);
    if (cells <= 0 || cells > MAX_PHANDLE_ARGS)
        return -EINVAL;
    // With 3 cells per interrupt, index 1 needs 24 bytes and copies cells 3 to 5.
    if ((index + 1) * cells * 4 > len)
        return -EINVAL;
    out_irq->np = parent;
    out_irq->args_count = cells;
    for (int i = 0; i < cells; i++)
        out_irq->args[i] = fdt32_to_cpu(intspec[index * cells + i]);
    return 0;
}

// 0 stands for "no interrupt", so a parse failure needs no separate error code.
STANDIN unsigned int irq_of_parse_and_map(device_node *dev, int index)
{
    phandle_args oirq;
    if (of_irq_parse_one(dev, index, &oirq))
        return 0;
    return irq_create_of_mapping(&oirq);
}

typedef int (*of_irq_init_cb_t)(device_node *, device_node *);

STANDIN void of_irq_init(const of_device_id *matches)
{
    if (!boot_fdt)
        return;
    struct candidate {
        device_node *np, *parent;
        of_irq_init_cb_t init;
        bool done;
    };
    candidate found[32];
    int n = 0, depth = 0;
    for (int off = fdt_next_node(boot_fdt, -1, &depth); off >= 0 && n < 32;
         off = fdt_next_node(boot_fdt, off, &depth)) {
        if (!fdt_getprop(boot_fdt, off, "interrupt-controller", nullptr) ||
            !of_fdt_device_is_available(boot_fdt, off))
            continue;
        for (const of_device_id *m = matches; m->compatible[0]; m++) {
            // The table's data field carries the init callback; entries without one are passed
            // over.
            if (m->data && fdt_node_check_compatible(boot_fdt, off, m->compatible) == 0) {
                device_node *np = node_at(off);
                device_node *parent = of_irq_find_parent(np);
                // A controller that names itself as interrupt parent is a root, so its parent is
                // stored as null. The break keeps a node from being entered twice.
                found[n++] = {np, parent == np ? nullptr : parent, (of_irq_init_cb_t)m->data, false};
                break;
            }
        }
    }
    // parents first: roots, then the children of what was just initialised
    device_node *ready[33];
    // ready is a queue of initialised parents, starting with null for the roots. Its 33 places
    // hold that null plus all 32 possible candidates.
    int nready = 1;
    ready[0] = nullptr;
    // nready grows while the loop runs. With root A and its child B, the first round starts A and
    // queues it, the second finds B waiting for A.
    for (int r = 0; r < nready; r++) {
        for (int i = 0; i < n; i++) {
            if (found[i].done || found[i].parent != ready[r])
                continue;
            // Marked before the call so that a failing controller is neither retried nor counted
            // as left over below. It is not queued, so its children are not started.
            found[i].done = true;
            int ret = found[i].init(found[i].np, found[i].parent);
            if (ret) {
                pr_err("%s: Failed to init %s (%p), parent %p\n", __func__, found[i].np->full_name, found[i].np,
                       found[i].parent);
                continue;
            }
            ready[nready++] = found[i].np;
        }
    }
    // Left over are controllers whose parent failed or was never a candidate. One message covers
    // them all.
    for (int i = 0; i < n; i++) {
        if (!found[i].done) {
            pr_err("of_irq_init: children remain, but no parents\n");
            break;
        }
    }
}
