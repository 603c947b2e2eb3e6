// CPU devices: one device per possible CPU on the "cpu" bus
// (/sys/devices/system/cpu/cpuN), the system-wide CPU masks and the
// "vulnerabilities" directory beside them, and the small "container" bus.
#include <ovrel/cpu_device.h>
#include <ovrel/cpu.h>
#include <ovrel/cpumask.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/of.h>
#include <ovrel/panic.h>
#include <ovrel/percpu.h>
#include <ovrel/printk.h>
#include <ovrel/sched/isolation.h>
#include <ovrel/slab.h>
#include <ovrel/sysfs.h>
#include <ovrel/tick.h>
#include <ovrel/topology.h>
#include <asm/hwcap.h>
#include "base.h"

// Keeps a device for each registered CPU and exposes system-wide CPU state as read-only sysfs
// files. register_cpu fills the device embedded in a cpu record, registers it on cpu_subsys and
// then publishes its address in the per-CPU pointer below, which get_cpu_device and
// cpu_is_hotpluggable read and unregister_cpu clears. Online and offline requests reach the bus
// callbacks, which hand them to the CPU hotplug code. cpu_dev_init registers the bus with its root
// attribute group and then hangs the vulnerabilities group on the root device that registration
// provides. The container bus is separate and only forwards offline requests to a per-device hook.
static DEFINE_PER_CPU(device *, cpu_sys_devices);

static int cpu_subsys_match(device *, const device_driver *)
{
    // only ACPI processor ids would match a driver here
    return 0;
}

static int cpu_subsys_online(device *dev)
{
    // Read before the bring-up so that it can be compared afterwards; a CPU without a node is
    // refused before anything is started.
    int from_nid = cpu_to_node((int)dev->id);
    if (from_nid == NUMA_NO_NODE)
        return -ENODEV;
    int ret = cpu_device_up(dev);
    // the node is known for sure only once the CPU has come up
    int to_nid = cpu_to_node((int)dev->id);
    // The device's node follows the CPU if bring-up moved it, for example from node 0 to node 1.
    // This does not depend on ret, which still carries the result of the bring-up.
    if (from_nid != to_nid)
        set_dev_node(dev, to_nid);
    return ret;
}

static int cpu_subsys_offline(device *dev) { return cpu_device_down(dev); }

static int cpu_uevent(const device *dev, kobj_uevent_env *env);

const bus_type cpu_subsys = {
    .name = "cpu",
    .dev_name = "cpu",
    .match = cpu_subsys_match,
    .uevent = cpu_uevent,
    .online = cpu_subsys_online,
    .offline = cpu_subsys_offline,
};

// ---- files of the bus root ----------------------------------------------------------------

static ssize_t show_cpus_attr(const cpumask *mask, char *buf)
{
    // Prints the mask as a range list, so CPUs 0, 1, 2, 3 and 5 read "0-3,5". cpumask_pr_args
    // supplies both the width and the bitmap pointer that "%*pbl" consumes.
    return sysfs_emit(buf, "%*pbl\n", cpumask_pr_args(mask));
}

static ssize_t online_show(device *, device_attribute *, char *buf) { return show_cpus_attr(cpu_online_mask, buf); }
static ssize_t possible_show(device *, device_attribute *, char *buf) { return show_cpus_attr(cpu_possible_mask, buf); }
static ssize_t present_show(device *, device_attribute *, char *buf) { return show_cpus_attr(cpu_present_mask, buf); }
static DEVICE_ATTR(online, 0444, online_show, nullptr);
static DEVICE_ATTR(possible, 0444, possible_show, nullptr);
static DEVICE_ATTR(present, 0444, present_show, nullptr);

