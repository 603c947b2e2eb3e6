// Parents: resolving a clock's possible parents from its parent map, moving
// a clock to another parent while its prepare and enable counts follow it,
// and the cached phase, duty cycle and accuracy. Also the context save and
// restore walks used around deep suspend.
#include "clk_internal.h"
#include <ovrel/bug.h>
#include <ovrel/device.h>
#include <ovrel/notifier.h>
#include <ovrel/of.h>
#include <ovrel/printk.h>
#include <ovrel/string.h>

// Firmware lookup of possible parent `index`: the provider node's "clocks",
// then the lookup table by connection name.
static clk_core *clk_core_get(clk_core *core, u8 index)
{
    const clk_parent_map *entry = &core->parents[index];
    const char *name = entry->fw_name;
    device_node *np = core->of_node;
    clk_hw *hw = (clk_hw *)ERR_PTR(-ENOENT);
    // Once the "clocks" entry has parsed, its result is kept even if it is an error. Trying the
    // lookup table as well could hide a provider that is merely not there yet.
    bool parsed = false;

    // A negative index means the map gives no position, so without a name there is nothing to look
    // up in the node.
    if (np && (name || entry->index >= 0)) {
        phandle_args clkspec;
        if (!of_parse_clkspec(np, entry->index, name, &clkspec)) {
            parsed = true;
            hw = of_clk_get_hw_from_clkspec(&clkspec);
            of_node_put(clkspec.np);
        }
    }
    if (!parsed && name) {
        const char *dev_id = core->dev ? dev_name(core->dev) : nullptr;
        hw = clk_find_hw(dev_id, name);
    }
    // The error code must survive, since clk_core_fill_parent_index tries the global name on
    // -ENOENT alone.
    if (IS_ERR(hw))
        return (clk_core *)hw;
    if (!hw)
        return nullptr;
    return hw->core;
}

static void clk_core_fill_parent_index(clk_core *core, u8 index)
{
    clk_parent_map *entry = &core->parents[index];
    clk_core *parent;
    // A direct pointer takes precedence over firmware and name lookups. If that clock has no core
    // yet, nothing is cached below.
    if (entry->hw) {
        parent = entry->hw->core;
    } else {
        parent = clk_core_get(core, index);
        // Other errors, such as -EPROBE_DEFER, leave the slot empty, so the entry is not bound by
        // name to some other clock too early.
        if (PTR_ERR(parent) == -ENOENT && entry->name)
            parent = clk_core_lookup(entry->name);
    }
    // only a real answer is cached; anything else is "not yet available"
    if (!IS_ERR_OR_NULL(parent))
        entry->core = parent;
}

clk_core *clk_core_get_parent_by_index(clk_core *core, u8 index)
{
    if (!core || index >= core->num_parents || !core->parents)
        return nullptr;
    // An unresolved slot is tried again on each call, so an index that gives null now may give a
    // clock once its provider registers.
    if (!core->parents[index].core)
        clk_core_fill_parent_index(core, index);
    return core->parents[index].core;
}

// Finds the slot for a parent by trying the cached core, the direct pointer, the firmware lookup
// and finally the name. Returns -EINVAL for a null parent or one that matches no slot.
int clk_fetch_parent_index(clk_core *core, clk_core *parent)
{
    if (!parent)
        return -EINVAL;
    int i;
    for (i = 0; i < core->num_parents; i++) {
        clk_parent_map *entry = &core->parents[i];
        if (entry->core == parent)
            break;
        // A slot already resolved to another clock cannot match, so the lookups below are skipped.
        if (entry->core)
            continue;
        if (entry->hw) {
            if (entry->hw == parent->hw)
                break;
            continue;
        }
        if (parent == clk_core_get(core, (u8)i))
            break;
        if (entry->name && !strcmp(parent->name, entry->name))
            break;
    }
    if (i == core->num_parents)
        return -EINVAL;
    // The match is cached whichever way it was found, so the next search ends at the first
    // comparison.
    core->parents[i].core = parent;
    return i;
}

int clk_hw_get_parent_index(clk_hw *hw)
{
    clk_hw *parent = clk_hw_get_parent(hw);
    if (WARN_ON(parent == nullptr))
        return -EINVAL;
    return clk_fetch_parent_index(hw->core, parent->core);
}

