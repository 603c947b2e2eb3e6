// The clock tree: the framework locks, prepare and enable, registration and
// unregistration of clocks, consumer handles, the read-only accessors and the
// pass that turns off unclaimed clocks at the end of start-up. Rate changes
// live in clk-rate.cpp, parents and the secondary properties in
// clk-parent.cpp.
//
// Locking: see clk_internal.h.
#include "clk_internal.h"
#include <ovrel/bug.h>
#include <ovrel/device.h>
#include <ovrel/device/driver.h>
#include <ovrel/init.h>
#include <ovrel/module.h>
#include <ovrel/of.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/spinlock.h>
#include <ovrel/string.h>

// Clocks without parents hang here, those whose parent is not known yet hang on the orphan list,
// and all others on their parent's children list. All three use child_node, so a node is on one of
// them at a time.
LIST_HEAD(clk_root_list);
LIST_HEAD(clk_orphan_list);

// Preparing may sleep, so this is a mutex, while enabling must work in atomic context and uses the
// spinlock below. The prepare lock also covers the shape of the tree and the rates. The owner and
// depth beside each lock are written only by its holder.
static DEFINE_MUTEX(prepare_lock);
static task_struct *prepare_owner;
static unsigned int prepare_depth;

static DEFINE_SPINLOCK(enable_lock);
static task_struct *enable_owner;
static unsigned int enable_depth;

// ---- the two re-entrant locks ----

// Provider operations and notifiers run under these locks and may call back
// into the framework, so the holder may take them again.
void clk_prepare_lock(void) __no_thread_safety_analysis
{
    // A failed attempt means that somebody holds the mutex, and the owner tells whether it is this
    // task. Reading the owner without the lock is enough, because no other task ever stores this
    // task's pointer there.
    if (!mutex_trylock(&prepare_lock)) {
        if (prepare_owner == current) {
            prepare_depth++;
            return;
        }
        mutex_lock(&prepare_lock);
    }
    WARN_ON_ONCE(prepare_owner != nullptr);
    WARN_ON_ONCE(prepare_depth != 0);
    prepare_owner = current;
    prepare_depth = 1;
}

void clk_prepare_unlock(void) __no_thread_safety_analysis
{
    WARN_ON_ONCE(prepare_owner != current);
    WARN_ON_ONCE(prepare_depth == 0);
    // Inner unlocks only lower the depth. For lock, lock, unlock it goes 1, 2, 1 and the mutex
    // stays held until the second unlock.
    if (--prepare_depth)
        return;
    // Cleared while the mutex is still held; done later, it could wipe out the mark of the next
    // holder.
    prepare_owner = nullptr;
    mutex_unlock(&prepare_lock);
}

// Returns the interrupt state to hand back to clk_enable_unlock; a nested
// take returns a state the nested unlock ignores.
unsigned long clk_enable_lock(void) __no_thread_safety_analysis
{
    unsigned long flags;
    if (!spin_trylock_irqsave(&enable_lock, flags)) {
        if (enable_owner == current) {
            enable_depth++;
            return 0;
        }
        spin_lock_irqsave(&enable_lock, flags);
    }
    WARN_ON_ONCE(enable_owner != nullptr);
    WARN_ON_ONCE(enable_depth != 0);
    enable_owner = current;
    enable_depth = 1;
    return flags;
}

void clk_enable_unlock(unsigned long flags) __no_thread_safety_analysis
{
    WARN_ON_ONCE(enable_owner != current);
    WARN_ON_ONCE(enable_depth == 0);
    if (--enable_depth)
        return;
    enable_owner = nullptr;
    spin_unlock_irqrestore(&enable_lock, flags);
}

// ---- accessors ----

const char *__clk_get_name(const clk *clk) { return !clk ? nullptr : clk->core->name; }
const char *clk_hw_get_name(const clk_hw *hw) { return hw->core->name; }
clk_hw *__clk_get_hw(clk *clk) { return !clk ? nullptr : clk->core->hw; }
unsigned int clk_hw_get_num_parents(const clk_hw *hw) { return hw->core->num_parents; }

clk_hw *clk_hw_get_parent(const clk_hw *hw)
{
    return hw->core->parent ? hw->core->parent->hw : nullptr;
}

clk_hw *clk_hw_get_parent_by_index(const clk_hw *hw, unsigned int index)
{
    // Tested before the cast to u8, which would turn an index of 256 into 0.
    if (index >= hw->core->num_parents)
        return nullptr;
    clk_core *parent = clk_core_get_parent_by_index(hw->core, (u8)index);
    return parent ? parent->hw : nullptr;
}

unsigned long clk_hw_get_flags(const clk_hw *hw) { return hw->core->flags; }
bool clk_hw_rate_is_protected(const clk_hw *hw) { return hw->core->protect_count > 0; }

void clk_hw_get_rate_range(clk_hw *hw, unsigned long *min_rate, unsigned long *max_rate)
{
    clk_core_get_boundaries(hw->core, min_rate, max_rate);
}

// Only stores the limits. Neither the current rate nor the consumers' ranges are checked against
// them; the next request reads them through clk_core_get_boundaries.
void clk_hw_set_rate_range(clk_hw *hw, unsigned long min_rate, unsigned long max_rate)
{
    hw->core->min_rate = min_rate;
    hw->core->max_rate = max_rate;
}

