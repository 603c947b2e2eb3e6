// Cache information: each CPU's cache leaves (level, type, geometry) from
// the processor and the device tree, which CPUs share each cache, and the
// "cache" directory of every online CPU's device with one "indexN" device
// per leaf.
#include <ovrel/cacheinfo.h>
#include <ovrel/cpu_device.h>
#include <ovrel/cpuhotplug.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/kernel.h>
#include <ovrel/of.h>
#include <ovrel/percpu.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/sysfs.h>

// Builds a per-CPU array of cache leaves and publishes it through sysfs, driven by CPU hotplug
// callbacks. A CPU coming online goes through detect_cache_attributes, which sizes and fills its
// array and ties it to those of online siblings, then through cache_add_dev, which creates the
// devices. Going down, the devices go first and the CPU then leaves its siblings' maps, while the
// array stays for its return. fetch_cache_info can count and allocate ahead of detection. The
// sysfs handlers read the same leaves through driver data, so the array must outlive the devices.
static DEFINE_PER_CPU(cpu_cacheinfo, ci_cpu_cacheinfo);
#define ci_cacheinfo(cpu) (&per_cpu(ci_cpu_cacheinfo, cpu))
// These macros expand to lvalues, and allocate_cache_info assigns through them. Indexing has no
// bounds check: idx must stay below cache_leaves(cpu).
#define cache_leaves(cpu) (ci_cacheinfo(cpu)->num_leaves)
#define per_cpu_cacheinfo(cpu) (ci_cacheinfo(cpu)->info_list)
#define per_cpu_cacheinfo_idx(cpu, idx) (&(per_cpu_cacheinfo(cpu)[idx]))

// The largest coherency line size seen: the system's cache-line size.
unsigned int coherency_max_size;

cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu) { return ci_cacheinfo(cpu); }

// Decides whether two leaves describe one physical cache. The map code matches level and type
// before asking, because equal ids say nothing across different levels or types.
static bool cache_leaves_are_shared(const cacheinfo *this_leaf, const cacheinfo *sib_leaf)
{
    // ids are the better witness when both have one; the firmware node else
    if ((sib_leaf->attributes & CACHE_ID) && (this_leaf->attributes & CACHE_ID))
        return sib_leaf->id == this_leaf->id;
    return sib_leaf->fw_token == this_leaf->fw_token;
}

// Takes the last array entry as the last level, so leaves have to be ordered from level 1 outward.
// It also tells detect_cache_attributes whether the leaves are already described: a freshly zeroed
// array has neither id nor node and gives false.
bool last_level_cache_is_valid(unsigned int cpu)
{
    if (!cache_leaves(cpu) || !per_cpu_cacheinfo(cpu))
        return false;
    const cacheinfo *llc = per_cpu_cacheinfo_idx(cpu, cache_leaves(cpu) - 1);
    return (llc->attributes & CACHE_ID) || !!llc->fw_token;
}

bool last_level_cache_is_shared(unsigned int cpu_x, unsigned int cpu_y)
{
    // Both sides are checked first, since two leaves with no id and a null node would otherwise
    // compare as equal.
    if (!last_level_cache_is_valid(cpu_x) || !last_level_cache_is_valid(cpu_y))
        return false;
    const cacheinfo *llc_x = per_cpu_cacheinfo_idx(cpu_x, cache_leaves(cpu_x) - 1);
    const cacheinfo *llc_y = per_cpu_cacheinfo_idx(cpu_y, cache_leaves(cpu_y) - 1);
    return cache_leaves_are_shared(llc_x, llc_y);
}

// ---- the device tree ----------------------------------------------------------------------

struct cache_type_info {
    const char *size_prop;
    // Tried in order, and the first one that can be read wins, so a line-size property takes
    // precedence over a block-size one.
    const char *line_size_props[2];
    const char *nr_sets_prop;
};

// Indexed by the leaf type: unified, instruction, data.
static const cache_type_info cache_type_info[] = {
    {"cache-size", {"cache-line-size", "cache-block-size"}, "cache-sets"},
    {"i-cache-size", {"i-cache-line-size", "i-cache-block-size"}, "i-cache-sets"},
    {"d-cache-size", {"d-cache-line-size", "d-cache-block-size"}, "d-cache-sets"},
};

