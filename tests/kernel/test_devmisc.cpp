// Small services of the driver core in the image: attribute containers and
// transport classes over a fake class, SoC devices and their matching, a
// node's memory-side caches and access classes, memory groups and blocks.
#include <ovrel/device.h>
#include <ovrel/device/bus.h>
#include <ovrel/attribute_container.h>
#include <ovrel/transport_class.h>
#include <ovrel/sys_soc.h>
#include <ovrel/node.h>
#include <ovrel/memory.h>
#include <ovrel/kernfs.h>
#include <ovrel/sysfs.h>
#include <ovrel/errno.h>
#include <ovrel/err.h>
#include <ovrel/ktest.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>

// The lookup takes a reference that is dropped at once, so callers get only a yes or no. A null
// directory counts as having no file: a check that a file exists then fails instead of crashing,
// while a negated check passes.
static bool has_file(kernfs_node *dir, const char *name)
{
    if (!dir)
        return false;
    kernfs_node *kn = kernfs_find_and_get_ns(dir, name, nullptr);
    if (kn)
        kernfs_put(kn);
    // After the put the pointer is only compared with null, not followed.
    return kn != nullptr;
}

// ---- a fake transport: devices "ktt-N" carry a "link" class device ----------

struct ktt_counts {
    // Shared by the callbacks below and zeroed at the start of the lifecycle test. anon_configure
    // counts the configure calls that came without a class device.
    int setup, configure, remove, anon_configure;
};
static ktt_counts ktt;

static int ktt_setup(transport_container *tc, device *dev, device *cdev)
{
    ktt.setup++;
    return 0;
}
// Serves both ktt_class and the anonymous class. The anonymous one has no class device to pass, so
// a null cdev tells the two kinds of call apart.
static int ktt_configure(transport_container *tc, device *dev, device *cdev)
{
    if (cdev)
        ktt.configure++;
    else
        ktt.anon_configure++;
    return 0;
}
static int ktt_remove(transport_container *tc, device *dev, device *cdev)
{
    ktt.remove++;
    return 0;
}

static transport_class ktt_class = {
    .class_ = {.name = "ktt_link"},
    .setup = ktt_setup,
    .configure = ktt_configure,
    .remove = ktt_remove,
};
// It has no callbacks, so its container adds a second class device without changing the counts in
// ktt.
static transport_class ktt_class2 = {
    .class_ = {.name = "ktt_link2"},
};

// Compares the first four characters only: "ktt-0" and "ktt-1" match, "ktx-0" and "ktrmem-0" do
// not.
static int ktt_match(attribute_container *cont, device *dev)
{
    return !strncmp(dev_name(dev), "ktt-", 4);
}

static ssize_t speed_show(device *dev, device_attribute *attr, char *buf)
{
    return sysfs_emit(buf, "100\n");
}
static DEVICE_ATTR_RO(speed);
static attribute *ktt_attrs[] = {&dev_attr_speed.attr, nullptr};
static const attribute_group ktt_group = {.attrs = ktt_attrs};
static ssize_t drops_show(device *dev, device_attribute *attr, char *buf)
{
    return sysfs_emit(buf, "0\n");
}
static DEVICE_ATTR_RO(drops);
static attribute *ktt_stat_attrs[] = {&dev_attr_drops.attr, nullptr};
// A group with a name becomes a subdirectory, so has_file finds "statistics" as an entry beside
// "speed".
static const attribute_group ktt_stats = {.name = "statistics", .attrs = ktt_stat_attrs};
// A container can take its files as a null-terminated list of device attributes, as here, or as a
// group like ktt_group. The lifecycle test uses one way for each container.
static device_attribute *ktt2_attrs[] = {&dev_attr_speed, nullptr};

// Runs when the last reference goes, so a device with this release must come from the heap.
static void ktt_dev_release(device *dev) { kfree(dev); }

