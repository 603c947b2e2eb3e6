// Stand-ins of the clock framework (clocks).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
// FIXME: the clock framework replaces all of this. Until then a consumer's
// clock is found by name over the "fixed-clock" nodes of the live tree:
// "clock-names" picks the entry of the consumer's "clocks" list; the clock
// runs at the node's "clock-frequency" and cannot be gated.
#include "standin.h"
#include <ovrel/clk.h>
#include <ovrel/of.h>
#include <ovrel/device.h>

// one handle per fixed-clock node, made on first use
struct clk {
    device_node *np;
    unsigned long rate;
    clk *next;
};
static clk *standin_clocks;
static DEFINE_SPINLOCK(standin_clocks_lock);

static clk *standin_clk_for(device_node *np)
{
    if (!np || !of_device_is_compatible(np, "fixed-clock"))
        return (clk *)ERR_PTR(-EPROBE_DEFER);
    guard<spinlock_irqsave> g(&standin_clocks_lock);
    for (clk *c = standin_clocks; c; c = c->next)
        if (c->np == np)
            return c;
    clk *c = (clk *)kzalloc(sizeof(*c), GFP_ATOMIC);
    if (!c)
        return (clk *)ERR_PTR(-ENOMEM);
    u32 rate = 0;
    (void)of_property_read_u32(np, "clock-frequency", &rate); // absent: rate 0
    c->np = np;
    c->rate = rate;
    c->next = standin_clocks;
    standin_clocks = c;
    return c;
}

STANDIN clk *of_clk_get(device_node *np, int index)
{
    phandle_args args;
    if (!np)
        return (clk *)ERR_PTR(-ENOENT);
    if (of_parse_phandle_with_args(np, "clocks", "#clock-cells", index, &args))
        return (clk *)ERR_PTR(-ENOENT);
    return standin_clk_for(args.np);
}

STANDIN clk *of_clk_get_by_name(device_node *np, const char *name)
{
    int index = name ? of_property_match_string(np, "clock-names", name) : 0;
    if (index < 0)
        return (clk *)ERR_PTR(-ENOENT);
    return of_clk_get(np, index);
}

STANDIN clk *clk_get(device *dev, const char *id)
{
    if (!dev || !dev->of_node)
        return (clk *)ERR_PTR(-ENOENT);
    return of_clk_get_by_name(dev->of_node, id);
}
STANDIN clk *devm_clk_get(device *dev, const char *id) { return clk_get(dev, id); }
STANDIN clk *devm_clk_get_optional(device *dev, const char *id)
{
    clk *c = clk_get(dev, id);
    return PTR_ERR(c) == -ENOENT ? nullptr : c;
}
STANDIN void clk_put(clk *clk) {}
STANDIN int clk_prepare(clk *clk) { return 0; }
STANDIN void clk_unprepare(clk *clk) {}
STANDIN int clk_enable(clk *clk) { return 0; }
STANDIN void clk_disable(clk *clk) {}
STANDIN unsigned long clk_get_rate(clk *clk) { return clk && !IS_ERR(clk) ? clk->rate : 0; }
STANDIN int clk_set_rate(clk *clk, unsigned long rate) { return clk && !IS_ERR(clk) && rate == clk->rate ? 0 : -EINVAL; }
STANDIN long clk_round_rate(clk *clk, unsigned long rate) { return clk && !IS_ERR(clk) ? (long)clk->rate : 0; }
STANDIN int of_clk_set_defaults(device_node *node, bool clk_supplier) { return 0; }
