// Unflattening: turns a flattened blob into live node and property records,
// all carved out of one allocation measured by a first pass. Property names
// and values point into the blob, which stays in memory with the tree.
#define pr_fmt(fmt) "OF: fdt: " fmt
#include "of_private.h"
#include <ovrel/of_fdt.h>
#include <ovrel/string.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/kernel.h>
#include <ovrel/bug.h>
#include <ovrel/guard.h>
#include <libfdt.h>

// Walks the blob twice with the same code, first to measure and then to build. With null memory,
// unflatten_dt_nodes moves a cursor up from 0 and its final value is the size;
// __unflatten_device_tree then allocates that much and repeats the walk to fill the block. For
// each node, populate_node carves the record and its name, then populate_properties carves the
// property records. Both passes must carve the same pieces in the same order, or the second would
// run past the block; a marker behind the block reveals that.
#define FDT_MAX_DEPTH 64
#define OF_END_MARKER 0xdeadbeefu

static void *unflatten_dt_alloc(void **mem, unsigned long size, unsigned long align)
{
    *mem = (void *)ALIGN((unsigned long)*mem, align);
    // Taken after the cursor is aligned: with the cursor at 10, size 24 and align 8, the result is
    // 16 and the cursor moves on to 40.
    void *res = *mem;
    *mem = (void *)((unsigned long)*mem + size); // integer arithmetic: the measuring pass starts at 0
    return res;
}

void of_node_init(device_node *node)
{
    kobject_init(&node->kobj, &of_node_ktype);
    fwnode_init(&node->fwnode, &of_fwnode_ops);
}

static void populate_properties(const void *blob, int offset, void **mem, device_node *np, const char *nodename,
                                bool dryrun)
{
    // In the measuring pass np is a computed address with no memory behind it, so nothing may be
    // read or written through it. Otherwise pprev follows the tail, which keeps properties in blob
    // order.
    property **pprev = dryrun ? nullptr : &np->properties;
    bool has_name = false;

    for (int cur = fdt_first_property_offset(blob, offset); cur >= 0; cur = fdt_next_property_offset(blob, cur)) {
        const char *pname;
        int sz;
        const __be32 *val = (const __be32 *)fdt_getprop_by_offset(blob, cur, &pname, &sz);
        if (!val) {
            pr_warn("Cannot locate property at 0x%x\n", cur);
            continue;
        }
        if (!pname) {
            pr_warn("Cannot find property name at 0x%x\n", cur);
            continue;
        }
        if (!strcmp(pname, "name"))
            has_name = true;
        // Carved before the dryrun test so that both passes advance the cursor alike. The
        // properties skipped above take no room in either pass.
        property *pp = (property *)unflatten_dt_alloc(mem, sizeof(property), __alignof__(property));
        if (dryrun)
            continue;
        // the first "phandle" or "ovrel,phandle" read wins; "ibm,phandle" always does
        if (!strcmp(pname, "phandle") || !strcmp(pname, "ovrel,phandle")) {
            if (!np->phandle && sz >= 4)
                np->phandle = be32_to_cpu(*(val));
        }
        if (!strcmp(pname, "ibm,phandle") && sz >= 4)
            np->phandle = be32_to_cpu(*(val));
        pp->name = pname;
        pp->length = sz;
        pp->value = (void *)val;
        *pprev = pp;
        pprev = &pp->next;
    }

    // a node without "name" gets one made from its node name, unit address dropped
    if (!has_name) {
        // ps ends up after the last slash and pa at the last '@'. For "serial@1000" they are 0 and
        // 6, so len is 7: six letters and the terminator. Without an '@' in the last component, pa
        // becomes the end of the string.
        const char *p = nodename, *ps = p, *pa = nullptr;
        while (*p) {
            if (*p == '@')
                pa = p;
            else if (*p == '/')
                ps = p + 1;
            p++;
        }
        if (pa < ps)
            pa = p;
        int len = (pa - ps) + 1;
        // The made-up string has no place in the blob, so its len bytes sit directly behind the
        // record, at pp + 1.
        property *pp = (property *)unflatten_dt_alloc(mem, sizeof(property) + len, __alignof__(property));
        if (!dryrun) {
            pp->name = "name";
            pp->length = len;
            pp->value = pp + 1;
            *pprev = pp;
            memcpy(pp->value, ps, len - 1);
            ((char *)pp->value)[len - 1] = 0;
        }
    }
}

static int populate_node(const void *blob, int offset, void **mem, device_node *dad, device_node **pnp,
                         bool dryrun)
{
    int len;
    const char *pathp = fdt_get_name(blob, offset, &len);
    if (!pathp) {
        *pnp = nullptr;
        // On failure libfdt leaves a negative error code in len, which ends the caller's walk.
        return len;
    }
    // Counts the terminator, so the name is both sized and copied with it: "cpus" takes 5 bytes
    // behind the node record.
    len++;
    device_node *np = (device_node *)unflatten_dt_alloc(mem, sizeof(device_node) + len, __alignof__(device_node));
    if (!dryrun) {
        char *fn = (char *)(np + 1);
        np->full_name = fn;
        memcpy(fn, pathp, len);
        of_node_init(np);
        if (dad) {
            np->parent = dad;
            np->sibling = dad->child;
            dad->child = np;
        }
    }
    populate_properties(blob, offset, mem, np, pathp, dryrun);
    if (!dryrun) {
        // Has to follow populate_properties, since it looks the name up in the property list just
        // built, made-up entries included.
        np->name = (const char *)of_get_property(np, "name", nullptr);
        if (!np->name)
            np->name = "<NULL>";
    }
    *pnp = np;
    return 0;
}

