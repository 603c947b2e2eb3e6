// Fixed multiply/divide clocks, also instantiated from "fixed-factor-clock"
// device-tree nodes.
#include "clk_internal.h"
#include <ovrel/device.h>
#include <ovrel/init.h>
#include <ovrel/of.h>
#include <ovrel/platform_device.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>

// Registers clocks whose rate is the parent's rate times a constant mult over div, without
// touching hardware. The public register functions, managed and unmanaged, funnel into one helper
// that allocates the record, describes its parent and registers it; the framework then calls back
// through clk_fixed_factor_ops. Device-tree nodes take the same route from either the setup call
// or the driver's probe, and are then published as providers. Unmanaged clocks need the unregister
// functions here, while managed ones go away with their device.
static unsigned long clk_factor_recalc_rate(clk_hw *hw, unsigned long parent_rate)
{
    clk_fixed_factor *fix = to_clk_fixed_factor(hw);
    // The product is widened to 64 bits because it can outgrow a 32-bit unsigned long: 1200000000
    // * 4 / 5 passes through 4800000000 before it comes back to 960000000.
    return (unsigned long)((u64)parent_rate * fix->mult / fix->div);
}

static long clk_factor_round_rate(clk_hw *hw, unsigned long rate, unsigned long *prate)
{
    clk_fixed_factor *fix = to_clk_fixed_factor(hw);
    if (clk_hw_get_flags(hw) & CLK_SET_RATE_PARENT) {
        // Inverts the factor to find the parent rate to ask for. With mult 25 and div 6, a request
        // for 100000000 asks the parent for 4000000 * 6 = 24000000. The parent's answer replaces
        // *prate, so the result below rests on what it can really deliver.
        unsigned long best_parent = (rate / fix->mult) * fix->div;
        *prate = clk_hw_round_rate(clk_hw_get_parent(hw), best_parent);
    }
    // Dividing first keeps the intermediate small but drops the remainder: a parent of 10 with
    // mult 3 and div 4 gives 2 * 3 = 6.
    return (long)((*prate / fix->div) * fix->mult);
}

// The rounding already chose a rate the factor produces.
static int clk_factor_set_rate(clk_hw *hw, unsigned long rate, unsigned long parent_rate) { return 0; }

const clk_ops clk_fixed_factor_ops = {
    .recalc_rate = clk_factor_recalc_rate,
    .round_rate = clk_factor_round_rate,
    .set_rate = clk_factor_set_rate,
};

// Only unregisters. The record is itself the devres allocation and is freed by devres after this
// returns, so calling clk_hw_unregister_fixed_factor here would free it a second time.
static void devm_clk_hw_register_fixed_factor_release(device *dev, void *res)
{
    clk_fixed_factor *fix = (clk_fixed_factor *)res;
    clk_hw_unregister(&fix->hw);
}

// The parent comes as a name, a clk_hw or an index; callers leave the unused pointers null and
// pass -1 when they have no index. The result is the embedded hw or an ERR_PTR, never null, so
// callers must test it with IS_ERR.
static clk_hw *__clk_hw_register_fixed_factor(device *dev, device_node *np, const char *name,
                                              const char *parent_name, const clk_hw *parent_hw, int index,
                                              unsigned long flags, unsigned int mult, unsigned int div,
                                              bool devm)
{
    // a managed clock needs a device to be released with
    if (devm && !dev)
        return (clk_hw *)ERR_PTR(-EINVAL);
    clk_fixed_factor *fix;
    if (devm)
        fix = (clk_fixed_factor *)devres_alloc(devm_clk_hw_register_fixed_factor_release, sizeof(*fix),
                                               GFP_KERNEL);
    else
        fix = (clk_fixed_factor *)kzalloc(sizeof(*fix), GFP_KERNEL);
    if (!fix)
        return (clk_hw *)ERR_PTR(-ENOMEM);
    fix->mult = mult;
    fix->div = div;

    // The descriptor and the parent slots are locals, so hw.init points into this stack frame and
    // is good only until the function returns.
    clk_reg_desc init = {};
    const char *pname;
    const clk_hw *phw;
    clk_parent_desc pdata = {};
    pdata.index = index;
    init.name = name;
    init.ops = &clk_fixed_factor_ops;
    init.flags = flags;
    clk_init_one_parent(&init, &pname, parent_name, &phw, parent_hw, &pdata);
    fix->hw.init = &init;

    int ret = clk_hw_register_for(dev, np, &fix->hw);
    if (ret) {
        // The record is not attached to the device yet, so nobody else will free it. The call must
        // match the allocator, because a devres pointer does not point at the start of its heap
        // block and kfree would not accept it.
        if (devm)
            devres_free(fix);
        else
            kfree(fix);
        return (clk_hw *)ERR_PTR(ret);
    }
    // Attached only after registration has succeeded, so the release callback cannot run for a
    // clock that was never registered.
    if (devm)
        devres_add(dev, fix);
    return &fix->hw;
}

clk_hw *clk_hw_register_fixed_factor(device *dev, const char *name, const char *parent_name,
                                     unsigned long flags, unsigned int mult, unsigned int div)
{
    return __clk_hw_register_fixed_factor(dev, nullptr, name, parent_name, nullptr, -1, flags, mult, div, false);
}

