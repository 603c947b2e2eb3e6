// Device-tree clock providers: the provider registry with its standard
// lookup callbacks, consumer specifier parsing, the property helpers and the
// start-up scan that initialises the providers declared for early start-up.
//
// Locking: of_clk_mutex guards the provider list and nests inside the
// prepare lock (parent resolution asks the providers under it), so provider
// registration drops it before adopting orphans.
#include "clk_internal.h"
#include <ovrel/bug.h>
#include <ovrel/device.h>
#include <ovrel/fwnode.h>
#include <ovrel/init.h>
#include <ovrel/mod_devicetable.h>
#include <ovrel/of.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>

// Connects the device-tree nodes that supply clocks with those that use them. Registration puts a
// node, a callback and its data on one list; a lookup parses a consumer's "clocks" entry into a
// specifier, finds the list entry for that node and lets the callback turn the arguments into a
// clock. An available node with no entry yields -EPROBE_DEFER, which separates a provider still to
// come from a real failure. The start-up scan uses that answer to run setup callbacks after their
// inputs exist. The add functions set one of the two callbacks and leave the other null.
struct of_clk_provider {
    list_head link;
    device_node *node;
    of_clk_get_fn get;
    of_clk_get_hw_fn get_hw;
    void *data;
};

static LIST_HEAD(of_clk_providers);
static DEFINE_MUTEX(of_clk_mutex);

clk *of_clk_src_simple_get(phandle_args *clkspec, void *data) { return (clk *)data; }
clk_hw *of_clk_hw_simple_get(phandle_args *clkspec, void *data) { return (clk_hw *)data; }

clk *of_clk_src_onecell_get(phandle_args *clkspec, void *data)
{
    clk_onecell_data *clk_data = (clk_onecell_data *)data;
    // The index is the specifier's first cell, so the provider's "#clock-cells" must be at least
    // 1.
    unsigned int idx = clkspec->args[0];
    if (idx >= clk_data->clk_num) {
        pr_err("%s: invalid clock index %u\n", __func__, idx);
        return (clk *)ERR_PTR(-EINVAL);
    }
    return clk_data->clks[idx];
}

clk_hw *of_clk_hw_onecell_get(phandle_args *clkspec, void *data)
{
    clk_hw_onecell_data *hw_data = (clk_hw_onecell_data *)data;
    unsigned int idx = clkspec->args[0];
    // Valid indices run from 0 to num - 1: with num 4, index 3 is accepted and 4 is refused. As
    // idx is unsigned, one test covers the whole range.
    if (idx >= hw_data->num) {
        pr_err("%s: invalid index %u\n", __func__, idx);
        return (clk_hw *)ERR_PTR(-EINVAL);
    }
    return hw_data->hws[idx];
}

static void fwnode_dev_initialized(fwnode_handle *fwnode, bool initialized)
{
    if (!fwnode)
        return;
    if (initialized)
        fwnode->flags |= FWNODE_FLAG_INITIALIZED;
    else
        fwnode->flags &= ~FWNODE_FLAG_INITIALIZED;
}

static int __of_clk_add_provider(device_node *np, of_clk_get_fn get, of_clk_get_hw_fn get_hw, void *data)
{
    // A missing node counts as success, so a driver can call this on a system without a device
    // tree.
    if (!np)
        return 0;
    of_clk_provider *cp = (of_clk_provider *)kzalloc(sizeof(*cp), GFP_KERNEL);
    if (!cp)
        return -ENOMEM;
    // This reference keeps the node pointer valid for as long as lookups compare against it;
    // of_clk_del_provider drops it.
    cp->node = of_node_get(np);
    cp->data = data;
    cp->get = get;
    cp->get_hw = get_hw;

    mutex_lock(&of_clk_mutex);
    // Added at the head, so if a node has two providers the newer one is asked first, and is also
    // the one removed first.
    list_add(&cp->link, &of_clk_providers);
    mutex_unlock(&of_clk_mutex);
    if (get_hw)
        pr_debug("Added clk_hw provider from %pOF\n", np);
    else
        pr_debug("Added clock from %pOF\n", np);

    // a clock whose parent is named through this node may resolve now
    clk_core_reparent_orphans();

    // The defaults may name clocks of this same node, so the provider must already be on the list.
    // If they fail, the entry is taken off again.
    int ret = of_clk_set_defaults(np, true);
    if (ret < 0)
        of_clk_del_provider(np);
    fwnode_dev_initialized(of_fwnode_handle(np), true);
    return ret;
}