static void reverse_nodes(device_node *parent)
{
    // Subtrees go first, while the sibling links are still in their old order; the loop below then
    // moves each child to the front of a new list.
    for (device_node *child = parent->child; child; child = child->sibling)
        reverse_nodes(child);
    device_node *child = parent->child, *prev = nullptr;
    parent->child = nullptr;
    while (child) {
        device_node *next = child->sibling;
        child->sibling = prev;
        prev = child;
        child = next;
    }
    parent->child = prev;
}

// Returns the bytes used, or a negative error. A null mem selects the measuring pass.
int unflatten_dt_nodes(const void *blob, void *mem, device_node *dad, device_node **nodepp)
{
    device_node *nps[FDT_MAX_DEPTH];
    void *base = mem;
    bool dryrun = !base;
    static bool depth_warned;

    if (nodepp)
        *nodepp = nullptr;
    // With a parent given, the walk starts at depth 1 so that nps[1] holds dad and the blob's root
    // becomes its child. The loop ends once the depth falls below this start.
    int initial_depth = dad ? 1 : 0, depth = initial_depth;
    nps[depth] = dad;
    int offset;
    for (offset = 0; offset >= 0 && depth >= initial_depth; offset = fdt_next_node(blob, offset, &depth)) {
        // The node found at depth d is stored in nps[d + 1], so depth 62 fills the last slot, 63.
        // Deeper nodes are passed over while the walk itself goes on.
        if (depth >= FDT_MAX_DEPTH - 1) {
            if (!depth_warned) {
                depth_warned = true;
                WARN(1, "OF: fdt: nodes nested too deeply, skipping the deepest\n");
            }
            continue;
        }
        int ret = populate_node(blob, offset, &mem, nps[depth], &nps[depth + 1], dryrun);
        if (ret < 0)
            return ret;
        if (!dryrun && nodepp && !*nodepp)
            *nodepp = nps[depth + 1];
    }
    // FDT_ERR_NOTFOUND is the normal end of the blob; other negative offsets mean the walk broke
    // off early.
    if (offset < 0 && offset != -FDT_ERR_NOTFOUND) {
        pr_err("Error %d processing FDT\n", offset);
        return -EINVAL;
    }
    // children were linked at the head: put them back in blob order
    if (!dryrun) {
        device_node *top = dad ? dad : (nodepp ? *nodepp : nullptr);
        if (top)
            reverse_nodes(top);
    }
    return (int)((unsigned long)mem - (unsigned long)base);
}

void *__unflatten_device_tree(const void *blob, device_node *dad, device_node **mynodes,
                              void *(*dt_alloc)(u64 size, u64 align), bool detached)
{
    if (mynodes)
        *mynodes = nullptr;
    if (!blob) {
        pr_debug("No device tree pointer\n");
        return nullptr;
    }
    if (fdt_check_header(blob)) {
        pr_err("Invalid device tree blob header\n");
        return nullptr;
    }
    int size = unflatten_dt_nodes(blob, nullptr, dad, nullptr);
    if (size <= 0)
        return nullptr;
    // Keeps the marker on a 4-byte boundary: 1001 measured bytes become 1004, and 1008 are
    // allocated.
    size = ALIGN(size, 4);
    void *mem = dt_alloc(size + 4, __alignof__(device_node));
    if (!mem)
        return nullptr;
    // The build pass leaves last links and absent phandles unwritten and relies on them being
    // zero, whatever dt_alloc returned.
    memset(mem, 0, size);
    *(__be32 *)((char *)mem + size) = cpu_to_be32(OF_END_MARKER);

    device_node *first = nullptr;
    int ret = unflatten_dt_nodes(blob, mem, dad, &first);
    if (mynodes)
        *mynodes = first;
    // Checked after the build pass; a damaged marker is reported but does not fail the call.
    u32 marker = be32_to_cpu(*(__be32 *)((char *)mem + size));
    if (marker != OF_END_MARKER)
        pr_warn("End of tree marker overwritten: %08x\n", marker);
    if (ret <= 0)
        return nullptr;
    if (detached && first)
        of_node_set_flag(first, OF_DETACHED);
    return mem;
}

static void *kernel_tree_alloc(u64 size, u64 align) { return kzalloc(size, GFP_KERNEL); }

static DEFINE_MUTEX(of_fdt_unflatten_mutex);

void *of_fdt_unflatten_tree(const unsigned long *blob, device_node *dad, device_node **mynodes)
{
    // Serialises callers of this function; __unflatten_device_tree takes no lock itself. Both the
    // mutex and the GFP_KERNEL allocation may sleep, so atomic context is ruled out.
    guard<mutex> g(&of_fdt_unflatten_mutex);
    return __unflatten_device_tree(blob, dad, mynodes, kernel_tree_alloc, true);
}
