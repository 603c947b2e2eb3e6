// The "topology" directory of each CPU device: package, cluster and core
// ids, and the sibling masks as binary files (a mask or list read at any
// offset), added when the CPU is prepared and removed when it is dead.
#include <ovrel/arch_topology.h>
#include <ovrel/bitmap.h>
#include <ovrel/cpu_device.h>
#include <ovrel/cpuhotplug.h>
#include <ovrel/init.h>
#include <ovrel/sysfs.h>
#include <ovrel/topology.h>

// Publishes each CPU's place in the machine as a read-only sysfs directory on its CPU device. Two
// macros generate the show and read functions from the topology lookups, taking the CPU number
// from dev->id. The attribute objects built on them are collected in two arrays, and one named
// group ties both arrays to a visibility filter. A hotplug state registered at init creates that
// group when a CPU is prepared and removes it on the way down. No id or mask is cached here, so a
// read looks its value up afresh.
#define define_id_show_func(name, fmt)                                                  \
    static ssize_t name##_show(device *dev, device_attribute *, char *buf)            \
    {                                                                                   \
        return sysfs_emit(buf, fmt "\n", topology_##name(dev->id));                     \
    }

// The mask of a sibling kind as a 4096-byte file, the text at the offset read.
#define define_siblings_read_func(name, mask)                                                              \
    static ssize_t name##_read(file *, kobject *kobj, bin_attribute *, char *buf, loff_t off, size_t count) \
    {                                                                                                      \
        device *dev = kobj_to_dev(kobj);                                                                   \
        return bitmap_print_to_buf(false, buf, cpumask_bits(mask(dev->id)), (int)nr_cpu_ids, off, count);  \
    }                                                                                                      \
    static ssize_t name##_list_read(file *, kobject *kobj, bin_attribute *, char *buf, loff_t off,         \
                                    size_t count)                                                          \
    {                                                                                                      \
        device *dev = kobj_to_dev(kobj);                                                                   \
        return bitmap_print_to_buf(true, buf, cpumask_bits(mask(dev->id)), (int)nr_cpu_ids, off, count);   \
    }

// The read handler is found by pasting _read onto the file name, so the name must match a function
// made by define_siblings_read_func: thread_siblings picks thread_siblings_read, and
// thread_siblings_list picks thread_siblings_list_read.
#define BIN_ATTR_RO_4K(_name)                                                                              \
    bin_attribute bin_attr_##_name = {                                                                     \
        .attr = {.name = #_name, .mode = 0444}, .size = 4096, .read = _name##_read}

// Expands to physical_package_id_show, the name DEVICE_ATTR_RO pastes together, so the function
// has to come before the attribute.
define_id_show_func(physical_package_id, "%d");
static DEVICE_ATTR_RO(physical_package_id);

define_id_show_func(cluster_id, "%d");
static DEVICE_ATTR_RO(cluster_id);

define_id_show_func(core_id, "%d");
static DEVICE_ATTR_RO(core_id);

// Never shown: no processor here has a protected inventory number.
static ssize_t ppin_show(device *, device_attribute *, char *) { return 0; }
static DEVICE_ATTR(ppin, 0400, ppin_show, nullptr);

define_siblings_read_func(thread_siblings, topology_sibling_cpumask);
static BIN_ATTR_RO_4K(thread_siblings);
static BIN_ATTR_RO_4K(thread_siblings_list);

// Reads the same mask as thread_siblings under a second name; change the mask of one and the two
// pairs of files no longer agree.
define_siblings_read_func(core_cpus, topology_sibling_cpumask);
static BIN_ATTR_RO_4K(core_cpus);
static BIN_ATTR_RO_4K(core_cpus_list);

define_siblings_read_func(core_siblings, topology_core_cpumask);
static BIN_ATTR_RO_4K(core_siblings);
static BIN_ATTR_RO_4K(core_siblings_list);

define_siblings_read_func(cluster_cpus, topology_cluster_cpumask);
static BIN_ATTR_RO_4K(cluster_cpus);
static BIN_ATTR_RO_4K(cluster_cpus_list);

// Shares topology_core_cpumask with core_siblings, so these two pairs of files agree as well.
define_siblings_read_func(package_cpus, topology_core_cpumask);
static BIN_ATTR_RO_4K(package_cpus);
static BIN_ATTR_RO_4K(package_cpus_list);

// The null entry ends the array, as no count is kept; a new file goes before it.
static bin_attribute *bin_attrs[] = {
    &bin_attr_core_cpus,          &bin_attr_core_cpus_list,     &bin_attr_thread_siblings,
    &bin_attr_thread_siblings_list, &bin_attr_core_siblings,    &bin_attr_core_siblings_list,
    &bin_attr_cluster_cpus,       &bin_attr_cluster_cpus_list,  &bin_attr_package_cpus,
    &bin_attr_package_cpus_list,  nullptr,
};

static attribute *default_attrs[] = {
    &dev_attr_physical_package_id.attr,
    &dev_attr_cluster_id.attr,
    &dev_attr_core_id.attr,
    &dev_attr_ppin.attr,
    nullptr,
};

// The result becomes the mode of the file, and 0 leaves the file out of the directory. The
// attribute is recognised by its address, not its name.
static umode_t topology_is_visible(kobject *, attribute *attr, int)
{
    if (attr == &dev_attr_ppin.attr)
        return 0;
    return attr->mode;
}

static const attribute_group topology_attr_group = {
    .name = "topology",
    .is_visible = topology_is_visible,
    .attrs = default_attrs,
    .bin_attrs = bin_attrs,
};

// A CPU without a device counts as success, so it does not fail the hotplug step; an error from
// creating the group is passed on.
static int topology_add_dev(unsigned int cpu)
{
    device *dev = get_cpu_device(cpu);
    if (!dev)
        return 0;
    return sysfs_create_group(&dev->kobj, &topology_attr_group);
}

// Makes the same device check as topology_add_dev and reports success in either case, so removal
// never holds up a CPU going down.
static int topology_remove_dev(unsigned int cpu)
{
    device *dev = get_cpu_device(cpu);
    if (dev)
        sysfs_remove_group(&dev->kobj, &topology_attr_group);
    return 0;
}

static int __init topology_sysfs_init(void)
{
    return cpuhp_setup_state(CPUHP_TOPOLOGY_PREPARE, "base/topology:prepare", topology_add_dev,
                             topology_remove_dev);
}
device_initcall(topology_sysfs_init);