// Returns a registered device, or null on failure. The caller ends its life with
// device_unregister, which also drops the initial reference.
static device *ktt_device(const char *name)
{
    auto *dev = (device *)kzalloc(sizeof(device), GFP_KERNEL);
    if (!dev)
        return nullptr;
    device_initialize(dev);
    dev->release = ktt_dev_release;
    if (dev_set_name(dev, "%s", name) || device_add(dev)) {
        // Once device_initialize has run, the memory belongs to the reference count. The put frees
        // the name as well as the device through ktt_dev_release, which is why release is set
        // before anything can fail.
        put_device(dev);
        return nullptr;
    }
    return dev;
}

// Walks one matching and one non-matching device through setup, add, configure, remove and
// destroy. The containers live on the stack, so they have to be unregistered before the function
// returns.
KTEST(devmisc_transport_class_lifecycle)
{
    transport_container tc = {};
    tc.ac.class_ = &ktt_class.class_;
    tc.ac.grp = &ktt_group;
    tc.ac.match = ktt_match;
    tc.statistics = &ktt_stats;
    transport_container tc2 = {};
    tc2.ac.class_ = &ktt_class2.class_;
    tc2.ac.attrs = ktt2_attrs;
    tc2.ac.match = ktt_match;
    anon_transport_class anon = {};
    anon.tclass.configure = ktt_configure;
    anon.container.match = ktt_match;

    ktt = {};
    // Classes go in before the containers that put devices into them, and come out after those
    // containers at the end.
    KASSERT(transport_class_register(&ktt_class) == 0);
    KASSERT(transport_class_register(&ktt_class2) == 0);
    KASSERT(attribute_container_register(&tc.ac) == 0);
    KASSERT(attribute_container_register(&tc2.ac) == 0);
    KASSERT(anon_transport_class_register(&anon) == 0);

    device *dev = ktt_device("ktt-0");
    device *other = ktt_device("ktx-0");
    KASSERT(dev && other);

    // Setup must come before add. Three containers match "ktt-0" but only ktt_class has a setup
    // callback, and "ktx-0" matches none, so the count is 1.
    transport_setup_device(dev);
    transport_setup_device(other);
    KEXPECT(ktt.setup == 1); // the anonymous class makes no class device
    KEXPECT(transport_add_device(dev) == 0);
    KEXPECT(transport_add_device(other) == 0);

    // two matching containers: two class devices named like the device,
    // each a child of it, in its own class, with its own files
    device *cdev = attribute_container_find_class_device(&tc.ac, dev);
    // The pointers from this lookup are used without a put_device, unlike the result of
    // device_find_child_by_name further down.
    device *cdev2 = attribute_container_find_class_device(&tc2.ac, dev);
    KASSERT(cdev && cdev2 && cdev != cdev2);
    KEXPECT(!strcmp(dev_name(cdev), "ktt-0") && !strcmp(dev_name(cdev2), "ktt-0"));
    KEXPECT(cdev->parent == dev && cdev2->parent == dev);
    KEXPECT(cdev->class_ == &ktt_class.class_ && cdev2->class_ == &ktt_class2.class_);
    KEXPECT(attribute_container_classdev_to_container(cdev) == &tc.ac);
    KEXPECT(device_is_registered(cdev) && device_is_registered(cdev2));
    KEXPECT(has_file(cdev->kobj.sd, "speed") && has_file(cdev->kobj.sd, "statistics"));
    KEXPECT(has_file(cdev2->kobj.sd, "speed") && !has_file(cdev2->kobj.sd, "statistics"));
    KEXPECT(!attribute_container_find_class_device(&tc.ac, other));

    transport_configure_device(dev);
    // One trigger reaches both kinds: tc passes its class device and raises configure, anon passes
    // null and raises anon_configure, and tc2 has no callback to count.
    KEXPECT(ktt.configure == 1 && ktt.anon_configure == 1);

    // a container with class devices stays registered
    KEXPECT(attribute_container_unregister(&tc.ac) == -EBUSY);

    transport_remove_device(dev);
    KEXPECT(ktt.remove == 1);
    // Remove takes the class device out of the system but leaves the object in place, so cdev can
    // still be read here. After the destroy call it must not be used.
    KEXPECT(!device_is_registered(cdev));
    transport_destroy_device(dev);
    KEXPECT(!attribute_container_find_class_device(&tc.ac, dev));
    KEXPECT(!attribute_container_find_class_device(&tc2.ac, dev));

    anon_transport_class_unregister(&anon);
    // The class devices are gone, so the unregister that gave -EBUSY above now succeeds.
    KEXPECT(attribute_container_unregister(&tc2.ac) == 0);
    KEXPECT(attribute_container_unregister(&tc.ac) == 0);
    transport_class_unregister(&ktt_class2);
    transport_class_unregister(&ktt_class);
    device_unregister(other);
    device_unregister(dev);
}

