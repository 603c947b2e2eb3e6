// Integer multiplier clocks: rate = parent rate * the register field.
#include "clk_internal.h"

// Outputs the parent rate times an integer held in a register field. Rounding picks a multiplier,
// and also a parent rate when the clock may change its parent; setting the rate derives the
// multiplier again from the two rates and writes it into the field. This helper gives the largest
// value a field can hold, for example 15 for a width of 4, and doubles as the unshifted mask.
static inline unsigned long mult_mask(u8 width) { return (1UL << width) - 1; }

static unsigned long clk_multiplier_recalc_rate(clk_hw *hw, unsigned long parent_rate)
{
    clk_multiplier *mult = to_clk_multiplier(hw);
    unsigned long val = (clk_reg_read(mult->reg, mult->flags & MULF_BE) >> mult->shift) & mult_mask(mult->width);
    // On such hardware a zero field passes the parent through, so it counts as a multiplier of 1.
    if (!val && (mult->flags & MULF_ZERO_PASSES_PARENT))
        val = 1;
    return parent_rate * val;
}

static bool mult_is_best_rate(unsigned long rate, unsigned long now, unsigned long best, unsigned long flags)
{
    // Nearest mode accepts a candidate on either side of the target. Otherwise only rates at or
    // above the target count, and the lowest of them wins.
    if (flags & MULF_NEAREST_RATE) {
        unsigned long dnow = now > rate ? now - rate : rate - now;
        unsigned long dbest = best > rate ? best - rate : rate - best;
        return dnow < dbest;
    }
    return now >= rate && now < best;
}

static long clk_multiplier_round_rate(clk_hw *hw, unsigned long rate, unsigned long *parent_rate)
{
    clk_multiplier *mult = to_clk_multiplier(hw);
    unsigned long maxmult = mult_mask(mult->width);

    if (!(clk_hw_get_flags(hw) & CLK_SET_RATE_PARENT)) {
        // The parent is fixed here, so the quotient is rounded down and capped: at parent 100 and
        // rate 350, k is 3 and the result 300. A parent rate of 0 avoids the division.
        unsigned long k = *parent_rate ? rate / *parent_rate : 0;
        if (!k && !(mult->flags & MULF_ZERO_PASSES_PARENT))
            k = 1;
        if (k > maxmult)
            k = maxmult;
        return (long)(*parent_rate * k);
    }

    unsigned long orig_parent_rate = *parent_rate;
    unsigned long best = ULONG_MAX, bestmult = 0;
    unsigned long best_parent_rate = 0;
    for (unsigned long i = 1; i < maxmult; i++) {
        if (rate == orig_parent_rate * i) {
            // the parent already runs at a fraction: keep it
            best_parent_rate = orig_parent_rate;
            bestmult = i;
            break;
        }
        // Asks what the parent can really do for this multiplier, since its answer may differ from
        // rate / i; candidates are compared by the final output.
        unsigned long parent = clk_hw_round_rate(clk_hw_get_parent(hw), rate / i);
        unsigned long now = parent * i;
        if (mult_is_best_rate(rate, now, best, mult->flags)) {
            bestmult = i;
            best = now;
            best_parent_rate = parent;
        }
    }
    *parent_rate = best_parent_rate;
    return (long)(*parent_rate * bestmult);
}

static int clk_multiplier_set_rate(clk_hw *hw, unsigned long rate, unsigned long parent_rate)
{
    clk_multiplier *mult = to_clk_multiplier(hw);
    unsigned long factor;
    if (mult->flags & MULF_NEAREST_RATE)
        factor = (rate + parent_rate / 2) / parent_rate;
    else
        factor = rate / parent_rate;
    bool be = mult->flags & MULF_BE;
    unsigned long flags = clk_type_lock(mult->lock);
    // The rest of the register is kept by clearing only this field, and the lock covers the read
    // as well as the write.
    u32 val = clk_reg_read(mult->reg, be);
    val &= ~(u32)(mult_mask(mult->width) << mult->shift);
    val |= (u32)(factor << mult->shift);
    clk_reg_write(val, mult->reg, be);
    clk_type_unlock(mult->lock, flags);
    return 0;
}

const clk_ops clk_multiplier_ops = {
    .recalc_rate = clk_multiplier_recalc_rate,
    .round_rate = clk_multiplier_round_rate,
    .set_rate = clk_multiplier_set_rate,
};
