// Rate queries, rounding, consumer rate ranges and the two-phase rate change
// (calculate and notify from the topmost changing clock, then reprogram top
// down), with the rate-change notifiers. Everything runs under the prepare
// lock; provider operations called from here may re-enter the framework.
#include "clk_internal.h"
#include <ovrel/bug.h>
#include <ovrel/minmax.h>
#include <ovrel/notifier.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/device.h>

// One record per consumer handle that has notifier blocks, newest first.
struct clk_notifier {
    // The register functions look a record up by handle, while clk_notify compares the node behind
    // the handle. Two handles on one clock therefore have two records, and a change of that clock
    // calls both.
    clk *clk;
    srcu_notifier_head notifier_head;
    list_head node;
};
// Shared by the whole tree: clk_notify walks every record and picks out those of the changing
// node. The prepare lock guards both the walk and the edits.
static LIST_HEAD(clk_notifier_list);

// Computes the overlap of the provider's range and the range of each linked consumer. A provider
// range of 0 to ULONG_MAX with consumers at 100 to 500 and 200 to 400 gives 200 to 400. An empty
// overlap is not detected here; clk_set_rate_range_nolock refuses a consumer range that misses one
// of the others.
void clk_core_get_boundaries(clk_core *core, unsigned long *min_rate, unsigned long *max_rate)
{
    *min_rate = core->min_rate;
    *max_rate = core->max_rate;
    clk *user;
    list_for_each_entry(user, &core->clks, clks_node) {
        *min_rate = max(*min_rate, user->min_rate);
        *max_rate = min(*max_rate, user->max_rate);
    }
}

unsigned long clk_core_get_rate_nolock(clk_core *core)
{
    // A null node reads as 0, so callers can pass a parent that may not exist.
    if (!core)
        return 0;
    // A root also has a null parent, but its rate is real, so the parent count is tested first.
    // Only a clock that names parents and has none attached falls through.
    if (!core->num_parents || core->parent)
        return core->rate;
    // an orphan's cached rate means nothing until it is adopted
    return 0;
}

unsigned long clk_hw_get_rate(const clk_hw *hw) { return clk_core_get_rate_nolock(hw->core); }

// Takes the parent rate as an argument instead of reading core->parent and stores nothing, so
// clk_calc_subtree can ask about a parent rate that is only planned. A clock without recalc_rate
// passes its parent's rate through.
unsigned long clk_recalc(clk_core *core, unsigned long parent_rate)
{
    if (core->ops->recalc_rate)
        return core->ops->recalc_rate(core->hw, parent_rate);
    return parent_rate;
}

// Calls every notifier record of the node; stops at the first veto.
int clk_notify(clk_core *core, unsigned long msg, unsigned long old_rate, unsigned long new_rate)
{
    int ret = NOTIFY_DONE;
    clk_notifier *cn;
    list_for_each_entry(cn, &clk_notifier_list, node) {
        if (cn->clk->core != core)
            continue;
        clk_rate_note cnd = {cn->clk, old_rate, new_rate};
        ret = srcu_notifier_call_chain(&cn->notifier_head, msg, &cnd);
        if (ret & NOTIFY_STOP_MASK)
            return ret;
    }
    // With several records this is the answer of the last one called, and NOTIFY_DONE when none
    // matched. Callers look only at the stop bit.
    return ret;
}

// Refreshes cached rates top down. The node's own rate is stored before the recursion because each
// child reads core->parent->rate. With update_req the stored request follows the new rate, and a
// msg of 0 means no notifier is called. Notifier answers are dropped, as the rate is already in
// force and cannot be vetoed.
void clk_core_recalc_rates(clk_core *core, bool update_req, unsigned long msg)
{
    unsigned long old_rate = core->rate;
    unsigned long parent_rate = core->parent ? core->parent->rate : 0;
    core->rate = clk_recalc(core, parent_rate);
    if (update_req)
        core->req_rate = core->rate;
    if (msg && core->notifier_count)
        (void)clk_notify(core, msg, old_rate, core->rate);
    clk_core *child;
    list_for_each_entry(child, &core->children, child_node)
        clk_core_recalc_rates(child, update_req, msg);
}

