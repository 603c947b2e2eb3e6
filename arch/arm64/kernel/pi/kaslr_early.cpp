// Picks the randomized kernel displacement before the kernel is relocated.
#include "pi.h"

// True when "nokaslr" first occurs at the start of the command line or right
// after a space; later occurrences are not looked at.
bool __pi_cmdline_contains_nokaslr(const char *cmdline)
{
    static const char word[] = "nokaslr";
    for (const char *p = cmdline; *p; p++) {
        unsigned i = 0;
        while (word[i] && p[i] == word[i])
            i++;
        if (!word[i])
            return p == cmdline || p[-1] == ' ';
    }
    return false;
}

static bool pi_read_rndr(u64 *out)
{
    u64 isar0;
    __asm__ volatile("mrs %0, id_aa64isar0_el1" : "=r"(isar0));
    if (!(isar0 >> 60))
        return false;
    u64 v, nzcv;
    // RNDR: Z is set when no random number could be produced
    __asm__ volatile("mrs %0, s3_3_c2_c4_0\n mrs %1, nzcv" : "=r"(v), "=r"(nzcv));
    if (nzcv & (1UL << 30))
        return false;
    *out = v;
    return true;
}

u64 __pi_kaslr_early_init(const void *fdt)
{
    if (__pi_cmdline_contains_nokaslr(pi_fdt_bootargs(fdt)))
        return 0;
    u64 seed = 0;
    int len = 0;
    u8 *prop = (u8 *)pi_fdt_chosen_prop(fdt, "kaslr-seed", &len);
    if (prop && len == 8) {
        for (int i = 0; i < 8; i++) {
            seed = (seed << 8) | prop[i];
            // the seed is used once and never seen again
            ((volatile u8 *)prop)[i] = 0;
        }
    }
    if (!seed && !pi_read_rndr(&seed))
        return 0;
    if (!seed)
        return 0;
    return (seed & 0x3fffffffffffUL) + 0x200000000000UL;
}
