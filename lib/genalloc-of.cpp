// Special-memory pools found through the device tree: a property points
// (by phandle) at the node whose device created the pool.
#include <ovrel/genalloc.h>
#include <ovrel/of.h>
#include <ovrel/platform_device.h>

gen_pool *of_gen_pool_get(device_node *np, const char *propname, int index)
{
    const char *name = nullptr;

    if (!np)
        return nullptr;
    device_node *np_pool = of_parse_phandle(np, propname, index);
    if (!np_pool)
        return nullptr;

    platform_device *pdev = of_find_device_by_node(np_pool);
    if (!pdev) {
        // The node describes part of a larger memory: the pool belongs to
        // the parent's device and carries the node's label or name.
        device_node *parent = of_get_parent(np_pool);
        pdev = of_find_device_by_node(parent);
        of_node_put(parent);
        of_property_read_string(np_pool, "label", &name);
        if (!name)
            name = np_pool->name;
    }
    of_node_put(np_pool);
    if (!pdev)
        return nullptr;

    gen_pool *pool = gen_pool_get(&pdev->dev, name);
    put_device(&pdev->dev);
    return pool;
}