// A clock with CLK_GET_RATE_NOCACHE is read again together with everything below it. The stored
// request is left alone and no notifier runs, so a mere query does not alter what a later range
// change re-applies.
unsigned long clk_core_get_rate_recalc(clk_core *core)
{
    if (core && (core->flags & CLK_GET_RATE_NOCACHE))
        clk_core_recalc_rates(core, false, 0);
    return clk_core_get_rate_nolock(core);
}

unsigned long clk_get_rate(clk *clk)
{
    if (!clk)
        return 0;
    clk_prepare_lock();
    unsigned long rate = clk_core_get_rate_recalc(clk->core);
    clk_prepare_unlock();
    return rate;
}

// ---- requests ----

bool clk_core_has_parent(clk_core *core, const clk_core *parent)
{
    // Testing the current parent first also lets a null parent match a clock that has none.
    // clk_core_forward_rate_req depends on this when a rate request climbs past the top.
    if (core->parent == parent)
        return true;
    for (int i = 0; i < core->num_parents; i++)
        if (clk_core_get_parent_by_index(core, (u8)i) == parent)
            return true;
    return false;
}

// A null core yields rate 0 with the range 0 to ULONG_MAX, still a valid request. Otherwise the
// best parent starts as the current one at its cached rate, so a provider that leaves these fields
// alone asks for no change of parent.
void clk_core_init_rate_req(clk_core *core, clk_rate_request *req, unsigned long rate)
{
    *req = {};
    req->max_rate = ULONG_MAX;
    if (!core)
        return;
    req->rate = rate;
    clk_core_get_boundaries(core, &req->min_rate, &req->max_rate);
    clk_core *parent = core->parent;
    if (parent) {
        req->best_parent_hw = parent->hw;
        req->best_parent_rate = parent->rate;
    }
}

// Builds the request for a candidate parent, with the parent's own limits narrowed by the child's.
// A parent range of 50 to 1000 and a child range of 100 to 600 give 100 to 600, while a parent
// range of 200 to 500 stays as it is.
static void clk_core_forward_rate_req(clk_core *core, const clk_rate_request *old_req, clk_core *parent,
                                      clk_rate_request *req, unsigned long parent_rate)
{
    if (WARN_ON(!clk_core_has_parent(core, parent)))
        return;
    clk_core_init_rate_req(parent, req, parent_rate);
    if (req->min_rate < old_req->min_rate)
        req->min_rate = old_req->min_rate;
    if (req->max_rate > old_req->max_rate)
        req->max_rate = old_req->max_rate;
}

void clk_hw_init_rate_request(const clk_hw *hw, clk_rate_request *req, unsigned long rate)
{
    if (WARN_ON(!hw || !req))
        return;
    clk_core_init_rate_req(hw->core, req, rate);
}

void clk_hw_forward_rate_request(const clk_hw *hw, const clk_rate_request *old_req, const clk_hw *parent,
                                 clk_rate_request *req, unsigned long parent_rate)
{
    if (WARN_ON(!hw || !old_req || !parent || !req))
        return;
    clk_core_forward_rate_req(hw->core, old_req, parent->core, req, parent_rate);
}

static bool clk_core_can_round(clk_core *core)
{
    return core->ops->determine_rate || core->ops->round_rate;
}

// The rate is clamped before the provider sees it: 700 in a range of 100 to 500 is asked as 500.
// determine_rate is preferred and gets the whole request, so it can pick another parent;
// round_rate can only propose a rate for the current one. The answer may still lie outside the
// range, which clk_calc_new_rates checks.
static int clk_core_determine_round_nolock(clk_core *core, clk_rate_request *req)
{
    if (!req->min_rate && !req->max_rate)
        pr_warn("%s: %s: clk_rate_request has initialized min or max rate.\n", __func__, core->name);
    else
        req->rate = clamp(req->rate, req->min_rate, req->max_rate);

    // a protected clock always answers its current rate
    if (core->protect_count) {
        req->rate = core->rate;
        return 0;
    }
    if (core->ops->determine_rate)
        return core->ops->determine_rate(core->hw, req);
    if (core->ops->round_rate) {
        // The result is signed so that a negative value can carry an error. The last argument lets
        // the provider say which parent rate it wants.
        long rate = core->ops->round_rate(core->hw, req->rate, &req->best_parent_rate);
        if (rate < 0)
            return (int)rate;
        req->rate = (unsigned long)rate;
        return 0;
    }
    return -EINVAL;
}

