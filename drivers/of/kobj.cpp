// The tree in sysfs: every node a directory under
// /sys/firmware/devicetree/base, every property a read-only binary file with
// the raw value; and the boot blob itself as /sys/firmware/fdt.
#define pr_fmt(fmt) "OF: " fmt
#include "of_private.h"
#include <ovrel/of_fdt.h>
#include <ovrel/kobject.h>
#include <ovrel/sysfs.h>
#include <ovrel/kernfs.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/sprintf.h>
#include <ovrel/printk.h>
#include <ovrel/crc32.h>
#include <ovrel/init.h>
#include <ovrel/guard.h>
#include <ovrel/bug.h>
#include <libfdt.h>

// Nodes are never freed: the release does nothing.
static void of_node_release(kobject *kobj) {}
const kobj_type of_node_ktype = {.release = of_node_release};

static kset *of_kset;

static ssize_t of_node_property_read(struct file *filp, kobject *kobj, bin_attribute *bin_attr, char *buf,
                                     loff_t offset, size_t count)
{
    property *pp = container_of(bin_attr, property, attr);
    if (offset < 0 || offset >= pp->length)
        return 0;
    size_t n = min_t(size_t, count, (size_t)(pp->length - offset));
    memcpy(buf, (const char *)pp->value + offset, n);
    return (ssize_t)n;
}

// The wanted name, or "name#N" (N up to 16) when the directory already has it.
static const char *safe_name(kobject *kobj, const char *orig_name)
{
    const char *name = orig_name;
    int i = 0;
    kernfs_node *kn;
    while (i < 16 && kobj->sd && (kn = kernfs_find_and_get(kobj->sd, name))) {
        kernfs_put(kn);
        if (name != orig_name)
            kfree(name);
        name = kasprintf(GFP_KERNEL, "%s#%i", orig_name, ++i);
        if (!name)
            return nullptr;
    }
    if (name == orig_name)
        name = kstrdup(orig_name, GFP_KERNEL);
    else
        pr_warn("Duplicate name in %s, renamed to \"%s\"\n", kobject_name(kobj), name);
    return name;
}

int __of_add_property_sysfs(device_node *np, property *pp)
{
    // "security-" values are the kernel's only
    bool secure = strncmp(pp->name, "security-", 9) == 0;
    if (!of_kset || !of_node_is_attached(np))
        return 0;
    pp->attr.attr.name = safe_name(&np->kobj, pp->name);
    if (!pp->attr.attr.name)
        return -ENOMEM;
    pp->attr.attr.mode = secure ? 0400 : 0444;
    pp->attr.size = secure ? 0 : pp->length;
    pp->attr.read = of_node_property_read;
    int rc = sysfs_create_bin_file(&np->kobj, &pp->attr);
    WARN(rc, "error adding attribute %s to node %pOF\n", pp->name, np);
    return rc;
}

static void __of_sysfs_remove_bin_file(device_node *np, property *prop)
{
    sysfs_remove_bin_file(&np->kobj, &prop->attr);
    kfree(prop->attr.attr.name);
    prop->attr.attr.name = nullptr;
}

void __of_remove_property_sysfs(device_node *np, property *prop)
{
    if (of_kset && of_node_is_attached(np))
        __of_sysfs_remove_bin_file(np, prop);
}

void __of_update_property_sysfs(device_node *np, property *newprop, property *oldprop)
{
    if (!of_kset)
        return;
    if (oldprop)
        __of_remove_property_sysfs(np, oldprop);
    (void)__of_add_property_sysfs(np, newprop); // a missing file is warned there
}

int __of_attach_node_sysfs(device_node *np)
{
    if (!of_kset)
        return 0;
    np->kobj.kset = of_kset;
    const char *name;
    kobject *parent;
    if (!np->parent) {
        // the root node is "base" directly in the kset's directory
        name = safe_name(&of_kset->kobj, "base");
        parent = nullptr;
    } else {
        const char *tail = strrchr(np->full_name, '/');
        name = safe_name(&np->parent->kobj, tail ? tail + 1 : np->full_name);
        parent = &np->parent->kobj;
    }
    if (!name)
        return -ENOMEM;
    int rc = kobject_add(&np->kobj, parent, "%s", name);
    kfree(name);
    if (rc)
        return rc;
    property *pp;
    for_each_property_of_node(np, pp)
        (void)__of_add_property_sysfs(np, pp); // a missing file is warned there
    return 0;
}

void __of_detach_node_sysfs(device_node *np)
{
    BUG_ON(!np->kobj.state_initialized);
    if (!of_kset || !of_node_is_attached(np))
        return;
    property *pp;
    for_each_property_of_node(np, pp)
        __of_sysfs_remove_bin_file(np, pp);
    kobject_del(&np->kobj);
}

void of_core_init(void)
{
    guard<mutex> g(&of_mutex);
    of_kset = kset_create_and_add("devicetree", nullptr, firmware_kobj);
    if (!of_kset) {
        pr_err("failed to register existing nodes\n");
        return;
    }
    device_node *np;
    for_each_of_allnodes(np) {
        (void)__of_attach_node_sysfs(np); // a node that fails stays out; the rest is shown
        __of_phandle_cache_fill(np);
    }
    // FIXME: the proc link "device-tree" comes with the proc file system.
}

static int __init of_core_start(void)
{
    if (of_root)
        of_core_init();
    return 0;
}
// FIXME: driver-core start-up calls this once the device tree is part of it;
// the first registration level runs right after it.
core_initcall(of_core_start);

// --- the raw boot blob ------------------------------------------------------------

static ssize_t of_fdt_raw_read(struct file *filp, kobject *kobj, bin_attribute *bin_attr, char *buf, loff_t off,
                               size_t count)
{
    memcpy(buf, (const char *)boot_fdt + off, count);
    return (ssize_t)count;
}

static bin_attribute of_fdt_raw_attr = {
    .attr = {.name = "fdt", .mode = 0400},
    .read = of_fdt_raw_read,
};

static int __init of_fdt_raw_init(void)
{
    if (!boot_fdt)
        return 0;
    if (crc32_be(~0U, (const u8 *)boot_fdt, fdt_totalsize(boot_fdt)) != boot_fdt_crc) {
        pr_warn("fdt: not creating '/sys/firmware/fdt': CRC check failed\n");
        return 0;
    }
    of_fdt_raw_attr.size = fdt_totalsize(boot_fdt);
    return sysfs_create_bin_file(firmware_kobj, &of_fdt_raw_attr);
}
late_initcall(of_fdt_raw_init);