// Unified is sent to row 0 explicitly. Other types index the table by their own value, so
// instruction and data have to be 1 and 2 to reach their rows.
static int get_cacheinfo_idx(enum clidr_cache_type type)
{
    if (type == CACHE_TYPE_UNIFIED)
        return 0;
    return type;
}

static void cache_size(cacheinfo *this_leaf, device_node *np)
{
    u32 v;
    const char *prop = cache_type_info[get_cacheinfo_idx(this_leaf->type)].size_prop;
    // The read returns 0 on success, so when the property is missing the leaf keeps the size it
    // already had. The line size and the set count are treated the same way.
    if (!of_property_read_u32(np, prop, &v))
        this_leaf->size = v;
}

static void cache_get_line_size(cacheinfo *this_leaf, device_node *np)
{
    int ct_idx = get_cacheinfo_idx(this_leaf->type);
    for (const char *prop : cache_type_info[ct_idx].line_size_props) {
        u32 line_size;
        if (!of_property_read_u32(np, prop, &line_size)) {
            this_leaf->coherency_line_size = line_size;
            break;
        }
    }
}

static void cache_nr_sets(cacheinfo *this_leaf, device_node *np)
{
    u32 v;
    const char *prop = cache_type_info[get_cacheinfo_idx(this_leaf->type)].nr_sets_prop;
    if (!of_property_read_u32(np, prop, &v))
        this_leaf->number_of_sets = v;
}

// Reads the size, line size and set count, so it has to run after the three functions that fill
// them. For 32768 bytes in 128 sets of 64-byte lines, 32768 / 128 = 256 bytes per set and 256 / 64
// = 4 ways. With a zero line size or set count the early return also keeps the divisions from
// dividing by zero.
static void cache_associativity(cacheinfo *this_leaf)
{
    unsigned int line_size = this_leaf->coherency_line_size;
    unsigned int sets = this_leaf->number_of_sets;
    unsigned int size = this_leaf->size;
    // ways = size / (sets x line size) when all are known; one set means
    // fully associative, left as 0
    if (!(line_size && sets && size > 1) || sets <= 1)
        return;
    this_leaf->ways_of_associativity = (size / sets) / line_size;
}

static void cache_of_set_props(cacheinfo *this_leaf, device_node *np)
{
    // The type has to be settled before the readers below, because each picks its property names
    // by type. Only a leaf still without a type is changed; one already reported is not
    // overridden.
    if (this_leaf->type == CACHE_TYPE_NOCACHE && of_property_read_bool(np, "cache-unified"))
        this_leaf->type = CACHE_TYPE_UNIFIED;
    cache_size(this_leaf, np);
    cache_get_line_size(this_leaf, np);
    cache_nr_sets(this_leaf, np);
    cache_associativity(this_leaf);
}

// Walks the CPU's node and its chain of cache nodes in step with the leaf array. Level 1 leaves
// use the CPU node itself, and a leaf of another level moves one node further. With leaves L1
// data, L1 instruction, L2 and L3, the first two take the CPU node, the third the first cache node
// and the fourth the one after. Leaf levels must already be set, so this runs after
// populate_cache_leaves.
static int cache_setup_of_node(unsigned int cpu)
{
    device_node *np = of_get_cpu_node((int)cpu, nullptr);
    if (!np) {
        pr_err("cacheinfo: Failed to find cpu%u device node\n", cpu);
        return -ENOENT;
    }
    unsigned int index = 0;
    while (index < cache_leaves(cpu)) {
        cacheinfo *this_leaf = per_cpu_cacheinfo_idx(cpu, index);
        if (this_leaf->level != 1) {
            // prev keeps the old node referenced until the lookup that starts from it is done;
            // only then is it put.
            device_node *prev = np;
            np = of_find_next_cache_node(np);
            of_node_put(prev);
            if (!np)
                break;
        }
        cache_of_set_props(this_leaf, np);
        // The node's address stands for the identity of the cache. CPUs whose walks reach the same
        // node store equal tokens, which is what cache_leaves_are_shared compares when ids are not
        // available on both sides.
        this_leaf->fw_token = np;
        index++;
    }
    // If the chain ran out early np is null here, which of_node_put accepts.
    of_node_put(np);
    if (index != cache_leaves(cpu)) // not all leaves have a node
        return -ENOENT;
    return 0;
}