// The clock's own operations decide if it has any, else the request goes up when the clock may
// change its parent, else the cached rate is the only possible answer. A rate found by the parent
// is both this clock's rate and its best parent rate. No clock state is written here.
int clk_core_round_rate_nolock(clk_core *core, clk_rate_request *req)
{
    if (!core) {
        req->rate = 0;
        return 0;
    }
    if (clk_core_can_round(core))
        return clk_core_determine_round_nolock(core, req);
    if (core->flags & CLK_SET_RATE_PARENT) {
        clk_rate_request parent_req;
        clk_core_forward_rate_req(core, req, core->parent, &parent_req, req->rate);
        int ret = clk_core_round_rate_nolock(core->parent, &parent_req);
        if (ret)
            return ret;
        req->best_parent_rate = parent_req.rate;
        req->rate = parent_req.rate;
        return 0;
    }
    req->rate = core->rate;
    return 0;
}

int __clk_determine_rate(clk_hw *hw, clk_rate_request *req)
{
    if (!hw) {
        req->rate = 0;
        return 0;
    }
    return clk_core_round_rate_nolock(hw->core, req);
}

// Takes no lock, so the caller must hold the prepare lock. An error comes back as 0 and looks the
// same as a rounded rate of 0.
unsigned long clk_hw_round_rate(clk_hw *hw, unsigned long rate)
{
    clk_rate_request req;
    clk_core_init_rate_req(hw->core, &req, rate);
    int ret = clk_core_round_rate_nolock(hw->core, &req);
    return ret ? 0 : req.rate;
}

long clk_round_rate(clk *clk, unsigned long rate)
{
    if (!clk)
        return 0;
    clk_prepare_lock();
    // the consumer's own protection must not freeze its answer
    if (clk->exclusive_count)
        clk_core_unprotect(clk->core);
    clk_rate_request req;
    clk_core_init_rate_req(clk->core, &req, rate);
    int ret = clk_core_round_rate_nolock(clk->core, &req);
    // Given back before the lock is dropped, so no other task sees the clock unprotected.
    if (clk->exclusive_count)
        clk_core_protect(clk->core);
    clk_prepare_unlock();
    return ret ? ret : (long)req.rate;
}

// By default the highest rate not above the request wins; with MUXF_NEAREST_RATE the closest one
// does. For a request of 100 and parents at 90 and 105, the default picks 90 and nearest picks
// 105, at a distance of 5 against 10. The comparisons are strict, so on a tie the earlier parent
// stays.
static bool mux_is_better_rate(unsigned long rate, unsigned long now, unsigned long best, unsigned long flags)
{
    if (flags & MUXF_NEAREST_RATE) {
        // The rates are unsigned, so the smaller is taken from the larger to keep the difference
        // from wrapping.
        unsigned long dnow = now > rate ? now - rate : rate - now;
        unsigned long dbest = best > rate ? best - rate : rate - best;
        return dnow < dbest;
    }
    return now <= rate && now > best;
}

int clk_mux_determine_rate_flags(clk_hw *hw, clk_rate_request *req, unsigned long flags)
{
    clk_core *core = hw->core;
    clk_core *best_parent = nullptr;
    unsigned long best = 0;

    // With the parent fixed, the only freedom left is to let that parent change its rate.
    // best_parent_hw is not touched.
    if (core->flags & CLK_SET_RATE_NO_REPARENT) {
        clk_core *parent = core->parent;
        if (core->flags & CLK_SET_RATE_PARENT) {
            if (!parent) {
                req->rate = 0;
                return 0;
            }
            clk_rate_request parent_req;
            clk_core_forward_rate_req(core, req, parent, &parent_req, req->rate);
            int ret = clk_core_round_rate_nolock(parent, &parent_req);
            if (ret)
                return ret;
            best = parent_req.rate;
        } else if (parent) {
            best = clk_core_get_rate_nolock(parent);
        } else {
            best = clk_core_get_rate_nolock(core);
        }
        req->best_parent_rate = best;
        req->rate = best;
        return 0;
    }

    for (int i = 0; i < core->num_parents; i++) {
        clk_core *parent = clk_core_get_parent_by_index(core, (u8)i);
        if (!parent)
            continue;
        unsigned long parent_rate;
        if (core->flags & CLK_SET_RATE_PARENT) {
            clk_rate_request parent_req;
            clk_core_forward_rate_req(core, req, parent, &parent_req, req->rate);
            // A parent that cannot answer is passed over and does not fail the search.
            if (clk_core_round_rate_nolock(parent, &parent_req))
                continue;
            parent_rate = parent_req.rate;
        } else {
            parent_rate = clk_core_get_rate_nolock(parent);
        }
        if (mux_is_better_rate(req->rate, parent_rate, best, flags)) {
            best_parent = parent;
            best = parent_rate;
        }
    }
    // In the default mode parents at 200 and 300 leave a request of 100 with no choice, and the
    // result is an error, not a rate above the request.
    if (!best_parent)
        return -EINVAL;
    req->best_parent_hw = best_parent->hw;
    req->best_parent_rate = best;
    req->rate = best;
    return 0;
}

