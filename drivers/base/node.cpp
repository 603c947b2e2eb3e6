// NUMA node devices: /sys/devices/system/node/nodeN for every online node,
// with its CPUs, its memory statistics and distances, links to its CPU and
// memory-block devices, and the access classes and memory-side caches that
// firmware tables describe. The subsystem root lists the nodes of each
// node state.
#include <ovrel/node.h>
#include <ovrel/cpu.h>
#include <ovrel/device/bus.h>
#include <ovrel/memblock.h>
#include <ovrel/mm.h>
#include <ovrel/mmzone.h>
#include <ovrel/sparse.h>
#include <ovrel/topology.h>
#include <ovrel/vmstat.h>
#include <ovrel/sysfs.h>
#include <ovrel/bitmap.h>
#include <ovrel/slab.h>
#include <ovrel/ratelimit.h>
#include <ovrel/panic.h>
#include <ovrel/printk.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>

// Publishes one device per NUMA node and ties CPUs, memory blocks, access classes and caches to
// it. node_device_table leads from a node id to its device, and most entry points check it before
// they work on a node. Start-up registers the nodes one by one, links the present CPUs of each,
// and then walks the memory blocks in its page range to link those with pages on it. Access
// classes and caches are child devices made on demand, kept on lists in the node and removed
// before it. The memory blocks must exist before node_dev_init() runs, because the walk passes
// silently over missing ones.
static const bus_type node_subsys = {
    .name = "node",
    .dev_name = "node",
};

// Null means that the node is not registered. __register_one_node() fills a slot and
// unregister_one_node() clears it.
node *node_device_table[MAX_NUMNODES];

static inline node *to_node(device *dev) { return container_of(dev, node, dev); }

// The node's CPUs that are online.
static void node_online_cpus(int nid, cpumask *mask)
{
    unsigned int cpu;

    cpumask_clear(mask);
    for_each_online_cpu(cpu)
        if (cpu_to_node((int)cpu) == nid)
            cpumask_set_cpu(cpu, mask);
}

// Serves both CPU files. The mask is built anew for every read call, and off and count select the
// part of the text to return, so a reader who takes the text in pieces may see CPUs change in
// between.
static ssize_t node_read_cpumap(bool list, kobject *kobj, char *buf, loff_t off, size_t count)
{
    device *dev = kobj_to_dev(kobj);
    cpumask mask;

    node_online_cpus(dev->id, &mask);
    if (list)
        return bitmap_print_list_to_buf(buf, cpumask_bits(&mask), (int)nr_cpu_ids, off, count);
    return bitmap_print_bitmask_to_buf(buf, cpumask_bits(&mask), (int)nr_cpu_ids, off, count);
}

static ssize_t cpumap_read(file *file, kobject *kobj, bin_attribute *attr, char *buf, loff_t off,
                           size_t count)
{
    return node_read_cpumap(false, kobj, buf, off, count);
}

static ssize_t cpulist_read(file *file, kobject *kobj, bin_attribute *attr, char *buf, loff_t off,
                            size_t count)
{
    return node_read_cpumap(true, kobj, buf, off, count);
}

static bin_attribute bin_attr_cpumap = {
    .attr = {.name = "cpumap", .mode = 0444},
    .size = 4096,
    .read = cpumap_read,
};
static bin_attribute bin_attr_cpulist = {
    .attr = {.name = "cpulist", .mode = 0444},
    .size = 4096,
    .read = cpulist_read,
};

// Converts pages to kB. With 4 KiB pages the shift is 12 - 10 = 2, so 25 pages become 100 kB. The
// macro is removed again after node_read_meminfo().
#define K(x) ((x) << (PAGE_SHIFT - 10))

