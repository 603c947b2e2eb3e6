// Device-managed and bulk clock handles: handles that are put (after an
// optional unprepare or disable) when the driver unbinds, and arrays of named
// clocks handled at once, never leaving a partial result behind.
#include "clk_internal.h"
#include <ovrel/bug.h>
#include <ovrel/device.h>
#include <ovrel/of.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>

// Ties clock handles to a device's lifetime and treats arrays of clocks as a unit. The managed
// getters allocate a devres record first, then acquire, and add the record only after everything
// has succeeded, so a failed call leaves nothing to release at unbind. For a single clock the
// record also holds the undo step that matches its setup. The bulk functions work forward and, on
// an error at entry i, undo entries i-1 down to 0 before returning it.
struct devm_clk_state {
    clk *clk;
    void (*exit)(struct clk *clk);
};

static void devm_clk_release(device *dev, void *res)
{
    devm_clk_state *state = (devm_clk_state *)res;
    // The undo step comes before the put because it needs a handle that is still held. It is null
    // for plain gets, whose prepare and enable calls the driver must balance itself.
    if (state->exit)
        state->exit(state->clk);
    clk_put(state->clk);
}

// Shared path of the managed getters: get does the lookup, init brings the clock to the wanted
// state, and exit must be its exact inverse. With the record allocated first, running out of
// memory can't strand a clock already acquired.
static clk *__devm_clk_get(device *dev, const char *id, clk *(*get)(device *, const char *),
                           int (*init)(clk *), void (*exit)(clk *))
{
    devm_clk_state *state = (devm_clk_state *)devres_alloc(devm_clk_release, sizeof(*state), GFP_KERNEL);
    if (!state)
        return (clk *)ERR_PTR(-ENOMEM);
    clk *c = get(dev, id);
    if (IS_ERR(c)) {
        devres_free(state);
        return c;
    }
    if (init) {
        int ret = init(c);
        // The setup did not take effect, so exit must not run; only the get is undone, by hand, as
        // the record was never added.
        if (ret) {
            clk_put(c);
            devres_free(state);
            return (clk *)ERR_PTR(ret);
        }
    }
    state->clk = c;
    state->exit = exit;
    devres_add(dev, state);
    return c;
}

static int devm_clk_prepare(clk *c) { return clk_prepare(c); }
static int devm_clk_prepare_enable(clk *c) { return clk_prepare_enable(c); }

clk *devm_clk_get(device *dev, const char *id) { return __devm_clk_get(dev, id, clk_get, nullptr, nullptr); }
clk *devm_clk_get_prepared(device *dev, const char *id)
{
    return __devm_clk_get(dev, id, clk_get, devm_clk_prepare, clk_unprepare);
}
clk *devm_clk_get_enabled(device *dev, const char *id)
{
    return __devm_clk_get(dev, id, clk_get, devm_clk_prepare_enable, clk_disable_unprepare);
}
clk *devm_clk_get_optional(device *dev, const char *id)
{
    return __devm_clk_get(dev, id, clk_get_optional, nullptr, nullptr);
}
clk *devm_clk_get_optional_prepared(device *dev, const char *id)
{
    return __devm_clk_get(dev, id, clk_get_optional, devm_clk_prepare, clk_unprepare);
}
clk *devm_clk_get_optional_enabled(device *dev, const char *id)
{
    return __devm_clk_get(dev, id, clk_get_optional, devm_clk_prepare_enable, clk_disable_unprepare);
}

static int devm_clk_match(device *dev, void *res, void *data)
{
    devm_clk_state *state = (devm_clk_state *)res;
    // A record with a null clock doesn't match, so devm_clk_put can't release one.
    if (WARN_ON(!state->clk))
        return 0;
    return state->clk == data;
}

void devm_clk_put(device *dev, clk *c)
{
    // Finds the record by release function and handle and runs devm_clk_release on it, so a clock
    // that was prepared or enabled by its getter is wound down too. A nonzero result means this
    // device has no such managed handle.
    int ret = devres_release(dev, devm_clk_release, devm_clk_match, c);
    WARN_ON(ret);
}

