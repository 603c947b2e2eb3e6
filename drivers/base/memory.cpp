// Memory blocks: physical memory seen in block-sized pieces (one section
// each), every piece a device of the system subsystem "memory". Boot memory
// gets its blocks at start-up, online; the hot-plug code adds and removes
// blocks for the ranges it brings, and user space moves a block between
// online and offline through its "state" file.
#include <ovrel/memory.h>
#include <ovrel/device/bus.h>
#include <ovrel/mmzone.h>
#include <ovrel/sparse.h>
#include <ovrel/topology.h>
#include <ovrel/xarray.h>
#include <ovrel/sysfs.h>
#include <ovrel/string_helpers.h>
#include <ovrel/string.h>
#include <ovrel/slab.h>
#include <ovrel/bug.h>
#include <ovrel/panic.h>
#include <ovrel/printk.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/log2.h>

// Turns sections of physical memory into registered devices and finds them again by a block id,
// the section number divided by the sections per block. Creation stores each registered block in
// an index; lookups, range walks and removal go through that index and take a device reference
// that has to be dropped again. A write to a block's state file passes through the driver core
// into the online and offline callbacks, which share one state change. memory_dev_init() sets the
// divisor, so it must run before any address is converted to a block id. Groups have their own
// index and hold their blocks on a member list.
#define MEMORY_CLASS_NAME "memory"

// Indexed by the MMOP_ value itself: mhp_online_type_from_str() returns the slot number as the
// type, and auto_online_blocks_show() uses the type as the slot. A new type needs its string here,
// since a gap would hand a null pointer to sysfs_streq().
static const char *const online_type_to_str[] = {
    [MMOP_OFFLINE] = "offline",
    [MMOP_ONLINE] = "online",
    [MMOP_ONLINE_KERNEL] = "online_kernel",
    [MMOP_ONLINE_MOVABLE] = "online_movable",
};

// Hot-added memory stays offline until user space or this setting says
// otherwise.
int mhp_default_online_type = MMOP_OFFLINE;

int mhp_online_type_from_str(const char *str)
{
    for (int i = 0; i < (int)ARRAY_SIZE(online_type_to_str); i++) {
        // sysfs_streq() tolerates one trailing newline, so the text that echo writes matches. The
        // rest must be equal: "online" does not match "online_kernel".
        if (sysfs_streq(str, online_type_to_str[i]))
            return i;
    }
    return -EINVAL;
}

// Sections per block, zero until memory_dev_init() sets it. The id helpers below divide by it, so
// converting an address earlier would divide by zero.
static unsigned long block_sections;

// Integer division puts neighbouring sections into one block: with 4 sections per block, sections
// 8 to 11 would all give id 2. With the block size used here the divisor is 1, and the id equals
// the section number.
static inline unsigned long memory_block_id(unsigned long section_nr)
{
    return section_nr / block_sections;
}

static inline unsigned long pfn_to_block_id(unsigned long pfn)
{
    return memory_block_id(pfn_to_section_nr(pfn));
}

static inline unsigned long phys_to_block_id(unsigned long phys)
{
    return pfn_to_block_id(phys >> PAGE_SHIFT);
}

static inline unsigned long memory_block_nr_pages(void)
{
    return memory_block_size_bytes() >> PAGE_SHIFT;
}

static int memory_subsys_online(device *dev);
static int memory_subsys_offline(device *dev);

static const bus_type memory_subsys = {
    .name = MEMORY_CLASS_NAME,
    .dev_name = MEMORY_CLASS_NAME,
    .online = memory_subsys_online,
    .offline = memory_subsys_offline,
};

// Block id to block; the reference the index holds is the registration's.
static DEFINE_XARRAY(block_index);

// Memory groups by id; dynamic groups carry the mark below.
static DEFINE_XARRAY_FLAGS(group_index, XA_FLAGS_ALLOC);
// Lets walk_dynamic_memory_groups() search for dynamic groups directly in the array, without
// looking at the static ones.
#define MEMORY_GROUP_MARK_DYNAMIC XA_MARK_1

