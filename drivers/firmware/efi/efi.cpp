// UEFI in the kernel: the parameters the EFI stub left in /chosen, the
// system table and its configuration tables, and lookups over the UEFI
// memory map. Parsing is kept apart from mapping so that it runs on the host.
#define pr_fmt(fmt) "efi: " fmt
#include <ovrel/efi.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/string.h>
#include <ovrel/sprintf.h>
#include <ovrel/errno.h>
#include <libfdt.h>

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

// --- parameters from the device tree ----------------------------------------------

unsigned long efi_get_fdt_params(const void *fdt, efi_memory_map_data *mm, u32 *secure_boot)
{
    struct param {
        const char *chosen;
        const char *xen;
        const char *label;
        int field; // 0 systab, 1 mmap, 2 size, 3 desc size, 4 desc ver, 5 secure boot
    };
    const param params[] = {
        {"ovrel,uefi-system-table", "xen,uefi-system-table", "System Table         ", 0},
        {"ovrel,uefi-mmap-start", "xen,uefi-mmap-start", "MemMap Address       ", 1},
        {"ovrel,uefi-mmap-size", "xen,uefi-mmap-size", "MemMap Size          ", 2},
        {"ovrel,uefi-mmap-desc-size", "xen,uefi-mmap-desc-size", "MemMap Desc. Size    ", 3},
        {"ovrel,uefi-mmap-desc-ver", "xen,uefi-mmap-desc-ver", "MemMap Desc. Version ", 4},
        {"ovrel,uefi-secure-boot", nullptr, "Secure Boot Enabled  ", 5},
    };
    if (!fdt)
        return 0;
    bool xen = true;
    const char *path = "/hypervisor/uefi";
    int node = fdt_path_offset(fdt, path);
    if (node < 0) {
        xen = false;
        path = "/chosen";
        node = fdt_path_offset(fdt, path);
    }
    if (node < 0) {
        pr_info("UEFI not found.\n");
        return 0;
    }
    if (efi_enabled(EFI_DBG))
        pr_info("Getting UEFI parameters from %s in DT:\n", path);
    u64 systab = 0;
    *secure_boot = 0;
    mm->flags = 0;
    for (const param &p : params) {
        const char *name = xen ? p.xen : p.chosen;
        if (!name) {
            *secure_boot = 0;
            continue;
        }
        int len;
        const u8 *prop = (const u8 *)fdt_getprop(fdt, node, name, &len);
        if (!prop) {
            if (p.field == 0) {
                pr_info("UEFI not found.\n");
                return 0;
            }
            pr_info("Can't find property '%s' in DT!\n", name);
            return 0;
        }
        u64 v = 0;
        if (len == 4 || len == 8)
            for (int i = 0; i < len; i++)
                v = (v << 8) | prop[i];
        switch (p.field) {
        case 0: systab = v; break;
        case 1: mm->phys_map = v; break;
        case 2: mm->size = v; break;
        case 3: mm->desc_size = v; break;
        case 4: mm->desc_version = v; break;
        case 5: *secure_boot = v > 0xffffffffULL ? 0xffffffffU : (u32)v; break;
        }
        if (efi_enabled(EFI_DBG))
            pr_info("  %s: 0x%0*llx\n", p.label, len * 2, (unsigned long long)v);
    }
    if (xen)
        efi.flags |= 1UL << EFI_PARAVIRT;
    return systab;
}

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
        pr_err("Warning: System table version %d.%02d, expected %d.00 or greater!\n",
               (int)(hdr->revision >> 16), (int)(hdr->revision & 0xffff), min_major);
    return 0;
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
    // FIXME: feeding the random seed, the memory attributes, the TPM logs,
    // the persistent reservations, the runtime properties and the initial
    // RAM disk need the early remapper of boot memory, which does not exist
    // yet: only their addresses are recorded.
    return 0;
}

// --- memory map ----------------------------------------------------------------

u64 efi_mem_desc_end(const efi_memory_desc_t *md)
{
    return md->phys_addr + (md->num_pages << EFI_PAGE_SHIFT);
}