// The safe trigger stops at the first failure and undoes what was done:
// earlier class devices of the failing container and earlier containers.
static int safe_calls, undo_calls;
// safe_fn fails for this container alone. Null equals no container, so then every call succeeds.
static attribute_container *fail_cont;
static device *undone[4];

static int safe_fn(attribute_container *cont, device *dev, device *cdev)
{
    safe_calls++;
    return cont == fail_cont ? -EIO : 0;
}
static int undo_fn(attribute_container *cont, device *dev, device *cdev)
{
    // Only the first four class devices are kept, but counting goes on, so surplus undo calls show
    // up in undo_calls without writing past the array.
    if (undo_calls < 4)
        undone[undo_calls] = cdev;
    undo_calls++;
    return 0;
}

KTEST(devmisc_attribute_container_trigger_safe_undo)
{
    static class_ cls_a = {.name = "ktt_undo_a"}, cls_b = {.name = "ktt_undo_b"};
    attribute_container a = {}, b = {};
    a.class_ = &cls_a;
    a.match = ktt_match;
    b.class_ = &cls_b;
    b.match = ktt_match;
    KASSERT(class_register(&cls_a) == 0);
    KASSERT(class_register(&cls_b) == 0);
    // The walk follows registration order, so a is handled before b. The undo check below depends
    // on this.
    KASSERT(attribute_container_register(&a) == 0);
    KASSERT(attribute_container_register(&b) == 0);
    device *dev = ktt_device("ktt-1");
    KASSERT(dev);
    attribute_container_add_device(dev, nullptr);

    safe_calls = undo_calls = 0;
    // With b failing, safe_fn succeeds for a and returns -EIO for b, which makes two calls. Only
    // a's class device is then undone; the one that failed is not passed to undo_fn.
    fail_cont = &b;
    KEXPECT(attribute_container_device_trigger_safe(dev, safe_fn, undo_fn) == -EIO);
    KEXPECT(safe_calls == 2);
    KEXPECT(undo_calls == 1 && undone[0] == attribute_container_find_class_device(&a, dev));

    safe_calls = undo_calls = 0;
    fail_cont = nullptr;
    KEXPECT(attribute_container_device_trigger_safe(dev, safe_fn, undo_fn) == 0);
    KEXPECT(safe_calls == 2 && undo_calls == 0);

    // The class devices must go first, or both unregister calls would be refused as busy.
    attribute_container_remove_device(dev, nullptr);
    KEXPECT(attribute_container_unregister(&b) == 0);
    KEXPECT(attribute_container_unregister(&a) == 0);
    class_unregister(&cls_b);
    class_unregister(&cls_a);
    device_unregister(dev);
}

// ---- SoC devices ------------------------------------------------------------