static BLOCKING_NOTIFIER_HEAD(memory_chain);

int register_memory_notifier(notifier_block *nb)
{
    return blocking_notifier_chain_register(&memory_chain, nb);
}

void unregister_memory_notifier(notifier_block *nb)
{
    blocking_notifier_chain_unregister(&memory_chain, nb);
}

int memory_notify(unsigned long val, void *v)
{
    return blocking_notifier_call_chain(&memory_chain, val, v);
}

// The value must be a power of two and at least MIN_MEMORY_BLOCK_SIZE, or memory_dev_init()
// panics. The alignment checks, the page counts and block_sections derive from it, so it must not
// change once blocks exist.
unsigned long memory_block_size_bytes(void)
{
    return MIN_MEMORY_BLOCK_SIZE;
}

static memory_block *to_memory_block(device *dev)
{
    return container_of(dev, memory_block, dev);
}

// Runs when the last reference is dropped, so a block that a lookup returned stays valid after its
// removal until the finder calls put_device(). kfree() gets the enclosing block, which is why
// blocks must come from kzalloc().
static void memory_block_release(device *dev)
{
    kfree(to_memory_block(dev));
}

// ---- per-block files -------------------------------------------------------

static ssize_t phys_index_show(device *dev, device_attribute *attr, char *buf)
{
    memory_block *mem = to_memory_block(dev);
    // The id is printed in hexadecimal, padded to eight digits: block 26 reads 0000001a.
    return sysfs_emit(buf, "%08lx\n", memory_block_id(mem->first_section));
}

// Every block can be asked to go; whether it can is decided when asked.
static ssize_t removable_show(device *dev, device_attribute *attr, char *buf)
{
    return sysfs_emit(buf, "%d\n", 1);
}

static ssize_t state_show(device *dev, device_attribute *attr, char *buf)
{
    memory_block *mem = to_memory_block(dev);
    const char *output;

    switch (mem->state) {
    case MEM_ONLINE:
        output = "online";
        break;
    case MEM_OFFLINE:
        output = "offline";
        break;
    case MEM_GOING_OFFLINE:
        output = "going-offline";
        break;
    default:
        WARN_ON(1);
        return sysfs_emit(buf, "ERROR-UNKNOWN-%ld\n", (long)mem->state);
    }
    return sysfs_emit(buf, "%s\n", output);
}

// Moving pages into and out of the allocator is the hot-plug code's work;
// this system has none, so boot memory stays where it is and only a block
// that could never be offlined is refused as such.
static int memory_block_online(memory_block *mem)
{
    return -EOPNOTSUPP;
}

static int memory_block_offline(memory_block *mem)
{
    // a block spanning several zones (or nodes) cannot be offlined
    if (!mem->zone)
        return -EINVAL;
    return -EOPNOTSUPP;
}

static int memory_block_action(memory_block *mem, unsigned long action)
{
    switch (action) {
    case MEM_ONLINE:
        return memory_block_online(mem);
    case MEM_OFFLINE:
        return memory_block_offline(mem);
    default:
        WARN(1, "%s(%ld, %ld) unknown action: %ld\n", __func__, (long)mem->first_section,
             (long)block_sections, (long)action);
        return -EINVAL;
    }
}

// Moves a block to to_state, or leaves it as it was. The block must be in from_state_req, so a
// block in the middle of another change is refused with -EINVAL.
static int memory_block_change_state(memory_block *mem, unsigned long to_state,
                                     unsigned long from_state_req)
{
    if (mem->state != from_state_req)
        return -EINVAL;
    // The intermediate state is visible through state_show() while the action runs. Going online
    // has no such step, so there the block shows its old state until the action is done.
    if (to_state == MEM_OFFLINE)
        mem->state = MEM_GOING_OFFLINE;

    int ret = memory_block_action(mem, to_state);
    // A failed action restores the old state. Offlining an online block with one zone goes from
    // MEM_ONLINE to MEM_GOING_OFFLINE, gets -EOPNOTSUPP from memory_block_offline(), and ends at
    // MEM_ONLINE again.
    mem->state = ret ? from_state_req : to_state;
    return ret;
}