static ssize_t node_read_meminfo(device *dev, device_attribute *attr, char *buf)
{
    int nid = (int)dev->id;
    pglist_data *pgdat = NODE_DATA(nid);
    unsigned long totalram = 0, freeram, sreclaimable, sunreclaimable;
    unsigned long active_anon, inactive_anon, active_file, inactive_file;
    int len = 0;

    // The total is the sum of the zones' managed pages, those handed to the page allocator, and
    // not the node's whole span.
    for (int i = 0; i < MAX_NR_ZONES; i++)
        totalram += zone_managed_pages(&pgdat->node_zones[i]);
    freeram = sum_zone_node_page_state(nid, NR_FREE_PAGES);
    // Both slab counters are read once and reused, so within one output the Slab line is exactly
    // the sum of SReclaimable and SUnreclaim. The four LRU counters are treated alike for Active
    // and Inactive.
    sreclaimable = node_page_state(pgdat, NR_SLAB_RECLAIMABLE_B);
    sunreclaimable = node_page_state(pgdat, NR_SLAB_UNRECLAIMABLE_B);
    active_anon = node_page_state(pgdat, NR_ACTIVE_ANON);
    inactive_anon = node_page_state(pgdat, NR_INACTIVE_ANON);
    active_file = node_page_state(pgdat, NR_ACTIVE_FILE);
    inactive_file = node_page_state(pgdat, NR_INACTIVE_FILE);

    len = sysfs_emit_at(buf, len,
                        "Node %d MemTotal:       %8lu kB\n"
                        "Node %d MemFree:        %8lu kB\n"
                        "Node %d MemUsed:        %8lu kB\n"
                        "Node %d SwapCached:     %8lu kB\n"
                        "Node %d Active:         %8lu kB\n"
                        "Node %d Inactive:       %8lu kB\n"
                        "Node %d Active(anon):   %8lu kB\n"
                        "Node %d Inactive(anon): %8lu kB\n"
                        "Node %d Active(file):   %8lu kB\n"
                        "Node %d Inactive(file): %8lu kB\n"
                        "Node %d Unevictable:    %8lu kB\n"
                        "Node %d Mlocked:        %8lu kB\n",
                        nid, K(totalram), nid, K(freeram), nid, K(totalram - freeram), nid,
                        K(node_page_state(pgdat, NR_SWAPCACHE)), nid, K(active_anon + active_file),
                        nid, K(inactive_anon + inactive_file), nid, K(active_anon), nid,
                        K(inactive_anon), nid, K(active_file), nid, K(inactive_file), nid,
                        K(node_page_state(pgdat, NR_UNEVICTABLE)), nid,
                        K(sum_zone_node_page_state(nid, NR_MLOCK)));

    // Appends at the offset the first part reached. Each format line takes a node id and a value,
    // so a new line needs both, in the same place in the list. KernelStack goes without K()
    // because its counter is already in kB, and NFS_Unstable is a constant zero.
    len += sysfs_emit_at(buf, len,
                         "Node %d Dirty:          %8lu kB\n"
                         "Node %d Writeback:      %8lu kB\n"
                         "Node %d FilePages:      %8lu kB\n"
                         "Node %d Mapped:         %8lu kB\n"
                         "Node %d AnonPages:      %8lu kB\n"
                         "Node %d Shmem:          %8lu kB\n"
                         "Node %d KernelStack:    %8lu kB\n"
                         "Node %d PageTables:     %8lu kB\n"
                         "Node %d SecPageTables:  %8lu kB\n"
                         "Node %d NFS_Unstable:   %8lu kB\n"
                         "Node %d Bounce:         %8lu kB\n"
                         "Node %d WritebackTmp:   %8lu kB\n"
                         "Node %d KReclaimable:   %8lu kB\n"
                         "Node %d Slab:           %8lu kB\n"
                         "Node %d SReclaimable:   %8lu kB\n"
                         "Node %d SUnreclaim:     %8lu kB\n"
                         "Node %d AnonHugePages:  %8lu kB\n"
                         "Node %d ShmemHugePages: %8lu kB\n"
                         "Node %d ShmemPmdMapped: %8lu kB\n"
                         "Node %d FileHugePages: %8lu kB\n"
                         "Node %d FilePmdMapped: %8lu kB\n",
                         nid, K(node_page_state(pgdat, NR_FILE_DIRTY)), nid,
                         K(node_page_state(pgdat, NR_WRITEBACK)), nid,
                         K(node_page_state(pgdat, NR_FILE_PAGES)), nid,
                         K(node_page_state(pgdat, NR_FILE_MAPPED)), nid,
                         K(node_page_state(pgdat, NR_ANON_MAPPED)), nid,
                         K(node_page_state(pgdat, NR_SHMEM)), nid,
                         node_page_state(pgdat, NR_KERNEL_STACK_KB), nid,
                         K(node_page_state(pgdat, NR_PAGETABLE)), nid,
                         K(node_page_state(pgdat, NR_SECONDARY_PAGETABLE)), nid, 0UL, nid,
                         K(sum_zone_node_page_state(nid, NR_BOUNCE)), nid,
                         K(node_page_state(pgdat, NR_WRITEBACK_TEMP)), nid,
                         K(sreclaimable + node_page_state(pgdat, NR_KERNEL_MISC_RECLAIMABLE)), nid,
                         K(sreclaimable + sunreclaimable), nid, K(sreclaimable), nid,
                         K(sunreclaimable), nid, K(node_page_state(pgdat, NR_ANON_THPS)), nid,
                         K(node_page_state(pgdat, NR_SHMEM_THPS)), nid,
                         K(node_page_state(pgdat, NR_SHMEM_PMDMAPPED)), nid,
                         K(node_page_state(pgdat, NR_FILE_THPS)), nid,
                         K(node_page_state(pgdat, NR_FILE_PMDMAPPED)));
    // FIXME: the huge-page pool lines of the node come with the huge-page
    // pools.
    return len;
}
#undef K
static DEVICE_ATTR(meminfo, 0444, node_read_meminfo, nullptr);

