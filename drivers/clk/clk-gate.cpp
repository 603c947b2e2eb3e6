// Gate clocks: one enable bit in a register.
#include "clk_internal.h"
#include <ovrel/device.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>

// Switches a clock on and off through one register bit and reads its state back. Enable and
// disable share this one routine, which turns the request into a bit value according to the gate's
// polarity, then either updates the register in place or writes it with a write-enable mask.
// Registration checks the bit position, fills the record and hands it to the framework; the
// managed variant wraps that and ties the release to a device.
static void clk_gate_endisable(clk_hw *hw, bool enable)
{
    clk_gate *gate = to_clk_gate(hw);
    // With GATEF_SET_BIT_GATES the meaning flips: enabling gives true ^ true = false and clears
    // the bit, while disabling sets it.
    bool set = enable ^ ((gate->flags & GATEF_SET_BIT_GATES) != 0);
    bool be = gate->flags & GATEF_BE;
    unsigned long flags = clk_type_lock(gate->lock);
    u32 reg;
    // The upper half of the register selects which lower bits the write affects, so no read is
    // needed. For bit 3, setting writes 0x00080008 and clearing writes 0x00080000; the other bits
    // keep their values.
    if (gate->flags & GATEF_HIWORD_WE) {
        reg = 1U << (gate->bit_idx + 16);
        if (set)
            reg |= 1U << gate->bit_idx;
    } else {
        reg = clk_reg_read(gate->reg, be);
        if (set)
            reg |= 1U << gate->bit_idx;
        else
            reg &= ~(1U << gate->bit_idx);
    }
    clk_reg_write(reg, gate->reg, be);
    clk_type_unlock(gate->lock, flags);
}

static int clk_gate_enable(clk_hw *hw)
{
    clk_gate_endisable(hw, true);
    return 0;
}

static void clk_gate_disable(clk_hw *hw) { clk_gate_endisable(hw, false); }

int clk_gate_is_enabled(clk_hw *hw)
{
    clk_gate *gate = to_clk_gate(hw);
    u32 reg = clk_reg_read(gate->reg, gate->flags & GATEF_BE);
    // Flipping the bit for inverted gates lets the test below treat 1 as enabled in both
    // polarities.
    if (gate->flags & GATEF_SET_BIT_GATES)
        reg ^= 1U << gate->bit_idx;
    return (reg & (1U << gate->bit_idx)) ? 1 : 0;
}

const clk_ops clk_gate_ops = {
    .enable = clk_gate_enable,
    .disable = clk_gate_disable,
    .is_enabled = clk_gate_is_enabled,
};

clk_hw *__clk_hw_register_gate(device *dev, device_node *np, const char *name, const char *parent_name,
                               const clk_hw *parent_hw, const clk_parent_desc *parent_data, unsigned long flags,
                               void __iomem *reg, u8 bit_idx, u8 clk_gate_flags, spinlock *lock)
{
    // The write-enable bit sits 16 places above the gate bit, so bit 15 is the highest that still
    // fits in 32 bits. This is checked before allocating, so there is nothing to free.
    if ((clk_gate_flags & GATEF_HIWORD_WE) && bit_idx > 15) {
        pr_err("gate bit exceeds LOWORD field\n");
        return (clk_hw *)ERR_PTR(-EINVAL);
    }
    clk_gate *gate = (clk_gate *)kzalloc(sizeof(*gate), GFP_KERNEL);
    if (!gate)
        return (clk_hw *)ERR_PTR(-ENOMEM);
    clk_reg_desc init = {};
    const char *pname;
    const clk_hw *phw;
    init.name = name;
    init.ops = &clk_gate_ops;
    init.flags = flags;
    clk_init_one_parent(&init, &pname, parent_name, &phw, parent_hw, parent_data);
    gate->reg = reg;
    gate->bit_idx = bit_idx;
    gate->flags = clk_gate_flags;
    gate->lock = lock;
    gate->hw.init = &init;
    // The fields are set before this call because the framework may use the ops, which read them,
    // during registration.
    int ret = clk_hw_register_for(dev, np, &gate->hw);
    if (ret) {
        kfree(gate);
        return (clk_hw *)ERR_PTR(ret);
    }
    return &gate->hw;
}

clk *clk_register_gate(device *dev, const char *name, const char *parent_name, unsigned long flags,
                       void __iomem *reg, u8 bit_idx, u8 clk_gate_flags, spinlock *lock)
{
    clk_hw *hw = __clk_hw_register_gate(dev, nullptr, name, parent_name, nullptr, nullptr, flags, reg, bit_idx,
                                        clk_gate_flags, lock);
    if (IS_ERR(hw))
        return (clk *)hw;
    return hw->clk;
}

void clk_unregister_gate(clk *clk)
{
    clk_hw *hw = __clk_get_hw(clk);
    if (!hw)
        return;
    // Found while hw is still registered; the gate itself must outlive the unregister call.
    clk_gate *gate = to_clk_gate(hw);
    clk_unregister(clk);
    kfree(gate);
}

void clk_hw_unregister_gate(clk_hw *hw)
{
    clk_gate *gate = to_clk_gate(hw);
    clk_hw_unregister(hw);
    kfree(gate);
}

// The resource holds only a pointer to the hw. The gate is a separate allocation, so here the full
// unregister, including its kfree, is the right one.
static void devm_clk_hw_release_gate(device *dev, void *res) { clk_hw_unregister_gate(*(clk_hw **)res); }

clk_hw *__devm_clk_hw_register_gate(device *dev, device_node *np, const char *name, const char *parent_name,
                                    const clk_hw *parent_hw, const clk_parent_desc *parent_data,
                                    unsigned long flags, void __iomem *reg, u8 bit_idx, u8 clk_gate_flags,
                                    spinlock *lock)
{
    // Allocated before the gate is registered, so that running out of memory cannot leave a
    // registered clock with nothing to release it.
    clk_hw **ptr = (clk_hw **)devres_alloc(devm_clk_hw_release_gate, sizeof(*ptr), GFP_KERNEL);
    if (!ptr)
        return (clk_hw *)ERR_PTR(-ENOMEM);
    clk_hw *hw = __clk_hw_register_gate(dev, np, name, parent_name, parent_hw, parent_data, flags, reg, bit_idx,
                                        clk_gate_flags, lock);
    if (IS_ERR(hw)) {
        // The gate's own failure path has already cleaned up after itself; only the empty pointer
        // slot remains to be freed.
        devres_free(ptr);
        return hw;
    }
    *ptr = hw;
    devres_add(dev, ptr);
    return hw;
}