static int memory_subsys_online(device *dev)
{
    memory_block *mem = to_memory_block(dev);

    // Being online already counts as success; without this test the from-state check in
    // memory_block_change_state() would turn it into -EINVAL.
    if (mem->state == MEM_ONLINE)
        return 0;
    // a plain device_online() asks for the default kind
    if (mem->requested_online_type == MMOP_OFFLINE)
        mem->requested_online_type = MMOP_ONLINE;

    int ret = memory_block_change_state(mem, MEM_ONLINE, MEM_OFFLINE);
    // The request holds for one attempt, whether it succeeds or not. MMOP_OFFLINE doubles as "no
    // kind asked for", so the next plain device_online() gets the default kind again.
    mem->requested_online_type = MMOP_OFFLINE;
    return ret;
}

static int memory_subsys_offline(device *dev)
{
    memory_block *mem = to_memory_block(dev);

    if (mem->state == MEM_OFFLINE)
        return 0;
    return memory_block_change_state(mem, MEM_OFFLINE, MEM_ONLINE);
}

// Parses the word before taking the hot-plug lock, so a misspelt one is refused without waiting.
// The state itself changes in the subsystem callbacks, which the driver core calls from
// device_online() and device_offline().
static ssize_t state_store(device *dev, device_attribute *attr, const char *buf, size_t count)
{
    memory_block *mem = to_memory_block(dev);
    int online_type = mhp_online_type_from_str(buf);
    if (online_type < 0)
        return -EINVAL;

    int ret = lock_device_hotplug_sysfs();
    // On a nonzero result the lock is not held, so this path must not reach the unlock below.
    if (ret)
        return ret;

    switch (online_type) {
    case MMOP_ONLINE_KERNEL:
    case MMOP_ONLINE_MOVABLE:
    case MMOP_ONLINE:
        // the subsystem's online reads the kind from the block
        mem->requested_online_type = online_type;
        ret = device_online(&mem->dev);
        break;
    case MMOP_OFFLINE:
        ret = device_offline(&mem->dev);
        break;
    default:
        ret = -EINVAL;
    }
    unlock_device_hotplug();

    if (ret < 0)
        return ret;
    // A positive result is no error code, and returned as it is it would look to the writer like a
    // count of bytes taken. It becomes -EINVAL; only zero reports the whole write as consumed.
    if (ret)
        return -EINVAL;
    return (ssize_t)count;
}

// Several devices may describe one memory range; this system has one.
static ssize_t phys_device_show(device *dev, device_attribute *attr, char *buf)
{
    return sysfs_emit(buf, "%d\n", 0);
}

static ssize_t valid_zones_show(device *dev, device_attribute *attr, char *buf)
{
    memory_block *mem = to_memory_block(dev);

    // An online block has one zone, or none when it spans several. An
    // offline one would be placed by the hot-plug zone policy, which this
    // system does not have: no zone could take it.
    if (mem->state == MEM_ONLINE && mem->zone)
        return sysfs_emit(buf, "%s\n", mem->zone->name);
    return sysfs_emit(buf, "%s\n", "none");
}

static DEVICE_ATTR_RO(phys_index);
static DEVICE_ATTR_RW(state);
static DEVICE_ATTR_RO(phys_device);
static DEVICE_ATTR_RO(removable);
static DEVICE_ATTR_RO(valid_zones);

static attribute *memory_memblk_attrs[] = {
    &dev_attr_phys_index.attr,
    &dev_attr_state.attr,
    &dev_attr_phys_device.attr,
    &dev_attr_removable.attr,
    &dev_attr_valid_zones.attr,
    nullptr,
};

static const attribute_group memory_memblk_attr_group = {
    .attrs = memory_memblk_attrs,
};

static const attribute_group *memory_memblk_attr_groups[] = {
    &memory_memblk_attr_group,
    nullptr,
};

// ---- subsystem-root files --------------------------------------------------

