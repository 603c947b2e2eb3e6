// Composite clocks: a mux, a rate clock and a gate that share one output,
// presented as a single clock. Each component keeps its own operations and
// record; before a component operation runs, the component is made to share
// the composite's node, so framework calls it makes see the composite.
#include "clk_internal.h"
#include <ovrel/device.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>

// Copies the composite's core and clk into the part and returns the part, so the call can sit
// inside an operation's argument list. It is repeated before each operation because the
// composite's own core and clk are filled in by registration, after the parts were attached. The
// part must not be null.
static clk_hw *component(clk_composite *composite, clk_hw *part)
{
    part->core = composite->hw.core;
    part->clk = composite->hw.clk;
    return part;
}

// No null checks are needed here: registration installs this callback only after storing a mux
// whose operations include get_parent.
static u8 clk_composite_get_parent(clk_hw *hw)
{
    clk_composite *c = to_clk_composite(hw);
    return c->mux_ops->get_parent(component(c, c->mux_hw));
}

static int clk_composite_set_parent(clk_hw *hw, u8 index)
{
    clk_composite *c = to_clk_composite(hw);
    return c->mux_ops->set_parent(component(c, c->mux_hw), index);
}

static unsigned long clk_composite_recalc_rate(clk_hw *hw, unsigned long parent_rate)
{
    clk_composite *c = to_clk_composite(hw);
    return c->rate_ops->recalc_rate(component(c, c->rate_hw), parent_rate);
}

// The rate component's answer for one candidate parent.
static int clk_composite_determine_rate_for_parent(clk_hw *rate_hw, clk_rate_request *req, clk_hw *parent_hw,
                                                   const clk_ops *rate_ops)
{
    // The candidate and its current rate are filled in first, as the starting point for either
    // kind of callback; the callback may replace the parent rate with one it would prefer.
    req->best_parent_hw = parent_hw;
    req->best_parent_rate = clk_hw_get_rate(parent_hw);
    if (rate_ops->determine_rate)
        return rate_ops->determine_rate(rate_hw, req);
    // The older round_rate style returns the rate or a negative error and reports the parent rate
    // through the pointer. Both are folded into req here, so the caller handles the two styles
    // alike.
    long rate = rate_ops->round_rate(rate_hw, req->rate, &req->best_parent_rate);
    if (rate < 0)
        return (int)rate;
    req->rate = (unsigned long)rate;
    return 0;
}

