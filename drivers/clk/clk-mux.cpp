// Parent multiplexer clocks: a select field, optionally mapped through a
// table, one-hot or counted from one.
#include "clk_internal.h"
#include <ovrel/bitops.h>
#include <ovrel/device.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>

// Implements a clock whose parent is chosen by a bit field in one register. Two converters
// translate between parent index and field value: get_parent reads the field and converts it one
// way, set_parent converts the other way and writes the result under the clock's lock. For a given
// table and flags the converters must undo each other, or the framework would record a parent
// other than the one the hardware uses. Registration stores these settings in an allocated
// clk_mux, which the unregister functions free, directly or through devres.
int clk_mux_val_to_index(clk_hw *hw, const u32 *table, unsigned int flags, unsigned int val)
{
    int num_parents = (int)clk_hw_get_num_parents(hw);
    if (table) {
        // The search covers num_parents entries, so the table must hold one per parent. With
        // duplicate values the lowest index wins.
        for (int i = 0; i < num_parents; i++)
            if (table[i] == val)
                return i;
        return -EINVAL;
    }
    // Zero skips both steps, since __ffs(0) is undefined and a decrement would wrap. With one-hot
    // alone 4 becomes index 2, with count-from-one alone 3 becomes index 2, and 0 reads as index
    // 0.
    if (val && (flags & MUXF_ONE_HOT))
        val = (unsigned int)__ffs(val);
    if (val && (flags & MUXF_INDEX_FROM_ONE))
        val--;
    if (val >= (unsigned int)num_parents)
        return -EINVAL;
    return (int)val;
}

unsigned int clk_mux_index_to_val(const u32 *table, unsigned int flags, u8 index)
{
    unsigned int val = index;
    if (table) {
        val = table[index];
    } else {
        // Index 2 becomes 4 with one-hot alone and 3 with count-from-one alone.
        if (flags & MUXF_ONE_HOT)
            val = 1U << index;
        if (flags & MUXF_INDEX_FROM_ONE)
            val++;
    }
    return val;
}

static u8 clk_mux_get_parent(clk_hw *hw)
{
    clk_mux *mux = to_clk_mux(hw);
    // The mask is stored unshifted, so the shift comes first: with shift 4 and mask 0x3, a
    // register value of 0x25 gives 2.
    unsigned int val = clk_reg_read(mux->reg, mux->flags & MUXF_BE) >> mux->shift;
    val &= mux->mask;
    // an invalid selection reads as an index no parent has: an orphan
    return (u8)clk_mux_val_to_index(hw, mux->table, mux->flags, val);
}

static int clk_mux_set_parent(clk_hw *hw, u8 index)
{
    clk_mux *mux = to_clk_mux(hw);
    u32 val = clk_mux_index_to_val(mux->table, mux->flags, index);
    bool be = mux->flags & MUXF_BE;
    // The lock spans the read and the write, so another user of the same lock cannot change a
    // neighbouring field in between.
    unsigned long flags = clk_type_lock(mux->lock);
    u32 reg;
    // Here the upper 16 bits name the lower bits that the write may change, so the old value is
    // not needed. Mask 0x3, shift 4 and value 2 give 0x00300020.
    if (mux->flags & MUXF_HIWORD_WE) {
        reg = mux->mask << (mux->shift + 16);
    } else {
        reg = clk_reg_read(mux->reg, be);
        reg &= ~(mux->mask << mux->shift);
    }
    reg |= val << mux->shift;
    clk_reg_write(reg, mux->reg, be);
    clk_type_unlock(mux->lock, flags);
    return 0;
}

static int clk_mux_determine_rate(clk_hw *hw, clk_rate_request *req)
{
    return clk_mux_determine_rate_flags(hw, req, to_clk_mux(hw)->flags);
}

const clk_ops clk_mux_ops = {
    .determine_rate = clk_mux_determine_rate,
    .set_parent = clk_mux_set_parent,
    .get_parent = clk_mux_get_parent,
};

const clk_ops clk_mux_ro_ops = {
    .get_parent = clk_mux_get_parent,
};

