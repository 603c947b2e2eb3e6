// UEFI start-up of the kernel on arm64: the stub's parameters, the Secure
// Boot state and, once boot memory can be mapped, the memory map and tables.
#define pr_fmt(fmt) "efi: " fmt
#include <ovrel/efi.h>
#include <ovrel/init.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/of_fdt.h>
#include <libfdt.h>

static bool efi_init_done;

bool efi_booted(void)
{
    if (efi_init_done)
        return efi_enabled(EFI_BOOT);
    // asked before efi_init ran: the stub's system-table property decides
    if (!boot_fdt)
        return false;
    int node = fdt_path_offset(boot_fdt, "/chosen");
    return node >= 0 && fdt_getprop(boot_fdt, node, "ovrel,uefi-system-table", nullptr);
}

void __init efi_init(void)
{
    efi_memory_map_data data;
    u32 secure_boot;
    efi_init_done = true;
    u64 systab = efi_get_fdt_params(boot_fdt, &data, &secure_boot);
    if (!systab)
        return;
    efi.flags |= (1UL << EFI_BOOT) | (1UL << EFI_64BIT);
    if (data.desc_version != 1)
        pr_warn("Unexpected EFI_MEMORY_DESCRIPTOR version %ld", (long)data.desc_version);
    // FIXME: mapping the memory map and the system table, the configuration
    // tables, the reservation of regions from the UEFI memory map and the
    // runtime mapping wait for the early remapper of boot memory.
    efi_set_secure_boot_mode(secure_boot);
}