// Marks the whole subtree, because a clock counts as an orphan whenever one of its ancestors does.
static void clk_core_update_orphan_status(clk_core *core, bool is_orphan)
{
    core->orphan = is_orphan;
    clk_core *child;
    list_for_each_entry(child, &core->children, child_node)
        clk_core_update_orphan_status(child, is_orphan);
}

// Moves the node in the tree. Enable lock held.
static void clk_reparent(clk_core *core, clk_core *new_parent)
{
    bool was_orphan = core->orphan;
    // The same link serves the parent's child list and the orphan list, so it must leave one
    // before joining the other.
    list_del(&core->child_node);
    if (new_parent) {
        bool becomes_orphan = new_parent->orphan;
        // the node is notified through the children walk from now on
        if (new_parent->new_child == core)
            new_parent->new_child = nullptr;
        list_add(&core->child_node, &new_parent->children);
        // The subtree is walked only when the state changes; moving between two rooted parents
        // costs no walk.
        if (was_orphan != becomes_orphan)
            clk_core_update_orphan_status(core, becomes_orphan);
    } else {
        // A clock without a parent waits on the orphan list, where a later registration can pick
        // it up.
        list_add(&core->child_node, &clk_orphan_list);
        if (!was_orphan)
            clk_core_update_orphan_status(core, true);
    }
    core->parent = new_parent;
}

// Keeps the node, the old and the new parent running across the switch so a
// concurrent enable finds nothing to do; the new parent ends up holding the
// node's counts.
clk_core *clk_core_set_parent_before(clk_core *core, clk_core *parent)
{
    clk_core *old_parent = core->parent;
    // These references are separate from the node's own counts: they keep both parents running
    // while the operation touches the hardware, even if the node is idle.
    // clk_core_set_parent_after drops them.
    if (core->flags & CLK_OPS_PARENT_ENABLE) {
        (void)clk_core_prepare_enable(old_parent);
        (void)clk_core_prepare_enable(parent);
    }
    // The reference on the new parent is the one the node will keep. The extra enable of the node
    // is taken while the old parent is still linked, so this must come before clk_reparent.
    if (core->prepare_count) {
        (void)clk_core_prepare_enable(parent);
        (void)clk_core_enable_lock(core);
    }
    unsigned long flags = clk_enable_lock();
    clk_reparent(core, parent);
    clk_enable_unlock(flags);
    return old_parent;
}

// Undoes clk_core_set_parent_before and must see the same prepare_count and flags, so the prepare
// lock has to be held across both calls.
void clk_core_set_parent_after(clk_core *core, clk_core *parent, clk_core *old_parent)
{
    if (core->prepare_count) {
        // The node is now linked to the new parent, so its extra enable is dropped there; the old
        // parent then loses the reference it held for the node.
        clk_core_disable_lock(core);
        clk_core_disable_unprepare(old_parent);
    }
    if (core->flags & CLK_OPS_PARENT_ENABLE) {
        clk_core_disable_unprepare(parent);
        clk_core_disable_unprepare(old_parent);
    }
}

static int __clk_set_parent(clk_core *core, clk_core *parent, u8 p_index)
{
    clk_core *old_parent = clk_core_set_parent_before(core, parent);
    int ret = 0;
    // A null parent changes just the tree, as there is no index to write to the hardware.
    if (parent && core->ops->set_parent)
        ret = core->ops->set_parent(core->hw, p_index);
    if (ret) {
        unsigned long flags = clk_enable_lock();
        clk_reparent(core, old_parent);
        clk_enable_unlock(flags);
        // The arguments are swapped on purpose: the rejected parent now plays the old one and
        // gives up the references it was given, while the previous parent keeps the node's.
        clk_core_set_parent_after(core, old_parent, parent);
        return ret;
    }
    clk_core_set_parent_after(core, parent, old_parent);
    return 0;
}

