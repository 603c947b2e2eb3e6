#pragma once
// System controllers: register blocks shared by several drivers, one
// register map per device-tree node, created on first use.
#include <ovrel/types.h>

struct device_node;
struct regmap;

regmap *device_node_to_regmap(device_node *np);
regmap *syscon_node_to_regmap(device_node *np);
regmap *syscon_regmap_lookup_by_compatible(const char *s);
regmap *syscon_regmap_lookup_by_phandle(device_node *np, const char *property);
regmap *syscon_regmap_lookup_by_phandle_args(device_node *np, const char *property, int arg_count,
                                             unsigned int *out_args);
regmap *syscon_regmap_lookup_by_phandle_optional(device_node *np, const char *property);
[[nodiscard]] int of_syscon_register_regmap(device_node *np, regmap *regmap);

// The platform data of a "syscon" platform device.
struct syscon_platform_data {
    const char *label;
};
