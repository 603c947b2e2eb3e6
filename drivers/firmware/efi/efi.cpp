// UEFI in the kernel: the system table and its configuration tables, and
// what boot does at once with four of them (the boot loader's random seed,
// the memory attributes, the TPM logs and the persistent reservations), plus
// the initial RAM disk and runtime properties the tables describe. Tables
// are reached through the early mapping calls, so this also runs on the host.
#define pr_fmt(fmt) "efi: " fmt
#include <ovrel/efi.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/string.h>
#include <ovrel/sprintf.h>
#include <ovrel/errno.h>
#include <ovrel/bug.h>
#include <ovrel/memblock.h>
#include <ovrel/random.h>
#include <ovrel/initrd.h>

efi_t efi = {
    .acpi = EFI_INVALID_TABLE_ADDR,
    .acpi20 = EFI_INVALID_TABLE_ADDR,
    .smbios = EFI_INVALID_TABLE_ADDR,
    .smbios3 = EFI_INVALID_TABLE_ADDR,
    .esrt = EFI_INVALID_TABLE_ADDR,
    .tpm_log = EFI_INVALID_TABLE_ADDR,
    .tpm_final_log = EFI_INVALID_TABLE_ADDR,
    .mokvar_table = EFI_INVALID_TABLE_ADDR,
    .runtime = EFI_INVALID_TABLE_ADDR,
    .runtime_version = 0,
    .runtime_supported_mask = 0x3fff,
    .memmap = {},
    .flags = 0,
};

unsigned long efi_rng_seed_table = EFI_INVALID_TABLE_ADDR;
unsigned long efi_mem_attr_table = EFI_INVALID_TABLE_ADDR;
unsigned long efi_memreserve_table = EFI_INVALID_TABLE_ADDR;
unsigned long efi_initrd_table = EFI_INVALID_TABLE_ADDR;
unsigned long efi_rt_prop_table = EFI_INVALID_TABLE_ADDR;

void efi_set_secure_boot_mode(u32 mode)
{
    if (!efi_enabled(EFI_BOOT))
        return;
    switch (mode) {
    case efi_secureboot_mode_disabled:
        printk(KERN_INFO "secureboot: Secure boot disabled\n");
        break;
    case efi_secureboot_mode_enabled:
        efi.flags |= 1UL << EFI_SECURE_BOOT;
        // FIXME: lock the kernel down ("EFI Secure Boot") once the security
        // framework exists
        printk(KERN_INFO "secureboot: Secure boot enabled\n");
        break;
    default:
        printk(KERN_WARNING "secureboot: Secure boot could not be determined (mode %u)\n", mode);
        break;
    }
}

// --- system table and configuration tables ---------------------------------------

int efi_systab_check_header(const efi_table_hdr_t *hdr, int min_major)
{
    if (hdr->signature != EFI_SYSTEM_TABLE_SIGNATURE) {
        pr_err("System table signature incorrect!\n");
        return -EINVAL;
    }
    if ((int)(hdr->revision >> 16) < min_major)
        pr_warn("Warning: System table version %d.%02d, expected %d.00 or greater!\n",
               (int)(hdr->revision >> 16), (int)(hdr->revision & 0xffff), min_major);
    return 0;
}

void efi_systab_report_header(const efi_table_hdr_t *hdr, unsigned long fw_vendor)
{
    char vendor[100] = "unknown";
    auto *c16 = (const efi_char16_t *)efi_early_memremap_ro(efi_to_phys(fw_vendor),
                                                          sizeof(vendor) * sizeof(efi_char16_t));
    if (c16) {
        size_t i;
        for (i = 0; i < sizeof(vendor) - 1 && c16[i]; i++)
            vendor[i] = (char)c16[i];
        vendor[i] = '\0';
        efi_early_memunmap((void *)c16, sizeof(vendor) * sizeof(efi_char16_t));
    } else {
        pr_err("Could not map the firmware vendor!\n");
    }
    pr_info("EFI v%u.%.02u by %s\n", hdr->revision >> 16, hdr->revision & 0xffff, vendor);
}