// Three cases, tried in order: a settable mux with a rate component that can round searches over
// parents; otherwise the rate component answers alone; otherwise the mux does. Which case applies
// is decided on each call from the stored operations.
static int clk_composite_determine_rate(clk_hw *hw, clk_rate_request *req)
{
    clk_composite *c = to_clk_composite(hw);
    const clk_ops *rate_ops = c->rate_ops;
    const clk_ops *mux_ops = c->mux_ops;
    clk_hw *rate_hw = c->rate_hw;
    clk_hw *mux_hw = c->mux_hw;

    if (rate_hw && rate_ops && (rate_ops->determine_rate || rate_ops->round_rate) && mux_hw && mux_ops &&
        mux_ops->set_parent) {
        // The return values are dropped on purpose: the calls are made for their side effect. The
        // parent lookups on mux_hw below go through its core, which must already be the
        // composite's.
        component(c, rate_hw);
        component(c, mux_hw);
        req->best_parent_hw = nullptr;

        // With reparenting forbidden, only the current parent is asked. The work is done on
        // tmp_req and copied back after success, so an error leaves the requested rate in req
        // unchanged.
        if (clk_hw_get_flags(hw) & CLK_SET_RATE_NO_REPARENT) {
            clk_hw *parent = clk_hw_get_parent(mux_hw);
            clk_rate_request tmp_req;
            clk_hw_forward_rate_request(hw, req, parent, &tmp_req, req->rate);
            int ret = clk_composite_determine_rate_for_parent(rate_hw, &tmp_req, parent, rate_ops);
            if (ret)
                return ret;
            req->rate = tmp_req.rate;
            req->best_parent_hw = tmp_req.best_parent_hw;
            req->best_parent_rate = tmp_req.best_parent_rate;
            return 0;
        }

        // Searches for the parent whose achievable rate is nearest the request, above or below.
        // For a request of 100 and parents giving 90, 120 and 95, the differences are 10, 20 and
        // 5, so the third wins and best_rate ends as 95.
        unsigned long best_rate = 0, rate_diff, min_diff = ULONG_MAX;
        for (unsigned int i = 0; i < clk_hw_get_num_parents(mux_hw); i++) {
            clk_hw *parent = clk_hw_get_parent_by_index(mux_hw, i);
            if (!parent)
                continue;
            // Each candidate gets its own request, because the rate callback overwrites the rate
            // and req->rate must remain the original target for the next comparison.
            clk_rate_request tmp_req;
            clk_hw_forward_rate_request(hw, req, parent, &tmp_req, req->rate);
            // A parent the rate component cannot work with is skipped, not treated as a failure of
            // the whole search.
            if (clk_composite_determine_rate_for_parent(rate_hw, &tmp_req, parent, rate_ops) < 0)
                continue;
            // The larger value comes first because the rates are unsigned and a negative
            // difference would wrap to a huge one.
            rate_diff = tmp_req.rate > req->rate ? tmp_req.rate - req->rate : req->rate - tmp_req.rate;
            // A null best_parent_hw marks that nothing was chosen yet, so the first usable parent
            // is taken whatever its difference. On a tie the earlier parent stays, since the
            // comparison is strict.
            if (!rate_diff || !req->best_parent_hw || rate_diff < min_diff) {
                req->best_parent_hw = parent;
                req->best_parent_rate = tmp_req.best_parent_rate;
                min_diff = rate_diff;
                best_rate = tmp_req.rate;
            }
            // An exact match cannot be improved. req->rate already equals the result, so returning
            // before the assignment below is correct.
            if (!rate_diff)
                return 0;
        }
        req->rate = best_rate;
        return 0;
    }
    if (rate_hw && rate_ops && rate_ops->determine_rate)
        return rate_ops->determine_rate(component(c, rate_hw), req);
    if (mux_hw && mux_ops && mux_ops->determine_rate)
        return mux_ops->determine_rate(component(c, mux_hw), req);
    // Registration installs this function only if the mux or the rate component has
    // determine_rate, and either one is caught by a branch above.
    pr_err("clk: clk_composite_determine_rate function called, but no mux or rate callback set!\n");
    return -EINVAL;
}

// Installed only when the rate component offers round_rate without determine_rate.
static long clk_composite_round_rate(clk_hw *hw, unsigned long rate, unsigned long *prate)
{
    clk_composite *c = to_clk_composite(hw);
    return c->rate_ops->round_rate(component(c, c->rate_hw), rate, prate);
}

static int clk_composite_set_rate(clk_hw *hw, unsigned long rate, unsigned long parent_rate)
{
    clk_composite *c = to_clk_composite(hw);
    return c->rate_ops->set_rate(component(c, c->rate_hw), rate, parent_rate);
}

// The new parent's rate is run through the current divider setting to see what switching the mux
// first would give. Say the divider is 2, the new parent runs at 400 and the target is 100: that
// gives 200, too fast, so the rate is set before the mux moves. With a new parent at 100 and a
// divider of 4 it gives 25, so the mux can move first.
static int clk_composite_set_rate_and_parent(clk_hw *hw, unsigned long rate, unsigned long parent_rate, u8 index)
{
    clk_composite *c = to_clk_composite(hw);
    clk_hw *rate_hw = component(c, c->rate_hw);
    clk_hw *mux_hw = component(c, c->mux_hw);
    // never run faster than both the old and the new rate during the switch
    unsigned long temp_rate = c->rate_ops->recalc_rate(rate_hw, parent_rate);
    if (temp_rate > rate) {
        (void)c->rate_ops->set_rate(rate_hw, rate, parent_rate);
        (void)c->mux_ops->set_parent(mux_hw, index);
    } else {
        (void)c->mux_ops->set_parent(mux_hw, index);
        (void)c->rate_ops->set_rate(rate_hw, rate, parent_rate);
    }
    return 0;
}

// The three gate callbacks are installed together, and only for a gate that supplies all of them,
// so none checks for a missing operation.
static int clk_composite_is_enabled(clk_hw *hw)
{
    clk_composite *c = to_clk_composite(hw);
    return c->gate_ops->is_enabled(component(c, c->gate_hw));
}

static int clk_composite_enable(clk_hw *hw)
{
    clk_composite *c = to_clk_composite(hw);
    return c->gate_ops->enable(component(c, c->gate_hw));
}

