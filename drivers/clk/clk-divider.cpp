// Integer divider clocks: rate = parent rate / divisor, the divisor encoded
// in a register field (plain, value-is-divisor, power of two, zero-means-max
// or through a table). The arithmetic is exported for SoC types that keep
// their divider elsewhere.
#include "clk_internal.h"
#include <ovrel/bug.h>
#include <ovrel/device.h>
#include <ovrel/log2.h>
#include <ovrel/math64.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>

// Converts between register field values, divisors and rates, and wires the conversions into clock
// ops. Reading goes from field to divisor to rate; setting goes back through divider_get_val. In
// between, clk_divider_bestdiv chooses a divisor, and a parent rate if the parent may change, and
// the reported rate is their quotient rounded up. _get_div and _get_val test the encoding flags in
// the same order and must stay inverse to each other, or a rate would be written as one divisor
// and read back as another.
static inline unsigned int clk_div_mask(unsigned long width) { return (unsigned int)((1UL << width) - 1); }

// Division rounding up with a 32-bit divisor.
static inline unsigned long div_round_up(u64 n, unsigned int d) { return (unsigned long)((n + d - 1) / d); }

// Skips entries whose value doesn't fit the field: with width 2 the mask is 3, so an entry with
// value 4 can't be programmed. As in the other table walks, an entry with divisor 0 ends the
// table.
static unsigned int _get_table_maxdiv(const clk_div_entry *table, u8 width)
{
    unsigned int maxdiv = 0, mask = clk_div_mask(width);
    for (const clk_div_entry *e = table; e->div; e++)
        if (e->div > maxdiv && e->val <= mask)
            maxdiv = e->div;
    return maxdiv;
}

// An empty table gives UINT_MAX. Unlike the maximum, this doesn't check whether the value fits the
// field.
static unsigned int _get_table_mindiv(const clk_div_entry *table)
{
    unsigned int mindiv = UINT_MAX;
    for (const clk_div_entry *e = table; e->div; e++)
        if (e->div < mindiv)
            mindiv = e->div;
    return mindiv;
}

// Upper bound for the divisor search. Width 3 without a table gives 7 when the value is the
// divisor, 128 for log2 and 8 otherwise.
static unsigned int _get_maxdiv(const clk_div_entry *table, u8 width, unsigned long flags)
{
    if (flags & DIVF_VALUE_IS_DIVISOR)
        return clk_div_mask(width);
    if (flags & DIVF_LOG2_VALUE)
        return 1U << clk_div_mask(width);
    if (table)
        return _get_table_maxdiv(table, width);
    return clk_div_mask(width) + 1;
}

// Returns 0 for a value that is not in the table, which callers have to handle as a zero divisor.
static unsigned int _get_table_div(const clk_div_entry *table, unsigned int val)
{
    for (const clk_div_entry *e = table; e->div; e++)
        if (e->val == val)
            return e->div;
    return 0;
}

// Turns a field value into a divisor. Value 3 means 3 when the value is the divisor, 8 for log2
// and 4 in the default coding; with zero-means-max and width 4, value 0 means 16.
static unsigned int _get_div(const clk_div_entry *table, unsigned int val, unsigned long flags, u8 width)
{
    if (flags & DIVF_VALUE_IS_DIVISOR)
        return val;
    if (flags & DIVF_LOG2_VALUE)
        return 1U << val;
    if (flags & DIVF_ZERO_MEANS_MAX)
        return val ? val : clk_div_mask(width) + 1;
    if (table)
        return _get_table_div(table, val);
    return val + 1;
}

// A result of 0 can be a real field value or a missing divisor, so divider_get_val checks with
// _is_valid_div first.
static unsigned int _get_table_val(const clk_div_entry *table, unsigned int div)
{
    for (const clk_div_entry *e = table; e->div; e++)
        if (e->div == div)
            return e->val;
    return 0;
}

