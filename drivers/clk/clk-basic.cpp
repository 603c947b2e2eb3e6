// Helpers shared by the basic clock types' registration functions.
#include "clk_internal.h"

// At most one parent description is kept, tried in the order name, hw, data; with none given,
// num_parents stays 0. The name and hw cases point init at the caller's slots, so those must stay
// alive until registration has read them.
void clk_init_one_parent(clk_reg_desc *init, const char **parent_name_slot, const char *parent_name,
                         const clk_hw **parent_hw_slot, const clk_hw *parent_hw,
                         const clk_parent_desc *parent_data)
{
    init->parent_names = nullptr;
    init->parent_hws = nullptr;
    init->parent_data = nullptr;
    init->num_parents = 0;
    if (parent_name) {
        *parent_name_slot = parent_name;
        init->parent_names = parent_name_slot;
        init->num_parents = 1;
    } else if (parent_hw) {
        *parent_hw_slot = parent_hw;
        init->parent_hws = parent_hw_slot;
        init->num_parents = 1;
    } else if (parent_data) {
        init->parent_data = parent_data;
        init->num_parents = 1;
    }
}

int clk_hw_register_for(device *dev, device_node *np, clk_hw *hw)
{
    // The device node matters only without a device; otherwise dev is passed on.
    if (np && !dev)
        return of_clk_hw_register(np, hw);
    return clk_hw_register(dev, hw);
}