static void clk_composite_disable(clk_hw *hw)
{
    clk_composite *c = to_clk_composite(hw);
    c->gate_ops->disable(component(c, c->gate_hw));
}

// Builds an operations table per composite, because the callbacks offered depend on which
// components were passed and what each can do. A component counts only if both its hw and its
// operations are given. Returns the embedded hw or an error pointer, never null.
static clk_hw *__clk_hw_register_composite(device *dev, const char *name, const char *const *parent_names,
                                           const clk_parent_desc *pdata, int num_parents, clk_hw *mux_hw,
                                           const clk_ops *mux_ops, clk_hw *rate_hw, const clk_ops *rate_ops,
                                           clk_hw *gate_hw, const clk_ops *gate_ops, unsigned long flags)
{
    // Zeroed memory matters: callbacks not set below stay null, and so do absent components, which
    // the checks after registration rely on.
    clk_composite *composite = (clk_composite *)kzalloc(sizeof(*composite), GFP_KERNEL);
    if (!composite)
        return (clk_hw *)ERR_PTR(-ENOMEM);
    clk_reg_desc init = {};
    init.name = name;
    init.flags = flags;
    init.parent_names = parent_names;
    // Names take precedence; parent data is used only when no names were given.
    init.parent_data = parent_names ? nullptr : pdata;
    init.num_parents = (u8)num_parents;
    clk_ops *ops = &composite->ops;
    clk_hw *hw = &composite->hw;
    int ret;

    if (mux_hw && mux_ops) {
        // A mux that cannot report its current parent is refused. On this and the later error
        // paths hw is replaced by an error pointer, so cleanup frees through composite instead.
        if (!mux_ops->get_parent) {
            hw = (clk_hw *)ERR_PTR(-EINVAL);
            goto err;
        }
        composite->mux_hw = mux_hw;
        composite->mux_ops = mux_ops;
        ops->get_parent = clk_composite_get_parent;
        if (mux_ops->set_parent)
            ops->set_parent = clk_composite_set_parent;
        if (mux_ops->determine_rate)
            ops->determine_rate = clk_composite_determine_rate;
    }
    if (rate_hw && rate_ops) {
        if (!rate_ops->recalc_rate) {
            hw = (clk_hw *)ERR_PTR(-EINVAL);
            goto err;
        }
        ops->recalc_rate = clk_composite_recalc_rate;
        if (rate_ops->determine_rate)
            ops->determine_rate = clk_composite_determine_rate;
        else if (rate_ops->round_rate)
            ops->round_rate = clk_composite_round_rate;
        // A settable rate needs a way to round requests first; without one this warns and leaves
        // set_rate out, but registration continues.
        if (rate_ops->set_rate) {
            if (rate_ops->determine_rate || rate_ops->round_rate)
                ops->set_rate = clk_composite_set_rate;
            else
                WARN(1, "%s: missing round_rate op is required\n", __func__);
        }
        composite->rate_hw = rate_hw;
        composite->rate_ops = rate_ops;
    }
    // Offered only when both parts can be changed, since the combined callback calls set_parent
    // and set_rate without checking.
    if (mux_hw && mux_ops && rate_hw && rate_ops && mux_ops->set_parent && rate_ops->set_rate)
        ops->set_rate_and_parent = clk_composite_set_rate_and_parent;
    if (gate_hw && gate_ops) {
        if (!gate_ops->is_enabled || !gate_ops->enable || !gate_ops->disable) {
            hw = (clk_hw *)ERR_PTR(-EINVAL);
            goto err;
        }
        composite->gate_hw = gate_hw;
        composite->gate_ops = gate_ops;
        ops->is_enabled = clk_composite_is_enabled;
        ops->enable = clk_composite_enable;
        ops->disable = clk_composite_disable;
    }

    init.ops = ops;
    // init lives on this stack frame, so the pointer is good only while this function runs.
    hw->init = &init;
    ret = clk_hw_register(dev, hw);
    if (ret) {
        hw = (clk_hw *)ERR_PTR(ret);
        goto err;
    }
    // Gives each component the finished clock handle right away, without waiting for its first
    // operation.
    if (composite->mux_hw)
        composite->mux_hw->clk = hw->clk;
    if (composite->rate_hw)
        composite->rate_hw->clk = hw->clk;
    if (composite->gate_hw)
        composite->gate_hw->clk = hw->clk;
    return hw;
err:
    kfree(composite);
    return hw;
}