// The highest CPU number the build can handle, not a count: NR_CPUS of 256 reads 255.
static ssize_t kernel_max_show(device *, device_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", NR_CPUS - 1); }
static DEVICE_ATTR_RO(kernel_max);

// CPUs the firmware listed beyond those the kernel uses (0: no more than it uses).
unsigned int total_cpus;

static ssize_t offline_show(device *, device_attribute *, char *buf)
{
    cpumask offline;
    // Possible but not online, so CPUs that are not present are listed here too.
    cpumask_andnot(&offline, cpu_possible_mask, cpu_online_mask);
    int len = sysfs_emit(buf, "%*pbl", cpumask_pr_args(&offline));
    // CPUs numbered from nr_cpu_ids up have no bit in the masks and are appended by number. With
    // CPU 2 offline and nr_cpu_ids 4, total_cpus 8 gives "2,4-7" and total_cpus 5 gives "2,4".
    if (total_cpus && nr_cpu_ids < total_cpus) {
        len += sysfs_emit_at(buf, len, ",");
        if (nr_cpu_ids == total_cpus - 1)
            len += sysfs_emit_at(buf, len, "%u", nr_cpu_ids);
        else
            len += sysfs_emit_at(buf, len, "%u-%d", nr_cpu_ids, (int)total_cpus - 1);
    }
    len += sysfs_emit_at(buf, len, "\n");
    return len;
}
static DEVICE_ATTR_RO(offline);

static ssize_t isolated_show(device *, device_attribute *, char *buf)
{
    cpumask isolated;
    // Isolated means possible but outside the domain housekeeping set: with CPUs 0-7 possible and
    // 0-5 housekeeping, the file reads "6-7".
    cpumask_andnot(&isolated, cpu_possible_mask, housekeeping_cpumask(HK_TYPE_DOMAIN));
    return show_cpus_attr(&isolated, buf);
}
static DEVICE_ATTR_RO(isolated);

static ssize_t nohz_full_show(device *, device_attribute *, char *buf) { return show_cpus_attr(&tick_nohz_full_mask, buf); }
static DEVICE_ATTR_RO(nohz_full);

#define CPU_FEATURE_TYPE "aarch64"
#define CPU_FEATURE_COUNT 128

static ssize_t print_cpu_modalias(char *buf)
{
    ssize_t n = sysfs_emit(buf, "cpu:type:" CPU_FEATURE_TYPE ":feature:");
    for (unsigned int i = 0; i < CPU_FEATURE_COUNT; i++) {
        if (!cpu_have_feature(i))
            continue;
        // sizeof counts the terminating zero, so this keeps 7 bytes free: one ",XXXX" entry, the
        // final newline and the zero. With 128 features the text needs at most 25 + 128 * 5 + 1 =
        // 666 characters.
        if (PAGE_SIZE < (size_t)n + sizeof(",XXXX\n")) {
            WARN(1, "CPU features overflow page\n");
            break;
        }
        n += sysfs_emit_at(buf, (int)n, ",%04X", i);
    }
    n += sysfs_emit_at(buf, (int)n, "\n");
    return n;
}

static ssize_t modalias_show(device *, device_attribute *, char *buf) { return print_cpu_modalias(buf); }
static DEVICE_ATTR_RO(modalias);

static int cpu_uevent(const device *dev, kobj_uevent_env *env)
{
    // the page comes from the allocator, not the show buffer: format by hand
    char *buf = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
    // Out of memory only costs the event its MODALIAS variable; returning 0 keeps the event itself
    // from failing.
    if (!buf)
        return 0;
    int n = scnprintf(buf, PAGE_SIZE, "cpu:type:" CPU_FEATURE_TYPE ":feature:");
    for (unsigned int i = 0; i < CPU_FEATURE_COUNT; i++) {
        if (!cpu_have_feature(i))
            continue;
        // Same bound as in print_cpu_modalias, but the list is cut short without a warning. The
        // two loops must stay in step for the modalias file and the event to agree.
        if (PAGE_SIZE < (size_t)n + sizeof(",XXXX\n"))
            break;
        n += scnprintf(buf + n, PAGE_SIZE - n, ",%04X", i);
    }
    (void)add_uevent_var(env, "MODALIAS=%s", buf);
    kfree(buf);
    return 0;
}

static attribute *cpu_root_attrs[] = {
    &dev_attr_online.attr,   &dev_attr_possible.attr, &dev_attr_present.attr,  &dev_attr_kernel_max.attr,
    &dev_attr_offline.attr,  &dev_attr_isolated.attr, &dev_attr_nohz_full.attr, &dev_attr_modalias.attr,
    nullptr,
};
static const attribute_group cpu_root_attr_group = {.attrs = cpu_root_attrs};
static const attribute_group *cpu_root_attr_groups[] = {&cpu_root_attr_group, nullptr};

// ---- vulnerabilities ---------------------------------------------------------------------

static ssize_t cpu_show_not_affected(device *, device_attribute *, char *buf) { return sysfs_emit(buf, "Not affected\n"); }

static DEVICE_ATTR(meltdown, 0444, cpu_show_meltdown, nullptr);
static DEVICE_ATTR(spectre_v1, 0444, cpu_show_spectre_v1, nullptr);
static DEVICE_ATTR(spectre_v2, 0444, cpu_show_spectre_v2, nullptr);
static DEVICE_ATTR(spec_store_bypass, 0444, cpu_show_spec_store_bypass, nullptr);
// From here on the attributes share one show function: the file exists for readers that look for
// it, with a fixed answer.
static DEVICE_ATTR(l1tf, 0444, cpu_show_not_affected, nullptr);
static DEVICE_ATTR(mds, 0444, cpu_show_not_affected, nullptr);
static DEVICE_ATTR(tsx_async_abort, 0444, cpu_show_not_affected, nullptr);
static DEVICE_ATTR(itlb_multihit, 0444, cpu_show_not_affected, nullptr);
static DEVICE_ATTR(srbds, 0444, cpu_show_not_affected, nullptr);
static DEVICE_ATTR(mmio_stale_data, 0444, cpu_show_not_affected, nullptr);
static DEVICE_ATTR(retbleed, 0444, cpu_show_not_affected, nullptr);
static DEVICE_ATTR(gather_data_sampling, 0444, cpu_show_not_affected, nullptr);
static DEVICE_ATTR(spec_rstack_overflow, 0444, cpu_show_not_affected, nullptr);
static DEVICE_ATTR(reg_file_data_sampling, 0444, cpu_show_not_affected, nullptr);
static DEVICE_ATTR(indirect_target_selection, 0444, cpu_show_not_affected, nullptr);
static DEVICE_ATTR(tsa, 0444, cpu_show_not_affected, nullptr);
static DEVICE_ATTR(vmscape, 0444, cpu_show_not_affected, nullptr);

// Only attributes listed here get a file, and the null entry ends the list.
static attribute *cpu_root_vulnerabilities_attrs[] = {
    &dev_attr_meltdown.attr,
    &dev_attr_spectre_v1.attr,
    &dev_attr_spectre_v2.attr,
    &dev_attr_spec_store_bypass.attr,
    &dev_attr_l1tf.attr,
    &dev_attr_mds.attr,
    &dev_attr_tsx_async_abort.attr,
    &dev_attr_itlb_multihit.attr,
    &dev_attr_srbds.attr,
    &dev_attr_mmio_stale_data.attr,
    &dev_attr_retbleed.attr,
    &dev_attr_gather_data_sampling.attr,
    &dev_attr_spec_rstack_overflow.attr,
    &dev_attr_reg_file_data_sampling.attr,
    &dev_attr_indirect_target_selection.attr,
    &dev_attr_tsa.attr,
    &dev_attr_vmscape.attr,
    nullptr,
};
// The group's name turns it into a subdirectory instead of placing the files directly in the root
// device's directory.
static const attribute_group cpu_root_vulnerabilities_group = {
    .name = "vulnerabilities",
    .attrs = cpu_root_vulnerabilities_attrs,
};

// ---- the CPU devices ------------------------------------------------------------------

static void cpu_device_release(device *)
{
    // the record belongs to the architecture and lives as long as the system
}

int register_cpu(cpu *cpu, int num)
{
    cpu->node_id = cpu_to_node(num);
    // Clears whatever an earlier registration left in the device, so it has to come before the
    // field assignments below. node_id lies outside dev and survives.
    memset(&cpu->dev, 0, sizeof(cpu->dev));
    cpu->dev.id = (u32)num;
    cpu->dev.bus = &cpu_subsys;
    cpu->dev.release = cpu_device_release;
    cpu->dev.offline_disabled = !cpu->hotpluggable;
    cpu->dev.offline = !cpu_online(num);
    cpu->dev.of_node = of_get_cpu_node(num, nullptr);
    int error = device_register(&cpu->dev);
    if (error) {
        // A failed device_register still leaves a reference to drop. The release callback frees
        // nothing, so the cpu record stays with its owner.
        put_device(&cpu->dev);
        return error;
    }
    // Published only after registration succeeded, so get_cpu_device does not return a device that
    // failed to register.
    per_cpu(cpu_sys_devices, num) = &cpu->dev;
    set_dev_node(&cpu->dev, cpu->node_id);
    return 0;
}

void unregister_cpu(cpu *cpu)
{
    int logical_cpu = (int)cpu->dev.id;
    device_unregister(&cpu->dev);
    per_cpu(cpu_sys_devices, logical_cpu) = nullptr;
}

device *get_cpu_device(unsigned int cpu)
{
    // The range check comes first because cpu indexes both the possible mask and the per-CPU area.
    // The result is also null for a possible CPU that is not registered.
    if (cpu < nr_cpu_ids && cpu_possible(cpu))
        return per_cpu(cpu_sys_devices, cpu);
    return nullptr;
}

bool cpu_is_hotpluggable(unsigned int cpu)
{
    device *dev = get_cpu_device(cpu);
    // "struct cpu" is spelled out because the parameter cpu hides the type name.
    return dev && container_of(dev, struct cpu, dev)->hotpluggable && tick_nohz_cpu_hotpluggable(cpu);
}

// Unlike the devices embedded in cpu records, these are allocated one by one in
// __cpu_device_create and freed with their last reference.
static void device_create_release(device *dev) { kfree(dev); }

static device *__cpu_device_create(device *parent, void *drvdata, const attribute_group **groups,
                                   const char *fmt, va_list args)
{
    device *dev = (device *)kzalloc(sizeof(*dev), GFP_KERNEL);
    if (!dev)
        return (device *)ERR_PTR(-ENOMEM);
    device_initialize(dev);
    dev->parent = parent;
    dev->groups = groups;
    // Must be set before the first step that can fail: once device_initialize has run, the error
    // path frees the device through put_device and this callback, not with a direct kfree.
    dev->release = device_create_release;
    dev_set_drvdata(dev, drvdata);
    int retval = kobject_set_name_vargs(&dev->kobj, fmt, args);
    if (!retval)
        retval = device_add(dev);
    if (retval) {
        put_device(dev);
        // Failures come back as an error pointer, not null, so callers test with IS_ERR.
        return (device *)ERR_PTR(retval);
    }
    return dev;
}

device *cpu_device_create(device *parent, void *drvdata, const attribute_group **groups, const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    device *dev = __cpu_device_create(parent, drvdata, groups, fmt, vargs);
    va_end(vargs);
    return dev;
}

void __init cpu_dev_init(void)
{
    // Failure is fatal here, as the next step already dereferences dev_root; a missing
    // vulnerabilities directory is merely logged.
    if (subsys_system_register(&cpu_subsys, cpu_root_attr_groups))
        panic("Failed to register CPU subsystem");
    if (sysfs_create_group(&cpu_subsys.dev_root->kobj, &cpu_root_vulnerabilities_group))
        pr_err("Unable to register CPU vulnerabilities\n");
}

// ---- containers -------------------------------------------------------------------------

static int trivial_online(device *) { return 0; }

static int container_offline(device *dev)
{
    container_dev *cdev = container_of(dev, container_dev, dev);
    // A container without an offline hook may always go offline; otherwise the hook's result
    // decides.
    return cdev->offline ? cdev->offline(cdev) : 0;
}

const bus_type container_subsys = {
    .name = "container",
    .dev_name = "container",
    .online = trivial_online,
    .offline = container_offline,
};

void __init container_dev_init(void)
{
    int ret = subsys_system_register(&container_subsys, nullptr);
    if (ret)
        pr_err("%s() failed: %d\n", __func__, ret);
}