KTEST(devmisc_soc_device_files_and_matching)
{
    static soc_description desc = {
        .machine = "kt-board",
        .family = "KT Family X1",
        .revision = "r2",
    };
    soc_device *soc = soc_device_register(&desc);
    KASSERT(!IS_ERR_OR_NULL(soc));
    device *dev = soc_device_to_device(soc);
    // Only the prefix is compared, because the number after it is not chosen by the test.
    KEXPECT(!strncmp(dev_name(dev), "soc", 3));
    KEXPECT(has_file(dev->kobj.sd, "machine") && has_file(dev->kobj.sd, "family") &&
            has_file(dev->kobj.sd, "revision"));
    // fields left null have no file
    KEXPECT(!has_file(dev->kobj.sd, "soc_id") && !has_file(dev->kobj.sd, "serial_number"));

    // Even "*" needs a value to match: the device has no soc_id, so this entry fails. The empty
    // entry ends each table.
    static const soc_description wants_id[] = {{.soc_id = "*"}, {}};
    static const soc_description other_family[] = {{.family = "Other*"}, {}};
    // Row 0 fails because "KT Family X1" does not fit "KT Family Y*". Row 1 fits and wins,
    // although row 2 would fit too: the first match is returned, and its data pointer comes with
    // it.
    static const soc_description table[] = {
        {.family = "KT Family Y*"},
        {.family = "KT Family*", .data = "hit"},
        {.machine = "kt-board"},
        {},
    };
    // Every field set in an entry has to match. Here "?" stands for the "o" in "kt-board" and
    // "[0-9]" for the 2 in "r2".
    static const soc_description by_revision[] = {{.machine = "kt-b?ard", .revision = "r[0-9]"}, {}};
    KEXPECT(soc_device_match(nullptr) == nullptr);
    KEXPECT(soc_device_match(wants_id) == nullptr);
    KEXPECT(soc_device_match(other_family) == nullptr);
    const soc_description *hit = soc_device_match(table);
    KEXPECT(hit == &table[1] && !strcmp((const char *)hit->data, "hit"));
    KEXPECT(soc_device_match(by_revision) == &by_revision[0]);

    soc_device_unregister(soc);
    KEXPECT(soc_device_match(table) == nullptr);
}

// ---- nodes -----------------------------------------------------------------

KTEST(devmisc_node_caches_and_access_classes)
{
    KASSERT(node_device_table[0]);
    node *n0 = node_device_table[0];

    node_cache_attrs l1 = {.indexing = NODE_CACHE_DIRECT_MAP,
                           .write_policy = NODE_CACHE_WRITE_BACK,
                           .size = 1 << 20,
                           .line_size = 64,
                           .level = 1};
    node_add_cache(0, &l1);
    // Only the size changes, from 1 MiB to 2 MiB, which shows that the level alone makes an entry
    // a duplicate.
    l1.size = 2 << 20;
    node_add_cache(0, &l1); // a duplicate level is refused
    KASSERT(n0->cache_root);
    KEXPECT(has_file(n0->dev.kobj.sd, "memory_side_cache"));
    KEXPECT(has_file(n0->cache_root->kobj.sd, "index1"));
    int caches = 0;
    // This lookup returns a counted reference, given back by put_device below.
    device *child = device_find_child_by_name(n0->cache_root, "index1");
    KASSERT(child);
    KEXPECT(has_file(child->kobj.sd, "size") && has_file(child->kobj.sd, "line_size"));
    put_device(child);
    // The list head is not an entry, so the walk stops on returning to it. Two adds at level 1
    // must leave one entry.
    for (list_head *p = n0->caches.next; p != &n0->caches; p = p->next)
        caches++;
    KEXPECT(caches == 1);

    // Node 5 is expected to be absent. The next call links node 0 to itself in access class 3,
    // which is why "node0" appears under both initiators and targets below.
    KEXPECT(register_memory_node_under_compute_node(0, 5, 0) == -ENODEV);
    KEXPECT(register_memory_node_under_compute_node(0, 0, 3) == 0);
    access_coordinate perf = {.read_bandwidth = 1000, .write_bandwidth = 900,
                              .read_latency = 80, .write_latency = 90};
    // The class number must be the 3 registered above, since the figures are looked for under
    // "access3".
    node_set_perf_attrs(0, &perf, 3);
    device *acc = device_find_child_by_name(&n0->dev, "access3");
    KASSERT(acc);
    kernfs_node *init = kernfs_find_and_get_ns(acc->kobj.sd, "initiators", nullptr);
    kernfs_node *targ = kernfs_find_and_get_ns(acc->kobj.sd, "targets", nullptr);
    KEXPECT(has_file(init, "read_bandwidth") && has_file(init, "write_latency"));
    KEXPECT(has_file(init, "node0") && has_file(targ, "node0"));
    // has_file accepts null, so a missing directory fails the checks above and still arrives here,
    // where there is no reference to drop.
    if (init)
        kernfs_put(init);
    if (targ)
        kernfs_put(targ);
    put_device(acc);
}

