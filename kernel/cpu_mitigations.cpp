// The global switch of the optional speculation mitigations: "mitigations=off"
// turns every one of them off; "auto" (the default) keeps them, and
// "auto,nosmt" keeps them and asks for SMT to be disabled where that helps.
#include <ovrel/cpu.h>
#include <ovrel/kernel.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/printk.h>
#include <ovrel/string.h>
#include <asm/cpufeature.h>

enum cpu_mitigations {
    CPU_MITIGATIONS_OFF,
    CPU_MITIGATIONS_AUTO,
    CPU_MITIGATIONS_AUTO_NOSMT,
};

static enum cpu_mitigations cpu_mitigations __ro_after_init = CPU_MITIGATIONS_AUTO;

static int __init mitigations_parse_cmdline(char *arg)
{
    if (!arg)
        return -EINVAL;
    if (!strcmp(arg, "off"))
        cpu_mitigations = CPU_MITIGATIONS_OFF;
    else if (!strcmp(arg, "auto"))
        cpu_mitigations = CPU_MITIGATIONS_AUTO;
    else if (!strcmp(arg, "auto,nosmt"))
        cpu_mitigations = CPU_MITIGATIONS_AUTO_NOSMT;
    else
        pr_crit("Unsupported mitigations=%s, system may still be vulnerable\n", arg);
    return 0;
}
early_param("mitigations", mitigations_parse_cmdline);

bool cpu_mitigations_off(void) { return cpu_mitigations == CPU_MITIGATIONS_OFF; }
bool cpu_mitigations_auto_nosmt(void) { return cpu_mitigations == CPU_MITIGATIONS_AUTO_NOSMT; }
bool cpu_mitigations_disabled(void) { return cpu_mitigations_off(); }