// Turns a divisor into a field value. Divisor 8 becomes 8 when the value is the divisor, 3 for
// log2 and 7 in the default coding; with zero-means-max and width 3 it becomes 0.
static unsigned int _get_val(const clk_div_entry *table, unsigned int div, unsigned long flags, u8 width)
{
    if (flags & DIVF_VALUE_IS_DIVISOR)
        return div;
    if (flags & DIVF_LOG2_VALUE)
        return (unsigned int)__ffs(div);
    if (flags & DIVF_ZERO_MEANS_MAX)
        return div == clk_div_mask(width) + 1 ? 0 : div;
    if (table)
        return _get_table_val(table, div);
    return div - 1;
}

unsigned long divider_recalc_rate(clk_hw *hw, unsigned long parent_rate, unsigned int val,
                                  const clk_div_entry *table, unsigned long flags, unsigned long width)
{
    unsigned int div = _get_div(table, val, flags, (u8)width);
    // Dividing by zero is impossible, so the parent rate is passed through. The warning is for
    // clocks whose flags don't declare a zero divisor as expected.
    if (!div) {
        WARN(!(flags & CLK_DIVIDER_ALLOW_ZERO), "%s: Zero divisor and CLK_DIVIDER_ALLOW_ZERO not set\n",
             clk_hw_get_name(hw));
        return parent_rate;
    }
    // Rounding up helps the divisor survive a round trip: parent 100 with divisor 3 gives 34, and
    // divider_get_val turns 34 back into 3. Rounded down to 33, it would come back as 4.
    return div_round_up(parent_rate, div);
}

static bool _is_valid_table_div(const clk_div_entry *table, unsigned int div)
{
    for (const clk_div_entry *e = table; e->div; e++)
        if (e->div == div)
            return true;
    return false;
}

// Without log2 or a table any divisor passes, even one too large for the field; divider_get_val
// deals with that by clamping.
static bool _is_valid_div(const clk_div_entry *table, unsigned int div, unsigned long flags)
{
    if (flags & DIVF_LOG2_VALUE)
        return is_power_of_2(div);
    if (table)
        return _is_valid_table_div(table, div);
    return true;
}

// Smallest table divisor not below div; larger than any divisor when none.
static unsigned int _round_up_table(const clk_div_entry *table, unsigned int div)
{
    // This start value also ends the search in clk_divider_bestdiv: once _next_div runs past the
    // last table entry, it returns a number above the usual maxdiv.
    unsigned int up = INT_MAX;
    for (const clk_div_entry *e = table; e->div; e++) {
        if (e->div == div)
            return e->div;
        if (e->div < div)
            continue;
        if (e->div - div < up - div)
            up = e->div;
    }
    return up;
}

// Largest table divisor not above div, at least the table's smallest.
static unsigned int _round_down_table(const clk_div_entry *table, unsigned int div)
{
    // Starting from the smallest entry covers a div below the whole table, where the loop skips
    // every entry. With divisors 2, 4 and 8, div 5 gives 4 and div 1 gives 2.
    unsigned int down = _get_table_mindiv(table);
    for (const clk_div_entry *e = table; e->div; e++) {
        if (e->div == div)
            return e->div;
        if (e->div > div)
            continue;
        if (div - e->div < div - down)
            down = e->div;
    }
    return down;
}

// Rounds the divisor up so that the resulting rate stays at or below the request. Parent 100 and
// rate 30 give divisor 4 and rate 25; for rate 15 the divisor is 7, which log2 raises to 8.
static unsigned int _div_round_up(const clk_div_entry *table, unsigned long parent_rate, unsigned long rate,
                                  unsigned long flags)
{
    unsigned int div = (unsigned int)div_round_up(parent_rate, (unsigned int)rate);
    if (flags & DIVF_LOG2_VALUE)
        div = (unsigned int)roundup_pow_of_two(div);
    if (table)
        div = _round_up_table(table, div);
    return div;
}

