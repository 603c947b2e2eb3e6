// CPU and cache nodes of the live tree: the children of /cpus, matched to
// logical CPUs by their hardware ids in "reg".
#include "of_private.h"
#include <ovrel/cpumask.h>
#include <ovrel/string.h>
#include <asm/smp.h>

// Finds CPU nodes, maps them to logical CPU numbers, and follows their links to idle states and
// caches. The base step is an iterator over the children of /cpus; of_get_cpu_node runs it and
// compares each "reg" entry with the CPU's hardware id, and of_cpu_node_to_id inverts that by
// trying each possible CPU. One node may describe several threads, one "reg" entry each, so a
// thread index goes along with the node.
device_node *of_get_next_cpu_node(device_node *prev)
{
    device_node *node = prev ? prev->parent : of_find_node_by_path("/cpus");
    if (!node)
        return nullptr;
    guard<spinlock_irqsave> g(&devtree_lock);
    device_node *next = prev ? prev->sibling : node->child;
    for (; next; next = next->sibling) {
        // A failed CPU is skipped, but a "disabled" one is still returned.
        if (__of_device_is_fail(next))
            continue;
        if (!(of_node_name_eq(next, "cpu") || __of_node_is_type(next, "cpu")))
            continue;
        break;
    }
    return next;
}

static bool arch_find_n_match_cpu_physical_id(device_node *cpun, int cpu, unsigned int *thread)
{
    int ac = of_n_addr_cells(cpun);
    int prop_len;
    const __be32 *cell = (const __be32 *)of_get_property(cpun, "reg", &prop_len);
    // With zero address cells and no "reg" there is no id to read, so the node stands for hardware
    // id 0; thread is not written here.
    if (!cell && !ac && arch_match_cpu_phys_id(cpu, 0))
        return true;
    if (!cell || !ac)
        return false;
    // Turns bytes into entries: 16 bytes with one address cell give four thread ids.
    prop_len /= sizeof(*cell) * ac;
    for (int tid = 0; tid < prop_len; tid++) {
        u64 hwid = of_read_number(cell, ac);
        if (arch_match_cpu_phys_id(cpu, hwid)) {
            if (thread)
                *thread = tid;
            return true;
        }
        cell += ac;
    }
    return false;
}

device_node *of_get_cpu_node(int cpu, unsigned int *thread)
{
    for (device_node *cpun = of_get_next_cpu_node(nullptr); cpun; cpun = of_get_next_cpu_node(cpun))
        if (arch_find_n_match_cpu_physical_id(cpun, cpu, thread))
            return cpun;
    return nullptr;
}

u64 of_get_cpu_hwid(const device_node *cpun, unsigned int thread)
{
    int len;
    const __be32 *cell = (const __be32 *)of_get_property(cpun, "reg", &len);
    int ac = of_n_addr_cells(cpun);
    // The entry for this thread must lie wholly inside the property; otherwise all ones reports
    // that there is no id.
    if (!cell || !ac || (size_t)len < sizeof(*cell) * ac * (thread + 1))
        return ~0ULL;
    cell += ac * thread;
    return of_read_number(cell, ac);
}

int of_cpu_node_to_id(const device_node *cpu_node)
{
    int cpu;
    // FIXME: CPU devices come with the CPU subsystem's sysfs; the tree alone decides.
    for_each_possible_cpu(cpu) {
        if (of_get_cpu_node(cpu, nullptr) == cpu_node)
            return cpu;
    }
    return -ENODEV;
}

device_node *of_get_cpu_state_node(const device_node *cpu_node, int index)
{
    phandle_args args;
    int err = of_parse_phandle_with_args(cpu_node, "power-domains", "#power-domain-cells", 0, &args);
    if (!err) {
        // The power domain's idle states come first; the CPU's own list is consulted when the
        // domain or the indexed state is missing.
        device_node *state_node = of_parse_phandle(args.np, "domain-idle-states", index);
        if (state_node)
            return state_node;
    }
    return of_parse_phandle(cpu_node, "cpu-idle-states", index);
}

device_node *of_find_next_cache_node(const device_node *np)
{
    device_node *child = of_parse_phandle(np, "l2-cache", 0);
    if (!child)
        child = of_parse_phandle(np, "next-level-cache", 0);
    return child;
}

int of_find_last_cache_level(unsigned int cpu)
{
    u32 cache_level = 0;
    device_node *prev = nullptr, *np = of_get_cpu_node(cpu, nullptr);
    while (np) {
        // prev keeps the last node reached when the chain ends, which is the CPU node itself if it
        // links to no cache.
        prev = np;
        np = of_find_next_cache_node(np);
    }
    if (prev)
        (void)of_property_read_u32(prev, "cache-level", &cache_level); // absent: 0
    return cache_level;
}