static bool clk_core_is_prepared(clk_core *core)
{
    // Without a hardware query the framework's own count has to serve as the answer.
    if (!core->ops->is_prepared)
        return core->prepare_count > 0;
    return core->ops->is_prepared(core->hw) != 0;
}

// Where is_enabled exists the hardware answers, not the count. A clock left running by the boot
// loader thus reads as enabled with a count of 0, the difference clk_disable_unused_subtree looks
// for.
bool clk_core_is_enabled(clk_core *core)
{
    if (!core->ops->is_enabled)
        return core->enable_count > 0;
    return core->ops->is_enabled(core->hw) != 0;
}

bool clk_hw_is_prepared(const clk_hw *hw) { return clk_core_is_prepared(hw->core); }
bool clk_hw_is_enabled(const clk_hw *hw) { return clk_core_is_enabled(hw->core); }
bool __clk_is_enabled(clk *clk) { return clk && clk_core_is_enabled(clk->core); }

// True when the clock lacks enable or disable, so that preparing is the step that makes it run. A
// null handle gives false.
bool clk_is_enabled_when_prepared(clk *clk)
{
    return clk && !(clk->core->ops->enable && clk->core->ops->disable);
}

unsigned int __clk_get_enable_count(clk *clk) { return !clk ? 0 : clk->core->enable_count; }

// Separate handles match when they lead to the same node. Equal pointers match at once, even two
// nulls, while null or an error pointer matches nothing else.
bool clk_is_match(const clk *p, const clk *q)
{
    if (p == q)
        return true;
    if (IS_ERR_OR_NULL(p) || IS_ERR_OR_NULL(q))
        return false;
    return p->core == q->core;
}

// ---- prepare and enable ----

static void clk_core_rate_protect(clk_core *core);
static void clk_core_rate_unprotect(clk_core *core);

// Only the step from 0 to 1 prepares the parent and calls the hardware, so a node holds one count
// on its parent however often it is prepared itself. The parent goes first because this clock runs
// from it. A null node succeeds, which ends the recursion above a root.
int clk_core_prepare(clk_core *core)
{
    if (!core)
        return 0;
    if (core->prepare_count == 0) {
        int ret = clk_core_prepare(core->parent);
        if (ret)
            return ret;
        if (core->ops->prepare) {
            ret = core->ops->prepare(core->hw);
            if (ret) {
                // Only the parent's count is undone, since this node's own has not been raised
                // yet.
                clk_core_unprepare_internal(core->parent);
                return ret;
            }
        }
    }
    core->prepare_count++;
    // a prepared rate-gated clock must not change rate until unprepared
    if (core->flags & CLK_SET_RATE_GATE)
        clk_core_rate_protect(core);
    return 0;
}

void clk_core_unprepare_internal(clk_core *core)
{
    if (!core)
        return;
    // An unmatched call is ignored with a warning, as the unsigned count would otherwise wrap.
    if (WARN(core->prepare_count == 0, "%s already unprepared\n", core->name))
        return;
    if (WARN(core->prepare_count == 1 && (core->flags & CLK_IS_CRITICAL), "Unpreparing critical %s\n",
             core->name))
        return;
    // Done on each call and not just the last, to balance the protection that clk_core_prepare
    // takes on each call.
    if (core->flags & CLK_SET_RATE_GATE)
        clk_core_rate_unprotect(core);
    if (--core->prepare_count > 0)
        return;
    WARN(core->enable_count > 0, "Unpreparing enabled %s\n", core->name);
    // The reverse of preparing: the clock's own hardware first, then the count it held on its
    // parent.
    if (core->ops->unprepare)
        core->ops->unprepare(core->hw);
    clk_core_unprepare_internal(core->parent);
}

int clk_core_prepare_locked(clk_core *core)
{
    clk_prepare_lock();
    int ret = clk_core_prepare(core);
    clk_prepare_unlock();
    return ret;
}

int clk_prepare(clk *clk)
{
    if (!clk)
        return 0;
    return clk_core_prepare_locked(clk->core);
}

void clk_unprepare(clk *clk)
{
    if (IS_ERR_OR_NULL(clk))
        return;
    clk_prepare_lock();
    clk_core_unprepare_internal(clk->core);
    clk_prepare_unlock();
}

// Counts in the same way as clk_core_prepare, but under the enable lock. An unprepared clock is
// refused with -ESHUTDOWN before any count changes, and a failing operation gives the parent's
// count back.
int clk_core_enable(clk_core *core)
{
    if (!core)
        return 0;
    if (WARN(core->prepare_count == 0, "Enabling unprepared %s\n", core->name))
        return -ESHUTDOWN;
    if (core->enable_count == 0) {
        int ret = clk_core_enable(core->parent);
        if (ret)
            return ret;
        if (core->ops->enable) {
            ret = core->ops->enable(core->hw);
            if (ret) {
                clk_core_disable(core->parent);
                return ret;
            }
        }
    }
    core->enable_count++;
    return 0;
}

