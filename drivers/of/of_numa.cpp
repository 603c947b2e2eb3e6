// NUMA placement from the device tree: "numa-node-id" on CPU, memory and
// device nodes, and the distances of a "numa-distance-map-v1" node.
#include <ovrel/of.h>
#include <ovrel/of_address.h>
#include <ovrel/ioport.h>
#include <ovrel/topology.h>
#include <ovrel/device.h>
#include <ovrel/printk.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>

#define LOCAL_DISTANCE 10

// The CPUs' nodes are only marked as parsed here; each CPU is placed on
// its node when it is brought up.
static void __init of_numa_parse_cpu_nodes(void)
{
    for (device_node *np = of_get_next_cpu_node(nullptr); np; np = of_get_next_cpu_node(np)) {
        u32 nid;
        if (of_property_read_u32(np, "numa-node-id", &nid))
            continue;
        pr_debug("OF: NUMA: CPU on %u\n", nid);
        if (nid >= MAX_NUMNODES)
            pr_warn("OF: NUMA: Node id %u exceeds maximum value\n", nid);
        else
            node_set(nid, numa_nodes_parsed);
    }
}

static int __init of_numa_parse_memory_nodes(void)
{
    for (device_node *np = of_find_node_by_type(nullptr, "memory"); np;
         np = of_find_node_by_type(np, "memory")) {
        u32 nid;
        int r = of_property_read_u32(np, "numa-node-id", &nid);
        if (r == -EINVAL)
            continue; // no node given: the fallback places this memory
        if (!r && nid >= MAX_NUMNODES) {
            pr_warn("OF: NUMA: Node id %u exceeds maximum value\n", nid);
            r = -EINVAL;
        }

        int i = 0;
        resource rsrc;
        for (; !r && !of_address_to_resource(np, i, &rsrc); i++)
            r = numa_add_memblk((int)nid, rsrc.start, rsrc.end + 1);

        if (!i || r) {
            of_node_put(np);
            pr_err("OF: NUMA: bad property in memory node\n");
            return r ? r : -EINVAL;
        }
    }
    return 0;
}

static int __init of_numa_parse_distance_map_v1(device_node *map)
{
    pr_info("OF: NUMA: parsing numa-distance-map-v1\n");

    const __be32 *matrix = (const __be32 *)of_get_property(map, "distance-matrix", nullptr);
    if (!matrix) {
        pr_err("OF: NUMA: No distance-matrix property in distance-map\n");
        return -EINVAL;
    }
    int entry_count = of_property_count_u32_elems(map, "distance-matrix");
    if (entry_count <= 0) {
        pr_err("OF: NUMA: Invalid distance-matrix\n");
        return -EINVAL;
    }

    for (int i = 0; i + 2 < entry_count; i += 3) {
        u32 nodea = be32_to_cpu(matrix[i]);
        u32 nodeb = be32_to_cpu(matrix[i + 1]);
        u32 distance = be32_to_cpu(matrix[i + 2]);

        // a node number past the node masks would mark memory that is not
        // ours; such a matrix is as invalid as a wrong distance
        if ((nodea == nodeb && distance != LOCAL_DISTANCE) ||
            (nodea != nodeb && distance <= LOCAL_DISTANCE) || nodea >= MAX_NUMNODES ||
            nodeb >= MAX_NUMNODES) {
            pr_err("OF: NUMA: Invalid distance[node%d -> node%d] = %d\n", (int)nodea, (int)nodeb,
                   (int)distance);
            return -EINVAL;
        }

        node_set(nodea, numa_nodes_parsed);
        numa_set_distance((int)nodea, (int)nodeb, (int)distance);
        // the map may give each pair once
        if (nodeb > nodea)
            numa_set_distance((int)nodeb, (int)nodea, (int)distance);
    }
    return 0;
}

static int __init of_numa_parse_distance_map(void)
{
    device_node *np = of_find_compatible_node(nullptr, nullptr, "numa-distance-map-v1");
    if (!np)
        return 0;
    int ret = of_numa_parse_distance_map_v1(np);
    of_node_put(np);
    return ret;
}

int of_node_to_nid(device_node *device)
{
    device_node *np = of_node_get(device);
    u32 nid = 0;
    int r = -ENODATA;

    while (np) {
        r = of_property_read_u32(np, "numa-node-id", &nid);
        // absent here: a parent may place the whole subtree
        if (r != -EINVAL)
            break;
        np = of_get_next_parent(np);
    }
    if (np && r)
        pr_warn("OF: NUMA: Invalid \"numa-node-id\" property in node %pOFn\n", np);
    of_node_put(np);

    if (!r && nid < MAX_NUMNODES && node_possible(nid))
        return (int)nid;
    return NUMA_NO_NODE;
}

int __init of_numa_init(void)
{
    of_numa_parse_cpu_nodes();
    int r = of_numa_parse_memory_nodes();
    if (r)
        return r;
    return of_numa_parse_distance_map();
}