// Sends CLK_NOTE_BEFORE_RATE over the subtree as if the parent ran at
// parent_rate; answers the last notifier result (stop bit = veto).
static int __clk_speculate_rates(clk_core *core, unsigned long parent_rate)
{
    int ret = NOTIFY_DONE;
    // The new rate is only computed here, not stored. If the parent would run at 100 MHz and this
    // clock halves it, the children are asked about 50 MHz.
    unsigned long new_rate = clk_recalc(core, parent_rate);
    if (core->notifier_count)
        ret = clk_notify(core, CLK_NOTE_BEFORE_RATE, core->rate, new_rate);
    if (ret & NOTIFY_STOP_MASK) {
        pr_debug("%s: clk notifier callback for clock %s aborted with error %d\n", __func__, core->name,
                 ret & NOTIFY_STOP_MASK);
        return ret;
    }
    clk_core *child;
    // The walk stops at the first veto. Clocks that were already told get CLK_NOTE_RATE_ABORTED if
    // the switch itself fails later.
    list_for_each_entry(child, &core->children, child_node) {
        ret = __clk_speculate_rates(child, new_rate);
        if (ret & NOTIFY_STOP_MASK)
            break;
    }
    return ret;
}

void clk_core_recalc_accuracies(clk_core *core)
{
    // A root starts from 0, and a clock without the operation takes its parent's value. Each clock
    // is updated before its children because they read the value just stored.
    unsigned long parent_accuracy = core->parent ? core->parent->accuracy : 0;
    core->accuracy = core->ops->recalc_accuracy ? core->ops->recalc_accuracy(core->hw, parent_accuracy)
                                                : parent_accuracy;
    clk_core *child;
    list_for_each_entry(child, &core->children, child_node)
        clk_core_recalc_accuracies(child);
}

// Checks permission, asks the notifiers, switches, then refreshes the cached values. The prepare
// lock must be held by the caller.
int clk_core_set_parent_nolock(clk_core *core, clk_core *parent)
{
    if (!core)
        return 0;
    // Tested first, so choosing the current parent succeeds even on a busy, protected or read-only
    // clock.
    if (core->parent == parent)
        return 0;
    // A clock with a single possible parent needs no operation, since there is no choice to write.
    if (core->num_parents > 1 && !core->ops->set_parent)
        return -EPERM;
    if ((core->flags & CLK_SET_PARENT_GATE) && core->prepare_count)
        return -EBUSY;
    if (core->protect_count)
        return -EBUSY;

    int p_index = 0;
    unsigned long p_rate = 0;
    if (parent) {
        p_index = clk_fetch_parent_index(core, parent);
        if (p_index < 0) {
            pr_debug("%s: clk %s can not be parent of clk %s\n", __func__, parent->name, core->name);
            return p_index;
        }
        p_rate = parent->rate;
    }
    // Done before anything is changed, so a veto can return at once with tree and hardware
    // untouched. The value returned is then the notifier's result.
    int ret = __clk_speculate_rates(core, p_rate);
    if (ret & NOTIFY_STOP_MASK)
        return ret;

    ret = __clk_set_parent(core, parent, (u8)p_index);
    // The previous parent is already linked again at this point, so the recalculation works on the
    // old tree while telling the notifiers of the abort.
    if (ret) {
        clk_core_recalc_rates(core, true, CLK_NOTE_RATE_ABORTED);
    } else {
        clk_core_recalc_rates(core, true, CLK_NOTE_AFTER_RATE);
        clk_core_recalc_accuracies(core);
    }
    return ret;
}

// Meant for providers that already hold the prepare lock; clk_set_parent is the variant that takes
// it.
int clk_hw_set_parent(clk_hw *hw, clk_hw *parent)
{
    return clk_core_set_parent_nolock(hw->core, parent ? parent->core : nullptr);
}

int clk_set_parent(clk *clk, struct clk *parent)
{
    if (!clk)
        return 0;
    clk_prepare_lock();
    // The caller's own protection is lifted for the call, or it would block itself with -EBUSY.
    // Protection still counted for others keeps refusing the change. It is restored before the
    // lock is released, so nobody can slip in.
    if (clk->exclusive_count)
        clk_core_unprotect(clk->core);
    int ret = clk_core_set_parent_nolock(clk->core, parent ? parent->core : nullptr);
    if (clk->exclusive_count)
        clk_core_protect(clk->core);
    clk_prepare_unlock();
    return ret;
}