void clk_core_disable(clk_core *core)
{
    if (!core)
        return;
    if (WARN(core->enable_count == 0, "%s already disabled\n", core->name))
        return;
    // The last count is the one taken at registration and is never given up here, so a consumer
    // that disables once too often cannot stop the clock.
    if (WARN(core->enable_count == 1 && (core->flags & CLK_IS_CRITICAL), "Disabling critical %s\n",
             core->name))
        return;
    if (--core->enable_count > 0)
        return;
    if (core->ops->disable)
        core->ops->disable(core->hw);
    clk_core_disable(core->parent);
}

int clk_core_enable_lock(clk_core *core)
{
    unsigned long flags = clk_enable_lock();
    int ret = clk_core_enable(core);
    clk_enable_unlock(flags);
    return ret;
}

void clk_core_disable_lock(clk_core *core)
{
    unsigned long flags = clk_enable_lock();
    clk_core_disable(core);
    clk_enable_unlock(flags);
}

int clk_enable(clk *clk)
{
    if (!clk)
        return 0;
    return clk_core_enable_lock(clk->core);
}

void clk_disable(clk *clk)
{
    if (IS_ERR_OR_NULL(clk))
        return;
    clk_core_disable_lock(clk->core);
}

// Takes the two locks one after the other, not nested. The prepare count gained first keeps the
// clock prepared in between. If enabling fails it is given back, so the caller ends up with both
// counts or neither.
int clk_core_prepare_enable(clk_core *core)
{
    int ret = clk_core_prepare_locked(core);
    if (ret)
        return ret;
    ret = clk_core_enable_lock(core);
    if (ret) {
        clk_prepare_lock();
        clk_core_unprepare_internal(core);
        clk_prepare_unlock();
    }
    return ret;
}

void clk_core_disable_unprepare(clk_core *core)
{
    // Disabled first, because unpreparing a clock that is still enabled triggers a warning.
    clk_core_disable_lock(core);
    clk_prepare_lock();
    clk_core_unprepare_internal(core);
    clk_prepare_unlock();
}

// ---- rate protection ----

static void clk_core_rate_protect(clk_core *core)
{
    if (!core)
        return;
    // Only the first protection climbs, so a protected clock holds its parent once. The ancestors
    // have to be frozen as well because their rates feed this one.
    if (core->protect_count == 0)
        clk_core_rate_protect(core->parent);
    core->protect_count++;
}

static void clk_core_rate_unprotect(clk_core *core)
{
    if (!core)
        return;
    // Without this test an unmatched call would wrap the count and leave the clock protected for
    // good.
    if (WARN(core->protect_count == 0, "%s already unprotected\n", core->name))
        return;
    if (--core->protect_count > 0)
        return;
    clk_core_rate_unprotect(core->parent);
}

void clk_core_protect(clk_core *core) { clk_core_rate_protect(core); }
void clk_core_unprotect(clk_core *core) { clk_core_rate_unprotect(core); }

// Predicts as if the node were unprotected: drops the node's hold on its
// ancestors and returns the count to restore.
int clk_core_rate_nuke_protect(clk_core *core)
{
    if (!core)
        return -EINVAL;
    if (!core->protect_count)
        return 0;
    // Forcing the count to 1 lets a single unprotect bring it to 0 and release the parent. With a
    // count of 3, the 3 is saved, the count goes to 1 and then 0, and the parent loses the one
    // hold this clock had on it.
    int count = (int)core->protect_count;
    core->protect_count = 1;
    clk_core_rate_unprotect(core);
    return count;
}

void clk_core_rate_restore_protect(clk_core *core, int count)
{
    if (!core || count <= 0)
        return;
    // The count is 0 after clk_core_rate_nuke_protect, so this call takes the hold on the parent
    // again and leaves 1. The saved total, 3 in the example there, then replaces it. Writing the
    // total alone would leave the ancestors unprotected.
    clk_core_rate_protect(core);
    core->protect_count = (unsigned int)count;
}

// Counted on the handle as well as on the node, so that clk_put knows how many protections this
// consumer still has to return.
int clk_rate_exclusive_get(clk *clk)
{
    if (!clk)
        return 0;
    clk_prepare_lock();
    clk_core_rate_protect(clk->core);
    clk->exclusive_count++;
    clk_prepare_unlock();
    return 0;
}

void clk_rate_exclusive_put(clk *clk)
{
    if (!clk)
        return;
    clk_prepare_lock();
    // A put without a matching get would take away another consumer's protection, so it only
    // warns.
    if (!WARN_ON_ONCE(clk->exclusive_count == 0)) {
        clk_core_rate_unprotect(clk->core);
        clk->exclusive_count--;
    }
    clk_prepare_unlock();
}

// ---- the name search ----

static clk_core *__clk_lookup_subtree(const char *name, clk_core *core)
{
    if (!strcmp(core->name, name))
        return core;
    clk_core *child;
    list_for_each_entry(child, &core->children, child_node) {
        clk_core *ret = __clk_lookup_subtree(name, child);
        if (ret)
            return ret;
    }
    return nullptr;
}