static ssize_t node_read_numastat(device *dev, device_attribute *attr, char *buf)
{
    int nid = (int)dev->id;

    // Folds pending event counts into the totals first; otherwise the sums below could lag behind.
    fold_vm_numa_events();
    return sysfs_emit(buf,
                      "numa_hit %lu\n"
                      "numa_miss %lu\n"
                      "numa_foreign %lu\n"
                      "interleave_hit %lu\n"
                      "local_node %lu\n"
                      "other_node %lu\n",
                      sum_zone_numa_event_state(nid, NUMA_HIT),
                      sum_zone_numa_event_state(nid, NUMA_MISS),
                      sum_zone_numa_event_state(nid, NUMA_FOREIGN),
                      sum_zone_numa_event_state(nid, NUMA_INTERLEAVE_HIT),
                      sum_zone_numa_event_state(nid, NUMA_LOCAL),
                      sum_zone_numa_event_state(nid, NUMA_OTHER));
}
static DEVICE_ATTR(numastat, 0444, node_read_numastat, nullptr);

// Transparent huge-page counters are kept in pages and shown in huge pages.
static bool node_item_print_in_thp(int item)
{
    return item == NR_SHMEM_THPS || item == NR_SHMEM_PMDMAPPED || item == NR_FILE_THPS ||
           item == NR_FILE_PMDMAPPED || item == NR_ANON_THPS;
}

// Prints three groups of counters, for zones, NUMA events and the node, under names from the one
// table vmstat_text. The order of the groups must follow the order of that table.
static ssize_t node_read_vmstat(device *dev, device_attribute *attr, char *buf)
{
    int nid = (int)dev->id;
    pglist_data *pgdat = NODE_DATA(nid);
    int len = 0;

    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
        len += sysfs_emit_at(buf, len, "%s %lu\n", vmstat_text[i],
                             sum_zone_node_page_state(nid, (zone_stat_item)i));

    // Needed before the event group only; the other two groups do not depend on it.
    fold_vm_numa_events();
    for (int i = 0; i < NR_VM_NUMA_EVENT_ITEMS; i++)
        len += sysfs_emit_at(buf, len, "%s %lu\n", vmstat_text[NR_VM_ZONE_STAT_ITEMS + i],
                             sum_zone_numa_event_state(nid, (numa_stat_item)i));

    for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
        unsigned long pages = node_page_state(pgdat, (node_stat_item)i);
        // The division by 512 drops the remainder: 1536 pages print as 3 huge pages, and 1000
        // pages print as 1. The meminfo file shows the same counters in kB instead.
        if (node_item_print_in_thp(i))
            pages /= 512;
        // Node names come after the zone and event names. If there were 10 zone items and 6
        // events, node item 2 would take its name from slot 18.
        len += sysfs_emit_at(buf, len, "%s %lu\n",
                             vmstat_text[NR_VM_ZONE_STAT_ITEMS + NR_VM_NUMA_EVENT_ITEMS + i],
                             pages);
    }
    return len;
}
static DEVICE_ATTR(vmstat, 0444, node_read_vmstat, nullptr);

// One row of the distance table, in order of node id with offline nodes left out. With nodes 0 and
// 1 online, node 0 might show "10 20". The ids themselves are not printed, so a reader has to
// match the columns with the list of online nodes.
static ssize_t node_read_distance(device *dev, device_attribute *attr, char *buf)
{
    int nid = (int)dev->id;
    int len = 0;
    int i;

    for_each_online_node(i) {
        len += sysfs_emit_at(buf, len, "%s%d", i ? " " : "", node_distance(nid, i));
    }
    len += sysfs_emit_at(buf, len, "\n");
    return len;
}
static DEVICE_ATTR(distance, 0444, node_read_distance, nullptr);

static attribute *node_dev_attrs[] = {
    &dev_attr_meminfo.attr,
    &dev_attr_numastat.attr,
    &dev_attr_distance.attr,
    &dev_attr_vmstat.attr,
    nullptr,
};

static bin_attribute *node_dev_bin_attrs[] = {
    &bin_attr_cpumap,
    &bin_attr_cpulist,
    nullptr,
};

static const attribute_group node_dev_group = {
    .attrs = node_dev_attrs,
    .bin_attrs = node_dev_bin_attrs,
};

static const attribute_group *node_dev_groups[] = {
    &node_dev_group,
    nullptr,
};

// ---- access classes --------------------------------------------------------

// One access class of a node: its performance as the node's initiators see
// it, and links to the initiator and target nodes of the class.
struct node_access_class {
    device dev;
    list_head list_node;
    unsigned int access;
    access_coordinate coord;
};
// Works only for a device embedded in a node_access_class, which holds for the devices that
// node_init_node_access() registers.
#define to_access_nodes(dev) container_of(dev, node_access_class, dev)

// Both groups start out empty, but they have to be there from registration on: files and links are
// added later to the directories "initiators" and "targets" by name.
static attribute *node_init_access_node_attrs[] = {nullptr};
static attribute *node_targ_access_node_attrs[] = {nullptr};

