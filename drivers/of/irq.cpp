// Interrupt specifiers: a device's index-th interrupt resolved through its
// interrupt parent and any nexus "interrupt-map" up to a controller, mapped
// through the controller's domain; and the controllers' start-up order.
#define pr_fmt(fmt) "OF: " fmt
#include "of_private.h"
#include <ovrel/of_irq.h>
#include <ovrel/irqdomain.h>
#include <ovrel/irq.h>
#include <ovrel/ioport.h>
#include <ovrel/string.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/kernel.h>
#include <ovrel/list.h>
#include <ovrel/device.h>

// A chain of interrupt parents longer than this loops: the tree is broken.
// (Parent links alone are bounded by the tree depth, well below it.)
#define OF_IRQ_MAX_HOPS 128

// Steps up before it tests, so the child's own "#interrupt-cells" does not count; the child comes
// back only when a phandle leads to it. At each node an "interrupt-parent" wins over the tree
// parent. The result is null when the chain ends or loops.
device_node *of_irq_find_parent(device_node *child)
{
    if (!child)
        return nullptr;
    device_node *p = child;
    int hops = 0;
    do {
        phandle parent;
        if (of_property_read_u32(p, "interrupt-parent", &parent))
            p = of_get_parent(p);
        else
            p = of_find_node_by_phandle(parent);
        if (++hops > OF_IRQ_MAX_HOPS) {
            pr_err("%pOF: interrupt-parent chain loops\n", child);
            return nullptr;
        }
    } while (p && of_get_property(p, "#interrupt-cells", nullptr) == nullptr);
    return p;
}

// Controllers whose own "interrupt-map" is not to be walked.
static const char *const of_irq_imap_abusers[] = {
    "CBEA,platform-spider-pic", "sti,platform-spider-pic", "realtek,rtl-intc", "fsl,ls1021a-extirq",
    "fsl,ls1043a-extirq",       "fsl,ls1088a-extirq",      "renesas,rza1-irqc", "pasemi,rootbus",
    nullptr,
};

// Decodes the parent half of a map entry: phandle, unit address, specifier. len counts the phandle
// too. With 0 address cells and 3 interrupt cells, len must be at least 4 and the result is the
// passed imap plus 4, where the next entry starts.
const __be32 *of_irq_parse_imap_parent(const __be32 *imap, int len, phandle_args *out_irq)
{
    device_node *np = of_find_node_by_phandle(be32_to_cpu(*imap));
    imap++;
    if (!np)
        return nullptr;
    u32 intsize, addrsize;
    if (of_property_read_u32(np, "#interrupt-cells", &intsize)) {
        pr_debug(" -> parent lacks #interrupt-cells!\n");
        return nullptr;
    }
    // A missing "#address-cells" means no address cells here; ancestors are not asked, unlike for
    // the starting controller in of_irq_parse_raw.
    if (of_property_read_u32(np, "#address-cells", &addrsize))
        addrsize = 0;
    // This limit also protects the caller, which copies address and specifier into one array of
    // MAX_PHANDLE_ARGS cells.
    if (addrsize + intsize > MAX_PHANDLE_ARGS) {
        pr_warn("%pOF: interrupt-map parent cells above %d\n", np, MAX_PHANDLE_ARGS);
        return nullptr;
    }
    // len counts the cells left after the phandle
    if (len - 1 < (int)(addrsize + intsize))
        return nullptr;
    // Nothing is written to out_irq until the checks have passed. The unit address is skipped, not
    // stored; the caller reads it from the map itself.
    out_irq->np = np;
    for (u32 i = 0; i < intsize; i++)
        out_irq->args[i] = be32_to_cpu(imap[addrsize + i]);
    out_irq->args_count = (int)intsize;
    return imap + addrsize + intsize;
}