clk_core *clk_core_lookup(const char *name)
{
    if (!name)
        return nullptr;
    // Each registered clock hangs somewhere below one of these two lists, so together the walks
    // see every name, including clocks whose parent has not appeared yet.
    list_head *lists[] = {&clk_root_list, &clk_orphan_list};
    for (list_head *head : lists) {
        clk_core *root;
        list_for_each_entry(root, head, child_node) {
            clk_core *ret = __clk_lookup_subtree(name, root);
            if (ret)
                return ret;
        }
    }
    return nullptr;
}

clk *__clk_lookup(const char *name)
{
    clk_core *core = clk_core_lookup(name);
    // This is the provider's own handle. No new one is made and no reference is taken with it.
    return !core ? nullptr : core->hw->clk;
}

// ---- consumer handles ----

static clk *alloc_clk(clk_core *core, const char *dev_id, const char *con_id)
{
    clk *c = (clk *)kzalloc(sizeof(*c), GFP_KERNEL);
    if (!c)
        return (clk *)ERR_PTR(-ENOMEM);
    c->core = core;
    // Only the pointer is kept, so the string must live as long as the handle. con_id is
    // duplicated and belongs to the handle.
    c->dev_id = dev_id;
    if (con_id) {
        c->con_id = kstrdup_const(con_id, GFP_KERNEL);
        if (!c->con_id) {
            kfree(c);
            return (clk *)ERR_PTR(-ENOMEM);
        }
    }
    // min_rate is 0 from the zeroed allocation, so a new handle covers the full range and narrows
    // nothing in clk_core_get_boundaries.
    c->max_rate = ULONG_MAX;
    INIT_LIST_HEAD(&c->clks_node);
    return c;
}

static void free_clk(clk *c)
{
    kfree_const(c->con_id);
    kfree(c);
}

static void clk_core_link_consumer(clk_core *core, clk *c)
{
    clk_prepare_lock();
    list_add(&c->clks_node, &core->clks);
    clk_prepare_unlock();
}

static void clk_core_unlink_consumer(clk *c)
{
    list_del(&c->clks_node);
}

static void __clk_release(kref *ref);

clk *clk_hw_create_clk(device *dev, clk_hw *hw, const char *dev_id, const char *con_id)
{
    // An error pointer is handed on, so a failed lookup reaches the caller unchanged. Null comes
    // back as null, which consumer calls such as clk_prepare and clk_enable accept as a clock with
    // nothing to do.
    if (IS_ERR_OR_NULL(hw))
        return (clk *)hw;
    clk_core *core = hw->core;
    clk *c = alloc_clk(core, dev_id, con_id);
    if (IS_ERR(c))
        return c;
    c->dev = dev;
    // Pins the provider's module, since its operations can be called for as long as the handle
    // exists. The reference on the node follows, and clk_put returns both.
    if (!try_module_get(core->owner)) {
        free_clk(c);
        return (clk *)ERR_PTR(-ENOENT);
    }
    kref_get(&core->ref);
    clk_core_link_consumer(core, c);
    return c;
}

clk *clk_hw_get_clk(clk_hw *hw, const char *con_id)
{
    device *dev = hw->core->dev;
    return clk_hw_create_clk(dev, hw, dev ? dev_name(dev) : nullptr, con_id);
}

void clk_put(clk *c)
{
    if (!c || WARN_ON_ONCE(IS_ERR(c)))
        return;
    clk_prepare_lock();
    // a consumer that leaves with protections held gives them all back
    if (WARN_ON(c->exclusive_count)) {
        // All but one are subtracted directly; the last goes through the normal path, which
        // releases the parent if the count reaches 0. With 5 on the node and 3 of them from this
        // handle, 5 - 2 leaves 3, and the unprotect leaves 2.
        c->core->protect_count -= c->exclusive_count - 1;
        clk_core_rate_unprotect(c->core);
        c->exclusive_count = 0;
    }
    clk_core_unlink_consumer(c);
    // Re-applies the stored request without this consumer's limits, so a clock it held down can
    // return to the rate last asked for. The result does not matter, as the handle is going away.
    if (c->min_rate > 0 || c->max_rate < ULONG_MAX)
        (void)clk_set_rate_range_nolock(c, 0, ULONG_MAX);
    clk_prepare_unlock();

    // Read before kref_put, which may free the node.
    module *owner = c->core->owner;
    kref_put(&c->core->ref, __clk_release);
    module_put(owner);
    free_clk(c);
}

// ---- registration ----

static void clk_core_free_parent_map(clk_core *core)
{
    if (!core->parents)
        return;
    for (int i = 0; i < core->num_parents; i++) {
        kfree_const(core->parents[i].fw_name);
        kfree_const(core->parents[i].name);
    }
    kfree(core->parents);
    // After a failed registration __clk_release calls this a second time; the null pointer makes
    // that call do nothing.
    core->parents = nullptr;
}

// Runs when the last reference goes. That can be long after clk_unregister, because each consumer
// handle holds a reference of its own.
static void __clk_release(kref *ref)
{
    clk_core *core = container_of(ref, clk_core, ref);
    clk_core_free_parent_map(core);
    kfree_const(core->name);
    kfree(core);
}

