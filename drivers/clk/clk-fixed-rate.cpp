// Fixed-rate clocks: a crystal or an always-on source, also instantiated
// from "fixed-clock" device-tree nodes.
#include "clk_internal.h"
#include <ovrel/device.h>
#include <ovrel/init.h>
#include <ovrel/of.h>
#include <ovrel/platform_device.h>
#include <ovrel/slab.h>

// Provides clocks whose rate is a constant stored at registration, so the parent rate is ignored.
// One general function allocates, fills and registers the record; the simple register call and the
// device-tree setup both go through it with fixed choices for the remaining arguments. A
// device-tree clock is also published as a provider, either from the setup call or from the
// platform driver's probe, and the driver's remove undoes both steps in reverse order.
static unsigned long clk_fixed_rate_recalc_rate(clk_hw *hw, unsigned long parent_rate)
{
    return to_clk_fixed_rate(hw)->fixed_rate;
}

static unsigned long clk_fixed_rate_recalc_accuracy(clk_hw *hw, unsigned long parent_accuracy)
{
    clk_fixed_rate *fixed = to_clk_fixed_rate(hw);
    // The rate stays fixed either way; the flag only decides whether the accuracy follows the
    // parent or comes from the stored value.
    if (fixed->flags & FIXF_PARENT_ACCURACY)
        return parent_accuracy;
    return fixed->fixed_accuracy;
}

const clk_ops clk_fixed_rate_ops = {
    .recalc_rate = clk_fixed_rate_recalc_rate,
    .recalc_accuracy = clk_fixed_rate_recalc_accuracy,
};

static void devm_clk_hw_register_fixed_rate_release(device *dev, void *res)
{
    clk_fixed_rate *fix = (clk_fixed_rate *)res;
    // the record itself is the managed resource and is freed with it
    clk_hw_unregister(&fix->hw);
}

// With devm set the record is a devres allocation tied to dev, otherwise the caller must release
// it with one of the unregister functions. Failures come back as an ERR_PTR, never as null.
clk_hw *__clk_hw_register_fixed_rate(device *dev, device_node *np, const char *name, const char *parent_name,
                                     const clk_hw *parent_hw, const clk_parent_desc *parent_data,
                                     unsigned long flags, unsigned long fixed_rate, unsigned long fixed_accuracy,
                                     unsigned long clk_fixed_flags, bool devm)
{
    clk_fixed_rate *fixed;
    if (devm)
        fixed = (clk_fixed_rate *)devres_alloc(devm_clk_hw_register_fixed_rate_release, sizeof(*fixed),
                                               GFP_KERNEL);
    else
        fixed = (clk_fixed_rate *)kzalloc(sizeof(*fixed), GFP_KERNEL);
    if (!fixed)
        return (clk_hw *)ERR_PTR(-ENOMEM);
    clk_reg_desc init = {};
    const char *pname;
    const clk_hw *phw;
    init.name = name;
    init.ops = &clk_fixed_rate_ops;
    init.flags = flags;
    clk_init_one_parent(&init, &pname, parent_name, &phw, parent_hw, parent_data);
    // The stored field is 8 bits wide, so flags above bit 7 would be lost in this cast.
    fixed->flags = (u8)clk_fixed_flags;
    fixed->fixed_rate = fixed_rate;
    fixed->fixed_accuracy = fixed_accuracy;
    // init is a local, so this pointer must not be followed once the function has returned. The
    // record's own fields are filled before registration because the framework may ask for the
    // rate while registering.
    fixed->hw.init = &init;
    int ret = clk_hw_register_for(dev, np, &fixed->hw);
    if (ret) {
        // The release callback is not armed yet, so the record is freed directly, through the call
        // that matches its allocator.
        if (devm)
            devres_free(fixed);
        else
            kfree(fixed);
        return (clk_hw *)ERR_PTR(ret);
    }
    // Adding the resource last means a release always finds a registered clock to unregister.
    if (devm)
        devres_add(dev, fixed);
    return &fixed->hw;
}

clk *clk_register_fixed_rate(device *dev, const char *name, const char *parent_name, unsigned long flags,
                             unsigned long fixed_rate)
{
    clk_hw *hw = __clk_hw_register_fixed_rate(dev, nullptr, name, parent_name, nullptr, nullptr, flags,
                                              fixed_rate, 0, 0, false);
    // An error pointer has no clk member to read, so it is passed on as it is, only recast.
    if (IS_ERR(hw))
        return (clk *)hw;
    return hw->clk;
}

void clk_unregister_fixed_rate(clk *clk)
{
    clk_hw *hw = __clk_get_hw(clk);
    if (!hw)
        return;
    // The record holds hw, so it can be freed only after the framework has let go of it.
    clk_unregister(clk);
    kfree(to_clk_fixed_rate(hw));
}

void clk_hw_unregister_fixed_rate(clk_hw *hw)
{
    // The containing record is worked out from hw's address before unregistering, and freed last.
    clk_fixed_rate *fixed = to_clk_fixed_rate(hw);
    clk_hw_unregister(hw);
    kfree(fixed);
}

static clk_hw *_of_fixed_clk_setup(device_node *node)
{
    const char *clk_name = node->name;
    // Accuracy is optional and stays 0 if the property is absent. The rate has no default, so a
    // node without it fails with -EIO below. In the same way, the clock keeps the node's name
    // unless an output name is given.
    u32 rate, accuracy = 0;
    if (of_property_read_u32(node, "clock-frequency", &rate))
        return (clk_hw *)ERR_PTR(-EIO);
    (void)of_property_read_u32(node, "clock-accuracy", &accuracy);
    (void)of_property_read_string(node, "clock-output-names", &clk_name);

    // Registered with no parent of any kind and no framework flags; the rate read from the node is
    // used as it stands.
    clk_hw *hw = __clk_hw_register_fixed_rate(nullptr, nullptr, clk_name, nullptr, nullptr, nullptr, 0, rate,
                                              accuracy, 0, false);
    if (IS_ERR(hw))
        return hw;
    int ret = of_clk_add_hw_provider(node, of_clk_hw_simple_get, hw);
    if (ret) {
        // Undoes the registration so that a failed setup leaves no clock behind.
        clk_hw_unregister_fixed_rate(hw);
        return (clk_hw *)ERR_PTR(ret);
    }
    return hw;
}

// The result is dropped because this entry point returns nothing; the probe below runs the same
// setup and does report errors.
void of_fixed_clk_setup(device_node *np) { (void)_of_fixed_clk_setup(np); }

// Nodes the start-up scan did not initialise get their clock when their
// platform device probes.
static int of_fixed_clk_probe(platform_device *pdev)
{
    clk_hw *hw = _of_fixed_clk_setup(pdev->dev.of_node);
    if (IS_ERR(hw))
        return (int)PTR_ERR(hw);
    platform_set_drvdata(pdev, hw);
    return 0;
}

static void of_fixed_clk_remove(platform_device *pdev)
{
    clk_hw *hw = (clk_hw *)platform_get_drvdata(pdev);
    // Lookups through the node are closed before the clock they would return is freed.
    of_clk_del_provider(pdev->dev.of_node);
    clk_hw_unregister_fixed_rate(hw);
}

static const of_device_id of_fixed_clk_ids[] = {
    {.compatible = "fixed-clock"},
    {},
};

static platform_driver of_fixed_clk_driver = {
    .probe = of_fixed_clk_probe,
    .remove_void = of_fixed_clk_remove,
    .driver = {.name = "of_fixed_clk", .of_match_table = of_fixed_clk_ids},
};
builtin_platform_driver(of_fixed_clk_driver);
