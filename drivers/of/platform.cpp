// Device creation from the device tree: a platform device (or, for
// PrimeCells, an AMBA device) for every available node with "compatible"
// under the root, recursing into bus nodes. A node's `populated` flag,
// taken atomically, makes sure it gets at most one device.
#define pr_fmt(fmt) "OF: " fmt
#include "of_private.h"
#include <ovrel/of_platform.h>
#include <ovrel/of_device.h>
#include <ovrel/of_address.h>
#include <ovrel/of_irq.h>
#include <ovrel/platform_device.h>
#include <ovrel/device/link.h>
#include <ovrel/amba/bus.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/printk.h>
#include <ovrel/init.h>
#include <ovrel/bug.h>

// Nodes matching an entry here are walked as buses: of_platform_bus_create gives them a device and
// then recurses into their children. The empty entry ends the table.
const of_device_id of_default_bus_match_table[] = {
    {.compatible = "simple-bus"},
    {.compatible = "simple-mfd"},
    {.compatible = "isa"},
    {.compatible = "arm,amba-bus"},
    {},
};

// Checked before a device is created, so a node listed here gets none and its children are not
// visited either.
static const of_device_id of_skipped_node_table[] = {
    {.compatible = "operating-points-v2"},
    {},
};

// Looked up across the whole tree at boot and created ahead of the general walk, which then finds
// OF_POPULATED set and makes no second device.
static const of_device_id reserved_mem_matches[] = {
    {.compatible = "phram"},          {.compatible = "qcom,rmtfs-mem"}, {.compatible = "qcom,cmd-db"},
    {.compatible = "qcom,smem"},      {.compatible = "ramoops"},        {.compatible = "nvmem-rmem"},
    {.compatible = "google,open-dice"}, {},
};

static int of_dev_node_match(device *dev, const void *data) { return dev->of_node == data; }

platform_device *of_find_device_by_node(device_node *np)
{
    // The search covers the platform bus alone, so a node that became an AMBA device gives null
    // here.
    device *dev = bus_find_device(&platform_bus_type, nullptr, np, of_dev_node_match);
    return dev ? to_platform_device(dev) : nullptr;
}

// Builds the device but does not register it. The caller either adds it with of_device_add or
// drops it with platform_device_put.
platform_device *of_device_alloc(device_node *np, const char *bus_id, device *parent)
{
    platform_device *dev = platform_device_alloc("", PLATFORM_ID_NONE);
    if (!dev)
        return nullptr;

    // count the register windows that translate, then fill them
    int num_reg = 0;
    resource temp_res;
    // The first index that fails to translate ends the count. If windows 0 and 1 translate and 2
    // does not, num_reg is 2 and a window 3 is not looked at.
    while (of_address_to_resource(np, num_reg, &temp_res) == 0)
        num_reg++;
    if (num_reg) {
        resource *res = (resource *)kcalloc(num_reg, sizeof(*res), GFP_KERNEL);
        if (!res) {
            platform_device_put(dev);
            return nullptr;
        }
        dev->resources = res;
        dev->resource_count = num_reg;
        // res advances with i while dev->resources keeps the start of the array. Each index
        // translated a moment ago in the counting loop, so a failure here is unexpected and only
        // warned about.
        for (int i = 0; i < num_reg; i++, res++) {
            int rc = of_address_to_resource(np, i, res);
            WARN_ON(rc);
        }
    }

    dev->dev.of_node = np;
    dev->dev.fwnode = of_fwnode_handle(np);
    dev->dev.parent = parent ? parent : &platform_bus;
    // A name from the lookup table wins. of_device_make_bus_id is handed nothing but the device,
    // so of_node has to be set before this point.
    if (bus_id)
        (void)dev_set_name(&dev->dev, "%s", bus_id);
    else
        of_device_make_bus_id(&dev->dev);
    return dev;
}