int __clk_mux_determine_rate(clk_hw *hw, clk_rate_request *req)
{
    return clk_mux_determine_rate_flags(hw, req, 0);
}

int __clk_mux_determine_rate_closest(clk_hw *hw, clk_rate_request *req)
{
    return clk_mux_determine_rate_flags(hw, req, MUXF_NEAREST_RATE);
}

// ---- the rate change ----

static void clk_calc_subtree(clk_core *core, unsigned long new_rate, clk_core *new_parent, u8 p_index)
{
    // Only the plan is written here. core->rate and the hardware stay as they are until
    // clk_change_rate, so a plan can be dropped after a veto.
    core->new_rate = new_rate;
    core->new_parent = new_parent;
    core->new_parent_index = p_index;
    core->new_child = nullptr;
    // The new parent does not list this clock among its children yet. new_child is the link by
    // which the notify and change walks reach it from there.
    if (new_parent && new_parent != core->parent)
        new_parent->new_child = core;
    clk_core *child;
    list_for_each_entry(child, &core->children, child_node) {
        child->new_rate = clk_recalc(child, new_rate);
        // Descendants keep their parents, and a null new_parent makes clk_change_rate use
        // core->parent. With this clock planned at 400, a child that halves its input is planned
        // at 200, and the grandchildren are worked out from 200.
        clk_calc_subtree(child, child->new_rate, nullptr, 0);
    }
}

// Returns the topmost clock that changes, or null when the rate cannot be had.
static clk_core *clk_calc_new_rates(clk_core *core, unsigned long rate)
{
    if (IS_ERR_OR_NULL(core))
        return nullptr;
    clk_core *top = core;
    clk_core *old_parent, *parent;
    old_parent = parent = core->parent;
    unsigned long best_parent_rate = parent ? parent->rate : 0;
    unsigned long new_rate;
    unsigned long min_rate, max_rate;
    u8 p_index = 0;
    clk_core_get_boundaries(core, &min_rate, &max_rate);

    if (clk_core_can_round(core)) {
        clk_rate_request req;
        clk_core_init_rate_req(core, &req, rate);
        if (clk_core_determine_round_nolock(core, &req) < 0)
            return nullptr;
        best_parent_rate = req.best_parent_rate;
        new_rate = req.rate;
        parent = req.best_parent_hw ? req.best_parent_hw->core : nullptr;
        // A provider's answer is not bound by the request's range, so it is tested against the
        // consumers' limits again.
        if (new_rate < min_rate || new_rate > max_rate)
            return nullptr;
    } else if (!parent || !(core->flags & CLK_SET_RATE_PARENT)) {
        // nothing this clock can do on its own
        core->new_rate = core->rate;
        return nullptr;
    } else {
        // This clock cannot round by itself, so the request goes up unchanged and whatever the
        // parent settles on becomes its rate too. When the parent fails, top is null and the
        // caller discards the plan.
        top = clk_calc_new_rates(parent, rate);
        new_rate = parent->new_rate;
        clk_calc_subtree(core, new_rate, parent, p_index);
        return top;
    }

    // Such a clock may switch parents only while unprepared. Refusing here comes before any
    // notifier or hardware has seen the change.
    if (parent != old_parent && (core->flags & CLK_SET_PARENT_GATE) && core->prepare_count) {
        pr_debug("%s: %s not gated but wants to reparent\n", __func__, core->name);
        return nullptr;
    }
    if (parent && core->num_parents > 1) {
        int idx = clk_fetch_parent_index(core, parent);
        if (idx < 0) {
            pr_debug("%s: clk %s can not be parent of clk %s\n", __func__, parent->name, core->name);
            return nullptr;
        }
        p_index = (u8)idx;
    }
    // The parent is planned only if it has to move; otherwise this clock remains the topmost one
    // that changes. A refusal higher up turns top into null.
    if ((core->flags & CLK_SET_RATE_PARENT) && parent && best_parent_rate != parent->rate)
        top = clk_calc_new_rates(parent, best_parent_rate);

    // Must follow the recursion above. Planning the parent also re-plans its present children
    // without a new parent and clears the parent's new_child, so this call has the last word on
    // this clock's entries.
    clk_calc_subtree(core, new_rate, parent, p_index);
    return top;
}

