// The clock tree in debugfs: "clk" holds the whole-tree summary and dump and
// their orphan-only variants, and one directory per registered clock with
// its cached properties. Everything is read-only.
//
// Locking: clk_debug_lock guards the debug list and the ready flag; it is
// never taken with the prepare lock held.
#include "clk_internal.h"
#include <ovrel/debugfs.h>
#include <ovrel/fs.h>
#include <ovrel/init.h>
#include <ovrel/of.h>
#include <ovrel/seq_file.h>

// Feeds debugfs files from the live clock tree. Registering a clock puts it on clk_debug_list;
// before late init that is all, and clk_debug_init then creates directories for whatever is
// listed, after which clk_debug_register creates them at once. The inited flag, tested under
// clk_debug_lock, picks between the two. File handlers get their clock, or the set of lists to
// walk, through inode->i_private, which single_open hands on as the seq_file's private data. Walks
// of the tree hold the prepare lock.
static dentry *rootdir;
static bool inited; // guarded by clk_debug_lock
static DEFINE_MUTEX(clk_debug_lock);
static LIST_HEAD(clk_debug_list);

// Builds an open handler and a file_operations table around an existing name##_show function, so
// it has to follow that function. single_open has the show function produce the entire text, and
// single_release must pair with it to free what it allocated.
#define CLK_DEBUG_FOPS(name)                                                                       \
    static int name##_open(inode *inode, file *file) { return single_open(file, name##_show, inode->i_private); } \
    static const file_operations name##_fops = {                                                   \
        .llseek = seq_lseek,                                                                       \
        .read = seq_read,                                                                          \
        .open = name##_open,                                                                       \
        .release = single_release,                                                                 \
    }

// ---- the summary table ----

static void clk_summary_show_one(seq_file *s, clk_core *c, int level)
{
    // Indent and name field add up to 36 columns through level 11: level 2 gives 7 spaces and a
    // 29-wide name. Deeper levels or longer names push the later columns to the right.
    seq_printf(s, "%*s%-*s %-7d %-8d %-8d %-11lu %-10lu ", level * 3 + 1, "", 35 - level * 3, c->name,
               (int)c->enable_count, (int)c->prepare_count, (int)c->protect_count, clk_core_get_rate_recalc(c),
               clk_core_get_accuracy_recalc(c));

    // A negative result is no usable phase and is shown as dashes, five columns wide like the
    // number.
    int phase = clk_core_get_phase(c);
    if (phase >= 0)
        seq_printf(s, "%-5d", phase);
    else
        seq_puts(s, "-----");

    // On a scale of 100000 a half duty cycle reads 50000, which keeps three decimals of a percent
    // without floating point.
    seq_printf(s, " %-6d", clk_core_get_scaled_duty_cycle(c, 100000));

    // Without an is_enabled op the hardware can't be asked. If there is no enable op either, the
    // clock can't be gated through its ops and counts as on; if there is one, the state is
    // unknown.
    char hw;
    if (c->ops->is_enabled)
        hw = clk_core_is_enabled(c) ? 'Y' : 'N';
    else if (!c->ops->enable)
        hw = 'Y';
    else
        hw = '?';
    seq_printf(s, " %5c ", hw);

    bool first = true;
    clk *consumer;
    // The first consumer continues the clock's own row and ends it; further ones get rows of their
    // own. The fields before it take 105 columns (36 for indent and name, 50 for counts, rate and
    // accuracy, 19 for the rest), so padding by 105 more lines them up under the first.
    list_for_each_entry(consumer, &c->clks, clks_node) {
        seq_printf(s, "%*s%-*s  %-25s\n", first ? level * 3 + 2 : 105 + level * 3 + 2, "", 30,
                   consumer->dev_id ? consumer->dev_id : "deviceless",
                   consumer->con_id ? consumer->con_id : "no_connection_id");
        first = false;
    }
}

// Prints a clock before its children, depth first. It recurses, so stack use grows with the depth
// of the tree, and the caller must hold the prepare lock to keep the child lists stable.
static void clk_summary_show_subtree(seq_file *s, clk_core *c, int level)
{
    clk_summary_show_one(s, c, level);
    clk_core *child;
    list_for_each_entry(child, &c->children, child_node)
        clk_summary_show_subtree(s, child, level + 1);
}

