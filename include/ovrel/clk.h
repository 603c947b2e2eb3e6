#pragma once
// Clock consumers: a device gets its clocks by name, prepares and enables
// them while it needs them, and asks their rates.
#include <ovrel/types.h>
#include <ovrel/err.h>

struct clk;
struct device;
struct device_node;

clk *clk_get(device *dev, const char *id);
clk *devm_clk_get(device *dev, const char *id);
clk *devm_clk_get_optional(device *dev, const char *id);
clk *of_clk_get(device_node *np, int index);
clk *of_clk_get_by_name(device_node *np, const char *name);
void clk_put(clk *clk);
[[nodiscard]] int clk_prepare(clk *clk);
void clk_unprepare(clk *clk);
[[nodiscard]] int clk_enable(clk *clk);
void clk_disable(clk *clk);
unsigned long clk_get_rate(clk *clk);
int clk_set_rate(clk *clk, unsigned long rate);
long clk_round_rate(clk *clk, unsigned long rate);
// Applies a node's "assigned-clocks" defaults; 0 or a negative error.
int of_clk_set_defaults(device_node *node, bool clk_supplier);

[[nodiscard]] static inline int clk_prepare_enable(clk *clk)
{
    int ret = clk_prepare(clk);
    if (ret)
        return ret;
    ret = clk_enable(clk);
    if (ret)
        clk_unprepare(clk);
    return ret;
}
static inline void clk_disable_unprepare(clk *clk)
{
    clk_disable(clk);
    clk_unprepare(clk);
}