// The target is set to null before anything can fail, so the clean-up can free it whatever the
// outcome. A missing source is an error only when must_exist is set.
static int clk_cpy_name(const char **dst, const char *src, bool must_exist)
{
    *dst = nullptr;
    if (!src)
        return must_exist ? -EINVAL : 0;
    *dst = kstrdup_const(src, GFP_KERNEL);
    return *dst ? 0 : -ENOMEM;
}

static int clk_core_populate_parent_map(clk_core *core, const clk_reg_desc *init)
{
    u8 num_parents = init->num_parents;
    if (!num_parents)
        return 0;
    clk_parent_map *parents = (clk_parent_map *)kcalloc(num_parents, sizeof(*parents), GFP_KERNEL);
    if (!parents)
        return -ENOMEM;
    // Attached before it is filled, so the clean-up can reach the names copied so far.
    core->parents = parents;
    int ret = 0;
    for (int i = 0; i < num_parents; i++) {
        clk_parent_map *p = &parents[i];
        p->index = -1;
        // The first description that is present serves for all entries, in the order names, data,
        // hardware pointers. The others are then not looked at.
        if (init->parent_names) {
            if (!init->parent_names[i]) {
                WARN(1, "%s: invalid NULL in %s's .parent_names\n", "clk_core_populate_parent_map",
                     core->name);
                ret = -EINVAL;
            } else {
                ret = clk_cpy_name(&p->name, init->parent_names[i], true);
            }
        } else if (init->parent_data) {
            p->hw = init->parent_data[i].hw;
            p->index = init->parent_data[i].index;
            ret = clk_cpy_name(&p->fw_name, init->parent_data[i].fw_name, false);
            if (!ret)
                ret = clk_cpy_name(&p->name, init->parent_data[i].name, false);
        } else if (init->parent_hws) {
            p->hw = init->parent_hws[i];
        } else {
            WARN(1, "Must specify parents if num_parents > 0\n");
            ret = -EINVAL;
        }
        if (ret) {
            // the entries after i are still zero, so freeing them all is safe
            clk_core_free_parent_map(core);
            return ret;
        }
    }
    return 0;
}

static clk_core *__clk_init_parent(clk_core *core)
{
    u8 index = 0;
    // Only a clock with a choice of parents asks the hardware which one is selected; the others
    // use entry 0.
    if (core->num_parents > 1 && core->ops->get_parent)
        index = core->ops->get_parent(core->hw);
    return clk_core_get_parent_by_index(core, index);
}

// Adopts every orphan whose parent resolves now. Prepare lock held.
static void clk_core_reparent_orphans_nolock(void)
{
    clk_core *orphan, *tmp;
    // Adoption takes the clock off the list being walked, hence the safe form.
    list_for_each_entry_safe(orphan, tmp, &clk_orphan_list, child_node) {
        clk_core *parent = __clk_init_parent(orphan);
        if (!parent)
            continue;
        clk_core *old = clk_core_set_parent_before(orphan, parent);
        clk_core_set_parent_after(orphan, parent, old);
        clk_core_recalc_accuracies(orphan);
        // The rates in this subtree were worked out without a parent and are computed again.
        // Passing true moves the stored requests along, so a later range change does not bring
        // back a value from before the adoption.
        clk_core_recalc_rates(orphan, true, 0);
        orphan->req_rate = orphan->rate;
    }
}

void clk_core_reparent_orphans(void)
{
    clk_prepare_lock();
    clk_core_reparent_orphans_nolock();
    clk_prepare_unlock();
}