clk_hw *__clk_hw_register_mux(device *dev, device_node *np, const char *name, u8 num_parents,
                              const char *const *parent_names, const clk_hw **parent_hws,
                              const clk_parent_desc *parent_data, unsigned long flags, void __iomem *reg, u8 shift,
                              u32 mask, u8 clk_mux_flags, const u32 *table, spinlock *lock)
{
    // The field must lie in the lower 16 bits, as the upper half carries its write-enable bits.
    // Mask 0x3 has width 2, so shift 14 is accepted and shift 15 is rejected. A zero mask is
    // handled apart because __fls and __ffs are undefined for it.
    if (clk_mux_flags & MUXF_HIWORD_WE) {
        int width = mask ? (int)__fls(mask) - (int)__ffs(mask) + 1 : 0;
        if (width + shift > 16) {
            pr_err("mux value exceeds LOWORD field\n");
            return (clk_hw *)ERR_PTR(-EINVAL);
        }
    }
    clk_mux *mux = (clk_mux *)kzalloc(sizeof(*mux), GFP_KERNEL);
    if (!mux)
        return (clk_hw *)ERR_PTR(-ENOMEM);
    clk_reg_desc init = {};
    init.name = name;
    // The read-only ops lack set_parent, which makes clk_core_set_parent_nolock answer -EPERM for
    // a clock with several parents.
    init.ops = (clk_mux_flags & MUXF_NO_WRITE) ? &clk_mux_ro_ops : &clk_mux_ops;
    init.flags = flags;
    init.parent_names = parent_names;
    init.parent_data = parent_data;
    init.parent_hws = parent_hws;
    init.num_parents = num_parents;
    mux->reg = reg;
    mux->shift = shift;
    mux->mask = mask;
    mux->flags = clk_mux_flags;
    mux->lock = lock;
    // The table is kept by pointer, not copied, so it must outlive the clock.
    mux->table = table;
    mux->hw.init = &init;
    int ret = clk_hw_register_for(dev, np, &mux->hw);
    if (ret) {
        kfree(mux);
        return (clk_hw *)ERR_PTR(ret);
    }
    return &mux->hw;
}

clk *clk_register_mux_table(device *dev, const char *name, const char *const *parent_names, u8 num_parents,
                            unsigned long flags, void __iomem *reg, u8 shift, u32 mask, u8 clk_mux_flags,
                            const u32 *table, spinlock *lock)
{
    clk_hw *hw = __clk_hw_register_mux(dev, nullptr, name, num_parents, parent_names, nullptr, nullptr, flags,
                                       reg, shift, mask, clk_mux_flags, table, lock);
    if (IS_ERR(hw))
        return (clk *)hw;
    return hw->clk;
}

void clk_unregister_mux(clk *clk)
{
    clk_hw *hw = __clk_get_hw(clk);
    if (!hw)
        return;
    // The hw is embedded in the mux, so the mux is located before the clock goes away and freed
    // after unregistration has finished with it.
    clk_mux *mux = to_clk_mux(hw);
    clk_unregister(clk);
    kfree(mux);
}

void clk_hw_unregister_mux(clk_hw *hw)
{
    clk_mux *mux = to_clk_mux(hw);
    clk_hw_unregister(hw);
    kfree(mux);
}

static void devm_clk_hw_release_mux(device *dev, void *res) { clk_hw_unregister_mux(*(clk_hw **)res); }

clk_hw *__devm_clk_hw_register_mux(device *dev, device_node *np, const char *name, u8 num_parents,
                                   const char *const *parent_names, const clk_hw **parent_hws,
                                   const clk_parent_desc *parent_data, unsigned long flags, void __iomem *reg,
                                   u8 shift, u32 mask, u8 clk_mux_flags, const u32 *table, spinlock *lock)
{
    // Allocated before the clock is registered, so running out of memory here leaves no
    // registration to undo.
    clk_hw **ptr = (clk_hw **)devres_alloc(devm_clk_hw_release_mux, sizeof(*ptr), GFP_KERNEL);
    if (!ptr)
        return (clk_hw *)ERR_PTR(-ENOMEM);
    clk_hw *hw = __clk_hw_register_mux(dev, np, name, num_parents, parent_names, parent_hws, parent_data, flags,
                                       reg, shift, mask, clk_mux_flags, table, lock);
    if (IS_ERR(hw)) {
        devres_free(ptr);
        return hw;
    }
    *ptr = hw;
    devres_add(dev, ptr);
    return hw;
}
