// Devices that came from device-tree nodes: matching against a driver's
// table, names made from the node, module aliases and uevent variables, and
// the DMA set-up derived from the node.
#define pr_fmt(fmt) "OF: " fmt
#include "of_private.h"
#include <ovrel/of_device.h>
#include <ovrel/of_address.h>
#include <ovrel/platform_device.h>
#include <ovrel/device/driver.h>
#include <ovrel/kobject.h>
#include <ovrel/string.h>
#include <ovrel/sprintf.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/kernel.h>
#include <ovrel/log2.h>
#include <ovrel/guard.h>

// Connects devices to the tree nodes they were made from. The match helpers look a node up in the
// driver's table, and of_device_make_bus_id derives a device name from the node's address or path.
// One routine builds the module alias; the sysfs, uevent and module-request paths wrap it and
// differ in how they size the buffer. of_dma_configure_id turns the bus's DMA ranges into the
// device's masks, limit and range map. Matching and alias building refuse a device marked
// of_node_reused.
const of_device_id *of_match_device(const of_device_id *matches, const device *dev)
{
    if (!matches || !dev->of_node || dev->of_node_reused)
        return nullptr;
    return of_match_node(matches, dev->of_node);
}

// Null can mean no driver, no match or a matching entry without data; the caller cannot tell them
// apart.
const void *of_device_get_match_data(const device *dev)
{
    if (!dev->driver)
        return nullptr;
    const of_device_id *match = of_match_device(dev->driver->of_match_table, dev);
    return match ? match->data : nullptr;
}

// The node's name without its unit address ("%pOFn").
static int of_node_short_name(const device_node *np, char *buf, size_t size)
{
    const char *tail = strrchr(np->full_name, '/');
    tail = tail ? tail + 1 : np->full_name;
    // A "%.*s" precision ends the copy at the '@', so the shared full_name is not modified.
    size_t len = strchrnul(tail, '@') - tail;
    return scnprintf(buf, size, "%.*s", (int)len, tail);
}

void of_device_make_bus_id(device *dev)
{
    device_node *node = dev->of_node;
    char name[64];
    // Climbs until a node has a translatable address, prefixing one name per level. A node "key"
    // under "keys" under the root becomes "key", then "keys:key"; an address found on the way
    // finishes the name, as in "10001000.uart:key".
    while (node->parent) {
        const __be32 *reg = of_get_address(node, 0, nullptr, nullptr);
        // An address that cannot be translated is treated like a missing one, so the node's name
        // is used instead.
        u64 addr = reg ? of_translate_address(node, reg) : OF_BAD_ADDR;
        const char *cur = dev_name(dev);
        bool named = cur && cur[0];
        if (addr != OF_BAD_ADDR) {
            of_node_short_name(node, name, sizeof(name));
            u32 mask;
            if (!of_property_read_u32(node, "mask", &mask)) {
                // Nodes sharing one address are told apart by the lowest set bit of their mask:
                // 0x8 gives 3. A zero mask is handled apart because the builtin is undefined for
                // it.
                int bit = mask ? __builtin_ctz(mask) : -1;
                if (named)
                    (void)dev_set_name(dev, "%llx.%x.%s:%s", (unsigned long long)addr, bit, name, cur);
                else
                    (void)dev_set_name(dev, "%llx.%x.%s", (unsigned long long)addr, bit, name);
            } else if (named) {
                (void)dev_set_name(dev, "%llx.%s:%s", (unsigned long long)addr, name, cur);
            } else {
                (void)dev_set_name(dev, "%llx.%s", (unsigned long long)addr, name);
            }
            return;
        }
        const char *base = strrchr(node->full_name, '/');
        base = base ? base + 1 : node->full_name;
        if (named)
            (void)dev_set_name(dev, "%s:%s", base, cur);
        else
            (void)dev_set_name(dev, "%s", base);
        node = node->parent;
    }
}

int of_device_add(platform_device *ofdev)
{
    BUG_ON(!ofdev->dev.of_node);
    // The name is borrowed from the device, so the bus id must be set before this call.
    ofdev->name = dev_name(&ofdev->dev);
    ofdev->id = PLATFORM_ID_NONE;
    // FIXME: NUMA nodes from the device tree come with NUMA support.
    set_dev_node(&ofdev->dev, NUMA_NO_NODE);
    return device_add(&ofdev->dev);
}