// Sends `event` over every clock the pending change affects; returns the last
// clock whose notifiers vetoed, or null. The walk never stops early.
static clk_core *clk_propagate_rate_change(clk_core *core, unsigned long event)
{
    // A clock whose rate stays the same ends the walk on this branch, and its descendants are not
    // told.
    if (core->rate == core->new_rate)
        return nullptr;
    clk_core *fail_clk = nullptr;
    if (core->notifier_count) {
        int ret = clk_notify(core, event, core->rate, core->new_rate);
        if (ret & NOTIFY_STOP_MASK)
            fail_clk = core;
    }
    clk_core *child;
    list_for_each_entry(child, &core->children, child_node) {
        // This child is leaving and is reached through new_child of its future parent instead, so
        // it is not told twice.
        if (child->new_parent && child->new_parent != core)
            continue;
        clk_core *tmp = clk_propagate_rate_change(child, event);
        if (tmp)
            fail_clk = tmp;
    }
    if (core->new_child) {
        clk_core *tmp = clk_propagate_rate_change(core->new_child, event);
        if (tmp)
            fail_clk = tmp;
    }
    return fail_clk;
}

// Applies the plan from the top down. By the time a child is programmed, its parent's cached rate
// is the one the hardware reached, and that rate is what the child's operations receive.
static void clk_change_rate(clk_core *core)
{
    unsigned long old_rate = core->rate;
    clk_core *parent = core->new_parent ? core->new_parent : core->parent;
    unsigned long best_parent_rate = parent ? parent->rate : 0;
    bool skip_set_rate = false;

    if (core->flags & CLK_SET_RATE_UNGATE) {
        (void)clk_core_prepare(core);
        (void)clk_core_enable_lock(core);
    }

    if (core->new_parent && core->new_parent != core->parent) {
        clk_core *old_parent = clk_core_set_parent_before(core, core->new_parent);
        // This operation sets both at once, so the separate set_rate further down has to be
        // skipped.
        if (core->ops->set_rate_and_parent) {
            skip_set_rate = true;
            (void)core->ops->set_rate_and_parent(core->hw, core->new_rate, best_parent_rate,
                                                 core->new_parent_index);
        } else if (core->ops->set_parent) {
            (void)core->ops->set_parent(core->hw, core->new_parent_index);
        }
        clk_core_set_parent_after(core, core->new_parent, old_parent);
    }

    // Such providers need the parent running during the write, and this is the parent the clock
    // ends up with.
    if (core->flags & CLK_OPS_PARENT_ENABLE)
        (void)clk_core_prepare_enable(parent);

    if (!skip_set_rate && core->ops->set_rate)
        (void)core->ops->set_rate(core->hw, core->new_rate, best_parent_rate);

    // the cached rate reflects the hardware, not the request
    core->rate = clk_recalc(core, best_parent_rate);

    if (core->flags & CLK_SET_RATE_UNGATE) {
        clk_core_disable_lock(core);
        clk_core_unprepare_internal(core);
    }
    if (core->flags & CLK_OPS_PARENT_ENABLE)
        clk_core_disable_unprepare(parent);

    if (core->notifier_count && old_rate != core->rate)
        (void)clk_notify(core, CLK_NOTE_AFTER_RATE, old_rate, core->rate);

    // Plans once more from the parent rates actually reached, which rewrites the children's
    // entries before the loop below applies them.
    if (core->flags & CLK_RECALC_NEW_RATES)
        (void)clk_calc_new_rates(core, core->new_rate);

    // a child may move away during its own change
    clk_core *child, *tmp;
    list_for_each_entry_safe(child, tmp, &core->children, child_node) {
        if (child->new_parent && child->new_parent != core)
            continue;
        clk_change_rate(child);
    }
    // The incoming clock is changed after this one has its new rate; its own call performs the
    // switch of parent.
    if (core->new_child)
        clk_change_rate(core->new_child);
}

