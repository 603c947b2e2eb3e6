// Start-up of dynamic debug: tables for the image's built-in sites, then the
// "dyndbg" parameters of the command line.
#define pr_fmt(fmt) "dyndbg: " fmt
#include <ovrel/dynamic_debug.h>
#include <ovrel/init.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include "dynamic_debug_internal.h"

// The image's site and class-map sections (empty when no file has a site).
extern _ddebug __start___dyndbg[] __attribute__((weak));
extern _ddebug __stop___dyndbg[] __attribute__((weak));
extern ddebug_class_map __start___dyndbg_classes[] __attribute__((weak));
extern ddebug_class_map __stop___dyndbg_classes[] __attribute__((weak));

// FIXME: the start-up code keeps the command line; its header does not
// declare it at the moment.
#include <ovrel/init.h>

static bool ddebug_init_success;

// The boot parameter is accepted here and acted on once the tables exist.
static int __init dyndbg_setup(char *str) { return 1; }
__setup("dyndbg=", dyndbg_setup);

int __init dynamic_debug_init(void)
{
    _ddebug *iter, *iter_mod_start;
    int ret, i, mod_sites, mod_ct;
    const char *modname;
    char *cmdline;
    unsigned int num_classes = __stop___dyndbg_classes - __start___dyndbg_classes;

    if (&__start___dyndbg[0] == &__stop___dyndbg[0]) {
        pr_warn("_ddebug table is empty in a CONFIG_DYNAMIC_DEBUG build\n");
        return 1;
    }

    iter = iter_mod_start = __start___dyndbg;
    modname = iter->modname;
    i = mod_sites = mod_ct = 0;

    // consecutive sites of one module name form one table
    for (; iter < __stop___dyndbg; iter++, i++, mod_sites++) {
        if (strcmp(modname, iter->modname)) {
            mod_ct++;
            ret = __ddebug_add_module(iter_mod_start, mod_sites, __start___dyndbg_classes,
                                      num_classes, modname);
            if (ret)
                goto out_err;
            mod_sites = 0;
            modname = iter->modname;
            iter_mod_start = iter;
        }
    }
    ret = __ddebug_add_module(iter_mod_start, mod_sites, __start___dyndbg_classes, num_classes,
                              modname);
    if (ret)
        goto out_err;

    ddebug_init_success = true;
    if (ddebug_verbose >= 1)
        pr_info("%d prdebugs in %d modules, %d KiB in ddebug tables, %d kiB in __dyndbg section\n",
                i, mod_ct + 1, (int)((mod_ct + 1) * sizeof(ddebug_table) >> 10),
                (int)((i * sizeof(_ddebug)) >> 10));
    if (ddebug_verbose >= 2)
        pr_info("%d builtin ddebug class-maps\n", num_classes);

    // Re-parse a copy of the command line so that "dyndbg" and
    // "module.dyndbg" parameters reach the tables just built.
    cmdline = kstrdup(saved_cmdline_text, GFP_KERNEL);
    if (!cmdline)
        return 0; // nothing to parse then; debug sites stay off
    ddebug_apply_boot_params(cmdline);
    kfree(cmdline);
    return 0;

out_err:
    ddebug_remove_all_tables();
    return 0; // start-up goes on without dynamic debug
}
early_initcall(dynamic_debug_init);

// FIXME: the control file ("control" in the debugfs and procfs directories
// "dynamic_debug") needs the pseudo file systems and seq_file, which do not
// exist yet; their open, read and write glue goes here and calls
// ddebug_proc_show_all and ddebug_proc_write.
int __init dynamic_debug_init_control(void)
{
    if (!ddebug_init_success)
        return -ENODEV;
    return 0;
}
fs_initcall(dynamic_debug_init_control);