static unsigned int _div_round_closest(const clk_div_entry *table, unsigned long parent_rate,
                                       unsigned long rate, unsigned long flags)
{
    // These two bracket the request: up gives a rate at or below it, down one at or above it,
    // unless the request lies outside what the divisors can reach.
    unsigned int up = (unsigned int)div_round_up(parent_rate, (unsigned int)rate);
    unsigned int down = (unsigned int)(parent_rate / rate);
    // a rate above the parent's: dividing by one is the nearest
    if (!down)
        down = 1;
    if (flags & DIVF_LOG2_VALUE) {
        up = (unsigned int)roundup_pow_of_two(up);
        down = (unsigned int)rounddown_pow_of_two(down);
    } else if (table) {
        up = _round_up_table(table, up);
        down = _round_down_table(table, down);
    }
    unsigned long up_rate = div_round_up(parent_rate, up);
    unsigned long down_rate = div_round_up(parent_rate, down);
    // Parent 100 and rate 30: up is 4 and gives 25, which is 5 off; down is 3 and gives 34, which
    // is 4 off, so 3 wins. A tie goes to up, the lower rate.
    return (rate - up_rate) <= (down_rate - rate) ? up : down;
}

static unsigned int _div_round(const clk_div_entry *table, unsigned long parent_rate, unsigned long rate,
                               unsigned long flags)
{
    if (flags & DIVF_NEAREST_RATE)
        return _div_round_closest(table, parent_rate, rate, flags);
    return _div_round_up(table, parent_rate, rate, flags);
}

// In nearest mode the smaller distance wins, even above the request; otherwise a rate above the
// request is refused and the highest remaining one wins. Both comparisons are strict, so on a tie
// the candidate found first is kept.
static bool _is_best_div(unsigned long rate, unsigned long now, unsigned long best, unsigned long flags)
{
    if (flags & DIVF_NEAREST_RATE) {
        unsigned long dnow = now > rate ? now - rate : rate - now;
        unsigned long dbest = best > rate ? best - rate : rate - best;
        return dnow < dbest;
    }
    return now <= rate && now > best;
}

// Adds one and rounds up to the next divisor the coding allows: in log2 mode 4 goes to 5 and then
// 8. Calling it with 0 gives the first divisor to try.
static unsigned int _next_div(const clk_div_entry *table, unsigned int div, unsigned long flags)
{
    div++;
    if (flags & DIVF_LOG2_VALUE)
        return (unsigned int)roundup_pow_of_two(div);
    if (table)
        return _round_up_table(table, div);
    return div;
}

static unsigned int clk_divider_bestdiv(clk_hw *hw, clk_hw *parent, unsigned long rate,
                                        unsigned long *best_parent_rate, const clk_div_entry *table,
                                        u8 width, unsigned long flags)
{
    if (!rate)
        rate = 1;
    unsigned int maxdiv = _get_maxdiv(table, width, flags);

    // With a fixed parent the divisor follows directly from the two rates. The clamp is needed
    // because _div_round knows nothing of the field width and returns INT_MAX when a table has no
    // entry large enough.
    if (!(clk_hw_get_flags(hw) & CLK_SET_RATE_PARENT)) {
        unsigned int bestdiv = _div_round(table, *best_parent_rate, rate, flags);
        bestdiv = bestdiv == 0 ? 1 : bestdiv;
        return bestdiv > maxdiv ? maxdiv : bestdiv;
    }

    // the parent may be re-rated: try every divisor and ask the parent
    if (ULONG_MAX / rate < maxdiv)
        maxdiv = (unsigned int)(ULONG_MAX / rate);
    // Saved because *best_parent_rate is overwritten by each better candidate, while the shortcut
    // in the loop must compare with the rate the parent came in with.
    unsigned long parent_rate_saved = *best_parent_rate;
    unsigned long best = 0;
    unsigned int bestdiv = 0;
    // maxdiv was lowered above to the largest divisor for which rate * i still fits an unsigned
    // long, so the products in the loop can't wrap.
    for (unsigned int i = _next_div(table, 0, flags); i <= maxdiv; i = _next_div(table, i, flags)) {
        if (rate * i == parent_rate_saved) {
            // the parent already runs at a multiple: keep it
            *best_parent_rate = parent_rate_saved;
            return i;
        }
        // The parent may not offer exactly rate * i, so the candidate is judged by what the parent
        // answers, not by what was asked.
        unsigned long parent_rate = clk_hw_round_rate(parent, rate * i);
        unsigned long now = div_round_up(parent_rate, i);
        if (_is_best_div(rate, now, best, flags)) {
            bestdiv = i;
            best = now;
            *best_parent_rate = parent_rate;
        }
    }
    // No candidate was accepted, for example because all of them ran faster than the request. The
    // fallback is the largest divisor on the parent's answer to a request of 1. It is fetched
    // again since maxdiv may have been lowered.
    if (!bestdiv) {
        bestdiv = _get_maxdiv(table, width, flags);
        *best_parent_rate = clk_hw_round_rate(parent, 1);
    }
    return bestdiv;
}