static const attribute_group initiators = {
    .name = "initiators",
    .attrs = node_init_access_node_attrs,
};
static const attribute_group targets = {
    .name = "targets",
    .attrs = node_targ_access_node_attrs,
};
static const attribute_group *node_access_node_groups[] = {
    &initiators,
    &targets,
    nullptr,
};

// Unregistering may free the entry, so the walk keeps the next one in cnext and takes each entry
// off the list first.
static void node_remove_accesses(node *node)
{
    node_access_class *c, *cnext;

    list_for_each_entry_safe(c, cnext, &node->access_classes, list_node) {
        list_del(&c->list_node);
        device_unregister(&c->dev);
    }
}

static void node_access_release(device *dev)
{
    kfree(to_access_nodes(dev));
}

// Returns the node's class for this access number, creating it on first use. Callers can ask
// repeatedly and get the same device; null means that creation failed.
static node_access_class *node_init_node_access(node *node, unsigned int access)
{
    node_access_class *access_node;

    list_for_each_entry(access_node, &node->access_classes, list_node)
        if (access_node->access == access)
            return access_node;

    access_node = (node_access_class *)kzalloc(sizeof(*access_node), GFP_KERNEL);
    if (!access_node)
        return nullptr;

    access_node->access = access;
    device *dev = &access_node->dev;
    dev->parent = &node->dev;
    dev->release = node_access_release;
    dev->groups = node_access_node_groups;
    if (dev_set_name(dev, "access%u", access)) {
        // The device is not initialised yet at this point, so a plain kfree() is right. Once
        // device_register() has been called, even if it failed, the memory must go through
        // put_device() and the release function.
        kfree(access_node);
        return nullptr;
    }
    if (device_register(dev)) {
        put_device(dev);
        return nullptr;
    }
    // Listed only after registration succeeded, so node_remove_accesses() can unregister whatever
    // it finds.
    list_add_tail(&access_node->list_node, &node->access_classes);
    return access_node;
}

// Generates a show function and a read-only attribute for one field of access_coordinate. The
// argument is at once the field name and the file name, so the two cannot drift apart.
#define ACCESS_ATTR(property)                                                                 \
    static ssize_t property##_show(device *dev, device_attribute *attr, char *buf)            \
    {                                                                                         \
        return sysfs_emit(buf, "%u\n", to_access_nodes(dev)->coord.property);                 \
    }                                                                                         \
    static DEVICE_ATTR_RO(property)

ACCESS_ATTR(read_bandwidth);
ACCESS_ATTR(read_latency);
ACCESS_ATTR(write_bandwidth);
ACCESS_ATTR(write_latency);

// Not part of the groups set at registration: a class made only to hold links has no performance
// files until node_set_perf_attrs() adds them.
static attribute *access_attrs[] = {
    &dev_attr_read_bandwidth.attr,
    &dev_attr_read_latency.attr,
    &dev_attr_write_bandwidth.attr,
    &dev_attr_write_latency.attr,
    nullptr,
};

void node_set_perf_attrs(unsigned int nid, access_coordinate *coord, unsigned int access)
{
    if (WARN_ON_ONCE(nid >= MAX_NUMNODES || !node_online(nid) || !node_device_table[nid]))
        return;

    node *node = node_device_table[nid];
    node_access_class *c = node_init_node_access(node, access);
    if (!c)
        return;

    // The numbers are in place before the files appear, so a reader does not find them still zero.
    c->coord = *coord;
    for (int i = 0; access_attrs[i]; i++) {
        // The group name must match the initiators group above. The first failure ends the loop
        // with a message; files added before it stay, and the caller is not told.
        if (sysfs_add_file_to_group(&c->dev.kobj, access_attrs[i], "initiators")) {
            pr_info("failed to add performance attribute to node %d\n", nid);
            break;
        }
    }
}

int register_memory_node_under_compute_node(unsigned int mem_nid, unsigned int cpu_nid,
                                            unsigned int access)
{
    // Checks the range before the online state and the table, since both ids come from outside and
    // are used as indexes. A node that is not registered gives -ENODEV.
    if (mem_nid >= MAX_NUMNODES || cpu_nid >= MAX_NUMNODES || !node_online(cpu_nid) ||
        !node_online(mem_nid) || !node_device_table[cpu_nid] || !node_device_table[mem_nid])
        return -ENODEV;

    node *init_node = node_device_table[cpu_nid];
    node *targ_node = node_device_table[mem_nid];
    // The memory node's class lists the CPU node among its initiators, the
    // CPU node's class lists the memory node among its targets.
    node_access_class *initiator = node_init_node_access(targ_node, access);
    // If a node is both CPU and memory node, the second call finds the class the first one made,
    // and one device carries both links.
    node_access_class *target = node_init_node_access(init_node, access);
    // Reports -ENOMEM whatever made the creation fail. A class that was created stays on its
    // node's list and goes when the node is unregistered.
    if (!initiator || !target)
        return -ENOMEM;

    // For CPU node 0, memory node 2 and class 0, this puts a link named node0 into the initiators
    // of node 2's access0; the next call puts node2 into the targets of node 0's access0.
    int ret = sysfs_add_link_to_group(&initiator->dev.kobj, "initiators", &init_node->dev.kobj,
                                      dev_name(&init_node->dev));
    if (ret)
        return ret;

    ret = sysfs_add_link_to_group(&target->dev.kobj, "targets", &targ_node->dev.kobj,
                                  dev_name(&targ_node->dev));
    if (ret) {
        // The two links describe one relation, so the first is taken back when the second fails.
        sysfs_remove_link_from_group(&initiator->dev.kobj, "initiators",
                                     dev_name(&init_node->dev));
        return ret;
    }
    return 0;
}