// Only the presence of the properties matters, not their values. A node with both i-cache-size and
// d-cache-size counts as 2, and the result is at least 1 because of the fallback.
static int of_count_cache_leaves(device_node *np)
{
    int leaves = 0;
    if (of_property_read_bool(np, "cache-size"))
        leaves++;
    if (of_property_read_bool(np, "i-cache-size"))
        leaves++;
    if (of_property_read_bool(np, "d-cache-size"))
        leaves++;
    if (!leaves) {
        // nothing described: a unified cache, or split ones
        leaves = of_property_read_bool(np, "cache-unified") ? 1 : 2;
    }
    return leaves;
}

int init_of_cache_level(unsigned int cpu, unsigned int *levels_out, unsigned int *leaves_out)
{
    // The CPU's own node supplies level 1, and the cache nodes behind it add their leaves. A CPU
    // node with split caches, followed by unified level 2 and level 3 nodes, gives 2 + 1 + 1 = 4
    // leaves and 3 levels. The two outputs are written only on success.
    device_node *np = of_get_cpu_node((int)cpu, nullptr);
    if (!np)
        return -ENOENT;
    unsigned int levels = 0, leaves = (unsigned int)of_count_cache_leaves(np);
    u32 level;
    if (leaves > 0)
        levels = 1;
    device_node *prev = nullptr;
    while ((prev = np, np = of_find_next_cache_node(np))) {
        of_node_put(prev);
        if (!of_device_is_compatible(np, "cache"))
            goto err_out;
        if (of_property_read_u32(np, "cache-level", &level))
            goto err_out;
        // Levels must rise strictly on the way out from the CPU. After level 2, another 2 or a 1
        // gives -EINVAL, while a 4 is accepted; levels therefore ends as the highest number seen,
        // not as a count of nodes.
        if (level <= levels)
            goto err_out;
        leaves += (unsigned int)of_count_cache_leaves(np);
        levels = level;
    }
    of_node_put(np);
    if (!leaves)
        return -ENOENT;
    *levels_out = levels;
    *leaves_out = leaves;
    return 0;

err_out:
    of_node_put(np);
    return -EINVAL;
}

// ---- detection --------------------------------------------------------------------------

static int cache_shared_cpu_map_setup(unsigned int cpu)
{
    // Sharing is recorded in both directions, so a CPU that comes up later completes the maps of
    // those already up and they need no second pass. The flag turns repeated calls into no-ops
    // until cache_shared_cpu_map_remove clears it.
    cpu_cacheinfo *this_cpu_ci = get_cpu_cacheinfo(cpu);
    if (this_cpu_ci->cpu_map_populated)
        return 0;
    for (unsigned int index = 0; index < cache_leaves(cpu); index++) {
        cacheinfo *this_leaf = per_cpu_cacheinfo_idx(cpu, index);
        cpumask_set_cpu(cpu, &this_leaf->shared_cpu_map);
        int i;
        for_each_online_cpu(i) {
            cpu_cacheinfo *sib_cpu_ci = get_cpu_cacheinfo(i);
            if ((unsigned int)i == cpu || !sib_cpu_ci->info_list)
                continue; // nothing to compare with
            // the leaf of the same level and type on the sibling
            for (unsigned int sib_index = 0; sib_index < cache_leaves(i); sib_index++) {
                cacheinfo *sib_leaf = per_cpu_cacheinfo_idx(i, sib_index);
                if (sib_leaf->level != this_leaf->level || sib_leaf->type != this_leaf->type)
                    continue;
                // With CPU 0 up and CPU 1 arriving behind the same L2, this sets bit 1 in CPU 0's
                // L2 leaf and bit 0 in CPU 1's. CPU 1's own bit was set before the loop.
                if (cache_leaves_are_shared(this_leaf, sib_leaf)) {
                    cpumask_set_cpu(cpu, &sib_leaf->shared_cpu_map);
                    cpumask_set_cpu(i, &this_leaf->shared_cpu_map);
                }
                // The first sibling leaf of equal level and type settles the question, shared or
                // not.
                break;
            }
        }
        // The maximum only grows here; removing a CPU does not lower it.
        if (this_leaf->coherency_line_size > coherency_max_size)
            coherency_max_size = this_leaf->coherency_line_size;
    }
    this_cpu_ci->cpu_map_populated = true;
    return 0;
}