// On entry out_irq holds a controller and a specifier in CPU order, while addr holds big-endian
// cells. On success out_irq names the final controller and its specifier. A failure midway can
// leave it at an intermediate parent, so use it only when 0 is returned.
int of_irq_parse_raw(const __be32 *addr, phandle_args *out_irq)
{
    device_node *ipar = out_irq->np, *tnode, *old = nullptr;
    __be32 initial_match_array[MAX_PHANDLE_ARGS];
    const __be32 *match_array = initial_match_array;
    static const __be32 dummy_imask[MAX_PHANDLE_ARGS + 1] = {
        0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu,
        0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu,
        0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu};
    u32 intsize = 1, addrsize;

    // the first node up the interrupt-parent chain with #interrupt-cells
    do {
        if (!of_property_read_u32(ipar, "#interrupt-cells", &intsize))
            break;
        tnode = ipar;
        ipar = of_irq_find_parent(tnode);
    } while (ipar);
    if (!ipar)
        return -EINVAL;
    // The specifier was sized for the starting node; a different cell count here would shift the
    // comparisons with the map.
    if ((int)intsize != out_irq->args_count)
        return -EINVAL;

    // address size: of the controller or its nearest ancestor, 2 when none says
    old = ipar;
    // tnode is fetched before the read so that the climb can go on when old lacks the property.
    // old ends up null only if no ancestor had it.
    do {
        tnode = of_get_parent(old);
        if (!of_property_read_u32(old, "#address-cells", &addrsize))
            break;
        old = tnode;
    } while (old);
    if (!old)
        addrsize = 2;
    if (addrsize + intsize > MAX_PHANDLE_ARGS) {
        pr_warn("%pOF: interrupt specifier of %u cells is too long\n", ipar, addrsize + intsize);
        return -EFAULT;
    }

    for (u32 i = 0; i < addrsize; i++)
        initial_match_array[i] = addr ? addr[i] : 0;
    // Map cells are big-endian and are compared raw, so the CPU-order arguments are converted
    // back. The address cells come first, as in a map entry.
    for (u32 i = 0; i < intsize; i++)
        initial_match_array[addrsize + i] = cpu_to_be32(out_irq->args[i]);

    for (int hops = 0; ipar; hops++) {
        if (hops > OF_IRQ_MAX_HOPS) {
            pr_err("%pOF: interrupt-parent chain loops\n", out_irq->np);
            return -EINVAL;
        }
        // a controller without a map (or one abusing it) ends the walk
        if (of_property_read_bool(ipar, "interrupt-controller") &&
            (!of_property_read_bool(ipar, "interrupt-map") ||
             of_device_compatible_match(ipar, of_irq_imap_abusers)))
            return 0;
        // A null addr is accepted as long as the walk ends at a controller above; matching a map
        // needs a real unit address.
        if (addrsize && !addr)
            return -EINVAL;

        int imaplen;
        const __be32 *imap = (const __be32 *)of_get_property(ipar, "interrupt-map", &imaplen);
        // A node without a map passes the interrupt on unchanged: specifier and cell sizes stay as
        // they are for the next parent.
        if (!imap) {
            ipar = of_irq_find_parent(ipar);
            if (!ipar)
                return -ENOENT;
            continue;
        }
        imaplen /= sizeof(u32);
        const __be32 *imask = (const __be32 *)of_get_property(ipar, "interrupt-map-mask", nullptr);
        if (!imask)
            imask = dummy_imask;

        bool match = false;
        phandle_args parent = {};
        const __be32 *parent_addr = nullptr;
        // An entry is child address, child specifier, parent phandle, parent address, parent
        // specifier. With 3 and 1 child cells and a parent taking 0 and 3, it is 8 cells: the
        // comparison uses 4, the parent half the other 4.
        while (imaplen > (int)(addrsize + intsize + 1)) {
            match = true;
            // The loop does not stop at a mismatch, because imap must reach the phandle. Only bits
            // set in the mask count: 0x1900 against 0x1800 differs in 0x100, so under the mask
            // 0xf800 it matches.
            for (u32 i = 0; i < addrsize + intsize; i++, imaplen--)
                match &= !((match_array[i] ^ *imap++) & imask[i]);
            parent_addr = imap + 1; // after the parent's phandle
            // Needed even for an entry that did not match, since its length depends on the
            // parent's cell counts. One undecodable entry therefore fails the whole lookup.
            const __be32 *next = of_irq_parse_imap_parent(imap, imaplen, &parent);
            if (!next)
                return -EINVAL;
            imaplen -= next - imap;
            imap = next;
            // A match whose parent is unavailable is passed over, so a later entry for the same
            // interrupt can take its place.
            if (match && of_device_is_available(parent.np))
                break;
            match = false;
        }
        if (!match)
            return -EINVAL;

        // continue with the entry's parent: its unit address and specifier
        u32 newaddrsize = 0;
        (void)of_property_read_u32(parent.np, "#address-cells", &newaddrsize); // absent: 0
        u32 newintsize = (u32)parent.args_count;
        out_irq->np = parent.np;
        out_irq->args_count = (int)newintsize;
        // Address and specifier fit, because of_irq_parse_imap_parent has already limited their
        // sum.
        for (u32 i = 0; i < newaddrsize; i++)
            initial_match_array[i] = parent_addr[i];
        for (u32 i = 0; i < newintsize; i++) {
            initial_match_array[newaddrsize + i] = cpu_to_be32(parent.args[i]);
            out_irq->args[i] = parent.args[i];
        }
        match_array = initial_match_array;
        addrsize = newaddrsize;
        intsize = newintsize;
        // A map that leads back to its own node has done its translation; walking on would apply
        // it again.
        if (ipar == parent.np)
            return 0;
        ipar = parent.np;
        addr = initial_match_array; // the parent's unit address
    }
    return -ENOENT;
}