int of_device_register(platform_device *pdev)
{
    device_initialize(&pdev->dev);
    return of_device_add(pdev);
}

void of_device_unregister(platform_device *ofdev) { device_unregister(&ofdev->dev); }

// Returns the length the full alias needs without its terminator, even when less was written. A
// node "uart@1000" with no type and compatible "foo,uart" gives "of:NuartT(null)Cfoo,uart", 24
// characters.
ssize_t of_device_get_modalias(const device *dev, char *str, ssize_t len)
{
    if (!dev || !dev->of_node || dev->of_node_reused)
        return -ENODEV;
    const device_node *np = dev->of_node;
    char name[64];
    of_node_short_name(np, name, sizeof(name));
    const char *type = (const char *)of_get_property(np, "device_type", nullptr);
    ssize_t csize = snprintf(str, len, "of:N%sT%s", name, type ? type : "(null)");
    ssize_t tsize = csize;
    // snprintf reports the wanted length; clamping it to what was stored keeps str and len inside
    // the buffer.
    if (csize >= len)
        csize = len > 0 ? len - 1 : 0;
    len -= csize;
    if (str)
        str += csize;

    property *p = of_find_property(np, "compatible", nullptr);
    for (const char *compat = of_prop_next_string(p, nullptr); compat; compat = of_prop_next_string(p, compat)) {
        // The extra character is the leading "C", not a terminator.
        csize = strlen(compat) + 1;
        tsize += csize;
        // A string that does not fit is left out whole but stays counted, so the caller can see
        // the shortfall. With len 0 this also keeps a null str from being written.
        if (csize >= len)
            continue;
        csize = snprintf(str, len, "C%s", compat);
        // Spaces would split the alias for whoever reads it as one word.
        for (char *c = str; c && *c; c++)
            if (*c == ' ')
                *c = '_';
        len -= csize;
        str += csize;
    }
    return tsize;
}

ssize_t of_device_modalias(device *dev, char *str, ssize_t len)
{
    // Two bytes are held back for the newline and terminator added below.
    ssize_t sl = of_device_get_modalias(dev, str, len - 2);
    if (sl < 0)
        return sl;
    if (sl > len - 2)
        return -ENOMEM;
    str[sl++] = '\n';
    str[sl] = 0;
    return sl;
}

int of_device_request_module(device *dev)
{
    // A measuring pass: a null buffer of length 0 writes nothing and yields the size to allocate.
    ssize_t size = of_device_get_modalias(dev, nullptr, 0);
    if (size < 0)
        return (int)size;
    char *str = (char *)kmalloc(size + 1, GFP_KERNEL);
    if (!str)
        return -ENOMEM;
    (void)of_device_get_modalias(dev, str, size + 1);
    str[size] = 0;
    // FIXME: modules are not loadable; the alias has no module to name.
    kfree(str);
    return -ENOENT;
}

void of_device_uevent(const device *dev, kobj_uevent_env *env)
{
    if (!dev || !dev->of_node)
        return;
    const device_node *np = dev->of_node;
    char name[64];
    of_node_short_name(np, name, sizeof(name));
    (void)add_uevent_var(env, "OF_NAME=%s", name);
    (void)add_uevent_var(env, "OF_FULLNAME=%pOF", np);
    const char *type = (const char *)of_get_property(np, "device_type", nullptr);
    if (type)
        (void)add_uevent_var(env, "OF_TYPE=%s", type);
    int seen = 0;
    property *p = of_find_property(np, "compatible", nullptr);
    for (const char *compat = of_prop_next_string(p, nullptr); compat; compat = of_prop_next_string(p, compat))
        (void)add_uevent_var(env, "OF_COMPATIBLE_%d=%s", seen++, compat);
    (void)add_uevent_var(env, "OF_COMPATIBLE_N=%d", seen);
    seen = 0;
    // The alias list is read under the same mutex as the alias id lookups; a node with several
    // aliases yields one numbered variable for each.
    guard<mutex> g(&of_mutex);
    alias_entry *app;
    list_for_each_entry(app, &aliases_lookup, link)
        if (dev->of_node == app->np)
            (void)add_uevent_var(env, "OF_ALIAS_%d=%s", seen++, app->alias);
}