static void cache_shared_cpu_map_remove(unsigned int cpu)
{
    // Undoes the setup from the leaf's own map instead of the online mask, so it visits just the
    // CPUs recorded as sharing. The CPU's own bit is skipped and stays set in its own leaves.
    cpu_cacheinfo *this_cpu_ci = get_cpu_cacheinfo(cpu);
    for (unsigned int index = 0; index < cache_leaves(cpu); index++) {
        cacheinfo *this_leaf = per_cpu_cacheinfo_idx(cpu, index);
        int sibling;
        for_each_cpu(sibling, &this_leaf->shared_cpu_map) {
            if ((unsigned int)sibling == cpu || !get_cpu_cacheinfo(sibling)->info_list)
                continue;
            for (unsigned int sib_index = 0; sib_index < cache_leaves(sibling); sib_index++) {
                cacheinfo *sib_leaf = per_cpu_cacheinfo_idx(sibling, sib_index);
                if (sib_leaf->level != this_leaf->level || sib_leaf->type != this_leaf->type)
                    continue;
                if (cache_leaves_are_shared(this_leaf, sib_leaf)) {
                    cpumask_clear_cpu(cpu, &sib_leaf->shared_cpu_map);
                    // Clearing the current sibling's bit does not disturb the walk, because
                    // for_each_cpu searches onward from that position.
                    cpumask_clear_cpu(sibling, &this_leaf->shared_cpu_map);
                }
                break;
            }
        }
    }
    // the CPU's own maps are rebuilt when it comes back
    this_cpu_ci->cpu_map_populated = false;
}

// Drops only the sharing information. The array and its contents remain, so when the CPU returns
// init_level_allocate_ci finds them, and a valid last level spares a new detection.
static void free_cache_attributes(unsigned int cpu)
{
    if (!per_cpu_cacheinfo(cpu))
        return;
    cache_shared_cpu_map_remove(cpu);
}

static int allocate_cache_info(unsigned int cpu, gfp_t gfp)
{
    per_cpu_cacheinfo(cpu) = (cacheinfo *)kcalloc(cache_leaves(cpu), sizeof(cacheinfo), gfp);
    if (!per_cpu_cacheinfo(cpu)) {
        // A zero count keeps the loops bounded by cache_leaves from indexing the null array.
        cache_leaves(cpu) = 0;
        return -ENOMEM;
    }
    return 0;
}

// Leaves behind the counts and a zeroed array, nothing more; detect_cache_attributes later finds
// that array and fills in the leaves.
int fetch_cache_info(unsigned int cpu)
{
    unsigned int levels = 0, leaves = 0;
    int ret = init_of_cache_level(cpu, &levels, &leaves);
    if (ret)
        return ret;
    cpu_cacheinfo *this_cpu_ci = get_cpu_cacheinfo(cpu);
    this_cpu_ci->num_levels = levels;
    this_cpu_ci->num_leaves = leaves;
    if (!cache_leaves(cpu))
        return -ENOENT;
    // early: the allocation may not sleep
    return allocate_cache_info(cpu, GFP_ATOMIC);
}

static int init_level_allocate_ci(unsigned int cpu)
{
    // the early pass already counted and allocated: the array is kept
    if (per_cpu_cacheinfo(cpu))
        return 0;
    int ret = init_cache_level(cpu);
    // Whatever error init_cache_level gives, the caller sees -ENOENT, the same as for a CPU with
    // no leaves.
    if (ret || !cache_leaves(cpu))
        return -ENOENT;
    return allocate_cache_info(cpu, GFP_ATOMIC);
}