clk_hw *clk_hw_register_fixed_factor_parent_hw(device *dev, const char *name, const clk_hw *parent_hw,
                                               unsigned long flags, unsigned int mult, unsigned int div)
{
    return __clk_hw_register_fixed_factor(dev, nullptr, name, nullptr, parent_hw, -1, flags, mult, div, false);
}

clk_hw *devm_clk_hw_register_fixed_factor(device *dev, const char *name, const char *parent_name,
                                          unsigned long flags, unsigned int mult, unsigned int div)
{
    return __clk_hw_register_fixed_factor(dev, nullptr, name, parent_name, nullptr, -1, flags, mult, div, true);
}

clk_hw *devm_clk_hw_register_fixed_factor_parent_hw(device *dev, const char *name, const clk_hw *parent_hw,
                                                    unsigned long flags, unsigned int mult, unsigned int div)
{
    return __clk_hw_register_fixed_factor(dev, nullptr, name, nullptr, parent_hw, -1, flags, mult, div, true);
}

clk_hw *devm_clk_hw_register_fixed_factor_index(device *dev, const char *name, unsigned int index,
                                                unsigned long flags, unsigned int mult, unsigned int div)
{
    // With both parent pointers null, the index is the only description of the parent that reaches
    // the helper.
    return __clk_hw_register_fixed_factor(dev, nullptr, name, nullptr, nullptr, (int)index, flags, mult, div,
                                          true);
}

clk *clk_register_fixed_factor(device *dev, const char *name, const char *parent_name, unsigned long flags,
                               unsigned int mult, unsigned int div)
{
    clk_hw *hw = clk_hw_register_fixed_factor(dev, name, parent_name, flags, mult, div);
    // The error code travels inside the pointer, so the cast passes it on unchanged and callers
    // can use IS_ERR on the clk.
    if (IS_ERR(hw))
        return (clk *)hw;
    return hw->clk;
}

void clk_unregister_fixed_factor(clk *clk)
{
    clk_hw *hw = __clk_get_hw(clk);
    if (!hw)
        return;
    // Unregistering comes before the free because hw lives inside the record.
    clk_unregister(clk);
    kfree(to_clk_fixed_factor(hw));
}

void clk_hw_unregister_fixed_factor(clk_hw *hw)
{
    clk_fixed_factor *fix = to_clk_fixed_factor(hw);
    clk_hw_unregister(hw);
    kfree(fix);
}

static clk_hw *_of_fixed_factor_clk_setup(device_node *node)
{
    const char *clk_name = node->name;
    u32 div, mult;
    // Both properties are required and a failed read returns nonzero. Stopping here also keeps div
    // and mult from being used uninitialised.
    if (of_property_read_u32(node, "clock-div", &div)) {
        pr_err("%s Fixed factor clock <%pOFn> must have a clock-div property\n", __func__, node);
        return (clk_hw *)ERR_PTR(-EIO);
    }
    if (of_property_read_u32(node, "clock-mult", &mult)) {
        pr_err("%s Fixed factor clock <%pOFn> must have a clock-mult property\n", __func__, node);
        return (clk_hw *)ERR_PTR(-EIO);
    }
    (void)of_property_read_string(node, "clock-output-names", &clk_name);

    // There is no device to pass on this path, so the node is given instead, and the parent is
    // chosen by index 0.
    clk_hw *hw = __clk_hw_register_fixed_factor(nullptr, node, clk_name, nullptr, nullptr, 0, 0, mult, div, false);
    if (IS_ERR(hw)) {
        // let a later probe of the node's platform device try again
        of_node_clear_flag(node, OF_POPULATED);
        return hw;
    }
    int ret = of_clk_add_hw_provider(node, of_clk_hw_simple_get, hw);
    if (ret) {
        // Without a provider the clock could not be looked up through the node, so the
        // registration is undone and the provider's error returned.
        clk_hw_unregister_fixed_factor(hw);
        return (clk_hw *)ERR_PTR(ret);
    }
    return hw;
}

void of_fixed_factor_clk_setup(device_node *np) { (void)_of_fixed_factor_clk_setup(np); }

static int of_fixed_factor_clk_probe(platform_device *pdev)
{
    clk_hw *hw = _of_fixed_factor_clk_setup(pdev->dev.of_node);
    if (IS_ERR(hw))
        return (int)PTR_ERR(hw);
    // Saved for the remove callback, which has no other way to find the clock.
    platform_set_drvdata(pdev, hw);
    return 0;
}

static void of_fixed_factor_clk_remove(platform_device *pdev)
{
    clk_hw *hw = (clk_hw *)platform_get_drvdata(pdev);
    // The provider goes first, so that no new lookup through the node can return a clock that is
    // about to be freed.
    of_clk_del_provider(pdev->dev.of_node);
    clk_hw_unregister_fixed_factor(hw);
}

static const of_device_id of_fixed_factor_clk_ids[] = {
    {.compatible = "fixed-factor-clock"},
    {},
};

static platform_driver of_fixed_factor_clk_driver = {
    .probe = of_fixed_factor_clk_probe,
    .remove_void = of_fixed_factor_clk_remove,
    .driver = {.name = "of_fixed_factor_clk", .of_match_table = of_fixed_factor_clk_ids},
};
builtin_platform_driver(of_fixed_factor_clk_driver);