static bool match_table(const efi_config_table_t *t, const efi_config_table_type_t *rows, char *line,
                        size_t line_size)
{
    for (int i = 0; rows[i].guid.a || rows[i].guid.b || rows[i].guid.c; i++) {
        if (!efi_guidcmp_eq(t->guid, rows[i].guid))
            continue;
        *rows[i].ptr = (unsigned long)t->table;
        if (rows[i].name[0]) {
            size_t n = strlen(line);
            snprintf(line + n, line_size - n, "%s=0x%lx ", rows[i].name, (unsigned long)t->table);
        }
        return true;
    }
    return false;
}

// The boot loader's seed goes to the random pool and is wiped at once, so
// that nothing later can read it back from memory.
static void efi_feed_random_seed(void)
{
    if (efi_rng_seed_table == EFI_INVALID_TABLE_ADDR)
        return;
    auto *seed = (ovrel_efi_random_seed *)efi_early_memremap(efi_rng_seed_table, sizeof(ovrel_efi_random_seed));
    if (!seed) {
        pr_err("Could not map UEFI random seed!\n");
        return;
    }
    u32 size = min(seed->size, EFI_RANDOM_SEED_BOOT_MAX);
    efi_early_memunmap(seed, sizeof(*seed));
    if (!size)
        return;
    seed = (ovrel_efi_random_seed *)efi_early_memremap(efi_rng_seed_table, sizeof(*seed) + size);
    if (!seed) {
        pr_err("Could not map UEFI random seed!\n");
        return;
    }
    add_bootloader_randomness(seed->bits, size);
    memset(seed->bits, 0, size);
    barrier();
    efi_early_memunmap(seed, sizeof(*seed) + size);
}

// Before a kexec: the next kernel gets fresh bytes in place of the seed this
// one used (never more than the seed size, whatever the table announced).
void efi_random_seed_refresh(void)
{
    if (efi_rng_seed_table == EFI_INVALID_TABLE_ADDR)
        return;
    auto *seed = (ovrel_efi_random_seed *)efi_memremap_wb(efi_rng_seed_table, sizeof(ovrel_efi_random_seed));
    if (!seed) {
        pr_err("Could not map UEFI random seed!\n");
        return;
    }
    u32 size = min(seed->size, EFI_RANDOM_SEED_SIZE);
    efi_memunmap(seed);
    if (!size)
        return;
    seed = (ovrel_efi_random_seed *)efi_memremap_wb(efi_rng_seed_table, sizeof(*seed) + size);
    if (!seed) {
        pr_err("Could not map UEFI random seed!\n");
        return;
    }
    seed->size = size;
    get_random_bytes(seed->bits, size);
    efi_memunmap(seed);
}

// Every range on the persistent reservation list (and the list pages
// themselves) stays out of the kernel's hands.
static int efi_reserve_memreserve_list(void)
{
    u64 prsv = efi_memreserve_table;
    if (prsv == EFI_INVALID_TABLE_ADDR)
        return 0;
    // the root has the layout of a list page of capacity 0
    while (prsv) {
        auto *rsv = (ovrel_efi_memreserve *)efi_early_memremap(prsv, sizeof(ovrel_efi_memreserve));
        if (!rsv) {
            pr_err("Could not map UEFI memreserve entry!\n");
            return -ENOMEM;
        }
        s32 capacity = rsv->size;
        u32 count = __atomic_load_n(&rsv->count, __ATOMIC_RELAXED);
        u64 next = rsv->next;
        efi_early_memunmap(rsv, sizeof(*rsv));

        phys_addr_t bytes = capacity < 0 ? PHYS_ADDR_MAX - prsv
                                         : sizeof(*rsv) + (phys_addr_t)capacity * sizeof(rsv->entry[0]);
        memblock_reserve(prsv, bytes);
        // a count beyond the capacity would read past the page
        u32 used = capacity < 0 ? 0 : min(count, (u32)capacity);
        if (used) {
            unsigned long len = sizeof(*rsv) + used * sizeof(rsv->entry[0]);
            rsv = (ovrel_efi_memreserve *)efi_early_memremap(prsv, len);
            if (!rsv) {
                pr_err("Could not map UEFI memreserve entry!\n");
                return -ENOMEM;
            }
            for (u32 i = 0; i < used; i++)
                memblock_reserve(rsv->entry[i].base, rsv->entry[i].size);
            efi_early_memunmap(rsv, len);
        }
        prsv = next;
    }
    return 0;
}