static int clk_summary_show(seq_file *s, void *data)
{
    // The private data is the array of lists itself, which lets this one function serve both the
    // full and the orphan-only file.
    list_head **lists = (list_head **)s->private_data;
    seq_puts(s, "                                 enable  prepare  protect                                duty  hardware                            connection\n");
    seq_puts(s, "   clock                          count    count    count        rate   accuracy phase  cycle    enable   consumer                         id\n");
    seq_puts(s, "---------------------------------------------------------------------------------------------------------------------------------------------\n");
    // Held across all lists, so the table shows the tree at one moment and not a mix of before and
    // after a change.
    clk_prepare_lock();
    for (; *lists; lists++) {
        clk_core *c;
        list_for_each_entry(c, *lists, child_node)
            clk_summary_show_subtree(s, c, 0);
    }
    clk_prepare_unlock();
    return 0;
}
CLK_DEBUG_FOPS(clk_summary);

// ---- the nested dump ----

static void clk_dump_one(seq_file *s, clk_core *c)
{
    unsigned long min_rate, max_rate;
    clk_core_get_boundaries(c, &min_rate, &max_rate);
    // Opens the clock's object and leaves it open: clk_dump_subtree nests the children inside and
    // writes the closing brace.
    seq_printf(s, "\"%s\": { ", c->name);
    seq_printf(s, "\"enable_count\": %d,", (int)c->enable_count);
    seq_printf(s, "\"prepare_count\": %d,", (int)c->prepare_count);
    seq_printf(s, "\"protect_count\": %d,", (int)c->protect_count);
    seq_printf(s, "\"rate\": %lu,", clk_core_get_rate_recalc(c));
    seq_printf(s, "\"min_rate\": %lu,", min_rate);
    seq_printf(s, "\"max_rate\": %lu,", max_rate);
    seq_printf(s, "\"accuracy\": %lu,", clk_core_get_accuracy_recalc(c));
    // With a negative result the "phase" key is left out altogether, so readers of the dump must
    // treat it as optional.
    int phase = clk_core_get_phase(c);
    if (phase >= 0)
        seq_printf(s, "\"phase\": %d,", phase);
    // Has to stay last, as it is the one property without a trailing comma.
    seq_printf(s, "\"duty_cycle\": %u", (unsigned int)clk_core_get_scaled_duty_cycle(c, 100000));
}

// Children become keys of their parent's object, next to its properties. Since the properties are
// written first, each child can be preceded by a comma with no test for the first one.
static void clk_dump_subtree(seq_file *s, clk_core *c)
{
    clk_dump_one(s, c);
    clk_core *child;
    list_for_each_entry(child, &c->children, child_node) {
        seq_putc(s, ',');
        clk_dump_subtree(s, child);
    }
    seq_putc(s, '}');
}

static int clk_dump_show(seq_file *s, void *data)
{
    list_head **lists = (list_head **)s->private_data;
    // Kept across all lists, because roots and orphans share one top-level object: the first
    // orphan after a root still needs its comma.
    bool first_node = true;
    seq_putc(s, '{');
    clk_prepare_lock();
    for (; *lists; lists++) {
        clk_core *c;
        list_for_each_entry(c, *lists, child_node) {
            if (!first_node)
                seq_putc(s, ',');
            first_node = false;
            clk_dump_subtree(s, c);
        }
    }
    clk_prepare_unlock();
    seq_puts(s, "}\n");
    return 0;
}
CLK_DEBUG_FOPS(clk_dump);

// ---- per-clock files ----

static int clk_rate_show(seq_file *s, void *data)
{
    clk_core *core = (clk_core *)s->private_data;
    clk_prepare_lock();
    // Only the read needs the lock; printing waits until it is dropped.
    unsigned long long rate = clk_core_get_rate_recalc(core);
    clk_prepare_unlock();
    seq_printf(s, "%llu\n", rate);
    return 0;
}
CLK_DEBUG_FOPS(clk_rate);

static int clk_min_rate_show(seq_file *s, void *data)
{
    clk_core *core = (clk_core *)s->private_data;
    unsigned long min_rate, max_rate;
    clk_prepare_lock();
    clk_core_get_boundaries(core, &min_rate, &max_rate);
    clk_prepare_unlock();
    seq_printf(s, "%lu\n", min_rate);
    return 0;
}
CLK_DEBUG_FOPS(clk_min_rate);

