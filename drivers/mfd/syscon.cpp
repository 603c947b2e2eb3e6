// System controllers: one memory-mapped register map per device-tree node,
// created on first use and handed to every driver that asks for it by node,
// compatible string or phandle; and the "syscon" platform driver.
//
// Locking: syscon_list_lock protects syscon_list and is held while a map is
// created, so that a node gets exactly one map.
#include <ovrel/mfd/syscon.h>
#include <ovrel/clk.h>
#include <ovrel/device.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/io.h>
#include <ovrel/ioport.h>
#include <ovrel/list.h>
#include <ovrel/mutex.h>
#include <ovrel/of.h>
#include <ovrel/of_address.h>
#include <ovrel/platform_device.h>
#include <ovrel/printk.h>
#include <ovrel/regmap.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>

// Lookups by compatible string or phandle first resolve to a node and then reach
// device_node_get_regmap, which searches syscon_list under the mutex and, on a miss, has
// of_syscon_register map the node's registers and append an entry. of_syscon_register_regmap puts
// a map built by its caller into the same list, so later lookups return that one. Errors travel as
// ERR_PTR values in place of the map, and a failed creation adds no entry, so the next lookup
// tries again. The platform driver at the end builds device-managed maps that stay out of the
// list.
struct syscon {
    device_node *np;
    regmap *regmap;
    list_head list;
};

static LIST_HEAD(syscon_list);
static DEFINE_MUTEX(syscon_list_lock);

static const regmap_config syscon_regmap_config = {
    .reg_bits = 32,
    .reg_stride = 4,
    .val_bits = 32,
};

// The node's name without its unit address.
static int node_name_len(const device_node *np)
{
    const char *name = np->full_name ? np->full_name : "";
    const char *at = strchr(name, '@');
    // The length is an int because it feeds the "%.*s" precision: "ctrl@1000" gives 4, and a name
    // without '@' counts in full.
    return at ? (int)(at - name) : (int)strlen(name);
}

// Reads the map's parameters from np into config; the name is allocated.
static int syscon_config_from_node(device_node *np, const resource *res, regmap_config *config)
{
    *config = syscon_regmap_config;
    if (of_property_read_bool(np, "big-endian"))
        config->val_format_endian = REGMAP_ENDIAN_BIG;
    else if (of_property_read_bool(np, "little-endian"))
        config->val_format_endian = REGMAP_ENDIAN_LITTLE;
    else if (of_property_read_bool(np, "native-endian"))
        config->val_format_endian = REGMAP_ENDIAN_NATIVE;

    u32 reg_io_width;
    // A failed read returns nonzero and short-circuits the test, so the unset variable is not
    // read; a width of 0 also falls back to 4 bytes.
    if (of_property_read_u32(np, "reg-io-width", &reg_io_width) || !reg_io_width)
        reg_io_width = 4;
    config->reg_stride = reg_io_width;
    config->val_bits = reg_io_width * 8;
    // Offset of the last whole register: a 0x1000-byte block gives 0xffc at width 4 and 0xffe at
    // width 2.
    config->max_register = resource_size(res) - reg_io_width;
    // The address is the translated CPU start, not the unit address in the node's name, so
    // "ctrl@1000" starting at 0x40001000 becomes "ctrl@40001000".
    config->name = kasprintf(GFP_KERNEL, "%.*s@%llx", node_name_len(np), np->full_name ? np->full_name : "",
                             (unsigned long long)res->start);
    return config->name ? 0 : -ENOMEM;
}