// Claims the node, builds the device and registers it. Null covers an unavailable node, one that
// is already claimed and a failed creation alike; the caller cannot tell them apart.
platform_device *of_platform_device_create_pdata(device_node *np, const char *bus_id, void *platform_data,
                                                 device *parent)
{
    // Availability is tested first so that a disabled node is not left flagged. The flag is tested
    // and set in one step, so of two concurrent callers just one goes on.
    if (!of_device_is_available(np) || of_node_test_and_set_flag(np, OF_POPULATED))
        return nullptr;

    platform_device *dev = of_device_alloc(np, bus_id, parent);
    if (!dev)
        goto err_clear_flag;

    dev->dev.coherent_dma_mask = 0xffffffffull;
    // dma_mask is a pointer. Unless it was set already it shares storage with the coherent mask,
    // so both start as the same 32-bit limit.
    if (!dev->dev.dma_mask)
        dev->dev.dma_mask = &dev->dev.coherent_dma_mask;
    dev->dev.bus = &platform_bus_type;
    dev->dev.board_data = platform_data;
    of_msi_configure(&dev->dev, dev->dev.of_node);

    if (of_device_add(dev) != 0) {
        platform_device_put(dev);
        goto err_clear_flag;
    }
    return dev;

// Giving the flag back lets a later call try this node again; left set, it would shut the node out
// for good.
err_clear_flag:
    of_node_clear_flag(np, OF_POPULATED);
    return nullptr;
}

platform_device *of_platform_device_create(device_node *np, const char *bus_id, device *parent)
{
    return of_platform_device_create_pdata(np, bus_id, nullptr, parent);
}

// Counterpart of of_platform_device_create_pdata for PrimeCells. It returns nothing: failures are
// logged or silent, and the walk goes on to the next node.
static void of_amba_device_create(device_node *node, const char *bus_id, void *platform_data, device *parent)
{
    pr_debug("Creating amba device %pOF\n", node);
    if (!of_device_is_available(node) || of_node_test_and_set_flag(node, OF_POPULATED))
        return;

    amba_device *dev = amba_device_alloc(nullptr, 0, 0);
    if (!dev)
        goto err_clear_flag;

    {
        // AMBA devices only support a single DMA mask
        dev->dev.coherent_dma_mask = 0xffffffffull;
        dev->dev.dma_mask = &dev->dev.coherent_dma_mask;
        dev->dev.of_node = node;
        dev->dev.fwnode = of_fwnode_handle(node);
        dev->dev.parent = parent ? parent : &platform_bus;
        dev->dev.board_data = platform_data;
        if (bus_id)
            (void)dev_set_name(&dev->dev, "%s", bus_id);
        else
            of_device_make_bus_id(&dev->dev);

        // a "arm,primecell-periphid" property overrides the hardware's id
        (void)of_property_read_u32(node, "arm,primecell-periphid", &dev->periphid);

        // Only window 0 is used. Unlike in of_device_alloc, where a node without windows still
        // gets a device, failure to translate it here means no device.
        int ret = of_address_to_resource(node, 0, &dev->res);
        if (ret) {
            pr_err("amba: of_address_to_resource() failed (%d) for %pOF\n", ret, node);
            goto err_free;
        }
        ret = amba_device_add(dev, &iomem_resource);
        if (ret) {
            pr_err("amba_device_add() failed (%d) for %pOF\n", ret, node);
            goto err_free;
        }
        return;
    }

// The labels fall through: a failure after allocation drops the device and then the flag, a failed
// allocation just the flag.
err_free:
    amba_device_put(dev);
err_clear_flag:
    of_node_clear_flag(node, OF_POPULATED);
}

// The lookup entry for a node: one whose address equals the node's, else
// the first compatible one without address and name.
static const of_dev_auxdata *of_dev_lookup(const of_dev_auxdata *lookup, device_node *np)
{
    if (!lookup)
        return nullptr;
    int compatible = 0;
    for (const of_dev_auxdata *auxdata = lookup; auxdata->compatible; auxdata++) {
        if (!of_device_is_compatible(np, auxdata->compatible))
            continue;
        resource res;
        // An entry is passed over only if the node has an address and it differs. With the node at
        // 0x2000, an entry for 0x1000 is counted and skipped; a node without a translatable
        // address takes the first compatible entry.
        if (!of_address_to_resource(np, 0, &res) && res.start != auxdata->phys_addr) {
            compatible++;
            continue;
        }
        pr_debug("%pOF: devname=%s\n", np, auxdata->name);
        return auxdata;
    }
    // The first pass returns on any compatible entry it does not reject for its address, so a zero
    // count means that no entry is compatible and a second pass would find nothing.
    if (!compatible)
        return nullptr;
    for (const of_dev_auxdata *auxdata = lookup; auxdata->compatible; auxdata++) {
        if (!of_device_is_compatible(np, auxdata->compatible))
            continue;
        if (!auxdata->phys_addr && !auxdata->name) {
            pr_debug("%pOF: compatible match\n", np);
            return auxdata;
        }
    }
    return nullptr;
}