// Looks the clock up in np but ties its release to dev. The release function is the common one, so
// devm_clk_put works on this handle as well.
clk *devm_get_clk_from_child(device *dev, device_node *np, const char *con_id)
{
    devm_clk_state *state = (devm_clk_state *)devres_alloc(devm_clk_release, sizeof(*state), GFP_KERNEL);
    if (!state)
        return (clk *)ERR_PTR(-ENOMEM);
    clk *c = of_clk_get_by_name(np, con_id);
    if (IS_ERR(c)) {
        devres_free(state);
        return c;
    }
    state->clk = c;
    state->exit = nullptr;
    devres_add(dev, state);
    return c;
}

// ---- bulk ----

void clk_bulk_put(int num_clks, clk_bulk_data *clks)
{
    // Counts down before use: 3 puts entries 2, 1 and 0, and a count of 0 does nothing. Error
    // paths can therefore pass the index that failed.
    while (--num_clks >= 0) {
        clk_put(clks[num_clks].clk);
        clks[num_clks].clk = nullptr;
    }
}

static int __clk_bulk_get(device *dev, int num_clks, clk_bulk_data *clks, bool optional)
{
    // Clears the entire array first, so that after a failure even entries that were not reached
    // hold no stale pointer.
    for (int i = 0; i < num_clks; i++)
        clks[i].clk = nullptr;
    for (int i = 0; i < num_clks; i++) {
        clks[i].clk = clk_get(dev, clks[i].id);
        if (IS_ERR(clks[i].clk)) {
            int ret = (int)PTR_ERR(clks[i].clk);
            // An error pointer must not stay in the array. A skipped optional clock stays null,
            // and later bulk calls hand that null to the single-clock functions.
            clks[i].clk = nullptr;
            if (ret == -ENOENT && optional)
                continue;
            // A deferred probe is retried later, so it is no failure worth logging.
            if (ret != -EPROBE_DEFER)
                dev_err(dev, "Failed to get clk '%s': %d\n", clks[i].id, ret);
            clk_bulk_put(i, clks);
            return ret;
        }
    }
    return 0;
}

int clk_bulk_get(device *dev, int num_clks, clk_bulk_data *clks)
{
    return __clk_bulk_get(dev, num_clks, clks, false);
}

int clk_bulk_get_optional(device *dev, int num_clks, clk_bulk_data *clks)
{
    return __clk_bulk_get(dev, num_clks, clks, true);
}

void clk_bulk_unprepare(int num_clks, const clk_bulk_data *clks)
{
    while (--num_clks >= 0)
        clk_unprepare(clks[num_clks].clk);
}

int clk_bulk_prepare(int num_clks, const clk_bulk_data *clks)
{
    for (int i = 0; i < num_clks; i++) {
        int ret = clk_prepare(clks[i].clk);
        if (ret) {
            pr_err("Failed to prepare clk '%s': %d\n", clks[i].id, ret);
            // All or nothing: if entry 2 fails, entries 1 and 0 are unprepared again and the
            // caller has nothing to clean up.
            clk_bulk_unprepare(i, clks);
            return ret;
        }
    }
    return 0;
}

void clk_bulk_disable(int num_clks, const clk_bulk_data *clks)
{
    while (--num_clks >= 0)
        clk_disable(clks[num_clks].clk);
}

// Takes only the enable step, so the clocks must have been prepared before, as with
// clk_bulk_prepare.
int clk_bulk_enable(int num_clks, const clk_bulk_data *clks)
{
    for (int i = 0; i < num_clks; i++) {
        int ret = clk_enable(clks[i].clk);
        if (ret) {
            pr_err("Failed to enable clk '%s': %d\n", clks[i].id, ret);
            clk_bulk_disable(i, clks);
            return ret;
        }
    }
    return 0;
}

