// CPU-feature overrides from the command line ("arm64.nosve", "nokaslr",
// "id_aa64pfr1.bt=0", ...), read from the device tree before any parameter
// parser exists, and the placement of the module area.
#define pr_fmt(fmt) fmt
#include <asm/cpufeature_override.h>
#include <asm/memory.h>
#include <asm/sections.h>
#include <ovrel/kernel.h>
#include <ovrel/string.h>
#include <ovrel/printk.h>
#include <ovrel/init.h>
#include <ovrel/random.h>
#include <ovrel/kstrtox.h>
#include <ovrel/sprintf.h>

// Turns boot arguments into forced values for CPU feature fields, then chooses where modules are
// allocated. init_feature_override records the boot status, splits the command line into words,
// and has match_options store each recognised setting as a val and mask pair in the register's
// override. Aliases are expanded into such settings and parsed the same way. Much later,
// kaslr_init reads the kaslr pair, which shares this mechanism although it is no register, to
// decide whether the module base is randomised.
extern "C" void dcache_clean_poc(unsigned long start, unsigned long end);
void *get_early_fdt_ptr(void);
const char *pi_fdt_bootargs(const void *fdt);

ftr_override kaslr_feature_override;
u64 module_alloc_base;
// Read by mmfr1_vh_filter, so it must be stored before parsing starts.
static u64 __boot_status;

struct override_field {
    const char *name;
    u8 shift;
    u8 width; // 0 counts as 4
    // Called with the parsed number before it is stored; false refuses the setting. Null accepts
    // any number.
    bool (*filter)(u64 v);
};
struct override_reg_desc {
    const char *name;
    ftr_override *override;
    // A null name ends the list. The longest one below uses four entries, which leaves the fifth
    // zeroed as the terminator.
    override_field fields[5];
};

static bool mmfr1_vh_filter(u64 val)
{
    // entered at EL2 with E2H forced on: the host extensions cannot be turned off
    return !(__boot_status == (BOOT_CPU_FLAG_E2H | BOOT_CPU_MODE_EL2) && val == 0);
}
// Accepts every value, and is used for its side effect: turning SVE off also forces the whole SVE
// feature register to zero, so no SVE sub-feature stays visible.
static bool pfr0_sve_filter(u64 val)
{
    if (val == 0) {
        id_aa64zfr0_override.val = 0;
        id_aa64zfr0_override.mask = ~0ULL;
    }
    return true;
}
// Same idea for SME: a zero here forces all of id_aa64smfr0 to zero.
static bool pfr1_sme_filter(u64 val)
{
    if (val == 0) {
        id_aa64smfr0_override.val = 0;
        id_aa64smfr0_override.mask = ~0ULL;
    }
    return true;
}

static const override_reg_desc regs[] = {
    {"id_aa64mmfr1", &id_aa64mmfr1_override, {{"vh", 8, 4, mmfr1_vh_filter}}},
    {"id_aa64pfr0", &id_aa64pfr0_override, {{"sve", 32, 4, pfr0_sve_filter}}},
    {"id_aa64pfr1",
     &id_aa64pfr1_override,
     {{"bt", 0, 4, nullptr}, {"mte", 8, 4, nullptr}, {"sme", 24, 4, pfr1_sme_filter}}},
    {"id_aa64isar1",
     &id_aa64isar1_override,
     {{"gpi", 28, 4, nullptr}, {"gpa", 24, 4, nullptr}, {"api", 8, 4, nullptr}, {"apa", 4, 4, nullptr}}},
    {"id_aa64isar2", &id_aa64isar2_override, {{"gpa3", 8, 4, nullptr}, {"apa3", 12, 4, nullptr}}},
    {"id_aa64smfr0", &id_aa64smfr0_override, {{"fa64", 63, 1, nullptr}}},
    {"kaslr", &kaslr_feature_override, {{"disabled", 0, 4, nullptr}}},
};

// The feature string may hold several settings separated by spaces, as for arm64.nosve, which
// drops SME along with SVE.
static const struct {
    const char *alias;
    const char *feature;
} aliases[] = {
    {"kvm-arm.mode=nvhe", "id_aa64mmfr1.vh=0"},
    {"kvm-arm.mode=protected", "id_aa64mmfr1.vh=0"},
    {"arm64.nosve", "id_aa64pfr0.sve=0 id_aa64pfr1.sme=0"},
    {"arm64.nosme", "id_aa64pfr1.sme=0"},
    {"arm64.nobti", "id_aa64pfr1.bt=0"},
    {"arm64.nopauth", "id_aa64isar1.gpi=0 id_aa64isar1.gpa=0 id_aa64isar1.api=0 "
                      "id_aa64isar1.apa=0 id_aa64isar2.gpa3=0 id_aa64isar2.apa3=0"},
    {"arm64.nomte", "id_aa64pfr1.mte=0"},
    {"nokaslr", "kaslr.disabled=1"},
};