// best_parent_rate goes in as the parent's rate and comes back as the one the chosen divisor
// needs; the rate is computed from that pair, so the two always belong together.
int divider_determine_rate(clk_hw *hw, clk_rate_request *req, const clk_div_entry *table, u8 width,
                           unsigned long flags)
{
    unsigned int div = clk_divider_bestdiv(hw, req->best_parent_hw, req->rate, &req->best_parent_rate,
                                           table, width, flags);
    req->rate = div_round_up(req->best_parent_rate, div);
    return 0;
}

// The divisor is fixed by val, so only the parent can adapt. With divisor 4 and a request of 25, a
// parent that may be re-rated is asked for 100; with a fixed parent the request has no effect on
// the result.
int divider_ro_determine_rate(clk_hw *hw, clk_rate_request *req, const clk_div_entry *table, u8 width,
                              unsigned long flags, unsigned int val)
{
    unsigned int div = _get_div(table, val, flags, width);
    // a zero divisor read back from hardware passes the parent rate through
    if (!div)
        div = 1;
    if (clk_hw_get_flags(hw) & CLK_SET_RATE_PARENT) {
        if (!req->best_parent_hw)
            return -EINVAL;
        req->best_parent_rate = clk_hw_round_rate(req->best_parent_hw, req->rate * div);
    }
    req->rate = div_round_up(req->best_parent_rate, div);
    return 0;
}

// Wraps divider_determine_rate for callers of the round_rate style. The return value carries
// either the rate or a negative error, and *prate is updated only on success.
long divider_round_rate_parent(clk_hw *hw, clk_hw *parent, unsigned long rate, unsigned long *prate,
                               const clk_div_entry *table, u8 width, unsigned long flags)
{
    clk_rate_request req;
    clk_hw_init_rate_request(hw, &req, rate);
    req.best_parent_rate = *prate;
    req.best_parent_hw = parent;
    int ret = divider_determine_rate(hw, &req, table, width, flags);
    if (ret)
        return ret;
    *prate = req.best_parent_rate;
    return (long)req.rate;
}

// Same wrapping for a divisor that can't change. It fails with -EINVAL if CLK_SET_RATE_PARENT is
// set but parent is null.
long divider_ro_round_rate_parent(clk_hw *hw, clk_hw *parent, unsigned long rate, unsigned long *prate,
                                  const clk_div_entry *table, u8 width, unsigned long flags,
                                  unsigned int val)
{
    clk_rate_request req;
    clk_hw_init_rate_request(hw, &req, rate);
    req.best_parent_rate = *prate;
    req.best_parent_hw = parent;
    int ret = divider_ro_determine_rate(hw, &req, table, width, flags, val);
    if (ret)
        return ret;
    *prate = req.best_parent_rate;
    return (long)req.rate;
}

// Expects a rate that the rounding functions produced. The divisor is worked out again by rounding
// up, and one that the table or log2 coding doesn't have gives -EINVAL, not its neighbour. Parent
// 100 and rate 25 give divisor 4, which is field value 3 in the default coding.
int divider_get_val(unsigned long rate, unsigned long parent_rate, const clk_div_entry *table, u8 width,
                    unsigned long flags)
{
    unsigned int div = (unsigned int)div_round_up(parent_rate, (unsigned int)rate);
    if (!_is_valid_div(table, div, flags))
        return -EINVAL;
    unsigned int value = _get_val(table, div, flags, width);
    // A divisor too large for the field is clamped, not refused: in the default coding with width
    // 4, divisor 20 becomes 19 and is cut to 15, which divides by 16.
    return (int)min(value, clk_div_mask(width));
}