// Works in stages: count and allocate, architecture data, device tree, sharing maps. A stage whose
// result already exists is skipped, so it can run again for the same CPU. A failure in the first
// stage returns directly, as no maps have been touched by then.
int detect_cache_attributes(unsigned int cpu)
{
    int ret = init_level_allocate_ci(cpu);
    if (ret)
        return ret;
    // the architecture's leaves, unless the firmware already described the
    // last level
    if (!last_level_cache_is_valid(cpu)) {
        ret = populate_cache_leaves(cpu);
        if (ret)
            goto free_ci;
    }
    if (get_cpu_cacheinfo(cpu)->cpu_map_populated)
        return 0;
    // The same test again, because populate_cache_leaves may just have given the last leaf an id;
    // the device tree is then not consulted.
    if (!last_level_cache_is_valid(cpu)) {
        ret = cache_setup_of_node(cpu);
        if (ret) {
            pr_info("cacheinfo: Unable to detect cache hierarchy for CPU %u\n", cpu);
            goto free_ci;
        }
    }
    ret = cache_shared_cpu_map_setup(cpu);
    if (ret) {
        pr_warn("cacheinfo: Unable to detect cache hierarchy for CPU %u\n", cpu);
        goto free_ci;
    }
    return 0;

free_ci:
    free_cache_attributes(cpu);
    return ret;
}

// ---- sysfs --------------------------------------------------------------------------------

static DEFINE_PER_CPU(device *, ci_cache_dev);
// One slot per leaf, with the same index as in info_list. A slot stays null for a leaf that has no
// device.
static DEFINE_PER_CPU(device **, ci_index_dev);
#define per_cpu_cache_dev(cpu) (per_cpu(ci_cache_dev, cpu))
#define per_cpu_index_dev(cpu) (per_cpu(ci_index_dev, cpu))
#define per_cache_index_dev(cpu, idx) ((per_cpu_index_dev(cpu))[idx])

// CPUs whose cache devices exist.
static cpumask cache_dev_map;

// The driver data is the leaf pointer that cache_add_dev passes to cpu_device_create, so it points
// straight into the per-CPU array.
static cacheinfo *leaf_of(device *dev) { return (cacheinfo *)dev_get_drvdata(dev); }

// Produces file_name_show, the function name that DEVICE_ATTR_RO(file_name) expects, so the first
// argument must match the attribute declared below.
#define show_one(file_name, object)                                                   \
    static ssize_t file_name##_show(device *dev, device_attribute *, char *buf)      \
    {                                                                                 \
        return sysfs_emit(buf, "%u\n", leaf_of(dev)->object);                         \
    }

show_one(id, id);
show_one(level, level);
show_one(coherency_line_size, coherency_line_size);
show_one(number_of_sets, number_of_sets);
show_one(physical_line_partition, physical_line_partition);
show_one(ways_of_associativity, ways_of_associativity);

static ssize_t size_show(device *dev, device_attribute *, char *buf)
{
    // The size is held in bytes and shown in whole units of 1024, rounded down: 32768 reads 32K
    // and 1536 reads 1K.
    return sysfs_emit(buf, "%uK\n", leaf_of(dev)->size >> 10);
}

static ssize_t shared_cpu_map_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%*pb\n", cpumask_pr_args(&leaf_of(dev)->shared_cpu_map));
}

static ssize_t shared_cpu_list_show(device *dev, device_attribute *, char *buf)
{
    // The trailing l selects the range form: CPUs 0 to 3 and 8 read 0-3,8, where shared_cpu_map
    // shows the same mask in hexadecimal.
    return sysfs_emit(buf, "%*pbl\n", cpumask_pr_args(&leaf_of(dev)->shared_cpu_map));
}

static ssize_t type_show(device *dev, device_attribute *, char *buf)
{
    switch (leaf_of(dev)->type) {
    case CACHE_TYPE_DATA:
        return sysfs_emit(buf, "Data\n");
    case CACHE_TYPE_INST:
        return sysfs_emit(buf, "Instruction\n");
    case CACHE_TYPE_UNIFIED:
        return sysfs_emit(buf, "Unified\n");
    default:
        return -EINVAL;
    }
}

static ssize_t allocation_policy_show(device *dev, device_attribute *, char *buf)
{
    // The combined case has to be tested first, or a leaf with both bits would be reported as
    // ReadAllocate.
    unsigned int ci_attr = leaf_of(dev)->attributes;
    const char *policy = "";
    if ((ci_attr & CACHE_READ_ALLOCATE) && (ci_attr & CACHE_WRITE_ALLOCATE))
        policy = "ReadWriteAllocate";
    else if (ci_attr & CACHE_READ_ALLOCATE)
        policy = "ReadAllocate";
    else if (ci_attr & CACHE_WRITE_ALLOCATE)
        policy = "WriteAllocate";
    else
        return 0;
    return sysfs_emit(buf, "%s\n", policy);
}