int of_clk_add_provider(device_node *np, of_clk_get_fn get, void *data)
{
    return __of_clk_add_provider(np, get, nullptr, data);
}

int of_clk_add_hw_provider(device_node *np, of_clk_get_hw_fn get, void *data)
{
    return __of_clk_add_provider(np, nullptr, get, data);
}

// Removes at most one entry, so a node that was added twice needs two calls.
void of_clk_del_provider(device_node *np)
{
    if (!np)
        return;
    mutex_lock(&of_clk_mutex);
    of_clk_provider *cp;
    list_for_each_entry(cp, &of_clk_providers, link) {
        if (cp->node == np) {
            list_del(&cp->link);
            fwnode_dev_initialized(of_fwnode_handle(np), false);
            of_node_put(cp->node);
            kfree(cp);
            break;
        }
    }
    mutex_unlock(&of_clk_mutex);
}

static void devm_of_clk_release_provider(device *dev, void *res)
{
    of_clk_del_provider(*(device_node **)res);
}

int devm_of_clk_add_hw_provider(device *dev, of_clk_get_hw_fn get, void *data)
{
    device_node **ptr = (device_node **)devres_alloc(devm_of_clk_release_provider, sizeof(*ptr), GFP_KERNEL);
    if (!ptr)
        return -ENOMEM;
    // a clock controller described as a child of its device's node
    device_node *np = dev->of_node;
    // The parent's node is used when the device's own node lacks "#clock-cells" and the parent's
    // has it. Otherwise np stays the device's node, which may be null.
    if (np && !of_property_present(np, "#clock-cells") && dev->parent && dev->parent->of_node &&
        of_property_present(dev->parent->of_node, "#clock-cells"))
        np = dev->parent->of_node;
    *ptr = np;
    int ret = of_clk_add_hw_provider(np, get, data);
    // With a null node the add reports success without an entry, and the release callback later
    // does nothing for the stored null.
    if (!ret)
        devres_add(dev, ptr);
    else
        devres_free(ptr);
    return ret;
}

static clk_hw *__of_clk_get_hw_from_provider(of_clk_provider *provider, phandle_args *clkspec)
{
    // Both callback styles end in a clk_hw; the older one returns a clk that has to be converted,
    // after its error pointer has been sorted out.
    if (provider->get_hw)
        return provider->get_hw(clkspec, provider->data);
    clk *c = provider->get(clkspec, provider->data);
    if (IS_ERR(c))
        return (clk_hw *)c;
    return __clk_get_hw(c);
}

clk_hw *of_clk_get_hw_from_clkspec(phandle_args *clkspec)
{
    if (!clkspec)
        return (clk_hw *)ERR_PTR(-EINVAL);
    // A disabled node gives -ENOENT instead of a deferral, so a consumer does not wait for a
    // provider that is not expected to appear.
    if (!of_device_is_available(clkspec->np))
        return (clk_hw *)ERR_PTR(-ENOENT);
    // This answer stands if no entry on the list matches the node.
    clk_hw *hw = (clk_hw *)ERR_PTR(-EPROBE_DEFER);
    mutex_lock(&of_clk_mutex);
    of_clk_provider *provider;
    list_for_each_entry(provider, &of_clk_providers, link) {
        if (provider->node != clkspec->np)
            continue;
        // The callback runs with of_clk_mutex held, so it must not add or remove a provider.
        hw = __of_clk_get_hw_from_provider(provider, clkspec);
        // An error is not final: a later entry for the same node may still resolve the specifier.
        // If none does, the last error is returned.
        if (!IS_ERR(hw))
            break;
    }
    mutex_unlock(&of_clk_mutex);
    return hw;
}

clk *of_clk_get_from_provider(phandle_args *clkspec)
{
    clk_hw *hw = of_clk_get_hw_from_clkspec(clkspec);
    return clk_hw_create_clk(nullptr, hw, nullptr, __func__);
}