static unsigned int clk_divider_read_val(clk_divider *divider)
{
    u32 val = clk_reg_read(divider->reg, divider->flags & DIVF_BE) >> divider->shift;
    return val & clk_div_mask(divider->width);
}

static unsigned long clk_divider_recalc_rate(clk_hw *hw, unsigned long parent_rate)
{
    clk_divider *divider = to_clk_divider(hw);
    return divider_recalc_rate(hw, parent_rate, clk_divider_read_val(divider), divider->table,
                               divider->flags, divider->width);
}

static long clk_divider_round_rate(clk_hw *hw, unsigned long rate, unsigned long *prate)
{
    clk_divider *divider = to_clk_divider(hw);
    // A divider that must not be written can only round with the divisor that is in the register
    // now, so the field is read on each call.
    if (divider->flags & DIVF_NO_WRITE)
        return divider_ro_round_rate_parent(hw, clk_hw_get_parent(hw), rate, prate, divider->table,
                                            divider->width, divider->flags, clk_divider_read_val(divider));
    return divider_round_rate_parent(hw, clk_hw_get_parent(hw), rate, prate, divider->table, divider->width,
                                     divider->flags);
}

// Unlike clk_divider_round_rate, this takes the parent from the request and not from the clock's
// present parent, so other candidates can be tried.
static int clk_divider_determine_rate(clk_hw *hw, clk_rate_request *req)
{
    clk_divider *divider = to_clk_divider(hw);
    if (divider->flags & DIVF_NO_WRITE)
        return divider_ro_determine_rate(hw, req, divider->table, divider->width, divider->flags,
                                         clk_divider_read_val(divider));
    return divider_determine_rate(hw, req, divider->table, divider->width, divider->flags);
}

static int clk_divider_set_rate(clk_hw *hw, unsigned long rate, unsigned long parent_rate)
{
    clk_divider *divider = to_clk_divider(hw);
    // Done before locking, so a divisor that can't be encoded returns without touching the
    // register.
    int value = divider_get_val(rate, parent_rate, divider->table, divider->width, divider->flags);
    if (value < 0)
        return value;
    bool be = divider->flags & DIVF_BE;
    // Other fields in the register may be changed by code sharing this lock. Reading, changing and
    // writing must happen under one hold, or one update would overwrite another.
    unsigned long flags = clk_type_lock(divider->lock);
    u32 val;
    // Here the upper half of the register holds a write-enable bit for each lower bit, so nothing
    // has to be read first. Shift 4, width 3 and value 5 write 0x00700050, which changes bits 4 to
    // 6 only.
    if (divider->flags & DIVF_HIWORD_WE) {
        val = clk_div_mask(divider->width) << (divider->shift + 16);
    } else {
        val = clk_reg_read(divider->reg, be);
        val &= ~(clk_div_mask(divider->width) << divider->shift);
    }
    val |= (u32)value << divider->shift;
    clk_reg_write(val, divider->reg, be);
    clk_type_unlock(divider->lock, flags);
    return 0;
}

const clk_ops clk_divider_ops = {
    .recalc_rate = clk_divider_recalc_rate,
    .round_rate = clk_divider_round_rate,
    .determine_rate = clk_divider_determine_rate,
    .set_rate = clk_divider_set_rate,
};

// There is no set_rate, so the field is not written, but rounding stays available: with
// CLK_SET_RATE_PARENT a request can still be met by the parent.
const clk_ops clk_divider_ro_ops = {
    .recalc_rate = clk_divider_recalc_rate,
    .round_rate = clk_divider_round_rate,
    .determine_rate = clk_divider_determine_rate,
};