static int __clk_core_init(clk_core *core)
{
    int ret = 0;
    clk_prepare_lock();
    // The operations called below receive only hw and reach the node through it, so the link is
    // needed before the first of them. It is cleared again on failure.
    core->hw->core = core;

    if (clk_core_lookup(core->name)) {
        pr_debug("%s: clk %s already initialized\n", __func__, core->name);
        ret = -EEXIST;
        goto out;
    }
    {
        const clk_ops *ops = core->ops;
        // These checks refuse an incomplete set of operations before init runs and before the node
        // joins a list. The rate code relies on them: planning needs a way to round, and
        // clk_change_rate reads the result back through recalc_rate.
        if (ops->set_rate && !((ops->round_rate || ops->determine_rate) && ops->recalc_rate)) {
            pr_err("%s: %s must implement .round_rate or .determine_rate in addition to .recalc_rate\n",
                   "__clk_core_init", core->name);
            ret = -EINVAL;
            goto out;
        }
        if (ops->set_parent && !ops->get_parent) {
            pr_err("%s: %s must implement .get_parent & .set_parent\n", "__clk_core_init", core->name);
            ret = -EINVAL;
            goto out;
        }
        if (core->num_parents > 1 && !ops->get_parent) {
            pr_err("%s: %s must implement .get_parent as it has multi parents\n", "__clk_core_init",
                   core->name);
            ret = -EINVAL;
            goto out;
        }
        if (ops->set_rate_and_parent && !(ops->set_parent && ops->set_rate)) {
            pr_err("%s: %s must implement .set_parent & .set_rate\n", "__clk_core_init", core->name);
            ret = -EINVAL;
            goto out;
        }
        // Comes before the parent, accuracy, phase and rate are read, so the provider can set
        // itself up for those calls.
        if (ops->init) {
            ret = ops->init(core->hw);
            if (ret)
                goto out;
        }
    }

    {
        clk_core *parent = core->parent = __clk_init_parent(core);
        unsigned long flags = clk_enable_lock();
        if (parent) {
            list_add(&core->child_node, &parent->children);
            // A clock below an orphan counts as one too, though it hangs on its parent and not on
            // the orphan list.
            core->orphan = parent->orphan;
        } else if (!core->num_parents) {
            list_add(&core->child_node, &clk_root_list);
            core->orphan = false;
        } else {
            list_add(&core->child_node, &clk_orphan_list);
            core->orphan = true;
        }
        clk_enable_unlock(flags);

        unsigned long parent_accuracy = parent ? parent->accuracy : 0;
        core->accuracy = core->ops->recalc_accuracy ? core->ops->recalc_accuracy(core->hw, parent_accuracy)
                                                    : parent_accuracy;

        if (core->ops->get_phase) {
            int phase = core->ops->get_phase(core->hw);
            if (phase < 0) {
                pr_warn("%s: Failed to get phase for clk '%s'\n", __func__, core->name);
                ret = phase;
                goto out;
            }
            core->phase = phase;
        }

        (void)clk_core_update_duty_cycle_nolock(core);

        unsigned long rate;
        if (core->ops->recalc_rate)
            rate = core->ops->recalc_rate(core->hw, clk_core_get_rate_nolock(parent));
        else if (parent)
            rate = parent->rate;
        else
            rate = 0;
        // The request starts at the rate found in the hardware, so the first range change clamps
        // that rate and leaves the clock alone if it already fits.
        core->rate = core->req_rate = rate;

        // The framework takes these counts itself, so consumers that come and go never bring the
        // clock to 0.
        if (core->flags & CLK_IS_CRITICAL) {
            ret = clk_core_prepare(core);
            if (ret) {
                pr_warn("%s: critical clk '%s' failed to prepare\n", __func__, core->name);
                goto out;
            }
            ret = clk_core_enable_lock(core);
            if (ret) {
                pr_warn("%s: critical clk '%s' failed to enable\n", __func__, core->name);
                // a critical clock's last count is never given back, except here
                core->flags &= ~CLK_IS_CRITICAL;
                clk_core_unprepare_internal(core);
                core->flags |= CLK_IS_CRITICAL;
                goto out;
            }
        }
        // Some orphans may have been waiting for this clock. It comes last because their rates and
        // accuracies are computed from the values filled in above.
        clk_core_reparent_orphans_nolock();
    }
out:
    if (ret) {
        unsigned long flags = clk_enable_lock();
        // Works for each failure above, even before the node was added: child_node was initialized
        // to point to itself, and removing such an entry changes nothing.
        list_del_init(&core->child_node);
        clk_enable_unlock(flags);
        core->hw->core = nullptr;
    }
    clk_prepare_unlock();
    if (!ret)
        clk_debug_register(core);
    return ret;
}

static device_node *dev_or_parent_of_node(device *dev)
{
    if (!dev)
        return nullptr;
    device_node *np = dev->of_node;
    // Looks one level up only, for a device that has no node of its own.
    if (!np && dev->parent)
        np = dev->parent->of_node;
    return np;
}

static clk *__clk_register(device *dev, device_node *np, clk_hw *hw)
{
    const clk_reg_desc *init = hw->init;
    // The description is needed only during registration and is read through the local pointer
    // from here on, so the provider need not keep it afterwards.
    hw->init = nullptr;
    int ret;

    clk_core *core = (clk_core *)kzalloc(sizeof(*core), GFP_KERNEL);
    if (!core) {
        ret = -ENOMEM;
        goto fail_out;
    }
    // This first reference stands for the registration itself. It is dropped by the failure path
    // here or by clk_unregister.
    kref_init(&core->ref);
    INIT_LIST_HEAD(&core->children);
    INIT_LIST_HEAD(&core->child_node);
    INIT_LIST_HEAD(&core->clks);
    INIT_LIST_HEAD(&core->debug_node);

    core->name = init ? kstrdup_const(init->name, GFP_KERNEL) : nullptr;
    if (!core->name) {
        ret = -ENOMEM;
        goto fail;
    }
    if (WARN_ON(!init->ops)) {
        ret = -EINVAL;
        goto fail;
    }
    core->ops = init->ops;
    core->dev = dev;
    core->of_node = np;
    // A clock without a driver keeps a null owner, which try_module_get accepts.
    if (dev && dev->driver)
        core->owner = dev->driver->owner;
    core->hw = hw;
    core->flags = init->flags;
    core->num_parents = init->num_parents;
    core->min_rate = 0;
    core->max_rate = ULONG_MAX;

    ret = clk_core_populate_parent_map(core, init);
    if (ret)
        goto fail;

    // the provider's own handle pins neither the module nor the node
    hw->clk = alloc_clk(core, nullptr, nullptr);
    if (IS_ERR(hw->clk)) {
        ret = (int)PTR_ERR(hw->clk);
        hw->clk = nullptr;
        goto fail;
    }
    clk_core_link_consumer(core, hw->clk);

    ret = __clk_core_init(core);
    if (!ret)
        return hw->clk;

    // __clk_core_init has already taken the node off the tree, so only the handle and the node's
    // first reference are left to undo.
    clk_prepare_lock();
    clk_core_unlink_consumer(hw->clk);
    clk_prepare_unlock();
    free_clk(hw->clk);
    hw->clk = nullptr;
fail:
    kref_put(&core->ref, __clk_release);
fail_out:
    return (clk *)ERR_PTR(ret);
}