static ssize_t block_size_bytes_show(device *dev, device_attribute *attr, char *buf)
{
    return sysfs_emit(buf, "%lx\n", memory_block_size_bytes());
}

static DEVICE_ATTR_RO(block_size_bytes);

static ssize_t auto_online_blocks_show(device *dev, device_attribute *attr, char *buf)
{
    // The setting indexes the table without a range check, so code that assigns it must use a
    // valid MMOP_ value. The store function below ensures this by accepting only words from the
    // same table.
    return sysfs_emit(buf, "%s\n", online_type_to_str[mhp_default_online_type]);
}

static ssize_t auto_online_blocks_store(device *dev, device_attribute *attr, const char *buf,
                                        size_t count)
{
    int online_type = mhp_online_type_from_str(buf);
    if (online_type < 0)
        return -EINVAL;
    mhp_default_online_type = online_type;
    return (ssize_t)count;
}

static DEVICE_ATTR_RW(auto_online_blocks);

static attribute *memory_root_attrs[] = {
    &dev_attr_block_size_bytes.attr,
    &dev_attr_auto_online_blocks.attr,
    nullptr,
};

static const attribute_group memory_root_attr_group = {
    .attrs = memory_root_attrs,
};

static const attribute_group *memory_root_attr_groups[] = {
    &memory_root_attr_group,
    nullptr,
};

// ---- blocks ----------------------------------------------------------------

memory_block *find_memory_block_by_id(unsigned long block_id)
{
    auto *mem = (memory_block *)xa_load(&block_index, block_id);
    // The reference passes to the caller, who must drop it with put_device(). An id without a
    // block gives null and takes no reference.
    if (mem)
        get_device(&mem->dev);
    return mem;
}

memory_block *find_memory_block(unsigned long section_nr)
{
    return find_memory_block_by_id(memory_block_id(section_nr));
}

// Registers the block and then enters it in the index. On failure the block is given up here
// through its release function, so the caller must neither use nor free it afterwards.
static int __add_memory_block(memory_block *memory)
{
    memory->dev.bus = &memory_subsys;
    // The id is also the key in block_index, while lookups use the full unsigned long, so block
    // ids have to fit in 32 bits.
    memory->dev.id = (u32)memory_block_id(memory->first_section);
    memory->dev.release = memory_block_release;
    memory->dev.groups = memory_memblk_attr_groups;
    // Keeps the driver core's own flag in step with the block state from the start, as
    // device_online() and device_offline() work from that flag.
    memory->dev.offline = memory->state == MEM_OFFLINE;

    int ret = device_register(&memory->dev);
    if (ret) {
        // After a failed device_register() the device still holds its first reference; dropping it
        // runs memory_block_release(). A direct kfree() would skip the driver core's own cleanup.
        put_device(&memory->dev);
        return ret;
    }
    void *old = xa_store(&block_index, memory->dev.id, memory, GFP_KERNEL);
    if (xa_is_err(old)) {
        ret = xa_err(old);
        // A block that is missing from the index could not be found for removal later, so its
        // registration is undone.
        device_unregister(&memory->dev);
    }
    return ret;
}

// The one zone of node nid that the block's pages fall in, or null when
// several zones of the node meet it.
static zone *early_node_zone_for_memory_block(memory_block *mem, int nid)
{
    const unsigned long start_pfn = section_nr_to_pfn(mem->first_section);
    const unsigned long end_pfn = start_pfn + memory_block_nr_pages();
    pglist_data *pgdat = NODE_DATA(nid);
    zone *matching_zone = nullptr;

    if (!pgdat)
        return nullptr;
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        zone *z = &pgdat->node_zones[i];
        if (!populated_zone(z))
            continue;
        // Both ranges exclude their end. A zone that ends at pfn 0x8000 does not meet a block that
        // starts at 0x8000, and neither does a zone that starts where the block ends.
        if (z->zone_start_pfn >= end_pfn || zone_end_pfn(z) <= start_pfn)
            continue;
        // A second match settles the answer: no single zone covers the block, and a null zone is
        // what makes memory_block_offline() refuse it.
        if (matching_zone)
            return nullptr;
        matching_zone = z;
    }
    return matching_zone;
}