static void efi_apply_rt_properties(void)
{
    if (efi_rt_prop_table == EFI_INVALID_TABLE_ADDR)
        return;
    auto *tbl = (efi_rt_properties_table_t *)efi_early_memremap(efi_rt_prop_table, sizeof(efi_rt_properties_table_t));
    if (!tbl)
        return;
    efi.runtime_supported_mask &= tbl->runtime_services_supported;
    efi_early_memunmap(tbl, sizeof(*tbl));
}

// The stub's description of the initial RAM disk, unless the device tree or
// the command line already named one.
static void efi_take_initrd(void)
{
    if (efi_initrd_table == EFI_INVALID_TABLE_ADDR || phys_initrd_size)
        return;
    auto *tbl = (ovrel_efi_initrd *)efi_early_memremap(efi_initrd_table, sizeof(ovrel_efi_initrd));
    if (!tbl)
        return;
    phys_initrd_start = tbl->base;
    phys_initrd_size = tbl->size;
    efi_early_memunmap(tbl, sizeof(*tbl));
}

int efi_config_parse_tables(const efi_config_table_t *tables, int count,
                            const efi_config_table_type_t *arch_tables)
{
    const efi_config_table_type_t common[] = {
        {ACPI_20_TABLE_GUID, &efi.acpi20, "ACPI 2.0"},
        {ACPI_TABLE_GUID, &efi.acpi, "ACPI"},
        {SMBIOS_TABLE_GUID, &efi.smbios, "SMBIOS"},
        {SMBIOS3_TABLE_GUID, &efi.smbios3, "SMBIOS 3.0"},
        {EFI_SYSTEM_RESOURCE_TABLE_GUID, &efi.esrt, "ESRT"},
        {EFI_MEMORY_ATTRIBUTES_TABLE_GUID, &efi_mem_attr_table, "MEMATTR"},
        {OVREL_EFI_RANDOM_SEED_TABLE_GUID, &efi_rng_seed_table, "RNG"},
        {OVREL_EFI_TPM_EVENT_LOG_GUID, &efi.tpm_log, "TPMEventLog"},
        {EFI_TCG2_FINAL_EVENTS_TABLE_GUID, &efi.tpm_final_log, "TPMFinalLog"},
        {OVREL_EFI_MEMRESERVE_TABLE_GUID, &efi_memreserve_table, "MEMRESERVE"},
        {OVREL_EFI_INITRD_MEDIA_GUID, &efi_initrd_table, "INITRD"},
        {EFI_RT_PROPERTIES_TABLE_GUID, &efi_rt_prop_table, "RTPROP"},
        {MOKVAR_TABLE_GUID, &efi.mokvar_table, "MOKvar"},
        {},
    };
    char line[512] = "";
    for (int i = 0; i < count; i++) {
        if (!match_table(&tables[i], common, line, sizeof(line)) && arch_tables)
            match_table(&tables[i], arch_tables, line, sizeof(line));
    }
    pr_info("%s\n", line);
    efi.flags |= 1UL << EFI_CONFIG_TABLES;

    efi_feed_random_seed();
    if (efi_enabled(EFI_MEMMAP))
        efi_memattr_init();
    efi_tpm_eventlog_init();
    if (efi_reserve_memreserve_list())
        return -ENOMEM;
    efi_apply_rt_properties();
    efi_take_initrd();
    return 0;
}