// Compares with "-" and "_" treated as equal; n bytes, or up to the NUL.
static bool dash_eq(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        char x = a[i] == '-' ? '_' : a[i], y = b[i] == '-' ? '_' : b[i];
        if (x != y)
            return false;
        if (!x)
            return true;
    }
    return true;
}

static void match_options(const char *cmdline)
{
    char buf[32];
    for (const auto &reg : regs) {
        for (const auto &f : reg.fields) {
            if (!f.name)
                break;
            unsigned width = f.width ? f.width : 4;
            // A 64-bit width is handled apart because shifting by the full width is undefined. For
            // bt (shift 0, width 4) the mask is 0xf; for fa64 it is bit 63 alone.
            u64 mask = (width == 64 ? ~0ULL : ((1ULL << width) - 1)) << f.shift;
            snprintf(buf, sizeof(buf), "%s.%s=", reg.name, f.name);
            size_t len = strlen(buf);
            // The prefix includes the "=", so a name that merely starts alike does not match. A
            // shorter word fails at its NUL, before anything beyond it is read.
            if (!dash_eq(cmdline, buf, len))
                continue;
            u64 v;
            // Base 0 accepts decimal, 0x hex and leading-zero octal. Text that is not a number
            // leaves the override untouched.
            if (kstrtou64(cmdline + len, 0, &v))
                continue;
            if (f.filter && !f.filter(v)) {
                // A refused setting is recorded as val bits set with mask bits clear, a pair that
                // an accepted setting cannot produce. Since the mask is clear, nothing is forced.
                reg.override->val |= mask;
                reg.override->mask &= ~mask;
                continue;
            }
            reg.override->val &= ~mask;
            // Bits beyond the field are dropped. For sve=1 this stores 1 << 32. Clearing the field
            // first lets a later setting replace an earlier one.
            reg.override->val |= (v << f.shift) & mask;
            reg.override->mask |= mask;
            return;
        }
    }
}

// Recurses at most once: alias text is parsed with parse_aliases false, so an alias cannot expand
// to another alias.
static void __parse_cmdline(const char *cmdline, bool parse_aliases)
{
    for (;;) {
        char buf[256];
        while (*cmdline == ' ' || *cmdline == '\t' || *cmdline == '\n')
            cmdline++;
        size_t len = strcspn(cmdline, " \t\n");
        if (!len)
            return;
        // An overlong word is cut to 255 characters for matching, while the cursor below still
        // advances by its full length, so its tail is not taken for a new word.
        size_t n = min(len, sizeof(buf) - 1);
        memcpy(buf, cmdline, n);
        buf[n] = 0;
        // Words after a bare "--" are meant for init, not the kernel.
        if (!strcmp(buf, "--"))
            return;
        match_options(buf);
        for (const auto &a : aliases) {
            if (!parse_aliases)
                break;
            // Equal lengths are required, so "nokaslrx" does not trigger nokaslr.
            if (strlen(buf) == strlen(a.alias) && dash_eq(buf, a.alias, strlen(buf) + 1))
                __parse_cmdline(a.feature, false);
        }
        cmdline += len;
    }
}

extern "C" void init_feature_override(u64 boot_status)
{
    for (const auto &reg : regs) {
        reg.override->val = 0;
        reg.override->mask = 0;
    }
    __boot_status = boot_status;
    __parse_cmdline(pi_fdt_bootargs(get_early_fdt_ptr()), true);
    // Cleaned to the point of coherency so that reads made without the cache see the parsed values
    // too.
    for (const auto &reg : regs)
        dcache_clean_poc((unsigned long)reg.override, (unsigned long)(reg.override + 1));
}

// Places the module area: 2 GB ending near the kernel text, randomized when
// the kernel itself is.
static int __init kaslr_init(void)
{
    // A fallback set before the checks, so both early returns leave a usable base. 0x8000000 is
    // 128 MB, the reach of a direct branch.
    module_alloc_base = (u64)_etext - 0x8000000UL;
    if ((kaslr_feature_override.val & kaslr_feature_override.mask) & 0xf) {
        pr_info("KASLR disabled on command line\n");
        return 0;
    }
    // without a seed the kernel is only displaced by where it was loaded
    // within its 2 MB block
    if (kimage_vaddr - KIMAGE_VADDR < SZ_2M) {
        pr_warn("KASLR disabled due to lack of seed\n");
        return 0;
    }
    pr_info("KASLR enabled\n");
    u64 r = get_random_u32() & 0x1fffff;
    // Window size less image size. Added to the unclamped low bound it gives _stext, so a base
    // drawn below that keeps the whole image inside the window.
    u64 range = MODULES_VSIZE - ((u64)_end - (u64)_stext);
    u64 low = (u64)_end - MODULES_VSIZE;
    if (low < 0xffff800000000000UL)
        low = 0xffff800000000000UL;
    // Scales the 21-bit random number to the range without a division: r = 0x100000 gives half the
    // range, and the largest r stays just below it. The mask rounds down to a page.
    module_alloc_base = (low + ((range * r) >> 21)) & PAGE_MASK;
    return 0;
}
subsys_initcall(kaslr_init);