// Creates the map of np (syscon_list_lock held); with_clk attaches the
// node's first clock when it has one.
static syscon *of_syscon_register(device_node *np, bool with_clk)
{
    int ret;
    resource res;
    void __iomem *base = nullptr;
    regmap *regmap = nullptr;
    regmap_config config;

    syscon *entry = (syscon *)kzalloc(sizeof(*entry), GFP_KERNEL);
    if (!entry)
        return (syscon *)ERR_PTR(-ENOMEM);
    if (of_address_to_resource(np, 0, &res)) {
        ret = -ENOMEM;
        goto err;
    }
    base = of_iomap(np, 0);
    if (!base) {
        ret = -ENOMEM;
        goto err;
    }
    ret = syscon_config_from_node(np, &res, &config);
    if (ret)
        goto err;
    regmap = regmap_init_mmio(nullptr, base, &config);
    // Freed before the error check so that success and failure both release the name.
    kfree(config.name);
    if (IS_ERR(regmap)) {
        pr_err("regmap init failed\n");
        ret = (int)PTR_ERR(regmap);
        // Cleared so that the cleanup at err does not hand an error pointer to regmap_exit.
        regmap = nullptr;
        goto err;
    }

    if (with_clk) {
        clk *clk = of_clk_get(np, 0);
        if (IS_ERR(clk)) {
            ret = (int)PTR_ERR(clk);
            // A node without a clock is fine.
            if (ret != -ENOENT)
                goto err;
        } else {
            // The clock reference is dropped here only if attaching fails; the err path knows
            // nothing about it.
            ret = regmap_mmio_attach_clk(regmap, clk);
            if (ret) {
                clk_put(clk);
                goto err;
            }
        }
    }

    entry->regmap = regmap;
    entry->np = np;
    list_add_tail(&entry->list, &syscon_list);
    return entry;

err:
    // Undone in reverse order: the map accesses registers through base, so it goes before the
    // mapping does.
    if (regmap)
        regmap_exit(regmap);
    if (base)
        iounmap(base);
    kfree(entry);
    return (syscon *)ERR_PTR(ret);
}

// with_clk matters only for the call that creates the entry. A node first reached through
// device_node_to_regmap keeps its map without a clock, even when syscon_node_to_regmap asks for it
// later.
static regmap *device_node_get_regmap(device_node *np, bool with_clk)
{
    regmap *regmap;
    mutex_lock(&syscon_list_lock);
    syscon *entry = nullptr, *it;
    list_for_each_entry(it, &syscon_list, list) {
        if (it->np == np) {
            entry = it;
            break;
        }
    }
    if (!entry)
        entry = of_syscon_register(np, with_clk);
    // An error pointer is passed on unchanged under the other type. The cast needs "struct"
    // because the local variable hides the type name.
    regmap = IS_ERR(entry) ? (struct regmap *)(void *)entry : entry->regmap;
    mutex_unlock(&syscon_list_lock);
    return regmap;
}

// Files a caller's map under np. The entry is allocated before the mutex is taken, so the lock
// covers just the duplicate search and the insertion; a node already listed gives -EEXIST and
// keeps its old map.
int of_syscon_register_regmap(device_node *np, regmap *regmap)
{
    if (!np || !regmap)
        return -EINVAL;
    syscon *entry = (syscon *)kzalloc(sizeof(*entry), GFP_KERNEL);
    if (!entry)
        return -ENOMEM;
    int ret = 0;
    mutex_lock(&syscon_list_lock);
    syscon *it;
    list_for_each_entry(it, &syscon_list, list) {
        if (it->np == np) {
            ret = -EEXIST;
            break;
        }
    }
    if (!ret) {
        entry->regmap = regmap;
        entry->np = np;
        list_add_tail(&entry->list, &syscon_list);
    }
    mutex_unlock(&syscon_list_lock);
    if (ret)
        kfree(entry);
    return ret;
}

regmap *device_node_to_regmap(device_node *np) { return device_node_get_regmap(np, false); }

regmap *syscon_node_to_regmap(device_node *np)
{
    if (!of_device_is_compatible(np, "syscon"))
        return (regmap *)ERR_PTR(-EINVAL);
    return device_node_get_regmap(np, true);
}