// Returns the number of clocks, 0 when the node lists none, or a negative error. The array pointer
// is written only in the first case, and the caller then owns the array.
static int of_clk_bulk_get_all(device_node *np, clk_bulk_data **clks)
{
    int num_clks = (int)of_clk_get_parent_count(np);
    if (!num_clks)
        return 0;
    clk_bulk_data *array = (clk_bulk_data *)kmalloc_array((size_t)num_clks, sizeof(*array), GFP_KERNEL);
    if (!array)
        return -ENOMEM;
    for (int i = 0; i < num_clks; i++) {
        // Cleared because kmalloc_array does not zero its memory and the result of the name lookup
        // is ignored.
        array[i].id = nullptr;
        (void)of_property_read_string_index(np, "clock-names", i, &array[i].id);
        array[i].clk = of_clk_get(np, i);
        if (IS_ERR(array[i].clk)) {
            int ret = (int)PTR_ERR(array[i].clk);
            pr_err("%pOF: Failed to get clk index: %d ret: %d\n", np, i, ret);
            array[i].clk = nullptr;
            clk_bulk_put(i, array);
            kfree(array);
            return ret;
        }
    }
    *clks = array;
    return num_clks;
}

int clk_bulk_get_all(device *dev, clk_bulk_data **clks)
{
    device_node *np = dev ? dev->of_node : nullptr;
    if (!np)
        return 0;
    return of_clk_bulk_get_all(np, clks);
}

// Counterpart of clk_bulk_get_all. It frees the array besides putting the clocks, so it must not
// be given an array that was not allocated there.
void clk_bulk_put_all(int num_clks, clk_bulk_data *clks)
{
    if (IS_ERR_OR_NULL(clks))
        return;
    clk_bulk_put(num_clks, clks);
    kfree(clks);
}

// Whether the array is owned depends on the release function: devm_clk_bulk_release only puts the
// clocks, devm_clk_bulk_release_all frees the array too.
struct clk_bulk_devres {
    clk_bulk_data *clks;
    int num_clks;
};

static void devm_clk_bulk_release(device *dev, void *res)
{
    clk_bulk_devres *devres = (clk_bulk_devres *)res;
    clk_bulk_put(devres->num_clks, devres->clks);
}

static int __devm_clk_bulk_get(device *dev, int num_clks, clk_bulk_data *clks, bool optional)
{
    clk_bulk_devres *devres =
        (clk_bulk_devres *)devres_alloc(devm_clk_bulk_release, sizeof(*devres), GFP_KERNEL);
    if (!devres)
        return -ENOMEM;
    int ret = optional ? clk_bulk_get_optional(dev, num_clks, clks) : clk_bulk_get(dev, num_clks, clks);
    if (!ret) {
        // Only the pointer is kept, so the caller's array must stay valid until the record is
        // released.
        devres->clks = clks;
        devres->num_clks = num_clks;
        devres_add(dev, devres);
    } else {
        devres_free(devres);
    }
    return ret;
}

int devm_clk_bulk_get(device *dev, int num_clks, clk_bulk_data *clks)
{
    return __devm_clk_bulk_get(dev, num_clks, clks, false);
}

int devm_clk_bulk_get_optional(device *dev, int num_clks, clk_bulk_data *clks)
{
    return __devm_clk_bulk_get(dev, num_clks, clks, true);
}

static void devm_clk_bulk_release_all(device *dev, void *res)
{
    clk_bulk_devres *devres = (clk_bulk_devres *)res;
    clk_bulk_put_all(devres->num_clks, devres->clks);
}

int devm_clk_bulk_get_all(device *dev, clk_bulk_data **clks)
{
    clk_bulk_devres *devres =
        (clk_bulk_devres *)devres_alloc(devm_clk_bulk_release_all, sizeof(*devres), GFP_KERNEL);
    if (!devres)
        return -ENOMEM;
    int ret = clk_bulk_get_all(dev, clks);
    // Zero means no clocks and no array, so the record is dropped then just as on an error.
    if (ret > 0) {
        devres->clks = *clks;
        devres->num_clks = ret;
        devres_add(dev, devres);
    } else {
        devres_free(devres);
    }
    return ret;
}