// On success out_args->np carries a reference that the caller must drop with of_node_put. A null
// node gives -ENOENT.
int of_parse_clkspec(const device_node *np, int index, const char *name, phandle_args *out_args)
{
    int ret = -ENOENT;
    while (np) {
        // a named lookup takes its index from "clock-names"
        if (name)
            index = of_property_match_string(np, "clock-names", name);
        // A name that is not listed leaves a negative index, which makes this parse fail and sends
        // the search on to the parent.
        ret = of_parse_phandle_with_args(np, "clocks", "#clock-cells", index, out_args);
        if (!ret)
            break;
        // The name is listed here but its entry is unusable. Searching further up could return a
        // different clock under the same name.
        if (name && index >= 0)
            break;
        // the clocks may come from a parent that provides "clock-ranges"
        np = of_get_parent(np);
        if (np && !of_property_present(np, "clock-ranges"))
            break;
        index = 0;
    }
    return ret;
}

// The clock at entry `index` (or named `con_id`) of the node's "clocks".
static clk_hw *of_clk_get_hw(device_node *np, int index, const char *con_id)
{
    phandle_args clkspec;
    int ret = of_parse_clkspec(np, index, con_id, &clkspec);
    if (ret)
        return (clk_hw *)ERR_PTR(ret);
    clk_hw *hw = of_clk_get_hw_from_clkspec(&clkspec);
    // The lookup is finished, so the reference taken by the parse can go.
    of_node_put(clkspec.np);
    return hw;
}

static clk *__of_clk_get(device_node *np, int index, const char *dev_id, const char *con_id)
{
    clk_hw *hw = of_clk_get_hw(np, index, con_id);
    return clk_hw_create_clk(nullptr, hw, dev_id, con_id);
}

clk *of_clk_get(device_node *np, int index)
{
    return __of_clk_get(np, index, np ? np->full_name : nullptr, nullptr);
}

clk *of_clk_get_by_name(device_node *np, const char *name)
{
    if (!np)
        return (clk *)ERR_PTR(-ENOENT);
    return __of_clk_get(np, 0, np->full_name, name);
}

// Consumer lookup through the device's node, for clk_get: a clock, an
// -EPROBE_DEFER to pass on, or another error that falls back to the table.
clk_hw *of_clk_get_hw_for_dev(device_node *np, const char *con_id)
{
    return of_clk_get_hw(np, 0, con_id);
}

unsigned int of_clk_get_parent_count(const device_node *np)
{
    int count = of_count_phandle_with_args(np, "clocks", "#clock-cells");
    // A missing or malformed "clocks" property counts as zero parents.
    return count < 0 ? 0 : (unsigned int)count;
}

const char *of_clk_get_parent_name(const device_node *np, int index)
{
    phandle_args clkspec;
    if (of_parse_phandle_with_args(np, "clocks", "#clock-cells", index, &clkspec))
        return nullptr;
    // A provider without specifier cells is treated as having one output, number 0.
    int idx = clkspec.args_count ? (int)clkspec.args[0] : 0;
    const char *clk_name = nullptr;

    // "clock-indices" maps the specifier's index to a position in the names
    if (of_property_present(clkspec.np, "clock-indices")) {
        int count = of_property_count_u32_elems(clkspec.np, "clock-indices");
        int pos = -1;
        // With "clock-indices" of 2, 5 and 9, a specifier of 5 gives position 1, and the second
        // output name is read below.
        for (int i = 0; i < count; i++) {
            u32 v;
            if (!of_property_read_u32_index(clkspec.np, "clock-indices", (u32)i, &v) && (int)v == idx) {
                pos = i;
                break;
            }
        }
        // The property exists but does not list this output, so using the raw index would pick the
        // name of some other output.
        if (pos < 0) {
            of_node_put(clkspec.np);
            return nullptr;
        }
        idx = pos;
    }
    // Without an output name, the registered clock is asked for its own name, which works only
    // once the provider has been added.
    if (of_property_read_string_index(clkspec.np, "clock-output-names", idx, &clk_name) < 0) {
        clk *c = of_clk_get_from_provider(&clkspec);
        if (IS_ERR(c)) {
            // The node name can stand in for a single output. With specifier cells several outputs
            // would share it, so the answer is null.
            clk_name = clkspec.args_count ? nullptr : clkspec.np->name;
        } else {
            clk_name = __clk_get_name(c);
            clk_put(c);
        }
    }
    of_node_put(clkspec.np);
    return clk_name;
}

int of_clk_parent_fill(device_node *np, const char **parents, unsigned int size)
{
    unsigned int i = 0;
    // Stops at the first parent without a name and stores null in that slot, so the result can be
    // less than size. The size test comes first to keep the store within the array.
    while (i < size && (parents[i] = of_clk_get_parent_name(np, (int)i)) != nullptr)
        i++;
    return (int)i;
}

