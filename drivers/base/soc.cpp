// SoC devices: one device per registered system-on-chip description on the
// "soc" bus, with a file per field that the description sets. A driver that
// runs before the bus exists has its description kept and registered when
// the bus comes up, so that matching works from the start.
#include <ovrel/sys_soc.h>
#include <ovrel/device.h>
#include <ovrel/device/bus.h>
#include <ovrel/sysfs.h>
#include <ovrel/glob.h>
#include <ovrel/idr.h>
#include <ovrel/slab.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>

// Keeps a bus whose devices each wrap a description supplied by a driver, and answers queries
// against those descriptions. Registration allocates the wrapper, its attribute group list and a
// number, then hands all three to the device's release function. Reads and visibility checks of
// the sysfs files go through one lookup that maps an attribute to its string. Matching walks the
// bus, or falls back to the single description kept from before bus registration; bus_ready and
// early_description decide which path applies.
static DEFINE_IDA(soc_number_ids);

struct soc_device {
    device dev;
    // Borrowed from the registering driver: soc_release does not free it, so it must stay valid as
    // long as the device can be read or matched.
    soc_description *attr;
    int number;
};

static const bus_type soc_bus_type = {
    .name = "soc",
};
// Set once bus_register has succeeded; until then soc_device_register only stores a pointer.
static bool bus_ready;
static soc_description *early_description;

static ssize_t soc_info_show(device *dev, device_attribute *attr, char *buf);

static DEVICE_ATTR(machine, 0444, soc_info_show, nullptr);
static DEVICE_ATTR(family, 0444, soc_info_show, nullptr);
static DEVICE_ATTR(serial_number, 0444, soc_info_show, nullptr);
static DEVICE_ATTR(soc_id, 0444, soc_info_show, nullptr);
static DEVICE_ATTR(revision, 0444, soc_info_show, nullptr);

device *soc_device_to_device(soc_device *soc_dev) { return &soc_dev->dev; }

// Finds the field by comparing attribute addresses, so a new file needs a branch here as well as
// an entry in soc_attr. Null means either an unset field or an unknown attribute.
static const char *soc_field(const soc_description *d, const attribute *attr)
{
    if (attr == &dev_attr_machine.attr)
        return d->machine;
    if (attr == &dev_attr_family.attr)
        return d->family;
    if (attr == &dev_attr_revision.attr)
        return d->revision;
    if (attr == &dev_attr_serial_number.attr)
        return d->serial_number;
    if (attr == &dev_attr_soc_id.attr)
        return d->soc_id;
    return nullptr;
}

// Mode 0 hides the file. With family set and revision null, family appears as 0444 and revision is
// not created.
static umode_t soc_attribute_mode(kobject *kobj, attribute *attr, int index)
{
    soc_device *soc_dev = container_of(kobj_to_dev(kobj), soc_device, dev);
    return soc_field(soc_dev->attr, attr) ? attr->mode : 0;
}

static ssize_t soc_info_show(device *dev, device_attribute *attr, char *buf)
{
    soc_device *soc_dev = container_of(dev, soc_device, dev);
    const char *output = soc_field(soc_dev->attr, &attr->attr);
    if (!output)
        return -EINVAL;
    return sysfs_emit(buf, "%s\n", output);
}

static attribute *soc_attr[] = {
    &dev_attr_machine.attr,
    &dev_attr_family.attr,
    &dev_attr_serial_number.attr,
    &dev_attr_soc_id.attr,
    &dev_attr_revision.attr,
    nullptr,
};

static const attribute_group soc_attr_group = {
    .is_visible = soc_attribute_mode,
    .attrs = soc_attr,
};

// Runs when the last reference goes, which may be later than soc_device_unregister. The number is
// given back here, so it cannot be reused while the old device still exists.
static void soc_release(device *dev)
{
    soc_device *soc_dev = container_of(dev, soc_device, dev);

    ida_free(&soc_number_ids, (unsigned int)soc_dev->number);
    kfree(dev->groups);
    kfree(soc_dev);
}