clk_hw *clk_hw_register_composite(device *dev, const char *name, const char *const *parent_names, int num_parents,
                                  clk_hw *mux_hw, const clk_ops *mux_ops, clk_hw *rate_hw,
                                  const clk_ops *rate_ops, clk_hw *gate_hw, const clk_ops *gate_ops,
                                  unsigned long flags)
{
    return __clk_hw_register_composite(dev, name, parent_names, nullptr, num_parents, mux_hw, mux_ops, rate_hw,
                                       rate_ops, gate_hw, gate_ops, flags);
}

clk_hw *clk_hw_register_composite_pdata(device *dev, const char *name, const clk_parent_desc *parent_data,
                                        int num_parents, clk_hw *mux_hw, const clk_ops *mux_ops, clk_hw *rate_hw,
                                        const clk_ops *rate_ops, clk_hw *gate_hw, const clk_ops *gate_ops,
                                        unsigned long flags)
{
    return __clk_hw_register_composite(dev, name, nullptr, parent_data, num_parents, mux_hw, mux_ops, rate_hw,
                                       rate_ops, gate_hw, gate_ops, flags);
}

clk *clk_register_composite(device *dev, const char *name, const char *const *parent_names, int num_parents,
                            clk_hw *mux_hw, const clk_ops *mux_ops, clk_hw *rate_hw, const clk_ops *rate_ops,
                            clk_hw *gate_hw, const clk_ops *gate_ops, unsigned long flags)
{
    clk_hw *hw = clk_hw_register_composite(dev, name, parent_names, num_parents, mux_hw, mux_ops, rate_hw,
                                           rate_ops, gate_hw, gate_ops, flags);
    // An error pointer keeps its code through the cast, so callers test the result with IS_ERR.
    if (IS_ERR(hw))
        return (clk *)hw;
    return hw->clk;
}

clk *clk_register_composite_pdata(device *dev, const char *name, const clk_parent_desc *parent_data,
                                  int num_parents, clk_hw *mux_hw, const clk_ops *mux_ops, clk_hw *rate_hw,
                                  const clk_ops *rate_ops, clk_hw *gate_hw, const clk_ops *gate_ops,
                                  unsigned long flags)
{
    clk_hw *hw = clk_hw_register_composite_pdata(dev, name, parent_data, num_parents, mux_hw, mux_ops, rate_hw,
                                                 rate_ops, gate_hw, gate_ops, flags);
    if (IS_ERR(hw))
        return (clk *)hw;
    return hw->clk;
}

// Unregister comes first because hw and its operations table live inside the composite, which
// kfree releases. The component records are not freed here; they remain with whoever supplied
// them.
void clk_hw_unregister_composite(clk_hw *hw)
{
    clk_composite *composite = to_clk_composite(hw);
    clk_hw_unregister(hw);
    kfree(composite);
}

void clk_unregister_composite(clk *clk)
{
    clk_hw *hw = __clk_get_hw(clk);
    if (!hw)
        return;
    clk_hw_unregister_composite(hw);
}

static void devm_clk_hw_release_composite(device *dev, void *res)
{
    clk_hw_unregister_composite(*(clk_hw **)res);
}

clk_hw *devm_clk_hw_register_composite_pdata(device *dev, const char *name, const clk_parent_desc *parent_data,
                                             int num_parents, clk_hw *mux_hw, const clk_ops *mux_ops,
                                             clk_hw *rate_hw, const clk_ops *rate_ops, clk_hw *gate_hw,
                                             const clk_ops *gate_ops, unsigned long flags)
{
    // The tracking slot is allocated before registering, so nothing can fail once the clock exists
    // and no unregister path is needed.
    clk_hw **ptr = (clk_hw **)devres_alloc(devm_clk_hw_release_composite, sizeof(*ptr), GFP_KERNEL);
    if (!ptr)
        return (clk_hw *)ERR_PTR(-ENOMEM);
    clk_hw *hw = clk_hw_register_composite_pdata(dev, name, parent_data, num_parents, mux_hw, mux_ops, rate_hw,
                                                 rate_ops, gate_hw, gate_ops, flags);
    if (IS_ERR(hw)) {
        devres_free(ptr);
        return hw;
    }
    *ptr = hw;
    // From here the device's managed resources own the registration, and release unregisters and
    // frees it; callers must not also do so directly.
    devres_add(dev, ptr);
    return hw;
}