// ---- memory-side caches ----------------------------------------------------

struct node_cache_device {
    device dev;
    // The entry in the owning node's list of caches, despite its name not a pointer to that node.
    list_head node;
    node_cache_attrs cache_attrs;
};
#define to_cache_info(device) container_of(device, node_cache_device, dev)

// The format is passed in because the field types differ: size needs %llu while the others take
// %u. The name must be a field of node_cache_attrs and becomes the file name.
#define CACHE_ATTR(name, fmt)                                                                 \
    static ssize_t name##_show(device *dev, device_attribute *attr, char *buf)                \
    {                                                                                         \
        return sysfs_emit(buf, fmt "\n", to_cache_info(dev)->cache_attrs.name);               \
    }                                                                                         \
    static DEVICE_ATTR_RO(name)

CACHE_ATTR(size, "%llu");
CACHE_ATTR(line_size, "%u");
CACHE_ATTR(indexing, "%u");
CACHE_ATTR(write_policy, "%u");

static attribute *cache_attrs[] = {
    &dev_attr_indexing.attr,
    &dev_attr_size.attr,
    &dev_attr_line_size.attr,
    &dev_attr_write_policy.attr,
    nullptr,
};
static const attribute_group cache_attr_group = {
    .attrs = cache_attrs,
};
static const attribute_group *cache_groups[] = {
    &cache_attr_group,
    nullptr,
};

// For the cache root, which is a bare device allocated on its own, so its pointer is what
// kzalloc() returned. The cache entries embed their device and need node_cacheinfo_release()
// instead.
static void node_cache_release(device *dev)
{
    kfree(dev);
}

static void node_cacheinfo_release(device *dev)
{
    kfree(to_cache_info(dev));
}

// Creates the common parent of the node's cache entries. There is no return value: success shows
// in node->cache_root, which stays null on failure.
static void node_init_cache_dev(node *node)
{
    auto *dev = (device *)kzalloc(sizeof(device), GFP_KERNEL);
    if (!dev)
        return;

    // From here on the device is reference counted, so one put_device() cleans up whether naming
    // or adding it failed.
    device_initialize(dev);
    dev->parent = &node->dev;
    dev->release = node_cache_release;
    if (dev_set_name(dev, "memory_side_cache") || device_add(dev)) {
        put_device(dev);
        return;
    }
    node->cache_root = dev;
}

void node_add_cache(unsigned int nid, node_cache_attrs *cache_attrs)
{
    if (nid >= MAX_NUMNODES || !node_online(nid) || !node_device_table[nid])
        return;

    node *node = node_device_table[nid];
    node_cache_device *info;
    // One entry per level: a second report of a level is refused with a warning, and the first
    // values stay.
    list_for_each_entry(info, &node->caches, node) {
        if (info->cache_attrs.level == cache_attrs->level) {
            dev_warn(&node->dev, "attempt to add duplicate cache level:%d\n",
                     cache_attrs->level);
            return;
        }
    }

    // The parent is made with the first cache, so a node without memory-side caches gets no such
    // directory. The second test catches a failed attempt, and a later call will try again.
    if (!node->cache_root)
        node_init_cache_dev(node);
    if (!node->cache_root)
        return;

    info = (node_cache_device *)kzalloc(sizeof(*info), GFP_KERNEL);
    if (!info)
        return;

    device *dev = &info->dev;
    device_initialize(dev);
    dev->parent = node->cache_root;
    dev->release = node_cacheinfo_release;
    dev->groups = cache_groups;
    // Copied, so the caller keeps its structure, and done before device_add() makes the files
    // readable.
    info->cache_attrs = *cache_attrs;
    // Level 1 becomes index1 below memory_side_cache. Duplicate levels were refused above, so
    // these names do not collide.
    if (dev_set_name(dev, "index%d", cache_attrs->level) || device_add(dev)) {
        dev_warn(&node->dev, "failed to add cache level:%d\n", cache_attrs->level);
        put_device(dev);
        return;
    }
    list_add_tail(&info->node, &node->caches);
}

