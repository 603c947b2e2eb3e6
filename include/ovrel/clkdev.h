#pragma once
// The clock lookup table: (device name, connection name) pairs for
// consumers whose clocks are not described in a device tree.
#include <ovrel/list.h>

struct clk;
struct clk_hw;
struct device;

struct clk_lookup {
    list_head node;
    const char *dev_id; // null: any device
    const char *con_id; // null: any connection
    clk *clk;
    clk_hw *clk_hw;
};

void clkdev_add(clk_lookup *cl);
void clkdev_add_table(clk_lookup *cl, size_t num);
clk_lookup *clkdev_create(clk *clk, const char *con_id, const char *dev_fmt, ...)
    __attribute__((format(printf, 3, 4)));
clk_lookup *clkdev_hw_create(clk_hw *hw, const char *con_id, const char *dev_fmt, ...)
    __attribute__((format(printf, 3, 4)));
void clkdev_drop(clk_lookup *cl);
[[nodiscard]] int clk_register_clkdev(clk *clk, const char *con_id, const char *dev_id);
[[nodiscard]] int clk_hw_register_clkdev(clk_hw *hw, const char *con_id, const char *dev_id);
[[nodiscard]] int devm_clk_hw_register_clkdev(device *dev, clk_hw *hw, const char *con_id,
                                              const char *dev_id);
[[nodiscard]] int clk_add_alias(const char *alias, const char *alias_dev_name, const char *con_id,
                                device *dev);