// ---- memory groups and blocks ----------------------------------------------

static int count_group(memory_group *group, void *arg)
{
    (*(int *)arg)++;
    // Zero lets the walk go on, so the count covers all groups visited and the walker itself
    // returns 0.
    return 0;
}

static int count_block(memory_block *mem, void *arg)
{
    (*(int *)arg)++;
    return 0;
}

KTEST(devmisc_memory_groups_and_blocks)
{
    // Dynamic groups are sized in pages, so the block size is converted from bytes.
    const unsigned long block_pages = memory_block_size_bytes() >> PAGE_SHIFT;

    // A page limit of zero is refused. In the next call 16 pages are fine, as the node 0
    // registration below shows, so it is the node number that is refused.
    KEXPECT(memory_group_register_static(0, 0) == -EINVAL);
    KEXPECT(memory_group_register_static(MAX_NUMNODES - 1, 16) == -EINVAL);
    // A dynamic unit has to be a power of two and at least one block: half a block is too small
    // and three blocks are no power of two, while one and two blocks are accepted below.
    KEXPECT(memory_group_register_dynamic(0, block_pages / 2) == -EINVAL);
    KEXPECT(memory_group_register_dynamic(0, block_pages * 3) == -EINVAL);
    int s = memory_group_register_static(0, 16);
    int d1 = memory_group_register_dynamic(0, block_pages);
    int d2 = memory_group_register_dynamic(0, block_pages * 2);
    // Valid ids start at 0 and errors are negative, so the sign separates them.
    KASSERT(s >= 0 && d1 >= 0 && d2 >= 0);
    KEXPECT(memory_group_find_by_id(d1) && memory_group_find_by_id(d1)->dynamic);

    int n = 0;
    // The static group s is on the same node but is not visited, leaving d1 and d2.
    KEXPECT(walk_dynamic_memory_groups(0, count_group, nullptr, &n) == 0 && n == 2);
    n = 0;
    // NUMA_NO_NODE removes the node filter, and the third argument names a group to leave out.
    // Without d2 only d1 is counted.
    KEXPECT(walk_dynamic_memory_groups(NUMA_NO_NODE, count_group,
                                       memory_group_find_by_id(d2), &n) == 0 && n == 1);

    KEXPECT(memory_group_unregister(-1) == -EINVAL);
    KEXPECT(memory_group_unregister(d2 + 1000) == -EINVAL);
    KEXPECT(memory_group_unregister(d2) == 0);
    KEXPECT(memory_group_unregister(d1) == 0);
    KEXPECT(memory_group_unregister(s) == 0);

    // boot memory: one block per section, walked in id order
    n = 0;
    KEXPECT(for_each_memory_block(&n, count_block) == 0 && n > 0);
    // 1 GiB of RAM at 0x40000000: blocks 8 to 15
    memory_block *mem = find_memory_block_by_id(0x40000000UL / memory_block_size_bytes());
    // With blocks 8 to 15 covering 1 GiB, a block is 128 MiB and 0x40000000 falls in block 8. The
    // checks are left out when there is no such block; otherwise the lookup's reference is dropped
    // at the end.
    if (mem) {
        KEXPECT(mem->state == MEM_ONLINE && mem->nid == 0);
        int one = 0;
        KEXPECT(walk_memory_blocks(0x40000000UL, 1, &one, count_block) == 0 && one == 1);
        // A range of one byte still touches one block, but an empty range touches none. The
        // counter is not reset, so staying at 1 proves that no callback ran.
        KEXPECT(walk_memory_blocks(0x40000000UL, 0, &one, count_block) == 0 && one == 1);
        put_device(&mem->dev);
    }
    // an unaligned range makes no block
    KEXPECT(create_memory_block_devices(0x1000, memory_block_size_bytes(), 0, nullptr) == -EINVAL);
    // One trailing newline, as a shell write to sysfs adds, is ignored, but the rest must be the
    // whole word: a prefix is an error.
    KEXPECT(mhp_online_type_from_str("online_movable\n") == MMOP_ONLINE_MOVABLE);
    KEXPECT(mhp_online_type_from_str("online_mov") == -EINVAL);
}

