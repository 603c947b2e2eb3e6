#pragma once
// Clock consumers: a device gets its clocks by name, prepares and enables
// them while it needs them, asks and sets their rates and parents. A null
// handle (an optional clock that does not exist) is accepted everywhere and
// does nothing, with success. Prepare may sleep; enable may not.
#include <ovrel/types.h>
#include <ovrel/err.h>

struct clk;
struct device;
struct device_node;
struct notifier_block;

// Rate-change notification events; a block vetoes a pending change by
// answering with the notifier stop bit set.
#define CLK_NOTE_BEFORE_RATE 1
#define CLK_NOTE_AFTER_RATE 2
#define CLK_NOTE_RATE_ABORTED 4

struct clk_rate_note {
    clk *clk;
    unsigned long old_rate;
    unsigned long new_rate;
};

// One element of a bulk request: the connection name and its handle.
struct clk_bulk_data {
    const char *id;
    clk *clk;
};

// Lookup and release.
clk *clk_get(device *dev, const char *id);
clk *clk_get_optional(device *dev, const char *id);
clk *clk_get_sys(const char *dev_id, const char *con_id);
clk *of_clk_get(device_node *np, int index);
clk *of_clk_get_by_name(device_node *np, const char *name);
void clk_put(clk *clk);

// Managed lookups, released when the driver unbinds.
clk *devm_clk_get(device *dev, const char *id);
clk *devm_clk_get_prepared(device *dev, const char *id);
clk *devm_clk_get_enabled(device *dev, const char *id);
clk *devm_clk_get_optional(device *dev, const char *id);
clk *devm_clk_get_optional_prepared(device *dev, const char *id);
clk *devm_clk_get_optional_enabled(device *dev, const char *id);
clk *devm_get_clk_from_child(device *dev, device_node *np, const char *con_id);
void devm_clk_put(device *dev, clk *clk);

// Bulk handles.
[[nodiscard]] int clk_bulk_get(device *dev, int num_clks, clk_bulk_data *clks);
[[nodiscard]] int clk_bulk_get_optional(device *dev, int num_clks, clk_bulk_data *clks);
void clk_bulk_put(int num_clks, clk_bulk_data *clks);
[[nodiscard]] int clk_bulk_prepare(int num_clks, const clk_bulk_data *clks);
void clk_bulk_unprepare(int num_clks, const clk_bulk_data *clks);
[[nodiscard]] int clk_bulk_enable(int num_clks, const clk_bulk_data *clks);
void clk_bulk_disable(int num_clks, const clk_bulk_data *clks);
[[nodiscard]] int clk_bulk_get_all(device *dev, clk_bulk_data **clks);
void clk_bulk_put_all(int num_clks, clk_bulk_data *clks);
[[nodiscard]] int devm_clk_bulk_get(device *dev, int num_clks, clk_bulk_data *clks);
[[nodiscard]] int devm_clk_bulk_get_optional(device *dev, int num_clks, clk_bulk_data *clks);
[[nodiscard]] int devm_clk_bulk_get_all(device *dev, clk_bulk_data **clks);

// Prepare and enable.
[[nodiscard]] int clk_prepare(clk *clk);
void clk_unprepare(clk *clk);
[[nodiscard]] int clk_enable(clk *clk);
void clk_disable(clk *clk);
bool clk_is_enabled_when_prepared(clk *clk);

// Rates.
unsigned long clk_get_rate(clk *clk);
long clk_round_rate(clk *clk, unsigned long rate);
int clk_set_rate(clk *clk, unsigned long rate);
int clk_set_rate_exclusive(clk *clk, unsigned long rate);
int clk_rate_exclusive_get(clk *clk);
void clk_rate_exclusive_put(clk *clk);
int clk_set_rate_range(clk *clk, unsigned long min, unsigned long max);
int clk_set_min_rate(clk *clk, unsigned long rate);
int clk_set_max_rate(clk *clk, unsigned long rate);
int clk_notifier_register(clk *clk, notifier_block *nb);
int clk_notifier_unregister(clk *clk, notifier_block *nb);
int devm_clk_notifier_register(device *dev, clk *clk, notifier_block *nb);

// Parents, phase, duty cycle, accuracy.
int clk_set_parent(clk *clk, struct clk *parent);
clk *clk_get_parent(clk *clk);
bool clk_has_parent(const clk *clk, const struct clk *parent);
int clk_get_phase(clk *clk);
int clk_set_phase(clk *clk, int degrees);
int clk_set_duty_cycle(clk *clk, unsigned int num, unsigned int den);
int clk_get_scaled_duty_cycle(clk *clk, unsigned int scale);
long clk_get_accuracy(clk *clk);
bool clk_is_match(const clk *p, const clk *q);
int clk_save_context(void);
void clk_restore_context(void);

// Applies a node's "assigned-clocks" defaults; 0 or a negative error.
int of_clk_set_defaults(device_node *node, bool clk_supplier);

[[nodiscard]] static inline int clk_prepare_enable(clk *clk)
{
    int ret = clk_prepare(clk);
    if (ret)
        return ret;
    ret = clk_enable(clk);
    if (ret)
        clk_unprepare(clk);
    return ret;
}
static inline void clk_disable_unprepare(clk *clk)
{
    clk_disable(clk);
    clk_unprepare(clk);
}