regmap *syscon_regmap_lookup_by_compatible(const char *s)
{
    device_node *syscon_np = of_find_compatible_node(nullptr, nullptr, s);
    if (!syscon_np)
        return (regmap *)ERR_PTR(-ENODEV);
    regmap *regmap = syscon_node_to_regmap(syscon_np);
    of_node_put(syscon_np);
    return regmap;
}

regmap *syscon_regmap_lookup_by_phandle(device_node *np, const char *property)
{
    // Without a property name np itself is the controller, and its reference stays with the
    // caller; only a node found through the phandle is put below.
    device_node *syscon_np = property ? of_parse_phandle(np, property, 0) : np;
    if (!syscon_np)
        return (regmap *)ERR_PTR(-ENODEV);
    regmap *regmap = syscon_node_to_regmap(syscon_np);
    if (property)
        of_node_put(syscon_np);
    return regmap;
}

regmap *syscon_regmap_lookup_by_phandle_args(device_node *np, const char *property, int arg_count,
                                             unsigned int *out_args)
{
    phandle_args args;
    int rc = of_parse_phandle_with_fixed_args(np, property, arg_count, 0, &args);
    if (rc)
        return (regmap *)ERR_PTR(rc);
    device_node *syscon_np = args.np;
    if (!syscon_np)
        return (regmap *)ERR_PTR(-ENODEV);
    regmap *regmap = syscon_node_to_regmap(syscon_np);
    // The arguments are copied even when the lookup returned an error pointer; out_args needs room
    // for arg_count values.
    for (int index = 0; index < arg_count; index++)
        out_args[index] = args.args[index];
    of_node_put(syscon_np);
    return regmap;
}

regmap *syscon_regmap_lookup_by_phandle_optional(device_node *np, const char *property)
{
    regmap *regmap = syscon_regmap_lookup_by_phandle(np, property);
    // Only -ENODEV, meaning no node was found, becomes null. Other errors, such as -EINVAL for a
    // node that is not "syscon" compatible, still reach the caller as error pointers.
    if (IS_ERR(regmap) && PTR_ERR(regmap) == -ENODEV)
        return nullptr;
    return regmap;
}

// The "syscon" platform driver: a shared register block described as a
// platform device.
struct syscon_record {
    regmap *regmap;
};

// Memory, mapping and register map are all device-managed, so the early returns need no cleanup.
static int syscon_probe(platform_device *pdev)
{
    device *dev = &pdev->dev;
    syscon_platform_data *pdata = (syscon_platform_data *)dev_get_platdata(dev);
    syscon_record *syscon = (syscon_record *)devm_kzalloc(dev, sizeof(*syscon), GFP_KERNEL);
    if (!syscon)
        return -ENOMEM;

    resource *res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
    if (!res)
        return -ENOENT;
    void __iomem *base = devm_ioremap(dev, res->start, resource_size(res));
    if (!base)
        return -ENOMEM;

    regmap_config config = syscon_regmap_config;
    // The template has 4-byte registers, so a 0x100-byte region ends at register 0xfc.
    config.max_register = resource_size(res) - 4;
    if (pdata)
        config.name = pdata->label;
    syscon->regmap = devm_regmap_init_mmio(dev, base, &config);
    if (IS_ERR(syscon->regmap)) {
        dev_err(dev, "regmap init failed\n");
        return (int)PTR_ERR(syscon->regmap);
    }
    // Set only after the map exists, so the driver data never carries an error pointer from this
    // probe.
    platform_set_drvdata(pdev, syscon);
    dev_dbg(dev, "regmap %pR registered\n", res);
    return 0;
}

static const platform_id_entry syscon_ids[] = {
    {"syscon", 0},
    {},
};

static platform_driver syscon_driver = {
    .probe = syscon_probe,
    .driver = {.name = "syscon"},
    .id_list = syscon_ids,
};

static int __init syscon_init(void) { return platform_driver_register(&syscon_driver); }
postcore_initcall(syscon_init);
