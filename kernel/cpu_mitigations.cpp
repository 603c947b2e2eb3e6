// The global switch of the optional speculation mitigations: "mitigations=off"
// turns every one of them off; "auto" (the default) and "auto,nosmt" keep them.
#include <ovrel/kernel.h>
#include <ovrel/init.h>
#include <ovrel/printk.h>
#include <ovrel/string.h>
#include <asm/cpufeature.h>

static bool mitigations_off __ro_after_init;

static int __init mitigations_parse_cmdline(char *arg)
{
    if (!arg)
        return -EINVAL;
    if (!strcmp(arg, "off"))
        mitigations_off = true;
    else if (!strcmp(arg, "auto") || !strcmp(arg, "auto,nosmt"))
        mitigations_off = false;
    else
        pr_crit("Unsupported mitigations=%s, system may still be vulnerable\n", arg);
    return 0;
}
early_param("mitigations", mitigations_parse_cmdline);

bool cpu_mitigations_disabled(void) { return mitigations_off; }