// Creates the device for one node and, if the node is a bus, for its subtree. Skipped nodes, AMBA
// nodes and failed creations all return 0, so one bad node does not stop the walk over its
// siblings.
static int of_platform_bus_create(device_node *bus, const of_device_id *matches, const of_dev_auxdata *lookup,
                                  device *parent, bool strict)
{
    if (strict && !of_get_property(bus, "compatible", nullptr)) {
        pr_debug("%s() - skipping %pOF, no compatible prop\n", __func__, bus);
        return 0;
    }
    if (of_match_node(of_skipped_node_table, bus)) {
        pr_debug("%s() - skipping %pOF node\n", __func__, bus);
        return 0;
    }
    // The flag says the children were already walked, so a second populate call does not descend
    // here again.
    if (of_node_check_flag(bus, OF_POPULATED_BUS)) {
        pr_debug("%s() - skipping %pOF, already populated\n", __func__, bus);
        return 0;
    }

    const of_dev_auxdata *auxdata = of_dev_lookup(lookup, bus);
    const char *bus_id = auxdata ? auxdata->name : nullptr;
    void *platform_data = auxdata ? auxdata->platform_data : nullptr;

    // Has to come before the platform path, which would otherwise claim the node and give it a
    // device on the wrong bus.
    if (of_device_is_compatible(bus, "arm,primecell")) {
        // AMBA devices are never walked as buses
        of_amba_device_create(bus, bus_id, platform_data, parent);
        return 0;
    }

    platform_device *dev = of_platform_device_create_pdata(bus, bus_id, platform_data, parent);
    // Without a new device there is no parent for the children, so they are not walked; a node
    // outside matches is a leaf.
    if (!dev || !of_match_node(matches, bus))
        return 0;

    int rc = 0;
    device_node *child;
    for_each_child_of_node(bus, child) {
        pr_debug("   create child: %pOF\n", child);
        // The new device becomes the parent of its children, so the device hierarchy follows the
        // nesting of the nodes.
        rc = of_platform_bus_create(child, matches, lookup, &dev->dev, strict);
        if (rc)
            break;
    }
    // Set even when the loop stopped early, because of_platform_device_destroy descends only into
    // nodes with this flag and has to reach the children that were made.
    of_node_set_flag(bus, OF_POPULATED_BUS);
    return rc;
}

// Narrower than of_platform_populate: it uses no lookup table and takes only those children of the
// root that match, instead of each child with "compatible".
int of_platform_bus_probe(device_node *root, const of_device_id *matches, device *parent)
{
    root = root ? of_node_get(root) : of_find_node_by_path("/");
    if (!root)
        return -EINVAL;
    // a root that matches is itself created as a bus
    if (of_match_node(matches, root))
        return of_platform_bus_create(root, matches, nullptr, parent, false);
    int rc = 0;
    device_node *child;
    for_each_child_of_node(root, child) {
        if (!of_match_node(matches, child))
            continue;
        rc = of_platform_bus_create(child, matches, nullptr, parent, false);
        if (rc)
            break;
    }
    return rc;
}

int of_platform_populate(device_node *root, const of_device_id *matches, const of_dev_auxdata *lookup,
                         device *parent)
{
    root = root ? of_node_get(root) : of_find_node_by_path("/");
    if (!root)
        return -EINVAL;
    // suppliers must not sync their state before their consumers exist
    device_links_supplier_sync_state_pause();
    int rc = 0;
    device_node *child;
    for_each_child_of_node(root, child) {
        rc = of_platform_bus_create(child, matches, lookup, parent, true);
        // Leaves the loop rather than the function, so the resume below also runs on failure and
        // stays paired with the pause.
        if (rc)
            break;
    }
    device_links_supplier_sync_state_resume();
    of_node_set_flag(root, OF_POPULATED_BUS);
    return rc;
}

int of_platform_default_populate(device_node *root, const of_dev_auxdata *lookup, device *parent)
{
    return of_platform_populate(root, of_default_bus_match_table, lookup, parent);
}

static int of_platform_device_destroy_child(device *dev, void *data)
{
    return of_platform_device_destroy(dev, data);
}

