// The base sysctl directories kernel, vm, debug and dev, registered when
// /proc/sys is set up. The entries below belong to the kernel services
// themselves; the subsystems add their own tables to these directories.
#include <ovrel/init.h>
#include <ovrel/stat.h>
#include <ovrel/sysctl.h>

extern int show_unhandled_signals;

static ctl_table kern_table[] = {
    {
        .procname = "sysctl_writes_strict",
        .data = &sysctl_writes_strict,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = SYSCTL_NEG_ONE,
        .extra2 = SYSCTL_ONE,
    },
    {},
};

static ctl_table vm_table[] = {{}};

// Unhandled-signal reports on the console (debug.exception-trace).
static ctl_table debug_table[] = {
    {
        .procname = "exception-trace",
        .data = &show_unhandled_signals,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {},
};

static ctl_table dev_table[] = {{}};

static ctl_table sysctl_base_table[] = {
    {.procname = "kernel", .mode = 0555, .child = kern_table},
    {.procname = "vm", .mode = 0555, .child = vm_table},
    {.procname = "debug", .mode = 0555, .child = debug_table},
    {.procname = "dev", .mode = 0555, .child = dev_table},
    {},
};

int __init sysctl_init_bases(void)
{
    return register_sysctl_base(sysctl_base_table);
}