static ssize_t write_policy_show(device *dev, device_attribute *, char *buf)
{
    unsigned int ci_attr = leaf_of(dev)->attributes;
    if (ci_attr & CACHE_WRITE_THROUGH)
        return sysfs_emit(buf, "WriteThrough\n");
    if (ci_attr & CACHE_WRITE_BACK)
        return sysfs_emit(buf, "WriteBack\n");
    return 0;
}

static DEVICE_ATTR_RO(id);
static DEVICE_ATTR_RO(level);
static DEVICE_ATTR_RO(type);
static DEVICE_ATTR_RO(coherency_line_size);
static DEVICE_ATTR_RO(ways_of_associativity);
static DEVICE_ATTR_RO(number_of_sets);
static DEVICE_ATTR_RO(size);
static DEVICE_ATTR_RO(allocation_policy);
static DEVICE_ATTR_RO(write_policy);
static DEVICE_ATTR_RO(shared_cpu_map);
static DEVICE_ATTR_RO(shared_cpu_list);
static DEVICE_ATTR_RO(physical_line_partition);

static attribute *cache_default_attrs[] = {
    &dev_attr_id.attr,
    &dev_attr_type.attr,
    &dev_attr_level.attr,
    &dev_attr_shared_cpu_map.attr,
    &dev_attr_shared_cpu_list.attr,
    &dev_attr_coherency_line_size.attr,
    &dev_attr_ways_of_associativity.attr,
    &dev_attr_number_of_sets.attr,
    &dev_attr_size.attr,
    &dev_attr_allocation_policy.attr,
    &dev_attr_write_policy.attr,
    &dev_attr_physical_line_partition.attr,
    nullptr,
};

// Files of values the leaf does not have are left out.
static umode_t cache_default_attrs_is_visible(kobject *kobj, attribute *attr, int)
{
    // Sysfs asks this when the device's group is created, so the choice rests on the leaf's
    // contents at that moment, and a value filled in later does not make its file appear.
    // Detection and the sharing maps must therefore be finished before cache_add_dev.
    const cacheinfo *this_leaf = leaf_of(kobj_to_dev(kobj));
    const cpumask *mask = &this_leaf->shared_cpu_map;
    umode_t mode = attr->mode;
    if (attr == &dev_attr_id.attr && (this_leaf->attributes & CACHE_ID))
        return mode;
    if (attr == &dev_attr_type.attr && this_leaf->type)
        return mode;
    if (attr == &dev_attr_level.attr && this_leaf->level)
        return mode;
    if (attr == &dev_attr_shared_cpu_map.attr && !cpumask_empty(mask))
        return mode;
    if (attr == &dev_attr_shared_cpu_list.attr && !cpumask_empty(mask))
        return mode;
    if (attr == &dev_attr_coherency_line_size.attr && this_leaf->coherency_line_size)
        return mode;
    // 0 ways means a fully associative cache: shown whenever the size is known
    if (attr == &dev_attr_ways_of_associativity.attr && this_leaf->size)
        return mode;
    if (attr == &dev_attr_number_of_sets.attr && this_leaf->number_of_sets)
        return mode;
    if (attr == &dev_attr_size.attr && this_leaf->size)
        return mode;
    if (attr == &dev_attr_write_policy.attr && (this_leaf->attributes & CACHE_WRITE_POLICY_MASK))
        return mode;
    if (attr == &dev_attr_allocation_policy.attr && (this_leaf->attributes & CACHE_ALLOCATE_POLICY_MASK))
        return mode;
    if (attr == &dev_attr_physical_line_partition.attr && this_leaf->physical_line_partition)
        return mode;
    return 0;
}

static const attribute_group cache_default_group = {
    .is_visible = cache_default_attrs_is_visible,
    .attrs = cache_default_attrs,
};
static const attribute_group *cache_default_groups[] = {&cache_default_group, nullptr};

