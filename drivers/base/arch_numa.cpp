// NUMA set-up at boot: which nodes exist, the memory of each, the distances
// between them and the node of every CPU. The firmware's description is used
// when it is complete; anything less (or "numa=off") gives one node holding
// all memory, so the rest of the kernel always finds at least node 0.
#include <ovrel/topology.h>
#include <ovrel/arch_topology.h>
#include <ovrel/kernel.h>
#include <ovrel/memblock.h>
#include <ovrel/mmzone.h>
#include <ovrel/of.h>
#include <ovrel/init.h>
#include <ovrel/printk.h>
#include <ovrel/panic.h>
#include <ovrel/bug.h>
#include <ovrel/string.h>
#include <ovrel/errno.h>
#include <asm/cache.h>
#include <asm/memory.h>
#include <asm/smp.h>

#define LOCAL_DISTANCE 10
#define REMOTE_DISTANCE 20

// Only node 0 exists until the set-up below has read the firmware.
nodemask_t node_possible_map = {1};
nodemask_t numa_nodes_parsed;

static bool numa_off;
// Square table of numa_distance_cnt rows: row = from node, column = to node.
static u8 *numa_distance;
static int numa_distance_cnt;

// The CPUs' nodes as the firmware gives them, before the CPUs are up.
static int cpu_to_node_map[NR_CPUS] = {[0 ... NR_CPUS - 1] = NUMA_NO_NODE};

void get_pfn_range_for_nid(int nid, unsigned long *start_pfn, unsigned long *end_pfn);
int early_pfn_to_nid(unsigned long pfn);

static int __init numa_parse_early_param(char *opt)
{
    if (!opt)
        return -EINVAL;
    if (!strncmp(opt, "off", 3))
        numa_off = true;
    return 0;
}
early_param("numa", numa_parse_early_param);

// ---- CPUs -------------------------------------------------------------------------------------

void early_map_cpu_to_node(unsigned int cpu, int nid)
{
    // a node the tables cannot hold, or NUMA switched off: the CPU joins node 0
    if (nid < 0 || nid >= MAX_NUMNODES || numa_off)
        nid = 0;
    cpu_to_node_map[cpu] = nid;
    // the boot CPU allocates from its node before the CPUs are brought up
    if (!cpu)
        set_cpu_numa_node((int)cpu, nid);
}

int early_cpu_to_node(int cpu) { return cpu_to_node_map[cpu]; }

void numa_store_cpu_info(unsigned int cpu) { set_cpu_numa_node((int)cpu, cpu_to_node_map[cpu]); }

void numa_clear_node(unsigned int cpu)
{
    numa_remove_cpu(cpu);
    set_cpu_numa_node((int)cpu, NUMA_NO_NODE);
}

// ---- distances ----------------------------------------------------------------------------------

void __init numa_free_distance(void)
{
    if (!numa_distance)
        return;
    memblock_free(numa_distance, (size_t)numa_distance_cnt * (size_t)numa_distance_cnt);
    numa_distance_cnt = 0;
    numa_distance = nullptr;
}

// A table for every node id there may be, local on the diagonal and
// remote elsewhere until the firmware says otherwise.
static int __init numa_alloc_distance(void)
{
    int cnt = nr_node_ids;
    size_t size = (size_t)cnt * (size_t)cnt;
    numa_distance = (u8 *)memblock_alloc(size, PAGE_SIZE);
    if (WARN_ON(!numa_distance))
        return -ENOMEM;
    numa_distance_cnt = cnt;
    for (int i = 0; i < cnt; i++)
        for (int j = 0; j < cnt; j++)
            numa_distance[i * cnt + j] = i == j ? LOCAL_DISTANCE : REMOTE_DISTANCE;
    pr_debug("NUMA: Initialized distance table, cnt=%d\n", cnt);
    return 0;
}

void __init numa_set_distance(int from, int to, int distance)
{
    if (!numa_distance) {
        pr_warn_once("NUMA: Warning: distance table not allocated yet\n");
        return;
    }
    if (from >= numa_distance_cnt || to >= numa_distance_cnt || from < 0 || to < 0) {
        pr_warn_once("NUMA: Warning: node ids are out of bound, from=%d to=%d distance=%d\n", from, to,
                     distance);
        return;
    }
    if ((u8)distance != distance || (from == to && distance != LOCAL_DISTANCE)) {
        pr_warn_once("NUMA: Warning: invalid distance parameter, from=%d to=%d distance=%d\n", from, to,
                     distance);
        return;
    }
    numa_distance[from * numa_distance_cnt + to] = (u8)distance;
}

int __node_distance(int from, int to)
{
    if (from < 0 || to < 0 || from >= numa_distance_cnt || to >= numa_distance_cnt)
        return from == to ? LOCAL_DISTANCE : REMOTE_DISTANCE;
    return numa_distance[from * numa_distance_cnt + to];
}