// "interrupts-extended" is tried first, since its entries name their own controller. If that
// lookup fails, "interrupts" is read with the cell count of the inherited parent.
int of_irq_parse_one(device_node *device, int index, phandle_args *out_irq)
{
    // the unit address: the first three cells of "reg", zero-filled
    __be32 addr_buf[3] = {};
    int len;
    const __be32 *addr = (const __be32 *)of_get_property(device, "reg", &len);
    if (addr)
        memcpy(addr_buf, addr, min_t(int, len, (int)sizeof(addr_buf)));

    int res = __of_parse_phandle_with_args(device, "interrupts-extended", "#interrupt-cells", -1, index, out_irq);
    if (!res)
        return of_irq_parse_raw(addr_buf, out_irq);

    device_node *p = of_irq_find_parent(device);
    if (!p)
        return -EINVAL;
    u32 intsize;
    if (of_property_read_u32(p, "#interrupt-cells", &intsize))
        return -EINVAL;
    if (intsize > MAX_PHANDLE_ARGS)
        return -EINVAL;
    out_irq->np = p;
    out_irq->args_count = (int)intsize;
    for (u32 i = 0; i < intsize; i++) {
        // Specifiers lie back to back: with 3 cells each, index 2 reads cells 6, 7 and 8. Reading
        // past the end gives the error that stops of_irq_count.
        res = of_property_read_u32_index(device, "interrupts", index * intsize + i, out_irq->args + i);
        if (res)
            return res;
    }
    return of_irq_parse_raw(addr_buf, out_irq);
}

// Any parse error becomes 0; callers that need the reason use of_irq_get.
unsigned int irq_of_parse_and_map(device_node *dev, int index)
{
    phandle_args oirq;
    if (of_irq_parse_one(dev, index, &oirq))
        return 0;
    return irq_create_of_mapping(&oirq);
}

int of_irq_get(device_node *dev, int index)
{
    phandle_args oirq;
    int rc = of_irq_parse_one(dev, index, &oirq);
    if (rc)
        return rc;
    // Checked before mapping, so that a controller not yet registered gives a retryable error
    // instead of a failed mapping.
    irq_domain *domain = irq_find_host(oirq.np);
    if (!domain)
        return -EPROBE_DEFER;
    return (int)irq_create_of_mapping(&oirq);
}

int of_irq_get_byname(device_node *dev, const char *name)
{
    if (!name)
        return -EINVAL;
    int index = of_property_match_string(dev, "interrupt-names", name);
    if (index < 0)
        return index;
    return of_irq_get(dev, index);
}

// r is filled only for a positive interrupt number; on 0 or an error it stays untouched.
int of_irq_to_resource(device_node *dev, int index, resource *r)
{
    int irq = of_irq_get(dev, index);
    if (irq < 0)
        return irq;
    if (r && irq) {
        const char *name = nullptr;
        memset(r, 0, sizeof(*r));
        // the index-th "interrupt-names" string, else the node's own name
        (void)of_property_read_string_index(dev, "interrupt-names", index, &name);
        r->start = r->end = irq;
        r->flags = IORESOURCE_IRQ | irq_get_trigger_type(irq);
        r->name = name ? name : of_node_full_name(dev);
    }
    return irq;
}

// Stops at the first index that gives no interrupt and returns how many entries were filled, so
// later ones are not looked at.
int of_irq_to_resource_table(device_node *dev, resource *res, int nr_irqs)
{
    int i;
    for (i = 0; i < nr_irqs; i++, res++)
        if (of_irq_to_resource(dev, i, res) <= 0)
            break;
    return i;
}

// Counts by resolving, without mapping anything. The first index that fails ends the count, even
// if later ones would resolve.
int of_irq_count(device_node *dev)
{
    phandle_args irq;
    int nr = 0;
    while (of_irq_parse_one(dev, nr, &irq) == 0)
        nr++;
    return nr;
}

// The device's id through the first "msi-map" up its chain of parents.
static u32 __of_msi_map_id(device *dev, device_node **np, u32 id_in)
{
    // Without a translating map the id comes back unchanged.
    u32 id_out = id_in;
    for (device *parent_dev = dev; parent_dev; parent_dev = parent_dev->parent)
        if (!of_map_id(parent_dev->of_node, id_in, "msi-map", "msi-map-mask", np, &id_out))
            break;
    return id_out;
}

u32 of_msi_map_id(device *dev, device_node *msi_np, u32 id_in)
{
    return __of_msi_map_id(dev, &msi_np, id_in);
}