// Records the node, and for boot memory the zone. A block first seen on node 0 gets that node's
// zone; if node 1 then claims it too, the zone becomes null and nid becomes 1. Hot-plugged blocks
// get only the nid here.
void memory_block_add_nid(memory_block *mem, int nid, enum meminit_context context)
{
    // Must compare with the old nid before it is overwritten below. Repeating the same node
    // changes nothing, so a block is not mistaken for one that spans nodes.
    if (context == MEMINIT_EARLY && mem->nid != nid) {
        // A block of boot memory on one node gets that node's single zone;
        // a second node means it spans nodes and can never be offlined.
        if (mem->nid == NUMA_NO_NODE)
            mem->zone = early_node_zone_for_memory_block(mem, nid);
        else
            mem->zone = nullptr;
    }
    // with several nodes the last one wins
    mem->nid = nid;
}

static int add_memory_block(unsigned long block_id, unsigned long state,
                            unsigned long self_memmap_pages, memory_group *group)
{
    memory_block *mem = find_memory_block_by_id(block_id);
    if (mem) {
        // The lookup was only a test for existence, so its reference goes back at once.
        put_device(&mem->dev);
        return -EEXIST;
    }
    mem = (memory_block *)kzalloc(sizeof(*mem), GFP_KERNEL);
    if (!mem)
        return -ENOMEM;

    mem->first_section = block_id * block_sections;
    mem->state = state;
    // NUMA_NO_NODE marks a block that no node has claimed; memory_block_add_nid() relies on it to
    // recognise the first node.
    mem->nid = NUMA_NO_NODE;
    mem->self_memmap_pages = self_memmap_pages;
    INIT_LIST_HEAD(&mem->group_link);

    int ret = __add_memory_block(mem);
    // No kfree() here: __add_memory_block() has already released the block.
    if (ret)
        return ret;

    // The block joins the group only once it is registered and indexed, so the error paths above
    // have no list entry to undo.
    if (group) {
        mem->group = group;
        list_add(&mem->group_link, &group->members);
    }
    return 0;
}

// Expects the caller to hold a reference from find_memory_block_by_id() and uses it up. The block
// may be freed on return and must not be touched after that.
static void remove_memory_block(memory_block *memory)
{
    if (WARN_ON_ONCE(memory->dev.bus != &memory_subsys))
        return;

    // Leaves the index first, so that new lookups no longer find a block that is being taken
    // apart.
    WARN_ON(xa_erase(&block_index, memory->dev.id) == nullptr);
    if (memory->group) {
        list_del(&memory->group_link);
        memory->group = nullptr;
    }
    // drop the lookup reference of the caller
    put_device(&memory->dev);
    // Drops the registration's reference, which kept the block alive through the put_device()
    // above.
    device_unregister(&memory->dev);
}

// Node links of a block being removed; see the node devices.
void unregister_memory_block_under_nodes(memory_block *mem_blk);

// Creates offline blocks for a hot-added range, all or none: if one fails, those made before it
// are removed again.
int create_memory_block_devices(unsigned long start, unsigned long size,
                                unsigned long vmemmap_pages, memory_group *group)
{
    const unsigned long start_block_id = phys_to_block_id(start);
    unsigned long end_block_id = phys_to_block_id(start + size);
    unsigned long block_id;
    int ret = 0;

    if (WARN_ON_ONCE(!IS_ALIGNED(start, memory_block_size_bytes()) ||
                     !IS_ALIGNED(size, memory_block_size_bytes())))
        return -EINVAL;

    for (block_id = start_block_id; block_id != end_block_id; block_id++) {
        ret = add_memory_block(block_id, MEM_OFFLINE, vmemmap_pages, group);
        if (ret)
            break;
        // the descriptors live at the start of the first block
        vmemmap_pages = 0;
    }
    if (ret) {
        // The failing block is left out of the rollback, since on -EEXIST it belongs to someone
        // else. If blocks 8 to 11 are wanted and 10 fails, 8 and 9 are removed.
        end_block_id = block_id;
        for (block_id = start_block_id; block_id != end_block_id; block_id++) {
            memory_block *mem = find_memory_block_by_id(block_id);
            if (WARN_ON_ONCE(!mem))
                continue;
            remove_memory_block(mem);
        }
    }
    return ret;
}