static void node_remove_caches(node *node)
{
    node_cache_device *info, *next;

    // Without a root there can be no entries, because node_add_cache() makes the root first.
    if (!node->cache_root)
        return;
    list_for_each_entry_safe(info, next, &node->caches, node) {
        list_del(&info->node);
        device_unregister(&info->dev);
    }
    // The root goes last, as it is the parent of the entries removed above. Clearing the pointer
    // lets a later node_add_cache() build a new root.
    device_unregister(node->cache_root);
    node->cache_root = nullptr;
}

// ---- node devices ----------------------------------------------------------

static void node_device_release(device *dev)
{
    kfree(to_node(dev));
}

// On failure the node is not released here; the caller has to call put_device().
// __add_memory_block() does it the other way and cleans up itself.
static int register_node(node *node, int num)
{
    node->dev.id = (u32)num;
    node->dev.bus = &node_subsys;
    node->dev.release = node_device_release;
    node->dev.groups = node_dev_groups;

    int error = device_register(&node->dev);
    if (error)
        return error;
    // FIXME: the node's huge-page pool files and its compaction trigger come
    // with the huge-page pools and compaction.
    return 0;
}

// The child devices go before the node that is their parent. The last call drops the
// registration's reference and may free the node, so it must not be used afterwards.
void unregister_node(node *node)
{
    node_remove_accesses(node);
    node_remove_caches(node);
    device_unregister(&node->dev);
}

// Links the CPU and the node in both directions. If either device is not there yet, nothing is
// linked and 0 is returned, so this may be called before the nodes exist; __register_one_node()
// makes up for it later.
int register_cpu_under_node(unsigned int cpu, unsigned int nid)
{
    if (nid >= MAX_NUMNODES || !node_online(nid) || !node_device_table[nid])
        return 0;

    device *obj = get_cpu_device(cpu);
    if (!obj)
        return 0;

    node *node = node_device_table[nid];
    int ret = sysfs_create_link(&node->dev.kobj, &obj->kobj, kobject_name(&obj->kobj));
    if (ret)
        return ret;
    return sysfs_create_link(&obj->kobj, &node->dev.kobj, kobject_name(&node->dev.kobj));
}

int unregister_cpu_under_node(unsigned int cpu, unsigned int nid)
{
    if (nid >= MAX_NUMNODES || !node_online(nid) || !node_device_table[nid])
        return 0;

    device *obj = get_cpu_device(cpu);
    if (!obj)
        return 0;

    // Each link bears the name of the device it points to, so both names have to be still
    // available when the links are removed.
    sysfs_remove_link(&node_device_table[nid]->dev.kobj, kobject_name(&obj->kobj));
    sysfs_remove_link(&obj->kobj, kobject_name(&node_device_table[nid]->dev.kobj));
    return 0;
}

// The node of a frame: during boot from the boot memory map, afterwards from
// the frame's page descriptor.
static int get_nid_for_pfn(unsigned long pfn)
{
    if (system_state < SYSTEM_RUNNING) {
        unsigned long start, end;
        // start and end are required outputs of the search and are not used. The node comes from
        // the memory map because page descriptors may not all be set up this early.
        return memblock_search_pfn_nid(pfn, &start, &end);
    }
    if (!pfn_valid(pfn))
        return -1;
    return page_to_nid(pfn_to_page(pfn));
}

