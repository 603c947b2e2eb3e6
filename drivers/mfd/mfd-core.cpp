// The multi-function device core: one platform device per cell as a child
// of the parent, with a device-tree node of its own where the parent's node
// has a matching child, and resources relative to the parent's.
//
// Locking: mfd_of_node_mutex protects the list of claimed device-tree nodes,
// so that two cells with the same compatible string bind to two different
// nodes.
#include <ovrel/mfd/core.h>
#include <ovrel/device.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/irqdomain.h>
#include <ovrel/list.h>
#include <ovrel/mutex.h>
#include <ovrel/of.h>
#include <ovrel/of_address.h>
#include <ovrel/platform_device.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/printk.h>

// A device-tree node claimed by a cell device.
struct mfd_of_node_entry {
    list_head list;
    device *dev;
    // Compared by pointer to see whether the node is taken. The entry holds no reference of its
    // own; the one taken in mfd_match_of_node_to_dev belongs to the device.
    device_node *np;
};

static LIST_HEAD(mfd_of_node_list);
static DEFINE_MUTEX(mfd_of_node_mutex);

// Cell devices carry this type, by which removal recognises them.
static const device_type mfd_dev_type = {
    .name = "mfd_device",
};

const mfd_cell *mfd_get_cell(platform_device *pdev) { return pdev->cell; }

int mfd_cell_enable(platform_device *pdev)
{
    const mfd_cell *cell = mfd_get_cell(pdev);
    // The hook is optional, and a cell without one counts as enabled successfully.
    if (!cell->enable)
        return 0;
    return cell->enable(pdev);
}

int mfd_cell_disable(platform_device *pdev)
{
    const mfd_cell *cell = mfd_get_cell(pdev);
    if (!cell->disable)
        return 0;
    return cell->disable(pdev);
}

// Frees the claims of one device so that its nodes can be matched again by a later cell. A device
// without a claim is no error.
static void mfd_drop_node_claims(device *dev)
{
    mutex_lock(&mfd_of_node_mutex);
    mfd_of_node_entry *of_entry, *tmp;
    list_for_each_entry_safe(of_entry, tmp, &mfd_of_node_list, list) {
        if (of_entry->dev == dev) {
            list_del(&of_entry->list);
            kfree(of_entry);
        }
    }
    mutex_unlock(&mfd_of_node_mutex);
}

// Claims np for pdev unless another cell has it or its first address does
// not match the cell's: 0, -EAGAIN to try the next node, or -ENOMEM.
static int mfd_match_of_node_to_dev(platform_device *pdev, device_node *np, const mfd_cell *cell)
{
    int ret = 0;
    mutex_lock(&mfd_of_node_mutex);
    mfd_of_node_entry *of_entry;
    list_for_each_entry(of_entry, &mfd_of_node_list, list) {
        if (of_entry->np == np) {
            ret = -EAGAIN;
            goto out;
        }
    }

    // Tells apart nodes with the same compatible string by the first address in their reg
    // property, taken as written and not translated. A cell with of_reg 0x40 passes over a node at
    // 0x80.
    if (cell->use_of_reg) {
        const __be32 *reg = of_get_address(np, 0, nullptr, nullptr);
        if (!reg) {
            ret = -EAGAIN;
            goto out;
        }
        u64 of_node_addr = of_read_number(reg, of_n_addr_cells(np));
        if (cell->of_reg != of_node_addr) {
            ret = -EAGAIN;
            goto out;
        }
    }

    // The mutex is still held from the search above, so no other cell can claim np between the
    // check and the list_add_tail.
    of_entry = (mfd_of_node_entry *)kzalloc(sizeof(*of_entry), GFP_KERNEL);
    if (!of_entry) {
        ret = -ENOMEM;
        goto out;
    }
    of_entry->dev = &pdev->dev;
    of_entry->np = np;
    list_add_tail(&of_entry->list, &mfd_of_node_list);
    pdev->dev.of_node = of_node_get(np);
    pdev->dev.fwnode = of_fwnode_handle(np);
out:
    mutex_unlock(&mfd_of_node_mutex);
    return ret;
}