void remove_memory_block_devices(unsigned long start, unsigned long size)
{
    const unsigned long start_block_id = phys_to_block_id(start);
    const unsigned long end_block_id = phys_to_block_id(start + size);

    if (WARN_ON_ONCE(!IS_ALIGNED(start, memory_block_size_bytes()) ||
                     !IS_ALIGNED(size, memory_block_size_bytes())))
        return;

    for (unsigned long block_id = start_block_id; block_id != end_block_id; block_id++) {
        memory_block *mem = find_memory_block_by_id(block_id);
        if (WARN_ON_ONCE(!mem))
            continue;
        // The node links go while the block is still registered, because they are removed by the
        // names of both devices.
        unregister_memory_block_under_nodes(mem);
        remove_memory_block(mem);
    }
}

int __init memory_dev_init(void)
{
    const unsigned long block_sz = memory_block_size_bytes();

    // a block is a whole number of sections
    if (block_sz < MIN_MEMORY_BLOCK_SIZE || !is_power_of_2(block_sz))
        panic("Memory block size not suitable: 0x%lx\n", block_sz);
    // The block size equals MIN_MEMORY_BLOCK_SIZE at present, so this gives 1. It has to be set
    // before the first add_memory_block() below, which computes ids and first sections with it.
    block_sections = block_sz / MIN_MEMORY_BLOCK_SIZE;

    int ret = subsys_system_register(&memory_subsys, memory_root_attr_groups);
    if (ret)
        panic("%s() failed to register subsystem: %d\n", __func__, ret);

    // Boot memory: a block for every run of sections of which at least one
    // is present.
    for (unsigned long nr = 0; mem_section && nr <= highest_present_section;
         nr += block_sections) {
        bool present = false;
        // One present section is enough for the whole block to exist, so a block may contain
        // sections without memory.
        for (unsigned long i = 0; i < block_sections; i++)
            present |= present_section(__nr_to_section(nr + i));
        if (!present)
            continue;
        // Boot memory is in use already, so its blocks start online, with no group and no pages
        // set aside for descriptors. Their node and zone are filled in later, when the nodes are
        // registered.
        ret = add_memory_block(memory_block_id(nr), MEM_ONLINE, 0, nullptr);
        if (ret)
            panic("%s() failed to add memory block: %d\n", __func__, ret);
    }
    return 0;
}

int walk_memory_blocks(unsigned long start, unsigned long size, void *arg,
                       walk_memory_blocks_func_t func)
{
    if (!size)
        return 0;

    const unsigned long start_block_id = phys_to_block_id(start);
    // Uses the last byte, not the end, because the loop includes its last id. A range of exactly
    // one block from address 0 ends in block 0; without the subtraction block 1 would be visited
    // too.
    const unsigned long end_block_id = phys_to_block_id(start + size - 1);
    int ret = 0;

    for (unsigned long block_id = start_block_id; block_id <= end_block_id; block_id++) {
        memory_block *mem = find_memory_block_by_id(block_id);
        // Holes are normal here, so a missing block is skipped without a warning, unlike in the
        // removal loops above.
        if (!mem)
            continue;
        // The reference from the lookup covers just this call; a callback that keeps the block
        // must take its own. A nonzero result ends the walk and is returned.
        ret = func(mem, arg);
        put_device(&mem->dev);
        if (ret)
            break;
    }
    return ret;
}

// Carries the caller's function and argument through the single data pointer that
// bus_for_each_dev() offers.
struct for_each_memory_block_cb_data {
    walk_memory_blocks_func_t func;
    void *arg;
};

