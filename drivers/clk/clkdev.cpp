// Consumer lookup: first through the device's device-tree node, then through
// a global table of (device name, connection name) entries that boards and
// providers without a device tree fill.
//
// Locking: clocks_mutex guards the table; it is never held together with
// the prepare lock.
#include "clk_internal.h"
#include <ovrel/clkdev.h>
#include <ovrel/device.h>
#include <ovrel/of.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>

static LIST_HEAD(clocks);
static DEFINE_MUTEX(clocks_mutex);

// Best match: a device name counts 2, a connection name 1; an entry naming
// something that differs from the request never matches. Caller holds
// clocks_mutex.
static clk_lookup *clk_find(const char *dev_id, const char *con_id)
{
    clk_lookup *p, *cl = nullptr;
    int match, best_found = 0, best_possible = 0;
    if (dev_id)
        best_possible += 2;
    if (con_id)
        best_possible += 1;
    list_for_each_entry(p, &clocks, node) {
        match = 0;
        if (p->dev_id) {
            if (!dev_id || strcmp(p->dev_id, dev_id))
                continue;
            match += 2;
        }
        if (p->con_id) {
            if (!con_id || strcmp(p->con_id, con_id))
                continue;
            match += 1;
        }
        if (match > best_found) {
            cl = p;
            if (match != best_possible)
                best_found = match;
            else
                break;
        }
    }
    return cl;
}

clk_hw *clk_find_hw(const char *dev_id, const char *con_id)
{
    mutex_lock(&clocks_mutex);
    clk_lookup *cl = clk_find(dev_id, con_id);
    clk_hw *hw = cl ? cl->clk_hw : (clk_hw *)ERR_PTR(-ENOENT);
    mutex_unlock(&clocks_mutex);
    return hw;
}

static clk *__clk_get_sys(device *dev, const char *dev_id, const char *con_id)
{
    clk_hw *hw = clk_find_hw(dev_id, con_id);
    return clk_hw_create_clk(dev, hw, dev_id, con_id);
}

clk *clk_get_sys(const char *dev_id, const char *con_id)
{
    return __clk_get_sys(nullptr, dev_id, con_id);
}

clk *clk_get(device *dev, const char *con_id)
{
    const char *dev_id = dev ? dev_name(dev) : nullptr;
    if (dev && dev->of_node) {
        clk_hw *hw = of_clk_get_hw_for_dev(dev->of_node, con_id);
        // a provider that is not there yet must not be replaced by a table entry
        if (!IS_ERR(hw) || PTR_ERR(hw) == -EPROBE_DEFER)
            return clk_hw_create_clk(dev, hw, dev_id, con_id);
    }
    return __clk_get_sys(dev, dev_id, con_id);
}

clk *clk_get_optional(device *dev, const char *con_id)
{
    clk *c = clk_get(dev, con_id);
    if (c == ERR_PTR(-ENOENT))
        return nullptr;
    return c;
}

// ---- table maintenance ----

static void __clkdev_add(clk_lookup *cl)
{
    mutex_lock(&clocks_mutex);
    list_add_tail(&cl->node, &clocks);
    mutex_unlock(&clocks_mutex);
}

void clkdev_add(clk_lookup *cl)
{
    if (!cl->clk_hw)
        cl->clk_hw = __clk_get_hw(cl->clk);
    __clkdev_add(cl);
}

void clkdev_add_table(clk_lookup *cl, size_t num)
{
    mutex_lock(&clocks_mutex);
    while (num--) {
        cl->clk_hw = __clk_get_hw(cl->clk);
        list_add_tail(&cl->node, &clocks);
        cl++;
    }
    mutex_unlock(&clocks_mutex);
}

#define MAX_DEV_ID 20
#define MAX_CON_ID 16

// A lookup entry with its own copies of the names, cut to the inline sizes.
struct clk_lookup_alloc {
    clk_lookup cl;
    char dev_id[MAX_DEV_ID];
    char con_id[MAX_CON_ID];
};

clk_lookup *vclkdev_alloc(clk_hw *hw, const char *con_id, const char *dev_fmt, va_list ap)
{
    clk_lookup_alloc *cla = (clk_lookup_alloc *)kzalloc(sizeof(*cla), GFP_KERNEL);
    if (!cla)
        return nullptr;
    cla->cl.clk_hw = hw;
    if (con_id) {
        strscpy(cla->con_id, con_id, sizeof(cla->con_id));
        cla->cl.con_id = cla->con_id;
    }
    if (dev_fmt) {
        vscnprintf(cla->dev_id, sizeof(cla->dev_id), dev_fmt, ap);
        cla->cl.dev_id = cla->dev_id;
    }
    return &cla->cl;
}

static clk_lookup *vclkdev_create(clk_hw *hw, const char *con_id, const char *dev_fmt, va_list ap)
{
    clk_lookup *cl = vclkdev_alloc(hw, con_id, dev_fmt, ap);
    if (cl)
        __clkdev_add(cl);
    return cl;
}

clk_lookup *clkdev_create(clk *clk, const char *con_id, const char *dev_fmt, ...)
{
    va_list ap;
    va_start(ap, dev_fmt);
    clk_lookup *cl = vclkdev_create(__clk_get_hw(clk), con_id, dev_fmt, ap);
    va_end(ap);
    return cl;
}

clk_lookup *clkdev_hw_create(clk_hw *hw, const char *con_id, const char *dev_fmt, ...)
{
    va_list ap;
    va_start(ap, dev_fmt);
    clk_lookup *cl = vclkdev_create(hw, con_id, dev_fmt, ap);
    va_end(ap);
    return cl;
}

void clkdev_drop(clk_lookup *cl)
{
    mutex_lock(&clocks_mutex);
    list_del(&cl->node);
    mutex_unlock(&clocks_mutex);
    kfree(cl);
}

static clk_lookup *do_clk_register_clkdev(clk_hw *hw, const char *con_id, const char *dev_id)
{
    // the device name is used as it is, never as a format
    return clkdev_hw_create(hw, con_id, dev_id ? "%s" : nullptr, dev_id);
}

int clk_register_clkdev(clk *clk, const char *con_id, const char *dev_id)
{
    if (IS_ERR(clk))
        return (int)PTR_ERR(clk);
    return do_clk_register_clkdev(__clk_get_hw(clk), con_id, dev_id) ? 0 : -ENOMEM;
}

int clk_hw_register_clkdev(clk_hw *hw, const char *con_id, const char *dev_id)
{
    if (IS_ERR(hw))
        return (int)PTR_ERR(hw);
    return do_clk_register_clkdev(hw, con_id, dev_id) ? 0 : -ENOMEM;
}

static void devm_clkdev_release(void *res) { clkdev_drop((clk_lookup *)res); }

int devm_clk_hw_register_clkdev(device *dev, clk_hw *hw, const char *con_id, const char *dev_id)
{
    if (IS_ERR(hw))
        return (int)PTR_ERR(hw);
    clk_lookup *cl = do_clk_register_clkdev(hw, con_id, dev_id);
    if (!cl)
        return -ENOMEM;
    return devm_add_action_or_reset(dev, devm_clkdev_release, cl);
}

int clk_add_alias(const char *alias, const char *alias_dev_name, const char *con_id, device *dev)
{
    clk *r = clk_get(dev, con_id);
    if (IS_ERR(r))
        return (int)PTR_ERR(r);
    clk_lookup *l = clkdev_create(r, alias, alias_dev_name ? "%s" : nullptr, alias_dev_name);
    clk_put(r);
    return l ? 0 : -ENODEV;
}