static int clk_max_rate_show(seq_file *s, void *data)
{
    clk_core *core = (clk_core *)s->private_data;
    unsigned long min_rate, max_rate;
    clk_prepare_lock();
    clk_core_get_boundaries(core, &min_rate, &max_rate);
    clk_prepare_unlock();
    seq_printf(s, "%lu\n", max_rate);
    return 0;
}
CLK_DEBUG_FOPS(clk_max_rate);

// Prints the cached field without locking, whereas the summary and dump call
// clk_core_get_accuracy_recalc, so the two can differ.
static int clk_accuracy_show(seq_file *s, void *data)
{
    seq_printf(s, "%lu\n", ((clk_core *)s->private_data)->accuracy);
    return 0;
}
CLK_DEBUG_FOPS(clk_accuracy);

static int clk_phase_show(seq_file *s, void *data)
{
    seq_printf(s, "%u\n", (unsigned int)((clk_core *)s->private_data)->phase);
    return 0;
}
CLK_DEBUG_FOPS(clk_phase);

struct clk_flag_name {
    unsigned long flag;
    const char *name;
};
// Turns the flag's identifier into its text, so the printed name can't drift from the constant.
#define ENTRY(f) {f, #f}
static const clk_flag_name clk_flags[] = {
    ENTRY(CLK_SET_RATE_GATE),        ENTRY(CLK_SET_PARENT_GATE),      ENTRY(CLK_SET_RATE_PARENT),
    ENTRY(CLK_IGNORE_UNUSED),        ENTRY(CLK_GET_RATE_NOCACHE),     ENTRY(CLK_SET_RATE_NO_REPARENT),
    ENTRY(CLK_GET_ACCURACY_NOCACHE), ENTRY(CLK_RECALC_NEW_RATES),     ENTRY(CLK_SET_RATE_UNGATE),
    ENTRY(CLK_IS_CRITICAL),          ENTRY(CLK_OPS_PARENT_ENABLE),    ENTRY(CLK_DUTY_CYCLE_PARENT),
};
#undef ENTRY

static int clk_flags_show(seq_file *s, void *data)
{
    unsigned long flags = ((clk_core *)s->private_data)->flags;
    for (const clk_flag_name &f : clk_flags) {
        if (flags & f.flag) {
            seq_printf(s, "%s\n", f.name);
            // Clearing each named bit leaves just the ones missing from the table, which are then
            // printed together as one hex number.
            flags &= ~f.flag;
        }
    }
    if (flags)
        seq_printf(s, "0x%lx\n", flags);
    return 0;
}
CLK_DEBUG_FOPS(clk_flags);

static int clk_duty_cycle_show(seq_file *s, void *data)
{
    const clk_duty *duty = &((clk_core *)s->private_data)->duty;
    seq_printf(s, "%u/%u\n", duty->num, duty->den);
    return 0;
}
CLK_DEBUG_FOPS(clk_duty_cycle);

// A clock without a current parent yields an empty file.
static int clk_parent_show(seq_file *s, void *data)
{
    clk_core *core = (clk_core *)s->private_data;
    if (core->parent)
        seq_printf(s, "%s\n", core->parent->name);
    return 0;
}
CLK_DEBUG_FOPS(clk_parent);

// Names a parent from the first source that works: the resolved clock, the name given at
// registration, the firmware name marked "(fw)", then a device-tree lookup by index. This way a
// parent that can't be resolved may still be identified.
static void possible_parent_show(seq_file *s, clk_core *core, u8 i, char terminator)
{
    const clk_parent_map *entry = &core->parents[i];
    clk_core *parent = clk_core_get_parent_by_index(core, i);
    const char *name = nullptr;
    if (parent) {
        seq_puts(s, parent->name);
    } else if (entry->name) {
        seq_puts(s, entry->name);
    } else if (entry->fw_name) {
        seq_printf(s, "<%s>(fw)", entry->fw_name);
    } else if (entry->index >= 0 && (name = of_clk_get_parent_name(core->of_node, entry->index)) != nullptr) {
        seq_puts(s, name);
    } else {
        seq_puts(s, "(missing)");
    }
    seq_putc(s, terminator);
}