static void do_register_memory_block_under_node(int nid, memory_block *mem_blk,
                                                enum meminit_context context)
{
    // Static, so both messages below share one limit across all blocks and nodes, and a general
    // failure does not flood the log.
    static DEFINE_RATELIMIT_STATE(link_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    node *node = node_device_table[nid];

    // Updates the block's node and zone before linking, whether or not the links succeed. For boot
    // memory this is where a block's zone gets decided.
    memory_block_add_nid(mem_blk, nid, context);

    int ret = sysfs_create_link_nowarn(&node->dev.kobj, &mem_blk->dev.kobj,
                                       kobject_name(&mem_blk->dev.kobj));
    // An existing link is fine, since a block can be handed to the same node again. Other errors
    // are logged and go no further, so a missing link does not stop the registration of other
    // blocks.
    if (ret && ret != -EEXIST && __ratelimit(&link_rs))
        dev_err(&node->dev, "can't create link to %s in sysfs (%d)\n",
                kobject_name(&mem_blk->dev.kobj), ret);

    ret = sysfs_create_link_nowarn(&mem_blk->dev.kobj, &node->dev.kobj,
                                   kobject_name(&node->dev.kobj));
    if (ret && ret != -EEXIST && __ratelimit(&link_rs))
        dev_err(&mem_blk->dev, "can't create link to %s in sysfs (%d)\n",
                kobject_name(&node->dev.kobj), ret);
}

// Boot memory: a block belongs to the node when any of its present pages
// does; a block spanning nodes is linked under each of them.
static int register_mem_block_under_node_early(memory_block *mem_blk, void *arg)
{
    const unsigned long start_pfn = section_nr_to_pfn(mem_blk->first_section);
    // The last frame of the block, not the one after it, which is why the loop compares with <=.
    const unsigned long end_pfn = start_pfn + (memory_block_size_bytes() >> PAGE_SHIFT) - 1;
    int nid = *(int *)arg;

    for (unsigned long pfn = start_pfn; pfn <= end_pfn; pfn++) {
        // sections that are not present are skipped whole
        if (!present_section(__pfn_to_section(pfn))) {
            // Goes to the last frame of this section so that the loop's increment lands on the
            // next one. If a section had 0x8000 pages, pfn 0x8000 would become 0xffff and then
            // 0x10000.
            pfn = round_down(pfn + PAGES_PER_SECTION, PAGES_PER_SECTION) - 1;
            continue;
        }
        // Checked frame by frame, since nodes can meet inside a section. A block shared by two
        // nodes passes this test once in the walk of each, and so gets linked under both.
        if (get_nid_for_pfn(pfn) != nid)
            continue;
        do_register_memory_block_under_node(nid, mem_blk, MEMINIT_EARLY);
        // One matching frame is enough. Zero is returned on both paths because a nonzero value
        // would end walk_memory_blocks() before the remaining blocks are seen.
        return 0;
    }
    return 0;
}

// Hot-plugged memory: every block of the range is the node's.
static int register_mem_block_under_node_hotplug(memory_block *mem_blk, void *arg)
{
    int nid = *(int *)arg;

    do_register_memory_block_under_node(nid, mem_blk, MEMINIT_HOTPLUG);
    return 0;
}

// Removes the links between the block and the node in mem_blk->nid, the last one recorded. It has
// to run before remove_memory_block(), which may free the block.
void unregister_memory_block_under_nodes(memory_block *mem_blk)
{
    if (mem_blk->nid == NUMA_NO_NODE || !node_device_table[mem_blk->nid])
        return;

    sysfs_remove_link(&node_device_table[mem_blk->nid]->dev.kobj, kobject_name(&mem_blk->dev.kobj));
    sysfs_remove_link(&mem_blk->dev.kobj, kobject_name(&node_device_table[mem_blk->nid]->dev.kobj));
}

void register_memory_blocks_under_node(int nid, unsigned long start_pfn, unsigned long end_pfn,
                                       enum meminit_context context)
{
    // The context picks the test: boot ranges may contain holes and frames of other nodes and are
    // checked by frame, while a hot-added range is taken as a whole.
    walk_memory_blocks_func_t func = context == MEMINIT_HOTPLUG
                                         ? register_mem_block_under_node_hotplug
                                         : register_mem_block_under_node_early;