static int for_each_memory_block_cb(device *dev, void *data)
{
    auto *cb_data = (for_each_memory_block_cb_data *)data;
    return cb_data->func(to_memory_block(dev), cb_data->arg);
}

int for_each_memory_block(void *arg, walk_memory_blocks_func_t func)
{
    for_each_memory_block_cb_data cb_data = {
        .func = func,
        .arg = arg,
    };
    return bus_for_each_dev(&memory_subsys, nullptr, &cb_data, for_each_memory_block_cb);
}

// ---- memory groups ---------------------------------------------------------

static int memory_group_register(memory_group data, bool dynamic)
{
    if (data.nid < 0 || data.nid >= MAX_NUMNODES || !node_possible(data.nid))
        return -EINVAL;

    auto *new_group = (memory_group *)kzalloc(sizeof(memory_group), GFP_KERNEL);
    if (!new_group)
        return -ENOMEM;
    *new_group = data;
    // The copied list head cannot serve: an empty list points at itself, and this one has a new
    // address.
    INIT_LIST_HEAD(&new_group->members);
    new_group->dynamic = dynamic;

    u32 mgid;
    // The 31-bit limit keeps ids within a non-negative int, so the return value can carry either
    // an id or a negative error. Id 0 is valid.
    int ret = xa_alloc(&group_index, &mgid, new_group, xa_limit_31b, GFP_KERNEL);
    if (ret) {
        kfree(new_group);
        return ret;
    }
    if (dynamic)
        xa_set_mark(&group_index, mgid, MEMORY_GROUP_MARK_DYNAMIC);
    return (int)mgid;
}

int memory_group_register_static(int nid, unsigned long max_pages)
{
    if (!max_pages)
        return -EINVAL;
    memory_group data = {};
    data.nid = nid;
    data.page_limit = max_pages;
    return memory_group_register(data, false);
}

int memory_group_register_dynamic(int nid, unsigned long unit_pages)
{
    // A unit must hold at least one whole block. If a block had 0x8000 pages, 0x8000 and 0x10000
    // would pass, while 0x4000 is too small and 0xc000 is no power of two.
    if (!unit_pages || !is_power_of_2(unit_pages) ||
        unit_pages < (memory_block_size_bytes() >> PAGE_SHIFT))
        return -EINVAL;
    memory_group data = {};
    data.nid = nid;
    data.unit_size_pages = unit_pages;
    return memory_group_register(data, true);
}

int memory_group_unregister(int mgid)
{
    if (mgid < 0)
        return -EINVAL;

    auto *group = (memory_group *)xa_load(&group_index, (unsigned long)mgid);
    if (!group)
        return -EINVAL;
    // Member blocks point back at the group, so it cannot be freed before they are removed.
    if (!list_empty(&group->members))
        return -EBUSY;
    xa_erase(&group_index, (unsigned long)mgid);
    kfree(group);
    return 0;
}

memory_group *memory_group_find_by_id(int mgid)
{
    if (mgid < 0)
        return nullptr;
    return (memory_group *)xa_load(&group_index, (unsigned long)mgid);
}

// Calls func for the dynamic groups of one node, or of every node when nid is NUMA_NO_NODE,
// leaving out excluded. The first nonzero result stops the walk and is returned.
int walk_dynamic_memory_groups(int nid, walk_memory_groups_func_t func, memory_group *excluded,
                               void *arg)
{
    unsigned long index = 0;
    int ret = 0;

    // xa_find() stores the position of its hit in index, and xa_find_after() continues behind it.
    // The loop body must therefore leave index alone.
    for (auto *group = (memory_group *)xa_find(&group_index, &index, ULONG_MAX,
                                               MEMORY_GROUP_MARK_DYNAMIC);
         group; group = (memory_group *)xa_find_after(&group_index, &index, ULONG_MAX,
                                                      MEMORY_GROUP_MARK_DYNAMIC)) {
        if (group == excluded)
            continue;
        if (nid != NUMA_NO_NODE && group->nid != nid)
            continue;
        ret = func(group, arg);
        if (ret)
            break;
    }
    return ret;
}