clk *clk_register(device *dev, clk_hw *hw)
{
    return __clk_register(dev, dev_or_parent_of_node(dev), hw);
}

int clk_hw_register(device *dev, clk_hw *hw)
{
    return (int)PTR_ERR_OR_ZERO(__clk_register(dev, dev_or_parent_of_node(dev), hw));
}

int of_clk_hw_register(device_node *node, clk_hw *hw)
{
    // No device is given, so the clock has no owning module and its handles pin only the node.
    return (int)PTR_ERR_OR_ZERO(__clk_register(nullptr, node, hw));
}

// ---- unregistration ----

static int clk_nodrv_prepare_enable(clk_hw *hw) { return -ENXIO; }
static void clk_nodrv_disable_unprepare(clk_hw *hw) {}
static int clk_nodrv_set_rate(clk_hw *hw, unsigned long rate, unsigned long parent_rate) { return -ENXIO; }
static int clk_nodrv_set_parent(clk_hw *hw, u8 index) { return -ENXIO; }

// Stale consumer handles of an unregistered clock keep working without
// reaching hardware.
static const clk_ops clk_nodrv_ops = {
    .prepare = clk_nodrv_prepare_enable,
    .unprepare = clk_nodrv_disable_unprepare,
    .enable = clk_nodrv_prepare_enable,
    .disable = clk_nodrv_disable_unprepare,
    .set_parent = clk_nodrv_set_parent,
    .set_rate = clk_nodrv_set_rate,
};

// Parent tables keep pointers to nodes they have resolved. Any clock may have the target cached as
// a possible parent, not just its children, so the whole tree is searched. Only the cached pointer
// is cleared; the name and the other keys stay in the entry.
static void clk_core_evict_parent_cache_subtree(clk_core *root, clk_core *target)
{
    for (int i = 0; i < root->num_parents; i++)
        if (root->parents[i].core == target)
            root->parents[i].core = nullptr;
    clk_core *child;
    list_for_each_entry(child, &root->children, child_node)
        clk_core_evict_parent_cache_subtree(child, target);
}

static void clk_core_evict_parent_cache(clk_core *core)
{
    list_head *lists[] = {&clk_root_list, &clk_orphan_list};
    for (list_head *head : lists) {
        clk_core *root;
        list_for_each_entry(root, head, child_node)
            clk_core_evict_parent_cache_subtree(root, core);
    }
}

void clk_unregister(clk *c)
{
    if (!c || WARN_ON_ONCE(IS_ERR(c)))
        return;
    clk_core *core = c->core;
    clk_debug_unregister(core);

    clk_prepare_lock();
    const clk_ops *ops = core->ops;
    // The swapped table also marks a clock that is already unregistered, so a second call stops
    // here.
    if (ops == &clk_nodrv_ops) {
        pr_err("%s: unregistered clock: %s\n", "clk_unregister", core->name);
        clk_prepare_unlock();
        return;
    }
    {
        // Enable and disable read the table under this lock, so they see either the old table or
        // the new one for a whole call.
        unsigned long flags = clk_enable_lock();
        core->ops = &clk_nodrv_ops;
        clk_enable_unlock(flags);
    }
    // Called through the saved pointer, because core->ops no longer leads to the provider.
    if (ops->terminate)
        ops->terminate(core->hw);

    clk_core *child, *t;
    list_for_each_entry_safe(child, t, &core->children, child_node)
        (void)clk_core_set_parent_nolock(child, nullptr);

    // Without this a later lookup by index could return a pointer to a node that has been freed.
    clk_core_evict_parent_cache(core);
    {
        unsigned long flags = clk_enable_lock();
        list_del_init(&core->child_node);
        clk_enable_unlock(flags);
    }
    if (core->prepare_count)
        pr_warn("%s: unregistering prepared clock: %s\n", __func__, core->name);
    if (core->protect_count)
        pr_warn("%s: unregistering protected clock: %s\n", __func__, core->name);
    // stale consumer handles keep the node alive; the provider's own handle
    // goes now and must not stay on the node's consumer list
    clk_core_unlink_consumer(c);
    clk_prepare_unlock();

    // Fetched now because the next call may free the node.
    clk_hw *hw = core->hw;
    kref_put(&core->ref, __clk_release);
    // the provider's own handle was never counted in the node's references
    free_clk(c);
    hw->clk = nullptr;
}

void clk_hw_unregister(clk_hw *hw) { clk_unregister(hw->clk); }

// ---- managed registration and handles ----

static void devm_clk_unregister_cb(device *dev, void *res) { clk_unregister(*(clk **)res); }
static void devm_clk_hw_unregister_cb(device *dev, void *res) { clk_hw_unregister(*(clk_hw **)res); }

