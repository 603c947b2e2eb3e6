// The "mitigations=" boot option as the scenario gave it: the exact words
// select a setting, anything else (upper case included) keeps "auto".
#include <ovrel/ktest.h>
#include <ovrel/init.h>
#include <ovrel/cpu.h>
#include <ovrel/string.h>

KTEST(cpumitig_setting_follows_the_option)
{
    const char *cl = saved_cmdline_text;
    if (strstr(cl, "mitigations=auto,nosmt")) {
        KEXPECT(cpu_mitigations_auto_nosmt());
        KEXPECT(!cpu_mitigations_off());
    } else if (strstr(cl, "mitigations=off")) {
        KEXPECT(cpu_mitigations_off());
        KEXPECT(!cpu_mitigations_auto_nosmt());
    } else {
        // the default, or words the option does not know
        KEXPECT(!cpu_mitigations_off());
        KEXPECT(!cpu_mitigations_auto_nosmt());
    }
}