static int clk_possible_parents_show(seq_file *s, void *data)
{
    clk_core *core = (clk_core *)s->private_data;
    clk_prepare_lock();
    // Candidates share one line: three parents print as "a b c", with the newline after the last.
    // With no parents nothing is printed.
    for (u8 i = 0; i < core->num_parents; i++)
        possible_parent_show(s, core, i, i + 1 == core->num_parents ? '\n' : ' ');
    clk_prepare_unlock();
    return 0;
}
CLK_DEBUG_FOPS(clk_possible_parents);

// Both callers hold clk_debug_lock. If the directory can't be made, the clock simply goes without
// one.
static void clk_debug_create_one(clk_core *core, dentry *pdentry)
{
    dentry *root = debugfs_create_dir(core->name, pdentry);
    if (IS_ERR_OR_NULL(root))
        return;
    core->dentry = root;
    debugfs_create_file("clk_rate", 0444, root, core, &clk_rate_fops);
    debugfs_create_file("clk_min_rate", 0444, root, core, &clk_min_rate_fops);
    debugfs_create_file("clk_max_rate", 0444, root, core, &clk_max_rate_fops);
    debugfs_create_file("clk_accuracy", 0444, root, core, &clk_accuracy_fops);
    debugfs_create_file("clk_phase", 0444, root, core, &clk_phase_fops);
    debugfs_create_file("clk_flags", 0444, root, core, &clk_flags_fops);
    // These files point straight at counters inside the clock, so they must be removed before the
    // clock is freed; clk_debug_unregister does that.
    debugfs_create_u32("clk_prepare_count", 0444, root, &core->prepare_count);
    debugfs_create_u32("clk_enable_count", 0444, root, &core->enable_count);
    debugfs_create_u32("clk_protect_count", 0444, root, &core->protect_count);
    debugfs_create_u32("clk_notifier_count", 0444, root, &core->notifier_count);
    debugfs_create_file("clk_duty_cycle", 0444, root, core, &clk_duty_cycle_fops);
    if (core->num_parents > 0)
        debugfs_create_file("clk_parent", 0444, root, core, &clk_parent_fops);
    // A list of candidates tells more than clk_parent only when there is a choice.
    if (core->num_parents > 1)
        debugfs_create_file("clk_possible_parents", 0444, root, core, &clk_possible_parents_fops);
    // Runs last, so that a driver's hook finds the directory in place and can add files of its
    // own.
    if (core->ops->debug_init)
        core->ops->debug_init(core->hw, core->dentry);
}

void clk_debug_register(clk_core *core)
{
    mutex_lock(&clk_debug_lock);
    // The clock is listed even when its directory can't be made yet. Adding it and testing the
    // flag under one lock hold means it is either found by clk_debug_init or created here, not
    // both and not neither.
    list_add(&core->debug_node, &clk_debug_list);
    if (inited)
        clk_debug_create_one(core, rootdir);
    mutex_unlock(&clk_debug_lock);
}

void clk_debug_unregister(clk_core *core)
{
    mutex_lock(&clk_debug_lock);
    // Before late init this keeps clk_debug_init from visiting a clock that is gone; afterwards
    // the directory has to go as well, and clearing the pointer leaves nothing dangling.
    list_del_init(&core->debug_node);
    debugfs_remove(core->dentry);
    core->dentry = nullptr;
    mutex_unlock(&clk_debug_lock);
}

// The views walk these null-terminated list sets.
static list_head *all_lists[] = {&clk_root_list, &clk_orphan_list, nullptr};
// Same layout without the root list, so the show functions need no special case for orphans.
static list_head *orphan_list[] = {&clk_orphan_list, nullptr};

static int __init clk_debug_init(void)
{
    rootdir = debugfs_create_dir("clk", nullptr);
    debugfs_create_file("clk_summary", 0444, rootdir, &all_lists, &clk_summary_fops);
    debugfs_create_file("clk_dump", 0444, rootdir, &all_lists, &clk_dump_fops);
    debugfs_create_file("clk_orphan_summary", 0444, rootdir, &orphan_list, &clk_summary_fops);
    debugfs_create_file("clk_orphan_dump", 0444, rootdir, &orphan_list, &clk_dump_fops);

    mutex_lock(&clk_debug_lock);
    clk_core *core;
    list_for_each_entry(core, &clk_debug_list, debug_node)
        clk_debug_create_one(core, rootdir);
    // Set after the walk but before unlocking, so that the next registration creates its own
    // directory.
    inited = true;
    mutex_unlock(&clk_debug_lock);
    return 0;
}
late_initcall(clk_debug_init);