// Also serves as the error path of cpu_cache_sysfs_init and cache_add_dev, so it copes with a
// missing index array, empty slots and a missing parent. The index devices go before the "cache"
// device they hang from.
static void cpu_cache_sysfs_exit(unsigned int cpu)
{
    if (!per_cpu_index_dev(cpu))
        goto out;
    for (unsigned int i = 0; i < cache_leaves(cpu); i++) {
        device *ci_dev = per_cache_index_dev(cpu, i);
        if (!ci_dev)
            continue;
        device_unregister(ci_dev);
    }
    kfree(per_cpu_index_dev(cpu));
    per_cpu_index_dev(cpu) = nullptr;
out:
    if (per_cpu_cache_dev(cpu))
        device_unregister(per_cpu_cache_dev(cpu));
    per_cpu_cache_dev(cpu) = nullptr;
}

static int cpu_cache_sysfs_init(unsigned int cpu)
{
    device *dev = get_cpu_device(cpu);
    if (!per_cpu_cacheinfo(cpu))
        return -ENOENT;
    per_cpu_cache_dev(cpu) = cpu_device_create(dev, nullptr, nullptr, "cache");
    if (IS_ERR(per_cpu_cache_dev(cpu))) {
        int err = (int)PTR_ERR(per_cpu_cache_dev(cpu));
        // The error pointer is replaced because cpu_cache_sysfs_exit tests only for null and would
        // try to unregister it.
        per_cpu_cache_dev(cpu) = nullptr;
        return err;
    }
    per_cpu_index_dev(cpu) = (device **)kcalloc(cache_leaves(cpu), sizeof(device *), GFP_KERNEL);
    if (!per_cpu_index_dev(cpu)) {
        cpu_cache_sysfs_exit(cpu);
        return -ENOMEM;
    }
    return 0;
}

static int cache_add_dev(unsigned int cpu)
{
    int rc = cpu_cache_sysfs_init(cpu);
    if (unlikely(rc < 0))
        return rc;
    device *parent = per_cpu_cache_dev(cpu);
    for (unsigned int i = 0; i < cache_leaves(cpu); i++) {
        cacheinfo *this_leaf = per_cpu_cacheinfo_idx(cpu, i);
        // A hidden leaf is merely skipped, while a leaf without a type ends the loop. Names keep
        // the array index, so hiding leaf 1 of three leaves index0 and index2.
        if (this_leaf->disable_sysfs)
            continue;
        if (this_leaf->type == CACHE_TYPE_NOCACHE)
            break;
        device *ci_dev = cpu_device_create(parent, this_leaf, cache_default_groups, "index%1u", i);
        if (IS_ERR(ci_dev)) {
            rc = (int)PTR_ERR(ci_dev);
            cpu_cache_sysfs_exit(cpu);
            return rc;
        }
        per_cache_index_dev(cpu, i) = ci_dev;
    }
    // Set only once the devices exist; cacheinfo_cpu_pre_down relies on the bit to know there is
    // something to remove.
    cpumask_set_cpu(cpu, &cache_dev_map);
    return 0;
}

static int cacheinfo_cpu_online(unsigned int cpu)
{
    int rc = detect_cache_attributes(cpu);
    if (rc)
        return rc;
    rc = cache_add_dev(cpu);
    // cache_add_dev has already removed its own devices on failure, so only the sharing maps are
    // left to undo.
    if (rc)
        free_cache_attributes(cpu);
    return rc;
}

static int cacheinfo_cpu_pre_down(unsigned int cpu)
{
    // Devices are removed before the maps change, since their files read those maps. A CPU without
    // the bit goes straight to leaving the maps.
    if (cpumask_test_and_clear_cpu(cpu, &cache_dev_map))
        cpu_cache_sysfs_exit(cpu);
    free_cache_attributes(cpu);
    return 0;
}

static int __init cacheinfo_sysfs_init(void)
{
    // Setting up the state also runs the online callback for CPUs that are already up, so those
    // started before this initcall get their directories too.
    return cpuhp_setup_state(CPUHP_AP_BASE_CACHEINFO_ONLINE, "base/cacheinfo:online", cacheinfo_cpu_online,
                             cacheinfo_cpu_pre_down);
}
device_initcall(cacheinfo_sysfs_init);