int of_device_uevent_modalias(const device *dev, kobj_uevent_env *env)
{
    if (!dev || !dev->of_node || dev->of_node_reused)
        return -ENODEV;
    // Adds the bare key so that the environment has its entry; the value is then built in place,
    // without a temporary buffer.
    if (add_uevent_var(env, "MODALIAS="))
        return -ENOMEM;
    // write the alias over the terminator of the variable just added
    int room = (int)sizeof(env->buf) - env->buflen;
    // buflen counts the terminator, so the write starts one byte before it. "MODALIAS=" in an
    // empty buffer gives buflen 10; a 24-character alias raises it to 34, which is 9 + 24 + 1.
    ssize_t sl = of_device_get_modalias(dev, &env->buf[env->buflen - 1], room);
    if (sl < 0)
        return (int)sl;
    if (sl >= room)
        return -ENOMEM;
    env->buflen += sl;
    return 0;
}

int of_dma_configure_id(device *dev, device_node *np, bool force_dma, const u32 *id)
{
    const bus_dma_region *map = nullptr;
    // For the device's own node the ranges are those of its DMA parent; any other node passed in
    // is taken as the bus itself.
    device_node *bus_np = np == dev->of_node ? __of_get_dma_parent(np) : np;
    u64 dma_start = 0, size = 0;
    int ret = bus_np ? of_dma_get_range(bus_np, &map) : -ENODEV;
    if (ret < 0) {
        // No ranges is not an error: the device keeps its present masks. With force_dma the set-up
        // goes on using defaults.
        if (!force_dma)
            return ret == -ENODEV ? 0 : ret;
    } else {
        u64 dma_end = 0;
        dma_start = ~0ULL;
        // The map ends with an entry of size 0. The loop finds the hull of the regions, so gaps
        // between them are covered too.
        for (const bus_dma_region *r = map; r->size; r++) {
            if (r->dma_start < dma_start)
                dma_start = r->dma_start;
            if (r->dma_start + r->size > dma_end)
                dma_end = r->dma_start + r->size;
        }
        size = dma_end - dma_start;
        // An odd size is taken as a mask: 0x3fffffff becomes 0x40000000. An all-ones size wraps to
        // 0 and is refused below, where the map is freed because the device does not own it yet.
        if (size & 1) {
            dev_warn(dev, "Invalid size 0x%llx for dma-range(s)\n", (unsigned long long)size);
            size = size + 1;
        }
        if (!size) {
            dev_err(dev, "Adjusted size 0x%llx invalid\n", (unsigned long long)size);
            kfree(map);
            return -EINVAL;
        }
    }
    if (!dev->dma_mask) {
        dev_warn(dev, "DMA mask not set\n");
        // Both masks then share one variable, so masking it twice below changes nothing.
        dev->dma_mask = &dev->coherent_dma_mask;
    }
    // Without ranges the size comes from the coherent mask, plus one unless that would wrap to 0;
    // with no mask either, 4 GiB is assumed.
    if (!size && dev->coherent_dma_mask)
        size = dev->coherent_dma_mask + 1 ? dev->coherent_dma_mask + 1 : dev->coherent_dma_mask;
    else if (!size)
        size = 1ULL << 32;

    u64 end = dma_start + size - 1;
    // Rounds the last address up to a full run of one bits: 0x80000000 with size 0x40000000 ends
    // at 0xbfffffff and gives 0xffffffff. The masks are then only narrowed, not widened.
    u64 mask = end ? (~0ULL >> __builtin_clzll(end)) : 0;
    dev->coherent_dma_mask &= mask;
    *dev->dma_mask &= mask;
    // The limit and map are set just when ranges were found; the device takes the map over here.
    if (map) {
        dev->bus_dma_limit = end;
        dev->dma_range_map = map;
    }
    bool coherent = of_dma_is_coherent(np);
    dev->dma_coherent = coherent;
    // FIXME: IOMMU configuration comes with the IOMMU layer; devices map directly.
    return 0;
}