// ---- memory and nodes ---------------------------------------------------------------------------

int __init numa_add_memblk(int nid, u64 start, u64 end)
{
    int ret = memblock_set_node(start, end - start, &memblock.memory, nid);
    if (ret < 0) {
        pr_err("NUMA: memblock [0x%llx - 0x%llx] failed to add on node %d\n", (unsigned long long)start,
               (unsigned long long)(end - 1), nid);
        return ret;
    }
    node_set(nid, numa_nodes_parsed);
    return ret;
}

// The node descriptor, placed in the node's own memory when it has any.
static void __init setup_node_data(int nid, unsigned long start_pfn, unsigned long end_pfn)
{
    const size_t nd_size = round_up(sizeof(pglist_data), L1_CACHE_BYTES);
    if (start_pfn >= end_pfn)
        pr_info("NUMA: Initmem setup node %d [<memory-less node>]\n", nid);

    phys_addr_t nd_pa = memblock_phys_alloc_try_nid(nd_size, L1_CACHE_BYTES, nid);
    if (!nd_pa)
        panic("Cannot allocate %zu bytes for node %d data\n", nd_size, nid);
    pr_info("NUMA: NODE_DATA [mem %#010Lx-%#010Lx]\n", (unsigned long long)nd_pa,
            (unsigned long long)(nd_pa + nd_size - 1));
    int tnid = early_pfn_to_nid((unsigned long)(nd_pa >> PAGE_SHIFT));
    if (tnid != nid)
        pr_info("NUMA: NODE_DATA(%d) on node %d\n", nid, tnid);

    pglist_data *pgdat = (pglist_data *)__va(nd_pa);
    memset(pgdat, 0, sizeof(*pgdat));
    pgdat->node_id = nid;
    pgdat->node_start_pfn = start_pfn;
    pgdat->node_spanned_pages = end_pfn - start_pfn;
    node_data[nid] = pgdat;
}

static int __init numa_register_nodes(void)
{
    // memory left without a node would be lost to the allocator
    for_each_memblock_entry(&memblock.memory, mblk) {
        if (mblk->nid < 0 || mblk->nid >= MAX_NUMNODES) {
            phys_addr_t start = mblk->base, end = mblk->base + mblk->size - 1;
            pr_warn("NUMA: Warning: invalid memblk node %d [mem %pap-%pap]\n", mblk->nid, &start, &end);
            return -EINVAL;
        }
    }
    int nid;
    for (nid = 0; nid < MAX_NUMNODES; nid++) {
        if (!node_isset(nid, numa_nodes_parsed))
            continue;
        unsigned long start_pfn, end_pfn;
        get_pfn_range_for_nid(nid, &start_pfn, &end_pfn);
        if (start_pfn > end_pfn)
            start_pfn = end_pfn = 0;
        setup_node_data(nid, start_pfn, end_pfn);
        node_set(nid, node_online_map);
    }
    node_possible_map = numa_nodes_parsed;
    return 0;
}

// The number of node ids: one past the highest possible node.
static void __init setup_nr_node_ids(void)
{
    if (nr_node_ids != MAX_NUMNODES)
        return;
    int highest = 0;
    for (int nid = 0; nid < MAX_NUMNODES; nid++)
        if (node_possible(nid))
            highest = nid;
    nr_node_ids = highest + 1;
}

static int __init numa_init(int (*init_func)(void))
{
    numa_nodes_parsed.bits = 0;
    node_possible_map.bits = 0;
    node_online_map.bits = 0;

    int ret = numa_alloc_distance();
    if (ret < 0)
        return ret;
    ret = init_func();
    if (ret < 0)
        goto out_free_distance;
    if (!numa_nodes_parsed.bits) {
        pr_info("NUMA: No NUMA configuration found\n");
        ret = -EINVAL;
        goto out_free_distance;
    }
    ret = numa_register_nodes();
    if (ret < 0)
        goto out_free_distance;
    setup_nr_node_ids();
    return 0;

out_free_distance:
    numa_free_distance();
    return ret;
}

// One node holding every byte of memory.
static int __init dummy_numa_init(void)
{
    phys_addr_t start = memblock_start_of_DRAM();
    phys_addr_t end = memblock_end_of_DRAM() - 1;

    if (numa_off)
        pr_info("NUMA: NUMA disabled\n");
    pr_info("NUMA: Faking a node at [mem %pap-%pap]\n", &start, &end);

    int ret = numa_add_memblk(0, start, end + 1);
    if (ret) {
        pr_err("NUMA: NUMA init failed\n");
        return ret;
    }
    numa_off = true;
    return 0;
}

void __init arch_numa_init(void)
{
    if (!numa_off && !numa_init(of_numa_init))
        return;
    (void)numa_init(dummy_numa_init);
}
