// The base sysctl directories kernel, vm, debug and dev, registered when
// /proc/sys is set up. The kernel and vm tables hold the entries of the
// kernel services and of the memory code whose files are also built into
// host test programs (which have no sysctl tree); other subsystems add their
// own tables to these directories.
#include <ovrel/capability.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/mm.h>
#include <ovrel/pagemap.h>
#include <ovrel/panic.h>
#include <ovrel/stat.h>
#include <ovrel/sysctl.h>
#include <ovrel/vmstat.h>

#include "../mm/internal.h"

// Connects kernel variables to files under /proc/sys by listing them in static tables, one per
// directory, and registering the four directories in one call. Plain variables are served straight
// by the generic handlers with bounds given in the table. Variables with side effects have a small
// wrapper here that checks permission, runs a generic handler, often on a local copy, and then
// calls the setter or recalculation that makes the new value take effect. Each table ends with an
// empty entry, which must stay last.
extern int show_unhandled_signals;
extern int sysctl_min_unmapped_ratio; // mm/page_alloc.cpp
extern int sysctl_min_slab_ratio;
extern int node_reclaim_mode; // mm/page_alloc.cpp
extern int max_lock_depth;
extern unsigned long panic_on_taint;
extern bool panic_on_taint_nousertaint;

// ---- kernel ----

// Read-only facts about this kernel.
static int ngroups_max = 65536;
// The table needs an address to read from, so the constant is copied into a variable; mode 0444
// keeps the file read-only.
static int cap_last_cap = CAP_LAST_CAP;

// The taint mask: reads show it, a write (administrators only) adds the
// written bits as taints; taints are never cleared.
static int proc_taint(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    // Checked in addition to the file mode, so write access to the file is not enough. Reads skip
    // this test.
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    // The entry in kern_table has no data pointer. The mask is put in a local and a copied entry
    // is pointed at it, so the number parser cannot overwrite the real taint state.
    unsigned long tmptaint = get_taint();
    ctl_table t = *table;
    t.data = &tmptaint;
    int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
    if (err < 0)
        return err;
    if (write) {
        // "panic_on_taint=...,nousertaint": user space may not set those bits
        if (panic_on_taint_nousertaint && (tmptaint & panic_on_taint))
            return -EINVAL;
        // After a write tmptaint holds the requested mask. Writing 5, which is bits 0 and 2, adds
        // those two taints; bits at or above TAINT_FLAGS_COUNT are not looked at.
        for (unsigned int i = 0; i < TAINT_FLAGS_COUNT; i++) {
            if ((1UL << i) & tmptaint)
                add_taint(i, LOCKDEP_STILL_OK);
        }
    }
    return err;
}

// The limits of -1 and 1 on sysctl_writes_strict span its accepted modes. An entry without extra1
// and extra2 that uses proc_dointvec takes any int.
static ctl_table kern_table[] = {
    {.procname = "tainted", .maxlen = sizeof(long), .mode = 0644, .proc_handler = proc_taint},
    {.procname = "sysctl_writes_strict", .data = &sysctl_writes_strict, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_NEG_ONE, .extra2 = SYSCTL_ONE},
    {.procname = "ngroups_max", .data = &ngroups_max, .maxlen = sizeof(int), .mode = 0444,
     .proc_handler = proc_dointvec},
    {.procname = "cap_last_cap", .data = &cap_last_cap, .maxlen = sizeof(int), .mode = 0444,
     .proc_handler = proc_dointvec},
    {.procname = "randomize_va_space", .data = &randomize_va_space, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "max_lock_depth", .data = &max_lock_depth, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {},
};

// ---- vm ----

// Writes go through a copy and the page allocator's setter, which also
// recomputes the watermarks.
static int min_free_kbytes_sysctl_handler(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    // Both directions work on this snapshot. Since the copied entry keeps extra1, a value below
    // the table's minimum fails before the setter is called.
    int value = min_free_kbytes;
    ctl_table t = *table;
    t.data = &value;
    int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    // A read is complete at this point, and a refused value must not reach the setter. The
    // setter's own result becomes the result of the write.
    if (ret || !write)
        return ret;
    return min_free_kbytes_set(value);
}

// Follows the same copy-then-set pattern; the table limits the value to between 1 and 3000 before
// the setter sees it.
static int watermark_scale_factor_sysctl_handler(ctl_table *table, int write, void *buffer, size_t *lenp,
                                                 loff_t *ppos)
{
    int value = watermark_scale_factor;
    ctl_table t = *table;
    t.data = &value;
    int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (ret || !write)
        return ret;
    return watermark_scale_factor_set(value);
}

// The lower bound of 0 comes from the table. Any further limit is up to the setter, whose error
// code is returned to the writer.
static int percpu_pagelist_high_fraction_sysctl_handler(ctl_table *table, int write, void *buffer, size_t *lenp,
                                                        loff_t *ppos)
{
    int value = percpu_pagelist_high_fraction;
    ctl_table t = *table;
    t.data = &value;
    int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (ret || !write)
        return ret;
    return percpu_pagelist_high_fraction_set(value);
}

// Entries below 1 become 0; the reserves are recomputed on reads too.
static int lowmem_reserve_ratio_sysctl_handler(ctl_table *table, int write, void *buffer, size_t *lenp,
                                               loff_t *ppos)
{
    (void)proc_dointvec(table, write, buffer, lenp, ppos); // a bad value leaves the old ones
    // The array was edited in place, not through a copy, so the setter is handed the same storage
    // that the entry's data pointer refers to.
    lowmem_reserve_ratio_set(sysctl_lowmem_reserve_ratio);
    return 0;
}

// The percentage is stored directly by the generic handler, within 0 to 100 from the table. The
// values derived from it are then refreshed, on a successful read as well as a write.
static int sysctl_min_unmapped_ratio_sysctl_handler(ctl_table *table, int write, void *buffer, size_t *lenp,
                                                    loff_t *ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret)
        return ret;
    setup_min_unmapped_ratio();
    return 0;
}