// Changes the tree and the cached values without calling set_parent, for hardware whose parent has
// already switched. No counts are moved between the parents.
void clk_hw_reparent(clk_hw *hw, clk_hw *new_parent)
{
    if (!hw)
        return;
    clk_core *core = hw->core;
    // The enable lock covers just the relinking. The recalculation can call notifiers and walks
    // the subtree, so it runs after the lock is released.
    unsigned long flags = clk_enable_lock();
    clk_reparent(core, new_parent ? new_parent->core : nullptr);
    clk_enable_unlock(flags);
    clk_core_recalc_accuracies(core);
    clk_core_recalc_rates(core, true, CLK_NOTE_AFTER_RATE);
}

clk *clk_get_parent(clk *clk)
{
    if (!clk)
        return nullptr;
    clk_prepare_lock();
    // Returns the parent's existing handle, not a new one, and null for a clock without a parent.
    clk_core *parent = clk->core->parent;
    ::clk *ret = parent ? parent->hw->clk : nullptr;
    clk_prepare_unlock();
    return ret;
}

bool clk_has_parent(const clk *clk, const struct clk *parent)
{
    // A null on either side answers true, since null stands for a clock that accepts anything.
    if (!clk || !parent)
        return true;
    return clk_core_has_parent(clk->core, parent->core);
}

// ---- phase ----

int clk_core_get_phase(clk_core *core)
{
    if (!core->ops->get_phase)
        return 0;
    int ret = core->ops->get_phase(core->hw);
    // A negative result is an error code, so the cached phase keeps its last good value.
    if (ret >= 0)
        core->phase = ret;
    return ret;
}

int clk_get_phase(clk *clk)
{
    if (!clk)
        return 0;
    clk_prepare_lock();
    int ret = clk_core_get_phase(clk->core);
    clk_prepare_unlock();
    return ret;
}

int clk_set_phase(clk *clk, int degrees)
{
    if (!clk)
        return 0;
    // The remainder keeps the sign of its operand, so a negative one is lifted by a full turn: -90
    // becomes 270, 450 becomes 90 and 360 becomes 0.
    degrees %= 360;
    if (degrees < 0)
        degrees += 360;
    clk_prepare_lock();
    if (clk->exclusive_count)
        clk_core_unprotect(clk->core);
    clk_core *core = clk->core;
    int ret;
    if (core->protect_count) {
        ret = -EBUSY;
    } else if (core->ops->set_phase) {
        ret = core->ops->set_phase(core->hw, degrees);
        // Cached only on success, so the stored phase does not get ahead of the hardware.
        if (!ret)
            core->phase = degrees;
    } else {
        ret = -EINVAL;
    }
    if (clk->exclusive_count)
        clk_core_protect(clk->core);
    clk_prepare_unlock();
    return ret;
}

// ---- duty cycle ----

static void clk_core_reset_duty_cycle_nolock(clk_core *core)
{
    core->duty.num = 1;
    core->duty.den = 2;
}

int clk_core_update_duty_cycle_nolock(clk_core *core)
{
    if (!core->ops->get_duty_cycle) {
        // The parent is refreshed first and then copied, even on an error, when a clock that
        // failed its own read has been reset to 1/2.
        if (core->parent && (core->flags & CLK_DUTY_CYCLE_PARENT)) {
            int ret = clk_core_update_duty_cycle_nolock(core->parent);
            core->duty = core->parent->duty;
            return ret;
        }
        clk_core_reset_duty_cycle_nolock(core);
        return 0;
    }
    int ret = core->ops->get_duty_cycle(core->hw, &core->duty);
    // A zero denominator or a ratio above one is treated as a failed read. Callers may therefore
    // divide by den after a zero result.
    if (!ret && (!core->duty.den || core->duty.num > core->duty.den))
        ret = -EINVAL;
    if (ret)
        clk_core_reset_duty_cycle_nolock(core);
    return ret;
}

static int clk_core_set_duty_cycle_nolock(clk_core *core, clk_duty *duty)
{
    // Tested again at each level the request climbs, so a protected ancestor also refuses it.
    if (core->protect_count)
        return -EBUSY;
    if (!core->ops->set_duty_cycle) {
        if (core->parent && (core->flags & (CLK_DUTY_CYCLE_PARENT | CLK_SET_RATE_PARENT))) {
            int ret = clk_core_set_duty_cycle_nolock(core->parent, duty);
            // Copied whether or not the parent accepted, so the cache shows what the parent really
            // has instead of the requested ratio.
            core->duty = core->parent->duty;
            return ret;
        }
        // With neither an operation nor a parent to pass the request to, it reports success and
        // leaves the cached ratio alone.
        return 0;
    }
    int ret = core->ops->set_duty_cycle(core->hw, duty);
    if (!ret)
        core->duty = *duty;
    return ret;
}