// Asks what the rate would be without protection on this clock. A protected clock answers its
// current rate, so otherwise each request would look already met and never get -EBUSY. A failed
// rounding gives 0.
static unsigned long clk_core_req_round_rate_nolock(clk_core *core, unsigned long req_rate)
{
    if (!core)
        return 0;
    int cnt = clk_core_rate_nuke_protect(core);
    if (cnt < 0)
        return (unsigned long)cnt;
    clk_rate_request req;
    clk_core_init_rate_req(core, &req, req_rate);
    int ret = clk_core_round_rate_nolock(core, &req);
    clk_core_rate_restore_protect(core, cnt);
    return ret ? 0 : req.rate;
}

// `update_req` is false when a rate range re-applies the request: the
// consumer's last asked-for rate must survive so that it comes back once the
// range is lifted.
int clk_core_set_rate_nolock(clk_core *core, unsigned long req_rate, bool update_req)
{
    if (!core)
        return 0;
    unsigned long rate = clk_core_req_round_rate_nolock(core, req_rate);
    if (rate == clk_core_get_rate_nolock(core))
        return 0;
    if (core->protect_count)
        return -EBUSY;
    clk_core *top = clk_calc_new_rates(core, req_rate);
    if (!top)
        return -EINVAL;
    // Every affected clock is asked before any hardware changes. After a veto the same walk
    // carries the abort to the same clocks, so those that had got ready can undo it.
    clk_core *fail_clk = clk_propagate_rate_change(top, CLK_NOTE_BEFORE_RATE);
    if (fail_clk) {
        pr_debug("%s: failed to set %s rate\n", __func__, fail_clk->name);
        (void)clk_propagate_rate_change(top, CLK_NOTE_RATE_ABORTED);
        return -EBUSY;
    }
    clk_change_rate(top);
    if (update_req)
        core->req_rate = req_rate;
    return 0;
}

int clk_set_rate(clk *clk, unsigned long rate)
{
    if (!clk)
        return 0;
    clk_prepare_lock();
    // Lifts one protection. If it was the only one on the clock, the change may go ahead; if
    // others remain, a request that rounds to a different rate gets -EBUSY.
    if (clk->exclusive_count)
        clk_core_unprotect(clk->core);
    int ret = clk_core_set_rate_nolock(clk->core, rate, true);
    if (clk->exclusive_count)
        clk_core_protect(clk->core);
    clk_prepare_unlock();
    return ret;
}

// Setting and protecting happen under one hold of the lock, so nobody can change the rate in
// between. Unlike clk_set_rate, this does not lift a protection the caller already has, so a
// second call that rounds to another rate returns -EBUSY.
int clk_set_rate_exclusive(clk *clk, unsigned long rate)
{
    if (!clk)
        return 0;
    clk_prepare_lock();
    int ret = clk_core_set_rate_nolock(clk->core, rate, true);
    if (!ret) {
        clk_core_protect(clk->core);
        clk->exclusive_count++;
    }
    clk_prepare_unlock();
    return ret;
}

// Two ranges miss each other when one begins after the other ends. 100 to 200 fails against 300 to
// 400, while 100 to 300 passes with 300 as the one shared rate.
static bool clk_core_check_boundaries(clk_core *core, unsigned long min_rate, unsigned long max_rate)
{
    if (min_rate > core->max_rate || max_rate < core->min_rate)
        return false;
    clk *user;
    list_for_each_entry(user, &core->clks, clks_node)
        if (min_rate > user->max_rate || max_rate < user->min_rate)
            return false;
    return true;
}