// Has three outcomes: a device, an error pointer, or null when the description was merely kept for
// later. Callers must not treat null as a device.
soc_device *soc_device_register(soc_description *soc_dev_attr)
{
    if (!bus_ready) {
        // There is one slot, so a second early caller gets -EBUSY and the first description stays.
        if (early_description)
            return (soc_device *)ERR_PTR(-EBUSY);
        early_description = soc_dev_attr;
        return nullptr;
    }

    auto *soc_dev = (soc_device *)kzalloc(sizeof(soc_device), GFP_KERNEL);
    if (!soc_dev)
        return (soc_device *)ERR_PTR(-ENOMEM);

    // Three zeroed slots: our own group, the driver's extra group and the null that ends the list.
    // A null extra_group simply ends it one slot earlier.
    auto **soc_attr_groups = (const attribute_group **)kcalloc(3, sizeof(attribute_group *),
                                                               GFP_KERNEL);
    if (!soc_attr_groups) {
        kfree(soc_dev);
        return (soc_device *)ERR_PTR(-ENOMEM);
    }
    soc_attr_groups[0] = &soc_attr_group;
    soc_attr_groups[1] = soc_dev_attr->extra_group;

    int ret = ida_alloc(&soc_number_ids, GFP_KERNEL);
    if (ret < 0) {
        kfree(soc_attr_groups);
        kfree(soc_dev);
        return (soc_device *)ERR_PTR(ret);
    }
    soc_dev->number = ret;
    soc_dev->attr = soc_dev_attr;
    soc_dev->dev.bus = &soc_bus_type;
    soc_dev->dev.groups = soc_attr_groups;
    soc_dev->dev.release = soc_release;

    // from here on the release function frees everything
    device_initialize(&soc_dev->dev);
    // The first id is 0, which gives the name "soc0".
    ret = dev_set_name(&soc_dev->dev, "soc%d", soc_dev->number);
    if (!ret)
        ret = device_add(&soc_dev->dev);
    if (ret) {
        // Drops the initial reference, so soc_release returns the number and frees both
        // allocations; a kfree here would free them twice.
        put_device(&soc_dev->dev);
        return (soc_device *)ERR_PTR(ret);
    }
    return soc_dev;
}

// The description itself is not freed here and remains the caller's.
void soc_device_unregister(soc_device *soc_dev)
{
    device_unregister(&soc_dev->dev);
    early_description = nullptr;
}

static int __init soc_bus_register(void)
{
    int ret = bus_register(&soc_bus_type);
    if (ret)
        return ret;
    // Must be set before the call below. Otherwise soc_device_register would take its early path
    // again and return -EBUSY, as the slot is filled.
    bus_ready = true;

    if (early_description) {
        soc_device *dev = soc_device_register(early_description);
        if (IS_ERR(dev)) {
            bus_unregister(&soc_bus_type);
            bus_ready = false;
            return (int)PTR_ERR(dev);
        }
    }
    return 0;
}
core_initcall(soc_bus_register);

// Every field the entry sets must be set in the description and match the
// entry's pattern; the serial number takes no part.
static int soc_device_match_attr(const soc_description *attr, const soc_description *match)
{
    if (match->machine && (!attr->machine || !glob_match(match->machine, attr->machine)))
        return 0;
    if (match->family && (!attr->family || !glob_match(match->family, attr->family)))
        return 0;
    if (match->revision && (!attr->revision || !glob_match(match->revision, attr->revision)))
        return 0;
    if (match->soc_id && (!attr->soc_id || !glob_match(match->soc_id, attr->soc_id)))
        return 0;
    return 1;
}

static int soc_device_match_one(device *dev, void *arg)
{
    soc_device *soc_dev = container_of(dev, soc_device, dev);
    return soc_device_match_attr(soc_dev->attr, (const soc_description *)arg);
}

// Returns the first entry of the table that fits, so more specific entries belong before general
// ones. The table ends at an entry with all four tested fields null; an entry that sets only
// serial_number therefore ends it too.
const soc_description *soc_device_match(const soc_description *matches)
{
    if (!matches)
        return nullptr;

    while (matches->machine || matches->family || matches->revision || matches->soc_id) {
        int ret = bus_for_each_dev(&soc_bus_type, nullptr, (void *)matches, soc_device_match_one);
        // A negative result means the bus could not be walked, as before its registration, so the
        // kept description is tried instead. For an entry with only family "Ab*", a kept family
        // "Abc" gives 1 and a null family gives 0.
        if (ret < 0 && early_description)
            ret = soc_device_match_attr(early_description, matches);
        if (ret < 0)
            return nullptr;
        if (ret)
            return matches;
        matches++;
    }
    return nullptr;
}