int clk_set_duty_cycle(clk *clk, unsigned int num, unsigned int den)
{
    if (!clk)
        return 0;
    // Full scale is allowed, so 0/1 and 1/1 pass while 3/2 is refused.
    if (den == 0 || num > den)
        return -EINVAL;
    clk_duty duty = {num, den};
    clk_prepare_lock();
    if (clk->exclusive_count)
        clk_core_unprotect(clk->core);
    int ret = clk_core_set_duty_cycle_nolock(clk->core, &duty);
    if (clk->exclusive_count)
        clk_core_protect(clk->core);
    clk_prepare_unlock();
    return ret;
}

int clk_core_get_scaled_duty_cycle(clk_core *core, unsigned int scale)
{
    clk_prepare_lock();
    int ret = clk_core_update_duty_cycle_nolock(core);
    if (!ret) {
        const clk_duty *d = &core->duty;
        // Splitting the scale keeps the products smaller than scale * num would be. For scale 1000
        // and duty 2/3 it is 333 * 2 + (1 * 2) / 3 = 666, rounded down.
        ret = (int)((scale / d->den) * d->num + ((scale % d->den) * d->num) / d->den);
    }
    clk_prepare_unlock();
    return ret;
}

int clk_get_scaled_duty_cycle(clk *clk, unsigned int scale)
{
    if (!clk)
        return 0;
    return clk_core_get_scaled_duty_cycle(clk->core, scale);
}

// ---- accuracy ----

unsigned long clk_core_get_accuracy_recalc(clk_core *core)
{
    // The flag marks clocks whose accuracy can change unannounced, so the subtree is recomputed
    // before the cached value is read.
    if (core && (core->flags & CLK_GET_ACCURACY_NOCACHE))
        clk_core_recalc_accuracies(core);
    return !core ? 0 : core->accuracy;
}

long clk_get_accuracy(clk *clk)
{
    if (!clk)
        return 0;
    clk_prepare_lock();
    long accuracy = (long)clk_core_get_accuracy_recalc(clk->core);
    clk_prepare_unlock();
    return accuracy;
}

// ---- context save and restore (system quiesced, no locks) ----

static int clk_core_save_context(clk_core *core)
{
    clk_core *child;
    // Children are saved before their parent, the reverse of the restore order. The first error
    // ends the walk, leaving the remaining clocks unsaved.
    list_for_each_entry(child, &core->children, child_node) {
        int ret = clk_core_save_context(child);
        if (ret < 0)
            return ret;
    }
    if (core->ops && core->ops->save_context)
        return core->ops->save_context(core->hw);
    return 0;
}

static void clk_core_restore_context(clk_core *core)
{
    // The parent comes first, so a child is restored with its input already set up again.
    if (core->ops && core->ops->restore_context)
        core->ops->restore_context(core->hw);
    clk_core *child;
    list_for_each_entry(child, &core->children, child_node)
        clk_core_restore_context(child);
}

int clk_save_context(void)
{
    // Orphans are not reachable from the root list, so they need their own walk.
    list_head *lists[] = {&clk_root_list, &clk_orphan_list};
    for (list_head *head : lists) {
        clk_core *core;
        list_for_each_entry(core, head, child_node) {
            int ret = clk_core_save_context(core);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

void clk_restore_context(void)
{
    list_head *lists[] = {&clk_root_list, &clk_orphan_list};
    for (list_head *head : lists) {
        clk_core *core;
        list_for_each_entry(core, head, child_node)
            clk_core_restore_context(core);
    }
}

void clk_gate_restore_context(clk_hw *hw)
{
    clk_core *core = hw->core;
    // Calls the operations directly, because the count is already right and only the hardware has
    // to catch up with it. Both enable and disable must be provided.
    if (core->enable_count)
        (void)core->ops->enable(hw);
    else
        core->ops->disable(hw);
}
