// Assigned clock defaults: a device-tree node may ask for clocks to get a
// given parent ("assigned-clock-parents") and rate ("assigned-clock-rates")
// before anyone uses them; all parents are applied before any rate.
#include "clk_internal.h"
#include <ovrel/of.h>
#include <ovrel/printk.h>

// Applies the parents and rates that a device-tree node asks for. of_clk_set_defaults runs the
// parent pass first and starts the rate pass only when the first returned no error. Both passes
// walk a property by index and pair each entry with the same index in "assigned-clocks", so the
// lists must stay aligned. Clock handles and node references taken in one loop turn are dropped
// before the next turn or any return.
static int __set_clk_parents(device_node *node, bool clk_supplier)
{
    int num_parents = of_count_phandle_with_args(node, "assigned-clock-parents", "#clock-cells");
    if (num_parents == -EINVAL)
        pr_err("clk: invalid value of clock-parents property at %pOF\n", node);

    // A negative count, as from an absent property, makes the loop run zero times; the function
    // then returns 0 and the rate pass still runs.
    for (int index = 0; index < num_parents; index++) {
        phandle_args clkspec;
        int rc = of_parse_phandle_with_args(node, "assigned-clock-parents", "#clock-cells", index, &clkspec);
        if (rc < 0) {
            // an empty phandle leaves that clock's parent alone
            if (rc == -ENOENT)
                continue;
            return rc;
        }
        // An entry that points back at this very node is handled only when clk_supplier is true.
        // Otherwise the whole pass ends here with success, and later entries are not looked at.
        if (clkspec.np == node && !clk_supplier) {
            of_node_put(clkspec.np);
            return 0;
        }
        clk *pclk = of_clk_get_from_provider(&clkspec);
        of_node_put(clkspec.np);
        if (IS_ERR(pclk)) {
            if (PTR_ERR(pclk) != -EPROBE_DEFER)
                pr_warn("clk: couldn't get parent clock %d for %pOF\n", index, node);
            return (int)PTR_ERR(pclk);
        }

        rc = of_parse_phandle_with_args(node, "assigned-clocks", "#clock-cells", index, &clkspec);
        if (rc < 0) {
            clk_put(pclk);
            return rc;
        }
        if (clkspec.np == node && !clk_supplier) {
            of_node_put(clkspec.np);
            clk_put(pclk);
            return 0;
        }
        clk *c = of_clk_get_from_provider(&clkspec);
        of_node_put(clkspec.np);
        if (IS_ERR(c)) {
            if (PTR_ERR(c) != -EPROBE_DEFER)
                pr_warn("clk: couldn't get assigned clock %d for %pOF\n", index, node);
            clk_put(pclk);
            return (int)PTR_ERR(c);
        }
        // A refused reparent is logged but not returned, so later clocks still get their turn,
        // unlike a failed lookup, which ends the pass.
        rc = clk_set_parent(c, pclk);
        if (rc < 0)
            pr_err("clk: failed to reparent %s to %s: %d\n", __clk_get_name(c), __clk_get_name(pclk), rc);
        clk_put(c);
        clk_put(pclk);
    }
    return 0;
}

static int __set_clk_rates(device_node *node, bool clk_supplier)
{
    int count = of_property_count_u32_elems(node, "assigned-clock-rates");
    int index = 0;
    for (int i = 0; i < count; i++, index++) {
        u32 rate;
        if (of_property_read_u32_index(node, "assigned-clock-rates", (u32)i, &rate))
            break;
        // Zero is a placeholder that keeps later rates aligned with their clocks: with rates <0
        // 48000000> only the clock at index 1 is touched.
        if (!rate)
            continue;
        phandle_args clkspec;
        int rc = of_parse_phandle_with_args(node, "assigned-clocks", "#clock-cells", index, &clkspec);
        if (rc < 0) {
            // an empty phandle skips this rate
            if (rc == -ENOENT)
                continue;
            return rc;
        }
        if (clkspec.np == node && !clk_supplier) {
            of_node_put(clkspec.np);
            return 0;
        }
        clk *c = of_clk_get_from_provider(&clkspec);
        of_node_put(clkspec.np);
        if (IS_ERR(c)) {
            if (PTR_ERR(c) != -EPROBE_DEFER)
                pr_warn("clk: couldn't get clock %d for %pOF\n", index, node);
            return (int)PTR_ERR(c);
        }
        rc = clk_set_rate(c, rate);
        if (rc < 0)
            pr_err("clk: couldn't set %s clk rate to %u (%d), current rate: %lu\n", __clk_get_name(c), rate,
                   rc, clk_get_rate(c));
        clk_put(c);
    }
    return 0;
}

int of_clk_set_defaults(device_node *node, bool clk_supplier)
{
    if (!node)
        return 0;
    int rc = __set_clk_parents(node, clk_supplier);
    if (rc < 0)
        return rc;
    return __set_clk_rates(node, clk_supplier);
}
