#pragma once
// The framework's own records: the tree node behind every registered clock
// and the consumer handle. Providers and consumers only see clk_hw and clk.
//
// Locking: prepare_lock (a mutex) is the outer lock and enable_lock (a
// spinlock, interrupts off) the inner one; both may be re-taken by the task
// that holds them. Tree links, rates, counts other than enable_count, parent
// maps, notifier records and consumer ranges change under prepare_lock;
// enable_count under enable_lock; a node's parent link under both.
// of_clk_mutex (the provider list) nests inside prepare_lock; the debug list
// lock and the lookup-table mutex are never taken with prepare_lock held.
#include <ovrel/clk.h>
#include <ovrel/clk-provider.h>
#include <ovrel/list.h>
#include <ovrel/kref.h>
#include <ovrel/mutex.h>
#include <ovrel/sprintf.h>

struct module;
struct phandle_args;

struct clk_parent_map {
    const clk_hw *hw;
    clk_core *core;       // resolved parent; a cache filled on first use
    const char *fw_name;  // owned copy
    const char *name;     // owned copy
    int index;
};

struct clk_core {
    const char *name;
    const clk_ops *ops;
    clk_hw *hw;
    module *owner;
    device *dev;
    device_node *of_node;
    clk_core *parent;
    clk_parent_map *parents;
    u8 num_parents;
    u8 new_parent_index;
    unsigned long rate;
    unsigned long req_rate;
    unsigned long new_rate;
    clk_core *new_parent;
    clk_core *new_child;
    unsigned long flags;
    bool orphan;
    bool rpm_enabled;
    unsigned int enable_count;
    unsigned int prepare_count;
    unsigned int protect_count;
    unsigned long min_rate;
    unsigned long max_rate;
    unsigned long accuracy;
    int phase;
    clk_duty duty;
    list_head children;
    list_head child_node;
    list_head clks;
    unsigned int notifier_count;
    dentry *dentry;
    list_head debug_node;
    kref ref;
};

struct clk {
    clk_core *core;
    device *dev;
    const char *dev_id;
    const char *con_id; // owned copy
    unsigned long min_rate;
    unsigned long max_rate;
    unsigned int exclusive_count;
    list_head clks_node;
};

// The two framework locks (re-entrant for their holder).
void clk_prepare_lock(void);
void clk_prepare_unlock(void);
unsigned long clk_enable_lock(void);
void clk_enable_unlock(unsigned long flags);

extern list_head clk_root_list;
extern list_head clk_orphan_list;

// Core operations used across the framework's files. The _nolock and
// plain forms expect the prepare lock (prepare side) or the enable lock
// (enable side) to be held; the _lock forms take it.
int clk_core_prepare(clk_core *core);
void clk_core_unprepare_internal(clk_core *core);
int clk_core_prepare_locked(clk_core *core);
int clk_core_enable(clk_core *core);
void clk_core_disable(clk_core *core);
int clk_core_enable_lock(clk_core *core);
void clk_core_disable_lock(clk_core *core);
int clk_core_prepare_enable(clk_core *core);
void clk_core_disable_unprepare(clk_core *core);
void clk_core_protect(clk_core *core);
void clk_core_unprotect(clk_core *core);
int clk_core_rate_nuke_protect(clk_core *core);
void clk_core_rate_restore_protect(clk_core *core, int count);
clk_core *clk_core_lookup(const char *name);
unsigned long clk_core_get_rate_nolock(clk_core *core);
void clk_core_recalc_rates(clk_core *core, bool update_req, unsigned long msg);
void clk_core_recalc_accuracies(clk_core *core);
int clk_core_update_duty_cycle_nolock(clk_core *core);
int clk_set_rate_range_nolock(clk *clk, unsigned long min, unsigned long max);
int clk_core_set_rate_nolock(clk_core *core, unsigned long req_rate, bool update_req);
int clk_core_set_parent_nolock(clk_core *core, clk_core *parent);
clk_core *clk_core_set_parent_before(clk_core *core, clk_core *parent);
void clk_core_set_parent_after(clk_core *core, clk_core *parent, clk_core *old_parent);
int clk_fetch_parent_index(clk_core *core, clk_core *parent);
bool clk_core_has_parent(clk_core *core, const clk_core *parent);
void clk_core_init_rate_req(clk_core *core, clk_rate_request *req, unsigned long rate);
int clk_core_round_rate_nolock(clk_core *core, clk_rate_request *req);
unsigned long clk_recalc(clk_core *core, unsigned long parent_rate);
int clk_notify(clk_core *core, unsigned long msg, unsigned long old_rate, unsigned long new_rate);
// The unused-clock pass (run once at the end of start-up).
int clk_disable_unused_pass(void);
unsigned long clk_core_get_rate_recalc(clk_core *core);
unsigned long clk_core_get_accuracy_recalc(clk_core *core);
void clk_core_get_boundaries(clk_core *core, unsigned long *min_rate, unsigned long *max_rate);
int clk_core_get_scaled_duty_cycle(clk_core *core, unsigned int scale);
int clk_core_get_phase(clk_core *core);
bool clk_core_is_enabled(clk_core *core);
clk_core *clk_core_get_parent_by_index(clk_core *core, u8 index);
void clk_core_reparent_orphans(void);
clk *clk_core_make_handle(clk_core *core, device *dev, const char *dev_id, const char *con_id);

// Device-tree side, used by parent resolution: parses entry `index` (or the
// entry named `name`) of the node's "clocks"; 0 or the parse error.
int of_parse_clkspec(const device_node *np, int index, const char *name, phandle_args *out_args);
// The clock a device's node names for a connection (index 0 without one).
clk_hw *of_clk_get_hw_for_dev(device_node *np, const char *con_id);
// Lookup table side: the clock for (device name, connection name), or an error.
clk_hw *clk_find_hw(const char *dev_id, const char *con_id);

// Debug files of one clock (created when debugfs is ready).
void clk_debug_register(clk_core *core);
void clk_debug_unregister(clk_core *core);

// The global clock lookup entry allocator.
struct clk_lookup;
clk_lookup *vclkdev_alloc(clk_hw *hw, const char *con_id, const char *dev_fmt, va_list ap);

// Register access of the basic clock types: 32-bit, byte-swapped for the
// big-endian variants.
#include <ovrel/io.h>
#include <ovrel/kernel.h>
static inline u32 clk_reg_read(const void __iomem *reg, bool be)
{
    u32 v = readl(reg);
    return be ? swab32(v) : v;
}
static inline void clk_reg_write(u32 val, void __iomem *reg, bool be)
{
    writel(be ? swab32(val) : val, reg);
}

// Shared registration of the one-parent basic types: fills `init` with one
// parent taken from whichever of the three forms is given (none: a root).
void clk_init_one_parent(clk_reg_desc *init, const char **parent_name_slot, const char *parent_name,
                         const clk_hw **parent_hw_slot, const clk_hw *parent_hw,
                         const clk_parent_desc *parent_data);
// Registers for a device, or for a node without a device.
int clk_hw_register_for(device *dev, device_node *np, clk_hw *hw);

// The optional per-register spinlock of the basic types (interrupts off).
#include <ovrel/thread_safety.h>
static inline unsigned long clk_type_lock(spinlock *lock) __no_thread_safety_analysis
{
    unsigned long flags = 0;
    if (lock)
        spin_lock_irqsave(lock, flags);
    return flags;
}
static inline void clk_type_unlock(spinlock *lock, unsigned long flags) __no_thread_safety_analysis
{
    if (lock)
        spin_unlock_irqrestore(lock, flags);
}
