// The boot road as the running kernel sees it: relocation, the hand-over
// records, the stack guard and the command-line feature overrides (the
// "ktest" boot scenario passes "arm64.nosve id-aa64pfr1.bt=0").
#include <ovrel/ktest.h>
#include <ovrel/init.h>
#include <ovrel/string.h>
#include <ovrel/kernel.h>
#include <asm/memory.h>
#include <asm/sections.h>
#include <asm/setup.h>
#include <asm/cpufeature_override.h>
#include <asm/sysreg.h>

extern unsigned long __stack_chk_guard;

KTEST(boot_relocated_image_agrees_with_physical_modulo_2m)
{
    u64 va = (u64)_text, pa = __pa_symbol(_text);
    KEXPECT((va & (SZ_2M - 1)) == (pa & (SZ_2M - 1)));
    KEXPECT(kimage_vaddr == va);
    // a pointer stored in data was relocated with the image
    static const char *const self = "relocated";
    KEXPECT((u64)self >= (u64)_text && (u64)self < (u64)_end);
}

KTEST(boot_mode_record_matches_entry_level)
{
    u64 hcr_readable = read_sysreg(CurrentEL) >> 2; // always EL1 here
    KEXPECT(hcr_readable == 1);
    // both words read 0xe12 exactly when the CPU entered at EL2
    bool el2 = __boot_cpu_mode[0] == 0xe12;
    KEXPECT(el2 ? __boot_cpu_mode[1] == 0xe12 : __boot_cpu_mode[0] == 0xe11);
}

KTEST(boot_stack_guard_low_byte_zero)
{
    KEXPECT(__stack_chk_guard != 0);
    KEXPECT((__stack_chk_guard & 0xff) == 0);
}

KTEST(boot_hand_over_records)
{
    KEXPECT(saved_boot_regs[0] == boot_fdt_phys);
    KEXPECT(saved_boot_regs[1] == 0 && saved_boot_regs[2] == 0 && saved_boot_regs[3] == 0);
    KEXPECT(saved_cmdline_text && strstr(saved_cmdline_text, "ktest"));
}

KTEST(boot_feature_overrides_from_command_line)
{
    // only the scenario that passes the overrides checks them
    if (!strstr(saved_cmdline_text, "arm64.nosve"))
        return;
    // "arm64.nosve": SVE field forced to 0, the whole SVE register hidden
    KEXPECT((id_aa64pfr0_override.mask >> 32 & 0xf) == 0xf);
    KEXPECT((id_aa64pfr0_override.val >> 32 & 0xf) == 0);
    KEXPECT(id_aa64zfr0_override.mask == ~0ULL && id_aa64zfr0_override.val == 0);
    // and SME with it
    KEXPECT((id_aa64pfr1_override.mask >> 24 & 0xf) == 0xf);
    // "id-aa64pfr1.bt=0" works like the underscore spelling
    KEXPECT((id_aa64pfr1_override.mask & 0xf) == 0xf);
    KEXPECT((id_aa64pfr1_override.val & 0xf) == 0);
    // nothing asked to disable randomization
    KEXPECT((kaslr_feature_override.mask & 0xf) == 0);
}