clk *devm_clk_register(device *dev, clk_hw *hw)
{
    // The record is allocated before registering and added after it, so a failure is undone on the
    // spot, and once the clock is registered nothing can fail. The two managed functions below
    // follow the same steps.
    clk **ptr = (clk **)devres_alloc(devm_clk_unregister_cb, sizeof(*ptr), GFP_KERNEL);
    if (!ptr)
        return (clk *)ERR_PTR(-ENOMEM);
    clk *c = clk_register(dev, hw);
    if (IS_ERR(c)) {
        devres_free(ptr);
        return c;
    }
    *ptr = c;
    devres_add(dev, ptr);
    return c;
}

int devm_clk_hw_register(device *dev, clk_hw *hw)
{
    clk_hw **ptr = (clk_hw **)devres_alloc(devm_clk_hw_unregister_cb, sizeof(*ptr), GFP_KERNEL);
    if (!ptr)
        return -ENOMEM;
    int ret = clk_hw_register(dev, hw);
    if (ret) {
        devres_free(ptr);
        return ret;
    }
    *ptr = hw;
    devres_add(dev, ptr);
    return 0;
}

static void devm_clk_release(device *dev, void *res) { clk_put(*(clk **)res); }

clk *devm_clk_hw_get_clk(device *dev, clk_hw *hw, const char *con_id)
{
    // a handle for someone else's clock outlives that provider's unbinding
    WARN_ON_ONCE(dev != hw->core->dev);
    clk **ptr = (clk **)devres_alloc(devm_clk_release, sizeof(*ptr), GFP_KERNEL);
    if (!ptr)
        return (clk *)ERR_PTR(-ENOMEM);
    clk *c = clk_hw_get_clk(hw, con_id);
    if (IS_ERR(c)) {
        devres_free(ptr);
        return c;
    }
    *ptr = c;
    devres_add(dev, ptr);
    return c;
}

// ---- unused clocks at the end of start-up ----

static bool clk_ignore_unused;

[[maybe_unused]] static int __init clk_ignore_unused_setup(char *str)
{
    clk_ignore_unused = true;
    // A non-zero return tells the kernel that the option was handled.
    return 1;
}
__setup("clk_ignore_unused", clk_ignore_unused_setup);

static void clk_disable_unused_subtree(clk_core *core)
{
    clk_core *child;
    // Children first, so a clock is switched off only after everything that runs from it.
    list_for_each_entry(child, &core->children, child_node)
        clk_disable_unused_subtree(child);

    // The parent runs for the duration of the hardware access and gets its counts back below.
    if (core->flags & CLK_OPS_PARENT_ENABLE)
        (void)clk_core_prepare_enable(core->parent);

    unsigned long flags = clk_enable_lock();
    // Picks clocks that nobody has counted but that the hardware reports as running. Count and
    // hardware are tested under the enable lock, so no clk_enable can slip in before the clock is
    // switched off. The counts themselves do not change.
    if (core->enable_count == 0 && !(core->flags & CLK_IGNORE_UNUSED) && clk_core_is_enabled(core)) {
        if (core->ops->disable_unused)
            core->ops->disable_unused(core->hw);
        else if (core->ops->disable)
            core->ops->disable(core->hw);
    }
    clk_enable_unlock(flags);

    if (core->flags & CLK_OPS_PARENT_ENABLE)
        clk_core_disable_unprepare(core->parent);
}

static void clk_unprepare_unused_subtree(clk_core *core)
{
    clk_core *child;
    list_for_each_entry(child, &core->children, child_node)
        clk_unprepare_unused_subtree(child);

    // This spares the clock itself, not its descendants, which the recursion has already dealt
    // with.
    if (core->prepare_count || (core->flags & CLK_IGNORE_UNUSED))
        return;
    if (clk_core_is_prepared(core)) {
        if (core->ops->unprepare_unused)
            core->ops->unprepare_unused(core->hw);
        else if (core->ops->unprepare)
            core->ops->unprepare(core->hw);
    }
}

int clk_disable_unused_pass(void)
{
    if (clk_ignore_unused) {
        pr_warn("clk: Not disabling unused clocks\n");
        return 0;
    }
    pr_info("clk: Disabling unused clocks\n");
    // Held across all four walks, so the tree keeps its shape and no other task can prepare a
    // clock in between. Both lists are disabled completely before the first unprepare, as a clock
    // has to be off before it is unprepared.
    clk_prepare_lock();
    clk_core *core;
    list_for_each_entry(core, &clk_root_list, child_node)
        clk_disable_unused_subtree(core);
    list_for_each_entry(core, &clk_orphan_list, child_node)
        clk_disable_unused_subtree(core);
    list_for_each_entry(core, &clk_root_list, child_node)
        clk_unprepare_unused_subtree(core);
    list_for_each_entry(core, &clk_orphan_list, child_node)
        clk_unprepare_unused_subtree(core);
    clk_prepare_unlock();
    return 0;
}

[[maybe_unused]] static int __init clk_disable_unused(void) { return clk_disable_unused_pass(); }
// Runs late in start-up, so drivers that start with the earlier initcalls have had the chance to
// claim their clocks.
late_initcall(clk_disable_unused);