// ---- devices bound to reserved-memory regions ------------------------------
// The scenario adds "/reserved-memory" with an enabled region (phandle
// 0x7700) and a disabled one (0x7701), and "/kt-rmem-user" naming both.

#include <ovrel/of.h>
#include <ovrel/of_reserved_mem.h>

static int rmem_inits, rmem_releases;
static int kt_rmem_init(reserved_mem *rmem, device *dev)
{
    rmem_inits++;
    return 0;
}
static void kt_rmem_release(reserved_mem *rmem, device *dev) { rmem_releases++; }
static const reserved_mem_ops kt_rmem_ops = {
    .device_init = kt_rmem_init,
    .device_release = kt_rmem_release,
};

KTEST(ofrmem_device_binding)
{
    device_node *pool = of_find_node_by_path("/reserved-memory/kt-pool@7c000000");
    device_node *off = of_find_node_by_path("/reserved-memory/kt-off@7c200000");
    device_node *user = of_find_node_by_path("/kt-rmem-user");
    // The user node tells whether the scenario's tree is loaded. Without it the test is skipped;
    // with it, the other two nodes are required.
    if (!user)
        KSKIP("needs the test tree's reserved-memory nodes");
    KASSERT(pool);
    KASSERT(off);
    reserved_mem *rmem = of_reserved_mem_lookup(pool);
    KASSERT(rmem);
    KEXPECT(rmem->base == 0x7c000000 && rmem->size == 0x100000 && rmem->phandle == 0x7700);
    KEXPECT(of_reserved_mem_lookup(off) == nullptr); // disabled: never recorded

    device *dev = ktt_device("ktrmem-0");
    KASSERT(dev);
    rmem_inits = rmem_releases = 0;
    // a region whose type gave it no device operations cannot be bound
    KEXPECT(of_reserved_mem_device_init_by_idx(dev, user, 0) == -EINVAL);
    // This changes the shared record of the region, not a copy, so it has to be undone before the
    // test ends.
    rmem->ops = &kt_rmem_ops;
    KEXPECT(of_reserved_mem_device_init_by_name(dev, user, "pool") == 0);
    KEXPECT(of_reserved_mem_device_init_by_idx(dev, user, 1) == 0); // disabled: nothing
    // Only the binding by name ran device_init. The disabled region at index 1 reported success
    // without calling it.
    KEXPECT(rmem_inits == 1);
    // The user node names two regions, so index 2 is past the end. An unknown name gives the same
    // error, while a null device is an invalid argument.
    KEXPECT(of_reserved_mem_device_init_by_idx(dev, user, 2) == -ENODEV);
    KEXPECT(of_reserved_mem_device_init_by_name(dev, user, "nope") == -ENODEV);
    KEXPECT(of_reserved_mem_device_init_by_idx(nullptr, user, 0) == -EINVAL);
    of_reserved_mem_device_release(dev);
    // The first release ends the binding, so a second finds nothing to do and the count stays at
    // 1.
    of_reserved_mem_device_release(dev);
    KEXPECT(rmem_releases == 1);
    // Must follow the release, which reaches device_release through these operations.
    rmem->ops = nullptr;

    device_unregister(dev);
    // Each lookup by path took a reference on its node, returned here.
    of_node_put(user);
    of_node_put(off);
    of_node_put(pool);
}