int of_clk_detect_critical(device_node *np, int index, unsigned long *flags)
{
    if (!np || !flags)
        return -EINVAL;
    // A missing property gives a negative count, and the loop then does not run.
    int count = of_property_count_u32_elems(np, "clock-critical");
    for (int i = 0; i < count; i++) {
        u32 idx;
        // The flag is added and no other bit is touched, so callers can pass flags they have
        // already filled in.
        if (!of_property_read_u32_index(np, "clock-critical", (u32)i, &idx) && (int)idx == index)
            *flags |= CLK_IS_CRITICAL;
    }
    return 0;
}

// ---- the start-up scan of declared providers ----

static void __init fixed_factor_clk_declare(device_node *np)
{
    of_fixed_factor_clk_setup(np);
    fwnode_dev_initialized(of_fwnode_handle(np), true);
}

static void __init fixed_clk_declare(device_node *np)
{
    of_fixed_clk_setup(np);
    fwnode_dev_initialized(of_fwnode_handle(np), true);
}

// The providers built into the kernel that must exist before the timers are
// probed.
static const of_device_id __initconst of_clk_builtin_table[] = {
    {.compatible = "fixed-factor-clock", .data = (const void *)fixed_factor_clk_declare},
    {.compatible = "fixed-clock", .data = (const void *)fixed_clk_declare},
    {},
};

// One node waiting for its inputs during of_clk_init. It holds its own reference on np, dropped
// when the entry is freed.
struct pending_clk_provider {
    of_clk_init_cb_t clk_init_cb;
    device_node *np;
    list_head node;
};

// A provider is ready when each of its input clocks resolves or fails for a
// reason other than a missing provider.
static bool __init parent_ready(device_node *np)
{
    for (int i = 0;; i++) {
        // The clock is fetched just as a test and put back at once. The first error ends the walk,
        // and a deferral means a provider is still to come.
        clk *c = __of_clk_get(np, i, np->full_name, nullptr);
        if (!IS_ERR(c)) {
            clk_put(c);
            continue;
        }
        return PTR_ERR(c) != -EPROBE_DEFER;
    }
}

void __init of_clk_init(const of_device_id *matches)
{
    if (!matches)
        matches = of_clk_builtin_table;

    LIST_HEAD(clk_provider_list);
    device_node *np = nullptr;
    const of_device_id *match;
    pending_clk_provider *parent, *tmp;
    while ((np = of_find_matching_node_and_match(np, matches, &match)) != nullptr) {
        if (!of_device_is_available(np))
            continue;
        pending_clk_provider *p = (pending_clk_provider *)kzalloc(sizeof(*p), GFP_KERNEL);
        if (!p) {
            // Without memory the scan gives up as a whole: entries collected so far are released
            // and none of their callbacks has run.
            list_for_each_entry_safe(parent, tmp, &clk_provider_list, node) {
                list_del(&parent->node);
                of_node_put(parent->np);
                kfree(parent);
            }
            // The iterator drops its reference when it moves on, so leaving the loop early means
            // dropping it by hand.
            of_node_put(np);
            return;
        }
        p->clk_init_cb = (of_clk_init_cb_t)match->data;
        // A separate reference is needed, as the iterator gives up its own on the next step.
        p->np = of_node_get(np);
        list_add_tail(&p->node, &clk_provider_list);
    }

    // If A needs B and A comes first, pass one skips A and sets up B, and pass two sets up A. If
    // A's input never resolves, a pass without progress sets force, and the next pass takes every
    // remaining entry, so the loop ends.
    bool force = false;
    while (!list_empty(&clk_provider_list)) {
        bool progress = false;
        // The safe form is needed because entries are freed during the walk. A provider set up
        // here can make a later entry ready within the same pass.
        list_for_each_entry_safe(parent, tmp, &clk_provider_list, node) {
            if (!force && !parent_ready(parent->np))
                continue;
            // keeps the platform-device population from making a device of it
            of_node_set_flag(parent->np, OF_POPULATED);
            parent->clk_init_cb(parent->np);
            (void)of_clk_set_defaults(parent->np, true);
            list_del(&parent->node);
            of_node_put(parent->np);
            kfree(parent);
            progress = true;
        }
        // inputs that never appear may be optional: initialise the rest anyway
        if (!progress)
            force = true;
    }
}