// Works like the unmapped ratio handler: an error returns early, so the derived values are
// recomputed only after the generic handler succeeded.
static int sysctl_min_slab_ratio_sysctl_handler(ctl_table *table, int write, void *buffer, size_t *lenp,
                                                loff_t *ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret)
        return ret;
    setup_min_slab_ratio();
    return 0;
}

// Mapping below this address needs the raw-I/O capability; so does changing it.
// FIXME: the security modules' own minimum joins the effective value once
// they exist; until then it is the written value, as at start-up.
static int mmap_min_addr_handler(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    // Only writes need the capability; the current minimum can be read by anyone the file mode
    // lets in.
    if (write && !capable(CAP_SYS_RAWIO))
        return -EPERM;
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    // The generic handler stored the number in dac_mmap_min_addr, where the entry's data points.
    // It is copied to mmap_min_addr only after success, so a rejected write leaves the effective
    // minimum alone.
    if (ret == 0 && write)
        WRITE_ONCE(mmap_min_addr, READ_ONCE(dac_mmap_min_addr));
    return ret;
}

// Inclusive limits for the two randomisation entries below. They are variables because the handler
// reads its bounds through int pointers.
static int mmap_rnd_bits_lo = 18, mmap_rnd_bits_hi = 33;
static int mmap_rnd_compat_bits_lo = 11, mmap_rnd_compat_bits_hi = 16;

// Most of the choice here lies in the handler: stat_interval is written in seconds but stored in
// jiffies, and lowmem_reserve_ratio covers a whole array through its maxlen. The type behind data
// must match the handler, so mmap_min_addr, an unsigned long, goes through the long path.
static ctl_table vm_table[] = {
    {.procname = "max_map_count", .data = &sysctl_max_map_count, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
    {.procname = "legacy_va_layout", .data = &sysctl_legacy_va_layout, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
    {.procname = "mmap_min_addr", .data = &dac_mmap_min_addr, .maxlen = sizeof(unsigned long), .mode = 0644,
     .proc_handler = mmap_min_addr_handler},
    {.procname = "mmap_rnd_bits", .data = &mmap_rnd_bits, .maxlen = sizeof(int), .mode = 0600,
     .proc_handler = proc_dointvec_minmax, .extra1 = &mmap_rnd_bits_lo, .extra2 = &mmap_rnd_bits_hi},
    {.procname = "mmap_rnd_compat_bits", .data = &mmap_rnd_compat_bits, .maxlen = sizeof(int), .mode = 0600,
     .proc_handler = proc_dointvec_minmax, .extra1 = &mmap_rnd_compat_bits_lo, .extra2 = &mmap_rnd_compat_bits_hi},
    {.procname = "page_lock_unfairness", .data = &sysctl_page_lock_unfairness, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
    {.procname = "stat_interval", .data = &sysctl_stat_interval, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "min_free_kbytes", .data = &min_free_kbytes, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = min_free_kbytes_sysctl_handler, .extra1 = SYSCTL_ZERO},
    {.procname = "watermark_scale_factor", .data = &watermark_scale_factor, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = watermark_scale_factor_sysctl_handler, .extra1 = SYSCTL_ONE,
     .extra2 = SYSCTL_THREE_THOUSAND},
    {.procname = "watermark_boost_factor", .data = &watermark_boost_factor, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
    {.procname = "percpu_pagelist_high_fraction", .data = &percpu_pagelist_high_fraction, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = percpu_pagelist_high_fraction_sysctl_handler, .extra1 = SYSCTL_ZERO},
    {.procname = "lowmem_reserve_ratio", .data = &sysctl_lowmem_reserve_ratio,
     .maxlen = sizeof(sysctl_lowmem_reserve_ratio), .mode = 0644,
     .proc_handler = lowmem_reserve_ratio_sysctl_handler},
    {.procname = "zone_reclaim_mode", .data = &node_reclaim_mode, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
    {.procname = "min_unmapped_ratio", .data = &sysctl_min_unmapped_ratio, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = sysctl_min_unmapped_ratio_sysctl_handler, .extra1 = SYSCTL_ZERO,
     .extra2 = SYSCTL_ONE_HUNDRED},
    {.procname = "min_slab_ratio", .data = &sysctl_min_slab_ratio, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = sysctl_min_slab_ratio_sysctl_handler, .extra1 = SYSCTL_ZERO,
     .extra2 = SYSCTL_ONE_HUNDRED},
    {},
};

// ---- debug ----

// Unhandled-signal reports on the console (debug.exception-trace).
static ctl_table debug_table[] = {
    {.procname = "exception-trace", .data = &show_unhandled_signals, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {},
};

// Holds just the end marker, so the directory exists without files of its own and gives other
// tables a place to attach.
static ctl_table dev_table[] = {{}};

// Directory entries carry a child table in place of data and a handler. Mode 0555 lets everyone
// list and enter them, while each file keeps its own mode.
static ctl_table sysctl_base_table[] = {
    {.procname = "kernel", .mode = 0555, .child = kern_table},
    {.procname = "vm", .mode = 0555, .child = vm_table},
    {.procname = "debug", .mode = 0555, .child = debug_table},
    {.procname = "dev", .mode = 0555, .child = dev_table},
    {},
};

int __init sysctl_init_bases(void)
{
    // The tables are static and so outlive this start-up function. The result of the registration
    // is passed on unchanged.
    return register_sysctl_base(sysctl_base_table);
}
