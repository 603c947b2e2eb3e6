// In-kernel cases of the early device-tree scan, run on the tree the machine
// booted with (the boot scenarios edit it with fdtput).
#include <ovrel/ktest.h>
#include <ovrel/crc32.h>
#include <ovrel/init.h>
#include <ovrel/kernel.h>
#include <ovrel/memblock.h>
#include <ovrel/of_fdt.h>
#include <ovrel/string.h>
#include <libfdt.h>

static int ktest_chosen(void)
{
    int node = fdt_path_offset(boot_fdt, "/chosen");
    return node < 0 ? fdt_path_offset(boot_fdt, "/chosen@0") : node;
}

// The boot-loader seed is consumed: the tree no longer carries it, and the
// tree's CRC is that of the edited tree.
KTEST(fdt_rng_seed_removed)
{
    KASSERT(boot_fdt);
    int chosen = ktest_chosen();
    KASSERT(chosen >= 0);
    KEXPECT(!fdt_getprop(boot_fdt, chosen, "rng-seed", nullptr));
    KEXPECT(boot_fdt_crc == crc32_be(~0U, (const u8 *)boot_fdt, fdt_totalsize(boot_fdt)));
}

// The command line is "bootargs" cut to 2047 bytes.
KTEST(fdt_command_line_from_bootargs)
{
    KASSERT(boot_fdt);
    int chosen = ktest_chosen();
    int len = 0;
    const char *args = chosen >= 0 ? (const char *)fdt_getprop(boot_fdt, chosen, "bootargs", &len) : nullptr;
    KASSERT(args && len > 0);
    size_t want = min((size_t)len - 1, (size_t)COMMAND_LINE_SIZE - 1);
    KEXPECT(strlen(boot_cmdline_text) == want);
    KEXPECT(!strncmp(boot_cmdline_text, args, want));
    pr_info("ktest: command line of %zu bytes from bootargs of %d\n", strlen(boot_cmdline_text), len);
}
