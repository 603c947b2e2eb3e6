// FIPS mode: the boot switch and its read-only /proc/sys/crypto entries.
#include <generated/version.h>
#include <ovrel/crypto/algapi.h>
#include <ovrel/init.h>
#include <ovrel/kstrtox.h>
#include <ovrel/printk.h>
#include <ovrel/string.h>
#include <ovrel/sysctl.h>

// Holds the FIPS mode flag, set from the fips= boot parameter, and shows it under /proc/sys/crypto
// with a name and a version. fips_fail_notify passes failures to the notifier chain, but only
// while the mode is on.
int fips_enabled;
ATOMIC_NOTIFIER_HEAD(fips_fail_notif_chain);

static int __init fips_enable(char *str)
{
    // Base 0 takes decimal, octal and 0x forms. A nonzero number turns the mode on; text without a
    // number reads as 0, off.
    fips_enabled = simple_strtol(str, nullptr, 0) != 0;
    pr_info("fips mode: %s\n", fips_enabled ? "enabled" : "disabled");
    // Tells the boot parameter code that the option was handled.
    return 1;
}
__setup("fips=", fips_enable);

void fips_fail_notify(void)
{
    if (fips_enabled)
        atomic_notifier_call_chain(&fips_fail_notif_chain, 0, nullptr);
}

static constexpr int FIPS_NAME_LEN = 64;
static char fips_name[FIPS_NAME_LEN] = "Ovrel Kernel Cryptographic API";
static char fips_version[FIPS_NAME_LEN] = VMOVREL_RELEASE;

static ctl_table crypto_sysctl_table[] = {
    {.procname = "fips_enabled", .data = &fips_enabled, .maxlen = sizeof(int), .mode = 0444,
     .proc_handler = proc_dointvec},
    {.procname = "fips_name", .data = fips_name, .maxlen = FIPS_NAME_LEN, .mode = 0444,
     .proc_handler = proc_dostring},
    {.procname = "fips_version", .data = fips_version, .maxlen = FIPS_NAME_LEN, .mode = 0444,
     .proc_handler = proc_dostring},
    {},
};

static int __init fips_sysctl_init(void)
{
    register_sysctl_init("crypto", crypto_sysctl_table);
    return 0;
}
subsys_initcall(fips_sysctl_init);