irq_domain *of_msi_map_get_device_domain(device *dev, u32 id, u32 bus_token)
{
    device_node *np = nullptr;
    // Only the controller node found on the way matters here; the translated id is dropped.
    __of_msi_map_id(dev, &np, id);
    return irq_find_matching_fwnode(of_fwnode_handle(np), (irq_domain_bus_token)bus_token);
}

// Tries the "msi-parent" entries in order and returns the first with a domain for this token, or
// null.
irq_domain *of_msi_get_domain(device *dev, const device_node *np, u32 token)
{
    of_phandle_iterator it;
    int err;
    of_for_each_phandle(&it, err, np, "msi-parent", "#msi-cells", 0) {
        irq_domain *d = irq_find_matching_fwnode(of_fwnode_handle(it.node), (irq_domain_bus_token)token);
        if (d)
            return d;
    }
    return nullptr;
}

void of_msi_configure(device *dev, const device_node *np)
{
    // FIXME: the device record has no MSI domain yet; the lookup stays for when it does.
    (void)of_msi_get_domain(dev, np, DOMAIN_BUS_PLATFORM_MSI);
}

// --- controller start-up -------------------------------------------------------------

struct of_intc_desc {
    list_head list;
    of_irq_init_cb_t irq_init_cb;
    device_node *dev;
    // Null marks a root controller, started in the first round.
    device_node *interrupt_parent;
};

// Collects the usable controllers, then starts them level by level. If A is the root, B and C its
// children and D a child of B, the order is A, B, C, D.
void of_irq_init(const of_device_id *matches)
{
    LIST_HEAD(intc_desc_list);
    LIST_HEAD(intc_parent_list);
    of_intc_desc *desc, *temp_desc;
    device_node *np, *parent = nullptr;
    const of_device_id *match;

    for (np = of_find_matching_node_and_match(nullptr, matches, &match); np;
         np = of_find_matching_node_and_match(np, matches, &match)) {
        if (!of_property_read_bool(np, "interrupt-controller") || !of_device_is_available(np))
            continue;
        if (!match->data) {
            pr_warn("of_irq_init: no init function for %s\n", match->compatible);
            continue;
        }
        desc = (of_intc_desc *)kzalloc(sizeof(*desc), GFP_KERNEL);
        if (!desc)
            goto err;
        desc->irq_init_cb = (of_irq_init_cb_t)match->data;
        desc->dev = np;
        // Only the first "interrupts-extended" entry decides the order; other parents are not
        // waited for.
        desc->interrupt_parent = of_parse_phandle(np, "interrupts-extended", 0);
        if (!desc->interrupt_parent)
            desc->interrupt_parent = of_irq_find_parent(np);
        // A controller that is its own parent would wait for itself forever, so it counts as a
        // root.
        if (desc->interrupt_parent == np)
            desc->interrupt_parent = nullptr;
        list_add_tail(&desc->list, &intc_desc_list);
    }

    // parents first: each round starts the children of the oldest started controller
    while (!list_empty(&intc_desc_list)) {
        list_for_each_entry_safe(desc, temp_desc, &intc_desc_list, list) {
            if (desc->interrupt_parent != parent)
                continue;
            list_del(&desc->list);
            of_node_set_flag(desc->dev, OF_POPULATED);
            int ret = desc->irq_init_cb(desc->dev, desc->interrupt_parent);
            if (ret) {
                pr_err("%s: Failed to init %pOF (%p), parent %p\n", __func__, desc->dev, desc->dev,
                       desc->interrupt_parent);
                // A failed controller does not join the parent list, so its children are never
                // started; their descriptors are freed at the end.
                of_node_clear_flag(desc->dev, OF_POPULATED);
                kfree(desc);
                continue;
            }
            // set up here, without a driver: consumers must not wait for one
            desc->dev->fwnode.flags |= FWNODE_FLAG_INITIALIZED;
            list_add_tail(&desc->list, &intc_parent_list);
        }
        // Taken from the front, while started controllers join at the back. An empty list means
        // that nothing left can be reached.
        desc = list_first_entry_or_null(&intc_parent_list, of_intc_desc, list);
        if (!desc) {
            pr_err("of_irq_init: children remain, but no parents\n");
            break;
        }
        list_del(&desc->list);
        parent = desc->dev;
        kfree(desc);
    }

    // Started controllers whose turn as parent never came, because no descriptors were left
    // waiting.
    list_for_each_entry_safe(desc, temp_desc, &intc_parent_list, list) {
        list_del(&desc->list);
        kfree(desc);
    }
// Also reached when an allocation fails during collection; no controller has been started by then.
err:
    list_for_each_entry_safe(desc, temp_desc, &intc_desc_list, list) {
        list_del(&desc->list);
        kfree(desc);
    }
}