int clk_set_rate_range_nolock(clk *clk, unsigned long min, unsigned long max)
{
    if (!clk)
        return 0;
    clk_core *core = clk->core;
    if (min > max) {
        pr_err("%s: clk %s dev %s con %s: invalid range [%lu, %lu]\n", __func__, core->name, clk->dev_id,
               clk->con_id, min, max);
        return -EINVAL;
    }
    if (clk->exclusive_count)
        clk_core_unprotect(core);

    // The new limits are stored first because the rounding below reads them through the consumer
    // list. The old ones are kept so that a failure can restore them.
    unsigned long old_min = clk->min_rate, old_max = clk->max_rate;
    clk->min_rate = min;
    clk->max_rate = max;
    int ret;
    if (!clk_core_check_boundaries(core, min, max)) {
        ret = -EINVAL;
    } else {
        // The stored request is clamped, not the current rate. After a request of 300, a maximum
        // of 200 gives 200, and lifting the maximum brings back 300.
        unsigned long rate = core->req_rate;
        if (core->flags & CLK_GET_RATE_NOCACHE)
            rate = clk_core_get_rate_recalc(core);
        rate = clamp(rate, min, max);
        ret = clk_core_set_rate_nolock(core, rate, false);
    }
    if (ret) {
        clk->min_rate = old_min;
        clk->max_rate = old_max;
    }
    if (clk->exclusive_count)
        clk_core_protect(core);
    return ret;
}

int clk_set_rate_range(clk *clk, unsigned long min, unsigned long max)
{
    if (!clk)
        return 0;
    clk_prepare_lock();
    int ret = clk_set_rate_range_nolock(clk, min, max);
    clk_prepare_unlock();
    return ret;
}

int clk_set_min_rate(clk *clk, unsigned long rate)
{
    if (!clk)
        return 0;
    return clk_set_rate_range(clk, rate, clk->max_rate);
}

int clk_set_max_rate(clk *clk, unsigned long rate)
{
    if (!clk)
        return 0;
    return clk_set_rate_range(clk, clk->min_rate, rate);
}

// ---- notifiers ----

int clk_notifier_register(clk *clk, notifier_block *nb)
{
    if (!clk || !nb)
        return -EINVAL;
    clk_prepare_lock();
    int ret = 0;
    clk_notifier *cn;
    bool found = false;
    list_for_each_entry(cn, &clk_notifier_list, node) {
        if (cn->clk == clk) {
            found = true;
            break;
        }
    }
    // The first block for a handle creates its record; later blocks join the same chain.
    if (!found) {
        cn = (clk_notifier *)kzalloc(sizeof(*cn), GFP_KERNEL);
        if (!cn) {
            ret = -ENOMEM;
            goto out;
        }
        cn->clk = clk;
        srcu_init_notifier_head(&cn->notifier_head);
        list_add(&cn->node, &clk_notifier_list);
    }
    ret = srcu_notifier_chain_register(&cn->notifier_head, nb);
    clk->core->notifier_count++;
out:
    clk_prepare_unlock();
    return ret;
}

int clk_notifier_unregister(clk *clk, notifier_block *nb)
{
    if (!clk || !nb)
        return -EINVAL;
    clk_prepare_lock();
    // Stays the result when the handle has no record.
    int ret = -ENOENT;
    clk_notifier *cn;
    list_for_each_entry(cn, &clk_notifier_list, node) {
        if (cn->clk != clk)
            continue;
        ret = srcu_notifier_chain_unregister(&cn->notifier_head, nb);
        clk->core->notifier_count--;
        if (!cn->notifier_head.head) {
            list_del(&cn->node);
            kfree(cn);
        }
        break;
    }
    clk_prepare_unlock();
    return ret;
}

struct clk_notifier_devres {
    clk *clk;
    notifier_block *nb;
};

static void devm_clk_notifier_release(device *dev, void *res)
{
    clk_notifier_devres *devres = (clk_notifier_devres *)res;
    (void)clk_notifier_unregister(devres->clk, devres->nb);
}

int devm_clk_notifier_register(device *dev, clk *clk, notifier_block *nb)
{
    // Allocated before registering, so that once the notifier is in place nothing is left that can
    // fail.
    clk_notifier_devres *devres =
        (clk_notifier_devres *)devres_alloc(devm_clk_notifier_release, sizeof(*devres), GFP_KERNEL);
    if (!devres)
        return -ENOMEM;
    int ret = clk_notifier_register(clk, nb);
    if (ret) {
        devres_free(devres);
        return ret;
    }
    devres->clk = clk;
    devres->nb = nb;
    devres_add(dev, devres);
    return 0;
}