// Returns the clk_hw embedded in a newly allocated divider, or an error pointer. The table and
// lock are kept by pointer, so they must outlive the clock.
clk_hw *__clk_hw_register_divider(device *dev, device_node *np, const char *name, const char *parent_name,
                                  const clk_hw *parent_hw, const clk_parent_desc *parent_data,
                                  unsigned long flags, void __iomem *reg, u8 shift, u8 width,
                                  u8 clk_divider_flags, const clk_div_entry *table, spinlock *lock)
{
    // The field must stay within bits 0 to 15, as the upper half is taken by the enable bits:
    // shift 12 with width 4 fits, width 5 does not.
    if ((clk_divider_flags & DIVF_HIWORD_WE) && width + shift > 16) {
        pr_warn("divider value exceeds LOWORD field\n");
        return (clk_hw *)ERR_PTR(-EINVAL);
    }
    clk_divider *div = (clk_divider *)kzalloc(sizeof(*div), GFP_KERNEL);
    if (!div)
        return (clk_hw *)ERR_PTR(-ENOMEM);
    clk_reg_desc init = {};
    const char *pname;
    const clk_hw *phw;
    init.name = name;
    init.ops = (clk_divider_flags & DIVF_NO_WRITE) ? &clk_divider_ro_ops : &clk_divider_ops;
    init.flags = flags;
    clk_init_one_parent(&init, &pname, parent_name, &phw, parent_hw, parent_data);
    div->reg = reg;
    div->shift = shift;
    div->width = width;
    div->flags = clk_divider_flags;
    div->lock = lock;
    div->table = table;
    // init and the parent variables live in this stack frame, so the pointer is good only until
    // this function returns.
    div->hw.init = &init;

    int ret = clk_hw_register(dev, &div->hw);
    if (ret) {
        kfree(div);
        return (clk_hw *)ERR_PTR(ret);
    }
    return &div->hw;
}

clk *clk_register_divider_table(device *dev, const char *name, const char *parent_name, unsigned long flags,
                                void __iomem *reg, u8 shift, u8 width, u8 clk_divider_flags,
                                const clk_div_entry *table, spinlock *lock)
{
    clk_hw *hw = __clk_hw_register_divider(dev, nullptr, name, parent_name, nullptr, nullptr, flags, reg,
                                           shift, width, clk_divider_flags, table, lock);
    if (IS_ERR(hw))
        return (clk *)hw;
    return hw->clk;
}

void clk_unregister_divider(clk *clk)
{
    clk_hw *hw = __clk_get_hw(clk);
    if (!hw)
        return;
    // The clk_hw lies inside the divider, so the memory may be freed only after unregistering is
    // done with it.
    clk_divider *div = to_clk_divider(hw);
    clk_unregister(clk);
    kfree(div);
}

void clk_hw_unregister_divider(clk_hw *hw)
{
    clk_divider *div = to_clk_divider(hw);
    clk_hw_unregister(hw);
    kfree(div);
}

// The record holds a pointer to the clk_hw, not the clk_hw itself, hence the extra dereference.
static void devm_clk_hw_release_divider(device *dev, void *res)
{
    clk_hw_unregister_divider(*(clk_hw **)res);
}

clk_hw *__devm_clk_hw_register_divider(device *dev, device_node *np, const char *name,
                                       const char *parent_name, const clk_hw *parent_hw,
                                       const clk_parent_desc *parent_data, unsigned long flags,
                                       void __iomem *reg, u8 shift, u8 width, u8 clk_divider_flags,
                                       const clk_div_entry *table, spinlock *lock)
{
    clk_hw **ptr = (clk_hw **)devres_alloc(devm_clk_hw_release_divider, sizeof(*ptr), GFP_KERNEL);
    if (!ptr)
        return (clk_hw *)ERR_PTR(-ENOMEM);
    clk_hw *hw = __clk_hw_register_divider(dev, np, name, parent_name, parent_hw, parent_data, flags, reg,
                                           shift, width, clk_divider_flags, table, lock);
    if (IS_ERR(hw)) {
        // The record was not added to the device yet, so it must be freed by hand. Adding it last
        // means that unbind only meets dividers that did register.
        devres_free(ptr);
        return hw;
    }
    *ptr = hw;
    devres_add(dev, ptr);
    return hw;
}
