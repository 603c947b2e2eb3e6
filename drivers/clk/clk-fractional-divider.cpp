// Fractional divider clocks: rate = parent rate * m / n, with m and n in two
// register fields, chosen as the best rational approximation that fits them.
#include "clk_internal.h"
#include <ovrel/bitops.h>
#include <ovrel/device.h>
#include <ovrel/rational.h>
#include <ovrel/slab.h>

// Drives a clock that outputs parent * m / n, with both numbers held in fields of one register.
// Rounding searches for the best m and n that fit the fields and reports the resulting rate;
// setting the rate repeats the search and writes the pair; recalculation reads the pair back. The
// masks and shifts computed at registration serve both the reading and the writing side.
static unsigned long clk_fd_recalc_rate(clk_hw *hw, unsigned long parent_rate)
{
    clk_fractional_divider *fd = to_clk_fd(hw);
    unsigned long flags = clk_type_lock(fd->lock);
    u32 val = clk_reg_read(fd->reg, fd->flags & FDIVF_BE);
    clk_type_unlock(fd->lock, flags);

    // Both fields come from a single register read, so m and n belong to the same setting.
    unsigned long m = (val & fd->mmask) >> fd->mshift;
    unsigned long n = (val & fd->nmask) >> fd->nshift;
    // Such hardware stores each value less one, so a field of 0 means 1. The set_rate callback
    // subtracts the same one before writing.
    if (fd->flags & FDIVF_FIELDS_MINUS_ONE) {
        m++;
        n++;
    }
    // A zero in either field is reported as the parent rate, which also keeps the division below
    // from dividing by zero.
    if (!m || !n)
        return parent_rate;
    return (unsigned long)((u64)parent_rate * m / n);
}

void clk_fractional_divider_general_approximation(clk_hw *hw, unsigned long rate, unsigned long *parent_rate,
                                                  unsigned long *m, unsigned long *n)
{
    clk_fractional_divider *fd = to_clk_fd(hw);
    // leave room for a power-of-two prescaler in front of the divider: n
    // must stay within its field once the prescaler takes the rest
    if (fd->flags & FDIVF_POW2_PRESCALE) {
        // Example: parent 100000000, rate 1000 and nwidth 16. The ratio less one is 99999, which
        // needs 17 bits, so rate is doubled to 2000 and n becomes 50000, which fits in 65535. The
        // result is then the rate before the prescaler, not the one first asked for.
        unsigned long scale = (unsigned long)fls((unsigned int)(*parent_rate / rate - 1));
        if (scale > fd->nwidth)
            rate <<= scale - fd->nwidth;
    }
    rational_best_approximation(rate, *parent_rate, (1UL << fd->mwidth) - 1, (1UL << fd->nwidth) - 1, m, n);
}

static long clk_fd_round_rate(clk_hw *hw, unsigned long rate, unsigned long *parent_rate)
{
    clk_fractional_divider *fd = to_clk_fd(hw);
    // A zero rate must not reach the approximation, which divides by it. Without permission to
    // change the parent, a request at or above the parent's rate gets the parent's rate.
    if (!rate || (!(clk_hw_get_flags(hw) & CLK_SET_RATE_PARENT) && rate >= *parent_rate))
        return (long)*parent_rate;
    unsigned long m, n;
    // A hook may replace the search and, since it receives the parent_rate pointer, may also
    // change the parent rate used below. Registration here leaves the hook null, so the general
    // search is the default.
    if (fd->approximation)
        fd->approximation(hw, rate, parent_rate, &m, &n);
    else
        clk_fractional_divider_general_approximation(hw, rate, parent_rate, &m, &n);
    return (long)((u64)*parent_rate * m / n);
}

static int clk_fd_set_rate(clk_hw *hw, unsigned long rate, unsigned long parent_rate)
{
    clk_fractional_divider *fd = to_clk_fd(hw);
    unsigned long m, n;
    rational_best_approximation(rate, parent_rate, (1UL << fd->mwidth) - 1, (1UL << fd->nwidth) - 1, &m, &n);
    if (fd->flags & FDIVF_FIELDS_MINUS_ONE) {
        m--;
        n--;
    }
    bool be = fd->flags & FDIVF_BE;
    unsigned long flags = clk_type_lock(fd->lock);
    // Read, change and write happen under one lock so that concurrent updates to other bits of the
    // register are not lost. Both fields change in a single write, so the hardware never sees a
    // new m with an old n.
    u32 val = clk_reg_read(fd->reg, be);
    val &= ~(fd->mmask | fd->nmask);
    val |= (u32)(m << fd->mshift) | (u32)(n << fd->nshift);
    clk_reg_write(val, fd->reg, be);
    clk_type_unlock(fd->lock, flags);
    return 0;
}

const clk_ops clk_fractional_divider_ops = {
    .recalc_rate = clk_fd_recalc_rate,
    .round_rate = clk_fd_round_rate,
    .set_rate = clk_fd_set_rate,
};

clk_hw *clk_hw_register_fractional_divider(device *dev, const char *name, const char *parent_name,
                                           unsigned long flags, void __iomem *reg, u8 mshift, u8 mwidth,
                                           u8 nshift, u8 nwidth, u8 clk_divider_flags, spinlock *lock)
{
    clk_fractional_divider *fd = (clk_fractional_divider *)kzalloc(sizeof(*fd), GFP_KERNEL);
    if (!fd)
        return (clk_hw *)ERR_PTR(-ENOMEM);
    clk_reg_desc init = {};
    const char *pname;
    const clk_hw *phw;
    init.name = name;
    init.ops = &clk_fractional_divider_ops;
    init.flags = flags;
    clk_init_one_parent(&init, &pname, parent_name, &phw, nullptr, nullptr);
    fd->reg = reg;
    fd->mshift = mshift;
    fd->mwidth = mwidth;
    // A width of 16 and a shift of 16 give 0xffff0000. The mask is already in register position,
    // so readers apply it before shifting down.
    fd->mmask = (u32)((1UL << mwidth) - 1) << mshift;
    fd->nshift = nshift;
    fd->nwidth = nwidth;
    fd->nmask = (u32)((1UL << nwidth) - 1) << nshift;
    fd->flags = clk_divider_flags;
    fd->lock = lock;
    fd->hw.init = &init;
    int ret = clk_hw_register(dev, &fd->hw);
    if (ret) {
        kfree(fd);
        return (clk_hw *)ERR_PTR(ret);
    }
    return &fd->hw;
}

clk *clk_register_fractional_divider(device *dev, const char *name, const char *parent_name,
                                     unsigned long flags, void __iomem *reg, u8 mshift, u8 mwidth, u8 nshift,
                                     u8 nwidth, u8 clk_divider_flags, spinlock *lock)
{
    clk_hw *hw = clk_hw_register_fractional_divider(dev, name, parent_name, flags, reg, mshift, mwidth,
                                                    nshift, nwidth, clk_divider_flags, lock);
    if (IS_ERR(hw))
        return (clk *)hw;
    return hw->clk;
}

void clk_hw_unregister_fractional_divider(clk_hw *hw)
{
    // Taken before unregistering; the record is freed only once the framework no longer uses hw.
    clk_fractional_divider *fd = to_clk_fd(hw);
    clk_hw_unregister(hw);
    kfree(fd);
}