int efi_mem_desc_lookup(u64 phys, efi_memory_desc_t *out)
{
    static bool warned_map, warned_out;
    if (!efi_enabled(EFI_MEMMAP)) {
        if (!warned_map) {
            warned_map = true;
            pr_err("EFI_MEMMAP is not enabled.\n");
        }
        return -EINVAL;
    }
    if (!out) {
        if (!warned_out) {
            warned_out = true;
            pr_err("out_md is null.\n");
        }
        return -EINVAL;
    }
    efi_memory_desc_t *md;
    for_each_efi_memory_desc(md) {
        if (phys >= md->phys_addr && phys < efi_mem_desc_end(md)) {
            memcpy(out, md, sizeof(*out));
            return 0;
        }
    }
    return -ENOENT;
}

u64 efi_mem_attributes(unsigned long phys)
{
    if (!efi_enabled(EFI_MEMMAP))
        return 0;
    efi_memory_desc_t *md;
    for_each_efi_memory_desc(md) {
        if (phys >= md->phys_addr && phys < efi_mem_desc_end(md))
            return md->attribute;
    }
    return 0;
}

int efi_mem_type(unsigned long phys)
{
    if (!efi_enabled(EFI_MEMMAP))
        return -ENOTSUPP;
    efi_memory_desc_t *md;
    for_each_efi_memory_desc(md) {
        if (phys >= md->phys_addr && phys < efi_mem_desc_end(md))
            return (int)md->type;
    }
    return -EINVAL;
}

unsigned long efi_to_phys(unsigned long addr)
{
    efi_memory_desc_t *md;
    for_each_efi_memory_desc(md) {
        if (!(md->attribute & EFI_MEMORY_RUNTIME))
            continue;
        if (md->virt_addr == 0)
            return addr; // no virtual map installed
        if (addr >= md->virt_addr && addr < md->virt_addr + (md->num_pages << EFI_PAGE_SHIFT))
            return md->phys_addr + addr - md->virt_addr;
    }
    return addr;
}

char *efi_md_typeattr_format(char *buf, size_t size, const efi_memory_desc_t *md)
{
    static const char type_names[15][13] = {
        "Reserved", "Loader Code", "Loader Data", "Boot Code", "Boot Data",
        "Runtime Code", "Runtime Data", "Conventional", "Unusable", "ACPI Reclaim",
        "ACPI Mem NVS", "MMIO", "MMIO Port", "PAL Code", "Persistent",
    };
    if (!size)
        return buf;
    char *pos = buf;
    int n;
    if (md->type >= 15)
        n = snprintf(pos, size, "[type=%u", md->type);
    else
        n = snprintf(pos, size, "[%-*s", 12, type_names[md->type]);
    if (n >= (int)size)
        return buf;
    pos += n;
    size -= n;
    u64 a = md->attribute;
    if (a & ~0x80000000001FF01FULL) {
        snprintf(pos, size, "|attr=0x%016llx]", (unsigned long long)a);
    } else {
        snprintf(pos, size, "|%3s|%2s|%2s|%2s|%2s|%2s|%2s|%2s|%2s|%2s|%3s|%2s|%2s|%2s|%2s]",
                 a & EFI_MEMORY_RUNTIME ? "RUN" : "", a & EFI_MEMORY_HOT_PLUGGABLE ? "HP" : "",
                 a & EFI_MEMORY_MORE_RELIABLE ? "MR" : "", a & EFI_MEMORY_CPU_CRYPTO ? "CC" : "",
                 a & EFI_MEMORY_SP ? "SP" : "", a & EFI_MEMORY_NV ? "NV" : "",
                 a & EFI_MEMORY_XP ? "XP" : "", a & EFI_MEMORY_RP ? "RP" : "",
                 a & EFI_MEMORY_WP ? "WP" : "", a & EFI_MEMORY_RO ? "RO" : "",
                 a & EFI_MEMORY_UCE ? "UCE" : "", a & EFI_MEMORY_WB ? "WB" : "",
                 a & EFI_MEMORY_WT ? "WT" : "", a & EFI_MEMORY_WC ? "WC" : "",
                 a & EFI_MEMORY_UC ? "UC" : "");
    }
    return buf;
}