// Returns 0 on every path, because a non-zero result would end the device_for_each_child walk that
// calls it for the children.
int of_platform_device_destroy(device *dev, void *data)
{
    // only devices made here: with a node that is populated
    if (!dev->of_node || !of_node_check_flag(dev->of_node, OF_POPULATED))
        return 0;
    // Children go before their parent. This must also come before the flags are cleared, since
    // OF_POPULATED_BUS decides whether to descend.
    if (of_node_check_flag(dev->of_node, OF_POPULATED_BUS))
        (void)device_for_each_child(dev, nullptr, of_platform_device_destroy_child);
    // The flags are cleared while dev is still valid; unregistering may drop the last reference to
    // it. Once cleared, the node can be populated again.
    of_node_clear_flag(dev->of_node, OF_POPULATED);
    of_node_clear_flag(dev->of_node, OF_POPULATED_BUS);
    if (dev->bus == &platform_bus_type)
        platform_device_unregister(to_platform_device(dev));
    else if (dev->bus == &amba_bustype)
        amba_device_unregister(to_amba_device(dev));
    return 0;
}

// Undoes a populate call for the children of parent, last one first. Clearing the flag on the
// parent's node allows a new populate; without the flag the call does nothing.
void of_platform_depopulate(device *parent)
{
    if (parent->of_node && of_node_check_flag(parent->of_node, OF_POPULATED_BUS)) {
        (void)device_for_each_child_reverse(parent, nullptr, of_platform_device_destroy_child);
        of_node_clear_flag(parent->of_node, OF_POPULATED_BUS);
    }
}

static void devm_of_platform_populate_release(device *dev, void *res)
{
    of_platform_depopulate(*(device **)res);
}

int devm_of_platform_populate(device *dev)
{
    if (!dev)
        return -EINVAL;
    // Allocated before populating, so that running out of memory is noticed while there are no
    // devices to undo.
    device **ptr = (device **)devres_alloc(devm_of_platform_populate_release, sizeof(*ptr), GFP_KERNEL);
    if (!ptr)
        return -ENOMEM;
    int ret = of_platform_populate(dev->of_node, nullptr, nullptr, dev);
    if (ret) {
        devres_free(ptr);
    } else {
        *ptr = dev;
        devres_add(dev, ptr);
    }
    return ret;
}

static int devm_of_platform_match(device *dev, void *res, void *data)
{
    device **ptr = (device **)res;
    if (!ptr) {
        WARN_ON(!ptr);
        return 0;
    }
    return *ptr == data;
}

// Runs the release ahead of the device's own teardown. It warns when dev holds no such record, for
// example on a second call.
void devm_of_platform_depopulate(device *dev)
{
    int ret = devres_release(dev, devm_of_platform_populate_release, devm_of_platform_match, dev);
    WARN_ON(ret);
}

// Boot population: every node with "compatible" under the root, after the
// plain registrations of the architecture level.
static int __init of_platform_default_populate_init(void)
{
    // resumed late in start-up, once the drivers had their chance to bind
    device_links_supplier_sync_state_pause();
    // The pause above is still ended on this path, because of_platform_sync_state_init runs
    // whatever this function returns.
    if (!of_root)
        return -ENODEV;

    device_node *node;
    for_each_matching_node(node, reserved_mem_matches)
        (void)of_platform_device_create(node, nullptr, nullptr);

    // The strict walk from the root skips /firmware when it has no "compatible", and its children
    // with it, so they are populated from here.
    node = of_find_node_by_path("/firmware");
    if (node)
        (void)of_platform_populate(node, of_default_bus_match_table, nullptr, nullptr);

    // /chosen is not walked as a bus for the same reason, so its framebuffer node is picked out by
    // hand.
    node = of_get_compatible_child(of_chosen, "simple-framebuffer");
    if (node)
        (void)of_platform_device_create(node, nullptr, nullptr);

    (void)of_platform_default_populate(nullptr, nullptr, nullptr);
    return 0;
}
// FIXME: the init levels have no "sync" stages; the last registration of the
// architecture level stands in for the architecture level's sync stage.
arch_initcall(of_platform_default_populate_init);

// Ends the pause taken in of_platform_default_populate_init. The two must stay paired, and this
// one has to sit at a later init level so that drivers can bind in between.
static int __init of_platform_sync_state_init(void)
{
    device_links_supplier_sync_state_resume();
    return 0;
}
late_initcall(of_platform_sync_state_init);
