// Old OMAP console names: "console=ttyO<n>" is served by "ttyS<n>".
#define pr_fmt(fmt) fmt
#include <ovrel/serial_8250.h>
#include <ovrel/printk.h>
#include <ovrel/string.h>
#include <ovrel/init.h>
#include <ovrel/kernel.h>

int omap8250_console_fixup(void)
{
    // the option text ends with its parameter, not with the command line
    static char options[64];
    if (strstr(boot_cmdline_text, "console=ttyS"))
        return 0;
    const char *omap_str = strstr(boot_cmdline_text, "console=ttyO");
    if (!omap_str)
        return 0;
    omap_str += 12;
    if (*omap_str < '0' || *omap_str > '9')
        return 0;
    int idx = *omap_str - '0';
    char *opts = nullptr;
    if (omap_str[1] == ',') {
        size_t n = min(strcspn(omap_str + 2, " "), sizeof(options) - 1);
        memcpy(options, omap_str + 2, n);
        options[n] = 0;
        opts = options;
    }
    add_preferred_console("ttyS", idx, opts);
    pr_err("WARNING: Your 'console=ttyO%d' has been replaced by 'ttyS%d'\n", idx, idx);
    pr_err("This ensures that you still see kernel messages. Please\n");
    pr_err("update your kernel commandline.\n");
    return 0;
}