static int mfd_add_device(device *parent, int id, const mfd_cell *cell, resource *mem_base, int irq_base,
                          irq_domain *domain)
{
    resource *res;
    platform_device *pdev;
    device_node *np = nullptr;
    bool disabled = false;
    int ret = -ENOMEM;
    int platform_id;
    int r;

    // PLATFORM_ID_AUTO is a special value that an addition would spoil, so it is passed on
    // unchanged. Otherwise the two ids add up: 2 with cell id 1 gives 3.
    if (id == PLATFORM_ID_AUTO)
        platform_id = id;
    else
        platform_id = id + cell->id;

    pdev = platform_device_alloc(cell->name, platform_id);
    if (!pdev)
        return -ENOMEM;

    // The device gets its own copy, which mfd_get_cell later reads for the hooks and the level.
    // The copy is shallow, so the pointers inside still refer to the caller's data.
    pdev->cell = (mfd_cell *)kmemdup(cell, sizeof(*cell), GFP_KERNEL);
    if (!pdev->cell)
        goto fail_alloc;

    res = (resource *)kcalloc(cell->num_resources, sizeof(*res), GFP_KERNEL);
    if (!res)
        goto fail_alloc;

    pdev->dev.parent = parent;
    pdev->dev.type = &mfd_dev_type;
    // The child takes over the parent's DMA limits.
    pdev->dev.dma_mask = parent->dma_mask;
    pdev->dev.dma_parms = parent->dma_parms;
    pdev->dev.coherent_dma_mask = parent->coherent_dma_mask;

    if (parent->of_node && cell->of_compatible) {
        device_node *child;
        for_each_child_of_node(parent->of_node, child) {
            if (!of_device_is_compatible(child, cell->of_compatible))
                continue;
            // A disabled node means the function is switched off.
            if (!of_device_is_available(child)) {
                disabled = true;
                continue;
            }
            ret = mfd_match_of_node_to_dev(pdev, child, cell);
            if (ret == -EAGAIN)
                continue;
            // Leaving the loop early keeps the iterator's reference on child, so it is dropped
            // here. A successful match took a separate one for the device.
            of_node_put(child);
            if (ret)
                goto fail_res;
            np = child;
            break;
        }
        if (!np) {
            // Reached when no node could be claimed and a matching one was disabled: the cell is
            // skipped, and 0 lets the caller go on to the next. Without a disabled node it only
            // warns, and the device is added without a node.
            if (disabled) {
                ret = 0;
                goto fail_res;
            }
            pr_warn("%s: Failed to locate of_node [id: %d]\n", cell->name, platform_id);
        }
    }

    if (cell->pdata_size) {
        ret = platform_device_add_data(pdev, cell->platform_data, cell->pdata_size);
        if (ret)
            goto fail_of_entry;
    }

    for (r = 0; r < cell->num_resources; r++) {
        res[r].name = cell->resources[r].name;
        res[r].flags = cell->resources[r].flags;

        // Find out base to use.
        if ((cell->resources[r].flags & IORESOURCE_MEM) && mem_base) {
            // Cell addresses are offsets into mem_base: with a base at 0x1000, 0x20 to 0x2f
            // becomes 0x1020 to 0x102f.
            res[r].parent = mem_base;
            res[r].start = mem_base->start + cell->resources[r].start;
            res[r].end = mem_base->start + cell->resources[r].end;
        } else if (cell->resources[r].flags & IORESOURCE_IRQ) {
            if (domain) {
                // Interrupts are single hardware interrupts of the domain.
                WARN_ON(cell->resources[r].start != cell->resources[r].end);
                res[r].start = res[r].end = irq_create_mapping(domain, cell->resources[r].start);
            } else {
                // Without a domain the numbers are offsets from irq_base, so 3 with a base of 100
                // gives 103.
                res[r].start = irq_base + cell->resources[r].start;
                res[r].end = irq_base + cell->resources[r].end;
            }
        } else {
            // Taken over as absolute values. Memory resources also come here when the caller gave
            // no mem_base.
            res[r].parent = cell->resources[r].parent;
            res[r].start = cell->resources[r].start;
            res[r].end = cell->resources[r].end;
        }
    }

    ret = platform_device_add_resources(pdev, res, cell->num_resources);
    if (ret)
        goto fail_of_entry;

    ret = platform_device_add(pdev);
    if (ret)
        goto fail_of_entry;

    // platform_device_add_resources made its own copy, so the array is freed on success too.
    kfree(res);
    return 0;

// The labels undo the steps in reverse. The claims go first because they are found by the device's
// address, and platform_device_put may free the device.
fail_of_entry:
    mfd_drop_node_claims(&pdev->dev);
fail_res:
    kfree(res);
fail_alloc:
    platform_device_put(pdev);
    return ret;
}

static int mfd_remove_devices_fn(device *dev, void *data)
{
    // The parent may have children that are not cells; they are left alone.
    if (dev->type != &mfd_dev_type)
        return 0;
    platform_device *pdev = to_platform_device(dev);
    const mfd_cell *cell = mfd_get_cell(pdev);
    int *level = (int *)data;
    // Cells above the requested level stay for a later pass, such as mfd_remove_devices_late.
    if (level && cell->level > *level)
        return 0;
    // Must come before the unregister, which may free the device that the claims point to.
    mfd_drop_node_claims(dev);
    platform_device_unregister(pdev);
    return 0;
}

void mfd_remove_devices_late(device *parent)
{
    int level = MFD_DEP_LEVEL_HIGH;
    // Raises the limit to the high level, for cells that have to outlast mfd_remove_devices. As
    // there, children go in reverse order, so those added last are removed first.
    device_for_each_child_reverse(parent, &level, mfd_remove_devices_fn);
}

void mfd_remove_devices(device *parent)
{
    int level = MFD_DEP_LEVEL_NORMAL;
    // The walk goes by parent and device type, so it covers cells from several mfd_add_devices
    // calls.
    device_for_each_child_reverse(parent, &level, mfd_remove_devices_fn);
}

int mfd_add_devices(device *parent, int id, const mfd_cell *cells, int n_devs, resource *mem_base, int irq_base,
                    irq_domain *domain)
{
    for (int i = 0; i < n_devs; i++) {
        int ret = mfd_add_device(parent, id, cells + i, mem_base, irq_base, domain);
        if (ret) {
            // mfd_add_device cleans up after the cell that failed; with i at 0 this call has added
            // no earlier ones to remove.
            if (i)
                mfd_remove_devices(parent);
            return ret;
        }
    }
    return 0;
}

static void devm_mfd_dev_release(device *dev, void *res)
{
    device *parent = *(device **)res;
    mfd_remove_devices(parent);
}

int devm_mfd_add_devices(device *dev, int id, const mfd_cell *cells, int n_devs, resource *mem_base, int irq_base,
                         irq_domain *domain)
{
    // Allocated before the cells are added, so that nothing can fail once they exist. The record
    // holds only the parent pointer, which the release function passes to mfd_remove_devices.
    device **ptr = (device **)devres_alloc(devm_mfd_dev_release, sizeof(*ptr), GFP_KERNEL);
    if (!ptr)
        return -ENOMEM;
    int ret = mfd_add_devices(dev, id, cells, n_devs, mem_base, irq_base, domain);
    if (ret < 0) {
        devres_free(ptr);
        return ret;
    }
    *ptr = dev;
    devres_add(dev, ptr);
    return ret;
}