    // The walk takes bytes, so the frame numbers are converted; an empty range has size 0 and
    // visits nothing. The callbacks run before the walk returns, so pointing at the parameter nid
    // is fine. Both return 0, so there is no result to check.
    walk_memory_blocks(PFN_PHYS(start_pfn), PFN_PHYS(end_pfn - start_pfn), &nid, func);
}

// Creates the device for nid and links its CPUs. nid indexes the table unchecked, so it must be
// below MAX_NUMNODES and its slot must be free.
int __register_one_node(int nid)
{
    // The struct keyword is needed: the new variable is already in scope in its own initialiser,
    // where plain node would mean the variable and not the type.
    auto *node = (struct node *)kzalloc(sizeof(struct node), GFP_KERNEL);
    if (!node)
        return -ENOMEM;

    INIT_LIST_HEAD(&node->access_classes);
    INIT_LIST_HEAD(&node->caches);
    // Has to be set before the CPU loop below, because register_cpu_under_node() looks the node up
    // here and does nothing when the slot is null.
    node_device_table[nid] = node;

    int error = register_node(node, nid);
    if (error) {
        // The slot is cleared first, as put_device() may free the node and the table must not keep
        // a pointer to it.
        node_device_table[nid] = nullptr;
        put_device(&node->dev);
        return error;
    }

    unsigned int cpu;
    // Covers present CPUs, including those that are offline, so a CPU can have a link here and
    // still be missing from the node's cpumap. A failed link does not fail the node.
    for_each_present_cpu(cpu) {
        if (cpu_to_node((int)cpu) == nid)
            (void)register_cpu_under_node(cpu, (unsigned int)nid);
    }
    return 0;
}

void unregister_one_node(int nid)
{
    if (!node_device_table[nid])
        return;
    unregister_node(node_device_table[nid]);
    node_device_table[nid] = nullptr;
}

// ---- subsystem-root files --------------------------------------------------

enum node_states {
    N_POSSIBLE,
    N_ONLINE,
    N_NORMAL_MEMORY,
    N_MEMORY,
    N_CPU,
    N_GENERIC_INITIATOR,
    NR_NODE_STATES,
};

// Puts the state next to the attribute, so that one show function can serve every file and recover
// the state from the attribute pointer.
struct node_attr {
    device_attribute attr;
    enum node_states state;
};

// Nodes with memory in the zones the kernel can use for anything.
static u64 nodes_with_normal_memory(void)
{
    u64 mask = 0;
    int nid;

    for_each_online_node(nid) {
        pglist_data *pgdat = NODE_DATA(nid);
        // Relies on the order of the zones: those up to ZONE_NORMAL count, later ones do not. A
        // node without page data contributes nothing. With such memory on nodes 0 and 2 the mask
        // is 1 | 4 = 5.
        for (int i = 0; pgdat && i <= ZONE_NORMAL; i++)
            if (populated_zone(&pgdat->node_zones[i]))
                mask |= 1ULL << nid;
    }
    return mask;
}

static u64 nodes_with_cpus(void)
{
    u64 mask = 0;
    unsigned int cpu;

    // Several CPUs on one node set the same bit, so the mask names each node once.
    for_each_online_cpu(cpu)
        mask |= 1ULL << cpu_to_node((int)cpu);
    return mask;
}

static ssize_t show_node_state(device *dev, device_attribute *attr, char *buf)
{
    // Valid only for attributes that sit inside a node_attr, so this function must not be used for
    // a plain DEVICE_ATTR.
    node_attr *na = container_of(attr, node_attr, attr);
    unsigned long bits = 0;

    switch (na->state) {
    case N_POSSIBLE:
        bits = node_possible_map.bits;
        break;
    case N_ONLINE:
        bits = node_online_map.bits;
        break;
    case N_NORMAL_MEMORY:
        bits = nodes_with_normal_memory();
        break;
    case N_MEMORY:
        bits = node_memory_map.bits;
        break;
    case N_CPU:
        bits = nodes_with_cpus();
        break;
    case N_GENERIC_INITIATOR: // no firmware table names any here
    case NR_NODE_STATES:
        break;
    }
    // Printed as a list with ranges: bits 0, 1 and 3 give "0-1,3", and an empty mask gives an
    // empty line. The map is a single unsigned long read MAX_NUMNODES bits wide, so MAX_NUMNODES
    // must not exceed its width.
    return sysfs_emit(buf, "%*pbl\n", MAX_NUMNODES, &bits);
}

#define _NODE_ATTR(name, state)                                                               \
    {__ATTR(name, 0444, show_node_state, nullptr), state}

static node_attr node_state_attr[] = {
    [N_POSSIBLE] = _NODE_ATTR(possible, N_POSSIBLE),
    [N_ONLINE] = _NODE_ATTR(online, N_ONLINE),
    [N_NORMAL_MEMORY] = _NODE_ATTR(has_normal_memory, N_NORMAL_MEMORY),
    [N_MEMORY] = _NODE_ATTR(has_memory, N_MEMORY),
    [N_CPU] = _NODE_ATTR(has_cpu, N_CPU),
    [N_GENERIC_INITIATOR] = _NODE_ATTR(has_generic_initiator, N_GENERIC_INITIATOR),
};

// These pointers are what creates the files; the table above only defines the attributes. The null
// entry ends the list.
static attribute *node_state_attrs[] = {
    &node_state_attr[N_POSSIBLE].attr.attr,
    &node_state_attr[N_ONLINE].attr.attr,
    &node_state_attr[N_NORMAL_MEMORY].attr.attr,
    &node_state_attr[N_MEMORY].attr.attr,
    &node_state_attr[N_CPU].attr.attr,
    &node_state_attr[N_GENERIC_INITIATOR].attr.attr,
    nullptr,
};

// Static, so it is separate from the group of the same name in memory.cpp. This one holds the node
// state files.
static const attribute_group memory_root_attr_group = {
    .attrs = node_state_attrs,
};

// Passed to the registration of the node subsystem in node_dev_init(), so the files appear at its
// root and not at the CPU subsystem's.
static const attribute_group *cpu_root_attr_groups[] = {
    &memory_root_attr_group,
    nullptr,
};

// Has to run after memory_dev_init(): the walk below divides by the block size set there and finds
// only blocks already in the index. It also has to run while boot is in progress, so that
// get_nid_for_pfn() asks the boot memory map.
int __init node_dev_init(void)
{
    int ret = subsys_system_register(&node_subsys, cpu_root_attr_groups);
    if (ret)
        panic("%s() failed to register subsystem: %d\n", __func__, ret);

    // Boot memory is linked early: its blocks exist, the nodes' page
    // ranges come from the boot memory map.
    int i;
    for_each_online_node(i) {
        pglist_data *pgdat = NODE_DATA(i);
        // The node comes before its memory, since linking a block uses node_device_table without a
        // null check.
        ret = __register_one_node(i);
        if (ret)
            panic("%s() failed to add node: %d\n", __func__, ret);
        // The spanned range may include holes and frames of other nodes; the early callback sorts
        // those out. A node without page data is registered all the same, just without block
        // links.
        if (pgdat)
            register_memory_blocks_under_node(
                i, pgdat->node_start_pfn, pgdat->node_start_pfn + pgdat->node_spanned_pages,
                MEMINIT_EARLY);
    }
    return 0;
}
